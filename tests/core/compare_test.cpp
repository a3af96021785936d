// Comparing and ranking counted strings: equality, addresses, list chains, ranks, edit distance,
// prefix and suffix tests.
#include "support/cs_fixtures.h"
#include "core/compare.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orve_test::vs;

using orve_test::cs;

bigvstring bvs(const std::string &s) {
    return cs<1024>(s);
}

TEST(Compare, TailEquality) {
    struct Case {
        const char *a;
        int32_t oa;
        const char *b;
        int32_t ob;
        bool want;
    };
    const Case cases[] = {
        {"Abc", 0, "aBC", 0, true},      {"xAbc", 1, "abc", 0, true}, {"abc", 0, "abd", 0, false},
        {"abc", 0, "ab", 0, false},      {"", 0, "", 0, true},        {"abc", 3, "", 0, true},
        {"abc", 5, "", 0, false},        {"abc", 5, "ab", 4, true},   {"abc", -1, "abc", 0, true},
        {"a\xC9", 0, "A\xE9", 0, false}, // only ASCII letters fold
    };
    for (const Case &c : cases) {
        vstring a = vs(c.a), b = vs(c.b);
        bigvstring ba = bvs(c.a), bb = bvs(c.b);
        EXPECT_EQ(vstringequal(&a, c.oa, &b, c.ob), c.want) << c.a << "/" << c.b;
        EXPECT_EQ(bigvstringequal(&ba, c.oa, &bb, c.ob), c.want) << c.a << "/" << c.b;
        EXPECT_EQ(vstringbigequal(&a, c.oa, &bb, c.ob), c.want) << c.a << "/" << c.b;
    }
    // Two negative length words of the same value are equal tails; different ones are not.
    vstring n1 = vs("x"), n2 = vs("y");
    n1.length = -3;
    n2.length = -3;
    EXPECT_TRUE(vstringequal(&n1, 0, &n2, 0));
    n2.length = -2;
    EXPECT_FALSE(vstringequal(&n1, 0, &n2, 0));
    // A length word above the capacity reads as the capacity, never past the body.
    vstring full = vs(std::string(256, 'q')), over = full;
    over.length = 100000;
    EXPECT_TRUE(vstringequal(&full, 0, &over, 0));
}

TEST(Compare, NamedEquality) {
    vstring abc = vs("abc"), empty = vs("");
    EXPECT_FALSE(streqs(&abc, "abcd"));
    EXPECT_FALSE(streqs(&abc, "ab"));
    EXPECT_TRUE(streqs(&abc, "ABC"));
    EXPECT_FALSE(vstreqs(&abc, "ABC"));
    EXPECT_TRUE(vstreqs(&abc, "abc"));
    EXPECT_TRUE(streqs(&empty, ""));
    EXPECT_FALSE(streqs(&empty, "a"));
    EXPECT_TRUE(streqs(&empty, nullptr));
    EXPECT_FALSE(streqs(&abc, nullptr));
    vstring withnul = vs(std::string("ab\0", 3));
    EXPECT_FALSE(streqs(&withnul, "ab")); // the text must hold all three characters
    bigvstring big = bvs(std::string(600, 'k'));
    EXPECT_TRUE(bigstreqs(&big, std::string(600, 'K').c_str()));
    EXPECT_FALSE(bigstreqs(&big, std::string(599, 'K').c_str()));

    shortvstring name = cs<40>("Host");
    vstring host = vs("HOST"), hosts = vs("hosts");
    EXPECT_TRUE(streq(&host, &name));
    EXPECT_FALSE(streq(&hosts, &name));
    bigvstring line = bvs("to: host");
    EXPECT_TRUE(bigstreq(&line, 4, &name));
    EXPECT_FALSE(bigstreq(&line, 3, &name));

    optionvstring opt = cs<80>("Debug");
    vstring key = vs("DEBUG");
    EXPECT_TRUE(streqopt(&key, &opt));
    key.length = -5; // a negated key matches like its positive form
    EXPECT_TRUE(streqopt(&key, &opt));
    key.length = -4;
    EXPECT_FALSE(streqopt(&key, &opt));
    vstring longer = vs("debugx");
    EXPECT_FALSE(streqopt(&longer, &opt));
}

