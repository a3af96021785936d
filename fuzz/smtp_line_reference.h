/* smtp_line_reference.h - a plain byte-at-a-time reader of SMTP lines, written from the
 * reader's contract (smtp/smtp_io.h), and a harness that runs it and the library's readers
 * over the same packets and reports the first difference in lines, statuses or flags.
 *
 * Case bytes: [0] line mode (low two bits: CR LF only, either, LF, CR), read type (bits 2-3),
 * big reader (bit 4), wrapping channel (bit 5); [1] packet size limit - 1; [2] seed of the
 * packet cuts; the rest is the input. Reads stop at the first failure or after 4000 lines.
 */
#ifndef ORVE_FUZZ_SMTP_LINE_REFERENCE_H
#define ORVE_FUZZ_SMTP_LINE_REFERENCE_H

#include "config/channel.h"
#include "config/context.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"
#include "submit/context.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace smtp_reference {

// Packets of the case, handed out as the read routine is asked.
struct feed {
    std::vector<std::string> packets;
    size_t next = 0;
    size_t offset = 0;
    // At most `room` bytes of the current packet; false when none is left.
    bool take(int32_t room, std::string *out) {
        if (next >= packets.size()) return false;
        const std::string &p = packets[next];
        // A read never joins two packets. A 97-byte packet read with room for 40 comes out as 40,
        // 40 and 17 bytes, and only then does `next` move on.
        const size_t n = std::min(static_cast<size_t>(room), p.size() - offset);
        out->assign(p, offset, n);
        offset += n;
        if (offset >= p.size()) {
            ++next;
            offset = 0;
        }
        return true;
    }
};

// Fails with 201 once the packets are used up. Its low byte is at least 128, which is what
// run_library takes as a failure, and run_reference records the same number.
inline int32_t feed_read(void *scontext, char *line_ptr, int32_t *line_length, int32_t, read_type) {
    std::string got;
    if (!static_cast<feed *>(scontext)->take(*line_length, &got)) return 201;
    std::memcpy(line_ptr, got.data(), got.size());
    *line_length = static_cast<int32_t>(got.size());
    return 9;
}
inline int32_t feed_write(void *, const char *, int32_t, int32_t, int32_t) {
    return 9;
}

// What one reader made of a case. A failed read adds a status but no line, so `statuses` can be
// one longer than `lines` and `overflows`.
struct outcome {
    std::vector<std::string> lines; // "<END>" for the end of the text
    std::vector<int32_t> statuses;
    std::vector<int32_t> overflows;
    bool eight = false;
    bool dot_flag_cleared = false;
    bool operator==(const outcome &o) const {
        return lines == o.lines && statuses == o.statuses && overflows == o.overflows && eight == o.eight &&
               dot_flag_cleared == o.dot_flag_cleared;
    }
};

// The state that must survive from one line to the next is the unread buffer, `waste`,
// `line_start` and `wrap_rest`. The switches at the top are set once by run_reference before the
// first read.
struct reference_reader {
    bool lf_enough = false, cr_enough = false, big = false, data = false, wrap = false;
    bool status_mode = false, command_mode = false;
    int32_t keep = 256;
    feed *in = nullptr;
    int32_t limit = 4096;
    std::string buf;
    size_t pos = 0;
    // -1 while a CR is held and its LF may follow, 1 after a line that ended at a CR, so that an
    // LF coming next is dropped as part of that end, and 0 otherwise.
    int waste = 0;
    int line_start = 2; // 0 after another end, 1 after CR LF, 2 text start
    std::string wrap_rest;
    int32_t overflow = 0;
    bool eight = false, dot_cleared = false, line_eight = false;

