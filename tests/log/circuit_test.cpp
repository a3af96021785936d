/* The circuit-check configuration reader (definitions over lines, key defaults and bounds,
 * errors with their position, table growth, includes), the fatal exit, and the results file
 * and its display. */
#include "config/master.h"
#include "config/pools.h"
#include "core/fatal.h"
#include "log/circuit.h"
#include "os/osmsg.h"
#include "support/cs_fixtures.h"
#include "support/orve_test.h"
#include "support/tailor_fixture.h"
#include "syntax/iso8601.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

// Reads circuit-check definitions from a configuration file into the master record's tables, then
// loads, writes and displays the results kept for those paths. The configuration has to be read
// first, since results are matched to paths by name and come in the order of the definitions. The
// tests share one fixture that swaps in its own master record and points ORVE_TABLE at a temporary
// directory. These eight bounds, in seconds, sort completion times into bins and appear in minutes
// in the display heading.
constexpr int32_t DEFAULT_BINS[8] = {120, 300, 900, 1800, 3600, 7200, 14400, 28800};

// Gives a test an empty master record, a reply buffer and helpers to write and read a
// configuration. Paths and names are numbered from 1 in the helpers, while the tables themselves
// start at 0.
class CircuitTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        write_tailor({"ORVE_TABLE=" + dir_});
        record_ = std::make_unique<mm_master_record>();
        // The reader works on the global record, so the previous pointer is kept and put back in
        // TearDown.
        saved_master_ = mm_master_table;
        mm_master_table = record_.get();
        rec().monitor_paths_size = MO_PATHS_START;
        // Both characters must be registered here, because the record starts out without any
        // comment characters.
        mm_char_set_add(rec().comment_chars, '!');
        mm_char_set_add(rec().comment_chars, '#');
        for (int i = 0; i < 8; i++) rec().monitor_completed[i] = DEFAULT_BINS[i];
        reply_ = {};
        mo_global_reply = {};
    }
    // Frees what the reader allocated inside the record, then restores the global pointer, since
    // the record itself goes away with the fixture.
    void TearDown() override {
        if (results_file_ != nullptr) fclose(results_file_);
        mo_dispose_results(&results_);
        os_free(rec().monitor_paths);
        os_free(rec().monitor_names);
        for (char *&p : rec().string_pool) os_free(p);
        mm_master_table = saved_master_;
        TailorTest::TearDown();
    }
    mm_master_record &rec() { return *record_; }
    // Replaces the whole configuration file and reads it. A later call starts the path table over,
    // so path_at(1) is the first path of the latest text.
    bool read(const std::string &text) {
        orve_test::write_file(path("circuitcheck.cnf"), text);
        return mo_read_config_file(&reply_);
    }
    std::string reply() const { return str(reply_.rp_line); }
    // The place that errors in the file carry. It uses the logical name ORVE_TABLE, so the
    // temporary directory does not appear in it.
    std::string where(int line) const {
        return " -- line #" + std::to_string(line) + " in file ORVE_TABLE:circuitcheck.cnf";
    }
    // The reference points into the table, which may move when it grows, so it should not be held
    // across another read.
    const mo_monitor_path &path_at(int i) const { return record_->monitor_paths[i - 1]; }
    // The record holds its texts as handles into a string pool. Handle 0 reads back as an empty
    // text.
    std::string text(int32_t handle) const {
        vstring v{};
        mo_get_pool_string(&v, handle);
        return str(v);
    }
    std::string name_at(int i) const {
        const sy_vstring &n = record_->monitor_names[i - 1].u.name;
        return std::string(n.body, static_cast<size_t>(n.length));
    }

    std::unique_ptr<mm_master_record> record_;
    mm_master_record *saved_master_ = nullptr;
    rp_bufstruct reply_{};
    FILE *results_file_ = nullptr;
    mo_monitor_result *results_ = nullptr;
};

// The shortest complete definition: a name, a destination and a recurrence are required. Extra
// keys go in front of the line end and must bring their own "; ".
std::string one(const std::string &name, const std::string &extra = "") {
    return "NAME=" + name + "; DESTINATION=cc@example.com; RECURRENCE=D1" + extra + "\n";
}

TEST_F(CircuitTest, NoFileGivesNoPaths) {
    EXPECT_TRUE(mo_read_config_file(&reply_));
    EXPECT_EQ(rec().monitor_paths_use, 0);
}

