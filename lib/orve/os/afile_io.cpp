/* afile_io.cpp - locked shared files: data transfer, update transactions, read-only mapping,
 * names and directories, and the file copy.
 *
 * Holds: iov_max, the batch size of vector writes (16, halved once under afile_mutex when the
 * system refuses a batch as invalid).
 * Functions: afread, afwrite, afwritev, afseek, afquery, aftruncate, afsync, afchanged,
 * afupdateCreate, afupdateBegin, afupdateEnd, afupdateCancel, afupdateDelete, afcloseDelete,
 * afmapread, afdelete, afopendir, afclosedir, afreaddir, afrmdir, afmovedir, afexists,
 * afgetsize, afcopyfile. Results as in afile.h; every system call is retried after EINTR.
 *
 * An update writes NAME.NEW under the exclusive lock of NAME and renames it into place, so
 * that a reader who locks and reopens sees the old file or the whole new one. With
 * os_environment.mm_fsync set the new file is synced before the rename, so that a crash
 * leaves one of the two complete. A rename that fails cancels the update.
 * Traps: afmapread's mapping may be longer than the file: bytes past the end of the file are
 * not readable, so callers take the end of the data from the file's size.
 */
#include "os/afile.h"
#include "os/afile_internal.h"

#include <orve/os_environment.h>

#include "os/wqx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace orve;

namespace {

// Read without the mutex at the start of each vector write; afwritev lowers it under afile_mutex,
// so a refusal met once also shortens the batches of later calls.
std::atomic<int> iov_max{AF_IOV_MAX};
// Vector writes halve their batch only while it is above this.
constexpr int IOV_HALVING_FLOOR = 10;
// Largest mapping a record can describe (its length is 32-bit).
constexpr size_t AF_MAP_MAX = UINT32_MAX;

// The same two bits mean the held lock in a record's flags and the saved lock in its intern_flags,
// so one mask serves both.
constexpr int LOCK_BITS = AF_EXLOCK | AF_SHLOCK;

// Works for calls that report failure as -1 with errno and can be repeated with the same
// arguments. Any other error goes back to the caller with errno untouched.
template <class F> auto retry_eintr(F &&call) {
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
        ++afile_stats().eintr_retries;
    }
}

// Uses lstat, so a symbolic link whose target is gone still counts as an existing name; a rename
// would replace the link itself.
bool name_exists(const char *name) {
    struct stat st;
    return retry_eintr([&] { return lstat(name, &st); }) == 0;
}

// The record's name less its ".NEW", into buf.
void target_name(const AFILE *af, char *buf) {
    // The name must end in the extension and buf must hold AF_NAME_MAX bytes. For "a.db.NEW" flen
    // is 8, n is 4 and buf becomes "a.db".
    const int n = af->flen - NEW_EXT_LEN;
    std::memcpy(buf, af->fname, static_cast<size_t>(n));
    buf[n] = '\0';
}

// Puts a record back to the lock saved by afupdateBegin; only while it still holds the
// exclusive lock the update took, so that a cancel after a failed begin changes nothing.
void restore_saved_lock(AFILE *af, int saved) {
    if ((af->flags & AF_EXLOCK) == 0) return;
    // If no lock was held before the update, saved is 0 and aflock is asked for neither lock. If
    // the exclusive lock was already held there is nothing to change, and asking again for a held
    // lock is a programming error.
    if (saved != AF_EXLOCK) aflock(af, saved & LOCK_BITS, 0, 0);
}

} // namespace

// Makes one successful read at most, so the count can be below maxsize; 0 means the end of the
// file or a maxsize of 0.
ssize_t afread(AFILE *af, void *buf, size_t maxsize) {
    if (maxsize == 0) return 0;
    const ssize_t n = retry_eintr([&] { return read(af->fd, buf, maxsize); });
    if (n < 0) {
        // errno is kept across af_fail, because writing the failure line may change it. The other
        // failure paths here do the same.
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "read", af->fname);
        errno = e;
    }
    return n;
}

