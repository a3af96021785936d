// The checks of a routed recipient: channel checks, the four access mappings (probes, input
// flags, result flags, refusals, detail files), the access and channel filters, spam-filter
// registration through an in-tree client library, SEND/SAML rules and the existence check.
#include "alias_fixture.h"

#include "config/pools.h"
#include "os/osmsg.h"
#include "submit/spamfilter.h"
#include "submit/spamslots.h"
#include "syntax/header_store.h"

#include <dlfcn.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace recipient_test;

namespace {

class CheckTest : public AliasTest {
  protected:
    void SetUp() override {
        AliasTest::SetUp();
        rec_->map_names_size = 32;
        rec_->wild_pool_size = 8000;
        ctx_->mm_mapped_return_address = vs("mapped@x.example");
        ctx_->mm_log_misc.transportinfo = vs("TCP");
        ctx_->mm_log_misc.applicationinfo = vs("SMTP");
    }
    void mappings(const std::string &text) {
        free_mapping_tables();
        load_mappings(text);
    }
    // The probe traced for a mapping.
    static std::string probe(const std::string &trace, const std::string &mapping) {
        const std::string key = "- " + mapping + " mapping check: ";
        const size_t at = trace.find(key);
        if (at == std::string::npos)
            return "<none>";
        const size_t from = at + key.size();
        return trace.substr(from, trace.find('\n', from) - from);
    }
    int32_t pool(const std::string &text) {
        vstring t = vs(text);
        return mm_put_pool_string(&t, 0, false);
    }
    mm_address *remote(const std::string &adr) {
        for (mm_address *a : recipients(tcp_))
            if (seg(a->val) == adr)
                return a;
        return nullptr;
    }
};

TEST_F(CheckTest, ProbesOfTheFourMappings) {
    mappings("ORIG_SEND_ACCESS\n  *  x\nSEND_ACCESS\n  *  x\nORIG_MAIL_ACCESS\n  *  x\nMAIL_ACCESS\n  *  x\n");
    ctx_->mm_submit_type = mm_submit_send;
    chan(tcp_).smtp = 1; // SEND wants a channel that speaks SMTP
    rec_->use_orig_return = 2; // send_access takes the original return address
    trace();
    EXPECT_EQ(add("a@x.example").rp_val, 96);
    const std::string t = traced();
    EXPECT_EQ(probe(t, "orig_send_access"), "l|mapped@x.example|tcp_local|a@x.example");
    EXPECT_EQ(probe(t, "send_access"), "l|sender@x.example|tcp_local|a@x.example");
    EXPECT_EQ(probe(t, "orig_mail_access"), "TCP|SMTP|SEND|l|mapped@x.example|tcp_local|a@x.example");
    EXPECT_EQ(probe(t, "mail_access"), "TCP|SMTP|SEND|l|mapped@x.example|tcp_local|a@x.example");
    // The original recipient ends the probes when ACCESS_ORCPT is set.
    rec_->access_orcpt = 1;
    stop_trace();
    trace();
    add("b@x.example", "orig-b@y.example");
    EXPECT_EQ(probe(traced(), "send_access"), "l|sender@x.example|tcp_local|b@x.example|rfc822;orig-b@y.example");
}

TEST_F(CheckTest, InputFlags) {
    struct row {
        char flag;
        std::function<void(mm_context *)> set;
    };
    const row rows[] = {
        {'T', [](mm_context *c) { c->mm_log_misc.tlsused = true; }},
        {'A', [](mm_context *c) { c->mm_log_misc.saslused = true; }},
        {'F', [](mm_context *c) { c->mm_arguments.delivery_receipt = 4; }},
        {'S', [](mm_context *c) { c->mm_arguments.delivery_receipt = 8; }},
        {'D', [](mm_context *c) { c->mm_arguments.delivery_receipt = 16; }},
    };
    for (const row &r : rows) {
        std::ostringstream table;
        table << "SEND_ACCESS\n  *  $:" << r.flag << "$N" << r.flag << '\n';
        mappings(table.str());
        ctx_->mm_log_misc.tlsused = ctx_->mm_log_misc.saslused = false;
        ctx_->mm_arguments.delivery_receipt = 0;
        EXPECT_EQ(add("a@x.example").rp_val, 96) << r.flag;
        r.set(ctx_);
        rp_bufstruct got = add("a@x.example");
        EXPECT_EQ(got.rp_val, 217) << r.flag;
        EXPECT_EQ(text(got), std::string(1, r.flag) + ": a@x.example");
    }
}

TEST_F(CheckTest, RefusalStatusAndText) {
    struct row {
        std::string result;
        rp_replyval value;
        int32_t status;
        std::string text;
    };
    const row rows[] = {
        {"5.1.1|no$ such$ user$N$X", 216, 5001001, "no such user"},
        {"5.1.1|no$ such$ user$N", 217, 5007001, "5.1.1"},
        {"5.1.1$N$X", 216, 5001001, "unknown host or domain"},
        {"bogus|why$N$X", 217, 5007001, "why"},
        {"$F", 217, 5007001, "unknown host or domain"},
        {"4.2.1|later$N$X", 136, 4002001, "later"},
    };
    ctx_->mm_arguments.delivery_receipt = 0;
    for (const row &r : rows) {
        mappings("SEND_ACCESS\n  *  " + r.result + "\n");
        rp_bufstruct got = add("a@x.example");
        EXPECT_EQ(got.rp_val, r.value) << r.result;
        EXPECT_EQ(got.os_val1, r.status) << r.result;
        EXPECT_EQ(text(got), r.text + ": a@x.example") << r.result;
    }
    // With explicit access errors the kind is access_failure and its own text.
    rec_->explicit_access_error = 1;
    mappings("SEND_ACCESS\n  *  $N\n");
    EXPECT_EQ(text(add("a@x.example")), "you are not allowed to use this address: a@x.example");
    EXPECT_TRUE(recipients(tcp_).empty());
}

TEST_F(CheckTest, ATemporaryRefusalIsDeferredWithThePickyFlag) {
    mappings("SEND_ACCESS\n  *  4.2.1|later$N$X\n");
    ctx_->mm_wadr_picky = MM_PICKY_DEFER;
    EXPECT_EQ(add("a@x.example").rp_val, 136);
    EXPECT_TRUE(notices().empty());
    EXPECT_NE(ctx_->mm_wadr_deferred, nullptr);
}

TEST_F(CheckTest, ResultFlags) {
    ctx_->mm_arguments.delivery_receipt = 0;
    mappings("SEND_ACCESS\n"
             "  *|v@x.example  $V\n"
             "  *|z@x.example  $Z\n"
             "  *|h@x.example  $H\n"
             "  *|d@x.example  5$D\n"
             "  *|g@x.example  conv$ one$G\n"
             "  *|s1@x.example  score:$ 12.5$,\n"
             "  *|s2@x.example  -20000$,\n"
             "  *|s3@x.example  none$,\n"
             "  *|i1@x.example  only$I\n"
             "  *|i2@x.example  nosuchuser-orve|nosuchgroup-orve$I\n"
             "  *|ib@x.example  one|two|3$I$D\n"
             "  *|b@x.example  $B\n");
    auto suffix = [](const std::string &local) { return local + "@x.example"; };
    EXPECT_EQ(add(suffix("v")).rp_val, 96);
    EXPECT_EQ(ctx_->mm_handling & 1, 1);
    add(suffix("z"));
    EXPECT_EQ(ctx_->mm_handling & 2048, 2048);
    add(suffix("h"));
    ASSERT_NE(remote("h@x.example"), nullptr);
    EXPECT_NE(remote("h@x.example")->logreceived & 4, 0);
    add(suffix("d"));
    EXPECT_EQ(ctx_->mm_protocol_delay, 5);
    add(suffix("g"));
    ASSERT_NE(remote("g@x.example"), nullptr);
    EXPECT_EQ(node_text(remote("g@x.example")->conversion_tag), "conv one");
    ctx_->mm_spamlevel = -1e20;
    ctx_->mm_spamtext.length = 0;
    add(suffix("s1"));
    EXPECT_DOUBLE_EQ(ctx_->mm_spamlevel, 12.5);
    add(suffix("s2"));
    EXPECT_DOUBLE_EQ(ctx_->mm_spamlevel, -9987.5);
    add(suffix("s3"));
    EXPECT_DOUBLE_EQ(ctx_->mm_spamlevel, -9987.5);
    EXPECT_EQ(str(ctx_->mm_spamtext), "score: 12.5 -20000");
    // I with one element consumes two and checks nobody; with both it checks membership.
    EXPECT_EQ(add(suffix("i1")).rp_val, 96);
    EXPECT_EQ(add(suffix("i2")).rp_val, 217);
    ctx_->mm_protocol_delay = 0;
    EXPECT_EQ(add(suffix("ib")).rp_val, 217); // no such user: refused, yet D took the third
    EXPECT_EQ(ctx_->mm_protocol_delay, 3);
    add(suffix("b"));
    EXPECT_EQ(recipients(1).size(), 1u); // the bit bucket is channel 1
}

TEST_F(CheckTest, TheDebugFlagSetsTheLevelAndAnnouncesItOnce) {
    rec_->mm_debug = 4;
    mappings("SEND_ACCESS\n"
             "  *|u7@x.example  7$U\n"
             "  *|ux@x.example  x$U\n"
             "  *|u@x.example  $U\n");
    start_trace(0);
    ASSERT_EQ(ctx_->mm_channel_debug, 0);
    struct row {
        std::string adr;
        int32_t level; // a missing, empty or non-numeric element takes the configured level
    };
    for (const row &r : {row{"u7@x.example", 7}, row{"ux@x.example", 4}, row{"u@x.example", 4}}) {
        ctx_->mm_context_debug = 0;
        EXPECT_EQ(add(r.adr).rp_val, 96) << r.adr;
        EXPECT_EQ(ctx_->mm_context_debug, r.level) << r.adr;
        EXPECT_EQ(ctx_->mm_channel_debug & 1, 1) << r.adr;
    }
    ctx_->mm_context_debug = 0;
    const std::string t = stop_trace();
    const std::string banner = "Debug output enabled, shareable image version";
    const size_t first = t.find(banner);
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find(banner, first + 1), std::string::npos) << "announced again once the channel debug was on";
}

