// The CJK table readers, the converters' own rules (escapes, shifts, katakana, cut input, full
// output), long runs, the line-break test of the multi-byte sets and Japanese detection.
#include "charset/jpdetect.h"
#include "cjk_fixture.h"
#include "support/orve_test.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "syntax/encoded_words.h"

#include <sys/stat.h>

namespace {

using namespace charset_test;

// --- the table readers ---------------------------------------------------------------------

TEST_F(CharsetTest, CjkTablesAreOptional) {
    ASSERT_EQ(load(), 9) << reply();
    const ch_master_record *m = ch_master_table;
    EXPECT_FALSE(m->hangul_tables->ksx1001_valid);
    EXPECT_FALSE(m->jis_tables->jis0208_valid);
    EXPECT_FALSE(m->jis_tables->jis0212_valid);
    EXPECT_FALSE(m->cn_tables->gb2312_valid || m->cn_tables->big5_valid || m->cn_tables->cns11643_valid ||
                 m->cn_tables->gb18030_valid);
}

TEST_F(CharsetTest, CjkTableLinesFillBothDirections) {
    file("big5.txt", "# comment\n0xA140\t0x3000\n0xF9D5\t0x7881\n");
    file("jis0208.txt", "# a comment line\n0x8140\t0x2121\t0x3000\n0x889F\t0x3021\t0x4E9C\n");
    file("cns11643.txt", "0x12121\t0x3000\n0x32121\t0x4E28\n0xE2121\t0x4E42\n");
    file("gb18030.txt", "0080 81308130\n00A4 A1E8\n");
    ASSERT_EQ(load(), 9) << reply();
    const ch_cn_tables *cn = ch_master_table->cn_tables;
    EXPECT_EQ(cn->big5_to_unicode[0], 0x3000);
    EXPECT_EQ(cn->unicode_to_big5[0x7881], 0xF9D5);
    EXPECT_EQ(ch_master_table->jis_tables->jis0208_to_unicode[0x3021 - 0x2121], 0x4E9C);
    EXPECT_EQ(ch_master_table->jis_tables->unicode_to_jis0208[0x3000], 0x2121);
    EXPECT_EQ(cn->cns11643_to_unicode_1[0], 0x3000);
    EXPECT_EQ(cn->unicode_to_cns11643[0x4E28], 3 * 65536 + 0x2121); // plane 3: forward only
    EXPECT_EQ(cn->cns11643_to_unicode_e[0], 0x4E42);
    // the file's own value stays; the others follow the index rule, skipping the used index 0
    EXPECT_EQ(cn->unicode_to_gb18030[0x80], 0x81308130u);
    EXPECT_EQ(cn->unicode_to_gb18030[0xA4], 0xA1E8u);
    EXPECT_EQ(cn->unicode_to_gb18030[0x81], 0x81308131u);
    EXPECT_EQ(cn->unicode_to_gb18030[0xA5], ch_gb18030_of_index(0x25 - 1));
    EXPECT_EQ(cn->unicode_to_gb18030[0xD800], 0u);
    EXPECT_TRUE(cn->big5_valid && cn->cns11643_valid && cn->gb18030_valid);
    EXPECT_FALSE(cn->gb2312_valid);
}

TEST_F(CharsetTest, CjkTableErrorsNameTheirLine) {
    struct row {
        const char *file, *content, *error;
    } rows[] = {
        {"jis0208.txt", "# head\n0x0000\t0x7D21\t0x3000\n", "JIS value 32033 out of range on line #2 of jis0208.txt file"},
        {"big5.txt", "0xA13F\t0x3000\n", "BIG5 value out of range on line #1 of big5.txt file"},
        {"ksx1001.txt", "0x7D7F  0x3000\n", "HANGUL value out of range on line #1 of ksx1001.txt file"},
        {"ksx1001.txt", "0x2G21  0x3000\n", "invalid HANGUL value in position 3 on line #1 of ksx1001.txt file"},
        {"ksx1001.txt", "0x2121  0x30\n", "invalid Unicode value in position 12 on line #1 of ksx1001.txt file"},
        {"jis0212.txt", "0x2121\t0x30Z0\n", "invalid Unicode value in position 11 on line #1 of jis0212.txt file"},
        {"jis0212.txt", "0x7D21\t0x3000\n", "JIS value out of range on line #1 of jis0212.txt file"},
        {"gb2312.txt", "0x7821\t0x3000\n", "GB value out of range on line #1 of gb2312.txt file"},
        {"gb2312.txt", "0x", "invalid GB value in position 2 on line #1 of gb2312.txt file"},
        {"cns11643.txt", "0xZ2121\t0x3000\n", "invalid CNS value in position 2 on line #1 of cns11643.txt file"},
        {"cns11643.txt", "0x1212x\t0x3000\n", "invalid CNS value in position 6 on line #1 of cns11643.txt file"},
        {"cns11643.txt", "0x27245\t0x3000\n", "CNS value out of range on line #1 of cns11643.txt file"},
        {"cns11643.txt", "0x12121\t0xabc\n", "invalid Unicode value in position 13 on line #1 of cns11643.txt file"},
        {"gb18030.txt", "00X0 8130\n", "invalid Unicode value on line #1 of gb18030.txt file"},
        {"gb18030.txt", "0080 81-30\n", "invalid GB18030 value on line #1 of gb18030.txt file"},
        {"gb18030.txt", "0080 813081308\n", "invalid GB18030 value on line #1 of gb18030.txt file"},
    };
    for (const row &r : rows) {
        file(r.file, r.content);
        EXPECT_EQ(load(), 170) << r.file;
        EXPECT_EQ(reply_value(), 201) << r.file;
        EXPECT_EQ(reply(), r.error);
        std::remove(path(r.file).c_str());
    }
}

TEST_F(CharsetTest, Gb18030TableHoldsAtMost32767Lines) {
    std::string lines;
    for (int u = 0; u < 32768; u++) {
        char line[32];
        std::snprintf(line, sizeof line, "%04X %X\n", 0x4E00 + (u % 0x5000), 0x81400000u + static_cast<unsigned>(u));
        lines += line;
    }
    file("gb18030.txt", lines);
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "GB18030 table full on line #32768 of gb18030.txt file");
}

