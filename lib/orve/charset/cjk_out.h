/* cjk_out.h - the bounded output of the CJK converters (internal to the charset area).
 *
 * cjk_out writes bytes, whole pairs and whole UTF-8 sequences into a buffer of `max` bytes and
 * drops what does not fit. `reserve` bytes are kept free for a closing sequence while a shift
 * state is open; shift_out and shift_in write the escape sequences that switch states only
 * together with the character they switch for, so the output never ends inside a shift state
 * it cannot close.
 */
#ifndef ORVE_CHARSET_CJK_OUT_H
#define ORVE_CHARSET_CJK_OUT_H

#include "charset/charset.h"
#include "charset/utf8out.h"

#include <cstdint>

namespace orve::charset {

struct cjk_out {
    char *dst;
    int32_t *len;
    int32_t max;
    int32_t reserve = 0; // bytes kept for the closing sequence of an open shift state

    cjk_out(char *d, int32_t *l, int32_t m) : dst(d), len(l), max(m < 0 ? 0 : m) { *len = 0; }
    int32_t room() const { return max - reserve - *len; }
    bool fits(int32_t n) const { return room() >= n; }
    void raw(const char *p, int32_t n) {
        for (int32_t i = 0; i < n; i++) dst[(*len)++] = p[i];
    }
    void byte(int32_t c) {
        if (fits(1)) dst[(*len)++] = static_cast<char>(c);
    }
    void pair(int32_t a, int32_t b) {
        if (!fits(2)) return;
        dst[(*len)++] = static_cast<char>(a);
        dst[(*len)++] = static_cast<char>(b);
    }
    void utf8(int32_t c) {
        if (room() < 0) return;
        util_catutf8(dst, len, max - reserve, c);
    }
    // Writes `seq` (n bytes), then `body` (m bytes), keeping `close` bytes free afterwards;
    // nothing when all of it does not fit. Returns whether it was written.
    bool switched(const char *seq, int32_t n, const char *body, int32_t m, int32_t close) {
        if (max - *len < n + m + close) return false;
        raw(seq, n);
        raw(body, m);
        reserve = close;
        return true;
    }
    // Writes the closing sequence of the open state (room was kept for it).
    void close(const char *seq, int32_t n) {
        reserve = 0;
        if (max - *len >= n) raw(seq, n);
    }
};

inline const unsigned char *ubytes(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

inline const ch_cn_tables *cn_tables() {
    return ch_master_table ? ch_master_table->cn_tables : nullptr;
}
inline const ch_jis_tables *jis_tables() {
    return ch_master_table ? ch_master_table->jis_tables : nullptr;
}
inline const ch_hangul_tables *ksx_tables() {
    return ch_master_table ? ch_master_table->hangul_tables : nullptr;
}

// Reads the next code point of UTF-8 input at *i: the value, or -1 at the end or at a malformed
// sequence (which ends the encoders).
int32_t cjk_next_utf8(const unsigned char *s, int32_t n, int32_t *i);

// The JIS X 0208 writer of ISO-2022-JP: ASCII and kanji pairs with the mode escapes.
struct jis_writer {
    cjk_out &o;
    bool kanji = false;
    void ascii(int32_t c) {
        if (!kanji) {
            o.byte(c);
            return;
        }
        const char ch = static_cast<char>(c);
        if (o.switched("\x1b(B", 3, &ch, 1, 0)) kanji = false;
    }
    void pair(int32_t a, int32_t b) {
        const char body[2] = {static_cast<char>(a), static_cast<char>(b)};
        if (kanji) {
            o.pair(a, b);
            return;
        }
        if (o.switched("\x1b$B", 3, body, 2, 3)) kanji = true;
    }
    void finish() {
        if (kanji) o.close("\x1b(B", 3);
        kanji = false;
    }
};

} // namespace orve::charset

#endif
