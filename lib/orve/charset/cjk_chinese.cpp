/* cjk_chinese.cpp - the Chinese and Korean converters: EUC-CN (GB 2312), EUC-TW (CNS 11643),
 * Big5, ISO-2022-CN and GB 18030 to UTF-8, ISO-2022-KR and EUC-KR both ways, and the encoders
 * from UTF-8 into them (converters 7, 8, 14, 18-21, 24-29, 44, 45).
 *
 * Decoders look a pair up in the CJK tables (a code outside a table's range or with value 0
 * writes nothing); bytes they do not recognise are written as the code point of the same value.
 * A control byte (below 0x20) never completes a pair: the lead is handled as at the end of the
 * input and the control read again. Encoders read UTF-8 and stop at the end or at a malformed
 * sequence; a code point without a table value is dropped.
 *
 * ISO-2022-KR writers (8, 19) put ESC $ ) C in front only when the text needs it, keep a byte
 * free for the closing SI while shifted out, and write pairs whole.
 *
 * GB 18030: a BMP code point is written through the Unicode table (all 65,536 values are filled
 * at load), a supplementary one by the linear rule from 0x90308130. The decoder reads one-,
 * two- and four-byte codes: the hash of the file's lines first, then, for four-byte codes,
 * the linear rule (first byte 0x90 and above) or the index table (below). A second byte below
 * 0x30 other than a control, a bad third or fourth byte, or a second byte 0xFF ends the
 * conversion.
 */
#include "charset/cjk.h"
#include "charset/cjk_out.h"

#include <cstring>

using namespace orve::charset;

namespace {

constexpr unsigned char ESC = 0x1B, SO = 0x0E, SI = 0x0F;

uint16_t lookup(const uint16_t *table, uint32_t code, uint32_t first, uint32_t last) {
    if (!table || code < first || code > last) return 0;
    return table[code - first];
}

// EUC-CN and EUC-KR: A1..FE pairs, high bits removed, looked up in `table` (codes 0x2121 to
// `last`).
void euc_to_utf8(const char *in, int32_t n, cjk_out &o, const uint16_t *table, uint32_t last) {
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            o.utf8(c);
            i++;
            continue;
        }
        if (c >= 0xA1 && c <= 0xFE && i + 1 < n && s[i + 1] >= 0x20) {
            const uint16_t u = lookup(table, ((c & 0x7F) << 8) | (s[i + 1] & 0x7F), 0x2121, last);
            if (u) o.utf8(u);
            i += 2;
        } else {
            o.utf8(static_cast<int32_t>(c));
            i++;
        }
    }
}

uint16_t gb2312_of(uint32_t code) {
    const ch_cn_tables *t = cn_tables();
    return t ? lookup(t->gb2312_to_unicode, code, 0x2121, 0x777E) : 0;
}
uint16_t ksx_of(uint32_t code) {
    const ch_hangul_tables *t = ksx_tables();
    return t ? lookup(t->ksx1001_to_unicode, code, 0x2121, 0x7D7E) : 0;
}
uint16_t cns1_of(uint32_t code) {
    const ch_cn_tables *t = cn_tables();
    return t ? lookup(t->cns11643_to_unicode_1, code, 0x2121, 0x7D4B) : 0;
}
uint16_t cns2_of(uint32_t code) {
    const ch_cn_tables *t = cn_tables();
    return t ? lookup(t->cns11643_to_unicode_2, code, 0x2121, 0x7244) : 0;
}

bool controls_free(const unsigned char *s, int32_t from, int32_t to) {
    for (int32_t k = from; k < to; k++)
        if (s[k] < 0x20) return false;
    return true;
}

// Runs an encoder from UTF-8: ascii(c) below 0x80, table(c) for the BMP code points above.
template <typename Ascii, typename Table>
void from_utf8(const char *in, int32_t n, Ascii ascii, Table table) {
    const unsigned char *s = ubytes(in);
    int32_t i = 0;
    for (int32_t c; (c = cjk_next_utf8(s, n, &i)) >= 0;) {
        if (c < 0x80) ascii(c);
        else table(c);
    }
}

