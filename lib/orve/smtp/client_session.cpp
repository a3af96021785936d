/* client_session.cpp - the client's session: the reply checks that decide how a session goes
 * on (check_ehlo, check_starttls, check_may_bounce) and the set-up of a session for one
 * message (smtpc_session_setup): reuse with RSET, or the host status cache, the MX list, the
 * connection attempts with their connection records, the greeting, EHLO/LHLO or HELO,
 * STARTTLS, the SASL client connection with its AUTH exchange (client_auth.cpp) and the
 * extension flags (see client.h and client_delivery.h).
 *
 * Results: check_ehlo 1 accepted (or batch mode), 0 refused (class 5), -1 first line unread;
 * check_starttls 1 TLS up or not needed, 0 handshake failed where TLS is only wanted;
 * check_may_bounce 1 class 2/3, 0 and -1 as its flags say. Every other outcome leaves
 * through an exit (smtpc_exit).
 *
 * Limits: 199 EHLO keywords of 1 to 80 characters (an empty keyword, as after a bare "250 ",
 * is not stored); MX lists cut at smtp_max_mx_records.
 *
 * Decisions: plaintext that a server sends after its STARTTLS go-ahead is dropped before the
 * handshake, so that it can never be read as a reply of the protected session. A host list
 * that ends with "no such host" after a temporary failure of another host leaves the message
 * queued (136) instead of refusing its recipients. The reply of a QUIT sent before giving up
 * for a missing TLS or SASL requirement does not replace the reason.
 */
#include "smtp/client_delivery.h"

#include "auth/digest.h"
#include "auth/digest_names.h"
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/connection.h"
#include "net/wqx_smtp.h"
#include "net/wqx_tls.h"
#include "os/optionlist.h"
#include "os/options.h"
#include "os/queuecache.h"
#include "os/trace.h"
#include "queue/qu_context.h"
#include "queue/qu_reader.h"
#include "submit/context.h"

#include <orve/os_environment.h>

#include <cstring>
#include <strings.h>

namespace {

smtp_context *ctx(smtpc_frame *f) {
    return *f->context;
}
qu_context *quc(smtpc_frame *f) {
    return ctx(f)->smtp_quc_context;
}
int32_t int_option(smtpc_frame *f, smtp_integer_options o) {
    return ctx(f)->smtp_integer_option_value_table[o];
}
void trace(smtpc_frame *f, const char *fmt, auto... args) {
    if (f->dequeue_debug) debug_write_line(fmt, args...);
}
void consume_extra(smtpc_frame *f) {
    if (f->extra_replies > 0) --f->extra_replies;
}

// The name this system greets with.
void greeting_name(smtp_context *c, vstring *out) {
    if (c->smtp_banner_host.length > 0)
        copyvstring(out, &c->smtp_banner_host);
    else if (smtp_environment.local_alias.length > 0)
        copyvstring(out, &smtp_environment.local_alias);
    else if (mm_local_channel != nullptr)
        copyvstring(out, &mm_local_channel->official_hostname);
    else
        out->length = 0;
}

bool contains_nocase(const vstring &text, const char *needle) {
    char buf[sizeof text.body + 1];
    const int32_t n = orve::cs_len(&text);
    std::memcpy(buf, text.body, static_cast<size_t>(n));
    buf[n] = '\0';
    return strcasestr(buf, needle) != nullptr;
}

// Every recipient still to be judged is made good: the unchecked ones after their RCPT reply
// was read and dropped, the one read last from the queue file and all not yet read.
void make_all_good(smtpc_frame *f, const vstring *text) {
    static constexpr char rcpt[] = "RCPT TO";
    while (f->unchecked_addresses != nullptr) {
        check_ignore(f, rcpt, static_cast<int32_t>(sizeof rcpt - 1));
        unchecked_to_good(f, text);
    }
    if (f->more_addresses) {
        start_good_address(f);
        for (;;) {
            const rp_replyval r = quc_radr(quc(f), &f->orig_to_address, &f->to_address);
            if (smtp_failed(r)) break;
            start_good_address(f);
        }
        f->more_addresses = false;
    }
}

// Appends " (" text ")" to qu_remote_mta with brackets for parentheses and '/' for '\'.
void cat_remote_comment(vstring *remote, const char *text, int32_t len) {
    catvstrings(remote, " (");
    for (int32_t i = 0; i < len; ++i) {
        char ch = text[i];
        if (ch == '(') ch = '[';
        else if (ch == ')') ch = ']';
        else if (ch == '\\') ch = '/';
        catchar(remote, ch);
    }
    catchar(remote, ')');
}

} // namespace

void smtpc_loop_value(smtp_context *c, vstring *value) {
    vstring name{};
    greeting_name(c, &name);
    md_type md;
    md_init(&md, md4);
    md_vstring(&md, &name, false);
    vstring hash{};
    const int32_t pool = mm_master_table != nullptr ? static_cast<int32_t>(mm_master_table->pool_hash) : 0;
    char num[16];
    std::snprintf(num, sizeof num, "%d", pool);
    initstrings(&hash, num);
    md_vstring(&md, &hash, false);
    value->length = 0;
    md_encode(&md, MD_ENCODING_HEX, false, value);
}

bool smtpc_offered(smtp_context *c, const char *keyword) {
    if (c->smtp_ehlo_options == nullptr) return false;
    vstring k{}, v{};
    initstrings(&k, keyword);
    return get_option_string(&c->smtp_ehlo_options, &k, &v);
}

