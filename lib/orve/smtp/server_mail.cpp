/* server_mail.cpp - MAIL, SEND, SAML and SOML of the server session, the ESMTP token syntax
 * that RCPT shares, and the steps of every transaction command: the reply writer, the J and B
 * rejection records, the enhanced code text and the protocol delay.
 *
 *   mail(f, submit_type)   checks the state and the session limits, starts the session when
 *                          no HELO/EHLO came ("250-2.5.0 No HELO/EHLO seen; continuing
 *                          anyway..." leads the reply), reads the reverse-path and the AUTH,
 *                          BODY, ENVID, RET, SOLICIT and SIZE parameters, opens the message
 *                          (mmc_winit) and moves the session to submitting.
 *   parameter_get          one token of f.line from *i: blanks skipped, outer angle brackets
 *                          dropped, quoted strings, comments and backslash escapes kept whole;
 *                          false when empty, false with length -1 past 256 characters.
 *   smtpc_set_delays       the largest delay of the three threshold tables reached so far,
 *                          never lowered.
 *
 * Decisions: an AUTH= parameter names the submitter only after a successful AUTH of this
 * session; from any other client it is recorded as "<>" (nobody vouches for it). A block size
 * below 1 counts as 1, so SIZE never divides by zero. A MAIL refused after its SOLICIT value
 * was stored clears it again, so the next MAIL of the session is judged on its own. MAIL and
 * RCPT parameter values keep every backslash they hold.
 */
#include "smtp/server_frame.h"

#include "config/master.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/reply.h"
#include "core/xtext.h"
#include "os/trace.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/recipient.h"
#include "submit/solicit.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sasl/sasl.h>

#include <cstring>
#include <vector>

