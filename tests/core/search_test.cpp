// Searching: byte positions with repeat counts in the length word, quoted strings, reverse
// search, case-blind pattern search in strings and across the parts of long values.
#include "support/cs_fixtures.h"
#include "core/search.h"
#include "core/longvalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using orve_test::cs;
using orve_test::long_value;

// The caller adds n units to the length word to ask for match n + 1. The answer is that match's
// position less n, or the plain length plus 1, with nothing taken off, when there are too few
// matches.
TEST(Vindex, RepeatCountGivesLaterOccurrenceLessTheMatchesAndRestoresLength) {
    struct Case {
        const char *text;
        char ch;
        int repeat; // n added to the length word as n * unit
        int want;
    };
    const Case cases[] = {
        {"250 2.1.0 Ok", ' ', 0, 4},
        {"250 2.1.0 Ok", ' ', 1, 9},  // 10 minus 1
        {"250 2.1.0 Ok", ' ', 2, 13}, // no third blank
        {"a b c", ' ', 1, 3},
        {"", ' ', 0, 1},
        {"", ' ', 3, 1},
        {"xxx", 'x', 2, 1}, // third x at 3, minus 2
        {"abc", 'z', 0, 4},
    };
    // Each case runs through both string sizes with the unit that belongs to each. The length is
    // compared afterwards because a count left in it would spoil the next use of the string.
    for (const Case &c : cases) {
        vstring v = cs<256>(c.text);
        int32_t len = v.length;
        v.length += c.repeat * VINDEX_REPEAT_UNIT;
        EXPECT_EQ(vindex(&v, c.ch), c.want) << c.text << " n=" << c.repeat;
        EXPECT_EQ(v.length, len) << c.text;

        bigvstring b = cs<1024>(c.text);
        b.length += c.repeat * BIGVINDEX_REPEAT_UNIT;
        EXPECT_EQ(bigvindex(&b, c.ch), c.want) << c.text << " big n=" << c.repeat;
        EXPECT_EQ(b.length, len);
    }
}

TEST(Vindex, LengthWordAboveCapacityIsNotScannedPastTheBody) {
    // 300 + 512: the plain length 300 goes back into the string, but only 256 bytes exist.
    vstring v = cs<256>(std::string(256, 'a'));
    // Taking off the unit leaves 300, still more than the body holds. The scan stops at 256, so a
    // missing character gives 257 and not 301, while the length word gets its 300 back uncut.
    v.length = 300 + VINDEX_REPEAT_UNIT;
    EXPECT_EQ(vindex(&v, 'z'), 257);
    EXPECT_EQ(v.length, 300);
    bigvstring b = cs<1024>(std::string(1024, 'a'));
    // A length beyond the capacity without an added count is held to the body too: the answer is
    // 1025, not 2001.
    b.length = 2000;
    EXPECT_EQ(bigvindex(&b, 'z'), 1025);
    EXPECT_EQ(bigvquoteindex(&b, 'z'), 1025);
}

// Unlike vindex, a later occurrence is reported at its true position: the second colon of "a:b:c"
// gives 4, where vindex takes one off. In this form a count of 256 asks for the last match, and a
// missing one still gives length plus 1. An unclosed quote hides the rest of the text, so the
// colon at 10 in the last case is not found.
TEST(Vquoteindex, SkipsQuotedStringsAndHonoursTheRepeatCount) {
    struct Case {
        const char *text;
        char ch;
        int repeat;
        int want;
    };
    const Case cases[] = {
        {"a\"b:c\":d", ':', 0, 7},     {"a\"b:c\":d", ':', 1, 9}, // no second unquoted colon
        {"a\"b:c\":d", ':', 256, 7},                              // the last unquoted colon
        {"a:b:c", ':', 1, 4},          {"a:b:c", ':', 256, 4},    {"abc", ':', 256, 4},
        {"a\"b\\\":c\":d", ':', 0, 9}, // \" inside quotes keeps the string open
        {"a\\:b", ':', 0, 3},          // no escapes outside quotes
        {"x\"y\"z", '"', 0, 2},        // quotes outside quotes are occurrences...
        {"x\"y\"z", '"', 1, 4},        // ...and open nothing
        {"\"unclosed:", ':', 0, 11},
    };
    for (const Case &c : cases) {
        vstring v = cs<256>(c.text);
        int32_t len = v.length;
        v.length += c.repeat * QUOTEINDEX_REPEAT_UNIT;
        EXPECT_EQ(vquoteindex(&v, c.ch), c.want) << c.text << " n=" << c.repeat;
        EXPECT_EQ(v.length, len) << c.text;
    }
}

