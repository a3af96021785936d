// What a wrong configuration makes the library say, seen by a program of nothing but the public
// start-up and queue calls (first_hour_c.c, run as its own process with no fatal handler): each
// text names the file, the line or the channel to mend and the system's reason, and a fatal
// stop reaches standard error.
#include "first_hour_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class FirstHourTest : public api_test::FirstHourFixture {
  protected:
    FirstHourTest() : FirstHourFixture(ORVE_FIRST_HOUR_PROGRAM, false) {}

    static int count(const std::string &text, const std::string &part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(FirstHourTest, WorkingSetUpQueuesAndDequeues) {
    write_lines(tailor_lines());
    run_result r = run({"enqueue", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(queued("tcp_relay"), 1);
    r = run({"dequeue", "tcp_relay"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("messages: 1\n"), std::string::npos) << r.out;
}

// A line without "=" (a description wrapped onto a line of its own) stops the start-up: the
// text on standard error names the tailor file, the line number and the line.
TEST_F(FirstHourTest, RefusedTailorLineNamesFileLineAndText) {
    std::vector<std::string> lines = tailor_lines();
    const std::string wrapped = "                  charsubs.txt, charsets_ps.txt, countries.txt,";
    lines.insert(lines.begin() + 5, wrapped); // after ORVE_TABLE, the fifth line
    write_lines(lines);
    const run_result r = run({"init"});
    EXPECT_EQ(r.status, EXIT_FAILURE) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "QOVAinitialize does not return";
    EXPECT_EQ(r.err, "orve_first_hour: Fatal error reading tailor options: tailor file " +
                         tailor_file_ + ", line 6: no \"=\" in \"" + wrapped + "\"\n");
}

// No tailor file to read: the start-up's text says first which file was looked for, why it
// could not be read and how it was chosen, before what it then missed.
TEST_F(FirstHourTest, UnreadTailorFileSaysWhichAndWhy) {
    const std::string dir = path("conf");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string file, how, reason;
    } cases[] = {
        {"missing, named by ORVE_TAILOR", {"ORVE_TAILOR=" + path("none")}, path("none"),
         "named by ORVE_TAILOR", "No such file or directory"},
        {"a directory, named by ORVE_TAILOR", {"ORVE_TAILOR=" + dir}, dir, "named by ORVE_TAILOR",
         "Is a directory"},
        {"missing in CONFIGROOT", {"CONFIGROOT=" + dir}, dir + "/orve_tailor",
         "in the directory CONFIGROOT names", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run({"init"}, c.env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The tailor file comes first, then what the start-up missed without it.
        const std::string text = ": tailor file " + c.file + " cannot be read: " + c.reason +
                                 " (" + c.how + "); error initializing ch_ facility: ";
        EXPECT_EQ(r.out.rfind("initialize: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    }
}

TEST_F(FirstHourTest, UnreadableOptionFileNamesItAndTheReason) {
    const std::string loop = mta_ + "/option.dat";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    write_lines(tailor_lines("ORVE_OPTION_FILE", loop));
    const run_result r = run({"init"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(": cannot open existing ORVE option file " + loop +
                         ": Too many levels of symbolic links\n"),
              std::string::npos)
        << r.out;
}

// A notification-text directory without its texts would send notices with an empty text part:
// the start-up refuses it, naming the file and ORVE_LANG, and nothing is queued.
TEST_F(FirstHourTest, EmptyNotificationTextDirectoryNamesTheMissingText) {
    const std::string lang = mta_ + "/lang";
    ASSERT_EQ(mkdir(lang.c_str(), 0700), 0);
    for (const std::string &value : {lang, lang + "/"}) {
        SCOPED_TRACE(value);
        write_lines(tailor_lines("ORVE_LANG", value));
        const run_result r = run({"enqueue", "1"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(": cannot read the notification text " + lang +
                             "/return_prefix.txt: No such file or directory (ORVE_LANG:return_prefix.txt)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(queued("tcp_relay"), 0);
    }
}

// A channel program whose channel, or whose queue cache, is not there is told so at the start of
// its dequeue instead of finding an empty queue for ever.
TEST_F(FirstHourTest, DequeueStartNamesWhatIsMissing) {
    const std::string no_options = mta_ + "/no_option.dat";
    const struct {
        const char *name;
        std::vector<std::string> lines;
        const char *channel;
        std::string text;
    } cases[] = {
        {"a channel the configuration lacks", tailor_lines(), "tcp_relax",
         "dequeue: ORVE__NOCHANNEL, cannot find channel: the configuration has no channel "
         "tcp_relax\n"},
        {"no option file: the job controller of the default mode",
         tailor_lines("ORVE_OPTION_FILE", no_options), "tcp_relay",
         ": cannot reach the job controller: cannot read " + share_ +
             "/charset/job_controller.cnf: No such file or directory (the queue cache of "
             "QUEUE_CACHE_MODE=2, the default; 1 reads the queue directories)\n"},
        {"mode 1 without the channel's queue directory",
         tailor_lines("ORVE_QUEUE", mta_ + "/elsewhere/"), "l",
         ": cannot open the queue directory " + mta_ + "/elsewhere/l/ of channel l: No such file "
         "or directory (QUEUE_CACHE_MODE=1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_lines(c.lines);
        const run_result r = run({"dequeue", c.channel});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("initialize: ok\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("messages:"), std::string::npos) << r.out;
    }
}

// A message log that cannot be opened loses its records, but the messages still go into the
// queue: the first failure of the process is reported once, on standard error and as the
// failure text, and the calls succeed.
TEST_F(FirstHourTest, UnwritableMessageLogIsReportedOnceAndMailFlows) {
    const std::string log = mta_ + "/nolog/mail.log";
    write_lines(tailor_lines("ORVE_PRIMARY_LOG", log));
    const run_result r = run({"enqueue", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(queued("tcp_relay"), 2);
    const std::string text =
        "cannot open the message log " + log + ": No such file or directory; its records are lost";
    EXPECT_EQ(r.err, "orve_first_hour: " + text + "\n");
    EXPECT_EQ(count(r.out, "enqueue: ok\n"), 2) << r.out;
    EXPECT_NE(r.out.find("text: " + text + "\n"), std::string::npos) << r.out;
}

} // namespace
