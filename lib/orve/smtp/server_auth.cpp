/* server_auth.cpp - the AUTH command of the server (RFC 4954) over the session's SASL
 * connection (see server_frame.h).
 *
 * auth(f): refusals first (a second AUTH, AUTH not offered, TLS required, a transaction open,
 * a failed SASL set-up), then the exchange: an initial response ("=" is an empty one), 334
 * challenges in base64 and the client's base64 answers ("*" cancels), and the reply chosen by
 * the library's result. Every refusal or failure counts towards disconnectbadauthlimit; at the
 * limit the reply carries the disconnect note and the session ends with 217. Success sets
 * smtp_sasl_server_done, the forced sender from the user's "mail" property and, on a channel
 * with a saslswitchchannel, moves the session to the user's or that channel.
 *
 * Client data and challenges are never traced in the clear: trace lines show "********".
 * auth_trace_text(line) gives the form of an AUTH command line that the command trace shows.
 */
#include "smtp/server_frame.h"

#include "sasl/sasl_glue.h"
#include "log/connection.h"
#include "os/trace.h"
#include "platform/saslldap.h"
#include "rewrite/hostlookup.h"

#include <sasl/sasl.h>
#include <sasl/saslutil.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace smtp_server {

namespace {

constexpr int32_t CLIENT_CANCEL = -100;
constexpr int32_t DECODE_ROOM = 1026;     // decoding room of a client response
constexpr int32_t CLIENT_DATA_MAX = 1023; // bytes of a decoded client response kept
constexpr unsigned CHALLENGE_MAX = 768;   // server data whose base64 form fits 1024 characters
constexpr int32_t SMTP_CHALLENGE_TOO_LONG = 169;
constexpr int32_t LOG_AUTH_RECORD = 128;
constexpr const char *MASK = "********";

bool blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

auth_outcome auth_outcome_of(int32_t result, const std::string &mech) {
    switch (result) {
    case SASL_OK: return {"", "235 2.7.0 " + mech + " authentication successful."};
    case CLIENT_CANCEL: return {"Client aborted AUTH operation", "501 5.7.0 AUTH operation aborted by client."};
    case SASL_NOMECH: return {"Unrecognized authentication type " + mech, "504 5.5.4 Unrecognized authentication type"};
    case SASL_BADPROT: return {"Invalid input", "501 5.5.0 Invalid input"};
    case SASL_TRYAGAIN: return {"Try again later", "454 4.7.0 Try again later"};
    case SASL_BADAUTH: return {"Bad password", "535 5.7.8 Bad username or password"};
    case SASL_NOAUTHZ: return {"Authorization failure", "535 5.7.8 Authorization failure"};
    case SASL_TOOWEAK: return {"Authentication mechanism is too weak", "535 5.7.8 Bad username or password"};
    case SASL_ENCRYPT:
        return {"Encryption needed for mechanism " + mech, "523 5.7.10 Encryption needed to use mechanism"};
    case SASL_TRANS: return {"Transition password needed", "422 4.7.12 Try changing your password"};
    case SASL_EXPIRED: return {"Password expired; has to be reset", "524 5.7.11 Password expired, has to be reset"};
    case SASL_DISABLED: return {"Account disabled", "525 5.7.13 Account disabled"};
    case SASL_NOUSER: return {"No such user", "535 5.7.8 Bad username or password"};
    case SASL_UNAVAIL: return {"Authentication server unavailable", "454 4.7.0 Authentication server unavailable"};
    default: {
        const std::string r = "500 5.7.0 Unknown AUTH error " + std::to_string(result);
        return {r, r};
    }
    }
}

namespace {

// Before any greeting AUTH sets the source up as HELO would, without a claimed name.
void early_start(session_frame &f) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    set_protocol(f, lmtp_channel(c->smtp_channel) ? "LMTP" : "SMTP");
    const vstring claimed = f.claimed_system;
    f.claimed_system.length = 0;
    std::string actual_user;
    identify(f, c->smtp_channel, actual_user);
    f.claimed_system = claimed;
    if (f.actual_system.length > 0) {
        switch_channel(f, true, actual_user);
        copyvstring(&m->mm_source_system, &f.actual_system);
        complete_source(f, actual_user);
    } else if (f.access_channel != nullptr && f.access_channel->remotehost != 0) {
        copyvstring(&m->mm_right_default[0], &f.actual_system);
    }
}

// The first refusal that applies, or empty.
std::string refusal(session_frame &f) {
    smtp_context *c = f.ctx();
    const mm_channel *ch = f.access_channel;
    if (c->smtp_sasl_server_done != 0) return "503 5.7.0 AUTH command already issued.";
    if (ch == nullptr || (ch->sasl & MM_SASL_SERVER_MAY) == 0) return "533 5.7.1 AUTH command is not enabled.";
    if (c->smtp_tls_done <= 0 && (ch->tls & 8) != 0) return "530 5.7.0 No STARTTLS command has been given.";
    if (f.state == submitting) return "503 5.7.1 Mail transaction already in progress.";
    if (check_auth(f) != 0) return "421 4.3.0 SASL initialization failed; server unavailable.";
    return {};
}

// A 334 line: its trace shows no challenge.
void write_challenge(session_frame &f, const std::string &text) {
    smtp_context *c = f.ctx();
    if (f.tracing()) debug_write_line("Sending    : \"334 %s\n", MASK);
    bigvstring out;
    biginitstring(&out, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 1022)));
    int32_t len = out.length;
    try_something(big_smtp_write(c, out.body, &len, status_flush, 0, &f.write_buffer,
                                 c->smtp_integer_option_value_table[STATUS_TRANSMIT_TIME], f.smtp_status_put,
                                 &f.write_done),
                  f);
}

