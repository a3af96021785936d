/* client_recipients.cpp - the four recipient states of the client (unchecked, good, bad,
 * ugly), the judging of RCPT replies, the requeue of recipients refused for now and the
 * notices for accepted recipients whose message failed later (see client.h).
 *
 * Lists are vstringl chains from the lookaside cache, in parallel pairs (address, original
 * address). Good and unchecked lists grow at their tails, bad and ugly lists at their heads.
 * Index slots: pending log entry (log_entry_type *) of the address node for good, unchecked
 * and ugly recipients, the status value for bad ones; NOTARY flags in original nodes; the
 * reason length in bad reason nodes.
 *
 * Log letters: 'R' failed with a notice (NOTIFY=FAILURE), 'K' failed without one, 'Z' handed
 * to a new queue copy. Diagnostics: the remote MTA name, a blank and the collected reply.
 *
 * Queue and submission failures inside requeue and return (other than 138) defer the message
 * through try_something.
 *
 * Session end among the RCPT replies: a 421 is final for the session, not for the recipients.
 * The replies judged before it stand (refused recipients get their notices), every other
 * recipient (accepted, unanswered, not yet sent) becomes ugly, the connection is closed and
 * smtpc_exit{session_closed} hands the message back to the driver. A reply lost after
 * refusals were judged ends the session the same way; without refusals it defers the message
 * whole (smtp_error). A "452 4.5.3" (too many recipients) is a deferral of its recipient that
 * also stops the transaction's RCPTs and keeps the number accepted before it as the host's
 * limit (connection and host status cache).
 */
#include "smtp/client.h"

#include "complete/complete.h"
#include "config/channel.h"
#include "config/context.h"
#include "config/hostline.h"
#include "core/format.h"
#include "core/lists.h"
#include "core/search.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/ostime.h"
#include "os/trace.h"
#include "queue/qu_context.h"
#include "queue/qu_reader.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

smtp_context *ctx(smtpc_frame *f) {
    return *f->context;
}
qu_context *quc(smtpc_frame *f) {
    return ctx(f)->smtp_quc_context;
}

void *as_index(intptr_t v) {
    return reinterpret_cast<void *>(v);
}
int32_t index_value(const vstringl *n) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(n->index));
}
log_entry_type *index_entry(const vstringl *n) {
    return static_cast<log_entry_type *>(n->index);
}

vstringl *make_node(const vstring *val, void *index) {
    vstringl *n = nullptr;
    new_vstringl_cache(&n);
    n->link = nullptr;
    n->prev = nullptr;
    n->ptr = nullptr;
    n->index = index;
    copyvstring(&n->val, val);
    return n;
}

void append(vstringl **head, vstringl **tail, vstringl *n) {
    n->link = nullptr;
    if (*tail == nullptr)
        *head = n;
    else
        (*tail)->link = n;
    *tail = n;
}
void push(vstringl **head, vstringl *n) {
    n->link = *head;
    *head = n;
}
vstringl *pop(vstringl **head, vstringl **tail) {
    vstringl *n = *head;
    if (n == nullptr) return nullptr;
    *head = n->link;
    if (*head == nullptr && tail != nullptr) *tail = nullptr;
    n->link = nullptr;
    return n;
}
void drop(vstringl *n) {
    if (n != nullptr) dispose_vstringl_cache(&n);
}

// The pending log entry of the recipient just read from the queue file.
log_entry_type *current_entry(smtpc_frame *f) {
    qu_context *q = quc(f);
    return q != nullptr && q->qu_log_entries != nullptr ? q->qu_log_entries->last : nullptr;
}
int32_t current_flags(smtpc_frame *f) {
    qu_context *q = quc(f);
    return q != nullptr ? q->qu_delivery_receipts : 0;
}

void set_log(smtpc_frame *f, log_entry_type *e, char action, const vstring *diag) {
    if (e == nullptr) return;
    e->action = action;
    if (diag != nullptr && quc(f) != nullptr) copysegstring(&e->diag, &quc(f)->qu_log_vstrings, diag);
}