// The shared machine of the ISO-2022-KR decoders: pair(a, b) for each character.
template <typename Byte, typename Pair>
void read_2022_kr(const char *in, int32_t n, Byte byte, Pair pair) {
    const unsigned char *s = ubytes(in);
    bool shifted = false;
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c == ESC) {
            // ESC $ ) C is the designation; any other escape is passed on as far as it matched
            if (i + 3 < n && s[i + 1] == '$' && s[i + 2] == ')' && s[i + 3] == 'C') {
                i += 4;
                continue;
            }
            int32_t len = 1;
            if (i + 1 < n && s[i + 1] == '$') {
                len = 2;
                if (i + 2 < n && s[i + 2] == ')') len = 3;
            }
            for (int32_t k = 0; k < len; k++) byte(s[i + k]);
            i += len;
            continue;
        }
        if (c == SO) {
            shifted = true;
            i++;
            continue;
        }
        if (c == SI) {
            shifted = false;
            i++;
            continue;
        }
        if (!shifted || c <= 0x20) {
            byte(c);
            i++;
            continue;
        }
        if (i + 1 >= n || s[i + 1] < 0x20) {
            i++; // a first byte without its second: dropped, as at the end of the input
            continue;
        }
        pair(c, s[i + 1]);
        i += 2;
    }
}

// Whether any code point of the UTF-8 text has a KS X 1001 value.
bool any_ksx(const char *in, int32_t n, const ch_hangul_tables *t) {
    bool found = false;
    from_utf8(in, n, [](int32_t) {}, [&](int32_t c) {
        if (t && c <= 0xFFFF && t->unicode_to_ksx1001[c]) found = true;
    });
    return found;
}

// The ISO-2022-KR writer: SO text with room kept for the closing SI.
struct kr_writer {
    cjk_out &o;
    bool shifted = false;
    void ascii(int32_t c) {
        if (!shifted) {
            o.byte(c);
            return;
        }
        const char ch = static_cast<char>(c);
        const char si = static_cast<char>(SI);
        if (o.switched(&si, 1, &ch, 1, 0)) shifted = false;
    }
    void pair(int32_t a, int32_t b) {
        const char body[2] = {static_cast<char>(a), static_cast<char>(b)};
        if (shifted) {
            o.pair(a, b);
            return;
        }
        const char so = static_cast<char>(SO);
        if (o.switched(&so, 1, body, 2, 1)) shifted = true;
    }
    void single(int32_t a) {
        const char body = static_cast<char>(a);
        const char so = static_cast<char>(SO);
        if (shifted) o.byte(a);
        else if (o.switched(&so, 1, &body, 1, 1)) shifted = true;
    }
    void finish() {
        if (shifted) {
            const char si = static_cast<char>(SI);
            o.close(&si, 1);
        }
        shifted = false;
    }
};

constexpr char KR_HEADER[] = "\x1b$)C";

} // namespace

// 20: EUC-CN to UTF-8.
void ch_euc_cn_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    euc_to_utf8(in, n, o, t ? t->gb2312_to_unicode : nullptr, 0x777E);
}

// 24: EUC-KR to UTF-8.
void ch_euc_kr_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_hangul_tables *t = ksx_tables();
    euc_to_utf8(in, n, o, t ? t->ksx1001_to_unicode : nullptr, 0x7D7E);
}

