// X.400 O/R texts and list sorting, each beside its reference in the same run.
//   ortext: read the five-attribute O/R text, give its keys and write it back in key-table
//     form, against a memchr split of the same text into name/value pairs (the least any
//     reader must do). Target: within 10 times the reference.
//   sort: x400_sort_avpl of 12 nodes in a scrambled order, against std::stable_sort by
//     x400_rank of pointers to the same nodes (restored from a copy each round in both).
//     Target: within 2 times the reference.
#include "core/vstring.h"
#include "x400/avpl.h"
#include "x400/ortext.h"

#include "../tests/x400/x400_keys.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using x400_test::KEYS;

constexpr std::string_view TEXT = "/C=US/ADMD=X/PRMD=Y/O=Org/S=Smith/";

void BM_ortext_read_decode_write(benchmark::State &state) {
    for (auto _ : state) {
        AVPL l = nullptr;
        x400_mbx_to_avpl(TEXT, &l, false, 0, X400_PS_NONE);
        x400_avpl_key_decode(l, 1, 25, KEYS, 4);
        vstring out;
        out.length = 0;
        x400_avpl_to_mbx(l, &out, false, true, 1, 25, KEYS);
        benchmark::DoNotOptimize(out.length);
        x400_disp_avpl(&l);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TEXT.size()));
}

void BM_ortext_memchr_split(benchmark::State &state) {
    struct pair {
        std::string_view name, value;
    };
    for (auto _ : state) {
        pair pairs[16];
        int n = 0;
        const char *p = TEXT.data(), *end = p + TEXT.size();
        while (p < end && n < 16) {
            if (*p == '/') ++p;
            const char *eq = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(end - p)));
            if (eq == nullptr) break;
            const char *sep = static_cast<const char *>(std::memchr(eq, '/', static_cast<size_t>(end - eq)));
            if (sep == nullptr) sep = end;
            pairs[n++] = {std::string_view(p, static_cast<size_t>(eq - p)),
                          std::string_view(eq + 1, static_cast<size_t>(sep - eq - 1))};
            p = sep;
        }
        benchmark::DoNotOptimize(pairs);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TEXT.size()));
}

// Twelve nodes in a scrambled order: keys, precedences and names as the rules produce them.
std::vector<ORattrvalue> twelve() {
    const struct {
        int32_t keycode, precedence;
        const char *name;
    } rows[] = {{9020, 1, ""},  {1003, 0, ""},  {5013, 2, ""},  {4010, 0, ""},
                {2002, 0, ""},  {0, 3, "XYZ"},  {6004, 1, "RFC-822"}, {5012, 2, ""},
                {10006, 1, ""}, {3018, 0, ""},  {0, 1, "ABC"}, {5012, 1, ""}};
    std::vector<ORattrvalue> nodes(12);
    for (size_t i = 0; i < 12; ++i) {
        ORattrvalue &n = nodes[i];
        n.link = i + 1 < 12 ? &nodes[i + 1] : nullptr;
        n.keycode = rows[i].keycode;
        n.precedence = rows[i].precedence;
        initstrings(&n.attrval, "value");
        orve::cs_sets(&n.attrnam, rows[i].name);
    }
    return nodes;
}

void BM_sort_avpl(benchmark::State &state) {
    const std::vector<ORattrvalue> original = twelve();
    std::vector<ORattrvalue> nodes = original;
    for (auto _ : state) {
        std::memcpy(static_cast<void *>(nodes.data()), original.data(), sizeof(ORattrvalue) * 12);
        for (size_t i = 0; i + 1 < 12; ++i) nodes[i].link = &nodes[i + 1];
        x400_sort_avpl(nodes.data(), false);
        benchmark::DoNotOptimize(nodes[0].keycode);
    }
}

void BM_stable_sort_by_rank(benchmark::State &state) {
    const std::vector<ORattrvalue> original = twelve();
    std::vector<ORattrvalue> nodes = original;
    std::vector<ORattrvalue *> order(12);
    for (auto _ : state) {
        std::memcpy(static_cast<void *>(nodes.data()), original.data(), sizeof(ORattrvalue) * 12);
        for (size_t i = 0; i < 12; ++i) {
            nodes[i].link = i + 1 < 12 ? &nodes[i + 1] : nullptr;
            order[i] = &nodes[i];
        }
        std::stable_sort(order.begin(), order.end(), [](const ORattrvalue *a, const ORattrvalue *b) {
            return x400_rank(a, b, false) < 0;
        });
        for (size_t i = 0; i + 1 < 12; ++i) order[i]->link = order[i + 1];
        order[11]->link = nullptr;
        benchmark::DoNotOptimize(order[0]->keycode);
    }
}

BENCHMARK(BM_ortext_read_decode_write);
BENCHMARK(BM_ortext_memchr_split);
BENCHMARK(BM_sort_avpl);
BENCHMARK(BM_stable_sort_by_rank);

} // namespace

BENCHMARK_MAIN();
