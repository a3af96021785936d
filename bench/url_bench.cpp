// A directory lookup through a URL template ("$V" with a warm domain map, "$R", open and read
// of the entry's values) against the same search made straight with ldap_search_ext_s on a
// bound connection of its own, in the same run and against the same private slapd.
#include "config/master.h"
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"
#include "support/slapd_fixture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Both live at namespace scope because the benchmark library calls each function more than once,
// and all calls share one slapd and one configuration record.
std::unique_ptr<orve_test::slapd_server> server;
std::unique_ptr<mm_master_record> record;

// Builds a counted string: for "mail" the length is 4 and the four bytes are copied without their
// terminator. The text must fit the body of S, as no bound is checked here.
template <class S> S counted(const char *s) {
    S v{};
    v.length = static_cast<int32_t>(strlen(s));
    memcpy(v.body, s, static_cast<size_t>(v.length));
    return v;
}

// Whichever benchmark runs first starts slapd; later calls find it set and return at once. A
// failed start leaves the pointer null, so the next call tries again. All of this happens before
// the timed loops.
bool set_up() {
    if (server) return true;
    std::string why;
    server = orve_test::slapd_server::start("", &why);
    if (!server) return false;
    record = std::make_unique<mm_master_record>();
    // The global holds a bare pointer, so the record has to outlive every lookup.
    mm_master_table = record.get();
    record->ldap_mailaliaslist[1] = counted<vstring>("mail");
    record->ldap_timeout = 1000;
    mm_url_init_contexts(100);
    if (LdPoolCtx_New(orve_test::slapd_server::admin_dn, orve_test::slapd_server::admin_password, "127.0.0.1",
                      orve_test::slapd_server::suffix, nullptr, server->port(), 1, 2, 0, 10, 0, 3, 3, 0,
                      &mm_environment.ld_pool) != 0)
        return false;
    // The domain map is given the pool created just above, so the pool must come first.
    dmap_parameters *p = dmap_initialize_parameters();
    p->ld_pool = mm_environment.ld_pool;
    p->domain_timeout = 900;
    p->domain_root = orve_test::slapd_server::domain_root;
    p->domain_search_filter = "(orveDomainName=%s)";
    p->attr_basedn = "orveBaseDN";
    mm_environment.dmap = dmap_initialize_domain_map(p, 0);
    return mm_environment.dmap != nullptr;
}

void BM_TemplateLookup(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    const vstring xadr = counted<vstring>("alice@example.com");
    const bigvstring tmpl = counted<bigvstring>("ldap:///$V?mail?sub?$R");
    for (auto _ : state) {
        // The call below works on the URL in place, and the result is what gets opened, so each
        // pass needs a fresh copy of the template.
        bigvstring url = tmpl;
        vstring mbox{}, sub{};
        mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, &xadr, &mbox, &sub, &url, 1024, nullptr, nullptr,
                          nullptr);
        int32_t uind = 0;
        if (mmc_open_url(nullptr, &uind, &url, 0) == 1) {
            bigvstring line{};
            while (mmc_read_url(uind, &line) == 1) benchmark::DoNotOptimize(line.length);
            mmc_close_url(nullptr, uind, mm_url_none);
        }
    }
}
BENCHMARK(BM_TemplateLookup);

void BM_LdapSearchExtS(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    LDAP *ld = nullptr;
    ldap_initialize(&ld, server->url().c_str());
    const int version = LDAP_VERSION3;
    // Set before the bind, since libldap otherwise speaks version 2 by default.
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval cred{strlen(orve_test::slapd_server::admin_password),
                const_cast<char *>(orve_test::slapd_server::admin_password)};
    ldap_sasl_bind_s(ld, orve_test::slapd_server::admin_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    char attr[] = "mail";
    char *attrs[] = {attr, nullptr};
    // Connecting and binding stay outside the loop, so only the search, the walk over its entries
    // and the frees are timed.
    for (auto _ : state) {
        LDAPMessage *res = nullptr;
        ldap_search_ext_s(ld, "ou=people,o=orve", LDAP_SCOPE_SUBTREE, "(mail=alice@example.com)", attrs, 0, nullptr,
                          nullptr, nullptr, 0, &res);
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            // Returns an allocated array, which has to be freed for each entry.
            berval **v = ldap_get_values_len(ld, e, "mail");
            benchmark::DoNotOptimize(v);
            ldap_value_free_len(v);
        }
        // The entries point into this result chain, so it is released only after the walk.
        ldap_msgfree(res);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}
BENCHMARK(BM_LdapSearchExtS);

} // namespace

BENCHMARK_MAIN();
