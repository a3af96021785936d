/* fixup.cpp - the end of a message's header: mmc_fixup_header.
 *
 * Runs once per message when the text writer sees the end of the header. In order: the spam
 * filters' end of header, the header digest, trace counts and the loop hold, the notification
 * language, the forced sender and the AUTH_REWRITE mapping, the content-return request, the
 * fields the system does not carry, Message-id: and Date:, the fruit field, the solicitation
 * and deferred-delivery values, merged or replaced address fields, the channel's
 * missing-recipient policy, Defragment-failed:, and the body state and message kind.
 *
 * Outcome: mm_fixup_result is set when the fixup rejected the message (the completion refuses
 * or bounces it); the reply record then holds 217 or 200, the text and the packed status.
 * Holding sets mm_held, which is not a failure. The function always runs every step; the
 * operator hears of a hold only while the submitted text (set 0) is written, not again when the
 * converted text completes the same header.
 *
 * Limits: field texts used as values are cut at 256 characters; a Hop-count: value is read
 * from at most 256 characters.
 */
#include "submit/msgtext.h"

#include "config/channel.h"
#include "config/hostline.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/compare.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "rewrite/mapping.h"
#include "syntax/datetime.h"
#include "submit/addrtree.h"
#include "submit/envelope.h"
#include "submit/solicit.h"
#include "submit/spamfilter.h"
#include "submit/spamslots.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"
#include "syntax/headerstruct.h"
#include "core/longvalue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int32_t FIELD_TEXT_MAX = 256;
constexpr int32_t AUTHREWRITE_FORCE = 16;
constexpr int32_t AUTHREWRITE_CHANNEL = 32;
constexpr int32_t MD_NONE = 8;
constexpr int32_t REPLY_POLICY = 217;
constexpr int32_t REPLY_BAD_HEADER = 200;

// Trace levels used below: above 0 for the run itself and for holds, above 1 for changed fields
// and policy decisions, above 2 for the routine removals.
int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }

// Joins the line's own text with its overflow chain, so callers see one string whatever the
// field's length. A nil line gives an empty string, which mmc_fixup_header relies on when a
// message has no identifier field; a negative length counts as zero.
std::string text_of(const he_line_buffer *l) {
    std::string s;
    if (l == nullptr)
        return s;
    s.assign(l->ltext.body, static_cast<size_t>(l->ltext.length > 0 ? l->ltext.length : 0));
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link)
        s.append(o->val.body, static_cast<size_t>(o->val.length > 0 ? o->val.length : 0));
    return s;
}

// Only blanks and tabs are stripped. For an all-blank string both searches give npos, and the test
// on a returns an empty string before b is used.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The cast to unsigned char matters: std::tolower has no defined result for a negative char, which
// a byte of 128 or above can be. The length never changes, so an offset found in the lowered text
// is also valid in the original; parameter depends on that.
std::string lower(std::string s) {
    for (char &ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// A run of blanks is only remembered and then written as one blank before the next character, so
// "a \t b" becomes "a b". Values are passed through here before comparison, so spacing differences
// do not count.
std::string compress(const std::string &s) {
    std::string out;
    bool blank = false;
    for (char ch : trim(s)) {
        if (ch == ' ' || ch == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += ch;
    }
    return out;
}

int32_t count(he_header h, he_line_types t) {
    int32_t n = 0;
    for (const he_line_buffer *l = h[t]; l != nullptr; l = l->lnext)
        n++;
    return n;
}

// Text longer than a vstring body is cut at its capacity. Long address lists therefore go through
// merge and add_collected, which build an overflow chain instead.
void add(he_header h, he_line_types t, const std::string &text) {
    vstring v;
    orve::cs_set(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), sizeof v.body)));
    he_add_vstring_header(&v, t, t, HE_ADD_LAST, h);
}

// Leaves exactly one field of the type, however many there were. The text must not point into the
// lines being removed; callers pass strings of their own.
void replace(he_header h, he_line_types t, const std::string &text) {
    he_unweave_header(t, h);
    add(h, t, text);
}

// The address of the first mailbox of a field's text: inside angle brackets, else the text up
// to the first comma, without comments.
std::string first_address(const he_line_buffer *l) {
    std::string s = text_of(l);
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (char ch : s) {
        // Inside quotes nothing is special, so a comma or parenthesis in a display name neither
        // ends the mailbox nor opens a comment. The quotes themselves are kept in the output.
        if (quoted) {
            out += ch;
            if (ch == '"')
                quoted = false;
        } else if (ch == '"') {
            quoted = true;
            out += ch;
        } else if (ch == '(') {
            depth++;
        } else if (ch == ')' && depth > 0) {
            depth--;
        } else if (depth == 0) {
            // The first comma outside quotes and comments ends the scan, so "Team <a>, <b>" gives
            // "a". Comments may nest; depth counts the open ones and their text is dropped.
            if (ch == ',')
                break;
            out += ch;
        }
    }
    size_t lt = out.find('<'), gt = out.find('>', lt == std::string::npos ? 0 : lt);
    if (lt != std::string::npos && gt != std::string::npos)
        return trim(out.substr(lt + 1, gt - lt - 1));
    return trim(out);
}

