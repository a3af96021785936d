/* The REVERSE_URL directory lookup against a private slapd: DN-mode answer lines and their
 * attribute roles (capture, limits, language, name, conversion tags, primary, alias and
 * equivalence addresses), names with options, limits that do not count, the answer cache
 * (an empty answer cached, an unreachable directory not), force 1 and 2, the hand-over to the
 * submission context, and the header form. */
#include "config/ldaptables.h"
#include "core/lists.h"
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/caches.h"
#include "rewrite/header_rewrite.h"
#include "rewrite/reverse.h"
#include "rewrite/urls.h"
#include "rewrite_fixture.h"
#include "support/slapd_fixture.h"

#include <memory>
#include <string>

namespace orve_test {
namespace {

// Directory users for the reverse lookups (standard inetOrgPerson attributes stand in for
// the roles: see the attribute table of the fixture).
const char *const PEOPLE = R"(dn: uid=erin,ou=people,o=orve
objectClass: inetOrgPerson
uid: erin
cn: Erin Example
sn: Example
mail: erin@example.com
description: erin.alias@gw.example
preferredLanguage: de
employeeType: 25
departmentNumber: 0
roomNumber: 12abc
title: capture1@example.com
title: capture2@example.com
displayName: tag   one

dn: uid=frank,ou=people,o=orve
objectClass: inetOrgPerson
uid: frank
cn: Frank Example
sn: Example
mail: frank@example.com
description: frank.both@gw.example
carLicense: frank.both@gw.example

dn: uid=gina,ou=people,o=orve
objectClass: inetOrgPerson
uid: gina
cn: Gina Example
sn: Example
mail: gina@example.com
carLicense: gina.eq@gw.example
employeeType: -5

dn: uid=hank,ou=people,o=orve
objectClass: inetOrgPerson
uid: hank
cn: Hank Example
cn;lang-de: Hank Beispiel
sn: Example
mail: hank@example.com
carLicense: hank.both@gw.example
description: hank.both@gw.example
)";

// The directory server is shared by the tests of the suite, while the record, the caches and the
// connection pool are made anew for each test. A test therefore starts with an empty cache, and
// its first lookup has to go to the directory.
class ReverseUrlTest : public RewriteTest {
  protected:
    // When the server cannot be started, ldap_ stays empty and why_ holds the reason, which each
    // test gives when it skips itself.
    static void SetUpTestSuite() { ldap_ = slapd_server::start(PEOPLE, &why_); }
    static void TearDownTestSuite() { ldap_.reset(); }
    void SetUp() override {
        RewriteTest::SetUp();
        tcp_ = add_channel("tcp_local", "gw.example");
        add_rule(".", "$U%$H@tcp_local");
        add_host("tcp_local", tcp_, "gw.example", false);
        chan(tcp_).reverse = 1;
        mm_master_record &m = *rec_;
        m.reverse_envelope = 1;
        m.reverse_address_cache_size = 100;
        m.reverse_address_cache_timeout = 600;
        mm_create_open_caches(&m);
        m.ldap_attr_name_hash_size = 64;
        // Both arrays have one element per hash slot, so their lengths must change together with
        // ldap_attr_name_hash_size. The fixture owns them and frees them in TearDown.
        m.ldap_attr_name_hash = static_cast<sy_tableentry *>(os_malloc(64 * sizeof(sy_tableentry)));
        m.ldap_attr_name_reference = static_cast<int32_t *>(os_malloc(64 * sizeof(int32_t)));
        sy_initialize(m.ldap_attr_name_hash, 64, sy_caseinsensitive);
        // The numbers are the roles the lookup gives to the values of each attribute. In the
        // results below, employeeType sets the recipient limit, departmentNumber the recipient
        // cutoff and roomNumber the block limit; mail is the primary address, description an alias
        // and carLicense an equivalence address.
        const std::pair<const char *, int32_t> roles[] = {
            {"title", 6},       {"employeeType", 7}, {"departmentNumber", 8}, {"roomNumber", 9},
            {"preferredLanguage", 10}, {"cn", 14},   {"displayName", 15},     {"mail", 16},
            {"description", 17}, {"carLicense", 18}};
        for (const auto &r : roles) {
            vstring n = vs(r.first);
            // A failure here ends SetUp, and the framework then skips the test body but still runs
            // TearDown.
            ASSERT_TRUE(mm_add_ldap_attr_name_hash(&n, r.second, 1));
        }
        m.ldap_timeout = 1000;
        mm_url_init_contexts(100);
        if (ldap_) {
            // The pool hangs on the global mm_environment and not on the record, so it would
            // outlive the test if TearDown did not release it.
            ASSERT_EQ(LdPoolCtx_New(slapd_server::admin_dn, slapd_server::admin_password, "127.0.0.1",
                                    slapd_server::suffix, nullptr, ldap_->port(), 1, 4, 0, 10, 0, 3, 3, 0,
                                    &mm_environment.ld_pool),
                      0);
            // $A stands for the address being looked up, and the filter finds a person by any of
            // the three address attributes. The order of names in the URL does not settle the
            // order of the answer lines: frank and hank are asked for with the same URL and still
            // come out differently.
            m.reverse_url = vs("ldap:///ou=people,o=orve?title,employeeType,departmentNumber,roomNumber,"
                               "preferredLanguage,cn,displayName,mail,description,carLicense?sub?"
                               "(|(mail=$A)(description=$A)(carLicense=$A))");
        }
    }
    // The URL contexts are closed before the pool beneath them is freed, and the base TearDown
    // comes last because it drops the record that the other steps still read.
    void TearDown() override {
        mm_url_close_all();
        if (mm_environment.ld_pool != nullptr) LdPoolCtx_Free(mm_environment.ld_pool);
        // Cleared so that a following test cannot pick up a pool that has been freed.
        mm_environment.ld_pool = nullptr;
        mm_dispose_open_caches();
        os_free(rec_->ldap_attr_name_hash);
        os_free(rec_->ldap_attr_name_reference);
        RewriteTest::TearDown();
    }
    // Holds copies of the strings, because the context they come from is gone when reverse()
    // returns.
    struct result {
        std::string adr, postmaster, language, tag, captured;
        int32_t recipientlimit, recipientcutoff, blocklimit;
    };
    result reverse(const std::string &adr, int32_t force, bool capture = true) {
        auto ctx = new_context();
        ctx->mm_destination_channel = &chan(tcp_);
        // No limit in the directory data is as high as 1000, so a 1000 in the result means that
        // the attribute was not applied.
        ctx->mm_recipientlimit = ctx->mm_recipientcutoff = ctx->mm_blocklimit = 1000;
        // A new context is all zeros, so the level set by start_trace has to be carried over or
        // the lookup would not be traced at that level.
        ctx->mm_context_debug = mm_environment.debug;
        vstring a = vs(adr), pm{};
        mmc_reverse_address(ctx.get(), &a, force, &pm, capture);
        result r{str(a), str(pm), str(ctx->mm_preferred_language), str(ctx->mm_arguments.conversion_tag), "",
                 ctx->mm_recipientlimit, ctx->mm_recipientcutoff, ctx->mm_blocklimit};
        // Every captured address is closed with a semicolon, so a search for an address with its
        // semicolon cannot match just the beginning of a longer one.
        for (vstringl *p = ctx->mm_last_main; p != nullptr; p = p->link) r.captured += str(p->val) + ";";
        // The copies are released by hand, since the smart pointer frees only the context itself.
        dispose_vstringl_list(&ctx->mm_last_main);
        return r;
    }
    static std::unique_ptr<slapd_server> ldap_;
    static std::string why_;
    int16_t tcp_ = 0;
};

std::unique_ptr<slapd_server> ReverseUrlTest::ldap_;
std::string ReverseUrlTest::why_;

TEST_F(ReverseUrlTest, AliasAddressReversesToThePrimaryWithItsAttributes) {
    if (!ldap_) GTEST_SKIP() << why_;
    start_trace(2);
    // The filter finds erin through description, and the result is her mail value. The tag is
    // stored with three spaces between its words and comes back with one.
    const result r = reverse("erin.alias@gw.example", 0);
    const std::string t = stop_trace();
    EXPECT_EQ(r.adr, "erin@example.com") << t;
    EXPECT_EQ(r.language, "de");
    EXPECT_EQ(r.tag, "tag one");
    EXPECT_EQ(r.recipientlimit, 25);
    EXPECT_EQ(r.recipientcutoff, 1000) << "a limit of 0 does not count";
    EXPECT_EQ(r.blocklimit, 1000) << "a limit with trailing text does not count";
    // Both values are searched for separately, so the test does not depend on the order in which
    // they were captured.
    EXPECT_NE(r.captured.find("capture1@example.com;"), std::string::npos) << r.captured;
    EXPECT_NE(r.captured.find("capture2@example.com;"), std::string::npos) << r.captured;
    EXPECT_NE(t.find("  Resulting URL: "), std::string::npos) << t;
    // The second lookup comes from the cache, with the same hand-over.
    start_trace(2);
    // start_trace opens the same file for writing again, so the second trace holds nothing of the
    // first lookup. Limits, tag and captures are checked once more because a cached answer has to
    // deliver them as well as the address.
    const result again = reverse("erin.alias@gw.example", 0);
    const std::string t2 = stop_trace();
    EXPECT_NE(t2.find("  Found in cache, result: erin@example.com\n"), std::string::npos) << t2;
    EXPECT_EQ(again.recipientlimit, 25);
    EXPECT_EQ(again.tag, "tag one");
    EXPECT_NE(again.captured.find("capture1@example.com;"), std::string::npos);
}

TEST_F(ReverseUrlTest, EquivalenceAddressesAndTheLaterLine) {
    if (!ldap_) GTEST_SKIP() << why_;
    EXPECT_EQ(reverse("gina.eq@gw.example", 1).adr, "gina.eq@gw.example") << "an equivalence does not reverse";
    // The same address was asked for with force 1 just before, so what was remembered from that
    // lookup must not keep force 2 from reaching the canonical address.
    const result gina = reverse("gina.eq@gw.example", 2);
    EXPECT_EQ(gina.adr, "gina@example.com") << "force 2 takes the canonical address";
    EXPECT_EQ(gina.recipientlimit, 1000) << "a negative limit does not count";
    // Listed as alias and as equivalence address: the later line decides.
    start_trace(2);
    // For frank the directory data has description before carLicense, for hank the other way
    // round. The last matching line wins, so frank keeps his address and hank's is reversed.
    const std::string frank = reverse("frank.both@gw.example", 1).adr;
    const std::string t = stop_trace();
    const bool equivalence_last = t.rfind("Equivalence match") > t.rfind("Alternate match");
    EXPECT_EQ(frank, equivalence_last ? "frank.both@gw.example" : "frank@example.com") << t;
    EXPECT_EQ(frank, "frank.both@gw.example") << "equivalence listed after alias";
    EXPECT_EQ(reverse("hank.both@gw.example", 1).adr, "hank@example.com") << "alias listed after equivalence";
    // Set only now, so that the lookups above run without it. The address of erin has not been
    // used in this test before, so its answer cannot come from a cache entry made under the
    // earlier setting.
    rec_->domain_uplevel = 0x10;
    EXPECT_EQ(reverse("erin.alias@gw.example", 1).adr, "erin@example.com")
        << "an alias address reverses even when answers do not reverse by default";
}

TEST_F(ReverseUrlTest, EmptyAnswersAreCachedUnreachableDirectoriesAreNot) {
    if (!ldap_) GTEST_SKIP() << why_;
    // No person has this address. The first call fills the cache with the empty answer, and the
    // traced second call shows that it is used.
    EXPECT_EQ(reverse("nobody@gw.example", 1).adr, "nobody@gw.example");
    start_trace(2);
    EXPECT_EQ(reverse("nobody@gw.example", 1).adr, "nobody@gw.example");
    std::string t = stop_trace();
    EXPECT_NE(t.find("  Found in cache, result: nobody@gw.example\n"), std::string::npos) << t;
    ASSERT_TRUE(ldap_->stop());
    // The address is new to this test, so the lookup needs the stopped server. The failure does
    // not surface as an error here; the address just comes back unchanged.
    EXPECT_EQ(reverse("gina.eq@gw.example", 2).adr, "gina.eq@gw.example");
    ASSERT_TRUE(ldap_->restart());
    EXPECT_EQ(reverse("gina.eq@gw.example", 2).adr, "gina@example.com") << "the failure was not remembered";
}

// Receives the header lines; h is the vector that the test passes along. The text is copied by its
// length, and the overflow list becomes the callback's to release.
void keep_line(void *h, bigvstring *line, bigvstringl *overflow) {
    static_cast<std::vector<std::string> *>(h)->push_back(std::string(line->body, static_cast<size_t>(line->length)));
    dispose_bigvstringl_list(&overflow);
}

TEST_F(ReverseUrlTest, HeaderLinesTakeTheNameAndTheReversedAddress) {
    if (!ldap_) GTEST_SKIP() << why_;
    std::vector<std::string> out;
    const std::string line = "Someone <hank.both@gw.example>, gina.eq@gw.example";
    // Each round starts with a fresh line and an empty overflow list, because the rewriting
    // changes the line in place. Inside the loop vs is this variable and hides the helper function
    // of the same name.
    for (int round = 0; round < 2; round++) { // the second from the cache
        bigvstring vs{};
        orve::cs_set(&vs, line.data(), static_cast<int32_t>(line.size()));
        bigvstringl *vsl = nullptr;
        mmc_sender_rewrite(nullptr, &vs, &vsl, false, true, true, sourceroute, atend, atfront, 0, 0, 10, 1000, &out,
                           keep_line);
        // What is left in the line after the call has not gone through the callback, so the test
        // hands it over itself. Each round adds exactly one string to out, as the two expected
        // elements require.
        keep_line(&out, &vs, vsl);
    }
    // The name comes from the directory (the tagged cn;lang-de value, read last), only when
    // the answer reverses the address.
    EXPECT_EQ(out, (std::vector<std::string>{"Hank Beispiel <hank@example.com>, gina.eq@gw.example",
                                             "Hank Beispiel <hank@example.com>, gina.eq@gw.example"}));
}

} // namespace
} // namespace orve_test
