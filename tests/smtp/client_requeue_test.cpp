// Requeue of recipients refused for now and notices for accepted recipients, over real queue
// files written by the submission calls and read back by the queue reader and the Python
// queue-file reader.
#include "client_fixture.h"

#include "complete/complete.h"
#include "queue/qu_reader.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace smtp_test;

namespace {

// Sums up the follow-up calls of one test. A set notices flag stays set, so a later call without
// notices can't hide an earlier one that had them.
struct followup_record {
    int calls = 0;
    bool notices = false;
};
// Lives at namespace scope because the hook is a plain function pointer and can't capture the
// fixture. SetUp resets it, so counts don't leak from one test to the next.
followup_record followups;

// Stands in for the real follow-up routine and only notes the call. It returns 9, which counts as
// success under the test used throughout this file: low byte below 128.
rp_replyval record_followup(LOC_mmc_wtend *, bool, bool notices) {
    ++followups.calls;
    followups.notices = followups.notices || notices;
    return 9;
}

class ClientRequeueTest : public ClientFrameTest {
  protected:
    void SetUp() override {
        ClientFrameTest::SetUp();
        std::error_code ec;
        // Tests count the files in the queue directory, so leftovers would spoil the counts. With
        // the error code passed in, a directory that can't be opened gives an empty loop instead
        // of an exception.
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        followups = {};
        saved_followup_ = mm_set_wtend_followup_routine(record_followup);
    }
    void TearDown() override {
        // The setter takes no context, so the recording routine would outlive the fixture if the
        // saved one were not put back.
        mm_set_wtend_followup_routine(saved_followup_);
        ClientFrameTest::TearDown();
    }
    std::string dir() const { return queue_ + "/tcp_local"; }
    // The directory iterator promises no order. A test with two files must compare the paths with
    // original_ to tell them apart.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) out.push_back(e.path().string());
        return out;
    }
    // A message from the local channel to the recipients (address, NOTIFY flags), with one
    // stored failure reason.
    void submit(const std::vector<std::pair<std::string, int32_t>> &rcpts) {
        mm_context *m = nullptr;
        ASSERT_LT(mmc_sbinit(&m) & 0xff, 128);
        vstring from = vs("joe@local.example"), envid = vs("ENV-7");
        ASSERT_LT(mmc_winit(m, chan("l").c_str(), &from, &envid) & 0xff, 128);
        for (const auto &[adr, flags] : rcpts) {
            // The flags travel in the context's arguments, not in the mmc_wadr call, so they must
            // be set anew before each recipient is written.
            m->mm_arguments.delivery_receipt = flags;
            vstring a = vs(adr);
            mmc_wadr(m, &a, &a);
            // The verdict on a single recipient is read from the local reply in the context, not
            // from a return value.
            ASSERT_LT(m->mm_local_reply.rp_val & 0xff, 128) << adr;
        }
        // The calls follow the order of the message: recipients are closed first, then come the
        // text lines, then the failure reason, and mmc_wtend completes the submission.
        ASSERT_LT(mmc_waend(m) & 0xff, 128);
        for (const char *line : {"Subject: test\n", "\n", "first line\n", "second line\n"})
            mmc_charwtxt(m, line, static_cast<int32_t>(std::strlen(line)));
        vstring when = vs("27-Dec-2026 10:00:00");
        bigvstring why{};
        biginitstrings(&why, "earlier: connection refused");
        mmc_wreason(m, &when, &why);
        ASSERT_LT(mmc_wtend(m) & 0xff, 128);
        mmc_sbend(&m);
    }
    // Opens the single queue file and reads its recipients into the good list.
    void open_and_accept() {
        const auto f = files();
        ASSERT_EQ(f.size(), 1u);
        original_ = f[0];
        vstring name = vs(original_);
        vstring ret{}, envid{};
        // The return address and envelope id read here are handed to the frame, which is where the
        // code under test finds them; the requeue test later looks for ENV-7 in the new copy.
        ASSERT_LT(quc_rinit(ctx_->smtp_quc_context, &name, &ret, &envid) & 0xff, 128);
        frame_->from_address = ret;
        frame_->envelope_id = envid;
        for (;;) {
            vstring orig{}, adr{};
            // A low byte of 128 or more ends the loop, so the end of the recipient list and a read
            // error look the same here. Tests that care check good_address_count.
            if ((quc_radr(ctx_->smtp_quc_context, &orig, &adr) & 0xff) >= 128) break;
            frame_->to_address = adr;
            frame_->orig_to_address = orig;
            // The address is taken from the frame, so both address fields have to be filled before
            // this call.
            start_good_address(frame_.get());
        }
    }
    static std::string read_queue_file(const std::string &path) {
        const std::string cmd = std::string("/usr/bin/python3 ") + ORVE_FIXTURES + "/../peers/queue_file_reader.py " + path;
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The output is read to its end before pclose collects the exit status. A status other
        // than zero puts ERROR in front, which callers look for at position 0.
        return pclose(p) == 0 ? out : "ERROR " + out;
    }
    mm_wtend_followup_routine saved_followup_ = nullptr;
    std::string original_;
};

