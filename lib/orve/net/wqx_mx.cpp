/* wqx_mx.cpp - MX lookup of a mail domain, first text of a TXT record, and the MX settings.
 *
 * Functions: wqx_getmxrr, wqx_gettxt, wqx_domain_mx, wqx_debug_mx,
 * wqx_set_local_host_routine. Results are listed in wqx_mx.h.
 *
 * Queries are built with res_nmkquery and sent with res_nsend on the calling thread's
 * resolver state; answers are read into a per-thread buffer of WQX_ANSWER_BYTES (a name server
 * that answers with more than 512 bytes keeps every MX record). Every read of the answer is
 * checked against its end; a record that runs past it ends the walk.
 *
 * Traps: a CNAME answer restarts the lookup on its target with an empty host buffer; a later
 * return of the host itself names the last target.
 */
#include "net/wqx_mx.h"

#include "core/random.h"
#include "core/vstring.h"
#include "os/wqx.h"
#include "net/wqx_resolver.h"

#include <arpa/nameser.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <resolv.h>

int os_domain_mx = 0;
int os_debug_mx = 1;

namespace {

constexpr int QUERY_BYTES = 512;
constexpr int CNAME_BYTES = 1025;
constexpr int HEADER_BYTES = 12;
constexpr int RANDOM_SCALE = 32768;
constexpr int SHUFFLE_BIT = 0x400;

wqx_local_host_routine local_host_routine = nullptr;

const char *rcode_name(int rcode, char *num) {
    static const char *const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",
                                        "REFUSED"};
    if (rcode >= 0 && rcode <= 5)
        return names[rcode];
    if (rcode == 15)
        return "NOCHANGE";
    std::snprintf(num, 12, "%d", rcode);
    return num;
}

unsigned get16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

unsigned char *answer_buffer() {
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[WQX_ANSWER_BYTES]);
    return buf.get();
}

bool is_local(const char *name, char **localhost, int maxlocalhost, int debug_mx) {
    for (int j = 0; localhost != nullptr && j < maxlocalhost; j++) {
        if (localhost[j] != nullptr && strcasecmp(name, localhost[j]) == 0) {
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: Matched in local host name table");
            return true;
        }
    }
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: after local check, isremote = %d", 1);
    if (local_host_routine == nullptr)
        return false;
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: calling mm_is_local_host for %s", name);
    vstring v{};
    catvstrings(&v, name);
    if (local_host_routine(&v)) {
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: mm_ matched host as local");
        return true;
    }
    return false;
}

} // namespace

wqx_local_host_routine wqx_set_local_host_routine(wqx_local_host_routine routine) {
    const wqx_local_host_routine previous = local_host_routine;
    local_host_routine = routine;
    return previous;
}

bool wqx_local_host_routine_registered() { return local_host_routine != nullptr; }
void wqx_domain_mx(int i) { os_domain_mx = i; }
void wqx_debug_mx(int i) { os_debug_mx = i; }

