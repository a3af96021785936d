/* os_time.h - the broken-down date-time record and the queue date-time field.
 *
 * time_vector: one date and time as the date code of every area handles it. year is the full
 * four-digit year, month 1-12, hundredths 0-99 (100 means "no hundredths were read"), zone the
 * offset in minutes east of UTC, zonetext the zone as written in the source text, zoneexp and
 * wdayexp whether the zone and the weekday were given explicitly. valid is a status word: the
 * OS layer's conversion stores 0 when it succeeded and -1 when it failed.
 *
 * os_deliver_start_time_type: the 23-character queue date-time "DD-Mmm-YYYY HH:MM:SS.00", kept
 * in queue files and the queue cache; no terminator.
 */
#ifndef ORVE_OS_TIME_H
#define ORVE_OS_TIME_H

#include <orve/orve_types.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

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

typedef char os_deliver_start_time_type[23];

#endif
