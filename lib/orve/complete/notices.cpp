/* notices.cpp - delivery status notifications: the pending mm_notary entries of a completion
 * become multipart/report (report-type delivery-status) queue files of the notification
 * channel with a null envelope sender. Also the follow-up step of the completion and the
 * line and header helpers of notice.h.
 *
 * Functions: mm_wtend_followup, mm_wtend_notifications, and the helpers of notice.h.
 *
 * Grouping: entries join the group of the first one while their subject and sender agree; an
 * error report starts a group, capture notices never mix with others. A group is split into
 * subgroups by the content returned (1 header, 2 message, 3 header and first lines, 4 the
 * headers-only postmaster round, 5 message); one subgroup is one file. Addressees: warnings
 * and failures go to the sender (none for the null sender, "<>", or a report about a report),
 * successes to the entry's sender, and a postmaster copy under the channel's warnpost and
 * sendpost settings (never, error, copy, controlled, always against the length of the
 * sender: -1 null, 0 none, above 0 one). No file is left without an addressee, and no
 * notification goes to an empty or "<>" address.
 *
 * Double bounces: a report about a failed report has no sender to go to and goes to the
 * postmaster; when the message that failed is itself such a postmaster copy (its To: holds
 * the postmaster address), no further copy is made: the trace and the log say so, so that
 * two failing notices can never feed each other.
 *
 * The delivery-status values are cleaned (CR, LF and NUL as blanks, 8-bit bytes as "$XX"), but
 * an original recipient that is not printable ASCII is written in its xtext form; a
 * Remote-MTA without a type gets "dns;", a Diagnostic-Code "smtp;" when it starts with digits,
 * else "X-local;". A returned part that carries 8-bit bytes (of the header, or of the text
 * when it is returned) is labelled 8bit, and the notice's file is then marked 8-bit.
 *
 * Failures: a file that cannot be created sets error_type 1 with "error creating notification
 * queue entry " and the name, and ends all notices; an output failure sets error_type 1 and
 * the remaining delivery status notices are still written.
 */
#include "complete/notice.h"

#include "config/channel.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "encoding/mimefields.h"
#include "log/logentry.h"
#include "os/optionlist.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/unique.h"
#include "complete/hdrtext.h"
#include "rewrite/hostlookup.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "syntax/header_output.h"
#include "syntax/headerstruct.h"

#include <orve/orve_version.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orve::complete {

// A notice is a local object of the loop that writes the files, so its header and options are
// released on an early return too, such as the one after a failed creation.
notice::~notice() {
    free_store(header);
    dispose_options(&options);
}

// Cuts the text at MM_LINE_MAX without a sign to the caller. A failed write is not reported here
// either; it shows later in mm_output_error, which close_notice tests.
void put_line(mm_context *c, const std::string &s) {
    char buf[MM_LINE_MAX + 4];
    size_t n = s.size() > static_cast<size_t>(MM_LINE_MAX) ? static_cast<size_t>(MM_LINE_MAX) : s.size();
    std::memcpy(buf, s.data(), n);
    mmc_write_line(c, MM_QUEUE_OUTPUT, buf, static_cast<int32_t>(n));
}

// Lets the header writer print through put_line; the untyped argument has to be the mm_context. It
// reports success in every case, since output errors are collected in the context.
rp_replyval notice_line_writer(void *icontext, const bigvstring *line) {
    put_line(static_cast<mm_context *>(icontext),
             std::string(line->body, static_cast<size_t>(line->length > 0 ? line->length : 0)));
    return MM_WTEND_OK;
}

// Running out of memory ends the program, so callers need not test the result. The table comes
// from calloc and has to be released through free_store, not with delete.
he_line_buffer **new_store() {
    auto **h = static_cast<he_line_buffer **>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
    if (h == nullptr)
        std::abort();
    he_init_header(h);
    return h;
}

// Frees the lines first, then the table, and sets the caller's pointer to null. That makes a
// second call harmless, as when a header is replaced and the destructor runs later.
void free_store(he_line_buffer **&h) {
    if (h == nullptr)
        return;
    he_dispose_header(h);
    std::free(h);
    h = nullptr;
}

void add_field(he_line_buffer **h, he_line_types t, const std::string &value) {
    // An empty line is added first and then filled through set_line_text, because a vstring is
    // limited in length and the value may be longer. h[t] is the new line at that point, since it
    // goes to the front of its type.
    vstring empty;
    empty.length = 0;
    he_add_vstring_header(&empty, t, t, 0, h);
    set_line_text(h[t], value);
}

bool has_field(he_line_buffer **h, he_line_types t) { return h != nullptr && h[t] != nullptr; }

std::string field_text(he_line_buffer **h, he_line_types t) {
    return has_field(h, t) ? line_text(h[t]) : std::string();
}

void write_store(mm_context *c, he_line_buffer **h) {
    he_write_aligned_header(h, 80, 20, 0, nullptr, nullptr, c, notice_line_writer);
}

// The same marker text serves as the MIME boundary of the notice. This line ends the envelope and,
// written a second time by returned_content, the message.
void write_queue_separator(LOC_mmc_wtend *f) {
    std::string s;
    s += MM_SEPARATOR_BYTE;
    s += MM_ENVELOPE_END_BYTE;
    s += vtext(f->boundary_marker_raw);
    put_line(f->context, s);
}

// The configured domain wins over the local channel's host name. With neither, the result is empty
// and an ID ends in a bare "@".
std::string unique_id_domain() {
    if (mm_master_table != nullptr && mm_master_table->id_domain.length > 0)
        return vtext(mm_master_table->id_domain);
    return mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : std::string();
}

// Line ends become blanks before the 8-bit bytes are escaped, so a value stays on one line and
// cannot start a field of its own. "a", CR, LF, "b" comes out with two blanks in the middle.
std::string clean_value(const std::string &s) {
    return escape_8bit_hex(
        [&] {
            std::string t = s;
            for (char &ch : t)
                if (ch == '\r' || ch == '\n' || ch == '\0')
                    ch = ' ';
            return t;
        }(),
        '$');
}

// A type is a run of letters, digits and hyphens directly followed by ";". "dns;host" is kept,
// while "mail.host" stops at the dot and gets the prefix; a value that starts with ";" gets it
// too.
std::string typed_value(const std::string &s, const char *prefix) {
    size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-'))
        i++;
    if (i > 0 && i < s.size() && s[i] == ';')
        return s;
    return std::string(prefix) + s;
}