// Reads one exchange line into `line`; a failed read ends the session.
void read_exchange_line(session_frame &f) {
    smtp_context *c = f.ctx();
    const int32_t st = big_smtp_read(c, &f.line, &f.read_buffer, &f.read_index,
                                     c->smtp_integer_option_value_table[DATA_RECEIVE_TIME], command_data,
                                     &f.write_buffer, f.smtp_get, f.smtp_status_put);
    try_something(st, f);
    ++f.session_lines_read;
    if (f.tracing()) debug_write_line("Received   : \"%s\"\n", MASK);
}

// After success: the forced sender and the per-user channel from the auxiliary properties,
// then the channel switch; the reason text tells where the session went.
void after_success(session_frame &f, sasl_conn_t *conn, std::string &reason) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    c->smtp_sasl_server_done = 1;
    if (f.state >= initreset) {
        m->mm_log_misc.saslused = true;
        std::string p = stext(m->mm_source_protocol);
        const size_t b = p.find(' ');
        if (b != std::string::npos) p.resize(b);
        m->mm_source_protocol = vtext(p + "A");
    }
    std::string user_channel;
    if (struct propctx *props = sasl_auxprop_getctx(conn); props != nullptr) {
        struct propval vals[3];
        std::memset(vals, 0, sizeof vals);
        static const char *names[] = {"mail", "mailSMTPSubmitChannel", nullptr};
        if (prop_getnames(props, names, vals) >= 0) {
            if (vals[0].values != nullptr && vals[0].values[0] != nullptr)
                m->mm_forced_sender = vtext(std::string(vals[0].values[0]).substr(0, 256));
            if (vals[1].values != nullptr && vals[1].values[0] != nullptr)
                user_channel = std::string(vals[1].values[0]).substr(0, 32);
        }
    }
    const mm_channel *ch = f.access_channel;
    if (ch == nullptr || ch->saslchannel[0] == ' ' || ch->saslchannel[0] == '\0') return;
    mm_channel *found = nullptr;
    if (!user_channel.empty()) {
        if (f.tracing())
            debug_write_line("Attempting channel switch to: %.*s\n", static_cast<int>(user_channel.size()),
                             user_channel.data());
        std::string padded = user_channel;
        padded.resize(32, ' ');
        found = mm_lookup_channel(padded.c_str());
    }
    if (found == nullptr) {
        if (f.tracing()) debug_write_line("Attempting channel switch to: %.32s\n", ch->saslchannel);
        char name[33];
        std::memcpy(name, ch->saslchannel, 32);
        name[32] = '\0';
        found = mm_lookup_channel(name);
    }
    if (found == nullptr) {
        if (f.tracing()) debug_write_line("Channel switch failed\n");
        return;
    }
    if (found != f.access_channel) f.state = initreset;
    f.access_channel = found;
    reason = "Switched to channel " + chan_name(found);
    if (f.tracing()) debug_write_line("Channel switch successful\n");
}

// Runs the exchange; the library's result, CLIENT_CANCEL, or 1 with `reply` set for a decoding failure.
int32_t exchange(session_frame &f, sasl_conn_t *conn, const std::string &mech, const std::string &initial,
                 bool has_initial, std::string &reply) {
    char data[DECODE_ROOM + 1];
    // Decoded responses hold passwords: wiped on every way out, the session's end included.
    struct wipe {
        char *p;
        size_t n;
        ~wipe() { explicit_bzero(p, n); }
    } wiped{data, sizeof data};
    unsigned data_len = 0;
    if (has_initial && initial != "=") {
        // Any result but success is a decoding failure: the library answers an incomplete
        // quantum ("%%%") with SASL_CONTINUE and no data, which must not pass as empty.
        if (sasl_decode64(initial.data(), static_cast<unsigned>(initial.size()), data, DECODE_ROOM, &data_len) !=
            SASL_OK) {
            reply = "501 5.7.0 Cannot decode BASE64.";
            return 1;
        }
        if (data_len > CLIENT_DATA_MAX) data_len = CLIENT_DATA_MAX;
    }
    data[data_len] = '\0';
    if (conn == nullptr) return SASL_BADPARAM; // no SASL connection for this session
    const char *out = nullptr;
    unsigned out_len = 0;
    // Challenges and responses stay out of socket dumps, also when the session ends here.
    struct dump_mask {
        dump_mask() { smtp_mask_dumps(true); }
        ~dump_mask() { smtp_mask_dumps(false); }
    } masked;
    int32_t result = sasl_server_start(conn, mech.c_str(), has_initial ? data : nullptr, has_initial ? data_len : 0,
                                       &out, &out_len);
    while (result == SASL_CONTINUE) {
        if (out_len > CHALLENGE_MAX) try_something(SMTP_CHALLENGE_TOO_LONG, f);
        char encoded[1100];
        unsigned enc_len = 0;
        if (sasl_encode64(out != nullptr ? out : "", out_len, encoded, sizeof encoded, &enc_len) != SASL_OK)
            try_something(SMTP_CHALLENGE_TOO_LONG, f);
        write_challenge(f, "334 " + std::string(encoded, enc_len));
        read_exchange_line(f);
        if (f.line.length > 0 && f.line.body[0] == '*') return CLIENT_CANCEL;
        unsigned n = 0;
        if (sasl_decode64(f.line.body, static_cast<unsigned>(std::max(f.line.length, 0)), data, DECODE_ROOM, &n) !=
            SASL_OK) {
            reply = "501 5.7.0 Cannot decode BASE64";
            return 1;
        }
        if (n > CLIENT_DATA_MAX) n = CLIENT_DATA_MAX;
        data[n] = '\0';
        out = nullptr;
        out_len = 0;
        result = sasl_server_step(conn, data, n, &out, &out_len);
    }
    return result;
}

} // namespace

