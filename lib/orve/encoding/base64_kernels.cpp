/* base64_kernels.cpp - block kernels of base64: groups of three bytes to four characters and
 * back, with a scalar form and SSSE3 / AVX2 forms chosen once at run time.
 *
 * Functions: orve::base64_encode_groups, orve::base64_encode_lines, orve::base64_decode_groups,
 * orve::base64_decode_runs, orve::base64_compact, orve::base64_force_scalar,
 * orve::base64_kernel_name. The kernels know nothing of padding or streams, and only
 * base64_decode_runs of lines (it passes over CR and LF between groups) and base64_encode_lines
 * of the stream's writer (it hands each whole line over as the stream encoder would); the stream
 * encoder and decoder call them for the stretches of plain groups.
 * Limits: the SIMD loops read whole 16-byte (32-byte) blocks only while that many input bytes
 * remain, and write whole blocks only where the output is known to have room; the tails go
 * through the scalar loop. A decoded block holding any character outside the alphabet is
 * handed to the scalar loop, which stops before the first group that is not four alphabet
 * characters, so both forms give the same result on every input. The AVX2 line runs, once
 * the text shows lines of one width (a multiple of 4, 32 to 1024) and one line end of one or two
 * bytes, decode whole lines (76 and 64 columns) or blocks with the line end blended out (other
 * widths); a line or block counts only after its characters and the line end it passes have
 * been checked, so a width or line end that changes only ends the fast run.
 * Traps: the AVX2 functions clear the upper vector halves themselves before their scalar tails
 * and returns (the compiler does not always), since dirty halves slow the caller's SSE code.
 * Thread safety: the kernel choice is one atomic word, written at first use or by the switch.
 */
#include "encoding/encdec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVE_B64_X86 1
#endif

namespace orve {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t BAD = 0x01000000; // set in a decode table entry for a non-alphabet byte

// Two characters per 12 bits.
struct pair_table {
    uint16_t v[4096];
    constexpr pair_table() : v() {
        for (int i = 0; i < 4096; ++i) {
            const unsigned char a = static_cast<unsigned char>(ALPHABET[i >> 6]);
            const unsigned char b = static_cast<unsigned char>(ALPHABET[i & 63]);
            v[i] = static_cast<uint16_t>(a | (b << 8)); // little-endian store order
        }
    }
};
constexpr pair_table PAIRS{};

// Per position of a group: the character's value moved to its place in the 24-bit number.
struct decode_tables {
    uint32_t t[4][256];
    constexpr decode_tables() : t() {
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 256; ++c) t[k][c] = BAD;
        for (int i = 0; i < 64; ++i) {
            const unsigned char c = static_cast<unsigned char>(ALPHABET[i]);
            for (int k = 0; k < 4; ++k) t[k][c] = static_cast<uint32_t>(i) << (18 - 6 * k);
        }
    }
};
constexpr decode_tables DEC{};

inline void encode_group(const unsigned char *in, char *out) {
    const uint32_t n = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
    const uint32_t four = uint32_t(PAIRS.v[n >> 12]) | (uint32_t(PAIRS.v[n & 0xFFF]) << 16);
    std::memcpy(out, &four, 4);
}

void encode_scalar(const unsigned char *in, size_t groups, char *out) {
    size_t g = 0;
    for (; g + 4 <= groups; g += 4, in += 12, out += 16) {
        encode_group(in, out);
        encode_group(in + 3, out + 4);
        encode_group(in + 6, out + 8);
        encode_group(in + 9, out + 12);
    }
    for (; g < groups; ++g, in += 3, out += 4) encode_group(in, out);
}

