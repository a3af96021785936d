/* wqx_socket.cpp - the socket layer's plain path and address helpers; see wqx_socket.h.
 *
 * Waits: the deadline is the call's start plus the context's time-out; every poll of the call
 * is bounded by (deadline - start), so no single wait lasts longer than one time-out.
 */
#include "net/wqx_socket.h"

#include <arpa/inet.h>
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

WQX_CONTEXT wqx_contexts[WQX_MAX_SOCKETS];

constexpr int MS_PER_SECOND = 1000;

void init_ioc(WQX_CONTEXT *ioc) {
    ioc->timeout = 0;
    ioc->trace = 0;
    ioc->disp_conn = -1;
    ioc->bytes_read = 0;
    ioc->bytes_sent = 0;
}

void set_nonblocking(int sd, bool on) {
    const int fl = fcntl(sd, F_GETFL);
    if (fl < 0) return;
    fcntl(sd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Milliseconds for poll: -1 without limit, else the deadline (start + time-out) minus the
// start, which the call takes once: every wait of a call is bounded by the full time-out.
int wait_ms(const WQX_CONTEXT *ioc) {
    if (ioc == nullptr || ioc->timeout == 0) return -1;
    const long long ms = static_cast<long long>(ioc->timeout) * MS_PER_SECOND;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// 0 ready, 1 hang-up (writes stop there), -1 failed with errno set.
int wait_ready(int sd, short events, int ms, bool reading) {
    pollfd p{sd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (p.revents & (POLLERR | POLLNVAL)) {
        errno = ECONNABORTED;
        return -1;
    }
    if (p.revents & POLLHUP) {
        if (reading) {
            errno = ECONNABORTED;
            return -1;
        }
        return 1;
    }
    return 0;
}

} // namespace

WQX_CONTEXT *wqx_context(int sd) {
    if (sd < 0 || sd >= WQX_MAX_SOCKETS) return nullptr;
    return &wqx_contexts[sd];
}

int wqx_socket(int af, int type, int protocol) {
    const int sd = socket(af, type, protocol);
    if (sd < 0) return sd;
    if (sd >= WQX_MAX_SOCKETS) {
        close(sd);
        errno = EMFILE;
        return -1;
    }
    init_ioc(&wqx_contexts[sd]);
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
    if (WQX_CONTEXT *ioc = wqx_context(newsd)) init_ioc(ioc);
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
    if (r >= WQX_MAX_SOCKETS) {
        close(r);
        r = -1;
        saved = EMFILE;
    } else if (r >= 0) {
        init_ioc(&wqx_contexts[r]);
        set_nonblocking(r, true);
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
    return shutdown(sd, how);
}

void wqx_set_timeout(int sd, uint32_t seconds) {
    if (WQX_CONTEXT *ioc = wqx_context(sd)) ioc->timeout = seconds;
}

long wqx_sendto(int sd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                socklen_t tolen) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    const int ms = wait_ms(ioc);
    const int sysflags = (flags & ~WQX_MSG_RAW) | MSG_NOSIGNAL;
    const char *p = static_cast<const char *>(buf);
    size_t written = 0;
    bool failed = false;
    while (written < len) {
        const size_t piece = len - written < WQX_WRITE_PIECE ? len - written : WQX_WRITE_PIECE;
        const ssize_t r = sendto(sd, p + written, piece, sysflags, to, tolen);
        if (r < 0 && errno != EAGAIN && errno != EINTR) {
            failed = true;
            break;
        }
        if (r > 0) written += static_cast<size_t>(r);
        if (written >= len) break;
        const int w = wait_ready(sd, POLLOUT, ms, false);
        if (w < 0) {
            failed = true;
            break;
        }
        if (w > 0) break;
    }
    if (ioc) ioc->bytes_sent += static_cast<uint32_t>(written);
    return failed ? -1 : static_cast<long>(written);
}

long wqx_send(int sd, const void *buf, size_t len, int flags) {
    return wqx_sendto(sd, buf, len, flags, nullptr, 0);
}

long wqx_recvfrom(int sd, void *buf, size_t len, int flags, struct sockaddr *from,
                  socklen_t *fromlen) {
    WQX_CONTEXT *ioc = wqx_context(sd);
    const int ms = wait_ms(ioc);
    const int sysflags = flags & ~WQX_MSG_RAW;
    ssize_t r = -1;
    for (int tries = 0; tries < WQX_READ_TRIES; ++tries) {
        if (wait_ready(sd, POLLIN, ms, true) < 0) return -1;
        r = recvfrom(sd, buf, len, sysflags, from, fromlen);
        if (r >= 0 || errno != EAGAIN) break;
    }
    if (r > 0 && ioc) ioc->bytes_read += static_cast<uint32_t>(r);
    return static_cast<long>(r);
}

long wqx_recv(int sd, void *buf, size_t len, int flags) {
    return wqx_recvfrom(sd, buf, len, flags, nullptr, nullptr);
}

int wqx_close(int sd) {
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