// --- converters --------------------------------------------------------------------------

const std::string KANJI_A = "\x30\x21"; // JIS X 0208 0x3021, U+4E9C

TEST_F(CjkTest, JapaneseEdgeCases) {
    struct row {
        const char *src, *dst;
        std::string in, out;
    } rows[] = {
        {"ISO-2022-JP", "DEC-KANJI", "\x1b$B" + KANJI_A + "\x1b(Ba", "\xb0\xa1" "a"},
        {"ISO-2022-JP", "Shift_JIS", "\x1b$B" + KANJI_A + "\x1b(Ba", "\x88\x9f" "a"},
        // an escape that is not a mode change is passed on, the mode stays
        {"ISO-2022-JP", "Shift_JIS", "\x1b$B" + KANJI_A + "\x1b(I" + KANJI_A, "\x88\x9f\x1b(I\x88\x9f"},
        {"ISO-2022-JP", "DEC-KANJI", "a\x1b(Ib", "a\x1b(Ib"},
        // half-width katakana: KA with the voiced mark is GA; A does not combine
        {"Shift_JIS", "ISO-2022-JP", "\xb6\xde", "\x1b$B\x25\x2c\x1b(B"},
        {"Shift_JIS", "ISO-2022-JP", "\xb1\xde ", "\x1b$B\x25\x22\x21\x2b\x1b(B "},
        {"DEC-KANJI", "ISO-2022-JP", "plain", "plain"},
        // a line feed ends the kanji text
        {"ISO-2022-JP", "Shift_JIS", "\x1b$B" + KANJI_A + "\nab", "\x88\x9f\nab"},
        {"Shift_JIS", "UTF-8", "\x88 a", "a"},
        // half-width katakana stay half-width in UTF-8 (U and the voiced mark), and combine
        // into the full-width VU and GA where the target has no half-width form
        {"EUC-JP", "UTF-8", "\x8e\xb3\x8e\xde", "\xef\xbd\xb3\xef\xbe\x9e"},
        {"EUC-JP", "ISO-2022-JP", "\x8e\xb3\x8e\xde", "\x1b$B\x25\x74\x1b(B"},
        {"EUC-JP", "DEC-KANJI", "\x8e\xb6\x8e\xde", "\xa5\xac"},
        {"UTF-8", "ISO-2022-JP", "\xef\xbd\xb6\xef\xbe\x9e" "a", "\x1b$B\x25\x2c\x1b(Ba"},
        {"UTF-8", "Shift_JIS", "a\xef\xbd\xb6z", "a\xb6z"},
        {"UTF-8", "EUC-JP", "a\xef\xbd\xb6z", "a\x8e\xb6z"},
        // a lead byte cut by a line end keeps the CR LF
        {"Shift_JIS", "UTF-8", "\x88\r\n", "\xc2\x88\r\n"},
        {"EUC-JP", "UTF-8", "\xb0\r\n", "\xc2\xb0\r\n"},
        {"ISO-2022-JP", "UTF-8", "\x1b$B\x30\r\n\x1b(B", "\r\n"},
        // blanks and line ends inside kanji text pass as iconv passes them
        {"ISO-2022-JP", "UTF-8", "\x1b$B\x30\x21 \x30\x21\r\n\x30\x21\x1b(B", "\xe4\xba\x9c \xe4\xba\x9c\r\n\xe4\xba\x9c"},
        // Shift_JIS 0x5C and 0x7E stay ASCII, also after the JIS X 0201 Roman escape
        {"Shift_JIS", "UTF-8", "\\~", "\\~"},
        {"ISO-2022-JP", "UTF-8", "\x1b(J\\~", "\\~"},
        // EUC-JP's three-byte JIS X 0212 codes: read through their table; a code it lacks
        // gives nothing; the sets without JIS X 0212 drop them; a cut code is no code
        {"EUC-JP", "UTF-8", "\x8f\xb0\xa1", "\xe4\xb8\x82"},
        {"EUC-JP", "UTF-8", "a\x8f\xa1\xa1z", "az"},
        {"EUC-JP", "DEC-KANJI", "a\x8f\xb0\xa1\xb0\xa1", "a\xb0\xa1"},
        {"EUC-JP", "ISO-2022-JP", "a\x8f\xb0\xa1\xb0\xa1", "a\x1b$B\x30\x21\x1b(B"},
        {"EUC-JP", "UTF-8", "\x8f\xb0", "\xc2\x8f\xc2\xb0"},
        {"UTF-8", "EUC-JP", "\xe4\xb8\x82\xe4\xba\x9c", "\x8f\xb0\xa1\xb0\xa1"},
        {"UTF-8", "Shift_JIS", "a\xe4\xb8\x82z", "az"},
        {"UTF-8", "ISO-2022-JP", "\xe4\xba\x9c\xe4\xba\x9c" "a", "\x1b$B\x30\x21\x30\x21\x1b(Ba"},
        {"UTF-8", "ISO-2022-JP", "abc", "abc"},
        // the euro sign has no JIS X 0208 code: dropped
        {"UTF-8", "Shift_JIS", "a\xe2\x82\xac" "b", "ab"},
    };
    for (const row &r : rows)
        EXPECT_EQ(conv(r.src, r.dst, r.in), r.out) << r.src << " -> " << r.dst << " of " << r.in;
}

