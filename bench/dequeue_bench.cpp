// Reading a queue message file: the open with its envelope (quc_rinit) and every recipient
// (quc_radr) of a mapped file with 1, 1000 and 10000 recipients.
//
// Reference (the floor, in the same run): open, map and split the same file into lines with
// memchr, then unmap. Targets: linear in the recipients, at most 1.3x more time per recipient
// at 10000 than at 1000 (items_per_second of BM_quc_rinit_radr/1000 over /10000), with the
// ratio to the floor given for each size.
//
// Each iteration of the reader opens the file (mapping it under its lock), reads the envelope
// and the recipients to the boundary line, queues one pending log entry per recipient, then
// unmaps the file and frees the entries. The queue is a fresh directory under $TMPDIR (or
// /tmp) named by its own tailor file, removed at the end.
#include "config/master.h"
#include "../tests/support/queue_workplace.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "queue/qu_context.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string bench_dir;

std::string file_for(int recipients) {
    return bench_dir + "/queue/tcp_local/ZZ" + std::to_string(100000000 + recipients) + "A.00";
}

void set_up_queue() {
    if (!bench_dir.empty()) return;
    static orve_test::queue_workplace place("orve-dq-bench");
    bench_dir = place.dir;
    for (int n : {1, 1000, 10000}) {
        std::ofstream f(file_for(n), std::ios::binary);
        f << "t;1700000000\r\np;3\r\nu;joe\r\nc;tcp_local\r\ns;mx.example.com\r\nn;h\r\n"
             "h;<1@example.com>\r\nm;joe@example.com\r\n";
        for (int i = 0; i < n; ++i) {
            if (i % 10 == 0) f << "d;" << (i % 20 == 0 ? 8 : 276) << "\r\n";
            f << "recipient" << i << "@example.org\r\n";
        }
        f << "\x01\x02" "Boundary_(ID_bench)\r\nSubject: hi\r\n\r\nbody\r\n\x01\x02" "Boundary_(ID_bench)\r\n";
    }
    place.use_master();
}

void BM_quc_rinit_radr(benchmark::State &state) {
    set_up_queue();
    const int want = static_cast<int>(state.range(0));
    qu_context *qc = nullptr;
    char channel[QU_CHANNEL_LEN];
    std::memset(channel, ' ', sizeof channel);
    quc_deinit(&qc, channel);
    vstring path{}, ret{}, envid{}, orig{}, addr{};
    initstrings(&path, file_for(want).c_str());
    long total = 0;
    for (auto _ : state) {
        if (quc_rinit(qc, &path, &ret, &envid) != RP_OK) {
            state.SkipWithError("open failed");
            break;
        }
        int n = 0;
        while (quc_radr(qc, &orig, &addr) < 128) ++n;
        if (n != want) state.SkipWithError("not every recipient was read");
        total += n;
        int err = 0;
        os_unmap_file(&qc->qu_map_handle, false, false, &err);
        qc->qu_entry_info.filename.length = 0;
        log_dispose_entries(&qc->qu_log_entries, &qc->qu_log_vstrings);
    }
    quc_deend(&qc);
    state.SetItemsProcessed(total);
}

void BM_memchr_split(benchmark::State &state) {
    set_up_queue();
    const std::string p = file_for(static_cast<int>(state.range(0)));
    long total = 0;
    for (auto _ : state) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) std::abort();
        void *m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) std::abort();
        const char *at = static_cast<const char *>(m), *end = at + st.st_size;
        long lines = 0;
        while (const void *nl = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
            benchmark::DoNotOptimize(at);
            at = static_cast<const char *>(nl) + 1;
            ++lines;
        }
        munmap(m, static_cast<size_t>(st.st_size));
        close(fd);
        total += state.range(0);
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(total);
}

BENCHMARK(BM_quc_rinit_radr)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memchr_split)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!bench_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(bench_dir, ec);
    }
    return 0;
}