// Repeats write after partial counts until nbyte bytes are out. An error gives -1 even if earlier
// rounds have written part of the data, so the file position may have moved.
ssize_t afwrite(AFILE *af, const void *vbuf, size_t nbyte) {
    if (nbyte == 0) return 0;
    const char *p = static_cast<const char *>(vbuf);
    size_t done = 0;
    while (done < nbyte) {
        const ssize_t n = retry_eintr([&] { return write(af->fd, p + done, nbyte - done); });
        if (n < 0) {
            const int e = errno;
            af_fail(af->intern_flags, __LINE__, "write", af->fname);
            errno = e;
            return -1;
        }
        // A write of nothing without an error ends the loop, and the caller sees a count below
        // nbyte.
        if (n == 0) return static_cast<ssize_t>(done);
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nbyte);
}

// Uses up the caller's iov array: written entries get length 0 and a partly written one is moved
// forward, so the array cannot be used again for the same data. As in afwrite, -1 may follow a
// partial transfer.
ssize_t afwritev(AFILE *afh, struct iovec *iov, int iovcnt) {
    int batch = iov_max.load();
    ssize_t total = 0;
    int i = 0;
    for (;;) {
        while (i < iovcnt && iov[i].iov_len == 0) ++i;
        // Empty buffers were skipped just above, so a batch starts with real data and a result of
        // 0 from writev cannot come from a batch of empty buffers.
        if (i >= iovcnt) return total;
        const int n = iovcnt - i < batch ? iovcnt - i : batch;
        ++afile_stats().writev_calls;
        const ssize_t w = writev(afh->fd, iov + i, n);
        if (w > 0) {
            total += w;
            size_t rest = static_cast<size_t>(w);
            // Takes the written bytes off the front of the array. With lengths 5 and 7 and w = 8,
            // the first entry drops to 0, then the second moves its base by 3 and keeps 4 bytes
            // for the next round.
            while (rest > 0 && i < iovcnt) {
                if (iov[i].iov_len <= rest) {
                    rest -= iov[i].iov_len;
                    iov[i].iov_len = 0;
                    ++i;
                } else {
                    iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + rest;
                    iov[i].iov_len -= rest;
                    rest = 0;
                }
            }
            continue;
        }
        // A system that writes nothing without an error would make this loop endless.
        if (w == 0) return total;
        // A batch of 16 is above the floor and becomes 8; 8 is not, so a second EINVAL is reported
        // as an error.
        if (errno == EINVAL && batch > IOV_HALVING_FLOOR) {
            pthread_mutex_lock(&afile_mutex);
            // The comparison keeps two threads refused at the same size from halving twice: the
            // second finds 8 instead of its own 16 and just takes over the new value.
            if (iov_max.load() == batch) iov_max.store(batch / 2);
            pthread_mutex_unlock(&afile_mutex);
            batch = iov_max.load();
            continue;
        }
        if (errno == EINTR) {
            ++afile_stats().eintr_retries;
            continue;
        }
        const int e = errno;
        af_fail(afh->intern_flags, __LINE__, "writev", afh->fname);
        errno = e;
        return -1;
    }
}

int afseek(AFILE *af, off_t length, int direction, off_t *result) {
    // Direction 0 counts from the start, 1 from the current position, and any other value from the
    // end.
    const int whence = direction == 0 ? SEEK_SET : direction == 1 ? SEEK_CUR : SEEK_END;
    const off_t pos = retry_eintr([&] { return lseek(af->fd, length, whence); });
    if (pos < 0) {
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "lseek", af->fname);
        errno = e;
        return -1;
    }
    if (result != nullptr) *result = pos;
    return 0;
}

int afquery(AFILE *af, off_t *file_size, time_t *modtime) {
    // Refreshes the status kept in the record, which afchanged later uses as the identity of the
    // open file.
    if (retry_eintr([&] { return fstat(af->fd, &af->st); }) != 0) {
        const int e = errno;
        af->stat_valid = 0;
        af_fail(af->intern_flags, __LINE__, "fstat", af->fname);
        errno = e;
        return -1;
    }
    af->stat_valid = 1;
    if (file_size != nullptr) *file_size = af->st.st_size;
    if (modtime != nullptr) *modtime = af->st.st_mtime;
    return 0;
}

