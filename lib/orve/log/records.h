/* records.h - message log records: writing the pending entries of one message, their header
 * lines and system-log copies, and the counter rules that add the entries to the channel
 * counters in shared memory.
 *
 * log_write_entries is the routine registered behind log_make_entries (logentry.h); the
 * registration also puts log_close_log_files behind log_close_log and log_debug_control_real
 * behind log_debug_control. Result: true unless opening the message log failed, writing a
 * record failed or the header lines failed. The queue and the entry-string list are consumed
 * whenever the queue is not empty; every entry is counted whatever `save` says.
 *
 * Shared with the connection records:
 *   log_time_prefix(out, log_time)   appends "DD-Mmm-YYYY HH:MM:SS.cc " from the module's
 *                                    clock; false (nothing appended, *log_time 0) when the
 *                                    time cannot be converted.
 *   log_take_sequence()              the next value of log_sequence (under its mutex).
 *   log_clean_field(text, n, out)    appends n characters with CR, LF and NUL made blanks, so
 *                                    that a field never splits a record into lines.
 *   log_syslog_copy(line, n, prefix, priority)  sends the line with every "%" after the
 *                                    prefix doubled, unless that makes it longer than 1024.
 *
 * Limits: a record is built in one hugevstring (4096 characters; longer text is cut); at most
 * LOG_CALL_CHANNELS distinct channels are counted per call, later ones are written only.
 */
#ifndef ORVE_LOG_RECORDS_H
#define ORVE_LOG_RECORDS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "log/logentry.h"

#include <ctime>

constexpr int32_t LOG_CALL_CHANNELS = 256;
constexpr int32_t LOG_SYSLOG_LINE_MAX = 1024;
constexpr int32_t LOG_CHANNEL_FIELD_MIN = 12;
constexpr int32_t LOG_HEADER_LINE_LENGTH = 1014;
constexpr int32_t LOG_HEADER_LINE_INCREMENT = 20;
constexpr const char *LOG_HEADER_OPTION_FILE = "ORVE_TABLE:log_header.opt";
constexpr const char *LOG_ERRMAKELOG_TEXT = "ERRMAKELOG, Error making log entries: ";

ORVE_API bool log_write_entries(log_entry_type **entries, vstringl **estrings,
                                he_line_buffer **header_ptr, int32_t log_size,
                                int32_t sensitivity, vstring *time_stamp,
                                const vstring *message_id, const vstring *filename,
                                const vstring *username, const vstring *source_system,
                                log_misc *misc, bool save);

ORVE_API bool log_time_prefix(vstring *out, time_t *log_time);
ORVE_API int32_t log_take_sequence();
ORVE_API void log_clean_field(const char *text, int32_t n, hugevstring *out);
ORVE_API void log_syslog_copy(const hugevstring *line, int32_t prefix, int priority);
// Test seam: forgets the header options, so that the next header reads the file again.
ORVE_API void log_header_options_reset();

#endif
