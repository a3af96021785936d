/* server_session.cpp - the SMTP and LMTP server engine (see server_session.h): the session
 * frame, the command loop (with the echo of VERB ON), the greeting, HELP, QUIT, RSET, unknown
 * commands, HELO, EHLO, LHLO and the port checks and set-up of XPEHLO, and the EHLO extension
 * list.
 */
#include "smtp/server_session.h"
#include "smtp/server_frame.h"

#include "auth/digest.h"
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "log/connection.h"
#include "log/logentry.h"
#include "net/wqx_tls.h"
#include "os/debugsw.h"
#include "os/trace.h"
#include "platform/wraprequest.h"
#include "rewrite/driver.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/queuefile.h"

#include <orve/orve_version.h>
#include <orve/qova_err.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <iterator>
#include <string>

// Row order matters: command_of turns row i into the enum value i + 1, so "ehlo" in row 18 gives
// cmd_ehlo, 19. A new word goes at the same place here and in smtp_command. Each row holds four
// lower-case letters and a NUL, and only the four letters are compared, so longer commands are
// entered by their first four: STARTTLS as "star", XPEHLO as "xpeh".
const char smtp_commands[SMTP_COMMANDS][5] = {
    "helo", "noop", "mail", "data", "rcpt", "help", "send", "quit", "saml", "soml",
    "vrfy", "expn", "rset", "tick", "verb", "xadr", "xgen", "xsta", "ehlo", "lhlo",
    "turn", "etrn", "auth", "star", "stls", "atrn", "xcir", "xpeh"};

// One list serves both HELP and EHLO. The first character of an entry is a marker, not part of the
// word: help() leaves out '/', '#' and '+' entries, and extension_list() maps each marker to the
// condition under which the word is offered. An entry without a marker would lose its first letter
// in both.
const char *const smtp_help_keywords =
    "/8BITMIME,#PIPELINING,/DSN,+XDFLG,+XAFLG,/ENHANCEDSTATUSCODES,*DATA,*EHLO,(EXPN,*HELO,-HELP,"
    "*MAIL FROM,*NOOP,*QUIT,*RCPT TO,*RSET,)SAML FROM,)SEND FROM,)SOML FROM,*TICK,<TURN,*VERB,"
    "*VRFY,%XADR,@XSTA,^XCIR,*ETRN,$XGEN,*LHLO,*AUTH";

namespace smtp_server {

// The commands by their entry in smtp_commands (one up); unknown for a word not there.
enum smtp_command : int {
    // Zero is kept for "no such word", which is why command_of adds one to the table index.
    cmd_unknown = 0,
    cmd_helo, cmd_noop, cmd_mail, cmd_data, cmd_rcpt, cmd_help, cmd_send,
    cmd_quit, cmd_saml, cmd_soml, cmd_vrfy, cmd_expn, cmd_rset, cmd_tick,
    cmd_verb, cmd_xadr, cmd_xgen, cmd_xsta, cmd_ehlo, cmd_lhlo, cmd_turn,
    cmd_etrn, cmd_auth, cmd_star, cmd_stls, cmd_atrn, cmd_xcir, cmd_xpeh,
};
// This catches a word added on one side only. It compares counts, not order, so two swapped
// entries would still compile and run the wrong handlers.
static_assert(cmd_xpeh == SMTP_COMMANDS && std::size(smtp_commands) == SMTP_COMMANDS,
              "one command per word of the table");

constexpr const char *LINE_TOO_LONG = "500 5.5.2 Line too long.";
constexpr const char *BAD_COMMAND_LIMIT = "450 4.7.0 Session bad command limit reached; disconnecting";
// Sent by hello and extended_hello when check_auth fails. The session is not marked initialized
// then, so a later HELO or EHLO goes through the set-up again.
constexpr const char *SASL_INIT_FAILED = "421 4.3.0 SASL initialization failed; server unavailable";

// Text beyond 256 bytes is cut without notice, so callers that need a closing character or a
// suffix to survive must leave room for it first, as complete_source does.
vstring vtext(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), 256)));
    return v;
}

// A null channel counts as SMTP, so callers may pass the session's channel without testing it.
bool lmtp_channel(const mm_channel *c) { return c != nullptr && c->smtp > 4; }

// The first non-empty name wins: the banner host of the context, then the local alias of the
// environment, then the official name of the local channel. With none of them the result is empty
// and the replies carry no host name.
std::string reply_host(const smtp_context *c) {
    if (c->smtp_banner_host.length > 0) return stext(c->smtp_banner_host);
    if (smtp_environment.local_alias.length > 0) return stext(smtp_environment.local_alias);
    return mm_local_channel != nullptr ? stext(mm_local_channel->official_hostname) : std::string();
}

// Writes out the log entries gathered so far. With an empty list it does nothing, so it may be
// called on paths where nothing was queued.
void smtp_log(session_frame &f) {
    if (f.smtp_log_entries == nullptr) return;
    smtp_context *c = f.ctx();
    mm_context *m = f.mmc();
    log_misc misc{};
    copyvstring(&misc.applicationinfo, &c->smtp_applicationinfo);
    copyvstring(&misc.transportinfo, &c->smtp_transportinfo);
    misc.tlsused = c->smtp_tls_done > 0;
    misc.saslused = c->smtp_sasl_server_done != 0;
    vstring stamp{}, empty{}, source{};
    // The source system goes into the records only when bit 1 of smtp_log_connection is set;
    // otherwise the writer gets an empty string.
    if ((c->smtp_log_connection & 1) != 0 && m != nullptr) copyvstring(&source, &m->mm_source_system);
    // No message header goes with these records (the message was refused or abandoned): the
    // header writer takes a whole array of field lists or none at all.
    log_make_entries(&f.smtp_log_entries, &f.smtp_log_vstrings, nullptr, 0, -1, &stamp, &empty, &empty,
                     m != nullptr ? &m->mm_username : &empty, &source, &misc,
                     f.access_channel != nullptr && f.access_channel->logging != 0);
    // Clearing the pointer starts a new list, so a second call does not write the same entries
    // again.
    f.smtp_log_entries = nullptr;
}

// The open message is abandoned with its log entries; a 'V' entry with the reverse path
// stands in when the abandon wrote none.
void abandon_with_log(session_frame &f) {
    mm_context *m = f.mmc();
    const vstring *diag = &m->mm_local_reply.rp_line;
    if (mmc_wkill_log(m, diag, &f.smtp_log_entries, &f.smtp_log_vstrings) == SMTP_NOOP) {
        vstring empty{};
        log_queue_entry("", "", 'V', &f.from_address, &empty, &empty,
                        f.access_channel != nullptr && f.access_channel->logging != 0, &f.smtp_log_entries,
                        &f.smtp_log_vstrings);
        // log_queue_entry has just appended the 'V' entry, so the last one in the list is the one
        // that gets the reason.
        if (diag->length > 0) copysegstring(&f.smtp_log_entries->last->diag, &f.smtp_log_vstrings, diag);
    }
    smtp_log(f);
}

