/* compare_test.cpp - comparisons over value chains and the chained-text wildcard matcher,
 * which must agree with the core matcher and share its work bound. */
#include "expr/runtime_fixture.h"

#include "core/wild.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace orve_test;
using namespace orve::expr;

namespace {

// A chain of nodes holding `s`, `piece` characters per node.
struct chain {
    // Owned by this object and freed in its destructor, so a chain is handed on by reference, as
    // the wild lambda does; a copy would hold the same nodes. It stays null for an empty string.
    bigvstringl *head = nullptr;
    int32_t length = 0;
    // Cuts s into consecutive nodes, the last one possibly shorter: "abcde" with piece 2 becomes
    // "ab", "cd", "e". A small piece forces matches across node boundaries without long texts.
    // piece must be above 0 or the loop would not advance.
    chain(const std::string &s, size_t piece = SY_NODE_TEXT) {
        bigvstringl **tail = &head;
        length = static_cast<int32_t>(s.size());
        for (size_t at = 0; at < s.size(); at += piece) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            size_t k = std::min(piece, s.size() - at);
            orve::cs_set(&n->val, s.data() + at, static_cast<int32_t>(k));
            *tail = n;
            // tail is the address of the pointer to fill next, first head and then the link of the
            // newest node, so the first node needs no special case.
            tail = &n->link;
        }
    }
    ~chain() { dispose_bigvstringl_list(&head); }
};

// A list chain of one node per element.
struct list_chain {
    bigvstringl *head = nullptr;
    // Unlike chain, an empty string still gets its own node: {""} is a list with one empty
    // element, not an empty list.
    list_chain(std::initializer_list<const char *> items) {
        bigvstringl **tail = &head;
        for (const char *s : items) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            orve::cs_sets(&n->val, s);
            *tail = n;
            tail = &n->link;
        }
    }
    ~list_chain() { dispose_bigvstringl_list(&head); }
};

TEST(CompareSearch, Sfind) {
    // sfind takes both chains with their lengths and returns the position of the first match
    // counted from 1, or 0 for no match. An empty pattern is found at position 1.
    chain xab("xab"), ab("ab"), empty(""), a("a"), AB("AB");
    EXPECT_EQ(sfind(xab.head, ab.head, 3, 2, sy_octet_comparator), 2);
    EXPECT_EQ(sfind(xab.head, empty.head, 3, 0, sy_octet_comparator), 1);
    EXPECT_EQ(sfind(empty.head, a.head, 0, 1, sy_octet_comparator), 0);
    EXPECT_EQ(sfind(AB.head, ab.head, 2, 2, sy_octet_comparator), 0);
    EXPECT_EQ(sfind(AB.head, ab.head, 2, 2, sy_ascii_comparator), 1);
    // Across a node boundary of both operands: characters 1024 and 1025 are x and y.
    std::string long_text(1030, '.');
    long_text[1023] = 'x';
    long_text[1024] = 'y';
    chain big(long_text), xy("xy", 1);
    // The text breaks between x and y, and the pattern has one character per node, so the
    // comparison has to step to the next node on both sides in the middle of a match.
    EXPECT_EQ(sfind(big.head, xy.head, 1030, 2, sy_octet_comparator), 1024);
    // A chain shorter than its recorded length.
    EXPECT_EQ(sfind(xab.head, ab.head, 5, 2, sy_octet_comparator), -2);
}

TEST(CompareOrder, SeqAndSrank) {
    chain ab("ab"), abc("abc"), abd("abd"), hi("\xff");
    // srank returns -1, 0 or 1, and a text that is a prefix of the other ranks lower.
    EXPECT_EQ(srank(ab.head, abc.head, 2, 3), -1);
    EXPECT_EQ(srank(abc.head, abd.head, 3, 3), -1);
    EXPECT_EQ(srank(abd.head, abc.head, 3, 3), 1);
    EXPECT_EQ(srank(hi.head, ab.head, 1, 2), 1); // bytes are unsigned
    EXPECT_EQ(srank(abc.head, abc.head, 3, 3), 0);
    // The last argument of seq selects the question: 1 asks whether the texts are equal, 0 whether
    // they differ. That is why the same unequal pair gives 0 and then 1.
    EXPECT_EQ(seq(abc.head, abc.head, 3, 3, 1), 1);
    EXPECT_EQ(seq(abc.head, abd.head, 3, 3, 1), 0);
    EXPECT_EQ(seq(abc.head, abd.head, 3, 3, 0), 1);
    // The chain holds two characters but is passed as four. The result is -2, which cannot be
    // confused with the order results.
    EXPECT_EQ(srank(ab.head, abc.head, 4, 3), -2);
}

