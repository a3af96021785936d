/* queues.cpp - a program's view of the MTA's queues: the list of processing queue names the
 * channels use, a walk over the queue cache one message file per call answered through an
 * item list, and starting delivery jobs for a channel.
 *
 * Holds: QOVAgetQueueInfo, QOVAdisposeQueueInfo, QOVAqueueCacheGetEntry,
 * QOVAqueueCacheEnd, QOVAchannelStartJobs, with their underscore forms.
 *
 * Status codes: ORVE__INSVIRMEM when the first queue-name node cannot be allocated (later
 * names are left out); ORVE__NO when no walk can be opened, and for the queue names before
 * QOVAinitialize; ORVE__EOF at the end of a walk (the handle is null again and the next call starts a
 * new walk); per item ORVE__BADITEMADDR, ORVE__BADITEMSIZE, ORVE__STRTRU, ORVE__NO (a time
 * that does not convert); start jobs: the hold-list failures (-1 ORVE__CANOPNDAT, -2
 * ORVE__BAD, -3 ORVE__CANTUPDAT, -4 ORVE__ENTWONFIT, -5 ORVE__NOCHANNEL, other ORVE__NO),
 * ORVE__DONE in job-controller mode for a channel that was not held, ORVE__SUCCESS for an
 * empty bidirectional channel (no job), ORVE__NO when the wake-up datagram failed.
 *
 * Walk contexts: the queue cache frees a directory-scan walk when it ends, but not a
 * job-controller one; both the end of a walk and QOVAqueueCacheEnd free what is left, so no
 * walk context outlives its handle.
 */
#include "api/apistrings.h"
#include "api/itemlist.h"
#include "api/state.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/holdlist.h"
#include "os/ostime.h"
#include "os/queuecache.h"
#include "os/queuename.h"
#include "net/jbc.h"
#include "rewrite/hostlookup.h"

#include <orve/os_environment.h>
#include <orve/qova.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Three independent paths share the helpers here. The queue-name path builds a malloc'd list from
// the channel table and hands ownership to the caller. The cache path keeps its position in the
// caller's QOVA_qc between calls, copies one cache entry into a walk_entry, and lets answer() fill
// the caller's item list from it. The job path runs a private walk to its end within a single
// call, turns the file and recipient totals into a job count, and sends one wake-up. The extern
// "C" functions only convert arguments and pass control inward.
constexpr char DEFAULT_QUEUE[] = "MAIL$BATCH";
constexpr int32_t QUEUE_NAMES = 5;
// A longer name is cut to this length before the duplicate test, so two names that differ only
// beyond 256 characters count as one.
constexpr int32_t QUEUE_NAME_MAX = 256;
constexpr int32_t MAXFILES_ALL = 2147483647;
constexpr int32_t CACHE_MAGIC_DEFAULT = 87654321;
constexpr int32_t JBC_CACHE_MODE = 2;
constexpr int32_t PRIORITY_STEP = 1000;
// Zero-based, so this is the fourth of a channel's QUEUE_NAMES entries; it must stay below that
// count.
constexpr int32_t QUEUE_INDEX = 3; // the queue name and after-time entry the jobs run under

// Both halves are needed: callers dereference mm_master_table or look up channels straight after
// this test.
bool configured() { return has_state(qova_state_mm) && mm_master_table != nullptr; }

// ---- queue names ----

void push(QOVA_queue_info **head, const vstring &name) {
    const int32_t n = name.length < QUEUE_NAME_MAX ? name.length : QUEUE_NAME_MAX;
    // The comparison is exact on bytes, which works as a case-blind test because the caller has
    // already upper-cased the name.
    for (const QOVA_queue_info *q = *head; q != nullptr; q = q->next)
        if (q->queue_name.length == n && std::memcmp(q->queue_name.body, name.body, static_cast<size_t>(n)) == 0)
            return;
    auto *node = static_cast<QOVA_queue_info *>(std::calloc(1, sizeof(QOVA_queue_info)));
    // Running out of memory drops this name and leaves the list valid, so the caller still gets
    // the names gathered so far.
    if (node == nullptr) return;
    node->queue_name.length = n;
    std::memcpy(node->queue_name.body, name.body, static_cast<size_t>(n));
    node->next = *head;
    *head = node;
}

