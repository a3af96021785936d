// The dispatcher link: instance names, framing and descriptors on a socket pair, and the
// link against the test dispatcher (connect, HELLO, concurrent senders, peer identity).
#include "dispatcher_peer.h"

#include "net/dispatcher_debug.h"
#include "net/wqx_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using namespace orve_test;

namespace {

TEST(DispatcherInstance, NamesFromDirectoryOrLinkTarget) {
    EXPECT_EQ(dispatcher_instance_name("/opt/mta/config/"), "opt_mta_config");
    EXPECT_EQ(dispatcher_instance_name("//a\\b/c//"), "a_b_c");
    EXPECT_EQ(dispatcher_instance_name("/" + std::string(300, 'n')).size(), 254u);
    const std::string dir = make_suite_dir("lnk");
    const std::string link = dir + "/a-rather-long-link-name-to-the-configuration";
    ASSERT_EQ(symlink("/data/cfg", link.c_str()), 0);
    EXPECT_EQ(dispatcher_instance_name(link), "data_cfg");
    remove_tree(dir);
}

TEST(DispatcherInstance, PeekDecisionAndCommandNames) {
    struct {
        const char *release;
        int peek;
    } cases[] = {{"5.10", MSG_PEEK}, {"5.5.1", 0}, {"6", MSG_PEEK}, {"5.6", MSG_PEEK},
                 {"4.19.0-amd64", 0}, {"6.1.0-13-amd64", MSG_PEEK}, {"", 0}};
    for (const auto &c : cases) EXPECT_EQ(use_peek_for_release(c.release), c.peek) << c.release;
    EXPECT_STREQ(codetoasc(34), "INCOMING");
    EXPECT_STREQ(codetoasc(46), "SET_RELOAD");
    EXPECT_STREQ(codetoasc(41), "??");
    EXPECT_STREQ(codetoasc(2), "??");
}

// A socket pair: `ours` read through the link calls, `theirs` written raw.
class LinkPairTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours_ = wqx_assign(sv[0]);
        wqx_set_blocking(ours_);
        theirs_ = sv[1];
    }
    void TearDown() override {
        if (ours_ >= 0) wqx_close(ours_);
        if (theirs_ >= 0) close(theirs_);
        dispatcher_DEBUG_set_level(0);
        TailorTest::TearDown();
    }
    void raw(const std::string &bytes) {
        ASSERT_EQ(write(theirs_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    static std::string packet(int cmd, const std::string &payload) {
        const uint16_t len = static_cast<uint16_t>(payload.size() + 3);
        std::string p(reinterpret_cast<const char *>(&len), 2);
        p += static_cast<char>(cmd);
        return p + payload;
    }
    int ours_ = -1, theirs_ = -1;
};

TEST_F(LinkPairTest, LengthCountsHeaderAndReadReturnsCommandAndPayload) {
    comm_send_packet(theirs_, 44, "abcdef", 6);
    unsigned char head[2];
    ASSERT_EQ(recv(ours_, head, 2, MSG_PEEK), 2);
    EXPECT_EQ(head[0] | head[1] << 8, 9);
    char buf[64];
    int fd = 0;
    ASSERT_EQ(comm_read_packet(ours_, buf, sizeof buf, &fd), 7);
    EXPECT_EQ(buf[0], 44);
    EXPECT_EQ(std::string(buf + 1, 6), "abcdef");
    EXPECT_EQ(fd, -1);
    // No link: nothing read, nothing sent.
    EXPECT_EQ(comm_read_packet(-1, buf, sizeof buf, &fd), -1);
    comm_send_packet(-1, 44, "x", 1);
}

TEST_F(LinkPairTest, TooSmallBufferLeavesThePacket) {
    int32_t index = 77;
    raw(packet(34, std::string(reinterpret_cast<char *>(&index), 4)));
    char buf[64];
    EXPECT_EQ(comm_read_packet(ours_, buf, 4, nullptr), -1);
    ASSERT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), 5);
    EXPECT_EQ(buf[0], 34);
}

TEST_F(LinkPairTest, PacketsNeitherMergeNorSplit) {
    // Two packets in one write, then one packet in three pieces.
    raw(packet(33, "") + packet(44, std::string("\x00\x01\x00\x00", 4)));
    const std::string third = packet(45, std::string(300, 'r'));
    std::thread slow([&] {
        raw(third.substr(0, 1));
        usleep(20000);
        raw(third.substr(1, 100));
        usleep(20000);
        raw(third.substr(101));
    });
    char buf[4500];
    EXPECT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), 1);
    EXPECT_EQ(buf[0], 33);
    EXPECT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), 5);
    EXPECT_EQ(buf[0], 44);
    EXPECT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), 301);
    EXPECT_EQ(std::string(buf + 1, 300), std::string(300, 'r'));
    slow.join();
}

TEST_F(LinkPairTest, MalformedLengthsAndClosedPeerEndTheLink) {
    capture_trace();
    dispatcher_DEBUG_set_level(512);
    char buf[64];
    raw(std::string("\x02\x00", 2));
    EXPECT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), -1);
    ASSERT_EQ(recv(ours_, buf, 2, 0), 2); // the reader left the bad length where it was
    close(theirs_);
    theirs_ = -1;
    EXPECT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), -1);
    EXPECT_NE(trace_text().find("comm_read: error reading packet, conn " + std::to_string(ours_)),
              std::string::npos)
        << trace_text();
}

