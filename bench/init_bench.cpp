// The whole start-up of the configuration on a configuration of realistic size (300 rules,
// 200 channels of six host names, 40 mappings, 60 conversions, a system filter), in the same
// run: mm_init from the text files (the reference), mm_init from the image written of it, and
// a reload of that image. The directory pool and domain map are stand-ins (no server).
// The outside reference, BM_plain_read_files: the least plain C++ reading every file that the
// tailor file names (bench/plain_reader.h: getline and one std::unordered_map per file).
// Target: the start-up from text within 5 times that reading (it also builds the channel,
// rule and mapping tables), the start-up from the image no slower than it.
#include "plain_reader.h"
#include "config/image.h"
#include "config/init.h"
#include "config/master.h"
#include "os/options.h"
#include "os/tailor.h"
#include "support/config_image.h"
#include "support/realistic_config.h"
#include "support/startup_doubles.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct fixture {
    std::string dir;
    bool ok = false;
    fixture() {
        char tmpl[] = "/tmp/orve-init-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream t(dir + "/orve_tailor");
        for (const std::string &l : orve_test::write_realistic_config(dir)) t << l << "\n";
        t.close();
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        orve_test::install_startup_doubles();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        mm_environment.store_sieve = 1;
        if (mm_init() != 9) return;
        const std::string image = orve_test::build_config_image(*mm_master_table);
        mm_end(0);
        std::ofstream(dir + "/config.img", std::ios::binary) << image;
        ok = true;
    }
    ~fixture() { std::system(("rm -rf " + dir).c_str()); }
};

fixture &data() {
    static fixture f;
    return f;
}

void start(benchmark::State &state, bool text) {
    if (!data().ok) {
        state.SkipWithError("the realistic configuration did not start");
        return;
    }
    for (auto _ : state) {
        mm_environment = {};
        mm_environment.force_config_read = text ? 1 : 0;
        if (mm_init() != 9) {
            state.SkipWithError("start-up failed");
            break;
        }
        mm_end(MM_QUIET_END);
    }
}

void BM_init_from_text(benchmark::State &state) { start(state, true); }
void BM_init_from_image(benchmark::State &state) { start(state, false); }

void BM_reload_image(benchmark::State &state) {
    if (!data().ok) {
        state.SkipWithError("the realistic configuration did not start");
        return;
    }
    mm_environment = {};
    if (mm_init() != 9) {
        state.SkipWithError("start-up failed");
        return;
    }
    for (auto _ : state) {
        mm_environment.reload_needed = 1;
        mm_reload_configuration();
    }
    mm_end(MM_QUIET_END);
}

void BM_plain_read_files(benchmark::State &state) {
    if (!data().ok) {
        state.SkipWithError("the realistic configuration did not start");
        return;
    }
    const std::vector<std::string> files = bench_plain::tailor_files(data().dir + "/orve_tailor");
    for (auto _ : state) benchmark::DoNotOptimize(bench_plain::plain_read_files(files));
    state.counters["files"] = static_cast<double>(files.size());
}

BENCHMARK(BM_init_from_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_read_files)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_init_from_image)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reload_image)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
