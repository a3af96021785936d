/* md2.cpp - MD2 (RFC 1319), which this libcrypto does not carry.
 *
 * Functions: md2init, md2update, md2final on md2_ctx (digest.h): buf[0..15] is the state,
 * buf[16..31] the block being filled (i bytes of it), buf[32..47] the scratch third; mac is
 * the running checksum and lastmac its last byte. After md2final the digest is buf[0..15].
 * The HMAC code copies the whole 68-byte record as the MD2 chaining state, so every field that
 * a later byte depends on lives inside it. No call fails.
 */
#include "auth/digest.h"

#include <cstring>

namespace {

// The substitution table of the RFC, built from the digits of pi.
constexpr unsigned char PI_SUBST[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20};

constexpr int MD2_ROUNDS = 18;

// Processes the full block in buf[16..31]: checksum first, then the 18 rounds.
void md2_block(md2_ctx *c) {
    unsigned char *x = c->buf;
    unsigned char l = c->lastmac;
    for (int j = 0; j < 16; ++j) {
        c->mac[j] ^= PI_SUBST[x[16 + j] ^ l];
        l = c->mac[j];
    }
    c->lastmac = l;
    for (int j = 0; j < 16; ++j) x[32 + j] = static_cast<unsigned char>(x[16 + j] ^ x[j]);
    unsigned t = 0;
    for (int r = 0; r < MD2_ROUNDS; ++r) {
        for (int k = 0; k < 48; ++k) {
            x[k] ^= PI_SUBST[t];
            t = x[k];
        }
        t = (t + static_cast<unsigned>(r)) & 0xffu;
    }
    c->i = 0;
}

} // namespace

void md2init(md2_ctx *mdContext) {
    std::memset(mdContext, 0, sizeof *mdContext);
}

void md2update(md2_ctx *mdContext, const unsigned char *inBuf, unsigned int inLen) {
    while (inLen > 0) {
        unsigned int take = MD2_BLOCK - mdContext->i;
        if (take > inLen) take = inLen;
        std::memcpy(mdContext->buf + 16 + mdContext->i, inBuf, take);
        mdContext->i = static_cast<unsigned char>(mdContext->i + take);
        inBuf += take;
        inLen -= take;
        if (mdContext->i == MD2_BLOCK) md2_block(mdContext);
    }
}

void md2final(md2_ctx *mdContext) {
    unsigned char pad[MD2_BLOCK];
    const unsigned int n = MD2_BLOCK - mdContext->i;
    std::memset(pad, static_cast<int>(n), n);
    md2update(mdContext, pad, n);
    unsigned char mac[16];
    std::memcpy(mac, mdContext->mac, sizeof mac);
    md2update(mdContext, mac, sizeof mac);
    orve::wipe(mdContext->buf + 16, 32);
}
