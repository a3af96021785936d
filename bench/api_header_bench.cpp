/* api_header_bench.cpp - QOVAreadHeader and QOVAheaderRead of the 40-field header of a dequeued
 * message against GMime 3 parsing the same header bytes, in the same run. Figures are bytes of
 * header per second.
 *   BM_QOVAreadHeader: rewind the open message, read its header into a header array (every line
 *     as label, blank and value in memory of its own), dispose the array.
 *   BM_QOVAheaderRead: the same into a header object (the library's header store).
 *   BM_gmime_parse: GMime parses the header block as a message with an empty body and every
 *     header's name and raw value is fetched.
 * The queue is one message file in a fresh directory under $TMPDIR (or /tmp) named by its own
 * tailor file, mapped as the dequeue maps it, and removed at the end.
 */
#include "config/master.h"
#include "header_block.h"

#include <orve/os_environment.h>
#include <orve/qova.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string bench_dir;
mm_master_record master{};
QOVA_dq dq{};

const std::string &block() {
    static const std::string b = bench_header::header_block();
    return b;
}

// Opens the one queued message; false when that fails.
bool open_message() {
    if (dq.really_is_void != nullptr) return true;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-api-header-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    bench_dir = tmpl;
    std::filesystem::create_directories(bench_dir + "/queue/tcp_local");
    std::ofstream(bench_dir + "/queue/tcp_local/ZZ100000000A.00", std::ios::binary)
        << "t;1700000000\r\np;3\r\nu;joe\r\nc;tcp_local\r\ns;mx.example.com\r\nn;h\r\n"
           "h;<1@example.com>\r\nm;joe@example.com\r\nbob@example.org\r\n"
           "\x01\x02" "Boundary_(ID_bench)\r\n"
        << block() << "body line\r\n\x01\x02" "Boundary_(ID_bench)\r\n";
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_QUEUE=" << bench_dir << "/queue/\n";
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    setenv("QOVA_CHANNEL", "tcp_local", 1);
    master.dequeue_map = 1;
    master.block_size = 1024;
    mm_master_table = &master;
    os_environment.queue_cache_mode = 1;
    char file[300], from[300], adr[300];
    int32_t fl = 299, frl = 299, al = 299;
    if (QOVAdequeueInitialize(&dq) != ORVE__OK || QOVAgetMessage(&dq, file, &fl, from, &frl) != ORVE__OK)
        return false;
    while (QOVAgetRecipient(&dq, adr, &al, nullptr, nullptr) == ORVE__OK) al = 299;
    return true;
}

void BM_QOVAreadHeader(benchmark::State &state) {
    if (!open_message()) {
        state.SkipWithError("no message to dequeue");
        return;
    }
    for (auto _ : state) {
        QOVArewindMessage(&dq);
        QOVA_hdr *h = nullptr;
        if (QOVAreadHeader(&dq, &h) != ORVE__OK) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize((*h)[114]);
        QOVAdisposeHeader(&h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

void BM_QOVAheaderRead(benchmark::State &state) {
    if (!open_message()) {
        state.SkipWithError("no message to dequeue");
        return;
    }
    for (auto _ : state) {
        QOVArewindMessage(&dq);
        QOVA_header_object o = nullptr;
        if (QOVAheaderRead(&dq, &o) != ORVE__OK) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(o);
        QOVAheaderDispose(o);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

void BM_gmime_parse(benchmark::State &state) {
    bench_header::gmime_bench(state, block());
}

BENCHMARK(BM_QOVAreadHeader);
BENCHMARK(BM_QOVAheaderRead);
BENCHMARK(BM_gmime_parse);

struct cleanup {
    ~cleanup() {
        if (dq.really_is_void != nullptr) QOVAdequeueEnd(&dq);
        if (!bench_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(bench_dir, ec);
        }
    }
} at_exit;

} // namespace

BENCHMARK_MAIN();
