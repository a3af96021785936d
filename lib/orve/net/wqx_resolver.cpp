/* wqx_resolver.cpp - host lookups through the thread's own resolver state.
 *
 * Holds the process-wide choice of name server (a generation count tells the threads to set
 * up their state again) and the per-thread resolver state, answer buffer and host record.
 * Functions: wqx_set_name_server, wqx_resolver_state, wqx_gethostbyname.
 * Status: host records or null with h_errno-style codes (see wqx_resolver.h).
 * Limits: WQX_HOST_ADDRESSES addresses, WQX_HOST_ALIASES aliases, names of NS_MAXDNAME.
 * Traps: res_nclose must run before a second res_ninit of the same state, or its sockets
 * leak; the thread's state is closed at thread end.
 */
#include "net/wqx_resolver.h"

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

// The name server chosen by wqx_set_name_server: a valid flag, its address and the
// generation that the threads compare with their own.
std::mutex server_mutex;
bool server_set = false;
sockaddr_in server_address{};
std::atomic<unsigned> server_generation{1};

// One thread's resolver state; closed when the thread ends.
struct thread_resolver {
    struct __res_state state{};
    unsigned generation = 0;
    bool ready = false;
    bool own_server = false;
    ~thread_resolver() {
        if (ready) res_nclose(&state);
    }
};
thread_local thread_resolver resolver;

// The host record handed out and the storage behind its pointers.
struct host_storage {
    hostent record{};
    char name[NS_MAXDNAME + 1];
    char alias_names[WQX_HOST_ALIASES][NS_MAXDNAME + 1];
    char *aliases[WQX_HOST_ALIASES + 1];
    in_addr addresses[WQX_HOST_ADDRESSES];
    char *address_list[WQX_HOST_ADDRESSES + 1];
    unsigned char answer[WQX_ANSWER_BYTES];
};
host_storage *storage() {
    // Allocated once per thread and kept: the record must stay valid after the call.
    thread_local struct holder {
        host_storage *p = nullptr;
        ~holder() { delete p; }
    } h;
    if (h.p == nullptr) h.p = new host_storage;
    return h.p;
}

void copy_name(char *to, const char *from) {
    strncpy(to, from, NS_MAXDNAME);
    to[NS_MAXDNAME] = '\0';
}

void start_record(host_storage *s, const char *name) {
    copy_name(s->name, name);
    s->record.h_name = s->name;
    s->record.h_aliases = s->aliases;
    s->record.h_addrtype = AF_INET;
    s->record.h_length = sizeof(in_addr);
    s->record.h_addr_list = s->address_list;
    s->aliases[0] = nullptr;
    s->address_list[0] = nullptr;
}

// Fills the record from a DNS answer to a type A query: CNAME owners become aliases, the
// owner of the addresses the official name. False when the answer holds no address.
bool parse_answer(host_storage *s, int length, const char *asked) {
    ns_msg msg;
    if (ns_initparse(s->answer, length, &msg) < 0) return false;
    start_record(s, asked);
    int naliases = 0, naddresses = 0;
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
        if (ns_rr_class(rr) != ns_c_in) continue;
        if (ns_rr_type(rr) == ns_t_cname) {
            if (naliases < WQX_HOST_ALIASES) {
                copy_name(s->alias_names[naliases], ns_rr_name(rr));
                s->aliases[naliases] = s->alias_names[naliases];
                s->aliases[++naliases] = nullptr;
            }
        } else if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == sizeof(in_addr)) {
            if (naddresses == 0) copy_name(s->name, ns_rr_name(rr));
            if (naddresses < WQX_HOST_ADDRESSES) {
                memcpy(&s->addresses[naddresses], ns_rr_rdata(rr), sizeof(in_addr));
                s->address_list[naddresses] = reinterpret_cast<char *>(&s->addresses[naddresses]);
                s->address_list[++naddresses] = nullptr;
            }
        }
    }
    return naddresses > 0;
}

