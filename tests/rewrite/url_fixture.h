/* A configuration record, URL contexts, an LDAP pool and a domain map over the suite's own
 * slapd, for the URL template and URL scheme tests. */
#ifndef ORVE_TESTS_REWRITE_URL_FIXTURE_H
#define ORVE_TESTS_REWRITE_URL_FIXTURE_H

#include "config/master.h"
#include "core/openhash.h"
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/urls.h"
#include "rewrite/urlseams.h"
#include "rewrite/urltemplate.h"
#include "support/orve_test.h"
#include "support/slapd_fixture.h"

#include <orve/os_environment.h>

#include <cstring>
#include <memory>
#include <string>

namespace orve_test {

// Makes a counted string of type S from a std::string. Text beyond the capacity is cut without a
// sign, so a test of a limit has to check the length itself. The bytes after the text are zero,
// but the length alone marks the end.
template <class S> S counted(const std::string &s) {
    S v{};
    const size_t n = s.size() < static_cast<size_t>(S::capacity) ? s.size() : static_cast<size_t>(S::capacity);
    memcpy(v.body, s.data(), n);
    v.length = static_cast<int32_t>(n);
    return v;
}
// The reverse of counted. A negative length reads as empty, since the cast to size_t would turn it
// into a huge count.
template <class S> std::string text_of(const S &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}

// One LDAP server serves the whole suite, while the record, the URL contexts, the domain cache,
// the pool and the map are made anew for each test. If the server did not start, the pool and the
// map stay null and tests that don't need them can still run.
class UrlTest : public TempDirTest {
  protected:
    static void SetUpTestSuite() { ldap = slapd_server::start("", &why); }
    static void TearDownTestSuite() { ldap.reset(); }