int aftruncate(AFILE *af, off_t length) {
    if (af->flags & AF_CLOSEDEL) af_fatal("aftruncate of a record meant to be deleted at close");
    // Cleared before the call, since the kept size and time no longer describe the file once it is
    // cut; afchanged then fetches them again.
    af->stat_valid = 0;
    if (retry_eintr([&] { return ftruncate(af->fd, length); }) != 0) {
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "ftruncate", af->fname);
        errno = e;
        return -1;
    }
    return 0;
}

int afsync(AFILE *af) {
    // Counts calls of afsync, not system calls: a retry after EINTR adds to eintr_retries instead.
    ++afile_stats().fsyncs;
    if (retry_eintr([&] { return fsync(af->fd); }) != 0) {
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "fsync", af->fname);
        errno = e;
        return -1;
    }
    return 0;
}

// Tells whether the name now leads to another file than the open descriptor, as after the rename
// in afupdateEnd. Data written in place keeps the inode and is not reported. If the name is gone,
// stat fails and the result is -1 with *changed not set.
int afchanged(AFILE *af, int *changed, time_t *mtime) {
    if ((af->flags & AF_UPDATE) == 0 || changed == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Device and inode of an open descriptor stay the same, so the kept status is enough to
    // compare; a wanted modification time forces a fresh fstat.
    if (mtime != nullptr || af->stat_valid == 0) {
        if (retry_eintr([&] { return fstat(af->fd, &af->st); }) != 0) {
            const int e = errno;
            af->stat_valid = 0;
            af_fail(af->intern_flags, __LINE__, "fstat", af->fname);
            errno = e;
            return -1;
        }
        af->stat_valid = 1;
        if (mtime != nullptr) *mtime = af->st.st_mtime;
    }
    struct stat now;
    if (retry_eintr([&] { return stat(af->fname, &now); }) != 0) {
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "stat", af->fname);
        errno = e;
        return -1;
    }
    *changed = (now.st_ino != af->st.st_ino || now.st_dev != af->st.st_dev) ? 1 : 0;
    return 0;
}

int afupdateBegin(AFILE *afold, AFILE **afnew) {
    if ((afold->flags & AF_UPDATE) == 0) af_fatal("afupdateBegin of a record without AF_UPDATE");
    // The longest name accepted is 1019 characters: with ".NEW" that makes 1023, and the NUL fills
    // the 1024-byte buffer.
    if (afold->flen >= AF_NAME_MAX - NEW_EXT_LEN) {
        errno = EINVAL;
        return -1;
    }
    // Taken before the upgrade below, which overwrites the lock bits in flags.
    const int saved = afold->flags & LOCK_BITS;
    if ((afold->flags & AF_EXLOCK) == 0 && aflock(afold, AF_EXLOCK, 0, 0) != 0) return -1;
    // Must come after the lock: another process may have renamed a new version into place while
    // this one waited, and the update has to start from the file the name leads to now.
    if (afreopen(afold, nullptr) != 0) return -1;
    char name[AF_NAME_MAX];
    std::memcpy(name, afold->fname, static_cast<size_t>(afold->flen));
    std::memcpy(name + afold->flen, new_ext, NEW_EXT_LEN + 1);
    // The new record is named in full here: an old record made by afupdateCreate still
    // carries AF_NEWEXT, which must not add a second extension.
    const int flags = (afold->flags & ~(AF_SHLOCK | AF_EXCL | AF_NEWEXT)) | AF_EXLOCK | AF_TRUNC |
                      AF_CREATE | AF_WRITE;
    // With AF_EXCL taken out and AF_TRUNC set, a NAME.NEW left by an interrupted update does not
    // block this one. The exclusive lock on NAME keeps other updaters that follow the protocol
    // away from it.
    const int rc = afopen(name, afold->flen + NEW_EXT_LEN, flags, afnew);
    if (rc == 0 && ((*afnew)->flags & AF_EXLOCK) == 0)
        af_fatal("afupdateBegin did not get the exclusive lock on the new file");
    // Stored even when the open failed, so that afupdateCancel can put the old record back to its
    // earlier lock.
    afold->intern_flags = (afold->intern_flags & ~LOCK_BITS) | saved;
    return rc;
}

