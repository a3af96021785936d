// Dequeue of 10,000 small queued messages through the exported calls (the directory scan of
// the channel's queue, the open, every recipient and every text line, then the file handed
// back unchanged) against reading the same files with opendir/readdir and plain read(), in
// the same run. The queue is a fresh directory under $TMPDIR (or /tmp; tmpfs on most
// machines) named by its own tailor file, removed at the end.
#include "config/master.h"
#include "../tests/support/queue_workplace.h"

#include <orve/os_environment.h>
#include <orve/qova.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int MESSAGES = 10000;
std::string bench_dir;

void set_up_queue() {
    if (!bench_dir.empty()) return;
    static orve_test::queue_workplace place("orve-api-dq-bench");
    bench_dir = place.dir;
    for (int i = 0; i < MESSAGES; ++i) {
        std::ofstream f(bench_dir + "/queue/tcp_local/ZZ" + std::to_string(100000000 + i) + "A.00",
                        std::ios::binary);
        f << "t;1700000000\r\np;3\r\nu;joe\r\nc;tcp_local\r\ns;mx.example.com\r\nn;h\r\n"
             "h;<" << i << "@example.com>\r\nm;joe@example.com\r\nbob@example.org\r\n"
             "\x01\x02" "Boundary_(ID_bench)\r\nSubject: hi\r\n\r\nbody line\r\n"
             "\x01\x02" "Boundary_(ID_bench)\r\n";
    }
    setenv("QOVA_CHANNEL", "tcp_local", 1);
    place.use_master();
    os_environment.queue_cache_mode = 1;
}

void BM_ExportedDequeue(benchmark::State &state) {
    set_up_queue();
    int64_t messages = 0;
    for (auto _ : state) {
        QOVA_dq dq{};
        if (QOVAdequeueInitialize(&dq) != ORVE__OK) {
            state.SkipWithError("dequeue start failed");
            return;
        }
        char file[300], from[300], line[1100];
        int32_t fl = 299, frl = 299, ll;
        while (QOVAgetMessage(&dq, file, &fl, from, &frl) == ORVE__OK) {
            for (ll = 1099; QOVAgetRecipient(&dq, line, &ll, nullptr, nullptr) == ORVE__OK; ll = 1099) {
            }
            for (ll = 1099; QOVAreadLine(&dq, line, &ll) == ORVE__OK; ll = 1099) {
            }
            QOVAdeferMessage(&dq, 0, nullptr, 0);
            ++messages;
            fl = frl = 299;
        }
        QOVAdequeueEnd(&dq);
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_PlainRead(benchmark::State &state) {
    set_up_queue();
    const std::string dir = bench_dir + "/queue/tcp_local";
    int64_t messages = 0;
    char buf[4096];
    for (auto _ : state) {
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY);
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
            ++messages;
        }
        closedir(d);
        benchmark::DoNotOptimize(buf);
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ExportedDequeue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

struct cleanup {
    ~cleanup() {
        if (!bench_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(bench_dir, ec);
        }
    }
} at_exit;

} // namespace

BENCHMARK_MAIN();
