/* server_frame.h - the session frame of the SMTP and LMTP server engine and the steps that its
 * command handlers share (internal to the smtp area).
 *
 * One session_frame per call of smtpc_enqueue (server_session.cpp); every handler receives it.
 * The handlers of the transaction commands live in files of their own:
 *   server_mail.cpp      MAIL, SEND, SAML, SOML and the ESMTP parameter syntax, the reply
 *                        writer of the transaction commands, the rejection log records, the
 *                        enhanced code text and the protocol delay (smtpc_set_delays);
 *   server_rcpt.cpp      RCPT TO and its parameters;
 *   server_data.cpp      DATA, the message text and the prior-aborted-transfer marker;
 *   server_starttls.cpp  STARTTLS.
 *
 * Leaving a session: a handler whose command ends the session normally (QUIT, the end of a
 * TURN, a failed TLS handshake) returns false to the command loop, and the session ends with
 * 9. try_something(status, f) returns for a success and otherwise ends the session with that
 * status through error_exit(f, code), which abandons an open transaction (with its log
 * entries) and throws session_exit. session_exit is caught only by smtpc_enqueue.
 *
 * Texts: vtext makes a vstring of a text, cut at 256 characters; stext gives the characters of
 * a counted string (orve::vtext of core/vstring.h).
 *
 *   server_verify.cpp    VRFY, EXPN, NOOP and TICK;
 *   server_proxy.cpp     the proxy greeting XPEHLO (proxy_hello, called by extended_hello);
 *   server_turn.cpp      ETRN and TURN;
 *   server_diagnostic.cpp  XGEN, XADR, XSTA, XCIR and VERB.
 *
 * SASL and AUTH (server_sasl.cpp, server_auth.cpp): check_auth runs the session's SASL set-up
 * once per session (0, or the failed set-up's code on a mustsaslserver channel);
 * auth_extension_lines writes the AUTH lines of the EHLO list; sasl_session_end releases the
 * session's SASL connection; auth is the AUTH command; auth_trace_text gives the command line
 * as traces show it, an AUTH response masked.
 */
#ifndef ORVE_SMTP_SERVER_FRAME_H
#define ORVE_SMTP_SERVER_FRAME_H

#include "auth/digest.h"
#include "config/channel.h"
#include "config/context.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "smtp/server_session.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

#include <string>
#include <vector>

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
    vstring orig_to_address{};
    vstring from_address{};
    vstring actual_system{};
    vstring md_filename{};
    vstring claimed_system{};
    vstring addflag{};
    int32_t delivery_receipt = 0;
    int32_t read_index = 1;
    int32_t session_lines_read = 0;
    int32_t data_start = 0;
    int32_t transaction_recipient_count = 0;
    int32_t transaction_recipient_attempt = 0;
    int32_t verification_recipient_count = 0;
    int32_t errno1 = 0, errno2 = 0;
    bigvstring line{};
    int32_t write_done = 0;
    hugevstring read_buffer{};
    hugevstring write_buffer{};
    mm_channel *access_channel = nullptr;
    smtp_enqueue_verbosity verbosity = verb_statuses;
    smtp_flush_type status_flush_type = status_flush;
    md_type md{};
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
template <int C> std::string stext(const orve_counted_string<C> &v) { return orve::vtext(v); }
bool lmtp_channel(const mm_channel *c);
std::string chan_name(const mm_channel *c);

void smtp_log(session_frame &f);
void try_something(int32_t rp_error, session_frame &f);
[[noreturn]] void error_exit(session_frame &f, int32_t code);
// One line through big_smtp_write (STATUS_TRANSMIT_TIME; traced when tracing and may_trace):
// send_line gives the write's status, write_reply passes it to the session abort check.
int32_t send_line(session_frame &f, const std::string &text, smtp_flush_type flush, bool may_trace = true);
void write_reply(session_frame &f, const std::string &text, smtp_flush_type flush, bool may_trace = true);

// The session's SASL set-up (once per session); non-zero when it failed.
int32_t check_auth(session_frame &f);
// The caller's name check for the client of channel: actual_system and the actual user.
void identify(session_frame &f, mm_channel *channel, std::string &actual_user);
// Channel switching by the client's address literal or name (HELO form: from smtp_channel,
// the final channel vetted).
void switch_channel(session_frame &f, bool helo_form, std::string &actual_user);
// mm_source_protocol: name, then "S" under TLS and "A" after AUTH.
void set_protocol(session_frame &f, const char *name);
// mm_source_system and mm_right_default from the identification.
void complete_source(session_frame &f, const std::string &actual_user);

