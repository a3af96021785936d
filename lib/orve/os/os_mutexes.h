/* os_mutexes.h - the operating-system layer's own mutexes and a scoped guard.
 *
 * All of these are static OS_MUTEX records, created in one step by os_init_lookaside_caches
 * (in this order) while the configuration starts, so that no two threads ever race on a first
 * lock. Each is owned by the module named beside it.
 */
#ifndef ORVE_OS_MUTEXES_H
#define ORVE_OS_MUTEXES_H

#include <orve/os_environment.h>

// Number of keyed-database identifiers; 0..2 (the drovebox databases) get no mutex at start-up.
constexpr int OS_DATABASE_COUNT = 26;

extern OS_MUTEX os_uid_mutex;                           // identity switching
extern OS_MUTEX os_timezone_mutex;                      // zone text
extern OS_MUTEX os_get_tailor_c_mutex;                  // queue cache paths
extern OS_MUTEX OS_DATABASE_MUTEXES[OS_DATABASE_COUNT]; // one per keyed database
extern OS_MUTEX os_file_mutex;                          // opens and closes of streams
extern OS_MUTEX os_catuniquestring_mutex;               // unique strings
extern OS_MUTEX os_queue_cache_mm_mutex;                // directory-scan queue cache
extern OS_MUTEX os_caterrormessage_mutex;               // error texts
extern OS_MUTEX os_sndopr_mutex;                        // operator messages
extern OS_MUTEX os_insure_open_cache_mutex;             // queue-directory opening
extern OS_MUTEX os_get_sequence_number_mutex;           // sequence numbers
extern OS_MUTEX os_new_mutex;                           // hold lists
extern OS_MUTEX os_get_tailor_mutex;                    // cached queue paths
// The job-controller wake-up. It and its creator, the job-controller client's share of the
// start-up, live here in os, so that the start-up creates it without calling up into the
// job-controller client; that client only locks it.
extern OS_MUTEX os_wake_deliver_mutex;
void os_init_lookaside_caches_jbc();

namespace orve {

// Holds an OS_MUTEX for the scope: locks on construction, unlocks on destruction.
class mutex_guard {
  public:
    explicit mutex_guard(OS_MUTEX *m) : m_(m) { os_lock_mutex(m_); }
    ~mutex_guard() { os_unlock_mutex(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    OS_MUTEX *m_;
};

} // namespace orve

#endif
