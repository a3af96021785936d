// Counted-string copies and appends against memcpy (the limit) and std::string::append of the
// same lengths, in the same run.
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// The source is filled once, before the loop, so only the copy is timed. Passing both addresses to
// DoNotOptimize lets them escape; ClobberMemory then counts as reading and writing both records,
// so the compiler can neither drop the copy nor assume the source is unchanged.
void BM_copyvstring(benchmark::State &state) {
    vstring src, dst;
    initstrings(&src, std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(&src);
        copyvstring(&dst, &src);
        benchmark::DoNotOptimize(&dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The limit: memcpy of the same length between the bodies of two records of the same type.
void BM_memcpy(benchmark::State &state) {
    vstring src, dst;
    // Fills the whole record, its length field included; that value is never read here, because n
    // comes from the benchmark argument.
    std::memset(&src, 'x', sizeof src);
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&src);
        std::memcpy(dst.body, src.body, n);
        // Storing the length keeps the reference comparable with a counted copy, which must set it
        // too.
        dst.length = static_cast<int32_t>(n);
        benchmark::DoNotOptimize(&dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_catvstring(benchmark::State &state) {
    vstring piece, dst;
    const int n = static_cast<int>(state.range(0));
    initstrings(&piece, std::string(static_cast<size_t>(n), 'x').c_str());
    for (auto _ : state) {
        // Without this reset the text would keep growing from one iteration to the next.
        dst.length = 0;
        // Pieces of 8, 32 and 128 give 32, 8 and 2 appends, so each registered size ends at 256
        // characters. n must not be zero.
        for (int i = 0; i < 256 / n; ++i) catvstring(&dst, &piece);
        benchmark::DoNotOptimize(&dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (256 / n) * n);
}

void BM_bigcatvstring(benchmark::State &state) {
    bigvstring piece, dst;
    const int n = static_cast<int>(state.range(0));
    biginitstrings(&piece, std::string(static_cast<size_t>(n), 'x').c_str());
    for (auto _ : state) {
        dst.length = 0;
        for (int i = 0; i < 1024 / n; ++i) bigcatvstring(&dst, &piece);
        benchmark::DoNotOptimize(&dst);
        benchmark::ClobberMemory();
    }
    // Counts the bytes really appended: the division truncates, so a piece of 300 would give 3
    // appends and 900 bytes, not 1024.
    state.SetBytesProcessed(state.iterations() * (1024 / n) * n);
}

void BM_string_append(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int limit = static_cast<int>(state.range(1));
    std::string piece(static_cast<size_t>(n), 'x');
    std::string dst;
    // Reserving up front keeps reallocation out of the timed loop.
    dst.reserve(static_cast<size_t>(limit) + 16);
    for (auto _ : state) {
        dst.clear();
        for (int i = 0; i < limit / n; ++i) dst.append(piece);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (limit / n) * n);
}

} // namespace

BENCHMARK(BM_copyvstring)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_memcpy)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_catvstring)->Arg(8)->Arg(32)->Arg(128);
// The second argument is the total to fill and must match the constant in BM_catvstring for the
// rates to compare.
BENCHMARK(BM_string_append)->Args({8, 256})->Args({32, 256})->Args({128, 256});
BENCHMARK(BM_bigcatvstring)->Arg(32)->Arg(128)->Arg(512);
// Same pairing with the 1024 in BM_bigcatvstring.
BENCHMARK(BM_string_append)->Args({32, 1024})->Args({128, 1024})->Args({512, 1024});

BENCHMARK_MAIN();
