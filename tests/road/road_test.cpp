// The mail road of the example on the sample configuration (examples/config), beside
// scripts/example: swaks sends to the library's SMTP server on loopback, the message waits in
// the queue of tcp_relay, and the SMTP client delivers it to Postfix's smtp-sink. What the
// example does not show: a recipient the configuration refuses, a far end that defers and then
// accepts, and a far end that refuses for good.
#include "example_common.h"

#include "config/channel.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/client.h"
#include "smtp/server_session.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"
#include "support/orve_test.h"
#include "support/peer_process.h"
#include "support/smtp_listener.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string padded(const char *name) {
    std::string s = name;
    s.resize(sizeof(ch_chancode), ' ');
    return s;
}

class RoadTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        swaks_ = orve_test::find_program("swaks");
        sink_ = orve_test::find_program("smtp-sink");
        if (swaks_.empty() || sink_.empty()) GTEST_SKIP() << "swaks or smtp-sink is not installed";
        ASSERT_TRUE(::write_tailor(dir_.c_str()));
        // Sessions run on threads of their own: the shared tables need real locks, made before
        // the configuration creates its mutexes.
        orve_test::install_pthread_hooks();
        hooks_ = true;
        ASSERT_TRUE(QOVAinitialize(0) & 1);
        initialized_ = true;
        saved_env_ = smtp_environment;
        smtp_environment.max_packet_size = SMTP_PACKET_MAX;
        smtp_environment.max_line_length = SMTP_DATA_LINE_MAX;
        inbound_ = mm_lookup_channel(padded("tcp_local").c_str());
        ASSERT_NE(inbound_, nullptr);
        smtpc_init(&server_, "tcp_local", 0);
        initstrings(&server_->smtp_banner_host, "local.example");
        suite_ = orve_test::make_suite_dir("road");
        chmod(suite_.c_str(), 0777); // the sink runs as nobody when we are root
        orve_test::write_file(path("message.eml"), "From: amy@local.example\nSubject: road\n\nHello Bob.");
    }
    void TearDown() override {
        if (sink_pid_ > 0) orve_test::stop_process(sink_pid_);
        if (server_ != nullptr) smtpc_end(&server_);
        if (initialized_) {
            smtp_environment = saved_env_;
            QOVAdone();
        }
        if (!suite_.empty()) orve_test::remove_tree(suite_);
        if (hooks_) orve_test::remove_mutex_hooks();
        TempDirTest::TearDown();
    }

    // One swaks session to the library's server from amy@local.example; swaks's output.
    std::string send(const std::string &to) {
        orve_test::smtp_listener listener(server_, &inbound_);
        std::string out;
        orve_test::run_command({swaks_, "--server", "127.0.0.1:" + std::to_string(listener.port()), "--helo",
                                "client.example", "--from", "amy@local.example", "--to", to, "--data",
                                "@" + path("message.eml")},
                               &out);
        listener.stop();
        return out;
    }

    // smtp-sink on a free port with the options; false when it does not come up.
    bool start_sink(const std::vector<std::string> &options) {
        if (sink_pid_ > 0) orve_test::stop_process(sink_pid_);
        sink_pid_ = orve_test::start_smtp_sink(sink_, options, suite_ + "/dump", "127.0.0.1", suite_ + "/sink.log",
                                               &sink_port_);
        return sink_pid_ > 0;
    }

    // One run of tcp_relay's program: every queued file to the sink; the result of each call
    // until the queue is found empty.
    std::vector<rp_replyval> deliver() {
        if (!channel_program_) {
            EXPECT_TRUE(QOVAinitialize(1) & 1);
            channel_program_ = true;
        }
        mm_channel *channel = mm_lookup_channel(padded("tcp_relay").c_str());
        smtp_context *ctx = nullptr;
        smtpc_init(&ctx, "tcp_relay", 1);
        initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
        ctx->smtp_port = sink_port_;
        void *handle = SMTP_NO_SCONTEXT;
        std::vector<rp_replyval> results;
        for (int i = 0; i < 5000; ++i) {
            vstring file{};
            const rp_replyval r = smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx,
                                                smtp_wqx_open, smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
            results.push_back(r);
            if (r == SMTP_NOOP) break;
        }
        smtpc_end(&ctx);
        return results;
    }

    std::vector<std::string> queued(const char *channel) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path(std::string("queue/") + channel), ec))
            names.push_back(e.path().string());
        return names;
    }
    std::string dumped() const {
        std::string s;
        orve_test::wait_until([&] {
            s = orve_test::read_file(suite_ + "/dump");
            return !s.empty();
        }, 2000);
        return s;
    }
    std::string message_log() const { return orve_test::read_file(path("log/mail.log")); }

    std::string swaks_, sink_, suite_;
    bool initialized_ = false, channel_program_ = false, hooks_ = false;
    smtp_environment_record saved_env_{};
    mm_channel *inbound_ = nullptr;
    smtp_context *server_ = nullptr;
    pid_t sink_pid_ = -1;
    int sink_port_ = 0;
};

