/* client_dequeue.cpp - the SMTP/LMTP client delivery driver (smtpc_dequeue, smtp_dequeue),
 * the mail transaction (TICK, MAIL FROM with its ESMTP parameters, RCPT TO per recipient,
 * DATA) and the transfer of the message text. See client.h and client_delivery.h.
 *
 * Results of smtpc_dequeue: 9 after a message was finished (delivered, refused, requeued or
 * left with an attempt reason); 138 no file given and the queue empty; 216 on shut-down and
 * when the given file cannot be opened; the connection attempt's failure when the message
 * stays queued; the failing step's value after an abort.
 *
 * Limits: MAIL FROM and RCPT TO lines of at most 1024 characters; parameters that would pass
 * their limits are left out, never cut. Pipelining sends at most 16 RCPT TO commands before
 * their replies are read. A transaction sends at most the RCPTs that the host is known to take
 * (smtp_recipient_limit) and none after a "452 4.5.3"; the recipients left unsent go into the
 * new queue copy of the ugly ones, for the next transaction (in this session when the caller
 * delivers it next, else in a later one).
 *
 * Decisions: an 8-bit message for a server without 8BITMIME (or a seven_only channel) goes
 * without BODY=8BITMIME through the MIME line converter on the seven-bit road: 8-bit parts are
 * re-encoded (quoted-printable or base64), the header relabelled. The one-pass copy sends a line longer than the channel's linelength through smtp_wtxt
 * (split, never cut). A pipelined RSET or MAIL FROM whose reply is lost defers the message
 * whole (the reply record names the command).
 */
#include "smtp/client_delivery.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "mime/line_convert.h"
#include "os/debugsw.h"
#include "os/options.h"
#include "os/queuecache.h"
#include "os/trace.h"
#include "net/jbc.h"
#include "queue/qu_context.h"
#include "queue/qu_reader.h"
#include "rewrite/conversion.h"
#include "rewrite/mapping.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "syntax/address.h"
#include "syntax/header_output.h"

#include <orve/os_environment.h>

#include <cstring>
#include <memory>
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

constexpr int32_t LINE_MAX_LEN = 1024;
constexpr int32_t PIPELINE_BATCH = 15;

int32_t big_command(smtpc_frame *f, bigvstring *line, smtp_flush_type flush, smtp_integer_options timeout) {
    smtp_context *c = ctx(f);
    int32_t len = orve::cs_len(line);
    return big_smtp_write(c, line->body, &len, flush, f->dequeue_debug ? 1 : 0, &c->smtp_write_buffer,
                          int_option(f, timeout), f->smtp_put, &c->smtp_write_done);
}

void cat_text(bigvstring *line, const char *text) {
    orve::cs_append(line, text, static_cast<int32_t>(std::strlen(text)));
}

// xtext form of src (limit as given) into out.
void xtext(vstring *out, const vstring *src, int32_t limit) {
    out->length = 0;
    encode_xtext(out, src, limit, 0);
}

bool angle_form(const vstring &a) {
    return a.length >= 2 && a.body[0] == '<' && a.body[a.length - 1] == '>';
}

void cat_angled(bigvstring *line, const vstring &a) {
    if (angle_form(a)) {
        catbigvstring(line, &a);
    } else {
        bigcatchar(line, '<');
        catbigvstring(line, &a);
        bigcatchar(line, '>');
    }
}

// The first mailbox of text rendered as local@domain, or false.
bool render_mailbox(const char *text, int32_t len, vstring *out) {
    bigvstring b{};
    orve::cs_set(&b, text, len);
    ap_address_list *list = ap_parse(&b, nullptr);
    if (list == nullptr) {
        b.length = 0;
        orve::cs_catchar(&b, '<');
        orve::cs_append(&b, text, len);
        orve::cs_catchar(&b, '>');
        list = ap_parse(&b, nullptr);
    }
    if (list == nullptr) return false;
    bool ok = false;
    if (list->next == nullptr) {
        ap_mailbox *m = ap_addr_list_ref_to_mbox_first(list);
        if (m != nullptr) {
            out->length = 0;
            ap_mailbox_ref_to_vstring(out, m, false, ap_part(ap_local_part) | ap_part(ap_domain_part));
            ok = out->length > 0;
        }
    }
    ap_dispose_address_list(list);
    return ok;
}

// Every recipient not yet settled becomes good (SEND/SAML refusal).
void remaining_good(smtpc_frame *f) {
    while (f->unchecked_addresses != nullptr) {
        check_ignore(f, "RCPT TO", 7);
        vstring empty{};
        unchecked_to_good(f, &empty);
    }
    if (f->more_addresses) {
        start_good_address(f);
        while (!smtp_failed(quc_radr(quc(f), &f->orig_to_address, &f->to_address))) start_good_address(f);
        f->more_addresses = false;
    }
}

void due_checks(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    const bool nr = c->smtp_open_successes > 1;
    if (!d->rset_checked) {
        if (smtpc_rset_check(d, nr) == 0) {
            smtpc_set_reply(f, SMTP_FAILURE, "Remote server rejected RSET command", nullptr);
            smtpc_append_expected(f, "RSET", 4);
            smtp_error(f);
        }
        d->rset_checked = true;
    }
    if (!d->mail_from_checked) {
        if (smtpc_mail_from_check(d, nr) == 0) {
            smtpc_set_reply(f, SMTP_FAILURE, "No reply to MAIL FROM", nullptr);
            smtpc_append_expected(f, "MAIL FROM", 9);
            smtp_error(f);
        }
        d->mail_from_checked = true;
    }
}

