// Number scanners and formatters: getnum's signs, separators, chained radix form, option bits
// and overflow; getreal's eight significant digits, exponent letters and range; getstr; the
// padding of catinteger and catunsigned; catreal's digits, carry and layout.
#include "support/cs_fixtures.h"
#include "core/numbers.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using orve_test::vs;

using orve_test::text;

using orve::byte_set_of;

constexpr orve::byte_set comma = byte_set_of(",");
constexpr orve::byte_set blank = byte_set_of(" ");
constexpr orve::byte_set none{};

struct num_case {
    const char *line;
    int32_t pos; // position word, option bits included
    bool ok;
    int32_t val; // expected value; 999 marks "unchanged"
    int32_t end; // position afterwards
};

TEST(Getnum, Table) {
    constexpr int32_t untouched = 999;
    const num_case cases[] = {
        {"  42,x", 1, true, 42, 6}, // blanks skipped, the comma consumed
        {"42x", 1, false, 42, 4},   // stored, but ended by a non-terminator
        {"42", 1, true, 42, 3},     // the end of the line ends it whatever terms holds
        {"--5", 1, true, 5, 4},     // any number of signs
        {"-+5", 1, true, -5, 4},
        {"-+-5", 1, true, 5, 5},
        {"-5", 1 + 512, false, 0, 2}, // signs forbidden: stops at '-', no digits
        {"16%ff", 1, true, 255, 6},
        {"16%FF", 1, true, 255, 6},
        {"2%11111111", 1, true, 255, 11},
        {"2%10%11", 1, true, 3, 8},        // 10 in base 2 is the radix of 11
        {"16%ff", 1 + 1024, false, 16, 4}, // radix form forbidden: stops at '%'
        {"1%0", 1, false, untouched, 4},   // radix 1
        {"37%1", 1, false, untouched, 5},  // radix 37
        {"-16%10", 1, true, -16, 7},       // a negative radix: 1 * -16 + 0
        {"1_000_000", 1, true, 1000000, 10},
        {"2147483647", 1, true, 2147483647, 11},
        {"-2147483647", 1, true, -2147483647, 12},
        {"2147483648", 1, false, untouched, 11},
        {"36%zik0zj", 1, true, 2147483647, 10},
        {"36%zik0zk", 1, false, untouched, 10},
        {"", 1, false, untouched, 1},
        {"   ", 1, false, untouched, 4},
        {",", 1, true, 0, 2},                 // no digits: 0
        {"ab 7", 3 + 512 + 1024, true, 7, 5}, // both option bits are cleared from *pos
        {"7", 0, true, 7, 2},                 // a position below 1 reads from the start
    };
    for (const num_case &c : cases) {
        vstring line = vs(c.line);
        int32_t pos = c.pos;
        int32_t val = untouched;
        EXPECT_EQ(getnum(&line, &pos, &val, comma), c.ok) << c.line;
        EXPECT_EQ(val, c.val) << c.line;
        EXPECT_EQ(pos, c.end) << c.line;
    }
}

TEST(Getnum, SuccessiveFieldsAndTerminators) {
    vstring line = vs("10, 20 ,0x");
    int32_t pos = 1, a = 0, b = 0, c = 0;
    EXPECT_TRUE(getnum(&line, &pos, &a, comma));
    EXPECT_TRUE(getnum(&line, &pos, &b, byte_set_of(" ")));
    EXPECT_EQ(pos, 8);
    EXPECT_TRUE(getnum(&line, &pos, &c, comma)); // an empty field reads as 0
    EXPECT_EQ(c, 0);
    EXPECT_FALSE(getnum(&line, &pos, &c, comma)); // "0x": 'x' is no terminator
    EXPECT_EQ(c, 0);
    EXPECT_EQ(pos, 11);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 20);
    // An empty terminator set accepts only the end of the line.
    vstring whole = vs("123");
    pos = 1;
    EXPECT_TRUE(getnum(&whole, &pos, &a, none));
    vstring trailing = vs("123 ");
    pos = 1;
    EXPECT_FALSE(getnum(&trailing, &pos, &a, none));
}

