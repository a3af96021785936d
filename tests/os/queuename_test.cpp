// Queue and temporary file names, the retry prefix, and the mapping between paths and
// channel, subdirectory and file name.
//
// The queue directory prefix and the queue cache path are resolved once per process, so every
// test that resolves them runs in a forked child (QueueNameTest::in_child) whose tailor list
// starts empty: each child reads the private tailor file of its own test.
//
// Expected values: the name grammar, suffixes and retry counts are worked by hand from the
// file-name rules ("ZZ" is 35 * 36 + 35 = 1295 in base 36, so one count down leaves "ZY" and
// 1295 - 1294 = 1 retry; "Z0" is 1260, one less is 1259 = 34 * 36 + 35, "YZ", 36 retries).
#include "support/cs_fixtures.h"
#include "core/vstring.h"
#include "os/filename.h"
#include "os/os_mutexes.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "os/unique.h"
#include "support/orve_test.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

// A 32-character blank-padded channel field.
struct chan32 {
    // The field holds no terminator, so tests compare it with an explicit length of 32 rather than
    // as a C string.
    ch_chancode c;
    explicit chan32(const std::string &name) {
        // Blanks go in first, so a short name is padded on the right; the copy below then takes at
        // most sizeof c characters, and a longer name is cut instead of running past the field.
        std::memset(c, ' ', sizeof c);
        std::memcpy(c, name.data(), name.size() < sizeof c ? name.size() : sizeof c);
    }
};

// strchr also matches the terminating null of the alphabet string, so a null character has to be
// turned away before the search.
bool in_alphabet(char c) {
    return c != '\0' && std::strchr(OS_FILENAME_ALPHABET, c) != nullptr;
}

// True when s (11 characters) is a unique file string.
bool is_unique_part(const std::string &s) {
    // The length is checked as well as the characters, because substr near the end of a short name
    // quietly returns fewer than 11 characters.
    if (s.size() != 11) return false;
    for (char c : s)
        if (!in_alphabet(c)) return false;
    return true;
}

class QueueNameTest : public orve_test::TempDirTest {
  protected:
    // The base class runs first because dir_ is used in the next lines. The queue path goes into
    // the tailor file without its final slash while queue_ has one, so comparing names with queue_
    // also checks that the slash gets added. The queue and tmp directories are not made here, and
    // several tests rely on their absence.
    void SetUp() override {
        TempDirTest::SetUp();
        queue_ = dir_ + "/queue/";
        tmp_ = dir_ + "/tmp/";
        write_tailor(
            {"ORVE_TABLE=" + dir_ + "/table", "ORVE_QUEUE=" + dir_ + "/queue", "ORVE_TMP=" + tmp_});
    }
    // These two settings are process globals. A child changes its own copy, so this reset matters
    // for what a test sets in the parent process.
    void TearDown() override {
        os_environment.protect_on = 0;
        os_environment.debug = 0;
        TempDirTest::TearDown();
    }