// Decodes whole groups while they are four alphabet characters.
size_t decode_scalar(const char *in, size_t n, unsigned char *out, size_t *consumed) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    size_t i = 0, o = 0;
    // Two groups per step; each stores 4 bytes (3 used), so only while a further group follows.
    while (i + 12 <= n) {
        const uint32_t v =
            DEC.t[0][p[i]] | DEC.t[1][p[i + 1]] | DEC.t[2][p[i + 2]] | DEC.t[3][p[i + 3]];
        const uint32_t w =
            DEC.t[0][p[i + 4]] | DEC.t[1][p[i + 5]] | DEC.t[2][p[i + 6]] | DEC.t[3][p[i + 7]];
        if ((v | w) & BAD) break;
        const uint32_t a = __builtin_bswap32(v << 8), b = __builtin_bswap32(w << 8);
        std::memcpy(out + o, &a, 4);
        std::memcpy(out + o + 3, &b, 4);
        i += 8;
        o += 6;
    }
    while (i + 4 <= n) {
        const uint32_t v =
            DEC.t[0][p[i]] | DEC.t[1][p[i + 1]] | DEC.t[2][p[i + 2]] | DEC.t[3][p[i + 3]];
        if (v & BAD) break;
        out[o] = static_cast<unsigned char>(v >> 16);
        out[o + 1] = static_cast<unsigned char>(v >> 8);
        out[o + 2] = static_cast<unsigned char>(v);
        i += 4;
        o += 3;
    }
    *consumed = i;
    return o;
}

inline bool is_line_end(unsigned char c) {
    return c == '\r' || c == '\n';
}

// Group by group, passing over CR and LF between groups; the tail of the SIMD forms too.
size_t runs_scalar_from(const char *in, size_t n, unsigned char *out, size_t cap, size_t i,
                        size_t o, size_t *consumed) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    for (;;) {
        while (i < n && is_line_end(p[i])) ++i;
        if (i + 4 > n || o + 3 > cap) break;
        const uint32_t v =
            DEC.t[0][p[i]] | DEC.t[1][p[i + 1]] | DEC.t[2][p[i + 2]] | DEC.t[3][p[i + 3]];
        if (v & BAD) break;
        out[o] = static_cast<unsigned char>(v >> 16);
        out[o + 1] = static_cast<unsigned char>(v >> 8);
        out[o + 2] = static_cast<unsigned char>(v);
        i += 4;
        o += 3;
    }
    *consumed = i;
    return o;
}

size_t runs_scalar(const char *in, size_t n, unsigned char *out, size_t cap, size_t *consumed) {
    return runs_scalar_from(in, n, out, cap, 0, 0, consumed);
}

// Bytes that a base64 decoder looks at: the alphabet, "=" and "*".
struct keep_table {
    bool keep[256];
    constexpr keep_table() : keep() {
        for (int i = 0; i < 64; ++i) keep[static_cast<unsigned char>(ALPHABET[i])] = true;
        keep[static_cast<unsigned char>('=')] = true;
        keep[static_cast<unsigned char>('*')] = true;
    }
};
constexpr keep_table KEEP{};

size_t compact_scalar(const char *in, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        out[o] = in[i];
        o += KEEP.keep[static_cast<unsigned char>(in[i])];
    }
    return o;
}

// Whole lines through one of the block kernels, handed over one by one (see
// base64_encode_lines).
int32_t lines_with(void (*encode)(const unsigned char *, size_t, char *), const unsigned char *in,
                   size_t lines, size_t line_groups, bigvstring *line,
                   encdec_encode_writer writeline, void *context1) {
    for (size_t k = 0;; ++k, in += 3 * line_groups) {
        encode(in, line_groups, line->body);
        line->length = static_cast<int32_t>(4 * line_groups);
        if (k + 1 == lines) return 0;
        const int32_t v = writeline(context1, line);
        if (v >= ENCDEC_FAILURE_FLOOR) return v;
        line->length = 0;
    }
}

#ifdef ORVE_B64_X86

// Shuffle patterns that pack the kept bytes of an 8-byte half to its front, per keep mask.
struct pack_table {
    uint64_t pattern[256];
    uint8_t count[256];
    constexpr pack_table() : pattern(), count() {
        for (int m = 0; m < 256; ++m) {
            uint64_t p = 0;
            int k = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) p |= uint64_t(b) << (8 * k++);
            count[m] = static_cast<uint8_t>(k);
            for (; k < 8; ++k) p |= uint64_t(0x80) << (8 * k);
            pattern[m] = p;
        }
    }
};
constexpr pack_table PACK{};