TEST(Getreal, Table) {
    struct Case {
        const char *line;
        bool ok;
        double val; // NaN marks "unchanged"
    };
    const double untouched = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"1.5", true, 1.5},
        {"-2.5e3", true, -2500.0},
        {"1e5", true, 100000.0},
        {"1E-2", true, 0.01},
        {"7d+1", true, 70.0},
        {"3Q2", true, 300.0},
        {"1e", false, untouched},
        {"1e x", false, untouched},
        {"1e39", false, untouched},  // too large
        {"1e-38", false, untouched}, // too small
        {"1.6e38", true, 1.6e38},
        {"1.7e38", false, untouched}, // log10(1.7e38) = 38.23045 is past the limit
        {"2e-38", true, 2e-38},
        {".5", true, 0.5},
        {"123456789", true, 123456780.0}, // only eight digits count
        {"1.23456789", true, 1.2345678},
        {"1_000.2_5", true, 1000.25},
        {"--3", true, 3.0},
        {"0.000", true, 0.0},
        {"-0", true, 0.0},
        {"1e16%a", true, 1e10}, // the exponent is read with getnum
        {"5e2147483647", false, untouched},
        {"123456789012e2147483647", false, untouched}, // exponent arithmetic stays in range
        {"1e-2147483647", false, untouched},
        {"2.5x", false, 2.5}, // value stored, but 'x' is no terminator
        {"2.5,", true, 2.5},
        {"", false, untouched},
    };
    for (const Case &c : cases) {
        vstring line = vs(c.line);
        int32_t pos = 1;
        double val = untouched;
        EXPECT_EQ(getreal(&line, &pos, &val, comma), c.ok) << c.line;
        if (std::isnan(c.val)) {
            EXPECT_TRUE(std::isnan(val)) << c.line << " stored " << val;
        } else {
            EXPECT_DOUBLE_EQ(val, c.val) << c.line;
        }
    }
}

TEST(Getreal, StopsAfterTerminatorForTheNextField) {
    vstring line = vs(" 2.5e1,x");
    int32_t pos = 1;
    double v = 0;
    EXPECT_TRUE(getreal(&line, &pos, &v, comma));
    EXPECT_EQ(v, 25.0);
    EXPECT_EQ(pos, 8);
    vstring plain = vs("0.25 rest");
    pos = 1;
    EXPECT_TRUE(getreal(&plain, &pos, &v, blank));
    EXPECT_EQ(v, 0.25);
    EXPECT_EQ(pos, 6);
}

TEST(Getstr, WordsUpToTerminator) {
    vstring line = vs("  ab cd");
    vstring word = vs("old");
    int32_t pos = 1;
    getstr(&line, &pos, &word, blank);
    EXPECT_EQ(text(word), "ab");
    EXPECT_EQ(pos, 6); // at the c
    getstr(&line, &pos, &word, blank);
    EXPECT_EQ(text(word), "cd");
    EXPECT_EQ(pos, 8);
    getstr(&line, &pos, &word, blank);
    EXPECT_EQ(text(word), "");
}

TEST(Catinteger, PadsBasesAndSigns) {
    struct Case {
        int32_t x, base, pad;
        const char *want;
    };
    const Case cases[] = {
        {255, 16, 0, "0ff"},
        {255, 16, 4, "00ff"},
        {255, 16, 2, "ff"},
        {255, 16, 1, "0ff"},
        {255, 16, -3, " ff"},
        {255, 16, -5, "   ff"},
        {-42, 10, 6, "-00042"},
        {-42, 10, -6, "   -42"},
        {-42, 10, 2, "-42"},
        {7, 1, 0, "7"},
        {7, 37, 0, "7"},
        {7, -1, 0, "7"},
        {5, -2, 0, "101"},
        {-3, -2, 0, "1101"},
        {0, 10, 0, "0"},
        {0, 16, 3, "000"},
        {35, 36, 0, "0z"},
        {-35, 36, 0, "-0z"},
        {-2147483647 - 1, 10, 0, "-2147483648"},
        {-2147483647 - 1, 2, 0, "-10000000000000000000000000000000"},
        {2147483647, 36, 0, "0zik0zj"},
        {-10, -10, 0, "10"},
        {100, 8, 0, "144"},
    };
    for (const Case &c : cases) {
        vstring out = vs("=");
        catinteger(&out, c.x, c.base, c.pad);
        EXPECT_EQ(text(out), std::string("=") + c.want) << c.x << " " << c.base << " " << c.pad;
    }
}

