/* asock.cpp - socket objects with time-outs and TLS sessions on them, over OpenSSL 3 (see
 * asock.h).
 *
 * Holds: nothing process-wide but the SSL ex-data index that leads from a session back to its
 * object (made once).
 * Limits: one call waits at most one time-out per poll; reads and writes take at most INT_MAX
 * bytes per call.
 * Traps: the descriptor is non-blocking and belongs to the caller: the object never closes it.
 * The verification hook runs on the thread that drives the handshake, once per handshake;
 * later failures of the same chain take the hook's first answer.
 */
#include "platform/asock.h"

#include <prerror.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>

struct ASock {
    int fd = -1;
    SSL *ssl = nullptr;
    int blocking = 0;
    int read_ms = -1;
    int write_ms = -1;
    int last_error = 0;
    asock_bad_cert_hook hook = nullptr;
    void *hook_arg = nullptr;
    // -1: the hook has not run in this handshake; else its answer (0 = go on).
    int hook_answer = -1;
    // 1: no handshake yet; 0: done; ASOCK_FAILED / ASOCK_TIMEOUT: it failed.
    int handshake = 1;
};

namespace {

// Size of a cipher description line from OpenSSL (it asks for at least 128 bytes).
constexpr int DESCRIPTION_BYTES = 256;
// after_failure: the peer ended the session with close_notify.
constexpr int PEER_CLOSED = 1;

int sock_index() {
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

void fail(ASock *s, int code, const char *text = nullptr) {
    asock_set_error(code, text);
    s->last_error = code;
}

int verify_cb(int ok, X509_STORE_CTX *x) {
    if (ok) return 1;
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ASock *s = ssl != nullptr ? static_cast<ASock *>(SSL_get_ex_data(ssl, sock_index())) : nullptr;
    if (s == nullptr) return 0;
    if (s->hook_answer < 0) {
        const int err = X509_STORE_CTX_get_error(x);
        const int code =
            ASOCK_ERROR_BASE + (err > 0 && err < ASOCK_VERIFY_CODES ? err : X509_V_ERR_UNSPECIFIED);
        fail(s, code);
        s->hook_answer = s->hook != nullptr ? s->hook(s->hook_arg) : 1;
    }
    return s->hook_answer == 0 ? 1 : 0;
}

// Waits for what OpenSSL asked for; 0 when ready, else ASOCK_TIMEOUT or ASOCK_FAILED.
int wait_for(ASock *s, int want) {
    const bool reading = want == SSL_ERROR_WANT_READ;
    pollfd p{s->fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int r;
    do {
        r = poll(&p, 1, reading ? s->read_ms : s->write_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        fail(s, ASOCK_ERR_TIMEOUT);
        return ASOCK_TIMEOUT;
    }
    if (r < 0 || (p.revents & POLLNVAL)) {
        fail(s, ASOCK_ERR_IO);
        return ASOCK_FAILED;
    }
    // An error or hang-up is left to the next TLS call, which reads what is still there.
    return 0;
}

// One OpenSSL call that did not succeed: 0 to try again after the wait, PEER_CLOSED, or
// ASOCK_TIMEOUT / ASOCK_FAILED.
int after_failure(ASock *s, int r) {
    const int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return wait_for(s, e);
    if (e == SSL_ERROR_ZERO_RETURN) {
        fail(s, ASOCK_ERR_CLOSED);
        return PEER_CLOSED;
    }
    fail(s, e == SSL_ERROR_SYSCALL ? ASOCK_ERR_IO : ASOCK_ERR_CLOSED);
    return ASOCK_FAILED;
}

int do_handshake(ASock *s) {
    if (s->ssl == nullptr) return ASOCK_FAILED;
    if (s->handshake != 1) return s->handshake;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(s->ssl);
        if (r == 1) return s->handshake = 0;
        const int e = SSL_get_error(s->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const int w = wait_for(s, e);
            if (w == 0) continue;
            return s->handshake = w;
        }
        // A refused certificate keeps its verification code; the queue says what failed.
        fail(s, s->hook_answer > 0 ? s->last_error : ASOCK_ERR_HANDSHAKE);
        return s->handshake = ASOCK_FAILED;
    }
}

SSL *new_session(ASock *s, PRFileDesc *model) {
    SSL_CTX *ctx = asock_model_context(model);
    if (ctx == nullptr) {
        fail(s, ASOCK_ERR_LIBRARY, "No TLS context to make the session from");
        return nullptr;
    }
    if (s->ssl != nullptr) SSL_free(s->ssl);
    s->ssl = nullptr;
    s->handshake = 1;
    s->hook_answer = -1;
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, s->fd) != 1 ||
        SSL_set_ex_data(ssl, sock_index(), s) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        fail(s, ASOCK_ERR_LIBRARY);
        return nullptr;
    }
    return ssl;
}

int plain_io(ASock *s, void *buf, int len, bool reading) {
    for (;;) {
        const ssize_t r = reading ? read(s->fd, buf, static_cast<size_t>(len))
                                  : write(s->fd, buf, static_cast<size_t>(len));
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            fail(s, ASOCK_ERR_IO);
            return ASOCK_FAILED;
        }
        const int w = wait_for(s, reading ? SSL_ERROR_WANT_READ : SSL_ERROR_WANT_WRITE);
        if (w != 0) return w;
    }
}

} // namespace

