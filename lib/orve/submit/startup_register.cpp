/* startup_register.cpp - hands the submission routines that the configuration's end calls
 * to its slots (config/startup.h), when the library is loaded: the end of the default
 * context, the close of the message log and the plug-ins' bmiFreeSystem entry points.
 */
#include "config/startup.h"
#include "submit/context.h"
#include "submit/spamfilter.h"

namespace {

static_assert(MM_STARTUP_SPAMFILTER_SLOTS == MM_SPAMFILTER_SLOTS, "one handle per plug-in slot");

void (*spamfilter_free_system(int32_t slot))(void *) {
    if (slot < 0 || slot >= MM_SPAMFILTER_SLOTS) return nullptr;
    return mm_spamfilter_table[slot].bmiFreeSystem;
}

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.mmc_sbend = mmc_sbend;
    r.mm_close_log = mm_close_log;
    r.spamfilter_free_system = spamfilter_free_system;
    return true;
}();

} // namespace
