/* filename.h - path names split and merged, the creation time in a queue file name, and the
 * file system's view of a file (existence, mode, owner, size, dates, access, free space).
 *
 * Paths use "/" as separator; os_parse_file (through pull_apart) first turns every "\" of its
 * specifications into "/". A specification splits into path (up to and including the last
 * "/"), name, and type (from the last "." of the name on, the "." included).
 *
 * Arguments: vstring paths are cut at 256 characters and NUL-terminated in a local copy before
 * any system call; char paths are NUL-terminated. Results in vstrings are cut at 256 and carry
 * no NUL unless said so.
 *
 * Status codes (each function its own, as the system calls it wraps):
 *   os_scan_filename 1; os_get_basename 1, 0 for an empty path; os_get_dirname 0 or -1
 *   (EINVAL when the result does not fit); os_get_filename 0, -1 for a null path;
 *   os_parse_file 1 when the result is not empty, else 0; os_check_file 1 exists / 0;
 *   os_create_dir 0 exists or made / -1; os_check_access 0 may read and write / -1;
 *   os_get_file_access 0 read, 1 write, 2 read-write, -1; os_get_file_date, _protection,
 *   _size 1 / 0; os_get_file_owner 0 / -1; os_get_file_islink -1 link, 0 not, else errno;
 *   os_disk_space_available twice the free blocks (capped at INT32_MAX) or -1.
 *
 * Creation time in a queue file name (os_file_age), positions 1-based from the start of the
 * unique string:
 *   base 36, seven digits at 1-4 and 10-12, most significant first: the seconds themselves;
 *   base 64, five digits at 1, 3, 5, 7, 9, most significant first: the value times 4.
 * Any other character, and any position past the end of the name, counts as digit 0.
 *
 * Traps: pull_apart and os_parse_file rewrite "\" as "/" in the caller's specifications.
 * os_create_dir makes missing directories with mode 0700 and takes a name ending in "/".
 */
#ifndef ORVE_OS_FILENAME_H
#define ORVE_OS_FILENAME_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Names.
ORVE_API int os_scan_filename(vstring *pathname, vstring *filename);
ORVE_API int os_get_basename(const char *path, char *filename);
ORVE_API int os_get_dirname(const char *path, char *filename, int size);
ORVE_API int os_dirlength(vstring *pathname);
ORVE_API int os_get_filename(const char *path, int plen, const char **filename, int *flen,
                             int *extension);
ORVE_API void os_file_age(vstring *fspec, int offset, bool dot_follows, os_system_time *ost);
ORVE_API int os_parse_file(vstring *file_string, vstring *default_string, vstring *related_string,
                           bool ofp, vstring *result_string);
void pull_apart(vstring *source_full, vstring *dest_path, vstring *dest_name, vstring *dest_type);

// File information.
ORVE_API int os_check_file(vstring *filename);
ORVE_API int os_create_dir(vstring *dir_name, int dir_len);
ORVE_API void os_set_file_protection(vstring *file_name, int mode);
ORVE_API void os_set_file_owner(vstring *file_name, vstring *owner_name);
ORVE_API int os_check_access(vstring *filename, vstring *username);
ORVE_API int os_get_file_access(int fd);
ORVE_API int os_get_file_date(vstring *filename, os_system_time *filetime);
ORVE_API int os_get_file_protection(vstring *file_name, int *mode);
ORVE_API int os_get_file_size(vstring *filename, int *size, os_system_time *filetime);
ORVE_API int os_get_file_owner(vstring *filename, int *owner_uid, int *owner_gid, int *islink);
ORVE_API int os_get_file_islink(vstring *filename);
ORVE_API int os_disk_space_available(vstring *pathname);

#endif
