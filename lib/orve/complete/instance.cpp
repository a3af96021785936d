/* instance.cpp - the header instance of one queue copy.
 *
 * mm_build_header_instance(header, do_x_env_to, add_received, add_return_path, frame) fills
 * the empty header store `header` from the message header (trimmed by the copy's trim set
 * when it has one, through the writer and mm_push_line), then in this order: the header
 * addition and list tag, Message-hash, the envelope From override (X400-MTS-identifier gone,
 * a bogus Resent-to removed), a From: when none, Return-path:, the Errors-to/Warnings-to
 * overrides, the subject sequence number, the Comments/Priority/Sensitivity overrides, the
 * logged sensitivity and language, Importance/Precedence/Expiry-date, the copy's expiry time,
 * Deferred-delivery/From/To/Reply-to, the receipt fields, the blind copies, Received:, the
 * rewriting for the destination channel (unless passthrough, and for relay only when the
 * instance differs from the message header) with the missing-recipient policy, the removal of
 * X-Envelope-from/-to, and X-Envelope-to with the copy's recipients.
 *
 * Override values are vstringl nodes shared by every recipient with that value; a last
 * character "*" (add only when absent), "&" (append), "^" (replace) or "\" (delete) is a mode
 * marker when the value holds two or more characters. The marker is cut while the field is
 * handled and put back whatever happens, so the next copy sees the node unchanged.
 *
 * mm_push_line(pcontext, line): feeds one written line to he_push_header for the
 * mm_push_target's header, with the source channel's header_read_options. Returns 9.
 *
 * Nothing here reports a failure: a trim that fails falls back to the untrimmed copy, a date
 * that does not parse leaves expiry_date blank.
 */
#include "complete/complete.h"
#include "complete/hdrtext.h"

#include "config/channel.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "submit/recipient.h"
#include "syntax/datetime.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cstring>
#include <string>
#include <vector>

using orve::complete::equal_ci;
using orve::complete::line_text;
using orve::complete::lower;
using orve::complete::set_line_text;
using orve::complete::vtext;

namespace {

constexpr int32_t TRIM_LINE_LENGTH = 80, TRIM_LINE_INCREMENT = 20;
constexpr int32_t LANGUAGE_MAX = 256;
constexpr int32_t LOCAL_ZONE_INDEX = 1;
constexpr int32_t POLICY_LEAVE = 1, POLICY_EMPTY_GROUP = 4;
constexpr int32_t PART = 1024;

int32_t debug_of(const mm_context *c) { return c->mm_context_debug; }

void trace(const mm_context *c, int32_t level, const char *text) {
    if (debug_of(c) >= level)
        os_write_message("%s", text);
}

vstring vs_of(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size() > 256 ? 256 : s.size()));
    return v;
}

// Cuts a mode marker off a shared value node and puts it back on destruction.
enum mode_t_ : int32_t { mode_plain = 0, mode_default = 1, mode_append = 2, mode_replace = 3, mode_delete = 4 };
class marker_cut {
  public:
    marker_cut(vstringl *node, const char *markers) : node_(node) {
        if (node_ == nullptr || node_->val.length < 2)
            return;
        const char last = node_->val.body[node_->val.length - 1];
        if (std::strchr(markers, last) == nullptr || last == '\0')
            return;
        cut_ = last;
        node_->val.length--;
        switch (last) {
        case '*': mode_ = mode_default; break;
        case '&': mode_ = mode_append; break;
        case '^': mode_ = mode_replace; break;
        case '\\': mode_ = mode_delete; break;
        default: break;
        }
    }
    ~marker_cut() {
        if (cut_ != 0)
            node_->val.body[node_->val.length++] = cut_;
    }
    marker_cut(const marker_cut &) = delete;
    marker_cut &operator=(const marker_cut &) = delete;
    mode_t_ mode() const { return mode_; }

  private:
    vstringl *node_;
    char cut_ = 0;
    mode_t_ mode_ = mode_plain;
};

