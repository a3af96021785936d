// The queue cache walk in directory-scan mode: one whole walk over 10,000 queue files of one
// channel (in the channel directory and four numbered subdirectories), against a plain
// opendir/readdir loop over the same tree in the same run.
//
// BM_os_qu_get_outbound opens a walk and hands out every file (each is examined, filtered and
// ordered through the 200-entry window). BM_readdir_tree only lists the names: it is the floor
// that any walk of the directory pays. The queue is a fresh directory under $TMPDIR (or /tmp)
// named by its own tailor file, removed at the end.
#include "core/vstring.h"
#include "os/queuecache.h"
#include "os/queuename.h"
#include "../tests/support/queue_workplace.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int queue_files = 10000;
constexpr int subdirs = 4;
std::string bench_dir;
std::string channel_dir;

void set_up_queue() {
    if (!bench_dir.empty()) return;
    static orve_test::queue_workplace place("orve-qc-bench");
    bench_dir = place.dir;
    channel_dir = place.channel("tcp_local");
    for (int s = 0; s < subdirs; ++s)
        std::filesystem::create_directories(channel_dir + "/00" + std::to_string(s));
    const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; i < queue_files; ++i) {
        std::string unique = "AAAAAA";
        for (int v = i, k = 0; k < 5; ++k, v /= 36) unique += alphabet[v % 36];
        std::string prefix = i % 3 == 0 ? "ZY" : "ZZ";
        std::string dir =
            i % 5 == 0 ? channel_dir : channel_dir + "/00" + std::to_string(i % subdirs);
        std::ofstream(dir + "/" + prefix + unique + ".00") << "x";
    }
    os_environment.queue_cache_mode = 1;
}

long readdir_tree(const std::string &dir) {
    long n = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (e->d_type == DT_DIR)
            n += readdir_tree(dir + "/" + e->d_name);
        else
            ++n;
    }
    closedir(d);
    return n;
}

void BM_os_qu_get_outbound(benchmark::State &state) {
    set_up_queue();
    char channel[32];
    std::memset(channel, ' ', sizeof channel);
    std::memcpy(channel, "tcp_local", 9);
    long total = 0;
    for (auto _ : state) {
        os_queue_cache_context *ctx = nullptr;
        os_qu_init_outbound(&ctx, channel, "", false, false, false, queue_files * 2, 0, nullptr);
        vstring f;
        long n = 0;
        while (os_qu_get_outbound(&ctx, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr) == OS_QC_ENTRY)
            ++n;
        if (n != queue_files) state.SkipWithError("the walk did not hand out every file");
        total += n;
    }
    state.SetItemsProcessed(total);
}

void BM_readdir_tree(benchmark::State &state) {
    set_up_queue();
    long total = 0;
    for (auto _ : state) {
        long n = readdir_tree(channel_dir);
        benchmark::DoNotOptimize(n);
        total += n;
    }
    state.SetItemsProcessed(total);
}

BENCHMARK(BM_os_qu_get_outbound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readdir_tree)->Unit(benchmark::kMillisecond);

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
