/* first_hour_fixture.h - a new user's first hour with the library, for the tests that run a small
 * C program of nothing but public calls as its own process: an MTA directory of its own (queue
 * directories, logs, database directory), a tailor file over the sample configuration
 * (examples/config), and a run of the program with a plain environment whose standard output
 * and standard error are kept. A program that reports on descriptor 3 also starts in an empty
 * working directory of its own, so that its standard output, standard error and that directory
 * hold only what the library made.
 */
#ifndef ORVE_TEST_API_FIRST_HOUR_FIXTURE_H
#define ORVE_TEST_API_FIRST_HOUR_FIXTURE_H

#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace api_test {

class FirstHourFixture : public orve_test::TempDirTest {
  protected:
    struct run_result {
        int status;
        std::string out, err, report;
    };

    // `program` is the file run; `report_on_3` says that it writes its own report on
    // descriptor 3 (kept as run_result::report) and starts in the empty directory cwd_.
    FirstHourFixture(const char *program, bool report_on_3)
        : program_(program), report_on_3_(report_on_3) {}

    void SetUp() override {
        TempDirTest::SetUp();
        mta_ = path("mta");
        for (const char *d :
             {"", "/queue", "/queue/l", "/queue/tcp_relay", "/queue/tcp_local", "/log", "/dbtmp"})
            ASSERT_EQ(mkdir((mta_ + d).c_str(), 0700), 0) << d;
        if (report_on_3_) {
            cwd_ = path("cwd");
            ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
        }
        share_ = std::string(ORVE_SOURCE_DIR) + "/examples/config";
        tailor_file_ = mta_ + "/orve_tailor";
    }

    // The tailor entries of a working set-up over the sample configuration, in file order.
    std::vector<std::pair<std::string, std::string>> tailor_entries() const {
        return {{"ORVE_CONFIG_FILE", share_ + "/main.cnf"},
                {"ORVE_OPTION_FILE", share_ + "/option.dat"},
                {"ORVE_ALIAS_FILE", share_ + "/aliases"},
                {"ORVE_MAPPING_FILE", share_ + "/mappings"},
                {"ORVE_TABLE", share_ + "/charset/"},
                {"ORVE_NAME_CONTENT_FILE", share_ + "/charset/names.txt"},
                {"ORVE_LANG", std::string(ORVE_SOURCE_DIR) + "/lang/"},
                {"ORVE_QUEUE", mta_ + "/queue/"},
                {"ORVE_TMP", mta_ + "/"},
                {"ORVE_LOG", mta_ + "/log/"},
                {"ORVE_PRIMARY_LOG", mta_ + "/log/mail.log"},
                {"ORVE_PRIMARY_CONNECTION_LOG", mta_ + "/log/connection.log"},
                {"ORVE_DB_TMP", mta_ + "/dbtmp/"}};
    }
    // The tailor lines of the working set-up, `name` given `value` when it is one of them.
    std::vector<std::string> tailor_lines(const std::string &name = "",
                                          const std::string &value = "") const {
        std::vector<std::string> lines;
        for (const auto &[n, v] : tailor_entries())
            lines.push_back(n + "=" + (!name.empty() && n == name ? value : v));
        return lines;
    }
    void write_lines(const std::vector<std::string> &lines) const {
        std::string text;
        for (const std::string &l : lines) text += l + "\n";
        orve_test::write_file(tailor_file_, text);
    }

    // Runs the program with a plain environment: `env` on top of PATH and the sanitizer options.
    run_result run(const std::vector<std::string> &args, std::vector<std::string> env) const {
        const std::string out = path("stdout"), err = path("stderr"), report = path("report");
        env.push_back("PATH=/usr/bin:/bin");
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "HOME"})
            if (const char *v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        const int status = orve_test::run_in_child([&] {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) return 126;
            if (report_on_3_) {
                const int r = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (r < 0 || dup2(r, 3) < 0 || chdir(cwd_.c_str()) != 0) return 126;
            }
            std::vector<char *> envp, argv;
            for (std::string &s : env) envp.push_back(s.data());
            envp.push_back(nullptr);
            std::string prog = program_;
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (std::string &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execve(prog.c_str(), argv.data(), envp.data());
            return 127;
        });
        return {status, orve_test::read_file(out), orve_test::read_file(err),
                report_on_3_ ? orve_test::read_file(report) : std::string()};
    }
    // Runs the program with the tailor file.
    run_result run(const std::vector<std::string> &args) const {
        return run(args, {"ORVE_TAILOR=" + tailor_file_});
    }

    // The number of names in `dir` that do not start with a dot.
    static int entries(const std::string &dir) {
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    }
    int queued(const std::string &channel) const { return entries(mta_ + "/queue/" + channel); }

    std::string mta_, cwd_, share_, tailor_file_;

  private:
    const char *program_;
    bool report_on_3_;
};

} // namespace api_test

#endif
