/* filemap.h - read-only file mappings with their descriptor, and symbols of shared objects.
 *
 * os_mmap_handle_t (allocated by os_map_file, freed by os_unmap_file) owns the descriptor and,
 * when the file was mapped with `lock`, its exclusive lock (released when the descriptor
 * closes). The mapping is shared and read-only: changes made to the file through the
 * descriptor show through it, and nothing mapped can be written or executed.
 *
 * Functions and results:
 *   os_map_fd         0 with *base, or -1 with *err (a length of 0 is refused: EINVAL).
 *   os_unmap          0, or -1 with *err.
 *   os_map_file       1 mapped (*handle, *file_start, *file_length, *err = 0); 0 no such file
 *                     (*err = ENOENT); -1 any other failure (open, lock held elsewhere or name
 *                     no longer the opened file, fstat, mmap - an empty file too). The file
 *                     name is used as given (no tailor resolution), at most 256 characters;
 *                     maplen 0 or above the size maps the whole file. Every failure writes one
 *                     diagnostic line. `spare` is unused.
 *   os_load_file      as os_map_file for the whole file, but a file of 1 to OS_LOAD_COPY_MAX
 *                     bytes is read into memory held with the handle instead of being mapped:
 *                     two system calls and a page fault fewer for the small files of a queue.
 *                     The copy is taken under the lock and holds what the file held then;
 *                     later changes through the descriptor do not show through it. A file
 *                     found shorter than its status said gives the bytes that were there.
 *   os_unmap_file     1 (optionally removing the file by its name first), or 0 when the
 *                     unmapping fails (handle kept). `lock` is unused. Ends the handles of
 *                     both os_map_file and os_load_file.
 *   os_map_extend     appends a huge string's text at the end of the file in one write: -1
 *                     when every byte was written, 0 otherwise. The mapping keeps its length.
 *   os_find_image_symbol_v / os_find_image_symbol
 *                     resolves the object and symbol names through the tailor file (each cut
 *                     at 255 characters), loads the object with immediate binding and looks
 *                     the symbol up: 1 with its address (*stat 1), or 0 with a null address and
 *                     *stat 2 (object not loaded) or 4 (symbol missing). Loaded objects are
 *                     never unloaded.
 *
 * Traps: the handle's filename is NUL-terminated; lkbyte is unused.
 */
#ifndef ORVE_OS_FILEMAP_H
#define ORVE_OS_FILEMAP_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

struct os_mmap_handle_t {
    int32_t fd;
    void *base;
    size_t size;
    char filename[257];
    int32_t lkbyte;
    bool in_memory; // base is a copy of the file held with the handle, not a mapping
};

// Largest file os_load_file reads into memory; a larger (or empty) one is mapped. It stays
// below the size from which the allocator itself maps each block, where a copy would cost the
// mapping it is meant to spare.
constexpr size_t OS_LOAD_COPY_MAX = 64 * 1024;

// Values of *stat from the image-symbol lookups.
constexpr int OS_SYMBOL_FOUND = 1;
constexpr int OS_SYMBOL_NO_IMAGE = 2;
constexpr int OS_SYMBOL_NO_SYMBOL = 4;

ORVE_API int os_map_fd(int fd, size_t size, void **base, int *err);
ORVE_API int os_unmap(void *base, size_t size, int *err);
ORVE_API int os_map_file(os_mmap_handle_t **handle, size_t maplen, const vstring *filename,
                         int spare, void **file_start, size_t *file_length, bool lock, int *err);
ORVE_API int os_load_file(os_mmap_handle_t **handle, const vstring *filename, bool lock,
                          void **file_start, size_t *file_length, int *err);
ORVE_API int os_unmap_file(os_mmap_handle_t **handle, bool deleteit, bool lock, int *err);
ORVE_API int os_map_extend(os_mmap_handle_t **handle, const hugevstring *hst);
ORVE_API int os_find_image_symbol_v(const vstring *filename, const vstring *symbolname,
                                    void **symbol_value, int *stat);
ORVE_API int os_find_image_symbol(const char *filename, const char *symbol, void **symbol_value,
                                  int *istat);

#endif