// A later call overwrites the reply of an earlier one, so when several steps reject, the last
// reason is the one reported. mm_fixup_result only ever goes to true here; mmc_fixup_header clears
// it at the start of each run.
void set_reply(mm_context *c, rp_replyval val, const std::string &text, int32_t status) {
    c->mm_local_reply.rp_val = val;
    orve::cs_set(&c->mm_local_reply.rp_line, text.data(),
                 static_cast<int32_t>(std::min<size_t>(text.size(), sizeof c->mm_local_reply.rp_line.body)));
    c->mm_local_reply.os_val1 = status;
    c->mm_local_reply.os_val2 = 0;
    c->mm_fixup_result = true;
}

using orve::vtext;

// Empty when no local channel is set. contains_ci answers false for an empty needle, so in that
// case no Received: line counts as local.
std::string local_host() { return mm_local_channel != nullptr ? vtext(mm_local_channel->official_hostname) : ""; }

bool contains_ci(const std::string &hay, const std::string &needle) {
    return !needle.empty() && lower(hay).find(lower(needle)) != std::string::npos;
}

// Tells each active filter slot that the header is over. An error that the slot's own
// bmiErrorIsFatal does not call fatal is ignored, as is any error when the slot has no such
// routine.
void spam_end_headers(mm_context *c) {
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
        // A slot takes part only while it has a message handle and the length of its
        // mm_spamfilter_ok entry is negative; a length of zero or more means a text is already
        // recorded for it.
        if (c->mm_spamfilter_message[s] == nullptr || c->mm_spamfilter_ok[s].length >= 0)
            continue;
        const mm_spamfilter_routines &r = mm_spamfilter_table[s];
        if (r.bmiEndHeaders == nullptr)
            continue;
        bmi_error e = r.bmiEndHeaders(c->mm_spamfilter_message[s]);
        if (r.bmiErrorIsFatal == nullptr || r.bmiErrorIsFatal(e) != 1)
            continue;
        mm_set_spamfilter_error(s, c->mm_spamfilter_message[s], e, "Attempt to end header for spam filter failed",
                                &c->mm_spamfilter_ok[s]);
        if (debug_of(c) > 1)
            os_write_message("%v\n", &c->mm_spamfilter_ok[s]);
        // The failure is left pending only for a slot that is not marked optional. Without a
        // master table every slot is treated as not optional.
        if (mm_master_table == nullptr || mm_master_table->spamfilter_optional[s] < 1)
            c->mm_spamfilter_error_pending[s] = true;
    }
}

// Counts the trace fields, settles the conditional operation types and decides on the loop hold.
// It has to run before content_return, identifiers_and_date and address_fields, because those
// compare mm_operation_type with the settled values only.
void loop_hold(mm_context *c, he_header h) {
    const mm_master_record *m = mm_master_table;
    // r counts all Received: lines and l those that mention the local host anywhere in their text,
    // case ignored.
    int32_t r = count(h, he_received), l = 0;
    const std::string host = local_host();
    for (const he_line_buffer *x = h[he_received]; x != nullptr; x = x->lnext)
        if (contains_ci(text_of(x), host))
            l++;
    // The conditional types become passthrough or relay when the message already has a Received:
    // line, and default otherwise. This uses r before the Hop-count: value is added, so a hop
    // count alone does not make a message look relayed.
    if (c->mm_operation_type == mm_operation_condpass)
        c->mm_operation_type = r > 0 ? mm_operation_passthrough : mm_operation_default;
    else if (c->mm_operation_type == mm_operation_condrelay)
        c->mm_operation_type = r > 0 ? mm_operation_relay : mm_operation_default;
    // Only a field without an overflow chain is considered. Comments and blanks are dropped first:
    // with three Received: lines, "20 (via x)" reads as 20 and r becomes 23.
    if (const he_line_buffer *hop = h[he_hop_count]; hop != nullptr && hop->lover == nullptr) {
        std::string v = text_of(hop).substr(0, FIELD_TEXT_MAX);
        std::string digits;
        int depth = 0;
        for (char ch : v) {
            if (ch == '(')
                depth++;
            else if (ch == ')' && depth > 0)
                depth--;
            else if (depth == 0 && ch != ' ' && ch != '\t')
                digits += ch;
        }
        char *end = nullptr;
        long n = std::strtol(digits.c_str(), &end, 10);
        // The whole remaining text must be a number from 1 to 999999, otherwise the field is
        // ignored. The upper bound also rejects the value strtol gives on overflow and keeps the
        // cast to int32_t in range.
        if (!digits.empty() && end != nullptr && *end == '\0' && n >= 1 && n < 1000000)
            r += static_cast<int32_t>(n);
    }
    int32_t mr = count(h, he_mr_received), x4 = count(h, he_x400_received);
    if (m == nullptr)
        return;
    // A limit is the highest count still accepted: with max_received_lines at 10, ten lines pass
    // and eleven hold. The hop count is part of r, so it weighs on the Received: limit and on the
    // total but not on the local one.
    const bool loop = l > m->max_local_received_lines || mr > m->max_mr_received_lines ||
                      x4 > m->max_x400_received_lines || r > m->max_received_lines ||
                      r + mr + x4 > m->max_total_received_lines;
    // Writing the converted text (set 1) completes the header again, after the completion may
    // have held the message for other reasons: there the loop can only add a hold.
    if (c->mm_writewhich == 0)
        c->mm_held = loop;
    else if (loop)
        c->mm_held = true;
    if (!loop)
        return;
    if (debug_of(c) > 0)
        os_write_message("  Received: count exceeded; message held.\n");
    // The operator was told when the submitted text (set 0) was written.
    if (m->held_sndopr != 0 && c->mm_writewhich == 0) {
        vstring msg;
        initstrings(&msg, "HELDMSG, Header count exceeded; message has been marked .HELD automatically.");
        os_sndopr(&msg, m->sndopr_priority);
    }
}

