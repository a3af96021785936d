// Mail transactions on the wire: swaks, Python's smtplib and Postfix's smtp-source deliver to
// the test listener, and the queue files they leave are read back by the Python queue-file
// reader; STARTTLS runs against swaks and a raw Python client with a test CA.
#include "server_fixture.h"

#include "net/configmsg.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"
#include "smtp/smtp_options.h"
#include "support/peer_process.h"
#include "support/smtp_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace smtp_test {
namespace {

class DeliveryPeersTest : public TransactionTest {
  protected:
    void SetUp() override {
        // Sessions run on threads of their own: the shared tables need real locks, made before
        // the configuration creates its mutexes.
        orve_test::install_pthread_hooks();
        TransactionTest::SetUp();
        smtp_set_clock(nullptr, 1); // time-outs in seconds: a stuck peer ends the test quickly
    }
    void TearDown() override {
        TransactionTest::TearDown();
        orve_test::remove_mutex_hooks();
    }
    std::string driver() const { return std::string(ORVE_FIXTURES) + "/../peers/smtp_dialogues.py"; }
    // All queue files read back, one after the other.
    std::string all_back() const {
        return read_back_all(files());
    }
};

TEST_F(DeliveryPeersTest, SwaksPlainPipelinedAndLmtp) {
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    struct row {
        const char *name;
        int32_t mode;
        std::vector<std::string> extra;
        size_t recipients;
    };
    const std::vector<row> rows = {
        {"plain", 1, {}, 1},
        {"pipelined", 1, {"--pipeline"}, 1},
        {"lmtp", 5, {"--protocol", "LMTP", "--to", "a@x.test,b@x.test,c@x.test"}, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_queue();
        channel_->smtp = r.mode;
        orve_test::smtp_listener l(ctx_, &channel_);
        ASSERT_GT(l.port(), 0);
        std::vector<std::string> argv = {"swaks", "--server", "127.0.0.1:" + std::to_string(l.port()), "--from",
                                         "joe@local.example", "--helo", "client.example", "--timeout", "10",
                                         "--header", "Subject: swaks " + std::string(r.name), "--body", "swaks body"};
        if (r.recipients == 1) argv.insert(argv.end(), {"--to", "a@x.test"});
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        EXPECT_EQ(count(out, "<-  250 2.5.0 Ok."), r.recipients) << out;
        ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 10000));
        l.stop();
        EXPECT_EQ(l.results(), std::vector<int32_t>{SMTP_OK});
        const std::string back = all_back();
        EXPECT_EQ(count(back, "rcpt "), r.recipients) << back;
        EXPECT_NE(back.find("header Subject: swaks " + std::string(r.name)), std::string::npos) << back;
        EXPECT_NE(back.find("body swaks body"), std::string::npos) << back;
    }
}

TEST_F(DeliveryPeersTest, SmtplibRecipientLimitAndDsnParameters) {
    if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    std::string out;
    ASSERT_EQ(orve_test::run_command({"python3", driver(), "many", std::to_string(l.port()), "130"}, &out), 0) << out;
    EXPECT_EQ(out, "128 452 4.5.3 Too many recipients specified.\n");
    EXPECT_EQ(count(all_back(), "rcpt "), 128u);
    clear_queue();
    ASSERT_EQ(orve_test::run_command({"python3", driver(), "dsn", std::to_string(l.port())}, &out), 0) << out;
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string back = read_back(f[0]);
    // NOTIFY=SUCCESS,FAILURE: given (256) + success (8) + failure (4).
    EXPECT_NE(back.find("rcpt a@x.test 268"), std::string::npos) << back;
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 2; }, 10000));
    l.stop();
    EXPECT_EQ(l.results(), std::vector<int32_t>(2, SMTP_OK));
}

TEST_F(DeliveryPeersTest, SmtpSourceTenSessionsTwoHundredMessages) {
    // Debian puts Postfix's tools in /usr/sbin, which an unprivileged PATH may lack.
    std::string source = orve_test::find_program("smtp-source");
    if (source.empty() && access("/usr/sbin/smtp-source", X_OK) == 0) source = "/usr/sbin/smtp-source";
    if (source.empty()) GTEST_SKIP() << "no smtp-source (Postfix)";
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    std::string out;
    ASSERT_EQ(orve_test::run_command({source, "-s", "10",
                                      "-m", "200", "-l", "1024", "-f", "joe@local.example", "-t", "a@x.test",
                                      "127.0.0.1:" + std::to_string(l.port())},
                                     &out),
              0)
        << out;
    // smtp-source has its replies: every session is over or ending; stop joins them.
    l.stop();
    for (const int32_t r : l.results()) EXPECT_EQ(r, SMTP_OK);
    const auto f = files();
    ASSERT_EQ(f.size(), 200u);
    const std::string back = read_back_all(f);
    ASSERT_EQ(back.rfind("ERROR", 0), std::string::npos) << back.substr(0, 2000);
    EXPECT_EQ(count(back, "file\n"), 200u);
    EXPECT_EQ(count(back, "rcpt a@x.test"), 200u);
}

} // namespace
} // namespace smtp_test
