// Wildcard patterns: compiling, matching, saved texts, address terms, the work bound.
#include "support/cs_fixtures.h"
#include "core/wild.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild_reference.h"
#include "support/orve_test.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orve_test::vs;

constexpr int32_t Q = '$'; // the mapping file's quote character

struct outcome {
    bool matched;
    std::vector<std::string> saved;
};

std::vector<std::string> take_texts(vstringl **list) {
    std::vector<std::string> out;
    for (vstringl *n = *list; n; n = n->link) out.emplace_back(n->val.body, n->val.length);
    dispose_vstringl_list(list);
    return out;
}

outcome wild(const std::string &pattern, const std::string &target, bool fold, int32_t quote = Q) {
    vstring p = vs(pattern), t = vs(target);
    vstringl *list = nullptr;
    bool m = match_wild(&p, &t, fold, true, quote, &list);
    return {m, take_texts(&list)};
}

std::vector<match_wild_element> compile(const std::string &pattern, bool fold, int32_t quote = Q) {
    std::vector<match_wild_element> el(256);
    int32_t pos = 0;
    EXPECT_TRUE(build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el.data(),
                                   &pos, 256, fold, quote));
    el.resize(static_cast<size_t>(pos));
    return el;
}

// The target as a pattern built with `fold` compares it: lowered first.
std::string compared_text(std::string target, bool fold) {
    if (fold)
        for (auto &c : target) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    return target;
}

// The search and the plain backtracking reference on one built pattern (elements 1..pos), the
// target taken from `offset` on, folded first when the pattern was built folded: both must give
// the same answer and the same saved texts. `why` names the case; *matched counts the matches.
void expect_reference_result(const std::vector<match_wild_element> &el, int32_t pos, const std::string &target,
                             bool fold, int32_t offset, const std::string &why, int *matched) {
    const std::string cmp = compared_text(target, fold);
    int32_t len = static_cast<int32_t>(target.size()) - offset;
    vstringl *list = nullptr;
    bool got = pattern_match_wild(el.data(), 1, pos, cmp.data(), len, target.data(), offset, true, &list);
    std::vector<std::string> saved = take_texts(&list);
    auto ref = wild_reference::reference_match(el.data(), 1, pos, cmp.data(), len, target.data(), offset);
    ASSERT_EQ(got, ref.matched) << why;
    ASSERT_EQ(saved, ref.saved) << why;
    *matched += got;
}

// The same through match_wild (bigmatch_wild when `big`) with `quote`, which keeps the
// compiled pattern: against the reference on the `range` characters of the target from
// `offset` on, built pattern elements 1..pos.
void expect_kept_result(const std::vector<match_wild_element> &el, int32_t pos,
                        const std::string &pattern, const std::string &target, bool fold, bool big,
                        int32_t quote, int32_t offset, int32_t range, int *matched) {
    const auto ref = wild_reference::reference_match(
        el.data(), 1, pos, compared_text(target, fold).data(), range, target.data(), offset);
    vstring p = vs(pattern);
    vstringl *list = nullptr;
    bool got;
    if (big) {
        bigvstring t;
        biginitstring(&t, target.data(), static_cast<int32_t>(target.size()));
        got = bigmatch_wild(&p, &t, fold, true, quote, &list);
    } else {
        vstring t = vs(target);
        got = match_wild(&p, &t, fold, true, quote, &list);
    }
    ASSERT_EQ(got, ref.matched);
    ASSERT_EQ(take_texts(&list), ref.saved);
    *matched += got;
}

std::string members(const match_wild_element &e) {
    std::string s;
    for (int c = 0; c < 256; ++c)
        if (e.u.cset[c >> 3] & (1 << (c & 7))) s.push_back(static_cast<char>(c));
    return s;
}

std::string range(int lo, int hi) {
    std::string s;
    for (int c = lo; c <= hi; ++c) s.push_back(static_cast<char>(c));
    return s;
}

std::string all_but(const std::string &gone) {
    std::string s;
    for (int c = 0; c < 256; ++c)
        if (gone.find(static_cast<char>(c)) == std::string::npos) s.push_back(static_cast<char>(c));
    return s;
}

// Kinds of a compiled pattern as text: literals as themselves, wildcards as [kind/back/save].
std::string shape(const std::vector<match_wild_element> &el) {
    std::string s;
    for (const auto &e : el) {
        if (e.ch >= 0)
            s.push_back(static_cast<char>(e.ch));
        else {
            s += '[';
            s += std::to_string(e.ch);
            s += '/';
            s += std::to_string(e.back);
            s += '/';
            s += std::to_string(e.save);
            s += ']';
        }
    }
    return s;
}

// The stored layout of the image's wild pool, field by field.
static_assert(offsetof(match_wild_element, u.cset) == 8);
static_assert(offsetof(match_wild_element, u.ip4addr) == 8);
static_assert(offsetof(match_wild_element, u.ip4mask) == 12);
static_assert(offsetof(match_wild_element, u.req) == 8);
static_assert(offsetof(match_wild_element, u.reps) == 12);
static_assert(offsetof(match_wild_element, u.ip6addr) == 8);
static_assert(offsetof(match_wild_element, u.ip6mask) == 24);