int32_t get_queue_info(QOVA_queue_info **list) {
    if (list == nullptr) return ORVE__BADCONTEXT;
    *list = nullptr;
    if (!configured()) return ORVE__NO;
    // The default name gets its own node before any channel is looked at. Later names are
    // prepended, so it ends up as the last node, and a channel naming the same queue adds no
    // second one.
    auto *first = static_cast<QOVA_queue_info *>(std::calloc(1, sizeof(QOVA_queue_info)));
    if (first == nullptr) return ORVE__INSVIRMEM;
    first->queue_name.length = static_cast<int32_t>(sizeof DEFAULT_QUEUE - 1);
    std::memcpy(first->queue_name.body, DEFAULT_QUEUE, sizeof DEFAULT_QUEUE - 1);
    QOVA_queue_info *head = first;
    for (int32_t i = 0; i < mm_master_table->channel_table_use; ++i) {
        const mm_channel &c = mm_master_table->channel_table[i];
        for (int32_t k = 0; k < QUEUE_NAMES; ++k) {
            // Zero or a negative value means the channel has no name in this slot, so there is
            // nothing to fetch from the pool.
            if (c.queue[k] <= 0) continue;
            vstring name;
            name.length = 0;
            mm_get_pool_string(&name, c.queue[k]);
            // The cast to unsigned char matters: toupper is undefined for negative values, which a
            // plain char above 127 can give.
            for (int32_t j = 0; j < name.length; ++j)
                name.body[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(name.body[j])));
            push(&head, name);
        }
    }
    *list = head;
    return ORVE__OK;
}

// ---- the queue-cache walk ----

struct walk_entry {
    // These arrays and the vstring lengths have no initial value, so clear() must run before an
    // entry is filled or read.
    os_deliver_start_time_type datetime, deferred, expiry, last_try;
    int recipient_count = 0, priority = 0;
    vstring vfilename, vrecipient_system, vusername;
    message_information message_info{};
};

// Times become blanks rather than zero bytes because they are fixed-width text without a
// terminator. The same cleared state supplies the answers once a walk has ended.
void clear(walk_entry *e) {
    for (char *t : {e->datetime, e->deferred, e->expiry, e->last_try}) std::memset(t, ' ', OS_QC_TIMESTR_LEN);
    e->recipient_count = e->priority = 0;
    e->vfilename.length = e->vrecipient_system.length = e->vusername.length = 0;
    e->message_info = {};
}

void bin_time(QOVA_keyword_item_list *it, const os_deliver_start_time_type t) {
    // The entry's time has no terminator, so it is copied into a buffer one character longer and
    // closed there before conversion.
    char text[OS_QC_TIMESTR_LEN + 1];
    std::memcpy(text, t, OS_QC_TIMESTR_LEN);
    text[OS_QC_TIMESTR_LEN] = '\0';
    os_system_time value = 0;
    const bool converted = os_timestr_to_time(text, &value) == 0;
    item_int(it, converted ? static_cast<int32_t>(value) : 0);
    // The item is written first, as 0 when conversion fails. ORVE__NO is set only over ORVE__OK,
    // so an address or size error reported by item_int is kept.
    if (!converted && it->item_status == ORVE__OK) it->item_status = ORVE__NO;
}

// Shifts the cache's 0 to 4 up by one and clamps the rest: -2 gives 1, 0 gives 1, 3 gives 4, 9
// gives 5.
int32_t priority_1_to_5(int p) { return p < 0 ? 1 : p > 4 ? 5 : p + 1; }

