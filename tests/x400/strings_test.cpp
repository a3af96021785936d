// X.400 character classes, the PrintableString escapes and the TeletexString brace form.
#include "x400/strings.h"
#include "x400_support.h"

#include <gtest/gtest.h>

#include <random>

using x400_test::str;
using x400_test::vs;

namespace {

// Passing the counter through unsigned char walks the whole byte range, so bytes from 128 up are
// tested as 128 to 255 and never as negative values. The expected 72 is the 62 letters and digits
// plus the space and nine punctuation marks. The two brackets are counted apart because they are
// what an escape is built from.
TEST(X400Classes, TablesHoldTheirMembers) {
    int plain = 0, brackets = 0;
    for (int c = 0; c < 256; ++c) {
        const int32_t v = x400_is_printablechar(static_cast<unsigned char>(c));
        plain += v == X400_PLAIN_PRINTABLE;
        brackets += v == X400_ESCAPE_BRACKET;
    }
    EXPECT_EQ(plain, 72);
    EXPECT_EQ(brackets, 2);
    // The results are pinned as numbers too: 1 for a bracket, 2 for a plain character and 0 for
    // one outside the set, so the result also serves as a truth value.
    EXPECT_EQ(x400_is_printablechar('('), 1);
    EXPECT_EQ(x400_is_printablechar('?'), 2);
    EXPECT_EQ(x400_is_printablechar(';'), 0);
    EXPECT_EQ(x400_is_printablechar('@'), 0);
    EXPECT_EQ(x400_is_printablechar(200), 0);
    EXPECT_TRUE(x400_is_hexchar('f') && x400_is_hexchar('F') && !x400_is_hexchar('g'));
    EXPECT_TRUE(x400_is_numericchar('0') && !x400_is_numericchar('a'));
    EXPECT_TRUE(x400_is_alphachar('z') && !x400_is_alphachar('1'));
    EXPECT_TRUE(x400_is_alphanumericchar('1') && !x400_is_alphanumericchar('-'));
}

// An empty string passes the printable test. The samples sit on the borders between classes:
// "00fF" is hexadecimal but not numeric, and "ab1" is alphanumeric but not alphabetic.
TEST(X400Classes, StringTests) {
    const vstring ab = vs("a(b)"), empty = vs(""), semi = vs("U;S"), num = vs("0123"),
                  hex = vs("00fF"), alpha = vs("abC"), alnum = vs("ab1");
    EXPECT_TRUE(x400_is_printablestring(&ab));
    EXPECT_TRUE(x400_is_printablestring(&empty));
    EXPECT_FALSE(x400_is_printablestring(&semi));
    EXPECT_TRUE(x400_is_numericstring(&num));
    EXPECT_FALSE(x400_is_numericstring(&hex));
    EXPECT_TRUE(x400_is_hexstring(&hex));
    EXPECT_TRUE(x400_is_alphastring(&alpha));
    EXPECT_FALSE(x400_is_alphastring(&alnum));
    EXPECT_TRUE(x400_is_alphanumericstring(&alnum));
}

// The label may be missing, as in "(7)", and so may the digits, as in "ab()", but the closing
// bracket must be the last character. A digit in the label is not refused outright: "a0(1)" fails
// while "-x9(0)" passes.
TEST(X400Classes, LabelledInteger) {
    const struct {
        const char *text;
        bool ok;
    } cases[] = {{"abc(12)", true}, {"abc(12)x", false}, {"a0(1)", false}, {"(7)", true},
                 {"abc", false},    {"ab()", true},      {"a b(1)", false}, {"-x9(0)", true},
                 {"ab(1a)", false}, {"", false}};
    for (const auto &c : cases) {
        const vstring v = vs(c.text);
        EXPECT_EQ(x400_is_labelledinteger(&v), c.ok) << c.text;
    }
}

// Characters with a letter escape take three places, such as "(a)" for '@'. Others outside the set
// take five, with the code in three decimal digits: a tab is 9 and gives "(009)", a semicolon is
// 59 and gives "(059)".
TEST(X400Printable, EncodesAndDecodes) {
    const struct {
        std::string ascii, printable;
    } cases[] = {{"a(b)", "a(l)b(r)"},
                 {"user@host_1", "user(a)host(u)1"},
                 {"a\tb", "a(009)b"},
                 {"50% off! \"q\"", "50(p) off(b) (q)q(q)"},
                 {";", "(059)"},
                 {std::string(1, '\0'), "(000)"}};
    for (const auto &c : cases) {
        // The length comes from the std::string, not from a terminator, which is what lets the
        // case holding a single zero byte reach the encoder.
        const vstring in = vs(c.ascii);
        vstring enc, back;
        EXPECT_EQ(x400_ascii_to_printablestring(&enc, &in), 1) << c.ascii;
        EXPECT_EQ(str(enc), c.printable);
        EXPECT_TRUE(x400_printablestring_to_ascii(&back, &enc));
        EXPECT_EQ(str(back), c.ascii);
    }
    // The encoder writes its escape letters in lower case, but the decoder must take capitals as
    // well.
    const vstring upper = vs("A(A)B(U)(L)");
    vstring out;
    EXPECT_TRUE(x400_printablestring_to_ascii(&out, &upper));
    EXPECT_EQ(str(out), "A@B_(");
}

TEST(X400Printable, HighBytesAndTheLimit) {
    vstring out;
    // The literal is split because a hex escape takes in as many hex digits as follow it; joined
    // up, the 'b' would become part of the number.
    const vstring high = vs("a\xc8" "b");
    // A byte above 127 has no escape here. It is dropped, the rest is still written, and -1
    // reports the loss.
    EXPECT_EQ(x400_ascii_to_printablestring(&out, &high), -1);
    EXPECT_EQ(str(out), "ab");

    // A source holds at most 256 characters, so plain text alone always fits; an escape at
    // the end is what overflows.
    const vstring long_plain = vs(std::string(255, 'x') + "@");
    // The '@' needs three places after 255 characters, which makes 258 against a limit of 256, so
    // it is left out whole and the result is 0.
    EXPECT_EQ(x400_ascii_to_printablestring(&out, &long_plain), 0);
    EXPECT_EQ(out.length, 255);

    const vstring exact = vs(std::string(256, 'x'));
    EXPECT_EQ(x400_ascii_to_printablestring(&out, &exact), 1);
    EXPECT_EQ(out.length, 256);

    // An escape that does not fit whole is not written, whether or not text follows it.
    for (const char *tail : {";", ";abc"}) {
        const vstring v = vs(std::string(254, 'x') + tail);
        // The escape "(059)" would end at 259. With ";abc" two places are still free, yet nothing
        // after the failed escape is written.
        EXPECT_EQ(x400_ascii_to_printablestring(&out, &v), 0) << tail;
        EXPECT_EQ(str(out), std::string(254, 'x'));
    }
    const vstring cut_and_high = vs(std::string(254, 'x') + "\xc8;");
    // Both problems occur in this text, a high byte and an escape with no room, and -1 takes
    // precedence over 0.
    EXPECT_EQ(x400_ascii_to_printablestring(&out, &cut_and_high), -1);
}

TEST(X400Printable, BadEscapes) {
    vstring out;
    // A closed group that is no known escape is copied through unchanged, and the text after it is
    // still read.
    const vstring bad = vs("ab(x)c");
    EXPECT_FALSE(x400_printablestring_to_ascii(&out, &bad));
    EXPECT_EQ(str(out), "ab(x)c");
    for (const char *t : {"ab(06", "ab(", "ab(a", "ab(0"}) {
        const vstring v = vs(t);
        EXPECT_FALSE(x400_printablestring_to_ascii(&out, &v)) << t;
        // An escape cut off by the end of the text yields nothing, except that "(a" already names
        // its character and gives '@'. The result is false either way.
        EXPECT_EQ(str(out), std::string(t).substr(0, 2) + (std::string(t) == "ab(a" ? "@" : ""))
            << t;
    }
    const vstring twodigit = vs("a(06)b");
    EXPECT_FALSE(x400_printablestring_to_ascii(&out, &twodigit));
    EXPECT_EQ(str(out), "a(06)b");
    // The source may be the destination.
    vstring same = vs("x(a)y");
    EXPECT_TRUE(x400_printablestring_to_ascii(&same, &same));
    EXPECT_EQ(str(same), "x@y");
}

// The fixed seed gives the same texts on each run. Lengths run from 0 to 59; a control character
// grows to five places, so a much larger bound would push texts past 256 and make the encoder
// return 0.
TEST(X400Printable, EveryAsciiTextRoundTrips) {
    std::mt19937 rng(78);
    for (int round = 0; round < 500; ++round) {
        std::string s;
        const int n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) s += static_cast<char>(rng() % 128);
        const vstring in = vs(s);
        vstring enc, back;
        ASSERT_EQ(x400_ascii_to_printablestring(&enc, &in), 1);
        ASSERT_TRUE(x400_is_printablestring(&enc));
        ASSERT_TRUE(x400_printablestring_to_ascii(&back, &enc));
        ASSERT_EQ(str(back), s);
    }
}

