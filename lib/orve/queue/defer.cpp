/* defer.cpp - keeping an open message for a later attempt: the dispositions logged as
 * deferred, first-attempt deferral notices, an attempt record appended to the file, the
 * attempt counted in the file's name and the queue-cache entry rescheduled (or dropped for a
 * held message); or the file closed unchanged and handed back to the job controller.
 *
 * Functions: quc_rkill/qu_rkill, quc_wreason/qu_wreason.
 *
 * Status: quc_rkill 201 for a null context, else 9; quc_wreason 9. Failures to append, rename
 * or update the cache are not reported: a failed rename keeps the old name, and the cache is
 * then told the unchanged name. Notice failures abandon only the notice.
 *
 * Attempt record (CR LF-ended lines, at most 4096 bytes): the RFC 822 date-time; the reason text
 * when there is one; the reason boundary. quc_rkill's reason text gathers the diagnostics of
 * the deferred entries after "Temporary delivery failure, reason(s): ", joined by ",", LF and
 * a blank; quc_wreason's is the caller's, whose characters (controls as blanks, at most 256
 * added) also extend each deferred entry's diagnostic.
 *
 * First-deferral notices name the reply that deferred the recipient, not the extended log
 * diagnostic (which may start with the RCPT reply that accepted it): the entry's own failure
 * reply, else the typed failure reply in the caller's reason, else that reason. The status is
 * the reply's enhanced code (in class 4), else 4.0.0.
 */
#include "queue/qu_reader.h"

#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/filemap.h"
#include "os/osfile.h"
#include "os/ostime.h"
#include "os/queuecache.h"
#include "os/queuename.h"
#include "net/jbc.h"
#include "submit/backoff.h"

#include <orve/os_environment.h>

#include <cstring>

using orve::qu_trace;

namespace {

constexpr int32_t QU_CACHE_MODE_JBC = 2;
constexpr char REASON_LEAD[] = "Temporary delivery failure, reason(s): ";
constexpr char REASON_JOIN[] = ",\n ";
constexpr char FIRST_DEFERRAL_COMMENT[] = "Temporary failure on first message delivery attempt";
constexpr char ACTION_DEFERRED = 'Q';
// Letters (in upper case) of entries that the deferral marks.
constexpr char DEFERRABLE[] = "ZRQD";
// First-time notices are due from this value of qu_process_first.
constexpr int32_t FIRST_NOTICES_DUE = 2;
// Most characters a deferral adds to an entry's diagnostic, and its whole length.
constexpr int32_t DIAG_ADD_MAX = 256;
constexpr int32_t DIAG_MAX = 256;

bool deferrable(char action) {
    const char up = static_cast<char>(upper_case(static_cast<unsigned char>(action)));
    return up != '\0' && std::strchr(DEFERRABLE, up) != nullptr;
}

// Extends a diagnostic by the caller's reason: a blank first when it was not empty, every byte
// of 32 or below as a blank.
void extend_diag(qu_context *c, log_entry_type *e, const bigvstring &why) {
    vstring d{};
    segcopystring(&d, &e->diag);
    int32_t added = 0;
    if (d.length > 0 && d.length < DIAG_MAX) {
        orve::cs_catchar(&d, ' ');
        added++;
    }
    for (int32_t i = 0; i < why.length && added < DIAG_ADD_MAX && d.length < DIAG_MAX; i++, added++) {
        const auto ch = static_cast<unsigned char>(why.body[i]);
        orve::cs_catchar(&d, ch <= ' ' ? ' ' : static_cast<char>(ch));
    }
    copysegstring(&e->diag, &c->qu_log_vstrings, &d);
}

// The class digit of a typed reply at the start of s[0..n) (a diagnostic type such as "smtp",
// ";" and a three-digit reply code ended by a blank or the end), else 0.
char reply_class(const char *s, int32_t n) {
    auto type_char = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    };
    int32_t i = 0;
    while (i < n && type_char(s[i])) i++;
    if (i == 0 || i + 4 > n || s[i] != ';') return 0;
    const char *code = s + i + 1;
    for (int k = 0; k < 3; k++)
        if (code[k] < '0' || code[k] > '9') return 0;
    if (i + 4 < n && code[3] != ' ') return 0;
    return code[0];
}

bool failure_class(char cls) { return cls == '4' || cls == '5'; }

// What a first-deferral notice says deferred a recipient: the reply (a typed diagnostic code,
// or the caller's words when no reply was the cause) and the status it gives.
struct deferral_cause {
    vstring diag{};
    mm_status_value status{4, 0, 0};
};

// The status of a deferral by the typed reply: its enhanced code after the reply code, in class
// 4 (a 5xx reply that this system keeps trying, such as a 552, keeps its subject and detail).
mm_status_value deferral_status(const vstring &reply) {
    mm_status_value v{4, 0, 0};
    const char *semi = static_cast<const char *>(std::memchr(reply.body, ';', static_cast<size_t>(reply.length)));
    if (semi == nullptr) return v;
    const int32_t at = static_cast<int32_t>(semi - reply.body) + 5; // ";", the code and a blank
    if (at >= reply.length || reply.body[at] != reply.body[at - 4]) return v; // classes differ
    vstring enhanced{};
    orve::cs_set(&enhanced, reply.body + at, reply.length - at);
    mm_status_value read{};
    if (mm_status_string_to_value(&read, &enhanced)) v = mm_status_value{4, read.subject, read.detail};
    return v;
}

