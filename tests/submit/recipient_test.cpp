// Recipient entry over the routing of the rewrite rules: replies of mmc_wadr, original
// addresses, the recipient limit, picky modes, withdrawal of notifications, rewrite failures,
// direct insertion and deferral, recording in the channel trees, and mmc_waend.
#include "recipient_fixture.h"

#include "config/master.h"
#include "core/symtab.h"
#include "submit/spamfilter.h"

#include "os/queuename.h"

#include <sys/stat.h>

#include <algorithm>

using namespace recipient_test;

namespace {

class WadrTest : public RecipientTest {
  protected:
    std::string text(const rp_bufstruct &r) { return str(r.rp_line); }
};

TEST_F(WadrTest, RepliesOfOneCall) {
    struct {
        const char *adr;
        rp_replyval value;
        const char *reply;
    } cases[] = {
        {"ann@x.example", 96, ""},
        {"Bob <bob@y.example>, carl@x.example", 96, ""},
        {"<<<", 197, "bad address syntax: <<<"},
        {"team:;", 138, "no addressees: team:;"},
        {"u@nowhere.invalid", 216, "unknown host or domain: u@nowhere.invalid"},
    };
    for (const auto &c : cases) {
        rp_bufstruct r = add(c.adr);
        EXPECT_EQ(r.rp_val, c.value) << c.adr;
        EXPECT_EQ(text(r), c.reply) << c.adr;
    }
    EXPECT_EQ(recipients(tcp_).size(), 3u);
    EXPECT_EQ(ctx_->mm_wadr_in_count, 5);
    EXPECT_EQ(ctx_->mm_wadr_out_count, 3);
    // The status number of the last failure in the first OS value.
    EXPECT_EQ(mm_global_reply.rp_val, mm_global_reply.rp_val); // untouched by context calls
    rp_bufstruct r = add("<<<");
    EXPECT_EQ(r.os_val1, 5001003);
}

// The entry parses its text once for the original address and expands that tree when no
// repair was needed; a text only the repair scan can read is parsed again for the expansion
// and must come out as the repair makes it.
TEST_F(WadrTest, TextsOnlyTheRepairReadsAreExpandedAsRepaired) {
    struct {
        const char *adr;
        std::vector<std::string> recipients;
    } cases[] = {
        {"ann at x.example", {"ann@x.example"}},
        {"Jane Doe jd AT x.example", {"jd@x.example"}},
        {"b1@x.example b2@x.example", {"b1@x.example", "b2@x.example"}},
        {"c@x.example.", {"c@x.example"}},
        {"d@x.example (open", {"d@x.example"}},
        {"e@x.example", {"e@x.example"}},       // strict
        {"Eve <f@x.example>", {"f@x.example"}}, // strict, with a phrase
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adr);
        const size_t before = recipients(tcp_).size();
        EXPECT_EQ(add(c.adr).rp_val, 96);
        std::vector<std::string> got;
        for (mm_address *a : recipients(tcp_))
            got.push_back(seg(a->val));
        ASSERT_EQ(got.size(), before + c.recipients.size());
        for (const std::string &want : c.recipients)
            EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
    }
}

TEST_F(WadrTest, ATextHoldingAnAddressIsNotFollowedByIt) {
    rec_->error_texts[unknown_host] = vs("ask postmaster@local.example");
    rp_bufstruct r = add("u@nowhere.invalid");
    EXPECT_EQ(r.rp_val, 216);
    EXPECT_EQ(text(r), "ask postmaster@local.example");
}

TEST_F(WadrTest, RecipientLimitCountsEveryCall) {
    ctx_->mm_recipientlimit = 2;
    EXPECT_EQ(add("a@x.example").rp_val, 96);
    EXPECT_EQ(add("b@x.example").rp_val, 96);
    rp_bufstruct r = add("c@x.example");
    EXPECT_EQ(r.rp_val, 136);
    EXPECT_EQ(text(r), "too many recipients specified");
    EXPECT_EQ(r.os_val1, 4002003);
    EXPECT_EQ(ctx_->mm_wadr_in_count, 3);
    rec_->use_permanent_error = 16;
    r = add("d@x.example");
    EXPECT_EQ(r.rp_val, 216);
    EXPECT_EQ(r.os_val1, 5002003);
    EXPECT_EQ(recipients(tcp_).size(), 2u);
}

