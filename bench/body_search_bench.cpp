// The body search of bodycontains against std::boyer_moore_horspool_searcher and glibc memmem
// over the same text, in the same run.
//
// The body is 1 MB of 78-byte lines of pseudo-random lower-case words, held as a list of full
// chunk-store chunks (32 KiB each), and the words searched are absent, so every pass reads the
// whole body. BM_BodySearch runs a pass of search type 1 (what bodycontains runs): packing each
// chunk through the fold table, carrying the tail, one Boyer-Moore pass per word.
// BM_HorspoolSearcher and BM_Memmem search the flat text (already packed, so they do less work)
// once per word. All report bytes per second; the figures to watch are the ratios
// BodySearch/1 : Horspool/1 (within 2) and BodySearch/10 : Horspool/10 (within 1.5).
#include "mime/chunks.h"
#include "sieve/body_search.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t body_bytes = 1 << 20;

const char *const words[10] = {"unsubscribe", "viagra",     "lottery", "inheritance", "transfer!",
                               "click here", "winner2026", "bitcoin", "password:",   "urgent reply"};

struct body {
    std::vector<std::unique_ptr<da_chunk>> chunks;
    std::string flat;
    body() {
        uint32_t seed = 12345;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7FFF;
        };
        std::vector<std::string> lines;
        while (flat.size() < body_bytes) {
            std::string line;
            while (line.size() < 78) {
                const size_t n = 2 + next() % 8;
                for (size_t i = 0; i < n && line.size() < 78; ++i) line += static_cast<char>('a' + next() % 26);
                if (line.size() < 78) line += ' ';
            }
            flat += line;
            lines.push_back(line);
        }
        auto chunk = std::make_unique<da_chunk>();
        auto put = [&](int32_t v, int32_t at) { std::memcpy(chunk->data + at, &v, 4); };
        int32_t at = 4;
        put(DA_MARK, 0);
        for (const std::string &l : lines) {
            const auto n = static_cast<int32_t>(l.size());
            const int32_t need = 8 + ((n + 3) & ~3);
            if (at + need + 4 > DA_CHUNK_DATA) {
                chunk->length = at;
                put(DA_MARK, at);
                add(std::move(chunk));
                chunk = std::make_unique<da_chunk>();
                at = 4;
                put(DA_MARK, 0);
            }
            put(n, at);
            std::memcpy(chunk->data + at + 4, l.data(), l.size());
            put(n, at + 4 + ((n + 3) & ~3));
            at += need;
        }
        chunk->length = at;
        put(DA_MARK, at);
        add(std::move(chunk));
    }
    void add(std::unique_ptr<da_chunk> c) {
        c->next = nullptr;
        if (!chunks.empty()) chunks.back()->next = c.get();
        chunks.push_back(std::move(c));
    }
};

const body &the_body() {
    static const body b;
    return b;
}

void BM_BodySearch(benchmark::State &state) {
    const body &b = the_body();
    search_context *c = nullptr;
    mm_search_init(&c, 0, nullptr, 0);
    for (int64_t i = 0; i < state.range(0); ++i)
        mm_search_add_word(c, reinterpret_cast<const unsigned char *>(words[i]), static_cast<int32_t>(std::strlen(words[i])));
    for (auto _ : state) {
        mm_search_start_chunk_search(c, 1);
        benchmark::DoNotOptimize(mm_search_chunk_list(c, b.chunks.front().get(), 1));
    }
    mm_search_dispose(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.flat.size()));
}

void BM_HorspoolSearcher(benchmark::State &state) {
    const body &b = the_body();
    std::vector<std::boyer_moore_horspool_searcher<const char *>> searchers;
    for (int64_t i = 0; i < state.range(0); ++i) searchers.emplace_back(words[i], words[i] + std::strlen(words[i]));
    for (auto _ : state)
        for (const auto &s : searchers) benchmark::DoNotOptimize(std::search(b.flat.data(), b.flat.data() + b.flat.size(), s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.flat.size()));
}

void BM_Memmem(benchmark::State &state) {
    const body &b = the_body();
    for (auto _ : state)
        for (int64_t i = 0; i < state.range(0); ++i)
            benchmark::DoNotOptimize(memmem(b.flat.data(), b.flat.size(), words[i], std::strlen(words[i])));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.flat.size()));
}

BENCHMARK(BM_BodySearch)->Arg(1)->Arg(10);
BENCHMARK(BM_HorspoolSearcher)->Arg(1)->Arg(10);
BENCHMARK(BM_Memmem)->Arg(1)->Arg(10);

} // namespace

BENCHMARK_MAIN();
