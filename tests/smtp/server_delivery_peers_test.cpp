// Mail transactions on the wire: swaks, Python's smtplib and Postfix's smtp-source deliver to
// the test listener, and the queue files they leave are read back by the Python queue-file
// reader; STARTTLS runs against swaks and a raw Python client with a test CA.
#include "server_fixture.h"

#include "os/configmsg.h"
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

// Fixture for sessions driven by real client programs: a test starts a listener, runs the peer to
// its end, then checks the peer's transcript, the session results and the queue files against each
// other. StarttlsPeersTest builds on it too, so the lock and clock set-up here also applies to the
// TLS scenarios.
class DeliveryPeersTest : public TransactionTest {
  protected:
    void SetUp() override {
        // Sessions run on threads of their own: the shared tables need real locks, made before
        // the configuration creates its mutexes.
        orve_test::install_pthread_hooks();
        TransactionTest::SetUp();
        smtp_set_clock(nullptr, 1); // time-outs in seconds: a stuck peer ends the test quickly
    }
    // The reverse of SetUp: the base fixture tears down while the pthread hooks are still in
    // place, and only then are the hooks removed. Swapping the two calls would leave the base
    // releasing its state without the locks it was set up with.
    void TearDown() override {
        TransactionTest::TearDown();
        orve_test::remove_mutex_hooks();
    }
    // One script holds several dialogues. Its first argument picks one ("many", "dsn" or
    // "starttls-rset") and the second is the port to connect to.
    std::string driver() const { return ORVE_FIXTURES "/../peers/smtp_dialogues.py"; }
    // All queue files read back, one after the other.
    std::string all_back() const {
        return read_back_all(files());
    }
};

// Runs the same delivery three ways. Every row empties the queue and opens a listener of its own,
// so counts taken from the files and from the results belong to that row alone.
TEST_F(DeliveryPeersTest, SwaksPlainPipelinedAndLmtp) {
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    struct row {
        const char *name;
        int32_t mode;
        std::vector<std::string> extra;
        // Serves as two expectations: the number of final "250 2.5.0 Ok." replies in the swaks
        // transcript and the number of "rcpt " lines in the queue files.
        size_t recipients;
    };
    // LMTP answers the end of the data once per recipient where SMTP answers once per message, so
    // the lmtp row with a, b and c expects three final replies and three recipients, and the other
    // rows expect one of each.
    const std::vector<row> rows = {
        {"plain", 1, {}, 1},
        {"pipelined", 1, {"--pipeline"}, 1},
        {"lmtp", 5, {"--protocol", "LMTP", "--to", "a@x.test,b@x.test,c@x.test"}, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_queue();
        // The mode goes into the channel before the listener is built on it, so that the session
        // started for this row finds it already set.
        channel_->smtp = r.mode;
        orve_test::smtp_listener l(ctx_, &channel_);
        ASSERT_GT(l.port(), 0);
        std::vector<std::string> argv = {"swaks", "--server", "127.0.0.1:" + std::to_string(l.port()), "--from",
                                         "joe@local.example", "--helo", "client.example", "--timeout", "10",
                                         "--header", "Subject: swaks " + std::string(r.name), "--body", "swaks body"};
        // The lmtp row brings its own --to list in extra; adding the default here as well would
        // name the recipients twice.
        if (r.recipients == 1) argv.insert(argv.end(), {"--to", "a@x.test"});
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        EXPECT_EQ(count(out, "<-  250 2.5.0 Ok."), r.recipients) << out;
        // swaks may exit before the server thread has finished with the session, so the listener
        // is stopped only once the session counts as finished.
        ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 10000));
        l.stop();
        // Comparing whole vectors checks the number of sessions as well as the result: a second
        // connection would fail here even if it ended with SMTP_OK.
        EXPECT_EQ(l.results(), std::vector<int32_t>{SMTP_OK});
        const std::string back = all_back();
        EXPECT_EQ(count(back, "rcpt "), r.recipients) << back;
        EXPECT_NE(back.find("header Subject: swaks " + std::string(r.name)), std::string::npos) << back;
        EXPECT_NE(back.find("body swaks body"), std::string::npos) << back;
    }
}