TEST(WildCompile, ItemsBecomeTheRightElements) {
    struct row {
        const char *pattern;
        bool fold;
        int32_t quote;
        const char *shape;
    } rows[] = {
        {"a*c", false, Q, "a[-2/0/1]c"},
        {"A%B", true, Q, "a[-1/0/1]b"},
        {"a?b", false, Q, "a?b"},
        {"a?b", false, Q | wild_opt_question, "a[-1/0/1]b"},
        {"a%b", false, Q | wild_opt_percent_literal, "a%b"},
        {"*", false, Q | wild_opt_shortest, "[-6/0/1]"},
        {"$*", false, Q, "*"},
        {"$$", false, Q, "$"},
        {"$%$?", false, Q, "%?"},
        {"ab$", false, Q, "ab$"},        // a final quote character stands for itself
        {"$Q$", true, Q, "q$"},          // unlisted quoted characters are (folded) literals
        {"$@*", false, Q, "[-2/0/0]"},   // not saved
        {"$^*", false, Q, "[-2/0/1]"},   // saved, and a modifier makes "*" a wildcard
        {"$_*", false, Q, "[-6/0/1]"},   // shortest first
        {"$E*@", false, Q, "[-8/0/1]@"}, // up to the next literal
        {"$@%", false, Q, "[-1/0/0]"},
        {"$D*", false, Q, "[-4/0/1]"},
        {"$_D*", false, Q, "[-7/0/1]"},
        {"$ED*", false, Q, "[-8/0/1]"},
        {"$D", false, Q, "[-3/0/1]"},
        {"$D%x", false, Q, "[-3/0/1]x"}, // "%" after a class is absorbed
        {"$D?", false, Q | wild_opt_question, "[-3/0/1]"},
        {"$D?", false, Q, "[-3/0/1]?"},
        {"*$0*", false, Q, "[-2/0/1][-2/1/1]"},
        {"*$12%", false, Q, "[-2/0/1][-1/13/1]"},
        {"$1234*", false, Q, "[-2/235/1]"}, // digits modulo 1000
        {"**", false, Q, "[-2/0/1][-10/0/1]"},
        {"***", false, Q, "[-2/0/1][-10/0/1][-10/0/1]"},
        {"$_**", false, Q, "[-10/0/1][-2/0/1]"},
        {"*$_*", false, Q, "[-2/0/1][-10/0/1]"},
        {"*$0*$_*", false, Q, "[-2/0/1][-2/1/1][-6/0/1]"}, // no merging with a back-reference
        {"$@", false, Q, ""},                              // modifiers without an item
        {"$*x", false, -1, "$[-2/0/1]x"},                  // no quote character
    };
    for (const auto &r : rows)
        EXPECT_EQ(shape(compile(r.pattern, r.fold, r.quote)), r.shape) << r.pattern;
}

TEST(WildCompile, ClassesAndBrackets) {
    struct row {
        const char *pattern;
        bool fold;
        std::string want;
    } rows[] = {
        {"$a", false, range('a', 'z')},
        {"$a", true, range('A', 'Z') + range('a', 'z')},
        {"$A", true, range('A', 'Z') + range('a', 'z')},
        {"$b", false, "01"},
        {"$O", false, range('0', '7')},
        {"$x", false, range('0', '9') + range('A', 'F') + range('a', 'f')},
        {"$s", false, "$" + range('0', '9') + range('A', 'Z') + "_" + range('a', 'z')},
        {"$t", false, "\t\v "},
        {"$[a-c]", false, "abc"},
        {"$[A-Z]", true, range('A', 'Z')}, // never folded
        {"$[~a]", false, all_but("a")},
        {"$[~a-c]x", false, all_but("abc")},
        {"$[a-]", false, range('a', 255)},
        {"$[-b]", false, range(0, 'b')},
        {"$[-]", false, range(0, 255)},
        {"$[z-a]", false, ""},
        {"$[\\65-\\67]", false, "ABC"},
        {"$[\\]\\-]", false, "-]"},
        {"$[\\300a]", false, "a"}, // codes of 256 or more add nothing
        {"$[ab~]", false, "ab"},   // a pending complement without a character is dropped
        {"$[abc", false, "abc"},   // unterminated
    };
    for (const auto &r : rows) {
        auto el = compile(r.pattern, r.fold);
        ASSERT_GE(el.size(), 1u) << r.pattern;
        EXPECT_EQ(el[0].ch, wild_class_char) << r.pattern;
        EXPECT_EQ(members(el[0]), r.want) << r.pattern;
    }
}

TEST(WildCompile, RequiredLiteralOfLongestFirstStrings) {
    struct row {
        const char *pattern;
        int32_t req, reps;
    } rows[] = {
        {"a*c", 'c', 1},   {"*a*a*b", 'a', 2},
        {"*ba", 'b', 1},                  // tie: the literal that comes first after the "*"
        {"*abab", 'a', 2},                // tie again
        {"*.b.c", '.', 2}, {"x*", -1, 0}, // no literal after it
        {"*$D*", -1, 0},
    };
    for (const auto &r : rows) {
        auto el = compile(r.pattern, false);
        for (const auto &e : el)
            if (e.ch == wild_any_string) {
                EXPECT_EQ(e.u.req, r.req) << r.pattern;
                EXPECT_EQ(e.u.reps, r.reps) << r.pattern;
                break;
            }
    }
}

