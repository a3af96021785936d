/* search.h - character and substring search over counted strings and long values.
 *
 * Results are 1-based positions: an absent character gives length + 1, an absent pattern 0.
 *
 * Functions:
 *   vindex, bigvindex            n-th occurrence of a byte, compared exactly (see below).
 *   vquoteindex, bigvquoteindex  occurrence of a byte outside double-quoted strings.
 *   vrindex, bigvrindex          last occurrence of a byte.
 *   vstringfind, util_strfind    first position at or after a start where a pattern occurs,
 *                                ASCII case ignored.
 *   bigvstringfind               the same over a long value, within a start .. end window.
 *
 * Repeat count in the length word (a trap for callers): vindex takes n from length / 512,
 * bigvindex, vquoteindex and bigvquoteindex from length / 2048, and each WRITES length modulo
 * that unit back into the caller's string before searching, so the string has its true length
 * again after the call (callers rely on this). vindex with n >= 1 returns the position of the
 * (n+1)-th occurrence minus n (it counts only the characters that did not match); the quote
 * forms return the true position of the (n+1)-th unquoted occurrence, or of the last one when
 * n >= 256 (1024 for bigvquoteindex). Backslash escapes count only inside quoted strings.
 * A string carrying a repeat count must not be shared with another thread during the call.
 *
 * Limits: every scan stops at the type's capacity whatever the length word says; patterns are
 * at most 256 (vstring) or 40 (shortvstring) characters. Nothing allocates; nothing here is
 * NUL-terminated.
 */
#ifndef ORVE_CORE_SEARCH_H
#define ORVE_CORE_SEARCH_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

// Units of the repeat count carried in the length word.
constexpr int32_t VINDEX_REPEAT_UNIT = 512;
constexpr int32_t BIGVINDEX_REPEAT_UNIT = 2048;
constexpr int32_t QUOTEINDEX_REPEAT_UNIT = 2048;
// Repeat counts from which the quote forms return the last occurrence.
constexpr int32_t QUOTEINDEX_LAST = 256;
constexpr int32_t BIGQUOTEINDEX_LAST = 1024;

ORVE_API int32_t vindex(vstring *vs, char ch);
ORVE_API int32_t bigvindex(bigvstring *vs, char ch);
ORVE_API int32_t vquoteindex(vstring *vs, char ch);
ORVE_API int32_t bigvquoteindex(bigvstring *vs, char ch);
ORVE_API int32_t vrindex(const vstring *vs, char ch);
ORVE_API int32_t bigvrindex(const bigvstring *vs, char ch);

ORVE_API int32_t vstringfind(const vstring *src, const vstring *pat, int32_t srcstart);
ORVE_API int32_t util_strfind(const vstring *src, const shortvstring *pat, int32_t srcstart);
ORVE_API int32_t bigvstringfind(const bigvstring *src, const bigvstringl *locp1, const vstring *pat,
                                int32_t srcstart, int32_t srcend);

#endif
