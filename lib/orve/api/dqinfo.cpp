/* dqinfo.cpp - the calls that read the message open on a dequeue handle: recipients, their
 * notification flags, envelope values, text lines and stored failure reasons; and the small
 * calls of the family (rewind, back-off override, the reading context, new queue file names).
 *
 * Holds: QOVAgetRecipient, QOVAgetRecipientIntermediate, QOVAgetIntermediateTo,
 * QOVAgetEnvelopeId, QOVAgetMessageId, QOVAgetDeliveryFlags, QOVAgetRecipientFlags,
 * QOVAgetNotary, QOVAgetAuthInfo, QOVAgetDeliverBy, QOVAgetMessageHandle, QOVAreadLine,
 * QOVAreadText, QOVAreadFailureLog, QOVArewindMessage, QOVAdequeueBackoffOverride,
 * QOVAdequeueGetContext, QOVAgetQueueFilename, with underscore forms where they exist.
 *
 * Status codes: ORVE__BADCONTEXT for a null handle or a record without a reading context (and
 * QOVAgetAuthInfo for a record smaller than QOVA_auth_info); ORVE__NO for the flag calls before
 * any recipient was read; ORVE__EOF at the end of the list, the text or the reasons;
 * ORVE__STRTRU for cut output (the read stands).
 *
 * Reading a recipient's flags takes over its success notice: a pending log letter 'd' becomes
 * 'D', so the end of the message sends none for it.
 */
#include "api/apistrings.h"
#include "api/outcomes.h"
#include "api/state.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "os/queuename.h"
#include "queue/qu_reader.h"

#include <orve/qova.h>

#include <cstring>

namespace {

// Notification bits the public calls show, and the one added when no choice was stored.
constexpr int32_t PUBLIC_FLAGS = 1 | 2 | 4 | 8 | 16 | 32 | 64;
constexpr int32_t NOTIFY_FAILURE = 4, NOTIFY_NEVER = 64;
// Pending log letters: a success notice is owed, and taken over by the caller.
constexpr char LETTER_NOTICE_OWED = 'd', LETTER_NOTICE_TAKEN = 'D';
// Longest authenticated sender copied out.
constexpr int32_t AUTH_USERNAME_MAX = 256;
// Text of a quota that was not given.
constexpr char NO_QUOTA[] = "-3";

qu_context *context_of(const QOVA_dq *dq) {
    const auto *r = dq != nullptr ? static_cast<const api_qu_context *>(dq->really_is_void) : nullptr;
    return r != nullptr ? r->qova_dq_context : nullptr;
}

template <class F> int32_t with_context(const QOVA_dq *dq, F &&body) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        qu_context *c = context_of(dq);
        return c == nullptr ? ORVE__BADCONTEXT : body(c);
    });
}

// A 'd' of the newest pending entry becomes 'D'.
void take_over_notice(qu_context *c) {
    log_entry_type *newest = c->qu_log_entries->last;
    if (newest != nullptr && newest->action == LETTER_NOTICE_OWED) newest->action = LETTER_NOTICE_TAKEN;
}

int32_t public_flags(int32_t stored) {
    int32_t flags = stored & PUBLIC_FLAGS;
    if ((flags & (NOTIFY_NEVER | NOTIFY_FAILURE)) == 0) flags |= NOTIFY_FAILURE;
    return flags;
}

int32_t recipient_flags(qu_context *c, int32_t *flags) {
    *flags = 0;
    if (c->qu_log_entries == nullptr) return ORVE__NO;
    *flags = public_flags(c->qu_delivery_receipts);
    take_over_notice(c);
    return ORVE__OK;
}

int32_t notary(qu_context *c, int32_t *delivery_receipts) {
    if (c->qu_log_entries == nullptr) return ORVE__NO;
    *delivery_receipts = c->qu_delivery_receipts;
    take_over_notice(c);
    return ORVE__OK;
}

