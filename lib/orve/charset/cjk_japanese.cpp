/* cjk_japanese.cpp - the Japanese converters: ISO-2022-JP (JIS), Shift_JIS, EUC-JP, DEC Kanji
 * and UTF-8 (converters 5, 6, 10, 12, 13, 16, 17, 22, 23, 30, 31).
 *
 * Two-byte codes move by arithmetic (JIS row and cell 0x21..0x7E, the same with the high bit
 * in EUC-JP and DEC Kanji, sjis2jis/jis2sjis for Shift_JIS); only UTF-8 goes through the JIS
 * X 0208 table. Shift_JIS 0x5C and 0x7E stay ASCII, and the JIS X 0201 Roman escape ESC ( J
 * reads as ASCII.
 *
 * Half-width katakana (Shift_JIS 0xA1..0xDF, EUC-JP 0x8E xx, U+FF61..U+FF9F) keep their form
 * where the target has one (UTF-8, Shift_JIS, EUC-JP); into ISO-2022-JP and DEC Kanji, which
 * have none, they become their full-width forms, a following voiced or semi-voiced mark
 * combined where a combined form exists (han2zen); a katakana byte at the very end is
 * converted too.
 *
 * EUC-JP's three-byte JIS X 0212 codes (0x8F and two bytes 0xA1..0xFE) read through the
 * jis0212 table; a code the table lacks gives nothing, and the sets without JIS X 0212
 * (ISO-2022-JP, DEC Kanji) drop the three bytes. Into EUC-JP a character that only the
 * JIS X 0212 table holds gets its three-byte code.
 *
 * JIS readers: ESC $ B and ESC $ @ enter kanji mode, ESC ( B, ESC ( J and ESC ( H return to
 * ASCII; any other escape (also one cut by the end of the input) is passed on unchanged and
 * the mode stays. A control byte or a blank inside kanji mode is passed on as itself and never
 * becomes half of a pair (a line feed also ends the kanji text in Shift_JIS output).
 *
 * Output: see cjk_out.h; pairs are written whole, and the JIS writers keep room for ESC ( B.
 */
#include "charset/cjk.h"
#include "charset/cjk_out.h"

#include <cstring>

using namespace orve::charset;

namespace {

constexpr unsigned char ESC = 0x1B;

// Full-width Shift_JIS pair of each half-width katakana 0xA1..0xDF.
constexpr uint16_t ZENKAKU[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348,
    0x8383, 0x8385, 0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A,
    0x834C, 0x834E, 0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360,
    0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B, 0x836C, 0x836D, 0x836E, 0x8371, 0x8374,
    0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389,
    0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B};

bool sjis_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }
bool katakana(unsigned b) { return b >= 0xA1 && b <= 0xDF; }

// Half-width katakana: the JIS X 0201 byte k (0xA1..0xDF) is U+FF61 + (k - 0xA1).
constexpr int32_t HALF_WIDTH_FIRST = 0xFF61, HALF_WIDTH_LAST = 0xFF9F;
constexpr unsigned KATAKANA_FIRST = 0xA1;
int32_t half_width(unsigned k) { return HALF_WIDTH_FIRST + static_cast<int32_t>(k - KATAKANA_FIRST); }

// EUC-JP's three-byte JIS X 0212 code at s[i]: 0x8F and two bytes of 0xA1..0xFE.
bool euc_0212(const unsigned char *s, int32_t n, int32_t i) {
    return s[i] == 0x8F && i + 2 < n && s[i + 1] >= 0xA1 && s[i + 1] <= 0xFE && s[i + 2] >= 0xA1 &&
           s[i + 2] <= 0xFE;
}

