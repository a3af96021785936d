/* rwcontrol.h - reader/writer controls for configuration tables that a reload may exchange.
 *
 * A control is two OS_MUTEX records and a reader count. Readers pass through `gate` on the way
 * in (so they wait while a writer holds it) and are counted under `guard`; leaving touches only
 * `guard`, so readers already inside can always leave while a writer waits. A writer holds
 * `gate` and looks at the count at most MM_RW_WRITER_LOOKS times, a hundredth of a second apart;
 * when readers are still inside after the last look it lets go of `gate` and reports false.
 *
 * Lock order: gate before guard; guard is never held while waiting for gate.
 * Without mutex hooks both mutexes do nothing and only the count remains.
 */
#ifndef ORVE_CONFIG_RWCONTROL_H
#define ORVE_CONFIG_RWCONTROL_H

#include <orve/os_environment.h>

#include <cstdint>

struct mm_read_write_control {
    OS_MUTEX gate;
    OS_MUTEX guard;
    int32_t count;
};

// Looks at the reader count before a writer gives up (20 sleeps of 1/100 s in between).
constexpr int MM_RW_WRITER_LOOKS = 21;

// The three controls of the loaded configuration, created by the configuration start-up.
extern mm_read_write_control mm_mapping_control;
extern mm_read_write_control mm_general_control;
extern mm_read_write_control mm_option_control;

ORVE_API void mm_create_read_write(mm_read_write_control *control);
ORVE_API void mm_lock_read(mm_read_write_control *control);
ORVE_API void mm_unlock_read(mm_read_write_control *control);
ORVE_API bool mm_lock_write(mm_read_write_control *control);
ORVE_API void mm_unlock_write(mm_read_write_control *control);

namespace orve {

// Holds the reader side of a control for the scope.
class read_guard {
  public:
    explicit read_guard(mm_read_write_control *c) : c_(c) { mm_lock_read(c_); }
    ~read_guard() { mm_unlock_read(c_); }
    read_guard(const read_guard &) = delete;
    read_guard &operator=(const read_guard &) = delete;

  private:
    mm_read_write_control *c_;
};

} // namespace orve

#endif