// The session abort check: a failure ends the session with that value.
void try_something(int32_t rp_error, session_frame &f) {
    if (smtp_failed(rp_error)) error_exit(f, rp_error);
}

// Every error end (a failed write or read, a disconnect limit) abandons an open transaction
// first, with its log entries, so that no session leaves a half message in the context.
void error_exit(session_frame &f, int32_t code) {
    // The code is stored before the throw because session_exit carries no value; enqueue_session
    // returns whatever is in errorcode.
    f.errorcode = code;
    if (f.state == submitting) {
        abandon_with_log(f);
        // The state changes only after the abandon, which still needs the open message. From here
        // on the session counts as having no transaction.
        f.state = initreset;
    }
    throw session_exit{};
}

// A fatal error or exhausted memory with a transaction open: the queue file being written
// (when the failure came in the middle of the completion) is removed and the message
// dropped, without log records (making them may be what failed), so that no ".TMP" file and
// no half message outlive the session. A second failure on the way is left to the fatal
// path that the first one takes.
void abandon_after_failure(session_frame &f) {
    if (f.state != submitting) return;
    // The state is changed before the clean-up, so if the clean-up fails in turn, nothing later
    // takes the message for an open one.
    f.state = initreset;
    mm_context *m = f.mmc();
    if (m == nullptr) return;
    try {
        if (m->mm_fd >= 0) mmc_delete_line(m, MM_QUEUE_OUTPUT);
        mmc_wkill(m);
    } catch (const orve::fatal_error &) {
    } catch (const std::bad_alloc &) {
    }
}

// Sends one reply line and hands back the write status without acting on it; write_reply is the
// form that ends the session on failure. may_trace only holds a line back from the trace, since
// tracing must be on for the session as well.
int32_t send_line(session_frame &f, const std::string &text, smtp_flush_type flush, bool may_trace) {
    smtp_context *c = f.ctx();
    bigvstring out;
    // A line longer than 1022 bytes is cut here, so long text has to be split into several reply
    // lines by the caller.
    biginitstring(&out, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 1022)));
    int32_t len = out.length;
    return big_smtp_write(c, out.body, &len, flush, may_trace && f.tracing() ? 1 : 0, &f.write_buffer,
                          c->smtp_integer_option_value_table[STATUS_TRANSMIT_TIME], f.smtp_status_put, &f.write_done);
}

// Does not return when the write fails: try_something leads to error_exit, which throws. Callers
// must therefore leave f.state correct before they write, because error_exit uses it to decide
// whether a message has to be abandoned.
void write_reply(session_frame &f, const std::string &text, smtp_flush_type flush, bool may_trace) {
    try_something(send_line(f, text, flush, may_trace), f);
}

// Drops the open transaction (RSET, a repeated HELO).
void drop_transaction(session_frame &f) {
    // Turns off the running digest, which the command loop would otherwise go on feeding with each
    // command line.
    f.do_md = 0;
    smtp_log(f);
    // f.state is left to the callers, which change it afterwards. If this call fails, error_exit
    // still finds the state submitting and abandons the message there.
    try_something(mmc_wkill(f.mmc()), f);
    f.transaction_recipient_count = f.transaction_recipient_attempt = 0;
}

