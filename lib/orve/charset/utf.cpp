/* utf.cpp - UTF-16BE and UTF-7 readers and writers (see utf.h). */
#include "charset/utf.h"

#include <array>
#include <initializer_list>

namespace {

constexpr int32_t END = -1, MALFORMED = -3;
// `return d` in getutf7_form hands STAR and OTHER to the caller, so OTHER must keep the same value
// as MALFORMED and both must stay negative, apart from characters.
constexpr int8_t DASH = -1, STAR = -2, OTHER = -3;

constexpr std::array<int8_t, 256> make_table(const char *alphabet) {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = OTHER;
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    t['-'] = DASH;
    t['*'] = STAR;
    return t;
}
constexpr auto TABLE = make_table(CH_BASE64);
constexpr auto TABLE_IMAP = make_table(CH_BASE64_IMAP);

bool surrogate(int32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// What differs between the two UTF-7 forms; `table` must be the inverse of `alphabet`, or text
// written by one half would not be read back by the other.
struct utf7_form {
    char shift;
    const char *alphabet;
    const std::array<int8_t, 256> &table;
    bool imap;
};
constexpr utf7_form PLAIN{'+', CH_BASE64, TABLE, false};
constexpr utf7_form IMAP{'&', CH_BASE64_IMAP, TABLE_IMAP, true};

bool direct_in(const utf7_form &f, int32_t b) {
    if (b >= 0x20 && b <= 0x7E) return true;
    return !f.imap && (b == '\t' || b == '\r' || b == '\n');
}

// Returns one character per call, with the progress held by the caller, who starts with state 0.
// State 1 means just after the shift byte, 2 inside a base64 run, and 3 inside a run with a high
// surrogate waiting for its low one.
int32_t getutf7_form(const utf7_form &f, const unsigned char *in, int32_t length, int32_t *pos,
                     int32_t *state, int32_t *bits, int32_t *bitcount) {
    while (in != nullptr && *pos >= 1 && *pos <= length) {
        const unsigned char b = in[*pos - 1];
        if (*state == 0) {
            ++*pos;
            if (b == static_cast<unsigned char>(f.shift)) {
                *state = 1;
                continue;
            }
            return direct_in(f, b) ? b : MALFORMED;
        }
        if (*state == 1) {
            // The shift byte followed at once by "-" stands for itself, so "+-" reads as "+".
            if (b == '-') {
                ++*pos;
                *state = 0;
                return static_cast<unsigned char>(f.shift);
            }
            *bits = 0;
            *bitcount = 0;
            *state = 2;
        }
        const int8_t d = f.table[b];
        if (d < 0 && !f.imap && d != DASH) {
            // RFC 2152: any byte outside the alphabet ends the run and is read directly.
            const bool pending_high = *state == 3;
            *state = 0;
            if (pending_high) return MALFORMED;
            // The position has not moved, so the same byte is read again in state 0.
            continue;
        }
        ++*pos;
        if (d == DASH) {
            const bool pending_high = *state == 3;
            *state = 0;
            if (pending_high) return MALFORMED;
            continue;
        }
        // Only the IMAP form gets here: the byte is consumed and its negative table value
        // returned, while the run stays open and a waiting high surrogate is given up.
        if (d < 0) {
            if (*state == 3) *state = 2;
            return d;
        }
        // The accumulator holds at most 21 bits; a pending high surrogate's ten bits wait
        // above it (bits 21..30).
        const int32_t high = (*bits >> 21) & 0x3FF;
        int32_t acc = ((*bits & 0x1FFFFF) << 6) | d;
        *bitcount += 6;
        // Three digits give 18 bits, one unit and two bits left over. Digits 0, 6 and 4 make 388,
        // which shifted right by 2 is 0x61; eight digits yield exactly three units.
        if (*bitcount < 16) {
            *bits = (high << 21) | (acc & 0x1FFFFF);
            continue;
        }
        *bitcount -= 16;
        const int32_t unit = (acc >> *bitcount) & 0xFFFF;
        acc &= (1 << *bitcount) - 1;
        *bits = acc;
        if (*state == 2) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) return MALFORMED;
            // No character is complete yet: the ten payload bits are parked above the accumulator
            // and the loop goes on to the low surrogate.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                *bits = ((unit & 0x3FF) << 21) | acc;
                *state = 3;
                continue;
            }
            return unit;
        }
        *state = 2;
        // For D83D DE00 `high` is 0x3D, so the result is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return 0x10000 + ((high << 10) | (unit & 0x3FF));
        return MALFORMED;
    }
    return END;
}