void answer(walk_entry *e, QOVA_keyword_item_list *it) {
    switch (it->item_code) {
    case 2: {
        vstring nameext;
        nameext.length = 0;
        ch_chancode chan;
        // The channel is not part of the entry but is worked out from the file name. With an empty
        // file name the blanks stay, the trim below reaches 0 and the item gets an empty text.
        std::memset(chan, ' ', sizeof chan);
        int32_t subdir = 0;
        if (e->vfilename.length > 0) os_filename_to_channel(&e->vfilename, &nameext, chan, &subdir);
        int32_t n = API_CHANCODE_LENGTH;
        while (n > 0 && chan[n - 1] == ' ') --n;
        return item_text(it, chan, n);
    }
    case 3: return bin_time(it, e->datetime);
    case 4: return item_text(it, e->datetime, OS_QC_TIMESTR_LEN);
    case 5: return bin_time(it, e->deferred);
    case 6: return item_text(it, e->deferred, OS_QC_TIMESTR_LEN);
    case 7: return bin_time(it, e->expiry);
    case 8: return item_text(it, e->expiry, OS_QC_TIMESTR_LEN);
    case 9: return item_text(it, e->vfilename.body, e->vfilename.length);
    case 10: return bin_time(it, e->last_try);
    case 11: return item_text(it, e->last_try, OS_QC_TIMESTR_LEN);
    case 12: return item_text(it, e->vusername.body, e->vusername.length);
    case 13: return item_int(it, priority_1_to_5(e->priority));
    case 14: return item_int(it, e->recipient_count);
    case 15: return item_text(it, e->vrecipient_system.body, e->vrecipient_system.length);
    case 16: return item_int(it, e->message_info.bc);
    default: return; // skipped: its length stays, its status is ORVE__OK
    }
}

// Closing comes before freeing because the close still needs the context. Nulling the handle makes
// a second call harmless and marks the walk as not started.
void end_walk(QOVA_qc *cache_context) {
    auto *ctx = static_cast<os_queue_cache_context *>(cache_context->really_is_void);
    if (ctx != nullptr) {
        os_close_queue_cache(ctx);
        std::free(ctx);
    }
    cache_context->really_is_void = nullptr;
}

int32_t queue_cache_get_entry(QOVA_qc *cache_context, QOVA_keyword_item_list *item_list) {
    if (cache_context == nullptr) return ORVE__BADCONTEXT;
    // The handle's untyped pointer is used in place, so when the cache routines set or null the
    // context, the caller's handle changes with it.
    auto **ctx = reinterpret_cast<os_queue_cache_context **>(&cache_context->really_is_void);
    if (*ctx == nullptr) {
        char all[OS_QC_CHANNEL_LEN + 1];
        std::memset(all, ' ', OS_QC_CHANNEL_LEN);
        // An asterisk padded with blanks, with a blank user name, opens the walk without naming
        // one channel or user.
        all[0] = '*';
        all[OS_QC_CHANNEL_LEN] = '\0';
        char user[OS_QC_USERNAME_LEN + 1];
        std::memset(user, ' ', OS_QC_USERNAME_LEN);
        user[OS_QC_USERNAME_LEN] = '\0';
        os_qu_init_outbound(ctx, all, user, true, false, false, MAXFILES_ALL, CACHE_MAGIC_DEFAULT, nullptr);
        if (*ctx == nullptr) return ORVE__NO;
    }
    walk_entry e;
    clear(&e);
    // The call takes expiry before deferred, while walk_entry declares deferred first. All four
    // times have the same type, so the compiler would not notice a swap.
    const int32_t got = os_qu_get_outbound(ctx, &e.vfilename, &e.vusername, &e.vrecipient_system, &e.datetime,
                                           &e.expiry, &e.deferred, &e.last_try, &e.recipient_count, &e.priority,
                                           nullptr, &e.message_info);
    if (got == OS_QC_ENTRY) {
        // Each delivered entry takes one off the context's file allowance. The null test is needed
        // because the call receives the handle's address and may have cleared it.
        if (*ctx != nullptr) --(*ctx)->cache_maxfiles;
        walk_items(item_list, [&](QOVA_keyword_item_list *it) { answer(&e, it); });
        return ORVE__OK;
    }
    // Any result other than OS_QC_ENTRY ends the walk. The items are still answered, from a
    // cleared entry, so the caller's buffers do not keep the previous file's values: the recipient
    // count reads 0 and the priority 1.
    end_walk(cache_context);
    clear(&e);
    walk_items(item_list, [&](QOVA_keyword_item_list *it) { answer(&e, it); });
    return ORVE__EOF;
}

