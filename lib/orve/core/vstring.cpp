/* vstring.cpp - the named counted-string operations over the templates of vstring.h.
 *
 * Each exported name is a thin wrapper so that C++ callers inside the library inline the
 * template and outside callers find a real symbol. Copies and appends are single block moves of
 * exactly the counted bytes; no operation reads past the source's counted length except the
 * NUL-terminated forms, which stop at the NUL or at the capacity.
 */
#include "core/vstring.h"

#include <array>

using namespace orve;

// The NUL scan stops at the capacity, so an unterminated source is read for at most that many
// bytes. A null val gives an empty string with a NUL in its first byte.
void shortinitstrings(shortvstring *st, const char *val) {
    cs_sets(st, val);
}
void initstrings(vstring *st, const char *val) {
    cs_sets(st, val);
}
void biginitstrings(bigvstring *st, const char *val) {
    cs_sets(st, val);
}
void hugeinitstrings(hugevstring *st, const char *val) {
    cs_sets(st, val);
}
// Copies by count, so NULs inside val are kept as text. A null val or a len below 1 sets the
// length to 0, and a len of 300 stores 256 characters.
void initstring(vstring *st, const char *val, int32_t len) {
    cs_set(st, val, len);
}
void biginitstring(bigvstring *st, const char *val, int32_t len) {
    cs_set(st, val, len);
}
void hugeinitstring(hugevstring *st, const char *val, int32_t len) {
    cs_set(st, val, len);
}

void copyvstring(vstring *dest, const vstring *source) {
    if (source == nullptr) {
        dest->length = 0;
        return;
    }
    // Copying a string onto itself changes nothing, so a length word outside 0..256 also stays as
    // it is.
    if (dest == source) return;
    cs_set(dest, source->body, cs_len(source));
}

void copybigvstring(bigvstring *dest, const bigvstring *source) {
    if (source == nullptr) {
        dest->length = 0;
        return;
    }
    if (dest == source) return;
    cs_set(dest, source->body, cs_len(source));
}

void catchar(vstring *st, char c) {
    cs_catchar(st, c);
}
void bigcatchar(bigvstring *bst, char c) {
    cs_catchar(bst, c);
}
void hugecatchar(hugevstring *hst, char c) {
    cs_catchar(hst, c);
}

// The suffix length is taken before st changes, so st may be its own suffix: "abc" becomes
// "abcabc".
void catvstring(vstring *st, const vstring *suffix) {
    cs_append(st, suffix->body, cs_len(suffix));
}
void catvstrings(vstring *st, const char *suffix) {
    // The scan limit is one above the capacity of 256. Scanning further could not change the
    // result, because the append cuts there anyway.
    if (suffix) cs_append(st, suffix, static_cast<int32_t>(strnlen(suffix, 257)));
}
void catnchar(vstring *vstr, const char *str, int32_t len) {
    if (str) cs_append(vstr, str, len);
}
void catshortvstring(vstring *st, const shortvstring *suffix) {
    cs_append(st, suffix->body, cs_len(suffix));
}
void lowercatvstring(vstring *st, const vstring *suffix) {
    cs_append_folded(st, suffix->body, cs_len(suffix), ascii_convert_to_lowercase);
}
void uppercatvstring(vstring *st, const vstring *suffix) {
    cs_append_folded(st, suffix->body, cs_len(suffix), ascii_convert_to_uppercase);
}
void lowercatbigvstring(bigvstring *st, const vstring *suffix) {
    cs_append_folded(st, suffix->body, cs_len(suffix), ascii_convert_to_lowercase);
}
void uppercatbigvstring(bigvstring *st, const vstring *suffix) {
    cs_append_folded(st, suffix->body, cs_len(suffix), ascii_convert_to_uppercase);
}
void catbigvstring(bigvstring *st, const vstring *suffix) {
    cs_append(st, suffix->body, cs_len(suffix));
}
void cathugevstring(hugevstring *st, const vstring *suffix) {
    cs_append(st, suffix->body, cs_len(suffix));
}
void bigcatvstring(bigvstring *st, const bigvstring *suffix) {
    cs_append(st, suffix->body, cs_len(suffix));
}
void bigcatvstrings(bigvstring *st, const char *suffix) {
    if (suffix) cs_append(st, suffix, static_cast<int32_t>(strnlen(suffix, 1025)));
}
void hugecatvstring(hugevstring *st, const bigvstring *suffix) {
    cs_append(st, suffix->body, cs_len(suffix));
}
void hugecatvstrings(hugevstring *st, const char *suffix) {
    if (suffix) cs_append(st, suffix, static_cast<int32_t>(strnlen(suffix, 4097)));
}