// Header lines into the notice submission.
rp_replyval notice_line(void *mm, const bigvstring *line) {
    return mmc_bigwtxt(static_cast<mm_context *>(mm), line);
}

// TICK before the transaction where the channel sends one (a pipelined RSET reply is read
// first), then the session's counts and connection facts for the log.
void begin_transaction(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    qu_context *q = quc(f);
    if (ch->tick > 0 || (ch->tick == 0 && f->batch_mode == 1)) {
        if (!d->rset_checked) {
            smtpc_rset_check(d, c->smtp_open_successes > 1);
            d->rset_checked = true;
        }
        vstring t{};
        initstrings(&t, "TICK ");
        cattickid(f, &t);
        smtpc_command(f, t.body, t.length, command_flush, COMMAND_TRANSMIT_TIME);
        check_reply(f, true, "TICK");
        c->smtp_write_done = 0;
    }
    ++c->smtp_transaction_count;
    copyvstring(&q->qu_log_misc.transportinfo, &c->smtp_transportinfo);
    copyvstring(&q->qu_log_misc.applicationinfo, &c->smtp_applicationinfo);
    q->qu_log_misc.tlsused = c->smtp_tls_done > 0;
    q->qu_log_misc.saslused = c->smtp_sasl_client_done != 0;
}

// The submit type the server offers: SOML falls back to MAIL; SEND and SAML that are not
// offered end the message, its recipients made good and the message returned.
void check_submit_type(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    if (d->submit_type < 0 || d->submit_type > 3) d->submit_type = 0;
    if (d->submit_type == 0 || c->smtp_ehlo_options == nullptr) return;
    static constexpr const char *words[] = {"MAIL", "SEND", "SAML", "SOML"};
    if (smtpc_offered(c, words[d->submit_type])) return;
    if (d->submit_type == 3) {
        d->submit_type = 0;
        return;
    }
    finish_up_mm(f);
    for (int32_t i = 2; i <= f->extra_replies; ++i) check_ignore(f, nullptr, 0);
    remaining_good(f);
    vstring empty{};
    return_good_messages(f,
                         d->submit_type == 1 ? "Message rejected; SEND not supported"
                                             : "Message rejected; SAML not supported",
                         &empty, &empty);
    f->errorcode = quc_rend(quc(f));
    throw smtpc_exit{smtpc_exit_kind::end_of_message};
}

// The MAIL FROM (SEND, SAML, SOML) line into d->bigline with the ESMTP parameters the server
// takes, each left out when it would pass the line's limit.
void build_mail_from(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    qu_context *q = quc(f);
    static constexpr const char *verbs[] = {"MAIL FROM:", "SEND FROM:", "SAML FROM:", "SOML FROM:"};
    bigvstring &line = d->bigline;
    line.length = 0;
    cat_text(&line, verbs[d->submit_type]);
    if (f->from_address.length > 0 && angle_form(f->from_address))
        catbigvstring(&line, &f->from_address);
    else
        cat_angled(&line, f->from_address);
    if (d->downgrade == maybe) {
        if (smtpc_offered(c, "8BITMIME"))
            cat_text(&line, " BODY=8BITMIME");
        else
            d->downgrade = yes;
    }
    if (d->downgrade == yes) trace(f, "8-bit message to be converted to 7-bit for this server\n");
    if (q->qu_solicit.length > 0 && smtpc_offered(c, "NO-SOLICITING")) {
        trace(f, "Solicitation information can be passed along\n");
        if (line.length + q->qu_solicit.length <= 1013) {
            cat_text(&line, " SOLICIT=");
            catbigvstring(&line, &q->qu_solicit);
        }
    }
    if (c->smtp_try_notary == yes) {
        trace(f, "DSN originator notifications can be passed along\n");
        q->qu_handle_notary = 0;
        if (f->envelope_id.length > 0) {
            vstring x{};
            xtext(&x, &f->envelope_id, 100);
            if (line.length + x.length <= 1015) {
                cat_text(&line, " ENVID=");
                catbigvstring(&line, &x);
            }
        }
        if ((q->qu_content_return == 1 || q->qu_content_return == 3) && line.length <= 1017)
            cat_text(&line, " RET=HDRS");
        else if (q->qu_content_return == 2 && line.length <= 1017)
            cat_text(&line, " RET=FULL");
    }
    if ((ch->sasl & 4) != 0 && q->qu_source_auth.length > 0 && smtpc_offered(c, "AUTH")) {
        vstring x{};
        xtext(&x, &q->qu_source_auth, 100);
        if (line.length + x.length <= 1016) {
            cat_text(&line, " AUTH=");
            catbigvstring(&line, &x);
        }
    }
    if (smtpc_offered(c, "SIZE")) {
        int32_t blocks = 0, lines = 0;
        quc_get_sizes(q, &blocks, &lines);
        if (blocks > 0 && line.length <= 1007) {
            const int64_t block_size = mm_master_table != nullptr ? mm_master_table->block_size : 1024;
            char num[32];
            std::snprintf(num, sizeof num, " SIZE=%lld", static_cast<long long>(blocks * block_size));
            cat_text(&line, num);
        }
    }
}

