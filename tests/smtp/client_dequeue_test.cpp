// The client delivery driver end to end over the scripted transport: real queue files written
// by the submission calls, the caller's open routine handing over the scripted connection,
// and the DATA-phase and session checks on their own.
#include "client_fixture.h"
#include "os/options.h"
#include "smtp/client_delivery.h"

#include "complete/complete.h"
#include "config/channel.h"
#include "queue/qu_reader.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "core/lists.h"
#include "log/logfile.h"
#include "support/orve_test.h"

#include <orve/os_environment.h>

#include <gtest/gtest.h>

#include "support/peer_process.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace smtp_test;

namespace {

// Filled by record_followup() and set back to empty by SetUp() and by tests that run several rows.
// It adds up over follow-up calls, so a loop that wants counts for one row has to reset it first.
// The entry n of comments and the entry n of statuses describe the same notice recipient.
struct followup_record {
    int calls = 0;
    bool notices = false;
    std::vector<std::string> comments; // the status comment of each notice entry
    std::vector<std::string> statuses; // the status value of each notice entry, "5.0.0"
};
followup_record followups;
// Takes the place of the follow-up routine that runs when a submission is finished. It creates no
// notice; it copies what the notice would say from the context's linked list of notary recipients.
// Tests therefore count returned messages through followups.calls and returned recipients through
// the size of comments or statuses.
rp_replyval record_followup(LOC_mmc_wtend *f, bool, bool notices) {
    ++followups.calls;
    // Or-ed, not assigned, so one call with notices set is still visible after later calls without
    // it.
    followups.notices = followups.notices || notices;
    // A recipient without a status comment adds an empty string and is not passed over, which
    // keeps comments and statuses the same length and in the same order.
    for (mm_notary *n = f->context->mm_notary_recipients; n != nullptr; n = n->link)
        followups.comments.emplace_back(n->status_comment != nullptr ? text(n->status_comment->val) : "");
    // The three parts of the status are joined with dots, so class 5, subject 0 and detail 0 give
    // "5.0.0", the form the expected rows are written in.
    for (mm_notary *n = f->context->mm_notary_recipients; n != nullptr; n = n->link)
        followups.statuses.push_back(std::to_string(n->status_value.class_) + "." +
                                     std::to_string(n->status_value.subject) + "." +
                                     std::to_string(n->status_value.detail));
    return 9;
}

// What the open routine does: the scripted connection, or a failure.
struct open_plan {
    // The connection handle that scripted_open() gives out. SetUp() points it at the script in io_
    // after each reset of the plan, because a plan reset to its defaults has a null handle.
    void *scontext = nullptr;
    // 9 is the value scripted_open() takes as success. A test that sets another value makes each
    // open attempt fail with that value.
    int32_t result = 9;
    std::vector<std::string> hosts;
} plan;
// Stands in for the socket open routine. The host is noted before the result is looked at, so
// plan.hosts lists failed attempts too, in the order they were made. On success the caller gets
// the scripted handle and a descriptor of -1, since there is no socket behind it.
int32_t scripted_open(void **scontext1, int32_t *ssd, const vstring *system, const vstring *, const vstring *,
                      const vstring *, int32_t, bigvstring *why, vstring *transportinfo, vstring *, int32_t, int32_t,
                      int32_t) {
    plan.hosts.emplace_back(system->body, static_cast<size_t>(system->length));
    if (plan.result != 9) {
        // This text has to come out again as the reason stored in the queue file, which
        // ConnectionFailureKeepsTheMessage checks.
        biginitstrings(why, "connection refused");
        return plan.result;
    }
    *scontext1 = plan.scontext;
    *ssd = -1;
    initstrings(transportinfo, "TCP|127.0.0.1|4000|127.0.0.1|25");
    return 9;
}
// An MX lookup that finds nothing and leaves the list untouched. Its value is above 127 in the low
// byte, which the submission checks in this fixture count as failure. The dequeue() helper passes
// it along with a channel set to mxno.
int32_t no_mx(const vstring *, vstringl **, int32_t) {
    return 138;
}
int sleeps = 0;
// Returns at once, so waits that go through os_environment.centi_sleep_routine cost the tests no
// time.
void fast_sleep(int) {
    ++sleeps;
}

constexpr const char *GREETING = "220 mx.x.test ESMTP ready\r\n";
// One multi-line reply: the lines with a hyphen after 250 continue it and the one with a space
// ends it. Because PIPELINING is offered, scripts that use it put the answers to MAIL, RCPT and
// DATA into a single packet.
constexpr const char *EHLO_PIPELINING = "250-mx.x.test\r\n250-PIPELINING\r\n250-DSN\r\n250-SIZE 1000000\r\n"
                                        "250-8BITMIME\r\n250 ENHANCEDSTATUSCODES\r\n";

// Gives each test an empty tcp_local queue, a scripted connection and a recorded follow-up. The
// usual order in a test is submit() to write a real queue file, io_.add_all() for the server's
// replies, dequeue() to run the driver, and then a look at io_.written(), followups and the files
// left.
class ClientDequeueTest : public ClientFrameTest {
  protected:
    // The base class comes first because queue_, ch_ and io_, used below, are inherited from it.
    // The channel settings that follow are a plain baseline without MX lookup, TLS or SASL, and
    // tests change single fields of it afterwards.
    void SetUp() override {
        ClientFrameTest::SetUp();
        std::error_code ec;
        // Passing the error code keeps a queue directory that does not exist yet from throwing:
        // the iterator is then simply at its end and nothing is removed.
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        followups = {};
        // The follow-up routine and the sleep routine below are set for the whole process, so the
        // earlier ones are kept and TearDown() puts them back. Without that, later tests in the
        // same process would run with these replacements.
        saved_followup_ = mm_set_wtend_followup_routine(record_followup);
        plan = {};
        plan.scontext = io_.scontext();
        sleeps = 0;
        saved_sleep_ = os_environment.centi_sleep_routine;
        os_environment.centi_sleep_routine = fast_sleep;
        ch_->mx = mxno;
        ch_->ehlo = 1;
        ch_->notary = 1;
        ch_->cache = cache_nothing;
        ch_->tls = 0;
        ch_->sasl = 0;
    }
    void TearDown() override {
        os_environment.centi_sleep_routine = saved_sleep_;
        mm_set_wtend_followup_routine(saved_followup_);
        ClientFrameTest::TearDown();
    }
    std::string dir() const { return queue_ + "/tcp_local"; }
    // The directory gives its entries in no fixed order. Code that takes the first element, such
    // as dequeue(), therefore relies on there being a single queue file; a test with several has
    // to look at all of them.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) out.push_back(e.path().string());
        return out;
    }
    // Writes a queue file through the real submission calls, which have to come in this order:
    // start, envelope, recipients, end of addresses, text, end of text, close. Each pair is an
    // address and its notice flags: 4 shows up on the wire as NOTIFY=FAILURE and 4 with 16 as
    // NOTIFY=FAILURE,DELAY. The assertions here leave only this helper, so a failed submission
    // marks the test failed but the test body goes on.
    void submit(const std::vector<std::pair<std::string, int32_t>> &rcpts,
                const std::vector<std::string> &body = {"first line\n", ".dot line\n"}, int32_t submit_type = 0) {
        mm_context *m = nullptr;
        ASSERT_LT(mmc_sbinit(&m) & 0xff, 128);
        vstring from = vs("joe@local.example"), envid = vs("ENV-7");
        ASSERT_LT(mmc_winit(m, chan("l").c_str(), &from, &envid) & 0xff, 128);
        if (submit_type != 0) mmc_set_submit_type(m, submit_type);
        for (const auto &[adr, flags] : rcpts) {
            // The flags are not an argument of mmc_wadr(); they are read from the context, so they
            // have to be set before each recipient is added.
            m->mm_arguments.delivery_receipt = flags;
            vstring a = vs(adr);
            // The same string serves as original and as final address. Tests that need the two to
            // differ, for the ORCPT parameter, make the submission calls themselves.
            mmc_wadr(m, &a, &a);
            ASSERT_LT(m->mm_local_reply.rp_val & 0xff, 128) << adr;
        }
        ASSERT_LT(mmc_waend(m) & 0xff, 128);
        // The header and the blank line after it are supplied here, so the body argument holds
        // text lines only, each with its own newline.
        std::vector<std::string> lines = {"Subject: test\n", "\n"};
        lines.insert(lines.end(), body.begin(), body.end());
        for (const auto &line : lines) mmc_charwtxt(m, line.data(), static_cast<int32_t>(line.size()));
        ASSERT_LT(mmc_wtend(m) & 0xff, 128);
        mmc_sbend(&m);
    }
    // The queue file (the one there, unless the length is given) delivered.
    rp_replyval dequeue(bool no_more = true, int32_t length = 1) {
        // A length of -1 or 0 goes to the driver as a name without text, which are its shut-down
        // and empty-queue forms. With the default of 1 the length is replaced by that of a real
        // file name, or of "none" when the queue is empty, which gives a file that cannot be
        // opened.
        vstring name{};
        name.length = length;
        if (length > 0) {
            const auto f = files();
            name = vs(f.empty() ? std::string("none") : f[0]);
        }
        // no_more tells the driver that no further message follows. With true the session is ended
        // by QUIT, so the script needs a 221; with false the connection may stay open for the next
        // call.
        return smtpc_dequeue(&ctx_, &sctx_, &ch_, &name, no_more, 0, true, false, no_mx, scripted_open,
                             orve_test::scripted_transport::close, orve_test::scripted_transport::read,
                             orve_test::scripted_transport::write);
    }
    // The reasons stored in the one queue file, by the Python queue-file reader.
    std::string queue_json() {
        // With no file or more than one, the answer is a short "files: N" text. A search for an
        // expected address then fails and shows why. A search for an absent address would succeed
        // on that text as well, so a test should also look for something that must be present.
        const auto f = files();
        if (f.size() != 1) return "files: " + std::to_string(f.size());
        const std::string cmd =
            std::string("/usr/bin/python3 ") + ORVE_FIXTURES + "/../peers/queue_file_reader.py " + f[0];
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // A reader that ends with an error has its output marked with ERROR in front, so a test
        // can tell a broken queue file from one that merely lacks the text looked for.
        return pclose(p) == 0 ? out : "ERROR " + out;
    }
    mm_wtend_followup_routine saved_followup_ = nullptr;
    os_centi_sleep_routine_t saved_sleep_ = nullptr;
};

// Three names that lead to no delivery. The last is the name "none" from dequeue(), as nothing was
// submitted. None of them may reach the open routine, which the empty host list shows.
TEST_F(ClientDequeueTest, ShutDownAndEmptyQueue) {
    EXPECT_EQ(dequeue(true, -1), SMTP_NO_HOST);
    EXPECT_TRUE(io_.writes.empty());
    EXPECT_EQ(dequeue(true, 0), SMTP_NOOP);
    EXPECT_EQ(dequeue(true, 1), SMTP_NO_HOST) << "a file that cannot be opened";
    EXPECT_TRUE(plan.hosts.empty());
}

TEST_F(ClientDequeueTest, PipelinedDeliveryWithOneRefusalAndOneRequeue) {
    submit({{"a@x.test", 4}, {"b@x.test", 4}, {"c+@x.test", 4 | 16}});
    // The five replies answer five commands sent together: MAIL 250, a 250, b 550, c 452 and DATA
    // 354. So a is delivered, b goes back to the sender with a notice, and c is kept for a later
    // try.
    io_.add_all({GREETING, EHLO_PIPELINING,
                 "250 2.1.0 ok\r\n250 2.1.5 ok\r\n550 5.1.1 No such user\r\n452 4.2.2 Mailbox full\r\n"
                 "354 go ahead\r\n",
                 "250 2.0.0 queued\r\n", "221 bye\r\n"});
    EXPECT_EQ(dequeue(), SMTP_OK);
    const std::string w = io_.written();
    EXPECT_NE(w.find("EHLO "), std::string::npos) << w;
    // MAIL FROM to DATA in one write.
    const size_t mail = w.find("MAIL FROM:<joe@local.example>");
    ASSERT_NE(mail, std::string::npos) << w;
    // Two conditions in one value. If BODY=8BITMIME is absent, the value is the position of
    // ENVID=ENV-7, which must exist; if it is present, the value is npos and the check fails. Text
    // of 7 bits thus goes without BODY although the server offers 8BITMIME.
    EXPECT_NE(w.find(" BODY=8BITMIME") == std::string::npos ? w.find(" ENVID=ENV-7") : std::string::npos,
              std::string::npos)
        << w;
    EXPECT_NE(w.find(" SIZE="), std::string::npos) << w;
    EXPECT_NE(w.find("RCPT TO:<a@x.test> NOTIFY=FAILURE"), std::string::npos) << w;
    EXPECT_NE(w.find("RCPT TO:<c+@x.test> NOTIFY=FAILURE,DELAY"), std::string::npos) << w;
    bool one_write = false;
    // io_.written() joins the writes and would hide where one ends, so the single calls are
    // searched for one that holds both the first and the last command of the group.
    for (const auto &call : io_.writes)
        if (call.bytes.find("MAIL FROM:") != std::string::npos && call.bytes.find("DATA\r\n") != std::string::npos)
            one_write = true;
    EXPECT_TRUE(one_write) << w;
    // Dot-stuffing, the final dot and QUIT.
    EXPECT_NE(w.find("\r\n..dot line\r\n.\r\n"), std::string::npos) << w;
    EXPECT_NE(w.find("QUIT\r\n"), std::string::npos);
    EXPECT_EQ(io_.closes, 1);
    // One notice for the refused recipient; the requeued one in a new copy.
    EXPECT_EQ(followups.calls, 1);
    const std::string json = queue_json();
    EXPECT_NE(json.find("c+@x.test"), std::string::npos) << json;
    EXPECT_EQ(json.find("a@x.test"), std::string::npos) << json;
}