// The configuration knows no nowhere.invalid: that RCPT is refused in the session, the message
// goes on for bob alone (with the channels' logging on, as in the sample).
TEST_F(RoadTest, ARefusedRecipientGetsItsReplyAtRcpt) {
    const std::string out = send("bob@relay.example,nobody@nowhere.invalid");
    EXPECT_NE(out.find("<** 550 5.1.2 unknown host or domain: nobody@nowhere.invalid"), std::string::npos) << out;
    EXPECT_NE(out.find("<-  250 2.5.0 Ok."), std::string::npos) << out;
    ASSERT_EQ(queued("tcp_relay").size(), 1u);
    ASSERT_TRUE(start_sink({}));
    EXPECT_EQ(deliver(), (std::vector<rp_replyval>{SMTP_OK, SMTP_NOOP}));
    const std::string d = dumped();
    EXPECT_NE(d.find("X-Rcpt-Args: <bob@relay.example>"), std::string::npos) << d;
    EXPECT_EQ(d.find("nowhere.invalid"), std::string::npos) << d;
    EXPECT_TRUE(queued("tcp_relay").empty());
}

// A far end that answers RCPT with 4xx: the message stays with its attempt record; once the far
// end accepts, the next run delivers it, and only then is there a D record.
TEST_F(RoadTest, ADeferredRecipientIsDeliveredOnTheNextRun) {
    send("bob@relay.example");
    ASSERT_EQ(queued("tcp_relay").size(), 1u);
    ASSERT_TRUE(start_sink({"-r", "RCPT"}));
    deliver();
    const std::vector<std::string> waiting = queued("tcp_relay");
    ASSERT_EQ(waiting.size(), 1u) << "the message waits for the next run";
    const std::string file = orve_test::read_file(waiting[0]);
    EXPECT_NE(file.find("bob@relay.example"), std::string::npos);
    EXPECT_NE(file.find("\x01\x02"), std::string::npos) << "an attempt record with the reason";
    EXPECT_NE(file.find(" 4"), std::string::npos) << file;
    EXPECT_EQ(message_log().find(" D "), std::string::npos) << message_log();

    ASSERT_TRUE(start_sink({}));
    EXPECT_EQ(deliver().front(), SMTP_OK);
    EXPECT_TRUE(queued("tcp_relay").empty());
    EXPECT_NE(dumped().find("Hello Bob."), std::string::npos);
    EXPECT_NE(message_log().find(" D "), std::string::npos) << message_log();
}

