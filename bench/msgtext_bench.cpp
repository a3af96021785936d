// Reading the text of an open queue message: quc_rtxt (copies each line and appends LF) and
// quc_rtxtp (lines in place) over a 10 MB body of 80-character lines, against a memchr split
// of the same mapped bytes; and the span read quc_rptr (bad-character search for the closing
// separator) against memmem over the same bytes, in the same run.
//
// The file is opened and its recipients read once; each iteration rewinds to the first header
// line (quc_rbtxt) and reads to the separator. The queue is a fresh directory under $TMPDIR
// (or /tmp) named by its own tailor file, removed at the end.
#include "config/master.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "queue/qu_reader.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int64_t BODY_BYTES = 10 * 1024 * 1024;
constexpr int LINE_CHARS = 80;
constexpr char SEPARATOR[] = "\x01\x02" "Boundary_(ID_text_bench)";

std::string bench_dir;
mm_master_record master{};
qu_context *qc = nullptr;

void set_up() {
    if (qc != nullptr) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-txt-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::filesystem::create_directories(bench_dir + "/queue/tcp_local");
    const std::string file = bench_dir + "/queue/tcp_local/ZZ0000000TXB.00";
    {
        std::ofstream f(file, std::ios::binary);
        f << "m;joe@example.com\r\nrecipient@example.org\r\n" << SEPARATOR << "\r\nSubject: hi\r\n\r\n";
        std::string line(LINE_CHARS, 'x');
        for (int i = 0; i < LINE_CHARS; i++) line[i] = static_cast<char>('a' + i % 26);
        line += "\r\n";
        for (int64_t n = 0; n < BODY_BYTES; n += static_cast<int64_t>(line.size())) f << line;
        f << SEPARATOR << "\r\n";
    }
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_QUEUE=" << bench_dir << "/queue/\n";
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    master.dequeue_map = 1;
    master.block_size = 1024;
    mm_master_table = &master;
    char channel[QU_CHANNEL_LEN];
    std::memset(channel, ' ', sizeof channel);
    quc_deinit(&qc, channel);
    vstring path{}, ret{}, envid{}, orig{}, addr{};
    initstrings(&path, file.c_str());
    if (quc_rinit(qc, &path, &ret, &envid) != RP_OK) std::abort();
    while (quc_radr(qc, &orig, &addr) < 128) {
    }
}

// The text's bytes from the first header line to the end of the file.
const char *text_start() { return qc->qu_text_start; }
size_t text_bytes() { return static_cast<size_t>(qc->qu_file_length - qc->qu_text_position); }

void BM_quc_rtxt(benchmark::State &state) {
    set_up();
    bigvstring line{};
    for (auto _ : state) {
        quc_rbtxt(qc);
        long n = 0;
        while (quc_rtxt(qc, &line) == RP_OK) n++;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text_bytes()));
}

void BM_quc_rtxtp(benchmark::State &state) {
    set_up();
    const char *p = nullptr;
    int32_t len = 0;
    for (auto _ : state) {
        quc_rbtxt(qc);
        long n = 0;
        while (quc_rtxtp(qc, &p, &len) == RP_OK) n += len;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text_bytes()));
}

// The floor of line reading: memchr for each LF and a compare of each line with the separator.
void BM_memchr_lines(benchmark::State &state) {
    set_up();
    const size_t sep_len = std::strlen(SEPARATOR);
    for (auto _ : state) {
        const char *at = text_start(), *end = at + text_bytes();
        long n = 0;
        while (const void *nl = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
            const char *e = static_cast<const char *>(nl);
            const size_t len = static_cast<size_t>(e - at) - (e > at && e[-1] == '\r' ? 1 : 0);
            if (len == sep_len && std::memcmp(at, SEPARATOR, sep_len) == 0) break;
            n += static_cast<long>(len);
            at = e + 1;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text_bytes()));
}

void BM_quc_rptr(benchmark::State &state) {
    set_up();
    const char *p = nullptr;
    int32_t len = 0;
    for (auto _ : state) {
        quc_rbtxt(qc);
        if (quc_rptr(qc, &p, &len) != RP_OK) state.SkipWithError("no separator found");
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text_bytes()));
}

void BM_memmem(benchmark::State &state) {
    set_up();
    const std::string pattern = std::string("\r\n") + SEPARATOR;
    for (auto _ : state) {
        const void *m = memmem(text_start(), text_bytes(), pattern.data(), pattern.size());
        if (m == nullptr) state.SkipWithError("no separator found");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text_bytes()));
}

BENCHMARK(BM_quc_rtxt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quc_rtxtp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quc_rptr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memmem)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (qc != nullptr) {
        log_dispose_entries(&qc->qu_log_entries, &qc->qu_log_vstrings);
        quc_deend(&qc);
    }
    if (!bench_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(bench_dir, ec);
    }
    return 0;
}
