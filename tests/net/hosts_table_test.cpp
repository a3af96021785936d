// The hosts table: cleaning, bad lines, joined names, the bucket counts, and the one-time
// build of the process-wide table.
#include "net/getht.h"

#include "own_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes an IPv4 address as four raw bytes in network order, the form of an h_addr_list entry.
// INET_ADDRSTRLEN has room for the longest dotted quad and its NUL.
std::string text_of(const char *addr) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, buf, sizeof buf);
    return buf;
}

// "address name alias..." per record, in table order.
std::string dump(const ht_table &t) {
    std::string out;
    for (const hostent &h : t.htents) {
        // A slot with a null h_name is passed over before its address and alias lists are touched.
        if (h.h_name == nullptr) continue;
        out += text_of(h.h_addr_list[0]) + " " + h.h_name;
        for (char **a = h.h_aliases; *a != nullptr; ++a) out += std::string(" ") + *a;
        out += "\n";
    }
    return out;
}

// Builds a table from text; the error lines in *errors.
void build(ht_table *t, const std::string &text, std::string *errors) {
    // The table writes its complaints to a FILE, so a temporary one collects them for comparison.
    FILE *err = tmpfile();
    // ASSERT_NE needs a function returning void, hence the results go back through pointers. On
    // failure it leaves build alone, and the calling test runs on.
    ASSERT_NE(err, nullptr);
    // The added newline ends a last line that has none, such as "# end" below; the empty case
    // becomes a single blank line.
    ht_build(t, text + "\n", err);
    // After the writes the position is at the end, so without the rewind nothing would be read
    // back.
    rewind(err);
    errors->clear();
    // A line over 255 characters arrives in several pieces, which are appended in order, so the
    // text stays whole.
    char line[256];
    while (fgets(line, sizeof line, err) != nullptr) *errors += line;
    fclose(err);
}

std::string addresses(const hostent *h) {
    std::string out;
    for (char **a = h->h_addr_list; *a != nullptr; ++a) out.append(out.empty() ? "" : ",").append(text_of(*a));
    return out;
}

TEST(HostsTable, LoadsCleanAndMessyFormsAlikeAndReportsBadLines) {
    struct {
        const char *name, *text, *records, *errors;
    } cases[] = {
        {"clean", "127.0.0.1 localhost loopback\n192.0.2.1 a.test\n", "127.0.0.1 localhost loopback\n192.0.2.1 a.test\n", ""},
        {"comments, blank lines, CRLF, tabs",
         "# the hosts\n\n   \n127.0.0.1\tlocalhost   loopback # me\r\n\t 192.0.2.1 \t a.test\t\r\n# end",
         "127.0.0.1 localhost loopback\n192.0.2.1 a.test\n", ""},
        {"IPv6 lines are skipped silently", "::1 localhost ip6-localhost\nfe00::0 ip6-localnet\n127.0.0.1 localhost\n",
         "127.0.0.1 localhost\n", ""},
        {"an address without a name", "127.0.0.1 localhost\n192.0.2.7\n192.0.2.8 next.test\n",
         "127.0.0.1 localhost\n192.0.2.8 next.test\n", "init_htent: error parsing IP address for host #2\n"},
        {"a name where the address belongs", "myhost 192.0.2.1\n192.0.2.3 after.test\n", "192.0.2.3 after.test\n",
         "init_htent: error parsing IP address for host #1\n"},
        {"no file text at all", "", "", ""},
    };
    for (const auto &c : cases) {
        // A new table for each case keeps one case's records out of the next dump.
        ht_table t;
        std::string errors;
        build(&t, c.text, &errors);
        EXPECT_EQ(dump(t), c.records) << c.name;
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

TEST(HostsTable, NamesOnSeveralLinesJoinTheirAddresses) {
    ht_table t;
    std::string errors;
    build(&t,
          "192.0.2.1 dup.test first-alias\n192.0.2.2 other.test dup.test\n192.0.2.9 one.test\n"
          "192.0.2.9 two.test\n192.0.2.5 single.test twice twice\n",
          &errors);
    // Joined: the first line's names, every line's address, in file order.
    const hostent *h = ht_byname(&t, "DUP.Test");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "dup.test");
    ASSERT_NE(h->h_aliases[0], nullptr);
    EXPECT_STREQ(h->h_aliases[0], "first-alias");
    EXPECT_EQ(h->h_aliases[1], nullptr);
    EXPECT_EQ(addresses(h), "192.0.2.1,192.0.2.2");
    // A name on one line is the table's own record.
    h = ht_byname(&t, "one.test");
    // Comparing pointers shows that no joined copy was made: one.test is on the third line, so its
    // record is htents[2].
    EXPECT_EQ(h, &t.htents[2]);
    // An alias listed twice on its line gives that line's address twice.
    h = ht_byname(&t, "twice");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), "192.0.2.5,192.0.2.5");
    EXPECT_EQ(ht_byname(&t, "none.test"), nullptr);

    in_addr a{};
    inet_pton(AF_INET, "192.0.2.9", &a);
    const char *bytes = reinterpret_cast<const char *>(&a);
    h = ht_byaddr(&t, bytes, 4, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "one.test");
    // The same bytes under another family, or with a length other than 4, find nothing.
    EXPECT_EQ(ht_byaddr(&t, bytes, 4, AF_INET6), nullptr);
    EXPECT_EQ(ht_byaddr(&t, bytes, 2, AF_INET), nullptr);
}

