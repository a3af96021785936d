// The CJK converters against glibc iconv: every code of each table decoded and encoded through
// our maps and through iconv, and the CJK samples of Python's test suite decoded and encoded.
#include "cjk_fixture.h"

#include <sys/stat.h>
#include <vector>

namespace {

using namespace charset_test;

struct code {
    std::string bytes;
    uint32_t u;
};

// The (code, Unicode) pairs of a fixed-column table file.
std::vector<std::pair<uint32_t, uint32_t>> table_lines(const std::string &file, int code_at, int uni_at,
                                                        int code_digits = 4) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    std::istringstream in(cjk_fixture(file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0x", 0) != 0) continue;
        out.emplace_back(std::stoul(line.substr(static_cast<size_t>(code_at), static_cast<size_t>(code_digits)), nullptr, 16),
                         std::stoul(line.substr(static_cast<size_t>(uni_at), 4), nullptr, 16));
    }
    return out;
}

std::string joined_bytes(const std::vector<code> &codes, const std::string &sep = "") {
    std::string s;
    for (const code &c : codes) s += c.bytes + sep;
    return s;
}

std::string joined_utf8(const std::vector<code> &codes, const std::string &sep = "") {
    std::string s;
    for (const code &c : codes) s += utf8(c.u) + sep;
    return s;
}

class CjkOracle : public CjkTest {
  protected:
    // Decodes every code with our map and with iconv, then encodes every code point both ways;
    // names the first code where they differ.
    void both_ways(const std::string &ours, const char *theirs, const std::vector<code> &codes,
                   bool encode = true) {
        ASSERT_FALSE(codes.empty());
        const std::string bytes = joined_bytes(codes);
        std::string want;
        ASSERT_TRUE(iconv_convert(theirs, "UTF-8", bytes, &want)) << theirs;
        if (conv(ours, "UTF-8", bytes) != want) {
            for (const code &c : codes) {
                std::string one;
                iconv_convert(theirs, "UTF-8", c.bytes, &one);
                ASSERT_EQ(conv(ours, "UTF-8", c.bytes), one) << ours << " decodes U+" << std::hex << c.u;
            }
        }
        if (!encode) return;
        const std::string text = joined_utf8(codes);
        ASSERT_TRUE(iconv_convert("UTF-8", theirs, text, &want)) << theirs;
        if (conv("UTF-8", ours, text) != want) {
            for (const code &c : codes) {
                std::string one;
                iconv_convert("UTF-8", theirs, utf8(c.u), &one);
                ASSERT_EQ(conv("UTF-8", ours, utf8(c.u)), one) << ours << " encodes U+" << std::hex << c.u;
            }
        }
    }
};

// One open iconv conversion, for many short texts.
struct iconv_one {
    iconv_t cd;
    iconv_one(const char *from, const char *to) : cd(iconv_open(to, from)) {}
    ~iconv_one() { iconv_close(cd); }
    bool operator()(const std::string &in, std::string *out) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buf[64];
        char *ip = const_cast<char *>(in.data()), *op = buf;
        size_t il = in.size(), ol = sizeof buf;
        const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
        out->assign(buf, sizeof buf - ol);
        return ok;
    }
};

std::string pair_bytes(uint32_t c, uint32_t high) {
    return {static_cast<char>((c >> 8) | high), static_cast<char>((c & 0xFF) | high)};
}

TEST_F(CjkOracle, KsX1001AsEucKrAndIso2022Kr) {
    std::vector<code> euc;
    for (auto [c, u] : table_lines("ksx1001.txt", 2, 10)) euc.push_back({pair_bytes(c, 0x80), u});
    both_ways("EUC-KR", "EUC-KR", euc);
    // ISO-2022-KR: the whole table as one shifted-out text, and back
    std::string want;
    const std::string text = joined_utf8(euc);
    ASSERT_TRUE(iconv_convert("UTF-8", "ISO-2022-KR", text, &want));
    EXPECT_EQ(conv("UTF-8", "ISO-2022-KR", text), want);
    EXPECT_EQ(conv("ISO-2022-KR", "UTF-8", want), text);
    EXPECT_EQ(conv("ISO-2022-KR", "EUC-KR", want), joined_bytes(euc));
    EXPECT_EQ(conv("EUC-KR", "ISO-2022-KR", joined_bytes(euc)), want);
}

