/* notary.cpp - the notification entries of a submission: delivery-status entries (mmc_wnadr),
 * disposition entries (mmc_wdadr), their order, the bulk failure of waiting recipients
 * (mmc_good_to_bad) and the miscellaneous level.
 *
 * Functions: mmc_wnadr, mm_wnadr, mmc_wdadr, mm_wdadr, mm_notify_rank, mmc_good_to_bad,
 * mm_good_to_bad, mmc_set_miscellaneous, mm_set_miscellaneous, mm_cancel_notifications,
 * mm_dispose_notifications, mm_new_header_store, mm_free_header_store.
 *
 * Status codes: mmc_wnadr 9, 139 for an empty address; mmc_wdadr 9, 138 for an empty address;
 * mmc_good_to_bad 9 after any success, else the last failure, 138 with nothing waiting.
 *
 * Ownership: detail chains and header stores handed in always pass to the call; what is not
 * kept in an entry is released at once. Text nodes that entries point at are chained on the
 * context's mm_last_main and live until the context ends; consecutive equal texts share one.
 * Entry order: by envelope sender (none first), action, address; a new entry goes before every
 * entry that ranks equal to it. Disposition entries are newest first.
 */
#include "submit/recipient.h"

#include "config/master.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/trace.h"
#include "rewrite/hostlookup.h"
#include "submit/addrtree.h"
#include "syntax/headerstruct.h"

#include <cstdlib>
#include <cstring>