bool smtpc_lmtp_channel(const mm_channel *ch) {
    return ch != nullptr && ch->smtp >= lmtp_crlf && ch->smtp <= lmtp_crorlf;
}

void smtpc_command(smtpc_frame *f, const char *text, int32_t len, smtp_flush_type flush, int32_t timeout_option) {
    smtp_context *c = ctx(f);
    vstring v{};
    orve::cs_set(&v, text, len);
    try_smtp(f, smtp_write(c, &v, flush, f->dequeue_debug ? 1 : 0, &c->smtp_write_buffer,
                           c->smtp_integer_option_value_table[timeout_option], f->smtp_put, &c->smtp_write_done));
}

int32_t check_ehlo(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    dispose_options(&c->smtp_ehlo_options);
    if (f->batch_mode != 0) {
        vstring empty{};
        for (const char *k : {"DSN", "8BITMIME"}) {
            vstring key{};
            initstrings(&key, k);
            put_option_string(&c->smtp_ehlo_options, &key, &empty);
        }
        consume_extra(f);
        return 1;
    }
    const int32_t timeout = int_option(f, STATUS_RECEIVE_TIME);
    vstring line{};
    if (smtp_failed(smtpc_read_line(f, timeout, &line))) {
        consume_extra(f);
        return -1;
    }
    trace(f, "Got status : \"%.*s\"\n", line.length, line.body);
    const char first = line.length > 0 ? line.body[0] : ' ';
    if (first == '5') {
        int32_t result = 0;
        while (!smtpc_last_line(&line)) {
            if (smtp_failed(smtpc_read_line(f, timeout, &line))) {
                result = -1;
                break;
            }
        }
        consume_extra(f);
        return result;
    }
    if (first == '2' || first == '3') {
        int32_t kept = 0;
        while (!smtpc_last_line(&line)) {
            if (smtp_failed(smtpc_read_line(f, timeout, &line))) {
                smtpc_append_expected(f, "EHLO", 4);
                smtp_error(f);
            }
            vstring rest{}, squeezed{};
            if (line.length > 4) orve::cs_set(&rest, line.body + 4, line.length - 4);
            compress_blanks(&rest, &squeezed);
            if (squeezed.length <= 0) continue; // a bare "250 " offers nothing
            const char *blank = static_cast<const char *>(std::memchr(squeezed.body, ' ', static_cast<size_t>(squeezed.length)));
            const int32_t klen = blank != nullptr ? static_cast<int32_t>(blank - squeezed.body) : squeezed.length;
            if (klen < 1 || klen > 80) continue;
            if (kept >= SMTPC_EHLO_KEYWORDS_MAX) continue;
            vstring key{}, value{};
            orve::cs_set(&key, squeezed.body, klen);
            if (blank != nullptr) orve::cs_set(&value, blank + 1, squeezed.length - klen - 1);
            put_option_string(&c->smtp_ehlo_options, &key, &value);
            ++kept;
        }
        if (f->dequeue_debug && c->smtp_ehlo_options != nullptr) {
            debug_write_line("Got EHLO options:\n");
            debug_write_line("- - - - - - - - - - - -\n");
            write_options_func(c->smtp_ehlo_options, c, smtp_debug_write_line);
            debug_write_line("- - - - - - - - - - - -\n");
        }
        vstring key{}, theirs{};
        initstrings(&key, "XLOOP");
        if (c->smtp_channel != nullptr && c->smtp_channel->loopcheck != 0 &&
            get_option_string(&c->smtp_ehlo_options, &key, &theirs)) {
            vstring ours{};
            smtpc_loop_value(c, &ours);
            trace(f, "Comparing computed XLOOP value %.*s with EHLO value %.*s\n", ours.length, ours.body,
                  theirs.length, theirs.body);
            if (ours.length == theirs.length &&
                strncasecmp(ours.body, theirs.body, static_cast<size_t>(ours.length)) == 0) {
                finish_up_mm(f);
                vstring empty{};
                make_all_good(f, &empty);
                vstring status{};
                initstrings(&status, "5.4.6");
                return_good_messages(f, "SMTP client-server loop detected", &empty, &status);
                f->errorcode = quc_rend(quc(f));
                f->no_more_messages = true;
                throw smtpc_exit{smtpc_exit_kind::end_of_message};
            }
        }
        consume_extra(f);
        return 1;
    }
    biginitstrings(&f->why, "Temporary error returned by SMTP partner.\n");
    orve::cs_append(&f->why, line.body, line.length);
    while (!smtpc_last_line(&line)) {
        if (smtp_failed(smtpc_read_line(f, timeout, &line))) {
            smtpc_append_expected(f, "EHLO", 4);
            smtp_error(f);
        }
        bigcatvstrings(&f->why, "\n        ");
        orve::cs_append(&f->why, line.body, line.length);
    }
    quc_wreason(quc(f), &f->why);
    f->errorcode = SMTPC_DELIVERY_FAILED;
    general_error_exit(f);
}

