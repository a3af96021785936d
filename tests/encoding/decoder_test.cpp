// The streaming decoder: base64 with garbage, pads, skip mode and cuts; terminators; line
// lengths; quoted-printable escapes and soft breaks; base32, old base64, hexadecimal; text and
// binary lines; the mailbox switch; and the base64 kernels against a plain reference.
#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using orve_test::decode_all;
using orve_test::encode_all;
using orve_test::stream;
using Out = std::vector<std::pair<std::string, bool>>;

Out decode_pieces(int code, const std::vector<std::string> &pieces, int term = encdec_term_NONE,
                  int32_t maxlen = 0, bool last = true) {
    stream s(false, code, term, maxlen);
    for (size_t i = 0; i < pieces.size(); ++i) s.push(pieces[i], last && i + 1 == pieces.size());
    return s.dec.lines;
}

TEST(Decoder, Base64) {
    EXPECT_EQ(decode_pieces(ce_base64, {"YWJj"}), (Out{{"abc", false}}));
    EXPECT_EQ(decode_pieces(ce_base64, {"YW Jj"}), (Out{{"abc", false}}));
    EXPECT_EQ(decode_pieces(ce_base64, {"YW", "Jj"}), (Out{{"abc", false}}));
    EXPECT_EQ(decode_pieces(ce_base64, {"Y", "W", "J", "j", ""}), (Out{{"abc", false}}));
    EXPECT_EQ(decode_pieces(ce_base64, {"QUJD\r\nQUI=\r\nQQ=="}), (Out{{"ABCABA", false}}));
    // Four pads end the data, for this call and later ones.
    EXPECT_EQ(decode_pieces(ce_base64, {"QUJD====QUJD", "QUJD"}), (Out{{"ABC", false}}));
    stream s(false, ce_base64);
    s.push("QUJD====", false);
    EXPECT_TRUE(s.rec.finished);
    s.push("QUJD", false);
    s.push("QUJD", true);
    EXPECT_EQ(s.dec.lines, (Out{{"ABC", false}}));
    // Text between two "*" is skipped, also across calls.
    EXPECT_EQ(decode_pieces(ce_base64, {"QU*junk", "more*JD"}), (Out{{"ABC", false}}));
    // Garbage and 8-bit bytes are skipped.
    EXPECT_EQ(decode_pieces(ce_base64, {"Q\xffU!J\x80"
                                        "D"}),
              (Out{{"ABC", false}}));
    // An unfinished group at the end is dropped.
    EXPECT_EQ(decode_pieces(ce_base64, {"QUJDQ"}), (Out{{"ABC", false}}));
}

TEST(Decoder, TerminatorsAndLineLengths) {
    const std::string a_crlf_b = encode_all(ce_base64, "a\r\nb")[0];
    EXPECT_EQ(decode_pieces(ce_base64, {a_crlf_b}, encdec_term_CRLF),
              (Out{{"a", true}, {"b", false}}));
    const std::string a_cr_b = encode_all(ce_base64, "a\rb")[0];
    EXPECT_EQ(decode_pieces(ce_base64, {a_cr_b}, encdec_term_UNIX),
              (Out{{"a", true}, {"b", false}}));
    EXPECT_EQ(decode_pieces(ce_base64, {encode_all(ce_base64, "a\nb\r\n")[0]}, encdec_term_UNIX),
              (Out{{"a", true}, {"b", true}}));
    EXPECT_EQ(decode_pieces(ce_base64, {encode_all(ce_base64, "\nb\n")[0]}, encdec_term_CRLF),
              (Out{{"\nb\n", false}}));
    EXPECT_EQ(decode_pieces(ce_base64, {encode_all(ce_base64, "a\rb\r")[0]}, encdec_term_CR),
              (Out{{"a", true}, {"b", true}}));
    EXPECT_EQ(decode_pieces(ce_base64, {encode_all(ce_base64, "a\nb")[0]}, encdec_term_LF),
              (Out{{"a", true}, {"b", false}}));
    const std::string b25 = encode_all(ce_base64, std::string(25, 'x'))[0];
    EXPECT_EQ(
        decode_pieces(ce_base64, {b25}, encdec_term_NONE, 10),
        (Out{{std::string(10, 'x'), false}, {std::string(10, 'x'), false}, {"xxxxx", false}}));
}