TEST_F(CjkOracle, JisX0208AsEucJpShiftJisAndIso2022Jp) {
    std::vector<code> euc, sjis;
    for (auto [c, u] : table_lines("jis0208.txt", 9, 16)) {
        euc.push_back({pair_bytes(c, 0x80), u});
        unsigned char a = static_cast<unsigned char>(c >> 8), b = static_cast<unsigned char>(c & 0xFF);
        jis2sjis(&a, &b);
        sjis.push_back({std::string{static_cast<char>(a), static_cast<char>(b)}, u});
    }
    both_ways("EUC-JP", "EUC-JP", euc);
    both_ways("Shift_JIS", "SHIFT_JIS", sjis);
    std::string want;
    const std::string text = joined_utf8(euc, "\n");
    ASSERT_TRUE(iconv_convert("UTF-8", "ISO-2022-JP", text, &want));
    EXPECT_EQ(conv("UTF-8", "ISO-2022-JP", text), want);
    EXPECT_EQ(conv("ISO-2022-JP", "UTF-8", want), text);
    // DEC Kanji is EUC-JP's two-byte form, reached by arithmetic from JIS
    const std::string jis = conv("UTF-8", "ISO-2022-JP", joined_utf8(euc));
    EXPECT_EQ(conv("ISO-2022-JP", "DEC-KANJI", jis), joined_bytes(euc));
    EXPECT_EQ(conv("DEC-KANJI", "ISO-2022-JP", joined_bytes(euc)), jis);
    EXPECT_EQ(conv("Shift_JIS", "ISO-2022-JP", joined_bytes(sjis)), jis);
    EXPECT_EQ(conv("ISO-2022-JP", "Shift_JIS", jis), joined_bytes(sjis));
}

// EUC-JP's three-byte JIS X 0212 codes and the half-width katakana, against iconv: every code
// of the JIS X 0212 table both ways in EUC-JP, every other 0x8F code read as nothing, the
// characters only JIS X 0212 holds dropped by Shift_JIS and ISO-2022-JP (which iconv refuses),
// the 63 half-width katakana both ways in Shift_JIS and EUC-JP, and a mixed text through EUC-JP
// and back unchanged.
TEST_F(CjkOracle, JisX0212AndHalfWidthKatakana) {
    std::vector<code> euc;
    std::vector<bool> in_table(0x10000, false);
    for (auto [c, u] : table_lines("jis0212.txt", 2, 9)) {
        euc.push_back({"\x8f" + pair_bytes(c, 0x80), u});
        in_table[c] = true;
    }
    EXPECT_GT(euc.size(), 5000u);
    both_ways("EUC-JP", "EUC-JP", euc);
    std::string missing;
    for (uint32_t a = 0xA1; a <= 0xFE; a++)
        for (uint32_t b = 0xA1; b <= 0xFE; b++)
            if (!in_table[((a & 0x7F) << 8) | (b & 0x7F)]) missing += std::string("\x8f") + static_cast<char>(a) + static_cast<char>(b);
    EXPECT_EQ(conv("EUC-JP", "UTF-8", "a" + missing + "z"), "az");
    // the characters that only JIS X 0212 holds: no code in Shift_JIS or ISO-2022-JP
    std::string only;
    iconv_one to_sjis("UTF-8", "SHIFT_JIS"), to_jis("UTF-8", "ISO-2022-JP");
    for (const code &c : euc) {
        if (ch_master_table->jis_tables->unicode_to_jis0208[c.u] != 0) continue;
        std::string out;
        EXPECT_FALSE(to_sjis(utf8(c.u), &out)) << std::hex << c.u;
        EXPECT_FALSE(to_jis(utf8(c.u), &out)) << std::hex << c.u;
        only += utf8(c.u);
    }
    ASSERT_FALSE(only.empty());
    EXPECT_EQ(conv("UTF-8", "Shift_JIS", "a" + only + "z"), "az");
    EXPECT_EQ(conv("UTF-8", "ISO-2022-JP", "a" + only + "z"), "az");
    // half-width katakana
    std::vector<code> sjis_half, euc_half;
    for (uint32_t k = 0xA1; k <= 0xDF; k++) {
        sjis_half.push_back({std::string(1, static_cast<char>(k)), 0xFF61 + (k - 0xA1)});
        euc_half.push_back({"\x8e" + std::string(1, static_cast<char>(k)), 0xFF61 + (k - 0xA1)});
    }
    both_ways("Shift_JIS", "SHIFT_JIS", sjis_half);
    both_ways("EUC-JP", "EUC-JP", euc_half);
    // JIS X 0208, JIS X 0212 and half-width characters in one text
    const std::string mixed = "Mixed: \xe4\xba\x9c\xe4\xb8\x82 \xef\xbd\xb6\xef\xbe\x9e\xef\xbd\xa1" +
                              joined_utf8(euc) + joined_utf8(euc_half) + "\xe3\x82\xab end";
    std::string want;
    ASSERT_TRUE(iconv_convert("UTF-8", "EUC-JP", mixed, &want));
    const std::string ours = conv("UTF-8", "EUC-JP", mixed);
    EXPECT_EQ(ours, want);
    EXPECT_EQ(conv("EUC-JP", "UTF-8", ours), mixed);
}

