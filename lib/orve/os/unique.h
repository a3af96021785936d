/* unique.h - unique strings for file names and identifiers.
 *
 * catuniquefilestring appends 11 characters of the file-name alphabet
 * "0123456789_~a..zA..Z" built from time/4 (30 bits, positions 1 3 5 7 9), the process id
 * (low 18 bits, positions 4 8 10) and a process-wide counter (low 18 bits, positions 2 6 11).
 * catuniquestring appends 16 base-36 digits (0-9A-Z) of the time in seconds, the process id
 * and a second counter (first value 1).
 * Both counters advance under os_catuniquestring_mutex; the strings are cut at the capacity.
 */
#ifndef ORVE_OS_UNIQUE_H
#define ORVE_OS_UNIQUE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

constexpr char OS_FILENAME_ALPHABET[] =
    "0123456789_~abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int32_t UNIQUE_FILE_STRING_LENGTH = 11;
constexpr int32_t UNIQUE_STRING_LENGTH = 16;

ORVE_API void catuniquefilestring(vstring *ustring);
ORVE_API void catuniquestring(vstring *ustring);

ORVE_API extern int32_t os_catuniquestring_counter;

#endif