// Sets mm_language from the source channel. A channel value starting with "*" lets the message
// choose: the first item of Accept-Language:, else Preferred-Language:, else X-Accept-Language:.
// With "*en" a field "fr, de" gives "fr", and a message with none of the fields gives "en".
void language(mm_context *c, he_header h) {
    vstring lang;
    lang.length = 0;
    if (c->mm_source_channel != nullptr)
        mm_get_pool_string(&lang, c->mm_source_channel->language);
    std::string l = vtext(lang);
    if (!l.empty() && l[0] == '*') {
        const he_line_buffer *f = h[he_accept_language] != nullptr      ? h[he_accept_language]
                                  : h[he_preferred_language] != nullptr ? h[he_preferred_language]
                                                                        : h[he_x_accept_language];
        if (f != nullptr) {
            std::string t = text_of(f);
            l = trim(t.substr(0, t.find(',')));
        } else {
            l = l.substr(1);
        }
    }
    l = compress(l);
    orve::cs_set(&c->mm_language, l.data(), static_cast<int32_t>(std::min<size_t>(l.size(), FIELD_TEXT_MAX)));
}

// Used with the odd authrewrite modes 1, 3 and 5, which work on the Resent- fields if the message
// has a Resent-From: or Resent-Sender:. The even modes 2, 4 and 6, and messages with neither
// field, use the plain fields.
bool resent_form(he_header h, bool mode_prefers_resent) {
    return mode_prefers_resent && (h[he_resent_from] != nullptr || h[he_resent_sender] != nullptr);
}