// Writes the kept bytes of 16-byte blocks; the output needs 16 bytes of room past the result.
__attribute__((target("ssse3"))) size_t compact_ssse3(const char *in, size_t n, char *out) {
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i nib = _mm_set1_epi8(0x0f);
    size_t i = 0, o = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(v, nib));
        const __m128i hi = _mm_shuffle_epi8(lut_hi, _mm_and_si128(_mm_srli_epi32(v, 4), nib));
        __m128i keep = _mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128());
        keep = _mm_or_si128(keep, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
        keep = _mm_or_si128(keep, _mm_cmpeq_epi8(v, _mm_set1_epi8('*')));
        // No branch on the mask: line ends come at no fixed block, so a test would mispredict.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(keep));
        const __m128i a = _mm_shuffle_epi8(
            v, _mm_cvtsi64_si128(static_cast<long long>(PACK.pattern[mask & 0xFF])));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), a);
        o += PACK.count[mask & 0xFF];
        const __m128i b =
            _mm_shuffle_epi8(_mm_srli_si128(v, 8),
                             _mm_cvtsi64_si128(static_cast<long long>(PACK.pattern[mask >> 8])));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), b);
        o += PACK.count[mask >> 8];
    }
    return o + compact_scalar(in + i, n - i, out + o);
}

// 12 bytes (of 16 loaded) to 16 characters.
// `offset` 4 takes the groups from bytes 4..15 of the load instead of 0..11.
__attribute__((target("ssse3"))) inline __m128i enc_block128(__m128i in, int offset = 0) {
    const __m128i order = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    in = _mm_shuffle_epi8(in, offset ? _mm_add_epi8(order, _mm_set1_epi8(4)) : order);
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(t1, t3);
    __m128i r = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    r = _mm_or_si128(r, _mm_and_si128(less, _mm_set1_epi8(13)));
    const __m128i shift =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    r = _mm_shuffle_epi8(shift, r);
    return _mm_add_epi8(r, idx);
}

// Four more groups when at least four remain and four bytes precede them: the load starts four
// bytes early, so that it ends exactly at the last group. Returns the groups done (0 or 4).
__attribute__((target("ssse3"))) inline size_t encode_last4(const unsigned char *&in, size_t left,
                                                            size_t done, char *&out) {
    if (left < 4 || done < 2) return 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in - 4));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), enc_block128(v, 4));
    in += 12;
    out += 16;
    return 4;
}

__attribute__((target("ssse3"))) void encode_ssse3(const unsigned char *in, size_t groups,
                                                   char *out) {
    size_t g = 0;
    // Each step reads 16 bytes and uses 12: stay 4 groups short of the end of the input.
    for (; g + 6 <= groups; g += 4, in += 12, out += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), enc_block128(v));
    }
    g += encode_last4(in, groups - g, g, out);
    encode_scalar(in, groups - g, out);
}

// 24 bytes at `in` (eight groups) to 32 characters: the low lane takes bytes 0..15, the high
// lane bytes 8..23, so that its groups sit at bytes 4..15 of that lane. Each 6-bit value gets
// the offset of its range of the alphabet from a table: the index is 0 for A..Z, 1 for a..z,
// 2..11 for the digits, 12 for "+" and 13 for "/".
__attribute__((target("avx2"))) inline __m256i enc_block256(const unsigned char *in) {
    const __m256i shuf = _mm256_set_epi8(14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5, 10,
                                         11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m256i offset =
        _mm256_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0, 'A',
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 8));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, shuf);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t1, t3);
    // 0 up to 51, then 1..12; one more for all but A..Z (the mask is -1 there).
    const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(idx, _mm256_set1_epi8(51)),
                                          _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(idx, _mm256_shuffle_epi8(offset, range));
}

__attribute__((target("avx2"))) void encode_avx2(const unsigned char *in, size_t groups,
                                                 char *out) {
    if (groups < 8) return encode_scalar(in, groups, out);
    size_t g = 0;
    // Each step reads exactly its eight groups.
    for (; g + 8 <= groups; g += 8, in += 24, out += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), enc_block256(in));
    if (g < groups) {
        // The rest as one more step over the last eight groups, which writes some characters
        // again with the same values: no scalar tail (a 76-character line is three steps).
        const size_t back = 8 - (groups - g);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out - 4 * back),
                            enc_block256(in - 3 * back));
    }
    _mm256_zeroupper(); // see the way out of runs_avx2
}