// What a marker asks of an override field.
enum action : int32_t {
    a_remove,
    a_keep,
    a_append_comma,
    a_append,
    a_add,
    a_add_split,
    a_replace_append_comma,
    a_replace_add,
    a_replace_add_split,
    a_from,
    a_to,
    a_resent_reply,
};

enum tweak_rule : int32_t { tweak_never, tweak_when_added, tweak_always };

struct override_row {
    vstringl *LOC_mmc_wtend::*value;
    he_line_types type;
    // marker "\", no field present, "&", "*", "^", no marker
    action on_delete, on_absent, on_append, on_default, on_replace, on_plain;
    tweak_rule tweak;
    const char *trace_text;
};

constexpr override_row row_errors_to{&LOC_mmc_wtend::previous_errors_to, he_errors_to, a_remove, a_append_comma,
                                     a_append_comma, a_keep, a_replace_append_comma, a_replace_append_comma,
                                     tweak_when_added, "    Adding Errors-to: field.\n"};
constexpr override_row row_warnings_to{&LOC_mmc_wtend::previous_warnings_to, he_warnings_to, a_remove, a_append_comma,
                                       a_append_comma, a_keep, a_replace_append_comma, a_replace_append_comma,
                                       tweak_when_added, "    Adding Warnings-to: field.\n"};
constexpr override_row row_comments{&LOC_mmc_wtend::previous_comments, he_comments, a_remove, a_add_split, a_append,
                                    a_keep, a_replace_add_split, a_add_split, tweak_always,
                                    "    Adding Comments: field.\n"};
constexpr override_row row_priority{&LOC_mmc_wtend::previous_priority, he_priority, a_remove, a_add, a_append, a_keep,
                                    a_replace_add, a_add, tweak_always, "    Adding Priority: field.\n"};
constexpr override_row row_sensitivity{&LOC_mmc_wtend::previous_sensitivity, he_sensitivity, a_remove, a_add, a_append,
                                       a_keep, a_replace_add, a_add, tweak_always,
                                       "    Adding Sensitivity: field.\n"};
constexpr override_row row_importance{&LOC_mmc_wtend::previous_importance, he_importance, a_remove, a_add, a_append,
                                      a_keep, a_replace_add, a_add, tweak_always, "    Adding Importance: field.\n"};
constexpr override_row row_precedence{&LOC_mmc_wtend::previous_precedence, he_precedence, a_remove, a_add,
                                      a_append_comma, a_keep, a_replace_add, a_add, tweak_always,
                                      "    Adding Precedence: field.\n"};
constexpr override_row row_expiry{&LOC_mmc_wtend::previous_expiry, he_expiry_date, a_remove, a_add, a_add, a_keep,
                                  a_replace_add, a_replace_add, tweak_always, "    Adding Expiry-Date: field.\n"};
constexpr override_row row_deferred{&LOC_mmc_wtend::previous_deferred, he_deferred_delivery, a_remove, a_add, a_add,
                                    a_keep, a_replace_add, a_replace_add, tweak_always,
                                    "    Adding Deferred-Delivery: field.\n"};
constexpr override_row row_from{&LOC_mmc_wtend::previous_header_from, he_from, a_from, a_from, a_from, a_from,
                                a_from, a_from, tweak_never, "    Adding From: field.\n"};
constexpr override_row row_to{&LOC_mmc_wtend::previous_header_to, he_to, a_to, a_add, a_to, a_to,
                              a_to, a_to, tweak_never, "    Adding To: field.\n"};
constexpr override_row row_reply_to{&LOC_mmc_wtend::previous_reply_to, he_reply_to, a_remove, a_add, a_append_comma,
                                    a_keep, a_replace_add, a_resent_reply, tweak_always,
                                    "    Adding Reply-to: field.\n"};

// Splits a To: text at commas outside quotes and comments.
std::vector<std::string> split_addresses(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    int depth = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            cur += c;
            cur += s[++i];
            continue;
        }
        if (c == '"' && depth == 0)
            quoted = !quoted;
        else if (!quoted && c == '(')
            depth++;
        else if (!quoted && c == ')' && depth > 0)
            depth--;
        else if (!quoted && depth == 0 && c == ',') {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    out.push_back(cur);
    return out;
}

