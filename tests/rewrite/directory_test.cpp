/* Rewrite template domain checks (V, Z) and mapping domain attributes against a private
 * slapd through the LDAP pool and the domain map: hosted, unknown and alias domains, the mail
 * status "unused", routing hosts against the local host and its aliases, retries up the
 * domain, the domain check cache with its absent (-1) entries, domain literals, and the
 * DOMAIN_FAILURE fallback with the directory stopped. */
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/caches.h"
#include "rewrite/mapping.h"
#include "rewrite/urls.h"
#include "rewrite_fixture.h"
#include "support/slapd_fixture.h"

#include <memory>
#include <string>

namespace orve_test {
namespace {

// Tests share one server for the whole suite but get their own pool, domain map and caches, so
// cached answers and directory connections do not pass from one test to the next.
class DirectoryRulesTest : public RewriteTest {
  protected:
    // On failure ldap_ stays null and why_ holds the reason, which the tests give when they skip
    // themselves.
    static void SetUpTestSuite() { ldap_ = slapd_server::start("", &why_); }
    static void TearDownTestSuite() { ldap_.reset(); }
    void SetUp() override {
        RewriteTest::SetUp();
        // Size and timeout have to be in the record before the caches are created from it.
        rec_->domain_match_cache_size = 100;
        rec_->domain_match_cache_timeout = 600;
        mm_create_open_caches(rec_);
        // Without a server the caches still exist, which is enough for the domain literal test;
        // the pool and the map stay null.
        if (!ldap_) return;
        ASSERT_EQ(LdPoolCtx_New(slapd_server::admin_dn, slapd_server::admin_password, "127.0.0.1",
                                slapd_server::suffix, nullptr, ldap_->port(), 1, 4, 0, 10, 0, 3, 3, 0, &pool_),
                  0);
        dmap_parameters *p = dmap_initialize_parameters();
        p->ld_pool = pool_;
        p->timeout = 500;
        p->domain_timeout = 0;
        p->bind_dn = slapd_server::admin_dn;
        p->bind_password = slapd_server::admin_password;
        p->domain_root = slapd_server::domain_root;
        // The name of the domain being looked up takes the place of %s.
        p->domain_search_filter = "(orveDomainName=%s)";
        p->attr_basedn = "orveBaseDN";
        p->attr_canonical = "orveCanonicalName";
        p->attr_alias = "orveAliasDN";
        map_ = dmap_initialize_domain_map(p, 0);
        ASSERT_NE(map_, nullptr);
        // The rewriting code reaches the directory through this global, so a test can take the
        // directory away by clearing it; map_ keeps the pointer needed for the release.
        mm_environment.dmap = map_;
    }
    // The order matters: the global is cleared before the map is freed, and the map goes before
    // the pool, because its parameters refer to that pool.
    void TearDown() override {
        mm_environment.dmap = nullptr;
        if (map_ != nullptr) {
            EXPECT_EQ(dmap_entries_held(map_), 0) << "every located entry is released";
            dmap_free_domain_map(map_);
        }
        if (pool_ != nullptr) LdPoolCtx_Free(pool_);
        mm_dispose_open_caches();
        mm_master_record &m = *rec_;
        // These buffers belong to the mapping tables in the record and are released before the
        // base class TearDown runs.
        for (void *q : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                        static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                        static_cast<void *>(m.known_mapping), static_cast<void *>(m.known_mapping_map),
                        static_cast<void *>(m.wild_pool)})
            os_free(q);
        RewriteTest::TearDown();
    }
    // GTEST_SKIP returns from the function it stands in, so this helper merely answers and the
    // tests skip in their own bodies.
    bool need_ldap() { return ldap_ != nullptr; }

