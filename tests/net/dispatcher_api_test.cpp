// The DISPATCHER_* service calls: setters and getters, statuses, and a running service (in
// a child process) against the test dispatcher.
#include "dispatcher_peer.h"

#include "net/dispatcher_api.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"

#include <sys/wait.h>

using namespace orve_test;

namespace {

class DispatcherApiTest : public DispatcherTest {};

TEST_F(DispatcherApiTest, NamesParametersAndStatuses) {
    unsetenv("QOVA_DISPATCHER_SERVICE");
    DISPATCHER_Service_t *svc = nullptr;
    ASSERT_EQ(DISPATCHER_init(&svc), 0);
    EXPECT_EQ(DISPATCHER_init(nullptr), 1);
    EXPECT_EQ(DISPATCHER_set_service(svc, "smtp-relay"), 0);
    char buf[32];
    EXPECT_EQ(DISPATCHER_get_service(svc, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "SMTP-RELAY");
    // Truncation is reported but still takes effect: of these 20 letters the first 15 are stored
    // in upper case and the call returns 5, so a caller that treats 5 as "nothing changed" would
    // be wrong.
    EXPECT_EQ(DISPATCHER_set_service(svc, "abcdefghijklmnopqrst"), 5);
    EXPECT_EQ(DISPATCHER_get_service(svc, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(DISPATCHER_set_service(svc, "SMTP"), 0);
    // A buffer of 4 has room for three characters and the terminating NUL, so "SMTP" comes back as
    // "SMT" with status 5. A size of 0 can't hold even the NUL and is a bad argument, 1, instead.
    EXPECT_EQ(DISPATCHER_get_service(svc, buf, 4), 5);
    EXPECT_STREQ(buf, "SMT");
    EXPECT_EQ(DISPATCHER_set_service(svc, ""), 1);
    EXPECT_EQ(DISPATCHER_get_parameter(svc, buf, 0), 1);
    EXPECT_EQ(DISPATCHER_set_handler_cb(svc, nullptr), 1);
    EXPECT_EQ(DISPATCHER_set_stacksize(svc, 262144), 0);
    size_t stack = 0;
    EXPECT_EQ(DISPATCHER_get_stacksize(svc, &stack), 0);
    EXPECT_EQ(stack, 262144u);
    const char *texts[] = {"No error",
                           "Bad argument to Dispatcher API",
                           "Failed to initialize the MTA",
                           "Internal error within the Dispatcher API",
                           "Failed to connect to the Dispatcher",
                           "Data truncated in order to fit within supplied buffer",
                           "Function called out of sequence"};
    // The index is the status itself: texts[5] belongs to the 5 returned for the cut names above,
    // and texts[6] to the 6 a setter returns once the service has run. Changing the order of
    // either side breaks this loop.
    for (int i = 0; i <= 6; ++i) EXPECT_STREQ(DISPATCHER_error(i), texts[i]);
    EXPECT_STREQ(DISPATCHER_error(9), "Unknown error");
    // Cleared first so that EBADF can only come from the call under test, not from an earlier
    // failure.
    errno = 0;
    EXPECT_EQ(DISPATCHER_get_socket(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    char b;
    errno = 0;
    EXPECT_EQ(DISPATCHER_read(nullptr, &b, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(DISPATCHER_conn_index(nullptr), -1);
    // No daemon: 4, and the service has left state 0. In a child, so that the start-up
    // it does (TLS, the store) stays out of the other tests of this process.
    const pid_t pid = fork();
    // Each exit code names the step that failed: 10 the setter before the run, 11 the run itself,
    // 12 the setter after it. The same setter call goes from 0 to 6 although the run failed. _exit
    // skips the exit handlers inherited from the test process.
    if (pid == 0) {
        if (DISPATCHER_set_handler_cb(svc, [](DISPATCHER_Conn_t *) { return 0; }) != 0) _exit(10);
        if (DISPATCHER_run(svc) != 4) _exit(11);
        if (DISPATCHER_set_handler_cb(svc, [](DISPATCHER_Conn_t *) { return 0; }) != 6) _exit(12);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(DISPATCHER_free(svc), 0);
    EXPECT_EQ(DISPATCHER_free(nullptr), 1);
}

// Counted in the forked child, which has its own copy of this memory, so the parent's value stays
// 0 and the count has to travel back in the exit status.
std::atomic<int> warnings{0};

// Reads a line and answers with what the handler sees of its connection.
int answer(DISPATCHER_Conn_t *conn) {
    std::string line;
    char c;
    while (line.size() < 100 && DISPATCHER_read(conn, &c, 1) == 1 && c != '\n') line += c;
    char reply[200];
    // The setter is called from inside a handler on purpose: the service is running by then, so
    // the reply is expected to carry setter=6.
    std::snprintf(reply, sizeof reply, "index=%d tls=%d plain=%d setter=%d got=%s\n",
                  DISPATCHER_conn_index(conn), conn->InitTLS,
                  wqx_is_tls(DISPATCHER_get_socket(conn)) == 0,
                  DISPATCHER_set_handler_cb(conn->Service, answer), line.c_str());
    DISPATCHER_write(conn, reply, std::strlen(reply));
    return 0;
}

// Both handlers are held in DISPATCHER_read, because the peer sends them no line until after it
// has asked the service to stop. The service must stay up through that time and return only when
// each handler has answered.
TEST_F(DispatcherApiTest, StopWaitsForBothHandlers) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    const pid_t pid = fork();
    if (pid == 0) {
        DISPATCHER_Service_t *svc = nullptr;
        if (DISPATCHER_init(&svc) != 0) _exit(90);
        DISPATCHER_set_service(svc, "smtp");
        DISPATCHER_set_handler_cb(svc, answer);
        DISPATCHER_set_shutdown_cb(svc, [](DISPATCHER_Service_t *) { return ++warnings; });
        const int rc = DISPATCHER_run(svc);
        DISPATCHER_free(svc);
        // Packs two results into one status: run 0 with one warning gives 1. Only the low eight
        // bits survive, so a failed run with rc 4 and no warning would show as 400 - 256 = 144,
        // still different from 1.
        _exit(rc * 100 + warnings.load());
    }
    ASSERT_EQ(peer.line(), "link");
    EXPECT_NE(peer.expect("pkt 2").find(hex("SMTP", 4)), std::string::npos);
    peer.say("incoming 34 1");
    peer.say("incoming 40 2");
    peer.expect("pkt 3");
    peer.expect("pkt 3");
    // Sent twice, yet the final status allows for a single shutdown callback, so a repeated
    // request must not warn again.
    peer.say("send 36");
    peer.say("send 36");
    // Gives a service that wrongly returns early time to exit; waitpid with WNOHANG then yields 0
    // only while the child is still running.
    usleep(100000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "returned before its handlers ended";
    peer.say("cwrite 1 " + hex("one\n", 4));
    peer.say("cread 1");
    EXPECT_EQ(peer.expect("cdata 1"),
              "cdata 1 " + hex("index=1 tls=0 plain=1 setter=6 got=one\n", 39));
    peer.say("cwrite 2 " + hex("two\n", 4));
    peer.say("cread 2");
    // tls=1 beside plain=1 shows that InitTLS merely marks the connection: no session exists until
    // the handler makes one, and this handler reads and writes plain text.
    EXPECT_EQ(peer.expect("cdata 2"),
              "cdata 2 " + hex("index=2 tls=1 plain=1 setter=6 got=two\n", 39));
    EXPECT_NE(peer.expect("pkt 6"), "");
    EXPECT_NE(peer.expect("pkt 6"), "");
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "run 0, one shutdown warning";
}

// The handler of an INCOMING_TLS connection gets a plain socket with InitTLS set, and its
// own wqx_tls_accept makes the session (openssl s_client as the client).
int tls_answer(DISPATCHER_Conn_t *conn) {
    const int sd = DISPATCHER_get_socket(conn);
    // Sampled before the accept, which turns the same socket into a TLS one; taken later, it could
    // not show what the handler was given.
    const bool plain = wqx_is_tls(sd) == 0;
    if (conn->InitTLS != 0 && wqx_tls_accept(sd) != 0) return 1;
    std::string line;
    char c;
    while (line.size() < 100 && DISPATCHER_read(conn, &c, 1) == 1 && c != '\n') line += c;
    char reply[200];
    // Sent through the new session, so the client sees this text only if both the handshake and
    // the encrypted read worked.
    std::snprintf(reply, sizeof reply, "tls=%d plain=%d now=%d got=%s\n", conn->InitTLS, plain,
                  wqx_is_tls(sd) != 0, line.c_str());
    DISPATCHER_write(conn, reply, std::strlen(reply));
    return 0;
}

TEST_F(DispatcherApiTest, HandlerMakesItsOwnTlsSession) {
    std::string out;
    if (run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("server.key"),
                     "-out", path("server.pem"), "-subj", "/CN=mail.test", "-days", "2"},
                    &out) != 0)
        GTEST_SKIP() << "no certificate: " << out;
    write_file(path("store.cnf"), "tls.smtp.certificate = " + path("server.pem") +
                                      "\ntls.smtp.key = " + path("server.key") + "\n");
    write_file(path("dispatcher.cnf"), "[SERVICE=SMTP]\n");
    // The settings must be in place before the peer is built and the child forked, since the
    // child's accept depends on the certificate and key named in the store.
    write_tailor({"ORVE_TABLE=" + dispatcher_table_dir(),
                  "ORVE_DISPATCHER_CONFIG=" + path("dispatcher.cnf"),
                  "ORVE_CONFIG_STORE=" + path("store.cnf")});
    drop_tailor();
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    const pid_t pid = fork();
    if (pid == 0) {
        DISPATCHER_Service_t *svc = nullptr;
        if (DISPATCHER_init(&svc) != 0) _exit(90);
        DISPATCHER_set_service(svc, "smtp");
        DISPATCHER_set_handler_cb(svc, tls_answer);
        const int rc = DISPATCHER_run(svc);
        DISPATCHER_free(svc);
        _exit(rc);
    }
    ASSERT_EQ(peer.line(), "link");
    peer.say("sclient 40 1 " + hex("secret\n", 7));
    EXPECT_EQ(peer.expect("sdata 1"), "sdata 1 " + hex("tls=1 plain=1 now=1 got=secret\n", 31));
    EXPECT_NE(peer.expect("pkt 6"), "");
    // Unlike in the test above, the stop is sent after the handler has finished, so nothing is
    // pending and the child's status is simply what DISPATCHER_run returned, or 90 if init failed.
    peer.say("send 36");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
