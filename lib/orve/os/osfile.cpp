/* osfile.cpp - os_open_file and the stream and name operations around it.
 *
 * Holds no state. Functions: os_open_file, os_open_file_crab, os_close_file, os_flush_file,
 * os_flush_file_crab, os_reset_file, os_rewrite_file, os_rewrite_file_crab,
 * extendhugevstring, os_delete_file_with_name, os_unlink_file, os_rename_file, get_temp_name.
 * Status codes: os_open_file 1 / 0 / -1 with the error pair (see osfile.h); the name
 * operations as osfile.h says.
 * Limits: a resolved name longer than OS_PATH_MAX (255) characters is refused, never cut, since
 * the cut name is another file: os_open_file returns -1 with errno1 = ENAMETOOLONG,
 * os_rename_file 0 and os_delete_file_with_name -1 with errno ENAMETOOLONG, os_unlink_file 0
 * with *err = 7. Names are NUL-terminated in local buffers (only os_unlink_file writes a NUL
 * into the caller's string, after its text). A generated temporary name is retried at most
 * TEMP_NAME_ATTEMPTS times.
 * Closing: os_close_file_checked flushes, syncs the data when mm_fsync is set and the stream
 * was open for writing, closes, and returns 0 or the first error number; os_close_file is its void form and reports a failure
 * through os_write_message. os_rewrite_file_checked likewise for flush, seek and truncate.
 * Every writer that acknowledges data once written (queue files, keyed databases, locked
 * files) closes through the checked form and hands its result to the acknowledging caller.
 * Traps: the modes that truncate and take an exclusive lock (4, 5, 11, 12, 16) open without
 * O_TRUNC and truncate once the lock is held, so a refused lock never empties a file that
 * another process is writing. Lock refusal closes the stream, which also drops every other
 * record lock this process held on the file.
 */
#include "os/osfile.h"

#include <orve/os_environment.h>

#include "os/trace.h"
#include "core/vstring.h"
#include "os/filelock.h"
#include "os/osmsg.h"
#include "os/tailor.h"
#include "os/queuename.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORVE_TMP_DEFAULT
#define ORVE_TMP_DEFAULT "/tmp/"
#endif

namespace {

enum lock_kind { lock_none, lock_shared, lock_exclusive };

struct mode_row {
    int flags;
    const char *stream;
    lock_kind lock;
};

constexpr mode_row MODE_TABLE[OS_OPEN_MODES] = {
    {O_RDONLY, "r", lock_shared},                        // 0 read_only
    {O_RDWR, "r+", lock_exclusive},                      // 1 read_exclusive
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_none},      // 2 create
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_none},      // 3 create_stream
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_exclusive}, // 4 create_exclusive
    {O_RDWR | O_CREAT | O_TRUNC, "w", lock_exclusive},   // 5 create_exclusive_stream
    {O_RDWR | O_CREAT, "w+", lock_exclusive},            // 6 create_temporary
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_none},      // 7 create_unformatted
    {O_WRONLY | O_APPEND, "a", lock_none},               // 8 append_shared
    {O_WRONLY | O_APPEND, "a", lock_exclusive},          // 9 append_exclusive
    {O_RDONLY, "r", lock_shared},                        // 10 readdist
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_exclusive}, // 11 replace_exclusive
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_exclusive}, // 12 replace_exclusive_stream
    {O_RDONLY, "r", lock_shared},                        // 13 readconfig
    {O_RDWR, "r+", lock_none},                           // 14 read_stream
    {O_WRONLY | O_CREAT | O_TRUNC, "w", lock_none},      // 15 create_variable
    {O_RDWR | O_CREAT | O_TRUNC, "w", lock_exclusive},   // 16 create_exclusive_variable
};

constexpr int TEMP_NAME_ATTEMPTS = 100;
// os_unlink_file's error value for a name too long to hand to the system.
constexpr int UNLINK_NAME_TOO_LONG = 7;
constexpr int BLOCK_SIZE = 512;

bool existing_file_mode(int mode) {
    return mode == read_only || mode == append_shared || mode == append_exclusive ||
           mode == readdist || mode == readconfig || mode == read_stream;
}

