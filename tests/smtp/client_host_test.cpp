// The client's destination host and host status cache.
#include "smtp/client.h"

#include "config/pools.h"
#include "smtp_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace smtp_test;

namespace {

// Checks how the client picks the host to connect to for an address, and how the context's cache
// of failing hosts decides between connecting and skipping. The tests call the client's functions
// directly, without a delivery frame, and steer them through the channel's fields and
// smtp_routing_system. In the cache tests a lookup says whether to connect, a recorded failure
// raises the host's limit, and later lookups count against that limit. A limit of n gives n - 1
// skips and then a new try, and repeated failures take it through 1, 3 and 9.
class ClientHostTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        ch_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(ch_, nullptr);
        // The copy must be taken before a test edits the channel, since TearDown writes it back
        // whole.
        saved_ = *ch_;
        // The cache functions receive the context but no channel, so the cache mode set through
        // ch_ reaches them by this pointer.
        ctx_->smtp_channel = ch_;
    }
    void TearDown() override {
        // A failed assertion in SetUp skips the test body but still runs TearDown, so ch_ can be
        // null here.
        if (ch_ != nullptr) *ch_ = saved_;
        SmtpTest::TearDown();
    }
    mm_channel *ch_ = nullptr;
    mm_channel saved_{};
};

struct host_case {
    const char *address;
    const char *routing; // nullptr: none
    rp_replyval result;
    const char *host;
    const char *mailbox; // nullptr: not checked
};

TEST_F(ClientHostTest, AddressToHostTable) {
    // 96 is success, 216 means no usable address was found and 194 that there was more than one. A
    // source route yields its first hop as the host while the mailbox stays that of the final
    // address, and a group yields its first member. A routing host replaces the address's own
    // domain and also fills in a missing one, as "joe@" shows.
    const host_case cases[] = {
        {"joe@Example.COM", nullptr, 96, "Example.COM", "joe"},
        {"@a.test:joe@c.test", nullptr, 96, "a.test", "joe"},
        {"joe@[192.0.2.1]", nullptr, 96, "[192.0.2.1]", "joe"},
        {"\"j s\"@x.test", nullptr, 96, "x.test", "\"j s\""},
        {"list: a@x.test, b@y.test;", nullptr, 96, "x.test", "a"},
        {"list: ;", nullptr, 216, nullptr, nullptr},
        {"a@x.test, b@y.test", nullptr, 194, nullptr, nullptr},
        {"joe@", "[127.0.0.1]", 96, "[127.0.0.1]", "joe"},
        {"joe@x.test", "relay.test", 96, "relay.test", "joe"},
        {"@@", nullptr, 216, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        // The routing is set anew in every pass, so a relay from one row cannot leak into the
        // next.
        ctx_->smtp_routing_system = vs(c.routing != nullptr ? c.routing : "");
        vstring adr = vs(c.address), mailbox{}, host{};
        EXPECT_EQ(smtpc_address_to_host(ctx_, ch_, &adr, &mailbox, &host, true), c.result);
        if (c.host != nullptr) { EXPECT_EQ(text(host), c.host); }
        if (c.mailbox != nullptr) { EXPECT_EQ(text(mailbox), c.mailbox); }
    }
}

// The table above keeps the quotes of this same address; with smtp_none on the channel and a false
// last argument the mailbox comes back as the bare text j s.
TEST_F(ClientHostTest, QuotesAbsentOnPlainLineMode) {
    ch_->smtp = smtp_none;
    vstring adr = vs("\"j s\"@x.test"), mailbox{}, host{};
    ASSERT_EQ(smtpc_address_to_host(ctx_, ch_, &adr, &mailbox, &host, false), 96);
    EXPECT_EQ(text(mailbox), "j s");
}

TEST_F(ClientHostTest, RewritingWithoutChannelIs202) {
    // A length of -1 is a state of its own, distinct from both an empty routing string and a host
    // name. With it the call needs a channel, and a null one ends in 202.
    ctx_->smtp_routing_system.length = -1;
    vstring adr = vs("joe@nowhere.invalid"), mailbox{}, host{};
    EXPECT_EQ(smtpc_address_to_host(ctx_, nullptr, &adr, &mailbox, &host, false), 202);
}

TEST_F(ClientHostTest, GetHostParsesOnly) {
    // The relay is set to show that smtp_get_host leaves routing out: the result below is still
    // the address's own domain, in its original case.
    ctx_->smtp_routing_system = vs("relay.test");
    vstring adr = vs("joe@Example.COM"), host = vs("old");
    EXPECT_EQ(smtp_get_host(&adr, &host), 96);
    EXPECT_EQ(text(host), "Example.COM");
    adr = vs("@a.test:joe@c.test");
    EXPECT_EQ(smtp_get_host(&adr, &host), 96);
    EXPECT_EQ(text(host), "a.test");
    adr = vs("a@x.test, b@y.test");
    // The old value is put in first so that the zero length afterwards proves a failing call
    // empties the host rather than leaving it alone.
    host = vs("old");
    EXPECT_EQ(smtp_get_host(&adr, &host), 194);
    EXPECT_EQ(host.length, 0);
    adr = vs("list: ;");
    host = vs("old");
    EXPECT_EQ(smtp_get_host(&adr, &host), 216);
    EXPECT_EQ(host.length, 0);
}

// One lookup per message; every attempt fails.
TEST_F(ClientHostTest, FailingHostScheduleAndReason) {
    ch_->cache = cache_everything;
    // Lookups alternate between the two spellings while failures are recorded under the
    // capitalised one, so the schedule holds only if names match without regard to case.
    const vstring host = vs("Dead.Test");
    const vstring lower = vs("dead.test");
    std::string schedule;
    std::vector<std::string> reasons;
    for (int message = 0; message < 14; ++message) {
        bigvstring why{};
        const rp_replyval r = smtpc_cache_lookup(ctx_, message % 2 ? &host : &lower, &why, false);
        if (r == SMTP_OK) {
            schedule += 'T';
            if (message == 1) { EXPECT_EQ(why.length, 0); }
            // An empty reason is recorded on purpose: a later skip then has to build its own text,
            // which is the long message checked at the end.
            bigvstring reason{};
            smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &reason);
        } else {
            schedule += 'S';
            EXPECT_EQ(r, SMTPC_DEAD_HOST);
            reasons.push_back(text(why));
        }
    }
    // T is a try and S a skip. The failure of message 0 sets limit 1, so message 1 tries at once;
    // its failure sets limit 3, giving skips at 2 and 3 and a try at 4. That failure sets limit 9,
    // giving eight skips from 5 to 12 and a try at 13.
    EXPECT_EQ(schedule, "TTSSTSSSSSSSST");
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons[0], "Too many failures to this host during this run; skipping this host: Dead (unresponsive) host");
}

