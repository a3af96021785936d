/* sieve.h - the filter language's entry points: the function table and the parse-time check,
 * evaluation handles and quick compile/run, the evaluation callback, filter files and the two
 * filter caches.
 *
 * Function table (functions.cpp): mm_standard_functions, 39 rows sorted by name, row i carrying
 * the code 2000101 + i. mm_check_function is the check callback of every filter compile: a
 * capability of `require` (args -2) sets its bit in the handle's `required`; a call finds a
 * mapping "filter_<name>" first (code 1000100 + handle, 1..3 arguments), then a Sieve function
 * (name compared case-blind, argument bounds, the capability needed before use), then the
 * engine's own functions and variables. True accepts; false leaves the text in `creason`.
 *
 * Handles (context.cpp): mm_init_eval_context builds a handle with its engine context, its
 * result record and a "*CONTEXT*" compiled-filter record; mm_dispose_eval_context frees all
 * three (the caller's variable is left as it was). mm_wipe_eval_context readies a handle for the
 * next run. mm_parse_quick compiles a text (flags 513, one compile for the whole text) and copies
 * the capabilities into the handle's compiled-filter record; mm_eval_quick runs it.
 *
 * Evaluation (evaluate.cpp, evalframe.h): mm_eval_function is the run-time callback: mapping
 * calls, the Sieve functions (dispatched to the case routines registered per code) and the
 * engine's own functions. Status 1 done, 0 failed (text in the reason), -1 passed on.
 *
 * Filter files and caches (files.cpp):
 *   mm_address_to_sieve_file  1 with the local file name, 0/negative from the template
 *                             expansion, -1 for a URL that is not a file.
 *   mmc_read_sieve_file       1 compiled, 0 no filter, -8 open failed, -9 read or compile failed.
 *   mmc_process_sieve_file    1 attached or no filter, -8 / -9 with `reason`.
 * The source is read verbatim (every line as written, long lines whole); per-user files get no
 * tailor substitution and no includes. Cache names compare exactly.
 *
 * Locks: a compiled filter's refcount is an atomic counter (mm_hold_expression_cache,
 * mm_release_expression_cache); the process cache mm_expression_hash has its own mutex, and a
 * hit takes its reference before it gives back the entry's use. Handles and result records
 * belong to one thread.
 *
 * mm_sieve_register: (re)installs this area's routines into the start-up, envelope, verdict,
 * submission-end, cache and template seams; runs when the library is loaded.
 */
#ifndef ORVE_SIEVE_SIEVE_H
#define ORVE_SIEVE_SIEVE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "config/init.h"
#include "expr/expr.h"
#include "expr/runtime.h"

struct mm_channel;

// Codes of the Sieve functions, of mapping tables called as functions, and their count.
constexpr int32_t MM_SIEVE_FIRST_CODE = 2000101;
constexpr int32_t MM_SIEVE_FUNCTIONS = 39;
constexpr int32_t MM_MAPPING_CODE_BASE = 1000100;
constexpr int32_t MM_MAPPING_MAX_ARGS = 3;

// Compile flags of filter files and of the quick parse.
constexpr int32_t MM_FILTER_FILE_FLAGS = SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS | SY_FLAG_ERRORS_AS_CODE;
constexpr int32_t MM_FILTER_QUICK_FLAGS = SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS;
// Variables and undefined-variable mode of a quick handle.
constexpr int32_t MM_QUICK_VARIABLES = 64;
constexpr int32_t MM_QUICK_UNDEFINED_MODE = 3;

// Filter levels of mmc_process_sieve_file: below 0 a spam-filter text (-1..-4).
constexpr int32_t MM_FILTER_LEVEL_USER = 0;
constexpr int32_t MM_FILTER_LEVEL_CHANNEL = 1;
constexpr int32_t MM_FILTER_LEVEL_SOURCE = 2;

// Results of the filter readers.
constexpr int32_t MM_SIEVE_OK = 1;
constexpr int32_t MM_SIEVE_NONE = 0;
constexpr int32_t MM_SIEVE_ACCESS = -8;
constexpr int32_t MM_SIEVE_SYNTAX = -9;

// The URL open flags of a filter source, and what the system and per-user filters add.
constexpr int32_t MM_SIEVE_URL_FLAGS = 786535;
constexpr int32_t MM_SIEVE_URL_SYSTEM = 16;
constexpr int32_t MM_SIEVE_URL_USER = 8192;

