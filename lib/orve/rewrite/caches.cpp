/* caches.cpp - creation, clearing and release of the configuration layer's six open hash
 * caches, and the free routines of the averages cache and of the registered records (see
 * caches.h).
 */
#include "rewrite/caches.h"

#include <atomic>

#include "rewrite/cache_statistics.h"
#include "rewrite/urltemplate.h"

#include "core/lists.h"
#include <orve/os_environment.h>
#include "rewrite/mapping.h"
#include "rewrite/reverse.h"

sy_openhash mm_known_domain_hash;
sy_openhash mm_known_reverse_hash;
sy_openhash mm_known_alias_hash;
sy_openhash mm_averages_hash;
sy_openhash mm_url_result_hash;
sy_openhash mm_expression_hash;
OS_MUTEX mm_averages_mutex;

namespace {

sy_free_routine alias_free_routine = nullptr;
sy_free_routine expression_free_routine = nullptr;
// Read by every filter attach of every thread, written only when a filter leaves the cache:
// on a cache line of its own, so that writes to its neighbours do not pull it from the readers.
struct alignas(64) line_of_its_own {
    std::atomic<uint64_t> value{0};
};
line_of_its_own expression_epoch;

// The six caches in creation and release order.
sy_openhash *const CACHES[] = {&mm_known_domain_hash, &mm_known_reverse_hash, &mm_known_alias_hash,
                               &mm_averages_hash,     &mm_url_result_hash,    &mm_expression_hash};

} // namespace

void mm_dispose_averages_entry(void *aentry) { delete static_cast<mm_averages *>(aentry); }

void mm_dispose_alias_entry(void *entry) {
    if (entry != nullptr && alias_free_routine != nullptr) alias_free_routine(entry);
}

void mm_dispose_expression(void *eentry) {
    // Raised before the filter can go, so no one who reads the new value still finds it.
    expression_epoch.value.fetch_add(1, std::memory_order_acq_rel);
    if (eentry != nullptr && expression_free_routine != nullptr) expression_free_routine(eentry);
}

uint64_t mm_expression_cache_epoch() { return expression_epoch.value.load(std::memory_order_acquire); }

void mm_set_alias_result_free_routine(sy_free_routine alias_free) {
    alias_free_routine = alias_free;
}

void mm_set_expression_free_routine(sy_free_routine expression_free) {
    expression_free_routine = expression_free;
}

bool mm_cache_free_routines_registered() { return alias_free_routine != nullptr && expression_free_routine != nullptr; }

void mm_set_cache_free_routines(sy_free_routine alias_free, sy_free_routine expression_free) {
    alias_free_routine = alias_free;
    expression_free_routine = expression_free;
}

void mm_create_open_caches(const mm_master_record *m) {
    if (m == nullptr) return;
    sy_initialize_open(&mm_known_domain_hash, m->domain_match_cache_size, MM_CACHE_HASH_BITS,
                       m->domain_match_cache_timeout, true, false, nullptr);
    sy_initialize_open(&mm_known_reverse_hash, m->reverse_address_cache_size, MM_CACHE_HASH_BITS,
                       m->reverse_address_cache_timeout, true, true, mm_dispose_reverse_entry);
    sy_initialize_open(&mm_known_alias_hash, m->alias_entry_cache_size, MM_CACHE_HASH_BITS,
                       m->alias_entry_cache_timeout, true, true, mm_dispose_alias_entry);
    sy_initialize_open(&mm_averages_hash, m->averages_cache_size, MM_CACHE_HASH_BITS,
                       m->averages_cache_timeout, true, true, mm_dispose_averages_entry);
    sy_initialize_open(&mm_url_result_hash, m->url_result_cache_size, MM_CACHE_HASH_BITS,
                       m->url_result_cache_timeout, true, true, mm_dispose_url_result);
    sy_initialize_open(&mm_expression_hash, m->expression_cache_size, MM_CACHE_HASH_BITS,
                       m->expression_cache_timeout, true, true, mm_dispose_expression);
    // Filter names are URLs and filter texts: two that differ in case are two filters.
    mm_expression_hash.casesensitive = sy_casesensitive;
    // The library end's statistics and the "$V" lookups read these caches.
    mm_set_statistics_caches(&mm_known_domain_hash, &mm_known_reverse_hash, &mm_known_alias_hash,
                             &mm_url_result_hash, &mm_expression_hash);
    mm_url_set_domain_cache(&mm_known_domain_hash);
}

void mm_clear_open_caches() {
    for (sy_openhash *c : CACHES) sy_clear_open(c);
}

void mm_dispose_open_caches() {
    for (sy_openhash *c : CACHES) sy_dispose_open(c);
}

void mm_release_cache_use(sy_openhash *cache, void *node) {
    if (cache == nullptr || node == nullptr || !cache->refcount) return;
    os_lock_mutex(&cache->mutex);
    unsigned char &uses = sy_open_use_count(static_cast<vstringl *>(node));
    if (uses > 0) uses--;
    os_unlock_mutex(&cache->mutex);
}
