/* ldpool.cpp - bound LDAP connections shared by the threads, URL searches and result walks.
 *
 * Holds the pool record (server URI, bind identity, limits, idle connections under a mutex
 * with a condition for waiters) and the per-thread parse handle that the result walks hand
 * to libldap (the walks never reach the network; a handle of their own keeps the library's
 * per-handle error word out of the shared connections).
 * Functions: see ldpool.h. Status: LDAP result codes, 0 success.
 * Limits: LDPOOL_NETWORK_TIMEOUT seconds to connect when the pool has no time-out of its own.
 * Traps: an idle connection that the server closed (readable while idle) is dropped before
 * use; a search that finds the server gone drops every idle connection and is retried once
 * on a fresh one; the second failure is returned. SIGPIPE is held back on the calling thread
 * during every call that may write to a connection. The bind password stays inside the pool
 * record.
 */
#include "platform/ldpool.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <vector>

namespace {

// Seconds allowed for a connection attempt when the pool sets no time-out.
constexpr int LDPOOL_NETWORK_TIMEOUT = 10;
// Filter of URLs that name none.
constexpr const char *LDPOOL_ANY_FILTER = "(objectClass=*)";

struct ld_pool {
    std::string uri, binddn, bindpw, basedn;
    int max = 1, sizelimit = 0, timeout = 0, hop_limit = 0;
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<LDAP *> idle;
    int open = 0, busy = 0;
};

// Writing to a connection the server has closed raises SIGPIPE, which would end the calling
// process. While a pool call runs, the signal is blocked on its thread and one it raised is
// taken back before the mask is restored; the write itself fails and is reported as such.
class sigpipe_guard {
  public:
    sigpipe_guard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~sigpipe_guard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                sigtimedwait(&pipe_, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;

  private:
    sigset_t pipe_{}, old_{};
    bool was_pending_ = false;
};

bool dropped(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE;
}

int open_connection(ld_pool *p, LDAP **out) {
    *out = nullptr;
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, p->uri.c_str());
    if (rc != LDAP_SUCCESS) return rc;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval nt{p->timeout > 0 ? p->timeout : LDPOOL_NETWORK_TIMEOUT, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &nt);
    if (p->sizelimit > 0) ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &p->sizelimit);
    if (p->hop_limit > 0) ldap_set_option(ld, LDAP_OPT_REFHOPLIMIT, &p->hop_limit);
    berval cred;
    cred.bv_val = const_cast<char *>(p->bindpw.c_str());
    cred.bv_len = p->bindpw.size();
    timeval bt{p->timeout > 0 ? p->timeout : LDPOOL_NETWORK_TIMEOUT, 0};
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &bt);
    rc = ldap_sasl_bind_s(ld, p->binddn.empty() ? nullptr : p->binddn.c_str(), LDAP_SASL_SIMPLE,
                          &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return rc;
    }
    *out = ld;
    return LDAP_SUCCESS;
}

// An idle connection has nothing to read: readable, hung up or in error means the server
// closed it (or sent its notice of disconnection) while it waited.
bool stale(LDAP *ld) {
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return true;
    pollfd pfd{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    return poll(&pfd, 1, 0) != 0;
}

int acquire(ld_pool *p, LDAP **ld) {
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        p->freed.wait(lock, [p] { return !p->idle.empty() || p->open < p->max; });
        if (p->idle.empty()) break;
        LDAP *c = p->idle.back();
        p->idle.pop_back();
        if (!stale(c)) {
            ++p->busy;
            *ld = c;
            return LDAP_SUCCESS;
        }
        --p->open;
        lock.unlock();
        ldap_unbind_ext_s(c, nullptr, nullptr);
        lock.lock();
    }
    ++p->busy;
    ++p->open;
    lock.unlock();
    const int rc = open_connection(p, ld);
    if (rc != LDAP_SUCCESS) {
        lock.lock();
        --p->open;
        --p->busy;
        p->freed.notify_one();
    }
    return rc;
}

void give_back(ld_pool *p, LDAP *ld, bool broken) {
    std::vector<LDAP *> stale;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (broken) {
            // The server went away under this connection, so the idle ones are as dead: drop
            // them too, so that the retry opens a fresh connection instead of taking a stale one.
            stale.swap(p->idle);
            p->open -= 1 + static_cast<int>(stale.size());
        } else {
            p->idle.push_back(ld);
        }
        --p->busy;
        p->freed.notify_all();
    }
    if (broken) ldap_unbind_ext_s(ld, nullptr, nullptr);
    for (LDAP *s : stale) ldap_unbind_ext_s(s, nullptr, nullptr);
}