TEST_F(CjkOracle, Gb2312Big5AndCns) {
    std::vector<code> gb, big5, cns12;
    for (auto [c, u] : table_lines("gb2312.txt", 2, 9)) gb.push_back({pair_bytes(c, 0x80), u});
    for (auto [c, u] : table_lines("big5.txt", 2, 9)) big5.push_back({pair_bytes(c, 0), u});
    both_ways("GB2312", "EUC-CN", gb);
    both_ways("Big5", "BIG5", big5);
    // CNS planes: 1 and 2 both ways, 3 to 7 encode only (the decoder reads planes 1 and 2)
    std::vector<code> upper;
    std::istringstream in(cjk_fixture("cns11643.txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0x", 0) != 0) continue;
        const uint32_t plane = std::stoul(line.substr(2, 1), nullptr, 16);
        const uint32_t c = std::stoul(line.substr(3, 4), nullptr, 16);
        const uint32_t u = std::stoul(line.substr(10, 4), nullptr, 16);
        std::string b = plane == 1 ? pair_bytes(c, 0x80)
                                   : std::string{'\x8e', static_cast<char>(0xA0 + plane)} + pair_bytes(c, 0x80);
        (plane <= 2 ? cns12 : upper).push_back({b, u});
    }
    both_ways("EUC-TW", "EUC-TW", cns12);
    ASSERT_FALSE(upper.empty());
    std::string want;
    const std::string text = joined_utf8(upper);
    ASSERT_TRUE(iconv_convert("UTF-8", "EUC-TW", text, &want));
    EXPECT_EQ(conv("UTF-8", "EUC-TW", text), want);
}

TEST_F(CjkOracle, Gb18030EveryCodePoint) {
    // every BMP code point iconv maps, both ways
    std::vector<code> bmp;
    iconv_one to_gb("UTF-8", "GB18030");
    for (uint32_t u = 0x80; u < 0x10000; u++) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        std::string g;
        if (!to_gb(utf8(u), &g)) continue;
        bmp.push_back({g, u});
    }
    EXPECT_EQ(bmp.size(), 63336u);
    both_ways("GB18030", "GB18030", bmp);
    // the supplementary planes, but for the six code points iconv writes as FE51..FE91
    std::string text, want, fe;
    for (uint32_t u = 0x10000; u < 0x110000; u++) {
        std::string g;
        ASSERT_TRUE(to_gb(utf8(u), &g));
        if (g.size() == 2) {
            fe += g;
            continue;
        }
        text += utf8(u);
        want += g;
    }
    EXPECT_EQ(fe, "\xfe\x51\xfe\x52\xfe\x53\xfe\x6c\xfe\x76\xfe\x91");
    EXPECT_EQ(conv("UTF-8", "GB18030", text, static_cast<int32_t>(want.size())), want);
    EXPECT_EQ(conv("GB18030", "UTF-8", want, static_cast<int32_t>(text.size())), text);
    // FE51..FE91 read as the private-use code points of the table
    EXPECT_EQ(conv("GB18030", "UTF-8", fe), utf8(0xE816) + utf8(0xE817) + utf8(0xE818) + utf8(0xE831) +
                                              utf8(0xE83B) + utf8(0xE855));
}

std::string sample(const std::string &name) {
    std::ifstream in("/usr/lib/python3.11/test/cjkencodings/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(CjkOracle, SamplesDecodeAndEncodeAsIconv) {
    struct stat st;
    if (stat("/usr/lib/python3.11/test/cjkencodings", &st) != 0)
        GTEST_SKIP() << "libpython3.11-testsuite's cjkencodings are not installed";
    struct row {
        const char *file, *ours, *theirs;
        bool shifted; // ISO 2022: compare our encoding once decoded
    } rows[] = {{"euc_jp.txt", "EUC-JP", "EUC-JP", false},      {"shift_jis.txt", "Shift_JIS", "SHIFT_JIS", false},
                {"iso2022_jp.txt", "ISO-2022-JP", "ISO-2022-JP", true}, {"euc_kr.txt", "EUC-KR", "EUC-KR", false},
                {"iso2022_kr.txt", "ISO-2022-KR", "ISO-2022-KR", true}, {"gb2312.txt", "GB2312", "EUC-CN", false},
                {"big5.txt", "Big5", "BIG5", false},            {"gb18030.txt", "GB18030", "GB18030", false}};
    for (const row &r : rows) {
        const std::string in = sample(r.file);
        ASSERT_FALSE(in.empty()) << r.file;
        std::string text, back;
        ASSERT_TRUE(iconv_convert(r.theirs, "UTF-8", in, &text)) << r.file;
        EXPECT_EQ(conv(r.ours, "UTF-8", in), text) << r.file;
        ASSERT_TRUE(iconv_convert("UTF-8", r.theirs, text, &back)) << r.file;
        const std::string ours = conv("UTF-8", r.ours, text);
        if (r.shifted) { EXPECT_EQ(conv(r.ours, "UTF-8", ours), text) << r.file; }
        else EXPECT_EQ(ours, back) << r.file;
    }
}

} // namespace
