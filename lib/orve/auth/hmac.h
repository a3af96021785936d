/* hmac.h - keyed digests (RFC 2104) over the digest layer, CRAM responses (RFC 2195) and the
 * precalculated HMAC-MD5 calls of the job-controller login.
 *
 * Conditioned key: 2 x L bytes, L the chaining-state length of the algorithm (16 md4, md5,
 * rmd128; 20 sha, rmd160; 68 md2): the state after the 64-byte block key XOR 0x36, then the
 * state after key XOR 0x5c. Chaining words are held most significant byte first, so a key
 * conditioned on one machine works on another and can be stored (password records); the MD2
 * state is copied as its whole 68-byte record. The block is 64 bytes for every algorithm, MD2
 * included. A key longer than 64 bytes is first replaced by its digest.
 *
 * Calls: md_hmac_condition_key once per key (input and output may be one string); then per
 * message md_hmac_init, the feeding calls of digest.h, md_hmac_encode (hexadecimal output in
 * lower case, other encodings as md_encode). A conditioned key shorter than 2L starts from zero
 * bytes where it is short. haval, tiger and mdnone have no state: their conditioned key is
 * empty and their HMAC an empty line.
 *
 * md_cram_generate: "user digest" (lower-case hexadecimal) into a 256-byte buffer, NUL ended.
 * hmac_md5_precalc / hmac_md5_import / hmac_md5_final: the state is the MD5 conditioned key
 * (32 bytes, words most significant byte first); the imported context holds two RFC 1321 MD5
 * contexts, fed by the caller through orve_md5update on ictx.
 *
 * Every copy of a key or a password made here is wiped before the call returns.
 */
#ifndef ORVE_AUTH_HMAC_H
#define ORVE_AUTH_HMAC_H

#include "auth/digest.h"

ORVE_BEGIN_C
typedef struct HMAC_MD5_STATE {
    uint32_t istate[4];
    uint32_t ostate[4];
} HMAC_MD5_STATE;

typedef struct HMAC_MD5_CTX {
    md5_ctx ictx;
    md5_ctx octx;
} HMAC_MD5_CTX;
ORVE_END_C
static_assert(sizeof(HMAC_MD5_STATE) == 32, "HMAC_MD5_STATE layout");
static_assert(sizeof(HMAC_MD5_CTX) == 176, "HMAC_MD5_CTX layout");

constexpr int32_t MD_HMAC_IPAD = 0x36;
constexpr int32_t MD_HMAC_OPAD = 0x5c;
constexpr int32_t MD_CRAM_RESPONSE_SIZE = 256;

// Chaining-state length L of an algorithm; 0 for those without one.
int32_t md_state_length(int32_t alg);

ORVE_API void md_hmac_condition_key(const vstring *initial_key, int32_t algorithm,
                                    vstring *conditioned_key);
ORVE_API void md_hmac_init(md_type *md, int32_t algorithm, const vstring *conditioned_key);
ORVE_API void md_hmac_encode(md_type *md, const vstring *conditioned_key, int8_t encoding,
                             bool boundary, vstring *line);
ORVE_API void md_cram_generate(const char *challenge, const char *username, const char *password,
                               char *response, int32_t algorithm);

// Conditions `n` key bytes into `out` (2 x L bytes); returns 2 x L.
int32_t md_hmac_condition_bytes(const unsigned char *key, size_t n, int32_t algorithm,
                                unsigned char *out);

ORVE_BEGIN_C
ORVE_API void hmac_md5_precalc(HMAC_MD5_STATE *state, const unsigned char *key, int key_len);
ORVE_API void hmac_md5_import(HMAC_MD5_CTX *hmac, HMAC_MD5_STATE *state);
ORVE_API void hmac_md5_final(unsigned char digest[16], HMAC_MD5_CTX *hmac);
ORVE_END_C

#endif
