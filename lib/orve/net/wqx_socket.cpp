/* wqx_socket.cpp - the socket layer's plain path and address helpers; see wqx_socket.h.
 *
 * Waits: every poll of a call is bounded by the context's whole time-out, so no single wait
 * lasts longer than one time-out. Reads try the system first and poll only on EAGAIN.
 * TLS: once wqx_tls_accept or wqx_tls_connect set use_tls, the transfers go through the
 * context's socket object (platform/asock.h); its -3 is ETIMEDOUT, any other failure
 * ECONNABORTED. TLS traffic is neither traced nor counted.
 */
#include "net/wqx_socket.h"

#include "net/wqx_packet_trace.h"
#include "net/wqx_tls.h"
#include "platform/asock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// The table: block pointers, the first block in place (zero at load) so that most programs
// never allocate one. A block is published once and never freed, so a context never moves.
constexpr int TABLE_BLOCKS = WQX_MAX_SOCKETS / WQX_TABLE_BLOCK;
WQX_CONTEXT first_block[WQX_TABLE_BLOCK];
std::atomic<WQX_CONTEXT *> blocks[TABLE_BLOCKS] = {first_block};

constexpr int MS_PER_SECOND = 1000;

void set_nonblocking(int sd, bool on) {
    const int fl = fcntl(sd, F_GETFL);
    if (fl < 0) return;
    fcntl(sd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

int poll_one(int sd, short events, int ms, short *revents) {
    pollfd p{sd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    *revents = p.revents;
    return r;
}

// Waits for output: 0 ready, 1 hang-up (the write stops there), -1 failed with errno set.
int wait_writable(int sd, int ms) {
    short ev = 0;
    const int r = poll_one(sd, POLLOUT, ms, &ev);
    if (r < 0) return -1;
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ev & (POLLERR | POLLNVAL)) {
        errno = ECONNABORTED;
        return -1;
    }
    return (ev & POLLHUP) ? 1 : 0;
}

// Waits for input: 0 when data (or the end of data) can be read, -1 failed with errno set.
// Data that is waiting is read even when the peer has hung up too.
int wait_readable(int sd, int ms) {
    short ev = 0;
    const int r = poll_one(sd, POLLIN, ms, &ev);
    if (r < 0) return -1;
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ev & POLLIN) return 0;
    errno = ECONNABORTED;
    return -1;
}

// A negative result of the TLS object as errno: its time-out, or a broken session.
long tls_failure(int r) {
    errno = r == ASOCK_TIMEOUT ? ETIMEDOUT : ECONNABORTED;
    return -1;
}

long tls_send(WQX_CONTEXT *ioc, const void *buf, size_t len) {
    ASock_SetWriteTimeout(ioc->pas, wqx_timeout_ms(ioc));
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    do {
        const size_t piece = len - done < INT32_MAX ? len - done : INT32_MAX;
        const int r = ASock_Send(ioc->pas, p + done, static_cast<int>(piece));
        if (r < 0) return tls_failure(r);
        done += static_cast<size_t>(r);
        if (r == 0) break;
    } while (done < len);
    return static_cast<long>(done);
}

long tls_recv(WQX_CONTEXT *ioc, void *buf, size_t len, int flags) {
    const size_t want = len < INT32_MAX ? len : INT32_MAX;
    if (flags == MSG_PEEK) {
        if (ioc->tls_peeklen == 0) {
            const size_t room = want < WQX_TLS_PEEK_BYTES ? want : WQX_TLS_PEEK_BYTES;
            ASock_SetReadTimeout(ioc->pas, wqx_timeout_ms(ioc));
            const int r = ASock_Recv(ioc->pas, ioc->tls_peek, static_cast<int>(room));
            if (r < 0) return tls_failure(r);
            if (r == 0) return 0;
            ioc->tls_peeklen = r;
        }
        const size_t n = want < static_cast<size_t>(ioc->tls_peeklen) ? want : ioc->tls_peeklen;
        memcpy(buf, ioc->tls_peek, n);
        return static_cast<long>(n);
    }
    if (ioc->tls_peeklen > 0) {
        const size_t n = want < static_cast<size_t>(ioc->tls_peeklen) ? want : ioc->tls_peeklen;
        memcpy(buf, ioc->tls_peek, n);
        ioc->tls_peeklen -= static_cast<int>(n);
        memmove(ioc->tls_peek, ioc->tls_peek + n, static_cast<size_t>(ioc->tls_peeklen));
        return static_cast<long>(n);
    }
    ASock_SetReadTimeout(ioc->pas, wqx_timeout_ms(ioc));
    const int r = ASock_Recv(ioc->pas, buf, static_cast<int>(want));
    return r < 0 ? tls_failure(r) : r;
}

} // namespace

