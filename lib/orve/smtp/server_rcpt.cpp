/* server_rcpt.cpp - RCPT TO of the server session: the forward-path and its NOTIFY, ORCPT,
 * XDFLG and XAFLG parameters, the recipient limits of the transaction and the session, and the
 * submission layer's verdict as the reply.
 *
 *   receipt(f)   needs the state submitting; counts the attempt, applies the limits, offers
 *                the recipient (mmc_wadr) and answers 250 2.1.5, or the refusal with the reply
 *                code of the verdict's value (136 452, 197 553, 221 551, 217 530 or 550, other
 *                550). Refusals leave J or B records pending (flushed by the next MAIL, DATA or
 *                the end of the session, or at once when 1,000 are pending). A negative disconnectrejectlimit ends the session at
 *                the refusal that reaches its absolute value (217).
 */
#include "smtp/server_frame.h"

#include "core/blanks.h"
#include "core/numbers.h"
#include "core/reply.h"
#include "core/xtext.h"
#include "submit/context.h"
#include "submit/recipient.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace smtp_server {

namespace {

// Bits of f.delivery_receipt. NOTIFY_GIVEN marks a list taken from the client, so "nothing
// recognized yet" is the plain value 256 and can be told from the default 4 | 16 = 20.
constexpr int32_t NOTIFY_FAILURE = 4, NOTIFY_SUCCESS = 8, NOTIFY_DELAY = 16, NOTIFY_NEVER = 64, NOTIFY_GIVEN = 256;
constexpr int32_t NOTIFY_DEFAULT = NOTIFY_FAILURE | NOTIFY_DELAY;

// A prefix test, not an equality test: "XDFLGS" matches "XDFLG". Only text is folded to upper
// case, so word must be passed in capitals.
bool starts_with_nocase(const std::string &text, const char *word) {
    const size_t n = std::strlen(word);
    if (text.size() < n) return false;
    for (size_t k = 0; k < n; ++k)
        if (std::toupper(static_cast<unsigned char>(text[k])) != word[k]) return false;
    return true;
}

// NOTIFY=list into f.delivery_receipt; false with the reply.
bool parse_notify(const std::string &value, std::string &reply, session_frame &f) {
    // Replaces the default that receipt() stored, then each keyword adds its bit:
    // "SUCCESS,FAILURE" ends as 256 + 8 + 4 = 268.
    f.delivery_receipt = NOTIFY_GIVEN;
    size_t s = 0;
    for (;;) {
        const size_t comma = value.find(',', s);
        vstring raw = vtext(value.substr(s, comma == std::string::npos ? std::string::npos : comma - s)), e{};
        compress_blanks(&raw, &e);
        const std::string element = stext(e);
        // Empty elements are skipped, so "SUCCESS,,DELAY" is accepted and gives 256 + 8 + 16 =
        // 280.
        if (!element.empty()) {
            int32_t bit = 0;
            const char *twice = nullptr;
            if (starts_with_nocase(element, "FAILURE")) {
                bit = NOTIFY_FAILURE;
                twice = "501 5.5.4 NOTIFY=FAILURE cannot appear twice.";
            } else if (starts_with_nocase(element, "SUCCESS")) {
                bit = NOTIFY_SUCCESS;
                twice = "501 5.5.4 NOTIFY=SUCCESS cannot appear twice.";
            } else if (starts_with_nocase(element, "DELAY")) {
                bit = NOTIFY_DELAY;
                twice = "501 5.5.4 NOTIFY=DELAY cannot appear twice.";
            } else if (starts_with_nocase(element, "NEVER")) {
                // Any bit beside NOTIFY_GIVEN means a keyword came before, which includes an
                // earlier NEVER.
                if (f.delivery_receipt != NOTIFY_GIVEN) {
                    reply = "501 5.5.4 NOTIFY=NEVER cannot be combined.";
                    return false;
                }
                f.delivery_receipt |= NOTIFY_NEVER;
            } else {
                reply = "501 5.5.4 Unrecognized NOTIFY argument keyword " + element + ".";
                return false;
            }
            if (bit != 0) {
                if ((f.delivery_receipt & bit) != 0) {
                    reply = twice;
                    return false;
                }
                f.delivery_receipt |= bit;
            }
        }
        if (comma == std::string::npos) break;
        s = comma + 1;
    }
    // Reached with the value still 256 when the list was empty or held nothing but commas and
    // blanks.
    if (f.delivery_receipt == NOTIFY_GIVEN) {
        reply = "501 5.5.4 NOTIFY= must have an argument.";
        return false;
    }
    return true;
}

// The forward-path and the RCPT parameters: -1 with the reply, 0 none, 1 some.
int32_t parse_rcpt_to_parameters(int32_t i, vstring *argument, std::string &reply, session_frame &f) {
    static constexpr orve::byte_set blank = orve::byte_set_of(" ");
    if (!parameter_get(&i, argument, blank, -1, true, f)) {
        // A negative length tells an argument that was too long from one that was absent. It is
        // set back to 0 because receipt() passes this string to log_rejection even after a
        // failure.
        reply = argument->length < 0 ? "501 5.5.4 RCPT TO argument is too long." : "501 5.5.4 No RCPT TO argument found.";
        argument->length = 0;
        return -1;
    }
    mm_context *m = f.mmc();
    bool seen = false;
    for (;;) {
        vstring name{}, value{};
        const int32_t got = parameter_pair(&i, &name, &value, "501 5.5.4 RCPT TO parameter name is too long.", reply, f);
        if (got < 0) return -1;
        // The end of the parameters. Whether there were any matters to the caller solely for the
        // words "and options" in the reply.
        if (got == 0) return seen ? 1 : 0;
        seen = true;
        const std::string n = stext(name), val = stext(value);
        if (starts_with_nocase(n, "NOTIFY")) {
            if (!parse_notify(val, reply, f)) return -1;
        } else if (starts_with_nocase(n, "ORCPT")) {
            // receipt() empties this field before each recipient, so a positive length can come
            // only from an ORCPT earlier in the same command.
            if (f.orig_to_address.length > 0) {
                reply = "501 5.5.4 Original recipient cannot appear twice.";
                return -1;
            }
            if (val.empty()) {
                reply = "555 5.5.4 Mandatory ORCPT parameter value missing.";
                return -1;
            }
            // The original recipient is kept byte for byte, 8-bit bytes included.
            if (!decode_xtext_8bit(&f.orig_to_address, &value)) {
                // Whatever was decoded before the error is dropped, since the J record of this
                // refusal carries the field too.
                f.orig_to_address.length = 0;
                reply = "501 5.5.4 Invalid original recipient address " + val + "\".";
                return -1;
            }
        } else if (starts_with_nocase(n, "XDFLG")) {
            // Without bit 64 in the access channel's deliveryflags the parameter is passed over:
            // no error, and its value is not even parsed.
            if (f.access_channel != nullptr && (f.access_channel->deliveryflags & 64) != 0) {
                int32_t pos = 1, number = 0;
                if (!getnum(&value, &pos, &number, orve::byte_set{})) {
                    reply = "555 5.5.4 Unrecognized XDFLGS parameter value " + val + ".";
                    return -1;
                }
                // Goes straight into the submission context, while the NOTIFY and XAFLG values
                // wait in the frame until the limits in receipt() have been passed.
                m->mm_delivery_flags = number;
            }
        } else if (starts_with_nocase(n, "XAFLG")) {
            // Length -1 stands for "not given" and 0 for "given but empty", so a second XAFLG is
            // noticed even after an empty first one.
            if (f.addflag.length != -1) {
                reply = "501 5.5.4 XAFLG cannot appear twice.";
                return -1;
            }
            if (!decode_xtext(&f.addflag, &value)) {
                f.addflag.length = -1;
                reply = "501 5.5.4 Invalid XAFLG value " + val + "\".";
                return -1;
            }
        } else {
            reply = "555 5.5.4 Unknown RCPT TO parameter \"" + n + "\".";
            return -1;
        }
    }
}

} // namespace

