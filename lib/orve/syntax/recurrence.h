/* recurrence.h - the recurrence rule record (every n units, a count or an end, a set of days).
 *
 * he_recurrence is stored inside channel records, and so inside the compiled configuration
 * image: 32-bit fields in declaration order, 152 bytes with the 72-byte time_vector of the OS
 * layer. time_vector.valid keeps the OS layer's convention: 0 valid, -1 not valid.
 * rset is a set of the numbers 0..511: bit (n % 32) of word n / 32.
 */
#ifndef ORVE_SYNTAX_RECURRENCE_H
#define ORVE_SYNTAX_RECURRENCE_H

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

#endif