TEST(Decoder, QuotedPrintable) {
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"a=3Db"}, encdec_term_CRLF),
              (Out{{"a=b", true}}));
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"abc=", "def"}, encdec_term_CRLF),
              (Out{{"abcdef", true}}));
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"=4"}, encdec_term_CRLF), (Out{{"4", true}}));
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"=G1"}, encdec_term_CRLF), (Out{{"G1", true}}));
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"=4x=e9"}, encdec_term_CRLF),
              (Out{{"4x\xe9", true}}));
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"a b  \t\r\n", "", ""}, encdec_term_CRLF),
              (Out{{"a b", true}, {"", true}}));
    // Without a terminator the line breaks stay in the data.
    EXPECT_EQ(decode_pieces(ce_quoted_printable, {"ab", "c="}), (Out{{"ab\r\nc", false}}));
    // Header mode: "_" is a blank, every line is one line.
    stream h(false, ce_quoted_printable, encdec_term_NONE, -1024);
    h.push("a_b=3F", true);
    EXPECT_EQ(h.dec.lines, (Out{{"a b?", true}}));
    // The line end and trailing white space are trimmed in the caller's string.
    stream t(false, ce_quoted_printable, encdec_term_CRLF);
    bigvstring src = orve_test::cs<1024>("x  \r\n");
    decode_bigvstring(&src, false, &t.dec, orve_test::decoded::writer, &t.rec);
    EXPECT_EQ(orve_test::text(src), "x");
}

TEST(Decoder, OtherGroupEncodings) {
    EXPECT_EQ(decode_all(ce_base32, "ABCDEFGH"), std::string("\x00\x44\x32\x14\xC7", 5));
    EXPECT_EQ(decode_all(ce_base32, "abcdefgh"), std::string("\x00\x44\x32\x14\xC7", 5));
    EXPECT_EQ(decode_all(ce_base32, "52666666"), "\xFF");
    EXPECT_EQ(decode_all(ce_base32, "6666666652666666"), "");
    EXPECT_EQ(decode_all(ce_hexadecimal, "0aFF"), "\x0A\xFF");
    EXPECT_EQ(decode_all(ce_hexadecimal, "4=142"), "\x42");
    EXPECT_EQ(decode_all(ce_hexadecimal, "41==42"), "A");
    EXPECT_EQ(decode_all(ce_hexadecimal, "4 1*zz*4\n2"), "AB");
    EXPECT_EQ(decode_pieces(ce_hexadecimal, {"4", "1", "4"}), (Out{{"A", false}}));
    EXPECT_EQ(decode_all(ce_old_base64, "BAAA"), std::string("\x01\x00\x00", 3));
    EXPECT_EQ(decode_all(ce_old_base64, "AEA="), std::string("\x00\x01", 2));
    EXPECT_EQ(decode_all(ce_old_base64, "/A=="), "\x3F");
    EXPECT_EQ(decode_all(ce_old_base64, "====BAAA"), "");
}

// The group codecs accept any cut: every input decodes to the same bytes whole, cut once at
// every place, and cut twice at every pair of places (skip regions and pads spanning cuts).
TEST(Decoder, GroupCodecsGiveTheSameBytesForEveryCut) {
    const struct {
        int code;
        const char *in;
    } cases[] = {
        {ce_hexadecimal, "4**1"},       {ce_hexadecimal, "4*zz*1 42"},
        {ce_hexadecimal, "41==42"},     {ce_hexadecimal, "4=142*=*43"},
        {ce_hexadecimal, "4 1\n4*2*2"}, {ce_base64, "QU*x*JD=="},
        {ce_base64, "QU**JDRA==QQ"},    {ce_base32, "AB*9*CDEFGH66"},
        {ce_old_base64, "BA*x*AA/A=="},
    };
    for (const auto &c : cases) {
        const std::string in = c.in;
        SCOPED_TRACE(in);
        const std::string whole = decode_all(c.code, in);
        for (size_t i = 0; i <= in.size(); ++i) {
            for (size_t j = i; j <= in.size(); ++j) {
                stream s(false, c.code);
                s.push(in.substr(0, i), false);
                s.push(in.substr(i, j - i), false);
                s.push(in.substr(j), true);
                EXPECT_EQ(s.dec.joined(), whole) << "cut at " << i << " and " << j;
            }
        }
    }
    EXPECT_EQ(decode_all(ce_hexadecimal, "4**1"), "A");
}

