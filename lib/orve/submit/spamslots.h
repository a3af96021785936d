/* spamslots.h - bringing a spam-filter slot into use for a message, its failure texts, the
 * end of the libraries at library shutdown, and milter connections.
 *
 *   mm_activate_spamfilter(context, s)  true when slot s is in use and healthy for this
 *       message. The slot's library is loaded and started once per process under
 *       mm_spamfilter_mutex (tested before and after locking); per message a handle is made and
 *       fed the connection address, the return address and the authenticated sender.
 *       A settled slot (mm_spamfilter_ok length non-zero) answers at once without a call.
 *   mm_set_spamfilter_error(s, message, e, text, out)  the failure text of library error e:
 *       the library's own text when it gives one, else `text` with location and type suffixes;
 *       an operator message "SPAMFILTER<s>, <text>" when |SPAMFILTER<s+1>_OPTIONAL| > 1.
 *   mm_spamfilter_end()  frees the system handles of the started libraries (library end).
 *   mm_activate_milter(context, mname)  a TCP connection to "host[:port]" (port 2022 by
 *       default, 30-second time-out) pushed on the context's mm_milter list; false on failure.
 *   mm_close_milters(context)  closes and frees every milter connection of a context.
 *
 * Limits: MM_SPAMFILTER_HEADS recipient bucket heads per slot.
 */
#ifndef ORVE_SUBMIT_SPAMSLOTS_H
#define ORVE_SUBMIT_SPAMSLOTS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "submit/spamfilter.h"

// Bucket heads of a slot's table of registered recipients (indexed by hash - 1).
constexpr int32_t MM_SPAMFILTER_HEADS = 1024;
constexpr int32_t MM_MILTER_PORT = 2022;
constexpr int32_t MM_MILTER_TIMEOUT = 30;
constexpr int32_t MM_MILTER_DATA = 4096;

struct mm_milter_record {
    int msock;
    mm_milter_record *link;
    int32_t length;
    char command;
    char data[MM_MILTER_DATA];
};

ORVE_API extern bmi_handle mm_spamfilter_system[MM_SPAMFILTER_SLOTS];
ORVE_API extern OS_MUTEX mm_spamfilter_mutex;

ORVE_API bool mm_activate_spamfilter(mm_context *context, int32_t s);
ORVE_API void mm_set_spamfilter_error(int32_t s, bmi_handle message, bmi_error e, const char *text,
                                      vstring *out);
ORVE_API void mm_spamfilter_end();
// Creates mm_spamfilter_mutex (library start, before threads activate slots).
ORVE_API void mm_init_spamfilter_mutex();
ORVE_API bool mm_activate_milter(mm_context *context, const char *mname);
ORVE_API void mm_close_milters(mm_context *context);

#endif
