// Diagnostic output, message writers, error texts, operator messages and the logged exit.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "os/trace.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/osmsg.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using orve_test::str;

// Checks the diagnostic writers, error texts, operator messages, exit and daemon start by the text
// they produce. In-process tests send the trace to a capture and compare its lines once lines_of
// has checked and removed the time stamps. Code that ends the process, replaces its standard
// streams or resets the stream fields of os_environment runs through run_in_child, so the parent
// judges it by exit status and by the files it leaves. Hooks and QOVA_OUTPUT are process-wide, so
// a test that changes them must not let them reach the next one.
class OsMsg : public orve_test::TailorTest {
  protected:
    void TearDown() override {
        // Cleared here and not in the test bodies, because a failed ASSERT leaves a body early
        // while TearDown still runs.
        unsetenv("QOVA_OUTPUT");
        TailorTest::TearDown();
    }
};

// Matches a whole line such as "12:34:56.78: text" and captures "text". The dot does not match a
// carriage return, so a line that kept its "\r" counts as unstamped.
const std::regex STAMP_LINE("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: (.*)");

// The texts of the stamped lines of a trace, stamps checked and removed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // A final line feed adds no empty entry, but an empty line inside the text does: "a\n\n" gives
    // two entries, the second empty and unstamped.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // The match holds iterators into line, so line must be a named string that outlives it.
        std::smatch m;
        if (std::regex_match(line, m, STAMP_LINE))
            out.push_back(m[1]);
        else
            out.push_back("<unstamped>" + line);
        start = end + 1;
    }
    return out;
}

TEST_F(OsMsg, MessagesAreStampedAndCutAt256) {
    capture_trace();
    const std::string x300(300, 'x');
    os_write_message("%s", x300.c_str());
    // "%v" takes a pointer to a vstring. The vstring is static because its address is used after
    // the lambda has returned.
    os_write_message("n=%d v=%v", 42, [] {
        static vstring v;
        orve::cs_sets(&v, "text");
        return &v;
    }());
    auto lines = lines_of(trace_text());
    ASSERT_EQ(lines.size(), 2u);
    // The limit of 256 applies to the text alone; the stamp comes on top of it.
    EXPECT_EQ(lines[0], std::string(256, 'x'));
    EXPECT_EQ(lines[1], "n=42 v=text");
}

TEST_F(OsMsg, ErrorMessageAddsTheTextOfTheErrorOnEntry) {
    capture_trace();
    vstring v;
    orve::cs_sets(&v, path("missing").c_str());
    FILE *f = nullptr;
    int e1, e2;
    ASSERT_EQ(os_open_file(&f, &v, read_only, 0, &e1, &e2), 0);
    // Set directly before the call, since the message reports whatever errno holds on entry and
    // any library call in between could change it.
    errno = ENOENT;
    os_write_error_message(true, "cannot open %s", "missing");
    errno = 99999;
    os_write_error_message(true, "odd");
    auto lines = lines_of(trace_text());
    // Each call writes two stamped lines, the message and then the error text, so the second
    // call's error text is at index 3.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "cannot open missing");
    EXPECT_EQ(lines[1], std::string("          ERRNO Error: ") + strerror(ENOENT));
    EXPECT_EQ(lines[3], "          ERRNO Error: (No formatted text for errno = 99999)");
}

TEST_F(OsMsg, WriteOutputFileDropsOneLineEnd) {
    capture_trace();
    // The length 6 counts both "\r" and "\n", which go together as one line end.
    os_write_output_file("text\r\n", 6);
    os_write_output_file("plain", 5);
    // A negative length yields a stamped empty line, and none of the text is written.
    os_write_output_file("ignored", -3);
    EXPECT_EQ(lines_of(trace_text()), (std::vector<std::string>{"text", "plain", ""}));
}

TEST_F(OsMsg, ErrorTexts) {
    vstring v;
    int e = ENOENT;
    os_puterrmsg(&v, &e);
    EXPECT_EQ(str(v), strerror(ENOENT));
    // The second call replaces the text of the first, whereas caterrormessage below appends to the
    // "open: " already there.
    e = 99999;
    os_puterrmsg(&v, &e);
    EXPECT_EQ(str(v), "(No formatted text for errno = 99999)");
    orve::cs_sets(&v, "open: ");
    caterrormessage(&v, EACCES, false);
    EXPECT_EQ(str(v), std::string("open: ") + strerror(EACCES));
    EXPECT_EQ(str(v).find('\n'), std::string::npos);
    // Empties the string, so that a "77" found afterwards can only come from the appended text.
    v.length = 0;
    catruntimemessage(&v, 77);
    EXPECT_NE(str(v).find("77"), std::string::npos);
    EXPECT_EQ(statustoerror(), 0x0A9C853A);
    errno = EPIPE;
    EXPECT_EQ(os_errno(), EPIPE);
}

