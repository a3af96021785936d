// Tests of the RFC 2047 encoder and decoder, over the iconv stand-in for the charset layer;
// Python's email package and GMime are the oracles for round trips.
#include "syntax/charset_double.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "syntax/encoded_words.h"

#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef ORVE_HAVE_GMIME
#include <gmime/gmime.h>
#endif

namespace {

namespace cd = charset_double;

vstring vs(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}
std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

std::string encode(const std::string &text, const std::string &cs, bool words,
                   const std::string &lang = "") {
    vstring src = vs(text), dst, c = vs(cs), l = vs(lang);
    he_encode_vstring(&src, &dst, &c, &l, words);
    return str(dst);
}

// The long form on a text of any length, split over a bigvstring and its chain.
std::string long_value(const bigvstring &b, const bigvstringl *over) {
    std::string out;
    orve::for_each_part(&b, over, [&](const char *p, int32_t n) { out.append(p, static_cast<size_t>(n)); });
    return out;
}
void make_long(const std::string &text, bigvstring *b, bigvstringl **over) {
    orve::long_value_builder lb;
    lb.put(text.data(), static_cast<int32_t>(text.size()));
    *over = nullptr;
    lb.finish(b, over);
}
std::string encode_long(const std::string &text, const std::string &cs, bool words,
                        bool commentonly = false) {
    bigvstring src, dst;
    bigvstringl *srcl = nullptr, *dstl = nullptr;
    make_long(text, &src, &srcl);
    vstring c = vs(cs);
    he_encode_bigvstring(&src, srcl, &dst, &dstl, &c, words, commentonly);
    std::string out = long_value(dst, dstl);
    dispose_bigvstringl_list(&srcl);
    dispose_bigvstringl_list(&dstl);
    return out;
}

std::string decode(const std::string &text, const std::string &cs1, const std::string &cs2 = "") {
    vstring src = vs(text), dst, a = vs(cs1), b = vs(cs2);
    he_decode_vstring(&src, &dst, &a, &b);
    return str(dst);
}

struct long_result {
    bool copied;
    std::string text;
};
long_result decode_long(const std::string &text, const std::string &cs1, const std::string &cs2,
                        bool copied_in = false, int32_t flags = 0, he_decode_map **map = nullptr,
                        std::vector<int32_t> *charsets = nullptr) {
    bigvstring src, dst;
    bigvstringl *srcl = nullptr, *dstl = nullptr;
    make_long(text, &src, &srcl);
    orve::cs_set(&dst, "untouched", 9);
    vstring a = vs(cs1), b = vs(cs2);
    bool copied = copied_in;
    int32_t list[4] = {0, 0, 0, 0};
    int32_t n = -1;
    he_decode_bigvstring2(&src, srcl, &dst, &dstl, &a, &b, &copied, flags, map, list, &n, 4);
    if (charsets) charsets->assign(list, list + std::max(n, 0));
    long_result r{copied, long_value(dst, dstl)};
    dispose_bigvstringl_list(&srcl);
    dispose_bigvstringl_list(&dstl);
    return r;
}

// The encoded words of a text (everything from "=?" to "?=").
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find("=?", at)) != std::string::npos) {
        size_t q1 = text.find('?', at + 2), q2 = text.find('?', q1 + 1);
        size_t end = text.find("?=", q2 + 1);
        if (q1 == std::string::npos || q2 == std::string::npos || end == std::string::npos) break;
        out.push_back(text.substr(at, end + 2 - at));
        at = end + 2;
    }
    return out;
}

class EncodedWords : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        cd::install();
    }
    void TearDown() override {
        he_set_charset_routines(nullptr);
        TempDirTest::TearDown();
    }
};

