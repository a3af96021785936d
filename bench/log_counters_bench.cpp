/* log_counters_bench.cpp - connection records and counter queries against plain references.
 *
 * log_connection_info writes an O and a C record for one association (tmpfs log file,
 * counter sections attached: each record takes the channel section lock, a node lock and the
 * association lock, and the pair adds and removes a name of the association table). The
 * reference writes the same two lines with fprintf and one fflush per line. Items are
 * records per second.
 *
 * log_return_channel_stats("*") walks 255 channels under the section lock and copies each
 * into a list record; the reference runs fnmatch("*") over the same 255 names (no copying,
 * no lock), so the ratio shows the cost of the walk and the list. Items are channels per
 * second.
 */
#include "core/vstring.h"
#include "log/connection.h"
#include "log/counter_queries.h"
#include "log/logfile.h"
#include "log/sections.h"
#include "../tests/support/log_workplace.h"

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CHANNELS = 255;
std::string work_dir; // the log workplace of the run

std::string padded(const std::string &name) {
    std::string s = name;
    s.resize(32, ' ');
    return s;
}

vstring text(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// The channels of the walk.
void prepare() {
    for (int i = 0; i < CHANNELS - 1; i++)
        log_channel_data_insert(padded("channel_" + std::to_string(i * 7919 % 1000)).c_str(), true);
}

void BM_log_connection_info(benchmark::State &state) {
    const std::string chan = padded("tcp_local");
    vstring transport = text("TCP|192.0.2.1|25|198.51.100.7|41234"), app = text("ESMTP");
    vstring stamp{};
    for (auto _ : state) {
        if (!log_connection_info('O', chan.c_str(), false, true, &transport, &app, &stamp, nullptr,
                                 nullptr, nullptr, nullptr) ||
            !log_connection_info('C', chan.c_str(), false, true, &transport, &app, &stamp, nullptr,
                                 nullptr, nullptr, nullptr))
            state.SkipWithError("connection record failed");
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_fprintf_fflush_pair(benchmark::State &state) {
    FILE *f = std::fopen((work_dir + "/ref.log").c_str(), "a");
    if (f == nullptr) std::abort();
    for (auto _ : state) {
        for (char action : {'O', 'C'}) {
            std::fprintf(f,
                         "07-Mar-2004 09:05:31.42 tcp_local    +            %c "
                         "TCP|192.0.2.1|25|198.51.100.7|41234 ESMTP\n",
                         action);
            std::fflush(f);
        }
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_log_return_channel_stats(benchmark::State &state) {
    const std::string all = padded("*");
    int64_t found = 0;
    for (auto _ : state) {
        log_channel_list *list = nullptr;
        if (!log_return_channel_stats(all.c_str(), &list)) state.SkipWithError("query failed");
        for (const log_channel_list *r = list; r != nullptr; r = r->next) found++;
        log_dispose_channel_list(&list);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * CHANNELS);
}

void BM_fnmatch_names(benchmark::State &state) {
    std::vector<std::string> names;
    for (int i = 0; i < CHANNELS; i++) names.push_back("channel_" + std::to_string(i));
    int64_t found = 0;
    for (auto _ : state)
        for (const std::string &n : names) found += fnmatch("*", n.c_str(), FNM_CASEFOLD) == 0;
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * CHANNELS);
}

BENCHMARK(BM_log_connection_info);
BENCHMARK(BM_fprintf_fflush_pair);
BENCHMARK(BM_log_return_channel_stats);
BENCHMARK(BM_fnmatch_names);

} // namespace

int main(int argc, char **argv) {
    orve_test::log_workplace place("orve_counters_bench");
    work_dir = place.dir;
    prepare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
