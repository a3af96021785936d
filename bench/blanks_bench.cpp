/* blanks_bench.cpp - throughput of compress_blanks and compress_comments on a header value.
 *
 * The input is a 255-byte trace-header value with runs of blanks and TABs, nested comments, a
 * quoted string and an escaped parenthesis. Each library operation is measured next to a plain
 * byte loop doing comparable work over a char array (the same collapse, or the same depth /
 * quote / escape tracking), so the figures show what the counted-string form costs. Results are
 * in bytes of input per second (SetBytesProcessed).
 */
#include "core/blanks.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

const char header_value[] =
    "from  relay.example.org (relay.example.org [192.0.2.17]) (authenticated\t bits=0)"
    "  by mx1.example.net (version 6.2 (build 17)) with ESMTPS id 4A7Bc9xQ01  "
    "(cipher \"TLS (1.3)\"  bits=256) for <john.doe@example.net>;\t Tue, 26 Dec 2026 "
    "07:22:13 +0000 (UTC \\) x)";

static_assert(sizeof header_value - 1 <= 256, "the value must fit a vstring whole");

vstring input() {
    vstring v;
    initstrings(&v, header_value);
    return v;
}

void BM_compress_blanks(benchmark::State &state) {
    vstring in = input(), out;
    for (auto _ : state) {
        compress_blanks(&in, &out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.length);
}

void BM_baseline_blanks(benchmark::State &state) {
    const size_t n = std::strlen(header_value);
    char out[sizeof header_value];
    for (auto _ : state) {
        size_t k = 0;
        bool pending = false;
        for (size_t i = 0; i < n; ++i) {
            char c = header_value[i];
            if (c == ' ' || c == '\t') {
                pending = k > 0;
                continue;
            }
            if (pending) out[k++] = ' ';
            pending = false;
            out[k++] = c;
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(k);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_compress_comments(benchmark::State &state) {
    vstring in = input(), out;
    for (auto _ : state) {
        compress_comments(&in, &out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.length);
}

void BM_baseline_comments(benchmark::State &state) {
    const size_t n = std::strlen(header_value);
    char out[sizeof header_value];
    for (auto _ : state) {
        size_t k = 0;
        int depth = 0;
        bool quoted = false, escaped = false;
        for (size_t i = 0; i < n; ++i) {
            char c = header_value[i];
            bool keep = depth == 0;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = keep ? !quoted : quoted;
            else if (c == '(' && !quoted)
                ++depth, keep = false;
            else if (c == ')' && depth > 0)
                --depth, keep = false;
            if (keep) out[k++] = c;
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(k);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

} // namespace

BENCHMARK(BM_compress_blanks);
BENCHMARK(BM_baseline_blanks);
BENCHMARK(BM_compress_comments);
BENCHMARK(BM_baseline_comments);
BENCHMARK_MAIN();