TEST_F(EncodedWords, WholeTextChoosesQOrBByEscapedShare) {
    EXPECT_EQ(encode("J\xf6rgensen", "ISO-8859-1", false), "=?ISO-8859-1?Q?J=F6rgensen?=");
    EXPECT_EQ(encode("Gr\xfc\xdf" "e", "ISO-8859-1", false), "=?ISO-8859-1?B?R3L832U=?=");
    // Three escaped bytes in nine stay Q, four go to B.
    EXPECT_EQ(encode("abc,de\xe9\xe9g", "ISO-8859-1", false), "=?ISO-8859-1?Q?abc=2Cde=E9=E9g?=");
    EXPECT_NE(encode("abc,d\xe9\xe9\xe9g", "ISO-8859-1", false).find("?B?"), std::string::npos);
    EXPECT_EQ(encode("J\xf6rg a", "ISO-8859-1", false, "en"), "=?ISO-8859-1*en?Q?J=F6rg_a?=");
    // ISO-2022-JP always takes B, even for text Q would keep short.
    EXPECT_EQ(encode("\x1b$BF|K\\\x1b(B", "ISO-2022-JP", false), "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=");
    EXPECT_EQ(encode("", "ISO-8859-1", false), "");
}

TEST_F(EncodedWords, WordModeMergesMarkedAndShortWords) {
    struct row {
        const char *in, *out;
    } rows[] = {
        {"J\xf6rg ab M\xfcller", "=?ISO-8859-1?Q?J=F6rg_ab_M=FCller?="},
        {"J\xf6rg abcde M\xfcller", "=?ISO-8859-1?Q?J=F6rg?= abcde =?ISO-8859-1?Q?M=FCller?="},
        {"  J\xf6rg", "  =?ISO-8859-1?Q?J=F6rg?="},
        {"J\xf6rg   plain text ", "=?ISO-8859-1?Q?J=F6rg?=   plain text "},
        {"plain only", "plain only"},
        {"say \"hello\" there", "say =?ISO-8859-1?Q?=22hello=22?= there"},
        {"", ""},
    };
    for (const row &r : rows) EXPECT_EQ(encode(r.in, "ISO-8859-1", true), r.out) << r.in;
    // The long form keeps the same choices.
    for (const row &r : rows) EXPECT_EQ(encode_long(r.in, "ISO-8859-1", true), r.out) << r.in;
}

TEST_F(EncodedWords, RunsSplitWithinLimitsAndOnCharacterBoundaries) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\xc3\xa9t\xc3\xa9 ";
    for (bool longform : {false, true}) {
        const std::string out = longform ? encode_long(text, "UTF-8", false)
                                         : encode(text.substr(0, 200), "UTF-8", false);
        const auto words = words_of(out);
        ASSERT_GT(words.size(), 2u);
        for (const std::string &w : words) {
            EXPECT_LE(w.size(), 75u) << w;
            // No word starts inside a UTF-8 sequence.
            const std::string d = decode(w, "UTF-8");
            ASSERT_FALSE(d.empty());
            EXPECT_NE(static_cast<unsigned char>(d[0]) & 0xC0, 0x80) << w;
        }
    }
    // Q words split once the counted length reaches 64: prefix 10 plus 54 counted characters.
    const auto q = words_of(encode(std::string(100, 'a') + "\xc3\xa9", "UTF-8", false));
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[0].size(), 64u + 2u);
    // B words stay within 75 characters: prefix 15, 42 bytes as 56 base64 characters, "?=".
    std::string b(100, '\xe9');
    for (const std::string &w : words_of(encode(b, "ISO-8859-1", false))) EXPECT_LE(w.size(), 75u);
    EXPECT_EQ(words_of(encode(b, "ISO-8859-1", false))[0].size(), 73u);
    // ISO-2022-JP words break only in its single-byte mode.
    std::string jp;
    for (int i = 0; i < 6; ++i) jp += "\x1b$BF|K\\F|K\\\x1b(B ";
    for (const std::string &w : words_of(encode(jp, "ISO-2022-JP", false))) {
        const std::string d = decode(w, "ISO-2022-JP");
        const size_t shift_in = d.rfind("\x1b$B");
        EXPECT_TRUE(shift_in == std::string::npos || d.rfind("\x1b(B") > shift_in) << w;
        EXPECT_EQ(cd::convert(d, "ISO-2022-JP", "UTF-8").empty(), false);
    }
}

