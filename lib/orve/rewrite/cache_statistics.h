/* cache_statistics.h - the figures of the configuration's lookup caches.
 *
 * mm_domain_statistics, mm_reverse_statistics, mm_alias_statistics, mm_url_result_statistics
 * and mm_expression_statistics report, for the domain, reverse, alias, URL result and
 * compiled filter caches: the entry count, the percentage of the table used, the percentage
 * of chains used, the average and the longest chain (from sy_statistics_open), then the
 * cache's hit, miss, add, delete and time-out counters, read without the cache's mutex.
 * The caches are named once by their owner with mm_set_statistics_caches; a cache that is
 * not named (or never created) reports zeros. mm_openhash_statistics does the same for any
 * one cache.
 */
#ifndef ORVE_REWRITE_CACHE_STATISTICS_H
#define ORVE_REWRITE_CACHE_STATISTICS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/openhash.h"

ORVE_API void mm_openhash_statistics(sy_openhash *cache, int32_t *entrycount, double *percentfull,
                                     double *percentchain, double *avelength, int32_t *maxlength,
                                     int32_t *hits, int32_t *misses, int32_t *adds,
                                     int32_t *deletes, int32_t *timeouts);

// Names the five caches that the statistics calls read (nil: that cache reports zeros).
ORVE_API void mm_set_statistics_caches(sy_openhash *domain, sy_openhash *reverse,
                                       sy_openhash *alias, sy_openhash *url_result,
                                       sy_openhash *expression);

#define MM_CACHE_STATISTICS(name)                                                              \
    ORVE_API void name(int32_t *entrycount, double *percentfull, double *percentchain,          \
                       double *avelength, int32_t *maxlength, int32_t *hits, int32_t *misses,   \
                       int32_t *adds, int32_t *deletes, int32_t *timeouts);
MM_CACHE_STATISTICS(mm_domain_statistics)
MM_CACHE_STATISTICS(mm_reverse_statistics)
MM_CACHE_STATISTICS(mm_alias_statistics)
MM_CACHE_STATISTICS(mm_url_result_statistics)
MM_CACHE_STATISTICS(mm_expression_statistics)
#undef MM_CACHE_STATISTICS

#endif