TEST(Compare, AddressEquality) {
    struct Case {
        const char *a;
        const char *b;
        int32_t flags;
        bool want;
    };
    const Case cases[] = {
        {"User@HOST", "User@host", 0, true},
        {"user@host", "User@host", 0, false},
        {"POSTMASTER@HOST", "postmaster@host", 0, true},
        {"postmaster", "PostMaster", 0, true},
        {"postmaste@x", "PostMaste@x", 0, false},
        {"abc", "ABC", 0, false},
        {"abc", "abc", 0, true},
        {"u@h@H", "u@h@h", 0, true},  // only the last "@" starts the domain
        {"U@h@h", "u@h@h", 0, false}, // the rest of the local part is exact
        {"u@h", "u@hx", 0, false},
        {"", "", 0, true},
        {"@relay1,@relay2:u@h", "u@H", 1, true},
        {"@relay1,@relay2:u@h", "u@H", 0, false},
        {"@relay1:U@h", "@relay2:u@h", 1, false},
        {"@[1:2]:u@h", "u@h", 1, true}, // ":" inside a domain literal does not end the route
        {"@[1:2]:u@h", "2]:u@h", 1, false},
        {"@a\\:b:u@h", "u@h", 1, true}, // nor does an escaped ":"
        {"@a\\:b:u@h", "b:u@h", 1, false},
        {"@ab", "@AB", 1, true}, // no ":" at all: the whole operand is compared
        {"@:", ":", 1, false},   // shorter than 3: no route
        {"@x:", "", 1, true},
    };
    for (const Case &c : cases) {
        vstring a = vs(c.a), b = vs(c.b);
        EXPECT_EQ(vaddressequal(&a, &b, c.flags), c.want)
            << c.a << " / " << c.b << " flags " << c.flags;
    }
}

vstringl node(const std::string &text, vstringl *next = nullptr) {
    vstringl n{};
    n.val = vs(text);
    n.link = next;
    return n;
}

TEST(Compare, ListChains) {
    vstringl e3 = node(""), e2 = node("", &e3), e1 = node("", &e2);
    EXPECT_TRUE(vstringlptrequal(nullptr, &e1, true));
    EXPECT_TRUE(vstringlptrequal(&e1, nullptr, true));
    EXPECT_TRUE(vstringlptrequal(nullptr, nullptr, true));
    e3.val = vs("x"); // a non-empty node anywhere in the chain
    EXPECT_FALSE(vstringlptrequal(nullptr, &e1, true));
    EXPECT_TRUE(vstringlptrequal(nullptr, &e1, false)); // only the first node counts

    vstringl a2 = node("Two"), a1 = node("one", &a2);
    vstringl b2 = node("two"), b1 = node("ONE", &b2);
    EXPECT_TRUE(vstringlptrequal(&a1, &b1, true));
    b2.val = vs("three");
    EXPECT_FALSE(vstringlptrequal(&a1, &b1, true));
    EXPECT_TRUE(vstringlptrequal(&a1, &b1, false));
    // A chain equals a shorter one when its extra nodes are empty.
    vstringl b3 = node("");
    b2.val = vs("two");
    b2.link = &b3;
    EXPECT_TRUE(vstringlptrequal(&a1, &b1, true));

    bigvstringl g2{}, g1{};
    g1.val = bvs(std::string(900, 'a'));
    g1.link = &g2;
    g2.val = bvs("");
    bigvstringl h1{};
    h1.val = bvs(std::string(900, 'A'));
    EXPECT_TRUE(bigvstringlptrequal(&g1, &h1, true));
    g2.val = bvs("z");
    EXPECT_FALSE(bigvstringlptrequal(&g1, &h1, true));

    vstringl x = node("User@HOST"), y = node("User@host"), z = node("user@host"), empty = node("");
    EXPECT_TRUE(vaddresslptrequal(&x, &y));
    EXPECT_FALSE(vaddresslptrequal(&x, &z));
    EXPECT_TRUE(vaddresslptrequal(nullptr, &empty));
    EXPECT_FALSE(vaddresslptrequal(&x, nullptr));
    EXPECT_TRUE(vaddresslptrequal(&x, &x));
}

