/* ripemd.cpp - the RIPEMD-128 and RIPEMD-160 compression functions (Dobbertin, Bosselaers,
 * Preneel).
 *
 * Functions: rmd128_compress, rmd160_compress: one 16-word block into 4 or 5 chaining words,
 * two parallel lines of 4 or 5 rounds of 16 steps with the published constants, message word
 * orders and rotation amounts, combined at the end. With `shuffle` each word of X is first
 * turned from little-endian byte order into host order, in place.
 * The steps are fully unrolled by the compiler from the tables below, so every rotation and
 * word index is a constant. No call fails.
 */
#include "auth/digest.h"

#include <bit>

namespace {

// Message word order of the left and the right line.
constexpr uint8_t WORD_L[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
    10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
    2, 7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
    14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t WORD_R[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
    0,  13, 5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
    11, 8,  12, 2, 10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
    9,  7,  10, 14, 12, 15, 10, 4, 1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
// Rotation amounts of the left and the right line.
constexpr uint8_t ROT_L[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
    11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
    14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
    8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t ROT_R[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
    12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
    12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
    12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

// Round constants: left line rounds 1..5, right line rounds 1..5 (160) and the 128 right line.
constexpr uint32_t K_L[5] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu};
constexpr uint32_t K_R160[5] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};
constexpr uint32_t K_R128[4] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x00000000u};

// The five boolean functions, numbered 0..4.
inline uint32_t fn(int k, uint32_t x, uint32_t y, uint32_t z) {
    switch (k) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

inline void load_words(uint32_t *X, bool shuffle) {
    if (!shuffle || std::endian::native == std::endian::little) return;
    for (int k = 0; k < 16; ++k) {
        const auto *p = reinterpret_cast<const unsigned char *>(&X[k]);
        X[k] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
               (uint32_t{p[3]} << 24);
    }
}

} // namespace

void rmd160_compress(uint32_t *buf, uint32_t *X, bool shuffle) {
    load_words(X, shuffle);
    uint32_t al = buf[0], bl = buf[1], cl = buf[2], dl = buf[3], el = buf[4];
    uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
#pragma GCC unroll 80
    for (int j = 0; j < 80; ++j) {
        const int round = j / 16;
        uint32_t t = std::rotl(al + fn(round, bl, cl, dl) + X[WORD_L[j]] + K_L[round], ROT_L[j]) + el;
        al = el;
        el = dl;
        dl = std::rotl(cl, 10);
        cl = bl;
        bl = t;
        t = std::rotl(ar + fn(4 - round, br, cr, dr) + X[WORD_R[j]] + K_R160[round], ROT_R[j]) + er;
        ar = er;
        er = dr;
        dr = std::rotl(cr, 10);
        cr = br;
        br = t;
    }
    const uint32_t t = buf[1] + cl + dr;
    buf[1] = buf[2] + dl + er;
    buf[2] = buf[3] + el + ar;
    buf[3] = buf[4] + al + br;
    buf[4] = buf[0] + bl + cr;
    buf[0] = t;
}

void rmd128_compress(uint32_t *buf, uint32_t *X, bool shuffle) {
    load_words(X, shuffle);
    uint32_t al = buf[0], bl = buf[1], cl = buf[2], dl = buf[3];
    uint32_t ar = al, br = bl, cr = cl, dr = dl;
#pragma GCC unroll 64
    for (int j = 0; j < 64; ++j) {
        const int round = j / 16;
        uint32_t t = std::rotl(al + fn(round, bl, cl, dl) + X[WORD_L[j]] + K_L[round], ROT_L[j]);
        al = dl;
        dl = cl;
        cl = bl;
        bl = t;
        t = std::rotl(ar + fn(3 - round, br, cr, dr) + X[WORD_R[j]] + K_R128[round], ROT_R[j]);
        ar = dr;
        dr = cr;
        cr = br;
        br = t;
    }
    const uint32_t t = buf[1] + cl + dr;
    buf[1] = buf[2] + dl + ar;
    buf[2] = buf[3] + al + br;
    buf[3] = buf[0] + bl + cr;
    buf[0] = t;
}
