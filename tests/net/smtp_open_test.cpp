// Outbound connections: the SMTP open routine's literals, address walk, transport texts and
// failures; wqx_getconnected; the SOCKS 5 client against a scripted server and microsocks.
#include "net/wqx_smtp.h"

#include "core/vstring.h"
#include "net/wqx_socket.h"
#include "own_process.h"
#include "support/dnsmasq_fixture.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <orve/os_environment.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <unistd.h>

namespace {

using orve_test::dnsmasq_server;

// A listening socket on one loopback address.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(const char *addr, int want_port = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(want_port));
        inet_pton(AF_INET, addr, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd >= 0) close(fd);
    }
};

struct open_result {
    int reply;
    int netfd;
    int scontext;
    std::string host, why, transport, application;
};

open_result open_to(const std::string &destination, int port, int max_address, const std::string &iface = "") {
    vstring host{}, interface_address{}, transport{}, application{};
    bigvstring why{};
    orve::cs_sets(&host, destination.c_str());
    orve::cs_sets(&interface_address, iface.c_str());
    orve::cs_sets(&application, "stale");
    open_result r{};
    r.scontext = -5;
    r.reply = wqx_smtp_open(&r.scontext, &r.netfd, &host, nullptr, nullptr, &interface_address, 1, &why, &transport,
                            &application, 0, port, max_address);
    r.host.assign(host.body, static_cast<size_t>(host.length));
    r.why.assign(why.body, static_cast<size_t>(why.length));
    r.transport.assign(transport.body, static_cast<size_t>(transport.length));
    r.application.assign(application.body, static_cast<size_t>(application.length));
    return r;
}

std::string local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return std::to_string(ntohs(a.sin_port));
}

TEST(BadFormat, Literals) {
    struct {
        const char *text;
        int bad;
    } cases[] = {{"127.0.0.1", 0}, {"255.255.255.255", 0}, {"0.0.0.0", 0}, {"300.1.1.1", 1}, {"1..2.3", 1},
                 {"1.2.3.", 1},    {".1.2.3", 1},         {"1.2.3", 1},   {"1.2.3.4.5", 1}, {"1.2.3.x", 1},
                 {"", 1},          {"1.2.3.256", 1}};
    for (const auto &c : cases) EXPECT_EQ(bad_format(c.text), c.bad) << c.text;
}