// The full-width pair of katakana k, combining the mark m when it combines; true when the
// mark was used.
bool zenkaku(unsigned k, unsigned m, unsigned char *p1, unsigned char *p2) {
    const uint16_t z = ZENKAKU[k - 0xA1];
    *p1 = static_cast<unsigned char>(z >> 8);
    *p2 = static_cast<unsigned char>(z & 0xFF);
    bool voiced = m == 0xDE && ((k >= 0xB6 && k <= 0xC4) || (k >= 0xCA && k <= 0xCE) || k == 0xB3);
    bool semi = m == 0xDF && k >= 0xCA && k <= 0xCE;
    if (voiced) {
        if (k == 0xB3) *p2 = 0x94;
        else if ((*p2 >= 0x4A && *p2 <= 0x67) || (*p2 >= 0x6E && *p2 <= 0x7A)) *p2 += 1;
        return true;
    }
    if (semi) {
        if (*p2 >= 0x6E && *p2 <= 0x7A) *p2 += 2;
        return true;
    }
    return false;
}

// Shift_JIS katakana at s[i] (the mark candidate at s[i+1]) to JIS; advances i past what it used.
void sjis_katakana(const unsigned char *s, int32_t n, int32_t *i, unsigned char *a, unsigned char *b) {
    const unsigned k = s[*i];
    const unsigned m = *i + 1 < n ? s[*i + 1] : 0;
    *i += zenkaku(k, m, a, b) ? 2 : 1;
    sjis2jis(a, b);
}

// EUC-JP 0x8E k at s[i] (a mark pair 0x8E m may follow) to JIS; advances i.
void euc_katakana(const unsigned char *s, int32_t n, int32_t *i, unsigned char *a, unsigned char *b) {
    const unsigned k = s[*i + 1];
    const unsigned m = *i + 3 < n && s[*i + 2] == 0x8E ? s[*i + 3] : 0;
    *i += zenkaku(k, m, a, b) ? 4 : 2;
    sjis2jis(a, b);
}

uint16_t jis_value(const ch_jis_tables *t, unsigned a, unsigned b) {
    const uint32_t code = (a << 8) | b;
    if (!t || code < 0x2121 || code > 0x7C7E) return 0;
    return t->jis0208_to_unicode[code - 0x2121];
}

uint16_t jis0212_value(const ch_jis_tables *t, unsigned a, unsigned b) {
    const uint32_t code = (a << 8) | b;
    if (!t || !t->jis0212_valid || code < 0x2121 || code > 0x7C7E) return 0;
    return t->jis0212_to_unicode[code - 0x2121];
}

// An escape at s[i]: 1 entered kanji, 2 returned to ASCII, 0 not a mode escape; *len is the
// number of bytes it covers (for a passed-on escape: the bytes to copy, up to the breaking one).
int jis_escape(const unsigned char *s, int32_t n, int32_t i, int32_t *len) {
    if (i + 1 >= n) {
        *len = 1;
        return 0;
    }
    const unsigned c1 = s[i + 1];
    if (c1 != '$' && c1 != '(') {
        *len = 2;
        return 0;
    }
    if (i + 2 >= n) {
        *len = 2;
        return 0;
    }
    const unsigned c2 = s[i + 2];
    *len = 3;
    if (c1 == '$' && (c2 == 'B' || c2 == '@')) return 1;
    if (c1 == '(' && (c2 == 'B' || c2 == 'J' || c2 == 'H')) return 2;
    return 0;
}

// Walks JIS input: ascii(b), kanji(a, b) for a pair, control(b) for a byte of 0x20 or below in
// kanji mode, passed(p, len) for a passed-on escape, lone(a) for a first byte left at a control or
// at the end; control and lone answer whether the reader returns to ASCII.
template <typename Ascii, typename Kanji, typename Control, typename Passed, typename Lone>
void read_jis(const unsigned char *s, int32_t n, Ascii ascii, Kanji kanji, Control control,
              Passed passed, Lone lone) {
    bool in_kanji = false;
    int32_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        if (c == ESC) {
            int32_t len = 0;
            const int r = jis_escape(s, n, i, &len);
            if (r == 1) in_kanji = true;
            else if (r == 2) in_kanji = false;
            else passed(s + i, len, in_kanji);
            i += len;
            continue;
        }
        if (!in_kanji) {
            ascii(c);
            i++;
            continue;
        }
        if (c <= 0x20) {
            if (control(c)) in_kanji = false;
            i++;
            continue;
        }
        if (i + 1 >= n || s[i + 1] <= 0x20) {
            if (lone(c)) in_kanji = false;
            i++;
            continue;
        }
        kanji(c, s[i + 1]);
        i += 2;
    }
}

} // namespace

