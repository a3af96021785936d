// Envelope start: the replies of mmc_winit for its failures, the state a second envelope keeps,
// the free-space limits and the return-address verdicts that need no name server.
#include "envelope_fixture.h"

#include <cstring>
#include <unistd.h>

namespace orve_test {
namespace {

// Status 4.3.0 packed into one number: class times 1000000 plus subject times 1000 plus detail, so
// 4 * 1000000 + 3 * 1000 + 0.
constexpr int32_t S430 = 4003000;

TEST_F(EnvelopeTest, NilContextAndUnknownChannel) {
    vstring r = vs("a@b.example"), e{};
    // Without a context there is nowhere to look for a reply line, so the returned value is what
    // can be checked.
    EXPECT_EQ(mmc_winit(nullptr, padded("tcp_local").c_str(), &r, &e), 201);

    // A short NUL-terminated name is read only up to its end.
    EXPECT_EQ(mmc_winit(ctx_, "x", &r, &e), 201);
    EXPECT_EQ(reply_text(), "cannot find the channel \"x\" in the channel table");
    // The blank-padded form of the same name gives the same text: the padding does not show in the
    // message.
    EXPECT_EQ(winit("x", "a@b.example"), 201);
    EXPECT_EQ(reply_text(), "cannot find the channel \"x\" in the channel table");
    EXPECT_EQ(reply_status(), S430);
    // A channel that is not found must not be left half set on the context.
    EXPECT_EQ(ctx_->mm_source_channel, nullptr);
}

TEST_F(EnvelopeTest, AcceptsARoutedReturnAddress) {
    std::string id;
    ASSERT_EQ(winit("tcp_local", "someone@b.example", &id), 9) << reply_text();
    EXPECT_EQ(reply_text(), "return address and channel OK");
    EXPECT_EQ(ctx_->mm_source_channel, &tcp());
    EXPECT_EQ(str(ctx_->mm_return_address), "someone@b.example");
    EXPECT_EQ(str(ctx_->mm_header_charset7), "UNKNOWN");
    // A non-SMTP channel hands a new envelope identifier back to the caller.
    EXPECT_EQ(id, str(ctx_->mm_new_envelope_id));
    EXPECT_NE(id.find("@local.example"), std::string::npos) << id;
    EXPECT_EQ(ctx_->mm_deliver_unique_id.length, 16);
    // The level starts far below zero. The exact comparison holds because the value is assigned,
    // not computed.
    EXPECT_EQ(ctx_->mm_spamlevel, -1e20);
    EXPECT_EQ(ctx_->mm_notary_actions, 4097);

    // With id_domain set, new identifiers end in that domain instead of the local host name. On an
    // SMTP channel the context still gets a new identifier, but the caller's own string comes back
    // untouched.
    rec_->id_domain = vs("ids.example");
    tcp().smtp = 1;
    std::string given = "given-id";
    ASSERT_EQ(winit("tcp_local", "someone@b.example", &given), 9);
    EXPECT_EQ(given, "given-id");
    EXPECT_NE(str(ctx_->mm_new_envelope_id).find("@ids.example"), std::string::npos);
}

TEST_F(EnvelopeTest, NextEnvelopeStartsWithoutTheLastRecipientAttributes) {
    // Directory results left by the recipients of one message do not reach the next.
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    // The reference stays good across the second winit because the arguments are part of the
    // context, which is reused and not made anew.
    mm_alias_arguments &a = ctx_->mm_arguments;
    for (vstring *v : {&a.presence, &a.recipient_id, &a.autosecretary, &a.personal_name,
                       &a.addflag, &a.username})
        *v = vs("left over");
    // A quota is held as digits with a length, so both must be filled for it to look like a real
    // leftover of 100.
    for (shortvstring *q : {&a.disk_quota, &a.message_quota, &a.domain_disk_quota,
                            &a.domain_message_quota}) {
        q->length = 3;
        std::memcpy(q->body, "100", 3);
    }
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    for (const vstring *v : {&a.presence, &a.recipient_id, &a.autosecretary, &a.personal_name,
                             &a.addflag, &a.username})
        EXPECT_EQ(v->length, 0);
    // Quotas and opt-in values go back to -1, not 0: a negative length means not given, which
    // keeps it apart from a value that is given but empty. The texts above have no such difference
    // and go back to 0.
    for (const shortvstring *q : {&a.disk_quota, &a.message_quota, &a.domain_disk_quota,
                                  &a.domain_message_quota})
        EXPECT_EQ(q->length, -1);
    for (const vstring &o : a.optin)
        EXPECT_EQ(o.length, -1);
    EXPECT_EQ(a.header_trim, nullptr);
    EXPECT_EQ(a.delivery_receipt, 20);
}

// The count lives on the context and runs on from one envelope to the next. With a limit of 2 the
// first two pass and the third is refused as temporary, with status 4.5.3, so the client can try
// again later.
TEST_F(EnvelopeTest, TransactionLimitCountsEnvelopesOnTheContext) {
    tcp().transactionlimit = 2;
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 136);
    EXPECT_EQ(reply_text(), "number of transactions exceeds allowed maximum");
    EXPECT_EQ(reply_status(), 4005003);
}

TEST_F(EnvelopeTest, QueueSpaceAndDiskLimit) {
    struct row {
        int queue, tmp;
        rp_replyval result;
        int32_t disklimit;
    };
    // Limits: queue Q / 1024 * 256, temporary T / 1024 * 512, the lower one wins.
    const row rows[] = {{9, -1, 224, 0},         {10, -1, 9, 2},          {-1, -1, 9, MM_NO_LIMIT},
                        {-1, 4096, 9, 2048},     {409600, 4096, 9, 2048}, {0, -1, 224, 0},
                        {4096, 409600, 9, 1024}};
    // The rows share one context and one channel, so this also shows that the space is asked for
    // again at the start of each envelope.
    for (const row &r : rows) {
        doubles().queue = r.queue;
        doubles().tmp = r.tmp;
        EXPECT_EQ(winit("tcp_local", "a@b.example"), r.result) << r.queue << "/" << r.tmp;
        if (r.result == 224) {
            EXPECT_EQ(reply_text(), "insufficient free queue space available");
            EXPECT_EQ(reply_status(), 4003001);
        } else {
            // The limit is compared for accepted envelopes only; after a refusal the value in the
            // row has no meaning.
            EXPECT_EQ(ctx_->mm_disklimit, r.disklimit) << r.queue << "/" << r.tmp;
        }
    }
}

// The filter and the identifier table belong to the channel, not to the envelope. They are built
// when the context first meets a channel, kept for further envelopes on it, and built again when
// the channel changes.
TEST_F(EnvelopeTest, SecondEnvelopeKeepsFilterAndIdentifiers) {
    doubles().url_result = 1;
    // Identifiers in list 1 are entered in the table as set and those in list 2 as not set, which
    // the two lookups below tell apart.
    std::memcpy(tcp().ids[1][0], padded("granted").data(), sizeof(ch_chancode));
    std::memcpy(tcp().ids[2][0], padded("revoked").data(), sizeof(ch_chancode));
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9) << reply_text();
    ASSERT_NE(ctx_->mm_source_sieve, nullptr);
    EXPECT_EQ(ctx_->mm_source_sieve->exp, &doubles().record);
    mm_sieve *first = ctx_->mm_source_sieve;
    vstring g = vs("granted"), r = vs("revoked");
    // Table positions count from 1, hence the at - 1 when reading mm_id_set.
    sy_tableindex at = MM_ID_HASH_SIZE;
    ASSERT_EQ(sy_find(&g, ctx_->mm_id_hash, MM_ID_HASH_SIZE, sy_oldsym, &at, MM_ID_HASH_SIZE), sy_success);
    EXPECT_TRUE(ctx_->mm_id_set[at - 1]);
    // The first lookup wrote its result into at, so it is put back to its starting value before
    // the next.
    at = MM_ID_HASH_SIZE;
    ASSERT_EQ(sy_find(&r, ctx_->mm_id_hash, MM_ID_HASH_SIZE, sy_oldsym, &at, MM_ID_HASH_SIZE), sy_success);
    EXPECT_FALSE(ctx_->mm_id_set[at - 1]);

    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    // The count is still 1 and the node is the same one, so the second envelope did not compile
    // the filter again.
    EXPECT_EQ(doubles().sieve_calls, 1);
    EXPECT_EQ(ctx_->mm_source_sieve, first);