// The per-thread handle for result walks (never connected).
LDAP *parse_handle() {
    thread_local struct holder {
        LDAP *ld = nullptr;
        ~holder() {
            if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
    } h;
    if (h.ld == nullptr) ldap_initialize(&h.ld, nullptr);
    return h.ld;
}

struct parsed_url {
    LDAPURLDesc *d = nullptr;
    ~parsed_url() {
        if (d != nullptr) ldap_free_urldesc(d);
    }
};

int parse(const char *url, parsed_url *u) {
    if (url == nullptr || ldap_url_parse(url, &u->d) != LDAP_URL_SUCCESS) return LDAP_PARAM_ERROR;
    return LDAP_SUCCESS;
}

const char *base_of(const ld_pool *p, const LDAPURLDesc *d) {
    return d->lud_dn != nullptr && *d->lud_dn != '\0' ? d->lud_dn : p->basedn.c_str();
}
int scope_of(const LDAPURLDesc *d) {
    return d->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_BASE : d->lud_scope;
}
const char *filter_of(const LDAPURLDesc *d) {
    return d->lud_filter != nullptr && *d->lud_filter != '\0' ? d->lud_filter : LDPOOL_ANY_FILTER;
}

timeval *limit_of(const ld_pool *p, timeval *given, timeval *room) {
    if (given != nullptr && (given->tv_sec > 0 || given->tv_usec > 0)) return given;
    if (p->timeout > 0) {
        *room = {p->timeout, 0};
        return room;
    }
    return nullptr;
}

// Runs `search` on a pooled connection, once more on a fresh one when the first was found
// dropped. `search(ld, keep)` returns an LDAP code and sets keep when the operation holds the
// connection past the call (an asynchronous search that started); otherwise the connection
// goes back to the pool, closed when the server dropped it.
template <class Search> int with_connection(ld_pool *p, Search &&search) {
    int rc = LDAP_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        LDAP *ld = nullptr;
        rc = acquire(p, &ld);
        if (rc != LDAP_SUCCESS) {
            if (dropped(rc) && attempt == 0) continue;
            return rc;
        }
        bool keep = false;
        rc = search(ld, keep);
        if (keep) return rc;
        give_back(p, ld, dropped(rc));
        if (rc == LDAP_SUCCESS || !dropped(rc)) return rc;
    }
    return rc;
}

} // namespace

struct LdPoolOp {
    ld_pool *pool;
    LDAP *ld;
    int msgid;
    bool done;
    bool broken;
};

namespace {
bool unreachable(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT;
}
} // namespace

int LdPoolCtx_New(const char *binddn, const char *bindpw, const char *host, const char *basedn,
                  const char *, int port, int initial, int max, int sizelimit, int timeout,
                  int hop_limit, int, int, int, void **pool) {
    sigpipe_guard no_sigpipe;
    if (pool == nullptr) return LDAP_PARAM_ERROR;
    *pool = nullptr;
    auto *p = new ld_pool;
    std::string h = host != nullptr && *host != '\0' ? host : "localhost";
    // The first of several blank-separated hosts is the server.
    h = h.substr(0, h.find_first_of(" \t"));
    if (h.find("://") != std::string::npos) {
        p->uri = h;
    } else {
        p->uri = "ldap://" + h;
        if (h.find(':') == std::string::npos && port > 0) p->uri += ":" + std::to_string(port);
    }
    if (binddn != nullptr) p->binddn = binddn;
    if (bindpw != nullptr) p->bindpw = bindpw;
    if (basedn != nullptr) p->basedn = basedn;
    p->max = max > 0 ? max : 1;
    p->sizelimit = sizelimit > 0 ? sizelimit : 0;
    p->timeout = timeout > 0 ? timeout : 0;
    p->hop_limit = hop_limit > 0 ? hop_limit : 0;
    const int start = initial < 1 ? 1 : (initial > p->max ? p->max : initial);
    for (int i = 0; i < start; ++i) {
        LDAP *ld = nullptr;
        const int rc = open_connection(p, &ld);
        // A server that cannot be reached now is not a fault of the settings: the pool starts
        // empty and opens its connections when requests come (a process that never asks the
        // directory must not fail to start because of it). A refused bind or a bad setting
        // still fails here.
        if (unreachable(rc)) break;
        if (rc != LDAP_SUCCESS) {
            LdPoolCtx_Free(p);
            return rc;
        }
        p->idle.push_back(ld);
        ++p->open;
    }
    *pool = p;
    return LDAP_SUCCESS;
}