std::string trimmed_type(const char *type) {
    // The type is a field of fixed width without a terminator, so the length is given explicitly
    // instead of looking for a NUL.
    std::string t(type, MM_ADR_TYPE);
    // The count 2 makes the NUL part of the set to strip; as an ordinary C string the set would
    // end after the blank. A field with nothing but padding ends up empty, as the search result
    // plus one is then 0.
    t.erase(t.find_last_not_of(" \0", std::string::npos, 2) + 1);
    if (t.find_first_not_of(' ') == std::string::npos)
        t.clear();
    return t;
}

std::string original_recipient_value(const char *type, const vstring &address) {
    const std::string given = vtext(address);
    return trimmed_type(type) + ";" + (printable_ascii(given) ? given : xtext_form(given));
}

} // namespace orve::complete

using namespace orve::complete;

namespace {

// The length of both word tables and of dsn_run::returns, all indexed directly by action number. A
// new action has to be added to each of them at the same position.
constexpr int32_t ACTIONS = 13;
// These numbers are also used as bit positions in the sets of group_returns, and their order is
// the order in which the subgroups are written.
constexpr int32_t RT_HEADER = 1, RT_MESSAGE = 2, RT_LINES = 3, RT_POSTMASTER = 4, RT_MESSAGE5 = 5;
constexpr int32_t SUPPRESS_FINAL_ORIGINAL = 2;
constexpr int32_t ORIGINAL_RETURN_SETTINGS = 2;
constexpr int32_t LOG_DELIVERY_RECEIPTS = 276;
constexpr int32_t ADDRESS_LINE_MAX = 256;

// The words form the text file names and the first field of the language probe. Actions 2 and 11
// share the word "bounced" and so share one file.
const char *const ACTION_WORD[ACTIONS] = {"prefix",    "failed",  "bounced",   "timedout", "delayed",
                                          "error",     "deferred", "delivered", "read",     "forwarded",
                                          "capture",   "bounced", "suffix"};
// A forwarded entry is "relayed" (passed on to a system that sends no notice of its own,
// RFC 3464 2.3.3) unless it is the notice of a list expansion, which is "expanded".
const char *const ACTION_FIELD[ACTIONS] = {"",          "failed",   "failed",    "failed", "delayed",
                                           "delivered", "delayed",  "delivered", "read",   "relayed",
                                           "capture",   "failed",   ""};

// A number outside the table counts as "failed", so a recipient group always has an Action: value.
const char *action_field(const mm_notary *e) {
    if (e->action == mm_action_forwarded && (e->delivery_receipt & MM_RECEIPT_LIST_NOTICE) != 0)
        return "expanded";
    return e->action >= 0 && e->action < ACTIONS ? ACTION_FIELD[e->action] : "failed";
}

bool has_bit(int32_t set, int32_t n) { return (set & (1 << n)) != 0; }

std::string vl_text(const vstringl *v) { return v != nullptr ? vtext(v->val) : std::string(); }

bool same_address(const std::string &a, const std::string &b) {
    vstring x, y;
    initstring(&x, a.data(), static_cast<int32_t>(a.size()));
    initstring(&y, b.data(), static_cast<int32_t>(b.size()));
    return vaddressequal(&x, &y, 1);
}

// The per-completion state of the delivery status step.
struct dsn_run {
    LOC_mmc_wtend *f;
    mm_context *c;
    // A postmaster copy is due. It can stay set from one subgroup to the next when the copy is put
    // off to the headers-only round.
    bool return_post = false;
    // For each action, a bit set of the return types whose subgroups it takes part in.
    int32_t returns[ACTIONS]{};
    // The return types of the group that still have to be written; addressees can add the
    // postmaster round while the loop is running.
    int32_t cumulative = 0;
    int32_t return_this = 0;
    std::vector<mm_notary *> group{};
};

// Compares an entry with the first of the group, not with its neighbour, so all members agree with
// the same subject and sender.
bool fits(const mm_context *c, const mm_notary *first, const mm_notary *e) {
    if (e->action == mm_action_errorreport)
        return false;
    if ((e->action == mm_action_capture) != (first->action == mm_action_capture))
        return false;
    // Two missing subjects are equal as null pointers. If only one is missing, the entries do not
    // fit; two texts are compared without regard to case.
    if (first->subject != e->subject &&
        !(first->subject != nullptr && e->subject != nullptr &&
          equal_ci(vtext(first->subject->val), vtext(e->subject->val))))
        return false;
    if (first->envelope_from == e->envelope_from)
        return true;
    // A missing sender stands for the return address of the message, so an entry without one fits
    // an entry that names that same address.
    std::string a = first->envelope_from != nullptr ? vtext(first->envelope_from->val) : vtext(c->mm_return_address);
    std::string b = e->envelope_from != nullptr ? vtext(e->envelope_from->val) : vtext(c->mm_return_address);
    return same_address(a, b);
}

// Depends on r.return_this, so the answer for an action changes from one round to the next. The
// action must be a valid index, which callers test where it comes from an entry.
bool in_subgroup(const dsn_run &r, int32_t action) { return has_bit(r.returns[action], r.return_this); }

// Content-return types of a group.
void group_returns(dsn_run &r) {
    mm_context *c = r.c;
    const mm_master_record *m = mm_master_table;
    r.cumulative = 0;
    for (int32_t &x : r.returns)
        x = 0;
    // Types 1 to 4 only: a type 5 subgroup gets neither the prefix nor the suffix text.
    const int32_t all = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4);
    r.returns[mm_action_prefix] = r.returns[mm_action_suffix] = all;
    for (mm_notary *e : r.group) {
        // Above the global limit the wish of the entry is overridden, and the change is stored in
        // the entry. Capture copies are exempt and keep their own type.
        if (m != nullptr && r.f->rough_size > m->bounce_global_blocklimit && e->action != mm_action_capture)
            e->return_type = RT_HEADER;
        int32_t t = e->return_type;
        // No type, or the postmaster type, means that one has to be chosen: the context's general
        // setting first, then the size limit, and last the action, with failures returning the
        // message and delays its first lines.
        if (t == 0 || t == RT_POSTMASTER) {
            if (c->mm_content_return > 0)
                t = c->mm_content_return;
            else if (m != nullptr && r.f->rough_size > m->min_channel_blocklimit)
                t = RT_HEADER;
            else
                switch (e->action) {
                case mm_action_failed:
                case mm_action_bounced:
                case mm_action_timedout:
                case mm_action_capture:
                case mm_action_security: t = RT_MESSAGE; break;
                case mm_action_delayed:
                case mm_action_deferred: t = RT_LINES; break;
                // Leaves t as it was. A value of 0 sets bit 0, for which no subgroup is made,
                // since next_type starts its search at 1.
                case mm_action_read: break;
                default: t = RT_HEADER; break;
                }
        }
        if (e->return_type == 0)
            e->return_type = t;
        // The postmaster bit goes into the action's own set only, not into the cumulative one. The
        // headers-only round is thus prepared for the action but does not take place unless
        // addressees asks for it or an entry has that type.
        if (e->action >= 0 && e->action < ACTIONS)
            r.returns[e->action] |= (1 << t) | (1 << RT_POSTMASTER);
        r.cumulative |= 1 << t;
    }
}

