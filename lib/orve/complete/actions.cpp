/* actions.cpp - the per-address filter actions of one channel (see filters.h).
 *
 * Functions: mm_wtend_filter_actions.
 *
 * For every pending address of the channel's flattened list that has filters (or when the
 * message has forced handling, mm_handling), one handling is selected from its filters in
 * order: an error ends the choice; a jettison wins over anything chosen before; otherwise the
 * first filter with a bit besides vacation and capture decides. Hold, capture and header
 * additions of system filters are applied on the way (a user's own filter cannot hold or
 * capture). The forced handling is added; the recipient's ignore-discard option (delivery flag
 * 32) drops discard and jettison; jettison stands alone; without discard, reject, keep,
 * cancelled keep or refuse the implicit keep is added. Then the address is failed (error,
 * refuse, a system filter's reject), answered with a deleted disposition (a user filter's
 * reject), redirected and filed into folders (new addresses), moved to the discard or jettison
 * channel (channel 1 or 2, with the user name "FILTER_DISCARD"), or kept; without keep it gets
 * no copy on this channel.
 *
 * New addresses: redirects and fileintos with the owner mark go on the deferred list (flag
 * 256); other fileintos are put into this channel's list before the current address and on the
 * chain of the head's `right` link, so that the context frees them with the tree. An address
 * moved to channel 1 or 2 stays in its own tree (it is freed from there); only its list link
 * changes. The lists of channels 1 and 2 are built here before the first move (frame's
 * filter_lists), so the copy stage does not flatten them again.
 *
 * Work per address is constant apart from its own filters and nodes: nothing walks the list.
 */
#include "complete/filters.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/search.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/users.h"
#include "rewrite/urltemplate.h"
#include "submit/addrtree.h"
#include "submit/recipient.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }
constexpr uint32_t NOT_DECIDING = bit(mm_handle_vacation) | bit(mm_handle_capture);
constexpr uint32_t STOPS_IMPLICIT_KEEP = bit(mm_handle_discard) | bit(mm_handle_reject) | bit(mm_handle_keep) |
                                         bit(mm_handle_cancelkeep) | bit(mm_handle_refuse);
constexpr int32_t FLAG_FOLDER_ACCESS = 1, FLAG_DISCARDED = 32, FLAG_READDRESSED = 256;
constexpr uint8_t LOGRECEIVED_HELD = 4;
constexpr uint8_t PROCESSED = 2;
constexpr int32_t CAPTURE_RETURN_TYPE = 2, FAILURE_RETURN_TYPE = 1;
constexpr int32_t CAPTURE_RECEIPT_FLAGS = 20;
constexpr int32_t SUPPRESS_FINAL = 1;
constexpr int32_t DETAIL_KIND = 2;
constexpr int32_t URL_MAX = 256;
constexpr int32_t FILEINTO_LEVEL = -1;
constexpr const char *DISCARD_USER = "FILTER_DISCARD";

template <typename... A> void trace(const mm_context *c, const char *fmt, A... args) {
    if (c->mm_context_debug > 1)
        os_write_message(fmt, args...);
}

using orve::vtext;
std::string_view text_of(const vstring &v) {
    return std::string_view(v.body, v.length > 0 ? static_cast<size_t>(v.length) : 0);
}
// The filter's name as it is kept in its compiled record (nothing is copied).
std::string_view name_of(const mm_expression_eval *e) {
    if (e == nullptr || e->cache == nullptr) return {};
    return std::string_view(e->cache->name.body, static_cast<size_t>(std::max(e->cache->name.length, 0)));
}
vstring vs(std::string_view s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), vstring::capacity)));
    return v;
}

struct rfc822_type {
    char t[MM_ADR_TYPE];
    rfc822_type() {
        std::memset(t, ' ', sizeof t);
        std::memcpy(t, "rfc822", 6);
    }
};

