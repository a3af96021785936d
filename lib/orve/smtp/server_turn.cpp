/* server_turn.cpp - the server commands that ask for queued mail: ETRN (extended_turn) starts
 * delivery of a channel's queue, or of a domain's messages, through the delivery jobs; TURN
 * (turn) reverses the roles on the open connection and delivers the channel's queue over it.
 *
 * etrn_argument(line): the text from the line's sixth character, at most 256 characters,
 *   blanks trimmed and inner runs folded.
 * ETRN: "#name" names a channel; any other argument is a domain, rewritten as "user@domain"
 *   ("user@domain" for "@domain", which also asks for the subdomains: filter "@*domain"). The
 *   mapping ETRN_ACCESS may refuse (N, F), answer without starting anything (S) or replace the
 *   channel and the filter (D). Delivery starts by a job-controller wake-up (queue cache mode
 *   other than 2) or request (mode 2); a start writes an 'I' connection record. The session
 *   goes on; ETRN_s beyond ALLOW_ETRNS_PER_SESSION are refused.
 * TURN: only after HELO/EHLO, outside a transaction, on a channel that allows incoming TURN,
 *   and only after a successful AUTH (whatever the channel's SASL settings: TURN hands the
 *   channel's whole queue to the other side, so the other side must prove who it is). After
 *   "250 2.3.0 TURN accepted; waiting for greeting." the client engine delivers the queue over
 *   the connection (do-nothing open, close and MX routines), then QUIT ends the session with 9
 *   (a QUIT that cannot be written ends it with the write's failure instead).
 */
#include "smtp/server_frame.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/vstring.h"
#include "log/connection.h"
#include "os/queuecache.h"
#include "os/trace.h"
#include "net/jbc.h"
#include "queue/qu_context.h"
#include "rewrite/driver.h"
#include "rewrite/hostlookup.h"
#include "rewrite/mapping.h"
#include "rewrite/reverse.h"
#include "smtp/client.h"
#include "submit/context.h"

#include <orve/os_environment.h>
#include <orve/qova_err.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace smtp_server {

namespace {

// The after-time and queue entry ETRN's wake-up runs under.
constexpr int ETRN_QUEUE_INDEX = 4;

std::string chan_to_blank(const mm_channel *ch) {
    std::string n(ch->chancode, strnlen(ch->chancode, 32));
    const size_t blank = n.find(' ');
    if (blank != std::string::npos) n.resize(blank);
    return n;
}

bool has_flag(const mm_char_set &flags, const char *letters) {
    for (const char *p = letters; *p != '\0'; ++p)
        if (mm_char_set_has(flags, static_cast<unsigned char>(*p))) return true;
    return false;
}

// Starts delivery of channel ch for the filter; true when the job controller took it.
bool start_delivery(mm_channel *ch, const std::string &domain) {
    if (os_environment.queue_cache_mode != 2) {
        vstring queue{}, start_id{};
        if (ch->queue[ETRN_QUEUE_INDEX] > 0) mm_get_pool_string(&queue, ch->queue[ETRN_QUEUE_INDEX]);
        vstring filter = vtext(domain);
        char start_time[24];
        std::memset(start_time, ' ', 23);
        start_time[23] = '\0';
        char name[33];
        std::memcpy(name, ch->chancode, 32);
        name[32] = '\0';
        const int r = os_wake_deliver(name, &queue, &ch->afters[ETRN_QUEUE_INDEX], false, 1,
                                      1000 * ch->pendingignore + 1, ch->immediate + 1, 1000 * ch->queuepriority + 999,
                                      start_time, &start_id, &filter);
        return (r & 1) != 0;
    }
    const std::string name = chan_name(ch);
    int r;
    if (domain.empty() || (domain.size() > 1 && domain[1] == '*')) {
        r = FAT_SubmitMaster(name.data(), static_cast<int>(name.size()), FAT_DELAY, domain.data(),
                             static_cast<int>(domain.size()));
    } else {
        const std::string host = ch->multiplicity != 2 ? std::string(" ") : domain.substr(1);
        r = FAT_RescheduleHost(name.data(), static_cast<int>(name.size()), host.data(), static_cast<int>(host.size()),
                               0);
    }
    return r == ORVE__OK;
}

// Reads one whole reply (all its lines) of the client-turned-server.
void check_turn_reply(session_frame &f) {
    smtp_context *c = f.ctx();
    vstring line{};
    for (;;) {
        const int32_t st = smtp_read(c, &line, &f.read_buffer, &f.read_index,
                                     c->smtp_integer_option_value_table[STATUS_RECEIVE_TIME], status_data,
                                     &f.write_buffer, f.smtp_get, f.smtp_status_put);
        if (smtp_failed(st)) line.length = 0;
        while (line.length < 4) line.body[line.length++] = ' ';
        if (line.body[3] == ' ') break;
    }
    if (f.tracing()) debug_write_line("Got status : \"%.*s\"\n", line.length, line.body);
}

} // namespace

