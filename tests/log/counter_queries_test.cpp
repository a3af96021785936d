// Counter queries (the matcher against fnmatch, patterns over the channel section), the
// recount from a queue-cache walk served by a job-controller double, and the merge into a
// counters database made and read back by the Berkeley DB utilities.
#include "log_fixture.h"

#include "core/vstring.h"
#include "log/counter_queries.h"
#include "log/counters_output.h"
#include "os/database.h"
#include "os/jbcseam.h"
#include "support/orve_test.h"

#include <orve/qova_err.h>

#include <fnmatch.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using log_test::chan;

// The matcher is given both lengths, so neither string needs a terminator.
bool wild(const std::string &target, const std::string &pattern) {
    return match_wild_(target.data(), static_cast<int32_t>(target.size()), pattern.data(),
                       static_cast<int32_t>(pattern.size()));
}

// Uses the C library's matcher as the reference. The * means the same in both, and % stands for
// exactly one character, which fnmatch writes as ?. No other character special to fnmatch appears
// in the patterns, so swapping that one is a full translation.
TEST(MatchWild, AgreesWithFnmatch) {
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"abcd", "abcd*"}, {"abc", "abcd*"}, {"abcde", "abcd%"}, {"abcdef", "abcd%"},
        {"az", "a*z"},     {"abcz", "a*z"},  {"abzc", "a*z"},    {"x", "%"},
        {"", "*"},         {"ab", "*%*%*"},  {"a", "*%*%*"},     {"aaab", "*a*b"},
    };
    for (const auto &[t, p] : fixed) {
        std::string g = p;
        for (char &c : g)
            if (c == '%') c = '?';
        EXPECT_EQ(wild(t, p), fnmatch(g.c_str(), t.c_str(), 0) == 0) << t << " ~ " << p;
    }
    // An empty pattern matches nothing, not even an empty target. Here fnmatch would disagree,
    // which is why these cases stand apart and the random patterns have at least one character.
    EXPECT_FALSE(wild("", ""));
    EXPECT_FALSE(wild("a", ""));
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 rng(37);
    const char pat_chars[] = "ab*%";
    for (int i = 0; i < 20000; i++) {
        std::string t, p;
        // Targets have 0 to 7 characters and patterns 1 to 8. Only two letters are used, so that
        // partial matches and retries after a * come up often.
        const int tn = static_cast<int>(rng() % 8), pn = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < tn; k++) t += static_cast<char>('a' + rng() % 2);
        for (int k = 0; k < pn; k++) p += pat_chars[rng() % 4];
        std::string g = p;
        for (char &c : g)
            if (c == '%') c = '?';
        ASSERT_EQ(wild(t, p), fnmatch(g.c_str(), t.c_str(), 0) == 0) << t << " ~ " << p;
    }
    // A pattern of 32 wildcards fills the stack exactly.
    EXPECT_TRUE(wild(std::string(40, 'a'), std::string(32, '*')));
    EXPECT_TRUE(wild(std::string(32, 'a'), std::string(32, '%')));
}

// The job-controller double: hands out these messages for the walk over all channels.
struct queued {
    // The channel is the first part of the path, as the queue helper builds it.
    std::string path;
    int recipients, bytes;
};
std::vector<queued> queue_entries;
// Position of the walk in queue_entries. It stays at the end after a recount, so a test has to set
// it to 0 before the same messages can be walked again.
size_t queue_next = 0;

// Each call hands out the next message and ORVE__EOF ends the walk. Only the path, its length, the
// owner length, the recipients and the byte count are filled in; the other outputs are left as the
// caller had them.
int get_with_host(const char *, int, const char *, int, int *, char *, int *, int, char *fullname,
                  int *fulllen, int maxfulllen, int *, int *recipients, char *, int *ownerlen,
                  int, int *, int *bytecount, os_system_time *, os_system_time *,
                  os_system_time *, os_system_time *) {
    if (queue_next >= queue_entries.size()) return ORVE__EOF;
    const queued &q = queue_entries[queue_next++];
    // The path is cut to the caller's buffer and not terminated, so the reported length is what
    // bounds it.
    const int n = std::min<int>(static_cast<int>(q.path.size()), maxfulllen);
    std::memcpy(fullname, q.path.data(), static_cast<size_t>(n));
    *fulllen = n;
    *ownerlen = 0;
    *recipients = q.recipients;
    *bytecount = q.bytes;
    return ORVE__OK;
}