// The entry's own reply is the cause when it is a failure (the RCPT reply of a recipient
// deferred there, logged after the remote MTA); else the typed failure reply in the caller's
// reason (a reply to DATA or to the end of the message, after the words that explain it);
// else the caller's reason itself. A success reply is never given as the cause: without a
// reason from the caller such an entry's notice has no diagnostic code.
deferral_cause cause_of(const qu_context *c, const segstring &own, const bigvstring *why) {
    deferral_cause out{};
    vstring d{};
    segcopystring(&d, &own);
    const vstring &remote = c->qu_remote_mta;
    int32_t skip = 0;
    if (remote.length > 0 && d.length > remote.length && d.body[remote.length] == ' ' &&
        std::memcmp(d.body, remote.body, static_cast<size_t>(remote.length)) == 0)
        skip = remote.length + 1;
    const char own_class = reply_class(d.body + skip, d.length - skip);
    if (failure_class(own_class)) {
        out.diag = d; // the notice names the remote MTA in a field of its own
        vstring reply{};
        orve::cs_set(&reply, d.body + skip, d.length - skip);
        out.status = deferral_status(reply);
        return out;
    }
    if (why == nullptr || why->length <= 0) {
        if (own_class == 0) out.diag = d;
        return out;
    }
    const int32_t n = why->length;
    for (int32_t i = 0; i < n; i++) {
        if (i > 0 && why->body[i - 1] != ' ' && why->body[i - 1] != '\n') continue;
        int32_t end = i;
        while (end < n && why->body[end] != '\n' && why->body[end] != '\r') end++;
        if (!failure_class(reply_class(why->body + i, end - i))) continue;
        orve::cs_set(&out.diag, why->body + i, end - i < DIAG_MAX ? end - i : DIAG_MAX);
        out.status = deferral_status(out.diag);
        return out;
    }
    for (int32_t i = 0; i < n && out.diag.length < DIAG_MAX; i++) {
        const auto ch = static_cast<unsigned char>(why->body[i]);
        orve::cs_catchar(&out.diag, ch <= ' ' ? ' ' : static_cast<char>(ch));
    }
    while (out.diag.length > 0 && out.diag.body[out.diag.length - 1] == ' ') out.diag.length--;
    return out;
}

// Marks the deferred entries, sends the notices due and writes the log records. `why` is the
// caller's reason (quc_wreason) or null (quc_rkill, which gathers `reasons`).
void mark_and_log(qu_context *c, const bigvstring *why, bigvstring *reasons) {
    mm_context *m = nullptr;
    if (c->qu_process_first >= FIRST_NOTICES_DUE) {
        qu_trace("  Handling first-time deferral notifications.\n");
        if (quc_rbtxt(c) == RP_OK) m = orve::qu_notice_start(c);
    }
    bool accepted = false;
    bool first_reason = true;
    for (log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next) {
        if (!deferrable(e->action)) continue;
        const bool notice = m != nullptr && (e->delivery_receipts & QU_RECEIPT_FIRST_DEFERRAL) != 0;
        deferral_cause cause{};
        if (notice) cause = cause_of(c, e->diag, why);
        if (why == nullptr) {
            e->action = ACTION_DEFERRED;
            if (e->diag.length > 0) {
                const char *join = first_reason ? REASON_LEAD : REASON_JOIN;
                orve::cs_append(reasons, join, static_cast<int32_t>(std::strlen(join)));
                vstring d{};
                segcopystring(&d, &e->diag);
                orve::cs_append(reasons, d.body, d.length);
                first_reason = false;
            }
        } else {
            extend_diag(c, e, *why);
            e->action = ACTION_DEFERRED;
        }
        if (notice) {
            segstring diag{};
            copysegstring(&diag, &c->qu_log_vstrings, &cause.diag);
            if (orve::qu_notice_add(c, m, e, e->dest, mm_action_deferred, cause.status, FIRST_DEFERRAL_COMMENT,
                                    diag))
                accepted = true;
        }
    }
    if (m != nullptr) {
        qu_trace(accepted ? "  Deferral notification sent.\n" : "  Deferral notification send failed.\n");
        orve::qu_notice_finish(c, &m, accepted);
    }
    vstring stamp{};
    log_make_entries(&c->qu_log_entries, &c->qu_log_vstrings, nullptr, orve::qu_logged_blocks(c),
                     c->qu_sensitivity, &stamp, &c->qu_message_id, &c->qu_entry_info.filename,
                     &c->qu_entry_info.username, &c->qu_destination_system, &c->qu_log_misc,
                     c->qu_logging);
}