// Handlers of the transaction commands and STARTTLS.
void mail(session_frame &f, int32_t submit_type);
void receipt(session_frame &f);
// The reply code of a recipient the submission layer refused, from the verdict's value.
// `may_authenticate`: the channel offers AUTH, the client has not authenticated after its EHLO
// and a channel to switch to is named, so "not authorized" becomes 530 instead of 550.
const char *rcpt_refusal_code(rp_replyval value, bool may_authenticate);
void data(session_frame &f);
// False when the TLS handshake failed: the session ends (normally, without a reply).
bool starttls(session_frame &f);
// The user of the TLS client certificate (smtp_external_user, when the mapping names one) and
// the key strength of the session's TLS.
void smtp_tls_peer(smtp_context *c);

// The host of replies that name this system: banner host, local alias or official name.
std::string reply_host(const smtp_context *c);
// "user@" + text through the envelope rewriting; the channel it routes to, or null.
mm_channel *rewrite(session_frame &f, const std::string &text, std::string &rewrite_text);

// VRFY, EXPN, NOOP, TICK (server_verify.cpp). verify_argument reads the argument of VRFY or
// EXPN (word) from a command line: empty with the lookup string, or the refusal's reply.
std::string verify_argument(const std::string &line, const std::string &word, std::string &lookup);
void verify(session_frame &f);
void expand(session_frame &f);
void accept_(session_frame &f);
void tick(session_frame &f);

// XPEHLO (server_proxy.cpp): the line's elements, the signed text, the signature check and
// the handler's own steps (true: the client data are in place; false: reply set).
std::vector<std::string> proxy_elements(const std::string &line);
std::string proxy_signed_text(const std::string &line);
bool proxy_signature_matches(const std::string &computed, const std::string &claimed);
bool proxy_hello(session_frame &f, std::string &reply, std::string &actual_user);

// ETRN and TURN (server_turn.cpp). etrn_argument gives ETRN's argument from a command line.
std::string etrn_argument(const std::string &line);
void extended_turn(session_frame &f);
// False when the TURN was accepted and ran: the session is over.
bool turn(session_frame &f);

// XGEN, XADR, XSTA, XCIR, VERB (server_diagnostic.cpp).
void test_general(session_frame &f);
void test_address(session_frame &f);
void test_status(session_frame &f);
void test_circuit(session_frame &f);
void verbose(session_frame &f);
// XSTA's Timestamp column: day-month and hours:minutes of a "dd-Mon-yyyy hh:mm:ss.cc" stamp.
std::string association_stamp(const std::string &stamp);

// Shared by MAIL, RCPT and DATA (server_mail.cpp).
// Writes a reply whose lines are separated by backslashes outside double quotes.
void write_transaction_reply(session_frame &f, const std::string &reply);
// A pending J or B record of a refused transaction command.
void log_rejection(session_frame &f, char action, const vstring &address2, const vstring &address3,
                   const std::string &reply);
// "class.subject.detail" of a packed enhanced status code.
std::string enhanced_code(int32_t v);
// ESMTP token reader over f.line from the 1-based *i.
bool parameter_get(int32_t *i, vstring *what, const orve::byte_set &terms, int32_t dolit, bool countangles,
                   session_frame &f);
// Reads one "NAME[=value]" parameter: 1 one read, 0 none left, -1 overflow (reply set).
int32_t parameter_pair(int32_t *i, vstring *name, vstring *value, const char *name_too_long, std::string &reply,
                       session_frame &f);

// Raises mm_protocol_delay to the delay the three threshold tables give now.
void smtpc_set_delays(smtp_context *context, bool debug);

// DATA reads body lines straight into the body chunks (true; the tests and the bench compare
// it with every line through mmc_output_line).
extern bool smtp_data_direct;

// The marker file of a transaction whose DATA reply was lost (server_data.cpp).
void create_marker(session_frame &f);

// AUTH and the session's SASL connection (server_sasl.cpp, server_auth.cpp).
void auth_extension_lines(session_frame &f);
void sasl_session_end(session_frame &f);
void auth(session_frame &f);
// The reason text (for the 'U' record) and the reply of an AUTH exchange's result; -100 is a
// cancel by the client. Replies of failures get the library's detail and a period later.
struct auth_outcome {
    std::string reason, reply;
};
auth_outcome auth_outcome_of(int32_t result, const std::string &mech);
std::string auth_trace_text(const bigvstring &line);

} // namespace smtp_server

#endif
