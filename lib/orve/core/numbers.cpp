/* numbers.cpp - number and word scanners over counted strings; integer and real formatters.
 *
 * Holds: getnum, getreal, getstr; catinteger, bigcatinteger, hugecatinteger, catunsigned,
 * bigcatunsigned, catreal, bigcatreal.
 * Results: the scanners return true when the item ended at a byte of the terminator set or at
 * the end of the line; on overflow, a bad radix or an out-of-range real they return false
 * with the out value unchanged. The formatters never fail.
 * Limits: scans stop at the counted length (a length word outside 0..256 is clamped); digit
 * accumulation is checked before every step, and real exponents are kept in 64 bits so that
 * exponent text near 2^31 cannot overflow; padding is never longer than the room left.
 * NUL-terminated: nothing.
 * Traps: white space is exactly blank and TAB. A position below 1 is read as 1. The magnitude
 * limits of getreal are those of single precision, although the value is a double.
 */
#include "core/numbers.h"

#include "core/blanks.h"

#include "core/vstring.h"

#include <cmath>
#include <cstdlib>

namespace {

using orve::byte_set;
using orve::cs_len;

constexpr int32_t int32_max = 2147483647;

// Advances *pos over white space; a position below 1 reads as the first character.
bool skip_leading_white(const vstring *line, int32_t *pos) {
    if (*pos < 1) *pos = 1;
    return skipwhitespace(line, pos);
}

// Reads bytes at a 1-based position that it advances; past the end it yields a blank, leaves
// the position alone and records that the scan ran off the end.
struct scanner {
    const vstring *line;
    int32_t *pos;
    int32_t len;
    bool exhausted = false;

    unsigned char next() {
        if (*pos > len) {
            exhausted = true;
            return ' ';
        }
        return static_cast<unsigned char>(line->body[(*pos)++ - 1]);
    }
};

// Value of c as a digit of `radix` (2..36), or -1 when it is none; letters of either case.
int digit_of(unsigned char c, int32_t radix) {
    int d;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        d = c - 'A' + 10;
    } else {
        return -1;
    }
    return d < radix ? d : -1;
}

// 10^e for e >= 0: factors of 10^32 while e exceeds 63, then 10^(2^b) for each set bit b.
double power_of_ten(int64_t e) {
    constexpr double factor[6] = {1e1, 1e2, 1e4, 1e8, 1e16, 1e32};
    double p = 1.0;
    while (e > 63) {
        p *= 1e32;
        e -= 32;
    }
    for (int b = 0; b < 6; ++b)
        if ((e >> b) & 1) p *= factor[b];
    return p;
}

constexpr double log10_e = 0.4342944819032518;

} // namespace

bool getnum(const vstring *line_, int32_t *ptr_, int32_t *val, const byte_set &terms) {
    const int32_t word = *ptr_;
    const bool signs = (word & 512) == 0;
    const bool radix_form = (word & 1024) == 0;
    *ptr_ = word & 511;
    if (!skip_leading_white(line_, ptr_)) return false;

    scanner in{line_, ptr_, cs_len(line_)};
    unsigned char c = in.next();
    int64_t base = 10;
    for (;;) {
        if (std::llabs(base) < 2 || std::llabs(base) > 36) return false;
        const int64_t radix = base;
        const int32_t mag = static_cast<int32_t>(std::llabs(radix));
        int64_t value = 0;
        int64_t sign = 1;
        if (signs) {
            while (c == '-' || c == '+') {
                if (c == '-') sign = -sign;
                c = in.next();
            }
        }
        for (;;) {
            if (c != '_') {
                int d = digit_of(c, mag);
                if (d < 0) break;
                if (std::llabs(value) > (int32_max - d) / mag) return false;
                value = value * radix + d;
            }
            c = in.next();
        }
        base = value * sign;
        if (radix_form && c == '%') {
            c = in.next();
            continue;
        }
        break;
    }
    *val = static_cast<int32_t>(base);
    return in.exhausted || terms.has(c);
}

