/* actions.h - the case routines of the Sieve actions and of the functions that change what is
 * delivered with the message: delivery actions (actions.cpp), vacation, notify and novacation
 * (vacation.cpp), flags, tags and header additions (additions.cpp), spam and virus levels
 * (scores.cpp). Each is installed for its function code when the library is loaded; tests
 * reinstall them with mm_set_sieve_case.
 *
 * They only record: the result record of the run (`handling`, the action lists, the vacation
 * records, the header additions, the levels) is what the completion of the submission reads.
 * Failures leave through the evaluator's error exit (evalframe.h).
 */
#ifndef ORVE_SIEVE_ACTIONS_H
#define ORVE_SIEVE_ACTIONS_H

#include "sieve/evalframe.h"

ORVE_API void mm_sieve_keep_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_discard_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_fileinto_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_redirect_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_reject_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_refuse_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_hold_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_jettison_case(LOC_mm_eval_function *st);
// capture and its synonym monitor.
ORVE_API void mm_sieve_capture_case(LOC_mm_eval_function *st);

ORVE_API void mm_sieve_vacation_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_notify_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_novacation_case(LOC_mm_eval_function *st);

ORVE_API void mm_sieve_addflag_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_setflag_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_removeflag_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_hasflag_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_addheader_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_addtag_case(LOC_mm_eval_function *st);

ORVE_API void mm_sieve_spamadjust_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_spamtest_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_virusset_case(LOC_mm_eval_function *st);
ORVE_API void mm_sieve_virustest_case(LOC_mm_eval_function *st);

#endif
