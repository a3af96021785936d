/* args.h - what the case routines of the Sieve functions share when they read their arguments:
 * guards that free owned values on every exit (the evaluator's error exit included), the
 * evaluation of one argument, the raw look at a tag, the capability test, joined texts.
 *
 *   eval         evaluates argument `arg` (substituting when `subs`); false when the engine
 *                passed the call on (Result is then -1 and the case must return); a failure
 *                leaves through the error exit.
 *   keyword_at   true with the tag's word when argument `arg` is a tag (a keyword element).
 *   required     the compiled filter of the run named the capability in `require`.
 *   join_text    a string value's pieces joined into a counted string, cut at `limit`.
 *   tracing      the submission traces above level 2.
 *   case_code    the code of a Sieve function by name.
 *
 * Internal to the sieve area; inline, so every case file uses one copy of the logic.
 */
#ifndef ORVE_SIEVE_ARGS_H
#define ORVE_SIEVE_ARGS_H

#include "sieve/evalframe.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "syntax/address.h"

#include <string_view>

namespace orve::sieve {

struct value_guard {
    sy_value v{};
    ~value_guard() { sy_dispose_value(&v); }
};
struct chain_guard {
    bigvstringl *head = nullptr;
    ~chain_guard() { dispose_bigvstringl_list(&head); }
};
struct list_guard {
    ap_address_list *list = nullptr;
    ~list_guard() {
        if (list != nullptr) ap_dispose_address_list(list);
    }
};

inline bool eval(LOC_mm_eval_function *st, int32_t arg, sy_value *out, bool subs = true) {
    const int32_t r = mm_eval_arg(st->context, arg, out, st->freason, st->fparams, subs, st);
    if (r == SY_STATUS_DONE) return true;
    checkerror(r, st);
    return false;
}

inline bool keyword_at(const LOC_mm_eval_function *st, int32_t arg, vstring *text) {
    if (st->fparams == nullptr || arg < 1 || arg > st->fparams->a) return false;
    const sy_params_rec &p = st->fparams->p[arg];
    if (p.exp == nullptr || p.i < 1 || p.i > p.exp->length) return false;
    const sy_element &e = p.exp->body[p.i];
    if (e.token != sy_keywordop) return false;
    sy_segcopystring(text, &e.u.kval, st->fparams->store);
    return true;
}

inline bool required(const LOC_mm_eval_function *st, mm_handling_options cap) {
    const mm_expression_eval *e = st->context->econtext;
    return e->cache != nullptr && (e->cache->required & (1u << cap)) != 0;
}

inline bool tag_is(const vstring &tag, const char *word) {
    return std::string_view(tag.body, static_cast<size_t>(orve::cs_len(&tag))) == word;
}

template <typename S> void join_text(const sy_value &v, S *out, int32_t limit = S::capacity) {
    out->length = 0;
    if (v.tvalue != sy_stringop) return;
    for (const bigvstringl *n = v.u.s.svalue; n != nullptr && out->length < limit; n = n->link) {
        const int32_t room = limit - out->length;
        const int32_t k = orve::cs_len(&n->val);
        orve::cs_append(out, n->val.body, k < room ? k : room);
    }
}

// The code of a Sieve function by name (for installing its case).
inline int32_t case_code(const char *name) {
    vstring n{};
    orve::cs_sets(&n, name);
    return MM_SIEVE_FIRST_CODE + mm_find_sieve_function(&n);
}

inline bool tracing(const mm_context *c) { return c != nullptr && c->mm_context_debug > 2; }

} // namespace orve::sieve

#endif
