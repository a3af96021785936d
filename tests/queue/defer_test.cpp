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

// The notice names the reply that deferred the recipient and takes its enhanced code as the
// status, whatever the log diagnostic gathered before it (the remote MTA, an accepting RCPT
// reply, the caller's words around the reply).
TEST_F(DeferTest, FirstAttemptNoticeNamesTheDeferringReply) {
    const std::string mta = "dns;mx.example (banner here)";
    struct row {
        const char *own;   // the entry's diagnostic after the remote MTA ("" none)
        const char *why;   // the caller's reason (nullptr: quc_rkill)
        const char *diag;  // the notice's diagnostic code
        int status;        // class, subject and detail as digits
    } rows[] = {
        // Accepted at RCPT, deferred by the reply to the message's end.
        {"smtp;250 2.1.5 OK", "Temporary error from SMTP partner: smtp;451 4.3.2 System not accepting messages now",
         "smtp;451 4.3.2 System not accepting messages now", 432},
        // Deferred at RCPT: the recipient's own reply, not the list of every deferred address.
        {"smtp;451 4.3.2 Not now", "a@y: smtp;451 4.3.2 Not now\nb@y: smtp;452 4.2.2 Full\n", "smtp;451 4.3.2 Not now",
         432},
        {"smtp;452 4.2.2 Full", nullptr, "smtp;452 4.2.2 Full", 422},
        // A 552 that is tried again keeps its subject and detail in class 4.
        {"smtp;552 5.2.2 Mailbox full", nullptr, "smtp;552 5.2.2 Mailbox full", 422},
        // No enhanced code, or one of another class: 4.0.0.
        {"smtp;421 Service closing", nullptr, "smtp;421 Service closing", 400},
        {"smtp;450 2.0.0 odd", nullptr, "smtp;450 2.0.0 odd", 400},
        // No reply in the caller's reason: its words, blanks for the line ends.
        {"smtp;250 2.1.5 OK", "Lost connection\nto the server\n", "Lost connection to the server", 400},
        {"", "Connection refused", "Connection refused", 400},
        // An accepting reply and nothing else: no diagnostic code at all.
        {"smtp;250 2.1.5 OK", nullptr, "", 400},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.own) + " / " + (r.why != nullptr ? r.why : "(rkill)"));
        notices_sent().clear();
        open_message("d;128\r\nx@y\r\n");
        orve::cs_sets(&qc_->qu_remote_mta, mta.c_str());
        if (*r.own != '\0') set_diag("x@y", mta + " " + r.own);
        if (r.why != nullptr) {
            bigvstring why{};
            orve::cs_sets(&why, r.why);
            EXPECT_EQ(quc_wreason(qc_, &why), RP_OK);
        } else {
            EXPECT_EQ(quc_rkill(qc_, QU_KILL_LOG | QU_KILL_DEFER), RP_OK);
        }
        ASSERT_EQ(notices_sent().size(), 1u);
        const notice &n = notices_sent()[0];
        EXPECT_EQ(n.diag, r.diag);
        EXPECT_EQ(n.status.class_ * 100 + n.status.subject * 10 + n.status.detail, r.status);
        EXPECT_EQ(n.comment, "Temporary failure on first message delivery attempt");
        // The log keeps the whole story.
        if (r.why != nullptr && *r.own != '\0') {
            ASSERT_EQ(log_records().size(), 1u);
            EXPECT_EQ(log_records()[0].diag.substr(0, mta.size() + 1 + std::strlen(r.own)), mta + " " + r.own);
        }
        std::filesystem::remove(qpath("ZY00000000DF1.00"));
        log_records().clear();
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
