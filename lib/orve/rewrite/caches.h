/* caches.h - the six process-wide open hash caches of the configuration layer.
 *
 * mm_known_domain_hash     domain check results (payload index 1 local, 0 not), names <= 128
 * mm_known_reverse_hash    reverse directory answers (mm_reverse_arguments), refcounted
 * mm_known_alias_hash      alias directory results, refcounted
 * mm_averages_hash         averages records (mm_averages), refcounted, under mm_averages_mutex
 * mm_url_result_hash       URL lookup results (bigvstringl node, nil = remembered failure)
 * mm_expression_hash       compiled filters of the filter layer, refcounted
 *
 * mm_create_open_caches creates all six from the record's sizes and time-outs, each with 8
 * starting hash bits and its own mutex, in the order above; start-up calls it once after the
 * configuration is loaded (results are not looked at: a cache that could not be created
 * answers every find with not found and every add with no room). mm_dispose_open_caches
 * frees them and every entry (library end); mm_clear_open_caches empties them (end of a
 * configuration taken from the image).
 *
 * Free routines whose records belong to higher layers go through registered routines:
 * mm_create_open_caches also names the five reported caches to the statistics readers
 * (rewrite/cache_statistics.h) and the domain cache to the "$V" lookups.
 * mm_averages_mutex is created by start-up with the configuration's mutexes (or on first use).
 *
 * The release of an alias result and of a compiled filter: the alias and filter layers
 * register theirs at load (mm_set_alias_result_free_routine, mm_set_expression_free_routine);
 * mm_set_cache_free_routines replaces both at once, for tests (without a registration nothing
 * is released).
 * The compiled-filter cache compares names exactly (case counts).
 */
#ifndef ORVE_REWRITE_CACHES_H
#define ORVE_REWRITE_CACHES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/master.h"
#include "core/openhash.h"

constexpr int32_t MM_CACHE_HASH_BITS = 8; // starting bucket bits of every cache
constexpr int32_t MM_AVERAGES_COUNT = 4;  // doubles of one averages record

ORVE_API extern sy_openhash mm_known_domain_hash;
ORVE_API extern sy_openhash mm_known_reverse_hash;
ORVE_API extern sy_openhash mm_known_alias_hash;
ORVE_API extern sy_openhash mm_averages_hash;
ORVE_API extern sy_openhash mm_url_result_hash;
ORVE_API extern sy_openhash mm_expression_hash;
ORVE_API extern OS_MUTEX mm_averages_mutex;

struct mm_averages {
    double averages[MM_AVERAGES_COUNT];
    vstring data;
};

ORVE_API void mm_create_open_caches(const mm_master_record *m);
ORVE_API void mm_clear_open_caches();
ORVE_API void mm_dispose_open_caches();

// Free routines of the averages, alias and expression caches; nil is ignored.
ORVE_API void mm_dispose_averages_entry(void *aentry);
ORVE_API void mm_dispose_alias_entry(void *entry);
ORVE_API void mm_dispose_expression(void *eentry);
// Raised each time mm_expression_hash lets a compiled filter go (removal, time-out, clear,
// disposal): a copy of an entry kept outside the cache is good only while this is unchanged.
ORVE_API uint64_t mm_expression_cache_epoch();
ORVE_API void mm_set_cache_free_routines(sy_free_routine alias_free, sy_free_routine expression_free);
// The alias results alone (the alias layer's registration); the filter routine stays.
ORVE_API void mm_set_alias_result_free_routine(sy_free_routine alias_free);
// The same for the compiled filters alone (the filter layer's registration).
ORVE_API void mm_set_expression_free_routine(sy_free_routine expression_free);
// True when both releases (alias result, compiled filter) are registered.
ORVE_API bool mm_cache_free_routines_registered();


// Gives back the use that a find or add took of a big node, under the cache's mutex.
ORVE_API void mm_release_cache_use(sy_openhash *cache, void *node);

#endif
