// The dequeue calls over messages queued through the enqueue calls: the walk, recipients,
// text, outcomes and the four ways a message ends.
#include "api/outcomes.h"
#include "api/state.h"
#include "api_fixture.h"
#include "queue/qu_reader.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <strings.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using api_test::text;

// Queues messages through the enqueue calls, or writes queue files by hand, and takes them back
// through the dequeue calls, looking at both the returned values and the files left in the
// channel's directory. A message goes through a fixed course: start the dequeue, open a message,
// read recipients and text, give a disposition for the recipients, and end the message. The
// dispositions decide whether the file goes away, stays or is replaced by a new one. The fixture
// keeps one handle in dq_ across these steps, and several tests repeat the course with mapped and
// with stream reading.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Holds the single dequeue handle and the buffers that open_next() fills. The helpers act on that
// handle, so a test has at most one walk through the queue going at a time.
class DequeueTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    }
    // A test may stop early with its message still open, so the handle is ended here before the
    // base takes the surroundings away.
    void TearDown() override {
        if (dq_.really_is_void != nullptr) QOVAdequeueEnd(&dq_);
        ApiTest::TearDown();
    }
    // The calls have to come in this order: envelope, recipients, header, body, and then the call
    // that queues the message. A failed ASSERT leaves only this helper, so the test notices it
    // later by finding no message.
    void enqueue(const std::vector<std::string> &to, const std::string &body = "the body") {
        QOVA_nq nq{};
        ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, "amy@local.example", 17), ORVE__OK);
        for (const std::string &t : to)
            ASSERT_EQ(QOVAaddRecipient(&nq, t.data(), static_cast<int32_t>(t.size()), nullptr, 0),
                      ORVE__OK);
        ASSERT_EQ(QOVAstartMessageHeader(&nq), ORVE__OK);
        ASSERT_EQ(QOVAwriteSubject(&nq, "hello", 5), ORVE__OK);
        ASSERT_EQ(QOVAstartMessageBody(&nq), ORVE__OK);
        ASSERT_EQ(QOVAwriteText(&nq, body.data(), static_cast<int32_t>(body.size())), ORVE__OK);
        ASSERT_EQ(QOVAenqueueMessage(&nq), ORVE__OK);
    }
    // Starts the dequeue as the relay channel's program and opens the next message.
    int32_t open_next() {
        setenv("QOVA_CHANNEL", "tcp_relay", 1);
        // The handle is made once and kept, so a second call goes on with the same walk and gives
        // ORVE__EOF when no message is left. After QOVAdequeueEnd a new walk starts, which relies
        // on that call leaving the handle null.
        if (dq_.really_is_void == nullptr) {
            const int32_t s = QOVAdequeueInitialize(&dq_);
            if (s != ORVE__OK) return s;
        }
        // Both lengths are capacity on the way in and length on the way out, so they are set again
        // before each message; otherwise the last result would limit the next one.
        filename_len_ = sizeof filename_ - 1;
        from_len_ = sizeof from_ - 1;
        return QOVAgetMessage(&dq_, filename_, &filename_len_, from_, &from_len_);
    }
    // Any status but OK ends the list, so the callers check the number or the addresses they get
    // back.
    std::vector<std::string> recipients() {
        std::vector<std::string> out;
        char adr[300];
        int32_t len = 299;
        while (QOVAgetRecipient(&dq_, adr, &len, nullptr, nullptr) == ORVE__OK) {
            out.emplace_back(adr, len);
            len = 299;
        }
        return out;
    }
    // Reads from the present position to the end of the message, header lines included. The last
    // status has to be ORVE__EOF, so an error in the middle does not pass for a short message.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        char line[1100];
        int32_t len = 1099;
        int32_t s;
        while ((s = QOVAreadLine(&dq_, line, &len)) == ORVE__OK) {
            out.emplace_back(line, len);
            len = 1099;
        }
        EXPECT_EQ(s, ORVE__EOF);
        return out;
    }
    // The library started again with the queue files read mapped ("1") or as a stream ("0").
    void start_reading(const char *map) {
        // The handle belongs to the running library and is ended before the shutdown. The option
        // file is written between shutdown and start because the start is when it is read.
        if (dq_.really_is_void != nullptr) QOVAdequeueEnd(&dq_);
        QOVAdone();
        mm_end(MM_QUIET_END);
        file("option.dat", std::string("QUEUE_CACHE_MODE=1\nDEQUEUE_MAP=") + map + "\n");
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    }
    // Looks behind the opaque handle, for tests that check counts and lists the public calls do
    // not show.
    api_qu_context *record() { return static_cast<api_qu_context *>(dq_.really_is_void); }
    std::string relay() const { return queue_ + "/tcp_relay"; }

    QOVA_dq dq_{};
    char filename_[300], from_[300];
    int32_t filename_len_ = 0, from_len_ = 0;
};

TEST_F(DequeueTest, NoOwnChannelGivesANullHandle) {
    // A non-null start value, so the null below is the work of the failed call.
    dq_.really_is_void = reinterpret_cast<void *>(1);
    EXPECT_EQ(QOVAdequeueInitialize(&dq_), ORVE__NOCHANNEL);
    EXPECT_EQ(dq_.really_is_void, nullptr);
    // The calls below get valid buffers and lengths where they take them, so the null handle is
    // the one reason for their refusal.
    QOVA_dq none{};
    char b[10];
    int32_t l = 9, l2 = 9, f = 0;
    EXPECT_EQ(QOVAgetMessage(&none, b, &l, b, &l2), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAgetRecipient(&none, b, &l, nullptr, nullptr), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAreadLine(&none, b, &l), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAgetRecipientFlags(&none, &f), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVArecipientDisposition(&none, 0, 2, "a", 1, "a", 1, nullptr, 0), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAdequeueMessageEnd(&none, 0, nullptr, 0), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAdeferMessage(&none, 1, nullptr, 0), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAdequeueEnd(&none), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAdequeueEnd(nullptr), ORVE__BADCONTEXT);
}

