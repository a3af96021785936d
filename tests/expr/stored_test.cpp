// The stored form of compiled code: conversion both ways and refusal of malformed input.
#include "expr/expr.h"
#include "expr/expr_fixture.h"
#include "expr/stored.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace orve_test;

namespace {

// Compiles small scripts, turns the code into an array of fixed-size chunks and loads it back,
// then damages stored chunks to see them refused. Chunks are linked by one-based positions, with 0
// ending the chain. Literals stay outside the image: the code refers to them by offset, so a dump
// needs the base of an area where laid_out has placed them.
constexpr int32_t filter_flags = SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS |
                                 SY_FLAG_ERRORS_AS_CODE | SY_FLAG_RELATIVE;

// A filter long enough to fill more than one chunk, with every literal kind in it.
std::string long_filter() {
    std::string f = "require [\"fileinto\"];\n";
    for (int i = 0; i < 40; ++i)
        f += "if header :contains \"subject\" \"word" + std::to_string(i) +
             "\" { fileinto \"box" + std::to_string(i) + "\"; stop; }\n";
    f += "x = template\ncn: 'x'\nendtemplate;\n";
    return f;
}

struct laid_out {
    std::vector<char> area;
    intptr_t base() { return reinterpret_cast<intptr_t>(area.data()); }
    explicit laid_out(const vstringl *list)
        : area(static_cast<size_t>(sy_literal_count(list)) * SY_RELATIVE_STEP) {
        EXPECT_TRUE(sy_layout_literals(list, area.data(), area.size()));
    }
};

TEST(ExprStored, RoundTrip) {
    name_check check;
    check.capabilities = {"fileinto"};
    compiled c(long_filter(), filter_flags, &check);
    ASSERT_TRUE(c.ok) << str(c.reason);
    ASSERT_EQ(str(c.reason), "");
    int32_t n = sy_stored_chunks(c.exp);
    ASSERT_GT(n, 1);
    EXPECT_EQ(sy_stored_size(c.exp), static_cast<size_t>(n) * sizeof(sy_stored_chunk));

    std::vector<sy_stored_chunk> image(static_cast<size_t>(n));
    ASSERT_TRUE(sy_store_expression(c.exp, image.data(), n));
    EXPECT_EQ(image[0].next, 2);
    EXPECT_EQ(image[static_cast<size_t>(n - 1)].next, 0);
    EXPECT_EQ(image[0].length, SY_CHUNK_ELEMENTS);

    sy_expression *back = nullptr;
    ASSERT_TRUE(sy_load_expression(image.data(), n, &back));
    laid_out store(c.list);
    // Both dumps take the same base, because relative literals resolve against it. In the layout
    // below, 1 1 says one line and one expression; then 1 is that line's expression count,
    // followed by offset and length pairs: 0 4 for "cn: " and 4 0 for the empty text after 'x'.
    std::string before = dump_of(c.exp, store.base());
    EXPECT_NE(before.find("\"box39\""), std::string::npos);
    EXPECT_NE(before.find("<cn: > <<1 1 1 0 4 4 0>>"), std::string::npos);
    EXPECT_EQ(dump_of(back, store.base()), before);

    // And once more: storing what was loaded gives the same bytes.
    std::vector<sy_stored_chunk> again(static_cast<size_t>(n));
    ASSERT_TRUE(sy_store_expression(back, again.data(), n));
    // Both vectors start value-initialised, so bytes that neither store writes compare equal too.
    EXPECT_EQ(std::memcmp(image.data(), again.data(), image.size() * sizeof image[0]), 0);
    sy_dispose_expression(&back);
}

TEST(ExprStored, RefusesWhatItCannotHold) {
    compiled pointer_form("f(\"x\")", 0);
    ASSERT_TRUE(pointer_form.ok);
    sy_stored_chunk one;
    EXPECT_FALSE(sy_store_expression(pointer_form.exp, &one, 1));

    compiled numbers("1 + 2", SY_FLAG_RELATIVE);
    ASSERT_TRUE(numbers.ok);
    // There is room for one chunk here, so the wrong count has to be refused before anything is
    // written.
    EXPECT_FALSE(sy_store_expression(numbers.exp, &one, 2)); // wrong count
    ASSERT_TRUE(sy_store_expression(numbers.exp, &one, 1));
}

TEST(ExprStored, LoaderRefusesMalformedChains) {
    compiled c("f(\"abc\") + 1", SY_FLAG_RELATIVE);
    ASSERT_TRUE(c.ok);
    sy_stored_chunk good;
    ASSERT_TRUE(sy_store_expression(c.exp, &good, 1));
    sy_expression *out = nullptr;
    ASSERT_TRUE(sy_load_expression(&good, 1, &out));
    sy_dispose_expression(&out);

    // Spoils a fresh two-chunk copy of the good image and tells whether the loader refused it. A
    // refusal must leave the output pointer null; disposing it afterwards covers both outcomes.
    auto refused = [&](auto &&spoil) {
        sy_stored_chunk bad[2] = {good, good};
        spoil(bad);
        sy_expression *e = nullptr;
        bool ok = sy_load_expression(bad, 2, &e);
        if (!ok) {
            EXPECT_EQ(e, nullptr);
        }
        sy_dispose_expression(&e);
        return !ok;
    };
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].next = 1; }));   // cycle
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].next = 3; }));   // outside the array
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].length = 257; }));
    // Token numbers run up to 73, so 74 is the first one out of range.
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].body[0].token = 74; }));
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].body[0].token = sy_exprop; }));
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].body[0].w[0] = 100; })); // off the grid
    EXPECT_TRUE(refused([](sy_stored_chunk *b) { b[0].body[0].w[1] = 256; }));   // past the node
    // The counterpart to the refusals: a chain from chunk 1 to chunk 2 that ends there loads.
    EXPECT_FALSE(refused([](sy_stored_chunk *b) { b[0].next = 2; b[1].next = 0; }));
}

} // namespace