std::string etrn_argument(const std::string &line) {
    if (line.size() <= 5) return {};
    vstring raw = vtext(line.substr(5, 256)), out{};
    compress_blanks(&raw, &out);
    return stext(out);
}

void extended_turn(session_frame &f) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    const mm_channel *session = f.access_channel;
    const std::string arg = etrn_argument(stext(f.line));
    std::string reply;
    auto send = [&]() {
        if (f.verbosity > verb_none) write_reply(f, reply, status_flush);
    };
    if (session != nullptr && session->opertype == 1) {
        reply = "503 5.5.1 ETRN not allowed on submisssion port.";
    } else if (session != nullptr && session->etrn == mm_disable_etrn) {
        reply = "503 5.5.1 ETRN has been disabled.";
    } else if (arg.empty()) {
        reply = "550 5.5.4 System name parameter is missing.";
    } else if (++c->smtp_etrn_count > c->smtp_integer_option_value_table[ALLOW_ETRNS_PER_SESSION]) {
        reply = "550 5.7.1 ETRN session limit reached.";
    }
    if (!reply.empty()) return send();

    mm_channel *target = nullptr;
    std::string domain;
    if (arg[0] == '#') {
        std::string name = arg.substr(1, 32);
        for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        name.resize(32, ' ');
        if (f.tracing()) debug_write_line("Mapping turn to channel: Finding channel \"%.32s\"\n", name.c_str());
        target = mm_lookup_channel(name.c_str());
    } else {
        const std::string address = (arg[0] == '@' ? "user" : "user@") + arg;
        if (f.tracing())
            debug_write_line("Mapping turn to channel: Rewriting \"%.*s\"\n", static_cast<int>(address.size()),
                             address.data());
        vstring addr = vtext(address), name{}, mbox{}, r1{}, r2{};
        target = mmc_parse_address(m, &addr, &name, &mbox, &r1, &r2, true, false, 0, 0);
        if (arg[0] == '@')
            domain = "@*" + arg.substr(1);
        else
            domain = (os_environment.queue_cache_mode == 2 ? "@" : "") + stext(m->mm_host);
    }
    if (mm_master_table != nullptr && orve::reverse::mapping_present(*mm_master_table, mm_master_table->etrn_access_map_index)) {
        const std::string probe = stext(c->smtp_transportinfo) + "|" + stext(c->smtp_applicationinfo) + "|" +
                                  (target != nullptr ? chan_name(target) : std::string()) + "|" + domain + "|" + arg;
        bigvstring in;
        biginitstring(&in, probe.data(), static_cast<int32_t>(std::min<size_t>(probe.size(), bigvstring::capacity)));
        vstring out{};
        mm_char_set flags{};
        mmc_apply_mapping(m, &in, mm_master_table->etrn_access_map_index, &out, &flags);
        if (mm_char_set_has(flags, 0)) {
            const std::string text = stext(out);
            if (has_flag(flags, "NnFf")) {
                reply = "459 4.5.0 " + (text.empty() ? std::string("Cannot start delivery on channel - access denied") : text);
                return send();
            }
            if (has_flag(flags, "Ss")) {
                reply = "250 2.0.0 " + (text.empty() ? std::string("Delivery started") : text);
                return send();
            }
            if (has_flag(flags, "Dd")) {
                const size_t bar = text.find('|');
                const std::string first = text.substr(0, bar);
                const std::string second = bar == std::string::npos ? std::string() : text.substr(bar + 1);
                if (!first.empty()) {
                    std::string name = first.substr(0, 32);
                    name.resize(32, ' ');
                    target = mm_lookup_channel(name.c_str());
                }
                if (!second.empty()) domain = second;
            }
        }
    }
    bool accepted = target != nullptr;
    if (accepted) {
        const std::string name = chan_name(target);
        const char *refusal = nullptr;
        switch (target->etrn) {
        case mm_default_etrn:
            if (target->smtp == 0) refusal = "  Rewrite succeeded but matched non-SMTP channel %.*s\n";
            break;
        case mm_block_etrn:
        case mm_disable_etrn: refusal = "  Rewrite succeeded but ETRN blocked on channel %.*s\n"; break;
        case mm_domain_etrn:
            if (domain.empty()) refusal = "  Rewrite succeeded but non-domain blocked on channel %.*s\n";
            break;
        default: break;
        }
        if (refusal != nullptr) {
            if (f.tracing()) debug_write_line(refusal, static_cast<int>(name.size()), name.data());
            accepted = false;
        }
    }
    if (!accepted) {
        reply = "459 4.5.2 Cannot resolve name to SMTP channel.";
        return send();
    }
    const std::string name = chan_name(target);
    if (f.tracing())
        debug_write_line("  Rewrite succeeded, starting delivery on channel: %.*s\n", static_cast<int>(name.size()),
                         name.data());
    if (start_delivery(target, domain)) {
        if (c->smtp_transportinfo.length > 0) {
            vstring stamp{}, id = vtext(arg), user{}, diag = vtext(stext(f.line).substr(0, 256)), dummy{};
            if (!log_connection_info('I', target->chancode, false, (c->smtp_log_connection & 4) != 0,
                                     &c->smtp_transportinfo, &c->smtp_applicationinfo, &stamp, &id, &user, &diag,
                                     &dummy) &&
                f.tracing())
                debug_write_line("Cannot make open connection log entry\n");
        }
        reply = "250 2.0.0 Delivery started on channel";
    } else {
        reply = os_environment.queue_cache_mode != 2
                    ? "458 4.5.0 Cannot start delivery on channel - attempt to start delivery failed"
                    : "458 4.5.0 Cannot start delivery on channel - job controller submission failed";
    }
    if (target->etrn == mm_allow_etrn) reply += " " + chan_to_blank(target);
    reply += '.';
    send();
}

