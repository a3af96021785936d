/* mapping_bench.cpp - mmc_apply_mapping on a 1,000-entry mapping that matches near its end,
 * beside a loop of glibc fnmatch (FNM_CASEFOLD) over the same patterns in the same run.
 *
 * fnmatch only says yes or no for each pattern; the mapping also folds the input once, saves
 * the wildcard texts of the matching entry and runs its template, and takes the read hold.
 * The mapping file is written to a private temporary file named by ORVE_MAPPING_FILE.
 */
#include "config/master.h"
#include "rewrite/mapping.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ENTRIES = 1000;
constexpr int HIT = 990;
const char INPUT[] = "Some.User@Host990.Example.COM";

std::string pattern(int i) { return "*@host" + std::to_string(i) + ".example.com"; }

struct setup {
    std::unique_ptr<mm_master_record> rec = std::make_unique<mm_master_record>();
    int32_t handle = -1;
    setup() {
        char tmpl[] = "/tmp/orve-mapping-bench-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        std::string text = "BENCH\n";
        for (int i = 1; i <= ENTRIES; i++) text += "  " + pattern(i) + "  $0@relay" + std::to_string(i) + "$Y\n";
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        close(fd);
        setenv("ORVE_MAPPING_FILE", tmpl, 1);
        rec->map_names_size = 32;
        rec->wild_pool_size = 8000;
        mm_char_set_add(rec->comment_chars, '!');
        mm_master_table = rec.get();
        if (!mm_read_mapping_file()) std::abort();
        unlink(tmpl);
        vstring name{};
        orve::cs_sets(&name, "bench");
        handle = mm_find_mapping(&name, false);
    }
};

setup &tables() {
    static setup s;
    return s;
}

void BM_apply_mapping(benchmark::State &state) {
    const int32_t h = tables().handle;
    for (auto _ : state) {
        bigvstring in{};
        orve::cs_sets(&in, INPUT);
        vstring out{};
        mm_char_set flags{};
        mmc_apply_mapping(nullptr, &in, h, &out, &flags);
        benchmark::DoNotOptimize(out);
    }
}

void BM_fnmatch_loop(benchmark::State &state) {
    std::vector<std::string> patterns;
    for (int i = 1; i <= ENTRIES; i++) patterns.push_back(pattern(i));
    for (auto _ : state) {
        int found = 0;
        for (int i = 0; i < ENTRIES; i++)
            if (fnmatch(patterns[i].c_str(), INPUT, FNM_CASEFOLD) == 0) {
                found = i + 1;
                break;
            }
        if (found != HIT) state.SkipWithError("fnmatch did not find the entry");
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_apply_mapping);
BENCHMARK(BM_fnmatch_loop);

} // namespace

BENCHMARK_MAIN();