TEST_F(CircuitTest, AFileThatCannotBeOpened) {
    EXPECT_TRUE(mo_read_config_file(&reply_)); // reads the tailor file while it can
    orve_test::write_file(path("circuitcheck.cnf"), one("a"));
    ASSERT_EQ(chmod(path("circuitcheck.cnf").c_str(), 0), 0);
    // Root may read a file whatever its mode, so the check has to run as another user. Dropping
    // privileges cannot be undone, hence the child process; its exit status tells which check
    // failed, with 99 for no usable account.
    const int status = orve_test::run_in_child([this] {
        if (geteuid() == 0) {
            const struct passwd *nobody = getpwnam("nobody");
            // The group is changed first, because after setuid the process no longer has the right
            // to change it.
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                return 99;
        }
        rp_bufstruct r{};
        if (mo_read_config_file(&r)) return 1;
        if (r.rp_val != 170 || r.os_val1 != EACCES) return 2;
        return str(r.rp_line) ==
                       "cannot open existing circuitcheck configuration file (check file protection)"
                   ? 0
                   : 3;
    });
    if (status == 99) GTEST_SKIP() << "no user nobody to drop to";
    EXPECT_EQ(status, 0);
}

TEST_F(CircuitTest, DefinitionsOverLinesAndTheirDefaults) {
    // A semicolon at the end of a line carries the definition on to the next line, and a line
    // without one ends it. Comment lines and blank lines between definitions are passed over.
    ASSERT_TRUE(read("! a comment\nNAME=first;\n  DESTINATION=a@example.com;\nRECURRENCE=H2\n"
                     "\n\nNAME=Second-2; DESTINATION=b@example.com; RECURRENCE=\"20240101T120000Z "
                     "D1\"; FAILED_COMMAND=\"/bin/true x\"\n"))
        << reply();
    ASSERT_EQ(rec().monitor_paths_use, 2);
    EXPECT_EQ(name_at(1), "first");
    EXPECT_EQ(name_at(2), "second-2"); // names are kept folded
    const mo_monitor_path &p = path_at(1);
    EXPECT_EQ(text(p.destination_address), "a@example.com");
    // The default expiry is seven days: 7 * 86400 = 604800 seconds.
    EXPECT_EQ(p.expiry, 604800);
    EXPECT_EQ(p.outstanding_limit, 5);
    EXPECT_EQ(p.priority, 3);
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(p.max_threshold, 0);
    EXPECT_EQ(p.average_threshold, 0.0);
    for (int32_t c : {p.average_threshold_command, p.max_threshold_command, p.outstanding_command,
                      p.expiry_command, p.failed_command, p.bogus_command})
        EXPECT_EQ(c, -1);
    EXPECT_EQ(p.recurrence.rtype, he_recur_hourly);
    vstring base{};
    ASSERT_TRUE(he_encode_iso_8601(&base, &p.base));
    // Without a base time in RECURRENCE, the schedule counts from the start of 1970. The second
    // path gives its own base in front of the blank.
    EXPECT_EQ(str(base), "19700101T000000Z");
    const mo_monitor_path &q = path_at(2);
    vstring base2{};
    ASSERT_TRUE(he_encode_iso_8601(&base2, &q.base));
    EXPECT_EQ(str(base2), "20240101T120000Z");
    EXPECT_EQ(q.recurrence.rtype, he_recur_daily);
    EXPECT_EQ(text(q.failed_command), "/bin/true x");
}