    // Runs one template as the only rule of "dom.example"; the new host, or "<fail>".
    std::string run(const std::string &templ) {
        SetUp_clear();
        add_rule("dom.example", templ);
        auto ctx = new_context();
        vstring r1{}, r2{};
        mm_mailbox_flags flags{};
        // rewrite_domain reads the state of its callers through linked records, so the test builds
        // that chain by hand: D links to T, and T points at the context, routes and flags. These
        // locals must outlive the call.
        LOC_mmc_tree_to_mailbox T{};
        T.context = ctx.get();
        T.route1 = &r1;
        T.route2 = &r2;
        T.mailbox_flags = &flags;
        T.envelope = true;
        T.host_location = from_right_side;
        T.debug = mm_environment.debug;
        LOC_inner_tree_to_mailbox D{};
        D.LINK = &T;
        // The old values make an untouched output visible: a template that set no host would give
        // "old-host" instead of an empty string.
        vstring m = vs("u"), h = vs("old-host"), r = vs("old-route"), cs = vs("old-cs"), e{};
        vstring ih = vs("h"), id = vs("dom.example"), il{};
        bool rescan = false, changed = false;
        if (!rewrite_domain(&m, &h, &r, &cs, &e, &ih, &id, &il, &rescan, &changed, nowild, &D)) return "<fail>";
        return str(h);
    }
    // The domain check cache's value for a domain, or "absent".
    std::string cached(const std::string &domain) {
        vstring d = vs(domain);
        void *node = nullptr;
        // sy_oldsym looks the domain up without adding it, so checking the cache does not change
        // it. The current time is passed along for the age of entries.
        if (sy_find_open(&d, &mm_known_domain_hash, sy_oldsym, &node, static_cast<int32_t>(std::time(nullptr))) !=
                sy_success ||
            node == nullptr)
            return "absent";
        // The answer is stored as a number in the index field, so an entry of -1 prints as "-1"
        // and stays distinct from "absent".
        return std::to_string(reinterpret_cast<intptr_t>(static_cast<sy_vstringl *>(node)->index));
    }