// Output of a line: the bigvstring, optionally without its last character.
int32_t line_out(const bigvstring *line, char *dest, int32_t *len) {
    return bigvstring_tostring(line, dest, len);
}
int32_t line_out(const bigvstring *line, const api_descriptor *dest, uint16_t *len) {
    return bigvstring_todesc(line, dest, len);
}
int32_t vs_out(const vstring *v, char *dest, int32_t *len) { return vstring_tostring(v, dest, len); }
int32_t vs_out(const vstring *v, const api_descriptor *dest, uint16_t *len) {
    return vstring_todesc(v, dest, len);
}

template <class D, class L> int32_t read_line(qu_context *c, D dest, L *len, bool strip) {
    bigvstring line;
    line.length = 0;
    const rp_replyval reply = quc_rtxt(c, &line);
    if (reply != 9) return reply == 139 ? ORVE__EOF : rpvaluetoerror(reply);
    if (strip && line.length > 0) --line.length;
    return line_out(&line, dest, len);
}

template <class D, class L> int32_t read_failure(qu_context *c, D date, L *date_len, D line, L *line_len) {
    vstring when;
    bigvstring why;
    when.length = why.length = 0;
    const rp_replyval reply = quc_rreason(c, &when, &why);
    if (reply == 139) return ORVE__EOF;
    if (reply != 9) return ORVE__NO;
    if (why.length > 0) --why.length;
    int32_t status = vs_out(&when, date, date_len);
    const int32_t second = line_out(&why, line, line_len);
    if (second != ORVE__OK) status = second;
    return status;
}

template <class D, class L> int32_t get_recipient(qu_context *c, D adr, L *adr_len, D orig, L *orig_len, bool orig_given) {
    vstring o, a;
    o.length = a.length = 0;
    const rp_replyval reply = quc_radr(c, &o, &a);
    if (reply == 139) return ORVE__EOF;
    if (reply != 96 && reply != 97) return reply == 138 ? ORVE__EOF : ORVE__NO;
    int32_t status = vs_out(&a, adr, adr_len);
    if (orig_given) {
        const int32_t second = vs_out(&o, orig, orig_len);
        if (second != ORVE__OK) status = second;
    }
    return status;
}

int32_t queue_filename(const char *chan_in, bool chan_given, ch_chancode chan, char *filename,
                       int32_t *filename_len, const api_descriptor *desc, uint16_t *desc_len,
                       bool spool) {
    (void)chan_in;
    if (!chan_given || chan[0] == ' ') {
        if (our_channel(chan) == 0) return ORVE__NOCHANNEL;
    }
    int32_t subdir = -1, chanpos = 0;
    vstring name;
    name.length = 0;
    os_create_filename(chan, &subdir, 1, &name, &chanpos, spool);
    if (name.length == 0) return ORVE__STRTRUERR; // the queue directory is too long to name
    for (int32_t i = name.length - 1; i >= 0; --i)
        if (name.body[i] == '.') {
            name.length = i;
            break;
        }
    return desc != nullptr ? vstring_todesc(&name, desc, desc_len)
                           : vstring_tostring(&name, filename, filename_len);
}

} // namespace

extern "C" {

int32_t QOVAgetRecipient(QOVA_dq *dq_context, char *address, int32_t *address_len,
                         char *orig_address, int32_t *orig_address_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return get_recipient(c, address, address_len, orig_address, orig_address_len,
                             orig_address != nullptr && orig_address_len != nullptr);
    });
}
int32_t QOVA_get_recipient(QOVA_dq *dq_context, const api_descriptor *address,
                           uint16_t *address_len, const api_descriptor *orig_address,
                           uint16_t *orig_address_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return get_recipient(c, address, address_len, orig_address, orig_address_len,
                             orig_address != nullptr && orig_address_len != nullptr);
    });
}

int32_t QOVAgetRecipientIntermediate(QOVA_dq *dq_context, char *inter_address, int32_t *inter_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return vstring_tostring(&c->qu_intermediate_address, inter_address, inter_len);
    });
}
int32_t QOVAgetIntermediateTo(QOVA_dq *dq_context, char *env_to, int32_t *env_to_len) {
    return QOVAgetRecipientIntermediate(dq_context, env_to, env_to_len);
}