TEST_F(CjkTest, HalfWidthKatakanaBecomeFullWidthInIso2022JpAsNfkc) {
    // every half-width katakana, alone and with each mark, from Shift_JIS, EUC-JP and UTF-8 into
    // ISO-2022-JP, which has no half-width set: read back by iconv, the text is Python's NFKC
    // of the half-width text (the lone marks aside: NFKC makes them combining marks, JIS X 0208
    // has only the spacing ones)
    std::string sjis, euc;
    for (int k = 0xA1; k <= 0xDD; k++) {
        for (const char *mark : {"", "\xde", "\xdf"}) {
            // NFKC composes WO and WA with the voiced mark into letters JIS X 0208 lacks
            if (*mark && (k == 0xA6 || k == 0xDC)) continue;
            sjis += static_cast<char>(k) + std::string(mark) + "|";
            euc += "\x8e" + std::string(1, static_cast<char>(k)) + (*mark ? "\x8e" + std::string(mark) : "") + "|";
        }
    }
    std::string half;
    ASSERT_TRUE(iconv_convert("SHIFT_JIS", "UTF-8", sjis, &half));
    const std::string in = path("kana.txt");
    orve_test::write_file(in, half);
    const std::string cmd = "python3 -c \"import sys,unicodedata;sys.stdout.write(unicodedata.normalize('NFKC',"
                            "open(sys.argv[1],encoding='utf-8').read()))\" " + in + " > " + path("nfkc.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(path("nfkc.txt"), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // a mark that does not combine stays the spacing mark; NFKC makes it a combining one
    std::string want = s.str();
    for (auto [combining, spacing] : {std::pair{"\xe3\x82\x99", "\xe3\x82\x9b"}, std::pair{"\xe3\x82\x9a", "\xe3\x82\x9c"}})
        for (size_t at; (at = want.find(combining)) != std::string::npos;) want.replace(at, 3, spacing);
    for (const auto &[src, text] : {std::pair{"Shift_JIS", sjis}, std::pair{"EUC-JP", euc}, std::pair{"UTF-8", half}}) {
        std::string back;
        ASSERT_TRUE(iconv_convert("ISO-2022-JP", "UTF-8", conv(src, "ISO-2022-JP", text), &back)) << src;
        EXPECT_EQ(back, want) << src;
    }
    // a katakana at the very end is still a katakana
    EXPECT_EQ(conv("Shift_JIS", "ISO-2022-JP", "\xde\xdf"), "\x1b$B\x21\x2b\x21\x2c\x1b(B");
    EXPECT_EQ(conv("Shift_JIS", "ISO-2022-JP", "\xb1"), "\x1b$B\x25\x22\x1b(B");
}

TEST_F(CjkTest, ChineseAndKoreanEdgeCases) {
    struct row {
        const char *src, *dst;
        std::string in, out;
    } rows[] = {
        {"EUC-KR", "ISO-2022-KR", "\xb0\xa1", "\x1b$)C\x0e\x30\x21\x0f"},
        {"EUC-KR", "ISO-2022-KR", "plain text", "plain text"},
        {"ISO-2022-KR", "EUC-KR", "\x1b$)C\x0e\x30\x21\x0f", "\xb0\xa1"},
        {"ISO-2022-KR", "UTF-8", "\x1b$)C\x0e\x30\x21\x0f", "\xea\xb0\x80"},
        {"ISO-2022-KR", "UTF-8", "\x1b$)C\x0e\x30\x21 \x30\x21\x0f", "\xea\xb0\x80 \xea\xb0\x80"},
        {"UTF-8", "ISO-2022-KR", "abc", "abc"},
        {"ISO-2022-CN", "UTF-8", "\x1b$)A\x0e\x30\x21\x0f" "a", "\xe5\x95\x8a" "a"},
        {"ISO-2022-CN", "UTF-8", "\x1b$)Aa", "a"},
        {"ISO-2022-CN", "UTF-8", "\x1bNab", "ab"},
        {"ISO-2022-CN", "UTF-8", "\x1b$*H\x1bN\x21\x21" "a", "\xe4\xb9\x82" "a"},
        {"EUC-TW", "UTF-8", "\x8e\xa3\xa1\xa1" "a", "a"},
        {"EUC-TW", "UTF-8", "\x8e\xa2\xa1\xa1", "\xe4\xb9\x82"},
        {"Big5", "UTF-8", "\xa4\x40", "\xe4\xb8\x80"},
        {"Big5", "UTF-8", "a\xa4", "a\xc2\xa4"},
        {"EUC-KR", "UTF-8", "\xb0\r\n", "\xc2\xb0\r\n"},
        {"Big5", "UTF-8", "\xa4\n", "\xc2\xa4\n"},
        {"GB18030", "UTF-8", "\x90\x30\x81\x30", "\xf0\x90\x80\x80"},
        {"GB18030", "UTF-8", "\x81\r\n", "\r\n"},
        {"GB18030", "UTF-8", "a\x81\x20" "b", "a"},
        // codes outside the two-byte grid read nothing
        {"GB18030", "UTF-8", "\x80\x40\x81\x3a" "a", "a"},
        {"UTF-8", "GB18030", "\xf0\x90\x80\x80", "\x90\x30\x81\x30"},
    };
    for (const row &r : rows)
        EXPECT_EQ(conv(r.src, r.dst, r.in), r.out) << r.src << " -> " << r.dst << " of " << r.in;
    // a second byte 0x39 makes a four-byte code, read through the index table
    std::string want;
    ASSERT_TRUE(iconv_convert("GB18030", "UTF-8", "\x81\x39\xee\x39", &want));
    EXPECT_EQ(conv("GB18030", "UTF-8", "\x81\x39\xee\x39"), want);
}

// Every capacity from 0 up: never more than the capacity, pairs whole, and the ISO 2022 text
// always closed.
TEST_F(CjkTest, FullOutputKeepsPairsWholeAndClosesShifts) {
    const std::string kanji = "\xe4\xba\x9c" "a\xe4\xba\x9c\xe4\xba\x9c" "b";
    const std::string hangul = "\xea\xb0\x80" "a\xea\xb0\x80\xea\xb0\x80" "b";
    struct row {
        const char *src, *dst;
        std::string in;
        const char *close; // what a shifted output must end with, "" when not shifted
    } rows[] = {
        {"UTF-8", "ISO-2022-JP", kanji, "\x1b(B"},
        {"EUC-JP", "ISO-2022-JP", conv("UTF-8", "EUC-JP", kanji), "\x1b(B"},
        {"Shift_JIS", "ISO-2022-JP", conv("UTF-8", "Shift_JIS", kanji) + "\xb6\xde", "\x1b(B"},
        {"UTF-8", "ISO-2022-KR", hangul, "\x0f"},
        {"EUC-KR", "ISO-2022-KR", conv("UTF-8", "EUC-KR", hangul), "\x0f"},
        {"UTF-8", "EUC-JP", kanji, ""},
        {"UTF-8", "Shift_JIS", kanji, ""},
        {"UTF-8", "EUC-KR", hangul, ""},
        {"UTF-8", "GB18030", kanji + "\xf0\x90\x80\x80", ""},
        {"ISO-2022-JP", "Shift_JIS", conv("UTF-8", "ISO-2022-JP", kanji), ""},
        {"ISO-2022-JP", "DEC-KANJI", conv("UTF-8", "ISO-2022-JP", kanji), ""},
    };
    for (const row &r : rows) {
        const std::string whole = conv(r.src, r.dst, r.in);
        for (int32_t cap = 0; cap <= static_cast<int32_t>(whole.size()); cap++) {
            const std::string part = conv(r.src, r.dst, r.in, cap);
            ASSERT_LE(part.size(), static_cast<size_t>(cap));
            if (cap == static_cast<int32_t>(whole.size())) {
                EXPECT_EQ(part, whole) << r.dst;
            }
            // read back, the cut text says a part of what the whole text says, in order
            // DEC Kanji has no map to UTF-8; its pairs read as EUC-JP's
            const char *reader = std::string(r.dst) == "DEC-KANJI" ? "EUC-JP" : r.dst;
            const std::string back = conv(reader, "UTF-8", part);
            const std::string all = conv(reader, "UTF-8", whole);
            size_t at = 0;
            for (char c : back) at = all.find(c, at) == std::string::npos ? std::string::npos : all.find(c, at) + 1;
            EXPECT_NE(at, std::string::npos) << r.dst << " cap " << cap;
            // the text ends in ASCII: its last shift is ESC ( B, or SI
            if (std::strlen(r.close) == 3) {
                const size_t esc = part.rfind('\x1b');
                if (esc != std::string::npos) {
                    EXPECT_EQ(part.substr(esc, 3), r.close) << r.dst << " cap " << cap;
                }
            } else if (*r.close) {
                const size_t shift = part.find_last_of("\x0e\x0f");
                if (shift != std::string::npos) {
                    EXPECT_EQ(part[shift], '\x0f') << r.dst << " cap " << cap;
                }
            }
        }
    }
}

TEST_F(CjkTest, LongRunsConvertWhole) {
    // 1 MB of kanji in one ESC $ B run without line breaks
    std::string jis = "\x1b$B";
    while (jis.size() < (1u << 20)) jis += "\x30\x21\x30\x22\x46\x7c";
    jis += "\x1b(B";
    std::string want;
    ASSERT_TRUE(iconv_convert("ISO-2022-JP", "UTF-8", jis, &want));
    const int32_t big = static_cast<int32_t>(want.size() * 2);
    const std::string text = conv("ISO-2022-JP", "UTF-8", jis, big);
    EXPECT_EQ(text, want);
    EXPECT_EQ(conv("UTF-8", "ISO-2022-JP", text, big), jis);
    const std::string sjis = conv("ISO-2022-JP", "Shift_JIS", jis, big);
    std::string iconv_sjis;
    ASSERT_TRUE(iconv_convert("ISO-2022-JP", "SHIFT_JIS", jis, &iconv_sjis));
    EXPECT_EQ(sjis, iconv_sjis);
    EXPECT_EQ(conv("Shift_JIS", "ISO-2022-JP", sjis, big), jis);
    // 100 KB shifted out in ISO-2022-KR
    std::string kr = "\x1b$)C\x0e";
    while (kr.size() < 100000) kr += "\x30\x21\x31\x22";
    kr += "\x0f";
    ASSERT_TRUE(iconv_convert("ISO-2022-KR", "UTF-8", kr, &want));
    const std::string hangul = conv("ISO-2022-KR", "UTF-8", kr, big);
    EXPECT_EQ(hangul, want);
    EXPECT_EQ(conv("UTF-8", "ISO-2022-KR", hangul, big), kr);
    std::string euc;
    ASSERT_TRUE(iconv_convert("ISO-2022-KR", "EUC-KR", kr, &euc));
    EXPECT_EQ(conv("ISO-2022-KR", "EUC-KR", kr, big), euc);
}

TEST_F(CjkTest, BreaksOnlyAfterWholeCharacters) {
    struct row {
        const char *set;
        std::string text;
        bool ok;
    } rows[] = {
        {"GB18030", "a\xb0\xa1", true},       {"GB18030", "a\xb0", false},
        {"GB18030", "\x81\x30\x81\x30", true}, {"GB18030", "\x81\x30\x81", false},
        {"EUC-TW", "\x8e\xa2\xa1\xa1", true},  {"EUC-TW", "\x8e\xa2\xa1", false},
        {"EUC-TW", "\xa1\xa1", true},          {"EUC-TW", "\xa1", false},
        {"ISO-2022-CN", "\x1b$)A\x0e\x30\x21\x0f", true}, {"ISO-2022-CN", "\x1b$)A\x0e\x30\x21", false},
        {"ISO-2022-CN", "\x1b$)A\x0e\x30", false}, {"ISO-2022-CN", "\x1b$)", false},
        // the double-byte sets, read from the start: a lone lead byte at the end holds the
        // break; a trail byte in the ASCII or lead range does not
        {"EUC-KR", "a\xb0\xa1\xb0", false},  {"EUC-KR", "a\xb0\xa1", true},
        {"Shift_JIS", "a\x82\xa0\x82", false}, {"Shift_JIS", "\x82\xa0", true},
        {"Shift_JIS", "\x88\x40", true},       {"Shift_JIS", "\x88\x9f\x88", false},
        {"Shift_JIS", "\xb6\x88\x40", true},   // half-width katakana stand alone
        {"DEC-KANJI", "x\xb0", false},          {"DEC-KANJI", "x\xb0\xa1", true},
        {"Big5", "\xa4\x40", true},            {"Big5", "\xa4\x40\xa4", false},
        {"Big5", "\xa4\xa4\xa4\x40", true},    {"Big5", "a\xa4\x61", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(ch_break_ok(r.text.data(), static_cast<int32_t>(r.text.size()), 'x', index(r.set)), r.ok)
            << r.set << " " << r.text;
}

// Every encoded word that the RFC 2047 encoder writes for a double-byte text decodes on its own
// in Python's email package (strict codecs) to its part of the text, the parts make the text
// as iconv reads it, and no word is longer than 75 characters. The texts start on an odd
// byte and hold trail bytes in the ASCII and the lead ranges.
TEST_F(CjkTest, EncodedWordsEndOnWholeCharacters) {
    // every `skip`-th code from `first` to `last` of a table file as its two bytes (with `high`
    // or'ed in); Big5 only its ideographs outside the extension rows C6A1..C8FE, where Python's
    // codec and iconv agree
    auto pairs = [](const char *table, int code_at, uint32_t high, size_t skip, uint32_t first = 0,
                    uint32_t last = 0xFFFF) {
        std::vector<std::string> out;
        std::istringstream in(cjk_fixture(table));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("0x", 0) != 0) continue;
            const uint32_t c = std::stoul(line.substr(static_cast<size_t>(code_at), 4), nullptr, 16);
            if (c < first || c > last || (first != 0 && c >= 0xC6A1 && c <= 0xC8FE) || n++ % skip != 0) continue;
            out.push_back({static_cast<char>((c >> 8) | high), static_cast<char>((c & 0xFF) | high)});
        }
        return out;
    };
    std::vector<std::string> sjis;
    for (const std::string &p : pairs("jis0208.txt", 9, 0, 23)) {
        unsigned char a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
        jis2sjis(&a, &b);
        sjis.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    std::vector<std::string> big5_low; // Big5 codes whose second byte is below 0x80
    for (const std::string &p : pairs("big5.txt", 2, 0, 1, 0xA440))
        if (static_cast<unsigned char>(p[1]) < 0x80 && big5_low.size() < 300) big5_low.push_back(p);
    struct row {
        const char *ours, *theirs, *python;
        std::vector<std::string> chars;
    } rows[] = {
        {"Shift_JIS", "SHIFT_JIS", "shift_jis", sjis},
        {"EUC-KR", "EUC-KR", "euc_kr", pairs("ksx1001.txt", 2, 0x80, 17)},
        {"Big5", "BIG5", "big5", big5_low},
        {"Big5", "BIG5", "big5", pairs("big5.txt", 2, 0, 37, 0xA440)},
        {"DEC-KANJI", "EUC-JP", "euc_jp", pairs("jis0208.txt", 9, 0x80, 19)},
    };
    const std::string words_file = path("words.txt"), parts_file = path("parts.txt");
    for (const row &r : rows) {
        std::string text = "a";
        for (size_t i = 0; i < r.chars.size() && text.size() < 900; i++) text += r.chars[i] + (i % 29 == 28 ? " " : "");
        std::string want;
        ASSERT_TRUE(iconv_convert(r.theirs, "UTF-8", text, &want)) << r.ours;
        bigvstring src{}, dst{};
        orve::cs_set(&src, text.data(), static_cast<int32_t>(text.size()));
        bigvstringl *dstl = nullptr;
        const vstring cs = vs(r.ours);
        he_encode_bigvstring(&src, nullptr, &dst, &dstl, &cs, false, false);
        std::string encoded;
        orve::for_each_part(&dst, dstl, [&](const char *p, int32_t n) { encoded.append(p, static_cast<size_t>(n)); });
        dispose_bigvstringl_list(&dstl);
        std::istringstream split(encoded);
        std::string lines, word;
        size_t count = 0;
        while (split >> word) {
            EXPECT_LE(word.size(), 75u) << r.ours << ": " << word;
            lines += word + "\n";
            ++count;
        }
        EXPECT_GT(count, 5u) << r.ours;
        orve_test::write_file(words_file, lines);
        const std::string cmd =
            "/usr/bin/python3 -c \"import sys,email.header\n"
            "out=[]\n"
            "for w in open(sys.argv[1]).read().split():\n"
            "    (b,c), = email.header.decode_header(w)\n"
            "    out.append(b.decode(sys.argv[3],'strict'))\n"
            "open(sys.argv[2],'w',encoding='utf-8',newline='').write(chr(10).join(out))\n\" " +
            words_file + " " + parts_file + " " + r.python;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << r.ours << ": a word does not decode alone\n" << lines;
        const std::string parts = orve_test::read_file(parts_file);
        std::string joined;
        size_t got = 0;
        for (size_t at = 0;; ++got) {
            const size_t nl = parts.find('\n', at);
            const std::string part = parts.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            EXPECT_FALSE(part.empty()) << r.ours;
            joined += part;
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        EXPECT_EQ(got + 1, count) << r.ours;
        EXPECT_EQ(joined, want) << r.ours;
    }
}

// --- Japanese detection ----------------------------------------------------------------------

std::string detect(const std::string &bytes, bool *final, size_t piece = 0) {
    ch_detect_info info;
    ch_initialize_detect_charset(&info);
    *final = false;
    if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
    for (size_t at = 0; at < bytes.size() || at == 0; at += piece) {
        const std::string p = bytes.substr(at, piece);
        *final = ch_detect_charset(p.data(), static_cast<int32_t>(p.size()), &info);
        if (bytes.empty()) break;
    }
    vstring cs{};
    ch_return_detect_charset(&cs, &info);
    return text(cs);
}

TEST(JapaneseDetection, EdgeCases) {
    struct row {
        std::string bytes;
        bool final;
        const char *name;
    } rows[] = {
        {std::string(5000, 'a'), false, "US-ASCII"}, {"\x1b$B", true, "ISO-2022-JP"},
        {"\x1b(B", false, "US-ASCII"},               {"\x82\xa0", true, "SHIFT-JIS"},
        {"\xa4\xa2", false, ""},                     {"\xb0\xf5", true, "EUC-JP"},
        {"\xe0\x40", true, "SHIFT-JIS"},             {"\x1bK", true, ""},
        {"\x8e\xb1", false, ""},                     {"\xf0", true, "EUC-JP"},
    };
    for (const row &r : rows) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            bool final = false;
            EXPECT_EQ(detect(r.bytes, &final, piece), r.name) << r.bytes;
            EXPECT_EQ(final, r.final) << r.bytes;
        }
    }
    // a final answer stays, whatever follows
    ch_detect_info info;
    ch_initialize_detect_charset(&info);
    ASSERT_TRUE(ch_detect_charset("\xb0\xf5", 2, &info));
    EXPECT_TRUE(ch_detect_charset("\x82\xa0", 2, &info));
    EXPECT_EQ(info.found, found_euc);
}

TEST(JapaneseDetection, FindsTheSampleInEachEncoding) {
    struct stat st;
    if (stat("/usr/lib/python3.11/test/cjkencodings", &st) != 0)
        GTEST_SKIP() << "libpython3.11-testsuite's cjkencodings are not installed";
    for (auto [file, name] : {std::pair{"euc_jp.txt", "EUC-JP"}, std::pair{"shift_jis.txt", "SHIFT-JIS"},
                              std::pair{"iso2022_jp.txt", "ISO-2022-JP"}}) {
        std::ifstream in(std::string("/usr/lib/python3.11/test/cjkencodings/") + file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        for (size_t piece : {size_t{0}, size_t{1}}) {
            bool final = false;
            EXPECT_EQ(detect(s.str(), &final, piece), name) << file;
            EXPECT_TRUE(final) << file;
        }
    }
}

} // namespace

namespace {

using namespace charset_test;

// A compiled image carries the CJK tables; the GB 18030 index and two-byte tables are rebuilt
// after it is mapped. A mapped image stays for the life of the process: the child maps it.
TEST_F(CjkTest, TablesWorkFromACompiledImage) {
    const std::string text = "\xe4\xba\x9c\xea\xb0\x80\xe5\x95\x8a\xc2\x80\xe3\x90\x80\xf0\x9f\x98\x80";
    std::string gb;
    ASSERT_TRUE(iconv_convert("UTF-8", "GB18030", text, &gb));
    const std::string sjis = conv("UTF-8", "Shift_JIS", text);
    const int status = orve_test::run_in_child([&] {
        orve_test::write_charset_image(path("charset.img"), *ch_master_table);
        ch_end();
        ch_gb18030_build_index(); // nothing loaded: the derived tables are emptied
        if (load() != 9 || ch_loaded_state() != 2) return 1;
        if (conv("GB18030", "UTF-8", gb) != text) return 2;
        if (conv("UTF-8", "GB18030", text) != gb) return 3;
        if (conv("Shift_JIS", "UTF-8", sjis) != "\xe4\xba\x9c") return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
