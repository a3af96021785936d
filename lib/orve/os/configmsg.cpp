/* configmsg.cpp - configuration-store glue (see configmsg.h). */
#include "os/configmsg.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/vstring.h"
#include "os/tailor.h"
#include "platform/configstore.h"
#include "platform/p_thread.h"

int configmsg_initialized = 0;

namespace {

std::atomic<int> &opened() {
    return reinterpret_cast<std::atomic<int> &>(configmsg_initialized);
}

constexpr char INIT_FAILED[] =
    "ERROR: Configuration database initialization failed - see default logfile\n";

} // namespace

int wqx_init_configmsg_noexit() {
    if (opened().load(std::memory_order_acquire)) return 0;
    p_thread_lock_global_np();
    if (opened().load(std::memory_order_relaxed)) {
        p_thread_unlock_global_np();
        return 0;
    }
    // The store file is named by the tailor file; without the name the store is empty.
    vstring path;
    char file[vstring::capacity + 1] = "";
    if (os_get_tailors("ORVE_CONFIG_STORE", &path) == 1) orve::cs_cstr(&path, file, sizeof file);
    config_store_set_file(file);
    const int result = configmsg_init_default();
    if (result != 0) {
        ssize_t ignored = ::write(2, INIT_FAILED, sizeof INIT_FAILED - 1);
        (void)ignored;
    }
    opened().store(1, std::memory_order_release);
    p_thread_unlock_global_np();
    return result;
}

void wqx_init_configmsg() {
    const int result = wqx_init_configmsg_noexit();
    if (result != 0) std::exit(result);
}

void wqx_free_configmsg() {
    if (!opened().load(std::memory_order_acquire)) return;
    p_thread_lock_global_np();
    if (opened().load(std::memory_order_relaxed)) {
        configmsg_free();
        opened().store(0, std::memory_order_release);
    }
    p_thread_unlock_global_np();
}

const char *wqx_config_getstring(const char *key, const char *def) {
    return config_get_string(config_getdefaultcache(), key, def);
}

char *wqx_config_getstringcopy(const char *key, const char *def) {
    return config_get_stringcopy(config_getdefaultcache(), key, def);
}

int wqx_configmsg_writepidfile(const char *service, const char *state) {
    return configmsg_writepidfile(service, state);
}

int wqx_configmsg_readpidfile(const char *service, int *pid) {
    return configmsg_readpidfile(service, pid);
}

int wqx_configmsg_removepidfile(const char *service) { return configmsg_removepidfile(service); }
