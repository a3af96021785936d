/* relay_bench.cpp - the whole road: Postfix's smtp-source sends 2000 messages of 1 KiB over 10
 * sessions (-s 10 -m 2000 -l 1024) into the library's server (the tests' loopback listener,
 * queue files synced with mm_fsync on) while four client threads, one connection each, deliver
 * the queue with smtpc_dequeue to smtp-sink on loopback. The clients learn of each finished
 * queue file from the directory's rename events (inotify), the bench's stand-in for the job
 * controller's wake-up: scanning the directory would hold its lock against the server's
 * creates and renames. In one run:
 *   SyncLimit  the fsync limit F: one thread writing 1 KiB and fdatasync, per second;
 *   DurableLimit the least one message's queue file costs, D: one thread making a new file,
 *              writing 1 KiB, fdatasync, rename, directory fsync, per second;
 *   SinkOnly   the same smtp-source straight into smtp-sink (the no-disk ceiling C);
 *   Relay      messages per second from smtp-source's first connect to the last delivery;
 *              "vs_ceiling" = Relay / C (target at least 1/3), "vs_sync_limit" = Relay / F
 *              (target at least 1 / 1.5; left out on tmpfs, where syncs cost nothing),
 *              "vs_durable_limit" = Relay / D;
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
#include <deque>
#include <poll.h>
#include <sys/inotify.h>
#include <unordered_set>
#include <condition_variable>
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
    double sync_rate = 0, durable_rate = 0, ceiling_rate = 0;
    work() : setup("orve_relay_bench") {}
};

work &w() {
    static work x;
    return x;
}

bool source_run(int port, std::string *out) { return smtp_bench::source_run(port, SESSIONS, MESSAGES, out); }

void SyncLimit(benchmark::State &state) { smtp_bench::sync_limit_row(state, w(), &w().sync_rate); }
void DurableLimit(benchmark::State &state) { smtp_bench::durable_limit_row(state, w(), &w().durable_rate); }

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

// The queue's finished files (not the ones still being written).
std::vector<std::string> queued_files(const std::string &dir) {
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return files;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name[0] == '.' || name.size() < 4 || name.compare(name.size() - 4, 4, ".TMP") == 0) continue;
        files.push_back(name);
    }
    closedir(d);
    return files;
}

// The names of finished queue files, in the order they were renamed into place, each handed to
// one client. A watcher thread reads the directory's IN_MOVED_TO events; when the kernel's event
// queue overflowed it scans the directory once for the names it has not seen.
class arrivals {
  public:
    explicit arrivals(std::string dir) : dir_(std::move(dir)) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 && inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~arrivals() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Watches until `expected` names were seen, or `sending` is false and the directory was
    // quiet for half a second; then wakes the clients to end.
    void watch(int expected, const std::atomic<bool> &sending) {
        alignas(inotify_event) char buf[64 * 1024];
        int quiet_ms = 0;
        while (seen_.size() < static_cast<size_t>(expected) && (sending || quiet_ms < 500)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                quiet_ms += 20;
                continue;
            }
            quiet_ms = 0;
            const ssize_t n = read(fd_, buf, sizeof buf);
            bool rescan = false;
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                if ((e->mask & IN_Q_OVERFLOW) != 0) rescan = true;
                else if (e->len > 0) add(e->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            if (rescan)
                for (const std::string &name : queued_files(dir_)) add(name);
        }
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        cv_.notify_all();
    }
    // The next name to deliver; false once the watcher ended and none is left.
    bool take(std::string *name) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !names_.empty() || done_; });
        if (names_.empty()) return false;
        *name = std::move(names_.front());
        names_.pop_front();
        return true;
    }
    void again(const std::string &name) {
        std::lock_guard<std::mutex> lock(m_);
        names_.push_back(name);
        cv_.notify_one();
    }

  private:
    void add(const std::string &name) {
        if (name[0] == '.' || (name.size() >= 4 && name.compare(name.size() - 4, 4, ".TMP") == 0)) return;
        if (!seen_.insert(name).second) return;
        std::lock_guard<std::mutex> lock(m_);
        names_.push_back(name);
        cv_.notify_one();
    }
    std::string dir_;
    int fd_ = -1;
    std::unordered_set<std::string> seen_; // the watcher's own
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> names_;
    bool done_ = false;
};

double mtime_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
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
        const std::string queue = w().dir + "/queue/tcp_local";
        arrivals queued(queue);
        if (!queued.ok()) {
            kill(sink, SIGTERM);
            waitpid(sink, nullptr, 0);
            return state.SkipWithError("no inotify watch on the queue directory");
        }
        // The clients: as the channel's program, each on its own connection, the next finished
        // queue file to the sink (a file whose delivery failed goes back, three times at most).
        auto client = [&]() {
            smtp_context *ctx = nullptr;
            smtpc_init(&ctx, "tcp_local", 1);
            initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
            ctx->smtp_port = sink_port;
            void *handle = SMTP_NO_SCONTEXT;
            mm_channel *channel = w().channel;
            std::map<std::string, int> failures;
            for (std::string name; queued.take(&name);) {
                vstring file{};
                const std::string path = queue + "/" + name;
                const double created = mtime_of(path);
                initstring(&file, path.data(), static_cast<int32_t>(path.size()));
                if (smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx,
                                  smtp_wqx_open, smtp_wqx_close, smtp_wqx_read, smtp_wqx_write) == SMTP_OK) {
                    const double l = now_realtime() - created;
                    std::lock_guard<std::mutex> lock(latency_mutex);
                    latencies.push_back(l);
                    ++delivered;
                } else if (++failures[name] < 3) {
                    queued.again(name);
                }
            }
            // No closing call without a file: it would take the next file from the queue, which
            // may be another client's.
            smtpc_end(&ctx);
        };
        std::vector<std::thread> clients;
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread watcher([&] { queued.watch(MESSAGES, sending); });
        for (unsigned k = 0; k < CLIENTS; ++k) clients.emplace_back(client);
        const bool ok = source_run(l.port(), &out);
        sending = false;
        watcher.join();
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
        if (w().durable_rate > 0 && !w().tmpfs) state.counters["vs_durable_limit"] = rate / w().durable_rate;
        std::sort(latencies.begin(), latencies.end());
        state.counters["latency_median_ms"] = latencies[latencies.size() / 2] * 1e3;
        state.counters["latency_p99_ms"] = latencies[latencies.size() * 99 / 100] * 1e3;
    }
}

BENCHMARK(SyncLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DurableLimit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SinkOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Relay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