TEST_F(EncodedWords, LongFormRoundTripsOverChains) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += (i % 7 == 0) ? "M\xfcller " : "plain ";
    for (bool words : {false, true}) {
        const std::string out = encode_long(text, "ISO-8859-1", words);
        EXPECT_GT(out.size(), 1024u);
        const long_result back = decode_long(out, "ISO-8859-1", "");
        EXPECT_TRUE(back.copied);
        EXPECT_EQ(back.text, text) << words;
    }
    // Two marked words that together pass 1024 characters: the run goes on over the merge.
    const std::string pair = std::string(600, '\xe9') + " ab " + std::string(600, '\xfc') + " end";
    const std::string merged = encode_long(pair, "ISO-8859-1", true);
    EXPECT_EQ(merged.substr(merged.size() - 4), " end");
    EXPECT_EQ(decode_long(merged, "ISO-8859-1", "").text, pair);
    for (const std::string &w : words_of(merged)) EXPECT_LE(w.size(), 75u);
    // A single marked word of more than 1024 characters still encodes whole.
    std::string big(3000, 'x');
    big[10] = '\xe9';
    big += " tail \xe9";
    const std::string out = encode_long(big, "ISO-8859-1", true);
    EXPECT_EQ(decode_long(out, "ISO-8859-1", "").text, big);
}

TEST_F(EncodedWords, CommentOnlyModeEncodesInsideComments) {
    EXPECT_EQ(encode_long("\"J\xf6rg\" (J\xf6rg ab M\xfcller) <j@x.test>", "ISO-8859-1", true, true),
              "\"J*rg\" (=?ISO-8859-1?Q?J=F6rg_ab_M=FCller?=) <j@x.test>");
    EXPECT_EQ(encode_long("a (plain n\xe9sted (inner) wordy) b", "ISO-8859-1", true, true),
              "a (plain =?ISO-8859-1?Q?n=E9sted_=28inner=29?= wordy) b");
    // An unclosed comment is closed at the end; a parenthesis in quotes is text.
    EXPECT_EQ(encode_long("\"(x\" (\xe9", "ISO-8859-1", true, true), "\"(x\" (=?ISO-8859-1?B?6Q==?=)");
    // Outside comments no 8-bit byte goes out raw, not even one quoted by a backslash.
    EXPECT_EQ(encode_long("a \\\xe9 b \"q\\\xfc\" \\x", "ISO-8859-1", true, true), "a \\* b \"q\\*\" \\x");
}

