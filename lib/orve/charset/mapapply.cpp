/* mapapply.cpp - ch_apply_map: runs a map built by ch_build_map over one buffer.
 *
 * Converters here: 0 copy, 1 copy with undefined positions replaced by the set's "??", 2 the
 * byte-keyed machine, 3 the UTF-8-keyed machine, 4 a table set to UTF-8 by its Unicode values,
 * 9 the ISO 2022 decoder with designated regions, 32-43 the Unicode transformation pairs. The
 * CJK converters run through ch_cjk_hooks(); converters 11, 15 and unknown values return at
 * once without setting *dstlength_.
 *
 * Output: every write goes through a bounded appender: a byte is dropped when the output holds
 * the capacity, a UTF-8 or UTF-16 unit is written whole or dropped; later, shorter output may
 * still be written. Nothing fails.
 *
 * Machine step rule: a step ends with an operation that does not continue; the next input is
 * the following byte, or, when a mark is set, the marked byte again (the mark is then
 * cleared). ch_op_base_push sets the mark (unless one is set) and goes on with the next byte,
 * so a longer sequence that then fails writes its fallback and reads again from the mark.
 *
 * ISO 2022: regions, sub-maps and invocations persist in the map between calls (reset by a
 * negative capacity or csflags bit 1). A run of bytes of one region, up to 4096 bytes, is
 * converted through the region's sub-map straight into the output; a full run is converted and
 * a new one begun, so no input is lost however long the run. Only table sets serve as regions;
 * a designation of any other set, or one whose map cannot be built, falls back to US-ASCII.
 */
#include "charset/convmap.h"

#include "charset/charset.h"
#include "charset/utf.h"
#include "charset/utf8out.h"
#include "core/vstring.h"
#include "core/xtext.h"

#include <cstring>
#include <initializer_list>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <new>

