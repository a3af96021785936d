/* dispatcher_link.cpp - the worker's side of the dispatcher link (see dispatcher_link.h).
 *
 * Framing: a stream socket gives no message boundaries, so a reader takes the 2-byte length
 * first (peeked in peek mode, so that a packet too large for the caller stays in the
 * socket), then exactly the rest of the packet, waiting for every byte; the descriptor that
 * travels with the packet is collected from whichever receive brings it. Senders of a
 * process share one mutex and continue short writes, so a packet always goes out whole and
 * never between the bytes of another. Lengths under 3 or over the packet limit end the link.
 */
#include "net/dispatcher_link.h"

#include "core/vstring.h"
#include "net/dispatcher_debug.h"
#include "net/wqx_socket.h"
#include "os/tailor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef ORVE_DEFAULT_CONFIG_DIR
#define ORVE_DEFAULT_CONFIG_DIR "/opt/orve/config"
#endif

int master_socket = -1;

namespace {

std::mutex send_mutex;
// Dumps of concurrent packets are written one after the other (a lock of our own, since
// the debug writer itself takes the platform's global lock).
std::mutex dump_mutex;
std::mutex once_mutex;
std::atomic<int> peek_mode{-1};

std::string table_dir;
std::atomic<bool> table_dir_done{false};
char instance_name[DISP_INSTANCE_MAX + 1];
std::atomic<bool> instance_done{false};

// Writes a hex dump of a packet at the packet-dump bit, 512 bytes per line.
void dump_packet(const char *lead, int socket, const unsigned char *p, int n) {
    if ((DEBUG_get_level() & DDEBUG_PACKETS) == 0) return;
    for (int start = 0; start < n || start == 0; start += 512) {
        std::string line;
        char head[96];
        std::snprintf(head, sizeof head, "%s: conn %d, buffer (%d) ", lead, socket, n);
        line = head;
        for (int i = start; i < n && i < start + 512; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x ", p[i]);
            line += b;
        }
        dispatcher_DEBUG(DDEBUG_PACKETS, "%s", line.c_str());
        if (n == 0) break;
    }
}

// Closes every descriptor of a control message.
void close_passed(msghdr &m) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            close(fd);
        }
    }
}

// Takes the first passed descriptor into *kept (when it is still -1) and closes the others.
void collect_passed(msghdr &m, int *kept) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (*kept < 0) *kept = fd;
            else close(fd);
        }
    }
}

