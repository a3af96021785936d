/* iso8601.h - ISO 8601 basic date-times and periods, date arithmetic, recurrence rules.
 *
 * Texts:
 *   date-time   YYYYMMDDTHHMMSS[Z] or YYYYMMDDHHMMSS[Z]; written always in UTC with 'T' and
 *               'Z' (20041231T235959Z). Without 'Z' a text is local to the zone local_index.
 *   period      P[nY][nM][nD|nW][T[nH][nM][nS]] read into a time_vector holding amounts
 *               (hours past 23, minutes and seconds past 59 carry upwards); written without
 *               weeks, PT0S for a zero duration.
 *   recurrence  see recurrence.h (the rule record and its three operations).
 *
 * Functions:
 *   he_encode_iso_8601(st, it)           appends it, moved to UTC; false and st as on entry
 *                                        for a field out of range.
 *   he_decode_iso_8601(t, st, i)         false on a malformed text; st's blanks compressed.
 *   he_encode_iso_8601p(st, t)           replaces st by the period t.
 *   he_decode_iso_8601p(t, st)           false on a malformed period; st's blanks compressed.
 *   he_offset_datetime(t, o)             t + o (both valid); months past their end run on
 *                                        (31 January + P1M is 2 or 3 March).
 *   he_compare_datetime(a, b)            -1, 0, 1 on the clock fields; zones are not read.
 * Validity: time_vector.valid 0 valid, -1 not valid (HE_VALID, HE_INVALID).
 *
 * Limits: period amounts fit the 16-bit fields (a day count that reaches 65536 fails); dates
 * lie in years 1..9999; he_offset_datetime marks t not valid instead of storing a year outside
 * that range. Nothing here allocates.
 */
#ifndef ORVE_SYNTAX_ISO8601_H
#define ORVE_SYNTAX_ISO8601_H

#include "syntax/datetime.h"
#include "syntax/recurrence.h"

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

ORVE_API bool he_encode_iso_8601(vstring *st, const time_vector *it);
ORVE_API bool he_decode_iso_8601(time_vector *t_, vstring *st_, int32_t local_index);
ORVE_API void he_encode_iso_8601p(vstring *st, const time_vector *t);
ORVE_API bool he_decode_iso_8601p(time_vector *t_, vstring *st);
ORVE_API void he_offset_datetime(time_vector *t, const time_vector *o);
ORVE_API int32_t he_compare_datetime(const time_vector *a, const time_vector *b);

#endif
