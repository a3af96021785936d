/* logfile.h - the message and connection log files, and the process-wide log settings.
 *
 * Holds: the two log streams (log_file[0] the message log ORVE_PRIMARY_LOG, log_file[1] the
 * connection log ORVE_PRIMARY_CONNECTION_LOG), their stale deadlines (log_open: 0 while closed,
 * else the opening time + LOG_REOPEN_SECONDS), every logging setting that the configuration
 * start-up hands over (log_format_control, log_local_control, log_debug_control), the per-process
 * record sequence and the mutexes of the log writers.
 *
 * Functions:
 *   log_open_log(which)     opens file 0 or 1 (caller holds log_mutex): true when open after.
 *                           Name: the environment variable of the file's name unless privileges
 *                           are initialised, else the tailor file. Created 0600, no file lock.
 *                           A failure sends "LOGOPENFAIL, Cannot open ORVE log file: " and the
 *                           error text to the operator when log_sndopr is set.
 *   log_close_log_files()   closes whichever file is open (takes log_mutex): false when a close
 *                           failed (the file counts as closed all the same). Registered as the
 *                           routine behind log_close_log.
 *   log_close_if_stale(which)  the writers' hourly reopen rule: closes both files when file
 *                           `which` is open and its deadline has passed.
 *   log_priv_open_log / log_priv_close_log   the optional privileged routines LOG_PRIV_OPEN_LOG
 *                           and LOG_PRIV_CLOSE_LOG of the image ORVE_PRIV_DISP, looked up once
 *                           each per process: their odd status means they did the work; 0 when
 *                           no routine exists.
 *   log_format_control, log_local_control, log_debug_control_real   the settings.
 *   log_now()               the clock of the module (seconds); tests replace it with
 *                           log_set_clock (the routine also gives the hundredths of the time
 *                           stamp).
 *
 * Traps: log_close_log_files takes log_mutex itself; never call it with the mutex held.
 */
#ifndef ORVE_LOG_LOGFILE_H
#define ORVE_LOG_LOGFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

enum log_formats : int32_t {
    log_format_first_placeholder = 0,
    log_format_original = 1,
    log_format_nonnull = 2,
    log_format_counted = 3,
    log_format_last_placeholder = 4
};

// Indexes of the two files.
constexpr int LOG_MESSAGE_FILE = 0;
constexpr int LOG_CONNECTION_FILE = 1;
constexpr int LOG_FILE_COUNT = 2;
// A file counts as stale this long after it was opened.
constexpr time_t LOG_REOPEN_SECONDS = 3600;
// Number of size and queue-time classes.
constexpr int LOG_BIN_COUNT = 5;
// Bits of log_intermediate and log_connection.
constexpr int32_t LOG_INTERMEDIATE_ADDRESS = 1;
constexpr int32_t LOG_INITIAL_ADDRESS = 2;
constexpr int32_t LOG_CONNECTION_SOURCE = 1;
constexpr int32_t LOG_CONNECTION_ACCESS = 2;
constexpr int32_t LOG_CONNECTION_TRANSPORT = 32;
constexpr int32_t LOG_CONNECTION_APPLICATION = 64;
// Status word of an odd (successful) privileged-routine call.
constexpr int32_t LOG_PRIV_ODD = 1;

constexpr const char *LOG_FILE_NAMES[LOG_FILE_COUNT] = {"ORVE_PRIMARY_LOG",
                                                        "ORVE_PRIMARY_CONNECTION_LOG"};
constexpr const char *LOG_PRIV_IMAGE = "ORVE_PRIV_DISP";
constexpr const char *LOG_PRIV_OPEN_NAME = "LOG_PRIV_OPEN_LOG";
constexpr const char *LOG_PRIV_CLOSE_NAME = "LOG_PRIV_CLOSE_LOG";
constexpr const char *LOG_OPENFAIL_TEXT = "LOGOPENFAIL, Cannot open ORVE log file: ";

ORVE_API extern FILE *log_file[LOG_FILE_COUNT];
ORVE_API extern time_t log_open[LOG_FILE_COUNT];
ORVE_API extern int32_t log_deq, log_alq;
ORVE_API extern bool log_sndopr;
ORVE_API extern int32_t log_sndopr_priority;
ORVE_API extern bool log_node, log_process, log_filename, log_notary, log_message_id,
    log_envelope_id, log_username, log_sensitivity, log_priority, log_filter;
ORVE_API extern int32_t log_intermediate, log_connection;
ORVE_API extern int32_t log_sizes[LOG_BIN_COUNT], log_delays[LOG_BIN_COUNT];
ORVE_API extern int32_t log_connections_separately;
ORVE_API extern int32_t log_messages_syslog, log_connections_syslog;
ORVE_API extern int32_t log_frustration_limit;
ORVE_API extern bool log_debug;
ORVE_API extern int32_t log_sequence;
ORVE_API extern const char log_months[13][4];
ORVE_API extern bool zqlog_enable, zqlog_init;
ORVE_API extern OS_MUTEX log_mutex, log_sequence_mutex, log_header_option_mutex;

// The privileged routines take the address of one stream slot.
using log_priv_routine = int32_t (*)(FILE **fptr);

ORVE_API bool log_open_log(int which);
ORVE_API bool log_close_log_files();
ORVE_API void log_close_if_stale(int which);
// The same rule against a clock reading the caller has already taken.
void log_close_if_stale_at(int which, time_t now);
ORVE_API int32_t log_priv_open_log(FILE **fptr);
ORVE_API int32_t log_priv_close_log(FILE **fptr);
ORVE_API void log_format_control(int32_t format, int32_t deq, int32_t alq, bool sndopr,
                                 bool node, bool process, bool filename, int32_t intermediate,
                                 bool notary, bool message_id, bool envelope_id, bool username,
                                 int32_t connection, bool sensitivity, bool priority,
                                 bool filter, const int32_t *sizes, const int32_t *delays,
                                 bool separate_connection_log, int32_t messages_syslog,
                                 int32_t connections_syslog, int32_t sndopr_priority,
                                 int32_t frustration_limit);
ORVE_API void log_local_control(const vstring *local_host);
ORVE_API void log_debug_control_real(int32_t debug);

// The module's clock: seconds since 1970 and the hundredths of the current second.
using log_clock_routine = time_t (*)(int *hundredths);
ORVE_API time_t log_now(int *hundredths);
// Test seam: replaces the clock (null restores the system clock); returns the previous one.
ORVE_API log_clock_routine log_set_clock(log_clock_routine routine);
// Test seam: forgets the privileged-routine lookups, so that the next open looks again.
ORVE_API void log_priv_reset();

#endif
