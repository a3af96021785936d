// What a mistake in the set-up makes the library say, seen by a program of nothing but the
// public start-up and submission calls (setup_mistakes_c.c) run as its own process in a
// working directory of its own: each text names what to mend, the status says the call failed
// (or the call succeeds and a note says where files went), the library writes nothing to
// standard output, and no file appears in the working directory that no text announced.
#include "first_hour_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class SetupMistakesTest : public api_test::FirstHourFixture {
  protected:
    SetupMistakesTest() : FirstHourFixture(ORVE_SETUP_MISTAKES_PROGRAM, true) {}

    void SetUp() override {
        FirstHourFixture::SetUp();
        entries_ = tailor_entries();
    }

    // The tailor file of a working set-up, with `name` set to `value` (a new name is added),
    // or left out when `value` is null; `line` in place of the entry when given.
    void write_tailor_with(const std::string &name, const char *value, const std::string &line = "") {
        std::string text;
        bool seen = false;
        for (const auto &[n, v] : entries_) {
            if (n != name) {
                text += n + "=" + v + "\n";
                continue;
            }
            seen = true;
            if (!line.empty()) text += line + "\n";
            else if (value != nullptr) text += n + "=" + value + "\n";
        }
        if (!seen && value != nullptr) text += name + "=" + value + "\n";
        orve_test::write_file(tailor_file_, text);
    }
    // The line number an entry has in the tailor file.
    int line_of(const std::string &name) const {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == name) return static_cast<int>(i) + 1;
        return 0;
    }

    // Runs the program in its working directory with a plain environment: `env` on top of
    // ORVE_TAILOR, PATH and the sanitizer options. Standard output, standard error and the
    // program's own report (descriptor 3) are kept apart.
    run_result run(const std::vector<std::string> &args, std::vector<std::string> env = {}) const {
        if (std::none_of(env.begin(), env.end(),
                         [](const std::string &e) { return e.rfind("ORVE_TAILOR=", 0) == 0; }))
            env.push_back("ORVE_TAILOR=" + tailor_file_);
        return FirstHourFixture::run(args, std::move(env));
    }

    // The names in the program's working directory, sorted.
    std::vector<std::string> made_in_cwd() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(cwd_.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A path under the test's directory, `length` characters long, that does not exist.
    std::string long_path(size_t length) const {
        std::string dir = path("long");
        while (dir.size() + 1 < length)
            dir += "/" + std::string(std::min<size_t>(length - dir.size() - 1, 60), 'd');
        return dir;
    }

    std::vector<std::pair<std::string, std::string>> entries_;
};