// With maxlen 10 and a current length of 8, the name "INBOUND" adds only "IN".
void catchancode(vstring *st, int32_t maxlen, const char *chancode) {
    if (maxlen > 256) maxlen = 256;
    int32_t l = st->length < 0 ? 0 : st->length;
    // Returns before any write, so a destination already at or past maxlen is not shortened.
    if (l >= maxlen || chancode == nullptr) return;
    int32_t i = 0;
    // A name that fills all 32 characters has no blank or NUL to end it, so the count must stop
    // the loop.
    while (i < 32 && l < maxlen) {
        char c = chancode[i];
        if (c == '\0' || c == ' ') break;
        st->body[l++] = c;
        ++i;
    }
    st->length = l;
}

namespace {
// Every entry starts as -3 (not a digit) and the digits of both cases then overwrite theirs, so
// the fill has to come first. '=' and '*' get negative values of their own, which callers can tell
// from a bad digit.
constexpr std::array<int32_t, 256> make_convertci() {
    std::array<int32_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = -3;
    for (int i = 0; i < 10; ++i) t['0' + i] = i;
    for (int i = 0; i < 6; ++i) {
        t['A' + i] = 10 + i;
        t['a' + i] = 10 + i;
    }
    t['='] = -1;
    t['*'] = -2;
    return t;
}
constexpr auto convertci_values = make_convertci();
} // namespace

// Spells out all 256 entries from the constexpr array, so the exported plain array is itself
// constant-initialised and can be read during static initialisation.
const int32_t convertci_table[256] = {
#define X(i) convertci_values[i]
#define X16(b)                                                                                     \
    X(b), X(b + 1), X(b + 2), X(b + 3), X(b + 4), X(b + 5), X(b + 6), X(b + 7), X(b + 8),          \
        X(b + 9), X(b + 10), X(b + 11), X(b + 12), X(b + 13), X(b + 14), X(b + 15)
    X16(0),   X16(16),  X16(32),  X16(48),  X16(64),  X16(80),  X16(96), X16(112), X16(128),
    X16(144), X16(160), X16(176), X16(192), X16(208), X16(224), X16(240)
#undef X16
#undef X
};

char convertic(int32_t i) {
    return (i >= 0 && i <= 15) ? "0123456789ABCDEF"[i] : '?';
}

int32_t convertci(unsigned char ch) {
    return convertci_table[ch];
}

// pos is the 1-based place of the high digit: "1F" at pos 1 gives 16 * 1 + 15 = 31.
int32_t converthi(const vstring *packet, int32_t pos) {
    // Out-of-range positions read as bad digits instead of reading outside the body.
    auto digit = [packet](int32_t p) -> int32_t {
        if (p < 1 || p > 257) return -3;
        // Without the cast, a byte above 0x7F would be a negative index where char is signed.
        return convertci_table[static_cast<unsigned char>(packet->body[p - 1])];
    };
    return 16 * digit(pos) + digit(pos + 1);
}

