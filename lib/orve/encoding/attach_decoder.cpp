/* attach_decoder.cpp - the attachment forms of the streaming decoder: uuencode (codes 11 and
 * 14), BinHex 4.0 (15), btoa (16) and base85 (17), and their tables binhex_encoding,
 * binhex_decoding and maxbase85. Reached from decode_bigvstring through orve::attach_decode;
 * decoded bytes go through the decoder's own byte output (orve::decode_put_bytes), so the
 * terminator, line-length and mailbox rules are those of every other decoder.
 *
 * Framing by `first` (2 after encdec_init):
 *   uuencode waits for "begin " (any case); the name after the mode goes to `filename` ("file"
 *     is the empty name); "end" or a data line of count 0 ends the data. One line per call.
 *   BinHex: 2 waits for the introduction line, 1 for the first ":", then 0 and -1 are the
 *     run-length state (-1 after a 0x90); the byte last output is kept in `ck_sum`; ":" ends.
 *     One line per call; an unfinished group of characters is carried in `overflow`.
 *   btoa waits for "xbtoa Begin" (0) or "xbtoa5" (-1: lines give no output); "x" ends.
 *   base85 has no framing and accepts any cut of its input; "x" is skipped.
 * A group of five base85 digits above "s8W-!" (2^32 - 1) is dropped.
 * Status: always 9; characters outside an alphabet are skipped. The file name of a begin line
 * is outside input: it is only stored, never used here.
 */
#include "encoding/encdec.h"

#include "core/vstring.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned char BINHEX_MARK = 0x90;
constexpr unsigned char BINHEX_END = 0xFE;  // ":" in binhex_decoding
constexpr unsigned char BINHEX_SKIP = 0xFF; // not in the alphabet
constexpr char BINHEX_INTRO[] = "(This file must be converted with BinHex";
constexpr int32_t BINHEX_QUOTED_LINE = 64;
constexpr int32_t OUT_CHUNK = 1024;

constexpr bool binhex_char(int c) {
    return (c >= 33 && c <= 45) || (c >= 48 && c <= 54) || c == 56 || c == 57 ||
           (c >= 64 && c <= 78) || (c >= 80 && c <= 86) || (c >= 88 && c <= 91) ||
           (c >= 96 && c <= 102) || (c >= 104 && c <= 109) || (c >= 112 && c <= 114);
}

struct binhex_tables {
    std::array<unsigned char, 64> enc;
    std::array<unsigned char, 256> dec;
    constexpr binhex_tables() : enc(), dec() {
        int v = 0;
        for (int c = 0; c < 256; ++c) {
            dec[c] = BINHEX_SKIP;
            if (binhex_char(c)) {
                enc[v] = static_cast<unsigned char>(c);
                dec[c] = static_cast<unsigned char>(v++);
            }
        }
        dec[static_cast<unsigned char>(':')] = BINHEX_END;
    }
};
constexpr binhex_tables BINHEX{};
static_assert(BINHEX.enc[63] == 'r' && BINHEX.enc[0] == '!', "BinHex 4.0 alphabet");

