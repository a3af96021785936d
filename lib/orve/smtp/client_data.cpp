/* client_data.cpp - the client's DATA phase: the judging of the DATA reply
 * (check_data_start_reply), one text line to the server with dot-stuffing, tab expansion and
 * splitting (smtp_wtxt), the replies after the final dot (check_data_end_reply: one for SMTP,
 * one per good recipient for LMTP), the TICK identifiers (cattickid) and the line reader
 * that copies into a running notice submission (smtpc_rtxt). See client.h.
 *
 * Results: smtp_wtxt 9 or the first failing write; the checks return to the driver or leave
 * through an exit.
 *
 * Limits: a written piece holds at most |max_line_length| characters of the line (998 when
 * that is below 4 in absolute value, 0 included, the sign still asking for tab expansion;
 * 1021 at most, so that a piece is one write), and the first piece a dot of transparency
 * before them: a line of 998 that begins with "." goes out whole as 999. TICK numbers come
 * in blocks of 10 from the sequence "ORVE_TABLE:smtp-tick.sequence", written as four digits.
 *
 * Decisions: an LMTP reply that is lost or invalid after some recipients were judged does
 * not defer the file whole (which would deliver the accepted ones twice): the recipients
 * still unanswered become ugly (a new queue copy), the file is finished and the connection
 * closed with an 'X' record afterwards. A DATA refusal returns the good recipients before the
 * new copy of the ugly ones is made, as the driver orders them.
 */
#include "smtp/client_delivery.h"

#include "config/channel.h"
#include "config/context.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/sequence.h"
#include "os/trace.h"
#include "queue/qu_context.h"
#include "queue/qu_reader.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

#include <cmath>
#include <cstring>

namespace {

smtp_context *ctx(smtpc_frame *f) {
    return *f->context;
}
qu_context *quc(smtpc_frame *f) {
    return ctx(f)->smtp_quc_context;
}
int32_t int_option(smtpc_frame *f, smtp_integer_options o) {
    return ctx(f)->smtp_integer_option_value_table[o];
}
void trace(smtpc_frame *f, const char *fmt, auto... args) {
    if (f->dequeue_debug) debug_write_line(fmt, args...);
}

int32_t data_timeout(smtpc_frame *f, int32_t n, bool after_dot) {
    smtp_context *c = ctx(f);
    const double *r = c->smtp_real_option_value_table;
    double t = n * r[0];
    if (after_dot) {
        const double blocks = static_cast<double>(c->smtp_byte_count) / 512.0;
        t += blocks * r[1] + n * blocks * r[2];
    }
    return int_option(f, STATUS_DATA_RECEIVE_TIME) + static_cast<int32_t>(std::floor(t + 0.5));
}

void cache_success(smtp_context *c) {
    if (c->smtp_channel == nullptr) return;
    if (c->smtp_channel->cache == cache_successes || c->smtp_channel->cache == cache_everything)
        smtpc_cache_reset(c);
}

void drop_first_good(smtpc_frame *f, vstringl **addr, vstringl **orig) {
    *addr = f->good_addresses;
    *orig = f->good_orig_addresses;
    if (*addr != nullptr) f->good_addresses = (*addr)->link;
    if (*orig != nullptr) f->good_orig_addresses = (*orig)->link;
    if (f->good_addresses == nullptr) f->good_last = nullptr;
    if (f->good_orig_addresses == nullptr) f->good_orig_last = nullptr;
    if (*addr != nullptr) (*addr)->link = nullptr;
    if (*orig != nullptr) (*orig)->link = nullptr;
}

void dispose(vstringl *n) {
    if (n != nullptr) dispose_vstringl_cache(&n);
}

// Address types of notice entries, blank-padded to their fixed width.
constexpr char empty_type[MM_ADR_TYPE + 1] = "                                        ";
constexpr char rfc822_type[MM_ADR_TYPE + 1] = "rfc822                                  ";

} // namespace

