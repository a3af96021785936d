// The worker runtime as a child process against the test dispatcher: hand-over, states,
// shutdown with connections in progress, rehandoff, refusal, start-up failures.
#include "dispatcher_peer.h"

#include "net/dispatcher_debug.h"
#include "net/dispatcher_worker.h"
#include "net/wqx_socket.h"

#include "config/master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

using namespace orve_test;

namespace {

// The accept routine of the test worker: reads one line; "rehandoff" gives the connection
// back; otherwise it answers with the worker's debug level, the reload flag and the line.
int echo_accepter(int sd) {
    std::string line;
    char c;
    while (line.size() < 200 && wqx_recv(sd, &c, 1, 0) == 1 && c != '\n') line += c;
    if (line == "rehandoff") dispatcher_rehandoff("relay");
    char reply[300];
    if (line == "bits") {
        std::snprintf(reply, sizeof reply, "bits=%d\n", dispatcher_min_bits());
        wqx_send(sd, reply, std::strlen(reply), 0);
        wqx_close(sd);
        return 0;
    }
    std::snprintf(reply, sizeof reply, "level=%x reload=%d got=%s\n", DEBUG_get_level(),
                  mm_environment.reload_needed, line.c_str());
    wqx_send(sd, reply, std::strlen(reply), 0);
    wqx_shutdown(sd, 2);
    wqx_close(sd);
    return 0;
}

int refuse_threads(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

class WorkerTest : public DispatcherTest {
  protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        write_file(path("dispatcher.cnf"), "[SERVICE=SMTP]\ndebug=0\n");
        write_file(path("store.cnf"), "local.hostname = mx.example.com\n");
        write_tailor({"ORVE_TABLE=" + dispatcher_table_dir(),
                      "ORVE_DISPATCHER_CONFIG=" + path("dispatcher.cnf"),
                      "ORVE_CONFIG_STORE=" + path("store.cnf")});
        drop_tailor();
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        DispatcherTest::TearDown();
    }
    // Runs dispatcher_initialize(service) in a child; its stderr goes to errors.txt, with its
    // log lines (the debug output), and its stdout, which the library leaves alone, to
    // output.txt.
    void start(const char *service, const char *debug_env = nullptr, bool refuse = false) {
        pid_ = fork();
        if (pid_ == 0) {
            const int e = open(path("errors.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0) dup2(e, 2);
            const int o = open(path("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o >= 0) dup2(o, 1);
            if (debug_env != nullptr) setenv("QOVA_DISPATCHER_DEBUG", debug_env, 1);
            else unsetenv("QOVA_DISPATCHER_DEBUG");
            if (refuse) dispatcher_set_thread_creator(refuse_threads);
            dispatcher_set_housekeeping_ms(200);
            dispatcher_initialize(service, nullptr, echo_accepter, nullptr);
            _exit(0);
        }
    }
    // The child's exit code (after up to ms milliseconds), or -1 while it runs.
    int exit_code(int ms = 5000) {
        int status = 0;
        for (int waited = 0; waited <= ms; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    // A connection through the peer: its client writes `line` and reads the answer.
    std::string serve(dispatcher_peer &peer, int code, int index, const std::string &line) {
        peer.say("incoming " + std::to_string(code) + " " + std::to_string(index));
        peer.say("cwrite " + std::to_string(index) + " " + hex(line.data(), line.size()));
        peer.say("cread " + std::to_string(index));
        const std::string l = peer.expect("cdata");
        const std::string h = l.substr(l.find(' ', 6) + 1);
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return out;
    }
    std::string pidfile() { return path("SMTP.pid"); }
    // A self-signed certificate for the store, or false when openssl cannot make one.
    bool make_certificate(std::string *why) {
        if (run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("server.key"),
                         "-out", path("server.pem"), "-subj", "/CN=mail.test", "-days", "2"},
                        why) != 0)
            return false;
        write_file(path("store.cnf"), "tls.smtp.certificate = " + path("server.pem") +
                                          "\ntls.smtp.key = " + path("server.key") + "\n");
        return true;
    }
    pid_t pid_ = -1;
};

TEST_F(WorkerTest, HandsConnectionsOverAndStopsOnStop) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("SMTP", "ff");
    ASSERT_EQ(peer.line(), "link");
    EXPECT_EQ(peer.expect("pkt").rfind("pkt 2 ", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return read_file(pidfile()).find(" ready") != std::string::npos; },
                           3000));
    EXPECT_EQ(serve(peer, 34, 7, "hello\n"), "level=ff reload=0 got=hello\n");
    const int32_t seven = 7;
    EXPECT_EQ(peer.expect("pkt 3"), "pkt 3 7 " + hex(&seven, 4) + " 0");
    EXPECT_EQ(peer.expect("pkt 6"), "pkt 6 7 " + hex(&seven, 4) + " 0");
    peer.say("send 46");
    // Malformed packets are ignored: a short INCOMING, TLS_BITS of 2 bytes, a long reject text.
    peer.say("send 34 0100");
    peer.say("send 44 0100");
    peer.say("send 45 " + hex(std::string(300, 'r').data(), 300));
    EXPECT_EQ(serve(peer, 34, 8, "again\n"), "level=ff reload=1 got=again\n");
    peer.say("send 36");
    EXPECT_EQ(exit_code(), 0);
    struct stat st{};
    EXPECT_NE(stat(pidfile().c_str(), &st), 0);
}

TEST_F(WorkerTest, UnknownServiceRunsWithLevelZeroAndClosedLinkShutsDown) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("NOSUCH");
    ASSERT_EQ(peer.line(), "link");
    EXPECT_EQ(serve(peer, 38, 3, "x\n"), "level=0 reload=0 got=x\n");
    // INCOMING_TRACE: the client's line and the answer are copied to the dispatcher.
    EXPECT_EQ(peer.expect("pkt 20").substr(0, 10), "pkt 20 16 ");
    peer.say("close");
    EXPECT_EQ(exit_code(), 0);
}

TEST_F(WorkerTest, ShutdownWaitsForTheLastConnection) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("SMTP");
    ASSERT_EQ(peer.line(), "link");
    for (int i = 1; i <= 3; ++i) {
        peer.say("incoming 34 " + std::to_string(i));
        ASSERT_EQ(peer.expect("pkt 3"), "pkt 3 7 " + hex(&i, 4) + " 0");
    }
    peer.say("send 35");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(exit_code(100), -1) << "ended before connection " << i;
        peer.say("cwrite " + std::to_string(i) + " 0a");
        EXPECT_EQ(peer.expect("pkt 6"), "pkt 6 7 " + hex(&i, 4) + " 0");
    }
    EXPECT_EQ(exit_code(), 0);
}

