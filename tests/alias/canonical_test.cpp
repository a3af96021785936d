/* The canonical domain of an address from the domain map, over the suite's own slapd: an alias
 * domain gives its canonical name, and a domain absent from the map asks its parents only when
 * DOMAIN_UPLEVEL has bit 1. */
#include "alias/alias.h"
#include "rewrite/url_fixture.h"

std::unique_ptr<orve_test::slapd_server> orve_test::UrlTest::ldap;
std::string orve_test::UrlTest::why;

namespace {

using orve_test::counted;
using orve_test::text_of;

class Canonical : public orve_test::UrlTest {
  protected:
    std::string canonical(const std::string &addr) {
        vstring domain{}, a = counted<vstring>(addr);
        EXPECT_TRUE(mm_cat_canonicalize_domain(&domain, &a));
        return text_of(domain);
    }
};

TEST_F(Canonical, MapAndParentDomains) {
    need_ldap();
    struct {
        const char *addr;
        int32_t uplevel;
        const char *domain;
    } cases[] = {
        {"u@example.com", 0, "example.com"},
        {"u@alias.example.net", 0, "example.com"},
        {"u@alias2.example.net", 0, "example.com"},
        {"u@sub.alias.example.net", 0, "sub.alias.example.net"},
        {"u@sub.alias.example.net", 1, "example.com"},
        {"u@a.b.alias.example.net", 1, "example.com"},
        {"u@sub.nowhere.example", 1, "sub.nowhere.example"},
        {"u@other.example.org", 1, "other.example.org"},
        {"bare.example.com", 0, "bare.example.com"},
        {"u@x@example.com", 0, "example.com"},
    };
    for (const auto &c : cases) {
        rec_->domain_uplevel = c.uplevel;
        EXPECT_EQ(canonical(c.addr), c.domain) << c.addr << " uplevel " << c.uplevel;
    }
    EXPECT_EQ(dmap_entries_held(map_), 0) << "every located entry is given back";
}

TEST(CanonicalWithoutMap, TheDomainAsWritten) {
    void *saved = mm_environment.dmap;
    mm_environment.dmap = nullptr;
    vstring domain{}, a = counted<vstring>("u@Sub.Example.COM");
    EXPECT_TRUE(mm_cat_canonicalize_domain(&domain, &a));
    EXPECT_EQ(text_of(domain), "Sub.Example.COM");
    mm_environment.dmap = saved;
}

} // namespace
