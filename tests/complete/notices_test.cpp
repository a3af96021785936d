// Tests of the completion's own follow-up: delivery status notifications, disposition
// notifications and the deferred copy, each file read back by Python's email package (policy
// default) or by the queue-file reader. The English texts are those installed with the library.
#include "complete_fixture.h"

#include "queue/qu_context.h"
#include "queue/qu_reader.h"

using namespace complete_test;

namespace {

// Returns what the script prints. A non-zero exit puts "ERROR " in front, so a failed script still
// shows its output in the message of the check that follows.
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

// A test queues entries with fail, hands over the message with text, and calls mmc_wtend, which
// writes the notices. Loops that complete several messages remove the files, end the context with
// mmc_sbend and build a new one with SetUp_context, because the queue directory outlives the
// context.
class NoticeTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_ + "/",
                      std::string("ORVE_LANG=") + ORVE_SOURCE_DIR + "/lang/"});
        // The drop comes after the write. Later tests repeat this pair whenever they point
        // ORVE_LANG at another directory.
        drop_tailor();
        mm_set_wtend_followup_routine(nullptr); // the real writer
        // Both indexes name the same channel, so notices() has a single directory to look in.
        master_->process_channel_index = OTHER;
        master_->reprocess_channel_index = OTHER;
        master_->lines_to_return = 2;
        master_->return_address = vs("postmaster@local.example");
        // This character introduces the codes in the notice text files, such as %R and %C in the
        // tests below; doubled, it stands for itself.
        master_->notary_quote = '%';
    }
    // Queues one notification entry for addr. The sender is taken from the context at the time of
    // the call, so a test that changes mm_return_address must do so first. Empty comment, diag and
    // remote are passed as null pointers, meaning no value, rather than as empty strings.
    void fail(const std::string &addr, mm_action_types action = mm_action_failed, mm_status_value st = {5, 1, 1},
              const std::string &comment = "", const std::string &diag = "", const std::string &remote = "",
              mm_return_types rt = 0) {
        vstring sender = ctx_->mm_return_address, a = vs(addr), cm = vs(comment), d = vs(diag), r = vs(remote);
        char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
        // Address types are fixed-width fields filled up with blanks and without a terminator, so
        // the whole array is blanked before the six bytes of the name go in.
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
    // The exact value matters. The failure code 169 expected further down is odd just like 9, so a
    // test of the low bit would accept both.
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(reply().rp_val, 32);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"type\": \"multipart/report\"")) << j;
    EXPECT_TRUE(has(j, "\"report-type\": \"delivery-status\"")) << j;
    // An empty envelope sender keeps a notice that bounces from causing another notice.
    EXPECT_TRUE(has(j, "\"m;\"")) << j; // the null sender
    // One search string covers three neighbouring entries, so it checks their order as well as
    // their presence.
    EXPECT_TRUE(has(j, "\"j;rfc822\", \"f;sender@x.example\", \"sender@x.example\"")) << j;
    EXPECT_TRUE(has(j, "[\"Subject\", \"Delivery Notification: Delivery has failed\"]")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"text/plain\", \"charset\": \"us-ascii\"")) << j;
    EXPECT_TRUE(has(j, "Your message cannot be delivered")) << j;
    EXPECT_TRUE(has(j, "  Recipient address: nobody@nowhere.invalid")) << j;
    EXPECT_TRUE(has(j, "  Subject: hello")) << j; // the inserted header, indented
    EXPECT_TRUE(has(j, "\"Final-recipient\": \"rfc822;nobody@nowhere.invalid\"")) << j;
    EXPECT_TRUE(has(j, "\"Action\": \"failed\"")) << j;
    // The entry's comment follows the status code in parentheses.
    EXPECT_TRUE(has(j, "\"Status\": \"5.1.1 (550 5.1.1 no such user)\"")) << j;
    // The host was given without a type, so the writer adds "dns;". A value that already has a
    // type is covered by DeliveryStatusValuesAreCleanedAndTyped.
    EXPECT_TRUE(has(j, "\"Remote-MTA\": \"dns;mx.nowhere.invalid\"")) << j;
    // A diagnostic that opens with a reply code such as 550 is typed smtp. Free text gets X-local
    // instead, as the "local" example further down shows.
    EXPECT_TRUE(has(j, "\"Diagnostic-code\": \"smtp;550 5.1.1 no such user\"")) << j;
    EXPECT_TRUE(has(j, "\"Reporting-MTA\": \"dns;local.example")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"message/rfc822\"")) << j;
    EXPECT_TRUE(has(j, "\"subject\": \"hello\"")) << j;
    // Header order of the notice; the boundary is quoted (it holds parentheses).
    std::string raw = orve_test::read_file(f[0]);
    EXPECT_TRUE(has(raw, "boundary=\"Boundary_(ID_")) << raw;
    std::vector<std::string> order = {"\r\nReceived:", "\r\nDate:", "\r\nFrom:", "\r\nSubject:", "\r\nTo:",
                                      "\r\nMessage-id:", "\r\nMIME-version:", "\r\nContent-type:"};
    // Each search starts at the previous hit, so a field that stands too early is not found there.
    // The leading CRLF in the labels ties a match to the start of a line.
    size_t at = 0;
    for (const std::string &label : order) {
        size_t p = raw.find(label, at);
        ASSERT_NE(p, std::string::npos) << label << raw;
        at = p;
    }
}

