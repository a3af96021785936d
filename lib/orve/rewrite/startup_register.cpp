/* startup_register.cpp - hands the mapping engine's readers and mutexes to the
 * configuration's start-up slots (config/startup.h), when the library is loaded: the readers,
 * the known-mapping and averages mutexes, the six lookup caches, the URL contexts and the
 * cache statistics; and gives the OS layer's hold list its channel lookup.
 */
#include "config/startup.h"
#include "os/jbcseam.h"
#include "rewrite/cache_statistics.h"
#include "rewrite/caches.h"
#include "rewrite/conversion.h"
#include "rewrite/hostlookup.h"
#include "rewrite/mapping.h"
#include "rewrite/urls.h"

namespace {

// Start-up puts every context on the free list before it knows max_urls, then keeps only
// contexts 1 to max_urls once the configuration is loaded (no context is held in between).
void url_contexts_prepare() { mm_url_init_contexts(MM_URL_CONTEXTS); }
void url_contexts_cut(int32_t max_urls) { mm_url_init_contexts(max_urls); }
void close_urls(int32_t) { mm_url_close_all(); }
// The hold list refuses names that are not channels of the loaded configuration.
const void *lookup_channel(const char *chancode) { return mm_lookup_channel(chancode); }

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.mm_read_mapping_file = mm_read_mapping_file;
    r.mm_read_conversion_file = mm_read_conversion_file;
    r.conversion_entry_bytes = sizeof(mm_conversion_type);
    r.find_mapping_mutex = &mm_find_mapping_mutex;
    r.averages_mutex = &mm_averages_mutex;
    r.create_open_caches = mm_create_open_caches;
    r.clear_open_caches = mm_clear_open_caches;
    r.dispose_open_caches = mm_dispose_open_caches;
    r.url_contexts_prepare = url_contexts_prepare;
    r.url_contexts_cut = url_contexts_cut;
    r.close_urls = close_urls;
    r.domain_statistics = mm_domain_statistics;
    r.reverse_statistics = mm_reverse_statistics;
    r.alias_statistics = mm_alias_statistics;
    r.url_result_statistics = mm_url_result_statistics;
    r.expression_statistics = mm_expression_statistics;
    os_set_channel_lookup_routine(lookup_channel);
    return true;
}();

} // namespace