TEST(Compare, Ranks) {
    struct Case {
        const char *a;
        const char *b;
        int32_t want;
    };
    const Case cases[] = {
        {"abc", "ABD", -1}, {"abc", "ab", 1}, {"ab", "abc", -1}, {"AbC", "aBc", 0},
        {"Z", "a", 1},      {"", "", 0},      {"\xE9", "a", 1}, // bytes compare unsigned
        {"[", "a", -1}, // '[' (0x5B) before 'a' once 'A'..'Z' fold
    };
    for (const Case &c : cases) {
        vstring a = vs(c.a), b = vs(c.b);
        EXPECT_EQ(vstringrank(&a, &b), c.want) << c.a << " / " << c.b;
        EXPECT_EQ(strrank(&a, c.b, static_cast<int32_t>(std::strlen(c.b))), c.want) << c.a;
        bigvstring ba = bvs(std::string("xx") + c.a);
        EXPECT_EQ(bigstrrank(&ba, 2, &b), c.want) << c.a;
    }
    vstring a = vs("a");
    EXPECT_EQ(strrank(&a, "zzz", -2), 1); // a negative count is the empty text

    struct BigCase {
        const char *a;
        const char *b;
        int32_t comparator;
        int32_t want;
    };
    const BigCase big[] = {
        {"b", "a", 9, -1},   {"b", "a", 1, 1},   {"zz", "a", 2, 1},   {"a", "zz", 7, -1},
        {"B", "a", 0, -1},   {"B", "a", 1, 1},   {"B", "a", 8, 1},    {"abc", "abc", 8, 0},
        {"ab", "abc", 9, 1}, {"ab", "AB", 0, 1}, {"ab", "AB", 10, 0},
    };
    for (const BigCase &c : big) {
        bigvstring x = bvs(c.a), y = bvs(c.b);
        EXPECT_EQ(bigvstringrank(&x, &y, c.comparator), c.want)
            << c.a << " / " << c.b << " comparator " << c.comparator;
    }
}

TEST(Compare, SegmentRanks) {
    struct Case {
        const char *a;
        const char *b;
        int32_t direction;
        int32_t want;
    };
    const Case cases[] = {
        {"User@HOST", "User@host", -3, 0},
        {"user@x", "User@x", -3, 1}, // local part exact: 'u' after 'U'
        {"A@B", "a@b", -3, -1},
        {"user@X", "user@x", -3, 0},
        {"xa@b", "XA@B", -1, 0},
        {"user@x", "User@x", -1, 0},
        {"user@x", "User@x", -2, 1},
        {"ab", "b", -1, 1}, // last characters equal, then the shorter first
        {"ba", "ab", -2, -1},
        {"abc", "abd", 2, -1},
        {"abc", "ABD", 2, 1},
        {"abc", "ABD", 1, -1},
        {"zz", "a", 0, 1},
        {"a", "zz", 0, -1},
        {"a", "zz", 7, -1},
        {"zz", "aa", 5, 0},
    };
    // Both segments live inside one text-pool node, after some other text.
    for (const Case &c : cases) {
        std::string pool = std::string("..") + c.a + c.b;
        vstringl n = node(pool);
        segstring s1{&n, 2, static_cast<int32_t>(std::strlen(c.a))};
        segstring s2{&n, 2 + s1.length, static_cast<int32_t>(std::strlen(c.b))};
        EXPECT_EQ(segstringrank(&s1, &s2, c.direction), c.want)
            << c.a << " / " << c.b << " direction " << c.direction;
    }
    // An empty segment (nil node) sorts before any text; a slice running past the node's
    // body is cut at its capacity.
    vstringl n = node(std::string(256, 'm'));
    segstring empty{nullptr, 0, 0}, s{&n, 250, 6}, over{&n, 250, 400};
    EXPECT_EQ(segstringrank(&empty, &s, 2), -1);
    EXPECT_EQ(segstringrank(&s, &over, 2), 0);
}

