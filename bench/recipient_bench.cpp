// Recipient entry: mmc_wadr at 10^3, 10^4 and 10^5 recipients sharing their attributes on one
// channel (the cost per recipient should stay nearly flat), beside the same texts through
// mmc_parse_address and an insert into a std::set, measured in the same run. BM_WadrAddTo lists
// every recipient in the To: list as well. Reference: BM_SetInsertReference, a std::set insert
// of the same strings. Targets: BM_WadrAddTo at most 4 times the reference at 10^3 and at 10^4,
// and its cost per recipient at 10^5 at most 1.3 times that at 10^4.
#include "config/channel.h"
#include "config/master.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "rewrite/driver.h"
#include "submit/context.h"
#include "submit/recipient.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Builds a two-channel master record in memory, points the library's globals at it, and times
// entering many recipients into a submission context. Benchmarks that call the library run
// config() first, since mm_master_table and mm_local_channel are set there; the plain set
// reference needs neither. The address texts are made before the loop, and each iteration starts
// with a fresh context or set, so nothing carries over between iterations. One item is one
// recipient.
constexpr int32_t TABLE = 16;

// Two channels found through the host table: the local one and tcp_local for x.example.
struct routing {
    // rec holds pointers into the arrays declared below it, so a routing object must stay where it
    // was constructed; the static in config() ensures that.
    mm_master_record rec{};
    sy_tableentry hosts[TABLE]{}, names[TABLE]{};
    mm_host_channel_type host_channel[TABLE]{};
    sy_vstring official[TABLE]{};
    int32_t main_entry[TABLE]{};
    sy_tableentry rules[TABLE]{};
    int32_t templates[TABLE]{};
    mm_channel channels[2]{};

    // Enters a host name in the hash table, then fills the parallel arrays at the position sy_find
    // leaves in at. Positions count from 1, hence at - 1 as the array index.
    void enter(const char *host, int16_t index) {
        vstring h{};
        orve::cs_set(&h, host, static_cast<int32_t>(std::strlen(host)));
        sy_tableindex at = TABLE;
        sy_find(&h, rec.host_hash, TABLE, sy_newsym, &at, TABLE);
        host_channel[at - 1] = index;
        official[at - 1].length = h.length;
        std::memcpy(official[at - 1].body, h.body, static_cast<size_t>(h.length));
        main_entry[at - 1] = 1;
    }
    routing() {
        rec.host_hash_size = rec.channel_table_size = rec.domain_hash_size = TABLE;
        rec.host_hash = hosts;
        rec.host_channel = host_channel;
        rec.host_official = official;
        rec.host_main_entry = main_entry;
        rec.channame_hash = names;
        rec.domain_hash = rules;
        rec.domain_template = templates;
        rec.channel_table = channels;
        // The tables are initialized before the loop below enters names in two of them. Nothing is
        // added to rules, so it stays empty.
        for (sy_tableentry *t : {hosts, names, rules})
            sy_initialize(t, TABLE, sy_caseinsensitive);
        rec.mailer_configuration.subaddress_char[0] = '+';
        rec.block_size = 1024;
        mm_master_table = &rec;
        const char *chan[2][2] = {{"l", "local.example"}, {"tcp_local", "x.example"}};
        // Channel numbers count from 1 while channels counts from 0: for i = 2, tcp_local is
        // stored in channels[1] and x.example is entered with channel number 2.
        for (int16_t i = 1; i <= 2; i++) {
            mm_channel &c = channels[i - 1];
            mm_make_channel_base(&c, &rec);
            // The code is a fixed-width field padded with blanks, without a terminator, so it is
            // blanked first and the name copied over its front.
            std::memset(c.chancode, ' ', sizeof c.chancode);
            std::memcpy(c.chancode, chan[i - 1][0], std::strlen(chan[i - 1][0]));
            for (auto &g : c.ids)
                for (auto &id : g) std::memset(id, ' ', sizeof id);
            orve::cs_set(&c.official_hostname, chan[i - 1][1], static_cast<int32_t>(std::strlen(chan[i - 1][1])));
            vstring n{};
            orve::cs_set(&n, chan[i - 1][0], static_cast<int32_t>(std::strlen(chan[i - 1][0])));
            // Here at starts as the channel number, not as TABLE as in enter(), because the name's
            // position has to go with the channel's place in channels.
            sy_tableindex at = i;
            sy_find(&n, names, TABLE, sy_newsym, &at, at);
            rec.channel_table_use = i;
            enter(chan[i - 1][1], i);
        }
        mm_local_channel = &channels[0];
    }
};

