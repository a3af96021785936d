/* client_reply.cpp - the client's delivery frame, reading and judging server replies, and the
 * error exits that defer the current message (see client.h).
 *
 * A reply is read line by line with smtp_read (status_data) until a line whose fourth
 * character is a blank; a line shorter than four characters counts as blank-padded, so a
 * short or empty line always ends its reply. Server lines are bounded by smtp_read (256) and
 * every collected text by its counted string (256, the AUTH accumulator 1024), so a hostile
 * server can make a reply long but never a text.
 *
 * Exits: smtp_error (reason from the submission reply record, message deferred with
 * quc_wreason), try_something (message deferred with quc_rkill), general_error_exit (abandons a
 * submission in progress, records the open host in the host status cache, closes and logs
 * the connection) all end in throw smtpc_exit{abort}.
 */
#include "smtp/client.h"

#include "config/channel.h"
#include "config/context.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/connection.h"
#include "os/options.h"
#include "os/trace.h"
#include "queue/qu_context.h"
#include "queue/qu_reader.h"
#include "submit/context.h"

#include <sasl/sasl.h>

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void (*smtpc_sasl_dispose_routine)(sasl_conn **conn) = sasl_dispose;

void smtpc_frame_init(smtpc_frame *f, smtp_context **context, void **scontext, int32_t batch_mode,
                      smtp_close_routine close, smtp_read_routine status_get, smtp_write_routine put,
                      bool dequeue_debug) {
    std::memset(f, 0, sizeof *f);
    f->context = context;
    f->scontext = scontext;
    f->batch_mode = batch_mode;
    f->smtp_close = close;
    f->smtp_status_get = status_get;
    f->smtp_put = put;
    f->read_index = 1;
    f->dequeue_debug = dequeue_debug;
    f->try_ehlo = maybe;
    f->errorcode = SMTP_OK;
}

void smtpc_frame_release(smtpc_frame *f) {
    vstringl **lists[] = {&f->good_addresses,   &f->good_orig_addresses,      &f->bad_addresses,
                          &f->bad_orig_addresses, &f->bad_reasons,            &f->ugly_addresses,
                          &f->ugly_orig_addresses, &f->unchecked_addresses,   &f->unchecked_orig_addresses};
    for (vstringl **l : lists) {
        while (*l != nullptr) {
            vstringl *n = *l;
            *l = n->link;
            dispose_vstringl_cache(&n);
        }
    }
    f->good_last = f->good_orig_last = f->unchecked_last = f->unchecked_orig_last = nullptr;
    f->good_address_count = 0;
}

namespace {

smtp_context *ctx(smtpc_frame *f) {
    return *f->context;
}

// Appends "; response to <what> command expected" (or `tail`) to the reply record's text.
void append_to_reply(smtpc_frame *f, const char *text, int32_t len) {
    mm_context *mm = ctx(f)->smtp_mmc_context;
    if (mm == nullptr || len <= 0) return;
    rp_bufstruct b{};
    mmc_rrply(mm, &b);
    orve::cs_append(&b.rp_line, text, len);
    mmc_wrply(mm, b.rp_val, b.rp_line.body, b.rp_line.length, b.os_val1, b.os_val2);
}

} // namespace

void smtpc_append_expected(smtpc_frame *f, const char *what, int32_t what_len) {
    if (what == nullptr || what_len <= 0) return;
    vstring t{};
    initstrings(&t, "; response to ");
    orve::cs_append(&t, what, what_len);
    catvstrings(&t, " command expected");
    append_to_reply(f, t.body, t.length);
}

void smtpc_set_reply(smtpc_frame *f, rp_replyval v, const char *text, const vstring *suffix) {
    mm_context *mm = ctx(f)->smtp_mmc_context;
    if (mm == nullptr) return;
    vstring t{};
    initstrings(&t, text);
    if (suffix != nullptr) catvstring(&t, suffix);
    mmc_wrply(mm, v, t.body, t.length, 0, 0);
}

