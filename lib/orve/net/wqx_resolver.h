/* wqx_resolver.h - the thread's resolver state, the name servers, and the transport's host
 * lookups.
 *
 * Every thread keeps one resolver state (res_ninit once, again after the name servers were
 * changed). Lookups go to the name servers of the system's resolver configuration, or to the
 * process-wide list that wqx_res_set_nameservers or wqx_set_name_server filled.
 *
 *   wqx_set_name_server(ipv4, port)   one server (with its port) for every later lookup of
 *                                     every thread, names taken as given (no search list),
 *                                     one-second tries, two of them: the seam that points
 *                                     the library at a loopback test server. Null restores
 *                                     the system's configuration. 0, or -1 for a text that is
 *                                     no dotted IPv4 address (nothing changed).
 *   wqx_resolver_state()              the calling thread's state, initialised and pointed at
 *                                     the current servers; null when res_ninit fails.
 *   wqx_res_init()                    the thread's state made afresh; 0, or -1 when
 *                                     res_ninit fails. glibc has no debug-output hook: the
 *                                     resolver's own debugging is only its RES_DEBUG option.
 *   wqx_res_set_nameservers(list)     the first WQX_MAX_NAMESERVERS IPv4 addresses of `list`
 *                                     (separated by blanks, tabs, commas; other words
 *                                     skipped), port 53, for every thread; their number. 0
 *                                     leaves the servers as they were.
 *   wqx_gethostbyname(name, err)      the host record of `name` by the switch order
 *                                     (net/gethnamaddr.h), or null with the thread's
 *                                     resolver error in *err (TRY_AGAIN when no step set one).
 *   wqx_gethostbyaddr(addr, len, type, err)
 *                                     the same for an address.
 *
 * Traps: a record belongs to the thread (or the hosts table); copy what must outlive the
 * thread's next lookup.
 */
#ifndef ORVE_NET_WQX_RESOLVER_H
#define ORVE_NET_WQX_RESOLVER_H

#include <orve/orve_api.h>

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <resolv.h>

// Largest DNS answer read for one MX or TXT query.
constexpr int WQX_ANSWER_BYTES = 65536;
// Name servers a list may name.
constexpr int WQX_MAX_NAMESERVERS = 3;

ORVE_API int wqx_set_name_server(const char *ipv4, uint16_t port);
ORVE_API res_state wqx_resolver_state();
ORVE_API int wqx_res_init();
ORVE_API int wqx_res_set_nameservers(const char *list);
ORVE_API struct hostent *wqx_gethostbyname(const char *name, int *res_errno);
ORVE_API struct hostent *wqx_gethostbyaddr(const void *addr, socklen_t len, int type,
                                           int *res_errno);

#endif
