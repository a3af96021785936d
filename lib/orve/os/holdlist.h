/* holdlist.h - hold lists: the channels whose messages an operator holds back.
 *
 * The file named by the tailor name ORVE_HOLD holds channel names in lower case, each followed
 * by LF, nothing else. A missing file (or an ORVE_HOLD the tailor file does not define) is an
 * empty list. In memory the list is a bigvstring: LF followed by at most 1023 bytes of the
 * file, with an LF appended when the content lacks its last one; every name then stands
 * between two LFs. An empty file gives an empty list.
 *
 * os_get_hold_list: 0 with the list, -1 when the file exists but cannot be opened or read.
 * os_change_hold_list(channel, chanlen, do_remove) (false holds, true releases):
 *    1  nothing to change (already held / not held; a release without ORVE_HOLD)
 *    0  changed
 *   -1  the list could not be read; a hold without ORVE_HOLD; a hold whose finished update
 *       could not be put in place
 *   -2  no channel, or a name not 1..32 characters long
 *   -3  the update failed (lock, update start, write, putting a release in place, removing
 *       the file), or the job controller refused
 *   -4  the list is full: a hold would take it past 1024 characters; also a release from a
 *       file longer than 1023 bytes, which cannot be rewritten without losing the names
 *       beyond the part that is read, so the file is left as it is
 *   -5  no such channel (the configuration, through the registered channel lookup, or the
 *       job controller)
 * In job-controller mode (queue_cache_mode 2) the job controller is told first (hold or
 * release through the registered routines); an unreachable job controller (ORVE__NET) does
 * not stop the file from being changed.
 *
 * Updates: the file is read and rewritten under its exclusive lock; new content goes to the
 * companion file "<list>.NEW" (created exclusively), which is renamed over the list only when
 * all of it was written (and synced when mm_fsync is set), so readers see the old list or the
 * new one whole. A list that does not exist yet is created the same way. Removing the last
 * name deletes the file. Threads of one process also serialise on os_new_mutex.
 */
#ifndef ORVE_OS_HOLDLIST_H
#define ORVE_OS_HOLDLIST_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/afile.h"

// Bytes of the file read into the list (the list adds its leading LF).
constexpr int OS_HOLD_READ_MAX = 1023;
// Longest list text.
constexpr int OS_HOLD_LIST_MAX = 1024;
// Longest channel name.
constexpr int OS_HOLD_NAME_MAX = 32;

ORVE_API int os_get_hold_list(bigvstring *hold_list);
ORVE_API int os_change_hold_list(const char *channel, int chanlen, bool do_remove);
ORVE_API int get_hold_list(AFILE **af, vstring *fspec, int flags, bool do_close,
                           bigvstring *hold_list);
ORVE_API int change_hold_file(const char *channel, int chanlen, bool do_remove);

#endif
