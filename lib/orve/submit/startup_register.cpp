/* startup_register.cpp - hands the submission routines that the configuration's end calls
 * to its slots (config/startup.h), when the library is loaded: the end of the default
 * context, the close of the message log, the plug-ins' system handles, their bmiFreeSystem entry
 * points and the mutex that guards a plug-in's first activation; and gives the MX lookup its
 * check that a host name means this system (mm_is_local_host).
 */
#include "config/context.h"
#include "config/startup.h"
#include "net/wqx_mx.h"
#include "submit/recipient.h"
#include "submit/context.h"
#include "submit/spamfilter.h"
#include "submit/spamslots.h"

namespace {

static_assert(MM_STARTUP_SPAMFILTER_SLOTS == MM_SPAMFILTER_SLOTS, "one handle per plug-in slot");

void (*spamfilter_free_system(int32_t slot))(void *) {
    if (slot < 0 || slot >= MM_SPAMFILTER_SLOTS) return nullptr;
    return mm_spamfilter_table[slot].bmiFreeSystem;
}

void **spamfilter_system(int32_t slot) {
    if (slot < 0 || slot >= MM_SPAMFILTER_SLOTS) return nullptr;
    return &mm_spamfilter_system[slot];
}

// A name is this system when it rewrites to the local channel; before a configuration is
// loaded no name is.
bool local_host(const vstring *name) { return mm_local_channel != nullptr && mm_is_local_host(name); }

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.mmc_sbend = mmc_sbend;
    r.mm_close_log = mm_close_log;
    r.spamfilter_free_system = spamfilter_free_system;
    r.spamfilter_system = spamfilter_system;
    r.spamfilter_mutex = &mm_spamfilter_mutex;
    wqx_set_local_host_routine(local_host);
    return true;
}();

} // namespace