void forced_sender(mm_context *c, he_header h) {
    // Without a forced sender the step still runs when the channel has the force bit, so that the
    // mapping can judge messages that have no forced sender.
    const mm_channel *src = c->mm_source_channel;
    if (src == nullptr || (c->mm_forced_sender.length <= 0 && (src->authrewrite & AUTHREWRITE_FORCE) == 0))
        return;
    // The low four bits hold the mode and the flags sit above them: 51 is 32 + 16 + 3, meaning
    // mode 3 with the channel name in the probe and the force bit set.
    const int32_t mode = src->authrewrite % 16;
    const std::string forced = vtext(c->mm_forced_sender);
    if (mode == 1 || mode == 2) {
        if (debug_of(c) > 1)
            os_write_message("    Adding forced Sender: field: %v\n", &c->mm_forced_sender);
        replace(h, resent_form(h, mode == 1) ? he_resent_sender : he_sender, forced);
    } else if (mode == 5 || mode == 6) {
        if (debug_of(c) > 1)
            os_write_message("    Adding forced From: field: %v\n", &c->mm_forced_sender);
        replace(h, resent_form(h, mode == 5) ? he_resent_from : he_from, forced);
    } else if (mode == 3 || mode == 4) {
        const mm_master_record *m = mm_master_table;
        if (m == nullptr || m->auth_rewrite_map_index <= 0)
            return;
        const bool resent = resent_form(h, mode == 3);
        const he_line_types st = resent ? he_resent_sender : he_sender, ft = resent ? he_resent_from : he_from;
        std::string probe;
        if ((src->authrewrite & AUTHREWRITE_CHANNEL) != 0) {
            // The channel name is blank-padded without a terminator, so its length is given
            // explicitly and the padding cut. For an all-blank name npos + 1 wraps to 0 and the
            // name is empty.
            std::string name(src->chancode, sizeof(ch_chancode));
            probe = name.substr(0, name.find_last_not_of(' ') + 1) + "|";
        }
        // The probe is "return address|sender|from|forced sender", with "channel|" in front when
        // asked for. An absent field leaves an empty element, so the positions stay fixed for the
        // mapping's patterns.
        probe += vtext(c->mm_return_address) + "|" + (h[st] != nullptr ? first_address(h[st]) : "") + "|" +
                 (h[ft] != nullptr ? first_address(h[ft]) : "") + "|" + forced;
        bigvstring in;
        orve::cs_set(&in, probe.data(), static_cast<int32_t>(std::min<size_t>(probe.size(), sizeof in.body)));
        vstring out;
        out.length = 0;
        mm_char_set flags{};
        mmc_apply_mapping(c, &in, m->auth_rewrite_map_index, &out, &flags);
        if (debug_of(c) > 1)
            os_write_message("    AUTH_REWRITE mapping applied to '%.*s', result '%v'\n", in.length, in.body, &out);
        std::vector<std::string> elements;
        std::string r = vtext(out);
        // Splits the mapping result at each bar and keeps empty elements: "a||b" gives "a", "" and
        // "b". An empty result still gives one empty element, so the first take succeeds even
        // then.
        for (size_t p = 0;;) {
            size_t q = r.find('|', p);
            elements.push_back(r.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos)
                break;
            p = q + 1;
        }
        size_t next = 0;
        // Hands out the elements in order, one per flag that wants one. The order of the flag
        // tests below is therefore part of the mapping's contract: return address, Sender:, From:,
        // status, then refusal text. With Y and Z set, "s|f" puts s in Sender: and f in From:;
        // with Z alone the first element is the From: value.
        auto take = [&](std::string *e) {
            if (next >= elements.size())
                return false;
            *e = elements[next++];
            return true;
        };
        // Accepts the flag in upper or lower case.
        auto has = [&](char ch) {
            return mm_char_set_has(flags, static_cast<unsigned char>(ch)) ||
                   mm_char_set_has(flags, static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ch))));
        };
        std::string e;
        if (has('J') || has('K')) {
            if (debug_of(c) > 1)
                os_write_message("    Forced return address: %v\n", &c->mm_return_address);
            if (take(&e))
                orve::cs_set(&c->mm_return_address, e.data(), static_cast<int32_t>(std::min<size_t>(e.size(), FIELD_TEXT_MAX)));
        }
        if ((has('Y') || has('T')) && take(&e)) {
            if (debug_of(c) > 1)
                os_write_message("    Adding forced Sender: field: %s\n", e.c_str());
            replace(h, st, e);
        }
        if (has('Z') && take(&e)) {
            if (debug_of(c) > 1)
                os_write_message("    Adding forced From: field: %s\n", e.c_str());
            replace(h, ft, e);
        }
        // Refuses the message. The status starts as 5.7.0, packed as 5007000, and is replaced only
        // when the X element reads as a status; an X element that does not read is consumed all
        // the same. A missing or empty text element gives the built-in wording.
        if (has('N')) {
            int32_t status = mm_pack_status(5, 7, 0);
            if (mm_char_set_has(flags, 'X') && take(&e)) {
                vstring sv;
                orve::cs_set(&sv, e.data(), static_cast<int32_t>(std::min<size_t>(e.size(), FIELD_TEXT_MAX)));
                mm_status_value v{};
                if (mm_status_string_to_value(&v, &sv))
                    status = mm_pack_status(v.class_, v.subject, v.detail);
            }
            std::string text;
            if (!take(&text) || text.empty())
                text = "invalid originator address used";
            set_reply(c, REPLY_POLICY, text, status);
            if (debug_of(c) > 1)
                os_write_message("    Message will be rejected with error: %v\n", &c->mm_local_reply.rp_line);
        }
    }
}

// Brings the content-return request and the header into line. With no request yet (0) it is read
// from the X.400 field, then from Content-return:, and stored one higher: an answer of 0 becomes
// 1, prohibited, and 1 becomes 2, allowed. A negative answer means nothing was found.
void content_return(mm_context *c, he_header h) {
    const bool pass = c->mm_operation_type == mm_operation_passthrough;
    switch (c->mm_content_return) {
    case 0: {
        int32_t v = he_get_prohibition(h[he_x400_content_return]);
        if (v < 0)
            v = he_get_prohibition(h[he_content_return]);
        if (v >= 0)
            c->mm_content_return = v + 1;
        break;
    }
    case 1:
    case 2:
    case 5:
        // An existing request overrides the header: 1, 2 and 5 rewrite the field and 3 removes
        // both forms. Passthrough messages keep their fields as they came.
        if (!pass) {
            he_unweave_header(he_x400_content_return, h);
            replace(h, he_content_return, c->mm_content_return == 1 ? "prohibited" : "allowed");
        }
        break;
    case 3:
        if (!pass) {
            he_unweave_header(he_x400_content_return, h);
            he_unweave_header(he_content_return, h);
        }
        break;
    default:
        break;
    }
    // Clears any identifier left from an earlier message or run. identifiers_and_date sets it only
    // when it creates one; otherwise mmc_fixup_header fills it from the header.
    c->mm_message_id.length = 0;
}