TEST(Vquoteindex, LongFormAsksForTheLastOneFrom1024) {
    bigvstring b = cs<1024>("a:b:c");
    b.length += 256 * QUOTEINDEX_REPEAT_UNIT; // the 257th occurrence: none
    EXPECT_EQ(bigvquoteindex(&b, ':'), 6);
    EXPECT_EQ(b.length, 5);
    // The previous call put the length back to 5, so this count starts from a plain length. 1024
    // asks for the last occurrence here, whereas 256 above was an ordinary count.
    b.length += 1024 * QUOTEINDEX_REPEAT_UNIT;
    EXPECT_EQ(bigvquoteindex(&b, ':'), 4);
    EXPECT_EQ(b.length, 5);
}

// A miss gives length plus 1, as in the forward searches. For an empty string that is 1, the same
// number as a hit on the first character, so a result has to be judged against the length.
TEST(Vrindex, LastOccurrence) {
    vstring v = cs<256>("a.b.c");
    EXPECT_EQ(vrindex(&v, '.'), 4);
    EXPECT_EQ(vrindex(&v, 'x'), 6);
    EXPECT_EQ(vrindex(&v, 'a'), 1);
    vstring e = cs<256>("");
    EXPECT_EQ(vrindex(&e, 'a'), 1);
    bigvstring b = cs<1024>(std::string(1023, '.') + "x");
    EXPECT_EQ(bigvrindex(&b, '.'), 1023);
    EXPECT_EQ(bigvrindex(&b, 'x'), 1024);
}

// A miss is 0 here, not length plus 1. An empty pattern matches at the start position, held
// between 1 and length plus 1: start 10 in six characters gives 7.
TEST(Vstringfind, CaseBlindFromAStart) {
    struct Case {
        const char *src;
        const char *pat;
        int start;
        int want;
    };
    const Case cases[] = {
        {"aBCabc", "Bc", 1, 2},
        {"aBCabc", "Bc", 3, 5},
        {"aBCabc", "Bc", 6, 0},
        {"aBCabc", "Bc", -3, 2}, // below 1 counts as 1
        {"aBCabc", "", 10, 7},
        {"aBCabc", "", 4, 4},
        {"aBCabc", "", -3, 1},
        {"", "", 5, 1},
        {"", "a", 1, 0},
        {"ab", "abc", 1, 0},
        {"xABC", "abc", 2, 2},
        {"xABC", "abc", 3, 0},
        {"a[b", "A{B", 1, 0},        // no fold of [ {
        {"\xe9t\xc9", "\xc9", 1, 3}, // bytes above 127 compare exactly
    };
    for (const Case &c : cases) {
        vstring src = cs<256>(c.src);
        vstring pat = cs<256>(c.pat);
        EXPECT_EQ(vstringfind(&src, &pat, c.start), c.want) << c.src << "/" << c.pat;
        // The same pattern in the shorter string type must give the same answers through
        // util_strfind.
        shortvstring spat = cs<40>(c.pat);
        EXPECT_EQ(util_strfind(&src, &spat, c.start), c.want) << c.src << "/" << c.pat;
    }
    // A match that ends at the last character of a full string.
    vstring full = cs<256>(std::string(253, 'q') + "END");
    vstring end = cs<256>("end");
    EXPECT_EQ(vstringfind(&full, &end, 1), 254);
}