TEST_F(DequeueTest, DeliveredMessageIsReadAndRemoved) {
    // The empty line in the middle tests that a body line of length 0 is returned as a line and
    // not taken for the end of the text.
    enqueue({"bob@relay.example", "cy@relay.example"}, "first\n\nlast");
    ASSERT_EQ(open_next(), ORVE__OK);
    EXPECT_EQ(std::string(from_, from_len_), "amy@local.example");
    // rfind with position 0 matches only at the start, so this asks whether the path begins with
    // the channel's directory.
    EXPECT_EQ(std::string(filename_, filename_len_).rfind(relay() + "/", 0), 0u);
    int32_t flags = -1;
    EXPECT_EQ(QOVAgetRecipientFlags(&dq_, &flags), ORVE__NO) << "no recipient read yet";
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(recipients(), (std::vector<std::string>{"bob@relay.example", "cy@relay.example"}));
    std::vector<std::string> text_lines = lines();
    ASSERT_GE(text_lines.size(), 4u);
    // The body is counted from the end, because the number of header lines in front of it depends
    // on what the library adds.
    EXPECT_EQ(text_lines[text_lines.size() - 3], "first");
    EXPECT_EQ(text_lines[text_lines.size() - 2], "") << "an empty body line has length 0";
    EXPECT_EQ(text_lines.back(), "last");
    bool subject = false;
    for (const std::string &l : text_lines) subject = subject || l == "Subject: hello";
    EXPECT_TRUE(subject);
    char date[100], reason[100];
    int32_t dl = 99, rl = 99;
    // This message has not been deferred before, so there is no failure entry to read.
    EXPECT_EQ(QOVAreadFailureLog(&dq_, date, &dl, reason, &rl), ORVE__EOF);

    // Each recipient gets a final outcome. With none left to retry, the message end below removes
    // the queue file.
    for (const char *r : {"bob@relay.example", "cy@relay.example"})
        ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 2, r, static_cast<int32_t>(strlen(r)), r,
                                           static_cast<int32_t>(strlen(r)), nullptr, 0),
                  ORVE__OK);
    EXPECT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    EXPECT_TRUE(files_in(relay()).empty());
    // The handle is still the one from the first open, so this shows that the same walk finds
    // nothing more.
    EXPECT_EQ(open_next(), ORVE__EOF);
}

// The text read back equals the text stored in both reading modes, for lines that fill the
// stream reader's string with their line end (1022 characters and CR LF), after a rewind too.
TEST_F(DequeueTest, LongLinesReadBackWholeMappedAndStreamed) {
    // Line lengths are 1022, 1022 and 956. The first two make 1024 bytes with their line end.
    const std::vector<std::string> body = {std::string(1022, 'a'), std::string(1022, 'b'),
                                           std::string(956, 'c')};
    // An SMTP channel takes lines of at most 998 characters, and the completion encodes longer
    // ones for it; here the relay channel is not an SMTP channel, so the lines are stored whole.
    std::string cnf = api_test::API_MAIN_CNF;
    // 15 is the length of "tcp_relay smtp" with its newline. The changed file must be in place
    // before start_reading(), which starts the library again.
    cnf.replace(cnf.find("tcp_relay smtp\n"), 15, "tcp_relay\n");
    file("main.cnf", cnf);
    for (const char *map : {"0", "1"}) {
        SCOPED_TRACE(std::string("DEQUEUE_MAP=") + map);
        // The ASSERTs inside the helper return only from the helper; this wrapper stops the test
        // too, so it does not go on with a library that failed to start.
        ASSERT_NO_FATAL_FAILURE(start_reading(map));
        enqueue({"bob@relay.example"}, body[0] + "\n" + body[1] + "\n" + body[2]);
        ASSERT_EQ(open_next(), ORVE__OK);
        ASSERT_EQ(recipients().size(), 1u);
        // The first pass reads the text straight after opening, the second after the rewind at the
        // end of the first.
        for (int pass = 0; pass < 2; ++pass) {
            const std::vector<std::string> got = lines();
            // The first empty line ends the header; the body starts one element behind it.
            const auto separator = std::find(got.begin(), got.end(), "");
            ASSERT_NE(separator, got.end());
            EXPECT_EQ(std::vector<std::string>(separator + 1, got.end()), body) << "pass " << pass;
            ASSERT_EQ(QOVArewindMessage(&dq_), ORVE__OK);
        }
        ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 2, "bob@relay.example", 17, "bob@relay.example",
                                           17, nullptr, 0),
                  ORVE__OK);
        EXPECT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    }
}