// A group cut between two calls is finished from the next call's first characters: its bytes
// meet the line rules like any others (a CR LF split by the cut, a full line under a short line
// length), and a cut between a group's start and a "*", a pad or a line end changes nothing.
TEST(Decoder, Base64GroupsFinishedAcrossCallsKeepTheLineRules) {
    const std::string data = "ab\r\ncd\re\nfgh\r\n\r\nij\rk";
    const std::string b64 = encode_all(ce_base64, data)[0];
    const std::string texts[] = {b64, b64.substr(0, 6) + "*x*" + b64.substr(6), b64 + "\r\n",
                                 b64.substr(0, 10) + "\r\n" + b64.substr(10)};
    const struct {
        int term;
        int32_t maxlen;
    } rules[] = {{encdec_term_CRLF, 0}, {encdec_term_UNIX, 0}, {encdec_term_CR, 0},
                 {encdec_term_LF, 0},   {encdec_term_NONE, 4}, {encdec_term_CRLF, 2}};
    for (const std::string &text : texts) {
        for (const auto &rule : rules) {
            const Out whole = decode_pieces(ce_base64, {text}, rule.term, rule.maxlen);
            for (size_t i = 0; i <= text.size(); ++i)
                EXPECT_EQ(decode_pieces(ce_base64, {text.substr(0, i), text.substr(i)}, rule.term,
                                        rule.maxlen),
                          whole)
                    << text << " cut at " << i << " terminator " << rule.term;
        }
    }
}

TEST(Decoder, TextAndBinaryLines) {
    EXPECT_EQ(decode_pieces(ce_8bit, {"abc", "", "d"}, encdec_term_NONE, 0, false),
              (Out{{"abc", true}, {"", true}, {"d", true}}));
    EXPECT_EQ(decode_pieces(ce_8bit, {"abc", ""}), (Out{{"abc", true}}));
    EXPECT_EQ(decode_pieces(ce_7bit, {"a\r\nb"}, encdec_term_CRLF),
              (Out{{"a", true}, {"b", true}}));
    EXPECT_EQ(decode_pieces(ce_binary, {"ab", "c\nd"}, encdec_term_LF),
              (Out{{"abc", true}, {"d", true}}));
    // `quoted` continues a text line into the next call.
    stream s(false, ce_none);
    s.rec.quoted = 1;
    s.push("ab", false);
    s.push("cd", false);
    EXPECT_EQ(s.dec.lines, (Out{{"abcd", true}}));
}

TEST(Decoder, CodesWithoutADecoderGiveNothing) {
    for (int code : {4, 8, 9, 12, 13, 18, 19, 20, 21, 22, 40, -3}) {
        EXPECT_EQ(decode_pieces(code, {"YWJj", "abc"}), Out{}) << code;
    }
}

TEST(Decoder, MailboxKeepsBytesInTheBuffer) {
    stream s(false, ce_base64);
    s.rec.mailbox = 1;
    s.push(encode_all(ce_base64, std::string(600, 'q'))[0] +
               encode_all(ce_base64, std::string(600, 'q'))[1],
           false);
    EXPECT_TRUE(s.dec.lines.empty());
    EXPECT_GE(s.rec.buffer.length, 1);
    EXPECT_LE(s.rec.buffer.length, 512);
}

// A plain reference for base64 decoding of whole groups (RFC 4648 alphabet).
std::string reference_decode(const std::string &in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int n = 0, pads = 0;
    for (char c : in) {
        if (c == '=') {
            ++pads;
            ++n;
        } else if (val(c) >= 0) {
            acc = acc << 6 | static_cast<unsigned>(val(c));
            ++n;
        } else {
            continue;
        }
        if (n == 4) {
            const int v = 4 - pads;
            if (v == 0) break;
            acc <<= 6 * pads;
            for (int k = 0; k < 3 * v / 4; ++k) out += static_cast<char>(acc >> (16 - 8 * k));
            acc = 0;
            n = pads = 0;
        }
    }
    return out;
}

