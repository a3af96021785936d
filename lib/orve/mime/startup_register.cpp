/* startup_register.cpp - hands the chunk store's start-up and end routines to the
 * configuration's slots (config/startup.h) when the library is loaded: the mutexes of its
 * lookaside caches, their limits from the configuration record, and the flush at the end.
 */
#include "config/startup.h"
#include "mime/chunks.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.da_init_lookaside_caches = da_init_lookaside_caches;
    r.da_set_cache_limits = da_set_cache_limits;
    r.da_flush_lookaside_caches = da_flush_lookaside_caches;
    return true;
}();

} // namespace