TEST_F(WorkerTest, RehandoffPassesTheLiveSocketBack) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("SMTP");
    ASSERT_EQ(peer.line(), "link");
    peer.say("incoming 34 11");
    peer.say("cwrite 11 " + hex("rehandoff\n", 10));
    const int32_t index = 11, five = 5;
    EXPECT_EQ(peer.expect("pkt 10"),
              "pkt 10 16 " + hex(&index, 4) + hex(&five, 4) + hex("relay", 5) + " 1");
    peer.say("cwrite 11 " + hex("next", 4));
    peer.say("fdread 11");
    EXPECT_EQ(peer.expect("fddata"), "fddata 11 " + hex("next", 4));
    peer.say("send 36");
    for (std::string l = peer.line(1000); !l.empty(); l = peer.line(300))
        EXPECT_NE(l.rfind("pkt 6 ", 0), 0u) << "no DONE after a rehandoff";
    EXPECT_EQ(exit_code(), 0);
}

TEST_F(WorkerTest, RefusedThreadHandsTheSocketBack) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("SMTP", nullptr, true);
    ASSERT_EQ(peer.line(), "link");
    peer.say("incoming 34 4");
    const int32_t four = 4;
    EXPECT_EQ(peer.expect("pkt 5"), "pkt 5 7 " + hex(&four, 4) + " 1");
    peer.say("send 36");
    EXPECT_EQ(exit_code(), 0);
}

TEST_F(WorkerTest, StartFailuresEndTheProcess) {
    start("SMTP"); // nobody listens
    EXPECT_EQ(exit_code(), 1);
    EXPECT_EQ(read_file(path("errors.txt")).rfind("Connection to the Dispatcher failed: ", 0), 0u)
        << read_file(path("errors.txt"));
    write_tailor({"ORVE_TABLE=" + dispatcher_table_dir(),
                  "ORVE_DISPATCHER_CONFIG=" + path("absent.cnf")});
    drop_tailor();
    start("SMTP");
    EXPECT_EQ(exit_code(), 1);
    EXPECT_EQ(read_file(path("errors.txt")),
              "Unable to access Dispatcher configuration: No such file or directory\n");
}

} // namespace

