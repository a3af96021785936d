/* client_auth.cpp - the client's SASL authentication: the SASL client connection of a session
 * (the default of smtpc_sasl_client_new_routine) and the AUTH exchange after EHLO
 * (smtpc_authenticate, see client_delivery.h).
 *
 * The exchange takes the mechanisms that the server lists after AUTH in its EHLO reply; the
 * SASL library picks the best one it has that the security properties allow. Credentials are
 * the channel options SASL_USERNAME and SASL_PASSWORD (the authorization identity is the same
 * as the authentication identity); without a user name no AUTH is sent. The connection is made
 * with prompts for them (interactions), which the exchange answers from the context.
 *
 * Security: no anonymous mechanisms; mechanisms that send the password in the clear (PLAIN,
 * LOGIN) only over TLS, whose key strength is given to the library as the external strength.
 * No SASL security layer is negotiated (the stream is never wrapped). Socket dumps are masked
 * while the exchange runs, and no trace shows a challenge or a response.
 *
 * Results: success sets smtp_sasl_client_done and smtp_auth_done 1 and the message log flag
 * saslused. A refusal, no usable mechanism, a response that does not fit a command line
 * (1022 characters) or a failing mechanism leave smtp_sasl_client_done 0 and smtp_auth_done -1:
 * the connection does not try again; the requirement check of the session set-up then decides.
 * A reply that cannot be read leaves through smtp_error ("; accumulated AUTH response
 * expected"). At most SMTPC_AUTH_ROUNDS challenges are answered.
 */
#include "smtp/client_delivery.h"

#include "sasl/sasl_glue.h"
#include "config/channel.h"
#include "core/vstring.h"
#include "net/wqx_tls.h"
#include "os/options.h"
#include "os/trace.h"
#include "queue/qu_context.h"

#include <sasl/sasl.h>
#include <sasl/saslutil.h>

#include <cstring>
#include <mutex>

namespace {

constexpr int SMTPC_AUTH_ROUNDS = 16;

// The questions the exchange answers through interactions. A connection without them has no
// usable mechanism, since the library then finds no way to ask for the credentials.
sasl_callback_t prompts[] = {{SASL_CB_USER, nullptr, nullptr},
                             {SASL_CB_AUTHNAME, nullptr, nullptr},
                             {SASL_CB_PASS, nullptr, nullptr},
                             {SASL_CB_GETREALM, nullptr, nullptr},
                             {SASL_CB_LIST_END, nullptr, nullptr}};

// The SASL client side is started at the first connection unless the program did it: under a
// lock, since channel programs run their deliveries on several threads.
std::mutex client_start_mutex;

int sasl_client_connection(const char *service, const char *host, sasl_conn **conn) {
    int r;
    {
        const std::lock_guard<std::mutex> hold(client_start_mutex);
        r = qova_sasl_client_init();
    }
    if (r != SASL_OK) return r;
    return sasl_client_new(service, host, nullptr, nullptr, prompts, 0, conn);
}

void trace(smtpc_frame *f, const char *fmt, auto... args) {
    if (f->dequeue_debug) debug_write_line(fmt, args...);
}

// The credentials as NUL-terminated texts, alive while the library may read them; the
// password is wiped at the end.
struct credentials {
    char user[257] = {};
    char password[257] = {};
    explicit credentials(const smtp_context *c) {
        std::memcpy(user, c->smtp_sasl_username.body, static_cast<size_t>(orve::cs_len(&c->smtp_sasl_username)));
        std::memcpy(password, c->smtp_sasl_password.body,
                    static_cast<size_t>(orve::cs_len(&c->smtp_sasl_password)));
    }
    ~credentials() { explicit_bzero(password, sizeof password); }
    credentials(const credentials &) = delete;
    credentials &operator=(const credentials &) = delete;
};

// Answers the library's questions; false for one that the client cannot answer.
bool answer(sasl_interact_t *list, const credentials &cr) {
    for (sasl_interact_t *i = list; i != nullptr && i->id != SASL_CB_LIST_END; ++i) {
        const char *value;
        switch (i->id) {
        case SASL_CB_AUTHNAME: value = cr.user; break;
        case SASL_CB_PASS: value = cr.password; break;
        case SASL_CB_USER: value = ""; break; // authorize as the authenticated identity
        case SASL_CB_GETREALM: value = i->defresult != nullptr ? i->defresult : ""; break;
        default: return false;
        }
        i->result = value;
        i->len = static_cast<unsigned>(std::strlen(value));
    }
    return true;
}

struct dump_mask {
    dump_mask() { smtp_mask_dumps(true); }
    ~dump_mask() { smtp_mask_dumps(false); }
    dump_mask(const dump_mask &) = delete;
    dump_mask &operator=(const dump_mask &) = delete;
};

// Appends the base64 form of the bytes (an empty response as "=" when `equals_if_empty`);
// false when it does not fit the line.
bool append_base64(bigvstring *line, const char *data, unsigned len, bool equals_if_empty) {
    if (len == 0) {
        if (equals_if_empty) bigcatchar(line, '=');
        return true;
    }
    char out[1024];
    unsigned n = 0;
    if (sasl_encode64(data, len, out, sizeof out, &n) != SASL_OK) return false;
    if (line->length + static_cast<int32_t>(n) > 1022) return false;
    std::memcpy(line->body + line->length, out, n);
    line->length += static_cast<int32_t>(n);
    return true;
}

void send_line(smtpc_frame *f, bigvstring *line) {
    smtp_context *c = *f->context;
    int32_t len = line->length;
    try_smtp(f, big_smtp_write(c, line->body, &len, command_flush, 0, &c->smtp_write_buffer,
                               c->smtp_integer_option_value_table[COMMAND_TRANSMIT_TIME], f->smtp_put,
                               &c->smtp_write_done));
    c->smtp_write_done = 0;
}

} // namespace