TEST_F(LinkPairTest, PeerClosingInsideTheLengthEndsTheRead) {
    // A whole packet, then one byte of the next length, and the peer goes: the packet is
    // read, then the read ends instead of waiting for a byte that cannot come.
    raw(packet(33, "ab") + std::string("\x05", 1));
    close(theirs_);
    theirs_ = -1;
    char buf[64];
    ASSERT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), 3);
    EXPECT_EQ(buf[0], 33);
    EXPECT_EQ(std::string(buf + 1, 2), "ab");
    EXPECT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), -1);
}

TEST_F(LinkPairTest, DescriptorsArriveWithTheirPacketAndNeverLeak) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int32_t index = 5;
    comm_send_packet_fd(theirs_, 34, &index, 4, &p[0]);
    comm_send_packet_fd(theirs_, 34, &index, 4, &p[0]);
    close(p[0]);
    char buf[64];
    int fd = -1;
    ASSERT_EQ(comm_read_packet(ours_, buf, sizeof buf, &fd), 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(p[1], "z", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    close(fd);
    // Without a place to put it the descriptor is closed: the pipe has no reader left.
    ASSERT_EQ(comm_read_packet(ours_, buf, sizeof buf, nullptr), 5);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(p[1], "z", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

class DispatcherLinkTest : public DispatcherTest {};

TEST_F(DispatcherLinkTest, ConnectsAnnouncesAndRemovesItsBoundName) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    const int sd = comm_connect("dispatcher");
    ASSERT_GE(sd, 0) << std::strerror(errno);
    EXPECT_EQ(peer.line(), "link");
    const std::string slave =
        "/tmp/." + instance() + ".dispatcher.slave." + std::to_string(getpid());
    struct stat st{};
    EXPECT_NE(lstat(slave.c_str(), &st), 0);
    comm_send_hello(sd, "SMTP", "smtp-1");
    const int32_t pid = getpid();
    const std::string want = hex("\0\0\0\0", 4) + hex(&pid, 4) + "04" + hex("SMTP", 4) + "06" +
                             hex("smtp-1", 6);
    EXPECT_EQ(peer.expect("pkt"), "pkt 2 " + std::to_string(3 + 14 + 6) + " " + want + " 0");
    comm_send_whoami(sd, "SMTP");
    EXPECT_EQ(peer.expect("pkt"), "pkt 9 16 " + hex("\0\0\0\0", 4) + hex(&pid, 4) + "04" +
                                      hex("SMTP", 4) + " 0");
    comm_close(sd);
    EXPECT_EQ(peer.expect("eof"), "eof");
}

TEST_F(DispatcherLinkTest, PathsOverTheAddressFieldFail) {
    errno = 0;
    EXPECT_EQ(comm_connect(std::string(120, 'i').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(comm_connect("nobody-listens"), -1);
}

TEST_F(DispatcherLinkTest, ConcurrentSendersKeepPacketsWholeWithTheirDescriptors) {
    dispatcher_peer peer(instance());
    ASSERT_TRUE(peer.ready());
    const int sd = comm_connect("dispatcher");
    ASSERT_GE(sd, 0);
    ASSERT_EQ(peer.line(), "link");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([sd, t] {
            for (int s = 0; s < 200; ++s) {
                const int n = (s * 37 + t * 11) % 900;
                std::string payload(12 + static_cast<size_t>(n),
                                    static_cast<char>((t * 31 + s) & 255));
                const int32_t head[3] = {t, s, n};
                std::memcpy(payload.data(), head, 12);
                if (s % 5 == 0) {
                    int p[2];
                    if (pipe(p) != 0) return;
                    const std::string mark = "T" + std::to_string(t) + "S" + std::to_string(s);
                    if (write(p[1], mark.data(), mark.size()) < 0) return;
                    close(p[1]);
                    comm_send_packet_fd(sd, 99, payload.data(), static_cast<int>(payload.size()),
                                        &p[0]);
                    close(p[0]);
                } else {
                    comm_send_packet(sd, 99, payload.data(), static_cast<int>(payload.size()));
                }
            }
        });
    for (auto &th : threads) th.join();
    int good = 0;
    for (int i = 0; i < 1600; ++i) {
        const std::string l = peer.expect("chk");
        if (l == "chk GOOD") ++good;
        else ASSERT_EQ(l, "chk GOOD") << "after " << good;
    }
    EXPECT_EQ(good, 1600);
    comm_close(sd);
}

TEST_F(DispatcherLinkTest, DaemonOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the test dispatcher as nobody";
    if (!peer_script_world_readable())
        GTEST_SKIP() << "nobody cannot reach the peer script in this checkout (a directory above it is not "
                        "searchable by others)";
    const std::string inst = instance();
    dispatcher_peer peer(inst, 65534);
    ASSERT_TRUE(peer.ready());
    capture_trace();
    dispatcher_DEBUG_set_level(512);
    errno = 0;
    EXPECT_EQ(comm_connect("dispatcher"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(trace_text().find("neither root nor our own user"), std::string::npos);
    dispatcher_DEBUG_set_level(0);
}

} // namespace
