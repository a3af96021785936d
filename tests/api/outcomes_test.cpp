// Per-recipient outcomes: the notice decision and the return and defer lists.
#include "api/outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds the string from the counted length, so it does not depend on a terminating null in the
// body.
std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

TEST(RecipientHandling, ActionsAgainstNotaryFlags) {
    constexpr int32_t none = -2; // no action written
    // The rows pair each action with flag words that turn its notice on or off. Action 3, for
    // example, reports failure with flags 0, is silent with 64, and reports again with 68, which
    // is 64 plus 4. The actions 0 and 9 are unknown and give -1.
    struct row {
        int32_t action, flags, result, mm_action, temp;
    } rows[] = {
        {1, 0, 0, none, 1},
        {1, 8, 0, none, 1},
        {2, 4, 0, none, 0},
        {2, 8, 1, mm_action_delivered, 0},
        {3, 64, 0, none, 0},
        {3, 68, 1, mm_action_failed, 0},
        {3, 0, 1, mm_action_failed, 0},
        {4, 8 | 4, 0, none, 0},
        {5, 8, 1, mm_action_forwarded, 0},
        {5, 4, 0, none, 0},
        {6, 64, 0, none, 0},
        {6, 4, 1, mm_action_bounced, 0},
        {7, 64 | 8, 0, none, 0},
        {7, 0, 1, mm_action_timedout, 0},
        {0, 8, -1, none, 0},
        {9, 68, -1, none, 0},
    };
    for (const row &r : rows) {
        // Both outputs start at values that reveal whether they were written. The action must stay
        // at -2 whenever the result is 0 or -1. No row expects temp to be 7, so it has to be set
        // in every case, even for an unknown action; it is 1 for action 1 alone.
        mm_action_types action = static_cast<mm_action_types>(none);
        int32_t temp = 7;
        EXPECT_EQ(recipient_handling(r.flags, r.action, &action, &temp), r.result)
            << "action " << r.action << " flags " << r.flags;
        EXPECT_EQ(action, r.mm_action) << "action " << r.action << " flags " << r.flags;
        EXPECT_EQ(temp, r.temp) << "action " << r.action;
    }
}

// One call of the log-change routine, held as copies so that it can be checked after the call has
// returned.
struct change {
    std::string adr;
    char letter;
    std::string reason;
};
std::vector<change> changes;
// Stands in for the routine that changes a log entry. Its return value of 9 must not leak out: the
// tests expect add() to give its own status regardless.
rp_replyval record_change(qu_context *, const vstring *adr, char letter, const vstring *reason) {
    changes.push_back({text(*adr), letter, text(*reason)});
    return 9;
}

class OutcomeListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        changes.clear();
        api_set_adr_action_routine(record_change);
        // The routine is called only when this pointer is not null. It points at a dummy number,
        // which works because record_change ignores its context argument.
        dq_.qova_dq_context = reinterpret_cast<qu_context *>(&fake_context_);
    }
    // The list owns its entries and is released here whatever the test added. Removing the routine
    // keeps later tests from writing into changes.
    void TearDown() override {
        return_list_dispose(&list_);
        api_set_adr_action_routine(nullptr);
    }
    // One disposition in the pointer form.
    int32_t add(int32_t action, const std::string &adr, const std::string &why,
                bool do_action = true, const char *inter = nullptr, int s1 = 0, int s2 = 0,
                int s3 = 0, mm_action_types mm = mm_action_failed) {
        // The structure points into the argument strings, which may be temporaries that end right
        // after the call. The tests read the list later, so the list has to hold its own copies.
        LOC_QOVArecipientDisposition2 l{&dq_, action, adr.data(), static_cast<int32_t>(adr.size()),
                                        "orig", 4, inter, inter ? static_cast<int32_t>(strlen(inter)) : 0,
                                        why.data(), static_cast<int32_t>(why.size()), s1, s2, s3, mm};
        return add_to_list_(&list_, do_action, &l);
    }
    long fake_context_ = 0;
    api_qu_context dq_{};
    // Null until the first successful add, which creates the list through this pointer.
    QOVA_return_data *list_ = nullptr;
};

TEST_F(OutcomeListTest, DefaultReasonsAndLettersByAction) {
    // An empty reason selects the default text for the action. Of these actions, only a failure,
    // 3, hands the routine the letter R; the others pass a blank.
    struct row {
        int32_t action;
        const char *reason;
        char letter;
    } rows[] = {
        {2, "Message successfully delivered", ' '},
        {3, "Message delivery failed", 'R'},
        {5, "Message relayed to a mail system which does not support delivery confirmation", ' '},
        {6, "Message returned by the postmaster", ' '},
        {7, "Unable to deliver this message after repeated delivery attempts", ' '},
    };
    for (const row &r : rows) {
        // The recorded changes are cleared on each pass but the list is not, so it keeps growing
        // across the rows.
        changes.clear();
        ASSERT_EQ(add(r.action, "a@x", ""), ORVE__OK);
        EXPECT_EQ(text(list_->why->val), r.reason);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].letter, r.letter);
        EXPECT_EQ(changes[0].reason, r.reason);
        EXPECT_EQ(changes[0].adr, "a@x");
    }
    // A given reason wins over the default; a failure still takes the letter.
    changes.clear();
    ASSERT_EQ(add(3, "b@x", "mailbox full"), ORVE__OK);
    EXPECT_EQ(text(list_->why->val), "mailbox full");
    EXPECT_EQ(changes[0].letter, 'R');
    // Newest first, the chains in step, one action per entry.
    int n = 0;
    for (mm_action_list *a = list_->actions; a; a = a->link) ++n;
    // Five rows from the table and the one entry with its own reason.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(text(list_->adr->val), "b@x");
    EXPECT_EQ(text(list_->orig_adr->val), "orig");
    EXPECT_EQ(text(list_->inter_adr->val), "b@x") << "no intermediate address: the address";
}