bool contains_ci(const std::string &hay, const std::string &needle) {
    return lower(hay).find(lower(needle)) != std::string::npos;
}

// The To: override with a To: field present: its addresses move to Cc:.
void move_to_into_cc(he_header h) {
    he_line_buffer *to = h[he_to];
    if (to == nullptr)
        return;
    if (h[he_cc] == nullptr) {
        he_line_buffer *cc = orve::he_make_line(he_cc);
        copybigvstring(&cc->ltext, &to->ltext);
        cc->lover = to->lover;
        to->lover = nullptr;
        cc->l8bit = to->l8bit;
        cc->lesc = to->lesc;
        cc->lnext = nullptr;
        h[he_cc] = cc;
        he_weave_line(cc, h, true);
        return;
    }
    bigvstring stripped;
    bigvstringl *over = nullptr;
    bigcompress_comments(&to->ltext, to->lover, &stripped, &over);
    const std::string text = orve::complete::long_text(&stripped, over);
    dispose_bigvstringl_list(&over);
    he_line_buffer *cc = h[he_cc];
    for (const std::string &piece : split_addresses(text)) {
        vstring p = vs_of(piece), q;
        compress_blanks(&p, &q);
        if (q.length <= 0 || contains_ci(line_text(cc), vtext(q)))
            continue;
        append_vstring(&q, &cc->ltext, &cc->lover, true);
    }
}

bool apply_override(LOC_mmc_wtend *f, he_header h, const override_row &row, bool &tweaked) {
    vstringl *node = f->*row.value;
    if (node == nullptr)
        return false;
    const mm_context *c = f->context;
    trace(c, 2, row.trace_text);
    marker_cut cut(node, "*&^\\");
    const vstring &v = node->val;
    action a;
    if (cut.mode() == mode_delete)
        a = row.on_delete;
    else if (h[row.type] == nullptr)
        a = row.on_absent;
    else if (cut.mode() == mode_append)
        a = row.on_append;
    else if (cut.mode() == mode_default)
        a = row.on_default;
    else if (cut.mode() == mode_replace)
        a = row.on_replace;
    else
        a = row.on_plain;
    vstring none;
    none.length = 0;
    bool added = true;
    switch (a) {
    case a_remove:
        he_unweave_header(row.type, h);
        added = false;
        break;
    case a_keep:
        added = false;
        break;
    case a_append_comma:
        he_append_vstring_header(&v, &none, true, row.type, h);
        break;
    case a_append:
        he_append_vstring_header(&v, &none, false, row.type, h);
        break;
    case a_add:
        he_add_vstring_header(&v, row.type, row.type, 0, h);
        break;
    case a_add_split:
        he_add_vstring_header(&v, row.type, row.type, HE_ADD_SPLIT, h);
        break;
    case a_replace_append_comma:
        he_unweave_header(row.type, h);
        he_append_vstring_header(&v, &none, true, row.type, h);
        break;
    case a_replace_add:
        he_add_vstring_header(&v, row.type, row.type, HE_ADD_REPLACE, h);
        break;
    case a_replace_add_split:
        he_add_vstring_header(&v, row.type, row.type, HE_ADD_REPLACE | HE_ADD_SPLIT, h);
        break;
    case a_from:
        he_add_vstring_header(&v, he_from, he_from, HE_ADD_REPLACE, h);
        break;
    case a_to:
        move_to_into_cc(h);
        he_add_vstring_header(&v, he_to, he_to, HE_ADD_REPLACE, h);
        break;
    case a_resent_reply:
        he_add_vstring_header(&v, he_reply_to, he_resent_reply_to, 0, h);
        break;
    }
    if (row.tweak == tweak_always ? a != a_remove : (row.tweak == tweak_when_added && added))
        tweaked = true;
    return true;
}