bool size_mode(int mode) {
    return mode == read_only || mode == read_exclusive || mode == readdist || mode == readconfig;
}

int blocks_of(off_t size) {
    if (size <= BLOCK_SIZE) return 1;
    return static_cast<int>(size / BLOCK_SIZE);
}

const char *error_text(int err, char *buf, size_t size) {
    return strerror_r(err, buf, size);
}

} // namespace

void get_temp_name(vstring *fnam, int repeat) {
    if (repeat != 0) return;
    vstring dir;
    if (os_get_tailors("ORVE_TMP", &dir) && dir.length > 0) {
        // The name goes inside the directory whether or not the value ends in '/'.
        ensure_directory_path(&dir);
    } else {
        orve::cs_sets(&dir, ORVE_TMP_DEFAULT);
    }
    // A queue-style name for a blank channel; only its file part is used.
    static const char blank_channel[33] = "                                ";
    int32_t subdir = -1, chanpos = 0;
    vstring name;
    os_create_filename(blank_channel, &subdir, 0, &name, &chanpos, false);
    int32_t start = orve::cs_len(&name);
    while (start > 0 && name.body[start - 1] != '/') --start;
    orve::cs_append(&dir, name.body + start, orve::cs_len(&name) - start);
    *fnam = dir;
}

int os_open_file_crab(FILE **f, os_rab *rab, vstring *filename, os_openmode mode, int /*alq*/,
                      int *errno1, int *errno2) {
    const bool tracing =
        os_environment.debug && (rab != nullptr || (os_environment.output_proc == nullptr &&
                                                    os_environment.output_file != nullptr));
    bool no_create = false;
    if (filename->length >= OS_NO_CREATE_MARK) {
        filename->length -= OS_NO_CREATE_MARK;
        no_create = true;
    }
    const int32_t name_length = orve::cs_len(filename);
    if (tracing)
        debug_write_line("os_open_file called: filename=\"%.*s\"; mode=%d.\n", name_length,
                         filename->body, static_cast<int>(mode));
    if (rab != nullptr) rab->status = 0;
    *errno1 = 0;
    *errno2 = 0;
    *f = nullptr;
    os_init_startup();
    const int m = static_cast<int>(mode);
    if (m < 0 || m >= OS_OPEN_MODES) {
        if (tracing)
            debug_write_line("  Unrecognized mode %d passed to os_open_file; this is an internal "
                             "coding error.\n",
                             m);
        return -1;
    }
    const bool existing = existing_file_mode(m);
    const bool no_env = os_environment.process_privileges > 0 ||
                        (existing && os_environment.privileges_initialized && m == readconfig);
    vstring name;
    name.length = 0;
    if (name_length > 0) resolve(&name, filename, no_env, tracing);
    if (name.length > OS_PATH_MAX) {
        *errno1 = ENAMETOOLONG;
        if (tracing)
            debug_write_line("  The file name \"%.*s\" is too long to open.\n", name.length,
                             name.body);
        return -1;
    }

    const mode_row &row = MODE_TABLE[m];
    int flags = row.flags;
    const bool generated = m == create_temporary && name.length == 0;
    if (generated) flags |= O_EXCL | O_NOFOLLOW;
    if ((m == append_shared || m == append_exclusive) && !no_create) flags |= O_CREAT;
    // Truncate only once the exclusive lock is held (see the contract above).
    const bool truncate_after_lock = (flags & O_TRUNC) && row.lock == lock_exclusive;
    if (truncate_after_lock) flags &= ~O_TRUNC;

    char path[OS_PATH_MAX + 1];
    int fd = -1;
    FILE *fp = nullptr;
    int open_error = 0;
    for (int attempt = 0; attempt < (generated ? TEMP_NAME_ATTEMPTS : 1); ++attempt) {
        if (generated) {
            get_temp_name(&name, 0);
            if (name.length > OS_PATH_MAX) {
                *errno1 = ENAMETOOLONG;
                return -1;
            }
        }
        orve::cs_cstr(&name, path, sizeof path);
        if (tracing) {
            debug_write_line("  Trying to open/create the file \"%.*s\"\n", name.length, name.body);
            debug_write_line("  os_use_file_mutex: %x\n", os_use_file_mutex);
        }
        os_lock_file_mutex();
        fd = open(path, flags, 0600);
        open_error = errno;
        if (fd >= 0) {
            fp = fdopen(fd, row.stream);
            open_error = errno;
            if (fp == nullptr) close(fd);
        }
        os_unlock_file_mutex();
        if (fd >= 0 || !generated || open_error != EEXIST) break;
    }
    char tbuf[256];
    if (fd < 0 || fp == nullptr) {
        *errno1 = open_error;
        if (tracing)
            debug_write_line(fd < 0 ? "  Cannot open() the file \"%s\"; %s (%s=%d).\n"
                                    : "  Cannot fdopen() the file \"%s\"; %s (%s=%d).\n",
                             path, error_text(open_error, tbuf, sizeof tbuf), "errno", open_error);
        return (open_error == ENOENT || open_error == ENOTDIR) ? 0 : -1;
    }
    fd = fileno(fp);

    int lock_status = 0;
    if (row.lock == lock_exclusive)
        lock_status = os_excl_stat_lock(fd, &name, errno2);
    else if (row.lock == lock_shared)
        lock_status = os_share_lock(fd, errno2);
    if (lock_status != 0) {
        if (tracing) debug_write_line("  Attempt to lock the file failed.\n");
        os_lock_file_mutex();
        fclose(fp);
        os_unlock_file_mutex();
        if (generated) unlink(path);
        return -1;
    }
    if (truncate_after_lock && ftruncate(fd, 0) != 0) {
        *errno1 = errno;
        os_lock_file_mutex();
        fclose(fp);
        os_unlock_file_mutex();
        return -1;
    }
    if (m == create_temporary) unlink(path);

    struct stat st {};
    bool have_status = false;
    if (existing) {
        have_status = fstat(fd, &st) == 0;
        if (have_status) *errno1 = static_cast<int>(st.st_mtime);
    }
    if (size_mode(m)) {
        if (!have_status) have_status = fstat(fd, &st) == 0;
        *errno2 = have_status ? blocks_of(st.st_size) : 0;
    }
    *f = fp;
    return 1;
}

