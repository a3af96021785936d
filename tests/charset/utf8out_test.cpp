// util_catutf8 against glibc iconv for the code points it can encode, and the long forms and
// the bounded buffer by hand.
#include "charset/utf8out.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

std::string ours(int32_t c, int32_t room = 16) {
    char buf[16] = {};
    int32_t len = 0;
    util_catutf8(buf, &len, room, c);
    return std::string(buf, static_cast<size_t>(len));
}

std::string by_iconv(uint32_t c) {
    iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "?";
    unsigned char in[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                           static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
    char out[16];
    char *ip = reinterpret_cast<char *>(in);
    char *op = out;
    size_t il = 4, ol = sizeof out;
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "?";
    return std::string(out, static_cast<size_t>(op - out));
}

TEST(Utf8Out, AgreesWithIconvAcrossThePlanes) {
    for (uint32_t c : {0x0u, 0x41u, 0x7Fu, 0x80u, 0xE9u, 0x7FFu, 0x800u, 0x263Au, 0xFFFDu, 0xFFFFu - 2,
                       0x10000u, 0x1F600u, 0x10FFFFu})
        EXPECT_EQ(ours(static_cast<int32_t>(c)), by_iconv(c)) << std::hex << c;
}

TEST(Utf8Out, SurrogatesBeyondUnicodeNegativeValuesAndRoom) {
    // RFC 3629 peers refuse surrogates and the old five- and six-byte forms: nothing is written.
    for (int32_t c : {0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, 0x200000, 0x4000000, 0x7FFFFFFF, -1})
        EXPECT_EQ(ours(c), "") << std::hex << c;
    EXPECT_EQ(ours(0xD7FF), "\xED\x9F\xBF");
    EXPECT_EQ(ours(0xE000), "\xEE\x80\x80");
    // Two bytes of room are not enough for the three bytes of U+20AC: nothing is written.
    char buf[8] = {'a', 'b'};
    int32_t len = 2;
    util_catutf8(buf, &len, 4, 0x20AC);
    EXPECT_EQ(len, 2);
    util_catutf8(buf, &len, 4, 0xE9);
    EXPECT_EQ(std::string(buf, 4), "ab\xC3\xA9");
}

} // namespace
