/* datafiles.h - the general, reverse and forward data files and the one keyed lookup.
 *
 * mm_read_general_file, mm_read_reverse_file, mm_read_forward_file load ORVE_GENERAL_DATA,
 * ORVE_REVERSE_DATA, ORVE_FORWARD_DATA: one "key value" pair per line (words split at blanks
 * and tabs, "\" takes the next character literally, a "\" at the end of a line adds a blank,
 * further words ignored; lines of at most 1023 characters, read as they are). Keys go into a
 * case-insensitive closed table (key number n, 1-based), values into pool 3, the handle of key n
 * at *_member[n - 1]; the first line of a key wins. True when loaded or when the file does not
 * exist (recorded as a file member with time 0); false with mm_global_reply: 170 when the file
 * exists but cannot be opened, 201 for a line without key or value ("... - line #N"), a key over
 * 128 characters, a full table (1,000,000) or a full pool.
 *
 * mm_search_database answers from the loaded table, under the reader side of
 * mm_general_control, when use_text_databases selects the text form of that database (bit 1
 * general, 2 reverse, 4 forward): 1 found (value clipped to 256), 0 not found. Any other
 * database goes to os_search_database with the same arguments (also -1 no file, -2 open error).
 */
#ifndef ORVE_CONFIG_DATAFILES_H
#define ORVE_CONFIG_DATAFILES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/database.h"

constexpr int32_t MM_DATA_TABLE_MAX = 1000000;
constexpr int32_t MM_TEXT_GENERAL = 1;
constexpr int32_t MM_TEXT_REVERSE = 2;
constexpr int32_t MM_TEXT_FORWARD = 4;

ORVE_API bool mm_read_general_file();
ORVE_API bool mm_read_reverse_file();
ORVE_API bool mm_read_forward_file();
ORVE_API int32_t mm_search_database(int32_t database, vstring *inputdomain, vstring *template_,
                                    os_status_bits *status_bits, int32_t next,
                                    os_search_context context);

#endif