// Finds the lowest type in the set that is greater than the given one. A set of types 1 and 3
// (value 10) gives 1 from 0, 3 from 1, and 0 from 3, which ends the loop.
int32_t next_type(int32_t set, int32_t above) {
    for (int32_t t = above + 1; t <= RT_MESSAGE5; t++)
        if (has_bit(set, t))
            return t;
    return 0;
}

// Takes the first address found: the override, the channel's own, then the master record's. The
// result can be empty, so callers check it with usable before writing to it.
std::string postmaster_address(const mm_context *c) {
    if (c->mm_override_postmaster.length > 0)
        return vtext(c->mm_override_postmaster);
    const mm_channel *ch = (c->mm_original_flags & ORIGINAL_RETURN_SETTINGS) != 0 && c->mm_original_channel != nullptr
                               ? c->mm_original_channel
                               : c->mm_source_channel;
    if (ch != nullptr && ch->returnaddress != 0) {
        vstring v;
        mm_get_pool_string(&v, ch->returnaddress);
        if (v.length > 0)
            return vtext(v);
    }
    return mm_master_table != nullptr ? vtext(mm_master_table->return_address) : std::string();
}

// True when the message's To: names the address (a notice that was itself a postmaster copy).
bool to_holds(mm_context *c, const std::string &address) {
    // An empty address would be found in any To: text, and every report about a report would then
    // pass for a postmaster copy.
    if (address.empty())
        return false;
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    std::string want = lower(address);
    // Angle brackets are removed from the wanted address, so that it is also found in a To: that
    // gives it without them. The search itself is for a piece of the text and ignores case.
    if (want.front() == '<' && want.back() == '>' && want.size() > 2)
        want = want.substr(1, want.size() - 2);
    for (he_line_buffer *l = h != nullptr ? h[he_to] : nullptr; l != nullptr; l = l->lnext)
        if (lower(line_text(l)).find(want) != std::string::npos)
            return true;
    return false;
}

} // namespace

namespace orve::complete {
void notice_log_entry(notice &n, const std::string &a, const vstringl *filter) {
    mm_context *c = n.c;
    vstring v, empty;
    initstring(&v, a.data(), static_cast<int32_t>(a.size()));
    empty.length = 0;
    const mm_channel *src = c->mm_source_channel;
    // Without a source channel the log gets a channel name of blanks in the full width of the
    // type.
    char blank[sizeof(ch_chancode)];
    std::memset(blank, ' ', sizeof blank);
    log_queue_entry(src != nullptr ? src->chancode : blank, c->mm_real_channel->chancode, 'E', &empty, &v, &v,
                    c->mm_real_channel->logging != 0, &c->mm_log_entries, &c->mm_log_vstrings);
    // The details are added to the last log entry, which is the one just made. Nothing that logs
    // may be put between the two steps, or the details would land on another record.
    if (log_entry_type *e = c->mm_log_entries != nullptr ? c->mm_log_entries->last : nullptr; e != nullptr) {
        if (c->mm_diagnostic.length > 0)
            copysegstring(&e->diag, &c->mm_log_vstrings, &c->mm_diagnostic);
        if (filter != nullptr)
            copysegstring(&e->filter, &c->mm_log_vstrings, &filter->val);
        e->delivery_receipts = LOG_DELIVERY_RECEIPTS;
    }
}
} // namespace orve::complete