// Builds the 220 greeting, as one line when it fits and as a multi-line reply when the banner
// addition is long or holds '|'. Nothing is sent below verb_statuses, which covers batch mode.
void announce(session_frame &f) {
    if (f.verbosity < verb_statuses) return;
    smtp_context *c = f.ctx();
    const mm_channel *ch = c->smtp_channel;
    std::string line = "220 " + reply_host(c) + " -- Server ";
    if (!lmtp_channel(ch)) {
        // A channel whose ehlo is -2 refuses EHLO in extended_hello, so its greeting says SMTP and
        // not ESMTP.
        if (ch == nullptr || ch->ehlo != -2) line += 'E';
        line += "SMTP";
    } else {
        line += "LMTP";
    }
    // A custom banner is used only with 1 to 77 characters; an empty or longer one falls back to
    // the product text.
    if (c->smtp_custom_banner.length <= 0 || c->smtp_custom_banner.length >= 78) {
        vstring version{};
        get_version(&version, 50);
        line += " (Yav Tesk System Orve MTA " + stext(version);
    } else {
        line += " (" + stext(c->smtp_custom_banner);
    }
    line += ")";
    const std::string addition = stext(c->smtp_banner_addition);
    if (!addition.empty()) {
        if (line.size() + addition.size() < 80 && addition.find('|') == std::string::npos) {
            line += " " + addition;
        } else {
            // Character 3 separates the reply code from the text: '-' means more lines follow, a
            // blank marks the last. For the addition "a|b" the loop writes the greeting as
            // "220-...", then "220-a", and leaves "220-b" in line; the statement after the loop
            // turns that into "220 b" for the final write with the flush.
            line[3] = '-';
            size_t start = 0;
            for (;;) {
                size_t bar = addition.find('|', start);
                write_reply(f, line, no_flush);
                line = "220-" + addition.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
            line[3] = ' ';
        }
    }
    write_reply(f, line, status_flush);
}

// Walks the keyword list and packs the words into reply lines. Every line but the last goes out
// without a flush, so the client gets the text together with the closing "214 2.3.0".
void help(session_frame &f) {
    if (f.verbosity < verb_statuses) return;
    write_reply(f, "214-2.3.0 Available commands:", no_flush);
    write_reply(f, "214-2.3.0 ", no_flush);
    std::string line = "214-2.3.0";
    const std::string words = smtp_help_keywords;
    size_t start = 0;
    while (start < words.size()) {
        size_t comma = words.find(',', start);
        std::string entry = words.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? words.size() : comma + 1;
        if (entry.empty() || entry[0] == '/' || entry[0] == '#' || entry[0] == '+') continue;
        // The marker's place is reused for the blank between words.
        entry[0] = ' ';
        line += entry;
        // The length is tested after the word is added, so a line may pass 40 characters by one
        // word and then ends without a comma. The first one is "214-2.3.0 DATA, EHLO, EXPN, HELO,
        // HELP, MAIL FROM": 39 characters up to the comma after HELP, 49 with the next word.
        if (line.size() > 40) {
            write_reply(f, line, no_flush);
            line = "214-2.3.0";
        } else {
            line += ',';
        }
    }
    // The bare prefix "214-2.3.0" is 9 characters long, so anything longer holds words not yet
    // sent.
    if (line.size() > 9) {
        if (line.back() == ',') line.pop_back();
        write_reply(f, line, no_flush);
    }
    write_reply(f, "214 2.3.0", status_flush);
}

// The goodbye goes out before the open message is dropped. If that write fails, error_exit still
// sees the state submitting and abandons the message with its log entries.
void quit(session_frame &f) {
    if (f.verbosity >= verb_statuses) write_reply(f, "221 2.3.0 Bye received. Goodbye.", status_flush);
    if (f.state == submitting) {
        // Set before mmc_wkill, so a failure there does not make error_exit abandon the same
        // message a second time.
        f.state = initialized;
        smtp_log(f);
        try_something(mmc_wkill(f.mmc()), f);
    }
}

// Serves RSET: drops the open message, then uses the reply to enforce the per-session limits of
// the channel.
void reset(session_frame &f) {
    if (f.state == submitting) drop_transaction(f);
    // States up to startsbinit are left as they are; later ones go back to initreset, from where a
    // new HELO or EHLO runs the identification again.
    if (f.state > startsbinit) f.state = initreset;
    if (f.verbosity == verb_none) return;
    smtp_context *c = f.ctx();
    const mm_channel *ch = f.ctx()->smtp_channel;
    std::string reply;
    // Limits are tested here, between transactions, and reaching one is enough: with a recipient
    // limit of 100 and 100 recipients so far, the reply is the 450 and the session ends. Only the
    // first limit reached is reported. The sign of the reject limit is ignored. Batch sessions and
    // sessions without a channel have no such limits.
    if (!f.batch_mode && ch != nullptr) {
        if (ch->disconnectrecipientlimit <= c->smtp_session_recipient_count)
            reply = "450 4.7.0 Session recipient limit reached; disconnecting";
        else if (std::abs(ch->disconnectrejectlimit) <= c->smtp_session_rejection_count)
            reply = "450 4.7.0 Session bad recipient limit reached; disconnecting";
        else if (ch->disconnecttransactionlimit <= c->smtp_transaction_count)
            reply = "450 4.7.0 Session transaction limit reached; disconnecting";
    }
    const bool limit = !reply.empty();
    if (!limit) {
        std::string l = stext(f.line);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
        // The line was trimmed by take_command_word, so a plain RSET is exactly four characters.
        // Anything longer is refused, be it "RSET x" or "RSETX", which also arrives here because
        // only four letters select the command.
        reply = l.size() > 4 ? "501 5.5.4 RSET does not accept parameters" : "250 2.5.0 Ok.";
    }
    write_reply(f, reply, f.status_flush_type);
    // The client gets the reply first; then the reason is kept for the close record and the
    // session ends through error_exit.
    if (limit) {
        c->smtp_disconnect_reason = vtext(reply);
        error_exit(f, SMTP_DISCONNECT_LIMIT);
    }
}

// A refused command line: a 'B' entry with the line and the reply, at most smtp_max_b saved.
void log_bad_command(session_frame &f, const std::string &reply) {
    smtp_context *c = f.ctx();
    vstring cut = vtext(stext(f.line).substr(0, 256)), empty{};
    const bool logging = f.access_channel != nullptr && f.access_channel->logging != 0;
    // The entry is always queued, because the diagnostic is attached to it below; the flag only
    // says whether it is to be saved. After smtp_max_b entries it is false for the rest of the
    // session.
    log_queue_entry("", "", 'B', &f.from_address, &cut, &empty, logging && c->smtp_b_count < c->smtp_max_b,
                    &f.smtp_log_entries, &f.smtp_log_vstrings);
    std::string diag = reply;
    // The counter goes up on every refusal, saved or not, so the equality holds once. With a
    // maximum of 3 the third entry gets the note and the fourth is no longer saved; with 0 no
    // entry gets it.
    if (++c->smtp_b_count == c->smtp_max_b) diag += " (limit reached; last B record for this session)";
    vstring d = vtext(diag);
    copysegstring(&f.smtp_log_entries->last->diag, &f.smtp_log_vstrings, &d);
    smtp_log(f);
}

// Serves words that are not in the table and also ATRN. Each one is logged and counted against the
// channel's limit. Below verb_statuses it does nothing, so a batch session neither counts nor logs
// them.
void unknown(session_frame &f) {
    if (f.verbosity < verb_statuses) return;
    smtp_context *c = f.ctx();
    const int32_t limit = c->smtp_channel != nullptr ? c->smtp_channel->disconnectbadcommandlimit : SMTP_NO_LIMIT;
    // The old count is compared, then raised: with a limit of 3 the first three bad commands get
    // the 500 reply and the fourth ends the session. Without a channel there is no limit.
    const bool below = c->smtp_session_bad_commands++ < limit;
    std::string reply;
    if (below) {
        // The reply quotes what the client sent, so it is cut to 80 characters, and everything
        // outside the codes 32 to 126 becomes '*'. The quoted part therefore cannot put control
        // characters into the reply.
        std::string quoted = stext(f.line).substr(0, 80);
        for (char &ch : quoted)
            if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) >= 127) ch = '*';
        reply = "500 5.5.1 Unknown command \"" + quoted + "\" specified";
    } else {
        reply = BAD_COMMAND_LIMIT;
    }
    log_bad_command(f, reply);
    write_reply(f, reply, status_flush);
    if (!below) {
        c->smtp_disconnect_reason = vtext(reply);
        error_exit(f, SMTP_DISCONNECT_LIMIT);
    }
}

// Identification: the name check's text gives actual_system (host part, before a blank).
void identify(session_frame &f, mm_channel *channel, std::string &actual_user) {
    // Both results are cleared first, so when source checking is off or there is no check routine
    // they stay empty and complete_source falls back on the claimed name.
    f.actual_system.length = 0;
    actual_user.clear();
    smtp_context *c = f.ctx();
    if (c->smtp_check_source <= 0 || f.smtp_check_name == nullptr) return;
    vstring result{};
    f.smtp_check_name(f.scontext, &f.claimed_system, &result, channel);
    actual_user = stext(result);
    std::string sys;
    size_t at = actual_user.find('@');
    if (at == std::string::npos) {
        sys = actual_user;
    } else {
        size_t next = actual_user.find('@', at + 1);
        sys = actual_user.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    }
    size_t blank = sys.find(' ');
    if (blank != std::string::npos) sys.resize(blank);
    f.actual_system = vtext(sys);
    // A client that gave no name in its HELO or EHLO is recorded under the name the check found.
    if (f.claimed_system.length <= 0 && f.actual_system.length > 0) copyvstring(&f.claimed_system, &f.actual_system);
}

// chancode is a field of 32 characters padded with blanks that need not end in a NUL, hence
// strnlen and the trimming.
std::string chan_name(const mm_channel *c) {
    std::string n(c->chancode, strnlen(c->chancode, 32));
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
}

