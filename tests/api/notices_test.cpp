// Delivery status notifications through the public calls: a recipient refused on an
// acceptalladdresses channel, a message over its channel's block limit, and recipients failed
// on the dequeue road; every notice is read from the process channel's queue by Python's email
// package. Then a failed notice and its failed postmaster copy, which must end the road.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

using api_test::text;

// Returns full paths in whatever order the directory gives them, so the tests check for a size of
// 1 before they use the first entry. Names starting with a dot are skipped, which drops "." and
// "..". A directory that cannot be opened looks the same as an empty one.
std::vector<std::string> files_of(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Runs the Python reader on one queue file and returns what it prints, which the tests search as
// plain text. The output is read to its end before pclose, which then supplies the exit status. A
// non-zero status puts "ERROR " in front, and the output is kept so that a failed check can print
// it.
std::string read_notice(const std::string &path) {
    std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR + "/tests/complete/read_notice.py " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "ERROR " + out;
}

// Gives each test a fresh two-channel setup and the helpers for a full round: enqueue sends a
// message, open_next and recipients take it from a channel, fail_next refuses it, and notices
// lists what then lies in the process queue. The tests count those files, so the directory has to
// be empty at the start of each test and after each notice that has been dealt with.
class NoticeRoadTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        std::error_code ec;
        std::filesystem::create_directories(queue_ + "/process", ec);
        // Files left by an earlier run would be counted as notices of this test.
        for (const std::string &f : files_of(queue_ + "/process"))
            std::remove(f.c_str());
        // The rules send local.example to channel l and relay.example to tcp_relay. Neither of
        // them names nowhere.invalid, which is why the tests use that domain for a recipient to be
        // refused.
        file("main.cnf", "! rules\n"
                         "local.example $U@local.example\n"
                         ".relay.example $U%$D@tcp_relay\n"
                         "\n"
                         "l\n"
                         "local.example\n"
                         "\n"
                         "tcp_local smtp acceptalladdresses\n"
                         "tcp-daemon\n"
                         "\n"
                         "tcp_relay smtp blocklimit 2 nosendpost\n"
                         "relay.example\n"
                         "\n"
                         "process\n"
                         "process-daemon\n");
        // With a block size of 1024, the blocklimit 2 of tcp_relay comes to 2048 bytes.
        // RETURN_ADDRESS is the postmaster that the last-resort copy is addressed to.
        file("option.dat", "QUEUE_CACHE_MODE=1\nRETURN_ADDRESS=postmaster@local.example\nBLOCK_SIZE=1024\n");
        tailor({std::string("ORVE_LANG=") + ORVE_SOURCE_DIR + "/lang/"});
        // Comes after all the files are written, since the configuration is read here. A test that
        // adds files later has to call QOVAdone and initialize again.
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    }
    void TearDown() override {
        // A test that stopped halfway may still hold a message, so the handle is ended before the
        // files and the base fixture go away.
        if (dq_.really_is_void != nullptr)
            QOVAdequeueEnd(&dq_);
        for (const std::string &f : files_of(queue_ + "/process"))
            std::remove(f.c_str());
        ApiTest::TearDown();
    }
    // Makes the calls in the order the interface needs: envelope, recipients, header, body,
    // enqueue. Only the first and the last status are returned. A refused recipient must not stop
    // the message, because what happens to it is the very thing under test.
    int32_t enqueue(const std::string &channel, const std::string &from, const std::vector<std::string> &to,
                    const std::string &body = "the body\r\n", const std::string &header_line = "") {
        QOVA_nq nq{};
        int32_t s = QOVAstartMessageEnvelope(&nq, channel.data(), static_cast<int32_t>(channel.size()), from.data(),
                                             static_cast<int32_t>(from.size()));
        if (s != ORVE__OK)
            return s;
        for (const std::string &t : to)
            QOVAaddRecipient(&nq, t.data(), static_cast<int32_t>(t.size()), nullptr, 0);
        QOVAstartMessageHeader(&nq);
        QOVAwriteSubject(&nq, "hello", 5);
        if (!header_line.empty())
            QOVAwriteLine(&nq, header_line.data(), static_cast<int32_t>(header_line.size()));
        QOVAstartMessageBody(&nq);
        QOVAwriteText(&nq, body.data(), static_cast<int32_t>(body.size()));
        return QOVAenqueueMessage(&nq);
    }
    // Sets the environment variable first, because the handle is given no channel name of its own.
    // With a handle already open the initialization is skipped, so a caller changing channels must
    // first end dq_ and clear it, as fail_next does.
    int32_t open_next(const std::string &channel) {
        setenv("QOVA_CHANNEL", channel.c_str(), 1);
        if (dq_.really_is_void == nullptr) {
            const int32_t s = QOVAdequeueInitialize(&dq_);
            if (s != ORVE__OK)
                return s;
        }
        char file[300], from[300];
        // The lengths go in as room available and leave one byte of each 300-byte buffer for a
        // NUL.
        int32_t fl = 299, frl = 299;
        return QOVAgetMessage(&dq_, file, &fl, from, &frl);
    }
    std::vector<std::string> recipients() {
        std::vector<std::string> out;
        char adr[300];
        int32_t len = 299;
        while (QOVAgetRecipient(&dq_, adr, &len, nullptr, nullptr) == ORVE__OK) {
            out.emplace_back(adr, static_cast<size_t>(len));
            // The call overwrites len with the length of the address it found. Without the reset,
            // a short address would leave too little room for a longer one after it.
            len = 299;
        }
        return out;
    }
    // Fails every recipient of the next message of `channel` with the status and reason.
    void fail_next(const std::string &channel, int32_t s1, int32_t s2, int32_t s3, const std::string &why) {
        // An ASSERT that fails in here leaves just this helper and not the calling test, which
        // then notices it through the number of notices.
        ASSERT_EQ(open_next(channel), ORVE__OK);
        // The list is read to its end before the first outcome is reported. Each address is passed
        // twice, as both address arguments, and why becomes the reason text in the notice.
        for (const std::string &r : recipients())
            ASSERT_EQ(QOVArecipientDisposition2(&dq_, 0, 3, r.data(), static_cast<int32_t>(r.size()), r.data(),
                                                static_cast<int32_t>(r.size()), nullptr, 0, why.data(),
                                                static_cast<int32_t>(why.size()), s1, s2, s3),
                      ORVE__OK);
        // The notices are looked for once this call has closed the message with its reported
        // outcomes.
        ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
        QOVAdequeueEnd(&dq_);
        // A cleared handle makes the next open_next initialize again for its own channel, and
        // keeps TearDown from ending the same handle twice.
        dq_ = {};
    }
    std::vector<std::string> notices() { return files_of(queue_ + "/process"); }
    QOVA_dq dq_{};
};

