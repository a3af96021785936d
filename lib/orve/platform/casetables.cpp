/* casetables.cpp - the platform's ASCII case tables, built at compile time.
 * Letters A-Z and a-z fold to the other case; every other byte maps to itself.
 */
#include "platform/casetables.h"

#include <array>

namespace {
// Builds both fold tables with one constexpr function, whose flag picks the direction, then copies
// them element by element into plain C arrays with C linkage. The arrays are initialized from
// constants, so code running during static initialization can already read them.
constexpr std::array<unsigned char, 256> make_table(bool to_lower) {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int c = i;
        // Only the range test moves a byte: 'A' (65) plus 32 becomes 'a' (97), while '[' (91) lies
        // outside and stays 91.
        if (to_lower && c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (!to_lower && c >= 'a' && c <= 'z') c -= 'a' - 'A';
        t[i] = static_cast<unsigned char>(c);
    }
    return t;
}
constexpr auto lower_table = make_table(true);
constexpr auto upper_table = make_table(false);
} // namespace

// A built-in array cannot be initialized from a std::array, so the macros write out all 256
// elements.
#define ORVE_SPREAD16(t, b)                                                                        \
    t[b + 0], t[b + 1], t[b + 2], t[b + 3], t[b + 4], t[b + 5], t[b + 6], t[b + 7], t[b + 8],      \
        t[b + 9], t[b + 10], t[b + 11], t[b + 12], t[b + 13], t[b + 14], t[b + 15]
#define ORVE_SPREAD256(t)                                                                          \
    ORVE_SPREAD16(t, 0), ORVE_SPREAD16(t, 16), ORVE_SPREAD16(t, 32), ORVE_SPREAD16(t, 48),         \
        ORVE_SPREAD16(t, 64), ORVE_SPREAD16(t, 80), ORVE_SPREAD16(t, 96), ORVE_SPREAD16(t, 112),   \
        ORVE_SPREAD16(t, 128), ORVE_SPREAD16(t, 144), ORVE_SPREAD16(t, 160),                       \
        ORVE_SPREAD16(t, 176), ORVE_SPREAD16(t, 192), ORVE_SPREAD16(t, 208),                       \
        ORVE_SPREAD16(t, 224), ORVE_SPREAD16(t, 240)

extern "C" {
const unsigned char ascii_convert_to_lowercase[256] = {ORVE_SPREAD256(lower_table)};
const unsigned char ascii_convert_to_uppercase[256] = {ORVE_SPREAD256(upper_table)};
}
