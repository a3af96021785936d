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

#include <cstdint>
#include <cstring>

namespace orve::charset {

struct cjk_out {
    char *dst;
    int32_t *len;
    int32_t max;
    int32_t n = 0;       // bytes written; stored into *len when the writer ends
    int32_t reserve = 0; // bytes kept for the closing sequence of an open shift state

    cjk_out(char *d, int32_t *l, int32_t m) : dst(d), len(l), max(m < 0 ? 0 : m) { *len = 0; }
    ~cjk_out() { *len = n; }
    cjk_out(const cjk_out &) = delete;
    cjk_out &operator=(const cjk_out &) = delete;
    int32_t room() const { return max - reserve - n; }
    bool fits(int32_t k) const { return room() >= k; }
    void raw(const char *p, int32_t k) {
        for (int32_t i = 0; i < k; i++) dst[n++] = p[i];
    }
    void byte(int32_t c) {
        if (fits(1)) dst[n++] = static_cast<char>(c);
    }
    void pair(int32_t a, int32_t b) {
        if (!fits(2)) return;
        dst[n] = static_cast<char>(a);
        dst[n + 1] = static_cast<char>(b);
        n += 2;
    }
    // One code point as UTF-8, whole or not at all; surrogates and values past U+10FFFF
    // write nothing (as util_catutf8).
    void utf8(uint32_t c) {
        const int32_t r = room();
        if (r >= 4 && c >= 0x800 && c < 0xD800) {
            // the common case of CJK text: one store of four bytes, three of them kept
            const uint32_t v = (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
            std::memcpy(dst + n, &v, 4);
            n += 3;
            return;
        }
        if (c < 0x80) {
            if (r >= 1) dst[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            if (r < 2) return;
            dst[n] = static_cast<char>(0xC0 | (c >> 6));
            dst[n + 1] = static_cast<char>(0x80 | (c & 0x3F));
            n += 2;
        } else if (c < 0x10000) {
            if (r < 3 || (c >= 0xD800 && c <= 0xDFFF)) return;
            dst[n] = static_cast<char>(0xE0 | (c >> 12));
            dst[n + 1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            dst[n + 2] = static_cast<char>(0x80 | (c & 0x3F));
            n += 3;
        } else if (c <= 0x10FFFF) {
            if (r < 4) return;
            dst[n] = static_cast<char>(0xF0 | (c >> 18));
            dst[n + 1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            dst[n + 2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            dst[n + 3] = static_cast<char>(0x80 | (c & 0x3F));
            n += 4;
        }
    }
    // Writes `seq` (k bytes), then `body` (m bytes), keeping `close` bytes free afterwards;
    // nothing when all of it does not fit. Returns whether it was written.
    bool switched(const char *seq, int32_t k, const char *body, int32_t m, int32_t close) {
        if (max - n < k + m + close) return false;
        raw(seq, k);
        raw(body, m);
        reserve = close;
        return true;
    }
    // Writes the closing sequence of the open state (room was kept for it).
    void close(const char *seq, int32_t k) {
        reserve = 0;
        if (max - n >= k) raw(seq, k);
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
