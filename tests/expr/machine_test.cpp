/* machine_test.cpp - the stack machine: arithmetic, the type table, list combination, control
 * flow and the stack limit, run on compiled text. */
#include "expr/runtime_fixture.h"

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

struct case_row {
    const char *src;
    const char *want;
};

void check_table(const case_row *rows, size_t n) {
    runner r;
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(r.run(rows[k].src), rows[k].want) << rows[k].src;
}

TEST(Machine, Smoke) {
    runner r;
    EXPECT_EQ(r.run("1 + 2"), "3");
}

} // namespace
