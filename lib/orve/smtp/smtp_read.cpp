/* smtp_read.cpp - SMTP line input: packets from the read routine cut into lines, with the
 * channel's line ends, dot-unstuffing, the strict end-of-data line, over-long line cutting
 * and wrapping, and the read failure replies (see smtp_io.h).
 *
 * Status: 9 or 32 (smtp_read: another command line is buffered; big_smtp_read: the read
 * routine's 32 passed on), or the failing status of the read routine (136, 137, 139, 201...).
 * Limits: every loop consumes at least one buffered byte or makes one read routine call; ten
 * successful calls in a row that give no byte fail with 136; a refill is at most 4096 bytes.
 * Traps: a CR that ends a candidate end-of-data line at the end of a packet makes the reader
 * ask for the next packet to see whether its LF follows.
 */
#include "smtp/smtp_io.h"

#include "config/channel.h"
#include "config/context.h"
#include "core/linescan.h"
#include "core/vstring.h"
#include "submit/context.h"
#include "submit/msgtext.h"

#include <orve/os_environment.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int EMPTY_READS_MAX = 10;
constexpr char TIMEOUT_REPLY[] = "421 4.4.2 Timeout while waiting for command.";

// The first NUL, LF or CR in [p, e); *eight is set when a byte of 128 or above comes before it.
inline const char *next_special(const char *p, const char *e, bool *eight) {
    return next_line_special<false>(p, e, eight);
}

int32_t refill_size(const smtp_context *c) {
    const int32_t n = c->smtp_packet_size_limit;
    return n < 1 || n > SMTP_PACKET_MAX ? SMTP_PACKET_MAX : n;
}

// One read routine call into the buffer; its status. The buffer is empty after a failure.
int32_t refill(smtp_context *c, hugevstring *b, int32_t timeout, read_type what, smtp_read_routine routine) {
    int32_t len = refill_size(c);
    const int32_t status = routine(c->smtp_scontext, b->body, &len, timeout, what);
    if (smtp_failed(status)) {
        b->length = 0;
        return status;
    }
    b->length = len < 0 ? 0 : (len > SMTP_PACKET_MAX ? SMTP_PACKET_MAX : len);
    return status;
}

int32_t read_failure(smtp_context *c, int32_t status, int32_t timeout, read_type what, hugevstring *write_buffer,
                     smtp_write_routine write_routine) {
    vstring text;
    if (status == SMTP_TIMEOUT) {
        if (what != status_data && write_routine != nullptr && write_buffer != nullptr) {
            vstring reply;
            initstrings(&reply, TIMEOUT_REPLY);
            int32_t done = 0;
            smtp_write(c, &reply, status_flush, 0, write_buffer, timeout, write_routine, &done);
        }
        char t[96];
        std::snprintf(t, sizeof t, "Timeout after %d minutes trying to read SMTP packet", timeout);
        initstrings(&text, t);
    } else {
        initstrings(&text, "Error reading SMTP packet");
    }
    mmc_wrply(c->smtp_mmc_context, status, text.body, text.length, 0, 0);
    copyvstring(&c->smtp_disconnect_reason, &text);
    return status;
}

// Whether the buffered bytes from `idx` hold another complete line (nothing is changed).
bool another_line(const smtp_context *c, const hugevstring *b, int32_t idx) {
    int32_t waste = c->smtp_waste_lf;
    for (int32_t i = idx - 1; i < b->length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(b->body[i]);
        if (ch == '\n') {
            if (waste >= 1)
                waste = 0;
            else if (waste < 0 || c->smtp_lf_enough)
                return true;
        } else if (ch == '\r') {
            if (c->smtp_cr_enough) return true;
            waste = -1;
        } else {
            waste = 0;
        }
    }
    return false;
}

// Where the 999-character over-long data line is cut: before a blank run, else after a
// closing or before an opening character, else before the last character.
int32_t wrap_cut(const char *l, int32_t n) {
    int32_t blanks = 0, proposal = -1;
    for (int32_t i = n - 1; i >= 4; --i) {
        const char ch = l[i];
        if (ch == ' ' || ch == '\t') {
            ++blanks;
        } else if (blanks > 0) {
            return i + 1;
        } else if (proposal < 0) {
            if (std::strchr(",.)]}:;>?", ch) != nullptr && ch != '\0' && i != n - 1)
                proposal = i + 1;
            else if (std::strchr("([{<", ch) != nullptr && ch != '\0')
                proposal = i;
        }
    }
    return proposal >= 0 ? proposal : n - 1;
}

