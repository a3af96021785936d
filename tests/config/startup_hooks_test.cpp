// The slots that the configuration's start-up and end call: the areas linked into the library
// fill theirs when it is loaded, and the defaults keep start-up running without the others.
#include "config/startup.h"
#include "expr/stored.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupHooks, LinkedAreasRegisterTheirRoutines) {
    const mm_startup_routines &d = mm_startup_defaults();
    const mm_startup_routines &r = mm_startup_hooks();
    EXPECT_NE(r.ap_init, d.ap_init);
    EXPECT_NE(r.he_init_lookaside_caches, d.he_init_lookaside_caches);
    EXPECT_NE(r.md_init_lookaside_caches, d.md_init_lookaside_caches);
    EXPECT_NE(r.x400_init_lookaside_caches, d.x400_init_lookaside_caches);
    EXPECT_NE(r.sy_set_limits, d.sy_set_limits);
    EXPECT_NE(r.load_stored_filter, d.load_stored_filter);
    EXPECT_NE(r.mm_read_mapping_file, d.mm_read_mapping_file);
    EXPECT_NE(r.mm_read_conversion_file, d.mm_read_conversion_file);
    EXPECT_EQ(r.conversion_entry_bytes, 296u);
    EXPECT_NE(r.find_mapping_mutex, nullptr);
    EXPECT_NE(r.mmc_sbend, d.mmc_sbend);
    EXPECT_NE(r.mm_close_log, d.mm_close_log);
}

TEST(StartupHooks, DefaultsReportSuccessAndNothingLoaded) {
    const mm_startup_routines &d = mm_startup_defaults();
    int32_t err = 7;
    EXPECT_EQ(d.log_init(false, 0, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(d.ch_init(), RP_OK);
    d.ldpool_end(nullptr); // nothing to end
    d.dmap_end(nullptr);
    EXPECT_EQ(d.spamfilter_system(0), nullptr);
    sy_expression *exp = reinterpret_cast<sy_expression *>(&err);
    EXPECT_FALSE(d.load_stored_filter(&err, sizeof err, 0, &exp));
    EXPECT_EQ(exp, nullptr);
    int32_t n = 1, mx = 1, h = 1, m = 1, a = 1, de = 1, t = 1;
    double pf = 1, pc = 1, al = 1;
    d.domain_statistics(&n, &pf, &pc, &al, &mx, &h, &m, &a, &de, &t);
    EXPECT_EQ(n + mx + h + m + a + de + t, 0);
    EXPECT_EQ(pf + pc + al, 0.0);
}

TEST(StartupHooks, StoredFilterOutsideItsBytesIsRefused) {
    // One stored chunk whose next link points past the chunks the image holds.
    sy_stored_chunk chunk{};
    chunk.length = 1;
    chunk.body[0].token = sy_numbop;
    chunk.next = 2;
    sy_expression *exp = nullptr;
    EXPECT_FALSE(mm_startup_hooks().load_stored_filter(&chunk, sizeof chunk, 0, &exp));
    EXPECT_EQ(exp, nullptr);
    chunk.next = 0;
    ASSERT_TRUE(mm_startup_hooks().load_stored_filter(&chunk, sizeof chunk, 0, &exp));
    mm_startup_hooks().sy_dispose_expression(&exp);
    // A literal at slot 1 with a literal area of one slot only.
    chunk.body[0].token = sy_stringop;
    chunk.body[0].w[0] = SY_RELATIVE_STEP;
    chunk.body[0].w[2] = 3;
    EXPECT_FALSE(
        mm_startup_hooks().load_stored_filter(&chunk, sizeof chunk, SY_RELATIVE_STEP, &exp));
    EXPECT_EQ(exp, nullptr);
    ASSERT_TRUE(
        mm_startup_hooks().load_stored_filter(&chunk, sizeof chunk, 2 * SY_RELATIVE_STEP, &exp));
    mm_startup_hooks().sy_dispose_expression(&exp);
}

} // namespace