// Finishes an update from afupdateBegin, or, with no old record, a creation from afupdateCreate.
// On success the caller goes on with the new record, unless keepoldflag is set. The failure paths
// that return -1 before the rename remove NAME.NEW and close the new record.
int afupdateEnd(AFILE **pafold, AFILE **pafnew, int keepoldflag) {
    AFILE *afold = (pafold != nullptr && *pafold != nullptr) ? *pafold : nullptr;
    AFILE *afnew = pafnew != nullptr ? *pafnew : nullptr;
    if (afnew == nullptr) af_fatal("afupdateEnd without a new record");
    if (afnew->flen <= NEW_EXT_LEN) af_fatal("afupdateEnd: the new record's name is too short");
    if (afnew->fd == -1) af_fatal("afupdateEnd: the new record is not open");
    if ((afnew->flags & AF_EXLOCK) == 0) af_fatal("afupdateEnd: the new record is not locked");
    if ((afnew->flags & AF_UPDATE) == 0) af_fatal("afupdateEnd: the new record lacks AF_UPDATE");
    if (afold != nullptr && (afold->fd == -1 || (afold->flags & AF_EXLOCK) == 0))
        af_fatal("afupdateEnd: the old record is not open and locked");
    char target[AF_NAME_MAX];
    if (afold != nullptr) {
        std::memcpy(target, afold->fname, static_cast<size_t>(afold->flen) + 1);
    } else {
        target_name(afnew, target);
        // Checked again because the name may have appeared since afupdateCreate looked, and rename
        // would replace it without an error.
        if (name_exists(target)) {
            afcloseDelete(pafnew);
            errno = EEXIST;
            return -1;
        }
    }
    const int debug = afnew->intern_flags;
    if (os_environment.mm_fsync != 0 && afsync(afnew) != 0) {
        const int e = errno;
        afupdateCancel(afold, pafnew);
        errno = e;
        return -1;
    }
    if (retry_eintr([&] { return rename(afnew->fname, target); }) != 0) {
        const int e = errno;
        af_fail(debug, __LINE__, "rename", afnew->fname);
        afupdateCancel(afold, pafnew);
        errno = e;
        return -1;
    }
    const size_t tlen = std::strlen(target);
    // The open descriptor now belongs to the final name, so the record must carry it too;
    // afchanged and afcloseDelete work by this name.
    std::memcpy(afnew->fname, target, tlen + 1);
    afnew->flen = static_cast<int>(tlen);
    if (afold == nullptr) return 0;
    const int saved = afold->intern_flags & LOCK_BITS;
    // The new record held the exclusive lock through the rename; here it takes on the lock the old
    // record had before the update.
    if (saved != AF_EXLOCK) aflock(afnew, saved, 0, 0);
    afold->intern_flags &= ~LOCK_BITS;
    // The old record stays open on the replaced file with its lock unchanged, so afchanged reports
    // 1 for it until it is reopened.
    if (keepoldflag != 0) return afclose(pafnew) == 0 ? 0 : -1;
    afclose(pafold);
    return 0;
}

// Either argument may be null, as may *afnew. errno is put back at the end, so a caller can cancel
// first and still report the first error.
void afupdateCancel(AFILE *afold, AFILE **afnew) {
    const int e = errno;
    if (afnew != nullptr && *afnew != nullptr) {
        AFILE *n = *afnew;
        // The name goes while the lock on the file is still held. After the close, another process
        // could have taken the same name, and the unlink would hit its file.
        if (retry_eintr([&] { return unlink(n->fname); }) != 0)
            af_fail(n->intern_flags, __LINE__, "unlink", n->fname);
        afclose(afnew);
    }
    if (afold != nullptr) {
        restore_saved_lock(afold, afold->intern_flags & LOCK_BITS);
        afold->intern_flags &= ~LOCK_BITS;
    }
    errno = e;
}

