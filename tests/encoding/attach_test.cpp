// The attachment forms of the streaming codecs: uuencode, PATHWORKS, BinHex 4.0, btoa, base85
// and C array text. Expected texts were worked out by hand from the formats.
#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orve_test::stream;
using lines = std::vector<std::string>;

// Decodes the given lines, one per call, the last with `last`.
std::string decode_lines(int code, const lines &in, encdec_type *keep = nullptr,
                         int term = encdec_term_NONE) {
    stream s(false, code, term);
    for (size_t i = 0; i < in.size(); ++i) s.push(in[i], i + 1 == in.size());
    if (keep) *keep = s.rec;
    return s.dec.joined();
}

TEST(AttachEncode, Uuencode) {
    stream s(true, ce_uuencode);
    EXPECT_EQ(s.push(std::string(45, 'a'), true), ENCDEC_OK);
    ASSERT_EQ(s.enc.lines.size(), 4u);
    EXPECT_EQ(s.enc.lines[0], "begin 600 file");
    EXPECT_EQ(s.enc.lines[1].size(), 61u);
    EXPECT_EQ(s.enc.lines[1][0], 'M');
    EXPECT_EQ(s.enc.lines[1].substr(1, 4), "86%A"); // "aaa" = 011000 010110 000101 100001
    EXPECT_EQ(s.enc.lines[2], "`");
    EXPECT_EQ(s.enc.lines[3], "end");

    stream e(true, ce_uuencode);
    e.push("", true);
    EXPECT_EQ(e.enc.lines, (lines{"begin 600 file", "`", "end"}));

    // Zero values are grave accents; a short last line holds (n + 2) / 3 groups.
    stream z(true, ce_uuencode, encdec_term_NONE, 0, "x.bin");
    z.push(std::string(4, '\0'), true);
    EXPECT_EQ(z.enc.lines, (lines{"begin 600 x.bin", "$````````", "`", "end"}));
}

TEST(AttachEncode, UuencodeCarriesAcrossCalls) {
    stream one(true, ce_uuencode);
    std::string data;
    for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
    one.push(data, true);
    stream many(true, ce_uuencode);
    for (size_t i = 0; i < data.size(); i += 13) many.push(data.substr(i, 13), false);
    many.push("", true);
    EXPECT_EQ(one.enc.lines, many.enc.lines);
}

TEST(AttachEncode, Pathworks) {
    stream s(true, ce_pathworks);
    s.push("", true);
    EXPECT_EQ(s.enc.lines, (lines{"", "", "", "\x02\x02\x02+++Binary Attachment: file.name",
                                  "begin 600 file", "`", "end"}));
    stream n(true, ce_pathworks, encdec_term_NONE, 0, "a.doc");
    n.push("", true);
    EXPECT_EQ(n.enc.lines[3], "\x02\x02\x02+++Binary Attachment: a.doc");
    EXPECT_EQ(n.enc.lines[4], "begin 600 a.doc");
}

// The BinHex character text of some bytes (the run-length stage already applied): four
// characters per three bytes, two or three for a last group of one or two.
std::string hqx_chars(const std::string &bytes) {
    std::string out;
    std::string b = bytes;
    const size_t chars = (4 * b.size() + 2) / 3;
    while (b.size() % 3) b += '\0';
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (uint32_t(uint8_t(b[i])) << 16) | (uint32_t(uint8_t(b[i + 1])) << 8) |
                           uint8_t(b[i + 2]);
        for (int k = 3; k >= 0; --k) out += static_cast<char>(orve::binhex_encoding[(v >> (6 * k)) & 63]);
    }
    return out.substr(0, chars);
}

TEST(AttachEncode, BinHexRunsAndMarks) {
    stream e(true, ce_binhex);
    e.push("", true);
    EXPECT_EQ(e.enc.lines, (lines{"(This file must be converted with BinHex 4.0)", "", "::"}));

    struct {
        std::string in, runs;
    } cases[] = {
        {std::string(300, 'A'), "A\x90\xff" "A\x90\x2d"},
        {"\x90", std::string("\x90\0", 2)},
        {"AA", "AA"},
        {"AAAB", "A\x90\x03" "B"},
        {"\x90\x90\x90", std::string("\x90\0\x90\0\x90\0", 6)},
    };
    for (const auto &c : cases) {
        stream s(true, ce_binhex);
        for (char ch : c.in) s.push(std::string(1, ch), false);
        s.push("", true);
        std::string joined;
        for (size_t i = 2; i < s.enc.lines.size(); ++i) {
            EXPECT_LE(s.enc.lines[i].size(), 64u);
            joined += s.enc.lines[i];
        }
        EXPECT_EQ(joined, ":" + hqx_chars(c.runs) + ":") << c.in.size();
    }
}