TEST_F(CircuitTest, KeyBounds) {
    struct row {
        std::string extra;
        // A pointer to member lets a row name the field it checks, so one loop serves the
        // different keys.
        int32_t mo_monitor_path::*field;
        int32_t want;
    } rows[] = {
        {"; OUTSTANDING_MAX=0", &mo_monitor_path::outstanding_limit, 1},
        {"; OUTSTANDING_MAX=100", &mo_monitor_path::outstanding_limit, 64},
        {"; OUTSTANDING_MAX=many", &mo_monitor_path::outstanding_limit, 5},
        {"; OUTSTANDING_MAX=", &mo_monitor_path::outstanding_limit, 5},
        {"; PRIORITY=9", &mo_monitor_path::priority, 4},
        {"; PRIORITY=-3", &mo_monitor_path::priority, 0},
        {"; SIZE=6000000", &mo_monitor_path::size, 5000000},
        {"; MAXIMUM_THRESHOLD=2147483647", &mo_monitor_path::max_threshold, 2147483647},
        {"; EXPIRY=P1D", &mo_monitor_path::expiry, 86400},
        {"; EXPIRY=P1M2DT3H4M5S", &mo_monitor_path::expiry, ((((31 + 2) * 24 + 3) * 60 + 4) * 60 + 5)},
        {"; EXPIRY=P1Y", &mo_monitor_path::expiry, 0},
    };
    // Numbers outside a key's range are moved to its nearest bound: OUTSTANDING_MAX to 1 or 64,
    // PRIORITY to 0 or 4, SIZE to 5000000 at most. Text that is not a number, or no text, leaves
    // the default of 5 for OUTSTANDING_MAX. In P1M2DT3H4M5S the month counts as 31 days, so the
    // period is 33 days, 3 hours, 4 minutes and 5 seconds, or 2862245 seconds.
    for (const row &r : rows) {
        ASSERT_TRUE(read(one("p", r.extra))) << r.extra << ": " << reply();
        EXPECT_EQ(path_at(1).*r.field, r.want) << r.extra;
    }
    // The value is capped at 1.0E31, the largest threshold kept.
    ASSERT_TRUE(read(one("p", "; AVERAGE_THRESHOLD=1e32")));
    EXPECT_EQ(path_at(1).average_threshold, 1.0E31);
    ASSERT_TRUE(read(one("p", "; AVERAGE_THRESHOLD=2.5; OBSOLETE_COMMAND=")));
    EXPECT_EQ(path_at(1).average_threshold, 2.5);
    EXPECT_EQ(path_at(1).bogus_command, 0); // an empty text is handle 0, read back empty
}

TEST_F(CircuitTest, ErrorsNameTheirLineAndFile) {
    struct row {
        std::string file;
        std::string text;
        int line;
    } rows[] = {
        {"NAME=a; DESTINATION=x@y\n", "Circuitcheck path definition must contain a recurrence formula", 1},
        {one("a") + "\n" + one("A"), "Duplicate circuitcheck path name not allowed", 3},
        {one("bad_name"), "Circuitcheck path name bad_name contains an illegal character", 1},
        {"\n\nNAME=a; DESTINATION=x@y; RECURRENCE=\"2024013 D1\"\n",
         "Invalid base time in recurrence specification", 3},
        {"NAME=a; DESTINATION=x@y; RECURRENCE=20240101T000000Z\n",
         "Invalid base time in recurrence specification", 1},
        {"NAME=a; DESTINATION=x@y; RECURRENCE=Q7\n",
         "Invalid recurrence specification in circuitcheck path", 1},
        {"DESTINATION=x@y; RECURRENCE=D1\n", "Circuitcheck paths must be named", 1},
        {"NAME=; DESTINATION=x@y; RECURRENCE=D1\n", "Zero length circuitcheck path name", 1},
        {"NAME=a; RECURRENCE=D1\n", "Circuitcheck path definition must contain a destination", 1},
        {one("a", "; EXPIRY=1 day"), "Invalid period specification in circuitcheck path", 1},
        {one("a", "; FAILED_COMMAND=\"" + std::string(256, 'c') + "\""),
         "Circuitcheck path value of FAILED_COMMAND is too long", 1},
    };
    for (const row &r : rows) {
        // Clears the reply, so a message left by the row before cannot pass for this one's.
        reply_ = {};
        EXPECT_FALSE(read(r.file)) << r.file;
        EXPECT_EQ(reply_.rp_val, 201);
        EXPECT_EQ(reply(), r.text + where(r.line)) << r.file;
    }
    // The paths before the failing one stay; the failing one is not counted.
    EXPECT_FALSE(read(one("a") + one("b") + one("b")));
    EXPECT_EQ(rec().monitor_paths_use, 2);
}

TEST_F(CircuitTest, LongestStoredTextReadsBackWhole) {
    // 255 characters is the longest text accepted; the test above has 256 refused.
    const std::string cmd(255, 'c');
    ASSERT_TRUE(read(one("a", "; EXPIRY_COMMAND=\"" + cmd + "\""))) << reply();
    EXPECT_EQ(text(path_at(1).expiry_command), cmd);
}