int afupdateCreate(const char *fname, int len, int flags, AFILE **afp) {
    // AF_EXCL makes creating NAME.NEW the claim on the name: of two creators, one gets EEXIST.
    flags |= AF_NEWEXT | AF_UPDATE | AF_EXLOCK | AF_EXCL | AF_CREATE;
    if (afopen(fname, len, flags, afp) != 0) return -1;
    char target[AF_NAME_MAX];
    target_name(*afp, target);
    // Looked up after NAME.NEW exists, so the claim is already in place during the check.
    if (name_exists(target)) {
        afcloseDelete(afp);
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int afupdateDelete(const char *fname) {
    AFILE *af = nullptr;
    if (afopen(fname, 0, AF_READ | AF_WRITE | AF_EXLOCK | AF_UPDATE | AF_CLOSEDEL, &af) != 0)
        return -1;
    // The file may have been replaced while the open waited for its lock, so the record is moved
    // to the current one before the name is removed.
    afreopen(af, nullptr);
    return afcloseDelete(&af);
}

int afcloseDelete(AFILE **afp) {
    AFILE *af = *afp;
    int unlink_err = 0;
    // Unlinks before closing for the same reason as afupdateCancel. The close happens even if this
    // fails, and the unlink error then wins over the result of the close.
    if (retry_eintr([&] { return unlink(af->fname); }) != 0) {
        unlink_err = errno;
        af_fail(af->intern_flags, __LINE__, "unlink", af->fname);
    }
    const int rc = afclose(afp);
    // A name that could not be removed is a failure of the call, not only a line.
    if (unlink_err != 0) {
        errno = unlink_err;
        return -1;
    }
    return rc;
}

// *len is the length of the mapping, which may exceed newlen. A newlen of 0 asks for the current
// size of the file.
int afmapread(AFILE *af, size_t newlen, int flags, const char **addr, size_t *len) {
    if ((af->flags & AF_MAP) == 0) af_fatal("afmapread of a record without AF_MAP");
    if (newlen == 0) {
        struct stat st;
        if (retry_eintr([&] { return fstat(af->fd, &st); }) != 0) {
            const int e = errno;
            af_fail(af->intern_flags, __LINE__, "fstat", af->fname);
            errno = e;
            return -1;
        }
        newlen = static_cast<size_t>(st.st_size);
    }
    // An existing mapping that is long enough is handed out again. An empty file with no mapping
    // also ends here with length 0, since mmap refuses a zero length.
    if (af->maplen >= newlen) {
        *addr = af->mapaddr;
        *len = af->maplen;
        return 0;
    }
    // Addresses handed out by earlier calls end here, so callers must take the new one after each
    // call that may grow the mapping.
    afunmap(af);
    size_t maplen = newlen;
    // Rounds up so that at least 8192 bytes are spare: 10000 gives 24576, and 8192 gives 16384. A
    // later request for up to 8192 bytes more is then met without a new mmap.
    if ((flags & AF_MAP_EXACT) == 0)
        maplen = (newlen + AF_MAP_SLACK + AF_MAP_SLACK - 1) / AF_MAP_SLACK * AF_MAP_SLACK;
    // Tested after rounding, so a length just below 4 GiB can pass with AF_MAP_EXACT and fail
    // without it. errno is set again after af_fail for the caller.
    if (maplen > AF_MAP_MAX) {
        errno = EFBIG;
        af_fail(af->intern_flags, __LINE__, "mmap", af->fname);
        errno = EFBIG;
        return -1;
    }
    void *p = mmap(nullptr, maplen, PROT_READ, MAP_SHARED | MAP_NORESERVE, af->fd, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        af_fail(af->intern_flags, __LINE__, "mmap", af->fname);
        errno = e;
        return -1;
    }
    af->mapaddr = static_cast<const char *>(p);
    af->maplen = static_cast<uint32_t>(maplen);
    if (af->intern_flags & AF_DEBUG_MAPS)
        wqx_write_server_message(0, "  mmap %08x %08x '%s'",
                                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), af->maplen,
                                 af->fname);
    *addr = af->mapaddr;
    *len = af->maplen;
    return 0;
}

int afdelete(const char *fname) {
    if (retry_eintr([&] { return unlink(fname); }) != 0) {
        const int e = errno;
        // There is no record here to carry debug bits, so the process-wide ones decide.
        af_fail(afile_debug.load(), __LINE__, "unlink", fname);
        errno = e;
        return -1;
    }
    return 0;
}

int afopendir(const char *dirname, AFDIR **dir) {
    const int debug = afile_debug.load();
    *dir = nullptr;
    auto *d = static_cast<AFDIR *>(std::calloc(1, sizeof(AFDIR)));
    if (d == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The name is kept for traces only; the directory is opened by its full name.
    std::strncpy(d->dirname, dirname, AFDIR_NAME_MAX);
    d->dirname[AFDIR_NAME_MAX] = '\0';
    d->dir = opendir(dirname);
    if (d->dir == nullptr) {
        const int e = errno;
        af_fail(debug, __LINE__, "opendir", d->dirname);
        std::free(d);
        errno = e;
        return -1;
    }
    af_trace(debug, "opendir", d->dirname);
    *dir = d;
    return 0;
}

// The handle is freed and *dir cleared even if closedir fails, so a second call finds null and
// returns 0.
int afclosedir(AFDIR **dir) {
    if (dir == nullptr || *dir == nullptr) return 0;
    AFDIR *d = *dir;
    af_trace(afile_debug.load(), "closedir", d->dirname);
    const int rc = closedir(d->dir);
    std::free(d);
    *dir = nullptr;
    return rc == 0 ? 0 : -1;
}

// The name points into the handle: the next call overwrites it and afclosedir frees it.
int afreaddir(AFDIR *dir, const char **fname, int *len) {
    for (;;) {
        // readdir returns null both at the end and on an error; clearing errno first lets the
        // caller tell them apart, as it stays 0 at the end.
        errno = 0;
        struct dirent *ent = readdir(dir->dir);
        if (ent == nullptr) return -1;
        const char *n = ent->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        std::memcpy(&dir->dent, ent, sizeof dir->dent);
        *fname = dir->dent.d_name;
        if (len != nullptr) *len = static_cast<int>(std::strlen(dir->dent.d_name));
        return 0;
    }
}

int afrmdir(const char *dname) {
    return retry_eintr([&] { return rmdir(dname); }) == 0 ? 0 : -1;
}

int afmovedir(const char *olddir, const char *newdir) {
    return retry_eintr([&] { return rename(olddir, newdir); }) == 0 ? 0 : -1;
}

// Follows symbolic links, unlike name_exists, so a link to a missing file gives -1.
int afexists(const char *fname) {
    struct stat st;
    return retry_eintr([&] { return stat(fname, &st); }) == 0 ? 0 : -1;
}

int afgetsize(const char *fname, off_t *size) {
    struct stat st;
    if (retry_eintr([&] { return stat(fname, &st); }) != 0) return -1;
    *size = st.st_size;
    return 0;
}

int afcopyfile(const char *from, const char *to, int replace) {
    // When the link succeeds no data is copied: both names are one file, and a change in place
    // through one shows through the other. On any failure, such as another file system or an
    // existing target, the data is copied instead.
    if (link(from, to) == 0) return 0;
    int flags = AF_READ | AF_WRITE | AF_CREATE | AF_TRUNC | AF_WORLDREAD | AF_WORLDWRITE;
    // Without replace, an existing target makes the open fail with its contents untouched.
    if (replace == 0) flags |= AF_EXCL;
    AFILE *dst = nullptr;
    if (afopen(to, 0, flags, &dst) != 0) return -1;
    AFILE *src = nullptr;
    const char *addr = nullptr;
    size_t maplen = 0;
    off_t size = 0;
    if (afopen(from, 0, AF_READ | AF_NDELAY | AF_MAP, &src) != 0 ||
        afquery(src, &size, nullptr) != 0 ||
        (size > 0 &&
         afmapread(src, static_cast<size_t>(size), AF_MAP_EXACT, &addr, &maplen) != 0)) {
        const int e = errno;
        if (src != nullptr) afclose(&src);
        afclose(&dst);
        errno = e;
        return -1;
    }
    // An empty source was not mapped, so addr is null and nothing is written; w is 0 and equals
    // size.
    const ssize_t w = size > 0 ? afwrite(dst, addr, static_cast<size_t>(size)) : 0;
    int e = errno;
    afclose(&src);
    const int c = afclose(&dst);
    // The error of a failed write is kept; the close error counts when the write was complete.
    if (c != 0 && w == size) e = errno;
    if (w != size || c != 0) {
        // Removes the incomplete target, so that a failed write or close does not leave a partial
        // copy under that name.
        afdelete(to);
        errno = e;
        return -1;
    }
    return 0;
}
