// xtext decoding and encoding in every mode, and single UTF-8 sequences.
#include "support/cs_fixtures.h"
#include "core/xtext.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cuchar>
#include <locale.h>
#include <string>

namespace {

using orve_test::cs;
using orve_test::text;

std::string encode(const std::string &in, int32_t limit, int32_t mode) {
    vstring src = cs<256>(in), dst;
    EXPECT_TRUE(encode_xtext(&dst, &src, limit, mode));
    return text(dst);
}

TEST(Xtext, Decode) {
    struct Case {
        const char *in;
        const char *want;
        bool ok;
    };
    const Case cases[] = {
        {"a+2Bb", "a+b", true},
        {"a+2bb", "a+b", true}, // lower-case digits accepted
        {"a+ZZ", "a", false},   // bad digits count as 0; the byte 0 is dropped
        {"a+4", "a", false},    // ends inside an escape
        {"a+", "a", false},
        {"a+0Ab", "ab", true}, // a decoded line feed is dropped
        {"+7E+7F", "~", true}, // 127 is dropped too
        {"+G1x", "x", false},
        {"+=1", "", false},           // "=" is no hexadecimal digit
        {"x\x01y\xE9z", "xyz", true}, // raw bytes outside 32..126 are dropped
        {"Bob@Big-Box.COM", "Bob@Big-Box.COM", true},
        {"", "", true},
    };
    for (const Case &c : cases) {
        vstring src = cs<256>(c.in), dst;
        EXPECT_EQ(decode_xtext(&dst, &src), c.ok) << c.in;
        EXPECT_EQ(text(dst), c.want) << c.in;
        bigvstring bsrc = cs<1024>(c.in), bdst;
        EXPECT_EQ(bigdecode_xtext(&bdst, &bsrc), c.ok) << c.in;
        EXPECT_EQ(text(bdst), c.want) << c.in;
    }
    // The long form keeps 1024 characters; the source may be the destination.
    std::string many;
    for (int i = 0; i < 340; ++i) many += "+41";
    many += std::string(4, 'b');
    bigvstring b = cs<1024>(many);
    EXPECT_TRUE(bigdecode_xtext(&b, &b));
    EXPECT_EQ(text(b), std::string(340, 'A') + "bbbb");
    vstring v = cs<256>("x+2By");
    EXPECT_TRUE(decode_xtext(&v, &v));
    EXPECT_EQ(text(v), "x+y");
}

TEST(Xtext, EncodeExamples) {
    struct Case {
        const char *in;
        int32_t limit;
        int32_t mode;
        const char *want;
    };
    const Case cases[] = {
        {"a+b=c", 256, 0, "a+2Bb+3Dc"},
        {"rfc822;user+x@host", 256, 1, "user+2Bx@host"},
        {"RFC822;user", 256, 1, "user"},
        {"rfc822;a b@c d", 256, 2, "rfc822;a+20b@c d"},
        {"RfC822;a\tb@c\td", 256, 2, "RfC822;a+09b@c\td"},
        {"a b@c d", 256, 2, "a+20b@c+20d"},               // no prefix: mode 2 never switches
        {"a b@c d", 256, 3, "a+20b@c d"},                 // mode 3 given directly switches
        {"rfc822;a b@c d", 256, 7, "rfc822;a+20b@c+20d"}, // other modes: no prefix rule
        {"rfc822;x", 256, 0, "rfc822;x"},
        {"\"x@y\" z@w v", 256, 3, "\"x@y\"+20z@w v"}, // an "@" inside quotes is not counted
        {"a\\\"@b c", 256, 3, "a+5C\"@b c"},          // an escaped quote does not open quotes
        {"a@b c\\d+e", 256, 3, "a@b c\\d+e"},         // after the switch only controls escape
        {"a=b \t\x01\x7F\xE9", 256, 1, "a=b \t+01+7F+E9"},
        {"u@h,x.y:z;%!'", 256, 5, "u+40h+2Cx+2Ey+3Az+3B+25+21+27"},
        {"a\tb c=d", 256, 4, "a\tb c=d"},
        {"abcdef", 5, 0, "abcde"},
        {"a+bc", 4, 0, "a+2B"},  // b and c no longer fit
        {"ab+c", 3, 0, "abc"},   // the escape does not fit, the c after it does
        {"a+bc", -4, 0, "a+2B"}, // a negative limit counts as its absolute value
        {"abc", 0, 0, ""},
        {"abc", INT32_MIN, 0, "abc"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(encode(c.in, c.limit, c.mode), c.want)
            << c.in << " limit " << c.limit << " mode " << c.mode;

    // The output never passes 256 characters, whatever the limit.
    EXPECT_EQ(encode(std::string(256, 'a'), 1000, 0), std::string(256, 'a'));
    std::string pluses;
    for (int i = 0; i < 85; ++i) pluses += "+2B";
    EXPECT_EQ(encode(std::string(200, '+'), 1000, 0), pluses); // the 86th escape does not fit
    vstring same = cs<256>("a b");
    EXPECT_TRUE(encode_xtext(&same, &same, 256, 0));
    EXPECT_EQ(text(same), "a+20b");
}

// Which printable characters (and blank, TAB) each mode escapes.
TEST(Xtext, EscapeSetsPerMode) {
    struct Case {
        int32_t mode;
        const char *escaped;
    };
    const Case cases[] = {
        {0, " \"\\+<>(){}[]='\t"},  {1, "\"\\+<>()'"}, {2, " \\+(\t"},  {3, " \\+(\t"}, {4, ""},
        {5, "\"\\+<>()[]'%@!,.:;"}, {6, " \\+(\t"},    {-1, " \\+(\t"},
    };
    for (const Case &c : cases) {
        std::string escaped;
        for (int ch = 1; ch < 127; ++ch) {
            if (ch < 32 && ch != '\t') continue;
            std::string one(1, static_cast<char>(ch));
            std::string out = encode(one, 256, c.mode);
            if (out != one) {
                EXPECT_EQ(out.size(), 3u) << "mode " << c.mode << " char " << ch;
                escaped += one;
            }
        }
        std::string want = c.escaped;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(escaped, want) << "mode " << c.mode;
        // Other controls, 127 and every 8-bit byte are always escaped.
        for (int ch : {0, 1, 10, 13, 31, 127, 128, 255})
            EXPECT_EQ(encode(std::string(1, static_cast<char>(ch)), 256, c.mode).size(), 3u)
                << "mode " << c.mode << " char " << ch;
    }
}

bool is_upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// RFC 3461: xtext = *( xchar / hexchar ); xchar is "!" to "~" except "+" and "="; hexchar is
// "+" and two upper-case hexadecimal digits.
bool is_rfc3461_xtext(const std::string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '+') {
            if (i + 2 >= s.size()) return false;
            if (!is_upper_hex(s[i + 1]) || !is_upper_hex(s[i + 2])) return false;
            i += 2;
        } else if (c < 33 || c > 126 || c == '=') {
            return false;
        }
    }
    return true;
}

TEST(Xtext, Rfc3461FormAndRoundTrip) {
    // Every printable ASCII character survives encoding in mode 0 and decoding.
    std::string printable;
    for (int c = 32; c <= 126; ++c) printable += static_cast<char>(c);
    std::string enc = encode(printable, 256, 0);
    EXPECT_TRUE(is_rfc3461_xtext(enc)) << enc;
    vstring e = cs<256>(enc), d;
    EXPECT_TRUE(decode_xtext(&d, &e));
    EXPECT_EQ(text(d), printable);
    // Mode 0 writes valid xtext for every byte.
    for (int c = 0; c < 256; ++c)
        EXPECT_TRUE(is_rfc3461_xtext(encode(std::string(1, static_cast<char>(c)), 256, 0))) << c;
    // The parameter values of the RFC's sample dialogue need no escapes.
    EXPECT_EQ(encode("QQ314159", 256, 0), "QQ314159");
    EXPECT_EQ(encode("rfc822;Bob@Big-Box.COM", 256, 0), "rfc822;Bob@Big-Box.COM");
    EXPECT_EQ(encode("rfc822;Bob@Big-Box.COM", 256, 1), "Bob@Big-Box.COM");
}

// The minimal form escapes exactly what RFC 3461 requires (bytes outside "!".."~", "+" and
// "="), is valid xtext for every byte, and decodes back to the bytes it was given.
TEST(Xtext, MinimalFormEscapesOnlyWhatXtextRequires) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"x400;/C=US/S=Smith/", "x400;/C+3DUS/S+3DSmith/"},
        {"utf-8;caf\\x{E9}@x.example", "utf-8;caf\\x{E9}@x.example"}, // an RFC 6533 utf-8-addr-xtext
        {"a+b c\x7f\xc3\xa9", "a+2Bb+20c+7F+C3+A9"},
        {"\"(<[{'}]>)\"", "\"(<[{'}]>)\""},
        {"", ""},
    };
    for (const auto &r : rows) EXPECT_EQ(orve::xtext_form(r.in), r.out) << r.in;
    for (int c = 0; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        const std::string enc = orve::xtext_form(one);
        EXPECT_TRUE(is_rfc3461_xtext(enc)) << c;
        vstring e = cs<256>(enc), d;
        EXPECT_TRUE(decode_xtext_8bit(&d, &e));
        if (c >= 32 && c != 127) {
            EXPECT_EQ(text(d), one) << c; // controls and DEL are dropped by every decoder
        }
    }
}

