// Tests of the small writers and sizes: mm_send_line, bbw, mm_count_line, mm_size_in_blocks,
// mm_fix_priority.
#include "complete_fixture.h"

using namespace complete_test;

namespace {

class SinksTest : public CompleteTest {};

TEST_F(SinksTest, SendLineDropsOneLineEndAndAddsCrLf) {
    struct send_case {
        std::string in, out;
    } cases[] = {{"a\r\n", "a\r\n"}, {"a\n", "a\r\n"}, {"a\r", "a\r\r\n"}, {"a", "a\r\n"}, {"a\r\r\n", "a\r\r\n"}};
    for (const send_case &k : cases) {
        ctx_->mm_body_line.length = 0;
        ctx_->mm_send_line_count = 0;
        bigvstring line;
        biginitstring(&line, k.in.data(), static_cast<int32_t>(k.in.size()));
        EXPECT_EQ(mm_send_line(ctx_, &line), 9);
        EXPECT_EQ(std::string(ctx_->mm_body_line.body, ctx_->mm_body_line.length), k.out) << k.in;
        EXPECT_EQ(ctx_->mm_send_line_count, 1);
    }
}

TEST_F(SinksTest, UnitsAndBlocks) {
    struct unit_case {
        int32_t block_size;
        const char *unit;
        mm_size_record size;
        int32_t blocks;
    } cases[] = {{1024, " kilobytes", {2049, 0, 0}, 3},
                 {1048576, " megabytes", {10, 1, 0}, 2},
                 {512, " blocks", {-5, 2, 0}, 1},
                 {1, " bytes", {1022, 0, 0}, 1022},
                 {0, " bytes", {7, 0, 0}, 7}};
    for (const unit_case &k : cases) {
        master_->block_size = k.block_size;
        vstring v = vs("x");
        bbw(&v);
        EXPECT_EQ(vtext(v), std::string("x") + k.unit);
        EXPECT_EQ(mm_size_in_blocks(&k.size), k.blocks) << k.block_size;
    }
    // Lines counted by the sink carry whole blocks out of the bytes.
    master_->block_size = 4;
    mm_size_record s{0, 0, 0};
    bigvstring line;
    biginitstrings(&line, "abcdef\n");
    mm_count_line(&s, &line);
    EXPECT_EQ(s.blocks, 2);
    EXPECT_EQ(s.bytes, 0);
    EXPECT_EQ(s.lines, 1);
}

TEST_F(SinksTest, PriorityLimitsOnlyLower) {
    LOC_mmc_wtend f{};
    f.context = ctx_;
    mm_channel &ch = chan(TCP);
    ch.second_class_blocklimit = ch.non_urgent_blocklimit = ch.normal_blocklimit = ch.urgent_blocklimit = NO_LIMIT;
    master_->second_class_global_blocklimit = 100;
    master_->non_urgent_global_blocklimit = 50;
    master_->normal_global_blocklimit = 20;
    master_->urgent_global_blocklimit = 10;
    struct prio_case {
        int32_t limits, priority, size, want;
    } cases[] = {{0, -1, 1000, 3}, {1, -1, 5, 3},  {1, 4, 15, 3}, {1, 4, 30, 2},
                 {1, 4, 60, 1},    {1, 4, 200, 0}, {1, 1, 30, 1}, {1, 0, 1000, 0}};
    for (const prio_case &k : cases) {
        master_->priority_limits = k.limits;
        ctx_->mm_log_misc.priority = k.priority;
        f.rough_size = k.size;
        mm_fix_priority(&ch, &f);
        EXPECT_EQ(ctx_->mm_log_misc.priority, k.want) << k.priority << " " << k.size;
    }
}

} // namespace