// qu_remote_mta, a blank and text.
void mta_diag(smtpc_frame *f, vstring *out, const vstring *text) {
    out->length = 0;
    if (quc(f) != nullptr) copyvstring(out, &quc(f)->qu_remote_mta);
    catchar(out, ' ');
    if (text != nullptr) catvstring(out, text);
}

// set_log with the MTA diagnostic of text, formatted only when there is an entry to take it.
void log_diag(smtpc_frame *f, log_entry_type *e, char action, const vstring *text) {
    if (e == nullptr) return;
    if (quc(f) == nullptr) {
        e->action = action;
        return;
    }
    vstring diag;
    mta_diag(f, &diag, text);
    set_log(f, e, action, &diag);
}

char failure_letter(int32_t flags) {
    return (flags & SMTPC_NOTIFY_FAILURE) != 0 ? 'R' : 'K';
}

// The plain form class.subject.detail (class 2, 4 or 5, one to three digits each) read in
// place; any other text goes through the general parser, which gives the same value for this
// form.
bool plain_status(const vstring *s, int32_t *value) {
    const int32_t n = s->length;
    const char *b = s->body;
    if (n < 5 || n > 9 || (b[0] != '2' && b[0] != '4' && b[0] != '5') || b[1] != '.') return false;
    int32_t part[2] = {0, 0};
    int32_t i = 2;
    for (int k = 0; k < 2; ++k) {
        const int32_t from = i;
        while (i < n && i - from < 3 && b[i] >= '0' && b[i] <= '9') part[k] = part[k] * 10 + (b[i++] - '0');
        if (i == from) return false;
        if (k == 0) {
            if (i >= n || b[i] != '.') return false;
            ++i;
        }
    }
    if (i != n) return false;
    *value = (b[0] - '0') * 1000000 + part[0] * 1000 + part[1];
    return true;
}

int32_t decode_status(const vstring *status_string) {
    int32_t plain = 0;
    if (status_string != nullptr && plain_status(status_string, &plain)) return plain;
    mm_status_value v{};
    if (status_string == nullptr || status_string->length <= 0 || !mm_status_string_to_value(&v, status_string))
        return SMTPC_DEFAULT_STATUS;
    return (v.class_ % 1000) * 1000000 + (v.subject % 1000) * 1000 + v.detail % 1000;
}

// Address types of notice entries: blank-padded to their fixed width.
constexpr char empty_type[MM_ADR_TYPE + 1] = "                                        ";
constexpr char rfc822_type[MM_ADR_TYPE + 1] = "rfc822                                  ";
static_assert(sizeof empty_type == MM_ADR_TYPE + 1 && empty_type[MM_ADR_TYPE - 1] == ' ');
static_assert(rfc822_type[MM_ADR_TYPE - 1] == ' ');

void channel_name(char out[QU_CHANNEL_LEN + 1], const char *src) {
    std::memset(out, ' ', QU_CHANNEL_LEN);
    out[QU_CHANNEL_LEN] = '\0';
    if (src != nullptr) std::memcpy(out, src, QU_CHANNEL_LEN);
}

// unchecked_to_good, inline for check_address, which judges each reply of a pipelined batch.
inline void make_good(smtpc_frame *f, const vstring *resp) {
    if (f->unchecked_addresses == nullptr) return;
    vstringl *a = pop(&f->unchecked_addresses, &f->unchecked_last);
    vstringl *o = pop(&f->unchecked_orig_addresses, &f->unchecked_orig_last);
    log_entry_type *e = index_entry(a);
    if (e != nullptr && quc(f) != nullptr) {
        vstring diag;
        mta_diag(f, &diag, resp);
        copysegstring(&e->diag, &quc(f)->qu_log_vstrings, &diag);
    }
    append(&f->good_addresses, &f->good_last, a);
    if (o != nullptr) append(&f->good_orig_addresses, &f->good_orig_last, o);
    f->good_address_count += 1;
}

// why gets the address, ": ", the reply and a line feed.
void note_deferral(smtpc_frame *f, const vstring *adr, const vstring *collected) {
    orve::cs_append(&f->why, adr->body, orve::cs_len(adr));
    bigcatvstrings(&f->why, ": ");
    catbigvstring(&f->why, collected);
    bigcatchar(&f->why, '\n');
}