void check_data_start_reply(smtpc_frame *f) {
    if (f->batch_mode != 0) return;
    smtp_context *c = ctx(f);
    vstring line{}, collected{}, status{};
    const rp_replyval r = smtpc_read_reply(f, data_timeout(f, f->good_address_count, false), "smtp;",
                                           c->smtp_enhanced_codes != 0, &line, &collected, &status);
    if (smtp_failed(r)) {
        trace(f, "Attempt to read DATA status failed.\n");
        if (f->bad_addresses != nullptr) {
            good_to_ugly(f);
            return;
        }
        static constexpr char what[] = "DATA";
        smtpc_append_expected(f, what, static_cast<int32_t>(sizeof what - 1));
        smtp_error(f);
    }
    if (line.length <= 0) {
        smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
        smtp_error(f);
    }
    const char first = line.body[0];
    if (first == '2' || first == '3') {
        if (f->good_addresses != nullptr) return;
        trace(f, "DATA accepted w/o recips; end bogus message with a dot\n");
        vstring dot{};
        initstrings(&dot, ".");
        try_smtp(f, smtp_write(c, &dot, regular_flush, f->dequeue_debug ? 1 : 0, &c->smtp_write_buffer,
                               int_option(f, DOT_TRANSMIT_TIME), f->smtp_put, &c->smtp_write_done));
        check_ignore(f, "DATA", 4);
        return;
    }
    if (first == '4' || first == '5') {
        if (f->good_addresses == nullptr && f->bad_addresses == nullptr) {
            quc_wreason(quc(f), &f->why);
            f->errorcode = SMTP_OK;
            ++c->smtp_open_successes;
            throw smtpc_exit{smtpc_exit_kind::end_of_message};
        }
        if (f->bad_addresses != nullptr) {
            good_to_ugly(f);
            return;
        }
        if (first == '4') {
            smtpc_set_reply(f, SMTPC_DELIVERY_FAILED, "Temporary error from SMTP partner: ", &collected);
            smtp_error(f);
        }
        // Notices first, the new copy last (as the driver orders them): a failing notice then
        // leaves the file whole, and no recipient is both in a new copy and in the kept file.
        return_good_messages(f, "SMTP data accept failure has occurred", &collected, &status);
        if (f->ugly_addresses != nullptr) requeue_ugly_messages(f);
        f->errorcode = quc_rend(quc(f));
        f->errorcode = SMTP_OK;
        ++c->smtp_open_successes;
        throw smtpc_exit{smtpc_exit_kind::end_of_message};
    }
    smtpc_set_reply(f, SMTPC_DELIVERY_FAILED, "Temporary error from SMTP partner: ", &collected);
    smtp_error(f);
}

int32_t smtp_wtxt(smtpc_frame *f, bigvstring *longline) {
    smtp_context *c = ctx(f);
    if (longline->length <= 0) longline->length = 1; // a line without its line end
    const int32_t saved = longline->length;
    const int32_t n = saved - 1;
    c->smtp_byte_count += static_cast<uint32_t>(n) + 2;
    const int32_t timeout = int_option(f, DATA_TRANSMIT_TIME);
    int32_t max = smtp_environment.max_line_length;
    const bool expand = max < 0;
    int32_t limit = max < 0 ? -max : max;
    if (limit < 4) limit = SMTP_DATA_LINE_MAX;
    // One piece is one write: the transparency dot and the limit together stay within it.
    if (limit > SMTP_BIG_WRITE_MAX - 1) limit = SMTP_BIG_WRITE_MAX - 1;
    if (n == 0) {
        int32_t len = 0;
        ++c->smtp_line_count;
        return big_smtp_write(c, longline->body, &len, no_flush, 0, &c->smtp_write_buffer, timeout, f->smtp_put,
                              &c->smtp_write_done);
    }
    bigvstring expanded;
    const char *text = longline->body;
    int32_t text_len = n;
    if (expand && std::memchr(text, '\t', static_cast<size_t>(n)) != nullptr) {
        expanded.length = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (text[i] == '\t') {
                do
                    bigcatchar(&expanded, ' ');
                while (expanded.length % 8 != 0 && expanded.length < static_cast<int32_t>(sizeof expanded.body) - 2);
            } else {
                bigcatchar(&expanded, text[i]);
            }
        }
        text = expanded.body;
        text_len = orve::cs_len(&expanded);
    }
    const bool stuff = c->smtp_channel == nullptr || c->smtp_channel->smtp != smtp_none;
    char piece[SMTP_BIG_WRITE_MAX + 2]; // the write puts CR LF after the piece
    int32_t i = 0;
    bool first = true;
    while (first || i < text_len) {
        int32_t len = 0;
        int32_t room;
        if (first) {
            // The transparency dot is no part of the line (RFC 5321 4.5.2, 4.5.3.1.6): the
            // line keeps its whole limit after it.
            if (stuff && text[0] == '.') piece[len++] = '.';
            room = limit;
        } else {
            piece[0] = piece[1] = piece[2] = ' ';
            len = 3;
            room = limit - 3;
        }
        const int32_t take = text_len - i < room ? text_len - i : room;
        std::memcpy(piece + len, text + i, static_cast<size_t>(take));
        len += take;
        i += take;
        first = false;
        ++c->smtp_line_count;
        const int32_t r = big_smtp_write(c, piece, &len, no_flush, 0, &c->smtp_write_buffer, timeout, f->smtp_put,
                                         &c->smtp_write_done);
        if (smtp_failed(r)) return r;
    }
    return SMTP_OK;
}