// "user@" + text through the envelope rewriting; the channel it routes to, or null.
mm_channel *rewrite(session_frame &f, const std::string &text, std::string &rewrite_text) {
    // The caller gets the address that was tried as well; switch_channel passes the last one on to
    // the name check.
    rewrite_text = "user@" + text;
    if (f.tracing()) debug_write_line("Attempting channel switch: Rewriting \"%s\"\n", rewrite_text.c_str());
    vstring addr = vtext(rewrite_text), name{}, mbox{}, r1{}, r2{};
    mm_channel *found = mmc_parse_address(f.mmc(), &addr, &name, &mbox, &r1, &r2, true, true, 0, 0);
    if (found != nullptr && f.tracing())
        debug_write_line("  Rewrite succeeded, matched channel %.32s\n", chan_name(found).c_str());
    return found;
}

// Holds for the ident values with which switch_channel may rewrite by the client's host name; with
// others only the address literal is tried.
bool symbolic_ident(int32_t i) { return i == 0 || i == 1 || i == 2 || i == 6 || i == 7 || i == 8; }
bool no_ident(int32_t i) { return i == 0 || i == 3 || i == 6 || i == 9; }
// The values 1, 2, 4, 5, 7, 8, 10 and 11: all from 1 to 11 that no_ident does not hold. The two
// together show switch_channel that a session moved from a channel of the one kind to one of the
// other.
bool query_ident(int32_t i) { return (i >= 1 && i <= 11) && !no_ident(i); }

// Takes the last bracketed part, brackets included, since the literal is rewritten in that form:
// "host ([x])" gives "[x]". A missing bracket or a wrong order gives an empty string, and the
// literal is then not tried.
std::string bracketed_address(const std::string &actual_user) {
    size_t open = actual_user.rfind('['), close = actual_user.rfind(']');
    if (open == std::string::npos || close == std::string::npos || open > close) return {};
    return actual_user.substr(open, close - open + 1);
}

// Channel switching by the client's address literal, then its name, or its claimed name.
// HELO vets the final channel; EHLO vets each candidate as it is found.
void switch_channel(session_frame &f, bool helo_form, std::string &actual_user) {
    smtp_context *c = f.ctx();
    mm_channel *base = helo_form ? c->smtp_channel : f.access_channel;
    if (base == nullptr) return;
    // Only a base channel with switch_ equal to 2 lets its sessions move. In the HELO form the
    // access channel is set back to the session's channel here, so a choice from an earlier
    // greeting does not remain.
    if (base->switch_ != 2) {
        if (helo_form) f.access_channel = c->smtp_channel;
        return;
    }
    std::string rewrite_text;
    mm_channel *candidate = helo_form ? c->smtp_channel : f.access_channel;
    // Takes the result of one rewrite. In the HELO form it accepts any match, and a failed rewrite
    // puts the session's own channel back; the ban on switching is tested once, after all tries.
    // In the EHLO form a failed rewrite or a barred channel leaves the candidate as it was, so the
    // next try can still succeed.
    auto vet = [&](mm_channel *found) {
        if (helo_form) {
            candidate = found != nullptr ? found : c->smtp_channel;
            return;
        }
        if (found == nullptr) return;
        if (found->switch_ == 0) {
            if (f.tracing()) debug_write_line("Switching to this channel is prohibited\n");
            return;
        }
        candidate = found;
    };
    // The channel before any switch, kept to see whether a try has moved the candidate.
    const mm_channel *start = helo_form ? c->smtp_channel : f.access_channel;
    if (f.actual_system.length > 0) {
        const std::string literal = bracketed_address(actual_user);
        if (!literal.empty()) vet(rewrite(f, literal, rewrite_text));
        std::string sys = stext(f.actual_system);
        // The host name is a second choice: it is tried only when the literal moved nothing, the
        // name is not a lone "*" and the ident setting of the base channel permits names.
        if (candidate == start && !(sys.size() == 1 && sys[0] == '*') && symbolic_ident(base->ident))
            vet(rewrite(f, sys, rewrite_text));
    } else if (f.claimed_system.length > 0) {
        // Reached when the check gave no system name; the name the client claimed is then the only
        // thing to rewrite.
        vet(rewrite(f, stext(f.claimed_system), rewrite_text));
    }
    // The late check of the HELO form. A barred channel sends the session back to its own channel,
    // not to an earlier candidate.
    if (helo_form && candidate->switch_ == 0) {
        if (f.tracing()) debug_write_line("Switching to this channel is prohibited\n");
        candidate = c->smtp_channel;
    }
    if (candidate != start && f.tracing())
        debug_write_line("  Rewrite/switch succeeded, switched to channel: %.32s\n", chan_name(candidate).c_str());
    f.access_channel = candidate;
    // The base channel's ident setting is in the no_ident set and the new channel's is not, so the
    // name check runs again for the new channel. Its text replaces actual_user and so reaches the
    // source system and the HELO reply; f.actual_system keeps its earlier value.
    if (candidate != base && no_ident(base->ident) && query_ident(candidate->ident) && f.smtp_check_name != nullptr) {
        vstring name = vtext(rewrite_text), result{};
        f.smtp_check_name(f.scontext, &name, &result, candidate);
        actual_user = stext(result);
    }
}

// Fills in the source of later messages from what the greeting found. mm_source_system must
// already hold the claimed name, because the checked text is appended to it.
void complete_source(session_frame &f, const std::string &actual_user) {
    mm_context *m = f.mmc();
    const bool remote = f.access_channel != nullptr && f.access_channel->remotehost != 0;
    // Without a checked name the claimed one stands in for it, and mm_source_system stays as the
    // caller set it.
    if (f.actual_system.length <= 0) {
        copyvstring(&f.actual_system, &f.claimed_system);
        if (remote) copyvstring(&m->mm_right_default[0], &f.claimed_system);
        return;
    }
    // Gives "claimed (checked)", for example "a.example (b.example [x])". The text is cut to 255
    // characters before the ")" is added, so the result fits the 256 that vtext keeps and the
    // parenthesis is always closed. A claimed name of 252 or more leaves no useful room, so the
    // checked system replaces it.
    if (m->mm_source_system.length < 252) {
        std::string s = stext(m->mm_source_system) + " (" + actual_user;
        if (s.size() > 255) s.resize(255);
        m->mm_source_system = vtext(s + ")");
    } else {
        copyvstring(&m->mm_source_system, &f.actual_system);
    }
    if (remote) copyvstring(&m->mm_right_default[0], &f.actual_system);
}

// Builds the protocol name from the state at the time of the call: "ESMTP" becomes "ESMTPS" under
// TLS and "ESMTPSA" when SASL is done as well. The letters must be added in this order.
void set_protocol(session_frame &f, const char *name) {
    std::string p = name;
    if (f.ctx()->smtp_tls_done > 0) p += 'S';
    if (f.ctx()->smtp_sasl_server_done != 0) p += 'A';
    f.mmc()->mm_source_protocol = vtext(p);
}

int64_t max_helo(const session_frame &f) {
    // The 5 stands for the four-letter command and the blank after it, so the option limits the
    // argument alone. The sum is made in 64 bits, where a very large option value cannot overflow.
    return int64_t{f.ctx()->smtp_integer_option_value_table[MAX_HELO_DOMAIN_LENGTH]} + 5;
}

