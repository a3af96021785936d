// Tests of the completion's own follow-up: delivery status notifications, disposition
// notifications and the deferred copy, each file read back by Python's email package (policy
// default) or by the queue-file reader. The English texts are those installed with the library.
#include "complete_fixture.h"

using namespace complete_test;

namespace {

std::string run_py(const std::string &script, const std::string &path) {
    std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR + "/tests/complete/" + script + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "ERROR " + out;
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

class NoticeTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_ + "/",
                      std::string("ORVE_LANG=") + ORVE_SOURCE_DIR + "/lang/"});
        drop_tailor();
        mm_set_wtend_followup_routine(nullptr); // the real writer
        master_->process_channel_index = OTHER;
        master_->reprocess_channel_index = OTHER;
        master_->lines_to_return = 2;
        master_->return_address = vs("postmaster@local.example");
        master_->notary_quote = '%';
    }
    void fail(const std::string &addr, mm_action_types action = mm_action_failed, mm_status_value st = {5, 1, 1},
              const std::string &comment = "", const std::string &diag = "", const std::string &remote = "",
              mm_return_types rt = 0) {
        vstring sender = ctx_->mm_return_address, a = vs(addr), cm = vs(comment), d = vs(diag), r = vs(remote);
        char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
        std::memset(blank, ' ', sizeof blank);
        std::memset(rfc, ' ', sizeof rfc);
        std::memcpy(rfc, "rfc822", 6);
        vstring none = vs("");
        ASSERT_EQ(mmc_wnadr(ctx_, &sender, blank, &none, rfc, &a, action, rt, st, comment.empty() ? nullptr : &cm,
                            remote.empty() ? nullptr : &r, diag.empty() ? nullptr : &d, nullptr, nullptr, nullptr,
                            nullptr, 20) & 1,
                  1);
    }
    std::vector<std::string> notices() { return files(OTHER); }
};

TEST_F(NoticeTest, FailedRecipientReportReadByPython) {
    fail("nobody@nowhere.invalid", mm_action_failed, {5, 1, 1}, "550 5.1.1 no such user", "550 5.1.1 no such user",
         "mx.nowhere.invalid");
    text("From: sender@x.example\r\nSubject: hello\r\nMessage-id: <m1@x.example>\r\n\r\nline one\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(reply().rp_val, 32);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"type\": \"multipart/report\"")) << j;
    EXPECT_TRUE(has(j, "\"report-type\": \"delivery-status\"")) << j;
    EXPECT_TRUE(has(j, "\"m;\"")) << j; // the null sender
    EXPECT_TRUE(has(j, "\"j;rfc822\", \"f;sender@x.example\", \"sender@x.example\"")) << j;
    EXPECT_TRUE(has(j, "[\"Subject\", \"Delivery Notification: Delivery has failed\"]")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"text/plain\", \"charset\": \"us-ascii\"")) << j;
    EXPECT_TRUE(has(j, "Your message cannot be delivered")) << j;
    EXPECT_TRUE(has(j, "  Recipient address: nobody@nowhere.invalid")) << j;
    EXPECT_TRUE(has(j, "  Subject: hello")) << j; // the inserted header, indented
    EXPECT_TRUE(has(j, "\"Final-recipient\": \"rfc822;nobody@nowhere.invalid\"")) << j;
    EXPECT_TRUE(has(j, "\"Action\": \"failed\"")) << j;
    EXPECT_TRUE(has(j, "\"Status\": \"5.1.1 (550 5.1.1 no such user)\"")) << j;
    EXPECT_TRUE(has(j, "\"Remote-MTA\": \"dns;mx.nowhere.invalid\"")) << j;
    EXPECT_TRUE(has(j, "\"Diagnostic-code\": \"smtp;550 5.1.1 no such user\"")) << j;
    EXPECT_TRUE(has(j, "\"Reporting-MTA\": \"dns;local.example")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"message/rfc822\"")) << j;
    EXPECT_TRUE(has(j, "\"subject\": \"hello\"")) << j;
    // Header order of the notice.
    std::string raw = orve_test::read_file(f[0]);
    std::vector<std::string> order = {"\r\nReceived:", "\r\nDate:", "\r\nFrom:", "\r\nSubject:", "\r\nTo:",
                                      "\r\nMessage-id:", "\r\nMIME-version:", "\r\nContent-type:"};
    size_t at = 0;
    for (const std::string &label : order) {
        size_t p = raw.find(label, at);
        ASSERT_NE(p, std::string::npos) << label << raw;
        at = p;
    }
}

