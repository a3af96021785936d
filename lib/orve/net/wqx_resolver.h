/* wqx_resolver.h - host lookups through the thread's own resolver state.
 *
 * Every thread keeps one resolver state (res_ninit once, again after the name server was
 * changed). Lookups go to the name servers of the system's resolver configuration, or, once
 * wqx_set_name_server named one, to that server only (tests point it at a loopback DNS
 * server on a port of their own).
 *
 *   wqx_set_name_server(ipv4, port)   sends every later lookup of every thread to that server
 *                                     (UDP, then TCP on truncation; one-second tries, two
 *                                     of them, as the server is near); null restores the
 *                                     system's configuration. 0, or -1 for a text that is no
 *                                     dotted IPv4 address (nothing changed).
 *   wqx_resolver_state()              the calling thread's state, initialised and pointed at
 *                                     the current server; null when res_ninit fails. For
 *                                     callers that make their own res_nsearch queries (MX).
 *   wqx_gethostbyname(name, err)      an IPv4 host record: a dotted address is answered
 *                                     without a query; otherwise res_nsearch for type A
 *                                     (CNAME chains followed, the official name is the owner
 *                                     of the A records). With the system's configuration a
 *                                     name the servers do not know is also looked up by the
 *                                     system (hosts file). The record and its storage belong
 *                                     to the thread until its next lookup. Null on failure
 *                                     with the resolver's error in *err (HOST_NOT_FOUND,
 *                                     NO_DATA, NO_RECOVERY, TRY_AGAIN; TRY_AGAIN when the
 *                                     lookup set none).
 *   wqx_gethostbyaddr(addr, len, type, err)
 *                                     the name of an IPv4 address (a PTR query), with the
 *                                     same record rules and errors; other types fail.
 *
 * Limits: WQX_HOST_ADDRESSES addresses and WQX_HOST_ALIASES aliases per record; an answer of
 * more than WQX_ANSWER_BYTES is cut by the resolver (it retries over TCP).
 * Traps: the record is per thread; copy what must outlive the thread's next lookup.
 */
#ifndef ORVE_NET_WQX_RESOLVER_H
#define ORVE_NET_WQX_RESOLVER_H

#include <orve/orve_api.h>

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <resolv.h>

// Largest DNS answer read for one query.
constexpr int WQX_ANSWER_BYTES = 65536;
// Addresses and aliases kept in one host record.
constexpr int WQX_HOST_ADDRESSES = 32;
constexpr int WQX_HOST_ALIASES = 8;

ORVE_API int wqx_set_name_server(const char *ipv4, uint16_t port);
ORVE_API res_state wqx_resolver_state();
ORVE_API struct hostent *wqx_gethostbyname(const char *name, int *res_errno);
ORVE_API struct hostent *wqx_gethostbyaddr(const void *addr, socklen_t len, int type,
                                           int *res_errno);

#endif