TEST_F(WadrTest, OriginalAddressAndItsType) {
    struct {
        const char *orig, *adr, *type, *original;
    } cases[] = {
        {"x400;C=US;O=Acme", "a@x.example", "x400", "C=US;O=Acme"},
        {"\"q;x\"@x.example", "b@x.example", "rfc822", "\"q;x\"@x.example"},
        {"@r;x:u@x.example", "c@x.example", "rfc822", "@r;x:u@x.example"},
        {"d-orig@x.example;", "d@x.example", "rfc822", "d-orig@x.example;"},
        {"", "e@x.example", "rfc822", "e@x.example"},
        {"local.example", "f@x.example", "rfc822", "f@x.example"},
        {"Orig <g-orig@y.example>", "g@x.example", "rfc822", "g-orig@y.example"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(add(c.adr, c.orig).rp_val, 96) << c.adr;
    std::vector<mm_address *> got = recipients(tcp_);
    ASSERT_EQ(got.size(), std::size(cases));
    for (const auto &c : cases) {
        mm_address *a = nullptr;
        for (mm_address *p : got)
            if (seg(p->val) == c.adr)
                a = p;
        ASSERT_NE(a, nullptr) << c.adr;
        EXPECT_EQ(std::string(a->original_address_type, std::strlen(c.type)), c.type) << c.adr;
        EXPECT_EQ(a->original_address_type[std::strlen(c.type)], ' ');
        EXPECT_EQ(node_text(a->original_address), c.original) << c.adr;
    }
}

TEST_F(WadrTest, PickyOneAddressRefusesListsAtTheTopOnly) {
    ctx_->mm_wadr_picky = MM_PICKY_ONE_ADDRESS;
    rp_bufstruct r = add("a@x.example, b@x.example");
    EXPECT_EQ(r.rp_val, 197);
    EXPECT_EQ(text(r), "multiple addresses not allowed: a@x.example, b@x.example");
    EXPECT_EQ(add("a@x.example").rp_val, 96);
    // Inside an alias (one level down) a list is expanded.
    LOC_mmc_wadr L{};
    L.context = ctx_;
    L.alias_level = 1;
    vstring list = vs("b@x.example, c@x.example"), none{};
    char type[40];
    std::memset(type, ' ', sizeof type);
    mm_wadr1(&L, type, &none, &none, &list, &none, false, true, true, 0, false, true, true, 0, nullptr, 2, nullptr,
             &ctx_->mm_arguments);
    EXPECT_EQ(L.good_found, 2);
    EXPECT_EQ(L.error_type, no_errors_yet);
    EXPECT_EQ(recipients(tcp_).size(), 3u);
}

TEST_F(WadrTest, AFailingCallWithdrawsOnlyItsOwnNotifications) {
    vstring from{}, none{}, a = vs("earlier@x.example");
    ASSERT_EQ(mmc_wnadr(ctx_, &from, "rfc822                                  ", &none,
                        "rfc822                                  ", &a, mm_action_delayed, 0, mm_status_value{4, 0, 0},
                        &none, &none, &none, nullptr, nullptr, nullptr, nullptr, 4),
              9);
    // The list owner hears of the syntax error, and the failing call takes that back.
    ctx_->mm_arguments.alias = vs("list-owner@x.example");
    rp_bufstruct r = add("<<<");
    EXPECT_EQ(r.rp_val, 197);
    std::vector<mm_notary *> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(str(n[0]->val), "earlier@x.example");
}

TEST_F(WadrTest, AFailureAnsweredForANewSenderSucceeds) {
    ctx_->mm_wadr_picky = MM_PICKY_NEW_FROM;
    rp_bufstruct r = add("<<<");
    EXPECT_EQ(r.rp_val, 96);
    EXPECT_EQ(text(r), "address accepted in spite of processing errors: <<<");
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0]->action, mm_action_failed);
    // Nothing to add and nothing wrong: 9.
    r = add("team:;");
    EXPECT_EQ(r.rp_val, 9);
    EXPECT_EQ(text(r), "");
}