namespace smtp_server {

namespace {

// Indexed by submit_type & 3 in mail, so an out-of-range type still picks one of these words. The
// word appears in reply texts; the submission layer gets the unmasked type.
constexpr const char *SUBMIT_WORDS[4] = {"MAIL", "SEND", "SAML", "SOML"};

// A prefix test: text may go on after word, so "SIZEX" matches "SIZE". The letters of word must be
// upper case, because text alone is folded. A caller that wants an exact match adds a length test,
// as the RET values do.
bool starts_with_nocase(const std::string &text, const char *word) {
    const size_t n = std::strlen(word);
    if (text.size() < n) return false;
    // The cast to unsigned char keeps bytes above 127 within the range toupper accepts.
    for (size_t k = 0; k < n; ++k)
        if (std::toupper(static_cast<unsigned char>(text[k])) != word[k]) return false;
    return true;
}

// Decodes src into dst and tells whether src was well-formed xtext; AUTH and ENVID values go
// through it.
bool valid_xtext(vstring *dst, const vstring &src) { return decode_xtext(dst, &src); }

// Bytes per block for turning SIZE into the blocks that the limits count in; without a master
// table a block is one byte.
int32_t block_size() {
    const int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    return bs < 1 ? 1 : bs;
}

// What one MAIL command's parameters said, kept apart from the session until the message is open.
// The starting values mean "not given", which is also how duplicates are noticed: ok_8bit becomes
// 0 for 7BIT or 1 for 8BITMIME, content_return 1 for HDRS or 2 for FULL, and size_value is in
// blocks. solicit_stored records that this command, not an earlier one, filled mm_solicit.
struct mail_values {
    int32_t ok_8bit = -1;
    int32_t size_value = -1;
    vstring envelope_id{};
    int32_t content_return = 0;
    bool auth_seen = false;
    bool solicit_stored = false;
};

// The reverse-path and the MAIL parameters: -1 with the reply, 0 none, 1 some.
int32_t parse_mail_from_parameters(int32_t i, mail_values &v, std::string &reply, session_frame &f) {
    static constexpr orve::byte_set blank = orve::byte_set_of(" ");
    // The null reverse-path "<>" succeeds with length 0, because parameter_get returns true at the
    // closing bracket; a missing argument also has length 0 but returns false. The -1 keeps
    // backslashes in the address.
    if (!parameter_get(&i, &f.from_address, blank, -1, true, f)) {
        reply = f.from_address.length < 0 ? "501 5.5.4 MAIL FROM argument is too long."
                                          : "501 5.5.4 No MAIL FROM argument found.";
        // The rejection record is built from from_address, so the overflow mark -1 must not stay
        // in it.
        f.from_address.length = 0;
        return -1;
    }
    mm_context *m = f.mmc();
    bool seen = false;
    for (;;) {
        // Fresh strings in every pass, so no value carries over from the parameter before.
        vstring name{}, value{};
        const int32_t got = parameter_pair(&i, &name, &value, "501 5.5.4 MAIL FROM parameter name is too long.",
                                           reply, f);
        if (got < 0) return -1;
        // The difference between 0 and 1 decides the wording of the final 250 reply.
        if (got == 0) return seen ? 1 : 0;
        seen = true;
        const std::string n = stext(name), val = stext(value);
        if (starts_with_nocase(n, "AUTH")) {
            // A flag of its own is needed here: the value goes straight into the message context,
            // where "<>" is stored as well for an unauthenticated client.
            if (v.auth_seen) {
                reply = "501 5.5.4 AUTH parameter cannot appear twice.";
                return -1;
            }
            vstring decoded{};
            if (!valid_xtext(&decoded, value)) {
                reply = "501 5.5.4 Invalid authorization parameter value \"" + val + "\".";
                return -1;
            }
            // Only an authenticated client may name the submitter.
            if (f.ctx()->smtp_sasl_server_done != 0)
                m->mm_source_auth = decoded;
            else
                initstrings(&m->mm_source_auth, "<>");
            v.auth_seen = true;
        } else if (starts_with_nocase(n, "BODY")) {
            if (val.empty()) {
                reply = "555 5.5.4 Mandatory BODY parameter is missing.";
                return -1;
            }
            // Compared with -1 rather than 0, since 0 already stands for an explicit BODY=7BIT.
            if (v.ok_8bit != -1) {
                reply = "501 5.5.4 BODY parameter cannot appear twice.";
                return -1;
            }
            if (starts_with_nocase(val, "8BITMIME")) {
                v.ok_8bit = 1;
            } else if (starts_with_nocase(val, "7BIT")) {
                v.ok_8bit = 0;
            } else {
                reply = "555 5.5.4 Unrecognized BODY parameter value \"" + val + "\".";
                return -1;
            }
        } else if (starts_with_nocase(n, "ENVID")) {
            // The stored id itself serves as the duplicate test, so a value that fails to decode
            // is reset to length 0 below.
            if (v.envelope_id.length > 0) {
                reply = "501 5.5.4 Envelope id cannot appear twice.";
                return -1;
            }
            if (val.empty()) {
                reply = "555 5.5.4 Mandatory ENVID parameter value missing.";
                return -1;
            }
            if (!valid_xtext(&v.envelope_id, value)) {
                v.envelope_id.length = 0;
                reply = "501 5.5.4 Invalid envelope id parameter value \"" + val + "\".";
                return -1;
            }
        } else if (starts_with_nocase(n, "RET")) {
            if (v.content_return != 0) {
                reply = "501 5.5.4 Return of content specified twice.";
                return -1;
            }
            if (val.empty()) {
                reply = "555 5.5.4 Mandatory RET parameter is missing.";
                return -1;
            }
            // The prefix test together with the length of 4 makes this an exact match that ignores
            // case; "FULLY" is refused.
            if (starts_with_nocase(val, "FULL") && val.size() == 4) {
                v.content_return = 2;
            } else if (starts_with_nocase(val, "HDRS") && val.size() == 4) {
                v.content_return = 1;
            } else {
                reply = "501 5.5.4 Invalid return of content value " + val;
                return -1;
            }
        } else if (starts_with_nocase(n, "SOLICIT")) {
            // A negative length means no SOLICIT yet, so even an empty value counts as given. The
            // value lives in the message context and outlasts this call, which is why
            // solicit_stored is set for mail to undo it on a refusal.
            if (m->mm_solicit.length >= 0) {
                reply = "501 5.5.4 SOLICIT parameter cannot appear twice";
                return -1;
            }
            if (!mm_check_solicit_syntax(&value)) {
                reply = "501 5.5.4 SOLICIT parameter value has invalid syntax: " + val;
                return -1;
            }
            m->mm_solicit = value;
            v.solicit_stored = true;
        } else if (starts_with_nocase(n, "SIZE")) {
            if (val.empty()) {
                reply = "555 5.5.4 Mandatory SIZE parameter is missing.";
                return -1;
            }
            if (v.size_value != -1) {
                reply = "501 5.5.4 SIZE parameter cannot appear twice.";
                return -1;
            }
            int32_t pos = 1, number = 0;
            // Parsing starts at the 1-based position 1 of the value. A number that reads as
            // negative gets its own 501 below.
            if (!getnum(&value, &pos, &number, orve::byte_set{})) {
                reply = "555 5.5.4 Unrecognized SIZE parameter value " + val + ".";
                return -1;
            }
            if (number < 0) {
                reply = "501 5.5.4 Negative SIZE is illegal.";
                return -1;
            }
            // The division rounds down: with 1024-byte blocks SIZE=5000 becomes 4 and SIZE=1000
            // becomes 0. A result of 0 passes the limit here unless that limit is negative, and
            // makes mail skip its disk space check.
            v.size_value = number / block_size();
            // The stricter of the global and the channel limit applies, both in blocks; a message
            // of exactly the limit is accepted. With no master table the channel's limit alone can
            // restrict it.
            int32_t limit = mm_master_table != nullptr ? mm_master_table->global_blocklimit : SMTP_NO_LIMIT;
            if (f.access_channel != nullptr) limit = std::min(limit, f.access_channel->sourceblocklimit);
            if (v.size_value > limit) {
                reply = "552 5.2.3 Message exceeds local size limit.";
                return -1;
            }
        } else {
            reply = "555 5.5.4 Unknown MAIL FROM parameter " + n + ".";
            return -1;
        }
    }
}

// The implicit session start of a MAIL without HELO/EHLO; the continuation line to send.
std::string implicit_start(session_frame &f, std::string &reply) {
    // Does for a client without a greeting what HELO would have set up: protocol, identification,
    // channel and SASL. A refusal is reported through reply and leaves the state unchanged. The
    // returned line is handed back rather than written, because mail sends it just before a
    // successful 250 and drops it otherwise.
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    set_protocol(f, lmtp_channel(c->smtp_channel) ? "LMTP" : "SMTP");
    std::string pending = f.verbosity > verb_none ? "250-2.5.0 No HELO/EHLO seen; continuing anyway" : "";
    f.actual_system.length = 0;
    f.claimed_system.length = 0;
    std::string actual_user;
    identify(f, c->smtp_channel, actual_user);
    // Cleared again after identify, so that no claimed name remains whatever that call left; the
    // client gave none.
    f.claimed_system.length = 0;
    // Must precede switch_channel, which may move the session on from this starting channel, and
    // also covers the case where no client name was found.
    f.access_channel = c->smtp_channel;
    if (f.actual_system.length > 0) {
        switch_channel(f, true, actual_user);
        // Appended after the switch, which receives actual_user by reference and so may change the
        // text reported here.
        if (f.verbosity > verb_none) pending += ", " + actual_user;
        copyvstring(&m->mm_source_system, &f.actual_system);
        complete_source(f, actual_user);
    } else if (f.access_channel != nullptr && f.access_channel->remotehost != 0) {
        m->mm_right_default[0].length = 0;
    }
    if (f.verbosity > verb_none) pending += ".";
    if (check_auth(f) != 0) {
        reply = "421 4.3.0 SASL initialization failed; server unavailable";
        return pending;
    }
    // mail made the same test earlier, but access_channel may have been null then. Now that the
    // channel is settled, a client that skipped its greeting cannot get past the AUTH requirement.
    if (c->smtp_sasl_server_done == 0 && f.access_channel != nullptr && (f.access_channel->sasl & MM_SASL_SERVER_MUST) != 0) {
        reply = "530 5.7.0 No AUTH command has been given.";
        return pending;
    }
    f.state = initialized;
    return pending;
}

} // namespace

// A state machine over f.line that copies characters into what. dolit governs a backslash outside
// quotes and comments: 0 makes it an ordinary character, a negative value keeps it and takes the
// next character literally, a positive value drops it and does the same. Terminators count only in
// the normal state outside angle brackets. On return *i stands on the terminator, which is not
// consumed, or just after the closing outer bracket.
bool parameter_get(int32_t *i, vstring *what, const orve::byte_set &terms, int32_t dolit, bool countangles,
                   session_frame &f) {
    enum { leadin, normal, quoted, comment, literal, quoted_literal, comment_literal } s = leadin;
    what->length = 0;
    int32_t angles = 0, comments = 0;
    const int32_t n = f.line.length;
    while (*i >= 1 && *i <= n) {
        const char ch = f.line.body[*i - 1];
        switch (s) {
        case leadin:
            if (ch == ' ' || ch == '\t') {
                ++*i;
                continue;
            }
            // The position is not advanced here, so the same character is looked at again as
            // normal and may open a quoted string or comment. An opening bracket is the exception:
            // it is stepped over and thus left out of the token.
            s = normal;
            if (ch == '<' && countangles) {
                angles = 1;
                ++*i;
            }
            continue;
        case normal:
            if (terms.has(static_cast<unsigned char>(ch)) && angles == 0) return what->length > 0;
            if (ch == '"') {
                s = quoted;
            } else if (ch == '(') {
                s = comment;
                comments = 1;
            } else if (ch == '<' && countangles) {
                // Inner brackets are counted and kept, so "<<a>>" gives "<a>": the first bracket
                // is dropped, the second raises angles to 2, and the last one brings it to 0 and
                // ends the token.
                ++angles;
            } else if (ch == '>' && countangles && angles > 0) {
                if (--angles == 0) {
                    // Steps past the closing bracket without storing it and returns true even for
                    // an empty token, which is what makes "<>" a valid path.
                    ++*i;
                    return true;
                }
            } else if (ch == '\\' && dolit != 0) {
                s = literal;
                if (dolit > 0) {
                    ++*i;
                    continue;
                }
            }
            break;
        case quoted:
            // The quotes are stored too. Inside them blanks, brackets and parentheses have no
            // special meaning, and a backslash protects the next character, so \" does not end the
            // string.
            if (ch == '"')
                s = normal;
            else if (ch == '\\')
                s = quoted_literal;
            break;
        case comment:
            // Comments nest: in "(a(b)c)" the count goes 1, 2, 1, 0, and normal scanning resumes
            // after the last parenthesis.
            if (ch == '(') {
                ++comments;
            } else if (ch == ')') {
                if (--comments == 0) s = normal;
            } else if (ch == '\\') {
                s = comment_literal;
            }
            break;
        case literal: s = normal; break;
        case quoted_literal: s = quoted; break;
        case comment_literal: s = comment; break;
        }
        // Tested before the store, so 256 characters fit and the next one fails. The length -1
        // lets callers tell "too long" from "nothing there", which also returns false but with
        // length 0.
        if (what->length >= 256) {
            what->length = -1;
            return false;
        }
        what->body[what->length++] = ch;
        ++*i;
    }
    // The end of the line ends the token in whatever state the scan is.
    return what->length > 0;
}

// Reads the name up to "=" or a blank, then the value if "=" follows. Blanks around "=" are
// accepted, since this function skips those before it and parameter_get those after it. A
// parameter without "=" is returned with an empty value, and callers decide whether that is an
// error.
int32_t parameter_pair(int32_t *i, vstring *name, vstring *value, const char *name_too_long, std::string &reply,
                       session_frame &f) {
    static constexpr orve::byte_set name_terms = orve::byte_set_of("= \t");
    static constexpr orve::byte_set value_terms = orve::byte_set_of(" \t");
    value->length = 0;
    // An empty token means the line is used up or no name starts here; an overflow shows in the
    // length and gets the caller's own text.
    if (!parameter_get(i, name, name_terms, 0, false, f)) {
        if (name->length < 0) {
            reply = name_too_long;
            return -1;
        }
        return 0;
    }
    while (*i <= f.line.length && (f.line.body[*i - 1] == ' ' || f.line.body[*i - 1] == '\t')) ++*i;
    if (*i <= f.line.length && f.line.body[*i - 1] == '=') {
        ++*i;
        // An esmtp-value has no quoting of its own (RFC 5321 4.1.2): a backslash is one of its
        // characters and stays (an RFC 6533 ORCPT "utf-8;caf\x{E9}@x"); it still takes the
        // character after it literally.
        if (!parameter_get(i, value, value_terms, -1, false, f) && value->length < 0) {
            reply = "501 5.5.4 Parameter value is too long.";
            return -1;
        }
    }
    return 1;
}

// A reply "250 A\B" goes out as "250-A" and "250 B". Values echoed inside double quotes may hold
// backslashes without splitting the reply.
void write_transaction_reply(session_frame &f, const std::string &reply) {
    if (f.verbosity == verb_none) return;
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char ch : reply) {
        if (ch == '"') quoted = !quoted;
        if (ch == '\\' && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    parts.push_back(cur);
    std::string line = parts[0];
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            // Later lines repeat the first line's text up to and including its first blank,
            // normally the reply code. This works because the hyphen is put into the copy out,
            // leaving the blank in line to be found again.
            const size_t blank = line.find(' ');
            line = (blank == std::string::npos ? line : line.substr(0, blank + 1)) + parts[k];
        }
        const bool last = k + 1 == parts.size();
        std::string out = line;
        if (out.size() >= 4) out[3] = last ? ' ' : '-';
        // Intermediate lines stay buffered, so the whole reply is flushed together with its last
        // line.
        write_reply(f, out, last ? f.status_flush_type : no_flush);
    }
}

