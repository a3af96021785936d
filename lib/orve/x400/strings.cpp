/* strings.cpp - X.400 character classes, the PrintableString escapes and the TeletexString
 * brace form.
 *
 * The class tables are built at compile time from the member lists. Every conversion builds its
 * result in a local buffer of the destination's capacity and stores it at the end, so the
 * destination may be the source.
 */
#include "x400/strings.h"

#include "core/compare.h"
#include "core/vstring.h"

#include <array>
#include <string_view>

namespace {

// Blank is the first of these ten. The view's length stops before the terminating NUL, so the
// search below does not find byte 0 and NUL counts as not printable.
constexpr std::string_view PLAIN_PUNCTUATION = " '+,-./:=?";

constexpr bool in_range(int c, char lo, char hi) {
    return c >= lo && c <= hi;
}
constexpr bool is_alpha(int c) {
    return in_range(c, 'A', 'Z') || in_range(c, 'a', 'z');
}
constexpr bool is_digit(int c) {
    return in_range(c, '0', '9');
}

// Calls the predicate once for each byte value at compile time. The index runs 0 to 255, so a
// lookup must go through unsigned char; a negative plain char would index outside the table.
template <class F> constexpr std::array<int32_t, 256> table_of(F member) {
    std::array<int32_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = member(c);
    return t;
}

// Three values rather than a yes or no: a string test accepts anything non-zero, while the
// conversions compare with X400_PLAIN_PRINTABLE so that the two brackets still get escaped.
constexpr auto PRINTABLE = table_of([](int c) -> int32_t {
    if (is_alpha(c) || is_digit(c) || PLAIN_PUNCTUATION.find(static_cast<char>(c)) !=
                                          std::string_view::npos)
        return X400_PLAIN_PRINTABLE;
    return (c == '(' || c == ')') ? X400_ESCAPE_BRACKET : 0;
});
constexpr auto NUMERIC = table_of([](int c) -> int32_t { return is_digit(c); });
constexpr auto ALPHA = table_of([](int c) -> int32_t { return is_alpha(c); });
constexpr auto HEX = table_of([](int c) -> int32_t {
    return is_digit(c) || in_range(c, 'A', 'F') || in_range(c, 'a', 'f');
});
constexpr auto ALNUM = table_of([](int c) -> int32_t { return is_alpha(c) || is_digit(c); });

// Counts the non-zero entries: 52 letters, 10 digits, 10 punctuation characters and 2 brackets
// make 74. A change to the member lists stops the build here until the count is changed too.
static_assert([] {
    int n = 0;
    for (int32_t v : PRINTABLE) n += v != 0;
    return n;
}() == 74, "the PrintableString repertoire, parentheses included");

// Stops at the first byte whose table value is 0; with length 0 the loop does not run and the
// answer is true.
bool all_in(const vstring *vs, const std::array<int32_t, 256> &t) {
    const int32_t n = orve::cs_len(vs);
    for (int32_t i = 0; i < n; ++i)
        if (t[static_cast<unsigned char>(vs->body[i])] == 0) return false;
    return true;
}

// The letter escape of a byte, or 0 when it has none.
char letter_escape(unsigned char c) {
    switch (c) {
    case '@': return 'a';
    case '%': return 'p';
    case '!': return 'b';
    case '"': return 'q';
    case '_': return 'u';
    case '(': return 'l';
    case ')': return 'r';
    default: return 0;
    }
}

// The byte a letter escape stands for (either case), or -1.
int letter_value(unsigned char c) {
    switch (lower_case(c)) {
    case 'a': return '@';
    case 'b': return '!';
    case 'p': return '%';
    case 'q': return '"';
    case 'u': return '_';
    case 'l': return '(';
    case 'r': return ')';
    default: return -1;
    }
}

void store(vstring *dst, const char *buf, int32_t n) {
    orve::cs_set(dst, buf, n);
}

} // namespace

int32_t x400_is_printablechar(unsigned char ch) {
    return PRINTABLE[ch];
}
bool x400_is_numericchar(unsigned char ch) {
    return NUMERIC[ch] != 0;
}
bool x400_is_alphachar(unsigned char ch) {
    return ALPHA[ch] != 0;
}
bool x400_is_hexchar(unsigned char ch) {
    return HEX[ch] != 0;
}
bool x400_is_alphanumericchar(unsigned char ch) {
    return ALNUM[ch] != 0;
}