TEST(Base64Kernels, ScalarAndSimdAgreeWithAPlainReference) {
    std::mt19937 rng(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int round = 0; round < 300; ++round) {
        std::string in(static_cast<size_t>(rng() % 1024), 'A');
        for (char &c : in) c = alphabet[rng() % 64];
        // Sprinkle line breaks, blanks, pads and stars at random places in some rounds.
        if (round % 3 == 0)
            for (int k = 0; k < 4 && !in.empty(); ++k) in[rng() % in.size()] = "\r\n =*"[rng() % 5];
        std::string outs[2];
        for (int scalar = 0; scalar < 2; ++scalar) {
            orve::base64_force_scalar(scalar == 1);
            outs[scalar] = decode_all(ce_base64, in, 1 + rng() % 1024);
            std::vector<unsigned char> buf(in.size() + 64);
            size_t used = 0;
            const size_t k = orve::base64_decode_groups(in.data(), in.size(), buf.data(), &used);
            EXPECT_EQ(k, used / 4 * 3);
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(k)),
                      reference_decode(in.substr(0, used)));
        }
        orve::base64_force_scalar(false);
        EXPECT_EQ(outs[0], outs[1]);
        if (in.find('*') == std::string::npos) {
            EXPECT_EQ(outs[1], reference_decode(in));
        }
    }
    // The encode kernel against the line encoder's per-group path.
    for (size_t n : {0, 1, 3, 12, 15, 18, 24, 27, 30, 33, 300}) {
        std::string data(n, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        std::string a(n / 3 * 4, '?'), b(n / 3 * 4, '?');
        orve::base64_force_scalar(true);
        orve::base64_encode_groups(reinterpret_cast<const unsigned char *>(data.data()), n / 3,
                                   a.data());
        orve::base64_force_scalar(false);
        orve::base64_encode_groups(reinterpret_cast<const unsigned char *>(data.data()), n / 3,
                                   b.data());
        EXPECT_EQ(a, b) << n;
        EXPECT_EQ(reference_decode(a), data.substr(0, n / 3 * 3));
    }
}

// The line runs straight on the kernel: SIMD and scalar give the same bytes and stop at the
// same character, for text whose lines keep one width and for text whose width or line end
// changes from one line to the next (the SIMD form takes the width from the lines it has seen
// and checks each line it decodes), under every output room, never writing past it.
TEST(Base64Kernels, LineRunsAgreeWithTheScalarForm) {
    std::mt19937 rng(64);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int round = 0; round < 600; ++round) {
        const size_t width = 4 * (1 + rng() % 260);
        const std::string eols[] = {"\r\n", "\n", "\r\r\n", "\r"};
        const std::string eol = eols[rng() % 4];
        std::string text;
        const size_t lines = 1 + rng() % 40;
        for (size_t l = 0; l < lines; ++l) {
            size_t w = width;
            if (round % 2 == 1 && rng() % 5 == 0) w = 4 * (rng() % 300); // another width
            for (size_t i = 0; i < w; ++i) text += alphabet[rng() % 64];
            text += round % 3 == 2 && rng() % 6 == 0 ? eols[rng() % 4] : eol;
        }
        if (round % 4 == 3 && !text.empty()) text[rng() % text.size()] = "= *\r"[rng() % 4];
        const size_t cap = rng() % 2 ? text.size() : rng() % (text.size() + 1);
        std::vector<unsigned char> out[2];
        size_t used[2], made[2];
        for (int scalar = 0; scalar < 2; ++scalar) {
            orve::base64_force_scalar(scalar == 1);
            out[scalar].assign(cap, 0); // exactly the room given: a store past it is caught
            made[scalar] = orve::base64_decode_runs(text.data(), text.size(), out[scalar].data(),
                                                    cap, &used[scalar]);
        }
        orve::base64_force_scalar(false);
        ASSERT_EQ(made[0], made[1]) << "round " << round << " width " << width;
        ASSERT_EQ(used[0], used[1]) << "round " << round;
        EXPECT_LE(made[0], cap);
        EXPECT_TRUE(
            std::equal(out[0].begin(), out[0].begin() + static_cast<long>(made[0]), out[1].begin()))
            << "round " << round;
    }
}

