/* filelock.cpp - whole-file and one-byte fcntl record locks; the keyed-database locks.
 *
 * Holds: the routine that turns a keyed-database handle into its descriptor.
 * Functions: os_share_lock, os_excl_lock, os_excl_stat_lock, os_un_lock, os_get_lock,
 * os_free_lock, os_database_atomic_lock, os_database_atomic_unlock, os_set_database_fd_routine.
 * Status codes: see filelock.h (0 / 1 / -1 for the file locks, 1 / 0 for the database locks).
 * Limits: the name given to os_excl_stat_lock is cut at 256 characters and NUL-terminated in a
 * local copy. Traps: a record lock ends when the process closes ANY descriptor of the file;
 * locks of one process never exclude each other, so contention needs a second process.
 */
#include "os/filelock.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/osmsg.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<os_database_fd_routine> database_fd_routine{nullptr};

// Builds a lock request of the given type over [start, start + len).
struct flock lock_request(short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

int whole_file(int fp, short type, int cmd) {
    struct flock fl = lock_request(type, 0, 0);
    return fcntl(fp, cmd, &fl);
}

// Writes who holds the lock that conflicts with a write lock on the whole file.
void trace_lock_holder(int fp) {
    struct flock fl = lock_request(F_WRLCK, 0, 0);
    int status = fcntl(fp, F_GETLK, &fl);
    os_write_message("  GETLK status = %d", status);
    // The platform's record locks carry no system id; it prints as 0.
    os_write_message("        sysid  = %ul", 0u);
    os_write_message("        pid    = %d", static_cast<int>(fl.l_pid));
}

bool database_fd(void *database, int *fd) {
    os_database_fd_routine routine = database_fd_routine.load();
    if (routine == nullptr || database == nullptr) return false;
    return routine(database, fd) == 0 && *fd >= 0;
}

} // namespace

os_database_fd_routine os_set_database_fd_routine(os_database_fd_routine routine) {
    return database_fd_routine.exchange(routine);
}

bool os_database_fd_routine_registered() { return database_fd_routine.load() != nullptr; }

int os_share_lock(int fp, int *err) {
    if (whole_file(fp, F_RDLCK, F_SETLK) == 0) {
        *err = 0;
        return 0;
    }
    *err = errno;
    if (os_environment.debug) os_write_message("os_share_lock failed - %d", *err);
    return *err == EAGAIN ? 1 : -1;
}

int os_excl_lock(int fp, int *err) {
    if (os_environment.debug)
        os_write_message("os_excl_lock : fp = %d, pid = %d", fp, static_cast<int>(getpid()));
    if (whole_file(fp, F_WRLCK, F_SETLK) == 0) {
        *err = 0;
        return 0;
    }
    *err = errno;
    if (os_environment.debug) {
        os_write_message("os_excl_lock failed - %d", *err);
        trace_lock_holder(fp);
    }
    return *err == EAGAIN ? 1 : -1;
}

int os_excl_stat_lock(int fp, vstring *fname, int *err) {
    if (fname == nullptr || orve::cs_len(fname) == 0) return -1;
    char name[vstring::capacity + 1];
    orve::cs_cstr(fname, name, sizeof name);
    struct stat by_fd {};
    return os_excl_stat_lock_named(fp, name, &by_fd, err);
}

int os_excl_stat_lock_named(int fp, const char *name, struct stat *by_fd, int *err) {
    if (name == nullptr || name[0] == '\0') return -1;
    if (os_environment.debug)
        os_write_message("os_excl_stat_lock : fp = %d, pid = %d, filename = %s", fp,
                         static_cast<int>(getpid()), name);
    if (whole_file(fp, F_WRLCK, F_SETLK) != 0) {
        *err = errno;
        if (os_environment.debug) {
            os_write_message("os_excl_stat_lock failed - %d", *err);
            trace_lock_holder(fp);
        }
        return *err == EAGAIN ? 1 : -1;
    }
    struct stat by_name {};
    if (fstat(fp, by_fd) != 0 || stat(name, &by_name) != 0) {
        *err = errno;
        if (os_environment.debug) os_write_message("os_excl_stat_lock stat failed - %d", *err);
        whole_file(fp, F_UNLCK, F_SETLK);
        return -1;
    }
    // Another file under the same name: the opened one was replaced, or removed and created
    // again, after it was opened. Compare the device too, so that a name now on another file
    // system is never taken for the same file.
    if (by_fd->st_ino != by_name.st_ino || by_fd->st_dev != by_name.st_dev) {
        whole_file(fp, F_UNLCK, F_SETLK);
        return 1;
    }
    *err = 0;
    return 0;
}

int os_un_lock(int fp, int *err) {
    if (whole_file(fp, F_UNLCK, F_SETLK) == 0) {
        *err = 0;
        return 0;
    }
    *err = errno;
    return -1;
}

int os_get_lock(void *database_file_, int /*cid*/, int /*lkbyte*/) {
    int fd = -1;
    if (!database_fd(database_file_, &fd)) return 0;
    int status = whole_file(fd, F_WRLCK, F_SETLK);
    for (int retries = 0; status != 0 && retries < OS_LOCK_RETRIES; ++retries) {
        os_centi_sleep(OS_GET_LOCK_WAIT);
        status = whole_file(fd, F_WRLCK, F_SETLK);
    }
    return status == 0 ? 1 : 0;
}

void os_free_lock(void *database_file_, int /*lkbyte*/) {
    int fd = -1;
    if (database_fd(database_file_, &fd)) whole_file(fd, F_UNLCK, F_SETLK);
}

int os_database_atomic_lock(void *database_file_) {
    int fd = -1;
    if (!database_fd(database_file_, &fd)) return 0;
    struct flock fl = lock_request(F_WRLCK, 0, 1);
    int status = fcntl(fd, F_SETLKW, &fl);
    for (int retries = 0; status != 0 && retries < OS_LOCK_RETRIES; ++retries) {
        os_centi_sleep(OS_ATOMIC_LOCK_WAIT);
        fl = lock_request(F_WRLCK, 0, 1);
        status = fcntl(fd, F_SETLKW, &fl);
    }
    return status == 0 ? 1 : 0;
}

void os_database_atomic_unlock(void *database_file_) {
    int fd = -1;
    if (!database_fd(database_file_, &fd)) return;
    struct flock fl = lock_request(F_UNLCK, 0, 1);
    fcntl(fd, F_SETLK, &fl);
}
