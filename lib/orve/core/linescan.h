/* linescan.h - the scan that line readers share: the first byte of a run that ends a line or
 * needs handling of its own, with a note of any byte of 128 or above before it.
 *
 * Functions:
 *   next_line_special<Esc>(p, e, eight, esc)   the first NUL, LF or CR in [p, e) (and ESC too
 *                                         when Esc is true), or e; *eight is set when a byte of
 *                                         128 or above comes before it, and *esc (when esc is
 *                                         not null) when an ESC does; both are left alone
 *                                         otherwise.
 *   copy_to_line_special<Esc>(p, e, out, eight, esc)   the same, copying the bytes before the one
 *                                         found to out on the way; out needs room for e - p
 *                                         bytes (whole vectors are stored, so bytes after the
 *                                         one found may be written as well).
 *
 * Sixteen bytes at a time where SSE2 is there (every x86-64), else eight. Reads no byte at or
 * after e.
 */
#ifndef ORVE_CORE_LINESCAN_H
#define ORVE_CORE_LINESCAN_H

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

template <bool Esc>
inline bool is_line_special(unsigned char c) {
    return c == '\0' || c == '\n' || c == '\r' || (Esc && c == 0x1b);
}

// The scan of both forms; with Copy, every byte passed over is also stored at out (and bytes
// after the one found may be too, never more than e - p in all).
template <bool Esc, bool Copy>
inline const char *scan_line_special(const char *p, const char *e, char *out, bool *eight, bool *esc_seen) {
    unsigned high = 0;
#if defined(__SSE2__)
    // Every byte looked for is below 0x20, so one compare against that bound passes over the
    // common vector; only a vector with a control byte (a TAB, say) gets the exact compares,
    // and the ESC note (an ESC is a control byte too).
    const __m128i zero = _mm_setzero_si128(), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    const __m128i control = _mm_set1_epi8(0x1f);
    [[maybe_unused]] const __m128i esc = _mm_set1_epi8(0x1b);
    // Two vectors a step while neither holds a control byte.
    while (e - p >= 32) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        if constexpr (Copy) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x0);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), x1);
        }
        const __m128i low = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x0, control), x0),
                                         _mm_cmpeq_epi8(_mm_min_epu8(x1, control), x1));
        if (_mm_movemask_epi8(low) != 0)
            break;
        high |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(x0, x1)));
        p += 32;
        if constexpr (Copy)
            out += 32;
    }
    while (e - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if constexpr (Copy)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
        const unsigned h = static_cast<unsigned>(_mm_movemask_epi8(x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, control), x)) != 0) {
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(x, lf)),
                                       _mm_cmpeq_epi8(x, cr));
            if constexpr (Esc)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, esc));
            const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
            const unsigned before = m != 0 ? (1u << __builtin_ctz(m)) - 1u : 0xffffu;
            if (!Esc && esc_seen != nullptr &&
                (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, esc))) & before) != 0)
                *esc_seen = true;
            if (m != 0) {
                if ((h & before) != 0 || high != 0)
                    *eight = true;
                return p + __builtin_ctz(m);
            }
        }
        high |= h;
        p += 16;
        if constexpr (Copy)
            out += 16;
    }
#else
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    constexpr uint64_t lf = ones * '\n', cr = ones * '\r', esc = ones * 0x1b;
    while (e - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        const uint64_t a = v, b = v ^ lf, c = v ^ cr;
        uint64_t t = ((a - ones) & ~a) | ((b - ones) & ~b) | ((c - ones) & ~c);
        if constexpr (Esc) {
            const uint64_t d = v ^ esc;
            t |= (d - ones) & ~d;
        }
        if ((t & highs) != 0)
            break; // the byte loop below finds it
        if (!Esc && esc_seen != nullptr) {
            const uint64_t d = v ^ esc;
            if ((((d - ones) & ~d) & highs) != 0)
                *esc_seen = true;
        }
        high |= (v & highs) != 0;
        if constexpr (Copy) {
            std::memcpy(out, p, 8);
            out += 8;
        }
        p += 8;
    }
#endif
    if (high != 0)
        *eight = true;
    while (p < e && !is_line_special<Esc>(static_cast<unsigned char>(*p))) {
        if (static_cast<unsigned char>(*p) >= 128)
            *eight = true;
        if (!Esc && esc_seen != nullptr && *p == 0x1b)
            *esc_seen = true;
        if constexpr (Copy)
            *out++ = *p;
        ++p;
    }
    return p;
}

template <bool Esc>
inline const char *next_line_special(const char *p, const char *e, bool *eight, bool *esc = nullptr) {
    return scan_line_special<Esc, false>(p, e, nullptr, eight, esc);
}

template <bool Esc>
inline const char *copy_to_line_special(const char *p, const char *e, char *out, bool *eight, bool *esc = nullptr) {
    return scan_line_special<Esc, true>(p, e, out, eight, esc);
}

#endif