int32_t check_starttls(smtpc_frame *f) {
    smtp_context *c = ctx(f);
    vstring line{}, collected{};
    if (smtp_failed(smtpc_read_reply(f, int_option(f, STATUS_RECEIVE_TIME), "", false, &line, &collected, nullptr))) {
        static constexpr char what[] = "STARTTLS";
        smtpc_append_expected(f, what, static_cast<int32_t>(sizeof what - 1));
        smtp_error(f);
    }
    if (line.length <= 0) {
        smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
        smtp_error(f);
    }
    const bool required = c->smtp_channel != nullptr && (c->smtp_channel->tls & 2) != 0;
    const char first = line.body[0];
    if (first == '2' || first == '3') {
        if (c->smtp_actual_connection.length <= 0) copyvstring(&c->smtp_actual_connection, &c->smtp_open_connection);
        char host[sizeof c->smtp_actual_connection.body + 1];
        const int32_t n = orve::cs_len(&c->smtp_actual_connection);
        std::memcpy(host, c->smtp_actual_connection.body, static_cast<size_t>(n));
        host[n] = '\0';
        if (!required || (c->smtp_tls_ignore_bad_cert & 2) != 0) wqx_tls_set_ignore_bad_cert(c->smtp_sd, 1);
        // Bytes that came after the go-ahead were sent in clear: they are no reply of the
        // protected session.
        f->read_buffer.length = 0;
        f->read_index = 1;
        const int status = wqx_tls_connect(c->smtp_sd, host);
        if (status == 0) {
            trace(f, "TLS has connected successfully\n");
            smtp_add_cipher(c);
            c->smtp_tls_done = 1;
            if (quc(f) != nullptr) quc(f)->qu_log_misc.tlsused = true;
            return 1;
        }
        if (required) {
            char text[64];
            std::snprintf(text, sizeof text, "TLS negotiation has failed, status = %d", status);
            smtpc_set_reply(f, SMTP_FAILURE, text, nullptr);
            smtp_error(f);
        }
        return 0;
    }
    if (first == '4' || first == '5') {
        if (!required) return 1;
        trace(f, "Must TLS but STARTTLS failed\n");
        smtpc_set_reply(f, SMTP_FAILURE, "TLS required for message transfer", nullptr);
        smtpc_command(f, "QUIT", 4, command_flush, COMMAND_TRANSMIT_TIME);
        check_reply(f, false, "QUIT");
        smtpc_set_reply(f, SMTP_FAILURE, "TLS required for message transfer", nullptr);
        smtp_error(f);
    }
    smtpc_set_reply(f, SMTP_FAILURE, "Invalid response to STARTTLS command", nullptr);
    smtp_error(f);
}

int32_t check_may_bounce(smtpc_frame *f, const char *etype, int32_t flags, const char *what) {
    smtp_context *c = ctx(f);
    vstring line{}, collected{};
    initstrings(&collected, "smtp;");
    if (f->batch_mode == 0) {
        const int32_t timeout = int_option(f, STATUS_MAIL_RECEIVE_TIME);
        for (;;) {
            if (smtp_failed(smtpc_read_line(f, timeout, &line))) {
                if ((flags & SMTPC_NO_REPLY_RETURNS) != 0) return 0;
                if (what != nullptr && what[0] != '\0') {
                    vstring t{};
                    initstrings(&t, "; ");
                    catvstrings(&t, what);
                    catvstrings(&t, " response expected");
                    rp_bufstruct b{};
                    mmc_rrply(c->smtp_mmc_context, &b);
                    orve::cs_append(&b.rp_line, t.body, t.length);
                    mmc_wrply(c->smtp_mmc_context, b.rp_val, b.rp_line.body, b.rp_line.length, 0, 0);
                }
                smtp_error(f);
            }
            if ((flags & SMTPC_LOG_BANNER) != 0 && c->smtp_log_banner != 0 && line.length >= 5) {
                vstring &remote = quc(f)->qu_remote_mta;
                if (remote.length > 0 && remote.length + line.length <= 170)
                    cat_remote_comment(&remote, line.body + 4, line.length - 4);
                flags &= ~SMTPC_LOG_BANNER;
            }
            if (collected.length <= 5) {
                catvstring(&collected, &line);
            } else {
                while (collected.length > 0 && (collected.body[collected.length - 1] == ' ' ||
                                                  collected.body[collected.length - 1] == '\t'))
                    --collected.length;
                catchar(&collected, ' ');
                if (line.length > 4) catnchar(&collected, line.body + 4, line.length - 4);
            }
            if (smtpc_last_line(&line)) break;
        }
        trace(f, "Got status : \"%.*s\"\n", line.length, line.body);
        if (line.length <= 0) {
            smtpc_set_reply(f, SMTP_FAILURE, "Zero length SMTP status line", nullptr);
            smtp_error(f);
        }
        const char first = line.body[0];
        if (first == '5' && (flags & SMTPC_PERMANENT_AS_TEMPORARY) == 0) {
            if ((flags & SMTPC_PERMANENT_RETURNS) != 0) return 0;
            finish_up_mm(f);
            for (int32_t i = 2; i <= f->extra_replies; ++i) check_ignore(f, nullptr, 0);
            f->extra_replies = 0;
            make_all_good(f, &collected);
            vstring empty{};
            return_good_messages(f, etype, &collected, &empty);
            f->errorcode = quc_rend(quc(f));
            if ((flags & SMTPC_BOUNCE_ENDS_RUN) != 0) {
                f->no_more_messages = true;
                throw smtpc_exit{smtpc_exit_kind::end_of_message};
            }
            smtpc_set_reply(f, SMTP_NO_HOST, "Permanent error returned by SMTP partner", nullptr);
            smtp_error(f);
        }
        if (first != '2' && first != '3') {
            if ((flags & SMTPC_TEMPORARY_RETURNS) != 0) return -1;
            biginitstrings(&f->why, "Temporary error returned by SMTP partner.\n");
            catbigvstring(&f->why, &collected);
            quc_wreason(quc(f), &f->why);
            f->errorcode = SMTP_AGAIN;
            if ((flags & SMTPC_TEMPORARY_ENDS_RUN) != 0) {
                if (c->smtp_mm_running != 0) {
                    mmc_wkill(c->smtp_mmc_context);
                    c->smtp_mm_running = 0;
                }
                f->no_more_messages = true;
                throw smtpc_exit{smtpc_exit_kind::end_of_message};
            }
            general_error_exit(f);
        }
    }
    consume_extra(f);
    if ((flags & SMTPC_BANNER_CHECK) == 0 || smtpc_lmtp_channel(c->smtp_channel)) return 1;
    for (const char *name : {"QOVA", "Vindral Orve MTA", "Yav Urv Orve MTA", "Yav Tesk System Orve MTA"})
        if (contains_nocase(collected, name)) c->smtp_qova_found = 1;
    const bool esmtp = contains_nocase(collected, "ESMTP");
    if (!esmtp && (contains_nocase(collected, "fire away") || contains_nocase(collected, "MurkWorks")))
        f->try_ehlo = no;
    else if (esmtp && f->try_ehlo == maybe)
        f->try_ehlo = yes;
    return 1;
}

