/* gethnamaddr.h - host lookup by name and by address through the switch order.
 *
 *   yzk_gethostbyname(name)            walks the hosts sources of the switch table
 *   yzk_gethostbyaddr(addr, len, type) (net/getsvc.h): "files" answers from the hosts table
 *                                      (net/getht.h), "dns" asks the thread's resolver
 *                                      (net/wqx_resolver.h); each entry's action bits decide
 *                                      whether the walk ends. Null when no source answers,
 *                                      the reason in the thread's h_errno (not set on
 *                                      success; the last failing step's code, else the
 *                                      caller's preset).
 *   yzk_set_h_errno(e), yzk_get_h_errno()  the thread's code: HOST_NOT_FOUND, TRY_AGAIN,
 *                                      NO_RECOVERY, NO_DATA.
 *   yzk__sethtent(f), yzk__gethtent(), yzk__gethtbyname(name), yzk__gethtbyaddr(...)
 *                                      a plain sequential scan of the hosts file (exported;
 *                                      the lookups do not use it).
 *   getanswer(answer, anslen, iquery)  one DNS answer into the thread's host record
 *                                      (iquery: a PTR answer of an address query).
 *
 * "dns" is IPv4 only: type A for names, in-addr.arpa PTR for addresses; an address of another
 * family or length ends the walk at the dns step. A name of digits and dots that does not end
 * in a dot is an address literal, answered without a query (h_name is the caller's pointer).
 * A failed search selects NOTFOUND when the resolver says HOST_NOT_FOUND, UNAVAIL when no
 * server answered (errno ECONNREFUSED or ETIMEDOUT), TRYAGAIN otherwise.
 * Limits: HOST_MAXADDRS addresses, HOST_MAXALIASES aliases, names and addresses of one answer
 * in HOST_BUFFER bytes, answers of HOST_ANSWER bytes.
 * Traps: a dns result is the thread's record, overwritten by its next lookup.
 */
#ifndef ORVE_NET_GETHNAMADDR_H
#define ORVE_NET_GETHNAMADDR_H

#include <orve/orve_api.h>

#include <cstdio>
#include <netdb.h>

constexpr int HOST_MAXADDRS = 35;
constexpr int HOST_MAXALIASES = 34;
constexpr int HOST_BUFFER = 1025;
constexpr int HOST_ANSWER = 1024;
constexpr int HOST_LINE_MAX = 1023;

// Each thread's host-lookup storage. (The error code is `h_errno_value`: h_errno is a macro.)
struct _res_thread_state {
    int h_errno_value;
    hostent host;
    char *h_addr_ptrs[HOST_MAXADDRS + 1];
    char *host_aliases[HOST_MAXALIASES + 1];
    char hostbuf[HOST_BUFFER];
    unsigned char host_addr[4];
    FILE *hostf;
    char hostaddr[HOST_MAXADDRS];
    char *host_addrs[2];
    int stayopen;
};

ORVE_API struct hostent *yzk_gethostbyname(const char *name);
ORVE_API struct hostent *yzk_gethostbyaddr(const char *addr, int len, int type);
ORVE_API void yzk_set_h_errno(int err);
ORVE_API int yzk_get_h_errno();
ORVE_API void yzk__sethtent(int f);
ORVE_API struct hostent *yzk__gethtent();
ORVE_API struct hostent *yzk__gethtbyname(const char *name);
ORVE_API struct hostent *yzk__gethtbyaddr(const char *addr, int len, int type);

// The calling thread's record (made on first use).
_res_thread_state *yzk_thread_state();
hostent *getanswer(const unsigned char *answer, int anslen, bool iquery);

#endif
