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

#include <sys/stat.h>
#include <unistd.h>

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
        for (int attempt = 0; attempt < 5; ++attempt) {
            sink_port_ = orve_test::free_loopback_port();
            std::vector<std::string> argv = {sink_};
            if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
            argv.insert(argv.end(), {"-D", suite_ + "/dump"});
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(sink_port_), "10"});
            sink_pid_ = orve_test::spawn_process(argv, suite_ + "/sink.log");
            if (sink_pid_ > 0 && orve_test::wait_until([&] { return listening(); }, 3000)) return true;
            if (sink_pid_ > 0) orve_test::stop_process(sink_pid_);
            sink_pid_ = -1;
        }
        return false;
    }
    bool listening() const {
        std::string out;
        return orve_test::run_command(
                   {"/bin/sh", "-c", "ss -ltn 2>/dev/null | grep -q ':" + std::to_string(sink_port_) + " '"}, &out) == 0;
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
        for (int i = 0; i < 10; ++i) {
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
    bool initialized_ = false, channel_program_ = false;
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
    EXPECT_TRUE(queued("l").empty()) << "no notice for a delivered message";

    send("bob@relay.example");
    ASSERT_TRUE(start_sink({"-f", "RCPT"}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    const std::vector<std::string> notices = queued("l");
    ASSERT_EQ(notices.size(), 1u) << "one notice to amy@local.example";
    const std::string n = orve_test::read_file(notices[0]);
    EXPECT_NE(n.find("amy@local.example"), std::string::npos);
    EXPECT_NE(n.find("bob@relay.example"), std::string::npos);
}

} // namespace
