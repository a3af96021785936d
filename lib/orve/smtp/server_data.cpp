/* server_data.cpp - DATA of the server session: the end of the envelope, the message text up to
 * the final dot, the over-long line policy, completion into queue files, and the marker of a
 * completed transfer whose reply the client never received.
 *
 *   data(f)   needs submitting; refuses without recipients ("554 5.5.0 No recipients have
 *             been specified.", the transaction stays open and what follows is read as
 *             commands), else ends the envelope (mmc_waend), answers 354 with the status flush
 *             and reads the text in dot-stuffed mode: header lines (and body lines once the
 *             body spilled to the temporary file) through mmc_output_line, body lines kept in
 *             memory straight into their chunk record (mmc_body_slot, mmc_body_commit), which
 *             stores the same lines with the same effects. The reply leaves only after
 *             mmc_wtend returned, so every acknowledged copy is on disk.
 *             LMTP answers once per accepted recipient.
 *
 * Prior aborted transfer: with REUSE_TIMED_OUT_TRANSFERS, MAIL starts an MD4 digest of the
 * transaction (the MAIL line, every later command line and every text line, each with CR LF).
 * The marker "ORVE_QUEUE:<channel>/spool/<32 hex digits>.data-failed" is created when the reply
 * to a completed DATA cannot be written, or when the connection is lost after it and the
 * transaction lasted longer than FAST_SMTP_SESSION_TIME_LIMIT seconds. An identical later
 * transaction on the same channel is then answered "250 2.5.0 Prior aborted transfer used"
 * without a second copy, and the marker is removed once that reply went out.
 *
 * Decision: the marker name is kept only for a transaction that was completed (or matched a
 * marker); a refused or failed DATA forgets it, so that a lost connection after a refusal can
 * never make the client's retry look already delivered.
 */
#include "smtp/server_frame.h"

#include "core/blanks.h"
#include "core/reply.h"
#include "complete/complete.h"
#include "config/master.h"
#include "os/filename.h"
#include "os/osfile.h"
#include "os/queuename.h"
#include "os/tailor.h"
#include "os/trace.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "syntax/header_labels.h"
#include "syntax/header_store.h"

#include <algorithm>
#include <cstdio>

namespace smtp_server {

static_assert(sizeof(bigvstring) <= MM_BODY_SLOT_BYTES, "a counted line fits a body slot");
static_assert(alignof(bigvstring) <= 4, "body records are 4-byte aligned");

bool smtp_data_direct = true;

void create_marker(session_frame &f) {
    vstring spool{};
    int32_t subdir = -1, chanpos = 0;
    if (f.access_channel != nullptr) os_create_filename(f.access_channel->chancode, &subdir, 1, &spool, &chanpos, true);
    FILE *fp = nullptr;
    int e1 = 0, e2 = 0;
    vstring name = f.md_filename;
    if (os_open_file(&fp, &name, create, 0, &e1, &e2) == 1 && fp != nullptr) os_close_file(fp);
}

namespace {

constexpr const char *TRUNCATED_WARNING =
    "Yav-Tesk-System-SMTP-Warning: Lines longer than SMTP allows found and truncated.";
constexpr const char *WRAPPED_WARNING = "Yav-Tesk-System-SMTP-Warning: Lines longer than SMTP allows found and wrapped.";

// The state and message after a refusal that ends the transaction.
void end_transaction(session_frame &f) {
    f.state = initialized;
    mmc_wkill(f.mmc());
}

void refuse(session_frame &f, const std::string &reply) {
    const vstring empty{};
    log_rejection(f, 'J', empty, empty, reply);
    smtp_log(f);
}

// The completion's refusal text: "451 <code> <text>" with the code and class the value gives.
std::string completion_refusal(const rp_bufstruct &r) {
    const int32_t value = r.rp_val & 0xff;
    if (value == 169) return "451 4.5.0 " + stext(r.rp_line);
    std::string reply = "451 " + enhanced_code(r.os_val1) + " " + stext(r.rp_line);
    const char *code = nullptr;
    switch (value) {
    case 224: code = "552"; break;
    case 217: code = "550"; break;
    case 138: case 200: case 210: case 218: code = "554"; break;
    default: break;
    }
    if (code != nullptr) {
        reply[0] = code[0];
        reply[2] = code[2];
        if (reply.size() > 4) reply[4] = '5';
    }
    return reply;
}

} // namespace

void data(session_frame &f) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    const int32_t *opt = c->smtp_integer_option_value_table;
    f.data_start = f.session_lines_read - 1;
    bigtrim_blanks(&f.line);
    std::string reply;
    bool take = false;
    if (f.state < initreset) {
        reply = "503 5.5.0 No HELO/EHLO command has been given.";
    } else if (f.state < submitting) {
        reply = "503 5.5.0 No MAIL FROM command has been issued.";
    } else if (f.line.length > 4) {
        reply = "501 5.5.4 DATA does not accept parameters";
    } else if (f.transaction_recipient_attempt >= opt[REJECT_RECIPIENTS_PER_TRANSACTION]) {
        reply = "452 4.5.3 Transaction blocked; too many recipients specified.";
        refuse(f, reply);
        end_transaction(f);
    } else {
        smtp_log(f);
        if (f.transaction_recipient_count == 0) {
            reply = "554 5.5.0 No recipients have been specified.";
            if (f.batch_mode) end_transaction(f);
        } else if (!smtp_failed(mmc_waend(m))) {
            reply = "354 Enter mail, end with a single \".\".";
            take = true;
        } else {
            reply = "451 4.4.5 Error ending envelope - " + stext(m->mm_local_reply.rp_line);
            refuse(f, reply);
            end_transaction(f);
        }
    }
    if (f.verbosity > verb_none) write_reply(f, reply, status_flush);
    if (!take && !f.batch_mode) {
        f.data_start = f.session_lines_read;
        f.do_md = 0;
        return;
    }

