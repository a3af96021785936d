/* digest.cpp - the digest layer over one caller-owned context (see digest.h).
 *
 * Functions: md_init, md_char, md_vstring, md_buffer, md_bigvstring, md_encode, md_get_context,
 * md_final_raw, md_encode_bytes, md_digest_length, orve::equal_constant_time.
 * MD2, MD4, MD5 and SHA-1 take every text in one update call; RIPEMD buffers bytes into its
 * 64-byte block and compresses whole blocks straight from the caller's buffer (the same result
 * as byte by byte, which md_char does).
 * Limits: the encoded result is cut at 256 characters (a vstring); RIPEMD counts message bytes
 * in 64 bits. Codes outside 0..8 and the name-only codes feed nothing and give an empty line.
 */
#include "auth/digest.h"

#include "core/vstring.h"
#include "encoding/encdec.h"

#include <cstddef>
#include <cstring>

namespace {

// Text from md_vstring, md_buffer and md_bigvstring passes through feed_text, which applies the
// line-end rule, and then through feed, which picks the digest code by md->algorithm; md_char goes
// to feed directly. md_init has to come first, because the code it stores decides which member of
// u the later calls touch. At the end md_encode takes the raw digest from md_final_raw and hands
// it to md_encode_bytes. The state lives in the caller's md_type, so the functions here share only
// constants.
constexpr unsigned char CR = 13;
constexpr unsigned char LF = 10;
constexpr unsigned char RMD_PAD_FIRST = 0x80;
constexpr int32_t RMD_LENGTH_AT = 56; // the 8 length bytes start here in the last block

// md_init copies as many bytes as the context's buffer holds, so RIPEMD-128 starts from the first
// four words and RIPEMD-160 from all five.
constexpr uint32_t RMD_INIT[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                  0xc3d2e1f0u};

// The little-endian words of one block, as the compression functions take them.
inline void block_words(rmd_X_type X, const unsigned char *p) {
    // The copy is needed twice over: p may be unaligned for 32-bit access, and the compression
    // converts X in place, which must not alter the caller's const data.
    std::memcpy(X, p, MD_BLOCK);
}

// Keeps len below MD_BLOCK between calls, while count grows only by whole compressed blocks. With
// len 60 and n 100, 4 bytes complete the held block, the next 64 are compressed straight from p,
// and the last 32 wait in inp with len 32.
template <class Ctx, class Compress>
inline void rmd_feed(Ctx *c, const unsigned char *p, size_t n, Compress compress) {
    rmd_X_type X;
    if (c->len > 0) {
        size_t take = static_cast<size_t>(MD_BLOCK - c->len);
        if (take > n) take = n;
        std::memcpy(c->inp + c->len, p, take);
        c->len += static_cast<int32_t>(take);
        p += take;
        n -= take;
        // Still short of a block means that all n bytes were taken, so nothing is left for the
        // steps below.
        if (c->len < MD_BLOCK) return;
        block_words(X, c->inp);
        compress(c->buffer, X, true);
        c->count += MD_BLOCK;
        c->len = 0;
    }
    for (; n >= static_cast<size_t>(MD_BLOCK); p += MD_BLOCK, n -= MD_BLOCK) {
        block_words(X, p);
        compress(c->buffer, X, true);
        c->count += MD_BLOCK;
    }
    // Any held block has been compressed by now, so the rest, at most 63 bytes, goes to the start
    // of inp.
    if (n > 0) {
        std::memcpy(c->inp, p, n);
        c->len = static_cast<int32_t>(n);
    }
}

template <class Ctx, class Compress>
int32_t rmd_finish(Ctx *c, unsigned char *digest, int words, Compress compress) {
    // The length covers the message only, so it is taken before padding: compressed bytes plus
    // those still held, in bits.
    const uint64_t bits = static_cast<uint64_t>(c->count + c->len) * 8u;
    unsigned char tail[2 * MD_BLOCK];
    const int32_t have = c->len;
    // Padding needs 9 bytes, the 0x80 marker and the 8 length bytes. With 55 bytes held they just
    // fill one block (55 + 9 = 64); with 56 a second block is needed.
    const int32_t total = have < RMD_LENGTH_AT ? MD_BLOCK : 2 * MD_BLOCK;
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, c->inp, static_cast<size_t>(have));
    tail[have] = RMD_PAD_FIRST;
    // The length is stored low byte first: a 3-byte message has 24 bits, so tail[56] is 24 and the
    // seven bytes after it are 0.
    for (int k = 0; k < 8; ++k)
        tail[total - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
    rmd_X_type X;
    for (int32_t off = 0; off < total; off += MD_BLOCK) {
        block_words(X, tail + off);
        compress(c->buffer, X, true);
    }
    // Shifting writes each chaining word low byte first whatever the machine's byte order.
    for (int w = 0; w < words; ++w)
        for (int k = 0; k < 4; ++k)
            digest[4 * w + k] = static_cast<unsigned char>(c->buffer[w] >> (8 * k));
    orve::wipe(tail, sizeof tail);
    return 4 * words;
}

// Feeds n bytes without the line-end rule.
void feed(md_type *md, const unsigned char *p, size_t n) {
    // The narrowing to unsigned loses nothing, since the callers pass 1, 2 or a positive int32_t
    // length.
    switch (md->algorithm) {
    case md2:
        md2update(&md->u.md2_ctx_, p, static_cast<unsigned>(n));
        break;
    case md4:
        md4update(&md->u.md4_ctx_, p, static_cast<unsigned>(n));
        break;
    case md5:
        orve_md5update(&md->u.md5_ctx_, p, static_cast<unsigned>(n));
        break;
    case sha:
        sha1update(&md->u.sha_ctx_, p, static_cast<unsigned>(n));
        break;
    case rmd128:
        rmd_feed(&md->u.rmd128_ctx_, p, n, rmd128_compress);
        break;
    case rmd160:
        rmd_feed(&md->u.rmd160_ctx_, p, n, rmd160_compress);
        break;
    default:
        break;
    }
}

void feed_text(md_type *md, const char *text, int32_t n, bool eol) {
    // A negative length counts as an empty text, which with eol still feeds CR LF.
    if (n < 0) n = 0;
    if (eol && n >= 1 && text[n - 1] == '\n') --n;
    if (n > 0) feed(md, reinterpret_cast<const unsigned char *>(text), static_cast<size_t>(n));
    if (eol) {
        static const unsigned char crlf[2] = {CR, LF};
        feed(md, crlf, sizeof crlf);
    }
}

} // namespace