struct line_rules {
    bool big;     // big_smtp_read's rules
    bool data;    // dotstuffed_data
    bool wrap;    // wrap over-long data lines
    int32_t keep; // characters kept of a line
};

// The buffered reader of both operations. `out` has room for keep + 1 characters.
int32_t buffered_read(smtp_context *c, char *out, int32_t *out_len, hugevstring *b, int32_t *buffer_index,
                      int32_t timeout, read_type what, hugevstring *wb, smtp_read_routine rr,
                      smtp_write_routine wr, const line_rules &r) {
    // The common cases first: a whole CR LF line already buffered with no line end pending,
    // outside the text, or in the text when it neither begins with a dot nor continues a
    // wrapped line nor is too long. The loop below gives the same result for them; this only
    // skips its set-up (the clock above all).
    if (r.data && c->smtp_waste_lf == 0 && *out_len == 0 && *buffer_index >= 1 && *buffer_index <= b->length &&
        b->body[*buffer_index - 1] != '.') {
        const char *p = b->body + *buffer_index - 1;
        const char *e = b->body + b->length;
        bool high = false;
        const char *s = next_special(p, e, &high);
        const int32_t run = static_cast<int32_t>(s - p);
        if (e - s >= 2 && s[0] == '\r' && s[1] == '\n' && run <= r.keep) {
            std::memcpy(out, p, static_cast<size_t>(run));
            if (high && c->smtp_mmc_context != nullptr) c->smtp_mmc_context->mm_8bit = true;
            c->smtp_line_start = smtp_after_crlf;
            *buffer_index += run + 2;
            *out_len = run;
            return SMTP_OK;
        }
    }
    if (!r.data && c->smtp_waste_lf == 0 && *buffer_index >= 1 && *buffer_index <= b->length) {
        const char *p = b->body + *buffer_index - 1;
        const char *e = b->body + b->length;
        bool high = false;
        const char *s = next_special(p, e, &high);
        if (e - s >= 2 && s[0] == '\r' && s[1] == '\n') {
            const int32_t n0 = *out_len;
            const int32_t run = static_cast<int32_t>(s - p);
            const int32_t room = r.keep - n0 > 0 ? r.keep - n0 : 0;
            const int32_t copied = run <= room ? run : room;
            std::memcpy(out + n0, p, static_cast<size_t>(copied));
            if (r.big && run > room) c->smtp_buffer_overflow = 1;
            c->smtp_line_start = smtp_text_start;
            *buffer_index += run + 2;
            *out_len = n0 + copied;
            return SMTP_OK;
        }
    }
    const read_type ask = r.data ? regular_data : what;
    const bool timed = (what == command_data || what == status_data) && timeout > 0;
    // Read when the first refill is due: a line found in the buffer needs no clock.
    time_t started = 0;
    bool clock_started = false;
    const int32_t delay = c->smtp_mmc_context != nullptr ? c->smtp_mmc_context->mm_protocol_delay : 0;
    int32_t status = SMTP_OK;
    int32_t idx = *buffer_index < 1 ? 1 : *buffer_index;
    int32_t n = *out_len;
    int32_t waste = c->smtp_waste_lf;
    int lstart = r.data && n == 0 ? 1 : 0;
    bool dot = false, consumed = false, ended_crlf = false, cr_pending = false, eight = false;
    bool began = r.data && c->smtp_line_start != smtp_after_other_end;
    int empty_reads = 0;
    auto fill = [&]() -> bool {
        if (r.big && delay > 0) os_centi_sleep(delay);
        if (timed && !clock_started) {
            started = smtp_clock();
            clock_started = true;
        }
        status = refill(c, b, timeout, ask, rr);
        idx = 1;
        if (smtp_failed(status)) return false;
        if (timed && smtp_clock() - started > static_cast<time_t>(timeout) * smtp_minute()) {
            status = SMTP_TIMEOUT;
            return false;
        }
        if (b->length == 0 && ++empty_reads >= EMPTY_READS_MAX) {
            status = SMTP_AGAIN;
            return false;
        }
        if (b->length > 0) empty_reads = 0;
        return true;
    };
    auto fail = [&]() {
        *out_len = n;
        c->smtp_waste_lf = 0;
        *buffer_index = idx;
        return read_failure(c, status, timeout, what, wb, wr);
    };
    for (;;) {
        if (idx > b->length) {
            if (!fill()) return fail();
            continue;
        }
        const char *p = b->body + idx - 1;
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (!is_line_special<false>(ch)) {
            if (ch == '.' && r.data && lstart == 1 && waste >= 0) {
                dot = true;
                lstart = 2;
                waste = 0;
                ++idx;
                consumed = true;
                continue;
            }
            const char *e = b->body + b->length;
            bool high = false;
            const int32_t run = static_cast<int32_t>(next_special(p, e, &high) - p);
            lstart = 0;
            waste = 0;
            consumed = true;
            const int32_t room = r.keep - n > 0 ? r.keep - n : 0;
            if (run <= room) {
                if (r.data && high) eight = true;
                std::memcpy(out + n, p, static_cast<size_t>(run));
                n += run;
                idx += run;
                continue;
            }
            std::memcpy(out + n, p, static_cast<size_t>(room));
            n += room;
            if (r.big && r.data && r.wrap) {
                // Only the bytes taken into this line count: the run beyond the cut stays in the
                // buffer for the next read, which may never complete (the peer goes away).
                if (high) {
                    bool taken_high = false;
                    next_special(p, p + room + 1, &taken_high);
                    if (taken_high) eight = true;
                }
                out[n++] = p[room];
                idx += room + 1;
                const int32_t cut = wrap_cut(out, n);
                std::memcpy(c->smtp_wrap_data.body, out + cut, static_cast<size_t>(n - cut));
                c->smtp_wrap_data.length = n - cut;
                n = cut;
                c->smtp_buffer_overflow = -1;
                break;
            }
            // The whole run is read; what does not fit is dropped but was still received.
            if (r.data && high) eight = true;
            idx += run;
            if (r.big) c->smtp_buffer_overflow = 1;
            continue;
        }
        ++idx;
        if (ch == '\0') {
            waste = 0;
            if (r.big) lstart = 0;
            consumed = true;
            continue;
        }
        if (ch == '\n') {
            if (waste >= 1) {
                waste = 0;
                if (r.data && !consumed) began = true;
                consumed = true;
                continue;
            }
            consumed = true;
            if (waste < 0 || c->smtp_lf_enough) {
                ended_crlf = waste < 0;
                waste = 0;
                break;
            }
            if (r.big) lstart = 0;
            continue;
        }
        // CR
        consumed = true;
        if (c->smtp_cr_enough) {
            if (what == status_data && idx <= b->length && b->body[idx - 1] == '\r') ++idx;
            if (idx <= b->length && b->body[idx - 1] == '\n') {
                ++idx;
                waste = 0;
                ended_crlf = true;
            } else {
                waste = 1;
                cr_pending = idx > b->length;
            }
            break;
        }
        if (r.big && waste < 0) lstart = 0;
        waste = -1;
    }
    if (r.data) {
        if (dot && n == 0) {
            if (lstart == 2 && began && cr_pending) {
                // The LF that would make this the end of the text may come with the next packet.
                if (!fill()) return fail();
                if (b->length > 0 && b->body[0] == '\n') {
                    idx = 2;
                    waste = 0;
                    ended_crlf = true;
                }
            }
            if (lstart == 2 && began && ended_crlf) {
                n = -1;
            } else {
                out[0] = '.';
                n = 1;
            }
        }
        c->smtp_line_start = ended_crlf ? smtp_after_crlf : smtp_after_other_end;
        if (eight && c->smtp_mmc_context != nullptr) c->smtp_mmc_context->mm_8bit = true;
        if (n >= 1 && out[0] == '.' && c->smtp_mmc_context != nullptr)
            c->smtp_mmc_context->mm_delivery_flags &= ~MM_DELIVERY_FLAG_DOT;
    } else {
        c->smtp_line_start = smtp_text_start;
    }
    c->smtp_waste_lf = waste;
    *buffer_index = idx;
    *out_len = n;
    return status;
}

} // namespace

