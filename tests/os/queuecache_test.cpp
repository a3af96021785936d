// The directory walker, the open queue directory and its scan, the queue cache walk in both
// modes, and the queue cache updates.
//
// The queue directory prefix is resolved once per process and the open queue directory is
// process-wide, so every test that touches them runs in a forked child (QueueTest::in_child).
// Oracles: a plain recursive opendir/readdir walk gives the order the directory delivers; the
// hand-out order is worked by hand from the retry prefixes (Z=35, Y=34, X=33, 0=0 in base
// 36: ZZ 1295, ZY 1294, ZX 1293, Z0 1260, YZ 1259); the job controller is a peer on loopback
// (jbc_double.h) whose recorded request lines are the protocol's.
#include "os/jbc_double.h"
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "core/vstring.h"
#include "os/queuecache.h"
#include "os/queuedir.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/queuename.h"
#include "os/tailor.h"

#include <orve/qova_err.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/file.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;
namespace fs = std::filesystem;

// Channel names are fixed fields of 32 characters padded with blanks; a longer name would be cut.
std::string chan32(const std::string &name) {
    std::string c = name;
    c.resize(32, ' ');
    return c;
}

// A queue file name: retry prefix, an 11-character unique part, ".00".
std::string qname(const std::string &prefix, const std::string &unique,
                  const char *suffix = ".00") {
    // Padding with 'A' gives each name the same length: prefix "ZZ" and unique part "B" become
    // "ZZBAAAAAAAAAA.00". Tests therefore need unique parts that still differ after the padding.
    std::string u = unique;
    u.resize(11, 'A');
    return prefix + u + suffix;
}

// Creates missing parent directories, so a test can name a file in a numbered subdirectory
// directly. An mtime of 0 keeps the current time.
void touch(const std::string &path, time_t mtime = 0) {
    fs::create_directories(fs::path(path).parent_path());
    orve_test::write_file(path, "x");
    if (mtime != 0) {
        utimbuf t{mtime, mtime};
        utime(path.c_str(), &t);
    }
}

// Every entry under dir in the order a plain readdir walk delivers them, depth first;
// descend as for os_findfile.
void reference_walk(const std::string &dir, int descend, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        // stat follows links, so a link to a directory counts as a directory, and an entry that
        // cannot be examined counts as a file.
        bool isdir = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // With descend 0 a directory is reported like a file and not entered, with -1 it is
        // dropped, and with any other value it is entered but not reported itself.
        if (!isdir || descend == 0)
            out->push_back(p);
        else if (descend != -1)
            reference_walk(p, descend, out);
    }
    closedir(d);
}

// Runs os_findfile to its end: a null context starts the walk, each result is passed back in, and
// null ends it. The directory goes in with its length and the name is read by its length, so
// neither depends on a terminating NUL.
std::vector<std::string> walk(const std::string &dir, int descend) {
    std::vector<std::string> got;
    vstring f;
    os_findfile_context *ctx = nullptr;
    while ((ctx = os_findfile(ctx, descend, dir.data(), static_cast<int>(dir.size()), &f)))
        got.push_back(std::string(f.body, static_cast<size_t>(f.length)));
    return got;
}

