// The rewriting driver: probe order, the host table and the "." rule, rescans, domain
// literals, route-local hops and local parts, nesting, the forms of the rewritten address
// and the replies of mmc_parse_address.
#include "rewrite_fixture.h"

#include <pthread.h>

#include <algorithm>

namespace orve_test {
namespace {

// SetUp gives the tests one remote channel that is reached by gw.example and by the short host h.
// Rules are added by the tests, so a domain outside the host table has no channel until then.
class DriverTest : public RewriteTest {
  protected:
    void SetUp() override {
        RewriteTest::SetUp();
        tcp_ = add_channel("tcp_local", "gw.example");
        add_host("h", tcp_, "h", false);
    }
    struct result {
        mm_channel *chan;
        std::string text, name, mbox, route1, route2;
        rp_bufstruct reply;
    };
    // The address is both input and output: mmc_parse_address replaces it with the rewritten text.
    // The reply is taken from the context if there is one, otherwise from the global reply.
    result parse(const std::string &address, mm_context *ctx = nullptr, bool envelope = true,
                 bool backward = false) {
        vstring a = vs(address), name{}, mbox{}, r1{}, r2{};
        mm_channel *c = mmc_parse_address(ctx, &a, &name, &mbox, &r1, &r2, envelope, backward, 0, 0);
        return {c, str(a), str(name), str(mbox), str(r1), str(r2),
                ctx != nullptr ? ctx->mm_local_reply : mm_global_reply};
    }
    // Rewrites the only mailbox of `address` with the given header form.
    result tree(const std::string &address, mm_context *ctx, bool envelope, bool backward,
                mm_address_types form) {
        // The larger string type lets this path take addresses longer than parse() can, such as
        // the 401 characters of the capacity test.
        bigvstring b{};
        orve::cs_set(&b, address.data(), static_cast<int32_t>(address.size()));
        ap_address_list *list = mmc_address_to_tree(ctx, &b, nullptr, 0, 0, -1, true);
        // The mailbox is part of the list, so the list may be disposed of only after the rewrite
        // has finished with it.
        ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
        EXPECT_NE(mb, nullptr) << address;
        vstring text{}, name{}, mbox{}, r1{}, r2{};
        mm_mailbox_flags flags{};
        mm_channel *c = mmc_tree_to_mailbox(ctx, mb, &text, &name, &mbox, &r1, &r2, &flags,
                                            envelope, backward, form, 0, 0);
        ap_dispose_address_list(list);
        return {c, str(text), str(name), str(mbox), str(r1), str(r2),
                ctx != nullptr ? ctx->mm_local_reply : mm_global_reply};
    }
    // Kept as a channel index; the tests turn it into a pointer where they compare.
    int16_t tcp_ = 0;
};

TEST_F(DriverTest, ProbeOrderOfADomain) {
    add_rule(".c", "$U%$D@h");
    start_trace(2);
    result r = parse("u@a.b.c");
    const std::string t = stop_trace();
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    // The right side of a probe is the key and the left side the labels in front of it. The keys
    // shorten from the left until .c fits, so the final "." is not reached.
    const std::vector<std::string> want = {"a.b.c | $*", "a | a.b.c", "a | .b.c", "a.b | .c"};
    EXPECT_EQ(probes(t), want);
    // The wildcard keys come before the exact ones.
    EXPECT_LT(t.find("Rewrite: \"*.b.c\""), t.find("Rewrite: \".b.c\""));
    EXPECT_LT(t.find("Rewrite: \"*.*.c\""), t.find("Rewrite: \".c\""));
    // $D gives the matched part of the domain, .c, while the @h behind it decides the channel.
    EXPECT_EQ(r.text, "u@.c");
}

TEST_F(DriverTest, EachPieceIsTheHopFromItsLabelOnCutAtTheCapacity) {
    // Forty labels of nine characters: the hop is 399 characters. A piece of 256 characters
    // or more matches nothing (and is not traced); from the 15th label on the pieces fit.
    std::vector<std::string> labels;
    // Adding the index to 10000000 keeps the digits at eight, so the forty labels with their 39
    // dots make 399 characters.
    for (int i = 0; i < 40; ++i) labels.push_back("l" + std::to_string(10000000 + i));
    auto join = [&](size_t from, size_t to) {
        std::string j;
        for (size_t i = from; i < to; ++i) j += (i > from ? "." : "") + labels[i];
        return j;
    };
    const std::string hop = join(0, labels.size());
    std::vector<std::string> want = {hop.substr(0, 256) + " | $*"};
    for (size_t k = 0; k < labels.size(); ++k) {
        const std::string piece = (k > 0 ? "." : "") + join(k, labels.size());
        // With k = 14, 26 labels remain and the piece has 260 characters, which is too long; with
        // k = 15 it has 250 and is expected. The text in front of the piece is cut at 256 too, but
        // a long one does not suppress the probe.
        if (piece.size() < 256) want.push_back(join(0, k > 0 ? k : 1).substr(0, 256) + " | " + piece);
    }
    want.push_back(hop.substr(0, 256) + " | .");
    start_trace(2);
    result r = tree("u@" + hop, nullptr, true, false, sourceroute);
    EXPECT_EQ(probes(stop_trace()), want);
    EXPECT_EQ(r.chan, nullptr);

    // A domain literal in the middle: its piece is built apart, the plain ones after it
    // follow from it.
    start_trace(2);
    tree("u@a.[1.2].b.c", nullptr, true, false, sourceroute);
    // The literal takes two steps, first whole as .[1.2].b.c and then shortened to .[1.].b.c, with
    // the left side staying at "a". After that the plain labels continue as usual.
    const std::vector<std::string> lit = {"a.[1.2].b.c | $*", "a | a.[1.2].b.c", "a | .[1.2].b.c",
                                          "a | .[1.].b.c",    "a.[1.2] | .b.c",  "a.[1.2].b | .c",
                                          "a.[1.2].b.c | ."};
    EXPECT_EQ(probes(stop_trace()), lit);
}

TEST_F(DriverTest, WithoutRulesTheHostTableThenTheDotRule) {
    result r = parse("u@gw.example");
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    EXPECT_EQ(r.text, "u@gw.example");
    // A successful parse leaves 9 as the reply value; the failures below leave 216.
    EXPECT_EQ(r.reply.rp_val, 9);

    add_rule(".", "$U%$H@h");
    start_trace(2);
    r = parse("u@x.y.z");
    const std::string t = stop_trace();
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    EXPECT_EQ(r.text, "u@x.y.z");
    EXPECT_NE(t.find("Rewrite: \"*.*.*\", position 0, hash table -\n"), std::string::npos);
    // The "." rule is the last resort: it is tried after the longer keys, with the whole domain on
    // the left.
    EXPECT_EQ(probes(t).back(), "x.y.z | .");

    SetUp_clear();
    r = parse("u@x.y.z");
    EXPECT_EQ(r.chan, nullptr);
    EXPECT_EQ(r.reply.rp_val, 216);
    // Without a rule there is no text to report. The "$?" rule below supplies one but still gives
    // no channel.
    EXPECT_EQ(r.reply.rp_line.length, 0);
    SetUp_clear();
    add_rule(".", "$?unknown host");
    r = parse("u@x.y.z");
    EXPECT_EQ(r.chan, nullptr);
    EXPECT_EQ(str(r.reply.rp_line), "unknown host");
}

TEST_F(DriverTest, RescansFollowTheNewHostAndStopAfter101Rounds) {
    // The first rule leads to a host that is itself only known by a rule, so a second round is
    // needed before gw.example is found in the host table.
    add_rule("first.example", "$U%second.example");
    add_rule("second.example", "$U%gw.example");
    result r = parse("u@first.example");
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    EXPECT_EQ(r.text, "u@gw.example");

    // The hop's chain grows to the labels of a longer new host and shrinks to a shorter one.
    add_rule("grow.example", "$U%a.b.c.shrink.example");
    add_rule(".shrink.example", "$U%gw.example");
    start_trace(2);
    r = parse("u@grow.example");
    const std::vector<std::string> grown = probes(stop_trace());
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    EXPECT_EQ(r.text, "u@gw.example");
    // The first probe shows the chain after it grew to five labels, the second after it shrank to
    // the two labels of gw.example.
    EXPECT_NE(std::find(grown.begin(), grown.end(), "a.b.c | .shrink.example"), grown.end());
    EXPECT_NE(std::find(grown.begin(), grown.end(), "gw | gw.example"), grown.end());

    add_rule("loop.example", "$U%loop.example");
    // The rule keeps returning the same host, so the rounds end only at the limit; this host entry
    // then gives the address a channel.
    add_host("loop.example", tcp_, "loop.example", true);
    start_trace(2);
    r = parse("u@loop.example");
    const std::string t = stop_trace();
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    size_t regular = 0;
    // A round makes several probes, so just the one for the full name is counted, which occurs
    // once per round.
    for (const std::string &p : probes(t)) regular += p == "loop | loop.example";
    EXPECT_EQ(regular, 102u) << "the first round and 101 rescans";
}

TEST_F(DriverTest, DomainLiteralsAreTriedOctetByOctet) {
    add_rule("[10.]", "$U%h$L");
    start_trace(2);
    result r = parse("u@[10.1.2.3]");
    const std::string t = stop_trace();
    const std::vector<std::string> want = {"[10.1.2.3] | $*", "[10.1.2.3] | [10.1.2.3]",
                                           "[10.1.2.3] | [10.1.2.]", "[10.1.2.3] | [10.1.]",
                                           "[10.1.2.3] | [10.]"};
    std::vector<std::string> got = probes(t);
    // The size is checked before the cut, since resize would otherwise pad a short list with empty
    // strings. The probes for the new host h1.2.3 follow these five and are left out of the
    // comparison.
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
    EXPECT_NE(t.find("Rewrite: \"[10.1.2.*]\", position 0"), std::string::npos);
    EXPECT_NE(t.find("Rewrite: \"[10.*.*.*]\", position 0"), std::string::npos);
    EXPECT_EQ(r.chan, nullptr) << "h1.2.3 is no host";
    SetUp_clear();
    // Without $L the new host is plain h, which is in the host table.
    add_rule("[10.]", "$U%h");
    EXPECT_EQ(parse("u@[10.1.2.3]").chan, channel_index_to_ptr(tcp_));
}

TEST_F(DriverTest, RouteLocalHopsAreRemoved) {
    chan(local_).localbehavior = 4;
    add_host("r1.example", local_, "local.example", false);
    // r1.example belongs to the local channel, so that hop is dropped and the next one, h, decides
    // the channel.
    result r = tree("<@r1.example,@h:u@final.example>", nullptr, false, false, sourceroute);
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    EXPECT_EQ(r.text, "<@h:u@final.example>");
    // With the setting back at 0 the first hop stays in place, and the address ends at the local
    // channel.
    chan(local_).localbehavior = 0;
    r = tree("<@r1.example,@h:u@final.example>", nullptr, false, false, sourceroute);
    EXPECT_EQ(r.chan, mm_local_channel);
}

TEST_F(DriverTest, LocalPartsAreUnpickedByTheMask) {
    chan(local_).localbehavior = 4;
    // A null text means the result is not compared; a null trace means no "%" rewrite may appear.
    // Masks 2, 1 and 4 admit "%", "@" and "!" respectively. 28 and 24 differ by the bit 4: with it
    // "a%b!c" is split at "!" into c and a%b, without it at "%" into a and b!c.
    struct {
        int32_t mask;
        const char *address, *text, *trace;
    } cases[] = {
        {2, "\"a%h\"@local.example", "a@h", "Routelocal % rewrite of a@h"},
        {1, "\"a@h\"@local.example", "a@h", "Routelocal @ rewrite of a@h"},
        {4, "\"h!a\"@local.example", "a@h", "Routelocal ! rewrite of a@h"},
        {4, "\"a%h\"@local.example", "a%h@local.example", nullptr},
        {28, "\"a%b!c\"@local.example", nullptr, "Routelocal ! rewrite of c@a%b"},
        {24, "\"a%b!c\"@local.example", nullptr, "Routelocal % rewrite of a@b!c"},
    };
    for (const auto &c : cases) {
        chan(local_).bangoverpercent = c.mask;
        start_trace(2);
        result r = parse(c.address);
        const std::string t = stop_trace();
        if (c.text != nullptr) {
            EXPECT_EQ(r.text, c.text) << c.mask << " " << c.address;
        }
        if (c.trace != nullptr) {
            EXPECT_NE(t.find(c.trace), std::string::npos) << c.mask << t;
        } else {
            EXPECT_EQ(t.find("Routelocal %"), std::string::npos);
        }
    }
    // A failed nested rewrite falls back to the local host and the "$%" rule.
    chan(local_).bangoverpercent = 2;
    // The host "nowhere" has neither a rule nor a host entry, so the nested rewrite fails; this
    // rule then sends the address to h.
    add_rule("$%", "$U%h");
    result r = parse("\"a%nowhere\"@local.example");
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
}

// 256 KB; the address sanitizer's red zones make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t nesting_stack = 4 * 256 * 1024;
#else
constexpr size_t nesting_stack = 256 * 1024;
#endif

// Runs as a thread body. The flag is set after the parse has returned, which tells a finished
// parse without a channel apart from one that did not finish.
void *deep_nesting(void *arg) {
    auto *out = static_cast<std::pair<mm_channel *, bool> *>(arg);
    std::string address = "\"x";
    // 115 levels lie above the limit of 101, while the address, at 235 characters, is still short
    // enough for a vstring.
    for (int i = 0; i < 115; ++i) address += "%b";
    address += "\"@b";
    vstring a = vs(address), name{}, mbox{}, r1{}, r2{};
    out->first = mmc_parse_address(nullptr, &a, &name, &mbox, &r1, &r2, true, false, 0, 0);
    out->second = true;
    return nullptr;
}

TEST_F(DriverTest, NestingStopsAt101LevelsOnASmallStack) {
    chan(local_).localbehavior = 4;
    chan(local_).bangoverpercent = 2;
    // b is on the local channel, so every "%b" that is taken off leads to another local hop and
    // the nesting goes one level deeper.
    add_host("b", local_, "b", false);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread's stack size has to be set explicitly; with a larger default stack, frames that
    // are too big could go unnoticed.
    pthread_attr_setstacksize(&attr, nesting_stack);
    std::pair<mm_channel *, bool> out{nullptr, false};
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, deep_nesting, &out), 0);
    // out lives on this stack and is written by the thread, so it must not be read before the
    // join.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(out.second);
    // The parse ends normally at the limit: the remaining "%" parts are left alone and the address
    // stays local.
    EXPECT_EQ(out.first, mm_local_channel);
}