    // Ending a context releases the filter's node (the leak check sees it otherwise).
    mm_context *other_ctx = nullptr;
    ASSERT_EQ(mmc_sbinit(&other_ctx), 9);
    // The text in g serves here only as some return address; no checks are switched on, so it
    // passes. A null envelope identifier is accepted too.
    ASSERT_EQ(mmc_winit(other_ctx, padded("tcp_local").c_str(), &g, nullptr), 9);
    ASSERT_NE(other_ctx->mm_source_sieve, nullptr);
    mmc_sbend(&other_ctx);

    // Another channel drops the filter node and starts over.
    const int16_t other = add_channel("other", "other.example");
    (void)other;
    // The new channel reports no filter, so a node still on the context could only be the one left
    // by the old channel.
    doubles().url_result = 0;
    ASSERT_EQ(winit("other", "a@b.example"), 9);
    EXPECT_EQ(ctx_->mm_source_sieve, nullptr);
}

// The two equal names sit in different lists and different slots, so the check covers both lists
// together and not just neighbours. The result is 201, the same as for an unknown channel, and the
// message shows the name without its padding.
TEST_F(EnvelopeTest, DuplicateIdentifierAbandons) {
    std::memcpy(tcp().ids[1][0], padded("same").data(), sizeof(ch_chancode));
    std::memcpy(tcp().ids[2][1], padded("same").data(), sizeof(ch_chancode));
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 201);
    EXPECT_EQ(reply_text(), "duplicate identifier found -- same");
}

