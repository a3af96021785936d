/* sections.h - the two counter sections in System V shared memory that every process of the
 * host attaches: per-channel counters kept in a red-black tree keyed by channel name, and the
 * table of open network associations.
 *
 * Layouts (stored, shared between processes: 32-bit fields, host byte order, sizes asserted):
 *   channel section "ORVE_TABLE:orve_log_info": 24-byte header {version "6.0-0" + 5 blanks,
 *     2 reserved, free, max, lock}, then node records 0..max of 300 bytes. Node 0 is the black
 *     sentinel, node 1 the head (name 32 zero bytes, its right link the root), nodes 2..max
 *     channels or free (chained through `l` from misc.free). Size 24 + 300 * (max + 1).
 *   association section "ORVE_TABLE:orve_assoc_info": 24-byte header {version, 2 reserved,
 *     lock, count, interval}, a case-sensitive closed symbol table of 1024 entries (names are
 *     transport texts), then 1024 information records of 148 bytes; 294,936 bytes.
 *
 * Lock words: 0 free, 1 held, taken by an atomic exchange (os_swap). log_semaphore_take tries
 * log_semaphore_tries (10) times with LOG_SEMAPHORE_WAIT hundredths (os_centi_sleep) between
 * tries; a caller that gets false traces its own text and counts a give-up
 * (log_channel_give_up / log_association_give_up). Order: the channel section lock before a
 * node lock; the association lock never together with a channel lock. No lock is held
 * between two calls.
 *
 * Give-up rule: log_channel_data_usable() / log_association_data_usable() are true while the
 * section is attached and its give-ups are below log_frustration_limit.
 *
 * Functions:
 *   log_init(create_, maxc, errorcode)  attaches both sections, creating (and initialising)
 *       a section that does not attach when create_ is set; 1 when both are attached after the
 *       call, else 0 with the system error of the last failed step in *errorcode. maxc outside
 *       2..256 gives 256 (1 is raised to 2, the least section with a channel node).
 *   log_delete_sections(stat1)  deletes the channel section and then the association
 *       section; 1 when both went, else 0 (the association section stays when the channel
 *       section could not be deleted). *stat1 = 0. This process's addresses are kept.
 *   log_channel_data_set / log_association_data_set  swap this process's address (null:
 *       detached); the previous address is returned.
 *   log_channel_data_insert(v_, create_)  node index (>= 2) of the 32-character channel name,
 *       added when create_ is set; 0 when absent, when no node is free or when the section lock
 *       was not taken. Callers check log_channel_data_usable() first.
 *
 * Traps: nothing removes a channel node; a lock word left held by a crashed holder stays held
 * until the section is created again.
 */
#ifndef ORVE_LOG_SECTIONS_H
#define ORVE_LOG_SECTIONS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

#include "core/symtab.h"
#include "log/logfile.h"

using os_semaphore_type = int32_t;
using os_lboolean = int32_t;
// Seconds since 1970 as stored in the sections.
using log_time32 = int32_t;

constexpr const char *LOG_CHANNEL_SECTION_NAME = "ORVE_TABLE:orve_log_info";
constexpr const char *LOG_ASSOCIATION_SECTION_NAME = "ORVE_TABLE:orve_assoc_info";
constexpr char LOG_SECTION_VERSION[] = "6.0-0     ";
constexpr int LOG_SECTION_VERSION_LENGTH = 10;
static_assert(sizeof(LOG_SECTION_VERSION) == LOG_SECTION_VERSION_LENGTH + 1);
constexpr int32_t LOG_CHANNEL_MAX_DEFAULT = 256;
constexpr int32_t LOG_CHANNEL_MAX_LEAST = 2;
constexpr int32_t LOG_SEMAPHORE_TRIES = 10;
constexpr int LOG_SEMAPHORE_WAIT = 5;
constexpr int32_t LOG_ASSOCIATION_ENTRIES = 1024;
constexpr int32_t LOG_CHANNEL_KEY = 32;
// Node indexes of the sentinel, the head and the first channel node.
constexpr int32_t LOG_NODE_SENTINEL = 0;
constexpr int32_t LOG_NODE_HEAD = 1;
constexpr int32_t LOG_NODE_FIRST = 2;

struct log_bins {
    int32_t bin[LOG_BIN_COUNT];
};
using log_group_size_bins = log_bins;
using log_group_delay_bins = log_bins;

struct log_channel_cstats {
    int32_t receivedmessages, submittedmessages, storedmessages, deliveredmessages,
        rejectedmessages, failedmessages, attemptedmessages;
    int32_t receivedvolume, submittedvolume, storedvolume, deliveredvolume, rejectedvolume,
        failedvolume, attemptedvolume;
    int32_t receivedrecipients, submittedrecipients, storedrecipients, deliveredrecipients,
        rejectedrecipients, failedrecipients, attemptedrecipients;
    int32_t deliveredfirstmessages;
    int32_t deliveredqueuecount, deliveredqueuetime;
    int32_t deliveredfirstqueuecount, deliveredfirstqueuetime;
    int32_t jobmessages, jobcount;
    log_group_size_bins deliveredvolumebins;
    log_group_delay_bins deliveredfirstqueuecountbins;
    log_group_delay_bins deliveredfirstqueuetimebins;
    log_group_delay_bins deliveredqueuecountbins;
    log_group_delay_bins deliveredqueuetimebins;
    log_time32 lastinbound, lastoutbound;
};
static_assert(sizeof(log_channel_cstats) == 220, "log_channel_cstats layout");
static_assert(offsetof(log_channel_cstats, receivedvolume) == 28);
static_assert(offsetof(log_channel_cstats, receivedrecipients) == 56);
static_assert(offsetof(log_channel_cstats, deliveredfirstmessages) == 84);
static_assert(offsetof(log_channel_cstats, jobmessages) == 104);
static_assert(offsetof(log_channel_cstats, deliveredvolumebins) == 112);
static_assert(offsetof(log_channel_cstats, deliveredqueuetimebins) == 192);
static_assert(offsetof(log_channel_cstats, lastinbound) == 212);
static_assert(offsetof(log_channel_cstats, lastoutbound) == 216);

