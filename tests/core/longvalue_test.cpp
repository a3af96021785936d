// Long values: list-item appends across the 1024-character parts, and copies.
#include "support/cs_fixtures.h"
#include "core/longvalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using orve_test::vs;

using orve_test::long_value;

class LongValue : public ::testing::Test {
  protected:
    void TearDown() override { flush_lookaside_caches(); }
};

TEST_F(LongValue, ItemsAreJoinedByCommaAndBlankOrByOneBlank) {
    long_value lv;
    vstring a = vs("a"), b = vs("b"), c = vs("c");
    append_vstring(&a, &lv.text, &lv.over, true); // first item: no separator
    EXPECT_EQ(lv.all(), "a");
    append_vstring(&b, &lv.text, &lv.over, true);
    EXPECT_EQ(lv.all(), "a, b");
    append_vstring(&c, &lv.text, &lv.over, false);
    EXPECT_EQ(lv.all(), "a, b c");
    EXPECT_EQ(lv.over, nullptr);
}

TEST_F(LongValue, NoBlankWithoutCommaAfterTrailingWhiteSpace) {
    struct Case {
        const char *target;
        bool comma;
        const char *want;
    };
    for (Case c : {Case{"x ", false, "x y"}, Case{"x\t", false, "x\ty"}, Case{"x ", true, "x , y"},
                   Case{"x", false, "x y"}}) {
        long_value lv;
        biginitstrings(&lv.text, c.target);
        vstring y = vs("y");
        append_vstring(&y, &lv.text, &lv.over, c.comma);
        EXPECT_EQ(lv.all(), c.want) << '"' << c.target << '"' << c.comma;
    }
}

TEST_F(LongValue, WhiteSpaceIsJudgedOnTheLastNonEmptyPart) {
    // The chain ends in an empty node; the blank that ends the text is in the node before it.
    long_value lv;
    biginitstrings(&lv.text, "abc");
    lv.add_node("def ");
    bigvstringl *empty = lv.add_node("");
    vstring y = vs("y");
    append_vstring(&y, &lv.text, &lv.over, false);
    EXPECT_EQ(lv.all(), "abcdef y");
    EXPECT_EQ(empty->val.length, 1); // the item went into the tail, the empty last node
}

TEST_F(LongValue, SeparatorAndItemAtThe1024Boundary) {
    struct Case {
        int fill;
        bool comma;
        std::vector<int> parts; // string part, then each node
        std::string tail_text;  // text of the first chain node
    };
    const Case cases[] = {
        {1022, true, {1024, 3}, "xyz"},   // ", " fits exactly, the item starts a node
        {1023, true, {1024, 4}, " xyz"},  // the comma fills the string, the blank starts a node
        {1024, true, {1024, 5}, ", xyz"}, // a full string: the separator starts a node
        {1024, false, {1024, 4}, " xyz"},
        {1023, false, {1024, 3}, "xyz"}, // the blank fills the string
    };
    for (const Case &c : cases) {
        long_value lv;
        std::string fill(static_cast<size_t>(c.fill), 'f');
        biginitstring(&lv.text, fill.data(), c.fill);
        vstring item = vs("xyz");
        append_vstring(&item, &lv.text, &lv.over, c.comma);
        EXPECT_EQ(lv.parts(), c.parts) << c.fill << " comma " << c.comma;
        ASSERT_NE(lv.over, nullptr);
        EXPECT_EQ(std::string(lv.over->val.body, lv.over->val.length), c.tail_text) << c.fill;
        EXPECT_EQ(lv.all(), fill + (c.comma ? ", " : " ") + "xyz");
    }
}

// Runs given to the builder fill each part to 1024 before the next, wherever they start and end.
TEST_F(LongValue, BuilderRunsFillPartsAcrossTheirBoundaries) {
    struct row {
        std::vector<int> runs;
        std::vector<int> want;
    } rows[] = {
        {{0}, {0}},
        {{1024}, {1024}},
        {{1025}, {1024, 1}},
        {{1000, 30, 2048}, {1024, 1024, 1024, 6}},
        {{1023, 1, 1, 1023, 0, 1}, {1024, 1024, 1}},
    };
    for (const row &r : rows) {
        orve::long_value_builder b;
        std::string want_text;
        int next = 0;
        for (int n : r.runs) {
            std::string run;
            for (int i = 0; i < n; ++i) run += static_cast<char>('a' + next++ % 26);
            if (n == 1) b.put(run[0]);
            else b.put(run.data(), n);
            want_text += run;
        }
        orve_test::long_value lv;
        b.finish(&lv.text, &lv.over);
        EXPECT_EQ(lv.parts(), r.want) << r.runs.size();
        EXPECT_EQ(lv.all(), want_text);
    }
}

