// Commands with and without the interpreter, command-line splitting, decimal counters, case
// folding, blank compression and the atomic swap as a spin lock.
#include "support/cs_fixtures.h"
#include "os/process.h"

#include "child_check.h"
#include "core/vstring.h"
#include "os/filemap.h"
#include "support/tailor_fixture.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

std::vector<std::string> split(const std::string &line) {
    vstring v = vs(line);
    char buf[OS_COMMAND_MAX + 1];
    char *argv[OS_COMMAND_ARGS_MAX + 1];
    int32_t argc = orve::split_command(&v, buf, argv);
    std::vector<std::string> out;
    for (int32_t i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr);
    return out;
}

using args = std::vector<std::string>;

TEST(CommandSplit, QuotingCases) {
    struct Case {
        const char *line;
        args want;
    } cases[] = {
        {"/bin/echo a b", {"/bin/echo", "a", "b"}},
        {"  /bin/echo \t a\n\nb  ", {"/bin/echo", "a", "b"}},
        // A quoted argument with blanks is one argument without its quotes.
        {"prog \"a b  c\" d", {"prog", "a b c", "d"}},
        // An unterminated quote runs to the end of the line.
        {"prog x \"open ended", {"prog", "x", "open ended"}},
        // Text right after a closing quote becomes the next argument, a quote included.
        {"prog \"q\"tail end", {"prog", "q", "tail", "end"}},
        {"prog \"q\"\"r\"", {"prog", "q", "\"r\""}},
        {"prog \"\" z", {"prog", "", "z"}},
        // Only a quote after a blank that ends a plain argument opens a quoted one: the
        // second of two quoted arguments keeps its quotes and splits at its blank.
        {"prog \"a b\" \"c d\"", {"prog", "a b", "\"c", "d\""}},
        // Quotes in the middle of a word and on the first word are ordinary characters.
        {"\"first word\" a\"b", {"\"first", "word\"", "a\"b"}},
        {"prog \"q\"   ", {"prog", "q"}},
        {"", {""}},
    };
    for (const auto &c : cases) EXPECT_EQ(split(c.line), c.want) << c.line;
}

TEST(CommandSplit, LongLinesAreCutAt256) {
    std::string line = "p";
    while (line.size() < 600) line += " x";
    auto a = split(line);
    // 256 characters: "p" and 127 times " x", and the vector never overflows.
    EXPECT_EQ(a.size(), 128u);
}

class Commands : public orve_test::TailorTest {};

TEST_F(Commands, ExecPassesTheSplitVector) {
    std::string script = path("args.sh");
    std::string out = path("out");
    orve_test::write_file(script, "printf '[%s]' \"$@\" > " + out + "\n");
    vstring cmd = vs("/bin/sh " + script + " one \"two  three\" \"four\"five");
    int32_t err = -5;
    ASSERT_EQ(os_exec_command(&cmd, &err), 0);
    // Blanks are compressed inside quotes too; a quote right after a quoted argument is text.
    EXPECT_EQ(orve_test::read_file(out), "[one][two three][\"four\"five]");
}

TEST_F(Commands, ExecWithEnvironmentReachesOnlyTheChild) {
    // The other exec tests use /bin/sh as a program; here printenv reports the child's own
    // environment: its exit status is 0 only when every name is set there.
    setenv("ORVE_EXEC_KEPT", "kept", 1);
    setenv("ORVE_EXEC_SWAP", "old", 1);
    const char *extra[] = {"ORVE_EXEC_ADDED=new", "ORVE_EXEC_SWAP=new", nullptr};
    int32_t err = 0;
    vstring cmd = vs("/usr/bin/printenv ORVE_EXEC_ADDED ORVE_EXEC_KEPT");
    EXPECT_EQ(os_exec_command_env(&cmd, extra, &err), 0);
    orve_test::write_file(path("swap.sh"), "test \"$ORVE_EXEC_SWAP\" = new\n");
    cmd = vs("/bin/sh " + path("swap.sh"));
    EXPECT_EQ(os_exec_command_env(&cmd, extra, &err), 0) << err;
    EXPECT_EQ(getenv("ORVE_EXEC_ADDED"), nullptr);
    EXPECT_STREQ(getenv("ORVE_EXEC_SWAP"), "old");
    cmd = vs("/usr/bin/printenv ORVE_EXEC_ADDED");
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    unsetenv("ORVE_EXEC_KEPT");
    unsetenv("ORVE_EXEC_SWAP");
}

TEST_F(Commands, ExecResults) {
    int32_t err = 0;
    vstring cmd = vs("/bin/sh -c \"exit 3\"");
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    EXPECT_EQ(err, 3);

    cmd = vs(path("no-such-program") + " a");
    err = 0;
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    EXPECT_EQ(err, ENOENT);

    // A file without execute permission: the child exits with EACCES.
    orve_test::write_file(path("plain"), "#!/bin/sh\n");
    cmd = vs(path("plain"));
    err = 0;
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    EXPECT_EQ(err, EACCES);

    cmd = vs("/bin/sh -c \"kill -9 $$\"");
    err = 0;
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    EXPECT_EQ(err, 128 + 9);

    cmd = vs("/bin/true");
    err = 77;
    EXPECT_EQ(os_exec_command(&cmd, &err), 0);
}