class QueueTest : public orve_test::TailorTest {
  protected:
    // The option is written without the final '/' that queue_ has, so the tests comparing paths
    // also check that it is added. The temporary area is named but not created; the queue space
    // tests make it when they need it.
    void SetUp() override {
        TailorTest::SetUp();
        queue_ = dir_ + "/queue/";
        write_tailor({"ORVE_QUEUE=" + dir_ + "/queue", "ORVE_TMP=" + dir_ + "/tmp/"});
        fs::create_directories(queue_);
    }
    // Expectations that fail in the child are recorded only in its own memory, so the result
    // travels back as the exit status. A fatal assertion leaves only the body; the failure check
    // after it still runs.
    void in_child(const std::function<void()> &body) {
        int rc = orve_test::run_in_child([&] {
            (void)os_tailor_options_set(nullptr);
            os_set_jbc_routines(nullptr);
            // Filters inherited from the caller's environment would hide files that a test expects
            // to see.
            for (const char *v : {"QOVA_SINCE", "QOVA_PRIORITY_RANGE", "QOVA_FILE_NAME_FILTER",
                                  "QOVA_SYSTEM_NAME_FILTER", "QOVA_DO_DELAYED"})
                unsetenv(v);
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(rc, 0) << "the child failed (see its messages above)";
    }
    // Hands out every entry of a fresh walk of `channel`; the names without directory.
    std::vector<std::string> drain(const std::string &channel, int maxfiles = 1000) {
        os_queue_cache_context *ctx = nullptr;
        os_qu_init_outbound(&ctx, chan32(channel).c_str(), "", false, false, false, maxfiles, 0,
                            nullptr);
        std::vector<std::string> names;
        vstring f, u, s;
        while (os_qu_get_outbound(&ctx, &f, &u, &s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr) == OS_QC_ENTRY) {
            std::string p = str(f);
            // Only the last component is kept, so a file in a subdirectory compares like one
            // directly in the channel; tests that care about the path collect it themselves.
            names.push_back(p.substr(p.rfind('/') + 1));
        }
        EXPECT_EQ(ctx, nullptr) << "a finished directory-scan walk frees its context";
        return names;
    }
    std::string queue_;
};

// ---- The walker ----------------------------------------------------------------------------

TEST_F(QueueTest, FindfileFollowsTheDirectoryOrderForEachDescendMode) {
    std::string d = dir_ + "/tree";
    for (const char *f : {"a", "b", "sub/c", "sub/d", "sub/deeper/e", "z"}) touch(d + "/" + f);
    fs::create_directories(d + "/empty");
    // 1 and 7 should give the same walk, since every positive value enters subdirectories at any
    // depth.
    for (int descend : {-1, 0, 1, 7}) {
        std::vector<std::string> want;
        reference_walk(d, descend, &want);
        // The walker gets the directory with a final '/' and the reference walk without one, so
        // equal lists also show that no '/' is doubled.
        EXPECT_EQ(walk(d + "/", descend), want) << "descend " << descend;
    }
    std::vector<std::string> zero = walk(d, 0);
    EXPECT_NE(std::find(zero.begin(), zero.end(), d + "/sub"), zero.end());
    std::vector<std::string> skip = walk(d, -1);
    EXPECT_EQ(std::find(skip.begin(), skip.end(), d + "/sub"), skip.end());
    // The six are a, b, z, sub/c, sub/d and sub/deeper/e. Coming upon "empty" must lead on to the
    // next entry of the parent, not end the walk.
    EXPECT_EQ(walk(d, 1).size(), 6u) << "the empty subdirectory adds nothing and ends nothing";
    EXPECT_TRUE(walk(dir_ + "/missing", 1).empty());
}

TEST_F(QueueTest, FindfileWildMatchesTheLastComponentAndEndFreesAWalkInProgress) {
    std::string d = dir_ + "/w";
    for (const char *f : {"one.txt", ".hidden.txt", "two.dat", "sub/three.txt"}) touch(d + "/" + f);
    // Unlike in a shell, '*' also matches a leading dot here, and "sub" is entered although its
    // own name does not match.
    std::string pat = d + "/*.txt";
    std::set<std::string> got;
    vstring f;
    os_findfile_context *ctx = nullptr;
    while ((ctx = os_findfile_wild(ctx, 1, pat.data(), static_cast<int>(pat.size()), &f)))
        got.insert(str(f));
    EXPECT_EQ(got,
              (std::set<std::string>{d + "/one.txt", d + "/.hidden.txt", d + "/sub/three.txt"}));

    // Without a '/', the pattern is the directory and matches whole paths.
    ctx = os_findfile_wild(nullptr, 1, d.data(), static_cast<int>(d.size()), &f);
    EXPECT_EQ(ctx, nullptr) << "no full path equals the directory itself";

    // Ending a walk that is inside a subdirectory frees every level (LeakSanitizer checks).
    std::string sub = d;
    ctx = nullptr;
    // The context is tested before the name, because f is meaningful only while a walk is going
    // on. Stopping at this file leaves both the outer directory and "sub" open.
    do ctx = os_findfile(ctx, 1, sub.data(), static_cast<int>(sub.size()), &f);
    while (ctx != nullptr && str(f) != d + "/sub/three.txt");
    ASSERT_NE(ctx, nullptr);
    os_findfile_end(ctx);
}

// ---- The open queue directory ----------------------------------------------------------------

TEST_F(QueueTest, GetDirReportsActiveFilesOnlyAndEndsEachPassOnce) {
    in_child([&] {
        std::string c = queue_ + "tcp_local/";
        // One file lies directly in the channel and one in a numbered subdirectory with a
        // different suffix, so neither the ".00" nor the top level is a condition for being
        // reported.
        std::set<std::string> active = {c + qname("ZZ", "A"), c + "001/" + qname("ZY", "B", ".A1")};
        for (const auto &p : active) touch(p);
        for (const char *s : {".HELD", ".BAD", ".TMP", "."}) touch(c + qname("ZZ", "C", s));
        os_qu_init_dir(chan32("tcp_local").c_str());
        EXPECT_EQ(std::string(os_environment.channel_opened, 32), chan32("tcp_local"));
        // The second pass starts without another os_qu_init_dir: the call that reports the end
        // also resets the walk, and the next call begins again.
        for (int pass = 0; pass < 2; ++pass) {
            std::set<std::string> got;
            vstring f;
            // The -7 values are sentinels that show whether the call wrote to them.
            os_system_time created = 1, expiry = 0;
            int count = -7, prio = -7;
            while (os_qu_get_dir(nullptr, &f, &created, &expiry, &count, &prio) == 0) {
                got.insert(str(f));
                // A day is 86400 seconds, so for an expiry set one day ahead the bound leaves 400
                // seconds of slack for the file's age.
                EXPECT_GT(expiry, static_cast<os_system_time>(time(nullptr)) + 86000);
            }
            EXPECT_EQ(got, active) << "pass " << pass;
            EXPECT_EQ(count, -7) << "the directory holds no count";
            EXPECT_EQ(os_environment.queue_cache_ctx, nullptr);
        }
        os_qu_close_dir();
        // A blank channel name is the sign that nothing is open.
        EXPECT_EQ(std::string(os_environment.channel_opened, 32), std::string(32, ' '));
    });
}

// Entries that are not regular files by their directory entry are examined: a link to a
// message file is reported, a dangling one passed over.
TEST_F(QueueTest, GetDirReportsLinkedFilesAndPassesOverDanglingLinks) {
    in_child([&] {
        const std::string c = queue_ + "tcp_local/";
        const std::string plain = c + qname("ZZ", "A"), linked = c + qname("ZZ", "L");
        touch(plain);
        touch(dir_ + "/elsewhere");
        // The target lies outside the queue, and the walk must report the link's own path, not the
        // path it leads to.
        ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), linked.c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (c + qname("ZZ", "D")).c_str()), 0);
        os_qu_init_dir(chan32("tcp_local").c_str());
        std::set<std::string> got;
        vstring f;
        while (os_qu_get_dir(nullptr, &f, nullptr, nullptr, nullptr, nullptr) == 0) got.insert(str(f));
        os_qu_close_dir();
        EXPECT_EQ(got, (std::set<std::string>{plain, linked}));
    });
}

