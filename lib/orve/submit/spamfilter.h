/* spamfilter.h - the entry points of a spam-filter client library, one table per slot.
 *
 * Up to MM_SPAMFILTER_SLOTS libraries; the loader (envelope start) resolves the
 * MM_SPAMFILTER_NAMES names into the MM_SPAMFILTER_ENTRIES entries of the slot's table (the
 * older verdict-string call fills the same entry as the newer one when the library has it).
 * Handles are opaque; an error value e is a failure when the library's error_is_fatal(e) is 1.
 * A slot is active while mm_spamfilter_ok[slot] has a negative length; a positive length holds
 * the text of its last failure.
 *
 * mm_spamfilter_accumulate hands one stored line (content + CR LF) to every active slot's
 * header or body call and records failures; the caller's two bytes after the line are kept.
 */
#ifndef ORVE_SUBMIT_SPAMFILTER_H
#define ORVE_SUBMIT_SPAMFILTER_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"

using bmi_handle = void *;
using bmi_error = void *;

struct mm_spamfilter_routines {
    bmi_error (*bmiEndHeaders)(bmi_handle m);
    int (*bmiErrorIsFatal)(bmi_error e);
    void (*bmiFreeMessage)(bmi_handle m);
    bmi_error (*bmiVerdictError)(bmi_handle v);
    void (*bmiOptinFree)(bmi_handle o);
    void (*bmiFreeSystem)(bmi_handle system);
    bmi_error (*bmiInitSystem)(const char *version, const char *config_file, bmi_handle *system);
    bmi_error (*bmiInitMessage)(bmi_handle system, bmi_handle *m);
    bmi_error (*bmiProcessFROM)(const char *from, bmi_handle m);
    bmi_error (*bmiProcessAUTH)(const char *auth, bmi_handle none, bmi_handle m);
    bmi_error (*bmiCreateStrFromError)(bmi_handle m, bmi_error e, char **s);
    int (*bmiErrorGetLocation)(bmi_error e);
    int (*bmiErrorGetType)(bmi_error e);
    bmi_error (*bmiProcessConnection)(const char *remote, bmi_handle m);
    bmi_error (*bmiOptinInit)(bmi_handle *o);
    bmi_error (*bmiOptinClear)(bmi_handle o);
    bmi_error (*bmiOptinMset)(bmi_handle o, const char *list, char separator);
    bmi_error (*bmiAccumulateTO)(const char *address, bmi_handle o, bmi_handle m);
    bmi_error (*bmiEndTO)(bmi_handle m);
    bmi_error (*bmiAccumulateHeaders)(const char *line, int length, bmi_handle m);
    bmi_error (*bmiAccumulateBody)(const char *line, int length, bmi_handle m);
    bmi_error (*bmiEndBody)(bmi_handle m);
    bmi_error (*bmiEndMessage)(bmi_handle m);
    bmi_error (*bmiAccessFirstVerdict)(bmi_handle m, bmi_handle *v);
    bmi_error (*bmiAccessNextVerdict)(bmi_handle m, bmi_handle v, bmi_handle *next);
    int (*bmiVerdictDestinationIsDefault)(bmi_handle v);
    const char *(*bmiVerdictAccessDestination)(bmi_handle v);
    bmi_handle (*bmiVerdictAccessFirstRecipient)(bmi_handle v);
    bmi_handle (*bmiVerdictAccessNextRecipient)(bmi_handle v, bmi_handle r);
    const char *(*bmiRecipientAccessAddress)(bmi_handle r);
    bmi_error (*bmiCreateStrFromVerdict)(bmi_handle v, char **s);
    void (*bmiFreeStr)(char *s);
};

constexpr int32_t MM_SPAMFILTER_ENTRIES = 32;
constexpr int32_t MM_SPAMFILTER_NAMES = 33;
static_assert(sizeof(mm_spamfilter_routines) == MM_SPAMFILTER_ENTRIES * sizeof(void *),
              "one entry per resolved name");

// Names the loader resolves, in table order; the older verdict-string call comes before the
// newer one that shares its entry.
ORVE_API extern const char *const mm_spamfilter_names[MM_SPAMFILTER_NAMES];
// Entry-point tables of the four slots (filled by the loader; nil entries are never called).
ORVE_API extern mm_spamfilter_routines mm_spamfilter_table[MM_SPAMFILTER_SLOTS];

// Records a failing slot: its text in mm_spamfilter_ok (the slot is no longer active) and,
// unless the slot is optional, a pending error.
ORVE_API void mm_set_spamfilter_error(mm_context *context, int32_t slot, const char *text);

// Hands a line of n content bytes (line[n], line[n + 1] must exist) to the active slots.
void mm_spamfilter_accumulate(mm_context *context, char *line, int32_t n, bool header);

#endif
