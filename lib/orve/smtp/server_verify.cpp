/* server_verify.cpp - the informational commands of the server session: VRFY (verify), EXPN
 * (expand), NOOP (accept_) and TICK (tick).
 *
 * verify_argument(line, word, lookup) reads the argument of VRFY or EXPN: the text after the
 *   command word (an optional "<" and ">" dropped). With an "@" anywhere the rest of the line
 *   (256 characters at most) is the lookup string, unquoted when it is one quoted string;
 *   otherwise it is a local part, checked for dots and specials and quoted as a local part
 *   needs. Result: empty, or the "501 5.1.3 ..." reply of a refused argument.
 * VRFY and EXPN look the string up through the alias seam (url_expand_alias); outside a
 *   transaction they open a scratch message for the lookup and drop it without a log record;
 *   inside one they use the transaction's message. Batch input (no replies) does nothing and
 *   counts nothing.
 * VRFY consults the system users when no alias matched (unless the local channel says
 *   via_alias); a miss counts as a rejection and may end the session with 217.
 * EXPN shows one "250" line per result, in the reverse order of their production.
 */
#include "smtp/server_frame.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/trace.h"
#include "os/users.h"
#include "rewrite/driver.h"
#include "rewrite/urlseams.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "syntax/address.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace smtp_server {

namespace {

constexpr int32_t SPACE_SHORTAGE = 224;

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

void trim_blanks(std::string &l) {
    while (!l.empty() && blank(l.back())) l.pop_back();
}

// The local part of a VRFY or EXPN argument, checked outside quotes; empty reply when sound.
std::string check_local_part(const std::string &arg, const std::string &word, std::string &local) {
    bool quoted = false, escaped = false, last_dot = false;
    local.clear();
    for (size_t i = 0; i < arg.size(); ++i) {
        const char ch = arg[i];
        if (escaped) {
            local += ch;
            escaped = false;
            last_dot = false;
            continue;
        }
        if (ch == '\\') {
            escaped = true;
            continue;
        }
        if (ch == '"') {
            quoted = !quoted;
            local += ch;
            last_dot = false;
            continue;
        }
        if (!quoted) {
            if (ch == '.') {
                if (last_dot) return "501 5.1.3 Doubled dot in " + word;
                if (local.empty()) return "501 5.1.3 Leading dot in " + word;
                last_dot = true;
                local += ch;
                continue;
            }
            if (!ap_isatomchar(static_cast<unsigned char>(ch)))
                return "501 5.1.3 Unquoted special character \"" + std::string(1, ch) + "\" in " + word;
        }
        last_dot = false;
        local += ch;
    }
    if (last_dot) return "501 5.1.3 Trailing dot in " + word;
    if (quoted || escaped) return "501 5.1.3 Open literal/quote in " + word;
    return {};
}

// A whole quoted string loses its quotes and every backslash that is not itself escaped.
std::string unquote(const std::string &s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\' && i + 2 < s.size()) {
            out += s[++i];
            continue;
        }
        if (s[i] == '\\') continue;
        out += s[i];
    }
    return out;
}

// The scratch message of a lookup outside a transaction. open() gives an empty reply when the
// lookup may go on, else the reply to send; drop() abandons it.
struct scratch_message {
    session_frame &f;
    bool opened = false;

    std::string open(const char *space_reply) {
        if (f.state == submitting) return {};
        if (f.state == startup) f.state = startsbinit;
        smtp_context *c = f.ctx();
        mm_context *m = f.mmc();
        copyvstring(&m->mm_log_misc.transportinfo, &c->smtp_transportinfo);
        copyvstring(&m->mm_log_misc.applicationinfo, &c->smtp_applicationinfo);
        m->mm_log_misc.tlsused = c->smtp_tls_done > 0;
        m->mm_log_misc.saslused = c->smtp_sasl_server_done != 0;
        const std::string host = mm_local_channel != nullptr ? stext(mm_local_channel->official_hostname) : "";
        vstring retadr = vtext("user@" + host), envid{};
        const char *vianet = f.access_channel != nullptr ? f.access_channel->chancode : "";
        const rp_replyval st = mmc_winit(m, vianet, &retadr, &envid);
        if (smtp_failed(st)) {
            if ((st & 0xff) == SPACE_SHORTAGE) return space_reply;
            try_something(st, f);
        }
        opened = true;
        return {};
    }
    void drop() {
        if (!opened) return;
        opened = false;
        mmc_wkill(f.mmc());
    }
    ~scratch_message() { drop(); }
};

// Collects expansion results in the order of their production (EXPN shows them from the
// last one back); a null list ignores them.
int32_t smtp_process_expansion(void *list, vstring *expansion) {
    if (list == nullptr || expansion == nullptr) return 1;
    static_cast<std::vector<std::string> *>(list)->push_back(stext(*expansion));
    return 1;
}

