/* wqx_tls.cpp - TLS on the socket layer's descriptors (see wqx_tls.h).
 *
 * Holds: tls_initialized and the kept status of the one set-up (under init_mutex, so that
 * concurrent first calls set up once and the later ones wait for its outcome), the model
 * descriptor PR_fd_model and the store's parameter set.
 * The per-descriptor state lives in the socket layer's WQX_CONTEXT (use_tls, pas, tls_peek,
 * bad_cert_tls, ignore_bad_cert, cipher); one thread uses a descriptor at a time.
 * Traps: the cipher name is static text of the TLS library; the certificate belongs to the
 * session and dies with wqx_tls_shutdown.
 */
#include "net/wqx_tls.h"

#include <orve/os_environment.h>

#include "os/configmsg.h"
#include "os/wqx.h"
#include "net/wqx_socket.h"
#include "platform/asock.h"
#include "platform/configstore.h"

#include <prerror.h>
#include <prio.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

PRFileDesc *PR_fd_model = nullptr;

namespace {

std::atomic<int> tls_initialized{0};
int status = 0;
void *pset = nullptr;
std::mutex init_mutex;

// The handshake of either side; `server` null for the server side.
int handshake(int sd, bool as_server, const char *server) {
    const char *const who = as_server ? "wqx_tls_accept" : "wqx_tls_connect";
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc == nullptr) return -1;
    if (ioc->pas != nullptr) ASock_SockDelete(ioc->pas);
    ioc->pas = nullptr;
    ioc->use_tls = 0;
    ioc->bad_cert_tls = 0;
    ioc->cipher = nullptr;
    ioc->tls_peeklen = 0;
    ASock *o = ASock_SockNew(sd);
    if (o == nullptr) {
        wqx_write_message_simple("%s failed in ASock_SockNew", who);
        return -1;
    }
    ASock_SetBlockingMode(o, 1);
    ASock_SetWriteTimeout(o, wqx_timeout_ms(ioc));
    ASock_SetReadTimeout(o, wqx_timeout_ms(ioc));
    const int enabled = as_server ? ASockSSL_Enable(o, PR_fd_model)
                                  : ASockSSL_EnableClient(o, PR_fd_model, server);
    if (enabled != 1) {
        wqx_write_message_simple("%s failed in ASockSSL_Enable", who);
        wqx_tls_print_errors(o);
        ASock_SockDelete(o);
        return -1;
    }
    ASockSSL_SetBadCertHook(o, __wqx_bad_cert_hook, reinterpret_cast<void *>(static_cast<intptr_t>(sd)));
    ASockSSL_ResetHandshake(o, as_server ? 1 : 0);
    X509 *peer = nullptr;
    const int h = ASockSSL_SecurityStatus(o, nullptr, nullptr, nullptr, nullptr, &peer);
    ioc->pas = o;
    ioc->use_tls = 1;
    const bool refused = ioc->bad_cert_tls && !ioc->ignore_bad_cert;
    if (h != 0) wqx_tls_print_errors(o);
    if (refused && as_server) ASockSSL_ValidateSessionID(o, 0);
    return h != 0 || refused ? -1 : 0;
}

WQX_CONTEXT *tls_context(int sd) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    return ioc != nullptr && ioc->use_tls && ioc->pas != nullptr ? ioc : nullptr;
}

} // namespace

int wqx_tls_init() {
    std::lock_guard<std::mutex> g(init_mutex);
    if (tls_initialized.load(std::memory_order_relaxed)) return status;
    tls_initialized.store(1, std::memory_order_release);
    wqx_init_configmsg();
    pset = configmsg_get_pset();
    status = sslinit(WQX_TLS_SERVICE, pset, &PR_fd_model);
    if (status != 0) return status;
    status = sslinit_init_cache(WQX_TLS_SERVICE);
    if (status != 0) {
        if (PR_fd_model != nullptr) PR_Close(PR_fd_model);
        PR_fd_model = nullptr;
        return status;
    }
    return 0;
}

int wqx_tls_avail() { return tls_initialized.load(std::memory_order_acquire); }

int wqx_tls_might_work() { return tls_initialized.load(std::memory_order_acquire); }

