// MX lookups against a private dnsmasq: preference order, equal preferences, the local-host
// cut, and the strict mode's failures.
#include "net/wqx_mx.h"

#include "core/vstring.h"
#include "os/wqx.h"
#include "support/peer_process.h"

#include <orve/os_environment.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include "support/dnsmasq_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netdb.h>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using orve_test::dnsmasq_server;

// One dnsmasq serves the whole suite. If it could not be started, each test is skipped with the
// reason kept in `why`.
class Mx : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The records of multi.test are given as 20, 10, 30, so a sorted answer cannot come from
        // the order of these options. Names under "invalid" do not exist, and other unknown names
        // are forwarded to port 1 of the loopback address.
        dns = dnsmasq_server::start({"--mx-host=multi.test,mx2.multi.test,20",
                                     "--mx-host=multi.test,mx1.multi.test,10",
                                     "--mx-host=multi.test,mx3.multi.test,30",
                                     "--mx-host=equal.test,a.equal.test,5",
                                     "--mx-host=equal.test,b.equal.test,5",
                                     "--mx-host=equal.test,c.equal.test,5",
                                     "--host-record=aonly.test,192.0.2.9",
                                     "--local=/aonly.test/",
                                     "--cname=alias.test,multi.test",
                                     "--address=/invalid/",
                                     "--server=127.0.0.1#1"},
                                    &why);
        if (dns) dns->point_resolver();
    }
    static void TearDownTestSuite() { dns.reset(); }
    void SetUp() override {
        if (!dns) GTEST_SKIP() << why;
    }
    struct answer {
        int result;
        int err;
        std::vector<std::string> hosts;
    };
    // Runs one lookup and copies the names into strings while the buffer is alive, so an answer
    // holds no pointers into it. `local` is taken by value because the call wants writable char
    // pointers.
    static answer lookup(const char *host, int mode, std::vector<std::string> local = {}) {
        char *mx[32];
        std::vector<char *> loc;
        for (auto &l : local) loc.push_back(l.data());
        auto buf = std::make_unique<char[]>(4096);
        answer a{};
        a.result = wqx_getmxrr(host, mx, 32, loc.data(), static_cast<int>(loc.size()), buf.get(),
                               4096, &a.err, mode, 0);
        for (int i = 0; i < a.result; i++) a.hosts.push_back(mx[i]);
        // On NO_DATA the first entry is read although the result is negative, so wqx_getmxrr must
        // have set it in that case too.
        if (a.result < 0 && (a.err == NO_DATA)) a.hosts.push_back(mx[0]);
        return a;
    }
    static std::unique_ptr<dnsmasq_server> dns;
    static std::string why;
};
std::unique_ptr<dnsmasq_server> Mx::dns;
std::string Mx::why;

TEST_F(Mx, PreferenceOrderInEveryMode) {
    const std::vector<std::string> order = {"mx1.multi.test", "mx2.multi.test", "mx3.multi.test"};
    for (int mode : {1, 2, 3, 4}) {
        answer a = lookup("multi.test", mode);
        EXPECT_EQ(a.result, 3) << mode;
        EXPECT_EQ(a.hosts, order) << mode;
    }
    // A CNAME is followed.
    EXPECT_EQ(lookup("alias.test", 3).hosts, order);
}

