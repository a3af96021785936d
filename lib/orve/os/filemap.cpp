/* filemap.cpp - read-only shared mappings of whole files or their first part, whole files
 * held in memory (a copy when small, else a mapping), and symbol lookup in shared objects
 * named through the tailor file.
 *
 * Mappings are PROT_READ only: a mapped queue file or configuration image is data, never code.
 * Descriptors are opened close-on-exec, so a command started while a file is mapped does not
 * inherit it.
 */
#include "os/filemap.h"

#include "os/trace.h"
#include "core/vstring.h"
#include "os/filelock.h"
#include "os/osmsg.h"
#include "os/tailor.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest resolved name handed to the system; a longer one is refused, never cut.
constexpr int32_t RESOLVED_NAME_MAX = 255;

// Resolves a name through the tailor file into `out` (RESOLVED_NAME_MAX + 1 bytes). Returns
// false when the result is too long: cut, it would name another object.
bool resolve_name(const vstring *name, char *out) {
    vstring resolved{};
    os_get_tailor(name, &resolved);
    if (orve::cs_len(&resolved) > RESOLVED_NAME_MAX) {
        out[0] = '\0';
        return false;
    }
    orve::cs_cstr(&resolved, out, RESOLVED_NAME_MAX + 1);
    return true;
}

} // namespace

int os_map_fd(int fd, size_t size, void **base, int *err) {
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = errno;
        return -1;
    }
    *base = p;
    return 0;
}