class Queries : public log_test::LogTest {
  protected:
    // The temporary database directory is made before the settings name it, and the sections must
    // exist before node can insert into them. The message list and its position are globals, so
    // they are emptied here to keep one test's queue out of the next.
    void SetUp() override {
        LogTest::SetUp();
        orve_test::install_fast_sleep();
        mkdir((dir_ + "/dbtmp").c_str(), 0700);
        tailor({"ORVE_DB_TMP=" + dir_ + "/dbtmp/", "ORVE_QUEUE=" + dir_ + "/queue/"});
        int32_t err = 0;
        ASSERT_EQ(log_init(true, 0, &err), 1);
        queue_entries.clear();
        queue_next = 0;
        // The braces leave every routine but get_with_host null.
        os_jbc_routines r{};
        r.get_with_host = get_with_host;
        os_set_jbc_routines(&r);
        os_environment.queue_cache_mode = 2;
    }
    void TearDown() override {
        os_set_jbc_routines(nullptr);
        os_misc_db_appexit();
        LogTest::TearDown();
    }
    // Returns the channel's node, adding it when it is absent, as a reference into the section.
    // Tests keep such references and see what a recount or merge does to the counters.
    log_channel_node &node(const std::string &name) {
        const int32_t n = log_channel_data_insert(chan(name).c_str(), true);
        EXPECT_GE(n, 2) << name;
        return log_channel_tree(log_channel_data)[n];
    }
    // Gives the matching names in the order of the returned list and then disposes of the list.
    // Names come in a 32-character field padded with blanks, so each is cut at its first blank; a
    // name that filled the field would be kept whole.
    std::vector<std::string> query(const std::string &pattern) {
        log_channel_list *list = nullptr;
        EXPECT_TRUE(log_return_channel_stats(chan(pattern).c_str(), &list));
        std::vector<std::string> names;
        for (const log_channel_list *r = list; r != nullptr; r = r->next) {
            std::string n(r->name, 32);
            names.push_back(n.substr(0, n.find(' ')));
        }
        log_dispose_channel_list(&list);
        return names;
    }
    void queue(const std::string &channel, int recipients, int bytes) {
        // The number of entries so far keeps each path different, for example
        // "tcp_local/000/ZZ0.00" for the first message.
        queue_entries.push_back({channel + "/000/ZZ" + std::to_string(queue_entries.size()) +
                                     ".00",
                                 recipients, bytes});
    }
    std::string db_path() const { return table_ + "/countersdb.db"; }
};

TEST_F(Queries, Patterns) {
    for (const char *n : {"abcdx", "ABCDy", "abcde1", "abc", "abcd", "zzz", "q", "az", "abz"})
        node(n);
    node("abcdx").info.cstats.deliveredmessages = 3;
    // Case is ignored in matching but not in the order, where "ABCDy" comes first. The * may stand
    // for nothing, so "abcd" matches while "abc" is too short.
    EXPECT_EQ(query("abcd*"), (std::vector<std::string>{"ABCDy", "abcd", "abcde1", "abcdx"}));
    EXPECT_EQ(query("ABCD%"), (std::vector<std::string>{"ABCDy", "abcdx"}));
    EXPECT_EQ(query("*").size(), 9u);
    // Only the one-letter name fits, which shows that the padding blanks do not count as part of a
    // name.
    EXPECT_EQ(query("%"), (std::vector<std::string>{"q"}));
    EXPECT_EQ(query("a*z"), (std::vector<std::string>{"abz", "az"}));
    // Starts from a pointer that is not null, so the null seen afterwards must have been stored by
    // the call. A blank pattern is no error; it succeeds with an empty list.
    log_channel_list *list = reinterpret_cast<log_channel_list *>(1);
    EXPECT_TRUE(log_return_channel_stats(std::string(32, ' ').c_str(), &list));
    EXPECT_EQ(list, nullptr);
    ASSERT_TRUE(log_return_channel_stats(chan("abcdx").c_str(), &list));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->stats.deliveredmessages, 3);
    log_dispose_channel_list(&list);

    // Marks the channel section as locked, so the query has to wait and then give up. The fast
    // sleep adds up the requested waits, 45 in all, without spending the time.
    log_channel_data->misc.lock = 1;
    capture_trace();
    log_debug = true;
    const long slept = orve_test::fast_sleep_total.load();
    EXPECT_FALSE(log_return_channel_stats(chan("*").c_str(), &list));
    EXPECT_TRUE(std::regex_search(
        trace_text(),
        std::regex("Error getting channel lock 0x[0-9a-f]{8} in log_return_channel_stats\n")))
        << trace_text();
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(orve_test::fast_sleep_total.load() - slept, 9 * 5);
    EXPECT_EQ(log_channel_frustration, 1);
    // The lock is released by hand because nothing else here holds it or would free it.
    log_channel_data->misc.lock = 0;
}

