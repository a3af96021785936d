// The socket layer's table beyond the first 1024 descriptors, the last lines of a peer that
// hangs up, and the calls into the dispatcher's trace and statistics.
#include "net/wqx_packet_trace.h"
#include "net/wqx_socket.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs in a child because it raises the descriptor limit and takes over descriptor 1100, neither
// of which should reach the other tests. Each step that fails returns its own number from 10 to
// 20, so the value compared with 0 at the end tells which step it was.
TEST(WqxLayer, HighDescriptorKeepsTimeoutAndCounters) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    const int rc = orve_test::run_in_child([] {
        rlimit raised{};
        getrlimit(RLIMIT_NOFILE, &raised);
        // With a hard limit of 1200 the soft limit becomes 1200, with a higher or unlimited one
        // 2048; both leave room for descriptor 1100.
        raised.rlim_cur = 2048 < raised.rlim_max ? 2048 : raised.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return 10;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 11;
        // The duplicate refers to the same socket, so the low number can be closed and the pair
        // stays connected.
        if (dup2(sv[0], 1100) != 1100) return 12;
        close(sv[0]);
        if (wqx_assign(1100) != 1100) return 13;
        wqx_set_timeout(1100, 7);
        if (wqx_send(1100, "hello", 5, 0) != 5) return 14;
        char buf[8];
        if (read(sv[1], buf, sizeof buf) != 5) return 15;
        if (write(sv[1], "abc", 3) != 3) return 16;
        if (wqx_recv(1100, buf, sizeof buf, 0) != 3) return 17;
        const WQX_CONTEXT *c = wqx_context(1100);
        if (c == nullptr || c->timeout != 7 || c->bytes_sent != 5 || c->bytes_read != 3) return 18;
        // Its neighbour in the first block is untouched.
        if (wqx_context(1100 - WQX_TABLE_BLOCK) == c) return 19;
        wqx_close(1100);
        close(sv[1]);
        // Both ends of the range are probed: the first number past the table and a negative one
        // give no context.
        return wqx_context(WQX_MAX_SOCKETS) == nullptr && wqx_context(-1) == nullptr ? 0 : 20;
    });
    EXPECT_EQ(rc, 0);
}

TEST(WqxLayer, LastLinesBeforeAHangUpAreRead) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(wqx_assign(sv[0]), sv[0]);
    wqx_set_timeout(sv[0], 5);
    ASSERT_EQ(write(sv[1], "QUIT\r\n", 6), 6);
    close(sv[1]); // the peer is gone, its last line still waiting
    char buf[64];
    ASSERT_EQ(wqx_recv(sv[0], buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "QUIT\r\n");
    EXPECT_EQ(wqx_recv(sv[0], buf, sizeof buf, 0), 0) << "the end comes with the next call";
    wqx_close(sv[0]);
}

TEST(WqxLayer, DispatcherIndexTracesCountsAndRefreshesOnClose) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(wqx_assign(sv[0]), sv[0]);
    wqx_set_timeout(sv[0], 5);
    wqx_trace_counts &seen = wqx_trace_seen();
    // The counters run on through the process, so the checks compare differences with these
    // starting values. `seen` is a reference and shows later calls without being fetched again.
    const long sent0 = seen.traced_sent, recv0 = seen.traced_received, stats0 = seen.stats,
               refresh0 = seen.refresh;

    // Without an index nothing is reported.
    EXPECT_EQ(wqx_send(sv[0], "x", 1, 0), 1);
    EXPECT_EQ(seen.stats, stats0);

    wqx_set_dispatcher(sv[0], 4);
    wqx_set_trace(sv[0]);
    EXPECT_EQ(wqx_send(sv[0], "0123456789", 10, 0), 10);
    EXPECT_EQ(seen.traced_sent - sent0, 10);
    EXPECT_EQ(seen.stats - stats0, 1);
    // The reported figure is the socket's total, 1 + 10 = 11: the byte sent before the index was
    // set is counted although it was not reported.
    EXPECT_EQ(seen.last_sent, 11u);

    ASSERT_EQ(write(sv[1], "abcd", 4), 4);
    char buf[16];
    EXPECT_EQ(wqx_recv(sv[0], buf, sizeof buf, MSG_PEEK), 4);
    EXPECT_EQ(seen.traced_received - recv0, 0) << "a peek is traced when the bytes are read";
    EXPECT_EQ(wqx_context(sv[0])->bytes_read, 0u);
    EXPECT_EQ(wqx_recv(sv[0], buf, sizeof buf, 0), 4);
    EXPECT_EQ(seen.traced_received - recv0, 4);
    EXPECT_EQ(wqx_context(sv[0])->bytes_read, 4u);
    EXPECT_EQ(seen.last_read, 4u);

    // Nothing up to here may have asked for a refresh, otherwise the difference of 1 after the
    // close would prove nothing.
    EXPECT_EQ(seen.refresh, refresh0);
    EXPECT_EQ(wqx_close(sv[0]), 0);
    EXPECT_EQ(seen.refresh - refresh0, 1) << "one report asked for at close";
    close(sv[1]);
}

} // namespace
