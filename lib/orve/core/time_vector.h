/* time_vector.h - the broken-down date-time record shared by all date code.
 *
 * Fields in order: year, month (1-12), day, hour, minute, second, hundredths (unsigned 16-bit
 * each), zone (signed 16-bit, minutes east of UTC), zonetext (a shortvstring, 40 characters),
 * zoneexp and wdayexp (the zone and the weekday were given explicitly), valid (32-bit).
 * A plain value record: nothing in it is NUL-terminated except as zonetext's operations say.
 */
#ifndef ORVE_CORE_TIME_VECTOR_H
#define ORVE_CORE_TIME_VECTOR_H

#include <orve/orve_types.h>

#include <stdint.h>

typedef struct time_vector {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t hundredths;
    int16_t zone;
    shortvstring zonetext;
    bool zoneexp;
    bool wdayexp;
    int32_t valid;
} time_vector;

#endif