TEST(SmtpOpen, BracketedLiterals) {
    listener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    open_result r = open_to("[127.0.0.1]", l.port, 0);
    ASSERT_EQ(r.reply, 9) << r.why;
    EXPECT_EQ(r.scontext, r.netfd);
    EXPECT_EQ(r.transport, "TCP|127.0.0.1|" + local_port(r.netfd) + "|127.0.0.1|" + std::to_string(l.port));
    EXPECT_EQ(r.application, "");
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(r.netfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
    wqx_close(r.netfd);

    for (const char *bad : {"[300.1.1.1]", "[1..2.3]"}) {
        r = open_to(bad, l.port, 0);
        EXPECT_EQ(r.reply, 216) << bad;
        EXPECT_EQ(r.netfd, -2) << bad;
        EXPECT_EQ(r.why, "TCP active open: Bad domain literal format") << bad;
    }
}

// A daemon with its standard input closed gets descriptor 0 for the connection: a success.
TEST(SmtpOpen, DescriptorZeroIsAConnection) {
    ORVE_IN_OWN_PROCESS([] {
        net_test::checks c;
        listener l("127.0.0.1");
        close(0);
        open_result r = open_to("[127.0.0.1]", l.port, 0);
        c.eq(r.netfd, 0, "descriptor");
        c.eq(r.reply, 9, "reply");
        return c.text;
    });
}

TEST(SmtpOpen, TriesFurtherAddressesUpToTheLimit) {
    // three.test is 127.0.0.2, .3 and .4 in this program's hosts file; only .4 listens.
    listener l("127.0.0.4");
    ASSERT_GE(l.fd, 0);
    const std::string p = std::to_string(l.port);
    open_result r = open_to("Three.TEST|", l.port, 1);
    EXPECT_EQ(r.reply, 136);
    EXPECT_EQ(r.netfd, -1);
    EXPECT_EQ(r.host, "three.test");
    EXPECT_EQ(r.why, std::string("TCP active open: Failed connect()") + "    Error: " + strerror(ECONNREFUSED));
    EXPECT_EQ(r.transport, "TCP|0.0.0.0||127.0.0.3|" + p);

    r = open_to("three.test", l.port, 2);
    ASSERT_EQ(r.reply, 9) << r.why;
    EXPECT_EQ(r.transport, "TCP|127.0.0.1|" + local_port(r.netfd) + "|127.0.0.4|" + p);
    wqx_close(r.netfd);

    // From a chosen interface address.
    r = open_to("three.test", l.port, 2, "127.0.0.9");
    ASSERT_EQ(r.reply, 9) << r.why;
    EXPECT_EQ(r.transport, "TCP|127.0.0.9|" + local_port(r.netfd) + "|127.0.0.4|" + p);
    wqx_close(r.netfd);
}

TEST(SmtpOpen, LookupFailures) {
    std::string why;
    auto dns = dnsmasq_server::start({"--local=/test/"}, &why);
    if (!dns) GTEST_SKIP() << why;
    dns->point_resolver();
    open_result r = open_to("nosuch.test", 25, 0);
    EXPECT_EQ(r.reply, 216);
    EXPECT_EQ(r.netfd, -2);
    EXPECT_EQ(r.why, "TCP active open: Failed gethostbyname() on nosuch.test, resolver errno = 1");

    // A server that answers SERVFAIL: try again later.
    const std::string dir = orve_test::make_suite_dir("orve-servfail-");
    const int port = orve_test::free_loopback_port();
    const pid_t pid = orve_test::spawn_process(
        {"/usr/bin/python3", std::string(ORVE_PEERS) + "/dns_peer.py", std::to_string(port), "2", dir + "/ready"},
        dir + "/log");
    ASSERT_TRUE(orve_test::wait_until([&] { return access((dir + "/ready").c_str(), F_OK) == 0; }, 5000));
    wqx_set_name_server("127.0.0.1", static_cast<uint16_t>(port));
    r = open_to("mail.example", 25, 0);
    EXPECT_EQ(r.reply, 136) << r.why;
    EXPECT_EQ(r.netfd, -2);
    EXPECT_EQ(r.why, "TCP active open: Failed gethostbyname() on mail.example, resolver errno = 2");
    orve_test::stop_process(pid);
    orve_test::remove_tree(dir);
}

// The scripted SOCKS 5 server.
struct socks_peer {
    std::string dir, record;
    int port = -1;
    pid_t pid = -1;
    explicit socks_peer(const std::string &mode) {
        dir = orve_test::make_suite_dir("orve-socks-");
        record = dir + "/record";
        port = orve_test::free_loopback_port();
        pid = orve_test::spawn_process({"/usr/bin/python3", std::string(ORVE_PEERS) + "/socks_peer.py",
                                        std::to_string(port), mode, record},
                                       dir + "/log");
        const std::string ready = record + ".ready";
        if (!orve_test::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 5000)) port = -1;
    }
    ~socks_peer() {
        orve_test::stop_process(pid);
        orve_test::remove_tree(dir);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }
    // The first line of the record, once there.
    std::string exchange() const {
        std::string text;
        orve_test::wait_until(
            [&] {
                text = net_test::read_file(record);
                return text.find('\n') != std::string::npos;
            },
            3000);
        return text.substr(0, text.find('\n'));
    }
};

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