namespace {

// True when compress_blanks would change the line (white space at an end, a tab, or a run
// of blanks); when it would not (false), *blank is the index of the first blank at or after the
// fifth character, or -1, and the line has been copied to `copy` when that is not nil (room
// for the line's length). Most reply lines are already compact, and one pass that answers
// both and copies the line on the way costs less than a separate search and copy. Sixteen
// bytes at a time with SSE2: one mask of blanks and one of tabs per block; a blank pair is a
// blank whose neighbour below (in the block, or the last byte of the block before) is one too.
bool scan_reply_line(const vstring *line, int32_t *blank, char *copy) {
    // Locals only in the loops: the copy's stores could otherwise alias *blank and the line.
    const int32_t n = line->length;
    int32_t found = -1;
    if (n <= 0) {
        *blank = found;
        return false;
    }
    const char *b = line->body;
    if (orve::is_white(b[0]) || orve::is_white(b[n - 1])) return true;
    int32_t i = 0;
    unsigned carry = 0; // the byte before the block is a blank
#if defined(__SSE2__)
    const __m128i tab16 = _mm_set1_epi8('\t'), blank16 = _mm_set1_epi8(' ');
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        if (copy != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i *>(copy + i), x);
        const unsigned mb = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, blank16)));
        const unsigned mt = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, tab16)));
        if ((mt | (mb & ((mb << 1) | carry))) != 0) return true;
        if (found < 0) {
            const unsigned from4 = i >= 4 ? mb : mb & ~((1u << (4 - i)) - 1u);
            if (from4 != 0) found = i + static_cast<int32_t>(__builtin_ctz(from4));
        }
        carry = mb >> 15;
    }
    if (i > 0 && i < n) {
        // The rest as the last sixteen bytes of the line, the part seen already masked off;
        // every position here is past the fifth, and each one's neighbour below is inside.
        const int32_t off = n - 16;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + off));
        if (copy != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i *>(copy + off), x);
        const unsigned mb = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, blank16)));
        const unsigned mt = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, tab16)));
        const unsigned fresh = 0xffffu & ~((1u << (i - off)) - 1u);
        if (((mt | (mb & (mb << 1))) & fresh) != 0) return true;
        if (found < 0 && (mb & fresh) != 0) found = off + static_cast<int32_t>(__builtin_ctz(mb & fresh));
        *blank = found;
        return false;
    }
#endif
    for (; i < n; ++i) {
        const char ch = b[i];
        if (copy != nullptr) copy[i] = ch;
        if (ch == '\t') return true;
        if (ch == ' ') {
            if (carry != 0) return true;
            if (found < 0 && i >= 4) found = i;
            carry = 1;
        } else {
            carry = 0;
        }
    }
    *blank = found;
    return false;
}

// The line with its blanks compressed; the index of its first blank at or after the fifth
// character, or -1.
int32_t squeeze(vstring *line) {
    vstring squeezed; // filled by compress_blanks
    squeezed.length = 0;
    compress_blanks(line, &squeezed);
    copyvstring(line, &squeezed);
    if (line->length < 5) return -1;
    const void *blank = std::memchr(line->body + 4, ' ', static_cast<size_t>(line->length - 4));
    return blank != nullptr ? static_cast<int32_t>(static_cast<const char *>(blank) - line->body) : -1;
}

// The enhanced status code: from the fifth character to code_end (1-based, exclusive). A code
// is a few characters: one fixed move of sixteen covers it (both bodies are far longer).
void set_code(vstring *status_string, const vstring *line, int32_t code_end) {
    const int32_t len = code_end - 5;
    if (len <= 16)
        std::memcpy(status_string->body, line->body + 4, 16);
    else
        std::memcpy(status_string->body, line->body + 4, static_cast<size_t>(len));
    status_string->length = len;
}