bool starts_ci(const bigvstring *s, const char *text) {
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    if (orve::cs_len(s) < n) return false;
    for (int32_t i = 0; i < n; ++i)
        if (lower_case(static_cast<unsigned char>(s->body[i])) !=
            lower_case(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The length of a line without its line end.
int32_t text_length(const bigvstring *s) {
    int32_t n = orve::cs_len(s);
    if (n > 0 && s->body[n - 1] == '\n') --n;
    if (n > 0 && s->body[n - 1] == '\r') --n;
    return n;
}

struct attach_decoder {
    encdec_type *r;
    encdec_decode_writer writeline;
    void *context1;
    unsigned char out[OUT_CHUNK]; // left uninitialised: only nout bytes are ever read
    int32_t nout = 0;

    attach_decoder(encdec_type *rec, encdec_decode_writer w, void *ctx)
        : r(rec), writeline(w), context1(ctx) {}

    void flush() {
        if (nout > 0) orve::decode_put_bytes(r, context1, writeline, out, static_cast<size_t>(nout));
        nout = 0;
    }
    void put(unsigned char b) {
        if (nout == OUT_CHUNK) flush();
        out[nout++] = b;
    }
    void end_data() {
        flush();
        r->finished = 1;
        orve::decode_give_rest(r, context1, writeline);
    }

    // ---- uuencode
    void uu_begin(const bigvstring *src, int32_t n) {
        r->first = 0;
        // The name follows the mode and the blanks after it ("begin 644 x.bin" and
        // "begin 0644 x.bin" both name "x.bin").
        int32_t i = 6;
        while (i < n && src->body[i] == ' ') ++i;
        while (i < n && src->body[i] != ' ' && src->body[i] != '\t') ++i;
        while (i < n && (src->body[i] == ' ' || src->body[i] == '\t')) ++i;
        orve::cs_set(&r->filename, src->body + i, n - i);
        if (r->filename.length == 4 && std::memcmp(r->filename.body, "file", 4) == 0)
            r->filename.length = 0;
    }
    void uuencode(const bigvstring *src, bool last) {
        if (r->finished) return;
        const int32_t n = text_length(src);
        if (orve::cs_len(src) == 0 && !last) return;
        if (r->first != 0) {
            if (starts_ci(src, "begin ")) uu_begin(src, n);
            return;
        }
        if (starts_ci(src, "end")) return end_data();
        if (n > 0) {
            const int32_t count = (static_cast<unsigned char>(src->body[0]) - 32) & 63;
            if (count == 0) return end_data();
            const int32_t chars = (8 * count + 5) / 6;
            if (nout + 3 * 22 > OUT_CHUNK) flush();
            const auto *s = reinterpret_cast<const unsigned char *>(src->body) + 1;
            int32_t made = 0;
            // Whole groups of a line that holds all its characters: no bounds to check.
            if (n - 1 >= chars)
                for (; made + 3 <= count; made += 3, s += 4) {
                    const uint32_t v = (((s[0] - 32u) & 63u) << 18) | (((s[1] - 32u) & 63u) << 12) |
                                       (((s[2] - 32u) & 63u) << 6) | ((s[3] - 32u) & 63u);
                    out[nout] = static_cast<unsigned char>(v >> 16);
                    out[nout + 1] = static_cast<unsigned char>(v >> 8);
                    out[nout + 2] = static_cast<unsigned char>(v);
                    nout += 3;
                }
            // The rest, and lines whose trailing blanks were stripped: missing characters
            // count as blanks.
            auto val = [&](int32_t k) -> uint32_t {
                return k < n ? (static_cast<unsigned char>(src->body[k]) - 32u) & 63u : 0u;
            };
            for (int32_t k = 1 + 4 * (made / 3); k <= chars && made < count; k += 4) {
                const uint32_t v = (val(k) << 18) | (val(k + 1) << 12) | (val(k + 2) << 6) | val(k + 3);
                const unsigned char b[3] = {static_cast<unsigned char>(v >> 16),
                                            static_cast<unsigned char>(v >> 8),
                                            static_cast<unsigned char>(v)};
                for (int j = 0; j < 3 && made < count; ++j, ++made) put(b[j]);
            }
            flush();
        }
        if (last) end_data();
    }

    // ---- BinHex 4.0
    void hqx_byte(unsigned char b) {
        if (r->first == -1) {
            if (b == 0) {
                put(BINHEX_MARK);
                r->ck_sum = BINHEX_MARK;
            } else {
                const unsigned char kept = static_cast<unsigned char>(r->ck_sum);
                for (int k = 1; k < b; ++k) put(kept);
            }
            r->first = 0;
        } else if (b == BINHEX_MARK) {
            r->first = -1;
        } else {
            put(b);
            r->ck_sum = b;
        }
    }
    // Characters from p; false once ":" has ended the data.
    bool hqx_chars(const char *p, int32_t n, char *group, int32_t &g) {
        for (int32_t i = 0; i < n; ++i) {
            const unsigned char v = orve::binhex_decoding[static_cast<unsigned char>(p[i])];
            if (v == BINHEX_SKIP) continue;
            if (v == BINHEX_END) {
                uint32_t acc = 0;
                for (int32_t k = 0; k < 4; ++k)
                    acc = (acc << 6) | (k < g ? orve::binhex_decoding[static_cast<unsigned char>(group[k])] : 0);
                for (int32_t k = 0; k + 1 < g; ++k) hqx_byte(static_cast<unsigned char>(acc >> (16 - 8 * k)));
                g = 0;
                end_data();
                return false;
            }
            group[g++] = p[i];
            if (g == 4) {
                uint32_t acc = 0;
                for (int32_t k = 0; k < 4; ++k)
                    acc = (acc << 6) | orve::binhex_decoding[static_cast<unsigned char>(group[k])];
                hqx_byte(static_cast<unsigned char>(acc >> 16));
                hqx_byte(static_cast<unsigned char>(acc >> 8));
                hqx_byte(static_cast<unsigned char>(acc));
                g = 0;
            }
        }
        return true;
    }
    void binhex(const bigvstring *src, bool last) {
        if (r->finished) return;
        const int32_t n = orve::cs_len(src);
        int32_t from = 0;
        if (r->first == 2) {
            if (starts_ci(src, BINHEX_INTRO)) {
                r->first = 1;
                return;
            }
            if (text_length(src) != BINHEX_QUOTED_LINE || n == 0 || src->body[0] != '"') return;
            r->first = 1;
        }
        if (r->first == 1) {
            const void *colon = std::memchr(src->body, ':', static_cast<size_t>(n));
            if (colon == nullptr) return;
            from = static_cast<int32_t>(static_cast<const char *>(colon) - src->body) + 1;
            r->first = 0;
        }
        char group[4];
        int32_t g = std::min(orve::cs_len(&r->overflow), 3);
        std::memcpy(group, r->overflow.body, static_cast<size_t>(g));
        if (!hqx_chars(src->body + from, n - from, group, g)) return;
        flush();
        if (last)
            end_data(); // an unfinished group without its ":" is dropped
        else
            orve::cs_set(&r->overflow, group, g);
    }

    // ---- btoa and base85
    uint64_t acc = 0;
    int32_t digits = 0;
    bool at_max = true; // every digit so far equals maxbase85's at its place

    void a85_digit(int32_t d) {
        if (at_max) {
            const int32_t m = orve::maxbase85[digits] - '!';
            if (d > m) {
                acc = 0;
                digits = 0;
                return;
            }
            if (d < m) at_max = false;
        }
        acc = acc * 85 + static_cast<uint32_t>(d);
        if (++digits < 5) return;
        const uint32_t v = static_cast<uint32_t>(acc);
        put(static_cast<unsigned char>(v >> 24));
        put(static_cast<unsigned char>(v >> 16));
        put(static_cast<unsigned char>(v >> 8));
        put(static_cast<unsigned char>(v));
        acc = 0;
        digits = 0;
        at_max = true;
    }
    // An unfinished group of 2 to 4 digits gives digits - 1 bytes.
    void a85_complete() {
        if (digits >= 2) {
            uint64_t v = acc;
            for (int32_t k = digits; k < 5; ++k) v *= 85;
            v += (uint64_t(1) << (8 * (5 - digits))) - 1;
            if (v <= UINT32_MAX)
                for (int32_t k = 0; k + 1 < digits; ++k) put(static_cast<unsigned char>(v >> (24 - 8 * k)));
        }
        acc = 0;
        digits = 0;
        at_max = true;
    }
    // Characters from p; false once "x" has ended btoa data.
    bool a85_chars(const char *p, int32_t n, bool btoa) {
        for (int32_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= '!' && c <= 'u') {
                a85_digit(c - '!');
            } else if (c == 'z' || c == 'y') {
                if (digits == 0) {
                    const unsigned char b = c == 'z' ? 0 : ' ';
                    for (int k = 0; k < 4; ++k) put(b);
                }
            } else if (c == 'x' && btoa) {
                a85_complete();
                end_data();
                return false;
            }
        }
        return true;
    }
    void base85(const bigvstring *src, bool last, bool btoa) {
        if (r->finished) return;
        const int32_t n = orve::cs_len(src);
        if (btoa) {
            if (r->first > 0) {
                if (starts_ci(src, "xbtoa Begin")) {
                    r->first = 0;
                    r->filename.length = 0;
                } else if (starts_ci(src, "xbtoa5")) {
                    r->first = -1;
                    r->filename.length = 0;
                }
                return;
            }
            if (r->first < 0) return;
        }
        // The digits of an unfinished group come again from `overflow`.
        if (!a85_chars(r->overflow.body, std::min(orve::cs_len(&r->overflow), 4), btoa)) return;
        if (!a85_chars(src->body, n, btoa)) return;
        if (last) {
            a85_complete();
            end_data();
            return;
        }
        flush();
        // Save the digits of the unfinished group as characters.
        char d[4];
        uint64_t v = acc;
        for (int32_t k = digits - 1; k >= 0; --k) {
            d[k] = static_cast<char>('!' + v % 85);
            v /= 85;
        }
        orve::cs_set(&r->overflow, d, digits);
    }
};

} // namespace

namespace orve {

const std::array<unsigned char, 64> binhex_encoding = BINHEX.enc;
const std::array<unsigned char, 256> binhex_decoding = BINHEX.dec;
const char maxbase85[6] = "s8W-!";


bool is_attachment_decoder(int32_t code) {
    return code == ce_uuencode || code == ce_pathworks || code == ce_binhex || code == ce_btoa ||
           code == ce_base85;
}

void attach_decode(bigvstring *src, bool last, void *context1, encdec_decode_writer writeline,
                   encdec_type *r) {
    attach_decoder d(r, writeline, context1);
    switch (r->encoding) {
    case ce_uuencode:
    case ce_pathworks:
        d.uuencode(src, last);
        break;
    case ce_binhex:
        d.binhex(src, last);
        break;
    case ce_btoa:
        d.base85(src, last, true);
        break;
    case ce_base85:
        d.base85(src, last, false);
        break;
    default:
        break;
    }
    d.flush();
}

} // namespace orve