// One line of `line_groups` groups (at least eight) at `out`: steps of eight groups, the last
// one over the line's last eight groups (it may write some characters again, the same ones).
__attribute__((target("avx2"))) inline void line_avx2(const unsigned char *in, size_t line_groups,
                                                      char *out) {
    size_t g = 0;
    for (; g + 8 <= line_groups; g += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * g), enc_block256(in + 3 * g));
    if (g < line_groups)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * line_groups - 32),
                            enc_block256(in + 3 * line_groups - 24));
}

// Whole lines with the AVX2 steps inline, so that a line costs one call, the writer's. The
// compiler clears the upper vector halves before each such call (a second clear of our own
// there made the loop markedly slower); the ways out clear them as runs_avx2 does. `G` is the
// line's groups when known at compile time (the common widths), else 0 and `line_groups` holds
// it. Each line's stores are whole 32-byte blocks, which a writer's copy of the line reads back
// at once.
template <size_t G>
__attribute__((target("avx2"))) int32_t lines_avx2(const unsigned char *in, size_t lines,
                                                   size_t line_groups, bigvstring *line,
                                                   encdec_encode_writer writeline,
                                                   void *context1) {
    if constexpr (G != 0) line_groups = G;
    for (size_t k = 0;; ++k, in += 3 * line_groups) {
        line_avx2(in, line_groups, line->body);
        line->length = static_cast<int32_t>(4 * line_groups);
        if (k + 1 == lines) break;
        const int32_t v = writeline(context1, line);
        if (v >= ENCDEC_FAILURE_FLOOR) return v; // the writer ran with the halves clear
        line->length = 0;
    }
    _mm256_zeroupper();
    return 0;
}

// 16 characters to 12 bytes; false when a character is outside the alphabet.
__attribute__((target("ssse3"))) inline bool dec_block128(__m128i in, __m128i *out) {
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lut_roll =
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nib = _mm_set1_epi8(0x0f);
    const __m128i hi_n = _mm_and_si128(_mm_srli_epi32(in, 4), nib);
    const __m128i lo_n = _mm_and_si128(in, nib);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_n);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_n);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF)
        return false;
    const __m128i eq2f = _mm_cmpeq_epi8(in, _mm_set1_epi8(0x2F));
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq2f, hi_n));
    const __m128i values = _mm_add_epi8(in, roll);
    const __m128i ab = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i abc = _mm_madd_epi16(ab, _mm_set1_epi32(0x00011000));
    *out = _mm_shuffle_epi8(abc,
                            _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return true;
}

__attribute__((target("ssse3"))) size_t decode_ssse3(const char *in, size_t n, unsigned char *out,
                                                     size_t *consumed) {
    size_t i = 0, o = 0;
    // Each block stores 16 bytes (12 used): only while 8 more characters (6 bytes of room)
    // follow the block.
    while (i + 24 <= n) {
        __m128i r;
        if (!dec_block128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), &r)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), r);
        i += 16;
        o += 12;
    }
    size_t rest = 0;
    o += decode_scalar(in + i, n - i, out + o, &rest);
    *consumed = i + rest;
    return o;
}

// 32 characters to 24 bytes, in bytes 0..23 of the result; `bad` gets a bit for each character
// outside the alphabet (the bytes are then of no use). The block step of both AVX2 decoders.
__attribute__((target("avx2"))) inline __m256i dec_block256_of(__m256i v, uint32_t *bad) {
    const __m256i lut_lo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nib = _mm256_set1_epi8(0x0f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i hi_n = _mm256_and_si256(_mm256_srli_epi32(v, 4), nib);
    const __m256i lo_n = _mm256_and_si256(v, nib);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_n);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_n);
    *bad = ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256())));
    const __m256i eq2f = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x2F));
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq2f, hi_n));
    const __m256i values = _mm256_add_epi8(v, roll);
    const __m256i ab = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i abc = _mm256_madd_epi16(ab, _mm256_set1_epi32(0x00011000));
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(abc, pack), gather);
}