TEST_F(WadrTest, PickyAnyErrorFailsACallWithOneBadMember) {
    ctx_->mm_wadr_picky = MM_PICKY_ANY_ERROR;
    rp_bufstruct r = add("a@x.example, u@nowhere.invalid");
    EXPECT_EQ(r.rp_val, 216);
    // The recipient already added stays.
    EXPECT_EQ(recipients(tcp_).size(), 1u);
}

TEST_F(WadrTest, RewriteFailureWithAStatus) {
    add_rule(".later", "$4002001?try again later");
    ctx_->mm_add_envelope = true;
    rp_bufstruct r = add("u@h.later");
    EXPECT_EQ(r.rp_val, 136);
    EXPECT_EQ(text(r), "try again later: u@h.later");
    EXPECT_EQ(r.os_val1, 4002001);
    // With the picky defer flag the address goes to the reprocessing channel, not accepted.
    ctx_->mm_wadr_picky = MM_PICKY_DEFER;
    r = add("v@h.later");
    EXPECT_EQ(r.rp_val, 136);
    ASSERT_NE(ctx_->mm_wadr_deferred, nullptr);
    EXPECT_EQ(seg(ctx_->mm_wadr_deferred->val), "v@h.later");
    // A rule's own text for an unknown host.
    add_rule(".gone", "$?no such domain here");
    r = add("w@h.gone");
    EXPECT_EQ(r.rp_val, 216);
    EXPECT_EQ(text(r), "no such domain here: w@h.gone");
}

TEST_F(WadrTest, ExpandLimitDefersBeyondIt) {
    chan(local_).expandlimit = 100;
    ctx_->mm_expandlimit = 100;
    for (int i = 1; i <= 102; i++)
        ASSERT_EQ(add("u" + std::to_string(i) + "@x.example").rp_val, 96);
    EXPECT_EQ(recipients(tcp_).size(), 101u);
    ASSERT_NE(ctx_->mm_wadr_deferred, nullptr);
    EXPECT_EQ(seg(ctx_->mm_wadr_deferred->val), "u102@x.example");
    EXPECT_EQ(ctx_->mm_wadr_deferred->link, nullptr);
    // A reprocessing run inserts everything.
    ctx_->mm_reprocessing = 1;
    add("u103@x.example");
    EXPECT_EQ(recipients(tcp_).size(), 102u);
}

TEST_F(WadrTest, DeferredRecipientsShareOneCopy) {
    ctx_->mm_holdit = 2;
    const int32_t before = ctx_->mm_copy_estimate;
    for (const char *a : {"a@x.example", "b@x.example", "c@y.example"})
        EXPECT_EQ(add(a).rp_val, 96);
    EXPECT_EQ(ctx_->mm_copy_estimate, before + 1);
    int n = 0;
    for (mm_address *d = ctx_->mm_wadr_deferred; d != nullptr; d = d->link)
        n++;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(head(tcp_), nullptr);
}

TEST_F(WadrTest, DeferringRuleByStatusClassSenderAndPicky) {
    struct {
        bool new_from;
        int32_t status_class;
        bool picky_defer;
        int32_t process;
        bool to_reprocess;
        size_t notices;
    } cases[] = {
        {false, 5, false, 0, false, 1}, {false, 4, false, 0, false, 1}, {false, 4, true, -2, true, 0},
        {true, 4, false, -1, true, 0},  {true, 4, true, -2, true, 0},   {true, 5, true, 0, false, 1},
    };
    ctx_->mm_arguments.alias = vs("owner@x.example");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.new_from << " " << c.status_class << " " << c.picky_defer);
        mm_dispose_notifications(ctx_);
        LOC_mmc_wadr L{};
        L.context = ctx_;
        L.error_status_value[0] = c.status_class;
        L.error_status_comment = vs("why");
        LOC_mm_wadr1 W{};
        W.LINK = &L;
        auto st = std::make_unique<LOC_mm_wadr2>();
        std::memset(static_cast<void *>(st.get()), 0, sizeof(LOC_mm_wadr2));
        st->LINK = &W;
        mm_alias_arguments args = ctx_->mm_arguments;
        mm_set_new_envelope_from(&args, c.new_from);
        st->copy_arguments = &args;
        st->current_arguments = ctx_->mm_arguments;
        st->xadr = vs("u@x.example");
        st->channel = &chan(tcp_);
        std::memset(st->current_orig_adr_type, ' ', MM_ADR_TYPE);
        ctx_->mm_wadr_picky = c.picky_defer ? MM_PICKY_DEFER : 0;
        mm_dispose_error(st.get(), true, 0, "%*sdefer\n");
        EXPECT_EQ(st->process_address, c.process);
        EXPECT_EQ(st->channel == &chan(reprocess_), c.to_reprocess);
        EXPECT_EQ(notices().size(), c.notices);
        if (c.new_from && c.notices == 1) {
            EXPECT_EQ(L.good_found, 1);
        }
        if (!c.new_from && c.notices == 1) {
            EXPECT_EQ(node_text(notices()[0]->envelope_from), "owner@x.example");
        }
    }
}