// Serves HELO. The first one identifies the client, chooses the access channel, records the source
// and prepares authentication; these steps build on each other and keep this order. A repeated one
// acts like RSET.
void hello(session_frame &f) {
    smtp_context *c = f.ctx();
    // Taken before the blanks are folded, so padding inside the argument counts towards the limit.
    const int32_t raw_length = f.line.length;
    bigcompress_blanks(&f.line, &f.line);
    std::string reply;
    if (lmtp_channel(c->smtp_channel)) {
        reply = "503 5.5.0 HELO illegal on LMTP port.";
    } else if (raw_length > max_helo(f)) {
        reply = "501 5.5.0 Argument to HELO is too long.";
    } else if (f.state == initialized || f.state == submitting) {
        if (f.state == submitting) drop_transaction(f);
        // The greeting counts as undone after a repeated HELO, so the next one runs the whole
        // set-up again.
        f.state = initreset;
        reply = "250 2.5.0 HELO/EHLO command already issued.";
    } else {
        set_protocol(f, "SMTP");
        const std::string l = stext(f.line);
        if (l.size() > 5 && l[4] == ' ') {
            // At most 128 characters of the name are kept, whatever longer length the option
            // admits.
            f.claimed_system = vtext(l.substr(5, 128));
            reply = "250 " + reply_host(c) + " OK";
        } else {
            f.claimed_system.length = 0;
            reply = "251 " + reply_host(c) + " system name not given in HELO command";
        }
        std::string actual_user;
        identify(f, c->smtp_channel, actual_user);
        // Must stand between identify, which may fill an empty claimed name, and complete_source,
        // which appends the checked name to this copy.
        copyvstring(&f.mmc()->mm_source_system, &f.claimed_system);
        switch_channel(f, true, actual_user);
        complete_source(f, actual_user);
        reply += f.actual_system.length > 0 ? ", " + actual_user + "." : ".";
        // The state moves to initialized only when authentication could be prepared. Otherwise the
        // 421 replaces the reply built above, and the client may greet again.
        if (check_auth(f) != 0)
            reply = SASL_INIT_FAILED;
        else
            f.state = initialized;
    }
    if (f.verbosity > verb_none) write_reply(f, reply, status_flush);
}

// No line of the list is flushed; they leave together with the final SIZE line, which the caller
// writes with status_flush.
void ehlo_line(session_frame &f, const std::string &text) { write_reply(f, text, no_flush); }

// The extension list; the SIZE line is returned for the caller to send with the flush.
std::string extension_list(session_frame &f) {
    smtp_context *c = f.ctx();
    const mm_channel *ch = f.access_channel;
    const std::string host = reply_host(c);
    ehlo_line(f, "250-" + host);
    // The XLOOP value is an MD4 digest, in hex, of the reply host followed by the pool hash of the
    // master table, or 0 without a table. Servers that share both give the same value.
    md_type md;
    md_init(&md, md4);
    vstring hv = vtext(host);
    md_vstring(&md, &hv, false);
    const bool transport = c->smtp_transportinfo.length > 0;
    const std::string words = smtp_help_keywords;
    size_t start = 0;
    while (start < words.size()) {
        size_t comma = words.find(',', start);
        std::string entry = words.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? words.size() : comma + 1;
        if (entry.empty()) continue;
        bool listed = true;
        // The marker decides whether the word is offered in this session. '*' words are basic
        // commands, known to HELP only; '#' needs transport information, that is, a real
        // connection; the others depend on channel flags or on the switches of the context.
        switch (entry[0]) {
        case '/': case '-': break;
        case '#': listed = transport; break;
        case '+': listed = ch != nullptr && (ch->deliveryflags & 64) != 0; break;
        case '(': listed = c->smtp_disable_expand == 0; break;
        case ')': listed = c->smtp_disable_send == 0; break;
        case '<': listed = mm_master_table != nullptr && mm_master_table->turn_somewhere != 0; break;
        case '%': listed = c->smtp_disable_address == 0; break;
        case '@': listed = c->smtp_disable_status == 0; break;
        case '^': listed = c->smtp_disable_circuit == 0; break;
        case '$': listed = c->smtp_disable_general == 0; break;
        case '*': listed = false; break;
        default: break;
        }
        if (!listed) continue;
        std::string word = entry.substr(1);
        // Only the verb is announced: "SAML FROM" is listed as "SAML".
        size_t blank = word.find(' ');
        if (blank != std::string::npos) word.resize(blank);
        ehlo_line(f, "250-" + word);
    }
    const std::string hash = std::to_string(mm_master_table != nullptr ? mm_master_table->pool_hash : 0);
    vstring hashv = vtext(hash), loop{};
    md_vstring(&md, &hashv, false);
    md_encode(&md, MD_ENCODING_HEX, false, &loop);
    ehlo_line(f, "250-XLOOP " + stext(loop));
    const std::string addition = stext(c->smtp_ehlo_addition);
    // Each part between '|' characters becomes an extension line of its own, so "A|B" gives
    // "250-A" and "250-B".
    if (!addition.empty()) {
        size_t s = 0;
        for (;;) {
            size_t bar = addition.find('|', s);
            ehlo_line(f, "250-" + addition.substr(s, bar == std::string::npos ? std::string::npos : bar - s));
            if (bar == std::string::npos) break;
            s = bar + 1;
        }
    }
    // STARTTLS is offered only where it can be carried out: on a socket, with no TLS active or
    // begun, when bit 4 of the channel's tls setting is set and the TLS library reports that it
    // works.
    if (c->smtp_sd != -1 && c->smtp_tls_done == 0 && c->smtp_tls_context == 0 && ch != nullptr &&
        (ch->tls & 4) != 0 && wqx_tls_might_work() == 1) {
        ehlo_line(f, "250-STARTTLS");
        if (ch->msexchange != 0) ehlo_line(f, "250-TLS");
    }
    auth_extension_lines(f);
    if (transport && ch != nullptr && ch->opertype != 1 && ch->etrn != mm_disable_etrn &&
        c->smtp_etrn_count <= c->smtp_integer_option_value_table[ALLOW_ETRNS_PER_SESSION])
        ehlo_line(f, "250-ETRN");
    std::string nosolicit = "250-NO-SOLICITING";
    if (ch != nullptr && ch->sourcenosolicit > 0) {
        vstring pool{};
        mm_get_pool_string(&pool, ch->sourcenosolicit);
        const std::string items = stext(pool);
        std::string kept;
        size_t s = 0;
        while (s <= items.size()) {
            size_t comma = items.find(',', s);
            std::string item = items.substr(s, comma == std::string::npos ? std::string::npos : comma - s);
            // Items with '*' or '%' are patterns and are not announced: "a.b,c.*" gives
            // "250-NO-SOLICITING a.b". If no item is left, the keyword stands alone.
            if (!item.empty() && item.find_first_of("*%") == std::string::npos) kept += (kept.empty() ? "" : ",") + item;
            if (comma == std::string::npos) break;
            s = comma + 1;
        }
        if (!kept.empty()) nosolicit += " " + kept;
    }
    ehlo_line(f, nosolicit);
    // A block size of 0 or less would divide by zero: count in single bytes then.
    int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    if (bs <= 0) bs = 1;
    int32_t size = SMTP_NO_LIMIT;
    // Lowers size to a limit given in blocks. The division comes before the multiplication, so a
    // product that would overflow becomes SMTP_NO_LIMIT. With blocks of 1024 bytes, a global limit
    // of 10000 gives 10240000, a channel limit of 5000 then lowers it to 5120000, and the reply is
    // "250 SIZE 5120000".
    auto limit = [&](int32_t blocks) {
        if (blocks >= SMTP_NO_LIMIT) return;
        const int32_t product = blocks > SMTP_NO_LIMIT / bs ? SMTP_NO_LIMIT : blocks * bs;
        size = std::min(size, product);
    };
    if (mm_master_table != nullptr) limit(mm_master_table->global_blocklimit);
    if (ch != nullptr) limit(ch->sourceblocklimit);
    // In the SIZE extension a value of 0 says that there is no fixed maximum.
    if (size == SMTP_NO_LIMIT) size = 0;
    return "250 SIZE " + std::to_string(size);
}