    void SetUp() override {
        TempDirTest::SetUp();
        rec_ = std::make_unique<mm_master_record>();
        // The table pointer and the subaddress character are global, so the old values are kept
        // here and put back by TearDown.
        saved_ = mm_master_table;
        mm_master_table = rec_.get();
        mm_master_record &m = *rec_;
        m.ldap_mailaliaslist[1] = counted<vstring>("mail");
        m.ldap_timeout = 1000;
        m.ldap_user_root = counted<vstring>("o=orve");
        m.ldap_domain_attr_mstatus = counted<vstring>("orveMailStatus");
        m.ldap_domain_attr_smarthost = counted<vstring>("orveSmarthost");
        m.ldap_domain_attr_routing_hosts = counted<vstring>("orveRoutingHosts");
        m.ldap_domain_attr_filter = counted<vstring>("orveFilter");
        m.ldap_domain_attr_conversion_tag = counted<vstring>("orveConversionTag");
        m.ldap_domain_attr_blocklimit = counted<vstring>("orveBlockLimit");
        m.ldap_domain_attr_report_address = counted<vstring>("orveReportAddress");
        m.ldap_domain_attr_catchall_addr = counted<vstring>("orveCatchall");
        m.ldap_localhost = counted<vstring>("mx.example.org");
        m.mailer_configuration.subaddress_char[0] = '+';
        saved_sub_ = os_environment.subaddress_char[0];
        os_environment.subaddress_char[0] = '+';
        mm_url_init_contexts(100);
        sy_initialize_open(&cache_, 100, 8, 900, false, false, nullptr);
        mm_url_set_domain_cache(&cache_);
        if (ldap) {
            ASSERT_EQ(LdPoolCtx_New(slapd_server::admin_dn, slapd_server::admin_password, "127.0.0.1",
                                    slapd_server::suffix, nullptr, ldap->port(), 1, 4, 0, 10, 0, 3, 3, 0,
                                    &mm_environment.ld_pool),
                      0);
            // The map works through the pool named in its parameters, so the pool has to exist
            // first; TearDown goes the other way and frees the map before the pool.
            dmap_parameters *p = dmap_initialize_parameters();
            p->ld_pool = mm_environment.ld_pool;
            p->domain_timeout = 900;
            p->domain_root = slapd_server::domain_root;
            p->domain_search_filter = "(orveDomainName=%s)";
            p->attr_basedn = "orveBaseDN";
            p->attr_canonical = "orveCanonicalName";
            p->attr_alias = "orveAliasDN";
            map_ = dmap_initialize_domain_map(p, 0);
            mm_environment.dmap = map_;
        }
    }
    void TearDown() override {
        // The contexts are closed while the cache, map and pool they may use still exist. The
        // cache is then detached before it is disposed of, so that the URL code is not left with a
        // pointer to a dead table.
        mm_url_close_all();
        mm_url_set_domain_cache(nullptr);
        sy_dispose_open(&cache_);
        if (map_ != nullptr) {
            // A test that took a map entry and did not release it fails here.
            EXPECT_EQ(dmap_entries_held(map_), 0);
            dmap_free_domain_map(map_);
        }
        mm_environment.dmap = nullptr;
        if (mm_environment.ld_pool != nullptr) LdPoolCtx_Free(mm_environment.ld_pool);
        mm_environment.ld_pool = nullptr;
        url_set_routines(nullptr);
        mm_master_table = saved_;
        os_environment.subaddress_char[0] = saved_sub_;
        TempDirTest::TearDown();
    }
    // GTEST_SKIP returns from this helper only, so a test body that calls it goes on after the
    // call unless it checks IsSkipped().
    void need_ldap() {
        if (!ldap) GTEST_SKIP() << why;
    }
    // Expands a caller's template (level 3) for an address; the result code and the URL.
    int32_t expand(const std::string &tmpl, const std::string &address, std::string *url,
                   mm_domain_arguments *da = nullptr, mm_alias_arguments *aa = nullptr,
                   int32_t level = MM_URL_LEVEL_CALLER) {
        bigvstring u = counted<bigvstring>(tmpl);
        vstring x = counted<vstring>(address), mbox{}, sub{};
        // The local part as the caller knows it: text before the last at sign.
        const size_t at = address.rfind('@');
        if (at != std::string::npos) mbox = counted<vstring>(address.substr(0, at));
        const int32_t r = mmc_determine_url(nullptr, nullptr, level, &x, &mbox, &sub, &u, 1024, da, aa, nullptr);
        *url = text_of(u);
        return r;
    }
    // Opens a URL and reads every line; the open's result.
    int32_t read_all(const std::string &url, int32_t flags, std::vector<std::string> *lines) {
        bigvstring u = counted<bigvstring>(url);
        int32_t uind = -1;
        const int32_t r = mmc_open_url(nullptr, &uind, &u, flags);
        lines->clear();
        if (r != 1) {
            EXPECT_EQ(uind, 0);
            return r;
        }
        bigvstring line{};
        int32_t g;
        while ((g = mmc_read_url(uind, &line)) == 1) lines->push_back(text_of(line));
        EXPECT_EQ(g, 0);
        mmc_close_url(nullptr, uind, mm_url_none);
        return r;
    }
    // True when the cache holds the name with an index of -1, the mark of a remembered failed
    // lookup. The node is read only after a successful find, as it is null until then.
    bool cached_negative(const std::string &name) {
        vstring key = counted<vstring>(name);
        void *node = nullptr;
        return sy_find_open(&key, &cache_, sy_oldsym, &node, static_cast<int32_t>(time(nullptr))) == sy_success &&
               static_cast<sy_vstringl *>(node)->index == reinterpret_cast<void *>(static_cast<intptr_t>(-1));
    }

    // Static so that the server outlives the single tests; being plain static members, it and the
    // reason text need one definition in a source file.
    static std::unique_ptr<slapd_server> ldap;
    static std::string why;
    std::unique_ptr<mm_master_record> rec_;
    mm_master_record *saved_ = nullptr;
    sy_openhash cache_{};
    dmap_map *map_ = nullptr;
    char saved_sub_ = 0;
};

} // namespace orve_test

#endif
