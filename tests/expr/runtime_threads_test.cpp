/* runtime_threads_test.cpp - evaluation on small and shared stacks: the deepest text the
 * compiler accepts runs on a 256 KB thread stack, and one compiled filter evaluated on eight
 * threads, each with its own context, gives the single-thread results. */
#include "expr/runtime_fixture.h"

#include "core/lists.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

using namespace orve_test;

namespace {

constexpr size_t small_stack = 256 * 1024;

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The deepest nesting of `open` ... `close` around `inner` that compiles.
int deepest(const std::string &open, const std::string &inner, const std::string &close,
            int32_t flags) {
    int best = 0;
    for (int n = 1; n < 400; ++n) {
        compile_result r = compile(repeat(open, n) + inner + repeat(close, n), flags);
        if (!r.ok) break;
        best = n;
    }
    return best;
}

struct job {
    std::string source;
    int32_t flags;
    std::string out;
};

void *run_job(void *arg) {
    auto *j = static_cast<job *>(arg);
    runner r;
    j->out = r.run(j->source, j->flags);
    return nullptr;
}

std::string run_on_small_stack(const std::string &src, int32_t flags) {
    job j{src, flags, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, small_stack);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &attr, run_job, &j), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return j.out;
}

TEST(RuntimeStack, DeepestCallsRunOnSmallStack) {
    const int32_t flags = SY_FLAG_STATEMENTS | SY_FLAG_LOOPS;
    int calls = deepest("abs(", "-3", ")", flags);
    ASSERT_GT(calls, 20);
    EXPECT_EQ(run_on_small_stack(repeat("abs(", calls) + "-3" + repeat(")", calls), flags), "3");
    int adds = deepest("length(\"x\" + ", "\"ab\"", ")", flags);
    ASSERT_GT(adds, 20);
    EXPECT_EQ(
        run_on_small_stack(repeat("length(\"x\" + ", adds) + "\"ab\"" + repeat(")", adds), flags),
        "2");
    int loops = deepest("loop { exitif 1; ", "5", " }", flags);
    ASSERT_GT(loops, 20);
    EXPECT_EQ(
        run_on_small_stack(repeat("loop { exitif 1; ", loops) + "5" + repeat(" }", loops), flags),
        "1");
    int assigns = deepest("x = max(", "7", ")", flags);
    EXPECT_EQ(run_on_small_stack(repeat("x = max(", assigns) + "7" + repeat(")", assigns), flags),
              "7");
}

// A filter of the shape Sieve scripts take, over variables set per message.
const char *filter_text =
    "subject = \"Re: Invoice 42 for ACME\"; from = \"billing@acme.example\";\n"
    "n = 0; score = 0;\n"
    "if subject contains :comparator \"i;ascii-casemap\" \"invoice\" { score = score + 10 }\n"
    "if from matches \"*@acme.*\" { score = score + 5 }\n"
    "words = split(subject, \" \");\n"
    "loop { n = n + 1; exitif n >= length(words) }\n"
    "tags = sort(words, 1);\n"
    "string(tags, \",\") + \"/\" + score + \"/\" + n + \"/\" + ucase(from, 1, 8)";

TEST(RuntimeThreads, SharedCodeOwnContexts) {
    // The node free lists are shared by the threads: they need real mutexes.
    install_pthread_hooks();
    init_lookaside_caches();
    // Compiled against a context without a table: every variable is resolved at run time
    // by name, so the code is not tied to one context.
    sy_eval_context *compile_context = sy_init_eval_context(0, 3, nullptr);
    source_text src(filter_text);
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason{};
    ASSERT_TRUE(sy_parse_expression(compile_context, &src.head, src.over, true,
                                    SY_FLAG_STATEMENTS | SY_FLAG_LOOPS, &exp, &list, &reason,
                                    sy_check_function))
        << str(reason);
    runner single;
    const std::string want = single.eval(exp);
    ASSERT_EQ(want, "42,ACME,for,Invoice,Re:/15/5/BILLING@acme.example");
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            runner r;
            for (int k = 0; k < 50; ++k) {
                std::string out = r.eval(exp);
                if (out != want) {
                    got[t] = out;
                    return;
                }
                sy_wipe_eval_context(r.ctx);
            }
            got[t] = want;
        });
    for (auto &th : threads) th.join();
    for (const std::string &g : got) EXPECT_EQ(g, want);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&compile_context);
    remove_mutex_hooks();
}

} // namespace
