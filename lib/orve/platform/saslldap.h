/* saslldap.h - the SASL directory glue: SASL server connections as the MTA's SASL layer makes
 * them, over the SASL library's own server calls.
 *
 *   saslldap_init(app, service_group, dmap, ugpool, authpoolsize, host, port, usessl, &ctx)
 *       keeps the directory settings for the connections; 0 and a handle (never fails here:
 *       users are checked by the SASL library's own password plug-ins).
 *   saslldap_conn_new(ctx, client, separator, reserved, wr, service, fqdn, realm, local,
 *                     remote, secflags, callbacks, ncallbacks, &conn)
 *       sasl_server_new with those texts and the callback list; 0 with *conn, or the
 *       library's code with *conn null. The callback list is remembered with the connection.
 *   saslldap_conn_free(conn, release)  sasl_dispose, then release(callbacks) when given.
 *   saslglue_errdetail(conn, code)     the library's detail text of the last failure, or null.
 */
#ifndef ORVE_PLATFORM_SASLLDAP_H
#define ORVE_PLATFORM_SASLLDAP_H

#include <orve/orve_api.h>

#include "platform/wraprequest.h"

#include <sasl/sasl.h>

using saslldap_release_routine = void (*)(sasl_callback_t *callbacks);

ORVE_API int saslldap_init(const char *appname, const char *service_group, void *dmap, void *ugpool,
                           int authpoolsize, const char *host, int port, int usessl, void **ctx);
ORVE_API int saslldap_conn_new(void *ctx, const char *client, const char *separator, void *reserved,
                               WrapRequest *wr, const char *service, const char *serverFQDN,
                               const char *realm, const char *iplocal, const char *ipremote,
                               unsigned secflags, sasl_callback_t *callbacks, int ncallbacks,
                               sasl_conn_t **pconn);
ORVE_API void saslldap_conn_free(sasl_conn_t *conn, saslldap_release_routine release);
ORVE_API const char *saslglue_errdetail(sasl_conn_t *conn, int code);

#endif