bool x400_is_printablestring(const vstring *vs) {
    return all_in(vs, PRINTABLE);
}
bool x400_is_numericstring(const vstring *vs) {
    return all_in(vs, NUMERIC);
}
bool x400_is_alphastring(const vstring *vs) {
    return all_in(vs, ALPHA);
}
bool x400_is_hexstring(const vstring *vs) {
    return all_in(vs, HEX);
}
bool x400_is_alphanumericstring(const vstring *vs) {
    return all_in(vs, ALNUM);
}

// The lengths are compared first, so the loop can index both bodies with one counter.
bool x400_streq(const vstring *a, const vstring *b) {
    const int32_t n = orve::cs_len(a);
    if (n != orve::cs_len(b)) return false;
    for (int32_t i = 0; i < n; ++i)
        if (lower_case(static_cast<unsigned char>(a->body[i])) !=
            lower_case(static_cast<unsigned char>(b->body[i])))
            return false;
    return true;
}

// Folded bytes are compared unsigned, so bytes of 128 and up rank after all ASCII. When the common
// part is equal the shorter text ranks first: "AB" against "abc" gives -1.
int32_t x400_strrank(const char *a, int32_t na, const char *b, int32_t nb) {
    const int32_t n = na < nb ? na : nb;
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char ca = lower_case(static_cast<unsigned char>(a[i]));
        const unsigned char cb = lower_case(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

int32_t x400_strrank(const vstring *a, const vstring *b) {
    return x400_strrank(a->body, orve::cs_len(a), b->body, orve::cs_len(b));
}

// A three-state walk: label, digits, closed. "a-1(20)" and "()" pass; "a(2" ends in digits and
// fails, and "a(2)b" fails because nothing may follow the closing bracket.
bool x400_is_labelledinteger(const vstring *vs) {
    enum { label, digits, closed } state = label;
    const int32_t n = orve::cs_len(vs);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(vs->body[i]);
        switch (state) {
        case label:
            if (c == '(') state = digits;
            else if (!(c == '-' || in_range(c, '1', '9') || is_alpha(c))) return false;
            break;
        case digits:
            if (c == ')') state = closed;
            else if (!is_digit(c)) return false;
            break;
        case closed: return false;
        }
    }
    return state == closed;
}

int32_t x400_ascii_to_printablestring(vstring *dst, const vstring *src) {
    char out[256];
    int32_t len = 0;
    bool high = false;
    int32_t result = 1;
    const int32_t n = orve::cs_len(src);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src->body[i]);
        char enc[5];
        int32_t k = 0;
        // A high byte is left out and only noted, so the rest of the text is still converted; the
        // note becomes the -1 at the end.
        if (c >= 128) {
            high = true;
            continue;
        }
        // Asked before the table, so a bracket takes its letter form "(l)" or "(r)" and does not
        // fall through to the decimal form.
        if (const char e = letter_escape(c)) {
            enc[0] = '(';
            enc[1] = e;
            enc[2] = ')';
            k = 3;
        } else if (PRINTABLE[c] == X400_PLAIN_PRINTABLE) {
            enc[0] = static_cast<char>(c);
            k = 1;
        } else {
            // Always three digits, since the decoder counts them: "#" is 35 and becomes "(035)".
            enc[0] = '(';
            enc[1] = static_cast<char>('0' + c / 100);
            enc[2] = static_cast<char>('0' + c / 10 % 10);
            enc[3] = static_cast<char>('0' + c % 10);
            enc[4] = ')';
            k = 5;
        }
        // An encoding that does not fit whole is not written at all, and the text is cut there.
        if (len + k > 256) {
            result = 0;
            break;
        }
        for (int32_t j = 0; j < k; ++j) out[len++] = enc[j];
    }
    store(dst, out, len);
    return high ? -1 : result;
}

