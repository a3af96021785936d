/* msgend.cpp - the end of a delivered message: success notices still owed, the optional save
 * copy named by the MESSAGE-SAVE-COPY mapping, removal of the file and of its queue-cache
 * entry, and the message-log records of every pending recipient disposition. Also the
 * notice submission and the logged size that the deferral shares.
 *
 * Functions: quc_rend/qu_rend; orve::qu_discard_entries, orve::qu_logged_blocks,
 * orve::qu_notice_start, orve::qu_notice_add, orve::qu_notice_finish.
 *
 * Notices (success here, first-time deferral in defer.cpp) name the original recipient as the
 * sender gave it, decoded from the log entry's xtext, as the failure notices do.
 *
 * Status: quc_rend always 9; with no message open it only discards pending entries. Failures of
 * the notice submission abandon the notice only; a failed rename of the save copy leaves the
 * file to be deleted as usual.
 *
 * Save copy: the probe "channel|return address|D|file name" carries the sender's address, so
 * a template may copy sender text into the new path. A result with a ".." component or a
 * control character is refused like a failed rename (traced), so that no sender can choose
 * where the file goes.
 */
#include "queue/qu_reader.h"

#include "complete/complete.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "rewrite/mapping.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"
#include "syntax/header_store.h"

#include <cstring>
#include <memory>

using orve::qu_trace;

namespace {

// Bit of the channel's logheader word: header lines go after the records.
constexpr int32_t LOGHEADER_AFTER_RECORDS = 1;
// Notification notary handling: nobody, relayed without receipts, delivered, relayed.
constexpr int32_t NOTARY_DELIVERED = 2;
constexpr int32_t NOTARY_RELAYED = 3;
constexpr char COMMENT_DELIVERED[] = "Message successfully delivered";
constexpr char COMMENT_RELAYED[] = "Message successfully relayed";
constexpr char COMMENT_NO_RECEIPTS[] =
    "Message successfully relayed to a system that does not support receipts";
constexpr char ACTION_SUCCESS_PENDING = 'd';
constexpr char ACTION_DELIVERED = 'D';
constexpr char SAVE_COPY_DISPOSITION[] = "D";
constexpr char SAVE_COPY_SEPARATOR = '|';

// True when a save-copy path is safe to rename to: no control character, no ".." component.
bool safe_save_path(const vstring &p) {
    if (p.length <= 0) return false;
    for (int32_t i = 0; i < p.length; i++) {
        const auto ch = static_cast<unsigned char>(p.body[i]);
        if (ch < ' ' || ch == 0x7f) return false;
    }
    int32_t start = 0;
    for (int32_t i = 0; i <= p.length; i++) {
        if (i == p.length || p.body[i] == '/') {
            if (i - start == 2 && p.body[start] == '.' && p.body[start + 1] == '.') return false;
            start = i + 1;
        }
    }
    return true;
}

void close_file(qu_context *c, bool deleteit) {
    if (c->qu_file_type == qu_type_stream) {
        if (deleteit)
            os_delete_file_with_name(c->qu_msgfile, &c->qu_entry_info.filename);
        else if (c->qu_msgfile != nullptr)
            os_close_file(c->qu_msgfile);
        orve::qu_forget_file(c);
        return;
    }
    if (c->qu_map_handle != nullptr) {
        int err = 0;
        os_unmap_file(&c->qu_map_handle, deleteit, true, &err);
    }
    orve::qu_forget_file(c);
}

// Renames the file as the save-copy mapping says; true when it now has the new name.
bool save_copy(qu_context *c) {
    if (qu_message_save_mapping <= 0) return false;
    bigvstring probe{};
    int32_t n = 0;
    while (n < QU_CHANNEL_LEN && c->qu_log_channel[n] != ' ') n++;
    orve::cs_append(&probe, c->qu_log_channel, n);
    orve::cs_catchar(&probe, SAVE_COPY_SEPARATOR);
    orve::cs_append(&probe, c->qu_return_address.body, c->qu_return_address.length);
    orve::cs_catchar(&probe, SAVE_COPY_SEPARATOR);
    orve::cs_append(&probe, SAVE_COPY_DISPOSITION, 1);
    orve::cs_catchar(&probe, SAVE_COPY_SEPARATOR);
    orve::cs_append(&probe, c->qu_entry_info.filename.body, c->qu_entry_info.filename.length);
    qu_trace("  Applying message save copy mapping to:%.*s\n", probe.length, probe.body);
    vstring target{};
    mm_char_set flags{};
    mmc_apply_mapping(nullptr, &probe, qu_message_save_mapping, &target, &flags);
    if (!mm_mapping_said_yes(flags)) return false;
    qu_trace("  Mapping matched; renaming %.*s to %.*s.\n", c->qu_entry_info.filename.length,
             c->qu_entry_info.filename.body, target.length, target.body);
    if (!safe_save_path(target)) {
        qu_trace("  Rename failed: the new name has a \"..\" component or a control character.\n");
        return false;
    }
    if (os_rename_file(&c->qu_entry_info.filename, &target) != 1) {
        qu_trace("  Rename failed.\n");
        return false;
    }
    qu_trace("  Rename successful.\n");
    close_file(c, false);
    c->qu_file_type = qu_type_stream;
    return true;
}

void send_success_notices(qu_context *c) {
    mm_context *m = orve::qu_notice_start(c);
    if (m == nullptr) return;
    const char *comment = c->qu_handle_notary == NOTARY_DELIVERED ? COMMENT_DELIVERED
                          : c->qu_handle_notary == NOTARY_RELAYED  ? COMMENT_RELAYED
                                                                   : COMMENT_NO_RECEIPTS;
    const mm_action_types action =
        c->qu_handle_notary == NOTARY_DELIVERED ? mm_action_delivered : mm_action_forwarded;
    const bool suppress = m->mm_source_channel != nullptr && m->mm_source_channel->suppressfinal == 1;
    bool accepted = false;
    for (log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next) {
        if (e->action != ACTION_SUCCESS_PENDING) continue;
        const segstring &to = suppress && e->interdest.length > 0 ? e->interdest : e->dest;
        if (orve::qu_notice_add(c, m, e, to, action, mm_status_value{2, 0, 0}, comment, e->diag)) {
            e->action = ACTION_DELIVERED;
            accepted = true;
        }
    }
    qu_trace(accepted ? "  Success notification sent.\n" : "  No success notification accepted.\n");
    orve::qu_notice_finish(c, &m, accepted);
}

// The entry's original recipient as the sender gave it, "type;address", for a notice: the log
// keeps it xtext-encoded, and a notice takes the address itself (its writer chooses the form
// a reader gets). Empty when the entry has no original address (the log's bare "rfc822;").
void original_recipient(vstring *orig, const log_entry_type *e) {
    vstring encoded{};
    segcopystring(&encoded, &e->origdest);
    decode_xtext_8bit(orig, &encoded); // the log's own encoding: always well formed
    const int32_t n = orig->length;
    const void *semi = n > 0 ? std::memchr(orig->body, ';', static_cast<size_t>(n)) : nullptr;
    if (semi != nullptr && static_cast<const char *>(semi) == orig->body + n - 1) orig->length = 0;
}

} // namespace