TEST_F(NoticeTest, SubjectsByTheActionsOfTheMessage) {
    // One row is one message. A row with two actions shows which of them names the subject: failed
    // together with timedout still reads "Delivery has failed".
    struct row {
        std::vector<mm_action_types> actions;
        const char *subject;
    };
    const row rows[] = {
        {{mm_action_failed}, "Delivery Notification: Delivery has failed"},
        {{mm_action_failed, mm_action_timedout}, "Delivery Notification: Delivery has failed"},
        {{mm_action_bounced}, "Delivery Notification: Delivery has been manually aborted"},
        {{mm_action_timedout}, "Delivery Notification: Delivery has timed out and failed"},
        {{mm_action_deferred}, "Delivery Notification: Delivery has been deferred"},
        {{mm_action_delayed}, "Delivery Notification: Delivery has been delayed"},
        {{mm_action_delivered}, "Delivery Notification: Delivery has been successful"},
        {{mm_action_forwarded}, "Delivery Notification: Message successfully forwarded"},
        {{mm_action_security}, "Delivery Notification: Potential security problem found"},
        {{mm_action_errorreport}, "Problem during delivery processing"},
        {{mm_action_capture}, "Message Capture Copy"},
    };
    for (const row &r : rows) {
        // The four failure actions get a class 5 status and the others 2.0.0, deferred and delayed
        // included.
        for (mm_action_types a : r.actions)
            fail("a@nowhere.invalid", a, a == mm_action_failed || a == mm_action_bounced || a == mm_action_timedout ||
                                                 a == mm_action_security
                                             ? mm_status_value{5, 0, 0}
                                             : mm_status_value{2, 0, 0});
        text("Subject: s\r\n\r\nbody\r\n");
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        auto f = notices();
        // Without this check an empty directory would pass, since the loop below would have
        // nothing to compare.
        ASSERT_FALSE(f.empty()) << r.subject;
        for (const std::string &p : f) {
            std::string j = run_py("read_notice.py", p);
            EXPECT_TRUE(has(j, std::string("[\"Subject\", \"") + r.subject + "\"]")) << r.subject << j;
            // The file must go before the next row, whose notices() would otherwise list it again
            // and compare it with the wrong subject.
            std::remove(p.c_str());
        }
        // The completed context is ended and replaced, so the next row starts without the entries
        // of this one.
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

TEST_F(NoticeTest, NoNotificationToTheNullSenderAndNoFileLeft) {
    // The null sender has two spellings, an empty string and a pair of angle brackets, and both
    // must suppress the notice.
    for (const char *sender : {"", "<>"}) {
        // This has to precede fail, which copies the sender out of the context.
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
    // The sender is the same as for the failed entry, so the two files result from the different
    // actions and not from different addressees.
    fail("b@nowhere.invalid", mm_action_delayed, {4, 4, 1});
    text("Subject: two\r\n\r\nl1\r\nl2\r\nl3\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 2u);
    int rfc822 = 0, plain = 0;
    for (const std::string &p : f) {
        std::string j = run_py("read_notice.py", p);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        // The kind of file is told by its returned part: the failure report holds the whole
        // message as message/rfc822, the delay report has no such part. Each file must also leave
        // out the other's recipient.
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
    // Both counts are needed, because two files of the same kind would pass the size check above.
    EXPECT_EQ(rfc822, 1);
    EXPECT_EQ(plain, 1);
}

TEST_F(NoticeTest, CaptureNeverMixesAndReadNoticesAloneLeaveNoFile) {
    fail("a@nowhere.invalid", mm_action_failed);
    fail("c@nowhere.invalid", mm_action_capture, {2, 0, 0});
    text("Subject: c\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    // The sender is the same for both entries, yet the capture copy gets a file of its own.
    EXPECT_EQ(notices().size(), 2u);
    mmc_sbend(&ctx_);
    SetUp_context();
    // Ending the context leaves the two files on disk. They are removed here so that the emptiness
    // check below speaks for the read entry alone.
    for (auto &p : notices())
        std::remove(p.c_str());
    // An entry with the read action completes normally but produces no notice file.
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
    // Each setting is tried with the three kinds of sender. error_send writes to the postmaster
    // only in place of a sender who cannot be told, copy_send only alongside the sender,
    // controlled_send in both cases, and always_send even for the null sender. never_send leaves
    // the sender's own notice untouched.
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
        // Sender and postmaster share one file, so the count is 1 even when both are addressed.
        // The condition in the message keeps f[0] from being read when the list is empty.
        ASSERT_EQ(f.size(), (r.sender || r.postmaster) ? 1u : 0u) << what << (f.empty() ? "" : run_py("read_notice.py", f[0]));
        if (!f.empty()) {
            std::string j = run_py("read_notice.py", f[0]);
            // The comparison works in both directions: an addressee the row rules out must be
            // absent, not merely unmentioned.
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
    // By the table above, error_send with a report about a report would write to the postmaster.
    // Here the failed recipient is the postmaster, and a notice would go back to the address that
    // just failed, so no file may appear.
    chan(LOCAL).sendpost = error_send;
    fail("postmaster@local.example");
    text("To: postmaster@local.example\r\nSubject: Delivery Notification\r\n\r\nbody\r\n");
    ctx_->mm_report_type = 1;
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_TRUE(notices().empty());
}

// The Return-path of the returned header names the sender the report goes to, and a headers-
// only part leaves out the message's content fields, which the next notice returns again.
TEST_F(NoticeTest, ReturnedHeaderReturnPathAndContentFields) {
    chan(LOCAL).addreturnpath = 1;
    fail("e@nowhere.invalid", mm_action_errorreport, {2, 0, 0}); // its own group, header only
    fail("a@nowhere.invalid", mm_action_failed);
    text("Return-path: <old@x.example>\r\nSubject: rp\r\nMIME-version: 1.0\r\n"
         "Content-type: text/html; charset=us-ascii\r\n\r\n<p>body</p>\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 2u);
    // The sum tells which kinds were seen. A headers-only file adds 1 and a full return adds 10,
    // so 11 means one of each, while two of a kind would give 2 or 20.
    int seen = 0;
    for (const std::string &p : f) {
        std::string j = run_py("read_notice.py", p);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        EXPECT_FALSE(has(j, "old@x.example")) << j;
        if (has(j, "text/rfc822-headers")) {
            seen++;
            // The headers-only part must drop the message's MIME-version and Content-type. The
            // other file still reads text/html, so dropping them for one notice must not change
            // the header used for the next.
            EXPECT_TRUE(has(j, "\"content_type_kept\": false")) << j;
            EXPECT_TRUE(has(j, "Return-path: <sender@x.example>")) << j;
        } else {
            seen += 10;
            EXPECT_TRUE(has(j, "\"inner_type\": \"text/html\"")) << j;
            EXPECT_TRUE(has(j, "\"return_path\": \"<sender@x.example>\"")) << j;
        }
    }
    EXPECT_EQ(seen, 11);
}

TEST_F(NoticeTest, DeliveryStatusValuesAreCleanedAndTyped) {
    // Each value tests one rule. The parentheses in "bad (thing)" are dropped because the comment
    // is itself put in parentheses, the byte E9 becomes "$E9", and a remote host that already has
    // a type keeps it, blank included.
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
    // The flag is set by hand, and the body holds a matching byte above 127.
    ctx_->mm_8bit = true;
    fail("a@nowhere.invalid");
    text("Subject: e\r\nContent-type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    // The search string spans both lines, so the encoding label must directly follow the type of
    // the returned part and not merely occur somewhere in the file.
    EXPECT_TRUE(has(orve_test::read_file(f[0]), "Content-type: message/rfc822\r\nContent-transfer-encoding: 8bit"));
}

// 8-bit bytes in the header only: every kind of returned part that copies the header says 8bit
// (the headers, the header with the first lines, the whole message), the file is marked 8-bit,
// and the US-ASCII text part shows a UTF-8 field in its encoded-word form and the bytes of a
// field that is not UTF-8 as "$XX".
TEST_F(NoticeTest, EightBitHeaderReturnedUnderEightBitLabels) {
    // The return type alone picks the form: 1 gives the headers, 3 the header with the first
    // lines, 2 the whole message. The message stays the same for the three rows.
    struct row {
        mm_return_types rt;
        const char *type;
    } rows[] = {{1, "text/rfc822-headers"}, {3, "text/plain"}, {2, "message/rfc822"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        fail("a@nowhere.invalid", mm_action_failed, {5, 1, 1}, "", "", "", r.rt);
        // The From field holds a valid UTF-8 pair, C3 BC. The lone E9 in the Subject is not valid
        // UTF-8, so the two fields take different paths in the text part.
        text("From: J\xc3\xbcrgen <a@x.example>\r\nSubject: caf\xe9\r\n\r\nplain\r\n");
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        auto f = notices();
        ASSERT_EQ(f.size(), 1u);
        const std::string raw = orve_test::read_file(f[0]);
        EXPECT_TRUE(has(raw, std::string("Content-type: ") + r.type + "\r\nContent-transfer-encoding: 8bit\r\n"))
            << raw;
        // The mark for 8-bit content is a line of its own in the queue file.
        EXPECT_TRUE(has(raw, "\r\n8;\r\n")) << raw;
        // The header appears twice in the file. In the text part it is indented by two blanks and
        // reduced to ASCII, so C3 BC becomes =C3=BC and E9 becomes $E9. In the returned part,
        // checked below, the original bytes stand unchanged.
        EXPECT_TRUE(has(raw, "\r\n  From: =?UTF-8?Q?J=C3=BCrgen?= <a@x.example>\r\n")) << raw;
        EXPECT_TRUE(has(raw, "\r\n  Subject: caf$E9\r\n")) << raw;
        EXPECT_TRUE(has(raw, "\r\nFrom: J\xc3\xbcrgen <a@x.example>\r\nSubject: caf\xe9\r\n")) << raw;
        std::string j = run_py("read_notice.py", f[0]);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        std::remove(f[0].c_str());
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

TEST_F(NoticeTest, MissingPrefixStillEndsTheTextPartHeader) {
    // Only the action's file, whose first line looks like a header field.
    mkdir((dir_ + "/nolang").c_str(), 0700);
    // The directory has no return_prefix.txt, which would normally bring the part's Content-type
    // line and the empty line after it. Without that empty line, "Note: this is text" would be
    // parsed as a header field and vanish from the text.
    orve_test::write_file(dir_ + "/nolang/return_failed.txt", "Note: this is text\n%R\n");
    write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_LANG=" + dir_ + "/nolang/"});
    drop_tailor();
    fail("a@nowhere.invalid");
    text("Subject: m\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    // A null charset shows that the part has no Content-type of its own. Python then reports the
    // default type text/plain, and the first line is still part of the text.
    EXPECT_TRUE(has(j, "{\"type\": \"text/plain\", \"charset\": null, \"text\": \"Note: this is text\\r\\n")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"message/delivery-status\"")) << j;
}

// Text files of the test's own: the codes, the labels and the option keys.
class NoticeTextTest : public NoticeTest {
  protected:
    // The base SetUp has pointed ORVE_LANG at the installed texts. The second write replaces that
    // with an empty directory, so a test sees just the files it puts there and the prefix below.
    void SetUp() override {
        NoticeTest::SetUp();
        mkdir((dir_ + "/lang").c_str(), 0700);
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_ + "/",
                      "ORVE_LANG=" + dir_ + "/lang/"});
        drop_tailor();
        // The prefix supplies the text part's header and the empty line that ends it. The word
        // "prefix" is the mark from which text_part starts cutting.
        put("return_prefix.txt", "Content-type: text/plain; charset=us-ascii\n\nprefix\n");
    }
    void put(const std::string &name, const std::string &content) {
        orve_test::write_file(dir_ + "/lang/" + name, content);
    }
    // The text part of the only notice.
    std::string text_part() {
        // If there is not exactly one notice, the count comes back as text. If either mark is
        // missing, the whole file does. In both cases the caller's check fails with something
        // useful to print.
        auto f = notices();
        if (f.size() != 1)
            return "files: " + std::to_string(f.size());
        std::string raw = orve_test::read_file(f[0]);
        size_t a = raw.find("\r\nprefix\r\n");
        size_t b = raw.find("Content-type: message/delivery-status");
        // The start skips the CRLF before "prefix", and the length is shortened by the same two
        // bytes, so the cut ends right before the next part's Content-type. The boundary line in
        // between is therefore included.
        return a == std::string::npos || b == std::string::npos ? raw : raw.substr(a + 2, b - a - 2);
    }
};

TEST_F(NoticeTextTest, TimeCodes) {
    struct row {
        int32_t units, days;
        const char *line, *expected;
    };
    // %s adds an "s" unless the number before it is 1, hence "1 day" but "3 days". Units 0 count
    // in days and units 1 in hours; %U writes the unit with a capital, %u without. In the fifth
    // row, with 2 queued, %N gives the next notice's 7, and %L gives 3, which is 5 - 2.
    const row rows[] = {
        {0, 1, "%C day%s", "1 day"},           {0, 3, "%C day%s", "3 days"},
        {0, 2, "100%% %U", "100% Day"},        {1, 2, "%C %u%s", "2 hours"},
        {0, 2, "%N/%F/%L/%I", "7/5/3/5"},      {0, 1, "%S%x", "S"}, // no number yet: S; unknown code: nothing
    };
    for (const row &r : rows) {
        // The setting belongs to master_, which a new context does not reset, so each row has to
        // write it again.
        master_->return_units = r.units;
        put("return_failed.txt", std::string(r.line) + "\n");
        fail("a@nowhere.invalid");
        text("Subject: t\r\n\r\nbody\r\n");
        // The three values belong to the context and must be in place before the completion, which
        // expands the codes.
        ctx_->mm_daysqueued = r.days;
        ctx_->mm_lastnotice = 5;
        ctx_->mm_nextnotice = 7;
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        // With a CRLF on both sides the whole line has to match, so "1 days" could not pass for "1
        // day".
        EXPECT_TRUE(has(text_part(), std::string("\r\n") + r.expected + "\r\n")) << r.line << text_part();
        for (auto &p : notices())
            std::remove(p.c_str());
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

TEST_F(NoticeTextTest, LabelsReasonsAndStatusLines) {
    put("return_failed.txt", "%R\n");
    // An empty value does not mean the same for each key: for REASON it drops the reason, for
    // RECIPIENT_ADDRESS it leaves the default label. The third key is a status code, and its text
    // is printed for entries with that status.
    put("return_option.opt", "REASON=\nRECIPIENT_ADDRESS=\n5.1.1=The address does not exist.\n");
    bigvstringl *d0 = orve::new_clear_bigvstringl(), *d1 = orve::new_clear_bigvstringl(),
                *d3 = orve::new_clear_bigvstringl();
    biginitstrings(&d0->val, "kind zero");
    biginitstrings(&d1->val, "kind one");
    biginitstrings(&d3->val, "kind three");
    // The index field is a pointer but carries a small number here, the kind of the detail line.
    // No memory stands behind it, so it must not be dereferenced.
    d0->index = reinterpret_cast<void *>(0);
    d1->index = reinterpret_cast<void *>(1);
    d3->index = reinterpret_cast<void *>(3);
    // The list runs 0, 1, 3, while the notice must print 1, 0, 3. The checks at the end therefore
    // prove that the kind decides the order and not the position in the list.
    d0->link = d1;
    d1->link = d3;
    vstring sender = ctx_->mm_return_address, a = vs("a@nowhere.invalid"), cm = vs("bad mailbox"), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    // The call is written out because fail passes null where the list of details goes.
    ASSERT_EQ(mmc_wnadr(ctx_, &sender, blank, &none, rfc, &a, mm_action_failed, 0, {5, 1, 1}, &cm, nullptr, nullptr,
                        d0, nullptr, nullptr, nullptr, 20) & 1,
              1);
    text("Subject: t\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    std::string t = text_part();
    EXPECT_TRUE(has(t, "  Recipient address: a@nowhere.invalid\r\n")) << t; // empty label keeps the default
    EXPECT_TRUE(has(t, "The address does not exist.\r\n")) << t;
    EXPECT_FALSE(has(t, "bad mailbox")) << t; // REASON present and empty
    size_t one = t.find("kind one"), zero = t.find("kind zero"), three = t.find("kind three");
    // These must be ASSERTs: npos is the largest size_t, so a missing "kind three" would satisfy
    // the comparison below.
    ASSERT_NE(one, std::string::npos) << t;
    ASSERT_NE(zero, std::string::npos) << t;
    ASSERT_NE(three, std::string::npos) << t;
    EXPECT_LT(one, zero) << t;
    EXPECT_LT(zero, three) << t;
}

TEST_F(NoticeTest, GroupsErrorReportsCaptureAndSizes) {
    struct row {
        const char *what;
        std::vector<mm_action_types> actions;
        int32_t global_limit, rough;
        bool sendhead;
        std::vector<std::string> contents; // content type of each file, sorted
    };
    // Two failures to one sender share a file, while an error report opens its own and returns
    // just the headers. Over the limit the failure also shrinks to headers, but the capture copy
    // keeps the whole message. With sendhead the sender gets the full message and the postmaster a
    // separate headers-only file.
    const row rows[] = {
        {"two failures share a file", {mm_action_failed, mm_action_failed}, NO_LIMIT, 0, false, {"message/rfc822"}},
        {"an error report starts a group", {mm_action_failed, mm_action_errorreport}, NO_LIMIT, 0, false,
         {"message/rfc822", "text/rfc822-headers"}},
        {"over the global limit: headers, but for capture", {mm_action_failed, mm_action_capture}, 0, 5, false,
         {"message/rfc822", "text/rfc822-headers"}},
        {"sendhead: a headers-only postmaster round", {mm_action_failed}, NO_LIMIT, 0, true,
         {"message/rfc822", "text/rfc822-headers"}},
    };
    for (const row &r : rows) {
        master_->bounce_global_blocklimit = r.global_limit;
        chan(LOCAL).sendhead = r.sendhead ? 1 : 0;
        // sendhead shows its effect only if a postmaster copy is sent, so that row uses
        // always_send. The others use never_send, which keeps postmaster copies out of the count.
        chan(LOCAL).sendpost = r.sendhead ? always_send : never_send;
        // The counter gives each entry its own address, r0, r1 and so on, so that entries sharing
        // a file are still separate recipients.
        int k = 0;
        for (mm_action_types a : r.actions)
            fail("r" + std::to_string(k++) + "@nowhere.invalid", a,
                 a == mm_action_errorreport || a == mm_action_capture ? mm_status_value{2, 0, 0}
                                                                       : mm_status_value{5, 1, 1});
        std::string body = "Subject: g\r\n\r\n";
        // With rough at 5 this adds 2000 lines of 70 bytes, about 140000 bytes, well above a limit
        // of 0. The other rows add nothing and have an empty body.
        for (int i = 0; i < 400 * r.rough; i++)
            body += "a line of the body that makes the message larger than a block or two\r\n";
        text(body);
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        std::vector<std::string> got;
        for (const std::string &p : notices()) {
            std::string j = run_py("read_notice.py", p);
            EXPECT_TRUE(has(j, "\"defects\": 0")) << r.what << j;
            got.push_back(has(j, "{\"type\": \"message/rfc822\"") ? "message/rfc822" : "text/rfc822-headers");
            std::remove(p.c_str());
        }
        // Sorted because the order of the files on disk is not part of the rule; the expected
        // lists are in alphabetical order too.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.contents) << r.what;
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

TEST_F(NoticeTest, DisplayedAutoReply) {
    vstring sender = ctx_->mm_return_address, a = vs("amy@x.example"), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    // A subject of length zero leaves the choice to the writer, which then uses "Message has been
    // displayed".
    bigvstring subj;
    subj.length = 0;
    bigvstringl *detail = orve::new_clear_bigvstringl();
    // The detail mixes CRLF and bare LF on purpose. The queue file needs one form, so both line
    // ends must come out as CRLF.
    biginitstrings(&detail->val, "I read it.\r\nThanks\n");
    // The 0 after detail is the shape: it asks for a plain text reply in place of a multipart
    // report. The 0 before subj is the set of modifiers, here none.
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
    // The original's Message-id goes into both fields, which lets mail programs file the reply
    // under the message it answers.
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
    // The modifiers 1 | 4 appear in the Disposition field as "error,superseded", after the type
    // and a slash. Shape 1 asks for the report form, unlike the plain reply above.
    ASSERT_EQ(mmc_wdadr(ctx_, &sender, &none, blank, &none, rfc, &a, &none, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 1 | 4, &subj, nullptr, nullptr, 1, &none, &none,
                        &none, false, nullptr) & 1,
              1);
    // The address is in group syntax: a name, a colon, the members and a closing semicolon. Both
    // members must become recipients of the notice, although the group's name is no address
    // itself.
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

// A disposition entry of the given shape, reported to the sender.
void add_disposition(mm_context *c, const std::string &recipient, mm_return_types shape, const char *detail = nullptr) {
    vstring sender = c->mm_return_address, a = vs(recipient), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    bigvstring subj;
    subj.length = 0;
    // Without a detail text the list stays a null pointer, the same as in the direct calls that
    // have none.
    bigvstringl *d = nullptr;
    if (detail != nullptr) {
        d = orve::new_clear_bigvstringl();
        biginitstrings(&d->val, detail);
    }
    // The action is automatic and the type processed, so files made through this helper have the
    // default subject "Message has been processed". A failing ASSERT leaves this helper but not
    // the test that called it.
    ASSERT_EQ(mmc_wdadr(c, &sender, &none, blank, &none, rfc, &a, &none, mm_disp_type_processed,
                        mm_disp_action_automatic, mm_disp_sending_automatic, 0, &subj, nullptr, d, shape, &none,
                        &none, &none, false, nullptr) & 1,
              1);
}

TEST_F(NoticeTest, DispositionSubjectWithEightBitIsEncodedInUtf8) {
    vstring sender = ctx_->mm_return_address, a = vs("amy@x.example"), none = vs("");
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    bigvstring subj;
    // The literal is split before the last "e" because a hex escape takes in as many hex digits as
    // follow: \x9fe would be read as one number too large for a char.
    biginitstrings(&subj, "Gelesen: Gr\xc3\xbc\xc3\x9f" "e");
    ASSERT_EQ(mmc_wdadr(ctx_, &sender, &none, blank, &none, rfc, &a, &none, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 0, &subj, nullptr, nullptr, 0, &none, &none,
                        &none, false, nullptr) & 1,
              1);
    text("Subject: s\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string raw = orve_test::read_file(f[0]);
    EXPECT_TRUE(has(raw, "\r\nSubject: =?UTF-8?Q?")) << raw;
    EXPECT_TRUE(has(run_py("read_notice.py", f[0]), "[\"Subject\", \"Gelesen: Gr\\u00fc\\u00dfe\"]"));
}

TEST_F(NoticeTest, DispositionMixedShapeHasNoReportPart) {
    // Shape 5 gives a multipart/mixed with the detail text and the whole message, but neither a
    // report-type nor a disposition part.
    add_disposition(ctx_, "amy@x.example", 5, "Your message was filed.\n");
    text("Subject: s\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"type\": \"multipart/mixed\"")) << j;
    EXPECT_FALSE(has(j, "report-type")) << j;
    EXPECT_FALSE(has(j, "disposition-notification")) << j;
    EXPECT_TRUE(has(j, "Your message was filed.")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"message/rfc822\"")) << j;
    EXPECT_TRUE(has(j, "[\"Subject\", \"Message has been processed\"]")) << j;
}

// The second of three disposition files cannot be created: the first stays queued, the walk
// stops, and the completion reports the failure.
int opened_ok = 0;
// Stands in for the queue's open. Paths outside tcp_other go straight to the default routine.
// Within it, opened_ok counts the successes, and from the first one on each further open fails
// with EACCES. A test thus sets 0 to let one file through and 1 to refuse them all.
int failing_open(const char *path, int flags, mode_t mode) {
    if (std::strstr(path, "/tcp_other/") != nullptr && opened_ok >= 1) {
        errno = EACCES;
        return -1;
    }
    int fd = mm_default_queue_io()->open(path, flags, mode);
    if (fd >= 0 && std::strstr(path, "/tcp_other/") != nullptr)
        opened_ok++;
    return fd;
}

TEST_F(NoticeTest, DispositionCreateFailureStopsTheWalk) {
    for (const char *r : {"c@x.example", "b@x.example", "a@x.example"})
        add_disposition(ctx_, r, 1);
    text("Subject: s\r\n\r\nbody\r\n");
    // The table starts as a copy of the default one, so the operations that are not replaced keep
    // working.
    mm_queue_io io = *mm_default_queue_io();
    io.open = failing_open;
    opened_ok = 0;
    mm_set_queue_io(&io);
    EXPECT_EQ(mmc_wtend(ctx_), 169);
    // The installed table is a local variable, so it is taken out again before the test ends and
    // before anything else uses the queue.
    mm_set_queue_io(nullptr);
    EXPECT_TRUE(has(vtext(reply().rp_line), "error creating disposition queue entry ")) << vtext(reply().rp_line);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(has(run_py("read_notice.py", f[0]), "rfc822;a@x.example"));
}

// The first notice file fails while it is written: the other delivery status notice is still
// written, the dispositions are skipped, and the completion reports the failure.
int writes_failed = 0;
// -2 means armed and waiting for the first notice file, a value of 0 or more is the descriptor
// whose writes fail, and -1 means that no write is to fail.
int notice_fd = -1;
// Suppose the first open in tcp_other returns 7: notice_fd goes from -2 to 7. The next open there
// finds something other than -2 and sets -1, so a later file gets through even if it is given
// descriptor 7 again.
int marking_open(const char *path, int flags, mode_t mode) {
    int fd = mm_default_queue_io()->open(path, flags, mode);
    // Only the first notice file fails (a later one may get the same descriptor number).
    if (fd >= 0 && std::strstr(path, "/tcp_other/") != nullptr)
        notice_fd = notice_fd == -2 ? fd : -1;
    return fd;
}
// Real descriptors are not negative, so neither -1 nor -2 can match here, and just the marked file
// sees a full disk.
ssize_t failing_write(int fd, const void *buf, size_t len) {
    if (fd == notice_fd) {
        writes_failed++;
        errno = ENOSPC;
        return -1;
    }
    return mm_default_queue_io()->write(fd, buf, len);
}

TEST_F(NoticeTest, OutputFailureKeepsTheOtherReportsAndSkipsDispositions) {
    fail("a@nowhere.invalid", mm_action_failed);
    fail("e@nowhere.invalid", mm_action_errorreport, {2, 0, 0});
    // The disposition is the entry that must leave no trace: it is handled after the delivery
    // status notices, one of which fails.
    add_disposition(ctx_, "amy@x.example", 1);
    text("Subject: s\r\n\r\nbody\r\n");
    mm_queue_io io = *mm_default_queue_io();
    io.open = marking_open;
    io.write = failing_write;
    // Armed right before the table is installed, so the first notice file of this completion is
    // the one that gets marked.
    notice_fd = -2;
    writes_failed = 0;
    mm_set_queue_io(&io);
    EXPECT_EQ(mmc_wtend(ctx_), 169);
    mm_set_queue_io(nullptr);
    notice_fd = -1;
    // Shows that the failing path was really taken; otherwise the single file below would prove
    // nothing.
    EXPECT_GT(writes_failed, 0);
    auto f = notices();
    // Three entries would normally give three files. The one left is the other delivery status
    // notice, so the file with the failed write was not kept in the queue either.
    ASSERT_EQ(f.size(), 1u);
    std::string j = run_py("read_notice.py", f[0]);
    EXPECT_TRUE(has(j, "\"report-type\": \"delivery-status\"")) << j;
}

// A deferred copy that cannot be created: nothing is written, the completion reports it.
TEST_F(NoticeTest, DeferredCopyCreateFailure) {
    // This index chooses the channel that receives the deferred copy, and with OTHER the file
    // falls under the path failing_open watches.
    ctx_->mm_expand_channel_index = OTHER;
    add(TCP, "a@x.example");
    mmc_good_to_reprocess(ctx_);
    text("Subject: d\r\n\r\nbody\r\n");
    mm_queue_io io = *mm_default_queue_io();
    io.open = failing_open;
    opened_ok = 1; // every open in the deferred channel fails
    mm_set_queue_io(&io);
    EXPECT_EQ(mmc_wtend(ctx_), 169);
    mm_set_queue_io(nullptr);
    // The error names the recipient as well as the file, so the log shows whose copy is missing.
    EXPECT_TRUE(has(vtext(reply().rp_line), "error creating queue entry for a@x.example file ")) << vtext(reply().rp_line);
    EXPECT_TRUE(files(OTHER).empty());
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
    // The entry is gone from the context too, so writing no file does not leave it waiting there.
    EXPECT_EQ(ctx_->mm_disposition_recipients, nullptr);
}

TEST_F(NoticeTest, DeferredCopyReadBackByTheQueueReader) {
    ctx_->mm_expand_channel_index = OTHER;
    // Both recipients point at the same sender node, which is what lets the m; line be written
    // once for the two of them.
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
    // The file's first line repeats its own name without the extension, so the part from the last
    // dot on is cut off before the comparison.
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
    // One file makes one entry in the cache, and its count gives the recipients inside.
    EXPECT_EQ(outbound()[0].count, 2);
}

// Per-recipient lines only where a value changes: a bare tag for no value, "-" for an opt-in
// slot without one; a processed recipient is not written but counts.
TEST_F(NoticeTest, DeferredCopyLinesOnChange) {
    ctx_->mm_expand_channel_index = OTHER;
    // The time and the two letters are written together behind the y; tag, as 1800000000RT in the
    // check below.
    ctx_->mm_deliver_by = {1800000000u, 'R', 'T'};
    vstringl *from = node("owner@x.example"), *slot = node("spam-opt");
    // Arrival order is kept in the channel tree: a, b, c, d.
    add(TCP, "a@x.example", [&](mm_address *p) { p->envelope_from = from; });
    add(TCP, "b@x.example", [&](mm_address *p) {
        p->envelope_from = from;
        p->optin[2] = slot;
    });
    add(TCP, "c@x.example", [&](mm_address *p) { p->processed = 1; });
    add(TCP, "d@x.example");
    mmc_good_to_reprocess(ctx_);
    // The mark is set on the list the completion will walk, after mmc_good_to_reprocess has built
    // it.
    for (mm_address *a = ctx_->mm_wadr_deferred; a != nullptr; a = a->link) {
        // The text of a vstring starts at an offset in its body and has an explicit length, so it
        // is copied by both and not up to a terminator.
        std::string v(a->val.link->val.body + a->val.base, static_cast<size_t>(a->val.length));
        if (v == "c@x.example")
            a->processed = 1; // already handled during the submission
    }
    text("Subject: d\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = files(OTHER);
    ASSERT_EQ(f.size(), 1u);
    std::string raw = orve_test::read_file(f[0]);
    // The bytes 01 02 end the envelope. Cutting there keeps the message's own lines out of the
    // checks, some of which require that something is absent.
    std::string env = raw.substr(0, raw.find("\x01\x02"));
    EXPECT_TRUE(has(env, "\r\ny;1800000000RT\r\n")) << env;
    // The first recipient's receipt (4) is not the default 276: one d; line, before it only.
    EXPECT_TRUE(has(env, "\r\nm;owner@x.example\r\nd;4\r\na@x.example\r\n2;spam-opt\r\nb@x.example\r\n")) << env;
    EXPECT_TRUE(has(env, "\r\nm;\r\n2;-\r\nd@x.example\r\n")) << env;
    EXPECT_FALSE(has(env, "c@x.example")) << env;
    // The first and the last d; line are the same one, so the unchanged receipt is not repeated
    // for later recipients.
    EXPECT_EQ(env.find("\r\nd;"), env.rfind("\r\nd;")) << env;
    ASSERT_EQ(outbound().size(), 1u);
    EXPECT_EQ(outbound()[0].count, 4);
    std::string json = read_queue_file(f[0]);
    EXPECT_EQ(json.rfind("ERROR", 0), std::string::npos) << json;
    // The library's own queue reader takes the recipients back with their values.
    qu_context *qc = nullptr;
    std::string chan = "tcp_other";
    // The channel name is handed over padded with blanks to 32 characters.
    chan.resize(32, ' ');
    ASSERT_EQ(quc_deinit(&qc, chan.c_str()) & 1, 1);
    vstring path = vs(f[0]), ret{}, envid{};
    ASSERT_EQ(quc_rinit(qc, &path, &ret, &envid) & 1, 1);
    EXPECT_EQ(vtext(ret), "sender@x.example");
    std::vector<std::string> got;
    // A result of 128 or more ends the list. The guard stops after ten rounds, so a reader that
    // does not reach its end fails the comparison instead of hanging the test.
    for (int guard = 0; guard < 10; guard++) {
        vstring orig{}, addr{};
        if (quc_radr(qc, &orig, &addr) >= 128)
            break;
        got.push_back(vtext(addr) + "|" + vtext(qc->qu_envelope_from));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a@x.example|owner@x.example", "b@x.example|owner@x.example",
                                             "d@x.example|"}));
    quc_rkill(qc, 0);
    quc_deend(&qc);
}

TEST_F(NoticeTest, HeldDeferredCopyHasNoCacheEntry) {
    ctx_->mm_expand_channel_index = OTHER;
    add(TCP, "a@x.example");
    mmc_good_to_reprocess(ctx_);
    text("Subject: d\r\n\r\nbody\r\n");
    ctx_->mm_held = true; // as the header fixup holds a message
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(files(OTHER).size(), 1u);
    // The file is written as usual, but without a cache entry nothing announces it for delivery
    // while it is held.
    EXPECT_TRUE(outbound().empty());
}

// The Action field of a success entry: a forwarded entry made by a list expansion (its
// receipt flags carry the list's success notice) says "expanded", any other forwarded entry
// (a relay) "relayed"; and an 8-bit original recipient is written in its xtext form.
TEST_F(NoticeTest, ForwardedEntriesSayRelayedOrExpandedAndOriginalsAreXtext) {
    // In the first row C3 A9 becomes +C3+A9, and "+" and "=" become +2B and +3D so that the result
    // can be decoded again. The third row has no 8-bit byte, so its "c+d=e" stays as it is. That
    // row also shows that the list flag changes the word for a forwarded entry but not for a
    // delivered one.
    struct row {
        mm_action_types action;
        int32_t receipts;
        const char *orig, *field, *written;
    } rows[] = {
        {mm_action_forwarded, 20, "caf\xc3\xa9+x=y@x.example", "relayed", "rfc822;caf+C3+A9+2Bx+3Dy@x.example"},
        {mm_action_forwarded, 20 | MM_RECEIPT_LIST_NOTICE, "team@x.example", "expanded", "rfc822;team@x.example"},
        {mm_action_delivered, 20 | MM_RECEIPT_LIST_NOTICE, "c+d=e@x.example", "delivered", "rfc822;c+d=e@x.example"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.field);
        vstring sender = ctx_->mm_return_address, a = vs("a@x.example"), o = vs(r.orig), cm = vs("done");
        char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
        std::memset(blank, ' ', sizeof blank);
        std::memset(rfc, ' ', sizeof rfc);
        std::memcpy(rfc, "rfc822", 6);
        // Written out because fail passes a blank original recipient and fixed receipt flags, the
        // two values that vary here.
        ASSERT_EQ(mmc_wnadr(ctx_, &sender, blank, &o, rfc, &a, r.action, 1, {2, 0, 0}, &cm, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, r.receipts) & 1,
                  1);
        text("From: sender@x.example\r\nSubject: s\r\n\r\nbody\r\n");
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        auto f = notices();
        ASSERT_EQ(f.size(), 1u);
        std::string j = run_py("read_notice.py", f[0]);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        EXPECT_TRUE(has(j, std::string("\"Action\": \"") + r.field + "\"")) << j;
        EXPECT_TRUE(has(j, std::string("\"Original-recipient\": \"") + r.written + "\"")) << j;
        std::remove(f[0].c_str());
        mmc_sbend(&ctx_);
        SetUp_context();
    }
}

} // namespace