// Kept at namespace scope because the hook is a plain function that can capture nothing. Tests
// clear it before use, and the text is copied, so the entries do not depend on the caller's
// buffer.
std::vector<std::pair<int, std::string>> syslogged;
void record_syslog(int priority, const char *text) {
    syslogged.emplace_back(priority, text);
}

TEST_F(OsMsg, SyslogReceivesTheMessageUnchanged) {
    syslogged.clear();
    // The setter returns the previous routine. It is put back before the first ASSERT, which could
    // otherwise leave the recorder installed for later tests.
    os_syslog_routine old = os_set_syslog_routine(record_syslog);
    vstring m;
    orve::cs_sets(&m, "queue 100% full, %d %s");
    os_syslog(&m, LOG_WARNING);
    os_sndopr(&m, LOG_ERR);
    // An empty message is not logged at all, which is why three calls leave two entries.
    m.length = 0;
    os_syslog(&m, LOG_ERR);
    os_set_syslog_routine(old);
    ASSERT_EQ(syslogged.size(), 2u);
    EXPECT_EQ(syslogged[0].first, LOG_WARNING);
    // The line arrives as text, not as a format: "%d" and "%s" are logged literally.
    EXPECT_EQ(syslogged[0].second, "%ORVE-W-queue 100% full, %d %s");
    EXPECT_EQ(syslogged[1].first, LOG_ERR);
    // os_sndopr and os_syslog build the same line; the "W" in the prefix stays the same although
    // the priorities differ.
    EXPECT_EQ(syslogged[1].second, syslogged[0].second);
}

TEST_F(OsMsg, SyslogCutsTheMessageAt256) {
    syslogged.clear();
    os_syslog_routine old = os_set_syslog_routine(record_syslog);
    vstring m;
    m.length = 256;
    // Percent signs show up any formatting pass: read as a format, 256 of them would shrink to
    // 128. The 8-character prefix does not count against the 256.
    memset(m.body, '%', 256);
    os_syslog(&m, LOG_ERR);
    os_set_syslog_routine(old);
    ASSERT_EQ(syslogged.size(), 1u);
    EXPECT_EQ(syslogged[0].second, "%ORVE-W-" + std::string(256, '%'));
}

// Knows only code 5. The exits with 3 and 0 pass a reason, and the fallback text must not appear
// in their lines.
const char *status_text(int code) {
    return code == 5 ? "status five" : "Unknown error message";
}

TEST_F(OsMsg, ExitWritesTheCodeTheErrorAndTheReason) {
    capture_trace();
    os_set_status_text_routine(status_text);
    int rc = orve_test::run_in_child([]() -> int {
        // The number in parentheses on the exit line is errno, here 2 for ENOENT, so it is set
        // right before the exit.
        errno = ENOENT;
        os_exit(5, nullptr);
    });
    EXPECT_EQ(rc, 5);
    rc = orve_test::run_in_child([]() -> int {
        errno = 0;
        vstring reason;
        orve::cs_sets(&reason, "done here");
        os_exit(3, &reason);
    });
    EXPECT_EQ(rc, 3);
    rc = orve_test::run_in_child([]() -> int {
        errno = 0;
        vstring reason;
        // An empty reason, unlike a null one, leaves the line ending after the dash.
        reason.length = 0;
        os_exit(0, &reason);
    });
    EXPECT_EQ(rc, 0);
    os_set_status_text_routine(nullptr);
    // The format carries its own line feed, and the writer adds one: an empty line follows.
    auto lines = lines_of(trace_text());
    const std::string e = "<unstamped>";
    EXPECT_EQ(lines, (std::vector<std::string>{"Exit code = 5 (2) - status five", e,
                                               "Exit code = 3 (0) - done here", e,
                                               "Exit code = 0 (0) - ", e}));
}

