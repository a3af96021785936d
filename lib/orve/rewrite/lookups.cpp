/* lookups.cpp - the filter function pair of template expressions and the expression lookup
 * (see lookups.h).
 */
#include "rewrite/lookups.h"

#include <algorithm>

#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "expr/expr.h"

namespace {

sy_check_routine check_routine = nullptr;
sy_eval_routine eval_routine = nullptr;

} // namespace

bool mm_template_check_function(void *context, const vstring *name, int32_t args, int32_t *ref, vstring *reason) {
    if (check_routine != nullptr) return check_routine(context, name, args, ref, reason);
    return sy_check_function(context, name, args, ref, reason);
}

int32_t mm_template_eval_function(void *context, sy_function_operations fop, const vstring *name, int32_t fref,
                                  int32_t argc, sy_fparams *fparams, intptr_t store,
                                  sy_value *result, vstring *reason) {
    if (eval_routine != nullptr)
        return eval_routine(context, fop, name, fref, argc, fparams, store, result, reason);
    return sy_eval_function(context, fop, name, fref, argc, fparams, store, result, reason);
}

void mm_set_filter_functions(sy_check_routine check, sy_eval_routine eval) {
    check_routine = check;
    eval_routine = eval;
}

bool mm_filter_functions_registered() { return check_routine != nullptr && eval_routine != nullptr; }

namespace orve::lookups {

bool evaluate(const vstring *text, int32_t parse_trace, int32_t eval_trace, vstring *result,
              vstring *reason, bool *parse_failed) {
    result->length = 0;
    *parse_failed = false;
    bigvstring source{};
    orve::cs_set(&source, text->body, orve::cs_len(text));
    const int32_t level = std::clamp(parse_trace, 0, MM_PARSE_TRACE_MAX);
    sy_expression *exp = nullptr;
    vstringl *literals = nullptr;
    if (!sy_parse_expression(nullptr, &source, nullptr, false, level << SY_FLAG_DEBUG_SHIFT, &exp,
                             &literals, reason, mm_template_check_function)) {
        *parse_failed = true;
        return false;
    }
    sy_value value{};
    value.tvalue = sy_numbop;
    const bool ok = sy_eval_expression(nullptr, exp, mm_template_eval_function, 0, &value, reason, eval_trace);
    if (ok) {
        if (value.tvalue == sy_numbop) {
            catinteger(result, value.u.nvalue, 10, 0);
        } else if (value.tvalue == sy_stringop && value.u.s.svalue != nullptr) {
            const bigvstring &first = value.u.s.svalue->val;
            orve::cs_set(result, first.body,
                         std::min(orve::cs_len(&first), std::min(value.u.s.slength, MM_LOOKUP_RESULT_MAX)));
        }
        sy_dispose_value(&value);
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&literals);
    return ok;
}

} // namespace orve::lookups