TEST_F(ClientDequeueTest, AllTemporaryKeepsTheFileWithTheReason) {
    submit({{"a@x.test", 4}, {"b@x.test", 4}});
    // MAIL is accepted, both recipients get 451 and DATA gets 554. The 554 only follows from
    // having no recipient and must not turn the temporary refusals into permanent ones, so no
    // follow-up runs and both addresses stay in the file.
    io_.add_all({GREETING, EHLO_PIPELINING,
                 "250 ok\r\n451 4.3.0 Try later\r\n451 4.3.0 Try later\r\n554 5.5.1 no valid recipients\r\n",
                 "221 bye\r\n"});
    EXPECT_EQ(dequeue(), SMTP_OK);
    EXPECT_EQ(followups.calls, 0);
    const std::string json = queue_json();
    ASSERT_EQ(json.rfind("ERROR", 0), std::string::npos) << json;
    EXPECT_NE(json.find("a@x.test"), std::string::npos) << json;
    EXPECT_NE(json.find("b@x.test"), std::string::npos) << json;
    // The stored reason is that of the recipient's own RCPT reply, with the address and "smtp;" in
    // front, and not that of the later DATA reply.
    EXPECT_NE(json.find("a@x.test: smtp;451 4.3.0 Try later"), std::string::npos) << json;
}

// The same kind of mixed outcome as in the untraced tests, here with a delivered and b refused.
// Neither is left to try again, so the queue must be empty and one follow-up must have run.
// Tracing may add output but not change this.
TEST_F(ClientDequeueTest, TracedRunHasTheSameOutcome) {
    ch_->master_debug = 1;
    submit({{"a@x.test", 4}, {"b@x.test", 4}});
    io_.add_all({GREETING, EHLO_PIPELINING, "250 ok\r\n250 ok\r\n550 5.1.1 No such user\r\n354 go\r\n",
                 "250 2.0.0 queued\r\n", "221 bye\r\n"});
    EXPECT_EQ(dequeue(), SMTP_OK);
    EXPECT_EQ(followups.calls, 1);
    EXPECT_TRUE(files().empty());
}

