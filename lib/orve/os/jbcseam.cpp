/* jbcseam.cpp - registered routines of the job-controller client and the channel lookup.
 *
 * Holds one routine table and one lookup pointer, process-wide. They are written at start-up
 * (before any thread walks a queue) and read on every call without a lock. An unregistered
 * routine answers ORVE__NET, the answer of a job controller that cannot be reached.
 */
#include "os/jbcseam.h"

#include <orve/qova_err.h>

namespace {

os_jbc_routines jbc_table{};
os_channel_lookup_routine channel_lookup = nullptr;

} // namespace

void os_set_jbc_routines(const os_jbc_routines *table) {
    jbc_table = table != nullptr ? *table : os_jbc_routines{};
}

os_channel_lookup_routine os_set_channel_lookup_routine(os_channel_lookup_routine r) {
    os_channel_lookup_routine old = channel_lookup;
    channel_lookup = r;
    return old;
}

bool os_jbc_routines_registered() {
    const os_jbc_routines &t = jbc_table;
    return t.add != nullptr && t.get_with_host != nullptr && t.delete_file != nullptr && t.reschedule != nullptr &&
           t.hold != nullptr && t.release != nullptr;
}

bool os_channel_lookup_registered() { return channel_lookup != nullptr; }

int os_jbc_add(const char *fullname, int fullnamelen, const char *host, int hostlen, int recipients,
               const char *owner, int ownerlen, int priority, int bytecount,
               os_system_time aftertime, os_system_time expiry, const char *afterstr) {
    if (jbc_table.add == nullptr) return ORVE__NET;
    return jbc_table.add(fullname, fullnamelen, host, hostlen, recipients, owner, ownerlen,
                         priority, bytecount, aftertime, expiry, afterstr);
}

int os_jbc_get_with_host(const char *chan, int chanlen, const char *hostname, int hostlen,
                         int *subdir, char *filename, int *filelen, int maxfilelen, char *fullname,
                         int *fulllen, int maxfulllen, int *queuetype, int *recipients, char *owner,
                         int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                         os_system_time *creation, os_system_time *last_try,
                         os_system_time *due_date, os_system_time *expiry) {
    if (jbc_table.get_with_host == nullptr) return ORVE__NET;
    return jbc_table.get_with_host(chan, chanlen, hostname, hostlen, subdir, filename, filelen,
                                   maxfilelen, fullname, fulllen, maxfulllen, queuetype, recipients,
                                   owner, ownerlen, maxownerlen, priority, bytecount, creation,
                                   last_try, due_date, expiry);
}

int os_jbc_delete(const char *fullname, int fullnamelen) {
    if (jbc_table.delete_file == nullptr) return ORVE__NET;
    return jbc_table.delete_file(fullname, fullnamelen);
}

int os_jbc_reschedule(const vstring *oldfile, const vstring *newfile, int recipient_count,
                      int priority, os_system_time due_date) {
    if (jbc_table.reschedule == nullptr) return ORVE__NET;
    return jbc_table.reschedule(oldfile, newfile, recipient_count, priority, due_date);
}

int os_jbc_hold(const char *chan, int chanlen) {
    if (jbc_table.hold == nullptr) return ORVE__NET;
    return jbc_table.hold(chan, chanlen);
}

int os_jbc_release(const char *chan, int chanlen) {
    if (jbc_table.release == nullptr) return ORVE__NET;
    return jbc_table.release(chan, chanlen);
}

const void *os_lookup_channel(const char *chancode) {
    return channel_lookup != nullptr ? channel_lookup(chancode) : nullptr;
}