// Both dialogues use one listener, one connection after the other, which is why two finished
// sessions are expected at the end.
TEST_F(DeliveryPeersTest, SmtplibRecipientLimitAndDsnParameters) {
    if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    std::string out;
    // 130 recipients are offered. The expected output shows 128 taken and the 452 reply for going
    // over the limit; the message must still be queued for the 128 that were accepted.
    ASSERT_EQ(orve_test::run_command({"python3", driver(), "many", std::to_string(l.port()), "130"}, &out), 0) << out;
    EXPECT_EQ(out, "128 452 4.5.3 Too many recipients specified.\n");
    EXPECT_EQ(count(all_back(), "rcpt "), 128u);
    // Without this the file from the first dialogue would still be there and the check for exactly
    // one file below would fail.
    clear_queue();
    ASSERT_EQ(orve_test::run_command({"python3", driver(), "dsn", std::to_string(l.port())}, &out), 0) << out;
    // The queue is read before the session is known to have ended, so the file has to be in place
    // by the time the client exits, not merely when the server thread is done.
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string back = read_back(f[0]);
    // NOTIFY=SUCCESS,FAILURE: given (256) + success (8) + failure (4).
    EXPECT_NE(back.find("rcpt a@x.test 268"), std::string::npos) << back;
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 2; }, 10000));
    l.stop();
    // The parentheses matter: they make two elements, both SMTP_OK, whereas braces would make a
    // list holding 2 and SMTP_OK.
    EXPECT_EQ(l.results(), std::vector<int32_t>(2, SMTP_OK));
}

// Load test with sessions running side by side: -s 10 keeps ten going at once, -m 200 is the total
// number of messages and -l 1024 their size. Each message has one recipient, so files and
// recipients must both come to 200.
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
    // rfind with position 0 tests only the start of the text. A reader failure is thus reported as
    // such, cut to 2000 characters, before the counts below could fail for a less obvious reason.
    ASSERT_EQ(back.rfind("ERROR", 0), std::string::npos) << back.substr(0, 2000);
    EXPECT_EQ(count(back, "file\n"), 200u);
    EXPECT_EQ(count(back, "rcpt a@x.test"), 200u);
}

} // namespace
} // namespace smtp_test

