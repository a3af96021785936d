/* osfile.h - opening files by logical name with a mode, lock and error pair; closing,
 * flushing, rewinding, emptying, extending, deleting, unlinking and renaming.
 *
 * os_open_file(f, name, mode, alq, errno1, errno2):
 *   1   opened, stream in *f. errno1: modification time for the existing-file modes
 *       (0, 8, 9, 10, 13, 14), else 0. errno2: size in 512-byte blocks (at least 1) for
 *       modes 0, 1, 10 and 13, else 0.
 *   0   no such file: open failed with ENOENT or ENOTDIR (errno1 = the error).
 *   -1  anything else: errno1 = error of a failed open, errno2 = error of a refused lock
 *       (EAGAIN when another process holds it; 0 when the file was replaced before the
 *       exclusive lock). *f is null after a refused lock. Modes above 16 touch nothing.
 * The name is resolved with resolve(): an environment variable of the whole name first (off
 * while the process holds privileges, for readconfig once privileges are set up, and in a
 * set-id process), then the tailor file; a result longer than 255 characters is refused (-1,
 * errno1 = ENAMETOOLONG), never cut, and so are the rename and delete operations.
 * Adding 512 to the name's length word opens the append modes without creating; the mark is
 * taken off the caller's string first.
 * Files are created with mode 0600. Mode 6 with an empty name creates a fresh file under a
 * generated name in ORVE_TMP (or /tmp/) with O_CREAT|O_EXCL|O_NOFOLLOW, trying a new name
 * when one exists, and removes the name at once.
 *
 * The file mutex of os_environment serialises open+attach, close and the second removal of
 * os_delete_file_with_name.
 */
#ifndef ORVE_OS_OSFILE_H
#define ORVE_OS_OSFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdio>

enum os_openmode : int32_t {
    read_only = 0,
    read_exclusive = 1,
    create = 2,
    create_stream = 3,
    create_exclusive = 4,
    create_exclusive_stream = 5,
    create_temporary = 6,
    create_unformatted = 7,
    append_shared = 8,
    append_exclusive = 9,
    readdist = 10,
    replace_exclusive = 11,
    replace_exclusive_stream = 12,
    readconfig = 13,
    read_stream = 14,
    create_variable = 15,
    create_exclusive_variable = 16,
};

constexpr int32_t OS_OPEN_MODES = 17;
// Added to a name's length word: the append modes do not create the file.
constexpr int32_t OS_NO_CREATE_MARK = 512;
// Longest resolved path handed to the system.
constexpr int32_t OS_PATH_MAX = 255;

// The record argument of the _crab forms: only its first word is used (cleared on open).
struct os_rab {
    int32_t status;
};

ORVE_API int os_open_file(FILE **f, vstring *filename, os_openmode mode, int alq, int *errno1,
                          int *errno2);
ORVE_API int os_open_file_crab(FILE **f, os_rab *rab, vstring *filename, os_openmode mode, int alq,
                               int *errno1, int *errno2);
ORVE_API void os_close_file(FILE *f1);
// The close underneath os_close_file: flushes, syncs the data when mm_fsync is set and closes
// under the file mutex. Returns 0, or the error number of the first step that failed (the
// stream is closed either way). Use it wherever written data is acknowledged.
ORVE_API int os_close_file_checked(FILE *f1);
ORVE_API void os_flush_file(FILE *f1);
ORVE_API void os_flush_file_crab(FILE *f1, os_rab *rab);
ORVE_API void os_reset_file(FILE *fp);
ORVE_API void os_rewrite_file(FILE *fh);
ORVE_API void os_rewrite_file_crab(FILE *fh, os_rab *rab);
// Flush, rewind and truncate to 0; returns 0 or the error number of the step that failed.
ORVE_API int os_rewrite_file_checked(FILE *fh);
ORVE_API int extendhugevstring(FILE *f1, vstring *filename, const hugevstring *hst);
ORVE_API int os_delete_file_with_name(FILE *f1, vstring *fnam);
ORVE_API int os_unlink_file(vstring *fnam, int *err);
ORVE_API int os_rename_file(const vstring *old_filename, const vstring *new_filename);

// Fills an empty name with a temporary name (ORVE_TMP or /tmp/, then a unique file string);
// does nothing when `repeat` is not 0.
void get_temp_name(vstring *fnam, int repeat);

#endif