std::string auth_trace_text(const bigvstring &line) {
    std::string l = stext(line);
    size_t p = l.find_first_not_of(" \t");
    if (p == std::string::npos || l.size() - p < 4 || strncasecmp(l.c_str() + p, "auth", 4) != 0) return l;
    size_t m = l.find_first_not_of(" \t", p + 4);
    if (m == std::string::npos) return l;
    size_t e = m;
    while (e < l.size() && !blank(l[e])) ++e;
    if (l.find_first_not_of(" \t", e) == std::string::npos) return l;
    return l.substr(0, e) + " " + MASK;
}

void auth(session_frame &f) {
    smtp_context *c = f.ctx();
    if (f.state < initreset) early_start(f);
    std::string reason, reply = refusal(f); // may make the session's SASL connection
    auto *conn = reinterpret_cast<sasl_conn_t *>(c->smtp_sasl_server_context);
    std::string mech;
    int32_t result = 0;
    if (reply.empty()) {
        if (c->smtp_tls_done > 0 && conn != nullptr) {
            const sasl_ssf_t ssf = c->smtp_tls_bit_strength;
            sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
            if (c->smtp_external_user.length > 0) {
                const std::string user = stext(c->smtp_external_user);
                sasl_setprop(conn, SASL_AUTH_EXTERNAL, user.c_str());
            }
        }
        const std::string l = stext(f.line);
        size_t p = std::min<size_t>(4, l.size());
        while (p < l.size() && blank(l[p])) ++p;
        size_t e = p;
        while (e < l.size() && !blank(l[e])) ++e;
        mech = l.substr(p, std::min<size_t>(e - p, 255));
        while (e < l.size() && blank(l[e])) ++e;
        const bool has_initial = e < l.size();
        const std::string initial = has_initial ? l.substr(e) : std::string();
        result = exchange(f, conn, mech, initial, has_initial, reply);
        if (reply.empty()) {
            const auth_outcome o = auth_outcome_of(result, mech);
            reason = o.reason;
            reply = o.reply;
            if (result != SASL_OK && result != CLIENT_CANCEL) {
                if (const char *d = saslglue_errdetail(conn, result); d != nullptr) reply += std::string(" (") + d + ")";
                reply += ".";
            }
            if (result == SASL_OK) after_success(f, conn, reason);
        }
    }
    bool disconnect = false;
    if (reply[0] != '2' && reply[0] != '3') {
        const int32_t limit = f.access_channel != nullptr ? f.access_channel->disconnectbadauthlimit : SMTP_NO_LIMIT;
        if (c->smtp_session_bad_auth++ >= limit) {
            reply += " (bad authentication limit reached; disconnecting)";
            disconnect = true;
        }
    }
    if ((c->smtp_log_connection & LOG_AUTH_RECORD) != 0) {
        vstring user{}, stamp{}, why = vtext(reason), rv = vtext(reply), dummy{};
        const void *name = nullptr;
        if (conn != nullptr && sasl_getprop(conn, SASL_USERNAME, &name) == SASL_OK && name != nullptr)
            user = vtext(static_cast<const char *>(name));
        log_connection_info('U', f.access_channel != nullptr ? f.access_channel->chancode : "", false, true,
                            &c->smtp_transportinfo, &c->smtp_applicationinfo, &stamp, &why, &user, &rv, &dummy);
    }
    if (f.verbosity > verb_none) write_reply(f, reply, status_flush);
    if (disconnect) {
        c->smtp_disconnect_reason = vtext(reply.substr(0, 256));
        error_exit(f, SMTP_DISCONNECT_LIMIT);
    }
}

} // namespace smtp_server
