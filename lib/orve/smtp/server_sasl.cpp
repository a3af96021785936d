/* server_sasl.cpp - the server session's SASL set-up (check_auth), the AUTH lines of the EHLO
 * list and the release of the session's SASL connection (see server_frame.h).
 *
 * check_auth runs once per session, from the first greeting, MAIL or AUTH that needs it. The
 * mapping PORT_ACCESS, applied to the transport text, may choose the SASL ruleset and realm
 * and, with LOG_CONNECTION bit 16, add a text to the application description. A failed set-up
 * counts only on a channel that requires SASL (the callers answer 421; batch mode ends the
 * session with 210) and is then tried again by the next caller; elsewhere the session goes on
 * without a SASL connection.
 */
#include "smtp/server_frame.h"

#include "sasl/sasl_glue.h"
#include "config/master.h"
#include "os/trace.h"
#include "platform/wraprequest.h"
#include "rewrite/mapping.h"
#include "rewrite/reverse.h"

#include <sasl/sasl.h>

#include <cstring>
#include <vector>

namespace smtp_server {

namespace {

// The auxiliary properties every connection asks for; AUTH reads them after success.
const char *auth_properties[] = {"mail", "mailSMTPSubmitChannel", nullptr};

constexpr int32_t SMTP_PROTOCOL_ERROR = 210;
constexpr int32_t LOG_PORT_ACCESS_ADDITION = 16;

std::vector<std::string> bar_elements(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t bar = s.find('|', start);
        out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

} // namespace

int32_t check_auth(session_frame &f) {
    if (f.auth_checked != 0) return 0;
    smtp_context *c = f.ctx();
    const mm_channel *ch = f.access_channel;
    const bool may = ch != nullptr && (ch->sasl & MM_SASL_SERVER_MAY) != 0;
    const bool must = ch != nullptr && (ch->sasl & MM_SASL_SERVER_MUST) != 0;
    std::string ruleset, realm;
    if ((c->smtp_log_connection & LOG_PORT_ACCESS_ADDITION) != 0 || may) {
        // An absent mapping still has a handle (a negative cache entry): ask whether it exists.
        if (c->smtp_transportinfo.length > 0 && mm_master_table != nullptr &&
            orve::reverse::mapping_present(*mm_master_table, mm_master_table->port_access_map_index)) {
            if (f.tracing())
                debug_write_line("Applying PORT_ACCESS mapping to \"%.*s\"\n", c->smtp_transportinfo.length,
                                 c->smtp_transportinfo.body);
            bigvstring in;
            biginitstring(&in, c->smtp_transportinfo.body, c->smtp_transportinfo.length);
            vstring out{};
            mm_char_set flags{};
            mm_char_set_add(flags, 'S');
            mmc_apply_mapping(f.mmc(), &in, mm_master_table->port_access_map_index, &out, &flags);
            if (mm_char_set_has(flags, 0)) {
                if (f.tracing()) debug_write_line("PORT_ACCESS result: %.*s\n", out.length, out.body);
                auto has = [&](char x) { return mm_char_set_has(flags, static_cast<unsigned char>(x)); };
                const bool refusal = has('n') || has('N') || has('f') || has('F');
                const size_t k = has('<') || (has('>') && refusal) ? 1 : 0;
                const std::vector<std::string> e = bar_elements(stext(out));
                if ((c->smtp_log_connection & LOG_PORT_ACCESS_ADDITION) != 0 && e.size() > k + 2) {
                    if (f.tracing())
                        debug_write_line("Addition to application info: %.*s\n", static_cast<int>(e[k + 2].size()),
                                         e[k + 2].data());
                    c->smtp_applicationinfo = vtext(stext(c->smtp_applicationinfo) + "/" + e[k + 2]);
                }
                if (e.size() > k) ruleset = e[k];
                if (e.size() > k + 1) realm = e[k + 1];
            }
        }
    }
    if (may) {
        if (f.tracing())
            debug_write_line("Creating SASL context for service \"smtp\" and ruleset \"%.*s\"\n",
                             static_cast<int>(ruleset.size()), ruleset.data());
        WrapRequest *wr = nullptr;
        if (c->smtp_sd != 0) {
            wr = &c->sasl_server_wraprequest;
            WrapRequest_Cleanup(wr);
            WrapRequest_FromTransportInfo(wr, c->smtp_transportinfo.body, c->smtp_transportinfo.length);
            wr->s = c->smtp_sd;
            std::snprintf(wr->szService, sizeof wr->szService, "smtp");
        }
        int st = qova_sasl_new(lmtp_channel(ch) ? "lmtp" : "smtp", ruleset.empty() ? nullptr : ruleset.c_str(),
                               nullptr, realm.empty() ? nullptr : realm.c_str(), static_cast<int>(realm.size()), 0, 3,
                               wr, reinterpret_cast<sasl_conn_t **>(&c->smtp_sasl_server_context));
        if (f.tracing()) debug_write_line("SASL context creation returned status = %d\n", st);
        if (st == SASL_OK)
            st = sasl_auxprop_request(reinterpret_cast<sasl_conn_t *>(c->smtp_sasl_server_context), auth_properties);
        if (st != SASL_OK && c->smtp_sasl_server_context == nullptr && wr != nullptr) WrapRequest_Cleanup(wr);
        if (st != SASL_OK && must) {
            if (f.batch_mode) try_something(SMTP_PROTOCOL_ERROR, f);
            // Not remembered: a channel that requires SASL must not let a second greeting
            // through a set-up that failed for the first one.
            return st;
        }
    }
    f.auth_checked = 1;
    return 0;
}

void auth_extension_lines(session_frame &f) {
    smtp_context *c = f.ctx();
    auto *conn = reinterpret_cast<sasl_conn_t *>(c->smtp_sasl_server_context);
    if (conn == nullptr) return;
    if (f.tracing()) debug_write_line("Listing available SASL mechanisms\n");
    if (c->smtp_tls_done > 0) {
        const sasl_ssf_t ssf = c->smtp_tls_bit_strength;
        sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
        if (c->smtp_external_user.length > 0) {
            const std::string user = stext(c->smtp_external_user);
            sasl_setprop(conn, SASL_AUTH_EXTERNAL, user.c_str());
        }
    }
    const char *list = nullptr;
    unsigned len = 0;
    int count = 0;
    const int r = sasl_listmech(conn, nullptr, "250-AUTH ", " ", "", &list, &len, &count);
    if (f.tracing()) debug_write_line("SASL mechanism list status = %d\n", r);
    if (r != SASL_OK || list == nullptr) return;
    // The list is not cut at 256 characters: a cut mechanism name would be offered wrongly.
    const std::string line(list, len);
    write_reply(f, line, no_flush);
    if (line.find(" LOGIN") != std::string::npos) write_reply(f, "250-AUTH=LOGIN", no_flush);
}

void sasl_session_end(session_frame &f) {
    smtp_context *c = f.ctx();
    if (c->smtp_sasl_server_context == nullptr) return;
    if (f.tracing()) debug_write_line("Shutting down SASL server context\n");
    if (c->smtp_sd != 0) WrapRequest_Cleanup(&c->sasl_server_wraprequest);
    qova_sasl_dispose(reinterpret_cast<sasl_conn_t **>(&c->smtp_sasl_server_context));
}

} // namespace smtp_server
