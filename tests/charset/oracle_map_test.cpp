// The single-byte sets that scripts/charset_tables writes from glibc's charmaps, converted
// through our maps and through glibc iconv: every byte to UTF-8, UTF-8 back to the byte, and
// set to set wherever iconv converts.
#include "map_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iconv.h>
#include <map>
#include <sys/stat.h>

namespace {

using namespace charset_test;

// iconv's conversion of `in`, or nullopt-like false when it refuses any of it.
bool iconv_convert(const char *from, const char *to, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string buf(in.size() * 8 + 16, '\0');
    char *ip = const_cast<char *>(in.data()), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    buf.resize(buf.size() - ol);
    *out = buf;
    return ok;
}

std::string apply(ch_map *m, const std::string &in) {
    std::string out(in.size() * 8 + 16, '\0');
    int32_t len = 0;
    ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len,
                 static_cast<int32_t>(out.size()), m);
    out.resize(static_cast<size_t>(len));
    return out;
}

TEST_F(CharsetTest, SingleByteSetsConvertAsIconvDoes) {
    struct stat st;
    if (stat("/usr/share/i18n/charmaps", &st) != 0) GTEST_SKIP() << "no glibc charmaps on this machine";
    const std::string script = std::string(ORVE_FIXTURES) + "/../../scripts/charset_tables";
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat"),
            "ORVE_NAME_CONTENT_FILE=" + path("names.txt")});
    ASSERT_EQ(std::system(("python3 " + script + " " + dir_ + " >/dev/null").c_str()), 0);
    {
        // the generated tables hold table sets only; UTF-8 joins them here
        std::ofstream cs(path("charsets.txt"), std::ios::app);
        cs << "\n&charset UTF-8\n&special 5\n";
    }
    ASSERT_EQ(load(), 9) << reply();
    const ch_master_record *m = ch_master_table;
    const int32_t utf8 = index("UTF-8");
    ASSERT_GT(utf8, 0);
    std::vector<std::pair<int32_t, std::string>> sets;
    for (int32_t i = 1; i <= m->charset_def_use; i++) {
        shortvstring name{};
        ch_index_to_name(i, &name);
        const std::string n(name.body, static_cast<size_t>(name.length));
        iconv_t cd = iconv_open("UTF-8", n.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1) || m->charset_def[i - 1].special != 0) {
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
            continue;
        }
        iconv_close(cd);
        sets.emplace_back(i, n);
    }
    ASSERT_GT(sets.size(), 100u);
    map_ptr to(new ch_map{}), from(new ch_map{}), across(new ch_map{});
    int checked = 0, across_checked = 0;
    for (size_t k = 0; k < sets.size(); k++) {
        const auto &[i, n] = sets[k];
        ASSERT_EQ(ch_build_map(i, utf8, to.get(), 0), 9) << n;
        ASSERT_EQ(ch_build_map(utf8, i, from.get(), 0), 9) << n;
        const ch_charset_def &d = m->charset_def[i - 1];
        std::map<uint16_t, int> seen;
        for (int b = 0; b < 256; b++) seen[d.unicode_values[b]]++;
        for (int b = 0; b < 256; b++) {
            const std::string byte(1, static_cast<char>(b));
            std::string theirs;
            const std::string ours = apply(to.get(), byte);
            if (!iconv_convert(n.c_str(), "UTF-8", byte, &theirs) || theirs.empty()) {
                // bytes iconv refuses are undefined here
                EXPECT_TRUE(ours == "\xEF\xBF\xBF" || ours == "\xEF\xBF\xBD") << n << " byte " << b;
                continue;
            }
            // the charmap leaves the position undefined where glibc's converter knows it, and
            // the two differ on one byte of mac-cyrillic
            if (d.unicode_values[b] == 0xFFFD || (n == "mac-cyrillic" && b == 0xA2)) continue;
            EXPECT_EQ(ours, theirs) << n << " byte " << b;
            if (seen[d.unicode_values[b]] == 1) {
                EXPECT_EQ(apply(from.get(), ours), byte) << n << " byte " << b << " back";
            }
            ++checked;
        }
        // set to set: to the next set of the list, wherever iconv converts the byte
        const auto &[j, n2] = sets[(k + 1) % sets.size()];
        ASSERT_EQ(ch_build_map(i, j, across.get(), 0), 9) << n << " -> " << n2;
        ASSERT_EQ(across->converter, ch_use_trans_map);
        for (int b = 0; b < 256; b++) {
            const std::string byte(1, static_cast<char>(b));
            std::string theirs;
            if (!iconv_convert(n.c_str(), n2.c_str(), byte, &theirs) || theirs.size() != 1) continue;
            if (d.unicode_values[b] == 0xFFFD || d.unicode_values[b] == 0xFFFF) continue;
            if ((n == "mac-cyrillic" && b == 0xA2) || n2 == "mac-cyrillic") continue;
            EXPECT_EQ(apply(across.get(), byte), theirs) << n << " -> " << n2 << " byte " << b;
            ++across_checked;
        }
    }
    EXPECT_GT(checked, 100 * 128);
    EXPECT_GT(across_checked, 100 * 64);
}

} // namespace