TEST(WildCompile, AddressTerms) {
    struct row {
        const char *pattern;
        uint16_t addr[2], mask[2];
    } v4[] = {
        {"$(10.0.0.0/8)", {0x0a00, 0}, {0xff00, 0}},
        {"$<10.0.0.0/8>", {0x0a00, 0}, {0xffff, 0xff00}},
        {"$(1.2.3.4)", {0x0102, 0x0304}, {0xffff, 0xffff}},
        {"$(1.2.3.4/32)", {0x0102, 0x0304}, {0xffff, 0xffff}},
        {"$(1.2.3.4/40)", {0x0102, 0x0304}, {0xffff, 0xffff}},
        {"$(1.2.3.4/0)", {0x0102, 0x0304}, {0, 0}},
        {"$(1.2.3.4/64)", {0x0102, 0x0304}, {0, 0}}, // the count is taken modulo 64
        {"$<1.2.3.4/32>", {0x0102, 0x0304}, {0, 0}},
        {"$<1.2.3.4/0>", {0x0102, 0x0304}, {0xffff, 0xffff}},
        {"$<1.2.3.4/33>", {0x0102, 0x0304}, {0xffff, 0xffff}},
        {"$(300.2)", {0x2c02, 0}, {0xffff, 0xffff}}, // octets modulo 256, missing ones 0
        {"$(1.2.3.4.5)", {0x0102, 0x0304}, {0xffff, 0xffff}},
    };
    for (const auto &r : v4) {
        auto el = compile(r.pattern, false);
        ASSERT_EQ(el.size(), 1u) << r.pattern;
        EXPECT_EQ(el[0].ch, wild_ip4);
        EXPECT_EQ(el[0].u.ip4addr[0], r.addr[0]) << r.pattern;
        EXPECT_EQ(el[0].u.ip4addr[1], r.addr[1]) << r.pattern;
        EXPECT_EQ(el[0].u.ip4mask[0], r.mask[0]) << r.pattern;
        EXPECT_EQ(el[0].u.ip4mask[1], r.mask[1]) << r.pattern;
    }
    // Without the closing parenthesis the next character is ordinary pattern text.
    EXPECT_EQ(shape(compile("$(1.2.3.4x", false)), "[-5/0/1]x");

    auto six = compile("${ffff::1.2.3.4/20}", false);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0].ch, wild_ip6);
    const uint16_t addr[8] = {0xffff, 0, 0, 0, 0, 0, 0x0102, 0x0304};
    const uint16_t mask[8] = {0xffff, 0xf000, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(six[0].u.ip6addr[k], addr[k]) << k;
        EXPECT_EQ(six[0].u.ip6mask[k], mask[k]) << k;
    }
}

TEST(WildCompile, AppendsAfterPositionAndStopsWhenFull) {
    match_wild_element el[8];
    int32_t pos = 0;
    ASSERT_TRUE(build_wild_pattern("x*", 2, el, &pos, 8, false, Q));
    EXPECT_EQ(pos, 2);
    // A second pattern in the same array starts after the first; its "*" does not merge with
    // the first pattern's last element.
    ASSERT_TRUE(build_wild_pattern("*y", 2, el, &pos, 8, false, Q));
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(el[2].ch, wild_any_string);
    EXPECT_EQ(el[3].ch, 'y');
    EXPECT_EQ(el[1].u.reps, 0) << "the post-pass stays inside its own pattern";
    // Match the second pattern alone, elements 3..4.
    EXPECT_TRUE(pattern_match_wild(el, 3, 4, "zzy", 3, "zzy", 0, false, nullptr));
    EXPECT_FALSE(pattern_match_wild(el, 1, 4, "zzy", 3, "zzy", 0, false, nullptr));

    pos = 0;
    EXPECT_FALSE(build_wild_pattern("abcdef", 6, el, &pos, 3, false, Q));
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(el[2].ch, 'c');
}