// One receive into p[0..n) with room for descriptors; the result of recvmsg.
long receive(int socket, unsigned char *p, size_t n, int flags, int *fd, bool keep) {
    iovec io{p, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    long got;
    do {
        got = wqx_recvmsg(socket, &m, flags | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (m.msg_controllen > 0) {
        if (keep) collect_passed(m, fd);
        else close_passed(m);
    }
    return got;
}

// True when the peer has closed its side of the stream (or the stream has failed).
bool peer_closed(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Receives exactly n bytes (more receives when the stream hands them over in pieces).
bool receive_all(int socket, unsigned char *p, size_t n, int *fd, long *last) {
    size_t have = 0;
    while (have < n) {
        const long got = receive(socket, p + have, n - have, MSG_WAITALL, fd, true);
        *last = got;
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

void send_whole(int socket, int cmd, const void *buffer, int buflen, const int *fdptr,
                int limit) {
    if (socket < 0) return;
    if (buflen < 0 || (buflen > 0 && buffer == nullptr)) buflen = 0;
    if (buflen + 3 > limit) {
        dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "comm_send: packet of %d bytes is too large",
                         buflen + 3);
        return;
    }
    unsigned char packet[DISP_PACKET_MAX];
    const uint16_t length = static_cast<uint16_t>(buflen + 3);
    std::memcpy(packet, &length, 2);
    packet[2] = static_cast<unsigned char>(cmd);
    if (buflen > 0) std::memcpy(packet + 3, buffer, static_cast<size_t>(buflen));

    {
        std::lock_guard<std::mutex> dump(dump_mutex);
        dump_packet("comm_send", socket, packet, length);
        if (fdptr != nullptr && *fdptr >= 0)
            dispatcher_DEBUG(DDEBUG_PACKETS,
                             "comm_send: packet sent included socket descriptor %d", *fdptr);
    }

    std::lock_guard<std::mutex> hold(send_mutex);
    size_t sent = 0;
    bool with_fd = fdptr != nullptr && *fdptr >= 0;
    while (sent < length) {
        iovec io{packet + sent, length - sent};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (with_fd) {
            std::memset(control, 0, sizeof control);
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), fdptr, sizeof(int));
        }
        const long n = wqx_sendmsg(socket, &m, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{socket, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) {
            const int e = errno;
            dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "comm_send: error %d sending packet (%s)", e,
                             std::strerror(e));
            return;
        }
        with_fd = false; // the descriptor went with the first bytes
        sent += static_cast<size_t>(n);
    }
}

std::string table_dir_of_tailor() {
    vstring value{};
    if (os_get_tailors("ORVE_TABLE", &value) == 1) {
        std::string dir(value.body, static_cast<size_t>(value.length));
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return ORVE_DEFAULT_CONFIG_DIR;
}

// The unix-domain address of path; false (ENAMETOOLONG) when it does not fit.
bool unix_address(const std::string &path, sockaddr_un *a, socklen_t *len) {
    std::memset(a, 0, sizeof *a);
    if (path.size() >= sizeof a->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(path.size() + sizeof(a->sun_family));
    return true;
}

} // namespace

const char *get_table_dir() {
    if (!table_dir_done.load()) {
        std::lock_guard<std::mutex> hold(once_mutex);
        if (!table_dir_done.load()) {
            table_dir = table_dir_of_tailor();
            table_dir_done.store(true);
        }
    }
    return table_dir.c_str();
}

std::string dispatcher_instance_name(const std::string &dir) {
    std::string text = dir.substr(0, 1024);
    struct stat st{};
    if (lstat(text.c_str(), &st) != 0) {
        const int e = errno;
        dispatcher_DEBUG(0, "get_instance_name: Unable to read configuration directory %s (%s)",
                         text.c_str(), std::strerror(e));
    } else if (S_ISLNK(st.st_mode)) {
        char target[1025];
        const ssize_t n = readlink(text.c_str(), target, 1024);
        if (n < 0) {
            const int e = errno;
            dispatcher_DEBUG(0, "get_instance_name: Unable to read symbolic link for %s (%s)",
                             text.c_str(), std::strerror(e));
        } else {
            text.assign(target, static_cast<size_t>(n));
        }
    }
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    size_t start = 0;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    std::string name = text.substr(start);
    for (char &c : name)
        if (c == '/' || c == '\\') c = '_';
    if (name.size() > DISP_INSTANCE_MAX) name.resize(DISP_INSTANCE_MAX);
    return name;
}

const char *get_instance_name() {
    if (!instance_done.load()) {
        const std::string dir = get_table_dir();
        std::lock_guard<std::mutex> hold(once_mutex);
        if (!instance_done.load()) {
            const std::string name = dispatcher_instance_name(dir);
            std::snprintf(instance_name, sizeof instance_name, "%s", name.c_str());
            instance_done.store(true);
        }
    }
    return instance_name;
}

int use_peek_for_release(const char *release) {
    const char *p = release != nullptr ? release : "";
    int major = 0, minor = 0;
    while (*p >= '0' && *p <= '9') major = major * 10 + (*p++ - '0');
    if (*p != '\0') {
        ++p;
        while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
    }
    dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "use_peek: major = %d, minor = %d", major, minor);
    return (major < 5 || (major == 5 && minor < 6)) ? 0 : MSG_PEEK;
}

int USE_PEEK() {
    int mode = peek_mode.load();
    if (mode >= 0) return mode;
    dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "use_peek: calling uname() to determine system version");
    utsname u{};
    if (uname(&u) != 0) std::abort(); // the kernel always answers uname
    dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "use_peek: system version is %s", u.release);
    mode = use_peek_for_release(u.release);
    peek_mode.store(mode);
    return mode;
}

int comm_connect(const char *identity) {
    const std::string id = identity != nullptr ? identity : "";
    const std::string instance = get_instance_name();
    const std::string slave = "/tmp/." + instance + "." + id + ".slave." + std::to_string(getpid());
    const std::string server = "/tmp/." + instance + "." + id + ".socket";
    sockaddr_un bind_addr{}, server_addr{};
    socklen_t bind_len = 0, server_len = 0;
    if (!unix_address(slave, &bind_addr, &bind_len) ||
        !unix_address(server, &server_addr, &server_len))
        return -1;
    const int sd = wqx_socket(AF_UNIX, SOCK_STREAM, 0);
    if (sd < 0) return -1;
    unlink(slave.c_str()); // a leftover of an earlier process with our number
    if (wqx_bind(sd, reinterpret_cast<sockaddr *>(&bind_addr), bind_len) != 0) {
        const int e = errno;
        wqx_close(sd);
        errno = e;
        return -1;
    }
    unlink(slave.c_str());
    dispatcher_DEBUG(DDEBUG_LINK, "Connecting to %s...", id.c_str());
    if (wqx_connect(sd, reinterpret_cast<sockaddr *>(&server_addr), server_len) != 0) {
        const int e = errno;
        wqx_close(sd);
        errno = e;
        return -1;
    }
    // /tmp is open to every user: the daemon must be root or ourselves.
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (getsockopt(sd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        dispatcher_DEBUG(DDEBUG_LINK_ERRORS,
                         "comm_connect: %s is served by user %u, neither root nor our own user",
                         server.c_str(), static_cast<unsigned>(peer.uid));
        wqx_close(sd);
        errno = EACCES;
        return -1;
    }
    wqx_set_timeout(sd, 0);
    wqx_set_blocking(sd);
    return sd;
}

int comm_connect_master(const char *identity) {
    master_socket = comm_connect(identity);
    return master_socket;
}

void comm_send_packet(int socket, int cmd, const void *buffer, int buflen) {
    send_whole(socket, cmd, buffer, buflen, nullptr, DISP_PACKET_MAX);
}
void comm_send_packet_master(int cmd, const void *buffer, int buflen) {
    comm_send_packet(master_socket, cmd, buffer, buflen);
}
void comm_send_packet_fd(int socket, int cmd, const void *buffer, int buflen, const int *fdptr) {
    send_whole(socket, cmd, buffer, buflen, fdptr, DISP_PACKET_FD_MAX);
}
void comm_send_packet_fd_master(int cmd, const void *buffer, int buflen, const int *fdptr) {
    comm_send_packet_fd(master_socket, cmd, buffer, buflen, fdptr);
}

int comm_read_packet(int socket, void *buffer, int buflen, int *fdptr) {
    if (fdptr != nullptr) *fdptr = -1;
    if (socket < 0) return -1;
    const int peek = USE_PEEK();
    unsigned char packet[DISP_PACKET_MAX];
    int fd = -1;
    long got;
    if (peek != 0) {
        // One length byte: the second is on its way, unless the peer has closed (the byte
        // stays readable, so looking again would never end). Once it has, one more look
        // takes whatever it sent before it closed.
        bool closed = false;
        for (;;) {
            got = receive(socket, packet, 2, MSG_PEEK | MSG_WAITALL, &fd, false);
            if (got != 1 || closed) break;
            closed = peer_closed(socket);
        }
    } else {
        got = receive_all(socket, packet, 2, &fd, &got) ? 2 : got;
    }
    if (got < 0) {
        const int e = errno;
        dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "comm_read: error %d reading packet, conn %d (%s)",
                         e, socket, std::strerror(e));
        if (fd >= 0) close(fd);
        return -1;
    }
    if (got < 2) {
        dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "comm_read: error reading packet, conn %d", socket);
        if (fd >= 0) close(fd);
        return -1;
    }
    uint16_t length;
    std::memcpy(&length, packet, 2);
    if (length < 3 || length > DISP_PACKET_MAX || length - 2 > buflen || buffer == nullptr) {
        dispatcher_DEBUG(DDEBUG_PACKETS, "comm_read: packet is too large, conn %d", socket);
        dispatcher_DEBUG(DDEBUG_PACKETS, "comm_read: in size %d, buff size %d", length, buflen);
        dispatcher_DEBUG(DDEBUG_PACKETS, "comm_read: %02x %02x ...", packet[0], packet[1]);
        if (fd >= 0) close(fd);
        return -1;
    }
    long last = 0;
    const size_t offset = peek != 0 ? 0 : 2;
    if (!receive_all(socket, packet + offset, length - offset, &fd, &last)) {
        if (last < 0) {
            const int e = errno;
            dispatcher_DEBUG(DDEBUG_LINK_ERRORS,
                             "comm_read: error %d reading packet, conn %d (%s)", e, socket,
                             std::strerror(e));
        } else {
            dispatcher_DEBUG(DDEBUG_LINK_ERRORS, "comm_read: error reading packet, conn %d",
                             socket);
        }
        if (fd >= 0) close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> dump(dump_mutex);
    dump_packet("comm_read", socket, packet, length);
    if (fd >= 0) {
        if (fdptr != nullptr) {
            const int adopted = wqx_assign(fd);
            if (adopted < 0) close(fd);
            *fdptr = adopted;
            dispatcher_DEBUG(DDEBUG_PACKETS, "comm_read: packet read included socket descriptor %d",
                             fd);
        } else {
            close(fd);
        }
    }
    std::memcpy(buffer, packet + 2, static_cast<size_t>(length - 2));
    return length - 2;
}

int comm_read_packet_master(void *buffer, int buflen, int *fdptr) {
    return comm_read_packet(master_socket, buffer, buflen, fdptr);
}

namespace {
// HELLO and WHOAMI payloads: 4 zero bytes, the process id, counted service name [and tag].
void send_announce(int socket, int cmd, const char *servicename, const char *tag, bool with_tag) {
    unsigned char payload[256] = {};
    size_t n = 4;
    const int32_t pid = getpid();
    std::memcpy(payload + n, &pid, 4);
    n += 4;
    const size_t room = sizeof payload - n - 2; // both length bytes
    size_t slen = servicename != nullptr ? std::strlen(servicename) : 0;
    size_t tlen = with_tag && tag != nullptr ? std::strlen(tag) : 0;
    if (slen > 255) slen = 255;
    if (slen > room) slen = room;
    if (tlen > 255) tlen = 255;
    if (slen + tlen > room) tlen = room - slen;
    payload[n++] = static_cast<unsigned char>(slen);
    if (slen > 0) std::memcpy(payload + n, servicename, slen);
    n += slen;
    if (with_tag) {
        payload[n++] = static_cast<unsigned char>(tlen);
        if (tlen > 0) std::memcpy(payload + n, tag, tlen);
        n += tlen;
    }
    comm_send_packet(socket, cmd, payload, static_cast<int>(n));
}
} // namespace

void comm_send_hello(int socket, const char *servicename, const char *tag) {
    send_announce(socket, DISP_HELLO, servicename, tag, true);
}
void comm_send_hello_master(const char *servicename, const char *tag) {
    comm_send_hello(master_socket, servicename, tag);
}
void comm_send_whoami(int socket, const char *servicename) {
    send_announce(socket, DISP_WHOAMI, servicename, nullptr, false);
}
void comm_send_whoami_master(const char *servicename) { comm_send_whoami(master_socket, servicename); }

void comm_close(int socket) {
    if (socket < 0) return;
    wqx_shutdown(socket, 2);
    wqx_close(socket);
}
void comm_close_master() {
    comm_close(master_socket);
    master_socket = -1;
}
int comm_check_dispatcher() { return 0; }
void comm_set_dispatcher(int pid) { (void)pid; }

const char *codetoasc(int code) {
    switch (code) {
    case DISP_START: return "START";
    case DISP_INCOMING: return "INCOMING";
    case DISP_SHUTDOWN: return "SHUTDOWN";
    case DISP_STOP: return "STOP";
    case DISP_INCOMING_TRACE: return "INCOMING_TRACE";
    case DISP_YOUARE: return "YOUARE";
    case DISP_INCOMING_TLS: return "INCOMING_TLS";
    case DISP_TLS_CIPHERS: return "TLS_CIPHERS";
    case DISP_TLS_BITS: return "TLS_BITS";
    case DISP_TLS_BITS_REJMSG: return "TLS_BITS_REJMSG";
    case DISP_SET_RELOAD: return "SET_RELOAD";
    default: return "??";
    }
}
