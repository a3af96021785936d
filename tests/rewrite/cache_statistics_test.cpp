// The figures of the lookup caches: counters copied from a real open hash cache, zeros for
// a cache that is not named or never used.
#include "rewrite/cache_statistics.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

namespace {

struct figures {
    int32_t n = -1, mx = -1, hits = -1, misses = -1, adds = -1, deletes = -1, timeouts = -1;
    double pf = -1, pc = -1, al = -1;
};

figures domain_figures() {
    figures f;
    mm_domain_statistics(&f.n, &f.pf, &f.pc, &f.al, &f.mx, &f.hits, &f.misses, &f.adds,
                         &f.deletes, &f.timeouts);
    return f;
}

TEST(CacheStatistics, CountersOfANamedCache) {
    sy_openhash cache{};
    ASSERT_EQ(sy_initialize_open(&cache, 16, 8, 60, false, false, nullptr), 0);
    mm_set_statistics_caches(&cache, nullptr, nullptr, nullptr, nullptr);
    // Never used: all zero.
    figures f = domain_figures();
    EXPECT_EQ(f.n + f.hits + f.misses + f.adds + f.deletes + f.timeouts, 0);
    // Two adds, a hit, a miss and a delete.
    for (const char *name : {"a.example", "b.example"}) {
        vstring v;
        orve::cs_sets(&v, name);
        void *node = reinterpret_cast<void *>(1);
        ASSERT_EQ(sy_find_open(&v, &cache, sy_newsym, &node, 100), sy_success);
    }
    vstring v;
    void *node = nullptr;
    orve::cs_sets(&v, "a.example");
    EXPECT_EQ(sy_find_open(&v, &cache, sy_oldsym, &node, 101), sy_success);
    orve::cs_sets(&v, "c.example");
    EXPECT_EQ(sy_find_open(&v, &cache, sy_oldsym, &node, 101), sy_notfound);
    orve::cs_sets(&v, "b.example");
    EXPECT_EQ(sy_find_open(&v, &cache, sy_deletesym, &node, 101), sy_success);
    f = domain_figures();
    EXPECT_EQ(f.hits, cache.hits);
    EXPECT_EQ(f.misses, cache.misses);
    EXPECT_EQ(f.adds, 2);
    EXPECT_EQ(f.deletes, cache.deletes);
    EXPECT_GE(f.hits, 1);
    EXPECT_GE(f.misses, 1);
    EXPECT_GE(f.deletes, 1);
    EXPECT_EQ(f.n, 1);
    // The other four caches are not named.
    figures r;
    mm_reverse_statistics(&r.n, &r.pf, &r.pc, &r.al, &r.mx, &r.hits, &r.misses, &r.adds,
                          &r.deletes, &r.timeouts);
    EXPECT_EQ(r.n + r.hits + r.misses + r.adds + r.deletes + r.timeouts + r.mx, 0);
    EXPECT_EQ(r.pf + r.pc + r.al, 0.0);
    mm_set_statistics_caches(nullptr, nullptr, nullptr, nullptr, nullptr);
    sy_dispose_open(&cache);
}

} // namespace