bool last_line(vstring *line) {
    // Short lines count as blank-padded: the padding goes into the buffer, the length stays.
    for (int32_t i = line->length < 0 ? 0 : line->length; i < 4; ++i) line->body[i] = ' ';
    return line->body[3] == ' ';
}

int32_t read_line(smtpc_frame *f, int32_t timeout, vstring *line) {
    smtp_context *c = ctx(f);
    line->length = 0;
    return smtp_read(c, line, &f->read_buffer, &f->read_index, timeout, status_data, &c->smtp_write_buffer,
                     f->smtp_status_get, f->smtp_put);
}

int32_t int_option(smtpc_frame *f, smtp_integer_options o) {
    return ctx(f)->smtp_integer_option_value_table[o];
}

} // namespace

int32_t smtpc_read_line(smtpc_frame *f, int32_t timeout, vstring *line) {
    return read_line(f, timeout, line);
}
bool smtpc_last_line(vstring *line) {
    return last_line(line);
}

rp_replyval smtpc_read_reply(smtpc_frame *f, int32_t timeout, const char *start, bool enhanced, vstring *line,
                             vstring *collected, vstring *status_string) {
    // This runs once per reply line of a pipelined batch: the texts are set with plain copies
    // (the start is a literal of the caller), and the first line of a compact reply is copied
    // into the collection by the scan that judges it.
    constexpr int32_t room = vstring::capacity;
    const size_t given = start != nullptr ? std::strlen(start) : 0;
    const int32_t start_len = given < static_cast<size_t>(room) ? static_cast<int32_t>(given) : room;
    if (start_len > 0) std::memcpy(collected->body, start, static_cast<size_t>(start_len));
    collected->length = start_len;
    if (status_string != nullptr) status_string->length = 0;
    bool first = true;
    for (;;) {
        const int32_t r = read_line(f, timeout, line);
        if (smtp_failed(r)) {
            line->length = 0;
            return r;
        }
        // The whole line joins the collection while it holds no more than the start.
        const bool whole = collected->length <= 5;
        bool copied = false;
        int32_t text_start = 5; // 1-based: after the code and the continuation mark
        if (enhanced) {
            int32_t blank_at = -1;
            const bool fits = whole && collected->length + line->length <= room;
            if (scan_reply_line(line, &blank_at, fits ? collected->body + collected->length : nullptr))
                blank_at = squeeze(line);
            else
                copied = fits;
            // The second word runs from the fifth character to the next blank.
            int32_t second_blank = line->length + 1;
            int32_t code_end = line->length + 1;
            if (line->length >= 5 && blank_at >= 4) {
                code_end = blank_at + 1;
                second_blank = code_end;
            }
            if (first && status_string != nullptr && line->length >= 5) set_code(status_string, line, code_end);
            text_start = second_blank + 1;
            if (f->dequeue_debug) {
                debug_write_line("Index into reply string = %d\n", second_blank);
                if (status_string != nullptr)
                    debug_write_line("Enhanced status code string: \"%.*s\"\n", status_string->length,
                                     status_string->body);
            }
        }
        if (copied) {
            collected->length += line->length;
        } else if (whole) {
            orve::cs_append(collected, line->body, orve::cs_len(line));
        } else {
            while (collected->length > 0 && (collected->body[collected->length - 1] == ' ' ||
                                              collected->body[collected->length - 1] == '\t'))
                --collected->length;
            orve::cs_append(collected, " ", 1);
            if (text_start <= line->length)
                orve::cs_append(collected, line->body + text_start - 1, line->length - text_start + 1);
        }
        first = false;
        if (last_line(line)) break;
    }
    if (f->dequeue_debug) debug_write_line("Got status : \"%.*s\"\n", line->length, line->body);
    return SMTP_OK;
}