// Only the low byte of the verdict counts: 453 is 256 + 197 and gives 553. may_authenticate
// matters for the limit verdict alone, where 530 tells the client that authenticating may help.
const char *rcpt_refusal_code(rp_replyval value, bool may_authenticate) {
    switch (value & 0xff) {
    case SMTP_AGAIN: return "452";
    case 197: return "553"; // address parse error
    case 221: return "551"; // user not local
    case SMTP_DISCONNECT_LIMIT: return may_authenticate ? "530" : "550"; // not authorized
    default: return "550";
    }
}

// Pending records of refused recipients kept before they are written.
constexpr int32_t PENDING_REJECTIONS_MAX = 1000;

// Each branch only fills reply. Refusals then meet in one block at the end that logs them and
// checks the disconnect limit, so a new refusal needs no more than its reply text, starting with 4
// or 5.
void receipt(session_frame &f) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    const int32_t *opt = c->smtp_integer_option_value_table;
    const std::string l = stext(f.line);
    std::string reply;
    bool j_record = false, disconnect = false;
    vstring to{};
    // The states are compared by order. The lower bound is tested first, or a client that never
    // sent a greeting would be told that MAIL is missing.
    if (f.state < initreset) {
        reply = "503 5.5.0 No HELO/EHLO command has been given.";
    } else if (f.state < submitting) {
        reply = "503 5.5.0 No MAIL FROM command has been issued.";
    } else if (l.size() < 6) {
        // Six characters are "RCPT", a blank and one more. This also keeps the index 4 below and
        // the start position 6 within the line.
        reply = "501 5.5.4 No argument in RCPT TO command.";
    } else if (l[4] != ' ') {
        reply = "501 5.5.2 No space after RCPT in command.";
    } else {
        // Positions here count from 1, hence body[i - 1]. Position 6 is the first character after
        // "RCPT ".
        int32_t i = 6;
        while (i <= f.line.length && (f.line.body[i - 1] == ' ' || f.line.body[i - 1] == '\t')) ++i;
        if (i > f.line.length) {
            reply = "501 5.5.2 No TO: found in MAIL command.";
        } else if (!starts_with_nocase(l.substr(static_cast<size_t>(i - 1)), "TO:")) {
            reply = "501 5.5.2 RCPT not followed by TO: clause.";
        } else {
            // Counts attempts, so it rises before the parameters are parsed.
            // transaction_recipient_count rises only for accepted recipients.
            ++f.transaction_recipient_attempt;
            if (++c->smtp_session_recipient_count % 16 == 0) smtpc_set_delays(c, f.tracing());
            // These fields outlive the command. Without the reset, a previous recipient's ORCPT
            // would make the next one fail as a duplicate, and its NOTIFY would carry over.
            f.orig_to_address.length = 0;
            f.delivery_receipt = NOTIFY_DEFAULT;
            f.addflag.length = -1;
            j_record = true;
            // Steps over "TO:". In "RCPT TO:<a@b>" i is 6 and parsing starts at position 9, the
            // '<'.
            const int32_t params = parse_rcpt_to_parameters(i + 3, &to, reply, f);
            if (params >= 0) {
                // Brackets are removed only as a pair: "<a@b>" shrinks from 5 to 3 characters and
                // "<>" becomes empty. The ranges overlap, which is why memmove is used.
                if (to.length >= 2 && to.body[0] == '<' && to.body[to.length - 1] == '>') {
                    std::memmove(to.body, to.body + 1, static_cast<size_t>(to.length - 2));
                    to.length -= 2;
                }
                if (c->smtp_transaction_count > opt[ALLOW_TRANSACTIONS_PER_SESSION]) {
                    reply = "452 4.5.3 No more transactions allowed.";
                } else if (f.transaction_recipient_count >= opt[ALLOW_RECIPIENTS_PER_TRANSACTION]) {
                    // The count does not include the present recipient: with a limit of 3, three
                    // are accepted and the fourth is refused.
                    reply = "452 4.5.3 Too many recipients specified.";
                } else if (c->smtp_session_rejection_count >= opt[ALLOW_REJECTIONS_BEFORE_DEFERRAL] ||
                           (f.access_channel != nullptr &&
                            c->smtp_session_rejection_count >= f.access_channel->deferralrejectlimit)) {
                    // Deferrals count as well, otherwise the count would stop here and a higher
                    // disconnect limit could not be reached. With deferral at 5 and
                    // disconnectrejectlimit -8, five refusals and three deferrals end the session.
                    ++c->smtp_session_rejection_count;
                    reply = "452 4.5.3 Too many rejections; try again later.";
                } else {
                    // The receipt flags and addflag must be in the context before mmc_wadr offers
                    // the address. An absent or empty addflag is written as length 0, so that the
                    // previous recipient's value does not stay.
                    mmc_set_receipts(m, 0, f.delivery_receipt, 0, 0, 0);
                    if (f.addflag.length > 0)
                        copyvstring(&m->mm_arguments.addflag, &f.addflag);
                    else
                        m->mm_arguments.addflag.length = 0;
                    try_something(mmc_wadr(m, &f.orig_to_address, &to), f);
                    rp_bufstruct r{};
                    mmc_rrply(m, &r);
                    if (!smtp_failed(r.rp_val)) {
                        ++f.transaction_recipient_count;
                        reply = "250 2.1.5 " + (r.rp_line.length > 0 ? stext(r.rp_line)
                                                                     : stext(to) + " " + (params > 0 ? "and options " : "") + "OK.");
                    } else {
                        ++c->smtp_session_rejection_count;
                        if (f.batch_mode) try_something(r.rp_val, f);
                        const mm_channel *ch = f.access_channel;
                        // True when SASL is allowed on the channel but not yet done, the client
                        // used EHLO, and the channel names a saslchannel.
                        const bool may_authenticate = ch != nullptr && (ch->sasl & MM_SASL_SERVER_MAY) != 0 &&
                                                      c->smtp_sasl_server_done == 0 && f.ehlo_used != 0 &&
                                                      ch->saslchannel[0] != ' ' && ch->saslchannel[0] != '\0';
                        reply = std::string(rcpt_refusal_code(r.rp_val, may_authenticate)) + " " +
                                enhanced_code(r.os_val1) + " " + stext(r.rp_line);
                    }
                }
            }
        }
    }
    if (reply[0] != '2' && reply[0] != '3') {
        const vstring empty{};
        // The record is written before reply may be replaced below, so it keeps the actual reason
        // of the refusal.
        if (j_record) {
            log_rejection(f, 'J', to, f.orig_to_address, reply);
            // The records of refused recipients wait for the next MAIL or DATA; a client that
            // sends refused recipients without end would make them grow with it, so past a
            // bound they are written and counted now.
            if (f.smtp_log_entries != nullptr && f.smtp_log_entries->queued >= PENDING_REJECTIONS_MAX) smtp_log(f);
        } else {
            // No address was parsed on this path, so the first 256 characters of the command
            // itself are recorded.
            const vstring cut = vtext(l.substr(0, 256));
            log_rejection(f, 'B', cut, empty, reply);
        }
        const mm_channel *ch = c->smtp_channel;
        // Only a negative limit disconnects: -10 acts once the count reaches 10. The cast comes
        // before the minus, so negating the lowest 32-bit value cannot overflow. This limit is
        // read from smtp_channel, the deferral limit above from access_channel.
        if (!f.batch_mode && ch != nullptr && ch->disconnectrejectlimit < 0 &&
            c->smtp_session_rejection_count >= -static_cast<int64_t>(ch->disconnectrejectlimit)) {
            reply = "450 4.7.0 Session bad recipient limit reached; disconnecting";
            disconnect = true;
        }
    }
    // Must precede error_exit, so that the 450 text is written before the session is ended.
    write_transaction_reply(f, reply);
    if (disconnect) {
        c->smtp_disconnect_reason = vtext(reply);
        error_exit(f, SMTP_DISCONNECT_LIMIT);
    }
}

} // namespace smtp_server