TEST_F(ClientRequeueTest, UglyRecipientsBecomeOneNewCopy) {
    // The three flag values differ so that a mix-up shows: 4 | 16 is 20, which the copy must hold
    // as "d": "20".
    submit({{"a@x.test", 4}, {"b@x.test", 8}, {"c@x.test", 4 | 16}});
    open_and_accept();
    ASSERT_EQ(frame_->good_address_count, 3);
    good_to_ugly(frame_.get());
    ASSERT_FALSE(aborted([&] { requeue_ugly_messages(frame_.get()); }));
    EXPECT_EQ(frame_->ugly_addresses, nullptr);
    EXPECT_EQ(ctx_->smtp_mm_running, 0);
    const auto f = files();
    ASSERT_EQ(f.size(), 2u);
    // Two files exist now, in unknown order; the one that is not the original is the requeued
    // copy.
    const std::string copy = f[0] == original_ ? f[1] : f[0];
    const std::string json = read_queue_file(copy);
    ASSERT_EQ(json.rfind("ERROR", 0), std::string::npos) << json;
    // Latest failure first: the good list a, b, c became the ugly list c, b, a.
    const size_t a = json.find("\"a@x.test\""), b = json.find("\"b@x.test\""), c = json.find("\"c@x.test\"");
    ASSERT_NE(a, std::string::npos) << json;
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
    // Each recipient keeps its NOTIFY flags.
    EXPECT_NE(json.find("\"address\": \"c@x.test\", \"d\": \"20\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"address\": \"b@x.test\", \"d\": \"8\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"address\": \"a@x.test\", \"d\": \"4\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"first line\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"i\": \"ENV-7\""), std::string::npos) << json;
    EXPECT_NE(json.find("earlier: connection refused"), std::string::npos) << json;
    EXPECT_NE(json.find("joe@local.example"), std::string::npos) << json;
    // The original file is still there to be ended by the driver.
    EXPECT_LT(quc_rend(ctx_->smtp_quc_context) & 0xff, 128);
}

TEST_F(ClientRequeueTest, NoticesOnlyForFailureNotification) {
    // Only the recipient with flag 4 leads to a notice. The one with 8 is dropped quietly, hence
    // one follow-up call but two log entries, one R and one K.
    submit({{"a@x.test", 4}, {"b@x.test", 8}});
    open_and_accept();
    const vstring detail = vs("smtp;554 5.6.0 rejected"), status = vs("5.6.0");
    ASSERT_FALSE(aborted([&] { return_good_messages(frame_.get(), "failed", &detail, &status); }));
    EXPECT_EQ(frame_->good_addresses, nullptr);
    EXPECT_EQ(frame_->good_address_count, 0);
    EXPECT_EQ(ctx_->smtp_mm_running, 0);
    // The notice goes through the completion's follow-up routine.
    EXPECT_EQ(followups.calls, 1);
    EXPECT_TRUE(followups.notices);
    const std::vector<log_entry_type *> entries = [&] {
        std::vector<log_entry_type *> out;
        for (log_entry_type *e = ctx_->smtp_quc_context->qu_log_entries; e != nullptr; e = e->next) out.push_back(e);
        return out;
    }();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->action, 'R');
    EXPECT_EQ(entries[1]->action, 'K');
    quc_rend(ctx_->smtp_quc_context);
}

TEST_F(ClientRequeueTest, NoNoticeWantedSubmitsNothing) {
    // Neither 8 nor 0 contains flag 4, so no notice is submitted, and the single file left is the
    // message itself.
    submit({{"a@x.test", 8}, {"b@x.test", 0}});
    open_and_accept();
    const vstring detail = vs("smtp;554 no"), status = vs("");
    ASSERT_FALSE(aborted([&] { return_good_messages(frame_.get(), "failed", &detail, &status); }));
    EXPECT_EQ(followups.calls, 0);
    EXPECT_EQ(files().size(), 1u);
    for (log_entry_type *e = ctx_->smtp_quc_context->qu_log_entries; e != nullptr; e = e->next)
        EXPECT_EQ(e->action, 'K');
    quc_rend(ctx_->smtp_quc_context);
}

TEST_F(ClientRequeueTest, SmtpErrorStoresTheReplyAsReason) {
    submit({{"a@x.test", 4}});
    open_and_accept();
    // With an empty script no reply to RSET arrives, which drives check_reply into its abort path.
    script({});
    EXPECT_TRUE(aborted([&] { check_reply(frame_.get(), true, "RSET"); }));
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    // The queue reader reads the stored reasons back, the new one last.
    vstring name = vs(f[0]), ret{}, envid{};
    ASSERT_LT(quc_rinit(ctx_->smtp_quc_context, &name, &ret, &envid) & 0xff, 128);
    for (;;) {
        vstring orig{}, adr{};
        if ((quc_radr(ctx_->smtp_quc_context, &orig, &adr) & 0xff) >= 128) break;
    }
    // The reader is drained in file order, recipients, text, then reasons. The guard stops the
    // text loop after 1000 lines should the end never be reported.
    for (int guard = 0; guard < 1000; ++guard) {
        bigvstring line{};
        if ((quc_rtxt(ctx_->smtp_quc_context, &line) & 0xff) >= 128) break;
    }
    std::vector<std::string> reasons;
    for (;;) {
        vstring when{};
        bigvstring why{};
        if ((quc_rreason(ctx_->smtp_quc_context, &when, &why) & 0xff) >= 128) break;
        reasons.push_back(text(why));
    }
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0].rfind("earlier: connection refused", 0), 0u) << reasons[0];
    EXPECT_NE(reasons[1].find("; response to RSET command expected"), std::string::npos) << reasons[1];
    // Another reader takes the file as well: every line of the new record ends in CR LF.
    const std::string json = read_queue_file(f[0]);
    EXPECT_EQ(json.rfind("ERROR", 0), std::string::npos) << json;
    // The closing brackets show position: "] ends the older record, while "]] ends both the last
    // record and the list, so the new reason must come last.
    EXPECT_NE(json.find("earlier: connection refused\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("; response to RSET command expected\"]]"), std::string::npos) << json;
    quc_rend(ctx_->smtp_quc_context);
}

} // namespace
