// Name lookups in the closed symbol tables and the open hash caches, against std::unordered_map
// in the same run.
//
// Closed tables: sy_find (which folds and hashes the name with sy_hash) in a case-blind table of
// 512 to 10^6 names, against an unordered_map<std::string, uint32_t> whose keys are folded the
// same way for every lookup. sy_hash alone is measured for scale.
// Open caches: sy_find_open in a reentrant small cache, its mutex running through real pthread
// hooks, against an unordered_map + std::mutex with folded keys.
// Lookups go to randomly chosen stored names, written in a different letter case than stored,
// so every lookup folds. The closed-table and open-cache runs report their average and longest
// chains.
#include "core/openhash.h"
#include "core/symtab.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <orve/os_environment.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// ---- pthread mutex hooks, as a threaded caller installs them ----

pthread_mutex_t *as_pthread(OS_MUTEX *m) {
    return reinterpret_cast<pthread_mutex_t *>(m->storage);
}
void hook_create(OS_MUTEX *m) {
    pthread_mutex_init(as_pthread(m), nullptr);
}
void hook_lock(OS_MUTEX *m) {
    pthread_mutex_lock(as_pthread(m));
}
void hook_unlock(OS_MUTEX *m) {
    pthread_mutex_unlock(as_pthread(m));
}
void hook_delete(OS_MUTEX *m) {
    pthread_mutex_destroy(as_pthread(m));
}
void install_hooks() {
    os_environment.create_mutex = hook_create;
    os_environment.lock_mutex = hook_lock;
    os_environment.unlock_mutex = hook_unlock;
    os_environment.delete_mutex = hook_delete;
}

// ---- names ----
//
// Two sets: host-like names of random letters, digits, dots and dashes (8 to 30 characters,
// mixed case), and numbered names ("Relay17.Mail.Example.COM"). sy_hash clusters names that
// differ only in a few digits (chains of 30 at 10^6 names); the tables and caches place names
// with the spreading hash, so both sets should show the same chains. Target: sy_find within 2x
// of the unordered_map at 10^6 names with an average chain under 2, for both sets.

enum name_set { random_names = 0, numbered_names = 1 };

std::string folded(const std::string &s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    return out;
}

// The same name in another letter case, so that every lookup has to fold.
std::string recased(const std::string &s) {
    std::string out(s);
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(lower_case(u) == u ? upper_case(u) : lower_case(u));
    }
    return out;
}

const std::vector<std::string> &names(int set, int n) {
    static std::map<std::pair<int, int>, std::vector<std::string>> cache;
    auto &v = cache[{set, n}];
    if (!v.empty()) return v;
    v.reserve(static_cast<size_t>(n));
    if (set == numbered_names) {
        char buf[64];
        for (int i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "Relay%d.Mail.Example.COM", i);
            v.emplace_back(buf);
        }
        return v;
    }
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
    std::mt19937 rng(4242);
    std::unordered_map<std::string, int> seen;
    seen.reserve(static_cast<size_t>(n));
    while (static_cast<int>(v.size()) < n) {
        std::string s(8 + rng() % 23, 'x');
        for (char &c : s) c = chars[rng() % (sizeof chars - 1)];
        if (seen.emplace(folded(s), 0).second) v.push_back(s);
    }
    return v;
}

