/* checks.cpp - whether a routed recipient may be accepted: the channel checks (via alias,
 * 8-bit addresses to SMTP and LMTP channels, size limits, local-part rules), no-solicitation,
 * the four access mappings with their result flags and access filter, the channel filter, and
 * after the choice of direct insertion the spam-filter registration, the SEND/SAML rules, the
 * existence check of local users and the case folding of local parts.
 *
 * Functions: mm_recipient_checks, mm_acceptance_checks.
 *
 * Every failing check is a recipient error of the current call, disposed of by rule A (notify)
 * or rule B (notify or defer to the reprocessing channel) of record.cpp. Context state that a
 * mapping result sets (access tag, handling, trace level, protocol delay, spam level and text,
 * header lines) stays for the rest of the submission.
 *
 * Probes: [access tag][transport|application|VERB|] source channel | return address | channel
 * | address [| original type;original address]; input flags T, A and F, S, D from the notify
 * requests. Result flags consume "|"-separated elements at a running cursor in the fixed order
 * U I < > D T A G M , then X, the text and "(" on failure, or S on a pass.
 *
 * A "(" detail file is named by the mapping result and goes back to the sender: its logical
 * name is resolved through the tailor file alone; a name with a ".." component or a NUL is
 * refused, the file is opened without following links and must be a regular file; otherwise
 * the notice has no detail.
 */
#include "submit/recipient.h"

#include "submit/access.h"
#include "submit/spamfilter.h"
#include "submit/spamslots.h"
#include "submit/solicit.h"

#include "config/hostline.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/ostime.h"
#include "os/tailor.h"
#include "os/trace.h"
#include "os/users.h"
#include "rewrite/mapping.h"
#include "rewrite/urltemplate.h"
#include "syntax/header_read.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace orve::access;

namespace {

constexpr int32_t HANDLING_DISCARD = 1;
constexpr int32_t HANDLING_JETTISON = 2048;
constexpr int32_t HOLD_H = 1;
constexpr int32_t HOLD_P = 2;
constexpr int32_t HOLD_Q = 4;
constexpr int32_t HOLD_O = 8;
constexpr int32_t RECEIPT_F = 4;
constexpr int32_t RECEIPT_S = 8;
constexpr int32_t RECEIPT_D = 16;
constexpr int32_t LOCAL_KEEP_LOCALPART = 1;
constexpr int32_t FORMAT_NO_BAR = 1;
constexpr int32_t FORMAT_NO_LEADING_SUB = 4;
constexpr int32_t CLASS_TEMPORARY = 4;
constexpr int32_t BITBUCKET_CHANNEL = 1;
constexpr int32_t PROBE_CHANNEL_MAX = 1024;
constexpr int32_t USER_DISABLED = 10;
constexpr int32_t USER_OVER_QUOTA = 11;
constexpr int32_t DETAIL_LINE_MAX = 1024;

constexpr char SHAREABLE_TRACE[] =
    "Debug output enabled, shareable image version V6.2-6.01 compiled Apr  3 200611:20:45\n";

int32_t indent(const LOC_mmc_wadr *L) {
    int32_t n = 2 * L->alias_level;
    return n > MM_INDENT_MAX ? MM_INDENT_MAX : n < 0 ? 0 : n;
}

void set_error(LOC_mmc_wadr *L, mm_error_types kind) {
    L->error_type = kind;
    convert_error(L, kind, &L->error_status_comment, &L->error_value);
}

char subaddress_char() {
    const mm_master_record *m = mm_master_table;
    return m != nullptr && m->mailer_configuration.subaddress_char[0] != '\0' ? m->mailer_configuration.subaddress_char[0]
                                                                             : '+';
}

mm_channel *reprocess_channel() {
    const int32_t r = mm_master_table != nullptr ? mm_master_table->reprocess_channel_index : 0;
    return r > 0 ? channel_index_to_ptr(static_cast<int16_t>(r)) : nullptr;
}

bool is_smtp(const mm_channel *ch) { return ch != nullptr && ch->smtp >= 1 && ch->smtp <= 4; }

// The "=XX" form of an address with 8-bit bytes; false when it holds none.
bool eight_bit_form(const vstring &in, vstring *out) {
    static const char hex[] = "0123456789ABCDEF";
    bool any = false;
    out->length = 0;
    for (int32_t k = 0; k < in.length; k++) {
        const auto b = static_cast<unsigned char>(in.body[k]);
        if (b < 128) {
            catchar(out, static_cast<char>(b));
            continue;
        }
        any = true;
        catchar(out, '=');
        catchar(out, hex[b >> 4]);
        catchar(out, hex[b & 15]);
    }
    return any;
}

// The detail chain of a refusal from a text file named by the mapping result; nil when the
// name is unsafe or the file cannot be read as a regular file.
bigvstringl *detail_file(const vstring &name) {
    if (name.length <= 0 || std::memchr(name.body, '\0', static_cast<size_t>(name.length)) != nullptr)
        return nullptr;
    // A logical name ("ORVE_TABLE:why.txt") is resolved through the tailor file, never through
    // the environment: the name comes from a mapping result.
    vstring resolved{};
    resolve(&resolved, &name, true, false);
    if (resolved.length <= 0 || resolved.length >= vstring::capacity)
        return nullptr; // a path that may have been cut would be another file
    const std::string path(resolved.body, static_cast<size_t>(resolved.length));
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(at, end - at, "..") == 0 && end - at == 2)
            return nullptr;
        at = end + 1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat sb{};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    bigvstringl *first = nullptr, *last = nullptr;
    auto append = [&](const char *text, size_t n) {
        bigvstringl *node = orve::new_clear_bigvstringl();
        node->index = reinterpret_cast<void *>(1);
        if (n > DETAIL_LINE_MAX)
            n = DETAIL_LINE_MAX;
        std::memcpy(node->val.body, text, n);
        node->val.length = static_cast<int32_t>(n);
        node->prev = last;
        if (last != nullptr)
            last->link = node;
        else
            first = node;
        last = node;
    };
    char line[DETAIL_LINE_MAX + 2];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        const bool whole = n > 0 && line[n - 1] == '\n';
        if (whole)
            n--;
        if (n > 0 && line[n - 1] == '\r')
            n--;
        append(line, n);
        if (!whole) { // the rest of an over-long line is dropped
            int ch;
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            }
        }
    }
    std::fclose(f);
    append("", 0);
    return first;
}