TEST(Catinteger, CapacityAndWidePads) {
    vstring out;
    initstring(&out, std::string(254, 'x').data(), 254);
    catinteger(&out, 12345, 10, 0);
    EXPECT_EQ(out.length, 256);
    EXPECT_EQ(text(out).substr(254), "12");
    out.length = 0;
    catinteger(&out, 1, 10, -2147483647 - 1); // a huge pad fills the string, then stops
    EXPECT_EQ(out.length, 256);
    EXPECT_EQ(out.body[255], ' ');

    bigvstring big;
    big.length = 0;
    bigcatinteger(&big, -7, 10, 600);
    EXPECT_EQ(big.length, 600);
    EXPECT_EQ(big.body[0], '-');
    EXPECT_EQ(big.body[599], '7');

    hugevstring huge;
    huge.length = 0;
    hugecatinteger(&huge, 9, 10, 1000); // formatted in a vstring: cut at 256
    EXPECT_EQ(huge.length, 256);
}

TEST(Catunsigned, Bases) {
    struct Case {
        uint32_t x;
        int32_t base, pad;
        const char *want;
    };
    const Case cases[] = {
        {4294967295u, 16, 0, "0ffffffff"},
        {4294967295u, 10, 0, "4294967295"},
        {4294967295u, -2, 0, "4294967295"}, // a negative base becomes 10
        {8, 2, 6, "001000"},
        {10, 16, -3, "  a"},
        {0, 36, 0, "0"},
    };
    for (const Case &c : cases) {
        vstring out;
        out.length = 0;
        catunsigned(&out, c.x, c.base, c.pad);
        EXPECT_EQ(text(out), c.want) << c.x << " " << c.base;
    }
    bigvstring big;
    big.length = 0;
    bigcatunsigned(&big, 255, 16, 0);
    EXPECT_EQ(text(big), "0ff");
}

TEST(Catreal, DigitsCarryAndLayout) {
    struct Case {
        double x;
        int32_t n, r, i;
        const char *want;
    };
    const Case cases[] = {
        {1234.5, 6, 3, 6, "1.2345E3"},   {0.05, 6, 3, 6, "50.0E-3"},
        {1.0e10, 6, 3, 6, "10.0E9"},     {123456, 6, 3, 6, "123456"},
        {1234567, 6, 3, 6, "1.23457E6"}, {0.5, 6, 3, 6, "0.5"},
        {2.5, 6, 3, 6, "2.5"},           {42, 6, 3, 6, "42"},
        {1.0e-5, 6, 3, 6, "10.0E-6"},    {0, 6, 3, 6, "0"},
        {-2.5, 6, 3, 6, "-2.5"},         {99.96, 3, 3, 6, "100"},
        {123, 2, 1, 4, "120"},           {0.00025, 4, 6, 6, "250.0E-6"},
        {1500, 4, 6, 6, "1500"},         {9.99, 2, 1, 4, "10"},
        {0.999, 2, 3, 6, "1"},           {1.0, 0, 0, -1, "1"}, // defaults 32, 1, 4
        {12345, 6, 1, 4, "1.2345E4"},    {1e38, 6, 3, 6, "100.0E36"},
        {-1e-30, 3, 3, 6, "-1.0E-30"},   {0.1, 6, 1, 4, "0.1"},
    };
    for (const Case &c : cases) {
        vstring out;
        out.length = 0;
        catreal(&out, &c.x, c.n, c.r, c.i);
        EXPECT_EQ(text(out), c.want) << c.x << " n " << c.n << " r " << c.r << " i " << c.i;
    }
}

TEST(Catreal, ExtremeValuesEnd) {
    struct Case {
        double x;
        int32_t r;
        const char *want;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::infinity(), 1, "inf"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
        {std::numeric_limits<double>::max(), 3, "179.769E306"},
        {std::numeric_limits<double>::denorm_min(), 1, "4.94066E-324"},
    };
    for (const Case &c : cases) {
        vstring out;
        out.length = 0;
        catreal(&out, &c.x, 6, c.r, 4);
        EXPECT_EQ(text(out), c.want);
    }
    bigvstring big;
    big.length = 0;
    double v = 2.5;
    bigcatreal(&big, &v, 6, 3, 6);
    EXPECT_EQ(text(big), "2.5");
}

} // namespace