int wqx_getmxrr(const char *host, char **mxhosts, int maxmx, char **localhost, int maxlocalhost,
                char *hostbuf, int maxhostbuf, int *res_errno, int domain_mx, int debug_mx) {
    int dummy_errno = 0;
    if (res_errno == nullptr)
        res_errno = &dummy_errno;
    if (host == nullptr || mxhosts == nullptr || hostbuf == nullptr || maxhostbuf < 1) {
        *res_errno = NO_RECOVERY;
        return -2;
    }
    if (maxmx > WQX_MAX_MX)
        maxmx = WQX_MAX_MX;
    char current[CNAME_BYTES];
    std::strncpy(current, host, CNAME_BYTES - 1);
    current[CNAME_BYTES - 1] = '\0';

    // The host itself as the only answer; false when it does not fit the caller's buffer.
    auto copy_host = [&]() {
        const size_t n = std::strlen(current);
        if (n + 1 > static_cast<size_t>(maxhostbuf))
            return false;
        std::memcpy(hostbuf, current, n + 1);
        mxhosts[0] = hostbuf;
        return true;
    };
    auto host_itself = [&]() {
        if (!copy_host()) {
            *res_errno = NO_RECOVERY;
            return -2;
        }
        return 1;
    };

    if (domain_mx <= 0) {
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: NOMX set; MX lookup not done for %s", host);
        return host_itself();
    }
    const bool strict = domain_mx == WQX_MX_STRICT;
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: Looking up MX records for %s", host);
    res_state rs = wqx_resolver_state();
    if (rs == nullptr) {
        if (debug_mx)
            wqx_write_message(nullptr, 1, "MX lookup: res_send failed");
        *res_errno = TRY_AGAIN;
        return -1;
    }
    if (os_debug_mx > 1)
        rs->options |= RES_DEBUG;

    unsigned char *answer = answer_buffer();
    auto prefs = std::make_unique<uint16_t[]>(WQX_MAX_MX);
    int cnames = 0;
    for (;;) {
        unsigned char query[QUERY_BYTES];
        const int qlen = res_nmkquery(rs, ns_o_query, current, ns_c_in, ns_t_mx, nullptr, 0,
                                      nullptr, query, sizeof query);
        if (qlen < 0) {
            if (debug_mx)
                wqx_write_message(nullptr, 1, "MX lookup: res_mkquery failed");
            *res_errno = NO_RECOVERY;
            return -2;
        }
        const int alen = res_nsend(rs, query, qlen, answer, WQX_ANSWER_BYTES);
        if (alen < HEADER_BYTES) {
            if (debug_mx)
                wqx_write_message(nullptr, 1, "MX lookup: res_send failed");
            *res_errno = TRY_AGAIN;
            return -1;
        }
        const unsigned char *eom = answer + (alen < WQX_ANSWER_BYTES ? alen : WQX_ANSWER_BYTES);
        const int rcode = answer[3] & 0x0f;
        const bool authoritative = (answer[2] & 0x04) != 0;
        int qdcount = static_cast<int>(get16(answer + 4));
        int ancount = static_cast<int>(get16(answer + 6));
        if (rcode != ns_r_noerror || ancount == 0) {
            char num[12];
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: rcode = %s (%d), ancount = %d",
                                         rcode_name(rcode, num), rcode, ancount);
            switch (rcode) {
            case ns_r_noerror:
            case ns_r_formerr:
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: zero ancount, treat as single MX of value 0");
                if (strict) {
                    copy_host();
                    *res_errno = NO_DATA;
                    return -1;
                }
                return host_itself();
            case ns_r_servfail:
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: Domain Name Server returned SERVER FAILED error");
                *res_errno = TRY_AGAIN;
                return -1;
            case ns_r_nxdomain:
                if (strict) {
                    *res_errno = HOST_NOT_FOUND;
                    return -3;
                }
                if (debug_mx)
                    wqx_write_message(nullptr, 0, authoritative
                                                    ? "MX lookup: Authoritative HOST_NOT_FOUND for %s, try direct connect"
                                                    : "MX lookup: Nonauthoritative HOST_NOT_FOUND for %s, try direct connect",
                                             current);
                return host_itself();
            case ns_r_notimpl:
            case ns_r_refused:
                *res_errno = NO_RECOVERY;
                return -2;
            default:
                *res_errno = TRY_AGAIN;
                return -1;
            }
        }

        // Walk the answer.
        const unsigned char *cp = answer + HEADER_BYTES;
        while (qdcount-- > 0 && cp < eom) {
            const int n = dn_skipname(cp, eom);
            if (n < 0) {
                cp = eom;
                break;
            }
            cp += n + NS_QFIXEDSZ;
        }
        char *bp = hostbuf;
        int room = maxhostbuf;
        int nmx = 0;
        bool seenlocal = false;
        unsigned localpref = 0;
        bool restart = false;
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: ancount = %d, cp < eom = %d, nmx < maxmx = %d",
                                     ancount, cp < eom ? 1 : 0, nmx < maxmx ? 1 : 0);
        while (ancount-- > 0 && cp < eom && nmx < maxmx) {
            int n = dn_expand(answer, eom, cp, bp, room);
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: dn_expand returned %d", n);
            if (n < 0)
                break;
            cp += n;
            if (cp + NS_RRFIXEDSZ > eom)
                break;
            const unsigned type = get16(cp);
            cp += NS_INT16SZ + NS_INT16SZ + NS_INT32SZ;
            const unsigned dlen = get16(cp);
            cp += NS_INT16SZ;
            if (cp + dlen > eom)
                break;
            const unsigned char *next = cp + dlen;
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: type is %d (%s)", type,
                                         type == ns_t_cname ? "CNAME" : type == ns_t_mx ? "MX" : "??");
            if (type == ns_t_cname) {
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: CNAME answer to MX query");
                if (cnames >= WQX_MAX_CNAMES) {
                    if (debug_mx)
                        wqx_write_message(nullptr, 0, "MX lookup: Too many CNAME iterations");
                    cp = next;
                    continue;
                }
                cnames++;
                char target[CNAME_BYTES];
                if (dn_expand(answer, eom, cp, target, sizeof target) < 0) {
                    if (debug_mx)
                        wqx_write_message(nullptr, 0, "MX lookup: Error expanding CNAME RR");
                    break;
                }
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: `%s` -> `%s` (new query)", current, target);
                std::memcpy(current, target, sizeof current);
                restart = true;
                break;
            }
            if (type != ns_t_mx) {
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: Unexpected answer type %d, size %d", type, dlen);
                cp = next;
                continue;
            }
            if (dlen < NS_INT16SZ)
                break;
            const unsigned pref = get16(cp);
            cp += NS_INT16SZ;
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: pref = %d", pref);
            n = dn_expand(answer, eom, cp, bp, room);
            if (n < 0) {
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: Error expanding MX RR");
                break;
            }
            cp = next;
            if (debug_mx) {
                wqx_write_message(nullptr, 0, "MX lookup: Expanded to MX host %s, preference %d", bp, pref);
                wqx_write_message(nullptr, 0, "MX lookup: j = %d, maxlocalhost = %d", 0, maxlocalhost);
            }
            const bool local = !strict && is_local(bp, localhost, maxlocalhost, debug_mx);
            if (debug_mx && !strict)
                wqx_write_message(nullptr, 0, "MX lookup: isremote = %d, seenlocal = %d, pref = %d, localpref = %d",
                                         local ? 0 : 1, seenlocal ? 1 : 0, pref, localpref);
            if (local) {
                if (!seenlocal || pref < localpref)
                    localpref = pref;
                seenlocal = true;
                continue;
            }
            prefs[nmx] = static_cast<uint16_t>(pref);
            mxhosts[nmx++] = bp;
            const int used = static_cast<int>(std::strlen(bp)) + 1;
            bp += used;
            room -= used;
            if (room <= 0)
                break;
        }
        if (restart)
            continue;

        if (nmx == 0) {
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: No MX records found and retained");
            if (strict) {
                copy_host();
                *res_errno = NO_DATA;
                return -1;
            }
            return host_itself();
        }
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: retained %d MX records", nmx);
        for (int i = 0; i < nmx; i++) {
            for (int j = 0; j < nmx; j++) {
                int32_t seed = -1; // the process seed
                const int draw = static_cast<int>(simplerandom(&seed) * RANDOM_SCALE);
                const bool swap = (j > i && prefs[i] > prefs[j]) ||
                                  (domain_mx > 1 && i != j && prefs[i] == prefs[j] &&
                                   (draw & SHUFFLE_BIT) != 0);
                if (swap) {
                    std::swap(prefs[i], prefs[j]);
                    std::swap(mxhosts[i], mxhosts[j]);
                }
            }
        }
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: Sorting loop finished");
        if (seenlocal) {
            int cut = 0;
            while (cut < nmx && prefs[cut] < localpref)
                cut++;
            if (cut == 0) {
                if (debug_mx)
                    wqx_write_message(nullptr, 0, "MX lookup: Localhost is first MX -- attempting direct delivery");
                return host_itself();
            }
            nmx = cut;
        }
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: returning from wqx_getmxrr with %d", nmx);
        return nmx;
    }
}