bool getreal(const vstring *line_, int32_t *ptr_, double *val, const byte_set &terms) {
    double mantissa = 0.0;
    double sign = 1.0;
    int64_t exponent = 0;
    if (!skip_leading_white(line_, ptr_)) return false;

    scanner in{line_, ptr_, cs_len(line_)};
    unsigned char c = in.next();
    while (c == '-' || c == '+') {
        if (c == '-') sign = -sign;
        c = in.next();
    }
    auto is_digit = [](unsigned char ch) { return ch >= '0' && ch <= '9'; };
    while (is_digit(c) || c == '_') {
        if (c != '_') {
            if (mantissa < 1.0e7) {
                mantissa = mantissa * 10.0 + (c - '0');
            } else {
                ++exponent; // dropped digit keeps its place
            }
        }
        c = in.next();
    }
    if (c == '.') {
        c = in.next();
        while (is_digit(c) || c == '_') {
            if (c != '_' && mantissa < 1.0e7) {
                mantissa = mantissa * 10.0 + (c - '0');
                --exponent;
            }
            c = in.next();
        }
    }
    bool ended = in.exhausted || terms.has(c);
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q') {
        c = in.next();
        if (in.exhausted) return false;
        const bool minus = c == '-';
        if (c == '-' || c == '+') {
            // the digits begin after the sign, where the position now is
        } else if (is_digit(c) || c == '_') {
            --*ptr_; // the digits begin at this byte
        } else {
            return false;
        }
        int32_t n = 0;
        if (!getnum(line_, ptr_, &n, terms)) return false;
        exponent += minus ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
        ended = true; // getnum stopped at a terminator or at the end
    }

    double result = 0.0;
    if (mantissa != 0.0) {
        double m = std::log(mantissa) * log10_e + static_cast<double>(exponent);
        if (m > 38.2304489 || m < -37.9299621) return false;
        if (exponent < 0) {
            if (exponent < -37) {
                mantissa /= power_of_ten(38);
                exponent += 38;
            }
            result = sign * mantissa / power_of_ten(-exponent);
        } else if (exponent == 0) {
            result = sign * mantissa;
        } else {
            if (exponent >= 38) {
                mantissa *= power_of_ten(38);
                exponent -= 38;
            }
            result = sign * mantissa * power_of_ten(exponent);
        }
    }
    *val = result;
    return ended;
}

void getstr(const vstring *line, int32_t *ptr, vstring *val, const byte_set &terms) {
    skip_leading_white(line, ptr);
    val->length = 0;
    const int32_t len = cs_len(line);
    while (*ptr <= len) {
        unsigned char c = static_cast<unsigned char>(line->body[(*ptr)++ - 1]);
        if (terms.has(c)) break;
        orve::cs_catchar(val, static_cast<char>(c));
    }
}

namespace {

// Appends n copies of c, never more than the room left (the rest would be dropped anyway).
template <int C> void cat_repeat(orve_counted_string<C> *s, char c, int64_t n) {
    if (n > C) n = C;
    for (int64_t k = 0; k < n; ++k) orve::cs_catchar(s, c);
}

// Lays out digit values (least significant first) with the sign and padding rules of
// catinteger and catunsigned.
template <int C>
void cat_digits(orve_counted_string<C> *s, const int *digits, int nd, bool minus, int32_t pad) {
    char text[72];
    int nt = 0;
    for (int k = nd - 1; k >= 0; --k)
        text[nt++] = static_cast<char>(digits[k] < 10 ? '0' + digits[k] : 'a' + digits[k] - 10);
    const int64_t width = std::llabs(static_cast<int64_t>(pad));
    const bool leading_letter = digits[nd - 1] >= 10;
    bool zero_prefix = (pad == 0 || width < nd) && leading_letter;
    const int64_t count = nd + (zero_prefix ? 1 : 0);
    if (pad < 0) cat_repeat(s, ' ', width - count - (minus ? 1 : 0));
    if (minus) orve::cs_catchar(s, '-');
    if (pad > 0) cat_repeat(s, '0', width - count - (minus ? 1 : 0));
    if (zero_prefix) orve::cs_catchar(s, '0');
    for (int k = 0; k < nt; ++k) orve::cs_catchar(s, text[k]);
}

template <int C> void cat_integer(orve_counted_string<C> *s, int32_t x, int32_t base, int32_t pad) {
    int64_t b = base;
    if (std::llabs(b) < 2 || std::llabs(b) >= 37) b = 10;
    int digits[72];
    int nd = 0;
    bool minus = false;
    if (b > 0) {
        minus = x < 0;
        int64_t t = x > 0 ? -static_cast<int64_t>(x) : static_cast<int64_t>(x); // t <= 0
        do {
            int64_t q = t / b;
            digits[nd++] = static_cast<int>(q * b - t);
            t = q;
        } while (t != 0);
    } else {
        // Negative base: remainders made non-negative; no sign is ever written.
        int64_t v = x;
        do {
            int64_t r = v % b;
            if (r < 0) r -= b;
            digits[nd++] = static_cast<int>(r);
            v = (v - r) / b;
        } while (v != 0);
    }
    cat_digits(s, digits, nd, minus, pad);
}

template <int C>
void cat_unsigned(orve_counted_string<C> *s, uint32_t x, int32_t base, int32_t pad) {
    uint32_t b = (base < 2 || base > 36) ? 10u : static_cast<uint32_t>(base);
    int digits[40];
    int nd = 0;
    do {
        digits[nd++] = static_cast<int>(x % b);
        x /= b;
    } while (x != 0);
    cat_digits(s, digits, nd, false, pad);
}

} // namespace

