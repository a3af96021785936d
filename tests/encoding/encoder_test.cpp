// The stream record set-up and the streaming encoder: line lengths, base64, old base64,
// base32, hexadecimal, quoted-printable in body and header mode, text and binary lines, the
// carried group, writer stops and the codes that write nothing.
#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using orve_test::encode_all;
using orve_test::stream;
using Lines = std::vector<std::string>;

TEST(EncdecInit, LineLengths) {
    struct Case {
        bool encode;
        int code;
        int32_t set;
        int32_t want;
        bool header;
    };
    const Case cases[] = {
        {true, ce_base64, 0, 64, false},
        {true, ce_base64, 76, 64, false},
        {true, ce_base64, 100, 64, false},
        {true, ce_base64, -76, 76, true},
        {true, ce_base64, -75, 72, true},
        {true, ce_base64, -3, 8, true},
        {true, ce_quoted_printable, 0, 69, false},
        {true, ce_quoted_printable, 500, 69, false},
        {true, ce_binary, 0, 1023, false},
        {true, ce_binary, 500, 500, false},
        {true, ce_base32, -20, 16, true},
        {true, ce_hexadecimal, -21, 20, true},
        {true, ce_base85, -23, 20, true},
        {true, ce_uuencode, 0, 60, false},
        {true, ce_btoa, 0, 78, false},
        {true, ce_c_data, 0, 80, false},
        {true, ce_binary_8bit, 0, 998, false},
        {false, ce_base64, 0, 1024, false},
        {false, ce_base64, -200, 200, true},
        // Line lengths beyond what the line buffer holds are kept at 1024.
        {true, ce_binary, 5000, 1024, false},
        {true, ce_8bit, 2000, 1024, false},
        {false, ce_8bit, 4000, 1024, false},
        {true, ce_quoted_printable, -3000, 1024, true},
        {false, ce_base64, INT32_MIN, 1024, true},
    };
    for (const Case &c : cases) {
        stream s(c.encode, c.code, encdec_term_NONE, c.set, "name.txt");
        EXPECT_EQ(s.rec.maxlen, c.want) << c.code << " " << c.set;
        EXPECT_EQ(s.rec.header_ops != 0, c.header) << c.code << " " << c.set;
        EXPECT_EQ(s.rec.first, 2);
        EXPECT_EQ(orve_test::text(s.rec.filename), c.encode ? "name.txt" : "");
    }
}

TEST(Encoder, Base64Groups) {
    EXPECT_EQ(encode_all(ce_base64, "abc"), Lines{"YWJj"});
    EXPECT_EQ(encode_all(ce_base64, "ab"), Lines{"YWI="});
    EXPECT_EQ(encode_all(ce_base64, "a"), Lines{"YQ=="});
    EXPECT_EQ(encode_all(ce_base64, ""), Lines{});
    // 100 bytes in two calls of 50 give the lines of one call of 100.
    std::string data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 7);
    EXPECT_EQ(encode_all(ce_base64, data, 50), encode_all(ce_base64, data, 100));
    const Lines lines = encode_all(ce_base64, data);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 64u);
    EXPECT_EQ(lines[2].size(), 136u - 128u);
}