namespace {

// Unbuffered mode: one read routine call is one line.
template <int C>
int32_t unbuffered_read(smtp_context *c, orve_counted_string<C> *result, hugevstring *b, int32_t *buffer_index,
                        int32_t timeout, read_type what, hugevstring *wb, smtp_read_routine rr,
                        smtp_write_routine wr, bool big) {
    const bool data = big && what == dotstuffed_data;
    const read_type ask = data ? regular_data : what;
    const int32_t keep = big ? 1023 : 256;
    const int32_t delay = c->smtp_mmc_context != nullptr ? c->smtp_mmc_context->mm_protocol_delay : 0;
    if (big && delay > 0) os_centi_sleep(delay);
    result->length = 0;
    int32_t status = refill(c, b, timeout, ask, rr);
    if (smtp_failed(status)) {
        *buffer_index = 1;
        return read_failure(c, status, timeout, what, wb, wr);
    }
    auto take = [&](int32_t already) {
        int32_t n = b->length;
        if (big && already + n >= 1024) c->smtp_buffer_overflow = 1;
        if (n > keep - already) n = keep - already;
        return n < 0 ? 0 : n;
    };
    if (ask != regular_data) {
        int32_t n = take(0);
        std::memcpy(result->body, b->body, static_cast<size_t>(n));
        result->length = n;
        const int32_t pos = c->smtp_cont_position;
        while (what == command_data && pos >= 1 && n == pos && result->length > 0 &&
               c->smtp_cont_in_charset.has(static_cast<unsigned char>(result->body[result->length - 1]))) {
            result->length -= 1;
            const int32_t st = refill(c, b, timeout, ask, rr);
            if (smtp_failed(st)) break;
            status = st;
            n = take(result->length);
            std::memcpy(result->body + result->length, b->body, static_cast<size_t>(n));
            result->length += n;
            n = b->length;
        }
    } else {
        int lstart = data ? 1 : 0;
        bool eight = false, esc = false;
        int32_t n = 0;
        if (big && b->length >= 1024) c->smtp_buffer_overflow = 1;
        for (int32_t i = 0; i < b->length && n < keep; ++i) {
            const unsigned char ch = static_cast<unsigned char>(b->body[i]);
            if (ch == '\0' || ch == '\r' || ch == '\n') continue;
            if (data && ch == '.' && lstart == 1) {
                lstart = 2;
                continue;
            }
            lstart = 0;
            if (ch >= 128) eight = true;
            if (ch == 27) esc = true;
            result->body[n++] = static_cast<char>(ch);
        }
        result->length = n;
        if (data) {
            if (lstart == 2) result->length = -1;
            if (c->smtp_mmc_context != nullptr) {
                if (eight) c->smtp_mmc_context->mm_8bit = true;
                if (esc) c->smtp_mmc_context->mm_esc = true;
                if (result->length >= 1 && result->body[0] == '.')
                    c->smtp_mmc_context->mm_delivery_flags &= ~MM_DELIVERY_FLAG_DOT;
            }
        }
    }
    *buffer_index = b->length + 1;
    return status;
}

} // namespace

