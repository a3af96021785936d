/* solicit.cpp - solicitation lists and their refusal patterns, the header-file line reader and
 * the decision of an access mapping's result flags.
 *
 * Functions: mm_check_solicit_syntax, mm_check_nosolicit_vstring, mm_check_nosolicit_pool,
 * mm_he_read_line, mm_access_check_flags. Results are listed in solicit.h.
 *
 * mm_access_check_flags reads an authorization list file through the include-file stack
 * (at most FILE_STACK_DEPTH files, comment lines and empty lines skipped); the file is always
 * closed before the call returns. A list that cannot be opened refuses, whatever the default.
 */
#include "submit/solicit.h"

#include "config/pools.h"
#include "core/blanks.h"
#include "core/elements.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/linereader.h"
#include "os/osfile.h"
#include "os/trace.h"
#include "rewrite/driver.h"
#include "syntax/address.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace {

constexpr rp_replyval READ_OK = 9;
constexpr rp_replyval READ_END = 139;
constexpr int32_t WILD_QUOTE = '$';

bool is_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool has_flag(const mm_char_set *f, char letter) {
    const unsigned char lower = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(letter)));
    const unsigned char upper = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(letter)));
    return mm_char_set_has(*f, lower) || mm_char_set_has(*f, upper);
}

void trace(bool debug, const char *text) {
    if (debug)
        debug_write_line("%s", text);
}

// Local part and domain of one mailbox, the local part cut at a subaddress character found at
// position 2 or later when asked.
void mailbox_text(const ap_mailbox *mb, bool cut_subaddress, vstring *out) {
    out->length = 0;
    vstring local{}, domain{};
    ap_mailbox_ref_to_vstring(&local, mb, false, ap_part(ap_local_part));
    ap_mailbox_ref_to_vstring(&domain, mb, false, ap_part(ap_domain_part));
    if (cut_subaddress && mm_master_table != nullptr) {
        const char sub = mm_master_table->mailer_configuration.subaddress_char[0];
        for (int32_t i = 1; sub != '\0' && sub != ' ' && i < local.length; i++)
            if (local.body[i] == sub) {
                local.length = i;
                break;
            }
    }
    catvstring(out, &local);
    if (domain.length > 0) {
        if (domain.body[0] != '@')
            catvstrings(out, "@");
        catvstring(out, &domain);
    }
}

bool equal_ignore_case(const vstring &a, const vstring &b) {
    if (a.length != b.length)
        return false;
    for (int32_t i = 0; i < a.length; i++)
        if (std::tolower(static_cast<unsigned char>(a.body[i])) !=
            std::tolower(static_cast<unsigned char>(b.body[i])))
            return false;
    return true;
}

// Every mailbox of a line, group members included, compared with the checked address.
bool line_has_address(const bigvstring &line, const vstring &check, bool cut_subaddress) {
    ap_address_list *list = mm_address_to_tree(&line, nullptr, 0, 0, 0, false);
    bool found = false;
    for (ap_address_list *p = list; p != nullptr && !found; p = p->next) {
        if (p->elem == nullptr)
            continue;
        vstring text{};
        if (p->elem->kind == ap_mailbox_kind) {
            mailbox_text(p->elem->u.mbx, cut_subaddress, &text);
            found = equal_ignore_case(text, check);
        } else if (p->elem->u.grp != nullptr) {
            for (ap_mailbox_list *m = p->elem->u.grp->list; m != nullptr && !found; m = m->next) {
                mailbox_text(m->mbox, cut_subaddress, &text);
                found = equal_ignore_case(text, check);
            }
        }
    }
    ap_dispose_address_list(list);
    return found;
}

bool line_has_string(const bigvstring &line, const vstring &check) {
    for (int32_t k = 0;; k++) {
        vstring element{};
        if (!catbigelement(&element, k, ',', &line, nullptr))
            return false;
        vstring compressed{};
        compress_blanks(&element, &compressed);
        if (equal_ignore_case(compressed, check))
            return true;
    }
}

// -1 read failure, 0 not found, 1 found.
int32_t search_list(const vstring &file_name, uint32_t global_flags, const vstring &check,
                    bool debug) {
    FILE *f = nullptr;
    vstring name{};
    copyvstring(&name, &file_name);
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, read_only, 0, &e1, &e2) != 1 || f == nullptr) {
        trace(debug, "    Failed; authorization list unavailable.\n");
        return -2;
    }
    indirect_file_stack stack{};
    stack.index = 1;
    stack.first_ptr = &f;
    stack.files[0] = f;
    copyvstring(&stack.names[0], &name);
    stack.trim = 3;
    stack.maxind = FILE_STACK_DEPTH;
    orve::byte_set comments{};
    if (mm_master_table != nullptr)
        for (int ch = 0; ch < 256; ch++)
            if (mm_char_set_has(mm_master_table->comment_chars, static_cast<unsigned char>(ch)))
                comments.add(static_cast<unsigned char>(ch));
    auto line = std::make_unique<bigvstring>();
    int32_t found = 0;
    for (;;) {
        line->length = 0;
        const int32_t r = bigread_file_stack(&stack, &comments, line.get(), &e1, &e2);
        if (r == 0)
            break;
        if (r < 0) {
            found = -1;
            break;
        }
        if (r != 1)
            continue;
        const bool hit = (global_flags & MM_ACCESS_STRINGS) != 0
                             ? line_has_string(*line, check)
                             : line_has_address(*line, check,
                                                (global_flags & MM_ACCESS_IGNORE_SUBADDRESS) != 0);
        if (hit) {
            trace(debug, (global_flags & MM_ACCESS_STRINGS) != 0
                             ? "    String matched list entry.\n"
                             : "    Envelope matched list entry.\n");
            found = 1;
            break;
        }
    }
    close_file_stack(&stack);
    if (f != nullptr)
        os_close_file(f);
    return found;
}

} // namespace

