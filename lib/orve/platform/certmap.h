/* certmap.h - the user that a TLS client certificate belongs to.
 *
 *   certmapglue_init(serverroot, basedn, dmap, ld_pool, defaultdomain)
 *       sets the mapping up (copies of the texts are kept; null texts count as empty); a
 *       later call replaces the settings. 0. The server root and the domain map are kept for
 *       the platform's other mapping rules and not consulted by the rules below.
 *   certmap_certtouid(a, b, c, certificate, uid, d)
 *       maps the certificate to a user name; *uid receives a malloc'd name or null. The
 *       certificate's address is its subject alternative name's first rfc822Name, else the
 *       subject's first emailAddress; an address with a NUL, a control character, no '@' or
 *       an empty local part or domain gives no user. With a directory pool and a base DN the
 *       directory decides: the `uid` of the one entry below the base DN whose `mail` is the
 *       address; no entry there falls through to the next rule, several entries, an entry
 *       without uid or a failed search give no user. Then, when the address's domain is the
 *       default domain (ASCII case ignored), its local part. Else no user. 0 with a user,
 *       -1 without one. a, b, c and d are accepted and not used.
 *   certmap_freeuid(uid)   frees a name given by certmap_certtouid (null allowed).
 *
 * The address enters the directory filter only as an escaped filter value inside a
 * percent-escaped URL. Threads: the settings are guarded by a lock; mapping may run on any
 * thread.
 */
#ifndef ORVE_PLATFORM_CERTMAP_H
#define ORVE_PLATFORM_CERTMAP_H

#include <orve/orve_api.h>

#include <openssl/types.h>

ORVE_API int certmapglue_init(const char *serverroot, const char *basedn, void *dmap,
                              void *ld_pool, const char *defaultdomain);
ORVE_API int certmap_certtouid(void *a, void *b, void *c, X509 *certificate, char **uid,
                               void *d);
ORVE_API void certmap_freeuid(char *uid);

#include <string>

// The settings that the last certmapglue_init left (for diagnostics and tests).
struct certmap_settings_view {
    std::string serverroot, basedn, defaultdomain;
    void *dmap;
    void *ld_pool;
};
certmap_settings_view certmap_current_settings();

#endif