TEST_F(Queries, RecountSetsTheStoredCounters) {
    log_channel_node &local = node("tcp_local");
    log_channel_node &other = node("other");
    node("third");
    local.info.cstats.storedmessages = 9;
    local.info.cstats.storedrecipients = 9;
    local.info.cstats.deliveredmessages = 7;
    local.astats.accuminboundassocs = 2;
    other.info.cstats.storedmessages = 5;
    other.info.cstats.storedvolume = 50;
    // A copy of the whole node array, all 257 places, to show later that the recount did not move
    // any node.
    std::vector<log_channel_node> before(log_channel_tree(log_channel_data),
                                         log_channel_tree(log_channel_data) + 257);
    queue("tcp_local", 2, 10);
    queue("tcp_local", 3, 20);
    queue("tcp_local", 1, 30);
    // Without recreate only the stored counters are replaced. The three messages give 3 messages,
    // 1 + 2 + 3 = 6 recipients and a volume of 60 in place of the old 9s, while "other" has
    // nothing queued and drops to 0.
    ASSERT_EQ(log_reset_counters(false), LOG_RESET_DONE);
    EXPECT_EQ(local.info.cstats.storedmessages, 3);
    EXPECT_EQ(local.info.cstats.storedrecipients, 6);
    EXPECT_EQ(local.info.cstats.storedvolume, 60);
    EXPECT_EQ(local.info.cstats.deliveredmessages, 7);
    EXPECT_EQ(local.astats.accuminboundassocs, 2);
    EXPECT_EQ(other.info.cstats.storedmessages, 0);
    EXPECT_EQ(other.info.cstats.storedvolume, 0);
    for (int i = 0; i < 257; i++) {
        const log_channel_node &b = before[i], &a = log_channel_tree(log_channel_data)[i];
        // The links stay; a lookup's splits on the way down may recolour nodes.
        EXPECT_EQ(std::make_pair(b.l, b.r), std::make_pair(a.l, a.r)) << i;
    }

    // Sizes from the queue add up the way the section's 32-bit words wrap.
    queue("big", 1, INT32_MAX);
    queue("big", 1, 2);
    // The walk starts over and hands out all five messages, the three for tcp_local included. Its
    // volume staying at 60 below shows that a recount sets the totals and does not add to them.
    queue_next = 0;
    ASSERT_EQ(log_reset_counters(false), LOG_RESET_DONE);
    // INT32_MAX + 2 wraps to INT32_MIN + 1. The channel had no node before, so the recount itself
    // added it.
    EXPECT_EQ(node("big").info.cstats.storedvolume, INT32_MIN + 1);
    EXPECT_EQ(local.info.cstats.storedvolume, 60);
    // Drops the two large messages and keeps the first three.
    queue_entries.resize(3);

    // With recreate every counter is cleared first.
    queue_next = 0;
    ASSERT_EQ(log_reset_counters(true), LOG_RESET_DONE);
    EXPECT_EQ(local.info.cstats.deliveredmessages, 0);
    EXPECT_EQ(local.info.cstats.storedmessages, 3);
    // A clearing that fails gives -1.
    log_association_data->misc.lock = 1;
    EXPECT_EQ(log_reset_counters(true), LOG_RESET_CLEAR_FAILED);
    log_association_data->misc.lock = 0;
}

TEST_F(Queries, RecountOverMoreThanAThousandChannels) {
    // Nodes for channels early and late in the tally; the section holds 255.
    for (int i = 0; i < 10; i++) node("c" + std::to_string(i));
    for (int i = 1000; i < 1100; i++) node("c" + std::to_string(i));
    // Going through all the channels twice means each one must be found again in the tally after
    // more than a thousand others were added. Channel 1099 has 2 recipients and 1099 bytes per
    // message, so it ends with 2, 4 and 2198.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 1100; i++) queue("c" + std::to_string(i), 1 + i % 3, i);
    ASSERT_EQ(log_reset_counters(false), LOG_RESET_DONE);
    for (int i : {0, 9, 1000, 1050, 1099}) {
        const log_channel_node &n = node("c" + std::to_string(i));
        EXPECT_EQ(n.info.cstats.storedmessages, 2) << i;
        EXPECT_EQ(n.info.cstats.storedrecipients, 2 * (1 + i % 3)) << i;
        EXPECT_EQ(n.info.cstats.storedvolume, 2 * i) << i;
    }
}

