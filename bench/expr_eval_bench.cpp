/* expr_eval_bench.cpp - evaluating a compiled 50-line filter over one message's variables,
 * beside compiling the same text in the same run; and the chained-text wildcard matcher
 * (sy_swild_match) beside glibc's fnmatch on header-sized texts.
 *
 * The filter reads the message through external variables (subject, from, to, size) and uses
 * text tests, wildcard matches, string functions and variables on every line.
 */
#include "core/lists.h"
#include "core/wild.h"
#include "expr/rtvalues.h"
#include "expr/runtime.h"

#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <cstring>
#include <string>

namespace {

// Builds a 50-line program: a line that sets score and hits, 48 lines cycling through four forms,
// twelve of each, and a last line that reads both. The number i goes into each of the 48 lines, so
// that no two of them are the same text.
std::string filter_text() {
    // Both variables are set here, so an evaluation does not start from what the former one left,
    // which matters for argument 0, where the context is not wiped between runs.
    std::string f = "score = 0; hits = ();\n";
    for (int i = 0; i < 48; ++i) {
        std::string n = std::to_string(i);
        switch (i % 4) {
        case 0:
            // i is 0, 4, up to 44 in this form. The subject in message_vars holds "offer 17", so
            // none of these texts occurs in it and the whole subject has to be searched.
            f += "if subject contains :comparator \"i;ascii-casemap\" \"offer " + n +
                 "\" { score = score + 1; put(hits, \"o" + n + "\") }\n";
            break;
        case 1:
            // i is 1, 5, up to 45 here, and the from text has host9, so one of the twelve patterns
            // fits: the line for i = 9.
            f += "if from matches \"*@host" + n + ".example.*\" { score = score + 2 }\n";
            break;
        case 2:
            // The to text is 50 characters long and the largest i here is 46, so the length test
            // holds on each of these lines and does not cut off the find.
            f += "if length(to) > " + n + " && find(\"list" + n + "\", to) { score = score - 1 }\n";
            break;
        default:
            // Each of these lines assigns a variable of its own, x3, x7, up to x47, so an
            // evaluation creates twelve variables besides score and hits.
            f += "x" + n + " = ucase(left(subject, 8)) + \"/\" + (size / 1024);\n";
            break;
        }
    }
    f += "string(hits, \",\") + score;\n";
    return f;
}

// The one message that the filter is evaluated over. The texts are chosen together with the
// numbers in filter_text: changing either changes which tests succeed, and so what is measured.
struct message_vars {
    sy_value subject, from, to, size;
    message_vars() {
        orve::expr::set_string(
            &subject, std::string("Re: Your invoice for December, special offer 17 inside"));
        orve::expr::set_string(&from,
                               std::string("Billing Department <billing@host9.example.com>"));
        orve::expr::set_string(&to,
                               std::string("team-list12@lists.example.org, someone@example.net"));
        orve::expr::set_integer(&size, 48213);
    }
    // Disposes the three text values; size was set as an integer and holds no text.
    ~message_vars() {
        sy_dispose_value(&subject);
        sy_dispose_value(&from);
        sy_dispose_value(&to);
    }
};
// The lookup callback receives a name and nothing else, so the message reaches it through this
// pointer. It must point to a live message_vars while a filter is evaluated.
message_vars *vars;

// Finds an external variable by exact, case-sensitive name. The result points into *vars, which
// keeps ownership. Names that the filter assigns itself, such as score or x3, give null.
sy_value *lookup(const vstring *name) {
    // The name is counted text, so its length is used instead of relying on a terminating zero.
    std::string n(name->body, static_cast<size_t>(name->length));
    if (n == "subject") return &vars->subject;
    if (n == "from") return &vars->from;
    if (n == "to") return &vars->to;
    if (n == "size") return &vars->size;
    return nullptr;
}

// Cuts a text into the form the parser takes: the first 1024 bytes in head, the rest in a chain of
// nodes of up to 1024 bytes. 2500 bytes give 1024 in head and nodes of 1024 and 452; a text of
// 1024 bytes or less leaves over null. The object owns the chain, so pass it by reference: a copy
// would dispose the same nodes again.
struct text_parts {
    bigvstring head{};
    bigvstringl *over = nullptr;
    explicit text_parts(const std::string &s) {
        size_t first = s.size() < 1024 ? s.size() : 1024;
        std::memcpy(head.body, s.data(), first);
        head.length = static_cast<int32_t>(first);
        // tail points to the link to be filled next, at first over itself, so the first node needs
        // no special case and the pieces stay in order.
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

// Compiles t against ctx. The caller owns what comes back in exp and list and disposes both; the
// reason text is dropped here, so a failure shows only as false.
bool compile(sy_eval_context *ctx, const text_parts &t, sy_expression **exp, vstringl **list) {
    vstring reason;
    return sy_parse_expression(ctx, &t.head, t.over, true, SY_FLAG_STATEMENTS, exp, list, &reason,
                               sy_check_function);
}

// Compiles once before the timed loop, so an iteration is one evaluation, the disposal of its
// result and, for argument 1, the wipe. vars is set before the context that looks names up through
// it is used.
void BM_evaluate_filter(benchmark::State &state) {
    message_vars mv;
    vars = &mv;
    sy_eval_context *ctx = sy_init_eval_context(256, 1, lookup);
    text_parts t(filter_text());
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    // An error reported before the loop keeps its body from running, so a filter that failed to
    // compile is not evaluated.
    if (!compile(ctx, t, &exp, &list)) state.SkipWithError("filter did not compile");
    for (auto _ : state) {
        sy_value result;
        vstring reason;
        if (!sy_eval_quick(ctx, exp, &result, &reason)) state.SkipWithError("filter failed");
        benchmark::DoNotOptimize(result);
        // The result may own text, so it is released in each iteration, and that cost is part of
        // the figure.
        sy_dispose_value(&result);
        // The wipe is timed. The difference between the two arguments is its cost plus whatever
        // the next evaluation has to set up again.
        if (state.range(0)) sy_wipe_eval_context(ctx);
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    sy_dispose_eval_context(&ctx);
}
// Argument 1: the context is wiped after each message, as the filter layer does.
BENCHMARK(BM_evaluate_filter)->Arg(0)->Arg(1);

// Each iteration compiles the whole filter and disposes it again, while the context and the cut
// text are made once outside the loop. One iteration is one filter here and in BM_evaluate_filter,
// so the two times compare directly.
void BM_compile_same_filter(benchmark::State &state) {
    sy_eval_context *ctx = sy_init_eval_context(256, 1, lookup);
    text_parts t(filter_text());
    for (auto _ : state) {
        sy_expression *exp = nullptr;
        vstringl *list = nullptr;
        if (!compile(ctx, t, &exp, &list)) state.SkipWithError("filter did not compile");
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
    }
    sy_dispose_eval_context(&ctx);
}
BENCHMARK(BM_compile_same_filter);

const char *header_text =
    "Received: from mail-relay.outbound.example.com (mail-relay.outbound.example.com "
    "[192.0.2.44]) by mx1.example.org with ESMTPS id 4f2a9c; Mon, 21 Dec 2026 10:22:31 +0000";
// Under fnmatch with flags 0 all five patterns fit the text, so its figure is for full matches,
// not early refusals. The other two benchmarks size their arrays and loops with a literal 5, which
// must follow the number of patterns here.
const char *header_patterns[] = {"*from *.example.com*", "*192.0.2.44*", "*ESMTPS id *; *+0000",
                                 "*by mx?.example.org*", "*from *relay* by *"};

// The header text in 37-character nodes, as it arrives from the header store.
bigvstringl *header_chain() {
    // The text has 167 characters, which gives four nodes of 37 and a last one of 19. The caller
    // owns the chain.
    bigvstringl *head = nullptr, **tail = &head;
    size_t n = std::strlen(header_text);
    for (size_t at = 0; at < n; at += 37) {
        bigvstringl *node = orve::new_clear_bigvstringl();
        // The type is spelled out because 37 is an int and n - at a size_t, from which std::min
        // could not deduce one type.
        size_t k = std::min<size_t>(37, n - at);
        std::memcpy(node->val.body, header_text + at, k);
        node->val.length = static_cast<int32_t>(k);
        *tail = node;
        tail = &node->link;
    }
    return head;
}

// The patterns are built and the chain is made before the loop; an iteration then matches all five
// patterns, as in the two benchmarks below, so a time stands for five matches.
void BM_swild_match_header(benchmark::State &state) {
    match_wild_pattern pats[5];
    for (int k = 0; k < 5; ++k) {
        // pats is not initialised, so length gets a value before its address is handed over.
        pats[k].length = 0;
        build_wild_pattern(header_patterns[k],
                           static_cast<int32_t>(std::strlen(header_patterns[k])), pats[k].body,
                           &pats[k].length, wild_pattern_max, false, '/' | wild_opt_question);
    }
    bigvstringl *chain = header_chain();
    int32_t len = static_cast<int32_t>(std::strlen(header_text));
    for (auto _ : state)
        for (auto &p : pats)
            benchmark::DoNotOptimize(sy_swild_match(1, wild_pattern_max, p.body, 1, p.length, chain,
                                                    len, false, nullptr));
    dispose_bigvstringl_list(&chain);
}
BENCHMARK(BM_swild_match_header);

// The core matcher over the same text held flat: what the chained form adds is the gathering.
void BM_core_matcher_header(benchmark::State &state) {
    // Built with the same arguments as in BM_swild_match_header; they must stay the same for the
    // two figures to differ by the form of the text alone.
    match_wild_pattern pats[5];
    for (int k = 0; k < 5; ++k) {
        pats[k].length = 0;
        build_wild_pattern(header_patterns[k],
                           static_cast<int32_t>(std::strlen(header_patterns[k])), pats[k].body,
                           &pats[k].length, wild_pattern_max, false, '/' | wild_opt_question);
    }
    int32_t len = static_cast<int32_t>(std::strlen(header_text));
    for (auto _ : state)
        for (auto &p : pats)
            benchmark::DoNotOptimize(pattern_match_wild(p.body, 1, p.length, header_text, len,
                                                        header_text, 0, false, nullptr));
}
BENCHMARK(BM_core_matcher_header);

// fnmatch reads the pattern string afresh on every call, while the two matchers above get patterns
// built outside the timed loop. Its result is 0 for a match.
void BM_fnmatch_header(benchmark::State &state) {
    for (auto _ : state)
        for (const char *p : header_patterns) benchmark::DoNotOptimize(fnmatch(p, header_text, 0));
}
BENCHMARK(BM_fnmatch_header);

} // namespace

BENCHMARK_MAIN();
