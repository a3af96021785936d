/* hmac.cpp - HMAC over the digest layer, CRAM responses and precalculated HMAC-MD5 (see hmac.h).
 *
 * Functions: md_state_length, md_hmac_condition_bytes, md_hmac_condition_key, md_hmac_init,
 * md_hmac_encode, md_cram_generate, hmac_md5_precalc, hmac_md5_import, hmac_md5_final.
 * A started HMAC is a digest whose chaining state was loaded from a conditioned key and whose
 * length count says one 64-byte block has been processed: 512 bits for MD4, MD5 and SHA-1, a
 * byte count of 64 for RIPEMD; the MD2 record carries its own position.
 * Limits: keys of any length (hashed above 64 bytes); the CRAM password is cut at 256.
 * Traps: the key block, the states and the password copies live on the stack and are wiped
 * before each call returns; nothing here traces or logs.
 */
#include "auth/hmac.h"

#include "core/vstring.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char IPAD_TO_OPAD = MD_HMAC_IPAD ^ MD_HMAC_OPAD; // 0x6a
constexpr uint32_t ONE_BLOCK_BITS = 8 * MD_BLOCK;

inline uint32_t load_be(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The chaining state of `md` as conditioned-key bytes (words most significant byte first).
void state_to_key(md_type *md, unsigned char *out) {
    unsigned char *p = nullptr;
    int32_t n = 0;
    md_get_context(md, &p, &n);
    if (p == nullptr) return;
    if (md->algorithm == md2) {
        std::memcpy(out, p, static_cast<size_t>(n));
        return;
    }
    for (int32_t k = 0; k < n; k += 4) {
        uint32_t w;
        std::memcpy(&w, p + k, 4);
        store_be(out + k, w);
    }
}

// Loads a started digest's chaining state from conditioned-key bytes and sets its count to
// one processed block.
void key_to_state(md_type *md, const unsigned char *in) {
    unsigned char *p = nullptr;
    int32_t n = 0;
    md_get_context(md, &p, &n);
    if (p == nullptr) return;
    if (md->algorithm == md2) {
        std::memcpy(p, in, static_cast<size_t>(n));
        return;
    }
    for (int32_t k = 0; k < n; k += 4) {
        const uint32_t w = load_be(in + k);
        std::memcpy(p + k, &w, 4);
    }
    switch (md->algorithm) {
    case md4:
        md->u.md4_ctx_.Nl = ONE_BLOCK_BITS;
        md->u.md4_ctx_.Nh = 0;
        md->u.md4_ctx_.num = 0;
        break;
    case md5:
        md->u.md5_ctx_.i[0] = ONE_BLOCK_BITS;
        md->u.md5_ctx_.i[1] = 0;
        break;
    case sha:
        md->u.sha_ctx_.Nl = ONE_BLOCK_BITS;
        md->u.sha_ctx_.Nh = 0;
        md->u.sha_ctx_.num = 0;
        break;
    case rmd128:
        md->u.rmd128_ctx_.count = MD_BLOCK;
        md->u.rmd128_ctx_.len = 0;
        break;
    case rmd160:
        md->u.rmd160_ctx_.count = MD_BLOCK;
        md->u.rmd160_ctx_.len = 0;
        break;
    default:
        break;
    }
}

// Copies a conditioned key into a zeroed 2L-byte block (zero where the key is short).
void key_block(const vstring *conditioned_key, int32_t l, unsigned char *out) {
    std::memset(out, 0, static_cast<size_t>(2 * l));
    int32_t n = conditioned_key ? orve::cs_len(conditioned_key) : 0;
    if (n > 2 * l) n = 2 * l;
    if (n > 0) std::memcpy(out, conditioned_key->body, static_cast<size_t>(n));
}

} // namespace

int32_t md_state_length(int32_t alg) {
    switch (alg) {
    case md2:
        return MD2_STATE_SIZE;
    case md4:
    case md5:
    case rmd128:
        return 16;
    case sha:
    case rmd160:
        return 20;
    default:
        return 0;
    }
}

