/* ostime.h - the clock, the library's date-time texts, broken-down times and their parsing.
 *
 * Time is os_system_time (unsigned 32-bit seconds since the epoch, all bits set = failed clock
 * read). All conversions use the host's local zone (TZ; callers that change it call tzset).
 *
 * Texts written (Www weekday, Mmm month, DD day, cc hundredths):
 *   RFC 822 date-time   "Www, DD Mmm YYYY HH:MM:SS ±HHMM (ZONE)"   os_catdatetime*, appended
 *   zone text           " ±HHMM (ZONE)", ZONE "GMT" at offset 0      os_cattimezone*, appended
 *   queue date-time     "DD-Mmm-YYYY HH:MM:SS.00", 23 chars, day blank-padded, no NUL
 *   trace stamp         "DD-Mmm-YYYY HH:MM:SS.cc: " or "HH:MM:SS.cc: "   os_write_datetime
 *   short date          "DD-Mmm-YYYY" (11, no NUL) or "DD-MM-YYYY" + NUL  os_date
 *   time of day         "HH:MM:SS" (8, no NUL)                        os_time
 *   platform time text  "Www Mmm DD HH:MM:SS YYYY" (day blank-padded) os_unix_ctime
 *   log bounds          HHMMSS at 0-5 (start) and 6-11 (end), no NUL
 * Appends to counted strings are cut at the string's capacity.
 *
 * Status: os_current_time, os_future_time, os_cattimezone*, os_date, os_time, the time_vector
 * conversions: 1 success, 0 failure. os_timestr_to_time*, os_time_t_to_tm: 0 success, -1
 * failure. os_get_month: 1-12 or -1. os_mktime_r: seconds or -1.
 *
 * Parsing reads at most 23 characters of a NUL-terminated text. Years 1900 to 1970 parse to 0.
 *
 * Traps: time_vector.valid is 0 on success. os_time_vector_to_time subtracts `zone` from the
 * minute and reads the result as local time, so callers first make `zone` the difference to
 * the local zone. os_mktime_r gives -1 for a local time that does not exist (a daylight-saving
 * gap), where the platform's mktime would move it. The zone texts take os_timezone_mutex,
 * since the platform's zone names are process-wide.
 */
#ifndef ORVE_OS_OSTIME_H
#define ORVE_OS_OSTIME_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdio>
#include <ctime>

// Month abbreviations "Jan" .. "Dec", then "???".
ORVE_EXTERN_C ORVE_API const char os_months[13][4];

// Clock.
ORVE_API os_system_time os_get_time_since_epoch();
ORVE_API int os_current_time(os_system_time *current_time);
ORVE_API int os_future_time(os_system_time *future_time);
ORVE_API time_t os_time_to_time_t(os_system_time *ost);
ORVE_API void os_time_t_to_time(time_t t, os_system_time *ost);
ORVE_API int os_time_t_to_tm(time_t *bintim, struct tm *tmbuf, bool gmt);

// RFC 822 date-times and zone texts appended to a vstring. local_index and encode are kept for
// callers and have no effect.
ORVE_API void os_catdatetime(vstring *datestr);
ORVE_API void os_catdatetime_enc(vstring *datestr, bool encode);
ORVE_API void os_catdatetime_time(vstring *datestr, os_system_time *system_time_value,
                                  int local_index);
ORVE_API void os_catdatetime_time_enc(vstring *datestr, os_system_time *system_time_value,
                                      int local_index, bool encode);
ORVE_API void os_catvardatetime(vstring *datestr, os_system_time mytime);
ORVE_API int os_cattimezone(vstring *datestr, os_system_time *system_time_value, int local_index,
                            bool get_time);
ORVE_API int os_cattimezone_enc(vstring *datestr, os_system_time *system_time_value,
                                int local_index, bool get_time, bool encode);
ORVE_API void os_unix_ctime(vstring *return_time);

// Fixed-width texts in caller buffers.
ORVE_API int os_date(char *timestamp, bool str_mode);
ORVE_API int os_time(char *timestamp);
ORVE_API void os_deliver_start_timestr(os_deliver_start_time_type *start_time,
                                       os_system_time *current_time);
ORVE_API void os_get_deliver_start_timestr(os_deliver_start_time_type *start_time,
                                           os_system_time *current_time);
ORVE_API void os_start_log_time(char *log_bounds);
ORVE_API void os_end_log_time(char *log_bounds);
ORVE_API void os_write_datetime(FILE *f, bool timeonly);

// Broken-down times and parsing.
ORVE_API int os_time_to_time_vector(os_system_time *ost, time_vector *time_vector_value,
                                    bool get_time);
ORVE_API int os_time_vector_to_time(time_vector *time_vector_value, os_system_time *ost);
ORVE_API int os_time_vector_to_timestr(time_vector *time_vector_value,
                                       os_deliver_start_time_type *start_time);
ORVE_API int os_timestr_to_time(const char *time_str_, os_system_time *ost);
ORVE_API int os_timestr_to_time_t(const char *time_str_, time_t *t);
ORVE_API int os_get_month(const char *str);
ORVE_API time_t os_mktime_r(struct tm *tm);
// The plain bit-by-bit search that os_mktime_r shortens; the same results. For comparison tests.
time_t os_mktime_search(struct tm *tm);

#endif
