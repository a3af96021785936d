// The packet trace and the statistics thread, against the test dispatcher.
#include "dispatcher_peer.h"

#include "net/wqx_packet_trace.h"
#include "net/wqx_socket.h"

#include <sys/socket.h>

using namespace orve_test;

namespace {

class PacketTraceTest : public DispatcherTest {
  protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        peer_ = std::make_unique<dispatcher_peer>(instance());
        ASSERT_TRUE(peer_->ready());
        ASSERT_GE(comm_connect_master("dispatcher"), 0);
        ASSERT_EQ(peer_->line(), "link");
    }
    void TearDown() override {
        wqx_stop_refresh_stats();
        wait_until([] { return wqx_stats_threads_running() == 0; }, 2000);
        wqx_stats_set_cycle_ms(15000);
        comm_close_master();
        peer_.reset();
        DispatcherTest::TearDown();
    }
    // Fields of a "pkt CODE LEN HEX FD" line.
    struct pkt {
        int code = -1, len = 0;
        std::string payload;
    };
    pkt next(int ms = 3000) {
        pkt p;
        const std::string l = peer_->expect("pkt", ms);
        if (l.empty()) return p;
        char hexbuf[10000] = {};
        int fd = 0;
        std::sscanf(l.c_str(), "pkt %d %d %9999s %d", &p.code, &p.len, hexbuf, &fd);
        p.payload = hexbuf;
        return p;
    }
    static std::string i32(int32_t v) { return hex(&v, 4); }
    std::unique_ptr<dispatcher_peer> peer_;
};

TEST_F(PacketTraceTest, LongWriteGoesInPiecesWithOneTime) {
    std::string data(10000, 'd');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    wqx_trace(WQX_TRACE_SENT, 42, data.data(), static_cast<int>(data.size()));
    const pkt a = next(), b = next(), c = next();
    EXPECT_EQ(a.code, 18);
    EXPECT_EQ(b.code, 19);
    EXPECT_EQ(c.code, 19);
    EXPECT_EQ(a.len, 3 + 12 + 4096);
    EXPECT_EQ(c.len, 3 + 12 + 1808);
    EXPECT_EQ(a.payload.substr(0, 8), i32(42));
    EXPECT_EQ(a.payload.substr(8, 8), b.payload.substr(8, 8));
    EXPECT_EQ(a.payload.substr(8, 8), c.payload.substr(8, 8));
    EXPECT_EQ(a.payload.substr(16, 8), i32(4096));
    EXPECT_EQ(c.payload.substr(16, 8), i32(1808));
    EXPECT_EQ(c.payload.substr(24), hex(data.data() + 8192, 1808));
    wqx_trace(WQX_TRACE_RECEIVED, 42, "x", 1);
    EXPECT_EQ(next().code, 20);
    wqx_trace(WQX_TRACE_RECEIVED, 42, "x", 0);
    wqx_trace(WQX_TRACE_RECEIVED, 42, "x", -1);
    EXPECT_EQ(next(300).code, -1);
}

TEST_F(PacketTraceTest, TracedSocketCopiesItsTrafficButNotEmptyReads) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int sd = wqx_assign(sv[0]);
    wqx_set_dispatcher(sd, 12);
    wqx_set_trace(sd);
    EXPECT_EQ(wqx_send(sd, "out", 3, 0), 3);
    pkt p = next();
    EXPECT_EQ(p.code, 18);
    EXPECT_EQ(p.payload.substr(24), hex("out", 3));
    ASSERT_EQ(write(sv[1], "in", 2), 2);
    char buf[8];
    EXPECT_EQ(wqx_recv(sd, buf, sizeof buf, 0), 2);
    p = next();
    EXPECT_EQ(p.code, 20);
    EXPECT_EQ(p.payload.substr(24), hex("in", 2));
    close(sv[1]);
    EXPECT_LE(wqx_recv(sd, buf, sizeof buf, 0), 0);
    EXPECT_EQ(next(300).code, -1);
    wqx_close(sd);
}

TEST_F(PacketTraceTest, OneReportPerCycleWithTheLatestTotals) {
    wqx_stats_set_cycle_ms(400);
    ASSERT_EQ(wqx_start_refresh_stats(), 0);
    wqx_enqueue_stats(5, 10, 20);
    wqx_enqueue_stats(5, 30, 40);
    wqx_enqueue_stats(1500, 1, 1);
    const pkt p = next();
    EXPECT_EQ(p.code, 22);
    EXPECT_EQ(p.payload.substr(0, 8), i32(5));
    EXPECT_EQ(p.payload.substr(16), i32(30) + i32(40));
    EXPECT_EQ(next(900).code, -1); // nothing changed, nothing sent; 1500 never counted
}

TEST_F(PacketTraceTest, CloseReportsAtOnceAndStopEndsTheThread) {
    wqx_stats_set_cycle_ms(60000);
    ASSERT_EQ(wqx_start_refresh_stats(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int sd = wqx_assign(sv[0]);
    wqx_set_dispatcher(sd, 9);
    EXPECT_EQ(wqx_send(sd, "12345", 5, 0), 5);
    wqx_close(sd);
    close(sv[1]);
    const pkt p = next(2000);
    EXPECT_EQ(p.code, 22);
    EXPECT_EQ(p.payload.substr(0, 8), i32(9));
    EXPECT_EQ(p.payload.substr(16), i32(0) + i32(5));

    wqx_enqueue_stats(3, 1, 1);
    wqx_stop_refresh_stats();
    EXPECT_TRUE(wait_until([] { return wqx_stats_threads_running() == 0; }, 2000));
    EXPECT_EQ(next(300).code, -1);
}

} // namespace
