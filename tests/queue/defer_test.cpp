// Deferring an open message: the attempt record (its date read by Python's RFC 822 date
// parser, its reasons read back by the reason reader), the counted and held names, the
// rescheduled or dropped cache entry with its back-off, the log letters, and the first-attempt
// deferral notices.
#include "ending_fixture.h"

#include "submit/backoff.h"

#include <cstdio>


#include <cstdio>

using namespace queue_test;

namespace {

const std::string REASON_SEP = "\x01\x01M";

std::string python_parses_date(const std::string &date) {
    const std::string cmd = "/usr/bin/python3 -c 'import sys,email.utils as u; t=u.parsedate_tz(sys.argv[1]); "
                            "import time; print(\"ok\" if t and t[9] is not None and abs(u.mktime_tz(t) - time.time()) < 120 else \"bad\")' '" + date + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "no python";
    char buf[64] = {0};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    std::string s = got ? buf : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class DeferTest : public EndingTest {
  protected:
    std::string open_message(const std::string &groups, const std::string &name = "ZZ00000000DF1.00") {
        return EndingTest::open_message(groups, name);
    }
    void set_diag(const std::string &address, const std::string &diag) {
        vstring a = vs(address), d = vs(diag);
        EXPECT_EQ(quc_change_adr_action(qc_, &a, ' ', &d), QU_ENTRY_CHANGED);
    }
    // What was appended after the closing separator.
    static std::string record_of(const std::string &path) {
        const std::string all = orve_test::read_file(path);
        const std::string end = std::string(TEXT) + SEP + "\r\n";
        const size_t at = all.find(end);
        return at == std::string::npos ? "(no text)" : all.substr(at + end.size());
    }
    // The record's lines; one that does not end in CR LF is marked.
    static std::vector<std::string> split_lines(const std::string &s) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t i = 0; i < s.size(); i++)
            if (s[i] == '\n') {
                if (i > start && s[i - 1] == '\r')
                    out.push_back(s.substr(start, i - 1 - start));
                else
                    out.push_back(s.substr(start, i - start) + "(bare LF)");
                start = i + 1;
            }
        if (start < s.size()) out.push_back(s.substr(start) + "(no LF)");
        return out;
    }
};

TEST_F(DeferTest, DeferralAppendsTheRecordRenamesAndReschedules) {
    const std::string p = open_message("x@y\r\nz@y\r\n");
    set_diag("X@Y", "a");
    set_diag("z@y", "b");
    EXPECT_EQ(quc_rkill(qc_, QU_KILL_LOG | QU_KILL_DEFER), RP_OK);
    const std::string renamed = qpath("ZY00000000DF1.00");
    EXPECT_FALSE(exists(p));
    ASSERT_TRUE(exists(renamed));
    const std::vector<std::string> rec = split_lines(record_of(renamed));
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(python_parses_date(rec[0]), "ok") << rec[0];
    EXPECT_EQ(rec[1], "Temporary delivery failure, reason(s): a,");
    EXPECT_EQ(rec[2], " b");
    EXPECT_EQ(rec[3], REASON_SEP);
    ASSERT_EQ(log_records().size(), 2u);
    EXPECT_EQ(log_records()[0].action, 'Q');
    EXPECT_EQ(log_records()[1].action, 'Q');
    ASSERT_EQ(cache_calls().size(), 1u);
    EXPECT_EQ(cache_calls()[0].op, "change");
    EXPECT_EQ(cache_calls()[0].old_name, p);
    EXPECT_EQ(cache_calls()[0].new_name, renamed);
    const long long want = mm_determine_backoff(1, qc_->qu_log_misc.priority, tcp_local_);
    EXPECT_NEAR(static_cast<double>(cache_calls()[0].delay), static_cast<double>(want), 2.0);
    EXPECT_EQ(qc_->qu_entry_info.filename.length, 0);

    // The renamed file reads back: one more attempt, and the reason.
    ASSERT_EQ(open(renamed), RP_OK);
    EXPECT_EQ(qc_->qu_retries, 1);
    bigvstring l{};
    while (quc_rtxt(qc_, &l) == RP_OK) {
    }
    vstring when{};
    bigvstring why{};
    ASSERT_EQ(quc_rreason(qc_, &when, &why), RP_OK);
    EXPECT_EQ(str(when), rec[0]);
    EXPECT_EQ(std::string(why.body, why.length), "Temporary delivery failure, reason(s): a,\n b\n");
    EXPECT_EQ(quc_rreason(qc_, &when, &why), QU_END_OF_DATA);
}

TEST_F(DeferTest, WithoutDiagnosticsOnlyTheDateAndTheBoundary) {
    open_message("x@y\r\n");
    EXPECT_EQ(quc_rkill(qc_, QU_KILL_LOG | QU_KILL_DEFER), RP_OK);
    const std::vector<std::string> rec = split_lines(record_of(qpath("ZY00000000DF1.00")));
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1], REASON_SEP);
}

TEST_F(DeferTest, OtherLettersStayAndTheOverrideIsUsedOnce) {
    open_message("x@y\r\nz@y\r\n");
    quc_change_last_action(qc_, 'K', nullptr);
    qc_->qu_backoff_override = 0;
    EXPECT_EQ(quc_rkill(qc_, QU_KILL_LOG | QU_KILL_DEFER), RP_OK);
    ASSERT_EQ(log_records().size(), 2u);
    EXPECT_EQ(log_records()[0].action, 'Q');
    EXPECT_EQ(log_records()[1].action, 'K');
    ASSERT_EQ(cache_calls().size(), 1u);
    EXPECT_LE(cache_calls()[0].delay, 1) << "an override of 0 means at once";
    EXPECT_EQ(qc_->qu_backoff_override, -1);
}