// A 452 that declines further recipients of the transaction (RFC 5321 4.5.3.1.10): enhanced
// code 4.5.3, or without enhanced codes the words "too many recipients". Other 452 replies
// (insufficient storage) refuse this recipient only.
bool declines_recipients(const vstring &line, const vstring &status, const vstring &collected) {
    if (line.length < 3 || std::memcmp(line.body, "452", 3) != 0) return false;
    if (status.length > 0) return status.length == 5 && std::memcmp(status.body, "4.5.3", 5) == 0;
    vstring words;
    orve::cs_sets(&words, "too many recipients");
    return vstringfind(&collected, &words, 1) > 0;
}

// The server declined further recipients: no more are sent in this transaction, and the
// number it accepted before is kept for the connection and the host (when it accepted any: a
// limit of none would stop every later transaction).
void note_recipient_limit(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    f->recipients_declined = true;
    const int32_t taken = f->good_address_count;
    if (taken <= 0) return;
    if (c->smtp_recipient_limit <= 0 || taken < c->smtp_recipient_limit) c->smtp_recipient_limit = taken;
    if (f->dequeue_debug) debug_write_line("Server takes %d recipients per transaction\n", c->smtp_recipient_limit);
    if (c->smtp_open_connection.length > 0)
        smtpc_cache_record_recipient_limit(c, &c->smtp_open_connection, c->smtp_recipient_limit);
}

} // namespace

void start_good_address(smtpc_frame *f) {
    append(&f->good_addresses, &f->good_last, make_node(&f->to_address, current_entry(f)));
    append(&f->good_orig_addresses, &f->good_orig_last, make_node(&f->orig_to_address, as_index(current_flags(f))));
    f->good_address_count += 1;
}

void start_unchecked_address(smtpc_frame *f) {
    append(&f->unchecked_addresses, &f->unchecked_last, make_node(&f->to_address, current_entry(f)));
    append(&f->unchecked_orig_addresses, &f->unchecked_orig_last,
           make_node(&f->orig_to_address, as_index(current_flags(f))));
}

void start_bad_address(smtpc_frame *f, const bigvstring *why, int32_t status, const char *fmt, ...) {
    const int32_t flags = current_flags(f);
    push(&f->bad_addresses, make_node(&f->to_address, as_index(status)));
    push(&f->bad_orig_addresses, make_node(&f->orig_to_address, as_index(flags)));
    vstring reason{};
    if (fmt != nullptr) {
        char buf[sizeof reason.body + 1];
        int32_t len = 0;
        va_list va;
        va_start(va, fmt);
        vstrprintf(buf, static_cast<int32_t>(sizeof buf), &len, fmt, va);
        va_end(va);
        orve::cs_set(&reason, buf, len);
    }
    push(&f->bad_reasons, make_node(&reason, as_index(reason.length)));

    vstring diag{};
    copyvstring(&diag, &reason);
    if (why != nullptr && why->length > 0) {
        catvstrings(&diag, " (");
        for (int32_t i = 0; i < orve::cs_len(why) && diag.length < 255; ++i) {
            const unsigned char ch = static_cast<unsigned char>(why->body[i]);
            catchar(&diag, ch >= 32 && ch <= 126 ? static_cast<char>(ch) : '|');
        }
        // The closing parenthesis always fits.
        if (diag.length > 255) diag.length = 255;
        catchar(&diag, ')');
    }
    set_log(f, current_entry(f), failure_letter(flags), &diag);
}

void good_to_ugly(smtpc_frame *f) {
    while (f->good_addresses != nullptr) {
        vstringl *a = pop(&f->good_addresses, &f->good_last);
        vstringl *o = pop(&f->good_orig_addresses, &f->good_orig_last);
        set_log(f, index_entry(a), 'Z', nullptr);
        push(&f->ugly_addresses, a);
        if (o != nullptr) push(&f->ugly_orig_addresses, o);
    }
    f->good_last = f->good_orig_last = nullptr;
    f->good_address_count = 0;
}

void unchecked_to_good(smtpc_frame *f, const vstring *resp) {
    make_good(f, resp);
}