void LdPoolCtx_Free(void *pool) {
    sigpipe_guard no_sigpipe;
    auto *p = static_cast<ld_pool *>(pool);
    if (p == nullptr) return;
    for (LDAP *ld : p->idle) ldap_unbind_ext_s(ld, nullptr, nullptr);
    // The password's bytes do not outlive the pool.
    if (!p->bindpw.empty()) explicit_bzero(p->bindpw.data(), p->bindpw.size());
    delete p;
}

int LdPool_URL_Search_ST(void *pool, const char *url, int, struct timeval *timeout,
                         LDAPMessage **result) {
    sigpipe_guard no_sigpipe;
    if (result != nullptr) *result = nullptr;
    auto *p = static_cast<ld_pool *>(pool);
    if (p == nullptr || result == nullptr) return LDAP_PARAM_ERROR;
    parsed_url u;
    int rc = parse(url, &u);
    if (rc != LDAP_SUCCESS) return rc;
    timeval room;
    return with_connection(p, [&](LDAP *ld, bool &) {
        LDAPMessage *res = nullptr;
        const int got = ldap_search_ext_s(ld, base_of(p, u.d), scope_of(u.d), filter_of(u.d),
                                          u.d->lud_attrs, 0, nullptr, nullptr,
                                          limit_of(p, timeout, &room), p->sizelimit, &res);
        if (got == LDAP_SUCCESS)
            *result = res;
        else if (res != nullptr)
            ldap_msgfree(res);
        return got;
    });
}

int LdPool_URL_Search(void *pool, const char *url, int, LdPoolOp **op) {
    sigpipe_guard no_sigpipe;
    if (op != nullptr) *op = nullptr;
    auto *p = static_cast<ld_pool *>(pool);
    if (p == nullptr || op == nullptr) return LDAP_PARAM_ERROR;
    parsed_url u;
    int rc = parse(url, &u);
    if (rc != LDAP_SUCCESS) return rc;
    timeval room;
    return with_connection(p, [&](LDAP *ld, bool &keep) {
        int msgid = -1;
        const int got = ldap_search_ext(ld, base_of(p, u.d), scope_of(u.d), filter_of(u.d),
                                        u.d->lud_attrs, 0, nullptr, nullptr,
                                        limit_of(p, nullptr, &room), p->sizelimit, &msgid);
        if (got == LDAP_SUCCESS) {
            *op = new LdPoolOp{p, ld, msgid, false, false};
            keep = true;
        }
        return got;
    });
}

int LdPool_Result(LdPoolOp *op, int, struct timeval *timeout, LDAPMessage **result, int *err) {
    sigpipe_guard no_sigpipe;
    if (result != nullptr) *result = nullptr;
    if (err != nullptr) *err = LDAP_SUCCESS;
    if (op == nullptr || result == nullptr || op->done) {
        if (err != nullptr) *err = LDAP_NO_RESULTS_RETURNED;
        return LDPOOL_FAILED;
    }
    timeval room;
    for (;;) {
        LDAPMessage *res = nullptr;
        const int type = ldap_result(op->ld, op->msgid, LDAP_MSG_ONE,
                                     limit_of(op->pool, timeout, &room), &res);
        if (type == 0) {
            if (err != nullptr) *err = LDAP_TIMEOUT;
            return LDPOOL_TIMED_OUT;
        }
        if (type < 0) {
            int code = LDAP_SERVER_DOWN;
            ldap_get_option(op->ld, LDAP_OPT_RESULT_CODE, &code);
            op->broken = dropped(code);
            op->done = true;
            if (err != nullptr) *err = code;
            return LDPOOL_FAILED;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            ldap_msgfree(res);
            continue;
        }
        if (type == LDAP_RES_SEARCH_RESULT) {
            int code = LDAP_SUCCESS;
            ldap_parse_result(op->ld, res, &code, nullptr, nullptr, nullptr, nullptr, 0);
            op->done = true;
            if (err != nullptr) *err = code;
        }
        *result = res;
        return type;
    }
}