// The ".TMP" files of writers killed between create and rename: a pass of the walk removes the
// ones older than an hour whose lock is free, keeps a young one and one a live writer holds,
// and says so in the log.
std::vector<std::string> logged;
// The log routine takes no context argument, so the lines are collected in a variable outside the
// test.
void record_log(int, const char *text) { logged.emplace_back(text); }

TEST_F(QueueTest, APassRemovesTheTemporaryFilesOfDeadWritersOnly) {
    in_child([&] {
        const std::string c = queue_ + "tcp_local/";
        // Two hours is past the one-hour limit, while the young file gets an age of only 60
        // seconds.
        const time_t old = time(nullptr) - 7200;
        const std::string dead = c + qname("ZZ", "D", ".00.TMP"), deep = c + "004/" + qname("ZZ", "E", ".TMP");
        const std::string held = c + qname("ZZ", "H", ".00.TMP"), young = c + qname("ZZ", "Y", ".00.TMP");
        const std::string active = c + qname("ZZ", "A");
        // The held and the active file are just as old as the dead ones, so only the lock saves
        // the one and only its suffix the other.
        for (const std::string &p : {dead, deep, held, active}) touch(p, old);
        touch(young, time(nullptr) - 60);
        const int fd = open(held.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // A flock lock belongs to the open file description, so it conflicts with another open of
        // the same file even within one process. A POSIX record lock would not, and the walk could
        // then take it.
        ASSERT_EQ(flock(fd, LOCK_EX), 0) << "a live writer's lock";
        logged.clear();
        const os_syslog_routine saved = os_set_syslog_routine(record_log);
        os_qu_init_dir(chan32("tcp_local").c_str());
        std::vector<std::string> got;
        vstring f;
        while (os_qu_get_dir(nullptr, &f, nullptr, nullptr, nullptr, nullptr) == 0) got.push_back(str(f));
        os_qu_close_dir();
        os_set_syslog_routine(saved);
        // The lock has to last until the walk is over; closing the descriptor earlier would turn
        // this file into a dead writer's.
        close(fd);
        EXPECT_EQ(got, std::vector<std::string>{active});
        EXPECT_FALSE(fs::exists(dead));
        EXPECT_FALSE(fs::exists(deep));
        EXPECT_TRUE(fs::exists(held));
        EXPECT_TRUE(fs::exists(young));
        ASSERT_EQ(logged.size(), 2u);
        for (const std::string &l : logged) EXPECT_NE(l.find("TMPREMOVED"), std::string::npos) << l;
        // The two removals follow directory order, which is not fixed, so either line may name
        // this file.
        EXPECT_TRUE(logged[0].find(dead) != std::string::npos || logged[1].find(dead) != std::string::npos);
    });
}

TEST_F(QueueTest, GetDirSkipsFilesOlderThanTheSinceTime) {
    in_child([&] {
        std::string c = queue_ + "l/";
        touch(c + qname("ZZ", "OLD"), 1000000000);
        touch(c + qname("ZZ", "NEW"));
        os_qu_init_dir(chan32("l").c_str());
        // The context is built by hand, so only the since time is set; calloc leaves every other
        // filter field zero. It is not stored anywhere by the test and is freed here.
        auto *ctx =
            static_cast<os_queue_cache_context *>(calloc(1, sizeof(os_queue_cache_context)));
        ctx->cache_since_matters = true;
        // The cutoff lies between the old file's time of 1000000000 and the present.
        ctx->cache_since = 1500000000;
        std::vector<std::string> got;
        vstring f;
        while (os_qu_get_dir(ctx, &f, nullptr, nullptr, nullptr, nullptr) == 0)
            got.push_back(str(f));
        EXPECT_EQ(got, std::vector<std::string>{c + qname("ZZ", "NEW")});
        free(ctx);
        os_qu_close_dir();
    });
}

TEST_F(QueueTest, InsureOpenQueueDirSwitchesChannelsButServesAStarWalkWithWhatIsOpen) {
    in_child([&] {
        fs::create_directories(queue_ + "a");
        os_database_states st = os_database_closed;
        // The state is both input and output. The result is true only when a directory open for
        // another channel had to be replaced, so this first opening gives false.
        EXPECT_FALSE(os_insure_open_queue_dir(&st, chan32("a").c_str(), false));
        EXPECT_EQ(st, os_database_opened);
        EXPECT_EQ(str(os_environment.qu_queue_dirname), queue_ + "a/");

        // A walk for B finds A open: A is closed and B opened.
        os_database_states b = os_database_opened;
        // Directory "b" was never created, yet the switch succeeds and the name is set.
        EXPECT_TRUE(os_insure_open_queue_dir(&b, chan32("b").c_str(), false));
        EXPECT_EQ(b, os_database_opened);
        EXPECT_EQ(str(os_environment.qu_queue_dirname), queue_ + "b/");
        EXPECT_EQ(std::string(os_environment.channel_opened, 32), chan32("b"));

        // A walk for "*" keeps whatever is open.
        os_database_states star = os_database_opened;
        // The directory stays that of "b" while the recorded channel becomes "*", so the two
        // fields no longer name the same thing after this call.
        EXPECT_FALSE(os_insure_open_queue_dir(&star, chan32("*").c_str(), false));
        EXPECT_EQ(str(os_environment.qu_queue_dirname), queue_ + "b/");
        EXPECT_EQ(std::string(os_environment.channel_opened, 32), chan32("*"));

        // With nothing open, "*" opens the whole queue.
        os_qu_close_dir();
        os_database_states fresh = os_database_closed;
        // Here the channel is passed as a single character without padding, and is still recorded
        // padded to 32.
        EXPECT_FALSE(os_insure_open_queue_dir(&fresh, "*", false));
        EXPECT_EQ(str(os_environment.qu_queue_dirname), queue_);
        EXPECT_EQ(std::string(os_environment.channel_opened, 32), chan32("*"));
        os_qu_close_dir();
    });
}

TEST_F(QueueTest, QueueSpaceIsReadForTheQueueAndTmpFileSystems) {
    in_child([&] {
        fs::create_directories(dir_ + "/tmp");
        // -5 is neither a valid figure nor the -1 that reports a failed check, so a value left
        // unwritten would show.
        int q = -5, t = -5;
        os_queue_space_available(&q, &t);
        struct statvfs sv;
        ASSERT_EQ(statvfs(queue_.c_str(), &sv), 0);
        // The figures are only checked for being positive, since free space can change between two
        // readings.
        EXPECT_GT(q, 0);
        EXPECT_GT(t, 0);
    });
}

// The figures are kept for a second to spare the file system a check per message; a failed
// check must not be kept, or a temporary area made after it would read as missing.
TEST_F(QueueTest, QueueSpaceFailureIsNotKeptAndTheFigureIsReusedWithinTheSecond) {
    in_child([&] {
        int q = -5, t = -5;
        os_queue_space_available(&q, &t);
        EXPECT_GT(q, 0);
        // The two figures are independent: the missing temporary area gives -1 without spoiling
        // the queue's.
        EXPECT_EQ(t, -1) << "no temporary area yet";
        fs::create_directories(dir_ + "/tmp");
        // A null pointer stands for a figure that is not wanted.
        os_queue_space_available(nullptr, &t);
        EXPECT_GT(t, 0) << "the failed check was kept";
        int again = -5;
        os_queue_space_available(&again, nullptr);
        EXPECT_GT(again, 0);
    });
}

// ---- The walk in directory-scan mode ----------------------------------------------------------

TEST_F(QueueTest, DirectoryScanHandsOutByRetryPrefixWithSubdirectoriesInThePath) {
    in_child([&] {
        os_environment.queue_cache_mode = 1;
        std::string c = queue_ + "tcp_local/";
        // Written in an order unrelated to the hand-out order.
        touch(c + qname("Z0", "D"));
        touch(c + qname("ZY", "B"));
        touch(c + "002/" + qname("YZ", "E"));
        touch(c + qname("ZZ", "A"));
        touch(c + qname("ZX", "C"));
        // In base 36 the prefixes give 1295, 1294, 1293, 1260 and 1259, and the highest comes
        // first. The file in "002" takes its place by prefix, not by directory.
        EXPECT_EQ(drain("tcp_local"),
                  (std::vector<std::string>{qname("ZZ", "A"), qname("ZY", "B"), qname("ZX", "C"),
                                            qname("Z0", "D"), qname("YZ", "E")}));

        os_queue_cache_context *ctx = nullptr;
        os_qu_init_outbound(&ctx, chan32("tcp_local").c_str(), "", false, false, false, 10, 0,
                            nullptr);
        vstring f, u, s;
        os_deliver_start_time_type cr, ex, de, lt;
        int count = -1, prio = -1;
        // Starting from nonzero values shows that the walk writes the size itself, as 0, when only
        // the directory is known.
        message_information mi{7, 7, 7};
        std::set<std::string> paths;
        while (os_qu_get_outbound(&ctx, &f, &u, &s, &cr, &ex, &de, &lt, &count, &prio, nullptr,
                                  &mi) == OS_QC_ENTRY) {
            paths.insert(str(f));
            EXPECT_EQ(prio, OS_QC_DIR_PRIORITY);
            EXPECT_EQ(u.length, 0);
            EXPECT_EQ(s.length, 0);
            // The directory yields no expiry and no last attempt, so both texts are 23 blanks,
            // while the creation time is filled in.
            EXPECT_EQ(std::string(ex, 23), std::string(23, ' '));
            EXPECT_EQ(std::string(lt, 23), std::string(23, ' '));
            // The text starts with the day of the month, whose first character may be a blank, as
            // in " 2-JAN-2024".
            EXPECT_EQ(std::string(cr, 2).find_first_not_of(" 0123456789"), std::string::npos);
            EXPECT_EQ(mi.bc, 0);
        }
        EXPECT_EQ(paths.count(c + "002/" + qname("YZ", "E")), 1u);
        EXPECT_EQ(paths.size(), 5u);
    });
}

TEST_F(QueueTest, DirectoryScanSwitchesFromTheEnvironment) {
    in_child([&] {
        os_environment.queue_cache_mode = 1;
        std::string c = queue_ + "l/";
        // 1 January 2020, 06:00 local time: between 00:12 and 12:00 of that day.
        struct tm tm {};
        // tm_year counts from 1900, so 120 is 2020; tm_isdst at -1 lets mktime work out daylight
        // saving itself.
        tm.tm_year = 120;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = 6;
        tm.tm_isdst = -1;
        // If the since text were misread as 00:12, this 06:00 file would be new enough and be
        // handed out. Only the right reading, 12:00, drops it.
        touch(c + qname("ZZ", "OLD"), mktime(&tm));
        touch(c + qname("ZY", "NEW"));
        const std::vector<std::string> both = {qname("ZZ", "OLD"), qname("ZY", "NEW")};
        const std::vector<std::string> fresh = {qname("ZY", "NEW")};
        struct row {
            const char *var, *value;
            std::vector<std::string> want;
        };
        // Every entry of a directory scan has the same priority, so a range keeps all files or
        // none: "-5:3" covers it, "5,10" and "4" do not. Comma and colon both separate the bounds.
        // The file name filter ignores its directory part and the case, so "zy*" finds the ZY
        // file.
        const row rows[] = {
            {"QOVA_SINCE", "  1-JAN-2020 12:00:00  ", fresh},
            {"QOVA_SINCE", "1-JAN-2020:12:00:00", fresh}, // the colon stands for the blank
            {"QOVA_SINCE", "not a date", both},           // illegal: ignored
            {"QOVA_PRIORITY_RANGE", "5,10", {}},
            {"QOVA_PRIORITY_RANGE", "-5:3", both},
            {"QOVA_PRIORITY_RANGE", "4", {}},
            {"QOVA_FILE_NAME_FILTER", "/some/where/zy*", fresh},
            {"QOVA_SYSTEM_NAME_FILTER", "nothing.example", both}, // no systems in the directory
        };
        for (const row &r : rows) {
            setenv(r.var, r.value, 1);
            EXPECT_EQ(drain("l"), r.want) << r.var << "=" << r.value;
            // Each variable is removed before the next row, or the filters would add up.
            unsetenv(r.var);
        }
        // service_all overrides the since time.
        setenv("QOVA_SINCE", "1-JAN-2020 12:00:00", 1);
        os_queue_cache_context *ctx = nullptr;
        // The first of the three flags is service_all, so both files come back although the
        // variable would drop one.
        os_qu_init_outbound(&ctx, chan32("l").c_str(), "", true, false, false, 10, 0, nullptr);
        int n = 0;
        vstring f;
        while (os_qu_get_outbound(&ctx, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr) == OS_QC_ENTRY)
            ++n;
        EXPECT_EQ(n, 2);
    });
}

TEST_F(QueueTest, DirectoryScanEndsAtOnceForNoFilesAllowedOrAUserFilter) {
    in_child([&] {
        os_environment.queue_cache_mode = 1;
        touch(queue_ + "l/" + qname("ZZ", "A"));
        // The limit of 0 files must end the walk even though a file is waiting.
        EXPECT_TRUE(drain("l", 0).empty());

        os_queue_cache_context *ctx = nullptr;
        // The directory does not tell whose a message is, so a user filter yields nothing rather
        // than everything.
        os_qu_init_outbound(&ctx, chan32("l").c_str(), "postmaster", false, false, true, 10, 0,
                            nullptr);
        vstring f;
        EXPECT_EQ(os_qu_get_outbound(&ctx, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
                  OS_QC_END);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(os_qu_get_outbound(nullptr, &f, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
                  OS_QC_END);
    });
}

TEST_F(QueueTest, DirectoryScanReadsAheadAWindowOf200) {
    in_child([&] {
        os_environment.queue_cache_mode = 1;
        std::string c = queue_ + "big/";
        // Five files more than the window of 200, named F1000 to F1204 so that the padded names
        // stay distinct.
        for (int i = 0; i < 205; ++i) touch(c + qname("ZZ", "F" + std::to_string(1000 + i)));
        capture_trace();
        os_environment.debug = 1;
        os_queue_cache_context *ctx = nullptr;
        os_qu_init_outbound(&ctx, chan32("big").c_str(), "", false, false, false, 1000, 0, nullptr);
        // Counts the trace lines that each entry read from the directory leaves behind, which
        // makes the reading ahead visible. The trace is written only while debug is on.
        auto reads = [&] {
            std::string t = trace_text();
            size_t n = 0;
            for (size_t at = 0;
                 (at = t.find("os_qu_get_dir return entry", at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        vstring f;
        std::set<std::string> seen;
        ASSERT_EQ(os_qu_get_outbound(&ctx, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
                  OS_QC_ENTRY);
        seen.insert(str(f));
        // The first call fills the whole window before it hands out anything, because the order by
        // prefix can only be chosen among entries already read.
        EXPECT_EQ(reads(), 200u);
        ASSERT_EQ(os_qu_get_outbound(&ctx, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
                  OS_QC_ENTRY);
        seen.insert(str(f));
        EXPECT_EQ(reads(), 201u) << "one handed out, one read";
        while (os_qu_get_outbound(&ctx, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr) == OS_QC_ENTRY)
            seen.insert(str(f));
        // The set holds each path once, so 205 shows that no file was lost as the window moved on.
        EXPECT_EQ(seen.size(), 205u);
        EXPECT_EQ(ctx, nullptr);
        os_environment.debug = 0;
    });
}

// ---- The walk in job-controller mode, and the updates -----------------------------------------

TEST_F(QueueTest, JobControllerWalkAsksThePeerAndNeverReadsTheDirectory) {
    in_child([&] {
        os_environment.queue_cache_mode = 2;
        // This file exists only on disk. If the walk looked at the directory, it would turn up
        // beside the peer's answer.
        touch(queue_ + "tcp_local/" + qname("ZZ", "DISK"));
        orve_test::jbc_peer peer;
        // The peer has to exist first, because the client is pointed at the port it got.
        orve_test::use_jbc_client(peer.port());
        // The fields that the checks below read back are subdirectory 3, the file name, count 4,
        // user alice, priority 7, size 1234, creation 1700000000, deferral 1700000100 and expiry
        // 1700086400.
        peer.answer('F', "F:3:" + qname("ZZ", "JBC") +
                             ":N:4:alice:7:1234:1700000000:0:1700000100:1700086400");
        peer.answer('F', "X");
        // Asking for delayed messages as well is what puts the final ":D" into the requests.
        setenv("QOVA_DO_DELAYED", "1", 1);

        os_queue_cache_context *ctx = nullptr;
        os_qu_init_outbound(&ctx, chan32("tcp_local").c_str(), "", false, false, false, 10, 0,
                            nullptr);
        ASSERT_NE(ctx, nullptr);
        vstring f, u, s = vs("untouched");
        os_deliver_start_time_type cr, ex, de, lt;
        int count = 0, prio = 0;
        message_information mi{};
        ASSERT_EQ(
            os_qu_get_outbound(&ctx, &f, &u, &s, &cr, &ex, &de, &lt, &count, &prio, nullptr, &mi),
            OS_QC_ENTRY);
        // Subdirectory 3 becomes "003" in the path, three digits wide.
        EXPECT_EQ(str(f), queue_ + "tcp_local/003/" + qname("ZZ", "JBC"));
        EXPECT_EQ(str(u), "alice");
        // The answer carries no system, so s keeps its old text; the directory scan sets it to
        // empty instead.
        EXPECT_EQ(str(s), "untouched");
        EXPECT_EQ(count, 4);
        EXPECT_EQ(prio, 7);
        EXPECT_EQ(mi.bc, 1234);
        // The times come back as queue date-time texts that read back to the same seconds.
        const std::pair<os_deliver_start_time_type *, os_system_time> times[] = {
            {&cr, 1700000000u}, {&de, 1700000100u}, {&ex, 1700086400u}};
        for (auto [text, want] : times) {
            // The time texts are 23 characters without a terminating NUL, so they are copied by
            // length before they are converted.
            std::string t(*text, 23);
            os_system_time back = 0;
            EXPECT_EQ(os_timestr_to_time(t.c_str(), &back), 0) << t;
            EXPECT_EQ(back, want) << t;
        }
        EXPECT_EQ(
            os_qu_get_outbound(&ctx, &f, &u, &s, &cr, &ex, &de, &lt, &count, &prio, nullptr, &mi),
            OS_QC_END);
        // This is the opposite of the directory scan, where the last call frees the context and
        // clears the pointer.
        EXPECT_NE(ctx, nullptr) << "the caller frees a job-controller walk";
        free(ctx);
        // Each call sends one request of its own; the second gets the answer "X", which ends the
        // walk.
        EXPECT_EQ(peer.requests(),
                  (std::vector<std::string>{"F:tcp_local: :D", "F:tcp_local: :D"}));
        EXPECT_EQ(os_environment.queue_cache_ctx, nullptr) << "the directory was never opened";
    });
}

TEST_F(QueueTest, UpdatesReachTheJobControllerOnlyInMode2) {
    in_child([&] {
        orve_test::jbc_peer peer;
        orve_test::use_jbc_client(peer.port());
        std::string path = queue_ + "tcp_local/" + qname("ZZ", "UPD");
        touch(path);
        vstring file = vs(path), renamed = vs(queue_ + "tcp_local/" + qname("ZY", "UPD"));
        vstring user = vs("bob"), none = vs("");
        os_deliver_start_time_type expiry, deferred;
        // Text that is no date must not stop the update; it is sent as 0, as the first request
        // shows.
        memcpy(expiry, "garbage garbage garbage", 23);
        memcpy(deferred, " 2-JAN-2024 00:00:00.00", 23);
        message_information mi{555, 0, 0};
        auto all_three = [&] {
            os_mm_put_outbound("tcp_local", &file, -1, &user, &none, 2, 5, &expiry, &deferred,
                               nullptr, &mi, nullptr, nullptr);
            // The 600 is a delay in seconds counted from now, while the request carries the
            // resulting absolute time.
            os_qu_change_outbound(nullptr, &file, &renamed, -1, -1, 600, nullptr);
            os_qu_delete_outbound(&file);
        };
        os_environment.queue_cache_mode = 1;
        all_three();
        // In mode 1 the calls succeed silently: no connection is used, and the delete call does
        // not remove the file.
        EXPECT_TRUE(peer.requests().empty());
        EXPECT_TRUE(fs::exists(path));

        os_environment.queue_cache_mode = 2;
        // The answer "Z" to the delete says that the entry is unknown, which only leads to a trace
        // line.
        peer.answer('D', "Z");
        capture_trace();
        os_environment.debug = 1;
        // Taken before the calls, so that the due time can be bounded from both sides: not below
        // this plus 600, not above the time after them plus 600.
        time_t before = time(nullptr);
        all_three();
        os_environment.debug = 0;
        std::vector<std::string> req = peer.requests();
        // Three requests in all, so the round in mode 1 left none behind.
        ASSERT_EQ(req.size(), 3u);
        os_system_time jan2 = 0;
        os_timestr_to_time(" 2-JAN-2024 00:00:00.00", &jan2);
        EXPECT_EQ(req[0], "A:tcp_local:-1:" + qname("ZZ", "UPD") +
                              ": :2:bob:5:555:0:" + std::to_string(jan2))
            << "a blank system travels as one blank, an unconvertible expiry as 0";
        std::string r = req[1];
        // rfind with position 0 can match only at the start, so this tests for a prefix. The due
        // time after it depends on the clock and is checked on its own.
        ASSERT_EQ(
            r.rfind("R:tcp_local:-1:" + qname("ZZ", "UPD") + ":" + qname("ZY", "UPD") + ":-1:-1:",
                    0),
            0u)
            << r;
        // The backward search starts three characters before the end, so it steps over a separator
        // in the last two and finds the one before the number.
        long due = std::atol(r.substr(r.rfind(':', r.size() - 3) + 1).c_str());
        EXPECT_GE(due, before + 600);
        EXPECT_LE(due, time(nullptr) + 600);
        EXPECT_EQ(req[2], "D:tcp_local:-1:" + qname("ZZ", "UPD"));
        std::string t = trace_text();
        EXPECT_NE(t.find("Cannot find matching record.\n"), std::string::npos);
        EXPECT_TRUE(fs::exists(path)) << "the queue file is left alone";
    });
}

TEST_F(QueueTest, DisplayWritesTwelveLines) {
    capture_trace();
    // Zeroing the record leaves the expiry at 0, which must print as an empty value rather than as
    // a date in 1970.
    os_queue_cache_record r{};
    r.recipient_count = 2;
    r.subdir = -1;
    memcpy(r.channel, chan32("tcp_local").data(), 32);
    // The text fields have a fixed width, filled with blanks and without a NUL, so the display
    // must go by their size.
    memset(r.filename, ' ', sizeof r.filename);
    memcpy(r.filename, "ZZAAAAAAAAAAA.00", 16);
    memset(r.recipient_system, ' ', sizeof r.recipient_system);
    memset(r.username, ' ', sizeof r.username);
    r.creation = 1700000000;
    r.priority = 3;
    r.message_info.bc = 99;
    os_display_queue_cache_database(&r);
    std::string t = trace_text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 12);
    EXPECT_NE(t.find("  channel          : " + chan32("tcp_local") + "\n"), std::string::npos);
    EXPECT_NE(t.find("  expiry           : \n"), std::string::npos);
    EXPECT_NE(t.find("  message size     : 99\n"), std::string::npos);
    os_deliver_start_time_type c;
    os_system_time ct = r.creation;
    // The expected text comes from the same conversion that the program uses for times, so the
    // check holds in any time zone.
    os_deliver_start_timestr(&c, &ct);
    EXPECT_NE(t.find("  creation         : " + std::string(c, 23) + "\n"), std::string::npos);
}

} // namespace