namespace {

// INCOMING_TLS with a certificate in the store: the accepter gets a TLS socket; a session
// weaker than TLS_BITS gets the reject text and is closed without reaching the accepter.
TEST_F(WorkerTest, TlsConnectionsAndTheMinimumStrength) {
    std::string out;
    if (!make_certificate(&out)) GTEST_SKIP() << "no certificate: " << out;
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("SMTP");
    ASSERT_EQ(peer.line(), "link");
    peer.say("incoming 40 1");
    peer.say("tls 1 " + hex("hi\n", 3));
    EXPECT_EQ(peer.expect("tlsdata 1"), "tlsdata 1 " + hex("level=0 reload=0 got=hi\n", 24))
        << peer.expect("error", 100) << read_file(path("errors.txt"));
    const int32_t bits = 256;
    peer.say("send 44 " + hex(&bits, 4));
    peer.say("send 45 " + hex("421 too weak", 12));
    peer.say("incoming 40 2");
    peer.say("tls 2 - ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(peer.expect("tlsdata 2"), "tlsdata 2 " + hex("421 too weak\r\n", 14));
    const int32_t two = 2;
    EXPECT_EQ(peer.expect("pkt 3 7 " + hex(&two, 4)), "pkt 3 7 " + hex(&two, 4) + " 0");
    EXPECT_EQ(peer.expect("pkt 6 7 " + hex(&two, 4)), "pkt 6 7 " + hex(&two, 4) + " 0");
    // openssl s_client under TLS 1.3: a 128-bit suite is refused the same way, the
    // 256-bit default reaches the accepter.
    peer.say("sclient 40 3 - TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(peer.expect("sdata 3"), "sdata 3 " + hex("421 too weak\r\n", 14));
    peer.say("sclient 40 4 " + hex("s\n", 2) + " TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(peer.expect("sdata 4"), "sdata 4 " + hex("level=0 reload=0 got=s\n", 23));
    peer.say("send 36");
    EXPECT_EQ(exit_code(), 0);
}

// A worker whose TLS set-up failed (here: a certificate file that is not there) has no
// TLS: an INCOMING_TLS connection is accepted, closed and reported done without reaching
// the accepter, and TLS_BITS is not taken.
TEST_F(WorkerTest, WithoutTlsTlsConnectionsAreClosed) {
    write_file(path("store.cnf"), "tls.smtp.certificate = " + path("absent.pem") + "\n");
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    start("SMTP");
    ASSERT_EQ(peer.line(), "link");
    const int32_t bits = 256, one = 1;
    peer.say("send 44 " + hex(&bits, 4));
    peer.say("incoming 40 1");
    peer.say("cread 1");
    EXPECT_EQ(peer.expect("cdata 1"), "cdata 1 ");
    EXPECT_EQ(peer.expect("pkt 3"), "pkt 3 7 " + hex(&one, 4) + " 0");
    EXPECT_EQ(peer.expect("pkt 6"), "pkt 6 7 " + hex(&one, 4) + " 0");
    EXPECT_EQ(serve(peer, 34, 2, "bits\n"), "bits=0\n");
    peer.say("send 36");
    EXPECT_EQ(exit_code(), 0);
    EXPECT_NE(read_file(path("errors.txt")).find("Cannot handle TLS connection without TLS functionality"),
              std::string::npos)
        << read_file(path("errors.txt"));
    EXPECT_EQ(read_file(path("output.txt")), "");
}

// The service name and parameter the dispatcher gave through the environment, else the
// caller's name; the safe form cuts both to the room given.
TEST(DispatcherWhoami, EnvironmentNamesAndTheCuts) {
    unsetenv("QOVA_DISPATCHER_SERVICE");
    unsetenv("QOVA_DISPATCHER_PARAMETER");
    char name[64] = "", parameter[64] = "unchanged";
    dispatcher_whoami("SMTP", name, parameter);
    EXPECT_STREQ(name, "SMTP");
    EXPECT_STREQ(parameter, "unchanged");
    setenv("QOVA_DISPATCHER_SERVICE", "SMTP-SUBMIT", 1);
    setenv("QOVA_DISPATCHER_PARAMETER", "port=587", 1);
    dispatcher_whoami("SMTP", name, parameter);
    EXPECT_STREQ(name, "SMTP-SUBMIT");
    EXPECT_STREQ(parameter, "port=587");
    char small[5], tiny[4];
    dispatcher_whoami_safe("SMTP", small, sizeof small, tiny, sizeof tiny);
    EXPECT_STREQ(small, "SMTP");
    EXPECT_STREQ(tiny, "por");
    unsetenv("QOVA_DISPATCHER_SERVICE");
    unsetenv("QOVA_DISPATCHER_PARAMETER");
    std::strcpy(tiny, "old");
    dispatcher_whoami_safe("LMTP", small, sizeof small, tiny, sizeof tiny);
    EXPECT_STREQ(small, "LMTP");
    EXPECT_STREQ(tiny, "old");
}

// Command-line mode: a plain TCP client of the dispatcher's port reaches the worker's
// accepter, connections made before the worker said HELLO included.
TEST_F(WorkerTest, CommandLineModeHandsTcpClientsToTheWorker) {
    dispatcher_peer peer(instance(), -1, {"--service", "smtp", "--ports", "0"});
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(peer.ports().size(), 1u);
    auto client = [&](const std::string &line) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(peer.ports()[0]));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(c);
            return -1;
        }
        if (write(c, line.data(), line.size()) < 0) {}
        return c;
    };
    auto answer = [](int c) {
        std::string got;
        char b[256];
        pollfd p{c, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0) {
            const ssize_t n = read(c, b, sizeof b);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
        }
        close(c);
        return got;
    };
    const int early = client("early\n");
    ASSERT_GE(early, 0);
    start("SMTP");
    EXPECT_EQ(answer(early), "level=0 reload=0 got=early\n");
    EXPECT_EQ(peer.expect("handed"), "handed 34 1");
    const int later = client("later\n");
    ASSERT_GE(later, 0);
    EXPECT_EQ(answer(later), "level=0 reload=0 got=later\n");
    peer.say("send 36");
    EXPECT_EQ(exit_code(), 0);
}

} // namespace
