/* asock.h - the platform's socket objects with time-outs and TLS on them, over OpenSSL 3.
 *
 * An ASock wraps a connected descriptor that the socket layer owns: deleting the object leaves
 * the descriptor open. The descriptor stays non-blocking; "blocking mode" means every call
 * waits with poll, each wait bounded by the object's read or write time-out (milliseconds,
 * -1 = without limit), the TLS handshake included.
 *
 *   ASock_SockNew(fd)                  the object, or null (fd < 0, no memory)
 *   ASock_SockDelete(s)                sends close_notify once when a session was made, frees
 *                                      the session and the object
 *   ASock_SetBlockingMode(s, on)       0
 *   ASock_SetReadTimeout / _SetWriteTimeout(s, ms)   0
 *   ASock_Send(s, buf, len)            len, or -3 time-out, -1 failure
 *   ASock_Recv(s, buf, len)            bytes (1..len), 0 when the peer ended the session with
 *                                      close_notify, -3 time-out, -1 failure (also a peer that
 *                                      went away without close_notify)
 *   ASock_GetLastError(s)              the error code of the object's last failure (0 = none)
 *   ASockSSL_Enable(s, model)          server side session from the model's context: 1, or 0
 *                                      when the context has no certificate or no session can
 *                                      be made
 *   ASockSSL_EnableClient(s, model, server)
 *                                      client side session: 1 or 0; the chain is verified
 *                                      against the context's trust store and `server` as host
 *                                      name (or IP address), which also goes out as SNI
 *   ASockSSL_SetBadCertHook(s, hook, arg)
 *                                      hook(arg) runs, once per handshake, when the peer's
 *                                      certificate fails verification; 0 goes on, else the
 *                                      handshake fails with the verification's alert
 *   ASockSSL_ResetHandshake(s, as_server)   0
 *   ASockSSL_SecurityStatus(s, on, cipher, key_bits, secret_bits, peer)
 *                                      completes the handshake first; 0 and the outputs (each
 *                                      may be null): on 1, the cipher name (static text), the
 *                                      algorithm and secret key bits, the peer's certificate
 *                                      (owned by the session: valid until ASock_SockDelete;
 *                                      null without one); -3 / -1 when the handshake failed
 *   ASockSSL_ValidateSessionID(s, valid)   valid 0: the session is taken out of the cache
 *   ASockSSL_CipherDescription(s, buf, len) OpenSSL's description line of the session's
 *                                      cipher, without its line feed; null without a session
 *
 * Failures set NSPR's thread error (PR_SetError, PR_SetErrorText) from the verification result
 * or OpenSSL's error queue; the codes come from an error table installed once per process
 * (ASOCK_ERROR_BASE and up), so that PR_ErrorToString gives their texts.
 *
 * TLS set-up (sslinit.cpp), per service S, from the configuration store's parameter set:
 *   tls.S.certificate, tls.S.key (default: the certificate file), tls.S.ca_file (default: the
 *   system's trust store), tls.S.ciphers (TLS 1.2 list), tls.S.ciphersuites (TLS 1.3).
 *   sslinit(service, pset, &model)     0: *model is an NSPR descriptor (a layer stub) that holds
 *                                      the SSL_CTX; PR_Close frees both. No certificate named:
 *                                      0, a context for the client side only. A named file that
 *                                      does not load, a key that does not match the
 *                                      certificate, a bad cipher list: non-zero, *model null.
 *   sslinit_init_cache(service)        0: server-side session cache of the service's context
 *                                      (session id context = the service name); -1 when the
 *                                      service has no context.
 */
#ifndef ORVE_PLATFORM_ASOCK_H
#define ORVE_PLATFORM_ASOCK_H

#include <orve/orve_api.h>

#include <openssl/types.h>

struct PRFileDesc;
struct ASock;

// Results of the receive and send calls besides byte counts.
constexpr int ASOCK_FAILED = -1;
constexpr int ASOCK_TIMEOUT = -3;

// First code of the platform's NSPR error table: X.509 verification results sit at base + their
// number, the layer's own failures after them.
constexpr int ASOCK_ERROR_BASE = -0x5000;
constexpr int ASOCK_VERIFY_CODES = 128;
enum asock_error : int {
    ASOCK_ERR_HANDSHAKE = ASOCK_ERROR_BASE + ASOCK_VERIFY_CODES,
    ASOCK_ERR_TIMEOUT,
    ASOCK_ERR_CLOSED,
    ASOCK_ERR_NO_CERTIFICATE,
    ASOCK_ERR_LIBRARY,
    ASOCK_ERR_IO,
    ASOCK_ERROR_END
};

using asock_bad_cert_hook = int (*)(void *arg);

ORVE_BEGIN_C
ORVE_API ASock *ASock_SockNew(int fd);
ORVE_API void ASock_SockDelete(ASock *s);
ORVE_API int ASock_SetBlockingMode(ASock *s, int on);
ORVE_API int ASock_SetReadTimeout(ASock *s, int ms);
ORVE_API int ASock_SetWriteTimeout(ASock *s, int ms);
ORVE_API int ASock_Send(ASock *s, const void *buf, int len);
ORVE_API int ASock_Recv(ASock *s, void *buf, int len);
ORVE_API int ASock_GetLastError(ASock *s);
ORVE_API int ASockSSL_Enable(ASock *s, PRFileDesc *model);
ORVE_API int ASockSSL_EnableClient(ASock *s, PRFileDesc *model, const char *server);
ORVE_API int ASockSSL_SetBadCertHook(ASock *s, asock_bad_cert_hook hook, void *arg);
ORVE_API int ASockSSL_ResetHandshake(ASock *s, int as_server);
ORVE_API int ASockSSL_SecurityStatus(ASock *s, int *on, const char **cipher, int *key_bits,
                                     int *secret_bits, X509 **peer);
ORVE_API int ASockSSL_ValidateSessionID(ASock *s, int valid);
ORVE_API const char *ASockSSL_CipherDescription(ASock *s, char *buf, int len);

ORVE_API int sslinit(const char *service, void *pset, PRFileDesc **model);
ORVE_API int sslinit_init_cache(const char *service);
ORVE_END_C

// Installs the error table once per process (every call above does it first).
void asock_install_errors();
// Sets NSPR's thread error to `code` with `text` (null: the table's text), followed by the
// oldest entry of OpenSSL's error queue when there is one; the queue is emptied.
void asock_set_error(int code, const char *text);
// The SSL_CTX held by a model descriptor of sslinit (null for anything else).
SSL_CTX *asock_model_context(PRFileDesc *model);
// Number of times sslinit has run in this process (for tests of the once-only set-up).
int sslinit_calls();

#endif