// EHLO, LHLO and (proxy) XPEHLO: the port checks, the set-up and the extension list.
void extended_hello(session_frame &f, bool lhlo, bool proxy) {
    // pending is both the final reply and the sign of failure: while it is empty the command may
    // go on. Each path leaves in it either an error or the SIZE line that closes the extension
    // list.
    smtp_context *c = f.ctx();
    std::string pending;
    const int32_t raw_length = f.line.length;
    // XPEHLO is signed as sent: no length limit, no blank folding.
    const bool too_long = !proxy && raw_length > max_helo(f);
    // An LMTP channel accepts LHLO alone, an SMTP channel everything but LHLO. The wrong command
    // for the port is reported ahead of an argument that is too long.
    if (!lmtp_channel(c->smtp_channel)) {
        if (lhlo)
            pending = "503 5.5.0 LHLO/XPLHLO illegal on SMTP port.";
        else if (c->smtp_channel != nullptr && c->smtp_channel->ehlo == -2)
            pending = "502 5.5.0 EHLO/XPEHLO command has been disabled.";
        else if (too_long)
            pending = "501 5.5.0 Argument to EHLO is too long.";
    } else {
        if (!lhlo)
            pending = "503 5.5.0 EHLO/XPEHLO illegal on LMTP port.";
        else if (too_long)
            pending = "501 5.5.0 Argument to LHLO is too long.";
    }
    if (pending.empty() && proxy) {
        std::string actual_user;
        // proxy_hello supplies the client data that identify would otherwise find out, so the
        // steps after it start from the claimed system. When it returns false, pending goes to the
        // client as proxy_hello left it.
        if (proxy_hello(f, pending, actual_user)) {
            copyvstring(&f.mmc()->mm_source_system, &f.claimed_system);
            switch_channel(f, false, actual_user);
            complete_source(f, actual_user);
            if (check_auth(f) != 0) {
                pending = SASL_INIT_FAILED;
            } else {
                // extension_list has already written every line but the last when it returns. At
                // verb_none it must not run at all, as it writes without testing the verbosity.
                if (f.verbosity > verb_none) pending = extension_list(f);
                f.state = initialized;
                f.ehlo_used = 1;
            }
        }
    } else if (pending.empty()) {
        bigcompress_blanks(&f.line, &f.line);
        // Keeps a failed authentication set-up apart from success, so that the 421 is not replaced
        // by an extension list and the state does not move on.
        bool refused = false;
        // After a valid XPEHLO the client data are the proxy's report: keep them.
        if (f.state <= initreset && f.proxy_done == 0) {
            const std::string l = stext(f.line);
            f.claimed_system.length = 0;
            // The line was folded above, so a name can only start at position 5; without one the
            // claimed system stays empty and identify may fill it.
            if (l.size() > 5 && l[4] == ' ') {
                vstring arg = vtext(l.substr(5, 128));
                compress_blanks(&arg, &f.claimed_system);
            }
            set_protocol(f, lhlo ? "LMTP" : "ESMTP");
            std::string actual_user;
            identify(f, f.access_channel, actual_user);
            if (f.proxy_done == 0) {
                copyvstring(&f.mmc()->mm_source_system, &f.claimed_system);
                switch_channel(f, false, actual_user);
                complete_source(f, actual_user);
                if (check_auth(f) != 0) {
                    pending = SASL_INIT_FAILED;
                    refused = true;
                }
            }
        }
        if (!refused) {
            if (f.verbosity > verb_none) pending = extension_list(f);
            f.state = initialized;
            f.ehlo_used = 1;
        }
    }
    if (f.verbosity > verb_none) write_reply(f, pending, status_flush);
}

// VERB ON: the command line goes back to the client as received. The echo of an AUTH line
// with its initial response is not traced (the trace shows the command masked already).
void echo_command(session_frame &f) {
    const std::string line = stext(f.line);
    write_reply(f, line, status_flush, auth_trace_text(f.line) == line);
}

// Normalises a command line in place and gives its 4-character lower-case word.
void take_command_word(bigvstring &line, char word[4]) {
    // Example: "  Mail   FROM:<a>  " gives the word "mail" and the line "Mail FROM:<a>". Handlers
    // can rely on it: no outer blanks, one blank after the command word, the case as received.
    // Blanks further on are left alone.
    std::string l = stext(line);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
    size_t p = l.find_first_not_of(" \t");
    l = p == std::string::npos ? std::string() : l.substr(p);
    size_t end = l.find_first_of(" \t");
    std::string first = l.substr(0, end);
    // Shorter words are padded with blanks, so a word such as "up" cannot match any row of the
    // table.
    std::memset(word, ' ', 4);
    // Letters after the fourth are ignored when the command is chosen, so "STARTTLS" gives "star",
    // as its row in the table expects.
    for (size_t i = 0; i < 4 && i < first.size(); ++i)
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[i])));
    if (end != std::string::npos) {
        size_t rest = l.find_first_not_of(" \t", end);
        first += ' ';
        if (rest != std::string::npos) first += l.substr(rest);
    }
    // The new text is never longer than the line it came from, since blanks are only removed.
    biginitstring(&line, first.data(), static_cast<int32_t>(first.size()));
}

// A linear search through the table; the row found plus one is the enum value.
smtp_command command_of(const char word[4]) {
    for (int i = 0; i < SMTP_COMMANDS; ++i)
        if (std::memcmp(word, smtp_commands[i], 4) == 0) return static_cast<smtp_command>(i + 1);
    return cmd_unknown;
}

