/* wqx_socks.cpp - the client side of SOCKS 5 (RFC 1928 CONNECT, RFC 1929 user name and
 * password).
 *
 * Functions: wqx_socks_connect, wqx_socks_connect_closed (see wqx_smtp.h).
 * Every message is read whole before it is judged: the method reply (2 bytes), the
 * authentication reply (2 bytes), the CONNECT reply (10 bytes, 22 for an IPv6 bound
 * address), so that no byte of the SOCKS dialogue is left for the protocol that follows.
 * Reads and writes go through the socket layer and so honour the socket's time-out.
 * The destination goes as a name (address type 3) unless it is an address literal
 * ("[192.0.2.1]", "[IPv6:...]", a bare dotted quad), which goes as its address bytes.
 * Traps: the password never reaches a diagnostics line.
 */
#include "net/wqx_smtp.h"

#include "net/wqx_resolver.h"
#include "net/wqx_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <string>

namespace {

constexpr unsigned char SOCKS_VERSION = 5;
constexpr unsigned char METHOD_NONE = 0;
constexpr unsigned char METHOD_PASSWORD = 2;
constexpr unsigned char METHOD_REFUSED = 0xff;
constexpr unsigned char AUTH_VERSION = 1;
constexpr unsigned char CMD_CONNECT = 1;
constexpr unsigned char ATYP_IPV4 = 1;
constexpr unsigned char ATYP_NAME = 3;
constexpr unsigned char ATYP_IPV6 = 4;
constexpr int REPLY_V4_BYTES = 10;
constexpr int REPLY_V6_BYTES = 22;
constexpr size_t CREDENTIAL_MAX = 255;

bool send_all(int sd, const unsigned char *p, size_t n) {
    return wqx_send(sd, p, n, 0) == static_cast<long>(n);
}

// Reads exactly n bytes; false at the end of data or on an error.
bool read_exact(int sd, unsigned char *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const long r = wqx_recv(sd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The SOCKS server's address: "host" or "host:port"; false with errno set.
bool server_address(const char *sockshost, sockaddr_in *sa) {
    std::string host = sockshost;
    int port = WQX_SOCKS_PORT;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        host.resize(colon);
        if (!digits.empty()) {
            char *end = nullptr;
            const long p = strtol(digits.c_str(), &end, 10);
            if (*end != '\0' || p < 1 || p > 65535) {
                errno = EINVAL;
                return false;
            }
            port = static_cast<int>(p);
        }
    }
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (host[0] >= '1' && host[0] <= '9') {
        sa->sin_addr.s_addr = wqx_inet_addr(host.c_str());
        return true;
    }
    int err = 0;
    const hostent *h = wqx_gethostbyname(host.c_str(), &err);
    if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
        errno = h == nullptr ? err : NO_DATA;
        return false;
    }
    memcpy(&sa->sin_addr, h->h_addr_list[0], 4);
    return true;
}

// The address of a host given as an address literal: "[192.0.2.1]", "[IPv6:2001:db8::1]" or a
// bare dotted quad. Answers ATYP_IPV4 or ATYP_IPV6 with the address bytes in out, or 0 for a name.
int address_literal(const char *host, unsigned char out[16]) {
    if (host == nullptr || *host == '\0') return 0;
    std::string text = host;
    if (text.front() == '[') {
        if (text.size() < 3 || text.back() != ']') return 0;
        text = text.substr(1, text.size() - 2);
        if (text.size() > 5 && strncasecmp(text.c_str(), "IPv6:", 5) == 0)
            return inet_pton(AF_INET6, text.c_str() + 5, out) == 1 ? ATYP_IPV6 : 0;
    }
    if (bad_format(text.c_str()) != 0) return 0;
    return inet_pton(AF_INET, text.c_str(), out) == 1 ? ATYP_IPV4 : 0;
}

} // namespace