int32_t expand_through_aliases(session_frame &f, vstring *what, std::vector<std::string> *results) {
    return url_expand_alias(f.mmc(), what, results, results != nullptr ? smtp_process_expansion : nullptr);
}

void single_reply(session_frame &f, const std::string &reply) { write_reply(f, reply, status_flush); }

// EXPN's record: the line waiting to go out.
struct expansion_state {
    session_frame &f;
    std::string expansion_reply;
};

void output_expansion(const std::string &expansion, expansion_state &e) {
    vstring addr = vtext(expansion), name{}, mbox{}, r1{}, r2{};
    mmc_parse_address(e.f.mmc(), &addr, &name, &mbox, &r1, &r2, true, false, 0, 0);
    const std::string a = stext(addr);
    if (a.empty()) return;
    if (!e.expansion_reply.empty()) {
        e.expansion_reply[3] = '-';
        write_reply(e.f, e.expansion_reply, no_flush);
    }
    e.expansion_reply = "250 2.5.0 " + (a.back() == '>' ? a : "<" + a + ">");
}

const char *expansion_failure(int32_t n) {
    switch (n) {
    case -1: return "450 4.2.4 List locked and inaccessible.";
    case -2: return "550 5.7.2 Access to list denied.";
    case -3: return "550 5.7.2 Moderated list, access denied.";
    case -6: case -7: return "552 5.2.3 Local size limit exceeded.";
    default: return "550 5.1.1 String does not match anything.";
    }
}

} // namespace

std::string verify_argument(const std::string &raw, const std::string &word, std::string &lookup) {
    lookup.clear();
    std::string l = raw;
    trim_blanks(l);
    if (!l.empty() && l.back() == '>') {
        l.pop_back();
        if (!l.empty() && blank(l.back())) {
            const size_t kept = l.size();
            trim_blanks(l);
            // An escaped blank before the ">" belongs to the argument.
            if (!l.empty() && l.back() == '\\' && l.size() < kept) l.push_back(raw[l.size()]);
        }
    }
    const std::string missing = "501 5.1.3 No parameter found in " + word;
    size_t p = l.find_first_of(" \t");
    if (p == std::string::npos) return missing;
    while (p < l.size() && blank(l[p])) ++p;
    if (p >= l.size()) return missing;
    if (l[p] == '<') {
        ++p;
        while (p < l.size() && blank(l[p])) ++p;
        if (p >= l.size()) return missing;
    }
    const std::string arg = l.substr(p);
    if (l.find('@') != std::string::npos) {
        lookup = unquote(arg.substr(0, 256));
        if (lookup.size() > 256) lookup.resize(256);
        return {};
    }
    std::string local;
    std::string reply = check_local_part(arg, word, local);
    if (!reply.empty()) return reply;
    vstring src = vtext(local), dst{};
    ap_make_quotedstring(&dst, &src, AP_QUOTE_LOCAL);
    lookup = stext(dst);
    return {};
}

