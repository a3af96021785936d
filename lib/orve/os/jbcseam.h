/* jbcseam.h - the OS layer's road to the job-controller client and to the channel table.
 *
 * The queue cache (directory walk, updates) and the hold lists must reach two services that
 * live higher up the stack: the job-controller client (its add, get-with-host, delete,
 * reschedule, hold and release requests) and the configuration's channel lookup. Both are
 * registered here at start-up by their owners, so that the OS layer includes nothing above
 * itself.
 *
 * os_set_jbc_routines(table): copies the table (null restores the defaults). A routine left
 * null, or never registered, answers as an unreachable job controller: ORVE__NET, outputs
 * untouched.
 * os_set_channel_lookup_routine(routine): returns the previous one. Without a routine every
 * channel is unknown (null), so a hold list refuses every change with "no such channel".
 *
 * The routines have the argument lists of the client's own calls: texts as pointer and length
 * (a negative length: up to the NUL), times in seconds since the epoch, condition values of
 * <orve/qova_err.h> as results.
 */
#ifndef ORVE_OS_JBCSEAM_H
#define ORVE_OS_JBCSEAM_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

struct os_jbc_routines {
    int (*add)(const char *fullname, int fullnamelen, const char *host, int hostlen, int recipients,
               const char *owner, int ownerlen, int priority, int bytecount,
               os_system_time aftertime, os_system_time expiry, const char *afterstr);
    int (*get_with_host)(const char *chan, int chanlen, const char *hostname, int hostlen,
                         int *subdir, char *filename, int *filelen, int maxfilelen, char *fullname,
                         int *fulllen, int maxfulllen, int *queuetype, int *recipients, char *owner,
                         int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                         os_system_time *creation, os_system_time *last_try,
                         os_system_time *due_date, os_system_time *expiry);
    int (*delete_file)(const char *fullname, int fullnamelen);
    int (*reschedule)(const vstring *oldfile, const vstring *newfile, int recipient_count,
                      int priority, os_system_time due_date);
    int (*hold)(const char *chan, int chanlen);
    int (*release)(const char *chan, int chanlen);
};

// Looks a channel up by its 32-character blank-padded name; null when there is none.
using os_channel_lookup_routine = const void *(*)(const char *chancode);

ORVE_API void os_set_jbc_routines(const os_jbc_routines *table);
ORVE_API os_channel_lookup_routine os_set_channel_lookup_routine(os_channel_lookup_routine r);
// True when every job-controller routine, and the channel lookup, are registered.
ORVE_API bool os_jbc_routines_registered();
ORVE_API bool os_channel_lookup_registered();

// Calls through the registered routines (ORVE__NET when none is registered).
int os_jbc_add(const char *fullname, int fullnamelen, const char *host, int hostlen, int recipients,
               const char *owner, int ownerlen, int priority, int bytecount,
               os_system_time aftertime, os_system_time expiry, const char *afterstr);
int os_jbc_get_with_host(const char *chan, int chanlen, const char *hostname, int hostlen,
                         int *subdir, char *filename, int *filelen, int maxfilelen, char *fullname,
                         int *fulllen, int maxfulllen, int *queuetype, int *recipients, char *owner,
                         int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                         os_system_time *creation, os_system_time *last_try,
                         os_system_time *due_date, os_system_time *expiry);
int os_jbc_delete(const char *fullname, int fullnamelen);
int os_jbc_reschedule(const vstring *oldfile, const vstring *newfile, int recipient_count,
                      int priority, os_system_time due_date);
int os_jbc_hold(const char *chan, int chanlen);
int os_jbc_release(const char *chan, int chanlen);
// The channel lookup: null when unknown or when no routine is registered.
const void *os_lookup_channel(const char *chancode);

#endif