struct log_channel_astats {
    int32_t accuminboundassocs, currentinboundassocs, rejectedinboundassocs, failedinboundassocs;
    int32_t accumoutboundassocs, currentoutboundassocs, rejectedoutboundassocs,
        failedoutboundassocs;
};
static_assert(sizeof(log_channel_astats) == 32, "log_channel_astats layout");

struct log_channel_info {
    ch_chancode name;
    log_channel_cstats cstats;
};

struct log_channel_node {
    int32_t l;
    int32_t r;
    log_channel_info info;
    log_channel_astats astats;
    os_semaphore_type lock;
    os_lboolean red;
};
static_assert(sizeof(log_channel_node) == 300, "log_channel_node layout");
static_assert(offsetof(log_channel_node, info) == 8);
static_assert(offsetof(log_channel_node, info.cstats) == 40);
static_assert(offsetof(log_channel_node, astats) == 260);
static_assert(offsetof(log_channel_node, lock) == 292);
static_assert(offsetof(log_channel_node, red) == 296);

struct log_channel_misc {
    int32_t free;
    int32_t max;
    os_semaphore_type lock;
};

// The header of the channel section; node records 0..misc.max follow it (log_channel_tree).
struct log_channel_data_record {
    char version_string[LOG_SECTION_VERSION_LENGTH];
    char dummy1[2];
    log_channel_misc misc;
};
static_assert(sizeof(log_channel_data_record) == 24, "log_channel_data_record layout");
static_assert(offsetof(log_channel_data_record, misc) == 12);

constexpr int32_t log_channel_section_size(int32_t max) {
    return static_cast<int32_t>(sizeof(log_channel_data_record) +
                                sizeof(log_channel_node) * static_cast<size_t>(max + 1));
}
static_assert(log_channel_section_size(LOG_CHANNEL_MAX_DEFAULT) == 77124);

inline log_channel_node *log_channel_tree(log_channel_data_record *d) {
    return reinterpret_cast<log_channel_node *>(reinterpret_cast<char *>(d) +
                                                sizeof(log_channel_data_record));
}

struct log_association_info {
    int32_t channel;
    shortvstring tstamp;
    shortvstring ainfo;
    shortvstring pinfo;
};
static_assert(sizeof(log_association_info) == 148, "log_association_info layout");

struct log_association_misc {
    os_semaphore_type lock;
    int32_t count;
    int32_t interval;
};

struct log_association_data_record {
    char version_string[LOG_SECTION_VERSION_LENGTH];
    char dummy0[2];
    log_association_misc misc;
    sy_tableentry name[LOG_ASSOCIATION_ENTRIES];
    log_association_info info[LOG_ASSOCIATION_ENTRIES];
};
static_assert(sizeof(log_association_data_record) == 294936, "log_association_data_record");
static_assert(offsetof(log_association_data_record, misc) == 12);
static_assert(offsetof(log_association_data_record, name) == 24);
static_assert(offsetof(log_association_data_record, info) == 143384);
constexpr int32_t LOG_ASSOCIATION_SECTION_SIZE = sizeof(log_association_data_record);

ORVE_API extern log_channel_data_record *log_channel_data;
ORVE_API extern log_association_data_record *log_association_data;
ORVE_API extern int32_t log_semaphore_tries;
ORVE_API extern int32_t log_channel_frustration;
ORVE_API extern int32_t log_association_frustration;
ORVE_API extern OS_MUTEX log_init_mutex;

ORVE_API int32_t log_init(bool create_, int32_t maxc, int32_t *errorcode);
ORVE_API int32_t log_delete_sections(int32_t *stat1);
ORVE_API log_channel_data_record *log_channel_data_set(log_channel_data_record *new_data);
ORVE_API log_association_data_record *log_association_data_set(
    log_association_data_record *new_data);
ORVE_API int32_t log_channel_data_insert(const char *v_, bool create_);

// A lock word's address as the trace lines show it ("0x%08lx"): the trace formatter reads an
// int for %lx, so the low 32 bits are passed.
inline unsigned log_trace_address(const os_semaphore_type *word) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(word));
}

// Adds to a counter of a section the way a 32-bit word wraps: the sections outlive their
// processes, so a counter may reach the top of its range.
inline void log_counter_add(int32_t &counter, int32_t n) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(n));
}

// The lock-word protocol and the give-up rule shared by every user of the sections.
ORVE_API bool log_semaphore_take(os_semaphore_type *word);
ORVE_API void log_semaphore_release(os_semaphore_type *word);
ORVE_API bool log_channel_data_usable();
ORVE_API bool log_association_data_usable();
ORVE_API void log_channel_give_up();
ORVE_API void log_association_give_up();

#endif
