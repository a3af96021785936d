// Lookups on the loaded tables: charset names and equality, mnemonics, content types, and
// the line-break test of every charset kind.
#include "charset_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace charset_test;

class LookupsTest : public CharsetTest {
  protected:
    void SetUp() override {
        CharsetTest::SetUp();
        file("charsets.txt", orve_test::read_file(path("charsets.txt")) +
                                 "\n&charset X-DEC\n&special 1\n\n&charset X-EUCKR\n&special 3\n"
                                 "\n&charset X-KR\n&special 4\n\n&charset X-EUCJP\n&special 7\n"
                                 "\n&charset X-8BIT\n&special 10\n\n&charset X-BIG5\n&special 13\n"
                                 "\n&charset X-EUCCN\n&special 14\n\n&charset X-EUCTW\n&special 18\n");
        ASSERT_EQ(load(), 9) << reply();
    }
    static bool breaks(const std::string &text, const std::string &charset) {
        return ch_break_ok(text.data(), static_cast<int32_t>(text.size()), 'x', charset_index(charset));
    }
};

TEST_F(LookupsTest, BreakTest) {
    struct row {
        const char *charset;
        std::string text;
        bool ok;
    };
    const row rows[] = {
        {"UTF-8", "", true},
        {"UTF-8", "abc\xC3", false},
        {"UTF-8", "\xC3\xA9", true},
        {"UTF-8", "\xE2\x82", false},
        {"UTF-8", "\xE2\x82\xAC", true},
        {"UTF-8", "\xF0\x9F\x98", false},
        {"Shift_JIS", "\x82\xA0", true},
        {"Shift_JIS", "\x82\xA0\x82", false},
        {"Shift_JIS", "a\x82\xA0", true},
        {"X-BIG5", "\xA4\x40", true}, // a second byte below 0x80 still belongs to its lead
        {"X-BIG5", "\xA4\x40\xA4", false},
        {"X-EUCKR", "\xB0\xA1\xB0\xA1", true},
        {"ISO-2022-JP", "\x1B$B\x30\x21", false},
        {"ISO-2022-JP", "\x1B$B\x30\x21\x1B(B", true},
        {"ISO-2022-JP", "abc\x1B(", false},
        {"ISO-2022-JP", "\x1B$@\x30\x21\x1B(J", true},
        {"X-KR", "\x1B$)C\x0E\x30\x21\x0F", true},
        {"X-KR", "\x0E\x30\x21", false},
        {"X-KR", "\x0E\x30\x0F", false}, // SI in the middle of a pair does not shift back
        {"X-KR", "\x1B$)", false},
        {"X-EUCJP", "\x8E\xB1", false},
        {"X-EUCJP", "\x8F\xB0\xA1", true},
        {"X-EUCCN", "\xB0\xA1", true},
        {"ISO-2022-X", "abc", true},
        {"ISO-2022-X", "\x1B(Babc", false}, // any designation
        {"X-8BIT", "\x0E" "ab\x0F", true},
        {"X-8BIT", "\x0E" "ab", false},
        {"ISO-2022-X", "\x1BNa", true}, // the single shift is used up
        {"ISO-2022-X", "a\x1BN", false},
        {"ISO-2022-X", "a\x19", false},
        {"ISO-2022-X", "a\x1B", false},
        {"ISO-2022-X", "\x1B}a", false},
        {"ISO-2022-X", "\x1Bna", false}, // G2 invoked into the left half
        {"ISO-2022-X", "\x1Bna\x0F", true},  // and SI gives G0 back
        {"UTF-7", "+AGE", true},
        {"UTF-16BE", "\x00", true},
        {"X-EUCTW", "\x8E", false}, // a four-byte character is not cut
        {"UTF-7", "+AGE-", true}, // kinds without a rule allow every break
        {"US-ASCII", "abc", true},
        {"X-PRIVATE", "e\x80", true},
    };
    for (const row &r : rows) EXPECT_EQ(breaks(r.text, r.charset), r.ok) << r.charset << " " << r.text;
    EXPECT_TRUE(ch_break_ok("\xC3", 1, 'x', 0)); // no charset
    EXPECT_TRUE(ch_break_ok("\xC3", 1, 'x', 999));
}