TEST_F(ClientHostTest, RetryNoticeAndFirstReasonStays) {
    ch_->cache = cache_failures;
    const vstring host = vs("peer.test");
    bigvstring why{};
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK);
    bigvstring first{}, second{};
    biginitstrings(&first, "connection refused");
    biginitstrings(&second, "timed out");
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &first);
    // The second failure raises the limit from 1 to 3 but does not replace the stored reason, so
    // skips report what first went wrong.
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &second);
    // Limit 3 now: the next two lookups skip with the first reason.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTPC_DEAD_HOST);
        EXPECT_EQ(text(why), "connection refused");
    }
    // The third lookup under limit 3 is the retry, and it hands back an empty reason even though
    // why still held the text of the last skip.
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK);
    EXPECT_EQ(why.length, 0);
}

TEST_F(ClientHostTest, TraceShowsCacheIgnored) {
    ch_->cache = cache_everything;
    const vstring host = vs("peer.test");
    bigvstring why{};
    smtpc_cache_lookup(ctx_, &host, &why, false);
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    // Capturing starts after the setup calls, so the text searched below comes from the last
    // lookup alone.
    capture_trace();
    // One failure gives limit 1, where a lookup connects anyway, so the effect of the true
    // argument has to be read from the trace and not from the result.
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, true), SMTP_OK);
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("Cached status code for this host: 146"), std::string::npos) << trace;
    EXPECT_NE(trace.find("-- try again now (cache ignored)"), std::string::npos) << trace;
}

