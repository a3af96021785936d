/* utf8out.cpp - util_catutf8 (see utf8out.h).
 *
 * The lead byte carries the length marker (0xC0, 0xE0, 0xF0, 0xF8, 0xFC) and the top bits of
 * the code point; each continuation byte carries six bits under 0x80.
 */
#include "charset/utf8out.h"

namespace {

// Upper bounds (exclusive) of the code points written with 1 .. 5 bytes.
constexpr uint32_t LIMITS[] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
constexpr unsigned char LEAD_MARK[] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
constexpr unsigned char CONTINUATION = 0x80;
constexpr uint32_t SIX_BITS = 0x3F;

} // namespace

void util_catutf8(char *outstradr, int32_t *outstrlength, int32_t outstrmax, int32_t unicode_char) {
    if (unicode_char < 0 || outstradr == nullptr || outstrlength == nullptr) return;
    const uint32_t c = static_cast<uint32_t>(unicode_char);
    int32_t n = CH_UTF8_MAX_BYTES;
    for (int32_t i = 0; i < CH_UTF8_MAX_BYTES - 1; i++)
        if (c < LIMITS[i]) {
            n = i + 1;
            break;
        }
    const int32_t at = *outstrlength;
    if (at < 0 || static_cast<int64_t>(at) + n > outstrmax) return;
    unsigned char *out = reinterpret_cast<unsigned char *>(outstradr) + at;
    uint32_t v = c;
    for (int32_t i = n - 1; i > 0; i--) {
        out[i] = static_cast<unsigned char>(CONTINUATION | (v & SIX_BITS));
        v >>= 6;
    }
    out[0] = static_cast<unsigned char>(LEAD_MARK[n - 1] | v);
    *outstrlength = at + n;
}