    // Runs body in a forked child with an empty tailor list and fresh path caches; the test
    // fails when the child recorded a failure or died.
    void in_child(const std::function<void()> &body) {
        // An ASSERT that fails inside body leaves body alone, so control still reaches HasFailure
        // and the failure becomes exit code 1. Variables captured by reference are copies in the
        // child's memory: what body stores in them does not come back to the parent, and checks on
        // them belong inside body.
        int rc = orve_test::run_in_child([&] {
            reset_tailor_in_child();
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(rc, 0) << "the child failed (see its messages above)";
    }
    static void reset_tailor_in_child();

    // A name from os_create_filename, with its chanpos and returned subdirectory.
    struct made {
        std::string name;
        // Offset in name at which the channel part begins: the length of the queue or temporary
        // directory prefix, or 0 for a blank channel, which gets no directory.
        int32_t chanpos;
        // Carries the request in and the result out: make() puts the caller's value here, and
        // os_create_filename may replace it with the subdirectory it chose.
        int32_t subdir;
    };
    // Builds one name through os_create_filename with the channel blank-padded to 32 characters.
    // Its count argument selects the suffix and, for some negative values, the kind of name.
    static made make(const std::string &channel, int32_t subdir, int32_t count,
                     bool spool = false) {
        chan32 ch(channel);
        // The output string starts with old content, so a builder that appended instead of
        // replacing would show up as a name beginning with "junk".
        vstring out = vs("junk");
        // -99 is not a possible offset, so a chanpos that was never stored fails the comparisons.
        made m{"", -99, subdir};
        os_create_filename(ch.c, &m.subdir, count, &out, &m.chanpos, spool);
        m.name = str(out);
        return m;
    }

    std::string queue_, tmp_;
};

TEST_F(QueueNameTest, FreshActiveNameGrammar) {
    in_child([&] {
        made m = make("tcp_local", -1, 0);
        std::string dir = queue_ + "tcp_local/";
        ASSERT_EQ(m.name.substr(0, dir.size()), dir) << m.name;
        // The channel starts right after the prefix, whose final slash is counted in
        // queue_.size().
        EXPECT_EQ(m.chanpos, static_cast<int32_t>(queue_.size()));
        EXPECT_EQ(m.subdir, -1);
        std::string file = m.name.substr(dir.size());
        // 2 characters of retry prefix, 11 of unique part and 3 of suffix make 16.
        ASSERT_EQ(file.size(), 16u) << file;
        EXPECT_EQ(file.substr(0, 2), "ZZ");
        EXPECT_TRUE(is_unique_part(file.substr(2, 11))) << file;
        EXPECT_EQ(file[13], '.'); // the 14th character
        EXPECT_EQ(file.substr(14), "00");
        // The first attempt creates nothing.
        EXPECT_NE(access((queue_ + "tcp_local").c_str(), F_OK), 0);
    });
}

TEST_F(QueueNameTest, SuffixByCount) {
    in_child([&] {
        // Counts 0 to 255 print as two upper-case hex digits: 26 is 0x1A and gives ".1A". The
        // cases then sit on both sides of each change: 256 to 511 give ".HELD", 512 to 767 ".BAD",
        // and 768 upwards a lone dot. Counts -2 and -3 are left to TemporaryNames, since they also
        // change where the name goes.
        struct Case {
            int32_t count;
            const char *suffix;
        } cases[] = {{0, ".00"},     {1, ".01"},     {26, ".1A"},    {255, ".FF"},
                     {256, ".HELD"}, {300, ".HELD"}, {511, ".HELD"}, {512, ".BAD"},
                     {600, ".BAD"},  {767, ".BAD"},  {768, "."},     {100000, "."},
                     {-1, ""},       {-4, ".TMP"},   {-5, ".TMP"},   {-1000, ".TMP"}};
        std::string dir = queue_ + "tcp_local/";
        for (const auto &c : cases) {
            made m = make("tcp_local", -1, c.count);
            ASSERT_EQ(m.name.substr(0, dir.size()), dir) << c.count;
            std::string file = m.name.substr(dir.size());
            // The count affects the suffix alone; a new name starts at "ZZ" even for a held or bad
            // one.
            EXPECT_EQ(file.substr(0, 2), "ZZ") << c.count;
            EXPECT_TRUE(is_unique_part(file.substr(2, 11))) << c.count << " " << file;
            EXPECT_EQ(file.substr(13), c.suffix) << c.count;
        }
    });
}

TEST_F(QueueNameTest, TemporaryNames) {
    in_child([&] {
        // "$SERV-INFO$" with count -2: under /tmp/, dollars as hyphens, no separator, ".TMP".
        made m = make("$SERV-INFO$", -1, -2);
        // 5 is the length of "/tmp/", so this name does not use the directory set by ORVE_TMP.
        EXPECT_EQ(m.chanpos, 5);
        ASSERT_EQ(m.name.size(), 5u + 11 + 11 + 4) << m.name;
        // 5 characters of directory and 11 of channel end at 16; the unique part then fills 16 to
        // 26, and the suffix starts at 27.
        EXPECT_EQ(m.name.substr(0, 16), "/tmp/-SERV-INFO-");
        EXPECT_TRUE(is_unique_part(m.name.substr(16, 11))) << m.name;
        EXPECT_EQ(m.name.substr(27), ".TMP");

        // Other counts put it in ORVE_TMP: "_" before the unique part, "." for -3.
        struct Case {
            std::string channel;
            int32_t count;
            std::string head, tail;
        } cases[] = {
            {"$SERV-INFO$", -5, "-SERV-INFO-_", ".TMP"},
            {"$SERV-INFO$", 0, "-SERV-INFO-_", ".00"},
            {"$SERV-INFO$", -3, "-SERV-INFO-.", ""},
            {"$A B$", -1, "-A B-_", ""},         // inner blanks belong to the channel
            {"tcp_local", -3, "tcp_local.", ""}, // count -3 makes any channel temporary
        };
        for (const auto &c : cases) {
            made t = make(c.channel, -1, c.count);
            EXPECT_EQ(t.chanpos, static_cast<int32_t>(tmp_.size())) << c.channel;
            std::string want_head = tmp_ + c.head;
            // The exact length also proves that a temporary name has no "ZZ" prefix: only the
            // head, 11 unique characters and the tail fit.
            ASSERT_EQ(t.name.size(), want_head.size() + 11 + c.tail.size()) << t.name;
            EXPECT_EQ(t.name.substr(0, want_head.size()), want_head);
            EXPECT_TRUE(is_unique_part(t.name.substr(want_head.size(), 11))) << t.name;
            EXPECT_EQ(t.name.substr(want_head.size() + 11), c.tail) << t.name;
        }
        // A later attempt of a temporary name creates no directory.
        make("$SERV-INFO$", -1, 3);
        // SetUp names this directory in the tailor file without making it, so it could exist here
        // only if one of the calls above had created it.
        EXPECT_NE(access(tmp_.c_str(), F_OK), 0);
    });
}

TEST_F(QueueNameTest, BlankChannelGivesOnlyTheFilePart) {
    in_child([&] {
        made m = make("", 7, 0); // all blanks
        EXPECT_EQ(m.chanpos, 0);
        // 11 unique characters and ".00" make 14: without a channel there is no directory, no
        // retry prefix and no level, although subdirectory 7 was asked for and is handed back
        // unchanged.
        ASSERT_EQ(m.name.size(), 14u) << m.name;
        EXPECT_TRUE(is_unique_part(m.name.substr(0, 11)));
        EXPECT_EQ(m.name.substr(11), ".00");
        EXPECT_EQ(m.subdir, 7);
    });
}

TEST_F(QueueNameTest, SubdirectoryArgument) {
    in_child([&] {
        std::string dir = queue_ + "tcp_local/";
        std::set<int32_t> seen;
        for (int i = 0; i < 200; ++i) {
            // A negative argument -n asks for a level from 0 to n - 1, so -20 gives 0 to 19; the
            // chosen number comes back in m.subdir and must match the level in the name.
            made m = make("tcp_local", -20, 0);
            ASSERT_GE(m.subdir, 0);
            ASSERT_LE(m.subdir, 19);
            seen.insert(m.subdir);
            char level[8];
            // Three digits and a slash take 4 characters, which is the 4 added to the length
            // below.
            std::snprintf(level, sizeof level, "%03d/", m.subdir);
            EXPECT_EQ(m.name.substr(dir.size(), 4), level) << m.name;
            EXPECT_EQ(m.name.size(), dir.size() + 4 + 16);
        }
        EXPECT_GT(seen.size(), 5u) << "the subdirectory should follow the unique string";

        // -1 is the special case of the negative arguments: no level in the name, and -1 is
        // returned as it came.
        made none = make("tcp_local", -1, 0);
        EXPECT_EQ(none.name.size(), dir.size() + 16);
        EXPECT_EQ(none.subdir, -1);

        // The last three digits give the level, while the thousands appear only in the returned
        // number: 2005 gives "005/" and returns 2005. -1001 splits into quotient -1 and remainder
        // -1; that remainder means no level, and adding back 1000 returns 999.
        struct Case {
            int32_t in;
            std::string level;
            int32_t out;
        } cases[] = {{2005, "005/", 2005},
                     {7, "007/", 7},
                     {0, "000/", 0},
                     {999, "999/", 999},
                     {-1001, "", 999}}; // the thousands part is added back as 1000 * |q|
        for (const auto &c : cases) {
            made m = make("tcp_local", c.in, 0);
            EXPECT_EQ(m.subdir, c.out) << c.in;
            EXPECT_EQ(m.name.substr(dir.size(), m.name.size() - dir.size() - 16), c.level)
                << c.in << " " << m.name;
        }
        // Quotient -2 and remainder -20: the level is drawn from 0 to 19 and 2000 is added, so the
        // result lies between 2000 and 2019.
        made q = make("tcp_local", -2020, 0);
        EXPECT_GE(q.subdir, 2000);
        EXPECT_LE(q.subdir, 2019);

        made sp = make("tcp_local", 7, 0, true);
        // The spool directory comes below the numbered level, and the "Z" is the first character
        // of the retry prefix. "007/", "spool/" and "Z" are 4 + 6 + 1 = 11 characters.
        EXPECT_EQ(sp.name.substr(dir.size(), 11), "007/spool/Z") << sp.name;
    });
}

TEST_F(QueueNameTest, LaterAttemptsCreateTheQueueDirectories) {
    in_child([&] {
        std::string level = queue_ + "tcp_local/007";
        made first = make("tcp_local", 7, 0);
        EXPECT_NE(access(level.c_str(), F_OK), 0);
        // The cases that must create nothing come first, because once the directory exists the
        // access checks could no longer tell them apart. With protect_on set, even count 1 leaves
        // the disk alone.
        os_environment.protect_on = 1;
        make("tcp_local", 7, 1);
        EXPECT_NE(access(level.c_str(), F_OK), 0);
        os_environment.protect_on = 0;
        make("tcp_local", 7, 256); // a held first attempt: low byte 0, nothing made
        EXPECT_NE(access(level.c_str(), F_OK), 0);
        // Count 1 with protection off is the case that creates the missing directories, the
        // channel directory as well as the level below it.
        made second = make("tcp_local", 7, 1);
        struct stat st;
        ASSERT_EQ(stat(level.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // No permission bit may be set for group or others.
        EXPECT_EQ(st.st_mode & 0077, 0u);
        EXPECT_EQ(second.name.substr(second.name.size() - 3), ".01");
    });
}

TEST_F(QueueNameTest, CreationTimeIsReadBackFromTheName) {
    in_child([&] {
        os_system_time before = static_cast<os_system_time>(time(nullptr));
        made m = make("tcp_local", -1, 0);
        os_system_time after = static_cast<os_system_time>(time(nullptr));
        vstring name = vs(m.name);
        os_system_time when = 0;
        // A return of 1 means the time could be read from the name.
        EXPECT_EQ(os_get_message_file_date(&name, &when), 1);
        // The name keeps the time in units of four seconds.
        EXPECT_GE(static_cast<int64_t>(when), static_cast<int64_t>(before) - 4);
        // The stored time is rounded down to a multiple of four, for example 1003 to 1000, so it
        // may lie up to 3 seconds before the call but not after it.
        EXPECT_LE(when, after);
        EXPECT_EQ(when % 4, 0u);
    });
}

TEST_F(QueueNameTest, NamesAreUniqueAcrossThreads) {
    in_child([&] {
        // The hooks go in before the first thread starts and come out after the last one is
        // joined, so no thread runs while they change.
        orve_test::install_pthread_hooks();
        make("tcp_local", -1, -1); // loads the tailor file before the threads start
        std::mutex m;
        std::set<std::string> names;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Each thread collects into its own vector and takes the lock once at the end, so
                // the lock does not put the make() calls in sequence and they can really overlap.
                std::vector<std::string> mine;
                for (int i = 0; i < 500; ++i) mine.push_back(make("tcp_local", -1, -1).name);
                std::lock_guard<std::mutex> g(m);
                names.insert(mine.begin(), mine.end());
            });
        for (auto &th : threads) th.join();
        // 4 threads of 500 names each; the set drops duplicates, so one repeated name would make
        // the size smaller than 2000.
        EXPECT_EQ(names.size(), 2000u);
        orve_test::remove_mutex_hooks();
    });
}

TEST_F(QueueNameTest, LongPrefixAndChannelAreCutAt256) {
    // Uncut, the name would have dir_.size() + 255 characters: 201 for the slash and the q's, 1
    // slash, 32 of channel, 1 slash, 4 of level and 16 of file name. The prefix check below needs
    // deep and its slash to fit in 256, so dir_ may have at most 54 characters.
    std::string deep = dir_ + "/" + std::string(200, 'q');
    write_tailor({"ORVE_QUEUE=" + deep});
    in_child([&] {
        made m = make(std::string(32, 'c'), 5, 0);
        EXPECT_EQ(m.name.size(), 256u);
        EXPECT_EQ(m.name.substr(0, deep.size() + 1), deep + "/");
    });
}

// Runs in the child before the body, so the parent's own tailor list stays as it was.
void QueueNameTest::reset_tailor_in_child() {
    // The parent may have loaded another test's tailor file; this child reads its own.
    (void)os_tailor_options_set(nullptr);
}

// ---- The retry prefix ----------------------------------------------------------------------

TEST(RetryPrefix, CharconvAndConvchar) {
    EXPECT_EQ(charconv('0'), 0);
    EXPECT_EQ(charconv('9'), 9);
    EXPECT_EQ(charconv('A'), 10);
    EXPECT_EQ(charconv('a'), 10);
    EXPECT_EQ(charconv('Z'), 35);
    EXPECT_EQ(charconv('z'), 35);
    // The list includes the direct neighbours of the letter ranges ('@', '[', '`', '{') and '/'
    // just before '0', where a range test off by one would show. The cast matters for 0x80 and
    // 0xFF, which are negative in a signed plain char.
    for (int c : {int('.'), int('_'), int('~'), int('/'), int(' '), 0, 0x80, 0xFF, int('@'),
                  int('['), int('`'), int('{')})
        EXPECT_EQ(charconv(static_cast<unsigned char>(c)), -1000) << c;
    const char *b36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // convchar gives upper-case letters, which is why the lower-case prefix "zz" in CountsDown
    // comes back as "ZY".
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(convchar(i), b36[i]);
        EXPECT_EQ(charconv(static_cast<unsigned char>(convchar(i))), i);
    }
}

TEST(RetryPrefix, CountsDown) {
    // The result is 1295 minus the new value. "ZA" is 35 * 36 + 10 = 1270; one less is 1269, "Z9",
    // and 1295 - 1269 = 26. "00" cannot go lower, so it stays and gives 1296, as does a prefix
    // that is not two base-36 digits or a file part that is too short. Hold still replaces the
    // suffix of an exhausted name, and the dot in "/q.d" shows that only a dot in the file part
    // counts as a suffix.
    struct Case {
        const char *in, *out;
        int32_t retries;
        bool hold;
    } cases[] = {
        {"/q/tcp_local/ZZabcdefghijk.00", "/q/tcp_local/ZYabcdefghijk.00", 1, false},
        {"/q/tcp_local/zzabcdefghijk.00", "/q/tcp_local/ZYabcdefghijk.00", 1, false},
        {"/q/tcp_local/ZAabcdefghijk.00", "/q/tcp_local/Z9abcdefghijk.00", 26, false},
        {"/q/tcp_local/Z0abcdefghijk.00", "/q/tcp_local/YZabcdefghijk.00", 36, false},
        {"/q/tcp_local/01abcdefghijk.00", "/q/tcp_local/00abcdefghijk.00", 1295, false},
        {"/q/tcp_local/00abcdefghijk.00", "/q/tcp_local/00abcdefghijk.00", 1296, false},
        {"/q/tcp_local/Z_abcdefghijk.00", "/q/tcp_local/Z_abcdefghijk.00", 1296, false},
        {"/q/tcp_local/_Zabcdefghijk.00", "/q/tcp_local/_Zabcdefghijk.00", 1296, false},
        {"ZZ", "ZY", 1, false},
        {"/q/Z", "/q/Z", 1296, false},
        {"/q/", "/q/", 1296, false},
        // hold: the suffix becomes ".HELD"
        {"/q/tcp_local/ZZabcdefghijk.00", "/q/tcp_local/ZYabcdefghijk.HELD", 1, true},
        {"/q.d/tcp_local/ZZabc", "/q.d/tcp_local/ZYabc.HELD", 1, true},
        {"/q/tcp_local/00abc.1F", "/q/tcp_local/00abc.HELD", 1296, true},
    };
    for (const auto &c : cases) {
        vstring v = vs(c.in);
        // The second argument is false, so only the string changes; these paths do not exist on
        // disk.
        EXPECT_EQ(os_increment_filename(&v, false, c.hold), c.retries) << c.in;
        EXPECT_EQ(str(v), c.out) << c.in;
    }
    vstring empty = vs("");
    // An empty name gives 0 and stays empty even with hold set, so no bare ".HELD" is produced.
    EXPECT_EQ(os_increment_filename(&empty, false, true), 0);
    EXPECT_EQ(empty.length, 0);

    // Counting all the way down: 1295 steps from "ZZ" to "00", then exhausted.
    vstring v = vs("/q/ZZx.00");
    int32_t r = 0;
    // r keeps the result of the last step, where the value reaches 0: 1295 - 0 = 1295. The next
    // call finds nothing left to count down and returns 1296.
    for (int i = 1; i <= 1295; ++i) r = os_increment_filename(&v, false, false);
    EXPECT_EQ(r, 1295);
    EXPECT_EQ(str(v), "/q/00x.00");
    EXPECT_EQ(os_increment_filename(&v, false, false), 1296);
}

TEST_F(QueueNameTest, CountDownRenamesTheFile) {
    // The full path is given here and no queue prefix has to be resolved, so the test needs no
    // child.
    std::string dir = dir_ + "/";
    orve_test::write_file(dir + "ZZabcdefghijk.00", "message");
    vstring v = vs(dir + "ZZabcdefghijk.00");
    EXPECT_EQ(os_increment_filename(&v, true, false), 1);
    EXPECT_EQ(str(v), dir + "ZYabcdefghijk.00");
    EXPECT_EQ(orve_test::read_file(dir + "ZYabcdefghijk.00"), "message");
    EXPECT_NE(access((dir + "ZZabcdefghijk.00").c_str(), F_OK), 0);

    // Renaming and holding in one call: "ZY" becomes "ZX", value 1293, so 2 retries, and the file
    // moves to the name with the new prefix and the new suffix together.
    EXPECT_EQ(os_increment_filename(&v, true, true), 2);
    EXPECT_EQ(str(v), dir + "ZXabcdefghijk.HELD");
    EXPECT_EQ(orve_test::read_file(dir + "ZXabcdefghijk.HELD"), "message");

    // A failed rename gives the old name back and the old count.
    vstring gone = vs(dir + "ZVmissing.00");
    // "ZV" is 35 * 36 + 31 = 1291, and 1295 - 1291 = 4 is the count before this attempt; a rename
    // that worked would have given "ZU" and 5. The ".HELD" suffix is undone as well.
    EXPECT_EQ(os_increment_filename(&gone, true, true), 4);
    EXPECT_EQ(str(gone), dir + "ZVmissing.00");
}

// ---- Paths and channels --------------------------------------------------------------------

TEST_F(QueueNameTest, ChannelToFilenameAndBack) {
    in_child([&] {
        char path[300];
        int plen = -1;
        const std::string file = "ZZabcdefghijk.00";
        ASSERT_EQ(os_channel_to_filename(path, &plen, sizeof path, "tcp_local", 9, 12, file.data(),
                                         static_cast<int>(file.size())),
                  0);
        std::string want = queue_ + "tcp_local/012/" + file;
        EXPECT_STREQ(path, want.c_str());
        EXPECT_EQ(plen, static_cast<int>(want.size()));
        // The first call also fills the per-process prefix, with the final slash that the tailor
        // entry lacks.
        EXPECT_STREQ(qova_queue_dir_prefix_path, queue_.c_str());

        vstring full = vs(path), ext = vs("junk");
        ch_chancode chan;
        // -7 is a value the call should not return, so a subdirectory left unset is noticed;
        // "junk" in ext serves the same purpose.
        int32_t sub = -7;
        os_filename_to_channel(&full, &ext, chan, &sub);
        // chan is blank-padded and has no terminator, so both sides are built with a length of 32.
        EXPECT_EQ(std::string(chan, 32), std::string(chan32("tcp_local").c, 32));
        EXPECT_EQ(sub, 12);
        EXPECT_EQ(str(ext), file);

        // No level for -1 and for 1000 and above; back again, the subdirectory is -1.
        for (int sd : {-1, 1000}) {
            ASSERT_EQ(os_channel_to_filename(path, nullptr, sizeof path, "tcp_local", 9, sd,
                                             file.data(), static_cast<int>(file.size())),
                      0);
            EXPECT_EQ(std::string(path), queue_ + "tcp_local/" + file) << sd;
            full = vs(path);
            os_filename_to_channel(&full, &ext, chan, &sub);
            EXPECT_EQ(std::string(chan, 32), std::string(chan32("tcp_local").c, 32));
            EXPECT_EQ(sub, -1);
            EXPECT_EQ(str(ext), file);
        }

        // A name made by the builder maps back to its channel and level.
        made m = make("tcp_local", 7, 0);
        full = vs(m.name);
        os_filename_to_channel(&full, &ext, chan, &sub);
        EXPECT_EQ(std::string(chan, 32), std::string(chan32("tcp_local").c, 32));
        EXPECT_EQ(sub, 7);
        // The file part is what follows the last slash, with retry prefix and suffix kept.
        EXPECT_EQ(str(ext), m.name.substr(m.name.rfind('/') + 1));

        // A bare file name: no channel.
        full = vs("ZZabc.00");
        os_filename_to_channel(&full, &ext, chan, &sub);
        EXPECT_EQ(std::string(chan, 32), std::string(32, ' '));
        EXPECT_EQ(sub, -1);
        EXPECT_EQ(str(ext), "ZZabc.00");
    });
}

TEST_F(QueueNameTest, ChannelToFilenameRefusals) {
    in_child([&] {
        char path[300];
        // Filling the buffer makes a write by a refused call visible in the checks of path[0].
        std::memset(path, 'x', sizeof path);
        const char *f = "ZZabc.00";
        // Prefix, 9 for the channel, 8 for the file name and a fixed 8 for the rest. Here "/001/"
        // and the terminator use 6 of those 8, so the required size is 2 more than this path takes
        // up.
        int need = static_cast<int>(queue_.size()) + 9 + 8 + 8;
        EXPECT_EQ(os_channel_to_filename(path, nullptr, need - 1, "tcp_local", 9, 1, f, 8), 1);
        EXPECT_EQ(path[0], 'x'); // nothing written
        EXPECT_EQ(os_channel_to_filename(nullptr, nullptr, 300, "tcp_local", 9, 1, f, 8), 1);
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, nullptr, 9, 1, f, 8), 1);
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "tcp_local", 9, 1, nullptr, 8), 1);
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "tcp_local", -1, 1, f, 8), 1);
        // Texts from a peer may not climb out of the queue directory.
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "..", 2, 1, f, 8), 1);
        // The ".." parts are found inside a longer channel text too, not only when they are the
        // whole of it.
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "a/../..", 7, -1, f, 8), 1);
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "tcp_local", 9, 1, "../x", 4), 1);
        // The length 5 carries the null character into the call; as a C string the text would end
        // after "tcp".
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "tcp\0x", 5, 1, f, 8), 1);
        EXPECT_EQ(path[0], 'x');
        // The exact bound fits.
        EXPECT_EQ(os_channel_to_filename(path, nullptr, need, "tcp_local", 9, 1, f, 8), 0);
        // Two dots inside a longer name are accepted; it is a path part consisting of just ".."
        // that is refused above.
        EXPECT_EQ(os_channel_to_filename(path, nullptr, 300, "..x", 3, 1, "a..b", 4), 0);
    });
}