    static std::unique_ptr<slapd_server> ldap_;
    static std::string why_;
    void *pool_ = nullptr;
    dmap_map *map_ = nullptr;
};

std::unique_ptr<slapd_server> DirectoryRulesTest::ldap_;
std::string DirectoryRulesTest::why_;

TEST_F(DirectoryRulesTest, DomainLiteralsAreNotLocalWithoutTheDirectory) {
    // Clearing the map makes this test behave the same with or without a running server.
    mm_environment.dmap = nullptr;
    EXPECT_EQ(run("$U%local$V[10.0.0.1]"), "<fail>");
    // $Z is the opposite check to $V: the literal counts as not local, so the rule holds here and
    // fails above.
    EXPECT_EQ(run("$U%notlocal$Z[10.0.0.1]"), "notlocal");
    EXPECT_EQ(cached("[10.0.0.1]"), "absent") << "literals are not cached";
}

TEST_F(DirectoryRulesTest, HostedUnknownUnusedAndRoutedDomains) {
    if (!need_ldap()) GTEST_SKIP() << why_;
    rec_->ldap_domain_attr_mstatus = vs("orveMailStatus");
    rec_->ldap_domain_attr_routing_hosts = vs("orveRoutingHosts");
    rec_->ldap_localhost = vs("here.example");
    // The last row shows that two $V checks in one template are alternatives: the first domain is
    // refused, the second is hosted, and the rule succeeds.
    struct row {
        const char *templ, *host;
    } rows[] = {
        {"$U%local$Vexample.com", "local"},
        {"$U%local$Valias.example.net", "local"},
        {"$U%local$Vnosuch.example", "<fail>"},
        {"$U%remote$Znosuch.example", "remote"},
        {"$U%remote$Zexample.com", "<fail>"},
        {"$U%local$Vdormant.example.org", "<fail>"},   // mail status "unused"
        {"$U%local$Vother.example.org", "<fail>"},     // routed elsewhere
        {"$U%either$Vnosuch.example$Vexample.com", "either"},
    };
    // The caches are not cleared between rows, so later rows may be answered from earlier ones.
    // One answer serves both checks: a remembered 0 for nosuch.example fails $V and satisfies $Z.
    for (const row &r : rows) EXPECT_EQ(run(r.templ), r.host) << r.templ;
    EXPECT_EQ(cached("example.com"), "1");
    EXPECT_EQ(cached("nosuch.example"), "0");
    // The routing host matches an alias of this host, or routing is left to the routing host.
    mm_clear_open_caches();
    // The refusal of other.example.org from the rows above would still be in the cache, which is
    // why it is cleared before each change of the record.
    rec_->ldap_hostaliaslist[0] = vs("relay.example");
    rec_->ldap_hostaliaslist[1] = vs("MX.example.org");
    EXPECT_EQ(run("$U%local$Vother.example.org"), "local");
    mm_clear_open_caches();
    rec_->ldap_hostaliaslist[0] = vstring{};
    // The second alias is still set, so the failure shows that the scan stops at the first empty
    // slot instead of passing over it.
    EXPECT_EQ(run("$U%local$Vother.example.org"), "<fail>") << "an empty alias ends the list";
    mm_clear_open_caches();
    // The alias list still ends at its empty first slot, so this success comes from the new
    // setting alone.
    rec_->route_to_routing_host = 1;
    EXPECT_EQ(run("$U%local$Vother.example.org"), "local");
}

TEST_F(DirectoryRulesTest, CacheAnswersAbsentEntriesAndUplevelRetries) {
    if (!need_ldap()) GTEST_SKIP() << why_;
    // The first run asks the directory and fills the cache; the second has to find that answer.
    EXPECT_EQ(run("$U%local$Vexample.com"), "local");
    start_trace(2);
    EXPECT_EQ(run("$U%local$Vexample.com"), "local");
    std::string t = stop_trace();
    EXPECT_NE(t.find("    Using result 1 from domain match cache.\n"), std::string::npos) << t;
    // An entry of -1 counts as absent: the directory is asked, and the entry stays.
    vstring d = vs("alias.example.net");
    // The number is passed in the pointer itself, not behind it, which matches how the entry's
    // index is read back.
    void *payload = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
    ASSERT_EQ(sy_find_open(&d, &mm_known_domain_hash, sy_newsym, &payload, static_cast<int32_t>(std::time(nullptr))),
              sy_success);
    start_trace(2);
    EXPECT_EQ(run("$U%local$Valias.example.net"), "local");
    t = stop_trace();
    EXPECT_NE(t.find("    Domain check on alias.example.net.\n"), std::string::npos) << t;
    // The directory found the domain hosted, yet the entry was not overwritten with 1.
    EXPECT_EQ(cached("alias.example.net"), "-1");
    // Retries up the domain to its last label with bit 1 of DOMAIN_UPLEVEL.
    EXPECT_EQ(run("$U%local$Vmail.sub.example.com"), "<fail>");
    rec_->domain_uplevel = 1;
    mm_clear_open_caches(); // the refusal above was remembered
    start_trace(2);
    // The check moves from mail.sub.example.com to sub.example.com and then to example.com, which
    // is hosted.
    EXPECT_EQ(run("$U%local$Vmail.sub.example.com"), "local");
    t = stop_trace();
    EXPECT_NE(t.find("    Domain check on sub.example.com.\n"), std::string::npos) << t;
    start_trace(2);
    // Nothing on the way up is hosted, so the retries run down to the single label nosuchtld and
    // the rule fails there.
    EXPECT_EQ(run("$U%local$Va.b.nosuchtld"), "<fail>");
    t = stop_trace();
    EXPECT_NE(t.find("    Domain check on nosuchtld.\n"), std::string::npos) << t;
}

TEST_F(DirectoryRulesTest, MappingDomainAttributes) {
    if (!need_ldap()) GTEST_SKIP() << why_;
    use_tailor({"ORVE_MAPPING_FILE=" + path("mappings")});
    write_file(path("mappings"), "D\n"
                                 "  base   $}example.com,_base_dn_{$Y\n"
                                 "  dn     $}example.com,_domain_dn_{$Y\n"
                                 "  canon  $}alias.example.net,_canonical_name_{$Y\n"
                                 "  name   $}alias.example.net,_Domain_Name_{$Y\n"
                                 "  attr   $}example.com,orveSmarthost{$Y\n"
                                 "  noattr $}example.com,orveNothing{$Y\n"
                                 "  nodom  $}nosuch.example,orveSmarthost{$Y\n"
                                 "  bare   $}example.com{$Y\n"
                                 "  url    $]ldap:///uid=alice,ou=people,o=orve?mail?base[$Y\n");
    // SetUp already created the caches without these sizes, so they are disposed of and created
    // again once the values are set.
    rec_->url_result_cache_size = 10;
    rec_->url_result_cache_timeout = 60;
    mm_dispose_open_caches();
    mm_create_open_caches(rec_);
    mm_url_init_contexts(10);
    // The "url" row searches the directory through this pool directly, not through the domain map.
    mm_environment.ld_pool = pool_;
    rec_->map_names_size = 32;
    rec_->wild_pool_size = 8000;
    ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    auto ctx = new_context();
    // Where input and output are equal, the lookup failed and the text passed through unchanged:
    // the attribute is missing, the domain is unknown, or no attribute was named. "canon" and
    // "name" ask about the same alias domain, one giving the canonical name and the other the
    // alias itself.
    struct row {
        const char *in, *out;
    } rows[] = {
        {"base", "ou=people,o=orve"},
        {"dn", "orveDomainName=example.com,ou=domains,o=orve"},
        {"canon", "example.com"},
        {"name", "alias.example.net"},
        {"attr", "smart.example.com"},
        {"noattr", "noattr"},
        {"nodom", "nodom"},
        {"bare", "bare"},
        {"url", "alice@example.com"},
    };
    vstring name = vs("d");
    const int32_t handle = mm_find_mapping(&name, true);
    for (const row &r : rows) {
        bigvstring in{};
        orve::cs_set(&in, r.in, static_cast<int32_t>(std::strlen(r.in)));
        vstring out{};
        mm_char_set flags{};
        mmc_apply_mapping(ctx.get(), &in, handle, &out, &flags);
        EXPECT_EQ(str(out), r.out) << r.in;
    }
    // The URL contexts are closed while the pool is still set; TearDown frees the pool itself
    // afterwards.
    mm_url_close_all();
    mm_environment.ld_pool = nullptr;
}

TEST_F(DirectoryRulesTest, DomainMatchUrlDecidesForUnknownDomains) {
    if (!need_ldap()) GTEST_SKIP() << why_;
    mm_url_init_contexts(10);
    std::system(("mkdir -p " + path("domains")).c_str());
    write_file(path("domains/listed.example"), "yes\n");
    // $A is replaced by the domain being checked, so the URL names one file per domain, and of the
    // two domains tried only listed.example has one.
    rec_->domain_match_url = vs("file:" + path("domains/$A"));
    EXPECT_EQ(run("$U%local$Vlisted.example"), "local");
    EXPECT_EQ(run("$U%local$Vunlisted.example"), "<fail>");
    // Answers from the URL are remembered in the same way as those from the directory, as 1 or 0.
    EXPECT_EQ(cached("listed.example"), "1");
    EXPECT_EQ(cached("unlisted.example"), "0");
    mm_url_close_all();
}

// Last in the suite: it stops the server, then starts it again.
TEST_F(DirectoryRulesTest, TemporaryFailuresUseTheFallbackTemplate) {
    if (!need_ldap()) GTEST_SKIP() << why_;
    rec_->domain_failure = vs("$U%fallback.example");
    ASSERT_TRUE(ldap_->stop());
    start_trace(2);
    // The check fails before the rest of the template is used, so the host comes from the fallback
    // and "local" does not appear.
    const std::string host = run("$Vexample.com%$U%local");
    const std::string t = stop_trace();
    EXPECT_EQ(host, "fallback.example") << t;
    EXPECT_NE(t.find("  Temporary lookup failure, using fallback rewrite $U%fallback.example\n"), std::string::npos)
        << t;
    EXPECT_EQ(cached("example.com"), "absent") << "a temporary failure is not remembered";
    // A fallback whose own check fails again fails the rule instead of looping.
    rec_->domain_failure = vs("$U%again$Vexample.com");
    EXPECT_EQ(run("$U%local$Vexample.com"), "<fail>");
    // At the end of a template the fallback is read after what came before.
    rec_->domain_failure = vs("%end.example");
    // Here $U has already been read when the check fails, so the fallback need supply only the
    // host: the whole acts like "$U%end.example".
    EXPECT_EQ(run("$U$Vexample.com"), "end.example");
    // The server is shared by the suite, so it has to be running again for whatever test follows,
    // for example under a shuffled order.
    ASSERT_TRUE(ldap_->restart());
}

} // namespace
} // namespace orve_test
