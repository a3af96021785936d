/* rewrite_bench.cpp - mmc_parse_address per address with 1,000 rewrite rules and 10,000 hosts,
 * beside ap_fixup_parse alone on the same texts (the parse that mmc_parse_address starts
 * with), in the same run.
 *
 * Configuration: 10,000 hosts "hN.site.example" on one channel; 1,000 rules, one per pattern
 * ".dN.example" (template "$U%hN.site.example", so a match rescans onto a host) plus "$*",
 * "." and a wildcard rule that fail. Inputs: 256 addresses, half at hosts of the table
 * ("uN@hN.site.example": every suffix is probed and fails, then the host table answers), half
 * at rule domains ("uN@x.dN.example": the suffix rule matches and rescans).
 * Figures: items (addresses) per second of each; their ratio is the cost of rewriting over
 * parsing.
 * The outside reference, BM_plain_rewrite: the least plain C++ doing the same routing, the
 * address split at its '@', each dot-suffix of the domain probed in a std::unordered_map of
 * the 1,000 rule patterns, a match rewritten by its template and rescanned, and the host found
 * in a std::unordered_map of the 10,000 hosts. Target: mmc_parse_address within 5 times it
 * (it also parses RFC 822 syntax, which the reference does not).
 */
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "rewrite/driver.h"
#include "syntax/address.h"
#include "../tests/support/rewrite_config.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int32_t HOST_COUNT = 10000, RULE_COUNT = 1000, ADDRESSES = 256;
constexpr int32_t HOST_TABLE = 16384, RULE_TABLE = 2048, CHANNELS = 4;

vstring text(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// Ten thousand hosts and a thousand rules: a local and a relay channel.
orve_test::rewrite_configuration *build() {
    auto *c = new orve_test::rewrite_configuration(RULE_TABLE, HOST_TABLE, CHANNELS);
    mm_local_channel = &c->channel(c->add_channel("l", "local.example"));
    const int16_t tcp = c->add_channel("tcp_local", "relay.example");
    for (int i = 0; i < HOST_COUNT; ++i) c->add_host("h" + std::to_string(i) + ".site.example", tcp);
    c->add_rule("$*", "$R$U%never");
    c->add_rule(".", "$B$U%never");
    c->add_rule("*.*.*", "$R$U%never");
    for (int i = 0; i < RULE_COUNT - 3; ++i)
        c->add_rule(".d" + std::to_string(i) + ".example", "$U%h" + std::to_string(i) + ".site.example");
    return c;
}

orve_test::rewrite_configuration &config() {
    static orve_test::rewrite_configuration *c = build();
    return *c;
}

std::vector<std::string> addresses() {
    std::vector<std::string> v;
    for (int i = 0; i < ADDRESSES; ++i)
        v.push_back(i % 2 ? "u" + std::to_string(i) + "@h" + std::to_string(i * 37 % HOST_COUNT) + ".site.example"
                          : "u" + std::to_string(i) + "@x.d" + std::to_string(i * 3 % (RULE_COUNT - 3)) + ".example");
    return v;
}

void BM_mmc_parse_address(benchmark::State &state) {
    config();
    const std::vector<std::string> in = addresses();
    int64_t found = 0;
    for (auto _ : state) {
        for (const std::string &a : in) {
            vstring t = text(a), name{}, mbox{}, r1{}, r2{};
            found += mmc_parse_address(nullptr, &t, &name, &mbox, &r1, &r2, true, false, 0, 0) != nullptr;
        }
    }
    if (found != static_cast<int64_t>(state.iterations()) * ADDRESSES) state.SkipWithError("unrouted address");
    state.SetItemsProcessed(state.iterations() * ADDRESSES);
}
BENCHMARK(BM_mmc_parse_address);

void BM_ap_fixup_parse(benchmark::State &state) {
    config();
    const std::vector<std::string> in = addresses();
    vstring local = text("local.example");
    for (auto _ : state) {
        for (const std::string &a : in) {
            bigvstring b{};
            orve::cs_set(&b, a.data(), static_cast<int32_t>(a.size()));
            ap_address_list *l = ap_fixup_parse(&b, nullptr, 0, &local, &local, ap_null_fixup);
            benchmark::DoNotOptimize(l);
            ap_dispose_address_list(l);
        }
    }
    state.SetItemsProcessed(state.iterations() * ADDRESSES);
}
BENCHMARK(BM_ap_fixup_parse);

void BM_plain_rewrite(benchmark::State &state) {
    std::unordered_map<std::string, std::string> rules;
    std::unordered_map<std::string, int> hosts;
    for (int i = 0; i < RULE_COUNT - 3; ++i)
        rules.emplace(".d" + std::to_string(i) + ".example", "h" + std::to_string(i) + ".site.example");
    for (int i = 0; i < HOST_COUNT; ++i) hosts.emplace("h" + std::to_string(i) + ".site.example", 2);
    const std::vector<std::string> in = addresses();
    int64_t found = 0;
    std::string user, domain, suffix;
    for (auto _ : state) {
        for (const std::string &a : in) {
            const size_t at = a.rfind('@');
            user.assign(a, 0, at);
            domain.assign(a, at + 1);
            for (int rescans = 0; rescans < 2; ++rescans) {
                auto h = hosts.find(domain);
                if (h != hosts.end()) {
                    found += h->second != 0;
                    break;
                }
                bool rewritten = false;
                for (size_t dot = domain.find('.'); dot != std::string::npos; dot = domain.find('.', dot + 1)) {
                    suffix.assign(domain, dot);
                    auto r = rules.find(suffix);
                    if (r != rules.end()) {
                        domain = r->second;
                        rewritten = true;
                        break;
                    }
                }
                if (!rewritten) break;
            }
        }
    }
    benchmark::DoNotOptimize(user);
    if (found != static_cast<int64_t>(state.iterations()) * ADDRESSES) state.SkipWithError("unrouted address");
    state.SetItemsProcessed(state.iterations() * ADDRESSES);
}
BENCHMARK(BM_plain_rewrite);

} // namespace

BENCHMARK_MAIN();