TEST_F(DriverTest, FormsOfTheRewrittenAddress) {
    // S: a rule that routes through "s" with the extra route; L: the local host name, needed
    // for a backward address when the channel has exproute and the destination is another
    // channel.
    const int16_t dest = add_channel("dest", "dest.example");
    add_host("s", tcp_, "s", true);
    add_rule("h", "$U@$H@s");
    auto ctx = new_context();
    // The destination differs from tcp_local, and exproute is set there, so the backward address
    // gets local.example in front of the hop s.
    ctx->mm_destination_channel = channel_index_to_ptr(dest);
    chan(tcp_).exproute = 1;
    // The same route is written three ways: source routes list the hops from the left, the percent
    // form puts the next hop after the "@" and the rest in reverse, and the bang form reads from
    // left to right. Angle brackets appear on the header source route but not on the envelope one.
    struct {
        bool envelope;
        mm_address_types form;
        const char *plain, *routed;
    } cases[] = {
        {true, sourceroute, "m@h", "@local.example,@s:m@h"},
        {false, sourceroute, "m@h", "<@local.example,@s:m@h>"},
        {false, percents, "m@h", "m%h%s@local.example"},
        {false, bangstyle, "h!m", "local.example!s!h!m"},
        {true, bangstyle, "h!m", "local.example!s!h!m"},
    };
    for (const auto &c : cases) {
        chan(dest).envelope_address_type = c.form;
        chan(tcp_).envelope_address_type = c.form;
        result plain = tree("m@h.", nullptr, c.envelope, true, c.form);
        result routed = tree("m@h", ctx.get(), c.envelope, true, c.form);
        EXPECT_EQ(routed.chan, channel_index_to_ptr(tcp_));
        EXPECT_EQ(routed.text, c.routed) << c.form << " " << c.envelope;
        // With the rule gone and no context, neither s nor the local name is added. The rule is
        // put back afterwards because the next round needs it for its routed form.
        SetUp_clear();
        result bare = tree("m@h", nullptr, c.envelope, true, c.form);
        EXPECT_EQ(bare.text, c.plain) << c.form;
        add_rule("h", "$U@$H@s");
        if (!c.envelope && c.form == sourceroute) {
            EXPECT_EQ(routed.name, "m");
        }
        (void)plain;
    }
}