extern "C" {

ASock *ASock_SockNew(int fd) {
    if (fd < 0) return nullptr;
    asock_install_errors();
    ASock *s = new (std::nothrow) ASock;
    if (s != nullptr) s->fd = fd;
    return s;
}

void ASock_SockDelete(ASock *s) {
    if (s == nullptr) return;
    if (s->ssl != nullptr) {
        // close_notify once, without waiting for the peer's.
        if (s->handshake == 0 && (SSL_get_shutdown(s->ssl) & SSL_SENT_SHUTDOWN) == 0) {
            ERR_clear_error();
            SSL_shutdown(s->ssl);
        }
        SSL_free(s->ssl);
        ERR_clear_error();
    }
    delete s;
}

int ASock_SetBlockingMode(ASock *s, int on) {
    if (s != nullptr) s->blocking = on != 0;
    return 0;
}

int ASock_SetReadTimeout(ASock *s, int ms) {
    if (s != nullptr) s->read_ms = ms < 0 ? -1 : ms;
    return 0;
}

int ASock_SetWriteTimeout(ASock *s, int ms) {
    if (s != nullptr) s->write_ms = ms < 0 ? -1 : ms;
    return 0;
}

int ASock_GetLastError(ASock *s) { return s != nullptr ? s->last_error : 0; }

int ASock_Recv(ASock *s, void *buf, int len) {
    if (s == nullptr || buf == nullptr || len < 0) return ASOCK_FAILED;
    if (s->ssl == nullptr) return plain_io(s, buf, len, true);
    const int h = do_handshake(s);
    if (h != 0) return h;
    if (len == 0) return 0;
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        const int r = SSL_read_ex(s->ssl, buf, static_cast<size_t>(len), &got);
        if (r == 1) return static_cast<int>(got);
        const int a = after_failure(s, r);
        if (a == PEER_CLOSED) return 0;
        if (a != 0) return a;
    }
}

int ASock_Send(ASock *s, const void *buf, int len) {
    if (s == nullptr || buf == nullptr || len < 0) return ASOCK_FAILED;
    if (s->ssl == nullptr) {
        int done = 0;
        while (done < len) {
            const int r =
                plain_io(s, const_cast<char *>(static_cast<const char *>(buf)) + done, len - done, false);
            if (r < 0) return r;
            done += r;
        }
        return done;
    }
    const int h = do_handshake(s);
    if (h != 0) return h;
    const char *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < len) {
        ERR_clear_error();
        size_t w = 0;
        const int r = SSL_write_ex(s->ssl, p + done, static_cast<size_t>(len - done), &w);
        if (r == 1) {
            done += static_cast<int>(w);
            continue;
        }
        const int a = after_failure(s, r);
        if (a == PEER_CLOSED) return ASOCK_FAILED;
        if (a != 0) return a;
    }
    return done;
}

int ASockSSL_Enable(ASock *s, PRFileDesc *model) {
    if (s == nullptr) return 0;
    SSL_CTX *ctx = asock_model_context(model);
    if (ctx != nullptr && SSL_CTX_get0_certificate(ctx) == nullptr) {
        fail(s, ASOCK_ERR_NO_CERTIFICATE);
        return 0;
    }
    SSL *ssl = new_session(s, model);
    if (ssl == nullptr) return 0;
    // Clients are asked for a certificate, never required to send one.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, verify_cb);
    SSL_set_accept_state(ssl);
    s->ssl = ssl;
    return 1;
}