TEST_F(OsMsg, QovaOutputCreatesAPrivateFileAndTakesOverStdout) {
    setenv("QOVA_OUTPUT", path("diag").c_str(), 1);
    const int rc = orve_test::run_in_child([] {
        // With both the hook and the remembered stream cleared, the next write has to choose its
        // stream afresh from the environment.
        os_environment.output_proc = nullptr;
        os_environment.output_file = nullptr;
        debug_write_line("first line\n");
        printf("from stdout\n");
        // Standard output is buffered when it goes to a file, while standard error is not. Without
        // the flush the two lines could land in the opposite order.
        fflush(stdout);
        fprintf(stderr, "from stderr\n");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::vector<std::string> made;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).rfind("diag-", 0) == 0) made.push_back(e->d_name);
    closedir(d);
    ASSERT_EQ(made.size(), 1u);
    // Five characters for "diag-" and eleven generated ones.
    EXPECT_EQ(made[0].size(), 5u + 11u);
    struct stat st {};
    ASSERT_EQ(stat(path(made[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = orve_test::read_file(path(made[0]));
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "first line");
    EXPECT_EQ(lines[1], "<unstamped>from stdout");
    EXPECT_EQ(lines[2], "<unstamped>from stderr");
}

// Without QOVA_OUTPUT the diagnostic stream is standard error, and standard output stays the
// program's: it may speak a protocol there.
TEST_F(OsMsg, TheDefaultStreamIsStandardErrorAndLeavesStandardOutputAlone) {
    unsetenv("QOVA_OUTPUT");
    const std::string out = path("stdout"), err = path("stderr");
    const int rc = orve_test::run_in_child([&] {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Gives the child separate files for descriptors 1 and 2, so the parent can tell which
        // stream a line went to.
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) return 1;
        os_environment.output_proc = nullptr;
        os_environment.output_file = nullptr;
        os_environment.output_null = 0;
        debug_write_line("a trace line\n");
        os_write_message("a message");
        printf("the program's own line\n");
        fflush(stdout);
        fprintf(stderr, "the program's error\n");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(orve_test::read_file(out), "the program's own line\n");
    EXPECT_EQ(
        lines_of(orve_test::read_file(err)),
        (std::vector<std::string>{"a trace line", "a message", "<unstamped>the program's error"}));
}

TEST_F(OsMsg, NullDeviceAndPrivilegedProcesses) {
    setenv("QOVA_OUTPUT", path("diag").c_str(), 1);
    int rc = orve_test::run_in_child([] {
        os_environment.output_proc = nullptr;
        os_environment.output_file = nullptr;
        os_environment.output_null = 1;
        FILE *f = os_output_file();
        // With QOVA_OUTPUT the file wins and output_null is cleared.
        return f != nullptr && os_environment.output_null == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    unsetenv("QOVA_OUTPUT");
    rc = orve_test::run_in_child([] {
        os_environment.output_proc = nullptr;
        os_environment.output_file = nullptr;
        os_environment.output_null = 1;
        FILE *f = os_output_file();
        struct stat a {
        }, b{};
        if (f == nullptr || fstat(fileno(f), &a) != 0 || stat("/dev/null", &b) != 0) return 1;
        // Comparing device numbers identifies the null device whatever path was opened. Status 2
        // means the wrong device, 1 a failed call.
        return a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    setenv("QOVA_OUTPUT", path("priv").c_str(), 1);
    rc = orve_test::run_in_child([] {
        os_environment.output_proc = nullptr;
        os_environment.output_file = nullptr;
        // Set only in the child's copy of os_environment, so it does not affect the parent.
        os_environment.process_privileges = 1;
        debug_write_line("nowhere special\n");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    DIR *d = opendir(dir_.c_str());
    bool priv_file = false;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).rfind("priv-", 0) == 0) priv_file = true;
    closedir(d);
    EXPECT_FALSE(priv_file) << "a privileged process must not follow QOVA_OUTPUT";
}

TEST_F(OsMsg, OutputHookIsAskedEveryTimeAndNothingIsOpened) {
    capture_trace();
    FILE *before = os_environment.output_file;
    EXPECT_EQ(os_output_file(), orve_test::captured_trace());
    debug_write_line("x\n");
    // The hook's stream is used without being stored in output_file.
    EXPECT_EQ(os_environment.output_file, before);
}

TEST_F(OsMsg, ParityTables) {
    // 'A' is 0x41 with two one bits, so even parity leaves it alone; 'C' is 0x43 with three, so
    // bit 7 is added, giving 0xC3. Odd parity does the reverse, mark sets bit 7 and space clears
    // it.
    EXPECT_EQ(os_parity_table.t[os_parity_even]['A'], 0x41);
    EXPECT_EQ(os_parity_table.t[os_parity_even]['C'], 0xC3);
    EXPECT_EQ(os_parity_table.t[os_parity_odd]['A'], 0xC1);
    EXPECT_EQ(os_parity_table.t[os_parity_odd]['C'], 0x43);
    EXPECT_EQ(os_parity_table.t[os_parity_mark]['A'], 0xC1);
    EXPECT_EQ(os_parity_table.t[os_parity_space][0xC1], 0x41);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(os_parity_table.t[os_parity_none][b], b);
    // Even parity: the 8 bits sent always hold an even number of ones.
    for (int b = 0; b < 128; ++b) EXPECT_EQ(__builtin_popcount(os_parity_table.t[3][b]) % 2, 0);
    os_set_flush_rate(7);
    EXPECT_EQ(os_flush_rate, 7);
    // The rate is a global, so it is set to 32 again for the tests that follow.
    os_set_flush_rate(32);
}

TEST_F(OsMsg, DaemonStartsDetachedInTheLogDirectory) {
    // Starts a daemon with this ORVE_LOG and returns what it reports: its working directory,
    // its mask and whether it leads a session of its own.
    auto start_daemon = [this](const std::string &log_dir, const std::string &report) {
        write_tailor({"ORVE_LOG=" + log_dir});
        const int rc = orve_test::run_in_child([&report]() -> int {
            // Only the daemon returns from this call with 0; the process that called it ends
            // inside with status 0, which is the rc checked below.
            if (os_daemon_init() != 0) return 1;
            // The daemon: report where it stands, then leave without running any test code.
            char cwd[512] = {};
            if (getcwd(cwd, sizeof cwd) == nullptr) _exit(2);
            // The mask can only be read by setting a new one, which returns the old.
            const mode_t mask = umask(0);
            FILE *f = fopen((report + ".tmp").c_str(), "w");
            fprintf(f, "%s %o %d\n", cwd, static_cast<unsigned>(mask), getsid(0) == getpid());
            fclose(f);
            // The rename makes the report appear complete in one step, so the polling parent
            // cannot read half a line.
            rename((report + ".tmp").c_str(), report.c_str());
            _exit(0);
        });
        EXPECT_EQ(rc, 0) << "the calling process ends with status 0";
        std::string text;
        // The daemon is not waited for through rc, so its report is polled for, up to 200 times 10
        // ms, about two seconds.
        for (int i = 0; i < 200 && text.empty(); ++i) {
            usleep(10000);
            text = orve_test::read_file(report);
        }
        return text;
    };
    mkdir(path("log").c_str(), 0700);
    // The mask 3591 (07007) keeps only its permission bits in the system: 007.
    EXPECT_EQ(start_daemon(path("log"), path("daemon.txt")), path("log") + " 7 1\n");

    // A log directory of 256 characters whose first 255 name a real directory: the daemon
    // does not go there, it stays where it was started.
    const std::string cut = dir_ + "/" + std::string(255 - dir_.size() - 1, 'l');
    // For a dir_ of 20 characters the name is 234 letters long: 20 + 1 + 234 = 255.
    ASSERT_EQ(mkdir(cut.c_str(), 0700), 0);
    char here[512] = {};
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(start_daemon(cut, path("daemon2.txt")), cut + " 7 1\n") << "the control case";
    // Cutting this path to 255 characters would give the existing directory, and the daemon would
    // report cut instead of here.
    EXPECT_EQ(start_daemon(cut + "x", path("daemon3.txt")), std::string(here) + " 7 1\n");
}

TEST_F(OsMsg, LocaleTexts) {
    EXPECT_STREQ(os_locale_asciz("plain", 3), "plain");
    // Only id 3 has a replacement; a null result makes the caller's own text come back.
    os_environment.locale_switch = [](int id) -> const char * {
        return id == 3 ? "local" : nullptr;
    };
    EXPECT_STREQ(os_locale_asciz("plain", 3), "local");
    EXPECT_STREQ(os_locale_asciz("plain", 4), "plain");
    EXPECT_STREQ(os_locale_asciz("plain", 0), "plain");
    vstring t;
    orve::cs_sets(&t, "plain");
    EXPECT_EQ(str(*os_locale_pstring(&t, 3)), "local");
    // Compares addresses: without a replacement the same vstring is returned, not a copy.
    EXPECT_EQ(os_locale_pstring(&t, 4), &t);
}

} // namespace
