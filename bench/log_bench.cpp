/* log_bench.cpp - message log records and the channel tree against plain references.
 *
 * log_queue_entry and log_make_entries queue and write one message's records (1 and 100
 * recipients, delivered from one channel) to a log file on tmpfs with the counter sections attached, so each call also takes
 * the section lock and one node lock. The reference writes the same lines with fprintf and one
 * fflush per line, the least a shared log that other processes append to needs. Items are
 * records per second.
 *
 * log_channel_data_insert finds one of 255 channels in the shared red-black tree (lock word
 * taken and released each time); the reference is a std::map keyed by 32-byte names. Items are
 * lookups per second.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "log/logfile.h"
#include "log/records.h"
#include "log/sections.h"
#include "os/tailor.h"
#include "../tests/support/log_workplace.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

std::string bench_dir; // the log workplace of the run

std::string chan(const std::string &name) {
    std::string s = name;
    s.resize(32, ' ');
    return s;
}

vstring vs(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}


// One message's addresses, built once: a caller has them at hand when it logs.
struct message_addresses {
    std::string src = chan("tcp_local"), dst = chan("");
    vstring from = vs("sender@example.org"), orcpt = vs("");
    std::vector<vstring> to;
    explicit message_addresses(int recipients) {
        for (int i = 0; i < recipients; i++)
            to.push_back(vs("recipient" + std::to_string(i) + "@example.com"));
    }
    void queue(log_entry_type **q, vstringl **strings) {
        for (vstring &t : to)
            log_queue_entry(src.c_str(), dst.c_str(), 'D', &from, &t, &orcpt, true, q, strings);
    }
};

void BM_log_make_entries(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vstring empty = vs(""), file = vs("/q/tcp_local/ZZ01.00"), ts;
    log_misc misc{};
    message_addresses m(n);
    // The entries are queued inside the timed loop: pausing the timer costs more than a record.
    for (auto _ : state) {
        log_entry_type *q = nullptr;
        vstringl *strings = nullptr;
        m.queue(&q, &strings);
        if (!log_make_entries(&q, &strings, nullptr, 4, 0, &ts, &empty, &file, &empty, &empty,
                              &misc, true))
            state.SkipWithError("log write failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_fprintf_fflush(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    FILE *f = std::fopen((bench_dir + "/ref.log").c_str(), "a");
    if (f == nullptr) std::abort();
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            std::fprintf(f,
                         "07-Mar-2004 09:05:31.42 tcp_local                 D 4 "
                         "sender@example.org rfc822; recipient%d@example.com \n",
                         i);
            std::fflush(f);
        }
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations() * n);
}

std::vector<std::string> channel_names() {
    std::vector<std::string> names;
    for (int i = 0; i < 255; i++) names.push_back(chan("channel_" + std::to_string(i * 7919 % 1000)));
    return names;
}

void BM_log_channel_data_insert(benchmark::State &state) {
    const std::vector<std::string> names = channel_names();
    for (const std::string &s : names) log_channel_data_insert(s.c_str(), true);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log_channel_data_insert(names[i].c_str(), true));
        if (++i == names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_std_map_32(benchmark::State &state) {
    const std::vector<std::string> names = channel_names();
    std::map<std::array<char, 32>, int32_t> m;
    std::vector<std::array<char, 32>> keys;
    for (const std::string &s : names) {
        std::array<char, 32> k{};
        std::memcpy(k.data(), s.data(), 32);
        keys.push_back(k);
        m.emplace(k, static_cast<int32_t>(m.size() + 2));
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.try_emplace(keys[i], 0).first->second);
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_log_make_entries)->Arg(1)->Arg(100);
BENCHMARK(BM_fprintf_fflush)->Arg(1)->Arg(100);
BENCHMARK(BM_log_channel_data_insert);
BENCHMARK(BM_std_map_32);

} // namespace

int main(int argc, char **argv) {
    orve_test::log_workplace place("orve_log_bench");
    bench_dir = place.dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
