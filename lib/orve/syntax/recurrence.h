/* recurrence.h - the recurrence rule record (every n units, a count or an end, a set of days).
 *
 * he_recurrence is stored inside channel records, and so inside the compiled configuration
 * image: 32-bit fields in declaration order, 152 bytes with the 72-byte time_vector of the OS
 * layer. time_vector.valid keeps the OS layer's convention: 0 valid, -1 not valid.
 * rset is a set of the numbers 0..511: bit (n % 32) of word n / 32. Weekly rules keep the
 * days Monday..Sunday as 0..6 and 7 as the mark that days were given; yearly rules keep day
 * numbers 1..365 or months 1..12 and 0 as the mark that a list was given.
 *
 * Functions (iso8601.cpp):
 *   he_decode_recurrence(r, text, local_index)  "W1 MO WE #10", "D2 #0", "YM1 1 7 20051231T000000Z"
 *                                               into r; false with rtype he_recur_never.
 *   he_encode_recurrence(text, r)               appends the rule; false and text as on entry
 *                                               for a rule of type never or an unwritable end.
 *   he_next_occurrence(r, base, after, out)     first occurrence after `after`, counted from
 *                                               `base`; false when the count or end is passed,
 *                                               or when the rule cannot recur (interval below
 *                                               1, a day list that names no day). May add the
 *                                               base's day to r's set.
 */
#ifndef ORVE_SYNTAX_RECURRENCE_H
#define ORVE_SYNTAX_RECURRENCE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstddef>
#include <cstdint>

enum he_recurrence_termtypes : int32_t {
    he_recur_term_none = 0,
    he_recur_term_count = 1,
    he_recur_term_until = 2,
};

enum he_recurrence_types : int32_t {
    he_recur_never = 0,
    he_recur_minutely = 1,
    he_recur_hourly = 2,
    he_recur_daily = 3,
    he_recur_weekly = 4,
    he_recur_monthly = 5,
    he_recur_yearly = 6,
};

struct he_recurrence_termination {
    he_recurrence_termtypes ttype;
    union {
        int32_t tcount;
        time_vector tuntil;
    };
};

struct he_recurrence_set {
    uint32_t bits[16];
};

struct he_recurrence {
    int32_t rinterval;
    he_recurrence_termination rtermination;
    he_recurrence_set rset;
    he_recurrence_types rtype;
    int32_t rday;
};

static_assert(sizeof(time_vector) == 72, "time_vector layout");
static_assert(sizeof(he_recurrence_termination) == 76, "he_recurrence_termination layout");
static_assert(sizeof(he_recurrence) == 152 && offsetof(he_recurrence, rset) == 80 &&
                  offsetof(he_recurrence, rtype) == 144,
              "he_recurrence layout");

constexpr int32_t HE_RECUR_SET_MAX = 511;
constexpr int32_t HE_RECUR_WEEK_MARK = 7;
constexpr int32_t HE_RECUR_YEAR_MARK = 0;

inline bool he_recur_has(const he_recurrence_set &s, int32_t n) {
    return n >= 0 && n <= HE_RECUR_SET_MAX && ((s.bits[n / 32] >> (n % 32)) & 1u) != 0;
}
inline void he_recur_add(he_recurrence_set &s, int32_t n) {
    if (n >= 0 && n <= HE_RECUR_SET_MAX) s.bits[n / 32] |= 1u << (n % 32);
}
inline void he_recur_remove(he_recurrence_set &s, int32_t n) {
    if (n >= 0 && n <= HE_RECUR_SET_MAX) s.bits[n / 32] &= ~(1u << (n % 32));
}

ORVE_API bool he_decode_recurrence(he_recurrence *r_, const vstring *ist, int32_t local_index);
ORVE_API bool he_encode_recurrence(vstring *st_, const he_recurrence *r_);
ORVE_API bool he_next_occurrence(he_recurrence *r, const time_vector *ib, const time_vector *iss,
                                 time_vector *o);

#endif