TEST(CompareLists, IndexesOfLisLfindLwild) {
    list_chain a{"a", "b", "a"}, ba{"b", "a"}, just_a{"a"}, c{"c"};
    // lis looks for a whole element and returns the position of its first occurrence, here 1
    // although "a" is also third.
    EXPECT_EQ(lis(a.head, just_a.head), 1);
    EXPECT_EQ(lis(a.head, c.head), 0);
    EXPECT_EQ(lis(ba.head, just_a.head), 2);
    list_chain hay{"xx", "yab", "ab"}, pats{"zz", "ab"}, empty_pat{""}, AB{"AB"};
    // lfind looks for any of the patterns inside the elements. "zz" occurs nowhere, and "ab" is
    // first found within "yab", so the answer is 2 and not the exact match at 3.
    EXPECT_EQ(lfind(hay.head, pats.head, sy_octet_comparator), 2);
    EXPECT_EQ(lfind(hay.head, empty_pat.head, sy_octet_comparator), 1);
    EXPECT_EQ(lfind(hay.head, AB.head, sy_octet_comparator), 0);
    EXPECT_EQ(lfind(hay.head, AB.head, sy_ascii_comparator), 2);
    list_chain words{"abbc", "", "ABBC"}, wild{"a*c"}, wild_ci{"A*C"};
    EXPECT_EQ(lwild(words.head, wild.head, sy_octet_comparator), 1);
    // With the octet comparator case counts, so "A*C" passes over "abbc" and reaches "ABBC" at
    // position 3.
    EXPECT_EQ(lwild(words.head, wild_ci.head, sy_octet_comparator), 3);
    // A wildcard pattern must cover the whole element, so the empty one matches only the empty
    // element at 2. The substring search above finds the same empty pattern already in the first
    // element.
    EXPECT_EQ(lwild(words.head, empty_pat.head, sy_octet_comparator), 2);
    EXPECT_EQ(lwild(words.head, c.head, sy_octet_comparator), 0);
    list_chain x{"x"}, y{"y"};
    // Lists are ordered by their first differing element, "a" before "b". The next check shows
    // that a list which is the beginning of another ranks lower.
    EXPECT_EQ(lrank(a.head, ba.head), -1);
    EXPECT_EQ(lrank(just_a.head, a.head), -1);
    EXPECT_EQ(leq(x.head, x.head, 1), 1);
    EXPECT_EQ(leq(x.head, y.head, 1), 0);
}

TEST(CompareWild, PatternsAndRefusals) {
    chain abbc("abbc"), acd("acd"), empty("");
    // Builds a temporary chain for the pattern and passes both recorded lengths. The result is
    // three-valued: 1 for a match, 0 for none and -1 for a refused pattern, so it must not be
    // tested as a plain bool.
    auto wild = [](const chain &s, const std::string &p, sy_comparators c) {
        chain pc(p);
        return swild(s.head, pc.head, s.length, pc.length, c);
    };
    EXPECT_EQ(wild(abbc, "a*c", sy_octet_comparator), 1);
    EXPECT_EQ(wild(abbc, "A*C", sy_ascii_comparator), 1);
    EXPECT_EQ(wild(abbc, "A*C", sy_octet_comparator), 0);
    EXPECT_EQ(wild(abbc, "a?bc", sy_octet_comparator), 1);
    EXPECT_EQ(wild(abbc, "a/*bc", sy_octet_comparator), 0);
    EXPECT_EQ(wild(empty, "", sy_octet_comparator), 1);
    EXPECT_EQ(wild(acd, "", sy_octet_comparator), 0);
    EXPECT_EQ(wild(acd, std::string(1025, '*'), sy_octet_comparator), -1);
    EXPECT_EQ(wild(acd, std::string(300, 'a'), sy_octet_comparator), -1); // over 256 elements
}

TEST(CompareWild, MatchesOperatorRefusesBadPatternsAsNoMatch) {
    runner r;
    // A pattern longer than 1024 characters does not compile: no match, not "true".
    EXPECT_EQ(r.run("\"abc\" matches repl(\"*\", 1025)"), "0");
    // 300 characters are within the length limit but compile to more than 256 elements. swild
    // answers -1 for such a pattern, and the operator has to turn that into "0".
    EXPECT_EQ(r.run("(\"abc\") matches repl(\"a\", 300)"), "0");
}