int32_t check_reply(smtpc_frame *f, bool outonexit, const char *what) {
    if (f->batch_mode != 0) return 0;
    vstring line{}, collected{};
    int32_t result = 0;
    const rp_replyval r = smtpc_read_reply(f, int_option(f, STATUS_RECEIVE_TIME), "", false, &line, &collected, nullptr);
    if (smtp_failed(r)) {
        if (outonexit) {
            smtpc_append_expected(f, what, what != nullptr ? static_cast<int32_t>(std::strlen(what)) : 0);
            smtp_error(f);
        }
        line.length = 0;
        result = -1;
    }
    if (line.length <= 0)
        smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
    else if (line.body[0] == '5')
        smtpc_set_reply(f, SMTPC_PROTOCOL_ERROR, "Permanent error from SMTP partner: ", &collected);
    else if (line.body[0] == '2' || line.body[0] == '3')
        return 1;
    else
        smtpc_set_reply(f, SMTPC_DELIVERY_FAILED, "Temporary error from SMTP partner: ", &collected);
    if (outonexit) smtp_error(f);
    return result;
}

int32_t smtpc_accumulate_reply(smtpc_frame *f, bool exit_on_lost, bool exit_on_refusal, bigvstring *accumulator,
                               char *code_class) {
    accumulator->length = 0;
    if (code_class != nullptr) *code_class = '\0';
    if (f->batch_mode != 0) return 0;
    vstring line{};
    int32_t result = 0;
    const int32_t timeout = int_option(f, STATUS_RECEIVE_TIME);
    for (;;) {
        const int32_t r = read_line(f, timeout, &line);
        if (smtp_failed(r)) {
            if (exit_on_lost) {
                static constexpr char tail[] = "; accumulated AUTH response expected";
                append_to_reply(f, tail, static_cast<int32_t>(sizeof tail - 1));
                smtp_error(f);
            }
            line.length = 0;
            result = -1;
            break;
        }
        if (line.length > 4) orve::cs_append(accumulator, line.body + 4, line.length - 4);
        if (last_line(&line)) break;
    }
    if (result == 0 && f->dequeue_debug) debug_write_line("Got status : \"%.*s\"\n", line.length, line.body);
    if (code_class != nullptr && line.length > 0) *code_class = line.body[0];
    if (line.length <= 0)
        smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
    else if (line.body[0] == '5')
        smtpc_set_reply(f, SMTPC_PROTOCOL_ERROR, "Permanent error returned by SMTP partner", nullptr);
    else if (line.body[0] == '2' || line.body[0] == '3')
        return 1;
    else
        smtpc_set_reply(f, SMTPC_DELIVERY_FAILED, "Temporary error returned by SMTP partner", nullptr);
    if (exit_on_refusal) smtp_error(f);
    return result;
}

int32_t check_accumulate_reply(smtpc_frame *f, bool outonexit, bigvstring *accumulator) {
    return smtpc_accumulate_reply(f, outonexit, outonexit, accumulator, nullptr);
}

void check_ignore(smtpc_frame *f, const char *what, int32_t what_len) {
    if (f->batch_mode != 0) return;
    vstring line{};
    const int32_t timeout = int_option(f, STATUS_RECEIVE_TIME);
    for (;;) {
        const int32_t r = read_line(f, timeout, &line);
        if (smtp_failed(r)) {
            smtpc_append_expected(f, what, what_len);
            smtp_error(f);
        }
        if (f->dequeue_debug) debug_write_line("Ignoring   : \"%.*s\"\n", line.length, line.body);
        if (last_line(&line)) return;
    }
}

void try_smtp(smtpc_frame *f, rp_replyval value) {
    if (smtp_failed(value)) smtp_error(f);
}

void try_something(smtpc_frame *f, rp_replyval value) {
    if (!smtp_failed(value) || value == SMTP_NOOP) return;
    f->errorcode = value;
    quc_rkill(ctx(f)->smtp_quc_context, 0);
    general_error_exit(f);
}