// Every wait of a call is bounded by the whole time-out; time-outs beyond the signed range of
// milliseconds wait the longest that fits.
int wqx_timeout_ms(const WQX_CONTEXT *ioc) {
    if (ioc == nullptr || ioc->timeout == 0) return -1;
    const long long ms = static_cast<long long>(ioc->timeout) * MS_PER_SECOND;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void wqx_init_ioc(WQX_CONTEXT *ioc) {
    ioc->timeout = 0;
    ioc->trace = 0;
    ioc->disp_conn = -1;
    ioc->bytes_read = 0;
    ioc->bytes_sent = 0;
    ioc->use_tls = 0;
    ioc->tls_peeklen = 0;
    ioc->pas = nullptr;
    ioc->bad_cert_tls = 0;
    ioc->ignore_bad_cert = 0;
    ioc->cipher = nullptr;
}

WQX_CONTEXT *wqx_context(int sd) {
    if (sd < 0 || sd >= WQX_MAX_SOCKETS) return nullptr;
    std::atomic<WQX_CONTEXT *> &slot = blocks[sd / WQX_TABLE_BLOCK];
    WQX_CONTEXT *b = slot.load(std::memory_order_acquire);
    if (b == nullptr) {
        WQX_CONTEXT *fresh = static_cast<WQX_CONTEXT *>(calloc(WQX_TABLE_BLOCK, sizeof(WQX_CONTEXT)));
        if (fresh == nullptr) return nullptr;
        if (slot.compare_exchange_strong(b, fresh, std::memory_order_acq_rel))
            b = fresh;
        else
            free(fresh); // another thread published the block first; b holds it
    }
    return &b[sd % WQX_TABLE_BLOCK];
}

int wqx_socket(int af, int type, int protocol) {
    const int sd = socket(af, type, protocol);
    if (sd < 0) return sd;
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc == nullptr) {
        close(sd);
        errno = EMFILE;
        return -1;
    }
    wqx_init_ioc(ioc);
    signal(SIGPIPE, SIG_IGN);
    set_nonblocking(sd, true);
    return sd;
}

int wqx_connect(int sd, const struct sockaddr *name, socklen_t namelen) {
    set_nonblocking(sd, false);
    int r;
    do {
        r = connect(sd, name, namelen);
    } while (r < 0 && errno == EINTR);
    const int saved = errno;
    set_nonblocking(sd, true);
    errno = saved;
    return r;
}

int wqx_bind(int sd, const struct sockaddr *name, socklen_t namelen) {
    return bind(sd, name, namelen);
}

int wqx_assign(int newsd) {
    WQX_CONTEXT *ioc = wqx_context(newsd);
    if (ioc == nullptr) {
        errno = EMFILE;
        return -1;
    }
    wqx_init_ioc(ioc);
    signal(SIGPIPE, SIG_IGN);
    set_nonblocking(newsd, true);
    return newsd;
}

int wqx_accept(int sd, struct sockaddr *addr, socklen_t *addrlen) {
    set_nonblocking(sd, false);
    int r;
    do {
        r = accept(sd, addr, addrlen);
    } while (r < 0 && (errno == EPROTO || errno == ECONNABORTED || errno == EINTR));
    int saved = errno;
    if (r >= 0) {
        if (WQX_CONTEXT *ioc = wqx_context(r)) {
            wqx_init_ioc(ioc);
            set_nonblocking(r, true);
        } else {
            close(r);
            r = -1;
            saved = EMFILE;
        }
    }
    set_nonblocking(sd, true);
    errno = saved;
    return r;
}

