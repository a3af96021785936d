/* rewide.h - wide-character regular expressions over 16-bit characters, a layer over TRE.
 *
 * Functions: re_wcomp (compile; 0 or an error code), re_wexec (0 match, 1 no match, anything
 * else an error code), re_error (the text of a code into a caller's buffer, NUL-terminated and
 * cut to fit), re_free, UtfToUniChar (one UTF-8 sequence to one 16-bit character).
 *
 * Flags of re_wcomp: 1 extended syntax, 2 case-blind. A pattern or subject is counted, never
 * NUL-terminated. re_wexec's four trailing arguments are reserved and must be zero.
 *
 * re_wcomp refuses back-references and counted repetitions whose nested product exceeds
 * RE_W_COUNT_LIMIT, since both make matching time explode on hostile patterns.
 *
 * UtfToUniChar reads at most `available` bytes and returns how many it used (at least 1 when
 * any are available): a malformed or cut-off sequence yields its first byte as a character of
 * that code; code points above 0xFFFF yield U+FFFD.
 */
#ifndef ORVE_PLATFORM_REWIDE_H
#define ORVE_PLATFORM_REWIDE_H

#include <cstddef>
#include <cstdint>

constexpr int32_t RE_W_EXTENDED = 1;
constexpr int32_t RE_W_ICASE = 2;
constexpr int RE_W_NOMATCH = 1;
// Codes of re_wcomp's own refusals: a back-reference, nested counts above the limit.
constexpr int RE_W_EBACKREF = 1001;
constexpr int RE_W_ECOUNT = 1002;
constexpr unsigned RE_W_COUNT_LIMIT = 1000;

struct re_wpattern;

int re_wcomp(re_wpattern **preg, const uint16_t *pattern, int32_t length, int32_t flags);
int re_wexec(const re_wpattern *preg, const uint16_t *subject, int32_t length, int reserved1,
             int reserved2, int reserved3, int reserved4);
void re_error(int code, const re_wpattern *preg, char *buffer, size_t size);
void re_free(re_wpattern *preg);
int32_t UtfToUniChar(const char *src, int32_t available, uint16_t *dst);

#endif