void close_file(qu_context *c) {
    if (c->qu_file_type <= 0) return;
    qu_trace("  Closing message file.\n");
    if (c->qu_file_type == qu_type_stream) {
        if (c->qu_msgfile != nullptr) os_close_file(c->qu_msgfile);
    } else if (c->qu_map_handle != nullptr) {
        int err = 0;
        os_unmap_file(&c->qu_map_handle, false, true, &err);
    }
    orve::qu_forget_file(c);
}

// Appends the attempt record, counts the attempt in the name, closes the file and reschedules
// (or, held, drops) its cache entry.
void defer_file(qu_context *c, const bigvstring &reason, bool hold) {
    if (c->qu_message_boundary_string.length <= 0) {
        vstring &b = c->qu_message_boundary_string;
        std::memset(b.body, 0x01, QU_SHORT_BOUNDARY_LEN);
        b.length = QU_SHORT_BOUNDARY_LEN;
        c->qu_reason_boundary_string = b;
    }
    qu_trace("  Adding delivery attempt information.\n");
    vstring date{};
    os_catdatetime(&date);
    hugevstring record{};
    orve::cs_append(&record, date.body, date.length);
    orve::cs_append(&record, "\r\n", 2);
    // The reason's lines end in CR LF like every other line of the file, whatever the caller
    // ended them with.
    int32_t start = 0;
    while (start < reason.length) {
        const void *lf = std::memchr(reason.body + start, '\n', static_cast<size_t>(reason.length - start));
        const int32_t end = lf != nullptr ? static_cast<int32_t>(static_cast<const char *>(lf) - reason.body)
                                          : reason.length;
        int32_t len = end - start;
        if (len > 0 && reason.body[start + len - 1] == '\r') --len;
        orve::cs_append(&record, reason.body + start, len);
        orve::cs_append(&record, "\r\n", 2);
        start = end + 1;
    }
    orve::cs_append(&record, c->qu_reason_boundary_string.body, c->qu_reason_boundary_string.length);
    orve::cs_append(&record, "\r\n", 2);
    if (c->qu_file_type == qu_type_stream)
        extendhugevstring(c->qu_msgfile, &c->qu_entry_info.filename, &record);
    else if (c->qu_map_handle != nullptr)
        os_map_extend(&c->qu_map_handle, &record);
    qu_trace("  Incrementing retry count in filename.\n");
    vstring renamed = c->qu_entry_info.filename;
    os_increment_filename(&renamed, true, hold);
    close_file(c);
    qu_trace("  Updating queue cache.\n");
    if (hold) {
        os_qu_delete_outbound(&c->qu_entry_info.filename);
        return;
    }
    const int backoff = c->qu_backoff_override >= 0
                            ? c->qu_backoff_override
                            : static_cast<int>(mm_determine_backoff(
                                  c->qu_retries + 1, c->qu_log_misc.priority, c->qu_log_chanptr));
    os_qu_change_outbound(c->qu_cache_context, &c->qu_entry_info.filename, &renamed, -1, -1,
                          backoff, nullptr);
}

// Both endings: `why` null for quc_rkill with its flag bits, else quc_wreason.
rp_replyval end_kept(qu_context *c, int32_t increment, const bigvstring *why) {
    if (c->qu_entry_info.filename.length <= 0) {
        orve::qu_discard_entries(c);
        c->qu_entry_info.message_info.bc = 0;
        c->qu_backoff_override = -1;
        return RP_OK;
    }
    vstring orig{}, addr{};
    while (quc_radr(c, &orig, &addr) < QU_NONE_SELECTED) {
    }
    bigvstring reasons{};
    const bool log = why != nullptr || (increment & QU_KILL_LOG) != 0;
    if (log && c->qu_log_entries != nullptr)
        mark_and_log(c, why, &reasons);
    else
        orve::qu_discard_entries(c);
    if (why != nullptr || (increment & QU_KILL_DEFER) != 0) {
        defer_file(c, why != nullptr ? *why : reasons,
                   why == nullptr && (increment & QU_KILL_HOLD) != 0);
    } else {
        close_file(c);
        if ((increment & QU_KILL_NO_RELEASE) == 0 && os_environment.queue_cache_mode == QU_CACHE_MODE_JBC)
            FAT_ReleaseMessage(c->qu_entry_info.filename.body, c->qu_entry_info.filename.length);
    }
    c->qu_entry_info.filename.length = 0;
    c->qu_entry_info.message_info.bc = 0;
    c->qu_backoff_override = -1;
    return RP_OK;
}

} // namespace

rp_replyval quc_rkill(qu_context *context, int32_t increment) {
    if (context == nullptr) return QU_FAILURE;
    return end_kept(context, increment, nullptr);
}
rp_replyval qu_rkill(int32_t increment) { return quc_rkill(qu_context_default, increment); }

rp_replyval quc_wreason(qu_context *context, const bigvstring *why) {
    if (context == nullptr) return QU_FAILURE;
    static const bigvstring none{};
    return end_kept(context, 0, why != nullptr ? why : &none);
}
rp_replyval qu_wreason(const bigvstring *why) { return quc_wreason(qu_context_default, why); }
