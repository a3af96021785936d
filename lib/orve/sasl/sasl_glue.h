/* sasl_glue.h - SASL start-up for the MTA's programs and one SASL connection per client.
 *
 *   qova_sasl_client_init()       starts the SASL client side once per process; 0 or the
 *                                 library's code.
 *   qova_sasl_init_ctx(app, dmap, ugpool)
 *       starts the server side once per process for the application name `app`: the plug-in
 *       directory "<server root>/lib/sasl" (store key local.serverroot), the library's server
 *       start, the directory glue (an LDAP pool from the local.ugldap* keys when ugpool is
 *       null), the plug-ins that the security option file's AUTH_SOURCE, PROP_SOURCE and
 *       USERNAME_TRANSLATE groups name, and the mapping PORT_ACCESS. A null dmap stops the
 *       program. Both sides share one default option state; each side starts once, so a
 *       server start after a client start still starts the server.
 *   qova_sasl_new(service, ruleset, fqdn, realm, urlen, secflags, logtype, wr, &conn)
 *       one server connection; -12 before start-up; -1 when PORT_ACCESS refuses the
 *       connection (flags N, n, F, f); -4 for a ruleset without a group; -2 without memory.
 *       PORT_ACCESS may choose the ruleset ("A") and the realm ("A|B"). The TLS key strength
 *       of the record's socket becomes the external security strength.
 *   qova_sasl_dispose(&conn)      releases the connection and its context; *conn null.
 *   qova_sasl_freecb(cb)          the release callback: frees the context of the list's first entry.
 *   saslglue_getpath / saslglue_verifyfile  the library's path callbacks: only files below the
 *                                 plug-in directory are loaded.
 *   sasl_logstr(err, mech, dst) / sasl_logstr2(err, plug, mech, dst)
 *       "LOGIN-<I|E>-[<plug>-]<mech>-<outcome>" with "-<code>" for codes without a text.
 *
 * Start-up is not guarded against two threads: programs run it before their connection threads.
 */
#ifndef ORVE_SASL_SASL_GLUE_H
#define ORVE_SASL_SASL_GLUE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "sasl/sasl_options.h"
#include "platform/wraprequest.h"

#include <sasl/sasl.h>

constexpr int QOVASASL_PATH_BYTES = 1024;
constexpr int QOVASASL_ADDRESS_BYTES = 52;

struct qovasasl_ctx {
    qovasaslopt psopt; // first: a pointer to the context is a pointer to its option state
    sasl_conn_t *conn;
    int32_t numcb;
    sasl_callback_t cb[QOVASASL_CONN_CALLBACKS];
    char iplbuf[QOVASASL_ADDRESS_BYTES];
    char iprbuf[QOVASASL_ADDRESS_BYTES];
    char urbuf[1]; // realm NUL prefix NUL, allocated with the context
};

ORVE_API extern char saslpath[QOVASASL_PATH_BYTES];

ORVE_API int qova_sasl_client_init();
ORVE_API int qova_sasl_init_ctx(const char *appname, void *dmap, void *ugpool);
ORVE_API int qova_sasl_new(const char *service, const char *ruleset, const char *serverFQDN, const char *user_realm,
                           int urlen, unsigned secflags, int logtype, WrapRequest *wr, sasl_conn_t **pconn);
ORVE_API void qova_sasl_dispose(sasl_conn_t **pconn);
ORVE_API void qova_sasl_freecb(sasl_callback_t *cbGlue);
ORVE_API int saslglue_getpath(void *context, const char **path);
ORVE_API int saslglue_verifyfile(void *context, const char *file, sasl_verify_type_t type);
ORVE_API void sasl_logstr(int saslerr, const char *mechname, vstring *dst);
ORVE_API void sasl_logstr2(int saslerr, const char *plugname, const char *mechname, vstring *dst);

// The default option state (null before start-up) and whether each side has started.
qovasaslopt *qova_sasl_default_options();
bool qova_sasl_server_started();

#endif