namespace {

// Every recipient reported here becomes a heap entry hung on the context: mmc_wnadr inserts into a
// ranked list, mmc_wdadr pushes onto a second list, and both build addresses, types and the
// envelope sender with the same helpers. The first entry of either list also picks a notification
// channel, whose limits then apply to the submission and which may start the message hash.
// mmc_good_to_bad sends waiting recipients through mmc_wnadr one at a time. Entries borrow text
// nodes from the context, so freeing an entry releases its detail chain, its header store and
// itself, and leaves those nodes alone.
constexpr rp_replyval R_NO_ADDRESS_WNADR = 139;
constexpr rp_replyval R_NO_ADDRESS_WDADR = 138;
constexpr rp_replyval R_NOTHING = 138;
// Lowest mm_in_place value at which notification_channel_setup has the hash generated right away;
// below it the digest is only started.
constexpr int32_t HEADER_COMPLETE = 2;
constexpr const char RFC822[] = "rfc822";
constexpr const char RFC822_TYPE[] = "rfc822                                  ";
static_assert(sizeof RFC822_TYPE == MM_ADR_TYPE + 1, "a blank-padded address type");

// The field is blank-padded to a fixed width and has no closing NUL, so dst must offer MM_ADR_TYPE
// bytes. A longer source is cut to that width.
void set_type(char *dst, const char *src, int32_t n) {
    std::memset(dst, ' ', MM_ADR_TYPE);
    std::memcpy(dst, src, static_cast<size_t>(n > MM_ADR_TYPE ? MM_ADR_TYPE : n));
}

// val_type and val from the caller's type and address.
void address_type(char *val_type, vstring *val, const char *adr_type, const vstring *adr) {
    // A null type and a type that begins with a blank both mean rfc822.
    if (adr_type == nullptr || adr_type[0] == ' ') {
        set_type(val_type, RFC822, 6);
    } else {
        // Reads the full MM_ADR_TYPE bytes, so a caller's type must be padded to that width; a
        // short C string would be read past its end. Lower case lets the test below also accept
        // "RFC822".
        for (int32_t i = 0; i < MM_ADR_TYPE; i++)
            val_type[i] = static_cast<char>(lower_case(static_cast<unsigned char>(adr_type[i])));
    }
    copyvstring(val, adr);
    // The blank required at index 6 keeps a longer type that merely begins with rfc822 from
    // matching. A bare "smith" becomes "smith@" plus the local channel's official host name; an
    // address that holds an '@' anywhere, or has another type, stays as given.
    if (std::memcmp(val_type, RFC822, 6) == 0 && val_type[6] == ' ' &&
        std::memchr(val->body, '@', static_cast<size_t>(val->length)) == nullptr && mm_local_channel != nullptr) {
        catchar(val, '@');
        catvstring(val, &mm_local_channel->official_hostname);
    }
}

// orig_val and its type from an original address that may carry "type;" in front.
void original_type(char *orig_val_type, vstring *orig_val, const char *orig_adr_type, const vstring *orig_adr) {
    const bool blank_type = orig_adr_type == nullptr || orig_adr_type[0] == ' ';
    const int32_t n = orig_adr != nullptr ? orig_adr->length : 0;
    const char *semi = n > 0 ? static_cast<const char *>(std::memchr(orig_adr->body, ';', static_cast<size_t>(n))) : nullptr;
    const int32_t at = semi != nullptr ? static_cast<int32_t>(semi - orig_adr->body) : -1;
    // The prefix counts only with text on both sides of the semicolon, and not when the address
    // opens with a quote or a source route, where a semicolon may belong to the address. For
    // "rfc822;a@b", n is 10 and at is 6, so 10 - 6 - 1 = 3 bytes, "a@b", are kept.
    if (at >= 1 && at < n - 1 && orig_adr->body[0] != '"' && orig_adr->body[0] != '@') {
        initstring(orig_val, orig_adr->body + at + 1, n - at - 1);
        // The prefix supplies the type only when the caller gave none; an explicit type wins and
        // the prefix is dropped.
        if (blank_type)
            set_type(orig_val_type, orig_adr->body, at);
        else
            std::memcpy(orig_val_type, orig_adr_type, MM_ADR_TYPE);
        return;
    }
    // Without a usable prefix the whole text is the address; a null original address leaves it
    // empty.
    orig_val->length = 0;
    if (orig_adr != nullptr)
        copyvstring(orig_val, orig_adr);
    if (blank_type)
        set_type(orig_val_type, RFC822, 6);
    else
        std::memcpy(orig_val_type, orig_adr_type, MM_ADR_TYPE);
}

// The new node becomes the head of the context's chain, so entries can hold its address without
// owning it. Its text must not change afterwards, because several entries may point at it.
vstringl *new_main_node(mm_context *c, const vstring *text) {
    vstringl *node = orve::new_clear_vstringl(c->mm_last_main);
    copyvstring(&node->val, text);
    c->mm_last_main = node;
    return node;
}

// The shared node of a text: the cached one when equal, else a new one; nil when empty.
vstringl *shared_text(mm_context *c, vstringl **cache, const vstring *text, bool address) {
    // An empty text leaves the cache alone, so the next equal text can still share the node stored
    // before it.
    if (text == nullptr || text->length <= 0)
        return nullptr;
    if (*cache != nullptr) {
        // Addresses are compared by address rules, other texts byte for byte. Only the latest text
        // is remembered: storing A, B, A makes three nodes.
        bool equal = address ? vaddressequal(&(*cache)->val, text, 0)
                             : ((*cache)->val.length == text->length &&
                                std::memcmp((*cache)->val.body, text->body, static_cast<size_t>(text->length)) == 0);
        if (equal)
            return *cache;
    }
    *cache = new_main_node(c, text);
    return *cache;
}

// Canonical envelope sender: none when equal to the return address or not one mailbox.
vstringl *envelope_sender(mm_context *c, vstring *envelope_from) {
    if (envelope_from == nullptr)
        return nullptr;
    // The caller's string is rewritten in place from here on, either emptied or replaced by the
    // canonical form, so a caller that still needs the original must pass a copy.
    if (envelope_from->length > 0) {
        if (vaddressequal(envelope_from, &c->mm_return_address, 0)) {
            envelope_from->length = 0;
        } else {
            bigvstring b;
            biginitstring(&b, envelope_from->body, envelope_from->length);
            const vstring *host = mm_local_channel != nullptr ? &mm_local_channel->official_hostname : nullptr;
            ap_address_list *list = ap_fixup_parse(&b, nullptr, 0, host, host, nullptr);
            // A list of two or more addresses, or text that does not parse, gives no mailbox.
            ap_mailbox *mb = list != nullptr && list->next == nullptr ? ap_addr_list_ref_to_mbox_ref(list) : nullptr;
            // Emptied before the rewrite, so text that is not one mailbox ends as no sender
            // instead of staying unparsed.
            envelope_from->length = 0;
            if (mb != nullptr)
                ap_mailbox_ref_to_vstring(envelope_from, mb, false,
                                          ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part));
            ap_dispose_address_list(list);
        }
    }
    return shared_text(c, &c->mm_last_envelope_from, envelope_from, true);
}

