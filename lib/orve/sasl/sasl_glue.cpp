/* sasl_glue.cpp - SASL start-up and connection contexts (see sasl_glue.h).
 *
 * One default option state serves both sides of the library; each side records its own
 * start, so that a server start after a client start runs the server's steps instead of
 * returning at once with no server side (no AUTH could ever succeed then). A failed start of
 * a side leaves that side unstarted for a later call to try again; the default state is
 * released only when no side runs on it.
 */
#include "sasl/sasl_glue.h"

#include "config/master.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/configmsg.h"
#include "os/wqx.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"
#include "os/filemap.h"
#include "os/options.h"
#include "platform/configstore.h"
#include "platform/ldpool.h"
#include "platform/saslldap.h"
#include "rewrite/mapping.h"
#include "rewrite/maptemplate.h"
#include "rewrite/reverse.h"

#include <orve/qova.h>

#include <prerror.h>
#include <sasl/saslplug.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

char saslpath[QOVASASL_PATH_BYTES];

namespace {

qovasaslopt *default_state = nullptr;
bool client_started = false;
bool server_started = false;
// The library looks for its configuration file through the configuration path callback; the
// plug-in directory serves there too, so that the verify-file rule (nothing outside it) holds
// for configuration files as well and no system SASL file applies.
sasl_callback_t default_callbacks[5];
void *ugldappool = nullptr;
void *ldapctx = nullptr;
int32_t port_access_mapping = -1;

void install_default(qovasaslopt *st) {
    default_state = st;
    default_callbacks[0] = {SASL_CB_GETOPT, sasl_proc(sec_getopt), st};
    default_callbacks[1] = {SASL_CB_GETPATH, sasl_proc(saslglue_getpath), nullptr};
    default_callbacks[2] = {SASL_CB_VERIFYFILE, sasl_proc(saslglue_verifyfile), nullptr};
    default_callbacks[3] = {SASL_CB_GETCONFPATH, sasl_proc(saslglue_getpath), nullptr};
    default_callbacks[4] = {SASL_CB_LIST_END, nullptr, nullptr};
}

// Releases the default state when neither side runs on it.
void drop_default_if_unused() {
    if (client_started || server_started || default_state == nullptr) return;
    sec_option_free(default_state);
    default_state = nullptr;
    default_callbacks[0].context = nullptr;
}

bool ensure_default() {
    if (default_state != nullptr) return true;
    qovasaslopt *st = sec_option_init();
    if (st == nullptr) return false;
    install_default(st);
    return true;
}

// One pass of plug-in registration over the groups called `group` of the default ruleset's list.
template <class Add> void register_plugins(const char *group, const char *default_function, Add add) {
    if (default_state == nullptr || default_state->opt == nullptr) return;
    option *from = default_state->opt;
    for (;;) {
        char name[258] = "";
        int name_len = 0;
        option *members = nullptr;
        QOVAoptionGetGroup(from, group, nullptr, &members, name, &name_len, 258);
        if (members == nullptr) return;
        from = members;
        char image[QOVASASL_VALUE_BYTES] = "", function[259] = "";
        int32_t image_len = 0, function_len = 0;
        QOVA_opt handle{members};
        QOVAoptionGetString(handle, "IMAGE", 5, image, &image_len, sizeof image - 1);
        if (image_len <= 0) continue;
        image[image_len] = '\0';
        QOVAoptionGetString(handle, "FUNCTION", 8, function, &function_len, sizeof function - 1);
        if (function_len > 0)
            function[function_len] = '\0';
        else
            std::snprintf(function, sizeof function, "%s", default_function);
        vstring file{}, symbol{};
        initstring(&file, image, image_len);
        initstrings(&symbol, function);
        void *entry = nullptr;
        int stat = 0;
        if (os_find_image_symbol_v(&file, &symbol, &entry, &stat) != 1 || entry == nullptr) continue;
        add(name, entry);
    }
}

int32_t load_port_access() {
    int32_t handle = -1;
    if (QOVAmappingLoad("PORT_ACCESS", 11, &handle) == ORVE__OK) return handle;
    // A program that set the configuration up without the API calls still has its mappings.
    if (mm_master_table == nullptr) return -1;
    vstring name{};
    initstrings(&name, "PORT_ACCESS");
    return mm_find_mapping(&name, false);
}

// Whether PORT_ACCESS must be applied to a connection. The handle of an absent mapping (a
// negative cache entry) can only copy its input back without a match; applying it costs an
// application record per connection. A pending reload or mapping traces still take the full
// path, which reloads and writes the traces.
bool port_access_applies() {
    if (port_access_mapping < 0) return false;
    if (mm_master_table == nullptr || mm_environment.reload_needed != 0 ||
        mm_environment.debug > MM_TEMPLATE_TRACE_LEVEL)
        return true;
    return orve::reverse::mapping_present(*mm_master_table, port_access_mapping);
}

// Fills one end of the record from the socket when it is not filled yet; false on failure.
bool fill_end(int sd, HostInfo &end, bool local) {
    if (end.sinAddr.sin_family == 0 && sd != -1) {
        socklen_t len = sizeof end.sinAddr;
        sockaddr_in addr{};
        const int r = local ? wqx_getsockname(sd, reinterpret_cast<sockaddr *>(&addr), &len)
                            : wqx_getpeername(sd, reinterpret_cast<sockaddr *>(&addr), &len);
        if (r != 0) return false;
        if (addr.sin_family == AF_INET) end.sinAddr = addr;
    }
    if (end.sinAddr.sin_family == AF_INET && end.szAddr[0] == '\0') {
        char text[WQX_INET_TEXT];
        wqx_inet_ntoa(end.sinAddr.sin_addr.s_addr, text);
        std::snprintf(end.szAddr, sizeof end.szAddr, "%s", text);
    }
    return true;
}

// "address:port" of one end into a buffer of QOVASASL_ADDRESS_BYTES.
void end_text(char *buf, const HostInfo &end) {
    const size_t a = strnlen(end.szAddr, sizeof end.szAddr - 1);
    std::memcpy(buf, end.szAddr, a);
    buf[a] = ':';
    char digits[8];
    int n = 0;
    unsigned port = ntohs(end.sinAddr.sin_port);
    do {
        digits[n++] = static_cast<char>('0' + port % 10);
        port /= 10;
    } while (port != 0);
    size_t at = a + 1;
    while (n > 0) buf[at++] = digits[--n];
    buf[at] = '\0';
}

} // namespace