TEST_F(ClientHostTest, FullTableAndLongNamesAreNotRecorded) {
    ch_->cache = cache_everything;
    bigvstring why{};
    vstring probe = vs("h0.test");
    // This lookup comes before any failure is recorded, while the context has no cache yet.
    smtpc_cache_lookup(ctx_, &probe, &why, false);
    for (int i = 1; i <= 99; ++i) {
        const vstring h = vs("h" + std::to_string(i) + ".test");
        smtpc_cache_record_failure(ctx_, &h, SMTPC_DEAD_HOST, &why);
    }
    const vstring held = vs("h99.test");
    const vstring extra = vs("h100.test");
    smtpc_cache_record_failure(ctx_, &extra, SMTPC_DEAD_HOST, &why);
    // The name of 129 characters is too long to be stored, whatever room the table has.
    const vstring longname = vs(std::string(129, 'a'));
    smtpc_cache_record_failure(ctx_, &longname, SMTPC_DEAD_HOST, &why);
    // h99 is held (limit 1: the lookup tries again), h100 and the long name are not.
    sy_tableindex slot = 0;
    // The table is searched directly because a lookup returns SMTP_OK both for a host with limit 1
    // and for a host without an entry, so it could not tell them apart.
    EXPECT_EQ(sy_find(&held, ctx_->smtp_open_cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot,
                      SMTP_OPEN_CACHE_SIZE),
              sy_success);
    EXPECT_NE(sy_find(&extra, ctx_->smtp_open_cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot,
                      SMTP_OPEN_CACHE_SIZE),
              sy_success);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(smtpc_cache_lookup(ctx_, &extra, &why, false), SMTP_OK);
        EXPECT_EQ(smtpc_cache_lookup(ctx_, &longname, &why, false), SMTP_OK);
    }
}

TEST_F(ClientHostTest, DeliveryResetsLimitAndKeepsEntry) {
    ch_->cache = cache_everything;
    const vstring host = vs("peer.test");
    bigvstring why{};
    biginitstrings(&why, "refused");
    smtpc_cache_lookup(ctx_, &host, &why, false);
    // A lookup that says connect empties why, so the reason has to be filled in again before it is
    // recorded.
    biginitstrings(&why, "refused");
    for (int i = 0; i < 3; ++i) smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    smtp_open_cache_type *cache = ctx_->smtp_open_cache;
    sy_tableindex slot = 0;
    ASSERT_EQ(sy_find(&host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot, SMTP_OPEN_CACHE_SIZE),
              sy_success);
    EXPECT_EQ(cache->smtp_open_limit_table[slot], 9);
    // The skip count is set by hand so that the reset has something to clear; right after a
    // failure it might already be zero.
    cache->smtp_open_skip_table[slot] = 4;
    // smtpc_cache_reset takes no host: it finds the entry by the name of the open connection, here
    // again in another case.
    ctx_->smtp_open_connection = vs("PEER.test");
    smtpc_cache_reset(ctx_);
    EXPECT_EQ(cache->smtp_open_limit_table[slot], 1);
    EXPECT_EQ(cache->smtp_open_skip_table[slot], 0);
    // The reset clears the schedule but keeps the last status and reason in the slot, so the entry
    // is not removed.
    EXPECT_EQ(cache->smtp_open_status_table[slot], SMTPC_DEAD_HOST);
    ASSERT_NE(cache->smtp_open_why_table[slot], nullptr);
    EXPECT_EQ(text(cache->smtp_open_why_table[slot]->val), "refused");
}

TEST_F(ClientHostTest, HostChangeRemovesEntryUnderCacheSuccesses) {
    ch_->cache = cache_everything;
    const vstring host = vs("old.test");
    bigvstring why{};
    biginitstrings(&why, "refused");
    smtpc_cache_lookup(ctx_, &host, &why, false);
    biginitstrings(&why, "refused");
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    // Two failures have set limit 3, so this is the first of two skips; the lookup after the
    // ignored removal is the second.
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTPC_DEAD_HOST);

    ch_->cache = cache_failures; // removal is a success rule: nothing happens here
    smtpc_cache_remove(ctx_, &host, false);
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTPC_DEAD_HOST);

    ch_->cache = cache_successes;
    smtpc_cache_remove(ctx_, &host, true);
    // With both skips used up, one SMTP_OK could be the scheduled retry, so three in a row are
    // asked for.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK);
}

