// The directory alias lookup against plain LDAP calls, in the same run on the same private slapd.
//
// BM_CachedLookup: mm_alias_lookup_url of a user whose result is in the alias cache, its URL
// context closed after each lookup. BM_SearchExtS: ldap_search_ext_s of the same URL (base,
// scope, filter, the configured attribute list) on a bound connection of its own.
// BM_FreshLookup: the same lookup with a cache that holds nothing (search and attribute scan
// every time). BM_SearchAndWalk: the plain search followed by a walk of every attribute with
// ldap_first_attribute / ldap_next_attribute and ldap_get_values.
// Aims: cached at least 20 times faster than BM_SearchExtS; fresh within 1.3 times
// BM_SearchAndWalk.
#include "alias/alias.h"
#include "config/ldaptables.h"
#include "config/master.h"
#include "config/option_keys.h"
#include "core/openhash.h"
#include "core/symtab.h"
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "support/slapd_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *TEMPLATE = "ldap:///ou=people,o=orve?*?sub?(mail=$A)";
constexpr const char *ADDRESS = "bench@example.com";
constexpr const char *FILTER = "(mail=bench@example.com)";

std::unique_ptr<orve_test::slapd_server> server;
std::unique_ptr<mm_master_record> record;
sy_tableentry attr_table[512], class_table[64];
int32_t attr_reference[512], class_reference[64];

template <class S> S counted(const char *s) {
    S v{};
    v.length = static_cast<int32_t>(strlen(s));
    memcpy(v.body, s, static_cast<size_t>(v.length));
    return v;
}

