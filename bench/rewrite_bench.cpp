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
 */
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "rewrite/driver.h"
#include "syntax/address.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t HOST_COUNT = 10000, RULE_COUNT = 1000, ADDRESSES = 256;
constexpr int32_t HOST_TABLE = 16384, RULE_TABLE = 2048, CHANNELS = 4;

vstring text(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

struct configuration {
    mm_master_record rec{};
    std::vector<sy_tableentry> rules{RULE_TABLE}, hosts{HOST_TABLE}, names{CHANNELS};
    std::vector<int32_t> templates = std::vector<int32_t>(RULE_TABLE), main_entry = std::vector<int32_t>(HOST_TABLE);
    std::vector<mm_host_channel_type> host_channel = std::vector<mm_host_channel_type>(HOST_TABLE);
    std::vector<sy_vstring> official = std::vector<sy_vstring>(HOST_TABLE);
    std::vector<mm_channel> channels = std::vector<mm_channel>(CHANNELS);
    int32_t rule_use = 0;

    void host(const std::string &name, int16_t chan) {
        vstring n = text(name);
        sy_tableindex at = HOST_TABLE;
        sy_find(&n, rec.host_hash, HOST_TABLE, sy_newsym, &at, HOST_TABLE);
        host_channel[at - 1] = chan;
        official[at - 1].length = static_cast<int32_t>(name.size());
        std::memcpy(official[at - 1].body, name.data(), name.size());
        main_entry[at - 1] = 1;
    }
    int16_t channel(const char *name, const char *off) {
        const int32_t index = ++rec.channel_table_use;
        mm_channel &c = channels[index - 1];
        mm_make_channel_base(&c, &rec);
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name, std::strlen(name));
        for (auto &g : c.ids)
            for (auto &id : g) std::memset(id, ' ', sizeof id);
        c.official_hostname = text(off);
        vstring n = text(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        sy_find(&n, rec.channame_hash, CHANNELS, sy_newsym, &at, at);
        host(off, static_cast<int16_t>(index));
        return static_cast<int16_t>(index);
    }
    void rule(const std::string &pattern, const std::string &templ) {
        const int32_t use = ++rule_use;
        vstring key = text(pattern);
        key.body[key.length++] = '\0';
        sy_tableindex first = static_cast<sy_tableindex>(use);
        sy_find(&key, rec.domain_hash, RULE_TABLE, sy_newsym, &first, first);
        vstring t = text(templ);
        templates[use - 1] = mm_put_pool_string(&t, 0, false);
    }
    configuration() {
        rec.domain_hash_size = RULE_TABLE;
        rec.domain_hash = rules.data();
        rec.domain_template = templates.data();
        sy_initialize(rec.domain_hash, RULE_TABLE, sy_caseinsensitive);
        rec.host_hash_size = HOST_TABLE;
        rec.host_hash = hosts.data();
        rec.host_channel = host_channel.data();
        rec.host_official = official.data();
        rec.host_main_entry = main_entry.data();
        sy_initialize(rec.host_hash, HOST_TABLE, sy_caseinsensitive);
        rec.channel_table_size = CHANNELS;
        rec.channel_table = channels.data();
        rec.channame_hash = names.data();
        sy_initialize(rec.channame_hash, CHANNELS, sy_caseinsensitive);
        mm_master_table = &rec;
        mm_local_channel = &channels[channel("l", "local.example") - 1];
        const int16_t tcp = channel("tcp_local", "relay.example");
        for (int i = 0; i < HOST_COUNT; ++i) host("h" + std::to_string(i) + ".site.example", tcp);
        rule("$*", "$R$U%never");
        rule(".", "$B$U%never");
        rule("*.*.*", "$R$U%never");
        for (int i = 0; i < RULE_COUNT - 3; ++i)
            rule(".d" + std::to_string(i) + ".example", "$U%h" + std::to_string(i) + ".site.example");
    }
};

configuration &config() {
    static configuration c;
    return c;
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

} // namespace

BENCHMARK_MAIN();