namespace smtp_test {
namespace {

// STARTTLS with a test CA: TLS is set up once per process, so each scenario runs in a child,
// which reports what failed on stderr and exits non-zero.
class StarttlsPeersTest : public DeliveryPeersTest {
  protected:
    // Builds a throwaway PKI in the test directory: a CA, then a server and a client certificate
    // signed by it, then the store.conf that points to them. GTEST_SKIP and the assertions here
    // keep the test body from running at all.
    void SetUp() override {
        DeliveryPeersTest::SetUp();
        if (orve_test::find_program("openssl").empty()) GTEST_SKIP() << "no openssl program";
        const std::string cnf = path("openssl.cnf");
        file("openssl.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                            "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
                            "[server_ext]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:mail.test\n"
                            "[client_ext]\nbasicConstraints = CA:FALSE\nsubjectAltName = email:user@test.example\n");
        // The lambda must return void because ASSERT_EQ returns from it on failure. That leaves
        // only the lambda, but GoogleTest still skips the test body after a fatal failure in
        // SetUp.
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), "openssl");
            std::string out;
            ASSERT_EQ(orve_test::run_command(argv, &out), 0) << out;
        };
        // The self-signed CA comes first, since its key and certificate sign the two below. -nodes
        // leaves the keys unencrypted, so that no pass phrase is asked for.
        run({"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj",
             "/CN=Test CA", "-days", "2"});
        // The name picks the files and the extension section: "server" gives server.key,
        // server.csr and server.pem, signed with server_ext. Renaming a section in openssl.cnf
        // therefore means changing the names here.
        for (const char *name : {"server", "client"}) {
            const std::string n = name;
            run({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", path(n + ".key"), "-out", path(n + ".csr"), "-subj", "/CN=" + n + ".test"});
            run({"x509", "-req", "-in", path(n + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-out", path(n + ".pem"), "-days", "2", "-extfile", cnf, "-extensions",
                 n + "_ext"});
        }
        file("store.conf", "tls.smtp.certificate = " + path("server.pem") + "\ntls.smtp.key = " + path("server.key") +
                               "\ntls.smtp.ca_file = " + path("ca.pem") + "\nservice.defaultdomain = test.example\n");
        tls_channel_ = mm_lookup_channel(chan("tcp_maytls").c_str());
        ASSERT_NE(tls_channel_, nullptr);
    }
    // Runs body in a child after the TLS set-up of the maytls channel.
    int child(const std::function<int()> &body) {
        return orve_test::run_in_child([&] {
            // Drops the configuration already loaded, so that the options read next come from the
            // store.conf written in SetUp.
            wqx_free_configmsg();
            smtpc_read_options(&ctx_, chan("tcp_maytls").c_str(), 0, false);
            if (ctx_->smtp_tls_context != 0) {
                fprintf(stderr, "TLS set-up failed: %d\n", ctx_->smtp_tls_context);
                return 100;
            }
            return body();
        });
    }
    // One session on a loopback connection while client(port) runs on a thread.
    int32_t serve_one(const std::function<void(int)> &client) {
        const int ls = wqx_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // Port 0 lets the system choose a free port, and getsockname writes it back into the same
        // address for the client. Listening before the thread starts means the client's connect
        // cannot come too early, even if accept has not been reached.
        if (ls < 0 || wqx_bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || wqx_listen(ls, 1) != 0 ||
            wqx_getsockname(ls, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return -1;
        std::thread t(client, ntohs(a.sin_port));
        const int sd = wqx_accept(ls, nullptr, nullptr);
        ctx_->smtp_sd = sd;
        vstring tr = vs("TCP|127.0.0.1|25|127.0.0.1|4000"), app{};
        const int32_t rc = smtpc_enqueue(&ctx_, smtp_socket_scontext(sd), &tls_channel_, false, true, true, false,
                                         name_check, smtp_wqx_read, smtp_wqx_write, &tr, &app);
        // The socket must be closed before the join: a client that reads until end of file, as in
        // FailedHandshakeEndsSilently, returns only after this close, and joining first would wait
        // forever.
        wqx_close(sd);
        ctx_->smtp_sd = -1;
        t.join();
        wqx_close(ls);
        return rc;
    }
    mm_channel *tls_channel_ = nullptr;
};

// Stands in for the GoogleTest checks inside a child, whose failures would not reach the parent.
// It needs an int named bad in scope and carries on after a failure, so one run reports every
// check that failed.
#define CHILD_CHECK(cond, what)                                                                                        \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "failed: %s\n", what);                                                                     \
            bad = 1;                                                                                                   \
        }                                                                                                              \
    } while (0)

// swaks marks replies in the clear with "<-" and those under TLS with "<~". The checks rely on
// this to tell the two EHLO answers apart: STARTTLS must be in the first and gone from the second.
TEST_F(StarttlsPeersTest, SwaksWithAClientCertificate) {
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    EXPECT_EQ(child([&] {
                  int bad = 0;
                  std::string out;
                  const int32_t rc = serve_one([&](int port) {
                      orve_test::run_command({"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--tls",
                                              "--tls-cert", path("client.pem"), "--tls-key", path("client.key"),
                                              "--from", "joe@local.example", "--to", "a@x.test", "--helo",
                                              "client.example", "--timeout", "10", "--body", "under tls"},
                                             &out);
                  });
                  CHILD_CHECK(rc == SMTP_OK, "session result");
                  CHILD_CHECK(out.find("<-  250-STARTTLS") != std::string::npos, "STARTTLS offered in the clear");
                  CHILD_CHECK(out.find("<-  220 2.5.0 Go ahead with TLS negotiation.") != std::string::npos, "220");
                  CHILD_CHECK(out.find("<~  250-STARTTLS") == std::string::npos, "STARTTLS offered under TLS");
                  CHILD_CHECK(out.find("<~  250 2.5.0 Ok.") != std::string::npos, "message accepted under TLS");
                  CHILD_CHECK(text(ctx_->smtp_external_user) == "user", "external user of the certificate");
                  CHILD_CHECK(text(ctx_->smtp_mmc_context->mm_source_protocol) == "ESMTPS", "protocol ESMTPS");
                  // Compared with 0 rather than npos: the text must begin with "SMTP/TLS-", not
                  // just contain it.
                  CHILD_CHECK(text(ctx_->smtp_mmc_context->mm_log_misc.applicationinfo).find("SMTP/TLS-") == 0,
                              "application text with the cipher");
                  const auto f = files();
                  CHILD_CHECK(f.size() == 1 && read_back(f[0]).find("body under tls") != std::string::npos,
                              "queue file");
                  if (bad != 0)
                      fprintf(stderr, "%s\nprotocol %s application %s\n", out.c_str(),
                              text(ctx_->smtp_mmc_context->mm_source_protocol).c_str(),
                              text(ctx_->smtp_mmc_context->mm_log_misc.applicationinfo).c_str());
                  return bad;
              }),
              0);
}

// A command kept from the clear text would be answered first once TLS is up, and its reply would
// stand where the EHLO lines are expected.
TEST_F(StarttlsPeersTest, PlainTextBehindStarttlsIsDropped) {
    if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
    EXPECT_EQ(child([&] {
                  int bad = 0;
                  std::string out;
                  const int32_t rc = serve_one([&](int port) {
                      orve_test::run_command({"python3", driver(), "starttls-rset", std::to_string(port)}, &out);
                  });
                  CHILD_CHECK(rc == SMTP_OK, "session result");
                  CHILD_CHECK(out == "250-mx.test\n250 SIZE 0\n", "first reply under TLS is EHLO's");
                  if (bad != 0) fprintf(stderr, "%s\n", out.c_str());
                  return bad;
              }),
              0);
}

// The client speaks plain sockets so that it can break the handshake on purpose. The session must
// still return SMTP_OK, and neither an SMTP reply nor a TLS alert may follow the 220.
TEST_F(StarttlsPeersTest, FailedHandshakeEndsSilently) {
    EXPECT_EQ(child([&] {
                  int bad = 0;
                  std::string after;
                  const int32_t rc = serve_one([&](int port) {
                      const int s = socket(AF_INET, SOCK_STREAM, 0);
                      sockaddr_in a{};
                      a.sin_family = AF_INET;
                      a.sin_port = htons(static_cast<uint16_t>(port));
                      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
                      const std::string hello = "EHLO c\r\nSTARTTLS\r\n";
                      if (write(s, hello.data(), hello.size()) < 0) return;
                      std::string seen;
                      char buf[4096];
                      // The replies to EHLO and STARTTLS may arrive in one read or in several, so
                      // they are gathered until the 220 shows up. The junk must wait for it, or it
                      // would count as clear text behind STARTTLS instead of as a handshake.
                      while (seen.find("220 2.5.0 Go ahead") == std::string::npos) {
                          const ssize_t n = read(s, buf, sizeof buf);
                          if (n <= 0) return;
                          seen.append(buf, static_cast<size_t>(n));
                      }
                      const std::string junk = "this is not a TLS hello\r\n";
                      if (write(s, junk.data(), junk.size()) < 0) return;
                      // Reads until the server closes the connection or an error ends it; whatever
                      // arrives on the way lands in after, which has to stay empty.
                      for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) after.append(buf, static_cast<size_t>(n));
                      close(s);
                  });
                  CHILD_CHECK(rc == SMTP_OK, "the session ends normally");
                  CHILD_CHECK(after.empty(), "nothing written after the 220");
                  return bad;
              }),
              0);
}

// Uses the scripted transport of TransactionTest instead of a real connection, because no
// handshake is meant to begin. It still runs in a child, since the TLS set-up happens once per
// process.
TEST_F(TransactionTest, StarttlsNeedsALoadedCertificate) {
    // No certificate in the store: the set-up fails, EHLO does not offer STARTTLS and the
    // command starts no handshake.
    file("store.conf", "tls.smtp.certificate = " + path("missing.pem") + "\ntls.smtp.key = " + path("missing.key") + "\n");
    EXPECT_EQ(orve_test::run_in_child([&] {
                  wqx_free_configmsg();
                  smtpc_read_options(&ctx_, chan("tcp_maytls").c_str(), 0, false);
                  channel_->tls = 4;
                  ctx_->smtp_sd = 7; // a socket number the scripted transport never touches
                  run({"EHLO c\r\n", "STARTTLS\r\n"});
                  ctx_->smtp_sd = -1;
                  const std::string w = io_.written();
                  int bad = 0;
                  // Searches everything written, so the word may appear neither in the EHLO answer
                  // nor in the reply that refuses the command.
                  CHILD_CHECK(w.find("STARTTLS") == std::string::npos, "STARTTLS not offered");
                  // STARTTLS is the last command sent, so the last reply is the one that answers
                  // it.
                  CHILD_CHECK(replies().back() == "454 4.7.1 TLS library initialization failure.", "454");
                  if (bad != 0) fprintf(stderr, "%s\n", w.c_str());
                  return bad;
              }),
              0);
}

} // namespace
} // namespace smtp_test