TEST_F(ClientDequeueTest, SecondMessageToTheHostStartsWithRset) {
    submit({{"a@x.test", 4}});
    // The EHLO reply offers nothing, so the client waits after each command and each reply is a
    // packet of its own. There is no 221 in this script because with no_more false no QUIT is
    // sent.
    io_.add_all({GREETING, "250 mx.x.test\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"});
    EXPECT_EQ(dequeue(false), SMTP_OK);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(io_.closes, 0) << "the connection stays open";
    // Drops the first message's commands, so that what io_.written() returns below begins with the
    // second message.
    io_.writes.clear();
    submit({{"b@x.test", 4}});
    io_.add_all({"250 reset\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    EXPECT_EQ(dequeue(true), SMTP_OK);
    const std::string w = io_.written();
    // Searching backwards from position 0 can match only at the very start, so RSET has to be the
    // first command sent for the second message.
    EXPECT_EQ(w.rfind("RSET\r\n", 0), 0u) << w;
    EXPECT_EQ(w.find("EHLO"), std::string::npos) << w;
    EXPECT_EQ(plan.hosts.size(), 1u) << "one connection for both";
    EXPECT_TRUE(files().empty());
}

// The commands before RCPT TO as the server's answers steer them: a refused SOML is sent
// again as MAIL, an unoffered SEND ends the message (its recipients returned), and a channel
// that verifies recipients sends RCPT TO only for those VRFY accepted.
TEST_F(ClientDequeueTest, SubmitTypesAndVerifiedRecipients) {
    struct scenario {
        const char *name;
        int32_t submit_type;
        int8_t ovrfy;
        std::vector<std::string> replies;
        std::vector<std::string> sent; // in this order
        std::vector<std::string> not_sent;
        int notices;
    };
    // In the VRFY row the replies are used up in this order: greeting, EHLO, MAIL 250, VRFY a 550,
    // VRFY b 252, RCPT b 250, DATA 354, text 250, QUIT 221. The 252 counts as accepted. A reply
    // added or dropped in a row shifts the answers to all commands after it.
    const std::vector<scenario> table = {
        {"SOML refused, then MAIL",
         3,
         0,
         {GREETING, "250-mx.x.test\r\n250 SOML\r\n", "502 5.5.1 no SOML here\r\n", "250 ok\r\n", "250 ok\r\n",
          "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
         {"SOML FROM:<joe@local.example>\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n",
          "DATA\r\n"},
         {},
         0},
        {"SEND not offered",
         1,
         0,
         {GREETING, "250-mx.x.test\r\n250 SIZE\r\n", "221 bye\r\n"},
         {"EHLO "},
         {"SEND FROM:", "MAIL FROM:", "RCPT TO:"},
         1},
        {"VRFY first",
         0,
         1,
         {GREETING, "250 mx.x.test\r\n", "250 ok\r\n", "550 5.1.1 a unknown\r\n", "252 2.1.5 b maybe\r\n",
          "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
         {"MAIL FROM:<joe@local.example>\r\n", "VRFY a\r\n", "VRFY b\r\n", "RCPT TO:<b@x.test>\r\n", "DATA\r\n"},
         {"RCPT TO:<a@x.test>"},
         1},
    };
    for (const scenario &t : table) {
        SCOPED_TRACE(t.name);
        // Without the notary setting RCPT TO carries no NOTIFY parameter, so the expected commands
        // in the table can end directly after the closing bracket.
        ch_->notary = 0;
        ch_->streaming = 0;
        ch_->ovrfy = t.ovrfy;
        followups = {};
        io_.writes.clear();
        // Only the VRFY row needs a second recipient: one to be refused and one to go on with.
        if (t.ovrfy != 0)
            submit({{"a@x.test", 4}, {"b@x.test", 4}}, {"text\n"}, t.submit_type);
        else
            submit({{"a@x.test", 4}}, {"text\n"}, t.submit_type);
        io_.add_all(t.replies);
        EXPECT_EQ(dequeue(), SMTP_OK);
        const std::string w = io_.written();
        // The search position moves past each command found, so the commands must appear in the
        // listed order. DATA before RCPT TO, for example, would not be found after it and would
        // fail.
        size_t at = 0;
        for (const std::string &cmd : t.sent) {
            const size_t next = w.find(cmd, at);
            ASSERT_NE(next, std::string::npos) << cmd << " in\n" << w;
            at = next + cmd.size();
        }
        for (const std::string &cmd : t.not_sent) EXPECT_EQ(w.find(cmd), std::string::npos) << cmd << " in\n" << w;
        EXPECT_EQ(followups.calls, t.notices);
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(ClientDequeueTest, UnknownHostRefusesEveryRecipient) {
    submit({{"a@x.test", 4}, {"b@x.test", 4}});
    // An unknown host is permanent: both recipients are returned in one follow-up and the file is
    // done, and the run itself counts as a success. ConnectionFailureKeepsTheMessage shows the
    // opposite case, where SMTP_AGAIN from the same routine leaves the message in the queue.
    plan.result = SMTP_NO_HOST;
    EXPECT_LT(dequeue() & 0xff, 128);
    EXPECT_EQ(followups.calls, 1);
    EXPECT_TRUE(files().empty());
}

TEST_F(ClientDequeueTest, ConnectionFailureKeepsTheMessage) {
    submit({{"a@x.test", 4}});
    // SMTP_AGAIN from the open routine is passed on as the driver's result, and the text given as
    // the reason for the failure is written into the queue file.
    plan.result = SMTP_AGAIN;
    EXPECT_EQ(dequeue(), SMTP_AGAIN);
    const std::string json = queue_json();
    EXPECT_NE(json.find("connection refused"), std::string::npos) << json;
}

TEST_F(ClientDequeueTest, RequirementsNotMetKeepTheMessageQueued) {
    // Each row sets one requirement, TLS or SASL, against a server whose EHLO reply offers
    // neither. The requirement can then not be met and the session must end before any sender or
    // recipient is named.
    struct row {
        uint8_t tls, sasl;
        const char *text;
    } rows[] = {{2, 0, "TLS required for message transfer"}, {0, 2, "SASL required for message transfer"}};
    for (const row &r : rows) {
        std::error_code ec;
        // The message of the row before is still queued, as that is the expected outcome. It has
        // to go first, or dequeue() could pick the old file and queue_json() would find two.
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        ch_->tls = r.tls;
        ch_->sasl = r.sasl;
        submit({{"a@x.test", 4}});
        script({});
        io_.writes.clear();
        io_.add_all({GREETING, "250 mx.x.test\r\n", "221 bye\r\n"});
        EXPECT_EQ(dequeue(), SMTP_FAILURE) << r.text;
        const std::string json = queue_json();
        EXPECT_NE(json.find(r.text), std::string::npos) << json;
        EXPECT_NE(io_.written().find("QUIT"), std::string::npos);
        // QUIT without MAIL FROM shows that the session was closed in order and that nothing of
        // the message was sent over a connection that did not meet the requirement.
        EXPECT_EQ(io_.written().find("MAIL FROM"), std::string::npos);
    }
}

// A server without 8BITMIME gets the message converted: MAIL without BODY=8BITMIME, the header
// relabelled, the 8-bit text quoted-printable (a leading dot escaped too), nothing above 7 bits
// on the wire, and Python's email package decodes the text to what was queued.
TEST_F(ClientDequeueTest, EightBitIsConvertedForAServerWithout8bitmime) {
    {
        ch_->eightbit = eight_negotiate;
        // The three lines cover one case each: 8-bit characters that need encoding, a line that
        // passes unchanged, and a line whose leading dot would otherwise need a second dot in
        // front.
        submit({{"a@x.test", 4}}, {"caf\xc3\xa9 cr\xc3\xa8me\n", "plain line\n", ".dot\n"});
        io_.add_all({GREETING, "250-mx.x.test\r\n250 PIPELINING\r\n", "250 ok\r\n250 ok\r\n354 go\r\n",
                     "250 queued\r\n", "221 bye\r\n"});
        EXPECT_EQ(dequeue(), SMTP_OK);
        const std::string w = io_.written();
        EXPECT_NE(w.find("MAIL FROM:<joe@local.example>\r\n"), std::string::npos) << w;
        EXPECT_EQ(w.find("BODY=8BITMIME"), std::string::npos) << w;
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there, and
        // so below 0x80, and the check would pass on unconverted text.
        EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << w;
        EXPECT_NE(w.find("caf=C3=A9 cr=C3=A8me"), std::string::npos) << w;
        // The dot goes as =2E, so the line no longer begins with a dot and needs none added. The
        // line holding just a dot after it is the end of the text.
        EXPECT_NE(w.find("\r\n=2Edot\r\n.\r\n"), std::string::npos) << w;
        ASSERT_NE(w.find("DATA\r\n"), std::string::npos) << w;
        // The six characters skipped are DATA and its line end. The cut below keeps the line end
        // of the last text line and drops the closing dot; as the leading dot in the body is
        // encoded, the first match is the real end.
        std::string text = w.substr(w.find("DATA\r\n") + 6);
        text = text.substr(0, text.find("\r\n.\r\n") + 2);
        // Python's email package reads the text back: quoted-printable, and the bytes queued.
        orve_test::write_file(path("sent.eml"), text);
        std::string out;
        ASSERT_EQ(orve_test::run_command({"/usr/bin/python3", "-c",
                                          "import email,email.policy,sys\n"
                                          "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
                                          "sys.stdout.write(m['Content-Transfer-Encoding'].lower()+'|'+"
                                          "m.get_payload(decode=True).decode('utf-8'))",
                                          path("sent.eml")},
                                         &out),
                  0)
            << out;
        // The script prints the transfer encoding, a bar and the decoded text. Python's parser
        // reads the CR LF line ends of the file as plain newlines, so the expected text has the
        // newlines that were queued.
        EXPECT_EQ(out, "quoted-printable|caf\xc3\xa9 cr\xc3\xa8me\nplain line\n.dot\n") << text;
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(ClientDequeueTest, EightBitGoesAsItIsWhereAllowed) {
    // Two ways for 8-bit text to go unconverted: with eight_negotiate the server must offer
    // 8BITMIME and MAIL says BODY=8BITMIME; with eight_always the text goes out as it is even
    // though the server offers nothing, and MAIL then has no such parameter.
    struct row {
        da_eightbit_handling mode;
        const char *ehlo;
        const char *mail_params; // expected after the return path
    } rows[] = {
        {eight_negotiate, "250-mx.x.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n", " BODY=8BITMIME"},
        {eight_always, "250-mx.x.test\r\n250 PIPELINING\r\n", ""},
    };
    for (const row &r : rows) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        ch_->eightbit = r.mode;
        submit({{"a@x.test", 4}}, {"caf\xc3\xa9\n"});
        script({});
        io_.writes.clear();
        io_.add_all({GREETING, r.ehlo, "250 ok\r\n250 ok\r\n354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
        EXPECT_EQ(dequeue(), SMTP_OK);
        const std::string w = io_.written();
        // The line end directly after the expected parameters makes this a check of the whole
        // command. In the eight_always row any parameter after the return path would fail it.
        EXPECT_NE(w.find(std::string("MAIL FROM:<joe@local.example>") + r.mail_params + "\r\n"), std::string::npos) << w;
        EXPECT_NE(w.find("\r\ncaf\xc3\xa9\r\n.\r\n"), std::string::npos) << w;
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(ClientDequeueTest, DefaultContextForm) {
    // smtp_dequeue() takes no context and works on this shared one, which it makes when first
    // needed. The test wants to see it made, so nothing run earlier in the process may have left
    // it set.
    ASSERT_EQ(smtp_context_default, nullptr);
    vstring name{};
    // The shut-down form of the name needs neither a queue file nor a connection, so the calls
    // show just how the default context is handled.
    name.length = -1;
    EXPECT_EQ(smtp_dequeue(&ch_, &name, true, 0, true, no_mx, scripted_open, orve_test::scripted_transport::close,
                           orve_test::scripted_transport::read, orve_test::scripted_transport::write),
              SMTP_NO_HOST);
    ASSERT_NE(smtp_context_default, nullptr);
    smtp_context *first = smtp_context_default;
    EXPECT_EQ(smtp_dequeue(&ch_, &name, true, 0, true, no_mx, scripted_open, orve_test::scripted_transport::close,
                           orve_test::scripted_transport::read, orve_test::scripted_transport::write),
              SMTP_NO_HOST);
    EXPECT_EQ(smtp_context_default, first) << "made once, then reused";
    smtp_end();
}

TEST_F(ClientDequeueTest, HeloAfterRefusedEhloOnTheSameConnection) {
    submit({{"a@x.test", 4}});
    // The 502 answers EHLO and the 250 after it HELO; MAIL, RCPT, DATA, the text and QUIT follow
    // one by one. The single entry in plan.hosts shows that HELO was sent without connecting
    // again.
    io_.add_all({GREETING, "502 5.5.1 no EHLO\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                 "250 queued\r\n", "221 bye\r\n"});
    EXPECT_EQ(dequeue(), SMTP_OK);
    const std::string w = io_.written();
    EXPECT_NE(w.find("EHLO "), std::string::npos);
    EXPECT_NE(w.find("HELO "), std::string::npos);
    EXPECT_EQ(plan.hosts.size(), 1u);
    EXPECT_TRUE(files().empty());
}

TEST_F(ClientDequeueTest, TemporaryGreetingDefers) {
    submit({{"a@x.test", 4}});
    io_.add_all({"421 4.3.2 busy\r\n"});
    EXPECT_LT(dequeue() & 0xff, 256);
    const std::string json = queue_json();
    // The stored reason is this fixed sentence; the message stays in the queue because a 4xx
    // greeting says nothing final about the recipient.
    EXPECT_NE(json.find("Temporary error returned by SMTP partner."), std::string::npos) << json;
}

// Five MX hosts, all refusing: at most MAX_MX_RECORDS tried, dotted quads of 1 to 255 as literals.
int32_t five_mx(const vstring *, vstringl **mxlist, int32_t) {
    // tail points at the place where the next element has to be hung in, first the caller's list
    // pointer and then the link of the element before. This keeps the hosts in the order written,
    // which is the order the test expects them to be tried in.
    vstringl **tail = mxlist;
    for (const char *h : {"192.168.2.7", "10.0.0.1", "mx3.x.test", "mx4.x.test", "mx5.x.test"}) {
        vstringl *n = nullptr;
        new_vstringl_cache(&n);
        // Set here so that the last element ends the list; the next pass overwrites it when there
        // is another host.
        n->link = nullptr;
        initstrings(&n->val, h);
        *tail = n;
        tail = &n->link;
    }
    return 9;
}

TEST_F(ClientDequeueTest, MxEntriesLiteralsAndTheLimit) {
    ch_->mx = mxyes;
    // Three tries are allowed and five hosts are on the list, so the last two must not appear in
    // plan.hosts.
    ctx_->smtp_max_mx_records = 3;
    plan.result = SMTP_AGAIN;
    submit({{"a@x.test", 4}});
    const auto f = files();
    vstring name = vs(f[0]);
    // Called directly because the dequeue() helper passes no_mx as its lookup routine.
    EXPECT_EQ(smtpc_dequeue(&ctx_, &sctx_, &ch_, &name, true, 0, true, false, five_mx, scripted_open,
                            orve_test::scripted_transport::close, orve_test::scripted_transport::read,
                            orve_test::scripted_transport::write),
              SMTP_AGAIN);
    EXPECT_EQ(plan.hosts, (std::vector<std::string>{"[192.168.2.7]", "10.0.0.1", "mx3.x.test"}));
    EXPECT_EQ(files().size(), 1u) << "the message stays queued";
}

// Reply scripts made of random reply lines cut into random packets: the run always ends, and
// no recipient is in two queue files afterwards (delivered, returned or requeued once).
TEST_F(ClientDequeueTest, RandomReplyScriptsSettleEachRecipientOnce) {
    // Correct replies are mixed with broken ones. "250-" has no line end, so it runs into
    // whichever word follows, and the blank line, "2" and "xyz" are not replies at all. Commands
    // and answers therefore soon stop matching, which is the situation being tried.
    const char *vocabulary[] = {"220 mx ESMTP\r\n", "250-mx\r\n250-PIPELINING\r\n250 DSN\r\n", "250 ok\r\n",
                                "250 2.1.5 ok\r\n", "354 go\r\n", "451 4.3.0 later\r\n", "550 5.1.1 no\r\n",
                                "421 4.3.2 bye\r\n", "\r\n", "2\r\n", "250-", "xyz\r\n", "552 5.2.2 full\r\n",
                                "250 ENHANCEDSTATUSCODES\r\n", "501 5.5.4 bad\r\n", "334 abc\r\n"};
    const int words = static_cast<int>(sizeof vocabulary / sizeof vocabulary[0]);
    // The start value is fixed, so a failure comes back with the same run number and the same
    // bytes the next time.
    uint32_t seed = 12345;
    auto next = [&] {
        // The multiplication wraps at 32 bits, which is well defined for an unsigned type. The low
        // bits of such a generator repeat quickly, so 15 bits from higher up are used, giving 0 to
        // 32767.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int run = 0; run < 60; ++run) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        // Runs 3, 7, 11 and so on up to 59 use LMTP, 15 of the 60, so the reading of one reply per
        // recipient meets the random input too.
        ch_->smtp = (run % 4 == 3) ? lmtp_crlf : smtp_crlf;
        submit({{"a@x.test", 4}, {"b@x.test", 8}, {"c@x.test", 4 | 16}});
        std::string bytes;
        // 2 to 15 words: the remainder is 0 to 13.
        const int lines = 2 + static_cast<int>(next() % 14);
        for (int i = 0; i < lines; ++i) bytes += vocabulary[next() % words];
        std::vector<size_t> cuts;
        // The cut positions rise by 1 to 40 bytes and stay inside the text, so no packet is empty
        // and a reply line may be split at any point.
        for (size_t at = 1 + next() % 40; at < bytes.size(); at += 1 + next() % 40) cuts.push_back(at);
        script(split(bytes, cuts));
        io_.writes.clear();
        // A run may leave its connection marked as open. Clearing the mark makes the next run open
        // again and begin with the greeting instead of RSET.
        ctx_->smtp_open_connection.length = 0;
        const rp_replyval r = dequeue(true);
        EXPECT_TRUE(r == SMTP_OK || smtp_failed(r) || r == SMTP_NOOP) << r;
        std::vector<int> seen(3, 0);
        for (const auto &file : files()) {
            const std::string content = orve_test::read_file(file);
            // The letter is matched together with the domain and the line end, so a recipient
            // counts where its address closes a line of the queue file. Each file adds at most one
            // per recipient.
            for (int k = 0; k < 3; ++k)
                if (content.find(std::string(1, static_cast<char>('a' + k)) + "@x.test\r\n") != std::string::npos)
                    ++seen[k];
        }
        // Zero is allowed as well as one, since a recipient that was delivered or returned is in
        // no file. Two would mean that it could be delivered twice.
        for (int k = 0; k < 3; ++k) EXPECT_LE(seen[k], 1) << "run " << run << " recipient " << k << " " << bytes;
        // The count has to be back at 0 whichever way the run ended; otherwise the state would
        // carry over into the next message handled with this context.
        EXPECT_EQ(ctx_->smtp_mm_running, 0) << "run " << run;
    }
}

// A server that offers this system's own XLOOP value: every recipient gets a notice (5.4.6),
// the file is finished; another value delivers.
TEST_F(ClientDequeueTest, LoopDetectedThroughXloop) {
    ch_->loopcheck = 1;
    vstring ours{};
    smtpc_loop_value(ctx_, &ours);
    ASSERT_EQ(ours.length, 32);
    // Both cases use the same script. In the first the EHLO reply alone decides and no MAIL FROM
    // is sent; in the second a value of the same length but other content must let the delivery go
    // on.
    for (const bool same : {true, false}) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        followups = {};
        submit({{"a@x.test", 4}, {"b@x.test", 4}});
        script({});
        io_.writes.clear();
        const std::string value = same ? text(ours) : std::string(32, 'A');
        io_.add_all({GREETING, "250-mx\r\n250-XLOOP " + value + "\r\n250 PIPELINING\r\n", "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
                     "250 queued\r\n", "221 bye\r\n"});
        EXPECT_EQ(dequeue(), SMTP_OK);
        EXPECT_TRUE(files().empty()) << same;
        EXPECT_EQ(followups.calls, same ? 1 : 0) << same;
        EXPECT_EQ(io_.written().find("MAIL FROM") == std::string::npos, same) << io_.written();
    }
}

TEST_F(ClientDequeueTest, DataRefusedReturnsTheGoodAndRequeuesTheRest) {
    ch_->notary = 0;
    submit({{"a@x.test", 4}, {"b@x.test", 4}});
    // The replies are MAIL 250, a 250, b 451 and DATA 554. The refusal of DATA concerns a, the one
    // accepted recipient, so a is returned; b was refused for now before DATA and must be tried
    // again.
    io_.add_all({GREETING, "250-mx\r\n250 PIPELINING\r\n", "250 ok\r\n250 ok\r\n451 4.3.0 later\r\n554 5.6.0 no\r\n",
                 "221 bye\r\n"});
    EXPECT_EQ(dequeue(), SMTP_OK);
    // Comparing the whole vector also shows that there is exactly one entry, so b is not in the
    // notice.
    EXPECT_EQ(followups.comments, std::vector<std::string>{"SMTP data accept failure has occurred"});
    const std::string json = queue_json();
    EXPECT_NE(json.find("\"address\": \"b@x.test\""), std::string::npos) << json;
    EXPECT_EQ(json.find("a@x.test"), std::string::npos) << json;
}

// ---- the steps on their own ----

TEST_F(ClientDequeueTest, EhloKeywords) {
    // The first line is the server's greeting and the last has no keyword, so two of the four
    // lines have something to store. SIZE and AUTH also show that the text after the keyword is
    // kept as its value, spaces included.
    std::string reply = "250-mx greets you\r\n250-SIZE 10000000\r\n250-AUTH PLAIN LOGIN\r\n250 \r\n";
    script({reply});
    EXPECT_EQ(check_ehlo(frame_.get()), 1);
    vstring v{};
    // Asked for in small letters while the reply has capitals, so the lookup must not depend on
    // case.
    EXPECT_TRUE(smtpc_offered(ctx_, "size"));
    vstring k = vs("SIZE");
    ASSERT_TRUE(get_option_string(&ctx_->smtp_ehlo_options, &k, &v));
    EXPECT_EQ(text(v), "10000000");
    k = vs("AUTH");
    ASSERT_TRUE(get_option_string(&ctx_->smtp_ehlo_options, &k, &v));
    EXPECT_EQ(text(v), "PLAIN LOGIN");
    EXPECT_FALSE(smtpc_offered(ctx_, "mx")) << "the greeting line stores nothing";
    EXPECT_FALSE(smtpc_offered(ctx_, "")) << "a bare 250 stores no keyword";
    // 250 lines keep 199 keywords.
    std::string many = "250-mx\r\n";
    // Adds K1 to K249 after the greeting line, 250 lines in all, and gives only the last one the
    // space that ends the reply. The greeting line takes one place of 200, so K199 is the last
    // keyword kept.
    for (int i = 1; i < 250; ++i) many += "250" + std::string(i == 249 ? " " : "-") + "K" + std::to_string(i) + "\r\n";
    script({many});
    EXPECT_EQ(check_ehlo(frame_.get()), 1);
    EXPECT_TRUE(smtpc_offered(ctx_, "K199"));
    EXPECT_FALSE(smtpc_offered(ctx_, "K200"));
    // check_ehlo() gives three answers: 1 for an accepted greeting, 0 for a refusal and -1 when no
    // reply comes.
    script({"550 5.5.1 no\r\n"});
    EXPECT_EQ(check_ehlo(frame_.get()), 0);
    script({});
    EXPECT_EQ(check_ehlo(frame_.get()), -1);
}

TEST_F(ClientDequeueTest, GreetingBannerChecks) {
    // The greeting steers whether EHLO is tried. "ESMTP" changes maybe to yes, "fire away" changes
    // it to no, and "qova" leaves it and sets a mark of its own. In the last row both words occur,
    // on two lines, and the first line decides.
    struct row {
        const char *greeting;
        yesnomaybe before, after;
        int32_t qova;
    } rows[] = {
        {"220 mx ESMTP ready\r\n", maybe, yes, 0},
        {"220 mx qova server\r\n", maybe, maybe, 1},
        {"220 mx fire away\r\n", maybe, no, 0},
        {"220-mx ESMTP\r\n220 fire away\r\n", maybe, yes, 0},
    };
    for (const row &r : rows) {
        script({r.greeting});
        // Both are results of the call as well as state it starts from, so they are set again in
        // each row; otherwise an answer from the row before could pass for this one.
        frame_->try_ehlo = r.before;
        ctx_->smtp_qova_found = 0;
        EXPECT_EQ(check_may_bounce(frame_.get(), "x", SMTPC_BANNER_CHECK, "initial status"), 1) << r.greeting;
        EXPECT_EQ(frame_->try_ehlo, r.after) << r.greeting;
        EXPECT_EQ(ctx_->smtp_qova_found, r.qova) << r.greeting;
    }
    script({"421 busy\r\n"});
    // The codes differ from those of check_ehlo(): with these flags a temporary reply gives -1 and
    // a missing reply gives 0.
    EXPECT_EQ(check_may_bounce(frame_.get(), "x", SMTPC_TEMPORARY_RETURNS, "initial status"), -1);
    script({});
    EXPECT_EQ(check_may_bounce(frame_.get(), "x", SMTPC_NO_REPLY_RETURNS, "initial status"), 0);
}

TEST_F(ClientDequeueTest, StartTlsDropsPlaintextAfterTheGoAhead) {
    ch_->tls = 1;
    ctx_->smtp_sd = -1;
    // The 554 comes in the same packet as the go-ahead, so it is already in the read buffer when
    // TLS is to begin. It was sent in clear and must not be taken for an answer given inside the
    // encrypted session, so the buffer has to be empty afterwards.
    script({"220 Go\r\n554 x\r\n"});
    EXPECT_EQ(check_starttls(frame_.get()), 0) << "no TLS on this transport; TLS only wanted";
    EXPECT_EQ(frame_->read_buffer.length, 0) << "the 554 sent in clear is gone";
    script({"454 4.7.0 not now\r\n"});
    // A server that declines gives 1 when TLS is only wanted, unlike the 0 above for TLS that
    // failed after the go-ahead.
    EXPECT_EQ(check_starttls(frame_.get()), 1);
    ch_->tls = 3;
    // With tls at 3 the same 454 ends the session instead of returning to the caller, and the 221
    // is there for the QUIT. The reply line then holds the reason.
    script({"454 4.7.0 not now\r\n", "221 bye\r\n"});
    EXPECT_TRUE(aborted([&] { check_starttls(frame_.get()); }));
    EXPECT_EQ(text(reply().rp_line), "TLS required for message transfer");
}

TEST_F(ClientDequeueTest, WtxtPieces) {
    // In the first row the limit is 10 and the text has 25 characters: 10 go on the first line,
    // then 7, 7 and 1, each after three blanks that count towards the limit. The byte count is the
    // text plus one line end, 25 + 2 = 27; the added dot, the blanks and the inner line ends are
    // not in it. The line count is the number of lines sent, 4.
    struct row {
        int32_t max;
        int32_t mode;
        std::string in;
        std::string out;
        uint32_t bytes, lines;
    } rows[] = {
        // The transparency dot is not counted in the line's length.
        {10, smtp_crlf, ".bcdefghijklmnopqrstuvwxy\n", "..bcdefghij\r\n   klmnopq\r\n   rstuvwx\r\n   y\r\n", 27, 4},
        {10, smtp_crlf, ".bcdefghij\n", "..bcdefghij\r\n", 12, 1},
        {0, smtp_crlf, "." + std::string(997, 'x') + "\n", ".." + std::string(997, 'x') + "\r\n", 1000, 1},
        {0, smtp_crlf, "." + std::string(998, 'x') + "\n",
         ".." + std::string(997, 'x') + "\r\n   " + std::string(1, 'x') + "\r\n", 1001, 2},
        // A limit above one write's length is held to it.
        {2000, smtp_crlf, std::string(1023, 'y') + "\n",
         std::string(1021, 'y') + "\r\n   " + std::string(2, 'y') + "\r\n", 1025, 2},
        {10, smtp_none, ".bcdefghi\n", ".bcdefghi\r\n", 11, 1},
        {-16, smtp_crlf, "abc\td\n", "abc     d\r\n", 7, 1},
        {10, smtp_crlf, "\n", "\r\n", 2, 1},
        {0, smtp_crlf, std::string(1000, 'x') + "\n",
         std::string(998, 'x') + "\r\n   " + std::string(2, 'x') + "\r\n", 1002, 2},
    };
    for (const row &r : rows) {
        // A limit of 0 gives lines of 998 characters, and 2000 is cut down to 1021. In the row
        // with -16 the tab is filled up to column 8: "abc" and five blanks, then "d".
        smtp_environment.max_line_length = r.max;
        ch_->smtp = r.mode;
        io_.writes.clear();
        ctx_->smtp_write_buffer.length = 0;
        // The counters add up over calls, so they start at 0 in each row and the expected values
        // are those of one line.
        ctx_->smtp_byte_count = ctx_->smtp_line_count = 0;
        ctx_->smtp_max_local_packet_size = 4096;
        bigvstring line{};
        orve::cs_set(&line, r.in.data(), static_cast<int32_t>(r.in.size()));
        EXPECT_EQ(smtp_wtxt(frame_.get(), &line), SMTP_OK);
        EXPECT_EQ(line.length, static_cast<int32_t>(r.in.size())) << "the length comes back";
        vstring dot{};
        initstrings(&dot, "");
        // smtp_wtxt() may leave its output in the write buffer. Writing an empty line with
        // regular_flush brings it out, at the price of one more line end, which is taken off
        // below.
        smtp_write(ctx_, &dot, regular_flush, 0, &ctx_->smtp_write_buffer, 1, orve_test::scripted_transport::write,
                   &ctx_->smtp_write_done);
        std::string w = io_.written();
        ASSERT_GE(w.size(), 2u);
        w.resize(w.size() - 2); // the empty flushing line
        EXPECT_EQ(w, r.out) << r.max;
        EXPECT_EQ(ctx_->smtp_byte_count, r.bytes) << r.max;
        EXPECT_EQ(ctx_->smtp_line_count, r.lines) << r.max;
    }
}

TEST_F(ClientDequeueTest, TickIdentifiers) {
    // The file holds the last number used, so 41 makes the first identifier 0042, written with
    // leading zeros to four digits. Eleven calls go on without a gap to 0052.
    orve_test::write_file(dir_ + "/smtp-tick.sequence", "41\n");
    std::vector<std::string> ids;
    for (int i = 0; i < 11; ++i) {
        vstring id{};
        cattickid(frame_.get(), &id);
        ids.push_back(text(id));
    }
    EXPECT_EQ(ids[0], "0042");
    EXPECT_EQ(ids[9], "0051");
    EXPECT_EQ(ids[10], "0052");
}

TEST_F(ClientDequeueTest, LmtpRepliesPerRecipient) {
    ch_->smtp = lmtp_crlf;
    submit({{"a@x.test", 4}, {"b@x.test", 4}, {"c@x.test", 4}});
    io_.add_all({"220 lmtp ready\r\n", "250-lmtp\r\n250 PIPELINING\r\n", "250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
                 "250 2.0.0 delivered\r\n452 4.2.2 full\r\n550 5.1.1 unknown\r\n", "221 bye\r\n"});
    EXPECT_EQ(dequeue(), SMTP_OK);
    EXPECT_NE(io_.written().find("LHLO "), std::string::npos);
    EXPECT_EQ(followups.calls, 1) << "a notice for the refused one, whatever it asked";
    const std::string json = queue_json();
    EXPECT_NE(json.find("b@x.test"), std::string::npos) << json;
    EXPECT_EQ(json.find("a@x.test"), std::string::npos) << json;
    EXPECT_EQ(json.find("c@x.test"), std::string::npos) << json;
}

TEST_F(ClientDequeueTest, LmtpReplyLostAfterAcceptanceRequeuesTheRest) {
    ch_->smtp = lmtp_crlf;
    submit({{"a@x.test", 0}, {"b@x.test", 0}});
    // The script ends after the answer for a. The one for b never comes, so b cannot be counted as
    // delivered, while a must not be sent again.
    io_.add_all({"220 lmtp ready\r\n", "250-lmtp\r\n250 PIPELINING\r\n", "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
                 "250 2.0.0 delivered\r\n"});
    EXPECT_EQ(dequeue(false), SMTP_OK);
    // a is delivered once; b waits in a new copy; the connection is gone.
    const std::string json = queue_json();
    EXPECT_NE(json.find("b@x.test"), std::string::npos) << json;
    EXPECT_EQ(json.find("a@x.test"), std::string::npos) << json;
    // The connection is closed although no_more was false, since a session that lost a reply
    // cannot be used for another message.
    EXPECT_EQ(io_.closes, 1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
}

} // namespace

// ---- against smtp-sink on loopback, over the default socket routines ----

#include "support/peer_process.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the same queue and checks as the scripted tests, but with a real server process on loopback
// and the default socket routines. submit(), files() and queue_json() are inherited; deliver()
// takes the place of dequeue().
class ClientSinkTest : public ClientDequeueTest {
  protected:
    void SetUp() override {
        ClientDequeueTest::SetUp();
        sink_ = orve_test::find_program("smtp-sink");
        if (sink_.empty()) GTEST_SKIP() << "no smtp-sink";
        suite_ = orve_test::make_suite_dir("sink");
        chmod(suite_.c_str(), 0777); // the sink runs as nobody when we are root
        route_to_loopback();
    }
    // Runs even when SetUp() ended early by skipping, so both members may still be unset. The
    // server is stopped before its directory is removed, because it writes its dump and log there.
    void TearDown() override {
        if (pid_ > 0) orve_test::stop_process(pid_);
        if (!suite_.empty()) orve_test::remove_tree(suite_);
        ClientDequeueTest::TearDown();
    }
    // Starts smtp-sink with the options on a free port; false when it does not come up.
    bool start(const std::vector<std::string> &options, const std::string &host = "127.0.0.1") {
        // pid_ holds one server at a time. A test that starts another has to stop the first and
        // set pid_ back to -1, or the old process is forgotten; -1 also keeps TearDown() from
        // stopping a process twice. The port found goes into the context, which is how the client
        // reaches this server.
        pid_ = orve_test::start_smtp_sink(sink_, options, dump(), host, suite_ + "/sink.log", &port_);
        if (pid_ > 0) ctx_->smtp_port = port_;
        return pid_ > 0;
    }
    std::string dump() const { return suite_ + "/dump"; }
    std::string dumped() const {
        // The sink appends after the transaction; give it a moment.
        std::string s;
        // Returns as soon as the dump has any content, or with an empty string when the time is
        // up, in which case the test's own search fails.
        orve_test::wait_until([&] {
            s = orve_test::read_file(dump());
            return !s.empty();
        }, 2000);
        return s;
    }
    rp_replyval deliver(bool no_more = true) {
        const auto f = files();
        vstring name = vs(f.empty() ? std::string("none") : f[0]);
        return smtpc_dequeue(&ctx_, &sctx_, &ch_, &name, no_more, 0, true, false, smtp_wqx_getmx, smtp_wqx_open,
                             smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
    }
    std::string sink_, suite_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// smtp-sink -8 offers no 8BITMIME: the 8-bit message arrives quoted-printable, and Python's
// email package reads back the text that was queued.
TEST_F(ClientSinkTest, EightBitArrivesConvertedWhereTheServerLacks8bitmime) {
    ASSERT_TRUE(start({"-8"}));
    ch_->eightbit = eight_negotiate;
    // The literal is split after \x9f because a hexadecimal escape takes in all hex digits that
    // follow, and the next letter is an e.
    submit({{"a@x.test", 4}}, {"Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n", "\n", "a plain line\n"});
    EXPECT_EQ(deliver(), SMTP_OK);
    EXPECT_TRUE(files().empty());
    const std::string d = dumped();
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << d;
    EXPECT_EQ(d.find("BODY=8BITMIME"), std::string::npos) << d;
    orve_test::write_file(suite_ + "/got.eml", d);
    std::string out;
    ASSERT_EQ(orve_test::run_command({"/usr/bin/python3", "-c",
                                      "import email,email.policy,sys\n"
                                      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
                                      "sys.stdout.write(m['Content-Transfer-Encoding'].lower()+'|'+"
                                      "m.get_payload(decode=True).decode('utf-8'))",
                                      suite_ + "/got.eml"},
                                     &out),
              0)
        << out;
    // the sink ends its dump with a line break of its own
    EXPECT_EQ(out, "quoted-printable|Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n\na plain line\n\n") << d;
}

TEST_F(ClientSinkTest, DeliversWithEnvelopeParametersAndUnchangedDotLines) {
    ASSERT_TRUE(start({"-h", "mx1.example.test"}));
    {
        // submit() is not used here because the original and the final address have to differ, so
        // that ORCPT shows one and RCPT TO the other.
        mm_context *m = nullptr;
        ASSERT_LT(mmc_sbinit(&m) & 0xff, 128);
        // The plus sign is the escape character in these parameters and must itself be written as
        // +2B. "e+1" therefore arrives as "e+2B1", and the original address "c+" as "c+2B".
        vstring from = vs("a@local.example"), envid = vs("e+1");
        ASSERT_LT(mmc_winit(m, chan("l").c_str(), &from, &envid) & 0xff, 128);
        m->mm_arguments.delivery_receipt = 4 | 16;
        vstring orig = vs("c+@x.test"), adr = vs("b@x.test");
        mmc_wadr(m, &orig, &adr);
        ASSERT_LT(m->mm_local_reply.rp_val & 0xff, 128);
        ASSERT_LT(mmc_waend(m) & 0xff, 128);
        // Lines of one dot, two dots and a dot with text. The client adds a dot to each and the
        // server takes it off again, so the dump must show them as queued; without the added dot
        // the first would end the message.
        for (const char *line : {"Subject: dots\n", "\n", ".\n", "..\n", ".x\n", "last\n"})
            mmc_charwtxt(m, line, static_cast<int32_t>(std::strlen(line)));
        ASSERT_LT(mmc_wtend(m) & 0xff, 128);
        mmc_sbend(&m);
    }
    EXPECT_EQ(deliver(), SMTP_OK);
    EXPECT_TRUE(files().empty());
    const std::string d = dumped();
    EXPECT_NE(d.find("X-Mail-Args: <a@local.example> ENVID=e+2B1"), std::string::npos) << d;
    EXPECT_EQ(d.find(" SIZE="), std::string::npos) << "the sink offers no SIZE";
    EXPECT_NE(d.find("X-Rcpt-Args: <b@x.test> NOTIFY=FAILURE,DELAY ORCPT=rfc822;c+2B@x.test"), std::string::npos)
        << d;
    EXPECT_NE(d.find("\n.\n..\n.x\nlast\n"), std::string::npos) << d;
}

TEST_F(ClientSinkTest, TwoMessagesOneConnection) {
    ASSERT_TRUE(start({"-c"}));
    submit({{"a@x.test", 4}});
    EXPECT_EQ(deliver(false), SMTP_OK);
    // A length above 0 marks a connection kept for the next message. After the second delivery,
    // which is the last, it must be 0 again.
    EXPECT_GT(ctx_->smtp_open_connection.length, 0);
    submit({{"b@x.test", 4}});
    EXPECT_EQ(deliver(true), SMTP_OK);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_TRUE(files().empty());
    const std::string d = dumped();
    EXPECT_NE(d.find("<a@x.test>"), std::string::npos) << d;
    EXPECT_NE(d.find("<b@x.test>"), std::string::npos) << d;
}

TEST_F(ClientSinkTest, RefusedEhloAndDroppedConnections) {
    // With -f the server refuses EHLO and with -q it drops the connection at that command without
    // a reply; in both cases the message still has to arrive. With -Q it answers RCPT with 421 and
    // closes, and with -r it greets with a temporary error; there the message stays queued with
    // the reason given.
    struct row {
        std::vector<std::string> options;
        bool delivered;
        const char *reason;
    } rows[] = {
        {{"-f", "EHLO"}, true, ""},
        {{"-q", "EHLO"}, true, ""},
        // The 421 that ends the session is the reason, not the DATA reply that never comes.
        {{"-Q", "RCPT"}, false, "a@x.test: smtp;421 4.0.0 Server closing connection"},
        {{"-r", "CONNECT"}, false, "Temporary error returned by SMTP partner."},
    };
    for (const row &r : rows) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        ASSERT_TRUE(start(r.options));
        submit({{"a@x.test", 4}});
        deliver();
        if (r.delivered) {
            EXPECT_TRUE(files().empty()) << r.options[1];
        } else {
            const std::string json = queue_json();
            EXPECT_NE(json.find(r.reason), std::string::npos) << r.options[1] << json;
        }
        EXPECT_EQ(ctx_->smtp_open_connection.length, 0) << r.options[1];
        // Each row needs a server with other options, so this one is stopped here; the -1 tells
        // TearDown() that nothing is left to stop.
        orve_test::stop_process(pid_);
        pid_ = -1;
    }
}

} // namespace

namespace {

// LMTP against aiosmtpd's LMTP class, one end-of-data reply line per recipient.
class ClientLmtpPeerTest : public ClientSinkTest {
  protected:
    bool start_lmtp(const std::vector<std::string> &replies) { return start_peer("lmtp_peer.py", replies); }
    // One of the aiosmtpd peers of tests/peers (PORT MESSAGES_FILE and the extra arguments) on a
    // free port, which becomes the port delivered to; false when it does not come up.
    bool start_peer(const std::string &script, const std::vector<std::string> &extra) {
        std::vector<std::string> arguments = {suite_ + "/messages"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The script gets the chosen port, then the file it records messages in, then the extra
        // arguments, which for the LMTP peer are its replies after the text.
        pid_ = orve_test::start_ready_peer({"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/" + script},
                                           arguments, suite_ + "/peer.log", &port_);
        if (pid_ > 0) ctx_->smtp_port = port_;
        return pid_ > 0;
    }
    static bool have_aiosmtpd() {
        std::string out;
        return orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, &out) == 0;
    }
};

TEST_F(ClientLmtpPeerTest, DeliveredRequeuedAndRefused) {
    std::string out;
    if (orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, &out) != 0)
        GTEST_SKIP() << "no aiosmtpd";
    ch_->smtp = lmtp_crlf;
    ch_->notary = 0; // aiosmtpd refuses every MAIL and RCPT parameter it does not know
    // The replies are given out in recipient order, so a is delivered, b is put off and c is
    // refused.
    ASSERT_TRUE(start_lmtp({"250 2.1.5 delivered", "452 4.2.2 mailbox full", "550 5.1.1 no such user"}));
    submit({{"a@x.test", 4}, {"b@x.test", 4}, {"c@x.test", 4}});
    EXPECT_EQ(deliver(), SMTP_OK);
    // One notice ("LMTP transmission failure has occurred") for c, a new copy for b.
    EXPECT_EQ(followups.calls, 1);
    EXPECT_EQ(followups.comments, std::vector<std::string>{"LMTP transmission failure has occurred"});
    const std::string json = queue_json();
    EXPECT_NE(json.find("\"address\": \"b@x.test\""), std::string::npos) << json;
    EXPECT_EQ(json.find("a@x.test"), std::string::npos) << json;
    EXPECT_EQ(json.find("c@x.test"), std::string::npos) << json;
    const std::string got = orve_test::read_file(suite_ + "/messages");
    // The three recipients must be in one recorded transaction, not in three messages of one
    // recipient each.
    EXPECT_NE(got.find("RCPT a@x.test b@x.test c@x.test"), std::string::npos) << got;
    EXPECT_NE(got.find("first line"), std::string::npos) << got;
}

// The LMTP refusal after the text honours NOTIFY=NEVER as well: no notice, and the message is
// done.
TEST_F(ClientLmtpPeerTest, RefusedAfterTheTextWithNotifyNeverGetsNoNotice) {
    if (!have_aiosmtpd()) GTEST_SKIP() << "no aiosmtpd";
    ch_->smtp = lmtp_crlf;
    ch_->notary = 0; // aiosmtpd refuses every MAIL and RCPT parameter it does not know
    ASSERT_TRUE(start_lmtp({"550 5.1.1 no such user"}));
    submit({{"a@x.test", 0}});
    EXPECT_EQ(deliver(), SMTP_OK);
    EXPECT_EQ(followups.calls, 0);
    EXPECT_TRUE(files().empty()) << queue_json();
}

// aiosmtpd refusing RCPT for the "no" addresses: a refused recipient that asked for no notice
// (NOTIFY=NEVER, no notice bit) gets none; one that asked for failure notices gets its entry.
TEST_F(ClientLmtpPeerTest, RefusedRcptWithNotifyNeverGetsNoNotice) {
    if (!have_aiosmtpd()) GTEST_SKIP() << "no aiosmtpd";
    struct row {
        // In the first row no.a is refused silently, no.b gets the one notice entry and c is
        // delivered. In the last row no recipient is accepted and no notice is wanted, and the
        // file must still be finished and not kept.
        std::vector<std::pair<std::string, int32_t>> rcpts;
        int notices;
        std::vector<std::string> statuses;
    } rows[] = {
        {{{"no.a@x.test", 0}, {"no.b@x.test", 4}, {"c@x.test", 4}}, 1, {"5.0.0"}}, // no ENHANCEDSTATUSCODES
        {{{"no.a@x.test", 0}, {"c@x.test", 4}}, 0, {}},
        {{{"no.a@x.test", 0}}, 0, {}},
    };
    ASSERT_TRUE(start_peer("refusing_peer.py", {}));
    for (const row &r : rows) {
        SCOPED_TRACE(r.rcpts.size());
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        followups = {};
        submit(r.rcpts);
        EXPECT_EQ(deliver(), SMTP_OK);
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(followups.calls, r.notices);
        EXPECT_EQ(followups.statuses, r.statuses);
    }
    // One peer serves all rows, so its file holds the recipients of the whole test. Refused
    // addresses were never accepted and so must not be recorded.
    const std::string got = orve_test::read_file(suite_ + "/messages");
    EXPECT_NE(got.find("RCPT c@x.test\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("no."), std::string::npos) << got;
}

} // namespace

#include "net/wqx_mx.h"
#include "support/dnsmasq_fixture.h"

namespace {

// MX lists from dnsmasq: the first host refuses, the second takes the message.
TEST_F(ClientSinkTest, MxListTriesTheNextHost) {
    // In the first row mx1 resolves to a loopback address where nothing listens, so the second
    // host has to take the message. In the second row the server listens on the address given as
    // the first MX entry, and the message must go there.
    struct row {
        std::string mx1, mx2, listen, want_host;
    } rows[] = {
        {"mx1.x.test", "mx2.x.test", "127.0.0.1", "mx2.x.test"},
        // A 0 element keeps the entry a host name (no literal); its address is the same.
        {"127.0.0.2", "mx2.x.test", "127.0.0.2", "127.0.0.2"},
    };
    for (const row &r : rows) {
        std::string why;
        // The host's own name (the MX lookup asks for it) is answered at once.
        char self[256] = "localhost";
        // One byte less than the array is offered, so the zero byte from the initialiser stays at
        // the end even if a long name is cut.
        gethostname(self, sizeof self - 1);
        auto dns = orve_test::dnsmasq_server::start({"--local=/" + std::string(self) + "/", "--mx-host=x.test," + r.mx1 + ",10", "--mx-host=x.test," + r.mx2 + ",20",
                                                     "--address=/mx1.x.test/127.0.0.3",
                                                     "--address=/mx2.x.test/127.0.0.1", "--server=127.0.0.1#1"},
                                                    &why);
        if (!dns) GTEST_SKIP() << why;
        dns->point_resolver();
        ASSERT_TRUE(start({}, r.listen));
        // With no routing system set and mx at mxyes, the hosts come from the MX list that dnsmasq
        // serves for x.test. The lookup mode is a setting of the process, so it is saved and put
        // back at the end of the row.
        ctx_->smtp_routing_system.length = 0;
        ch_->mx = mxyes;
        const int saved_mode = os_domain_mx;
        wqx_domain_mx(1);
        ctx_->smtp_log_connection = 2;
        const std::string log = dir_ + "/conn.log";
        std::remove(log.c_str());
        setenv("ORVE_PRIMARY_LOG", log.c_str(), 1);
        log_close_log_files();
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        submit({{"a@x.test", 4}});
        EXPECT_EQ(deliver(), SMTP_OK) << r.mx1 << queue_json();
        EXPECT_TRUE(files().empty()) << r.mx1;
        // Closed before it is read, so that the records written during the delivery are in the
        // file.
        log_close_log_files();
        unsetenv("ORVE_PRIMARY_LOG");
        const std::string records = orve_test::read_file(log);
        if (r.mx1 == "mx1.x.test") {
            // The record marked Y belongs to the attempt at the first host and the one marked O to
            // the connection that was made, so Y must stand before O.
            const size_t y = records.find(" Y TCP"), o = records.find(" O TCP");
            EXPECT_NE(y, std::string::npos) << records;
            EXPECT_NE(o, std::string::npos) << records;
            EXPECT_LT(y, o) << records;
        }
        EXPECT_NE(records.find("SMTP/x.test/" + r.want_host), std::string::npos) << records;
        wqx_domain_mx(saved_mode);
        orve_test::stop_process(pid_);
        pid_ = -1;
    }
}

} // namespace

#include "os/configmsg.h"
#include "net/wqx_tls.h"

namespace {

// STARTTLS against aiosmtpd with certificates of a test CA made for the run. TLS is set up
// once per process, so the deliveries run in a child.
class ClientTlsTest : public ClientLmtpPeerTest {
  protected:
    // Makes a CA key and certificate, then for each name a key, a signing request and a
    // certificate signed by that CA. The host name goes into subjectAltName through an extension
    // file, as that is where names are compared. Returns false at the first command that fails.
    bool make_certificates() {
        std::string out;
        const std::string d = suite_ + "/";
        if (orve_test::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-subj", "/CN=Test CA",
                                    "-days", "2"},
                                   &out) != 0)
            return false;
        for (const std::string name : {"mx1.example.test", "other.example.test", "ip.example.test"}) {
            // ip.example.test names the loopback address as well, for deliveries to [127.0.0.1].
            orve_test::write_file(d + name + ".ext", "subjectAltName=DNS:" + name +
                                                         (name == "ip.example.test" ? ",IP:127.0.0.1\n" : "\n"));
            if (orve_test::run_command({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + name + ".key", "-out",
                                        d + name + ".csr", "-subj", "/CN=" + name},
                                       &out) != 0 ||
                orve_test::run_command({"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem", "-CAkey",
                                        d + "ca.key", "-CAcreateserial", "-out", d + name + ".pem", "-days", "2",
                                        "-extfile", d + name + ".ext"},
                                       &out) != 0)
                return false;
            chmod((d + name + ".key").c_str(), 0644);
        }
        return true;
    }
    // The peer with the certificate; with `login` ("user password") it offers AUTH after STARTTLS.
    pid_t start_tls_peer(const std::string &cert, int *port, const std::vector<std::string> &login = {}) {
        // A port found free can be taken by another process before the peer binds it, so up to
        // five ports are tried. The peer counts as started once its log says "ready". The process
        // number is returned and not kept in pid_, so the caller has to stop the peer itself.
        for (int attempt = 0; attempt < 5; ++attempt) {
            *port = orve_test::free_loopback_port();
            const std::string log = suite_ + "/" + cert + ".log";
            std::vector<std::string> argv = {"/usr/bin/python3", ORVE_FIXTURES "/../peers/tls_peer.py",
                                             std::to_string(*port), suite_ + "/" + cert + ".pem",
                                             suite_ + "/" + cert + ".key", suite_ + "/" + cert + ".messages"};
            argv.insert(argv.end(), login.begin(), login.end());
            const pid_t pid = orve_test::spawn_process(argv, log);
            if (pid > 0 &&
                orve_test::wait_until([&] { return orve_test::read_file(log).find("ready") != std::string::npos; }, 5000))
                return pid;
            if (pid > 0) orve_test::stop_process(pid);
        }
        return -1;
    }
};

TEST_F(ClientTlsTest, StartTlsWithVerifiedAndUnverifiedCertificates) {
    std::string out;
    if (orve_test::find_program("openssl").empty()) GTEST_SKIP() << "no openssl";
    if (orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, &out) != 0) GTEST_SKIP() << "no aiosmtpd";
    ASSERT_TRUE(make_certificates());
    std::string verified;
    // Checks with openssl alone that the certificate is good for the loopback address. If a
    // delivery to the literal fails later, the certificate has been ruled out as the cause.
    ASSERT_EQ(orve_test::run_command({"openssl", "verify", "-CAfile", suite_ + "/ca.pem", "-verify_ip", "127.0.0.1",
                                      suite_ + "/ip.example.test.pem"},
                                     &verified),
              0)
        << verified;
    int mx1_port = 0, other_port = 0, ip_port = 0;
    const pid_t mx1 = start_tls_peer("mx1.example.test", &mx1_port);
    const pid_t other = start_tls_peer("other.example.test", &other_port);
    const pid_t ip = start_tls_peer("ip.example.test", &ip_port);
    ASSERT_GT(mx1, 0);
    ASSERT_GT(other, 0);
    ASSERT_GT(ip, 0);
    std::string why;
    auto dns = orve_test::dnsmasq_server::start({"--address=/mx1.example.test/127.0.0.1", "--server=127.0.0.1#1"}, &why);
    if (!dns) GTEST_SKIP() << why;
    dns->point_resolver();
    file("store.conf", "tls.smtp.certificate = " + suite_ + "/mx1.example.test.pem\ntls.smtp.key = " + suite_ +
                           "/mx1.example.test.key\ntls.smtp.ca_file = " + suite_ + "/ca.pem\n");
    const std::string log = dir_ + "/conn.log";
    ch_->notary = 0; // aiosmtpd refuses the DSN parameters
    struct row {
        uint8_t tls;
        int32_t ignore;
        int port;
        bool delivered;
        const char *host = "mx1.example.test";
    } rows[] = {
        {1, 3, mx1_port, true},     // wanted, certificate not checked
        {3, 1, other_port, false},  // required and checked: the name is another
        {3, 3, other_port, true},   // required, not checked
        {3, 1, mx1_port, true},     // required and checked: chain and name good
        // An address literal is checked as the address: a certificate naming IP:127.0.0.1
        // passes, one naming only a host does not.
        {3, 1, ip_port, true, "[127.0.0.1]"},
        {3, 1, mx1_port, false, "[127.0.0.1]"},
    };
    // The child works on its own copy of the memory, so nothing it changes in the context or the
    // follow-up record is seen here. Its outcome comes back as the return value, and the files it
    // and the peers wrote are read afterwards. 0 means each row came out as expected, and 100 that
    // TLS could not be set up.
    const int status = orve_test::run_in_child([&] {
        wqx_free_configmsg();
        setenv("ORVE_PRIMARY_LOG", log.c_str(), 1);
        ctx_->smtp_log_connection = 2;
        ctx_->smtp_tls_context = wqx_tls_init();
        if (ctx_->smtp_tls_context != 0) return 100;
        int bad = 0;
        for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
            const row &r = rows[i];
            std::error_code ec;
            for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
            ch_->tls = r.tls;
            ctx_->smtp_tls_ignore_bad_cert = r.ignore;
            ctx_->smtp_port = r.port;
            // The host is set for each row, as a name or as a bracketed address, because this is
            // what the certificate is compared with.
            initstrings(&ctx_->smtp_routing_system, r.host);
            submit({{"a@x.test", 4}});
            deliver();
            const bool delivered = files().empty();
            if (delivered != r.delivered) bad |= 1 << i;
            if (!r.delivered && queue_json().find("TLS negotiation has failed, status = -1") == std::string::npos)
                bad |= 1 << (8 + i);
        }
        log_close_log_files();
        return bad;
    });
    EXPECT_EQ(status, 0);
    orve_test::stop_process(mx1);
    orve_test::stop_process(other);
    orve_test::stop_process(ip);
    EXPECT_NE(orve_test::read_file(suite_ + "/ip.example.test.messages").find("RCPT a@x.test tls=True"),
              std::string::npos);
    const std::string m = orve_test::read_file(suite_ + "/mx1.example.test.messages");
    // The greeting is repeated over TLS, and the message goes over TLS.
    EXPECT_NE(m.find("EHLO tls=False\nEHLO tls=True\n"), std::string::npos) << m;
    EXPECT_NE(m.find("RCPT a@x.test tls=True"), std::string::npos) << m;
    // RCPT must not directly follow a command that was received in clear.
    EXPECT_EQ(m.find("tls=False\nRCPT"), std::string::npos) << m;
    const std::string records = orve_test::read_file(log);
    EXPECT_NE(records.find("/TLS-"), std::string::npos) << records;
}

} // namespace

#include "support/smtp_listener.h"

namespace {

// Against this system's own server: the same greeting name makes the same XLOOP value, and
// the message comes back to its sender with 5.4.6; a server of another name is no loop.
TEST_F(ClientSinkTest, LoopWithOurOwnServer) {
    smtp_set_clock(nullptr, 1); // time-outs in seconds
    ch_->loopcheck = 1;
    // The loop value depends on the banner name. In the first pass both sides are called mx.test
    // and the client must see its own value; in the second the server is other.test and the
    // message is accepted.
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "same name" : "other name");
        smtp_context *server = nullptr;
        smtpc_init(&server, chan("tcp_local").c_str(), 0);
        initstrings(&server->smtp_banner_host, same ? "mx.test" : "other.test");
        initstrings(&ctx_->smtp_banner_host, "mx.test");
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        followups = {};
        {
            // The listener is given the address of this variable and the server context, so both
            // must outlive it. The inner block ends the listener before smtpc_end() disposes of
            // the context.
            mm_channel *server_channel = ch_;
            orve_test::smtp_listener l(server, &server_channel);
            ASSERT_GT(l.port(), 0);
            ctx_->smtp_port = l.port();
            submit({{"a@x.test", 4}});
            deliver();
            l.stop();
        }
        // The text of the notice is looked for, not the number of follow-up calls, so that other
        // submissions do not matter here.
        const bool loop = std::find(followups.comments.begin(), followups.comments.end(),
                                    "SMTP client-server loop detected") != followups.comments.end();
        EXPECT_EQ(loop, same);
        // Not checked for the other name: the server accepts the message there and puts its own
        // copy into the same channel's queue.
        if (same) { EXPECT_TRUE(files().empty()); }
        smtpc_end(&server);
    }
}

} // namespace

#include "support/sasl_workplace.h"

#include <sasl/sasl.h>
#include <sasl/saslutil.h>

namespace {

std::string base64(const std::string &raw) {
    // Base64 turns 3 bytes into 4 characters and a closing zero is added, so the buffer is enough
    // for input of up to 1533 bytes. n is the length without that zero.
    char out[2048];
    unsigned n = 0;
    sasl_encode64(raw.data(), static_cast<unsigned>(raw.size()), out, sizeof out, &n);
    return std::string(out, n);
}

// The client's AUTH exchange over the real SASL client library. The scripted rows use the
// CRAM-MD5 example of RFC 2195 (user tim); the loopback rows this system's own server with a
// sasldb made by saslpasswd2.
class ClientAuthTest : public ClientSinkTest {
  protected:
    void SetUp() override {
        ClientSinkTest::SetUp();
        // GTEST_SKIP() in the base class returns only from the base class's SetUp(), so without
        // this line the setup would go on after a skip.
        if (IsSkipped()) return;
        if (!orve_test::sasl_plugins_present()) GTEST_SKIP() << "the Debian SASL plug-ins are not installed";
        if (orve_test::find_program("saslpasswd2").empty()) GTEST_SKIP() << "no saslpasswd2 (sasl2-bin)";
        db_ = dir_ + "/sasldb2";
        ASSERT_TRUE(orve_test::add_sasl_user(db_, "alice", "secret"));
        file("store.conf", orve_test::sasl_store_text(db_));
        orve_test::open_sasl_store(dir_ + "/store.conf");
        // May and must together: the client uses AUTH where it can, and a message is not sent over
        // a session without a successful login.
        ch_->sasl = MM_SASL_CLIENT_MAY | MM_SASL_CLIENT_MUST;
    }
    void TearDown() override {
        wqx_free_configmsg();
        ClientSinkTest::TearDown();
    }
    void credentials(const char *user, const char *password) {
        initstrings(&ctx_->smtp_sasl_username, user);
        initstrings(&ctx_->smtp_sasl_password, password);
    }
    // The queue to this system's own server on loopback, on the same channel.
    void deliver_to_own_server() {
        smtp_context *server = nullptr;
        smtpc_init(&server, chan("tcp_local").c_str(), 0);
        initstrings(&server->smtp_banner_host, "mx.test");
        initstrings(&ctx_->smtp_banner_host, "client.test");
        {
            mm_channel *server_channel = ch_;
            orve_test::smtp_listener l(server, &server_channel);
            ASSERT_GT(l.port(), 0);
            ctx_->smtp_port = l.port();
            deliver();
            l.stop();
        }
        smtpc_end(&server);
    }
    std::string db_;
};

constexpr const char *CRAM_CHALLENGE = "<1896.697170952@postoffice.reston.mci.net>";

TEST_F(ClientAuthTest, ScriptedExchanges) {
    credentials("tim", "tanstaaftanstaaf");
    const std::string challenge = "334 " + base64(CRAM_CHALLENGE) + "\r\n";
    // A CRAM-MD5 response is the user name, a blank and the keyed MD5 digest of the challenge in
    // hex, with the password as the key. With a fixed challenge the response is fixed too and can
    // be compared as text.
    const std::string cram_response = base64("tim b913a602c7eda7a495b4e6e7334d3890") + "\r\n";
    // The written text is searched for as one piece, so it also says what follows directly: after
    // an accepted login MAIL FROM, after a refused one QUIT. The replies start with the answer to
    // AUTH, or to QUIT in the two rows where no AUTH is sent.
    struct row {
        const char *name;
        std::string ehlo;
        std::vector<std::string> replies; // after EHLO
        bool delivered;
        std::string written;              // must be on the wire
        std::string reason;               // the queue file's reason when not delivered
    } rows[] = {
        {"accepted", "250-mx.x.test\r\n250 AUTH CRAM-MD5\r\n",
         {challenge, "235 2.7.0 Authentication successful\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
          "250 queued\r\n", "221 bye\r\n"},
         true, "AUTH CRAM-MD5\r\n" + cram_response + "MAIL FROM:", ""},
        {"refused", "250-mx.x.test\r\n250 AUTH CRAM-MD5\r\n",
         {challenge, "535 5.7.8 Bad username or password\r\n", "221 bye\r\n"}, false, cram_response + "QUIT",
         "SASL required for message transfer"},
        {"reply lost", "250-mx.x.test\r\n250 AUTH CRAM-MD5\r\n", {challenge}, false, cram_response,
         "accumulated AUTH response expected"},
        // A challenge the mechanism cannot take is cancelled with "*".
        {"bad challenge", "250-mx.x.test\r\n250 AUTH CRAM-MD5\r\n",
         {"334 !!!\r\n", "501 5.7.0 cancelled\r\n", "221 bye\r\n"}, false, "AUTH CRAM-MD5\r\n*\r\nQUIT",
         "SASL required for message transfer"},
        // Mechanisms that send the password in the clear are not used without TLS.
        {"plaintext only", "250-mx.x.test\r\n250 AUTH PLAIN LOGIN\r\n", {"221 bye\r\n"}, false, "QUIT",
         "SASL required for message transfer"},
        {"no AUTH offered", "250 mx.x.test\r\n", {"221 bye\r\n"}, false, "QUIT", "SASL required for message transfer"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        // A session that ended with a lost reply or a refusal must not be taken up by the next
        // row, so the mark is cleared and the scripted handle set again.
        ctx_->smtp_open_connection.length = 0;
        sctx_ = io_.scontext();
        submit({{"a@x.test", 4}});
        script({});
        io_.writes.clear();
        io_.add_all({GREETING, r.ehlo});
        io_.add_all(r.replies);
        dequeue();
        const std::string w = io_.written();
        EXPECT_EQ(files().empty(), r.delivered) << w;
        EXPECT_NE(w.find(r.written), std::string::npos) << w;
        if (!r.delivered) {
            EXPECT_EQ(w.find("MAIL FROM"), std::string::npos) << w;
            const std::string json = queue_json();
            EXPECT_NE(json.find(r.reason), std::string::npos) << json;
        }
        // The general check above would also pass if AUTH had been sent before QUIT, so this row
        // checks separately that no login was tried.
        if (std::string(r.name) == "plaintext only") { EXPECT_EQ(w.find("AUTH"), std::string::npos) << w; }
        EXPECT_EQ(ctx_->smtp_sasl_client_context, nullptr) << "disposed with the connection";
        EXPECT_EQ(ctx_->smtp_sasl_client_done, 0);
    }
}

// Over an encrypted session PLAIN may be used; the traced run shows the mechanism but neither
// the response nor the password.
TEST_F(ClientAuthTest, PlainOverTlsIsNotTraced) {
    credentials("tim", "tanstaaftanstaaf");
    ch_->master_debug = 1;
    capture_trace();
    submit({{"a@x.test", 4}});
    script({});
    io_.writes.clear();
    ctx_->smtp_tls_done = 1; // as after STARTTLS
    // The length is given because the text begins with a zero byte, where a plain C string would
    // end. It is 1 + 3 + 1 + 16 = 21: an empty authorization name, "tim" and the password, with
    // zero bytes before the last two.
    const std::string response = base64(std::string("\0tim\0tanstaaftanstaaf", 21));
    io_.add_all({GREETING, "250-mx.x.test\r\n250 AUTH PLAIN\r\n", "235 2.7.0 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                 "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    dequeue();
    EXPECT_TRUE(files().empty());
    // The response goes on the AUTH line itself, so the server has no challenge to send and the
    // script goes straight from EHLO to 235.
    EXPECT_NE(io_.written().find("AUTH PLAIN " + response + "\r\n"), std::string::npos) << io_.written();
    const std::string t = trace_text();
    // This must be found, or the two checks after it would pass on an empty trace.
    EXPECT_NE(t.find("Authenticating with PLAIN"), std::string::npos) << t;
    EXPECT_EQ(t.find(response), std::string::npos) << t;
    EXPECT_EQ(t.find("tanstaaf"), std::string::npos) << t;
}

// A server that challenges without end gets a "*" after a bounded number of rounds.
TEST_F(ClientAuthTest, EndlessChallengesAreCancelled) {
    credentials("tim", "tanstaaftanstaaf");
    ch_->sasl = MM_SASL_CLIENT_MAY; // not required: the message goes without authentication
    submit({{"a@x.test", 4}});
    script({});
    io_.writes.clear();
    io_.add_all({GREETING, "250-mx.x.test\r\n250 AUTH CRAM-MD5\r\n"});
    // Many more challenges than the client should answer. Those left over become answers to its
    // later commands, so the test looks at the cancelling line and the number of lines written,
    // not at whether the message was delivered.
    for (int i = 0; i < 40; ++i) io_.add_all({"334 " + base64(CRAM_CHALLENGE) + "\r\n"});
    io_.add_all({"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    dequeue();
    const std::string w = io_.written();
    const size_t star = w.find("\r\n*\r\n");
    ASSERT_NE(star, std::string::npos) << w;
    // The whole session, with the cancelled exchange in it, must stay under 30 lines although 40
    // challenges are waiting.
    EXPECT_LT(std::count(w.begin(), w.end(), '\n'), 30) << w;
}

// Against this system's own server on loopback: CRAM-MD5 with the right password delivers,
// a wrong one leaves the message queued.
TEST_F(ClientAuthTest, OwnServerWithSasldbUser) {
    ASSERT_EQ(orve_test::start_sasl_server(), SASL_OK);
    smtp_set_clock(nullptr, 1); // time-outs in seconds
    // Client and server use the same channel here, so the settings for both roles have to be on
    // together.
    ch_->sasl = MM_SASL_CLIENT_MAY | MM_SASL_CLIENT_MUST | MM_SASL_SERVER_MAY;
    ch_->notary = 0;
    struct row {
        const char *password;
        bool delivered;
    } rows[] = {{"secret", true}, {"wrong", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.password);
        credentials("alice", r.password);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        submit({{"a@x.test", 4}});
        ASSERT_EQ(files().size(), 1u);
        // Kept because the queue holds one file after either row. Only the name tells whether it
        // is still the client's message or the copy made by the server.
        const std::string queued = files().front();
        deliver_to_own_server();
        const auto now = files();
        ASSERT_EQ(now.size(), 1u);
        if (r.delivered) {
            // The server's copy of the message, which names the authenticated sender.
            EXPECT_NE(now[0], queued);
            const std::string copy = orve_test::read_file(now[0]);
            EXPECT_NE(copy.find("alice"), std::string::npos) << copy;
        } else {
            EXPECT_NE(queue_json().find("SASL required for message transfer"), std::string::npos);
        }
    }
}

// The client's login to this system's own server with every debug and trace switch on, at both
// ends and on the sockets: the message is delivered, and neither the password nor its base64
// form is in the trace or in any file the run wrote (the sasldb and store are the test's own).
TEST_F(ClientAuthTest, TheLoginLeavesNoSecretInTracesOrFiles) {
    ASSERT_EQ(orve_test::start_sasl_server(), SASL_OK);
    ASSERT_TRUE(orve_test::add_sasl_user(db_, "bob", "Very-Secret-97"));
    smtp_set_clock(nullptr, 1);
    ch_->sasl = MM_SASL_CLIENT_MAY | MM_SASL_CLIENT_MUST | MM_SASL_SERVER_MAY;
    ch_->notary = 0;
    ch_->master_debug = 1;
    ch_->slave_debug = 1;
    credentials("bob", "Very-Secret-97");
    capture_trace();
    const auto saved_env = os_environment;
    os_environment.debug_tcp = 1;
    os_environment.trace_level = 2;
    os_environment.debug = 1;
    // Taken before the message is written and handed to secrets_in_files() below, so that the
    // search can be tied to files from this run.
    const auto started = std::filesystem::file_time_type::clock::now();
    submit({{"a@x.test", 4}});
    ASSERT_EQ(files().size(), 1u);
    const std::string queued = files().front();
    deliver_to_own_server();
    os_environment.debug_tcp = saved_env.debug_tcp;
    os_environment.trace_level = saved_env.trace_level;
    os_environment.debug = saved_env.debug;
    ASSERT_EQ(files().size(), 1u);
    EXPECT_NE(files()[0], queued) << "delivered: the server's copy replaced the client's";
    const std::string t = trace_text();
    // Shows that the login was traced at all; an empty trace would satisfy the search for the
    // secrets without proving anything.
    EXPECT_NE(t.find("AUTH"), std::string::npos) << t;
    const std::vector<std::string> secrets = {"Very-Secret-97", base64("Very-Secret-97"),
                                              base64(std::string("\0bob\0Very-Secret-97", 20))};
    for (const std::string &secret : secrets) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in\n" << t;
    EXPECT_EQ(secrets_in_files(dir_, started, secrets, {"sasldb2", "store.conf"}), "");
}

} // namespace

namespace {

// aiosmtpd with an authenticator that offers PLAIN and LOGIN only after STARTTLS: the client
// authenticates over TLS, and without TLS the requirement keeps the message queued.
TEST_F(ClientTlsTest, AuthOverTlsWithAiosmtpd) {
    std::string out;
    if (orve_test::find_program("openssl").empty()) GTEST_SKIP() << "no openssl";
    if (orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, &out) != 0) GTEST_SKIP() << "no aiosmtpd";
    if (!orve_test::sasl_plugins_present()) GTEST_SKIP() << "the Debian SASL plug-ins are not installed";
    ASSERT_TRUE(make_certificates());
    int port = 0;
    // The two extra arguments make the peer ask for this login. The password contains a blank, so
    // it also shows that the value is passed on whole.
    const pid_t peer = start_tls_peer("mx1.example.test", &port, {"carol", "pa55 word"});
    ASSERT_GT(peer, 0);
    file("store.conf", orve_test::sasl_store_text(dir_ + "/sasldb2",
                                                  "tls.smtp.certificate = " + suite_ + "/mx1.example.test.pem\n" +
                                                      "tls.smtp.key = " + suite_ + "/mx1.example.test.key\n" +
                                                      "tls.smtp.ca_file = " + suite_ + "/ca.pem\n"));
    ch_->notary = 0;
    ch_->sasl = MM_SASL_CLIENT_MAY | MM_SASL_CLIENT_MUST;
    ctx_->smtp_port = port;
    ctx_->smtp_tls_ignore_bad_cert = 3;
    // The rows are a good login over TLS, a wrong password over TLS, and the good password with
    // TLS off. In the last the peer offers no AUTH, so the requirement cannot be met and the
    // message has to stay.
    struct row {
        uint8_t tls;
        const char *password;
        bool delivered;
    } rows[] = {{1, "pa55 word", true}, {1, "wrong", false}, {0, "pa55 word", false}};
    smtp_set_clock(nullptr, 1); // time-outs in seconds
    const int status = orve_test::run_in_child([&] {
        orve_test::open_sasl_store(dir_ + "/store.conf");
        ctx_->smtp_tls_context = wqx_tls_init();
        if (ctx_->smtp_tls_context != 0) return 100;
        int bad = 0;
        for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
            const row &r = rows[i];
            std::error_code ec;
            for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
            ch_->tls = r.tls;
            initstrings(&ctx_->smtp_sasl_username, "carol");
            initstrings(&ctx_->smtp_sasl_password, r.password);
            submit({{"a@x.test", 4}});
            deliver();
            // Each row has a bit of its own for a wrong outcome, and another, four places higher,
            // for a missing reason. A status of 2 means that row 1 was wrongly delivered, and 64
            // that the reason was missing in row 2.
            if (files().empty() != r.delivered) bad |= 1 << i;
            if (!r.delivered && queue_json().find("SASL required for message transfer") == std::string::npos)
                bad |= 16 << i;
        }
        wqx_free_configmsg();
        return bad;
    });
    EXPECT_EQ(status, 0);
    orve_test::stop_process(peer);
    const std::string m = orve_test::read_file(suite_ + "/mx1.example.test.messages");
    // One good and one bad login, both over TLS; the message of the good one.
    EXPECT_NE(m.find(" carol ok\nRCPT a@x.test tls=True"), std::string::npos) << m;
    EXPECT_NE(m.find(" carol bad\n"), std::string::npos) << m;
}

} // namespace

namespace {

// smtp-sink refusing RCPT with 500 (and announcing no PIPELINING): the client asks again
// without the ORCPT parameter (NOTIFY stays), and the second refusal returns the recipient to
// the sender.
TEST_F(ClientSinkTest, RefusedRcptIsRetriedWithoutDsnParameters) {
    ASSERT_TRUE(start({"-v", "-f", "RCPT"}));
    mm_context *m = nullptr;
    ASSERT_LT(mmc_sbinit(&m) & 0xff, 128);
    vstring from = vs("a@local.example"), envid = vs("e1");
    ASSERT_LT(mmc_winit(m, chan("l").c_str(), &from, &envid) & 0xff, 128);
    m->mm_arguments.delivery_receipt = 4;
    for (const char *adr : {"b@x.test", "d@x.test"}) {
        // The original address has a plus sign in front of the final one, so ORCPT differs from
        // the recipient and shows the +2B form.
        vstring orig = vs(std::string("c+") + adr), a = vs(adr);
        mmc_wadr(m, &orig, &a);
        ASSERT_LT(m->mm_local_reply.rp_val & 0xff, 128);
    }
    ASSERT_LT(mmc_waend(m) & 0xff, 128);
    for (const char *line : {"Subject: refused\n", "\n", "text\n"})
        mmc_charwtxt(m, line, static_cast<int32_t>(std::strlen(line)));
    ASSERT_LT(mmc_wtend(m) & 0xff, 128);
    mmc_sbend(&m);
    EXPECT_EQ(deliver(), SMTP_OK);
    EXPECT_TRUE(files().empty());
    // One follow-up carries both recipients, hence one call and two comments.
    EXPECT_EQ(followups.calls, 1);
    EXPECT_EQ(followups.comments.size(), 2u);
    // The server is stopped before its log is read, so the log is complete; pid_ is reset as
    // TearDown() would stop it again.
    orve_test::stop_process(pid_);
    pid_ = -1;
    const std::string log = orve_test::read_file(suite_ + "/sink.log");
    for (const std::string adr : {"b@x.test", "d@x.test"}) {
        const std::string first = "RCPT TO:<" + adr + "> NOTIFY=FAILURE ORCPT=rfc822;c+2B" + adr + "\n";
        const std::string again = "RCPT TO:<" + adr + "> NOTIFY=FAILURE\n";
        const size_t at = log.find(first);
        ASSERT_NE(at, std::string::npos) << log;
        // The search starts at the first command, so the shorter one must come after it. The first
        // cannot match by itself, because ORCPT stands where the shorter one has its line end.
        EXPECT_NE(log.find(again, at), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("DATA"), std::string::npos) << log;
}

// smtp-sink in LMTP mode refusing the final dot: one 500 per recipient, one notice entry each.
TEST_F(ClientSinkTest, LmtpRefusedDotGivesANoticeEach) {
    ASSERT_TRUE(start({"-L", "-f", "."}));
    ch_->smtp = lmtp_crlf;
    submit({{"a@x.test", 4}, {"b@x.test", 4}});
    EXPECT_EQ(deliver(), SMTP_OK);
    EXPECT_TRUE(files().empty());
    // Both refusals come after the text was sent and still end up in one follow-up with two
    // entries.
    EXPECT_EQ(followups.calls, 1);
    EXPECT_EQ(followups.comments.size(), 2u);
}

// The enhanced code of a refusal is read from the reply only where the server announced
// ENHANCEDSTATUSCODES: smtp-sink answers "550 5.3.0 Error: command failed", and with -E it
// announces no enhanced codes, so the notice says 5.0.0 on every path.
TEST_F(ClientSinkTest, EnhancedCodesOnlyWhereAnnounced) {
    // The rows come in pairs that differ in -E alone, for a refusal at RCPT, at DATA, at the final
    // dot and at the final dot in LMTP. The server's reply is the same in both halves, so a
    // different status can come only from what was announced.
    struct row {
        std::vector<std::string> options;
        bool lmtp;
        const char *status;
    } rows[] = {
        {{"-E", "-f", "RCPT"}, false, "5.0.0"}, {{"-f", "RCPT"}, false, "5.3.0"},
        {{"-E", "-f", "DATA"}, false, "5.0.0"}, {{"-f", "DATA"}, false, "5.3.0"},
        {{"-E", "-f", "."}, false, "5.0.0"},    {{"-f", "."}, false, "5.3.0"},
        {{"-E", "-L", "-f", "."}, true, "5.0.0"}, {{"-L", "-f", "."}, true, "5.3.0"},
    };
    for (const row &r : rows) {
        std::string shown;
        for (const auto &o : r.options) shown += o + " ";
        SCOPED_TRACE(shown);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        followups = {};
        ASSERT_TRUE(start(r.options));
        ch_->smtp = r.lmtp ? lmtp_crlf : smtp_crlf;
        submit({{"a@x.test", 4}});
        EXPECT_EQ(deliver(), SMTP_OK);
        EXPECT_TRUE(files().empty());
        // Compared as a whole vector, so it also requires exactly one notice entry for the one
        // recipient.
        EXPECT_EQ(followups.statuses, std::vector<std::string>{r.status});
        orve_test::stop_process(pid_);
        pid_ = -1;
    }
}

// Two hosts of an MX list, both on the same port: a sink that answers the connection with
// 4xx on the first moves the message to the second; on the last host it defers the message.
TEST_F(ClientSinkTest, TemporaryGreetingOnOneOfTwoMxHosts) {
    // First row: mx1 listens and greets with a temporary error, mx2 takes the message. Second row:
    // nothing listens for mx1 and mx2, the last host, gives the temporary error, so there is
    // nowhere left to go and the message waits.
    struct row {
        bool mx1_listens, mx1_refuses, mx2_refuses, delivered;
    } rows[] = {{true, true, false, true}, {false, false, true, false}};
    char self[256] = "localhost";
    gethostname(self, sizeof self - 1);
    std::string why;
    auto dns = orve_test::dnsmasq_server::start({"--local=/" + std::string(self) + "/", "--mx-host=x.test,mx1.x.test,10",
                                                 "--mx-host=x.test,mx2.x.test,20", "--address=/mx1.x.test/127.0.0.3",
                                                 "--address=/mx2.x.test/127.0.0.1", "--server=127.0.0.1#1"},
                                                &why);
    if (!dns) GTEST_SKIP() << why;
    dns->point_resolver();
    ctx_->smtp_routing_system.length = 0;
    ch_->mx = mxyes;
    const int saved_mode = os_domain_mx;
    wqx_domain_mx(1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.delivered ? "refused on the first" : "refused on the last");
        // mx2 first, on a free port; mx1 then on the same port of the other address.
        pid_t mx1 = -1;
        // Both servers need the same port number, since the client has one port for all hosts. A
        // port free on one address may be in use on the other, so a failed start of mx1 stops mx2
        // and begins again with a new port.
        for (int attempt = 0; attempt < 5 && mx1 < 0; ++attempt) {
            if (pid_ > 0) orve_test::stop_process(pid_);
            ASSERT_TRUE(start(r.mx2_refuses ? std::vector<std::string>{"-r", "CONNECT"} : std::vector<std::string>{}));
            if (!r.mx1_listens) break;
            std::vector<std::string> argv = {sink_};
            // smtp-sink will not run with root rights unless it is told which user to change to.
            if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
            if (r.mx1_refuses) argv.insert(argv.end(), {"-r", "CONNECT"});
            argv.insert(argv.end(), {"127.0.0.3:" + std::to_string(port_), "10"});
            mx1 = orve_test::spawn_process(argv, suite_ + "/mx1.log");
            // Asks the system's list of listening sockets, so waiting for the server opens no
            // connection to it and leaves no session in its log.
            const std::string probe = "ss -ltn 2>/dev/null | grep -q '127.0.0.3:" + std::to_string(port_) + " '";
            std::string out;
            if (mx1 > 0 && !orve_test::wait_until(
                               [&] { return orve_test::run_command({"/bin/sh", "-c", probe}, &out) == 0; }, 3000)) {
                orve_test::stop_process(mx1);
                mx1 = -1;
            }
        }
        if (r.mx1_listens) { ASSERT_GT(mx1, 0); }
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir(), ec)) std::filesystem::remove(e.path(), ec);
        submit({{"a@x.test", 4}});
        deliver();
        EXPECT_EQ(files().empty(), r.delivered);
        if (!r.delivered) {
            const std::string json = queue_json();
            EXPECT_NE(json.find("Temporary error returned by SMTP partner."), std::string::npos) << json;
        } else {
            EXPECT_NE(dumped().find("<a@x.test>"), std::string::npos);
        }
        if (mx1 > 0) orve_test::stop_process(mx1);
        orve_test::stop_process(pid_);
        pid_ = -1;
    }
    // The lookup mode holds for the whole process, so it is set back for the tests that follow.
    wqx_domain_mx(saved_mode);
}

} // namespace
