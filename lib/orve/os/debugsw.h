/* debugsw.h - the channel debug switch, list lock markers, tracked allocations and the name
 * lookup of alias expansion.
 *
 * os_channel_debug(chancode, master): the channel name runs to its first blank or NUL. The
 * variables QOVA_<name>_MASTER_DEBUG (master 1) or QOVA_<name>_SLAVE_DEBUG (master 0), then
 * QOVA_<name>_DEBUG, then QOVA_CHANNEL_DEBUG are read in that order; the first that is set and
 * not empty decides: on when its value begins with 1, T, t, Y or y. 1 on, 0 off or undecided.
 *
 * List lock markers for list L (resolved like every opened name: environment, tailor file):
 *   list lock    QOVA_MAILSERV_MAIL_DIR:L.dis-LOCKED followed by 33 blanks
 *   update lock  QOVA_MAILSERV_MAIL_DIR:L.dis-UPDATE-LOCK
 * os_lock_list creates the marker exclusively and returns 1, or 0 when it exists already, the
 * list lock is held (for an update), the name does not fit, or the creation failed.
 * os_unlock_list removes the marker; a missing one is no error.
 *
 * Tracked allocations: os_new_track puts a record (label cut at 256, line, size) in front of
 * the caller's block and links it last in one process-wide list under os_new_mutex;
 * os_dispose_track unlinks and frees; os_dump_track writes the list, oldest first.
 *
 * os_lookup_name: 0 at once for an index above 0; otherwise 1 when the lookup plug-in's
 * routine returns a positive value for the name, 0 for 0, and the routine's own negative
 * value when it failed.
 */
#ifndef ORVE_OS_DEBUGSW_H
#define ORVE_OS_DEBUGSW_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int32_t OS_TRACK_LABEL_MAX = 256;

struct alignas(16) os_track_memory {
    os_track_memory *forw;
    os_track_memory *back;
    int32_t osiz;
    char lfil[OS_TRACK_LABEL_MAX + 1];
    int32_t line;
};

ORVE_API int os_channel_debug(const char *chancode, int master);
ORVE_API bool try_it(const vstring *prefix, const vstring *suffix, bool *result);

ORVE_API int os_lock_list(const vstring *list_name, bool read_lock, void *lock_info);
ORVE_API void os_unlock_list(const vstring *list_name, bool read_lock, void *lock_info);

ORVE_API void *os_new_track(int32_t si, const char *lf, int32_t li);
ORVE_API void os_dispose_track(void *sl);
ORVE_API void os_dump_track();

ORVE_API int os_lookup_name(const vstring *table, const vstring *name, vstring *equivalence,
                            int32_t index);
ORVE_API void os_lookup_name_close(const vstring *table);

#endif