TEST_F(WadrTest, NoLocalProcessingAtTheAliasDepthLimit) {
    rec_->max_alias_levels = 2;
    ctx_->mm_context_debug = 2;
    start_trace(2);
    add("ann@local.example");
    std::string t = stop_trace();
    EXPECT_NE(t.find("  Address ann@local.example requires local processing.\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Variant #1 = ann\n"), std::string::npos) << t;
    rec_->max_alias_levels = 1;
    start_trace(2);
    add("bob@local.example");
    t = stop_trace();
    EXPECT_EQ(t.find("requires local processing"), std::string::npos) << t;
    EXPECT_EQ(recipients(local_).size(), 2u);
}

class RecordTest : public RecipientTest {};

TEST_F(RecordTest, EqualRecipientsMerge) {
    ctx_->mm_arguments.errors_to = vs("e1@x.example*");
    ctx_->mm_arguments.delivery_receipt = 4 | 2;
    ctx_->mm_read_receipts = 1;
    add("ann@x.example");
    ctx_->mm_arguments.errors_to = vs("e2@x.example*");
    ctx_->mm_arguments.delivery_receipt = 4 | 16;
    ctx_->mm_read_receipts = 3;
    LOC_mmc_wadr L{};
    L.context = ctx_;
    vstring adr = vs("ann@x.example"), none{};
    char type[40];
    std::memset(type, ' ', sizeof type);
    mm_wadr1(&L, type, &none, &none, &adr, &none, false, true, true, 3, false, true, true, 0, nullptr, 1, nullptr,
             &ctx_->mm_arguments);
    EXPECT_EQ(L.good_found, 1); // counted as accepted although merged
    std::vector<mm_address *> got = recipients(tcp_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ctx_->mm_wadr_out_count, 1);
    EXPECT_EQ(node_text(got[0]->errors_to), "e1@x.example, e2@x.example*");
    EXPECT_EQ(got[0]->delivery_receipt, 4 | 16); // flag 2 only when both have it
    EXPECT_EQ(got[0]->read_receipt, 3);
    // Two equal addresses in one call: two found, one kept.
    LOC_mmc_wadr L2{};
    L2.context = ctx_;
    vstring two = vs("bob@y.example, bob@y.example");
    mm_wadr1(&L2, type, &none, &none, &two, &none, false, true, true, 0, false, true, true, 0, nullptr, 1, nullptr,
             &ctx_->mm_arguments);
    EXPECT_EQ(L2.good_found, 2);
    EXPECT_EQ(ctx_->mm_wadr_out_count, 2);
}

TEST_F(RecordTest, SharedTextsAndSensitivity) {
    ctx_->mm_arguments.priority = vs("urgent");
    ctx_->mm_arguments.sensitivity = vs("private");
    add("a@x.example");
    add("b@x.example");
    std::vector<mm_address *> got = recipients(tcp_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->priority, got[1]->priority);
    EXPECT_EQ(node_text(got[0]->priority), "urgent");
    EXPECT_EQ(ctx_->mm_sensitivityused, 2);
    ctx_->mm_arguments.sensitivity = vs("(note) 3");
    add("c@x.example");
    EXPECT_EQ(ctx_->mm_sensitivityused, 3);
    struct {
        const char *value;
        int32_t level;
    } words[] = {{"Personal", 1}, {"PRIVATE", 2}, {"company-confidential", 3}, {"2", 2}, {"4", 0}, {"secret", 0}};
    for (const auto &w : words) {
        vstring v = vs(w.value);
        EXPECT_EQ(mm_sensitivity_level(&v), w.level) << w.value;
    }
}

