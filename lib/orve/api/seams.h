/* seams.h - the table of every routine slot that one area of the library leaves for another to
 * fill, or that a test may replace.
 *
 * A lower area that must call up the stack keeps a routine pointer (a start-up slot of
 * config/startup.h, or a set call of its own); the higher area puts its routine there from a
 * load-time registration in its own folder. Each entry of the table names one such slot and
 * says how it is filled:
 *   mm_seam_registered    the owning area registers the real routine while the library loads;
 *                         `registered` tells whether it is in place (false: the slot still
 *                         holds its default, which does not do the job);
 *   mm_seam_default_real  the default already is the real routine; the set call exists only so
 *                         that tests can put another in its place (and restore it);
 *   mm_seam_caller        the program that uses the library supplies the routine (its handler,
 *                         its privilege calls); without one the library's own behaviour holds.
 *
 * mm_seams(count) returns the table and its number of entries. After mm_init every entry
 * marked mm_seam_registered answers true (tests/api/seams_test.cpp walks the table).
 */
#ifndef ORVE_API_SEAMS_H
#define ORVE_API_SEAMS_H

#include <orve/orve_api.h>

#include <cstdint>

enum mm_seam_verdict : int32_t { mm_seam_registered = 1, mm_seam_default_real = 2, mm_seam_caller = 3 };

struct mm_seam {
    const char *name;      // the set call or start-up slot
    mm_seam_verdict verdict;
    const char *filled_by; // the area that registers it, or what the default is
    bool (*registered)();  // mm_seam_registered only; nil otherwise
};

ORVE_API const mm_seam *mm_seams(int32_t *count);

#endif
