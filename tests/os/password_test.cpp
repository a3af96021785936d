// The password prompt: line editing and the buffer cap over a pipe (no terminal, so no mode or
// handler may change), and over a pseudo-terminal that is the controlling terminal of a forked
// child: echo off while reading and back afterwards, also when an interrupt ends the program.
#include "support/orve_test.h"

#include "os/password.h"

#include "pty_pair.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

class Password : public orve_test::TempDirTest {};

struct prompt_result {
    int status;         // the child's exit status: the prompt's result + 10, or a failure code
    std::string line;   // what it stored
    std::string output; // what it wrote to standard output
};

void on_int(int) {}

// Runs the prompt in a child whose standard input is a pipe holding `input` (then closed),
// and whose standard output is a file. The child also checks that its own SIGINT handler is
// still in place afterwards.
prompt_result prompt_over_pipe(const std::string &dir, const std::string &input, int buflen) {
    const std::string out = dir + "/stdout", line = dir + "/line";
    const int rc = orve_test::run_in_child([&]() -> int {
        int p[2];
        if (pipe(p) != 0) return 1;
        if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return 2;
        close(p[1]);
        dup2(p[0], STDIN_FILENO);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0) return 3;
        fflush(stdout);
        dup2(o, STDOUT_FILENO);
        signal(SIGINT, on_int);
        std::string buf(static_cast<size_t>(buflen), 'Z');
        const int n = os_get_password(buf.data(), buflen, "Password: ", 10);
        if (n < 0 || n >= buflen || buf[static_cast<size_t>(n)] != '\0') return 4;
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != on_int) return 5;
        orve_test::write_file(line, buf.substr(0, static_cast<size_t>(n)));
        return 10 + n;
    });
    return {rc, orve_test::read_file(line), orve_test::read_file(out)};
}

TEST_F(Password, LineEditingAndTheBufferCap) {
    struct row {
        std::string input;
        int buflen;
        std::string line;
    };
    const row rows[] = {
        {"secret\n", 64, "secret"},
        {"secreX\bt\r", 64, "secret"},
        {"ab\x7f\x7f\x7f"
         "c\n",
         64, "c"}, // delete past the start removes nothing more
        {"wrong\x15right\n", 64, "right"},
        {"abcdefgh\n", 5, "abcd"},          // the rest of the line is dropped
        {"abcdefgh\x7fX\n", 5, "abcX"},     // editing still works on what was kept
        {"no line end", 64, "no line end"}, // end of input ends the line
        {"", 64, ""},
        {"first\nsecond\n", 64, "first"},
        {"x\n", 1, ""},
    };
    for (const row &r : rows) {
        const prompt_result res = prompt_over_pipe(dir_, r.input, r.buflen);
        EXPECT_EQ(res.status, 10 + static_cast<int>(r.line.size())) << r.input;
        EXPECT_EQ(res.line, r.line) << r.input;
        EXPECT_EQ(res.output, "Password: \n") << r.input;
    }
}

TEST_F(Password, AFailedPromptReadsNothing) {
    const int rc = orve_test::run_in_child([]() -> int {
        int p[2];
        if (pipe(p) != 0) return 1;
        if (write(p[1], "typed\n", 6) != 6) return 2;
        dup2(p[0], STDIN_FILENO);
        close(STDOUT_FILENO); // the prompt cannot be written
        char buf[16];
        if (os_get_password(buf, sizeof buf, "Password: ", 10) != -1) return 3;
        char c;
        return read(STDIN_FILENO, &c, 1) == 1 && c == 't' ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

// A pseudo-terminal as the controlling terminal of a child that runs the prompt.
class PasswordOnTerminal : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(pty_.open_pair());
        master_ = pty_.master;
        slave_ = pty_.slave;
        device_ = pty_.device;
    }
    void TearDown() override {
        pty_.close_pair();
        TempDirTest::TearDown();
    }
    // Forks the prompting child; it writes the line to `line` and exits 10 + its length.
    pid_t start_child() {
        fflush(nullptr);
        const std::string line = path("line");
        const std::string dev = device_;
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int fd = open(dev.c_str(), O_RDWR); // becomes the controlling terminal
            if (fd < 0) _exit(1);
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            char buf[32];
            const int n = os_get_password(buf, sizeof buf, "Password: ", 10);
            const int o = open(line.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || write(o, buf, static_cast<size_t>(n)) != n) _exit(2);
            close(o);
            _exit(10 + n);
        }
        return pid;
    }
    // Waits until the child reads with echo off; false after two seconds.
    bool wait_for_echo_off() {
        for (int i = 0; i < 2000; ++i) {
            struct termios t;
            if (tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
            usleep(1000);
        }
        return false;
    }
    std::string drain() { return pty_.received(SIZE_MAX, 200); }
    static int wait_status(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }
    bool echo_on() const {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    }

    orve_test::pty_pair pty_;
    int master_ = -1, slave_ = -1;
    std::string device_;
};

TEST_F(PasswordOnTerminal, TypedPasswordIsNotEchoedAndEchoComesBack) {
    ASSERT_TRUE(echo_on());
    const pid_t pid = start_child();
    ASSERT_TRUE(wait_for_echo_off());
    const std::string typed = "hunter\b2\r";
    ASSERT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(wait_status(pid), 10 + 6);
    EXPECT_EQ(orve_test::read_file(path("line")), "hunte2");
    const std::string seen = drain();
    EXPECT_NE(seen.find("Password: "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("hunte"), std::string::npos) << seen; // nothing typed came back
    EXPECT_TRUE(echo_on());
}

TEST_F(PasswordOnTerminal, InterruptRestoresEchoBeforeTheProgramEnds) {
    const pid_t pid = start_child();
    ASSERT_TRUE(wait_for_echo_off());
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    const char intr = static_cast<char>(t.c_cc[VINTR]);
    ASSERT_EQ(write(master_, "abc", 3), 3);
    ASSERT_EQ(write(master_, &intr, 1), 1);
    EXPECT_EQ(wait_status(pid), 128 + SIGINT); // the program's own (default) handling ran
    EXPECT_TRUE(echo_on());
}

} // namespace