// Checks no room; the callers have made sure of it beforehand.
void put(char *out, int32_t *length, char c) { out[(*length)++] = c; }

// Writes the pending bytes of an open run and the closing "-".
void close_run(const utf7_form &f, char *out, int32_t *length, int32_t *state, int32_t *buffer) {
    // The encoder state is 0 outside a run, 1 or 2 with that many bytes pending in the buffer, and
    // 3 in a run with none pending. One byte takes two digits and two bytes take three, filled up
    // with zero bits; state 3 needs only the "-".
    const int32_t b = *buffer;
    if (*state == 1) {
        put(out, length, f.alphabet[(b >> 2) & 63]);
        put(out, length, f.alphabet[(b << 4) & 63]);
    } else if (*state == 2) {
        put(out, length, f.alphabet[(b >> 10) & 63]);
        put(out, length, f.alphabet[(b >> 4) & 63]);
        put(out, length, f.alphabet[(b << 2) & 63]);
    }
    put(out, length, '-');
    *state = 0;
    *buffer = 0;
}

void base64_byte(const utf7_form &f, char *out, int32_t *length, int32_t *state, int32_t *buffer,
                 int32_t byte) {
    *buffer = (*buffer << 8) | byte;
    // The third byte completes a group of four digits. From state 3 the count reaches 4, which is
    // brought back to 1, so a new group starts within the same run.
    ++*state;
    if (*state == 3) {
        const int32_t b = *buffer;
        for (int shift : {18, 12, 6, 0}) put(out, length, f.alphabet[(b >> shift) & 63]);
        *buffer = 0;
        *state = 3;
        return;
    }
    if (*state > 3) *state -= 3;
}

// Bytes that closing a run writes in each encoder state.
constexpr int32_t CLOSE_COST[4] = {0, 3, 4, 1};

// The room a character takes with the closing of the run after it, so that the final -1
// call can always close the run: `bytes` UTF-16 bytes into base64, or `direct` bytes written
// after closing.
int32_t room_needed(bool base64, int32_t need, int32_t state) {
    if (!base64) return CLOSE_COST[state] + need;
    // Here `need` only tells the kinds apart: 4 is one UTF-16 unit, anything else a surrogate
    // pair.
    const int32_t bytes = need == 4 ? 2 : 4;
    int32_t written = state == 0 ? 1 : 0;
    // U+00E9 outside a run costs the shift byte, no full group, and 4 for closing with two bytes
    // pending: 5 in all.
    int32_t s = state == 0 ? 3 : state;
    for (int32_t i = 0; i < bytes; i++) {
        ++s;
        if (s == 3) written += 4;
        if (s > 3) s -= 3;
    }
    return written + CLOSE_COST[s];
}

void catutf7_form(const utf7_form &f, char *out, int32_t *length, int32_t max, int32_t c,
                  int32_t *state, int32_t *buffer) {
    if (out == nullptr || length == nullptr || *length < 0) return;
    enum { CLOSE, DIRECT, ESCAPED, UNIT, PAIR } kind;
    int32_t need;
    // The caller must end the text with c = -1, or the last pending bytes are never written;
    // outside a run that call does nothing.
    if (c == -1) {
        if (*state == 0) return;
        kind = CLOSE;
        need = 0;
    } else if (c < 0 || surrogate(c) || c >= 0x110000) {
        return;
    } else if (c == f.shift) {
        // Tested before the direct range, which also contains the shift character.
        kind = ESCAPED;
        need = 2;
    } else if (c >= 0x20 && c <= 0x7E && (f.imap || (c != '\\' && c != '~'))) {
        kind = DIRECT;
        need = 1;
    } else if (c < 0x10000) {
        kind = UNIT;
        need = 4;
    } else {
        kind = PAIR;
        need = 7;
    }
    // A character that does not fit is dropped before anything is changed, so the output and the
    // run stay valid and can still be closed.
    if (static_cast<int64_t>(*length) + room_needed(kind == UNIT || kind == PAIR, need, *state) > max)
        return;
    const bool base64 = kind == UNIT || kind == PAIR;
    if (base64 && *state == 0) {
        put(out, length, f.shift);
        *buffer = 0;
        *state = 3;
    } else if (!base64 && *state != 0) {
        close_run(f, out, length, state, buffer);
    }
    switch (kind) {
    case CLOSE:
        return;
    case DIRECT:
        put(out, length, static_cast<char>(c));
        return;
    case ESCAPED:
        put(out, length, f.shift);
        put(out, length, '-');
        return;
    case UNIT:
        base64_byte(f, out, length, state, buffer, c >> 8);
        base64_byte(f, out, length, state, buffer, c & 0xFF);
        return;
    case PAIR: {
        // U+1F600 becomes D83D DE00. The low half needs no subtraction, as 0x10000 has no bits
        // among the lowest ten.
        const int32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + (c & 0x3FF);
        for (int32_t u : {hi, lo}) {
            base64_byte(f, out, length, state, buffer, u >> 8);
            base64_byte(f, out, length, state, buffer, u & 0xFF);
        }
        return;
    }
    }
}

} // namespace

