// The default transport routines on socket pairs and against a private dnsmasq; the dummy
// routines of TURN.
#include "smtp_fixture.h"

#include "core/lists.h"
#include "net/wqx_mx.h"
#include "net/wqx_resolver.h"
#include "net/wqx_socket.h"
#include "support/dnsmasq_fixture.h"
#include "support/peer_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace smtp_test {
namespace {

// Runs the default socket routines and the MX lookup against real endpoints, then the TURN
// dummies, comparing result codes with what the peer saw. The socket tests hand one end of a
// socketpair to the wqx layer and play the peer on the other end with plain write, read and close.
// The MX tests share one dnsmasq, started once for the suite, and SetUp points the resolver at it
// before each test. If that server could not be started, SetUp skips the test with the stored
// reason. The MX mode is saved in SetUp and put back in TearDown because the tests change it.
struct pair_of_sockets {
    int ours = -1, theirs = -1;
    pair_of_sockets() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        // Only our end is registered with the wqx layer; the peer end stays a plain descriptor. If
        // socketpair fails, both stay -1 and the ASSERT_GE of the test stops it.
        ours = wqx_assign(sv[0]);
        theirs = sv[1];
    }
    ~pair_of_sockets() {
        // A test that closes an end itself must set the member to -1. Otherwise the number is
        // closed a second time here, perhaps after it was reused for another descriptor.
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};

using TransportTest = SmtpTest;

TEST_F(TransportTest, ReadWriteAndCloseOnASocket) {
    pair_of_sockets p;
    ASSERT_GE(p.ours, 0);
    void *sc = smtp_socket_scontext(p.ours);
    ASSERT_EQ(write(p.theirs, "EHLO x\r\n", 8), 8);
    char buf[64];
    // Goes in as the room in buf and comes back as the number of bytes read, so it is set again
    // before each read.
    int32_t len = sizeof buf;
    EXPECT_EQ(smtp_wqx_read(sc, buf, &len, 1, command_data), 9);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "EHLO x\r\n");
    EXPECT_EQ(wqx_context(p.ours)->timeout, 60u) << "minutes become seconds";

    EXPECT_EQ(smtp_wqx_write(sc, "250 ok\r\n", 8, 1, 2), 9);
    EXPECT_EQ(read(p.theirs, buf, sizeof buf), 8);

    // The peer is gone: ten reads without data give 136; a write fails.
    capture_trace();
    os_environment.debug_tcp = 1;
    // With the peer end closed a read returns end of file at once, so the repeats below take no
    // waiting for a time limit.
    close(p.theirs);
    p.theirs = -1;
    len = sizeof buf;
    EXPECT_EQ(smtp_wqx_read(sc, buf, &len, 1, command_data), 136);
    EXPECT_EQ(smtp_wqx_write(sc, "x", 1, 1, 1), 201);
    os_environment.debug_tcp = 0;
    const std::string t = trace_text();
    size_t repeats = 0;
    // Stepping one past each hit keeps find from returning it again. Nine repeat messages and the
    // first read make the ten reads; the tenth gives up with the other message.
    for (size_t at = 0; (at = t.find("returned no data, repeating read", at)) != std::string::npos; ++at) ++repeats;
    EXPECT_EQ(repeats, 9u) << t;
    EXPECT_NE(t.find("network read returned no data\n"), std::string::npos);
    EXPECT_NE(t.find("network write failed"), std::string::npos);

    EXPECT_EQ(smtp_wqx_close(sc), 9);
    // smtp_wqx_close has already closed the descriptor, so the destructor must not; sc still names
    // the old one for the read below.
    p.ours = -1;
    len = sizeof buf;
    EXPECT_EQ(smtp_wqx_read(sc, buf, &len, 1, command_data), 201) << "a closed descriptor is an error";
}

TEST_F(TransportTest, SocketTimeOutIsAnErrorNotATimeout) {
    pair_of_sockets p;
    ASSERT_GE(p.ours, 0);
    // The peer never writes, so the read can end only by its time limit, here one second instead
    // of sixty. The expected 201 differs from the 136 of a peer that returns no data.
    smtp_set_clock(nullptr, 1); // one-second minutes
    char buf[16];
    int32_t len = sizeof buf;
    EXPECT_EQ(smtp_wqx_read(smtp_socket_scontext(p.ours), buf, &len, 1, command_data), 201);
}

