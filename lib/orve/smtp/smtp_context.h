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

// Reply values of the SMTP engines.
constexpr int32_t SMTP_OK = 9;
constexpr int32_t SMTP_MORE = 32;
constexpr int32_t SMTP_AGAIN = 136;
constexpr int32_t SMTP_TIMEOUT = 137;
constexpr int32_t SMTP_NOOP = 138;
constexpr int32_t SMTP_EOF = 139;
constexpr int32_t SMTP_FAILURE = 201;
constexpr int32_t SMTP_NO_HOST = 216;
constexpr int32_t SMTP_DISCONNECT_LIMIT = 217;
// A reply value whose low byte is at least this is a failure.
constexpr int32_t SMTP_FAILURE_FLOOR = 128;
inline bool smtp_failed(int32_t status) {
    return (status & 0xff) >= SMTP_FAILURE_FLOOR;
}

constexpr int SMTP_INTEGER_OPTIONS = 23;
constexpr int SMTP_REAL_OPTIONS = 3;
constexpr int SMTP_DELAY_SLOTS = 10;
constexpr int32_t SMTP_DEFAULT_PORT = 25;
constexpr int32_t SMTP_PACKET_MAX = 4096;
constexpr int32_t SMTP_NO_LIMIT = 2147483647;
constexpr int32_t SMTP_IGNORE_BAD_CERT_DEFAULT = 3;
constexpr int32_t SMTP_WINDDOWN_DEFAULT = 5400;
// "No transport context": all bits set.
inline void *const SMTP_NO_SCONTEXT = reinterpret_cast<void *>(~static_cast<uintptr_t>(0));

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

// Where the line reader stands towards the end-of-data line (smtp_io.h).
enum smtp_line_start_states : int32_t {
    smtp_after_other_end = 0, // the last data line did not end with CR LF
    smtp_after_crlf = 1,      // the last data line ended with CR LF
    smtp_text_start = 2,      // the next data line is the first of a text
};

// The client's three-valued answers (whether to use DSN, ...).
enum yesnomaybe : int32_t { yes = 0, no = 1, maybe = 2 };

struct smtp_environment_record {
    vstring routing_system;
    vstring local_alias;
    int32_t max_line_length;
    int32_t max_packet_size;
    vstring subject;
    vstring interface_address;
    char cont_out_char;
    int32_t cont_position;
};

