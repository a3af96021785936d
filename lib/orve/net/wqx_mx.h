/* wqx_mx.h - the MX lookup of a mail domain and the first text of a TXT record.
 *
 *   wqx_getmxrr(host, mxhosts, maxmx, localhost, maxlocalhost, hostbuf, maxhostbuf,
 *               res_errno, domain_mx, debug_mx)
 *       the hosts to which mail for `host` goes, in rising preference, their names in hostbuf
 *       (mxhosts[i] point into it). Results: count >= 1; -1 TRY_AGAIN (temporary) or NO_DATA
 *       (mode 3: no MX records); -2 NO_RECOVERY; -3 HOST_NOT_FOUND (mode 3: no such domain);
 *       the code goes to *res_errno.
 *       Modes: 0 or less: no lookup, the host itself; 1: by preference, local hosts and all
 *       not better than the best local host cut, the host itself when nothing is left; 2 and
 *       above 3: as 1 with equal preferences shuffled; 3: as 2 without the local-host cut and
 *       without falling back to the host itself.
 *   wqx_gettxt(host, txtbuf, txtbufsiz)  0 with the first character-string of the first TXT
 *       record (bytes outside 32..126 as blanks), else a resolver error code or -1.
 *   wqx_domain_mx(i), wqx_debug_mx(i)  set os_domain_mx and os_debug_mx.
 *   wqx_set_local_host_routine(r)  the check that a name means this system: the submission
 *       area registers mm_is_local_host at load (nil: no name is local); returns the routine in
 *       use before, so that a test can put it back.
 *
 * Queries go through the calling thread's resolver state (net/wqx_resolver.h). At most six
 * CNAMEs are followed in one call. Names longer than the room left in hostbuf end the walk.
 * Diagnostics (debug_mx nonzero) go to the calling thread's output through wqx_write_message.
 */
#ifndef ORVE_NET_WQX_MX_H
#define ORVE_NET_WQX_MX_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

constexpr int WQX_MAX_MX = 1024;
constexpr int WQX_MAX_CNAMES = 6;
constexpr int WQX_MX_STRICT = 3;

ORVE_API extern int os_domain_mx;
ORVE_API extern int os_debug_mx;

using wqx_local_host_routine = bool (*)(const vstring *name);
ORVE_API wqx_local_host_routine wqx_set_local_host_routine(wqx_local_host_routine routine);
ORVE_API bool wqx_local_host_routine_registered();

ORVE_API int wqx_getmxrr(const char *host, char **mxhosts, int maxmx, char **localhost,
                         int maxlocalhost, char *hostbuf, int maxhostbuf, int *res_errno,
                         int domain_mx, int debug_mx);
ORVE_API int wqx_gettxt(const char *host, char *txtbuf, int txtbufsiz);
ORVE_API void wqx_domain_mx(int i);
ORVE_API void wqx_debug_mx(int i);

#endif