std::string rfc822_now() {
    time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The offset is taken in minutes and its sign printed apart from the digits: -12600 seconds is
    // -210 minutes and prints as "-0330". Dividing the signed value would lose the sign for
    // offsets under one hour.
    long off = tmv.tm_gmtoff / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tmv.tm_wday], tmv.tm_mday,
                  months[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, off < 0 ? '-' : '+',
                  (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
    return buf;
}

void fruit(he_header h) {
    // A message that already has the warning field is left alone, so running the fixup again over
    // the same header does not add a second one.
    const mm_master_record *m = mm_master_table;
    if (h[he_fruit_of_the_day] == nullptr || h[he_fruit_of_the_day_warning] != nullptr || m == nullptr ||
        m->fruits_use <= 0 || m->fruits == nullptr)
        return;
    const std::string value = compress(text_of(h[he_fruit_of_the_day]));
    std::vector<std::string> list;
    for (int32_t i = 0; i < m->fruits_use; i++) {
        vstring f;
        mm_get_pool_string(&f, m->fruits[i]);
        list.push_back(vtext(f));
    }
    auto less = [](const std::string &a, const std::string &b) { return lower(a) < lower(b); };
    // The binary search needs the configured list to be in case-blind ascending order; this code
    // does not sort it. Out of order, a valid fruit could be missed and get a warning.
    if (std::binary_search(list.begin(), list.end(), value, less))
        return;
    std::string text = "Fruit is not valid";
    bigvstring bv;
    orve::cs_set(&bv, value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), sizeof bv.body)));
    // Tracks the two smallest distances. A tie with the best lands in second, so two equally close
    // fruits lead to no suggestion.
    int32_t best = 2147483647, second = 2147483647;
    std::string closest;
    for (const std::string &f : list) {
        vstring fv;
        orve::cs_set(&fv, f.data(), static_cast<int32_t>(std::min<size_t>(f.size(), FIELD_TEXT_MAX)));
        int32_t d = bigstrdist(&bv, &fv);
        if (d < best) {
            second = best;
            best = d;
            closest = f;
        } else if (d < second) {
            second = d;
        }
    }
    // The closest fruit is named only when it leads by at least two: distances 1 and 3 qualify, 1
    // and 2 do not. The distance may not exceed the length of the value either. With a single
    // configured fruit second keeps its start value and nothing is suggested.
    if (second != 2147483647 && best < second - 1 && best <= static_cast<int32_t>(value.size()))
        text += "; closest valid fruit is " + closest;
    add(h, he_fruit_of_the_day_warning, text);
}

// Not called for passthrough messages, whose fields stay as they are. It must come after
// loop_hold, which settles the operation type tested here.
void identifiers_and_date(mm_context *c, he_header h) {
    if (debug_of(c) > 2)
        os_write_message("  Removing Content-Length, Status, X-UID, and Original-Recipient fields\n");
    for (he_line_types t : {he_content_length, he_status, he_x_uid, he_original_recipient})
        he_unweave_header(t, h);
    if (c->mm_operation_type == mm_operation_submit)
        he_unweave_header(he_return_path, h);
    // Any one of these fields makes the message a resent one, and the identifier is then looked
    // for and created in Resent-Message-id:.
    const bool resent = h[he_resent_from] != nullptr || h[he_resent_sender] != nullptr || h[he_resent_to] != nullptr ||
                        h[he_resent_cc] != nullptr || h[he_resent_reply_to] != nullptr;
    const he_line_types idt = resent ? he_resent_message_id : he_message_id;
    if (h[idt] == nullptr) {
        std::string dom = mm_master_table != nullptr ? vtext(mm_master_table->id_domain) : "";
        if (dom.empty())
            dom = local_host();
        // The identifier is the context's unique delivery id at the configured domain, or at the
        // local host name when no domain is configured.
        const std::string id = "<" + vtext(c->mm_deliver_unique_id) + "@" + dom + ">";
        add(h, idt, id);
        // A resent message without a plain Message-id: gets the same identifier there too.
        if (idt == he_resent_message_id && h[he_message_id] == nullptr)
            add(h, he_message_id, id);
        orve::cs_set(&c->mm_message_id, id.data(), static_cast<int32_t>(std::min<size_t>(id.size(), FIELD_TEXT_MAX)));
    }
    if (h[he_date] == nullptr) {
        // A relayed message is refused for lack of a Date:, with 200 and 5.6.0, packed as 5006000.
        // Other types get the current time; the warning naming the inserting host is left out for
        // submissions, where adding the date is normal.
        if (c->mm_operation_type == mm_operation_relay) {
            set_reply(c, REPLY_BAD_HEADER, "message is missing required Date: header field", mm_pack_status(5, 6, 0));
        } else {
            add(h, he_date, rfc822_now());
            if (c->mm_operation_type != mm_operation_submit) {
                std::string dom = mm_master_table != nullptr ? vtext(mm_master_table->received_domain) : "";
                if (dom.empty())
                    dom = local_host();
                add(h, he_date_warning, "Date header was inserted by " + dom);
            }
        }
    }
    if (c->mm_operation_type != mm_operation_relay)
        fruit(h);
}

