/* wild_bench.cpp - match_wild on mapping-like patterns, beside glibc fnmatch in the same run.
 *
 * fnmatch is the reference for the "*" and "?" subset (case-blind with FNM_CASEFOLD where the
 * mapping folds). It only answers yes or no, while match_wild also decides which text each
 * wildcard took (longest first), so it is compared both without and with saving the texts.
 * The class, address and back-reference patterns have no fnmatch form and run alone.
 * The pathological family "*a*a*a*a*b" against n "a"s is run for growing n: the time must
 * grow about linearly, not exponentially.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>

namespace {

constexpr int32_t quote_dollar = '$';

struct subject {
    const char *name;
    const char *pattern; // match_wild form, quote character "$"
    const char *glob;    // fnmatch form, or nil
    const char *target;
    bool fold;
};

const subject subjects[] = {
    {"address_hit", "*@*.example.com", "*@*.example.com", "John.Smith@Mail.Example.COM", true},
    {"address_miss", "*@*.example.com", "*@*.example.com", "john.smith@mail.example.org", true},
    {"question", "a?c*", "a?c*", "abcdefghij", false},
    {"digits", "$D*", nullptr, "1234567890", false},
    {"ipv4_term", "$(10.0.0.0/8)", nullptr, "10.20.30.40", false},
    {"ipv6_term", "${2001:db8::/32}", nullptr, "2001:db8:1:2::77", true},
    {"back_reference", "*.$0*", nullptr, "mirror.mirror", false},
};

void BM_match_wild(benchmark::State &state, const subject *s, bool save) {
    vstring pattern, target;
    initstrings(&pattern, s->pattern);
    initstrings(&target, s->target);
    // Options: "?" as a one-character wildcard (bit 8), like the expression engine.
    int32_t quote = quote_dollar | (1 << 8);
    for (auto _ : state) {
        vstringl *saved = nullptr;
        bool m = match_wild(&pattern, &target, s->fold, save, quote, &saved);
        benchmark::DoNotOptimize(m);
        if (saved) dispose_vstringl_list(&saved);
    }
}

void BM_fnmatch(benchmark::State &state, const subject *s) {
    int flags = s->fold ? FNM_CASEFOLD : 0;
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch(s->glob, s->target, flags));
}

void BM_pathological_match_wild(benchmark::State &state) {
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    bigvstring target;
    biginitstring(&target, text.data(), static_cast<int32_t>(text.size()));
    vstring pattern;
    initstrings(&pattern, "*a*a*a*a*b");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bigmatch_wild(&pattern, &target, false, false, quote_dollar, nullptr));
    state.SetComplexityN(state.range(0));
}

void BM_pathological_fnmatch(benchmark::State &state) {
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch("*a*a*a*a*b", text.c_str(), 0));
    state.SetComplexityN(state.range(0));
}

int register_all() {
    for (const subject &s : subjects) {
        std::string base = s.name;
        benchmark::RegisterBenchmark(("match_wild/" + base).c_str(), BM_match_wild, &s, false);
        benchmark::RegisterBenchmark(("match_wild_saving/" + base).c_str(), BM_match_wild, &s,
                                     true);
        if (s.glob) benchmark::RegisterBenchmark(("fnmatch/" + base).c_str(), BM_fnmatch, &s);
    }
    return 0;
}
const int registered = register_all();

} // namespace

BENCHMARK(BM_pathological_match_wild)->RangeMultiplier(4)->Range(16, 1024)->Complexity();
BENCHMARK(BM_pathological_fnmatch)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

BENCHMARK_MAIN();