qovasaslopt *qova_sasl_default_options() { return default_state; }
bool qova_sasl_server_started() { return server_started; }

// The plug-in directory below the server root. The client side needs it as well: started
// first, it would otherwise look for its plug-ins nowhere.
static void set_saslpath() {
    wqx_init_configmsg_noexit();
    std::snprintf(saslpath, sizeof saslpath, "%s/lib/sasl", getpath_serverroot(nullptr, 1));
}

int qova_sasl_client_init() {
    if (client_started) return SASL_OK;
    if (saslpath[0] == '\0') set_saslpath();
    if (!ensure_default()) return SASL_NOMEM;
    const int r = sasl_client_init(default_callbacks);
    if (r != SASL_OK) {
        drop_default_if_unused();
        return r;
    }
    client_started = true;
    return SASL_OK;
}

int qova_sasl_init_ctx(const char *appname, void *dmap, void *ugpool) {
    if (server_started) return SASL_OK;
    set_saslpath();
    void *store = config_getdefaultcache();
    int result = SASL_OK;
    if (!client_started) result = qova_sasl_client_init();
    if (!ensure_default()) return SASL_NOMEM;
    const int r = sasl_server_init(default_callbacks, appname);
    if (result == SASL_OK) result = r;
    if (result != SASL_OK) {
        drop_default_if_unused();
        return result;
    }
    server_started = true;
    if (ugpool == nullptr) {
        char certdir[1100];
        const bool usessl = config_get_switch(store, "local.ugldapusessl", 0) != 0;
        std::snprintf(certdir, sizeof certdir, "%.1000s/config", config_get_string(store, "local.instancedir", ""));
        const int lr = LdPoolCtx_New(config_get_string(store, "local.ugldapbinddn", nullptr),
                                     config_get_string(store, "local.ugldapbindcred", nullptr),
                                     config_get_string(store, "local.ugldaphost", nullptr),
                                     config_get_string(store, "local.ugldapbasedn", nullptr), usessl ? certdir : nullptr,
                                     config_get_int(store, "local.ugldapport", 389),
                                     config_get_int(store, "local.ugldappoolsize", 1), 1024, -1, -1, -1, 3, 3, 0,
                                     &ugldappool);
        if (lr != 0) {
            wqx_write_message(nullptr, 0, "Error initializing ldap pool: %s", ldap_err2string(lr));
            return SASL_FAIL;
        }
        ugpool = ugldappool;
    }
    if (dmap == nullptr) orve::raise_fatal(-3, "SASL start-up without a domain map");
    const int gr = saslldap_init(appname, "mail", dmap, ugpool, config_get_int(store, "local.ldapauthpoolsize", 10),
                                 config_get_string(store, "local.ugldaphost", nullptr),
                                 config_get_int(store, "local.ugldapport", 389),
                                 config_get_switch(store, "local.ugldapusessl", 0), &ldapctx);
    if (gr != 0) {
        wqx_write_message(nullptr, 0, "Error initializing sasl: %s", PR_ErrorToString(gr, 0));
        return gr;
    }
    register_plugins("AUTH_SOURCE", "sasl_server_plug_init", [](const char *name, void *entry) {
        sasl_server_add_plugin(name, reinterpret_cast<sasl_server_plug_init_t *>(entry));
    });
    register_plugins("PROP_SOURCE", "sasl_auxprop_init", [](const char *name, void *entry) {
        sasl_auxprop_add_plugin(name, reinterpret_cast<sasl_auxprop_init_t *>(entry));
    });
    register_plugins("USERNAME_TRANSLATE", "sasl_canonuser_init", [](const char *name, void *entry) {
        sasl_canonuser_add_plugin(name, reinterpret_cast<sasl_canonuser_init_t *>(entry));
    });
    port_access_mapping = load_port_access();
    return SASL_OK;
}

