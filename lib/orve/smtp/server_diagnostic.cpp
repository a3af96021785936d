/* server_diagnostic.cpp - the operator commands of the server session: XGEN (test_general, the
 * configurations' load states), XADR (test_address, how an address would be routed and
 * rewritten), XSTA (test_status, channel counters, live associations, cache statistics), XCIR
 * (test_circuit, the circuit-check results) and VERB (verbose, echo of received commands).
 *
 * XGEN, XADR, XSTA and XCIR are each switched off by its DISABLE_* option (550 reply). Every
 * line goes through the session's writer (STATUS_TRANSMIT_TIME; continuation lines unflushed,
 * the last flushed); a failed write ends the session, except inside the XSTA listers, which
 * end their walk instead. Lines are written without trailing blanks and tabs.
 */
#include "smtp/server_frame.h"

#include "config/channel.h"
#include "config/channel_display.h"
#include "config/context.h"
#include "config/master.h"
#include "config/startup.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "charset/charset.h"
#include "log/circuit.h"
#include "log/counters_output.h"
#include "log/sections.h"
#include "os/osfile.h"
#include "rewrite/driver.h"
#include "rewrite/header_rewrite.h"
#include "rewrite/reverse.h"
#include "submit/envelope.h"

#include <orve/qova.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

namespace smtp_server {

namespace {

// Takes its own copy, so the caller's string is untouched. Only the end is stripped: "250-2.3.0 "
// goes out as "250-2.3.0", and a string of blanks becomes empty. test_status also uses it on the
// command line before looking for a selector.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

// One line without trailing blanks; false when the write failed.
bool put_line(session_frame &f, const std::string &text, smtp_flush_type flush) {
    return !smtp_failed(send_line(f, trimmed(text), flush));
}

// A line outside the listers: a failure ends the session.
void writeline(session_frame &f, const std::string &text, smtp_flush_type flush = no_flush) {
    write_reply(f, trimmed(text), flush);
}

// True means the refusal has already been sent and flushed as a complete reply, so the caller must
// return at once without writing more. A zero flag leaves the command enabled and writes nothing.
bool disabled(session_frame &f, int32_t flag, const char *word) {
    if (flag == 0) return false;
    writeline(f, std::string("550 5.7.0 ") + word + " command has been disabled.", status_flush);
    return true;
}

// Pads on the left up to width: 42 becomes eight blanks and "42". A longer number is kept whole,
// so -2147483648 (11 characters) shifts its column instead of losing digits.
std::string right(int32_t v, int width = 10) {
    std::string s = std::to_string(v);
    if (s.size() < static_cast<size_t>(width)) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
    return s;
}

std::string real_text(double v) {
    vstring out{};
    catreal(&out, &v, 6, 6, 3);
    return stext(out);
}

// The text is a continuation line ("214-"), so the caller still has to close the reply with a "214
// " line. An unexpected status is shown by its number.
std::string load_state(const char *which, int32_t status) {
    const std::string head = std::string("214-2.3.0 ") + which;
    switch (status) {
    case 0: return head + " configuration not loaded.";
    case 1: return head + " config read from text files.";
    case 2: return head + " config mapped into memory.";
    default: return head + " configuration in an unknown state (" + std::to_string(status) + ").";
    }
}

// State of one XSTA run, shared by the two listers. The header flags let a lister print its column
// titles just before its first row, so a walk that yields nothing prints no titles.
struct status_walk {
    session_frame &f;
    bool channel_header = false;
    bool association_header = false;
    int32_t associations = 0;
};

// Writes the block for one channel and returns false at the first failed write; the || chains stop
// there, so nothing more is attempted. It uses put_line rather than writeline, which leaves it to
// test_status to end the walk.
bool channel_data_output(status_walk &w, const char *name, const log_channel_cstats &s, const log_channel_astats &a) {
    session_frame &f = w.f;
    auto line = [&](const std::string &t) { return put_line(f, t, no_flush); };
    if (!w.channel_header) {
        w.channel_header = true;
        if (!line("250-2.3.0 Channel                     Messages  Recipients      Blocks") ||
            !line("250-2.3.0 ------------------------  ----------  ----------  ----------"))
            return false;
    }
    vstring n{};
    catchancode(&n, 32, name);
    if (!line("250-2.3.0 " + stext(n))) return false;
    auto row = [&](const char *label, int32_t m, int32_t r, int32_t v, const std::string &tail = "") {
        return line(std::string("250-2.3.0     ") + label + right(m) + "  " + right(r) + "  " + right(v) + tail);
    };
    if (!row("Received              ", s.receivedmessages, s.receivedrecipients, s.receivedvolume) ||
        !row("Stored                ", s.storedmessages, s.storedrecipients, s.storedvolume) ||
        !row("Delivered             ", s.deliveredmessages, s.deliveredrecipients, s.deliveredvolume,
             " (" + std::to_string(s.deliveredfirstmessages) + " first time)") ||
        !row("Submitted             ", s.submittedmessages, s.submittedrecipients, s.submittedvolume) ||
        !row("Attempted             ", s.attemptedmessages, s.attemptedrecipients, s.attemptedvolume) ||
        !row("Rejected              ", s.rejectedmessages, s.rejectedrecipients, s.rejectedvolume) ||
        !row("Failed                ", s.failedmessages, s.failedrecipients, s.failedvolume))
        return false;
    // The separating line appears only when at least one of the two quotients below will follow
    // it.
    if (s.deliveredqueuecount > 0 || s.deliveredfirstqueuecount > 0)
        if (!line("250-2.3.0 ")) return false;
    // The count must be above zero, which both callers test first. Dividing as double keeps the
    // fraction: a time of 90 over a count of 4 gives 22.5, not 22.
    auto quotient = [&](const char *label, int32_t time, int32_t count) {
        const double q = static_cast<double>(time) / count;
        return line(std::string("250-2.3.0     ") + label + std::to_string(time) + "/" + std::to_string(count) +
                    " = " + real_text(q));
    };
    if (s.deliveredqueuecount > 0 && !quotient("Queue time/count          ", s.deliveredqueuetime, s.deliveredqueuecount))
        return false;
    if (s.deliveredfirstqueuecount > 0 &&
        !quotient("Queue first time/count    ", s.deliveredfirstqueuetime, s.deliveredfirstqueuecount))
        return false;
    if (!line("250-2.3.0 ")) return false;
    const struct {
        const char *label;
        int32_t value;
    } rows[] = {{"Current In Assocs     ", a.currentinboundassocs}, {"Current Out Assocs    ", a.currentoutboundassocs},
                {"Total In Assocs       ", a.accuminboundassocs},   {"Total Out Assocs      ", a.accumoutboundassocs},
                {"Rejected In Assocs    ", a.rejectedinboundassocs}, {"Rejected Out Assocs   ", a.rejectedoutboundassocs},
                {"Failed In Assocs      ", a.failedinboundassocs},   {"Failed Out Assocs     ", a.failedoutboundassocs}};
    bool any = false;
    for (const auto &r : rows) {
        // Counters at zero or below are left out, so a channel with no association activity gets
        // no rows here, and then the closing separator is dropped too.
        if (r.value <= 0) continue;
        any = true;
        if (!line(std::string("250-2.3.0     ") + r.label + right(r.value))) return false;
    }
    if (any && !line("250-2.3.0 ")) return false;
    return true;
}

} // namespace

// The Timestamp column: day-month and hours:minutes of a "dd-Mon-yyyy hh:mm:ss.cc" stamp.
std::string association_stamp(const std::string &stamp) {
    // Padding to 17 characters keeps both substr calls in range for a short or empty stamp; substr
    // would throw if it started past the end. "05-Mar-2024 14:07:33.12" gives "05-Mar" plus "
    // 14:07" (the blank at index 11 is included), which is 12 characters; an empty stamp gives 12
    // blanks.
    std::string s = stamp;
    s.resize(std::max<size_t>(s.size(), 17), ' ');
    return s.substr(0, 6) + s.substr(11, 6);
}

namespace {

bool association_data_output(status_walk &w, const std::string &assoc, const char *name, const std::string &tstamp) {
    session_frame &f = w.f;
    if (!w.association_header) {
        w.association_header = true;
        if (!put_line(f, "250-2.3.0 Channel      Timestamp    Association", no_flush) ||
            !put_line(f, "250-2.3.0 ------------ ------------ -------------------------------------------", no_flush))
            return false;
    }
    // strnlen stops at 32, so a name that fills the field without a terminator is not overrun.
    // Padding first and cutting to 12 afterwards gives the column a fixed width: short names are
    // filled with blanks, longer ones are cut.
    std::string chan(name, strnlen(name, 32));
    chan.resize(32, ' ');
    const std::string line = "250-2.3.0 " + chan.substr(0, 12) + " " + association_stamp(tstamp) + " " + assoc.substr(0, 43);
    if (!put_line(f, line, no_flush)) return false;
    // Counted only after the row was written; test_status uses the count to decide on a separator
    // line after the list.
    ++w.associations;
    return true;
}

// Writes through writeline, so unlike the listers a failure here ends the session. The double
// figures are printed with six decimals, 12.5 as "12.500000", and snprintf keeps them within the
// buffer.
void cache_block(session_frame &f, const char *title, int32_t count, double pfull, double pchain, double avg,
                 int32_t maxlen, int32_t hits, int32_t misses, int32_t adds, int32_t deletes, int32_t timeouts) {
    writeline(f, "250-2.3.0");
    writeline(f, title);
    auto num = [&](const char *label, int32_t v) { writeline(f, std::string("250-2.3.0   ") + label + std::to_string(v)); };
    auto dbl = [&](const char *label, double v) {
        char b[64];
        std::snprintf(b, sizeof b, "%f", v);
        writeline(f, std::string("250-2.3.0   ") + label + b);
    };
    num("Hits                ", hits);
    num("Misses              ", misses);
    num("Adds                ", adds);
    num("Deletes             ", deletes);
    num("Timeouts            ", timeouts);
    num("Entries             ", count);
    dbl("Percent used        ", pfull);
    dbl("Percent chains used ", pchain);
    dbl("Ave chain length    ", avg);
    num("Max chain length    ", maxlen);
}

// The figures of one cache through the configuration's statistics routines (the domain map's
// take the map handle first).
void cache_figures(session_frame &f, const char *title, mm_cache_statistics_routine plain,
                   mm_dmap_statistics_routine dmap) {
    // The zeros matter: when neither routine is set, nothing fills these variables and the block
    // is still printed, with zero in each figure. If both were given, the plain routine would be
    // used.
    int32_t count = 0, maxlen = 0, hits = 0, misses = 0, adds = 0, deletes = 0, timeouts = 0;
    double pfull = 0, pchain = 0, avg = 0;
    if (plain != nullptr)
        plain(&count, &pfull, &pchain, &avg, &maxlen, &hits, &misses, &adds, &deletes, &timeouts);
    else if (dmap != nullptr)
        dmap(mm_environment.dmap, &count, &pfull, &pchain, &avg, &maxlen, &hits, &misses, &adds, &deletes, &timeouts);
    cache_block(f, title, count, pfull, pchain, avg, maxlen, hits, misses, adds, deletes, timeouts);
}

// The header overflow callback of XADR: the forms are single addresses and no limit is set,
// so a line handed over is not shown; the chain it takes over is given back (not leaked).
void smtp_header_overflow(void *, bigvstring *, bigvstringl *overflow) { dispose_bigvstringl_list(&overflow); }

// Rewrites a copy of the address the way a header address is treated, with backward false for the
// To: form and true for the From: form. Without a local channel, value-initialized settings are
// passed. The result is what is left in vs; any chain returned through vsl is released here, so it
// must not be used after the call.
std::string header_form(session_frame &f, const std::string &address, bool backward) {
    bigvstring vs;
    biginitstring(&vs, address.data(), static_cast<int32_t>(address.size()));
    bigvstringl *vsl = nullptr;
    const mm_channel *local = mm_local_channel;
    mmc_sender_rewrite(f.mmc(), &vs, &vsl, false, true, backward,
                       local != nullptr ? local->header_address_type : mm_address_types{},
                       local != nullptr ? local->commentinc : mm_commentplaces{},
                       local != nullptr ? local->personalinc : mm_personalplaces{}, 0, 0, SMTP_NO_LIMIT,
                       SMTP_NO_LIMIT, nullptr, smtp_header_overflow);
    dispose_bigvstringl_list(&vsl);
    return stext(vs);
}

} // namespace

// Two continuation lines carry the states; the bare "214 2.3.0" with a blank after the code ends
// the reply and flushes all of it.
void test_general(session_frame &f) {
    if (disabled(f, f.ctx()->smtp_disable_general, "XGEN")) return;
    writeline(f, load_state("MM", mm_environment.config_status));
    writeline(f, load_state("CH", ch_environment.config_status));
    writeline(f, "214 2.3.0", status_flush);
}

void test_address(session_frame &f) {
    if (disabled(f, f.ctx()->smtp_disable_address, "XADR")) return;
    mm_context *m = f.mmc();
    const std::string l = stext(f.line);
    // Skips five characters, the command word and one separator: "XADR user@host" leaves
    // "user@host". A second blank would stay at the front of the address, and a bare "XADR" gives
    // an empty one.
    std::string address = l.size() > 5 ? l.substr(5) : std::string();
    // Longer input is cut without notice, so the answer then describes the first 256 characters.
    if (address.size() > 256) address.resize(256);
    // An empty address skips the header rewriting but is still parsed below as an envelope
    // address.
    const std::string to_header = address.empty() ? std::string() : header_form(f, address, false);
    const std::string from_header = address.empty() ? std::string() : header_form(f, address, true);
    std::string from_envelope, to_envelope, name, mbox, route1, route2;
    mm_channel *backward = nullptr, *forward = nullptr;
    {
        // The address is parsed twice, backward here and forward in the next block. Each block
        // makes its own copy because the call works on it in place and the result is read back
        // from a; sharing one copy would feed the first result into the second parse.
        vstring a = vtext(address), n{}, mb{}, r1{}, r2{};
        backward = mmc_parse_address(m, &a, &n, &mb, &r1, &r2, true, true, 0, 0);
        if (backward != nullptr) {
            // The envelope From: address gets the reversal only if a master table exists,
            // reverse_envelope is nonzero and the lowest bit of use_reverse_database is set: 1 and
            // 3 pass, 2 does not.
            if (mm_master_table != nullptr && mm_master_table->reverse_envelope != 0 &&
                (mm_master_table->use_reverse_database & 1) != 0)
                mmc_reverse_address(m, &a, 0, nullptr, false);
            from_envelope = stext(a);
        }
    }
    {
        vstring a = vtext(address), n{}, mb{}, r1{}, r2{};
        forward = mmc_parse_address(m, &a, &n, &mb, &r1, &r2, true, false, 0, 0);
        if (forward != nullptr) {
            // The name, mailbox and route shown come from the forward parse alone. If it returns
            // no channel they stay empty, and the reply still lists their labels, apart from the
            // route.
            to_envelope = stext(a);
            name = stext(n);
            mbox = stext(mb);
            route1 = stext(r1);
            route2 = stext(r2);
        }
    }
    if (forward != nullptr) {
        int32_t state = 0;
        vstring buffer{};
        // The call carries its position in state, which starts at 0 and is 0 again when there is
        // nothing more to show. The test comes before the write, so the buffer of that last call
        // is not sent.
        do {
            mm_display_channel(&state, forward, 0, &buffer);
            if (state == 0) break;
            writeline(f, "214-2.3.0 " + stext(buffer));
        } while (state != 0);
    }
    if (backward != nullptr) writeline(f, "214-2.3.0 backward channel       = " + chan_name(backward));
    writeline(f, "214-2.3.0 header To: address     = " + to_header);
    writeline(f, "214-2.3.0 header From: address   = " + from_header);
    std::string to_line = "214-2.3.0 envelope To: address   = " + to_envelope;
    if (!route1.empty() || !route2.empty()) to_line += " (route (" + route1 + "," + route2 + "))";
    writeline(f, to_line);
    writeline(f, "214-2.3.0 envelope From: address = " + from_envelope);
    writeline(f, "214-2.3.0 name                   = " + name);
    writeline(f, "214-2.3.0 mbox                   = " + mbox);
    writeline(f, "214 2.3.0", status_flush);
}

void test_status(session_frame &f) {
    if (disabled(f, f.ctx()->smtp_disable_status, "XSTA")) return;
    const std::string l = trimmed(stext(f.line));
    // The selector is the character right after the first blank or tab: "XSTA c" gives 'C'. With
    // two blanks it is itself a blank, and a blank or an unknown letter selects all three
    // sections. The cast to unsigned char is needed because toupper is undefined for negative
    // values other than EOF.
    char selector = ' ';
    const size_t blank = l.find_first_of(" \t");
    if (blank != std::string::npos && blank + 1 < l.size())
        selector = static_cast<char>(std::toupper(static_cast<unsigned char>(l[blank + 1])));
    const bool all = selector != 'A' && selector != 'C' && selector != 'D';
    QOVAsyncCounters(30);
    status_walk w{f};
    if (all || selector == 'C') {
        // After a call a positive cursor means more entries and 0 a finished walk. A failed write
        // sets it to -1, so that the line after the loop does not report the list as done. The
        // guard bounds the walk should the cursor never reach 0; the positive cursor then also
        // yields the "No channel info" line.
        int32_t cursor = 0;
        for (int guard = 0;; ++guard) {
            char name[33] = {};
            log_channel_cstats cs{};
            log_channel_astats as{};
            if (!log_channel_data_output(&cursor, name, &cs, &as, 0)) break;
            if (!channel_data_output(w, name, cs, as)) {
                cursor = -1;
                break;
            }
            if (cursor <= 0 || guard > 1000000) break;
        }
        writeline(f, cursor == 0 ? "250-2.3.0 Channel info done." : "250-2.3.0 No channel info or cannot lock it.");
        // Flushed although the reply goes on, so the channel section reaches the client before the
        // association walk begins. The "250-" form keeps the reply open.
        writeline(f, "250-2.3.0", status_flush);
    }
    if (all || selector == 'A') {
        int32_t cursor = 0;
        for (int guard = 0;; ++guard) {
            vstring assoc{};
            char name[33] = {};
            shortvstring stamp{}, ainfo{}, pinfo{};
            if (!log_association_data_output(&cursor, &assoc, name, &stamp, &ainfo, &pinfo)) break;
            // The length is clamped at 0 before the cast, since a negative value would turn into a
            // huge size_t.
            if (!association_data_output(w, stext(assoc), name,
                                         std::string(stamp.body, static_cast<size_t>(std::max<int32_t>(stamp.length, 0))))) {
                cursor = -1;
                break;
            }
            if (cursor <= 0 || guard > 1000000) break;
        }
        // Same cursor convention as in the channel walk: only 0 counts as complete. A finished
        // walk without entries still reports "done", just without the separator.
        if (cursor == 0) {
            if (w.associations > 0) writeline(f, "250-2.3.0 ");
            writeline(f, "250-2.3.0 Association info done.");
        } else {
            writeline(f, "250-2.3.0 No association info or cannot lock it.");
        }
    }
    if (all || selector == 'D') {
        // Each call below passes one routine and nullptr for the other kind. The domain map
        // routines go in the last argument because cache_figures has to hand them the map handle.
        const mm_startup_routines &r = mm_startup_hooks();
        cache_figures(f, "250-2.3.0 Domain cache statistics:", r.domain_statistics, nullptr);
        cache_figures(f, "250-2.3.0 Reverse cache statistics:", r.reverse_statistics, nullptr);
        cache_figures(f, "250-2.3.0 Alias cache statistics:", r.alias_statistics, nullptr);
        cache_figures(f, "250-2.3.0 URL result cache statistics:", r.url_result_statistics, nullptr);
        cache_figures(f, "250-2.3.0 Domain map domain statistics:", nullptr, r.dmap_domain_statistics);
        cache_figures(f, "250-2.3.0 Domain map basedn statistics:", nullptr, r.dmap_basedn_statistics);
        cache_figures(f, "250-2.3.0 expression cache statistics:", r.expression_statistics, nullptr);
    }
    // The only line of a successful reply without the hyphen, so it must be written whichever
    // sections were selected.
    writeline(f, "250 2.3.0", status_flush);
}

void test_circuit(session_frame &f) {
    if (disabled(f, f.ctx()->smtp_disable_circuit, "XCIR")) return;
    FILE *file = nullptr;
    os_rab rab{};
    mo_monitor_result *results = nullptr;
    // A failed read may still leave an open file or a partial result list, so both are released by
    // hand here; the closer that does this for the rest of the function does not exist yet.
    if (smtp_failed(mo_read_results_file(&file, &rab, MO_READ_DISPLAY, &results))) {
        if (file != nullptr) os_close_file(file);
        mo_dispose_results(&results);
        writeline(f, "550 5.0.0 Cannot read circuit results.", status_flush);
        return;
    }
    // Holds references, not copies, because mo_display_results receives the address of results and
    // may change it; what is released is whatever the pointers hold when the function is left, by
    // return or by exception.
    struct closer {
        FILE *&file;
        mo_monitor_result *&results;
        ~closer() {
            if (file != nullptr) os_close_file(file);
            file = nullptr;
            mo_dispose_results(&results);
        }
    } done{file, results};
    // Same protocol as the channel display in XADR: state back at 0 means no more lines, and that
    // call's line is not sent. After 100000 lines the loop gives up, and the closing line still
    // ends the reply properly.
    int32_t state = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        bigvstring line{};
        mo_display_results(&results, 0, &state, &line);
        if (state == 0) break;
        writeline(f, "214-2.3.0 " + stext(line));
    }
    writeline(f, "214 2.3.0", status_flush);
}