// The relay channel is an SMTP channel: lines of up to 998 characters, the line end not
// counted. A message with MIME-Version and no Content-Type whose longest line is 998 is queued
// as it came, no field added; one of 999 is over it and is encoded for the channel. Both
// reading modes.
TEST_F(DequeueTest, A998CharacterLineIsQueuedAsItCameAnd999Encoded) {
    // Compares only the start of each line and ignores case, so the label may be a field name
    // alone or a name with its value.
    auto labelled = [](const std::vector<std::string> &lines, const std::string &label) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.size() >= label.size() && strncasecmp(l.c_str(), label.c_str(), label.size()) == 0;
        });
    };
    for (const char *map : {"0", "1"}) {
        SCOPED_TRACE(std::string("DEQUEUE_MAP=") + map);
        ASSERT_NO_FATAL_FAILURE(start_reading(map));
        // The two lengths lie on either side of the limit: 998 still fits and 999 is one character
        // over.
        for (const size_t length : {size_t(998), size_t(999)}) {
            SCOPED_TRACE(length);
            const std::string line(length, 'x');
            QOVA_nq nq{};
            ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, "amy@local.example", 17), ORVE__OK);
            ASSERT_EQ(QOVAaddRecipient(&nq, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
            ASSERT_EQ(QOVAstartMessageHeader(&nq), ORVE__OK);
            // Writing the field without a Content-Type is what makes an added field visible: the
            // checks below look for one that the caller never gave.
            ASSERT_EQ(QOVAwriteLine(&nq, "MIME-Version: 1.0", 17), ORVE__OK);
            ASSERT_EQ(QOVAstartMessageBody(&nq), ORVE__OK);
            ASSERT_EQ(QOVAwriteLine(&nq, line.data(), static_cast<int32_t>(line.size())), ORVE__OK);
            ASSERT_EQ(QOVAenqueueMessage(&nq), ORVE__OK);
            ASSERT_EQ(open_next(), ORVE__OK);
            ASSERT_EQ(recipients().size(), 1u);
            const std::vector<std::string> got = lines();
            const auto separator = std::find(got.begin(), got.end(), "");
            ASSERT_NE(separator, got.end());
            const std::vector<std::string> header(got.begin(), separator), body(separator + 1, got.end());
            if (length == 998) {
                EXPECT_EQ(body, std::vector<std::string>{line});
                EXPECT_FALSE(labelled(header, "Content-type:"));
                EXPECT_FALSE(labelled(header, "Content-transfer-encoding:"));
            } else {
                // The encoding has to break the one long line into several, each within the
                // channel's limit.
                EXPECT_TRUE(labelled(header, "Content-transfer-encoding: QUOTED-PRINTABLE"));
                EXPECT_GT(body.size(), 1u);
                for (const std::string &l : body) EXPECT_LE(l.size(), 998u);
            }
            ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 2, "bob@relay.example", 17, "bob@relay.example", 17,
                                               nullptr, 0),
                      ORVE__OK);
            EXPECT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
            EXPECT_EQ(QOVAdequeueEnd(&dq_), ORVE__OK); // the next message is found by a new walk
        }
    }
}

// Calls made after the message was ended, handed back or deferred answer with a status and
// never touch the released file: each ending followed by every other dequeue call, in a child
// (a crash shows as the child's death), for mapped and stream reading.
TEST_F(DequeueTest, CallsAfterTheMessageEndedAnswerWithoutTouchingIt) {
    using call = std::function<int32_t(QOVA_dq *)>;
    const char *bob = "bob@relay.example";
    // Four ways to finish with a message. Two are the same call: with 0 it ends the message, with
    // 1 and a reason it defers it.
    const std::vector<std::pair<const char *, call>> enders = {
        {"end", [](QOVA_dq *d) { return QOVAdequeueMessageEnd(d, 0, nullptr, 0); }},
        {"defer", [](QOVA_dq *d) { return QOVAdeferMessage(d, 1, "later", 5); }},
        {"end deferring", [](QOVA_dq *d) { return QOVAdequeueMessageEnd(d, 1, "later", 5); }},
        {"hand back", [](QOVA_dq *d) { return QOVAdequeueMessage(d); }},
    };
    // The order is part of the test. Reading is tried straight after the ending, after a rewind,
    // and once more after further attempts to end, defer and return, since any of these could
    // bring the reader back to the released file.
    const std::vector<std::pair<const char *, call>> followers = {
        {"read line", [](QOVA_dq *d) { char b[1100]; int32_t n = 1099; return QOVAreadLine(d, b, &n); }},
        {"read text", [](QOVA_dq *d) { char b[1100]; int32_t n = 1099; return QOVAreadText(d, b, &n); }},
        {"handle", [](QOVA_dq *d) { const char *h = nullptr; int32_t n = 0; return QOVAgetMessageHandle(d, &h, &n); }},
        {"recipient", [](QOVA_dq *d) { char b[300]; int32_t n = 299; return QOVAgetRecipient(d, b, &n, nullptr, nullptr); }},
        {"flags", [](QOVA_dq *d) { int32_t f = 0; return QOVAgetRecipientFlags(d, &f); }},
        {"failure log", [](QOVA_dq *d) { char a[100], b[300]; int32_t n = 99, m = 299; return QOVAreadFailureLog(d, a, &n, b, &m); }},
        {"rewind", [](QOVA_dq *d) { return QOVArewindMessage(d); }},
        {"read line again", [](QOVA_dq *d) { char b[1100]; int32_t n = 1099; return QOVAreadLine(d, b, &n); }},
        {"disposition", [bob](QOVA_dq *d) { return QOVArecipientDisposition(d, 0, 2, bob, 17, bob, 17, nullptr, 0); }},
        {"end", [](QOVA_dq *d) { return QOVAdequeueMessageEnd(d, 0, nullptr, 0); }},
        {"defer", [](QOVA_dq *d) { return QOVAdeferMessage(d, 1, "later", 5); }},
        {"return", [](QOVA_dq *d) { return QOVAreturn(d); }},
        {"read text at last", [](QOVA_dq *d) { char b[1100]; int32_t n = 1099; return QOVAreadText(d, b, &n); }},
    };
    for (const char *map : {"1", "0"}) {
        QOVAdone();
        mm_end(MM_QUIET_END);
        file("option.dat", std::string("QUEUE_CACHE_MODE=1\nDEQUEUE_MAP=") + map + "\n");
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
        for (const auto &[ending, end] : enders) {
            SCOPED_TRACE(std::string("DEQUEUE_MAP=") + map + ", after " + ending);
            enqueue({bob}, "first\nsecond\nthird");
            // The child works on a copy of the memory, so the parent's dq_ stays null and each
            // ending starts with a fresh handle. The queue directory on disk is shared by both.
            const int rc = orve_test::run_in_child([&] {
                // Codes 2 to 4 mean that the preparation failed. From 10 on, the code is 10 plus
                // the position of the follower: 12 is "handle" and 17 is "read line again".
                if (open_next() != ORVE__OK) return 2;
                if (recipients().size() != 1) return 3;
                char b[1100];
                int32_t n = 1099;
                // One of the lines is read first, so the message is ended in the middle of its
                // text.
                if (QOVAreadLine(&dq_, b, &n) != ORVE__OK) return 4;
                end(&dq_);
                int step = 10;
                for (const auto &[name, follow] : followers) {
                    const int32_t status = follow(&dq_);
                    const std::string what = name;
                    // The reading calls and the handle call must say ORVE__EOF. For the others it
                    // is enough that they return, so their status is not compared.
                    if ((what.rfind("read", 0) == 0 || what == "handle") && status != ORVE__EOF) {
                        std::fprintf(stderr, "%s gave %d\n", name, status);
                        return step;
                    }
                    ++step;
                }
                QOVAdequeueEnd(&dq_);
                return 0;
            });
            EXPECT_EQ(rc, 0) << "the child failed or died (see its messages above)";
            std::error_code ec;
            // Some endings leave a file in the queue. It is removed here, so the next child opens
            // its own message and not this one. The error code form does not throw if a file has
            // already gone.
            for (const std::string &f : files_in(relay())) std::filesystem::remove(relay() + "/" + f, ec);
        }
    }
}