// The head fills the first 1024 characters, with C at 1023 and D at 1024; "EFgh" follows from 1025
// and "ij" from 1029. The match therefore has to carry on from one part into the next.
TEST(Bigvstringfind, PatternAcrossTheOverflowChain) {
    std::string head = std::string(1020, 'x') + "abCD";
    long_value lv({head, "EFgh", "ij"});
    vstring pat = cs<256>("cdef");
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &pat, 1, 1 << 30), 1023);
    // The occurrence runs from 1023 to 1026: an end one before that cuts it off.
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &pat, 1, 1025), 0);
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &pat, 1, 1026), 1023);
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &pat, 1024, 1 << 30), 0);
    vstring hij = cs<256>("HIJ");
    // Runs from h at 1028 to j at 1030, over the border between the second and third parts. The
    // negative start counts as 1.
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &hij, -5, 1 << 30), 1028);
}

TEST(Bigvstringfind, EmptyPartsAndEmptyPatterns) {
    long_value lv({"ab", "", "c", "", "", "de"});
    vstring bcd = cs<256>("BCD");
    // b, c and d lie in three parts with empty ones between them; empty parts take up no
    // positions, so the match is at 2.
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &bcd, 1, 100), 2);
    vstring empty = cs<256>("");
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &empty, 3, 100), 3);
    // Differs from vstringfind, which would hold the start at length plus 1 and answer 6 for these
    // five characters.
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &empty, 9, 100), 1); // start beyond the text
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &bcd, 9, 100), 0);
    EXPECT_EQ(bigvstringfind(&lv.text, lv.over, &bcd, 1, -1), 0);
    long_value none({""});
    EXPECT_EQ(bigvstringfind(&none.text, none.over, &bcd, 1, 100), 0);
}

TEST(Bigvstringfind, AgreesWithAFlatSearchOnRandomValues) {
    // A fixed seed gives the generator the same sequence in each run, so a failing round can be
    // repeated.
    std::mt19937 rng(12345);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> parts;
        std::string flat;
        int nparts = pick(1, 5);
        for (int i = 0; i < nparts; ++i) {
            std::string p;
            // About a quarter of the parts come out empty. Two letters in both cases keep matches,
            // near misses and matches across part borders frequent.
            int len = pick(0, 3) == 0 ? 0 : pick(1, 40);
            for (int k = 0; k < len; ++k) p += "abAB"[pick(0, 3)];
            parts.push_back(p);
            flat += p;
        }
        std::string pat;
        // The pattern has at least one character, since the flat model below does not follow the
        // rule for empty patterns.
        for (int k = pick(1, 4); k > 0; --k) pat += "abAB"[pick(0, 3)];
        int start = pick(-2, static_cast<int>(flat.size()) + 2);
        int end = pick(0, static_cast<int>(flat.size()) + 2);

        std::string lflat = flat, lpat = pat;
        for (char &ch : lflat) ch = static_cast<char>(std::tolower(ch));
        for (char &ch : lpat) ch = static_cast<char>(std::tolower(ch));
        // Turns the 1-based start into an offset, with starts below 1 counting as 1. Start and end
        // are drawn from beyond both edges of the text on purpose.
        size_t from = static_cast<size_t>(std::max(start, 1) - 1);
        size_t limit = std::min(flat.size(), static_cast<size_t>(end));
        size_t at = from <= lflat.size() ? lflat.find(lpat, from) : std::string::npos;
        // Checking the first match is enough, because later ones end further on. With "abab",
        // pattern "ab" and start 2, the match is at offset 2 and ends at 4: an end of 3 gives 0,
        // an end of 4 gives 3.
        int want = (at != std::string::npos && at + lpat.size() <= limit) ? int(at) + 1 : 0;

        long_value lv(parts);
        vstring vp = cs<256>(pat);
        ASSERT_EQ(bigvstringfind(&lv.text, lv.over, &vp, start, end), want)
            << "round " << round << " text " << flat << " pat " << pat << " " << start << ".."
            << end;
    }
}

} // namespace
