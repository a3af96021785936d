// 8-bit checks: every mode on short and long values, the cut of the expansion at the capacity,
// and a differential run against a byte-at-a-time model of the rule.
#include "support/cs_fixtures.h"
#include "os/eightbit.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using orve_test::cs;
using orve_test::text;

// Runs the check on a copy with a capacity of 256 and returns the text as the check left it, since
// the value is changed in place.
std::string check(const std::string &in, int32_t mode, bool *found) {
    vstring v = cs<256>(in);
    *found = check_for_8bit(&v, mode);
    return text(v);
}

TEST(EightBit, ModesOnOneByte) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        int32_t mode;
        std::string want;
        bool found;
    };
    // Mode 0 only tests, -1 subtracts 128, -2 drops the byte, -32 to -126 put the character -mode
    // in its place, and 32 to 126 write that character and two hex digits, low digit first. So
    // 0xE9 becomes "i" with -1, "*" with -42 and "=9E" with 61, as 61 is "=".
    const Case cases[] = {
        {"caf\xE9!", 0, "caf\xE9!", true},
        {"plain text", 0, "plain text", false},
        {"caf\xE9", -1, "cafi", true}, // 0xE9 - 128 = 0x69
        {"\x80\xFF", -1, "\x00\x7F"s, true},
        {"a\xE9"
         "b\xFF"
         "c",
         -2, "abc", true},
        {"\xE9\xE8\xFF", -2, "", true},
        {"x\xE9y", -42, "x*y", true},
        {"x\xE9y", -36, "x$y", true},
        {"\xC3\xA9", -126, "~~", true},
        {"caf\xE9!", 61, "caf=9E!", true}, // low digit first
        {"\x80\xFF\xA0", 61, "=08=FF=0A", true},
        {"\xE9", 36, "$9E", true},
        {"\xE9", 126, "~9E", true},
        {"\xE9", 32, " 9E", true},
        // Values outside the table change nothing but still report.
        {"a\xE9", -31, "a\xE9", true},
        {"a\xE9", -3, "a\xE9", true},
        {"a\xE9", 1, "a\xE9", true},
        {"a\xE9", 31, "a\xE9", true},
        {"a\xE9", 127, "a\xE9", true},
        {"a\xE9", -127, "a\xE9", true},
        {"abc", 61, "abc", false},
        {"abc", -2, "abc", false},
    };
    for (const Case &c : cases) {
        bool found = false;
        EXPECT_EQ(check(c.in, c.mode, &found), c.want) << "mode " << c.mode;
        EXPECT_EQ(found, c.found) << "mode " << c.mode;
    }
    for (int32_t mode : {0, -1, -2, -42, 61, 5}) {
        // Starts as true so that a check which failed to report anything would be noticed on the
        // empty value.
        bool found = true;
        EXPECT_EQ(check("", mode, &found), "");
        EXPECT_FALSE(found) << mode;
    }
}

TEST(EightBit, TestModeFindsEveryPosition) {
    // The lengths lie on both sides of 8 and 16, where a scan that takes several bytes at a time
    // would go wrong at its tail, and reach the full capacity of 256.
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 256u}) {
        for (size_t at = 0; at < len; ++at) {
            std::string s(len, 'q');
            // 0x80 is the smallest 8-bit value: only the top bit is set.
            s[at] = '\x80';
            bool found = false;
            check(s, 0, &found);
            EXPECT_TRUE(found) << len << " at " << at;
        }
    }
    // The 8-bit byte is character 1024, the last one that fits.
    bigvstring big = cs<1024>(std::string(1023, 'q') + "\xFE");
    EXPECT_TRUE(bigcheck_for_8bit(&big, nullptr, 0));
    big = cs<1024>(std::string(1024, 'q'));
    EXPECT_FALSE(bigcheck_for_8bit(&big, nullptr, 0));
    // 8-bit only in the last character of the last overflow node.
    bigvstringl n2{}, n1{};
    n1.link = &n2;
    n1.val = cs<1024>(std::string(1024, 'r'));
    n2.val = cs<1024>(std::string(500, 's') + "\x81");
    EXPECT_TRUE(bigcheck_for_8bit(&big, &n1, 0));
    // The 0x81 is still in the buffer at index 500, but a length of 500 puts it outside the value,
    // so it must not be found.
    n2.val.length = 500;
    EXPECT_FALSE(bigcheck_for_8bit(&big, &n1, 0));
}

