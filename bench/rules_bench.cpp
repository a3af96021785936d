// Reading 20,000 rewrite rules spread over a main configuration file and three include files
// into the rule table, against std::getline plus std::unordered_map inserts of the same
// pattern/template pairs, in the same run. The reader also compresses blanks, checks comments,
// follows includes, substitutes tailor references, keys each pattern case-blind with its
// occurrence number and stores each template in the string pool.
#include "config/configfile.h"
#include "config/master.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int RULES = 20000;

struct fixture {
    std::string dir, tailor;
    std::string files[4];
    fixture() {
        char tmpl[] = "/tmp/orve-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        tailor = dir + "/orve_tailor";
        for (int f = 0; f < 4; f++) files[f] = dir + "/rules" + std::to_string(f) + ".cnf";
        std::ofstream main(files[0]);
        for (int f = 1; f < 4; f++) main << "<BENCH_DIR:rules" << f << ".cnf\n";
        for (int i = 0; i < RULES; i++) {
            std::ofstream out(files[i % 4], std::ios::app);
            out << "host" << i << ".example.com  $U%$D@tcp-daemon-" << (i % 7) << "\n";
        }
        main << "\n";
        std::ofstream t(tailor);
        t << "ORVE_CONFIG_FILE=" << files[0] << "\nBENCH_DIR=" << dir << "\n";
        setenv("ORVE_TAILOR", tailor.c_str(), 1);
    }
    ~fixture() {
        for (auto &f : files) unlink(f.c_str());
        unlink(tailor.c_str());
        rmdir(dir.c_str());
    }
};

fixture &data() {
    static fixture f;
    return f;
}

void BM_read_rules(benchmark::State &state) {
    data();
    for (auto _ : state) {
        auto rec = std::make_unique<mm_master_record>();
        rec->domain_hash_size = 512;
        rec->string_pool_size[0] = 32000;
        mm_master_table = rec.get();
        benchmark::DoNotOptimize(mm_read_config_file());
        os_free(rec->domain_hash);
        os_free(rec->domain_template);
        os_free(rec->string_pool[0]);
        mm_master_table = nullptr;
    }
    state.SetItemsProcessed(state.iterations() * RULES);
}

void BM_getline_unordered_map(benchmark::State &state) {
    data();
    for (auto _ : state) {
        std::unordered_multimap<std::string, std::string> rules;
        for (const auto &name : data().files) {
            std::ifstream in(name);
            std::string line;
            while (std::getline(in, line)) {
                const size_t sp = line.find(' ');
                if (line.empty() || line[0] == '<' || sp == std::string::npos) continue;
                rules.emplace(line.substr(0, sp), line.substr(line.find_first_not_of(' ', sp)));
            }
        }
        benchmark::DoNotOptimize(rules.size());
    }
    state.SetItemsProcessed(state.iterations() * RULES);
}

BENCHMARK(BM_read_rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline_unordered_map)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