// The MAIL FROM line sent: alone with its reply read (and a pipelined RSET's before it), or
// pipelined with the replies read when the packet left. False when a refused SOML is to be
// sent again as MAIL.
bool send_mail_from(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    const bool no_reply_returns = c->smtp_open_successes > 1;
    if (c->smtp_streaming_allowed < 2 || (d->submit_type != 0 && c->smtp_ehlo_options == nullptr)) {
        try_smtp(f, big_command(f, &d->bigline, command_flush, MAIL_TRANSMIT_TIME));
        if (!d->rset_checked) {
            smtpc_rset_check(d, no_reply_returns);
            d->rset_checked = true;
        }
        const int32_t m = smtpc_mail_from_check(d, false);
        if (m == 0 && d->submit_type == 3) {
            d->submit_type = 0;
            return false;
        }
        d->mail_from_checked = true;
        c->smtp_write_done = 0;
        return true;
    }
    ++f->extra_replies;
    try_smtp(f, big_command(f, &d->bigline, command_no_flush, MAIL_TRANSMIT_TIME));
    d->mail_from_checked = c->smtp_write_done != 0;
    if (d->mail_from_checked) {
        if (!d->rset_checked) {
            smtpc_rset_check(d, no_reply_returns);
            d->rset_checked = true;
        }
        smtpc_mail_from_check(d, no_reply_returns);
    }
    c->smtp_write_done = 0;
    return true;
}

// A channel that verifies recipients first: VRFY with the address (or its local part). False
// when the server refused it; the next recipient is read then.
bool verify_recipient(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    mm_channel *ch = d->channel;
    vstring v{};
    initstrings(&v, "VRFY ");
    if (ch->ovrfy == -1) {
        catvstring(&v, &f->to_address);
    } else {
        int32_t at = -1;
        bool quoted = false;
        for (int32_t i = 0; i < f->to_address.length; ++i) {
            const char chr = f->to_address.body[i];
            if (chr == '"') quoted = !quoted;
            if (chr == '@' && !quoted) {
                at = i;
                break;
            }
        }
        orve::cs_append(&v, f->to_address.body, at > 0 ? at : f->to_address.length);
    }
    smtpc_command(f, v.body, v.length, command_flush, RCPT_TRANSMIT_TIME);
    if (check_address(f, false, false) != 0) return true;
    f->more_addresses = !smtp_failed(quc_radr(quc(f), &f->orig_to_address, &f->to_address));
    return false;
}

// NOTIFY and ORCPT for the current recipient; the length of the line after NOTIFY. The
// original recipient goes along unless it is the address itself and the server is known to
// keep it.
int32_t add_notary_parameters(smtpc_driver *d, bigvstring *rcpt) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    trace(f, "DSN recipient notifications can be passed along\n");
    char notify[40] = "";
    const int32_t r = quc(f)->qu_delivery_receipts;
    if ((r & 4) != 0) std::strcat(notify, "FAILURE,");
    if ((r & 8) != 0) std::strcat(notify, "SUCCESS,");
    if ((r & 16) != 0) std::strcat(notify, "DELAY,");
    size_t nl = std::strlen(notify);
    if (nl > 0)
        notify[nl - 1] = '\0';
    else
        std::strcpy(notify, "NEVER");
    nl = std::strlen(notify);
    if (rcpt->length + 8 + static_cast<int32_t>(nl) < 1022) {
        cat_text(rcpt, " NOTIFY=");
        cat_text(rcpt, notify);
    }
    const int32_t after_notify = rcpt->length;
    const vstring &o = f->orig_to_address;
    const void *semi = o.length > 1 ? std::memchr(o.body, ';', static_cast<size_t>(o.length - 1)) : nullptr;
    if (semi == nullptr) return after_notify;
    vstring x{};
    std::string typed; // an original of another type, as xtext
    bool send = false;
    if (o.length >= 7 && strncasecmp(o.body, "rfc822;", 7) == 0) {
        vstring r822{};
        if (render_mailbox(o.body + 7, o.length - 7, &r822)) {
            const bool same = r822.length == f->to_address.length &&
                              strncasecmp(r822.body, f->to_address.body, static_cast<size_t>(r822.length)) == 0;
            if (!(c->smtp_streaming_allowed >= 1 && c->smtp_qova_found == 0 && same)) {
                vstring full{};
                initstrings(&full, "rfc822;");
                catvstring(&full, &r822);
                xtext(&x, &full, 254);
                send = true;
            }
        }
    } else {
        // Another address type (x400, utf-8, ...) goes on as it came: its bytes in xtext with
        // nothing escaped beyond what xtext requires, so that an RFC 6533 utf-8-addr-xtext
        // ("caf\x{E9}") is sent unchanged, and never cut.
        typed = orve::xtext_form(std::string_view(o.body, static_cast<size_t>(o.length)));
        send = true;
    }
    const int32_t value_length = typed.empty() ? x.length : static_cast<int32_t>(typed.size());
    if (send && rcpt->length + 7 + value_length < 1022) {
        cat_text(rcpt, " ORCPT=");
        if (typed.empty())
            catbigvstring(rcpt, &x);
        else
            orve::cs_append(rcpt, typed.data(), value_length);
    }
    return after_notify;
}

