// Ending an open message: the delivered end (file and cache entry gone, log records, success
// notices by notary handling, the save-copy rename and its refusal of unsafe paths) and the
// deferral (attempt record read back by the reason reader and by Python's date parser, the
// counted name, the rescheduled or dropped cache entry, first-attempt notices).
#include "ending_fixture.h"


#include <cstdio>
#include <ctime>

using namespace queue_test;

namespace {

using EndTest = EndingTest;

TEST_F(EndTest, EndRemovesFileAndCacheEntryAndLogsEveryRecipient) {
    const std::string p = open_message("x@y\r\nz@y\r\n");
    EXPECT_EQ(quc_rend(qc_), RP_OK);
    EXPECT_FALSE(exists(p));
    ASSERT_EQ(cache_calls().size(), 1u);
    EXPECT_EQ(cache_calls()[0].op, "delete");
    EXPECT_EQ(cache_calls()[0].old_name, p);
    ASSERT_EQ(log_records().size(), 2u);
    EXPECT_EQ(log_records()[0].action, 'D');
    EXPECT_EQ(log_records()[1].dest, "z@y");
    EXPECT_EQ(qc_->qu_entry_info.filename.length, 0);
    EXPECT_EQ(qc_->qu_backoff_override, -1);
    // A second call finds nothing open and only discards.
    EXPECT_EQ(quc_rend(qc_), RP_OK);
    EXPECT_EQ(log_records().size(), 2u);
    EXPECT_EQ(cache_calls().size(), 1u);
}

TEST_F(EndTest, LoggedSize) {
    struct row {
        mm_size_record size;
        int32_t bc, estimate, want;
    };
    const std::vector<row> rows = {
        {{1, 3, 0}, 0, 7, 4},  // a started block counts
        {{0, 3, 0}, 0, 7, 3},
        {{1, 3, 0}, 9, 7, 9},  // the cache's count when it is larger
        {{0, 0, 0}, 0, 7, 7},  // nothing read, no count: the estimate
    };
    for (const row &r : rows) {
        open_message("x@y\r\n");
        recipients();
        qc_->qu_log_size = r.size;
        qc_->qu_entry_info.message_info.bc = r.bc;
        qc_->qu_block_estimate = r.estimate;
        log_records().clear();
        quc_rend(qc_);
        ASSERT_EQ(log_records().size(), 1u);
        EXPECT_EQ(log_records()[0].size, r.want) << r.size.bytes << " " << r.size.blocks << " " << r.bc;
    }
}

TEST_F(EndTest, HeaderForTheLogWhenTheChannelAsksForIt) {
    tcp_local_->logheader = 1;
    open_message("x@y\r\n");
    quc_rend(qc_);
    ASSERT_EQ(log_records().size(), 1u);
    EXPECT_TRUE(log_records()[0].header);
    EXPECT_EQ(log_records()[0].size, 1) << "the header alone was read";
    tcp_local_->logheader = 0;
    open_message("x@y\r\n");
    quc_rend(qc_);
    EXPECT_FALSE(log_records()[1].header);
}

TEST_F(EndTest, SuccessNoticesByNotaryHandling) {
    struct row {
        int32_t handling;
        size_t notices;
        std::string comment;
        mm_action_types action;
        char logged;
    };
    const std::vector<row> rows = {
        {0, 0, "", mm_action_forwarded, 'd'},
        {1, 1, "Message successfully relayed to a system that does not support receipts", mm_action_forwarded, 'D'},
        {2, 1, "Message successfully delivered", mm_action_delivered, 'D'},
        {3, 1, "Message successfully relayed", mm_action_forwarded, 'D'},
    };
    for (const row &r : rows) {
        notices_sent().clear();
        log_records().clear();
        open_message("d;8\r\nx@y\r\nd;276\r\nz@y\r\n");
        qc_->qu_handle_notary = r.handling;
        quc_rend(qc_);
        ASSERT_EQ(notices_sent().size(), r.notices) << r.handling;
        ASSERT_EQ(log_records().size(), 2u);
        EXPECT_EQ(log_records()[0].action, r.logged) << r.handling;
        EXPECT_EQ(log_records()[1].action, 'D');
        if (r.notices == 0) continue;
        const notice &n = notices_sent()[0];
        EXPECT_EQ(n.comment, r.comment);
        EXPECT_EQ(n.action, r.action);
        EXPECT_EQ(n.status.class_ * 100 + n.status.subject * 10 + n.status.detail, 200);
        EXPECT_EQ(n.address, "x@y");
        EXPECT_EQ(n.receipts, QU_NOTICE_RECEIPTS);
    }
}

} // namespace