TEST_F(QueueNameTest, MyChannelFromTheEnvironment) {
    ch_chancode chan;
    unsetenv("QOVA_CHANNEL");
    // The x's make sure that the blanks expected below were written by the call, which clears the
    // field even when it returns 0.
    std::memset(chan, 'x', sizeof chan);
    EXPECT_EQ(os_my_channel(chan), 0);
    EXPECT_EQ(std::string(chan, 32), std::string(32, ' '));
    setenv("QOVA_CHANNEL", "TCP_Local", 1);
    EXPECT_EQ(os_my_channel(chan), 1);
    // The value is folded to lower case and blank-padded, so it compares equal to a channel field
    // built from "tcp_local".
    EXPECT_EQ(std::string(chan, 32), std::string(chan32("tcp_local").c, 32));
    setenv("QOVA_CHANNEL", std::string(40, 'A').c_str(), 1);
    EXPECT_EQ(os_my_channel(chan), 1);
    // 40 characters are cut to the 32 of the field, and the call still returns 1.
    EXPECT_EQ(std::string(chan, 32), std::string(32, 'a'));
    // This test changes the environment of the parent process, so the variable is removed again
    // for the tests that follow.
    unsetenv("QOVA_CHANNEL");
}

TEST_F(QueueNameTest, PathsTooLongAreNotCut) {
    // 256 characters each: cut to 255 they would name another directory and another file.
    const std::string queue = dir_ + "/" + std::string(256 - dir_.size() - 1, 'q');
    const std::string cache = dir_ + "/" + std::string(256 - dir_.size() - 1, 'c');
    write_tailor({"ORVE_QUEUE=" + queue, "ORVE_QUEUE_CACHE_DATABASE=" + cache});
    in_child([&] {
        // The environment wins over the tailor file, so a value inherited from the shell would
        // hide the long path under test.
        unsetenv("ORVE_QUEUE_CACHE_DATABASE");
        char path[1024];
        std::memset(path, 'x', sizeof path);
        // The 1024-byte buffer has ample room, so the refusal comes from the length of the queue
        // prefix and not from the buffer size.
        EXPECT_EQ(os_channel_to_filename(path, nullptr, sizeof path, "tcp_local", 9, 1,
                                         "ZZabc.00", 8),
                  1);
        EXPECT_EQ(path[0], 'x');
        os_get_qova_queue_cache_database_path();
        // A cache path that is too long leaves an empty string rather than its first 255
        // characters.
        EXPECT_STREQ(qova_queue_cache_database_path, "");
    });
}

TEST_F(QueueNameTest, QueueCacheDatabasePath) {
    write_tailor({"ORVE_QUEUE=" + dir_ + "/queue", "ORVE_QUEUE_CACHE_DATABASE=" + dir_ + "/qc"});
    in_child([&] {
        // Without the variable the path has to come from the tailor file.
        unsetenv("ORVE_QUEUE_CACHE_DATABASE");
        os_get_qova_queue_cache_database_path();
        EXPECT_EQ(std::string(qova_queue_cache_database_path), dir_ + "/qc");
    });
    // The path is kept once resolved, so the second source needs a process of its own; in the
    // first child "/qc" would already be stored. Both setenv calls stay inside this child.
    in_child([&] {
        setenv("ORVE_QUEUE_CACHE_DATABASE", "/from/env", 1);
        os_get_qova_queue_cache_database_path();
        EXPECT_STREQ(qova_queue_cache_database_path, "/from/env");
        // Filled once: a later change is not seen.
        setenv("ORVE_QUEUE_CACHE_DATABASE", "/changed", 1);
        os_get_qova_queue_cache_database_path();
        EXPECT_STREQ(qova_queue_cache_database_path, "/from/env");
    });
}

} // namespace
