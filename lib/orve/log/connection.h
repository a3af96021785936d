/* connection.h - connection log records and the association bookkeeping that follows them.
 *
 * log_connection_info(action, chan, outbound, save, transportinfo, applicationinfo,
 *     time_stamp, message_id, username, diag, dummy)
 *   writes one connection record (when `save`) to log_file[log_connections_separately], a
 *   system-log copy as log_connections_syslog says, and applies the counter rule of the
 *   action letter (any case): O opens an association (counts it on the channel and lists its
 *   transport text in the association table), C closes it, X closes it after an error, Y
 *   counts a refusal; U, I, T and others count nothing. The record prefix (time stamp, node
 *   when not empty, process and log_sequence) is built into *time_stamp whatever `save` is.
 *   Result: false when opening the file or writing the record failed, else true; the counters
 *   change either way.
 *
 * Record: prefix, the channel (trailing blanks off, at least 12 characters), a blank, "-"
 * (outbound) or "+" and 12 blanks, the letter in upper case, a blank, the transport and
 * application texts as counted fields, then message id, user name and diagnostic when not
 * empty. CR, LF and NUL inside a text are written as blanks.
 *
 * Operator notices (when log_sndopr): ERRMAKELOG on a failed write, LOGASSOCCRE when a name
 * cannot be listed (status 2 table full, 3 already listed, 5 longer than 128 characters),
 * LOGASSOCDEL when a closed name was not listed (status 1).
 *
 * Locks: log_mutex for the call; the channel section lock (inside log_channel_data_insert),
 * then one node lock, then, after it is released, the association lock.
 */
#ifndef ORVE_LOG_CONNECTION_H
#define ORVE_LOG_CONNECTION_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

// Blanks after the direction mark, so that the letter stands in the message records' column.
constexpr int32_t LOG_DIRECTION_PAD = 12;
// The association information records keep this much of each text.
constexpr int32_t LOG_ASSOC_TEXT_MAX = 40;
constexpr const char *LOG_ASSOCCRE_TEXT = "LOGASSOCCRE, Failed to create association entry ";
constexpr const char *LOG_ASSOCDEL_TEXT =
    "LOGASSOCDEL, Failed to find and delete association entry ";

ORVE_API bool log_connection_info(char action, const char *chan, bool outbound, bool save,
                                  const vstring *transportinfo, const vstring *applicationinfo,
                                  vstring *time_stamp, const vstring *message_id,
                                  const vstring *username, const vstring *diag, vstring *dummy);

#endif
