// Keyed databases: the layer's lookup and store against Berkeley DB's own get and put on the
// same file, in the same run, to show what the layer adds (key building and case folding, the
// status word, the per-database mutex, the open-state check).
//
// BM_os_search_database / BM_raw_get: look up one of 1000 keys (round robin) of a B-tree file.
// BM_os_make_database_entry / BM_raw_put: replace one of those records. The raw forms use a
// handle on the same file in the same environment (from os_open_database) and build the
// stored key and value form once, outside the loop. The layer syncs the database after every
// store, so its honest reference is BM_raw_put_sync (DB->put then DB->sync on the same file):
// target within 1.2 times of it. BM_raw_put shows what the sync costs. The files live in a
// fresh directory under $TMPDIR (or /tmp) named by its own tailor file, removed at the end.
#include "core/vstring.h"
#include "os/database.h"
#include "raw_db_get.h"

#include <db.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int KEYS = 1000;
std::string bench_dir;
os_database_file raw = nullptr;
std::vector<std::string> keys;

void set_up() {
    if (!bench_dir.empty()) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::ofstream(bench_dir + "/orve_tailor")
        << "ORVE_DB_TMP=" << bench_dir << "/dbtmp/\n"
        << "ORVE_GENERAL_DATABASE=" << bench_dir << "/general\n";
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    for (int i = 0; i < KEYS; ++i) {
        keys.push_back("user" + std::to_string(i) + "@example.com");
        vstring k, v;
        orve::cs_sets(&k, keys.back().c_str());
        orve::cs_sets(&v, "forwarded.address@elsewhere.example");
        if (os_make_database_entry(general_database, &k, &v, true, 1, false, 0) != 1) std::abort();
    }
    vstring name;
    orve::cs_sets(&name, (bench_dir + "/general").c_str());
    if (os_open_database(&raw, &name, 0, 0) != 0) std::abort();
}

void BM_os_search_database(benchmark::State &state) {
    set_up();
    vstring k, t;
    os_status_bits bits;
    os_search_context ctx;
    size_t i = 0;
    for (auto _ : state) {
        orve::cs_sets(&k, keys[i++ % KEYS].c_str());
        if (os_search_database(general_database, &k, &t, &bits, search_first, ctx) != 1)
            state.SkipWithError("not found");
        benchmark::DoNotOptimize(t);
    }
}

void BM_raw_get(benchmark::State &state) {
    set_up();
    std::vector<std::string> stored;
    for (const auto &k : keys) stored.push_back(k + "00000000");
    unsigned char value[260];
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = stored[i++ % KEYS];
        if (bench_raw::raw_db_get(raw, k, value) != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(value);
    }
}

void BM_os_make_database_entry(benchmark::State &state) {
    set_up();
    vstring k, v;
    orve::cs_sets(&v, "forwarded.address@elsewhere.example");
    size_t i = 0;
    for (auto _ : state) {
        orve::cs_sets(&k, keys[i++ % KEYS].c_str());
        if (os_make_database_entry(general_database, &k, &v, true, 1, false, 0) != 1)
            state.SkipWithError("store failed");
    }
}

// DB->put of the stored form, followed by DB->sync when `sync` (what the layer does for each
// store).
void raw_store(benchmark::State &state, bool sync) {
    set_up();
    std::vector<std::string> stored;
    for (const auto &k : keys) stored.push_back(k + "00000000");
    std::string value = std::string(4, '\0') + "forwarded.address@elsewhere.example";
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = stored[i++ % KEYS];
        DBT key{}, data{};
        key.data = const_cast<char *>(k.data());
        key.size = static_cast<u_int32_t>(k.size());
        data.data = value.data();
        data.size = static_cast<u_int32_t>(value.size());
        if (raw->put(raw, nullptr, &key, &data, 0) != 0 || (sync && raw->sync(raw, 0) != 0))
            state.SkipWithError("store failed");
    }
}

void BM_raw_put(benchmark::State &state) { raw_store(state, false); }
void BM_raw_put_sync(benchmark::State &state) { raw_store(state, true); }

BENCHMARK(BM_os_search_database);
BENCHMARK(BM_raw_get);
BENCHMARK(BM_os_make_database_entry);
BENCHMARK(BM_raw_put);
BENCHMARK(BM_raw_put_sync);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (raw != nullptr) os_closes_database(&raw);
    os_misc_db_appexit();
    if (!bench_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(bench_dir, ec);
    }
    return 0;
}
