/* cache_statistics.cpp - the figures of the configuration's lookup caches (see
 * cache_statistics.h).
 *
 * Functions: mm_openhash_statistics, mm_set_statistics_caches and the five named readers.
 */
#include "rewrite/cache_statistics.h"

namespace {

// Gathers the figures of a lookup cache into plain output variables, for a cache passed in or for
// one of five remembered by slot. The owner first stores the cache pointers in a shared array;
// each named reader then takes its slot and hands it to the common routine. Until the pointers are
// stored, the named readers give zeros.
enum { DOMAIN_CACHE, REVERSE_CACHE, ALIAS_CACHE, URL_RESULT_CACHE, EXPRESSION_CACHE, CACHES };
sy_openhash *caches[CACHES] = {};

} // namespace

// Every output pointer must be valid, because all ten are cleared before the cache is looked at.
void mm_openhash_statistics(sy_openhash *cache, int32_t *entrycount, double *percentfull,
                            double *percentchain, double *avelength, int32_t *maxlength,
                            int32_t *hits, int32_t *misses, int32_t *adds, int32_t *deletes,
                            int32_t *timeouts) {
    *entrycount = *maxlength = *hits = *misses = *adds = *deletes = *timeouts = 0;
    *percentfull = *percentchain = *avelength = 0.0;
    // A cache object can exist before its table does, so both are tested; the zeros set above are
    // then the answer.
    if (cache == nullptr || cache->entries == nullptr) return;
    sy_statistics_open(cache, entrycount, percentfull, percentchain, avelength, maxlength);
    *hits = sy_open_hits(cache);
    *misses = cache->misses;
    *adds = cache->adds;
    *deletes = cache->deletes;
    *timeouts = cache->timeouts;
}

// Only the pointers are kept, so the caches must outlive later statistics calls. A further call
// replaces all five, and a null empties its slot.
void mm_set_statistics_caches(sy_openhash *domain, sy_openhash *reverse, sy_openhash *alias,
                              sy_openhash *url_result, sy_openhash *expression) {
    caches[DOMAIN_CACHE] = domain;
    caches[REVERSE_CACHE] = reverse;
    caches[ALIAS_CACHE] = alias;
    caches[URL_RESULT_CACHE] = url_result;
    caches[EXPRESSION_CACHE] = expression;
}

// The slot is read at each call, so a reader follows the latest registration.
#define MM_CACHE_STATISTICS(name, which)                                                       \
    void name(int32_t *entrycount, double *percentfull, double *percentchain, double *avelength, \
              int32_t *maxlength, int32_t *hits, int32_t *misses, int32_t *adds,                 \
              int32_t *deletes, int32_t *timeouts) {                                             \
        mm_openhash_statistics(caches[which], entrycount, percentfull, percentchain, avelength, \
                               maxlength, hits, misses, adds, deletes, timeouts);               \
    }
MM_CACHE_STATISTICS(mm_domain_statistics, DOMAIN_CACHE)
MM_CACHE_STATISTICS(mm_reverse_statistics, REVERSE_CACHE)
MM_CACHE_STATISTICS(mm_alias_statistics, ALIAS_CACHE)
MM_CACHE_STATISTICS(mm_url_result_statistics, URL_RESULT_CACHE)
MM_CACHE_STATISTICS(mm_expression_statistics, EXPRESSION_CACHE)
#undef MM_CACHE_STATISTICS