// Runs the handler of one command; false when the command ends the session normally (QUIT,
// the end of a TURN, a failed TLS handshake).
bool dispatch(session_frame &f, smtp_command command) {
    switch (command) {
    case cmd_helo: hello(f); break;
    case cmd_noop: accept_(f); break;
    // The second argument tells the shared handler which of the four commands came: 0 MAIL, 1
    // SEND, 2 SAML, 3 SOML.
    case cmd_mail: mail(f, 0); break;
    case cmd_data: data(f); break;
    case cmd_rcpt: receipt(f); break;
    case cmd_help: help(f); break;
    case cmd_send: mail(f, 1); break;
    case cmd_quit: quit(f); return false;
    case cmd_saml: mail(f, 2); break;
    case cmd_soml: mail(f, 3); break;
    case cmd_vrfy: verify(f); break;
    case cmd_expn: expand(f); break;
    case cmd_rset: reset(f); break;
    case cmd_tick: tick(f); break;
    case cmd_verb: verbose(f); break;
    case cmd_xadr: test_address(f); break;
    case cmd_xgen: test_general(f); break;
    case cmd_xsta: test_status(f); break;
    case cmd_ehlo: extended_hello(f, false, false); break;
    case cmd_lhlo: extended_hello(f, true, false); break;
    // The handlers of TURN and STARTTLS decide themselves whether the session goes on; their
    // result is passed to the loop unchanged.
    case cmd_turn: return turn(f);
    case cmd_etrn: extended_turn(f); break;
    case cmd_auth: auth(f); break;
    case cmd_star: case cmd_stls: return starttls(f);
    case cmd_xcir: test_circuit(f); break;
    case cmd_xpeh: extended_hello(f, false, true); break;
    case cmd_atrn: // has its word but is not served
    case cmd_unknown: unknown(f); break;
    }
    return true;
}

// Writes the 'O' or 'C' record of the connection. Only the close record carries the disconnect
// reason. A failure is noted in the trace and does not disturb the session.
void connection_record(session_frame &f, char action) {
    smtp_context *c = f.ctx();
    vstring empty{};
    const vstring *diag = action == 'C' ? &c->smtp_disconnect_reason : &empty;
    if (!log_connection_info(action, c->smtp_channel != nullptr ? c->smtp_channel->chancode : "", false,
                             (c->smtp_log_connection & 2) != 0, &c->smtp_transportinfo, &c->smtp_applicationinfo,
                             &f.actual_system, &empty, &empty, diag, &empty) &&
        f.tracing())
        debug_write_line(action == 'O' ? "Cannot make open connection log entry\n"
                                       : "Cannot make close connection log entry\n");
}

// How the command loop ended: the input ended (or could not be read), or a command ended the
// session (QUIT, the end of a TURN, a failed TLS handshake).
enum class session_end { input_ended, command_ended };

// Greets, then reads and runs command lines until the input ends or a command ends the session.
session_end command_loop(session_frame &f, bool initial_status) {
    smtp_context *c = f.ctx();
    if (initial_status) announce(f);
    for (;;) {
        // The flag belongs to a single line, so it is cleared before each read; otherwise one long
        // line would cause all later ones to be refused.
        c->smtp_buffer_overflow = 0;
        const int32_t st = big_smtp_read(c, &f.line, &f.read_buffer, &f.read_index,
                                         c->smtp_integer_option_value_table[COMMAND_RECEIVE_TIME], command_data,
                                         &f.write_buffer, f.smtp_get, f.smtp_status_put);
        // A failed read is an ordinary end here, not an error: it returns instead of throwing, and
        // the session finishes with SMTP_OK.
        if (smtp_failed(st)) return session_end::input_ended;
        // A line arrived after the last DATA reply, so its marker is not needed. The name is thus
        // still set in input_ended only when the very next read after DATA failed.
        f.md_filename.length = 0;
        // While more client input is waiting, replies are held back and sent together, which is
        // what makes pipelined commands cheap. The reply to the last waiting line is flushed, so a
        // client waiting for it is not left hanging.
        const bool more = st == SMTP_MORE || smtp_line_waiting(c, &f.read_buffer, f.read_index);
        f.status_flush_type = more ? no_flush : status_flush;
        ++f.session_lines_read;
        if (f.tracing()) debug_write_line("Received   : \"%s\"\n", auth_trace_text(f.line).c_str());
        if (f.verbosity == verb_commands) echo_command(f);
        if (c->smtp_buffer_overflow == 1) {
            // The reader dropped the tail of this line: refuse it whole.
            if (f.verbosity >= verb_statuses) {
                log_bad_command(f, LINE_TOO_LONG);
                write_reply(f, LINE_TOO_LONG, f.status_flush_type);
            }
            // The truncated line is neither run nor added to the digest.
            continue;
        }
        char word[4];
        take_command_word(f.line, word);
        // The digest covers the normalised line, and it is fed before the handler runs, so a
        // command that switches the digest on is not part of it.
        if (f.do_md != 0) md_bigvstring(&f.md, &f.line, true);
        if (!dispatch(f, command_of(word))) return session_end::command_ended;
    }
}

// The client went away. After a DATA reply, a transaction that was not quick leaves its
// marker, so that an identical retry is recognised; an open message is abandoned.
void input_ended(session_frame &f) {
    smtp_context *c = f.ctx();
    // The marker is made only when more time than the limit has passed since the transaction
    // began: with a limit of 10 and a start at 100, a read that fails at 111 makes one, at 110 it
    // does not.
    if (f.md_filename.length > 0 &&
        smtp_clock() > c->smtp_transaction_start + c->smtp_integer_option_value_table[FAST_SMTP_SESSION_TIME_LIMIT]) {
        if (f.tracing())
            debug_write_line("Error reading command after sending DATA confirmation; creating prior action file %.*s\n",
                             f.md_filename.length, f.md_filename.body);
        create_marker(f);
    }
    if (f.state == submitting) {
        abandon_with_log(f);
        f.state = initialized;
    }
}

// The end of every session, however it ended: the close record, the SASL end, the log
// entries, and the per-session state of the context.
void end_session(session_frame &f) {
    // Called once per session, after any open transaction has been dealt with. The context may
    // serve another session, so what belongs to this one is cleared here.
    smtp_context *c = f.ctx();
    // The close record has to be written before the two strings are emptied, as it contains both.
    // Sessions without transport information have neither an open nor a close record.
    if (c->smtp_transportinfo.length > 0) connection_record(f, 'C');
    c->smtp_transportinfo.length = 0;
    c->smtp_applicationinfo.length = 0;
    sasl_session_end(f);
    // Entries still in the list at this point are released without being written.
    log_dispose_entries(&f.smtp_log_entries, &f.smtp_log_vstrings);
    if (f.mmc() != nullptr) f.mmc()->mm_forced_sender.length = 0;
    c->smtp_sasl_server_done = 0;
    // Back to the starting value, the smaller of the context's limit and the environment's.
    c->smtp_max_local_packet_size = std::min(c->smtp_packet_size_limit, smtp_environment.max_packet_size);
    c->smtp_buffer_offset = c->smtp_buffer_start = 0;
    if (f.tracing()) {
        vstring t{};
        catqovamessage(&t, f.errorcode);
        debug_write_line("smtpc_enqueue returning a status of %d (%.*s)\n", f.errorcode, t.length, t.body);
    }
}

} // namespace smtp_server