int32_t QOVAgetEnvelopeId(QOVA_dq *dq_context, char *env_id, int32_t *env_id_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return vstring_tostring(&c->qu_envelope_id, env_id, env_id_len);
    });
}
int32_t QOVA_get_envelope_id(QOVA_dq *dq_context, const api_descriptor *env_id, uint16_t *env_id_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return vstring_todesc(&c->qu_envelope_id, env_id, env_id_len);
    });
}
int32_t QOVAgetMessageId(QOVA_dq *dq_context, char *msg_id, int32_t *msg_id_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return vstring_tostring(&c->qu_message_id, msg_id, msg_id_len);
    });
}
int32_t QOVA_get_message_id(QOVA_dq *dq_context, const api_descriptor *msg_id, uint16_t *msg_id_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return vstring_todesc(&c->qu_message_id, msg_id, msg_id_len);
    });
}

int32_t QOVAgetDeliveryFlags(QOVA_dq *dq_context, int32_t *delivery_flags) {
    return with_context(dq_context, [&](qu_context *c) {
        *delivery_flags = c->qu_delivery_flags;
        return ORVE__OK;
    });
}

int32_t QOVAgetRecipientFlags(QOVA_dq *dq_context, int32_t *flags) {
    return with_context(dq_context, [&](qu_context *c) { return recipient_flags(c, flags); });
}
int32_t QOVA_get_recipient_flags(QOVA_dq *dq_context, int32_t *flags) {
    return QOVAgetRecipientFlags(dq_context, flags);
}
int32_t QOVAgetNotary(QOVA_dq *dq_context, int32_t *delivery_receipts) {
    return with_context(dq_context, [&](qu_context *c) { return notary(c, delivery_receipts); });
}
int32_t QOVA_get_notary(QOVA_dq *dq_context, int32_t *delivery_receipts) {
    return QOVAgetNotary(dq_context, delivery_receipts);
}

int32_t QOVAgetAuthInfo(QOVA_dq *dq_context, QOVA_auth_info *ainfo, int32_t ainfo_size) {
    if (ainfo == nullptr || ainfo_size < static_cast<int32_t>(sizeof(QOVA_auth_info)))
        return ORVE__BADCONTEXT;
    return with_context(dq_context, [&](qu_context *c) {
        int32_t n = c->qu_source_auth.length;
        if (n < 0) n = 0;
        if (n > AUTH_USERNAME_MAX) n = AUTH_USERNAME_MAX;
        std::memcpy(ainfo->username, c->qu_source_auth.body, static_cast<size_t>(n));
        ainfo->username[n] = '\0';
        ainfo->username_len = n;
        return ORVE__OK;
    });
}

int32_t QOVAgetDeliverBy(QOVA_dq *dq_context, QOVA_deliver_by_t *dbinfo) {
    if (dbinfo == nullptr) return ORVE__BADCONTEXT;
    return with_context(dq_context, [&](qu_context *c) {
        std::memset(dbinfo, 0, sizeof *dbinfo);
        if (c->qu_deliver_by.by_mode != ' ') dbinfo->by_mode = c->qu_deliver_by.by_mode;
        if (c->qu_deliver_by.by_trace != ' ') dbinfo->by_trace = c->qu_deliver_by.by_trace;
        return ORVE__OK;
    });
}

int32_t QOVAgetMessageHandle(QOVA_dq *dq_context, const char **handle, int32_t *len) {
    return with_context(dq_context, [&](qu_context *c) {
        const rp_replyval reply = quc_rptr(c, handle, len);
        if (reply == 9) return ORVE__OK;
        if (reply == QU_NO_BOUNDARY) return ORVE__EOF;
        *handle = nullptr;
        *len = 0;
        return ORVE__NO;
    });
}

