// The domain map over the pool: hosted, alias and unknown domains, the caches and their
// figures, directory failures, and the settings it traces.
#include "platform/dmap.h"

#include "ldap_support.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// The tests only move this forward and never reset it, so they must rely on differences and not on
// the start value.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

std::string traced;
// One call adds at most 1023 characters, as vsnprintf cuts the rest. The text collects in traced
// until SetUp clears it.
void *capture(void *context, const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    traced += buf;
    return context;
}

struct figures {
    int32_t count = 0, longest = 0, hits = 0, misses = 0, adds = 0, deletes = 0, timeouts = 0;
    double full = 0, chains = 0, average = 0;
};

class DomainMap : public DirectoryTest {
  protected:
    void SetUp() override {
        DirectoryTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // set-up would go on without a directory.
        if (IsSkipped()) return;
        ASSERT_EQ(open_pool(), 0);
        // Set before the map is made, so that no time stored in it comes from the real clock.
        dmap_set_clock(fake_clock);
        traced.clear();
        dmap_parameters *p = dmap_initialize_parameters();
        p->debug_output = capture;
        p->ld_pool = pool;
        p->timeout = 500;
        // The cache test shows the effect: an answer is still used at an age of 900 seconds and
        // has expired at 901.
        p->domain_timeout = -900;
        p->bind_dn = orve_test::slapd_server::admin_dn;
        p->bind_password = orve_test::slapd_server::admin_password;
        p->domain_root = orve_test::slapd_server::domain_root;
        // The domain name asked for takes the place of %s, so filter characters in it must be
        // escaped first.
        p->domain_search_filter = "(orveDomainName=%s)";
        p->attr_basedn = "orveBaseDN";
        p->attr_canonical = "orveCanonicalName";
        p->attr_alias = "orveAliasDN";
        map = dmap_initialize_domain_map(p, 0);
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override {
        // The map is null when SetUp skipped or failed. Otherwise each entry a test located must
        // have been released, or the held count is not 0. The map goes before the base class
        // cleans up, because it works over the pool.
        if (map != nullptr) {
            EXPECT_EQ(dmap_entries_held(map), 0);
            dmap_free_domain_map(map);
        }
        dmap_set_clock(nullptr);
        DirectoryTest::TearDown();
    }
    // The name is passed with its length. On success the caller holds the entry and must give it
    // back with dmap_release_domain.
    int locate(const std::string &name, dmap_entry **e) {
        return dmap_locate_domain(map, name.data(), static_cast<int>(name.size()), e, 0, 0, 0, 0, 0);
    }
    figures domain_figures() {
        figures f;
        dmap_domain_statistics(map, &f.count, &f.full, &f.chains, &f.average, &f.longest, &f.hits,
                               &f.misses, &f.adds, &f.deletes, &f.timeouts);
        return f;
    }
    dmap_map *map = nullptr;
};

TEST_F(DomainMap, HostedAliasAndUnknownDomains) {
    dmap_entry *e = nullptr;
    ASSERT_EQ(locate("Example.COM", &e), 0);
    // For a domain that is no alias the canonical name keeps the spelling of the request, while
    // the DN has the directory's own.
    EXPECT_STREQ(dmap_get_canonical_name(e, 0), "Example.COM");
    EXPECT_STREQ(dmap_get_domain_dn(e, 0), "orveDomainName=example.com,ou=domains,o=orve");
    int len = 0;
    EXPECT_STREQ(dmap_get_base_dn(e, &len), "ou=people,o=orve");
    EXPECT_EQ(len, 16);
    char **v = nullptr;
    // The list ends with a null pointer and is not freed here. The one from dmap_get_values_copy
    // below is the caller's and goes to dmap_free_values.
    ASSERT_EQ(dmap_get_values(e, "orveConversionTag", &v, 1, 0), 0);
    EXPECT_STREQ(v[0], "tagone");
    EXPECT_STREQ(v[1], "tag  two");
    EXPECT_EQ(v[2], nullptr);
    EXPECT_NE(dmap_get_values(e, "orveNoSuchAttribute", &v, 1, 0), 0);
    EXPECT_EQ(v, nullptr);
    char **copy = nullptr;
    ASSERT_EQ(dmap_get_values_copy(e, "orvesmarthost", &copy, 0, 1, 0), 0);
    EXPECT_STREQ(copy[0], "smart.example.com");
    dmap_free_values(copy);
    dmap_release_domain(e, 0);

    // Both alias forms reach the canonical entry: by name and by DN.
    for (const char *alias : {"alias.example.net", "alias2.example.net"}) {
        ASSERT_EQ(locate(alias, &e), 0) << alias;
        // An alias reports the directory's canonical name, while the domain name stays the alias
        // that was asked for.
        EXPECT_STREQ(dmap_get_canonical_name(e, 0), "example.com") << alias;
        EXPECT_STREQ(dmap_get_domain_name(e, 0), alias);
        EXPECT_STREQ(dmap_get_base_dn(e, nullptr), "ou=people,o=orve");
        dmap_release_domain(e, 0);
    }

    // Names from addresses never widen the filter.
    for (const char *name : {"nosuch.example", "*", "example.com)(orveDomainName=*", "ex*", ""}) {
        // Put into the filter as it is, "*" would match every entry with a domain name, and the
        // third name would close the condition and add one of its own. Each must end as an unknown
        // domain with a null entry.
        EXPECT_EQ(locate(name, &e), -1) << name;
        EXPECT_EQ(e, nullptr);
    }
    // Far longer than a DNS name can be, and answered like any unknown domain.
    EXPECT_EQ(locate(std::string(300, 'a'), &e), -1);
}

TEST_F(DomainMap, AnswersAreKeptForTheDomainTimeout) {
    dmap_entry *e = nullptr;
    ASSERT_EQ(locate("example.com", &e), 0);
    dmap_release_domain(e, 0);
    EXPECT_EQ(locate("nosuch.example", &e), -1);
    // Exactly at the limit, so both answers must still come from the cache, the negative one
    // included. The other spelling of example.com has to find the same entry.
    fake_now += 900;
    ASSERT_EQ(locate("EXAMPLE.com", &e), 0);
    dmap_release_domain(e, 0);
    EXPECT_EQ(locate("nosuch.example", &e), -1);
    figures f = domain_figures();
    // Two names were each looked up twice: the first round gives two misses and two adds, the
    // second two hits.
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(f.hits, 2);
    EXPECT_EQ(f.misses, 2);
    EXPECT_EQ(f.adds, 2);
    EXPECT_EQ(f.timeouts, 0);
    EXPECT_GE(f.longest, 1);
    EXPECT_GT(f.full, 0.0);
    EXPECT_GE(f.average, 1.0);

    // Now 901 seconds after the add. The hit at 900 did not renew the entry, so this lookup counts
    // one time-out and a third miss.
    fake_now += 1;
    ASSERT_EQ(locate("example.com", &e), 0);
    dmap_release_domain(e, 0);
    f = domain_figures();
    EXPECT_EQ(f.timeouts, 1);
    EXPECT_EQ(f.misses, 3);

    // The alias by DN finds its canonical entry in the base-DN cache.
    ASSERT_EQ(locate("alias2.example.net", &e), 0);
    dmap_release_domain(e, 0);
    figures b;
    dmap_basedn_statistics(map, &b.count, &b.full, &b.chains, &b.average, &b.longest, &b.hits,
                           &b.misses, &b.adds, &b.deletes, &b.timeouts);
    EXPECT_EQ(b.hits, 1);
    EXPECT_GE(b.count, 1);
}

TEST_F(DomainMap, DirectoryFailureIsNotCached) {
    dmap_entry *e = nullptr;
    ASSERT_TRUE(ldap->stop());
    const int rc = locate("example.com", &e);
    EXPECT_NE(rc, 0);
    // -1 means that the domain is not hosted. A failed directory needs another code, or callers
    // would take a hosted domain for an unknown one.
    EXPECT_NE(rc, -1);
    // Had the failure been stored, the lookup after the restart would be answered from it instead
    // of from the directory.
    EXPECT_EQ(domain_figures().count, 0);
    ASSERT_TRUE(ldap->restart());
    ASSERT_EQ(locate("example.com", &e), 0);
    dmap_release_domain(e, 0);
}

TEST_F(DomainMap, ThePasswordIsNeverTraced) {
    dmap_entry *e = nullptr;
    ASSERT_EQ(locate("example.com", &e), 0);
    dmap_release_domain(e, 0);
    // Shows first that the bind was traced at all; with an empty trace the password check below
    // would prove nothing.
    EXPECT_NE(traced.find("Domain map: bind as cn=admin,o=orve"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(orve_test::slapd_server::admin_password), std::string::npos) << traced;
}

// A plain TEST without the fixture: both calls are refused before a directory is needed, so this
// runs without slapd.
TEST(DomainMapSetup, RefusesAMapWithoutPoolOrRoot) {
    dmap_parameters *p = dmap_initialize_parameters();
    p->domain_root = "o=x";
    EXPECT_EQ(dmap_initialize_domain_map(p, 0), nullptr);
    EXPECT_EQ(dmap_initialize_domain_map(nullptr, 0), nullptr);
}

} // namespace

namespace {

// A DN finds the domain whose base DN covers it, deepest first and case-blind; a DN under no
// domain's base is not hosted. Selector 2 reads the entry an alias name matched.
TEST_F(DomainMap, LocateByBaseDnAndTheMatchedEntryOfAnAlias) {
    auto by_dn = [&](const std::string &dn, dmap_entry **e) {
        return dmap_locate_basedn(map, dn.data(), static_cast<int>(dn.size()), e, 0, 0, 0, 0, 0);
    };
    dmap_entry *e = nullptr;
    // The DN lies one level below the base ou=people,o=orve, and its "OU=People" is written in
    // another case.
    ASSERT_EQ(by_dn("uid=alice,OU=People,o=orve", &e), 0);
    EXPECT_STREQ(dmap_get_domain_name(e, 0), "example.com");
    dmap_release_domain(e, 0);
    ASSERT_EQ(by_dn("cn=x,ou=other,o=orve", &e), 0);
    EXPECT_STREQ(dmap_get_domain_name(e, 0), "other.example.org");
    dmap_release_domain(e, 0);
    EXPECT_EQ(by_dn("cn=x,ou=nowhere,o=orve", &e), -1);
    EXPECT_EQ(e, nullptr);
    // Repeats the same DN, so the stored answer has to give -1 just as the first search did.
    EXPECT_EQ(by_dn("cn=x,ou=nowhere,o=orve", &e), -1) << "the negative answer is kept";

    ASSERT_EQ(locate("alias.example.net", &e), 0);
    char **values = nullptr;
    ASSERT_EQ(dmap_get_values(e, "orveDomainName", &values, 2, 0), 0);
    EXPECT_STREQ(values[0], "alias.example.net") << "selector 2: the alias entry";
    ASSERT_EQ(dmap_get_values(e, "orveDomainName", &values, 1, 0), 0);
    EXPECT_STREQ(values[0], "example.com") << "selector 1: the canonical entry";
    dmap_release_domain(e, 0);
    ASSERT_EQ(locate("example.com", &e), 0);
    ASSERT_EQ(dmap_get_values(e, "orveDomainName", &values, 2, 0), 0);
    EXPECT_STREQ(values[0], "example.com") << "no alias: both selectors read the one entry";
    dmap_release_domain(e, 0);
}

} // namespace
