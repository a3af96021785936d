// Host lookups through the switch order against a private dnsmasq: the hosts table before DNS,
// literals, CNAME and A owners, the 35-address limit, reverse names, the action items, the
// name-server list, threads; and the DNS answer parser on crafted answers.
#include "net/gethnamaddr.h"

#include "net/getht.h"
#include "net/getsvc.h"
#include "net/wqx_mx.h"
#include "net/wqx_resolver.h"
#include "own_process.h"
#include "support/dnsmasq_fixture.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

namespace {
// The function-local static is constructed on first use, so the initialiser below can fill it
// before main without depending on the order in which globals are set up.
std::string &files_dir() {
    static std::string dir;
    return dir;
}
} // namespace

const std::string &default_files() { return files_dir(); }

void remove_default_files() {
    // Clearing the name makes a second call a no-op, so calling this by hand and again from atexit
    // removes the tree once.
    if (!files_dir().empty()) orve_test::remove_tree(files_dir());
    files_dir().clear();
}

// Before main: this program's hosts file, and a switch file that does not exist (the default
// order, files then dns), so that no test reads the machine's files.
const bool default_files_set = [] {
    files_dir() = orve_test::make_suite_dir("orve-hosts-");
    write_file(files_dir() + "/hosts", "127.0.0.2 three.test\n127.0.0.3 three.test\n127.0.0.4 three.test\n"
                                       "192.0.2.50 files.test filesalias.test\n");
    yzk_set_hosts_file((files_dir() + "/hosts").c_str());
    // Only the path is registered here. walk_with later writes a file at this same path to choose
    // another lookup order.
    yzk_set_svc_file((files_dir() + "/nsswitch.conf").c_str());
    // Registered after files_dir() has built its string, so at exit the handler runs before that
    // string is destroyed.
    atexit(remove_default_files);
    return true;
}();

} // namespace net_test

namespace {

using orve_test::dnsmasq_server;

// Gives an empty string for a null result or an empty address list, so tests can compare a lookup
// that may have failed without checking the pointer first.
std::string first_address(const hostent *h) {
    char buf[INET_ADDRSTRLEN] = "";
    if (h == nullptr || h->h_addr_list[0] == nullptr) return "";
    inet_ntop(AF_INET, h->h_addr_list[0], buf, sizeof buf);
    return buf;
}

int count_addresses(const hostent *h) {
    // Relies on the null pointer that ends h_addr_list; a null host counts as 0.
    int n = 0;
    while (h != nullptr && h->h_addr_list[n] != nullptr) ++n;
    return n;
}

std::vector<std::string> dns_options(const std::string &dir) {
    std::string many;
    for (int i = 1; i <= 40; ++i) many += "192.0.2." + std::to_string(100 + i) + " many.test\n";
    net_test::write_file(dir + "/many", many);
    std::vector<std::string> o = {"--log-queries",
                                  "--host-record=dnsonly.test,192.0.2.20",
                                  "--host-record=1host.test,192.0.2.21",
                                  "--host-record=real.test,192.0.2.22",
                                  "--cname=alias.test,real.test",
                                  "--ptr-record=7.2.0.192.in-addr.arpa,rev.test",
                                  "--host-record=marker.test,192.0.2.23",
                                  "--addn-hosts=" + dir + "/many",
                                  "--dns-rr=txt.test,16,05610962e963",
                                  "--address=/192.0.2.7/192.0.2.77",
                                  "--local=/test/",
                                  "--address=/invalid/",
                                  "--server=127.0.0.1#1"};
    for (int i = 0; i < 8; ++i) o.push_back("--host-record=t" + std::to_string(i) + ".test,192.0.2." + std::to_string(30 + i));
    return o;
}

// The log after a marker query that was sent after everything before it.
std::string log_after_marker(const dnsmasq_server &dns) {
    res_state rs = wqx_resolver_state();
    unsigned char answer[NS_PACKETSZ];
    // Sent straight through the resolver, past the hosts table and the switch order. The answer is
    // not used; the query only has to reach the server whose log is read, so the resolver must
    // point at that server when this runs.
    if (rs != nullptr) res_nquery(rs, "marker.test", ns_c_in, ns_t_a, answer, sizeof answer);
    std::string log;
    orve_test::wait_until(
        [&] {
            log = net_test::read_file(dns.log_path());
            return log.find("marker.test") != std::string::npos;
        },
        3000);
    return log;
}

// One dnsmasq serves the whole suite, so its log grows from test to test, and a check that a name
// is absent also covers the queries of tests that ran earlier. If the server cannot start, the
// tests are skipped with the reason kept in why.
class Lookup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = orve_test::make_suite_dir("orve-lookup-");
        dns = dnsmasq_server::start(dns_options(dir), &why);
        if (dns) dns->point_resolver();
    }
    static void TearDownTestSuite() {
        // The server goes first because its directory holds the additional hosts file it was
        // started with.
        dns.reset();
        orve_test::remove_tree(dir);
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, which is why the tests dereference dns
        // without a check.
        if (!dns) GTEST_SKIP() << why;
    }
    static std::unique_ptr<dnsmasq_server> dns;
    static std::string why, dir;
};
std::unique_ptr<dnsmasq_server> Lookup::dns;
std::string Lookup::why, Lookup::dir;

