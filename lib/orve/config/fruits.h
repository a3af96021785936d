/* fruits.h - the fruits list: the valid values of the Fruit-of-the-day: header field.
 *
 * mm_read_fruits_file loads ORVE_FRUITS_LIST (includes 5 deep in readconfig mode, silently
 * skipped when they cannot be opened; comment lines of comment_chars; tailor references), one
 * value per line with its blanks compressed, into `fruits` (pool 0 handles, element i - 1 for
 * value i). It never fails: a missing file (recorded as a file member with time 0), a full
 * array (at most MM_FRUITS_MAX - 1 values) or a full pool leave the list as far as it got.
 */
#ifndef ORVE_CONFIG_FRUITS_H
#define ORVE_CONFIG_FRUITS_H

#include <orve/orve_api.h>

#include <cstdint>

constexpr int32_t MM_FRUITS_MAX = 20000;

ORVE_API void mm_read_fruits_file();

#endif