// 171 is written as "AB". From 256 up the high digit no longer fits and becomes '?', so 300 gives
// "?C". A pos below 1 appends the digits instead of overwriting.
void convertih(vstring *packet, int32_t pos, int32_t val) {
    char hi = convertic(val / 16);
    // Adding 16 keeps the remainder in 0..15 for negative values: -1 gives 15, hence 'F'.
    char lo = convertic(((val % 16) + 16) % 16);
    if (pos < 1) {
        catchar(packet, hi);
        catchar(packet, lo);
        return;
    }
    // Overwrites in place; positions beyond the body are not written.
    if (pos <= 257) packet->body[pos - 1] = hi;
    // The length word is not touched here, so digits written past it do not become part of the
    // text.
    if (pos + 1 <= 257) packet->body[pos] = lo;
}

void writevstring(FILE *f, const vstring *vs) {
    fwrite(vs->body, 1, static_cast<size_t>(cs_len(vs)), f);
}
void writebigvstring(FILE *f, const bigvstring *vs) {
    fwrite(vs->body, 1, static_cast<size_t>(cs_len(vs)), f);
}
void writehugevstring(FILE *f, const hugevstring *vs) {
    fwrite(vs->body, 1, static_cast<size_t>(cs_len(vs)), f);
}

namespace orve {
template <int C> bool cs_readline(FILE *f, orve_counted_string<C> *vs, int32_t inilen) {
    if (inilen < 0) inilen = 0;
    if (inilen >= C) return false; // no room for a single character
    char *start = vs->body + inilen;
    // The size passed to fgets includes its NUL, so with C = 256 and inilen 0 at most 255
    // characters arrive.
    if (fgets(start, C - inilen, f) == nullptr) return false;
    size_t n = strlen(start);
    // No line feed is found when the line was longer than the room or the file ended without one;
    // both still count as a successful read. A CR before the line feed stays in the text.
    if (n > 0 && start[n - 1] == '\n') {
        start[n - 1] = '\0';
        --n;
    }
    // The length is rebuilt from inilen, not from the old length word: inilen 3 and a line "xy"
    // give 5.
    vs->length = inilen + static_cast<int32_t>(n);
    return true;
}
// The template body is visible only in this source file, so a further capacity needs its own
// instantiation here.
template bool cs_readline(FILE *, orve_counted_string<256> *, int32_t);
template bool cs_readline(FILE *, orve_counted_string<1024> *, int32_t);
template bool cs_readline(FILE *, orve_counted_string<4096> *, int32_t);

template <int C> bool cs_line_goes_on(FILE *f, const orve_counted_string<C> *line) {
    // A read that consumed its line feed ends at C - 2 characters or fewer, so only a length of C
    // - 1 can mean that the line was cut.
    if (line->length != C - 1) return false;
    const int ch = getc(f);
    if (ch == '\n' || ch == EOF) return false;
    // This CR may begin a CR LF pair. If the text already ends in a CR, the pair could only have
    // been completed by a line feed, so a second CR belongs to the text.
    if (ch == '\r' && line->body[line->length - 1] != '\r') {
        // Two characters may have been read by the time the CR proves to be text, and ungetc
        // guarantees only one pushback, so the position is noted for a seek.
        const off_t after_cr = ftello(f);
        if (getc(f) == '\n') return false;
        // A CR of the text itself: the next read starts at it again.
        if (after_cr > 0) fseeko(f, after_cr - 1, SEEK_SET);
        return true;
    }
    ungetc(ch, f);
    return true;
}
template bool cs_line_goes_on(FILE *, const orve_counted_string<256> *);
template bool cs_line_goes_on(FILE *, const orve_counted_string<1024> *);
template bool cs_line_goes_on(FILE *, const orve_counted_string<4096> *);
} // namespace orve

bool readvstring(FILE *f, vstring *vs, int32_t inilen) {
    return cs_readline(f, vs, inilen);
}
bool readbigvstring(FILE *f, bigvstring *vs, int32_t inilen) {
    return cs_readline(f, vs, inilen);
}
bool readhugevstring(FILE *f, hugevstring *vs, int32_t inilen) {
    return cs_readline(f, vs, inilen);
}