TEST_F(DriverTest, SourceRouteForms) {
    struct {
        mm_address_types form;
        const char *want;
    } cases[] = {
        {sourceroute, "<@h,@r2,@r3:m@d>"},
        {percents, "m%d%r3%r2@h"},
        {bangstyle, "h!r2!r3!d!m"},
    };
    // The first hop h gives the channel in all three forms; only the notation of the remaining
    // route changes.
    for (const auto &c : cases) {
        result r = tree("<@h,@r2,@r3:m@d>", nullptr, false, false, c.form);
        EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
        EXPECT_EQ(r.text, c.want) << c.form;
    }
    result r = tree("<@h,@r2,@r3:m@d>", nullptr, false, false, sourceroute);
    EXPECT_EQ(r.name, "m") << "a header result without a name takes the local part";
    // A phrase in front of the route is kept as the name in preference to the local part.
    r = tree("Joe <@h,@r2:m@d>", nullptr, false, false, sourceroute);
    EXPECT_EQ(r.name, "Joe");
}

TEST_F(DriverTest, RepliesForListsAndBadSyntax) {
    // The parse takes a single mailbox, so a list is refused as a whole, with its text quoted in
    // the reply.
    result r = parse("a@b, c@d");
    EXPECT_EQ(r.chan, nullptr);
    EXPECT_EQ(r.reply.rp_val, 216);
    EXPECT_EQ(str(r.reply.rp_line), "multiple addresses found in: a@b, c@d");
    auto ctx = new_context();
    r = parse("<<<", ctx.get());
    EXPECT_EQ(r.chan, nullptr);
    EXPECT_EQ(ctx->mm_local_reply.rp_val, 216);
    EXPECT_EQ(str(ctx->mm_local_reply.rp_line), "illegal address syntax in: <<<");
    // The context still holds the 216 of the failed parse; a success must overwrite it, and it
    // also records the host.
    r = parse("u@gw.example", ctx.get());
    EXPECT_EQ(ctx->mm_local_reply.rp_val, 9);
    EXPECT_EQ(str(ctx->mm_host), "gw.example");
}

