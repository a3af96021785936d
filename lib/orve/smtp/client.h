/* client.h - foundations of the SMTP/LMTP client engine: the delivery frame of one
 * smtpc_dequeue call, its two exits, the destination host and the host status cache, the
 * reply checks and error exits, and the recipient states.
 *
 * Delivery frame (smtpc_frame): the state of one call, shared by its steps. smtpc_frame_init
 * fills it from the caller's context and routines; smtpc_frame_release gives every recipient
 * list back to the vstringl cache (both exits lead there).
 *
 * Exits: the steps leave a message by throwing smtpc_exit (end_of_message or abort). Only the
 * exits throw it; smtpc_dequeue catches it. It never crosses a C callback: the steps run
 * between the caller's transport calls, never inside them.
 *
 * Host (client_host.cpp):
 *   smtpc_address_to_host  96 with mailbox and host; 216 unparsable (no forced routing) or a
 *                          group without members; 194 more than one address; 202 rewriting
 *                          found no channel.
 *   smtp_get_host          96 with the host; 216 / 194 with the host emptied.
 * Host status cache (client_host.cpp): at most 99 hosts of at most 128 characters, guarded
 * by its own mutex; smtpc_cache_lookup, smtpc_cache_record_failure, smtpc_cache_remove,
 * smtpc_cache_reset, smtpc_last_resort. Installs smtp_open_cache_release.
 *
 * Replies (client_reply.cpp): a reply line holds at most 256 characters; collected reply
 * texts at most 256, the accumulated AUTH text at most 1024. check_reply and
 * check_accumulate_reply answer 1 (class 2 or 3), 0 (batch mode, class 4, 5, empty reply),
 * -1 (a line could not be read, outonexit false). smtp_error, general_error_exit and the
 * failing try_* throw smtpc_exit{abort}.
 *
 * Recipients (client_recipients.cpp): four parallel list pairs (good, unchecked, bad, ugly);
 * address nodes' index holds the pending log entry (good, unchecked, ugly) or the status
 * value (bad), original nodes' index the NOTARY flags, bad reason nodes' index the length of
 * the reason part.
 */
#ifndef ORVE_SMTP_CLIENT_H
#define ORVE_SMTP_CLIENT_H

#include <orve/orve_api.h>
#include <orve/os_environment.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "core/reply.h"
#include "core/symtab.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

struct mm_channel;
struct log_entry_type;

// The driver (smtpc_dequeue, smtp_dequeue in client_dequeue.cpp) and its open routine
// smtp_wqx_open are installed with the context: <orve/smtp.h>.

// Reply values of the client beside those of smtp_context.h.
constexpr rp_replyval SMTPC_ADDRESS_OK = 96;
constexpr rp_replyval SMTPC_MANY_ADDRESSES = 194;
constexpr rp_replyval SMTPC_NO_CHANNEL = 202;
constexpr rp_replyval SMTPC_DEAD_HOST = 146;
constexpr rp_replyval SMTPC_PROTOCOL_ERROR = 210;
constexpr rp_replyval SMTPC_DELIVERY_FAILED = 224;

// NOTARY flag: the sender asked for failure notices.
constexpr int32_t SMTPC_NOTIFY_FAILURE = 4;
// Status value of a reply without a usable enhanced code.
constexpr int32_t SMTPC_DEFAULT_STATUS = 5000000;

// ---- host status cache ----

constexpr int32_t SMTP_OPEN_CACHE_SIZE = 100;

struct smtp_open_cache_type {
    sy_tableentry smtp_open_name_table[SMTP_OPEN_CACHE_SIZE];
    rp_replyval smtp_open_status_table[SMTP_OPEN_CACHE_SIZE];
    bigvstringl *smtp_open_why_table[SMTP_OPEN_CACHE_SIZE];
    int32_t smtp_open_limit_table[SMTP_OPEN_CACHE_SIZE];
    int32_t smtp_open_skip_table[SMTP_OPEN_CACHE_SIZE];
    // RCPT commands per transaction that the host takes (0: no limit known).
    int32_t smtp_open_rcpt_limit_table[SMTP_OPEN_CACHE_SIZE];
    OS_MUTEX smtp_open_mutex;
};

// ---- delivery frame ----

// session_closed: the server ended the session among the RCPT replies; every recipient is
// settled (refused, or kept for a later attempt) and the driver finishes the message.
enum class smtpc_exit_kind { end_of_message, abort, session_closed };
struct smtpc_exit {
    smtpc_exit_kind kind;
};

