/* format.h - the bounded formatter and its wrappers; two length-bounded byte searches.
 *
 * vstrprintf(str, maxlen, outlen, fmt, va) formats a printf-style text into `maxlen` bytes at
 * `str`: at most maxlen - 1 characters, always followed by a NUL. It returns the number of
 * characters written, or -1 when the output was cut or the arguments are invalid (maxlen < 1,
 * null buffer, null format: nothing written, *outlen = 0). *outlen, when given, receives the
 * number of characters written in every case. No allocation, no state: re-entrant.
 *
 * Directives: '%' ['-'] ['0'] [width | '*'] ['l'] conversion, flags only in that order.
 *   %% %c %s %.Ns %.*s %v %m %d %u %o %x %X %n %f %e
 *   %v  a pointer to a vstring: its `length` characters.
 *   %m  the text of the errno value current when the call began (decimal when there is none).
 *   %.*s  a count n, then a pointer: exactly n bytes, NUL bytes included.
 *   %f  the double narrowed to single precision, six decimals; %e six decimals, exponent form.
 *   Integers are 32-bit: pass int/unsigned; 'l' is accepted and ignored (a long argument is
 *   read as an int, so %ld with a long is a trap on this 64-bit machine).
 * Differences from printf, all deliberate: an empty %s (or %.0s, or %.*s with n <= 0) prints
 * nothing, not even padding; '-' with '0' pads with zeros on the right; only %d puts its '-'
 * before zero padding; a negative '*' width means no padding; a precision before any other
 * conversion, and an unknown conversion, consume no argument and are copied as text.
 *
 * Traps: a null pointer for %s, %.Ns (N > 0), %.*s (n > 0) or %v is a programming error and
 * takes the fatal-error path (orve::raise_fatal with fatal_null_argument). The format is not
 * checked by the compiler (%v is not printf's), so argument types are the caller's duty.
 *
 * Counted-string wrappers fill a vstring with at most 255 characters and a bigvstring with at
 * most 1023 (the NUL goes into the spare body bytes).
 */
#ifndef ORVE_CORE_FORMAT_H
#define ORVE_CORE_FORMAT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdarg>
#include <cstdint>

namespace orve {
// Fatal-error code of a null text or counted-string pointer handed to the formatter.
constexpr int fatal_null_argument = -3;
} // namespace orve

ORVE_API int32_t vstrprintf(char *str, int32_t maxlen, int32_t *outlen, const char *fmt,
                            va_list va);

// vstrprintf without `outlen`.
ORVE_API int32_t strprintf(char *str, int32_t maxlen, const char *fmt, ...);
// vstrprintf with its arguments.
ORVE_API int32_t strlprintf(char *str, int32_t maxlen, int32_t *outlen, const char *fmt, ...);
// Formats at str + *offset with size maxlen - *offset and adds the characters written to
// *offset. A negative *offset is refused (-1, nothing written).
ORVE_API int32_t strlcatf(char *str, int32_t maxlen, int32_t *offset, const char *fmt, ...);
// Formats at *dst with `maxlen` bytes of room and advances *dst by the characters written.
ORVE_API int32_t straprintf(char **dst, int32_t maxlen, const char *fmt, ...);

// Sets `s` to the formatted text (at most 255 characters).
ORVE_API int32_t strvprintf(vstring *s, const char *fmt, ...);
// Appends the formatted text to `s` within 256 bytes of room in all.
ORVE_API int32_t strvcatf(vstring *s, const char *fmt, ...);
// As strvprintf and strvcatf with 1024 bytes (at most 1023 characters).
ORVE_API int32_t strbigvprintf(bigvstring *s, const char *fmt, ...);
ORVE_API int32_t strbigvcatf(bigvstring *s, const char *fmt, ...);

// The last of the first `len` bytes at `ptr` equal to `c`, each byte read as a signed char
// (a byte of 128 or more matches only c = byte - 256); null when none or len < 1.
ORVE_API const char *lstrrchr(const char *ptr, int32_t len, int32_t c);
// The first occurrence of substr[0..slen) in data[0..dlen), exact bytes; a negative length
// means up to the NUL. slen 0 gives `data`, slen > dlen gives null.
ORVE_API const char *lstrstr(const char *data, int32_t dlen, const char *substr, int32_t slen);

#endif