// A filter result that is not a pass: the kind, disposal by rule B.
void filter_failure(LOC_mm_wadr2 *st, int32_t r, const char *trace) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    bool clear = false;
    const mm_error_types kind = mm_filter_error_kind(r, &clear);
    if (clear)
        L->error_string.length = 0;
    st->process_address = 0;
    set_error(L, kind);
    mm_dispose_error(st, true, 0, trace, r == -8 || r == -11);
}

// The input flags and probe of access mapping k (1 to 4).
void access_probe(LOC_mm_wadr2 *st, int32_t k, bigvstring *probe, mm_char_set *flags) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    static const char *const verbs[] = {"MAIL|", "SEND|", "SAML|", "SOML|"};
    probe->length = 0;
    catbigvstring(probe, &c->mm_access_tag);
    if (k >= 3) {
        catbigvstring(probe, &c->mm_log_misc.transportinfo);
        bigcatvstrings(probe, "|");
        catbigvstring(probe, &c->mm_log_misc.applicationinfo);
        bigcatvstrings(probe, "|");
        if (c->mm_submit_type >= 0 && c->mm_submit_type <= 3)
            bigcatvstrings(probe, verbs[c->mm_submit_type]);
    }
    auto channel_name = [&](const mm_channel *ch) {
        if (ch == nullptr)
            return;
        vstring name{};
        catchancode(&name, vstring::capacity, ch->chancode);
        if (probe->length + name.length <= PROBE_CHANNEL_MAX)
            catbigvstring(probe, &name);
    };
    channel_name(c->mm_source_channel);
    bigcatvstrings(probe, "|");
    catbigvstring(probe, probe_return_address(c, 1 << (k - 1)));
    bigcatvstrings(probe, "|");
    const bool orig = k == 1 || k == 3;
    channel_name(orig ? L->orig_channel : st->channel);
    bigcatvstrings(probe, "|");
    catbigvstring(probe, orig ? &L->orig_address : &st->xadr);
    if (m->access_orcpt) {
        bigcatvstrings(probe, "|");
        int32_t n = MM_ADR_TYPE;
        while (n > 0 && (st->current_orig_adr_type[n - 1] == ' ' || st->current_orig_adr_type[n - 1] == '\0'))
            n--;
        vstring type{};
        catnchar(&type, st->current_orig_adr_type, n);
        catbigvstring(probe, &type);
        if (n > 0)
            bigcatvstrings(probe, ";");
        catbigvstring(probe, &st->current_original_address);
    }
    if (c->mm_log_misc.tlsused)
        mm_char_set_add(*flags, 'T');
    if (c->mm_log_misc.saslused)
        mm_char_set_add(*flags, 'A');
    const int32_t d = st->current_arguments.delivery_receipt;
    if ((d & RECEIPT_F) != 0)
        mm_char_set_add(*flags, 'F');
    if ((d & RECEIPT_S) != 0)
        mm_char_set_add(*flags, 'S');
    if ((d & RECEIPT_D) != 0)
        mm_char_set_add(*flags, 'D');
}