// The working state of one address.
struct walk {
    LOC_mmc_wtend *f;
    mm_context *c;
    mm_address *head;
    mm_address *prev; // the address before the current one in the channel's list
    mm_address *a;
    vstring val, inter;
    mm_expression_eval *active = nullptr;
    uint32_t handling = 0;
    bool logging = false;

    // Whether the address keeps a filter log text. The pieces of a log entry are appended one
    // by one, so that nothing is built for an entry, with the log off or on: this runs for
    // every address of the list.
    bool logs() const { return logging && a->filter != nullptr; }
    // Appends an entry to the address's filter log text, after ", " when it is not empty.
    template <typename... T> void log(const T &...pieces) {
        if (!logs()) return;
        if (a->filter->val.length > 0) catvstrings(&a->filter->val, ", ");
        follow(pieces...);
    }
    // Appends directly (cut where the text is full).
    template <typename... T> void follow(const T &...pieces) {
        if (!logs()) return;
        (orve::cs_append(&a->filter->val, std::string_view(pieces).data(),
                         static_cast<int32_t>(std::min<size_t>(std::string_view(pieces).size(), vstring::capacity))),
         ...);
    }
    void merge(mm_header_addition_record **dst, mm_header_addition_record *src) {
        if (src != nullptr && mmc_append_header_addition(c, dst, src) != 0) follow(", addheader");
    }
};

vstringl *main_node(mm_context *c, const char *text) {
    vstringl *n = orve::new_clear_vstringl(c->mm_last_main);
    initstrings(&n->val, text);
    c->mm_last_main = n;
    return n;
}

// A whole copy of the address with a new final form (and, for redirects, intermediate form).
mm_address *copy_address(mm_context *c, const mm_address *a, const vstring &val, bool inter_too) {
    auto *n = static_cast<mm_address *>(std::malloc(sizeof(mm_address)));
    if (n == nullptr) std::abort();
    *n = *a;
    copysegstring(&n->val, &c->mm_last_val, &val);
    if (inter_too) n->inter = n->val;
    n->link = nullptr;
    n->left = n->right = c->mm_zero_address;
    return n;
}

void defer(mm_context *c, mm_address *n) {
    n->delivery_flags |= FLAG_READDRESSED;
    n->link = c->mm_wadr_deferred;
    c->mm_wadr_deferred = n;
}

bool equal_address(const vstring &x, const vstring &y) { return x.length > 0 && vaddressequal(&x, &y, 0); }

std::string summary(const mm_expression_eval *e) {
    const uint32_t h = e->handling;
    std::string t;
    if ((h & bit(mm_handle_discard)) != 0) t += "discard ";
    if ((h & bit(mm_handle_jettison)) != 0) t += "jettison ";
    if ((h & bit(mm_handle_reject)) != 0) t += "reject ";
    if ((h & bit(mm_handle_redirect)) != 0) t += "redirect ";
    if ((h & bit(mm_handle_vacation)) != 0) t += "vacation ";
    if (os_has_world_priv() != 0) {
        if ((h & bit(mm_handle_capture)) != 0) t += "capture ";
        if ((h & bit(mm_handle_hold)) != 0) t += "hold ";
    }
    for (const vstringl *n = e->fileintolist; n != nullptr; n = n->link) {
        t += "fileinto \"" + vtext(n->val) + "\" ";
        if (n->prev != nullptr) t += "[flags \"" + vtext(n->prev->val) + "\"] ";
        if (n->generation == 1) t += "[owner] ";
    }
    if ((h & bit(mm_handle_keep)) != 0) {
        t += "keep ";
        if (e->addflagkeep != nullptr) t += "[flags \"" + vtext(e->addflagkeep->val) + "\"] ";
        if (e->addconvtagkeep != nullptr) t += "[convtags \"" + vtext(e->addconvtagkeep->val) + "\"] ";
    }
    if ((h & bit(mm_handle_error)) != 0) t += "error ";
    if (e->addheaderlist != nullptr || e->addheaderkeep != nullptr || e->addheaderdiscard != nullptr)
        t += "addheader/addtag ";
    return t;
}

