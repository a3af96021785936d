/* rwcontrol.cpp - reader/writer controls (see rwcontrol.h for the contract).
 *
 * Functions: mm_create_read_write, mm_lock_read, mm_unlock_read, mm_lock_write,
 * mm_unlock_write. None fails except mm_lock_write, which returns false when readers stay
 * inside for all of its looks; the control is then exactly as before the call.
 */
#include "config/rwcontrol.h"

mm_read_write_control mm_mapping_control;
mm_read_write_control mm_general_control;
mm_read_write_control mm_option_control;

void mm_create_read_write(mm_read_write_control *control) {
    os_create_mutex(&control->gate);
    os_create_mutex(&control->guard);
    control->count = 0;
}

void mm_lock_read(mm_read_write_control *control) {
    os_lock_mutex(&control->gate);
    os_lock_mutex(&control->guard);
    control->count++;
    os_unlock_mutex(&control->guard);
    os_unlock_mutex(&control->gate);
}

void mm_unlock_read(mm_read_write_control *control) {
    os_lock_mutex(&control->guard);
    // A reader that leaves more often than it entered must not drive the count below 0,
    // or every later writer would wait for a reader that does not exist.
    if (control->count > 0) control->count--;
    os_unlock_mutex(&control->guard);
}

bool mm_lock_write(mm_read_write_control *control) {
    os_lock_mutex(&control->gate);
    for (int look = 1;; look++) {
        os_lock_mutex(&control->guard);
        const bool empty = control->count == 0;
        os_unlock_mutex(&control->guard);
        if (empty) return true;
        if (look == MM_RW_WRITER_LOOKS) break;
        os_centi_sleep(1);
    }
    os_unlock_mutex(&control->gate);
    return false;
}

void mm_unlock_write(mm_read_write_control *control) { os_unlock_mutex(&control->gate); }