// Puts p in front of the first Subject: line.
void subject_prefix(he_line_buffer *l, const std::string &p) {
    const int32_t n = orve::cs_len(&l->ltext);
    if (static_cast<int32_t>(p.size()) + n <= PART) {
        std::memmove(l->ltext.body + p.size(), l->ltext.body, static_cast<size_t>(n));
        std::memcpy(l->ltext.body, p.data(), p.size());
        l->ltext.length = n + static_cast<int32_t>(p.size());
        return;
    }
    bigvstringl *node = orve::new_clear_bigvstringl(l->lover);
    copybigvstring(&node->val, &l->ltext);
    l->lover = node;
    biginitstring(&l->ltext, p.data(), static_cast<int32_t>(p.size() > PART ? PART : p.size()));
}

void add_text(he_header h, he_line_types t, const std::string &s, int32_t flags = 0) {
    vstring v = vs_of(s);
    he_add_vstring_header(&v, t, t, flags, h);
}

void remove_types(he_header h, std::initializer_list<he_line_types> types) {
    for (he_line_types t : types)
        he_unweave_header(t, h);
}

// Moves the lines of one type into another (no lines of the target on entry).
void retype(he_header h, he_line_types from, he_line_types to) {
    he_line_buffer *first = h[from];
    if (first == nullptr || h[to] != nullptr)
        return;
    for (he_line_buffer *l = first; l != nullptr; l = l->lnext)
        l->ltype = to;
    h[to] = first;
    h[from] = nullptr;
}

void base_copy(LOC_mmc_wtend *f, he_header header) {
    mm_context *c = f->context;
    he_line_buffer **message = c->mm_message_header[c->mm_readwhich];
    const mm_header_trim_record *trim = f->previous_header_trim;
    if (trim != nullptr && trim->trim != nullptr) {
        he_dispose_header(header);
        mm_push_target target{c, header, nullptr};
        const he_header_read_options *ro =
            c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
        const rp_replyval r = orve::he_write_kept_header(message, TRIM_LINE_LENGTH, TRIM_LINE_INCREMENT, 0,
                                                         trim->trim, ro, &target, mm_push_line);
        if ((r & 0xff) < 128) {
            he_push_header(&target.state, header, "\n", 1, ro);
            he_dispose_state(&target.state);
            trace(c, 2, "    Header trimmed.\n");
            return;
        }
        he_dispose_state(&target.state);
        he_dispose_header(header);
        he_copy_header(header, message, copy_over, nullptr);
        trace(c, 2, "    Error trimmed; header copied.\n");
        return;
    }
    he_copy_header(header, message, copy_over, nullptr);
    trace(c, 2, "    Header copied.\n");
}

void header_addition(LOC_mmc_wtend *f, he_header header, bool &tweaked) {
    const mm_header_addition_record *add = f->previous_header_addition;
    if (add == nullptr)
        return;
    const mm_context *c = f->context;
    trace(c, 2, "    Appending header addition.\n");
    he_header copy;
    he_init_header(copy);
    he_copy_header(copy, const_cast<he_line_buffer **>(add->header), copy_over, nullptr);
    he_append_header(header, copy);
    if (add->addtag.length > 0) {
        trace(c, 2, "    Adding list tag.\n");
        he_line_buffer *s = header[he_subject];
        if (s == nullptr) {
            add_text(header, he_subject, vtext(add->addtag));
        } else {
            const std::string subject = line_text(s);
            std::string kept;
            const std::string tag = vtext(add->addtag);
            size_t i = 0;
            while (i < tag.size()) {
                while (i < tag.size() && tag[i] == ' ')
                    i++;
                size_t j = i;
                while (j < tag.size() && tag[j] != ' ')
                    j++;
                if (j > i) {
                    const std::string word = tag.substr(i, j - i);
                    if (!contains_ci(subject, word))
                        kept += (kept.empty() ? "" : " ") + word;
                }
                i = j;
            }
            if (!kept.empty())
                subject_prefix(s, kept + " ");
        }
    }
    tweaked = true;
}