void capture(walk &w, const mm_expression_eval *e) {
    const mm_address *a = w.a;
    vstring orig{}, comment{}, empty{};
    if (a->original_address != nullptr) copyvstring(&orig, &a->original_address->val);
    initstrings(&comment, "Copy requested by capture filter");
    const vstring filter = vs(std::string(name_of(e)) + ", capture");
    rfc822_type rfc822;
    for (const vstringl *n = e->capturelist; n != nullptr; n = n->link) {
        w.log(name_of(e));
        w.follow(", capture \"", text_of(n->val), "\"");
        vstring to = n->val;
        mmc_wnadr(w.c, &to, a->original_address_type, &orig, rfc822.t, &w.val, mm_action_capture, CAPTURE_RETURN_TYPE,
                  mm_status_value{2, 0, 0}, &comment, &empty, &empty, nullptr, nullptr, nullptr, &filter,
                  CAPTURE_RECEIPT_FLAGS);
    }
}

// A fileinto that becomes a keep hands the keep its header additions and flags.
void keep_as_fileinto(mm_expression_eval *e, const vstringl *n) {
    if (e->addheaderkeep == nullptr) e->addheaderkeep = reinterpret_cast<mm_header_addition_record *>(n->index);
    if (n->prev != nullptr) e->addflagkeep = n->prev;
}
void keep_as_fileinto(mm_expression_eval *e) {
    for (const vstringl *n = e->fileintolist; n != nullptr; n = n->link) keep_as_fileinto(e, n);
}

// Step through the address's filters; the selected handling and the active result.
void select(walk &w) {
    mm_context *c = w.c;
    const mm_channel *dest = c->mm_destination_channel;
    bool selected = false;
    for (const mm_sieve *s = w.a->sieve; s != nullptr; s = s->next) {
        mm_expression_eval *e = s->exp;
        if (e == nullptr) continue;
        const uint32_t h = e->handling;
        if (c->mm_context_debug > 1) {
            const std::string t = summary(e);
            os_write_message("    Sieve result: [ %.*s]\n", static_cast<int>(t.size()), t.data());
        }
        if ((h & bit(mm_handle_hold)) != 0) {
            if (e->system) {
                w.log(name_of(e));
                w.follow(", hold");
                w.a->logreceived |= LOGRECEIVED_HELD;
            } else {
                trace(c, "Hold action ignored in non-system sieve\n");
            }
        }
        if ((h & bit(mm_handle_capture)) != 0) {
            if (e->system)
                capture(w, e);
            else
                trace(c, "Capture action ignored in non-system sieve\n");
        }
        if (e->system && e->addheaderlist != nullptr &&
            mmc_append_header_addition(c, &w.a->header_addition, e->addheaderlist) != 0) {
            w.log(name_of(e));
            w.follow(", addheader");
        }
        if ((h & bit(mm_handle_error)) != 0) {
            w.log(name_of(e));
            w.follow(", error");
            w.handling = h;
            w.active = e;
            return;
        }
        if ((h & bit(mm_handle_jettison)) != 0 || (!selected && (h & ~NOT_DECIDING) != 0)) {
            trace(c, "    This handling selected.\n");
            selected = true;
            w.handling = h;
            w.active = e;
            if ((w.handling & bit(mm_handle_fileinto)) != 0 && (dest == nullptr || dest->fileinto == 0)) {
                trace(c, "    Fileinto specified without fileinto pattern; convert into keep.\n");
                w.handling = (w.handling & ~bit(mm_handle_fileinto)) | bit(mm_handle_keep);
                keep_as_fileinto(e);
            }
        } else if (w.active == nullptr && e->addheaderkeep != nullptr) {
            w.active = e;
        }
    }
}

bigvstringl *detail_of(const vstring &text) {
    if (text.length <= 0) return nullptr;
    bigvstringl *n = orve::new_clear_bigvstringl(nullptr);
    orve::cs_set(&n->val, text.body, text.length);
    n->index = reinterpret_cast<void *>(static_cast<intptr_t>(DETAIL_KIND));
    return n;
}

