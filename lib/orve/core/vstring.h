/* vstring.h - counted strings: set, copy, append with the silent cut, fold, hex digits, lines.
 *
 * Types are in <orve/orve_types.h>. Every operation here acts on its operands only, never
 * allocates (but vtext, which makes a std::string of the text), never fails and never reports:
 * text beyond the capacity C is cut off.
 *
 * Append rule (all cat* forms): n source characters, destination length L. When n < 1 or L >= C
 * nothing happens; otherwise min(n, C - L) characters are appended with one block move.
 * Positions are 1-based; length + 1 is the answer for "absent" / "past the end".
 *
 * NUL terminators: only the *initstrings forms (NUL-terminated sources) and the read*vstring
 * forms leave a NUL after the text, and only when the text is shorter than the capacity.
 * Everything else leaves the body past `length` alone.
 *
 * Traps: catbigvstring/cathugevstring take a vstring suffix and count a length word above 256
 * as 256; a negative length word counts as 0 everywhere.
 */
#ifndef ORVE_CORE_VSTRING_H
#define ORVE_CORE_VSTRING_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/vstring.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/casetables.h"

namespace orve {

// Copies n bytes from s to d, ranges that do not overlap: up to 32 bytes as a few fixed-size
// moves (overlapping head and tail moves), which beats both a libc call and the compiler's
// inline `rep movs` at the lengths counted strings mostly hold; longer moves call memcpy.
// Always inline, for the copies of short names and values in the parsers' inner steps.
[[gnu::always_inline]] inline void copy_bytes(char *d, const char *s, size_t n) {
    if (n > 32) {
        // Longer moves go to the C library's tuned memcpy. Hiding n from the optimiser keeps it
        // from inlining a `rep movs` sequence for a length it can prove is bounded.
        asm("" : "+r"(n));
        std::memcpy(d, s, n);
    } else if (n >= 16) {
        __builtin_memcpy(d, s, 16);
        __builtin_memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        __builtin_memcpy(d, s, 8);
        __builtin_memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        __builtin_memcpy(d, s, 4);
        __builtin_memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// copy_bytes for any ranges: overlapping ones go through memmove.
inline void block_move(char *d, const char *s, size_t n) {
    if (d < s + n && s < d + n) {
        std::memmove(d, s, n);
        return;
    }
    copy_bytes(d, s, n);
}

// Whether a[0..n) and b[0..n) hold the same bytes: up to 32 bytes as a few fixed-size loads
// (overlapping head and tail words, as block_move moves them), longer runs through memcmp.
[[gnu::always_inline]] inline bool same_bytes(const char *a, const char *b, size_t n) {
    auto differ = [a, b](size_t at, auto word) {
        decltype(word) x, y;
        __builtin_memcpy(&x, a + at, sizeof x);
        __builtin_memcpy(&y, b + at, sizeof y);
        return x != y;
    };
    if (n > 32) return std::memcmp(a, b, n) == 0;
    if (n >= 16)
        return !(differ(0, uint64_t{}) | differ(8, uint64_t{}) | differ(n - 16, uint64_t{}) |
                 differ(n - 8, uint64_t{}));
    if (n >= 8) return !(differ(0, uint64_t{}) | differ(n - 8, uint64_t{}));
    if (n >= 4) return !(differ(0, uint32_t{}) | differ(n - 4, uint32_t{}));
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Length of a counted string's text as a safe count: negative length words count as 0 and
// lengths above the capacity as the capacity.
template <int C> inline int32_t cs_len(const orve_counted_string<C> *s) {
    int32_t n = s->length;
    return n < 0 ? 0 : (n > C ? C : n);
}

// Sets `d` to n bytes at p, cut at the capacity; no terminator.
template <int C> inline void cs_set(orve_counted_string<C> *d, const char *p, int32_t n) {
    if (p == nullptr || n < 1) {
        d->length = 0;
        return;
    }
    if (n > C) n = C;
    block_move(d->body, p, static_cast<size_t>(n));
    d->length = n;
}

// Sets `d` from a NUL-terminated text, cut at the capacity; the NUL is copied when it fits.
template <int C> inline void cs_sets(orve_counted_string<C> *d, const char *p) {
    if (p == nullptr) {
        d->length = 0;
        d->body[0] = '\0';
        return;
    }
    size_t n = strnlen(p, C);
    block_move(d->body, p, n);
    if (n < static_cast<size_t>(C)) d->body[n] = '\0';
    d->length = static_cast<int32_t>(n);
}

// Appends n bytes at p under the append rule, moved by `Move`.
template <void (*Move)(char *, const char *, size_t), int C>
inline void cs_append_by(orve_counted_string<C> *d, const char *p, int32_t n) {
    int32_t l = d->length;
    if (n < 1 || l >= C) return;
    if (l < 0) l = 0;
    int32_t k = (n <= C - l) ? n : C - l;
    Move(d->body + l, p, static_cast<size_t>(k));
    d->length = l + k;
}

// Appends n bytes at p under the append rule.
template <int C> inline void cs_append(orve_counted_string<C> *d, const char *p, int32_t n) {
    cs_append_by<block_move>(d, p, n);
}

// cs_append of bytes that do not overlap the string appended to, without the overlap test:
// for steps that put pieces of one text after another several times a call.
template <int C> inline void cs_append_apart(orve_counted_string<C> *d, const char *p, int32_t n) {
    cs_append_by<copy_bytes>(d, p, n);
}

// Appends n bytes at p, each folded through `table`, under the append rule.
template <int C>
inline void cs_append_folded(orve_counted_string<C> *d, const char *p, int32_t n,
                             const unsigned char *table) {
    int32_t l = d->length;
    if (n < 1 || l >= C) return;
    if (l < 0) l = 0;
    int32_t k = (n <= C - l) ? n : C - l;
    char *out = d->body + l;
    for (int32_t i = 0; i < k; ++i)
        out[i] = static_cast<char>(table[static_cast<unsigned char>(p[i])]);
    d->length = l + k;
}

// Appends one byte while the string is below its capacity.
template <int C> inline void cs_catchar(orve_counted_string<C> *d, char c) {
    int32_t l = d->length < 0 ? 0 : d->length;
    if (l >= C) return;
    d->body[l] = c;
    d->length = l + 1;
}

// Reads one line after the first `inilen` characters; see readvstring.
template <int C> bool cs_readline(FILE *f, orve_counted_string<C> *vs, int32_t inilen);
// After cs_readline filled `line` (capacity - 1 characters, no line feed): the read may have
// stopped just before or inside the line's own end (a stored line of capacity - 2 characters
// with CR LF leaves its LF, one of capacity - 1 its CR LF). That end is taken now, so that it
// does not read back as an empty line of its own. True when no line end follows and the line
// goes on past the read; the stream then stands where the read left it.
template <int C> bool cs_line_goes_on(FILE *f, const orve_counted_string<C> *line);

// The text of a counted string as NUL-terminated C text in a caller buffer of `size` bytes.
template <int C>
inline const char *cs_cstr(const orve_counted_string<C> *s, char *buf, size_t size) {
    if (size == 0) return buf;
    size_t n = static_cast<size_t>(cs_len(s));
    if (n >= size) n = size - 1;
    std::memcpy(buf, s->body, n);
    buf[n] = '\0';
    return buf;
}

// The text of a counted string as a std::string: its cs_len characters.
template <int C> inline std::string vtext(const orve_counted_string<C> &s) {
    return std::string(s.body, static_cast<size_t>(cs_len(&s)));
}

} // namespace orve

namespace orve {
// White space as the text functions see it: a blank or a TAB.
inline bool is_white(char c) {
    return c == ' ' || c == '\t';
}
} // namespace orve

inline unsigned char lower_case(unsigned char c) {
    return ascii_convert_to_lowercase[c];
}
inline unsigned char upper_case(unsigned char c) {
    return ascii_convert_to_uppercase[c];
}

// The bytes of w whose low seven bits lie in first..last and whose high bit is clear: 0x20 in
// each such byte, 0 elsewhere (the high bit of a byte marks the range test, moved down to 0x20).
constexpr uint64_t case_bits_word(uint64_t w, unsigned char first, unsigned char last) {
    constexpr uint64_t ones = 0x0101010101010101ull, low7 = 0x7F7F7F7F7F7F7F7Full,
                       high = 0x8080808080808080ull;
    const uint64_t l7 = w & low7;
    const uint64_t at_least_first = l7 + ones * (0x80u - first);
    const uint64_t above_last = l7 + ones * (0x80u - last - 1u);
    return ((at_least_first & ~above_last & ~w) & high) >> 2;
}

// lower_case / upper_case applied to each of the 8 bytes of w.
constexpr uint64_t lower_case_word(uint64_t w) {
    return w | case_bits_word(w, 'A', 'Z');
}
constexpr uint64_t upper_case_word(uint64_t w) {
    return w & ~case_bits_word(w, 'a', 'z');
}
static_assert(lower_case_word(0x405A415B607A617Bull) == 0x407A615B607A617Bull);
static_assert(upper_case_word(0x405A415B607A617Bull) == 0x405A415B605A417Bull);

// dst[0..n) = each byte of src[0..n) folded, eight bytes at a time (the last word overlaps the
// one before it when n is not a multiple of 8), shorter texts byte by byte. dst is src or does
// not overlap it.
template <uint64_t (*Word)(uint64_t), unsigned char (*Byte)(unsigned char)>
inline void case_copy(char *dst, const char *src, int32_t n) {
    if (n < 8) {
        for (int32_t k = 0; k < n; ++k)
            dst[k] = static_cast<char>(Byte(static_cast<unsigned char>(src[k])));
        return;
    }
    auto fold = [&](int32_t k) {
        uint64_t w;
        std::memcpy(&w, src + k, 8);
        w = Word(w);
        std::memcpy(dst + k, &w, 8);
    };
    for (int32_t k = 0; k + 8 <= n; k += 8) fold(k);
    if (n % 8 != 0) fold(n - 8);
}
inline void lower_case_copy(char *dst, const char *src, int32_t n) {
    case_copy<lower_case_word, lower_case>(dst, src, n);
}
inline void upper_case_copy(char *dst, const char *src, int32_t n) {
    case_copy<upper_case_word, upper_case>(dst, src, n);
}

// Setting from raw text: <orve/vstring.h>.

// Copying whole strings; a null source empties the destination.
ORVE_API void copyvstring(vstring *dest, const vstring *source);
ORVE_API void copybigvstring(bigvstring *dest, const bigvstring *source);

// Appending one character.
ORVE_API void catchar(vstring *st, char c);
ORVE_API void bigcatchar(bigvstring *bst, char c);
ORVE_API void hugecatchar(hugevstring *hst, char c);

// Appending text under the append rule.
ORVE_API void catvstring(vstring *st, const vstring *suffix);
ORVE_API void catvstrings(vstring *st, const char *suffix);
ORVE_API void catnchar(vstring *vstr, const char *str, int32_t len);
ORVE_API void catshortvstring(vstring *st, const shortvstring *suffix);
ORVE_API void lowercatvstring(vstring *st, const vstring *suffix);
ORVE_API void uppercatvstring(vstring *st, const vstring *suffix);
ORVE_API void lowercatbigvstring(bigvstring *st, const vstring *suffix);
ORVE_API void uppercatbigvstring(bigvstring *st, const vstring *suffix);
ORVE_API void catbigvstring(bigvstring *st, const vstring *suffix);
ORVE_API void cathugevstring(hugevstring *st, const vstring *suffix);
ORVE_API void bigcatvstring(bigvstring *st, const bigvstring *suffix);
ORVE_API void bigcatvstrings(bigvstring *st, const char *suffix);
ORVE_API void hugecatvstring(hugevstring *st, const bigvstring *suffix);
ORVE_API void hugecatvstrings(hugevstring *st, const char *suffix);

// Appends a 32-character blank-padded channel name up to its first NUL or blank, never taking
// the destination past `maxlen` (at most 256).
ORVE_API void catchancode(vstring *st, int32_t maxlen, const char *chancode);

// Hexadecimal digits.
ORVE_API char convertic(int32_t i);
ORVE_API int32_t convertci(unsigned char ch);
ORVE_API int32_t converthi(const vstring *packet, int32_t pos);
ORVE_API void convertih(vstring *packet, int32_t pos, int32_t val);
ORVE_API extern const int32_t convertci_table[256];

// Streams: one write call of `length` characters, no line end, errors not reported.
ORVE_API void writevstring(FILE *f, const vstring *vs);
ORVE_API void writebigvstring(FILE *f, const bigvstring *vs);
ORVE_API void writehugevstring(FILE *f, const hugevstring *vs);

// Reads one line after the first `inilen` characters, at most C - 1 - inilen characters; a
// trailing line feed is dropped. False at end of file or on a read error (length unchanged).
// Longer lines come over several calls.
ORVE_API bool readvstring(FILE *f, vstring *vs, int32_t inilen);
ORVE_API bool readbigvstring(FILE *f, bigvstring *vs, int32_t inilen);
ORVE_API bool readhugevstring(FILE *f, hugevstring *vs, int32_t inilen);

#endif
