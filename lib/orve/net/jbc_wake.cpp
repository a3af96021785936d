/* jbc_wake.cpp - the job controller's wake-up datagram.
 *
 * JBC_REQUEST: nine big-endian 32-bit words (length, poll flag, job count, minimum and maximum
 * priority, four offsets into `strings`), the 32-byte blank-padded channel, the 23-byte start
 * time, then `strings`: queue name, start id, name filter, after time, each ended by a NUL.
 * Only packet_length = 91 + used strings bytes are sent.
 *
 * os_wake_deliver: 1 when the datagram went out whole, -2 otherwise (texts over 256 bytes
 * with their NULs, no address, a short send). os_init_deliver: 0, or -1 (no port in
 * ORVE_JBC_SERVICE, failed lookup, bad address, no socket, failed bind). A failed lookup or
 * socket is retried at the next wake-up; a good address and socket are kept for the life of
 * the process. The whole call runs under os_wake_deliver_mutex.
 * Reports: the first failure of the process goes to the server log and to standard error,
 * naming ORVE_JBC_SERVICE and the tailor file; later ones (every wake-up tries again) only to
 * the diagnostic stream while tracing. A missing port is not reported in queue-cache mode 1
 * (no job controller need run) unless tracing.
 */
#include "net/jbc_internal.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "net/wqx_socket.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/tailor.h"

#include <orve/os_environment.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

namespace {

constexpr int STRINGS_ROOM = 256;
constexpr int HEADER_BYTES = 91;
constexpr int START_TIME_BYTES = 23;
constexpr int32_t PRIO_UNIT = 1000;
constexpr int32_t PRIO_NONE = 999;
constexpr char SERVICE_NAME[] = "ORVE_JBC_SERVICE";

#pragma pack(push, 1)
struct st_jbc_request {
    int32_t packet_length;
    int32_t dopoll;
    int32_t numberofjobs;
    int32_t min_prio;
    int32_t max_prio;
    int32_t off_queuename;
    int32_t off_start_id;
    int32_t off_name_filter;
    int32_t off_aftertime;
    char chancode[JBC_NAME_MAX];
    char start_time[START_TIME_BYTES];
    char strings[STRINGS_ROOM];
};
#pragma pack(pop)
static_assert(sizeof(st_jbc_request) == HEADER_BYTES + STRINGS_ROOM, "JBC_REQUEST layout");
static_assert(offsetof(st_jbc_request, strings) == HEADER_BYTES, "JBC_REQUEST strings");

int sockfd = -1;
sockaddr_in serv_addr{};
bool address_known = false;
jbc::host_lookup_routine lookup_routine = wqx_gethostbyname;

// queue_cache_mode of a queue directory that is its own cache (no job controller needed).
constexpr int32_t QUEUE_CACHE_DIRECTORY = 1;

// Whether the process has said that a wake-up could not go out.
std::atomic<bool> wake_failure_reported{false};

// A wake-up that cannot go out, said with what is wrong. The first of the process goes to the
// server log and to standard error with the tailor file that gives ORVE_JBC_SERVICE; the later
// ones only to the diagnostic stream while tracing, since every wake-up tries again.
void wake_failed(const char *format, ...) __attribute__((format(printf, 1, 2)));
void wake_failed(const char *format, ...) {
    char what[vstring::capacity * 2];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    if (wake_failure_reported.exchange(true)) {
        if (os_environment.debug) os_write_message("JBC: %s", what);
        return;
    }
    vstring tailor;
    os_tailor_file_name(&tailor);
    char text[sizeof what + vstring::capacity + 64];
    const int n =
        std::snprintf(text, sizeof text, "cannot wake the job controller: %s (tailor file %.*s)",
                      what, orve::cs_len(&tailor), tailor.body);
    if (n <= 0) return;
    const size_t length =
        static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    orve::say_in_log_and_on_stderr(text, length);
}

int channel_length(const char *chancode) {
    int n = 0;
    while (n < JBC_NAME_MAX && chancode[n] != ' ' && chancode[n] != '\0') ++n;
    return n;
}

// Resolves ORVE_JBC_SERVICE into serv_addr; 0 or -1.
int resolve_service() {
    vstring name, value;
    initstrings(&name, SERVICE_NAME);
    value.length = 0;
    const bool defined = os_get_tailor(&name, &value) == 1; // an undefined name gives its own text
    char text[vstring::capacity + 1];
    const int32_t n = orve::cs_len(&value);
    std::memcpy(text, value.body, static_cast<size_t>(n));
    text[n] = '\0';
    bool is_name = false;
    for (int32_t i = 0; i < n; ++i)
        if ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z')) is_name = true;
    std::memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    char *colon = strchr(text, ':');
    if (colon == nullptr) {
        // In queue-cache mode the queue directory is the cache and no job controller need run:
        // a wake-up with no port is then expected and is reported only while tracing.
        if (os_environment.queue_cache_mode == QUEUE_CACHE_DIRECTORY && !os_environment.debug)
            return -1;
        if (defined)
            wake_failed("%s=%s names no port (host:port)", SERVICE_NAME, text);
        else
            wake_failed("%s (host:port) is not defined", SERVICE_NAME);
        return -1;
    }
    *colon = '\0';
    char *port = colon + 1;
    if (char *more = strchr(port, ':')) *more = '\0';
    if (is_name) {
        int herr = 0;
        hostent *h = lookup_routine(text, &herr);
        if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr ||
            h->h_length != static_cast<int>(sizeof(in_addr))) {
            wake_failed("the host %s of %s is not found (%d)", text, SERVICE_NAME, herr);
            return -1;
        }
        std::memcpy(&serv_addr.sin_addr, h->h_addr_list[0], sizeof(in_addr));
    } else {
        const in_addr_t a = inet_addr(text);
        if (a == INADDR_NONE) {
            wake_failed("%s of %s is no address", text, SERVICE_NAME);
            return -1;
        }
        serv_addr.sin_addr.s_addr = a;
    }
    serv_addr.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    return 0;
}