struct smtp_context {
    // Connection texts.
    vstring smtp_open_connection;
    vstring smtp_transportinfo;
    vstring smtp_applicationinfo;
    vstring smtp_actual_connection;
    vstring smtp_initial_command;
    option *smtp_ehlo_options;
    smtp_open_cache_type *smtp_open_cache;
    // Options and limits.
    int32_t smtp_integer_option_value_table[SMTP_INTEGER_OPTIONS];
    double smtp_real_option_value_table[SMTP_REAL_OPTIONS];
    int32_t smtp_open_successes;
    int32_t smtp_streaming_allowed;
    int32_t smtp_check_source;
    int32_t smtp_hide_verify;
    int32_t smtp_disable_expand;
    int32_t smtp_disable_status;
    int32_t smtp_disable_address;
    int32_t smtp_disable_general;
    int32_t smtp_disable_circuit;
    int32_t smtp_disable_send;
    int32_t smtp_tick_id_start;
    int32_t smtp_tick_id_left;
    int32_t smtp_max_client_threads;
    int32_t smtp_max_server_threads;
    int32_t smtp_max_local_packet_size;
    int32_t smtp_trace_level;
    // Session counters.
    int32_t smtp_transaction_count;
    int32_t smtp_etrn_count;
    int32_t smtp_session_rejection_count;
    int32_t smtp_session_recipient_count;
    int32_t smtp_session_bad_commands;
    int32_t smtp_session_bad_auth;
    // Delay tables.
    int32_t smtp_transaction_delay_threshhold[SMTP_DELAY_SLOTS];
    int32_t smtp_transaction_delay_amount[SMTP_DELAY_SLOTS];
    int32_t smtp_recipient_delay_threshhold[SMTP_DELAY_SLOTS];
    int32_t smtp_recipient_delay_amount[SMTP_DELAY_SLOTS];
    int32_t smtp_size_delay_threshhold[SMTP_DELAY_SLOTS];
    int32_t smtp_size_delay_amount[SMTP_DELAY_SLOTS];
    // Linked contexts and security state.
    mm_context *smtp_mmc_context;
    qu_context *smtp_quc_context;
    void *smtp_auth_context;
    int32_t smtp_buffer_offset;
    int32_t smtp_buffer_start;
    int32_t smtp_tls_done;
    int32_t smtp_log_connection;
    int32_t smtp_lf_enough;
    int32_t smtp_cr_enough;
    int32_t smtp_auth_done; // client: 1 authenticated, -1 AUTH tried on this connection
    int32_t smtp_enhanced_codes;
    int32_t smtp_waste_lf;
    int32_t smtp_log_banner;
    int32_t smtp_log_transportinfo;
    int32_t smtp_buffer_overflow;
    int32_t smtp_max_mx_records;
    int32_t smtp_max_a_records;
    int32_t smtp_port;
    int32_t smtp_domain_mx;
    orve::byte_set smtp_cont_in_charset;
    int32_t smtp_max_j;
    int32_t smtp_j_count;
    int32_t smtp_max_b;
    int32_t smtp_b_count;
    int32_t smtp_tls_context;
    int32_t smtp_sd;
    void *smtp_scontext;
    int32_t smtp_socks_port;
    // Option texts.
    vstring smtp_banner_addition;
    vstring smtp_ehlo_addition;
    vstring smtp_userid;
    vstring smtp_socks_username;
    vstring smtp_socks_host;
    vstring smtp_socks_password;
    vstring smtp_proxy_password;
    vstring smtp_sasl_username; // client AUTH credentials (SASL_USERNAME, SASL_PASSWORD)
    vstring smtp_sasl_password;
    vstring smtp_external_user;
    vstring smtp_552_permanent_error;
    vstring smtp_disconnect_reason;
    // SASL, TLS and client state.
    sasl_conn *smtp_sasl_server_context;
    sasl_conn *smtp_sasl_client_context;
    int32_t smtp_sasl_server_done;
    int32_t smtp_sasl_client_done;
    int32_t smtp_packet_size_limit;
    uint32_t smtp_tls_bit_strength;
    int32_t smtp_tls_ignore_bad_cert;
    yesnomaybe smtp_try_notary;
    int32_t smtp_qova_found;
    int32_t smtp_mm_running;
    int32_t smtp_write_done;
    int32_t smtp_mm_error;
    int32_t smtp_cont_position;
    vstring smtp_routing_system;
    vstring smtp_banner_host;
    char smtp_cont_out_char;
    uint32_t smtp_byte_count;
    uint32_t smtp_line_count;
    uint32_t smtp_byte_total;
    hugevstring smtp_write_buffer;
    mm_channel *smtp_channel;
    time_t smtp_transaction_start;
    bigvstring smtp_wrap_data;
    vstring smtp_custom_banner;
    WrapRequest sasl_server_wraprequest;
    int32_t winddown_timeout;
    // Line reader: how the last line read ended, for the end-of-data line (smtp_io.h).
    smtp_line_start_states smtp_line_start;
};

ORVE_API extern smtp_environment_record smtp_environment;
ORVE_API extern smtp_context *smtp_context_default;

// Releases the client's host status cache (installed by the client's cache module).
ORVE_API extern void (*smtp_open_cache_release)(smtp_open_cache_type **cache);

ORVE_API void smtp_init_internal(smtp_context **context);
ORVE_API void smtpc_init(smtp_context **context, const char *channel_, int32_t master_operation);
ORVE_API void smtpc_copy(smtp_context **dst, const smtp_context *src);
ORVE_API void smtp_init(const char *channel, int32_t master_operation);
ORVE_API void smtpc_end(smtp_context **context);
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