TEST_F(EnvelopeTest, ChannelFilterFailures) {
    struct row {
        int32_t url, sieve;
        std::string reason, text;
    };
    // A negative URL result ends envelope start before anything is compiled, so the compile result
    // of 1 in the first two rows is not used. With a URL present, the compile result picks the
    // text, and its reason is added after a colon only when there is one.
    const row rows[] = {
        {-2, 1, "", "source channel filter access error"},
        {-1, 1, "", "source channel filter syntax error"},
        {1, -9, "line 3: bad test", "source channel filter syntax error: line 3: bad test"},
        {1, -8, "", "source channel filter access error"},
        {1, -10, "", "source channel filter authorization error"},
    };
    for (const row &r : rows) {
        // A fresh context each time: the filter is attached only when the channel changes.
        mmc_sbend(&ctx_);
        ASSERT_EQ(mmc_sbinit(&ctx_), 9);
        doubles().url_result = r.url;
        doubles().sieve_result = r.sieve;
        doubles().sieve_reason = r.reason;
        EXPECT_EQ(winit("tcp_local", "a@b.example"), 136) << r.text;
        EXPECT_EQ(reply_text(), r.text);
        // The failures share a temporary value and status 4.3.0, even the syntax errors: the
        // sender is not at fault and may try again.
        EXPECT_EQ(reply_status(), S430);
    }
}

TEST_F(EnvelopeTest, NullSenderAndPostmaster) {
    tcp().returnenvelope = MM_RETENV_ROUTABLE;
    // The empty sender passes the routing check as it is, since there is no domain to route.
    EXPECT_EQ(winit("tcp_local", ""), 9);
    EXPECT_EQ(str(ctx_->mm_return_address), "");

    // With the postmaster bit the configured address replaces the empty one before the routing
    // check, so a bad setting refuses the null sender. The substitute is what stays on the
    // context, even after the refusal.
    tcp().returnenvelope = MM_RETENV_ROUTABLE | MM_RETENV_POSTMASTER;
    rec_->return_address = vs("postmaster@unroutable.example");
    EXPECT_EQ(winit("tcp_local", ""), 96);
    EXPECT_EQ(str(ctx_->mm_return_address), "postmaster@unroutable.example");
    EXPECT_EQ(reply_value(), 216);
}

TEST_F(EnvelopeTest, UnroutableReturnAddress) {
    tcp().returnenvelope = MM_RETENV_ROUTABLE;
    EXPECT_EQ(winit("tcp_local", "a@unroutable.example"), 96);
    EXPECT_EQ(reply_value(), 216);
    EXPECT_EQ(reply_text(), "invalid/unroutable return address not allowed");
    EXPECT_EQ(reply_status(), 5001007);
    // The refused envelope is kept on the context.
    EXPECT_EQ(ctx_->mm_source_channel, &tcp());

    // Not one mailbox.
    EXPECT_EQ(winit("tcp_local", "a@b.example, c@d.example"), 96);
    EXPECT_EQ(reply_value(), 216);

    // With no bits set the address is still tried, but a failure shows only in the reply text and
    // the envelope is accepted.
    tcp().returnenvelope = 0;
    EXPECT_EQ(winit("tcp_local", "a@unroutable.example"), 9);
    EXPECT_EQ(reply_text(), "return address invalid/unroutable but accepted anyway");
}

