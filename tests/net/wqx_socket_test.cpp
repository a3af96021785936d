// The socket layer's address conversions and plain transfers over a loopback pair.
#include "net/wqx_sleep.h"
#include "net/wqx_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(WqxSocket, DottedConversions) {
    struct {
        const char *text, *want;
    } cases[] = {{"10.1", "10.1.0.0"},         {"300.1.1.1", "44.1.1.1"},
                 {"no digits", "0.0.0.0"},     {"127.0.0.1", "127.0.0.1"},
                 {"192.168.1.2.9", "192.168.1.2"}};
    for (const auto &c : cases) {
        char buf[WQX_INET_TEXT];
        EXPECT_STREQ(wqx_inet_ntoa(wqx_inet_addr(c.text), buf), c.want) << c.text;
    }
    // For a full address the result equals that of inet_addr, so it is in network byte order.
    EXPECT_EQ(wqx_inet_addr("1.2.3.4"), inet_addr("1.2.3.4"));
}

// A connected loopback TCP pair: `a` through the layer, `b` plain.
struct tcp_pair {
    // -1 marks an end that was not opened; the tests check `b`, which is set only after a
    // successful connect.
    int a = -1, b = -1;
    tcp_pair() {
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof s;
        // The port is left at 0 for the kernel to choose, and getsockname then puts the chosen one
        // into `s` for the connect.
        bind(l, reinterpret_cast<sockaddr *>(&s), sizeof s);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr *>(&s), &n);
        a = wqx_socket(AF_INET, SOCK_STREAM, 0);
        // One thread is enough: the kernel completes the connection in the listen queue, before
        // accept is called.
        if (wqx_connect(a, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0) b = accept(l, nullptr, nullptr);
        close(l);
    }
    ~tcp_pair() {
        if (a >= 0) wqx_close(a);
        if (b >= 0) close(b);
    }
};

TEST(WqxSocket, LongWriteInPiecesAndCounters) {
    tcp_pair p;
    ASSERT_GE(p.b, 0);
    const std::string data(2500, 'x');
    EXPECT_EQ(wqx_send(p.a, data.data(), data.size(), 0), 2500);
    EXPECT_EQ(wqx_context(p.a)->bytes_sent, 2500u);
    std::string got;
    char buf[4096];
    // A stream may hand over the 2500 bytes in any portions, so reading goes on until all have
    // come.
    while (got.size() < data.size()) {
        const ssize_t n = read(p.b, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(wqx_send(p.a, data.data(), 0, 0), 0);
}

TEST(WqxSocket, PeekReadAndEndOfData) {
    tcp_pair p;
    ASSERT_GE(p.b, 0);
    wqx_set_timeout(p.a, 5);
    ASSERT_EQ(write(p.b, "abc\n", 4), 4);
    char buf[16];
    EXPECT_EQ(wqx_recv(p.a, buf, sizeof buf, MSG_PEEK), 4);
    // The peek left all four bytes in place: two are taken here, and "c\n" is still delivered
    // after the peer has shut down its side. Only then does a read give 0.
    EXPECT_EQ(wqx_recv(p.a, buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    shutdown(p.b, SHUT_WR);
    EXPECT_EQ(wqx_recv(p.a, buf, sizeof buf, 0), 2);
    const uint32_t before = wqx_context(p.a)->bytes_read;
    EXPECT_EQ(wqx_recv(p.a, buf, sizeof buf, 0), 0) << "the peer closed";
    EXPECT_EQ(wqx_context(p.a)->bytes_read, before) << "the end of data counts nothing";
}

TEST(WqxSocket, ReadTimesOut) {
    tcp_pair p;
    ASSERT_GE(p.b, 0);
    wqx_set_timeout(p.a, 1);
    char c;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wqx_recv(p.a, &c, 1, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Slightly less than the full second is accepted, to allow for rounding in the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST(WqxSleep, ShortSleepInHundredths) {
    const auto t0 = std::chrono::steady_clock::now();
    // Three hundredths are 30 ms, checked against 25. The negative value must return promptly
    // instead of turning into a very long sleep, which the two-second bound would catch.
    wqx_sleep(3);
    wqx_sleep(-4);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(25));
    EXPECT_LT(took, std::chrono::seconds(2));
}

} // namespace
