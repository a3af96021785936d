// Dequeue of 10,000 small queued messages through the exported calls, against the same work
// done with plain calls, in the same run:
//   BM_ExportedDequeue  the directory scan of the channel's queue, the open, every recipient and
//                       every text line, then the file handed back unchanged (deferred);
//   BM_PlainRead        its reference: opendir/readdir and plain read() of the same files;
//   BM_ExportedDeliver  the delivery road: the same reading, each recipient reported delivered,
//                       then the message ended (its file removed);
//   BM_PlainReadRemove  its reference: opendir/readdir, read() and unlink() of the same files.
// Each pair is reported as the ratio of their messages per second. The files of the delivery
// rows are written again before each iteration, outside the timed part. The queue is a fresh
// directory under $TMPDIR (or /tmp) named by its own tailor file, removed at the end.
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

// The channel's queue filled with MESSAGES files of one recipient each. A file still there is
// left alone: rewriting it in place would have the file system write it out at once (its
// replace-by-truncate rule), and the timed removals that follow would wait on that.
void write_messages() {
    for (int i = 0; i < MESSAGES; ++i) {
        const std::string path = bench_dir + "/queue/tcp_local/ZZ" + std::to_string(100000000 + i) + "A.00";
        if (access(path.c_str(), F_OK) == 0) continue;
        std::ofstream f(path, std::ios::binary);
        f << "t;1700000000\r\np;3\r\nu;joe\r\nc;tcp_local\r\ns;mx.example.com\r\nn;h\r\n"
             "h;<" << i << "@example.com>\r\nm;joe@example.com\r\nbob@example.org\r\n"
             "\x01\x02" "Boundary_(ID_bench)\r\nSubject: hi\r\n\r\nbody line\r\n"
             "\x01\x02" "Boundary_(ID_bench)\r\n";
    }
}

void set_up_queue() {
    if (!bench_dir.empty()) return;
    static orve_test::queue_workplace place("orve-api-dq-bench");
    bench_dir = place.dir;
    write_messages();
    setenv("QOVA_CHANNEL", "tcp_local", 1);
    place.use_master();
    os_environment.queue_cache_mode = 1;
}

// One pass of a channel program over the queue through the exported calls: every message's
// recipients and text lines read, then the message deferred unchanged, or (deliver) each
// recipient reported delivered and the message ended. Null, or why the pass failed.
const char *exported_pass(bool deliver, int64_t *messages) {
    QOVA_dq dq{};
    if (QOVAdequeueInitialize(&dq) != ORVE__OK) return "dequeue start failed";
    char file[300], from[300], line[1100];
    int32_t fl = 299, frl = 299, ll;
    const char *failure = nullptr;
    while (failure == nullptr && QOVAgetMessage(&dq, file, &fl, from, &frl) == ORVE__OK) {
        for (ll = 1099; QOVAgetRecipient(&dq, line, &ll, nullptr, nullptr) == ORVE__OK; ll = 1099) {
            if (deliver && QOVArecipientDisposition(&dq, 0, 2, line, ll, line, ll, nullptr, 0) != ORVE__OK)
                failure = "disposition refused";
        }
        for (ll = 1099; QOVAreadLine(&dq, line, &ll) == ORVE__OK; ll = 1099) {
        }
        if (!deliver)
            QOVAdeferMessage(&dq, 0, nullptr, 0);
        else if (failure == nullptr && QOVAdequeueMessageEnd(&dq, 0, nullptr, 0) != ORVE__OK)
            failure = "message end failed";
        ++*messages;
        fl = frl = 299;
    }
    QOVAdequeueEnd(&dq);
    return failure;
}

// The same pass with plain calls: each file opened and read to its end, and (remove) unlinked.
void plain_pass(bool remove, int64_t *messages) {
    const std::string dir = bench_dir + "/queue/tcp_local";
    char buf[4096];
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name;
        const int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        if (remove) unlink(path.c_str());
        ++*messages;
    }
    closedir(d);
    benchmark::DoNotOptimize(buf);
}

// A row: the pass repeated, the delivering rows refilling the queue before each (untimed).
void run(benchmark::State &state, bool exported, bool deliver) {
    set_up_queue();
    int64_t messages = 0;
    for (auto _ : state) {
        if (deliver) {
            state.PauseTiming();
            write_messages();
            state.ResumeTiming();
        }
        if (!exported) {
            plain_pass(deliver, &messages);
        } else if (const char *failure = exported_pass(deliver, &messages)) {
            state.SkipWithError(failure);
            return;
        }
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_ExportedDequeue(benchmark::State &state) { run(state, true, false); }
void BM_PlainRead(benchmark::State &state) { run(state, false, false); }
void BM_ExportedDeliver(benchmark::State &state) { run(state, true, true); }
void BM_PlainReadRemove(benchmark::State &state) { run(state, false, true); }

BENCHMARK(BM_ExportedDequeue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportedDeliver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadRemove)->Unit(benchmark::kMillisecond);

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
