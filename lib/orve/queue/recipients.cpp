/* recipients.cpp - the recipient reader (one recipient per call) and the list reader (all the
 * remaining recipients into three parallel node lists, optionally selected by a flag mask).
 *
 * Functions: quc_radr/qu_radr, quc_rlist/qu_rlist.
 *
 * Recipient group: tag lines ("x;value", the first character not a double quote), then one
 * address line; a boundary line (0x01, then 0x00, 0x01 or 0x02) ends the list. Values set by
 * tag lines persist for the following recipients of the message; the original address, its
 * type, the intermediate address and the quotas belong to one recipient.
 *
 * Status: quc_radr 96 or 97 (97 when an override line came with the recipient), 139 at the end
 * of the list ("Address list exhausted"), 201 when the file ended inside the list ("Message
 * file is empty": the file is deleted with an operator notice). quc_rlist 9, 138 none kept,
 * 201 (lists freed, heads null). Each recipient read queues one pending log entry.
 *
 * Limits: lines of at most 1024 characters; addresses and values cut to 256, quotas to 40,
 * prefix and suffix texts to 1022.
 */
#include "queue/qu_context.h"

#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"

#include <cstring>

using orve::qu_trace;

namespace {

constexpr char TEXT_EXHAUSTED[] = "Address list exhausted";
constexpr char TEXT_EMPTY[] = "Message file is empty";
constexpr char NOTICE_EMPTY[] = "EMPTYFILE, Deleting empty message file ";
constexpr unsigned char BOUNDARY_LEAD = 0x01;
constexpr unsigned char BOUNDARY_MESSAGE = 0x02;
constexpr unsigned char BOUNDARY_REASON = 0x01;
// Characters of a line used when an integer value is read.
constexpr int32_t NUMBER_LINE = 256;

// Per-call state of one recipient read.
// Only the lengths start at 0: a recipient is read per call, and clearing the two bodies cost
// more than the rest of the read.
struct recipient_read {
    vstring original;
    vstring original_type;
    bool marked = false;
    recipient_read() {
        original.length = 0;
        original_type.length = 0;
    }
};

// One line of the file, where the reader left it (in the mapping or the reader's buffer).
struct line_view {
    const char *body;
    int32_t length;
};

bool is_tag_line(const line_view &l) { return l.length >= 2 && l.body[0] != '"' && l.body[1] == ';'; }

bool is_boundary_line(const line_view &l) {
    return l.length >= 2 && static_cast<unsigned char>(l.body[0]) == BOUNDARY_LEAD &&
           static_cast<unsigned char>(l.body[1]) <= BOUNDARY_MESSAGE;
}

// An integer value by getnum, from the value's first character, ended by a blank or a tab.
bool integer_value(const vstring &value, int32_t *out) {
    int32_t pos = 1;
    static constexpr orve::byte_set ends = orve::byte_set_of(" \t");
    return value.length > 0 && getnum(&value, &pos, out, ends);
}

void set_optional(vstring *field, const vstring &value) {
    // "-" alone means the value is not given.
    if (value.length == 1 && value.body[0] == '-')
        field->length = -1;
    else
        copyvstring(field, &value);
}

// Applies one tag line; true when it counts as an override.
bool apply_tag(qu_context *c, const line_view &line, recipient_read *r) {
    const char tag = static_cast<char>(lower_case(static_cast<unsigned char>(line.body[0])));
    const char *text = line.body + 2;
    const int32_t text_len = line.length - 2;
    vstring value;
    orve::cs_set(&value, text, text_len);
    vstring *plain = nullptr;
    switch (tag) {
    case '0':
    case '1':
    case '2':
    case '3': set_optional(&c->qu_optin[tag - '0'], value); return true;
    case '&': plain = &c->qu_presence; break;
    case '^': plain = &c->qu_addflag; break;
    case '%': plain = &c->qu_autosecretary; break;
    case '#':
        if (!integer_value(value, &c->qu_sequence_number)) c->qu_sequence_number = 0;
        return true;
    case '*':
        if (!integer_value(value, &c->qu_delivery_flags)) c->qu_delivery_flags = 0;
        return true;
    case '<': orve::cs_set(&c->qu_prefix_text, text, text_len < QU_AFFIX_LEN ? text_len : QU_AFFIX_LEN); return true;
    case '>': orve::cs_set(&c->qu_suffix_text, text, text_len < QU_AFFIX_LEN ? text_len : QU_AFFIX_LEN); return true;
    case '(':
    case ')':
        // Quotas count only on the first delivery attempt.
        if (c->qu_retries == 0)
            orve::cs_set(tag == '(' ? &c->qu_disk_quota : &c->qu_message_quota, text, text_len);
        return false;
    case 'b': plain = &c->qu_bcc; break;
    case 'c': plain = &c->qu_comments; break;
    case 'd':
        if (!integer_value(value, &c->qu_delivery_receipts)) c->qu_delivery_receipts = QU_DEFAULT_RECEIPTS;
        return true;
    case 'e': plain = &c->qu_errors_to; break;
    case 'f': copyvstring(&r->original, &value); return false;
    case 'h': copyvstring(&c->qu_intermediate_address, &value); return false;
    case 'i': plain = &c->qu_importance; break;
    case 'j':
        while (value.length > 0 && orve::is_white(value.body[value.length - 1])) value.length--;
        copyvstring(&r->original_type, &value);
        return false;
    case 'k': plain = &c->qu_deferred; break;
    case 'm': plain = &c->qu_envelope_from; break;
    case 'o': plain = &c->qu_header_to; break;
    case 'p': plain = &c->qu_priority; break;
    case 'q': plain = &c->qu_precedence; break;
    case 'r':
        if (value.length <= 0) {
            c->qu_read_receipts = 0;
            return false;
        }
        if (!integer_value(value, &c->qu_read_receipts)) c->qu_read_receipts = 0;
        return true;
    case 's': plain = &c->qu_rsensitivity; break;
    case 't': plain = &c->qu_reply_to; break;
    case 'u': plain = &c->qu_rusername; break;
    case 'v': plain = &c->qu_conversion_tag; break;
    case 'w': plain = &c->qu_warnings_to; break;
    case 'x': plain = &c->qu_expiry; break;
    case 'y': plain = &c->qu_list_tag; break;
    case 'z': plain = &c->qu_header_from; break;
    default: return false; // tags the reader does not keep
    }
    copyvstring(plain, &value);
    return true;
}

// orig = type ";" original when both are given, else the original alone.
void original_form(vstring *orig, const vstring &type, const vstring &original) {
    if (type.length > 0 && original.length > 0) {
        copyvstring(orig, &type);
        catchar(orig, ';');
        catvstring(orig, &original);
    } else {
        copyvstring(orig, &original);
    }
}

// Queues the recipient's pending log entry and counts first-time deferral notices.
void queue_entry(qu_context *c, const vstring *current, const vstring *orig) {
    const bool success = (c->qu_delivery_receipts & QU_RECEIPT_SUCCESS) != 0;
    // The destination channel is not known yet: a null name leaves the field blank.
    log_queue_entry_field(c->qu_log_channel, nullptr, success ? 'd' : 'D', &c->qu_return_address,
                          current, orig, c->qu_logging, &c->qu_log_entries, &c->qu_log_vstrings);
    log_entry_type *e = c->qu_log_entries != nullptr ? c->qu_log_entries->last : nullptr;
    if (e != nullptr) {
        e->delivery_receipts = c->qu_delivery_receipts;
        if (c->qu_intermediate_address.length > 0)
            copysegstring(&e->interdest, &c->qu_log_vstrings, &c->qu_intermediate_address);
    }
    if ((c->qu_delivery_receipts & QU_RECEIPT_FIRST_DEFERRAL) != 0 && c->qu_process_first > 0)
        c->qu_process_first++;
    if (success && qu_debug) qu_trace("  Success delivery report required for this address.\n");
}

rp_replyval flowthru_recipient(qu_context *c, vstring *orig_addr, vstring *current_addr) {
    const mm_address *a = c->qu_flowthru_address;
    if (a == nullptr) {
        qu_trace("  MM address list exhausted.\n");
        return QU_END_OF_DATA;
    }
    auto seg_copy = [](vstring *out, const segstring &s) {
        if (s.link == nullptr || s.length <= 0)
            out->length = 0;
        else
            orve::cs_set(out, s.link->val.body + s.base, s.length);
    };
    seg_copy(current_addr, a->val);
    vstring original{}, type{};
    if (a->original_address != nullptr) copyvstring(&original, &a->original_address->val);
    int32_t tl = static_cast<int32_t>(sizeof a->original_address_type);
    while (tl > 0 && orve::is_white(a->original_address_type[tl - 1])) tl--;
    orve::cs_set(&type, a->original_address_type, tl);
    original_form(orig_addr, type, original);
    c->qu_delivery_receipts = a->delivery_receipt;
    seg_copy(&c->qu_intermediate_address, a->inter);
    queue_entry(c, current_addr, orig_addr);
    c->qu_flowthru_address = a->link;
    return QU_RECIPIENT;
}

} // namespace