void LdPool_DeleteOp(LdPoolOp *op) {
    sigpipe_guard no_sigpipe;
    if (op == nullptr) return;
    if (!op->done && !op->broken) ldap_abandon_ext(op->ld, op->msgid, nullptr, nullptr);
    give_back(op->pool, op->ld, op->broken);
    delete op;
}

int LdPool_First_Entry(LDAPMessage *result, LDAPMessage **entry) {
    *entry = result != nullptr ? ldap_first_entry(parse_handle(), result) : nullptr;
    return *entry != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_Next_Entry(LDAPMessage *entry, LDAPMessage **next) {
    *next = entry != nullptr ? ldap_next_entry(parse_handle(), entry) : nullptr;
    return *next != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_First_Attribute(LDAPMessage *entry, BerElement **ber, char **attr) {
    *ber = nullptr;
    *attr = entry != nullptr ? ldap_first_attribute(parse_handle(), entry, ber) : nullptr;
    return *attr != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_Next_Attribute(LDAPMessage *entry, BerElement *ber, char **attr) {
    *attr = entry != nullptr && ber != nullptr ? ldap_next_attribute(parse_handle(), entry, ber)
                                               : nullptr;
    return *attr != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_Get_Values(LDAPMessage *entry, const char *attr, char ***values) {
    *values = entry != nullptr && attr != nullptr ? ldap_get_values(parse_handle(), entry, attr)
                                                  : nullptr;
    return *values != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_Get_DN(LDAPMessage *entry, char **dn) {
    *dn = entry != nullptr ? ldap_get_dn(parse_handle(), entry) : nullptr;
    return *dn != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_Count_Entries(LDAPMessage *result, int *count) {
    *count = result != nullptr ? ldap_count_entries(parse_handle(), result) : 0;
    if (*count < 0) *count = 0;
    return result != nullptr ? LDAP_SUCCESS : LDAP_NO_RESULTS_RETURNED;
}

int LdPool_GetAttrVals_S(void *pool, const char *dn, const char *attr, char ***values,
                         struct timeval *timeout) {
    *values = nullptr;
    if (dn == nullptr || attr == nullptr) return LDAP_PARAM_ERROR;
    // The DN travels inside a URL.
    std::string url = "ldap:///" + ldpool_url_escape(dn);
    url += "?";
    url += attr;
    url += "?base";
    LDAPMessage *res = nullptr;
    int rc = LdPool_URL_Search_ST(pool, url.c_str(), 0, timeout, &res);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *e = nullptr;
    if (LdPool_First_Entry(res, &e) == LDAP_SUCCESS) LdPool_Get_Values(e, attr, values);
    ldap_msgfree(res);
    return *values != nullptr ? LDAP_SUCCESS : LDAP_NO_SUCH_ATTRIBUTE;
}

int LdPool_GetAttrVals2_S(void *pool, const char *dn, const char *attr1, const char *attr2,
                          char **values[2], struct timeval *timeout) {
    values[0] = values[1] = nullptr;
    if (dn == nullptr || attr1 == nullptr || attr2 == nullptr) return LDAP_PARAM_ERROR;
    std::string url = "ldap:///" + ldpool_url_escape(dn);
    url += "?";
    url += attr1;
    url += ",";
    url += attr2;
    url += "?base?(objectClass=*)";
    LDAPMessage *res = nullptr;
    const int rc = LdPool_URL_Search_ST(pool, url.c_str(), 0, timeout, &res);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *e = nullptr;
    if (LdPool_First_Entry(res, &e) == LDAP_SUCCESS) {
        LdPool_Get_Values(e, attr1, &values[0]);
        LdPool_Get_Values(e, attr2, &values[1]);
    }
    ldap_msgfree(res);
    return values[0] != nullptr || values[1] != nullptr ? LDAP_SUCCESS : LDAP_NO_SUCH_ATTRIBUTE;
}

void LdPool_AttrVals_Free(char **values) {
    if (values != nullptr) ldap_value_free(values);
}

void LdPool_Connections(void *pool, int *open, int *busy) {
    auto *p = static_cast<ld_pool *>(pool);
    std::lock_guard<std::mutex> lock(p->mutex);
    if (open != nullptr) *open = p->open;
    if (busy != nullptr) *busy = p->busy;
}

std::string ldpool_url_escape(const std::string &text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == '?' || c == '%' || c >= 0x7f) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}
