/* sequence.cpp - sequence numbers from locked files and the in-process counter.
 *
 * Holds: os_internal_sequence, the counter of calls without a file name.
 * Functions: os_get_sequence_number. Status codes: the first number of the block, or -1.
 * Limits: a resolved name longer than 255 characters is refused, not cut; at most
 * SEQUENCE_TEXT_MAX bytes of the file are read.
 * Traps: the lock is a record lock: it keeps processes apart, not the threads of one process,
 * and it ends when the process closes any descriptor of the file. The file is truncated
 * only once its lock is held.
 */
#include "os/sequence.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/filelock.h"
#include "os/filename.h"
#include "os/os_mutexes.h"
#include "os/osfile.h"
#include "os/tailor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int32_t os_internal_sequence = 0;

constexpr size_t SEQUENCE_TEXT_MAX = 64;
constexpr mode_t SEQUENCE_FILE_MODE = 0600;

int32_t wrap(int64_t n) {
    int64_t r = n % OS_SEQUENCE_MODULUS;
    return static_cast<int32_t>(r < 0 ? r + OS_SEQUENCE_MODULUS : r);
}

// Reads the stored number: true with *stored, false when the text is not a number.
bool read_stored(int fd, int64_t *stored) {
    char text[SEQUENCE_TEXT_MAX + 1];
    ssize_t n;
    do {
        n = pread(fd, text, SEQUENCE_TEXT_MAX, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) {
        *stored = 0;
        return true;
    }
    text[n] = '\0';
    char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (errno != 0) return false;
    *stored = v;
    return true;
}

// Replaces the file's text by `number` in 12 columns; false when that did not reach the file.
bool store(int fd, int32_t number) {
    char text[SEQUENCE_TEXT_MAX];
    const int len = std::snprintf(text, sizeof text, "%12ld", static_cast<long>(number));
    if (ftruncate(fd, 0) != 0) return false;
    ssize_t w;
    do {
        w = pwrite(fd, text, static_cast<size_t>(len), 0);
    } while (w < 0 && errno == EINTR);
    if (w != len) return false;
    if (os_environment.mm_fsync && fdatasync(fd) != 0) return false;
    return true;
}

int32_t from_file(vstring *name, int group_size, bool write_check) {
    os_init_startup();
    vstring path;
    os_get_tailor(name, &path);
    if (path.length < 1 || path.length > OS_PATH_MAX) return -1;
    if (write_check) {
        vstring user;
        if (os_get_tailors("ORVE_USER_USERNAME", &user) != 1) return -1;
        if (os_check_access(&path, &user) != 0) return -1;
    }
    char cpath[OS_PATH_MAX + 1];
    orve::cs_cstr(&path, cpath, sizeof cpath);

    int fd = -1;
    for (int attempt = 1; attempt <= OS_SEQUENCE_ATTEMPTS; ++attempt) {
        fd = open(cpath, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            int err = 0;
            if (os_excl_stat_lock(fd, &path, &err) == 0) break;
            close(fd);
            fd = -1;
        } else if (errno == ENOENT) {
            // Created empty and exclusively: a process that loses the race just tries again.
            int made = open(cpath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            SEQUENCE_FILE_MODE);
            if (made >= 0) close(made);
        }
        if (attempt < OS_SEQUENCE_ATTEMPTS) os_sleep(OS_SEQUENCE_WAIT_SECONDS);
    }
    if (fd < 0) return -1;

    int64_t stored = 0;
    int32_t result = -1;
    if (read_stored(fd, &stored) && stored >= 0) {
        result = wrap(stored + 1);
        if (!store(fd, wrap(static_cast<int64_t>(result) + group_size - 1))) result = -1;
    }
    if (close(fd) != 0) result = -1;
    return result;
}

} // namespace

int32_t os_get_sequence_number(vstring *name, int group_size, bool write_check) {
    if (name == nullptr || orve::cs_len(name) == 0) {
        orve::mutex_guard g(&os_get_sequence_number_mutex);
        const int32_t n = os_internal_sequence;
        os_internal_sequence =
            static_cast<int32_t>(static_cast<uint32_t>(n) + static_cast<uint32_t>(group_size));
        return n;
    }
    return from_file(name, group_size, write_check);
}