// Lowers the submission's limits to those of the notification channel and starts the digest.
void notification_channel_setup(mm_context *c, bool disposition) {
    // The source channel's own choice for this kind of notification comes first. If it names none,
    // or the lookup finds none, the process channel of the master table is used.
    mm_channel *chan = nullptr;
    if (c->mm_source_channel != nullptr) {
        const char *name = disposition ? c->mm_source_channel->dispositionchannel : c->mm_source_channel->notificationchannel;
        if (name[0] != ' ' && name[0] != '\0')
            chan = mm_lookup_channel(name);
    }
    if (chan == nullptr && mm_master_table != nullptr && mm_master_table->process_channel_index > 0)
        chan = channel_index_to_ptr(static_cast<int16_t>(mm_master_table->process_channel_index));
    if (chan == nullptr)
        return;
    mm_lower_channel_limits(c, chan);
    if (chan->logging)
        c->mm_logging_needed = true;
    // Started only when no digest is running, so the setup for the second list cannot restart one
    // that the first list began.
    if (chan->generatemessagehash && c->mm_message_hash.algorithm == mdnone) {
        if (c->mm_context_debug > 2)
            debug_write_line("  Enabling message hash\n");
        md_init(&c->mm_message_hash, mm_master_table != nullptr ? mm_master_table->hash_algorithm : 0);
        if (c->mm_in_place[c->mm_writewhich] >= HEADER_COMPLETE)
            mmc_generate_message_hash(c, true);
    }
}

// The entry must be unlinked from its list beforehand, since nothing here repairs the link that
// pointed at it.
void free_notary(mm_notary *n) {
    dispose_bigvstringl_list(&n->detail);
    mm_free_header_store(&n->extra_headers);
    std::free(n);
}

void free_disposition(mm_disposition *d) {
    dispose_bigvstringl_list(&d->detail);
    mm_free_header_store(&d->extra_headers);
    std::free(d);
}

// Text of a segment string.
void seg_text(vstring *dst, const segstring *s) {
    // Cleared first, so an unlinked segment string yields an empty text; mmc_good_to_bad relies on
    // that to fall back from one address to the other.
    dst->length = 0;
    if (s->link != nullptr && s->length > 0)
        segcopystring(dst, s);
}

} // namespace

// Never returns null: the process aborts when memory runs out. The caller owns the store until it
// hands it on or frees it with mm_free_header_store.
mm_header_store mm_new_header_store() {
    auto store = static_cast<mm_header_store>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
    if (store == nullptr)
        std::abort();
    he_init_header(store);
    return store;
}

// Takes the address of the caller's pointer and clears it, so a repeated call on the same variable
// does nothing.
void mm_free_header_store(mm_header_store *store) {
    if (*store == nullptr)
        return;
    he_dispose_header(*store);
    std::free(*store);
    *store = nullptr;
}