namespace {

// Writes the envelope lines of one addressee, adds the address to the To: of the notice and logs
// it. It must run while the envelope is still open, before write_message puts the separator, and
// n.header must already exist.
void write_addressee(notice &n, const std::string &a, const vstringl *filter, bool postmaster) {
    mm_context *c = n.c;
    if (c->mm_context_debug > 0)
        os_write_message(postmaster ? "  Postmaster copy of report being sent to %.*s.\n"
                                    : (n.dsn ? "  Report being sent to %.*s.\n" : "  Disposition being sent to %.*s.\n"),
                         static_cast<int>(a.size()), a.data());
    mmc_write_tag_line(c, "j;", "rfc822", 6);
    // Only this tagged copy is held to ADDRESS_LINE_MAX; the line below carries the address
    // without that cut.
    mmc_write_tag_line(c, "f;", a.data(),
                       static_cast<int32_t>(a.size() > ADDRESS_LINE_MAX ? ADDRESS_LINE_MAX : a.size()));
    mmc_write_tag_line(c, "", a.data(), static_cast<int32_t>(a.size()));
    vstring v, none;
    initstring(&v, a.data(), static_cast<int32_t>(a.size()));
    none.length = 0;
    he_append_vstring_header(&v, &none, true, he_to, n.header);
    notice_log_entry(n, a, filter);
}

bool usable(const std::string &a) { return !a.empty() && a != "<>"; }

// The postmaster switch of kinds 1 and 3 by the channel setting and the sender length L.
bool postmaster_due(mm_postmaster_send s, int32_t L) {
    // L is -1 for the null sender, 0 for no sender and above 0 for an address. For -1 only
    // always_send gives a copy; for 0 error_send and controlled_send do so as well, and for an
    // address copy_send and controlled_send.
    switch (s) {
    case error_send: return L == 0;
    case copy_send: return L > 0;
    case controlled_send: return L >= 0;
    case always_send: return true;
    default: return false;
    }
}

// Addressees of one subgroup; returns the number written.
int32_t addressees(dsn_run &r, notice &n) {
    mm_context *c = r.c;
    const mm_channel *src = c->mm_source_channel;
    const int32_t acts = c->mm_notary_actions;
    // An action counts when it really occurred in this completion and also belongs to the current
    // subgroup; its bit in one of the two sets alone is not enough.
    auto counts = [&](std::initializer_list<int32_t> actions) {
        for (int32_t a : actions)
            if (has_bit(acts, a) && in_subgroup(r, a))
                return true;
        return false;
    };
    int32_t count = 0;
    const mm_notary *first = r.group.front();
    // The postmaster round has no sender addressees, as the sender was already served in the round
    // that asked for it.
    if (r.return_this != RT_POSTMASTER) {
        auto sender_kind = [&](std::initializer_list<int32_t> actions, mm_postmaster_send setting) {
            if (!counts(actions))
                return;
            // A message that is itself a report has no sender to be told. The empty text then
            // gives L = 0, while an empty or "<>" sender of an ordinary message gives -1, and the
            // postmaster settings treat the two differently.
            std::string a = c->mm_report_type != 0 ? std::string() : n.current_return;
            if (c->mm_context_debug > 3)
                os_write_message("    Sender of the report: '%.*s' (report type %d).\n", static_cast<int>(a.size()),
                                 a.data(), c->mm_report_type);
            int32_t L;
            if (a == "<>" || (a.empty() && c->mm_report_type == 0))
                L = -1;
            else
                L = static_cast<int32_t>(a.size());
            if (L > 0) {
                write_addressee(n, a, first->filter, false);
                count++;
            }
            if (src != nullptr && postmaster_due(setting, L))
                r.return_post = true;
        };
        sender_kind({mm_action_delayed, mm_action_deferred}, src != nullptr ? src->warnpost : never_send);
        // A security problem goes to the postmaster whatever the channel settings say, and by
        // itself brings in no sender.
        if (counts({mm_action_security}))
            r.return_post = true;
        sender_kind({mm_action_failed, mm_action_bounced, mm_action_timedout},
                    src != nullptr ? src->sendpost : never_send);
        // These reports go to the sender named by the group's first entry and never ask for a
        // postmaster copy. For a report message they are held back, except in a subgroup that
        // takes in captures.
        if (counts({mm_action_delivered, mm_action_errorreport, mm_action_capture, mm_action_forwarded})) {
            std::string a = first->envelope_from != nullptr ? vtext(first->envelope_from->val)
                                                             : vtext(c->mm_return_address);
            if (usable(a) && (c->mm_report_type == 0 || in_subgroup(r, mm_action_capture))) {
                write_addressee(n, a, first->filter, false);
                count++;
            }
        }
    }
    if (r.return_post) {
        // With sendhead set, the postmaster copy is put off to a round of its own that returns
        // headers only. return_post stays set and type 4 joins the set, so the caller's loop comes
        // back here with return_this 4 and takes the other branch.
        if (src != nullptr && src->sendhead != 0 && c->mm_report_type == 0 && r.return_this < RT_POSTMASTER) {
            r.cumulative |= 1 << RT_POSTMASTER;
        } else {
            std::string p = postmaster_address(c);
            if (c->mm_report_type != 0 && to_holds(c, p)) {
                // A failed postmaster copy of a report: reporting it again would never end.
                if (c->mm_context_debug > 0)
                    os_write_message("  No postmaster copy: the failed report was a postmaster copy to %.*s.\n",
                                     static_cast<int>(p.size()), p.data());
                std::string t = "DOUBLEBOUNCE, report about a failed postmaster copy to " + p + " dropped";
                vstring msg;
                initstring(&msg, t.data(), static_cast<int32_t>(t.size() > 250 ? 250 : t.size()));
                os_sndopr(&msg, 0);
            } else if (usable(p)) {
                write_addressee(n, p, first->filter, true);
                count++;
            }
            // The copy has been dealt with, written or not; left set, the flag would carry over
            // into the next group and ask for another one.
            r.return_post = false;
        }
    }
    return count;
}

} // namespace

namespace orve::complete {

// Works on the message's own header, which returned_content prints later. Each call first removes
// the front Return-path:, which after the first notice is the one added for the notice before, and
// then puts in the current sender.
void return_path_step(notice &n) {
    LOC_mmc_wtend *f = n.f;
    mm_context *c = n.c;
    if (!f->return_path)
        return;
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    if (h[he_return_path] != nullptr) {
        he_unweave_line(h[he_return_path], h);
        he_dispose_line(&h[he_return_path]); // the type's chain moves on to the next line
    }
    // What is left now is an older Return-path:. If it already names this sender, or the sender is
    // "<>", the step is switched off for the rest of the frame; an older "<>" is removed to make
    // room for the real address.
    if (he_line_buffer *next = h[he_return_path]; next != nullptr) {
        std::string v = line_text(next);
        if (next->lover == nullptr && equal_ci(v, n.current_return))
            f->return_path = false;
        else if (n.current_return == "<>")
            f->return_path = false;
        else if (v == "<>")
            he_unweave_header(he_return_path, h);
    }
    if (!f->return_path)
        return;
    if (c->mm_context_debug > 0)
        os_write_message("  Adding Return-path:.\n");
    std::string a = n.current_return;
    // Completes the angle brackets on each side separately: "user" becomes "<user>", a bracketed
    // address stays the same, and an empty sender first becomes "<" and then "<>".
    if (a.empty() || a.front() != '<')
        a = "<" + a;
    if (a.back() != '>')
        a += ">";
    add_field(h, he_return_path, a);
}

} // namespace orve::complete

namespace {

bool create_file(LOC_mmc_wtend *f, int32_t estimate, int32_t *subdir, const char *what) {
    mm_context *c = f->context;
    int32_t e1 = 0, e2 = 0;
    if (mmc_create_message(c, c->mm_real_channel, 0, estimate, subdir, &e1, &e2)) {
        if (c->mm_context_debug > 0)
            os_write_message("  Message file %v created.\n", &c->mm_filename);
        return true;
    }
    vstring &t = f->error_adr;
    // The first failure of this type follows any earlier text after "; ", and further ones are
    // listed after ", ". Clearing the stored error numbers makes the comparison below take the
    // first system error as a new one.
    if (f->error_type != mm_wtend_queue_error) {
        if (t.length > 0)
            catvstrings(&t, "; ");
        f->error_type = mm_wtend_queue_error;
        c->mm_local_reply.os_val1 = c->mm_local_reply.os_val2 = 0;
    } else if (t.length > 0) {
        catvstrings(&t, ", ");
    }
    catvstrings(&t, what);
    catvstring(&t, &c->mm_filename);
    // The system's message is added only when its number differs from the last one reported, so
    // several files failing for the same cause do not repeat the explanation.
    if (e1 != c->mm_local_reply.os_val1) {
        catvstrings(&t, " (");
        caterrormessage(&t, e1, false);
        catvstrings(&t, ")");
        c->mm_local_reply.os_val1 = e1;
        c->mm_local_reply.os_val2 = e2;
    }
    return false;
}

int32_t size_estimate(const mm_context *c, bool whole) {
    const int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    // Sums in 64 bits, since the header and message together may pass the range of a 32-bit count.
    int64_t i = c->mm_header_size.bytes + (whole ? c->mm_message_size.bytes + 2 : 0);
    if (bs > 1) {
        double blocks = c->mm_header_size.blocks + (whole ? c->mm_message_size.blocks : 0);
        return static_cast<int32_t>(blocks * bs / 512.0 + static_cast<double>(i) / 512.0) + 1;
    }
    // The estimate is in units of 512 bytes and never 0. A header of 1000 bytes and a whole
    // message of 3000 make 4002 with the added 2, and 4002 / 512 = 7 plus 1 gives 8.
    return static_cast<int32_t>(i / 512) + 1;
}

} // namespace