void unchecked_to_bad(smtpc_frame *f, const char *reason, int32_t reason_len, const vstring *accum,
                      const vstring *status_string) {
    if (f->unchecked_addresses == nullptr) return;
    vstringl *a = pop(&f->unchecked_addresses, &f->unchecked_last);
    vstringl *o = pop(&f->unchecked_orig_addresses, &f->unchecked_orig_last);
    const int32_t flags = o != nullptr ? index_value(o) : 0;
    log_diag(f, index_entry(a), failure_letter(flags), accum);
    const int32_t status = decode_status(status_string);
    if (f->dequeue_debug) debug_write_line("Decoded status value: %d\n", status);
    a->index = as_index(status);
    push(&f->bad_addresses, a);
    if (o != nullptr) push(&f->bad_orig_addresses, o);
    vstring text; // only its first length bytes are read
    text.length = 0;
    if (reason != nullptr && reason_len > 0) orve::cs_set(&text, reason, reason_len);
    const int32_t len = text.length;
    if (accum != nullptr) catvstring(&text, accum);
    push(&f->bad_reasons, make_node(&text, as_index(len)));
}

void start_ugly_address(smtpc_frame *f, const vstring *text) {
    vstringl *a = make_node(&f->to_address, current_entry(f));
    log_diag(f, index_entry(a), 'Z', text);
    push(&f->ugly_addresses, a);
    push(&f->ugly_orig_addresses, make_node(&f->orig_to_address, as_index(current_flags(f))));
}

void smtpc_session_ended(smtpc_frame *f, const vstring *text) {
    smtp_context *c = ctx(f);
    // Replies still due are lost with the session.
    while (f->unchecked_addresses != nullptr) unchecked_to_ugly(f, text);
    good_to_ugly(f);
    if (f->more_addresses) {
        start_ugly_address(f, text);
        while (!smtp_failed(quc_radr(quc(f), &f->orig_to_address, &f->to_address))) start_ugly_address(f, text);
        f->more_addresses = false;
    }
    f->extra_replies = 0;
    f->session_ended = true;
    if (f->why.length <= 0) {
        orve::cs_append(&f->why, text->body, orve::cs_len(text));
        bigcatchar(&f->why, '\n');
    }
    if (c->smtp_open_connection.length > 0) {
        if (c->smtp_disconnect_reason.length <= 0) copyvstring(&c->smtp_disconnect_reason, text);
        smtp_close_log(f, 'X');
    }
    c->smtp_write_buffer.length = c->smtp_buffer_start;
    throw smtpc_exit{smtpc_exit_kind::session_closed};
}

void unchecked_to_ugly(smtpc_frame *f, const vstring *accum) {
    if (f->unchecked_addresses == nullptr) return;
    vstringl *a = pop(&f->unchecked_addresses, &f->unchecked_last);
    vstringl *o = pop(&f->unchecked_orig_addresses, &f->unchecked_orig_last);
    log_diag(f, index_entry(a), 'Z', accum);
    push(&f->ugly_addresses, a);
    if (o != nullptr) push(&f->ugly_orig_addresses, o);
}