// Equal sender pointers settle the first key without a text compare. Different pointers can still
// hold equal text, because shared_text remembers one node only, so a text rank of 0 falls through
// to the action and then the address.
int32_t mm_notify_rank(const mm_notary *a, const mm_notary *b) {
    if (a->envelope_from != b->envelope_from) {
        if (a->envelope_from == nullptr)
            return -1;
        if (b->envelope_from == nullptr)
            return 1;
        int32_t r = vstringrank(&a->envelope_from->val, &b->envelope_from->val);
        if (r != 0)
            return r < 0 ? -1 : 1;
    }
    if (a->action != b->action)
        return a->action < b->action ? -1 : 1;
    int32_t r = vstringrank(&a->val, &b->val);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Builds one entry, canonicalises its sender and links it by rank. The caller must not touch
// detail, extra_headers or extra_mains after the call, whatever it returns, and envelope_from may
// come back changed.
rp_replyval mmc_wnadr(mm_context *context, vstring *envelope_from, const char *orig_adr_type,
                      const vstring *orig_adr, const char *adr_type, const vstring *adr,
                      mm_action_types action, mm_return_types return_type, mm_status_value status_value,
                      const vstring *status_comment, const vstring *remote_mta,
                      const vstring *diagnostic_code, bigvstringl *detail, mm_header_store extra_headers,
                      mm_header_store extra_mains, const vstring *filter, int32_t delivery_receipt) {
    mm_context *c = context;
    if (c == nullptr) {
        dispose_bigvstringl_list(&detail);
        mm_free_header_store(&extra_headers);
        mm_free_header_store(&extra_mains);
        return R_NO_ADDRESS_WNADR;
    }
    if (c->mm_context_debug > 0)
        debug_write_line("mmc_wnadr(0x%08lx,'%.*s','%.*s') called.\n", reinterpret_cast<unsigned long>(c),
                         orig_adr != nullptr ? orig_adr->length : 0, orig_adr != nullptr ? orig_adr->body : "",
                         adr != nullptr ? adr->length : 0, adr != nullptr ? adr->body : "");
    // A failure that the recipient's receipt bits do not ask for is dropped without an entry, yet
    // reported as success; only a missing address is an error.
    if (adr == nullptr || adr->length <= 0 ||
        (action == mm_action_failed && (delivery_receipt & MM_RECEIPT_FAILURES) == 0)) {
        dispose_bigvstringl_list(&detail);
        mm_free_header_store(&extra_headers);
        mm_free_header_store(&extra_mains);
        return adr == nullptr || adr->length <= 0 ? R_NO_ADDRESS_WNADR : RP_OK;
    }
    auto *e = static_cast<mm_notary *>(std::calloc(1, sizeof(mm_notary)));
    if (e == nullptr)
        std::abort();
    // A running number in order of creation, independent of list position. A caller that notes
    // mm_notary_count before a series of calls can later pass it to mm_cancel_notifications to
    // take back just that series.
    e->count = c->mm_notary_count++;
    address_type(e->val_type, &e->val, adr_type, adr);
    original_type(e->orig_val_type, &e->orig_val, orig_adr_type, orig_adr);
    e->envelope_from = envelope_sender(c, envelope_from);
    // Mapped before it is stored, so the ranking and the action bits see failed or forwarded
    // instead of these two.
    if (action == mm_action_prefix)
        action = mm_action_failed;
    else if (action == mm_action_suffix)
        action = mm_action_forwarded;
    e->action = action;
    // One bit for each action value seen, so an action numbered 3 sets the bit worth 8.
    c->mm_notary_actions |= 1 << action;
    if (filter != nullptr && filter->length > 0 && mm_master_table != nullptr && mm_master_table->log_filter)
        e->filter = new_main_node(c, filter);
    e->return_type = return_type;
    e->status_value = status_value;
    e->delivery_receipt = delivery_receipt;
    e->status_comment = shared_text(c, &c->mm_last_status_comment, status_comment, false);
    // For an error report the remote_mta argument carries the subject, with its own cache;
    // remote_mta of the entry then stays null.
    if (action == mm_action_errorreport)
        e->subject = shared_text(c, &c->mm_last_subject, remote_mta, false);
    else
        e->remote_mta = shared_text(c, &c->mm_last_remote_mta, remote_mta, false);
    e->diagnostic_code = shared_text(c, &c->mm_last_diagnostic_code, diagnostic_code, false);
    e->detail = detail;
    e->extra_headers = extra_headers;
    if (c->mm_notary_recipients == nullptr) {
        c->mm_notary_recipients = e;
        // Runs when an entry joins an empty list, not for each one, since the limits, logging and
        // hash belong to the whole submission.
        notification_channel_setup(c, false);
    } else if (mm_notify_rank(e, c->mm_notary_recipients) <= 0) {
        e->link = c->mm_notary_recipients;
        c->mm_notary_recipients = e;
    } else {
        mm_notary *p = c->mm_notary_recipients;
        // Passes entries that the new one ranks above and stops at the first equal or greater,
        // which keeps the newest of equals in front.
        while (p->link != nullptr && mm_notify_rank(e, p->link) >= 1)
            p = p->link;
        e->link = p->link;
        p->link = e;
    }
    if (extra_mains != nullptr) {
        // These headers belong to the whole notification. The first store is adopted as it is;
        // later ones are appended to it and their emptied holders released.
        if (c->mm_notary_header != nullptr) {
            he_append_header(c->mm_notary_header, extra_mains);
            mm_free_header_store(&extra_mains);
        } else {
            c->mm_notary_header = extra_mains;
        }
    }
    return RP_OK;
}

rp_replyval mm_wnadr(vstring *envelope_from, const char *orig_adr_type, const vstring *orig_adr,
                     const char *adr_type, const vstring *adr, mm_action_types action,
                     mm_return_types return_type, mm_status_value status_value,
                     const vstring *status_comment, const vstring *remote_mta,
                     const vstring *diagnostic_code, bigvstringl *detail, mm_header_store extra_headers,
                     mm_header_store extra_mains) {
    return mmc_wnadr(mm_context_default, envelope_from, orig_adr_type, orig_adr, adr_type, adr, action,
                     return_type, status_value, status_comment, remote_mta, diagnostic_code, detail,
                     extra_headers, extra_mains, nullptr, MM_DEFAULT_RECEIPT);
}

// Unlike mmc_wnadr this does no ranking and no receipt check: the entry goes to the front. Most
// texts are copied into it, so the caller keeps those; the header store and detail chain pass to
// the entry.
rp_replyval mmc_wdadr(mm_context *context, vstring *envelope_from, const vstring *new_from,
                      const char *orig_adr_type, const vstring *orig_adr, const char *adr_type,
                      const vstring *adr, const vstring *reporting_ua, mm_disposition_types dtype,
                      mm_disposition_actions daction, mm_disposition_sendings dsending, int32_t dmodifier,
                      const bigvstring *dsubject, mm_header_store extra_headers, bigvstringl *detail,
                      mm_return_types return_type, const vstring *dwarning, const vstring *derror,
                      const vstring *dfailure, bool dmime, const vstring *dfilter) {
    mm_context *c = context;
    if (c == nullptr || adr == nullptr || adr->length <= 0) {
        mm_free_header_store(&extra_headers);
        dispose_bigvstringl_list(&detail);
        return R_NO_ADDRESS_WDADR;
    }
    auto *d = static_cast<mm_disposition *>(std::calloc(1, sizeof(mm_disposition)));
    if (d == nullptr)
        std::abort();
    d->return_type = return_type;
    address_type(d->val_type, &d->val, adr_type, adr);
    original_type(d->orig_val_type, &d->orig_val, orig_adr_type, orig_adr);
    if (new_from != nullptr)
        copyvstring(&d->new_from, new_from);
    d->envelope_from = envelope_sender(c, envelope_from);
    if (reporting_ua != nullptr)
        copyvstring(&d->reporting_ua, reporting_ua);
    d->dtype = dtype;
    d->daction = daction;
    d->dsending = dsending;
    d->dmodifier = dmodifier;
    d->dmime = dmime;
    if (dfilter != nullptr && dfilter->length > 0 && mm_master_table != nullptr && mm_master_table->log_filter)
        d->dfilter = new_main_node(c, dfilter);
    if (dwarning != nullptr)
        copyvstring(&d->dwarning, dwarning);
    if (derror != nullptr)
        copyvstring(&d->derror, derror);
    if (dfailure != nullptr)
        copyvstring(&d->dfailure, dfailure);
    if (dsubject != nullptr)
        copybigvstring(&d->dsubject, dsubject);
    d->extra_headers = extra_headers;
    d->detail = detail;
    // Tested before the entry is linked, because afterwards the list is no longer empty.
    if (c->mm_disposition_recipients == nullptr)
        notification_channel_setup(c, true);
    d->link = c->mm_disposition_recipients;
    c->mm_disposition_recipients = d;
    return RP_OK;
}

// Turns recipients not yet processed, on the channel lists and then the deferred list, into
// notification entries with one common status. Each is marked processed even when its entry could
// not be made, so a second call does not report it again.
rp_replyval mmc_good_to_bad(mm_context *context, mm_action_types action, mm_return_types return_type,
                            mm_status_value status_value, const vstring *status_comment,
                            const vstring *remote_mta, const vstring *diagnostic_code, bigvstringl *detail,
                            mm_header_store extra_headers) {
    mm_context *c = context;
    if (c == nullptr) {
        dispose_bigvstringl_list(&detail);
        mm_free_header_store(&extra_headers);
        return R_NOTHING;
    }
    rp_replyval result = R_NOTHING;
    bool success = false;
    // With suppressfinal at 1 the report names the intermediate address instead of the final one.
    const bool use_inter = c->mm_source_channel != nullptr && c->mm_source_channel->suppressfinal == 1;
    auto one = [&](mm_address *a) {
        if (a->processed)
            return;
        // Local copies are needed because mmc_wnadr may rewrite the sender it is given, and the
        // original text can be shared by other recipients.
        vstring from{}, orig{}, adr{};
        if (a->envelope_from != nullptr)
            copyvstring(&from, &a->envelope_from->val);
        if (a->original_address != nullptr)
            copyvstring(&orig, &a->original_address->val);
        if (use_inter)
            seg_text(&adr, &a->inter);
        // Falls back to the final address when the intermediate one is unwanted or empty.
        if (adr.length <= 0)
            seg_text(&adr, &a->val);
        mm_header_store copy = nullptr;
        // Each call consumes its header store, so every recipient gets a copy and the caller's
        // store is freed once at the end.
        if (extra_headers != nullptr) {
            copy = mm_new_header_store();
            he_copy_header(copy, extra_headers, copy_over, nullptr);
        }
        rp_replyval r = mmc_wnadr(c, &from, a->original_address_type, &orig, RFC822_TYPE,
                                  &adr, action, return_type, status_value, status_comment, remote_mta,
                                  diagnostic_code, detail, copy, nullptr, nullptr, a->delivery_receipt);
        // The first call has consumed the chain. Clearing the pointer gives later recipients none
        // and stops the final release from freeing it twice.
        detail = nullptr;
        a->processed = 2;
        // Codes below 128 are successes, and one success settles the result: replies of 139, 9,
        // 139 give 139, then 9, and stay at 9.
        if (r < 128)
            success = true;
        else if (!success)
            result = r;
        if (success)
            result = RP_OK;
    };
    const int32_t n = mm_master_table != nullptr ? mm_master_table->channel_table_use : 0;
    // Channel indexes start at 1, and both the table size and the size of this context's array
    // bound the walk.
    for (int32_t i = 1; i <= n && i <= c->mm_channel_addresses_count; i++) {
        mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr)
            continue;
        if (c->mm_context_debug > 0) {
            const mm_channel *ch = channel_index_to_ptr(static_cast<int16_t>(i));
            debug_write_line("  Marking unprocessed addresses on channel %.*s as bad.\n", 32,
                             ch != nullptr ? ch->chancode : "                                ");
        }
        // Flattened first so that the plain link walk reaches the recipients. The head is only an
        // anchor, so the walk starts at its link; the deferred list below has no such anchor.
        mmc_flatten_addresses(c, head);
        for (mm_address *a = head->link; a != nullptr; a = a->link)
            one(a);
    }
    for (mm_address *a = c->mm_wadr_deferred; a != nullptr; a = a->link)
        one(a);
    dispose_bigvstringl_list(&detail);
    mm_free_header_store(&extra_headers);
    return result;
}

