/* expr_bench.cpp - compiling a 50-line Sieve-style filter (flags 1537), beside the lexer alone
 * over the same text in the same run.
 *
 * The lexer pass is the floor: every compile reads each token once, so the ratio compile/lexer
 * shows what parsing, code emission and the name checks add on top of tokenising.
 * The outside reference, BM_plain_compile: the least plain C++ compile of the same text
 * (bench/plain_sieve_parser.h: a tokenizer and a recursive descent building a node tree in a
 * std::vector, no name checks, no code). Target: the compile within 3 times it.
 */
#include "plain_sieve_parser.h"

#include "core/lists.h"
#include "expr/compile.h"
#include "expr/expr.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

constexpr int32_t filter_flags = SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS | SY_FLAG_ERRORS_AS_CODE;

std::string filter_text() {
    std::string f = "require [\"fileinto\", \"envelope\"];\n";
    for (int i = 0; i < 48; ++i) {
        switch (i % 4) {
        case 0:
            f += "if header :contains \"subject\" \"offer " + std::to_string(i) +
                 "\" { fileinto \"junk\"; stop; }\n";
            break;
        case 1:
            f += "if anyof(address :is \"from\" \"a" + std::to_string(i) +
                 "@example.com\", size :over 100k) { fileinto \"big\"; }\n";
            break;
        case 2:
            f += "if envelope :matches \"to\" \"*+list" + std::to_string(i) +
                 "@*\" { keep; } # a comment\n";
            break;
        default:
            f += "if not exists [\"x-spam\", \"x-virus\"] { x = x + " + std::to_string(i) +
                 "; }\n";
            break;
        }
    }
    f += "keep;\n";
    return f;
}

bool accept(void *, const vstring *, int32_t, int32_t *, vstring *) {
    return true;
}

struct text_parts {
    bigvstring head{};
    bigvstringl *over = nullptr;
    explicit text_parts(const std::string &s) {
        size_t first = s.size() < 1024 ? s.size() : 1024;
        std::memcpy(head.body, s.data(), first);
        head.length = static_cast<int32_t>(first);
        bigvstringl **tail = &over;
        for (size_t at = first; at < s.size(); at += 1024) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            size_t k = s.size() - at < 1024 ? s.size() - at : 1024;
            std::memcpy(n->val.body, s.data() + at, k);
            n->val.length = static_cast<int32_t>(k);
            *tail = n;
            tail = &n->link;
        }
    }
    ~text_parts() { dispose_bigvstringl_list(&over); }
};

void BM_compile_filter(benchmark::State &state) {
    text_parts t(filter_text());
    for (auto _ : state) {
        sy_expression *exp = nullptr;
        vstringl *list = nullptr;
        vstring reason;
        bool ok = sy_parse_expression(nullptr, &t.head, t.over, true, filter_flags, &exp, &list,
                                      &reason, accept);
        if (!ok || reason.length != 0) state.SkipWithError("filter did not compile");
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(filter_text().size()));
}

void BM_lexer_only(benchmark::State &state) {
    text_parts t(filter_text());
    for (auto _ : state) {
        vstring reason;
        benchmark::DoNotOptimize(orve::expr::sy_count_tokens(&t.head, t.over, filter_flags, &reason));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(filter_text().size()));
}

} // namespace

void BM_plain_compile(benchmark::State &state) {
    const std::string text = filter_text();
    for (auto _ : state)
        if (bench_plain::plain_sieve_compile(text) <= 0) {
            state.SkipWithError("the plain parser refused the filter");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_compile_filter);
BENCHMARK(BM_lexer_only);
BENCHMARK(BM_plain_compile);

BENCHMARK_MAIN();
