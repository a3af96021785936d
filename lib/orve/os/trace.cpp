/* trace.cpp - trace lines and byte dumps.
 *
 * Holds no state: debug_write_line formats into a 1024-byte local buffer and writes the time
 * stamp and the text to os_output_file() as two writes, without a lock (lines of concurrent
 * threads may interleave). Write errors on the stream are ignored.
 * Dumps build each row in a local bigvstring; every append is bounded by its capacity, so an
 * indent near 1024 only cuts the row. Functions: debug_write_line, debug_vwrite_line,
 * debug_write_bigvstring, debug_output_image_info, bigdump_string, hugedump_string,
 * segdump_string. Status codes: 9 (RP_OK) or the first output_line result of 128 or more.
 */
#include "os/trace.h"

#include <orve/orve_version.h>

#include "core/format.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/ostime.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t RP_OK_VALUE = 9;
constexpr int32_t RP_FAILURE_FLOOR = 128;

// Appends `n` blanks to a row.
void blanks(bigvstring *row, int32_t n) {
    for (int32_t i = 0; i < n && row->length < bigvstring::capacity; ++i)
        orve::cs_catchar(row, ' ');
}

// Widths of the numbers in a dump. Every number goes through the integer formatter, so a
// value with more digits than its width that starts with a letter digit gets its '0' in front
// ("0a0000"), like every other hexadecimal number the system writes.
constexpr int32_t HEX = 16, OCTAL = 8, DECIMAL = 10;
constexpr int32_t BLOCK_HEX_WIDTH = 8;  // block number in the header
constexpr int32_t LENGTH_HEX_WIDTH = 4; // dumped length in the header
constexpr int32_t BYTE_HEX_WIDTH = 2;   // one byte of the byte columns
constexpr int32_t WORD_WIDTH = 11;      // an octal or decimal word
constexpr int32_t OFFSET_WIDTH = 4;     // the row's starting offset

void text(bigvstring *row, const char *s) {
    orve::cs_append(row, s, static_cast<int32_t>(std::strlen(s)));
}

// The 32-bit big-endian word that ends at 1-based position `end` of the row's bytes.
uint32_t word_at(const unsigned char *bytes, int32_t end) {
    const unsigned char *p = bytes + end - 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int32_t dump(const unsigned char *bytes, int32_t length, int32_t count, int32_t flags,
             void *context1, dump_line_routine output_line) {
    if (length < 0) length = 0;
    bigvstring row;
    int32_t indent;
    if (count >= 0) {
        indent = static_cast<int32_t>(static_cast<uint32_t>(count) >> 16);
        const uint32_t block = static_cast<uint32_t>(count) & 0xFFFF;
        row.length = 0;
        blanks(&row, indent);
        text(&row, "Block number ");
        bigcatunsigned(&row, block, DECIMAL, 0);
        text(&row, " (");
        bigcatunsigned(&row, block, HEX, BLOCK_HEX_WIDTH);
        text(&row, "), ");
        bigcatinteger(&row, length, DECIMAL, 0);
        text(&row, " (");
        bigcatinteger(&row, length, HEX, LENGTH_HEX_WIDTH);
        text(&row, ") bytes");
        int32_t r = output_line(context1, &row);
        if (r >= RP_FAILURE_FLOOR) return r;
        row.length = 0;
        r = output_line(context1, &row);
        if (r >= RP_FAILURE_FLOOR) return r;
    } else {
        indent = -1 - count;
    }
    const int32_t rows = (length + 15) / 16;
    const int mode = flags & 3;
    for (int32_t i = 1; i <= rows; ++i) {
        const int32_t first = 16 * (i - 1) + 1; // 1-based position of the row's first byte
        const int32_t last = 16 * i;
        row.length = 0;
        blanks(&row, indent);
        if (mode == 0) {
            for (int32_t pos = last; pos >= first; --pos) {
                if (pos <= length) {
                    bigcatunsigned(&row, bytes[pos - 1], HEX, BYTE_HEX_WIDTH);
                } else {
                    blanks(&row, 2);
                }
                if ((pos - first) % 4 == 0) orve::cs_catchar(&row, ' ');
            }
        } else if (mode == 1 || mode == 2) {
            for (int32_t end = last; end > last - 16; end -= 4) {
                const bool inside = end <= length;
                if (mode == 1) {
                    if (inside) {
                        bigcatunsigned(&row, word_at(bytes, end), OCTAL, WORD_WIDTH);
                    } else {
                        orve::cs_catchar(&row, ' ');
                    }
                    orve::cs_catchar(&row, ' ');
                } else if (inside) {
                    bigcatunsigned(&row, word_at(bytes, end), DECIMAL, -WORD_WIDTH);
                } else {
                    orve::cs_catchar(&row, ' ');
                }
            }
        }
        orve::cs_catchar(&row, ' ');
        for (int32_t pos = first; pos <= last; ++pos) {
            char c = ' ';
            if (pos <= length) {
                const unsigned char b = bytes[pos - 1];
                c = (b < 32 || b > 126) ? '.' : static_cast<char>(b);
            }
            orve::cs_catchar(&row, c);
        }
        blanks(&row, 2);
        bigcatinteger(&row, first - 1, HEX, OFFSET_WIDTH);
        const int32_t r = output_line(context1, &row);
        if (r >= RP_FAILURE_FLOOR) return r;
    }
    return RP_OK_VALUE;
}

} // namespace

