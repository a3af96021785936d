/* msgfile.cpp - taking a message in two steps: name the next file of the channel's queue walk
 * without opening it (QOVAgetMessageFile), then open a named file on the handle's reading
 * context (QOVAgetMessageAccess). Together they open what QOVAgetMessage would.
 *
 * Status codes: ORVE__NO while no dequeue was started with a handle (state bit quc clear);
 * ORVE__BADCONTEXT for a null handle or a record without a reading context; ORVE__NOCHANNEL
 * when the program's own channel is not defined (the walk cannot be set up); ORVE__EOF after
 * the last file; ORVE__STRTRUERR for a file name that does not fit the caller's buffer or the
 * 256 characters of a path; ORVE__AGN when the job controller reports the file busy, ORVE__NO
 * for any other unexpected reservation answer; the opening's failure converted (a path
 * outside the queue or with a "." or ".." component is not opened, and nothing is deleted).
 */
#include "api/msgfile.h"

#include "api/apistrings.h"
#include "api/outcomes.h"
#include "api/state.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "core/vstring.h"
#include "os/queuecache.h"
#include "net/jbc.h"
#include "queue/qu_reader.h"
#include "rewrite/hostlookup.h"

#include <orve/os_environment.h>
#include <orve/qova.h>

#include <cstring>

namespace {

constexpr int32_t JBC_CACHE_MODE = 2;

api_qu_context *record_of(const QOVA_dq *dq) {
    return dq != nullptr ? static_cast<api_qu_context *>(dq->really_is_void) : nullptr;
}

// Opens the walk of the program's own channel on the context.
int32_t open_walk(qu_context *c) {
    ch_chancode own;
    std::memset(own, ' ', sizeof own);
    if (our_channel(own) == 0) return ORVE__NOCHANNEL;
    const mm_channel *chan = mm_lookup_channel(own);
    if (chan == nullptr) return ORVE__NOCHANNEL;
    char user[OS_QC_USERNAME_LEN + 1];
    std::memset(user, ' ', OS_QC_USERNAME_LEN);
    std::memcpy(user, chan->user, sizeof chan->user);
    user[OS_QC_USERNAME_LEN] = '\0';
    const bigvstring no_hold{};
    std::memcpy(c->qu_cache_channel, own, sizeof own);
    os_qu_init_outbound(&c->qu_cache_context, own, user, chan->service_all != 0, chan->deferred != 0,
                        false, chan->maxfiles, mm_master_table->cache_magic, &no_hold);
    return ORVE__OK;
}

int32_t get_message_file(QOVA_dq *dq, char *filename, int32_t *filename_len, int32_t *size) {
    if (!has_state(qova_state_quc)) return ORVE__NO;
    api_qu_context *r = record_of(dq);
    if (r == nullptr || r->qova_dq_context == nullptr) return ORVE__BADCONTEXT;
    qu_context *c = r->qova_dq_context;
    if (c->qu_cache_context == nullptr) {
        const int32_t status = open_walk(c);
        if (status != ORVE__OK) return status;
        if (c->qu_cache_context == nullptr) return ORVE__EOF;
    }
    qu_message_queue_entry &e = c->qu_entry_info;
    vstring name;
    name.length = 0;
    const int32_t got = os_qu_get_outbound(&c->qu_cache_context, &name, &e.username, &e.recipient_system,
                                           &e.creation, &e.expiry, &e.deferred, &e.last_try,
                                           &e.recipient_count, &e.priority, nullptr, &e.message_info);
    if (got >= 128) return ORVE__EOF;
    if (size != nullptr) *size = 0;
    return promote_strtru(vstring_tostring(&name, filename, filename_len));
}

} // namespace

int32_t api_reserve_file(const vstring *file) {
    if (os_environment.queue_cache_mode != JBC_CACHE_MODE) return ORVE__OK;
    FAT_QueueType_t qt = static_cast<FAT_QueueType_t>(0);
    int subdir = 0, recipients = 0, ownerlen = 0, priority = 0, bytes = 0;
    char owner[OS_QC_JBC_TEXT_MAX + 1];
    os_system_time creation = 0, last_try = 0, due = 0, expiry = 0;
    const int answer = FAT_ReserveMessage(file->body, file->length, &qt, &subdir, &recipients, owner,
                                          &ownerlen, OS_QC_JBC_TEXT_MAX, &priority, &bytes, &creation,
                                          &last_try, &due, &expiry);
    if (answer != ORVE__OK && answer != ORVE__NOCHANNEL && answer != ORVE__NET && answer != ORVE__EOF)
        return ORVE__NO;
    if (qt == FAT_BUSY) return ORVE__AGN;
    return ORVE__OK;
}

void api_release_file(const vstring *file) {
    if (os_environment.queue_cache_mode == JBC_CACHE_MODE) FAT_ReleaseMessage(file->body, file->length);
}

namespace {

int32_t get_message_access(QOVA_dq *dq, const char *filename, int32_t filename_len, char *from,
                           int32_t *from_len) {
    api_qu_context *r = record_of(dq);
    if (r == nullptr || r->qova_dq_context == nullptr) return ORVE__BADCONTEXT;
    vstring file;
    int32_t status = promote_strtru(string_tovstring(filename, filename_len, &file));
    if (status != ORVE__OK) return status;
    if (!has_state(qova_state_quc)) return ORVE__NO;
    status = api_reserve_file(&file);
    if (status != ORVE__OK) return status;
    r->perm = r->temp = 0;
    return_list_dispose(&r->return_list);
    return_list_dispose(&r->defer_list);
    vstring retadr, envid;
    retadr.length = envid.length = 0;
    status = rpvaluetoerror(quc_rinit(r->qova_dq_context, &file, &retadr, &envid));
    if ((status & 1) == 0) {
        api_release_file(&file);
        return status;
    }
    return vstring_tostring(&retadr, from, from_len);
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAgetMessageFile(QOVA_dq *dq_context, char *filename, int32_t *filename_len, int32_t *size) {
    return guard([&] { return get_message_file(dq_context, filename, filename_len, size); });
}

int32_t QOVAgetMessageAccess(QOVA_dq *dq_context, const char *filename, int32_t filename_len,
                             char *from, int32_t *from_len) {
    return guard([&] { return get_message_access(dq_context, filename, filename_len, from, from_len); });
}

} // extern "C"
