/* smtp_bench_postfix.h - the reference peers of the SMTP server benches: Postfix's tools by
 * name, a free loopback port, and a private Postfix (its own configuration directory and queue
 * under the bench's work directory, smtpd on 127.0.0.1, every message discarded, no chroot).
 *
 *   find_tool(name)            the program on PATH or in /usr/sbin; empty when absent
 *   free_port()                a loopback TCP port that was free a moment ago
 *   wait_for_port(port, ms)    true once a connect to 127.0.0.1:port succeeds
 *   start_sink(port, dump)     smtp-sink on the port (dumping to dump when not empty); its pid
 *   source_run(port, s, m, out)  smtp-source: m messages of 1 KiB over s sessions
 *   sink_only_seconds(s, m, out) the same into a fresh smtp-sink: its seconds, -1 on failure
 *   postfix pf(dir, extra)     started (pf.port) unless pf.error says why not: root only;
 *                              `extra` adds main.cf lines (destinations, smtpd settings)
 */
#ifndef ORVE_BENCH_SMTP_BENCH_POSTFIX_H
#define ORVE_BENCH_SMTP_BENCH_POSTFIX_H

#include "support/peer_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace smtp_bench {

inline std::string find_tool(const std::string &name) {
    std::string p = orve_test::find_program(name);
    if (p.empty() && access(("/usr/sbin/" + name).c_str(), X_OK) == 0) p = "/usr/sbin/" + name;
    return p;
}

inline int free_port() {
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

inline bool wait_for_port(int port, int ms) {
    return orve_test::wait_until([&] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return up;
    }, ms);
}

struct postfix {
    std::string dir, conf, queue, error;
    int port = 0;
    bool started = false;
    postfix(const std::string &work, const std::string &extra) : dir(work) {
        if (geteuid() != 0) {
            error = "Postfix needs root to start its master";
            return;
        }
        if (find_tool("postfix").empty()) {
            error = "no postfix";
            return;
        }
        conf = dir + "/postfix";
        queue = dir + "/postfix_queue";
        // Postfix's daemons run as its own user: they pass through the work directory.
        chmod(dir.c_str(), 0711);
        mkdir(conf.c_str(), 0755);
        mkdir(queue.c_str(), 0755);
        mkdir((queue + "_data").c_str(), 0700);
        std::system(("chown postfix '" + queue + "_data'").c_str());
        port = free_port();
        std::ofstream(conf + "/main.cf")
            << "compatibility_level = 3.6\n"
               "queue_directory = " + queue + "\n"
               "data_directory = " + queue + "_data\n"
               "command_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
               "mail_owner = postfix\nsetgid_group = postdrop\n"
               "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmyhostname = mx.test\n"
               "mynetworks = 127.0.0.0/8\n"
               "default_transport = discard\nrelay_transport = discard\nlocal_transport = discard\n"
               "smtpd_relay_restrictions = permit_mynetworks, reject\n"
               "maillog_file = " + dir + "/postfix.log\nmaillog_file_prefixes = " + dir + "\n"
               "smtpd_client_connection_count_limit = 0\nsmtpd_client_connection_rate_limit = 0\n"
               "default_process_limit = 100\nalias_maps =\nalias_database =\n" + extra;
        std::ofstream(conf + "/master.cf")
            << "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
               "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\n"
               "qmgr unix n - n 300 1 qmgr\ntlsmgr unix - - n 1000? 1 tlsmgr\n"
               "rewrite unix - - n - - trivial-rewrite\nbounce unix - - n - 0 bounce\n"
               "defer unix - - n - 0 bounce\ntrace unix - - n - 0 bounce\nverify unix - - n - 1 verify\n"
               "flush unix n - n 1000? 0 flush\nproxymap unix - - n - - proxymap\n"
               "smtp unix - - n - - smtp\nshowq unix n - n - - showq\nerror unix - - n - - error\n"
               "retry unix - - n - - error\ndiscard unix - - n - - discard\n"
               "anvil unix - - n - 1 anvil\nscache unix - - n - 1 scache\n"
               "postlog unix-dgram n - n - 1 postlogd\n";
        std::string out;
        if (orve_test::run_command({find_tool("postfix"), "-c", conf, "start"}, &out) != 0) {
            std::ifstream log(dir + "/postfix.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            error = "postfix start: " + out + text.substr(text.size() > 400 ? text.size() - 400 : 0);
            return;
        }
        started = true;
    }
    ~postfix() {
        if (started) {
            std::string out;
            orve_test::run_command({find_tool("postfix"), "-c", conf, "stop"}, &out);
        }
    }
    postfix(const postfix &) = delete;
    postfix &operator=(const postfix &) = delete;
};

// smtp-sink on the port (as nobody when we are root), dumping to `dump` when given; its pid.
inline pid_t start_sink(int port, const std::string &dump) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string sink = smtp_bench::find_tool("smtp-sink");
        const std::string where = "127.0.0.1:" + std::to_string(port);
        std::vector<const char *> argv = {sink.c_str()};
        if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
        if (!dump.empty()) argv.insert(argv.end(), {"-D", dump.c_str()});
        argv.insert(argv.end(), {where.c_str(), "256", nullptr});
        execv(sink.c_str(), const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    smtp_bench::wait_for_port(port, 5000);
    return pid;
}

// One smtp-source run against the port: `messages` messages of 1 KiB over `sessions` parallel
// sessions, from joe@local.example to a@x.test; false when it failed (its output in *out).
inline bool source_run(int port, int sessions, int messages, std::string *out) {
    return orve_test::run_command({find_tool("smtp-source"), "-s", std::to_string(sessions), "-m",
                                   std::to_string(messages), "-l", "1024", "-f", "joe@local.example", "-t", "a@x.test",
                                   "127.0.0.1:" + std::to_string(port)},
                                  out) == 0;
}

// The same run straight into a fresh smtp-sink, which stores nothing (the protocol's ceiling):
// the seconds it took, or -1 when it failed (smtp-source's output in *out).
inline double sink_only_seconds(int sessions, int messages, std::string *out) {
    const int port = free_port();
    const pid_t pid = start_sink(port, "");
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = source_run(port, sessions, messages, out);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return ok ? s : -1;
}

} // namespace smtp_bench

#endif