bool turn(session_frame &f) {
    if (f.verbosity == verb_none) return true;
    smtp_context *c = f.ctx();
    mm_channel *ch = f.access_channel;
    if (f.tracing()) debug_write_line("TURN requested on channel %.32s\n", ch != nullptr ? ch->chancode : "");
    std::string reply;
    if (f.state < initreset)
        reply = "503 5.5.0 No HELO/EHLO command has been given.";
    else if (f.state == submitting)
        reply = "503 5.5.0 Transaction already active.";
    else if (ch == nullptr || (ch->turn != turn_in && ch->turn != turn_both))
        reply = "502 5.7.1 TURN unauthorized from here.";
    else if (c->smtp_sasl_server_done == 0)
        reply = "530 5.7.0 AUTH not done prior to TURN.";
    else if (c->smtp_tls_done <= 0 && (ch->tls & MM_TLS_SERVER_MUST) != 0)
        reply = "530 5.7.0 STARTTLS not done prior to TURN.";
    else
        reply = "250 2.3.0 TURN accepted; waiting for greeting.";
    // An acceptance always goes out at once: the other side answers it with its greeting.
    write_reply(f, reply, reply[0] == '2' ? status_flush : f.status_flush_type);
    if (reply[0] != '2') return true;

    c->smtp_open_connection.length = -1;
    c->smtp_actual_connection.length = -1;
    f.mmc()->mm_forced_sender.length = 0;
    const bool debug = ch->master_debug != 0;
    // A message left for later stays in the queue: the second "try again" for the same file
    // ends the run instead of offering it forever.
    std::string deferred;
    for (;;) {
        quc_deinit(&c->smtp_quc_context, ch->chancode);
        vstring filename{};
        mm_channel *channel = ch;
        const int32_t r = smtpc_dequeue(f.context, &f.scontext, &channel, &filename, false, 0, true, false,
                                        smtp_getmx_dummy, smtp_open_dummy, smtp_close_dummy, f.smtp_get,
                                        f.smtp_status_put);
        c = f.ctx();
        if (debug && r != SMTP_NOOP) {
            if (smtp_failed(r)) {
                rp_bufstruct b{};
                mmc_rrply(f.mmc(), &b);
                debug_write_line("SMTP routine failure on file: \"%.*s\"\n", filename.length, filename.body);
                debug_write_line("Recorded error \"%.*s\"\n", b.rp_line.length, b.rp_line.body);
            } else {
                debug_write_line("Successful delivery of file: \"%.*s\"\n", filename.length, filename.body);
            }
        }
        if (smtp_failed(r) && (r & 0xff) != SMTP_AGAIN) break;
        if ((r & 0xff) == SMTP_AGAIN) {
            if (stext(filename) == deferred) break;
            deferred = stext(filename);
        }
    }
    if (c->smtp_quc_context != nullptr && c->smtp_quc_context->qu_cache_context != nullptr) {
        os_close_queue_cache(c->smtp_quc_context->qu_cache_context);
        std::free(c->smtp_quc_context->qu_cache_context);
        c->smtp_quc_context->qu_cache_context = nullptr;
    }
    if (c->smtp_open_connection.length == -1) check_turn_reply(f);
    bigvstring quit;
    biginitstring(&quit, "QUIT", 4);
    int32_t len = quit.length;
    try_something(big_smtp_write(c, quit.body, &len, command_flush, f.tracing() ? 1 : 0, &f.write_buffer,
                                 c->smtp_integer_option_value_table[COMMAND_TRANSMIT_TIME], f.smtp_status_put,
                                 &f.write_done),
                  f);
    check_turn_reply(f);
    return false;
}

} // namespace smtp_server