// The edge cases of the pattern language, matched through match_wild.
TEST(WildMatch, EdgeCaseTable) {
    using S = std::vector<std::string>;
    struct row {
        const char *pattern;
        std::string target;
        bool fold;
        int32_t quote;
        bool matched;
        S saved;
    } rows[] = {
        {"a*c", "abcbc", false, Q, true, {"bcb"}},
        {"a*c", "ab", false, Q, false, {}},
        {"*", "", false, Q, true, {""}},
        {"a%c", "abc", false, Q, true, {"b"}},
        {"$*", "*", false, Q, true, {}},
        {"$*", "x", false, Q, false, {}},
        {"$*", "**", false, Q, false, {}},
        {"$$", "$", false, Q, true, {}},
        {"$$", "$$", false, Q, false, {}},
        {"$*x", "$abcx", false, -1, true, {"abc"}},
        {"$D*", "", false, Q, true, {""}},
        {"$D*", "0123", false, Q, true, {"0123"}},
        {"$D*", "12a", false, Q, false, {}},
        {"$_D*", "0123", false, Q, true, {"0123"}},
        {"$D*$D*", "123", false, Q, true, {"123", ""}},  // longest first
        {"$_D*$D*", "123", false, Q, true, {"", "123"}}, // shortest first
        {"$a", "Q", true, Q, true, {"Q"}},
        {"$a", "Q", false, Q, false, {}},
        {"$[A-Z]", "Q", true, Q, false, {}}, // the target is folded, the class is not
        {"$[A-Z]", "q", true, Q, false, {}},
        {"$[A-Z]", "Q", false, Q, true, {"Q"}},
        {"$[~a]", "b", false, Q, true, {"b"}},
        {"$[~a]", "a", false, Q, false, {}},
        {"$[a-]", "a", false, Q, true, {"a"}},
        {"$[a-]", "\xff", false, Q, true, {"\xff"}},
        {"$[a-]", "Z", false, Q, false, {}},
        {"$(10.0.0.0/8)", "10.1.2.3", false, Q, true, {"10.1.2.3"}},
        {"$(10.0.0.0/8)", "11.1.2.3", false, Q, false, {}},
        {"$<10.0.0.0/8>", "10.0.0.77", false, Q, true, {"10.0.0.77"}},
        {"$<10.0.0.0/8>", "10.0.1.0", false, Q, false, {}},
        {"$(10.0.0.0/4)", "15.255.0.1", false, Q, true, {"15.255.0.1"}},
        {"$(10.0.0.0/4)", "16.0.0.0", false, Q, false, {}},
        {"$(1.2.3.4x", "1.2.3.4x", false, Q, true, {"1.2.3.4"}},
        {"$(1.2.3.4x", "1.2.3.5x", false, Q, false, {}},
        {"$(0.0.0.0/0)", "192.168.0.1", false, Q, true, {"192.168.0.1"}},
        {"$(0.0.0.0/0)", "a1.2.3.4", false, Q, false, {}},
        {"$(0.0.0.0/0)", "", false, Q, false, {}},
        {"$(0.0.0.0/0)", "1.2.3.4.5", false, Q, false, {}}, // a fifth octet
        // A term that matched gives back characters without being checked again.
        {"$(10.0.0.0/8)%", "10.1.2.3", false, Q, true, {"10.1.2.", "3"}},
        {"${::1/128}", "::1", false, Q, true, {"::1"}},
        {"${::1/128}", "0:0:0:0:0:0:0:1", false, Q, true, {"0:0:0:0:0:0:0:1"}},
        {"${::1/128}", "0000::0001", false, Q, true, {"0000::0001"}},
        {"${::1/128}", "::0.0.0.1", false, Q, true, {"::0.0.0.1"}},
        {"${::1/128}", "::2", false, Q, false, {}},
        {"${::1/128}", "1::", false, Q, false, {}},
        {"${ffff::/16}", "ffff:1::2", false, Q, true, {"ffff:1::2"}},
        {"${ffff::/16}", "FFFF:1::2", false, Q, true, {"FFFF:1::2"}},
        {"${ffff::/16}", "fffe::1", false, Q, false, {}},
        {"${ffff::/16}", "0::1", false, Q, false, {}},
        {"*$0*", "abab", false, Q, true, {"ab", "ab"}},
        {"*$0*", "abac", false, Q, false, {}},
        {"*$0*", "abAB", true, Q, true, {"ab", "AB"}}, // compared folded, saved as written
        {"$D*x$0D*", "12x12", false, Q, true, {"12", "12"}},
        {"$D*x$0D*", "12x13", false, Q, false, {}},
        {"$1*", "ab", false, Q, false, {}}, // refers to a wildcard that has not matched
        {"**", "abc", false, Q, true, {"abc", ""}},
        {"a**b", "axyb", false, Q, true, {"xy", ""}},
        {"$@*x*", "1x2", false, Q, true, {"2"}},
        {"*@*", "a@b@c", false, Q, true, {"a@b", "c"}},
        {"$_*@*", "a@b@c", false, Q, true, {"a", "b@c"}},
        {"$E*@*", "a@b@c", false, Q, true, {"a", "b@c"}},
        {"$E*", "abc", false, Q, false, {}},     // needs a literal after it
        {"$E*@x", "a@b@x", false, Q, false, {}}, // stops at the first "@", no alternative
        {"a?c", "abc", false, Q, false, {}},
        {"a?c", "a?c", false, Q, true, {}},
        {"a?c", "abc", false, '\\' | wild_opt_question, true, {"b"}},
        {"$[ab]*c", "abbac", false, Q, true, {"abba"}},
        {"*@*.example.com", "John@Mail.Example.COM", true, Q, true, {"John", "Mail"}},
        {"*@*.example.com", "John@Mail.Example.COM", false, Q, false, {}},
    };
    for (const auto &r : rows) {
        outcome o = wild(r.pattern, r.target, r.fold, r.quote);
        EXPECT_EQ(o.matched, r.matched) << r.pattern << " ~ " << r.target;
        if (r.matched) {
            EXPECT_EQ(o.saved, r.saved) << r.pattern << " ~ " << r.target;
        } else {
            EXPECT_TRUE(o.saved.empty()) << r.pattern << " ~ " << r.target;
        }
    }
}