TEST_F(NoticeRoadTest, RefusedRecipientOfAnAcceptAllChannelIsReported) {
    // The enqueue succeeds although the one recipient is bad: the channel accepts the address, and
    // the refusal comes back as a notice.
    ASSERT_EQ(enqueue("tcp_local", "amy@local.example", {"nobody@nowhere.invalid"}), ORVE__OK);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = read_notice(f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"report-type\": \"delivery-status\"")) << j;
    // The sender of the message is now the envelope recipient of the notice.
    EXPECT_TRUE(has(j, "\"f;amy@local.example\"")) << j;
    EXPECT_TRUE(has(j, "\"Final-recipient\": \"rfc822;nobody@nowhere.invalid\"")) << j;
    EXPECT_TRUE(has(j, "\"Action\": \"failed\"")) << j;
    // The closing quote is left out on purpose, so text that follows the code in the same field is
    // accepted.
    EXPECT_TRUE(has(j, "\"Status\": \"5.1.2")) << j;
    // The whole message is returned here, where the block limit test expects the headers alone.
    EXPECT_TRUE(has(j, "{\"type\": \"message/rfc822\"")) << j;
}

// A language mapping entry for German names a directory of German texts (flag I) and a subject
// (flag T); a message asking for German gets them, another keeps the English texts.
TEST_F(NoticeRoadTest, LanguageMappingChoosesTheTexts) {
    std::filesystem::create_directories(dir_ + "/de");
    file("de/return_prefix.txt", "Content-type: text/plain; charset=iso-8859-1\n\nDieser Bericht betrifft Ihre Nachricht.\n");
    file("de/return_failed.txt", "\nIhre Nachricht konnte nicht zugestellt werden:\n%R\n");
    // The exact probe: actions, source channel, languages (quality values dropped), sender,
    // recipient.
    file("mappings", "notification_language\n\n  failed|tcp_local|de,en|amy@local.example|nobody@nowhere.invalid  " +
                         dir_ + "/de/|Unzustellbar$I$T\n");
    // SetUp has already initialized without the mapping file, so the library is shut down and
    // started again to pick it up.
    QOVAdone();
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    // "de;q=0.9, en" turns into "de,en" in the probe, with the blank after the comma gone as well.
    // The mapping entry has no wildcards, so it matches this combination alone.
    ASSERT_EQ(enqueue("tcp_local", "amy@local.example", {"nobody@nowhere.invalid"}, "the body\r\n",
                      "Accept-Language: de;q=0.9, en"),
              ORVE__OK);
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = read_notice(f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "[\"Subject\", \"Unzustellbar\"]")) << j;
    EXPECT_TRUE(has(j, "\"charset\": \"iso-8859-1\"")) << j;
    EXPECT_TRUE(has(j, "Ihre Nachricht konnte nicht zugestellt werden")) << j;
    // Removes the German notice, so the next count of 1 can only mean the new one.
    std::remove(f[0].c_str());
    // The probe now carries "fr", the entry no longer matches, and both the subject and the texts
    // fall back to the English ones.
    ASSERT_EQ(enqueue("tcp_local", "amy@local.example", {"nobody@nowhere.invalid"}, "the body\r\n",
                      "Accept-Language: fr"),
              ORVE__OK);
    f = notices();
    ASSERT_EQ(f.size(), 1u);
    j = read_notice(f[0]);
    EXPECT_TRUE(has(j, "Delivery Notification: Delivery has failed")) << j;
    EXPECT_TRUE(has(j, "Your message cannot be delivered")) << j;
}

