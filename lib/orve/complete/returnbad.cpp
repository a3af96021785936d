/* returnbad.cpp - returning a queued message to its sender for the addresses that failed: a new
 * submission of delivery-status entries over the original text. Contract in returnbad.h.
 *
 * Every step's reply value is checked; the first value of 128 or more abandons the new message
 * and ends the attempt. The clean-up always runs: the context is ended, a format chain not
 * handed to an entry is released, and with wipe the caller's lists are released.
 */
#include "complete/returnbad.h"

#include "complete/complete.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/tailor.h"
#include "submit/context.h"
#include "submit/envelope.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Reply values from here on are failures.
constexpr rp_replyval RP_FAILURE_FROM = 128;
// Kinds of format text nodes (their index word).
constexpr intptr_t FORMAT_DETAIL = 2;
constexpr intptr_t FORMAT_FILE_LINE = 3;
// Status 5.2.3 (message too large) returns the header only.
constexpr int32_t HEADER_ONLY_SUBJECT = 2, HEADER_ONLY_DETAIL = 3;
constexpr mm_return_types RETURN_HEADER_ONLY = 1, RETURN_FULL = 0;
// mm_wadr_picky of the notice: value-2 and value-32 bits.
constexpr int32_t RETURN_PICKY = 34;
// Delivery receipt flags of each entry.
constexpr int32_t RETURN_RECEIPTS = 20;
constexpr char ADDRESS_TYPE[] = "rfc822";

// An address type as mmc_wnadr reads it: MM_ADR_TYPE characters, blank-padded.
struct padded_type {
    // There is no terminating NUL, so a reader has to go by the array's width.
    char text[MM_ADR_TYPE];
    // The blanks go in first and the copy is cut at the width: "rfc822" fills six places and
    // leaves the rest blank, while a longer name loses its tail.
    explicit padded_type(const char *t) {
        std::memset(text, ' ', sizeof text);
        std::memcpy(text, t, std::min(std::strlen(t), sizeof text));
    }
};

// Only the low byte counts: 128 is a failure, but 256 is not, because its low byte is 0.
bool is_failure(rp_replyval v) { return (v & 0xFF) >= RP_FAILURE_FROM; }

// Gives the first digit of the reported status. The default branch covers mm_action_failed, so an
// address without an action record is reported with class 5.
int32_t class_of(mm_action_types action) {
    switch (action) {
    case mm_action_delayed:
    case mm_action_deferred: return 4;
    case mm_action_errorreport:
    case mm_action_delivered:
    case mm_action_read:
    case mm_action_forwarded:
    case mm_action_capture: return 2;
    default: return 5;
    }
}

// Owns its nodes until the list head is handed to a recipient entry; whoever takes the head must
// also null both pointers here.
struct format_chain {
    bigvstringl *first = nullptr, *last = nullptr;
    void add(intptr_t kind, const char *text, int32_t length) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        // The index word carries the small kind number itself, not an address, and must not be
        // followed as a pointer.
        n->index = reinterpret_cast<void *>(kind);
        biginitstring(&n->val, text, length);
        if (last != nullptr)
            last->link = n;
        else
            first = n;
        last = n;
    }
};

// Adds one file's lines to the chain. False means the variable was unset or empty or the file did
// not open, and the chain is then unchanged; an empty file still counts as success.
bool add_format_info(format_chain *chain, const char *name, int32_t length) {
    vstring var, value;
    initstrings(&var, "ORVE_");
    // The name is a slice of the comma list without a NUL of its own, so it is appended by length.
    catnchar(&var, name, length);
    catvstrings(&var, "_ADDRESS_FORMAT");
    value.length = 0;
    if (os_get_env(&var, &value) == 0 || value.length <= 0) return false;
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &value, read_only, 0, &e1, &e2) == 0 || f == nullptr) return false;
    bigvstring line;
    while (readbigvstring(f, &line, 0)) chain->add(FORMAT_FILE_LINE, line.body, line.length);
    // An empty node ends each file's block, keeping the texts of two formats apart; an empty file
    // contributes just this node.
    chain->add(FORMAT_FILE_LINE, "", 0);
    os_close_file(f);
    return true;
}