int os_unmap(void *base, size_t size, int *err) {
    if (munmap(base, size) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

namespace {

// Opens the file named in the handle (read-write when it is to be locked) and, with `lock`,
// takes the exclusive lock and checks that the name still refers to the opened file; fills
// *st with the descriptor's status. Returns 1, 0 for a missing file (ENOENT), -1 otherwise,
// the descriptor closed again on failure. Every failure writes its diagnostic line.
int open_for_map(os_mmap_handle_t *h, bool lock, struct stat *st, int *err) {
    h->fd = open(h->filename, (lock ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (h->fd < 0) {
        int e = errno;
        os_write_message("os_map_file: open (%.*s) failed - %d",
                         static_cast<int>(std::strlen(h->filename)), h->filename, e);
        *err = e;
        return e == ENOENT ? 0 : -1;
    }
    // The lock's own check of the name leaves the descriptor's status, so the size needs no
    // second fstat.
    if (lock) {
        if (os_excl_stat_lock_named(h->fd, h->filename, st, err) != 0) {
            os_write_message("os_map_file: lock failed - %d", *err);
            close(h->fd);
            return -1;
        }
    } else if (fstat(h->fd, st) != 0) {
        *err = errno;
        os_write_message("os_map_file: fstat failed - %d", *err);
        close(h->fd);
        return -1;
    }
    return 1;
}

// Maps the first len bytes of the opened file into the handle; on failure the descriptor is
// closed.
bool map_into(os_mmap_handle_t *h, size_t len, int *err) {
    void *base = nullptr;
    if (os_map_fd(h->fd, len, &base, err) != 0) {
        os_write_message("os_map_file: os_map_fd failed - %d", *err);
        close(h->fd);
        return false;
    }
    h->base = base;
    h->size = len;
    h->in_memory = false;
    return true;
}

// Reads up to len bytes of the opened file from its start into buf; the count read, or -1.
ssize_t read_whole(int fd, char *buf, size_t len, int *err) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return -1;
        }
        if (n == 0) break; // shorter than its status said
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

void hand_out(os_mmap_handle_t *h, os_mmap_handle_t **handle, void **file_start,
              size_t *file_length, int *err) {
    *handle = h;
    *file_start = h->base;
    *file_length = h->size;
    *err = 0;
}

} // namespace

int os_map_file(os_mmap_handle_t **handle, size_t maplen, const vstring *filename, int /*spare*/,
                void **file_start, size_t *file_length, bool lock, int *err) {
    auto *h = static_cast<os_mmap_handle_t *>(std::calloc(1, sizeof(os_mmap_handle_t)));
    if (h == nullptr) return -1;
    orve::cs_cstr(filename, h->filename, sizeof h->filename);
    struct stat st;
    const int opened = open_for_map(h, lock, &st, err);
    if (opened != 1) {
        std::free(h);
        return opened;
    }
    size_t len = static_cast<size_t>(st.st_size);
    if (maplen != 0 && maplen < len) len = maplen;
    if (!map_into(h, len, err)) {
        std::free(h);
        return -1;
    }
    hand_out(h, handle, file_start, file_length, err);
    return 1;
}

int os_load_file(os_mmap_handle_t **handle, const vstring *filename, bool lock, void **file_start,
                 size_t *file_length, int *err) {
    // The handle and the copy are one allocation, sized once the file's size is known; the
    // name goes to a first handle on the stack until then.
    os_mmap_handle_t probe{};
    orve::cs_cstr(filename, probe.filename, sizeof probe.filename);
    struct stat st;
    const int opened = open_for_map(&probe, lock, &st, err);
    if (opened != 1) return opened;
    const size_t size = static_cast<size_t>(st.st_size);
    const bool copy = size > 0 && size <= OS_LOAD_COPY_MAX;
    auto *h = static_cast<os_mmap_handle_t *>(std::malloc(sizeof(os_mmap_handle_t) + (copy ? size : 0)));
    if (h == nullptr) {
        *err = ENOMEM;
        close(probe.fd);
        return -1;
    }
    *h = probe;
    if (!copy) {
        if (!map_into(h, size, err)) {
            std::free(h);
            return -1;
        }
    } else {
        char *data = reinterpret_cast<char *>(h + 1);
        const ssize_t got = read_whole(h->fd, data, size, err);
        if (got < 0) {
            os_write_message("os_map_file: read failed - %d", *err);
            close(h->fd);
            std::free(h);
            return -1;
        }
        h->base = data;
        h->size = static_cast<size_t>(got);
        h->in_memory = true;
    }
    hand_out(h, handle, file_start, file_length, err);
    return 1;
}

int os_unmap_file(os_mmap_handle_t **handle, bool deleteit, bool /*lock*/, int *err) {
    os_mmap_handle_t *h = *handle;
    if (h == nullptr) return 0;
    if (!h->in_memory && os_unmap(h->base, h->size, err) != 0) return 0;
    if (deleteit) unlink(h->filename);
    close(h->fd);
    std::free(h);
    *handle = nullptr;
    return 1;
}

int os_map_extend(os_mmap_handle_t **handle, const hugevstring *hst) {
    os_mmap_handle_t *h = *handle;
    if (h == nullptr || lseek(h->fd, 0, SEEK_END) < 0) return 0;
    size_t n = static_cast<size_t>(orve::cs_len(hst));
    ssize_t w = write(h->fd, hst->body, n);
    return w >= 0 && static_cast<size_t>(w) == n ? -1 : 0;
}

int os_find_image_symbol_v(const vstring *filename, const vstring *symbolname, void **symbol_value,
                           int *stat) {
    *symbol_value = nullptr;
    char object[RESOLVED_NAME_MAX + 1], symbol[RESOLVED_NAME_MAX + 1];
    const bool object_usable = resolve_name(filename, object);
    const bool symbol_usable = resolve_name(symbolname, symbol);
    if (!object_usable) {
        *stat = OS_SYMBOL_NO_IMAGE;
        errno = ENAMETOOLONG;
        if (os_environment.debug)
            os_write_message("os_find_image_symbol_v : image name too long");
        return 0;
    }
    if (!symbol_usable) {
        *stat = OS_SYMBOL_NO_SYMBOL;
        errno = ENAMETOOLONG;
        if (os_environment.debug) os_write_message("os_find_image_symbol_v : symbol name too long");
        return 0;
    }
    void *image = dlopen(object, RTLD_NOW);
    if (image == nullptr) {
        *stat = OS_SYMBOL_NO_IMAGE;
        if (os_environment.debug) {
            const char *why = dlerror();
            os_write_message("os_find_image_symbol_v : dlopen failed - %s", why ? why : "");
        }
        return 0;
    }
    dlerror();
    void *value = dlsym(image, symbol);
    if (value == nullptr) {
        *stat = OS_SYMBOL_NO_SYMBOL;
        if (os_environment.debug) {
            const char *why = dlerror();
            os_write_message("os_find_image_symbol_v : dlsym failed - %s", why ? why : "");
        }
        return 0;
    }
    *symbol_value = value;
    *stat = OS_SYMBOL_FOUND;
    return 1;
}

int os_find_image_symbol(const char *filename, const char *symbol, void **symbol_value,
                         int *istat) {
    vstring f{}, s{};
    orve::cs_sets(&f, filename);
    orve::cs_sets(&s, symbol);
    int r = os_find_image_symbol_v(&f, &s, symbol_value, istat);
    if (os_environment.debug)
        debug_write_line("os_find_image_symbol(\"%.*s\", \"%.*s\") returned %d\n", f.length, f.body,
                         s.length, s.body, *istat);
    return r;
}
