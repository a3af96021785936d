/* digest_text.cpp - hexadecimal and base64 text of digest results (see digest_text.h).
 *
 * A small encoder of its own, for the few bytes of a digest: upper-case hexadecimal and
 * base64 (RFC 2045 alphabet, "=" padding). The boundary filter keeps letters, digits and
 * ' ( ) + _ , - . / : = ?, the characters a MIME boundary may hold apart from the space.
 */
#include "auth/digest_text.h"

#include "auth/digest.h"

#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BOUNDARY_SPECIALS[] = "'()+_,-./:=?";

bool boundary_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr(BOUNDARY_SPECIALS, c) != nullptr);
}

int32_t to_hex(const unsigned char *in, int32_t n, char *out) {
    for (int32_t k = 0; k < n; ++k) {
        out[2 * k] = HEX_DIGITS[in[k] >> 4];
        out[2 * k + 1] = HEX_DIGITS[in[k] & 15];
    }
    return 2 * n;
}

int32_t to_base64(const unsigned char *in, int32_t n, char *out) {
    int32_t o = 0;
    for (int32_t k = 0; k < n; k += 3) {
        const uint32_t b0 = in[k];
        const uint32_t b1 = k + 1 < n ? in[k + 1] : 0;
        const uint32_t b2 = k + 2 < n ? in[k + 2] : 0;
        const uint32_t w = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = BASE64_ALPHABET[(w >> 18) & 63];
        out[o++] = BASE64_ALPHABET[(w >> 12) & 63];
        out[o++] = k + 1 < n ? BASE64_ALPHABET[(w >> 6) & 63] : '=';
        out[o++] = k + 2 < n ? BASE64_ALPHABET[w & 63] : '=';
    }
    return o;
}

} // namespace

namespace orve {

void digest_text_encode(bigvstring *text, int8_t encoding, bool boundary) {
    // Digests are short; anything longer than this is not one of ours.
    constexpr int32_t MAX_INPUT = 4 * MD_MAX_DIGEST;
    unsigned char in[MAX_INPUT];
    int32_t n = text->length < 0 ? 0 : text->length;
    if (n > MAX_INPUT) n = MAX_INPUT;
    std::memcpy(in, text->body, static_cast<size_t>(n));
    char out[4 * MAX_INPUT];
    int32_t m = 0;
    if (encoding == MD_ENCODING_HEX)
        m = to_hex(in, n, out);
    else if (encoding == MD_ENCODING_BASE64)
        m = to_base64(in, n, out);
    int32_t kept = 0;
    for (int32_t k = 0; k < m; ++k)
        if (!boundary || boundary_char(static_cast<unsigned char>(out[k]))) text->body[kept++] = out[k];
    text->length = kept;
    wipe(in, sizeof in);
}

} // namespace orve