TEST(WildMatch, OffsetAndLengthPacking) {
    // Offset 3 with folding: the target is compared from its fourth character on.
    EXPECT_EQ(wild("def", "abcDEF", true, (3 << 18) | Q).matched, true);
    EXPECT_EQ(wild("*", "abcDEF", true, (3 << 18) | Q).saved, std::vector<std::string>{"DEF"});
    // Offset 1, length 2: only "bc".
    EXPECT_EQ(wild("*", "abcdef", false, (1 << 18) | (2 << 9) | Q).saved,
              std::vector<std::string>{"bc"});
    // A length beyond the text means the rest; an offset beyond it leaves nothing.
    EXPECT_EQ(wild("*", "abcdef", false, (4 << 18) | (100 << 9) | Q).saved,
              std::vector<std::string>{"ef"});
    EXPECT_EQ(wild("*", "abc", false, (9 << 18) | Q).saved, std::vector<std::string>{""});
    // Bit 8 passes option 1; a negative sign means no quote character but keeps the offset.
    EXPECT_TRUE(wild("a?", "ab", false, (1 << 8) | Q).matched);
    EXPECT_TRUE(wild("$b", "x$b", false, -((1 << 18) | Q)).matched);
    EXPECT_FALSE(wild("$*", "$b", false, INT32_MIN).matched); // offset far past the end

    bigvstring big;
    std::string text(700, 'x');
    text += "0123456789";
    text += std::string(300, 'y');
    biginitstring(&big, text.data(), static_cast<int32_t>(text.size()));
    vstring pat = vs("$D*");
    vstringl *list = nullptr;
    ASSERT_TRUE(bigmatch_wild(&pat, &big, false, true, (700 << 20) | (10 << 9) | Q, &list));
    EXPECT_EQ(take_texts(&list), std::vector<std::string>{"0123456789"});
    pat = vs("*");
    ASSERT_TRUE(bigmatch_wild(&pat, &big, false, true, Q, &list));
    auto saved = take_texts(&list);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], text.substr(0, 256)) << "saved texts are cut at 256 characters";
}

TEST(WildMatch, SavedTextListIsResetAndOwnedByCaller) {
    vstring p = vs("*x*"), t = vs("AxB");
    vstringl *list = nullptr;
    ASSERT_TRUE(match_wild(&p, &t, true, true, Q, &list));
    vstringl *first = list;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generation, 0);
    ASSERT_NE(first->link, nullptr);
    EXPECT_EQ(first->link->link, nullptr);
    // A failed match leaves the list empty; the earlier chain is the caller's to release.
    t = vs("AyB");
    EXPECT_FALSE(match_wild(&p, &t, true, true, Q, &list));
    EXPECT_EQ(list, nullptr);
    dispose_vstringl_list(&first);
    // Without save_wild nothing is stored, and a nil list pointer is allowed.
    t = vs("AxB");
    EXPECT_TRUE(match_wild(&p, &t, true, false, Q, &list));
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(match_wild(&p, &t, true, false, Q, nullptr));
}

TEST(WildMatch, AtMost256WildcardsPerRange) {
    std::vector<match_wild_element> el(257);
    for (auto &e : el) {
        std::memset(&e, 0, sizeof e);
        e.ch = wild_any_char;
    }
    std::string text(257, 'z');
    EXPECT_TRUE(
        pattern_match_wild(el.data(), 1, 256, text.data(), 256, text.data(), 0, false, nullptr));
    EXPECT_FALSE(
        pattern_match_wild(el.data(), 1, 257, text.data(), 257, text.data(), 0, false, nullptr));
}

// Python's ipaddress module decides membership for random networks and addresses, generated
// at test time with a fixed seed (IPv4 prefixes, IPv4 ignored low bits, IPv6 prefixes with the
// compressed, full, unpadded and dotted-tail forms, some in upper case).
const char *address_oracle = R"PY(
import ipaddress, random
r = random.Random(1142)
def v4():
    return ipaddress.IPv4Address(r.getrandbits(32))
def pick(net, bits, make):
    c = r.randrange(4)
    top = 2 ** bits
    if c == 0:
        return make(int(net.network_address) | (r.getrandbits(bits) & int(net.hostmask)))
    if c == 1:
        return make((int(net.network_address) - 1) % top)
    if c == 2:
        return make((int(net.broadcast_address) + 1) % top)
    return make(r.getrandbits(bits))
for i in range(300):
    a = v4()
    n = r.randint(0, 32)
    net = ipaddress.ip_network("%s/%d" % (a, n), strict=False)
    t = pick(net, 32, ipaddress.IPv4Address)
    print("$(%s/%d)\t%s\t%d" % (a, n, t, t in net))
    m = r.randint(0, 32)
    net = ipaddress.ip_network("%s/%d" % (a, 32 - m), strict=False)
    t = pick(net, 32, ipaddress.IPv4Address)
    print("$<%s/%d>\t%s\t%d" % (a, m, t, t in net))