void sjis2jis(unsigned char *p1, unsigned char *p2) {
    const unsigned a = *p1, b = *p2;
    *p1 = static_cast<unsigned char>((a - (a < 0xA0 ? 0x70 : 0xB0)) * 2 - (b < 0x9F ? 1 : 0));
    *p2 = static_cast<unsigned char>(b - (b < 0x9F ? (b < 0x80 ? 0x1F : 0x20) : 0x7E));
}

void jis2sjis(unsigned char *p1, unsigned char *p2) {
    const unsigned a = *p1, b = *p2;
    *p1 = static_cast<unsigned char>(((a + 1) >> 1) + (a < 0x5F ? 0x70 : 0xB0));
    *p2 = static_cast<unsigned char>(b + ((a & 1) ? (b < 0x60 ? 0x1F : 0x20) : 0x7E));
}

int32_t orve::charset::cjk_next_utf8(const unsigned char *s, int32_t n, int32_t *i) {
    if (*i >= n) return -1;
    const unsigned c = s[*i];
    if (c < 0x80) {
        ++*i;
        return static_cast<int32_t>(c);
    }
    int32_t len = 0;
    uint32_t v = 0, low = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, v = c & 0x1F, low = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, v = c & 0x0F, low = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, v = c & 0x07, low = 0x10000;
    else return -1;
    if (*i + len > n) return -1;
    for (int32_t k = 1; k < len; k++) {
        const unsigned t = s[*i + k];
        if ((t & 0xC0) != 0x80) return -1;
        v = (v << 6) | (t & 0x3F);
    }
    if (v < low || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
    *i += len;
    return static_cast<int32_t>(v);
}

// 5: JIS to DEC Kanji (or EUC-JP): kanji pairs get the high bit.
void ch_jis_to_kanji_dec(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    read_jis(
        ubytes(in), n, [&](unsigned c) { o.byte(c); },
        [&](unsigned a, unsigned b) { o.pair(a | 0x80, b | 0x80); },
        [&](unsigned c) {
            o.byte(c);
            return false;
        },
        [&](const unsigned char *p, int32_t len, bool) {
            if (o.fits(len)) o.raw(reinterpret_cast<const char *>(p), len);
        },
        [&](unsigned a) {
            o.byte(a | 0x80);
            return false;
        });
}

// 6: DEC Kanji or EUC-JP to JIS.
void ch_kanji_dec_to_jis(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    jis_writer w{o};
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            w.ascii(c);
            i++;
        } else if (euc_0212(s, n, i)) {
            i += 3; // JIS X 0212: no code in ISO-2022-JP
        } else if (c == 0x8E && i + 1 < n && katakana(s[i + 1])) {
            unsigned char a = 0, b = 0;
            euc_katakana(s, n, &i, &a, &b);
            w.pair(a, b);
        } else if (i + 1 < n && s[i + 1] >= 0x80) {
            w.pair(c & 0x7F, s[i + 1] & 0x7F);
            i += 2;
        } else {
            // a high byte without a partner: kept as a single JIS byte in kanji mode
            const char body = static_cast<char>(c & 0x7F);
            if (w.kanji) o.byte(body);
            else if (o.switched("\x1b$B", 3, &body, 1, 3)) w.kanji = true;
            i++;
        }
    }
    w.finish();
}

// 10: EUC-JP to DEC Kanji: half-width katakana become full-width pairs.
void ch_euc_jp_to_kanji_dec(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c >= 0xA1 && c <= 0xFE && i + 1 < n && s[i + 1] >= 0x20) {
            o.pair(c, s[i + 1]);
            i += 2;
        } else if (euc_0212(s, n, i)) {
            i += 3; // JIS X 0212: no code in DEC Kanji
        } else if (c == 0x8E && i + 1 < n && katakana(s[i + 1])) {
            unsigned char a = 0, b = 0;
            euc_katakana(s, n, &i, &a, &b);
            o.pair(a | 0x80, b | 0x80);
        } else if (c == 0x8E && i + 1 < n && s[i + 1] >= 0x20) {
            o.pair(c, s[i + 1]);
            i += 2;
        } else {
            o.byte(c);
            i++;
        }
    }
}

