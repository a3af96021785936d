/* server_starttls.cpp - STARTTLS (and STLS) of the server session.
 *
 *   starttls(f)   refuses in this order: no socket or no maytls on the access channel (533),
 *                 TLS library not ready (454), TLS already on (503), TLS refused for the
 *                 session (503), after AUTH (503), in a transaction (503), before HELO/EHLO
 *                 (503). Else "220 2.5.0 Go ahead with TLS negotiation." with the status flush
 *                 and the server handshake (wqx_tls_accept); a failed handshake ends the
 *                 session at once without a reply, as a normal end (result 9, like a
 *                 client that dropped the connection). Under TLS: "/TLS-<bits>-<cipher>" joins the
 *                 application text, smtp_external_user names the client certificate's user
 *                 (certificate mapping), and the access channel's tlsswitchchannel applies.
 *
 * Decisions: what the client sent in the clear behind STARTTLS is thrown away before the
 * handshake (the read buffer and the line-end state), so that it can never run as if it had
 * come under TLS. After the handshake the session is back in initreset: the client's next
 * EHLO is taken in full, as a new greeting (nothing said in the clear is kept).
 */
#include "smtp/server_frame.h"

#include "config/channel.h"
#include "net/wqx_tls.h"
#include "os/trace.h"
#include "platform/certmap.h"
#include "rewrite/hostlookup.h"
#include "submit/context.h"

#include <cstdlib>
#include <cstring>

namespace smtp_server {

void smtp_tls_peer(smtp_context *c) {
    if (X509 *cert = wqx_tls_get_certificate(c->smtp_sd); cert != nullptr) {
        char *uid = nullptr;
        if (certmap_certtouid(nullptr, nullptr, nullptr, cert, &uid, nullptr) == 0 && uid != nullptr && uid[0] != '\0')
            initstrings(&c->smtp_external_user, uid);
        certmap_freeuid(uid);
    }
    c->smtp_tls_bit_strength = static_cast<uint32_t>(wqx_tls_bit_strength(c->smtp_sd));
}

bool starttls(session_frame &f) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    const mm_channel *ch = f.access_channel;
    std::string reply;
    if (c->smtp_sd == -1 || ch == nullptr || (ch->tls & MM_TLS_SERVER_MAY) == 0)
        reply = "533 5.7.1 STARTTLS command is not enabled.";
    else if (c->smtp_tls_context != 0)
        reply = "454 4.7.1 TLS library initialization failure.";
    else if (c->smtp_tls_done > 0)
        reply = "503 5.7.0 TLS already in use.";
    else if (c->smtp_tls_done < 0)
        reply = "503 5.7.0 TLS has been disabled.";
    else if (c->smtp_sasl_server_done != 0)
        reply = "503 5.7.0 AUTH command already issued.";
    else if (f.state == submitting)
        reply = "503 5.7.1 Mail transaction already in progress.";
    else if (f.state < initreset)
        reply = "503 5.7.1 Must do EHLO/HELO before STARTTLS.";
    if (!reply.empty()) {
        if (f.verbosity > verb_none) write_reply(f, reply, status_flush);
        return true;
    }

    write_reply(f, "220 2.5.0 Go ahead with TLS negotiation.", status_flush);
    // Plain text pipelined behind the command is not part of the TLS session.
    f.read_buffer.length = 0;
    f.read_index = 1;
    c->smtp_waste_lf = 0;
    if (c->smtp_channel == nullptr || (c->smtp_channel->tls & MM_TLS_SERVER_MUST) == 0 ||
        (c->smtp_tls_ignore_bad_cert & 1) != 0)
        wqx_tls_set_ignore_bad_cert(c->smtp_sd, 1);
    const int rc = wqx_tls_accept(c->smtp_sd);
    if (rc != 0) {
        // The client is gone as far as this session is concerned, as after a dropped
        // connection: the session ends as a normal end does, and the code goes to the trace.
        if (f.tracing()) debug_write_line("STARTTLS failed with error %d; aborting connection\n", rc);
        return false;
    }
    if (f.tracing()) debug_write_line("TLS negotiation accepted\n");
    smtp_add_cipher(c);
    c->smtp_tls_done = 1;
    if (f.state >= initreset && m != nullptr) {
        m->mm_log_misc.tlsused = true;
        std::string p = stext(m->mm_source_protocol);
        const size_t blank = p.find(' ');
        if (blank != std::string::npos) p.resize(blank);
        m->mm_source_protocol = vtext(p + "S");
    }
    smtp_tls_peer(c);
    // What the client said in the clear is not trusted: the next HELO or EHLO starts afresh.
    if (f.state > initreset) f.state = initreset;
    if (ch->tlschannel[0] != ' ' && ch->tlschannel[0] != '\0') {
        if (f.tracing()) debug_write_line("Attempting channel switch to: %.32s\n", ch->tlschannel);
        mm_channel *target = mm_lookup_channel(ch->tlschannel);
        if (target != nullptr) {
            if (target != f.access_channel) {
                f.state = initreset;
                if (c->smtp_sasl_server_context == nullptr) f.auth_checked = 0;
            }
            f.access_channel = target;
            if (f.tracing()) debug_write_line("Channel switch successful\n");
        } else if (f.tracing()) {
            debug_write_line("Channel switch failed\n");
        }
    }
    return true;
}

} // namespace smtp_server