def v6():
    g = [0 if r.random() < 0.4 else r.getrandbits(16) for k in range(8)]
    return ipaddress.IPv6Address(sum(x << (16 * (7 - k)) for k, x in enumerate(g)))
def text6(a):
    c = r.randrange(4)
    if c == 0:
        s = a.compressed
    elif c == 1:
        s = a.exploded
    elif c == 2:
        s = ":".join("%x" % int(x, 16) for x in a.exploded.split(":"))
    else:
        s = ":".join(a.exploded.split(":")[:6]) + ":"
        s += str(ipaddress.IPv4Address(int(a) & 0xFFFFFFFF))
    return s.upper() if r.random() < 0.3 else s
for i in range(600):
    a = v6()
    n = r.randint(0, 128)
    net = ipaddress.ip_network("%s/%d" % (a, n), strict=False)
    t = pick(net, 128, ipaddress.IPv6Address)
    print("${%s/%d}\t%s\t%d" % (text6(a), n, text6(t), t in net))
)PY";

TEST(WildMatch, AddressTermsAgreeWithPythonIpaddress) {
    std::string cmd = "/usr/bin/python3 -c '";
    cmd += address_oracle;
    cmd += "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) GTEST_SKIP() << "no python3";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (status != 0 && out.empty()) GTEST_SKIP() << "python3 did not run";
    std::istringstream lines(out);
    std::string line;
    int cases = 0, inside = 0;
    while (std::getline(lines, line)) {
        size_t a = line.find('\t'), b = line.rfind('\t');
        ASSERT_NE(a, b) << line;
        std::string pattern = line.substr(0, a), target = line.substr(a + 1, b - a - 1);
        bool want = line.substr(b + 1) == "1";
        for (bool fold : {false, true})
            EXPECT_EQ(wild(pattern, target, fold).matched, want)
                << pattern << " ~ " << target << (fold ? " (folded)" : "");
        ++cases;
        inside += want;
    }
    EXPECT_EQ(cases, 1200);
    EXPECT_GT(inside, 300);
    EXPECT_LT(inside, 900);
}

// Outside text must not make matching exponential: each of these takes billions of steps with
// plain backtracking.
TEST(WildWorkBound, PathologicalPatternsReturnQuickly) {
    bigvstring big;
    std::string as(1024, 'a');
    biginitstring(&big, as.data(), 1024);
    vstring pat = vs("*a*a*a*a*b");
    EXPECT_FALSE(bigmatch_wild(&pat, &big, false, false, Q, nullptr));
    pat = vs("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
    EXPECT_FALSE(bigmatch_wild(&pat, &big, true, false, Q, nullptr));
    pat = vs("$_*a$_*a$_*a$_*a$_*b");
    EXPECT_FALSE(bigmatch_wild(&pat, &big, false, false, Q, nullptr));
    pat = vs("$D*$D*$D*$D*$D*$D*x");
    std::string digits(1024, '7');
    biginitstring(&big, digits.data(), 1024);
    EXPECT_FALSE(bigmatch_wild(&pat, &big, false, false, Q, nullptr));

    // The same shape that does match: longest first leaves the later stars empty.
    std::string ab(1023, 'a');
    ab += 'b';
    biginitstring(&big, ab.data(), 1024);
    pat = vs("*a*a*a*a*b");
    vstringl *list = nullptr;
    ASSERT_TRUE(bigmatch_wild(&pat, &big, false, true, Q, &list));
    std::vector<std::string> want{std::string(256, 'a'), "", "", "", ""};
    EXPECT_EQ(take_texts(&list), want);

    // A back-reference to the first star: the rest is remembered per length of that star.
    biginitstring(&big, as.data(), 1024);
    pat = vs("*a*a*a*$0b");
    EXPECT_FALSE(bigmatch_wild(&pat, &big, false, false, Q, nullptr));
    pat = vs("*$0a*$0a*$0a*b");
    EXPECT_FALSE(bigmatch_wild(&pat, &big, false, false, Q, nullptr));
}

// The pruned matcher against the plain backtracking reference on small random inputs.
TEST(WildWorkBound, AgreesWithPlainBacktracking) {
    static const char *tokens[] = {
        "a",
        "b",
        "1",
        ".",
        "@",
        "*",
        "%",
        "?",
        "$*",
        "$$",
        "$D*",
        "$_D*",
        "$ED*",
        "$D",
        "$_*",
        "$E*",
        "$@*",
        "$[ab]",
        "$[ab]*",
        "$_[~a]*",
        "$0*",
        "$1*",
        "$0%",
        "$2*",
        "$1D*",
        "**",
        "$a*",
        "$A",
        "$0E*",
        "$@%",
        "$(1.2.0.0/16)",
        "$(0.0.0.0/0)",
        "$<1.2.3.0/8>",
        "$_**",
        "$1$[a.]*",
    };
    static const char alphabet[] = "ab1.2A@";
    std::mt19937 rng(1142);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int matched = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string pattern;
        size_t ntok = 1 + pick(7);
        for (size_t k = 0; k < ntok; ++k) pattern += tokens[pick(std::size(tokens))];
        std::string target;
        if (pick(6) == 0) target = "1.2.3.4";
        size_t nch = pick(11);
        for (size_t k = 0; k < nch; ++k)
            target.insert(pick(target.size() + 1), 1, alphabet[pick(7)]);
        bool fold = pick(2) == 0;
        int32_t quote = Q | static_cast<int32_t>(pick(8) << 8);
        int32_t offset = static_cast<int32_t>(pick(3));
        if (offset > static_cast<int32_t>(target.size())) offset = 0;

        std::vector<match_wild_element> el(256);
        int32_t pos = 0;
        build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el.data(), &pos,
                           256, fold, quote);
        // The mapping loader reserves one pool element per pattern character.
        ASSERT_LE(pos, static_cast<int32_t>(pattern.size())) << pattern;
        expect_reference_result(el, pos, target, fold, offset,
                                pattern + " ~ " + target + " fold " + std::to_string(fold) + " quote " +
                                    std::to_string(quote) + " offset " + std::to_string(offset),
                                &matched);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(matched, 2000) << "the random cases should match often enough to compare texts";
}

} // namespace