// One access mapping.
void access_mapping(LOC_mm_wadr2 *st, int32_t k) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    static const char *const names[] = {"", "orig_send_access", "send_access", "orig_mail_access", "mail_access"};
    const int32_t handles[] = {0, m->orig_send_access_map_index, m->send_access_map_index,
                               m->orig_mail_access_map_index, m->mail_access_map_index};
    if (!mapping_present(handles[k]))
        return;
    const int32_t ind = indent(L);
    auto probe = std::make_unique<bigvstring>();
    mm_char_set flags{};
    access_probe(st, k, probe.get(), &flags);
    if (c->mm_context_debug > 0)
        debug_write_line("%*s    - %s mapping check: %.*s\n", ind, "", names[k], probe->length, probe->body);
    vstring result{};
    mmc_apply_mapping(c, probe.get(), handles[k], &result, &flags);
    elements r{result};
    vstring e{};
    if (has(flags, 'U')) {
        int32_t level = 0;
        const bool ok = r.take(&e) && integer_of(e, &level);
        c->mm_context_debug = ok ? level : m->mm_debug;
        if (c->mm_channel_debug == 0)
            debug_write_line("%s", SHAREABLE_TRACE);
        c->mm_channel_debug |= 1;
    }
    if (has(flags, 'V')) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s      - forced discard for all destinations\n", ind, "");
        c->mm_handling |= HANDLING_DISCARD;
    }
    if (has(flags, 'Z')) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s      - forced jettison for all destinations\n", ind, "");
        c->mm_handling |= HANDLING_JETTISON;
    }
    if (has(flags, 'I')) {
        vstring user{}, id{};
        const bool u = r.take(&user);
        const bool g = r.take(&id);
        if (u && g) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s      - check user \"%.*s\" for id \"%.*s\".\n", ind, "", user.length, user.body,
                                 id.length, id.body);
            if (os_user_info(&id, &user) < 1)
                mm_char_set_add(flags, 'N');
        }
    }
    if (mm_char_set_has(flags, '<') || mm_char_set_has(flags, '>')) {
        if (r.take(&e) && e.length > 0 && (mm_char_set_has(flags, '<') || has(flags, 'N') || has(flags, 'F')))
            send_operator(e);
    }
    if (has(flags, 'B'))
        st->channel = channel_index_to_ptr(BITBUCKET_CHANNEL);
    if (has(flags, 'D') && r.take(&e)) {
        int32_t d = 0;
        if (integer_of(e, &d)) {
            if (d != 0 && c->mm_source_channel != nullptr && c->mm_source_channel->smtp != 0)
                os_centi_sleep(d < 0 ? -d : d);
            if (d >= 0)
                c->mm_protocol_delay = d;
        }
    }
    if (has(flags, 'H'))
        st->current_holdit |= HOLD_H;
    if (has(flags, 'O'))
        st->current_holdit |= HOLD_O;
    if (has(flags, 'P'))
        st->current_holdit |= HOLD_P;
    if (has(flags, 'Q'))
        st->current_holdit |= HOLD_P | HOLD_Q;
    if (has(flags, 'T')) {
        r.take(&e);
        copyvstring(&c->mm_access_tag, &e);
    }
    if (has(flags, 'A') && r.take(&e) && e.length > 0) {
        const int32_t set = c->mm_writewhich;
        if (c->mm_in_place[set] == mm_in_start)
            c->mm_in_place[set] = mm_in_header;
        const he_header_read_options *opts =
            c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
        he_push_header(&c->mm_push_state, c->mm_message_header[set], e.body, -e.length, opts);
    }
    if (has(flags, 'G') && r.take(&e)) {
        vstring tag{};
        compress_blanks(&e, &tag);
        if (tag.length > 0) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s      - adding conversion tag %v.\n", ind, "", &tag);
            if (st->current_arguments.conversion_tag.length > 0)
                catvstrings(&st->current_arguments.conversion_tag, ",");
            catvstring(&st->current_arguments.conversion_tag, &tag);
        }
    }
    if (has(flags, 'M') && r.take(&e) && e.length > 0)
        push_capture(c, &st->current_arguments, e, ind, "%*s      - adding address %v to capture stack.\n");
    if (mm_char_set_has(flags, ',') && r.take(&e))
        adjust_spam(c, e);

    if (!has(flags, 'N') && !has(flags, 'F')) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s      - passed.\n", ind, "");
        if (has(flags, 'S') && !c->mm_keep_order && r.take(&e) && e.length > 0) {
            bigvstring url{};
            biginitstring(&url, e.body, e.length);
            int32_t rr;
            if (!mm_fixup_url(&url, vstring::capacity, st->channel)) {
                rr = -8;
            } else {
                vstring reason{};
                rr = mm_get_alias_source_routines().process_sieve_file(c, &url, nullptr, nullptr, &st->current_sieve,
                                                                       1, nullptr, &reason, &st->current_arguments);
            }
            if (rr <= 0)
                filter_failure(st, rr, "%*s      Temporary access check sieve failure; reprocess later\n");
        }
        return;
    }
    if (c->mm_context_debug > 0)
        debug_write_line("%*s      - failed.\n", ind, "");
    st->process_address = 0;
    mm_status_value status{5, 7, 1};
    if (has(flags, 'X')) {
        vstring text{};
        mm_status_value parsed{};
        if (r.take(&text) && text.length > 0 && mm_status_string_to_value(&parsed, &text))
            status = parsed;
    }
    L->returned_status_value[0] = status.class_;
    L->returned_status_value[1] = status.subject;
    L->returned_status_value[2] = status.detail;
    mm_error_types kind = status.class_ == CLASS_TEMPORARY ? temporary_failure
                          : m->explicit_access_error       ? access_failure
                                                           : permanent_failure;
    r.take(&L->error_string);
    set_error(L, kind);
    bigvstringl *detail = nullptr;
    if (mm_char_set_has(flags, '(') && r.take(&e))
        detail = detail_file(e);
    mm_dispose_error(st, true, 0, "%*s      Temporary access check failure; reprocess later\n", false, detail);
}

