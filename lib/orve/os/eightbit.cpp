/* eightbit.cpp - 8-bit checks over counted strings, eight bytes at a time.
 *
 * Words are loaded and stored with memcpy, so the text needs no alignment and no byte outside
 * the counted text is read or written. Expansion (modes 32..126) counts the 8-bit bytes first
 * and then rewrites the text from the back, so every character moves at most once and nothing
 * is overwritten before it has been read: the write position never falls below the read one.
 */
#include "os/eightbit.h"

#include "core/vstring.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t high_bits = 0x8080808080808080ull;
constexpr char hex_digits[] = "0123456789ABCDEF"; // as convertic gives them

inline uint64_t load(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline void store(unsigned char *p, uint64_t w) {
    std::memcpy(p, &w, sizeof w);
}

// Index of the first 8-bit byte of p[0..n), or n.
size_t first_8bit(const unsigned char *p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (load(p + i) & high_bits) break;
    for (; i < n; ++i)
        if (p[i] & 0x80) return i;
    return n;
}

size_t count_8bit(const unsigned char *p, size_t n) {
    size_t k = 0, i = 0;
    // Each 8-bit byte leaves a 1 in its byte's low bit; the multiply sums the eight bytes into
    // the top one (at most 8, so no carry), without needing a popcount instruction.
    for (; i + 8 <= n; i += 8)
        k += static_cast<size_t>((((load(p + i) & high_bits) >> 7) * 0x0101010101010101ull) >> 56);
    for (; i < n; ++i) k += p[i] >> 7;
    return k;
}

void clear_high_bits(unsigned char *p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) store(p + i, load(p + i) & ~high_bits);
    for (; i < n; ++i) p[i] &= 0x7F;
}

// Removes the 8-bit bytes of p[0..n); returns the new length.
size_t remove_8bit(unsigned char *p, size_t n) {
    size_t w = 0;
    for (size_t r = 0; r < n; ++r)
        if (!(p[r] & 0x80)) p[w++] = p[r];
    return w;
}

void replace_8bit(unsigned char *p, size_t n, unsigned char with) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] & 0x80) p[i] = with;
}

// Start of the run of 7-bit bytes that ends at `end` (exclusive), looking no lower than `low`.
// On a little-endian machine the last 8-bit byte of a word is found from its highest set bit.
size_t run_start(const unsigned char *p, size_t low, size_t end) {
    size_t q = end;
    for (; q >= low + 8; q -= 8) {
        const uint64_t m = load(p + q - 8) & high_bits;
        if (m == 0) continue;
        if constexpr (std::endian::native == std::endian::little)
            return q - 8 + static_cast<size_t>(63 - std::countl_zero(m)) / 8 + 1;
        break;
    }
    while (q > low && !(p[q - 1] & 0x80)) --q;
    return q;
}

// Writes each 8-bit byte of p[0..n) as `mark`, low digit, high digit. `first` is the index of
// the first 8-bit byte: the bytes before it stay where they are. Works from the back, moving
// each run of 7-bit bytes with one memmove; whatever would land at or past `cap` is dropped.
// Returns the new length, cut at `cap`.
size_t expand_8bit(unsigned char *p, size_t n, size_t first, size_t cap, unsigned char mark) {
    const size_t grown = n + 2 * count_8bit(p + first, n - first);
    size_t w = grown, r = n;
    while (r > first) {
        const size_t q = run_start(p, first, r); // p[q - 1] is 8-bit: p[first] is one
        const size_t run = r - q;
        w -= run;
        if (w < cap) std::memmove(p + w, p + q, (run < cap - w) ? run : cap - w);
        const unsigned char c = p[q - 1];
        w -= 3;
        const unsigned char triplet[3] = {mark, static_cast<unsigned char>(hex_digits[c & 0x0F]),
                                          static_cast<unsigned char>(hex_digits[c >> 4])};
        for (size_t k = 0; k < 3; ++k)
            if (w + k < cap) p[w + k] = triplet[k];
        r = q - 1;
    }
    return grown < cap ? grown : cap;
}

template <int C> bool check_one(orve_counted_string<C> *v, int32_t mode) {
    const size_t n = static_cast<size_t>(orve::cs_len(v));
    unsigned char *p = reinterpret_cast<unsigned char *>(v->body);
    const size_t first = first_8bit(p, n);
    if (first == n) return false;
    if (mode == EIGHTBIT_STRIP_HIGH_BIT) {
        clear_high_bits(p + first, n - first);
    } else if (mode == EIGHTBIT_REMOVE) {
        v->length = static_cast<int32_t>(first + remove_8bit(p + first, n - first));
    } else if (mode <= -32 && mode >= -126) {
        replace_8bit(p + first, n - first, static_cast<unsigned char>(-mode));
    } else if (mode >= 32 && mode <= 126) {
        v->length = static_cast<int32_t>(
            expand_8bit(p, n, first, static_cast<size_t>(C), static_cast<unsigned char>(mode)));
    }
    return true;
}

} // namespace

bool check_for_8bit(vstring *val, int32_t mode) {
    return check_one(val, mode);
}

bool bigcheck_for_8bit(bigvstring *valu, bigvstringl *vover, int32_t mode) {
    bool found = check_one(valu, mode);
    if (found && mode == EIGHTBIT_TEST) return true;
    for (bigvstringl *node = vover; node != nullptr; node = node->link) {
        if (check_one(&node->val, mode)) {
            found = true;
            if (mode == EIGHTBIT_TEST) return true;
        }
    }
    return found;
}