// 28: EUC-TW to UTF-8.
void ch_euc_tw_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c >= 0xA1 && c <= 0xFE && i + 1 < n && s[i + 1] >= 0x20) {
            const uint16_t u = cns1_of(((c & 0x7F) << 8) | (s[i + 1] & 0x7F));
            if (u) o.utf8(u);
            i += 2;
        } else if (c == 0x8E && i + 3 < n && controls_free(s, i + 1, i + 4)) {
            const uint32_t code = ((s[i + 2] & 0x7Fu) << 8) | (s[i + 3] & 0x7Fu);
            uint16_t u = 0;
            if (s[i + 1] == 0xA1) u = cns1_of(code);
            else if (s[i + 1] == 0xA2) u = cns2_of(code);
            if (u) o.utf8(u);
            i += 4;
        } else {
            o.utf8(static_cast<int32_t>(c));
            i++;
        }
    }
}

// 26: Big5 to UTF-8.
void ch_big5_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    const unsigned char *s = ubytes(in);
    const uint16_t *table = t ? t->big5_to_unicode : nullptr;
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c >= 0x80 && i + 1 < n && s[i + 1] >= 0x20) {
            const uint16_t u = lookup(table, (c << 8) | s[i + 1], 0xA140, 0xF9D5);
            if (u) o.utf8(u);
            i += 2;
        } else {
            o.utf8(static_cast<int32_t>(c));
            i++;
        }
    }
}

// 14: ISO-2022-CN to UTF-8.
void ch_2022_cn_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    enum set : int { ascii = 0, gb2312, plane1, plane2 };
    set sosets[3] = {ascii, ascii, ascii}; // G1, G2, G3
    set shift = ascii;                     // the locking shift state (SO: sosets[0])
    const unsigned char *s = ubytes(in);
    auto find = [](set g, uint32_t code) -> uint16_t {
        if (g == gb2312) return gb2312_of(code);
        if (g == plane1) return cns1_of(code);
        if (g == plane2) return cns2_of(code);
        return 0;
    };
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c == ESC) {
            if (i + 3 < n && s[i + 1] == '$' && (s[i + 2] == ')' || s[i + 2] == '*' || s[i + 2] == '+') &&
                (s[i + 3] == 'A' || s[i + 3] == 'G' || s[i + 3] == 'H')) {
                const int g = s[i + 2] == ')' ? 0 : s[i + 2] == '*' ? 1 : 2;
                sosets[g] = s[i + 3] == 'A' ? gb2312 : s[i + 3] == 'G' ? plane1 : plane2;
                i += 4;
                continue;
            }
            if (i + 1 < n && (s[i + 1] == 'N' || s[i + 1] == 'O')) {
                // a single-shifted character of G2 or G3; an undesignated set reads one ASCII byte
                const set g = sosets[s[i + 1] == 'N' ? 1 : 2];
                i += 2;
                if (g == ascii) {
                    if (i < n) o.utf8(s[i++]);
                    continue;
                }
                if (i < n && s[i] < 0x21) continue; // read again in the current state
                if (i + 1 < n && s[i + 1] >= 0x20) {
                    const uint16_t u = find(g, ((s[i] & 0x7Fu) << 8) | (s[i + 1] & 0x7Fu));
                    if (u) o.utf8(u);
                    i += 2;
                } else if (i < n) {
                    i++;
                }
                continue;
            }
            // a broken escape: passed on as far as it matched
            int32_t len = 1;
            if (i + 1 < n && s[i + 1] == '$') {
                len = 2;
                if (i + 2 < n && (s[i + 2] == ')' || s[i + 2] == '*' || s[i + 2] == '+')) len = 3;
            }
            for (int32_t k = 0; k < len; k++) o.utf8(s[i + k]);
            i += len;
            continue;
        }
        if (c == SO) {
            shift = sosets[0];
            i++;
            continue;
        }
        if (c == SI) {
            shift = ascii;
            i++;
            continue;
        }
        if (shift == ascii || c < 0x21) {
            o.utf8(static_cast<int32_t>(c));
            i++;
            continue;
        }
        if (i + 1 >= n || s[i + 1] < 0x20) {
            i++; // a first byte cut by a control or the end
            continue;
        }
        const uint16_t u = find(shift, ((c & 0x7F) << 8) | (s[i + 1] & 0x7Fu));
        if (u) o.utf8(u);
        i += 2;
    }
}