// Neighbouring bytes that need escaping share one group of three decimal digits each, so 1 and 2
// become "{001002}". Without the replace flag the result is appended to what the destination
// holds.
TEST(X400Teletex, BraceForm) {
    const std::string bytes = std::string("A") + '\x01' + '\x02' + "B";
    const vstring in = vs(bytes);
    vstring out = vs("old:");
    EXPECT_TRUE(x400_teletexstring_to_ascii(&out, &in, 0));
    EXPECT_EQ(str(out), "old:A{001002}B");
    EXPECT_TRUE(x400_teletexstring_to_ascii(&out, &in, X400_TELETEX_REPLACE));
    EXPECT_EQ(str(out), "A{001002}B");

    vstring back;
    // The last argument is the start position, counted from 1. Decoding replaces the destination,
    // so the second call below leaves no trace of the first.
    EXPECT_TRUE(x400_ascii_to_teletexstring(&back, &out, 1));
    EXPECT_EQ(str(back), bytes);
    // Decoding from a later position.
    EXPECT_TRUE(x400_ascii_to_teletexstring(&back, &out, 2));
    EXPECT_EQ(str(back), bytes.substr(1));

    // Brackets are escaped here although PrintableString contains them: '(' is 40 and gives
    // "{040}". High bytes can be written too, so 0xc8 becomes 200 instead of being dropped.
    const vstring paren = vs("a(b");
    EXPECT_TRUE(x400_teletexstring_to_ascii(&out, &paren, X400_TELETEX_REPLACE));
    EXPECT_EQ(str(out), "a{040}b");
    const vstring high = vs("\x01\x02\xc8");
    EXPECT_TRUE(x400_teletexstring_to_ascii(&out, &high, X400_TELETEX_REPLACE));
    EXPECT_EQ(str(out), "{001002200}");
}

