// Blanks and comments: collapsing, trimming and skipping white space; removing, keeping and
// collecting parenthesised comments in strings and long values.
#include "support/cs_fixtures.h"
#include "core/blanks.h"
#include "core/longvalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orve_test::cs;
using orve_test::long_value;
using orve_test::text;

class Blanks : public ::testing::Test {
  protected:
    void SetUp() override { flush_lookaside_caches(); }
    void TearDown() override { flush_lookaside_caches(); }
};

TEST_F(Blanks, CompressCollapsesRunsAndDropsBothEnds) {
    struct Case {
        const char *in, *want;
    } const cases[] = {
        {"\t a  \tb ", "a b"}, {"   \t ", ""},       {"", ""}, {"a", "a"}, {"a\t\tb", "a b"},
        {" x y ", "x y"},      {"a \n b", "a \n b"}, // only blank and TAB
    };
    for (const Case &c : cases) {
        vstring in = cs<256>(c.in), out = cs<256>("old contents");
        compress_blanks(&in, &out);
        EXPECT_EQ(text(out), c.want) << '"' << c.in << '"';
        compress_blanks(&in, &in); // in place
        EXPECT_EQ(text(in), c.want);
        bigvstring bin = cs<1024>(c.in);
        bigcompress_blanks(&bin, &bin);
        EXPECT_EQ(text(bin), c.want);
    }
}

// The word-at-a-time copy against a plain character loop of the same rule, on texts full of
// bytes one bit away from blank and TAB (and high bytes, whose borrows a word test can get
// wrong), with runs placed at every offset of a word, into another string and in place; the
// length word may be negative or beyond the capacity, which clamps it.
template <int C> std::string plain_collapse(const orve_counted_string<C> &in) {
    std::string out;
    bool pending = false;
    for (int32_t i = 0; i < std::clamp(in.length, 0, C); ++i) {
        char c = in.body[i];
        if (c == ' ' || c == '\t') {
            pending = !out.empty();
        } else {
            if (pending) out += ' ';
            pending = false;
            out += c;
        }
    }
    return out;
}

template <int C, class F> void compare_collapse(std::mt19937 &rng, F compress) {
    static const char alphabet[] = {' ', '\t', ' ', 'a', '!', '\x1f', '\x08', '\x0a', '\x29',
                                    '\x89', '\xa0', '\xff', '\x00', '\x21', '\x0b'};
    for (int round = 0; round < 3000; ++round) {
        orve_counted_string<C> in{};
        const int32_t len = std::uniform_int_distribution<int32_t>(0, C)(rng);
        // Long words now and then, so that whole words go through the 8-byte copy.
        const unsigned white_one_in = round % 3 == 0 ? 40 : 3;
        for (int32_t i = 0; i < len; ++i)
            in.body[i] = rng() % white_one_in == 0 ? " \t"[rng() % 2]
                                                   : alphabet[3 + rng() % (sizeof alphabet - 3)];
        in.length = round % 50 == 0 ? C + 9 : round % 50 == 1 ? -3 : len;
        const std::string want = plain_collapse(in);
        orve_counted_string<C> out = cs<C>("old contents"), same = in;
        compress(&in, &out);
        ASSERT_EQ(text(out), want) << round;
        compress(&same, &same);
        ASSERT_EQ(text(same), want) << round;
    }
}

TEST_F(Blanks, CompressMatchesAPlainLoop) {
    std::mt19937 rng(11);
    compare_collapse<256>(rng, compress_blanks);
    compare_collapse<1024>(rng, bigcompress_blanks);
}

TEST_F(Blanks, CompressOverALongValueSpillsIntoAFreshChain) {
    // 1500 characters, no white space: 1024 in the string and one node of 476; the two nodes
    // of the previous output chain go back to the free list.
    std::string wide(1500, 'w');
    long_value in({wide.substr(0, 1024), wide.substr(1024)});
    long_value out({"previous", "node 1", "node 2"});
    ASSERT_EQ(bigvstringl_cache_use(), 0);
    bigcompress_blanks_over(&in.text, in.over, &out.text, &out.over);
    EXPECT_EQ(out.all(), wide);
    EXPECT_EQ(out.parts(), (std::vector<int>{1024, 476}));
    EXPECT_EQ(bigvstringl_cache_use(), 2);

    // Runs that cross part boundaries (and empty parts) still give one blank.
    long_value parts({"  a ", " \t b", "", "  c  ", "\t"});
    long_value res;
    bigcompress_blanks_over(&parts.text, parts.over, &res.text, &res.over);
    EXPECT_EQ(res.all(), "a b c");
    EXPECT_EQ(res.over, nullptr);
}

