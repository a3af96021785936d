/* TLS on the socket layer against the real OpenSSL peers: the library as server against
 * `openssl s_client`, as client against `openssl s_server`, with a test CA and certificates
 * made at run time in a private directory. TLS is set up once per process, so every test runs
 * its scenario in a forked child (its failures are reported by the child and end it with 1). */
#include "support/peer_process.h"
#include "support/tailor_fixture.h"

#include "os/configmsg.h"
#include "net/wqx_packet_trace.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"
#include "platform/asock.h"

#include <openssl/x509.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The child's own report says what failed; the parent only notes that it did.
#define EXPECT_CHILD_OK(run)                                                                       \
    do {                                                                                           \
        const int child_status = (run);                                                            \
        EXPECT_EQ(child_status, 0) << "the child reported failures (above)";                       \
    } while (0)

namespace {

using orve_test::read_file;
using orve_test::write_file;

// The certificates of the suite, made once per process.
struct test_pki {
    std::string dir;
    std::string error; // why the set-up failed
    std::string file(const std::string &name) const { return dir + "/" + name; }
};

constexpr const char OPENSSL_CNF[] = "[req]\n"
                                     "distinguished_name = dn\n"
                                     "prompt = no\n"
                                     "[dn]\n"
                                     "CN = unused\n"
                                     "[ca_ext]\n"
                                     "basicConstraints = critical,CA:TRUE\n"
                                     "keyUsage = keyCertSign, cRLSign\n"
                                     "subjectKeyIdentifier = hash\n"
                                     "[mail_ext]\n"
                                     "basicConstraints = CA:FALSE\n"
                                     "subjectAltName = DNS:mail.test,IP:127.0.0.1\n"
                                     "[wrong_ext]\n"
                                     "basicConstraints = CA:FALSE\n"
                                     "subjectAltName = DNS:wrong.test\n"
                                     "[client_ext]\n"
                                     "basicConstraints = CA:FALSE\n";

// The static is filled by the first call, which SetUp makes in the parent. Children forked later
// inherit the finished result and share its files, so no child makes certificates of its own.
const test_pki &pki() {
    static test_pki p = [] {
        test_pki t;
        t.dir = orve_test::make_suite_dir("tls");
        write_file(t.file("openssl.cnf"), OPENSSL_CNF);
        // After the first failure the remaining commands do nothing, so `error` keeps the original
        // cause. The program name is put in front first, which makes argv[1] the subcommand, as in
        // "req: ...".
        auto run = [&](std::vector<std::string> argv) {
            if (!t.error.empty()) return;
            argv.insert(argv.begin(), "openssl");
            std::string out;
            if (orve_test::run_command(argv, &out) != 0) t.error = argv[1] + ": " + out;
        };
        const std::string cnf = t.file("openssl.cnf");
        // With -x509 the request is signed by its own new key, giving a self-signed certificate in
        // one step. It serves the CA and the two certificates that the CA does not vouch for.
        auto key_and_self = [&](const std::string &name, const std::string &cn, const std::string &ext) {
            run({"req", "-x509", "-config", cnf, "-extensions", ext, "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", t.file(name + ".key"), "-out",
                 t.file(name + ".pem"), "-subj", "/CN=" + cn, "-days", "2"});
        };
        // Takes two commands: a request with a new key, then a certificate signed with the CA's
        // key. The extensions are given to the second command, since that is the one that writes
        // the certificate.
        auto signed_by_ca = [&](const std::string &name, const std::string &cn, const std::string &ext) {
            run({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", t.file(name + ".key"), "-out",
                 t.file(name + ".csr"), "-subj", "/CN=" + cn});
            run({"x509", "-req", "-in", t.file(name + ".csr"), "-CA", t.file("ca.pem"), "-CAkey",
                 t.file("ca.key"), "-CAcreateserial", "-out", t.file(name + ".pem"), "-days", "2",
                 "-extfile", cnf, "-extensions", ext});
        };
        // The CA has to come first, because the three signings below read its certificate and key.
        key_and_self("ca", "Test CA", "ca_ext");
        signed_by_ca("server", "mail.test", "mail_ext");
        signed_by_ca("wrong", "wrong.test", "wrong_ext");
        signed_by_ca("client", "client.test", "client_ext");
        // Carries the same names as the "server" certificate, so a client that asks for mail.test
        // can object only to the missing trust, not to the name.
        key_and_self("selfserver", "mail.test", "mail_ext");
        key_and_self("selfclient", "rogue.test", "client_ext");
        std::atexit([] { orve_test::remove_tree(pki().dir); });
        return t;
    }();
    return p;
}

// A program with its standard input on a pipe and its output in a log file.
struct peer {
    // -1 in `pid` or `in` means there is nothing to stop or close, which also covers a constructor
    // that gave up at pipe().
    pid_t pid = -1;
    int in = -1;
    std::string log;
    peer(const std::vector<std::string> &argv, const std::string &logfile) : log(logfile) {
        int p[2];
        if (pipe(p) != 0) return;
        // execvp wants a null-terminated array of char pointers. These point into the strings of
        // `argv`, which stay alive until the fork has copied them.
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Output still buffered at the fork would exist in both processes and could appear twice.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            // Opened for appending, so that standard output and standard error, which share it,
            // land in one log in the order they are written.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            dup2(p[0], 0);
            close(p[0]);
            // The program must not keep the writing end of its own input, or it would never see
            // the end of input when the test closes `in`.
            close(p[1]);
            // Its own process group keeps signals meant for the group of the test, such as an
            // interrupt from the terminal, away from the peer.
            setpgid(0, 0);
            execvp(args[0], args.data());
            // Reached only if execvp failed. _exit leaves out the exit handlers and buffers copied
            // from the test process.
            _exit(127);
        }
        close(p[0]);
        in = p[1];
    }
    ~peer() { stop(); }
    void send(const std::string &s) const {
        if (write(in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) ADD_FAILURE() << "peer input";
    }
    std::string text() const { return read_file(log); }
    // Reads the whole log again on each check, so text that was written before the call also
    // counts as found.
    bool wait_for(const std::string &what, int ms = 5000) const {
        return orve_test::wait_until([&] { return text().find(what) != std::string::npos; }, ms);
    }
    // Forgets the pid once the process is gone, so a later stop() cannot signal an unrelated
    // process that was given the same number.
    bool ended(int ms) {
        const bool gone = orve_test::wait_until([&] { return !orve_test::process_alive(pid); }, ms);
        if (gone) pid = -1;
        return gone;
    }
    // May be called more than once: a test can stop the peer early, and the destructor then finds
    // both members at -1. Closing the input comes first, so the program sees its end before it is
    // stopped.
    void stop() {
        if (in >= 0) close(in);
        in = -1;
        if (pid > 0) orve_test::stop_process(pid);
        pid = -1;
    }
};

// The secret key bits of a cipher, from its name.
int bits_of(const std::string &cipher) {
    // Both spellings are needed: TLS 1.3 suites are named like TLS_AES_256_GCM_SHA384, older ones
    // like ECDHE-ECDSA-AES256-GCM-SHA384. Searching with the AES prefix keeps the hash out of it:
    // ECDHE-ECDSA-AES128-GCM-SHA256 gives 128, not 256.
    if (cipher.find("AES_256") != std::string::npos || cipher.find("AES256") != std::string::npos ||
        cipher.find("CHACHA20") != std::string::npos)
        return 256;
    if (cipher.find("AES_128") != std::string::npos || cipher.find("AES128") != std::string::npos)
        return 128;
    // No real strength equals -1, so a cipher that is not known here fails the comparison instead
    // of passing by accident.
    return -1;
}

// A missing certificate gives an empty string, so callers can search and print the result without
// a check of their own. Otherwise the text has the one-line form, such as "/CN=mail.test".
std::string subject_of(X509 *cert) {
    if (cert == nullptr) return "";
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

// The tests follow one pattern: write the store in the parent, then let in_child() run the
// scenario, where wqx_tls_init() reads the settings. Peers are started inside the child and
// stopped there by their destructors.
class WqxTls : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        // A skip in SetUp keeps the test body from running, so the bodies can rely on the program
        // and the certificates being there.
        if (orve_test::find_program("openssl").empty()) GTEST_SKIP() << "no openssl program";
        if (!pki().error.empty()) GTEST_SKIP() << "certificates: " << pki().error;
    }
    // The store with these TLS settings of the "smtp" service ("key = value" lines).
    void use_store(const std::vector<std::string> &lines) {
        // The line "key = x" becomes "tls.smtp.key = x". Each call rewrites the file, so settings
        // from an earlier call in the same test do not linger.
        std::string text;
        for (const auto &l : lines) text += "tls.smtp." + l + "\n";
        write_file(path("store.conf"), text);
        write_tailor({"ORVE_CONFIG_STORE=" + path("store.conf")});
    }
    // The CA file serves the checks of client certificates, while the certificate and key are what
    // the server itself shows.
    void server_store() {
        use_store({"certificate = " + pki().file("server.pem"), "key = " + pki().file("server.key"),
                   "ca_file = " + pki().file("ca.pem")});
    }
    // Runs `body` in a child with a fresh store session; 0 when it saw no failure.
    int in_child(const std::function<void()> &body) {
        // An ASSERT that fails inside `body` returns from `body` alone, so the count below still
        // runs and turns the recorded failure into status 1.
        return orve_test::run_in_child([&] {
            // Only the child's own failures count (it inherits the parent's results so far).
            const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = r->total_part_count();
            // Drops what the parent may already have read from a store, so that the child works
            // with the file written for this test. It has to happen before `body` sets up TLS.
            wqx_free_configmsg();
            body();
            for (int i = before; i < r->total_part_count(); ++i)
                if (r->GetTestPartResult(i).failed()) return 1;
#if defined(__SANITIZE_ADDRESS__)
            // The child ends with _exit, before the sanitizer's own check at exit: look now.
            if (__lsan_do_recoverable_leak_check() != 0) return 2;
#endif
            return 0;
        });
    }
    // A listening TCP socket of the layer on a loopback port.
    static int listener(int *port) {
        // Port 0 lets the kernel choose, and the getsockname call at the end of the chain finds
        // out which port it was. Any failing step gives -1 and leaves *port as it was.
        const int l = wqx_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (l < 0 || wqx_bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || wqx_listen(l, 4) != 0 ||
            wqx_getsockname(l, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return -1;
        *port = ntohs(a.sin_port);
        return l;
    }
    static int connect_to(int port) {
        const int sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // On failure the descriptor is closed here, so a caller that gets -1 has nothing to clean
        // up.
        if (wqx_connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            wqx_close(sd);
            return -1;
        }
        return sd;
    }
    // An s_server on a free port with this certificate; *port receives the port.
    int spawned_ = 0; // peers started, for fresh log names
    // The number alone would repeat, since each child counts on in its own copy of the member; the
    // process id in the log name tells the children apart. A repeated name would be harmful
    // because logs are appended to, and wait_for could find the text of an earlier peer.
    std::unique_ptr<peer> s_server(const std::string &name, int *port,
                                   const std::vector<std::string> &extra = {}) {
        // Another process may take the port between the moment it is found free and the moment
        // s_server binds it, hence several tries with a new port each. A peer that did not get as
        // far is stopped by its destructor at the end of the round.
        for (int attempt = 0; attempt < 5; ++attempt) {
            *port = orve_test::free_loopback_port();
            // With -rev the server sends each line back reversed, which gives the client tests an
            // answer they can predict.
            std::vector<std::string> argv{"openssl", "s_server", "-accept",
                                          "127.0.0.1:" + std::to_string(*port), "-cert",
                                          pki().file(name + ".pem"), "-key", pki().file(name + ".key"),
                                          "-rev"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            auto p = std::make_unique<peer>(argv,
                path("s_server-" + std::to_string(getpid()) + "-" + std::to_string(++spawned_) + ".log"));
            // s_server prints ACCEPT once it listens, so a caller that gets the peer can connect
            // at once.
            if (p->wait_for("ACCEPT", 5000)) return p;
        }
        ADD_FAILURE() << "s_server did not start";
        return nullptr;
    }
    // Does not wait for anything: the client can get no further than its first message until the
    // test accepts the connection and answers the handshake.
    std::unique_ptr<peer> s_client(int port, const std::vector<std::string> &extra) {
        std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                      "-CAfile", pki().file("ca.pem"), "-servername", "mail.test"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<peer>(argv, path("s_client-" + std::to_string(getpid()) + "-" + std::to_string(++spawned_) + ".log"));
    }
};

TEST_F(WqxTls, InitKeepsItsFirstStatus) {
    // A named certificate that does not load: non-zero, kept, the platform set up once.
    use_store({"certificate = " + path("missing.pem")});
    EXPECT_CHILD_OK(in_child([] {
                  // wqx_tls_might_work() gives 0 before the set-up and 1 after it, so it has to be
                  // asked before the first wqx_tls_init().
                  EXPECT_EQ(wqx_tls_might_work(), 0);
                  const int first = wqx_tls_init();
                  EXPECT_NE(first, 0);
                  EXPECT_EQ(wqx_tls_init(), first);
                  EXPECT_EQ(sslinit_calls(), 1);
                  // A failed set-up does not show in these two calls, which both give 1. It shows
                  // in the status and in PR_fd_model, which stays null here and is set in the
                  // working case at the end of this test.
                  EXPECT_EQ(wqx_tls_might_work(), 1);
                  EXPECT_EQ(wqx_tls_avail(), 1);
                  EXPECT_EQ(PR_fd_model, nullptr);
              }));
    // A key that does not match the certificate.
    use_store({"certificate = " + pki().file("server.pem"), "key = " + pki().file("client.key")});
    // Both files load by themselves; the status is non-zero because the key belongs to another
    // certificate.
    EXPECT_CHILD_OK(in_child([] { EXPECT_NE(wqx_tls_init(), 0); }));
    // No certificate: ready, for the client side.
    use_store({"ca_file = " + pki().file("ca.pem")});
    EXPECT_CHILD_OK(in_child([] {
                  EXPECT_EQ(wqx_tls_init(), 0);
                  EXPECT_NE(PR_fd_model, nullptr);
              }));
}

TEST_F(WqxTls, EightThreadsSetUpOnce) {
    server_store();
    EXPECT_CHILD_OK(in_child([] {
                  // Whichever thread comes first does the work. The others must come back with the
                  // finished status, so none may see a non-zero value and the platform must be set
                  // up exactly once.
                  std::vector<std::thread> threads;
                  std::atomic<int> nonzero{0};
                  for (int i = 0; i < 8; ++i)
                      threads.emplace_back([&] { nonzero += wqx_tls_init() != 0; });
                  for (auto &t : threads) t.join();
                  EXPECT_EQ(nonzero, 0);
                  EXPECT_EQ(sslinit_calls(), 1);
              }));
}

// Needs no child, because it does not call wqx_tls_init() and so leaves the TLS state of the
// process alone. The query functions must give usable answers for a plain socket: a name, 0 bits
// and a null certificate.
TEST_F(WqxTls, WithoutTls) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(wqx_assign(sv[0]), sv[0]);
    EXPECT_EQ(wqx_is_tls(sv[0]), 0);
    EXPECT_STREQ(wqx_tls_get_cipher(sv[0]), "(NONE)");
    EXPECT_EQ(wqx_tls_bit_strength(sv[0]), 0);
    EXPECT_EQ(wqx_tls_get_certificate(sv[0]), nullptr);
    char buf[4];
    // The text is cut to the buffer: four bytes hold three characters and the terminating zero.
    EXPECT_STREQ(wqx_tls_get_cipher_long(sv[0], buf, sizeof buf), "(NO");
    EXPECT_EQ(wqx_tls_shutdown(sv[0]), 0);
    wqx_close(sv[0]);
    close(sv[1]);
}

TEST_F(WqxTls, ServerAgainstSClient) {
    server_store();
    // A child for each version, since the set-up can be done once in a process.
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        EXPECT_CHILD_OK(in_child([&] {
                      ASSERT_EQ(wqx_tls_init(), 0);
                      int port = 0;
                      const int l = listener(&port);
                      ASSERT_GE(l, 0);
                      // The client can be started before the accept because the socket already
                      // listens, and the connection waits in its queue.
                      auto client = s_client(port, {version});
                      const int s = wqx_accept(l, nullptr, nullptr);
                      ASSERT_GE(s, 0);
                      // Bounds the handshake and the reads, so a silent client makes the test fail
                      // instead of hang.
                      wqx_set_timeout(s, 10);
                      // With an index and tracing set, a plain socket would report its transfers.
                      // That gives meaning to the unchanged counters further down: they stay still
                      // because the data went through TLS.
                      wqx_set_dispatcher(s, 9);
                      wqx_set_trace(s);
                      wqx_trace_counts &seen = wqx_trace_seen();
                      // Taken before the handshake, so the comparison at the end covers the
                      // handshake as well as the data.
                      const long traced = seen.traced_sent + seen.traced_received, stats = seen.stats;
                      ASSERT_EQ(wqx_tls_accept(s), 0);
                      EXPECT_EQ(wqx_is_tls(s), 1);
                      EXPECT_EQ(wqx_context(s)->bad_cert_tls, 0);
                      EXPECT_EQ(wqx_tls_get_certificate(s), nullptr) << "the client sent none";
                      const std::string cipher = wqx_tls_get_cipher(s);
                      EXPECT_EQ(wqx_tls_bit_strength(s), bits_of(cipher)) << cipher;
                      char longname[128];
                      const std::string desc = wqx_tls_get_cipher_long(s, longname, sizeof longname);
                      // The long form begins with the short name, so cipher.size() is the position
                      // just after the name, which the checks below build on.
                      EXPECT_EQ(desc.substr(0, cipher.size()), cipher);
                      EXPECT_EQ(desc.find('\n'), std::string::npos);
                      EXPECT_NE(desc.find(std::string(version) == "-tls1_3" ? "TLSv1.3" : "TLSv1.2"),
                                std::string::npos)
                          << desc;
                      // The name, blanks, then the protocol: the dispatcher keeps the name up to
                      // its first blank.
                      EXPECT_EQ(desc[cipher.size()], ' ') << desc;
                      EXPECT_EQ(desc.substr(desc.find_first_not_of(' ', cipher.size()), 4), "TLSv") << desc;
                      // Again three characters and a zero, this time cut from the name of a real
                      // cipher.
                      char four[4];
                      EXPECT_EQ(std::string(wqx_tls_get_cipher_long(s, four, sizeof four)),
                                cipher.substr(0, 3));

                      // Data both ways; a peek of 10, then a read of 100 gives the same 10.
                      EXPECT_EQ(wqx_send(s, "hello from the server\n", 22, 0), 22);
                      EXPECT_TRUE(client->wait_for("hello from the server"));
                      client->send("ping from the client, a longer line\n");
                      char peek[10], buf[100];
                      // The client's line is longer than the peek buffer, so 10 is the size of the
                      // buffer and not of the message.
                      ASSERT_EQ(wqx_recv(s, peek, sizeof peek, MSG_PEEK), 10);
                      // Although 100 bytes fit and more are waiting, the read after a peek hands
                      // out just the bytes that were peeked. A caller must therefore not take a
                      // short read for the end of the data.
                      ASSERT_EQ(wqx_recv(s, buf, sizeof buf, 0), 10);
                      EXPECT_EQ(std::string(peek, 10), std::string(buf, 10));
                      EXPECT_EQ(std::string(buf, 10), "ping from ");
                      std::string rest;
                      // The remainder may come in several pieces, so reading goes on to the
                      // newline. Compared with the full line it shows that the peek neither lost
                      // nor repeated a byte.
                      while (rest.find('\n') == std::string::npos) {
                          const long n = wqx_recv(s, buf, sizeof buf, 0);
                          ASSERT_GT(n, 0);
                          rest.append(buf, static_cast<size_t>(n));
                      }
                      EXPECT_EQ(rest, "the client, a longer line\n");
                      // Depending on the protocol version, s_client names the cipher in one of two
                      // forms, and either will do. It shows that both sides report the same
                      // cipher.
                      EXPECT_EQ(client->text().find("Cipher is " + cipher) != std::string::npos ||
                                    client->text().find("Cipher    : " + cipher) != std::string::npos,
                                true)
                          << client->text();
                      // Neither traced nor counted.
                      EXPECT_EQ(seen.traced_sent + seen.traced_received, traced);
                      EXPECT_EQ(seen.stats, stats);
                      EXPECT_EQ(wqx_context(s)->bytes_read, 0u);
                      EXPECT_EQ(wqx_context(s)->bytes_sent, 0u);

                      // close_notify: TLS off, and the client sees the session end.
                      EXPECT_EQ(wqx_shutdown(s, SHUT_WR), 0);
                      EXPECT_EQ(wqx_is_tls(s), 0);
                      // Checked before the wqx_close() below, so it is the end of the session that
                      // makes the client leave, not the closing of the descriptor.
                      EXPECT_TRUE(client->ended(5000)) << client->text();
                      wqx_close(s);
                      wqx_close(l);
                  }));
    }
}

TEST_F(WqxTls, ServerChecksClientCertificates) {
    server_store();
    // The columns are the client's certificate, the ignore flag, the status of wqx_tls_accept(),
    // the bad-certificate mark and whether a certificate is kept. The rogue certificate is marked
    // bad with either flag: the flag decides the status, 0 or -1, but does not clear the mark.
    struct {
        const char *cert;
        int ignore, result, bad;
        bool subject;
    } cases[] = {
        {"client", 0, 0, 0, true},
        {"selfclient", 1, 0, 1, false},
        {"selfclient", 0, -1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.ignore ? " ignored" : ""));
        EXPECT_CHILD_OK(in_child([&] {
                      ASSERT_EQ(wqx_tls_init(), 0);
                      int port = 0;
                      const int l = listener(&port);
                      auto client = s_client(port, {"-cert", pki().file(std::string(c.cert) + ".pem"), "-key",
                                                    pki().file(std::string(c.cert) + ".key")});
                      const int s = wqx_accept(l, nullptr, nullptr);
                      ASSERT_GE(s, 0);
                      wqx_set_timeout(s, 10);
                      // The flag has to be set before the accept, because the certificate is
                      // checked during the handshake.
                      wqx_tls_set_ignore_bad_cert(s, c.ignore);
                      EXPECT_EQ(wqx_tls_accept(s), c.result);
                      EXPECT_EQ(wqx_context(s)->bad_cert_tls, c.bad);
                      // The certificate is available only when it passed. An ignored bad one gives
                      // null, just as if the client had sent none, and bad_cert_tls tells the two
                      // cases apart.
                      X509 *cert = wqx_tls_get_certificate(s);
                      if (c.subject) {
                          EXPECT_NE(subject_of(cert).find("CN=client.test"), std::string::npos)
                              << subject_of(cert);
                      } else {
                          EXPECT_EQ(cert, nullptr);
                      }
                      if (c.result != 0) {
                          EXPECT_EQ(wqx_is_tls(s), 1) << "left on for the caller to end";
                          // The refusal also reaches the other side: s_client logs an alert, so
                          // the client learns of the failure while the server's descriptor is
                          // still open.
                          EXPECT_TRUE(client->wait_for("alert")) << client->text();
                      }
                      wqx_close(s);
                      // After the close the number must no longer count as TLS, since the system
                      // may give it to the next connection.
                      EXPECT_EQ(wqx_is_tls(s), 0);
                      wqx_close(l);
                  }));
    }
}