bool x400_printablestring_to_ascii(vstring *dst, const vstring *src) {
    // The state names what is expected next: after "(" a letter or the hundreds digit, then the
    // tens, the units and the closing bracket. A source byte adds at most one output byte, so the
    // output is never longer than the source.
    enum { normal, open, tens, units, close } state = normal;
    char out[256];
    int32_t len = 0;
    int32_t value = 0;
    const int32_t n = orve::cs_len(src);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src->body[i]);
        bool error = false;
        switch (state) {
        case normal:
            if (c == '(') state = open;
            else out[len++] = static_cast<char>(c);
            break;
        case open:
            if (const int v = letter_value(c); v >= 0) {
                out[len++] = static_cast<char>(v);
                state = close;
            } else if (is_digit(c)) {
                // "(064)" runs 0, then 60, then 64 and gives "@". The sum can reach 999, which is
                // why only its low eight bits are stored.
                value = (c - '0') * 100;
                state = tens;
            } else {
                error = true;
            }
            break;
        case tens:
            if (is_digit(c)) {
                value += (c - '0') * 10;
                state = units;
            } else {
                error = true;
            }
            break;
        case units:
            if (is_digit(c)) {
                out[len++] = static_cast<char>((value + (c - '0')) & 0xff);
                state = close;
            } else {
                error = true;
            }
            break;
        case close:
            if (c == ')') state = normal;
            else error = true;
            break;
        }
        if (error) {
            // Decoding went to the local buffer, so when both arguments are the same string it
            // still holds the undecoded text and needs no copy.
            if (dst != src) copyvstring(dst, src);
            return false;
        }
    }
    store(dst, out, len);
    return state == normal;
}

bool x400_teletexstring_to_ascii(vstring *dst, const vstring *src, int32_t flags) {
    bool result = true;
    // Has to run before anything is stored, because it reads the old content of dst. A match only
    // turns the result false; the conversion below is still carried out. The shortening is done on
    // a copy, so dst keeps its length for the append case.
    if (flags & X400_TELETEX_COMPARE) {
        vstring probe = *dst;
        if ((flags & X400_TELETEX_REPLACE) && probe.length > 0) --probe.length;
        vstring decoded;
        if (x400_printablestring_to_ascii(&decoded, &probe) && x400_streq(&decoded, src))
            result = false;
    }
    char out[256];
    int32_t len = 0;
    bool group = false;
    const int32_t n = orve::cs_len(src);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src->body[i]);
        // A plain character ends an open group first. Brackets are not plain here, so "(" is
        // written as "{040}".
        if (PRINTABLE[c] == X400_PLAIN_PRINTABLE) {
            if (group) {
                out[len++] = '}';
                group = false;
            }
            if (len < 256) out[len++] = static_cast<char>(c);
            else result = false;
        } else if (len < (group ? 251 : 252)) {
            if (!group) {
                out[len++] = '{';
                group = true;
            }
            out[len++] = static_cast<char>('0' + c / 100);
            out[len++] = static_cast<char>('0' + c / 10 % 10);
            out[len++] = static_cast<char>('0' + c % 10);
        } else {
            result = false;
        }
    }
    if (group) out[len++] = '}';
    if (flags & X400_TELETEX_REPLACE) {
        store(dst, out, len);
    } else {
        orve::cs_append(dst, out, len);
    }
    return result;
}

bool x400_ascii_to_teletexstring(vstring *dst, const vstring *src, int32_t src_start) {
    const int32_t n = orve::cs_len(src);
    // Turns the 1-based position into an offset; anything below 1 means the start. A position past
    // the end skips the loop and gives an empty dst and true.
    const int32_t from = src_start < 1 ? 0 : src_start - 1;
    char out[256];
    int32_t len = 0;
    bool group = false;
    int32_t digits = 0, value = 0;
    for (int32_t i = from; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src->body[i]);
        if (!group) {
            if (c == '{') group = true;
            else out[len++] = static_cast<char>(c);
        } else if (is_digit(c)) {
            value = value * 10 + (c - '0');
            // Digits are taken in threes without a separator, so "{065066}" gives "AB".
            if (++digits == 3) {
                out[len++] = static_cast<char>(value & 0xff);
                digits = value = 0;
            }
        } else if (c == '}' && digits == 0) {
            group = false;
        } else {
            store(dst, from < n ? src->body + from : nullptr, from < n ? n - from : 0);
            return false;
        }
    }
    store(dst, out, len);
    return !group;
}
