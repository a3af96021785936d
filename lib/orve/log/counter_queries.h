/* counter_queries.h - wildcard queries over the channel counters, the recount of the stored
 * counters from the queue cache, and the merge into the counters database.
 *
 * log_return_channel_stats(channel_name_, stats_list_)  every channel whose name matches the
 *     pattern (the 32-character argument up to its first blank, case folded; "*" any run,
 *     "%" one character), as a list in ascending name order that the caller releases with
 *     log_dispose_channel_list. True when the section was walked (also with no match); false
 *     with a null list when it is not available or its lock was not obtained.
 * match_wild_(target, n, pattern, m)  the matcher over folded texts (a stack of at most 32
 *     wildcard positions; a star gives back one character at a time, longest first). An
 *     empty pattern matches nothing.
 * log_reset_counters(recreate)  1 done, -1 the clearing asked for failed, -2 no queue walk;
 *     sets storedmessages / storedrecipients / storedvolume of every channel from the
 *     messages the queue cache hands out (0 for channels with none).
 * log_data_merge()  1 done, 0 the channel section is not available or its lock was not
 *     obtained, -1 "ORVE_TABLE:countersdb" did not open (nothing changes). Each active node's
 *     message counters are added to its database record (key: the 32-character name; value:
 *     the 220 counter bytes, summed field by field, the later of each time) and reset; a node
 *     whose record could not be written gets its counters back.
 * access_counter_db(recreate)  log_data_clear(3) when recreate, else true.
 * log_create_counter_db, deaccess_counter_db  do nothing.
 *
 * Limits: LOG_TALLY_ARRAY channels in the recount's array, further ones in a chain.
 */
#ifndef ORVE_LOG_COUNTER_QUERIES_H
#define ORVE_LOG_COUNTER_QUERIES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "log/sections.h"

constexpr const char *LOG_COUNTERS_DB = "ORVE_TABLE:countersdb";
constexpr int32_t LOG_TALLY_ARRAY = 1000;
constexpr int32_t LOG_WILD_STACK = 32;
constexpr int32_t LOG_RECOUNT_MAGIC = 87654321;
constexpr int32_t LOG_RESET_DONE = 1;
constexpr int32_t LOG_RESET_CLEAR_FAILED = -1;
constexpr int32_t LOG_RESET_NO_WALK = -2;
constexpr int32_t LOG_MERGE_DONE = 1;
constexpr int32_t LOG_MERGE_UNAVAILABLE = 0;
constexpr int32_t LOG_MERGE_NO_DATABASE = -1;

struct log_channel_list {
    ch_chancode name;
    log_channel_cstats stats;
    log_channel_astats astats;
    log_channel_list *next;
};

ORVE_API bool log_return_channel_stats(const char *channel_name_, log_channel_list **stats_list_);
ORVE_API void log_dispose_channel_list(log_channel_list **list);
ORVE_API bool match_wild_(const char *target, int32_t n, const char *pattern, int32_t m);
ORVE_API int32_t log_reset_counters(bool recreate);
ORVE_API int32_t log_data_merge();
ORVE_API void log_create_counter_db();
ORVE_API bool access_counter_db(bool recreate);
ORVE_API void deaccess_counter_db();

#endif