int os_open_file(FILE **f, vstring *filename, os_openmode mode, int alq, int *errno1, int *errno2) {
    return os_open_file_crab(f, nullptr, filename, mode, alq, errno1, errno2);
}

int os_close_file_checked(FILE *f1) {
    if (f1 == nullptr) return 0;
    int first = 0;
    // Flush first even without mm_fsync: fclose would flush too, but its error would not say
    // whether the data or only the descriptor was lost.
    if (fflush(f1) != 0) first = errno;
    // Only a stream that can have written data is synced: a read-only one has nothing to
    // make durable, and start-up closes many of them.
    if (os_environment.mm_fsync && first == 0) {
        const int flags = fcntl(fileno(f1), F_GETFL);
        if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fdatasync(fileno(f1)) != 0)
            first = errno;
    }
    os_lock_file_mutex();
    const int closed = fclose(f1);
    const int close_error = errno;
    os_unlock_file_mutex();
    if (closed != 0 && first == 0) first = close_error;
    return first;
}

void os_close_file(FILE *f1) {
    const int err = os_close_file_checked(f1);
    if (err != 0) {
        char tbuf[256];
        os_write_message("os_close_file: close failed - %s (%s=%d)",
                         error_text(err, tbuf, sizeof tbuf), "errno", err);
    }
}

void os_flush_file(FILE *f1) {
    if (f1 != nullptr) fflush(f1);
}

void os_flush_file_crab(FILE *f1, os_rab * /*rab*/) {
    os_flush_file(f1);
}

void os_reset_file(FILE *fp) {
    if (fp == nullptr) return;
    fflush(fp);
    if (fseek(fp, 0, SEEK_SET) != 0) debug_write_line("Error resetting file with fseek\n");
}

int os_rewrite_file_checked(FILE *fh) {
    if (fh == nullptr) return 0;
    // Every step runs, as in the void form; the first failure is the one reported.
    int first = 0;
    if (fflush(fh) != 0) first = errno;
    if (fseek(fh, 0, SEEK_SET) != 0 && first == 0) first = errno;
    if (ftruncate(fileno(fh), 0) != 0 && first == 0) first = errno;
    return first;
}