namespace {

// Without saved texts, plain patterns (no quote character) are matched straight from their
// text. Against the compiled search (the same call with saving on), over random patterns of
// literals, "*", "%" and "?" in both option settings, with and without folding, through both
// packings with offsets and lengths, and with the quote character now and then so that the
// choice between the two paths is exercised as well.
TEST(WildMatch, PlainPatternsWithoutSavingAgreeWithTheSearch) {
    static const char *tokens[] = {"a", "b", "A", ".", "@", "*", "*", "**", "%", "?", "$*", "$D*"};
    static const char alphabet[] = "abAB.@?%*";
    std::mt19937 rng(9);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int matched = 0;
    for (int round = 0; round < 30000; ++round) {
        const bool big = round % 4 == 0;
        std::string pattern;
        for (size_t k = 1 + pick(big ? 40 : 8); k > 0; --k) {
            const char *tok = tokens[pick(std::size(tokens) - (pick(8) == 0 ? 0 : 2))];
            if (pattern.size() + std::strlen(tok) <= 256) pattern += tok;
        }
        std::string target;
        for (size_t k = pick(big ? 1024 : 12); k > 0; --k) target += alphabet[pick(9)];
        const bool fold = pick(2) == 0;
        const int32_t offset = static_cast<int32_t>(pick(3));
        const int32_t length = static_cast<int32_t>(pick(4) == 0 ? pick(10) : 0);
        const int32_t option = static_cast<int32_t>(pick(2));
        const int32_t shift = big ? 20 : 18;
        int32_t quote = (offset << shift) + (length << 9) + (option << 8) + Q;
        if (pick(4) == 0) quote = -quote; // no quote character: "$" is a literal
        SCOPED_TRACE(testing::Message() << pattern << " ~ " << target << " fold " << fold
                                        << " quote " << quote);

        vstring p = vs(pattern);
        vstringl sentinel{};
        vstringl *list = &sentinel;
        bool fast, full;
        vstringl *saved = nullptr;
        if (big) {
            bigvstring t;
            biginitstring(&t, target.data(), static_cast<int32_t>(target.size()));
            fast = bigmatch_wild(&p, &t, fold, false, quote, &list);
            full = bigmatch_wild(&p, &t, fold, true, quote, &saved);
        } else {
            vstring t = vs(target);
            fast = match_wild(&p, &t, fold, false, quote, &list);
            full = match_wild(&p, &t, fold, true, quote, &saved);
        }
        dispose_vstringl_list(&saved);
        ASSERT_EQ(fast, full);
        ASSERT_EQ(list, nullptr) << "the list is reset when nothing is saved";
        matched += fast;
    }
    EXPECT_GT(matched, 2000) << "the random cases should match often enough";
}

} // namespace

namespace {

// The calls keep each thread's recently compiled patterns and reject plain patterns whose fixed
// ends disagree with the text before searching. Against the reference matcher on a fresh
// compile: a pool of patterns larger than the kept set, reused in random order with both case
// settings and with and without the quote character (so one text compiles to different
// elements), through both packings, on this thread and on a second one.
TEST(WildMatch, KeptCompilesAndEndChecksAgreeWithAFreshCompile) {
    static const char *tokens[] = {"a", "b", "A", ".", "@", "*", "%", "?", "$*", "$D*", "$[ab]", "$0*", "com"};
    static const char alphabet[] = "abAB.@1c";
    std::mt19937 rng(77);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> pool;
    for (int k = 0; k < 24; ++k) {
        std::string p;
        for (size_t t = 1 + pick(6); t > 0; --t) p += tokens[pick(std::size(tokens) - (k % 3 == 0 ? 0 : 4))];
        pool.push_back(p);
    }
    auto run = [&](int rounds, int *matched) {
        for (int round = 0; round < rounds; ++round) {
            const std::string &pattern = pool[pick(pool.size())];
            std::string target;
            for (size_t k = pick(12); k > 0; --k) target += alphabet[pick(8)];
            if (pick(3) == 0) target = pattern.substr(0, pick(pattern.size() + 1)) + target;
            const bool fold = pick(2) == 0;
            int32_t quote = Q | static_cast<int32_t>(pick(2) << 8);
            if (pick(4) == 0) quote = -quote;
            SCOPED_TRACE(testing::Message() << pattern << " ~ " << target << " fold " << fold << " quote " << quote);

            std::vector<match_wild_element> el(256);
            int32_t pos = 0;
            const int32_t build_quote = quote < 0 ? -1 : quote;
            build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el.data(), &pos, 256, fold,
                               build_quote);
            expect_kept_result(el, pos, pattern, target, fold, round % 5 == 0, quote, 0,
                               static_cast<int32_t>(target.size()), matched);
            if (HasFatalFailure()) return;
        }
    };
    int matched = 0;
    run(20000, &matched);
    EXPECT_GT(matched, 500) << "the random cases should match often enough to compare texts";
    int other = 0;
    std::thread t([&] { run(3000, &other); });
    t.join();
    EXPECT_GT(other, 50);
}

} // namespace