__attribute__((target("avx2"))) inline __m256i dec_block256(const unsigned char *at,
                                                            uint32_t *bad) {
    return dec_block256_of(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), bad);
}

__attribute__((target("avx2"))) size_t decode_avx2(const char *in, size_t n, unsigned char *out,
                                                   size_t *consumed) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    size_t i = 0, o = 0;
    // Each block stores 32 bytes (24 used): only while 12 more characters (9 bytes of room)
    // follow the block.
    while (i + 44 <= n) {
        uint32_t bad;
        const __m256i packed = dec_block256(p + i, &bad);
        if (bad != 0) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), packed);
        i += 32;
        o += 24;
    }
    while (i + 24 <= n) {
        __m128i r;
        if (!dec_block128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), &r)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), r);
        i += 16;
        o += 12;
    }
    _mm256_zeroupper(); // see the way out of runs_avx2
    size_t rest = 0;
    o += decode_scalar(in + i, n - i, out + o, &rest);
    *consumed = i + rest;
    return o;
}

// Where bytes j >= s of a 32-byte block come from the second load: 32 bytes from MASKS + 32 - s.
alignas(64) constexpr unsigned char MASKS[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Lines of the fixed width `L` (a multiple of 4, at least 32), each followed by the `e` bytes
// (1 or 2) at `end`, from `i`, the start of a line: each line is its 32-character blocks, the
// last one ending at the line's end (it overlaps the one before when L is no multiple of 32),
// with every offset known at compile time. A line's blocks are stored before it is checked and
// the line is counted only when all its characters are in the alphabet and its line end equals
// `end`; the loop stops at the start of the first line that fails.
template <size_t L>
__attribute__((target("avx2"))) inline void
width_lines_avx2(const unsigned char *p, size_t n, unsigned char *out, size_t cap, size_t e,
                 const unsigned char *end, size_t &i, size_t &o) {
    static_assert(L % 4 == 0 && L >= 32);
    constexpr size_t FULL = L / 32;
    uint16_t want = end[0], keep = 0x00FF;
    if (e == 2) {
        want = static_cast<uint16_t>(want | (end[1] << 8));
        keep = 0xFFFF;
    }
    if constexpr (L == 76) {
        // Two lines in five blocks instead of six: the block after the first line's second one
        // takes its last 12 characters and the next line's first 20, blended out of two loads
        // that lie `e` bytes apart, so only the second line's last block overlaps another.
        const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(MASKS + 20));
        while (i + 2 * (L + e) + 2 <= n && o + 90 + 32 <= cap) {
            const unsigned char *a = p + i, *b = a + L + e;
            uint32_t b0, b1, b2, b3, b4;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), dec_block256(a, &b0));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 24),
                                dec_block256(a + 32, &b1));
            const __m256i x = _mm256_blendv_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 64)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 64 + e)), mask);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 48), dec_block256_of(x, &b2));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 72),
                                dec_block256(b + 20, &b3));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 90),
                                dec_block256(b + 44, &b4));
            uint16_t at, bt;
            std::memcpy(&at, a + L, 2);
            std::memcpy(&bt, b + L, 2);
            if ((b0 | b1 | b2 | b3 | b4 | ((at & keep) ^ want) | ((bt & keep) ^ want)) != 0) break;
            i += 2 * (L + e);
            o += 2 * (L / 4 * 3);
        }
    }
    // The line end is read as two bytes, so one byte must follow a one-byte line end.
    while (i + L + 2 <= n && o + (L - 32) / 4 * 3 + 32 <= cap) {
        const unsigned char *line = p + i;
        uint32_t any = 0;
        for (size_t k = 0; k < FULL; ++k) {
            uint32_t b;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 24 * k),
                                dec_block256(line + 32 * k, &b));
            any |= b;
        }
        if constexpr (L % 32 != 0) {
            uint32_t b;
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + (L - 32) / 4 * 3),
                                dec_block256(line + L - 32, &b));
            any |= b;
        }
        uint16_t at;
        std::memcpy(&at, line + L, 2);
        if ((any | ((at & keep) ^ want)) != 0) break;
        i += L + e;
        o += L / 4 * 3;
    }
}

