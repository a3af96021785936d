/* gethnamaddr.cpp - the switch-order walk for names and addresses, the DNS answer parser and
 * the sequential hosts-file scanner.
 *
 * Functions: yzk_gethostbyname, yzk_gethostbyaddr, yzk_set_h_errno, yzk_get_h_errno,
 * yzk__sethtent, yzk__gethtent, yzk__gethtbyname, yzk__gethtbyaddr, getanswer,
 * yzk_thread_state (see gethnamaddr.h).
 * getanswer reads only inside [answer, answer + anslen) and writes only inside the thread's
 * hostbuf: every name expansion is bounded by the room left, every fixed field is checked
 * against the end before it is read, and a record whose data runs past the end stops the
 * parse with what was gathered so far.
 * Traps: the walk's storage is the thread's; a result from "files" belongs to the hosts table.
 */
#include "net/gethnamaddr.h"

#include "net/getht.h"
#include "net/getsvc.h"
#include "net/wqx_mx.h"
#include "net/wqx_resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <resolv.h>

namespace {

constexpr int HEADER_BYTES = 12;

// The outcome of one source, and what the entry's bits make of it.
enum class step { result, notfound, unavail, tryagain };

bool ends_walk(step s, int32_t entry) {
    const auto e = static_cast<uint32_t>(entry);
    switch (s) {
    case step::result: return (e & SVC_SUCCESS_CONTINUE) == 0;
    case step::notfound: return (e & SVC_NOTFOUND_RETURN) != 0;
    case step::unavail: return (e & SVC_UNAVAIL_RETURN) != 0;
    case step::tryagain: return (e & SVC_TRYAGAIN_RETURN) != 0;
    }
    return false;
}

unsigned get16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

void debug_option(res_state rs) {
    if (os_debug_mx > 1 && rs != nullptr) rs->options |= RES_DEBUG;
}

// How a failed res_nsearch / res_nquery is classed: errno was cleared before the call.
step failed_query(res_state rs, int saved_errno) {
    _res_thread_state *st = yzk_thread_state();
    const int herr = rs != nullptr ? rs->res_h_errno : TRY_AGAIN;
    st->h_errno_value = herr != 0 ? herr : TRY_AGAIN;
    if (herr == HOST_NOT_FOUND) return step::notfound;
    if (rs == nullptr || saved_errno == ECONNREFUSED || saved_errno == ETIMEDOUT) return step::unavail;
    return step::tryagain;
}

// Digits and dots only, starting with a digit, not ending with a dot.
bool is_literal(const char *name) {
    if (!(name[0] >= '0' && name[0] <= '9')) return false;
    if (strspn(name, "0123456789.") != strlen(name)) return false;
    return name[strlen(name) - 1] != '.';
}

// The "dns" step for a name: the result (or null) and its class.
hostent *dns_name(const char *name, step *outcome) {
    _res_thread_state *st = yzk_thread_state();
    res_state rs = wqx_resolver_state();
    debug_option(rs);
    if (is_literal(name)) {
        in_addr a{};
        if (inet_aton(name, &a) == 0) {
            st->h_errno_value = HOST_NOT_FOUND;
            *outcome = step::notfound;
            return nullptr;
        }
        memcpy(st->host_addr, &a, 4);
        st->host.h_name = const_cast<char *>(name);
        st->host_aliases[0] = nullptr;
        st->host.h_aliases = st->host_aliases;
        st->host.h_addrtype = AF_INET;
        st->host.h_length = 4;
        st->h_addr_ptrs[0] = reinterpret_cast<char *>(st->host_addr);
        st->h_addr_ptrs[1] = nullptr;
        st->host.h_addr_list = st->h_addr_ptrs;
        *outcome = step::result;
        return &st->host;
    }
    if (rs == nullptr) {
        *outcome = failed_query(rs, 0);
        return nullptr;
    }
    unsigned char answer[HOST_ANSWER];
    errno = 0;
    const int n = res_nsearch(rs, name, ns_c_in, ns_t_a, answer, sizeof answer);
    const int saved = errno;
    if (n < 0) {
        *outcome = failed_query(rs, saved);
        return nullptr;
    }
    hostent *h = getanswer(answer, n < HOST_ANSWER ? n : HOST_ANSWER, false);
    *outcome = h != nullptr ? step::result : st->h_errno_value == HOST_NOT_FOUND ? step::notfound : step::tryagain;
    return h;
}

// The "dns" step for an IPv4 address.
hostent *dns_addr(const char *addr, int len, int type, step *outcome) {
    _res_thread_state *st = yzk_thread_state();
    res_state rs = wqx_resolver_state();
    debug_option(rs);
    if (rs == nullptr) {
        *outcome = failed_query(rs, 0);
        return nullptr;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(addr);
    char qname[64];
    snprintf(qname, sizeof qname, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
    unsigned char answer[HOST_ANSWER];
    errno = 0;
    const int n = res_nquery(rs, qname, ns_c_in, ns_t_ptr, answer, sizeof answer);
    const int saved = errno;
    if (n < 0) {
        *outcome = failed_query(rs, saved);
        return nullptr;
    }
    hostent *h = getanswer(answer, n < HOST_ANSWER ? n : HOST_ANSWER, true);
    if (h == nullptr) {
        *outcome = st->h_errno_value == HOST_NOT_FOUND ? step::notfound : step::tryagain;
        return nullptr;
    }
    h->h_addrtype = type;
    h->h_length = len;
    memcpy(st->host_addr, addr, 4);
    st->h_addr_ptrs[0] = reinterpret_cast<char *>(st->host_addr);
    st->h_addr_ptrs[1] = nullptr;
    h->h_addr_list = st->h_addr_ptrs;
    *outcome = step::result;
    return h;
}

// The walk shared by both lookups; `files` and `dns` run one source each. `stop` set by a
// step ends the walk at once with null.
template <class Files, class Dns> hostent *walk(Files files, Dns dns) {
    yzk_thread_state();
    const svcinfo *svc = yzk_getsvc();
    for (int i = 0; i < SVC_SOURCES; ++i) {
        const int32_t entry = svc->svcpath[SVC_HOSTS][i];
        if (entry == SVC_END) break;
        const int32_t code = entry & SVC_CODE_MASK;
        if (code == SVC_FILES) {
            yzk_init_htent();
            hostent *h = files();
            if (h != nullptr && ends_walk(step::result, entry)) return h;
            if (h == nullptr && ends_walk(step::notfound, entry)) return nullptr;
            if (ends_walk(step::unavail, entry)) return nullptr;
        } else if (code == SVC_DNS) {
            step outcome = step::tryagain;
            bool stop = false;
            hostent *h = dns(&outcome, &stop);
            if (stop) return nullptr;
            if (ends_walk(outcome, entry)) return outcome == step::result ? h : nullptr;
        }
    }
    return nullptr;
}

// The sequential scanner's file and line.
void endhtent(_res_thread_state *st) {
    if (st->hostf != nullptr && st->stayopen == 0) {
        fclose(st->hostf);
        st->hostf = nullptr;
    }
}

} // namespace

_res_thread_state *yzk_thread_state() {
    thread_local struct holder {
        std::unique_ptr<_res_thread_state> p;
        ~holder() {
            if (p && p->hostf != nullptr) fclose(p->hostf);
        }
    } h;
    if (!h.p) {
        h.p = std::make_unique<_res_thread_state>();
        memset(h.p.get(), 0, sizeof *h.p);
        // A thread's first lookup reads the switch file (once per process; while the file
        // cannot be opened, each new thread tries again).
        yzk_init_svc();
    }
    return h.p.get();
}

void yzk_set_h_errno(int err) { yzk_thread_state()->h_errno_value = err; }
int yzk_get_h_errno() { return yzk_thread_state()->h_errno_value; }

hostent *getanswer(const unsigned char *answer, int anslen, bool iquery) {
    _res_thread_state *st = yzk_thread_state();
    if (answer == nullptr || anslen < HEADER_BYTES) {
        st->h_errno_value = TRY_AGAIN;
        return nullptr;
    }
    const unsigned char *eom = answer + anslen;
    int qdcount = static_cast<int>(get16(answer + 4));
    int ancount = static_cast<int>(get16(answer + 6));
    const bool authoritative = (answer[2] & 0x04) != 0;
    const unsigned char *cp = answer + HEADER_BYTES;
    char *bp = st->hostbuf;
    char *const bufend = st->hostbuf + sizeof st->hostbuf;
    auto room = [&] { return static_cast<int>(bufend - bp); };
    auto keep = [&] { bp += strlen(bp) + 1; };
    hostent &host = st->host;
    host.h_name = nullptr;
    if (qdcount > 0) {
        int n;
        if (iquery) {
            n = dn_expand(answer, eom, cp, bp, room());
            if (n < 0) {
                st->h_errno_value = NO_RECOVERY;
                return nullptr;
            }
            host.h_name = bp;
            keep();
        } else {
            n = dn_skipname(cp, eom);
            if (n < 0) {
                st->h_errno_value = NO_RECOVERY;
                return nullptr;
            }
        }
        cp += n + NS_QFIXEDSZ;
        while (--qdcount > 0 && cp < eom) {
            n = dn_skipname(cp, eom);
            if (n < 0) break;
            cp += n + NS_QFIXEDSZ;
        }
    } else if (iquery) {
        st->h_errno_value = authoritative ? HOST_NOT_FOUND : TRY_AGAIN;
        return nullptr;
    }
    char **ap = st->host_aliases;
    char **hap = st->h_addr_ptrs;
    int haveanswer = 0;
    unsigned first_class = 0;
    host.h_aliases = st->host_aliases;
    while (ancount-- > 0 && cp < eom) {
        if (room() <= 0) break;
        int n = dn_expand(answer, eom, cp, bp, room());
        if (n < 0) break;
        cp += n;
        if (eom - cp < NS_RRFIXEDSZ) break;
        const unsigned type = get16(cp);
        const unsigned rclass = get16(cp + 2);
        const unsigned dlen = get16(cp + 8);
        cp += NS_RRFIXEDSZ;
        if (static_cast<unsigned>(eom - cp) < dlen) break; // a record past the end
        const unsigned char *next = cp + dlen;
        if (type == ns_t_cname) {
            if (ap < &st->host_aliases[HOST_MAXALIASES]) {
                *ap++ = bp;
                keep();
            }
        } else if (type == ns_t_ptr && iquery) {
            if (dn_expand(answer, eom, cp, bp, room()) < 0) break;
            host.h_name = bp;
            *ap = nullptr;
            return &host;
        } else if (type == ns_t_a && !iquery && dlen == 4) {
            // Only 4-byte records: the callers copy four bytes of every address.
            if (haveanswer == 0) {
                first_class = rclass;
                host.h_length = 4;
                host.h_addrtype = rclass == ns_c_in ? AF_INET : 0;
                host.h_name = bp;
                keep();
            }
            if (rclass == first_class && haveanswer < HOST_MAXADDRS) {
                // The next 4-byte boundary strictly after the current position.
                const size_t offset = static_cast<size_t>(bp - st->hostbuf);
                const size_t skip = 4 - offset % 4;
                if (static_cast<size_t>(room()) < skip + dlen) break;
                bp += skip;
                memcpy(bp, cp, dlen);
                *hap++ = bp;
                bp += dlen;
                ++haveanswer;
            }
        }
        cp = next;
    }
    if (haveanswer > 0) {
        *ap = nullptr;
        *hap = nullptr;
        host.h_addr_list = st->h_addr_ptrs;
        return &host;
    }
    st->h_errno_value = TRY_AGAIN;
    return nullptr;
}

hostent *yzk_gethostbyname(const char *name) {
    if (name == nullptr || *name == '\0') {
        yzk_set_h_errno(HOST_NOT_FOUND);
        return nullptr;
    }
    return walk([name] { return wqx_gethtbyname(name); },
                [name](step *outcome, bool *) { return dns_name(name, outcome); });
}

hostent *yzk_gethostbyaddr(const char *addr, int len, int type) {
    if (addr == nullptr) {
        yzk_set_h_errno(HOST_NOT_FOUND);
        return nullptr;
    }
    return walk([=] { return wqx_gethtbyaddr(addr, len, type); },
                [=](step *outcome, bool *stop) -> hostent * {
                    // Only IPv4 goes to DNS; anything else ends the whole walk.
                    if (type != AF_INET || len != 4) {
                        *stop = true;
                        return nullptr;
                    }
                    return dns_addr(addr, len, type, outcome);
                });
}

void yzk__sethtent(int f) {
    _res_thread_state *st = yzk_thread_state();
    if (st->hostf == nullptr)
        st->hostf = fopen(yzk_hosts_file(), "r");
    else
        rewind(st->hostf);
    st->stayopen = f;
}

hostent *yzk__gethtent() {
    _res_thread_state *st = yzk_thread_state();
    if (st->hostf == nullptr && (st->hostf = fopen(yzk_hosts_file(), "r")) == nullptr) return nullptr;
    char *line = st->hostbuf;
    while (fgets(line, HOST_LINE_MAX + 1, st->hostf) != nullptr) {
        if (line[0] == '#') continue;
        char *cut = strpbrk(line, "#\n");
        if (cut == nullptr) continue; // neither '#' nor a line end: too long, or the last line
        *cut = '\0';
        char *sep = strpbrk(line, " \t");
        if (sep == nullptr) continue;
        *sep++ = '\0';
        // The conversion's failure is not checked: an unreadable address stores 0.0.0.0.
        in_addr a{};
        inet_aton(line, &a);
        memcpy(st->hostaddr, &a, 4);
        st->host_addrs[0] = st->hostaddr;
        st->host_addrs[1] = nullptr;
        st->host.h_addr_list = st->host_addrs;
        st->host.h_addrtype = AF_INET;
        st->host.h_length = 4;
        sep += strspn(sep, " \t");
        st->host.h_name = sep;
        char **ap = st->host_aliases;
        char *p = strpbrk(sep, " \t");
        if (p != nullptr) *p++ = '\0';
        while (p != nullptr && *p != '\0') {
            p += strspn(p, " \t");
            if (*p == '\0') break;
            if (ap < &st->host_aliases[HOST_MAXALIASES]) *ap++ = p;
            p = strpbrk(p, " \t");
            if (p != nullptr) *p++ = '\0';
        }
        *ap = nullptr;
        st->host.h_aliases = st->host_aliases;
        return &st->host;
    }
    return nullptr;
}

hostent *yzk__gethtbyname(const char *name) {
    _res_thread_state *st = yzk_thread_state();
    yzk__sethtent(0);
    hostent *p;
    while ((p = yzk__gethtent()) != nullptr) {
        if (strcasecmp(p->h_name, name) == 0) break;
        bool found = false;
        for (char **cp = p->h_aliases; *cp != nullptr; ++cp)
            if (strcasecmp(*cp, name) == 0) {
                found = true;
                break;
            }
        if (found) break;
    }
    endhtent(st);
    return p;
}

hostent *yzk__gethtbyaddr(const char *addr, int len, int type) {
    _res_thread_state *st = yzk_thread_state();
    if (addr == nullptr || len < 0 || len > 4) return nullptr;
    yzk__sethtent(0);
    hostent *p;
    while ((p = yzk__gethtent()) != nullptr)
        if (p->h_addrtype == type && memcmp(p->h_addr_list[0], addr, static_cast<size_t>(len)) == 0) break;
    endhtent(st);
    return p;
}