// A recipient that fails with a return action starts a notice back to the envelope From: the
// notice's recipient entry is written with the blank-padded address type (under
// AddressSanitizer a short type read past its end), and the message ends.
TEST_F(DequeueTest, FailedRecipientWithAReturnEndsTheMessage) {
    enqueue({"bob@relay.example"});
    ASSERT_EQ(open_next(), ORVE__OK);
    ASSERT_EQ(recipients().size(), 1u);
    // Action 3 records a permanent failure with its reason; the notice itself is left to the
    // message end.
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 0, 3, "bob@relay.example", 17, "bob@relay.example",
                                       17, "no such user", 12),
              ORVE__OK);
    EXPECT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    EXPECT_TRUE(files_in(relay()).empty());
}

TEST_F(DequeueTest, OneDeliveredOneTemporaryRequeuesTheSecond) {
    enqueue({"bob@relay.example", "cy@relay.example"});
    ASSERT_EQ(open_next(), ORVE__OK);
    // The path is kept because a requeue has to write a new file and not reuse the one that was
    // opened.
    const std::string old(filename_, filename_len_);
    ASSERT_EQ(recipients().size(), 2u);
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 2, "bob@relay.example", 17, "bob@relay.example", 17,
                                       nullptr, 0),
              ORVE__OK);
    // Action 1 asks for another try. As bob is already done, only cy may go into the new message.
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 1, "cy@relay.example", 16, "cy@relay.example", 16,
                                       "try later", 9),
              ORVE__OK);
    qu_context *q = record()->qova_dq_context;
    ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    (void)q;
    const std::vector<std::string> now = files_in(relay());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(relay() + "/" + now[0], old) << "a new queue file";
    // The old walk is ended first, so that open_next() starts a new one that can find the file
    // just written.
    ASSERT_EQ(QOVAdequeueEnd(&dq_), ORVE__OK);
    ASSERT_EQ(open_next(), ORVE__OK);
    EXPECT_EQ(recipients(), std::vector<std::string>{"cy@relay.example"});
}

TEST_F(DequeueTest, AllTemporaryDefersWithTheLatestReason) {
    enqueue({"bob@relay.example", "cy@relay.example"});
    ASSERT_EQ(open_next(), ORVE__OK);
    ASSERT_EQ(recipients().size(), 2u);
    // Two temporary outcomes with different reasons: "busy" first, then none at all. The message
    // has one reason as a whole, and the later recipient decides it, so the default text is
    // expected and not "busy".
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 1, "bob@relay.example", 17, "b", 1, "busy", 4),
              ORVE__OK);
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 1, "cy@relay.example", 16, "c", 1, nullptr, 0),
              ORVE__OK);
    ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    const std::vector<std::string> now = files_in(relay());
    ASSERT_EQ(now.size(), 1u);
    const std::string content = orve_test::read_file(relay() + "/" + now[0]);
    EXPECT_NE(content.find("Message delivery failed due to a temporary processing error"),
              std::string::npos)
        << "the default reason of the newest deferred recipient";
}