namespace orve {

void qu_discard_entries(qu_context *c) {
    if (c->qu_log_entries != nullptr || c->qu_log_vstrings != nullptr)
        log_dispose_entries(&c->qu_log_entries, &c->qu_log_vstrings);
}

int32_t qu_logged_blocks(const qu_context *c) {
    int32_t block = mm_master_table != nullptr ? mm_master_table->block_size : 1;
    if (block < 1) block = 1;
    const mm_size_record &s = c->qu_log_size;
    int32_t blocks = s.blocks + s.bytes / block + (s.bytes % block != 0 ? 1 : 0);
    if (c->qu_entry_info.message_info.bc > blocks) blocks = c->qu_entry_info.message_info.bc;
    if (blocks <= 0) blocks = c->qu_block_estimate;
    return blocks;
}

mm_context *qu_notice_start(qu_context *c) {
    mm_context *m = nullptr;
    if (mmc_sbinit(&m) != RP_OK || m == nullptr) {
        qu_trace("  NOTARY message write start failed.\n");
        return nullptr;
    }
    vstring envid = c->qu_envelope_id;
    if (mmc_winit(m, c->qu_log_channel, &c->qu_return_address, &envid) != RP_OK) {
        qu_trace("  NOTARY message write start failed.\n");
        mmc_sbend(&m);
        return nullptr;
    }
    return m;
}

bool qu_notice_add(qu_context *c, mm_context *m, const log_entry_type *e, const segstring &to,
                   mm_action_types action, mm_status_value status, const char *comment,
                   const segstring &diag) {
    // Address types are 40-character blank-padded fields.
    static const char no_type[MM_ADR_TYPE + 1] = "                                        ";
    static const char rfc822_type[MM_ADR_TYPE + 1] = "rfc822                                  ";
    vstring from = c->qu_return_address;
    vstring orig{}, adr{}, code{}, text{};
    original_recipient(&orig, e);
    segcopystring(&adr, &to);
    segcopystring(&code, &diag);
    // The log entry's diagnostic is the remote MTA, a blank and the typed reply ("dns;mx
    // (banner) smtp;250 2.1.5 Ok"). The notice names the remote MTA in a field of its own, and
    // its diagnostic field must start with the type of the code that follows: the reply alone.
    const vstring &remote = c->qu_remote_mta;
    if (remote.length > 0 && code.length > remote.length && code.body[remote.length] == ' ' &&
        std::memcmp(code.body, remote.body, static_cast<size_t>(remote.length)) == 0) {
        const int32_t skip = remote.length + 1;
        std::memmove(code.body, code.body + skip, static_cast<size_t>(code.length - skip));
        code.length -= skip;
    }
    orve::cs_sets(&text, comment);
    return mmc_wnadr(m, &from, no_type, &orig, rfc822_type, &adr, action, 1, status, &text,
                     &c->qu_remote_mta, &code, nullptr, nullptr, nullptr, nullptr,
                     QU_NOTICE_RECEIPTS) == RP_OK;
}

void qu_notice_finish(qu_context *c, mm_context **m, bool accepted) {
    bool done = false;
    if (accepted && mmc_waend(*m) == RP_OK && mmc_wall(*m, c, quci_rtxt) == RP_OK) {
        mmc_wtend(*m);
        done = true;
    }
    if (!done) mmc_wkill(*m);
    mmc_sbend(m);
}

} // namespace orve