int32_t getutf8(const std::string &bytes, int32_t *pos) {
    return util_getutf8(bytes.data(), static_cast<int32_t>(bytes.size()), pos);
}

TEST(Utf8, Statuses) {
    struct Case {
        std::string bytes;
        int32_t pos;
        int32_t want;
        int32_t want_pos;
    };
    const Case cases[] = {
        {"\xC3\xA9", 1, 0xE9, 3},
        {"\xC3", 1, UTF8_TRUNCATED, 2},
        {"\xE2\x82", 1, UTF8_TRUNCATED, 2},
        {"x\xF0\x9F\x98", 2, UTF8_TRUNCATED, 3},
        {"\x80", 1, UTF8_STRAY_CONTINUATION, 2},
        {"a\xBF", 2, UTF8_STRAY_CONTINUATION, 3},
        {"\xFF", 1, UTF8_BAD_LEAD, 2},
        {"\xFE", 1, UTF8_BAD_LEAD, 2},
        {"ab", 3, UTF8_END, 3},
        {"", 1, UTF8_END, 1},
        {"ab", 0, UTF8_END, 0}, // a position below 1 reads nothing
        {"ab", -7, UTF8_END, -7},
        {"A", 1, 'A', 2},
        {std::string(1, '\0'), 1, 0, 2},
        // a following byte that is not 10xxxxxx: -2 and the "<" or "A" is read afresh
        {"\xC3\x41", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xC3<", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xE2\x82<", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xE2<", 1, UTF8_STRAY_CONTINUATION, 2}, // before the end, not cut off
        // over-long forms, surrogates and values above U+10FFFF
        {"\xE0\x80\x80", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xF0\x8F\xBF\xBF", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xED\xA0\x80", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xF4\x90\x80\x80", 1, UTF8_STRAY_CONTINUATION, 2},
        {"\xED\x9F\xBF", 1, 0xD7FF, 4},
        {"\xF4\x8F\xBF\xBF", 1, 0x10FFFF, 5},
        // leads that never begin a character
        {"\xC0\x80", 1, UTF8_BAD_LEAD, 2},
        {"\xC1\xBF", 1, UTF8_BAD_LEAD, 2},
        {"\xF5\x80\x80\x80", 1, UTF8_BAD_LEAD, 2},
        {"\xF8\x88\x80\x80\x80", 1, UTF8_BAD_LEAD, 2},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", 1, UTF8_BAD_LEAD, 2},
    };
    for (const Case &c : cases) {
        int32_t pos = c.pos;
        EXPECT_EQ(getutf8(c.bytes, &pos), c.want) << "case at pos " << c.pos;
        EXPECT_EQ(pos, c.want_pos) << "case at pos " << c.pos;
    }
    // A walk over mixed text (bytes as Python's str.encode('utf-8') gives them).
    std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    int32_t pos = 1;
    for (int32_t want : {0x61, 0xE9, 0x20AC, 0x1F600, UTF8_END})
        EXPECT_EQ(getutf8(mixed, &pos), want);
    EXPECT_EQ(pos, 11);
}

// Every Unicode scalar value, encoded by glibc's strict UTF-8 converter, decodes to itself.
TEST(Utf8, AgreesWithGlibcOnValidInput) {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
    locale_t old = uselocale(loc);
    int mismatches = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char buf[8];
        std::mbstate_t st{};
        size_t n = std::c32rtomb(buf, cp, &st);
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 4u);
        // Make sure glibc reads the bytes back as the same value (a strict decode).
        char32_t back = 0;
        std::mbstate_t st2{};
        ASSERT_EQ(std::mbrtoc32(&back, buf, n, &st2), cp == 0 ? 0u : n);
        ASSERT_EQ(back, cp);
        int32_t pos = 1;
        int32_t got = util_getutf8(buf, static_cast<int32_t>(n), &pos);
        if (got != static_cast<int32_t>(cp) || pos != static_cast<int32_t>(n) + 1) {
            if (++mismatches < 5)
                ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " gave " << got;
        }
    }
    EXPECT_EQ(mismatches, 0);
    uselocale(old);
    freelocale(loc);
}

} // namespace
