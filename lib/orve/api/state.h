/* state.h - the process-wide state of the public interface: the API mutex and the caller's
 * mutex routines, the set of started parts, the program's own channel name and the switches
 * the enqueue and dequeue calls share.
 *
 * api_state (one per process, zero at load): the caller's four mutex routines (null: none;
 * the OS layer's own operations are used), qova_state (bits of qova_states, changed only by
 * add_state/remove_state under the API mutex, read without it), have_global_channel and
 * global_channel (set by QOVAsetChannelName), do_alias_expansion (0 or API_ALIAS_ALL),
 * do_delayed, and lfstr (one line feed, filled by QOVAinitialize).
 *
 * api_mutex_lock/api_mutex_unlock create the mutex through the caller's create routine on
 * first use; api_mutex_delete deletes it when it was created.
 * our_channel(chan): the program's own channel into a 32-character blank-padded field; 1 when
 * there is one (the name set by QOVAsetChannelName first, else QOVA_CHANNEL), else 0.
 *
 * Traps: the mutex is only held for a few instructions; nothing else is locked under it, and
 * our_channel lets it go before it reads the environment.
 */
#ifndef ORVE_API_STATE_H
#define ORVE_API_STATE_H

#include <orve/orve_types.h>
#include <orve/os_environment.h>

#include <cstdint>

enum qova_states : uint32_t {
    qova_state_mm = 1u << 0,      // configuration loaded by QOVAinitialize
    qova_state_qu = 1u << 1,      // single-file dequeue on the default queue context
    qova_state_quc = 1u << 2,     // a dequeue was started with a handle
    qova_state_log = 1u << 3,     // the counters section was attached
    qova_state_opt_log = 1u << 4, // option-file reading writes diagnostics
};

// The alias-source set with which every new submission context starts: all sources allowed.
constexpr int32_t API_ALIAS_ALL = 239;

struct api_state_record {
    OS_MUTEX api_mutex;
    os_mutex_routine create_mutex_addr;
    os_mutex_routine lock_mutex_addr;
    os_mutex_routine unlock_mutex_addr;
    os_mutex_routine delete_mutex_addr;
    uint32_t qova_state;
    bool have_global_channel;
    ch_chancode global_channel;
    int32_t do_alias_expansion;
    bool do_delayed;
    vstring lfstr;
};

extern api_state_record api_state;

void api_mutex_create();
void api_mutex_lock();
void api_mutex_unlock();
void api_mutex_delete();
void add_state(uint32_t state);
void remove_state(uint32_t state);
inline bool has_state(uint32_t state) { return (api_state.qova_state & state) != 0; }
// True once QOVAinitialize loaded the configuration.
bool api_configured();
int our_channel(char *chan);
// Characters of a blank-padded 32-character channel field before its first blank or NUL.
int channel_text_length(const char *chan);

#endif