const int8_t base64_decoding[256] = {
#define ROW(i) TABLE[i], TABLE[i + 1], TABLE[i + 2], TABLE[i + 3]
#define R16(i) ROW(i), ROW(i + 4), ROW(i + 8), ROW(i + 12)
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)};
#undef ROW
// R16 expands ROW where it is used, so redefining ROW is enough to fill the second table from
// TABLE_IMAP.
#define ROW(i) TABLE_IMAP[i], TABLE_IMAP[i + 1], TABLE_IMAP[i + 2], TABLE_IMAP[i + 3]
const int8_t base64_decoding_imap[256] = {
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)};
#undef ROW
#undef R16

void catutf16_be(char *outstradr, int32_t *outstrlength, int32_t outstrmax, int32_t c) {
    if (outstradr == nullptr || outstrlength == nullptr || *outstrlength < 0) return;
    if (c < 0 || surrogate(c) || c >= 0x110000) return;
    const int32_t n = c < 0x10000 ? 2 : 4;
    // A surrogate pair is written whole or not at all.
    if (static_cast<int64_t>(*outstrlength) + n > outstrmax) return;
    if (n == 4) {
        const int32_t hi = 0xD800 + ((c - 0x10000) >> 10), lo = 0xDC00 + (c & 0x3FF);
        put(outstradr, outstrlength, static_cast<char>(hi >> 8));
        put(outstradr, outstrlength, static_cast<char>(hi & 0xFF));
        // The low surrogate then goes out through the same two writes as a single unit.
        c = lo;
    }
    put(outstradr, outstrlength, static_cast<char>(c >> 8));
    put(outstradr, outstrlength, static_cast<char>(c & 0xFF));
}

int32_t getutf16_be(const unsigned char *in, int32_t length, int32_t *pos) {
    auto unit = [&](int32_t *u) {
        // Both bytes of a unit must be there; an odd last byte reads as END and leaves the
        // position on it.
        if (in == nullptr || *pos < 1 || static_cast<int64_t>(*pos) + 1 > length) return false;
        *u = (in[*pos - 1] << 8) | in[*pos];
        *pos += 2;
        return true;
    };
    int32_t u = 0, v = 0;
    if (!unit(&u)) return END;
    if (!surrogate(u)) return u;
    if (u >= 0xDC00) return MALFORMED;
    if (!unit(&v)) return END;
    // The second unit is already consumed, so the next call goes on after it.
    if (v < 0xDC00 || v > 0xDFFF) return MALFORMED;
    return 0x10000 + (((u & 0x3FF) << 10) | (v & 0x3FF));
}

void catutf7(char *o, int32_t *l, int32_t m, int32_t c, int32_t *state, int32_t *buffer) {
    catutf7_form(PLAIN, o, l, m, c, state, buffer);
}
void catutf7_imap(char *o, int32_t *l, int32_t m, int32_t c, int32_t *state, int32_t *buffer) {
    catutf7_form(IMAP, o, l, m, c, state, buffer);
}
int32_t getutf7(const unsigned char *in, int32_t n, int32_t *pos, int32_t *state, int32_t *bits,
                int32_t *bitcount) {
    return getutf7_form(PLAIN, in, n, pos, state, bits, bitcount);
}
int32_t getutf7_imap(const unsigned char *in, int32_t n, int32_t *pos, int32_t *state,
                     int32_t *bits, int32_t *bitcount) {
    return getutf7_form(IMAP, in, n, pos, state, bits, bitcount);
}
