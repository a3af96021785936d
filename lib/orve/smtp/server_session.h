/* server_session.h - the SMTP and LMTP server engine: one inbound session per call.
 *
 * smtpc_enqueue(context_, scontext_, channel, batch_mode, initial_status, turn_allowed,
 *               smtp_reset, check_name, get, status_put, transportinfo, applicationinfo)
 *   greets (initial_status), reads command lines with big_smtp_read, looks the first four
 *   letters of each up in smtp_commands (SMTP_COMMANDS words; no match: unknown) and runs
 *   the handler, then writes the 'O' / 'C' connection records and releases the per-session
 *   state. Result: 9 for a normal end (QUIT, end of input, a read failure), else the failing
 *   value (a failed write, 217 for a disconnect limit). turn_allowed and smtp_reset are unused.
 *   ATRN has its table entry but answers as an unknown command.
 *
 * QUIT, the end of a TURN, a failed TLS handshake and the end of input end the command loop;
 * an error end is one exception type of the smtp area, thrown by the handlers and caught in
 * smtpc_enqueue; it never passes through a call of another library. Every end abandons an
 * open transaction (no half message and no ".TMP" file outlives the session) and runs the
 * same clean-up (the 'C' record, the SASL end, the log entries' disposal). A fatal error or
 * exhausted memory inside a session runs it too, then takes the library's fatal-error path
 * (<orve/orve_fatal.h>), and the call returns ORVE__FATERRLIB: nothing escapes the entry
 * point.
 *
 * A command line that the reader had to cut (longer than 998 characters) is not run: it is
 * answered "500 5.5.2 Line too long." and logged as a bad command, so that its lost tail can
 * never change what the head does.
 *
 * smtp_enqueue(...)  the same on smtp_context_default (made when absent), no transport context.
 * The session's SASL set-up runs once per session, from HELO, EHLO, LHLO or AUTH (a SASL
 * connection when the channel offers AUTH and the process started SASL with
 * qova_sasl_init_ctx); a failure on a channel that requires SASL refuses with 421. AUTH
 * runs the SASL exchange. Command handlers share the frame of server_frame.h.
 */
#ifndef ORVE_SMTP_SERVER_SESSION_H
#define ORVE_SMTP_SERVER_SESSION_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

enum smtp_enqueue_states : int32_t {
    startup = 0,
    startsbinit = 1,
    initreset = 2,
    initialized = 3,
    submitting = 4,
};

enum smtp_enqueue_verbosity : int32_t { verb_none = 0, verb_statuses = 1, verb_commands = 2 };

// The engine's entry points (smtpc_enqueue, smtp_enqueue) and smtp_check_name_routine are
// installed with the context: <orve/smtp.h>.

// The command words, in table order (4 letters each).
constexpr int SMTP_COMMANDS = 28;
ORVE_API extern const char smtp_commands[SMTP_COMMANDS][5];
// The HELP keyword string; its class characters also drive the EHLO list.
ORVE_API extern const char *const smtp_help_keywords;

#endif
