// Trace lines with their time stamp, and the three byte dumps.
#include "support/tailor_fixture.h"

#include "os/trace.h"
#include "core/vstring.h"

#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

class Trace : public orve_test::TailorTest {};

TEST_F(Trace, LinesCarryTheTimeOfDayAndNoLineEndOfTheirOwn) {
    capture_trace();
    const time_t now = time(nullptr);
    debug_write_line("ab");
    debug_write_line("c%dd\n", 7);
    const std::string t = trace_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m,
                                 std::regex("([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{2}: ab"
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: c7d\n")))
        << t;
    struct tm lt {};
    localtime_r(&now, &lt);
    const int stamped = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
    const int expected = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    EXPECT_LE((stamped - expected + 86400) % 86400, 2) << t;
}

TEST_F(Trace, LongTextIsCutAt1023) {
    capture_trace();
    const std::string big(2000, 'q');
    debug_write_line("%s", big.c_str());
    EXPECT_EQ(trace_text().size(), 13u + 1023u);
}

TEST_F(Trace, BigvstringLineWithAndWithoutStamp) {
    capture_trace();
    bigvstring b;
    orve::cs_sets(&b, "body");
    debug_write_bigvstring(&b, 0);
    debug_write_bigvstring(&b, 1);
    const std::string t = trace_text();
    EXPECT_TRUE(std::regex_match(t, std::regex("body\n[0-9:.]{11}: body\n"))) << t;
    debug_output_image_info();
    EXPECT_NE(trace_text().find(": Yav Tesk System Orve MTA shared library version "),
              std::string::npos);
}

struct collected {
    std::vector<std::string> rows;
    int fail_at = -1;
};
int32_t collect(void *ctx, bigvstring *line) {
    auto *c = static_cast<collected *>(ctx);
    c->rows.emplace_back(line->body, static_cast<size_t>(line->length));
    return static_cast<int>(c->rows.size()) == c->fail_at ? 200 : 9;
}

TEST_F(Trace, DumpRowOfThreeBytes) {
    collected c;
    EXPECT_EQ(segdump_string("abc", 3, -1, 0, &c, collect), 9);
    ASSERT_EQ(c.rows.size(), 1u);
    const std::string want =
        std::string(29, ' ') + "636261" + "  " + "abc" + std::string(15, ' ') + "0000";
    EXPECT_EQ(want.size(), 59u);
    EXPECT_EQ(c.rows[0], want);
    // count -3: an indent of two.
    c.rows.clear();
    segdump_string("abc", 3, -3, 3, &c, collect);
    EXPECT_EQ(c.rows[0], "   abc" + std::string(13, ' ') + "  0000");
}

TEST_F(Trace, DumpHeaderAndRows) {
    hugevstring h;
    h.length = 300;
    for (int i = 0; i < 300; ++i) h.body[i] = static_cast<char>('A' + i % 26);
    collected c;
    EXPECT_EQ(hugedump_string(&h, 0x00020005, 0, &c, collect), 9);
    ASSERT_EQ(c.rows.size(), 2u + 19u);
    EXPECT_EQ(c.rows[0], "  Block number 5 (00000005), 300 (012c) bytes");
    EXPECT_EQ(c.rows[1], "");
    EXPECT_EQ(c.rows[2].substr(0, 2), "  ");
    EXPECT_EQ(c.rows.back().substr(c.rows.back().size() - 6), "  0120");
    // 17 bytes: two rows, the second holding one byte.
    c.rows.clear();
    segdump_string("abcdefghijklmnopq", 17, -1, 0, &c, collect);
    ASSERT_EQ(c.rows.size(), 2u);
    EXPECT_EQ(c.rows[1],
              std::string(36, ' ').replace(33, 2, "71") + " q" + std::string(15, ' ') + "  0010");
    c.rows.clear();
    EXPECT_EQ(segdump_string("", 0, -1, 0, &c, collect), 9);
    EXPECT_TRUE(c.rows.empty());
}

TEST_F(Trace, LongDumpsWriteOffsetsAndLengthsLikeOtherHexNumbers) {
    // Past four digits a number that starts with a letter digit gets a '0' in front, as the
    // integer formatter writes every hexadecimal number; one that starts with a digit does not.
    const int32_t length = 0xA0010;
    std::vector<char> bytes(static_cast<size_t>(length), 'x');
    collected c;
    EXPECT_EQ(segdump_string(bytes.data(), length, 0, 3, &c, collect), 9);
    ASSERT_EQ(c.rows.size(), 2u + static_cast<size_t>(length / 16));
    EXPECT_EQ(c.rows[0], "Block number 0 (00000000), 655376 (0a0010) bytes");
    struct row {
        int32_t offset;
        const char *ending;
    } rows[] = {
        {0x0000, "  0000"}, {0xfff0, "  fff0"}, {0x10000, "  10000"},
        {0x9fff0, "  9fff0"}, {0xa0000, "  0a0000"},
    };
    for (const auto &r : rows) {
        const std::string &text = c.rows[2 + static_cast<size_t>(r.offset / 16)];
        const std::string want = r.ending;
        ASSERT_GE(text.size(), want.size());
        EXPECT_EQ(text.substr(text.size() - want.size()), want) << std::hex << r.offset;
        EXPECT_NE(text[text.size() - want.size() - 1], '0') << std::hex << r.offset;
    }
}

TEST_F(Trace, DecimalAndOctalWords) {
    char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(i);
    collected c;
    segdump_string(bytes, 16, -1, 2, &c, collect);
    // Words ending at 16, 12, 8 and 4, big-endian: 0x0c0d0e0f, 0x08090a0b, 0x04050607,
    // 0x00010203.
    EXPECT_EQ(c.rows[0],
              "  202182159  134810123   67438087      66051 " + std::string(16, '.') + "  0000");
    c.rows.clear();
    segdump_string(bytes, 6, -1, 1, &c, collect);
    // Only the word ending at 4 lies wholly inside six bytes.
    // Three missing words are a blank and a separator each.
    EXPECT_EQ(c.rows[0],
              "      00000201003  " + std::string(6, '.') + std::string(10, ' ') + "  0000");
}

TEST_F(Trace, FailingLineWriterStopsTheDump) {
    char bytes[64] = {};
    collected c;
    c.fail_at = 2;
    EXPECT_EQ(segdump_string(bytes, 64, -1, 0, &c, collect), 200);
    EXPECT_EQ(c.rows.size(), 2u);
}

TEST_F(Trace, BigdumpClearsTheBodyPastTheText) {
    bigvstring b;
    memset(b.body, 'z', sizeof b.body);
    orve::cs_set(&b, "ab", 2);
    collected c;
    bigdump_string(&b, -1, 3, &c, collect);
    EXPECT_EQ(b.body[2], '\0');
    EXPECT_EQ(b.body[1023], '\0');
    EXPECT_EQ(c.rows[0], " ab" + std::string(14, ' ') + "  0000");
}

} // namespace
