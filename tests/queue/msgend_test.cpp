// Ending an open message: the delivered end (file and cache entry gone, log records, success
// notices by notary handling, the save-copy rename and its refusal of unsafe paths) and the
// deferral (attempt record read back by the reason reader and by Python's date parser, the
// counted name, the rescheduled or dropped cache entry, first-attempt notices).
#include "reader_fixture.h"

#include "complete/complete.h"
#include "os/jbcseam.h"
#include "os/ostime.h"
#include "queue/qu_reader.h"
#include "submit/backoff.h"
#include "submit/recipient.h"

#include <orve/qova_err.h>

#include <cstdio>
#include <ctime>

using namespace queue_test;

namespace {

struct logged {
    char action;
    std::string dest, diag;
    int32_t size;
    bool header;
};
struct cache_call {
    std::string op, old_name, new_name;
    long long delay;
};
struct notice {
    mm_action_types action;
    mm_status_value status;
    std::string comment, address, diag;
    int32_t receipts;
};

std::vector<logged> &log_records() {
    static std::vector<logged> v;
    return v;
}
std::vector<cache_call> &cache_calls() {
    static std::vector<cache_call> v;
    return v;
}
std::vector<notice> &notices_sent() {
    static std::vector<notice> v;
    return v;
}

bool record_log(log_entry_type **entries, vstringl **estrings, he_line_buffer **header, int32_t size,
                int32_t, vstring *, const vstring *, const vstring *, const vstring *, const vstring *,
                log_misc *, bool) {
    for (log_entry_type *e = *entries; e != nullptr; e = e->next)
        log_records().push_back({e->action, seg(e->dest), seg(e->diag), size, header != nullptr});
    log_dispose_entries(entries, estrings);
    return true;
}
int record_delete(const char *fullname, int len) {
    cache_calls().push_back({"delete", std::string(fullname, len < 0 ? std::strlen(fullname) : len), "", 0});
    return ORVE__OK;
}
int record_reschedule(const vstring *o, const vstring *n, int, int, os_system_time due) {
    os_system_time now = 0;
    os_current_time(&now);
    cache_calls().push_back({"change", str(*o), str(*n), static_cast<long long>(due) - now});
    return ORVE__OK;
}
rp_replyval record_followup(LOC_mmc_wtend *f, bool, bool) {
    for (mm_notary *n = f->context->mm_notary_recipients; n != nullptr; n = n->link)
        notices_sent().push_back({n->action, n->status_value,
                                  n->status_comment != nullptr ? str(n->status_comment->val) : "",
                                  str(n->val), n->diagnostic_code != nullptr ? str(n->diagnostic_code->val) : "",
                                  n->delivery_receipt});
    return RP_OK;
}

const std::string SEP = "\x01\x02M";

class EndTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        log_records().clear();
        cache_calls().clear();
        notices_sent().clear();
        static const log_routines lr = {record_log, nullptr, nullptr};
        log_set_routines(&lr);
        static const os_jbc_routines jr = {nullptr, nullptr, record_delete, record_reschedule, nullptr, nullptr};
        os_set_jbc_routines(&jr);
        os_environment.queue_cache_mode = 2;
        mm_set_wtend_followup_routine(record_followup);
        saved_local_ = mm_local_channel;
        mm_local_channel = tcp_local_;
        saved_mapping_ = qu_message_save_mapping;
    }
    void TearDown() override {
        qu_message_save_mapping = saved_mapping_;
        mm_local_channel = saved_local_;
        mm_set_wtend_followup_routine(nullptr);
        os_set_jbc_routines(nullptr);
        log_set_routines(nullptr);
        ReaderTest::TearDown();
        os_environment.queue_cache_mode = 1;
    }
    // A message with the given recipient groups (tag lines and address lines) and reasons.
    std::string open_message(const std::string &groups, const std::string &name = "ZZ00000000EN1.00",
                             const std::string &after = "", bool read_recipients = true) {
        const std::string p = put(name, "m;sender@example.com\r\n" + groups + SEP +
                                            "\r\nSubject: s\r\nMessage-id: <id@x>\r\n\r\nbody\r\n" + SEP + "\r\n" + after);
        EXPECT_EQ(open(p), RP_OK);
        if (read_recipients) recipients();
        return p;
    }
    std::string only_file() {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(queue_root() + "/tcp_local"))
            names.push_back(e.path().filename().string());
        return names.size() == 1 ? names[0] : "(" + std::to_string(names.size()) + " files)";
    }
    mm_channel *saved_local_ = nullptr;
    int32_t saved_mapping_ = -1;
};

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
