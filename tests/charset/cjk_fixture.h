/* cjk_fixture.h - the CJK mapping tables of tests/fixtures/charset_cjk (written from glibc iconv
 * by scripts/cjk_tables) loaded with a definition of every CJK charset kind, and the iconv
 * oracle.
 *
 * CjkTest::SetUp loads them; conv(src, dst, in, cap) converts through a fresh map;
 * iconv_convert(from, to, in, &out) is glibc's answer (false when it refuses any of the input).
 */
#ifndef ORVE_TEST_CJK_FIXTURE_H
#define ORVE_TEST_CJK_FIXTURE_H

#include "charset/cjk.h"
#include "charset/utf8out.h"
#include "map_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iconv.h>
#include <string>

namespace charset_test {

// Converts the whole string in one call. When iconv_open fails, *out is left untouched; when the
// input is refused, *out holds what was written before the refusal.
inline bool iconv_convert(const char *from, const char *to, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Room for escapes around short runs: a three-byte kanji and a line feed can become nine bytes
    // of ISO-2022-JP, and four input bytes get 48 here.
    std::string buf(in.size() * 8 + 16, '\0');
    char *ip = const_cast<char *>(in.data()), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    // The second call, with no input, writes the closing shift (ESC ( B or SI); without it a
    // stateful text ending in kanji or hangul would stay open.
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    buf.resize(buf.size() - ol);
    *out = buf;
    return ok;
}

inline const char *const CJK_FILES[] = {"ksx1001.txt", "jis0208.txt", "jis0212.txt", "gb2312.txt",
                                        "big5.txt",    "cns11643.txt", "gb18030.txt"};

// A file that cannot be opened gives an empty string, not a test failure.
inline std::string cjk_fixture(const std::string &name) {
    std::ifstream in(std::string(ORVE_FIXTURES) + "/charset_cjk/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string utf8(uint32_t c) {
    char b[4];
    int32_t n = 0;
    util_catutf8(b, &n, 4, static_cast<int32_t>(c));
    return std::string(b, static_cast<size_t>(n));
}

class CjkTest : public CharsetTest {
  protected:
    void SetUp() override {
        CharsetTest::SetUp();
        for (const char *f : CJK_FILES) file(f, cjk_fixture(f));
        // The definitions must be written before load() reads them.
        file("charsets.txt", fixture_file("charsets.txt") +
                                 "\n&charset EUC-JP\n&special 7\n\n&charset EUC-KR\n&special 3\n"
                                 "\n&charset ISO-2022-KR\n&special 4\n\n&charset Big5\n&special 13\n"
                                 "\n&charset GB2312\n&special 14\n\n&charset EUC-TW\n&special 18\n"
                                 "\n&charset ISO-2022-CN\n&special 12\n\n&charset DEC-KANJI\n&special 1\n");
        ASSERT_EQ(load(), 9) << reply();
    }
    // A negative cap picks a roomy default; a caller's own cap tests cut output, and 0 is allowed.
    static std::string conv(const std::string &src, const std::string &dst, const std::string &in,
                            int32_t cap = -1) {
        map_ptr m(new ch_map{});
        const rp_replyval r = ch_build_map(index(src), index(dst), m.get(), 0);
        EXPECT_EQ(r, 9) << src << " -> " << dst << ": " << text(m->reason);
        if (cap < 0) cap = static_cast<int32_t>(in.size() * 4 + 16);
        std::string out(static_cast<size_t>(cap) + 1, '\0');
        // A negative start value exposes a converter that never sets the length.
        int32_t len = -7;
        ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len, cap, m.get());
        EXPECT_GE(len, 0);
        EXPECT_LE(len, cap);
        // The EXPECT checks above do not stop the function, so a negative length is taken as 0
        // rather than turning into a huge size_t.
        out.resize(static_cast<size_t>(len < 0 ? 0 : len));
        return out;
    }
};

} // namespace charset_test

#endif