// On the dequeue road the German prefix names ISO-8859-1: the returned header's ISO-8859-1 words
// are decoded into it, and the UTF-8 address-format lines of the return are converted into it.
TEST_F(NoticeRoadTest, TextsAreConvertedIntoThePrefixCharset) {
    std::filesystem::create_directories(dir_ + "/de");
    file("de/return_prefix.txt", "Content-type: text/plain; charset=iso-8859-1\n\nIhre Nachricht:\n%H\n");
    file("de/return_failed.txt", "\nNicht zugestellt:\n%R\n");
    file("mappings", "notification_language\n\n  *|*|de*|*|*  " + dir_ + "/de/$I\n");
    // The literal is split after \x9f because the following "e" is a hex digit and would otherwise
    // become part of the escape.
    file("format.txt", "Gr\xc3\xbc\xc3\x9f" "e vom Relais\n");
    // Has to be set before the library starts again and is taken back after the failure below, so
    // that later tests in this process do not inherit it.
    setenv("ORVE_TCP_RELAY_ADDRESS_FORMAT", path("format.txt").c_str(), 1);
    QOVAdone();
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    QOVA_nq nq{};
    ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, "amy@local.example", 17), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageHeader(&nq), ORVE__OK);
    // In ISO-8859-1 the encoded bytes FC and DF are u-umlaut and sharp s, the same letters that
    // the format file holds in UTF-8.
    const std::string subject = "=?ISO-8859-1?Q?Gr=FC=DFe?=";
    QOVAwriteSubject(&nq, subject.data(), static_cast<int32_t>(subject.size()));
    QOVAwriteLine(&nq, "Accept-Language: de", 19);
    QOVAstartMessageBody(&nq);
    QOVAwriteText(&nq, "body\r\n", 6);
    ASSERT_EQ(QOVAenqueueMessage(&nq), ORVE__OK);
    fail_next("tcp_relay", 5, 1, 1, "no such user");
    unsetenv("ORVE_TCP_RELAY_ADDRESS_FORMAT");
    auto f = notices();
    ASSERT_EQ(f.size(), 1u);
    std::string j = read_notice(f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "\"charset\": \"iso-8859-1\"")) << j;
    EXPECT_TRUE(has(j, "  Subject: Gr\\u00fc\\u00dfe")) << j;
    EXPECT_TRUE(has(j, "Gr\\u00fc\\u00dfe vom Relais")) << j;
}

TEST_F(NoticeRoadTest, NothingForTheNullSender) {
    // Nothing is queued at all: the enqueue tells "no addressees".
    EXPECT_EQ(enqueue("tcp_local", "", {"nobody@nowhere.invalid"}), ORVE__NOOP);
    EXPECT_TRUE(notices().empty());
}

TEST_F(NoticeRoadTest, OverTheBlockLimitOneReportForAllWithHeadersOnly) {
    // 100 lines of 67 bytes make 6700 bytes, well above the channel's 2048.
    std::string body;
    for (int i = 0; i < 100; i++)
        body += "a line of text to pass the block limit of the relay channel .....\r\n";
    ASSERT_EQ(enqueue("", "amy@local.example", {"a@relay.example", "b@relay.example"}, body), ORVE__OK);
    auto f = notices();
    // Both recipients share one notice; a report for each would give two files here.
    ASSERT_EQ(f.size(), 1u);
    std::string j = read_notice(f[0]);
    EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
    EXPECT_TRUE(has(j, "rfc822;a@relay.example")) << j;
    EXPECT_TRUE(has(j, "rfc822;b@relay.example")) << j;
    EXPECT_TRUE(has(j, "\"Status\": \"5.3.4")) << j;
    EXPECT_TRUE(has(j, "{\"type\": \"text/rfc822-headers\"")) << j;
}