bool set_up() {
    if (server) return true;
    std::string why;
    server = orve_test::slapd_server::start(
        "dn: cn=bench,ou=people,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: bench\nsn: bench\nuid: bench\n"
        "mail: bench@example.com\nmailHost: mx.example.org\nmailDeliveryOption: mailbox\n"
        "mailAlternateAddress: b1@example.com\nmailQuota: 100\npreferredLanguage: en\n\n",
        &why);
    if (!server) {
        fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    record = std::make_unique<mm_master_record>();
    mm_master_record &m = *record;
    mm_master_table = record.get();
    m.ldap_timeout = 1000;
    m.ldap_localhost = counted<vstring>("mx.example.org");
    m.ldap_attr_name_hash = attr_table;
    m.ldap_attr_name_reference = attr_reference;
    m.ldap_attr_name_hash_size = 512;
    sy_initialize(attr_table, 512, sy_caseinsensitive);
    for (int32_t i = 0; i < MM_LDAP_ATTR_COUNT; ++i) {
        vstring list = counted<vstring>(mm_ldap_attr_default(i));
        mm_add_ldap_attr_name_hash(&list, i, 1);
    }
    m.ldap_object_class_hash = class_table;
    m.ldap_object_class_reference = class_reference;
    m.ldap_object_class_hash_size = 64;
    sy_initialize(class_table, 64, sy_caseinsensitive);
    for (auto &c : m.ldap_object_class_counts) c = -1;
    vstring users = counted<vstring>("inetOrgPerson");
    m.ldap_object_class_counts[1] = mm_add_ldap_object_class_hash(&users, 1);
    m.delivery_options[0].dname = counted<shortvstring>("mailbox");
    m.delivery_options[0].dtemplate = counted<shortvstring>("$M@store");
    m.delivery_options[0].otype = 1 | 64;
    mm_url_init_contexts(100);
    mm_alias_register_routines();
    if (LdPoolCtx_New(orve_test::slapd_server::admin_dn, orve_test::slapd_server::admin_password, "127.0.0.1",
                      orve_test::slapd_server::suffix, nullptr, server->port(), 1, 2, 0, 10, 0, 3, 3, 0,
                      &mm_environment.ld_pool) != 0)
        return false;
    dmap_parameters *p = dmap_initialize_parameters();
    p->ld_pool = mm_environment.ld_pool;
    p->domain_timeout = 900;
    p->domain_root = orve_test::slapd_server::domain_root;
    p->domain_search_filter = "(orveDomainName=%s)";
    p->attr_basedn = "orveBaseDN";
    mm_environment.dmap = dmap_initialize_domain_map(p, 0);
    return mm_environment.dmap != nullptr;
}

void lookup_loop(benchmark::State &state) {
    const vstring xadr = counted<vstring>(ADDRESS), mbox = counted<vstring>("bench");
    const bigvstring url = counted<bigvstring>(TEMPLATE);
    // The caller's record is reused from one recipient to the next, as the submission context's is.
    static mm_alias_arguments a{};
    for (auto &o : a.optin) o.length = -1;
    for (auto _ : state) {
        a.host_domain.length = 0;
        vstring sub{}, private_name{};
        bigvstring line{};
        int32_t bits = 0, index = 0, lineptr = 0, receipt = 0, holdit = 0;
        mm_alias_using using_ = mm_using_pool;
        bool rfor = false, rfrom = false;
        mm_sieve *sieve = nullptr;
        const int32_t r = mm_alias_lookup_url(nullptr, nullptr, &xadr, &mbox, &sub, &url, &bits, &index, &using_,
                                              &line, &lineptr, &receipt, 0, false, &private_name, &rfor, &rfrom,
                                              &holdit, &sieve, &a);
        if (r != 1) {
            state.SkipWithError("lookup failed");
            return;
        }
        mmc_close_url(nullptr, index, mm_url_none);
    }
}

void BM_CachedLookup(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    sy_initialize_open(&mm_known_alias_hash, 1000, 8, 900, true, true, mm_dispose_alias_entry);
    lookup_loop(state);
    sy_dispose_open(&mm_known_alias_hash);
}
BENCHMARK(BM_CachedLookup);

void BM_FreshLookup(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    sy_initialize_open(&mm_known_alias_hash, 0, 8, 900, true, true, mm_dispose_alias_entry);
    lookup_loop(state);
    sy_dispose_open(&mm_known_alias_hash);
}
BENCHMARK(BM_FreshLookup);

LDAP *bound() {
    LDAP *ld = nullptr;
    ldap_initialize(&ld, server->url().c_str());
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval cred{strlen(orve_test::slapd_server::admin_password),
                const_cast<char *>(orve_test::slapd_server::admin_password)};
    ldap_sasl_bind_s(ld, orve_test::slapd_server::admin_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    return ld;
}

// The configured attribute list as the search asks for it.
std::vector<std::string> attribute_names() {
    std::vector<std::string> out;
    const std::string all(record->ldap_attr_list.body, static_cast<size_t>(record->ldap_attr_list.length));
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        out.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

void search_loop(benchmark::State &state, bool walk) {
    LDAP *ld = bound();
    std::vector<std::string> names = attribute_names();
    std::vector<char *> attrs;
    for (auto &n : names) attrs.push_back(n.data());
    attrs.push_back(nullptr);
    for (auto _ : state) {
        LDAPMessage *res = nullptr;
        ldap_search_ext_s(ld, "ou=people,o=orve", LDAP_SCOPE_SUBTREE, FILTER, attrs.data(), 0, nullptr, nullptr,
                          nullptr, 0, &res);
        if (walk) {
            for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
                BerElement *ber = nullptr;
                for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
                    char **v = ldap_get_values(ld, e, a);
                    benchmark::DoNotOptimize(v);
                    if (v != nullptr) ldap_value_free(v);
                    ldap_memfree(a);
                }
                if (ber != nullptr) ber_free(ber, 0);
            }
        }
        benchmark::DoNotOptimize(res);
        ldap_msgfree(res);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

void BM_SearchExtS(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    search_loop(state, false);
}
BENCHMARK(BM_SearchExtS);

void BM_SearchAndWalk(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    search_loop(state, true);
}
BENCHMARK(BM_SearchAndWalk);

} // namespace

BENCHMARK_MAIN();
