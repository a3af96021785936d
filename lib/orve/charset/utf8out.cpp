/* utf8out.cpp - util_catutf8 (see utf8out.h).
 *
 * The lead byte carries the length marker (0xC0, 0xE0, 0xF0) and the top bits of the code
 * point; each continuation byte carries six bits under 0x80.
 */
#include "charset/utf8out.h"

namespace {

constexpr unsigned char LEAD_MARK[] = {0x00, 0xC0, 0xE0, 0xF0};
constexpr unsigned char CONTINUATION = 0x80;
constexpr uint32_t SIX_BITS = 0x3F;

} // namespace

void util_catutf8(char *outstradr, int32_t *outstrlength, int32_t outstrmax, int32_t unicode_char) {
    if (unicode_char < 0 || outstradr == nullptr || outstrlength == nullptr) return;
    const uint32_t c = static_cast<uint32_t>(unicode_char);
    // RFC 3629: no surrogates, nothing above U+10FFFF.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return;
    const int32_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const int32_t at = *outstrlength;
    if (at < 0 || static_cast<int64_t>(at) + n > outstrmax) return;
    unsigned char *out = reinterpret_cast<unsigned char *>(outstradr) + at;
    if (n == 1) {
        out[0] = static_cast<unsigned char>(c);
        *outstrlength = at + 1;
        return;
    }
    uint32_t v = c;
    for (int32_t i = n - 1; i > 0; i--) {
        out[i] = static_cast<unsigned char>(CONTINUATION | (v & SIX_BITS));
        v >>= 6;
    }
    out[0] = static_cast<unsigned char>(LEAD_MARK[n - 1] | v);
    *outstrlength = at + n;
}
