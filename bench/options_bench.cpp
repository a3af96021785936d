// Reading and indexing a 500-key option file, and looking its options up, against loading the
// same pairs into a std::unordered_map<std::string, std::string> and finding them there, in
// the same run. The option reader does more per line (comment and include checks, tailor
// references, blank compression of names, shared value chunks, case-blind names).
#include "os/options.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Times two pairs of Google Benchmark cases over one generated option file. The load pair reopens
// and parses that file in every iteration, while the lookup pair fills its table once before the
// timed loop and then searches for every name in it. Both pairs count one option as one item, so
// their rates compare directly.
constexpr int KEYS = 500;

// Line i of the file and names[i] carry the same key. For i = 7 the line is "OPTION_KEY_7=value
// number 7 with some text /path/to/file7".
struct fixture {
    std::string dir, file;
    std::vector<std::string> names;
    fixture() {
        char tmpl[] = "/tmp/orve-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/bench.opt";
        FILE *f = fopen(file.c_str(), "w");
        for (int i = 0; i < KEYS; ++i) {
            std::string name = "OPTION_KEY_" + std::to_string(i);
            names.push_back(name);
            fprintf(f, "%s=value number %d with some text /path/to/file%d\n", name.c_str(), i, i);
        }
        fclose(f);
    }
    // rmdir removes only an empty directory, so the file has to go first.
    ~fixture() {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
};

// Built on the first call and destroyed at normal exit. Each benchmark that uses it calls it
// before its loop, so writing the file is not timed.
fixture &data() {
    static fixture f;
    return f;
}

void BM_read_options_and_hash(benchmark::State &state) {
    const std::string &file = data().file;
    for (auto _ : state) {
        FILE *f = fopen(file.c_str(), "r");
        option *list = nullptr;
        bool ok = read_options(f, &list, 0);
        hash_options(list);
        fclose(f);
        benchmark::DoNotOptimize(ok);
        // Releasing the list is part of the timed work, as the map's destructor is in the load it
        // is compared with.
        dispose_options(&list);
    }
    state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_unordered_map_load(benchmark::State &state) {
    const std::string &file = data().file;
    for (auto _ : state) {
        FILE *f = fopen(file.c_str(), "r");
        std::unordered_map<std::string, std::string> map;
        char line[1024];
        while (fgets(line, sizeof line, f)) {
            std::string_view l(line);
            // fgets keeps the newline, which would otherwise become the last character of the
            // value.
            if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
            // Only the first '=' splits the line: for "OPTION_KEY_7=value..." eq is 12 and the
            // value starts at 13.
            const size_t eq = l.find('=');
            if (eq == std::string_view::npos) continue;
            map.emplace(std::string(l.substr(0, eq)), std::string(l.substr(eq + 1)));
        }
        fclose(f);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_get_option_string(benchmark::State &state) {
    FILE *f = fopen(data().file.c_str(), "r");
    option *list = nullptr;
    read_options(f, &list, 0);
    fclose(f);
    hash_options(list);
    // The keys are converted to vstring ahead of the loop, so the timing covers the lookups alone.
    std::vector<vstring> keys(KEYS);
    for (int i = 0; i < KEYS; ++i)
        orve::cs_sets(&keys[static_cast<size_t>(i)], data().names[static_cast<size_t>(i)].c_str());
    vstring value;
    for (auto _ : state) {
        for (vstring &k : keys) {
            // The call gets the address of a copy, so list still points at the head for the next
            // lookup and for dispose_options.
            option *head = list;
            benchmark::DoNotOptimize(get_option_string(&head, &k, &value));
        }
    }
    state.SetItemsProcessed(state.iterations() * KEYS);
    dispose_options(&list);
}

void BM_unordered_map_find(benchmark::State &state) {
    std::unordered_map<std::string, std::string> map;
    for (int i = 0; i < KEYS; ++i)
        map.emplace(data().names[static_cast<size_t>(i)], "value number " + std::to_string(i) +
                                                              " with some text /path/to/file" +
                                                              std::to_string(i));
    std::string value;
    for (auto _ : state) {
        for (const std::string &k : data().names) {
            auto it = map.find(k);
            // The iterator is used without a test against end() because the map was filled from
            // these same names.
            value.assign(it->second); // copy the value out, as get_option_string does
            benchmark::DoNotOptimize(value.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * KEYS);
}

BENCHMARK(BM_read_options_and_hash);
BENCHMARK(BM_unordered_map_load);
BENCHMARK(BM_get_option_string);
BENCHMARK(BM_unordered_map_find);

} // namespace

BENCHMARK_MAIN();
