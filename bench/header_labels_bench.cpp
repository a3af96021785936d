// Header label lookup: he_find_label (blank compression, binary search over the sorted label
// table with case folding) against a std::unordered_map from the folded label text to its type,
// built once, with the key folded and the colon added for every lookup, in the same run.
// The labels are the known ones in mixed case without their colons, plus unknown X- labels.
#include "core/vstring.h"
#include "syntax/header_labels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::vector<std::string> inputs() {
    std::vector<std::string> out;
    std::mt19937 rng(17);
    for (int32_t t = 0; t < HE_KNOWN_LABELS; t++) {
        std::string s(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length - 1));
        for (char &c : s)
            if (rng() & 1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(s);
    }
    for (int i = 0; i < 60; i++) out.push_back("X-Unknown-" + std::to_string(i));
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

void BM_he_find_label(benchmark::State &state) {
    const auto in = inputs();
    std::vector<bigvstring> labels(in.size());
    for (size_t i = 0; i < in.size(); i++)
        orve::cs_set(&labels[i], in[i].data(), static_cast<int32_t>(in[i].size()));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(he_find_label(&labels[i]));
        if (++i == labels.size()) i = 0;
    }
}
BENCHMARK(BM_he_find_label);

void BM_reference_unordered_map(benchmark::State &state) {
    std::unordered_map<std::string, int32_t> map;
    for (int32_t t = 0; t < HE_KNOWN_LABELS; t++) {
        std::string s(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
        for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        map.emplace(s, t);
    }
    const auto in = inputs();
    size_t i = 0;
    std::string key;
    for (auto _ : state) {
        key = in[i];
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += ':';
        auto it = map.find(key);
        benchmark::DoNotOptimize(it == map.end() ? he_xother : it->second);
        if (++i == in.size()) i = 0;
    }
}
BENCHMARK(BM_reference_unordered_map);

} // namespace

BENCHMARK_MAIN();
