// 8-bit checks over header-sized text, in bytes per second, beside a plain byte loop doing the
// same work in the same run.
//   Scan:  a 7-bit header line is tested (mode 0): the whole text is read.
//   Strip: the high bits are cleared (mode -1) of a line whose first byte is 8-bit.
//   Hex:   a line with a few 8-bit bytes is expanded (mode 61); both sides restore the text
//          with one memcpy per iteration.
#include "os/eightbit.h"

#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

std::string header_text(size_t n) {
    static const char line[] = "Received: from mail.example.org (mail.example.org [192.0.2.7]) "
                               "by mx.example.net with ESMTPS id 4Xy2Qk; Tue, 5 Mar 2024 "
                               "10:11:12 +0100 (CET) for <someone@example.net>; ";
    std::string s;
    while (s.size() < n) s += line;
    s.resize(n);
    return s;
}

template <int C> void fill(orve_counted_string<C> *v, const std::string &s) {
    orve::cs_set(v, s.data(), static_cast<int32_t>(s.size()));
}

// Reference: the same rule one byte at a time.
bool byte_scan(const char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return true;
    return false;
}

bool byte_strip(char *p, int32_t n) {
    bool found = false;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c & 0x80) {
            found = true;
            p[i] = static_cast<char>(c & 0x7F);
        }
    }
    return found;
}

int32_t byte_hex(const char *in, int32_t n, char *out, int32_t cap, char mark) {
    static const char hex[] = "0123456789ABCDEF";
    int32_t w = 0;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c & 0x80) {
            if (w < cap) out[w++] = mark;
            if (w < cap) out[w++] = hex[c & 15];
            if (w < cap) out[w++] = hex[c >> 4];
        } else if (w < cap) {
            out[w++] = static_cast<char>(c);
        }
    }
    return w;
}

void BM_Scan_check_for_8bit(benchmark::State &state) {
    vstring v;
    fill(&v, header_text(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&v);
        bool r = check_for_8bit(&v, 0);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * v.length);
}

void BM_Scan_bigcheck_for_8bit(benchmark::State &state) {
    bigvstring v;
    fill(&v, header_text(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&v);
        bool r = bigcheck_for_8bit(&v, nullptr, 0);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * v.length);
}

void BM_Scan_byte_loop(benchmark::State &state) {
    bigvstring v;
    fill(&v, header_text(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&v);
        bool r = byte_scan(v.body, v.length);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * v.length);
}

void BM_Strip_check_for_8bit(benchmark::State &state) {
    vstring v;
    fill(&v, header_text(256));
    for (auto _ : state) {
        v.body[0] = '\xE9';
        bool r = check_for_8bit(&v, -1);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * v.length);
}

void BM_Strip_byte_loop(benchmark::State &state) {
    vstring v;
    fill(&v, header_text(256));
    for (auto _ : state) {
        v.body[0] = '\xE9';
        bool r = byte_strip(v.body, v.length);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * v.length);
}

std::string hex_input() {
    std::string s = header_text(200);
    for (size_t i = 17; i < s.size(); i += 40) s[i] = '\xE9'; // five 8-bit bytes
    return s;
}

void BM_Hex_check_for_8bit(benchmark::State &state) {
    vstring src, v;
    fill(&src, hex_input());
    for (auto _ : state) {
        std::memcpy(&v, &src, sizeof v);
        bool r = check_for_8bit(&v, 61);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.length);
}

void BM_Hex_byte_loop(benchmark::State &state) {
    vstring src, v, out;
    fill(&src, hex_input());
    for (auto _ : state) {
        std::memcpy(&v, &src, sizeof v);
        out.length = byte_hex(v.body, v.length, out.body, 256, '=');
        std::memcpy(v.body, out.body, static_cast<size_t>(out.length));
        v.length = out.length;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.length);
}

} // namespace

BENCHMARK(BM_Scan_check_for_8bit)->Arg(78)->Arg(256);
BENCHMARK(BM_Scan_bigcheck_for_8bit)->Arg(78)->Arg(256)->Arg(1024);
BENCHMARK(BM_Scan_byte_loop)->Arg(78)->Arg(256)->Arg(1024);
BENCHMARK(BM_Strip_check_for_8bit);
BENCHMARK(BM_Strip_byte_loop);
BENCHMARK(BM_Hex_check_for_8bit);
BENCHMARK(BM_Hex_byte_loop);
BENCHMARK_MAIN();