TEST_F(WqxTls, ServerWithoutCertificate) {
    use_store({"ca_file = " + pki().file("ca.pem")});
    // Capture and debug switch are set in the parent before the fork. The child inherits them, and
    // the parent reads the trace after the child has ended.
    capture_trace();
    os_environment.debug_tcp = 1;
    EXPECT_CHILD_OK(in_child([] {
                  // Having no certificate is no error for the set-up, since a client needs none.
                  // It comes up at the accept, where a server has to show one.
                  ASSERT_EQ(wqx_tls_init(), 0);
                  int sv[2];
                  // A bare socket pair is enough, as the accept must fail without any answer from
                  // the other end.
                  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
                  wqx_assign(sv[0]);
                  EXPECT_EQ(wqx_tls_accept(sv[0]), -1);
                  // Here TLS is off again after the failure and nothing stays attached to the
                  // context. After a refused client certificate it is left on instead.
                  EXPECT_EQ(wqx_is_tls(sv[0]), 0);
                  EXPECT_EQ(wqx_context(sv[0])->pas, nullptr);
                  wqx_close(sv[0]);
                  close(sv[1]);
              }));
    const std::string t = trace_text();
    EXPECT_NE(t.find("wqx_tls_accept failed in ASockSSL_Enable\n"), std::string::npos) << t;
    // The number in brackets is matched loosely, so the test depends on the text of the error and
    // not on its code.
    EXPECT_TRUE(std::regex_search(t, std::regex("PR error: No server certificate is configured \\(-?[0-9]+\\)")))
        << t;
}

