/* p_thread.h - the platform's thread and process wrappers that the OS layer calls.
 *
 *   p_thread_self_id_np  a number that tells the threads of the process apart: the kernel's
 *                        thread id (equal to the process id on the main thread).
 *   runuser_coresafe     called once after a permanent change of identity; returns 0. It
 *                        deliberately leaves the process not dumpable (the kernel clears the
 *                        dumpable flag when the identity changes): memory read with root's
 *                        rights must not end up in a core file that the new user can read.
 *   p_thread_lock_global_np / p_thread_unlock_global_np
 *                        one process-wide lock for the rare once-per-process set-ups that run
 *                        before the caller's mutex hooks exist (a real pthread mutex, always).
 */
#ifndef ORVE_PLATFORM_P_THREAD_H
#define ORVE_PLATFORM_P_THREAD_H

#include <orve/orve_api.h>

ORVE_BEGIN_C
ORVE_API int p_thread_self_id_np(void);
ORVE_API int runuser_coresafe(void);
ORVE_API void p_thread_lock_global_np(void);
ORVE_API void p_thread_unlock_global_np(void);
ORVE_END_C

#endif
