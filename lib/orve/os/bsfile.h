/* bsfile.h - block files, append text streams and byte-stream files on resolved paths.
 *
 * Names are plain paths (no tailor or environment lookup). A name that does not fit the
 * operation's limit (255 characters, 256 for os_open_file_write and os_close_bsfile) is
 * refused with ENAMETOOLONG, never cut. Errors come back as the failing call's errno in the
 * error argument (0 on success); nothing is left open after a failure. Locks taken when a file
 * is not shared are whole-file write record locks requested without waiting.
 *
 * Results:
 *   os_open_block, os_close_block, os_open_text, os_close_text, os_write_text,
 *   os_read_text                0 done, -1 failed (os_read_text: -1 also at end of file).
 *   os_open_file_read           1 opened, 0 failed, -2 not locked (or the name now names
 *                               another file), -4 no such file. "-" duplicates standard input.
 *                               *alq: size in 512-byte blocks rounded up, -1 unknown.
 *   os_open_file_write          1 opened, 0 failed. append > 0 appends to an existing file,
 *                               0 opens or creates without truncating, < 0 creates exclusively.
 *   os_read_file                1 bytes read, 0 end of file (*err 0) or error (*err set).
 *   os_write_file               1 all bytes written in one write, else 0.
 *   os_close_bsfile             1 closed, 0 failed; deleteit removes the file by name first;
 *                               otherwise mm_fsync flushes the data to disk before the close.
 * Creation modes: block files 0744, text files 0600, byte-stream files 0700.
 */
#ifndef ORVE_OS_BSFILE_H
#define ORVE_OS_BSFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdio>

constexpr int32_t OS_BLOCK_NAME_MAX = 255;
constexpr int32_t OS_BSFILE_WRITE_NAME_MAX = 256;
constexpr int OS_BSFILE_BLOCK = 512;
// Opens of os_open_file_write when the file vanishes between the open and the lock.
constexpr int OS_BSFILE_OPEN_ATTEMPTS = 5;

ORVE_API int os_open_block(int *file_desp, vstring *file_name, int *err_no, int share);
ORVE_API int os_close_block(int file_desp, int *err_no);

ORVE_API int os_open_text(FILE **file_ptr, vstring *file_name, int *err_no, bool share);
ORVE_API int os_close_text(FILE **file_ptr, int *err_no);
ORVE_API int os_write_text(FILE *file_ptr, int size, int *err_no, const char *buffer);
ORVE_API int os_read_text(FILE *file_ptr, int max, int *no_read, int *err_no, char *buffer);

ORVE_API int os_open_file_read(vstring *file_name, int *file_desp, int *err, int share, int *alq);
ORVE_API int os_open_file_write(vstring *file_name, int *file_desp, int *err, int append,
                                int share);
ORVE_API int os_read_file(int file_desp, int start, int req_size, int *read_size, int *err,
                          char *buffer);
ORVE_API int os_write_file(int file_desp, int start, int len, int *err, const char *buffer);
ORVE_API int os_close_bsfile(int file_desp, vstring *file_name, int *err, int deleteit);

#endif
