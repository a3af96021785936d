/* smtp_server_bench.cpp - inbound SMTP throughput: Postfix's smtp-source sends 20000 messages
 * of 1 KiB over 10 parallel sessions (-s 10 -m 20000 -l 1024) to each server, in one run:
 *   SyncLimit     the fsync limit F: one thread writing 1 KiB and fdatasync, per second;
 *   SmtpSink      Postfix's smtp-sink, which stores nothing (the protocol's ceiling);
 *   Postfix       a Postfix of its own configuration directory, queue on the same file
 *                 system, every message discarded, no chroot (root only; skipped otherwise);
 *   Orve          the library's server (the tests' loopback listener, one thread per session,
 *                 queue files written and synced with mm_fsync on).
 * Every row reports messages per second; the Orve row adds the ratios "vs_postfix" and
 * "vs_sync_limit" (targets: at least 1.5 and at least 1 / 1.3). On tmpfs the sync figures mean
 * nothing and the ratio against F is left out.
 *
 * The work directory is under $ORVE_BENCH_DIR, else /var/tmp (a real disk on most machines).
 */
#include "smtp_bench_setup.h"

#include "support/peer_process.h"
#include "support/smtp_listener.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/magic.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int SESSIONS = 10;
constexpr int MESSAGES = 20000;


std::string find_tool(const std::string &name) {
    std::string p = orve_test::find_program(name);
    if (p.empty() && access(("/usr/sbin/" + name).c_str(), X_OK) == 0) p = "/usr/sbin/" + name;
    return p;
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

using smtp_bench::write_file;

struct work : smtp_bench::setup {
    double sync_rate = 0, postfix_rate = 0;
    work() : setup("orve_smtp_bench") {}
};

work &w() {
    static work x;
    return x;
}

// One smtp-source run against the port; false when it failed.
bool source_run(int port, std::string *out) {
    const std::string src = find_tool("smtp-source");
    return orve_test::run_command({src, "-s", std::to_string(SESSIONS), "-m", std::to_string(MESSAGES), "-l", "1024",
                                   "-f", "joe@local.example", "-t", "a@x.test", "127.0.0.1:" + std::to_string(port)},
                                  out) == 0;
}

void report(benchmark::State &state, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = MESSAGES / seconds;
}

void SyncLimit(benchmark::State &state) {
    if (!w().error.empty()) return state.SkipWithError(w().error.c_str());
    const std::string path = w().dir + "/sync_limit";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char block[1024];
    std::memset(block, 'x', sizeof block);
    constexpr int N = 500;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < N; ++i) {
            if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0)
                return state.SkipWithError("write or fdatasync failed");
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        w().sync_rate = N / s;
        state.counters["syncs_per_s"] = w().sync_rate;
    }
    close(fd);
    unlink(path.c_str());
}

void SmtpSink(benchmark::State &state) {
    if (find_tool("smtp-sink").empty() || find_tool("smtp-source").empty())
        return state.SkipWithError("no smtp-sink or smtp-source (Postfix)");
    for (auto _ : state) {
        const int port = free_port();
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string sink = find_tool("smtp-sink");
            const std::string where = "127.0.0.1:" + std::to_string(port);
            if (geteuid() == 0)
                execl(sink.c_str(), sink.c_str(), "-u", "nobody", where.c_str(), "256", nullptr);
            else
                execl(sink.c_str(), sink.c_str(), where.c_str(), "256", nullptr);
            _exit(127);
        }
        orve_test::wait_until([&] {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
            return up;
        }, 5000);
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = source_run(port, &out);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (!ok) return state.SkipWithError(("smtp-source: " + out).c_str());
        report(state, s);
    }
}