bool mm_check_solicit_syntax(const vstring *solicit) {
    if (solicit == nullptr || solicit->length > MM_SOLICIT_MAX)
        return false;
    bool begun = false;
    for (int32_t i = 0; i < solicit->length; i++) {
        const char ch = solicit->body[i];
        if (is_letter(ch)) {
            begun = true;
        } else if (is_digit(ch) || ch == '-' || ch == '.' || ch == ':' || ch == '_') {
            if (!begun)
                return false;
        } else if (ch == ',') {
            if (!begun)
                return false;
            begun = false;
        } else {
            return false;
        }
    }
    return begun;
}

int32_t mm_check_nosolicit_vstring(const vstring *solicit, const vstring *prohibit,
                                   vstring *reason) {
    if (solicit == nullptr || prohibit == nullptr || solicit->length <= 0 || prohibit->length <= 0)
        return 1;
    for (int32_t i = 0;; i++) {
        vstring item{};
        if (!catelement(&item, i, ',', solicit))
            break;
        if (item.length <= 0)
            continue;
        for (int32_t j = 0;; j++) {
            vstring pattern{};
            if (!catelement(&pattern, j, ',', prohibit))
                break;
            if (pattern.length <= 0)
                continue;
            if (match_wild(&pattern, &item, true, false, WILD_QUOTE, nullptr)) {
                if (reason != nullptr) {
                    reason->length = 0;
                    catvstrings(reason, "Solicitation check failure on  SOLICIT=");
                    catvstring(reason, &item);
                }
                return 0;
            }
        }
    }
    return 1;
}

int32_t mm_check_nosolicit_pool(const vstring *solicit, int32_t poolprohibit, vstring *reason) {
    vstring prohibit{};
    if (poolprohibit > 0)
        mm_get_pool_string(&prohibit, poolprohibit);
    return mm_check_nosolicit_vstring(solicit, &prohibit, reason);
}

rp_replyval mm_he_read_line(void *hcontext, bigvstring *line) {
    auto *c = static_cast<mm_context *>(hcontext);
    if (c == nullptr || c->mm_option_file == nullptr)
        return READ_END;
    return readbigvstring(c->mm_option_file, line, 0) ? READ_OK : READ_END;
}

int32_t mm_access_check_flags(uint32_t global_flags, const mm_char_set *flags_, vstring *argument,
                              const vstring *check_string, vstring *extra, bool default_,
                              bool cookie, bool debug) {
    const vstring given = *argument; // element positions refer to the text as given
    int32_t next = 0;
    auto take = [&](vstring *out) {
        out->length = 0;
        return catelement(out, next++, ',', &given);
    };
    bool decision = default_;
    if (!mm_char_set_has(*flags_, 0)) {
        trace(debug, "    No match, taking default.\n");
    } else if (has_flag(flags_, 'T') || has_flag(flags_, 'Y')) {
        decision = true;
        trace(debug, "    Succeeded; explicit YES.\n");
    } else if (has_flag(flags_, 'F') || has_flag(flags_, 'N')) {
        decision = false;
        trace(debug, "    Failed; explicit NO.\n");
    } else if (!mm_char_set_has(*flags_, '<') && !mm_char_set_has(*flags_, '>')) {
        trace(debug, "    No flags set, taking default.\n");
    } else {
        if (debug)
            debug_write_line("    Checking authorization list %.*s.\n", given.length, given.body);
        vstring file{};
        if (!take(&file) || file.length <= 0) {
            decision = false;
            trace(debug, "    Failed; no access filename provided.\n");
        } else {
            const int32_t found = search_list(file, global_flags, *check_string, debug);
            if (found == -2) {
                decision = false;
            } else if (found < 0) {
                decision = false;
                trace(debug, "    Failed; authorization sublist unavailable.\n");
            } else {
                if (found == 0)
                    trace(debug, "    Envelope address is not on the list.\n");
                decision = mm_char_set_has(*flags_, '<') ? found == 1 : found == 0;
                debug_write_line(decision ? "    Succeeded via authorization list.\n"
                                          : "    Failed via authorization list.\n");
            }
        }
    }

    int32_t result;
    if (!decision) {
        result = -1;
    } else if (mm_char_set_has(*flags_, '*')) {
        trace(debug, "    Authorization specified a referral address.\n");
        vstring referral{};
        if (!take(&referral)) {
            trace(debug, "    Failed; no referral address provided.\n");
            result = -1;
        } else {
            auto text = std::make_unique<bigvstring>();
            text->length = 0;
            catbigvstring(text.get(), &referral);
            ap_address_list *list = mm_address_to_tree(text.get(), nullptr, 0, 0, 0, false);
            ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
            if (mb != nullptr) {
                mailbox_text(mb, false, argument);
                result = has_flag(flags_, 'S') ? 2 : 1;
            } else {
                argument->length = 0;
                trace(debug, "    Failed; referral address is bogus.\n");
                result = -1;
            }
            ap_dispose_address_list(list);
        }
    } else if (cookie) {
        result = 0;
    } else {
        result = has_flag(flags_, 'K') ? 3 : 0;
    }
    if (extra != nullptr) {
        extra->length = 0;
        if (has_flag(flags_, 'A'))
            take(extra);
    }
    return result;
}