TEST_F(Blanks, CompressOverInPlaceMatchesAWordSplit) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> parts;
        std::string flat;
        for (int i = 0; i < 4; ++i) {
            std::string p;
            int len = std::uniform_int_distribution<int>(0, 1024)(rng);
            for (int k = 0; k < len; ++k) p += " \tab"[rng() % 4];
            parts.push_back(p);
            flat += p;
        }
        std::istringstream words(flat);
        std::string want, w;
        while (words >> w) want += (want.empty() ? "" : " ") + w;

        long_value lv(parts);
        bigcompress_blanks_over(&lv.text, lv.over, &lv.text, &lv.over);
        ASSERT_EQ(lv.all(), want) << round;
        std::vector<int> got = lv.parts();
        for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], 1024) << round;
    }
}

TEST_F(Blanks, TrimRemovesTrailingWhiteSpaceOnly) {
    struct Case {
        const char *in, *want;
    } const cases[] = {{"a \t", "a"}, {" \ta", " \ta"}, {"  \t", ""}, {"", ""}, {"a b", "a b"}};
    for (const Case &c : cases) {
        vstring v = cs<256>(c.in);
        trim_blanks(&v);
        EXPECT_EQ(text(v), c.want);
        bigvstring b = cs<1024>(c.in);
        bigtrim_blanks(&b);
        EXPECT_EQ(text(b), c.want);
        hugevstring h = cs<4096>(c.in);
        hugetrim_blanks(&h);
        EXPECT_EQ(text(h), c.want);
    }
}

TEST_F(Blanks, SkipWhiteSpaceAdvancesToTheNextCharacter) {
    struct Case {
        const char *line;
        int pos, want_pos;
        bool want;
    } const cases[] =
        {
            {"a  b", 2, 4, true},  {"a  ", 2, 4, false},  {"a  b", 1, 1, true},
            {"a\t b", 2, 4, true}, {"a  b", 5, 5, false}, {"", 1, 1, false},
            {"a  b", 0, 0, false}, // not a position: left alone
        };
    for (const Case &c : cases) {
        vstring v = cs<256>(c.line);
        int32_t pos = c.pos;
        EXPECT_EQ(skipwhitespace(&v, &pos), c.want) << c.line << " at " << c.pos;
        EXPECT_EQ(pos, c.want_pos) << c.line << " at " << c.pos;
        bigvstring b = cs<1024>(c.line);
        pos = c.pos;
        EXPECT_EQ(bigskipwhitespace(&b, &pos), c.want);
        EXPECT_EQ(pos, c.want_pos);
    }
}

TEST_F(Blanks, CompressCommentsRemovesNestedCommentsOutsideQuotes) {
    struct Case {
        const char *in, *want;
    } const cases[] = {
        {"a (b (c) d) e", "a  e"},
        {"\"(x)\" y", "\"(x)\" y"},
        {"a \\( b", "a \\( b"},
        {"x ) y", "x ) y"},
        {"a (unclosed b", "a "},
        {"a (b \\) c) d", "a  d"},            // an escaped ")" does not close the comment
        {"(a \"q) \"b) c", " \"b) c"},        // a quote inside a comment opens nothing
        {"\"a\\\"(b)\" c", "\"a\\\"(b)\" c"}, // \" keeps the quoted string open
    };
    for (const Case &c : cases) {
        vstring in = cs<256>(c.in), out;
        compress_comments(&in, &out);
        EXPECT_EQ(text(out), c.want) << c.in;
        compress_comments(&in, &in);
        EXPECT_EQ(text(in), c.want) << c.in;
    }
}

TEST_F(Blanks, ExtractSeparatesTextAndComments) {
    struct Case {
        const char *in, *text, *comments;
    } const cases[] = {
        {"John (Sales) Doe (HQ)", "John  Doe ", "Sales HQ"},
        {"a ((b) c)", "a ", "(b) c"},
        {"a (b (c", "a ", "b (c)"},
        {"\"(x)\" (y)", "\"(x)\" ", "y"},
        {"((((x", "", "(((x)))"},
        {"a (\\) \") b", "a  b", "\\) \""},
        {"x ) y", "x ) y", ""},
    };
    for (const Case &c : cases) {
        vstring in = cs<256>(c.in), out, com;
        extract_comments(&in, &out, &com);
        EXPECT_EQ(text(out), c.text) << c.in;
        EXPECT_EQ(text(com), c.comments) << c.in;
        bigvstring bin = cs<1024>(c.in), btext, bcom;
        bigextract_comments(&bin, &btext, &bcom);
        EXPECT_EQ(text(btext), c.text) << c.in;
        EXPECT_EQ(text(bcom), c.comments) << c.in;
        extract_comments(&in, &in, nullptr); // text only, in place
        EXPECT_EQ(text(in), c.text) << c.in;
    }
}

