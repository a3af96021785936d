// Locked shared files and text record files, each beside a plain reference in the same run:
//   Lock:   afopen + aflock (exclusive) + afclose against open + fcntl(F_SETLKW) + close.
//   Writev: afwritev of 64 buffers of 64 bytes against one writev of the same array (/dev/null,
//           so both measure the call path, not the disk).
//   TDfind: finding the last of 10^4 records against a stdio scan of the same file that
//           compares each line's key (fgets + strncmp).
//   TDadd:  adding a record to a file of 10^4 records (the add scans the file for free space,
//           then appends; the record is deleted again, which truncates) against the same scan.
#include "os/afile.h"
#include "os/textdb.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int RECORDS = 10000;

const std::string &work_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/orve-afile-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

std::string lock_file() {
    std::string f = work_dir() + "/lock";
    int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
    close(fd);
    return f;
}

void BM_Lock_afopen_aflock_afclose(benchmark::State &state) {
    const std::string f = lock_file();
    for (auto _ : state) {
        AFILE *af = nullptr;
        if (afopen(f.c_str(), 0, AF_READ | AF_WRITE, &af) != 0) std::abort();
        aflock(af, AF_EXLOCK, 0, 0);
        afclose(&af);
    }
}

void BM_Lock_open_fcntl_close(benchmark::State &state) {
    const std::string f = lock_file();
    for (auto _ : state) {
        int fd = open(f.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd, F_SETLKW, &fl);
        close(fd);
    }
}

struct iov_set {
    std::vector<std::string> data = std::vector<std::string>(64, std::string(64, 'w'));
    std::vector<struct iovec> iov = std::vector<struct iovec>(64);
    void reset() {
        for (size_t i = 0; i < data.size(); ++i) iov[i] = {data[i].data(), data[i].size()};
    }
};

void BM_Writev_afwritev(benchmark::State &state) {
    AFILE *af = nullptr;
    if (afopen("/dev/null", 0, AF_WRITE, &af) != 0) std::abort();
    iov_set s;
    for (auto _ : state) {
        s.reset();
        benchmark::DoNotOptimize(afwritev(af, s.iov.data(), 64));
    }
    state.SetBytesProcessed(state.iterations() * 64 * 64);
    afclose(&af);
}

void BM_Writev_writev(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY);
    iov_set s;
    for (auto _ : state) {
        s.reset();
        // The system takes 1024 buffers per call; 64 go in one.
        benchmark::DoNotOptimize(writev(fd, s.iov.data(), 64));
    }
    state.SetBytesProcessed(state.iterations() * 64 * 64);
    close(fd);
}

std::string record_file() {
    static std::string f = [] {
        std::string name = work_dir() + "/records";
        unlink(name.c_str());
        _TD_ *td = orve::td_open_path(name.c_str());
        if (td == nullptr) std::abort();
        for (int i = 0; i < RECORDS; ++i) {
            const std::string k = "sender" + std::to_string(i) + "@example.org";
            TDadd_len(td, k.data(), static_cast<int>(k.size()), "1735200000", 10);
        }
        TDclose(td);
        return name;
    }();
    return f;
}

// The reference scan: stdio lines, key compared after the opening quote.
bool stdio_find(const char *file, const char *key) {
    FILE *f = fopen(file, "r");
    char line[TD_BUFFER_SIZE + 2];
    const size_t n = std::strlen(key);
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr)
        if (line[0] == '"' && std::strncmp(line + 1, key, n) == 0) {
            found = true;
            break;
        }
    fclose(f);
    return found;
}

const char LAST_KEY[] = "sender9999@example.org";

void BM_Find_TDfind(benchmark::State &state) {
    _TD_ *td = orve::td_open_path(record_file().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(TDfind(td, LAST_KEY));
    TDclose(td);
}

void BM_Find_stdio_scan(benchmark::State &state) {
    const std::string f = record_file();
    for (auto _ : state) benchmark::DoNotOptimize(stdio_find(f.c_str(), LAST_KEY));
}

void BM_Add_TDadd(benchmark::State &state) {
    _TD_ *td = orve::td_open_path(record_file().c_str());
    for (auto _ : state) {
        TDadd(td, "new@example.org", "1735200001");
        state.PauseTiming();
        TDdelete(td, "new@example.org");
        state.ResumeTiming();
    }
    TDclose(td);
}

void BM_Add_stdio_scan(benchmark::State &state) {
    const std::string f = record_file();
    for (auto _ : state) benchmark::DoNotOptimize(stdio_find(f.c_str(), "new@example.org"));
}

} // namespace

BENCHMARK(BM_Lock_afopen_aflock_afclose);
BENCHMARK(BM_Lock_open_fcntl_close);
BENCHMARK(BM_Writev_afwritev);
BENCHMARK(BM_Writev_writev);
BENCHMARK(BM_Find_TDfind);
BENCHMARK(BM_Find_stdio_scan);
BENCHMARK(BM_Add_TDadd);
BENCHMARK(BM_Add_stdio_scan);
BENCHMARK_MAIN();
