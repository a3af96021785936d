// Deep nesting in a user's text fails cleanly instead of running the thread out of stack.
#include "expr/expr.h"
#include "expr/expr_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>

using namespace orve_test;

namespace {

// The stack of the thread the compilations run on: small, as in a busy server.
constexpr size_t small_stack = 256 * 1024;

// Carries one compilation into the thread and its outcome back: source and flags are set before
// the thread starts, and result may be read only after the join.
struct job {
    std::string source;
    int32_t flags;
    compile_result result;
};

void *run_job(void *arg) {
    auto *j = static_cast<job *>(arg);
    j->result = compile(j->source, j->flags);
    return nullptr;
}

// The job lives on this function's stack, so the join must come before the return. The stack size
// counts only if it is set in attr before the thread is created.
compile_result compile_on_small_stack(const std::string &src, int32_t flags) {
    job j{src, flags, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, small_stack);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &attr, run_job, &j), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return j.result;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ExprNesting, DeepTextsFailWithTheirMessage) {
    // At 5000 levels a 256 KB stack leaves about 52 bytes a level, too little for a recursive
    // parser without a depth limit.
    const int deep = 5000;
    // Only the first text closes its brackets. In the others the depth limit must be reported
    // before the missing closer is noticed.
    const std::pair<std::string, int32_t> cases[] = {
        {repeat("(", deep) + "1" + repeat(")", deep), 0},
        {repeat("[", deep) + "1", 0},
        {repeat("{", deep) + "1", 0},
        {repeat("f(", deep) + "1", 0},
        {repeat("- (", deep) + "1", 0},
        {repeat("a = ", deep) + "1", 0},
        {repeat("if 1 { ", deep) + "1", SY_FLAG_STATEMENTS},
        {repeat("loop ", deep) + "1", SY_FLAG_STATEMENTS | SY_FLAG_LOOPS},
        {repeat("anyof(header :is ", deep) + "1", SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS},
    };
    for (const auto &[src, flags] : cases) {
        compile_result r = compile_on_small_stack(src, flags);
        EXPECT_FALSE(r.ok) << src.substr(0, 20);
        EXPECT_EQ(message_of(r.reason), "Expression nested too deeply") << src.substr(0, 20);

        // With errors compiled into code the same text becomes a call of "error".
        compile_result c = compile_on_small_stack(src, flags | SY_FLAG_ERRORS_AS_CODE);
        EXPECT_TRUE(c.ok);
        // rfind with position 0 tests for a prefix only, since the dumped message goes on after
        // these words.
        EXPECT_EQ(c.dump.rfind("error:1000011;0  1  1  \"Expression nested too deeply", 0), 0u)
            << c.dump.substr(0, 80);
    }
}

// Guards the other side: the limit must not refuse moderate depths, here 60 parentheses and 30
// nested ifs on the same small stack.
TEST(ExprNesting, ReasonableDepthsCompile) {
    compile_result r = compile_on_small_stack(repeat("(", 60) + "1" + repeat(")", 60), 0);
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.dump, "1");
    compile_result s = compile_on_small_stack(
        repeat("if 1 { ", 30) + "stop;" + repeat(" }", 30), SY_FLAG_STATEMENTS);
    EXPECT_TRUE(s.ok) << s.reason;
}

} // namespace
