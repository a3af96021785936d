// Queue file names: the cost of naming one message, against glibc's mkstemp in the same run.
//
// BM_catuniquefilestring and BM_os_create_filename build names only (the queue prefix is
// resolved once, before the loop). mkstemp always creates its file, so the fair pair is
// BM_create_filename_open (build a name, open it O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600,
// close, unlink) against BM_mkstemp (mkstemp, close, unlink), both in the same private
// directory. The queue is a fresh directory under $TMPDIR (or /tmp) named by its own tailor
// file, removed at the end.
#include "core/vstring.h"
#include "os/queuename.h"
#include "os/unique.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string bench_dir;

void set_up_queue() {
    if (!bench_dir.empty()) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::filesystem::create_directories(bench_dir + "/queue/tcp_local");
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_QUEUE=" << bench_dir << "/queue\n";
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
}

const ch_chancode &channel() {
    static ch_chancode c = {'t', 'c', 'p', '_', 'l', 'o', 'c', 'a', 'l', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return c;
}

void BM_catuniquefilestring(benchmark::State &state) {
    vstring v{};
    for (auto _ : state) {
        v.length = 0;
        catuniquefilestring(&v);
        benchmark::DoNotOptimize(v);
    }
}

void BM_os_create_filename(benchmark::State &state) {
    set_up_queue();
    vstring name{};
    int32_t chanpos = 0;
    for (auto _ : state) {
        int32_t subdir = -1;
        os_create_filename(channel(), &subdir, 0, &name, &chanpos, false);
        benchmark::DoNotOptimize(name);
    }
}

void BM_os_create_filename_subdirs(benchmark::State &state) {
    set_up_queue();
    vstring name{};
    int32_t chanpos = 0;
    for (auto _ : state) {
        int32_t subdir = -20;
        os_create_filename(channel(), &subdir, 0, &name, &chanpos, false);
        benchmark::DoNotOptimize(name);
    }
}

void BM_create_filename_open(benchmark::State &state) {
    set_up_queue();
    vstring name{};
    int32_t chanpos = 0;
    char path[260];
    for (auto _ : state) {
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 26; ++attempt) {
            int32_t subdir = -1;
            os_create_filename(channel(), &subdir, attempt, &name, &chanpos, false);
            orve::cs_cstr(&name, path, sizeof path);
            fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd < 0 && errno != EEXIST) state.SkipWithError("open failed");
        }
        close(fd);
        unlink(path);
    }
}

void BM_mkstemp(benchmark::State &state) {
    set_up_queue();
    std::string tmpl = bench_dir + "/queue/tcp_local/ZZXXXXXX";
    std::string path;
    for (auto _ : state) {
        path = tmpl;
        int fd = mkstemp(path.data());
        if (fd < 0) state.SkipWithError("mkstemp failed");
        close(fd);
        unlink(path.c_str());
    }
}

BENCHMARK(BM_catuniquefilestring);
BENCHMARK(BM_os_create_filename);
BENCHMARK(BM_os_create_filename_subdirs);
BENCHMARK(BM_create_filename_open);
BENCHMARK(BM_mkstemp);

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
