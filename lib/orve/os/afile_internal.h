/* afile_internal.h - what the two halves of the locked-file layer share: the process's debug
 * bits and free-list mutex, the failure and trace lines, the fatal stop for programming
 * errors, the set-lock request, and the system open with the AF flags.
 */
#ifndef ORVE_OS_AFILE_INTERNAL_H
#define ORVE_OS_AFILE_INTERNAL_H

#include "os/afile.h"

#include <atomic>
#include <pthread.h>

namespace orve {

// Module name in failure lines.
constexpr const char AF_MODULE_NAME[] = "afile_unix";

extern std::atomic<int> afile_debug;
extern pthread_mutex_t afile_mutex;

// "afile_unix(LINE): OP NAME failed" with the errno text, when debug bit 1 is set.
void af_fail(int debug, int line, const char *op, const char *name);
// "WORD 'NAME'", when debug bit 2 is set.
void af_trace(int debug, const char *word, const char *name);
// Stops the process through the fatal-error path: a programming error of the caller.
[[noreturn]] void af_fatal(const char *what);
// One whole-file set-lock request (F_RDLCK, F_WRLCK or F_UNLCK), retried after EINTR.
int af_setlock(int fd, short type, bool wait);
// The system open with access, open flags and mode from the AF flags; AF_MKPATH creates the
// missing directories. The descriptor, or -1 with errno.
int afile_priv_open(const char *name, int flags, int debug);
// Unmaps and closes a record's file (through the table for a shared record).
int afile_close_record(AFILE *af);

} // namespace orve

#endif
