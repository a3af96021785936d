/* numbers.h - reading integers, reals and words from a counted string; appending integers and
 * reals to counted strings.
 *
 * Scanners: getnum, getreal, getstr(line, pos, val, terms). `pos` is a 1-based position that
 * they advance past what they read; `terms` is the set of bytes that may end the item. Reading
 * past the end of the line yields a blank and marks the scan as exhausted; a scan succeeds
 * when the byte that stopped it is in `terms` or when it ran off the end. The stopping byte is
 * consumed, so `pos` then lies just past it (or at length + 1).
 *   getnum: bits 9 and 10 of *pos (512, 1024) forbid signs and the radix form base%digits;
 *     *pos is then reduced to its low 9 bits. Any number of signs, '_' separators, radix
 *     2..36 (chainable, 16%ff = 255, 2%10%11 = 3). Overflow past 2147483647 in magnitude
 *     fails with *val unchanged; a number with no digits is 0.
 *   getreal: sign, digits, fraction, exponent letter e E d D q Q; only 8 significant digits
 *     count; magnitudes beyond about 1.7e38 or below about 1.17e-38 fail with *val unchanged.
 *   getstr: the bytes up to a byte of `terms` (consumed, not stored), cut at 256.
 * Formatters never fail; bytes past the capacity are dropped.
 *   catinteger(s, x, base, pad): base 2..36 or -2..-36 (else 10), letters a..z; a leading
 *     letter digit gets a '0' in front unless the pad is wide enough; pad > 0 zero-fills and
 *     pad < 0 right-aligns in |pad| columns, the sign counting as a column.
 *   catreal(s, &x, n, r, i): n significant digits, exponents in steps of r, plain notation
 *     for exponents below i (1234.5 with 6, 3, 6 gives 1.2345E3). Infinities and NaNs are
 *     written as inf, -inf and nan.
 *
 * Traps: a position below 1 is read as 1. Nothing here is NUL-terminated.
 */
#ifndef ORVE_CORE_NUMBERS_H
#define ORVE_CORE_NUMBERS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <string_view>

namespace orve {

// The set of the bytes in `chars`.
constexpr byte_set byte_set_of(std::string_view chars) {
    byte_set s{};
    for (char c : chars) s.add(static_cast<unsigned char>(c));
    return s;
}

} // namespace orve

ORVE_API bool getnum(const vstring *line_, int32_t *ptr_, int32_t *val,
                     const orve::byte_set &terms);
ORVE_API bool getreal(const vstring *line_, int32_t *ptr_, double *val,
                      const orve::byte_set &terms);
ORVE_API void getstr(const vstring *line, int32_t *ptr, vstring *val, const orve::byte_set &terms);

ORVE_API void catinteger(vstring *outputstring, int32_t x, int32_t base, int32_t pad);
ORVE_API void bigcatinteger(bigvstring *outputstring, int32_t x, int32_t base, int32_t pad);
// Formats into a vstring (so at most 256 characters), then appends that.
ORVE_API void hugecatinteger(hugevstring *outputstring, int32_t x, int32_t base, int32_t pad);
ORVE_API void catunsigned(vstring *outputstring, uint32_t x, int32_t base, int32_t pad);
ORVE_API void bigcatunsigned(bigvstring *outputstring, uint32_t x, int32_t base, int32_t pad);

ORVE_API void catreal(vstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i);
// Formats into a vstring, then appends that.
ORVE_API void bigcatreal(bigvstring *outputstring, const double *xx, int32_t n, int32_t r,
                         int32_t i);

#endif
