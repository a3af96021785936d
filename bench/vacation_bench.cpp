// The vacation action's address match against a plain C++ loop of the same work.
//
// A header of 200 To and Cc addresses (ten lines of twenty), none of them the filter's own, so
// every mailbox is tested. BM_VacationMatch runs `vacation "away"` through the evaluator: the
// suppression checks, the address list, the parse with repair of each line and the mailbox test
// of every address (each one reversed, which rewrites it, before it is compared).
// BM_ReferenceLoop parses the same lines with ap_fixup_parse and compares each mailbox's text
// with the address, case-blind, in a C++ loop; BM_ReferenceWithReversal also reverses each
// text first, as the mailbox test must. All report ns_per_address; the figures to watch are the
// ratios of the vacation to the two loops.
#include "config/context.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/caches.h"
#include "rewrite/reverse.h"
#include "rewrite/urls.h"
#include "sieve/sieve.h"
#include "syntax/address.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int addresses = 200;
constexpr int per_line = 20;
const char *const own = "me@local.example";

std::vector<std::string> field_lines() {
    std::vector<std::string> out;
    for (int l = 0; l < addresses / per_line; ++l) {
        std::string v;
        for (int i = 0; i < per_line; ++i) {
            const int n = l * per_line + i;
            if (i > 0) v += ", ";
            v += n % 2 ? "\"Member " + std::to_string(n) + "\" <member" + std::to_string(n) + "@lists.example.org>"
                       : "user" + std::to_string(n) + "@example.com";
        }
        out.push_back(v);
    }
    return out;
}

std::string header_text() {
    std::string h = "From: friend@else.example\r\nSubject: Meeting notes\r\n";
    const std::vector<std::string> lines = field_lines();
    for (size_t i = 0; i < lines.size(); ++i) h += std::string(i % 2 ? "Cc: " : "To: ") + lines[i] + "\r\n";
    return h + "\r\n";
}

struct setting {
    mm_master_record record{};
    mm_context *context = nullptr;
    mm_eval_context *handle = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    bool ok = false;
    setting() {
        record.max_variables = 128;
        record.max_vacationops = 2;
        record.autoreply_timeout_default = 168;
        record.expression_cache_size = 500;
        record.expression_cache_timeout = 3600;
        mm_master_table = &record;
        mm_create_open_caches(&record);
        mm_url_init_contexts(MM_URL_CONTEXTS);
        context = static_cast<mm_context *>(std::calloc(1, sizeof(mm_context)));
        orve::cs_sets(&context->mm_return_address, "friend@else.example");
        const std::string h = header_text();
        he_state *s = nullptr;
        he_header_read_options o{};
        he_push_header(&s, context->mm_message_header[0], h.data(), static_cast<int32_t>(h.size()), &o);
        he_dispose_state(&s);
        handle = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, context);
        const std::string text = "require \"vacation\"; vacation \"away\";";
        bigvstringl *chain = orve::new_clear_bigvstringl();
        orve::cs_set(&chain->val, text.data(), static_cast<int32_t>(text.size()));
        vstring reason{};
        ok = mm_parse_quick(&handle, chain, &exp, &list, &reason);
        orve::cs_sets(&handle->econtext->cache->addr, own);
        dispose_bigvstringl_list(&chain);
    }
};

setting &the_setting() {
    static setting s;
    return s;
}

void BM_VacationMatch(benchmark::State &state) {
    setting &s = the_setting();
    if (!s.ok) {
        state.SkipWithError("the filter did not compile");
        return;
    }
    for (auto _ : state) {
        mm_wipe_eval_context(s.handle);
        sy_value result{};
        vstring reason{};
        if (!mm_eval_quick(s.handle, s.exp, &result, &reason) || s.handle->econtext->vacation != nullptr) {
            state.SkipWithError("the vacation call failed or matched");
            break;
        }
        sy_dispose_value(&result);
    }
    state.counters["ns_per_address"] = benchmark::Counter(static_cast<double>(state.iterations()) * addresses * 1e-9,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VacationMatch)->Unit(benchmark::kMicrosecond);

// The loop over the parsed lines, each mailbox's text handed to `test`.
template <typename Test> void reference(benchmark::State &state, Test test) {
    std::vector<bigvstring> lines;
    for (const std::string &l : field_lines()) {
        bigvstring b{};
        orve::cs_set(&b, l.data(), static_cast<int32_t>(l.size()));
        lines.push_back(b);
    }
    vstring host{};
    const std::string key = own;
    auto same = [&](const vstring &a) {
        if (static_cast<size_t>(a.length) != key.size()) return false;
        for (size_t i = 0; i < key.size(); ++i)
            if (lower_case(static_cast<unsigned char>(a.body[i])) != static_cast<unsigned char>(key[i])) return false;
        return true;
    };
    const ap_parts_set parts = ap_part(ap_local_part) | ap_part(ap_domain_part);
    for (auto _ : state) {
        int hits = 0;
        for (const bigvstring &line : lines) {
            ap_address_list *list = ap_fixup_parse(&line, nullptr, 0, &host, &host, nullptr);
            for (const ap_address_list *l = list; l != nullptr; l = l->next) {
                if (l->elem == nullptr || l->elem->kind != ap_mailbox_kind) continue;
                vstring text{};
                ap_mailbox_ref_to_vstring(&text, l->elem->u.mbx, false, parts);
                hits += test(text) && same(text);
            }
            ap_dispose_address_list(list);
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["ns_per_address"] = benchmark::Counter(static_cast<double>(state.iterations()) * addresses * 1e-9,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Parse and compare only.
void BM_ReferenceLoop(benchmark::State &state) {
    reference(state, [](vstring &) { return true; });
}
BENCHMARK(BM_ReferenceLoop)->Unit(benchmark::kMicrosecond);

// Parse, reverse each mailbox as the mailbox test does (rewriting), compare.
void BM_ReferenceWithReversal(benchmark::State &state) {
    mm_context *c = the_setting().context;
    reference(state, [c](vstring &text) {
        mmc_reverse_address(c, &text, 2, nullptr, false);
        return true;
    });
}
BENCHMARK(BM_ReferenceWithReversal)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
