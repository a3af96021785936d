// Host lookups through the thread's resolver, against a private dnsmasq.
#include "net/wqx_resolver.h"

#include "support/dnsmasq_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <string>
#include <thread>

namespace {

using orve_test::dnsmasq_server;

std::string first_address(const hostent *h) {
    char buf[INET_ADDRSTRLEN] = "";
    if (h == nullptr || h->h_addr_list[0] == nullptr) return "";
    inet_ntop(AF_INET, h->h_addr_list[0], buf, sizeof buf);
    return buf;
}

class Resolver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Names outside the test's own go to a closed port, so they fail without the network.
        dns = dnsmasq_server::start({"--host-record=mail.example.test,192.0.2.7",
                                     "--ptr-record=9.2.0.192.in-addr.arpa,back.example.test",
                                     "--address=/two.example.test/192.0.2.8",
                                     "--cname=alias.example.test,mail.example.test",
                                     "--mx-host=example.test,mail.example.test,10",
                                     "--address=/invalid/",
                                     "--server=127.0.0.1#1"},
                                    &why);
        if (dns) dns->point_resolver();
    }
    static void TearDownTestSuite() { dns.reset(); }
    void SetUp() override {
        if (!dns) GTEST_SKIP() << why;
    }
    static std::unique_ptr<dnsmasq_server> dns;
    static std::string why;
};
std::unique_ptr<dnsmasq_server> Resolver::dns;
std::string Resolver::why;

TEST_F(Resolver, NamesAddressesAndFailures) {
    int err = 0;
    hostent *h = wqx_gethostbyname("mail.example.test", &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_STREQ(h->h_name, "mail.example.test");
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(first_address(h), "192.0.2.7");

    // A CNAME chain: the alias is listed, the owner of the address is the official name.
    h = wqx_gethostbyname("alias.example.test", &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_STREQ(h->h_name, "mail.example.test");
    ASSERT_NE(h->h_aliases[0], nullptr);
    EXPECT_STREQ(h->h_aliases[0], "alias.example.test");

    // A dotted address is answered without asking.
    h = wqx_gethostbyname("198.51.100.4", &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_address(h), "198.51.100.4");

    // A name the server denies; an empty name.
    err = 0;
    EXPECT_EQ(wqx_gethostbyname("nosuch.invalid", &err), nullptr);
    EXPECT_EQ(err, HOST_NOT_FOUND);
    err = 0;
    EXPECT_EQ(wqx_gethostbyname("", &err), nullptr);
    EXPECT_EQ(err, HOST_NOT_FOUND);
}

TEST_F(Resolver, MxQueriesShareTheThreadState) {
    res_state st = wqx_resolver_state();
    ASSERT_NE(st, nullptr);
    unsigned char answer[NS_PACKETSZ];
    const int n = res_nsearch(st, "example.test", ns_c_in, ns_t_mx, answer, sizeof answer);
    ASSERT_GT(n, 0);
    ns_msg msg;
    ASSERT_EQ(ns_initparse(answer, n, &msg), 0);
    EXPECT_EQ(ns_msg_count(msg, ns_s_an), 1);
}

TEST_F(Resolver, EveryThreadUsesTheChosenServer) {
    std::string got[4];
    std::thread t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = std::thread([&got, i] {
            int err = 0;
            got[i] = first_address(wqx_gethostbyname(i % 2 ? "two.example.test" : "mail.example.test", &err));
        });
    for (auto &x : t) x.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], i % 2 ? "192.0.2.8" : "192.0.2.7");
}

TEST_F(Resolver, ReverseLookups) {
    int err = 0;
    in_addr a{};
    inet_pton(AF_INET, "192.0.2.9", &a);
    hostent *h = wqx_gethostbyaddr(&a, sizeof a, AF_INET, &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_STREQ(h->h_name, "back.example.test");
    EXPECT_EQ(first_address(h), "192.0.2.9");
    EXPECT_EQ(wqx_gethostbyaddr(&a, 2, AF_INET, &err), nullptr);
}

TEST(ResolverSeam, RefusesTextThatIsNoAddress) {
    EXPECT_EQ(wqx_set_name_server("not an address", 53), -1);
    EXPECT_EQ(wqx_set_name_server(nullptr, 0), 0);
}

} // namespace