TEST_F(EnvelopeTest, UnroutableWithTheRewritesOwnStatus) {
    // A rule that fails with a packed status: its class decides between 136 and 216, and the
    // rule's text and status reach the sender.
    add_rule("busy.example", "$4002001?mailbox busy, try later");
    add_rule("gone.example", "$5001002?that domain is gone");
    tcp().returnenvelope = MM_RETENV_ROUTABLE;
    struct row {
        std::string address;
        rp_replyval value;
        int32_t status;
        std::string text;
    };
    const row rows[] = {
        {"a@busy.example", 136, 4002001, "mailbox busy, try later"},
        {"a@gone.example", 216, 5001002, "that domain is gone"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(winit("tcp_local", r.address), 96) << r.address;
        EXPECT_EQ(reply_value(), r.value) << r.address;
        EXPECT_EQ(reply_status(), r.status) << r.address;
        // A search instead of a full comparison, because the rule's text may stand inside a longer
        // reply.
        EXPECT_NE(reply_text().find(r.text), std::string::npos) << reply_text();
    }
    // The status is the rewrite's own for this address only: the next one is told plainly.
    EXPECT_EQ(winit("tcp_local", "a@unroutable.example"), 96);
    EXPECT_EQ(reply_status(), 5001007);
}

TEST_F(EnvelopeTest, DomainLiteralPassesTheDnsCheck) {
    tcp().returnenvelope = MM_RETENV_DNS;
    // A literal names the host directly, so there is no domain to look up and the test needs no
    // name server.
    EXPECT_EQ(winit("tcp_local", "a@[192.0.2.1]"), 9) << reply_text();
}

TEST_F(EnvelopeTest, NoSuchUser) {
    tcp().returnenvelope = MM_RETENV_USER;
    // The user bit is set alone, so the domain is not looked up and the local part decides. The
    // root case below passes because the test machine has that account.
    EXPECT_EQ(winit("tcp_local", "no-such-user-xq7@b.example"), 96);
    EXPECT_EQ(reply_value(), 218);
    EXPECT_EQ(reply_text(), "invalid/no-such-user return address");
    EXPECT_EQ(reply_status(), 5001008);
    EXPECT_EQ(winit("tcp_local", "root@b.example"), 9) << reply_text();

    // An alias counts as a user.
    static const url_routines alias = {
        [](mm_context *, vstring *mbox, void *, mm_expansion_callback) -> int32_t {
            // Answers 2 addresses for a mailbox that begins with "list@" and 0 for others; a
            // positive answer is enough to make the alias a known user.
            return str(*mbox).rfind("list@", 0) == 0 ? 2 : 0;
        },
        nullptr, nullptr, nullptr, nullptr};
    url_set_routines(&alias);
    EXPECT_EQ(winit("tcp_local", "list@b.example"), 9) << reply_text();
    // Taken back by hand, since the fixture's own clean-up removes just the envelope routines.
    url_set_routines(nullptr);
}

TEST_F(EnvelopeTest, SolicitationRefusal) {
    tcp().sourcenosolicit = [&] {
        // The channel keeps its refused keywords as a string in the pool. "comm*" matches
        // "Commercial", so upper and lower case count as equal and the star covers the rest of the
        // word.
        vstring p = vs("comm*,promo");
        return mm_put_pool_string(&p, 0, false);
    }();
    // The keywords are put on the context before the envelope starts, because mmc_winit makes the
    // check. "ad" matches no pattern and "Commercial" does, so one match in the list is enough to
    // refuse, and the reply names that keyword as it was written.
    ctx_->mm_solicit = vs("ad,Commercial");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    EXPECT_EQ(reply_value(), 217);
    EXPECT_EQ(reply_text(), "Solicitation check failure on  SOLICIT=Commercial");
    EXPECT_EQ(reply_status(), 5007001);
    ctx_->mm_solicit = vs("ad");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);
}

TEST_F(EnvelopeTest, TracingFollowsTheChannel) {
    // Tracing starts first, because the lines looked for below are written during mmc_winit.
    start_trace(0);
    // The channel's flag decides whether to trace and mm_debug gives the level, here 3. The second
    // envelope on the same context finds the flag off and has to bring the level back to 0.
    tcp().slave_debug = 1;
    rec_->mm_debug = 3;
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(ctx_->mm_context_debug, 3);
    tcp().slave_debug = 0;
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(ctx_->mm_context_debug, 0);
    const std::string trace = stop_trace();
    EXPECT_NE(trace.find("Debug output enabled, message enqueue routines version V6.2-6.01"),
              std::string::npos);
    EXPECT_NE(trace.find("mmc_winit('tcp_local','a@b.example','"), std::string::npos) << trace;
}

} // namespace
} // namespace orve_test
