/* address_bench.cpp - address-list parsing against GMime 3's internet_address_list_parse.
 *
 * Inputs: one full mailbox; a list of 50 mixed addresses (plain, named, quoted names with
 * commas, a group, comments, a literal domain), about 2.5 KB, held as a bigvstring and its
 * overflow chain; and a list that only the repair path accepts (dotted display names, bare
 * user names with the word AT, a doubled at-sign). Each figure is items (addresses) per second;
 * the GMime figure on the same text is measured in the same run. ap_fixup_parse on well-formed
 * text shows the cost of the entry point over ap_parse; on the repair text, the heuristics.
 */
#include "syntax/address.h"

#include "core/lists.h"
#include "core/vstring.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace {

const char one_address[] = "\"Doe, Jane\" <jane.doe+lists@mail.example.com>";

std::string fifty_addresses() {
    const char *const kinds[] = {
        "user%d@example.org",
        "Some Person %d <some.person%d@mail.example.net>",
        "\"Last%d, First\" <first.last@example.com> (work)",
        "<bounce-%d@lists.example.org>",
        "team%d: a@example.org, b@example.org;",
        "ops%d@[192.0.2.10]",
        "\"quoted local %d\"@example.edu",
    };
    std::string s;
    char buf[160];
    for (int i = 0; i < 50; ++i) {
        std::snprintf(buf, sizeof buf, kinds[i % 7], i, i);
        if (i) s += ", ";
        s += buf;
    }
    return s;
}

std::string repair_addresses() {
    return "Joe Q. Public <john.q.public@example.com>, jd AT host.example, a@b@c.example, "
           "John Q. Smith <js@x.example>";
}
constexpr int REPAIR_COUNT = 4;

// A bigvstring and its overflow chain for a text of any length.
struct long_text {
    bigvstring head{};
    bigvstringl *chain = nullptr;
    explicit long_text(const std::string &s) {
        size_t first = s.size() < 1024 ? s.size() : 1024;
        orve::cs_set(&head, s.data(), static_cast<int32_t>(first));
        bigvstringl **tail = &chain;
        for (size_t at = first; at < s.size(); at += 1024) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            size_t k = s.size() - at < 1024 ? s.size() - at : 1024;
            orve::cs_set(&n->val, s.data() + at, static_cast<int32_t>(k));
            *tail = n;
            tail = &n->link;
        }
    }
    ~long_text() { dispose_bigvstringl_list(&chain); }
};

void run_ap_parse(benchmark::State &state, const std::string &text, int count) {
    long_text in(text);
    for (auto _ : state) {
        ap_address_list *l = ap_parse(&in.head, in.chain);
        benchmark::DoNotOptimize(l);
        ap_dispose_address_list(l);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void run_ap_fixup(benchmark::State &state, const std::string &text, int count) {
    long_text in(text);
    vstring local, remote;
    initstrings(&local, "here.example");
    initstrings(&remote, "gw.example");
    for (auto _ : state) {
        ap_address_list *l = ap_fixup_parse(&in.head, in.chain, 0, &local, &remote, ap_null_fixup);
        benchmark::DoNotOptimize(l);
        ap_dispose_address_list(l);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void run_gmime(benchmark::State &state, const std::string &text, int count) {
    static bool ready = (g_mime_init(), true);
    benchmark::DoNotOptimize(ready);
    for (auto _ : state) {
        InternetAddressList *l = internet_address_list_parse(nullptr, text.c_str());
        benchmark::DoNotOptimize(l);
        if (l) g_object_unref(l);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_ap_parse_1(benchmark::State &s) { run_ap_parse(s, one_address, 1); }
void BM_ap_fixup_parse_1(benchmark::State &s) { run_ap_fixup(s, one_address, 1); }
void BM_gmime_parse_1(benchmark::State &s) { run_gmime(s, one_address, 1); }
void BM_ap_parse_50(benchmark::State &s) { run_ap_parse(s, fifty_addresses(), 50); }
void BM_ap_fixup_parse_50(benchmark::State &s) { run_ap_fixup(s, fifty_addresses(), 50); }
void BM_gmime_parse_50(benchmark::State &s) { run_gmime(s, fifty_addresses(), 50); }
void BM_ap_fixup_parse_repair(benchmark::State &s) { run_ap_fixup(s, repair_addresses(), REPAIR_COUNT); }
void BM_gmime_parse_repair(benchmark::State &s) { run_gmime(s, repair_addresses(), REPAIR_COUNT); }

BENCHMARK(BM_ap_parse_1);
BENCHMARK(BM_ap_fixup_parse_1);
BENCHMARK(BM_gmime_parse_1);
BENCHMARK(BM_ap_parse_50);
BENCHMARK(BM_ap_fixup_parse_50);
BENCHMARK(BM_gmime_parse_50);
BENCHMARK(BM_ap_fixup_parse_repair);
BENCHMARK(BM_gmime_parse_repair);

} // namespace

BENCHMARK_MAIN();
