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

namespace {

// One MX lookup: the caller's arrays and buffer, the name now asked for (a CNAME target
// after a restart), the answer being walked, and what the walk has retained.
struct mx_lookup {
    char current[CNAME_BYTES];
    char **mxhosts;
    int maxmx;
    char **localhost;
    int maxlocalhost;
    char *hostbuf;
    int maxhostbuf;
    int *res_errno;
    int domain_mx;
    bool strict;
    int debug_mx;
    res_state rs = nullptr;
    unsigned char *answer = nullptr;
    const unsigned char *eom = nullptr;
    const unsigned char *cp = nullptr; // the next record of the answer
    char *bp = nullptr;                // where the next name goes in hostbuf
    int room = 0;                      // what is left of hostbuf from bp
    std::unique_ptr<uint16_t[]> prefs = std::make_unique<uint16_t[]>(WQX_MAX_MX);
    int cnames = 0;
    int nmx = 0;
    bool seenlocal = false;
    unsigned localpref = 0;
};

// What reading one answer record means for the walk.
enum class rr_step { next, stop, restart };

// The host itself as the only answer; false when it does not fit the caller's buffer.
bool copy_host(mx_lookup &q) {
    const size_t n = std::strlen(q.current);
    if (n + 1 > static_cast<size_t>(q.maxhostbuf))
        return false;
    std::memcpy(q.hostbuf, q.current, n + 1);
    q.mxhosts[0] = q.hostbuf;
    return true;
}

int host_itself(mx_lookup &q) {
    if (!copy_host(q)) {
        *q.res_errno = NO_RECOVERY;
        return -2;
    }
    return 1;
}

// Where a domain has no MX to use: the host itself, or under strict MX no data (the host
// still named in the buffer where it fits).
int no_mx(mx_lookup &q) {
    if (q.strict) {
        copy_host(q);
        *q.res_errno = NO_DATA;
        return -1;
    }
    return host_itself(q);
}

// Sends the MX query for q.current; 0 with the answer's length in *alen, or the status.
int send_query(mx_lookup &q, int *alen) {
    unsigned char query[QUERY_BYTES];
    const int qlen = res_nmkquery(q.rs, ns_o_query, q.current, ns_c_in, ns_t_mx, nullptr, 0,
                                  nullptr, query, sizeof query);
    if (qlen < 0) {
        if (q.debug_mx)
            wqx_write_message(nullptr, 1, "MX lookup: res_mkquery failed");
        *q.res_errno = NO_RECOVERY;
        return -2;
    }
    *alen = res_nsend(q.rs, query, qlen, q.answer, WQX_ANSWER_BYTES);
    if (*alen < HEADER_BYTES) {
        if (q.debug_mx)
            wqx_write_message(nullptr, 1, "MX lookup: res_send failed");
        *q.res_errno = TRY_AGAIN;
        return -1;
    }
    return 0;
}

// The result of an answer with an error code or no records.
int no_answer(mx_lookup &q, int rcode, bool authoritative, int ancount) {
    const int debug_mx = q.debug_mx;
    char num[12];
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: rcode = %s (%d), ancount = %d",
                                 rcode_name(rcode, num), rcode, ancount);
    switch (rcode) {
    case ns_r_noerror:
    case ns_r_formerr:
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: zero ancount, treat as single MX of value 0");
        return no_mx(q);
    case ns_r_servfail:
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: Domain Name Server returned SERVER FAILED error");
        *q.res_errno = TRY_AGAIN;
        return -1;
    case ns_r_nxdomain:
        if (q.strict) {
            *q.res_errno = HOST_NOT_FOUND;
            return -3;
        }
        if (debug_mx)
            wqx_write_message(nullptr, 0, authoritative
                                            ? "MX lookup: Authoritative HOST_NOT_FOUND for %s, try direct connect"
                                            : "MX lookup: Nonauthoritative HOST_NOT_FOUND for %s, try direct connect",
                                     q.current);
        return host_itself(q);
    case ns_r_notimpl:
    case ns_r_refused:
        *q.res_errno = NO_RECOVERY;
        return -2;
    default:
        *q.res_errno = TRY_AGAIN;
        return -1;
    }
}

