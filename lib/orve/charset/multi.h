/* multi.h - multi-precision natural numbers: fixed arrays of 32-bit digits, least significant
 * first, with the arithmetic, comparison, division and text conversion that object identifier
 * arcs need. No state; results may share storage with operands.
 *
 * Every routine takes the digit count; counts above MULTI_MAX_DIGITS (16) or below 0 are
 * refused: nothing is written and the result is 0 (false for the predicates and the reader).
 * multi_add/sub and their digit forms return the carry or borrow out of the top digit;
 * multi_mult keeps the low `digits` digits. multi_div writes nothing when the divisor is zero.
 * multi_getnum reads an unsigned number in the library's integer syntax ('_' separators, radix
 * 2..36, chains like 16%ff) and answers false when it does not fit `digits` digits.
 * multi_catinteger appends x in a base (2..36, else 10), a leading letter digit getting a "0"
 * in front, cut at the string's capacity; x is 0 afterwards.
 */
#ifndef ORVE_CHARSET_MULTI_H
#define ORVE_CHARSET_MULTI_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/numbers.h"

#include <cstdint>

using multi_digit = uint32_t;
using multi_half_digit = uint16_t;
constexpr int32_t MULTI_MAX_DIGITS = 16;
using multi_max_type = multi_digit[MULTI_MAX_DIGITS];
using multi_default_type = multi_digit[4];

ORVE_API void multi_assign(multi_digit *a, const multi_digit *b, int32_t digits);
ORVE_API void multi_assignzero(multi_digit *a, int32_t digits);
ORVE_API void multi_assigndigit(multi_digit *a, multi_digit b, int32_t digits);
ORVE_API multi_digit multi_add(multi_digit *a, const multi_digit *b, const multi_digit *c, int32_t digits);
ORVE_API multi_digit multi_adddigit(multi_digit *a, const multi_digit *b, multi_digit c, int32_t digits);
ORVE_API multi_digit multi_sub(multi_digit *a, const multi_digit *b, const multi_digit *c, int32_t digits);
ORVE_API multi_digit multi_subdigit(multi_digit *a, const multi_digit *b, multi_digit c, int32_t digits);
ORVE_API void multi_mult(multi_digit *a, const multi_digit *b, const multi_digit *c, int32_t digits);
ORVE_API void multi_multdigit(multi_digit *a, const multi_digit *b, multi_digit c, int32_t digits);
ORVE_API void multi_div(multi_digit *a, multi_digit *b, const multi_digit *c, int32_t cDigits,
                        const multi_digit *d, int32_t dDigits);
ORVE_API void multi_divdigit(multi_digit *a, multi_digit *b, const multi_digit *c, int32_t digits,
                             multi_digit d);
ORVE_API int32_t multi_cmp(const multi_digit *a, const multi_digit *b, int32_t digits);
ORVE_API int32_t multi_cmpdigit(const multi_digit *a, multi_digit b, int32_t digits);
ORVE_API bool multi_zero(const multi_digit *a, int32_t digits);
ORVE_API int32_t multi_digits(const multi_digit *a, int32_t digits);
ORVE_API multi_digit *multi_pointer_to_multi(void *p);

// Internal steps, exported with the rest.
ORVE_API void multi_digitmult(multi_digit a[2], multi_digit b, multi_digit c);
ORVE_API void multi_digitdiv(multi_digit *a, const multi_digit b[2], multi_digit c);
ORVE_API multi_digit multi_adddigitmult(multi_digit *a, const multi_digit *b, multi_digit c,
                                        const multi_digit *d, int32_t digits);
ORVE_API multi_digit multi_subdigitmult(multi_digit *a, const multi_digit *b, multi_digit c,
                                        const multi_digit *d, int32_t digits);
ORVE_API multi_digit multi_lshift(multi_digit *a, const multi_digit *b, int32_t c, int32_t digits);
ORVE_API multi_digit multi_rshift(multi_digit *a, const multi_digit *b, int32_t c, int32_t digits);
ORVE_API int32_t multi_digitbits(multi_digit a);

ORVE_API bool multi_getnum(const vstring *line_, int32_t *ptr_, multi_digit *val, int32_t digits,
                           const orve::byte_set &terms_);
ORVE_API void multi_catinteger(vstring *outputstring, multi_digit *x, int32_t digits, int32_t base);
ORVE_API void multi_bigcatinteger(bigvstring *outputstring, multi_digit *x, int32_t digits, int32_t base);

#endif
