/* datetime.h - RFC 822 date-times, time-zone texts, two-digit years and zone moves.
 *
 * Holds the zone and month name tables (he_short_text, sorted by lower-cased name so that
 * he_short_find can search them by halves), the weekday and month abbreviations, the month
 * lengths, and the cached current year of the two-digit year rule.
 *
 * Functions (booleans: true on success):
 *   he_short_find(text, l1, u1, table)    offset of entry l1..u1 (1-based) named text, else
 *                                          HE_SHORT_NOT_FOUND; names compare without case.
 *   he_decode_timezone(zone, minutes)      "+0200", "UTC-0100", "EST" ... to minutes east of
 *                                          UTC; the text loses its comments and extra blanks.
 *   he_decode_datetime(text, t)            "[Www,] D Mmm YY[YY] HH:MM[:SS[.cc]] [zone]"; sets
 *                                          t->valid 0 on success, -1 on failure.
 *   he_encode_datetime(t, out, four, wday, charset8)  appends "[Www, ]DD Mmm YY[YY] HH:MM[:SS]
 *                                          ±HHMM[ (zone text)]"; nothing appended on failure.
 *                                          An 8-bit zone text is written as encoded words in
 *                                          charset8, and left out without one.
 *   he_fix_year(y)                         full year of a two- or three-digit year.
 *   he_shift_datetime(t)                   the same moment as UTC clock time (zone cleared).
 *   he_adjust_datetime(t, i), he_shift_local(t, i), he_get_timezone(i, offset)  moves to and
 *                                          from the local zone of the OS layer's zone text.
 *   he_isleap(y), he_doy(y, m, d)          Gregorian leap years and day of the year.
 *
 * time_vector.valid follows the OS layer: 0 valid, -1 not valid. second 61 and hundredths 100
 * mean "not given".
 *
 * Limits: a date-time text is read from the first 256 characters of its comment-free form;
 * numeric zones lie in -1200..+1400 (hhmm; the minutes are not range-tested, +0190 is 150
 * minutes); zone names are 1..8 characters.
 *
 * Traps: he_decode_timezone compresses its argument in place. A zone text with 8-bit bytes is
 * not written (there is no encoded-word writer to carry it yet). he_year_cache is read from the
 * clock once per process, under the header store's he_cache_mutex; he_set_year_routine replaces the clock read
 * (tests) and forgets the cached year.
 */
#ifndef ORVE_SYNTAX_DATETIME_H
#define ORVE_SYNTAX_DATETIME_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdint>

// One name of a sorted name table and the number it stands for.
struct he_short_text {
    int16_t offset;
    uint8_t length;
    char body[8]; // blank padded
};

constexpr int32_t HE_TZONE_COUNT = 143;
constexpr int32_t HE_MONTH_COUNT = 12;
// he_short_find's answer for a name that is not in the table.
constexpr int32_t HE_SHORT_NOT_FOUND = -10000;
// Range of a numeric zone, as a signed hhmm number.
constexpr int32_t HE_ZONE_NUMBER_MIN = -1200;
constexpr int32_t HE_ZONE_NUMBER_MAX = 1400;
// second and hundredths values that mean "not given".
constexpr uint16_t HE_NO_SECONDS = 61;
constexpr uint16_t HE_NO_HUNDREDTHS = 100;
// time_vector.valid values.
constexpr int32_t HE_VALID = 0;
constexpr int32_t HE_INVALID = -1;

ORVE_API extern const he_short_text he_tzone_text_labels[HE_TZONE_COUNT];
ORVE_API extern const he_short_text he_month_text_labels[HE_MONTH_COUNT];
ORVE_API extern const char he_daystrs[22];
ORVE_API extern const char he_monstrs[37];
// Month lengths: index 0 the December before, 1..12 January..December (February 28), 13 the
// January after.
ORVE_API extern const int32_t he_month_size[14];

ORVE_API int32_t he_short_strrank(const vstring *adr, const he_short_text *name);
ORVE_API int32_t he_short_find(const vstring *header_line, int32_t l1, int32_t u1,
                               const he_short_text *he_keywords_);

ORVE_API bool he_decode_timezone(vstring *zone_string, int32_t *minute_offset);
ORVE_API bool he_decode_datetime(const bigvstring *time_string, time_vector *time_structure);
ORVE_API bool he_encode_datetime(const time_vector *time_structure, bigvstring *time_string,
                                 bool four_digit_date, bool day_of_week, const vstring *charset8);

namespace orve {
// A zone written "-0000" says that the local offset is unknown (RFC 5322 3.3), which the
// minutes of a time_vector cannot tell from "+0000". The decoder tells it in *unknown_offset;
// the encoder writes a zone of 0 as "-0000" when unknown_offset is set. Otherwise these are
// he_decode_datetime and he_encode_datetime.
ORVE_API bool he_decode_datetime_zone(const bigvstring *time_string, time_vector *time_structure,
                                      bool *unknown_offset);
ORVE_API bool he_encode_datetime_zone(const time_vector *time_structure, bigvstring *time_string,
                                      bool four_digit_date, bool day_of_week, const vstring *charset8,
                                      bool unknown_offset);
} // namespace orve

ORVE_API int32_t he_fix_year(int32_t year);
// The routine that gives the current local year (or -1 when the clock cannot be read);
// nullptr restores the clock. Either way the cached year is read again on next use.
using he_year_routine = int32_t (*)();
ORVE_API void he_set_year_routine(he_year_routine routine);

ORVE_API bool he_get_timezone(int32_t local_index, int32_t *local_offset);
ORVE_API bool he_adjust_datetime(time_vector *time_structure, int32_t local_index);
ORVE_API void he_shift_datetime(time_vector *time_structure);
ORVE_API bool he_shift_local(time_vector *time_structure, int32_t local_index);

ORVE_API bool he_isleap(int32_t year);
ORVE_API int32_t he_doy(int32_t y, int32_t m, int32_t d);

// Number of days in month m (1..12) of year y.
int32_t he_days_in_month(int32_t y, int32_t m);

#endif
