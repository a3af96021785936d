/* startup_register.cpp - hands the mapping engine's readers and mutexes to the
 * configuration's start-up slots (config/startup.h), when the library is loaded: the readers,
 * the known-mapping mutex and the cache statistics.
 */
#include "config/startup.h"
#include "rewrite/cache_statistics.h"
#include "rewrite/conversion.h"
#include "rewrite/mapping.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.mm_read_mapping_file = mm_read_mapping_file;
    r.mm_read_conversion_file = mm_read_conversion_file;
    r.conversion_entry_bytes = sizeof(mm_conversion_type);
    r.find_mapping_mutex = &mm_find_mapping_mutex;
    r.domain_statistics = mm_domain_statistics;
    r.reverse_statistics = mm_reverse_statistics;
    r.alias_statistics = mm_alias_statistics;
    r.url_result_statistics = mm_url_result_statistics;
    r.expression_statistics = mm_expression_statistics;
    return true;
}();

} // namespace