void smtp_error(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    rp_bufstruct b{};
    if (c->smtp_mmc_context != nullptr) mmc_rrply(c->smtp_mmc_context, &b);
    f->errorcode = b.rp_val;
    bigvstring reason{};
    catbigvstring(&reason, &b.rp_line);
    if (c->smtp_quc_context != nullptr) quc_wreason(c->smtp_quc_context, &reason);
    general_error_exit(f);
}

void general_error_exit(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    if (c->smtp_mm_running != 0) {
        mmc_wkill(c->smtp_mmc_context);
        c->smtp_mm_running = 0;
    }
    if (c->smtp_open_connection.length > 0) {
        smtpc_cache_record_failure(c, &c->smtp_open_connection, f->errorcode, &f->why);
        if (c->smtp_disconnect_reason.length <= 0)
            orve::cs_set(&c->smtp_disconnect_reason, f->why.body, orve::cs_len(&f->why));
        smtp_close_log(f, 'X');
    }
    throw smtpc_exit{smtpc_exit_kind::abort};
}

void smtp_close_log(smtpc_frame *f, char action) {
    smtp_context *c = ctx(f);
    if (f->smtp_close != nullptr) {
        // A connection kept from an earlier call (smtp_dequeue gives each call a fresh handle
        // variable) is closed through the handle the context kept, so that it is not leaked.
        void *handle = f->scontext != nullptr ? *f->scontext : nullptr;
        if (handle == SMTP_NO_SCONTEXT && c->smtp_scontext != SMTP_NO_SCONTEXT) handle = c->smtp_scontext;
        f->smtp_close(handle);
    }
    c->smtp_scontext = SMTP_NO_SCONTEXT;
    c->smtp_sd = -1;
    if (c->smtp_transportinfo.length > 0) {
        char chan[sizeof(ch_chancode) + 1];
        std::memset(chan, ' ', sizeof(ch_chancode));
        chan[sizeof(ch_chancode)] = '\0';
        if (c->smtp_channel != nullptr) std::memcpy(chan, c->smtp_channel->chancode, sizeof(ch_chancode));
        vstring stamp{}, empty{}, dummy{};
        if (!log_connection_info(action, chan, true, (c->smtp_log_connection & 2) != 0, &c->smtp_transportinfo,
                                 &c->smtp_applicationinfo, &stamp, &empty, &empty, &c->smtp_disconnect_reason,
                                 &dummy) &&
            f->dequeue_debug)
            debug_write_line("Cannot make close connection log entry\n");
        c->smtp_transportinfo.length = 0;
        c->smtp_applicationinfo.length = 0;
    }
    c->smtp_auth_done = 0;
    // A client SASL connection is disposed of whenever one exists, so none outlives its session.
    if (c->smtp_sasl_client_context != nullptr) {
        if (f->dequeue_debug) debug_write_line("Shutting down SASL client context\n");
        sasl_conn *conn = c->smtp_sasl_client_context;
        c->smtp_sasl_client_context = nullptr;
        if (smtpc_sasl_dispose_routine != nullptr) smtpc_sasl_dispose_routine(&conn);
    }
    c->smtp_sasl_client_done = 0;
    if (c->smtp_quc_context != nullptr) {
        c->smtp_quc_context->qu_log_misc.saslused = false;
        c->smtp_quc_context->qu_log_misc.tlsused = false;
    }
    c->smtp_tls_done = 0;
    c->smtp_external_user.length = 0;
    c->smtp_max_local_packet_size = c->smtp_packet_size_limit < smtp_environment.max_packet_size
                                        ? c->smtp_packet_size_limit
                                        : smtp_environment.max_packet_size;
    c->smtp_open_connection.length = 0;
    c->smtp_actual_connection.length = 0;
    c->smtp_open_successes = 0;
    c->smtp_recipient_limit = 0;
    dispose_options(&c->smtp_ehlo_options);
}