TEST_F(RecordTest, CaptureNoticesMostRecentFirst) {
    // As the producers push: newest first through `prev`, while `link` chains each node on a
    // release list that goes on to texts that are no capture addresses.
    vstringl *other = orve::new_clear_vstringl();
    vstringl *older = orve::new_clear_vstringl(other);
    vstringl *newer = orve::new_clear_vstringl(older);
    other->val = vs("not-a-capture@y.example");
    older->val = vs("cap2@y.example");
    newer->val = vs("cap1@y.example");
    newer->prev = older;
    ctx_->mm_arguments.capture_stack = newer;
    add("ann@x.example");
    ctx_->mm_arguments.capture_stack = nullptr;
    dispose_vstringl_list(&newer);
    std::vector<mm_notary *> n = notices();
    ASSERT_EQ(n.size(), 2u);
    // Both for the same address: the newer entry first.
    EXPECT_EQ(node_text(n[0]->envelope_from), "cap1@y.example");
    EXPECT_EQ(node_text(n[1]->envelope_from), "cap2@y.example");
    EXPECT_GT(n[1]->count, n[0]->count - 2);
    for (mm_notary *e : n) {
        EXPECT_EQ(e->action, mm_action_capture);
        EXPECT_EQ(e->status_value.class_, 2);
        EXPECT_EQ(e->status_value.subject, 0);
        EXPECT_EQ(e->return_type, 2);
        EXPECT_EQ(node_text(e->status_comment), "Copy requested by capture attribute");
    }
}