TEST_F(Lookup, HostsTableFirstThenDns) {
    int err = 0;
    // The mixed case has to match the lower-case alias in the hosts file, and the result must
    // carry the first name of that line, not the alias asked for.
    hostent *h = wqx_gethostbyname("FilesAlias.test", &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_STREQ(h->h_name, "files.test");
    EXPECT_EQ(first_address(h), "192.0.2.50");
    h = wqx_gethostbyname("dnsonly.test", &err);
    EXPECT_EQ(first_address(h), "192.0.2.20");
    const std::string log = log_after_marker(*dns);
    EXPECT_NE(log.find("dnsonly.test"), std::string::npos);
    // Searches the entire log, not just query lines. A new test in this suite that asks DNS for a
    // name containing "files" would break this check if it ran earlier.
    EXPECT_EQ(log.find("files"), std::string::npos) << log;
}

TEST_F(Lookup, LiteralsAndNamesThatLookLikeThem) {
    int err = 0;
    const char literal[] = "192.0.2.7";
    hostent *h = wqx_gethostbyname(literal, &err);
    ASSERT_NE(h, nullptr);
    // Compares pointers, not text: for a literal, h_name is the caller's own string, so the result
    // is usable only as long as that string lives.
    EXPECT_EQ(h->h_name, literal);
    EXPECT_EQ(first_address(h), "192.0.2.7");
    EXPECT_EQ(h->h_aliases[0], nullptr);
    EXPECT_EQ(log_after_marker(*dns).find("query[A] 192.0.2.7 "), std::string::npos);
    // A final dot, or a letter after the digits: a name for DNS.
    h = wqx_gethostbyname("192.0.2.7.", &err);
    EXPECT_EQ(first_address(h), "192.0.2.77");
    h = wqx_gethostbyname("1host.test", &err);
    EXPECT_EQ(first_address(h), "192.0.2.21");
}

TEST_F(Lookup, AnswerShapes) {
    int err = 0;
    hostent *h = wqx_gethostbyname("alias.test", &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_STREQ(h->h_name, "real.test");
    ASSERT_NE(h->h_aliases[0], nullptr);
    // The name asked for moves to the alias list once the CNAME has led to the owner of the A
    // record.
    EXPECT_STREQ(h->h_aliases[0], "alias.test");
    EXPECT_EQ(h->h_aliases[1], nullptr);
    EXPECT_EQ(h->h_length, 4);

    h = wqx_gethostbyname("many.test", &err);
    ASSERT_NE(h, nullptr) << err;
    // Forty 16-byte records plus 27 bytes of header and question make 667 bytes, more than a plain
    // 512-byte UDP answer. That would hold only 30 addresses, so reaching the limit needs the
    // larger answer.
    EXPECT_EQ(count_addresses(h), HOST_MAXADDRS);

    err = 0;
    EXPECT_EQ(wqx_gethostbyname("nosuch.invalid", &err), nullptr);
    EXPECT_EQ(err, HOST_NOT_FOUND);
    EXPECT_EQ(wqx_gethostbyname("", &err), nullptr);
    EXPECT_EQ(err, HOST_NOT_FOUND);
}

TEST_F(Lookup, ReverseNames) {
    int err = 0;
    in_addr a{};
    inet_pton(AF_INET, "192.0.2.7", &a);
    hostent *h = wqx_gethostbyaddr(&a, sizeof a, AF_INET, &err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_STREQ(h->h_name, "rev.test");
    EXPECT_EQ(first_address(h), "192.0.2.7");
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_NE(log_after_marker(*dns).find("7.2.0.192.in-addr.arpa"), std::string::npos);
    // From the hosts table.
    inet_pton(AF_INET, "192.0.2.50", &a);
    h = wqx_gethostbyaddr(&a, sizeof a, AF_INET, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "files.test");
    // Another family ends the walk at the dns step.
    unsigned char six[16] = {0x20, 0x01, 0x0d, 0xb8};
    EXPECT_EQ(wqx_gethostbyaddr(six, sizeof six, AF_INET6, &err), nullptr);
}

TEST_F(Lookup, EveryThreadGetsItsOwnResult) {
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::string got[8];
    std::vector<std::thread> t;
    for (int i = 0; i < 8; ++i)
        t.emplace_back([&got, i] {
            int err = 0;
            std::string last;
            for (int k = 0; k < 20; ++k) {
                hostent *h = wqx_gethostbyname(("t" + std::to_string(i) + ".test").c_str(), &err);
                const std::string a = first_address(h);
                if (a != last) got[i] += a + ";";
                last = a;
            }
        });
    for (auto &x : t) x.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "192.0.2." + std::to_string(30 + i) + ";") << i;
}

TEST_F(Lookup, TxtBytesOutsideThePrintableRangeBecomeBlanks) {
    char txt[64];
    // The buffer starts uninitialised, so the assertion must end the test on failure before the
    // text is compared.
    ASSERT_EQ(wqx_gettxt("txt.test", txt, sizeof txt), 0);
    EXPECT_STREQ(txt, "a b c");
}

TEST(NameServers, ListTakesThreeAddressesAndKeepsThemOnNone) {
    // Commas, blanks and both together separate addresses; the fourth address is dropped and the
    // return value is the number taken.
    EXPECT_EQ(wqx_res_set_nameservers("127.0.0.2, 127.0.0.3 127.0.0.4,127.0.0.5"), 3);
    res_state rs = wqx_resolver_state();
    ASSERT_NE(rs, nullptr);
    auto listed = [](res_state s) {
        std::string out;
        char buf[INET_ADDRSTRLEN];
        for (int i = 0; i < s->nscount; ++i)
            out += std::string(inet_ntop(AF_INET, &s->nsaddr_list[i].sin_addr, buf, sizeof buf)) + ":" +
                   std::to_string(ntohs(s->nsaddr_list[i].sin_port)) + " ";
        return out;
    };
    EXPECT_EQ(listed(rs), "127.0.0.2:53 127.0.0.3:53 127.0.0.4:53 ");
    std::string other;
    // A thread started after the call sees the list too, so it is not confined to the resolver
    // state of the thread that set it.
    std::thread([&] { other = listed(wqx_resolver_state()); }).join();
    EXPECT_EQ(other, "127.0.0.2:53 127.0.0.3:53 127.0.0.4:53 ");
    EXPECT_EQ(wqx_res_set_nameservers("x, y"), 0);
    EXPECT_EQ(listed(wqx_resolver_state()), "127.0.0.2:53 127.0.0.3:53 127.0.0.4:53 ");
    EXPECT_EQ(wqx_res_init(), 0);
    EXPECT_EQ(listed(wqx_resolver_state()), "127.0.0.2:53 127.0.0.3:53 127.0.0.4:53 ");
    wqx_set_name_server(nullptr, 0);
}

// The action items, each in a process of its own with its own switch file.
std::string walk_with(const std::string &switch_line, bool closed_server, const char *name, const char *want,
                      bool expect_query) {
    net_test::checks c;
    const std::string dir = net_test::default_files();
    net_test::write_file(dir + "/nsswitch.conf", switch_line + "\n");
    std::string why;
    auto dns = dnsmasq_server::start(dns_options(dir), &why);
    if (!dns) return "";
    dns->point_resolver();
    // Replaces the address set just above with a loopback port nobody is expected to listen on.
    // The dnsmasq keeps running but gets no query from the lookup, so its log is not examined in
    // this case and expect_query has no effect.
    if (closed_server) wqx_set_name_server("127.0.0.1", static_cast<uint16_t>(orve_test::free_loopback_port()));
    int err = 0;
    hostent *h = wqx_gethostbyname(name, &err);
    c.eq(first_address(h), std::string(want), switch_line + " " + name);
    if (!closed_server) {
        dns->point_resolver();
        const std::string log = log_after_marker(*dns);
        c.eq(log.find(std::string("query[A] ") + name) != std::string::npos, expect_query, "queried " + switch_line);
    }
    dns.reset();
    return c.text;
}

TEST(LookupActions, NotfoundReturnAfterFilesStops) {
    ORVE_IN_OWN_PROCESS([] { return walk_with("hosts: files [NOTFOUND=return] dns", false, "dnsonly.test", "", false); });
    // The control for the case above: the same name without the action item goes on to DNS and is
    // found.
    ORVE_IN_OWN_PROCESS([] { return walk_with("hosts: files dns", false, "dnsonly.test", "192.0.2.20", true); });
    // DNS is asked first and has no record for the alias, so both the query and the address from
    // the hosts table are expected.
    ORVE_IN_OWN_PROCESS([] { return walk_with("hosts: dns files", false, "filesalias.test", "192.0.2.50", true); });
}

TEST(LookupActions, UnreachableServerAndTheUnavailItem) {
    // files.test is in the hosts table, so an empty result shows that the walk ended at the dns
    // step.
    ORVE_IN_OWN_PROCESS([] { return walk_with("hosts: dns [UNAVAIL=return] files", true, "files.test", "", false); });
    ORVE_IN_OWN_PROCESS([] { return walk_with("hosts: dns files", true, "files.test", "192.0.2.50", false); });
    ORVE_IN_OWN_PROCESS([] { return walk_with("hosts: dns [NOTFOUND=return] files", false, "files.invalid", "", true); });
}

// Crafted answers for the parser: owner "a.test" compressed, records past the end,
// compression loops, names longer than the room.
std::vector<unsigned char> answer_with(uint16_t qd, uint16_t an, const std::vector<unsigned char> &body) {
    // Both counts are written high byte first and are only what the message claims. Nothing here
    // compares them with the body, so a test can announce records that are cut short or absent.
    const unsigned char header[] = {0x12, 0x34, 0x81, 0x80, static_cast<unsigned char>(qd >> 8),
                                    static_cast<unsigned char>(qd), static_cast<unsigned char>(an >> 8),
                                    static_cast<unsigned char>(an), 0, 0, 0, 0};
    std::vector<unsigned char> m(sizeof header + body.size());
    const auto after_header = std::copy(std::begin(header), std::end(header), m.begin());
    std::copy(body.begin(), body.end(), after_header);
    return m;
}
// The name starts at offset 12, right after the header. Its 8 bytes plus type and class make 12,
// so the first answer record begins at offset 24.
const std::vector<unsigned char> question = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
std::vector<unsigned char> a_record(unsigned char last, uint16_t dlen = 4) {
    // The owner is a compression pointer to offset 12, the question's name, so this record only
    // fits a message that starts its body with question.
    std::vector<unsigned char> r = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, static_cast<unsigned char>(dlen >> 8),
                                    static_cast<unsigned char>(dlen)};
    // All data bytes are 192 except the last, so a_record(9) stands for 192.192.192.9.
    for (int i = 0; i < dlen; ++i) r.push_back(i == dlen - 1 ? last : 192);
    return r;
}

TEST(GetAnswer, CraftedAnswers) {
    // Two A records, the second cut short: the first is kept.
    std::vector<unsigned char> body = question;
    auto r1 = a_record(1), r2 = a_record(2);
    body.insert(body.end(), r1.begin(), r1.end());
    // The record still announces 4 data bytes, but the message ends after 2 of them.
    body.insert(body.end(), r2.begin(), r2.end() - 2);
    auto m = answer_with(1, 2, body);
    hostent *h = getanswer(m.data(), static_cast<int>(m.size()), false);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "a.test");
    EXPECT_EQ(count_addresses(h), 1);

    // An A record of 16 bytes is not an IPv4 address; nothing else: TRY_AGAIN.
    body = question;
    auto r16 = a_record(3, 16);
    body.insert(body.end(), r16.begin(), r16.end());
    m = answer_with(1, 1, body);
    // Cleared first so that the TRY_AGAIN checked below must come from this parse.
    yzk_set_h_errno(0);
    EXPECT_EQ(getanswer(m.data(), static_cast<int>(m.size()), false), nullptr);
    EXPECT_EQ(yzk_get_h_errno(), TRY_AGAIN);

    // A compression loop in the owner name: nothing read beyond, TRY_AGAIN.
    body = question;
    // Offset 24 is where this record itself starts, 12 bytes of header plus 12 of question, so the
    // pointer refers to itself.
    const std::vector<unsigned char> loop = {0xc0, 24, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
    body.insert(body.end(), loop.begin(), loop.end());
    m = answer_with(1, 1, body);
    EXPECT_EQ(getanswer(m.data(), static_cast<int>(m.size()), false), nullptr);

    // An address query whose question does not expand: NO_RECOVERY.
    m = answer_with(1, 0, {0xc0, 12});
    EXPECT_EQ(getanswer(m.data(), static_cast<int>(m.size()), true), nullptr);
    EXPECT_EQ(yzk_get_h_errno(), NO_RECOVERY);
    // No question in an address query: authoritative HOST_NOT_FOUND.
    m = answer_with(0, 0, {});
    // Sets the authoritative-answer bit in the flags: 0x81 becomes 0x85.
    m[2] |= 0x04;
    EXPECT_EQ(getanswer(m.data(), static_cast<int>(m.size()), true), nullptr);
    EXPECT_EQ(yzk_get_h_errno(), HOST_NOT_FOUND);
    // A header cut short.
    EXPECT_EQ(getanswer(m.data(), 5, false), nullptr);

    // An address, then many long CNAME owners: the buffer fills, the parse stops with what it
    // gathered and writes nothing past the buffer.
    body = question;
    auto r = a_record(9);
    body.insert(body.end(), r.begin(), r.end());
    // The offset of the long name in the finished message: 12 for the header, 12 for the question
    // and 16 for the A record give 40.
    const size_t long_at = 12 + body.size();
    for (int i = 0; i < 3; ++i) {
        // 63 is the longest label DNS allows. Three of them expand to 191 characters with the
        // dots, and the later records repeat that name with a 2-byte pointer.
        body.push_back(63);
        for (int k = 0; k < 63; ++k) body.push_back('x');
    }
    body.push_back(0);
    body.insert(body.end(), {0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12});
    // Counts the A record and the first CNAME already in the body; the loop adds 28 more, so the
    // announced count of 30 matches the content.
    uint16_t an = 2;
    for (; an < 30; ++an)
        body.insert(body.end(), {static_cast<unsigned char>(0xc0 | (long_at >> 8)), static_cast<unsigned char>(long_at),
                                 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12});
    m = answer_with(1, an, body);
    h = getanswer(m.data(), static_cast<int>(m.size()), false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_address(h), "192.192.192.9");
    int aliases = 0;
    while (h->h_aliases[aliases] != nullptr) ++aliases;
    EXPECT_GT(aliases, 0);
    // All 29 aliases would need 29 times 192 bytes with their terminators, 5568 in total. The
    // bound of 6 depends on the parser's buffer size and has to change with it.
    EXPECT_LT(aliases, 6);
}

} // namespace