// The RCPT TO line of the current recipient into d->bigbuffer: the address (rendered as
// local@domain where the channel asks), the private flags the server offers, the DSN
// parameters. The result is where the DSN parameters after NOTIFY begin.
int32_t build_rcpt_to(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    qu_context *q = quc(f);
    bigvstring &rcpt = d->bigbuffer;
    rcpt.length = 0;
    cat_text(&rcpt, "RCPT TO:");
    bool rendered = false;
    if ((ch->localbehavior & 32) != 0) {
        vstring r{};
        if (render_mailbox(f->to_address.body, f->to_address.length, &r)) {
            bigcatchar(&rcpt, '<');
            catbigvstring(&rcpt, &r);
            bigcatchar(&rcpt, '>');
            rendered = true;
        }
    }
    if (!rendered) cat_angled(&rcpt, f->to_address);
    if (smtpc_offered(c, "XAFLG") && q->qu_addflag.length > 0) {
        vstring x{};
        xtext(&x, &q->qu_addflag, 256);
        cat_text(&rcpt, " XAFLG=");
        catbigvstring(&rcpt, &x);
    }
    if (smtpc_offered(c, "XDFLG")) {
        char num[24];
        std::snprintf(num, sizeof num, " XDFLG=%d", q->qu_delivery_flags);
        cat_text(&rcpt, num);
    }
    if (smtpc_offered(c, "XQUOTA")) {
        cat_text(&rcpt, " XQUOTA=");
        if (q->qu_disk_quota.length > 0)
            orve::cs_append(&rcpt, q->qu_disk_quota.body, q->qu_disk_quota.length);
        else
            cat_text(&rcpt, "-3");
        bigcatchar(&rcpt, ',');
        if (q->qu_message_quota.length > 0)
            orve::cs_append(&rcpt, q->qu_message_quota.body, q->qu_message_quota.length);
        else
            cat_text(&rcpt, "-3");
    }
    return c->smtp_try_notary == yes ? add_notary_parameters(d, &rcpt) : rcpt.length;
}

// The replies of the RCPT TO lines sent so far (after the pipelined RSET and MAIL FROM
// replies still due). With notary_retry (a line sent alone), a recipient refused with 50x is
// sent again without the DSN parameters after NOTIFY (the line cut at notary_position).
void judge_recipients(smtpc_driver *d, bool notary_retry, int32_t notary_position) {
    smtpc_frame *f = &d->f;
    bigvstring &rcpt = d->bigbuffer;
    due_checks(d);
    while (f->unchecked_addresses != nullptr) {
        if (check_address(f, true, notary_retry) == 0) {
            rcpt.length = notary_position;
            try_smtp(f, big_command(f, &rcpt, command_flush, RCPT_TRANSMIT_TIME));
            check_address(f, true, false);
        }
    }
}

// The server takes no more recipients in this transaction: the current one and every further
// one of the file wait, unsent, for another transaction (the new queue copy of the ugly ones).
void defer_rest(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    char text[96];
    if (c->smtp_recipient_limit > 0)
        std::snprintf(text, sizeof text, "Deferred to another transaction; the server takes %d recipients per transaction",
                      static_cast<int>(c->smtp_recipient_limit));
    else
        std::snprintf(text, sizeof text, "Deferred to another transaction; the server declined further recipients");
    vstring why{};
    initstrings(&why, text);
    trace(f, "%s\n", text);
    start_ugly_address(f, &why);
    while (!smtp_failed(quc_radr(quc(f), &f->orig_to_address, &f->to_address))) start_ugly_address(f, &why);
    f->more_addresses = false;
}

// RCPT TO for every recipient of the file, pipelined in batches where the server allows it,
// each batch judged when its packet left (or at DATA); at most the host's known limit per
// transaction, none after the server declined further recipients.
void send_recipients(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    int32_t outstanding = 0;
    int32_t sent = 0;
    while (f->more_addresses) {
        if (f->recipients_declined || (c->smtp_recipient_limit > 0 && sent >= c->smtp_recipient_limit)) {
            defer_rest(d);
            break;
        }
        ++c->smtp_session_recipient_count;
        start_unchecked_address(f);
        if (ch->ovrfy != 0 && !verify_recipient(d)) continue;
        ++outstanding;
        ++sent;
        const int32_t notary_position = build_rcpt_to(d);
        // A line sent alone (no pipelining) is retried without the parameters after NOTIFY.
        const int32_t full_length = c->smtp_streaming_allowed >= 1 ? notary_position : d->bigbuffer.length;
        const bool notary_retry = notary_position != full_length;
        f->more_addresses = !smtp_failed(quc_radr(quc(f), &f->orig_to_address, &f->to_address));
        // The last RCPT of the transaction: no further recipient, or the host's limit reached.
        const bool more = f->more_addresses && (c->smtp_recipient_limit <= 0 || sent < c->smtp_recipient_limit);
        const bool buffered = c->smtp_streaming_allowed >= 1 && outstanding <= PIPELINE_BATCH && ch->ovrfy == 0 &&
                              (c->smtp_streaming_allowed == 4 || more);
        try_smtp(f, big_command(f, &d->bigbuffer, buffered ? command_no_flush : command_flush, RCPT_TRANSMIT_TIME));
        if (!buffered || c->smtp_write_done != 0) {
            outstanding = 0;
            judge_recipients(d, notary_retry, notary_position);
            c->smtp_write_done = 0;
        }
    }
}

} // namespace

void smtpc_transaction(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    begin_transaction(d);
    do {
        check_submit_type(d);
        build_mail_from(d);
    } while (!send_mail_from(d));
    send_recipients(d);
    if (f->good_addresses != nullptr || f->unchecked_addresses != nullptr) {
        smtpc_command(f, "DATA", 4, command_flush, COMMAND_TRANSMIT_TIME);
        due_checks(d);
        while (f->unchecked_addresses != nullptr) check_address(f, true, false);
        check_data_start_reply(f);
    } else {
        due_checks(d);
    }
}