namespace orve::complete {

// Writes the envelope up to the addressees and sets n.message_id on the way. Message-id: in
// write_message and the queue entry in close_notice use that value, so this has to run before
// both.
void envelope_lines(notice &n) {
    LOC_mmc_wtend *f = n.f;
    mm_context *c = n.c;
    auto tag = [&](const char *t, const std::string &v) {
        mmc_write_tag_line(c, t, v.data(), static_cast<int32_t>(v.size()));
    };
    tag("t;", std::to_string(c->mm_log_misc.message_start_time));
    if (c->mm_context_debug > 1)
        os_write_message("  Message time = %d\n", c->mm_log_misc.message_start_time);
    tag("p;", std::to_string(c->mm_log_misc.priority));
    if (c->mm_8bit || c->mm_header_8bit)
        tag("8;", "");
    tag("u;", vtext(c->mm_username));
    if (c->mm_source_auth.length > 0)
        tag("j;", vtext(c->mm_source_auth));
    if (c->mm_source_system.length > 0)
        tag("s;", vtext(c->mm_source_system));
    // The first notice may use an envelope ID that is already there. Once close_notice has set
    // message_sent, each further notice gets a new one, so that two queue files do not share an
    // ID.
    if (f->message_sent || c->mm_new_envelope_id.length <= 0) {
        c->mm_new_envelope_id.length = 0;
        catuniquestring(&c->mm_new_envelope_id);
        std::string d = "@" + unique_id_domain();
        catvstrings(&c->mm_new_envelope_id, d.c_str());
        if (c->mm_context_debug > 0)
            os_write_message("  New envelope ID %v constructed.\n", &c->mm_new_envelope_id);
    }
    tag("i;", vtext(c->mm_new_envelope_id));
    // The log fields get the same ID, so the records of this notice can be matched with its
    // envelope.
    copyvstring(&c->mm_log_misc.envelopeid, &c->mm_new_envelope_id);
    vstring u;
    u.length = 0;
    catuniquestring(&u);
    n.message_id = "<" + vtext(u) + "@" + unique_id_domain() + ">";
    tag("h;", n.message_id);
    tag("m;", "");
}

// The notice starts on this system, so the same host stands after "from" and "by". The configured
// version text replaces the built-in product clause as a whole.
std::string own_received() {
    const mm_master_record *m = mm_master_table;
    std::string host = m != nullptr && m->received_domain.length > 0
                           ? vtext(m->received_domain)
                           : (mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : "");
    std::string t = "from " + host + " by " + host;
    if (m != nullptr && m->received_version.length > 0) {
        t += " (" + vtext(m->received_version) + ")";
    } else {
        vstring v;
        v.length = 0;
        get_version(&v, 50);
        t += " (Yav Tesk System Orve MTA " + vtext(v) + ")";
    }
    return t;
}

// Received:, Date:, MIME-version: and Content-type: of a notice (the header's other fields
// are in place); the Content-type is multipart/<subtype> with the boundary and, when given, a
// report-type.
void standard_fields(notice &n) {
    mm_context *c = n.c;
    vstring date;
    date.length = 0;
    os_catdatetime(&date);
    // The date is taken once and used for both fields, so Received: and Date: cannot differ by a
    // second.
    std::string received = own_received() + " id <" + vtext(c->mm_session_unique_id) + "@" + unique_id_domain() +
                           ">; " + vtext(date);
    if (c->mm_context_debug > 0)
        os_write_message("  Computing Received: field\n");
    add_field(n.header, he_received, received);
    // A Date: copied in from the prepared notice header is kept, whereas Received: is added in any
    // case.
    if (!has_field(n.header, he_date)) {
        if (c->mm_context_debug > 0)
            os_write_message("  Adding Date: %v field\n", &date);
        add_field(n.header, he_date, vtext(date));
    }
}

void content_type_field(notice &n, const char *type, const char *subtype, const char *report_type) {
    option *params = nullptr;
    vstring name, value;
    // Only a multipart type gets the boundary and the report type. Any other type gets the charset
    // of the text part, if one is known.
    if (type != nullptr && std::strcmp(type, "multipart") == 0) {
        initstrings(&name, "boundary");
        initstring(&value, n.boundary.data(), static_cast<int32_t>(n.boundary.size()));
        put_option_string(&params, &name, &value);
        if (report_type != nullptr) {
            initstrings(&name, "report-type");
            initstrings(&value, report_type);
            put_option_string(&params, &name, &value);
        }
    } else if (!n.text_charset.empty()) {
        initstrings(&name, "CHARSET");
        initstring(&value, n.text_charset.data(), static_cast<int32_t>(n.text_charset.size()));
        put_option_string(&params, &name, &value);
    }
    vstring t, s;
    initstrings(&t, type);
    initstrings(&s, subtype);
    bigvstring line;
    line.length = 0;
    bigvstringl *over = nullptr;
    put_content_type(&t, &s, params, &line, &over, nullptr);
    // The finished line may run over into a chain, so it is joined to one string before that chain
    // and the parameters are released.
    std::string text = long_text(&line, over);
    dispose_bigvstringl_list(&over);
    dispose_options(&params);
    add_field(n.header, he_content_type, text);
}

// The returned content part of type `rt`, then the closing boundary and the separator.
void returned_content(notice &n, int32_t rt) {
    mm_context *c = n.c;
    const mm_master_record *m = mm_master_table;
    const int32_t lines_to_return = m != nullptr ? m->lines_to_return : 0;
    // Asking for the first lines with a line count of zero or less is the same as asking for the
    // headers alone, and the part is then labelled that way too.
    bool headers_only = rt == RT_HEADER || rt == RT_POSTMASTER || (rt == RT_LINES && lines_to_return <= 0);
    // The returned header and text are copied as they are: a part that carries 8-bit bytes of
    // them says so (the notice's file is marked 8-bit too, so that a client converts it for a
    // server without 8BITMIME).
    const bool eight = c->mm_header_8bit || (!headers_only && c->mm_8bit);
    if (headers_only)
        put_line(c, "Content-type: text/rfc822-headers");
    else if (rt == RT_LINES)
        put_line(c, "Content-type: text/plain");
    else
        put_line(c, "Content-type: message/rfc822");
    if (eight)
        put_line(c, "Content-transfer-encoding: 8bit");
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    he_line_buffer *ct = nullptr, *cte = nullptr;
    if (headers_only) {
        // The headers part is text: the message's own content fields are taken out meanwhile.
        // (unwoven and unhooked, not disposed: they go back after the writing).
        ct = h[he_content_type];
        cte = h[he_content_transfer_encoding];
        he_unweave_lines(ct, h);
        he_unweave_lines(cte, h);
        h[he_content_type] = h[he_content_transfer_encoding] = nullptr;
    }
    put_line(c, "");
    const mm_channel *src = c->mm_source_channel;
    he_write_aligned_header(h, 80, 20, 0, nullptr, src != nullptr ? &src->header_read_options : nullptr, c,
                            notice_line_writer);
    // The fields have to go back, as the same header is used for the following subgroups and for
    // the dispositions. The slot is filled first and the lines are then woven in again.
    if (ct != nullptr) {
        h[he_content_type] = ct;
        he_weave_lines(ct, h, false);
    }
    if (cte != nullptr) {
        h[he_content_transfer_encoding] = cte;
        he_weave_lines(cte, h, false);
    }
    put_line(c, "");
    // The whole message is read with the largest 32-bit count, so in practice the end of the text
    // stops the loop and not the counter.
    int32_t count = headers_only ? 0 : (rt == RT_LINES ? lines_to_return : 2147483647);
    if (count > 0) {
        // Goes back to the start of the text, because an earlier notice of the same completion may
        // already have read it to the end.
        mmc_reset_line(c);
        const bigvstring *line = nullptr;
        // The count is tested before a line is fetched: with a limit of 10, ten lines are written
        // and an eleventh is not read. A status from MM_END_OF_TEXT upwards ends the copy.
        while (count-- > 0 && mmc_get_line(c, &line) < MM_END_OF_TEXT)
            put_line(c, std::string(line->body, static_cast<size_t>(line->length > 0 ? line->length : 0)));
    }
    put_line(c, "");
    put_line(c, "--" + n.boundary + "--");
    write_queue_separator(n.f);
}

// Closing, queue-cache entry, log records and wake-up of a notice file.
void close_notice(notice &n, int32_t subdir, int32_t count) {
    LOC_mmc_wtend *f = n.f;
    mm_context *c = n.c;
    dispose_options(&n.options);
    // The file is closed before the error flag is looked at, so an error that shows up only on
    // closing is counted as well.
    mmc_close_line(c, MM_QUEUE_OUTPUT);
    if (c->mm_output_error) {
        f->error_type = mm_wtend_queue_error;
        if (f->error_adr.length > 0)
            catvstrings(&f->error_adr, "; ");
        catvstrings(&f->error_adr, "error writing notification queue file ");
        catvstring(&f->error_adr, &c->mm_filename);
        // Reset after it has been reported, so that the next notice is not taken for a failed one.
        c->mm_output_error = false;
        return;
    }
    // From now on envelope_lines makes a new envelope ID for each notice.
    f->message_sent = true;
    const int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    mm_size_record size{};
    size.bytes = c->mm_part_size.bytes + c->mm_header_size.bytes + 2;
    size.blocks = c->mm_part_size.blocks + c->mm_header_size.blocks;
    // Moves whole blocks out of the byte count: with blocks of 1024, 3 blocks and 2500 bytes
    // become 5 blocks and 452 bytes.
    if (bs > 1 && size.bytes >= bs) {
        size.blocks += size.bytes / bs;
        size.bytes %= bs;
    }
    vstring id;
    // The queue entry holds both IDs, the notice's and the message's, so a notice can be traced
    // back to what it reports on.
    std::string t = n.message_id + "," + vtext(c->mm_message_id);
    initstring(&id, t.data(), static_cast<int32_t>(t.size()));
    // The file is registered before the channel is woken, so that the channel finds the entry when
    // it starts.
    mm_register_file(f, subdir, &c->mm_username, count, false, &size, &id);
    mm_wake_real_channel(f, count, 1, true);
}

// The channel for notices (named by the source channel, else the process channel) and the
// set-up of the message header shared by both kinds of notice.
void notice_return_path(LOC_mmc_wtend *f) {
    // Decided once for the completion; return_path_step acts on this flag with each delivery
    // status notice and may switch it off.
    mm_context *c = f->context;
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    f->return_path = c->mm_source_channel != nullptr && c->mm_source_channel->addreturnpath != 0 &&
                     h[he_return_path] != nullptr;
}

bool notice_setup(LOC_mmc_wtend *f, const ch_chancode *name, const char *no_channel) {
    mm_context *c = f->context;
    const int32_t bs = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    // Allows 1024 bytes more for the notice itself, counted in blocks and never less than one:
    // blocks of 512 add 2, blocks of 4096 add 1. A size of zero or below is left unchanged.
    if (f->rough_size > 0)
        f->rough_size += 1024 / (bs > 0 ? bs : 1) > 1 ? 1024 / (bs > 0 ? bs : 1) : 1;
    mm_channel *ch = nullptr;
    if (name != nullptr) {
        vstring v;
        v.length = 0;
        catchancode(&v, static_cast<int32_t>(sizeof(ch_chancode)), *name);
        // Channel names are padded with blanks. A name that is all padding counts as not given,
        // and it leads to the process channel just like a name that is not found.
        while (v.length > 0 && v.body[v.length - 1] == ' ')
            v.length--;
        if (v.length > 0)
            ch = mm_lookup_channel_text(&v);
    }
    if (ch == nullptr && mm_master_table != nullptr)
        ch = channel_index_to_ptr(static_cast<int16_t>(mm_master_table->process_channel_index));
    if (ch == nullptr) {
        f->error_type = mm_wtend_queue_error;
        if (f->error_adr.length > 0)
            catvstrings(&f->error_adr, "; ");
        catvstrings(&f->error_adr, no_channel);
        return false;
    }
    // Later steps take the channel from the context: the file creation, the log entry and the
    // addressee lines all depend on this having been set.
    c->mm_real_channel = ch;
    c->mm_real_channel_index = static_cast<sy_tableindex>(channel_ptr_to_index(ch));
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    // Brings the message-hash field in line with the notice channel: it is replaced when the
    // channel generates one, and otherwise one that came with the message is removed.
    if (ch->generatemessagehash != 0) {
        if (c->mm_context_debug > 1)
            os_write_message("    Generating message-hash field with value %v\n", &c->mm_message_hash_string);
        he_add_vstring_header(&c->mm_message_hash_string, he_message_hash, he_message_hash, HE_ADD_REPLACE, h);
    } else if (h[he_message_hash] != nullptr) {
        if (c->mm_context_debug > 1)
            os_write_message("    Deleting message-hash field\n");
        he_unweave_header(he_message_hash, h);
    }
    // Read from the message header and then passed to mm_fix_priority with the channel;
    // envelope_lines writes the stored value as the "p;" line.
    c->mm_log_misc.priority = he_get_priority(h);
    mm_fix_priority(ch, f);
    f->sensitivity = -1;
    if (mm_master_table != nullptr && mm_master_table->log_sensitivity != 0)
        f->sensitivity = he_get_sensitivity(h);
    // The recipient data in the frame is emptied before the frame is handed to mmc_build_received,
    // as a notice is not tied to the recipient handled last.
    f->current_to.length = f->current_orig_to.length = 0;
    f->current_receivedfor = f->current_receivedfrom = false;
    mmc_build_received(h, c, false, f, nullptr);
    return true;
}

int32_t notice_estimate(const mm_context *c, bool whole) { return size_estimate(c, whole); }
bool notice_create(LOC_mmc_wtend *f, int32_t estimate, int32_t *subdir, const char *what) {
    return create_file(f, estimate, subdir, what);
}
// The last argument changes only the wording of the debug line; the envelope lines, To: and the
// log entry are the same for a postmaster copy.
void notice_addressee(notice &n, const std::string &a, const vstringl *filter) { write_addressee(n, a, filter, false); }

} // namespace orve::complete