TEST_F(WqxTls, ClientAgainstSServer) {
    use_store({"ca_file = " + pki().file("ca.pem")});
    capture_trace();
    os_environment.debug_tcp = 1;
    // The hook's text is OpenSSL's verification text; its code is the table's base plus the
    // verification result (62 hostname mismatch, 18 self-signed leaf).
    struct {
        // The columns are the server's certificate, the name asked for, the ignore flag, the
        // status of wqx_tls_connect(), the bad-certificate mark and the text expected in the
        // trace, null for none. The failing pairs differ from the first row in one thing each,
        // either the name or the trust.
        const char *server_cert, *name;
        int ignore, result, bad;
        const char *hook;
    } cases[] = {
        {"server", "mail.test", 0, 0, 0, nullptr},
        {"wrong", "mail.test", 0, -1, 1, "hostname mismatch"},
        {"server", "wrong.test", 0, -1, 1, "hostname mismatch"},
        {"server", "wrong.test", 1, 0, 1, "hostname mismatch"},
        {"selfserver", "mail.test", 0, -1, 1, "self-signed certificate"},
        {"selfserver", "mail.test", 1, 0, 1, "self-signed certificate"},
        {"server", "127.0.0.1", 0, 0, 0, nullptr},
        // A bracketed address literal is checked as the address inside the brackets.
        {"server", "[127.0.0.1]", 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server_cert) + " as " + c.name + (c.ignore ? " ignored" : ""));
        // The trace grows from case to case. Remembering its length before the child starts lets
        // the checks look at this case alone, so a "Bad certificate" line of an earlier row cannot
        // disturb a good one.
        const size_t mark = trace_text().size();
        EXPECT_CHILD_OK(in_child([&] {
                      ASSERT_EQ(wqx_tls_init(), 0);
                      int port = 0;
                      auto server = s_server(c.server_cert, &port);
                      ASSERT_NE(server, nullptr);
                      const int sd = connect_to(port);
                      ASSERT_GE(sd, 0);
                      wqx_set_timeout(sd, 10);
                      // Has to come before the connect, which checks the certificate within the
                      // handshake.
                      wqx_tls_set_ignore_bad_cert(sd, c.ignore);
                      EXPECT_EQ(wqx_tls_connect(sd, c.name), c.result);
                      EXPECT_EQ(wqx_context(sd)->bad_cert_tls, c.bad);
                      X509 *cert = wqx_tls_get_certificate(sd);
                      // Depends on the mark and not on the status: an ignored bad certificate lets
                      // the connect succeed, yet the certificate is withheld. All rows with no
                      // mark use the "server" certificate, hence the one subject.
                      if (c.bad == 0) {
                          EXPECT_NE(subject_of(cert).find("CN=mail.test"), std::string::npos);
                      } else {
                          EXPECT_EQ(cert, nullptr);
                      }
                      if (c.result == 0) {
                          // The server answers with the line reversed. The round trip shows that
                          // the session is usable, also where a bad certificate was ignored.
                          EXPECT_EQ(wqx_send(sd, "hello\n", 6, 0), 6);
                          char buf[16];
                          std::string got;
                          while (got.find('\n') == std::string::npos) {
                              const long n = wqx_recv(sd, buf, sizeof buf, 0);
                              ASSERT_GT(n, 0);
                              got.append(buf, static_cast<size_t>(n));
                          }
                          EXPECT_EQ(got, "olleh\n");
                      }
                      wqx_close(sd);
                  }));
        const std::string t = trace_text().substr(mark);
        // The flag is traced with its value even when it is 0, so the line is expected for all
        // rows.
        EXPECT_NE(t.find("TLS ignore bad certificate flag = " + std::to_string(c.ignore)), std::string::npos);
        if (c.hook != nullptr) {
            const int code = ASOCK_ERROR_BASE + (std::string(c.hook) == "hostname mismatch" ? 62 : 18);
            EXPECT_NE(t.find(std::string("Bad certificate from 127.0.0.1: ") + c.hook + " (" +
                             std::to_string(code) + ")\n"),
                      std::string::npos)
                << t;
        } else {
            // A certificate that passes must leave no such line, whether it was checked by name,
            // by address or by bracketed address.
            EXPECT_EQ(t.find("Bad certificate"), std::string::npos) << t;
        }
    }
}