TEST_F(CheckTest, OperatorMessagesOfTheResult) {
    static std::vector<std::string> sent;
    sent.clear();
    os_syslog_routine saved = os_set_syslog_routine([](int, const char *t) { sent.emplace_back(t); });
    mappings("SEND_ACCESS\n"
             "  *|always@x.example  note$ always$<\n"
             "  *|pass@x.example  note$ pass$>\n"
             "  *|fail@x.example  note$ fail$>$N\n"
             "  *|who@x.example  nosuchuser-orve|nosuchgroup-orve|note$ who$I$>\n"
             "  *|empty@x.example  |x$<\n");
    struct row {
        std::string local;
        rp_replyval value;
        bool told; // < always; > only with a refusal (N, also from I, or F)
    };
    const row rows[] = {
        {"always", 96, true}, {"pass", 96, false}, {"fail", 217, true}, {"who", 217, true}, {"empty", 96, false},
    };
    for (const row &r : rows) {
        sent.clear();
        EXPECT_EQ(add(r.local + "@x.example").rp_val, r.value) << r.local;
        bool told = false;
        for (const std::string &line : sent)
            told = told || line.find("note " + r.local) != std::string::npos;
        EXPECT_EQ(told, r.told) << r.local;
        if (r.local == "empty") {
            EXPECT_TRUE(sent.empty()); // an empty element sends nothing
        }
    }
    os_set_syslog_routine(saved);
}