void os_rewrite_file_crab(FILE *fh, os_rab * /*rab*/) {
    const int err = os_rewrite_file_checked(fh);
    if (err != 0) {
        char tbuf[256];
        os_write_message("os_rewrite_file: cannot empty the file - %s (%s=%d)",
                         error_text(err, tbuf, sizeof tbuf), "errno", err);
    }
}

void os_rewrite_file(FILE *fh) {
    os_rewrite_file_crab(fh, nullptr);
}

int extendhugevstring(FILE *f1, vstring * /*filename*/, const hugevstring *hst) {
    if (f1 == nullptr) return 0;
    if (fseek(f1, 0, SEEK_END) != 0) return 0;
    const size_t n = static_cast<size_t>(orve::cs_len(hst));
    const size_t written = n > 0 ? fwrite(hst->body, 1, n, f1) : 0;
    // Count the text as appended only once it has left the stream's buffer.
    if (fflush(f1) != 0) return 0;
    return written == n ? 1 : 0;
}

int os_delete_file_with_name(FILE *f1, vstring *fnam) {
    os_init_startup();
    const bool tracing = os_environment.debug != 0;
    const int32_t n = fnam ? orve::cs_len(fnam) : 0;
    if (tracing)
        debug_write_line("os_delete_file_with_name called for \"%.*s\"\n", n,
                         n > 0 ? fnam->body : "");
    vstring name;
    name.length = 0;
    if (n > 0) resolve(&name, fnam, false, tracing);
    const bool usable = name.length >= 1 && name.length <= OS_PATH_MAX;
    // A name too long to hand over is refused, not cut: the stream is still closed, since the
    // caller gave it up, but the call reports the failure.
    const bool too_long = name.length > OS_PATH_MAX;
    char path[OS_PATH_MAX + 1];
    orve::cs_cstr(&name, path, sizeof path);
    int removal = 0;
    if (usable) removal = unlink(path);
    int closing = 0;
    os_lock_file_mutex();
    if (f1 != nullptr) closing = fclose(f1);
    if (usable && removal != 0) removal = unlink(path);
    os_unlock_file_mutex();
    if (too_long) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return removal != 0 ? removal : closing;
}

int os_unlink_file(vstring *fnam, int *err) {
    const int32_t n = fnam->length < 0 ? 0 : fnam->length;
    if (n == 0) return 1;
    if (n > OS_PATH_MAX) {
        if (err != nullptr) *err = UNLINK_NAME_TOO_LONG;
        return 0;
    }
    fnam->body[n] = '\0';
    const int rc = unlink(fnam->body);
    if (err != nullptr) *err = rc;
    return rc == 0 ? 1 : 0;
}

int os_rename_file(const vstring *old_filename, const vstring *new_filename) {
    if (old_filename == nullptr || new_filename == nullptr) return 0;
    if (orve::cs_len(old_filename) == 0 || orve::cs_len(new_filename) == 0) return 0;
    vstring from, to;
    os_get_tailor(old_filename, &from);
    os_get_tailor(new_filename, &to);
    const bool tracing = os_environment.debug != 0;
    if (from.length > OS_PATH_MAX || to.length > OS_PATH_MAX) {
        // Either name cut to fit would be another file: rename nothing.
        if (tracing) debug_write_line("  - a file name is too long to rename\n");
        errno = ENAMETOOLONG;
        return 0;
    }
    if (tracing)
        debug_write_line("Renaming the file \"%.*s\" to \"%.*s\"\n", from.length, from.body,
                         to.length, to.body);
    char a[OS_PATH_MAX + 1], b[OS_PATH_MAX + 1];
    orve::cs_cstr(&from, a, sizeof a);
    orve::cs_cstr(&to, b, sizeof b);
    const int rc = rename(a, b);
    const int err = errno;
    if (tracing) {
        debug_write_line("  - status %ld\n", rc);
        if (rc != 0) {
            char tbuf[256];
            debug_write_line("  - %s (%s=%d)\n", error_text(err, tbuf, sizeof tbuf), "errno", err);
        }
    }
    return rc == 0 ? 1 : 0;
}
