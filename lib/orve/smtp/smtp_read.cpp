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

// The first NUL, LF or CR in [p, e); *eight is set when a byte of 128 or above comes before it,
// and *esc (when given) when an ESC does.
inline const char *next_special(const char *p, const char *e, bool *eight, bool *esc = nullptr) {
    return next_line_special<false>(p, e, eight, esc);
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

// The common cases of buffered_read, taken without the byte loop's set-up (the clock above
// all): a whole CR LF line already buffered with no line end pending. The byte loop gives the
// same result for them.

// In the text: a line that neither begins with a dot nor continues a wrapped line nor is too
// long.
bool take_whole_data_line(smtp_context *c, char *out, int32_t *out_len, const hugevstring *b, int32_t *buffer_index,
                          const line_rules &r) {
    if (c->smtp_waste_lf != 0 || *out_len != 0 || *buffer_index < 1 || *buffer_index > b->length ||
        b->body[*buffer_index - 1] == '.')
        return false;
    const char *p = b->body + *buffer_index - 1;
    const char *e = b->body + b->length;
    bool high = false, esc = false;
    const char *s = next_special(p, e, &high, &esc);
    const int32_t run = static_cast<int32_t>(s - p);
    if (e - s < 2 || s[0] != '\r' || s[1] != '\n' || run > r.keep) return false;
    std::memcpy(out, p, static_cast<size_t>(run));
    if (c->smtp_mmc_context != nullptr) {
        if (high) c->smtp_mmc_context->mm_8bit = true;
        if (esc) c->smtp_mmc_context->mm_esc = true;
    }
    c->smtp_line_start = smtp_after_crlf;
    *buffer_index += run + 2;
    *out_len = run;
    return true;
}

// Outside the text: any such line, its characters beyond the kept ones dropped. The bytes
// that fit are copied while they are scanned; a longer line is scanned on to its end.
bool take_whole_line(smtp_context *c, char *out, int32_t *out_len, const hugevstring *b, int32_t *buffer_index,
                     const line_rules &r) {
    if (c->smtp_waste_lf != 0 || *buffer_index < 1 || *buffer_index > b->length) return false;
    const char *p = b->body + *buffer_index - 1;
    const char *e = b->body + b->length;
    const int32_t n0 = *out_len;
    const int32_t room = r.keep - n0 > 0 ? r.keep - n0 : 0;
    const char *fits = e - p > room ? p + room : e;
    bool high = false;
    const char *s = copy_to_line_special<false>(p, fits, out + n0, &high);
    if (s == fits && fits != e) s = next_special(fits, e, &high);
    if (e - s < 2 || s[0] != '\r' || s[1] != '\n') return false;
    const int32_t run = static_cast<int32_t>(s - p);
    if (r.big && run > room) c->smtp_buffer_overflow = 1;
    c->smtp_line_start = smtp_text_start;
    *buffer_index += run + 2;
    *out_len = n0 + (run <= room ? run : room);
    return true;
}

// The byte loop's state: the reader's arguments and where it is in the buffer and the line.
struct line_scan {
    smtp_context *c;
    char *out;
    hugevstring *b;
    line_rules r;
    read_type what, ask; // ask: the read type given to the read routine
    int32_t timeout;
    smtp_read_routine rr;
    bool timed;          // a command or status line with a time-out
    bool clock_started;  // read when the first refill is due: a line found in the buffer needs no clock
    time_t started;
    int32_t delay;       // hundredths before each refill of big_smtp_read
    int empty_reads;     // successful refills in a row that gave no byte
    int32_t status;
    int32_t idx;         // 1-based index of the next buffered byte
    int32_t n;           // characters of the line so far
    int32_t waste;       // 1: a CR ended the last line and its LF is to be dropped; -1: a CR was seen
    int lstart;          // data: 1 at the start of the line, 2 after its stuffing dot
    bool dot;            // a stuffing dot was removed
    bool consumed;       // a byte was taken by this read
    bool ended_crlf;     // the line ended with CR LF
    bool cr_pending;     // the CR that ended it was the last buffered byte
    bool eight;          // a byte of 128 or above in a text line
    bool esc;            // an ESC in a text line
    bool began;          // the text line began after a CR LF (or is the first after a command)
};

line_scan start_scan(smtp_context *c, char *out, int32_t out_len, hugevstring *b, int32_t buffer_index,
                     int32_t timeout, read_type what, smtp_read_routine rr, const line_rules &r) {
    line_scan s{};
    s.c = c;
    s.out = out;
    s.b = b;
    s.r = r;
    s.what = what;
    s.ask = r.data ? regular_data : what;
    s.timeout = timeout;
    s.rr = rr;
    s.timed = (what == command_data || what == status_data) && timeout > 0;
    s.delay = c->smtp_mmc_context != nullptr ? c->smtp_mmc_context->mm_protocol_delay : 0;
    s.status = SMTP_OK;
    s.idx = buffer_index < 1 ? 1 : buffer_index;
    s.n = out_len;
    s.waste = c->smtp_waste_lf;
    s.lstart = r.data && s.n == 0 ? 1 : 0;
    s.began = r.data && c->smtp_line_start != smtp_after_other_end;
    return s;
}

// One read routine call into the emptied buffer; false (with the status) when it failed, the
// line's time-out has passed or too many calls in a row gave nothing.
bool fill(line_scan &s) {
    if (s.r.big && s.delay > 0) os_centi_sleep(s.delay);
    if (s.timed && !s.clock_started) {
        s.started = smtp_clock();
        s.clock_started = true;
    }
    s.status = refill(s.c, s.b, s.timeout, s.ask, s.rr);
    s.idx = 1;
    if (smtp_failed(s.status)) return false;
    if (s.timed && smtp_clock() - s.started > static_cast<time_t>(s.timeout) * smtp_minute()) {
        s.status = SMTP_TIMEOUT;
        return false;
    }
    if (s.b->length == 0 && ++s.empty_reads >= EMPTY_READS_MAX) {
        s.status = SMTP_AGAIN;
        return false;
    }
    if (s.b->length > 0) s.empty_reads = 0;
    return true;
}

// The failed read: what was read so far and the index are stored, the reply is written.
int32_t give_up(line_scan &s, int32_t *out_len, int32_t *buffer_index, hugevstring *wb, smtp_write_routine wr) {
    *out_len = s.n;
    s.c->smtp_waste_lf = 0;
    *buffer_index = s.idx;
    return read_failure(s.c, s.status, s.timeout, s.what, wb, wr);
}

// The over-long data line on a wrapping channel: the run at p is taken up to `room` and one
// character more, the line cut by wrap_cut, and the cut-off end kept for the next read.
void wrap_data_line(line_scan &s, const char *p, int32_t room, bool high, bool esc) {
    // Only the bytes taken into this line count: the run beyond the cut stays in the buffer for
    // the next read, which may never complete (the peer goes away).
    if (high || esc) {
        bool taken_high = false, taken_esc = false;
        next_special(p, p + room + 1, &taken_high, &taken_esc);
        if (taken_high) s.eight = true;
        if (taken_esc) s.esc = true;
    }
    s.out[s.n++] = p[room];
    s.idx += room + 1;
    const int32_t cut = wrap_cut(s.out, s.n);
    std::memcpy(s.c->smtp_wrap_data.body, s.out + cut, static_cast<size_t>(s.n - cut));
    s.c->smtp_wrap_data.length = s.n - cut;
    s.n = cut;
    s.c->smtp_buffer_overflow = -1;
}

// A byte that is no line end, NUL or CR, at p: a stuffing dot, or the run of such bytes from
// there. True when the line ends here (a wrapped data line).
bool take_run(line_scan &s, const char *p) {
    if (*p == '.' && s.r.data && s.lstart == 1 && s.waste >= 0) {
        s.dot = true;
        s.lstart = 2;
        s.waste = 0;
        ++s.idx;
        s.consumed = true;
        return false;
    }
    const char *e = s.b->body + s.b->length;
    bool high = false, esc = false;
    const int32_t run = static_cast<int32_t>(next_special(p, e, &high, s.r.data ? &esc : nullptr) - p);
    s.lstart = 0;
    s.waste = 0;
    s.consumed = true;
    const int32_t room = s.r.keep - s.n > 0 ? s.r.keep - s.n : 0;
    if (run <= room) {
        if (s.r.data && high) s.eight = true;
        if (esc) s.esc = true;
        std::memcpy(s.out + s.n, p, static_cast<size_t>(run));
        s.n += run;
        s.idx += run;
        return false;
    }
    std::memcpy(s.out + s.n, p, static_cast<size_t>(room));
    s.n += room;
    if (s.r.big && s.r.data && s.r.wrap) {
        wrap_data_line(s, p, room, high, esc);
        return true;
    }
    // The whole run is read; what does not fit is dropped but was still received.
    if (s.r.data && high) s.eight = true;
    if (esc) s.esc = true;
    s.idx += run;
    if (s.r.big) s.c->smtp_buffer_overflow = 1;
    return false;
}

// A NUL, LF or CR: passed over; true when it ends the line under the channel's line ends.
bool take_special(line_scan &s, unsigned char ch) {
    ++s.idx;
    const bool first = !s.consumed; // nothing of the line was read before this byte
    s.consumed = true;
    if (ch == '\0') {
        s.waste = 0;
        if (s.r.big) s.lstart = 0;
        return false;
    }
    if (ch == '\n') {
        if (s.waste >= 1) {
            // The LF of the CR that ended the line before.
            s.waste = 0;
            if (s.r.data && first) s.began = true;
            return false;
        }
        if (s.waste < 0 || s.c->smtp_lf_enough) {
            s.ended_crlf = s.waste < 0;
            s.waste = 0;
            return true;
        }
        if (s.r.big) s.lstart = 0;
        return false;
    }
    const hugevstring *b = s.b;
    if (s.c->smtp_cr_enough) {
        if (s.what == status_data && s.idx <= b->length && b->body[s.idx - 1] == '\r') ++s.idx;
        if (s.idx <= b->length && b->body[s.idx - 1] == '\n') {
            ++s.idx;
            s.waste = 0;
            s.ended_crlf = true;
        } else {
            s.waste = 1;
            s.cr_pending = s.idx > b->length;
        }
        return true;
    }
    if (s.r.big && s.waste < 0) s.lstart = 0;
    s.waste = -1;
    return false;
}

// The end of a text line: the lone stuffing dot is the end of the text only after a CR LF and
// with a CR LF of its own (its LF may come with the next packet: false when that read
// failed), else the line "."; then the line-start state and the submission context's marks.
bool end_data_line(line_scan &s) {
    smtp_context *c = s.c;
    if (s.dot && s.n == 0) {
        if (s.lstart == 2 && s.began && s.cr_pending) {
            if (!fill(s)) return false;
            if (s.b->length > 0 && s.b->body[0] == '\n') {
                s.idx = 2;
                s.waste = 0;
                s.ended_crlf = true;
            }
        }
        if (s.lstart == 2 && s.began && s.ended_crlf) {
            s.n = -1;
        } else {
            s.out[0] = '.';
            s.n = 1;
        }
    }
    c->smtp_line_start = s.ended_crlf ? smtp_after_crlf : smtp_after_other_end;
    if (s.eight && c->smtp_mmc_context != nullptr) c->smtp_mmc_context->mm_8bit = true;
    if (s.esc && c->smtp_mmc_context != nullptr) c->smtp_mmc_context->mm_esc = true;
    if (s.n >= 1 && s.out[0] == '.' && c->smtp_mmc_context != nullptr)
        c->smtp_mmc_context->mm_delivery_flags &= ~MM_DELIVERY_FLAG_DOT;
    return true;
}

// The general case, a byte or a run at a time with refills as needed. Kept out of line, so
// that the whole lines taken from the buffer do not pay for its set-up.
[[gnu::noinline]] int32_t read_by_bytes(smtp_context *c, char *out, int32_t *out_len, hugevstring *b,
                                        int32_t *buffer_index, int32_t timeout, read_type what, hugevstring *wb,
                                        smtp_read_routine rr, smtp_write_routine wr, const line_rules &r) {
    line_scan s = start_scan(c, out, *out_len, b, *buffer_index, timeout, what, rr, r);
    for (;;) {
        if (s.idx > b->length) {
            if (!fill(s)) return give_up(s, out_len, buffer_index, wb, wr);
            continue;
        }
        const char *p = b->body + s.idx - 1;
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (is_line_special<false>(ch) ? take_special(s, ch) : take_run(s, p)) break;
    }
    if (r.data) {
        if (!end_data_line(s)) return give_up(s, out_len, buffer_index, wb, wr);
    } else {
        c->smtp_line_start = smtp_text_start;
    }
    c->smtp_waste_lf = s.waste;
    *buffer_index = s.idx;
    *out_len = s.n;
    return s.status;
}

// The buffered reader of both operations. `out` has room for keep + 1 characters.
int32_t buffered_read(smtp_context *c, char *out, int32_t *out_len, hugevstring *b, int32_t *buffer_index,
                      int32_t timeout, read_type what, hugevstring *wb, smtp_read_routine rr,
                      smtp_write_routine wr, const line_rules &r) {
    if (r.data ? take_whole_data_line(c, out, out_len, b, buffer_index, r)
               : take_whole_line(c, out, out_len, b, buffer_index, r))
        return SMTP_OK;
    return read_by_bytes(c, out, out_len, b, buffer_index, timeout, what, wb, rr, wr, r);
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