int32_t QOVAreadLine(QOVA_dq *dq_context, char *line, int32_t *line_len) {
    return with_context(dq_context, [&](qu_context *c) { return read_line(c, line, line_len, true); });
}
int32_t QOVA_read_line(QOVA_dq *dq_context, const api_descriptor *line, uint16_t *line_len) {
    return with_context(dq_context, [&](qu_context *c) { return read_line(c, line, line_len, true); });
}
int32_t QOVAreadText(QOVA_dq *dq_context, char *line, int32_t *line_len) {
    return with_context(dq_context, [&](qu_context *c) { return read_line(c, line, line_len, false); });
}
int32_t QOVA_read_text(QOVA_dq *dq_context, const api_descriptor *line, uint16_t *line_len) {
    return with_context(dq_context, [&](qu_context *c) { return read_line(c, line, line_len, false); });
}

int32_t QOVAreadFailureLog(QOVA_dq *dq_context, char *date, int32_t *date_len, char *line,
                           int32_t *line_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return read_failure(c, date, date_len, line, line_len);
    });
}
int32_t QOVA_read_failure_log(QOVA_dq *dq_context, const api_descriptor *date, uint16_t *date_len,
                              const api_descriptor *line, uint16_t *line_len) {
    return with_context(dq_context, [&](qu_context *c) {
        return read_failure(c, date, date_len, line, line_len);
    });
}

int32_t QOVAdequeueGetDirectoryInfo(QOVA_dq *dq_context, char *disk_quota, char *message_quota,
                                    char *addflag, void *spare2, void *spare3) {
    (void)spare2;
    (void)spare3;
    return with_context(dq_context, [&](qu_context *c) {
        auto quota = [](const shortvstring &q, char *out) {
            if (out == nullptr) return;
            if (q.length <= 0) {
                std::memcpy(out, NO_QUOTA, sizeof NO_QUOTA);
                return;
            }
            std::memcpy(out, q.body, static_cast<size_t>(q.length));
            out[q.length] = '\0';
        };
        quota(c->qu_disk_quota, disk_quota);
        quota(c->qu_message_quota, message_quota);
        if (addflag != nullptr) {
            const int32_t n = c->qu_addflag.length > 0 ? c->qu_addflag.length : 0;
            std::memcpy(addflag, c->qu_addflag.body, static_cast<size_t>(n));
            addflag[n] = '\0';
        }
        return ORVE__OK;
    });
}

int32_t QOVArewindMessage(QOVA_dq *dq_context) {
    return with_context(dq_context, [&](qu_context *c) { return rpvaluetoerror(quc_rbtxt(c)); });
}
int32_t QOVA_rewind_message(QOVA_dq *dq_context) { return QOVArewindMessage(dq_context); }

int32_t QOVAdequeueBackoffOverride(QOVA_dq *dq_context, int32_t backoff) {
    return with_context(dq_context, [&](qu_context *c) {
        c->qu_backoff_override = backoff;
        return ORVE__OK;
    });
}

void *QOVAdequeueGetContext(QOVA_dq dq_context) {
    const auto *r = static_cast<const api_qu_context *>(dq_context.really_is_void);
    return r != nullptr ? r->qova_dq_context : nullptr;
}

int32_t QOVAgetQueueFilename(const char *channel, int32_t channel_len, char *filename,
                             int32_t *filename_len, int32_t spool) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        ch_chancode chan;
        const int32_t status = promote_strtru(string_tochancode(channel, channel_len, chan));
        if (status != ORVE__OK) return status;
        return queue_filename(channel, channel_len >= 1, chan, filename, filename_len, nullptr,
                              nullptr, spool != 0);
    });
}
int32_t QOVA_get_queue_filename(const api_descriptor *channel, const api_descriptor *filename,
                                uint16_t *filename_len, int32_t spool) {
    return orve::guarded<int32_t>(ORVE__FATERRLIB, [&] {
        char *p;
        int32_t status = check_descriptor(filename, &p, filename_len);
        if (status != ORVE__OK) return status;
        ch_chancode chan;
        status = promote_strtru(desc_tochancode(channel, chan));
        if (status != ORVE__OK) return status;
        return queue_filename(nullptr, true, chan, nullptr, nullptr, filename, filename_len,
                              spool != 0);
    });
}

} // extern "C"