void check_data_end_reply(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    smtpc_driver *d = smtpc_driver_of(f);
    if (smtpc_lmtp_channel(c->smtp_channel)) {
        const bool notice_was_open = c->smtp_mm_running != 0;
        bool opened_here = false;
        bool cached = false;
        const int32_t expected = f->good_address_count;
        f->good_address_count = 0;
        int32_t judged = 0;
        vstring line{}, collected{}, status{};
        while (f->good_addresses != nullptr) {
            const rp_replyval r = smtpc_read_reply(f, data_timeout(f, f->good_address_count, true), "lmtp;",
                                                   c->smtp_enhanced_codes != 0, &line, &collected, &status);
            bool invalid = false;
            if (!smtp_failed(r) && line.length <= 0) invalid = true;
            const char first = !smtp_failed(r) && line.length > 0 ? line.body[0] : '\0';
            if (!smtp_failed(r) && !invalid && first != '2' && first != '3' && first != '4' && first != '5')
                invalid = true;
            if (smtp_failed(r) || invalid) {
                if (judged == 0) {
                    if (smtp_failed(r)) {
                        static constexpr char what[] =
                            "; response to dot-stuffed message expected; likely problem with network or remote LMTP server";
                        rp_bufstruct b{};
                        mmc_rrply(c->smtp_mmc_context, &b);
                        orve::cs_append(&b.rp_line, what, static_cast<int32_t>(sizeof what - 1));
                        mmc_wrply(c->smtp_mmc_context, b.rp_val, b.rp_line.body, b.rp_line.length, 0, 0);
                    } else {
                        smtpc_set_reply(f, SMTP_FAILURE,
                                        line.length <= 0 ? "Zero length LMTP status line" : "Invalid LMTP status line",
                                        nullptr);
                    }
                    smtp_error(f);
                }
                // Some recipients have their answer already: the rest wait for a new copy.
                trace(f, "LMTP replies lost after %d; the rest are requeued\n", judged);
                const int32_t delivered = f->good_address_count;
                good_to_ugly(f);
                f->good_address_count = delivered;
                d->close_after_message = true;
                if (c->smtp_disconnect_reason.length <= 0)
                    initstrings(&c->smtp_disconnect_reason, "LMTP replies lost after the message text");
                break;
            }
            ++judged;
            vstringl *a = nullptr, *o = nullptr;
            if (first == '2' || first == '3') {
                drop_first_good(f, &a, &o);
                dispose(a);
                dispose(o);
                if (!cached) {
                    cache_success(c);
                    cached = true;
                }
                ++f->good_address_count;
                continue;
            }
            vstring diag{};
            copyvstring(&diag, &quc(f)->qu_remote_mta);
            catchar(&diag, ' ');
            catvstring(&diag, &collected);
            drop_first_good(f, &a, &o);
            auto *e = a != nullptr ? static_cast<log_entry_type *>(a->index) : nullptr;
            if (first == '4') {
                if (e != nullptr) {
                    e->action = 'Z';
                    copysegstring(&e->diag, &quc(f)->qu_log_vstrings, &diag);
                }
                if (a != nullptr) {
                    a->link = f->ugly_addresses;
                    f->ugly_addresses = a;
                }
                if (o != nullptr) {
                    o->link = f->ugly_orig_addresses;
                    f->ugly_orig_addresses = o;
                }
                continue;
            }
            // '5': a notice whatever the recipient asked for.
            if (c->smtp_mm_running == 0) {
                trace(f, "Initializing MM for submission\n");
                char own[QU_CHANNEL_LEN + 1];
                std::memset(own, ' ', QU_CHANNEL_LEN);
                own[QU_CHANNEL_LEN] = '\0';
                std::memcpy(own, c->smtp_channel->chancode, QU_CHANNEL_LEN);
                try_something(f, mmc_winit(c->smtp_mmc_context, own, &f->from_address, &f->envelope_id));
                c->smtp_mm_running = 1;
                opened_here = true;
            }
            if (e != nullptr) {
                e->action = 'R';
                copysegstring(&e->diag, &quc(f)->qu_log_vstrings, &diag);
            }
            mm_status_value sv{5, 0, 0};
            if (status.length <= 0 || !mm_status_string_to_value(&sv, &status)) sv = mm_status_value{5, 0, 0};
            vstring comment{}, remote{}, orig{}, diagnostic{};
            initstrings(&comment, "LMTP transmission failure has occurred");
            copyvstring(&remote, &quc(f)->qu_remote_mta);
            if (o != nullptr) copyvstring(&orig, &o->val);
            copyvstring(&diagnostic, &collected);
            const int32_t flags = o != nullptr ? static_cast<int32_t>(reinterpret_cast<intptr_t>(o->index)) : 0;
            // mmc_wnadr rewrites the sender it is given: a copy keeps the return address for the
            // requeue of the recipients deferred by this reply.
            vstring from = f->from_address;
            const rp_replyval w = mmc_wnadr(c->smtp_mmc_context, &from, empty_type, &orig, rfc822_type,
                                            &a->val, mm_action_failed, 0, sv, &comment, &remote, &diagnostic, nullptr,
                                            nullptr, nullptr, nullptr, flags);
            dispose(a);
            dispose(o);
            try_something(f, w);
        }
        (void)expected;
        if (!notice_was_open && !opened_here && f->good_address_count == 0 && !d->close_after_message) {
            smtpc_set_reply(f, SMTPC_DELIVERY_FAILED, "Temporary error from LMTP partner: ", &collected);
            smtp_error(f);
        }
        if (opened_here) {
            trace(f, "  End of address list\n");
            try_something(f, mmc_waend(c->smtp_mmc_context));
            trace(f, "  Resetting to top of message\n");
            try_something(f, quc_rbtxt(quc(f)));
            trace(f, "  Submitting message content\n");
            try_something(f, mmc_wall(c->smtp_mmc_context, quc(f), quci_rtxt));
        }
        finish_up_mm(f);
        return;
    }
    vstring line{}, collected{}, status{};
    const rp_replyval r = smtpc_read_reply(f, data_timeout(f, f->good_address_count, true), "smtp;",
                                           c->smtp_enhanced_codes != 0, &line, &collected, &status);
    if (smtp_failed(r)) {
        static constexpr char what[] =
            "; response to dot-stuffed message expected; likely problem with network or remote SMTP server";
        rp_bufstruct b{};
        mmc_rrply(c->smtp_mmc_context, &b);
        orve::cs_append(&b.rp_line, what, static_cast<int32_t>(sizeof what - 1));
        mmc_wrply(c->smtp_mmc_context, b.rp_val, b.rp_line.body, b.rp_line.length, 0, 0);
        smtp_error(f);
    }
    if (line.length <= 0) {
        smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
        smtp_error(f);
    }
    const char first = line.body[0];
    if (first == '5') {
        finish_up_mm(f);
        return_good_messages(f, "SMTP transmission failure has occurred", &collected, &status);
        return;
    }
    if (first == '2' || first == '3') {
        cache_success(c);
        return;
    }
    smtpc_set_reply(f, SMTPC_DELIVERY_FAILED, "Temporary error from SMTP partner: ", &collected);
    smtp_error(f);
}

void cattickid(smtpc_frame *f, vstring *id) {
    smtp_context *c = ctx(f);
    int32_t n;
    if (c->smtp_tick_id_left <= 0) {
        vstring name{};
        initstrings(&name, "ORVE_TABLE:smtp-tick.sequence");
        const int32_t got = os_get_sequence_number(&name, 10, false);
        if (got >= 0) {
            n = got;
            c->smtp_tick_id_start = n + 1;
            c->smtp_tick_id_left = 9;
        } else {
            n = 1;
            c->smtp_tick_id_start = 2;
        }
    } else {
        n = c->smtp_tick_id_start;
        ++c->smtp_tick_id_start;
        --c->smtp_tick_id_left;
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", n % 10000);
    catvstrings(id, digits);
}

rp_replyval smtpc_rtxt(void *context, bigvstring *line) {
    auto *c = static_cast<smtp_context *>(context);
    const rp_replyval r = quc_rtxt(c->smtp_quc_context, line);
    if (smtp_failed(r)) return r;
    if (c->smtp_mm_running != 0) {
        const rp_replyval w = mmc_bigwtxt(c->smtp_mmc_context, line);
        if (smtp_failed(w)) c->smtp_mm_error = w;
    }
    return r;
}
