/* afile.h - locked shared files: open records, whole-file locks shared by the threads of a
 * process, data transfer, update transactions, read-only mapping, names and directories.
 *
 * System record locks belong to a process: a new request replaces the old one, and closing
 * any descriptor of the file drops them all. So shared records (the default) are entered in a
 * process-wide table, one entry per file (device, inode) in 127 buckets, each with its own
 * pthread mutex and condition (never the caller's mutex hooks). The entry counts which records
 * hold which lock, lets one thread at a time change the system lock, and keeps the descriptors
 * of closed records open (orphans) while another record still holds a lock; they are closed
 * when the lock goes. Direct records (after afnothread, or with AF_NATIVE) bypass the table.
 *
 * Results: 0 (AF_OK) or -1 with errno, except afread/afwrite/afwritev (counts), afexists
 * (0 exists / -1), afreaddir (-1 at the end). Errors of our own: EINVAL (name too long, a lock
 * the process's own state refuses, misuse of afchanged), EBADF (lock on a closed record),
 * ENOMEM, ENAMETOOLONG and ENOTDIR (afmkpath), EEXIST (update creates).
 * Limits: names up to 1023 characters (1019 with AF_NEWEXT or for an update); directory
 * names below 1023. Lock ranges are recorded only: every lock covers the whole file.
 * Failure lines ("afile_unix(LINE): OP NAME failed" with the errno text) and traces go to
 * wqx_write_server_message when the record's debug bits (copied from afsetdebug at open) ask.
 *
 * Traps: a record is used by one thread at a time. Programming errors (both lock bits,
 * AF_UPDATE with AF_NATIVE, null names, asking for the lock already held, updates on records
 * without AF_UPDATE, ...) take the fatal-error path. Files and directories are never created
 * writable by others, whatever the permission flags ask.
 */
#ifndef ORVE_OS_AFILE_H
#define ORVE_OS_AFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

constexpr int AF_OK = 0;

// AF flags.
constexpr int AF_READ = 0x1;
constexpr int AF_WRITE = 0x2;
constexpr int AF_CREATE = 0x4;
constexpr int AF_APPEND = 0x8;
constexpr int AF_EXCL = 0x10;
constexpr int AF_TRUNC = 0x20;
constexpr int AF_DIRECT = 0x40;
constexpr int AF_EXLOCK = 0x80;
constexpr int AF_SHLOCK = 0x100;
constexpr int AF_NDELAY = 0x200;
constexpr int AF_MKPATH = 0x400;
constexpr int AF_WORLDREAD = 0x800;
constexpr int AF_WORLDWRITE = 0x1000;
constexpr int AF_GROUPREAD = 0x2000;
constexpr int AF_GROUPWRITE = 0x4000;
constexpr int AF_UPDATE = 0x8000;
constexpr int AF_CLOSEDEL = 0x10000;
constexpr int AF_MAP = 0x20000;
constexpr int AF_NEWEXT = 0x1000000;
constexpr int AF_LINEBUF = 0x2000000;
constexpr int AF_NATIVE = 0x4000000;

// Debug bits (afsetdebug, intern_flags): report failures, trace opens and closes, trace maps.
constexpr int AF_DEBUG_FAILURES = 1;
constexpr int AF_DEBUG_OPENS = 2;
constexpr int AF_DEBUG_MAPS = 4;

// Name of a record: at most AF_NAME_MAX - 1 characters and the NUL.
constexpr int AF_NAME_MAX = 1024;
// Extension of the new version of a file during an update.
constexpr char new_ext[] = ".NEW";
constexpr int NEW_EXT_LEN = 4;
// Bit 1 of afmapread's flags: map exactly newlen bytes, without growth slack.
constexpr int AF_MAP_EXACT = 1;
// Growth slack and rounding of mappings.
constexpr size_t AF_MAP_SLACK = 8192;
// Largest number of buffers handed to one vector write, before and after a refusal.
constexpr int AF_IOV_MAX = 16;
// Longest directory name kept in a directory handle.
constexpr int AFDIR_NAME_MAX = 256;