int ASockSSL_EnableClient(ASock *s, PRFileDesc *model, const char *server) {
    if (s == nullptr) return 0;
    SSL *ssl = new_session(s, model);
    if (ssl == nullptr) return 0;
    SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_cb);
    if (server != nullptr && *server != '\0') {
        // A bracketed address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]") is verified as the
        // address inside its brackets, never as a host name.
        std::string bare = server;
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
            bare = bare.substr(1, bare.size() - 2);
            if (bare.size() > 5 && strncasecmp(bare.c_str(), "IPv6:", 5) == 0) bare.erase(0, 5);
        }
        unsigned char addr[sizeof(in6_addr)];
        const bool literal =
            inet_pton(AF_INET, bare.c_str(), addr) == 1 || inet_pton(AF_INET6, bare.c_str(), addr) == 1;
        if (literal) server = bare.c_str();
        const bool named =
            literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server) == 1
                    : SSL_set_tlsext_host_name(ssl, server) == 1 && SSL_set1_host(ssl, server) == 1;
        if (!named) {
            SSL_free(ssl);
            fail(s, ASOCK_ERR_LIBRARY, "Cannot set the server name to verify");
            return 0;
        }
    }
    SSL_set_connect_state(ssl);
    s->ssl = ssl;
    return 1;
}

int ASockSSL_SetBadCertHook(ASock *s, asock_bad_cert_hook hook, void *arg) {
    if (s == nullptr) return -1;
    s->hook = hook;
    s->hook_arg = arg;
    return 0;
}

int ASockSSL_ResetHandshake(ASock *s, int as_server) {
    if (s == nullptr || s->ssl == nullptr) return -1;
    if (as_server)
        SSL_set_accept_state(s->ssl);
    else
        SSL_set_connect_state(s->ssl);
    s->handshake = 1;
    s->hook_answer = -1;
    return 0;
}

int ASockSSL_SecurityStatus(ASock *s, int *on, const char **cipher, int *key_bits,
                            int *secret_bits, X509 **peer) {
    if (on != nullptr) *on = 0;
    if (cipher != nullptr) *cipher = nullptr;
    if (key_bits != nullptr) *key_bits = 0;
    if (secret_bits != nullptr) *secret_bits = 0;
    if (peer != nullptr) *peer = nullptr;
    if (s == nullptr) return ASOCK_FAILED;
    const int h = do_handshake(s);
    if (h != 0) return h;
    const SSL_CIPHER *c = SSL_get_current_cipher(s->ssl);
    int alg = 0;
    const int secret = c != nullptr ? SSL_CIPHER_get_bits(c, &alg) : 0;
    if (on != nullptr) *on = 1;
    if (cipher != nullptr && c != nullptr) *cipher = SSL_CIPHER_get_name(c);
    if (key_bits != nullptr) *key_bits = alg;
    if (secret_bits != nullptr) *secret_bits = secret;
    if (peer != nullptr) *peer = SSL_get0_peer_certificate(s->ssl);
    return 0;
}

int ASockSSL_ValidateSessionID(ASock *s, int valid) {
    if (s == nullptr || s->ssl == nullptr) return -1;
    if (valid == 0) {
        if (SSL_SESSION *ss = SSL_get_session(s->ssl)) {
            SSL_CTX_remove_session(SSL_get_SSL_CTX(s->ssl), ss);
            SSL_SESSION_set_timeout(ss, 0);
        }
    }
    return 0;
}

const char *ASockSSL_CipherDescription(ASock *s, char *buf, int len) {
    if (s == nullptr || s->ssl == nullptr || s->handshake != 0 || buf == nullptr || len < 1)
        return nullptr;
    const SSL_CIPHER *c = SSL_get_current_cipher(s->ssl);
    if (c == nullptr) return nullptr;
    char line[DESCRIPTION_BYTES];
    if (SSL_CIPHER_description(c, line, sizeof line) == nullptr) return nullptr;
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    const size_t take = n < static_cast<size_t>(len - 1) ? n : static_cast<size_t>(len - 1);
    std::memcpy(buf, line, take);
    buf[take] = '\0';
    return buf;
}

} // extern "C"