TEST_F(CheckTest, AHeaderLineAndCaptureAddressesOfTheResult) {
    ctx_->mm_arguments.delivery_receipt = 0;
    mappings("SEND_ACCESS\n"
             "  *|h@x.example  X-Checked:$ yes$A\n"
             "  *|he@x.example  $A\n"
             "  *|m@x.example  one@y.example,\"q,uoted\"@y.example$M\n"
             "  *|me@x.example  first@y.example,,second@y.example$M\n");
    auto header = [&] {
        std::string h;
        for (he_line_buffer *l = ctx_->mm_message_header[0][he_weave_first]; l != nullptr; l = l->lwnex)
            h += std::string(l->ltext.body, static_cast<size_t>(l->ltext.length)) + "\n";
        return h;
    };
    EXPECT_EQ(add("he@x.example").rp_val, 96);
    EXPECT_EQ(header(), "");
    EXPECT_EQ(ctx_->mm_in_place[0], mm_in_start);
    EXPECT_EQ(add("h@x.example").rp_val, 96);
    EXPECT_NE(header().find("X-Checked: yes"), std::string::npos) << header();
    EXPECT_EQ(ctx_->mm_in_place[0], mm_in_header);

    // One capture notice per address, the last pushed first, about the recipient; quoted
    // commas do not split, and an empty item ends the list.
    struct row {
        std::string adr;
        std::vector<std::string> senders;
    };
    const row rows[] = {
        {"m@x.example", {"\"q,uoted\"@y.example", "one@y.example"}},
        {"me@x.example", {"first@y.example"}},
    };
    for (const row &r : rows) {
        mm_cancel_notifications(ctx_, 0);
        EXPECT_EQ(add(r.adr).rp_val, 96) << r.adr;
        std::vector<std::string> senders;
        for (mm_notary *n : notices()) {
            senders.push_back(node_text(n->envelope_from));
            EXPECT_EQ(n->action, mm_action_capture) << r.adr;
            EXPECT_EQ(str(n->val), r.adr);
        }
        EXPECT_EQ(senders, r.senders) << r.adr;
        EXPECT_NE(remote(r.adr), nullptr) << r.adr;
    }
}

