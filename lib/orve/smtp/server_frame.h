/* server_frame.h - the server session frame and the helpers that the command handlers of the
 * server engine share (the engine itself is server_session.cpp; handlers of their own files
 * include this header).
 *
 * Handlers leave a session by throwing session_exit (try_something for a failed write or read,
 * error_exit with a reply value); smtpc_enqueue catches it. Nothing here is exported.
 *
 *   write_reply(f, text, flush)     one reply line (at most 1022 characters), abort-checked
 *   try_something(rp, f)            the session abort check: a failure ends the session
 *   error_exit(f, code)             ends the session with `code`
 *   smtp_log(f)                     writes the pending log entries
 *   identify / switch_channel / complete_source / set_protocol
 *                                   the identification, channel switch and source texts of a
 *                                   greeting (HELO form when helo_form is set)
 *   check_auth(f)                   the session's SASL set-up, once per session (server_sasl.cpp);
 *                                   0, or the failed set-up's code on a mustsaslserver channel
 *   auth_extension_lines(f)         the AUTH lines of the EHLO list
 *   sasl_session_end(f)             releases the session's SASL connection at session end
 *   auth(f)                         the AUTH command (server_auth.cpp)
 *   auth_trace_text(line)           the line for the command trace, an AUTH response masked
 */
#ifndef ORVE_SMTP_SERVER_FRAME_H
#define ORVE_SMTP_SERVER_FRAME_H

#include "config/channel.h"
#include "config/context.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "smtp/server_session.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

#include <string>

namespace smtp_server {

// Thrown to leave a session through one of its exit points; errorcode is in the frame.
struct session_exit {};

struct session_frame {
    smtp_context **context;
    void *scontext;
    bool batch_mode;
    smtp_check_name_routine smtp_check_name;
    smtp_read_routine smtp_get;
    smtp_write_routine smtp_status_put;
    int32_t errorcode = SMTP_OK;
    log_entry_type *smtp_log_entries = nullptr;
    vstringl *smtp_log_vstrings = nullptr;
    vstring from_address{};
    vstring actual_system{};
    vstring md_filename{};
    vstring claimed_system{};
    int32_t read_index = 1;
    int32_t session_lines_read = 0;
    int32_t transaction_recipient_count = 0;
    int32_t transaction_recipient_attempt = 0;
    bigvstring line{};
    int32_t write_done = 0;
    hugevstring read_buffer{};
    hugevstring write_buffer{};
    mm_channel *access_channel = nullptr;
    smtp_enqueue_verbosity verbosity = verb_statuses;
    smtp_flush_type status_flush_type = status_flush;
    int32_t do_md = 0;
    int32_t ehlo_used = 0;
    int32_t auth_checked = 0;
    int32_t proxy_done = 0;
    smtp_enqueue_states state = startup;

    smtp_context *ctx() const { return *context; }
    mm_context *mmc() const { return (*context)->smtp_mmc_context; }
    bool tracing() const { return mmc() != nullptr && mmc()->mm_channel_debug != 0; }
};

vstring vtext(const std::string &s);
std::string stext(const vstring &v);
std::string stext(const bigvstring &v);
bool lmtp_channel(const mm_channel *c);
std::string chan_name(const mm_channel *c);

void smtp_log(session_frame &f);
void try_something(int32_t rp_error, session_frame &f);
[[noreturn]] void error_exit(session_frame &f, int32_t code);
void write_reply(session_frame &f, const std::string &text, smtp_flush_type flush);

void identify(session_frame &f, mm_channel *channel, std::string &actual_user);
void switch_channel(session_frame &f, bool helo_form, std::string &actual_user);
void complete_source(session_frame &f, const std::string &actual_user);
void set_protocol(session_frame &f, const char *name);

int32_t check_auth(session_frame &f);
void auth_extension_lines(session_frame &f);
void sasl_session_end(session_frame &f);
void auth(session_frame &f);
// The reason text (for the 'U' record) and the reply of an AUTH exchange's result; -100 is a
// cancel by the client. Replies of failures get the library's detail and a period later.
struct auth_outcome {
    std::string reason, reply;
};
auth_outcome auth_outcome_of(int32_t result, const std::string &mech);
// The command line as traces show it: an AUTH line's response masked.
std::string auth_trace_text(const bigvstring &line);

} // namespace smtp_server

#endif