int32_t check_address(smtpc_frame *f, bool good, bool notary_retry) {
    if (f->batch_mode != 0) {
        if (good) {
            vstring empty{};
            unchecked_to_good(f, &empty);
        }
        return 1;
    }
    smtp_context *c = ctx(f);
    // Filled before use: no need to clear their bodies on this hot path.
    vstring line, collected, status;
    line.length = collected.length = status.length = 0;
    const rp_replyval r = smtpc_read_reply(f, c->smtp_integer_option_value_table[STATUS_RCPT_RECEIVE_TIME], "smtp;",
                                           c->smtp_enhanced_codes != 0, &line, &collected, &status);
    if (smtp_failed(r)) {
        static constexpr char what[] = "RCPT TO";
        smtpc_append_expected(f, what, static_cast<int32_t>(sizeof what - 1));
        // Refusals already judged are final: they keep their notices, the rest waits.
        if (f->bad_addresses != nullptr) {
            rp_bufstruct b{};
            if (c->smtp_mmc_context != nullptr) mmc_rrply(c->smtp_mmc_context, &b);
            smtpc_session_ended(f, &b.rp_line);
        }
        smtp_error(f);
    }
    if (line.length <= 0) {
        smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
        smtp_error(f);
    }
    char cls = line.body[0];
    if (good && line.length >= 3 && std::memcmp(line.body, "552", 3) == 0) {
        // A 552 is permanent only when its text is listed.
        vstring key{};
        catchar(&key, '|');
        if (line.length > 4) catnchar(&key, line.body + 4, line.length - 4);
        catchar(&key, '|');
        const vstring &list = c->smtp_552_permanent_error;
        bool found = false;
        for (int32_t i = 0; !found && i + key.length <= list.length; ++i)
            found = strncasecmp(list.body + i, key.body, static_cast<size_t>(key.length)) == 0;
        if (!found) cls = '4';
    }
    if (cls == '2' || cls == '3') {
        if (good) make_good(f, &collected);
        return 1;
    }
    if (line.length >= 3 && std::memcmp(line.body, "421", 3) == 0) {
        // The server closes the session: the replies already judged stand, and the
        // recipients without a final one wait for the next attempt with this reply as reason.
        if (f->unchecked_addresses != nullptr) note_deferral(f, &f->unchecked_addresses->val, &collected);
        smtpc_session_ended(f, &collected);
    }
    if (cls == '4' && declines_recipients(line, status, collected)) note_recipient_limit(f);
    if (cls == '5') {
        if (notary_retry && line.length >= 2 && line.body[1] == '0') return 0;
        static constexpr char reason[] = "Remote SMTP server has rejected address";
        unchecked_to_bad(f, reason, static_cast<int32_t>(sizeof reason - 1), &collected, &status);
        return good ? 1 : 0;
    }
    if (f->unchecked_addresses != nullptr) note_deferral(f, &f->unchecked_addresses->val, &collected);
    unchecked_to_ugly(f, &collected);
    return good ? 1 : 0;
}

void requeue_ugly_messages(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    mm_context *mm = c->smtp_mmc_context;
    if (f->dequeue_debug) {
        debug_write_line("requeue_ugly_messages called\n");
        debug_write_line("Initializing MM for submission\n");
    }
    try_something(f, quc_rbtxt(quc(f)));
    char source[QU_CHANNEL_LEN + 1];
    channel_name(source, nullptr);
    vstring source_system{}, username{};
    try_something(f, quc_sender_char(quc(f), source, &source_system, &username));
    if (source[0] == ' ' && mm_local_channel != nullptr) channel_name(source, mm_local_channel->chancode);
    mmc_set_specials(mm, nullptr, 0, true);
    try_something(f, mmc_winit(mm, source, &f->from_address, &f->envelope_id));
    if (source_system.length > 0) copyvstring(&mm->mm_source_system, &source_system);
    if (username.length > 0) copyvstring(&mm->mm_username, &username);
    orve::qu_copy_envelope(quc(f), mm);
    mm->mm_wadr_picky = 2;
    c->smtp_mm_running = 1;
    while (f->ugly_addresses != nullptr) {
        vstringl *a = pop(&f->ugly_addresses, nullptr);
        vstringl *o = pop(&f->ugly_orig_addresses, nullptr);
        if (f->dequeue_debug) debug_write_line("  Requeuing for: \"%.*s\"\n", a->val.length, a->val.body);
        mm->mm_arguments.delivery_receipt = o != nullptr ? index_value(o) : 0;
        vstring orig{};
        if (o != nullptr) copyvstring(&orig, &o->val);
        vstring adr{};
        copyvstring(&adr, &a->val);
        drop(a);
        drop(o);
        try_something(f, mmc_wadr(mm, &orig, &adr));
        try_something(f, mm->mm_local_reply.rp_val);
    }
    try_something(f, mmc_waend(mm));
    try_something(f, mmc_wall(mm, quc(f), quci_rtxt));
    for (;;) {
        vstring when{};
        bigvstring reason{};
        if (smtp_failed(quc_rreason(quc(f), &when, &reason))) break;
        try_something(f, mmc_wreason(mm, &when, &reason));
    }
    if (f->session_ended && f->why.length > 0) {
        // The reply that ended the session is the reason of this attempt.
        vstring when{};
        os_catdatetime(&when);
        try_something(f, mmc_wreason(mm, &when, &f->why));
    }
    try_something(f, mmc_wtend(mm));
    try_something(f, mm->mm_local_reply.rp_val);
    c->smtp_mm_running = 0;
}