TEST_F(CheckTest, AnAccessTagPrefixesLaterProbes) {
    mappings("ORIG_SEND_ACCESS\n  l|*  TAG:$T\nSEND_ACCESS\n  *  x\n");
    trace();
    add("a@x.example");
    add("b@x.example");
    const std::string t = traced();
    // The tag is the very start of the probe, before the source channel.
    EXPECT_EQ(probe(t, "send_access"), "TAG:l|mapped@x.example|tcp_local|a@x.example");
    EXPECT_NE(t.find("orig_send_access mapping check: TAG:l|mapped@x.example|tcp_local|b@x.example"),
              std::string::npos);
    EXPECT_EQ(str(ctx_->mm_access_tag), "TAG:");
}

TEST_F(CheckTest, DetailFilesAreReadOnlyWhenSafe) {
    ctx_->mm_wadr_picky = MM_PICKY_NEW_FROM;
    ctx_->mm_arguments.envelope_from = vs("owner@x.example");
    orve_test::write_file(path("why.txt"), "line one\nline two\n");
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("why.txt").c_str(), path("link.txt").c_str()), 0);
    struct row {
        std::string file;
        bool detail;
    };
    const row rows[] = {
        {path("why.txt"), true},
        {"ORVE_TABLE:why.txt", true},    // a logical name of the tailor file
        {path("sub/../why.txt"), false}, // a ".." component
        {path("link.txt"), false},       // a symbolic link
        {path("sub"), false},            // not a regular file
        {path("missing.txt"), false},
    };
    for (const row &r : rows) {
        mappings("SEND_ACCESS\n  *  5.1.1|gone|" + r.file + "$N$X$(\n");
        mm_cancel_notifications(ctx_, 0);
        EXPECT_EQ(add("a@x.example").rp_val, 96) << r.file;
        ASSERT_EQ(notices().size(), 1u);
        const bigvstringl *d = notices()[0]->detail;
        if (!r.detail) {
            EXPECT_EQ(d, nullptr) << r.file;
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(big(d->val), "line one");
        ASSERT_NE(d->link, nullptr);
        EXPECT_EQ(big(d->link->val), "line two");
        ASSERT_NE(d->link->link, nullptr);
        EXPECT_EQ(d->link->link->val.length, 0); // the chain ends with an empty node
    }
}