TEST(Compare, EditDistance) {
    struct Case {
        const char *b;
        const char *a;
        int32_t want;
    };
    const Case cases[] = {
        {"kitten", "kitchen", 3},
        {"kitchen", "kitten", 3},
        {"KITTEN", "kitchen", 3},
        {"abc", "ABC", 0},
        {"", "abc", 3},
        {"abc", "", 3},
        {"abc", "abd", 2},   // a replacement costs two
        {"flaw", "lawn", 2}, // one deletion, one insertion
        {"intention", "execution", 8},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        vstring b = vs(c.b), a = vs(c.a);
        bigvstring bb = bvs(c.b);
        EXPECT_EQ(strdist(&b, &a), c.want) << c.b << " / " << c.a;
        EXPECT_EQ(bigstrdist(&bb, &a), c.want) << c.b << " / " << c.a;
    }
    // Only the first 80 characters of each count.
    std::string t1(100, 'x'), t2(100, 'x');
    t2[85] = 'y';
    vstring a = vs(t1), b = vs(t2);
    EXPECT_EQ(strdist(&b, &a), 0);
    bigvstring big = bvs(std::string(80, 'x') + std::string(900, 'q'));
    EXPECT_EQ(bigstrdist(&big, &a), 0);
    // The largest distance: 80 replacements of 2 each = 160, still exact in 8-bit cells.
    vstring ones = vs(std::string(90, '1')), twos = vs(std::string(90, '2'));
    EXPECT_EQ(strdist(&ones, &twos), 160);
    vstring none = vs("");
    EXPECT_EQ(strdist(&none, &twos), 80);
}

TEST(Compare, PrefixAndSuffix) {
    vstring buf = vs("RFC822;user@host");
    EXPECT_TRUE(prfix2("rfc822;", 7, &buf, 1));
    EXPECT_FALSE(prfix2("rfc822;", 7, &buf, 0));
    EXPECT_FALSE(prfix2("rfc822;", 7, &buf, 2));
    EXPECT_TRUE(prfix2("HOST", 4, &buf, 13));
    EXPECT_FALSE(prfix2("HOSTS", 5, &buf, 13)); // runs past the end
    EXPECT_TRUE(prfix2("x", 0, &buf, 17));      // an empty pattern right after the end
    EXPECT_FALSE(prfix2("x", 0, &buf, 18));     // but not beyond it
    EXPECT_FALSE(prfix2("x", 1, &buf, 2000000000));
    bigvstring big = bvs(std::string(1000, '-') + "Tail");
    EXPECT_TRUE(bigprfix2("tail", 4, &big, 1001));
    EXPECT_FALSE(bigprfix2("tail", 4, &big, 1002));

    vstring dom = vs("a.com");
    EXPECT_TRUE(sufix2("com", 3, &dom, 5));
    EXPECT_TRUE(sufix2("A.", 2, &dom, 2));
    EXPECT_FALSE(sufix2("com", 3, &dom, 6)); // finish past the length
    EXPECT_FALSE(sufix2("com", 3, &dom, 0));
    EXPECT_FALSE(sufix2("a.co", 4, &dom, 3)); // longer than finish
    EXPECT_TRUE(sufix2("", 0, &dom, 1));
    EXPECT_FALSE(sufix2("cox", 3, &dom, 5));
}

} // namespace