struct AFILE_s {
    int fd;         // -1 while not open
    int stat_valid; // 1 while st describes fd
    int flags;      // AF flags; AF_EXLOCK / AF_SHLOCK: the lock the record holds
    int32_t lstart; // range of the last lock call (recorded only)
    int32_t llen;
    AFILE_s *next;    // free list, or the records open on the same file
    int intern_flags; // debug bits; AF_EXLOCK / AF_SHLOCK: the lock saved by an update
    const char *mapaddr;
    uint32_t maplen;
    int flen;
    char fname[AF_NAME_MAX];
    struct stat st;
};
using AFILE = AFILE_s;

struct AFDIR {
    DIR *dir;
    struct dirent dent;
    char buf[256];
    char dirname[AFDIR_NAME_MAX + 1];
};

// Records and locks.
ORVE_API int afopen(const char *fname, int len, int flags, AFILE **afp);
ORVE_API int afclose(AFILE **afp);
ORVE_API int afdup2(AFILE *oldaf, AFILE **newaf);
ORVE_API int aflock(AFILE *af, int lock_type, int32_t start, int32_t len);
ORVE_API int afreopen(AFILE *af, int *did_it);
ORVE_API void afnothread();
ORVE_API int afmkpath(const char *dirname, int flags);
ORVE_API int afunmap(AFILE *af);
ORVE_API int afsetdebug(int dbg);

// Data transfer and status.
ORVE_API ssize_t afread(AFILE *af, void *buf, size_t maxsize);
ORVE_API ssize_t afwrite(AFILE *af, const void *vbuf, size_t nbyte);
ORVE_API ssize_t afwritev(AFILE *afh, struct iovec *iov, int iovcnt);
ORVE_API int afseek(AFILE *af, off_t length, int direction, off_t *result);
ORVE_API int afquery(AFILE *af, off_t *file_size, time_t *modtime);
ORVE_API int aftruncate(AFILE *af, off_t length);
ORVE_API int afsync(AFILE *af);
ORVE_API int afchanged(AFILE *af, int *changed, time_t *mtime);

// Update transactions.
ORVE_API int afupdateCreate(const char *fname, int len, int flags, AFILE **afp);
ORVE_API int afupdateBegin(AFILE *afold, AFILE **afnew);
ORVE_API int afupdateEnd(AFILE **pafold, AFILE **pafnew, int keepoldflag);
ORVE_API void afupdateCancel(AFILE *afold, AFILE **afnew);
ORVE_API int afupdateDelete(const char *fname);
ORVE_API int afcloseDelete(AFILE **afp);

// Mapping.
ORVE_API int afmapread(AFILE *af, size_t newlen, int flags, const char **addr, size_t *len);

// Names, files and directories.
ORVE_API int afdelete(const char *fname);
ORVE_API int afopendir(const char *dirname, AFDIR **dir);
ORVE_API int afclosedir(AFDIR **dir);
ORVE_API int afreaddir(AFDIR *dir, const char **fname, int *len);
ORVE_API int afrmdir(const char *dname);
ORVE_API int afmovedir(const char *olddir, const char *newdir);
ORVE_API int afexists(const char *fname);
ORVE_API int afgetsize(const char *fname, off_t *size);
ORVE_API int afcopyfile(const char *from, const char *to, int replace);

namespace orve {
// Counts of system calls made by the layer, for tests and benchmarks.
struct afile_counters {
    std::atomic<long> lock_requests{0}; // fcntl set-lock calls, waiting or not
    std::atomic<long> writev_calls{0};
    std::atomic<long> eintr_retries{0};
    std::atomic<long> fsyncs{0};
};
afile_counters &afile_stats();
} // namespace orve

#endif
