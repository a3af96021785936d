/* evalframe.h - the frame of one call of the evaluation callback, shared with the case routines
 * of the Sieve functions and the services they all use.
 *
 * LOC_mm_eval_function: the status of the call (Result: 1 done, 0 failed, -1 passed on), the
 * caller's reason, the call itself (name, code, arguments, frame, store, result slot) and the
 * working state of the tests (values, header line, match type, relation, comparator, ...).
 *
 * Cases: one routine per Sieve function code, registered with mm_set_sieve_case (the later
 * Parts of the filter language register theirs when the library is loaded). A case reports a
 * failure with mm_eval_function_error, which leaves the case at once (what it had already
 * written into the result record stays). Codes without a registered case fail with
 * "Unsupported filter function: " and the name; `present` and `reply` have no case and succeed
 * without looking at their arguments.
 *
 * Services:
 *   mm_eval_arg      evaluates argument `arg` (1..argc) and substitutes ${...} in a string or
 *                    list value when the filter required "variables"; 1 a value, 0 a failure
 *                    (value released, text in ereason), -1 passed on from the engine.
 *   mm_eval_pump     substitutes in place, in one bigvstring (`str`) or a chain (`strp`);
 *                    false when a reference failed (the rest is still copied). Output pieces of
 *                    `limit` characters, at most 8192 in all.
 *   checkerror       -1 marks Result -1 and returns; 0 leaves through the error exit.
 *   iserror          -1 marks Result -1 and answers false; 1 false; anything else true.
 *   mm_create_variable  the 1-based index of a script variable, added when absent.
 *
 * Traps: the error exit is an exception caught by mm_eval_function only; the services may be
 * called from a case routine only (never outside a call of mm_eval_function).
 */
#ifndef ORVE_SIEVE_EVALFRAME_H
#define ORVE_SIEVE_EVALFRAME_H

#include "sieve/sieve.h"
#include "syntax/header_store.h"

// Total characters one substitution produces at most.
constexpr int32_t MM_PUMP_TOTAL_MAX = 8192;

// Match types, relations.
enum eval_func_match_type : int32_t {
    match_unspecified = 0,
    match_is = 1,
    match_contains = 2,
    match_matches = 3,
    match_value = 4,
    match_count = 5,
    match_regex = 6
};
enum eval_func_relation_type : int32_t {
    relation_le = 0,
    relation_lt = 1,
    relation_gt = 2,
    relation_ge = 3,
    relation_eq = 4,
    relation_ne = 5
};

struct LOC_mm_eval_function {
    int32_t Result;
    vstring *freason;
    // The call.
    sy_function_operations fop;
    const vstring *fname;
    int32_t fref;
    int32_t argc;
    sy_fparams *fparams;
    intptr_t fstore;
    sy_value *fresult;
    // Working state of the tests.
    bigvstringl *v;
    he_line_buffer *line_pointer;
    eval_func_match_type match;
    eval_func_relation_type relation;
    int32_t dates;
    sy_comparators comparator;
    bool collapse;
    uint32_t parts;
    mm_eval_context *context;
    sy_eval_context *scontext;
    int32_t count;
};

using mm_sieve_case = void (*)(LOC_mm_eval_function *state);
// Installs the case of a Sieve function code (2000101..2000139); nil makes it "unsupported".
// Returns the case it replaced (nil for a code outside the table).
ORVE_API mm_sieve_case mm_set_sieve_case(int32_t code, mm_sieve_case routine);
// The name of the first function of the table that has no case (nil: every one has).
ORVE_API const char *mm_sieve_case_missing();

ORVE_API int32_t mm_eval_arg(void *fcontext, int32_t arg, sy_value *eresult, vstring *ereason,
                             sy_fparams *fparams, bool allow_subs, LOC_mm_eval_function *state);
ORVE_API bool mm_eval_pump(bigvstring *str, bigvstringl **strp, int32_t limit,
                           sy_eval_context *scontext, const time_vector *current_time,
                           const bigvstringl *wild_array, bool allow_subs, vstring *reason);
[[noreturn]] ORVE_API void mm_eval_function_error(LOC_mm_eval_function *state, const char *fmt, ...);
ORVE_API void checkerror(int32_t i, LOC_mm_eval_function *state);
ORVE_API bool iserror(int32_t i, LOC_mm_eval_function *state);
ORVE_API int32_t mm_create_variable(const vstring *name, LOC_mm_eval_function *state);

#endif
