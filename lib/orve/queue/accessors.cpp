/* accessors.cpp - the envelope and recipient values of the open message copied out, its
 * quotas and expected size, the classification of a message file by its name, the trace
 * switch, and the changes of the pending log entries' letters and diagnostics.
 *
 * Functions (each quc_ with a qu_ form on qu_context_default): quc_sender_char,
 * quc_destination_char, quc_radr_char, quc_get_encoding, quc_get_submit_type, quc_get_sizes,
 * quc_get_quotas, quc_set_debug, quc_change_last_action, quc_change_adr_action;
 * qu_message_type (no context form); orve::qu_adr_receipts (a recipient's stored flags) and
 * orve::qu_copy_envelope (the envelope of the open message given to a new copy of it).
 *
 * Status: the copying accessors 9 (or nothing); quc_change_adr_action 96 changed, 138 no such
 * entry, 201 null context. Copies are cut at the target's capacity; channel names are copied
 * as their 32 bytes. A quota not given (length -1) reads -3; any other text is converted as a
 * decimal number (leading blanks and a sign, stopping at the first non-digit, no digits 0).
 * A blank letter leaves an entry's letter as it is in the address form; the last-action form
 * sets whatever it is given. An empty or absent diagnostic keeps the entry's diagnostic.
 * The qu_ forms that copy do nothing (result 201, or nothing) before the default context exists.
 */
#include "queue/qu_reader.h"

#include "core/lists.h"
#include "core/vstring.h"

#include <cstdlib>
#include <cstring>

namespace {

// Result of the quotas when one was not given.
constexpr int32_t QU_QUOTA_NONE = -3;
constexpr int32_t QU_ADDRESS_COMPARE_MAX = 256;

template <int C, int D> void copy_out(orve_counted_string<C> *to, const orve_counted_string<D> &from) {
    if (to == nullptr) return;
    if (from.length < 0) {
        to->length = from.length;
        return;
    }
    orve::cs_set(to, from.body, from.length);
}

void put(int32_t *to, int32_t v) {
    if (to != nullptr) *to = v;
}

int32_t quota(shortvstring *q) {
    if (q->length < 0) return QU_QUOTA_NONE;
    char text[shortvstring::capacity + 1];
    std::memcpy(text, q->body, static_cast<size_t>(q->length));
    text[q->length] = '\0';
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

void set_diag(qu_context *c, log_entry_type *e, const vstring *diag) {
    if (diag == nullptr || diag->length <= 0) return;
    copysegstring(&e->diag, &c->qu_log_vstrings, diag);
}

bool same_address(const segstring &dest, const vstring *adr) {
    vstring d{};
    segcopystring(&d, &dest);
    if (d.length > QU_ADDRESS_COMPARE_MAX) d.length = QU_ADDRESS_COMPARE_MAX;
    if (d.length != adr->length) return false;
    for (int32_t i = 0; i < d.length; i++)
        if (lower_case(static_cast<unsigned char>(d.body[i])) !=
            lower_case(static_cast<unsigned char>(adr->body[i])))
            return false;
    return true;
}

} // namespace

rp_replyval quc_sender_char(qu_context *c, char *source_channel, vstring *source_system,
                            vstring *username) {
    if (source_channel != nullptr) std::memcpy(source_channel, c->qu_source_channel, QU_CHANNEL_LEN);
    copy_out(source_system, c->qu_source_system);
    copy_out(username, c->qu_entry_info.username);
    return RP_OK;
}
rp_replyval qu_sender_char(char *source_channel, vstring *source_system, vstring *username) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return quc_sender_char(qu_context_default, source_channel, source_system, username);
}

rp_replyval quc_destination_char(qu_context *c, char *destination_channel) {
    if (destination_channel != nullptr)
        std::memcpy(destination_channel, c->qu_destination_channel, QU_CHANNEL_LEN);
    return RP_OK;
}
rp_replyval qu_destination_char(char *destination_channel) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return quc_destination_char(qu_context_default, destination_channel);
}

rp_replyval quc_radr_char(qu_context *c, vstring *envelope_from, vstring *reply_to,
                          vstring *errors_to, vstring *warnings_to, vstring *comments,
                          vstring *bcc, vstring *username, vstring *priority,
                          vstring *sensitivity, vstring *importance, vstring *precedence,
                          vstring *deferred, vstring *expiry, vstring *list_tag,
                          vstring *header_from, vstring *header_to, bigvstring *prefix_text,
                          bigvstring *suffix_text, int32_t *sequence_number,
                          int32_t *read_receipts, int32_t *delivery_receipts,
                          int32_t *delivery_flags) {
    copy_out(envelope_from, c->qu_envelope_from);
    copy_out(reply_to, c->qu_reply_to);
    copy_out(errors_to, c->qu_errors_to);
    copy_out(warnings_to, c->qu_warnings_to);
    copy_out(comments, c->qu_comments);
    copy_out(bcc, c->qu_bcc);
    copy_out(username, c->qu_rusername);
    copy_out(priority, c->qu_priority);
    copy_out(sensitivity, c->qu_rsensitivity);
    copy_out(importance, c->qu_importance);
    copy_out(precedence, c->qu_precedence);
    copy_out(deferred, c->qu_deferred);
    copy_out(expiry, c->qu_expiry);
    copy_out(list_tag, c->qu_list_tag);
    copy_out(header_from, c->qu_header_from);
    copy_out(header_to, c->qu_header_to);
    copy_out(prefix_text, c->qu_prefix_text);
    copy_out(suffix_text, c->qu_suffix_text);
    put(sequence_number, c->qu_sequence_number);
    put(read_receipts, c->qu_read_receipts);
    put(delivery_receipts, c->qu_delivery_receipts);
    put(delivery_flags, c->qu_delivery_flags);
    return RP_OK;
}
rp_replyval qu_radr_char(vstring *envelope_from, vstring *reply_to, vstring *errors_to,
                         vstring *warnings_to, vstring *comments, vstring *bcc,
                         vstring *username, vstring *priority, vstring *sensitivity,
                         vstring *importance, vstring *precedence, vstring *deferred,
                         vstring *expiry, vstring *list_tag, vstring *header_from,
                         vstring *header_to, bigvstring *prefix_text, bigvstring *suffix_text,
                         int32_t *sequence_number, int32_t *read_receipts,
                         int32_t *delivery_receipts, int32_t *delivery_flags) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return quc_radr_char(qu_context_default, envelope_from, reply_to, errors_to, warnings_to,
                         comments, bcc, username, priority, sensitivity, importance, precedence,
                         deferred, expiry, list_tag, header_from, header_to, prefix_text,
                         suffix_text, sequence_number, read_receipts, delivery_receipts,
                         delivery_flags);
}