namespace {

constexpr int32_t RUN_MAX = 4096;
constexpr uint16_t UNDEFINED = 0xFFFF;

struct output {
    char *dst;
    int32_t len;
    int32_t max;
    void put(char c) {
        if (len < max) dst[len++] = c;
    }
    void put(const char *p, int32_t n) {
        for (int32_t i = 0; i < n; i++) put(p[i]);
    }
    void utf8(int32_t c) { util_catutf8(dst, &len, max, c); }
};

int32_t first_code(const ch_charset_def *d) { return d->code < 0 ? 0 : d->code; }

// The Unicode value of byte b in a table set, UNDEFINED outside its table.
uint16_t value_of(const ch_charset_def *d, int32_t b) {
    const int32_t pos = b - first_code(d);
    if (pos < 0 || pos >= d->count || pos >= 256) return UNDEFINED;
    return d->unicode_values[pos];
}

// The destination byte of a character below 160 in a table set, -1 when it has none.
int32_t invariant(const ch_charset_def *d, int32_t c) {
    if (!d || c < 0 || c >= 160 || d->invariant_values[c] == 255) return -1;
    const int32_t b = first_code(d) + d->invariant_values[c];
    return b <= 255 ? b : -1;
}

// Writes a value by its mnemonic, or as "&XXXX&", in the destination's characters.
void out_name(output &o, const ch_charset_def *dst, int32_t v) {
    if (v < 0 || v >= 0xFFFF || !dst) return;
    const ch_master_record *m = ch_master_table;
    auto spell = [&](char c) {
        const int32_t b = invariant(dst, static_cast<unsigned char>(c));
        if (b >= 0) o.put(static_cast<char>(b));
    };
    const int32_t handle = m && m->charnames ? m->charnames[v] : 0;
    if (handle > 0) {
        const ch_text t = ch_pool_text(handle);
        if (t.length > 0) {
            for (int32_t i = 0; i < t.length; i++) spell(t.body[i]);
            return;
        }
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    spell('&');
    for (int shift : {12, 8, 4, 0}) spell(HEX[(v >> shift) & 0xF]);
    spell('&');
}

void restricted_identity(const unsigned char *src, int32_t n, output &o, const ch_map *map) {
    const ch_charset_def *d = ch_charset(map->srccs);
    if (!d) return;
    const int32_t q = invariant(d, '?');
    for (int32_t i = 0; i < n; i++) {
        if (value_of(d, src[i]) != UNDEFINED) {
            o.put(static_cast<char>(src[i]));
        } else if (q >= 0) {
            o.put(static_cast<char>(q));
            o.put(static_cast<char>(q));
        }
    }
}

void unicode_table(const unsigned char *src, int32_t n, output &o, const ch_map *map) {
    const uint8_t(*forms)[4] = map->u.utf8;
    char *out = o.dst;
    int32_t len = o.len;
    const int32_t max = o.max;
    int32_t i = 0;
    // four bytes are stored for every form while four fit, so no byte needs its own check; the
    // form is read into a word first, so its length is not read back after the store
    for (; i < n && len + 4 <= max; i++) {
        uint32_t f;
        std::memcpy(&f, forms[src[i]], 4);
        std::memcpy(out + len, &f, 4);
        len += static_cast<int32_t>(reinterpret_cast<const uint8_t *>(&f)[3]);
    }
    for (; i < n; i++) {
        const uint8_t *f = forms[src[i]];
        if (len + f[3] > max) continue; // dropped whole; a later shorter form may still fit
        std::memcpy(out + len, f, f[3]);
        len += f[3];
    }
    o.len = len;
}

// Runs one compiled step chain; returns true when the step ended with ch_op_base_push.
struct machine {
    const ch_trans *trans;
    output &o;
    const ch_charset_def *dst;
    int32_t level = 0;
    int32_t mark = 0;
    bool utf8_keyed;

    // Performs the entry for `value`; `position` is the input position (byte-keyed) used for
    // the mark. Returns true when the step was ended by ch_op_base_push.
    bool run(int32_t value, int32_t position) {
        int32_t e = level * CH_TRANS_LEVEL + (utf8_keyed ? (value & 0xFF) : value);
        for (int32_t guard = 0; guard < CH_TRANS_STEPS; guard++) {
            if (e < 0 || e > CH_TRANS_LAST) return false;
            const ch_trans &s = trans[e];
            switch (s.op) {
            case ch_op_out1:
            case ch_op_out1_pop:
            case ch_op_out1_base:
            case ch_op_out1_base_pop:
                o.put(s.u.U0.outb1);
                if (s.op == ch_op_out1_base || s.op == ch_op_out1_base_pop) level = s.u.U0.base1;
                if (s.op == ch_op_out1_pop || s.op == ch_op_out1_base_pop) mark = 0;
                return false;
            case ch_op_base:
                level = s.u.U0.base1;
                return false;
            case ch_op_base_pop:
                level = s.u.U0.base1;
                mark = 0;
                return false;
            case ch_op_base_push:
                level = s.u.U0.base1;
                if (mark == 0) mark = position;
                return true;
            case ch_op_out1_cont:
                o.put(s.u.U7.outc1);
                e += s.u.U7.cont1;
                continue;
            case ch_op_cont:
                e += s.u.U7.cont1;
                continue;
            case ch_op_cont_pop:
                mark = 0;
                e += s.u.U7.cont1;
                continue;
            case ch_op_cont_push:
                if (mark == 0) mark = position;
                e += s.u.U7.cont1;
                continue;
            case ch_op_out2:
            case ch_op_out2_pop:
            case ch_op_out2_base:
            case ch_op_out2_base_pop:
                o.put(s.u.U11.outb2[0]);
                o.put(s.u.U11.outb2[1]);
                if (s.op == ch_op_out2_base || s.op == ch_op_out2_base_pop) level = s.u.U11.base2;
                if (s.op == ch_op_out2_pop || s.op == ch_op_out2_base_pop) mark = 0;
                return false;
            case ch_op_out2_cont:
                o.put(s.u.U15.outc2[0]);
                o.put(s.u.U15.outc2[1]);
                e += s.u.U15.cont2;
                continue;
            case ch_op_out3:
            case ch_op_out3_pop:
            case ch_op_out3_base:
            case ch_op_out3_base_pop:
                o.put(s.u.outc3, 3);
                if (s.op == ch_op_out3_base || s.op == ch_op_out3_base_pop) level = 0;
                if (s.op == ch_op_out3_pop || s.op == ch_op_out3_base_pop) mark = 0;
                return false;
            case ch_op_out3_cont:
                o.put(s.u.outc3, 3);
                e -= 1;
                continue;
            case ch_op_outu1:
            case ch_op_outu1_pop:
            case ch_op_outu1_base:
            case ch_op_outu1_base_pop:
                if (!utf8_keyed) o.utf8(s.u.U21.outub1);
                if (s.op == ch_op_outu1_base || s.op == ch_op_outu1_base_pop) level = s.u.U21.baseu1;
                if (s.op == ch_op_outu1_pop || s.op == ch_op_outu1_base_pop) mark = 0;
                return false;
            case ch_op_check_value:
                e = value == s.u.U25.valc ? s.u.U25.contt1 : s.u.U25.contf1;
                continue;
            case ch_op_pop:
                mark = 0;
                return false;
            case ch_op_out_name:
                out_name(o, dst, value);
                return false;
            case ch_op_nop:
            default:
                return false;
            }
        }
        return false;
    }
};

void byte_machine(const unsigned char *src, int32_t n, output &o, const ch_map *map) {
    machine mc{map->u.trans, o, ch_charset(map->dstcs), 0, 0, false};
    int32_t pos = 1;
    // every byte is read again at most once per level of a sequence; the bound only guards
    // against a damaged map
    int64_t budget = (static_cast<int64_t>(n) + 2) * 64;
    const ch_trans *trans = map->u.trans;
    while (pos <= n + 1 && budget-- > 0) {
        if (mc.level == 0 && mc.mark == 0 && pos <= n) {
            // a run of bytes that each write one byte at level 0, straight into the output
            const unsigned char *p = src + pos - 1;
            char *d = o.dst + o.len;
            const int32_t left = n - pos + 1, room = o.max - o.len;
            const int32_t lim = left < room ? left : room;
            int32_t k = 0;
            while (k < lim) {
                const ch_trans &s = trans[p[k]];
                if (s.op != ch_op_out1) break;
                d[k] = s.u.U0.outb1;
                ++k;
            }
            o.len += k;
            pos += k;
            if (k > 0) continue;
        }
        const int32_t value = pos <= n ? src[pos - 1] : 256;
        const bool pushed = mc.run(value, pos);
        if (!pushed && mc.mark != 0) {
            pos = mc.mark;
            mc.mark = 0;
        } else {
            ++pos;
        }
    }
}

void utf8_machine(const unsigned char *src, int32_t n, output &o, const ch_map *map) {
    machine mc{map->u.trans, o, ch_charset(map->dstcs), 0, 0, true};
    int32_t pos = 1;
    int32_t v = util_getutf8(src, n, &pos);
    int32_t again = 0;
    while (v >= 0) {
        mc.run(v, 1);
        if (mc.mark != 0 && again++ < 8) {
            mc.mark = 0;
            continue;
        }
        mc.mark = 0;
        again = 0;
        v = util_getutf8(src, n, &pos);
    }
}

// --- ISO 2022 ------------------------------------------------------------------------------

struct iso2022 {
    ch_map *map;
    ch_iso2022_state &s;
    output &o;
    const ch_charset_def *dst;
    unsigned char run[RUN_MAX];
    int32_t run_len = 0;
    int32_t curset = ch_g0;

    void control_out(int32_t b) {
        const int32_t c = invariant(dst, b);
        if (c >= 0) o.put(static_cast<char>(c));
        else out_name(o, dst, b);
    }
    void flush() {
        if (run_len == 0) return;
        ch_map *sub = s.maps[curset];
        if (s.regions[curset] < 1 || !sub) {
            o.put(reinterpret_cast<const char *>(run), run_len);
        } else if (o.len < o.max) {
            int32_t got = 0;
            ch_apply_map(reinterpret_cast<const char *>(run), run_len, o.dst + o.len, &got,
                         o.max - o.len, sub);
            if (got > 0) o.len += got;
        }
        run_len = 0;
    }
    // (Re)builds the sub-map of region r for `charset`; false when it cannot be built.
    bool build_region(int32_t r, int32_t charset) {
        const ch_charset_def *d = ch_charset(charset);
        if (!d || d->special != ch_kind_table) return false;
        if (!s.maps[r]) {
            s.maps[r] = new (std::nothrow) ch_map;
            if (!s.maps[r]) return false;
            s.maps[r]->converter = ch_use_identity;
        }
        ch_dispose_map(s.maps[r]);
        return ch_build_map(charset, map->dstcs, s.maps[r], map->csflags) == 9;
    }
    void reset() {
        const int32_t ascii = ch_master_table->us_ascii_index;
        if (s.regions[0] != ascii) s.regions[0] = build_region(0, ascii) ? ascii : -1;
        for (int r = 1; r < 4; r++) s.regions[r] = -1;
        for (bool &h : s.highset) h = false;
        s.leftset = ch_g0;
        s.rightset = ch_g1;
    }
    void designate(int32_t region, unsigned char intermediate, unsigned char final_byte) {
        const ch_master_record *m = ch_master_table;
        const int32_t at = intermediate * 256 + final_byte - CH_ESC_FIRST;
        int32_t charset = m->us_ascii_index;
        if (at >= 0 && at < CH_ESC_TABLE_SIZE && m->esc_table && m->esc_table[at] > 0) {
            charset = m->esc_table[at];
            const ch_charset_def *d = ch_charset(charset);
            if (d && d->irnum >= 1 && d->irnum <= 999)
                s.irfound[d->irnum / 64] |= uint64_t{1} << (d->irnum % 64);
        }
        if (charset == s.regions[region]) return;
        if (curset == region) flush();
        if (!build_region(region, charset)) {
            charset = build_region(region, m->us_ascii_index) ? m->us_ascii_index : -1;
        }
        s.regions[region] = charset;
        const ch_charset_def *d = ch_charset(charset);
        s.highset[region] = charset > 0 && d && d->count > 128;
    }
    void graphic(int32_t b, int32_t region) {
        if (s.highset[region]) b += 0x80;
        if (region != curset) {
            if (run_len == 0) {
                curset = region;
            } else if (s.regions[curset] < 1 || s.regions[region] < 1) {
                flush();
                curset = region;
            } else {
                const ch_charset_def *a = ch_charset(s.regions[curset]);
                const ch_charset_def *c = ch_charset(s.regions[region]);
                if (!(a && c && value_of(a, b) == value_of(c, b) && value_of(a, b) != UNDEFINED)) {
                    flush();
                    curset = region;
                }
            }
        }
        run[run_len++] = static_cast<unsigned char>(b);
        if (run_len == RUN_MAX) flush();
    }

    void convert(const unsigned char *src, int32_t n) {
        enum { st_normal, st_escape, st_switch } state = st_normal;
        enum { st_lock, st_ss2, st_ss3 } shift = st_lock;
        int32_t switching = ch_g0;
        unsigned char intermediate = 0;
        for (int32_t i = 0; i < n; i++) {
            int32_t b = src[i];
            if (state == st_escape) {
                state = st_normal;
                int32_t region = -1;
                switch (b) {
                case '(': region = ch_g0; break;
                case ')': case '-': region = ch_g1; break;
                case '*': case '.': region = ch_g2; break;
                case '+': case '/': region = ch_g3; break;
                case 'N': shift = st_ss2; continue;
                case 'O': shift = st_ss3; continue;
                case 'n': s.leftset = ch_g2; continue;
                case 'o': s.leftset = ch_g3; continue;
                case '~': s.rightset = ch_g1; continue;
                case '}': s.rightset = ch_g2; continue;
                case '|': s.rightset = ch_g3; continue;
                default: break;
                }
                if (region >= 0) {
                    switching = region;
                    intermediate = static_cast<unsigned char>(b);
                    state = st_switch;
                    continue;
                }
                if ((b >= 0x40 && b <= 0x4D) || (b >= 0x50 && b <= 0x5F)) {
                    b += 0x40; // the 7-bit form of a C1 control
                } else {
                    // not an escape sequence: ESC itself, then the byte as it stands
                    flush();
                    control_out(0x1B);
                }
            } else if (state == st_switch) {
                designate(switching, intermediate, static_cast<unsigned char>(b));
                state = st_normal;
                continue;
            }
            if (b == 0x0E) {
                s.leftset = ch_g1;
            } else if (b == 0x0F) {
                s.leftset = ch_g0;
            } else if (b == 0x19) {
                shift = st_ss2;
            } else if (b == 0x1B) {
                state = st_escape;
            } else if (b == 0x8E || b == 0x8F) {
                // single shifts of the 8-bit form are dropped
            } else if (b < 0x20 || (b >= 0x80 && b < 0xA0)) {
                shift = st_lock;
                flush();
                control_out(b);
            } else {
                int32_t region;
                if (shift == st_lock) {
                    region = b < 0x80 ? s.leftset : s.rightset;
                    if (b >= 0x80) b -= 0x80;
                } else {
                    region = shift == st_ss2 ? ch_g2 : ch_g3;
                    if (b > 0x80) b -= 0x80;
                    shift = st_lock;
                }
                graphic(b, region);
            }
        }
        flush();
    }
};

void iso2022_map(const unsigned char *src, int32_t n, output &o, ch_map *map, bool reset) {
    iso2022 *d = new (std::nothrow) iso2022{map, map->u.iso, o, ch_charset(map->dstcs), {}, 0, ch_g0};
    if (!d) return;
    if (reset || (map->csflags & CH_FLAG_ISO2022_RESET)) d->reset();
    d->convert(src, n);
    delete d;
}

// --- Unicode transformation pairs ------------------------------------------------------------

enum form { F_UTF7, F_UTF7_IMAP, F_UTF8, F_UTF16 };
struct utf_pair {
    form from, to;
};
constexpr utf_pair UTF_PAIRS[12] = {
    {F_UTF7, F_UTF7_IMAP}, {F_UTF7, F_UTF8},      {F_UTF7, F_UTF16},     {F_UTF7_IMAP, F_UTF7},
    {F_UTF7_IMAP, F_UTF8}, {F_UTF7_IMAP, F_UTF16}, {F_UTF8, F_UTF7},     {F_UTF8, F_UTF7_IMAP},
    {F_UTF8, F_UTF16},     {F_UTF16, F_UTF7},     {F_UTF16, F_UTF7_IMAP}, {F_UTF16, F_UTF8},
};

// The strict UTF-8 reading of util_getutf8, inline: the code point at src[*i], advancing *i,
// or -1 for malformed or cut-off input (which ends the conversion).
inline int32_t read_utf8(const unsigned char *src, int32_t n, int32_t *i) {
    const unsigned char b = src[*i];
    if (b < 0x80) {
        ++*i;
        return b;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        if (*i + 1 >= n || (src[*i + 1] & 0xC0) != 0x80) return -1;
        const int32_t c = ((b & 0x1F) << 6) | (src[*i + 1] & 0x3F);
        *i += 2;
        return c;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (*i + 2 >= n) return -1;
        const unsigned char c1 = src[*i + 1], c2 = src[*i + 2];
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80) return -1;
        *i += 3;
        return ((b & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (*i + 3 >= n) return -1;
        const unsigned char c1 = src[*i + 1], c2 = src[*i + 2], c3 = src[*i + 3];
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return -1;
        *i += 4;
        return ((b & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
    }
    return -1;
}

// Converts from src[*i] while the output has room for the worst case (two bytes of output per
// input byte), with no capacity check per character; stops at malformed input (*i then points
// at it) or when the worst case no longer fits.
inline bool utf8_to_utf16_unchecked(const unsigned char *src, int32_t n, int32_t *pi, char *out,
                                    int32_t *plen, int32_t max) {
    int32_t i = *pi, len = *plen;
    const int64_t limit = max - 2 * static_cast<int64_t>(n - i); // room for all that is left
    bool ok = len <= limit;
    if (ok) {
        auto *o = reinterpret_cast<unsigned char *>(out + len);
        // Each step loads the next four bytes as one word and classifies the character by its
        // lead and continuation bits at once; only what the word tests cannot settle (the last
        // three bytes, malformed input) goes to the character reader.
        for (;;) {
            while (i + 4 <= n) {
                uint32_t w;
                std::memcpy(&w, src + i, 4);
                if ((w & 0x80u) == 0) {
#ifdef __SSE2__
                    if (i + 16 <= n) {
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
                        if (_mm_movemask_epi8(v) == 0) {
                            const __m128i zero = _mm_setzero_si128();
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi8(zero, v));
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16), _mm_unpackhi_epi8(zero, v));
                            i += 16;
                            o += 32;
                            continue;
                        }
                    }
#endif
                    if ((w & 0x80808080u) == 0) {
                        // four ASCII bytes: each becomes 00 xx
                        uint64_t x = w;
                        x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
                        x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
                        x <<= 8;
                        std::memcpy(o, &x, 8);
                        o += 8;
                        i += 4;
                        continue;
                    }
                    o[0] = 0;
                    o[1] = static_cast<unsigned char>(w);
                    o += 2;
                    i += 1;
                    continue;
                }
                if ((w & 0xC0E0u) == 0x80C0u) {
                    const uint32_t c = ((w & 0x1Fu) << 6) | ((w >> 8) & 0x3Fu);
                    if (c < 0x80) break; // over-long
                    o[0] = static_cast<unsigned char>(c >> 8);
                    o[1] = static_cast<unsigned char>(c);
                    o += 2;
                    i += 2;
                    continue;
                }
                if ((w & 0xC0C0F0u) == 0x8080E0u) {
                    const uint32_t c = ((w & 0x0Fu) << 12) | ((w >> 2) & 0xFC0u) | ((w >> 16) & 0x3Fu);
                    if (c < 0x800 || (c & 0xF800u) == 0xD800u) break; // over-long or a surrogate
                    o[0] = static_cast<unsigned char>(c >> 8);
                    o[1] = static_cast<unsigned char>(c);
                    o += 2;
                    i += 3;
                    continue;
                }
                if ((w & 0xC0C0C0F8u) == 0x808080F0u) {
                    const uint32_t c = ((w & 0x07u) << 18) | ((w << 4) & 0x3F000u) | ((w >> 10) & 0xFC0u) |
                                       ((w >> 24) & 0x3Fu);
                    if (c < 0x10000 || c > 0x10FFFF) break;
                    const uint32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + (c & 0x3FF);
                    o[0] = static_cast<unsigned char>(hi >> 8);
                    o[1] = static_cast<unsigned char>(hi);
                    o[2] = static_cast<unsigned char>(lo >> 8);
                    o[3] = static_cast<unsigned char>(lo);
                    o += 4;
                    i += 4;
                    continue;
                }
                break;
            }
            // one character by the reader, then back to the word steps
            if (i >= n) break;
            const int32_t at = i;
            const int32_t c = read_utf8(src, n, &i);
            if (c < 0) {
                i = at;
                ok = false;
                break;
            }
            if (c < 0x10000) {
                o[0] = static_cast<unsigned char>(c >> 8);
                o[1] = static_cast<unsigned char>(c);
                o += 2;
            } else {
                const int32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + (c & 0x3FF);
                o[0] = static_cast<unsigned char>(hi >> 8);
                o[1] = static_cast<unsigned char>(hi);
                o[2] = static_cast<unsigned char>(lo >> 8);
                o[3] = static_cast<unsigned char>(lo);
                o += 4;
            }
        }
        len = static_cast<int32_t>(reinterpret_cast<char *>(o) - out);
    }
    *pi = i;
    *plen = len;
    return ok;
}

void utf8_to_utf16(const unsigned char *src, int32_t n, output &o) {
    int32_t i = 0;
    char *out = o.dst;
    int32_t len = o.len;
    const int32_t max = o.max;
    if (utf8_to_utf16_unchecked(src, n, &i, out, &len, max) || i >= n) {
        o.len = len;
        return;
    }
    while (i < n) {
        const int32_t c = read_utf8(src, n, &i);
        if (c < 0) break;
        if (c < 0x10000) {
            if (len + 2 > max) break; // no unit is shorter than two bytes
            out[len] = static_cast<char>(c >> 8);
            out[len + 1] = static_cast<char>(c);
            len += 2;
        } else {
            if (len + 4 > max) continue; // dropped whole; a later single unit may still fit
            const int32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + (c & 0x3FF);
            out[len] = static_cast<char>(hi >> 8);
            out[len + 1] = static_cast<char>(hi);
            out[len + 2] = static_cast<char>(lo >> 8);
            out[len + 3] = static_cast<char>(lo);
            len += 4;
        }
    }
    o.len = len;
}

void utf_pair_convert(int32_t converter, const unsigned char *src, int32_t n, output &o) {
    const utf_pair p = UTF_PAIRS[converter - ch_use_utf7_to_utf7_imap];
    if (p.from == F_UTF8 && p.to == F_UTF16) return utf8_to_utf16(src, n, o);
    int32_t pos = 1, dstate = 0, bits = 0, bitcount = 0, estate = 0, buffer = 0;
    auto next = [&]() -> int32_t {
        switch (p.from) {
        case F_UTF7: return getutf7(src, n, &pos, &dstate, &bits, &bitcount);
        case F_UTF7_IMAP: return getutf7_imap(src, n, &pos, &dstate, &bits, &bitcount);
        case F_UTF8: return util_getutf8(src, n, &pos);
        case F_UTF16: return getutf16_be(src, n, &pos);
        }
        return -1;
    };
    auto put = [&](int32_t c) {
        switch (p.to) {
        case F_UTF7: catutf7(o.dst, &o.len, o.max, c, &estate, &buffer); break;
        case F_UTF7_IMAP: catutf7_imap(o.dst, &o.len, o.max, c, &estate, &buffer); break;
        case F_UTF8: util_catutf8(o.dst, &o.len, o.max, c); break;
        case F_UTF16: catutf16_be(o.dst, &o.len, o.max, c); break;
        }
    };
    for (int32_t c = next(); c >= 0; c = next()) put(c);
    if (p.to == F_UTF7 || p.to == F_UTF7_IMAP) put(-1);
}

} // namespace

void ch_apply_map(const char *srcadr, int32_t srclength, char *dstadr, int32_t *dstlength_,
                  int32_t dstmax_, ch_map *map) {
    if (!map || !dstlength_) return;
    const int32_t c = map->converter;
    if (c < 0 || c >= CH_CONVERTERS || c == ch_use_jis_to_euc || c == ch_use_utf8_to_2022_cn) return;
    const bool reset = dstmax_ < 0;
    const int32_t cap = dstmax_ == INT32_MIN ? INT32_MAX : (dstmax_ < 0 ? -dstmax_ : dstmax_);
    if (!dstadr || cap == 0) {
        *dstlength_ = 0;
        return;
    }
    const unsigned char *src = reinterpret_cast<const unsigned char *>(srcadr);
    const int32_t n = src && srclength > 0 ? srclength : 0;
    output o{dstadr, 0, cap};
    switch (c) {
    case ch_use_identity: {
        const int32_t k = n < cap ? n : cap;
        if (k > 0) std::memmove(dstadr, src, static_cast<size_t>(k));
        o.len = k;
        break;
    }
    case ch_use_restricted_identity:
        restricted_identity(src, n, o, map);
        break;
    case ch_use_trans_map:
        byte_machine(src, n, o, map);
        break;
    case ch_use_utf8_trans_map:
        utf8_machine(src, n, o, map);
        break;
    case ch_use_unicode_table:
        unicode_table(src, n, o, map);
        break;
    case ch_use_iso_2022_map:
        iso2022_map(src, n, o, map, reset);
        break;
    default:
        if (c >= ch_use_utf7_to_utf7_imap && c <= ch_use_utf16_to_utf8) {
            utf_pair_convert(c, src, n, o);
        } else {
            const ch_cjk_apply apply = ch_cjk_hooks().apply[c];
            if (!apply) return;
            apply(src, n, dstadr, &o.len, cap, map);
            if (o.len < 0) o.len = 0;
            if (o.len > cap) o.len = cap;
        }
    }
    *dstlength_ = o.len;
}

void ch_bigapply_map(const bigvstring *src, bigvstring *dst, ch_map *map) {
    if (!src || !dst) return;
    ch_apply_map(src->body, orve::cs_len(src), dst->body, &dst->length, 1024, map);
}