    // Replaces the buffer, so it may be called only when `pos` has reached the end; unread bytes
    // would be lost otherwise.
    bool more() {
        std::string got;
        if (!in->take(limit, &got)) return false;
        buf = got;
        pos = 0;
        return true;
    }
    // Picks where an overlong line is split, scanning back from the end to index 4. A blank run
    // wins over punctuation, and the blanks go to the next line: "abcdefgh ij" is cut at 8,
    // leaving " ij". Without blanks the last suitable mark decides, after a closing one or before
    // an opening one: "abcdef,ghi" is cut at 7. The result is at most n - 1, so the rest is never
    // empty.
    static int32_t cut_at(const std::string &l) {
        const int32_t n = static_cast<int32_t>(l.size());
        int32_t blanks = 0, proposal = -1;
        for (int32_t i = n - 1; i >= 4; --i) {
            const char c = l[static_cast<size_t>(i)];
            if (c == ' ' || c == '\t') {
                blanks++;
                continue;
            }
            if (blanks > 0) return i + 1;
            if (proposal >= 0) continue;
            // A closing mark in the last position is passed over, since a cut after it would leave
            // nothing for the next line.
            if (std::string(",.)]}:;>?").find(c) != std::string::npos && i != n - 1) proposal = i + 1;
            if (std::string("([{<").find(c) != std::string::npos) proposal = i;
        }
        return proposal >= 0 ? proposal : n - 1;
    }
    // One line: false on a failed read; *line "<END>" for the end of the text.
    bool read(std::string *line, int32_t *status) {
        *status = 9;
        // Text cut from a wrapped line becomes the beginning of this one.
        std::string out = data ? wrap_rest : "";
        wrap_rest.clear();
        // A line that continues a wrapped one is not at a line start, so a leading dot in it stays
        // text and is not taken as a stuffing dot.
        int ls = data && out.empty() ? 1 : 0; // 1 line start, 2 stuffing dot taken, 0 other
        bool dot = false, began = data && line_start != 0, first = true, crlf = false, pending = false;
        line_eight = false; // counts only for a line that is read to its end
        for (;;) {
            if (pos >= buf.size()) {
                if (!more()) {
                    waste = 0;
                    return false;
                }
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(buf[pos++]);
            const bool was_first = first;
            first = false;
            // NUL bytes are dropped, but they still break a CR LF pair, and in the big reader a
            // dot after one no longer counts as the first character.
            if (c == 0) {
                waste = 0;
                if (big) ls = 0;
            } else if (c == '\n') {
                // This LF completes an end whose CR was already taken. When it is the first byte
                // seen, the previous line did end in CR LF, so `began` is corrected: after "abc\r"
                // the packet "\n.\r\n" still yields the end of the text.
                if (waste >= 1) {
                    waste = 0;
                    if (data && was_first) began = true;
                } else if (waste < 0 || lf_enough) {
                    crlf = waste < 0;
                    waste = 0;
                    break;
                } else if (big) {
                    ls = 0;
                }
            } else if (c == '\r') {
                if (cr_enough) {
                    // For status lines CR CR LF is one line end, provided the second CR is in the
                    // same buffer.
                    if (status_mode && pos < buf.size() && buf[pos] == '\r') pos++;
                    if (pos < buf.size() && buf[pos] == '\n') {
                        pos++;
                        waste = 0;
                        crlf = true;
                    } else {
                        // The line ends here, but its LF may still be on the way. `pending` says
                        // the buffer ran out right after the CR, so only the next packet can tell.
                        waste = 1;
                        pending = pos >= buf.size();
                    }
                    break;
                }
                if (big && waste < 0) ls = 0;
                // Reached only when a CR alone does not end a line. The CR is held and never
                // stored, so "a\rb" reads as "ab".
                waste = -1;
            } else if (c == '.' && data && ls == 1 && waste >= 0) {
                // The first dot of a line is taken off and remembered in `dot`. A second one falls
                // through to the text branch, so "..x" gives ".x".
                ls = 2;
                dot = true;
                waste = 0;
            } else {
                ls = 0;
                waste = 0;
                if (data && c >= 128) line_eight = true;
                // Characters past `keep` are wrapped or dropped. The small reader drops them
                // without a flag, while the big one reports 1 for dropped text and -1 for a
                // wrapped line.
                if (static_cast<int32_t>(out.size()) < keep) {
                    out += static_cast<char>(c);
                } else if (big && data && wrap) {
                    out += static_cast<char>(c);
                    // `out` holds 999 characters here, the 998 allowed and the one that did not
                    // fit, so the cut leaves at most 998.
                    const int32_t cut = cut_at(out);
                    wrap_rest = out.substr(static_cast<size_t>(cut));
                    out.resize(static_cast<size_t>(cut));
                    overflow = -1;
                    // The next read continues this line, so a dot there must not be able to end
                    // the text.
                    line_start = 0;
                    *line = out;
                    return finish(line);
                } else if (big) {
                    overflow = 1;
                }
            }
        }
        if (data) {
            if (dot && out.empty()) {
                // Whether a lone dot ends the text depends on an LF that may open the next packet,
                // so that packet is fetched now. If none comes, the read fails and the dot is not
                // reported as a line.
                if (ls == 2 && began && pending) {
                    if (!more()) {
                        waste = 0;
                        return false;
                    }
                    if (!buf.empty() && buf[0] == '\n') {
                        pos = 1;
                        waste = 0;
                        crlf = true;
                    }
                }
                // The end needs a dot with nothing after it, a line that began after CR LF or at
                // the text start, and CR LF behind it. Otherwise the removed dot is put back:
                // ".\n" in LF mode is a line holding ".".
                out = ls == 2 && began && crlf ? "<END>" : ".";
            }
            line_start = crlf ? 1 : 0;
        } else {
            line_start = 2;
        }
        *line = out;
        return finish(line);
    }
    // Shared by ended and wrapped lines. Eight-bit characters count only here, so those of a line
    // cut off by a failed read are left out.
    bool finish(std::string *line) {
        eight = eight || line_eight;
        if (data && *line != "<END>" && !line->empty() && (*line)[0] == '.') dot_cleared = true;
        return true;
    }
    // Whether the rest of the buffer holds another whole line (smtp_read of a command).
    bool another_line() const {
        // Scans with a copy of `waste` and leaves `pos` alone, so looking ahead changes nothing
        // for the next read. Only the current buffer counts, not later packets.
        int w = waste;
        for (size_t i = pos; i < buf.size(); ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (w >= 1)
                    w = 0;
                else if (w < 0 || lf_enough)
                    return true;
            } else if (c == '\r') {
                if (cr_enough) return true;
                w = -1;
            } else {
                w = 0;
            }
        }
        return false;
    }
};