// The envelope of a queue file by the Python reader: "message" and its tags (the file's name
// and creation time left out), then "rcpt ADDRESS" and the tags of each recipient.
std::map<std::string, std::string> queue_envelope(const std::string &file) {
    std::map<std::string, std::string> out;
    std::string text;
    // If the reader fails the map stays empty, which the callers notice through the sizes they
    // expect.
    if (orve_test::run_command({"/usr/bin/python3", ORVE_PEERS "/queue_envelope.py", file}, &text) != 0) return out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t key_end = line.find(' ');
        if (line.rfind("rcpt ", 0) == 0) key_end = line.find(' ', 5);
        if (key_end != std::string::npos) out[line.substr(0, key_end)] = line.substr(key_end + 1);
    }
    return out;
}

// Delivered, failed (a notice sent at once with QOVAreturn), failed, and failed for now: the
// new message for the last keeps the original's envelope, and both notices reach the sender.
// A return address and the null one.
TEST_F(DequeueTest, RequeuedRecipientKeepsTheEnvelope) {
    const std::string notices = queue_ + "/process"; // notices wait there to be processed
    // The same course runs with a sender and with the null return address, for which no notice may
    // be sent.
    for (const std::string from : {"amy@local.example", ""}) {
        SCOPED_TRACE("return address <" + from + ">");
        // Both directories are emptied, because the file and notice counts below must not include
        // those of the previous round.
        for (const std::string &d : {relay(), notices})
            for (const std::string &f : files_in(d)) std::remove((d + "/" + f).c_str());
        QOVA_nq nq{};
        ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, from.data(), static_cast<int32_t>(from.size())), ORVE__OK);
        ASSERT_EQ(QOVAsetEnvelopeId(&nq, "ENV-API", 7), ORVE__OK);
        // These values are set straight in the context behind the handle, so that the envelope has
        // more to keep than the calls above give it.
        mm_context *m = static_cast<mm_context *>(nq.really_is_void);
        m->mm_content_return = 2; // RET=FULL
        m->mm_submit_type = 2;    // SAML
        initstrings(&m->mm_source_auth, "amy-auth@local.example");
        // The recipients carry different notary flags, and eve also an original address that
        // differs from the delivery address, so a requeue that fell back to defaults would show.
        const struct {
            const char *orig, *adr;
            int32_t flags;
        } rcpts[] = {{"bob@relay.example", "bob@relay.example", 4},
                     {"cy@relay.example", "cy@relay.example", 4},
                     {"dee@relay.example", "dee@relay.example", 4 | 8},
                     {"rfc822;first-eve@relay.example", "eve@relay.example", 8 | 16}}; // not the default
        for (const auto &r : rcpts) {
            // The flags apply to recipients added afterwards, so they are set before each one.
            ASSERT_EQ(QOVAsetNotary(&nq, r.flags), ORVE__OK);
            ASSERT_EQ(QOVAaddRecipient(&nq, r.adr, static_cast<int32_t>(std::strlen(r.adr)), r.orig,
                                       static_cast<int32_t>(std::strlen(r.orig))),
                      ORVE__OK);
        }
        ASSERT_EQ(QOVAstartMessageHeader(&nq), ORVE__OK);
        ASSERT_EQ(QOVAwriteSubject(&nq, "hello", 5), ORVE__OK);
        ASSERT_EQ(QOVAstartMessageBody(&nq), ORVE__OK);
        // The literal is split because a hex escape takes in as many hex digits as follow, and the
        // e would become part of \x9f.
        const std::string body = "Gr\xc3\xbc\xc3\x9f" "e";
        ASSERT_EQ(QOVAwriteText(&nq, body.data(), static_cast<int32_t>(body.size())), ORVE__OK);
        ASSERT_EQ(QOVAenqueueMessage(&nq), ORVE__OK);
        std::vector<std::string> queued = files_in(relay());
        ASSERT_EQ(queued.size(), 1u);
        const std::string original = queued[0];
        const auto before = queue_envelope(relay() + "/" + original);
        // One entry for the message and one for each of the four recipients.
        ASSERT_EQ(before.size(), 5u);
        for (const char *tag : {"\"8\": \"\"", "\"j\": \"amy-auth@local.example\"", "\"n\": \"f\"", "\"submit_type\": 2"})
            EXPECT_NE(before.at("message").find(tag), std::string::npos) << tag << " in " << before.at("message");

        ASSERT_EQ(open_next(), ORVE__OK);
        ASSERT_EQ(recipients().size(), 4u);
        ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 2, "bob@relay.example", 17, "bob@relay.example", 17, nullptr, 0),
                  ORVE__OK);
        ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 3, "cy@relay.example", 16, "cy@relay.example", 16, "no such user",
                                           12),
                  ORVE__OK);
        // Sends the notice for cy now. The failure of dee comes after it and has to wait for the
        // message end, which makes two notices and not one.
        ASSERT_EQ(QOVAreturn(&dq_), ORVE__OK);
        ASSERT_EQ(QOVArecipientDisposition(&dq_, 12, 3, "dee@relay.example", 17, "dee@relay.example", 17,
                                           "mailbox gone", 12),
                  ORVE__OK);
        // The original address is passed with its type in front, 30 characters in all, and not the
        // plain delivery address.
        ASSERT_EQ(QOVArecipientDisposition(&dq_, 24, 1, "eve@relay.example", 17, "rfc822;first-eve@relay.example", 30,
                                           "try later", 9),
                  ORVE__OK);
        ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
        ASSERT_EQ(QOVAdequeueEnd(&dq_), ORVE__OK);

        queued = files_in(relay());
        ASSERT_EQ(queued.size(), 1u);
        ASSERT_NE(queued[0], original);
        const auto copy = queue_envelope(relay() + "/" + queued[0]);
        // Only the message entry and eve are left. The three recipients with a final outcome must
        // not be tried again.
        ASSERT_EQ(copy.size(), 2u);
        // Compared as whole strings, so a tag that was lost, added or changed in the copy is
        // caught without being named here.
        EXPECT_EQ(copy.at("message"), before.at("message"));
        ASSERT_EQ(copy.count("rcpt eve@relay.example"), 1u);
        EXPECT_EQ(copy.at("rcpt eve@relay.example"), before.at("rcpt eve@relay.example"));
        // One notice from QOVAreturn, one from the message end; none for the null sender.
        size_t to_sender = 0;
        // Counts the notices addressed to the sender. For the null sender the key is "rcpt " with
        // an empty address.
        for (const std::string &f : files_in(notices)) to_sender += queue_envelope(notices + "/" + f).count("rcpt " + from);
        EXPECT_EQ(to_sender, from.empty() ? 0u : 2u);
    }
}