int wqx_listen(int sd, int backlog) {
    return listen(sd, backlog);
}

int wqx_getsockopt(int sd, int level, int opt_name, void *opt_value, socklen_t *opt_len) {
    return getsockopt(sd, level, opt_name, opt_value, opt_len);
}

int wqx_setsockopt(int sd, int level, int opt_name, const void *opt_value, socklen_t opt_len) {
    return setsockopt(sd, level, opt_name, opt_value, opt_len);
}

int wqx_getsockname(int sd, struct sockaddr *addr, socklen_t *addrlen) {
    return getsockname(sd, addr, addrlen);
}

int wqx_getpeername(int sd, struct sockaddr *addr, socklen_t *addrlen) {
    return getpeername(sd, addr, addrlen);
}

void wqx_set_dispatcher(int sd, int disp_conn) {
    if (WQX_CONTEXT *ioc = wqx_context(sd)) ioc->disp_conn = disp_conn;
}

void wqx_set_trace(int sd) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc != nullptr && ioc->disp_conn != -1) ioc->trace = 1;
}

void wqx_set_blocking(int sd) {
    set_nonblocking(sd, false);
}

long wqx_sendmsg(int sd, const struct msghdr *message, int flags) {
    return static_cast<long>(sendmsg(sd, message, (flags & ~WQX_MSG_RAW) | MSG_NOSIGNAL));
}

long wqx_recvmsg(int sd, struct msghdr *message, int flags) {
    pollfd p{sd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return static_cast<long>(recvmsg(sd, message, flags & ~WQX_MSG_RAW));
}

int wqx_tryread(int sd) {
    pollfd p{sd, POLLIN, 0};
    return poll(&p, 1, 0);
}

int wqx_shutdown(int sd, int how) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (how >= SHUT_WR && ioc != nullptr && ioc->use_tls) wqx_tls_shutdown(sd);
    return shutdown(sd, how);
}

void wqx_set_timeout(int sd, uint32_t seconds) {
    if (WQX_CONTEXT *ioc = wqx_context(sd)) ioc->timeout = seconds;
}

long wqx_sendto(int sd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                socklen_t tolen) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc != nullptr && ioc->use_tls) return tls_send(ioc, buf, len);
    const int ms = wqx_timeout_ms(ioc);
    const int sysflags = flags & ~WQX_MSG_RAW;
    const bool plain = to == nullptr && sysflags == 0;
    if (ioc != nullptr && ioc->trace && len > 0)
        wqx_trace(WQX_TRACE_SENT, ioc->disp_conn, buf, len < INT32_MAX ? static_cast<int>(len) : INT32_MAX);
    const char *p = static_cast<const char *>(buf);
    size_t written = 0;
    bool failed = false;
    while (written < len) {
        const size_t piece = len - written < WQX_WRITE_PIECE ? len - written : WQX_WRITE_PIECE;
        const ssize_t r = plain ? write(sd, p + written, piece)
                                : sendto(sd, p + written, piece, sysflags | MSG_NOSIGNAL, to, tolen);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) {
            failed = true;
            break;
        }
        if (r > 0) written += static_cast<size_t>(r);
        if (written >= len) break;
        const int w = wait_writable(sd, ms);
        if (w < 0) {
            failed = true;
            break;
        }
        if (w > 0) break;
    }
    if (ioc != nullptr) {
        ioc->bytes_sent += static_cast<uint32_t>(written);
        if (ioc->disp_conn != -1) {
            const int saved = errno;
            wqx_enqueue_stats(ioc->disp_conn, ioc->bytes_read, ioc->bytes_sent);
            errno = saved;
        }
    }
    return failed ? -1 : static_cast<long>(written);
}