void verbose(session_frame &f) {
    const std::string l = stext(f.line);
    std::string arg;
    if (l.size() > 4) {
        // Takes at most 256 characters after the four-letter command word. For "VERB ON" that is "
        // ON"; the comparisons below match only if the leading blank is gone after
        // compress_blanks.
        vstring raw = vtext(l.substr(4, 256)), out{};
        compress_blanks(&raw, &out);
        arg = stext(out);
    }
    std::string reply;
    // The shortest usable command has six characters, as in "VERB X". The empty test catches
    // longer lines with nothing but blanks after the word.
    if (l.size() < 6 || arg.empty()) {
        reply = "501 5.5.4 No argument given in VERB command.";
    } else if (f.access_channel != nullptr && f.access_channel->verb == -2) {
        // A verb value of -2 on the access channel refuses even a valid ON or OFF and leaves the
        // verbosity as it was. Without an access channel the command is allowed.
        reply = "503 5.5.1 Verbose mode explicitly disabled";
    } else {
        // Only this copy is folded to upper case, so "on" and "On" both match while the refusal
        // below echoes the argument in the client's own spelling.
        std::string upper = arg;
        for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper == "OFF") {
            // OFF goes back to verb_statuses, not verb_none: the echo of commands stops but
            // replies are still sent.
            f.verbosity = verb_statuses;
            reply = "250 2.5.0 Verbose mode OFF";
        } else if (upper == "ON") {
            f.verbosity = verb_commands;
            reply = "250 2.5.0 Verbose mode ON";
        } else {
            reply = "502 5.5.4 Unrecognized VERB argument " + arg;
        }
    }
    // Tested after the change, so an accepted ON or OFF is answered even if the session was silent
    // before. A refused argument leaves a session at verb_none silent.
    if (f.verbosity != verb_none) write_reply(f, reply, status_flush);
}

} // namespace smtp_server