TEST_F(DequeueTest, ActionOutsideTheTableIsRefusedButCountsAsFinal) {
    enqueue({"bob@relay.example"});
    ASSERT_EQ(open_next(), ORVE__OK);
    ASSERT_EQ(recipients().size(), 1u);
    // 9 is not a known action. The status reports this, but the recipient is still counted as
    // permanently done, and it enters neither the return list nor the defer list.
    EXPECT_EQ(QOVArecipientDisposition(&dq_, 4, 9, "bob@relay.example", 17, "b", 1, nullptr, 0),
              ORVE__BAD);
    EXPECT_EQ(record()->perm, 1);
    EXPECT_EQ(record()->return_list, nullptr);
    EXPECT_EQ(record()->defer_list, nullptr);
}

TEST_F(DequeueTest, ShortFromBufferIsCutWithTheMessageOpen) {
    enqueue({"bob@relay.example"});
    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    ASSERT_EQ(QOVAdequeueInitialize(&dq_), ORVE__OK);
    // Five characters fit, so the address is cut to "amy@l" with a NUL behind it. The status
    // reports the cut, yet the message is open and its recipients can be read.
    int32_t fl = sizeof filename_ - 1, l = 5;
    EXPECT_EQ(QOVAgetMessage(&dq_, filename_, &fl, from_, &l), ORVE__STRTRU);
    EXPECT_STREQ(from_, "amy@l");
    EXPECT_EQ(recipients(), std::vector<std::string>{"bob@relay.example"});
}

TEST_F(DequeueTest, FlagsTakeOverTheSuccessNotice) {
    QOVA_nq nq{};
    ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, "amy@local.example", 17), ORVE__OK);
    // Like the notary setting, these flags hold for the recipients added after the call, so each
    // of the three gets its own value.
    ASSERT_EQ(QOVAsetRecipientFlags(&nq, 16 | 4), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq, "bob@relay.example", 17, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAsetRecipientFlags(&nq, 0), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq, "cy@relay.example", 16, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAsetRecipientFlags(&nq, 64), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq, "di@relay.example", 16, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageHeader(&nq), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq), ORVE__OK);
    ASSERT_EQ(QOVAenqueueMessage(&nq), ORVE__OK);
    ASSERT_EQ(open_next(), ORVE__OK);
    // The values as read back: 16 and 4 together give 20, a setting of 0 comes back as 4, and 64
    // stays as it is.
    const int32_t expected[] = {20, 4, 64};
    for (int32_t want : expected) {
        char adr[300];
        int32_t len = 299, flags = 0, notary = 0;
        ASSERT_EQ(QOVAgetRecipient(&dq_, adr, &len, nullptr, nullptr), ORVE__OK);
        qu_context *q = record()->qova_dq_context;
        // The log entry of the recipient just read is set to the small letter by hand, to show
        // that asking for the flags turns it into the capital one.
        q->qu_log_entries->last->action = 'd';
        EXPECT_EQ(QOVAgetRecipientFlags(&dq_, &flags), ORVE__OK);
        EXPECT_EQ(flags, want) << std::string(adr, len);
        EXPECT_EQ(q->qu_log_entries->last->action, 'D');
        EXPECT_EQ(QOVAgetNotary(&dq_, &notary), ORVE__OK);
        EXPECT_EQ(notary & 256, 256);
    }
    QOVA_auth_info ai;
    // The size tells the call which structure the caller was built with; 263 does not fit and is
    // refused before the real size is tried.
    EXPECT_EQ(QOVAgetAuthInfo(&dq_, &ai, 263), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAgetAuthInfo(&dq_, &ai, sizeof ai), ORVE__OK);
    EXPECT_EQ(ai.username_len, 0);
}