namespace {

// The body on the seven-bit road: the line converter walks the rest of the message (the header
// already in d->header), relabels that header in place and hands out 7-bit lines. It answers 96
// once the header is final; header_and_blank writes it and the empty line after it.
template <typename H> void convert_to_seven_bit(smtpc_driver *d, H header_and_blank) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    qu_context *q = quc(f);
    const mm_master_record *m = mm_master_table;
    vstring empty{};
    da_line_context lc{};
    struct ender {
        da_line_context *lc;
        ~ender() { da_line_end(lc); }
    } end{&lc};
    const int32_t init =
        da_line_init(&lc, q, quci_rbtxt, quci_rtxt, da_null_rewrite_header, mm_pumpvstring, mm_find_and_apply_mapping,
                     d->header, nullptr, nullptr, m != nullptr ? m->max_mime_levels : 100,
                     m != nullptr ? m->max_mime_parts : 0, 0, 80, seven_only, &empty, &empty, &empty, 0, 0, 0, false,
                     0, 0, 0, true, da_format_mime, 0, 0, nullptr, nullptr, f->dequeue_debug ? 1 : 0);
    if (smtp_failed(init)) {
        trace(f, "The 7-bit conversion could not start (%d)\n", static_cast<int>(init));
        try_something(f, SMTP_FAILURE);
    }
    bool header_written = false;
    bigvstring line;
    for (;;) {
        line.length = 0;
        const int32_t r = da_line_convert(&lc, q, quci_rtxt, da_null_rewrite_header, mm_pumpvstring, &line);
        if (r == 96) {
            header_and_blank();
            header_written = true;
            continue;
        }
        if (r == 139) break;
        if (r != 9) {
            trace(f, "The 7-bit conversion failed (%d)\n", static_cast<int>(r));
            try_something(f, SMTP_FAILURE);
        }
        if (!header_written) {
            header_and_blank();
            header_written = true;
        }
        if (line.length <= 0 || line.body[line.length - 1] != '\n') orve::cs_catchar(&line, '\n');
        try_smtp(f, smtp_wtxt(f, &line));
    }
    if (!header_written) header_and_blank();
    // A running notice returns the message as it was queued, header and body together, not the
    // body in the form converted for this server under the header of the queued form.
    if (c->smtp_mm_running != 0) {
        try_something(f, quc_rbtxt(q));
        try_something(f, mmc_wall(c->smtp_mmc_context, q, quci_rtxt));
    }
}

} // namespace

void smtpc_transfer_text(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    mm_channel *ch = d->channel;
    qu_context *q = quc(f);
    c->smtp_line_count = 0;
    const int32_t max_line = smtp_environment.max_line_length < 0 ? -smtp_environment.max_line_length
                                                                   : smtp_environment.max_line_length;
    bigvstring line;
    if (f->good_addresses != nullptr && d->downgrade != yes && c->smtp_mm_running == 0 && max_line <= ch->linelength &&
        ch->headerinc == attop && ch->smtp != smtp_none) {
        trace(f, "Write message header/body in one go\n");
        c->smtp_byte_count = 0;
        for (;;) {
            line.length = 0;
            if (smtp_failed(quc_rtxt(q, &line))) break;
            if (line.length <= 0) line.length = 1, line.body[0] = '\n';
            if (line.body[0] == '.' || line.length - 1 > ch->linelength) {
                try_smtp(f, smtp_wtxt(f, &line));
                continue;
            }
            int32_t len = line.length - 1;
            c->smtp_byte_count += static_cast<uint32_t>(len) + 2;
            ++c->smtp_line_count;
            try_smtp(f, big_smtp_write(c, line.body, &len, no_flush, 0, &c->smtp_write_buffer,
                                       int_option(f, DATA_TRANSMIT_TIME), f->smtp_put, &c->smtp_write_done));
        }
        trace(f, "... Message header/body, %d lines ...\n", static_cast<int>(c->smtp_line_count));
        vstring dot{};
        initstrings(&dot, ".");
        try_smtp(f, smtp_write(c, &dot, regular_flush, f->dequeue_debug ? 1 : 0, &c->smtp_write_buffer,
                               int_option(f, DOT_TRANSMIT_TIME), f->smtp_put, &c->smtp_write_done));
        check_data_end_reply(f);
        return;
    }
    trace(f, "Read message header\n");
    try_something(f, quc_rheader(q, d->header));
    // The running notice takes the header here, and the empty line that ends it (so that no
    // body line is ever read as a header line); a converted transfer gives the notice the
    // queued text after the conversion instead.
    if (c->smtp_mm_running != 0 && (f->good_addresses == nullptr || d->downgrade != yes)) {
        if (smtp_failed(he_write_aligned_header(d->header, ch->headerlinelength, ch->headerlineincrement,
                                                ch->headerlabelalignment, nullptr, nullptr, c->smtp_mmc_context,
                                                notice_line)))
            try_something(f, SMTP_FAILURE);
        try_something(f, mmc_charwtxt(c->smtp_mmc_context, "\n", 1));
    }
    if (f->good_addresses == nullptr) {
        if (c->smtp_mm_running != 0) try_something(f, mmc_wall(c->smtp_mmc_context, q, quci_rtxt));
        return;
    }
    auto write_header = [&] {
        trace(f, "Write message header\n");
        bigvstringl *first = nullptr, *last = nullptr;
        // The queued lines of a field that nothing changed go as they are.
        orve::he_write_kept_trimmed_header(d->header, ch->headerlinelength, ch->headerlineincrement,
                                           ch->headerlabelalignment, nullptr, &first, &last);
        rp_replyval failed = SMTP_OK;
        while (first != nullptr) {
            bigvstringl *n = first;
            first = n->link;
            if (!smtp_failed(failed)) failed = smtp_wtxt(f, &n->val);
            dispose_bigvstringl_cache(&n);
        }
        try_smtp(f, failed);
    };
    c->smtp_byte_count = 0;
    auto header_and_blank = [&] {
        if (ch->headerinc == attop) write_header();
        line.length = 1;
        line.body[0] = '\n';
        try_smtp(f, smtp_wtxt(f, &line));
    };
    if (d->downgrade == yes) {
        trace(f, "Convert message to 7-bit\n");
        convert_to_seven_bit(d, header_and_blank);
    } else {
        header_and_blank();
        trace(f, "Write message body\n");
        for (;;) {
            line.length = 0;
            if (smtp_failed(quc_rtxt(q, &line))) break;
            if (c->smtp_mm_running != 0) try_something(f, mmc_bigwtxt(c->smtp_mmc_context, &line));
            try_smtp(f, smtp_wtxt(f, &line));
        }
    }
    if (ch->headerinc == atbottom) {
        line.length = 1;
        line.body[0] = '\n';
        try_smtp(f, smtp_wtxt(f, &line));
        write_header();
    }
    trace(f, "... Message header/body, %d lines %d bytes ...\n", static_cast<int>(c->smtp_line_count),
          static_cast<int>(c->smtp_byte_count));
    if (ch->smtp != smtp_none) {
        vstring dot{};
        initstrings(&dot, ".");
        try_smtp(f, smtp_write(c, &dot, regular_flush, f->dequeue_debug ? 1 : 0, &c->smtp_write_buffer,
                               int_option(f, DOT_TRANSMIT_TIME), f->smtp_put, &c->smtp_write_done));
    }
    check_data_end_reply(f);
}

