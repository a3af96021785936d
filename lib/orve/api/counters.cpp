/* counters.cpp - the counter calls of the public interface: attach the counter sections in
 * shared memory, hand out the counters of every channel matching a wildcard pattern as a list
 * of records, hand out the open associations, and release those lists.
 *
 * Holds: QOVAsyncCounters, QOVAgetChannelCounters, QOVA_get_channel_counters,
 * QOVAdisposeChannelCounters, QOVA_dispose_channel_counters, QOVAgetChannelAssociations,
 * QOVAdisposeChannelAssociations.
 *
 * Status codes: ORVE__NOWORLD for a non-zero timeout without the world privilege (nothing
 * else happens); ORVE__NO when the sections can be neither attached nor created, and from the
 * camel-case query when the section or its lock was not obtained (the underscore form answers
 * ORVE__OK with an empty list then); ORVE__STRTRUERR for a pattern over 32 characters;
 * ORVE__INSVIRMEM; ORVE__LOCK when the association lock was not obtained; ORVE__BADCONTEXT
 * for a null association list address.
 *
 * Names: the camel-case records carry the channel up to its first blank and a NUL; the
 * underscore records the 32 stored characters and one more blank, 33 characters and no NUL.
 * *count always equals the number of records handed out, also when an allocation stopped
 * the list early.
 */
#include "api/apistrings.h"
#include "api/state.h"
#include "core/fatal.h"
#include "log/counter_queries.h"
#include "log/counters_output.h"
#include "log/sections.h"
#include "os/users.h"

#include <orve/qova.h>

#include <cstdlib>
#include <cstring>

