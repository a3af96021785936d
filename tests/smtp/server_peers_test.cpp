// The server engine on the wire: the test listener runs each loopback connection through
// smtpc_enqueue on its own thread; swaks and Python's smtplib greet it with EHLO and LHLO.
#include "smtp_fixture.h"

#include "config/channel.h"
#include "support/peer_process.h"
#include "support/smtp_listener.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace smtp_test {
namespace {

// Runs real client programs and a bare socket against the engine over loopback. A listener built
// on the shared ctx_ and channel_ runs a session for each connection. Options go into those two
// before the listener is built, so its sessions see them from the start. A test then drives its
// client, waits until finished() reaches the number of connections it made, and looks at the
// results only after that. TearDown puts the channel record back.
class ServerPeersTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        smtp_set_clock(nullptr, 1); // time-outs in seconds: a stuck peer ends the test quickly
        channel_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(channel_, nullptr);
        saved_ = *channel_;
        initstrings(&ctx_->smtp_banner_host, "mx.test");
    }
    void TearDown() override {
        *channel_ = saved_;
        SmtpTest::TearDown();
    }
    mm_channel *channel_ = nullptr;
    mm_channel saved_{};
};

TEST_F(ServerPeersTest, SwaksQuitsAfterEhlo) {
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    for (const bool lmtp : {false, true}) {
        SCOPED_TRACE(lmtp ? "LMTP" : "SMTP");
        // 5 makes the sessions speak LMTP and 1 SMTP; the greeting and the accepted hello word
        // both follow from it.
        channel_->smtp = lmtp ? 5 : 1;
        // Built anew in each pass, so each protocol has its own count of finished sessions; that
        // is why both passes wait for exactly one.
        orve_test::smtp_listener l(ctx_, &channel_);
        ASSERT_GT(l.port(), 0);
        std::vector<std::string> argv = {"swaks", "--server", "127.0.0.1:" + std::to_string(l.port()),
                                         "--quit-after", "EHLO", "--helo", "client.example", "--timeout", "10"};
        if (lmtp) argv.insert(argv.end(), {"--protocol", "LMTP"});
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        EXPECT_NE(out.find(lmtp ? "<-  220 mx.test -- Server LMTP (" : "<-  220 mx.test -- Server ESMTP ("),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(lmtp ? "-> LHLO client.example" : "-> EHLO client.example"), std::string::npos) << out;
        EXPECT_NE(out.find("<-  250-XLOOP "), std::string::npos) << out;
        EXPECT_NE(out.find(lmtp ? "<-  250-PIPELINING" : "<-  250-ETRN"), std::string::npos) << out;
        EXPECT_NE(out.find("<-  221 2.3.0 Bye received. Goodbye."), std::string::npos) << out;
        // The client can exit before the session's thread has returned from the engine, so the
        // result is compared only once the listener counts the session as finished.
        ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 10000));
        l.stop();
        EXPECT_EQ(l.results(), std::vector<int32_t>{SMTP_OK});
    }
}

TEST_F(ServerPeersTest, PythonSmtplibFeaturesAndConcurrentSessions) {
    if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    // Four threads hold sessions at once, each storing its answer under its own index. Printing
    // waits for all the joins and goes by index, so the output is the same whichever session ends
    // first.
    file("peer.py", "import smtplib, sys, threading\n"
                    "port = int(sys.argv[1])\n"
                    "out = {}\n"
                    "def one(i):\n"
                    "    s = smtplib.SMTP('127.0.0.1', port, timeout=10)\n"
                    "    code, _ = s.ehlo('c%d.example' % i)\n"
                    "    out[i] = (code, sorted(s.esmtp_features))\n"
                    "    s.quit()\n"
                    "ts = [threading.Thread(target=one, args=(i,)) for i in range(4)]\n"
                    "[t.start() for t in ts]\n"
                    "[t.join() for t in ts]\n"
                    "for i in sorted(out):\n"
                    "    print(out[i][0], ' '.join(out[i][1]))\n");
    std::string out;
    ASSERT_EQ(orve_test::run_command({"python3", path("peer.py"), std::to_string(l.port())}, &out), 0) << out;
    // smtplib drops the first reply line, lower-cases the extension names and keeps their
    // parameters apart, so SIZE and XLOOP appear here without values.
    const std::string features = "250 8bitmime dsn enhancedstatuscodes etrn expn help no-soliciting pipelining "
                                 "size xloop\n";
    EXPECT_EQ(out, features + features + features + features);
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 4; }, 10000));
    l.stop();
    EXPECT_EQ(l.results(), std::vector<int32_t>(4, SMTP_OK));
}

// A client that connects, reads the greeting and then says nothing is dropped once the command
// time-out (1 second here) has passed, not held for as long as it stays connected.
TEST_F(ServerPeersTest, IdleClientIsDroppedAtTheTimeOut) {
    // The unit is the one second set in SetUp.
    ctx_->smtp_integer_option_value_table[COMMAND_RECEIVE_TIME] = 1;
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // If the server never closed, recv would give up after 10 seconds with -1, and the check for n
    // == 0 would fail instead of the test hanging.
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Started after connect returned, which can be a little later than the server's own wait
    // began; the lower bound of 900 ms leaves room for that.
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    char buf[512];
    long n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    const auto waited = std::chrono::steady_clock::now() - start;
    close(s);
    EXPECT_EQ(n, 0) << "the server closes the connection";
    EXPECT_EQ(got.rfind("220 mx.test", 0), 0u) << got;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // Well under the client's own 10 second limit, so a pass can only come from the server
    // closing.
    EXPECT_LT(waited, std::chrono::seconds(5));
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 5000));
}

} // namespace
} // namespace smtp_test