// Merges every field of a type into the first, texts joined by ", ".
void merge(he_header h, he_line_types t) {
    he_line_buffer *first = h[t];
    // Zero or one field needs no change, so a lone field keeps its original line.
    if (first == nullptr || first->lnext == nullptr)
        return;
    // The texts are copied out before he_unweave_header takes the lines away. An empty part brings
    // no separator: "a", "" and "b" join as "a, b".
    std::string joined = text_of(first);
    for (const he_line_buffer *l = first->lnext; l != nullptr; l = l->lnext) {
        std::string more = text_of(l);
        joined += (joined.empty() || more.empty() ? "" : ", ") + more;
    }
    // The joined text as it is, as a long value (appending it as items would put a blank
    // between the parts).
    orve::long_value_builder value;
    value.put(joined.data(), static_cast<int32_t>(joined.size()));
    bigvstring bv;
    bigvstringl *over = nullptr;
    value.finish(&bv, &over);
    he_unweave_header(t, h);
    // The new line takes the overflow chain as its own.
    he_add_bigvstring_header(&bv, t, t, false, over, h);
}

// Removes fields that hold only blanks and tabs: just the first one, or every one when all is set.
void drop_empty(he_header h, he_line_types t, bool all) {
    for (he_line_buffer *l = h[t]; l != nullptr;) {
        // The successor is read first because the line no longer exists once it has been disposed
        // of.
        he_line_buffer *next = l->lnext;
        if (trim(text_of(l)).empty()) {
            he_unweave_line(l, h);
            if (l->lprev != nullptr)
                l->lprev->lnext = l->lnext;
            else
                h[t] = l->lnext;
            if (l->lnext != nullptr)
                l->lnext->lprev = l->lprev;
            dispose_bigvstringl_list(&l->lover);
            he_dispose_line_cache(&l);
        }
        if (!all)
            break;
        l = next;
    }
}

// Runs before replacements and missing_recipients, so that a deleted or dropped blank field counts
// as absent for both of them.
void address_fields(mm_context *c, he_header h) {
    const bool pass = c->mm_operation_type == mm_operation_passthrough;
    const bool dropblank = c->mm_source_channel != nullptr && c->mm_source_channel->dropblank != 0;
    struct field {
        bool del;
        he_line_types t, resent;
    };
    for (const field &f : {field{c->mm_delete_to, he_to, he_resent_to}, field{c->mm_delete_cc, he_cc, he_resent_cc}}) {
        if (f.del) {
            he_unweave_header(f.t, h);
            he_unweave_header(f.resent, h);
        } else if (!pass) {
            merge(h, f.t);
            if (dropblank) {
                // After the merge there is at most one plain field, so checking the first is
                // enough. The Resent- fields are not merged, since each may belong to a separate
                // resending, and so every one of them is checked.
                drop_empty(h, f.t, false);
                drop_empty(h, f.resent, true);
            }
        }
    }
    if (c->mm_delete_bcc) {
        he_unweave_header(he_bcc, h);
        he_unweave_header(he_resent_bcc, h);
    } else if (!pass) {
        merge(h, he_bcc);
    }
}

void add_collected(he_header h, he_line_types t, const bigvstringl *first) {
    // Nothing collected leaves existing fields of the type untouched. Otherwise all of them are
    // replaced by the one new line.
    if (first == nullptr)
        return;
    he_unweave_header(t, h);
    // The new line owns its overflow chain; the collected one stays the context's (it is
    // released with the context), so the line gets a copy.
    bigvstring text;
    bigvstringl *over = nullptr;
    copy_over(&text, &first->val, &over, first->link, false, nullptr);
    he_add_bigvstring_header(&text, t, t, false, over, h);
}

void replacements(mm_context *c, he_header h) {
    if (c->mm_to_line_first != nullptr && c->mm_replace_to != 0) {
        // The collected list goes into To: when that field is free and into Resent-To: when the
        // message still has its own To:; mm_replace_to becomes 2 to record the second case.
        // Deletion has already happened, so a deleted To: is refilled here.
        he_line_types t = he_to;
        if (h[he_to] != nullptr) {
            t = he_resent_to;
            c->mm_replace_to = 2;
        }
        add_collected(h, t, c->mm_to_line_first);
    }
    if (c->mm_cc_line_first != nullptr && c->mm_replace_cc)
        add_collected(h, h[he_cc] != nullptr ? he_resent_cc : he_cc, c->mm_cc_line_first);
}