void add_formats(format_chain *chain, const vstring *names) {
    if (names == nullptr || names->length <= 0) return;
    // Element 0 is the default; the later ones are tried first.
    const char *p = names->body, *end = names->body + names->length;
    const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const int32_t first_len = static_cast<int32_t>((comma != nullptr ? comma : end) - p);
    // Stays true only while each later name yields a file. A list without a comma starts false, so
    // its single name is tried below.
    bool all = comma != nullptr;
    // q rests on the comma before the name to be tried. For "std,fr,de", first_len is 3 and the
    // passes try "fr" and then "de"; after "de" no comma is left, q becomes null and the loop
    // ends.
    for (const char *q = comma; q != nullptr && q < end;) {
        const char *start = q + 1;
        const char *next =
            static_cast<const char *>(std::memchr(start, ',', static_cast<size_t>(end - start)));
        const char *stop = next != nullptr ? next : end;
        if (!add_format_info(chain, start, static_cast<int32_t>(stop - start))) all = false;
        q = next;
    }
    // The default's lines come after those already added. With "std,fr,de", if "fr" opens and "de"
    // does not, the chain holds fr's lines followed by std's.
    if (!all) add_format_info(chain, p, first_len);
}

void trace(const mm_channel *channel, const char *text) {
    if (channel != nullptr && channel->master_debug != 0) os_write_message("%s", text);
}

} // namespace

