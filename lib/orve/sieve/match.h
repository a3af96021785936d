/* match.h - how the Sieve message tests compare: relations, comparators, the tagged arguments of
 * the tests, key patterns, value matching, and the flag-list routine.
 *
 * Primitives (pure, read-only):
 *   mm_hrel   the truth of one comparison sign under a relation (any other relation: 0).
 *   mm_heq    the sign of key against value (first part sp, continuation ss) under a
 *             comparator, passed through mm_hrel; > 0 a match.
 *   mm_hfind  the 1-based position of the key inside the value, 0 when absent (a nil or empty
 *             key: 1; only i;octet, i;utf-8 and i;ascii-casemap search).
 *
 * Key patterns: mm_eval_build_pattern strips blanks for the collapse comparators and compiles
 * :matches keys (wildcards, elements sized to the key) and :regex keys (wide regular
 * expressions, flag 3) into each key node's `index`; 1 ready, -1 failed with the reason set and
 * every pattern freed. mm_eval_release_pattern frees them. mm_eval_match_value matches one
 * prepared value against the keys: 1 a key matched, 0 none (or only counted), -1 a regular
 * expression failed to run (reason set, patterns freed).
 *
 * Tests: mm_sieve_address_case, mm_sieve_envelope_case, mm_sieve_header_case,
 * mm_sieve_mime_case, mm_sieve_exists_case, mm_sieve_date_case, mm_sieve_string_case are the
 * case routines of those functions; they are
 * installed when the library is loaded. mm_eval_process_mailbox and mm_eval_process_header
 * test one address, one header value.
 *
 * Seams: header lines of MIME parts (mm_sieve_set_part_headers) and of the header additions of
 * earlier filter runs (mm_sieve_set_added_headers) come from routines that the filter layer
 * registers at load: the parts' header stores of the completion's message description, and the
 * header additions of earlier results. Both setters return the routine in use; tests put their
 * own (or nil: that source has no lines) and restore the one they got.
 *
 * mm_eval_process_flags: the flag words of `u` tested against (op 0), added to (op > 0) or
 * removed from (op < 0) the flag text `flags`; 1 when a word matched. Failures leave through
 * the evaluator's error exit.
 */
#ifndef ORVE_SIEVE_MATCH_H
#define ORVE_SIEVE_MATCH_H

#include "sieve/evalframe.h"
#include "syntax/address.h"

// Longest value of a tag (":comparator", ":count", ":value").
constexpr int32_t MM_TAG_VALUE_MAX = 256;
// Longest regular expression library message after the fixed prefix.
constexpr int32_t MM_REGEX_MESSAGE_MAX = 205;
// Wide characters of one key or value handed to the regular-expression library.
constexpr int32_t MM_WIDE_TEXT_MAX = 2048;
// Longest flag word and flag text.
constexpr int32_t MM_FLAG_WORD_MAX = 64;
constexpr int32_t MM_FLAG_TEXT_MAX = 256;

ORVE_API int32_t mm_hrel(int32_t m, eval_func_relation_type relation);
ORVE_API int32_t mm_heq(const bigvstring *sp, const bigvstringl *ss, const bigvstringl *pat,
                        sy_comparators comparator, eval_func_relation_type relation);
ORVE_API int32_t mm_hfind(const bigvstring *srcp, const bigvstringl *srcs, const bigvstringl *pat,
                          sy_comparators comparator);

ORVE_API int32_t mm_eval_build_pattern(LOC_mm_eval_function *state);
ORVE_API void mm_eval_release_pattern(LOC_mm_eval_function *state);
ORVE_API int32_t mm_eval_match_value(const bigvstring *value, const bigvstringl *chain,
                                     LOC_mm_eval_function *state);

ORVE_API int32_t mm_eval_process_mailbox(bool reverse, mm_context *mcontext, const ap_mailbox *mailbox,
                                         LOC_mm_eval_function *state);
ORVE_API int32_t mm_eval_process_header(const bigvstring *hp, const bigvstringl *hs, bool debug,
                                        bool decode, LOC_mm_eval_function *state);
ORVE_API int32_t mm_eval_process_flags(bigvstringl *u, vstring *flags, int32_t op, bool list,
                                       LOC_mm_eval_function *state);

// The tags of spamtest and virustest (match type, relation, comparator; no :count) into the
// test state; *next the key's argument. False when the engine passed the call on.
ORVE_API bool mm_eval_score_tags(LOC_mm_eval_function *st, bool virus, int32_t *next);

ORVE_API void mm_sieve_address_case(LOC_mm_eval_function *state);
ORVE_API void mm_sieve_envelope_case(LOC_mm_eval_function *state);
ORVE_API void mm_sieve_header_case(LOC_mm_eval_function *state);
ORVE_API void mm_sieve_mime_case(LOC_mm_eval_function *state);
ORVE_API void mm_sieve_exists_case(LOC_mm_eval_function *state);
ORVE_API void mm_sieve_date_case(LOC_mm_eval_function *state);
ORVE_API void mm_sieve_string_case(LOC_mm_eval_function *state);

// Date parts of the date test (the `dates` codes of the test state).
enum eval_func_date_type : int32_t {
    date_unspecified = 0,
    date_year = 1,
    date_month = 2,
    date_day = 3,
    date_weekday = 4,
    date_hour = 5,
    date_minute = 6,
    date_second = 7,
    date_iso8601 = 8,
    date_rfc822 = 9,
    date_date = 10,
    date_time = 11
};
// The date part `part` of a header field's value (first piece hp, continuation hs) in the
// local zone; false when the value holds no date (a Received field: after its last ";").
bool mm_date_part(const bigvstring *hp, const bigvstringl *hs, int32_t part, bigvstring *out);

// The header store of MIME part `index` (0: the first part after the message itself), nil
// when there is none. Called once per header name and source search.
using mm_part_headers_routine = he_line_buffer **(*)(mm_context *context, int32_t index);
// The header store of the first header addition of an earlier filter's result, nil when none.
using mm_added_headers_routine = he_line_buffer **(*)(mm_expression_eval *record);
ORVE_API mm_part_headers_routine mm_sieve_set_part_headers(mm_part_headers_routine routine);
ORVE_API mm_added_headers_routine mm_sieve_set_added_headers(mm_added_headers_routine routine);
// True when both header sources are registered.
ORVE_API bool mm_sieve_header_sources_registered();

#endif