namespace {

void release_mx_list(smtpc_driver *d) {
    while (d->mxlist != nullptr) {
        vstringl *n = d->mxlist;
        d->mxlist = n->link;
        dispose_vstringl_cache(&n);
    }
}

// Refuses the current recipient and every further one with status and text.
void refuse_rest(smtpc_driver *d, int32_t status, const char *text) {
    smtpc_frame *f = &d->f;
    for (;;) {
        start_bad_address(f, &f->why, status, "%s", text);
        if (smtp_failed(quc_radr(quc(f), &f->orig_to_address, &f->to_address))) break;
    }
    f->more_addresses = false;
}

// Opens the next message (the named file, or the next one the queue hands out) and reads how
// it is to be sent; leaves through smtpc_exit when there is none.
void open_message(smtpc_driver *d, vstring *filename) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    qu_context *q = quc(f);
    mm_channel *ch = d->channel;
    if (filename->length < 0) {
        trace(f, "Shutting down message dequeue and any open connections\n");
        f->errorcode = SMTP_NO_HOST;
        throw smtpc_exit{smtpc_exit_kind::end_of_message};
    }
    if (filename->length > 0) {
        trace(f, "Initializing message dequeue via quc_rinit, file \"%.*s\"\n", filename->length, filename->body);
        if (smtp_failed(quc_rinit(q, filename, &f->from_address, &f->envelope_id))) {
            if (os_environment.queue_cache_mode == 2) FAT_ReleaseMessage(filename->body, filename->length);
            trace(f, "Cannot open the message file -- aborting dequeue\n");
            f->errorcode = SMTP_NO_HOST;
            throw smtpc_exit{smtpc_exit_kind::end_of_message};
        }
    } else {
        trace(f, "No file name supplied. Obtaining one from quc_rfile\n");
        if (c->smtp_open_connection.length >= 0 && q->qu_cache_context != nullptr)
            copyvstring(&q->qu_cache_context->cache_system_rank, &c->smtp_open_connection);
        if (smtp_failed(quc_rfile(q, filename, &f->from_address, &f->envelope_id))) {
            trace(f, "No more message files -- processing done\n");
            f->no_more_messages = true;
            f->errorcode = SMTP_NOOP;
            throw smtpc_exit{smtpc_exit_kind::end_of_message};
        }
        trace(f, "Processing the file \"%.*s\"\n", filename->length, filename->body);
    }
    d->downgrade = no;
    if (quc_get_encoding(q) == 1) {
        switch (ch->eightbit) {
        case seven_only: d->downgrade = yes; break;
        case eight_always:
        case utf8_always: d->downgrade = no; break;
        default: d->downgrade = maybe; break;
        }
    }
    d->submit_type = quc_get_submit_type(q);
}

// Walks the recipients until one names a host this channel can reach, refusing each that
// cannot be parsed or matched; false when none is left.
bool find_first_host(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    qu_context *q = quc(f);
    for (;;) {
        const rp_replyval h = smtpc_address_to_host(ctx(f), d->channel, &f->to_address, &d->to_mailbox,
                                                    &d->to_system, f->dequeue_debug);
        if (h == SMTPC_ADDRESS_OK) return true;
        f->why.length = 0;
        if (h == SMTP_NO_HOST)
            start_bad_address(f, &f->why, 5001003, "Cannot parse; syntax error in %.*s",
                              f->to_address.length < 200 ? f->to_address.length : 200, f->to_address.body);
        else if (h == SMTPC_MANY_ADDRESSES)
            start_bad_address(f, &f->why, 5001003, "Multiple addresses in a single envelope field");
        else
            start_bad_address(f, &f->why, 5001002, "Cannot match address to channel");
        if (smtp_failed(quc_radr(q, &f->orig_to_address, &f->to_address))) return false;
    }
}