TEST_F(LookupsTest, TableSetEndingInNonSpacingMnemonic) {
    // X-PRIVATE: positions 128..143 private use, 144 the non-spacing circumflex, 145 the acute
    EXPECT_FALSE(breaks("e\x90", "X-PRIVATE"));
    EXPECT_FALSE(breaks("e\x91", "X-PRIVATE"));
    EXPECT_TRUE(breaks("e\x90" "e", "X-PRIVATE"));
    EXPECT_TRUE(breaks("\"", "US-ASCII")); // a one-character mnemonic
    EXPECT_TRUE(breaks("\xFF", "US-ASCII")); // beyond the table
}

TEST_F(LookupsTest, CharsetNamesAndEquality) {
    shortvstring n{};
    ch_index_to_name(charset_index("latin1"), &n);
    EXPECT_EQ(std::string(n.body, static_cast<size_t>(n.length)), "iso-8859-1"); // the first name
    ch_index_to_name(999, &n);
    EXPECT_EQ(n.length, 0);
    const vstring l1 = vs("L1"), latin = vs("Latin1"), ascii = vs("ascii");
    const vstring frob = vs("X-FROB"), frob2 = vs("x-frob"), frob3 = vs("x-frobs");
    EXPECT_TRUE(ch_vstringequal_charset(&l1, &latin));
    EXPECT_FALSE(ch_vstringequal_charset(&l1, &ascii));
    EXPECT_TRUE(ch_vstringequal_charset(&frob, &frob2)); // unknown names compared case-blind
    EXPECT_FALSE(ch_vstringequal_charset(&frob, &frob3));
    EXPECT_FALSE(ch_vstringequal_charset(&latin, &frob));
    shortvstring s{};
    orve::cs_sets(&s, "ISO-8859-1");
    EXPECT_TRUE(ch_streq_charset(&l1, &s));
    orve::cs_sets(&s, "X-FROB");
    EXPECT_TRUE(ch_streq_charset(&frob2, &s));
    EXPECT_FALSE(ch_streq_charset(&ascii, &s));
}

TEST_F(LookupsTest, Mnemonics) {
    const int32_t latin1 = charset_index("latin1"), utf8 = charset_index("utf-8");
    const vstring e = vs("e'"), eu = vs("Eu"), cu = vs("Cu"), none = vs("nosuch"), big_e = vs("E'");
    EXPECT_EQ(ch_mnemonic_to_char(&e, latin1), 0xE9);
    EXPECT_EQ(ch_mnemonic_to_char(&big_e, latin1), 0xC9); // case counts
    EXPECT_EQ(ch_mnemonic_to_char(&eu, latin1), 164); // only a duplicate
    EXPECT_EQ(ch_mnemonic_to_char(&cu, latin1), 164); // the table's own
    EXPECT_EQ(ch_mnemonic_to_char(&none, latin1), -1);
    EXPECT_EQ(ch_mnemonic_to_char(&eu, utf8), 0x20AC); // UTF-8: the mnemonic table
    EXPECT_EQ(ch_mnemonic_to_char(&none, utf8), -1);
    EXPECT_EQ(ch_mnemonic_to_char(&e, 999), -1);
    vstring m{};
    ch_char_to_mnemonic(0xE9, latin1, &m);
    EXPECT_EQ(text(m), "e'");
    ch_char_to_mnemonic(0, latin1, &m);
    EXPECT_EQ(text(m), "NU");
    ch_char_to_mnemonic(256, latin1, &m);
    EXPECT_EQ(text(m), "");
    ch_char_to_mnemonic(-1, latin1, &m);
    EXPECT_EQ(text(m), "");
}

TEST_F(LookupsTest, ContentTypes) {
    auto find = [](const std::string &t, const std::string &s) {
        const vstring a = vs(t), b = vs(s);
        return ch_find_type(&a, &b);
    };
    EXPECT_EQ(find("text", "plain"), 1); // "text/plain;charset=us-ascii"
    EXPECT_EQ(find("TEXT", "HTML"), 2);
    EXPECT_EQ(find("text", "enriched"), 6); // the pattern text/*
    EXPECT_EQ(find("application", "pdf"), 3);
    EXPECT_EQ(find("image", "png"), 0);
}

} // namespace
