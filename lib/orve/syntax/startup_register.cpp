/* startup_register.cpp - hands the address and header routines that the configuration's
 * start-up and end call to its slots (config/startup.h), when the library is loaded.
 */
#include "config/startup.h"
#include "syntax/address.h"
#include "syntax/header_options.h"
#include "syntax/header_store.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.ap_init_lookaside_caches = ap_init_lookaside_caches;
    r.ap_init = ap_init;
    r.he_init_lookaside_caches = he_init_lookaside_caches;
    r.he_flush_lookaside_caches = he_flush_lookaside_caches;
    r.he_dispose_options = he_dispose_options;
    return true;
}();

} // namespace
