/* circuit.h - the circuit-check monitor's path definitions and results.
 *
 * Holds: the path record mo_monitor_path (one per path, in the configuration record's
 * monitor_paths, named by monitor_names: path i is name entry i and record i - 1), the
 * results record mo_monitor_result (in memory only), and the module's reply record
 * mo_global_reply.
 *
 * Functions:
 *   mo_read_config_file(reply)  reads "ORVE_TABLE:circuitcheck.cnf" into the path table of the
 *       loaded configuration; true when read without error or when the file does not exist.
 *       Failures land in *reply: 170 the file or an include cannot be opened (the error pair
 *       of the open); 201 an error of content, its text followed by " -- line #N in file F".
 *       The table then holds the paths before the failing one.
 *   mo_abort_program(message, len, issue_reply)  writes the fatal text (with the reply of
 *       mo_global_reply when issue_reply) and leaves through the fatal path; never returns.
 *   mo_put_pool_string / mo_get_pool_string  texts of the path records in string pool 3
 *       (handle 0 for an empty text; -1 when the pool cannot grow).
 *   mo_read_results_file(file, rab, mode, results)  9, 169 (cannot create) or 170 (cannot
 *       open); modes 0 (open or create; outstanding moves to abandoned), 1 (open an existing
 *       file), 2 (read the stream already in *file). *results is a new array of
 *       monitor_paths_size records owned by the caller (mo_dispose_results).
 *   mo_write_results_file(file, rab, results)  rewrites the stream: one line per path; 9.
 *   mo_display_results(results, flags, state, line)  one display line per call; *state 0
 *       starts (the heading), and returns to 0 with an empty line at the end.
 *
 * Limits: at most MO_PATHS_MAX - 1 (255) paths; a stored text has at most MO_TEXT_MAX (255)
 * characters, and a longer one is refused (a cut command could run something else).
 * Traps: mo_read_config_file works on mm_master_table, which must be set; it allocates the two
 * tables at monitor_paths_size (10 when not set) when start-up did not.
 */
#ifndef ORVE_LOG_CIRCUIT_H
#define ORVE_LOG_CIRCUIT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/reply.h"
#include "os/osfile.h"
#include "syntax/recurrence.h"

constexpr const char *MO_CONFIG_FILE = "ORVE_TABLE:circuitcheck.cnf";
constexpr const char *MO_RESULTS_FILE = "ORVE_TABLE:circuitcheck_results.dat";
// Capacity limit of the path tables (the name table's header takes one entry).
constexpr int32_t MO_PATHS_MAX = 256;
constexpr int32_t MO_PATHS_START = 10;
// Longest text a path record stores.
constexpr int32_t MO_TEXT_MAX = 255;
// String pool of the path texts.
constexpr int32_t MO_STRING_POOL = 3;
// Completion-time classes of the results.
constexpr int MO_COMPLETED_BINS = 8;
// min_seconds while no message has completed.
constexpr int32_t MO_NO_MINIMUM = 2147483647;
// Modes of mo_read_results_file.
constexpr int32_t MO_READ_MONITOR = 0;
constexpr int32_t MO_READ_DISPLAY = 1;
constexpr int32_t MO_READ_OPEN_STREAM = 2;

struct mo_monitor_path {
    int32_t destination_address;
    int32_t outstanding_limit;
    he_recurrence recurrence;
    time_vector base;
    int32_t size;
    int32_t expiry;
    int32_t priority;
    int32_t max_threshold;
    double average_threshold;
    int32_t average_threshold_command;
    int32_t max_threshold_command;
    int32_t outstanding_command;
    int32_t expiry_command;
    int32_t failed_command;
    int32_t bogus_command;
};
// Kept in the compiled configuration: fixed layout.
static_assert(sizeof(mo_monitor_path) == 280, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, recurrence) == 8);
static_assert(offsetof(mo_monitor_path, base) == 160);
static_assert(offsetof(mo_monitor_path, average_threshold) == 248);

struct mo_monitor_result {
    int32_t sent;
    int32_t outstanding;
    int32_t completed;
    int32_t completed_bins[MO_COMPLETED_BINS];
    int32_t completed_seconds;
    int32_t min_seconds;
    int32_t max_seconds;
    int32_t failed_;
    int32_t bogus;
    int32_t expired;
    time_vector next;
    vstring next_string;
    bool outstanding_limit_hit;
    bool average_limit_hit;
    int32_t abandoned;
};

ORVE_API extern rp_bufstruct mo_global_reply;

ORVE_API bool mo_read_config_file(rp_bufstruct *mm_global_reply_);
[[noreturn]] ORVE_API void mo_abort_program(const char *message, int32_t len,
                                            bool mo_issue_reply);
ORVE_API int32_t mo_put_pool_string(const vstring *str);
ORVE_API void mo_get_pool_string(vstring *str, int32_t pool_index);

ORVE_API rp_replyval mo_read_results_file(FILE **results_file, os_rab *results_file_rab,
                                          int32_t mo_read_only, mo_monitor_result **results);
ORVE_API rp_replyval mo_write_results_file(FILE *results_file, os_rab *results_file_rab,
                                           const mo_monitor_result *results);
ORVE_API void mo_display_results(mo_monitor_result **results, int32_t flags, int32_t *state,
                                 bigvstring *line);
ORVE_API void mo_dispose_results(mo_monitor_result **results);

#endif