// Only To:, Cc: and Bcc: count as recipient fields; a message with nothing but Resent- fields also
// falls under the policy. Values without a case leave the header as it is.
void missing_recipients(mm_context *c, he_header h) {
    if (h[he_to] != nullptr || h[he_cc] != nullptr || h[he_bcc] != nullptr || c->mm_source_channel == nullptr)
        return;
    const int32_t policy = c->mm_source_channel->missingrecipientpolicy;
    if (debug_of(c) > 1)
        os_write_message("  Header is missing valid recipient list;  executing missing recipient policy %d\n", policy);
    switch (policy) {
    case 2:
        if (c->mm_to_line_first != nullptr) {
            if (debug_of(c) > 1)
                os_write_message("    Adding To: %.*s\n", c->mm_to_line_first->val.length, c->mm_to_line_first->val.body);
            add_collected(h, he_to, c->mm_to_line_first);
        }
        if (c->mm_cc_line_first != nullptr) {
            if (debug_of(c) > 1)
                os_write_message("    Adding Cc: %.*s\n", c->mm_cc_line_first->val.length, c->mm_cc_line_first->val.body);
            add_collected(h, he_cc, c->mm_cc_line_first);
        }
        break;
    case 3:
        if (debug_of(c) > 1)
            os_write_message("    Forcing Bcc behavior.\n");
        // This policy adds no field; the behaviour is switched on in the context.
        mmc_good_force_bcc(c);
        break;
    case 4: {
        if (debug_of(c) > 1)
            os_write_message("    Adding empty group To:\n");
        std::string g = "recipients not specified";
        // Entry 0 is the text set by MISSING_RECIPIENT_GROUP_TEXT. convert_error always prefers
        // its built-in wording for that kind, so the configured text shows up here. Bytes of 128
        // and above become "*" to keep the header 7-bit, and the default gives "recipients not
        // specified: ;", a group without members.
        if (mm_master_table != nullptr && mm_master_table->error_texts[0].length > 0) {
            g = vtext(mm_master_table->error_texts[0]);
            for (char &ch : g)
                if (static_cast<unsigned char>(ch) >= 128)
                    ch = '*';
        }
        add(h, he_to, g + ": ;");
        break;
    }
    case 5:
        if (debug_of(c) > 1)
            os_write_message("    Adding blank Bcc:\n");
        add(h, he_bcc, "");
        break;
    case 6:
        if (debug_of(c) > 1)
            os_write_message("    Rejecting message as illegal\n");
        set_reply(c, REPLY_BAD_HEADER, "message is missing required recipient header fields", mm_pack_status(5, 6, 0));
        break;
    default:
        break;
    }
}

// Value of a parameter of a Content-type: text (case of the name ignored), unquoted.
std::string parameter(const std::string &ct, const std::string &name) {
    // The name is compared with lowered text, so callers must pass it in lower case. The value is
    // cut from the original text at the same offset, so its case survives.
    std::string l = lower(ct);
    // Each ";" is tried in turn as the start of a parameter. In "; x; id=5" the first try sees the
    // name "x; id" and fails, and the second finds "id".
    for (size_t p = l.find(';'); p != std::string::npos; p = l.find(';', p + 1)) {
        size_t eq = l.find('=', p);
        if (eq == std::string::npos)
            break;
        if (trim(l.substr(p + 1, eq - p - 1)) != name)
            continue;
        std::string v = trim(ct.substr(eq + 1));
        if (!v.empty() && v[0] == '"') {
            size_t q = v.find('"', 1);
            // For a value "ab" in quotes the closing quote is at index 3, so two characters are
            // taken from index 1. Without a closing quote the rest of the text is the value.
            return v.substr(1, q == std::string::npos ? std::string::npos : q - 1);
        }
        return trim(v.substr(0, v.find(';')));
    }
    return {};
}

// Only ever sets the report type and the partial flag, so the caller must clear both first. A
// fragment counts only when a defragment channel is configured, it has an id of two or more
// characters and a number, and no Defragment-failed: field remains.
void message_kind(mm_context *c, he_header h) {
    if (h[he_content_type] == nullptr)
        return;
    const std::string ct = text_of(h[he_content_type]);
    const std::string type = lower(trim(ct.substr(0, ct.find(';'))));
    if (type == "multipart/report" && lower(parameter(ct, "report-type")) == "delivery-status") {
        c->mm_report_type = 1;
    } else if (mm_master_table != nullptr && mm_master_table->defragment_channel_index > 0 &&
               h[he_defragment_failed] == nullptr && type == "message/partial" && parameter(ct, "id").size() >= 2 &&
               !parameter(ct, "number").empty()) {
        c->mm_partial_message = true;
    }
}

