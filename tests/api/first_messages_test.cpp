// What a new user's first messages make the library say, seen by a program of nothing but the
// public start-up, submission and queue calls (first_messages_c.c, run as its own process in an
// empty working directory, with no fatal handler). The program reports on descriptor 3, so its
// standard output and standard error hold only what the library wrote there: standard output
// stays empty, a trouble is said once on standard error with what to mend, and nothing is made
// in the working directory. The sample configuration is the one installed (examples/config).
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct run_result {
    int status;
    std::string report, out, err;
};

class FirstMessagesTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        mta_ = path("mta");
        for (const char *d :
             {"", "/queue", "/queue/l", "/queue/tcp_relay", "/queue/tcp_local", "/log", "/dbtmp"})
            ASSERT_EQ(mkdir((mta_ + d).c_str(), 0700), 0) << d;
        cwd_ = path("cwd");
        ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
        share_ = std::string(ORVE_SOURCE_DIR) + "/examples/config";
        tailor_file_ = mta_ + "/orve_tailor";
    }

    // The tailor lines of a working set-up over the sample configuration, `name` given `value`
    // when it is one of them.
    std::vector<std::string> tailor_lines(const std::string &name = "",
                                          const std::string &value = "") const {
        std::vector<std::string> lines = {"ORVE_CONFIG_FILE=" + share_ + "/main.cnf",
                                          "ORVE_OPTION_FILE=" + share_ + "/option.dat",
                                          "ORVE_ALIAS_FILE=" + share_ + "/aliases",
                                          "ORVE_MAPPING_FILE=" + share_ + "/mappings",
                                          "ORVE_TABLE=" + share_ + "/charset/",
                                          "ORVE_NAME_CONTENT_FILE=" + share_ + "/charset/names.txt",
                                          "ORVE_LANG=" + std::string(ORVE_SOURCE_DIR) + "/lang/",
                                          "ORVE_QUEUE=" + mta_ + "/queue/",
                                          "ORVE_TMP=" + mta_ + "/",
                                          "ORVE_LOG=" + mta_ + "/log/",
                                          "ORVE_PRIMARY_LOG=" + mta_ + "/log/mail.log",
                                          "ORVE_PRIMARY_CONNECTION_LOG=" + mta_ +
                                              "/log/connection.log",
                                          "ORVE_DB_TMP=" + mta_ + "/dbtmp/"};
        for (std::string &l : lines)
            if (!name.empty() && l.rfind(name + "=", 0) == 0) l = name + "=" + value;
        return lines;
    }
    void write_lines(const std::vector<std::string> &lines) const {
        std::string text;
        for (const std::string &l : lines) text += l + "\n";
        orve_test::write_file(tailor_file_, text);
    }

    // Runs the program in the empty working directory with a plain environment: ORVE_TAILOR,
    // PATH and the sanitizer options.
    run_result run(const std::vector<std::string> &args) const {
        const std::string report = path("report"), out = path("stdout"), err = path("stderr");
        std::vector<std::string> env = {"ORVE_TAILOR=" + tailor_file_, "PATH=/usr/bin:/bin"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "HOME"})
            if (const char *v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        const int status = orve_test::run_in_child([&] {
            const int r = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (r < 0 || o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(r, 3) < 0 ||
                chdir(cwd_.c_str()) != 0)
                return 126;
            std::vector<char *> envp, argv;
            for (std::string &s : env) envp.push_back(s.data());
            envp.push_back(nullptr);
            std::string prog = ORVE_FIRST_MESSAGES_PROGRAM;
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (std::string &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execve(prog.c_str(), argv.data(), envp.data());
            return 127;
        });
        return {status, orve_test::read_file(report), orve_test::read_file(out),
                orve_test::read_file(err)};
    }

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
    // What the library says on standard error: the program's name and the text.
    static std::string said(const std::string &text) {
        return "orve_first_messages: " + text + "\n";
    }

    std::string mta_, cwd_, share_, tailor_file_;
};