void mm_return_bad_messages(mm_channel *return_channel_, vstring *envelope_from,
                            vstring *envelope_id, vstringl **orig_bad_addresses,
                            vstringl **bad_addresses, vstringl **bad_reasons,
                            mm_action_list **bad_actions, bool wipe, const vstring *format_names,
                            const vstring *detail, void *qcontext1, mm_rewind_routine quc_rbtxt,
                            mm_read_line_routine quc_rtxt) {
    // The fallback can be null as well, which is why the channel is tested again before the
    // submission starts.
    mm_channel *channel = return_channel_ != nullptr ? return_channel_ : mm_local_channel;
    trace(channel, "mm_return_bad_messages called.\n");
    trace(channel, "  Initializing MM for submission.\n");
    mm_context *m = nullptr;
    format_chain formats;
    // Turns a reply value into a go-on flag. It captures m by reference, so it abandons the
    // message that mmc_sbinit stores there later.
    auto step = [&](rp_replyval v) {
        if (!is_failure(v)) return true;
        trace(channel, "Unexpected error in mm_return_bad_messages.\n");
        mmc_wkill(m);
        return false;
    };
    // The work sits in a lambda so that each early return still reaches the clean-up below it.
    [&] {
        if (*bad_addresses == nullptr || channel == nullptr || is_failure(mmc_sbinit(&m))) return;
        trace(channel, "  Initializing message to be returned.\n");
        // The submission gets a local copy, so the caller's envelope id cannot be changed through
        // it.
        vstring envid = *envelope_id;
        if (is_failure(mmc_winit(m, channel->chancode, envelope_from, &envid))) {
            trace(channel, "Unexpected error in mm_return_bad_messages/mm_winit.\n");
            return;
        }
        // The rewind has to come before mmc_wall, which reads the text through the same qcontext1.
        if (quc_rbtxt != nullptr && !step(quc_rbtxt(qcontext1))) return;
        trace(channel, "  Format processing.\n");
        // The detail text is added first and so precedes the lines of the format files.
        if (detail != nullptr && detail->length > 0)
            formats.add(FORMAT_DETAIL, detail->body, detail->length);
        add_formats(&formats, format_names);
        trace(channel, "Address list processing.\n");
        char orig_type[MM_ADR_TYPE];
        std::memset(orig_type, ' ', sizeof orig_type);
        const padded_type address_type(ADDRESS_TYPE);
        mm_action_list *action = *bad_actions;
        vstringl *orig = *orig_bad_addresses, *reason = *bad_reasons;
        for (vstringl *adr = *bad_addresses; adr != nullptr; adr = adr->link) {
            const mm_action_types a = action != nullptr ? action->action : mm_action_failed;
            if (action != nullptr) action = action->link;
            const int32_t code = static_cast<int32_t>(reinterpret_cast<intptr_t>(adr->index));
            // The class comes from the action, not from the packed code. For 5002003, 5002003 /
            // 1000 is 5002, whose remainder by 1000 is subject 2, and the last three digits give
            // detail 3.
            const mm_status_value status{class_of(a), (code / 1000) % 1000, code % 1000};
            // The class is tested too, so a delayed address with code 4002003 gets class 4 and
            // still returns the full message.
            const mm_return_types ret = status.class_ == 5 && status.subject == HEADER_ONLY_SUBJECT &&
                                                status.detail == HEADER_ONLY_DETAIL
                                            ? RETURN_HEADER_ONLY
                                            : RETURN_FULL;
            vstring empty;
            empty.length = 0;
            bigvstringl *entry_detail = nullptr;
            // Only the last entry carries the format texts. The chain is emptied before the call,
            // so the clean-up cannot release nodes that the entry has received.
            if (adr->link == nullptr) {
                entry_detail = formats.first;
                formats.first = formats.last = nullptr;
            }
            // mmc_wnadr rewrites the sender it is given: each entry gets a copy, so that the
            // caller's envelope sender (a dequeue context's) is left as it was.
            vstring from = *envelope_from;
            const rp_replyval v =
                mmc_wnadr(m, &from, orig_type, orig != nullptr ? &orig->val : &empty,
                          address_type.text, &adr->val, a, ret, status,
                          reason != nullptr ? &reason->val : &empty, &empty, &empty, entry_detail,
                          nullptr, nullptr, nullptr, RETURN_RECEIPTS);
            if (!step(v)) return;
            // These lists may run out before the addresses do; the remaining entries then get an
            // empty text.
            if (orig != nullptr) orig = orig->link;
            if (reason != nullptr) reason = reason->link;
        }
        trace(channel, "  Address list complete.\n");
        if (!step(mmc_waend(m))) return;
        trace(channel, "  Copy message.\n");
        if (quc_rtxt != nullptr && !step(mmc_wall(m, qcontext1, quc_rtxt))) return;
        trace(channel, "  Finish submission.\n");
        m->mm_wadr_picky = RETURN_PICKY;
        // Both the returned value and the stored reply are examined, and a failure in either one
        // abandons the message.
        const rp_replyval v = mmc_wtend(m);
        rp_bufstruct reply{};
        mmc_rrply(m, &reply);
        if (is_failure(v) || reply.rp_val >= RP_FAILURE_FROM) {
            if (channel != nullptr && channel->master_debug != 0)
                os_write_message("  Error in mmc_wtend: %.*s\n", reply.rp_line.length,
                                 reply.rp_line.body);
            mmc_wkill(m);
        }
    }();
    mmc_sbend(&m);
    // Finds nodes only when the attempt ended before the last address took the chain; otherwise
    // the head is already null.
    dispose_bigvstringl_list(&formats.first);
    if (wipe) {
        dispose_vstringl_list(orig_bad_addresses);
        dispose_vstringl_list(bad_addresses);
        dispose_vstringl_list(bad_reasons);
        // The link is read before its record is freed, and the caller's head ends up null.
        while (*bad_actions != nullptr) {
            mm_action_list *next = (*bad_actions)->link;
            std::free(*bad_actions);
            *bad_actions = next;
        }
    }
}