TEST_F(LongValue, ItemSplitsBetweenTailAndANewNode) {
    long_value lv;
    std::string head(1024, 'h');
    biginitstring(&lv.text, head.data(), 1024);
    std::string tail(899, 't');
    lv.add_node(tail + " ");
    std::string item_text(200, 'i');
    vstring item = vs(item_text);
    append_vstring(&item, &lv.text, &lv.over, false);
    EXPECT_EQ(lv.parts(), (std::vector<int>{1024, 1024, 76}));
    EXPECT_EQ(lv.all(), head + tail + " " + item_text);
}

TEST_F(LongValue, AppendingALongValueRebuildsItsText) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
    long_value item;
    biginitstring(&item.text, text.data(), 1024);
    item.add_node(text.substr(1024, 1024));
    item.add_node(text.substr(2048));
    long_value lv;
    append_bigvstring(&item.text, item.over, &lv.text, &lv.over, true);
    EXPECT_EQ(lv.all(), text);
    EXPECT_EQ(lv.parts(), (std::vector<int>{1024, 1024, 952}));

    // A second item with short and empty nodes is packed into full parts after ", ".
    long_value ragged;
    biginitstrings(&ragged.text, "rag");
    ragged.add_node("");
    ragged.add_node("ged");
    append_bigvstring(&ragged.text, ragged.over, &lv.text, &lv.over, true);
    EXPECT_EQ(lv.all(), text + ", ragged");
    EXPECT_EQ(lv.parts(), (std::vector<int>{1024, 1024, 960}));
    EXPECT_EQ(item.all(), text); // the item is unchanged
}

TEST_F(LongValue, RecycledNodesStartClean) {
    // A recycled node still holds old data; a node made by an append must not carry it.
    bigvstringl *junk;
    new_bigvstringl_cache(&junk);
    std::memset(static_cast<void *>(junk), 0x5a, sizeof *junk);
    junk->link = nullptr;
    dispose_bigvstringl_cache(&junk);

    long_value lv;
    std::string full(1024, 'f');
    biginitstring(&lv.text, full.data(), 1024);
    vstring item = vs("new");
    append_vstring(&item, &lv.text, &lv.over, false);
    ASSERT_NE(lv.over, nullptr);
    EXPECT_EQ(lv.over->link, nullptr);
    EXPECT_EQ(lv.over->index, nullptr);
    EXPECT_EQ(std::string(lv.over->val.body, lv.over->val.length), " new");
}

TEST_F(LongValue, CopyOverFoldsAndKeepsNodeIndexes) {
    long_value src;
    biginitstrings(&src.text, "Hello WORLD");
    src.add_node("ABC def")->index = &src;
    src.add_node("XyZ")->index = nullptr;
    const std::string before = src.all();

    for (bool lower : {true, false}) {
        long_value dst;
        int32_t total = copy_over(&dst.text, &src.text, &dst.over, src.over, lower, nullptr);
        EXPECT_EQ(total, 11 + 7 + 3);
        EXPECT_EQ(dst.all(), lower ? "hello worldabc defxyz" : before);
        ASSERT_NE(dst.over, nullptr);
        ASSERT_NE(dst.over->link, nullptr);
        EXPECT_NE(dst.over, src.over); // new nodes
        EXPECT_EQ(dst.over->index, &src);
        EXPECT_EQ(dst.over->link->index, nullptr);
        EXPECT_EQ(dst.over->link->link, nullptr);
    }
    EXPECT_EQ(src.all(), before);
}

TEST_F(LongValue, CopyOverWithoutSourcesLeavesTheStringAlone) {
    long_value dst;
    biginitstrings(&dst.text, "keep");
    dst.add_node("old");
    bigvstringl *chain = dst.over; // overwritten, not disposed (dst still owns the old node)
    EXPECT_EQ(copy_over(&dst.text, nullptr, &chain, nullptr, true, nullptr), 0);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(dst.all(), "keepold");

    // A chain alone.
    long_value src;
    src.add_node("Only");
    EXPECT_EQ(copy_over(nullptr, nullptr, &chain, src.over, true, nullptr), 4);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(std::string(chain->val.body, chain->val.length), "only");
    dispose_bigvstringl_list(&chain);
}

} // namespace