// Writes each byte as a backslash and two hexadecimal digits, the escape the load utility reads in
// text input; "t" becomes \74. The cast to unsigned char keeps the shift from giving a negative
// index for bytes above 127.
std::string hex(const void *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<const unsigned char *>(data)[i];
        out += '\\';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The records of a database file as db5.3_dump prints them (key -> value bytes).
std::map<std::string, std::string> dump(const std::string &file) {
    std::map<std::string, std::string> out;
    FILE *p = popen(("db5.3_dump " + file).c_str(), "r");
    // A pipe that cannot be opened gives an empty map, which the record count check then reports.
    if (p == nullptr) return out;
    std::vector<std::string> lines;
    char buf[4096];
    bool data = false;
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l == "HEADER=END") {
            data = true;
            continue;
        }
        if (l == "DATA=END") break;
        // Each data line starts with one blank, which is removed to leave pure digit pairs.
        if (data) lines.push_back(l.substr(1));
    }
    pclose(p);
    auto bytes = [](const std::string &h) {
        std::string s;
        for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return s;
    };
    // Keys and values come on alternate lines, so the lines are taken two at a time.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) out[bytes(lines[i])] = bytes(lines[i + 1]);
    return out;
}

TEST_F(Queries, MergeNeedsTheDatabaseAndSavesWhatItResets) {
    if (std::system("command -v db5.3_load >/dev/null 2>&1 && command -v db5.3_dump >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "db5.3_load and db5.3_dump (db5.3-util) are not installed";
    log_channel_node &local = node("tcp_local");
    log_channel_node &idle = node("idle");
    log_channel_node &fresh = node("fresh");
    local.info.cstats.deliveredmessages = 2;
    local.info.cstats.lastinbound = 50;
    local.info.cstats.lastoutbound = 500;
    local.astats.accuminboundassocs = 4;
    idle.astats.currentinboundassocs = 1; // association counters alone do not make it active
    fresh.info.cstats.jobcount = 6;

    // The merge does not create a missing database, and it leaves the counters as they were, so
    // nothing is lost before there is a place to save it.
    EXPECT_EQ(log_data_merge(), LOG_MERGE_NO_DATABASE);
    EXPECT_EQ(local.info.cstats.deliveredmessages, 2);

    // An existing record for tcp_local.
    log_channel_cstats stored{};
    // The stored times lie on either side of those in the section, one later and one earlier, so
    // the merged record shows which one is kept.
    stored.deliveredmessages = 10;
    stored.lastinbound = 100;
    stored.lastoutbound = 200;
    const std::string key = chan("tcp_local");
    // Text input takes the key on one line and its data on the next. The key is the padded channel
    // name, as chan returns it.
    orve_test::write_file(path("load.txt"),
                          hex(key.data(), key.size()) + "\n" + hex(&stored, sizeof stored) + "\n");
    ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("load.txt") + " " + db_path()).c_str()), 0);

    EXPECT_EQ(log_data_merge(), LOG_MERGE_DONE);
    const log_channel_cstats zero{};
    // Once saved, the channel counters are cleared, so a second merge would not add them again.
    // The association counters are not saved and keep their values.
    EXPECT_EQ(std::memcmp(&local.info.cstats, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&fresh.info.cstats, &zero, sizeof zero), 0);
    EXPECT_EQ(local.astats.accuminboundassocs, 4);
    EXPECT_EQ(idle.astats.currentinboundassocs, 1);
    // The dump runs as a separate process and reads the file, so the database is shut down on this
    // side first.
    os_misc_db_appexit();

    const std::map<std::string, std::string> records = dump(db_path());
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records.count(key), 1u);
    ASSERT_EQ(records.at(key).size(), sizeof(log_channel_cstats));
    log_channel_cstats sum{};
    std::memcpy(&sum, records.at(key).data(), sizeof sum);
    // Counts are added, 10 + 2 = 12, while each last time keeps the later value: 100 over 50 and
    // 500 over 200.
    EXPECT_EQ(sum.deliveredmessages, 12);
    EXPECT_EQ(sum.lastinbound, 100);
    EXPECT_EQ(sum.lastoutbound, 500);
    ASSERT_EQ(records.count(chan("fresh")), 1u);
    std::memcpy(&sum, records.at(chan("fresh")).data(), sizeof sum);
    EXPECT_EQ(sum.jobcount, 6);
    // A channel whose own counters are all zero gets no record.
    EXPECT_EQ(records.count(chan("idle")), 0u);

    // A section that is not available: 0.
    log_channel_data_record *saved = log_channel_data_set(nullptr);
    EXPECT_EQ(log_data_merge(), LOG_MERGE_UNAVAILABLE);
    // The section is put back so that the teardown and later tests find it again.
    log_channel_data_set(saved);
}

} // namespace
