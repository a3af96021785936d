/* saslldap.cpp - the SASL directory glue over sasl_server_new and sasl_dispose (see saslldap.h).
 *
 * The glue keeps the callback list that each connection was made with, so that the release
 * routine can be handed it after the connection is gone; the table is guarded by a mutex
 * since sessions end on their own threads.
 */
#include "platform/saslldap.h"

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

struct glue_settings {
    std::string appname, service_group, host;
    void *dmap = nullptr;
    void *ugpool = nullptr;
    int authpoolsize = 0;
    int port = 0;
    int usessl = 0;
};

std::mutex &table_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<sasl_conn_t *, sasl_callback_t *> &callback_table() {
    static std::unordered_map<sasl_conn_t *, sasl_callback_t *> t;
    return t;
}

const char *or_null(const char *s) { return s != nullptr && *s != '\0' ? s : nullptr; }

// "address:port" as the SASL library reads an end: "address;port".
std::string sasl_end(const char *text) {
    if (text == nullptr || *text == '\0') return {};
    std::string s = text;
    const size_t colon = s.rfind(':');
    if (colon != std::string::npos && s.find(':') == colon) s[colon] = ';';
    return s;
}

} // namespace

int saslldap_init(const char *appname, const char *service_group, void *dmap, void *ugpool, int authpoolsize,
                  const char *host, int port, int usessl, void **ctx) {
    auto *g = new (std::nothrow) glue_settings;
    if (g == nullptr) return SASL_NOMEM;
    g->appname = appname != nullptr ? appname : "";
    g->service_group = service_group != nullptr ? service_group : "";
    g->host = host != nullptr ? host : "";
    g->dmap = dmap;
    g->ugpool = ugpool;
    g->authpoolsize = authpoolsize;
    g->port = port;
    g->usessl = usessl;
    *ctx = g; // lives for the process, as the start-up that made it
    return 0;
}

int saslldap_conn_new(void * /*ctx*/, const char * /*client*/, const char * /*separator*/, void * /*reserved*/,
                      WrapRequest * /*wr*/, const char *service, const char *serverFQDN, const char *realm,
                      const char *iplocal, const char *ipremote, unsigned secflags, sasl_callback_t *callbacks,
                      int /*ncallbacks*/, sasl_conn_t **pconn) {
    *pconn = nullptr;
    sasl_conn_t *conn = nullptr;
    const std::string local = sasl_end(iplocal), remote = sasl_end(ipremote);
    const int r = sasl_server_new(service, or_null(serverFQDN), or_null(realm), or_null(local.c_str()),
                                  or_null(remote.c_str()), callbacks, secflags, &conn);
    if (r != SASL_OK) {
        if (conn != nullptr) sasl_dispose(&conn);
        return r;
    }
    try {
        std::lock_guard<std::mutex> lock(table_mutex());
        callback_table()[conn] = callbacks;
    } catch (const std::bad_alloc &) {
        sasl_dispose(&conn);
        return SASL_NOMEM;
    }
    *pconn = conn;
    return SASL_OK;
}

void saslldap_conn_free(sasl_conn_t *conn, saslldap_release_routine release) {
    if (conn == nullptr) return;
    sasl_callback_t *callbacks = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_mutex());
        auto it = callback_table().find(conn);
        if (it != callback_table().end()) {
            callbacks = it->second;
            callback_table().erase(it);
        }
    }
    sasl_dispose(&conn);
    if (release != nullptr && callbacks != nullptr) release(callbacks);
}

const char *saslglue_errdetail(sasl_conn_t *conn, int code) {
    if (conn == nullptr || code == SASL_OK) return nullptr;
    const char *d = sasl_errdetail(conn);
    return d != nullptr && *d != '\0' ? d : nullptr;
}