TEST_F(OutcomeListTest, DeferListHasTheTemporaryReasonAndNoActions) {
    // With do_action false the address and reason chains are filled as usual, but no action entry
    // is made, even though mm still has its default value.
    ASSERT_EQ(add(1, "a@x", "", false, "via@y"), ORVE__OK);
    EXPECT_EQ(text(list_->why->val), "Message delivery failed due to a temporary processing error");
    EXPECT_EQ(list_->actions, nullptr);
    EXPECT_EQ(text(list_->inter_adr->val), "via@y");
    EXPECT_EQ(changes[0].letter, ' ');
}

TEST_F(OutcomeListTest, StatusNumbersArePackedThreePlacesEach) {
    ASSERT_EQ(add(3, "a@x", "", true, nullptr, 5, 1, 1), ORVE__OK);
    // Computed as 5 * 1000000 + 1 * 1000 + 1. The number is kept in the entry's index field, hence
    // the cast.
    EXPECT_EQ(reinterpret_cast<intptr_t>(list_->adr->index), 5001001);
    ASSERT_EQ(add(3, "a@x", "", true, nullptr, 1234, 5, 6), ORVE__OK);
    // Each part is reduced modulo 1000 so that it cannot spill into its neighbour: 1234 becomes
    // 234, giving 234005006.
    EXPECT_EQ(reinterpret_cast<intptr_t>(list_->adr->index), 234005006);
    // -1005 % 1000 is -5 in C++, so the sum is -5000000 + 1000 + 1.
    EXPECT_EQ(api_pack_status(-1005, 1, 1), -4998999) << "the remainder follows the dividend";
}

TEST_F(OutcomeListTest, LongReasonIsCutAndLongAddressIsRefused) {
    // A long reason is not fatal: the entry is linked with the first 256 bytes, and the status
    // reports the cut.
    ASSERT_EQ(add(3, "a@x", std::string(300, 'r')), ORVE__STRTRU);
    EXPECT_EQ(list_->why->val.length, 256);
    QOVA_return_data *before = list_;
    vstringl *head = list_->adr;
    // An address cannot be cut without naming someone else, so 257 bytes are refused before
    // anything is linked. The same holds for the intermediate address.
    EXPECT_EQ(add(3, std::string(257, 'a'), ""), ORVE__STRTRUERR);
    EXPECT_EQ(add(3, "a@x", "", true, std::string(257, 'i').c_str()), ORVE__STRTRUERR);
    EXPECT_EQ(list_, before);
    EXPECT_EQ(list_->adr, head) << "nothing linked";
    // Exactly 256 bytes still fit.
    EXPECT_EQ(add(3, std::string(256, 'a'), ""), ORVE__OK);
}

TEST_F(OutcomeListTest, DescriptorFormChecksEveryStringFirst) {
    char adr[] = "d@x", orig[] = "o@x", why[] = "";
    api_descriptor a{adr, 3}, o{orig, 3}, w{why, 0}, bad{nullptr, 3};
    // The null in the intermediate place means that no such address was given, so the address
    // itself is used. The descriptor bad, with a null pointer but length 3, is an error instead.
    LOC_QOVA_recipient_disposition2 l{&dq_, 6, &a, &o, nullptr, &w, 0, 0, 0, mm_action_bounced};
    ASSERT_EQ(add_to_list(&list_, true, &l), ORVE__OK);
    EXPECT_EQ(text(list_->why->val), "Message returned by the postmaster");
    EXPECT_EQ(list_->actions->action, mm_action_bounced);
    EXPECT_EQ(text(list_->inter_adr->val), "d@x");
    vstringl *head = list_->adr;
    l.whystr = &bad;
    EXPECT_EQ(add_to_list(&list_, true, &l), ORVE__INVSTRDES);
    // Each faulty field is put right before the next is spoiled, so every refusal has one cause.
    l.whystr = &w;
    l.orig_adrstr = &bad;
    EXPECT_EQ(add_to_list(&list_, true, &l), ORVE__INVSTRDES);
    std::string long_adr(257, 'x');
    api_descriptor la{long_adr.data(), 257};
    l.orig_adrstr = &o;
    l.adrstr = &la;
    EXPECT_EQ(add_to_list(&list_, true, &l), ORVE__STRTRUERR);
    // One check after three refusals: had any of them linked an entry, the head would have moved.
    EXPECT_EQ(list_->adr, head);
}

TEST_F(OutcomeListTest, NoReadingContextChangesNoLogEntry) {
    dq_.qova_dq_context = nullptr;
    // The list entry is still made; only the call to the routine is left out.
    ASSERT_EQ(add(3, "a@x", ""), ORVE__OK);
    EXPECT_TRUE(changes.empty());
}

} // namespace
