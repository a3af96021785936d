// Return-address checks that ask a name server (a private dnsmasq): MX, A only, a blocked
// address, no such domain, and a forwarder to a closed port.
#include "envelope_fixture.h"

#include "net/wqx_resolver.h"
#include "support/dnsmasq_fixture.h"

namespace orve_test {
namespace {

// One name server serves the whole suite: it is started before the first test, the resolver is
// pointed at it, and it is dropped after the last. A test then sets rule bits in returnenvelope,
// calls winit, and compares the result with the reply record left on the context.
class EnvelopeDnsTest : public EnvelopeTest {
  protected:
    static void SetUpTestSuite() {
        // The local entries keep questions about those names from being forwarded, so a missing MX
        // record gets a definite answer. Names under invalid are answered as nonexistent, and
        // names not covered here go to a port where nobody listens, which gives the time-out case.
        dns = dnsmasq_server::start({"--mx-host=mx.test,mail.mx.test,10",
                                     "--host-record=mail.mx.test,192.0.2.10",
                                     "--host-record=aonly.test,192.0.2.20",
                                     "--host-record=blocked.test,192.0.2.66",
                                     "--local=/aonly.test/", "--local=/blocked.test/",
                                     "--local=/mx.test/", "--address=/invalid/",
                                     "--server=127.0.0.1#1"},
                                    &why);
        if (dns) dns->point_resolver();
    }
    static void TearDownTestSuite() { dns.reset(); }
    void SetUp() override {
        // Skipping returns before the base set-up, so no configuration or context is made; the
        // reason comes from the failed start.
        if (!dns) GTEST_SKIP() << why;
        EnvelopeTest::SetUp();
        // This has to follow the base set-up, which puts rec_ in place. The second address is the
        // one blocked.test resolves to.
        rec_->blocked_mail_from_ips = vs("[192.0.2.65] [192.0.2.66]");
    }
    static std::unique_ptr<dnsmasq_server> dns;
    static std::string why;
};
std::unique_ptr<dnsmasq_server> EnvelopeDnsTest::dns;
std::string EnvelopeDnsTest::why;

TEST_F(EnvelopeDnsTest, DomainMustExist) {
    struct row {
        int32_t rule;
        std::string address;
        rp_replyval result, value;
        int32_t status;
    };
    // Bit 8 asks that the domain exist; an MX or a plain A record will do. Adding 32 turns the
    // refusal of the same missing domain from 216 with class 5 into 136 with class 4. The blocked
    // address is refused when a name leads to it but passes as a domain literal, and two mailboxes
    // in one address are refused as well.
    const row rows[] = {
        {8, "a@mx.test", 9, 9, 0},
        {8, "a@aonly.test", 9, 9, 0},
        {8, "a@blocked.test", 96, 216, 5001008},
        {8, "a@nothing.invalid", 96, 216, 5001008},
        {8 | 32, "a@nothing.invalid", 96, 136, 4001008},
        {8, "a@[192.0.2.66]", 9, 9, 0},
        {8, "a@mx.test, b@mx.test", 96, 216, 5001008},
    };
    for (const row &r : rows) {
        tcp().returnenvelope = r.rule;
        EXPECT_EQ(winit("tcp_local", r.address), r.result) << r.address;
        EXPECT_EQ(reply_value(), r.value) << r.address;
        EXPECT_EQ(reply_status(), r.status) << r.address;
        if (r.result == 96) {
            EXPECT_EQ(reply_text(), "invalid/host-not-in-DNS return address not allowed");
        }
    }
}

TEST_F(EnvelopeDnsTest, ResolverTimeOutIsTemporary) {
    // One one-second try instead of the chosen server's two: the case is the same time-out.
    res_state state = wqx_resolver_state();
    ASSERT_NE(state, nullptr);
    // The resolver state outlives this test, so the old retry count is saved and put back at the
    // end.
    const int retry = state->retry;
    state->retry = 1;
    tcp().returnenvelope = 8;
    // No answer is not the same as a definite no: bit 32 is not set, yet the reply is 136 with a
    // class 4 status, where a nonexistent domain gets 216.
    EXPECT_EQ(winit("tcp_local", "a@elsewhere.example"), 96);
    EXPECT_EQ(reply_value(), 136);
    EXPECT_EQ(reply_status(), 4001008);
    state->retry = retry;
}

TEST_F(EnvelopeDnsTest, NullSenderBecomesThePostmaster) {
    // Bit 2 puts the configured return address in place of the empty sender, and bit 8 then checks
    // the domain of that substitute. The verdict therefore follows the setting: first a missing
    // domain, then a good one.
    tcp().returnenvelope = 2 | 8;
    rec_->return_address = vs("postmaster@nothing.invalid");
    EXPECT_EQ(winit("tcp_local", ""), 96);
    EXPECT_EQ(reply_value(), 216);
    rec_->return_address = vs("postmaster@mx.test");
    EXPECT_EQ(winit("tcp_local", ""), 9);
}

TEST_F(EnvelopeDnsTest, UnknownUserOfAGoodDomainIsNoSuchUser) {
    // Bits 8 and 16: the domain passes, the local part names nobody.
    tcp().returnenvelope = 8 | 16;
    EXPECT_EQ(winit("tcp_local", "no-such-user-xq7@mx.test"), 96);
    EXPECT_EQ(reply_value(), 218);
    EXPECT_EQ(reply_text(), "invalid/no-such-user return address");
    EXPECT_EQ(reply_status(), 5001008);
    // The user check accepts root, so this relies on the test machine having that account.
    EXPECT_EQ(winit("tcp_local", "root@mx.test"), 9) << reply_text();
    // A domain fault still wins over the user check.
    EXPECT_EQ(winit("tcp_local", "root@nothing.invalid"), 96);
    EXPECT_EQ(reply_value(), 216);
}

} // namespace
} // namespace orve_test