rp_replyval quc_rend(qu_context *c) {
    std::unique_ptr<he_line_buffer *[]> header;
    if (c->qu_entry_info.filename.length <= 0) {
        qu_trace("  Deleting any pending log entries.\n");
        orve::qu_discard_entries(c);
    } else {
        if (c->qu_logging && c->qu_log_chanptr != nullptr &&
            (c->qu_log_chanptr->logheader & LOGHEADER_AFTER_RECORDS) != 0) {
            const mm_size_record saved = c->qu_log_size;
            if (quc_rbtxt(c) == RP_OK) {
                header = std::make_unique<he_line_buffer *[]>(HE_HEADER_ENTRIES);
                he_init_header(header.get());
                quc_rheader(c, header.get());
                mm_size_record &s = c->qu_log_size;
                s.bytes = s.bytes > saved.bytes ? s.bytes : saved.bytes;
                s.blocks = s.blocks > saved.blocks ? s.blocks : saved.blocks;
                s.lines = s.lines > saved.lines ? s.lines : saved.lines;
            }
        }
        bool owed = false;
        for (const log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next)
            if (e->action == ACTION_SUCCESS_PENDING) owed = true;
        if (c->qu_handle_notary > 0 && owed && quc_rbtxt(c) == RP_OK) {
            qu_trace("  Handling success notifications.\n");
            send_success_notices(c);
        }
        if (!save_copy(c)) close_file(c, true);
        os_qu_delete_outbound(&c->qu_entry_info.filename);
        qu_trace(" Making log file entries.\n");
        vstring stamp{};
        log_make_entries(&c->qu_log_entries, &c->qu_log_vstrings, header.get(),
                         orve::qu_logged_blocks(c), c->qu_sensitivity, &stamp, &c->qu_message_id,
                         &c->qu_entry_info.filename, &c->qu_entry_info.username,
                         &c->qu_destination_system, &c->qu_log_misc, c->qu_logging);
        c->qu_entry_info.filename.length = 0;
    }
    if (header != nullptr) he_dispose_header(header.get());
    c->qu_entry_info.message_info.bc = 0;
    c->qu_backoff_override = -1;
    return RP_OK;
}

rp_replyval qu_rend() {
    if (qu_context_default == nullptr) return RP_OK;
    return quc_rend(qu_context_default);
}
