// The Sieve header test over a real header against a plain C++ loop of the same comparisons.
//
// A 1,000-rule filter (header :contains, :is and :matches in turn, on Subject, From and To; no
// rule matches, so every one runs) is evaluated over a 10 KiB header. BM_FilterRules runs the
// compiled filter through the evaluator, the header test and its key preparation;
// BM_ReferenceLoop does the same 1,000 comparisons in a C++ loop over std::string values found
// by a case-blind label scan of the same lines. Both report ns_per_rule; the figure to watch is
// the filter's ns_per_rule (1,000 ns or less) and its ratio to the loop.
#include "config/context.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "sieve/sieve.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"

#include <benchmark/benchmark.h>

#include <orve/os_environment.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int rules = 1000;
const char *const fields[] = {"Subject", "From", "To"};

struct rule {
    int kind; // 0 contains, 1 is, 2 matches
    int field;
    std::string key;
};

std::vector<rule> rule_list() {
    std::vector<rule> r;
    for (int i = 0; i < rules; ++i) {
        const int kind = i % 3, field = (i / 3) % 3;
        const std::string n = std::to_string(i);
        r.push_back({kind, field,
                     kind == 0   ? "offer " + n
                     : kind == 1 ? "exact value " + n
                                 : "*prize*" + n + "*"});
    }
    return r;
}

std::string filter_text(const std::vector<rule> &rs) {
    static const char *const tags[] = {":contains", ":is", ":matches"};
    std::string f;
    for (const rule &r : rs)
        f += std::string("if header ") + tags[r.kind] + " \"" + fields[r.field] + "\" \"" + r.key + "\" { keep; }\n";
    return f;
}

std::string header_text() {
    std::string h = "Subject: Quarterly report for the regional sales team, second draft\r\n"
                    "From: \"Sales Desk\" <sales-desk@example.com>\r\n"
                    "To: team-a@example.com, team-b@example.com, \"Chief\" <chief@example.org>\r\n";
    for (int i = 0; h.size() < 10 * 1024; ++i)
        h += "Received: from relay" + std::to_string(i) + ".example.net (relay" + std::to_string(i) +
             ".example.net [192.0.2." + std::to_string(i % 250) + "]) by mx.example.com with ESMTP id Q" +
             std::to_string(100000 + i) + "\r\n";
    return h + "\r\n";
}

struct setting {
    mm_master_record record{};
    mm_context *context = nullptr;
    mm_eval_context *handle = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    std::vector<rule> rs = rule_list();
    bool ok = false;
    setting() {
        record.max_variables = 128;
        record.enable_regex = 1;
        record.expression_cache_size = 500;
        record.expression_cache_timeout = 3600;
        mm_master_table = &record;
        mm_create_open_caches(&record);
        mm_url_init_contexts(MM_URL_CONTEXTS);
        context = static_cast<mm_context *>(std::calloc(1, sizeof(mm_context)));
        const std::string h = header_text();
        he_state *s = nullptr;
        he_header_read_options o{};
        he_push_header(&s, context->mm_message_header[0], h.data(), static_cast<int32_t>(h.size()), &o);
        he_dispose_state(&s);
        handle = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, context);
        const std::string text = filter_text(rs);
        bigvstringl *chain = nullptr;
        bigvstringl **tail = &chain;
        for (size_t at = 0; at < text.size(); at += 1024) {
            *tail = orve::new_clear_bigvstringl();
            orve::cs_set(&(*tail)->val, text.data() + at, static_cast<int32_t>(std::min<size_t>(1024, text.size() - at)));
            tail = &(*tail)->link;
        }
        vstring reason{};
        ok = mm_parse_quick(&handle, chain, &exp, &list, &reason);
        dispose_bigvstringl_list(&chain);
    }
};

setting &the_setting() {
    static setting s;
    return s;
}

void BM_FilterRules(benchmark::State &state) {
    setting &s = the_setting();
    if (!s.ok) {
        state.SkipWithError("the filter did not compile");
        return;
    }
    for (auto _ : state) {
        sy_value result{};
        vstring reason{};
        if (!mm_eval_quick(s.handle, s.exp, &result, &reason)) {
            state.SkipWithError("the filter failed");
            break;
        }
        sy_dispose_value(&result);
    }
    state.counters["ns_per_rule"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * rules * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilterRules)->Unit(benchmark::kMicrosecond);

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    return s;
}

// "*" any run, other characters literal; both texts already lower case.
bool glob(const char *p, const char *t) {
    const char *star = nullptr, *back = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            back = t;
        } else if (*p == *t) {
            ++p;
            ++t;
        } else if (star) {
            p = star + 1;
            t = ++back;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == 0;
}

void BM_ReferenceLoop(benchmark::State &state) {
    const std::vector<rule> rs = rule_list();
    // The header as (label, value) lines; each rule finds its lines by a case-blind label
    // comparison and compares the value as the filter does (case-blind, lower-cased for
    // :matches).
    struct line {
        std::string label, value;
    };
    std::vector<line> lines;
    const std::string h = header_text();
    for (size_t at = 0; at < h.size();) {
        const size_t end = h.find("\r\n", at);
        if (end == at) break;
        const std::string l = h.substr(at, end - at);
        const size_t colon = l.find(':');
        lines.push_back({l.substr(0, colon), l.substr(l.find_first_not_of(' ', colon + 1))});
        at = end + 2;
    }
    auto same = [](const std::string &a, const char *b) {
        size_t i = 0;
        for (; i < a.size() && b[i]; ++i)
            if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b[i]))) return false;
        return i == a.size() && b[i] == 0;
    };
    std::string lv, lk;
    for (auto _ : state) {
        int hits = 0;
        for (const rule &r : rs) {
            lk = lower(r.key);
            for (const line &l : lines) {
                if (!same(l.label, fields[r.field])) continue;
                lv = lower(l.value);
                const bool m = r.kind == 0 ? lv.find(lk) != std::string::npos
                               : r.kind == 1 ? lv == lk
                                             : glob(lk.c_str(), lv.c_str());
                hits += m;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["ns_per_rule"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * rules * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferenceLoop)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