TEST_F(CircuitTest, TablesGrowUpToTheirLimit) {
    std::string file;
    for (int i = 1; i <= 9; i++) file += one("p" + std::to_string(i), "; SIZE=" + std::to_string(i));
    ASSERT_TRUE(read(file));
    // Nine paths leave the table at 10 entries, and the tenth makes it grow to 16.
    EXPECT_EQ(rec().monitor_paths_size, 10);
    // A copy is needed because the next read can move the table.
    std::vector<mo_monitor_path> before(rec().monitor_paths, rec().monitor_paths + 9);
    // Read again from an empty pool, so that the texts get the same handles.
    os_free(rec().string_pool[MO_STRING_POOL]);
    // The pointer must be cleared along with the free, or the next read and TearDown would use
    // released memory.
    rec().string_pool[MO_STRING_POOL] = nullptr;
    ASSERT_TRUE(read(file + one("p10")));
    EXPECT_EQ(rec().monitor_paths_size, 16);
    ASSERT_EQ(rec().monitor_paths_use, 10);
    for (int i = 1; i <= 9; i++) {
        // Records are copied whole: the texts' handles too.
        EXPECT_EQ(std::memcmp(&before[i - 1], &path_at(i), sizeof(mo_monitor_path)), 0) << i;
        EXPECT_EQ(name_at(i), "p" + std::to_string(i));
    }
    EXPECT_EQ(name_at(10), "p10");

    file.clear();
    for (int i = 1; i <= 255; i++) file += one("p" + std::to_string(i));
    ASSERT_TRUE(read(file)) << reply();
    EXPECT_EQ(rec().monitor_paths_use, 255);
    EXPECT_FALSE(read(file + one("p256")));
    EXPECT_EQ(reply(), "Too many circuitcheck paths in paths file" + where(256));
    EXPECT_EQ(rec().monitor_paths_use, 255);
}

TEST_F(CircuitTest, IncludesThatCannotBeOpened) {
    // A file that includes itself ends in the same error as one that cannot be opened, instead of
    // being read without end.
    orve_test::write_file(path("self.cnf"), "<" + path("self.cnf") + "\n");
    EXPECT_FALSE(read(one("a") + "<" + path("self.cnf") + "\n"));
    EXPECT_EQ(reply_.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open circuitcheck include file " + path("self.cnf"));
    EXPECT_FALSE(read("<" + path("absent.cnf") + "\n"));
    EXPECT_EQ(reply(), "cannot open circuitcheck include file " + path("absent.cnf"));
    EXPECT_EQ(reply_.os_val1, ENOENT);

    // Paths from an included file join the same table at the point of the include, so "inner"
    // comes second.
    orve_test::write_file(path("inc.cnf"), one("inner"));
    ASSERT_TRUE(read(one("outer") + "<" + path("inc.cnf") + "\n")) << reply();
    EXPECT_EQ(rec().monitor_paths_use, 2);
    EXPECT_EQ(name_at(2), "inner");
}

TEST_F(CircuitTest, AbortTextCarriesTheReply) {
    mo_global_reply = {};
    mo_global_reply.rp_val = 170;
    orve::cs_sets(&mo_global_reply.rp_line, "cannot open");
    mo_global_reply.os_val1 = ENOENT;
    vstring err{};
    // The expected system text comes from the same helper, so the test does not depend on its
    // wording.
    caterrormessage(&err, ENOENT, false);
    std::string got;
    try {
        // The abort is thrown as a fatal_error, which is why the text can be caught here. The
        // number in parentheses is the system error, ENOENT, which is 2.
        mo_abort_program("monitor", 7, true);
    } catch (const orve::fatal_error &e) {
        got = e.text;
    }
    EXPECT_EQ(got, "monitor -- cannot open: " + str(err) + " (2)");
    // guarded_void turns the thrown error into an exit of the process, with status 2 and not the 4
    // passed in.
    EXPECT_EXIT(orve::guarded_void([] { mo_abort_program("stop", 4, false); }),
                ::testing::ExitedWithCode(2), "");
}

// Adds two paths and helpers for the results file. "alpha" recurs daily without end, while "beta"
// has a single occurrence in the year 2000, so its schedule is already over.
class ResultsTest : public CircuitTest {
  protected:
    void SetUp() override {
        CircuitTest::SetUp();
        ASSERT_TRUE(read(one("alpha") + "NAME=beta; DESTINATION=cc@example.com; RECURRENCE=\"20000101T000000Z D1 #1\"\n"));
    }
    // Closes the file and frees the results of an earlier load first, so a test can call it
    // repeatedly. Pointers into results_ are no longer valid after that.
    rp_replyval load(int32_t mode) {
        if (results_file_ != nullptr) fclose(results_file_);
        results_file_ = nullptr;
        mo_dispose_results(&results_);
        os_rab rab{};
        return mo_read_results_file(&results_file_, &rab, mode, &results_);
    }
    // Collects the display, which hands out one line per call and keeps its place in state. The
    // line is stored before state is tested, so the empty line of the closing call is in the
    // result too. The cap of 100 stops a display that would never finish.
    std::vector<std::string> display(int32_t flags) {
        std::vector<std::string> out;
        int32_t state = 0;
        bigvstring line{};
        do {
            mo_display_results(&results_, flags, &state, &line);
            out.push_back(std::string(line.body, static_cast<size_t>(line.length)));
        } while (state != 0 && out.size() < 100);
        return out;
    }
};

TEST_F(ResultsTest, MissingFileInEachMode) {
    // Mode 1 has to be tried first, because it needs an existing file and mode 0 creates one.
    EXPECT_EQ(load(1), 170);
    EXPECT_EQ(str(mo_global_reply.rp_line),
              "cannot open circuitcheck results file (check file protection)");
    EXPECT_EQ(load(0), 9);
    EXPECT_TRUE(std::ifstream(path("circuitcheck_results.dat")).good());
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(results_[i].sent, 0);
        // The minimum starts at the largest int32_t, so the first completion time is sure to be
        // lower.
        EXPECT_EQ(results_[i].min_seconds, 2147483647);
        EXPECT_EQ(results_[i].abandoned, 0);
    }
    // The file exists by now, so here it is the unknown mode that is refused.
    EXPECT_EQ(load(7), 170);
}