TEST(EightBit, ExpansionIsCutAtTheCapacity) {
    // 200 characters, 30 of them 8-bit: 260 after expansion, cut to 256.
    std::string in = std::string(170, 'a') + std::string(30, '\xE9');
    bool found = false;
    std::string out = check(in, 36, &found);
    EXPECT_TRUE(found);
    std::string want = std::string(170, 'a');
    // 170 characters and 28 triplets make 254, which leaves room for two more. The 29th triplet is
    // therefore cut in its middle and only "$9" remains.
    for (int i = 0; i < 28; ++i) want += "$9E";
    want += "$9";
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.size(), 256u);
    // 8-bit bytes spread through the text: what lies past 256 is lost, the front is exact.
    std::string spread;
    for (int i = 0; i < 100; ++i) spread += (i % 4 == 0) ? '\xA5' : 'k';
    std::string front;
    for (int i = 0; i < 100; ++i) front += (i % 4 == 0) ? std::string("=5A") : std::string("k");
    out = check(spread, 61, &found);
    EXPECT_EQ(out, front); // 100 + 2 * 25 = 150, no cut
    // The worst case: 256 bytes would need 768 characters. 86 triplets are 258 characters, enough
    // to cut the expected 256 from.
    std::string full(256, '\xF0');
    out = check(full, 61, &found);
    std::string triplets;
    for (int i = 0; i < 86; ++i) triplets += "=0F";
    EXPECT_EQ(out, triplets.substr(0, 256));
}

TEST(EightBit, LongValuesTreatEachStringOnItsOwn) {
    bigvstring head = cs<1024>("x\xE9y");
    bigvstringl n2{}, n1{};
    n1.link = &n2;
    n1.val = cs<1024>("plain");
    // Every string of the chain has its own capacity. 1000 characters leave room for 24, which is
    // exactly eight triplets; the other twelve are lost and don't move on to another node.
    n2.val = cs<1024>(std::string(1000, 'z') + std::string(20, '\xC4'));
    EXPECT_TRUE(bigcheck_for_8bit(&head, &n1, 61));
    EXPECT_EQ(text(head), "x=9Ey");
    EXPECT_EQ(text(n1.val), "plain");
    std::string want = std::string(1000, 'z');
    for (int i = 0; i < 8; ++i) want += "=4C";
    EXPECT_EQ(text(n2.val), want); // 1000 + 60 cut to 1024
    head = cs<1024>("clean");
    n2.val = cs<1024>("\xC4\xC4");
    // One 8-bit byte anywhere in the chain makes the result true, although the head and the first
    // node hold none. Dropping both bytes leaves the last node empty, so the same call then finds
    // nothing.
    EXPECT_TRUE(bigcheck_for_8bit(&head, &n1, -2));
    EXPECT_EQ(n2.val.length, 0);
    EXPECT_FALSE(bigcheck_for_8bit(&head, &n1, -2));
    EXPECT_FALSE(bigcheck_for_8bit(&head, nullptr, 0));
}

// The byte-at-a-time rule, written out plainly.
std::string model(const std::string &in, int32_t mode, size_t cap, bool *found) {
    static const char hex[] = "0123456789ABCDEF";
    *found = false;
    std::string out;
    // The loop variable must be unsigned: with a signed char each value would be below 128 and
    // nothing would count as 8-bit.
    for (unsigned char c : in) {
        if (c < 128) {
            out += static_cast<char>(c);
            continue;
        }
        *found = true;
        if (mode == -1)
            out += static_cast<char>(c - 128);
        else if (mode == -2)
            ;
        else if (mode <= -32 && mode >= -126)
            out += static_cast<char>(-mode);
        else if (mode >= 32 && mode <= 126)
            out += std::string{static_cast<char>(mode), hex[c & 15], hex[c >> 4]};
        else
            out += static_cast<char>(c);
    }
    // The model expands without a limit and cuts once at the end, which must give the same text as
    // an expansion that stops at the capacity.
    if (out.size() > cap) out.resize(cap);
    return out;
}

TEST(EightBit, AgreesWithByteModel) {
    // The fixed seed makes each run use the same values, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(12345);
    // 5 and -200 lie outside the table and must leave the text alone while still reporting 8-bit
    // bytes.
    const int32_t modes[] = {0, -1, -2, -42, -126, 32, 61, 126, 5, -200};
    for (int round = 0; round < 3000; ++round) {
        const bool big = round % 3 == 0;
        const size_t cap = big ? 1024 : 256;
        // The modulus is cap + 1, so both an empty and a completely full value can occur.
        const size_t len = rng() % (cap + 1);
        const unsigned density = rng() % 5; // 0: none, up to roughly every other byte
        std::string s(len, ' ');
        for (char &c : s) {
            unsigned r = rng();
            // One byte in 2 * (5 - density) + 1 gets the top bit: one in 9 at density 1, one in 3
            // at density 4. The value comes from the bits above the lowest eight; plain bytes stay
            // between 32 and 126.
            c = static_cast<char>(density && r % (2 * (5 - density) + 1) == 0 ? 128 + (r >> 8) % 128
                                                                              : 32 + (r >> 8) % 95);
        }
        const int32_t mode = modes[rng() % std::size(modes)];
        bool want_found = false;
        std::string want = model(s, mode, cap, &want_found);
        bool found;
        std::string got;
        if (big) {
            bigvstring v = cs<1024>(s);
            found = bigcheck_for_8bit(&v, nullptr, mode);
            got = text(v);
        } else {
            vstring v = cs<256>(s);
            found = check_for_8bit(&v, mode);
            got = text(v);
        }
        ASSERT_EQ(found, want_found) << "round " << round << " mode " << mode;
        ASSERT_EQ(got, want) << "round " << round << " mode " << mode << " len " << len;
    }
}

} // namespace
