/* scores.cpp - the spam and virus levels of the message being filtered: spamadjust and
 * virusset change them, spamtest and virustest compare them with a key.
 *
 * The levels live in the result record (spamlevel -1e20 and viruslevel -1 mean none yet), so
 * that the completion of the submission can act on them. An adjustment is read from the first
 * "+", "-" or digit of its text and limited to -10000..10000; a virus level to 0..5. A text
 * without a number changes nothing and is reported only in the trace.
 *
 * Test texts: spamtest compares "0" while no adjustment was made, else the rounded level
 * limited to 1..10, a blank and the adjustment texts (when there are any); virustest compares
 * "0" while no level was set, else the level, a blank and its text. The tags are those of the
 * other tests without :count; :regex is accepted and never matches.
 */
#include "sieve/actions.h"
#include "sieve/args.h"
#include "sieve/match.h"

#include "core/numbers.h"
#include "expr/rtvalues.h"
#include "os/trace.h"

#include <cmath>
#include <string>

using namespace orve::sieve;

namespace {

constexpr double no_spam_level = -1e20;
constexpr double adjustment_max = 10000;
constexpr int32_t virus_max = 5;

// Every byte may end a number: the scan stops at the first byte that is not part of one.
constexpr orve::byte_set any_byte() {
    orve::byte_set s{};
    for (auto &w : s.bits) w = 0xffffffffu;
    return s;
}

mm_expression_eval *record_of(LOC_mm_eval_function *st, const char *name) {
    if (st->context == nullptr || st->context->econtext == nullptr)
        mm_eval_function_error(st, "No evaluation context for %s", name);
    return st->context->econtext;
}

// The text argument of spamadjust and virusset, joined; 0 the position of its number (none).
int32_t number_text(LOC_mm_eval_function *st, const char *message, vstring *text, bool &passed) {
    value_guard v;
    passed = !eval(st, 1, &v.v);
    if (passed) return 0;
    if (v.v.tvalue != sy_stringop) mm_eval_function_error(st, "%s", message);
    join_text(v.v, text);
    for (int32_t i = 0; i < text->length; ++i) {
        const char c = text->body[i];
        if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return i + 1;
    }
    return 0;
}

bool trace_on(const LOC_mm_eval_function *st) { return tracing(st->context->mcontext); }

int32_t rounded(double level) {
    if (level == no_spam_level) return 0;
    const double r = std::floor(level + 0.5);
    if (r > INT32_MAX) return INT32_MAX;
    if (r < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(r);
}

void score_test(LOC_mm_eval_function *st, bool virus) {
    const char *name = virus ? "virustest" : "spamtest";
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s", name);
    mm_expression_eval *e = st->context->econtext;
    if (e == nullptr) mm_eval_function_error(st, "No expression context for %s", name);
    int32_t next = 0;
    if (!mm_eval_score_tags(st, virus, &next)) return;
    value_guard key;
    if (!eval(st, next, &key.v)) return;
    if (key.v.tvalue != sy_stringop) mm_eval_function_error(st, "Value argument to %s must be string", name);
    orve::expr::set_integer(st->fresult, 0);
    bigvstring text{};
    const mm_result_texts &texts = mm_result_texts_of(e);
    if (virus) {
        if (e->viruslevel < 0) {
            orve::cs_sets(&text, "0");
        } else {
            const std::string t = std::to_string(e->viruslevel) + " ";
            orve::cs_set(&text, t.data(), static_cast<int32_t>(t.size()));
            orve::cs_append(&text, texts.virustext.body, orve::cs_len(&texts.virustext));
        }
    } else if (e->spamlevel == no_spam_level) {
        orve::cs_sets(&text, "0");
    } else {
        int32_t level = rounded(e->spamlevel);
        level = level < 1 ? 1 : level > 10 ? 10 : level;
        const std::string t = std::to_string(level);
        orve::cs_set(&text, t.data(), static_cast<int32_t>(t.size()));
        if (orve::cs_len(&texts.spamtext) > 0) {
            orve::cs_append(&text, " ", 1);
            orve::cs_append(&text, texts.spamtext.body, orve::cs_len(&texts.spamtext));
        }
    }
    if (text.length > vstring::capacity) text.length = vstring::capacity;
    if (st->match == match_regex) return;
    // The key as one node, matched as the message tests match their values.
    st->v = orve::new_clear_bigvstringl();
    join_text(key.v, &st->v->val);
    if (st->match == match_matches && st->comparator == sy_ascii_comparator)
        for (int32_t i = 0; i < text.length; ++i)
            text.body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(text.body[i])));
    if (mm_eval_build_pattern(st) < 0) mm_eval_function_error(st, nullptr);
    const int32_t r = mm_eval_match_value(&text, nullptr, st);
    mm_eval_release_pattern(st);
    if (r < 0) mm_eval_function_error(st, nullptr);
    orve::expr::set_integer(st->fresult, r > 0 ? 1 : 0);
}

} // namespace

void mm_sieve_spamadjust_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "spamadjust");
    vstring text{};
    bool passed = false;
    int32_t at = number_text(st, "Value argument to spamadjust must be a string", &text, passed);
    if (passed) return;
    double n = 0;
    if (at == 0 || !getreal(&text, &at, &n, any_byte())) {
        if (trace_on(st)) debug_write_line("spamadjust failed on '%v'\n", &text);
    } else {
        if (trace_on(st)) debug_write_line("spamadjust succeeded on '%v' value %e\n", &text, n);
        n = n > adjustment_max ? adjustment_max : n < -adjustment_max ? -adjustment_max : n;
        if (e->spamlevel == no_spam_level) e->spamlevel = 0;
        e->spamlevel += n;
        vstring &spamtext = mm_result_texts_to_set(e).spamtext;
        if (orve::cs_len(&spamtext) > 0) catchar(&spamtext, ' ');
        catvstring(&spamtext, &text);
    }
    orve::expr::set_integer(st->fresult, rounded(e->spamlevel));
}

void mm_sieve_virusset_case(LOC_mm_eval_function *st) {
    mm_expression_eval *e = record_of(st, "virusset");
    vstring text{};
    bool passed = false;
    int32_t at = number_text(st, "Value argument to virusset must be string", &text, passed);
    if (passed) return;
    int32_t n = 0;
    if (at == 0 || !getnum(&text, &at, &n, any_byte())) {
        if (trace_on(st)) debug_write_line("virusset failed on '%v'\n", &text);
    } else {
        if (trace_on(st)) debug_write_line("virusset succeeded on '%v' value %d\n", &text, n);
        e->viruslevel = n < 0 ? 0 : n > virus_max ? virus_max : n;
        copyvstring(&mm_result_texts_to_set(e).virustext, &text);
    }
    orve::expr::set_integer(st->fresult, e->viruslevel);
}

void mm_sieve_spamtest_case(LOC_mm_eval_function *st) { score_test(st, false); }
void mm_sieve_virustest_case(LOC_mm_eval_function *st) { score_test(st, true); }

namespace {
const bool installed = [] {
    mm_set_sieve_case(case_code("spamadjust"), mm_sieve_spamadjust_case);
    mm_set_sieve_case(case_code("spamtest"), mm_sieve_spamtest_case);
    mm_set_sieve_case(case_code("virusset"), mm_sieve_virusset_case);
    mm_set_sieve_case(case_code("virustest"), mm_sieve_virustest_case);
    return true;
}();
} // namespace