// Sources up to this length are their own cache key; longer ones are keyed by their digest.
constexpr int32_t MM_SIEVE_KEY_MAX = 128;
// Buckets of a submission's filter-record cache: 0 spam, 1 channel, 2..33 per-user.
constexpr int32_t MM_SIEVE_BUCKET_SPAM = 0;
constexpr int32_t MM_SIEVE_BUCKET_CHANNEL = 1;
constexpr int32_t MM_SIEVE_BUCKET_BITS = 5;

// Rows of the expression engine's own table type; maxargs 2147483647 means no upper bound.
ORVE_API extern const sy_standard_function_info mm_standard_functions[MM_SIEVE_FUNCTIONS];

ORVE_API extern mm_eval_context mm_system_eval_context;

// Parse-time check (the check callback of sy_parse_expression).
ORVE_API bool mm_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                                vstring *creason);
// Row (0-based) of a Sieve function by name, case-blind; -1 when none.
ORVE_API int32_t mm_find_sieve_function(const vstring *name);

// Run-time callback (the eval callback of sy_eval_expression).
ORVE_API int32_t mm_eval_function(void *fcontext, sy_function_operations fop, const vstring *fname,
                                  int32_t fref, int32_t argc, sy_fparams *fparams, intptr_t fstore,
                                  sy_value *fresult, vstring *freason);

// Handles and result records.
ORVE_API mm_eval_context *mm_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr,
                                               mm_context *mctx);
ORVE_API void mm_wipe_eval_context(mm_eval_context *mcontext);
ORVE_API void mm_dispose_eval_context(mm_eval_context **mcontext);
ORVE_API bool mm_parse_quick(mm_eval_context **context, const bigvstringl *expover,
                             sy_expression **exp, vstringl **list, vstring *reason);
ORVE_API bool mm_eval_quick(mm_eval_context *context, const sy_expression *exp, sy_value *result,
                            vstring *reason);
// A result record with the initial values, holding `cache` (no reference is taken here).
ORVE_API mm_expression_eval *mm_new_expression_eval(mm_expression_cache *cache);
// Frees a result record's lists and vacation records (the record itself stays).
ORVE_API void mm_clear_expression_eval(mm_expression_eval *record);
// Frees a result record: its lists, its reference to the compiled filter (unless it is a copy
// made with `dup`) and the record. Nil is ignored.
ORVE_API void mm_dispose_expression_eval(mm_expression_eval *record);
// Takes one reference of a compiled filter that the caller holds alive; drops one, freeing the
// filter at zero. Nil is ignored.
ORVE_API void mm_hold_expression_cache(mm_expression_cache *cache);
ORVE_API void mm_release_expression_cache(mm_expression_cache *cache);

// Filter files and caches.
ORVE_API int32_t mm_address_to_sieve_file(mm_channel *channel, const vstring *xadr, vstring *mbox,
                                          vstring *sieve_file);
ORVE_API int32_t mmc_read_sieve_file(mm_context *context, const bigvstring *sieve_filename,
                                     sy_expression **sieve_exp, vstringl **sieve_str,
                                     rp_bufstruct *valstr, vstring *reason, int32_t system,
                                     int32_t debug, int32_t *sieve_required);
// Compiles a filter text held in a long value and its overflow chain with the submission's
// compile handle (the system handle without one): the filter-file flags, `debug` bounded to
// 0..7, the text kept when asked, STRICT_REQUIRE. True with the code, the kept text and the
// capabilities; false with the message in `reason` (empty: nothing to compile).
ORVE_API bool mmc_compile_sieve_chain(mm_context *context, const bigvstring *script,
                                      const bigvstringl *chain, int32_t debug, bool keep_text,
                                      sy_expression **exp, vstringl **str, uint32_t *required,
                                      vstring *reason);
ORVE_API int32_t mmc_process_sieve_file(mm_context *context, const bigvstring *sieve_url,
                                        const vstring *sieve_address, const vstring *sieve_owner,
                                        mm_sieve **sieve_next, int32_t channel_level,
                                        mm_channel *channel, vstring *reason,
                                        mm_alias_arguments *alias_arguments);
// The cache key of a filter source at a level (spam levels: "spamfilterN:" + digest).
ORVE_API void mm_sieve_filter_name(const bigvstring *source, int32_t channel_level, bigvstring *name);

ORVE_API void mm_sieve_register();

#endif
