/* peer_process.cpp - fork/exec, ending by pid, free ports and directories for test servers. */
#include "support/peer_process.h"
#include "support/orve_test.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orve_test {

namespace {
// How long a server gets to end after SIGTERM before it is killed.
constexpr int STOP_GRACE_MS = 5000;
constexpr int POLL_STEP_MS = 5;

bool port_free(int type, int port) {
    const int s = socket(AF_INET, type, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}
} // namespace

int free_loopback_port() {
    // Port 0, left by the zeroed address, makes the kernel pick a free TCP port, which getsockname
    // then reads back. UDP has a separate port space, so the number is tried there too, and a
    // clash costs one of the 50 attempts.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int port = -1;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        close(s);
        if (port > 0 && port_free(SOCK_DGRAM, port)) return port;
    }
    return -1;
}

std::string make_suite_dir(const std::string &prefix) {
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "";
    return buf.data();
}

void remove_tree(const std::string &dir) {
    // make_suite_dir returns an empty string on failure, so a suite can pass its result here
    // unchecked.
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A positive pid only says that the fork worked. A program that cannot be executed shows up later
// as a child that ended with status 127.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Append mode keeps the output of earlier attempts when a caller retries with the same log.
    // The descriptor itself closes on exec, but the copies dup2 makes at 1 and 2 do not inherit
    // that flag and stay open.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    // A server in its own process group is not hit by signals meant for the test.
    setpgid(0, 0);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and static destructors copied from the test process.
    _exit(127);
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    int status;
    // Zero means a child still running. The pid itself (just reaped) or -1 (already reaped, or not
    // a child of ours) both give false.
    return waitpid(pid, &status, WNOHANG) == 0;
}

void stop_process(pid_t pid) {
    if (pid <= 0) return;
    int status;
    // Once reaped, a pid may be reused by the system, so no signal is sent unless the child is
    // known to be running still.
    if (waitpid(pid, &status, WNOHANG) != 0) return;
    kill(pid, SIGTERM);
    // The poll itself reaps the child, so a further waitpid is needed only after SIGKILL.
    const bool ended = wait_until([pid] {
        int st;
        return waitpid(pid, &st, WNOHANG) != 0;
    }, STOP_GRACE_MS);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

bool wait_until(const std::function<bool()> &ready, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before the deadline, so ready() runs at least once even with ms at 0, and once
        // more after the last sleep.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS));
    }
}

int run_command(const std::vector<std::string> &argv, std::string *out) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held this write end, read would never report end of file.
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    // The pipe is drained before waiting for the child, which would otherwise block once its
    // output filled the pipe.
    for (;;) {
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) *out = text;
    // A child killed by SIGKILL (9) gives 137; a program that could not be executed gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string find_program(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string d =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty PATH elements are skipped, not taken as the current directory.
        if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return d + "/" + program;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

bool tcp_port_listening(int port) {
    std::string out;
    // The colon and trailing space delimit the number: ':25 ' does not match a line with :2525.
    // The pipeline's status is grep's, so without ss the answer is false.
    return run_command({"/bin/sh", "-c", "ss -ltn 2>/dev/null | grep -q ':" + std::to_string(port) + " '"}, &out) ==
           0;
}

pid_t start_smtp_sink(const std::string &sink, const std::vector<std::string> &options, const std::string &dump,
                      const std::string &host, const std::string &log, int *port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = free_loopback_port();
        std::vector<std::string> argv = {sink};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
        argv.insert(argv.end(), {"-D", dump});
        argv.insert(argv.end(), options.begin(), options.end());
        // The address and the backlog are positional, so they follow all the options.
        argv.insert(argv.end(), {host + ":" + std::to_string(*port), "10"});
        const pid_t pid = spawn_process(argv, log);
        if (pid > 0 && wait_until([&] { return tcp_port_listening(*port); }, 3000)) return pid;
        // Ends and reaps the failed attempt before another port is tried.
        if (pid > 0) stop_process(pid);
    }
    return -1;
}

pid_t start_ready_peer(const std::vector<std::string> &program, const std::vector<std::string> &arguments,
                       const std::string &log, int *port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = free_loopback_port();
        std::vector<std::string> argv = program;
        argv.push_back(std::to_string(*port));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::error_code ec;
        std::filesystem::remove(log, ec); // no "ready" of an earlier peer
        const pid_t pid = spawn_process(argv, log);
        // The log is a regular file, so a peer with buffered stdout must flush "ready" for it to
        // be seen within the 5 seconds.
        if (pid > 0 && wait_until([&] { return read_file(log).find("ready") != std::string::npos; }, 5000))
            return pid;
        if (pid > 0) stop_process(pid);
    }
    // *port still holds the last port tried here, so callers must go by the pid.
    return -1;
}

} // namespace orve_test