void render_trace(const st_jbc_request &r, int used, const char *chancode) {
    char strings[STRINGS_ROOM + 1];
    for (int i = 0; i < used; ++i) strings[i] = r.strings[i] == '\0' ? '#' : r.strings[i];
    strings[used] = '\0';
    os_write_message("os_wake_deliver: packet send is \"/%d/%d/%d/%d/%d/%d/%d/%d/%d/%.*s/%.*s/%s/\"",
                     static_cast<int>(ntohl(r.packet_length)), static_cast<int>(ntohl(r.dopoll)),
                     static_cast<int>(ntohl(r.numberofjobs)), static_cast<int>(ntohl(r.min_prio)),
                     static_cast<int>(ntohl(r.max_prio)),
                     static_cast<int>(ntohl(r.off_queuename)),
                     static_cast<int>(ntohl(r.off_start_id)),
                     static_cast<int>(ntohl(r.off_name_filter)),
                     static_cast<int>(ntohl(r.off_aftertime)), channel_length(chancode), chancode,
                     START_TIME_BYTES, r.start_time, strings);
}

int32_t be(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

} // namespace

namespace jbc {

host_lookup_routine set_host_lookup_routine(host_lookup_routine routine) {
    const host_lookup_routine old = lookup_routine;
    lookup_routine = routine != nullptr ? routine : wqx_gethostbyname;
    return old;
}

void wake_forget() {
    if (sockfd >= 0) wqx_close(sockfd);
    sockfd = -1;
    address_known = false;
    wake_failure_reported.store(false);
}

} // namespace jbc

int os_init_deliver() {
    if (!address_known) {
        if (resolve_service() != 0) return -1;
        address_known = true;
    }
    if (sockfd >= 0) wqx_close(sockfd); // a direct second call makes a fresh socket
    sockfd = wqx_socket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd < 0) {
        sockfd = -1;
        wake_failed("no socket: %s", std::strerror(errno));
        return -1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (wqx_bind(sockfd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        wake_failed("the socket cannot be bound: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int os_wake_deliver(const char *chancode, const vstring *queuename, const shortvstring *aftertime,
                    bool /*spawnflag*/, int32_t dopoll, int32_t numberofjobs, int32_t min_prio,
                    int32_t max_prio, const char *start_time, const vstring *start_id,
                    const vstring *name_filter) {
    int32_t prio = max_prio - PRIO_UNIT * (max_prio / PRIO_UNIT);
    if (prio <= 0) prio = PRIO_NONE;
    os_lock_mutex(&os_wake_deliver_mutex);
    const int qlen = orve::cs_len(queuename), slen = orve::cs_len(start_id);
    const int flen = orve::cs_len(name_filter), alen = orve::cs_len(aftertime);
    if (os_environment.debug) {
        os_write_message("OS_WAKE_DELIVER called for channel \"%.*s\".", channel_length(chancode),
                         chancode);
        os_write_message("os_wake_deliver: queuename len = %d", qlen);
        os_write_message("os_wake_deliver: start_id len = %d", slen);
        os_write_message("os_wake_deliver: name_filter len = %d", flen);
        os_write_message("os_wake_deliver: aftertime len = %d", alen);
    }
    if (sockfd < 0 && os_init_deliver() != 0) {
        os_unlock_mutex(&os_wake_deliver_mutex);
        return -2;
    }
    const int used = qlen + slen + flen + alen + 4;
    if (used > STRINGS_ROOM) {
        wake_failed("the wake-up's texts take %d bytes, more than %d", used, STRINGS_ROOM);
        os_unlock_mutex(&os_wake_deliver_mutex);
        return -2;
    }
    st_jbc_request r;
    std::memset(&r, 0, sizeof r);
    const int off_start = qlen + 1, off_filter = off_start + slen + 1;
    const int off_after = off_filter + flen + 1;
    r.dopoll = be(dopoll);
    r.numberofjobs = be(numberofjobs);
    r.min_prio = be(min_prio);
    r.max_prio = be(prio);
    r.off_queuename = be(0);
    r.off_start_id = be(off_start);
    r.off_name_filter = be(off_filter);
    r.off_aftertime = be(off_after);
    std::memcpy(r.chancode, chancode, JBC_NAME_MAX);
    std::memcpy(r.start_time, start_time, START_TIME_BYTES);
    std::memcpy(r.strings, queuename->body, static_cast<size_t>(qlen));
    std::memcpy(r.strings + off_start, start_id->body, static_cast<size_t>(slen));
    std::memcpy(r.strings + off_filter, name_filter->body, static_cast<size_t>(flen));
    std::memcpy(r.strings + off_after, aftertime->body, static_cast<size_t>(alen));
    const int length = HEADER_BYTES + used;
    r.packet_length = be(length);
    if (os_environment.debug) render_trace(r, used, chancode);
    const long sent = wqx_sendto(sockfd, &r, static_cast<size_t>(length), 0,
                                 reinterpret_cast<const sockaddr *>(&serv_addr), sizeof serv_addr);
    if (sent == length) {
        os_unlock_mutex(&os_wake_deliver_mutex);
        return 1;
    }
    if (sent < 0)
        wake_failed("the datagram to %s was not sent: %s", SERVICE_NAME, std::strerror(errno));
    else
        wake_failed("%ld of the datagram's %d bytes went to %s", sent, length, SERVICE_NAME);
    os_unlock_mutex(&os_wake_deliver_mutex);
    return -2;
}
