/* privileges.h - switching the process between its real user and the MTA user.
 *
 * State: os_environment.process_privileges (the privileged identity, normally the MTA user's
 * uid), os_environment.privileges_initialized (0 until the first os_init_privileges or
 * os_run_as_root, then 1), os_environment.quota_only (the last argument of
 * os_enable_privileges), and the caller's enable and disable routines, which replace the
 * identity switch when installed (neither null nor all ones).
 *
 * Functions and results:
 *   os_seteuid              sets the effective uid, up to 5 attempts one second apart with a
 *                           diagnostic line per retry; stops at once on success or EPERM.
 *                           Returns 0 or -1 (the last attempt). A null msg or user is empty.
 *   os_become_qova          makes the effective uid the MTA user's (via root when the process
 *                           may become root); with `permanent` the real and saved ids too, the
 *                           supplementary groups are reduced to the MTA group, and there is no
 *                           way back. 1 when the effective uid is then the MTA user's, else 0.
 *   os_init_privileges      initialises once (effective MTA user, remembered as the privileged
 *                           identity); with `reset` it disables at once. exquota is unused.
 *   os_run_as_root          initialises once with root as the effective identity and the real
 *                           user as the disabled state.
 *   os_enable_privileges    1 when the effective uid is the privileged identity afterwards (or
 *                           nothing was to be done), else 0.
 *   os_disable_privileges   effective uid back to the real user, or to the privileged identity
 *                           when the real user is root: a process started by root never falls
 *                           back to root.
 *   os_original_privileges  effective uid back to the real user.
 *   os_change_group_name    remembers the effective gid in *org_egid, then switches to the
 *                           group named (through the tailor file) by new_group; 1 when the
 *                           switch took, 0 for a missing group or a refused switch.
 *   os_restore_group_name   effective gid back.
 *
 * Traps: identities belong to the whole process. Enabling and disabling from several threads
 * at once changes the identity under the other threads' feet; callers bracket short operations
 * and never overlap brackets across threads. The state is not locked.
 */
#ifndef ORVE_OS_PRIVILEGES_H
#define ORVE_OS_PRIVILEGES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <sys/types.h>

typedef void (*os_privilege_routine)(void);

// Attempts of os_seteuid.
constexpr int OS_SETEUID_ATTEMPTS = 5;

ORVE_API int os_seteuid(uid_t uid, const char *msg, const char *user);
ORVE_API int os_become_qova(int permanent);
ORVE_API void os_init_privileges(int reset, int exquota);
ORVE_API void os_run_as_root(void);
ORVE_API int os_enable_privileges(int quota_only);
ORVE_API void os_disable_privileges(void);
ORVE_API void os_original_privileges(void);
ORVE_API void os_set_user_privileges(os_privilege_routine enable, os_privilege_routine disable);
ORVE_API int os_change_group_name(int permanent, gid_t *org_egid, const vstring *new_group);
ORVE_API void os_restore_group_name(gid_t org_egid);

#endif