TEST_F(DequeueTest, QueueFileNameHasNoExtension) {
    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    char name[300];
    int32_t len = 299;
    ASSERT_EQ(QOVAgetQueueFilename(nullptr, 0, name, &len, 0), ORVE__OK);
    const std::string n(name, len);
    EXPECT_EQ(n.rfind(relay() + "/", 0), 0u) << n;
    // The search starts behind the channel's directory, so a dot in the path to it does not count.
    EXPECT_EQ(n.find('.', relay().size()), std::string::npos) << n;
    len = 299;
    // A named channel takes the place of the own one, which is still tcp_relay.
    ASSERT_EQ(QOVAgetQueueFilename("tcp_local", 9, name, &len, 0), ORVE__OK);
    EXPECT_NE(std::string(name, len).find("/tcp_local/"), std::string::npos);
    EXPECT_EQ(QOVAgetQueueFilename(std::string(33, 'c').data(), 33, name, &len, 0), ORVE__STRTRUERR);
}

TEST_F(DequeueTest, MessageDeleteRemovesTheFile) {
    enqueue({"bob@relay.example"});
    const std::vector<std::string> f = files_in(relay());
    ASSERT_EQ(f.size(), 1u);
    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    const std::string path = relay() + "/" + f[0];
    // The file is deleted by its path alone; no dequeue handle has been started.
    EXPECT_EQ(QOVAmessageDelete(path.data(), static_cast<int32_t>(path.size())), ORVE__OK);
    EXPECT_TRUE(files_in(relay()).empty());
}

} // namespace

extern "C" int orve_c_road(const char *channel, const char *recipient);

namespace {

TEST_F(DequeueTest, ACProgramEnqueuesAndDelivers) {
    // The C program does the whole course itself and returns 0 on success, otherwise a value that
    // tells where it stopped.
    EXPECT_EQ(orve_c_road("tcp_relay", "eve@relay.example"), 0) << "the failing step";
    EXPECT_TRUE(files_in(relay()).empty());
}

// ---- taking a message in two steps, the span of the text, the directory values ----

const std::string SEP = "\x01\x02M";

// Adds hand-written queue files to the fixture, so that a test controls the exact bytes, such as a
// missing separator, which the enqueue calls would not produce.
class TwoStepTest : public DequeueTest {
  protected:
    // A queue file written by hand in the relay channel's directory; returns its path.
    std::string queue_file(const std::string &content) {
        char name[300];
        int32_t len = 299;
        // The name is asked for with no channel given, so the own channel decides the directory
        // the file is written to.
        setenv("QOVA_CHANNEL", "tcp_relay", 1);
        EXPECT_EQ(QOVAgetQueueFilename(nullptr, 0, name, &len, 0), ORVE__OK);
        // The returned name has no extension, so one is added here.
        const std::string path = std::string(name, len) + ".00";
        orve_test::write_file(path, content);
        return path;
    }
    // Starts the walk but opens nothing, unlike open_next(), so the two steps can be tried one by
    // one.
    int32_t start() {
        setenv("QOVA_CHANNEL", "tcp_relay", 1);
        return QOVAdequeueInitialize(&dq_);
    }
};

TEST_F(TwoStepTest, NamedThenOpenedAsTheWalkWould) {
    // A missing handle address gives ORVE__NO, whereas a handle that is itself null gives
    // ORVE__BADCONTEXT, as the next test shows.
    EXPECT_EQ(QOVAgetMessageFile(nullptr, filename_, &filename_len_, nullptr), ORVE__NO)
        << "no dequeue was started with a handle";
    enqueue({"bob@relay.example"});
    ASSERT_EQ(start(), ORVE__OK);
    filename_len_ = sizeof filename_ - 1;
    int32_t size = -1;
    ASSERT_EQ(QOVAgetMessageFile(&dq_, filename_, &filename_len_, &size), ORVE__OK);
    EXPECT_EQ(size, 0);
    const std::string name(filename_, filename_len_);
    EXPECT_EQ(name.rfind(relay() + "/", 0), 0u) << name;
    from_len_ = sizeof from_ - 1;
    // The second step opens the file under the name the first one gave. From here on the message
    // behaves like one from QOVAgetMessage.
    ASSERT_EQ(QOVAgetMessageAccess(&dq_, name.data(), static_cast<int32_t>(name.size()), from_, &from_len_), ORVE__OK);
    EXPECT_EQ(std::string(from_, from_len_), "amy@local.example");
    EXPECT_EQ(recipients(), std::vector<std::string>{"bob@relay.example"});
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 4, 2, "bob@relay.example", 17, "bob@relay.example", 17, nullptr, 0),
              ORVE__OK);
    ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    EXPECT_TRUE(files_in(relay()).empty());
    filename_len_ = sizeof filename_ - 1;
    EXPECT_EQ(QOVAgetMessageFile(&dq_, filename_, &filename_len_, &size), ORVE__EOF);
}

