/* runtime.h - the run time of the expression language: the value stack, the call frame handed
 * to function callbacks, evaluation contexts with their variables, the process-wide limits,
 * the comparison routines and the codec seam of template output.
 *
 * Functions: sy_inner_eval (the stack machine), sy_eval_expression, sy_get_arg, sy_eval_arg,
 * sy_check_function, sy_eval_function, sy_init_eval_context, sy_dispose_eval_context,
 * sy_wipe_eval_context, sy_set_limits, sy_parse_quick, sy_eval_quick, sy_swild_match,
 * sy_set_encode_routine; the comparison routines seq, leq, lis, srank, lrank, sfind, lfind,
 * swild, lwild (namespace orve::expr).
 *
 * Status of evaluations and callbacks: 1 done, 0 failed (text in the reason), -1 done but an
 * undefined variable was met, -2 a "stop" ran (the value is the stop's). sy_eval_expression and
 * the quick calls answer true/false; stop and undefined count as success.
 *
 * Limits: 4096 stack values (one heap block per top-level evaluation); 20 arguments per call;
 * strings up to sy_maxstringsize (default 65535, at most 10000000); lists up to sy_maxlistsize
 * elements (default 64, at most 10000); template lines fold at 76 columns.
 *
 * Traps: result records are written, never disposed first: a caller that passes a slot holding
 * a value disposes of it beforehand. One compiled expression may run on many threads at once,
 * each with its own context; a context belongs to one thread at a time. Variable indexes stored
 * at compile time are valid only for the context used at compile time.
 */
#ifndef ORVE_EXPR_RUNTIME_H
#define ORVE_EXPR_RUNTIME_H

#include "core/symtab.h"
#include "core/wild.h"
#include "expr/expr.h"

#include <cstdint>

// Values one evaluation's stack holds.
constexpr int32_t SY_STACK_SIZE = 4096;
// Largest string value by default, and the most it may be set to.
constexpr int32_t SY_DEFAULT_MAX_STRING = 65535;
constexpr int32_t SY_LIMIT_MAX_STRING = 10000000;
// Largest list by default, and the most it may be set to.
constexpr int32_t SY_DEFAULT_MAX_LIST = 64;
constexpr int32_t SY_LIMIT_MAX_LIST = 10000;
// Template output line width.
constexpr int32_t sy_maxtemplateline = 76;
// Most variables of one context.
constexpr int32_t SY_MAX_VARIABLES = 1000000;
// Runs an element range to the end of the chain.
constexpr int32_t SY_RUN_TO_END = 2147483647;
// Codes of the standard functions: first, last.
constexpr int32_t SY_FIRST_STANDARD = 1000001;
constexpr int32_t SY_STANDARD_COUNT = 40;
// sy_set_limits codes.
constexpr int32_t SY_LIMIT_STRING = 1;
constexpr int32_t SY_LIMIT_LIST = 2;

// Evaluation statuses.
constexpr int32_t SY_STATUS_DONE = 1;
constexpr int32_t SY_STATUS_FAILED = 0;
constexpr int32_t SY_STATUS_UNDEFINED = -1;
constexpr int32_t SY_STATUS_STOP = -2;

struct sy_stack {
    int32_t length;
    sy_value body[SY_STACK_SIZE + 1]; // body[1..4096]; body[0] unused
};

enum sy_function_operations : int32_t {
    sy_function_load = 0,
    sy_function_store = 1,
    sy_function_augment = 2,
    sy_function_exchange = 3,
    sy_function_preincrement = 4,
    sy_function_predecrement = 5,
    sy_function_postincrement = 6,
    sy_function_postdecrement = 7,
};

// One argument: elements i .. i + limit - 1 starting in chunk exp; limit 0 is empty.
struct sy_params_rec {
    const sy_expression *exp;
    int32_t i;
    int32_t limit;
};

struct sy_fparams;

// The run-time callback that gives every name its meaning.
typedef int32_t (*sy_eval_routine)(void *context, sy_function_operations fop, const vstring *name,
                                   int32_t fref, int32_t argc, sy_fparams *fparams, intptr_t store,
                                   sy_value *result, vstring *reason);

struct sy_fparams {
    int32_t a; // arguments (subscripts for a variable)
    intptr_t store;
    void *context;
    sy_stack *stack;
    int32_t debug_level;
    sy_eval_routine eval_function;
    bool list;                             // written with parentheses or brackets
    sy_params_rec p[SY_MAX_ARGUMENTS + 1]; // p[0]: right side of an assignment
};

// Read-only variables a caller provides; nil when the name is not one of them.
typedef sy_value *(*sy_extvars_routine)(const vstring *name);

struct sy_eval_context {
    sy_extvars_routine extvars;
    sy_tableentry *vars; // vars_size + 1 entries once created
    int32_t vars_size;
    sy_value *vars_values; // vars_size + 1 values, indexed by table index
    int32_t vars_offset;   // added to positions given, subtracted from positions returned
    int32_t undef_vars;    // mode for names not in the table (0..3)
    int32_t iter;          // raised by each wipe
};

