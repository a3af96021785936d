// RFC 822 date-time reading: he_decode_datetime against glibc's strptime and GMime 3's
// g_mime_utils_header_decode_date on the same 64 date texts, in the same run.
//
// The texts are written by he_encode_datetime from fixed pseudo-random fields (weekday,
// four-digit year, seconds, numeric zone, a zone comment on every other one), the form that
// mail carries. strptime reads them with "%a, %d %b %Y %H:%M:%S %z", which ignores the comment;
// GMime returns a GDateTime that the loop frees again. Items per second are dates read.
#include "core/vstring.h"
#include "syntax/datetime.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int DATE_COUNT = 64;

const std::vector<std::string> &dates() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        std::mt19937 gen(2003);
        auto pick = [&gen](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(gen);
        };
        for (int i = 0; i < DATE_COUNT; ++i) {
            time_vector t{};
            t.year = static_cast<uint16_t>(pick(1990, 2030));
            t.month = static_cast<uint16_t>(pick(1, 12));
            t.day = static_cast<uint16_t>(pick(1, 28));
            t.hour = static_cast<uint16_t>(pick(0, 23));
            t.minute = static_cast<uint16_t>(pick(0, 59));
            t.second = static_cast<uint16_t>(pick(0, 59));
            t.zone = static_cast<int16_t>(pick(-48, 56) * 15);
            if (i % 2 == 0) orve::cs_sets(&t.zonetext, "CEST");
            bigvstring s;
            s.length = 0;
            he_encode_datetime(&t, &s, true, true, nullptr);
            out.emplace_back(s.body, static_cast<size_t>(s.length));
        }
        return out;
    }();
    return texts;
}

void BM_he_decode_datetime(benchmark::State &state) {
    std::vector<bigvstring> in(DATE_COUNT);
    for (int i = 0; i < DATE_COUNT; ++i)
        orve::cs_set(&in[i], dates()[i].data(), static_cast<int32_t>(dates()[i].size()));
    time_vector t{};
    for (auto _ : state) {
        for (const bigvstring &s : in) {
            he_decode_datetime(&s, &t);
            benchmark::DoNotOptimize(t);
        }
    }
    state.SetItemsProcessed(state.iterations() * DATE_COUNT);
}

void BM_strptime(benchmark::State &state) {
    const std::vector<std::string> &in = dates();
    struct tm tm {};
    for (auto _ : state) {
        for (const std::string &s : in) {
            benchmark::DoNotOptimize(strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm));
            benchmark::DoNotOptimize(tm);
        }
    }
    state.SetItemsProcessed(state.iterations() * DATE_COUNT);
}

void BM_gmime_header_decode_date(benchmark::State &state) {
    g_mime_init();
    const std::vector<std::string> &in = dates();
    for (auto _ : state) {
        for (const std::string &s : in) {
            GDateTime *d = g_mime_utils_header_decode_date(s.c_str());
            benchmark::DoNotOptimize(d);
            if (d != nullptr) g_date_time_unref(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * DATE_COUNT);
}

} // namespace

BENCHMARK(BM_he_decode_datetime);
BENCHMARK(BM_strptime);
BENCHMARK(BM_gmime_header_decode_date);
BENCHMARK_MAIN();