// These lengths must agree with what md_final_raw returns for the same code.
int32_t md_digest_length(int32_t alg) {
    switch (alg) {
    case md2:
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

void md_init(md_type *md, int32_t alg) {
    // Stored even for a code without a digest, so that the later switches reach their default
    // branch and do nothing.
    md->algorithm = alg;
    switch (alg) {
    case md2:
        md2init(&md->u.md2_ctx_);
        break;
    case md4:
        md4init(&md->u.md4_ctx_);
        break;
    case md5:
        orve_md5init(&md->u.md5_ctx_);
        break;
    case sha:
        sha1init(&md->u.sha_ctx_);
        break;
    case rmd128:
        std::memcpy(md->u.rmd128_ctx_.buffer, RMD_INIT, sizeof md->u.rmd128_ctx_.buffer);
        md->u.rmd128_ctx_.count = 0;
        md->u.rmd128_ctx_.len = 0;
        break;
    case rmd160:
        std::memcpy(md->u.rmd160_ctx_.buffer, RMD_INIT, sizeof md->u.rmd160_ctx_.buffer);
        md->u.rmd160_ctx_.count = 0;
        md->u.rmd160_ctx_.len = 0;
        break;
    default:
        break;
    }
}

// The line-end rule does not apply here: an LF is fed as that one byte.
void md_char(md_type *md, unsigned char ch) {
    feed(md, &ch, 1);
}

void md_vstring(md_type *md, const vstring *buffer, bool eol) {
    feed_text(md, buffer->body, orve::cs_len(buffer), eol);
}

void md_buffer(md_type *md, const void *buffer, int32_t length, bool eol) {
    feed_text(md, static_cast<const char *>(buffer), length, eol);
}

void md_bigvstring(md_type *md, const bigvstring *buffer, bool eol) {
    feed_text(md, buffer->body, orve::cs_len(buffer), eol);
}

int32_t md_final_raw(md_type *md, unsigned char *digest) {
    switch (md->algorithm) {
    case md2:
        md2final(&md->u.md2_ctx_);
        // md2final takes no output argument and leaves the result in the context, hence the copy.
        std::memcpy(digest, md->u.md2_ctx_.buf, 16);
        return 16;
    case md4:
        md4final(digest, &md->u.md4_ctx_);
        return 16;
    case md5:
        orve_md5final(digest, &md->u.md5_ctx_);
        return 16;
    case sha:
        sha1final(digest, &md->u.sha_ctx_);
        return 20;
    case rmd128:
        return rmd_finish(&md->u.rmd128_ctx_, digest, 4, rmd128_compress);
    case rmd160:
        return rmd_finish(&md->u.rmd160_ctx_, digest, 5, rmd160_compress);
    default:
        // The 0 leaves digest unwritten; md_encode_bytes reads no bytes for such a length.
        return 0;
    }
}

void md_encode_bytes(const unsigned char *digest, int32_t n, int8_t encoding, bool boundary,
                     vstring *line) {
    // Emptied before the length test, so a code without a digest gives an empty line and not the
    // caller's old text.
    line->length = 0;
    if (n <= 0) return;
    // Raw output bypasses the encoder, so boundary has no effect on it. The bytes may include NUL,
    // so only the line's length tells where they end.
    if (encoding == MD_ENCODING_RAW) {
        orve::cs_set(line, reinterpret_cast<const char *>(digest), n);
        return;
    }
    // The encoder works in place, and the text grows: 20 bytes become 40 hexadecimal or 28 base64
    // characters.
    bigvstring text;
    orve::cs_set(&text, reinterpret_cast<const char *>(digest), n);
    // A digest of at most 20 bytes always fits, so the encoder's status says nothing here.
    encdec_one(true, encoding, &text, 0, boundary);
    orve::cs_set(line, text.body, orve::cs_len(&text));
    orve::wipe(&text, static_cast<size_t>(orve::cs_len(&text)) + sizeof text.length);
}

void md_encode(md_type *md, int8_t encoding, bool boundary, vstring *line) {
    unsigned char digest[MD_MAX_DIGEST];
    const int32_t n = md_final_raw(md, digest);
    md_encode_bytes(digest, n, encoding, boundary, line);
    orve::wipe(digest, sizeof digest);
}

// The chaining words lead libcrypto's low-level contexts.
static_assert(offsetof(MD4_CTX, A) == 0 && offsetof(MD4_CTX, D) == 12, "MD4_CTX chaining words");
// md_get_context gives out the context's own address as the state, so the words must start at
// offset 0 without gaps: h4 at 16 ends the 20 bytes, as D at 12 ends MD4's 16.
static_assert(offsetof(SHA_CTX, h0) == 0 && offsetof(SHA_CTX, h4) == 16, "SHA_CTX chaining words");

// The pointer leads into md itself, so writing through it changes the digest, and it lasts only as
// long as md does. Except for MD2 the span covers just the chaining words, without byte counts or
// a partly filled block. For a name-only code both outputs stay unwritten, so the caller must set
// them beforehand.
void md_get_context(md_type *md, unsigned char **context_ptr, int32_t *context_length) {
    switch (md->algorithm) {
    case md2:
        *context_ptr = reinterpret_cast<unsigned char *>(&md->u.md2_ctx_);
        *context_length = MD2_STATE_SIZE;
        break;
    case md4:
        *context_ptr = reinterpret_cast<unsigned char *>(&md->u.md4_ctx_);
        *context_length = 16;
        break;
    case md5:
        *context_ptr = reinterpret_cast<unsigned char *>(md->u.md5_ctx_.buffer);
        *context_length = 16;
        break;
    case sha:
        *context_ptr = reinterpret_cast<unsigned char *>(&md->u.sha_ctx_);
        *context_length = 20;
        break;
    case rmd128:
        *context_ptr = reinterpret_cast<unsigned char *>(md->u.rmd128_ctx_.buffer);
        *context_length = 16;
        break;
    case rmd160:
        *context_ptr = reinterpret_cast<unsigned char *>(md->u.rmd160_ctx_.buffer);
        *context_length = 20;
        break;
    default:
        break;
    }
}

namespace orve {

bool equal_constant_time(const unsigned char *a, size_t na, const unsigned char *b, size_t nb) {
    if (na != nb) return false;
    unsigned char diff = 0;
    // Differences are gathered by OR, so a later match cannot clear an earlier one: 0x41 against
    // 0x43 leaves bit 0x02 set to the end.
    for (size_t k = 0; k < na; ++k) diff = static_cast<unsigned char>(diff | (a[k] ^ b[k]));
    // Keeps the compiler from ending the loop at the first difference.
    volatile unsigned char result = diff;
    return result == 0;
}

} // namespace orve