// A failure notice for the address: error, refuse and a system filter's reject.
void fail(walk &w, const vstring &sender, const vstring &orig, const vstring &notified, const char *comment,
          const vstring &detail, const char *what) {
    vstring to = sender, text{}, empty{};
    initstrings(&text, comment);
    const vstring filter = vs(std::string(name_of(w.active)) + what);
    rfc822_type rfc822;
    mmc_wnadr(w.c, &to, w.a->original_address_type, &orig, rfc822.t, &notified, mm_action_failed, FAILURE_RETURN_TYPE,
              mm_status_value{5, 0, 0}, &text, &empty, &empty, detail_of(detail), nullptr, nullptr, &filter,
              w.a->delivery_receipt);
    w.a->processed = PROCESSED;
}

void redirect(walk &w) {
    mm_context *c = w.c;
    trace(c, "    Redirection handling activated.\n");
    for (const vstringl *n = w.active->redirectlist; n != nullptr; n = n->link) {
        auto *additions = reinterpret_cast<mm_header_addition_record *>(n->prev);
        if (equal_address(n->val, w.val) || equal_address(n->val, w.inter)) {
            trace(c, "    Redirect to original address; implicit keep activated.\n");
            w.handling |= bit(mm_handle_keep);
            if (w.active->addheaderkeep == nullptr) w.active->addheaderkeep = additions;
            continue;
        }
        w.log("redirect \"", text_of(n->val), "\"");
        mm_address *copy = copy_address(c, w.a, n->val, true);
        defer(c, copy);
        if (additions != nullptr && mmc_append_header_addition(c, &copy->header_addition, additions) != 0)
            w.follow(", addheader");
    }
}

void fileinto(walk &w) {
    mm_context *c = w.c;
    trace(c, "    Fileinto handling activated.\n");
    mm_expression_eval *e = w.active;
    for (const vstringl *n = e->fileintolist; n != nullptr; n = n->link) {
        trace(c, "      Fileinto %v.\n", &n->val);
        const bool owner_mark = n->generation == 1;
        w.log("fileinto \"", text_of(n->val), "\"");
        if (n->prev != nullptr) w.follow(" [flags \"", text_of(n->prev->val), "\"]");
        if (owner_mark) w.follow(" [owner]");
        vstring owner{};
        if (owner_mark && e->cache != nullptr)
            copyvstring(&owner, &e->cache->owner);
        else
            copyvstring(&owner, &w.val);
        if (vindex(&owner, '@') == 0 && mm_local_channel != nullptr) {
            catvstrings(&owner, "@");
            catvstring(&owner, &mm_local_channel->official_hostname);
        }
        vstring mbox{}, folder = n->val;
        bigvstring url{};
        auto *additions = reinterpret_cast<mm_header_addition_record *>(n->index);
        if (mmc_determine_url(c, c->mm_destination_channel, FILEINTO_LEVEL, &owner, &mbox, &folder, &url, URL_MAX,
                              nullptr, nullptr, nullptr) == 1) {
            vstring target{};
            orve::cs_set(&target, url.body, std::min<int32_t>(url.length, vstring::capacity));
            mm_address *copy = copy_address(c, w.a, target, false);
            copy->addflag = n->prev;
            const bool own = e->cache != nullptr &&
                             (equal_address(e->cache->addr, w.val) || equal_address(e->cache->addr, w.inter));
            if (e->system || own)
                copy->delivery_flags |= FLAG_FOLDER_ACCESS;
            else
                trace(c, "        Access/create flag NOT set.\n");
            if (owner_mark) {
                defer(c, copy);
            } else {
                copy->link = w.a;
                w.prev->link = copy;
                copy->left = c->mm_zero_address;
                copy->right = w.head->right;
                w.head->right = copy;
                w.prev = copy;
            }
            if (additions != nullptr && mmc_append_header_addition(c, &copy->header_addition, additions) != 0)
                w.follow(", addheader");
        } else {
            trace(c, "    Fileinto converted to keep.\n");
            w.handling |= bit(mm_handle_keep);
            keep_as_fileinto(e, n);
        }
    }
}