TEST_F(Mx, EqualPreferencesAreShuffledOnlyAbove1) {
    std::set<std::string> firsts;
    // If each of the three hosts is equally likely to lead, 40 lookups with the same first host
    // have a chance of 1 in 3^39, so the check does not fail by luck.
    for (int i = 0; i < 40; i++) {
        answer a = lookup("equal.test", 2);
        ASSERT_EQ(a.result, 3);
        firsts.insert(a.hosts[0]);
    }
    EXPECT_GT(firsts.size(), 1u);
    // Mode 1 must repeat its own first answer; which order that is does not matter here.
    const answer one = lookup("equal.test", 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(lookup("equal.test", 1).hosts, one.hosts);
}

TEST_F(Mx, HostItselfAndLocalCut) {
    // Mode 0 answers the host itself even though it has MX records.
    answer a = lookup("multi.test", 0);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.hosts, std::vector<std::string>{"multi.test"});

    // A local host removes itself and everything less preferred: with mx2 (20) local, mx3 (30)
    // goes as well and only mx1 (10) stays. The capitals show that case is ignored.
    a = lookup("multi.test", 1, {"MX2.multi.test"});
    EXPECT_EQ(a.hosts, std::vector<std::string>{"mx1.multi.test"});
    // When the best host is local nothing is left after the cut, and the answer is the looked-up
    // name itself.
    a = lookup("multi.test", 1, {"mx1.multi.test"});
    EXPECT_EQ(a.hosts, std::vector<std::string>{"multi.test"});
    // Mode 3 never cuts.
    EXPECT_EQ(lookup("multi.test", 3, {"mx1.multi.test"}).result, 3);

    // The registered local-host check counts too.
    const wqx_local_host_routine loaded = wqx_set_local_host_routine([](const vstring *n) {
        return std::string(n->body, n->length) == "mx3.multi.test";
    });
    // No local names are passed, so the cut at mx3 comes from the registered routine alone.
    EXPECT_EQ(lookup("multi.test", 1).hosts,
              (std::vector<std::string>{"mx1.multi.test", "mx2.multi.test"}));
    // The routine is shared by the process; leaving the test's own in place would cut mx3 from
    // later lookups.
    wqx_set_local_host_routine(loaded);

    // Without MX records modes 1 and 2 answer the host itself.
    EXPECT_EQ(lookup("aonly.test", 1).hosts, std::vector<std::string>{"aonly.test"});
    EXPECT_EQ(lookup("nothing.invalid", 2).hosts, std::vector<std::string>{"nothing.invalid"});
}

TEST_F(Mx, StrictModeFailures) {
    // This name exists with an address but no MX record, which strict mode reports as -1 with
    // NO_DATA. A name that does not exist gives -3 with HOST_NOT_FOUND.
    answer a = lookup("aonly.test", 3);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.err, NO_DATA);
    a = lookup("nothing.invalid", 3);
    EXPECT_EQ(a.result, -3);
    EXPECT_EQ(a.err, HOST_NOT_FOUND);
    // A name the server cannot forward: a temporary or permanent failure, never success.
    a = lookup("elsewhere.example", 3);
    EXPECT_LT(a.result, 0);
    EXPECT_TRUE(a.err == TRY_AGAIN || a.err == NO_RECOVERY) << a.err;
}

TEST_F(Mx, SmallHostBufferIsNeverOverrun) {
    char *mx[32];
    char buf[8];
    int err = 0;
    // Even the shortest answer, "mx1.multi.test" with its NUL, needs 15 bytes and the buffer has
    // 8, so no host may be counted.
    const int n = wqx_getmxrr("multi.test", mx, 32, nullptr, 0, buf, sizeof buf, &err, 3, 0);
    EXPECT_LE(n, 0);
}

// The diagnostics lines go to the calling thread's own output.
TEST_F(Mx, DiagnosticsGoToTheThreadsOutput) {
    const std::string dir = orve_test::make_suite_dir("orve-mxlog-");
    vstring base;
    orve::cs_sets(&base, (dir + "/mx").c_str());
    wqx_write_thread_output_init(&base);
    // The lookup runs in a thread of its own, joined before the files are read. The last argument,
    // 1 here and 0 in lookup(), asks for the diagnostics.
    std::thread([] {
        char *mx[32];
        char buf[4096];
        int err = 0;
        wqx_getmxrr("multi.test", mx, 32, nullptr, 0, buf, sizeof buf, &err, 1, 1);
    }).join();
    // Clears the process-wide output routine before the directory is removed, so later tests do
    // not write there.
    os_environment.output_proc = nullptr;
    std::string text;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            // Only the start of the file name is known here, so every file beginning with "mx-" is
            // read and joined into one text.
            if (std::string(e->d_name).rfind("mx-", 0) != 0) continue;
            std::ifstream in(dir + "/" + e->d_name);
            std::stringstream ss;
            ss << in.rdbuf();
            text += ss.str();
        }
        closedir(d);
    }
    orve_test::remove_tree(dir);
    EXPECT_NE(text.find("MX lookup: Looking up MX records for multi.test"), std::string::npos) << text;
    EXPECT_NE(text.find("MX lookup: returning from wqx_getmxrr with 3"), std::string::npos) << text;
}

} // namespace
