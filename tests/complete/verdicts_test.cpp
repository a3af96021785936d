// Tests of the spam-filter steps of the completion with a plug-in double in the slot tables:
// end of body and end of message failures (optional and not), pending errors, and the
// verdicts: template choice and attachment to every matching registered address.
#include "complete_fixture.h"

#include "core/symtab.h"
#include "submit/spamfilter.h"

using namespace complete_test;

namespace {

// The plug-in double: errors are non-null pointers; verdicts are a static list.
struct fake_verdict {
    bool is_default;
    const char *destination;
    std::vector<const char *> recipients;
};
struct fake_state {
    bool fail_end_body = false, fail_end_message = false;
    std::vector<fake_verdict> verdicts;
    int end_message_calls = 0;
} fake[MM_SPAMFILTER_SLOTS];
char fatal_error;

int32_t slot_of(bmi_handle m) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(m)) - 1; }
int is_fatal(bmi_error e) { return e != nullptr ? 1 : 0; }
bmi_error end_body(bmi_handle m) { return fake[slot_of(m)].fail_end_body ? &fatal_error : nullptr; }
bmi_error end_message(bmi_handle m) {
    fake[slot_of(m)].end_message_calls++;
    return fake[slot_of(m)].fail_end_message ? &fatal_error : nullptr;
}
bmi_error first_verdict(bmi_handle m, bmi_handle *v) {
    auto &vs = fake[slot_of(m)].verdicts;
    *v = vs.empty() ? nullptr : &vs[0];
    return nullptr;
}
bmi_error next_verdict(bmi_handle m, bmi_handle v, bmi_handle *next) {
    auto &vs = fake[slot_of(m)].verdicts;
    auto *cur = static_cast<fake_verdict *>(v);
    size_t i = static_cast<size_t>(cur - vs.data()) + 1;
    *next = i < vs.size() ? &vs[i] : nullptr;
    return nullptr;
}
bmi_error verdict_error(bmi_handle) { return nullptr; }
int is_default(bmi_handle v) { return static_cast<fake_verdict *>(v)->is_default ? 1 : 0; }
const char *destination(bmi_handle v) { return static_cast<fake_verdict *>(v)->destination; }
// A recipient handle is the address of its entry in the verdict's list.
bmi_handle first_recipient(bmi_handle v) {
    auto *fv = static_cast<fake_verdict *>(v);
    return fv->recipients.empty() ? nullptr : &fv->recipients[0];
}
bmi_handle next_recipient(bmi_handle v, bmi_handle r) {
    auto *fv = static_cast<fake_verdict *>(v);
    auto *p = static_cast<const char **>(r) + 1;
    return p < fv->recipients.data() + fv->recipients.size() ? p : nullptr;
}
const char *recipient_address(bmi_handle r) { return *static_cast<const char **>(r); }

struct attached {
    std::string address, url;
    int32_t level;
};
std::vector<attached> &attachments() {
    static std::vector<attached> v;
    return v;
}
int32_t expand(mm_context *, const vstring *tmpl, const vstring *, const vstring *, const vstring *, vstring *result,
               int32_t) {
    copyvstring(result, tmpl);
    return result->length;
}
void compile(mm_context *, const vstring *url, mm_address *a, int32_t level) {
    vstring t;
    segcopystring(&t, &a->val);
    attachments().push_back({vtext(t), vtext(*url), level});
}

class VerdictsTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        attachments().clear();
        for (int s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
            fake[s] = fake_state{};
            saved_[s] = mm_spamfilter_table[s];
            mm_spamfilter_table[s] = mm_spamfilter_routines{};
            mm_spamfilter_routines &r = mm_spamfilter_table[s];
            r.bmiErrorIsFatal = is_fatal;
            r.bmiEndBody = end_body;
            r.bmiEndMessage = end_message;
            r.bmiAccessFirstVerdict = first_verdict;
            r.bmiAccessNextVerdict = next_verdict;
            r.bmiVerdictError = verdict_error;
            r.bmiVerdictDestinationIsDefault = is_default;
            r.bmiVerdictAccessDestination = destination;
            r.bmiVerdictAccessFirstRecipient = first_recipient;
            r.bmiVerdictAccessNextRecipient = next_recipient;
            r.bmiRecipientAccessAddress = recipient_address;
            const char *actions[] = {"NULL_ACTION", "STRING_ACTION", "ACTION_0", "ACTION_1"};
            for (int k = 0; k < 4; k++)
                master_->spamfilter_actions[s][k] = vs(actions[k]);
            master_->spamfilter_verdicts[s][0] = vs("*.spam");
            master_->spamfilter_verdicts[s][1] = vs("quarantine*");
        }
        mm_verdict_routines vr{expand, compile};
        mm_set_verdict_routines(&vr);
    }
    void TearDown() override {
        for (int s = 0; s < MM_SPAMFILTER_SLOTS; s++) {
            ctx_->mm_spamfilter_message[s] = nullptr;
            mm_spamfilter_table[s] = saved_[s];
        }
        mm_set_verdict_routines(nullptr);
        CompleteTest::TearDown();
    }
    // Slot s in use for this message, with `addrs` registered (each on channel TCP).
    void use_slot(int s, const std::vector<std::string> &addrs) {
        ctx_->mm_spamfilter_message[s] = reinterpret_cast<bmi_handle>(static_cast<intptr_t>(s + 1));
        ctx_->mm_spamfilter_ok[s].length = -1;
        if (ctx_->mm_spamfilter_addresses[s] == nullptr)
            ctx_->mm_spamfilter_addresses[s] = static_cast<mm_address **>(std::calloc(1024, sizeof(mm_address *)));
        for (const auto &t : addrs) {
            mm_address *a = add(TCP, t);
            vstring v = vs(t);
            uint32_t h = sy_hash(&v, 10);
            a->spamfilter[s] = ctx_->mm_spamfilter_addresses[s][h - 1];
            ctx_->mm_spamfilter_addresses[s][h - 1] = a;
        }
    }
    rp_replyval finish() {
        text("Subject: s\r\n\r\nbody\r\n");
        rp_replyval r = mmc_wtend(ctx_);
        for (int s = 0; s < MM_SPAMFILTER_SLOTS; s++)
            ctx_->mm_spamfilter_message[s] = nullptr;
        return r;
    }
    mm_spamfilter_routines saved_[MM_SPAMFILTER_SLOTS];
};

TEST_F(VerdictsTest, TemplateByVerdictKind) {
    use_slot(0, {"a@x.example", "b@x.example"});
    fake[0].verdicts = {{true, nullptr, {"a@x.example"}},
                        {false, nullptr, {"a@x.example"}},
                        {false, "box.spam", {"b@x.example"}},
                        {false, "quarantine-7", {"a@x.example", "b@x.example"}},
                        {false, "inbox", {"b@x.example", "nobody@x.example"}}};
    EXPECT_EQ(finish(), 9);
    std::vector<std::string> got;
    for (const auto &a : attachments())
        got.push_back(a.address + "=" + a.url + "@" + std::to_string(a.level));
    EXPECT_EQ(got, (std::vector<std::string>{"a@x.example=NULL_ACTION@-1", "b@x.example=ACTION_0@-1",
                                             "a@x.example=ACTION_1@-1", "b@x.example=ACTION_1@-1",
                                             "b@x.example=STRING_ACTION@-1"}));
}

TEST_F(VerdictsTest, EveryEqualAddressInTheBucketGetsTheFilter) {
    use_slot(0, {"same@x.example"});
    // A second recipient on another channel with the same compared form.
    mm_address *b = add(OTHER, "same@x.example");
    vstring v = vs("same@x.example");
    uint32_t h = sy_hash(&v, 10);
    b->spamfilter[0] = ctx_->mm_spamfilter_addresses[0][h - 1];
    ctx_->mm_spamfilter_addresses[0][h - 1] = b;
    fake[0].verdicts = {{false, nullptr, {"same@x.example", "Same@x.example"}}};
    EXPECT_EQ(finish(), 9);
    EXPECT_EQ(attachments().size(), 2u);
}

TEST_F(VerdictsTest, SlotFailures) {
    struct failure_case {
        const char *name;
        bool optional, at_body, pending;
        rp_replyval result;
        int later_slot_calls;
    } cases[] = {{"optional end of body", true, true, false, 9, 1},
                 {"required end of body", false, true, false, 224, 0},
                 {"optional end of message", true, false, false, 9, 0},
                 {"required end of message", false, false, false, 224, 0},
                 {"pending error", false, true, true, 224, 0}};
    for (const failure_case &k : cases) {
        SCOPED_TRACE(k.name);
        mmc_sbend(&ctx_);
        SetUp_context();
        for (auto &f : fake)
            f = fake_state{};
        master_->spamfilter_optional[0] = k.optional ? 1 : 0;
        use_slot(0, {"a@x.example"});
        use_slot(1, {});
        if (k.pending) {
            ctx_->mm_spamfilter_error_pending[0] = true;
            ctx_->mm_spamfilter_ok[0] = vs("earlier failure");
        } else if (k.at_body) {
            fake[0].fail_end_body = true;
        } else {
            fake[0].fail_end_message = true;
        }
        EXPECT_EQ(finish(), k.result);
        EXPECT_EQ(fake[1].end_message_calls, k.later_slot_calls);
        if (k.result == 224) {
            EXPECT_EQ(reply().rp_val, 224);
            EXPECT_EQ(reply().os_val1, 4000000);
        } else {
            EXPECT_EQ(reply().rp_val, 32);
        }
    }
}

} // namespace