// 7: ISO-2022-KR to EUC-KR.
void ch_2022_kr_to_euc_kr(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    read_2022_kr(in, n, [&](unsigned c) { o.byte(c); }, [&](unsigned a, unsigned b) { o.pair(a | 0x80, b | 0x80); });
}

// 18: ISO-2022-KR to UTF-8.
void ch_2022_kr_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    read_2022_kr(in, n, [&](unsigned c) { o.utf8(static_cast<int32_t>(c)); }, [&](unsigned a, unsigned b) {
        const uint16_t u = ksx_of(((a & 0x7F) << 8) | (b & 0x7F));
        if (u) o.utf8(u);
    });
}

// 8: EUC-KR to ISO-2022-KR.
void ch_euc_kr_to_2022_kr(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const unsigned char *s = ubytes(in);
    bool eight = false;
    for (int32_t i = 0; i < n && !eight; i++) eight = s[i] >= 0x80;
    if (!eight) {
        const int32_t k = n < o.max ? n : o.max;
        if (k > 0) o.raw(in, k);
        return;
    }
    if (!o.fits(4)) return;
    o.raw(KR_HEADER, 4);
    kr_writer w{o};
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            if (c <= 0x20) o.byte(c); // blanks and controls stay inside the shifted-out text
            else w.ascii(c);
            i++;
        } else if (i + 1 < n && s[i + 1] >= 0x80) {
            w.pair(c & 0x7F, s[i + 1] & 0x7F);
            i += 2;
        } else {
            w.single(c & 0x7F);
            i++;
        }
    }
    w.finish();
}

// 19: UTF-8 to ISO-2022-KR.
void ch_utf8_to_2022_kr(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_hangul_tables *t = ksx_tables();
    const bool header = any_ksx(in, n, t);
    if (header) {
        if (!o.fits(4)) return;
        o.raw(KR_HEADER, 4);
    }
    kr_writer w{o};
    from_utf8(in, n, [&](int32_t c) { w.ascii(c); }, [&](int32_t c) {
        const uint16_t v = t && c <= 0xFFFF ? t->unicode_to_ksx1001[c] : 0;
        if (v) w.pair(v >> 8, v & 0xFF);
    });
    w.finish();
}

namespace {

template <typename Value>
void utf8_to_pairs(const char *in, int32_t n, cjk_out &o, uint32_t high, Value value) {
    from_utf8(in, n, [&](int32_t c) { o.byte(c); }, [&](int32_t c) {
        const uint32_t v = c <= 0xFFFF ? value(c) : 0;
        if (v) o.pair(static_cast<int32_t>((v >> 8) | high), static_cast<int32_t>((v & 0xFF) | high));
    });
}

} // namespace

// 21: UTF-8 to EUC-CN.
void ch_utf8_to_euc_cn(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    utf8_to_pairs(in, n, o, 0x80, [&](int32_t c) -> uint32_t { return t ? t->unicode_to_gb2312[c] : 0; });
}

// 25: UTF-8 to EUC-KR.
void ch_utf8_to_euc_kr(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_hangul_tables *t = ksx_tables();
    utf8_to_pairs(in, n, o, 0x80, [&](int32_t c) -> uint32_t { return t ? t->unicode_to_ksx1001[c] : 0; });
}

// 27: UTF-8 to Big5.
void ch_utf8_to_big5(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    utf8_to_pairs(in, n, o, 0, [&](int32_t c) -> uint32_t { return t ? t->unicode_to_big5[c] : 0; });
}