namespace {

// The recipient field groups of the delivery-status part.
void recipient_group(notice &n, const mm_notary *e) {
    mm_context *c = n.c;
    // Each group starts with an empty header, so no field of the recipient before can reappear.
    free_store(n.header);
    n.header = new_store();
    std::string orig;
    if (e->orig_val.length > 0) {
        orig = original_recipient_value(e->orig_val_type, e->orig_val);
        add_field(n.header, he_original_recipient, orig);
    }
    const mm_channel *src = c->mm_source_channel;
    // With this channel setting the original recipient also fills Final-Recipient:, so that field
    // does not show the address the message was rewritten to. It needs an original address;
    // without one the final address is used.
    if (!orig.empty() && src != nullptr && src->suppressfinal == SUPPRESS_FINAL_ORIGINAL)
        add_field(n.header, he_final_recipient, orig);
    else
        add_field(n.header, he_final_recipient, trimmed_type(e->val_type) + ";" + clean_value(vtext(e->val)));
    add_field(n.header, he_action, action_field(e));
    std::string status = std::to_string(e->status_value.class_) + "." + std::to_string(e->status_value.subject) +
                         "." + std::to_string(e->status_value.detail);
    if (e->status_comment != nullptr) {
        std::string comment;
        // The text is placed in a header comment, where a parenthesis would open or close a
        // comment and a backslash would quote the next character, so these three are left out.
        for (char ch : vtext(e->status_comment->val))
            if (ch != '\\' && ch != '(' && ch != ')')
                comment += ch;
        status += " (" + clean_value(comment) + ")";
    }
    add_field(n.header, he_status, status);
    if (e->remote_mta != nullptr && e->remote_mta->val.length > 0)
        add_field(n.header, he_remote_mta, typed_value(clean_value(vtext(e->remote_mta->val)), "dns;"));
    if (e->diagnostic_code != nullptr && e->diagnostic_code->val.length > 0) {
        std::string d = clean_value(vtext(e->diagnostic_code->val));
        // "550 No such user" starts with a digit and has no type, so it becomes "smtp;550 No such
        // user"; "timed out" becomes "X-local;timed out". A value that already carries a type is
        // kept.
        const bool digits = !d.empty() && std::isdigit(static_cast<unsigned char>(d[0]));
        add_field(n.header, he_diagnostic_code, typed_value(d, digits ? "smtp;" : "X-local;"));
    }
    // The groups of a delivery-status part are separated by empty lines, so each group writes one
    // before its own fields.
    put_line(c, "");
    write_store(c, n.header);
    if (e->extra_headers != nullptr)
        write_store(c, e->extra_headers);
}

// Header, text part, delivery-status part and returned content of one subgroup.
void write_message(dsn_run &r, notice &n) {
    mm_context *c = r.c;
    // Ends the envelope: all addressees have to be written by now, and everything after this line
    // belongs to the message.
    write_queue_separator(r.f);
    he_line_buffer **h = c->mm_message_header[c->mm_readwhich];
    // Fields that came with the prepared notice header take precedence; only missing ones are
    // filled in here, priority and sensitivity from the message being reported.
    if (!has_field(n.header, he_message_id))
        add_field(n.header, he_message_id, n.message_id);
    if (!has_field(n.header, he_priority) && h[he_priority] != nullptr)
        add_field(n.header, he_priority, line_text(h[he_priority]));
    if (!has_field(n.header, he_sensitivity) && h[he_sensitivity] != nullptr)
        add_field(n.header, he_sensitivity, line_text(h[he_sensitivity]));
    std::string head;
    // Collects the words of the actions in this subgroup that really occurred, joined by commas,
    // such as "failed,delayed". They form the first field of the language probe, so the mapping
    // can choose by the kind of notice.
    for (int32_t a = mm_action_failed; a <= mm_action_security; a++)
        if (in_subgroup(r, a) && has_bit(c->mm_notary_actions, a)) {
            if (!head.empty())
                head += ",";
            head += ACTION_WORD[a];
        }
    // The order matters: the mapping result names the option file, and the option file supplies
    // the texts for From: and Subject:.
    language_probe(n, head, vtext(r.group.front()->val));
    read_option_file(n);
    add_from(n, nullptr);
    add_subject(n, vl_text(r.group.front()->subject), false, "");
    standard_fields(n);
    if (!has_field(n.header, he_mime_version))
        add_field(n.header, he_mime_version, "1.0");
    content_type_field(n, "multipart", "report", "delivery-status");
    write_store(c, n.header);
    // The first empty line ends the message header; the second belongs to the unused space before
    // the first boundary.
    put_line(c, "");
    put_line(c, "");
    put_line(c, "--" + n.boundary);

    // Text part: the files of the actions in the subgroup (prefix and suffix not for type 5).
    // Without a prefix text the part's header is empty: the empty line that ends it is still
    // written first, so that no text line can be read as a header field.
    for (int32_t a = 0; a < ACTIONS; a++) {
        const bool in = in_subgroup(r, a);
        if (a == mm_action_prefix) {
            if (!in || !copy_text_file(n, ACTION_WORD[a], true, a, {}, nullptr))
                put_line(c, "");
            continue;
        }
        // The suffix text is written for a subgroup of types 1 to 4 even though no such action
        // occurred, while the text of a real action needs an occurrence.
        if (!in || (a != mm_action_suffix && !has_bit(c->mm_notary_actions, a)))
            continue;
        std::vector<mm_notary *> entries;
        // Only the entries with this action are passed on, so the recipient code in each file
        // lists just the recipients it speaks about.
        for (mm_notary *e : r.group)
            if (e->action == a)
                entries.push_back(e);
        copy_text_file(n, ACTION_WORD[a], false, a, entries, nullptr);
    }
    write_later_lines(n);
    put_line(c, "");
    put_line(c, "--" + n.boundary);

    // Delivery-status part.
    put_line(c, "Content-type: message/delivery-status");
    put_line(c, "");
    // The header of the notice is already written, so the store can be used again for the field
    // groups of this part.
    free_store(n.header);
    n.header = new_store();
    std::string local = mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : "";
    const mm_channel *src = c->mm_source_channel;
    std::string mta = "dns;" + local;
    if (src != nullptr && src->official_hostname.length > 0)
        mta += " (" + vtext(src->official_hostname) + ")";
    add_field(n.header, he_reporting_mta, clean_value(mta));
    if (c->mm_original_envelope_id.length > 0)
        add_field(n.header, he_original_envelope_id, clean_value(vtext(c->mm_original_envelope_id)));
    // The content identifier can come in three fields. The first one found is reported, always
    // under the same name, and the rest are ignored.
    for (he_line_types t : {he_x400_content_identifier, he_content_identifier, he_ua_content_id})
        if (h[t] != nullptr) {
            add_field(n.header, he_x400_content_identifier, clean_value(line_text(h[t])));
            break;
        }
    write_store(c, n.header);
    // The postmaster round lists all entries of the group; other rounds list only those whose
    // action belongs to the subgroup.
    for (mm_notary *e : r.group)
        if (r.return_this == RT_POSTMASTER || (e->action >= 0 && e->action < ACTIONS && in_subgroup(r, e->action)))
            recipient_group(n, e);
    put_line(c, "");
    put_line(c, "--" + n.boundary);
    returned_content(n, r.return_this);
}

} // namespace

