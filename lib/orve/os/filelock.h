/* filelock.h - advisory record locks on open files and on keyed-database files.
 *
 * Locks are fcntl record locks: whole-file locks (start 0, length 0) taken without waiting,
 * and a waiting one-byte lock on byte 0 for the keyed databases' atomic counters. They keep
 * processes apart; the threads of one process are kept apart by their callers' mutexes.
 *
 * Results:
 *   os_share_lock, os_excl_lock   0 taken, 1 held elsewhere (EAGAIN), -1 other failure;
 *                                 *err = 0 or the failing call's error number.
 *   os_excl_stat_lock             0 taken and the name still refers to the locked file,
 *                                 1 held elsewhere or the name now names another file (the
 *                                 lock is released again; *err untouched in the second case),
 *                                 -1 failure (an empty name: nothing is locked).
 *   os_un_lock                    0, or -1 with *err.
 *   os_get_lock                   1 taken, 0 not (10 retries one second apart, through the
 *                                 sleep hook of os_environment).
 *   os_database_atomic_lock       1 taken, 0 not (waits; 10 retries 0.1 s apart).
 *
 * Database handles: this layer needs only the descriptor of a keyed database's file. The
 * keyed-database layer registers the routine that gets it at load (os_set_database_fd_routine);
 * a test may put another in its place, and without one no database lock can be taken
 * (os_get_lock returns 0).
 *
 * Trace lines go through os_write_message when os_environment.debug is set.
 */
#ifndef ORVE_OS_FILELOCK_H
#define ORVE_OS_FILELOCK_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

// Descriptor of the open file behind a keyed-database handle: 0 and *fd on success, anything
// else when the handle has none.
using os_database_fd_routine = int (*)(void *database, int *fd);

// Installs the routine the database locks use; returns the one in use before.
ORVE_API os_database_fd_routine os_set_database_fd_routine(os_database_fd_routine routine);
ORVE_API bool os_database_fd_routine_registered();

ORVE_API int os_share_lock(int fp, int *err);
ORVE_API int os_excl_lock(int fp, int *err);
ORVE_API int os_excl_stat_lock(int fp, vstring *fname, int *err);
struct stat;
// os_excl_stat_lock over a NUL-terminated name, which leaves the locked descriptor's status
// in *by_fd when it returns 0, so that a caller needs no fstat of its own.
int os_excl_stat_lock_named(int fp, const char *name, struct stat *by_fd, int *err);
ORVE_API int os_un_lock(int fp, int *err);

ORVE_API int os_get_lock(void *database_file_, int cid, int lkbyte);
ORVE_API void os_free_lock(void *database_file_, int lkbyte);
ORVE_API int os_database_atomic_lock(void *database_file_);
ORVE_API void os_database_atomic_unlock(void *database_file_);

// Retries of the database locks and the wait between two attempts, in hundredths.
constexpr int OS_LOCK_RETRIES = 10;
constexpr int OS_GET_LOCK_WAIT = 100;
constexpr int OS_ATOMIC_LOCK_WAIT = 10;

#endif