// 29: UTF-8 to EUC-TW.
void ch_utf8_to_euc_tw(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    from_utf8(in, n, [&](int32_t c) { o.byte(c); }, [&](int32_t c) {
        const int32_t v = t && c <= 0xFFFF ? t->unicode_to_cns11643[c] : 0;
        if (v <= 0 || v >= 0x7FFFF) return;
        const char a = static_cast<char>(((v >> 8) & 0xFF) | 0x80), b = static_cast<char>((v & 0xFF) | 0x80);
        if (v <= 0x1FFFF) {
            o.pair(a, b);
        } else if (o.fits(4)) {
            const char seq[4] = {static_cast<char>(0x8E), static_cast<char>(0xA0 + (v >> 16)), a, b};
            o.raw(seq, 4);
        }
    });
}

// 44: UTF-8 to GB 18030.
void ch_utf8_to_gb18030(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    from_utf8(in, n, [&](int32_t c) { o.byte(c); }, [&](int32_t c) {
        char seq[4];
        int32_t len = 0;
        if (c <= 0xFFFF) {
            const uint32_t g = t ? t->unicode_to_gb18030[c] : 0;
            for (int shift = 24; shift >= 0; shift -= 8)
                if ((g >> shift) & 0xFF || len > 0) seq[len++] = static_cast<char>((g >> shift) & 0xFF);
        } else {
            const int32_t v = c - 0x10000;
            seq[0] = static_cast<char>(0x90 + v / 12600);
            seq[1] = static_cast<char>(0x30 + v / 1260 % 10);
            seq[2] = static_cast<char>(0x81 + v / 10 % 126);
            seq[3] = static_cast<char>(0x30 + v % 10);
            len = 4;
        }
        if (len > 0 && o.fits(len)) o.raw(seq, len);
    });
}

// 45: GB 18030 to UTF-8.
void ch_gb18030_to_utf8(const char *in, int32_t n, char *out, int32_t *outlen, int32_t max) {
    cjk_out o(out, outlen, max);
    const ch_cn_tables *t = cn_tables();
    const uint16_t *two = t && t->gb18030_valid ? ch_gb18030_two_table() : nullptr;
    const unsigned char *s = ubytes(in);
    for (int32_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            o.utf8(static_cast<int32_t>(c));
            i++;
            continue;
        }
        if (c == 0xFF || i + 1 >= n) {
            i++;
            continue;
        }
        const unsigned b2 = s[i + 1];
        if (b2 < 0x20) {
            i++; // the lead goes as at the end; the control is read again
            continue;
        }
        if (b2 < 0x30 || b2 == 0xFF) return;
        uint32_t g;
        int32_t len;
        if (b2 <= 0x39) {
            if (i + 3 >= n || s[i + 2] < 0x81 || s[i + 2] > 0xFE || s[i + 3] < 0x30 || s[i + 3] > 0x39) {
                if (i + 2 < n && s[i + 2] < 0x20) {
                    i++;
                    continue;
                }
                if (i + 3 < n && s[i + 3] < 0x20) {
                    i++;
                    continue;
                }
                return;
            }
            g = (c << 24) | (b2 << 16) | (static_cast<uint32_t>(s[i + 2]) << 8) | s[i + 3];
            len = 4;
        } else {
            g = (c << 8) | b2;
            len = 2;
        }
        i += len;
        uint32_t u;
        if (len == 2 && two && c >= 0x81 && b2 >= 0x40) u = two[(c - 0x81) * 192 + (b2 - 0x40)];
        else u = t ? ch_gb18030_hash_find(t, g) : 0;
        if (u == 0 && len == 4) {
            if (c >= 0x90) {
                const int32_t v = (((static_cast<int32_t>(c) - 0x90) * 10 + (static_cast<int32_t>(b2) - 0x30)) * 126 +
                                   (s[i - 2] - 0x81)) * 10 + (s[i - 1] - 0x30);
                u = static_cast<uint32_t>(0x10000 + v);
            } else if (t && t->gb18030_valid) {
                u = static_cast<uint32_t>(ch_gb18030_index_value(ch_gb18030_index(g)));
            }
        }
        if (u) o.utf8(static_cast<int32_t>(u));
    }
}
