/* startup_register.cpp - hands the digest area's start-up routine to the configuration's
 * start-up slots (config/startup.h), when the library is loaded.
 */
#include "auth/boundary.h"
#include "config/startup.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_hooks().md_init_lookaside_caches = md_init_lookaside_caches;
    return true;
}();

} // namespace
