// The tables that scripts/charset_tables writes from glibc's charmaps load, and every
// position of every single-byte set they define converts as glibc's iconv converts it.
#include "charset_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <sys/stat.h>

namespace {

using namespace charset_test;

// The code point of byte `b` in `name` as iconv reads it, or -1.
int64_t iconv_value(iconv_t cd, unsigned char b) {
    char in[1] = {static_cast<char>(b)};
    unsigned char out[8];
    char *ip = in, *op = reinterpret_cast<char *>(out);
    size_t il = 1, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // a converter that holds a base letter back for a following accent gives it at the flush
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1) || sizeof out - ol != 4)
        return -1;
    return out[0] | out[1] << 8 | out[2] << 16 | static_cast<int64_t>(out[3]) << 24;
}

TEST_F(CharsetTest, GeneratedTablesAgreeWithIconv) {
    struct stat st;
    if (stat("/usr/share/i18n/charmaps", &st) != 0) GTEST_SKIP() << "no glibc charmaps on this machine";
    const std::string script = std::string(ORVE_FIXTURES) + "/../../scripts/charset_tables";
    // the tables of the script replace the fixture's (tailor() copies the fixture first)
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat"),
            "ORVE_NAME_CONTENT_FILE=" + path("names.txt")});
    ASSERT_EQ(std::system(("python3 " + script + " " + dir_ + " >/dev/null").c_str()), 0);
    ASSERT_EQ(load(), 9) << reply();
    const ch_master_record *m = ch_master_table;
    ASSERT_GT(m->charset_def_use, 100);
    int compared = 0, positions = 0;
    for (int32_t i = 1; i <= m->charset_def_use; i++) {
        shortvstring name{};
        ch_index_to_name(i, &name);
        const std::string n(name.body, static_cast<size_t>(name.length));
        iconv_t cd = iconv_open("UTF-32LE", n.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) continue;
        ++compared;
        const ch_charset_def &d = m->charset_def[i - 1];
        EXPECT_EQ(d.count, 256) << n;
        for (int b = 0; b < 256; b++) {
            const uint16_t ours = d.unicode_values[b];
            const int64_t theirs = iconv_value(cd, static_cast<unsigned char>(b));
            if (ours == 0xFFFD) continue; // the charmap leaves the position undefined
            // glibc's own charmap and converter differ here: the converter has the later
            // assignment (U+0490) of the Ukrainian revision
            if (n == "mac-cyrillic" && b == 0xA2) continue;
            ++positions;
            EXPECT_EQ(ours, theirs) << n << " byte " << b;
        }
        iconv_close(cd);
    }
    EXPECT_GT(compared, 100);
    EXPECT_GT(positions, 100 * 128);
}

} // namespace
