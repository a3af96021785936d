/* sslinit.cpp - TLS set-up over OpenSSL 3: one SSL_CTX per service, held by an NSPR layer
 * stub (the model descriptor), and the NSPR error table of the socket objects (see asock.h).
 *
 * Holds: the error table (built once: the X.509 verification texts, then the layer's own) and
 * the contexts made by sslinit, by service name, under a mutex; a context lives until PR_Close
 * of its model descriptor.
 * Limits: the certificate, key and CA file names come from the store as given (they are
 * administrator settings, read, never written).
 * Traps: the key is never logged; a failure says which file did not load, not its contents.
 */
#include "platform/asock.h"

#include "platform/configstore.h"

#include <prerror.h>
#include <prio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

struct PRFilePrivate {
    SSL_CTX *ctx;
    std::string service;
};

namespace {

constexpr int ERROR_COUNT = ASOCK_ERROR_END - ASOCK_ERROR_BASE;
PRErrorMessage error_messages[ERROR_COUNT];
char error_names[ERROR_COUNT][40];
const PRErrorTable error_table = {error_messages, "orve-tls", ASOCK_ERROR_BASE, ERROR_COUNT};
std::once_flag errors_installed;

struct own_text {
    int code;
    const char *name, *text;
};
constexpr own_text OWN_TEXTS[] = {
    {ASOCK_ERR_HANDSHAKE, "ASOCK_ERR_HANDSHAKE", "TLS handshake failed"},
    {ASOCK_ERR_TIMEOUT, "ASOCK_ERR_TIMEOUT", "TLS operation timed out"},
    {ASOCK_ERR_CLOSED, "ASOCK_ERR_CLOSED", "Connection closed by the peer"},
    {ASOCK_ERR_NO_CERTIFICATE, "ASOCK_ERR_NO_CERTIFICATE", "No server certificate is configured"},
    {ASOCK_ERR_LIBRARY, "ASOCK_ERR_LIBRARY", "TLS library failure"},
    {ASOCK_ERR_IO, "ASOCK_ERR_IO", "I/O error on the connection"},
};
static_assert(sizeof OWN_TEXTS / sizeof OWN_TEXTS[0] == ERROR_COUNT - ASOCK_VERIFY_CODES,
              "one text per own error code");

std::mutex contexts_mutex;
std::map<std::string, SSL_CTX *> contexts;
std::atomic<int> sslinit_count{0};

PRDescIdentity model_identity() {
    static const PRDescIdentity id = PR_GetUniqueIdentity("orve-tls-model");
    return id;
}

PRStatus PR_CALLBACK model_close(PRFileDesc *fd) {
    if (fd->secret != nullptr) {
        {
            std::lock_guard<std::mutex> g(contexts_mutex);
            auto it = contexts.find(fd->secret->service);
            if (it != contexts.end() && it->second == fd->secret->ctx) contexts.erase(it);
        }
        SSL_CTX_free(fd->secret->ctx);
        delete fd->secret;
        fd->secret = nullptr;
    }
    fd->dtor(fd);
    return PR_SUCCESS;
}

const PRIOMethods *model_methods() {
    static PRIOMethods m = [] {
        PRIOMethods x = *PR_GetDefaultIOMethods();
        x.file_type = PR_DESC_LAYERED;
        x.close = model_close;
        return x;
    }();
    return &m;
}

std::string setting(void *pset, const std::string &service, const char *what) {
    const std::string key = "tls." + service + "." + what;
    const char *v = config_get_string(pset != nullptr ? pset : config_getdefaultcache(),
                                      key.c_str(), nullptr);
    return v != nullptr ? v : "";
}

// A failure of the set-up: its error text, and the status (never 0).
int setup_failure(const std::string &what) {
    asock_set_error(ASOCK_ERR_LIBRARY, what.c_str());
    return ASOCK_ERR_LIBRARY;
}

} // namespace