TEST_F(DeferTest, HoldRenamesToHeldDropsTheCacheEntryAndLogsNothing) {
    const std::string p = open_message("x@y\r\n");
    EXPECT_EQ(quc_rkill(qc_, QU_KILL_DEFER | QU_KILL_HOLD), RP_OK);
    EXPECT_TRUE(exists(qpath("ZY00000000DF1.HELD")));
    EXPECT_FALSE(exists(p));
    ASSERT_EQ(cache_calls().size(), 1u);
    EXPECT_EQ(cache_calls()[0].op, "delete");
    EXPECT_EQ(cache_calls()[0].old_name, p);
    EXPECT_TRUE(log_records().empty());
    EXPECT_EQ(qc_->qu_log_entries, nullptr);
}

TEST_F(DeferTest, HandingBackLeavesTheFileAsItWas) {
    os_environment.queue_cache_mode = 1; // the release itself needs a job controller
    for (int32_t flags : {0, QU_KILL_NO_RELEASE}) {
        const std::string p = open_message("x@y\r\n");
        const std::string before = orve_test::read_file(p);
        EXPECT_EQ(quc_rkill(qc_, flags), RP_OK);
        EXPECT_EQ(orve_test::read_file(p), before);
        EXPECT_TRUE(cache_calls().empty());
        EXPECT_TRUE(log_records().empty());
        EXPECT_EQ(qc_->qu_entry_info.filename.length, 0);
        std::filesystem::remove(p);
    }
}

TEST_F(DeferTest, ReasonOfTheCallerGoesToRecordAndDiagnostics) {
    open_message("x@y\r\nz@y\r\n");
    set_diag("x@y", "earlier");
    bigvstring why{};
    orve::cs_sets(&why, "line one\nline\ttwo");
    EXPECT_EQ(quc_wreason(qc_, &why), RP_OK);
    const std::vector<std::string> rec = split_lines(record_of(qpath("ZY00000000DF1.00")));
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[1], "line one");
    EXPECT_EQ(rec[2], "line\ttwo");
    ASSERT_EQ(log_records().size(), 2u);
    EXPECT_EQ(log_records()[0].diag, "earlier line one line two");
    EXPECT_EQ(log_records()[1].diag, "line one line two");
    EXPECT_EQ(log_records()[1].action, 'Q');
}

TEST_F(DeferTest, LongReasonAddsAtMost256Characters) {
    open_message("x@y\r\n");
    bigvstring why{};
    orve::cs_sets(&why, std::string(600, 'w').c_str());
    EXPECT_EQ(quc_wreason(qc_, &why), RP_OK);
    ASSERT_EQ(log_records().size(), 1u);
    EXPECT_EQ(log_records()[0].diag, std::string(256, 'w'));
}

TEST_F(DeferTest, FirstAttemptNoticeOnlyOnTheFirstAttempt) {
    for (const char *name : {"ZZ00000000DF1.00", "ZY00000000DF1.00"}) {
        notices_sent().clear();
        open_message("d;128\r\nx@y\r\nd;276\r\nz@y\r\n", name);
        set_diag("x@y", "busy");
        EXPECT_EQ(quc_rkill(qc_, QU_KILL_LOG | QU_KILL_DEFER), RP_OK);
        if (std::string(name).substr(0, 2) == "ZY") {
            EXPECT_TRUE(notices_sent().empty()) << "a later attempt sends none";
            continue;
        }
        ASSERT_EQ(notices_sent().size(), 1u);
        const notice &n = notices_sent()[0];
        EXPECT_EQ(n.action, mm_action_deferred);
        EXPECT_EQ(n.status.class_ * 100 + n.status.subject * 10 + n.status.detail, 400);
        EXPECT_EQ(n.comment, "Temporary failure on first message delivery attempt");
        EXPECT_EQ(n.address, "x@y");
        EXPECT_EQ(n.diag, "busy");
        EXPECT_EQ(n.receipts, QU_NOTICE_RECEIPTS);
    }
}

TEST_F(DeferTest, NothingOpenOnlyDiscards) {
    EXPECT_EQ(quc_rkill(nullptr, 3), QU_FAILURE);
    open_message("x@y\r\n");
    EXPECT_EQ(quc_rkill(qc_, 3), RP_OK);
    EXPECT_EQ(quc_rkill(qc_, 3), RP_OK);
    bigvstring why{};
    EXPECT_EQ(quc_wreason(qc_, &why), RP_OK);
    EXPECT_EQ(log_records().size(), 1u);
    EXPECT_EQ(cache_calls().size(), 1u);
}

} // namespace

namespace {

TEST_F(DeferTest, StreamFileGetsTheRecordToo) {
    rec_->dequeue_map = 0;
    open_message("x@y\r\n");
    ASSERT_EQ(qc_->qu_file_type, qu_type_stream);
    set_diag("x@y", "stream");
    EXPECT_EQ(quc_rkill(qc_, QU_KILL_LOG | QU_KILL_DEFER), RP_OK);
    const std::vector<std::string> rec = split_lines(record_of(qpath("ZY00000000DF1.00")));
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[1], "Temporary delivery failure, reason(s): stream");
    EXPECT_EQ(rec[2], REASON_SEP);
}

} // namespace
