/* lookups.h - what the mapping templates and the rewrite templates look up alike: expressions
 * (through the filter layer's function pair), URL results through the shared result cache.
 *
 * mm_template_check_function / mm_template_eval_function: the name check and the function
 * callback of expressions in templates. They pass on to the pair that the filter layer
 * registers at load with mm_set_filter_functions (its mm_check_function / mm_eval_function);
 * without a pair (a registration of nil) to the expression language's standard
 * sy_check_function / sy_eval_function.
 *
 * orve::lookups::evaluate: compiles one expression (no context, one expression, no
 * statements, parse trace level in the flag word) and evaluates it; true with the value's text
 * (an integer in decimal, a string's first piece cut at 256, any other type empty); false
 * with the reason and `parse_failed` telling which step failed. Code and values are always
 * released.
 */
#ifndef ORVE_REWRITE_LOOKUPS_H
#define ORVE_REWRITE_LOOKUPS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "expr/runtime.h"

constexpr int32_t MM_PARSE_TRACE_MAX = 7;   // parse trace levels fit three flag bits
constexpr int32_t MM_LOOKUP_RESULT_MAX = 256; // longest lookup result read back

ORVE_API bool mm_template_check_function(void *context, const vstring *name, int32_t args, int32_t *ref,
                                vstring *reason);
ORVE_API int32_t mm_template_eval_function(void *context, sy_function_operations fop, const vstring *name,
                                  int32_t fref, int32_t argc, sy_fparams *fparams, intptr_t store,
                                  sy_value *result, vstring *reason);
ORVE_API void mm_set_filter_functions(sy_check_routine check, sy_eval_routine eval);
ORVE_API bool mm_filter_functions_registered();

namespace orve::lookups {

bool evaluate(const vstring *text, int32_t parse_trace, int32_t eval_trace, vstring *result,
              vstring *reason, bool *parse_failed);

} // namespace orve::lookups

#endif