#define EXPECT_QUIET_START(r)                                                                      \
    do {                                                                                           \
        EXPECT_EQ((r).out, "") << "the library wrote on the program's standard output";            \
        EXPECT_EQ(entries(cwd_), 0) << "a file was made in the working directory";                 \
    } while (0)

// The message ends before any recipient was added: the enqueue says so through the message
// handle (null once the call ended it), and nothing is queued.
TEST_F(FirstMessagesTest, AMessageWithoutRecipientSaysSo) {
    write_lines(tailor_lines());
    const run_result r = run({"enqueue", "1"});
    EXPECT_EQ(r.status, 1) << r.report << r.err;
    EXPECT_NE(r.report.find("enqueue: ORVE__NOOP, no operation: the message has no recipient: "
                            "QOVAaddRecipient was not called before QOVAenqueueMessage; nothing "
                            "was queued\n"),
              std::string::npos)
        << r.report;
    EXPECT_EQ(r.err, "");
    EXPECT_QUIET_START(r);
    EXPECT_EQ(queued("tcp_relay") + queued("l"), 0);
}

// A trouble the library meets on the way while mail still flows is said once, on standard error
// and with what to mend, however many calls meet it; standard output gets nothing.
TEST_F(FirstMessagesTest, TroubleIsSaidOnceOnStandardErrorAndNeverOnStandardOutput) {
    const std::string no_db = mta_ + "/none/dbtmp/";
    const std::string options = mta_ + "/option.dat";
    orve_test::write_file(options, "QUEUE_CACHE_MODE=0\n");
    const struct {
        const char *name;
        std::vector<std::string> lines;
        std::string text;
    } cases[] = {
        {"a database directory that cannot be made", tailor_lines("ORVE_DB_TMP", no_db),
         "cannot make the database directory " + no_db + " (ORVE_DB_TMP, tailor file " +
             tailor_file_ + "): No such file or directory; database lookups fail"},
        {"no job controller to wake", tailor_lines("ORVE_OPTION_FILE", options),
         "cannot wake the job controller: ORVE_JBC_SERVICE (host:port) is not defined (tailor "
         "file " +
             tailor_file_ + ")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_lines(c.lines);
        const run_result r = run({"enqueue", "3", "bob@relay.example"});
        EXPECT_EQ(r.status, 0) << r.report << r.err;
        EXPECT_EQ(r.err, said(c.text));
        EXPECT_QUIET_START(r);
        EXPECT_EQ(queued("tcp_relay"), 3);
        for (const char *channel : {"tcp_relay", "l"}) {
            const std::string dir = mta_ + "/queue/" + channel;
            if (DIR *d = opendir(dir.c_str())) {
                while (dirent *e = readdir(d))
                    if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
                closedir(d);
            }
        }
    }
}

// The sample sends relay.example and every name under it to tcp_relay, whose program then
// takes each message with its recipient as it was given.
TEST_F(FirstMessagesTest, TheSampleRoutesRelayExampleAndItsSubdomainsToTcpRelay) {
    write_lines(tailor_lines());
    for (const char *to : {"bob@relay.example", "bob@x.relay.example", "bob@a.b.relay.example"}) {
        SCOPED_TRACE(to);
        run_result r = run({"enqueue", "1", to});
        EXPECT_EQ(r.status, 0) << r.report << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_QUIET_START(r);
        EXPECT_EQ(queued("tcp_relay"), 1);
        r = run({"dequeue", "tcp_relay"});
        EXPECT_EQ(r.status, 0) << r.report << r.err;
        EXPECT_NE(r.report.find("recipient: " + std::string(to) + " (rfc822;" + to +
                                ")\nmessage end: ok\n"
                                "messages: 1\n"),
                  std::string::npos)
            << r.report;
        EXPECT_EQ(r.err, "");
        EXPECT_QUIET_START(r);
        EXPECT_EQ(queued("tcp_relay"), 0);
    }
}

} // namespace