struct smtpc_frame {
    smtp_context **context;
    void **scontext;
    int32_t batch_mode;
    smtp_close_routine smtp_close;
    smtp_read_routine smtp_status_get;
    smtp_write_routine smtp_put;
    int32_t good_address_count;
    int32_t read_index;
    int32_t extra_replies;
    vstring orig_to_address, to_address, from_address, buffer, tmpv, envelope_id;
    bigvstring why;
    hugevstring hugeline, read_buffer;
    bool more_addresses;
    bool dequeue_debug;
    yesnomaybe try_ehlo;
    vstringl *good_addresses, *good_orig_addresses, *good_last, *good_orig_last;
    vstringl *bad_addresses, *bad_orig_addresses, *bad_reasons;
    vstringl *ugly_addresses, *ugly_orig_addresses;
    vstringl *unchecked_addresses, *unchecked_orig_addresses, *unchecked_last, *unchecked_orig_last;
    int32_t smtp_open_index;
    rp_replyval errorcode;
    bool no_more_messages;
    // The server declined further recipients in this transaction ("452 4.5.3").
    bool recipients_declined;
    // The server ended the session among the RCPT replies: the recipients kept for later get
    // the reason in why also in their new queue copy.
    bool session_ended;
};

ORVE_API void smtpc_frame_init(smtpc_frame *f, smtp_context **context, void **scontext, int32_t batch_mode,
                               smtp_close_routine close, smtp_read_routine status_get, smtp_write_routine put,
                               bool dequeue_debug);
ORVE_API void smtpc_frame_release(smtpc_frame *f);

// ---- destination host ----

ORVE_API rp_replyval smtpc_address_to_host(smtp_context *context, mm_channel *smtp_channel,
                                           const vstring *to_address, vstring *to_mailbox, vstring *to_system,
                                           bool dequeue_debug);
ORVE_API rp_replyval smtp_get_host(const vstring *to_address, vstring *to_system);

// Lookup before connecting: 9 (connect; why emptied) or the stored failing status with the
// skip reason in why. Makes the cache when there is none.
ORVE_API rp_replyval smtpc_cache_lookup(smtp_context *context, const vstring *to_system, bigvstring *why,
                                        bool dequeue_debug);
// Records a failure (status) for host under cache_failures / cache_everything.
ORVE_API void smtpc_cache_record_failure(smtp_context *context, const vstring *host, rp_replyval status,
                                         const bigvstring *why);
// Removes host under cache_successes / cache_everything.
ORVE_API void smtpc_cache_remove(smtp_context *context, const vstring *host, bool dequeue_debug);
// After a delivered message: limit 1, skip 0 for the open connection's host.
ORVE_API void smtpc_cache_reset(smtp_context *context);
// Keeps the number of RCPT commands per transaction that host takes (the lowest one seen
// stays), where the channel caches anything; the entry outlives the host's failures and
// successes.
ORVE_API void smtpc_cache_record_recipient_limit(smtp_context *context, const vstring *host, int32_t limit);
// The kept number for host, or 0.
ORVE_API int32_t smtpc_cache_recipient_limit(smtp_context *context, const vstring *host);
// True when to_system was replaced by the channel's last-resort host (not empty, differs
// from to_system ignoring case).
ORVE_API bool smtpc_last_resort(smtp_context *context, vstring *to_system, bool dequeue_debug);

// ---- replies and exits ----

// Collects one reply: reads lines until the last, its text joined into collected (cut at
// 256) after `start`; the enhanced status code of the first line into status_string when
// enhanced is set. Result: the status of the failing read (the last line left as read), or 9.
ORVE_API rp_replyval smtpc_read_reply(smtpc_frame *f, int32_t timeout, const char *start, bool enhanced,
                                      vstring *line, vstring *collected, vstring *status_string);

// One status line (smtp_read, status_data); true from smtpc_last_line when it ends its reply
// (a line under four characters counts as blank-padded).
int32_t smtpc_read_line(smtpc_frame *f, int32_t timeout, vstring *line);
bool smtpc_last_line(vstring *line);

// Appends "; response to <what> command expected" to the submission reply record's text.
void smtpc_append_expected(smtpc_frame *f, const char *what, int32_t what_len);
// Sets the submission reply record to v and text (+ suffix).
void smtpc_set_reply(smtpc_frame *f, rp_replyval v, const char *text, const vstring *suffix);

ORVE_API int32_t check_reply(smtpc_frame *f, bool outonexit, const char *what);
ORVE_API int32_t check_accumulate_reply(smtpc_frame *f, bool outonexit, bigvstring *accumulator);
// check_accumulate_reply with the two exits chosen apart (a lost reply, a refusal) and the
// first character of the last line in code_class ('\0' when none was read).
int32_t smtpc_accumulate_reply(smtpc_frame *f, bool exit_on_lost, bool exit_on_refusal, bigvstring *accumulator,
                               char *code_class);