// The system's lookup (hosts file, then its own name service order).
hostent *system_lookup(host_storage *s, const char *name, int *herr) {
    hostent *result = nullptr;
    char *buffer = reinterpret_cast<char *>(s->answer);
    const int r = gethostbyname_r(name, &s->record, buffer, sizeof s->answer, &result, herr);
    return r == 0 ? result : nullptr;
}

} // namespace

int wqx_set_name_server(const char *ipv4, uint16_t port) {
    std::lock_guard<std::mutex> lock(server_mutex);
    if (ipv4 == nullptr) {
        server_set = false;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return -1;
        server_address = a;
        server_set = true;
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
    resolver.own_server = server_set;
    if (server_set) {
        resolver.state.nsaddr_list[0] = server_address;
        resolver.state.nscount = 1;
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

struct hostent *wqx_gethostbyname(const char *name, int *res_errno) {
    host_storage *s = storage();
    int herr = TRY_AGAIN;
    in_addr literal;
    if (name != nullptr && inet_pton(AF_INET, name, &literal) == 1) {
        start_record(s, name);
        s->addresses[0] = literal;
        s->address_list[0] = reinterpret_cast<char *>(&s->addresses[0]);
        s->address_list[1] = nullptr;
        return &s->record;
    }
    if (name != nullptr && *name != '\0') {
        res_state state = wqx_resolver_state();
        if (state != nullptr) {
            state->res_h_errno = TRY_AGAIN;
            const int n = res_nsearch(state, name, ns_c_in, ns_t_a, s->answer, sizeof s->answer);
            if (n > 0 && parse_answer(s, n < WQX_ANSWER_BYTES ? n : WQX_ANSWER_BYTES, name)) {
                return &s->record;
            }
            herr = n > 0 ? NO_DATA : state->res_h_errno;
            if (!resolver.own_server) {
                int sys_err = herr;
                hostent *h = system_lookup(s, name, &sys_err);
                if (h != nullptr) return h;
            }
        }
    } else {
        herr = HOST_NOT_FOUND;
    }
    if (res_errno != nullptr) *res_errno = herr != 0 ? herr : TRY_AGAIN;
    return nullptr;
}

struct hostent *wqx_gethostbyaddr(const void *addr, socklen_t len, int type, int *res_errno) {
    host_storage *s = storage();
    int herr = HOST_NOT_FOUND;
    if (addr == nullptr || type != AF_INET || len != sizeof(in_addr)) {
        if (res_errno != nullptr) *res_errno = herr;
        return nullptr;
    }
    const auto *b = static_cast<const unsigned char *>(addr);
    char qname[NS_MAXDNAME];
    snprintf(qname, sizeof qname, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
    res_state state = wqx_resolver_state();
    if (state != nullptr) {
        state->res_h_errno = TRY_AGAIN;
        const int n = res_nquery(state, qname, ns_c_in, ns_t_ptr, s->answer, sizeof s->answer);
        ns_msg msg;
        if (n > 0 && ns_initparse(s->answer, n < WQX_ANSWER_BYTES ? n : WQX_ANSWER_BYTES, &msg) == 0) {
            for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
                ns_rr rr;
                if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
                if (ns_rr_type(rr) != ns_t_ptr) continue;
                char name[NS_MAXDNAME];
                if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name, sizeof name) < 0)
                    continue;
                start_record(s, name);
                memcpy(&s->addresses[0], addr, sizeof(in_addr));
                s->address_list[0] = reinterpret_cast<char *>(&s->addresses[0]);
                s->address_list[1] = nullptr;
                return &s->record;
            }
        }
        herr = n > 0 ? NO_DATA : state->res_h_errno;
        if (!resolver.own_server) {
            hostent *result = nullptr;
            int sys_err = herr;
            char *buffer = reinterpret_cast<char *>(s->answer);
            if (gethostbyaddr_r(addr, len, type, &s->record, buffer, sizeof s->answer, &result, &sys_err) == 0 &&
                result != nullptr)
                return result;
        }
    }
    if (res_errno != nullptr) *res_errno = herr != 0 ? herr : TRY_AGAIN;
    return nullptr;
}