TEST_F(NoticeRoadTest, DequeueFailuresAreReported) {
    // The three numbers are the status handed to the library, and the two strings are what the
    // notice must then contain.
    struct row {
        int32_t s1, s2, s3;
        const char *status, *content;
    };
    // The second row reports 4.2.3 together with a final failure, and the notice says 5.2.3: the
    // leading 4 becomes 5 and the rest is kept. The reason text follows in parentheses. The
    // returned part differs too, the full message for 5.1.1 and headers alone for 5.2.3.
    const row rows[] = {
        {5, 1, 1, "\"Status\": \"5.1.1 (550 5.1.1 no such user)\"", "message/rfc822"},
        {4, 2, 3, "\"Status\": \"5.2.3 (550 5.1.1 no such user)\"", "text/rfc822-headers"},
    };
    for (const row &r : rows) {
        ASSERT_EQ(enqueue("", "amy@local.example", {"bob@relay.example"}), ORVE__OK);
        fail_next("tcp_relay", r.s1, r.s2, r.s3, "550 5.1.1 no such user");
        auto f = notices();
        ASSERT_EQ(f.size(), 1u) << r.status;
        std::string j = read_notice(f[0]);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        EXPECT_TRUE(has(j, "\"Action\": \"failed\"")) << j;
        EXPECT_TRUE(has(j, r.status)) << j;
        EXPECT_TRUE(has(j, "\"Reporting-MTA\": \"dns;local.example")) << j;
        EXPECT_TRUE(has(j, std::string("{\"type\": \"") + r.content)) << j;
        // Clears the queue for the next row, which expects exactly one file again.
        std::remove(f[0].c_str());
    }
}

TEST_F(NoticeRoadTest, AFailedNoticeAndItsFailedPostmasterCopyEndTheRoad) {
    // Three messages in a chain: the original to bob, the report to amy, and the copy to the
    // postmaster. Each failure takes one message out of its queue, so the counts below show what
    // replaced it.
    ASSERT_EQ(enqueue("", "amy@local.example", {"bob@relay.example"}), ORVE__OK);
    fail_next("tcp_relay", 5, 1, 1, "no such user");
    ASSERT_EQ(notices().size(), 1u);
    fail_next("process", 5, 1, 1, "sender gone"); // the report to amy fails
    auto f = notices();
    // Still one file, but a different one: the report to amy has been dequeued and the copy has
    // taken its place.
    ASSERT_EQ(f.size(), 1u) << "the postmaster copy";
    std::string j = read_notice(f[0]);
    EXPECT_TRUE(has(j, "\"f;postmaster@local.example\"")) << j;
    fail_next("process", 5, 1, 1, "postmaster gone"); // and that copy fails too
    // A further notice here would fail in turn and bring up another one without end, so the queue
    // has to stay empty.
    EXPECT_TRUE(notices().empty());
}

// The outcomes a channel program reports for a recipient that asked for success notices: a
// delivered one says "delivered", a relayed one "relayed" (it was passed on, not expanded).
TEST_F(NoticeRoadTest, SuccessOutcomesSayWhatHappened) {
    struct row {
        int32_t action;
        const char *field;
    } rows[] = {{2, "delivered"}, {5, "relayed"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.field);
        ASSERT_EQ(enqueue("l", "amy@local.example", {"bob@relay.example"}), ORVE__OK);
        ASSERT_EQ(open_next("tcp_relay"), ORVE__OK);
        const std::string why = "passed on";
        // Both rows report the same status 2.0.0 and the same reason, so the action number alone
        // has to produce the different word in the notice.
        for (const std::string &rc : recipients())
            ASSERT_EQ(QOVArecipientDisposition2(&dq_, 8, r.action, rc.data(), static_cast<int32_t>(rc.size()),
                                                rc.data(), static_cast<int32_t>(rc.size()), nullptr, 0, why.data(),
                                                static_cast<int32_t>(why.size()), 2, 0, 0),
                      ORVE__OK);
        ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
        QOVAdequeueEnd(&dq_);
        // As in fail_next, the handle is cleared so that the second row opens the channel anew.
        dq_ = {};
        auto f = notices();
        ASSERT_EQ(f.size(), 1u);
        std::string j = read_notice(f[0]);
        EXPECT_TRUE(has(j, "\"defects\": 0")) << j;
        EXPECT_TRUE(has(j, std::string("\"Action\": \"") + r.field + "\"")) << j;
        std::remove(f[0].c_str());
    }
}

} // namespace