void asock_install_errors() {
    std::call_once(errors_installed, [] {
        for (int i = 0; i < ERROR_COUNT; ++i) {
            if (i < ASOCK_VERIFY_CODES) {
                std::snprintf(error_names[i], sizeof error_names[i], "ASOCK_X509_V_ERR_%d", i);
                error_messages[i].name = error_names[i];
                error_messages[i].en_text = X509_verify_cert_error_string(i);
            } else {
                error_messages[i].name = OWN_TEXTS[i - ASOCK_VERIFY_CODES].name;
                error_messages[i].en_text = OWN_TEXTS[i - ASOCK_VERIFY_CODES].text;
            }
        }
        PR_ErrorInstallTable(&error_table);
    });
}

void asock_set_error(int code, const char *text) {
    asock_install_errors();
    std::string t = text != nullptr ? text : PR_ErrorToString(code, 0);
    const unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        t += ": ";
        t += buf;
    }
    ERR_clear_error();
    PR_SetError(code, 0);
    PR_SetErrorText(static_cast<PRIntn>(t.size()), t.c_str());
}

SSL_CTX *asock_model_context(PRFileDesc *model) {
    if (model == nullptr || model->identity != model_identity() || model->secret == nullptr)
        return nullptr;
    return model->secret->ctx;
}

int sslinit_calls() { return sslinit_count.load(); }

extern "C" {

int sslinit(const char *service, void *pset, PRFileDesc **model) {
    ++sslinit_count;
    asock_install_errors();
    if (model != nullptr) *model = nullptr;
    if (service == nullptr || model == nullptr) return setup_failure("No TLS service named");
    const std::string svc = service;
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) return setup_failure("Cannot make a TLS context");
    // Writes may be retried with a fresh buffer address after a wait (the socket layer's
    // buffers are the callers').
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::string cert = setting(pset, svc, "certificate");
    const std::string key = setting(pset, svc, "key");
    const std::string ca = setting(pset, svc, "ca_file");
    const std::string ciphers = setting(pset, svc, "ciphers");
    const std::string suites = setting(pset, svc, "ciphersuites");
    auto fail = [ctx](const std::string &what) {
        SSL_CTX_free(ctx);
        return setup_failure(what);
    };
    if (!cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
            return fail("Cannot load the certificate file " + cert);
        const std::string &k = key.empty() ? cert : key;
        if (SSL_CTX_use_PrivateKey_file(ctx, k.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("Cannot load the private key file " + k);
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail("The private key does not match the certificate " + cert);
    }
    if (!ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
            return fail("Cannot load the CA file " + ca);
        // The server asks clients for certificates issued by these authorities.
        if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail("Cannot load the system's trust store");
    }
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1)
        return fail("Bad TLS cipher list " + ciphers);
    if (!suites.empty() && SSL_CTX_set_ciphersuites(ctx, suites.c_str()) != 1)
        return fail("Bad TLS 1.3 cipher suites " + suites);
    ERR_clear_error();

    PRFileDesc *fd = PR_CreateIOLayerStub(model_identity(), model_methods());
    if (fd == nullptr) return fail("Cannot make the model descriptor");
    fd->secret = new PRFilePrivate{ctx, svc};
    {
        std::lock_guard<std::mutex> g(contexts_mutex);
        contexts[svc] = ctx;
    }
    *model = fd;
    return 0;
}

int sslinit_init_cache(const char *service) {
    if (service == nullptr) return -1;
    std::lock_guard<std::mutex> g(contexts_mutex);
    auto it = contexts.find(service);
    if (it == contexts.end()) return -1;
    SSL_CTX *ctx = it->second;
    const size_t n = std::strlen(service);
    const size_t len = n < SSL_MAX_SID_CTX_LENGTH ? n : SSL_MAX_SID_CTX_LENGTH;
    if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>(service),
                                       static_cast<unsigned>(len)) != 1)
        return -1;
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    return 0;
}

} // extern "C"
