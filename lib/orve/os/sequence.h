/* sequence.h - sequence numbers handed out from locked sequence files, or from a counter of
 * the process.
 *
 * A sequence file holds the last number handed out, written "%12ld" (12 columns, no line
 * end); an empty file holds 0. Numbers run 0..99999999 and wrap. os_get_sequence_number
 * returns the first of `group_size` numbers and leaves the file holding the last, or -1:
 *   - write_check set and ORVE_USER_USERNAME not in the tailor file, or that user may not
 *     read and write the file;
 *   - the file does not hold a number (it is left unchanged);
 *   - 22 attempts to open and lock it, 2 seconds apart (os_sleep), all failed.
 * The name is resolved through the tailor file only (no environment override). A missing file
 * is created empty, exclusively, so that two processes never both start it.
 * An empty name uses a counter of the process, starting at 0, under
 * os_get_sequence_number_mutex; the file form relies on the file lock alone.
 */
#ifndef ORVE_OS_SEQUENCE_H
#define ORVE_OS_SEQUENCE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int32_t OS_SEQUENCE_MODULUS = 100000000;
constexpr int OS_SEQUENCE_ATTEMPTS = 22;
constexpr unsigned OS_SEQUENCE_WAIT_SECONDS = 2;

ORVE_API int32_t os_get_sequence_number(vstring *name, int group_size, bool write_check);

#endif