using namespace smtp_server;

namespace {

// Runs one whole session: sets up the frame and the context, runs the command loop, then always
// ends the session, whether the loop returned or threw. The context outlives the call; the frame
// does not.
int32_t enqueue_session(smtp_context **context_, void *scontext_, mm_channel **smtp_channel, bool batch_mode_,
                        bool initial_status, smtp_check_name_routine smtp_check_name_, smtp_read_routine smtp_get_,
                        smtp_write_routine smtp_status_put_, const vstring *transportinfo,
                        const vstring *applicationinfo) {
    mm_channel *channel = smtp_channel != nullptr ? *smtp_channel : nullptr;
    // A caller without a context gets one through its own pointer and can pass it again for the
    // next session.
    if (*context_ == nullptr) smtpc_init(context_, channel != nullptr ? channel->chancode : "", 0);
    // The unique_ptr releases the frame on every way out, including the rethrow at the end.
    auto frame = std::make_unique<session_frame>();
    session_frame &f = *frame;
    f.context = context_;
    f.scontext = scontext_;
    f.batch_mode = batch_mode_;
    f.smtp_check_name = smtp_check_name_;
    f.smtp_get = smtp_get_;
    f.smtp_status_put = smtp_status_put_;
    smtp_context *c = *context_;
    c->smtp_channel = channel;
    c->smtp_scontext = scontext_;
    if (f.mmc() != nullptr)
        f.mmc()->mm_channel_debug =
            channel != nullptr && (channel->slave_debug != 0 || os_channel_debug(channel->chancode, 0) != 0) ? 1 : 0;
    // The context may come from an earlier session, so its counters and flags start again at zero;
    // the limits tested in reset and unknown apply to one session.
    c->smtp_sasl_server_done = 0;
    smtp_set_line_ends(c, channel != nullptr ? channel->smtp : 1);
    c->smtp_transaction_count = c->smtp_session_recipient_count = c->smtp_session_rejection_count = 0;
    c->smtp_session_bad_commands = c->smtp_session_bad_auth = c->smtp_etrn_count = 0;
    c->smtp_j_count = c->smtp_b_count = 0;
    c->smtp_byte_total = 0;
    // A batch session has no one to answer, so it starts with replies turned off.
    f.verbosity = batch_mode_ ? verb_none : verb_statuses;
    f.access_channel = channel;
    if (applicationinfo != nullptr && applicationinfo->length > 0)
        copyvstring(&c->smtp_applicationinfo, applicationinfo);
    else
        initstrings(&c->smtp_applicationinfo, lmtp_channel(channel) ? "LMTP" : "SMTP");
    c->smtp_tls_done = 0;
    c->smtp_external_user.length = 0;
    // The socket may already be under TLS when the session starts. Marking that now keeps STARTTLS
    // out of the extension list and puts the 'S' into the protocol name.
    if (c->smtp_sd != -1 && wqx_is_tls(c->smtp_sd) != 0) {
        smtp_tls_peer(c);
        c->smtp_tls_done = 1;
        smtp_add_cipher(c);
    }
    if (transportinfo != nullptr)
        copyvstring(&c->smtp_transportinfo, transportinfo);
    else
        c->smtp_transportinfo.length = 0;
    // The application and transport strings must be in place before the open record is written.
    if (c->smtp_transportinfo.length > 0) connection_record(f, 'O');
    c->smtp_disconnect_reason.length = 0;
    f.actual_system.length = 0;

    std::exception_ptr failure; // a fatal error or exhausted memory, delivered after the end
    try {
        if (command_loop(f, initial_status) == session_end::input_ended) input_ended(f);
        // Reached only when the loop ended without an exception. After session_exit the code
        // stored by error_exit stays.
        f.errorcode = SMTP_OK;
    } catch (const session_exit &) {
    } catch (const orve::fatal_error &) {
        f.errorcode = ORVE__FATERRLIB;
        failure = std::current_exception();
    } catch (const std::bad_alloc &) {
        f.errorcode = ORVE__FATERRLIB;
        failure = std::current_exception();
    }
    // The half message is removed outside the handlers and before end_session. The saved exception
    // is delivered only when the session has been closed completely, and the guard in
    // smtpc_enqueue turns it into the return value.
    if (failure) abandon_after_failure(f);
    end_session(f);
    if (failure) std::rethrow_exception(failure);
    return f.errorcode;
}

} // namespace

// A fatal error outside the session's own handler (the set-up, the 'O' record, the end) takes
// the fatal path here, and the call returns ORVE__FATERRLIB.
int32_t smtpc_enqueue(smtp_context **context_, void *scontext_, mm_channel **smtp_channel, bool batch_mode_,
                      bool initial_status, bool /*turn_allowed*/, bool /*smtp_reset*/,
                      smtp_check_name_routine smtp_check_name_, smtp_read_routine smtp_get_,
                      smtp_write_routine smtp_status_put_, const vstring *transportinfo,
                      const vstring *applicationinfo) {
    // No exception leaves this function for a fatal error; the guard gives the caller
    // ORVE__FATERRLIB instead.
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        return enqueue_session(context_, scontext_, smtp_channel, batch_mode_, initial_status, smtp_check_name_,
                               smtp_get_, smtp_status_put_, transportinfo, applicationinfo);
    });
}

int32_t smtp_enqueue(mm_channel **smtp_channel, bool batch_mode, bool initial_status, bool smtp_reset,
                     smtp_check_name_routine smtp_check_name, smtp_read_routine smtp_get,
                     smtp_write_routine smtp_status_put, const vstring *transportinfo,
                     const vstring *applicationinfo) {
    // The default context is made by the first call and used again by later ones, so sessions
    // started this way share one context and must not overlap. If it cannot be made, no session
    // starts.
    if (smtp_context_default == nullptr &&
        !orve::guarded(false, [&] {
            smtp_init(smtp_channel != nullptr && *smtp_channel != nullptr ? (*smtp_channel)->chancode : "", 0);
            return true;
        }))
        return ORVE__FATERRLIB;
    return smtpc_enqueue(&smtp_context_default, SMTP_NO_SCONTEXT, smtp_channel, batch_mode, initial_status, true,
                         smtp_reset, smtp_check_name, smtp_get, smtp_status_put, transportinfo, applicationinfo);
}