rp_replyval quc_radr(qu_context *c, vstring *orig_addr, vstring *current_addr) {
    // The per-recipient trace calls are made only when tracing is on: the reader runs once per
    // recipient and line.
    if (qu_debug) qu_trace("quc_radr called.\n");
    c->qu_intermediate_address.length = 0;
    c->qu_disk_quota.length = -1;
    c->qu_message_quota.length = -1;
    if (c->qu_flowthru_context != nullptr) return flowthru_recipient(c, orig_addr, current_addr);

    recipient_read r{};
    orig_addr->length = 0;
    if (c->qu_eof_flag || c->qu_message_boundary_string.length > 0) {
        qu_trace("  Address list exhausted.\n");
        quc_wrply(c, QU_END_OF_DATA, TEXT_EXHAUSTED, sizeof TEXT_EXHAUSTED - 1, 0, 0);
        return QU_END_OF_DATA;
    }
    line_view line{nullptr, 0};
    for (;;) {
        if (!quc_bigread_linep(c, &line.body, &line.length)) {
            orve::qu_delete_bad_file(c, NOTICE_EMPTY);
            qu_trace("  Deleting empty message file.\n");
            quc_wrply(c, QU_FAILURE, TEXT_EMPTY, sizeof TEXT_EMPTY - 1, 0, 0);
            return QU_FAILURE;
        }
        if (qu_debug) qu_trace("Envelope recipient line: %.*s\n", line.length, line.body);
        if (is_tag_line(line)) {
            if (apply_tag(c, line, &r)) r.marked = true;
            continue;
        }
        if (is_boundary_line(line)) {
            if (line.length == 2) {
                std::memset(c->qu_message_boundary_string.body, BOUNDARY_LEAD, QU_SHORT_BOUNDARY_LEN);
                c->qu_message_boundary_string.length = QU_SHORT_BOUNDARY_LEN;
                copyvstring(&c->qu_reason_boundary_string, &c->qu_message_boundary_string);
            } else {
                orve::cs_set(&c->qu_message_boundary_string, line.body, line.length);
                copyvstring(&c->qu_reason_boundary_string, &c->qu_message_boundary_string);
                if (static_cast<unsigned char>(line.body[1]) == BOUNDARY_MESSAGE)
                    c->qu_reason_boundary_string.body[1] = static_cast<char>(BOUNDARY_REASON);
            }
            if (c->qu_file_type != qu_type_stream) {
                c->qu_text_start = c->qu_char_ptr;
                c->qu_text_position = c->qu_position;
            }
            qu_trace("  Address list exhausted.\n");
            quc_wrply(c, QU_END_OF_DATA, TEXT_EXHAUSTED, sizeof TEXT_EXHAUSTED - 1, 0, 0);
            return QU_END_OF_DATA;
        }
        break;
    }
    orve::cs_set(current_addr, line.body, line.length);
    original_form(orig_addr, r.original_type, r.original);
    queue_entry(c, current_addr, orig_addr);
    return r.marked ? QU_RECIPIENT_OVERRIDE : QU_RECIPIENT;
}

