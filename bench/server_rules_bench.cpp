// Server-side rules against plain references, in the same run.
//
// BM_filter_get_ssr / BM_raw_get: one user's stored script (a record of 1024 bytes holding a
// script of about 600) read back by filter_get_ssr, which also checks the record and returns a
// fresh copy of the script (freed each round), against Berkeley DB's own get of the same
// record from the same warm file through a handle of the same environment. The figure to
// watch is the ratio (at most 1.5).
//
// BM_rules_build_filter / BM_reference_sort_join: 200 rule texts of 1 KB each, their markers
// in the middle of the text and their orders shuffled: rules_build plus filter_build (and the
// frees), against a plain C++ version of the same work: memmem for each marker, memmem and
// strtoul for the order, std::stable_sort of (order, index) pairs and one concatenation into a
// reserved string. The library should be at least as fast.
#include "alias/server_rules.h"
#include "core/vstring.h"
#include "os/database.h"
#include "raw_db_get.h"

#include <orve/qova_err.h>

#include <db.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string bench_dir;
os_database_file raw = nullptr;
const std::string ID = "bench.user@example.com";

void set_up() {
    if (!bench_dir.empty()) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_DB_TMP=" << bench_dir << "/dbtmp/\n"
                                              << "ORVE_SSR_DATABASE=" << bench_dir << "/ssr\n";
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    std::vector<std::string> rules;
    for (int i = 0; i < 12; ++i)
        rules.push_back("#RULE: $Order=" + std::to_string(12 - i) + " rule " + std::to_string(i) +
                        "\nif header :contains \"subject\" \"x" + std::to_string(i) + "\" {fileinto \"f\";}");
    std::vector<char *> vals;
    for (auto &r : rules) vals.push_back(r.data());
    vals.push_back(nullptr);
    const std::string dn = "cn=bench,ou=people,o=orve";
    if (ssr_put(ID.data(), static_cast<int32_t>(ID.size()), dn.data(), static_cast<int32_t>(dn.size()), vals.data(),
                1000) != ORVE__OK)
        std::abort();
    vstring name;
    orve::cs_sets(&name, (bench_dir + "/ssr").c_str());
    if (os_open_database(&raw, &name, 0, 0) != 0) std::abort();
}

void BM_filter_get_ssr(benchmark::State &state) {
    set_up();
    for (auto _ : state) {
        char *filter = nullptr;
        int32_t len = 0, err = 0;
        if (filter_get_ssr(ID.data(), static_cast<int32_t>(ID.size()), &filter, &len, nullptr, &err, 0) != SSR_OK)
            state.SkipWithError("no script");
        benchmark::DoNotOptimize(filter);
        filter_dispose(filter);
    }
}

void BM_raw_get(benchmark::State &state) {
    set_up();
    const std::string stored = ID + "00000000";
    unsigned char value[4 + SSR_RECORD_SIZE];
    for (auto _ : state) {
        if (bench_raw::raw_db_get(raw, stored, value) != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(value);
    }
}

struct rule_set {
    std::vector<std::string> texts;
    std::vector<char *> vals;
    rule_set() {
        for (int i = 0; i < 200; ++i) {
            const int order = (i * 37) % 200 + 1;
            std::string t(500, 'a' + i % 26);
            t += "\n#RULE: $Order=" + std::to_string(order) + " rule\n";
            t += std::string(1024 - t.size(), 'b' + i % 20);
            texts.push_back(t);
        }
        for (auto &t : texts) vals.push_back(t.data());
        vals.push_back(nullptr);
    }
};

void BM_rules_build_filter(benchmark::State &state) {
    rule_set rs;
    for (auto _ : state) {
        int32_t err = 0, len = 0;
        rule_list_t *list = rules_build(rs.vals.data(), &err);
        char *script = filter_build(list, &len, &err);
        benchmark::DoNotOptimize(script);
        filter_dispose(script);
        rules_dispose(list);
    }
}

void BM_reference_sort_join(benchmark::State &state) {
    rule_set rs;
    static const char m1[] = "#RULE: ", m2[] = "#RULE Info: ", order[] = "$Order=";
    for (auto _ : state) {
        std::vector<std::pair<unsigned long, size_t>> keys;
        keys.reserve(rs.texts.size());
        size_t total = 0;
        for (size_t i = 0; i < rs.texts.size(); ++i) {
            const std::string &t = rs.texts[i];
            const char *p = static_cast<const char *>(memmem(t.data(), t.size(), m1, sizeof m1 - 1));
            if (p == nullptr) p = static_cast<const char *>(memmem(t.data(), t.size(), m2, sizeof m2 - 1));
            unsigned long k = 0xFFFFFFFFul;
            if (p != nullptr) {
                const char *o = static_cast<const char *>(
                    memmem(p, static_cast<size_t>(t.data() + t.size() - p), order, sizeof order - 1));
                k = o != nullptr ? std::strtoul(o + sizeof order - 1, nullptr, 10) : 0xFFFFFFFEul;
            }
            keys.emplace_back(k, i);
            total += t.size() + 1;
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string script;
        script.reserve(total);
        for (const auto &k : keys) {
            script += rs.texts[k.second];
            script += '\n';
        }
        benchmark::DoNotOptimize(script.data());
    }
}

} // namespace

BENCHMARK(BM_filter_get_ssr);
BENCHMARK(BM_raw_get);
BENCHMARK(BM_rules_build_filter);
BENCHMARK(BM_reference_sort_join);
BENCHMARK_MAIN();