namespace {

// A kept pattern checks its literal ends against the matched range, not the whole text: patterns
// with literals at both ends (and literals only) against texts that carry the pattern's own
// ends inside the range or just outside it, through both packings with offsets and lengths,
// against the reference matcher on the same range.
TEST(WildMatch, KeptPatternsCheckTheirEndsWithinTheRange) {
    static const char *patterns[] = {"a*b", "ab*$D*ba", "a.*@$0*.b", "com", "a%b$[ab]", "$Ea*b.b",
                                     "*", "a$_*b", "abab"};
    static const char alphabet[] = "ab.@1";
    std::mt19937 rng(4611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string pattern = patterns[pick(std::size(patterns))];
        std::string inner;
        for (size_t k = pick(8); k > 0; --k) inner += alphabet[pick(std::size(alphabet) - 1)];
        if (pick(2) == 0) {
            const size_t end = std::min(pattern.size(), pick(3));
            inner = pattern.substr(0, pick(3)) + inner + pattern.substr(pattern.size() - end);
        }
        std::string head, tail;
        for (size_t k = pick(4); k > 0; --k) head += alphabet[pick(std::size(alphabet) - 1)];
        for (size_t k = pick(4); k > 0; --k) tail += alphabet[pick(std::size(alphabet) - 1)];
        const std::string target = head + inner + tail;
        const bool fold = pick(2) == 0;
        const bool big = pick(2) == 0;
        const int32_t offset = static_cast<int32_t>(head.size());
        // Length 0 means the rest of the text: then the range runs to the end, tail included.
        const int32_t length = pick(4) == 0 ? 0 : static_cast<int32_t>(inner.size());
        const int32_t range = length == 0 ? static_cast<int32_t>(target.size()) - offset : length;
        const int32_t quote = (offset << (big ? 20 : 18)) | (length << 9) | Q;
        SCOPED_TRACE(testing::Message() << pattern << " ~ " << target << " offset " << offset
                                        << " length " << length << " fold " << fold << " big " << big);

        std::vector<match_wild_element> el(256);
        int32_t pos = 0;
        build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el.data(), &pos, 256, fold, Q);
        expect_kept_result(el, pos, pattern, target, fold, big, quote, offset, range, &matched);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(matched, 1500) << "the random cases should match often enough to compare texts";
}

// A longest-first "*" before a literal goes straight to the last place where that literal fits,
// and the search stops at the trailing literals that the end check compared. The random test
// above keeps its targets short; here they run to 150 characters, so that the jumps cross long
// spans (several occurrences of the literal, none at all, the literal as the last character),
// again against the plain backtracking search, with saved texts, folding and offsets. The
// back-reference token makes some searches count their steps, where every length is tried.
TEST(WildWorkBound, LongTargetsAgreeWithPlainBacktracking) {
    static const char *tokens[] = {"*", "@", ".", "a", "b", "$*", "$_*", "$0*", "%", "$D*"};
    static const char alphabet[] = "a@.bA1";
    std::mt19937 rng(4646);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int matched = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        size_t ntok = 1 + pick(6);
        int wildcards = 0;
        for (size_t k = 0; k < ntok; ++k) {
            const char *tok = tokens[pick(std::size(tokens))];
            bool wildcard = tok[0] == '*' || tok[0] == '%' || tok[0] == '$';
            if (wildcard && wildcards == 3) continue; // keep the reference search small
            wildcards += wildcard;
            pattern += tok;
        }
        std::string target(pick(151), 'a');
        for (auto &c : target) c = alphabet[pick(std::size(alphabet) - 1)];
        bool fold = pick(2) == 0;
        int32_t offset = static_cast<int32_t>(pick(4));
        if (offset > static_cast<int32_t>(target.size())) offset = 0;

        std::vector<match_wild_element> el(256);
        int32_t pos = 0;
        build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el.data(), &pos,
                           256, fold, Q | wild_opt_question);
        expect_reference_result(el, pos, target, fold, offset,
                                pattern + " ~ " + target + " offset " + std::to_string(offset), &matched);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(matched, 300) << "the random cases should match often enough to compare texts";
}

} // namespace