void return_path(LOC_mmc_wtend *f, he_header header) {
    mm_context *c = f->context;
    trace(c, 2, "    Checking Return-Path: field.\n");
    const std::string a = vtext(c->mm_mapped_return_address);
    he_line_buffer *rp = header[he_return_path];
    bool add = true;
    if (rp != nullptr) {
        const std::string existing = line_text(rp);
        if (rp->lover == nullptr && equal_ci(existing, a)) {
            trace(c, 2, "      Proper Return-Path: already there.\n");
            add = false;
        } else if (a.empty() || a == "<>") {
            trace(c, 2, "      Empty envelope from does not override non-empty existing field.\n");
            add = false;
        } else if (existing == "<>") {
            trace(c, 2, "      Empty Return-path: field removed.\n");
            he_unweave_header(he_return_path, header);
        }
    }
    if (add) {
        trace(c, 1, "    Adding Return-path:.\n");
        std::string v = a;
        if (v.empty() || v.front() != '<')
            v.insert(v.begin(), '<');
        if (v.back() != '>')
            v += '>';
        add_text(header, he_return_path, v);
    }
    f->return_path = add;
}

void sequence_number(LOC_mmc_wtend *f, he_header header) {
    const int32_t s = f->previous_sequence_number;
    trace(f->context, 2, "    Adding sequence number.\n");
    const int64_t abs_s = s < 0 ? -static_cast<int64_t>(s) : s;
    const int64_t n = abs_s % 10000000, flags = abs_s / 10000000;
    const std::string tag = n != 0 ? "[" + std::to_string(n) + "]" : std::string();
    he_line_buffer *l = header[he_subject];
    if (l == nullptr) {
        if (!tag.empty())
            add_text(header, he_subject, tag);
        return;
    }
    if ((flags & 1) != 0)
        bigcompress_sequence_numbers(&l->ltext, l->lover, &l->ltext, &l->lover, f);
    if (tag.empty())
        return;
    if (s >= 0) {
        subject_prefix(l, tag + " ");
    } else {
        vstring v = vs_of(tag);
        append_vstring(&v, &l->ltext, &l->lover, false);
    }
}

void expiry(LOC_mmc_wtend *f, he_header header) {
    std::memset(f->expiry_date, ' ', sizeof f->expiry_date);
    const he_line_buffer *l = header[he_expiry_date];
    if (l == nullptr || l->lover != nullptr)
        return;
    time_vector t{};
    if (!he_decode_datetime(&l->ltext, &t) || !he_adjust_datetime(&t, LOCAL_ZONE_INDEX))
        return;
    he_shift_datetime(&t);
    os_deliver_start_time_type text;
    if ((os_time_vector_to_timestr(&t, &text) & 1) == 0)
        return;
    std::memcpy(f->expiry_date, &text, sizeof f->expiry_date);
}

void receipts(LOC_mmc_wtend *f, he_header header, bool &tweaked) {
    mm_context *c = f->context;
    const he_line_types read_family[] = {he_read_receipt_to,      he_registered_mail_rep_req_by,
                                         he_x_pmrqc,              he_x_confirm_reading_to,
                                         he_disposition_notification_to, he_disp_notification_options};
    if (c->mm_suppress_receipts) {
        remove_types(header, {he_delivery_receipt_to, he_return_receipt_to});
        for (he_line_types t : read_family)
            he_unweave_header(t, header);
    } else {
        retype(header, he_delivery_receipt_to, he_return_receipt_to);
        retype(header, he_registered_mail_rep_req_by, he_read_receipt_to);
    }
    const std::string ret = vtext(c->mm_return_address);
    if ((f->previous_delivery_receipt & 2) != 0)
        remove_types(header, {he_delivery_receipt_to, he_return_receipt_to});
    if ((f->previous_delivery_receipt & 1) != 0 && header[he_return_receipt_to] == nullptr) {
        add_text(header, he_return_receipt_to,
                 c->mm_delivery_receipt_address.length > 0 ? vtext(c->mm_delivery_receipt_address) : ret);
        tweaked = true;
    }
    switch (f->previous_read_receipt) {
    case -1:
        for (he_line_types t : read_family)
            he_unweave_header(t, header);
        break;
    case 1:
        if (header[he_read_receipt_to] == nullptr) {
            remove_types(header, {he_disposition_notification_to, he_disp_notification_options});
            add_text(header, he_disposition_notification_to, ret);
            tweaked = true;
        }
        break;
    case 2:
        if (header[he_read_receipt_to] == nullptr) {
            add_text(header, he_read_receipt_to,
                     c->mm_read_receipt_address.length > 0 ? vtext(c->mm_read_receipt_address) : ret);
            tweaked = true;
        }
        break;
    default:
        break;
    }
}

