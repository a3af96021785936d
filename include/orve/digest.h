/* orve/digest.h - the digests of the library (C++): one caller-owned context for MD2, MD4, MD5,
 * SHA-1, RIPEMD-128 and RIPEMD-160, fed from bytes, counted strings or buffers and finished
 * into an encoded text.
 *
 * md_type is plain data without pointers: copying it forks a digest. Calling order: md_init,
 * any number of md_char / md_vstring / md_buffer / md_bigvstring, one md_encode. A finished
 * context is started again with md_init before it is fed again. With eol set the text feeders
 * drop one trailing LF and feed CR LF after the text.
 *
 * md_encode writes the digest into a vstring: MD_ENCODING_RAW the raw bytes (16 or 20),
 * MD_ENCODING_HEX upper-case hexadecimal, MD_ENCODING_BASE64 base64 with its "=" padding;
 * with `boundary` only the characters allowed in a MIME boundary remain. haval, tiger and
 * mdnone have no digest: they ignore what is fed and give an empty line.
 *
 * md_cl_get_hash(label) reads the algorithm from the value of a label of the parsed command
 * line (<orve/cmdline.h>), or from the text after a leading '.' (".sha1"): mdnone when the
 * label is absent or names no algorithm.
 * md_hash_name(alg) is the algorithm's name. No call fails; distinct contexts may be used from
 * any number of threads.
 */
#ifndef ORVE_DIGEST_H
#define ORVE_DIGEST_H

#ifndef __cplusplus
#error "<orve/digest.h> declares C++ entry points"
#endif

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <openssl/md4.h>
#include <openssl/sha.h>

#include <cstdint>

enum md_algorithms : int32_t {
    md2 = 0,
    md4 = 1,
    md5 = 2,
    sha = 3,
    haval = 4,
    rmd128 = 5,
    rmd160 = 6,
    tiger = 7,
    mdnone = 8,
};

// Transfer-encoding codes that the digest layer's callers use.
constexpr int8_t MD_ENCODING_BASE64 = 7;
constexpr int8_t MD_ENCODING_HEX = 10;
constexpr int8_t MD_ENCODING_RAW = 23;

constexpr int32_t MD2_STATE_SIZE = 68; // the whole MD2 state, as HMAC keys copy it

// MD2 (RFC 1319): buf holds the 16 state bytes, the block being filled and the scratch third.
struct md2_ctx {
    unsigned char buf[48];
    unsigned char mac[16]; // the running checksum
    unsigned char i;       // bytes waiting in the block (buf[16 .. 31])
    unsigned char lastmac; // the checksum's last byte
    unsigned char spare[2];
};
static_assert(sizeof(md2_ctx) == MD2_STATE_SIZE, "md2_ctx layout");

// The RFC 1321 reference context: chaining words, bit count (low word first), block buffer.
ORVE_BEGIN_C
typedef struct md5_ctx {
    uint32_t buffer[4];
    uint32_t i[2];
    unsigned char inp[64];
} md5_ctx;
ORVE_END_C
static_assert(sizeof(md5_ctx) == 88, "md5_ctx layout");

// RIPEMD: chaining words, bytes in completed blocks (64-bit, so no message length overflows
// it), bytes waiting in inp.
using rmd128_buf_type = uint32_t[4];
using rmd160_buf_type = uint32_t[5];
struct rmd128_ctx {
    rmd128_buf_type buffer;
    int64_t count;
    int32_t len;
    unsigned char inp[64];
};
struct rmd160_ctx {
    rmd160_buf_type buffer;
    int64_t count;
    int32_t len;
    unsigned char inp[64];
};

static_assert(sizeof(rmd160_ctx::count) == 8, "RIPEMD byte counts must not overflow at 2 GiB");

struct md_type {
    int32_t algorithm;
    union {
        md2_ctx md2_ctx_;
        MD4_CTX md4_ctx_;
        md5_ctx md5_ctx_;
        SHA_CTX sha_ctx_;
        rmd128_ctx rmd128_ctx_;
        rmd160_ctx rmd160_ctx_;
    } u;
};

ORVE_API void md_init(md_type *md, int32_t alg);
ORVE_API void md_char(md_type *md, unsigned char ch);
ORVE_API void md_vstring(md_type *md, const vstring *buffer, bool eol);
ORVE_API void md_buffer(md_type *md, const void *buffer, int32_t length, bool eol);
ORVE_API void md_bigvstring(md_type *md, const bigvstring *buffer, bool eol);
ORVE_API void md_encode(md_type *md, int8_t encoding, bool boundary, vstring *line);

ORVE_API const char *md_hash_name(int32_t alg);
ORVE_API md_algorithms md_cl_get_hash(const char *name);

#endif