TEST_F(TransportTest, DummiesOfTurn) {
    // Any non-null value will do: the list points at itself so that the null found afterwards
    // proves the dummy cleared it.
    vstringl *list = reinterpret_cast<vstringl *>(&list);
    vstring host = vs("example.test");
    EXPECT_EQ(smtp_getmx_dummy(&host, &list, 0), 138);
    EXPECT_EQ(list, nullptr);
    // Both strings start with text, so the zero lengths below show that the dummy open empties
    // them.
    vstring ti = vs("TCP|1.2.3.4|25|5.6.7.8|9"), ai = vs("SMTP");
    EXPECT_EQ(smtp_open_dummy(nullptr, nullptr, &host, &host, &host, &host, 1, nullptr, &ti, &ai, 0, 25, 1), 9);
    EXPECT_EQ(ti.length, 0);
    EXPECT_EQ(ai.length, 0);
    EXPECT_EQ(smtp_close_dummy(nullptr), 9);
}

class MxTest : public SmtpTest {
  protected:
    // A failure here leaves dns null and the reason in why, which SetUp reports when it skips.
    static void SetUpTestSuite() {
        // Queries for silent.test go on to a socket that never answers.
        silent = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays zero, so bind picks a free one and getsockname reads it back for the
        // silent.test option below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (silent < 0 || bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(silent, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            why = "no silent socket";
            return;
        }
        // The host's own name (the MX lookup asks for it) is answered at once.
        char self[256] = "localhost";
        gethostname(self, sizeof self - 1);
        // The host with preference 20 is given before the one with 10, so the order the test
        // expects cannot come from the order of the options.
        dns = orve_test::dnsmasq_server::start({"--local=/" + std::string(self) + "/","--mx-host=two.test,mx2.two.test,20",
                                               "--mx-host=two.test,mx1.two.test,10", "--address=/invalid/",
                                               "--server=/silent.test/127.0.0.1#" + std::to_string(ntohs(a.sin_port)),
                                               "--server=127.0.0.1#1"},
                                              &why);
    }
    static void TearDownTestSuite() {
        dns.reset();
        if (silent >= 0) close(silent);
    }
    static int silent;
    void SetUp() override {
        SmtpTest::SetUp();
        if (!dns) GTEST_SKIP() << why;
        dns->point_resolver();
        saved_mode_ = os_domain_mx;
    }
    void TearDown() override {
        wqx_domain_mx(saved_mode_);
        SmtpTest::TearDown();
    }
    static std::vector<std::string> names(vstringl *l) {
        std::vector<std::string> out;
        for (; l != nullptr; l = l->link) out.push_back(text(l->val));
        return out;
    }
    static std::unique_ptr<orve_test::dnsmasq_server> dns;
    static std::string why;
    int saved_mode_ = 0;
};
std::unique_ptr<orve_test::dnsmasq_server> MxTest::dns;
std::string MxTest::why;
int MxTest::silent = -1;

TEST_F(MxTest, HostsInOrderAndTheFailures) {
    wqx_domain_mx(1);
    vstring host = vs("two.test");
    vstringl *list = nullptr;
    EXPECT_EQ(smtp_wqx_getmx(&host, &list, 0), 9);
    // The lower preference comes first: mx1 with 10, then mx2 with 20.
    EXPECT_EQ(names(list), (std::vector<std::string>{"mx1.two.test", "mx2.two.test"}));
    dispose_vstringl_list(&list);

    wqx_domain_mx(WQX_MX_STRICT);
    host = vs("nothing.invalid");
    // A name that does not exist gives 216, apart from the 136 of the unanswered query below,
    // which means the lookup may be tried again.
    EXPECT_EQ(smtp_wqx_getmx(&host, &list, 0), 216);
    EXPECT_EQ(list, nullptr);

    // A name whose server never answers: try again later (one try of one second).
    res_state rs = wqx_resolver_state();
    ASSERT_NE(rs, nullptr);
    rs->retrans = 1;
    rs->retry = 1;
    host = vs("mail.silent.test");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(smtp_wqx_getmx(&host, &list, 0), 136);
    // One try of one second fits well inside the limit; a resolver that ignored the two settings
    // above and waited longer would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
} // namespace smtp_test