TEST(Encoder, Base64CutsAtEveryPieceSizeAgreeWithTheScalarKernel) {
    std::mt19937 rng(11);
    std::string data(3000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    orve::base64_force_scalar(true);
    const Lines want = encode_all(ce_base64, data, 1000);
    orve::base64_force_scalar(false);
    for (size_t piece : {1, 2, 3, 5, 47, 48, 49, 97, 1000})
        EXPECT_EQ(encode_all(ce_base64, data, piece), want) << piece;
    for (int32_t maxlen : {-10, -12, -76, -1024}) {
        orve::base64_force_scalar(true);
        const Lines a = encode_all(ce_base64, data, 333, maxlen);
        orve::base64_force_scalar(false);
        EXPECT_EQ(encode_all(ce_base64, data, 333, maxlen), a) << maxlen;
        for (const std::string &l : a) EXPECT_LE(l.size(), static_cast<size_t>(-maxlen) / 4 * 4);
    }
    // Against the plain encoding of the whole data cut into lines of the line length, for
    // pieces shorter and longer than a line and up to what a call takes.
    static const char *alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain;
    for (size_t i = 0; i < data.size(); i += 3) {
        const uint32_t v = (uint32_t(static_cast<unsigned char>(data[i])) << 16) |
                           (uint32_t(static_cast<unsigned char>(data[i + 1])) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        for (int k = 0; k < 4; ++k) plain += alphabet[(v >> (18 - 6 * k)) & 63];
    }
    // Widths of whole eight-group steps, of a step and a few groups, and of fewer than eight
    // groups (lines the vector steps do not take), with both kernels.
    for (const bool scalar : {false, true}) {
        orve::base64_force_scalar(scalar);
        for (const int32_t maxlen : {0, -10, -28, -32, -36, -60, -64, -76, -100, -1024}) {
            const size_t width = maxlen == 0 ? 64 : static_cast<size_t>(-maxlen) / 4 * 4;
            Lines cut;
            for (size_t i = 0; i < plain.size(); i += width) cut.push_back(plain.substr(i, width));
            for (size_t piece : {1, 47, 49, 768, 1024})
                EXPECT_EQ(encode_all(ce_base64, data, piece, maxlen), cut)
                    << piece << " " << maxlen << " " << scalar;
        }
    }
    orve::base64_force_scalar(false);
}

TEST(Encoder, OtherGroupEncodings) {
    EXPECT_EQ(encode_all(ce_base32, std::string("\x00\x44\x32\x14\xC7", 5)), Lines{"ABCDEFGH"});
    EXPECT_EQ(encode_all(ce_base32, "\xFF"), Lines{"52666666"});
    EXPECT_EQ(encode_all(ce_hexadecimal, "\x0A\xFF"), Lines{"0AFF"});
    std::string hex_line;
    for (int i = 0; i < 32; ++i) hex_line += "41";
    EXPECT_EQ(encode_all(ce_hexadecimal, std::string(40, 'A')),
              (Lines{hex_line, "4141414141414141"}));
    // Old base64: least significant bits first.
    EXPECT_EQ(encode_all(ce_old_base64, std::string("\x01\x00\x00", 3)), Lines{"BAAA"});
    EXPECT_EQ(encode_all(ce_old_base64, "\x3F"), Lines{"/A=="});
    EXPECT_EQ(encode_all(ce_old_base64, std::string("\x00\x01", 2)), Lines{"AEA="});
}

Lines qp(const std::vector<std::pair<std::string, bool>> &pieces, bool last = true,
         int term = encdec_term_NONE, int32_t maxlen = 0) {
    stream s(true, ce_quoted_printable, term, maxlen);
    for (size_t i = 0; i < pieces.size(); ++i)
        s.push(pieces[i].first, last && i + 1 == pieces.size(), pieces[i].second);
    return s.enc.lines;
}

TEST(Encoder, QuotedPrintableBody) {
    EXPECT_EQ(qp({{"a b ", true}}), Lines{"a b=20"});
    EXPECT_EQ(qp({{"From here", true}}), Lines{"=46rom here"});
    EXPECT_EQ(qp({{"from", true}}), Lines{"=66rom"});
    EXPECT_EQ(qp({{"Fromage", true}}), Lines{"=46romage"});
    EXPECT_EQ(qp({{"x From", true}}), Lines{"x From"});
    EXPECT_EQ(qp({{std::string(80, 'a'), true}}),
              (Lines{std::string(69, 'a') + "=", std::string(11, 'a')}));
    EXPECT_EQ(qp({{".", true}}), Lines{"=2E"});
    EXPECT_EQ(qp({{"a.", true}}), Lines{"a."});
    EXPECT_EQ(qp({{"\t=_", true}}), Lines{"=09=3D_"});
    EXPECT_EQ(qp({{"xyz", false}}), Lines{"xyz="});
    EXPECT_EQ(qp({{"\xE9t\xE9", true}}), Lines{"=E9t=E9"});
    EXPECT_EQ(qp({{"", true}}), Lines{""});
    // A blank at the end of one call is still escaped when the next call ends the line.
    EXPECT_EQ(qp({{"a ", false}, {"", true}}), Lines{"a=20"});
    EXPECT_EQ(qp({{"a ", false}, {"b", true}}), Lines{"a b"});
    // Escapes are never split by a soft break: each line holds at most 70 characters.
    const Lines l = qp({{std::string(100, '='), true}});
    for (const std::string &s : l) EXPECT_LE(s.size(), 70u);
    EXPECT_EQ(l[0], [] {
        std::string s;
        for (int i = 0; i < 22; ++i) s += "=3D";
        return s + "=";
    }());
}

// The output never depends on where the caller cuts the input: each line is encoded whole,
// byte by byte and cut once at every place, around the soft break ("." and "_" decided on a line
// that is not empty stay literal after the break, and "From" after it is still rewritten).
TEST(Encoder, QuotedPrintableGivesTheSameLinesForEveryCut) {
    const std::string a69(69, 'a');
    const std::string inputs[] = {a69 + ".b",  a69 + "_b",          std::string(68, 'a') + "..b",
                                  a69 + ". b", a69 + "From x",      std::string(67, 'a') + " .b c",
                                  a69 + ".",   std::string(140, '.'), a69 + "a" + a69 + ".b"};
    for (const std::string &in : inputs) {
        SCOPED_TRACE(in);
        const Lines whole = qp({{in, true}});
        std::vector<std::pair<std::string, bool>> bytes;
        for (size_t i = 0; i < in.size(); ++i) bytes.push_back({in.substr(i, 1), i + 1 == in.size()});
        EXPECT_EQ(qp(bytes), whole) << "byte by byte";
        for (size_t i = 1; i < in.size(); ++i)
            EXPECT_EQ(qp({{in.substr(0, i), false}, {in.substr(i), true}}), whole) << "cut at " << i;
    }
    EXPECT_EQ(qp({{a69 + ".b", true}}), (Lines{a69 + "=", ".b"}));
}

// Mixed text (letters, blanks, TABs, ".", "_", "=", line ends, 8-bit bytes and "From" at line
// starts) gives the same lines whole, byte by byte and cut at random places, at several line
// lengths: the bulk paths (runs scanned and stored sixteen bytes at a time, line starts,
// escapes) agree with the byte path at every place a line or a call can end.
TEST(Encoder, QuotedPrintableMixedTextAgreesWithTheBytePath) {
    std::mt19937 rng(46);
    const std::string common = "etaoinshrdlu ETAOIN  .,;:_=\t-'()0123456789From";
    for (int round = 0; round < 60; ++round) {
        std::string in(static_cast<size_t>(rng() % 600), ' ');
        for (char &c : in) {
            const unsigned r = rng() % 100;
            c = r < 2   ? '\n'
                : r < 3 ? '\r'
                : r < 6 ? static_cast<char>(0x80 + rng() % 128)
                        : common[rng() % common.size()];
        }
        if (round % 4 == 0) in.insert(0, "From ");
        const int32_t maxlen = std::array<int32_t, 5>{0, 10, 23, 40, 76}[rng() % 5];
        SCOPED_TRACE("round " + std::to_string(round) + " maxlen " + std::to_string(maxlen));
        std::vector<std::pair<std::string, bool>> bytes, cuts;
        for (size_t i = 0; i < in.size(); ++i) bytes.push_back({in.substr(i, 1), false});
        for (size_t at = 0; at < in.size();) {
            const size_t k = std::min<size_t>(1 + rng() % 90, in.size() - at);
            cuts.push_back({in.substr(at, k), false});
            at += k;
        }
        if (in.empty()) continue;
        bytes.back().second = cuts.back().second = true;
        const Lines by_byte = qp(bytes, true, encdec_term_NONE, maxlen);
        EXPECT_EQ(qp({{in, true}}, true, encdec_term_NONE, maxlen), by_byte);
        EXPECT_EQ(qp(cuts, true, encdec_term_NONE, maxlen), by_byte);
    }
}

TEST(Encoder, QuotedPrintableTextTerminator) {
    EXPECT_EQ(qp({{"a \r\nb", false}}, true, encdec_term_TEXT), (Lines{"a=20", "b="}));
    EXPECT_EQ(qp({{"a\r\r\nb", false}}, false, encdec_term_TEXT), (Lines{"a=0D"}));
    EXPECT_EQ(qp({{"a\r", false}, {"\nb", false}}, true, encdec_term_TEXT), (Lines{"a", "b="}));
    EXPECT_EQ(qp({{"a \r", false}, {"", true}}, true, encdec_term_TEXT), (Lines{"a =0D"}));
    // Under other terminators a CR is data.
    EXPECT_EQ(qp({{"a\r\nb", true}}), (Lines{"a=0D=0Ab"}));
}

TEST(Encoder, QuotedPrintableHeaderMode) {
    EXPECT_EQ(qp({{"a b_c", false}}, true, encdec_term_NONE, -76), Lines{"a_b=5Fc"});
    EXPECT_EQ(qp({{"x?y", false}}, true, encdec_term_NONE, -76), Lines{"x=3Fy"});
    EXPECT_EQ(qp({{"From (x) \xE9", false}}, true, encdec_term_NONE, -76),
              Lines{"From_=28x=29_=E9"});
    // Cut at the length without a marker, never inside an escape.
    const Lines l = qp({{std::string(30, '\xE9'), false}}, true, encdec_term_NONE, -20);
    for (const std::string &s : l) {
        EXPECT_LE(s.size(), 20u);
        EXPECT_EQ(s.size() % 3, 0u) << s;
    }
}

TEST(Encoder, TextAndBinaryLines) {
    stream u(true, ce_8bit, encdec_term_UNIX);
    u.push("ab\r\nc", true);
    EXPECT_EQ(u.enc.lines, (Lines{"ab", "c"}));
    stream crlf(true, ce_7bit, encdec_term_CRLF);
    crlf.push("a\nb\r\n", false);
    crlf.push("c", true, true);
    EXPECT_EQ(crlf.enc.lines, (Lines{"a\nb", "c"}));
    stream cr(true, ce_none, encdec_term_CR, 4);
    cr.push("abcdefg\rh", true);
    EXPECT_EQ(cr.enc.lines, (Lines{"abcd", "efg", "h"}));
    stream bin(true, ce_binary, encdec_term_CRLF, 4);
    bin.push("abc", false, true);
    bin.push("", true);
    EXPECT_EQ(bin.enc.lines, (Lines{"abc\r", "\n"}));
    EXPECT_EQ(bin.rec.ck_count, 5);
}

TEST(Encoder, CodesWithoutAnEncoderWriteNothing) {
    for (int code : {4, 8, 9, 12, 13, 18, 19, 21, 22, 30, -1}) {
        stream s(true, code);
        EXPECT_EQ(s.push("some data", false, true), ENCDEC_OK);
        EXPECT_EQ(s.push("more", true), ENCDEC_OK);
        EXPECT_TRUE(s.enc.lines.empty()) << code;
        EXPECT_TRUE(s.rec.finished);
        EXPECT_EQ(s.rec.buffer.length, 0);
    }
}

TEST(Encoder, WriterStopEndsTheCall) {
    stream s(true, ce_base64);
    s.enc.stop_after = 0;
    s.enc.stop_value = 128;
    EXPECT_EQ(s.push(std::string(200, 'x'), true), 128);
    EXPECT_EQ(s.enc.lines.size(), 1u);
    stream q(true, ce_quoted_printable);
    q.enc.stop_after = 1;
    q.enc.stop_value = 201;
    EXPECT_EQ(q.push(std::string(300, 'x'), false, true), 201);
    EXPECT_EQ(q.enc.lines.size(), 2u);
    // A stop in the middle of a run of whole lines ends it at that line, with either kernel.
    std::mt19937 rng(5);
    std::string data(1000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    for (const bool scalar : {false, true})
        for (const int32_t maxlen : {0, -76}) {
            orve::base64_force_scalar(scalar);
            const Lines all = encode_all(ce_base64, data, 1000, maxlen);
            stream m(true, ce_base64, encdec_term_NONE, maxlen);
            m.enc.stop_after = 3;
            m.enc.stop_value = 130;
            EXPECT_EQ(m.push(data, true), 130) << scalar << " " << maxlen;
            EXPECT_EQ(m.enc.lines, Lines(all.begin(), all.begin() + 4)) << scalar << " " << maxlen;
        }
    orve::base64_force_scalar(false);
    // Below 128 the encoder carries on.
    stream r(true, ce_base64);
    r.enc.stop_after = 0;
    r.enc.stop_value = 127;
    EXPECT_EQ(r.push(std::string(200, 'x'), true), ENCDEC_OK);
    EXPECT_EQ(r.enc.lines.size(), 5u);
}

TEST(Encoder, FinishedStreamIgnoresLaterCalls) {
    stream s(true, ce_base64);
    s.push("abc", true);
    EXPECT_EQ(s.push("def", true), ENCDEC_OK);
    EXPECT_EQ(s.enc.lines, Lines{"YWJj"});
    EXPECT_EQ(s.rec.ck_count, 3);
}

} // namespace