void blind_copies(LOC_mmc_wtend *f, he_header header, bool &tweaked) {
    mm_context *c = f->context;
    if (!c->mm_replace_bcc)
        return;
    tweaked = true;
    const he_line_types target = header[he_bcc] == nullptr ? he_bcc : he_resent_bcc;
    if (!f->previous_full_bcc) {
        if (f->previous_bcc != nullptr) {
            he_unweave_header(target, header);
            he_add_vstring_header(&f->previous_bcc->val, target, target, 0, header);
        }
        return;
    }
    const bigvstringl *first = c->mm_bcc_line_first;
    if (first == nullptr)
        return;
    he_unweave_header(target, header);
    bigvstring text;
    bigvstringl *over = nullptr;
    copy_over(&text, &first->val, &over, first->link, false, nullptr);
    he_add_bigvstring_header(&text, target, target, false, over, header);
}

} // namespace

rp_replyval mm_push_line(void *pcontext, const bigvstring *line) {
    auto *t = static_cast<mm_push_target *>(pcontext);
    const mm_context *c = t->context;
    const he_header_read_options *ro =
        c != nullptr && c->mm_source_channel != nullptr ? &c->mm_source_channel->header_read_options : nullptr;
    he_push_header(&t->state, t->header, line->body, orve::cs_len(line), ro);
    return 9;
}