int qova_sasl_new(const char *service, const char *ruleset, const char *serverFQDN, const char *user_realm, int urlen,
                  unsigned secflags, int logtype, WrapRequest *wr, sasl_conn_t **pconn) {
    if (pconn == nullptr) return SASL_BADPARAM;
    *pconn = nullptr;
    if (default_state == nullptr || !server_started) return SASL_NOTINIT;
    std::string realm;
    bool realm_given = user_realm != nullptr;
    if (user_realm != nullptr)
        realm.assign(user_realm, urlen > 0 ? static_cast<size_t>(urlen) : std::strlen(user_realm));
    else if (const char *d = config_get_string(config_getdefaultcache(), "service.defaultdomain", nullptr); d != nullptr)
        realm = d;
    std::string chosen_ruleset = ruleset != nullptr ? ruleset : "";
    bool have_ruleset = ruleset != nullptr;
    if (wr != nullptr) {
        if (!fill_end(wr->s, wr->hiServer, true) || !fill_end(wr->s, wr->hiClient, false)) return SASL_FAIL;
        if (port_access_applies()) {
            char in[64], out[256];
            std::snprintf(in, sizeof in, "TCP|%s|%d|%s|%d", wr->hiServer.szAddr, ntohs(wr->hiServer.sinAddr.sin_port),
                          wr->hiClient.szAddr, ntohs(wr->hiClient.sinAddr.sin_port));
            int32_t out_len = sizeof out - 1, match = 0;
            unsigned char flags[32] = {};
            QOVAaccessMappingApply(port_access_mapping, in, static_cast<int32_t>(std::strlen(in)), out, &out_len, flags,
                                   &match, 0);
            auto has = [&](char c) { return (flags[static_cast<unsigned char>(c) / 8] >> (c % 8) & 1) != 0; };
            if (match != 0) {
                if (has('N') || has('n') || has('F') || has('f')) return SASL_FAIL;
                if (out_len < 0) out_len = 0;
                const std::string result(out, static_cast<size_t>(std::min<int32_t>(out_len, sizeof out - 1)));
                if (!result.empty()) {
                    const size_t bar = result.find('|');
                    chosen_ruleset = result.substr(0, bar);
                    have_ruleset = true;
                    if (bar != std::string::npos) {
                        const size_t next = result.find('|', bar + 1);
                        const std::string r = result.substr(bar + 1, next == std::string::npos ? next : next - bar - 1);
                        // A realm the caller gave with its length stays; a looked-up one is replaced.
                        if (!r.empty() && (urlen == 0 || !realm_given)) realm = r;
                    }
                }
            }
        }
    }
    std::string prefix = "sasl." + (have_ruleset ? chosen_ruleset : std::string("default")) + ".";
    for (char &ch : prefix)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (prefix.size() >= QOVASASL_PREFIX_BYTES) return SASL_BADPARAM;
    const size_t tail = realm.size() + 1 + prefix.size() + 1;
    void *block = std::calloc(1, sizeof(qovasasl_ctx) + tail);
    if (block == nullptr) return SASL_NOMEM;
    auto *ctx = static_cast<qovasasl_ctx *>(block);
    std::memcpy(ctx->urbuf, realm.data(), realm.size());
    std::memcpy(ctx->urbuf + realm.size() + 1, prefix.c_str(), prefix.size() + 1);
    std::memcpy(ctx->psopt.prefix, prefix.c_str(), prefix.size() + 1);
    const int sr = sec_option_ruleset(default_state, have_ruleset ? chosen_ruleset.c_str() : nullptr, logtype, ctx);
    if (sr != SASL_OK) {
        std::free(block);
        return sr;
    }
    const char *local = nullptr, *remote = nullptr, *client = nullptr;
    if (wr != nullptr) {
        if (wr->hiServer.szAddr[0] != '\0') {
            end_text(ctx->iplbuf, wr->hiServer);
            local = ctx->iplbuf;
        }
        if (wr->hiClient.szAddr[0] != '\0') {
            end_text(ctx->iprbuf, wr->hiClient);
            remote = ctx->iprbuf;
            client = wr->hiClient.szAddr;
        }
    }
    sasl_conn_t *conn = nullptr;
    const int cr = saslldap_conn_new(ldapctx, client,
                                     config_get_string(config_getdefaultcache(), "service.loginseparator", nullptr),
                                     nullptr, wr, service, serverFQDN, ctx->urbuf, local, remote, secflags, ctx->cb,
                                     ctx->numcb, &conn);
    if (cr != SASL_OK || conn == nullptr) {
        std::free(block);
        return cr != SASL_OK ? cr : SASL_FAIL;
    }
    ctx->conn = conn;
    if (wr != nullptr && wr->s != -1) {
        sasl_ssf_t ssf = static_cast<sasl_ssf_t>(wqx_tls_bit_strength(wr->s));
        sasl_setprop(conn, SASL_SSF_EXTERNAL, &ssf);
    }
    *pconn = conn;
    return SASL_OK;
}