vstring to_vstring(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// Up to 65536 lookups of randomly chosen stored names, recased.
struct Queries {
    std::vector<vstring> vs;
    std::vector<std::string> text;
};

const Queries &queries(int set, int n) {
    static std::map<std::pair<int, int>, std::unique_ptr<Queries>> cache;
    auto &q = cache[{set, n}];
    if (!q) {
        q = std::make_unique<Queries>();
        const auto &all = names(set, n);
        std::mt19937 rng(12345);
        const int count = n < 65536 ? n : 65536;
        for (int i = 0; i < count; ++i) {
            q->text.push_back(recased(all[rng() % static_cast<unsigned>(n)]));
            q->vs.push_back(to_vstring(q->text.back()));
        }
    }
    return *q;
}

// ---- closed table against unordered_map ----

struct Closed {
    std::vector<sy_tableentry> table;
    int32_t size;
};

Closed &closed_table(int set, int n) {
    static std::map<std::pair<int, int>, std::unique_ptr<Closed>> cache;
    auto &c = cache[{set, n}];
    if (!c) {
        c = std::make_unique<Closed>();
        c->size = n + 1;
        c->table.resize(static_cast<size_t>(c->size));
        sy_initialize(c->table.data(), c->size, sy_caseinsensitive);
        for (const auto &name : names(set, n)) {
            vstring v = to_vstring(name);
            sy_tableindex idx = 0;
            if (sy_find(&v, c->table.data(), c->size, sy_newsym, &idx, c->size) != sy_success)
                std::abort();
        }
    }
    return *c;
}

void report_chains(benchmark::State &state, const sy_tableentry *table, int32_t size) {
    int32_t count, maxlen;
    double full, chain, ave;
    sy_statistics(table, size, &count, &full, &chain, &ave, &maxlen);
    state.counters["avechain"] = ave;
    state.counters["maxchain"] = maxlen;
}

void BM_sy_hash(benchmark::State &state) {
    const Queries &q = queries(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    const int32_t bits = std::bit_width(static_cast<uint32_t>(state.range(0) + 1)) - 1;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sy_hash(&q.vs[i], bits));
        if (++i == q.vs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_sy_find(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int set = static_cast<int>(state.range(1));
    const Queries &q = queries(set, n);
    Closed &c = closed_table(set, n);
    size_t i = 0;
    for (auto _ : state) {
        sy_tableindex idx = 0;
        sy_error r = sy_find(&q.vs[i], c.table.data(), c.size, sy_oldsym, &idx, c.size);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(idx);
        if (++i == q.vs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    report_chains(state, c.table.data(), c.size);
}

void BM_unordered_map_folded(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int set = static_cast<int>(state.range(1));
    const Queries &q = queries(set, n);
    std::unordered_map<std::string, uint32_t> map;
    map.reserve(static_cast<size_t>(n));
    uint32_t index = 0;
    for (const auto &name : names(set, n)) map.emplace(folded(name), ++index);
    std::string key;
    key.reserve(128);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &t = q.text[i];
        key.resize(t.size());
        for (size_t k = 0; k < t.size(); ++k)
            key[k] = static_cast<char>(lower_case(static_cast<unsigned char>(t[k])));
        auto it = map.find(key);
        benchmark::DoNotOptimize(it);
        if (++i == q.text.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- open cache with its mutex against unordered_map + std::mutex ----

constexpr int32_t now = 1700000000;

void BM_sy_find_open(benchmark::State &state) {
    install_hooks();
    const int n = static_cast<int>(state.range(0));
    const int set = static_cast<int>(state.range(1));
    const Queries &q = queries(set, n);
    sy_openhash cache;
    std::memset(&cache, 0, sizeof cache);
    if (sy_initialize_open(&cache, n + 1, 8, 3600, true, false, nullptr) != 0) std::abort();
    cache.casesensitive = sy_caseinsensitive;
    intptr_t index = 0;
    for (const auto &name : names(set, n)) {
        vstring v = to_vstring(name);
        void *node = reinterpret_cast<void *>(++index);
        if (sy_find_open(&v, &cache, sy_newsym, &node, now) != sy_success) std::abort();
    }
    size_t i = 0;
    for (auto _ : state) {
        void *node = nullptr;
        sy_error r = sy_find_open(&q.vs[i], &cache, sy_oldsym, &node, now);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(node);
        if (++i == q.vs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    int32_t count, maxlen;
    double full, chain, ave;
    sy_statistics_open(&cache, &count, &full, &chain, &ave, &maxlen);
    state.counters["avechain"] = ave;
    state.counters["maxchain"] = maxlen;
    sy_clear_open(&cache);
    sy_dispose_open(&cache);
}

void BM_unordered_map_mutex(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int set = static_cast<int>(state.range(1));
    const Queries &q = queries(set, n);
    std::unordered_map<std::string, void *> map;
    std::mutex mutex;
    intptr_t index = 0;
    for (const auto &name : names(set, n))
        map.emplace(folded(name), reinterpret_cast<void *>(++index));
    std::string key;
    key.reserve(256);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &t = q.text[i];
        key.resize(t.size());
        for (size_t k = 0; k < t.size(); ++k)
            key[k] = static_cast<char>(lower_case(static_cast<unsigned char>(t[k])));
        void *found = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            auto it = map.find(key);
            if (it != map.end()) found = it->second;
        }
        benchmark::DoNotOptimize(found);
        if (++i == q.text.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Arguments: number of names, name set.
void closed_sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"names", "numbered"});
    for (int set : {random_names, numbered_names})
        for (int n : {512, 4096, 65536, 1000000}) b->Args({n, set});
}
void open_sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"names", "numbered"});
    for (int set : {random_names, numbered_names})
        for (int n : {512, 4096, 65536}) b->Args({n, set});
}

BENCHMARK(BM_sy_hash)->Apply(closed_sizes);
BENCHMARK(BM_sy_find)->Apply(closed_sizes);
BENCHMARK(BM_unordered_map_folded)->Apply(closed_sizes);
BENCHMARK(BM_sy_find_open)->Apply(open_sizes);
BENCHMARK(BM_unordered_map_mutex)->Apply(open_sizes);

} // namespace

BENCHMARK_MAIN();