routing &config() {
    static routing r;
    return r;
}

std::vector<vstring> texts(int64_t n) {
    std::vector<vstring> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) {
        // Spreads the user numbers out instead of giving them in ascending order. 7919 is prime
        // and shares no factor with the sizes used here, so each number below n occurs exactly
        // once: n = 1000 gives 0, 919, 838 and so on. A size that is a multiple of 7919 would
        // produce duplicates.
        const std::string s = "user" + std::to_string(i * 7919 % n) + "@x.example";
        orve::cs_set(&out[static_cast<size_t>(i)], s.data(), static_cast<int32_t>(s.size()));
    }
    return out;
}

void run_wadr(benchmark::State &state, bool add_to) {
    config();
    const std::vector<vstring> adr = texts(state.range(0));
    vstring none{};
    for (auto _ : state) {
        // Creating and ending the context are timed too, so the cost per recipient includes a
        // share of both, spread over more recipients as the count grows.
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        c->mm_source_channel = mm_local_channel;
        c->mm_add_envelope = true;
        c->mm_add_to = add_to;
        c->mm_expandlimit = MM_NO_LIMIT;
        std::memset(c->mm_orig_adr_type, ' ', sizeof c->mm_orig_adr_type);
        for (vstring &o : c->mm_arguments.optin)
            o.length = -1; // no spam-filter opt-in, as envelope start leaves it
        // The last argument is the text's length in bytes (6 here, 15 for the address below) and
        // must change with the text. Both attributes are set once, before the first recipient, so
        // that all recipients share them.
        orve::cs_set(&c->mm_arguments.priority, "urgent", 6);
        orve::cs_set(&c->mm_arguments.errors_to, "owner@x.example", 15);
        for (const vstring &a : adr)
            mmc_wadr(c, &none, &a);
        benchmark::DoNotOptimize(c->mm_wadr_out_count);
        // Refused recipients would make the time meaningless, so the count must equal the number
        // submitted. SkipWithError does not leave the function, so mmc_sbend still releases the
        // context.
        if (c->mm_wadr_out_count != state.range(0))
            state.SkipWithError("recipients were not all accepted");
        mmc_sbend(&c);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Wadr(benchmark::State &state) { run_wadr(state, false); }
void BM_WadrAddTo(benchmark::State &state) { run_wadr(state, true); }

void BM_SetInsertReference(benchmark::State &state) {
    const std::vector<vstring> adr = texts(state.range(0));
    for (auto _ : state) {
        std::set<std::string> seen;
        // Each string is built from body and an explicit length, so no terminator is needed.
        for (const vstring &a : adr)
            seen.emplace(a.body, static_cast<size_t>(a.length));
        benchmark::DoNotOptimize(seen.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ParseAndSetReference(benchmark::State &state) {
    config();
    const std::vector<vstring> adr = texts(state.range(0));
    for (auto _ : state) {
        std::set<std::string> seen;
        for (const vstring &a : adr) {
            // The parser gets a writable copy, and the set takes its text from that copy
            // afterwards; adr stays unchanged for the next iteration. Copying and clearing these
            // strings counts in the measured time.
            vstring t = a, name{}, mbox{}, r1{}, r2{};
            mmc_parse_address(nullptr, &t, &name, &mbox, &r1, &r2, true, false, 0, 0);
            seen.emplace(t.body, static_cast<size_t>(t.length));
        }
        benchmark::DoNotOptimize(seen.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// With a multiplier of 10 this range gives 1000, 10000 and 100000, the same sizes as the explicit
// Arg lists below, so the four results can be compared size by size.
BENCHMARK(BM_Wadr)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndSetReference)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WadrAddTo)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetInsertReference)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