void mm_build_header_instance(he_header header, bool do_x_env_to, bool add_received, bool add_return_path,
                              LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    trace(c, 1, "  Building header instance.\n");
    bool tweaked = f->previous_header_trim != nullptr;
    // 2. The base. Only a relayed or passed-through copy keeps the lines its fields came with;
    // the other operation types write every field anew.
    base_copy(f, header);
    if (c->mm_operation_type != mm_operation_relay && c->mm_operation_type != mm_operation_passthrough)
        orve::he_forget_kept(header);
    // 3. Header addition and list tag.
    header_addition(f, header, tweaked);
    // 4. Message hash.
    const mm_channel *dest = c->mm_destination_channel;
    if (dest != nullptr && dest->generatemessagehash != 0) {
        if (debug_of(c) >= 2)
            os_write_message("    Generating message-hash field with value %v\n", &c->mm_message_hash_string);
        he_add_vstring_header(&c->mm_message_hash_string, he_message_hash, he_message_hash, HE_ADD_REPLACE, header);
    } else {
        trace(c, 2, "    Deleting message-hash field\n");
        he_unweave_header(he_message_hash, header);
    }
    {
        // 5-7. Envelope From override, From: supply, Return-path:.
        marker_cut cut(f->previous_envelope_from, "^&*");
        if (f->previous_envelope_from != nullptr) {
            if (debug_of(c) >= 2)
                os_write_message("    Overriding envelope from: %.*s\n", f->previous_envelope_from->val.length,
                                 f->previous_envelope_from->val.body);
            he_unweave_header(he_x400_mts_identifier, header);
            if (header[he_to] != nullptr && header[he_resent_to] != nullptr && c->mm_replace_to == 2) {
                trace(c, 2, "    Removing bogus Resent-To: field.\n");
                he_unweave_header(he_resent_to, header);
            }
        }
        if (c->mm_operation_type != mm_operation_relay && c->mm_operation_type != mm_operation_passthrough &&
            header[he_from] == nullptr) {
            const vstring *from = c->mm_return_address.length > 0 ? &c->mm_return_address
                                  : f->previous_envelope_from != nullptr ? &f->previous_envelope_from->val
                                                                         : nullptr;
            if (from != nullptr && from->length > 0) {
                trace(c, 2, "    Adding From: field.\n");
                he_add_vstring_header(from, he_from, he_from, 0, header);
            }
        }
        f->return_path = false;
        if (add_return_path)
            return_path(f, header);
    }
    // 8. Errors-to, Warnings-to.
    apply_override(f, header, row_errors_to, tweaked);
    apply_override(f, header, row_warnings_to, tweaked);
    // 9. Sequence number.
    if (f->previous_sequence_number != 0) {
        sequence_number(f, header);
        tweaked = true;
    }
    // 10. Comments, Priority, Sensitivity.
    apply_override(f, header, row_comments, tweaked);
    apply_override(f, header, row_priority, tweaked);
    apply_override(f, header, row_sensitivity, tweaked);
    // 11. Sensitivity for the log.
    if (mm_master_table != nullptr && mm_master_table->log_sensitivity != 0) {
        f->sensitivity = he_get_sensitivity(header);
        if (debug_of(c) >= 2)
            os_write_message("    Sensitivity value determined to be: %d\n", f->sensitivity);
    } else {
        f->sensitivity = -1;
    }
    // 12. Language.
    f->language.length = 0;
    if (const he_line_buffer *l = header[he_content_language]; l != nullptr) {
        const std::string lang = line_text(l);
        initstring(&f->language, lang.data(),
                   static_cast<int32_t>(lang.size() > LANGUAGE_MAX ? LANGUAGE_MAX : lang.size()));
    }
    // 13. Importance, Precedence, Expiry-date.
    apply_override(f, header, row_importance, tweaked);
    apply_override(f, header, row_precedence, tweaked);
    apply_override(f, header, row_expiry, tweaked);
    // 14. Expiry.
    expiry(f, header);
    // 15. Deferred-delivery, From, To, Reply-to.
    apply_override(f, header, row_deferred, tweaked);
    apply_override(f, header, row_from, tweaked);
    apply_override(f, header, row_to, tweaked);
    apply_override(f, header, row_reply_to, tweaked);
    // 16-17. Receipts.
    receipts(f, header, tweaked);
    // 18. Blind copies.
    blind_copies(f, header, tweaked);
    // 19. Received.
    if (add_received)
        mmc_build_received(header, c, add_return_path, f, nullptr);
    // 20. Rewriting for the destination channel.
    if (c->mm_operation_type != mm_operation_passthrough) {
        if (c->mm_operation_type != mm_operation_relay || tweaked) {
            if (dest != nullptr)
                mm_get_pool_string(&c->mm_local_alias, dest->local_alias);
            mmc_rewrite_header(c, header, c->mm_convert_charset, true);
            if (header[he_to] == nullptr && header[he_cc] == nullptr && header[he_bcc] == nullptr) {
                const int32_t policy =
                    c->mm_source_channel != nullptr ? c->mm_source_channel->missingrecipientpolicy : 0;
                if (policy == POLICY_EMPTY_GROUP) {
                    trace(c, 2, "    Adding empty group To:\n");
                    add_text(header, he_to, "Recipients removed: ;");
                } else if (policy != POLICY_LEAVE) {
                    trace(c, 2, "    Adding empty Bcc:\n");
                    add_text(header, he_bcc, "");
                }
            }
            c->mm_local_alias.length = 0;
        }
        remove_types(header, {he_x_envelope_from, he_x_envelope_to});
    }
    // 21. X-Envelope-to.
    if (do_x_env_to) {
        bigvstringl *over = nullptr;
        bigvstring text;
        copy_over(&text, &c->mm_envelope_to_text, &over, c->mm_envelope_to_over, false, nullptr);
        he_add_bigvstring_header(&text, he_x_envelope_to, he_x_envelope_to, false, over, header);
    }
    trace(c, 1, "  Header instance built.\n");
}
