/* ldpool.h - a pool of bound LDAP connections shared by every thread of the process.
 *
 * The pool holds up to `max` connections to one server (text host with port, or an ldap://,
 * ldaps:// or ldapi:// URL in place of the host), each bound with the pool's DN and
 * password. A request takes a free connection, opening one while fewer than `max` exist and
 * waiting for one otherwise; a connection that the server dropped (server down, connect
 * error) is closed and the request runs once more on a fresh one, so the pool outlives a
 * server restart.
 *
 *   LdPoolCtx_New(binddn, bindpw, host, basedn, certpath, port, initial, max, sizelimit,
 *                 timeout, hop_limit, a, b, c, &pool)
 *       opens `initial` connections (at least one, so that a wrong password fails here) and
 *       returns 0 with the handle in *pool, or an LDAP result code (49: bad credentials) with
 *       *pool null. A server that cannot be reached (down, connect error, time-out) leaves
 *       the pool empty but made: its connections open when requests come. `max` below 1 means 1;
 *       sizelimit, timeout (seconds) and hop_limit of 0 or below mean no limit. basedn is the
 *       base of URLs that name none; certpath, a, b and c are accepted and not used.
 *   LdPoolCtx_Free(pool)                   closes every connection; no request may run.
 *   LdPool_URL_Search_ST(pool, url, 0, timeout, &result)
 *       one synchronous search of an LDAP URL (its host part is ignored: the pool's server
 *       answers); 0 with the whole result chain (free it with ldap_msgfree), else the LDAP
 *       result code (32: no such object) and a null result.
 *   LdPool_URL_Search(pool, url, 0, &op) / LdPool_Result(op, 0, timeout, &result, &err)
 *       an asynchronous search: the operation keeps its connection until LdPool_DeleteOp.
 *       LdPool_Result gives one message at a time; its return value is the message type
 *       (100 entry, 101 end of the search, 0 time-out, -1 failure) and *err the LDAP code
 *       (the search's result code with the final message).
 *   LdPool_First_Entry, LdPool_Next_Entry, LdPool_First_Attribute, LdPool_Next_Attribute,
 *   LdPool_Get_Values, LdPool_Get_DN, LdPool_Count_Entries
 *       walk a result: 0 and the out-value, or LDAP_NO_RESULTS_RETURNED (0x5E) with a null
 *       out-value. Names are freed with ldap_memfree, walk states with ldap_ber_free(ber, 0),
 *       value lists with ldap_value_free.
 *   LdPool_GetAttrVals_S(pool, dn, attr, &vals, timeout) / LdPool_AttrVals_Free(vals)
 *       the values of one attribute of the entry `dn`; 0, or the search's code.
 *   LdPool_GetAttrVals2_S(pool, dn, attr1, attr2, vals, timeout)
 *       the values of two attributes of the entry `dn` in one base search with the filter
 *       "(objectClass=*)": vals[0] and vals[1] each a value list (free with
 *       LdPool_AttrVals_Free) or null; 0 when either is there, 16 when neither, else the
 *       search's code (32: no such entry) and both null.
 *   LdPool_DeleteOp(op)                    abandons an unfinished search, gives its
 *                                          connection back and frees the operation.
 *   LdPool_Connections(pool, &open, &busy) the pool's counts (statistics and tests).
 *   ldpool_url_escape(text)                a DN or filter made safe for a place inside an LDAP
 *                                          URL: '?', '%', blanks, controls and 8-bit bytes as
 *                                          %XX (the URL parser decodes them back).
 *
 * Secrets: the password is kept only for binds; nothing here writes it anywhere.
 * Threads: every call may run on any thread; results belong to the caller.
 */
#ifndef ORVE_PLATFORM_LDPOOL_H
#define ORVE_PLATFORM_LDPOOL_H

#include <orve/orve_api.h>

#ifndef LDAP_DEPRECATED
#define LDAP_DEPRECATED 1
#endif
#include <ldap.h>
#include <sys/time.h>

// Message types that LdPool_Result returns besides the LDAP ones.
constexpr int LDPOOL_TIMED_OUT = 0;
constexpr int LDPOOL_FAILED = -1;

struct LdPoolOp;

ORVE_API int LdPoolCtx_New(const char *binddn, const char *bindpw, const char *host,
                           const char *basedn, const char *certpath, int port, int initial,
                           int max, int sizelimit, int timeout, int hop_limit, int a, int b,
                           int c, void **pool);
ORVE_API void LdPoolCtx_Free(void *pool);
ORVE_API int LdPool_URL_Search_ST(void *pool, const char *url, int flags,
                                  struct timeval *timeout, LDAPMessage **result);
ORVE_API int LdPool_URL_Search(void *pool, const char *url, int flags, LdPoolOp **op);
ORVE_API int LdPool_Result(LdPoolOp *op, int all, struct timeval *timeout,
                           LDAPMessage **result, int *err);
ORVE_API void LdPool_DeleteOp(LdPoolOp *op);
ORVE_API int LdPool_First_Entry(LDAPMessage *result, LDAPMessage **entry);
ORVE_API int LdPool_Next_Entry(LDAPMessage *entry, LDAPMessage **next);
ORVE_API int LdPool_First_Attribute(LDAPMessage *entry, BerElement **ber, char **attr);
ORVE_API int LdPool_Next_Attribute(LDAPMessage *entry, BerElement *ber, char **attr);
ORVE_API int LdPool_Get_Values(LDAPMessage *entry, const char *attr, char ***values);
ORVE_API int LdPool_Get_DN(LDAPMessage *entry, char **dn);
ORVE_API int LdPool_Count_Entries(LDAPMessage *result, int *count);
ORVE_API int LdPool_GetAttrVals_S(void *pool, const char *dn, const char *attr, char ***values,
                                  struct timeval *timeout);
ORVE_API int LdPool_GetAttrVals2_S(void *pool, const char *dn, const char *attr1,
                                   const char *attr2, char **values[2],
                                   struct timeval *timeout);
ORVE_API void LdPool_AttrVals_Free(char **values);
ORVE_API void LdPool_Connections(void *pool, int *open, int *busy);

#include <string>
std::string ldpool_url_escape(const std::string &text);

#endif
