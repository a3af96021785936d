/* queuecache.h - the queue cache walk of a channel program and the queue cache updates.
 *
 * A walk hands out a channel's message files one at a time. Where they come from depends on
 * os_environment.queue_cache_mode:
 *   1  directory scan: the channel's queue directory is read (queuedir.h), each file filtered
 *      by the walk's switches and handed out in the order below through a 200-entry window;
 *   2  job controller: every call asks the job-controller client (jbcseam.h) for the next
 *      message; it selects and orders itself.
 *   any other mode (0: never set) has no source: a walk ends at once, updates do nothing.
 *
 * Hand-out order of the directory scan, first by: channel (larger first), qclass (1 first),
 * retry value of the name's prefix (larger first: "ZZ" = 1295 before "ZY"), priority (larger),
 * recipient system (larger), creation time (older), file name (smaller). Ties: the entry read
 * last goes first. The order holds within the window of 200 entries read ahead, not across a
 * larger queue.
 *
 * Status: os_qu_get_outbound returns 9 (RP_OK) with an entry and 201 at the end of the walk.
 * At the end of a directory-scan walk (and on every early stop) the context is freed and the
 * caller's handle cleared; in job-controller mode the caller frees the context (os_free)
 * itself. A context that cannot be allocated leaves the handle null, which ends the walk.
 *
 * Environment (read at every open of a directory-scan walk): QOVA_SINCE (a queue date-time,
 * a ':' between date and time of day accepted; an illegal value is ignored), QOVA_PRIORITY_RANGE
 * ("min,max"), QOVA_FILE_NAME_FILTER (last component used), QOVA_SYSTEM_NAME_FILTER; and
 * QOVA_DO_DELAYED for the job-controller walk (asks for delayed messages).
 *
 * Directory-scan entries: priority 3, creation = the time the file was read, no owner, no
 * recipient system, and recipient count 0 (the directory holds no count: the queue file's own
 * envelope is the authority).
 *
 * Updates (os_mm_put_outbound, os_qu_change_outbound, os_qu_delete_outbound) reach the job
 * controller in mode 2 only; a failure is a trace line, since the queue file is what counts.
 */
#ifndef ORVE_OS_QUEUECACHE_H
#define ORVE_OS_QUEUECACHE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_environment.h>
#include <orve/os_time.h>

#include <cstddef>
#include <cstdint>

// Reply values of the walk.
constexpr int32_t OS_QC_ENTRY = 9; // an entry was handed out
constexpr int32_t OS_QC_END = 201; // the walk is over

constexpr int OS_QC_CHANNEL_LEN = 32;
constexpr int OS_QC_FILENAME_LEN = 34;
constexpr int OS_QC_SYSTEM_LEN = 40;
constexpr int OS_QC_USERNAME_LEN = 36;
// Entries read ahead by a directory-scan walk.
constexpr int OS_QC_SORT_MAX = 200;
// Default priority range and the priority of every directory-scan entry.
constexpr int32_t OS_QC_MIN_PRIO = -1000;
constexpr int32_t OS_QC_MAX_PRIO = 1000;
constexpr int32_t OS_QC_DIR_PRIORITY = 3;
// Length of the date-time texts handed out.
constexpr int OS_QC_TIMESTR_LEN = 23;
// Capacity of the text buffers handed to the job-controller client in mode 2.
constexpr int OS_QC_JBC_TEXT_MAX = 256;

struct message_information {
    int32_t bc; // message size in bytes
    int32_t wc;
    os_system_time backoff;
};
static_assert(sizeof(message_information) == 12, "message information is 12 bytes");

struct os_queue_cache_record {
    int32_t recipient_count;
    int32_t subdir;                          // -1 when none
    char channel[OS_QC_CHANNEL_LEN];         // blank-padded
    char filename[OS_QC_FILENAME_LEN];       // blank-padded, no directory
    char recipient_system[OS_QC_SYSTEM_LEN]; // blank-padded
    char username[OS_QC_USERNAME_LEN];       // blank-padded
    os_system_time creation;
    os_system_time expiry;
    os_system_time deferred;
    os_system_time last_try;
    int16_t priority;
    message_information message_info;
};

struct os_queue_cache_sort_buffer_rec {
    int32_t creation_time;
    int32_t qclass;
    int32_t retries;
    os_queue_cache_record entry_;
};

struct os_queue_cache_context {
    int32_t cache_maxfiles;
    int32_t cache_min_prio;
    int32_t cache_max_prio;
    int32_t cache_get; // 0 start, 1 a file was read, -1 source exhausted
    int32_t sort_count;
    int32_t cache_sequence[9];
    int32_t cache_open_time;
    bool cache_check_deferred;
    bool cache_since_matters;
    os_database_states cache_state;
    char cache_channel[OS_QC_CHANNEL_LEN];
    char cache_username[OS_QC_USERNAME_LEN];
    void *cache_file;
    int32_t cache_since;
    int32_t cache_start;
    vstring cache_name_filter;
    vstring cache_system_rank;
    int32_t sort_reference[OS_QC_SORT_MAX]; // slot numbers 1..200
    os_queue_cache_sort_buffer_rec sort_buffer[OS_QC_SORT_MAX];
    vstring cache_system_filter;
    bigvstring cache_hold_list;
};

// The walk.
ORVE_API void os_qu_init_outbound(os_queue_cache_context **cache_context,
                                  const char *service_channel_, const char *service_username_,
                                  bool service_all, bool deferred, bool service_user, int maxfiles,
                                  int cache_magic, const bigvstring *hold_list);
ORVE_API int32_t os_qu_get_outbound(os_queue_cache_context **cache_context_, vstring *filename,
                                    vstring *username, vstring *recipient_system,
                                    os_deliver_start_time_type *creation,
                                    os_deliver_start_time_type *expiry,
                                    os_deliver_start_time_type *deferred,
                                    os_deliver_start_time_type *last_try, int *recipient_count,
                                    int *priority, void *spare, message_information *message_info);
ORVE_API void os_close_queue_cache(os_queue_cache_context *cache_context);

// Updates.
ORVE_API void os_mm_put_outbound(const char *channel, vstring *filename, int subdir,
                                 vstring *username, vstring *recipient_system, int recipient_count,
                                 int priority, const os_deliver_start_time_type *expiry,
                                 const os_deliver_start_time_type *deferred, void *file_id,
                                 const message_information *message_info, vstring *aftertime,
                                 void *spare);
ORVE_API void os_qu_change_outbound(void *cache_context, vstring *old_filename,
                                    vstring *new_filename, int new_recipient_count,
                                    int new_priority, int backoff, void *spare);
ORVE_API void os_qu_delete_outbound(vstring *filename);
ORVE_API void os_display_queue_cache_database(const os_queue_cache_record *queue_cache_record);

#endif