// Connects to the host of the first recipient and runs the transaction; an unknown host
// refuses every recipient, a failed connection leaves through smtpc_exit.
void send_to_host(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    qu_context *q = quc(f);
    f->more_addresses = true;
    smtpc_session_setup(d);
    if (smtp_failed(f->errorcode)) {
        trace(f, "Status code = %d\n", f->errorcode);
        if (f->errorcode == SMTP_NO_HOST) {
            trace(f, "Unknown destination host; returning the message as undeliverable\n");
            refuse_rest(d, 5004004, "Illegal host/domain name found");
            return;
        }
        trace(f, "Unable to connect to host, cannot dequeue\n");
        mmc_wrply(c->smtp_mmc_context, SMTP_FAILURE, "Fatal error from smtp_open", 26, 0, 0);
        quc_wreason(q, &f->why);
        if (c->smtp_mm_running != 0) {
            mmc_wkill(c->smtp_mmc_context);
            c->smtp_mm_running = 0;
        }
        throw smtpc_exit{smtpc_exit_kind::end_of_message};
    }
    if (d->channel->smtp == smtp_none) {
        start_good_address(f);
        while (!smtp_failed(quc_radr(q, &f->orig_to_address, &f->to_address)))
            trace(f, "Ignoring extra address: \"%.*s\"\n", f->to_address.length, f->to_address.body);
        f->more_addresses = false;
        return;
    }
    smtpc_transaction(d);
}

// Drops the refused recipients that asked for no failure notice (NOTIFY=NEVER: logged as
// failed, no notice); the message is done for them either way.
void drop_unnotified_refusals(smtpc_frame *f) {
    for (vstringl **a = &f->bad_addresses, **o = &f->bad_orig_addresses, **r = &f->bad_reasons; *a != nullptr;) {
        const int32_t flags =
            *o != nullptr ? static_cast<int32_t>(reinterpret_cast<intptr_t>((*o)->index)) : MM_DEFAULT_RECEIPT;
        if ((flags & MM_RECEIPT_FAILURES) != 0) {
            a = &(*a)->link;
            if (*o != nullptr) o = &(*o)->link;
            if (*r != nullptr) r = &(*r)->link;
            continue;
        }
        vstringl *gone = *a;
        *a = gone->link;
        dispose_vstringl_cache(&gone);
        if (*o != nullptr) {
            gone = *o;
            *o = gone->link;
            dispose_vstringl_cache(&gone);
        }
        if (*r != nullptr) {
            gone = *r;
            *r = gone->link;
            dispose_vstringl_cache(&gone);
        }
    }
}

// A failure notice from the postmaster for every refused recipient that asked for one.
void write_failure_notices(smtpc_driver *d) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    qu_context *q = quc(f);
    trace(f, "Initializing MM for submission\n");
    trace(f, "Initializing message from postmaster\n");
    char own[QU_CHANNEL_LEN + 1];
    std::memset(own, ' ', QU_CHANNEL_LEN);
    own[QU_CHANNEL_LEN] = '\0';
    std::memcpy(own, d->channel->chancode, QU_CHANNEL_LEN);
    try_something(f, mmc_winit(c->smtp_mmc_context, own, &f->from_address, &f->envelope_id));
    c->smtp_mm_running = 1;
    static constexpr char type[MM_ADR_TYPE + 1] = "rfc822                                  ";
    // The original recipient is "type;address" as the queue file gives it: a blank type lets
    // that type stand (x400, utf-8, ...), and one without a type is taken as rfc822.
    static constexpr char orig_type[MM_ADR_TYPE + 1] = "                                        ";
    while (f->bad_addresses != nullptr) {
        vstringl *a = f->bad_addresses, *o = f->bad_orig_addresses, *r = f->bad_reasons;
        f->bad_addresses = a->link;
        if (o != nullptr) f->bad_orig_addresses = o->link;
        if (r != nullptr) f->bad_reasons = r->link;
        const int32_t code = static_cast<int32_t>(reinterpret_cast<intptr_t>(a->index));
        const mm_status_value sv{code / 1000000, (code / 1000) % 1000, code % 1000};
        vstring reason{}, diag{};
        if (r != nullptr) {
            int32_t split = static_cast<int32_t>(reinterpret_cast<intptr_t>(r->index));
            if (split < 0) split = 0;
            if (split > r->val.length) split = r->val.length;
            orve::cs_set(&diag, r->val.body + split, r->val.length - split);
            orve::cs_set(&reason, r->val.body, split);
        }
        vstring orig{};
        if (o != nullptr) copyvstring(&orig, &o->val);
        // mmc_wnadr rewrites the sender it is given (emptied when it equals the return
        // address): a copy keeps the return address for the requeue at the message's end.
        vstring from = f->from_address;
        const rp_replyval w =
            mmc_wnadr(c->smtp_mmc_context, &from, orig_type, &orig, type, &a->val, mm_action_failed, 0, sv,
                      &reason, &q->qu_remote_mta, &diag, nullptr, nullptr, nullptr, nullptr, 20);
        dispose_vstringl_cache(&a);
        if (o != nullptr) dispose_vstringl_cache(&o);
        if (r != nullptr) dispose_vstringl_cache(&r);
        try_something(f, w);
    }
    try_something(f, mmc_waend(c->smtp_mmc_context));
}