void return_good_messages(smtpc_frame *f, const char *etype, const vstring *detail, const vstring *status_string) {
    smtp_context *c = ctx(f);
    mm_context *mm = c->smtp_mmc_context;
    if (f->dequeue_debug) {
        debug_write_line("return_good_messages called\n");
        debug_write_line("  Initializing MM for submission\n");
        debug_write_line("  Submitting undeliverable addresses\n");
    }
    char own[QU_CHANNEL_LEN + 1];
    channel_name(own, c->smtp_channel != nullptr ? c->smtp_channel->chancode : nullptr);
    try_something(f, mmc_winit(mm, own, &f->from_address, &f->envelope_id));
    c->smtp_mm_running = 1;
    mm_status_value status{5, 0, 0};
    if (status_string == nullptr || status_string->length <= 0 || !mm_status_string_to_value(&status, status_string))
        status = mm_status_value{5, 0, 0};
    vstring comment{};
    if (etype != nullptr) initstrings(&comment, etype);
    vstring diag{};
    mta_diag(f, &diag, detail);
    int32_t notices = 0;
    while (f->good_addresses != nullptr) {
        vstringl *a = pop(&f->good_addresses, &f->good_last);
        vstringl *o = pop(&f->good_orig_addresses, &f->good_orig_last);
        const int32_t flags = o != nullptr ? index_value(o) : 0;
        log_entry_type *e = index_entry(a);
        set_log(f, e, e != nullptr ? e->action : ' ', &diag);
        if ((flags & SMTPC_NOTIFY_FAILURE) != 0) {
            vstring orig{};
            if (o != nullptr) copyvstring(&orig, &o->val);
            vstring remote{};
            if (quc(f) != nullptr) copyvstring(&remote, &quc(f)->qu_remote_mta);
            vstring diagnostic{};
            if (detail != nullptr) copyvstring(&diagnostic, detail);
            // mmc_wnadr rewrites the sender it is given: a copy keeps the frame's return address
            // for the requeue that may follow.
            vstring from = f->from_address;
            const rp_replyval r =
                mmc_wnadr(mm, &from, empty_type, &orig, rfc822_type, &a->val, mm_action_failed, 0, status, &comment,
                          &remote, &diagnostic, nullptr, nullptr, nullptr, nullptr, flags);
            set_log(f, e, 'R', nullptr);
            ++notices;
            drop(a);
            drop(o);
            try_something(f, r);
        } else {
            set_log(f, e, 'K', nullptr);
            drop(a);
            drop(o);
        }
    }
    f->good_last = f->good_orig_last = nullptr;
    f->good_address_count = 0;
    if (f->dequeue_debug) debug_write_line("  End of address list\n");
    if (notices > 0) {
        try_something(f, mmc_waend(mm));
        if (f->dequeue_debug) debug_write_line("  Resetting to top of message\n");
        try_something(f, quc_rbtxt(quc(f)));
        if (f->dequeue_debug) debug_write_line("  Submitting message content\n");
        try_something(f, mmc_wall(mm, quc(f), quci_rtxt));
        if (f->dequeue_debug) debug_write_line("  Finish submission\n");
        try_something(f, mmc_wtend(mm));
        try_something(f, mm->mm_local_reply.rp_val);
    } else {
        try_something(f, mmc_wkill(mm));
    }
    c->smtp_mm_running = 0;
}

void finish_up_mm(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    if (c->smtp_mm_running == 0) return;
    mm_context *mm = c->smtp_mmc_context;
    const rp_replyval r = mmc_wtend(mm);
    c->smtp_mm_running = 0;
    try_something(f, r);
    try_something(f, mm->mm_local_reply.rp_val);
}