TEST_F(EncodedWords, DecoderGivesRfc2047Examples) {
    struct row {
        const char *in, *out;
    } rows[] = {
        {"(=?ISO-8859-1?Q?a?=)", "(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=\t =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
        {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld J\xf8rn Simonsen <keld@dkuug.dk>"},
        {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "Andr\xe9 Pirard <PIRARD@vm1.ulg.ac.be>"},
        {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\t=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
         "If you can read this you understand the example."},
        {"a =?iso-8859-1?q?x?= b =?ISO-8859-1?b?eQ==?= c", "a x b y c"},
        // Text after the closing '?' up to the next '=' is skipped.
        {"=?ISO-8859-1?Q?a?xyz= rest", "a rest"},
        // Not words: a broken prefix, an empty charset, a blank in the text, an unknown code.
        {"=?ISO-8859-1?X?a?=", "=?ISO-8859-1?X?a?="},
        {"=??Q?a?=", "=??Q?a?="},
        {"=?ISO-8859-1?Q?a b?=", "=?ISO-8859-1?Q?a b?="},
        // A word in another charset stays as it is.
        {"=?UTF-8?Q?x?= =?ISO-8859-1?Q?y?=", "=?UTF-8?Q?x?= y"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(decode(r.in, "ISO-8859-1", "ISO-8859-2"), r.out) << r.in;
        EXPECT_EQ(decode_long(r.in, "ISO-8859-1", "ISO-8859-2").text,
                  std::string(r.out) == r.in ? "untouched" : r.out)
            << r.in;
    }
    EXPECT_EQ(decode("=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "US-ASCII"),
              "Keith Moore <moore@cs.utk.edu>");
    EXPECT_EQ(decode("=?US-ASCII*EN?Q?Keith_Moore?=", "US-ASCII"), "Keith Moore");
    EXPECT_EQ(decode("=?ISO-8859-1?H?4A42?=", "ISO-8859-1"), "JB");
}

TEST_F(EncodedWords, CharsetNamesStopAt32Characters) {
    const std::string n32(32, 'c'), n33(33, 'c');
    EXPECT_EQ(decode("=?" + n32 + "?Q?a?=", n32), "a");
    EXPECT_EQ(decode("=?" + n33 + "?Q?a?=", n33), "=?" + n33 + "?Q?a?=");
}

TEST_F(EncodedWords, DecodedLineBreaksAndNulsBecomeBlanks) {
    EXPECT_EQ(decode("x =?ISO-8859-1?Q?a=0D=0AFrom:_b=00c?=", "ISO-8859-1"), "x a  From: b c");
    EXPECT_EQ(decode_long("=?ISO-8859-1?B?YQ0KYg==?=", "ISO-8859-1", "").text, "a  b");
}

TEST_F(EncodedWords, LongFormCopiedFlagInAndOut) {
    long_result r = decode_long("no words here", "ISO-8859-1", "");
    EXPECT_FALSE(r.copied);
    EXPECT_EQ(r.text, "untouched");
    r = decode_long("no words here", "ISO-8859-1", "", true);
    EXPECT_TRUE(r.copied);
    EXPECT_EQ(r.text, "no words here");
    // A word that straddles a node boundary, with long text before and after it.
    const std::string text = std::string(1020, 'p') + " =?ISO-8859-1?Q?J=F6rg?= " + std::string(1500, 's');
    r = decode_long(text, "ISO-8859-1", "");
    EXPECT_TRUE(r.copied);
    EXPECT_EQ(r.text, std::string(1020, 'p') + " J\xf6rg " + std::string(1500, 's'));
}

TEST_F(EncodedWords, LongFormConvertsOtherCharsetsThroughTheMapCache) {
    he_decode_map *map = nullptr;
    cd::builds = 0;
    std::vector<int32_t> sources;
    long_result r = decode_long("=?ISO-8859-2?Q?=B1?= and =?ISO-8859-2?Q?=B3?= =?ISO-8859-1?Q?=E9?=",
                                "UTF-8", "", false, HE_DECODE_CONVERT, &map, &sources);
    EXPECT_EQ(r.text, "\xc4\x85 and \xc5\x82\xc3\xa9");
    EXPECT_EQ(cd::builds, 2);
    EXPECT_EQ(sources, (std::vector<int32_t>{cd::latin2, cd::latin1}));
    // The next call reuses the cached map for the same charset.
    r = decode_long("=?ISO-8859-1?Q?=FC?=", "UTF-8", "", false, HE_DECODE_CONVERT, &map, &sources);
    EXPECT_EQ(r.text, "\xc3\xbc");
    EXPECT_EQ(cd::builds, 2);
    EXPECT_TRUE(sources.empty());
    // Without the flag the word stays; an unknown charset stays too.
    EXPECT_EQ(decode_long("=?ISO-8859-2?Q?=B1?=", "UTF-8", "", false, 0, &map).text, "untouched");
    EXPECT_EQ(decode_long("=?KOI9?Q?=B1?=", "UTF-8", "", false, HE_DECODE_CONVERT, &map).text,
              "untouched");
    he_dispose_decode_map(&map);
    EXPECT_EQ(map, nullptr);
}

TEST_F(EncodedWords, NothingRegisteredLeavesTextAsItIs) {
    he_set_charset_routines(nullptr);
    EXPECT_EQ(encode("J\xf6rg", "ISO-8859-1", false), "J\xf6rg");
    EXPECT_EQ(encode_long("J\xf6rg x", "ISO-8859-1", true), "J\xf6rg x");
    EXPECT_EQ(decode("=?ISO-8859-1?Q?a?=", "ISO-8859-1"), "=?ISO-8859-1?Q?a?=");
}

// Texts in their charsets that the encoder must round-trip through the outside decoders.
struct sample {
    const char *charset;
    std::string text;
};
std::vector<sample> samples() {
    return {
        {"ISO-8859-1", "J\xf6rgensen"},
        {"ISO-8859-1", "Gr\xfc\xdf" "e aus K\xf6ln, ab M\xfcnchen (und \"zur\xfc" "ck\")"},
        {"ISO-8859-2", "Za\xbf\xf3\xb3\xe6 g\xea\xb6l\xb1 ja\xbc\xf1"},
        {"UTF-8", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x81\xae \xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 "
                  "\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x82 plain words between \xc3\xa9t\xc3\xa9 and "
                  "\xf0\x9f\x98\x80 more \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                  "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
        {"ISO-2022-JP", "\x1b$BF|K\\8l\x1b(B text \x1b$B$N%F%-%9%H\x1b(B"},
        {"US-ASCII", "tab\there and \"quotes\" (comment) and a=b?c_d"},
    };
}

// What Python's email.header.decode_header (an RFC 2047 reader: blanks between adjacent words
// vanish) takes from each line, in UTF-8; the file names are the test's own.
std::vector<std::string> python_decoded(const std::vector<std::string> &lines, const std::string &in,
                                        const std::string &py) {
    {
        std::ofstream f(in, std::ios::binary);
        for (const std::string &e : lines) f << e << "\n";
    }
    std::ofstream(py) << "import sys\n"
                         "from email.header import decode_header\n"
                         "for line in open(sys.argv[1], 'rb'):\n"
                         "    line = line.rstrip(b'\\n').decode('ascii', 'surrogateescape')\n"
                         "    out = ''\n"
                         "    for part, cs in decode_header(line):\n"
                         "        out += part.decode(cs or 'ascii', 'surrogateescape') if isinstance(part, bytes) else part\n"
                         "    print(out.encode('utf-8', 'surrogateescape').hex())\n";
    std::vector<std::string> out;
    FILE *p = popen((std::string(ORVE_PYTHON) + " " + py + " " + in).c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return out;
    char line[65536];
    while (fgets(line, sizeof line, p)) {
        std::string hex(line);
        while (!hex.empty() && hex.back() == '\n') hex.pop_back();
        std::string got;
        for (size_t k = 0; k + 1 < hex.size(); k += 2) got += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        out.push_back(got);
    }
    EXPECT_EQ(pclose(p), 0);
    return out;
}

TEST_F(EncodedWords, EncoderOutputDecodesBackWithPython) {
    std::vector<std::string> encoded, expected;
    for (const sample &s : samples())
        for (bool words : {false, true}) {
            encoded.push_back(encode(s.text, s.charset, words));
            expected.push_back(cd::convert(s.text, s.charset, "UTF-8"));
        }
    const std::vector<std::string> got = python_decoded(encoded, path("words.txt"), path("decode.py"));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << encoded[i];
}

// Display names as the 7-bit road writes them (the whole text as one run, long form): a word
// ends at a blank of the text where it holds one and never inside a UTF-8 character, no word
// passes 75 characters, and Q text holds only what RFC 2047 allows in a phrase (letters,
// digits, "!*+-/", '_' and =XX). The words decode back to the text, each alone to whole
// characters, read by this decoder, by Python's RFC 2047 reader and by GMime.
TEST_F(EncodedWords, PhraseRunsEndTheirWordsAtBlanksAndOnWholeCharacters) {
    struct row {
        std::string what, text;
        bool at_blanks; // every word but the last ends at a blank of the text
    };
    std::vector<row> rows = {
        {"Q, 8-bit words with blanks",
         "J\xc3\xb6rg M\xc3\xbcller Hansen Petersen Andersen Kristiansen J\xc3\xbcrgensen S\xc3\xb8rensen "
         "Mortensen Christensen", true},
        {"Q, most words 8-bit",
         "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m Bj\xc3\xb8rnsd\xc3\xb3ttir Kierkeg\xc3\xa5rd \xc3\x86\x62\x65l\xc3\xb8 "
         "\xc3\x98ster \xc3\x85lborg M\xc3\xbcller J\xc3\xbcrgensen \xc3\x87\x65lik Ib\xc3\xa1\xc3\xb1\x65z "
         "Weijd\xc3\xa9n Pe\xc3\xb1\x61", true},
        {"B, Cyrillic words with blanks",
         "\xd0\x90\xd0\xbb\xd0\xb5\xd0\xba\xd1\x81\xd0\xb0\xd0\xbd\xd0\xb4\xd1\x80 "
         "\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb3\xd0\xb5\xd0\xb5\xd0\xb2\xd0\xb8\xd1\x87 "
         "\xd0\x9f\xd1\x83\xd1\x88\xd0\xba\xd0\xb8\xd0\xbd \xd0\x9c\xd0\xb8\xd1\x85\xd0\xb0\xd0\xb8\xd0\xbb "
         "\xd0\xae\xd1\x80\xd1\x8c\xd0\xb5\xd0\xb2\xd0\xb8\xd1\x87 "
         "\xd0\x9b\xd0\xb5\xd1\x80\xd0\xbc\xd0\xbe\xd0\xbd\xd1\x82\xd0\xbe\xd0\xb2 \xd0\x9b\xd0\xb5\xd0\xb2 "
         "\xd0\xa2\xd0\xbe\xd0\xbb\xd1\x81\xd1\x82\xd0\xbe\xd0\xb9", true},
        {"Q, a stretch without blanks",
         "Donaudampfschifffahrtsgesellschaftskapit\xc3\xa4nswitwenrentenversicherungsanstalts"
         "direktorenstellvertreterin M\xc3\xbcller", false},
        // Cut after the blank, the word's text moved on is as long as a word before the next
        // character comes.
        {"Q, a full word whose one blank is at its start",
         " |||\xf0\x9f\x98\x80" "a\xf0\x9f\x98\x80\xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(45, 'x'),
         false},
        {"Q, specials",
         "Ann #1 $5 50% A&B x^2 back\\slash `q` {c} a|b ~t \"quoted\" (c) <x@y>, [d]; a:b @ dot. under_score "
         "q? e=mc J\xc3\xb6", false},
    };
    // Characters of two, three and four bytes at every offset around the place a full word
    // ends: in Q words (a few of them among letters) and in B words (a run of them).
    for (const char *ch : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        const std::string n = std::to_string(strlen(ch));
        for (int k = 36; k < 57; ++k) {
            std::string t(static_cast<size_t>(k), 'a');
            for (int i = 0; i < 4; ++i) t += ch;
            rows.push_back({"Q, multibyte at the boundary, " + n + " bytes after " + std::to_string(k) + " letters",
                            t + std::string(30, 'a'), false});
        }
        for (int k = 0; k < 3; ++k) {
            std::string t(static_cast<size_t>(k), 'a');
            for (int i = 0; i < 30; ++i) t += ch;
            rows.push_back({"B, multibyte at the boundary, " + n + " bytes after " + std::to_string(k) + " letters",
                            t, false});
        }
    }
    const std::regex q_text(R"(=\?UTF-8\?Q\?([A-Za-z0-9!*+/_-]|=[0-9A-F]{2})*\?=)");
    std::vector<std::string> encoded;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = encode_long(r.text, "UTF-8", false);
        encoded.push_back(out);
        const std::vector<std::string> words = words_of(out);
        ASSERT_FALSE(words.empty()) << out;
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
        EXPECT_EQ(joined, out) << "words separated by one blank, nothing else";
        std::vector<std::string> decoded;
        for (const std::string &w : words) {
            EXPECT_LE(w.size(), 75u) << w;
            if (w.find("?Q?") != std::string::npos) {
                EXPECT_TRUE(std::regex_match(w, q_text)) << w;
            }
            decoded.push_back(decode(w, "UTF-8"));
            EXPECT_TRUE(orve::valid_utf8(decoded.back())) << w;
        }
        if (r.at_blanks) {
            EXPECT_GT(words.size(), 1u) << out;
            for (size_t i = 0; i + 1 < decoded.size(); ++i)
                EXPECT_TRUE(decoded[i].back() == ' ' || decoded[i + 1].front() == ' ')
                    << "[" << decoded[i] << "] [" << decoded[i + 1] << "]";
        }
        EXPECT_EQ(decode_long(out, "UTF-8", "").text, r.text) << out;
#ifdef ORVE_HAVE_GMIME
        // GMime joins adjacent B words before decoding them and stops at a padded one, so it
        // reads a text only where no word but the last is padded (a run of 3-byte characters
        // after one letter has no such split: every break leaves a remainder of 1).
        bool padded = false;
        for (size_t i = 0; i + 1 < words.size(); ++i) padded |= words[i].find("=?=") != std::string::npos;
        if (!padded) {
            static const bool gmime_ready = (g_mime_init(), true);
            (void)gmime_ready;
            char *g = g_mime_utils_header_decode_phrase(nullptr, out.c_str());
            EXPECT_EQ(std::string(g), r.text) << out;
            g_free(g);
        }
#endif
    }
    const std::vector<std::string> got = python_decoded(encoded, path("names.txt"), path("decode.py"));
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].text) << rows[i].what << ": " << encoded[i];
}

#ifdef ORVE_HAVE_GMIME
TEST_F(EncodedWords, EncoderOutputDecodesBackWithGMime) {
    // Started once per process: GMime leaks a little each time it is shut down and started again.
    static const bool gmime_ready = (g_mime_init(), true);
    (void)gmime_ready;
    for (const sample &s : samples())
        for (bool words : {false, true}) {
            const std::string e = encode(s.text, s.charset, words);
            char *d = g_mime_utils_header_decode_text(nullptr, e.c_str());
            EXPECT_EQ(std::string(d), cd::convert(s.text, s.charset, "UTF-8")) << e;
            g_free(d);
        }
}
#endif

// The encoded words in Python's own email tests decode as Python decodes them.
TEST_F(EncodedWords, WordsOfPythonEmailTestsDecodeAsPythonDoes) {
    const std::string dir = "/usr/lib/python3.11/test/test_email";
    const std::regex word(R"(=\?([A-Za-z0-9_-]+)\?[QqBb]\?[!->@-~]*\?=)");
    std::set<std::string> found;
    for (const char *file : {"test_email.py", "test__encoded_words.py", "test_asian_codecs.py",
                             "test__header_value_parser.py", "test_message.py"}) {
        std::ifstream f(dir + "/" + file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
            int32_t kind;
            if (cd::find((*it)[1].str(), &kind) >= 1 && it->str().find('\\') == std::string::npos)
                found.insert(it->str());
        }
    }
    std::vector<std::string> words(found.begin(), found.end());
    if (words.empty()) GTEST_SKIP() << "Python's email test messages are not installed";
    const std::string in = path("words.txt"), py = path("decode.py");
    {
        std::ofstream f(in, std::ios::binary);
        for (const std::string &w : words) f << w << "\n";
    }
    std::ofstream(py) << "import re, sys\n"
                         "import email._encoded_words as _ew\n"
                         "for line in open(sys.argv[1], 'rb'):\n"
                         "    line = line.rstrip(b'\\n').decode('ascii')\n"
                         "    text, cs, lang, defects = _ew.decode(line)\n"
                         "    _, _, code, body, _ = line.split('?')\n"
                         "    if code in 'qQ' and re.search('=(?![0-9A-Fa-f]{2})', body):\n"
                         "        defects = True  # a bare '=' in Q text, which Python keeps\n"
                         "    if defects:\n"
                         "        print('-')\n"
                         "    else:\n"
                         "        text = text.translate({13: 32, 10: 32, 0: 32})\n"
                         "        print(text.encode('utf-8', 'surrogateescape').hex())\n";
    FILE *p = popen((std::string(ORVE_PYTHON) + " " + py + " " + in).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[65536];
    size_t i = 0;
    he_decode_map *map = nullptr;
    while (fgets(line, sizeof line, p)) {
        std::string hex(line);
        while (!hex.empty() && hex.back() == '\n') hex.pop_back();
        if (hex == "-") { // Python repairs a defective word: only well-formed ones compare
            decode_long(words[i], "UTF-8", "", false, HE_DECODE_CONVERT, &map);
            ++i;
            continue;
        }
        std::string want;
        for (size_t k = 0; k + 1 < hex.size(); k += 2) want += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        ASSERT_LT(i, words.size());
        EXPECT_EQ(decode_long(words[i], "UTF-8", "", false, HE_DECODE_CONVERT, &map).text, want)
            << words[i];
        ++i;
    }
    he_dispose_decode_map(&map);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(i, words.size());
}

} // namespace
