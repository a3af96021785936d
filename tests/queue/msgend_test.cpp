// Ending an open message: the delivered end (file and cache entry gone, log records, success
// notices by notary handling, the save-copy rename and its refusal of unsafe paths) and the
// deferral (attempt record read back by the reason reader and by Python's date parser, the
// counted name, the rescheduled or dropped cache entry, first-attempt notices).
#include "ending_fixture.h"

#include "os/process.h"
#include "rewrite/mapping.h"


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

namespace {

// A MESSAGE-SAVE-COPY mapping loaded from the test's own mapping file.
class SaveCopyTest : public EndingTest {
  protected:
    void SetUp() override {
        EndingTest::SetUp();
        std::filesystem::create_directories(dir_ + "/saved");
    }
    void TearDown() override {
        for (char *&p : rec_->string_pool) {
            os_free(p);
            p = nullptr;
        }
        for (auto **p : {reinterpret_cast<void **>(&rec_->map_names), reinterpret_cast<void **>(&rec_->map_string_pool),
                         reinterpret_cast<void **>(&rec_->map_wild_pool), reinterpret_cast<void **>(&rec_->map_count),
                         reinterpret_cast<void **>(&rec_->known_mapping), reinterpret_cast<void **>(&rec_->known_mapping_map),
                         reinterpret_cast<void **>(&rec_->wild_pool)}) {
            os_free(*p);
            *p = nullptr;
        }
        EndingTest::TearDown();
    }
    void load(const std::string &entries) {
        write_tailor({"ORVE_QUEUE=" + queue_root() + "/", "ORVE_TMP=" + dir_ + "/", "ORVE_MAPPING_FILE=" + dir_ + "/mappings"});
        drop_tailor();
        orve_test::write_file(dir_ + "/mappings", "MESSAGE-SAVE-COPY\n" + entries);
        rec_->map_names_size = 32;
        rec_->wild_pool_size = 8000;
        ASSERT_TRUE(mm_read_mapping_file());
        vstring name = vs("MESSAGE-SAVE-COPY");
        qu_message_save_mapping = mm_find_mapping(&name, true);
        ASSERT_GT(qu_message_save_mapping, 0);
    }
};

TEST_F(SaveCopyTest, YesRenamesAndStillRemovesTheCacheEntry) {
    load("  tcp_local|*|D|* " + dir_ + "/saved/copy$Y\n");
    const std::string p = open_message("x@y\r\n");
    const std::string before = orve_test::read_file(p);
    quc_rend(qc_);
    EXPECT_FALSE(exists(p));
    EXPECT_EQ(orve_test::read_file(dir_ + "/saved/copy"), before);
    ASSERT_EQ(cache_calls().size(), 1u);
    EXPECT_EQ(cache_calls()[0].op, "delete");
    EXPECT_EQ(log_records().size(), 1u);
}

TEST_F(SaveCopyTest, NoFlagOrFailedRenameDeletes) {
    for (const std::string &entry : {"  tcp_local|*|D|* " + dir_ + "/saved/copy\n",
                                     "  tcp_local|*|D|* " + dir_ + "/missing/dir/copy$Y\n"}) {
        load(entry);
        const std::string p = open_message("x@y\r\n");
        quc_rend(qc_);
        EXPECT_FALSE(exists(p)) << entry;
        EXPECT_FALSE(exists(dir_ + "/saved/copy")) << entry;
        TearDown();
        SetUp();
    }
}

TEST_F(SaveCopyTest, SenderTextCannotChooseWhereTheFileGoes) {
    // The template copies the return address into the path: a sender with ".." in it, or a
    // control character, gets the file deleted instead of saved elsewhere.
    load("  tcp_local|*|D|* " + dir_ + "/saved/$0$Y\n");
    capture_trace();
    qu_debug = true;
    for (const std::string &sender : {std::string("../../escaped"), std::string("a\x01" "b")}) {
        const std::string p = put("ZZ00000000SC1.00", "m;" + sender + "\r\nx@y\r\n" + SEP + "\r\nSubject: s\r\n\r\n" + SEP + "\r\n");
        ASSERT_EQ(open(p), RP_OK);
        recipients();
        quc_rend(qc_);
        EXPECT_FALSE(exists(p));
        EXPECT_FALSE(exists(dir_ + "/escaped"));
        EXPECT_FALSE(exists(dir_ + "/saved/" + sender));
    }
    qu_debug = false;
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("Mapping matched; renaming"), std::string::npos);
    size_t refused = 0;
    for (size_t at = trace.find("Rename failed: the new name"); at != std::string::npos;
         at = trace.find("Rename failed: the new name", at + 1))
        refused++;
    EXPECT_EQ(refused, 2u) << "both unsafe results were refused";
    // An ordinary sender is saved under its name.
    const std::string p = put("ZZ00000000SC2.00", std::string("m;joe\r\nx@y\r\n") + SEP + "\r\nSubject: s\r\n\r\n" + SEP + "\r\n");
    ASSERT_EQ(open(p), RP_OK);
    recipients();
    quc_rend(qc_);
    EXPECT_TRUE(exists(dir_ + "/saved/joe"));
}

} // namespace
