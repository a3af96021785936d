/* smtp_server_bench.cpp - inbound SMTP throughput: Postfix's smtp-source sends 20000 messages
 * of 1 KiB over N parallel sessions (-s N -m 20000 -l 1024; N = 10, 100, 1000; each message a
 * session of its own) to each server, in one run:
 *   SyncLimit     the fsync limit F: one thread writing 1 KiB and fdatasync, per second;
 *   DurableLimit  the least one message's queue file costs, D: one thread making a new file,
 *                 writing 1 KiB, fdatasync, rename, directory fsync, per second (F counts only
 *                 the device's flushes; D adds the file system's journal commits);
 *   SmtpSink/N    Postfix's smtp-sink, which stores nothing (the protocol's ceiling);
 *   Postfix/10    a Postfix of its own configuration directory, queue on the same file
 *                 system, every message discarded, no chroot (root only; skipped otherwise);
 *   Orve/N        the library's server (the tests' loopback listener, one thread per session,
 *                 queue files written and synced with mm_fsync on);
 *   OrveSubdirs/N the same (N = 10, 100) with the channel's queue spread over 16 subdirectories (`subdirs`).
 * Every row reports messages per second. The Orve rows add "vs_sink" (against SmtpSink with the
 * same N), "vs_postfix" (N = 10), "vs_sync_limit" and "vs_durable_limit", and the memory the sessions held:
 * "kib_per_session", the peak of the process's resident memory during the run above what it
 * had before, over N, and "kib_left", what stays resident above it once the listener stopped.
 * Targets: vs_postfix at least 1.5 and vs_sync_limit at least 1 / 1.3 (N = 10); at least 1,000
 * messages per second with 100 and with 1,000 sessions, and at most about 300 KiB per open
 * session. On tmpfs the sync figures mean nothing and the ratio against F is left out.
 *
 * The work directory is under $ORVE_BENCH_DIR, else /var/tmp (a real disk on most machines).
 */
#include "smtp_bench_postfix.h"
#include "smtp_bench_setup.h"

#include "support/memory_watch.h"
#include "support/peer_process.h"
#include "support/smtp_listener.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/magic.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int MESSAGES = 20000;

using smtp_bench::find_tool;
using smtp_bench::free_port;
using smtp_bench::write_file;

struct work : smtp_bench::setup {
    double sync_rate = 0, durable_rate = 0, postfix_rate = 0;
    std::map<int64_t, double> sink_rate; // by sessions
    work() : setup("orve_smtp_bench") {}
};

work &w() {
    static work x;
    return x;
}

bool source_run(int port, int sessions, std::string *out) {
    return smtp_bench::source_run(port, sessions, MESSAGES, out);
}

// Room in this process for the sockets of the open sessions and the queue files they write, or
// false.
bool descriptors_for(int sessions) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t want = 4 * static_cast<rlim_t>(sessions) + 100;
    if (files.rlim_cur < want) {
        files.rlim_cur = std::min(files.rlim_max, want);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur >= want;
}

void report(benchmark::State &state, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = MESSAGES / seconds;
}

void SyncLimit(benchmark::State &state) { smtp_bench::sync_limit_row(state, w(), &w().sync_rate); }
void DurableLimit(benchmark::State &state) { smtp_bench::durable_limit_row(state, w(), &w().durable_rate); }

void SmtpSink(benchmark::State &state) {
    if (find_tool("smtp-sink").empty() || find_tool("smtp-source").empty())
        return state.SkipWithError("no smtp-sink or smtp-source (Postfix)");
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::string out;
        const double s = smtp_bench::sink_only_seconds(sessions, MESSAGES, &out);
        if (s < 0) return state.SkipWithError(("smtp-source: " + out).c_str());
        report(state, s);
        w().sink_rate[sessions] = MESSAGES / s;
    }
}

// A private Postfix: its own configuration directory and queue, every message discarded.
struct postfix_instance : smtp_bench::postfix {
    postfix_instance() : postfix(w().dir, "relay_domains = x.test\nmydestination =\n") {}
};

void Postfix(benchmark::State &state) {
    if (find_tool("smtp-source").empty()) return state.SkipWithError("no smtp-source (Postfix)");
    postfix_instance pf;
    if (!pf.error.empty()) return state.SkipWithError(pf.error.c_str());
    smtp_bench::wait_for_port(pf.port, 10000);
    for (auto _ : state) {
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = source_run(pf.port, static_cast<int>(state.range(0)), &out);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) return state.SkipWithError(("smtp-source against Postfix: " + out).c_str());
        report(state, s);
        w().postfix_rate = MESSAGES / s;
    }
}

// The library's server over N sessions; the channel's queue in `subdirs` subdirectories when
// that is 2 or more.
void run_orve(benchmark::State &state, int32_t subdirs) {
    if (!w().error.empty()) return state.SkipWithError(w().error.c_str());
    if (find_tool("smtp-source").empty()) return state.SkipWithError("no smtp-source (Postfix)");
    const int sessions = static_cast<int>(state.range(0));
    if (!descriptors_for(sessions)) return state.SkipWithError("too few descriptors allowed");
    const int32_t kept = w().channel->subdirs;
    w().channel->subdirs = subdirs;
    for (auto _ : state) {
        w().clear_queue();
        orve_test::memory_watch memory;
        std::string out;
        double s = 0;
        bool ok = false;
        {
            orve_test::smtp_listener l(w().ctx, &w().channel);
            const auto t0 = std::chrono::steady_clock::now();
            ok = source_run(l.port(), sessions, &out);
            s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            l.stop();
        }
        const long left = orve_test::resident_kib() - memory.base();
        const long growth = memory.growth();
        if (!ok) {
            w().channel->subdirs = kept;
            return state.SkipWithError(("smtp-source: " + out).c_str());
        }
        report(state, s);
        const double rate = MESSAGES / s;
        if (w().sink_rate.count(sessions) != 0) state.counters["vs_sink"] = rate / w().sink_rate[sessions];
        if (w().postfix_rate > 0 && sessions == 10) state.counters["vs_postfix"] = rate / w().postfix_rate;
        if (w().sync_rate > 0 && !w().tmpfs) state.counters["vs_sync_limit"] = rate / w().sync_rate;
        if (w().durable_rate > 0 && !w().tmpfs) state.counters["vs_durable_limit"] = rate / w().durable_rate;
        state.counters["kib_per_session"] = static_cast<double>(growth) / sessions;
        state.counters["kib_left"] = static_cast<double>(left);
    }
    w().channel->subdirs = kept;
}

void Orve(benchmark::State &state) { run_orve(state, w().channel != nullptr ? w().channel->subdirs : -1); }
void OrveSubdirs(benchmark::State &state) { run_orve(state, 16); }

BENCHMARK(SyncLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DurableLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SmtpSink)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Postfix)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Orve)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OrveSubdirs)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