int32_t discard_channel(bool jettison) {
    const mm_master_record *m = mm_master_table;
    int32_t ch = m != nullptr ? (jettison ? m->sieve_jettison : m->sieve_discard) : 1;
    return ch == 2 ? 2 : 1;
}

// The list head of channel 1 or 2, its list built once (the copy stage leaves it as it is).
mm_address *discard_head(walk &w, int32_t ch) {
    mm_context *c = w.c;
    mm_address *&head = c->mm_channel_addresses[ch];
    if (head == nullptr) {
        head = static_cast<mm_address *>(std::calloc(1, sizeof(mm_address)));
        if (head == nullptr) std::abort();
        head->left = nullptr;
        head->right = c->mm_zero_address;
    }
    if (!w.f->filter_lists[ch]) {
        mmc_flatten_addresses(c, head);
        w.f->filter_lists[ch] = true;
    }
    return head;
}

// Moves the address to the discard or jettison channel; false when there is no such channel.
void discard(walk &w, mm_address *next) {
    mm_context *c = w.c;
    const bool jettison = (w.handling & bit(mm_handle_jettison)) != 0;
    trace(c, "    Discard/jettison handling activated.\n");
    w.log(jettison ? "jettison" : "discard");
    mm_address *a = w.a;
    a->delivery_flags |= FLAG_DISCARDED;
    if (c->mm_last_username == nullptr || text_of(c->mm_last_username->val) != DISCARD_USER)
        c->mm_last_username = main_node(c, DISCARD_USER);
    a->username = c->mm_last_username;
    mm_address *head = discard_head(w, discard_channel(jettison));
    w.prev->link = next;
    a->link = head->link;
    head->link = a;
    if (w.active != nullptr) w.merge(&a->header_addition, w.active->addheaderdiscard);
}

void keep(walk &w) {
    trace(w.c, "    Keep handling activated.\n");
    w.log("keep");
    if (w.active == nullptr) return;
    trace(w.c, "      Active sieve; handling headers and flags.\n");
    w.merge(&w.a->header_addition, w.active->addheaderkeep);
    if (w.active->addflagkeep != nullptr) {
        w.a->addflag = w.active->addflagkeep;
        w.follow(", addflag \"", text_of(w.active->addflagkeep->val), "\"");
    }
}

