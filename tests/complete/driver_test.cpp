// Tests of the completion driver: results and replies, the files of a submission as the queue
// reader and Python's email package read them, reasons after the body.
#include "complete_fixture.h"

using namespace complete_test;

namespace {

class WtendTest : public CompleteTest {};

TEST_F(WtendTest, OneRecipientOneFileSubmitted) {
    add(TCP, "amy@x.example");
    text("Subject: hello\r\nFrom: sender@x.example\r\n\r\nline one\r\nline two\r\n");
    EXPECT_EQ(mmc_wtend(ctx_), 9);
    // The return value tells how the call went and the reply tells what became of the message:
    // here 9 and 32.
    rp_bufstruct r = reply();
    EXPECT_EQ(r.rp_val, 32);
    EXPECT_EQ(vtext(r.rp_line), "submitted");
    EXPECT_EQ(r.os_val1, 2005000);
    auto f = files(TCP);
    ASSERT_EQ(f.size(), 1u);
    std::string json = read_queue_file(f[0]);
    EXPECT_NE(json.find("\"address\": \"amy@x.example\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"body\": [\"line one\", \"line two\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"reasons\": []"), std::string::npos) << json;
    // The reported list must agree with the disk: one file, one entry, one recipient.
    ASSERT_EQ(outbound().size(), 1u);
    EXPECT_EQ(outbound()[0].channel, "tcp_local");
    EXPECT_EQ(outbound()[0].count, 1);
    EXPECT_TRUE(followups().empty());
}

TEST_F(WtendTest, NoAddressees) {
    text("Subject: hello\r\n\r\nbody\r\n");
    // Having no recipients is not a failure of the call, which still returns 9; only the reply
    // carries the 138.
    EXPECT_EQ(mmc_wtend(ctx_), 9);
    rp_bufstruct r = reply();
    EXPECT_EQ(r.rp_val, 138);
    EXPECT_EQ(vtext(r.rp_line), "no addressees");
    EXPECT_EQ(r.os_val1, 5005000);
    // The second context has neither recipients nor text. Ending it is no error, and its reply is
    // a plain 9 instead of 138.
    mm_context *second = nullptr;
    ASSERT_EQ(mmc_sbinit(&second), 9);
    // This context does not come from the fixture's setup, so the test fills in the limits, the
    // source channel and the other values itself.
    second->mm_auth_password.length = -1;
    second->mm_message_hash.algorithm = 8;
    second->mm_blocklimit = second->mm_linelimit = second->mm_disklimit = NO_LIMIT;
    second->mm_sensitivitylimit = second->mm_holdlimit = NO_LIMIT;
    second->mm_source_channel = &chan(LOCAL);
    second->mm_wadr_picky = 32;
    EXPECT_EQ(mmc_wtend(second), 9);
    rp_bufstruct r2{};
    mmc_rrply(second, &r2);
    EXPECT_EQ(r2.rp_val, 9);
    EXPECT_EQ(r2.os_val1, 2000000);
    // The test created this context, so it also has to end it.
    mmc_sbend(&second);
}

TEST_F(WtendTest, DeferredRecipientsWithoutAChannelFailTheSubmission) {
    mm_set_wtend_followup_routine(nullptr); // the real writer
    add(TCP, "amy@x.example");
    mmc_good_to_reprocess(ctx_); // the recipient waits for reprocessing; no channel takes it
    text("Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(mmc_wtend(ctx_), 169);
    EXPECT_EQ(reply().rp_val, 169);
    EXPECT_EQ(vtext(reply().rp_line), "no channel for deferred recipients");
    // Looks through the whole channel range, both ends included: the failed submission may not
    // leave a file anywhere.
    for (int16_t ch = BITBUCKET; ch <= CHANNELS; ch++)
        EXPECT_TRUE(files(ch).empty());
}

TEST_F(WtendTest, EachCopyIsReadCleanlyByPythonEmail) {
    // Two hosts on one channel and a third recipient on another, so copies from both queues go
    // through the script.
    for (auto *addr : {"a@x.example", "b@y.example"})
        add(TCP, addr);
    add(OTHER, "c@z.example");
    text("From: sender@x.example\r\nTo: a@x.example\r\nSubject: mixed\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello\r\n\r\nBye\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    for (int16_t ch : {TCP, OTHER}) {
        for (const std::string &path : files(ch)) {
            std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR +
                              "/tests/complete/read_copy.py " + path;
            FILE *p = popen(cmd.c_str(), "r");
            char buf[512] = {0};
            // One byte is kept back for the terminator. fread goes on until the buffer is full or
            // the output ends, so one call is enough for this short line.
            size_t n = fread(buf, 1, sizeof buf - 1, p);
            buf[n] = 0;
            EXPECT_EQ(pclose(p), 0) << buf;
            // The CRLF line ends of the message come back as bare newlines, and the empty line in
            // the body is kept.
            EXPECT_STREQ(buf, "mixed|text/plain|Hello\n\nBye\n|0\n");
        }
    }
}

TEST_F(WtendTest, ReasonsFollowTheBodyAndEmptyTimesAreSkipped) {
    add(TCP, "amy@x.example");
    bigvstring why;
    // The time ends in a newline on purpose; the expected text below shows that it is dropped and
    // leaves no blank line.
    vstring when = vs("12-Dec-2026 10:00:00\n");
    biginitstrings(&why, "host said no");
    mmc_wreason(ctx_, &when, &why);
    // An empty time makes the whole entry disappear, its reason text included.
    vstring none = vs("");
    biginitstrings(&why, "never shown");
    mmc_wreason(ctx_, &none, &why);
    when = vs("13-Dec-2026 11:00:00");
    // A newline inside a reason must become a CRLF in the file.
    biginitstrings(&why, "first line\nsecond line");
    mmc_wreason(ctx_, &when, &why);
    text("Subject: r\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    auto f = files(TCP);
    ASSERT_EQ(f.size(), 1u);
    std::string raw = orve_test::read_file(f[0]);
    // After the closing separator: time, reason, boundary twice (the second reason two lines).
    size_t body_end = raw.find("body\r\n\x01\x02");
    ASSERT_NE(body_end, std::string::npos);
    // "body" and its line end take 6 bytes and the separator bytes 2 more. The search from offset
    // 6 thus finds the end of the separator line, and the reasons start right after it.
    std::string tail = raw.substr(raw.find("\r\n", body_end + 6) + 2);
    // The marker is the rest of the separator line, from offset 8 up to its line end. It is read
    // from the file because the test cannot know it beforehand.
    std::string marker = raw.substr(body_end + 8, raw.find("\r\n", body_end + 6) - body_end - 8);
    // Compares everything up to the end of the file, so a trace of the skipped reason would fail
    // here. Each boundary repeats the marker of the separator behind a different byte pair.
    EXPECT_EQ(tail, "12-Dec-2026 10:00:00\r\nhost said no\r\n\x01\x01" + marker + "\r\n" +
                        "13-Dec-2026 11:00:00\r\nfirst line\r\nsecond line\r\n\x01\x01" + marker + "\r\n");
    // The queue reader must find the same two entries and join the two-line reason with a newline
    // again.
    std::string json = read_queue_file(f[0]);
    EXPECT_NE(json.find("\"reasons\": [[\"12-Dec-2026 10:00:00\", \"host said no\"], "
                        "[\"13-Dec-2026 11:00:00\", \"first line\\nsecond line\"]]"),
              std::string::npos)
        << json;
}

} // namespace
