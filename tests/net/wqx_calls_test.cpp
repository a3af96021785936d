// The socket layer's accept, adoption, dispatcher settings, descriptor passing and host name.
#include "net/wqx_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool nonblocking(int sd) {
    return (fcntl(sd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(WqxCalls, AcceptResetsTheNewContext) {
    const int l = wqx_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(wqx_bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(wqx_listen(l, 2), 0);
    ASSERT_EQ(wqx_getsockname(l, reinterpret_cast<sockaddr *>(&a), &n), 0);
    std::thread client([a] {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        write(c, "hi", 2);
        close(c);
    });
    const int s = wqx_accept(l, nullptr, nullptr);
    client.join();
    ASSERT_GE(s, 0);
    EXPECT_TRUE(nonblocking(s));
    EXPECT_TRUE(nonblocking(l));
    EXPECT_EQ(wqx_context(s)->disp_conn, -1);
    char buf[4];
    EXPECT_EQ(wqx_recv(s, buf, sizeof buf, 0), 2);
    EXPECT_EQ(wqx_context(s)->bytes_read, 2u);
    sockaddr_in peer{};
    socklen_t pn = sizeof peer;
    EXPECT_EQ(wqx_getpeername(s, reinterpret_cast<sockaddr *>(&peer), &pn), 0);
    wqx_close(s);
    wqx_close(l);
}

TEST(WqxCalls, DispatcherSettingsAndAdoptedDescriptors) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(wqx_assign(sv[0]), sv[0]);
    EXPECT_TRUE(nonblocking(sv[0]));
    wqx_set_trace(sv[0]); // no dispatcher index: tracing stays off
    EXPECT_EQ(wqx_context(sv[0])->trace, 0);
    wqx_set_dispatcher(sv[0], 7);
    wqx_set_trace(sv[0]);
    EXPECT_EQ(wqx_context(sv[0])->trace, 1);
    EXPECT_EQ(wqx_tryread(sv[0]), 0);

    // A descriptor passed over the pair arrives whole.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &pipefd[1], sizeof(int));
    EXPECT_EQ(wqx_sendmsg(sv[1], &m, WQX_MSG_RAW), 1);
    EXPECT_EQ(wqx_tryread(sv[0]), 1);
    msghdr r{};
    char got = 0;
    iovec riov{&got, 1};
    alignas(cmsghdr) char rcontrol[CMSG_SPACE(sizeof(int))] = {};
    r.msg_iov = &riov;
    r.msg_iovlen = 1;
    r.msg_control = rcontrol;
    r.msg_controllen = sizeof rcontrol;
    EXPECT_EQ(wqx_recvmsg(sv[0], &r, 0), 1);
    int passed = -1;
    memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&r)), sizeof(int));
    EXPECT_EQ(write(passed, "z", 1), 1);
    EXPECT_EQ(read(pipefd[0], &got, 1), 1);
    EXPECT_EQ(got, 'z');
    close(passed);
    close(pipefd[0]);
    close(pipefd[1]);
    wqx_set_blocking(sv[0]);
    EXPECT_FALSE(nonblocking(sv[0]));
    EXPECT_EQ(wqx_shutdown(sv[0], SHUT_RDWR), 0);
    wqx_close(sv[0]);
    close(sv[1]);
}

TEST(WqxCalls, HostNameFitsTheBuffer) {
    char name[256];
    ASSERT_EQ(wqx_gethostname(name, sizeof name), 0);
    EXPECT_GT(strlen(name), 0u);
    char tiny[3];
    ASSERT_EQ(wqx_gethostname(tiny, sizeof tiny), 0);
    EXPECT_EQ(strlen(tiny), 2u);
}

} // namespace
