// The new queue copy of recipients refused for now, against a real far end: aiosmtpd that
// refuses one recipient for good (554) and one for now (450) in the same transaction. The
// copy's envelope is compared with the original's by the Python queue-file reader; the retry
// of the copy goes to the same peer, and the notices the real completion writes are looked for
// in the queue of the channel that processes them.
#include "client_fixture.h"

#include "complete/complete.h"
#include "config/channel.h"
#include "net/wqx_mx.h"
#include "smtp/smtp_io.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "support/orve_test.h"
#include "support/peer_process.h"

#include <orve/os_environment.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace smtp_test;

namespace {

// The envelope of a queue file as the Python reader prints it: the message line, and the tags
// of each recipient by address.
struct envelope {
    std::string message;
    std::map<std::string, std::string> recipients;
    std::string raw;
};

class ClientRequeuePeerTest : public ClientFrameTest {
  protected:
    void SetUp() override {
        ClientFrameTest::SetUp();
        std::string out;
        if (orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, &out) != 0)
            GTEST_SKIP() << "no aiosmtpd";
        for (const std::string &d : {dir("tcp_local"), dir("process")}) clear(d);
        // The completion's own follow-up writes the notices (no recorder).
        saved_followup_ = mm_set_wtend_followup_routine(nullptr);
        saved_sleep_ = os_environment.centi_sleep_routine;
        os_environment.centi_sleep_routine = [](int) {};
        suite_ = orve_test::make_suite_dir("requeue_peer");
        ch_->mx = mxno;
        ch_->ehlo = 1;
        ch_->notary = 0; // aiosmtpd refuses the DSN parameters
        ch_->cache = cache_nothing;
        ch_->tls = 0;
        ch_->sasl = 0;
        route_to_loopback();
    }
    void TearDown() override {
        if (pid_ > 0) orve_test::stop_process(pid_);
        if (!suite_.empty()) orve_test::remove_tree(suite_);
        if (saved_sleep_ != nullptr) os_environment.centi_sleep_routine = saved_sleep_;
        mm_set_wtend_followup_routine(saved_followup_);
        ClientFrameTest::TearDown();
    }
    std::string dir(const std::string &channel) const { return queue_ + "/" + channel; }
    static void clear(const std::string &d) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(d, ec)) std::filesystem::remove(e.path(), ec);
    }
    static std::vector<std::string> files(const std::string &d) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(d, ec)) out.push_back(e.path().string());
        return out;
    }
    // A peer script of tests/peers on a free port, with its log file and replies.
    bool start_peer(const std::vector<std::string> &replies, const std::string &script = "rcpt_peer.py") {
        std::vector<std::string> arguments = {log()};
        arguments.insert(arguments.end(), replies.begin(), replies.end());
        int port = 0;
        pid_ = orve_test::start_ready_peer({"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/" + script},
                                           arguments, suite_ + "/peer.out", &port);
        ctx_->smtp_port = port;
        return pid_ > 0;
    }
    std::string log() const { return suite_ + "/transactions"; }
    // A message from the local channel with return address from, envelope id, RET=HDRS, an
    // authenticated submitter and an 8-bit body line, to the recipients (original address,
    // address, NOTIFY flags).
    void submit(const std::string &from, const std::vector<std::vector<std::string>> &rcpts) {
        mm_context *m = nullptr;
        ASSERT_LT(mmc_sbinit(&m) & 0xff, 128);
        vstring ret = vs(from), envid = vs("ENV-9");
        ASSERT_LT(mmc_winit(m, chan("l").c_str(), &ret, &envid) & 0xff, 128);
        m->mm_content_return = 1;
        initstrings(&m->mm_source_auth, "joe-auth@local.example");
        for (const auto &r : rcpts) {
            m->mm_arguments.delivery_receipt = std::stoi(r[2]);
            vstring orig = vs(r[0]), adr = vs(r[1]);
            mmc_wadr(m, &orig, &adr);
            ASSERT_LT(m->mm_local_reply.rp_val & 0xff, 128) << r[1];
        }
        ASSERT_LT(mmc_waend(m) & 0xff, 128);
        for (const char *line : {"Subject: requeue\n", "\n", "first line\n", "Gr\xc3\xbc\xc3\x9f" "e\n"})
            mmc_charwtxt(m, line, static_cast<int32_t>(std::strlen(line)));
        ASSERT_LT(mmc_wtend(m) & 0xff, 128);
        mmc_sbend(&m);
    }
    // One message; the connection stays open for the next one unless last.
    rp_replyval deliver(const std::string &file, bool last = true) {
        vstring name = vs(file);
        return smtpc_dequeue(&ctx_, &sctx_, &ch_, &name, last, 0, true, false, smtp_wqx_getmx, smtp_wqx_open,
                             smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
    }
    // The peer's log lines that start with prefix, the prefix cut off.
    std::vector<std::string> logged(const std::string &prefix) const {
        std::vector<std::string> out;
        std::istringstream in(orve_test::read_file(log()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        return out;
    }
    static envelope read_envelope(const std::string &file) {
        envelope e;
        if (orve_test::run_command({"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/queue_envelope.py", file},
                                   &e.raw) != 0)
            return e;
        std::istringstream in(e.raw);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("message ", 0) == 0) e.message = line.substr(8);
            if (line.rfind("rcpt ", 0) == 0) {
                const size_t blank = line.find(' ', 5);
                e.recipients[line.substr(5, blank - 5)] = line.substr(blank + 1);
            }
        }
        return e;
    }
    // The transactions the peer logged, in order: each MAIL line.
    std::vector<std::string> mail_lines() const {
        std::vector<std::string> out;
        std::istringstream in(orve_test::read_file(log()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("MAIL ", 0) == 0) out.push_back(line);
        return out;
    }
    // The notices queued for processing that are addressed to the sender, as file texts.
    std::vector<std::string> notices_to(const std::string &sender) const {
        std::vector<std::string> out;
        for (const std::string &f : files(dir("process"))) {
            const envelope e = read_envelope(f);
            if (e.recipients.count(sender) != 0) out.push_back(orve_test::read_file(f));
        }
        return out;
    }

    // The message from `from` to a-taken, b-later (an original address of its own; NOTIFY
    // FAILURE, DELAY and a first-time deferral notice) and c-refused, delivered once: b-later is
    // refused for now and must be the only recipient of the new copy, whose envelope must be
    // the original's; `notices` failure notices reach the sender. Gives the copy's path.
    std::string first_delivery(const std::string &from, size_t notices) {
        clear(dir("tcp_local"));
        clear(dir("process"));
        orve_test::write_file(log(), "");
        // The file keeps the recipients in the order of their names, as LMTP replies need.
        submit(from, {{"a-taken@x.test", "a-taken@x.test", "4"},
                      {"rfc822;first-later@x.test", "b-later@x.test", std::to_string(4 | 16 | 128)},
                      {"c-refused@x.test", "c-refused@x.test", "4"}});
        std::vector<std::string> queued = files(dir("tcp_local"));
        EXPECT_EQ(queued.size(), 1u);
        if (queued.size() != 1) return "";
        const std::string original = queued[0];
        const envelope before = read_envelope(original);
        EXPECT_EQ(before.recipients.size(), 3u) << before.raw;
        for (const char *tag : {"\"8\": \"\"", "\"i\": \"ENV-9\"", "\"j\": \"joe-auth@local.example\"", "\"n\": \"h\""})
            EXPECT_NE(before.message.find(tag), std::string::npos) << tag << " in " << before.raw;

        EXPECT_EQ(deliver(original), SMTP_OK);
        queued = files(dir("tcp_local"));
        EXPECT_EQ(queued.size(), 1u);
        if (queued.size() != 1 || queued[0] == original) {
            ADD_FAILURE() << "no new copy";
            return "";
        }
        const envelope copy = read_envelope(queued[0]);
        // The copy's envelope is the original's, but for the recipient list.
        EXPECT_EQ(copy.message, before.message) << copy.raw;
        EXPECT_EQ(copy.recipients.size(), 1u) << copy.raw;
        if (copy.recipients.count("b-later@x.test") == 0 || before.recipients.count("b-later@x.test") == 0) {
            ADD_FAILURE() << copy.raw;
            return "";
        }
        EXPECT_EQ(copy.recipients.at("b-later@x.test"), before.recipients.at("b-later@x.test"));
        // The null sender gets no notice.
        EXPECT_EQ(notices_to(from).size(), from.empty() ? 0u : notices);
        EXPECT_EQ(files(dir("process")).size(), from.empty() ? 0u : notices);
        return queued[0];
    }

    mm_wtend_followup_routine saved_followup_ = nullptr;
    os_centi_sleep_routine_t saved_sleep_ = nullptr;
    std::string suite_;
    pid_t pid_ = -1;
};

// One refused for good (554), one for now (450), one delivered, in one transaction; the retry
// of the copy is refused for now again. A return address and the null one.
TEST_F(ClientRequeuePeerTest, DeferredRecipientsCopyKeepsTheEnvelope) {
    ASSERT_TRUE(start_peer({"c-refused@x.test=554 5.7.1 refused here", "b-later@x.test=450 4.2.0 try again later"}));
    for (const std::string from : {"joe@local.example", ""}) {
        SCOPED_TRACE("return address <" + from + ">");
        const std::string copy = first_delivery(from, 1);
        ASSERT_FALSE(copy.empty());
        const std::string mail = "MAIL " + (from.empty() ? "<>" : from);
        EXPECT_EQ(mail_lines(), std::vector<std::string>{mail});

        // The retry goes out from the original sender, and the delay notice for the deferred
        // recipient goes to that sender.
        clear(dir("process"));
        EXPECT_EQ(deliver(copy), SMTP_OK);
        EXPECT_EQ(mail_lines(), (std::vector<std::string>{mail, mail}));
        EXPECT_EQ(files(dir("tcp_local")).size(), 1u) << "still queued for later";
        const std::vector<std::string> delays = notices_to(from);
        if (from.empty()) {
            EXPECT_TRUE(files(dir("process")).empty());
        } else {
            ASSERT_EQ(delays.size(), 1u);
            EXPECT_NE(delays[0].find("Action: delayed"), std::string::npos) << delays[0];
            EXPECT_NE(delays[0].find("b-later@x.test"), std::string::npos) << delays[0];
        }
    }
}

// The other roads to a copy next to a notice: LMTP end-of-data replies per recipient (aiosmtpd's
// LMTP class: delivered, for now, for good), and a text refused for good after one recipient
// was refused for now (both accepted ones get their notice in one message).
TEST_F(ClientRequeuePeerTest, LmtpRepliesAndRefusedTextKeepTheEnvelope) {
    const struct {
        const char *name;
        mm_smtp_types mode;
        const char *script;
        std::vector<std::string> replies;
    } rows[] = {
        {"lmtp", lmtp_crlf, "lmtp_peer.py", {"250 2.1.5 delivered", "452 4.2.2 mailbox full", "550 5.1.1 no such user"}},
        {"data refused", smtp_crlf, "rcpt_peer.py", {"b-later@x.test=450 4.2.0 try again later", "DATA=554 5.6.0 content refused"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ch_->smtp = r.mode;
        ASSERT_TRUE(start_peer(r.replies, r.script));
        for (const std::string from : {"joe@local.example", ""}) {
            SCOPED_TRACE("return address <" + from + ">");
            EXPECT_FALSE(first_delivery(from, 1).empty());
        }
        orve_test::stop_process(pid_);
        pid_ = -1;
    }
}

// A deferred recipient with an 8-bit original address: the copy made for its retry keeps the
// original address byte for byte.
TEST_F(ClientRequeuePeerTest, DeferredCopyKeepsAnEightBitOriginalAddress) {
    ASSERT_TRUE(start_peer({"b-later@x.test=450 4.2.0 try again later"}));
    clear(dir("tcp_local"));
    const std::string orig = "caf\xc3\xa9+x=y@x.test";
    submit("joe@local.example", {{"a-taken@x.test", "a-taken@x.test", "4"}, {"rfc822;" + orig, "b-later@x.test", "4"}});
    std::vector<std::string> queued = files(dir("tcp_local"));
    ASSERT_EQ(queued.size(), 1u);
    const std::string original = queued[0];
    EXPECT_EQ(deliver(original), SMTP_OK);
    queued = files(dir("tcp_local"));
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_NE(queued[0], original) << "no new copy";
    const std::string copy = orve_test::read_file(queued[0]);
    EXPECT_NE(copy.find("\r\nj;rfc822\r\nf;" + orig + "\r\nb-later@x.test\r\n"), std::string::npos) << copy;
}

// The far end's limits with its own reply sequences (limits_peer.py keeps them as Postfix's smtpd
// does): a hard error limit reached among the RCPT replies ends the session with 421.
// Recipients r01..r40, 25 of them unknown; the twentieth refusal is followed by the 421. The
// refusals read before it are notified at once, everything else waits in one new copy with the
// 421 as reason, and the copy's attempt delivers the 15 and refuses the last 5: every refused
// recipient is listed in exactly one notice.
TEST_F(ClientRequeuePeerTest, ErrorLimitCloseKeepsRefusalsAndDefersTheRest) {
    ASSERT_TRUE(start_peer({"1000", "1000", "20"}, "limits_peer.py"));
    ch_->notary = 1;
    clear(dir("tcp_local"));
    clear(dir("process"));
    orve_test::write_file(log(), "");
    const std::string from = "joe@local.example";
    std::vector<std::vector<std::string>> rcpts;
    std::vector<std::string> unknown, known;
    for (int i = 1; i <= 40; ++i) {
        char a[40];
        const bool refused = i % 8 == 1 || i % 8 == 2 || i % 8 == 4 || i % 8 == 5 || i % 8 == 7;
        std::snprintf(a, sizeof a, "r%02d%s@x.test", i, refused ? "-unknown" : "");
        (refused ? unknown : known).push_back(a);
        rcpts.push_back({a, a, "4"});
    }
    ASSERT_EQ(unknown.size(), 25u);
    submit(from, rcpts);
    std::vector<std::string> queued = files(dir("tcp_local"));
    ASSERT_EQ(queued.size(), 1u);
    const std::string original = queued[0];
    const envelope before = read_envelope(original);

    EXPECT_EQ(deliver(original), SMTP_OK);
    EXPECT_TRUE(logged("DELIVERED ").empty());
    // r01..r31 judged (20 refused, 11 accepted), the 421 in place of the reply to r32.
    EXPECT_EQ(logged("RCPT ").size(), 31u) << orve_test::read_file(log());
    queued = files(dir("tcp_local"));
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_NE(queued[0], original);
    const envelope copy = read_envelope(queued[0]);
    EXPECT_EQ(copy.message, before.message) << copy.raw;
    // The copy holds the 15 accepted and the 5 refusals the server never judged.
    EXPECT_EQ(copy.recipients.size(), 20u) << copy.raw;
    for (const std::string &a : known) EXPECT_EQ(copy.recipients.count(a), 1u) << a;
    for (size_t i = 0; i < unknown.size(); ++i) EXPECT_EQ(copy.recipients.count(unknown[i]), i < 20 ? 0u : 1u) << unknown[i];
    EXPECT_NE(orve_test::read_file(queued[0]).find("421 4.7.0 far.test Error: too many errors"), std::string::npos)
        << "the 421 is the copy's reason";
    ASSERT_EQ(notices_to(from).size(), 1u);

    EXPECT_EQ(deliver(queued[0]), SMTP_OK);
    EXPECT_TRUE(files(dir("tcp_local")).empty());
    std::vector<std::string> delivered = logged("DELIVERED ");
    EXPECT_EQ(delivered.size(), known.size()) << orve_test::read_file(log());
    for (const std::string &a : known) {
        size_t n = 0;
        for (const std::string &d : delivered) n += d.find("<" + a + ">") != std::string::npos;
        EXPECT_EQ(n, 1u) << a;
    }
    const std::vector<std::string> notices = notices_to(from);
    ASSERT_EQ(notices.size(), 2u);
    for (const std::string &a : unknown) {
        size_t n = 0;
        for (const std::string &text : notices) n += text.find("Final-recipient: rfc822;" + a) != std::string::npos;
        EXPECT_EQ(n, 1u) << a;
    }
    for (const std::string &a : known)
        for (const std::string &text : notices) EXPECT_EQ(text.find("Final-recipient: rfc822;" + a), std::string::npos) << a;
}

// 200 recipients to a far end that takes 50 per transaction (overshoot limit 5, so the RCPTs
// pipelined past the first 452 count as errors): every recipient is delivered exactly once with
// its envelope, at most 50 per transaction, in one session where the connection stays open and
// over new connections through the host status cache. The stock limits take each queue file
// of the message in one transaction, as before.
TEST_F(ClientRequeuePeerTest, RecipientLimitSplitsTheTransactions) {
    const struct {
        const char *name;
        std::vector<std::string> limits;
        bool one_session;
        mm_cache_types cache;
        size_t per_transaction;
    } rows[] = {
        {"limit 50, one session", {"50", "5", "20"}, true, cache_nothing, 50},
        {"limit 50, host status", {"50", "5", "20"}, false, cache_everything, 50},
        {"stock limits", {"1000", "1000", "20"}, true, cache_nothing, 1000},
    };
    const std::string from = "joe@local.example";
    std::vector<std::vector<std::string>> rcpts;
    for (int i = 1; i <= 200; ++i) {
        char a[40], o[48];
        std::snprintf(a, sizeof a, "p%03d@x.test", i);
        std::snprintf(o, sizeof o, "rfc822;orig-p%03d@x.test", i);
        rcpts.push_back({o, a, "4"});
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(start_peer(r.limits, "limits_peer.py"));
        ch_->notary = 1;
        ch_->cache = r.cache;
        clear(dir("tcp_local"));
        clear(dir("process"));
        orve_test::write_file(log(), "");
        submit(from, rcpts);
        // The queue may keep the message in more than one file: each takes its transactions.
        size_t expected = 0;
        for (const std::string &q : files(dir("tcp_local")))
            expected += (read_envelope(q).recipients.size() + r.per_transaction - 1) / r.per_transaction;
        size_t attempts = 0;
        for (std::vector<std::string> queued = files(dir("tcp_local")); !queued.empty() && attempts < 20;
             queued = files(dir("tcp_local"))) {
            ++attempts;
            EXPECT_EQ(deliver(queued[0], !r.one_session), SMTP_OK);
        }
        EXPECT_EQ(attempts, expected);
        EXPECT_EQ(logged("MAIL ").size(), expected);
        EXPECT_EQ(logged("SESSION").size(), r.one_session ? 1u : expected);
        // Only the first transaction meets the limit: 14 RCPTs of its fourth pipelined batch of
        // 16 get the 452; none of the later ones sends more than the server takes.
        size_t declined = 0, accepted = 0;
        std::istringstream in(orve_test::read_file(log()));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("MAIL ", 0) == 0) accepted = 0;
            if (line.rfind("RCPT ", 0) == 0 && line.size() > 4 && line.compare(line.size() - 4, 4, " 452") == 0) ++declined;
            if (line.rfind("RCPT ", 0) == 0 && line.size() > 4 && line.compare(line.size() - 4, 4, " 250") == 0) ++accepted;
            EXPECT_LE(accepted, r.per_transaction);
        }
        EXPECT_EQ(declined, r.per_transaction == 50 ? 14u : 0u);
        const std::vector<std::string> delivered = logged("DELIVERED ");
        ASSERT_EQ(delivered.size(), 200u) << orve_test::read_file(log());
        // The return path and the message's parameters go with every transaction; SIZE follows
        // the queue file, whose recipient list differs.
        std::map<std::string, int> seen;
        const std::string sender = "<" + from + "> BODY=8BITMIME ENVID=ENV-9 RET=HDRS SIZE=";
        for (const std::string &d : delivered) {
            EXPECT_EQ(d.rfind(sender, 0), 0u) << d;
            const size_t blank = d.find(' ', sender.size());
            if (blank != std::string::npos) ++seen[d.substr(blank + 1)];
        }
        for (int i = 1; i <= 200; ++i) {
            char want[96];
            std::snprintf(want, sizeof want, "<p%03d@x.test> NOTIFY=FAILURE ORCPT=rfc822;orig-p%03d@x.test", i, i);
            EXPECT_EQ(seen[want], 1) << want;
        }
        EXPECT_TRUE(files(dir("process")).empty()) << "no notice";
        if (ctx_->smtp_open_connection.length > 0) {
            // The shut-down call ends the session with QUIT.
            vstring end{};
            end.length = -1;
            smtpc_dequeue(&ctx_, &sctx_, &ch_, &end, true, 0, true, false, smtp_wqx_getmx, smtp_wqx_open,
                          smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
        }
        EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
        if (ctx_->smtp_open_cache != nullptr) smtp_open_cache_release(&ctx_->smtp_open_cache);
        orve_test::stop_process(pid_);
        pid_ = -1;
    }
}

} // namespace