int32_t md_hmac_condition_bytes(const unsigned char *key, size_t n, int32_t algorithm,
                                unsigned char *out) {
    const int32_t l = md_state_length(algorithm);
    if (l == 0) return 0;
    unsigned char block[MD_BLOCK] = {};
    md_type md;
    if (n > static_cast<size_t>(MD_BLOCK)) {
        md_init(&md, algorithm);
        md_buffer(&md, key, static_cast<int32_t>(n), false);
        md_final_raw(&md, block);
    } else if (n > 0) {
        std::memcpy(block, key, n);
    }
    for (auto &b : block) b ^= MD_HMAC_IPAD;
    md_init(&md, algorithm);
    md_buffer(&md, block, MD_BLOCK, false);
    state_to_key(&md, out);
    for (auto &b : block) b ^= IPAD_TO_OPAD;
    md_init(&md, algorithm);
    md_buffer(&md, block, MD_BLOCK, false);
    state_to_key(&md, out + l);
    orve::wipe(block, sizeof block);
    orve::wipe(&md, sizeof md);
    return 2 * l;
}

void md_hmac_condition_key(const vstring *initial_key, int32_t algorithm, vstring *conditioned_key) {
    // The input is copied first: the output may be the same string.
    unsigned char key[vstring::capacity];
    const int32_t n = orve::cs_len(initial_key);
    std::memcpy(key, initial_key->body, static_cast<size_t>(n));
    unsigned char out[2 * MD_MAX_STATE];
    const int32_t m = md_hmac_condition_bytes(key, static_cast<size_t>(n), algorithm, out);
    orve::cs_set(conditioned_key, reinterpret_cast<const char *>(out), m);
    orve::wipe(key, sizeof key);
    orve::wipe(out, sizeof out);
}

void md_hmac_init(md_type *md, int32_t algorithm, const vstring *conditioned_key) {
    md_init(md, algorithm);
    const int32_t l = md_state_length(algorithm);
    if (l == 0) return;
    unsigned char k[2 * MD_MAX_STATE];
    key_block(conditioned_key, l, k);
    key_to_state(md, k);
    orve::wipe(k, sizeof k);
}

void md_hmac_encode(md_type *md, const vstring *conditioned_key, int8_t encoding, bool boundary,
                    vstring *line) {
    const int32_t alg = md->algorithm;
    const int32_t l = md_state_length(alg);
    if (l == 0) {
        line->length = 0;
        return;
    }
    unsigned char inner[MD_MAX_DIGEST];
    const int32_t n = md_final_raw(md, inner);
    unsigned char k[2 * MD_MAX_STATE];
    key_block(conditioned_key, l, k);
    md_init(md, alg);
    key_to_state(md, k + l);
    md_buffer(md, inner, n, false);
    md_encode(md, encoding, boundary, line);
    if (encoding == MD_ENCODING_HEX)
        for (int32_t i = 0; i < orve::cs_len(line); ++i)
            line->body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(line->body[i])));
    orve::wipe(inner, sizeof inner);
    orve::wipe(k, sizeof k);
}

void md_cram_generate(const char *challenge, const char *username, const char *password,
                      char *response, int32_t algorithm) {
    vstring key;
    orve::cs_sets(&key, password);
    md_hmac_condition_key(&key, algorithm, &key);
    md_type md;
    md_hmac_init(&md, algorithm, &key);
    if (challenge != nullptr) md_buffer(&md, challenge, static_cast<int32_t>(std::strlen(challenge)), false);
    vstring digest;
    md_hmac_encode(&md, &key, MD_ENCODING_HEX, false, &digest);
    std::snprintf(response, MD_CRAM_RESPONSE_SIZE, "%s %.*s", username ? username : "",
                  static_cast<int>(orve::cs_len(&digest)), digest.body);
    orve::wipe(&key, sizeof key);
    orve::wipe(&md, sizeof md);
}

void hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key, int key_len) {
    unsigned char out[2 * 16];
    md_hmac_condition_bytes(key, key_len > 0 ? static_cast<size_t>(key_len) : 0, md5, out);
    std::memcpy(state, out, sizeof out);
    orve::wipe(out, sizeof out);
}

void hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(state);
    for (int k = 0; k < 4; ++k) {
        hmac->ictx.buffer[k] = load_be(bytes + 4 * k);
        hmac->octx.buffer[k] = load_be(bytes + 16 + 4 * k);
    }
    hmac->ictx.i[0] = hmac->octx.i[0] = ONE_BLOCK_BITS;
    hmac->ictx.i[1] = hmac->octx.i[1] = 0;
}

void hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac) {
    orve_md5final(digest, &hmac->ictx);
    orve_md5update(&hmac->octx, digest, 16);
    orve_md5final(digest, &hmac->octx);
}