// The Deferred-delivery: date in local time as a queue date text "DD-Mmm-YYYY HH:MM:SS.cc";
// blanks when there is none or it does not read.
void deferred_delivery(mm_context *c, he_header h) {
    char *out = c->mm_header_deferred_delivery;
    // The result is a fixed-width blank-padded text with no terminator. Filling it first means
    // each early return below leaves a valid "no date" value.
    std::memset(out, ' ', MM_DATE_TEXT);
    const he_line_buffer *d = h[he_deferred_delivery];
    // Only the line's own text is decoded, so a field that runs into an overflow chain is not
    // read.
    if (d == nullptr || d->lover != nullptr)
        return;
    time_vector t{};
    // The month is checked after the shift to local time, which can change it, and before it
    // indexes the month names.
    if (!he_decode_datetime(&d->ltext, &t) || !he_shift_local(&t, 0) || t.month < 1 || t.month > 12)
        return;
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%02u-%s-%04u %02u:%02u:%02u.%02u", t.day, os_months[t.month - 1], t.year,
                          t.hour, t.minute, t.second, static_cast<unsigned>(t.hundredths < 100 ? t.hundredths : 0));
    // Copied only when the length is exactly right; a date that prints longer or shorter leaves
    // the blanks in place. Hundredths outside 0 to 99 have already become 00.
    if (n == MM_DATE_TEXT)
        std::memcpy(out, buf, MM_DATE_TEXT);
}

} // namespace

// The steps share the context and the header, and their order carries meaning: the operation type
// is settled before it is tested, and fields are deleted and merged before they are replaced or
// found missing. A rejecting step only records its reply, and the later steps still work on the
// header.
void mmc_fixup_header(mm_context *context, he_line_buffer **header) {
    mm_context *c = context;
    he_line_buffer **h = header;
    if (debug_of(c) > 0)
        os_write_message("mmc_fixup_header: Fixing up primary header.\n");
    // set_reply never clears this, so a rejection from an earlier run would otherwise stick.
    c->mm_fixup_result = false;
    // The header has ended: its last field's lines are kept before anything changes a field.
    orve::he_push_end(c->mm_push_state);
    spam_end_headers(c);
    // Called before any step below adds, replaces or removes a field.
    if (c->mm_message_hash.algorithm != MD_NONE)
        mmc_generate_message_hash(c, false);
    loop_hold(c, h);
    language(c, h);
    forced_sender(c, h);
    content_return(c, h);
    if (c->mm_operation_type != mm_operation_passthrough)
        identifiers_and_date(c, h);
    // Still empty when the message brought its own identifier or is passed through. Message-id: is
    // preferred to Resent-Message-id:, and with neither the value stays empty.
    if (c->mm_message_id.length <= 0) {
        const he_line_buffer *id = h[he_message_id] != nullptr ? h[he_message_id] : h[he_resent_message_id];
        std::string t = text_of(id).substr(0, FIELD_TEXT_MAX);
        orve::cs_set(&c->mm_message_id, t.data(), static_cast<int32_t>(t.size()));
    }
    // A solicitation value already in the context takes precedence over the field. A field with
    // bad syntax is ignored without refusing the message.
    if (c->mm_solicit.length <= 0 && h[he_solicitation] != nullptr) {
        std::string t = text_of(h[he_solicitation]).substr(0, FIELD_TEXT_MAX);
        vstring sv;
        orve::cs_set(&sv, t.data(), static_cast<int32_t>(t.size()));
        if (mm_check_solicit_syntax(&sv)) {
            c->mm_solicit = sv;
            if (c->mm_nosolicit)
                mmc_good_to_reprocess(c);
        }
    }
    deferred_delivery(c, h);
    address_fields(c, h);
    replacements(c, h);
    missing_recipients(c, h);
    // The field is kept only when it names the local host, meaning that defragmentation failed
    // here. One from another host is removed, so message_kind, which must run after this, can
    // still mark the fragment for defragmentation.
    if (he_line_buffer *d = h[he_defragment_failed]; d != nullptr) {
        if (d->lover != nullptr || lower(compress(text_of(d))) != lower(local_host()))
            he_unweave_header(he_defragment_failed, h);
    }
    // So far mm_8bit has described the header. It is saved before being cleared so that the body
    // starts with a state of its own.
    c->mm_header_8bit = c->mm_8bit;
    c->mm_in_place[c->mm_writewhich] = mm_in_internal;
    c->mm_8bit = false;
    c->mm_esc = false;
    // Cleared just before message_kind, which sets these two only on a match and would otherwise
    // leave values from an earlier run.
    c->mm_report_type = 0;
    c->mm_partial_message = false;
    message_kind(c, h);
}