smtpc_sasl_client_new_type smtpc_sasl_client_new_routine = sasl_client_connection;

void smtpc_authenticate(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = *f->context;
    sasl_conn *conn = c->smtp_sasl_client_context;
    if (conn == nullptr || c->smtp_auth_done != 0) return;
    c->smtp_auth_done = -1; // tried on this connection, whatever follows
    vstring key{}, offered{};
    initstrings(&key, "AUTH");
    if (!get_option_string(&c->smtp_ehlo_options, &key, &offered) || offered.length <= 0) {
        trace(f, "No AUTH mechanisms offered\n");
        return;
    }
    if (c->smtp_sasl_username.length <= 0) {
        trace(f, "No SASL user name set; no authentication\n");
        return;
    }
    char mechanisms[257];
    const int32_t mlen = orve::cs_len(&offered);
    std::memcpy(mechanisms, offered.body, static_cast<size_t>(mlen));
    mechanisms[mlen] = '\0';

    const bool tls = c->smtp_tls_done > 0;
    sasl_security_properties_t props{};
    props.security_flags = SASL_SEC_NOANONYMOUS | (tls ? 0 : SASL_SEC_NOPLAINTEXT);
    props.min_ssf = 0;
    props.max_ssf = 0; // no security layer: the stream is never wrapped
    props.maxbufsize = 0;
    sasl_setprop(conn, SASL_SEC_PROPS, &props);
    if (tls) {
        const int bits = wqx_tls_bit_strength(c->smtp_sd);
        const sasl_ssf_t ssf = bits > 0 ? static_cast<sasl_ssf_t>(bits) : 1;
        sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
    }

    const credentials cr(c);
    const dump_mask masked;
    sasl_interact_t *interact = nullptr;
    const char *out = nullptr;
    unsigned outlen = 0;
    const char *mech = nullptr;
    int r;
    do {
        r = sasl_client_start(conn, mechanisms, &interact, &out, &outlen, &mech);
    } while (r == SASL_INTERACT && answer(interact, cr));
    if (r != SASL_OK && r != SASL_CONTINUE) {
        trace(f, "No usable SASL mechanism among \"%s\": %s\n", mechanisms, sasl_errdetail(conn));
        return;
    }
    bigvstring line{};
    biginitstrings(&line, "AUTH ");
    bigcatvstrings(&line, mech);
    if (out != nullptr) {
        bigcatchar(&line, ' ');
        if (!append_base64(&line, out, outlen, true)) {
            trace(f, "SASL initial response too long\n");
            return;
        }
    }
    trace(f, "Authenticating with %s\n", mech);
    send_line(f, &line);
    bigvstring challenge{};
    for (int round = 0;; ++round) {
        char code = '\0';
        smtpc_accumulate_reply(f, true, false, &challenge, &code);
        if (code == '2') break;
        if (code != '3') {
            trace(f, "AUTH %s refused\n", mech);
            return;
        }
        char in[1024];
        unsigned inlen = 0;
        bool ok = round < SMTPC_AUTH_ROUNDS &&
                  sasl_decode64(challenge.body, static_cast<unsigned>(orve::cs_len(&challenge)), in, sizeof in,
                                &inlen) == SASL_OK;
        if (ok) {
            do {
                r = sasl_client_step(conn, in, inlen, &interact, &out, &outlen);
            } while (r == SASL_INTERACT && answer(interact, cr));
            line.length = 0;
            ok = (r == SASL_OK || r == SASL_CONTINUE) && append_base64(&line, out, outlen, false);
        }
        if (!ok) {
            // Cancelled: the server answers the "*" with a refusal, which is read and dropped.
            trace(f, "Cancelling the AUTH %s exchange\n", mech);
            biginitstrings(&line, "*");
            send_line(f, &line);
            smtpc_accumulate_reply(f, true, false, &challenge, &code);
            return;
        }
        send_line(f, &line);
    }
    trace(f, "Authenticated with %s\n", mech);
    c->smtp_sasl_client_done = 1;
    c->smtp_auth_done = 1;
    if (c->smtp_quc_context != nullptr) c->smtp_quc_context->qu_log_misc.saslused = true;
}