int wqx_socks_connect_closed(int sd, const char *sockshost, const char *dnshost, const char *user,
                             const char *pass, const struct sockaddr *name, socklen_t namelen,
                             bool *closed) {
    *closed = false;
    if (sockshost == nullptr) return wqx_connect(sd, name, namelen);
    sockaddr_in server;
    if (!server_address(sockshost, &server)) return -1;
    if (wqx_connect(sd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) return -1;
    auto fail = [sd, closed](int err) {
        wqx_close(sd);
        *closed = true;
        errno = err;
        return -1;
    };
    const bool credentials = user != nullptr && *user != '\0' && pass != nullptr && *pass != '\0';
    const unsigned char greeting_none[] = {SOCKS_VERSION, 1, METHOD_NONE};
    const unsigned char greeting_both[] = {SOCKS_VERSION, 2, METHOD_NONE, METHOD_PASSWORD};
    if (credentials ? !send_all(sd, greeting_both, sizeof greeting_both)
                    : !send_all(sd, greeting_none, sizeof greeting_none))
        return fail(EIO);
    unsigned char reply[WQX_SOCKS_REPLY_MAX];
    if (!read_exact(sd, reply, 2)) return fail(EIO);
    if (reply[0] != SOCKS_VERSION) return fail(EINVAL);
    if (reply[1] == METHOD_PASSWORD) {
        if (!credentials) return fail(ENOTSUP);
        const size_t ulen = strnlen(user, CREDENTIAL_MAX + 1);
        const size_t plen = strnlen(pass, CREDENTIAL_MAX + 1);
        if (ulen > CREDENTIAL_MAX || plen > CREDENTIAL_MAX) return fail(EINVAL);
        unsigned char auth[3 + 2 * CREDENTIAL_MAX];
        size_t n = 0;
        auth[n++] = AUTH_VERSION;
        auth[n++] = static_cast<unsigned char>(ulen);
        memcpy(auth + n, user, ulen);
        n += ulen;
        auth[n++] = static_cast<unsigned char>(plen);
        memcpy(auth + n, pass, plen);
        n += plen;
        const bool sent = send_all(sd, auth, n);
        memset(auth, 0, sizeof auth);
        if (!sent) return fail(EIO);
        if (!read_exact(sd, reply, 2)) return fail(EIO);
        if (reply[1] != 0) return fail(EACCES);
    } else if (reply[1] == METHOD_REFUSED) {
        return fail(EACCES);
    } else if (reply[1] != METHOD_NONE) {
        return fail(EPROTO);
    }

    unsigned char request[4 + 1 + WQX_SOCKS_NAME_MAX + 2];
    size_t n = 0;
    request[n++] = SOCKS_VERSION;
    request[n++] = CMD_CONNECT;
    request[n++] = 0;
    uint16_t port_net = 0;
    if (name != nullptr && name->sa_family == AF_INET && namelen >= sizeof(sockaddr_in)) {
        port_net = reinterpret_cast<const sockaddr_in *>(name)->sin_port;
    } else if (name != nullptr && name->sa_family == AF_INET6 && namelen >= sizeof(sockaddr_in6)) {
        port_net = reinterpret_cast<const sockaddr_in6 *>(name)->sin6_port;
    } else {
        return fail(EINVAL);
    }
    unsigned char literal[16];
    const int literal_type = address_literal(dnshost, literal);
    if (literal_type == ATYP_IPV4 || literal_type == ATYP_IPV6) {
        // An address literal is an address, not a name for the server to resolve.
        const size_t len = literal_type == ATYP_IPV4 ? 4 : 16;
        request[n++] = static_cast<unsigned char>(literal_type);
        memcpy(request + n, literal, len);
        n += len;
    } else if (dnshost != nullptr && *dnshost != '\0') {
        const size_t len = strnlen(dnshost, WQX_SOCKS_NAME_MAX);
        request[n++] = ATYP_NAME;
        request[n++] = static_cast<unsigned char>(len);
        memcpy(request + n, dnshost, len);
        n += len;
    } else if (name->sa_family == AF_INET) {
        request[n++] = ATYP_IPV4;
        memcpy(request + n, &reinterpret_cast<const sockaddr_in *>(name)->sin_addr, 4);
        n += 4;
    } else {
        request[n++] = ATYP_IPV6;
        memcpy(request + n, &reinterpret_cast<const sockaddr_in6 *>(name)->sin6_addr, 16);
        n += 16;
    }
    memcpy(request + n, &port_net, 2);
    n += 2;
    if (!send_all(sd, request, n)) return fail(EIO);
    if (!read_exact(sd, reply, REPLY_V4_BYTES)) return fail(EIO);
    if (reply[0] != SOCKS_VERSION || reply[1] != 0 || (reply[3] != ATYP_IPV4 && reply[3] != ATYP_IPV6))
        return fail(EPROTO);
    if (reply[3] == ATYP_IPV6 && !read_exact(sd, reply + REPLY_V4_BYTES, REPLY_V6_BYTES - REPLY_V4_BYTES))
        return fail(EIO);
    return 0;
}

int wqx_socks_connect(int sd, const char *sockshost, const char *dnshost, const char *user, const char *pass,
                      int /*flags*/, const struct sockaddr *name, socklen_t namelen) {
    bool closed = false;
    return wqx_socks_connect_closed(sd, sockshost, dnshost, user, pass, name, namelen, &closed);
}