TEST(AttachEncode, BtoaAndBase85) {
    stream s(true, ce_btoa);
    s.push("abc", true);
    EXPECT_EQ(s.enc.lines, (lines{"xbtoa Begin", "@:E^x", "xbtoa End N 3 3 E 60 S 129 R 2ab"}));

    stream z(true, ce_btoa);
    z.push(std::string(4, '\0'), true);
    EXPECT_EQ(z.enc.lines[1], "zx");

    // The checksums and N cover the terminator bytes; carried bytes count once.
    stream t(true, ce_btoa, encdec_term_CRLF);
    t.push("a", false, true);
    t.push("b", true);
    EXPECT_EQ(t.enc.lines.back(), "xbtoa End N 4 4 E 4 S 0de R 3b2");

    stream b(true, ce_base85);
    b.push(std::string(1, '\0'), true);
    EXPECT_EQ(b.enc.lines, (lines{"!!"}));
    stream w(true, ce_base85);
    w.push(std::string(200, '\xff'), true);
    ASSERT_EQ(w.enc.lines.size(), 4u);
    EXPECT_EQ(w.enc.lines[0], std::string("s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!s8W-!"));

    hugevstring h;
    h.length = 0;
    EXPECT_EQ(hugeencdec_one(true, ce_btoa, &h, 0, false), ENCDEC_OK);
    EXPECT_EQ(std::string(h.body, static_cast<size_t>(h.length)),
              "xbtoa Beginxxbtoa End N 0 0 E 0 S 0 R 0");
}

TEST(AttachEncode, BtoaTrailerHexForms) {
    // A value with its top bit set is written as its negation; a leading letter gets a "0".
    stream s(true, ce_btoa);
    std::string data(1, '\xfa');
    s.push(data, true);
    EXPECT_EQ(s.enc.lines.back(), "xbtoa End N 1 1 E 0fa S 0fb R 0fa");
}

TEST(AttachEncode, CData) {
    stream s(true, ce_c_data, encdec_term_NONE, 0, "img.gif");
    std::string data;
    for (int i = 0; i < 16; ++i) data += static_cast<char>(i == 0 ? 200 : i);
    s.push(data, true);
    ASSERT_EQ(s.enc.lines.size(), 4u);
    EXPECT_EQ(s.enc.lines[0], "static char img[] = {");
    EXPECT_EQ(s.enc.lines[1], "     200,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,");
    EXPECT_EQ(s.enc.lines[2], "      15");
    EXPECT_EQ(s.enc.lines[3], "  };");

    stream d(true, ce_c_data);
    d.push("", true);
    EXPECT_EQ(d.enc.lines, (lines{"static char data[] = {", "  };"}));
}

TEST(AttachEncode, WriterStopEndsTheCall) {
    for (int code : {ce_uuencode, ce_binhex, ce_btoa, ce_c_data}) {
        stream s(true, code);
        s.enc.stop_after = 0;
        EXPECT_EQ(s.push("abc", true), 201) << code;
        EXPECT_EQ(s.enc.lines.size(), 1u) << code;
    }
}

TEST(AttachDecode, Uuencode) {
    encdec_type r;
    EXPECT_EQ(decode_lines(ce_uuencode, {"junk", "begin 644 x.bin", "#86%A", "`", "end"}, &r), "aaa");
    EXPECT_EQ(orve_test::text(r.filename), "x.bin");
    decode_lines(ce_uuencode, {"begin 644 file", "`"}, &r);
    EXPECT_EQ(r.filename.length, 0);
    decode_lines(ce_uuencode, {"begin 0644 x.bin", "`"}, &r);
    EXPECT_EQ(orve_test::text(r.filename), "x.bin");
    decode_lines(ce_uuencode, {"BEGIN 644 a b.txt\r\n", "`"}, &r);
    EXPECT_EQ(orve_test::text(r.filename), "a b.txt");

    // Trailing blanks stripped by a mail system: the line still gives its whole count.
    EXPECT_EQ(decode_lines(ce_uuencode, {"begin 600 file", "$", "`", "end"}), std::string(4, '\0'));
    // Lines after "end" and after a zero-count line are data no more.
    EXPECT_EQ(decode_lines(ce_uuencode, {"begin 600 f", "!80", "end", "!80"}), "a");
    EXPECT_EQ(decode_lines(ce_uuencode, {"begin 600 f", "!80", " ", "!80"}), "a");
    // Truncated: the whole lines it has.
    EXPECT_EQ(decode_lines(ce_uuencode, {"begin 600 f", "#86%A", "#86%A"}), "aaaaaa");
}

TEST(AttachDecode, TerminatorsSplitDecodedLines) {
    stream e(true, ce_uuencode);
    e.push("ab\ncd", true);
    stream d(false, ce_uuencode, encdec_term_LF);
    for (const std::string &l : e.enc.lines) d.push(l, false);
    d.push("", true);
    using piece = std::pair<std::string, bool>;
    EXPECT_EQ(d.dec.lines, (std::vector<piece>{{"ab", true}, {"cd", false}}));
}