int wqx_gettxt(const char *host, char *txtbuf, int txtbufsiz) {
    if (host == nullptr || txtbuf == nullptr || txtbufsiz < 2)
        return -1;
    res_state rs = wqx_resolver_state();
    if (rs == nullptr)
        return TRY_AGAIN;
    char current[CNAME_BYTES];
    std::strncpy(current, host, CNAME_BYTES - 1);
    current[CNAME_BYTES - 1] = '\0';
    unsigned char *answer = answer_buffer();
    int cnames = 0;
    for (;;) {
        const int alen = res_nquery(rs, current, ns_c_in, ns_t_txt, answer, WQX_ANSWER_BYTES);
        if (alen <= 0) {
            const int h = rs->res_h_errno;
            return h != 0 ? h : TRY_AGAIN;
        }
        if (alen < HEADER_BYTES)
            return -1;
        const unsigned char *eom = answer + (alen < WQX_ANSWER_BYTES ? alen : WQX_ANSWER_BYTES);
        const int rcode = answer[3] & 0x0f;
        int qdcount = static_cast<int>(get16(answer + 4));
        int ancount = static_cast<int>(get16(answer + 6));
        if (rcode != ns_r_noerror || ancount == 0) {
            switch (rcode) {
            case ns_r_noerror: return 0;
            case ns_r_formerr:
            case ns_r_notimpl:
            case ns_r_refused: return 3;
            case ns_r_nxdomain: return 1;
            default: return 2;
            }
        }
        const unsigned char *cp = answer + HEADER_BYTES;
        while (qdcount-- > 0 && cp < eom) {
            const int n = dn_skipname(cp, eom);
            if (n < 0)
                return -1;
            cp += n + NS_QFIXEDSZ;
        }
        bool restart = false;
        while (ancount-- > 0 && cp < eom) {
            const int n = dn_skipname(cp, eom);
            if (n < 0)
                return -1;
            cp += n;
            if (cp + NS_RRFIXEDSZ > eom)
                return -1;
            const unsigned type = get16(cp);
            cp += NS_INT16SZ + NS_INT16SZ + NS_INT32SZ;
            const unsigned dlen = get16(cp);
            cp += NS_INT16SZ;
            if (cp + dlen > eom)
                return -1;
            const unsigned char *next = cp + dlen;
            if (type == ns_t_cname) {
                if (cnames >= WQX_MAX_CNAMES) {
                    cp = next;
                    continue;
                }
                cnames++;
                char target[CNAME_BYTES];
                if (dn_expand(answer, eom, cp, target, sizeof target) < 0)
                    return -1;
                std::memcpy(current, target, sizeof current);
                restart = true;
                break;
            }
            if (type == ns_t_txt && dlen >= 1) {
                int len = cp[0];
                if (len > static_cast<int>(dlen) - 1)
                    len = static_cast<int>(dlen) - 1;
                if (len > txtbufsiz - 2)
                    len = txtbufsiz - 2;
                for (int i = 0; i < len; i++) {
                    const unsigned char b = cp[1 + i];
                    txtbuf[i] = b >= 32 && b <= 126 ? static_cast<char>(b) : ' ';
                }
                txtbuf[len] = '\0';
                return 0;
            }
            cp = next;
        }
        if (!restart)
            return -1;
    }
}
