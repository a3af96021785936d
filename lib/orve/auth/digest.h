/* digest.h - the digest layer: one caller-owned context for MD2, MD4, MD5, SHA-1, RIPEMD-128 and
 * RIPEMD-160, fed from bytes, counted strings or buffers and finished into an encoded text.
 *
 * md_type is plain data without pointers: copying it forks a digest. Calling order: md_init,
 * any number of md_char / md_vstring / md_buffer / md_bigvstring, one md_encode. A finished
 * context is started again with md_init before it is fed again.
 *
 * Line-end rule (eol true on the text feeders): one trailing LF is dropped and CR LF is fed
 * after the text, so "abc" LF, "abc" and "abc" CR LF digest as "abc" CR LF, "abc" CR LF and
 * "abc" CR CR LF, and an empty text as CR LF.
 *
 * md_encode writes the digest into a vstring: encoding 23 the raw bytes (16 or 20), 10 upper-
 * case hexadecimal, 7 base64 with its "=" padding and no line breaks; with `boundary` only the
 * characters allowed in a MIME boundary remain. haval, tiger and mdnone have no digest: they
 * ignore what is fed and give an empty line.
 *
 * MD4 and SHA-1 run on libcrypto's low-level contexts; MD2, MD5 (on the RFC 1321 context layout,
 * which the job-controller login feeds through orve_md5update) and both RIPEMDs are ours.
 * No call fails; nothing is shared between contexts, so distinct contexts may be used from any
 * number of threads.
 */
#ifndef ORVE_AUTH_DIGEST_H
#define ORVE_AUTH_DIGEST_H

#include <orve/digest.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "auth/digest_names.h"

// The context record md_type, the feeders and md_encode are installed: <orve/digest.h>.
constexpr int32_t MD_BLOCK = 64;        // block of MD4, MD5, SHA-1, RIPEMD and of HMAC
constexpr int32_t MD2_BLOCK = 16;       // MD2's own block
constexpr int32_t MD_MAX_DIGEST = 20;   // longest raw digest
constexpr int32_t MD_MAX_STATE = MD2_STATE_SIZE;

using md_sbuffer = unsigned char[64];

// One 64-byte block as 16 words, the form the RIPEMD compression functions take.
using rmd_X_type = uint32_t[16];

// Length of the raw digest of an algorithm; 0 for the name-only codes and unknown ones.
int32_t md_digest_length(int32_t alg);

// The address and length of the context's chaining state (see hmac.cpp); nothing for the
// name-only codes.
void md_get_context(md_type *md, unsigned char **context_ptr, int32_t *context_length);

// Finishes the digest into `digest` (at least MD_MAX_DIGEST bytes); returns its length.
int32_t md_final_raw(md_type *md, unsigned char *digest);

// Encodes `n` digest bytes as md_encode does, into `line`.
void md_encode_bytes(const unsigned char *digest, int32_t n, int8_t encoding, bool boundary,
                     vstring *line);

// RIPEMD compression of one block; `shuffle` converts X from little-endian words in place.
void rmd128_compress(uint32_t *buf, uint32_t *X, bool shuffle);
void rmd160_compress(uint32_t *buf, uint32_t *X, bool shuffle);

// Entry points of the MTA's programs over the same digests.
ORVE_BEGIN_C
ORVE_API void orve_md5init(md5_ctx *context);
ORVE_API void orve_md5update(md5_ctx *context, const unsigned char *input, unsigned int length);
ORVE_API void orve_md5final(unsigned char digest[16], md5_ctx *context);
ORVE_API void md2init(md2_ctx *mdContext);
ORVE_API void md2update(md2_ctx *mdContext, const unsigned char *inBuf, unsigned int inLen);
ORVE_API void md2final(md2_ctx *mdContext);
ORVE_API void md4init(MD4_CTX *mdContext);
ORVE_API void md4update(MD4_CTX *mdContext, const unsigned char *inBuf, unsigned int inLen);
ORVE_API void md4final(unsigned char digest[16], MD4_CTX *mdContext);
ORVE_API void sha1init(SHA_CTX *mdContext);
ORVE_API void sha1update(SHA_CTX *mdContext, const unsigned char *inBuf, unsigned int inLen);
ORVE_API void sha1final(unsigned char digest[20], SHA_CTX *mdContext);
ORVE_END_C

namespace orve {

// Overwrites n bytes in a way the compiler keeps.
inline void wipe(void *p, size_t n) {
    explicit_bzero(p, n);
}

// Equal when both spans have the same length and bytes; the time depends on the length only.
bool equal_constant_time(const unsigned char *a, size_t na, const unsigned char *b, size_t nb);

} // namespace orve

#endif