ORVE_API void check_ignore(smtpc_frame *f, const char *what, int32_t what_len);
ORVE_API void try_smtp(smtpc_frame *f, rp_replyval value);
ORVE_API void try_something(smtpc_frame *f, rp_replyval value);
[[noreturn]] ORVE_API void smtp_error(smtpc_frame *f);
[[noreturn]] ORVE_API void general_error_exit(smtpc_frame *f);
ORVE_API void smtp_close_log(smtpc_frame *f, char action);
// Disposes of a client SASL connection; smtp_close_log calls it. The default is sasl_dispose.
ORVE_API extern void (*smtpc_sasl_dispose_routine)(sasl_conn **conn);

// ---- recipients ----

ORVE_API void start_good_address(smtpc_frame *f);
ORVE_API void start_unchecked_address(smtpc_frame *f);
ORVE_API void start_bad_address(smtpc_frame *f, const bigvstring *why, int32_t status, const char *fmt, ...);
ORVE_API void good_to_ugly(smtpc_frame *f);
ORVE_API void unchecked_to_good(smtpc_frame *f, const vstring *resp);
ORVE_API void unchecked_to_bad(smtpc_frame *f, const char *reason, int32_t reason_len, const vstring *accum,
                               const vstring *status_string);
ORVE_API void unchecked_to_ugly(smtpc_frame *f, const vstring *accum);
// The recipient last read from the queue file (to_address) is kept for a later attempt
// without being sent: ugly, log action 'Z' with the MTA diagnostic of text.
ORVE_API void start_ugly_address(smtpc_frame *f, const vstring *text);
// The server ended the session (a 421, or a lost reply after refusals): every recipient not
// refused becomes ugly (the unchecked and the unread ones with text as their diagnostic), the
// connection is closed and the step leaves through smtpc_exit{session_closed}.
[[noreturn]] ORVE_API void smtpc_session_ended(smtpc_frame *f, const vstring *text);
ORVE_API int32_t check_address(smtpc_frame *f, bool good, bool notary_retry);
ORVE_API void requeue_ugly_messages(smtpc_frame *f);
ORVE_API void return_good_messages(smtpc_frame *f, const char *etype, const vstring *detail,
                                   const vstring *status_string);
ORVE_API void finish_up_mm(smtpc_frame *f);

// ---- greeting, EHLO and STARTTLS checks (client_session.cpp) ----

// Flags of check_may_bounce.
constexpr int32_t SMTPC_NO_REPLY_RETURNS = 1;
constexpr int32_t SMTPC_PERMANENT_RETURNS = 2;
constexpr int32_t SMTPC_BOUNCE_ENDS_RUN = 4;
constexpr int32_t SMTPC_BANNER_CHECK = 8;
constexpr int32_t SMTPC_LOG_BANNER = 32;
constexpr int32_t SMTPC_TEMPORARY_RETURNS = 64;
constexpr int32_t SMTPC_PERMANENT_AS_TEMPORARY = 128;
constexpr int32_t SMTPC_TEMPORARY_ENDS_RUN = 256;
// Keywords kept of one EHLO reply.
constexpr int32_t SMTPC_EHLO_KEYWORDS_MAX = 199;

ORVE_API int32_t check_ehlo(smtpc_frame *f);
ORVE_API int32_t check_starttls(smtpc_frame *f);
ORVE_API int32_t check_may_bounce(smtpc_frame *f, const char *etype, int32_t flags, const char *what);
// This system's XLOOP value (the MD4 of the greeting name and the configuration's pool hash).
ORVE_API void smtpc_loop_value(smtp_context *c, vstring *value);

// Makes the client SASL connection of a session (service "smtp" or "lmtp", the connected
// host); a SASL result. The default (client_auth.cpp) starts the SASL client side when the
// program has not, and makes the connection with the prompts that the AUTH exchange answers.
using smtpc_sasl_client_new_type = int (*)(const char *service, const char *host, sasl_conn **conn);
ORVE_API extern smtpc_sasl_client_new_type smtpc_sasl_client_new_routine;

// ---- DATA phase (client_data.cpp) ----

ORVE_API void check_data_start_reply(smtpc_frame *f);
ORVE_API int32_t smtp_wtxt(smtpc_frame *f, bigvstring *longline);
ORVE_API void check_data_end_reply(smtpc_frame *f);
ORVE_API void cattickid(smtpc_frame *f, vstring *id);
// The line reader given to the MIME line converter: quc_rtxt, copied into a running notice
// submission (a failed copy goes to smtp_mm_error).
ORVE_API rp_replyval smtpc_rtxt(void *context, bigvstring *line);

#endif