TEST_F(NoticeTest, NoNotificationToTheNullSenderAndNoFileLeft) {
    for (const char *sender : {"", "<>"}) {
        ctx_->mm_return_address = vs(sender);
        fail("nobody@nowhere.invalid");
        text("Subject: x\r\n\r\nbody\r\n");
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        EXPECT_TRUE(notices().empty()) << sender;
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

TEST_F(NoticeTest, FailedAndDelayedGiveTwoFilesWithTheirContent) {
    fail("a@nowhere.invalid", mm_action_failed);
    fail("b@nowhere.invalid", mm_action_delayed, {4, 4, 1});
    text("Subject: two\r\n\r\nl1\r\nl2\r\nl3\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 2u);
    int rfc822 = 0, plain = 0;
    for (const std::string &p : f) {
        std::string j = run_py("read_notice.py", p);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        if (has(j, "{\"type\": \"message/rfc822\"")) {
            rfc822++;
            EXPECT_TRUE(has(j, "rfc822;a@nowhere.invalid")) << j;
            EXPECT_FALSE(has(j, "rfc822;b@nowhere.invalid")) << j;
        } else {
            plain++;
            EXPECT_TRUE(has(j, "\"Action\": \"delayed\"")) << j;
            EXPECT_FALSE(has(j, "rfc822;a@nowhere.invalid")) << j;
        }
    }
    EXPECT_EQ(rfc822, 1);
    EXPECT_EQ(plain, 1);
}

TEST_F(NoticeTest, CaptureNeverMixesAndReadNoticesAloneLeaveNoFile) {
    fail("a@nowhere.invalid", mm_action_failed);
    fail("c@nowhere.invalid", mm_action_capture, {2, 0, 0});
    text("Subject: c\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(notices().size(), 2u);
    mmc_sbend(&ctx_);
    SetUp_context();
    for (auto &p : notices())
        std::remove(p.c_str());
    fail("r@nowhere.invalid", mm_action_read, {2, 0, 0});
    text("Subject: r\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_TRUE(notices().empty());
}

TEST_F(NoticeTest, PostmasterCopiesByTheSettingAndTheSenderLength) {
    struct row {
        mm_postmaster_send setting;
        int L; // -1 null sender, 0 report about a report, 1 a sender
        bool sender, postmaster;
    };
    const row rows[] = {
        {never_send, -1, false, false},     {never_send, 0, false, false},     {never_send, 1, true, false},
        {error_send, -1, false, false},     {error_send, 0, false, true},      {error_send, 1, true, false},
        {copy_send, -1, false, false},      {copy_send, 0, false, false},      {copy_send, 1, true, true},
        {controlled_send, -1, false, false}, {controlled_send, 0, false, true}, {controlled_send, 1, true, true},
        {always_send, -1, false, true},     {always_send, 0, false, true},     {always_send, 1, true, true},
    };
    for (const row &r : rows) {
        chan(LOCAL).sendpost = r.setting;
        if (r.L < 0)
            ctx_->mm_return_address = vs("<>");
        fail("nobody@nowhere.invalid");
        text("Subject: p\r\n\r\nbody\r\n");
        if (r.L == 0)
            ctx_->mm_report_type = 1; // as the header fixup finds a report
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        auto f = notices();
        std::string what = std::to_string(r.setting) + "/" + std::to_string(r.L);
        ASSERT_EQ(f.size(), (r.sender || r.postmaster) ? 1u : 0u) << what << (f.empty() ? "" : run_py("read_notice.py", f[0]));
        if (!f.empty()) {
            std::string j = run_py("read_notice.py", f[0]);
            EXPECT_EQ(has(j, "\"f;sender@x.example\""), r.sender) << what << j;
            EXPECT_EQ(has(j, "\"f;postmaster@local.example\""), r.postmaster) << what << j;
            if (r.sender && r.postmaster) {
                EXPECT_TRUE(has(j, "[\"To\", \"sender@x.example, postmaster@local.example\"]")) << j;
            }
            std::remove(f[0].c_str());
        }
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

TEST_F(NoticeTest, NoPostmasterCopyAboutAFailedPostmasterCopy) {
    chan(LOCAL).sendpost = error_send;
    fail("postmaster@local.example");
    text("To: postmaster@local.example\r\nSubject: Delivery Notification\r\n\r\nbody\r\n");
    ctx_->mm_report_type = 1;
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_TRUE(notices().empty());
}

TEST_F(NoticeTest, DeliveryStatusValuesAreCleanedAndTyped) {
    fail("a@nowhere.invalid", mm_action_failed, {5, 0, 0}, "bad (thing)", "local \xe9rror", "dns; mx.typed");
    text("Subject: v\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"Diagnostic-code\": \"X-local;local $E9rror\"")) << j;
    EXPECT_TRUE(has(j, "\"Remote-MTA\": \"dns; mx.typed\"")) << j;
    EXPECT_TRUE(has(j, "\"Status\": \"5.0.0 (bad thing)\"")) << j;
}

TEST_F(NoticeTest, EightBitMessageReturnedAsEightBit) {
    ctx_->mm_8bit = true;
    fail("a@nowhere.invalid");
    text("Subject: e\r\nContent-type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(has(orve_test::read_file(f[0]), "Content-type: message/rfc822\r\nContent-transfer-encoding: 8bit"));
}

TEST_F(NoticeTest, MissingPrefixStillEndsTheTextPartHeader) {
    write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_LANG=" + dir_ + "/nolang/"});
    drop_tailor();
    fail("a@nowhere.invalid");
    text("Subject: m\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"message/delivery-status\"")) << j;
}

TEST_F(NoticeTest, DisplayedAutoReply) {
    vstring sender = ctx_->mm_return_address, a = vs("amy@x.example"), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    bigvstring subj;
    subj.length = 0;
    bigvstringl *detail = orve::new_clear_bigvstringl();
    biginitstrings(&detail->val, "I read it.\r\nThanks\n");
    ASSERT_EQ(mmc_wdadr(ctx_, &sender, &none, blank, &none, rfc, &a, &none, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 0, &subj, nullptr, detail, 0, &none, &none,
                        &none, false, nullptr) & 1,
              1);
    text("Subject: s\r\nMessage-id: <orig@x.example>\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"type\": \"text/plain\"")) << j;
    EXPECT_TRUE(has(j, "[\"Subject\", \"Message has been displayed\"]")) << j;
    EXPECT_TRUE(has(j, "[\"Auto-submitted\", \"auto-replied\"]")) << j;
    EXPECT_TRUE(has(j, "[\"In-reply-to\", \"<orig@x.example>\"]")) << j;
    EXPECT_TRUE(has(j, "[\"References\", \"<orig@x.example>\"]")) << j;
    EXPECT_TRUE(has(j, "\"text\": \"I read it.\\r\\nThanks\\r\\n\"")) << j;
    EXPECT_TRUE(has(j, "\"charset\": \"UTF-8\"")) << j;
}

TEST_F(NoticeTest, DispositionReportFieldsAndGroupAddressees) {
    vstring sender = ctx_->mm_return_address, a = vs("amy@x.example"), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    bigvstring subj;
    subj.length = 0;
    ASSERT_EQ(mmc_wdadr(ctx_, &sender, &none, blank, &none, rfc, &a, &none, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 1 | 4, &subj, nullptr, nullptr, 1, &none, &none,
                        &none, false, nullptr) & 1,
              1);
    text("Subject: s\r\nMessage-id: <orig@x.example>\r\n"
         "Disposition-notification-to: team: Ann <ann@y.example>, bob@y.example;\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"report-type\": \"disposition-notification\"")) << j;
    EXPECT_TRUE(has(j, "\"Disposition\": \"manual-action/MDN-sent-manually;displayed/error,superseded\"")) << j;
    EXPECT_TRUE(has(j, "\"Final-recipient\": \"rfc822;amy@x.example\"")) << j;
    EXPECT_TRUE(has(j, "\"Original-message-id\": \"<orig@x.example>\"")) << j;
    EXPECT_TRUE(has(j, "\"Reporting-UA\": \"local.example; Yav Tesk System Orve MTA")) << j;
    EXPECT_TRUE(has(j, "\"ann@y.example\", ")) << j;
    EXPECT_TRUE(has(j, "\"bob@y.example\"")) << j;
    EXPECT_TRUE(has(j, "Ann <ann@y.example>")) << j;
}

TEST_F(NoticeTest, DispositionToTheNullSenderWithModifier16LeavesNoFile) {
    ctx_->mm_return_address = vs("<>");
    vstring sender = ctx_->mm_return_address, a = vs("amy@x.example"), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    bigvstring subj;
    subj.length = 0;
    ASSERT_EQ(mmc_wdadr(ctx_, &sender, &none, blank, &none, rfc, &a, &none, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 16, &subj, nullptr, nullptr, 1, &none, &none,
                        &none, false, nullptr) & 1,
              1);
    text("Subject: s\r\nDisposition-notification-to: ann@y.example\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(ctx_->mm_disposition_recipients, nullptr);
}

TEST_F(NoticeTest, DeferredCopyReadBackByTheQueueReader) {
    ctx_->mm_expand_channel_index = OTHER;
    vstringl *from = node("owner@x.example");
    add(TCP, "a@x.example", [&](mm_address *p) { p->envelope_from = from; });
    add(TCP, "b@x.example", [&](mm_address *p) {
        p->envelope_from = from;
        p->delivery_receipt = 8;
    });
    mmc_good_to_reprocess(ctx_);
    text("Subject: d\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = files(OTHER);
    ASSERT_EQ(f.size(), 1u);
    std::string raw = orve_test::read_file(f[0]);
    std::string base = f[0].substr(f[0].rfind('/') + 1);
    base = base.substr(0, base.rfind('.'));
    EXPECT_EQ(raw.rfind("l;" + base + "\r\n", 0), 0u) << raw;
    // One m; line for the shared sender; d; only for the receipt that is not 276.
    size_t first_m = raw.find("\r\nm;owner@x.example\r\n");
    EXPECT_NE(first_m, std::string::npos) << raw;
    EXPECT_EQ(raw.find("\r\nm;owner@x.example\r\n", first_m + 1), std::string::npos) << raw;
    std::string json = read_queue_file(f[0]);
    EXPECT_NE(json.find("\"address\": \"a@x.example\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"address\": \"b@x.example\""), std::string::npos) << json;
    ASSERT_EQ(outbound().size(), 1u);
    EXPECT_EQ(outbound()[0].count, 2);
}

TEST_F(NoticeTest, HeldDeferredCopyHasNoCacheEntry) {
    ctx_->mm_expand_channel_index = OTHER;
    add(TCP, "a@x.example");
    mmc_good_to_reprocess(ctx_);
    text("Subject: d\r\n\r\nbody\r\n");
    ctx_->mm_held = true; // as the header fixup holds a message
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(files(OTHER).size(), 1u);
    EXPECT_TRUE(outbound().empty());
}

} // namespace
