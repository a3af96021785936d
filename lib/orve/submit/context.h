/* context.h - life cycle of a submission context, its reply record and the abort calls of the
 * submission module.
 *
 * mmc_sbinit creates a context when the caller's pointer is nil (else changes nothing); when
 * the configuration compiled a system filter, the context gets its result record
 * (mm_master_expression, over a private cache record that is never in the filter cache) and
 * list node (mm_master_sieve), which the completion evaluates and mmc_sbend frees;
 * mmc_wkill abandons the message in progress (the context stays usable; nil: 9);
 * mmc_sbend abandons, frees everything and sets the caller's pointer to nil (nil: 9).
 * The mm_ forms work on mm_context_default. mmc_wrply/mmc_rrply store and read the reply
 * record (mm_global_reply when there is no context); texts are cut at 256.
 * The abort calls never return: they build their text, trace it and raise the library's fatal
 * error (MM_ABORT_CODE).
 *
 * mm_close_log closes the name-lookup service (when the configuration is loaded and names a
 * name table), the message log and the queue cache.
 */
#ifndef ORVE_SUBMIT_CONTEXT_H
#define ORVE_SUBMIT_CONTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdio>

#include "config/context.h"

// Fatal-error code of the submission module's abort calls.
constexpr int MM_ABORT_CODE = 44;
// Kinds of status that mm_abort_program_code explains.
enum mm_status_types : int32_t { mm_stat_mm = 0, mm_stat_os = 1, mm_stat_rt = 2, mm_stat_sasl = 3 };

ORVE_API rp_replyval mmc_sbinit(mm_context **context);
ORVE_API rp_replyval mm_sbinit();
ORVE_API rp_replyval mmc_wkill(mm_context *context);
ORVE_API rp_replyval mm_wkill();
ORVE_API rp_replyval mmc_sbend(mm_context **context);
ORVE_API rp_replyval mm_sbend();
ORVE_API void mm_wipe_address_lists(mm_context *context);
ORVE_API void mm_wipe_tree(mm_context *context, mm_address *node);

ORVE_API void mmc_wrply(mm_context *context, rp_replyval rp_val, const char *rp_line_val,
                        int32_t rp_line_len, int32_t errno1, int32_t errno2);
ORVE_API void mm_wrply(rp_replyval rp_val, const char *rp_line_val, int32_t rp_line_len,
                       int32_t errno1, int32_t errno2);
ORVE_API rp_replyval mmc_rrply(mm_context *context, rp_bufstruct *valstr);
ORVE_API rp_replyval mm_rrply(rp_bufstruct *valstr);

[[noreturn]] ORVE_API void mm_abort_program(const char *message, int32_t len, bool mm_issue_reply);
[[noreturn]] ORVE_API void mm_abort_program_string(const char *message, bool mm_issue_reply);
[[noreturn]] ORVE_API void mm_abort_program_int(const char *message, int32_t len, int32_t astat);
[[noreturn]] ORVE_API void mm_abort_program_code(const char *message, int32_t stattype, int32_t astat);
[[noreturn]] ORVE_API void mmc_abort_program(mm_context *context, FILE *f, const char *message,
                                             int32_t len, bool mm_issue_reply);

ORVE_API void mm_close_log();
// Frees the redirect, capture and file-into lists, the match values and the vacation records of
// a filter result; the record, its counts and its header additions stay.
ORVE_API void mm_release_filter_result(mm_expression_eval *e);

#endif