long wqx_send(int sd, const void *buf, size_t len, int flags) {
    return wqx_sendto(sd, buf, len, flags, nullptr, 0);
}

long wqx_recvfrom(int sd, void *buf, size_t len, int flags, struct sockaddr *from,
                  socklen_t *fromlen) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    if (ioc != nullptr && ioc->use_tls && (flags & WQX_MSG_RAW) == 0)
        return tls_recv(ioc, buf, len, flags);
    const int ms = wqx_timeout_ms(ioc);
    const int sysflags = flags & ~WQX_MSG_RAW;
    const bool plain = from == nullptr && sysflags == 0;
    // Read first: a busy connection needs no poll; wait only when nothing is there yet.
    ssize_t r = -1;
    for (int waits = 0;;) {
        r = plain ? read(sd, buf, len) : recvfrom(sd, buf, len, sysflags, from, fromlen);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        if (waits++ == WQX_READ_TRIES) {
            errno = EAGAIN;
            break;
        }
        if (wait_readable(sd, ms) < 0) break;
    }
    // A peek leaves the bytes in place: they are traced and counted when they are read.
    if (ioc != nullptr && (sysflags & MSG_PEEK) == 0) {
        const int saved = errno;
        if (r > 0) {
            if (ioc->trace) wqx_trace(WQX_TRACE_RECEIVED, ioc->disp_conn, buf, static_cast<int>(r));
            ioc->bytes_read += static_cast<uint32_t>(r);
        }
        if (ioc->disp_conn != -1) wqx_enqueue_stats(ioc->disp_conn, ioc->bytes_read, ioc->bytes_sent);
        errno = saved;
    }
    return static_cast<long>(r);
}

long wqx_recv(int sd, void *buf, size_t len, int flags) {
    return wqx_recvfrom(sd, buf, len, flags, nullptr, nullptr);
}

int wqx_close(int sd) {
    if (WQX_CONTEXT *ioc = wqx_context(sd)) {
        if (ioc->disp_conn != -1) wqx_force_refresh();
        if (ioc->use_tls) wqx_tls_shutdown(sd);
    }
    return close(sd);
}

uint32_t wqx_inet_addr(const char *buff) {
    unsigned part[4] = {0, 0, 0, 0};
    const char *s = buff;
    for (int i = 0; i < 4 && s != nullptr && *s != '\0'; ++i) {
        unsigned v = 0;
        bool digits = false;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + static_cast<unsigned>(*s - '0');
            digits = true;
            ++s;
        }
        if (!digits) break;
        part[i] = v & 0xff;
        if (*s != '.') break;
        ++s;
    }
    const uint32_t host = (part[0] << 24) | (part[1] << 16) | (part[2] << 8) | part[3];
    return htonl(host);
}

int wqx_gethostname(char *name, size_t namelen) {
    char buf[WQX_HOST_NAME_BYTES];
    if (gethostname(buf, sizeof buf) != 0) return -1;
    buf[sizeof buf - 1] = '\0';
    std::string result = buf;
    if (result.find('.') == std::string::npos) {
        int err = 0;
        const hostent *h = wqx_gethostbyname(buf, &err);
        if (h != nullptr && h->h_name != nullptr) {
            if (strchr(h->h_name, '.') == nullptr && h->h_aliases != nullptr && h->h_aliases[0] != nullptr &&
                strchr(h->h_aliases[0], '.') != nullptr) {
                result = h->h_aliases[0];
            } else {
                result = h->h_name;
            }
        }
    }
    if (result.size() > WQX_HOST_NAME_BYTES - 1) result.resize(WQX_HOST_NAME_BYTES - 1);
    if (namelen == 0) return 0;
    const size_t n = result.size() < namelen - 1 ? result.size() : namelen - 1;
    memcpy(name, result.data(), n);
    name[n] = '\0';
    return 0;
}

char *wqx_inet_ntoa(uint32_t addr, char *buff) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    snprintf(buff, WQX_INET_TEXT, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buff;
}