TEST_F(TwoStepTest, CutNamesAndPathsOutsideTheQueue) {
    // The sender line, one recipient line, a separator, the text and the closing separator, each
    // ended by CR LF.
    queue_file("m;a@b\r\nx@y\r\n" + SEP + "\r\nbody\r\n" + SEP + "\r\n");
    ASSERT_EQ(start(), ORVE__OK);
    char small[8];
    // A path cut to 7 characters would name no file, so this call refuses with ORVE__STRTRUERR
    // where others return the cut text.
    int32_t n = 7;
    EXPECT_EQ(QOVAgetMessageFile(&dq_, small, &n, nullptr), ORVE__STRTRUERR);
    EXPECT_EQ(QOVAgetMessageAccess(&dq_, std::string(257, 'p').data(), 257, from_, &from_len_), ORVE__STRTRUERR);

    // Paths the reader must not open: the damaged-file rule would delete what it opens.
    const std::string outside = path("ZZoutside.00");
    orve_test::write_file(outside, "");
    // This path leads back into the channel's own directory, but by way of "..", and it must be
    // refused like the one outside.
    const std::string dotted = relay() + "/../tcp_relay/ZZdotted.00";
    orve_test::write_file(relay() + "/ZZdotted.00", "");
    for (const std::string &p : {outside, dotted}) {
        from_len_ = sizeof from_ - 1;
        const int32_t s = QOVAgetMessageAccess(&dq_, p.data(), static_cast<int32_t>(p.size()), from_, &from_len_);
        // A status with its lowest bit clear is a failure. The exact value is left open, since
        // what matters is that neither file is opened.
        EXPECT_EQ(s & 1, 0) << p;
    }
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(relay() + "/ZZdotted.00"));
    QOVA_dq none{};
    EXPECT_EQ(QOVAgetMessageFile(&none, small, &n, nullptr), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAgetMessageAccess(&none, "x", 1, from_, &from_len_), ORVE__BADCONTEXT);
}

// The dequeue start already refuses an own channel the configuration lacks, with a text that
// names it; the calls after it get a status for the null handle, never an exit.
TEST_F(TwoStepTest, AnUndefinedOwnChannelIsAStatusNotAnExit) {
    setenv("QOVA_CHANNEL", "tcp_nowhere", 1);
    ASSERT_EQ(QOVAdequeueInitialize(&dq_), ORVE__NOCHANNEL);
    EXPECT_EQ(dq_.really_is_void, nullptr);
    char text[300];
    int32_t len = sizeof text - 1;
    // No handle exists after the failed start, so the text is asked for with a null one; it must
    // still name the channel.
    ASSERT_EQ(QOVAgetErrorText(nullptr, text, &len), ORVE__OK);
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "the configuration has no channel tcp_nowhere");
    int32_t size = 0;
    EXPECT_EQ(QOVAgetMessageFile(&dq_, filename_, &filename_len_, &size) & 1, 0);
}

TEST_F(TwoStepTest, TheTextAsOneSpan) {
    queue_file("m;a@b\r\nx@y\r\n" + SEP + "\r\nSubject: s\r\n\r\nbody\r\n" + SEP + "\r\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    const char *p = nullptr;
    int32_t n = -1;
    ASSERT_EQ(QOVAgetMessageHandle(&dq_, &p, &n), ORVE__OK);
    // The span starts behind the separator line and includes the header, the empty line and the
    // last CR LF of the text.
    EXPECT_EQ(std::string(p, n), "Subject: s\r\n\r\nbody\r\n") << "up to the CR LF before the separator";
    QOVAdeferMessage(&dq_, 0, nullptr, 0);
    QOVAdequeueEnd(&dq_);
    // The deferred message would otherwise still be in the queue, and the next open_next() could
    // take it in place of the file written below.
    for (const std::string &f : files_in(relay())) std::filesystem::remove(relay() + "/" + f);

    queue_file("m;a@b\r\nx@y\r\n" + SEP + "\r\nSubject: s\r\n\r\nrest");
    ASSERT_EQ(open_next(), ORVE__OK);
    p = nullptr;
    n = -1;
    // Without the closing separator the status is ORVE__EOF, but the pointer and length are still
    // set and cover the text to the end of the file.
    EXPECT_EQ(QOVAgetMessageHandle(&dq_, &p, &n), ORVE__EOF) << "no closing separator";
    EXPECT_EQ(std::string(p, n), "Subject: s\r\n\r\nrest");
    QOVA_dq none{};
    EXPECT_EQ(QOVAgetMessageHandle(&none, &p, &n), ORVE__BADCONTEXT);
}

TEST_F(TwoStepTest, AStreamFileHasNoSpan) {
    QOVAdone();
    // Stream reading keeps no mapped text to point into, so the option has to be in place before
    // the library starts again.
    file("option.dat", "QUEUE_CACHE_MODE=1\nDEQUEUE_MAP=0\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    queue_file("m;a@b\r\nx@y\r\n" + SEP + "\r\nbody\r\n" + SEP + "\r\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // Junk in both outputs shows that the refusal resets them to null and 0.
    const char *p = "junk";
    int32_t n = -1;
    EXPECT_EQ(QOVAgetMessageHandle(&dq_, &p, &n), ORVE__NO);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(TwoStepTest, DirectoryValuesOfTheRecipient) {
    // The line behind the recipient carries its directory values. Only one is given, 250, and it
    // must come back as the message value, while the disk value falls back to "-3".
    queue_file("m;a@b\r\nx@y\r\n);250\r\n" + SEP + "\r\nbody\r\n" + SEP + "\r\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // The recipient is read first, because the values asked for next belong to the one read last.
    EXPECT_EQ(recipients(), std::vector<std::string>{"x@y"});
    char disk[41], message[41], addflag[257] = "junk";
    ASSERT_EQ(QOVAdequeueGetDirectoryInfo(&dq_, disk, message, addflag, nullptr, nullptr), ORVE__OK);
    EXPECT_STREQ(disk, "-3") << "not given";
    EXPECT_STREQ(message, "250");
    EXPECT_STREQ(addflag, "");
    // Each output may be null, so a caller can ask for just the values it needs.
    EXPECT_EQ(QOVAdequeueGetDirectoryInfo(&dq_, nullptr, nullptr, nullptr, nullptr, nullptr), ORVE__OK);
}

} // namespace
