/* certmap.cpp - certificate-to-user mapping over the certificate's mail address, the
 * directory pool and the default domain (see certmap.h).
 *
 * Status: certmap_certtouid 0 with a user, -1 without; nothing here aborts.
 * Limits: addresses up to 1024 characters; one directory search per mapping, 10 seconds.
 * Traps: an rfc822Name is an IA5String that may carry an embedded NUL; such names (and any
 * control character) are refused rather than cut, since a cut name is another address.
 */
#include "platform/certmap.h"

#include "platform/ldpool.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// Runs each mapping as one pass: certificate_address picks and checks the address,
// certmap_certtouid splits it at the '@', and directory_user or the default-domain comparison
// yields the name. The lookup result steers that pass: user ends it with a name, refused ends it
// without one, and only none lets the default-domain rule run. The process-wide settings are the
// shared state; certmapglue_init writes them and each mapping copies what it needs under the same
// lock. A mapping made before certmapglue_init sees no pool and empty texts, so it gives no user.
constexpr size_t ADDRESS_MAX = 1024;
constexpr int SEARCH_SECONDS = 10;

struct settings {
    std::mutex lock;
    std::string serverroot, basedn, defaultdomain;
    void *dmap = nullptr;
    void *pool = nullptr;
};

// A function-local static is built on first use, so the settings exist whenever the first call
// comes, and concurrent first calls are serialized by the language.
settings &state() {
    static settings s;
    return s;
}

// Going by the length and not by a terminator makes an embedded NUL show up as byte 0. The bound
// 0x21 also shuts out the space, while bytes from 0x80 up pass. *out is written only on success.
bool usable_address(const unsigned char *p, int n, std::string *out) {
    if (p == nullptr || n <= 0 || static_cast<size_t>(n) > ADDRESS_MAX) return false;
    for (int i = 0; i < n; ++i)
        if (p[i] < 0x21 || p[i] == 0x7f) return false;
    out->assign(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
    return true;
}

// The certificate's mail address: SAN rfc822Name first, else the subject's emailAddress.
bool certificate_address(X509 *cert, std::string *address) {
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool found = false, decided = false;
    if (names != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !decided; ++i) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
            if (g->type != GEN_EMAIL) continue;
            // Set before the check, so an unusable first rfc822Name ends the search: neither a
            // later one nor the subject's emailAddress takes its place.
            decided = true;
            found = usable_address(ASN1_STRING_get0_data(g->d.rfc822Name), ASN1_STRING_length(g->d.rfc822Name),
                                   address);
        }
        GENERAL_NAMES_free(names);
    }
    if (decided) return found;
    X509_NAME *subject = X509_get_subject_name(cert);
    const int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1) : -1;
    if (at < 0) return false;
    const ASN1_STRING *v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    return v != nullptr && usable_address(ASN1_STRING_get0_data(v), ASN1_STRING_length(v), address);
}

enum class lookup { user, none, refused };

lookup directory_user(void *pool, const std::string &basedn, const std::string &address, std::string *uid) {
    berval in{address.size(), const_cast<char *>(address.data())};
    berval out{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &out) != 0) return lookup::refused;
    const std::string filter = "(mail=" + std::string(out.bv_val, out.bv_len) + ")";
    ber_memfree(out.bv_val);
    const std::string url = "ldap:///" + ldpool_url_escape(basedn) + "?uid?sub?" + ldpool_url_escape(filter);
    timeval tv{SEARCH_SECONDS, 0};
    LDAPMessage *result = nullptr;
    if (LdPool_URL_Search_ST(pool, url.c_str(), 0, &tv, &result) != 0) {
        if (result != nullptr) ldap_msgfree(result);
        return lookup::refused;
    }
    int count = 0;
    LdPool_Count_Entries(result, &count);
    // One or more entries start as refused; the answer becomes user only after a non-empty uid was
    // copied, so a failure in between leaves refused.
    lookup answer = count == 0 ? lookup::none : lookup::refused;
    if (count == 1) {
        LDAPMessage *entry = nullptr;
        char **values = nullptr;
        if (LdPool_First_Entry(result, &entry) == 0 && LdPool_Get_Values(entry, "uid", &values) == 0 &&
            values != nullptr && values[0] != nullptr && values[0][0] != '\0') {
            *uid = values[0];
            answer = lookup::user;
        }
        if (values != nullptr) ldap_value_free(values);
    }
    ldap_msgfree(result);
    return answer;
}

} // namespace

int certmapglue_init(const char *serverroot, const char *basedn, void *dmap, void *ld_pool,
                     const char *defaultdomain) {
    settings &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.serverroot = serverroot != nullptr ? serverroot : "";
    s.basedn = basedn != nullptr ? basedn : "";
    s.defaultdomain = defaultdomain != nullptr ? defaultdomain : "";
    s.dmap = dmap;
    s.pool = ld_pool;
    return 0;
}

int certmap_certtouid(void *, void *, void *, X509 *certificate, char **uid, void *) {
    if (uid == nullptr) return -1;
    *uid = nullptr;
    std::string address;
    if (certificate == nullptr || !certificate_address(certificate, &address)) return -1;
    // The last '@' splits, since a quoted local part may hold one itself. The position tests
    // refuse "@example.com" (at is 0) and "joe@" (nothing follows).
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) return -1;
    std::string basedn, defaultdomain;
    void *pool = nullptr;
    {
        // The lock covers only the copying, so a slow directory search does not block other
        // mappings. The pool is copied as a bare pointer and must outlive the mappings under way.
        settings &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        basedn = s.basedn;
        defaultdomain = s.defaultdomain;
        pool = s.pool;
    }
    std::string user;
    lookup found = lookup::none;
    if (pool != nullptr && !basedn.empty()) found = directory_user(pool, basedn, address, &user);
    // Going on to the default-domain rule here would hand out a local part although the
    // directory's answer was ambiguous or failed.
    if (found == lookup::refused) return -1;
    if (found == lookup::none) {
        const std::string domain = address.substr(at + 1);
        if (defaultdomain.empty() || strcasecmp(domain.c_str(), defaultdomain.c_str()) != 0) return -1;
        user = address.substr(0, at);
    }
    *uid = strdup(user.c_str());
    return *uid != nullptr ? 0 : -1;
}

void certmap_freeuid(char *uid) {
    std::free(uid);
}

certmap_settings_view certmap_current_settings() {
    settings &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return {s.serverroot, s.basedn, s.defaultdomain, s.dmap, s.pool};
}