void log_rejection(session_frame &f, char action, const vstring &address2, const vstring &address3,
                   const std::string &reply) {
    smtp_context *c = f.ctx();
    const bool logging = f.access_channel != nullptr && f.access_channel->logging != 0;
    // A reference, so the increment below updates the session's own counter; J and B records have
    // separate counters and limits.
    int32_t &count = action == 'J' ? c->smtp_j_count : c->smtp_b_count;
    const int32_t max = action == 'J' ? c->smtp_max_j : c->smtp_max_b;
    // The count is tested before it is raised. With a limit of 2 the first two refusals pass the
    // test, the second carries the "limit reached" note, and from the third on the test fails. The
    // note cannot repeat, because the count keeps growing past the limit.
    log_queue_entry(f.access_channel != nullptr ? f.access_channel->chancode : "", "", action, &f.from_address,
                    &address2, &address3, logging && count < max, &f.smtp_log_entries, &f.smtp_log_vstrings);
    std::string diag = reply;
    if (++count == max)
        diag += action == 'J' ? " (limit reached; last J record for this session)"
                              : " (limit reached; last B record for this session)";
    const vstring d = vtext(diag);
    copysegstring(&f.smtp_log_entries->last->diag, &f.smtp_log_vstrings, &d);
}

std::string enhanced_code(int32_t v) {
    // Three decimal digits each for subject and detail: 4003001 gives 4, then 4003 % 1000 = 3,
    // then 1, so "4.3.1".
    return std::to_string(v / 1000000) + "." + std::to_string((v / 1000) % 1000) + "." + std::to_string(v % 1000);
}