// Sets q.cp past the question section of the answer (at its end when a name is bad).
void skip_questions(mx_lookup &q, int qdcount) {
    q.cp = q.answer + HEADER_BYTES;
    while (qdcount-- > 0 && q.cp < q.eom) {
        const int n = dn_skipname(q.cp, q.eom);
        if (n < 0) {
            q.cp = q.eom;
            return;
        }
        q.cp += n + NS_QFIXEDSZ;
    }
}

// A CNAME record (its data at q.cp, the next record at `next`): the lookup restarts on its
// target, unless there have been too many.
rr_step follow_cname(mx_lookup &q, const unsigned char *next) {
    if (q.debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: CNAME answer to MX query");
    if (q.cnames >= WQX_MAX_CNAMES) {
        if (q.debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: Too many CNAME iterations");
        q.cp = next;
        return rr_step::next;
    }
    q.cnames++;
    char target[CNAME_BYTES];
    if (dn_expand(q.answer, q.eom, q.cp, target, sizeof target) < 0) {
        if (q.debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: Error expanding CNAME RR");
        return rr_step::stop;
    }
    if (q.debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: `%s` -> `%s` (new query)", q.current, target);
    std::memcpy(q.current, target, sizeof q.current);
    return rr_step::restart;
}

// An MX record (`dlen` data bytes at q.cp): its host goes into hostbuf and is kept with its
// preference, unless it is this host, which only lowers the preference local hosts have.
rr_step take_mx(mx_lookup &q, unsigned dlen, const unsigned char *next) {
    const int debug_mx = q.debug_mx;
    if (dlen < NS_INT16SZ)
        return rr_step::stop;
    const unsigned pref = get16(q.cp);
    q.cp += NS_INT16SZ;
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: pref = %d", pref);
    if (dn_expand(q.answer, q.eom, q.cp, q.bp, q.room) < 0) {
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: Error expanding MX RR");
        return rr_step::stop;
    }
    q.cp = next;
    if (debug_mx) {
        wqx_write_message(nullptr, 0, "MX lookup: Expanded to MX host %s, preference %d", q.bp, pref);
        wqx_write_message(nullptr, 0, "MX lookup: j = %d, maxlocalhost = %d", 0, q.maxlocalhost);
    }
    const bool local = !q.strict && is_local(q.bp, q.localhost, q.maxlocalhost, debug_mx);
    if (debug_mx && !q.strict)
        wqx_write_message(nullptr, 0, "MX lookup: isremote = %d, seenlocal = %d, pref = %d, localpref = %d",
                                 local ? 0 : 1, q.seenlocal ? 1 : 0, pref, q.localpref);
    if (local) {
        if (!q.seenlocal || pref < q.localpref)
            q.localpref = pref;
        q.seenlocal = true;
        return rr_step::next;
    }
    q.prefs[q.nmx] = static_cast<uint16_t>(pref);
    q.mxhosts[q.nmx++] = q.bp;
    const int used = static_cast<int>(std::strlen(q.bp)) + 1;
    q.bp += used;
    q.room -= used;
    return q.room <= 0 ? rr_step::stop : rr_step::next;
}

// Reads the answer record at q.cp; a record that runs past the answer stops the walk.
rr_step read_record(mx_lookup &q) {
    const int n = dn_expand(q.answer, q.eom, q.cp, q.bp, q.room);
    if (q.debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: dn_expand returned %d", n);
    if (n < 0)
        return rr_step::stop;
    q.cp += n;
    if (q.cp + NS_RRFIXEDSZ > q.eom)
        return rr_step::stop;
    const unsigned type = get16(q.cp);
    q.cp += NS_INT16SZ + NS_INT16SZ + NS_INT32SZ;
    const unsigned dlen = get16(q.cp);
    q.cp += NS_INT16SZ;
    if (q.cp + dlen > q.eom)
        return rr_step::stop;
    const unsigned char *next = q.cp + dlen;
    if (q.debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: type is %d (%s)", type,
                                 type == ns_t_cname ? "CNAME" : type == ns_t_mx ? "MX" : "??");
    if (type == ns_t_cname)
        return follow_cname(q, next);
    if (type != ns_t_mx) {
        if (q.debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: Unexpected answer type %d, size %d", type, dlen);
        q.cp = next;
        return rr_step::next;
    }
    return take_mx(q, dlen, next);
}

// Walks `ancount` answer records from q.cp, retaining MX hosts; true when a CNAME restarts
// the lookup.
bool walk_answers(mx_lookup &q, int ancount) {
    q.bp = q.hostbuf;
    q.room = q.maxhostbuf;
    q.nmx = 0;
    q.seenlocal = false;
    q.localpref = 0;
    if (q.debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: ancount = %d, cp < eom = %d, nmx < maxmx = %d",
                                 ancount, q.cp < q.eom ? 1 : 0, q.nmx < q.maxmx ? 1 : 0);
    while (ancount-- > 0 && q.cp < q.eom && q.nmx < q.maxmx) {
        const rr_step step = read_record(q);
        if (step == rr_step::stop)
            return false;
        if (step == rr_step::restart)
            return true;
    }
    return false;
}

// Orders the retained hosts by preference; with randomising on, equal preferences are
// shuffled.
void sort_by_preference(mx_lookup &q) {
    for (int i = 0; i < q.nmx; i++) {
        for (int j = 0; j < q.nmx; j++) {
            int32_t seed = -1; // the process seed
            const int draw = static_cast<int>(simplerandom(&seed) * RANDOM_SCALE);
            const bool swap = (j > i && q.prefs[i] > q.prefs[j]) ||
                              (q.domain_mx > 1 && i != j && q.prefs[i] == q.prefs[j] &&
                               (draw & SHUFFLE_BIT) != 0);
            if (swap) {
                std::swap(q.prefs[i], q.prefs[j]);
                std::swap(q.mxhosts[i], q.mxhosts[j]);
            }
        }
    }
}

// The result of a walked answer: the retained hosts in order, cut before the first as
// preferred as this host (which, when it is the best, means delivering directly).
int retained_hosts(mx_lookup &q) {
    const int debug_mx = q.debug_mx;
    if (q.nmx == 0) {
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: No MX records found and retained");
        return no_mx(q);
    }
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: retained %d MX records", q.nmx);
    sort_by_preference(q);
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: Sorting loop finished");
    if (q.seenlocal) {
        int cut = 0;
        while (cut < q.nmx && q.prefs[cut] < q.localpref)
            cut++;
        if (cut == 0) {
            if (debug_mx)
                wqx_write_message(nullptr, 0, "MX lookup: Localhost is first MX -- attempting direct delivery");
            return host_itself(q);
        }
        q.nmx = cut;
    }
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: returning from wqx_getmxrr with %d", q.nmx);
    return q.nmx;
}

} // namespace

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
    mx_lookup q{{}, mxhosts, maxmx, localhost, maxlocalhost, hostbuf, maxhostbuf, res_errno,
                domain_mx, domain_mx == WQX_MX_STRICT, debug_mx};
    std::strncpy(q.current, host, CNAME_BYTES - 1);
    q.current[CNAME_BYTES - 1] = '\0';

    if (domain_mx <= 0) {
        if (debug_mx)
            wqx_write_message(nullptr, 0, "MX lookup: NOMX set; MX lookup not done for %s", host);
        return host_itself(q);
    }
    if (debug_mx)
        wqx_write_message(nullptr, 0, "MX lookup: Looking up MX records for %s", host);
    q.rs = wqx_resolver_state();
    if (q.rs == nullptr) {
        if (debug_mx)
            wqx_write_message(nullptr, 1, "MX lookup: res_send failed");
        *res_errno = TRY_AGAIN;
        return -1;
    }
    if (os_debug_mx > 1)
        q.rs->options |= RES_DEBUG;

    q.answer = answer_buffer();
    for (;;) {
        int alen = 0;
        if (const int st = send_query(q, &alen); st != 0)
            return st;
        q.eom = q.answer + (alen < WQX_ANSWER_BYTES ? alen : WQX_ANSWER_BYTES);
        const int rcode = q.answer[3] & 0x0f;
        const bool authoritative = (q.answer[2] & 0x04) != 0;
        const int qdcount = static_cast<int>(get16(q.answer + 4));
        const int ancount = static_cast<int>(get16(q.answer + 6));
        if (rcode != ns_r_noerror || ancount == 0)
            return no_answer(q, rcode, authoritative, ancount);
        skip_questions(q, qdcount);
        if (!walk_answers(q, ancount))
            return retained_hosts(q);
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
