// The wake-up datagram against the test double's UDP listener, which decodes it with
// Python's struct: layout, priorities, the size limit, and when the address is looked up.
#include "net/jbc_support.h"

#include "net/jbc_internal.h"

#include "core/vstring.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using jbc_test::jbc_peer;
using jbc_test::JbcTest;

class JbcWake : public JbcTest {
  protected:
    void SetUp() override {
        JbcTest::SetUp();
        jbc::wake_forget();
        memset(chan_, ' ', sizeof chan_);
        memcpy(chan_, "tcp_local", 9);
        memcpy(start_, "26-DEC-2026 21:00:00.00", 23);
    }
    void TearDown() override {
        jbc::wake_forget();
        jbc::set_host_lookup_routine(nullptr);
        JbcTest::TearDown();
    }
    int wake(const std::string &q, const std::string &id, const std::string &filter,
             const std::string &after, int32_t max_prio) {
        vstring vq, vid, vf;
        shortvstring va;
        initstring(&vq, q.data(), static_cast<int32_t>(q.size()));
        initstring(&vid, id.data(), static_cast<int32_t>(id.size()));
        initstring(&vf, filter.data(), static_cast<int32_t>(filter.size()));
        orve::cs_set(&va, after.data(), static_cast<int32_t>(after.size()));
        return os_wake_deliver(chan_, &vq, &va, true, 1, 2, 3, max_prio, start_, &vid, &vf);
    }
    char chan_[32];
    char start_[23];
};

TEST_F(JbcWake, LayoutAndPriorities) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    EXPECT_EQ(wake("tcp_local", "", "", "", 3005), 1);
    EXPECT_EQ(wake("tcp_local", "", "", "", 2000), 1);
    EXPECT_EQ(wake("tcp_local", "", "", "", -5), 1);
    EXPECT_EQ(wake("q", "id7", "*.example", "+1h", 7), 1);
    const auto d = peer.datagrams_after(4);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].size, 104);
    const int32_t want[9] = {104, 1, 2, 3, 5, 0, 10, 11, 12};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d[0].field[i], want[i]) << i;
    EXPECT_EQ(d[0].chancode, std::string(chan_, 32));
    EXPECT_EQ(d[0].start_time, std::string(start_, 23));
    EXPECT_EQ(d[0].strings, std::string("tcp_local\0\0\0\0", 13));
    EXPECT_EQ(d[1].field[4], 999);
    EXPECT_EQ(d[2].field[4], 999);
    EXPECT_EQ(d[3].field[0], 91 + 20);
    EXPECT_EQ(d[3].field[6], 2);
    EXPECT_EQ(d[3].field[7], 6);
    EXPECT_EQ(d[3].field[8], 16);
    EXPECT_EQ(d[3].strings, std::string("q\0id7\0*.example\0+1h\0", 20));
}

TEST_F(JbcWake, TraceLines) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    capture_trace();
    os_environment.debug = 1;
    EXPECT_EQ(wake("tcp_local", "", "", "+1", 3005), 1);
    os_environment.debug = 0;
    const std::string t = trace_text();
    for (const char *want :
         {"OS_WAKE_DELIVER called for channel \"tcp_local\".", "os_wake_deliver: queuename len = 9",
          "os_wake_deliver: aftertime len = 2",
          "os_wake_deliver: packet send is \"/106/1/2/3/5/0/10/11/12/tcp_local/"
          "26-DEC-2026 21:00:00.00/tcp_local###+1#/\""})
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
}

TEST_F(JbcWake, StringsLimit) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    capture_trace();
    const std::string q(200, 'q'), id(40, 'i'), f(12, 'f');
    EXPECT_EQ(wake(q, id, f, "", 1), 1) << "252 characters and four NULs fill the room";
    EXPECT_EQ(wake(q, id, f, "a", 1), -2);
    const auto d = peer.datagrams_after(1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].size, 91 + 256);
    EXPECT_NE(trace_text().find("JBC: os_wake_deliver: packet buffer size too large, size = 257"),
              std::string::npos)
        << trace_text();
}

std::atomic<int> lookups{0};
bool lookup_fails = true;
hostent *counting_lookup(const char *name, int *err) {
    ++lookups;
    if (lookup_fails || strcmp(name, "jbchost") != 0) {
        *err = HOST_NOT_FOUND;
        return nullptr;
    }
    static in_addr addr;
    static char *list[2] = {reinterpret_cast<char *>(&addr), nullptr};
    static hostent h;
    addr.s_addr = htonl(INADDR_LOOPBACK);
    h.h_addrtype = AF_INET;
    h.h_length = sizeof addr;
    h.h_addr_list = list;
    return &h;
}

TEST_F(JbcWake, LookupRepeatedOnlyAfterFailure) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    jbc::set_host_lookup_routine(counting_lookup);
    lookups = 0;
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    EXPECT_EQ(wake("q", "", "", "", 1), 1);
    EXPECT_EQ(lookups.load(), 0) << "a dotted address needs no lookup";
    jbc::wake_forget();
    tailor({"ORVE_JBC_SERVICE=jbchost:" + std::to_string(peer.udp_port)});
    capture_trace();
    lookup_fails = true;
    EXPECT_EQ(wake("q", "", "", "", 1), -2);
    EXPECT_NE(trace_text().find("JBC: os_init_deliver: Failed wqx_gethostbyname() - 1"),
              std::string::npos);
    lookup_fails = false;
    EXPECT_EQ(wake("q", "", "", "", 1), 1);
    EXPECT_EQ(wake("q", "", "", "", 1), 1);
    EXPECT_EQ(lookups.load(), 2) << "a failed lookup is repeated, a good one is kept";
    EXPECT_EQ(peer.datagrams_after(3).size(), 3u);
    jbc::wake_forget();
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:12a"});
    lookups = 0;
    EXPECT_EQ(wake("q", "", "", "", 1), -2) << "a letter in the port makes it a host name";
    EXPECT_EQ(lookups.load(), 1);
}

TEST_F(JbcWake, ServiceWithoutPortOrBadAddress) {
    const char *values[] = {"ORVE_JBC_SERVICE=127.0.0.1", "ORVE_JBC_SERVICE=1.2.3.999:7"};
    for (const char *v : values) {
        jbc::wake_forget();
        tailor({v});
        EXPECT_EQ(os_init_deliver(), -1) << v;
    }
}

} // namespace