int wqx_tls_accept(int sd) { return handshake(sd, true, nullptr); }

int wqx_tls_connect(int sd, const char *server) { return handshake(sd, false, server); }

void wqx_tls_set_ignore_bad_cert(int sd, int flag) {
    if (WQX_CONTEXT *ioc = wqx_context(sd)) ioc->ignore_bad_cert = flag != 0 ? 1 : 0;
    if (os_environment.debug_tcp) wqx_write_message_simple("TLS ignore bad certificate flag = %d", flag);
}

int wqx_tls_shutdown(int sd) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc != nullptr && ioc->use_tls) {
        ioc->use_tls = 0;
        ASock_SockDelete(ioc->pas);
        ioc->pas = nullptr;
        ioc->cipher = nullptr;
        ioc->tls_peeklen = 0;
    }
    return 0;
}

int wqx_is_tls(int sd) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    return ioc != nullptr ? ioc->use_tls : 0;
}

int wqx_tls_bit_strength(int sd) {
    WQX_CONTEXT *ioc = tls_context(sd);
    if (ioc == nullptr) return 0;
    int secret = 0;
    if (ASockSSL_SecurityStatus(ioc->pas, nullptr, nullptr, nullptr, &secret, nullptr) != 0) return 0;
    return secret;
}

const char *wqx_tls_get_cipher(int sd) {
    WQX_CONTEXT *ioc = tls_context(sd);
    if (ioc == nullptr) return WQX_TLS_NO_CIPHER;
    if (ioc->cipher == nullptr) {
        const char *c = nullptr;
        if (ASockSSL_SecurityStatus(ioc->pas, nullptr, &c, nullptr, nullptr, nullptr) == 0)
            ioc->cipher = c;
    }
    return ioc->cipher;
}

const char *wqx_tls_get_cipher_long(int sd, char *buf, int len) {
    if (buf == nullptr || len < 1) return buf;
    WQX_CONTEXT *ioc = tls_context(sd);
    if (ioc != nullptr && ASockSSL_CipherDescription(ioc->pas, buf, len) != nullptr) return buf;
    const size_t n = sizeof WQX_TLS_NO_CIPHER - 1;
    const size_t take = n < static_cast<size_t>(len - 1) ? n : static_cast<size_t>(len - 1);
    std::memcpy(buf, WQX_TLS_NO_CIPHER, take);
    buf[take] = '\0';
    return buf;
}

X509 *wqx_tls_get_certificate(int sd) {
    WQX_CONTEXT *ioc = tls_context(sd);
    if (ioc == nullptr || ioc->bad_cert_tls) return nullptr;
    X509 *peer = nullptr;
    if (ASockSSL_SecurityStatus(ioc->pas, nullptr, nullptr, nullptr, nullptr, &peer) != 0)
        return nullptr;
    return peer;
}

void wqx_tls_print_errors(ASock *pas) {
    const PRInt32 n = PR_GetErrorTextLength();
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        PR_GetErrorText(text.data());
        text.resize(std::strlen(text.c_str()));
    } else {
        text = "unknown PR error ";
    }
    if (os_environment.debug_tcp)
        wqx_write_message_simple("PR error: %s (%d)", text.c_str(), ASock_GetLastError(pas));
}

int __wqx_bad_cert_hook(void *ptr) {
    const int sd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
    const PRErrorCode code = PR_GetError();
    // Room for either family: an IPv6 peer prints as such, not as four bytes of its address.
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (wqx_getpeername(sd, reinterpret_cast<sockaddr *>(&ss), &n) == 0 && os_environment.debug_tcp) {
        char addr[INET6_ADDRSTRLEN] = "?";
        if (ss.ss_family == AF_INET)
            wqx_inet_ntoa(reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr.s_addr, addr);
        else if (ss.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, addr,
                      sizeof addr);
        wqx_write_message_simple("Bad certificate from %s: %s (%d)", addr, PR_ErrorToString(code, 0),
                                 static_cast<int>(code));
    }
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc == nullptr) return 1;
    ioc->bad_cert_tls = 1;
    return ioc->ignore_bad_cert ? 0 : 1;
}