// Runs of lines of one width and line end, as encoders write them, with one fault placed at
// every position around a line end: the SIMD form (which decodes such runs whole lines or
// blocks at a time) gives the bytes and stops at the character the scalar form does.
TEST(Base64Kernels, LineRunsStopAtAFaultAnywhereNearALineEnd) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct layout {
        size_t width;
        std::string eol;
    };
    // 76 and 64 have fixed-width forms; 40 and 100 take the general one.
    const layout layouts[] = {{76, "\r\n"}, {64, "\n"},   {76, "\n"},
                              {64, "\r\n"}, {40, "\r\n"}, {100, "\n"}};
    // What is done at the chosen place: a character outside the alphabet, a line end broken or
    // doubled, a line made longer or shorter by one group.
    enum fault { PAD, BLANK, CR, LF, SWAP_EOL, DOUBLE_EOL, LONGER, SHORTER };
    std::mt19937 rng(6);
    for (const layout &l : layouts) {
        std::string clean;
        for (int line = 0; line < 12; ++line) {
            for (size_t i = 0; i < l.width; ++i) clean += alphabet[rng() % 64];
            clean += l.eol;
        }
        // The ends of the third and fourth lines: the SIMD form may take lines in pairs.
        const size_t step = l.width + l.eol.size();
        for (const size_t line_end : {3 * step - l.eol.size(), 4 * step - l.eol.size()})
            for (const fault f : {PAD, BLANK, CR, LF, SWAP_EOL, DOUBLE_EOL, LONGER, SHORTER}) {
                for (size_t at = line_end - 40; at <= line_end + 40; ++at) {
                    std::string text = clean;
                    switch (f) {
                    case PAD:
                        text[at] = '=';
                        break;
                    case BLANK:
                        text[at] = ' ';
                        break;
                    case CR:
                        text[at] = '\r';
                        break;
                    case LF:
                        text[at] = '\n';
                        break;
                    case SWAP_EOL:
                        if (at != line_end) continue;
                        std::reverse(text.begin() + static_cast<long>(at),
                                     text.begin() + static_cast<long>(at + l.eol.size()));
                        if (l.eol.size() == 1) text[at] = '\r';
                        break;
                    case DOUBLE_EOL:
                        if (at != line_end) continue;
                        text.insert(at, l.eol);
                        break;
                    case LONGER:
                        text.insert(at, "ABCD");
                        break;
                    case SHORTER:
                        text.erase(at, 4);
                        break;
                    }
                    for (const size_t cap : {text.size(), size_t{100}, size_t{171}}) {
                        std::vector<unsigned char> out[2];
                        size_t used[2], made[2];
                        for (int scalar = 0; scalar < 2; ++scalar) {
                            orve::base64_force_scalar(scalar == 1);
                            out[scalar].assign(cap, 0);
                            made[scalar] = orve::base64_decode_runs(
                                text.data(), text.size(), out[scalar].data(), cap, &used[scalar]);
                        }
                        orve::base64_force_scalar(false);
                        ASSERT_EQ(used[0], used[1])
                            << l.width << " fault " << f << " at " << at << " cap " << cap;
                        ASSERT_EQ(made[0], made[1]) << l.width << " fault " << f << " at " << at;
                        EXPECT_TRUE(std::equal(out[0].begin(),
                                               out[0].begin() + static_cast<long>(made[0]),
                                               out[1].begin()))
                            << l.width << " fault " << f << " at " << at;
                    }
                }
            }
    }
}

} // namespace

namespace {

// The decoded bytes handed over without a terminator: lines of exactly `maxlen`, then the rest.
Out in_lines(const std::string &bytes, size_t maxlen) {
    Out v;
    for (size_t i = 0; i < bytes.size(); i += maxlen) v.push_back({bytes.substr(i, maxlen), false});
    return v;
}

std::string standard_base64(const std::string &b) {
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        const size_t k = std::min<size_t>(3, b.size() - i);
        uint32_t n = 0;
        for (size_t j = 0; j < 3; ++j)
            n = (n << 8) | (j < k ? static_cast<unsigned char>(b[i + j]) : 0u);
        for (size_t j = 0; j < 4; ++j) s += j <= k ? a[(n >> (18 - 6 * j)) & 63] : '=';
    }
    return s;
}

// What the group steps make of base64 text: the alphabet and "=" in groups of four, each giving
// the top bytes of its values; a group of pads ends the data, an unfinished group is dropped.
std::string base64_reference(const std::string &text) {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string kept, out;
    for (char c : text)
        if (c == '=' || a.find(c) != std::string::npos) kept += c;
    for (size_t i = 0; i + 4 <= kept.size(); i += 4) {
        uint32_t acc = 0;
        int v = 0;
        for (size_t j = 0; j < 4; ++j)
            if (kept[i + j] != '=') {
                acc = (acc << 6) | static_cast<uint32_t>(a.find(kept[i + j]));
                ++v;
            }
        if (v == 0) break;
        for (int k = 0; k < 6 * v / 8; ++k) out += static_cast<char>(acc >> (6 * v - 8 * (k + 1)));
    }
    return out;
}

