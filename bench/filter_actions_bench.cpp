// The per-address filter actions of one channel at 10^3 and 10^4 recipients. Every recipient
// has a filter result of its own (as the recipient expansion makes them): half keep with flags,
// a quarter discard (moved to the bitbucket's list), a quarter fileinto on a channel without a
// fileinto pattern (a keep); with log 1 the filter log (LOG_FILTER) is on. BM_ActionWalk reports
// ns_per_recipient for each size; the figure to watch is the ratio of the 10^4 run to the 10^3
// run of the same run (it should stay within 1.3: nothing in the walk depends on the length of
// the list). The machine's load moves both figures; compare runs of one invocation only.
// The outside reference, BM_PlainWalk: the least plain C++ doing the same walk, a singly linked
// list of calloc'd recipient records (address text and a handling mask each) from cold caches,
// each record's actions read, a discard unlinked onto a second list, a fileinto turned into a
// keep with its flags, and with log 1 a line of the address and action formatted into a
// buffer. Target: BM_ActionWalk within 3 times it at each size.
#include "complete/filters.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "sieve/sieve.h"
#include "submit/addrtree.h"
#include "submit/context.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int16_t CHANNEL = 3;

struct setup {
    std::unique_ptr<mm_master_record> master = std::make_unique<mm_master_record>();
    std::unique_ptr<mm_channel[]> channels = std::make_unique<mm_channel[]>(4);
    mm_master_record *saved = mm_master_table;
    mm_expression_cache *cache = nullptr;
    setup() {
        mm_master_record &m = *master;
        std::memset(static_cast<void *>(&m), 0, sizeof m);
        m.buffer_size = 4096;
        m.block_size = 1024;
        m.channel_table = channels.get();
        m.channel_table_size = 4;
        m.sieve_discard = m.sieve_jettison = 1;
        for (const char *name : {"bitbucket", "filter_discard", "tcp_local"}) {
            mm_channel &c = channels[m.channel_table_use++];
            mm_make_channel_base(&c, &m);
            std::memset(c.chancode, ' ', sizeof c.chancode);
            std::memcpy(c.chancode, name, std::strlen(name));
        }
        mm_master_table = &m;
        cache = static_cast<mm_expression_cache *>(std::calloc(1, sizeof(mm_expression_cache)));
        cache->refcount = 1;
        biginitstrings(&cache->name, "file:///etc/filters/user.filter");
    }
    ~setup() {
        mm_master_table = saved;
        std::free(cache);
    }
};

// A context with n recipients, each with its own result, flattened as the copy stage leaves it.
mm_context *submission(setup &s, int n) {
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    vstringl *flags = orve::new_clear_vstringl(c->mm_last_main);
    initstrings(&flags->val, "\\Seen");
    c->mm_last_main = flags;
    for (int i = 0; i < n; i++) {
        auto *a = static_cast<mm_address *>(std::calloc(1, sizeof(mm_address)));
        const std::string text = "user" + std::to_string(i) + "@x.example";
        vstring v{};
        orve::cs_set(&v, text.data(), static_cast<int32_t>(text.size()));
        copysegstring(&a->val, &c->mm_last_val, &v);
        a->inter = a->val;
        std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
        mm_expression_eval *e = mm_new_expression_eval(s.cache);
        e->dup = true; // the records share the filter without counting it
        switch (i % 4) {
        case 0:
        case 1:
            e->handling = 1u << mm_handle_keep;
            e->addflagkeep = flags;
            break;
        case 2:
            e->handling = 1u << mm_handle_discard;
            break;
        default: {
            e->handling = (1u << mm_handle_fileinto) | (1u << mm_handle_cancelkeep);
            vstringl *f = orve::new_clear_vstringl(nullptr);
            initstrings(&f->val, "Archive");
            e->fileintolist = f;
        }
        }
        e->relatedaddress = a;
        e->link = c->mm_last_expression[2];
        c->mm_last_expression[2] = e;
        auto *node = static_cast<mm_sieve *>(std::calloc(1, sizeof(mm_sieve)));
        node->exp = e;
        node->link = c->mm_last_sieve;
        c->mm_last_sieve = node;
        a->sieve = node;
        mm_insert_address(c, &c->mm_channel_addresses[CHANNEL], a, &s.channels[CHANNEL - 1]);
    }
    mmc_flatten_addresses(c, c->mm_channel_addresses[CHANNEL]);
    c->mm_destination_channel = &s.channels[CHANNEL - 1];
    return c;
}

// The records of a real completion were made during the recipient expansion, long before the
// walk: both sizes start from cold caches, so that the ratio shows the walk, not whether the
// records still fit in the cache they were just written through.
void evict_caches() {
    static std::vector<char> junk(64u << 20);
    for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
    benchmark::DoNotOptimize(junk.data());
}

void BM_ActionWalk(benchmark::State &state) {
    setup s;
    const int n = static_cast<int>(state.range(0));
    s.master->log_filter = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        mm_context *c = submission(s, n);
        auto frame = std::make_unique<LOC_mmc_wtend>();
        std::memset(static_cast<void *>(frame.get()), 0, sizeof(LOC_mmc_wtend));
        frame->context = c;
        evict_caches();
        state.ResumeTiming();
        mm_wtend_filter_actions(frame.get(), c->mm_channel_addresses[CHANNEL]);
        state.PauseTiming();
        mmc_sbend(&c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_recipient"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
struct plain_recipient {
    plain_recipient *next;
    uint32_t handling;
    const char *flags;
    char address[40];
};

void BM_PlainWalk(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const bool log = state.range(1) != 0;
    char line[256];
    size_t logged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plain_recipient *head = nullptr, **tail = &head;
        for (int i = 0; i < n; i++) {
            auto *r = static_cast<plain_recipient *>(std::calloc(1, sizeof(plain_recipient)));
            std::snprintf(r->address, sizeof r->address, "user%d@x.example", i);
            r->handling = i % 4 < 2 ? 1u << mm_handle_keep
                          : i % 4 == 2 ? 1u << mm_handle_discard
                                       : (1u << mm_handle_fileinto) | (1u << mm_handle_cancelkeep);
            r->flags = i % 4 < 2 ? "\\Seen" : nullptr;
            *tail = r;
            tail = &r->next;
        }
        evict_caches();
        state.ResumeTiming();
        plain_recipient *discarded = nullptr;
        for (plain_recipient **p = &head; *p != nullptr;) {
            plain_recipient *r = *p;
            const char *action = "keep";
            if (r->handling & (1u << mm_handle_discard)) {
                *p = r->next;
                r->next = discarded;
                discarded = r;
                action = "discard";
            } else {
                if (r->handling & (1u << mm_handle_fileinto)) r->handling = 1u << mm_handle_keep;
                p = &r->next;
            }
            if (log) logged += static_cast<size_t>(std::snprintf(line, sizeof line, "%s %s %s", r->address, action,
                                                                  r->flags != nullptr ? r->flags : ""));
        }
        state.PauseTiming();
        for (plain_recipient *l : {head, discarded})
            while (l != nullptr) {
                plain_recipient *next = l->next;
                std::free(l);
                l = next;
            }
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(logged);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_recipient"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainWalk)->ArgNames({"recipients", "log"})->ArgsProduct({{1000, 10000}, {0, 1}})->MinTime(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ActionWalk)->ArgNames({"recipients", "log"})->ArgsProduct({{1000, 10000}, {0, 1}})->MinTime(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