rp_replyval qu_radr(vstring *orig_addr, vstring *addr) {
    // The default context must have been made by a file request; without one there is no list.
    if (qu_context_default == nullptr) return QU_FAILURE;
    return quc_radr(qu_context_default, orig_addr, addr);
}

rp_replyval quc_rlist(qu_context *c, vstringl **orig_addr, vstringl **inter_addr, vstringl **addr,
                      char action, int32_t receipts_mask, const vstring *diag) {
    vstringl *cur_o = orve::new_clear_vstringl();
    vstringl *cur_i = orve::new_clear_vstringl();
    vstringl *cur_a = orve::new_clear_vstringl();
    *orig_addr = cur_o;
    *inter_addr = cur_i;
    *addr = cur_a;
    rp_replyval r = quc_radr(c, &cur_o->val, &cur_a->val);
    cur_a->index = reinterpret_cast<void *>(static_cast<intptr_t>(r));
    bool any = false;
    while (r < 128) {
        log_entry_type *newest = c->qu_log_entries != nullptr ? c->qu_log_entries->last : nullptr;
        if (c->qu_intermediate_address.length > 0)
            copyvstring(&cur_i->val, &c->qu_intermediate_address);
        else
            copyvstring(&cur_i->val, &cur_a->val);
        if (receipts_mask == 0 || (c->qu_delivery_receipts & receipts_mask) != 0) {
            if (action != ' ' && newest != nullptr) newest->action = action;
            cur_o->index = reinterpret_cast<void *>(static_cast<intptr_t>(c->qu_delivery_receipts));
            cur_a->prev = reinterpret_cast<vstringl *>(newest);
            vstringl *next_o = orve::new_clear_vstringl();
            vstringl *next_i = orve::new_clear_vstringl();
            vstringl *next_a = orve::new_clear_vstringl();
            cur_o->link = next_o;
            next_o->prev = cur_o;
            cur_i->link = next_i;
            next_i->prev = cur_i;
            cur_a->link = next_a;
            next_a->prev = cur_a;
            cur_o = next_o;
            cur_i = next_i;
            cur_a = next_a;
            any = true;
        } else if (newest != nullptr) {
            newest->action = 'K';
        }
        if (diag != nullptr && newest != nullptr)
            copysegstring(&newest->diag, &c->qu_log_vstrings, diag);
        r = quc_radr(c, &cur_o->val, &cur_a->val);
        cur_a->index = reinterpret_cast<void *>(static_cast<intptr_t>(r));
    }
    rp_replyval result;
    if (!any) {
        *orig_addr = *inter_addr = *addr = nullptr;
        result = r == QU_FAILURE ? QU_FAILURE : QU_NONE_SELECTED;
    } else {
        cur_o->prev->link = nullptr;
        cur_i->prev->link = nullptr;
        cur_a->prev->link = nullptr;
        result = RP_OK;
        if (r == QU_FAILURE) {
            dispose_vstringl_list(orig_addr);
            dispose_vstringl_list(inter_addr);
            dispose_vstringl_list(addr);
            *orig_addr = *inter_addr = *addr = nullptr;
            result = QU_FAILURE;
        }
    }
    dispose_vstringl_cache(&cur_o);
    dispose_vstringl_cache(&cur_i);
    dispose_vstringl_cache(&cur_a);
    return result;
}

rp_replyval qu_rlist(vstringl **orig_addr, vstringl **inter_addr, vstringl **addr, char action,
                     int32_t receipts_mask, const vstring *diag) {
    if (qu_context_default == nullptr) {
        *orig_addr = *inter_addr = *addr = nullptr;
        return QU_FAILURE;
    }
    return quc_rlist(qu_context_default, orig_addr, inter_addr, addr, action, receipts_mask, diag);
}
