// What a new user's first messages make the library say, seen by a program of nothing but the
// public start-up, submission and queue calls (first_messages_c.c, run as its own process in an
// empty working directory, with no fatal handler). The program reports on descriptor 3, so its
// standard output and standard error hold only what the library wrote there: standard output
// stays empty, a trouble is said once on standard error with what to mend, and nothing is made
// in the working directory. The sample configuration is the one installed (examples/config).
#include "first_hour_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class FirstMessagesTest : public api_test::FirstHourFixture {
  protected:
    FirstMessagesTest() : FirstHourFixture(ORVE_FIRST_MESSAGES_PROGRAM, true) {}

    // What the library says on standard error: the program's name and the text.
    static std::string said(const std::string &text) {
        return "orve_first_messages: " + text + "\n";
    }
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