// No ORVE_QUEUE: the submission is refused, naming the name and the tailor file, and nothing
// is queued under the working directory; the environment's ORVE_QUEUE is a queue directory too.
TEST_F(SetupMistakesTest, AMissingQueueDirectoryRefusesTheSubmission) {
    const std::string text =
        "ORVE_QUEUE is not in the tailor file " + tailor_file_ +
        ": nothing is queued (nor does the environment set it; a queue under each program's "
        "working directory is one that no channel program reads)";
    for (const char *misspelled : {static_cast<const char *>(nullptr), "ORVE_QUEU"}) {
        SCOPED_TRACE(misspelled != nullptr ? misspelled : "missing");
        if (misspelled != nullptr) {
            write_tailor_with("ORVE_QUEUE", nullptr, std::string(misspelled) + "=" + mta_ + "/queue/");
        } else {
            write_tailor_with("ORVE_QUEUE", nullptr);
        }
        const run_result r = run({"enqueue", "1"});
        EXPECT_EQ(r.status, 1) << r.report << r.err;
        EXPECT_EQ(r.report, "initialize: ok\nenvelope: ORVE__NO, basic NO: " + text.substr(0, 255) +
                                "\ntext: " + text.substr(0, 255) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(made_in_cwd(), std::vector<std::string>{});
        EXPECT_EQ(queued("tcp_relay"), 0);
    }
    // Set in the environment alone, it is the queue directory.
    write_tailor_with("ORVE_QUEUE", nullptr);
    const run_result r = run({"enqueue", "1"}, {"ORVE_QUEUE=" + mta_ + "/queue"});
    EXPECT_EQ(r.status, 0) << r.report << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(made_in_cwd(), std::vector<std::string>{});
    EXPECT_EQ(queued("tcp_relay"), 1);
}

// No ORVE_PRIMARY_LOG or ORVE_DB_TMP: the names resolve to themselves, so the message log or the
// database environment goes into the working directory. The mail flows; the process says so
// once, on standard error and as its failure text, and nothing else appears there.
TEST_F(SetupMistakesTest, WorkingDirectoryLogAndDatabaseAreSaidOnce) {
    const struct {
        const char *name;
        std::string note;
    } cases[] = {
        {"ORVE_PRIMARY_LOG", "the message log is written to ORVE_PRIMARY_LOG in the working directory "},
        {"ORVE_DB_TMP", "the database environment goes to ORVE_DB_TMP/ in the working directory "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_tailor_with(c.name, nullptr);
        const run_result r = run({"enqueue", "2"});
        EXPECT_EQ(r.status, 0) << r.report << r.err;
        const std::string note =
            std::string(c.name) + " is not in the tailor file " + tailor_file_ + ": " + c.note + cwd_;
        EXPECT_EQ(r.err, "orve_setup_mistakes: " + note + "\n");
        EXPECT_NE(r.report.find("enqueue: ok\nenvelope: ok\n"), std::string::npos) << r.report;
        EXPECT_NE(r.report.find("enqueue: ok\ntext: " + note + "\n"), std::string::npos) << r.report;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(made_in_cwd(), std::vector<std::string>{c.name});
        EXPECT_EQ(queued("tcp_relay"), 2);
        std::filesystem::remove_all(cwd_ + "/" + c.name);
        std::filesystem::remove_all(mta_ + "/queue/tcp_relay");
        ASSERT_EQ(mkdir((mta_ + "/queue/tcp_relay").c_str(), 0700), 0);
    }
}

// Blanks next to "=" in the tailor file would put a blank at the start of a path: the line is
// refused as a line without "=" is, with the file, the line number and what is wrong.
TEST_F(SetupMistakesTest, BlanksAroundEqualsInTheTailorFileAreRefused) {
    for (const std::string &line : {"ORVE_QUEUE = " + mta_ + "/queue/", "ORVE_QUEUE= " + mta_ + "/queue/",
                                    "ORVE_QUEUE\t=" + mta_ + "/queue/"}) {
        SCOPED_TRACE(line);
        write_tailor_with("ORVE_QUEUE", nullptr, line);
        const run_result r = run({"enqueue", "1"});
        EXPECT_EQ(r.status, EXIT_FAILURE) << r.report << r.err;
        EXPECT_EQ(r.report, "") << "QOVAinitialize does not return";
        EXPECT_EQ(r.err, "orve_setup_mistakes: Fatal error reading tailor options: tailor file " +
                             tailor_file_ + ", line " + std::to_string(line_of("ORVE_QUEUE")) +
                             ": a blank next to \"=\" in \"" + line + "\"\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(made_in_cwd(), std::vector<std::string>{});
    }
}

// A line of the option file that the reader refuses, or a number option whose value is no
// number: the start fails with the file, the line or the option, and what is wrong, under a
// status that is not "file open" (the file opened).
TEST_F(SetupMistakesTest, OptionFileMistakesNameTheFileAndWhatIsWrong) {
    const std::string options = mta_ + "/option.dat";
    const struct {
        const char *line;
        std::string text;
    } cases[] = {
        {"=5", ", line 2: no name before \"=\" in \"=5\""},
        {"QUEUE_CACHE_MODE", ", line 2: no \"=\" in \"QUEUE_CACHE_MODE\""},
        {"QUEUE_CACHE_MODE=abc", ": QUEUE_CACHE_MODE is not a number: \"abc\""},
    };
    write_tailor_with("ORVE_OPTION_FILE", options.c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        orve_test::write_file(options, "! the options\n" + std::string(c.line) + "\n");
        const run_result r = run({"init"});
        EXPECT_EQ(r.status, 1) << r.report << r.err;
        const std::string text = "ORVE option file " + options + c.text;
        EXPECT_EQ(r.report, "initialize: ORVE__NO, basic NO: " + text + "\ntext: " + text + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(made_in_cwd(), std::vector<std::string>{});
    }
}

// A main configuration file that is missing or cannot be read: its path and the reason.
TEST_F(SetupMistakesTest, AnUnreadableConfigurationFileIsNamedWithTheReason) {
    // A file that cannot be opened for another reason than its absence: a symbolic link loop.
    const std::string loop = mta_ + "/main.cnf";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const struct {
        std::string file, reason;
    } cases[] = {
        {mta_ + "/none.cnf", "No such file or directory"},
        {loop, "Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write_tailor_with("ORVE_CONFIG_FILE", c.file.c_str());
        const run_result r = run({"init"});
        EXPECT_EQ(r.status, 1) << r.report << r.err;
        const std::string text =
            "cannot open configuration file " + c.file + ": " + c.reason + " (ORVE_CONFIG_FILE)";
        EXPECT_EQ(r.report, "initialize: ORVE__FOPN, file open error: " + text + "\ntext: " + text + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(made_in_cwd(), std::vector<std::string>{});
    }
}

// A start-up text longer than the status text's 255 characters is cut at its end: the file and
// the reason come first, so that the cut takes only how the file was chosen or its logical name.
TEST_F(SetupMistakesTest, LongTextsKeepTheFileAndTheReason) {
    const std::string dir = long_path(180), tables = long_path(140);
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string kept;
    } cases[] = {
        {"a missing tailor file", {"ORVE_TAILOR=" + dir + "/orve_tailor"},
         "tailor file " + dir + "/orve_tailor cannot be read: No such file or directory (named"},
        {"a missing configuration file", {},
         "cannot open configuration file " + dir + "/main.cnf: No such file or directory ("},
        {"a character-set table", {},
         "error initializing ch_ facility: cannot open character names file " +
             tables + "/charnames.txt: No such file or directory ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept.rfind("cannot open configuration", 0) == 0) {
            write_tailor_with("ORVE_CONFIG_FILE", (dir + "/main.cnf").c_str());
        } else {
            write_tailor_with("ORVE_TABLE", (tables + "/").c_str());
        }
        const run_result r = run({"init"}, c.env);
        EXPECT_EQ(r.status, 1) << r.report << r.err;
        const size_t at = r.report.find(": " + c.kept);
        EXPECT_NE(at, std::string::npos) << r.report;
        // The text was cut: it fills the status text.
        const std::string line = r.report.substr(0, r.report.find('\n'));
        EXPECT_GE(line.size() - line.find(": ", line.find(": ") + 2) - 2, 255u) << line;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(made_in_cwd(), std::vector<std::string>{});
    }
}

} // namespace