void channel_checks(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    LOC_mm_wadr1 *W = st->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    mm_channel *ch = st->channel;
    if (ch == nullptr)
        return;
    if (ch->via_alias && c->mm_via_alias < 1) {
        set_error(L, unknown_alias);
        mm_dispose_error(st, false, 0, nullptr);
        return;
    }
    vstring converted{};
    if (ch->smtp != 0 && eight_bit_form(st->xadr, &converted)) {
        set_error(L, syntax_8bit);
        mm_dispose_error(st, false, 0, nullptr, false, nullptr, &converted);
        return;
    }
    if (ch->blocklimit < c->mm_expectedblocks) {
        set_error(L, block_over);
        mm_dispose_error(st, false, 1, nullptr);
        return;
    }
    if (ch->linelimit < c->mm_expectedlines) {
        set_error(L, line_over);
        mm_dispose_error(st, false, 1, nullptr);
        return;
    }
    if (st->process_address > 0 && (st->use_localbehavior & LOCAL_KEEP_LOCALPART) != 0) {
        const bool auth_local = W->auth_channel != nullptr && W->auth_channel == mm_local_channel;
        const int32_t fmt = m->mailer_configuration.format_restrictions;
        const char sub = subaddress_char();
        bool refused = false;
        if (!(auth_local && W->auth_level != 0)) {
            if ((fmt & FORMAT_NO_BAR) != 0 && std::memchr(st->mbox.body, '|', static_cast<size_t>(st->mbox.length)))
                refused = true;
            else if (!auth_local && (fmt & FORMAT_NO_LEADING_SUB) != 0 && st->mbox.length > 0 &&
                     (st->mbox.body[0] == sub ||
                      (st->mbox.length > 1 && st->mbox.body[0] == '"' && st->mbox.body[1] == sub)))
                refused = true;
        }
        if (refused) {
            set_error(L, local_illegal);
            mm_dispose_error(st, false, 0, nullptr);
            return;
        }
    }
    int32_t ok = 1;
    if (ch->destinationnosolicit > 0)
        ok = mm_check_nosolicit_pool(&c->mm_solicit, ch->destinationnosolicit, &L->error_string);
    if (ok == 1 && c->mm_source_channel != nullptr && c->mm_source_channel->sourcenosolicit > 0)
        ok = mm_check_nosolicit_pool(&c->mm_solicit, c->mm_source_channel->sourcenosolicit, &L->error_string);
    if (ok != 1) {
        if (c->mm_context_debug > 0)
            debug_write_line("%*s    channel level no solicitation check failed: %v\n", indent(L), "",
                             &L->error_string);
        L->returned_status_value[0] = 5;
        L->returned_status_value[1] = 7;
        L->returned_status_value[2] = 1;
        set_error(L, no_soliciting);
        mm_dispose_error(st, false, 1, nullptr);
    }
}

} // namespace