// Lines of any other width `len` (a multiple of 4, from 32 to 1024), each followed by the `e`
// bytes (1 or 2) at `end`, from `i`, the start of a line. The text is read as if the line ends
// were not there: a 32-character block that runs into a line end is put together from two
// loads, the second `e` bytes further on, blended at the line end, so each block decodes 32
// alphabet characters. The line end passed over is compared with `end`. A block is stored
// before it is checked and counted only when it passes (the output needs 32 bytes of room at
// each block); the loop stops at the first block that fails, at a group boundary.
__attribute__((target("avx2"))) inline void
any_lines_avx2(const unsigned char *p, size_t n, unsigned char *out, size_t cap, size_t len,
               size_t e, const unsigned char *end, size_t &i, size_t &o) {
    uint16_t want = end[0], keep = 0x00FF;
    if (e == 2) {
        want = static_cast<uint16_t>(want | (end[1] << 8));
        keep = 0xFFFF;
    }
    size_t col = 0; // characters of the current line before the block
    while (i + 34 <= n && o + 32 <= cap) {
        const size_t rest = len - col;
        const bool cross = rest <= 32;
        const size_t cut = cross ? rest : 32;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + e));
        const __m256i mask =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(MASKS + 32 - cut));
        uint16_t at;
        std::memcpy(&at, p + i + cut, 2);
        uint32_t bad;
        const __m256i packed = dec_block256_of(_mm256_blendv_epi8(a, b, mask), &bad);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), packed);
        if ((bad | (cross & ((at & keep) != want))) != 0) break;
        i += cross ? 32 + e : 32;
        col = cross ? 32 - rest : col + 32;
        o += 24;
    }
}

// Runs of lines of one width and one line end of one or two bytes, from `i`, a line start.
__attribute__((target("avx2"))) inline void
fixed_lines_avx2(const unsigned char *p, size_t n, unsigned char *out, size_t cap, size_t len,
                 size_t e, const unsigned char *end, size_t &i, size_t &o) {
    switch (len) {
    case 76: // MIME text as written (RFC 2045's longest line)
        return width_lines_avx2<76>(p, n, out, cap, e, end, i, o);
    case 64: // the common width of other writers
        return width_lines_avx2<64>(p, n, out, cap, e, end, i, o);
    default:
        return any_lines_avx2(p, n, out, cap, len, e, end, i, o);
    }
}

// Blocks of 32 characters: a block with a character outside the alphabet still gives its whole
// groups before that character; line ends right after a group are passed over. Once the text
// shows lines of one width and one line end of one or two bytes, whole runs of such lines go
// through fixed_lines_avx2.
__attribute__((target("avx2"))) size_t runs_avx2(const char *in, size_t n, unsigned char *out,
                                                 size_t cap, size_t *consumed) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    size_t i = 0, o = 0;
    size_t line = SIZE_MAX; // where the current line began, once a line end has been passed
    while (i + 32 <= n && o + 3 <= cap) {
        uint32_t bad;
        const __m256i packed = dec_block256(p + i, &bad);
        const size_t good = bad == 0 ? 32 : static_cast<size_t>(__builtin_ctz(bad));
        size_t groups = good / 4;
        if (o + 32 <= cap) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), packed);
        } else {
            // The last blocks before the end of the room: only the groups that fit are copied.
            alignas(32) unsigned char last[32];
            _mm256_store_si256(reinterpret_cast<__m256i *>(last), packed);
            const size_t fit = (cap - o) / 3;
            if (fit < groups) {
                std::memcpy(out + o, last, 3 * fit);
                i += 4 * fit;
                o += 3 * fit;
                break;
            }
            std::memcpy(out + o, last, 3 * groups);
        }
        i += 4 * groups;
        o += 3 * groups;
        if (bad == 0) continue;
        if (good % 4 != 0 || !is_line_end(p[i])) break;
        const size_t eol = i;
        while (i < n && is_line_end(p[i])) ++i;
        const size_t e = i - eol;
        size_t len = line == SIZE_MAX ? 0 : eol - line;
        line = i;
        if (e > 2) continue;
        if (len == 0) {
            // The first line end of this run: the width is guessed from the next line end (the
            // two common widths first), and fixed_lines_avx2 checks every line end it passes.
            if (i + 76 < n && p[i + 76] == p[eol])
                len = 76;
            else if (i + 64 < n && p[i + 64] == p[eol])
                len = 64;
            else if (const void *next = std::memchr(p + i, p[eol], std::min<size_t>(n - i, 1025)))
                len = static_cast<size_t>(static_cast<const unsigned char *>(next) - p) - i;
        }
        if (len < 32 || len % 4 != 0 || len > 1024) continue;
        const size_t from = i;
        fixed_lines_avx2(p, n, out, cap, len, e, p + eol, i, o);
        if (i != from) line = SIZE_MAX; // may have stopped inside a line
    }
    // The compiler does not always clear the upper halves on this way out; left dirty, they
    // slow every SSE instruction of the caller until something clears them.
    _mm256_zeroupper();
    return runs_scalar_from(in, n, out, cap, i, o, consumed);
}