TEST(HostsTable, BucketCountGrowsWithTheRecords) {
    struct {
        // The counts sit on both sides of each step: 1023 records still use 257 buckets and 1024
        // use 2003; 10239 stay at 2003 and 10240 move to 7919.
        int records, buckets;
    } cases[] = {{0, 257}, {1023, 257}, {1024, 2003}, {10239, 2003}, {10240, 7919}};
    for (const auto &c : cases) {
        std::string text;
        for (int i = 0; i < c.records; ++i)
            text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256) + " h" + std::to_string(i) + ".test\n";
        ht_table t;
        std::string errors;
        build(&t, text, &errors);
        EXPECT_EQ(t.htrecords, c.records);
        EXPECT_EQ(t.hash_used, c.buckets) << c.records;
        // With no records the name asked for would be h-1.test, so the lookup is left out.
        // Otherwise the last record is sought, which shows the table was filled to its end.
        if (c.records > 0) {
            const hostent *h = ht_byname(&t, ("h" + std::to_string(c.records - 1) + ".test").c_str());
            EXPECT_NE(h, nullptr) << c.records;
        }
    }
}

// The process-wide table: eight threads at once build it once (one error line), and edits of
// the file afterwards are not seen.
TEST(HostsTableProcess, BuiltOnceAndNeverReread) {
    // The table lives as long as its process and the file can be set only before first use, so
    // this runs in a process of its own. The checks gather in c, whose text is the result.
    ORVE_IN_OWN_PROCESS([] {
        net_test::checks c;
        const std::string hosts = net_test::default_files() + "/own-hosts";
        // The second line has no name and costs one error line per build, so counting error lines
        // counts builds.
        net_test::write_file(hosts, "192.0.2.1 shared.test\n192.0.2.99\n");
        c.eq(yzk_set_hosts_file(hosts.c_str()), 0, "seam before use");
        const std::string errors = net_test::default_files() + "/stderr";
        // Descriptor 2 is pointed at a file while the threads run; saved keeps the real stderr for
        // restoring.
        const int saved = dup(2);
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&found] {
                yzk_init_htent();
                if (wqx_gethtbyname("SHARED.test") != nullptr) ++found;
            });
        for (auto &t : threads) t.join();
        // Anything still buffered must go out while descriptor 2 is the file, before dup2 puts the
        // old one back.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        c.eq(found.load(), 8, "threads that found the name");
        c.eq(net_test::read_file(errors), std::string("init_htent: error parsing IP address for host #2\n"),
             "error lines");
        c.eq(yzk_hosts_buckets(), HT_BUCKETS_SMALL, "buckets");
        // Once the table is built the path can no longer be changed, and the call says so with -1.
        c.eq(yzk_set_hosts_file("/nowhere"), -1, "seam after use");
        net_test::write_file(hosts, "192.0.2.2 later.test\n");
        // A second call finds the table built and leaves the rewritten file unread.
        yzk_init_htent();
        c.ok(wqx_gethtbyname("later.test") == nullptr, "a later edit was seen");
        c.ok(wqx_gethtbyname("shared.test") != nullptr, "the first contents were lost");
        return c.text;
    });
}

} // namespace