mm_error_types mm_filter_error_kind(int32_t result, bool *clear_text) {
    *clear_text = false;
    switch (result) {
    case -11: return forced_reprocess;
    case -9: return sieve_syntax;
    case -8: return sieve_access;
    default: *clear_text = true; return alias_auth;
    }
}

void mm_recipient_checks(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    if (!c->mm_add_envelope || mm_master_table == nullptr)
        return;
    if (st->process_address != 0)
        channel_checks(st);
    if (!c->mm_keep_order) {
        if (c->mm_force_bitbucket)
            st->channel = channel_index_to_ptr(BITBUCKET_CHANNEL);
        for (int32_t k = 1; k <= 4 && st->process_address > 0; k++)
            access_mapping(st, k);
    }
    mm_channel *ch = st->channel;
    if (st->process_address > 0 && ch != nullptr && (ch->sieve > 0 || ch->destinationsieve > 0) && !c->mm_keep_order) {
        const int32_t r = mmc_add_sieve_file(c, ch, &st->xadr, &st->mbox, &st->current_sieve, &st->current_arguments);
        if (r <= 0)
            filter_failure(st, r, "%*s      Temporary sieve failure; reprocess later\n");
    }
}

void mm_acceptance_checks(LOC_mm_wadr2 *st) {
    LOC_mmc_wadr *L = st->LINK->LINK;
    mm_context *c = L->context;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr)
        return;
    const int32_t ind = indent(L);
    mm_channel *ch = st->channel;
    mm_channel *src = c->mm_source_channel;
    // Registration with the spam filters of the message.
    for (int32_t n = 0; n < MM_SPAMFILTER_SLOTS && st->direct_address > 0 && st->process_address > 0; n++) {
        if (ch == nullptr || src == nullptr || src->sourcespamfilter[n] < -2 || ch->destinationspamfilter[n] < -2)
            continue;
        if (c->mm_context_debug > 4)
            debug_write_line("%*s    - Spam filter %d not disabled, checking this recipient\n", ind, "", n);
        vstring &optin = st->current_arguments.optin[n];
        if (ch->destinationspamfilter[n] >= 0) {
            if (optin.length < 0)
                optin.length = 0;
            vstring more{};
            mm_get_pool_string(&more, ch->destinationspamfilter[n]);
            if (optin.length > 0 && more.length > 0)
                catchar(&optin, ',');
            catvstring(&optin, &more);
        }
        if (optin.length < 0)
            continue;
        bool failed = false;
        if (!mm_activate_spamfilter(c, n)) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s    - Spam filter initialization failure: %v\n", ind, "", &c->mm_spamfilter_ok[n]);
            failed = m->spamfilter_optional[n] < 1;
        } else {
            const mm_spamfilter_routines &r = mm_spamfilter_table[n];
            if (c->mm_spamfilter_optin[n] == nullptr) {
                if (r.bmiOptinInit != nullptr)
                    r.bmiOptinInit(&c->mm_spamfilter_optin[n]);
            } else if (r.bmiOptinClear != nullptr) {
                r.bmiOptinClear(c->mm_spamfilter_optin[n]);
            }
            if (optin.length > 0 && r.bmiOptinMset != nullptr) {
                if (c->mm_context_debug > 4)
                    debug_write_line("%*s    - Spam filter optin = %.*s\n", ind, "", optin.length, optin.body);
                const std::string list(optin.body, static_cast<size_t>(optin.length));
                r.bmiOptinMset(c->mm_spamfilter_optin[n], list.c_str(), ',');
            }
            const vstring &who = m->spamfilter_final[n] ? st->xadr : st->current_intermediate_address;
            if (c->mm_context_debug > 4)
                debug_write_line("%*s    - Submitting address %.*s to spam filter\n", ind, "", who.length, who.body);
            const std::string address(who.body, static_cast<size_t>(who.length));
            bmi_error e = r.bmiAccumulateTO != nullptr
                              ? r.bmiAccumulateTO(address.c_str(), c->mm_spamfilter_optin[n], c->mm_spamfilter_message[n])
                              : nullptr;
            c->mm_spamfilter_adrcount[n]++;
            if (e != nullptr && r.bmiErrorIsFatal != nullptr && r.bmiErrorIsFatal(e) == 1) {
                mm_set_spamfilter_error(n, c->mm_spamfilter_message[n], e, "Spam filter cannot accumulate to addresses",
                                        &c->mm_spamfilter_ok[n]);
                if (c->mm_context_debug > 4)
                    debug_write_line("%*s    - Attempt to submit address %.*s to spam filter failed: %v\n", ind, "",
                                     who.length, who.body, &c->mm_spamfilter_ok[n]);
                failed = m->spamfilter_optional[n] < 1;
            }
        }
        if (failed) {
            copyvstring(&L->error_string, &c->mm_spamfilter_ok[n]);
            st->process_address = 0;
            set_error(L, spamfilter_error);
            if (mm_new_envelope_from(st->copy_arguments) || (c->mm_wadr_picky & MM_PICKY_DEFER) != 0) {
                st->process_address = (c->mm_wadr_picky & MM_PICKY_DEFER) != 0 ? -2 : -1;
                st->channel = reprocess_channel();
            }
        }
    }
    // SEND and SAML, and the existence of local users.
    if (c->mm_add_envelope && st->process_address > 0 && st->channel != nullptr) {
        ch = st->channel;
        const bool send = c->mm_submit_type == mm_submit_send || c->mm_submit_type == mm_submit_saml;
        const bool local = ch == mm_local_channel;
        int32_t v = ch->validatelocal;
        if (send && ((local && v >= 2) || (!local && !is_smtp(ch)))) {
            if (c->mm_context_debug > 0)
                debug_write_line("%*s    - SEND/SAML not allowed\n", ind, "");
            set_error(L, send_unknown_error);
            mm_dispose_error(st, false, 0, nullptr);
        } else {
            if (local && !st->current_check_local && (c->mm_wadr_picky & MM_PICKY_ANY_ERROR) == 0 && !send)
                v = 0;
            if (v == 1) {
                vstring directory{}, file{}, account{};
                uint32_t uic = 0;
                unsigned char status = 0;
                const int r = os_user_exists(&st->mbox, &m->mailer_configuration, &directory, &file, &uic, &account,
                                             &status);
                if (r == 0) {
                    mm_error_types kind = unknown_user;
                    const char *what = "unknown";
                    if (status == USER_DISABLED)
                        kind = disabled_user, what = "disabled";
                    else if (status == USER_OVER_QUOTA)
                        kind = over_quota, what = "over quota";
                    if (c->mm_context_debug > 0)
                        debug_write_line("%*s    - user %.*s %s.\n", ind, "", st->mbox.length, st->mbox.body, what);
                    st->process_address = 0;
                    set_error(L, kind);
                    mm_dispose_error(st, true, 0, "%*s      Temporary existance check failure; reprocess later\n");
                } else if (r == -2 && send) {
                    if (c->mm_context_debug > 0)
                        debug_write_line("%*s    - no protocol to reach user\n", ind, "");
                    set_error(L, send_remote_error);
                    mm_dispose_error(st, false, 0, nullptr);
                }
            }
        }
    }
    if (st->process_address > 0 && (st->use_localbehavior & LOCAL_KEEP_LOCALPART) != 0 &&
        m->mailer_configuration.user_case == 0)
        for (int32_t k = 0; k < st->mbox.length; k++)
            if (st->mbox.body[k] >= 'A' && st->mbox.body[k] <= 'Z')
                st->mbox.body[k] = static_cast<char>(st->mbox.body[k] - 'A' + 'a');
}