// ---- starting jobs ----

int32_t hold_list_failure(int r) {
    switch (r) {
    case -1: return ORVE__CANOPNDAT;
    case -2: return ORVE__BAD;
    case -3: return ORVE__CANTUPDAT;
    case -4: return ORVE__ENTWONFIT;
    case -5: return ORVE__NOCHANNEL;
    default: return ORVE__NO;
    }
}

// Rounds up: 11 items at 5 per job give 10 / 5 + 1 = 3, and 10 items give 9 / 5 + 1 = 2. A count
// of 0 gives 0 when per_job is 1 and 1 when it is larger, since division truncates toward zero. A
// per_job below 1 sets no split and gives 1.
int32_t jobs_for(int32_t count, int32_t per_job) { return per_job >= 1 ? (count - 1) / per_job + 1 : 1; }

int32_t channel_start_jobs(int32_t converted, const ch_chancode chan) {
    // A failed name conversion stops here, before chan is read or the hold list is touched.
    const int32_t status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    int32_t chanlen = 0;
    while (chanlen < API_CHANCODE_LENGTH && chan[chanlen] != ' ') ++chanlen;
    // The hold-list change comes before the configuration and channel checks, so it stands even
    // when one of them then returns ORVE__NOCHANNEL.
    const int held = os_change_hold_list(chan, chanlen, true);
    if (held < 0) return hold_list_failure(held);
    // In this mode the function neither counts files nor sends a wake-up; the hold-list result
    // alone decides the status.
    if (os_environment.queue_cache_mode == JBC_CACHE_MODE) return held == 0 ? ORVE__OK : ORVE__DONE;
    if (!configured()) return ORVE__NOCHANNEL;
    const mm_channel *c = mm_lookup_channel(chan);
    if (c == nullptr) return ORVE__NOCHANNEL;

    char padded[API_CHANCODE_LENGTH + 1];
    std::memcpy(padded, chan, sizeof(ch_chancode));
    padded[API_CHANCODE_LENGTH] = '\0';
    char user[OS_QC_USERNAME_LEN + 1];
    std::memset(user, ' ', OS_QC_USERNAME_LEN);
    user[OS_QC_USERNAME_LEN] = '\0';
    os_queue_cache_context *ctx = nullptr;
    // Unlike the public walk, this one names a single channel and lets that channel's deferred
    // setting choose the fifth argument.
    os_qu_init_outbound(&ctx, padded, user, true, c->deferred != 0, false, MAXFILES_ALL, CACHE_MAGIC_DEFAULT,
                        nullptr);
    int32_t files = 0, recipients = 0;
    // The walk serves only to count. It stops when the context becomes null or a call yields no
    // entry, and the block after the loop releases a context that is still there.
    for (walk_entry e; ctx != nullptr;) {
        clear(&e);
        if (os_qu_get_outbound(&ctx, &e.vfilename, &e.vusername, &e.vrecipient_system, &e.datetime, &e.expiry,
                               &e.deferred, &e.last_try, &e.recipient_count, &e.priority, nullptr,
                               &e.message_info) != OS_QC_ENTRY)
            break;
        ++files;
        recipients += e.recipient_count;
    }
    if (ctx != nullptr) {
        os_close_queue_cache(ctx);
        std::free(ctx);
    }
    // Only a bidirectional channel is let off when empty; for the others the calculation goes on
    // with zero files.
    if (files == 0 && c->direction == bidirectional) return ORVE__SUCCESS;
    const int32_t by_recipients = jobs_for(recipients, c->addrsperjob);
    const int32_t by_files = jobs_for(files, c->filesperjob);
    // The larger need wins. With 120 recipients at 50 per job and 7 files at 10 per job the needs
    // are 3 and 1, so 3 jobs are asked for, or 2 if maxjobs is 2.
    int32_t jobs = by_recipients > by_files ? by_recipients : by_files;
    if (jobs > c->maxjobs)
        jobs = c->maxjobs;
    else if (jobs < 1)
        jobs = 1;
    vstring queue, start_id, filter;
    queue.length = start_id.length = filter.length = 0;
    // Without a name in this slot the queue text stays empty and is passed on that way.
    if (c->queue[QUEUE_INDEX] > 0) mm_get_pool_string(&queue, c->queue[QUEUE_INDEX]);
    char start_time[OS_QC_TIMESTR_LEN + 1];
    std::memset(start_time, ' ', OS_QC_TIMESTR_LEN);
    start_time[OS_QC_TIMESTR_LEN] = '\0';
    // The channel's queue priority travels in the same argument as its upper priority limit, in
    // steps of 1000: a maxperprio of 4 with a queuepriority of 3 is sent as 3004.
    const int sent = os_wake_deliver(c->chancode, &queue, &c->afters[QUEUE_INDEX], true, 1, jobs, c->minperprio,
                                     c->maxperprio + PRIORITY_STEP * c->queuepriority, start_time, &start_id,
                                     &filter);
    // Only the low bit of the result tells success, so an odd value is success and an even one,
    // including 0, is failure.
    return (sent & 1) != 0 ? ORVE__OK : ORVE__NO;
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAgetQueueInfo(QOVA_queue_info **list) {
    return guard([&] { return get_queue_info(list); });
}

// Takes the head that QOVAgetQueueInfo returned; null is accepted. The pointer is passed by value,
// so the caller's copy is stale afterwards and must not be used again.
int32_t QOVAdisposeQueueInfo(QOVA_queue_info *list) {
    while (list != nullptr) {
        // The link is read before the node is freed, because it lives inside that node.
        QOVA_queue_info *next = list->next;
        std::free(list);
        list = next;
    }
    return ORVE__OK;
}

// The four unnamed arguments are accepted but not read, so they do not narrow the walk. The handle
// must hold null before the first call, since any other value is taken for a running walk.
int32_t QOVAqueueCacheGetEntry(QOVA_qc *cache_context, QOVA_keyword_item_list *item_list, const char *,
                               int32_t, const char *, int32_t) {
    return guard([&] { return queue_cache_get_entry(cache_context, item_list); });
}
int32_t QOVA_queue_cache_get_entry(QOVA_qc *cache_context, QOVA_keyword_item_list *item_list,
                                   const api_descriptor *, const api_descriptor *) {
    return guard([&] { return queue_cache_get_entry(cache_context, item_list); });
}

// Needed when a caller stops before ORVE__EOF; calling it with a null handle, or after the walk
// has ended, does nothing and still returns ORVE__OK.
int32_t QOVAqueueCacheEnd(QOVA_qc *cache_context) {
    return guard([&] {
        if (cache_context != nullptr) end_walk(cache_context);
        return ORVE__OK;
    });
}
int32_t QOVA_queue_cache_end(QOVA_qc *cache_context) { return QOVAqueueCacheEnd(cache_context); }

int32_t QOVAchannelStartJobs(const char *channel, int32_t channel_len) {
    return guard([&] {
        ch_chancode chan;
        const int32_t converted = string_tochancode(channel, channel_len, chan);
        return channel_start_jobs(converted, chan);
    });
}
int32_t QOVA_channel_start_jobs(const api_descriptor *channel) {
    return guard([&] {
        ch_chancode chan;
        // Blanks give the name a defined content before conversion, and blanks are also what
        // channel_start_jobs looks for to find its end.
        std::memset(chan, ' ', sizeof chan);
        const int32_t converted = desc_tochancode(channel, chan);
        return channel_start_jobs(converted, chan);
    });
}

} // extern "C"
