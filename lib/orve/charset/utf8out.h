/* utf8out.h - the UTF-8 writer of the character-set converters and the mapping engine.
 *
 * util_catutf8 appends one code point to a counted byte buffer in the UTF-8 form of RFC 3629:
 * below 0x80 one byte, below 0x800 two, below 0x10000 three, up to 0x10FFFF four. A negative
 * code point, a surrogate value (0xD800..0xDFFF) and a value above 0x10FFFF write nothing,
 * since peers refuse their forms. The sequence is
 * written whole or not at all: when it does not fit in `outstrmax` bytes the buffer is left as
 * it was. No status is returned; callers that need to know compare the length.
 *
 * Traps: `*outstrlength` must lie in 0..outstrmax on entry.
 */
#ifndef ORVE_CHARSET_UTF8OUT_H
#define ORVE_CHARSET_UTF8OUT_H

#include <orve/orve_api.h>

#include <cstdint>

constexpr int32_t CH_UTF8_MAX_BYTES = 4; // longest sequence written

ORVE_API void util_catutf8(char *outstradr, int32_t *outstrlength, int32_t outstrmax,
                           int32_t unicode_char);

#endif
