/* maptemplate.h - the mapping template language: the state of one application and the scanner.
 *
 * LOC_mmc_apply_mapping is the state of one application of a mapping (nested applications
 * have their own). process_pattern runs the template in `itemplate` over it: on return
 * `new_target` holds the output (length -1 when the template failed), `flags` and
 * `match_count` are updated and `after_action` holds the action chosen. The caller prepares
 * new_target empty, after_action after_exit, mode modenormal, format asis, the four states
 * innormal and wild_array_1 with the texts saved by the match.
 *
 * Lookups: text between an opening metacharacter and its closing character is collected into
 * the lookup's field; when it closes the lookup runs (mm_run_template_lookup) and a non-empty
 * result is read back through the scanner. Read-back text may set flags, formats, actions and
 * wildcard texts, but never opens a lookup: there the opening metacharacters are flags, so
 * outside text echoed by a lookup cannot start another lookup (a user routine loads code).
 * The nested mapping call is built in mapapply.cpp, the other lookups in maplookups.cpp.
 *
 * Appending: new_target (cut at 1024) in state innormal, else the open lookup's text (cut at
 * 256), transformed by `format`.
 */
#ifndef ORVE_REWRITE_MAPTEMPLATE_H
#define ORVE_REWRITE_MAPTEMPLATE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/master.h"
#include "rewrite/mapshared.h"

enum mode_types : int32_t {
    modenormal = 0,
    modedollar = 1,
    modenumber = 2,
    modetestset = 3,
    modetestclear = 4,
    modearg = 5,
};

enum after_action_types : int32_t {
    after_exit = 0,
    after_restart = 1,
    after_continue = 2,
    after_loop = 3,
    after_skip = 4,
    after_repeat = 5,
};

constexpr int32_t MM_SCAN_NUMBER_LIMIT = 1000000; // numbers in templates stay below this
constexpr int32_t MM_TEMPLATE_TRACE_LEVEL = 2;    // traces are written above this level
constexpr int32_t MM_MATCH_NUMBER_MAX = 32;     // highest match number recorded in the flags

struct LOC_mmc_apply_mapping {
    mm_context *context;
    mm_char_set *flags;
    int32_t errno_;
    int32_t match_count;
    int32_t debug;
    double percentage;
    double randomvalue;
    void *exp;
    mode_types mode;
    vstring itemplate;
    vstring routine_lookup, routine_result;
    vstring general_lookup, general_result;
    vstring expression_lookup, expression_result;
    vstring mapping_lookup, mapping_result;
    vstring routine_filename, routine_symbol, routine_argument;
    vstring random_lookup;
    vstring sequence_lookup, sequence_result;
    vstring url_lookup;
    vstring domain_lookup, domain_result;
    vstring average_lookup, average_result;
    vstring charval_list, charval_result;
    after_action_types after_action;
    vstringl *wild_array_1;
    vstringl *wild_array_2;
    places state;
    places previous_state;
    places out_state;
    places previous_out_state;
    char ch;
    mm_char_set original_flags;
    mm_char_set mapping_flags;
    format_types format;
    void *routine_value;
    bigvstring url_result;
    bigvstring bigtmpv;
    bigvstring new_target;
};

ORVE_API void process_pattern(LOC_mmc_apply_mapping *LINK);
ORVE_API void catstatechar(char ch, LOC_mmc_apply_mapping *LINK);
ORVE_API void catstatestring(const vstring *str, LOC_mmc_apply_mapping *LINK);
ORVE_API void catuniqstring(LOC_mmc_apply_mapping *LINK);
ORVE_API void catintstring(int32_t j, LOC_mmc_apply_mapping *LINK);

// Runs the lookup whose text has just closed (LINK->state names it) and leaves its result in
// the lookup's result field; false fails the template.
bool mm_run_template_lookup(LOC_mmc_apply_mapping *LINK);

#endif