// Driver steps 4 to 15; leaves through smtpc_exit or returns at step 15.
void deliver(smtpc_driver *d, vstring *filename) {
    smtpc_frame *f = &d->f;
    smtp_context *c = ctx(f);
    qu_context *q = quc(f);
    open_message(d, filename);
    trace(f, "Reading first To: address\n");
    const rp_replyval first = quc_radr(q, &f->orig_to_address, &f->to_address);
    try_something(f, first);
    if (smtp_failed(first)) {
        // No recipient left in the file: nothing to send, the file is finished.
        f->errorcode = quc_rend(q);
        return;
    }
    if (find_first_host(d)) {
        try {
            send_to_host(d);
        } catch (const smtpc_exit &e) {
            // The server ended the session among the RCPT replies: every recipient is settled.
            if (e.kind != smtpc_exit_kind::session_closed) throw;
        }
    }
    const bool refused = f->bad_addresses != nullptr;
    drop_unnotified_refusals(f);
    if (f->bad_addresses != nullptr) write_failure_notices(d);
    if (f->good_addresses == nullptr && c->smtp_mm_running == 0 && !refused) {
        quc_wreason(q, &f->why);
        f->errorcode = SMTP_OK;
        ++c->smtp_open_successes;
        return;
    }
    if (f->good_addresses != nullptr) {
        smtpc_transfer_text(d);
    } else if (c->smtp_mm_running != 0) {
        try_something(f, mmc_wall(c->smtp_mmc_context, q, quci_rtxt));
    }
    finish_up_mm(f);
    he_dispose_header(d->header);
    he_init_header(d->header);
    if (f->ugly_addresses != nullptr) requeue_ugly_messages(f);
    f->errorcode = quc_rend(q);
    ++c->smtp_open_successes;
}

} // namespace

rp_replyval smtpc_dequeue(smtp_context **context, void **scontext, mm_channel **smtp_channel, vstring *filename,
                          bool no_more_messages, int32_t batch_mode, bool initial_status, bool /*turn_allowed*/,
                          smtp_getmx_routine smtp_getmx, smtp_open_routine smtp_open, smtp_close_routine smtp_close,
                          smtp_read_routine smtp_status_get, smtp_write_routine smtp_put) {
    if (context == nullptr || smtp_channel == nullptr || *smtp_channel == nullptr || filename == nullptr)
        return SMTP_FAILURE;
    mm_channel *ch = *smtp_channel;
    if (*context == nullptr) {
        char name[sizeof(ch_chancode) + 1];
        std::memcpy(name, ch->chancode, sizeof(ch_chancode));
        name[sizeof(ch_chancode)] = '\0';
        for (int i = static_cast<int>(sizeof(ch_chancode)) - 1; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
        smtpc_init(context, name, 1);
    }
    smtp_context *c = *context;
    c->smtp_channel = ch;
    const bool debug = ch->master_debug != 0 || os_channel_debug(ch->chancode, 1) != 0;
    auto d = std::make_unique<smtpc_driver>();
    std::memset(static_cast<void *>(d.get()), 0, sizeof(smtpc_driver));
    smtpc_frame *f = &d->f;
    smtpc_frame_init(f, context, scontext, batch_mode, smtp_close, smtp_status_get, smtp_put, debug);
    f->no_more_messages = no_more_messages;
    d->channel = ch;
    d->getmx = smtp_getmx;
    d->open = smtp_open;
    d->initial_status = initial_status;
    d->rset_checked = true;
    d->mail_from_checked = true;
    smtp_set_line_ends(c, ch->smtp);
    if (ch->lastresort > 0) mm_get_pool_string(&d->last_resort, ch->lastresort);
    c->smtp_write_buffer.length = c->smtp_buffer_start;
    he_init_header(d->header);
    c->smtp_mm_running = 0;
    try {
        try {
            deliver(d.get(), filename);
        } catch (const smtpc_exit &e) {
            if (e.kind == smtpc_exit_kind::abort) throw;
        }
        // End-of-message exit.
        if (c->smtp_open_connection.length > 0 && (f->no_more_messages || d->close_after_message)) {
            if (d->close_after_message) {
                smtp_close_log(f, 'X');
            } else {
                if (ch->smtp != smtp_none) {
                    trace(f, "Shut down SMTP with QUIT command\n");
                    vstring quit{};
                    initstrings(&quit, "QUIT");
                    if (!smtp_failed(smtp_write(c, &quit, command_flush, debug ? 1 : 0, &c->smtp_write_buffer,
                                                c->smtp_integer_option_value_table[COMMAND_TRANSMIT_TIME], smtp_put,
                                                &c->smtp_write_done)))
                        check_reply(f, false, "QUIT");
                }
                trace(f, "Closing SMTP channel\n");
                smtp_close_log(f, 'C');
            }
        }
    } catch (const smtpc_exit &) {
        // Abort exit: the failing step has handled the message and the connection.
    }
    release_mx_list(d.get());
    smtpc_frame_release(f);
    he_dispose_header(d->header);
    return f->errorcode;
}

rp_replyval smtp_dequeue(mm_channel **smtp_channel, vstring *filename, bool no_more_messages, int32_t batch_mode,
                         bool initial_status, smtp_getmx_routine smtp_getmx, smtp_open_routine smtp_open,
                         smtp_close_routine smtp_close, smtp_read_routine smtp_status_get, smtp_write_routine smtp_put) {
    if (smtp_channel == nullptr || *smtp_channel == nullptr) return SMTP_FAILURE;
    if (smtp_context_default == nullptr) {
        char name[sizeof(ch_chancode) + 1];
        std::memcpy(name, (*smtp_channel)->chancode, sizeof(ch_chancode));
        name[sizeof(ch_chancode)] = '\0';
        for (int i = static_cast<int>(sizeof(ch_chancode)) - 1; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
        smtp_init(name, 1);
    }
    void *handle = SMTP_NO_SCONTEXT;
    return smtpc_dequeue(&smtp_context_default, &handle, smtp_channel, filename, no_more_messages, batch_mode,
                         initial_status, true, smtp_getmx, smtp_open, smtp_close, smtp_status_get, smtp_put);
}