TEST(AttachDecode, BinHex) {
    const std::string enc = hqx_chars("\x41\x90\x04");
    EXPECT_EQ(decode_lines(ce_binhex, {"junk", "(This file must be converted with BinHex 4.0)",
                                       "x", ":" + enc + ":"}),
              "AAAA");
    EXPECT_EQ(decode_lines(ce_binhex, {"(this file must be converted with binhex 4.0)",
                                       ":" + hqx_chars(std::string("\x90\0", 2)) + ":"}),
              "\x90");
    // The data starts after the first ":", and what follows the closing ":" is ignored.
    EXPECT_EQ(decode_lines(ce_binhex, {"(This file must be converted with BinHex 4.0)",
                                       "no colon here", "ab:" + hqx_chars("xyz"),
                                       hqx_chars("123") + ":" + hqx_chars("999")}),
              "xyz123");
    // Groups cut across lines decode as one.
    const std::string long_text = hqx_chars("hello world!");
    EXPECT_EQ(decode_lines(ce_binhex, {"(This file must be converted with BinHex 4.0)",
                                       ":" + long_text.substr(0, 5), long_text.substr(5) + ":"}),
              "hello world!");
    // A stream without its ":" ends at the last call.
    EXPECT_EQ(decode_lines(ce_binhex, {"(This file must be converted with BinHex 4.0)",
                                       ":" + hqx_chars("abc")}),
              "abc");
}

TEST(AttachDecode, BtoaAndBase85) {
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa Begin", "@:E^x", "xbtoa End N 3 3 E 60 S 129 R 2ab"}),
              "abc");
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa Begin", "zy", "x"}), std::string(4, '\0') + "    ");
    // A group above "s8W-!" is dropped, the next digit starts a fresh group.
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa Begin", "s8W-\"", "s8W-!x"}), "\xff\xff\xff\xff");
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa Begin", "s8X", "@:E^x"}), "abc");
    // "x" ends the data: what comes after gives nothing.
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa Begin", "@:E^x@:E^", "@:E^"}), "abc");
    // No "x": the empty last call still hands over what the stream holds.
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa Begin", "@:E_W", ""}), "abcd");
    // The version 5 form gives no output.
    EXPECT_EQ(decode_lines(ce_btoa, {"xbtoa5 78 name.bin Begin", "@:E_W", "x"}), "");

    EXPECT_EQ(decode_lines(ce_base85, {"!!"}), std::string(1, '\0'));
    EXPECT_EQ(decode_lines(ce_base85, {"!"}), "");
    // Any cut gives the same bytes; "x" and blanks are skipped.
    const std::string text = "@:E_W x\r\n@:E^";
    for (size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(decode_lines(ce_base85, {text.substr(0, cut), text.substr(cut)}), "abcdabc") << cut;
}

TEST(AttachDecode, RoundTrips) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 37) ^ (i >> 3));
    data += std::string(600, '\x90') + std::string(700, 'q');
    for (int code : {ce_uuencode, ce_pathworks, ce_binhex, ce_btoa, ce_base85}) {
        stream e(true, code);
        for (size_t i = 0; i < data.size(); i += 77) e.push(data.substr(i, 77), false);
        e.push("", true);
        EXPECT_EQ(decode_lines(code, e.enc.lines), data) << code;
    }
}

TEST(AttachDecode, MailboxKeepsBytesInBuffer) {
    stream s(false, ce_base85);
    s.rec.mailbox = 1;
    s.push("@:E_W", false);
    EXPECT_TRUE(s.dec.lines.empty());
    EXPECT_EQ(orve_test::text(s.rec.buffer), "abcd");
}

TEST(AttachDecode, OneLongLineInPiecesDecodesLikeLines) {
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>((i * 131) ^ (i >> 9));
    for (int code : {ce_binhex, ce_btoa, ce_base85}) {
        stream e(true, code);
        for (size_t i = 0; i < data.size(); i += 1000) e.push(data.substr(i, 1000), false);
        e.push("", true);
        const std::vector<std::string> &lines = e.enc.lines;
        // The framing lines stay lines; the data lines become one line cut in 1024-byte pieces.
        const size_t head = code == ce_binhex ? 2 : code == ce_btoa ? 1 : 0;
        const size_t tail = code == ce_btoa ? 1 : 0;
        std::string joined;
        for (size_t i = head; i + tail < lines.size(); ++i) joined += lines[i];
        stream d(false, code);
        for (size_t i = 0; i < head; ++i) d.push(lines[i], false);
        for (size_t at = 0; at < joined.size(); at += 1024) d.push(joined.substr(at, 1024), false);
        d.push("", true);
        EXPECT_EQ(d.dec.joined(), data) << code;
    }
}

} // namespace
