/* smtp_context.h - the SMTP session context of both engines, the process-wide SMTP
 * environment, and the SMTP area's clock.
 *
 * smtp_context keeps everything of one thread of an SMTP channel program that outlives one
 * command: the channel options (smtp_options.h), limits and session counters, connection
 * texts, TLS and SASL state, the line reader's carried state (smtp_io.h) and the submission
 * and dequeue contexts it drives. One context per thread; smtpc_copy makes a thread's clone.
 *
 *   smtp_init_internal(&ctx)          a new context with the initial values below.
 *   smtpc_init(&ctx, channel, master) when *ctx is null: a new context, the channel's port
 *                                     when its port text is a number (else 25), its own
 *                                     submission context (mm_master_operation = master) and
 *                                     dequeue context for the channel. A set *ctx: nothing.
 *   smtpc_copy(&dst, src)             a clone: options, counters, delay tables, texts and
 *                                     smtp_tls_context by value; no connection, EHLO, SASL,
 *                                     TLS, external user or socket (smtp_sd -1, smtp_scontext
 *                                     SMTP_NO_SCONTEXT), no line-reader state carried over
 *                                     (smtp_waste_lf, smtp_wrap_data, smtp_buffer_overflow);
 *                                     submission and dequeue contexts of its own.
 *   smtpc_end(&ctx)                   frees what the context holds and the context; null.
 *   smtp_init / smtp_end              the same on smtp_context_default, tied to
 *                                     mm_context_default and qu_context_default.
 *   smtp_add_cipher(ctx)              "/TLS-<bits>-<cipher>" appended to smtp_applicationinfo
 *                                     when the session socket runs TLS.
 *   smtp_debug_write_line(ctx, line)  trace "%.*s\n"; 9 (the option dump's line writer).
 *   smtp_debug_output_line(ctx, line) trace "> %.*s\n"; 9 (the data dumps' line writer).
 *   smtp_set_line_ends(ctx, mode)     smtp_cr_enough / smtp_lf_enough from a channel line
 *                                     mode (mm_smtp_types): CR for smtp_cr, smtp_crorlf,
 *                                     lmtp_cr, lmtp_crorlf; LF for smtp_none, smtp_lf,
 *                                     smtp_crorlf, lmtp_lf, lmtp_crorlf.
 *
 * Decisions: the DISABLE_ADDRESS, _STATUS, _GENERAL and _CIRCUIT switches start at 1, so that
 * the operator commands show nothing until a channel's options enable them. smtp_domain_mx
 * starts at the process-wide MX mode. A context is zero-filled before the initial values are
 * set, so fields that the engines set before use are defined.
 *
 * The clock (tests replace it): smtp_clock() seconds, and smtp_minute() the seconds of one
 * time-out minute (60) used by the default transport routines and the line readers' total
 * wait. smtp_set_clock(now, minute) installs a clock (null: time()) and a minute (0: 60).
 *
 * The host status cache of the client (smtp_open_cache) is owned by the client's cache
 * module: it installs smtp_open_cache_release, which smtpc_end calls when a cache exists.
 */
#ifndef ORVE_SMTP_SMTP_CONTEXT_H
#define ORVE_SMTP_SMTP_CONTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/smtp.h>

#include <cstdint>
#include <ctime>

#include "core/numbers.h"
#include "platform/wraprequest.h"

struct mm_context;
struct qu_context;
struct mm_channel;
struct option;
struct sasl_conn;
struct smtp_open_cache_type;

// The records smtp_context and smtp_environment_record, the reply values and smtpc_init,
// smtpc_copy and smtpc_end are installed for the MTA's programs: <orve/smtp.h>.

constexpr int32_t SMTP_DEFAULT_PORT = 25;
constexpr int32_t SMTP_NO_LIMIT = 2147483647;
constexpr int32_t SMTP_IGNORE_BAD_CERT_DEFAULT = 3;
constexpr int32_t SMTP_WINDDOWN_DEFAULT = 5400;

// Indexes of the integer option table, in the order of the option names.
enum smtp_integer_options : int32_t {
    STATUS_RECEIVE_TIME = 0,
    STATUS_RCPT_RECEIVE_TIME,
    STATUS_DATA_RECEIVE_TIME,
    STATUS_MAIL_RECEIVE_TIME,
    DATA_RECEIVE_TIME,
    COMMAND_RECEIVE_TIME,
    DATA_TRANSMIT_TIME,
    COMMAND_TRANSMIT_TIME,
    MAIL_TRANSMIT_TIME,
    RCPT_TRANSMIT_TIME,
    DOT_TRANSMIT_TIME,
    STATUS_TRANSMIT_TIME,
    OPEN_CONNECTION_TIME,
    ATTEMPT_TRANSACTIONS_PER_SESSION,
    ALLOW_TRANSACTIONS_PER_SESSION,
    ALLOW_RECIPIENTS_PER_TRANSACTION,
    ALLOW_ETRNS_PER_SESSION,
    TRANSACTION_LIMIT_RCPT_TO,
    MAX_HELO_DOMAIN_LENGTH,
    REUSE_TIMED_OUT_TRANSFERS,
    REJECT_RECIPIENTS_PER_TRANSACTION,
    ALLOW_REJECTIONS_BEFORE_DEFERRAL,
    FAST_SMTP_SESSION_TIME_LIMIT,
};

ORVE_API extern smtp_context *smtp_context_default;

// Releases the client's host status cache (installed by the client's cache module).
ORVE_API extern void (*smtp_open_cache_release)(smtp_open_cache_type **cache);

ORVE_API void smtp_init_internal(smtp_context **context);
ORVE_API void smtp_init(const char *channel, int32_t master_operation);
ORVE_API void smtp_end();
ORVE_API void smtp_add_cipher(smtp_context *context);
ORVE_API int32_t smtp_debug_write_line(void *context, vstring *line);
ORVE_API int32_t smtp_debug_output_line(void *context, bigvstring *line);
ORVE_API void smtp_set_line_ends(smtp_context *context, int32_t mode);

using smtp_clock_routine = time_t (*)();
ORVE_API void smtp_set_clock(smtp_clock_routine now, int32_t minute_seconds);
ORVE_API time_t smtp_clock();
ORVE_API int32_t smtp_minute();

#endif