// One address; the address that follows it in the walk.
mm_address *one_address(walk &w) {
    mm_context *c = w.c;
    mm_address *a = w.a;
    mm_address *next = a->link;
    segcopystring(&w.val, &a->val);
    segcopystring(&w.inter, &a->inter);
    trace(c, "  Checking sieve results for address: %.*s\n", w.val.length, w.val.body);
    w.logging = mm_master_table != nullptr && mm_master_table->log_filter != 0;
    if (w.logging) {
        a->filter = main_node(c, "");
        a->filter->val.length = 0;
    }
    w.active = nullptr;
    w.handling = 0;
    select(w);
    w.handling |= static_cast<uint32_t>(c->mm_handling);
    if ((a->delivery_flags & FLAG_DISCARDED) != 0) {
        trace(c, "    Ignore discard disables discard/jettison actions.\n");
        w.handling &= ~(bit(mm_handle_discard) | bit(mm_handle_jettison));
    }
    if ((w.handling & bit(mm_handle_jettison)) != 0) {
        w.handling = bit(mm_handle_jettison);
    } else if ((w.handling & STOPS_IMPLICIT_KEEP) == 0) {
        trace(c, "    Implicit keep activated.\n");
        w.handling |= bit(mm_handle_keep);
    }
    // The envelope From and original address, for the failure notices only.
    vstring sender, orig;
    auto notice_addresses = [&] {
        sender.length = orig.length = 0;
        if (a->envelope_from != nullptr) copyvstring(&sender, &a->envelope_from->val);
        if (a->original_address != nullptr) copyvstring(&orig, &a->original_address->val);
    };
    const mm_channel *src = c->mm_source_channel;
    const vstring &notified = src != nullptr && src->suppressfinal == SUPPRESS_FINAL && w.inter.length > 0 ? w.inter
                                                                                                              : w.val;
    mm_expression_eval *e = w.active;
    const mm_result_texts &texts = mm_result_texts_of(e);
    if ((w.handling & bit(mm_handle_error)) != 0) {
        trace(c, "    Sieve error handling activated.\n");
        w.log(name_of(e));
        w.follow(", error");
        notice_addresses();
        fail(w, sender, orig, notified, "Mailbox filter evaluation error", texts.reason, ", error");
    } else if ((w.handling & bit(mm_handle_reject)) != 0) {
        trace(c, "    Reject handling activated.\n");
        const vstring &text = texts.reject;
        notice_addresses();
        if (e == nullptr || e->system) {
            fail(w, sender, orig, notified, "Rejected by filter processing", text, ", reject");
        } else {
            vstring to = sender, empty{};
            const vstring filter = vs(std::string(name_of(e)) + ", reject");
            rfc822_type rfc822;
            mmc_wdadr(c, &to, &notified, a->original_address_type, &orig, rfc822.t, &notified, &empty,
                      mm_disp_type_deleted, mm_disp_action_automatic, mm_disp_sending_automatic, 0, nullptr, nullptr,
                      detail_of(text), FAILURE_RETURN_TYPE, &empty, &empty, &empty, false, &filter);
            a->processed = PROCESSED;
        }
    } else if ((w.handling & bit(mm_handle_refuse)) != 0) {
        trace(c, "    Refuse handling activated.\n");
        notice_addresses();
        fail(w, sender, orig, notified, "Refused by filter processing", texts.refuse, ", refuse");
    } else {
        if (e != nullptr) w.log(name_of(e));
        if (e != nullptr && (w.handling & bit(mm_handle_redirect)) != 0) redirect(w);
        if (e != nullptr && (w.handling & bit(mm_handle_fileinto)) != 0) fileinto(w);
        const bool kept = (w.handling & bit(mm_handle_keep)) != 0;
        if ((w.handling & bit(mm_handle_jettison)) != 0 || ((w.handling & bit(mm_handle_discard)) != 0 && !kept)) {
            discard(w, next);
            return next; // the previous address of the walk stays
        }
        if (kept)
            keep(w);
        else
            a->processed = PROCESSED;
    }
    w.prev = a;
    return next;
}

} // namespace

void mm_wtend_filter_actions(LOC_mmc_wtend *f, mm_address *head) {
    mm_context *c = f->context;
    if (head == nullptr) return;
    trace(c, "  Checking sieve results for this channel's addresses.\n");
    walk w{f, c, head, head, nullptr, {}, {}};
    if (head->link != nullptr) {
        __builtin_prefetch(head->link);
        __builtin_prefetch(&head->link->processed);
    }
    for (mm_address *a = head->link; a != nullptr;) {
        // The list follows the tree's order, not the order the records were made in: ask for
        // the records of the next addresses while this one is worked on (the one after next,
        // and the filter node and result of the next, whose record was asked for last time).
        if (mm_address *n = a->link; n != nullptr) {
            if (n->link != nullptr) {
                __builtin_prefetch(n->link);
                __builtin_prefetch(&n->link->processed);
            }
            if (const mm_sieve *s = n->sieve; s != nullptr) {
                __builtin_prefetch(s);
                if (s->exp != nullptr) {
                    __builtin_prefetch(&s->exp->handling);
                    __builtin_prefetch(&s->exp->addflagkeep);
                }
            }
        }
        if (a->processed != 0 || (a->sieve == nullptr && c->mm_handling == 0)) {
            w.prev = a;
            a = a->link;
            continue;
        }
        w.a = a;
        a = one_address(w);
    }
}