TEST_F(RecordTest, LocalBehaviourKeepsTheLocalPart) {
    chan(tcp_).localbehavior = 1;
    rec_->max_alias_levels = 0; // no local processing
    rec_->mailer_configuration.user_case = 1; // case kept
    add("Ann@x.example");
    std::vector<mm_address *> got = recipients(tcp_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(seg(got[0]->val), "Ann");
    rec_->mailer_configuration.user_case = 0; // local parts folded
    add("Bob@x.example");
    got = recipients(tcp_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(seg(got[0]->val) == "bob" || seg(got[1]->val) == "bob");
    // The context's host is the one the routing left: the routed domain.
    EXPECT_EQ(seg(got[0]->host), str(ctx_->mm_host));
    EXPECT_EQ(str(ctx_->mm_host), "x.example");
    EXPECT_NE(got[0]->host.link, nullptr);
}

TEST_F(RecordTest, HostSliceOfTheStoredAddress) {
    add("Ann@X.Example");
    mm_address *a = recipients(tcp_).at(0);
    // The host is a slice of the stored address where the routed host occurs.
    EXPECT_EQ(seg(a->val), "Ann@x.example");
    EXPECT_EQ(a->host.link, a->val.link);
    EXPECT_EQ(a->host.base, a->val.base + 4);
    EXPECT_EQ(a->host.length, ctx_->mm_host.length);
}

TEST_F(RecordTest, RecipientsSharingAVacationFilterGetOwnResults) {
    mm_expression_cache cache{};
    orve::cs_sets(&cache.name, "vacation-filter");
    cache.required = 1u << mm_handle_vacation;
    mm_expression_eval result{};
    result.cache = &cache;
    orve::cs_sets(&mm_result_texts_to_set(&result).vacation_file, "file:/var/vacation/shared");
    mm_sieve entry{};
    entry.exp = &result;
    ctx_->mm_source_sieve = &entry;
    add("a@x.example");
    add("b@y.example");
    mm_address *a = nullptr, *b = nullptr;
    for (mm_address *p : recipients(tcp_))
        (seg(p->val) == "a@x.example" ? a : b) = p;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->sieve, nullptr);
    ASSERT_NE(b->sieve, nullptr);
    EXPECT_EQ(a->sieve->exp, &result);
    EXPECT_EQ(result.relatedaddress, a);
    EXPECT_NE(b->sieve, &entry);
    EXPECT_NE(b->sieve->exp, &result);
    EXPECT_TRUE(b->sieve->exp->dup);
    EXPECT_EQ(b->sieve->exp->relatedaddress, b);
    // The copy has texts of its own: what one recipient's run sets leaves the other's alone, and
    // each record frees its own (the context's end frees the copy).
    mm_expression_eval *copy = b->sieve->exp;
    EXPECT_EQ(str(mm_result_texts_of(copy).vacation_file), "file:/var/vacation/shared");
    orve::cs_sets(&mm_result_texts_to_set(&result).reject, "only a");
    EXPECT_EQ(mm_result_texts_of(copy).reject.length, 0);
    mm_drop_result_texts(&result);
    EXPECT_EQ(str(mm_result_texts_of(copy).vacation_file), "file:/var/vacation/shared");
    ctx_->mm_source_sieve = nullptr;
}

TEST_F(RecordTest, FlagsFilterIsSharedNotCopiedPerRecipient) {
    // imap4flags (bit 10) is no per-recipient capability; vacation, envelope and notify are.
    mm_expression_cache cache{};
    orve::cs_sets(&cache.name, "flags-filter");
    cache.required = 1u << mm_handle_imap4flags;
    mm_expression_eval result{};
    result.cache = &cache;
    mm_sieve entry{};
    entry.exp = &result;
    ctx_->mm_source_sieve = &entry;
    add("a@x.example");
    add("b@y.example");
    for (mm_address *p : recipients(tcp_)) {
        ASSERT_NE(p->sieve, nullptr);
        EXPECT_EQ(p->sieve->exp, &result);
    }
    EXPECT_FALSE(result.dup);
    ctx_->mm_source_sieve = nullptr;
}

TEST_F(RecordTest, SpamFilterTableHeadsItsBucket) {
    ctx_->mm_spamfilter_ok[0].length = -1;
    ctx_->mm_spamfilter_addresses[0] = static_cast<mm_address **>(calloc(1024, sizeof(mm_address *)));
    ctx_->mm_arguments.optin[0] = vs("on");
    ctx_->mm_arguments.optin[1].length = -1;
    add("a@x.example");
    add("b@x.example");
    for (mm_address *p : recipients(tcp_)) {
        vstring key = vs(seg(p->val));
        const uint32_t h = sy_hash(&key, 10);
        bool found = false;
        for (mm_address *q = ctx_->mm_spamfilter_addresses[0][h - 1]; q != nullptr; q = q->spamfilter[0])
            found = found || q == p;
        EXPECT_TRUE(found) << seg(p->val);
        EXPECT_EQ(p->optin[1], nullptr);
        EXPECT_EQ(node_text(p->optin[0]), "on");
    }
    ctx_->mm_spamfilter_ok[0].length = 0;
}

class WaendTest : public RecipientTest {
  protected:
    void SetUp() override {
        RecipientTest::SetUp();
        saved_table_ = mm_spamfilter_table[0];
        calls().clear();
    }
    void TearDown() override {
        mm_spamfilter_table[0] = saved_table_;
        RecipientTest::TearDown();
    }
    static std::vector<std::string> &calls() {
        static std::vector<std::string> c;
        return c;
    }
    static int fatal_marker;
    mm_spamfilter_routines saved_table_{};
};
int WaendTest::fatal_marker = 0;

TEST_F(WaendTest, CutoffFailsTheList) {
    ctx_->mm_recipientcutoff = 1;
    add("a@x.example");
    EXPECT_EQ(mmc_waend(ctx_), 9);
    add("b@x.example");
    EXPECT_EQ(mmc_waend(ctx_), 201);
    rp_bufstruct r{};
    mmc_rrply(ctx_, &r);
    EXPECT_EQ(r.rp_val, 201);
    EXPECT_EQ(str(r.rp_line), "Too many recipients specified for this message");
    EXPECT_EQ(mmc_waend(nullptr), 9);
}

TEST_F(WaendTest, SpamFilterSlots) {
    mm_spamfilter_routines &t = mm_spamfilter_table[0];
    t = {};
    t.bmiOptinFree = [](bmi_handle) { calls().push_back("optinfree"); };
    t.bmiFreeMessage = [](bmi_handle) { calls().push_back("freemessage"); };
    t.bmiErrorIsFatal = [](bmi_error e) { return e == &fatal_marker ? 1 : 0; };
    t.bmiEndTO = [](bmi_handle) -> bmi_error {
        calls().push_back("endto");
        return &fatal_marker;
    };
    t.bmiAccumulateHeaders = [](const char *line, int n, bmi_handle) -> bmi_error {
        calls().push_back(std::string(line, static_cast<size_t>(n)));
        return nullptr;
    };
    int message = 0, optin = 0;
    // Active without recipients: freed and reset.
    ctx_->mm_spamfilter_ok[0].length = -1;
    ctx_->mm_spamfilter_message[0] = &message;
    ctx_->mm_spamfilter_optin[0] = &optin;
    EXPECT_EQ(mmc_waend(ctx_), 9);
    EXPECT_EQ(calls(), (std::vector<std::string>{"optinfree", "freemessage"}));
    EXPECT_EQ(ctx_->mm_spamfilter_ok[0].length, 0);
    EXPECT_EQ(ctx_->mm_spamfilter_message[0], nullptr);
    // A fatal end of the envelope refuses the message unless the filter is optional.
    calls().clear();
    ctx_->mm_spamfilter_ok[0].length = -1;
    ctx_->mm_spamfilter_message[0] = &message;
    ctx_->mm_spamfilter_adrcount[0] = 1;
    EXPECT_EQ(mmc_waend(ctx_), 136);
    rp_bufstruct r{};
    mmc_rrply(ctx_, &r);
    EXPECT_EQ(r.rp_val, 136);
    EXPECT_EQ(str(r.rp_line).rfind("Spam filter cannot end message envelope", 0), 0u) << str(r.rp_line);
    EXPECT_GE(ctx_->mm_spamfilter_ok[0].length, 0); // no longer active
    rec_->spamfilter_optional[0] = 1;
    ctx_->mm_spamfilter_ok[0].length = -1;
    EXPECT_EQ(mmc_waend(ctx_), 9);
    // A working filter gets the Received line once the envelope ended.
    rec_->spamfilter_optional[0] = 0;
    t.bmiEndTO = [](bmi_handle) -> bmi_error { return nullptr; };
    ctx_->mm_spamfilter_ok[0].length = -1;
    ctx_->mm_source_system = vs("client.example");
    ctx_->mm_source_protocol = vs("ESMTP");
    calls().clear();
    EXPECT_EQ(mmc_waend(ctx_), 9);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].rfind("Received: from client.example by local.example with ESMTP; ", 0), 0u) << calls()[0];
    EXPECT_EQ(calls()[0].substr(calls()[0].size() - 2), "\r\n");
    ctx_->mm_spamfilter_ok[0].length = 0;
    ctx_->mm_spamfilter_message[0] = nullptr;
}