// Encoded text in lines of every width, with CR LF or LF, sometimes a blank in a line,
// cut into calls at random points: the kernel's line runs (whole lines at a time, the output
// room of `buffer`) give what the data was, in lines of `maxlen`.
TEST(Decoder, Base64LinesAtEveryWidthAndCut) {
    std::mt19937 rng(76);
    for (const bool scalar : {false, true}) {
        orve::base64_force_scalar(scalar);
        for (int round = 0; round < 400; ++round) {
            std::string data(rng() % 3000, '\0');
            for (char &c : data) c = static_cast<char>(rng());
            const std::string b64 = standard_base64(data);
            const size_t width = 1 + rng() % 120;
            const std::string eol = rng() % 2 ? "\r\n" : "\n";
            std::string text;
            for (size_t i = 0; i < b64.size(); i += width) {
                std::string line = b64.substr(i, width);
                if (rng() % 8 == 0) line.insert(rng() % (line.size() + 1), " ");
                if (rng() % 8 == 0) line[rng() % line.size()] = rng() % 2 ? ' ' : '\r';
                text += line + eol;
            }
            const int32_t maxlen = rng() % 3 == 0 ? 1 + static_cast<int32_t>(rng() % 200) : 0;
            stream s(false, ce_base64, encdec_term_NONE, maxlen);
            size_t at = 0;
            do {
                const size_t k = std::min<size_t>(1 + rng() % 1024, text.size() - at);
                s.push(text.substr(at, k), at + k >= text.size());
                at += k;
            } while (at < text.size());
            EXPECT_EQ(base64_reference(b64), data);
            EXPECT_EQ(s.dec.lines, in_lines(base64_reference(text),
                                            maxlen == 0 ? 1024 : static_cast<size_t>(maxlen)))
                << "width " << width << " maxlen " << maxlen << " scalar " << scalar;
        }
    }
    orve::base64_force_scalar(false);
}

// Quoted-printable decoding one line per call, as the character steps define it.
std::string qp_reference(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    auto hexv = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] != '=') {
            out += line[i++];
            continue;
        }
        if (++i == line.size()) return out; // soft line break
        const char d = line[i++];
        if (hexv(d) < 0) {
            out += d;
            continue;
        }
        if (i == line.size()) {
            out += d;
            break;
        }
        const char e = line[i++];
        if (hexv(e) >= 0) {
            out += static_cast<char>(hexv(d) * 16 + hexv(e));
        } else {
            out += d;
            out += e;
        }
    }
    return out + "\r\n";
}

// Lines of escapes, broken escapes, soft breaks and literal runs of every length, with and
// without room for the whole line in `buffer`.
TEST(Decoder, QuotedPrintableLinesAgainstTheCharacterSteps) {
    std::mt19937 rng(2045);
    const std::string chars = "abc =4Fe9g\t\xe9=";
    for (int round = 0; round < 300; ++round) {
        const int32_t maxlen = rng() % 2 ? 1 + static_cast<int32_t>(rng() % 150) : 0;
        stream s(false, ce_quoted_printable, encdec_term_NONE, maxlen);
        std::string want;
        const int lines = 1 + static_cast<int>(rng() % 20);
        for (int l = 0; l < lines; ++l) {
            std::string line(rng() % 120, ' ');
            for (char &c : line) c = chars[rng() % chars.size()];
            if (rng() % 3 == 0) line += rng() % 2 ? "\r\n" : "\n";
            // An empty last call ends the stream without a line end.
            if (!(line.empty() && l + 1 == lines)) want += qp_reference(line);
            // The bytes past the line's end hold escapes and line ends, which a decoder that
            // reads past the end would decode.
            bigvstring b;
            for (size_t k = 0; k < sizeof(b.body); ++k) b.body[k] = "=41\r\n"[k % 5];
            std::memcpy(b.body, line.data(), line.size());
            b.length = static_cast<int32_t>(line.size());
            decode_bigvstring(&b, l + 1 == lines, &s.dec, orve_test::decoded::writer, &s.rec);
        }
        EXPECT_EQ(s.dec.lines, in_lines(want, maxlen == 0 ? 1024 : static_cast<size_t>(maxlen)))
            << "round " << round;
    }
}

} // namespace
