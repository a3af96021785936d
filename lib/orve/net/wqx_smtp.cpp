/* wqx_smtp.cpp - the SMTP client's open routine and the general connect call.
 *
 * Functions: wqx_smtp_open, wqx_getconnected, bad_format (see wqx_smtp.h); active_open is the
 * direct path of the open routine.
 * Messages of the open routine go through wqx_write_message_cond, gated by
 * os_environment.debug_tcp, with `why` as the copy buffer, so `why` always holds the latest.
 * Limits: the destination string is cut to WQX_OPEN_HOST_MAX characters, the interface
 * address read to WQX_INTERFACE_MAX.
 * Traps: a descriptor of 0 is a descriptor (a daemon with stdin closed gets it).
 */
#include "net/wqx_smtp.h"

#include "core/vstring.h"
#include "os/wqx.h"
#include "net/wqx_resolver.h"
#include "net/wqx_socket.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>

namespace {

constexpr int REPLY_OK = 9;
constexpr int REPLY_TRY_AGAIN = 136;
constexpr int REPLY_NO_SUCH_HOST = 216;
constexpr int NO_HOST = -2;
constexpr int NO_CONNECTION = -1;
constexpr int SECONDS_PER_MINUTE = 60;
constexpr uint32_t INADDR_BAD = 0xffffffffU;

void set_from_text(vstring *v) {
    v->body[vstring::capacity] = '\0';
    v->length = static_cast<int32_t>(strlen(v->body));
}

void printf_vstring(vstring *v, const char *format, const char *a, int b, const char *c, int d, bool with_local) {
    if (with_local)
        snprintf(v->body, vstring::capacity + 1, format, a, b, c, d);
    else
        snprintf(v->body, vstring::capacity + 1, format, a, c, d);
    set_from_text(v);
}

sockaddr_in ipv4(uint32_t addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = addr;
    return a;
}

// The direct path: a descriptor, NO_CONNECTION or NO_HOST.
int active_open(int *res_errno, const char *host, int port, int timeout_seconds, char *why, vstring *transportinfo,
                int max_address, uint32_t interface_addr) {
    const int debug = os_environment.debug_tcp;
    std::vector<uint32_t> addresses;
    bool literal = false;
    if (host[0] == '[') {
        literal = true;
        std::string text = host + 1;
        const size_t close = text.find(']');
        if (close != std::string::npos) text.resize(close);
        *res_errno = NO_DATA;
        if (bad_format(text.c_str())) {
            wqx_write_message_cond(debug, why, 0, "TCP active open: Bad domain literal format");
            return NO_HOST;
        }
        const uint32_t a = wqx_inet_addr(text.c_str());
        if (a == INADDR_BAD) {
            wqx_write_message_cond(debug, why, 0, "TCP active open: Failed wqx_inet_addr()");
            return NO_HOST;
        }
        addresses.push_back(a);
    } else {
        const hostent *h = wqx_gethostbyname(host, res_errno);
        if (h == nullptr) {
            wqx_write_message_cond(debug, why, 0, "TCP active open: Failed gethostbyname() on %s, resolver errno = %d",
                                   host, *res_errno);
            return NO_HOST;
        }
        if (h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
            wqx_write_message_cond(debug, why, 0,
                                   "TCP active open: Failed gethostbyname() on %s, no address list returned", host);
            *res_errno = NO_DATA;
            return NO_HOST;
        }
        // Copied out: the record is overwritten by the thread's next lookup.
        for (char **p = h->h_addr_list; *p != nullptr; ++p) {
            uint32_t a;
            memcpy(&a, *p, 4);
            addresses.push_back(a);
        }
    }
    char local_text[WQX_INET_TEXT], remote_text[WQX_INET_TEXT];
    for (size_t i = 0; i < addresses.size(); ++i) {
        const int sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
        if (sd < 0) {
            wqx_write_message_cond(debug, why, 1, "TCP active open: Failed socket()");
            return NO_CONNECTION;
        }
        wqx_set_timeout(sd, static_cast<uint32_t>(timeout_seconds));
        const sockaddr_in from = ipv4(interface_addr, 0);
        if (wqx_bind(sd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            wqx_write_message_cond(debug, why, 1, "TCP active open: Unable to bind to interface address");
            wqx_close(sd);
            return NO_CONNECTION;
        }
        wqx_inet_ntoa(addresses[i], remote_text);
        if (debug) wqx_write_message(nullptr, 0, "TCP active open: Trying to connect to %s", remote_text);
        const sockaddr_in to = ipv4(addresses[i], port);
        if (wqx_connect(sd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (wqx_getsockname(sd, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
                wqx_inet_ntoa(local.sin_addr.s_addr, local_text);
                printf_vstring(transportinfo, "TCP|%s|%d|%s|%d", local_text, ntohs(local.sin_port), remote_text, port,
                               true);
            } else {
                wqx_write_message_cond(debug, why, 1, "TCP active open: Failed getsockname()");
            }
            return sd;
        }
        wqx_write_message_cond(debug, why, 1, "TCP active open: Failed connect()");
        wqx_inet_ntoa(interface_addr, local_text);
        printf_vstring(transportinfo, "TCP|%s||%s|%d", local_text, 0, remote_text, port, false);
        wqx_close(sd);
        if (literal || static_cast<int>(i) >= max_address) break;
    }
    return NO_CONNECTION;
}

// Splits "a|b|c" into its fields.
std::vector<std::string> fields_of(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t bar = s.find('|', start);
        out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

int connect_one(uint32_t addr, int port) {
    const int sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
    if (sd < 0) return -1;
    const sockaddr_in to = ipv4(addr, port);
    if (wqx_connect(sd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return sd;
    const int saved = errno;
    wqx_close(sd);
    errno = saved;
    return -1;
}

} // namespace

int bad_format(const char *ipaddr) {
    int separators = 0;
    int part = 0;
    bool digits = false;
    for (const char *p = ipaddr; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + (*p - '0');
            digits = true;
            if (part > 255) return 1;
        } else if (*p == '.') {
            // Every part needs a digit: "1..2.3" is no address.
            if (!digits || ++separators > 3) return 1;
            part = 0;
            digits = false;
        } else {
            return 1;
        }
    }
    return separators == 3 && digits ? 0 : 1;
}

int wqx_smtp_open(void *scontext_, int *netfd, vstring *hostname, const vstring * /*mailbox*/,
                  const vstring * /*from_address*/, const vstring *interface_address, int timeout, bigvstring *why,
                  vstring *transportinfo, vstring *applicationinfo, int /*idummy*/, int port, int max_address) {
    const int debug = os_environment.debug_tcp;
    applicationinfo->length = 0;
    applicationinfo->body[0] = '\0';
    transportinfo->length = 0;
    transportinfo->body[0] = '\0';
    int32_t hlen = orve::cs_len(hostname);
    if (hlen > WQX_OPEN_HOST_MAX) hlen = WQX_OPEN_HOST_MAX;
    const std::vector<std::string> fields = fields_of(std::string(hostname->body, static_cast<size_t>(hlen)));
    // The host, cut at the first '|' and lower-cased, in the caller's string.
    std::string host = fields[0];
    for (char &c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    orve::cs_sets(hostname, host.c_str());
    std::string socks = fields.size() > 1 ? fields[1] : "";
    if (!socks.empty() && fields.size() > 2 && !fields[2].empty()) socks += ":" + fields[2];
    const std::string user = fields.size() > 3 ? fields[3] : "";
    const std::string pass = fields.size() > 4 ? fields[4] : "";

    if (debug) wqx_write_message(nullptr, 0, "os_smtp_open: Connecting to %s", host.c_str());
    int32_t wlen = orve::cs_len(why);
    why->body[wlen] = '\0';

    uint32_t interface_addr = 0;
    if (interface_address != nullptr && orve::cs_len(interface_address) > 0) {
        char text[WQX_INTERFACE_MAX + 1];
        int32_t n = orve::cs_len(interface_address);
        if (n > WQX_INTERFACE_MAX) n = WQX_INTERFACE_MAX;
        memcpy(text, interface_address->body, static_cast<size_t>(n));
        text[n] = '\0';
        interface_addr = wqx_inet_addr(text);
        char shown[WQX_INET_TEXT];
        if (debug) wqx_write_message(nullptr, 0, "                using interface address %s",
                                     wqx_inet_ntoa(interface_addr, shown));
    }
    const int timeout_seconds = timeout > 0 ? timeout * SECONDS_PER_MINUTE : 0;
    int res_errno = 0;
    int fd;
    if (!socks.empty()) {
        fd = wqx_socket(AF_INET, SOCK_STREAM, 0);
        *netfd = fd;
        if (fd < 0) {
            wqx_write_message_cond(debug, why->body, 1, "TCP socks open: Failed socket()");
            fd = NO_CONNECTION;
        } else {
            wqx_set_timeout(fd, static_cast<uint32_t>(timeout_seconds));
            const sockaddr_in from = ipv4(interface_addr, 0);
            bool closed = false;
            if (wqx_bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
                wqx_write_message_cond(debug, why->body, 1, "TCP socks open: Unable to bind to interface address");
                wqx_close(fd);
                fd = NO_CONNECTION;
            } else {
                const sockaddr_in to = ipv4(0, port);
                if (wqx_socks_connect_closed(fd, socks.c_str(), host.c_str(), user.c_str(), pass.c_str(),
                                             reinterpret_cast<const sockaddr *>(&to), sizeof to, &closed) != 0) {
                    wqx_write_message_cond(debug, why->body, 1, "TCP socks open: Unable to connect thru socks server");
                    if (!closed) wqx_close(fd);
                    fd = NO_CONNECTION;
                }
            }
        }
    } else {
        fd = active_open(&res_errno, host.c_str(), port, timeout_seconds, why->body, transportinfo, max_address,
                         interface_addr);
    }
    *netfd = fd;
    if (scontext_ != nullptr) *static_cast<int *>(scontext_) = fd;
    set_from_text(transportinfo);
    why->body[bigvstring::capacity] = '\0';
    why->length = static_cast<int32_t>(strlen(why->body));
    if (fd >= 0) {
        const int one = 1;
        wqx_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return REPLY_OK;
    }
    if (fd == NO_HOST && (res_errno == HOST_NOT_FOUND || res_errno == NO_DATA)) return REPLY_NO_SUCH_HOST;
    return REPLY_TRY_AGAIN;
}

int wqx_getconnected(const char *host, int port, const char *socks_server, int *res_errno) {
    int dummy = 0;
    if (res_errno == nullptr) res_errno = &dummy;
    *res_errno = -1;
    if (host == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int sd = -1;
    if (socks_server != nullptr && *socks_server != '\0') {
        sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
        if (sd < 0) return -1;
        const sockaddr_in to = ipv4(0, port);
        bool closed = false;
        if (wqx_socks_connect_closed(sd, socks_server, host, nullptr, nullptr, reinterpret_cast<const sockaddr *>(&to),
                                     sizeof to, &closed) != 0) {
            const int saved = errno;
            if (!closed) wqx_close(sd);
            errno = saved;
            return -1;
        }
    } else if (strchr(".0123456789[]", host[0]) == nullptr || host[0] == '\0') {
        const hostent *h = wqx_gethostbyname(host, res_errno);
        if (h == nullptr) return -1;
        if (h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
            *res_errno = NO_DATA;
            return -1;
        }
        std::vector<uint32_t> addresses;
        for (char **p = h->h_addr_list; *p != nullptr; ++p) {
            uint32_t a;
            memcpy(&a, *p, 4);
            addresses.push_back(a);
        }
        for (uint32_t a : addresses)
            if ((sd = connect_one(a, port)) >= 0) break;
        if (sd < 0) return -1;
    } else {
        std::string text = host;
        if (text[0] == '[') {
            text.erase(0, 1);
            const size_t close = text.find(']');
            if (close != std::string::npos) text.resize(close);
        }
        const uint32_t a = wqx_inet_addr(text.c_str());
        if (a == INADDR_BAD) {
            errno = EINVAL;
            return -1;
        }
        if ((sd = connect_one(a, port)) < 0) return -1;
    }
    *res_errno = 0;
    return sd;
}