TEST_F(Commands, CopyRunsBinCpInAnyCase) {
    orve_test::write_file(path("src"), "payload\n");
    for (const char *word : {"COPY", "Cp", "copy"}) {
        std::string dst = path(std::string("dst-") + word);
        vstring cmd = vs(std::string(word) + " " + path("src") + " " + dst);
        int32_t err = 0;
        EXPECT_EQ(os_exec_command(&cmd, &err), 0) << word << " err " << err;
        EXPECT_EQ(orve_test::read_file(dst), "payload\n") << word;
    }
    // The vector's first entry stays as written.
    EXPECT_EQ(split("COPY a b"), (args{"COPY", "a", "b"}));
    // cp's own failure comes back as its exit status.
    vstring cmd = vs("cp " + path("missing") + " " + path("x"));
    int32_t err = 0;
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    EXPECT_NE(err, 0);
}

TEST_F(Commands, NowaitLeavesTheChildToTheCaller) {
    std::string marker = path("marker");
    vstring cmd = vs("/bin/sh -c \"echo done > " + marker + "; exit 4\"");
    int32_t err = 0;
    ASSERT_EQ(os_exec_command_nowait(&cmd, &err), 0);
    int status = 0;
    ASSERT_GT(wait(&status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(orve_test::read_file(marker), "done\n");

    // A program that cannot run still leaves a child that exits with the error number.
    cmd = vs(path("absent"));
    ASSERT_EQ(os_exec_command_nowait(&cmd, &err), 0);
    ASSERT_GT(wait(&status), 0);
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
}

TEST_F(Commands, SystemCommandIgnoresTheExitStatus) {
    int32_t err = 9;
    vstring cmd = vs("exit 1");
    EXPECT_EQ(os_system_command(&cmd, &err), 0);
    EXPECT_EQ(err, 0);

    std::string out = path("sys");
    cmd = vs("echo  one   two > " + out);
    EXPECT_EQ(os_system_command(&cmd, &err), 0);
    EXPECT_EQ(orve_test::read_file(out), "one two\n");

    // The NUL-terminated form has no 256-character limit.
    std::string longer = "true" + std::string(300, ' ') + "; echo x > " + path("late");
    EXPECT_EQ(os_system_command_str(&err, longer.c_str()), 0);
    EXPECT_EQ(access(path("late").c_str(), F_OK), 0);
}

TEST_F(Commands, ExecFailureAndDebugLines) {
    capture_trace();
    vstring cmd = vs(path("absent") + " x");
    int32_t err = 0;
    EXPECT_EQ(os_exec_command(&cmd, &err), -1);
    EXPECT_NE(trace_text().find("Exit code = 2 (2) - execv() failed: No such file or directory\n"),
              std::string::npos)
        << trace_text();

    os_environment.debug = 1;
    cmd = vs("/bin/true  one \"two three\"");
    EXPECT_EQ(os_exec_command(&cmd, &err), 0);
    std::string text = trace_text();
    for (const char *want :
         {"os_exec_command /bin/true one \"two three\" running with arguments:\n", "0: /bin/true\n",
          "1: one\n", "2: two three\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

std::string exit_marker;
void mark_exit() {
    int fd = open(exit_marker.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!write(fd, "x", 1);
        close(fd);
    }
}

TEST_F(Commands, FailedChildRunsNoExitHandlerOfTheParent) {
    exit_marker = path("exit-marker");
    vstring cmd = vs(path("absent"));
    EXPECT_EQ(orve_test::run_in_child([&] {
                  std::atexit(mark_exit);
                  int32_t err = 0;
                  CHILD_EQ(os_exec_command(&cmd, &err), -1);
                  CHILD_EQ(err, ENOENT);
                  return 0; // run_in_child ends with _exit: the handler never runs here
              }),
              0);
    EXPECT_NE(access(exit_marker.c_str(), F_OK), 0);
}

// The name-lookup plug-in is loaded once per process, so each case runs in its own child.
class Plugin : public orve_test::TailorTest {
  protected:
    static vstring method(const std::string &routine) {
        return vs(std::string(ORVE_TEST_PLUGIN) + "|" + routine);
    }
    static int close_calls() {
        void *value = nullptr;
        int stat = 0;
        if (os_find_image_symbol(ORVE_TEST_PLUGIN, "orve_test_close_calls", &value, &stat) != 1)
            return -1;
        return *static_cast<int *>(value);
    }
};

TEST_F(Plugin, LookupAndClose) {
    capture_trace();
    EXPECT_EQ(orve_test::run_in_child([&] {
                  os_environment.debug = 1;
                  vstring m = method("orve_test_lookup"), arg = vs("abc"), result = vs("old");
                  CHILD_EQ(os_plugin_name_lookup(&m, &arg, &result), 7);
                  CHILD_EQ(str(result), std::string("ABC"));
                  arg = vs("overlong");
                  CHILD_EQ(os_plugin_name_lookup(&m, &arg, &result), 1);
                  CHILD_EQ(result.length, 256); // a plug-in cannot claim more than the body
                  arg = vs("negative");
                  CHILD_EQ(os_plugin_name_lookup(&m, &arg, &result), 1);
                  CHILD_EQ(result.length, 0);
                  CHILD_EQ(close_calls(), 0);
                  os_plugin_name_lookup_close(&m);
                  CHILD_EQ(close_calls(), 1);
                  return 0;
              }),
              0);
    std::string text = trace_text();
    std::string loading = "os_plugin_name_lookup: loading name lookup method " +
                          std::string(ORVE_TEST_PLUGIN) + "|orve_test_lookup\n";
    size_t first = text.find(loading);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(loading, first + 1), std::string::npos) << text; // loaded once
    EXPECT_NE(text.find("os_plugin_name_lookup_close called"), std::string::npos) << text;
}

TEST_F(Plugin, InitLoadsOnce) {
    EXPECT_EQ(orve_test::run_in_child([&] {
                  vstring m = method("orve_test_lookup"), arg = vs("x"), result{};
                  os_plugin_name_lookup_init(&m);
                  // A later, different method is not loaded: the first one stays.
                  vstring other = vs("nothing");
                  CHILD_EQ(os_plugin_name_lookup(&other, &arg, &result), 7);
                  CHILD_EQ(str(result), std::string("X"));
                  return 0;
              }),
              0);
}

TEST_F(Plugin, MethodWithoutBarLoadsNothingAndIsNotRetried) {
    EXPECT_EQ(orve_test::run_in_child([&] {
                  vstring bare = vs(ORVE_TEST_PLUGIN), arg = vs("abc"), result = vs("keep");
                  CHILD_EQ(os_plugin_name_lookup(&bare, &arg, &result), 0);
                  CHILD_EQ(str(result), std::string("keep"));
                  vstring good = method("orve_test_lookup");
                  CHILD_EQ(os_plugin_name_lookup(&good, &arg, &result), 0);
                  os_plugin_name_lookup_close(&good); // no close routine: nothing happens
                  CHILD_EQ(close_calls(), 0);
                  return 0;
              }),
              0);
}

TEST_F(Plugin, MissingRoutineIsTraced) {
    capture_trace();
    EXPECT_EQ(orve_test::run_in_child([&] {
                  os_environment.debug = 1;
                  vstring m = method("no_such_routine"), arg = vs("abc"), result{};
                  CHILD_EQ(os_plugin_name_lookup(&m, &arg, &result), 0);
                  return 0;
              }),
              0);
    std::string text = trace_text();
    EXPECT_NE(text.find("Cannot load lookup symbol no_such_routine from " +
                        std::string(ORVE_TEST_PLUGIN) + " - status = 4\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Cannot load lookup symbol no_such_routine_close from "), std::string::npos)
        << text;
}

TEST(CompressBlanks, FullWhiteSpaceClass) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"one\t\ntwo", "one two"},
        {" \v\f\r lead and  trail \r\n", "lead and trail"},
        {"", ""},
        {" \t ", ""},
        {"x", "x"},
    };
    for (const auto &c : cases) {
        vstring a = vs(c.in), b{};
        c_compress_blanks(&a, &b);
        EXPECT_EQ(str(b), c.out) << c.in;
        c_compress_blanks(&a, &a); // in place
        EXPECT_EQ(str(a), c.out) << c.in;
    }
}

TEST(Increment, DecimalCounterInPlace) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"009", "010"}, {"099", "100"}, {"999", "000"}, {"00000000", "00000001"},
        {"123", "124"}, {"19:", "200"}, // a character above '9' counts as a 9
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        os_increment(s.data(), static_cast<int32_t>(s.size()));
        EXPECT_EQ(s, c.out) << c.in;
    }
    std::string s = "59x";
    os_increment(s.data(), 2); // only the first two characters count
    EXPECT_EQ(s, "60x");
    os_increment(s.data(), 0);
    EXPECT_EQ(s, "60x");
}

TEST(LowerCase, AsciiOnly) {
    std::string s = "MiXeD \xC9T\xE9 Z";
    os_to_lower_case(s.data(), static_cast<int32_t>(s.size()) - 1);
    EXPECT_EQ(s, "mixed \xC9t\xE9 Z");
}

TEST(Swap, ReturnsTheOldValue) {
    int32_t w = 5;
    EXPECT_EQ(os_swap(&w, 7), 5);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(os_swap(&w, -1), 7);
    EXPECT_EQ(w, -1);
}

TEST(Swap, SpinLockUnderEightThreads) {
    int32_t lock = 0;
    long counter = 0; // guarded only by the spin lock
    constexpr int threads = 8, rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                while (os_swap(&lock, 1) != 0) std::this_thread::yield();
                long v = counter;
                counter = v + 1;
                EXPECT_EQ(os_swap(&lock, 0), 1);
            }
        });
    for (auto &t : pool) t.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
    EXPECT_EQ(lock, 0);
}

} // namespace
