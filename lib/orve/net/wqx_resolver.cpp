/* wqx_resolver.cpp - host lookups through the thread's own resolver state.
 *
 * Holds the process-wide list of name servers (a generation count tells the threads to set
 * up their state again) and the per-thread resolver state.
 * Functions: wqx_set_name_server, wqx_resolver_state, wqx_res_init, wqx_res_set_nameservers,
 * and the transport's lookup wrappers wqx_gethostbyname, wqx_gethostbyaddr (over
 * yzk_gethostbyname / yzk_gethostbyaddr, which walk the switch order).
 * Status: host records or null with h_errno-style codes (see wqx_resolver.h).
 * Traps: res_nclose must run before a second res_ninit of the same state, or its sockets
 * leak; the thread's state is closed at thread end.
 */
#include "net/wqx_resolver.h"

#include "net/gethnamaddr.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Seconds per try and number of tries towards a server chosen with wqx_set_name_server.
constexpr int CHOSEN_SERVER_RETRANS = 1;
constexpr int CHOSEN_SERVER_RETRY = 2;

// The name servers chosen by wqx_set_name_server or wqx_res_set_nameservers: how many (0 =
// the system's configuration), their addresses, whether the lookups are tuned for one near
// test server, and the generation that the threads compare with their own.
std::mutex server_mutex;
int server_count = 0;
sockaddr_in server_address[WQX_MAX_NAMESERVERS]{};
bool server_tuned = false;
std::atomic<unsigned> server_generation{1};

// One thread's resolver state; closed when the thread ends.
struct thread_resolver {
    struct __res_state state{};
    unsigned generation = 0;
    bool ready = false;
    ~thread_resolver() {
        if (ready) res_nclose(&state);
    }
};
thread_local thread_resolver resolver;

} // namespace

int wqx_set_name_server(const char *ipv4, uint16_t port) {
    std::lock_guard<std::mutex> lock(server_mutex);
    if (ipv4 == nullptr) {
        server_count = 0;
        server_tuned = false;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return -1;
        server_address[0] = a;
        server_count = 1;
        server_tuned = true;
    }
    ++server_generation;
    return 0;
}

res_state wqx_resolver_state() {
    const unsigned generation = server_generation.load();
    if (resolver.ready && resolver.generation == generation) return &resolver.state;
    if (resolver.ready) {
        res_nclose(&resolver.state);
        resolver.ready = false;
    }
    memset(&resolver.state, 0, sizeof resolver.state);
    if (res_ninit(&resolver.state) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(server_mutex);
    if (server_count > 0) {
        for (int i = 0; i < server_count; ++i) resolver.state.nsaddr_list[i] = server_address[i];
        resolver.state.nscount = server_count;
    }
    if (server_tuned) {
        // Names are taken as given: no search list, no local domain appended.
        resolver.state.options &= ~(RES_DEFNAMES | RES_DNSRCH);
        // A chosen server is near (a loopback test server): waiting long for it helps nothing.
        resolver.state.retrans = CHOSEN_SERVER_RETRANS;
        resolver.state.retry = CHOSEN_SERVER_RETRY;
    }
    resolver.generation = generation;
    resolver.ready = true;
    return &resolver.state;
}

int wqx_res_init() {
    // A fresh state: the system's configuration read again, the chosen servers applied.
    if (resolver.ready) {
        res_nclose(&resolver.state);
        resolver.ready = false;
    }
    return wqx_resolver_state() != nullptr ? 0 : -1;
}

int wqx_res_set_nameservers(const char *list) {
    if (wqx_res_init() != 0) return 0;
    sockaddr_in taken[WQX_MAX_NAMESERVERS]{};
    int n = 0;
    const char *p = list != nullptr ? list : "";
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == ','; };
    while (n < WQX_MAX_NAMESERVERS && *p != '\0') {
        while (*p != '\0' && separator(*p)) ++p;
        if (*p == '\0') break;
        const char *q = p;
        while (*q != '\0' && !separator(*q)) ++q;
        char item[64];
        const size_t len = static_cast<size_t>(q - p);
        in_addr a{};
        if (len < sizeof item) {
            memcpy(item, p, len);
            item[len] = '\0';
            if (inet_aton(item, &a) != 0) {
                taken[n].sin_family = AF_INET;
                taken[n].sin_port = htons(NS_DEFAULTPORT);
                taken[n].sin_addr = a;
                ++n;
            }
        }
        p = q;
    }
    if (n > 0) {
        {
            std::lock_guard<std::mutex> lock(server_mutex);
            for (int i = 0; i < n; ++i) server_address[i] = taken[i];
            server_count = n;
            server_tuned = false;
            ++server_generation;
        }
        wqx_resolver_state();
    }
    return n;
}

struct hostent *wqx_gethostbyname(const char *name, int *res_errno) {
    yzk_set_h_errno(TRY_AGAIN);
    hostent *h = yzk_gethostbyname(name);
    if (h == nullptr && res_errno != nullptr) *res_errno = yzk_get_h_errno();
    return h;
}

struct hostent *wqx_gethostbyaddr(const void *addr, socklen_t len, int type, int *res_errno) {
    yzk_set_h_errno(TRY_AGAIN);
    hostent *h = yzk_gethostbyaddr(static_cast<const char *>(addr), static_cast<int>(len), type);
    if (h == nullptr && res_errno != nullptr) *res_errno = yzk_get_h_errno();
    return h;
}