// The number of RCPTs a host takes outlives the host's failures and their removal: the
// lowest one seen stays, the entry lets every lookup connect, a failure recorded on it starts
// the skip schedule from the beginning, and a channel that caches nothing neither keeps nor
// gives one.
TEST_F(ClientHostTest, RecipientLimitOutlivesFailuresAndRemoval) {
    ch_->cache = cache_everything;
    const vstring host = vs("limits.test");
    bigvstring why{};
    smtpc_cache_record_recipient_limit(ctx_, &host, 50);
    smtpc_cache_record_recipient_limit(ctx_, &host, 80);
    EXPECT_EQ(smtpc_cache_recipient_limit(ctx_, &host), 50);
    smtpc_cache_record_recipient_limit(ctx_, &host, 20);
    EXPECT_EQ(smtpc_cache_recipient_limit(ctx_, &host), 20);
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK);
    EXPECT_EQ(why.length, 0);

    biginitstrings(&why, "refused");
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    smtp_open_cache_type *cache = ctx_->smtp_open_cache;
    sy_tableindex slot = 0;
    ASSERT_EQ(sy_find(&host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot, SMTP_OPEN_CACHE_SIZE),
              sy_success);
    // The entry already existed because of the recipient limit. Had that counted as an earlier
    // failure, the limit would have been tripled to 3.
    EXPECT_EQ(cache->smtp_open_limit_table[slot], 1) << "a first failure";
    smtpc_cache_remove(ctx_, &host, false);
    EXPECT_EQ(smtpc_cache_recipient_limit(ctx_, &host), 20);
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK);
    // The slot itself stays in use for the recipient limit, so removal has to clear the failure's
    // reason inside it.
    EXPECT_EQ(cache->smtp_open_why_table[slot], nullptr);

    ch_->cache = cache_nothing;
    EXPECT_EQ(smtpc_cache_recipient_limit(ctx_, &host), 0);
    const vstring other = vs("other.test");
    smtpc_cache_record_recipient_limit(ctx_, &other, 10);
    // Caching is switched on again before reading, so the 0 shows that nothing was stored earlier
    // and not merely that reading was turned off.
    ch_->cache = cache_everything;
    EXPECT_EQ(smtpc_cache_recipient_limit(ctx_, &other), 0);
    smtpc_cache_record_recipient_limit(ctx_, &other, 0);
    EXPECT_EQ(smtpc_cache_recipient_limit(ctx_, &other), 0) << "a limit of none is not kept";
}

TEST_F(ClientHostTest, CacheNothingNeverLooksUp) {
    ch_->cache = cache_nothing;
    const vstring host = vs("peer.test");
    bigvstring why{};
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK);
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    // The null pointer shows that neither call even created the cache.
    EXPECT_EQ(ctx_->smtp_open_cache, nullptr);
}

TEST_F(ClientHostTest, LastResortReplacesOnlyAnotherHost) {
    const vstring backup = vs("Backup.Test");
    ch_->lastresort = mm_put_pool_string(&backup, 0, false);
    // A pool index above 0 means a last resort host is set; 0 turns the feature off, as the end of
    // the test uses it.
    ASSERT_GT(ch_->lastresort, 0);
    vstring host = vs("backup.TEST");
    // A host equal to the last resort, ignoring case, is not replaced and keeps its spelling. The
    // false result tells the caller that there is no other host to turn to.
    EXPECT_FALSE(smtpc_last_resort(ctx_, &host, false));
    EXPECT_EQ(text(host), "backup.TEST");
    host = vs("dead.test");
    EXPECT_TRUE(smtpc_last_resort(ctx_, &host, true));
    EXPECT_EQ(text(host), "Backup.Test");
    ch_->lastresort = 0;
    host = vs("dead.test");
    EXPECT_FALSE(smtpc_last_resort(ctx_, &host, false));
}

TEST_F(ClientHostTest, CloneStartsWithoutCache) {
    ch_->cache = cache_everything;
    const vstring host = vs("peer.test");
    bigvstring why{};
    biginitstrings(&why, "refused");
    smtpc_cache_lookup(ctx_, &host, &why, false);
    smtpc_cache_record_failure(ctx_, &host, SMTPC_DEAD_HOST, &why);
    ASSERT_NE(ctx_->smtp_open_cache, nullptr);
    smtp_context *clone = nullptr;
    smtpc_copy(&clone, ctx_);
    // The copy must not share the cache pointer, or two contexts would change and release the same
    // tables. The clone's first lookup then builds a cache of its own.
    EXPECT_EQ(clone->smtp_open_cache, nullptr);
    EXPECT_EQ(smtpc_cache_lookup(clone, &host, &why, false), SMTP_OK);
    EXPECT_NE(clone->smtp_open_cache, ctx_->smtp_open_cache);
    smtpc_end(&clone);
}

} // namespace