// The sender hears of a recipient the far end refuses for good, once, and of none delivered.
TEST_F(RoadTest, TheSenderGetsOneNoticeForAFarEndRefusal) {
    send("bob@relay.example");
    ASSERT_TRUE(start_sink({}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    EXPECT_TRUE(queued("process").empty()) << "no notice for a delivered message";

    send("bob@relay.example");
    ASSERT_TRUE(start_sink({"-f", "RCPT"}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    // Notices go through the process channel, which expands them for their addressees.
    const std::vector<std::string> notices = queued("process");
    ASSERT_EQ(notices.size(), 1u) << "one notice to amy@local.example";
    const std::string n = orve_test::read_file(notices[0]);
    EXPECT_NE(n.find("amy@local.example"), std::string::npos);
    EXPECT_NE(n.find("bob@relay.example"), std::string::npos);
    EXPECT_NE(n.find("message/delivery-status"), std::string::npos) << n;
}

// SIGKILL of the server while smtp-source sends 1,000 messages over 10 sessions: every message
// that got its 250 is in the queue, and after the kill each queued message reaches the sink
// exactly once (counted by Message-id in the sink's dump).
TEST_F(RoadTest, AKilledServerLosesNoAcceptedMessage) {
    const std::string source = orve_test::find_program("smtp-source");
    if (source.empty()) GTEST_SKIP() << "smtp-source is not installed";
    int ports[2];
    ASSERT_EQ(pipe(ports), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(ports[0]);
        orve_test::smtp_listener listener(server_, &inbound_);
        const int port = listener.port();
        if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
        for (;;) pause(); // until the SIGKILL
    }
    close(ports[1]);
    int port = 0;
    ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(ports[0]);
    const std::string counter = suite_ + "/source.log";
    const pid_t sender = orve_test::spawn_process({source, "-v", "-s", "10", "-m", "1000", "-l", "1024", "-f",
                                                   "amy@local.example", "-t", "bob@relay.example",
                                                   "127.0.0.1:" + std::to_string(port)},
                                                  counter);
    ASSERT_GT(sender, 0);
    auto complete_files = [&] {
        size_t n = 0;
        for (const std::string &f : queued("tcp_relay"))
            if (f.size() > 3 && f.compare(f.size() - 3, 3, ".00") == 0) ++n;
        return n;
    };
    const bool some = orve_test::wait_until([&] { return complete_files() >= 200; }, 60000);
    kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    orve_test::wait_until([&] { return !orve_test::process_alive(sender); }, 20000);
    orve_test::stop_process(sender);
    ASSERT_TRUE(some) << "the server did not queue 200 messages in time: " << orve_test::read_file(counter)
                      << " files " << queued("tcp_relay").size();

    // smtp-source's dialogue: the server answers the end of each message it queued with
    // "250 2.5.0 Ok." (MAIL and RCPT have replies of their own).
    const std::string out = orve_test::read_file(counter);
    size_t accepted = 0;
    for (size_t at = out.find("<<< 250 2.5.0 Ok.\n"); at != std::string::npos; at = out.find("<<< 250 2.5.0 Ok.\n", at + 1))
        ++accepted;
    EXPECT_GT(accepted, 0u);
    const size_t kept = complete_files();
    std::string others;
    for (const std::string &f : queued("tcp_relay"))
        if (f.size() <= 3 || f.compare(f.size() - 3, 3, ".00") != 0) others += " " + f;
    EXPECT_GE(kept, accepted) << "a message that got its 250 is missing from the queue;" << others;
    EXPECT_LT(kept, 1000u) << "the kill came after the last message";

    ASSERT_TRUE(start_sink({}));
    deliver();
    EXPECT_EQ(complete_files(), 0u);
    std::map<std::string, int> seen;
    orve_test::wait_until([&] {
        const std::string d = orve_test::read_file(suite_ + "/dump");
        seen.clear();
        const std::regex id("\nMessage-[Ii][Dd]: *(<[^>\r\n]*>)", std::regex::icase);
        for (auto it = std::sregex_iterator(d.begin(), d.end(), id); it != std::sregex_iterator(); ++it)
            ++seen[(*it)[1]];
        return seen.size() >= kept;
    }, 10000);
    EXPECT_EQ(seen.size(), kept);
    for (const auto &[message_id, times] : seen) EXPECT_EQ(times, 1) << message_id << " delivered twice";
}

} // namespace