sockaddr_in destination(const char *addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

int socks_connect(const std::string &server, const char *dnshost, const char *user = nullptr,
                  const char *pass = nullptr, int port = 25, const char *addr = "192.0.2.1") {
    const int sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
    wqx_set_timeout(sd, 5);
    const sockaddr_in to = destination(addr, port);
    errno = 0;
    const int r = wqx_socks_connect(sd, server.c_str(), dnshost, user, pass, 0,
                                    reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const int saved = errno;
    if (r == 0) wqx_close(sd);
    errno = saved;
    return r == 0 ? 0 : saved;
}

TEST(Socks, ScriptedServerReplies) {
    struct {
        const char *mode;
        int err;
    } cases[] = {{"ok", 0},         {"v4method", EINVAL}, {"short", EIO},      {"v4reply", EPROTO},
                 {"code1", EPROTO}, {"type3", EPROTO},    {"password", ENOTSUP}};
    for (const auto &c : cases) {
        socks_peer peer(c.mode);
        ASSERT_GT(peer.port, 0) << c.mode;
        EXPECT_EQ(socks_connect(peer.server(), "dest.test"), c.err) << c.mode;
    }
}

TEST(Socks, GreetingAndRequestBytes) {
    socks_peer peer("ok");
    ASSERT_GT(peer.port, 0);
    ASSERT_EQ(socks_connect(peer.server(), "dest.test", nullptr, nullptr, 0x1234), 0);
    EXPECT_EQ(peer.exchange(), "050100 05010003" + hex("\x09") + hex("dest.test") + "1234");
}

TEST(Socks, AddressRequestAndLongNames) {
    {
        socks_peer peer("ok");
        ASSERT_GT(peer.port, 0);
        ASSERT_EQ(socks_connect(peer.server(), nullptr, nullptr, nullptr, 25, "192.0.2.7"), 0);
        EXPECT_EQ(peer.exchange(), "050100 05010001c0000207" "0019");
    }
    {
        socks_peer peer("ok");
        ASSERT_GT(peer.port, 0);
        const std::string name(300, 'n');
        ASSERT_EQ(socks_connect(peer.server(), name.c_str()), 0);
        EXPECT_EQ(peer.exchange(), "050100 05010003ff" + hex(name.substr(0, 255)) + "0019");
    }
}

TEST(Socks, SmtpOpenThroughTheServer) {
    socks_peer peer("ok");
    ASSERT_GT(peer.port, 0);
    open_result r = open_to("Dest.TEST|127.0.0.1|" + std::to_string(peer.port), 0x19, 0);
    ASSERT_EQ(r.reply, 9) << r.why;
    EXPECT_EQ(r.transport, "");
    EXPECT_EQ(r.host, "dest.test");
    EXPECT_EQ(peer.exchange(), "050100 05010003" + hex("\x09") + hex("dest.test") + "0019");
    wqx_close(r.netfd);

    // A server that does not answer.
    r = open_to("dest.test|127.0.0.1|" + std::to_string(orve_test::free_loopback_port()), 25, 0);
    EXPECT_EQ(r.reply, 136);
    EXPECT_EQ(r.netfd, -1);
    EXPECT_EQ(r.why.rfind("TCP socks open: Unable to connect thru socks server", 0), 0u) << r.why;
}

// microsocks on loopback, relaying to a listener of the test.
struct microsocks {
    std::string dir;
    int port = -1;
    pid_t pid = -1;
    explicit microsocks(const std::vector<std::string> &extra) {
        const std::string program = orve_test::find_program("microsocks");
        if (program.empty()) return;
        dir = orve_test::make_suite_dir("orve-msocks-");
        const int p = orve_test::free_loopback_port();
        std::vector<std::string> argv = {program, "-i", "127.0.0.1", "-p", std::to_string(p)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = orve_test::spawn_process(argv, dir + "/log");
        if (orve_test::wait_until(
                [p] {
                    const int s = socket(AF_INET, SOCK_STREAM, 0);
                    const sockaddr_in a = destination("127.0.0.1", p);
                    const bool ok = connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
                    close(s);
                    return ok;
                },
                5000))
            port = p;
    }
    ~microsocks() {
        if (pid > 0) orve_test::stop_process(pid);
        if (!dir.empty()) orve_test::remove_tree(dir);
    }
};

// Connects through the proxy and checks that the bytes reach the listener.
int relay(const microsocks &m, const listener &l, const char *dnshost, const char *user = nullptr,
          const char *pass = nullptr) {
    const int sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
    wqx_set_timeout(sd, 5);
    const sockaddr_in to = destination("127.0.0.1", l.port);
    if (wqx_socks_connect(sd, ("127.0.0.1:" + std::to_string(m.port)).c_str(), dnshost, user, pass, 0,
                          reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return errno;
    const int peer = accept(l.fd, nullptr, nullptr);
    int result = EIO;
    if (peer >= 0 && wqx_send(sd, "hi", 2, 0) == 2) {
        char buf[2];
        if (recv(peer, buf, 2, MSG_WAITALL) == 2 && buf[0] == 'h') result = 0;
    }
    if (peer >= 0) close(peer);
    wqx_close(sd);
    return result;
}

TEST(Socks, Microsocks) {
    listener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    {
        microsocks m({});
        if (m.port < 0) GTEST_SKIP() << "microsocks is not installed (scripts/deps)";
        EXPECT_EQ(relay(m, l, nullptr), 0);
        EXPECT_EQ(relay(m, l, "localhost"), 0);
    }
    {
        microsocks m({"-u", "mta", "-P", "s3cret"});
        ASSERT_GT(m.port, 0);
        EXPECT_EQ(relay(m, l, nullptr, "mta", "s3cret"), 0);
        EXPECT_EQ(relay(m, l, nullptr, "mta", "wrong"), EACCES);
        EXPECT_EQ(relay(m, l, nullptr), EACCES);
    }
}

// An address literal goes to the SOCKS server as its address bytes (type 1 or 4), never as a
// name: the server cannot resolve "[127.0.0.1]".
TEST(Socks, AddressLiteralsGoAsAddresses) {
    struct {
        const char *host, *request;
    } cases[] = {{"[127.0.0.1]", "050100 050100017f000001"},
                 {"192.0.2.9", "050100 05010001c0000209"},
                 {"[IPv6:2001:db8::1]", "050100 0501000420010db8000000000000000000000001"},
                 {"[300.1.1.1]", "050100 050100030b5b3330302e312e312e315d"}};
    for (const auto &c : cases) {
        socks_peer peer("ok");
        ASSERT_GT(peer.port, 0) << c.host;
        ASSERT_EQ(socks_connect(peer.server(), c.host, nullptr, nullptr, 25), 0) << c.host;
        EXPECT_EQ(peer.exchange(), std::string(c.request) + "0019") << c.host;
    }

    listener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    microsocks m({});
    if (m.port < 0) GTEST_SKIP() << "microsocks is not installed (scripts/deps)";
    open_result r = open_to("[127.0.0.1]|127.0.0.1|" + std::to_string(m.port), l.port, 0);
    ASSERT_EQ(r.reply, 9) << r.why;
    const int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(wqx_send(r.netfd, "hi", 2, 0), 2);
    char buf[2] = {};
    EXPECT_EQ(recv(peer, buf, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    close(peer);
    wqx_close(r.netfd);
}

TEST(GetConnected, NamesLiteralsAndFailures) {
    listener l("127.0.0.4");
    ASSERT_GE(l.fd, 0);
    int err = 7;
    int sd = wqx_getconnected("three.test", l.port, nullptr, &err);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(err, 0);
    wqx_close(sd);
    sd = wqx_getconnected("[127.0.0.4]", l.port, nullptr, &err);
    ASSERT_GE(sd, 0);
    wqx_close(sd);
    sd = wqx_getconnected("127.0.0.4", l.port, nullptr, nullptr);
    ASSERT_GE(sd, 0);
    wqx_close(sd);
    EXPECT_EQ(wqx_getconnected("127.0.0.5", l.port, nullptr, &err), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(wqx_getconnected("255.255.255.255", l.port, nullptr, &err), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wqx_getconnected(nullptr, l.port, nullptr, &err), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
