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
#include "smtp_bench_postfix.h"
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


using smtp_bench::find_tool;
using smtp_bench::free_port;
using smtp_bench::write_file;

struct work : smtp_bench::setup {
    double sync_rate = 0, postfix_rate = 0;
    work() : setup("orve_smtp_bench") {}
};

work &w() {
    static work x;
    return x;
}

bool source_run(int port, std::string *out) { return smtp_bench::source_run(port, SESSIONS, MESSAGES, out); }

void report(benchmark::State &state, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = MESSAGES / seconds;
}

void SyncLimit(benchmark::State &state) { smtp_bench::sync_limit_row(state, w(), &w().sync_rate); }

void SmtpSink(benchmark::State &state) {
    if (find_tool("smtp-sink").empty() || find_tool("smtp-source").empty())
        return state.SkipWithError("no smtp-sink or smtp-source (Postfix)");
    for (auto _ : state) {
        std::string out;
        const double s = smtp_bench::sink_only_seconds(SESSIONS, MESSAGES, &out);
        if (s < 0) return state.SkipWithError(("smtp-source: " + out).c_str());
        report(state, s);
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
