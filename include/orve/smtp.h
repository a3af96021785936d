/* orve/smtp.h - the SMTP engines for the MTA's channel programs (C++): the session context,
 * the process-wide SMTP environment, the server engine (one inbound session per call), the
 * client engine (one queued message per call) and the default transport routines over the
 * library's sockets.
 *
 * A program fills smtp_environment first (max_packet_size, max_line_length, ...), makes one
 * context per thread with smtpc_init, sets the fields it wants (smtp_banner_host, and for the
 * client smtp_routing_system, smtp_port) and frees the context with smtpc_end.
 *
 *   smtpc_enqueue(&ctx, scontext, &channel, batch, initial_status, turn_allowed, reset,
 *                 check_name, get, put, transportinfo, applicationinfo)
 *       serves one SMTP or LMTP session on channel (the channel the client comes in on):
 *       greets when initial_status is set, reads commands with `get`, answers with `put`,
 *       submits each message. 9 for a normal end (QUIT, end of input, a read failure), else
 *       the failing value. check_name fills "[user@]host [address]" for the client's name.
 *   smtpc_dequeue(&ctx, &scontext, &channel, &file, no_more, batch, initial_status,
 *                 turn_allowed, getmx, open, close, get, put)
 *       delivers the next message of channel's queue (or the file named, when file is not
 *       empty): 9 after a message was finished (delivered, refused, requeued or left with an
 *       attempt reason); 138 (SMTP_NOOP) when no file was named and the queue is empty, and
 *       then an open connection is closed with QUIT; 216 on shut-down or when the named file
 *       cannot be opened; the connection attempt's failure when the message stays queued.
 *       The connection stays open between calls (ctx->smtp_open_connection names its host).
 *   smtp_wqx_read / _write / _open / _close / _getmx
 *       the default transport routines: the transport context is the socket descriptor
 *       (smtp_socket_scontext); read answers 9 with data, 201 on an error or a time-out, 136
 *       when the peer has closed; write 9 or 201; getmx 9 with the MX hosts in order, 216 no
 *       such host, 136 try again.
 *   wqx_assign(sd)                                                    (<orve/socket.h>)
 *       adopts a descriptor that the program accepted itself, so that the socket routines'
 *       time-outs apply to it; sd, or -1 when its socket context cannot be had.
 *
 * The library must be initialised first (QOVAinitialize, <orve/qova.h>); channels come from
 * mm_lookup_channel (<orve/channel.h>).
 */
#ifndef ORVE_SMTP_H
#define ORVE_SMTP_H

#ifndef __cplusplus
#error "<orve/smtp.h> declares C++ entry points; C programs use <orve/qova.h>"
#endif

#include <orve/channel.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/socket.h>
#include <orve/vstring.h>
#include <orve/wraprequest.h>

#include <cstdint>
#include <ctime>

struct mm_context;
struct qu_context;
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

constexpr int32_t SMTP_PACKET_MAX = 4096;
// "No transport context": all bits set.
inline void *const SMTP_NO_SCONTEXT = reinterpret_cast<void *>(~static_cast<uintptr_t>(0));
// Longest data line kept by the line reader.
constexpr int32_t SMTP_DATA_LINE_MAX = 998;

enum read_type : int32_t {
    regular_data = 0,
    command_data = 1,
    status_data = 2,
    dotstuffed_data = 3,
};

// Where the line reader stands towards the end-of-data line.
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
    // Client: the most RCPT commands per transaction that the open connection's server takes,
    // learnt from its "452 4.5.3" refusal (or from the host status cache); 0 when none is known.
    int32_t smtp_recipient_limit;
};

ORVE_API extern smtp_environment_record smtp_environment;

// A new context for channel_ (when *context is null): the channel's port, a submission context
// (master_operation as the channel program's flag) and a dequeue context of its own.
ORVE_API void smtpc_init(smtp_context **context, const char *channel_, int32_t master_operation);
// A clone for another thread: options, counters and texts, but no connection or socket.
ORVE_API void smtpc_copy(smtp_context **dst, const smtp_context *src);
// Frees what the context holds and the context; *context becomes null.
ORVE_API void smtpc_end(smtp_context **context);