namespace {

// Results of the association dump.
constexpr int32_t DUMP_DONE = 1, DUMP_UNAVAILABLE = -1, DUMP_LOCK = -2, DUMP_NO_MEMORY = -3,
                  DUMP_NULL_LIST = -4;

int32_t sync_counters(int32_t) { return ORVE__OK; }

int32_t sync(int32_t timeout) {
    if (timeout != 0 && os_has_world_priv() == 0) return ORVE__NOWORLD;
    if (!has_state(qova_state_log)) {
        int32_t errorcode = 0;
        if (log_init(true, 0, &errorcode) == 0) return ORVE__NO;
        add_state(qova_state_log);
    }
    log_create_counter_db();
    return sync_counters(timeout);
}

void copy_counts(QOVA_channel_counters *r, const log_channel_cstats &s) {
    r->received_messages = s.receivedmessages;
    r->submitted_messages = s.submittedmessages;
    r->stored_messages = s.storedmessages;
    r->delivered_messages = s.deliveredmessages;
    r->received_volume = s.receivedvolume;
    r->submitted_volume = s.submittedvolume;
    r->stored_volume = s.storedvolume;
    r->delivered_volume = s.deliveredvolume;
    r->received_recipients = s.receivedrecipients;
    r->submitted_recipients = s.submittedrecipients;
    r->stored_recipients = s.storedrecipients;
    r->delivered_recipients = s.deliveredrecipients;
    r->rejected_messages = s.rejectedmessages;
    r->failed_messages = s.failedmessages;
    r->attempted_messages = s.attemptedmessages;
    r->rejected_volume = s.rejectedvolume;
    r->failed_volume = s.failedvolume;
    r->attempted_volume = s.attemptedvolume;
    r->rejected_recipients = s.rejectedrecipients;
    r->failed_recipients = s.failedrecipients;
    r->attempted_recipients = s.attemptedrecipients;
    r->delivered_first_messages = s.deliveredfirstmessages;
    r->delivered_first_queue_count = s.deliveredfirstqueuecount;
    r->delivered_first_queue_time = s.deliveredfirstqueuetime;
    r->delivered_queue_count = s.deliveredqueuecount;
    r->delivered_queue_time = s.deliveredqueuetime;
}

// The two name forms of a record.
void name_camel(QOVA_channel_counters *r, const ch_chancode name) {
    int32_t n = 0;
    while (n < API_CHANCODE_LENGTH && name[n] != ' ') ++n;
    std::memcpy(r->channel_name, name, static_cast<size_t>(n));
    r->channel_name[n] = '\0';
}
void name_desc(QOVA_channel_counters *r, const ch_chancode name) {
    std::memcpy(r->channel_name, name, sizeof(ch_chancode));
    r->channel_name[API_CHANCODE_LENGTH] = ' ';
}

// converted: the status of the pattern's conversion; camel: the camel-case form's rules.
int32_t channel_counters(int32_t converted, const ch_chancode pattern, int32_t timeout, bool camel,
                         QOVA_channel_counters **counters, int32_t *count) {
    if (counters == nullptr || count == nullptr) return ORVE__BADCONTEXT;
    *counters = nullptr;
    *count = 0;
    int32_t status = sync(timeout);
    if (status != ORVE__OK) return status;
    status = promote_strtru(converted);
    if (status != ORVE__OK) return status;
    char padded[API_CHANCODE_LENGTH + 1];
    std::memcpy(padded, pattern, sizeof(ch_chancode));
    padded[API_CHANCODE_LENGTH] = '\0';
    log_channel_list *found = nullptr;
    if (!log_return_channel_stats(padded, &found)) return camel ? ORVE__NO : ORVE__OK;
    QOVA_channel_counters *head = nullptr, **tail = &head;
    for (const log_channel_list *q = found; q != nullptr; q = q->next) {
        auto *r = static_cast<QOVA_channel_counters *>(std::calloc(1, sizeof(QOVA_channel_counters)));
        if (r == nullptr) break;
        if (camel)
            name_camel(r, q->name);
        else
            name_desc(r, q->name);
        copy_counts(r, q->stats);
        *tail = r;
        tail = &r->next;
        ++*count;
    }
    log_dispose_channel_list(&found);
    *counters = head;
    return ORVE__OK;
}

int32_t dispose_counters(QOVA_channel_counters **counters) {
    if (counters == nullptr) return ORVE__OK;
    while (*counters != nullptr) {
        QOVA_channel_counters *next = (*counters)->next;
        std::free(*counters);
        *counters = next;
    }
    return ORVE__OK;
}

int32_t associations(QOVA_channel_associations **assocs, int32_t *count) {
    if (assocs == nullptr) return ORVE__BADCONTEXT;
    switch (log_association_data_dump(assocs, count)) {
    case DUMP_DONE: return ORVE__OK;
    case DUMP_UNAVAILABLE: return ORVE__NO;
    case DUMP_LOCK: return ORVE__LOCK;
    case DUMP_NO_MEMORY: return ORVE__INSVIRMEM;
    case DUMP_NULL_LIST: return ORVE__BADCONTEXT;
    default: return ORVE__NO;
    }
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAsyncCounters(int32_t timeout) {
    return guard([&] { return sync(timeout); });
}

int32_t QOVAgetChannelCounters(const char *channel, int32_t channel_len, int32_t timeout,
                               QOVA_channel_counters **counters, int32_t *count) {
    return guard([&] {
        ch_chancode pattern;
        const int32_t converted = string_tochancode(channel, channel_len, pattern);
        return channel_counters(converted, pattern, timeout, true, counters, count);
    });
}

int32_t QOVA_get_channel_counters(const api_descriptor *channel, int32_t timeout,
                                  QOVA_channel_counters **counters, int32_t *count) {
    return guard([&] {
        ch_chancode pattern;
        std::memset(pattern, ' ', sizeof pattern);
        const int32_t converted = desc_tochancode(channel, pattern);
        return channel_counters(converted, pattern, timeout, false, counters, count);
    });
}

int32_t QOVAdisposeChannelCounters(QOVA_channel_counters **counters) {
    return guard([&] { return dispose_counters(counters); });
}
int32_t QOVA_dispose_channel_counters(QOVA_channel_counters **counters) {
    return QOVAdisposeChannelCounters(counters);
}

int32_t QOVAgetChannelAssociations(const char *, int32_t, QOVA_channel_associations **assocs,
                                   int32_t *count) {
    return guard([&] { return associations(assocs, count); });
}

int32_t QOVAdisposeChannelAssociations(QOVA_channel_associations **assocs) {
    return guard([&] {
        if (assocs == nullptr) return ORVE__OK;
        log_assoc_data_dump_dispose(*assocs);
        *assocs = nullptr;
        return ORVE__OK;
    });
}

} // extern "C"
