/* julian.h - conversion between calendar dates and Julian day numbers.
 *
 * A Julian day number is a signed 32-bit count of days; 2451545 is 1 January 2000.
 *
 * util_julday(year, month, day): month 1..12. Dates from 15 October 1582 on are read in the
 * Gregorian calendar, earlier ones in the Julian calendar (so 4 and 15 October 1582 are
 * consecutive days). The arithmetic truncates toward zero, as the classic formula does, which
 * makes years before 1 AD come out one day late; results outside 32 bits wrap.
 * util_juldate(j, dt): sets dt->year, dt->month and dt->day to the date of day j in the
 * Gregorian calendar (proleptic before 1582) and leaves every other field alone.
 * Both are pure and never fail.
 */
#ifndef ORVE_CORE_JULIAN_H
#define ORVE_CORE_JULIAN_H

#include <orve/orve_api.h>

#include <orve/os_time.h>

ORVE_API int32_t util_julday(int32_t year, int32_t month, int32_t day);
ORVE_API void util_juldate(int32_t j, time_vector *dt);

#endif
