// Host and channel lookup: routing names of later host lines, identifier checks from the
// context table and from the system, the channel-name window, and the route results of
// lookup_channel.
#include "rewrite_fixture.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace orve_test {
namespace {

class HostLookupTest : public RewriteTest {
  protected:
    void SetUp() override {
        RewriteTest::SetUp();
        tcp_ = add_channel("tcp_local", "gw.example");
        add_host("later.example", tcp_, "relay.example", false);
        add_host("plain.example", tcp_, "gw.example", false);
    }
    void set_id(int16_t channel, int slot, const char *id) {
        char *code = chan(channel).ids[required_list][slot];
        std::memset(code, ' ', 32);
        std::memcpy(code, id, std::strlen(id));
    }
    int16_t tcp_ = 0;
};

TEST_F(HostLookupTest, LaterHostLinesRouteToTheirNameTheOfficialHostDoesNot) {
    struct {
        const char *host;
        bool found;
        const char *route; // "-" untouched
    } cases[] = {
        {"later.example", true, "relay.example"},
        {"LATER.Example", true, "relay.example"},
        {"plain.example", true, "gw.example"},
        {"gw.example", true, "-"},
        {"unknown.example", false, "-"},
    };
    for (const auto &c : cases) {
        vstring host = vs(c.host), route = vs("-");
        mm_channel *ch = mm_lookup_host(nullptr, &host, &route);
        EXPECT_EQ(ch != nullptr, c.found) << c.host;
        if (c.found) {
            EXPECT_EQ(ch, channel_index_to_ptr(tcp_)) << c.host;
        }
        EXPECT_EQ(str(route), c.route) << c.host;
    }
}

TEST_F(HostLookupTest, IdentifiersFromTheContextTableAreDecidedWithoutTheSystem) {
    auto ctx = new_context();
    vstring known = vs("staff_known"), refused = vs("staff_refused");
    sy_tableindex at = MM_ID_HASH_SIZE;
    ASSERT_EQ(sy_find(&known, ctx->mm_id_hash, MM_ID_HASH_SIZE, sy_newsym, &at, MM_ID_HASH_SIZE), sy_success);
    ctx->mm_id_set[at - 1] = true;
    at = MM_ID_HASH_SIZE;
    ASSERT_EQ(sy_find(&refused, ctx->mm_id_hash, MM_ID_HASH_SIZE, sy_newsym, &at, MM_ID_HASH_SIZE), sy_success);
    ctx->mm_id_set[at - 1] = false;
    vstring host = vs("gw.example"), route{};

    // Neither name exists on the system: the answers can only come from the table.
    set_id(tcp_, 0, "staff_known");
    EXPECT_NE(mm_lookup_host(ctx.get(), &host, &route), nullptr);
    set_id(tcp_, 2, "staff_refused");
    ctx->mm_access_failure = 1; // cleared by the lookup
    EXPECT_EQ(mm_lookup_host(ctx.get(), &host, &route), nullptr);
    EXPECT_EQ(ctx->mm_access_failure, 0) << "a table refusal is no access failure";

    // A refusal from the table does not stop the later slots: the system's refusal of the
    // fourth slot still sets the access failure.
    set_id(tcp_, 3, "orve_no_such_group_x");
    EXPECT_EQ(mm_lookup_host(ctx.get(), &host, &route), nullptr);
    EXPECT_EQ(ctx->mm_access_failure, 1);
    // Without a context the table is not there: the system refuses the first slot.
    EXPECT_EQ(mm_lookup_host(nullptr, &host, &route), nullptr);
}

TEST_F(HostLookupTest, AGroupTheCallerHoldsPassesTheSystemCheck) {
    // The system answers from the member lists of the group file.
    struct passwd *pw = getpwuid(geteuid());
    if (pw == nullptr) GTEST_SKIP() << "the process's user has no name";
    const std::string me = pw->pw_name;
    std::string held;
    setgrent();
    for (struct group *g = getgrent(); g != nullptr && held.empty(); g = getgrent())
        for (char **m = g->gr_mem; m != nullptr && *m != nullptr; ++m)
            if (me == *m && std::strlen(g->gr_name) < 32) held = g->gr_name;
    endgrent();
    if (held.empty()) GTEST_SKIP() << "no group lists " << me << " as a member";
    set_id(tcp_, 1, held.c_str());
    auto ctx = new_context();
    vstring host = vs("later.example"), route{};
    EXPECT_NE(mm_lookup_host(ctx.get(), &host, &route), nullptr);
    EXPECT_EQ(ctx->mm_access_failure, 0);
    EXPECT_EQ(str(route), "relay.example");
}

TEST_F(HostLookupTest, ChannelNamesOutsideTheUsedPartAreNotFound) {
    ch_chancode name;
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, "tcp_local", 9);
    EXPECT_EQ(mm_lookup_channel(name), channel_index_to_ptr(tcp_));
    std::memcpy(name, "TCP_LOCAL", 9);
    EXPECT_EQ(mm_lookup_channel(name), channel_index_to_ptr(tcp_));
    // A name entered beyond channel_table_use is not a channel yet.
    vstring ghost = vs("ghost");
    sy_tableindex at = static_cast<sy_tableindex>(rec_->channel_table_use + 1);
    ASSERT_EQ(sy_find(&ghost, rec_->channame_hash, rec_->channel_table_size, sy_newsym, &at, at), sy_success);
    EXPECT_EQ(mm_lookup_channel_text(&ghost), nullptr);
    vstring none = vs("nothere");
    EXPECT_EQ(mm_lookup_channel_text(&none), nullptr);
}

TEST_F(HostLookupTest, LookupChannelFillsBothRoutes) {
    struct {
        bool envelope, backward;
        const char *route, *host;
        const char *route1, *route2, *host_after;
    } cases[] = {
        // Forward envelope with route == host: the host itself takes the routing name.
        {true, false, "later.example", "later.example", "relay.example", "relay.example", "relay.example"},
        // Header and backward addresses record the route before and after the lookup.
        {false, false, "later.example", "later.example", "later.example", "relay.example", "later.example"},
        {true, true, "later.example", "later.example", "later.example", "relay.example", "later.example"},
        {true, false, "later.example", "other.example", "later.example", "relay.example", "other.example"},
    };
    for (const auto &c : cases) {
        vstring r1{}, r2{};
        LOC_mmc_tree_to_mailbox T{};
        T.route1 = &r1;
        T.route2 = &r2;
        T.envelope = c.envelope;
        T.backward = c.backward;
        T.host = vs(c.host);
        LOC_inner_tree_to_mailbox D{};
        D.LINK = &T;
        D.route = vs(c.route);
        D.channel_system = vs("later.example");
        EXPECT_EQ(lookup_channel(&D), channel_index_to_ptr(tcp_));
        EXPECT_EQ(str(r1), c.route1);
        EXPECT_EQ(str(r2), c.route2);
        EXPECT_EQ(str(T.host), c.host_after);
    }
}

TEST_F(HostLookupTest, TracesTheLookup) {
    start_trace(2);
    vstring host = vs("later.example"), route{};
    mm_lookup_host(nullptr, &host, &route);
    vstring miss = vs("nope");
    mm_lookup_host(nullptr, &miss, &route);
    const std::string t = stop_trace();
    EXPECT_NE(t.find("Looking up host \"later.example\".\n"), std::string::npos);
    EXPECT_NE(t.find("  - found on channel tcp_local"), std::string::npos);
    EXPECT_NE(t.find("  New routing system \"relay.example\"\n"), std::string::npos);
    EXPECT_NE(t.find("  - Not found\n"), std::string::npos);
}

} // namespace
} // namespace orve_test
