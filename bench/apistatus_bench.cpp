// The public interface's status lookups and string converters, each beside its reference in the
// same run: text and reply lookups against a linear scan of the code rows (over every code and
// over random values), and the counted-string converters against memcpy of the same bytes.
#include "api/apistrings.h"
#include "api/status.h"

#include <orve/qova_err.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares the status-code lookups and the counted-string converters with simple references. On
// first use scan_rows() asks the library about a range of codes and keeps value, reply and text in
// a flat table, which scan_text and scan_reply search from the start. run_lookup feeds one vector
// of codes to either side, so a library lookup and its scan differ only in the function called.
// The converter benchmarks and the memcpy one run at the same sizes.
struct scan_row {
    int32_t value;
    int32_t reply;
    const char *text;
};

// The rows as a caller without the index would hold them.
const std::vector<scan_row> &scan_rows() {
    static const std::vector<scan_row> rows = [] {
        std::vector<scan_row> r;
        for (uint32_t n = 1; n <= 220; ++n)
            for (uint32_t sev = 0; sev < 8; ++sev) {
                // The number sits above a three-bit severity: n = 5 and sev = 2 give 0x0A9C8000 |
                // 0x28 | 2 = 0x0A9C802A. The largest n, 220, shifts to 0x6E0 and stays clear of
                // the base bits.
                const auto v = static_cast<int32_t>(0x0A9C8000u | n << 3 | sev);
                int32_t defined = 0;
                const int32_t reply = QOVA_error_to_rp_replyval(v, &defined);
                // Candidates for which error_to_text gives 0 get no row, so the scans treat them
                // as unknown.
                if (error_to_text(v) != 0) r.push_back({v, reply, QOVAerrorToText(v)});
            }
        return r;
    }();
    return rows;
}

const char *scan_text(int32_t err) {
    for (const scan_row &r : scan_rows())
        if (r.value == err) return r.text;
    return error_messages[0];
}

int32_t scan_reply(int32_t err, int32_t *defined) {
    for (const scan_row &r : scan_rows())
        if (r.value == err) {
            // A null defined is allowed. A row whose reply is 0 reports the same as a code with no
            // row: 0, not defined.
            if (defined) *defined = r.reply != 0;
            return r.reply;
        }
    if (defined) *defined = 0;
    return 0;
}

// Inputs: 0 every code in turn, 1 random 32-bit values (almost all unknown).
std::vector<int32_t> inputs(int64_t kind) {
    std::vector<int32_t> v;
    if (kind == 0) {
        for (const scan_row &r : scan_rows()) v.push_back(r.value);
    } else {
        // The fixed seed gives both sides of a comparison the same 1024 values.
        std::mt19937 gen(42);
        for (int i = 0; i < 1024; ++i) v.push_back(static_cast<int32_t>(gen()));
    }
    return v;
}

template <class F> void run_lookup(benchmark::State &state, F f) {
    const std::vector<int32_t> in = inputs(state.range(0));
    for (auto _ : state)
        for (int32_t e : in) benchmark::DoNotOptimize(f(e));
    // One iteration handles the whole vector, so items per second is the figure that can be
    // compared between the two input kinds.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_QOVAerrorToText(benchmark::State &state) {
    run_lookup(state, [](int32_t e) { return QOVAerrorToText(e); });
}
void BM_scan_text(benchmark::State &state) {
    run_lookup(state, [](int32_t e) { return scan_text(e); });
}
void BM_QOVA_error_to_rp_replyval(benchmark::State &state) {
    run_lookup(state, [](int32_t e) {
        int32_t d;
        // Adding d to the result makes the second output count as used too.
        return QOVA_error_to_rp_replyval(e, &d) + d;
    });
}
void BM_scan_reply(benchmark::State &state) {
    run_lookup(state, [](int32_t e) {
        int32_t d;
        return scan_reply(e, &d) + d;
    });
}

BENCHMARK(BM_QOVAerrorToText)->Arg(0)->Arg(1);
BENCHMARK(BM_scan_text)->Arg(0)->Arg(1);
BENCHMARK(BM_QOVA_error_to_rp_replyval)->Arg(0)->Arg(1);
BENCHMARK(BM_scan_reply)->Arg(0)->Arg(1);

void BM_string_tovstring(benchmark::State &state) {
    const std::string src(static_cast<size_t>(state.range(0)), 'x');
    const auto n = static_cast<int32_t>(src.size());
    vstring dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        benchmark::DoNotOptimize(string_tovstring(src.data(), n, &dst));
        benchmark::DoNotOptimize(&dst);
        // Makes the compiler assume that memory was read and written, so it can't drop the
        // repeated copy of the same bytes.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_vstring_tostring(benchmark::State &state) {
    vstring src;
    std::memset(src.body, 'x', sizeof src.body);
    src.length = static_cast<int32_t>(state.range(0));
    char out[vstring::capacity + 1];
    for (auto _ : state) {
        // Passed by address, so the converter can change it; each pass starts again from the full
        // capacity.
        int32_t len = vstring::capacity;
        benchmark::DoNotOptimize(&src);
        benchmark::DoNotOptimize(vstring_tostring(&src, out, &len));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The limit: memcpy of the same bytes between the same kinds of storage.
void BM_memcpy(benchmark::State &state) {
    const std::string src(static_cast<size_t>(state.range(0)), 'x');
    vstring dst;
    for (auto _ : state) {
        const size_t n = src.size();
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.body, src.data(), n);
        benchmark::DoNotOptimize(&dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_string_tovstring)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_vstring_tostring)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_memcpy)->Arg(16)->Arg(64)->Arg(256);

} // namespace

BENCHMARK_MAIN();