TEST_F(Blanks, ExtractClosingUnclosedLevelsStopsAtCapacity) {
    vstring in = cs<256>(std::string(256, '(')), out, com;
    extract_comments(&in, &out, &com);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(text(com), std::string(255, '(') + ")");
}

std::string bigcompress(const std::vector<std::string> &parts, int flags, long_value *out) {
    long_value in(parts);
    int32_t raw = in.text.length + flags * COMMENT_FLAGS_UNIT;
    in.text.length = raw;
    bigcompress_comments(&in.text, in.over, &out->text, &out->over);
    EXPECT_EQ(in.text.length, raw); // the flags stay in the input's length word
    return out->all();
}

TEST_F(Blanks, BigCompressCommentsKeepsShortOrLongCommentsOnRequest) {
    const std::string in = "A (Sales) B (Sales Dept) C (x@y) D (a\tb) E";
    struct Case {
        int flags;
        const char *want;
    } const cases[] = {
        {0, "A  B  C  D  E"},
        {KEEP_SHORT_COMMENTS, "A (Sales) B  C  D  E"},
        {KEEP_LONG_COMMENTS, "A  B (Sales Dept) C (x@y) D (a\tb) E"},
        {KEEP_SHORT_COMMENTS | KEEP_LONG_COMMENTS, "A (Sales) B (Sales Dept) C (x@y) D (a\tb) E"},
    };
    for (const Case &c : cases) {
        long_value out;
        EXPECT_EQ(bigcompress({in}, c.flags, &out), c.want) << "flags " << c.flags;
    }
    // Nested comments are judged whole and kept with their inner parentheses.
    long_value nested_long, nested_short;
    EXPECT_EQ(bigcompress({"x (a (b) c) y"}, KEEP_LONG_COMMENTS, &nested_long), "x (a (b) c) y");
    EXPECT_EQ(bigcompress({"x (a(b)c) y"}, KEEP_SHORT_COMMENTS, &nested_short), "x (a(b)c) y");
}

TEST_F(Blanks, BigCompressCommentsLengthLimits) {
    // Short means at most 40 collected characters, the "(" included.
    struct Case {
        int contents, flags;
        bool kept;
    } const cases[] = {
        {39, KEEP_SHORT_COMMENTS, true},  {40, KEEP_SHORT_COMMENTS, false},
        {39, KEEP_LONG_COMMENTS, false},  {40, KEEP_LONG_COMMENTS, true},
        {254, KEEP_LONG_COMMENTS, true},  // 255 collected: fits
        {255, KEEP_LONG_COMMENTS, false}, // 256 collected: did not fit, always dropped
        {300, KEEP_LONG_COMMENTS, false},
    };
    for (const Case &c : cases) {
        std::string in = "a (";
        in.append(static_cast<size_t>(c.contents), 'c');
        in += ") b";
        long_value out;
        EXPECT_EQ(bigcompress({in}, c.flags, &out), c.kept ? in : std::string("a  b"))
            << c.contents << " flags " << c.flags;
    }
}

TEST_F(Blanks, BigCompressCommentsAcrossParts) {
    // A comment that starts in the string and ends in the first node; output over 1024.
    std::string as(1020, 'a'), bs(1000, 'b');
    long_value out;
    EXPECT_EQ(bigcompress({as + " (c", "om) " + bs, "(x) end"}, 0, &out), as + "  " + bs + " end");
    EXPECT_EQ(out.parts(), (std::vector<int>{1024, 1002}));

    long_value kept;
    EXPECT_EQ(bigcompress({"abc (Sal", "", "es) def"}, KEEP_SHORT_COMMENTS, &kept),
              "abc (Sales) def");

    // In place: the input's own chain is read whole before it is replaced.
    long_value lv({as + " (c", "om) " + bs, "(x) end"});
    bigcompress_comments(&lv.text, lv.over, &lv.text, &lv.over);
    EXPECT_EQ(lv.all(), as + "  " + bs + " end");
}

} // namespace