struct filter_double {
    static int32_t &result() {
        static int32_t r = 1;
        return r;
    }
    static std::vector<std::string> &urls() {
        static std::vector<std::string> u;
        return u;
    }
    static int32_t run(mm_context *, const bigvstring *url, const vstring *, const vstring *, mm_sieve **, int32_t,
                       mm_channel *, vstring *, mm_alias_arguments *) {
        urls().push_back(big(*url));
        return result();
    }
};

TEST_F(CheckTest, AccessFilterResults) {
    mm_alias_source_routines r = mm_get_alias_source_routines();
    r.process_sieve_file = filter_double::run;
    mm_set_alias_source_routines(&r);
    mappings("SEND_ACCESS\n  *  file:///filters/a.sieve$S\n");
    struct row {
        int32_t result;
        rp_replyval value;
        std::string text;
    };
    const row rows[] = {
        {1, 96, ""},
        {-9, 136, "filter syntax error: a@x.example"},
        {-10, 217, "you are not allowed to use this list: a@x.example"},
        {-3, 217, "you are not allowed to use this list: a@x.example"},
        // Always deferred, never left to the owner: accepted for later processing.
        {-8, 96, "address accepted for deferred processing: a@x.example"},
        {-11, 96, "address accepted for deferred processing: a@x.example"},
    };
    for (const row &w : rows) {
        filter_double::result() = w.result;
        filter_double::urls().clear();
        rp_bufstruct got = add("a@x.example");
        EXPECT_EQ(got.rp_val, w.value) << w.result;
        EXPECT_EQ(text(got), w.text) << w.result;
        EXPECT_EQ(filter_double::urls(), (std::vector<std::string>{"file:///filters/a.sieve"}));
    }
    EXPECT_TRUE(notices().empty());
}

TEST_F(CheckTest, ChannelFilterResults) {
    mm_alias_source_routines r = mm_get_alias_source_routines();
    r.process_sieve_file = filter_double::run;
    mm_set_alias_source_routines(&r);
    chan(tcp_).sieve = pool("file:///filters/channel.sieve");
    filter_double::result() = 1;
    filter_double::urls().clear();
    EXPECT_EQ(add("a@x.example").rp_val, 96);
    EXPECT_EQ(filter_double::urls(), (std::vector<std::string>{"file:///filters/channel.sieve"}));
    filter_double::result() = -9;
    EXPECT_EQ(text(add("b@x.example")), "filter syntax error: b@x.example");
    filter_double::result() = -8;
    EXPECT_EQ(text(add("c@x.example")), "address accepted for deferred processing: c@x.example");
    // Without a filter template of the channel nothing is looked at.
    chan(tcp_).sieve = 0;
    filter_double::urls().clear();
    add("d@x.example");
    EXPECT_TRUE(filter_double::urls().empty());
}