TEST(X400Teletex, BadGroupsAndRoom) {
    vstring out;
    // A group needs three digits for each byte, so "{12}" is copied as it stands and reported.
    const vstring bad = vs("x{12}");
    EXPECT_FALSE(x400_ascii_to_teletexstring(&out, &bad, 1));
    EXPECT_EQ(str(out), "x{12}");
    EXPECT_FALSE(x400_ascii_to_teletexstring(&out, &bad, 2));
    EXPECT_EQ(str(out), "{12}");
    // A group left open at the end still gives its complete bytes, here 65 for 'A', but the result
    // is false.
    const vstring open = vs("a{065");
    EXPECT_FALSE(x400_ascii_to_teletexstring(&out, &open, 1));
    EXPECT_EQ(str(out), "aA");

    // Bytes that do not fit are dropped and reported.
    const vstring many = vs(std::string(100, '\x01'));
    EXPECT_FALSE(x400_teletexstring_to_ascii(&out, &many, X400_TELETEX_REPLACE));
    EXPECT_LE(out.length, 256);
    EXPECT_EQ(out.body[out.length - 1], '}');
    vstring back;
    EXPECT_TRUE(x400_ascii_to_teletexstring(&back, &out, 1));
    // The expected length is taken from the result, so this checks the content of what survived,
    // not how many bytes did.
    EXPECT_EQ(str(back), std::string(static_cast<size_t>(back.length), '\x01'));
}

TEST(X400Teletex, CompareWithThePrintableForm) {
    // The printable form already in dst decodes to the source (case aside): false.
    const vstring src = vs("John@X");
    vstring dst = vs("john(a)x");
    // False here reports a match, not a failed conversion: the text is still appended, with '@'
    // written as "{064}".
    EXPECT_FALSE(x400_teletexstring_to_ascii(&dst, &src, X400_TELETEX_COMPARE));
    EXPECT_EQ(str(dst), "john(a)xJohn{064}X");
    dst = vs("other");
    EXPECT_TRUE(x400_teletexstring_to_ascii(&dst, &src, X400_TELETEX_COMPARE));
    // Under replace, dst is looked at one character shorter.
    dst = vs("john(a)x!");
    // The '!' is the character left out of the comparison. What remains decodes to "john@x" and
    // matches, and the destination is then overwritten.
    EXPECT_FALSE(x400_teletexstring_to_ascii(&dst, &src, X400_TELETEX_COMPARE | X400_TELETEX_REPLACE));
    EXPECT_EQ(str(dst), "John{064}X");
}

} // namespace
