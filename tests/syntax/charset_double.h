// charset_double.h - a stand-in for the charset layer over glibc iconv, registered through
// he_set_charset_routines: five charsets (ISO-2022-JP of the escape-sequence kind), breaks only
// on character and shift-sequence boundaries, and conversion maps that hold an iconv descriptor.
#ifndef ORVE_TESTS_SYNTAX_CHARSET_DOUBLE_H
#define ORVE_TESTS_SYNTAX_CHARSET_DOUBLE_H

#include "core/vstring.h"
#include "syntax/encoded_words.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <strings.h>

#include <string>
#include <string_view>

namespace charset_double {

// Looks charsets up in a small fixed table and converts text between them with iconv, offered to
// the charset layer as a set of routines. Lookups give a one-based table index, which break_ok and
// build_map take back. A map goes through new_map, build_map, apply_map, dispose_map and free_map
// in that order, all working on one heap holder that owns the iconv descriptor. install registers
// the whole set, and convert stands apart from it as an independent check.
struct entry {
    const char *name;
    const char *alias;
    int32_t kind;
};
inline constexpr entry table[] = {
    {"US-ASCII", "ASCII", 0},   {"ISO-8859-1", "LATIN1", 0}, {"ISO-8859-2", "LATIN2", 0},
    {"UTF-8", "UTF8", 0},       {"ISO-2022-JP", "CSISO2022JP", 2},
};
inline constexpr int32_t count = sizeof table / sizeof table[0];
enum : int32_t { ascii = 1, latin1 = 2, latin2 = 3, utf8 = 4, iso2022jp = 5 };

inline int32_t find(std::string_view n, int32_t *kind) {
    for (int32_t i = 0; i < count; ++i) {
        for (const char *s : {table[i].name, table[i].alias})
            if (n.size() == std::strlen(s) && strncasecmp(n.data(), s, n.size()) == 0) {
                if (kind) *kind = table[i].kind;
                return i + 1;
            }
    }
    return -1;
}
inline int32_t find_charset(const vstring *name, int32_t *kind) {
    return find(std::string_view(name->body, static_cast<size_t>(orve::cs_len(name))), kind);
}
inline bool break_ok(const char *body, int32_t length, unsigned char nextch, int32_t index) {
    if (length < 1 || index < 0) return true;
    // UTF-8 continuation bytes have 10 as their top bits, so a break before 0xA9 in the pair C3 A9
    // is refused, while one before C3 is allowed.
    if (index == utf8) return (nextch & 0xC0) != 0x80;
    if (index == iso2022jp) {
        // Only in the single-byte mode and not inside an escape sequence.
        bool twobyte = false;
        for (int32_t i = 0; i < length; ++i) {
            if (body[i] != '\x1b') continue;
            // The scan takes an escape sequence as three bytes. When fewer lie before the break,
            // as with ESC $ at the end, breaking would cut the sequence in two.
            if (i + 2 >= length) return false;
            twobyte = body[i + 1] == '$';
            i += 2;
        }
        return !twobyte;
    }
    return true;
}
inline bool equal(const vstring *a, const vstring *b) {
    std::string_view x(a->body, static_cast<size_t>(orve::cs_len(a)));
    std::string_view y(b->body, static_cast<size_t>(orve::cs_len(b)));
    const int32_t i = find(x, nullptr);
    // Aliases meet in the index: "latin1" and "ISO-8859-1" both give 2. Names outside the table
    // can only match each other letter by letter, ignoring case.
    if (i >= 1) return i == find(y, nullptr);
    return x.size() == y.size() && strncasecmp(x.data(), y.data(), x.size()) == 0;
}
// The double's map: an iconv descriptor behind the charset layer's opaque map pointer.
struct holder {
    iconv_t cd = nullptr;
};
inline holder *held(ch_map *map) { return reinterpret_cast<holder *>(map); }
inline ch_map *new_map() { return reinterpret_cast<ch_map *>(new holder); }
inline void free_map(ch_map *map) { delete held(map); }

inline int builds = 0;
inline int32_t build_map(int32_t src, int32_t dst, ch_map *map, int32_t) {
    if (src < 1 || src > count || dst < 1 || dst > count) return 0x80 | 0x4a;
    // iconv_open takes the target charset first, the reverse of this routine's parameters.
    iconv_t cd = iconv_open(table[dst - 1].name, table[src - 1].name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0x80 | 0x4a;
    held(map)->cd = cd;
    // Counts only descriptors really opened, so a test can tell a reused map from a new one.
    ++builds;
    return 9;
}
inline void apply_map(const char *src, int32_t n, char *dst, int32_t *dstlength, int32_t dstmax,
                      ch_map *map) {
    iconv_t cd = held(map)->cd;
    // A negative dstmax means a fresh text: the descriptor's shift state is reset and the
    // magnitude becomes the capacity. A positive one carries on from the state of the previous
    // call.
    if (dstmax < 0) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const int32_t cap = dstmax < 0 ? -dstmax : dstmax;
    char *in = const_cast<char *>(src);
    size_t inleft = static_cast<size_t>(n);
    // Output is appended after the *dstlength bytes already there, and these count against the
    // capacity.
    char *out = dst + *dstlength;
    size_t outleft = static_cast<size_t>(cap - *dstlength);
    while (inleft > 0 && iconv(cd, &in, &inleft, &out, &outleft) == static_cast<size_t>(-1)) {
        // Only an invalid sequence is replaced, one input byte by one '?'. A sequence cut off at
        // the end of the input or a full output buffer ends the loop.
        if (errno != EILSEQ || outleft == 0) break;
        *out++ = '?';
        --outleft;
        ++in;
        --inleft;
    }
    *dstlength = static_cast<int32_t>(out - dst);
}
inline void dispose_map(ch_map *map) {
    // The null check lets a map be disposed of before it was built, or twice.
    if (held(map)->cd) iconv_close(held(map)->cd);
    held(map)->cd = nullptr;
}

inline void install() {
    he_charset_routines r{find_charset, break_ok, equal, build_map, apply_map, dispose_map, new_map, free_map};
    he_set_charset_routines(&r);
}

// Converts text between two charsets with iconv (the oracle side).
inline std::string convert(const std::string &text, const char *from, const char *to) {
    iconv_t cd = iconv_open(to, from);
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size();
    char *o = out.data();
    size_t oleft = out.size();
    iconv(cd, &in, &inleft, &o, &oleft);
    // The call without input writes any closing shift sequence, which ISO-2022-JP needs to end in
    // its single-byte mode.
    iconv(cd, nullptr, nullptr, &o, &oleft);
    iconv_close(cd);
    out.resize(out.size() - oleft);
    return out;
}

} // namespace charset_double

#endif
