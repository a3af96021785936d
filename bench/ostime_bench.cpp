// RFC 822 date-times: os_catdatetime against strftime writing the same text.
//
// Both sides read the clock, convert it to local time and produce
// "Www, DD Mmm YYYY HH:MM:SS ±HHMM (ZONE)". strftime's %Z names the zone "UTC" where ours says
// "GMT", so the run uses a zone with a non-zero offset (Asia/Kolkata), where the texts are
// identical; the set-up checks that they are. The _time pair converts a fixed instant, leaving
// the clock read out. The parse pair reads the 23-character queue form back: our parser against
// strptime plus glibc's mktime, in that zone and in one with daylight saving.
#include "core/vstring.h"
#include "os/ostime.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char *rfc822_format = "%a, %d %b %Y %H:%M:%S %z (%Z)";

size_t strftime_form(time_t t, char *buf, size_t size) {
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return 0;
    return strftime(buf, size, rfc822_format, &lt);
}

void BM_os_catdatetime(benchmark::State &state) {
    vstring v{};
    for (auto _ : state) {
        v.length = 0;
        os_catdatetime(&v);
        benchmark::DoNotOptimize(v);
    }
}

void BM_strftime_now(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
        size_t n = strftime_form(time(nullptr), buf, sizeof buf);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_os_catdatetime_time(benchmark::State &state) {
    vstring v{};
    os_system_time t = 739297148;
    for (auto _ : state) {
        v.length = 0;
        os_catdatetime_time(&v, &t, 0);
        benchmark::DoNotOptimize(v);
    }
}

void BM_strftime_time(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
        size_t n = strftime_form(739297148, buf, sizeof buf);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_os_timestr_to_time(benchmark::State &state) {
    for (auto _ : state) {
        os_system_time t = 0;
        benchmark::DoNotOptimize(os_timestr_to_time(" 5-Jun-1993 21:49:08.00", &t));
        benchmark::DoNotOptimize(t);
    }
}

void BM_strptime_mktime(benchmark::State &state) {
    for (auto _ : state) {
        struct tm tm {};
        strptime(" 5-Jun-1993 21:49:08.00", "%e-%b-%Y %H:%M:%S", &tm);
        tm.tm_isdst = -1;
        benchmark::DoNotOptimize(mktime(&tm));
    }
}

// The parse pair once more in a zone with daylight saving, on a summer date and on a date
// two days after the autumn change (where the library falls back to its full search).
class zone_switch {
  public:
    explicit zone_switch(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    ~zone_switch() {
        setenv("TZ", bench_zone, 1);
        tzset();
    }
    static constexpr const char *bench_zone = "Asia/Kolkata";
};

void BM_os_timestr_to_time_dst(benchmark::State &state, const char *text) {
    zone_switch z("America/New_York");
    for (auto _ : state) {
        os_system_time t = 0;
        benchmark::DoNotOptimize(os_timestr_to_time(text, &t));
        benchmark::DoNotOptimize(t);
    }
}

void BM_strptime_mktime_dst(benchmark::State &state, const char *text) {
    zone_switch z("America/New_York");
    for (auto _ : state) {
        struct tm tm {};
        strptime(text, "%e-%b-%Y %H:%M:%S", &tm);
        tm.tm_isdst = -1;
        benchmark::DoNotOptimize(mktime(&tm));
    }
}

constexpr const char *summer_date = " 5-Jun-1993 21:49:08.00";
constexpr const char *near_change = " 9-Nov-2021 10:00:00.00";

BENCHMARK_CAPTURE(BM_os_timestr_to_time_dst, summer, summer_date);
BENCHMARK_CAPTURE(BM_strptime_mktime_dst, summer, summer_date);
BENCHMARK_CAPTURE(BM_os_timestr_to_time_dst, near_change, near_change);
BENCHMARK_CAPTURE(BM_strptime_mktime_dst, near_change, near_change);
BENCHMARK(BM_os_catdatetime);
BENCHMARK(BM_strftime_now);
BENCHMARK(BM_os_catdatetime_time);
BENCHMARK(BM_strftime_time);
BENCHMARK(BM_os_timestr_to_time);
BENCHMARK(BM_strptime_mktime);

} // namespace

int main(int argc, char **argv) {
    setenv("TZ", zone_switch::bench_zone, 1);
    tzset();
    // The two sides must write the same text.
    os_system_time t = 739297148;
    vstring v{};
    os_catdatetime_time(&v, &t, 0);
    char buf[64];
    size_t n = strftime_form(t, buf, sizeof buf);
    if (std::string(v.body, static_cast<size_t>(v.length)) != std::string(buf, n)) {
        fprintf(stderr, "texts differ: \"%.*s\" and \"%.*s\"\n", static_cast<int>(v.length), v.body,
                static_cast<int>(n), buf);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