void qova_sasl_freecb(sasl_callback_t *cbGlue) {
    if (cbGlue == nullptr) return;
    std::free(cbGlue[0].context);
}

void qova_sasl_dispose(sasl_conn_t **pconn) {
    if (pconn == nullptr || *pconn == nullptr) return;
    saslldap_conn_free(*pconn, qova_sasl_freecb);
    *pconn = nullptr;
}

int saslglue_getpath(void * /*context*/, const char **path) {
    *path = saslpath;
    return SASL_OK;
}

int saslglue_verifyfile(void * /*context*/, const char *file, sasl_verify_type_t /*type*/) {
    const size_t n = std::strlen(saslpath);
    return file != nullptr && n > 0 && std::strncmp(file, saslpath, n) == 0 ? SASL_OK : SASL_FAIL;
}

namespace {

const char *outcome_text(int code) {
    switch (code) {
    case 0: return "successful";
    case -13: return "bad-auth";
    case -20: return "no-user";
    case -26: return "user-not-init";
    case -15: return "too-weak";
    case -4: return "nomech";
    case -1: return "fail";
    case -2: return "out-of-memory";
    case -3: return "bufover";
    case -5: return "bad-protocol";
    case -7: return "bad-param";
    case -8: return "tmp-fail";
    case -14: return "not-authorized";
    case -16: return "need-encryption";
    case -17: return "transition-needed";
    case -18: return "pass-expired";
    case -19: return "account-disabled";
    case -21: return "pass-locked";
    case -27: return "weak-pass";
    case -28: return "no-user-pass";
    default: return nullptr;
    }
}

} // namespace

void sasl_logstr2(int saslerr, const char *plugname, const char *mechname, vstring *dst) {
    const char *t = outcome_text(saslerr);
    char line[vstring::capacity + 1];
    const char letter = saslerr != 0 ? 'E' : 'I';
    const char *mech = mechname != nullptr ? mechname : "";
    int n = plugname != nullptr
                ? std::snprintf(line, sizeof line, "LOGIN-%c-%s-%s-%s", letter, plugname, mech, t != nullptr ? t : "error")
                : std::snprintf(line, sizeof line, "LOGIN-%c-%s-%s", letter, mech, t != nullptr ? t : "error");
    if (n < 0) n = 0;
    if (t == nullptr && n < static_cast<int>(sizeof line))
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "-%d", saslerr);
    if (n > vstring::capacity) n = vstring::capacity;
    initstring(dst, line, n);
}

void sasl_logstr(int saslerr, const char *mechname, vstring *dst) { sasl_logstr2(saslerr, nullptr, mechname, dst); }
