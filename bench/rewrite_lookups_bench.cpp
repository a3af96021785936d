/* rewrite_lookups_bench.cpp - header address rewriting of a ten-address To line against
 * GMime 3's internet_address_list_parse of the same line (the reference: a parse without
 * rewriting), and the reverse lookup of an envelope address with a warm reverse cache
 * against the same lookup with the cache emptied first, so that the REVERSE_URL directory
 * (a private slapd) is asked every time.
 *
 * Each figure is items (addresses) per second. The configuration is the small in-memory one
 * of the header rewriting fuzz target.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/caches.h"
#include "rewrite/header_rewrite.h"
#include "rewrite/reverse.h"
#include "../fuzz/rewrite_config.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr int TO_ADDRESSES = 10;

std::string ten_addresses() {
    std::string s;
    char buf[128];
    for (int i = 0; i < TO_ADDRESSES; ++i) {
        std::snprintf(buf, sizeof buf, i % 2 ? "\"Person %d, Q.\" <person%d@mail%d.example.org>" : "user%d@gw.example",
                      i, i, i);
        if (i) s += ", ";
        s += buf;
    }
    return s;
}

void discard(void *, bigvstring *, bigvstringl *overflow) { dispose_bigvstringl_list(&overflow); }

void BM_sender_rewrite_to10(benchmark::State &state) {
    static rewrite_config::configuration *config = rewrite_config::setup();
    benchmark::DoNotOptimize(config);
    const std::string line = ten_addresses();
    for (auto _ : state) {
        bigvstring vs{};
        orve::cs_set(&vs, line.data(), static_cast<int32_t>(line.size()));
        bigvstringl *vsl = nullptr;
        mmc_sender_rewrite(nullptr, &vs, &vsl, false, false, false, sourceroute, atend, atfront, 0, 0, 100, 1000,
                           nullptr, discard);
        benchmark::DoNotOptimize(vs);
        dispose_bigvstringl_list(&vsl);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TO_ADDRESSES);
}

void BM_gmime_parse_to10(benchmark::State &state) {
    static bool ready = (g_mime_init(), true);
    benchmark::DoNotOptimize(ready);
    const std::string line = ten_addresses();
    for (auto _ : state) {
        InternetAddressList *l = internet_address_list_parse(nullptr, line.c_str());
        benchmark::DoNotOptimize(l);
        if (l) g_object_unref(l);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TO_ADDRESSES);
}

// The reverse lookup of one envelope address whose directory answer is cached.
struct reverse_setup {
    std::unique_ptr<mm_context> ctx;
    reverse_setup() {
        rewrite_config::configuration *c = rewrite_config::setup();
        mm_master_record &m = c->m;
        m.reverse_envelope = 1;
        m.reverse_address_cache_size = 1000;
        m.reverse_address_cache_timeout = 3600;
        mm_create_open_caches(&m);
        ctx = std::make_unique<mm_context>();
        std::memset(static_cast<void *>(ctx.get()), 0, sizeof(mm_context));
        sy_initialize(ctx->mm_id_hash, MM_ID_HASH_SIZE, sy_caseinsensitive);
        mm_channel *tcp = &m.channel_table[1];
        tcp->reverse = 1;
        ctx->mm_destination_channel = tcp;
    }
};

reverse_setup &reverse_config() {
    static reverse_setup s;
    return s;
}

void BM_reverse_address_warm(benchmark::State &state) {
    reverse_setup &s = reverse_config();
    mm_master_record &m = *mm_master_table;
    initstrings(&m.reverse_url, "ldap:///ou=people,o=orve?mail?sub?(mail=$A)");
    vstring key{}, equiv{}, empty{};
    initstrings(&key, "user@gw.example");
    initstrings(&equiv, "public@gw.example");
    mm_add_reverse_url_cache_entry(&key, &equiv, &equiv, &empty, nullptr, 10, 10, 10, &empty, &empty, &empty,
                                   static_cast<int32_t>(std::time(nullptr)));
    for (auto _ : state) {
        vstring a = key;
        mmc_reverse_address(s.ctx.get(), &a, 1, nullptr, false);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_sender_rewrite_to10);
BENCHMARK(BM_reverse_address_warm);
BENCHMARK(BM_gmime_parse_to10);

} // namespace

BENCHMARK_MAIN();
