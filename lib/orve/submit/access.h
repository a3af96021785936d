/* access.h - pieces shared by the access mappings of envelope start and of recipients: flag
 * tests in either case, the running element cursor of a mapping result, the integer of an
 * element, operator messages, the capture-stack and spam adjustments, whether a mapping
 * exists, and the return address that a probe takes.
 */
#ifndef ORVE_SUBMIT_ACCESS_H
#define ORVE_SUBMIT_ACCESS_H

#include <orve/orve_types.h>

#include "config/context.h"
#include "config/master.h"

namespace orve::access {

// Whether `letter` is in the flags, upper or lower case.
bool has(const mm_char_set &f, char letter);

// Consumes the "|"-separated elements of a mapping result in order, whether or not they exist.
struct elements {
    const vstring &text;
    int32_t next = 0;
    bool take(vstring *out);
};

bool integer_of(const vstring &v, int32_t *value);
void send_operator(const vstring &text);
// Pushes each ","-separated address of `list` on the front of the arguments' capture stack
// (nodes chained on mm_last_main for release); the trace is written with `indent` blanks.
void push_capture(mm_context *c, mm_alias_arguments *a, const vstring &list, int32_t indent,
                  const char *trace);
// Adds the number in an element (clamped to +-10000) to the spam level and the element to the
// spam text; nothing without a number.
void adjust_spam(mm_context *c, const vstring &v);
// A handle whose mapping is in the mapping file.
bool mapping_present(int32_t handle);
// The return address of a probe whose bit is `bit` in USE_ORIG_RETURN / USE_CANONICAL_RETURN.
const vstring *probe_return_address(const mm_context *c, int32_t bit);

} // namespace orve::access

#endif
