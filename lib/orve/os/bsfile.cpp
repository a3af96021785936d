/* bsfile.cpp - descriptor files, append text streams and byte-stream files.
 *
 * Holds no state. Functions: see bsfile.h, which also gives the status codes.
 * Limits: names at most 255 (256) characters, refused beyond; os_read_text reads at most
 * max - 1 characters per call.
 * Traps: a record lock ends when the process closes any descriptor of the file. os_read_text
 * counts the line up to its first NUL byte, as the C library's line reader leaves it.
 */
#include "os/bsfile.h"

#include <orve/os_environment.h>

#include "core/vstring.h"
#include "os/filelock.h"
#include "os/osmsg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t BLOCK_FILE_MODE = 0744;
constexpr mode_t TEXT_FILE_MODE = 0600;
constexpr mode_t BSFILE_MODE = 0700;

// The name as a NUL-terminated path; false (errno ENAMETOOLONG) when it is too long.
bool path_of(const vstring *name, int32_t limit, char *buf) {
    const int32_t n = name ? orve::cs_len(name) : 0;
    if (n > limit) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (n > 0) std::memcpy(buf, name->body, static_cast<size_t>(n));
    buf[n] = '\0';
    return true;
}

// Closes a descriptor on a failure path, keeping the error of the failure.
void close_keeping_errno(int fd) {
    const int e = errno;
    close(fd);
    errno = e;
}

int blocks_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<int>((st.st_size + OS_BSFILE_BLOCK - 1) / OS_BSFILE_BLOCK);
}

} // namespace

int os_open_block(int *file_desp, vstring *file_name, int *err_no, int share) {
    char path[OS_BLOCK_NAME_MAX + 2];
    *err_no = 0;
    if (!path_of(file_name, OS_BLOCK_NAME_MAX, path)) {
        *err_no = errno;
        return -1;
    }
    const int fd = open(path, (share ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC, BLOCK_FILE_MODE);
    if (fd < 0) {
        *err_no = errno;
        return -1;
    }
    if (!share && os_excl_lock(fd, err_no) != 0) {
        close(fd);
        return -1;
    }
    *file_desp = fd;
    return 0;
}

int os_close_block(int file_desp, int *err_no) {
    if (close(file_desp) != 0) {
        *err_no = errno;
        return -1;
    }
    *err_no = 0;
    return 0;
}

int os_open_text(FILE **file_ptr, vstring *file_name, int *err_no, bool share) {
    char path[OS_BLOCK_NAME_MAX + 2];
    *err_no = 0;
    *file_ptr = nullptr;
    if (!path_of(file_name, OS_BLOCK_NAME_MAX, path)) {
        *err_no = errno;
        return -1;
    }
    os_lock_file_mutex();
    const int fd =
        open(path, O_RDWR | O_APPEND | O_CREAT | O_LARGEFILE | O_CLOEXEC, TEXT_FILE_MODE);
    FILE *f = nullptr;
    int e = errno;
    if (fd >= 0) {
        f = fdopen(fd, "a+");
        e = errno;
        if (f == nullptr) close(fd);
    }
    os_unlock_file_mutex();
    if (f == nullptr) {
        *err_no = e;
        return -1;
    }
    if (!share && os_excl_lock(fileno(f), err_no) != 0) {
        os_lock_file_mutex();
        fclose(f);
        os_unlock_file_mutex();
        return -1;
    }
    rewind(f);
    *file_ptr = f;
    return 0;
}

int os_close_text(FILE **file_ptr, int *err_no) {
    *err_no = 0;
    if (file_ptr == nullptr || *file_ptr == nullptr) return 0;
    if (fclose(*file_ptr) != 0) {
        *err_no = errno;
        return -1;
    }
    return 0;
}

int os_write_text(FILE *file_ptr, int size, int *err_no, const char *buffer) {
    *err_no = 0;
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    // One hold of the stream's lock for the whole line: the steps run without taking it
    // again each, and no other thread's output lands inside the line.
    flockfile(file_ptr);
    const bool ok = fflush_unlocked(file_ptr) == 0 &&
                    (n == 0 || fwrite_unlocked(buffer, 1, n, file_ptr) == n) &&
                    putc_unlocked('\n', file_ptr) != EOF && fflush_unlocked(file_ptr) == 0;
    const int e = errno;
    funlockfile(file_ptr);
    if (!ok) {
        *err_no = e;
        return -1;
    }
    return 0;
}

int os_read_text(FILE *file_ptr, int max, int *no_read, int *err_no, char *buffer) {
    *err_no = 0;
    errno = 0;
    if (max < 2 || fgets(buffer, max, file_ptr) == nullptr) {
        *err_no = errno;
        return -1;
    }
    size_t n = std::strlen(buffer);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) --n;
    *no_read = static_cast<int>(n);
    return 0;
}