int32_t smtp_read(smtp_context *context, vstring *result, hugevstring *read_buffer, int32_t *buffer_index,
                  int32_t timeout, read_type what, hugevstring *write_buffer, smtp_read_routine read_routine,
                  smtp_write_routine write_routine) {
    if (context->smtp_max_local_packet_size < 1)
        return unbuffered_read(context, result, read_buffer, buffer_index, timeout, what, write_buffer, read_routine,
                               write_routine, false);
    result->length = 0;
    const line_rules rules{false, false, false, 256};
    int32_t n = 0;
    int32_t status = buffered_read(context, result->body, &n, read_buffer, buffer_index, timeout, what, write_buffer,
                                   read_routine, write_routine, rules);
    result->length = n;
    if (!smtp_failed(status) && what == command_data && *buffer_index <= read_buffer->length &&
        another_line(context, read_buffer, *buffer_index))
        status = SMTP_MORE;
    return status;
}

bool smtp_line_waiting(const smtp_context *context, const hugevstring *read_buffer, int32_t buffer_index) {
    return buffer_index <= read_buffer->length && another_line(context, read_buffer, buffer_index);
}

int32_t big_smtp_read(smtp_context *context, bigvstring *result, hugevstring *read_buffer, int32_t *buffer_index,
                      int32_t timeout, read_type what, hugevstring *write_buffer, smtp_read_routine read_routine,
                      smtp_write_routine write_routine) {
    if (context->smtp_max_local_packet_size < 1)
        return unbuffered_read(context, result, read_buffer, buffer_index, timeout, what, write_buffer, read_routine,
                               write_routine, true);
    const bool data = what == dotstuffed_data;
    int32_t n = 0;
    if (data) {
        n = orve::cs_len(&context->smtp_wrap_data);
        std::memcpy(result->body, context->smtp_wrap_data.body, static_cast<size_t>(n));
    }
    context->smtp_wrap_data.length = 0;
    const bool wrap = data && context->smtp_channel != nullptr && context->smtp_channel->smtp_wrap >= 1;
    const line_rules rules{true, data, wrap, SMTP_DATA_LINE_MAX};
    const int32_t status = buffered_read(context, result->body, &n, read_buffer, buffer_index, timeout, what,
                                         write_buffer, read_routine, write_routine, rules);
    result->length = n;
    return status;
}