// One row of the standard function table; 2147483647 as maximum means no limit.
struct sy_standard_function_info {
    const char *name;
    int32_t minargs;
    int32_t maxargs;
};
// The 40 standard functions sorted by name; row k (from 0) has the code 1000001 + k.
ORVE_API extern const sy_standard_function_info sy_standard_functions[SY_STANDARD_COUNT];

// Process-wide limits, set at start-up before evaluations run.
ORVE_API extern int32_t sy_maxstringsize;
ORVE_API extern int32_t sy_maxlistsize;

ORVE_API int32_t sy_inner_eval(sy_stack *stack, void *context, const sy_expression *exp, int32_t i,
                               int32_t limit, sy_eval_routine eval_function, bool *exitif,
                               int32_t *debug_level, intptr_t store, sy_value *result,
                               vstring *reason);

ORVE_API bool sy_eval_expression(void *context, const sy_expression *exp,
                                 sy_eval_routine eval_function, intptr_t store, sy_value *result,
                                 vstring *reason, int32_t debug_level);
ORVE_API bool sy_get_arg(int32_t arg, sy_value *gresult, vstring *greason,
                         const sy_fparams *fparams);
ORVE_API int32_t sy_eval_arg(void *econtext, int32_t arg, sy_value *eresult, vstring *ereason,
                             sy_fparams *fparams);

ORVE_API bool sy_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                                vstring *creason);
ORVE_API int32_t sy_eval_function(void *fcontext, sy_function_operations fop, const vstring *fname,
                                  int32_t fref, int32_t argc, sy_fparams *fparams, intptr_t fstore,
                                  sy_value *fresult, vstring *freason);

ORVE_API sy_eval_context *sy_init_eval_context(int32_t varsize, int32_t uav,
                                               sy_extvars_routine evr);
ORVE_API void sy_dispose_eval_context(sy_eval_context **context);
ORVE_API void sy_wipe_eval_context(sy_eval_context *context);
ORVE_API void sy_set_limits(int32_t limit, int32_t value);

ORVE_API bool sy_parse_quick(sy_eval_context **context, const bigvstringl *text,
                             sy_expression **exp, vstringl **list, vstring *reason);
ORVE_API bool sy_eval_quick(sy_eval_context *context, const sy_expression *exp, sy_value *result,
                            vstring *reason);

// Matches elements first..last of pattern (indexed l1..u1) against `length` characters of the
// chain at target; with save_wild each wildcard's text is appended to *wild_array in pattern
// order, one node each. Links the target's nodes backwards through their prev fields.
ORVE_API bool sy_swild_match(int32_t l1, int32_t u1, const match_wild_element *pattern,
                             int32_t first, int32_t last, bigvstringl *target, int32_t length,
                             bool save_wild, bigvstringl **wild_array);

// The base64 encoder of template output (content-transfer encoding 7), supplied by the codec
// layer at start-up. It encodes one block of `text` (`last` flushes the stream) and hands each
// finished piece of output to writeline; state is zeroed by the engine at every line start. A
// result whose low byte is 128 or more is a failure.
typedef int32_t (*sy_writeline_routine)(void *context, const bigvstring *line);
// Room for the state of the stream encoder that the codec layer registers.
constexpr int32_t SY_ENCODER_STATE_SIZE = 4096;
struct sy_encoder_state {
    alignas(8) unsigned char bytes[SY_ENCODER_STATE_SIZE];
};
typedef int32_t (*sy_encode_routine)(const bigvstring *text, bool eol, bool last,
                                     sy_encoder_state *state, sy_writeline_routine writeline,
                                     void *context);
ORVE_API void sy_set_encode_routine(sy_encode_routine routine);
ORVE_API bool sy_encode_routine_registered();

namespace orve::expr {

// Comparison routines over value chains (strings: chain and total length; lists: one node per
// element). -2 reports a chain shorter than its recorded length.
int32_t seq(const bigvstringl *s, const bigvstringl *t, int32_t slen, int32_t tlen, int32_t eq);
int32_t leq(const bigvstringl *a, const bigvstringl *b, int32_t eq);
int32_t lis(const bigvstringl *a, const bigvstringl *b);
int32_t srank(const bigvstringl *s, const bigvstringl *t, int32_t slen, int32_t tlen);
int32_t lrank(const bigvstringl *a, const bigvstringl *b);
int32_t sfind(const bigvstringl *s, const bigvstringl *t, int32_t slen, int32_t tlen,
              sy_comparators comparator);
int32_t lfind(const bigvstringl *a, const bigvstringl *b, sy_comparators comparator);
int32_t swild(const bigvstringl *s, const bigvstringl *p, int32_t slen, int32_t plen,
              sy_comparators comparator);
int32_t lwild(const bigvstringl *a, const bigvstringl *b, sy_comparators comparator);

} // namespace orve::expr

#endif
