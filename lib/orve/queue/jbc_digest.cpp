/* jbc_digest.cpp - the job-controller login digest: HMAC-MD5 (RFC 2104) from a precalculated
 * key state.
 *
 * digest_precalc keeps two MD5 contexts primed with the padded key (key XOR 0x36, key XOR
 * 0x5c; a key over one block is first replaced by its MD5) and wipes every copy of the key;
 * digest_parts copies them, feeds the parts to the inner one and finishes both. The state is
 * the client's own: set under the client's configuration mutex, read by logins on either
 * connection (each works on copies).
 */
#include "queue/jbc_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace jbc {
namespace {

constexpr int HMAC_BLOCK = 64;
constexpr unsigned char IPAD = 0x36;
constexpr unsigned char OPAD = 0x5c;

EVP_MD_CTX *inner_state = nullptr;
EVP_MD_CTX *outer_state = nullptr;

EVP_MD_CTX *primed(const unsigned char *pad) {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (c == nullptr || EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(c, pad, HMAC_BLOCK) != 1) {
        EVP_MD_CTX_free(c);
        return nullptr;
    }
    return c;
}

} // namespace

void digest_precalc(const unsigned char *key, int keylen) {
    unsigned char k[HMAC_BLOCK] = {};
    if (keylen > HMAC_BLOCK) {
        unsigned int n = 0;
        EVP_Digest(key, static_cast<size_t>(keylen), k, &n, EVP_md5(), nullptr);
    } else if (keylen > 0) {
        std::memcpy(k, key, static_cast<size_t>(keylen));
    }
    unsigned char ipad[HMAC_BLOCK], opad[HMAC_BLOCK];
    for (int i = 0; i < HMAC_BLOCK; ++i) {
        ipad[i] = static_cast<unsigned char>(k[i] ^ IPAD);
        opad[i] = static_cast<unsigned char>(k[i] ^ OPAD);
    }
    EVP_MD_CTX_free(inner_state);
    EVP_MD_CTX_free(outer_state);
    inner_state = primed(ipad);
    outer_state = primed(opad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
}

void digest_parts(const char *const parts[], const int lens[], int count,
                  unsigned char out[DIGEST_BYTES]) {
    std::memset(out, 0, DIGEST_BYTES);
    if (inner_state == nullptr || outer_state == nullptr) digest_precalc(nullptr, 0);
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (c == nullptr) return;
    unsigned char inner[DIGEST_BYTES];
    unsigned int n = 0;
    bool ok = EVP_MD_CTX_copy_ex(c, inner_state) == 1;
    for (int i = 0; ok && i < count; ++i)
        ok = EVP_DigestUpdate(c, parts[i], static_cast<size_t>(lens[i])) == 1;
    ok = ok && EVP_DigestFinal_ex(c, inner, &n) == 1;
    ok = ok && EVP_MD_CTX_copy_ex(c, outer_state) == 1;
    ok = ok && EVP_DigestUpdate(c, inner, sizeof inner) == 1;
    ok = ok && EVP_DigestFinal_ex(c, out, &n) == 1;
    if (!ok) std::memset(out, 0, DIGEST_BYTES);
    EVP_MD_CTX_free(c);
}

} // namespace jbc