TEST_F(CheckTest, ChannelChecks) {
    ctx_->mm_arguments.delivery_receipt = 0;
    // An alias-only channel refuses an address given directly.
    chan(tcp_).via_alias = 1;
    EXPECT_EQ(text(add("a@x.example")), "unknown or illegal alias: a@x.example");
    doubles().file["list"] = {1, 0x20000000, "a@x.example", ""};
    chan(tcp_).via_alias = 0;
    // 8-bit addresses (the check's state made by hand): refused by SMTP and LMTP channels, the
    // notice naming the =XX form; a channel that is not SMTP passes them.
    for (int32_t smtp : {1, 5, 0}) {
        chan(tcp_).smtp = smtp;
        mm_cancel_notifications(ctx_, 0);
        LOC_mmc_wadr L{};
        L.context = ctx_;
        L.alias_level = 1;
        LOC_mm_wadr1 W{};
        W.LINK = &L;
        auto st = std::make_unique<LOC_mm_wadr2>();
        std::memset(static_cast<void *>(st.get()), 0, sizeof *st);
        mm_alias_arguments args = ctx_->mm_arguments;
        args.new_envelope_from = 1;
        args.delivery_receipt = 4; // failure notices wanted
        st->LINK = &W;
        st->copy_arguments = &args;
        st->current_arguments = args;
        st->current_arguments.envelope_from = vs("owner@x.example");
        std::memset(st->current_orig_adr_type, ' ', MM_ADR_TYPE);
        st->xadr = vs("caf\xe9@x.example");
        st->channel = &chan(tcp_);
        st->process_address = 1;
        mm_recipient_checks(st.get());
        if (smtp == 0) {
            EXPECT_EQ(st->process_address, 1);
            EXPECT_TRUE(notices().empty());
            continue;
        }
        EXPECT_EQ(st->process_address, 0) << smtp;
        EXPECT_EQ(L.error_type, syntax_8bit);
        ASSERT_EQ(notices().size(), 1u) << smtp;
        EXPECT_EQ(str(notices()[0]->val), "caf=E9@x.example");
        EXPECT_EQ(node_text(notices()[0]->status_comment), "syntax error; address cannot contain 8bit characters");
    }
    chan(tcp_).smtp = 0;
    // Size limits.
    chan(tcp_).blocklimit = 10;
    chan(tcp_).linelimit = MM_NO_LIMIT;
    ctx_->mm_expectedblocks = 11;
    EXPECT_EQ(text(add("b@x.example")), "channel limit on message size exceeded: b@x.example");
    chan(tcp_).blocklimit = MM_NO_LIMIT;
    chan(tcp_).linelimit = 10;
    ctx_->mm_expectedlines = 11;
    EXPECT_EQ(text(add("b@x.example")), "channel limit on message length exceeded: b@x.example");
    chan(tcp_).linelimit = MM_NO_LIMIT;
    // Local parts, for a submission from another channel than the local one (whose
    // authenticated callers may use any local part).
    chan(tcp_).localbehavior = 1;
    ctx_->mm_source_channel = &chan(tcp_);
    rec_->mailer_configuration.user_case = 1;
    rec_->mailer_configuration.format_restrictions = 1 | 4;
    EXPECT_EQ(text(add("\"a|b\"@x.example")), "invalid material in localpart of address: \"a|b\"@x.example");
    EXPECT_EQ(text(add("+box@x.example")), "invalid material in localpart of address: +box@x.example");
    rec_->mailer_configuration.format_restrictions = 0;
    EXPECT_EQ(add("+box@x.example").rp_val, 96);
    chan(tcp_).localbehavior = 0;
    ctx_->mm_source_channel = &chan(local_);
    // No solicitation of the destination channel.
    ctx_->mm_solicit = vs("commercial");
    chan(tcp_).destinationnosolicit = pool("commercial");
    rp_bufstruct got = add("c@x.example");
    EXPECT_EQ(got.rp_val, 216);
    EXPECT_EQ(got.os_val1, 5007001);
}