    // The text, up to the final dot (or the end of a batch input).
    c->smtp_wrap_data.length = 0;
    c->smtp_byte_count = 0;
    c->smtp_line_count = 0;
    bigvstring line{};
    for (;;) {
        // Once the header is complete and the body kept in memory, the line is read straight
        // into its place in the body chunks.
        char *slot = take && smtp_data_direct ? mmc_body_slot(m) : nullptr;
        bigvstring *into = slot != nullptr ? reinterpret_cast<bigvstring *>(slot) : &line;
        // The reader notes 8-bit and escape bytes; for a line that is not read straight into
        // the body the text writer notes them, once it knows whether the line is the header's
        // or the body's (the first body line ends the header and starts the body's marks). The
        // reader's marks go with the line, so that the writer need not scan it again.
        const bool eight = m->mm_8bit, esc = m->mm_esc;
        const int32_t st = big_smtp_read(c, into, &f.read_buffer, &f.read_index, opt[DATA_RECEIVE_TIME],
                                         dotstuffed_data, &f.write_buffer, f.smtp_get, f.smtp_status_put);
        // Whether this line holds a byte of 128 or above, and an ESC: each known when its mark
        // was clear before the read.
        const int32_t line_eight = eight ? -1 : m->mm_8bit ? 1 : 0;
        const int32_t line_esc = esc ? -1 : m->mm_esc ? 1 : 0;
        if (slot == nullptr) {
            m->mm_8bit = eight;
            m->mm_esc = esc;
        }
        if ((st & 0xff) == SMTP_EOF) break;
        try_something(st, f);
        ++f.session_lines_read;
        if (into->length < 0) break;
        c->smtp_byte_count += static_cast<uint32_t>(into->length) + 2;
        if (f.do_md != 0) {
            // The digest takes each line with CR LF. The line's two spare bytes hold them, so
            // that it goes in as one piece (the reader never leaves a line end in the line).
            into->body[into->length] = '\r';
            into->body[into->length + 1] = '\n';
            md_buffer(&f.md, into->body, into->length + 2, false);
        }
        ++c->smtp_line_count;
        if (slot != nullptr) {
            try_something(mmc_body_commit(m), f);
        } else if (take) {
            // A wrapped line's rest comes with the next read: the text writer joins it to a
            // header line (the header never ends inside a wrapped field) and stores it as the
            // next line of the body.
            line.body[line.length] = '\n';
            const bool wrapped = c->smtp_wrap_data.length > 0;
            try_something(mmc_output_read_line(m, line.body, line.length + 1, wrapped, line_eight, line_esc), f);
        }
    }
    if (f.tracing())
        debug_write_line("Received   : ... %d line(s) %d byte(s) message body... \n", c->smtp_line_count,
                         c->smtp_byte_count);
    c->smtp_byte_total = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{c->smtp_byte_total} + c->smtp_byte_count, uint64_t{SMTP_NO_LIMIT}));

    // Completion.
    bool found = false, completed = false;
    if (!take) {
        f.do_md = 0;
        reply = "554 5.5.0 No enqueue done; no good recipients.";
    } else if (c->smtp_buffer_overflow != 0 && c->smtp_channel != nullptr && c->smtp_channel->smtp_wrap < 0) {
        if (f.tracing()) debug_write_line("Illegally long lines found; aborting enqueue");
        f.do_md = 0;
        reply = "550 5.6.0 Lines longer than SMTP allows encountered; message rejected";
        refuse(f, reply);
        end_transaction(f);
    } else {
        if (c->smtp_buffer_overflow != 0) {
            const vstring warning = vtext(c->smtp_buffer_overflow > 0 ? TRUNCATED_WARNING : WRAPPED_WARNING);
            he_add_vstring_header(&warning, he_other, he_other, 0, m->mm_message_header[m->mm_writewhich]);
        }
        if (f.do_md != 0) {
            vstring digest{};
            md_encode(&f.md, MD_ENCODING_HEX, false, &digest);
            const std::string chan = f.access_channel != nullptr ? chan_name(f.access_channel) : std::string();
            f.md_filename = vtext("ORVE_QUEUE:" + chan + "/spool/" + stext(digest) + ".data-failed");
            if (f.tracing())
                debug_write_line("Checking for prior message file %.*s\n", f.md_filename.length, f.md_filename.body);
            vstring probe = f.md_filename;
            found = os_check_file(&probe) == 1;
        }
        if (found) {
            if (f.tracing()) debug_write_line("File found; ignoring this transmission\n");
            mmc_wkill(m);
            reply = "250 2.5.0 Prior aborted transfer used";
        } else {
            const rp_replyval st = mmc_wtend(m);
            rp_bufstruct r{};
            mmc_rrply(m, &r);
            if (!smtp_failed(st)) {
                if (!smtp_failed(r.rp_val)) {
                    reply = "250 2.5.0 Ok.";
                    completed = true;
                } else {
                    f.do_md = 0;
                    if (f.batch_mode) try_something(r.rp_val, f);
                    reply = completion_refusal(r);
                    refuse(f, reply);
                }
            } else {
                f.do_md = 0;
                if (f.batch_mode) try_something(st, f);
                reply = std::string((st & 0xff) == 224 ? "452" : "451") + " 4.4.5 Error writing message temporaries - " +
                        stext(r.rp_line);
                refuse(f, reply);
            }
        }
        f.state = initialized;
    }
    if (!completed && !found) f.md_filename.length = 0;

    // The reply, once per accepted recipient in LMTP.
    if (f.verbosity > verb_none) {
        const int32_t repeats = lmtp_channel(c->smtp_channel) ? std::max(f.transaction_recipient_count, 1) : 1;
        int32_t failed = SMTP_OK;
        for (int32_t k = 0; k < repeats && !smtp_failed(failed); ++k) {
            const smtp_flush_type flush = k + 1 == repeats ? status_flush : no_flush;
            bigvstring out{};
            biginitstring(&out, reply.data(), static_cast<int32_t>(std::min<size_t>(reply.size(), 1022)));
            int32_t len = out.length;
            failed = big_smtp_write(c, out.body, &len, flush, f.tracing() ? 1 : 0, &f.write_buffer,
                                    opt[STATUS_TRANSMIT_TIME], f.smtp_status_put, &f.write_done);
        }
        if (smtp_failed(failed)) {
            if (f.do_md != 0 && f.md_filename.length > 0) {
                if (f.tracing())
                    debug_write_line("Error sending DATA confirmation; creating prior action file %.*s\n",
                                     f.md_filename.length, f.md_filename.body);
                create_marker(f);
            }
            f.do_md = 0;
            try_something(failed, f);
        }
        if (found) {
            vstring name{};
            int err = 0;
            os_get_tailor(&f.md_filename, &name);
            os_unlink_file(&name, &err);
        }
    }
    f.data_start = f.session_lines_read;
    f.do_md = 0;
}

} // namespace smtp_server
