// simplerandom: the minimal standard generator, private and process seeds.
#include "core/random.h"

#include "core/lists.h"
#include "support/orve_test.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// One step of the generator in 64-bit arithmetic, independent of Schrage's method.
int32_t reference_step(int32_t seed) {
    // Widening before the multiplication matters: 127774 * 16807 = 2147497618 no longer fits in 32
    // bits; the remainder is 13971.
    return static_cast<int32_t>(static_cast<int64_t>(seed) * 16807 % 2147483647);
}

TEST(SimpleRandom, SeedOneGives16807) {
    int32_t seed = 1;
    double r = simplerandom(&seed);
    EXPECT_EQ(seed, 16807);
    // The result is the new seed divided by the modulus.
    EXPECT_EQ(r, 16807 / 2147483647.0);
}

TEST(SimpleRandom, StepsAgreeWithSixtyFourBitArithmetic) {
    // Seeds around Schrage's split points and the ends of the range.
    for (int32_t s : {1, 2, 2836, 16807, 127772, 127773, 127774, 1043618065, 2147483646, 1000000000,
                      123456789}) {
        int32_t seed = s;
        double r = simplerandom(&seed);
        EXPECT_EQ(seed, reference_step(s)) << s;
        // Seeds stay within 1 to 2147483646, so neither 0 nor 1 can come out.
        EXPECT_GT(r, 0.0) << s;
        EXPECT_LT(r, 1.0) << s;
    }
}

TEST(SimpleRandom, TenThousandStepsFromOneReachThePublishedCheckValue) {
    // The check value of Park and Miller's minimal standard generator.
    int32_t seed = 1;
    for (int k = 0; k < 10000; ++k) simplerandom(&seed);
    EXPECT_EQ(seed, 1043618065);
}

TEST(SimpleRandom, ZeroSeedStartsFromTheTime) {
    int32_t seed = 0;
    // The clock may tick during the call, so each second from before to after is tried as the
    // starting seed.
    time_t before = std::time(nullptr);
    simplerandom(&seed);
    time_t after = std::time(nullptr);
    bool found = false;
    for (time_t t = before; t <= after; ++t)
        if (seed == reference_step(static_cast<int32_t>(t))) found = true;
    EXPECT_TRUE(found) << seed;
}

class ProcessSeed : public ::testing::Test {
  protected:
    void SetUp() override {
        orve_test::install_pthread_hooks();
        // Marks the mutex as not created, so that init_lookaside_caches makes it anew under the
        // hooks just installed.
        random_mutex.init = 0;
        init_lookaside_caches();
    }
    void TearDown() override { orve_test::remove_mutex_hooks(); }
};

TEST_F(ProcessSeed, NegativeSeedsDrawConsecutiveStepsUnderTheMutex) {
    EXPECT_NE(random_mutex.init, 0) << "init_lookaside_caches creates random_mutex";
    saved_seed = 42;
    // The hook counters are running totals, so the checks use differences.
    int before = orve_test::hooks_called.lock;
    int32_t a = -1;
    simplerandom(&a);
    EXPECT_EQ(a, reference_step(42));
    EXPECT_EQ(saved_seed, a);
    int32_t b = -1;
    simplerandom(&b);
    EXPECT_EQ(b, reference_step(a));
    EXPECT_EQ(saved_seed, b);
    EXPECT_EQ(orve_test::hooks_called.lock - before, 2);
    EXPECT_EQ(orve_test::hooks_called.unlock - before, 2);

    // A private seed neither locks nor moves the process seed; the caller's variable keeps the
    // new positive seed after a draw from the process seed.
    int32_t mine = 7;
    simplerandom(&mine);
    EXPECT_EQ(saved_seed, b);
    EXPECT_EQ(orve_test::hooks_called.lock - before, 2);
    // b turned positive in its earlier draw, so this steps b alone and the process seed stays put.
    simplerandom(&b);
    EXPECT_EQ(saved_seed, reference_step(a)) << "a positive seed is private again";
}

TEST_F(ProcessSeed, UnseededProcessSeedStartsFromTheTime) {
    saved_seed = 0;
    time_t before = std::time(nullptr);
    // Any negative value selects the process seed, not just -1.
    int32_t a = -5;
    simplerandom(&a);
    time_t after = std::time(nullptr);
    EXPECT_EQ(saved_seed, a);
    bool found = false;
    for (time_t t = before; t <= after; ++t)
        if (a == reference_step(static_cast<int32_t>(t))) found = true;
    EXPECT_TRUE(found);
}

TEST_F(ProcessSeed, ConcurrentDrawsTakeDistinctStepsOfOneSequence) {
    constexpr int threads = 8, draws = 2000;
    saved_seed = 1;
    // Sized before the threads start, so each thread appends to its own inner vector and needs no
    // lock.
    std::vector<std::vector<int32_t>> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&seen, t] {
            for (int k = 0; k < draws; ++k) {
                // Set to -1 again for every draw, because the call leaves a positive seed behind
                // and the next draw would be private.
                int32_t s = -1;
                simplerandom(&s);
                seen[t].push_back(s);
            }
        });
    for (auto &th : pool) th.join();
    std::vector<int32_t> all;
    for (auto &v : seen) all.insert(all.end(), v.begin(), v.end());
    std::vector<int32_t> expected;
    int32_t s = 1;
    // The same 16000 steps taken by one thread.
    for (int k = 0; k < threads * draws; ++k) expected.push_back(s = reference_step(s));
    EXPECT_EQ(saved_seed, expected.back());
    // Which thread got which step varies, so both sides are sorted. Equality then shows that no
    // step was drawn twice or lost.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

} // namespace