// 12: Shift_JIS to JIS.
void ch_shift_jis_to_jis(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    jis_writer w{o};
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (sjis_lead(c) && i + 1 < n && s[i + 1] >= 0x20) {
            unsigned char a = static_cast<unsigned char>(c), b = s[i + 1];
            i += 2;
            if (b >= 0x40 && b <= 0xFC) {
                sjis2jis(&a, &b);
                w.pair(a, b);
            } else {
                o.pair(a, b); // a bad trail: both bytes as they are
            }
        } else if (katakana(c)) {
            unsigned char a = 0, b = 0;
            sjis_katakana(s, n, &i, &a, &b);
            w.pair(a, b);
        } else {
            w.ascii(c);
            i++;
        }
    }
    w.finish();
}

// 13: JIS to Shift_JIS.
void ch_jis_to_shift_jis(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    read_jis(
        ubytes(in), n, [&](unsigned c) { o.byte(c); },
        [&](unsigned a, unsigned b) {
            unsigned char p = static_cast<unsigned char>(a), q = static_cast<unsigned char>(b);
            jis2sjis(&p, &q);
            o.pair(p, q);
        },
        [&](unsigned c) {
            o.byte(c);
            return c == '\n'; // a line feed ends the kanji text
        },
        [&](const unsigned char *p, int32_t len, bool) {
            if (o.fits(len)) o.raw(reinterpret_cast<const char *>(p), len);
        },
        [&](unsigned a) {
            o.byte(a);
            return true;
        });
}

// 16: JIS to UTF-8.
void ch_jis_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_jis_tables *t = jis_tables();
    read_jis(
        ubytes(in), n, [&](unsigned c) { o.utf8(static_cast<int32_t>(c)); },
        [&](unsigned a, unsigned b) {
            const uint16_t u = jis_value(t, a, b);
            if (u) o.utf8(u);
        },
        [&](unsigned c) {
            o.utf8(static_cast<int32_t>(c));
            return false;
        },
        [&](const unsigned char *p, int32_t len, bool) {
            for (int32_t k = 0; k < len; k++) o.utf8(p[k]);
        },
        [](unsigned) { return false; });
}

// 22: EUC-JP to UTF-8.
void ch_euc_jp_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_jis_tables *t = jis_tables();
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            o.utf8(c);
            i++;
            continue;
        }
        if (c >= 0xA1 && c <= 0xFE && i + 1 < n && s[i + 1] >= 0x20) {
            const uint16_t u = jis_value(t, c & 0x7F, s[i + 1] & 0x7F);
            if (u) o.utf8(u);
            i += 2;
        } else if (euc_0212(s, n, i)) {
            const uint16_t u = jis0212_value(t, s[i + 1] & 0x7F, s[i + 2] & 0x7F);
            if (u) o.utf8(u);
            i += 3;
        } else if (c == 0x8E && i + 1 < n && s[i + 1] >= 0x20) {
            if (katakana(s[i + 1])) o.utf8(static_cast<uint32_t>(half_width(s[i + 1])));
            i += 2;
        } else {
            o.utf8(static_cast<int32_t>(c));
            i++;
        }
    }
}

// 30: Shift_JIS to UTF-8.
void ch_shift_jis_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_jis_tables *t = jis_tables();
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            o.utf8(c);
            i++;
            continue;
        }
        if (sjis_lead(c) && i + 1 < n && s[i + 1] >= 0x20) {
            unsigned char a = static_cast<unsigned char>(c), b = s[i + 1];
            i += 2;
            if (b < 0x40 || b > 0xFC) continue;
            sjis2jis(&a, &b);
            const uint16_t u = jis_value(t, a, b);
            if (u) o.utf8(u);
        } else if (katakana(c)) {
            o.utf8(static_cast<uint32_t>(half_width(c)));
            i++;
        } else {
            o.utf8(static_cast<int32_t>(c));
            i++;
        }
    }
}