int os_open_file_read(vstring *file_name, int *file_desp, int *err, int share, int *alq) {
    *err = 0;
    if (file_name != nullptr && orve::cs_len(file_name) == 1 && file_name->body[0] == '-') {
        const int fd = dup(0);
        if (fd < 0) {
            *err = errno;
            return 0;
        }
        *file_desp = fd;
        *alq = -1;
        return 1;
    }
    char path[OS_BLOCK_NAME_MAX + 2];
    if (!path_of(file_name, OS_BLOCK_NAME_MAX, path)) {
        *err = errno;
        return 0;
    }
    const int fd = open(path, (share ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return *err == ENOENT ? -4 : 0;
    }
    if (!share && os_excl_stat_lock(fd, file_name, err) != 0) {
        close_keeping_errno(fd);
        return -2;
    }
    *alq = blocks_of(fd);
    *file_desp = fd;
    return 1;
}

int os_open_file_write(vstring *file_name, int *file_desp, int *err, int append, int share) {
    *err = 0;
    char path[OS_BSFILE_WRITE_NAME_MAX + 1];
    if (!path_of(file_name, OS_BSFILE_WRITE_NAME_MAX, path)) {
        *err = errno;
        return 0;
    }
    int flags;
    if (append > 0 && access(path, F_OK) == 0)
        flags = O_RDWR | O_APPEND;
    else if (append >= 0)
        flags = O_RDWR | O_CREAT;
    else
        flags = O_WRONLY | O_CREAT | O_EXCL;
    for (int opens = 1;; ++opens) {
        const int fd = open(path, flags | O_CLOEXEC, BSFILE_MODE);
        if (fd < 0) {
            *err = errno;
            if (os_environment.debug)
                os_write_message("os_open_file_write open failed: (%s) - (%d), euid (%d)", path,
                                 *err, static_cast<int>(geteuid()));
            return 0;
        }
        if (share || os_excl_stat_lock(fd, file_name, err) == 0) {
            *file_desp = fd;
            return 1;
        }
        close(fd);
        // Removed or moved away between the open and the lock: open the name again.
        if (*err == ENOENT && append <= 0 && opens < OS_BSFILE_OPEN_ATTEMPTS) continue;
        if (os_environment.debug)
            os_write_message("os_open_file_write lock failed: (%s) - (%d), euid (%d)", path, *err,
                             static_cast<int>(geteuid()));
        if (*err == 0) *err = EAGAIN;
        return 0;
    }
}

int os_read_file(int file_desp, int start, int req_size, int *read_size, int *err, char *buffer) {
    if (req_size < 0 || start < 0) {
        *err = EINVAL;
        return 0;
    }
    ssize_t n;
    do {
        n = read(file_desp, buffer + start, static_cast<size_t>(req_size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *err = errno;
        return 0;
    }
    *err = 0;
    *read_size = static_cast<int>(n);
    return n > 0 ? 1 : 0;
}

int os_write_file(int file_desp, int start, int len, int *err, const char *buffer) {
    if (len < 0 || start < 0) {
        *err = EINVAL;
        return 0;
    }
    ssize_t n;
    do {
        n = write(file_desp, buffer + start, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(len)) {
        *err = 0;
        return 1;
    }
    // A short write is a failure too: the rest did not reach the file.
    *err = n < 0 ? errno : EIO;
    return 0;
}

int os_close_bsfile(int file_desp, vstring *file_name, int *err, int deleteit) {
    *err = 0;
    if (deleteit) {
        char path[OS_BSFILE_WRITE_NAME_MAX + 1];
        if (path_of(file_name, OS_BSFILE_WRITE_NAME_MAX, path) && path[0] != '\0' &&
            unlink(path) != 0) {
            // The file goes with its name or not at all; the close still happens.
        }
    } else if (os_environment.mm_fsync && fdatasync(file_desp) != 0) {
        *err = errno;
        close(file_desp);
        return 0;
    }
    if (close(file_desp) != 0) {
        *err = errno;
        return 0;
    }
    return 1;
}