void verify(session_frame &f) {
    if (f.verbosity <= verb_none) return;
    smtp_context *c = f.ctx();
    const int32_t *opt = c->smtp_integer_option_value_table;
    mm_channel *ch = f.access_channel;
    if (f.verification_recipient_count >= opt[REJECT_RECIPIENTS_PER_TRANSACTION] ||
        f.verification_recipient_count >= opt[ALLOW_RECIPIENTS_PER_TRANSACTION]) {
        single_reply(f, "452 4.5.3 Verification blocked; too many operations performed.");
        return;
    }
    if (c->smtp_session_rejection_count >= opt[ALLOW_REJECTIONS_BEFORE_DEFERRAL] ||
        (ch != nullptr && c->smtp_session_rejection_count >= ch->deferralrejectlimit)) {
        single_reply(f, "452 4.5.3 Verification blocked; too many bad addresses.");
        return;
    }
    ++f.verification_recipient_count;
    std::string lookup;
    std::string reply = verify_argument(stext(f.line), "VRFY", lookup);
    if (!reply.empty()) {
        single_reply(f, reply);
        return;
    }
    scratch_message scratch{f};
    reply = scratch.open("450 4.2.4 Insufficent space for verification");
    if (!reply.empty()) {
        single_reply(f, reply);
        return;
    }
    const std::string saved = lookup;
    if (f.tracing()) debug_write_line("Verification string: %.*s\n", static_cast<int>(lookup.size()), lookup.data());
    vstring what = vtext(lookup);
    const int32_t n = expand_through_aliases(f, &what, nullptr);
    int32_t verdict;
    if (n != 0) {
        lookup = stext(what);
        if (f.tracing())
            debug_write_line("Expansion results produced; new string: %.*s\n", static_cast<int>(lookup.size()),
                             lookup.data());
        verdict = n == -13 ? -2 : 10;
    } else if (mm_local_channel == nullptr || mm_local_channel->via_alias == 0) {
        vstring dir{}, file{}, account{};
        uint32_t uic = 0;
        unsigned char priority = 0;
        const os_mailer_configuration *mc = mm_master_table != nullptr ? &mm_master_table->mailer_configuration : nullptr;
        vstring user = vtext(saved);
        verdict = os_user_exists(&user, mc, &dir, &file, &uic, &account, &priority);
        if (f.tracing()) debug_write_line("No expansion result; local user check result = %d\n", verdict);
    } else {
        verdict = 0;
    }
    bool disconnect = false;
    const bool hide = ch != nullptr && (ch->ivrfy < 0 || (ch->ivrfy == 0 && c->smtp_hide_verify != 0));
    if (hide && (verdict >= 0 || verdict == -3)) {
        lookup = saved;
        reply = "252 2.5.0 Possible local address <";
        if (verdict < 1) verdict = 1;
    } else {
        switch (verdict) {
        case -3: reply = "253 2.5.0 Moderated list."; break;
        case -2: reply = "252 2.5.0 Possible remote address not checked."; break;
        case -1: reply = "421 4.3.0 Service not available now."; break;
        case 0: reply = "550 5.1.1 String does not match anything."; break;
        case 1: reply = "251 2.5.0 Local forwarding address <"; break;
        case 8: reply = "250 2.5.0 Local file <"; break;
        case 9: reply = "250 2.5.0 Local BBOARD <"; break;
        case 10: reply = "251 2.5.0 Local alias matched by <"; break;
        default:
            if (verdict >= 2 && verdict <= 7)
                reply = "250 2.5.0 Local user <";
            else
                reply = "550 5.1.1 String does not match anything.";
            break;
        }
        if (verdict == 0) {
            ++c->smtp_session_rejection_count;
            if (ch != nullptr && ch->disconnectrejectlimit < 0 && !f.batch_mode &&
                c->smtp_session_rejection_count >= std::abs(ch->disconnectrejectlimit)) {
                reply = "450 4.7.0 Session bad recipient limit reached; disconnecting";
                disconnect = true;
            }
        }
    }
    if (verdict > 0 && reply.back() == '<') {
        reply += lookup;
        if (lookup.find('@') == std::string::npos) reply += "@" + reply_host(c);
        reply += ">";
    }
    scratch.drop();
    single_reply(f, reply);
    if (disconnect) {
        c->smtp_disconnect_reason = vtext(reply);
        error_exit(f, SMTP_DISCONNECT_LIMIT);
    }
}

void expand(session_frame &f) {
    if (f.verbosity <= verb_none) return;
    smtp_context *c = f.ctx();
    const mm_channel *ch = f.access_channel;
    if (ch != nullptr && (ch->iexpn < 0 || (ch->iexpn == 0 && c->smtp_disable_expand != 0))) {
        single_reply(f, "550 5.7.2 EXPN command has been disabled.");
        return;
    }
    if (ch != nullptr && (ch->sasl & MM_SASL_SERVER_MUST) != 0 && c->smtp_sasl_server_done == 0) {
        single_reply(f, "530 5.7.0 No AUTH command has been given.");
        return;
    }
    std::string lookup;
    std::string reply = verify_argument(stext(f.line), "EXPN", lookup);
    if (!reply.empty()) {
        single_reply(f, reply);
        return;
    }
    scratch_message scratch{f};
    reply = scratch.open("450 4.2.4 Insufficent space to expand list");
    if (!reply.empty()) {
        single_reply(f, reply);
        return;
    }
    std::vector<std::string> results;
    vstring what = vtext(lookup);
    const int32_t n = expand_through_aliases(f, &what, &results);
    expansion_state e{f, {}};
    for (auto r = results.rbegin(); r != results.rend(); ++r) output_expansion(*r, e);
    if (e.expansion_reply.empty()) e.expansion_reply = expansion_failure(n);
    scratch.drop();
    single_reply(f, e.expansion_reply);
}

void accept_(session_frame &f) {
    if (f.verbosity > verb_none) single_reply(f, "250 2.0.0 OK.");
}

void tick(session_frame &f) {
    std::string reply;
    std::string l = stext(f.line);
    if (f.state < initreset) {
        reply = "503 5.5.0 No HELO/EHLO command has been given.";
    } else if (l.size() < 6) {
        reply = "501 5.5.4 No argument in TICK command.";
    } else if (l[4] != ' ') {
        reply = "501 5.5.4 No space after TICK in command.";
    } else {
        size_t p = 5;
        while (p < l.size() && l[p] == ' ') ++p;
        if (p >= l.size()) {
            reply = "501 5.5.4 No argument in TICK command.";
        } else {
            std::string rest = l.substr(p);
            while (!rest.empty() && rest.back() == ' ') rest.pop_back();
            reply = "250 2.5.0 " + rest + " is the ticket.";
            if (reply.size() > 1024) reply.resize(1024);
        }
    }
    if (f.verbosity > verb_none) single_reply(f, reply);
}

} // namespace smtp_server