void mm_wtend_notifications(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    // Does nothing without entries, and also when an earlier step has already failed with a queue
    // error.
    if (c->mm_notary_recipients == nullptr || f->error_type == mm_wtend_queue_error)
        return;
    notice_return_path(f);
    if (c->mm_context_debug > 0)
        os_write_message("  Writing notifications.\n");
    if (!notice_setup(f, c->mm_source_channel != nullptr ? &c->mm_source_channel->notificationchannel : nullptr,
                      "no channel for notifications"))
        return;
    if (c->mm_context_debug > 1)
        os_write_message("  Notary priority value determined to be: %d\n", c->mm_log_misc.priority);
    dsn_run r{f, c};
    mm_notary *first = c->mm_notary_recipients;
    // An output failure of one notice (error_type 1) does not stop the others; a file that
    // cannot be created ends them all (the return below).
    while (first != nullptr) {
        if (c->mm_context_debug > 0)
            os_write_message("  Gather group of similar notifications.\n");
        r.group.assign(1, first);
        mm_notary *last = first->link;
        // Only neighbours in the list are gathered: the group ends at the first entry that does
        // not fit. A matching entry further on starts a group of its own, so the order of the list
        // affects how many notices are written.
        while (last != nullptr && fits(c, first, last)) {
            r.group.push_back(last);
            last = last->link;
        }
        if (c->mm_context_debug > 0)
            os_write_message("  Process in subgroups with identical return of content.\n");
        group_returns(r);
        r.return_this = next_type(r.cumulative, 0);
        while (r.return_this != 0) {
            notice n;
            n.f = f;
            n.c = c;
            n.dsn = true;
            n.boundary = vtext(f->boundary_marker_raw);
            const mm_notary *first_entry = r.group.front();
            // A capture notice works with the return address of the message, even if its first
            // entry names a sender. An entry of any other kind that has no sender falls back to
            // the same address.
            n.current_return = first_entry->envelope_from != nullptr && first_entry->action != mm_action_capture
                                   ? vtext(first_entry->envelope_from->val)
                                   : vtext(c->mm_return_address);
            return_path_step(n);
            int32_t subdir = 0;
            // Both dates are blanked before the file is created, so that values left from the
            // message are not carried over to the notice.
            std::memset(f->expiry_date, ' ', sizeof f->expiry_date);
            std::memset(c->mm_actual_deferred_delivery, ' ', sizeof c->mm_actual_deferred_delivery);
            // Only a subgroup that returns the message (type 2) adds the size of the text to the
            // estimate; the others count the header alone.
            if (!create_file(f, size_estimate(c, r.return_this == RT_MESSAGE), &subdir,
                             "error creating notification queue entry "))
                return;
            envelope_lines(n);
            // Must exist before addressees runs, since that adds the To: field. The prepared
            // header is copied for each file because the fields of one notice must not turn up in
            // the next.
            n.header = new_store();
            if (c->mm_notary_header != nullptr)
                he_copy_header(n.header, c->mm_notary_header, copy_over, nullptr);
            int32_t count = addressees(r, n);
            // The file had to be created before the addressees were known. If none was found it is
            // deleted, with no separator and no text written to it.
            if (count == 0) {
                mmc_delete_line(c, MM_QUEUE_OUTPUT);
            } else {
                write_message(r, n);
                close_notice(n, subdir, count);
            }
            // The set is read again here because addressees may have added type 4. A group with
            // type 1 alone holds 2; a postponed postmaster copy makes it 18, removing type 1
            // leaves 16, and the next round is 4.
            r.cumulative &= ~(1 << r.return_this);
            int32_t next = next_type(r.cumulative, r.return_this);
            // Actions just written keep only the postmaster round. An action whose entries ask for
            // different types is therefore reported once and not again in a later subgroup.
            if (next != 0)
                for (int32_t a = 1; a <= mm_action_security; a++)
                    if (in_subgroup(r, a))
                        r.returns[a] = 1 << RT_POSTMASTER;
            r.return_this = next;
        }
        first = last;
    }
}

rp_replyval mm_wtend_followup(LOC_mmc_wtend *f, bool deferred, bool) {
    mm_context *c = f->context;
    // The copy for the deferred recipients comes first. If it ends in a queue error, neither kind
    // of notice is written.
    if (deferred && c->mm_wadr_deferred != nullptr && f->error_type != mm_wtend_queue_error)
        mm_wtend_deferred_copy(f);
    bool ok = f->error_type != mm_wtend_queue_error;
    if (ok)
        mm_wtend_notifications(f);
    // A failed creation of a delivery status notice skips the dispositions; an output failure
    // of one skips them too.
    if (f->error_type != mm_wtend_queue_error)
        mm_wtend_dispositions(f);
    // Returns success in every case; the caller has to look at f->error_type to learn of a
    // failure.
    return MM_WTEND_OK;
}
