/* smtp_bench_setup.h - the configuration of the SMTP server benches: a work directory with a
 * tailor file, the local channel "l" and the SMTP channel "tcp_local" (to which x.test routes),
 * a private queue, the library started (mutex hooks for threaded sessions), the follow-up of
 * the completion answered, and a server context for tcp_local with the banner host mx.test.
 * The work directory is under $ORVE_BENCH_DIR, else /var/tmp; `error` says why set-up failed.
 */
#ifndef ORVE_BENCH_SMTP_BENCH_SETUP_H
#define ORVE_BENCH_SMTP_BENCH_SETUP_H

#include "complete/complete.h"
#include "config/init.h"
#include "config/master.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/server_session.h"
#include "support/charset_tables.h"
#include "support/startup_doubles.h"

#include <orve/os_environment.h>
#include <orve/qova.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace smtp_bench {

inline rp_replyval no_followup(LOC_mmc_wtend *, bool, bool) { return 9; }

inline void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

struct setup {
    std::string dir, error;
    bool tmpfs = false;
    smtp_context *ctx = nullptr;
    mm_channel *channel = nullptr;
    explicit setup(const char *name) {
        const char *base = std::getenv("ORVE_BENCH_DIR");
        std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/" + name + "_XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        if (mkdtemp(t.data()) == nullptr) {
            error = "no work directory";
            return;
        }
        dir = t.data();
        struct statfs sf {};
        tmpfs = statfs(dir.c_str(), &sf) == 0 && sf.f_type == TMPFS_MAGIC;
        for (const char *d : {"/queue", "/queue/l", "/queue/tcp_local", "/table"}) mkdir((dir + d).c_str(), 0700);
        write_file(dir + "/main.cnf", "x.test $U%x.test@tcp-daemon\nlocal.example $U@local.example\n\n"
                                      "l\nlocal.example\n\ntcp_local smtp\ntcp-daemon\n");
        write_file(dir + "/option.dat", "QUEUE_CACHE_MODE=1\n");
        for (const char *f : {"/aliases", "/mappings"}) write_file(dir + f, "");
        std::string tailor;
        for (const std::string &l :
             {"ORVE_CONFIG_FILE=" + dir + "/main.cnf", "ORVE_OPTION_FILE=" + dir + "/option.dat",
              "ORVE_MAPPING_FILE=" + dir + "/mappings", "ORVE_ALIAS_FILE=" + dir + "/aliases",
              "ORVE_CONVERSION_FILE=" + dir + "/conversions", "ORVE_SYSTEM_FILTER_FILE=" + dir + "/system.filter",
              "ORVE_GENERAL_DATA=" + dir + "/general.txt", "ORVE_REVERSE_DATA=" + dir + "/reverse.txt",
              "ORVE_FORWARD_DATA=" + dir + "/forward.txt", "ORVE_FRUITS_LIST=" + dir + "/fruits",
              "ORVE_SECURITY_CONFIG_FILE=" + dir + "/security.dat", "ORVE_CONFIG_STORE=" + dir + "/store.conf",
              "ORVE_QUEUE=" + dir + "/queue/", "ORVE_TMP=" + dir + "/", "ORVE_LOG=" + dir + "/",
              // The Berkeley DB environment in the work directory, not in the caller's.
              "ORVE_DB_TMP=" + dir + "/dbtmp/",
              "ORVE_TABLE=" + dir + "/table/", orve_test::copy_charset_tables(dir + "/table")})
            tailor += l + "\n";
        write_file(dir + "/tailor", tailor);
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
        p_thread_set_mutex(); // sessions may run on threads of their own
        orve_test::install_startup_doubles();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        if ((mm_init() & 0xff) >= 128) {
            error = "configuration did not start";
            return;
        }
        os_environment.mm_fsync = 1;
        mm_set_wtend_followup_routine(no_followup);
        smtp_environment.max_packet_size = 4096;
        smtpc_init(&ctx, "tcp_local                       ", 0);
        initstrings(&ctx->smtp_banner_host, "mx.test");
        channel = mm_lookup_channel("tcp_local                       ");
        if (channel == nullptr) error = "no tcp_local channel";
    }
    ~setup() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    void clear_queue() const { std::system(("find '" + dir + "/queue/tcp_local' -type f -delete").c_str()); }
};

// The fsync limit of the work directory's disk: `n` writes of 1 KiB, each followed by fdatasync,
// from one thread; the seconds they took, or -1 when a write or a sync failed.
inline double sync_limit_seconds(const std::string &dir, int n) {
    const std::string path = dir + "/sync_limit";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    char block[1024];
    std::memset(block, 'x', sizeof block);
    const auto t0 = std::chrono::steady_clock::now();
    double seconds = 0;
    for (int i = 0; i < n && seconds >= 0; ++i)
        if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0)
            seconds = -1;
    if (seconds >= 0) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    unlink(path.c_str());
    return seconds;
}

// What one message's queue file costs at the least, one writer alone: n times a new file made
// (O_EXCL), 1 KiB written, fdatasync, closed, renamed to its final name and the directory
// synced (opened, fsync, closed), as the library does before each 250. The files are removed
// after the timing. Seconds, or -1 on a failure.
inline double durable_limit_seconds(const std::string &dir, int n) {
    const std::string sub = dir + "/durable_limit";
    if (mkdir(sub.c_str(), 0700) != 0) return -1;
    char block[1024];
    std::memset(block, 'x', sizeof block);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        const std::string tmp = sub + "/ZZ" + std::to_string(i) + ".TMP", name = sub + "/ZZ" + std::to_string(i);
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = fd >= 0 && write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block) && fdatasync(fd) == 0;
        if (fd >= 0 && close(fd) != 0) ok = false;
        ok = ok && rename(tmp.c_str(), name.c_str()) == 0;
        const int d = ok ? open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ok = ok && d >= 0 && fsync(d) == 0;
        if (d >= 0) close(d);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::system(("rm -rf '" + sub + "'").c_str());
    return ok ? seconds : -1;
}

// A limit row of the SMTP benches: `seconds`(dir, 500) as the iteration's time, the rate in
// *rate and in the counter named `counter`; `failure` is the skip message when it returns -1.
template <class Seconds>
inline void limit_row(benchmark::State &state, const setup &work, double *rate, Seconds seconds,
                      const char *counter, const char *failure) {
    if (!work.error.empty()) return state.SkipWithError(work.error.c_str());
    constexpr int N = 500;
    for (auto _ : state) {
        const double s = seconds(work.dir, N);
        if (s < 0) return state.SkipWithError(failure);
        state.SetIterationTime(s);
        *rate = N / s;
        state.counters[counter] = *rate;
    }
}

// The SyncLimit row: 500 writes and syncs, "syncs_per_s".
inline void sync_limit_row(benchmark::State &state, const setup &work, double *rate) {
    limit_row(state, work, rate, sync_limit_seconds, "syncs_per_s", "write or fdatasync failed");
}

// The DurableLimit row: 500 queue-file stand-ins, "files_per_s".
inline void durable_limit_row(benchmark::State &state, const setup &work, double *rate) {
    limit_row(state, work, rate, durable_limit_seconds, "files_per_s", "create, write, sync or rename failed");
}

} // namespace smtp_bench

#endif