TEST_F(CheckTest, SendSamlAndTheExistenceOfLocalUsers) {
    ctx_->mm_arguments.delivery_receipt = 0;
    chan(local_).aliasmagic = 0;
    chan(local_).validatelocal = 2;
    ctx_->mm_submit_type = mm_submit_saml;
    EXPECT_EQ(text(add("root@local.example")), "do not know how to SEND/SAML: root@local.example");
    ctx_->mm_submit_type = mm_submit_mail;
    EXPECT_EQ(add("nosuchuser-orve@local.example").rp_val, 96); // no existence check for 2
    // SEND to a channel that does not speak SMTP.
    ctx_->mm_submit_type = mm_submit_send;
    chan(tcp_).smtp = 0;
    EXPECT_EQ(text(add("a@x.example")), "do not know how to SEND/SAML: a@x.example");
    chan(tcp_).smtp = 1;
    EXPECT_EQ(add("a@x.example").rp_val, 96);
    // validatelocal 1: the local part must name a user.
    chan(local_).validatelocal = 1;
    ctx_->mm_submit_type = mm_submit_mail;
    rp_bufstruct got = add("nosuchuser-orve@local.example");
    EXPECT_EQ(got.rp_val, 218);
    EXPECT_EQ(got.os_val1, 5001001);
    EXPECT_EQ(text(got), "unknown or illegal user: nosuchuser-orve@local.example");
    EXPECT_EQ(add("root@local.example").rp_val, 96);
    ctx_->mm_submit_type = mm_submit_send;
    EXPECT_EQ(text(add("\"a%b\"@local.example")), "no protocol to SEND/SAML: \"a%b\"@local.example");
}

class SpamRegistrationTest : public CheckTest {
  protected:
    struct fake_state {
        int fail_init_system, fail_init_message, fail_connection, fail_from, fail_auth;
        int library_text;
        int location, type;
        int init_system_calls, init_message_calls, connection_calls, from_calls, auth_calls;
        int free_message_calls, free_system_calls, str_from_error_calls;
        char version[16], config[256], connection[256], from[256], auth[256];
        int fail_to, to_calls;
        char to[256], optin[256];
    };
    void SetUp() override {
        CheckTest::SetUp();
        reset();
        rec_->spamfilter_library[0] = vs(ORVE_FAKE_FILTER_FULL);
        rec_->spamfilter_config[0] = vs("filter.conf");
        void *h = dlopen(ORVE_FAKE_FILTER_FULL, RTLD_NOW);
        ASSERT_NE(h, nullptr);
        state_ = reinterpret_cast<fake_state *(*)()>(dlsym(h, "fake_get_state"))();
        std::memset(state_, 0, sizeof *state_);
        for (int n = 1; n < 4; n++)
            chan(local_).sourcespamfilter[n] = -3; // only slot 0
        ctx_->mm_arguments.optin[0].length = 0;
    }
    void TearDown() override {
        mmc_wkill(ctx_);
        reset();
        CheckTest::TearDown();
    }
    static void reset() {
        mm_spamfilter_end();
        for (auto &t : mm_spamfilter_table)
            t = mm_spamfilter_routines{};
    }
    fake_state *state_ = nullptr;
};

TEST_F(SpamRegistrationTest, FinalOrIntermediateAddress) {
    ctx_->mm_intermediate_address = vs("inter@y.example");
    add("a@x.example");
    EXPECT_EQ(state_->to_calls, 1);
    EXPECT_STREQ(state_->to, "inter@y.example");
    EXPECT_EQ(ctx_->mm_spamfilter_adrcount[0], 1);
    rec_->spamfilter_final[0] = 1;
    ctx_->mm_intermediate_address = vs("inter@y.example");
    add("b@x.example");
    EXPECT_STREQ(state_->to, "b@x.example");
    // The destination channel's opt-in joins the recipient's.
    chan(tcp_).destinationspamfilter[0] = pool("spam-high");
    add("c@x.example");
    EXPECT_STREQ(state_->optin, "spam-high");
}

TEST_F(SpamRegistrationTest, AFatalErrorRefusesWithoutNotice) {
    state_->fail_to = 1;
    rp_bufstruct got = add("a@x.example");
    EXPECT_EQ(got.rp_val, 136);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(recipients(tcp_).empty());
    // The slot stays inactive: an optional filter lets the next recipient through.
    rec_->spamfilter_optional[0] = 1;
    EXPECT_EQ(add("b@x.example").rp_val, 96);
}

} // namespace
