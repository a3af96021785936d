/* startup_register.cpp - hands the X.400 area's start-up routine to the configuration's
 * start-up slots (config/startup.h), when the library is loaded.
 */
#include "config/startup.h"
#include "x400/addrinfo.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_hooks().x400_init_lookaside_caches = x400_init_lookaside_caches;
    return true;
}();

} // namespace
