/* relay_bench.cpp - the whole road: Postfix's smtp-source sends 2000 messages of 1 KiB over 10
 * sessions (-s 10 -m 2000 -l 1024) into the library's server (the tests' loopback listener,
 * queue files synced with mm_fsync on) while four client threads, one connection each, deliver
 * the queue with smtpc_dequeue to smtp-sink on loopback. In one run:
 *   SyncLimit  the fsync limit F: one thread writing 1 KiB and fdatasync, per second;
 *   SinkOnly   the same smtp-source straight into smtp-sink (the no-disk ceiling C);
 *   Relay      messages per second from smtp-source's first connect to the last delivery;
 *              "vs_ceiling" = Relay / C (target at least 1/3), "vs_sync_limit" = Relay / F
 *              (target at least 1 / 1.5; left out on tmpfs, where syncs cost nothing);
 *              "latency_median_ms" and "latency_p99_ms": from the queue file's creation (the
 *              end of DATA: the 250 follows the synced rename) to the end of its delivery;
 *              the run fails when a message is missing or delivered twice (Message-id count
 *              in smtp-sink's dump).
 * The work directory is under $ORVE_BENCH_DIR, else /var/tmp (a real disk on most machines).
 */
#include "smtp_bench_postfix.h"
#include "smtp_bench_setup.h"

#include "smtp/client.h"
#include "smtp/smtp_io.h"
#include "support/smtp_listener.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SESSIONS = 10;
constexpr int MESSAGES = 2000;
constexpr unsigned CLIENTS = 4; // delivery connections, each with its share of the queue

using smtp_bench::find_tool;
using smtp_bench::free_port;

struct work : smtp_bench::setup {
    double sync_rate = 0, ceiling_rate = 0;
    work() : setup("orve_relay_bench") {}
};

work &w() {
    static work x;
    return x;
}

bool source_run(int port, std::string *out) { return smtp_bench::source_run(port, SESSIONS, MESSAGES, out); }

void SyncLimit(benchmark::State &state) { smtp_bench::sync_limit_row(state, w(), &w().sync_rate); }

void SinkOnly(benchmark::State &state) {
    if (find_tool("smtp-sink").empty() || find_tool("smtp-source").empty())
        return state.SkipWithError("no smtp-sink or smtp-source (Postfix)");
    for (auto _ : state) {
        std::string out;
        const double s = smtp_bench::sink_only_seconds(SESSIONS, MESSAGES, &out);
        if (s < 0) return state.SkipWithError(("smtp-source: " + out).c_str());
        state.SetIterationTime(s);
        w().ceiling_rate = MESSAGES / s;
        state.counters["msgs_per_s"] = w().ceiling_rate;
    }
}

// The queue's finished files (not the ones still being written), oldest first.
std::vector<std::pair<std::string, double>> queued_files(const std::string &dir) {
    std::vector<std::pair<std::string, double>> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return files;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 4, 4, ".TMP") == 0) continue;
        struct stat st {};
        if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
        files.emplace_back(name, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9);
    }
    closedir(d);
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    return files;
}

double now_realtime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void Relay(benchmark::State &state) {
    if (!w().error.empty()) return state.SkipWithError(w().error.c_str());
    if (find_tool("smtp-sink").empty() || find_tool("smtp-source").empty())
        return state.SkipWithError("no smtp-sink or smtp-source (Postfix)");
    for (auto _ : state) {
        w().clear_queue();
        const std::string dump = w().dir + "/sink/dump";
        // smtp-sink runs as nobody when we are root: it must reach its directory.
        chmod(w().dir.c_str(), 0711);
        std::system(("rm -rf '" + w().dir + "/sink'").c_str());
        mkdir((w().dir + "/sink").c_str(), 0777);
        chmod((w().dir + "/sink").c_str(), 0777);
        const int sink_port = free_port();
        const pid_t sink = smtp_bench::start_sink(sink_port, dump);
        orve_test::smtp_listener l(w().ctx, &w().channel);
        std::atomic<bool> sending{true};
        std::atomic<int> delivered{0};
        std::mutex latency_mutex;
        std::vector<double> latencies;
        // The clients: as the channel's program, each on its own connection, every finished
        // queue file whose name hashes to it in turn to the sink.
        auto client = [&](unsigned which) {
            smtp_context *ctx = nullptr;
            smtpc_init(&ctx, "tcp_local", 1);
            initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
            ctx->smtp_port = sink_port;
            void *handle = SMTP_NO_SCONTEXT;
            mm_channel *channel = w().channel;
            const std::string queue = w().dir + "/queue/tcp_local";
            while (delivered < MESSAGES) {
                auto files = queued_files(queue);
                std::erase_if(files,
                              [&](const auto &f) { return std::hash<std::string>{}(f.first) % CLIENTS != which; });
                if (files.empty()) {
                    if (!sending) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                for (const auto &[name, created] : files) {
                    vstring file{};
                    const std::string path = queue + "/" + name;
                    initstring(&file, path.data(), static_cast<int32_t>(path.size()));
                    if (smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx,
                                      smtp_wqx_open, smtp_wqx_close, smtp_wqx_read, smtp_wqx_write) == SMTP_OK) {
                        const double l = now_realtime() - created;
                        std::lock_guard<std::mutex> lock(latency_mutex);
                        latencies.push_back(l);
                        ++delivered;
                    }
                }
            }
            // No closing call without a file: it would take the next file from the queue, which
            // may be another client's.
            smtpc_end(&ctx);
        };
        std::vector<std::thread> clients;
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned k = 0; k < CLIENTS; ++k) clients.emplace_back(client, k);
        const bool ok = source_run(l.port(), &out);
        sending = false;
        for (std::thread &t : clients) t.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        l.stop();
        kill(sink, SIGTERM);
        waitpid(sink, nullptr, 0);
        if (!ok) return state.SkipWithError(("smtp-source: " + out).c_str());
        // Every message once: the Message-ids of the dump files.
        std::map<std::string, int> ids;
        if (DIR *d = opendir((w().dir + "/sink").c_str()); d != nullptr) {
            for (dirent *e; (e = readdir(d)) != nullptr;) {
                if (e->d_name[0] == '.') continue;
                std::ifstream in(w().dir + "/sink/" + e->d_name);
                for (std::string line; std::getline(in, line);)
                    if (strncasecmp(line.c_str(), "Message-id:", 11) == 0) ++ids[line.substr(11)];
            }
            closedir(d);
        }
        int twice = 0;
        for (const auto &kv : ids) twice += kv.second > 1;
        if (delivered.load() != MESSAGES || static_cast<int>(ids.size()) != MESSAGES || twice != 0)
            return state.SkipWithError(("delivered " + std::to_string(delivered.load()) + ", " + std::to_string(ids.size()) +
                                        " distinct Message-ids in the dump, " + std::to_string(twice) + " twice")
                                           .c_str());
        state.SetIterationTime(s);
        const double rate = MESSAGES / s;
        state.counters["msgs_per_s"] = rate;
        if (w().ceiling_rate > 0) state.counters["vs_ceiling"] = rate / w().ceiling_rate;
        if (w().sync_rate > 0 && !w().tmpfs) state.counters["vs_sync_limit"] = rate / w().sync_rate;
        std::sort(latencies.begin(), latencies.end());
        state.counters["latency_median_ms"] = latencies[latencies.size() / 2] * 1e3;
        state.counters["latency_p99_ms"] = latencies[latencies.size() * 99 / 100] * 1e3;
    }
}

BENCHMARK(SyncLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SinkOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Relay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