struct test_case {
    int32_t mode;
    read_type what;
    bool big, wrap;
    int32_t limit;
    std::vector<std::string> packets;
};

inline test_case decode(const uint8_t *d, size_t n) {
    // With fewer than three bytes there are no packets, and both readers fail on their first read.
    test_case t{smtp_crlf, command_data, false, false, 4096, {}};
    if (n < 3) return t;
    const int32_t modes[4] = {smtp_crlf, smtp_crorlf, smtp_lf, smtp_cr};
    t.mode = modes[d[0] & 3];
    t.big = (d[0] & 16) != 0;
    t.what = static_cast<read_type>((d[0] >> 2) & 3);
    // Dot-stuffed text is tried with the big reader only; for the small one the case turns into
    // regular data.
    if (t.what == dotstuffed_data && !t.big) t.what = regular_data;
    t.wrap = (d[0] & 32) != 0;
    t.limit = d[1] + 1;
    // The cuts depend on this byte alone, so a case always replays with the same packets. For byte
    // 0 the seed is 1, the first step gives 1103527590, and the first packet is 1 + 16838 % 97 =
    // 58 bytes long.
    uint32_t seed = d[2] * 2654435761u + 1;
    for (size_t at = 3; at < n;) {
        seed = seed * 1103515245u + 12345u;
        const size_t len = 1 + (seed >> 16) % 97;
        t.packets.emplace_back(reinterpret_cast<const char *>(d + at), std::min(len, n - at));
        at += len;
    }
    return t;
}