void catinteger(vstring *outputstring, int32_t x, int32_t base, int32_t pad) {
    cat_integer(outputstring, x, base, pad);
}
void bigcatinteger(bigvstring *outputstring, int32_t x, int32_t base, int32_t pad) {
    cat_integer(outputstring, x, base, pad);
}
void hugecatinteger(hugevstring *outputstring, int32_t x, int32_t base, int32_t pad) {
    vstring tmp;
    tmp.length = 0;
    cat_integer(&tmp, x, base, pad);
    cathugevstring(outputstring, &tmp);
}
void catunsigned(vstring *outputstring, uint32_t x, int32_t base, int32_t pad) {
    cat_unsigned(outputstring, x, base, pad);
}
void bigcatunsigned(bigvstring *outputstring, uint32_t x, int32_t base, int32_t pad) {
    cat_unsigned(outputstring, x, base, pad);
}

void catreal(vstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i) {
    if (n < 1 || n > 32) n = 32;
    if (r < 1 || r > 30) r = 1;
    if (i < 0 || i > 32) i = 4;
    double x = *xx;
    if (x == 0.0) {
        catchar(outputstring, '0');
        return;
    }
    if (std::isnan(x)) {
        catvstrings(outputstring, "nan");
        return;
    }
    if (x < 0) {
        catchar(outputstring, '-');
        x = -x;
    }
    if (std::isinf(x)) {
        catvstrings(outputstring, "inf");
        return;
    }

    // Scale to 1 <= x < 10 with x * 10^e the value.
    int32_t e = static_cast<int32_t>(std::log(x) * log10_e);
    if (e >= 0) {
        x /= power_of_ten(e);
    } else {
        int64_t k = -static_cast<int64_t>(e) - 1;
        while (k > 300) { // subnormal values: scale in steps that stay finite
            x *= power_of_ten(300);
            k -= 300;
        }
        x *= power_of_ten(k) * 10.0;
    }
    while (x < 1.0) {
        x *= 10.0;
        --e;
    }
    while (x >= 10.0) {
        x /= 10.0;
        ++e;
    }

    // digit[0] takes a carry out of the first digit.
    int digit[34] = {};
    for (int k = 1; k < n; ++k) {
        digit[k] = static_cast<int>(x);
        x = (x - digit[k]) * 10.0;
    }
    digit[n] = static_cast<int>(std::floor(x + 0.5));
    int nd = n;
    while (nd >= 1 && digit[nd] >= 10) {
        --nd;
        digit[nd] += 1;
    }
    while (nd >= 1 && digit[nd] == 0) --nd;
    if (nd == 0) {
        digit[1] = 1;
        nd = 1;
        ++e;
    }

    int w;
    bool exponent_part;
    if (nd <= e + 1 && e < i) {
        w = e + 1;
        exponent_part = false;
    } else if (e == -1) {
        catvstrings(outputstring, "0.");
        w = nd;
        exponent_part = false;
    } else {
        int k = e % r;
        if (k < 0) k += r;
        e -= k;
        w = k + 1;
        exponent_part = e != 0;
    }
    const int total = nd > w ? nd : w;
    for (int k = nd + 1; k <= total; ++k) digit[k] = 0;
    for (int k = 1; k <= w; ++k) catchar(outputstring, static_cast<char>('0' + digit[k]));
    if (total > w) {
        catchar(outputstring, '.');
        for (int k = w + 1; k <= total; ++k)
            catchar(outputstring, static_cast<char>('0' + digit[k]));
    }
    if (exponent_part) {
        if (total <= w) catvstrings(outputstring, ".0");
        catchar(outputstring, 'E');
        catinteger(outputstring, e, 10, 0);
    }
}

void bigcatreal(bigvstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i) {
    vstring tmp;
    tmp.length = 0;
    catreal(&tmp, xx, n, r, i);
    catbigvstring(outputstring, &tmp);
}