void smtpc_set_delays(smtp_context *c, bool debug) {
    mm_context *m = c->smtp_mmc_context;
    // Gives the amount of the last slot whose threshold is reached, not the largest amount, so the
    // tables rely on ascending thresholds. With thresholds 5 and 10 and amounts 1 and 3, a count
    // of 7 gives 1 and a count of 12 gives 3. A threshold of 0 marks an unused slot.
    auto amount = [](const int32_t *thresholds, const int32_t *amounts, auto measure) {
        int32_t a = 0;
        for (int k = 0; k < SMTP_DELAY_SLOTS; ++k)
            if (thresholds[k] != 0 && measure(thresholds[k])) a = amounts[k];
        return a;
    };
    // The amounts of the transaction, recipient and size tables are added together, in 64 bits so
    // the sum cannot overflow before it is capped below.
    const int64_t delay =
        int64_t{amount(c->smtp_transaction_delay_threshhold, c->smtp_transaction_delay_amount,
                       [&](int32_t t) { return t <= c->smtp_transaction_count; })} +
        amount(c->smtp_recipient_delay_threshhold, c->smtp_recipient_delay_amount,
               [&](int32_t t) { return t <= c->smtp_session_recipient_count; }) +
        amount(c->smtp_size_delay_threshhold, c->smtp_size_delay_amount,
               [&](int32_t t) { return static_cast<uint32_t>(t) <= c->smtp_byte_total; });
    if (m == nullptr || delay <= m->mm_protocol_delay) return;
    const int32_t d = static_cast<int32_t>(std::min<int64_t>(delay, SMTP_NO_LIMIT));
    if (debug) debug_write_line("Setting protocol delay to %d, was %d\n", d, m->mm_protocol_delay);
    m->mm_protocol_delay = d;
}