// Transport routines: the program's own or the defaults below.
using smtp_read_routine = int32_t (*)(void *scontext, char *line_ptr, int32_t *line_length,
                                      int32_t timeout, read_type what);
using smtp_write_routine = int32_t (*)(void *scontext, const char *line_ptr, int32_t line_length,
                                       int32_t flush, int32_t timeout);
using smtp_close_routine = int32_t (*)(void *scontext);
using smtp_getmx_routine = int32_t (*)(const vstring *system, vstringl **mxlist, int32_t domain_mx);
using smtp_open_routine = int32_t (*)(void **scontext1, int32_t *ssd, const vstring *system,
                                      const vstring *mailbox, const vstring *from_address,
                                      const vstring *interface_address, int32_t timeout,
                                      bigvstring *why, vstring *transportinfo,
                                      vstring *applicationinfo, int32_t idummy, int32_t port,
                                      int32_t max_a);

// The caller's check of the client's claimed name: fills result with "[user@]host [address]".
using smtp_check_name_routine = int32_t (*)(void *scontext, const vstring *name, vstring *result,
                                            mm_channel *channel);

ORVE_API int32_t smtpc_enqueue(smtp_context **context_, void *scontext_, mm_channel **smtp_channel,
                               bool batch_mode_, bool initial_status, bool turn_allowed,
                               bool smtp_reset, smtp_check_name_routine smtp_check_name_,
                               smtp_read_routine smtp_get_, smtp_write_routine smtp_status_put_,
                               const vstring *transportinfo, const vstring *applicationinfo);
ORVE_API int32_t smtp_enqueue(mm_channel **smtp_channel, bool batch_mode, bool initial_status,
                              bool smtp_reset, smtp_check_name_routine smtp_check_name,
                              smtp_read_routine smtp_get, smtp_write_routine smtp_status_put,
                              const vstring *transportinfo, const vstring *applicationinfo);

ORVE_API rp_replyval smtpc_dequeue(smtp_context **context, void **scontext, mm_channel **smtp_channel,
                                   vstring *filename, bool no_more_messages, int32_t batch_mode,
                                   bool initial_status, bool turn_allowed, smtp_getmx_routine smtp_getmx,
                                   smtp_open_routine smtp_open, smtp_close_routine smtp_close,
                                   smtp_read_routine smtp_status_get, smtp_write_routine smtp_put);
ORVE_API rp_replyval smtp_dequeue(mm_channel **smtp_channel, vstring *filename, bool no_more_messages,
                                  int32_t batch_mode, bool initial_status, smtp_getmx_routine smtp_getmx,
                                  smtp_open_routine smtp_open, smtp_close_routine smtp_close,
                                  smtp_read_routine smtp_status_get, smtp_write_routine smtp_put);
// The open routine over the socket layer (wqx_smtp_open); the transport context becomes the
// socket descriptor, as the default read and write routines expect.
ORVE_API int32_t smtp_wqx_open(void **scontext1, int32_t *ssd, const vstring *system, const vstring *mailbox,
                               const vstring *from_address, const vstring *interface_address, int32_t timeout,
                               bigvstring *why, vstring *transportinfo, vstring *applicationinfo, int32_t idummy,
                               int32_t port, int32_t max_a);

// The default transport routines over the library's sockets.
ORVE_API int32_t smtp_wqx_read(void *scontext, char *line_ptr, int32_t *line_length, int32_t timeout,
                               read_type what);
ORVE_API int32_t smtp_wqx_write(void *scontext, const char *line_ptr, int32_t line_length,
                                int32_t flush, int32_t timeout);
ORVE_API int32_t smtp_wqx_close(void *scontext);
ORVE_API int32_t smtp_wqx_getmx(const vstring *system, vstringl **mxlist, int32_t domain_mx);

// The transport context of the default routines for a socket descriptor, and back.
inline void *smtp_socket_scontext(int sd) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(sd));
}
inline int smtp_scontext_socket(void *scontext) {
    return static_cast<int>(reinterpret_cast<intptr_t>(scontext));
}

#endif
