/* casetables.h - the two 256-entry case tables of the platform.
 *
 * ascii_convert_to_lowercase / ascii_convert_to_uppercase fold the ASCII letters and map every
 * other byte to itself. Every case-insensitive comparison of the library compares the
 * lower-case images of two bytes as unsigned values.
 */
#ifndef ORVE_PLATFORM_CASETABLES_H
#define ORVE_PLATFORM_CASETABLES_H

#include <orve/orve_api.h>

ORVE_BEGIN_C
ORVE_API extern const unsigned char ascii_convert_to_lowercase[256];
ORVE_API extern const unsigned char ascii_convert_to_uppercase[256];
ORVE_END_C

#endif