TEST_F(DriverTest, ARewrittenTextBeyondTheCapacityGivesNoChannel) {
    const std::string host(60, 'g');
    add_host(host, tcp_, host, true);
    add_rule("short", "$U%" + host);
    // 190 + 1 + 60 = 251 characters still fit.
    result r = parse(std::string(190, 'm') + "@short");
    EXPECT_EQ(r.chan, channel_index_to_ptr(tcp_));
    EXPECT_EQ(r.text.size(), 251u);
    // 200 + 1 + 60 = 261 characters do not. The input itself has 206 and is accepted, so the
    // overflow arises from the rewrite alone.
    r = parse(std::string(200, 'm') + "@short");
    EXPECT_EQ(r.chan, nullptr) << "a cut text would name another address";
    EXPECT_EQ(r.reply.rp_val, 216);
    EXPECT_EQ(r.text, "");
}

TEST_F(DriverTest, ExtraLocalChannelAndLocalAlias) {
    const int16_t extra = add_channel("extra", "extra.example");
    mm_extra_local_channel = channel_index_to_ptr(extra);
    result r = parse("u@extra.example");
    // An address that ends at the extra local channel is reported as belonging to the main one,
    // and its host is replaced by the local host name.
    EXPECT_EQ(r.chan, mm_local_channel);
    EXPECT_EQ(r.text, "u@local.example");
    auto ctx = new_context();
    // The alias changes the host written in the text, not the channel that is chosen.
    ctx->mm_local_alias = vs("alias.example");
    r = parse("u@local.example", ctx.get());
    EXPECT_EQ(r.chan, mm_local_channel);
    EXPECT_EQ(r.text, "u@alias.example");
}

} // namespace
} // namespace orve_test