// sy_swild_match against the core matcher over chains cut at odd places.
TEST(CompareChainMatcher, AgreesWithCoreMatcher) {
    // No expected results are listed: the core matcher is the reference, so a pattern or target
    // can be added to either table by itself. Each pattern is tried against each target.
    const char *patterns[] = {"*",       "a*",       "*b",   "a*b*c",  "%b%",   "?b?",
                              "*@*.com", "$[abc]*x", "a$*b", "$(a$)*", "*$$b*", "x*y*z"};
    const char *targets[] = {"",     "ab",  "abc",    "aXbYc", "user@example.com",
                             "bbbx", "a*b", "xxyyzz", "abc$bd"};
    for (const char *p : patterns) {
        match_wild_pattern pat;
        pat.length = 0;
        ASSERT_TRUE(build_wild_pattern(p, static_cast<int32_t>(strlen(p)), pat.body, &pat.length,
                                       wild_pattern_max, false, '$'));
        for (const char *t : targets) {
            std::string ts(t);
            bool core =
                pattern_match_wild(pat.body, 1, pat.length, ts.data(),
                                   static_cast<int32_t>(ts.size()), ts.data(), 0, false, nullptr);
            // Two characters per node split "aXbYc" into "aX", "bY" and "c", so literals and
            // wildcards have to continue over node ends. The empty target gives a null head with
            // length 0.
            chain c(ts, 2);
            // The pattern range counts from 1 to pat.length, although the first element is stored
            // at pat.body[0].
            bool chained = sy_swild_match(1, wild_pattern_max, pat.body, 1, pat.length, c.head,
                                          c.length, false, nullptr);
            EXPECT_EQ(core, chained) << p << " / " << t;
        }
    }
}

TEST(CompareChainMatcher, SavesWildcardTextsInPatternOrder) {
    match_wild_pattern pat;
    pat.length = 0;
    const char *p = "*@*.$[a-z]*";
    ASSERT_TRUE(build_wild_pattern(p, static_cast<int32_t>(strlen(p)), pat.body, &pat.length,
                                   wild_pattern_max, false, '$'));
    std::string subject = "someone@mail.example.org";
    // With five characters per node the first saved text, "someone", lies across the first two
    // nodes and has to be put together from both. The constructor sets only the forward links, so
    // the prev check further down depends on the matcher having filled in the backward ones.
    chain c(subject, 5);
    bigvstringl *saved = nullptr;
    ASSERT_TRUE(sy_swild_match(1, wild_pattern_max, pat.body, 1, pat.length, c.head, c.length, true,
                               &saved));
    std::vector<std::string> got;
    for (bigvstringl *n = saved; n; n = n->link) got.push_back(text(n->val));
    // The texts the core matcher saves for the same match.
    vstringl *core = nullptr;
    ASSERT_TRUE(pattern_match_wild(pat.body, 1, pat.length, subject.data(),
                                   static_cast<int32_t>(subject.size()), subject.data(), 0, true,
                                   &core));
    std::vector<std::string> want;
    for (vstringl *n = core; n; n = n->link) want.push_back(str(n->val));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.front(), "someone");
    // The nodes are linked backwards.
    EXPECT_EQ(c.head->link->prev, c.head);
    // Both saved lists belong to the caller once the matchers return, and each node type has its
    // own dispose function.
    dispose_vstringl_list(&core);
    dispose_bigvstringl_list(&saved);
}

TEST(CompareChainMatcher, UnhandledKindsNeverMatch) {
    match_wild_pattern pat;
    pat.length = 0;
    const char *p = "$(10.0.0.0/8)";
    ASSERT_TRUE(build_wild_pattern(p, static_cast<int32_t>(strlen(p)), pat.body, &pat.length,
                                   wild_pattern_max, false, '$'));
    ASSERT_EQ(pat.body[0].ch, wild_ip4);
    chain c("10.1.2.3");
    EXPECT_FALSE(sy_swild_match(1, wild_pattern_max, pat.body, 1, pat.length, c.head, c.length,
                                false, nullptr));
}

// "*a*a*a*b" against a header-sized text without a "b" ends quickly.
TEST(CompareChainMatcher, BacktrackingIsBounded) {
    match_wild_pattern pat;
    pat.length = 0;
    const char *p = "*a*a*a*a*a*b";
    ASSERT_TRUE(build_wild_pattern(p, static_cast<int32_t>(strlen(p)), pat.body, &pat.length,
                                   wild_pattern_max, false, '$'));
    // With no "b" in the text each attempt fails only at the last element. Five "a" can be placed
    // among 4000 in roughly 8.5e15 ways, so trying them all would not finish.
    chain c(std::string(4000, 'a'), 37);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sy_swild_match(1, wild_pattern_max, pat.body, 1, pat.length, c.head, c.length,
                                false, nullptr));
    // The false result alone would not show that the work is bounded, so the time is checked too.
    // Five seconds is a wide margin for slow machines, and the steady clock is not affected by
    // changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