// ---- session set-up ----

int32_t smtpc_rset_check(smtpc_driver *d, bool no_reply_returns) {
    return check_may_bounce(&d->f, "Remote server rejected RSET command.",
                            SMTPC_PERMANENT_AS_TEMPORARY | SMTPC_BOUNCE_ENDS_RUN |
                                (no_reply_returns ? SMTPC_NO_REPLY_RETURNS : 0),
                            "RSET");
}

int32_t smtpc_mail_from_check(smtpc_driver *d, bool no_reply_returns) {
    return check_may_bounce(&d->f, "Server rejected MAIL FROM address.",
                            SMTPC_TEMPORARY_ENDS_RUN | SMTPC_BOUNCE_ENDS_RUN |
                                (no_reply_returns ? SMTPC_NO_REPLY_RETURNS : 0) |
                                (d->submit_type == 3 ? SMTPC_PERMANENT_RETURNS : 0),
                            "MAIL FROM");
}

void smtpc_reconnect(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    if (c->smtp_open_connection.length < 0) smtp_error(f);
    smtp_close_log(f, 'X');
    os_sleep(5);
    f->errorcode = SMTP_OK;
}

namespace {

void release_mx(smtpc_driver *d) {
    while (d->mxlist != nullptr) {
        vstringl *n = d->mxlist;
        d->mxlist = n->link;
        dispose_vstringl_cache(&n);
    }
}

void connection_record(smtpc_driver *d, char action, const char *failure_trace) {
    smtp_context *c = ctx(&d->f);
    char chan[sizeof(ch_chancode) + 1];
    std::memset(chan, ' ', sizeof(ch_chancode));
    chan[sizeof(ch_chancode)] = '\0';
    if (c->smtp_channel != nullptr) std::memcpy(chan, c->smtp_channel->chancode, sizeof(ch_chancode));
    vstring stamp{}, empty{}, dummy{};
    if (!log_connection_info(action, chan, true, (c->smtp_log_connection & 2) != 0, &c->smtp_transportinfo,
                             &c->smtp_applicationinfo, &stamp, &empty, &empty, &empty, &dummy))
        trace(&d->f, "%s\n", failure_trace);
}

void application_text(smtpc_driver *d) {
    smtp_context *c = ctx(&d->f);
    initstrings(&c->smtp_applicationinfo, "SMTP/");
    catvstring(&c->smtp_applicationinfo, &d->to_system);
    catchar(&c->smtp_applicationinfo, '/');
    catvstring(&c->smtp_applicationinfo, &d->f.tmpv);
}

// An MX entry of four dotted numbers, each 1 to 255.
bool dotted_quad(const vstring &v) {
    int parts = 0, digits = 0, value = 0;
    for (int32_t i = 0; i < v.length; ++i) {
        const char ch = v.body[i];
        if (ch >= '0' && ch <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (ch - '0');
        } else if (ch == '.') {
            if (digits == 0 || value < 1 || value > 255) return false;
            ++parts;
            digits = value = 0;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0 && value >= 1 && value <= 255;
}

// A command that ends the session for good when a requirement is not met.
[[noreturn]] void refuse_session(smtpc_driver *d, const char *text) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    smtpc_set_reply(f, SMTP_FAILURE, text, nullptr);
    if (c->smtp_open_connection.length > 0) {
        smtpc_command(f, "QUIT", 4, command_flush, COMMAND_TRANSMIT_TIME);
        check_reply(f, false, "QUIT");
        smtpc_set_reply(f, SMTP_FAILURE, text, nullptr);
    }
    smtp_error(f);
}

void greet(smtpc_driver *d, vstring *buffer) {
    smtp_context *c = ctx(&d->f);
    const bool lmtp = smtpc_lmtp_channel(d->channel);
    initstrings(buffer, lmtp ? "LHLO " : "EHLO ");
    if (lmtp && quc(&d->f) != nullptr) quc(&d->f)->qu_handle_notary = 2;
    vstring name{};
    greeting_name(c, &name);
    catvstring(buffer, &name);
}

// How the set-up goes on after one of its steps.
enum class setup_next {
    go_on,     // with the step after it
    next_host, // with the next host: the attempt or its greeting failed
    reconnect, // with the choice between reuse and a new connection, the connection closed
    restart,   // from the host status cache, the destination now the last-resort host
    done,      // the set-up is over; f->errorcode tells how
};

// The start of a set-up: the destination traced, the reason and status cleared, the host
// status cache asked (which may give the last-resort host instead), the greeting chosen.
void begin_setup(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    for (;;) {
        trace(f, "Setting up connection to \"%.*s\", initial mailbox \"%.*s\"\n", d->to_system.length,
              d->to_system.body, d->to_mailbox.length, d->to_mailbox.body);
        if (c->smtp_open_connection.length < 0)
            trace(f, "TURNed connection open\n");
        else if (c->smtp_open_connection.length == 0)
            trace(f, "No connection currently open\n");
        else
            trace(f, "Connection currently open to \"%.*s\" via \"%.*s\"\n", c->smtp_open_connection.length,
                  c->smtp_open_connection.body, c->smtp_actual_connection.length, c->smtp_actual_connection.body);
        c->smtp_disconnect_reason.length = 0;
        f->errorcode = SMTP_OK;
        if (c->smtp_open_connection.length >= 0 && ch->cache != cache_nothing) {
            f->errorcode = smtpc_cache_lookup(c, &d->to_system, &f->why, f->dequeue_debug);
            if (smtp_failed(f->errorcode) && smtpc_last_resort(c, &d->to_system, f->dequeue_debug)) continue;
        }
        break;
    }
    f->extra_replies = 0;
    switch (ch->ehlo) {
    case 1: f->try_ehlo = yes; break;
    case 2: f->try_ehlo = maybe; break;
    case 0: f->try_ehlo = (f->batch_mode & 1) != 0 ? no : yes; break;
    default: f->try_ehlo = no; break;
    }
}

// A TURNed connection, or one open to the same system with transactions to spare.
bool reusable(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    const vstring &open = c->smtp_open_connection;
    return open.length == -2 ||
           (c->smtp_transaction_count < int_option(f, ATTEMPT_TRANSACTIONS_PER_SESSION) && open.length > 0 &&
            d->to_system.length == open.length &&
            strncasecmp(d->to_system.body, open.body, static_cast<size_t>(d->to_system.length)) == 0);
}

// The open connection reset for the next transaction with RSET, pipelined when the server
// allows it (its reply is then checked with the MAIL FROM reply); a refused RSET closes it.
setup_next reset_session(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    trace(f, "Same system name, resetting for transaction #%d\n", c->smtp_transaction_count + 1);
    c->smtp_write_done = 0;
    initstrings(&f->buffer, "RSET");
    const bool nr = c->smtp_open_successes > 1;
    const bool pipelined = c->smtp_streaming_allowed >= 3;
    if (pipelined) {
        ++f->extra_replies;
        smtpc_command(f, "RSET", 4, command_no_flush, COMMAND_TRANSMIT_TIME);
        d->rset_checked = c->smtp_write_done != 0;
    } else {
        smtpc_command(f, "RSET", 4, command_flush, COMMAND_TRANSMIT_TIME);
    }
    if ((!pipelined || d->rset_checked) && smtpc_rset_check(d, nr) == 0) {
        initstrings(&c->smtp_disconnect_reason, "Remote server rejected RSET command");
        smtpc_reconnect(d);
        return setup_next::reconnect;
    }
    if (!pipelined) d->rset_checked = true;
    c->smtp_write_done = 0;
    f->errorcode = SMTP_OK;
    return setup_next::done;
}

// Before a new connection: the session counts cleared, a connection still open to another
// system ended with QUIT and closed.
void close_old_connection(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    trace(f, "Opening new connection for %.*s\n", d->to_system.length, d->to_system.body);
    c->smtp_transaction_count = 0;
    c->smtp_session_recipient_count = 0;
    c->smtp_session_bad_commands = 0;
    c->smtp_session_bad_auth = 0;
    if (c->smtp_open_connection.length > 0) {
        trace(f, "Close old connection first\n");
        vstring old = c->smtp_open_connection;
        if (d->channel->smtp != smtp_none) {
            vstring q{};
            initstrings(&q, "QUIT");
            if (!smtp_failed(smtp_write(c, &q, command_flush, f->dequeue_debug ? 1 : 0, &c->smtp_write_buffer,
                                        int_option(f, COMMAND_TRANSMIT_TIME), f->smtp_put, &c->smtp_write_done)))
                check_reply(f, false, "QUIT");
        }
        smtp_close_log(f, 'C');
        smtpc_cache_remove(c, &old, f->dequeue_debug);
    }
    c->smtp_transportinfo.length = 0;
    c->smtp_applicationinfo.length = 0;
    d->some_temporary = false;
}

// The MX list of the destination (f->tmpv) from the channel's lookup routine: the failure
// reason when there is none, entries of four dotted numbers made domain literals, the list cut
// at smtp_max_mx_records.
void look_up_mx(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    f->errorcode = d->getmx != nullptr ? d->getmx(&f->tmpv, &d->mxlist, c->smtp_domain_mx) : SMTP_NOOP;
    if (f->errorcode == SMTP_AGAIN)
        biginitstrings(&f->why, "Failed MX lookup; try again later");
    else if (f->errorcode == SMTP_NO_HOST)
        biginitstrings(&f->why, "Failed MX lookup; host not found");
    else if (f->errorcode == SMTP_FAILURE)
        biginitstrings(&f->why, "Failed MX lookup");
    if (d->mxlist == nullptr) return;
    trace(f, "Sorted MX list:\n");
    int32_t i = 1;
    for (vstringl *n = d->mxlist; n != nullptr; n = n->link, ++i) {
        if (!smtp_failed(f->errorcode) && dotted_quad(n->val)) {
            vstring lit{};
            catchar(&lit, '[');
            catvstring(&lit, &n->val);
            catchar(&lit, ']');
            copyvstring(&n->val, &lit);
        }
        trace(f, "  %.*s\n", n->val.length, n->val.body);
        if (i == c->smtp_max_mx_records) {
            vstringl *rest = n->link;
            n->link = nullptr;
            while (rest != nullptr) {
                vstringl *x = rest;
                rest = rest->link;
                dispose_vstringl_cache(&x);
            }
            break;
        }
    }
}

// The host to try next into f->tmpv: the next entry of the MX list (looked up when there is
// none), or the destination itself for a domain literal or a channel without MX lookups.
// False when the lookup failed and no attempt is to be made.
bool choose_host(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    mm_channel *ch = d->channel;
    copyvstring(&f->tmpv, &d->to_system);
    if (d->mxlist != nullptr) {
        f->errorcode = SMTP_OK;
    } else if ((d->to_system.length > 0 && d->to_system.body[0] == '[') || ch->mx == mxno || ch->mx == nodns) {
        trace(f, "No MX lookup done\n");
        f->errorcode = SMTP_NOOP;
    } else {
        look_up_mx(d);
    }
    if (!smtp_failed(f->errorcode) && d->mxlist != nullptr) {
        vstringl *n = d->mxlist;
        d->mxlist = n->link;
        copyvstring(&f->tmpv, &n->val);
        dispose_vstringl_cache(&n);
    }
    return !smtp_failed(f->errorcode) || f->errorcode == SMTP_NOOP;
}

// The connection attempt to f->tmpv (with the SOCKS proxy of the channel appended for the
// open routine); the handle is kept in the frame and the context.
void open_host(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    const int32_t host_len = f->tmpv.length;
    if (ch->socks > 0) {
        char port[16];
        catchar(&f->tmpv, '|');
        catvstring(&f->tmpv, &c->smtp_socks_host);
        catchar(&f->tmpv, '|');
        std::snprintf(port, sizeof port, "%d", c->smtp_socks_port);
        catvstrings(&f->tmpv, port);
        if (ch->socks == 2) {
            catchar(&f->tmpv, '|');
            catvstring(&f->tmpv, &c->smtp_socks_username);
            catchar(&f->tmpv, '|');
            catvstring(&f->tmpv, &c->smtp_socks_password);
        }
    }
    void *handle = f->scontext != nullptr ? *f->scontext : nullptr;
    f->errorcode = d->open(&handle, &c->smtp_sd, &f->tmpv, &d->to_mailbox, &f->from_address,
                           &smtp_environment.interface_address, int_option(f, OPEN_CONNECTION_TIME), &f->why,
                           &c->smtp_transportinfo, &c->smtp_applicationinfo, 0, c->smtp_port, c->smtp_max_a_records);
    if (f->scontext != nullptr) *f->scontext = handle;
    c->smtp_scontext = handle;
    // The open routine may have cut or folded the text: keep the host part only.
    const char *bar =
        static_cast<const char *>(std::memchr(f->tmpv.body, '|', static_cast<size_t>(orve::cs_len(&f->tmpv))));
    if (bar != nullptr) f->tmpv.length = static_cast<int32_t>(bar - f->tmpv.body);
    if (f->tmpv.length > host_len) f->tmpv.length = host_len;
    trace(f, "smtp_open to %.*s returned %d\n", f->tmpv.length, f->tmpv.body, f->errorcode);
}

// The open connection: the remote MTA named for the log, the open connection record.
void note_open_connection(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    vstring &remote = quc(f)->qu_remote_mta;
    initstrings(&remote, "dns;");
    catvstring(&remote, &f->tmpv);
    if (c->smtp_transportinfo.length > 0) {
        if (c->smtp_log_transportinfo != 0)
            cat_remote_comment(&remote, c->smtp_transportinfo.body, c->smtp_transportinfo.length);
        if (c->smtp_applicationinfo.length <= 0) application_text(d);
        connection_record(d, 'O', "Cannot make open connection log entry");
    }
}

// A failed attempt (or MX lookup): the failed connection record, then the next MX host; after
// the last one the set-up ends (an unknown host with no temporary failure before it), or
// starts again for the last-resort host, or ends leaving the message queued.
setup_next after_failed_attempt(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    trace(f, "Preparing log entry\n");
    application_text(d);
    trace(f, "Calling log_connection_info\n");
    connection_record(d, 'Y', "Cannot make failed connection log entry");
    trace(f, "log_connection_info returned\n");
    c->smtp_transportinfo.length = 0;
    quc(f)->qu_remote_mta.length = 0;
    if (d->mxlist != nullptr) {
        if (f->errorcode != SMTP_NO_HOST) d->some_temporary = true;
        trace(f, "Attempt to open connection failed; trying next MX\n");
        return setup_next::next_host;
    }
    if (f->errorcode == SMTP_NO_HOST && !d->some_temporary) return setup_next::done;
    trace(f, "Recording temporary connection failure in local cache\n");
    smtpc_cache_record_failure(c, &d->to_system, SMTPC_DEAD_HOST, &f->why);
    if (smtpc_last_resort(c, &d->to_system, f->dequeue_debug)) return setup_next::restart;
    // Another host failed for now: the message waits rather than bounces.
    if (f->errorcode == SMTP_NO_HOST || f->errorcode == SMTP_NOOP) f->errorcode = SMTP_AGAIN;
    return setup_next::done;
}

// The session state of a fresh connection: buffers, the extension flags, the open and actual
// connection names.
void begin_session(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    f->read_buffer.length = 0;
    f->read_index = 1;
    c->smtp_enhanced_codes = 0;
    c->smtp_try_notary = ch->notary != 0 ? maybe : no;
    c->smtp_qova_found = 0;
    f->why.length = 0;
    if (c->smtp_open_connection.length < 0) {
        c->smtp_open_connection.length = -2;
    } else {
        copyvstring(&c->smtp_open_connection, &d->to_system);
        copyvstring(&quc(f)->qu_destination_system, &f->tmpv);
        copyvstring(&c->smtp_actual_connection, &f->tmpv);
        c->smtp_actual_connection.body[c->smtp_actual_connection.length] = '\0';
    }
    dispose_options(&c->smtp_ehlo_options);
    c->smtp_streaming_allowed = ch->ovrfy == 0 ? ch->streaming : 0;
    // What the host status says the server takes per transaction.
    c->smtp_recipient_limit =
        c->smtp_open_connection.length > 0 ? smtpc_cache_recipient_limit(c, &c->smtp_open_connection) : 0;
}

// The server's greeting, when the channel reads one: a refusal or no greeting closes the
// connection and goes on with the next host.
setup_next read_greeting(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    if (!d->initial_status) return setup_next::go_on;
    trace(f, "Reading initial status line from remote server...\n");
    int32_t flags = SMTPC_LOG_BANNER;
    if (ch->ehlo == 0 || ch->ehlo == 2) flags |= SMTPC_BANNER_CHECK;
    if (d->mxlist != nullptr) flags |= SMTPC_NO_REPLY_RETURNS | SMTPC_TEMPORARY_RETURNS;
    const int32_t g = check_may_bounce(f, "Rejection greeting returned by server.", flags, "initial status");
    if (g > 0) return setup_next::go_on;
    initstrings(&c->smtp_disconnect_reason, g < 0 ? "4xy greeting status received; trying next MX"
                                                  : "No greeting status received; trying next MX");
    smtp_close_log(f, 'X');
    trace(f, g < 0 ? "4xx status received; trying next MX\n" : "No status received; trying next MX\n");
    d->some_temporary = true;
    return setup_next::next_host;
}

// One host after another until a connection is open and greets (go_on), or the hosts ran
// out (done, restart). A TURNed connection is used as it is.
setup_next connect(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    for (;;) {
        if (c->smtp_open_connection.length < 0) {
            f->errorcode = SMTP_OK;
        } else {
            const bool attempt = choose_host(d);
            if (attempt) open_host(d);
            if (attempt && !smtp_failed(f->errorcode)) {
                note_open_connection(d);
            } else {
                const setup_next next = after_failed_attempt(d);
                if (next == setup_next::next_host) continue;
                return next;
            }
        }
        begin_session(d);
        if (read_greeting(d) == setup_next::next_host) continue;
        return setup_next::go_on;
    }
}

// EHLO (LHLO) when it is to be tried, else or after its refusal HELO; a first EHLO reply that
// cannot be read, or a refused HELO, closes the connection for another one without EHLO.
setup_next say_hello(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    trace(f, "Starting SMTP dialogue\n");
    c->smtp_write_done = 0;
    d->rset_checked = true;
    int32_t result = -2;
    if (f->try_ehlo == yes) {
        greet(d, &f->buffer);
        smtpc_command(f, f->buffer.body, f->buffer.length, command_flush, COMMAND_TRANSMIT_TIME);
        result = check_ehlo(f);
        c->smtp_write_done = 0;
    }
    if (result == -1) {
        f->try_ehlo = no;
        smtpc_reconnect(d);
        return setup_next::reconnect;
    }
    if (result == 1) return setup_next::go_on;
    vstring name{};
    greeting_name(c, &name);
    initstrings(&f->buffer, "HELO ");
    catvstring(&f->buffer, &name);
    smtpc_command(f, f->buffer.body, f->buffer.length, command_flush, COMMAND_TRANSMIT_TIME);
    if (check_may_bounce(f, "Remote server rejected HELO command.",
                         SMTPC_BOUNCE_ENDS_RUN | (result == 0 ? SMTPC_NO_REPLY_RETURNS : 0), "HELO") == 0) {
        initstrings(&c->smtp_disconnect_reason, "Remote server rejected HELO command");
        f->try_ehlo = no;
        smtpc_reconnect(d);
        return setup_next::reconnect;
    }
    c->smtp_write_done = 0;
    return setup_next::go_on;
}

// STARTTLS where the channel wants it and the server offers it, then EHLO again over TLS; a
// failed handshake closes the connection for another one without STARTTLS.
setup_next start_tls(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    if (smtp_failed(f->errorcode) || f->batch_mode != 0 || c->smtp_sd == -1 || c->smtp_tls_context != 0 ||
        (ch->tls & 1) == 0 || c->smtp_tls_done != 0 ||
        !(smtpc_offered(c, "STARTTLS") || (ch->msexchange != 0 && smtpc_offered(c, "TLS"))))
        return setup_next::go_on;
    smtpc_command(f, "STARTTLS", 8, command_flush, COMMAND_TRANSMIT_TIME);
    if (check_starttls(f) == 0) {
        if (c->smtp_open_connection.length <= 0) smtp_error(f);
        smtp_close_log(f, 'X');
        c->smtp_tls_done = -1; // the next connection goes without STARTTLS
        os_sleep(5);
        f->errorcode = SMTP_OK;
        return setup_next::reconnect;
    }
    if (c->smtp_tls_done > 0 && wqx_tls_bit_strength(c->smtp_sd) > 0) {
        greet(d, &f->buffer);
        smtpc_command(f, f->buffer.body, f->buffer.length, command_flush, COMMAND_TRANSMIT_TIME);
        if (check_ehlo(f) < 0) smtp_error(f);
        c->smtp_write_done = 0;
    }
    return setup_next::go_on;
}

// The SASL client connection of the session (made once) and the AUTH exchange when the
// server offers AUTH.
void authenticate(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    const bool none_mode = ch->smtp == smtp_none;
    if (!smtp_failed(f->errorcode) && f->batch_mode == 0 && (ch->sasl & 1) != 0 && c->smtp_sasl_client_done == 0 &&
        !none_mode) {
        c->smtp_actual_connection.body[orve::cs_len(&c->smtp_actual_connection)] = '\0';
        const char *service = smtpc_lmtp_channel(ch) ? "lmtp" : "smtp";
        if (smtpc_sasl_client_new_routine == nullptr) {
            trace(f, "No SASL client available\n");
        } else if (c->smtp_sasl_client_context == nullptr) {
            smtpc_sasl_client_new_routine(service, c->smtp_actual_connection.body, &c->smtp_sasl_client_context);
        }
        if (c->smtp_sasl_client_context == nullptr)
            trace(f, "No SASL client connection\n");
        else if (smtpc_offered(c, "AUTH"))
            smtpc_authenticate(d);
    }
}

// What the server's extensions allow (pipelining, enhanced codes, DSN), then the channel's
// initial command, ETRN and VERB.
void use_extensions(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    if (smtp_failed(f->errorcode) || ch->smtp == smtp_none) return;
    if (c->smtp_streaming_allowed < 4 && ch->ovrfy == 0 && smtpc_offered(c, "PIPELINING"))
        c->smtp_streaming_allowed = 4;
    if (smtpc_offered(c, "ENHANCEDSTATUSCODES")) {
        trace(f, "Enhanced status codes extension found\n");
        c->smtp_enhanced_codes = 1;
    }
    if (c->smtp_try_notary == maybe) {
        c->smtp_try_notary = smtpc_offered(c, "DSN") ? yes : no;
        trace(f, c->smtp_try_notary == yes ? "DSN extension found\n" : "DSN extension not found\n");
    }
    if (c->smtp_initial_command.length > 0) {
        smtpc_command(f, c->smtp_initial_command.body, c->smtp_initial_command.length, command_flush,
                      COMMAND_TRANSMIT_TIME);
        check_ignore(f, c->smtp_initial_command.body, c->smtp_initial_command.length);
        c->smtp_write_done = 0;
    }
    if (ch->sendetrn.length > 0 && smtpc_offered(c, "ETRN")) {
        vstring e{};
        initstrings(&e, "ETRN ");
        orve::cs_append(&e, ch->sendetrn.body, orve::cs_len(&ch->sendetrn));
        smtpc_command(f, e.body, e.length, command_flush, COMMAND_TRANSMIT_TIME);
        check_ignore(f, "ETRN", 4);
        c->smtp_write_done = 0;
    }
    if (ch->verb == -1 || ch->verb == 1) {
        const char *v = ch->verb == 1 ? "VERB ON" : "VERB OFF";
        smtpc_command(f, v, static_cast<int32_t>(std::strlen(v)), command_flush, COMMAND_TRANSMIT_TIME);
        check_reply(f, true, v);
        c->smtp_write_done = 0;
    }
}

// From the choice between reuse and a new connection to a session ready for the transaction;
// a channel that requires TLS or SASL ends a session without it.
setup_next open_session(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    release_mx(d);
    if (smtp_failed(f->errorcode)) return setup_next::done;
    if (reusable(d)) return reset_session(d);
    close_old_connection(d);
    setup_next next = connect(d);
    if (next != setup_next::go_on) return next;
    if (ch->smtp != smtp_none) {
        next = say_hello(d);
        if (next == setup_next::go_on) next = start_tls(d);
        if (next != setup_next::go_on) return next;
    }
    if ((ch->tls & 2) != 0 && c->smtp_tls_done <= 0) {
        trace(f, "Must TLS but TLS failed/NA\n");
        refuse_session(d, "TLS required for message transfer");
    }
    authenticate(d);
    if ((ch->sasl & 2) != 0 && c->smtp_sasl_client_done == 0) {
        trace(f, "Must SASL but SASL failed/NA\n");
        refuse_session(d, "SASL required for message transfer");
    }
    use_extensions(d);
    return setup_next::done;
}

} // namespace

void smtpc_session_setup(smtpc_driver *d) {
    for (;;) {
        begin_setup(d);
        setup_next next;
        do
            next = open_session(d);
        while (next == setup_next::reconnect);
        if (next != setup_next::restart) return;
    }
}

int32_t smtp_wqx_open(void **scontext1, int32_t *ssd, const vstring *system, const vstring *mailbox,
                      const vstring *from_address, const vstring *interface_address, int32_t timeout, bigvstring *why,
                      vstring *transportinfo, vstring *applicationinfo, int32_t idummy, int32_t port, int32_t max_a) {
    vstring host = *system;
    int sd = -1;
    const int r = wqx_smtp_open(nullptr, &sd, &host, mailbox, from_address, interface_address, timeout, why,
                                transportinfo, applicationinfo, idummy, port, max_a);
    if (ssd != nullptr) *ssd = sd;
    if (scontext1 != nullptr) *scontext1 = sd >= 0 ? smtp_socket_scontext(sd) : SMTP_NO_SCONTEXT;
    return r;
}