namespace {

// Runs an encoder from UTF-8: ascii(c) for ASCII, pair(a, b) for a JIS X 0208 character (row
// and cell), half(k, mark) for a half-width katakana as its JIS X 0201 byte k with the byte of
// a half-width sound mark that follows it (0 when none; half answers whether it used the
// mark), and other(c) for any other code point (dropped unless the target has a code).
template <typename Ascii, typename Pair, typename Half, typename Other>
void from_utf8_jis(const char *in, int32_t n, Ascii ascii, Pair pair, Half half, Other other) {
    const ch_jis_tables *t = jis_tables();
    const unsigned char *s = ubytes(in);
    int32_t i = 0;
    for (int32_t c; (c = cjk_next_utf8(s, n, &i)) >= 0;) {
        if (c < 0x80) {
            ascii(c);
            continue;
        }
        if (c > 0xFFFF || !t) continue;
        const uint16_t v = t->unicode_to_jis0208[c];
        if (v) {
            pair(v >> 8, v & 0xFF);
        } else if (c >= HALF_WIDTH_FIRST && c <= HALF_WIDTH_LAST) {
            const unsigned k = KATAKANA_FIRST + static_cast<unsigned>(c - HALF_WIDTH_FIRST);
            int32_t next = i;
            const int32_t m = cjk_next_utf8(s, n, &next);
            const unsigned mark = m == half_width(0xDE) ? 0xDE : m == half_width(0xDF) ? 0xDF : 0;
            if (half(k, mark)) i = next;
        } else {
            other(c);
        }
    }
}

} // namespace

// 17: UTF-8 to JIS: a half-width katakana becomes its full-width form (with its mark, where
// they combine), since ISO-2022-JP has no half-width set.
void ch_utf8_to_jis(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    jis_writer w{o};
    from_utf8_jis(
        in, n, [&](int32_t c) { w.ascii(c); }, [&](int32_t a, int32_t b) { w.pair(a, b); },
        [&](unsigned k, unsigned mark) {
            unsigned char a = 0, b = 0;
            const bool used = zenkaku(k, mark, &a, &b);
            sjis2jis(&a, &b);
            w.pair(a, b);
            return used;
        },
        [](int32_t) {});
    w.finish();
}

// 23: UTF-8 to EUC-JP: half-width katakana as 0x8E and the byte, JIS X 0212 characters (those
// JIS X 0208 lacks) as 0x8F and the two bytes.
void ch_utf8_to_euc_jp(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_jis_tables *t = jis_tables();
    from_utf8_jis(
        in, n, [&](int32_t c) { o.byte(c); }, [&](int32_t a, int32_t b) { o.pair(a | 0x80, b | 0x80); },
        [&](unsigned k, unsigned) {
            o.pair(0x8E, static_cast<int32_t>(k));
            return false;
        },
        [&](int32_t c) {
            const uint16_t v = t && t->jis0212_valid ? t->unicode_to_jis0212[c] : 0;
            const char code[3] = {'\x8f', static_cast<char>((v >> 8) | 0x80), static_cast<char>((v & 0xFF) | 0x80)};
            if (v && o.fits(3)) o.raw(code, 3);
        });
}

// 31: UTF-8 to Shift_JIS: half-width katakana as their single bytes.
void ch_utf8_to_shift_jis(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    from_utf8_jis(
        in, n, [&](int32_t c) { o.byte(c); },
        [&](int32_t a, int32_t b) {
            unsigned char p = static_cast<unsigned char>(a), q = static_cast<unsigned char>(b);
            jis2sjis(&p, &q);
            o.pair(p, q);
        },
        [&](unsigned k, unsigned) {
            o.byte(static_cast<int32_t>(k));
            return false;
        },
        [](int32_t) {});
}