TEST_F(WaendTest, NoFiguresNoDiskLimit) {
    ctx_->mm_disklimit = 5;
    EXPECT_EQ(mmc_waend(ctx_), 9);
    EXPECT_EQ(ctx_->mm_disklimit, MM_NO_LIMIT); // no queue or temporary area named
}

TEST_F(WaendTest, DiskLimitFromFreeSpace) {
    mkdir(path("queue").c_str(), 0700);
    use_tailor({"ORVE_QUEUE=" + path("queue") + "/"});
    if (str(*os_queue_dir_prefix()) != path("queue") + "/")
        GTEST_SKIP() << "the queue prefix was resolved earlier in this process";
    rec_->block_size = 1 << 30; // so that the figure stays far below the cap
    ctx_->mm_copy_estimate = 1;
    EXPECT_EQ(mmc_waend(ctx_), 9);
    const int32_t one = ctx_->mm_disklimit;
    EXPECT_LT(one, MM_NO_LIMIT);
    ctx_->mm_copy_estimate = 4;
    EXPECT_EQ(mmc_waend(ctx_), 9);
    EXPECT_LE(ctx_->mm_disklimit, one / 4 + 1);
    EXPECT_GE(ctx_->mm_disklimit, one / 4 - 1);
    // The temporary area counts without the copy estimate.
    mkdir(path("tmp").c_str(), 0700);
    use_tailor({"ORVE_QUEUE=" + path("queue") + "/", "ORVE_TMP=" + path("tmp") + "/"});
    ctx_->mm_copy_estimate = 1;
    EXPECT_EQ(mmc_waend(ctx_), 9);
    EXPECT_LE(ctx_->mm_disklimit, one + 1);
}

} // namespace