#endif

using encode_fn = void (*)(const unsigned char *, size_t, char *);
using decode_fn = size_t (*)(const char *, size_t, unsigned char *, size_t *);
using compact_fn = size_t (*)(const char *, size_t, char *);
using runs_fn = size_t (*)(const char *, size_t, unsigned char *, size_t, size_t *);

struct kernel {
    encode_fn encode;
    decode_fn decode;
    compact_fn compact;
    runs_fn runs;
    const char *name;
};

constexpr kernel SCALAR{encode_scalar, decode_scalar, compact_scalar, runs_scalar, "scalar"};

kernel best_kernel() {
#ifdef ORVE_B64_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {encode_avx2, decode_avx2, compact_ssse3, runs_avx2, "avx2"};
    if (__builtin_cpu_supports("ssse3"))
        return {encode_ssse3, decode_ssse3, compact_ssse3, runs_scalar, "ssse3"};
#endif
    return SCALAR;
}

std::atomic<const kernel *> chosen{nullptr};

const kernel *best() {
    static const kernel k = best_kernel();
    return &k;
}

const kernel *current() {
    const kernel *k = chosen.load(std::memory_order_acquire);
    if (k != nullptr) return k;
    const kernel *expected = nullptr;
    chosen.compare_exchange_strong(expected, best(), std::memory_order_acq_rel);
    return chosen.load(std::memory_order_acquire);
}

} // namespace

void base64_encode_groups(const unsigned char *in, size_t groups, char *out) {
    current()->encode(in, groups, out);
}

int32_t base64_encode_lines(const unsigned char *in, size_t lines, size_t line_groups,
                            bigvstring *line, encdec_encode_writer writeline, void *context1) {
    const encode_fn encode = current()->encode;
#ifdef ORVE_B64_X86
    if (encode == encode_avx2 && line_groups >= 8) {
        switch (line_groups) {
        case 16: // 64 columns, the body lines
            return lines_avx2<16>(in, lines, line_groups, line, writeline, context1);
        case 19: // 76 columns
            return lines_avx2<19>(in, lines, line_groups, line, writeline, context1);
        default:
            return lines_avx2<0>(in, lines, line_groups, line, writeline, context1);
        }
    }
#endif
    return lines_with(encode, in, lines, line_groups, line, writeline, context1);
}

size_t base64_decode_groups(const char *in, size_t n, unsigned char *out, size_t *consumed) {
    return current()->decode(in, n, out, consumed);
}

size_t base64_decode_runs(const char *in, size_t n, unsigned char *out, size_t cap,
                          size_t *consumed) {
    return current()->runs(in, n, out, cap, consumed);
}

size_t base64_compact(const char *in, size_t n, char *out) {
    return current()->compact(in, n, out);
}

void base64_force_scalar(bool scalar) {
    chosen.store(scalar ? &SCALAR : best(), std::memory_order_release);
}

const char *base64_kernel_name() {
    return current()->name;
}

} // namespace orve
