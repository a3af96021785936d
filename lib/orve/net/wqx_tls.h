/* wqx_tls.h - TLS on the socket layer's descriptors (the socket objects of platform/asock.h).
 *
 *   wqx_tls_init()            sets TLS up once per process from the configuration store
 *                             (service "smtp", keys tls.smtp.*): 0 when ready, else the set-up's
 *                             non-zero status; every later call returns the kept status without
 *                             touching the TLS library. Concurrent first calls set up once.
 *   wqx_tls_avail(), wqx_tls_might_work()
 *                             1 once wqx_tls_init has been called (also when it failed), else 0.
 *   wqx_tls_accept(sd)        server handshake on a connected descriptor (clients are asked for
 *                             a certificate, never required to have one); 0, or -1.
 *   wqx_tls_connect(sd, server)
 *                             client handshake; the server's chain is verified against the
 *                             store's CA file (or the system's) with `server` as host name (and
 *                             SNI); 0, or -1.
 *                             -1 rules of both: a failed wrapping or enabling leaves TLS off
 *                             ("wqx_tls_accept failed in ASockSSL_Enable" and the TLS error
 *                             with debug_tcp); a failed handshake, or a peer certificate that
 *                             fails verification without ignore_bad_cert, leaves TLS marked on
 *                             and the caller ends the connection (the server also drops the
 *                             session from its cache). A failed certificate runs the hook,
 *                             which sets bad_cert_tls and with debug_tcp writes
 *                             "Bad certificate from <address>: <text> (<code>)".
 *   wqx_tls_set_ignore_bad_cert(sd, flag)   before the handshake: a failed certificate only
 *                             marks bad_cert_tls; the handshake goes on.
 *   wqx_tls_shutdown(sd)      TLS on: sends close_notify, frees the session, TLS off; 0.
 *   wqx_is_tls(sd)            1 while TLS is on.
 *   wqx_tls_bit_strength(sd)  the session's secret key bits; 0 without TLS.
 *   wqx_tls_get_cipher(sd)    the cipher name (kept for the session); "(NONE)" without TLS.
 *   wqx_tls_get_cipher_long(sd, buf, len)
 *                             OpenSSL's description line of the cipher without its line feed
 *                             (the name padded to column 24, then protocol and algorithms), or
 *                             "(NONE)", cut to fit `len` bytes with the NUL; returns buf.
 *   wqx_tls_get_certificate(sd)
 *                             the peer's certificate, owned by the session (valid until
 *                             wqx_tls_shutdown); null without TLS, without one, or when it
 *                             failed verification in this session (also when ignored).
 *   wqx_tls_print_errors(pas) with debug_tcp: "PR error: <text> (<code>)" for the last failure.
 */
#ifndef ORVE_NET_WQX_TLS_H
#define ORVE_NET_WQX_TLS_H

#include <orve/orve_api.h>

#include <openssl/types.h>

struct ASock;
struct PRFileDesc;

// The service whose settings and session cache the transport's TLS uses.
constexpr const char WQX_TLS_SERVICE[] = "smtp";
// Cipher text of a descriptor without TLS.
constexpr const char WQX_TLS_NO_CIPHER[] = "(NONE)";

ORVE_API int wqx_tls_init();
ORVE_API int wqx_tls_avail();
ORVE_API int wqx_tls_might_work();
ORVE_API int wqx_tls_accept(int sd);
ORVE_API int wqx_tls_connect(int sd, const char *server);
ORVE_API void wqx_tls_set_ignore_bad_cert(int sd, int flag);
ORVE_API int wqx_tls_shutdown(int sd);
ORVE_API int wqx_is_tls(int sd);
ORVE_API int wqx_tls_bit_strength(int sd);
ORVE_API const char *wqx_tls_get_cipher(int sd);
ORVE_API const char *wqx_tls_get_cipher_long(int sd, char *buf, int len);
ORVE_API X509 *wqx_tls_get_certificate(int sd);
ORVE_API void wqx_tls_print_errors(ASock *pas);
ORVE_API int __wqx_bad_cert_hook(void *ptr);

// The model descriptor of the one set-up (null before it, or when it failed).
ORVE_API extern PRFileDesc *PR_fd_model;

#endif