void debug_vwrite_line(const char *fmt, va_list ap) {
    FILE *out = os_output_file();
    if (out == nullptr) return;
    char buffer[DEBUG_LINE_MAX + 1];
    int32_t written = 0;
    vstrprintf(buffer, sizeof buffer, &written, fmt, ap);
    os_write_datetime(out, true);
    if (written > 0) fwrite(buffer, 1, static_cast<size_t>(written), out);
}

void debug_vwrite_text(const char *fmt, va_list ap) {
    // Twice the line's room, so that a cut text is known to have ended in a line feed.
    char buf[2 * (DEBUG_LINE_MAX + 1)];
    vsnprintf(buf, sizeof buf, fmt, ap);
    const size_t n = strlen(buf);
    if (n > static_cast<size_t>(DEBUG_LINE_MAX) && buf[n - 1] == '\n') {
        buf[DEBUG_LINE_MAX - 1] = '\n';
        buf[DEBUG_LINE_MAX] = '\0';
    }
    debug_write_line("%s", buf);
}

void debug_write_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_vwrite_line(fmt, ap);
    va_end(ap);
}

void debug_write_bigvstring(const bigvstring *bst, int32_t dodate) {
    FILE *out = os_output_file();
    if (out == nullptr) return;
    if (dodate) os_write_datetime(out, true);
    const int32_t n = orve::cs_len(bst);
    if (n > 0) fwrite(bst->body, 1, static_cast<size_t>(n), out);
    fputc('\n', out);
}

void debug_output_image_info() {
    shortvstring ident, date;
    image_info(&ident, &date);
    debug_write_line("Yav Tesk System Orve MTA shared library version %.*s linked %.*s\n",
                     orve::cs_len(&ident), ident.body, orve::cs_len(&date), date.body);
}

int32_t bigdump_string(bigvstring *st, int32_t count, int32_t flags, void *context1,
                       dump_line_routine output_line) {
    const int32_t n = orve::cs_len(st);
    std::memset(st->body + n, 0, static_cast<size_t>(bigvstring::capacity - n));
    return dump(reinterpret_cast<const unsigned char *>(st->body), n, count, flags, context1,
                output_line);
}

int32_t hugedump_string(const hugevstring *st, int32_t count, int32_t flags, void *context1,
                        dump_line_routine output_line) {
    return dump(reinterpret_cast<const unsigned char *>(st->body), orve::cs_len(st), count, flags,
                context1, output_line);
}

int32_t segdump_string(const char *st_ptr, int32_t st_length, int32_t count, int32_t flags,
                       void *context1, dump_line_routine output_line) {
    if (st_ptr == nullptr) st_length = 0;
    return dump(reinterpret_cast<const unsigned char *>(st_ptr), st_length, count, flags, context1,
                output_line);
}