// reply doubles as the progress flag: while it is empty the command is still acceptable, and
// whichever step fills it with a refusal skips the rest. Success and refusal then meet at the end,
// where a refusal is undone and logged and the reply is written. action is the record type of a
// refusal: B until the parameters have been accepted, J after that.
void mail(session_frame &f, int32_t submit_type) {
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    const mm_channel *session_channel = c->smtp_channel;
    const char *word = SUBMIT_WORDS[submit_type & 3];
    std::string reply, pending;
    bool disconnect = false;
    char action = 'B';
    mail_values v;
    const std::string l = stext(f.line);
    // The session limits, or an empty string when none is reached. The transaction count is raised
    // after this check, so a disconnecttransactionlimit of 3 lets three MAIL commands through and
    // refuses the fourth. The sign of disconnectrejectlimit is ignored here. Batch sessions are
    // exempt.
    auto limits = [&]() -> std::string {
        if (f.batch_mode || session_channel == nullptr) return {};
        if (c->smtp_session_recipient_count >= session_channel->disconnectrecipientlimit)
            return "450 4.7.0 Session recipient limit reached; disconnecting";
        if (c->smtp_session_rejection_count >= std::abs(session_channel->disconnectrejectlimit))
            return "450 4.7.0 Session bad recipient limit reached; disconnecting";
        if (c->smtp_transaction_count >= session_channel->disconnecttransactionlimit)
            return "450 4.7.0 Session transaction limit reached; disconnecting";
        return {};
    };
    // Before a greeting access_channel can be null, and then neither requirement applies at this
    // point.
    const bool must_auth = f.access_channel != nullptr && (f.access_channel->sasl & MM_SASL_SERVER_MUST) != 0;
    const bool must_tls = f.access_channel != nullptr && (f.access_channel->tls & MM_TLS_SERVER_MUST) != 0;
    if (f.state == submitting) {
        reply = "503 5.5.0 MAIL/SAML/SEND/SOML already issued.";
    } else if (submit_type != mm_submit_mail && c->smtp_disable_send != 0) {
        reply = "550 5.7.2 SEND/SAML/SOML commands have been disabled.";
    } else if (c->smtp_sasl_server_done == 0 && must_auth) {
        reply = "530 5.7.0 No AUTH command has been given.";
    } else if (c->smtp_tls_done < 1 && must_tls) {
        reply = "530 5.7.0 No STARTTLS command has been given.";
    } else if (!(reply = limits()).empty()) {
        disconnect = true;
    } else if (l.size() < 6) {
        // Besides refusing an empty argument, this length test makes the access to l[4] below
        // valid. Index 4 fits all four commands because each word has four letters.
        reply = std::string("501 5.5.4 No argument in ") + word + " FROM command.";
    } else if (l[4] != ' ') {
        reply = std::string("501 5.5.4 No space after ") + word + " in command.";
    } else {
        c->smtp_buffer_overflow = 0;
        // The digest starts afresh with the MAIL line of each transaction; a refusal switches it
        // off again below.
        if (!f.batch_mode && c->smtp_integer_option_value_table[REUSE_TIMED_OUT_TRANSFERS] != 0) {
            md_init(&f.md, md4);
            md_bigvstring(&f.md, &f.line, true);
            f.do_md = 1;
        }
        // Counted before the argument is parsed, so commands with bad syntax also use up the
        // session's transactions.
        ++c->smtp_transaction_count;
        if (f.state < initreset) pending = implicit_start(f, reply);
        if (reply.empty()) {
            // Positions in f.line are 1-based, while l is 0-based, hence the i - 1. In "MAIL
            // FROM:<a@b>" i is 6 at the F, and i + 5 = 11 is the opening bracket.
            int32_t i = 6;
            while (i <= f.line.length && (f.line.body[i - 1] == ' ' || f.line.body[i - 1] == '\t')) ++i;
            if (i > f.line.length || !starts_with_nocase(l.substr(static_cast<size_t>(i - 1)), "FROM:")) {
                reply = "501 5.5.4 No FROM: in MAIL/SAML/SEND/SOML.";
            } else {
                if (f.access_channel != nullptr && f.access_channel->opertype == 1) m->mm_operation_type = 1;
                const int32_t params = parse_mail_from_parameters(i + 5, v, reply, f);
                if (params >= 0) {
                    // This limit refuses the command but keeps the session open, unlike those in
                    // limits, and is skipped here when TRANSACTION_LIMIT_RCPT_TO is set.
                    if (c->smtp_transaction_count >= c->smtp_integer_option_value_table[ALLOW_TRANSACTIONS_PER_SESSION] &&
                        c->smtp_integer_option_value_table[TRANSACTION_LIMIT_RCPT_TO] == 0) {
                        reply = "452 4.5.3 No more transactions allowed.";
                        action = 'J';
                    } else {
                        action = 'J';
                        copyvstring(&m->mm_log_misc.transportinfo, &c->smtp_transportinfo);
                        // Cut at 256 characters by vtext. After an implicit start the claimed name
                        // is empty, so the text ends with the slash.
                        m->mm_log_misc.applicationinfo =
                            vtext(stext(c->smtp_applicationinfo) + "/" + stext(f.claimed_system));
                        m->mm_log_misc.tlsused = c->smtp_tls_done > 0;
                        m->mm_log_misc.saslused = c->smtp_sasl_server_done != 0;
                        mmc_set_submit_type(m, submit_type);
                        const char *vianet = f.access_channel != nullptr ? f.access_channel->chancode : "";
                        rp_replyval st = mmc_winit(m, vianet, &f.from_address, &v.envelope_id);
                        if (!smtp_failed(st) && v.size_value > 0) {
                            // The message is already open by now, so it is killed before the
                            // refusal. A size of -1 (not given) or 0 (less than a block) does not
                            // reach this test.
                            if (v.size_value > m->mm_disklimit) {
                                mmc_wkill(m);
                                mmc_wrply(m, 224, "insufficent free queue space available", 38, 0, 0);
                                // Set after mmc_wrply, which was passed zeros for its last
                                // arguments; the reply below prints this value as "4.3.1".
                                m->mm_local_reply.os_val1 = 4003001;
                                st = 224;
                            } else {
                                mmc_set_sizes(m, v.size_value, 0);
                            }
                        }
                        if (smtp_failed(st)) {
                            // try_something does not return for a failed status, so a permanent
                            // failure or any failure in batch mode ends the session here. Other
                            // failures go on to a 450, and the client may try again.
                            if ((st & 0xff) == SMTP_FAILURE || f.batch_mode) try_something(st, f);
                            reply = "450 " + enhanced_code(m->mm_local_reply.os_val1) + " " +
                                    stext(m->mm_local_reply.rp_line);
                        } else if (!f.batch_mode && smtp_failed(m->mm_local_reply.rp_val)) {
                            // mmc_winit succeeded but left a failed verdict in the local reply, so
                            // the opened message has to be killed before the refusal goes out.
                            mmc_wkill(m);
                            reply = std::string((m->mm_local_reply.rp_val & 0xff) == SMTP_AGAIN ? "450 " : "550 ") +
                                    enhanced_code(m->mm_local_reply.os_val1) + " " + stext(m->mm_local_reply.rp_line);
                        } else {
                            // From here on the MAIL is accepted, and what the parameters said is
                            // moved from v into the message context.
                            if (v.ok_8bit > 0) m->mm_8bitok = true;
                            m->mm_content_return = v.content_return;
                            if (f.batch_mode) m->mm_wadr_picky |= 2;
                            if (c->smtp_integer_option_value_table[ALLOW_RECIPIENTS_PER_TRANSACTION] < SMTP_NO_LIMIT)
                                m->mm_wadr_picky |= 8;
                            if (c->smtp_sasl_server_done > 0 && c->smtp_sasl_server_context != nullptr) {
                                // The authenticated user is the submitting user: "*" and the name.
                                const void *name = nullptr;
                                if (sasl_getprop(c->smtp_sasl_server_context, SASL_USERNAME, &name) == SASL_OK &&
                                    name != nullptr)
                                    m->mm_username =
                                        vtext(("*" + std::string(static_cast<const char *>(name))).substr(0, 256));
                            }
                            // Runs after the transaction count was raised, so the delay already
                            // takes this MAIL into account.
                            smtpc_set_delays(c, f.tracing());
                            f.transaction_recipient_count = f.transaction_recipient_attempt = 0;
                            // Set once the message is open and nothing can refuse the command any
                            // more; a further MAIL now gets the 503 above.
                            f.state = submitting;
                            c->smtp_transaction_start = smtp_clock();
                            // Sent unflushed as "250-", so it forms one multi-line reply with the
                            // 250 that follows.
                            if (!pending.empty()) write_reply(f, pending, no_flush);
                            reply = params > 0 ? "250 2.5.0 Address and options OK." : "250 2.5.0 Address Ok.";
                        }
                    }
                }
            }
        }
    }
    if (reply[0] != '2' && reply[0] != '3') {
        f.do_md = 0;
        // The test on solicit_stored matters for the 503 case: a stray MAIL inside an open
        // transaction must not erase the value the first one stored.
        if (v.solicit_stored) m->mm_solicit.length = -1;
        {
            const vstring empty{};
            // A B record carries the command line, cut to 256 characters; a J record leaves that
            // field empty.
            const vstring cut = vtext(l.substr(0, 256));
            log_rejection(f, action, action == 'J' ? empty : cut, empty, reply);
        }
        smtp_log(f);
    }
    write_transaction_reply(f, reply);
    // The reply has to be written and the reason stored first, because error_exit throws and does
    // not return here.
    if (disconnect) {
        c->smtp_disconnect_reason = vtext(reply);
        error_exit(f, SMTP_DISCONNECT_LIMIT);
    }
}

} // namespace smtp_server
