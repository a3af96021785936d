/* wqx_smtp.h - outbound connections: the SMTP client's default open routine, a general
 * connect call, and the client side of SOCKS 5.
 *
 *   wqx_smtp_open(scontext_, netfd, hostname, mailbox, from_address, interface_address,
 *                 timeout, why, transportinfo, applicationinfo, idummy, port, max_address)
 *       connects to the host of `hostname` ("host|socks server|socks port|user|password";
 *       the host a name or "[dotted IPv4]"), trying max_address further addresses after the
 *       first, from `interface_address` when not empty, through SOCKS 5 when field 1 is not
 *       empty. `hostname` is cut at its first '|' and lower-cased in place. The descriptor goes
 *       to *netfd (-1 no connection, -2 host not found or unusable) and to the int at
 *       scontext_ (when not null). Results: 9 connected (TCP_NODELAY on); 136 try again later;
 *       216 no such host, no usable address, or a malformed literal. `why` holds the text of
 *       the last failure with its errno line; `transportinfo` "TCP|local|lport|remote|rport"
 *       (after a failed connect "TCP|interface||remote|rport"; empty on the SOCKS path).
 *   wqx_getconnected(host, port, socks_server, res_errno)
 *       a descriptor connected to host:port (a name, a literal, "[literal]"), directly or
 *       through `socks_server`; -1 with errno, *res_errno the resolver's code for a failed
 *       lookup (NO_DATA for a host without addresses), 0 on success.
 *   wqx_socks_connect(sd, sockshost, dnshost, user, pass, flags, name, namelen)
 *       connects `sd` through the SOCKS 5 server `sockshost` ("host" or "host:port", port
 *       1080 by default) to `dnshost` (as a name, address type 3, cut to 255 bytes) or else to
 *       the address of `name` (types 1 and 4); the port is always that of `name`. With a user
 *       name and a password both given, methods 0 and 2 are offered and RFC 1929 runs.
 *       0, or -1 with errno: the lookup's code for an unknown server, the connect's errno,
 *       EIO (short write, short or missing reply), EINVAL (reply version not 5, unknown
 *       family), ENOTSUP (method 2 chosen without credentials), EACCES (credentials refused,
 *       or no acceptable method), EPROTO (a refused or unreadable CONNECT reply). A failure
 *       after the server was reached closes `sd`. A null sockshost is a plain wqx_connect.
 *   bad_format(ipaddr)  1 when `ipaddr` is no literal of four non-empty decimal parts of
 *       at most 255, else 0.
 */
#ifndef ORVE_NET_WQX_SMTP_H
#define ORVE_NET_WQX_SMTP_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <sys/socket.h>

constexpr int WQX_SOCKS_PORT = 1080;
constexpr int WQX_SOCKS_NAME_MAX = 255;
constexpr int WQX_SOCKS_REPLY_MAX = 265;
constexpr int WQX_OPEN_HOST_MAX = 255;
constexpr int WQX_INTERFACE_MAX = 63;

ORVE_API int wqx_smtp_open(void *scontext_, int *netfd, vstring *hostname, const vstring *mailbox,
                           const vstring *from_address, const vstring *interface_address, int timeout,
                           bigvstring *why, vstring *transportinfo, vstring *applicationinfo, int idummy,
                           int port, int max_address);
ORVE_API int wqx_getconnected(const char *host, int port, const char *socks_server, int *res_errno);
ORVE_API int wqx_socks_connect(int sd, const char *sockshost, const char *dnshost, const char *user,
                               const char *pass, int flags, const struct sockaddr *name,
                               socklen_t namelen);
int bad_format(const char *ipaddr);

// wqx_socks_connect that tells whether it closed `sd` (so that a caller closes it only once).
int wqx_socks_connect_closed(int sd, const char *sockshost, const char *dnshost, const char *user,
                             const char *pass, const struct sockaddr *name, socklen_t namelen,
                             bool *closed);

#endif