TEST_F(WqxTls, ClientSendsTheServerNameAsSni) {
    // The server shows the mail.test certificate only to clients that ask for mail.test by SNI.
    use_store({"ca_file = " + pki().file("ca.pem")});
    EXPECT_CHILD_OK(in_child([&] {
        ASSERT_EQ(wqx_tls_init(), 0);
        int port = 0;
        // Started with the "wrong" certificate as its default and the mail.test one as its second.
        // Had the client left out the name, it would be shown wrong.test, and the connect would
        // give -1 as in the mismatch rows of the test before.
        auto server = s_server("wrong", &port,
                               {"-servername", "mail.test", "-cert2", pki().file("server.pem"), "-key2",
                                pki().file("server.key")});
        ASSERT_NE(server, nullptr);
        const int sd = connect_to(port);
        ASSERT_GE(sd, 0);
        wqx_set_timeout(sd, 10);
        EXPECT_EQ(wqx_tls_connect(sd, "mail.test"), 0);
        // The subject confirms which of the two certificates the server chose.
        EXPECT_NE(subject_of(wqx_tls_get_certificate(sd)).find("CN=mail.test"), std::string::npos);
        wqx_close(sd);
    }));
}

TEST_F(WqxTls, BadCertificateFromAnIPv6Peer) {
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    // Binding to ::1 with port 0 shows whether the host has an IPv6 loopback; creating the socket
    // can succeed without one.
    const bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a6), sizeof a6) == 0;
    if (probe >= 0) close(probe);
    if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";
    use_store({"ca_file = " + pki().file("ca.pem")});
    capture_trace();
    os_environment.debug_tcp = 1;
    EXPECT_CHILD_OK(in_child([&] {
        ASSERT_EQ(wqx_tls_init(), 0);
        const int port = orve_test::free_loopback_port();
        // Started directly because s_server() binds to 127.0.0.1. The brackets separate the
        // address from the port on the command line.
        peer server({"openssl", "s_server", "-accept", "[::1]:" + std::to_string(port), "-cert",
                     pki().file("selfserver.pem"), "-key", pki().file("selfserver.key")},
                    path("s_server6.log"));
        ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
        const int sd = wqx_socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(wqx_connect(sd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        wqx_set_timeout(sd, 10);
        // The name mail.test matches the certificate, so the refusal comes from its being
        // self-signed. The ignore flag is not set, hence -1.
        EXPECT_EQ(wqx_tls_connect(sd, "mail.test"), -1);
        wqx_close(sd);
    }));
    // The peer's address appears without brackets, so the colon after ::1 belongs to the message.
    // The check stops at the opening bracket and leaves the code open.
    EXPECT_NE(trace_text().find("Bad certificate from ::1: self-signed certificate ("), std::string::npos)
        << trace_text();
}

TEST_F(WqxTls, TimeOutsAndAPeerThatGoes) {
    use_store({"ca_file = " + pki().file("ca.pem")});
    EXPECT_CHILD_OK(in_child([&] {
                  ASSERT_EQ(wqx_tls_init(), 0);
                  // A peer that accepts the connection and says nothing.
                  int port = 0;
                  // Nobody calls accept on this socket. The kernel completes the connection from
                  // the listen queue all the same, so the connect succeeds and the handshake then
                  // waits for an answer that does not come.
                  const int l = listener(&port);
                  const int sd = connect_to(port);
                  ASSERT_GE(sd, 0);
                  wqx_set_timeout(sd, 2);
                  const auto t0 = std::chrono::steady_clock::now();
                  EXPECT_EQ(wqx_tls_connect(sd, "mail.test"), -1);
                  const auto took = std::chrono::steady_clock::now() - t0;
                  // The timeout is 2 seconds. The lower bound shows that the handshake waited for
                  // it, with a little room for rounding, and the upper one that it was not applied
                  // many times over.
                  EXPECT_GE(took, std::chrono::milliseconds(1900));
                  EXPECT_LT(took, std::chrono::seconds(6));
                  wqx_close(sd);
                  wqx_close(l);

                  // An established session whose peer sends nothing, then goes away.
                  auto server = s_server("server", &port);
                  ASSERT_NE(server, nullptr);
                  const int c = connect_to(port);
                  ASSERT_GE(c, 0);
                  // This limit holds for the handshake too, which the local server has to finish
                  // within it.
                  wqx_set_timeout(c, 1);
                  ASSERT_EQ(wqx_tls_connect(c, "mail.test"), 0);
                  char buf[32];
                  // A timeout gives -1 with ETIMEDOUT, as on a plain socket. The descriptor stays
                  // open and is used for the next read.
                  EXPECT_EQ(wqx_recv(c, buf, sizeof buf, 0), -1);
                  EXPECT_EQ(errno, ETIMEDOUT);
                  server->stop();
                  // The longer limit gives the end of the server time to arrive, so that the
                  // second error cannot be just another timeout.
                  wqx_set_timeout(c, 5);
                  // With the server stopped, the read gives -1 and ECONNABORTED. On a plain socket
                  // a peer that hangs up gives 0, so callers that look only for 0 would miss this
                  // case.
                  EXPECT_EQ(wqx_recv(c, buf, sizeof buf, 0), -1);
                  EXPECT_EQ(errno, ECONNABORTED);
                  wqx_close(c);
              }));
}

} // namespace