rp_replyval mm_good_to_bad(mm_action_types action, mm_return_types return_type, mm_status_value status_value,
                           const vstring *status_comment, const vstring *remote_mta,
                           const vstring *diagnostic_code, bigvstringl *detail, mm_header_store extra_headers) {
    return mmc_good_to_bad(mm_context_default, action, return_type, status_value, status_comment, remote_mta,
                           diagnostic_code, detail, extra_headers);
}

// Levels are combined by OR, so a bit once set stays set through later calls. A null context is
// ignored and still answers 9.
rp_replyval mmc_set_miscellaneous(mm_context *context, int32_t level) {
    if (context != nullptr)
        context->mm_miscellaneous_level |= level;
    return RP_OK;
}

rp_replyval mm_set_miscellaneous(int32_t level) { return mmc_set_miscellaneous(mm_context_default, level); }

// Walks with a pointer to the link itself, so removing the first entry needs no special case, and
// after a removal p already refers to the next entry. The context must not be null.
int32_t mm_cancel_notifications(mm_context *context, int32_t from) {
    int32_t removed = 0;
    mm_notary **p = &context->mm_notary_recipients;
    while (*p != nullptr) {
        mm_notary *e = *p;
        if (e->count >= from) {
            *p = e->link;
            free_notary(e);
            removed++;
        } else {
            p = &e->link;
        }
    }
    return removed;
}

void mm_free_disposition(mm_disposition *d) { free_disposition(d); }

// Each entry is unlinked before it is freed, so the list heads never point at released memory.
// Text nodes stay, as they belong to the context.
void mm_dispose_notifications(mm_context *context) {
    while (context->mm_notary_recipients != nullptr) {
        mm_notary *n = context->mm_notary_recipients;
        context->mm_notary_recipients = n->link;
        free_notary(n);
    }
    while (context->mm_disposition_recipients != nullptr) {
        mm_disposition *d = context->mm_disposition_recipients;
        context->mm_disposition_recipients = d->link;
        free_disposition(d);
    }
    mm_free_header_store(&context->mm_notary_header);
    context->mm_notary_actions = 0;
}