int32_t quc_get_encoding(qu_context *c) {
    return static_cast<int32_t>(static_cast<int8_t>(static_cast<uint8_t>(c->qu_encoding & 0xff)));
}
int32_t qu_get_encoding() {
    return qu_context_default != nullptr ? quc_get_encoding(qu_context_default) : -1;
}

int32_t quc_get_submit_type(qu_context *c) { return c->qu_submit_type; }
int32_t qu_get_submit_type() {
    return qu_context_default != nullptr ? qu_context_default->qu_submit_type : 0;
}

void quc_get_sizes(qu_context *c, int32_t *expectedblocks, int32_t *expectedlines) {
    put(expectedblocks, c->qu_block_estimate);
    put(expectedlines, 0);
}
void qu_get_sizes(int32_t *expectedblocks, int32_t *expectedlines) {
    if (qu_context_default != nullptr) quc_get_sizes(qu_context_default, expectedblocks, expectedlines);
}

void quc_get_quotas(qu_context *c, int32_t *disk_quota, int32_t *message_quota) {
    put(disk_quota, quota(&c->qu_disk_quota));
    put(message_quota, quota(&c->qu_message_quota));
}
void qu_get_quotas(int32_t *disk_quota, int32_t *message_quota) {
    if (qu_context_default != nullptr) quc_get_quotas(qu_context_default, disk_quota, message_quota);
}

void quc_set_debug(qu_context *, bool flag) { qu_debug = flag; }
void qu_set_debug(bool flag) { qu_debug = flag; }

qu_message_types qu_message_type(const vstring *msgfile) {
    vstring name{};
    if (msgfile != nullptr && msgfile->length > 0) orve::cs_set(&name, msgfile->body, msgfile->length);
    for (int32_t i = 0; i < name.length; i++)
        name.body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(name.body[i])));
    const std::string_view text(name.body, static_cast<size_t>(name.length));
    const struct {
        const vstring *pattern;
        qu_message_types type;
    } order[] = {{&qu_fax_file_pattern, qu_fax_message},
                 {&qu_x40084_file_pattern, qu_x40084_message},
                 {&qu_x40088_file_pattern, qu_x40088_message}};
    for (const auto &o : order) {
        if (o.pattern->length <= 0) continue;
        if (text.find(std::string_view(o.pattern->body, static_cast<size_t>(o.pattern->length))) !=
            std::string_view::npos)
            return o.type;
    }
    return qu_rfc822_message;
}

void quc_change_last_action(qu_context *c, char log_action, const vstring *diag) {
    if (c == nullptr || c->qu_log_entries == nullptr) return;
    log_entry_type *newest = c->qu_log_entries->last;
    newest->action = log_action;
    set_diag(c, newest, diag);
}
void qu_change_last_action(char log_action, const vstring *diag) {
    quc_change_last_action(qu_context_default, log_action, diag);
}

rp_replyval quc_change_adr_action(qu_context *c, const vstring *adr, char log_action,
                                  const vstring *log_diag) {
    if (c == nullptr) return QU_FAILURE;
    for (log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next) {
        if (!same_address(e->dest, adr)) continue;
        if (log_action != ' ') e->action = log_action;
        set_diag(c, e, log_diag);
        return QU_ENTRY_CHANGED;
    }
    return QU_NONE_SELECTED;
}

void orve::qu_copy_envelope(qu_context *c, mm_context *m) {
    if (c == nullptr || m == nullptr) return;
    mmc_set_submit_type(m, quc_get_submit_type(c));
    m->mm_content_return = c->qu_content_return;
    // Exactly the original's, empty included: a submission context that serves one message
    // after the other keeps no authentication of an earlier one.
    copyvstring(&m->mm_source_auth, &c->qu_source_auth);
    if (c->qu_solicit.length >= 0)
        copyvstring(&m->mm_solicit, &c->qu_solicit);
    else
        m->mm_solicit.length = -1; // not given
}

int32_t orve::qu_adr_receipts(const qu_context *c, const vstring *adr) {
    if (c == nullptr || adr == nullptr) return -1;
    for (const log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next)
        if (same_address(e->dest, adr)) return e->delivery_receipts;
    return -1;
}
rp_replyval qu_change_adr_action(const vstring *adr, int32_t log_action, const vstring *log_diag) {
    return quc_change_adr_action(qu_context_default, adr, static_cast<char>(log_action & 0xff),
                                 log_diag);
}