inline outcome run_library(const test_case &t, mm_channel *wrap_channel) {
    outcome o;
    smtp_context *c = nullptr;
    smtp_init_internal(&c);
    mmc_sbinit(&c->smtp_mmc_context);
    // Sets the flag in advance so that its clearing by a line with a leading dot can be seen
    // afterwards.
    c->smtp_mmc_context->mm_delivery_flags = 4;
    smtp_set_line_ends(c, t.mode);
    c->smtp_packet_size_limit = t.limit;
    c->smtp_max_local_packet_size = SMTP_PACKET_MAX; // buffered mode
    c->smtp_channel = wrap_channel;
    // Written on every run, because compare passes the same static channel each time and the
    // previous case's value would remain.
    wrap_channel->smtp_wrap = t.wrap ? 1 : 0;
    feed f{t.packets};
    // The context keeps a pointer to the local feed, which therefore has to live until the last
    // read.
    c->smtp_scontext = &f;
    hugevstring rb{}, wb{};
    int32_t index = 1;
    // The same limit as in run_reference; different limits would make long inputs differ in their
    // line counts.
    for (int i = 0; i < 4000; ++i) {
        int32_t st;
        std::string line;
        if (t.big) {
            bigvstring l;
            st = big_smtp_read(c, &l, &rb, &index, 0, t.what, &wb, feed_read, feed_write);
            // The big reader marks the end of the text by a negative length, which must not reach
            // the string constructor as a size.
            line = l.length < 0 ? "<END>" : std::string(l.body, static_cast<size_t>(l.length));
        } else {
            vstring l;
            st = smtp_read(c, &l, &rb, &index, 0, t.what, &wb, feed_read, feed_write);
            line = std::string(l.body, static_cast<size_t>(l.length));
        }
        o.statuses.push_back(st);
        // The status is stored before this test, so the failing one is compared too. 201 stops the
        // loop, while 9 and 32 go on.
        if ((st & 0xff) >= 128) break;
        o.lines.push_back(line);
        o.overflows.push_back(c->smtp_buffer_overflow);
    }
    o.eight = c->smtp_mmc_context->mm_8bit;
    o.dot_flag_cleared = (c->smtp_mmc_context->mm_delivery_flags & 4) == 0;
    smtpc_end(&c);
    return o;
}

inline outcome run_reference(const test_case &t) {
    outcome o;
    const bool cr = t.mode == smtp_cr || t.mode == smtp_crorlf;
    const bool lf = t.mode == smtp_lf || t.mode == smtp_crorlf;
    feed f{t.packets};
    reference_reader r;
    r.lf_enough = lf;
    r.cr_enough = cr;
    r.big = t.big;
    r.data = t.what == dotstuffed_data;
    r.wrap = t.wrap;
    r.status_mode = t.what == status_data;
    r.command_mode = t.what == command_data;
    r.keep = t.big ? 998 : 256;
    r.in = &f;
    r.limit = t.limit;
    for (int i = 0; i < 4000; ++i) {
        std::string line;
        int32_t st = 9;
        if (!r.read(&line, &st)) {
            o.statuses.push_back(201);
            break;
        }
        // Only the small reader's command reads report 32, when another whole line is already
        // buffered. "A\r\nB\r\n" in one read gives 32 for "A" and 9 for "B".
        if (!t.big && t.what == command_data && r.pos < r.buf.size() && r.another_line()) st = 32;
        o.statuses.push_back(st);
        o.lines.push_back(line);
        // `overflow` is not cleared between lines, so once set it is recorded for the later lines
        // as well.
        o.overflows.push_back(r.overflow);
    }
    o.eight = r.eight;
    o.dot_flag_cleared = r.dot_cleared;
    return o;
}

// Empty when both readers agree, else a description of the case.
inline std::string compare(const uint8_t *d, size_t n) {
    const test_case t = decode(d, n);
    static mm_channel wrap_channel{};
    const outcome a = run_library(t, &wrap_channel);
    const outcome b = run_reference(t);
    if (a == b) return "";
    std::string why = "mode " + std::to_string(t.mode) + " what " + std::to_string(t.what) + " big " +
                      std::to_string(t.big) + " wrap " + std::to_string(t.wrap) + " limit " + std::to_string(t.limit);
    for (size_t i = 0; i < std::max(a.lines.size(), b.lines.size()); ++i) {
        const std::string la = i < a.lines.size() ? a.lines[i] : "<none>";
        const std::string lb = i < b.lines.size() ? b.lines[i] : "<none>";
        if (la != lb) {
            why += "; line " + std::to_string(i) + ": library [" + la + "] reference [" + lb + "]";
            break;
        }
    }
    if (a.statuses != b.statuses) why += "; statuses differ";
    if (a.overflows != b.overflows) why += "; overflow flags differ";
    if (a.eight != b.eight) why += "; 8-bit flag differs";
    if (a.dot_flag_cleared != b.dot_flag_cleared) why += "; dot flag differs";
    return why;
}

} // namespace smtp_reference

#endif
