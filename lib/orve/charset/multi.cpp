/* multi.cpp - multi-precision natural numbers (see multi.h).
 *
 * Digits are 32 bits; products and quotient steps use a 64-bit intermediate. Division is
 * schoolbook long division with a normalised divisor (the quotient digit estimated from the
 * top two digits of the remainder and corrected, at most twice).
 */
#include "charset/multi.h"

#include "core/vstring.h"

#include <cstring>

namespace {

// Zero passes, so a routine that touches a[0] has to handle an empty number itself. The upper
// limit also keeps the fixed work arrays below within bounds.
bool bad(int32_t digits) { return digits < 0 || digits > MULTI_MAX_DIGITS; }

// A letter or digit counts only when its value is below the base: 'f' is 15 in base 16 but -1 in
// base 10. multi_getnum relies on the -1 to find where the digits end.
int digit_value(unsigned char c, int32_t base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    return d >= 0 && d < base ? d : -1;
}

// Divides x in place by the base, so the digits arrive lowest first and are copied out backwards.
// 255 in base 16 yields f, f, then the extra 0, which reads "0ff".
template <typename S, int32_t CAP> void cat_integer(S *out, multi_digit *x, int32_t digits, int32_t base) {
    if (bad(digits)) return;
    if (base < 2 || base > 36) base = 10;
    // Base 2 is the longest case, with 32 characters for each digit; the spare room takes the
    // extra leading 0.
    char buf[MULTI_MAX_DIGITS * 32 + 2];
    int32_t n = 0;
    // The test comes after the first division so that zero still produces one character, "0".
    do {
        multi_digit r = 0;
        multi_divdigit(x, &r, x, digits, static_cast<multi_digit>(base));
        buf[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[r];
    } while (!multi_zero(x, digits));
    if (buf[n - 1] > '9') buf[n++] = '0';
    // Copying starts at the most significant character, so when CAP is reached it is the low end
    // of the number that is dropped.
    int32_t len = orve::cs_len(out);
    while (n > 0 && len < CAP) out->body[len++] = buf[--n];
    out->length = len;
}

} // namespace

void multi_assign(multi_digit *a, const multi_digit *b, int32_t digits) {
    if (bad(digits) || a == b) return;
    // memmove allows the two ranges to overlap partly, not just to coincide.
    std::memmove(a, b, static_cast<size_t>(digits) * sizeof(multi_digit));
}

void multi_assignzero(multi_digit *a, int32_t digits) {
    if (!bad(digits)) std::memset(a, 0, static_cast<size_t>(digits) * sizeof(multi_digit));
}

void multi_assigndigit(multi_digit *a, multi_digit b, int32_t digits) {
    if (bad(digits) || digits == 0) return;
    multi_assignzero(a, digits);
    a[0] = b;
}

multi_digit multi_add(multi_digit *a, const multi_digit *b, const multi_digit *c, int32_t digits) {
    if (bad(digits)) return 0;
    uint64_t carry = 0;
    for (int32_t i = 0; i < digits; i++) {
        // Two digits and a carry fit easily in 64 bits. b[i] and c[i] are read before a[i] is
        // stored, which is what lets a be the same array as b or c.
        carry += static_cast<uint64_t>(b[i]) + c[i];
        a[i] = static_cast<multi_digit>(carry);
        carry >>= 32;
    }
    return static_cast<multi_digit>(carry);
}

multi_digit multi_adddigit(multi_digit *a, const multi_digit *b, multi_digit c, int32_t digits) {
    if (bad(digits)) return 0;
    // The added digit enters as the first carry, so one loop both adds it and ripples it upwards.
    uint64_t carry = c;
    for (int32_t i = 0; i < digits; i++) {
        carry += b[i];
        a[i] = static_cast<multi_digit>(carry);
        carry >>= 32;
    }
    return static_cast<multi_digit>(carry);
}

multi_digit multi_sub(multi_digit *a, const multi_digit *b, const multi_digit *c, int32_t digits) {
    if (bad(digits)) return 0;
    uint64_t borrow = 0;
    for (int32_t i = 0; i < digits; i++) {
        // A negative difference wraps round in 64 bits and sets bit 63, which becomes the next
        // borrow. 0 - 1 stores 0xFFFFFFFF and borrows 1.
        const uint64_t t = static_cast<uint64_t>(b[i]) - c[i] - borrow;
        a[i] = static_cast<multi_digit>(t);
        borrow = (t >> 63) & 1;
    }
    return static_cast<multi_digit>(borrow);
}

multi_digit multi_subdigit(multi_digit *a, const multi_digit *b, multi_digit c, int32_t digits) {
    if (bad(digits)) return 0;
    uint64_t borrow = c;
    for (int32_t i = 0; i < digits; i++) {
        const uint64_t t = static_cast<uint64_t>(b[i]) - borrow;
        a[i] = static_cast<multi_digit>(t);
        borrow = (t >> 63) & 1;
    }
    return static_cast<multi_digit>(borrow);
}

void multi_digitmult(multi_digit a[2], multi_digit b, multi_digit c) {
    const uint64_t p = static_cast<uint64_t>(b) * c;
    a[0] = static_cast<multi_digit>(p);
    a[1] = static_cast<multi_digit>(p >> 32);
}

// The quotient fits one digit only when b[1] < c; otherwise just its low 32 bits are kept. A zero
// c leaves *a untouched.
void multi_digitdiv(multi_digit *a, const multi_digit b[2], multi_digit c) {
    if (c == 0) return;
    const uint64_t q = ((static_cast<uint64_t>(b[1]) << 32) | b[0]) / c;
    *a = static_cast<multi_digit>(q);
}

multi_digit multi_adddigitmult(multi_digit *a, const multi_digit *b, multi_digit c, const multi_digit *d,
                               int32_t digits) {
    if (bad(digits)) return 0;
    uint64_t carry = 0;
    for (int32_t i = 0; i < digits; i++) {
        // This cannot overflow: the largest case, (2^32 - 1)^2 + 2 * (2^32 - 1), is exactly 2^64 -
        // 1.
        const uint64_t t = static_cast<uint64_t>(c) * d[i] + b[i] + carry;
        a[i] = static_cast<multi_digit>(t);
        carry = t >> 32;
    }
    return static_cast<multi_digit>(carry);
}

// Computes b - c * d in one pass. The returned borrow can be a whole digit, not just 0 or 1, and
// the caller must take it from the next digit up, as multi_div does.
multi_digit multi_subdigitmult(multi_digit *a, const multi_digit *b, multi_digit c, const multi_digit *d,
                               int32_t digits) {
    if (bad(digits)) return 0;
    uint64_t borrow = 0;
    for (int32_t i = 0; i < digits; i++) {
        const uint64_t p = static_cast<uint64_t>(c) * d[i] + borrow;
        const multi_digit low = static_cast<multi_digit>(p);
        borrow = p >> 32;
        if (b[i] < low) borrow++;
        a[i] = b[i] - low;
    }
    return static_cast<multi_digit>(borrow);
}

void multi_mult(multi_digit *a, const multi_digit *b, const multi_digit *c, int32_t digits) {
    if (bad(digits)) return;
    // The product is built here because a may be b or c, whose digits are still needed until the
    // last row is added.
    multi_digit t[2 * MULTI_MAX_DIGITS + 1] = {};
    const int32_t bd = multi_digits(b, digits), cd = multi_digits(c, digits);
    // Row i adds b[i] * c at offset i. Position i + cd has not been written by earlier rows, so
    // the carry can be stored there instead of added.
    for (int32_t i = 0; i < bd; i++) t[i + cd] = multi_adddigitmult(t + i, t + i, b[i], c, cd);
    multi_assign(a, t, digits);
}

void multi_multdigit(multi_digit *a, const multi_digit *b, multi_digit c, int32_t digits) {
    if (bad(digits)) return;
    const multi_max_type zero = {};
    // The zero operand turns multiply-and-add into a plain multiply; the carry is dropped, so the
    // product is cut to the given digits.
    multi_adddigitmult(a, zero, c, b, digits);
}

// Position of the highest set bit, counted from 1: 3 gives 2, and 0 gives 0.
int32_t multi_digitbits(multi_digit a) {
    int32_t n = 0;
    while (a) {
        n++;
        a >>= 1;
    }
    return n;
}

multi_digit multi_lshift(multi_digit *a, const multi_digit *b, int32_t c, int32_t digits) {
    if (bad(digits) || c < 0 || c >= 32) return 0;
    // A shift of 0 needs its own path, since 32 - c would then be 32 and shifting a 32-bit value
    // by that much is undefined.
    if (c == 0) {
        multi_assign(a, b, digits);
        return 0;
    }
    multi_digit out = 0;
    for (int32_t i = 0; i < digits; i++) {
        const multi_digit v = b[i];
        a[i] = (v << c) | out;
        out = v >> (32 - c);
    }
    return out;
}

multi_digit multi_rshift(multi_digit *a, const multi_digit *b, int32_t c, int32_t digits) {
    if (bad(digits) || c < 0 || c >= 32) return 0;
    if (c == 0) {
        multi_assign(a, b, digits);
        return 0;
    }
    multi_digit out = 0;
    // Runs from the top down, because the bits leaving a digit enter the one below it; the result
    // is what fell out at the bottom, aligned to the high end of a digit.
    for (int32_t i = digits - 1; i >= 0; i--) {
        const multi_digit v = b[i];
        a[i] = (v >> c) | out;
        out = v << (32 - c);
    }
    return out;
}

int32_t multi_cmp(const multi_digit *a, const multi_digit *b, int32_t digits) {
    if (bad(digits)) return 0;
    for (int32_t i = digits - 1; i >= 0; i--) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

int32_t multi_cmpdigit(const multi_digit *a, multi_digit b, int32_t digits) {
    if (bad(digits)) return 0;
    // An empty number counts as zero here, and a[0] must not be read.
    if (digits == 0) return b ? -1 : 0;
    for (int32_t i = digits - 1; i >= 1; i--)
        if (a[i]) return 1;
    return a[0] > b ? 1 : a[0] < b ? -1 : 0;
}

bool multi_zero(const multi_digit *a, int32_t digits) {
    if (bad(digits)) return false;
    for (int32_t i = 0; i < digits; i++)
        if (a[i]) return false;
    return true;
}

int32_t multi_digits(const multi_digit *a, int32_t digits) {
    if (bad(digits)) return 0;
    int32_t n = digits;
    while (n > 0 && a[n - 1] == 0) n--;
    return n;
}

multi_digit *multi_pointer_to_multi(void *p) { return static_cast<multi_digit *>(p); }

void multi_divdigit(multi_digit *a, multi_digit *b, const multi_digit *c, int32_t digits, multi_digit d) {
    if (bad(digits) || d == 0) return;
    uint64_t r = 0;
    for (int32_t i = digits - 1; i >= 0; i--) {
        // The remainder r stays below d, so the quotient of each step fits in 32 bits.
        const uint64_t t = (r << 32) | c[i];
        a[i] = static_cast<multi_digit>(t / d);
        r = t % d;
    }
    *b = static_cast<multi_digit>(r);
}

// Works wholly on the local copies u, v and q, and writes a and b only at the end, so they may
// overlap the operands. Dividing 2^32 by 3 shifts both by 30, estimates 1431655765, starts from
// 1431655763, corrects twice and leaves remainder 1.
void multi_div(multi_digit *a, multi_digit *b, const multi_digit *c, int32_t cDigits, const multi_digit *d,
               int32_t dDigits) {
    if (bad(cDigits) || bad(dDigits)) return;
    const int32_t dd = multi_digits(d, dDigits);
    if (dd == 0) return;
    // Shifts the divisor until its top bit is set, which keeps the estimate within two of the true
    // digit. The dividend gets the same shift, so the quotient is unchanged and only the remainder
    // must be shifted back.
    const int32_t s = 32 - multi_digitbits(d[dd - 1]);
    multi_digit u[MULTI_MAX_DIGITS + 1] = {}, v[MULTI_MAX_DIGITS] = {}, q[MULTI_MAX_DIGITS] = {};
    u[cDigits] = multi_lshift(u, c, s, cDigits);
    multi_lshift(v, d, s, dd);
    const uint64_t t = v[dd - 1];
    for (int32_t i = cDigits - dd; i >= 0; i--) {
        // estimate from the top two digits, never too large, then correct
        const uint64_t top = (static_cast<uint64_t>(u[i + dd]) << 32) | u[i + dd - 1];
        uint64_t qe = top / t;
        if (qe > 0xFFFFFFFFu) qe = 0xFFFFFFFFu;
        // Starting two lower guarantees that the subtraction cannot go below zero, so the loop
        // after it only ever has to count up.
        multi_digit estimate = static_cast<multi_digit>(qe > 0 ? qe - (qe > 2 ? 2 : qe) : 0);
        u[i + dd] -= multi_subdigitmult(u + i, u + i, estimate, v, dd);
        while (u[i + dd] != 0 || multi_cmp(u + i, v, dd) >= 0) {
            estimate++;
            u[i + dd] -= multi_sub(u + i, u + i, v, dd);
        }
        q[i] = estimate;
    }
    multi_assign(a, q, cDigits);
    multi_assignzero(b, dDigits);
    // The remainder is below the divisor, so it lies in the low dd digits of u.
    multi_rshift(u, u, s, dd);
    multi_assign(b, u, dd < dDigits ? dd : dDigits);
}

// Positions are 1-based. val and *ptr_ change only on success, and *ptr_ then stands after the
// terminator, if there was one.
bool multi_getnum(const vstring *line_, int32_t *ptr_, multi_digit *val, int32_t digits,
                  const orve::byte_set &terms_) {
    if (bad(digits) || digits == 0) return false;
    const int32_t len = orve::cs_len(line_);
    int32_t pos = *ptr_ < 1 ? 1 : *ptr_;
    while (pos <= len && (line_->body[pos - 1] == ' ' || line_->body[pos - 1] == '\t')) pos++;
    if (pos > len) return false;
    bool end = false;
    auto next = [&]() -> unsigned char {
        if (pos > len) {
            end = true;
            return ' ';
        }
        return static_cast<unsigned char>(line_->body[pos++ - 1]);
    };
    unsigned char c = next();
    multi_max_type value = {};
    multi_digit base = 10;
    // Each round reads one number; a '%' after it makes that number the radix of the next. In
    // 2%10000%ff the radix goes from 10 to 2 to 16, and the result is 255.
    for (;;) {
        if (base < 2 || base > 36) return false;
        multi_assignzero(value, digits);
        for (;;) {
            if (c != '_') {
                const int d = digit_value(c, static_cast<int32_t>(base));
                if (d < 0) break;
                multi_max_type product = {};
                // a product or a sum that does not fit the digits refuses the number
                if (multi_adddigitmult(product, product, base, value, digits) != 0) return false;
                if (multi_adddigit(value, product, static_cast<multi_digit>(d), digits) != 0) return false;
            }
            c = next();
        }
        if (c == '%' && !end) {
            // Checked before narrowing to one digit, or a huge radix could be cut down to a valid
            // one.
            if (multi_digits(value, digits) > 1) return false;
            base = value[0];
            c = next();
            continue;
        }
        break;
    }
    // The end of the line always ends a number; any other stopping character must be in terms_,
    // which also refuses a digit too large for the radix.
    if (!end && !terms_.has(c)) return false;
    multi_assign(val, value, digits);
    *ptr_ = pos;
    return true;
}

void multi_catinteger(vstring *outputstring, multi_digit *x, int32_t digits, int32_t base) {
    cat_integer<vstring, 256>(outputstring, x, digits, base);
}

void multi_bigcatinteger(bigvstring *outputstring, multi_digit *x, int32_t digits, int32_t base) {
    cat_integer<bigvstring, 1024>(outputstring, x, digits, base);
}