// A private Postfix: its own configuration directory and queue, every message discarded.
struct postfix_instance {
    std::string conf, queue, error;
    int port = 0;
    bool started = false;
    postfix_instance() {
        if (geteuid() != 0) {
            error = "Postfix needs root to start its master";
            return;
        }
        if (find_tool("postfix").empty()) {
            error = "no postfix";
            return;
        }
        conf = w().dir + "/postfix";
        queue = w().dir + "/postfix_queue";
        // Postfix's daemons run as its own user: they pass through the work directory.
        chmod(w().dir.c_str(), 0711);
        mkdir(conf.c_str(), 0755);
        mkdir(queue.c_str(), 0755);
        mkdir((queue + "_data").c_str(), 0700);
        std::system(("chown postfix '" + queue + "_data'").c_str());
        port = free_port();
        write_file(conf + "/main.cf",
                   "compatibility_level = 3.6\n"
                   "queue_directory = " + queue + "\n"
                   "data_directory = " + queue + "_data\n"
                   "command_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
                   "mail_owner = postfix\nsetgid_group = postdrop\n"
                   "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmyhostname = mx.test\n"
                   "mydestination =\nrelay_domains = x.test\nmynetworks = 127.0.0.0/8\n"
                   "default_transport = discard\nrelay_transport = discard\nlocal_transport = discard\n"
                   "smtpd_relay_restrictions = permit_mynetworks, reject\n"
                   "maillog_file = " + w().dir + "/postfix.log\nmaillog_file_prefixes = " + w().dir + "\n"
                   "smtpd_client_connection_count_limit = 0\nsmtpd_client_connection_rate_limit = 0\n"
                   "default_process_limit = 100\nalias_maps =\nalias_database =\n");
        write_file(conf + "/master.cf",
                   "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
                   "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\n"
                   "qmgr unix n - n 300 1 qmgr\ntlsmgr unix - - n 1000? 1 tlsmgr\n"
                   "rewrite unix - - n - - trivial-rewrite\nbounce unix - - n - 0 bounce\n"
                   "defer unix - - n - 0 bounce\ntrace unix - - n - 0 bounce\nverify unix - - n - 1 verify\n"
                   "flush unix n - n 1000? 0 flush\nproxymap unix - - n - - proxymap\n"
                   "smtp unix - - n - - smtp\nshowq unix n - n - - showq\nerror unix - - n - - error\n"
                   "retry unix - - n - - error\ndiscard unix - - n - - discard\n"
                   "anvil unix - - n - 1 anvil\nscache unix - - n - 1 scache\n"
                   "postlog unix-dgram n - n - 1 postlogd\n");
        std::string out;
        if (orve_test::run_command({find_tool("postfix"), "-c", conf, "start"}, &out) != 0) {
            std::ifstream log(w().dir + "/postfix.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            error = "postfix start: " + out + text.substr(text.size() > 400 ? text.size() - 400 : 0);
            return;
        }
        started = true;
    }
    ~postfix_instance() {
        if (started) {
            std::string out;
            orve_test::run_command({find_tool("postfix"), "-c", conf, "stop"}, &out);
        }
    }
};

void Postfix(benchmark::State &state) {
    if (find_tool("smtp-source").empty()) return state.SkipWithError("no smtp-source (Postfix)");
    postfix_instance pf;
    if (!pf.error.empty()) return state.SkipWithError(pf.error.c_str());
    orve_test::wait_until([&] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(pf.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return up;
    }, 10000);
    for (auto _ : state) {
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = source_run(pf.port, &out);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) return state.SkipWithError(("smtp-source against Postfix: " + out).c_str());
        report(state, s);
        w().postfix_rate = MESSAGES / s;
    }
}

void Orve(benchmark::State &state) {
    if (!w().error.empty()) return state.SkipWithError(w().error.c_str());
    if (find_tool("smtp-source").empty()) return state.SkipWithError("no smtp-source (Postfix)");
    for (auto _ : state) {
        w().clear_queue();
        orve_test::smtp_listener l(w().ctx, &w().channel);
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = source_run(l.port(), &out);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        l.stop();
        if (!ok) return state.SkipWithError(("smtp-source: " + out).c_str());
        report(state, s);
        const double rate = MESSAGES / s;
        if (w().postfix_rate > 0) state.counters["vs_postfix"] = rate / w().postfix_rate;
        if (w().sync_rate > 0 && !w().tmpfs) state.counters["vs_sync_limit"] = rate / w().sync_rate;
    }
}

BENCHMARK(SyncLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SmtpSink)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Postfix)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Orve)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
