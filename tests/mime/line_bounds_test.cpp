// The line conversion engine on huge lines: a 100 MB base64 line and a 100 MB 8-bit text line
// go through the SMTP client's seven-bit road with no more than a few queued lines held at any
// time, and the decoded bytes come out unchanged (MD5 over the streams, our streaming decoder
// on the output side).
#include "line_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

using namespace linetest;

// 100 MB; under the sanitizers (debug preset) 16 MB, which already spans thousands of queue
// chunks, keeps the test quick.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t HUGE_LINE = 16u * 1000u * 1000u + 100u; // not a multiple of the 1024-byte pieces
#else
constexpr size_t HUGE_LINE = 100u * 1000u * 1000u;
#endif

// A message: a header, then one line of `size` bytes made by `byte(i)`, then LF; delivered in
// pieces of at most 1024 bytes, as a queue reader does.
struct huge_source {
    std::string header;
    size_t size;
    unsigned char (*byte)(size_t);
    size_t at = 0;
    bool header_done = false, body_done = false;
    size_t header_at = 0;
    static int32_t line(void *ctx, bigvstring *out) {
        auto *s = static_cast<huge_source *>(ctx);
        if (!s->header_done) {
            const size_t nl = s->header.find('\n', s->header_at);
            out->length = static_cast<int32_t>(nl - s->header_at);
            memcpy(out->body, s->header.data() + s->header_at, static_cast<size_t>(out->length));
            s->header_at = nl + 1;
            if (s->header_at >= s->header.size()) s->header_done = true;
            return 9;
        }
        if (s->body_done) return 139;
        const size_t n = std::min<size_t>(1024, s->size - s->at);
        for (size_t i = 0; i < n; ++i) out->body[i] = static_cast<char>(s->byte(s->at + i));
        out->length = static_cast<int32_t>(n);
        s->at += n;
        if (s->at >= s->size) s->body_done = true;
        return 9;
    }
};

unsigned char base64_byte(size_t i) {
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return static_cast<unsigned char>(a[(i * 7 + i / 1000) % 64]);
}
unsigned char text_byte(size_t i) {
    return (i % 13) == 0 ? 0xE9 : static_cast<unsigned char>('a' + i % 26);
}

struct md5 {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    md5() { EVP_DigestInit_ex(c, EVP_md5(), nullptr); }
    ~md5() { EVP_MD_CTX_free(c); }
    void add(const void *p, size_t n) { EVP_DigestUpdate(c, p, n); }
    std::string done() {
        unsigned char d[16];
        unsigned int n = 0;
        EVP_DigestFinal_ex(c, d, &n);
        return std::string(reinterpret_cast<char *>(d), n);
    }
};

void into_md5(void *ctx, bigvstring *line, bool eol) {
    auto *m = static_cast<md5 *>(ctx);
    m->add(line->body, static_cast<size_t>(line->length));
    if (eol) m->add("\n", 1);
}

// Runs the conversion; the body's lines (a line without LF from the engine is a piece the
// caller ends) are decoded as `enc` into an MD5.
std::string convert(huge_source &src, content_encodings enc, size_t *most_chunks) {
    da_line_context lc{};
    vstring e;
    e.length = 0;
    EXPECT_EQ(da_line_init(&lc, &src, nullptr, huge_source::line, da_null_rewrite_header, nullptr,
                           nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 80, seven_only, &e, &e, &e,
                           0, 0, 0, false, 0, 0, 0, true, 0, 0, 0, nullptr, nullptr, 0),
              9);
    md5 m;
    encdec_type dec;
    encdec_init(&dec, false, enc, encdec_term_NONE, 1024, &e);
    bool in_body = false;
    unsigned high = 0;
    bigvstring line;
    *most_chunks = 0;
    for (;;) {
        const int32_t v = da_line_convert(&lc, &src, huge_source::line, da_null_rewrite_header,
                                          nullptr, &line);
        size_t chunks = 0;
        for (da_chunk *c = lc.service_last->pending_line_first; c; c = c->next) ++chunks;
        *most_chunks = std::max(*most_chunks, chunks);
        if (v != 9) {
            EXPECT_EQ(v, 139);
            break;
        }
        if (!in_body) {
            in_body = line.length == 1 && line.body[0] == '\n';
            continue;
        }
        EXPECT_LE(line.length, 1024);
        if (line.length > 0 && line.body[line.length - 1] == '\n') --line.length;
        for (int32_t i = 0; i < line.length; ++i) high |= static_cast<unsigned char>(line.body[i]);
        decode_bigvstring(&line, false, &m, into_md5, &dec);
    }
    bigvstring empty;
    empty.length = 0;
    decode_bigvstring(&empty, true, &m, into_md5, &dec);
    da_line_end(&lc);
    EXPECT_LT(high, 128u) << "8-bit byte on the road";
    return m.done();
}

TEST(LineBounds, HugeBase64LineKeepsItsBytesInBoundedMemory) {
    huge_source src{"Subject: b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: "
                    "base64\n\n",
                    HUGE_LINE, base64_byte};
    // The expected bytes: the same base64 text decoded once, straight.
    md5 want;
    {
        encdec_type d;
        vstring e;
        e.length = 0;
        encdec_init(&d, false, ce_base64, encdec_term_NONE, 1024, &e);
        bigvstring piece;
        for (size_t at = 0; at < HUGE_LINE; at += 1024) {
            const size_t n = std::min<size_t>(1024, HUGE_LINE - at);
            for (size_t i = 0; i < n; ++i) piece.body[i] = static_cast<char>(base64_byte(at + i));
            piece.length = static_cast<int32_t>(n);
            decode_bigvstring(&piece, false, &want, into_md5, &d);
        }
        piece.length = 0;
        decode_bigvstring(&piece, true, &want, into_md5, &d);
    }
    size_t most = 0;
    EXPECT_EQ(convert(src, ce_base64, &most), want.done());
    EXPECT_LE(most, 2u);
}

TEST(LineBounds, HugeEightBitLineIsEncodedInBoundedMemory) {
    huge_source src{"Subject: t\nContent-Type: text/plain; charset=iso-8859-1\n\n", HUGE_LINE,
                    text_byte};
    md5 want;
    std::string block(1024, '\0');
    for (size_t at = 0; at < HUGE_LINE; at += 1024) {
        const size_t n = std::min<size_t>(1024, HUGE_LINE - at);
        for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>(text_byte(at + i));
        want.add(block.data(), n);
    }
    // The encoder ends the text's last line with a hard line break.
    want.add("\r\n", 2);
    size_t most = 0;
    EXPECT_EQ(convert(src, ce_quoted_printable, &most), want.done());
    EXPECT_LE(most, 2u);
}

} // namespace