TEST_F(ResultsTest, OutstandingMovesToAbandonedOnlyForTheMonitor) {
    // The fields are the name, sent, outstanding, completed, expired, completed seconds, failed,
    // bogus, the bins, minimum, maximum, abandoned and the next time.
    orve_test::write_file(path("circuitcheck_results.dat"),
                          "alpha;4;3;1;0;60;0;0;1,2,3,4,5;60;60;2;;\n"
                          "gone;9;9;9;9;9;9;9;9;9;9;9;;\n");
    ASSERT_EQ(load(0), 9);
    EXPECT_EQ(results_[0].outstanding, 0);
    // Mode 0 adds the 3 outstanding to the 2 already abandoned, giving 5, and clears outstanding.
    EXPECT_EQ(results_[0].abandoned, 5);
    EXPECT_EQ(results_[0].sent, 4);
    // Five bins are given, and the remaining three are set to 0.
    EXPECT_EQ(std::vector<int32_t>(results_[0].completed_bins, results_[0].completed_bins + 8),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(results_[1].sent, 0); // no line for beta; the line of an unknown path is skipped
    // Mode 1 shows the counts as they are in the file. That it still finds 3 and 2 also shows that
    // the load before it did not rewrite the file.
    ASSERT_EQ(load(1), 9);
    EXPECT_EQ(results_[0].outstanding, 3);
    EXPECT_EQ(results_[0].abandoned, 2);
    // Counts at the top of their range, from a damaged or hand-edited file, do not overflow.
    orve_test::write_file(path("circuitcheck_results.dat"),
                          "alpha;0;2;0;0;0;0;0;;2147483647;0;2147483647;;\n");
    ASSERT_EQ(load(0), 9);
    EXPECT_EQ(results_[0].outstanding, 0);
    // 2147483647 + 2 wraps round to the lowest value plus 1.
    EXPECT_EQ(results_[0].abandoned, INT32_MIN + 1);
    // A field that is not a number leaves the path with the starting values, and the load still
    // succeeds.
    orve_test::write_file(path("circuitcheck_results.dat"), "alpha;x;;\n");
    ASSERT_EQ(load(1), 9);
    EXPECT_EQ(results_[0].sent, 0);
    EXPECT_EQ(results_[0].min_seconds, 2147483647);
}

TEST_F(ResultsTest, WrittenFileReadsBackEqual) {
    ASSERT_EQ(load(0), 9);
    mo_monitor_result &a = results_[0];
    a.sent = 12;
    // A negative count must survive the round trip as well.
    a.outstanding = -1;
    a.completed = 7;
    a.expired = 1;
    a.completed_seconds = 999;
    a.failed_ = 2;
    a.bogus = 3;
    for (int i = 0; i < 8; i++) a.completed_bins[i] = i * 10;
    a.min_seconds = 30;
    a.max_seconds = 300;
    a.abandoned = 4;
    results_[1].sent = 5;
    ASSERT_EQ(mo_write_results_file(results_file_, nullptr, results_), 9);
    const std::string saved = orve_test::read_file(path("circuitcheck_results.dat"));
    // "alpha" has a next time, which depends on the clock and is therefore matched by its form.
    // "beta" has none left, so that field stays empty.
    const std::regex form("alpha;12;-1;7;1;999;2;3;0,10,20,30,40,50,60,70;30;300;4;"
                          "\\d{8}T\\d{6}Z;\n"
                          "beta;5;0;0;0;0;0;0;0,0,0,0,0,0,0,0;2147483647;0;0;;\n");
    EXPECT_TRUE(std::regex_match(saved, form)) << saved;
    // Copied because load frees the array that results_ points to.
    const std::vector<mo_monitor_result> before(results_, results_ + 2);
    ASSERT_EQ(load(1), 9);
    for (int i = 0; i < 2; i++) {
        const mo_monitor_result &x = before[i], &y = results_[i];
        EXPECT_EQ(std::make_tuple(x.sent, x.outstanding, x.completed, x.expired,
                                  x.completed_seconds, x.failed_, x.bogus, x.min_seconds,
                                  x.max_seconds, x.abandoned),
                  std::make_tuple(y.sent, y.outstanding, y.completed, y.expired,
                                  y.completed_seconds, y.failed_, y.bogus, y.min_seconds,
                                  y.max_seconds, y.abandoned));
        EXPECT_EQ(std::memcmp(x.completed_bins, y.completed_bins, sizeof x.completed_bins), 0);
    }
    EXPECT_EQ(results_[1].next.valid, -1); // the schedule ran out
}

TEST_F(ResultsTest, DisplayLines) {
    ASSERT_EQ(load(0), 9);
    mo_monitor_result &a = results_[0];
    a.sent = 3;
    a.completed = 2;
    a.completed_seconds = 300;
    a.min_seconds = 90;
    a.max_seconds = 210;
    a.completed_bins[0] = 1;
    a.completed_bins[2] = 12;
    a.failed_ = 1;
    results_[1].sent = 1;
    const std::vector<std::string> lines = display(1);
    std::string heading(32, ' ');
    // The default bounds in minutes, from 120 / 60 = 2 up to 28800 / 60 = 480, each right-aligned
    // in six columns after a margin of 32.
    for (int m : {2, 5, 15, 30, 60, 120, 240, 480}) {
        const std::string n = std::to_string(m);
        heading += std::string(6 - n.size(), ' ') + n;
    }
    // " Completed    2" takes 15 columns, so 17 blanks bring it to the margin of 32. Then come bin
    // 0 with 1, six blanks for the empty bin 1 and bin 2 with 12; empty bins after the last used
    // one add nothing. The times are in minutes: 90 / 60 = 1.5, 300 / 2 / 60 = 2.5 and 210 / 60 =
    // 3.5. "beta" has no completions and no failures, so those lines are left out.
    const std::vector<std::string> want = {
        heading,
        "alpha (cc@example.com)",
        " Sent         3",
        " Completed    2" + std::string(17, ' ') + "     1" + std::string(6, ' ') + "    12",
        " Min/Ave/Max  1.5/2.5/3.5",
        " Failed       1",
        "beta (cc@example.com)",
        " Sent         1",
        " Completed    0",
        "",
    };
    EXPECT_EQ(lines, want);
    // With the minimum and maximum at their starting values, the display puts "*" for them, while
    // the average still comes from the 300 seconds over 2 completions.
    results_[0].min_seconds = 2147483647;
    results_[0].max_seconds = 0;
    EXPECT_EQ(display(0)[4], " Min/Ave/Max  */2.5/*");
    // Without flag 1, the path's heading leaves out the destination address.
    EXPECT_EQ(display(0)[1], "alpha");
}

} // namespace
