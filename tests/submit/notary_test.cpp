// Notification entries: their order, what is kept, the address fields, the shared sender
// node, the notification channel's set-up, disposition entries and the bulk failure call.
#include "recipient_fixture.h"

#include "auth/digest_names.h"
#include "syntax/headerstruct.h"

using namespace recipient_test;

namespace {

// Address types travel as blank-padded fixed-width fields, so the trailing blanks are part of the
// value. The x400 and blank arrays built further down are arguments of the same kind.
constexpr char RFC822[] = "rfc822                                  ";

class NotaryTest : public RecipientTest {
  protected:
    // Adds one entry through mmc_wnadr and returns its reply: 9 when the call is accepted, 139 for
    // an empty address. The default receipt of 4 lets a failure be kept, while a test that passes
    // 16 sees the failure dropped, still with reply 9.
    rp_replyval note(const std::string &adr, mm_action_types action, const std::string &from = "",
                     int32_t receipt = 4, const std::string &orig = "", const char *orig_type = RFC822,
                     const char *type = RFC822) {
        vstring f = vs(from), o = vs(orig), a = vs(adr), comment = vs("because"), none{};
        last_from_ = f;
        rp_replyval r = mmc_wnadr(ctx_, &f, orig_type, &o, type, &a, action, 0, mm_status_value{5, 1, 1},
                                  &comment, &none, &none, nullptr, nullptr, nullptr, nullptr, receipt);
        last_from_ = f;
        return r;
    }
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (mm_notary *n : notices())
            out.push_back(std::to_string(n->action) + " " + str(n->val) + " #" + std::to_string(n->count));
        return out;
    }
    vstring last_from_{};
};

// Entries without a sender come first, then action, then address, and equal keys put the newest
// first. That is why #2 stands before #0, "0@" before "a@", and #3 comes last although its action
// is 1: it alone has a sender.
TEST_F(NotaryTest, OrderBySenderActionAddressNewestFirst) {
    EXPECT_EQ(note("a@x.example", mm_action_failed), 9);
    EXPECT_EQ(note("a@x.example", mm_action_delayed), 9);
    EXPECT_EQ(note("a@x.example", mm_action_failed), 9);
    EXPECT_EQ(note("b@x.example", mm_action_failed, "owner@y.example"), 9);
    EXPECT_EQ(note("0@x.example", mm_action_failed), 9);
    EXPECT_EQ(order(), (std::vector<std::string>{"1 0@x.example #4", "1 a@x.example #2", "1 a@x.example #0",
                                                 "4 a@x.example #1", "1 b@x.example #3"}));
    EXPECT_EQ(ctx_->mm_notary_count, 5);
    // The mask has one bit per action seen, here 1 and 4, so its value is 18 however many entries
    // share an action.
    EXPECT_EQ(ctx_->mm_notary_actions, (1 << 1) | (1 << 4));
}

TEST_F(NotaryTest, WhatIsKeptAndHowActionsMap) {
    // Failures are kept only when failure notices are wanted.
    EXPECT_EQ(note("a@x.example", mm_action_failed, "", 16), 9);
    EXPECT_TRUE(notices().empty());
    // An empty address is refused with 139, unlike the unwanted failure above, which is dropped
    // with the normal reply 9. Neither leaves an entry, so the list below holds two entries after
    // four calls.
    EXPECT_EQ(note("", mm_action_failed), 139);
    // The receipt of 16 drops a plain failure, yet this entry is kept: the check sees the action
    // as 0, and the change to failed comes later. Swapping those two steps would lose the entry.
    EXPECT_EQ(note("a@x.example", mm_action_prefix, "", 16), 9); // 0 counts as failed only after the check
    EXPECT_EQ(note("b@x.example", mm_action_suffix), 9);
    std::vector<mm_notary *> n = notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0]->action, mm_action_failed);
    EXPECT_EQ(n[1]->action, mm_action_forwarded);
    // Consecutive equal comments share one node.
    EXPECT_EQ(n[0]->status_comment, n[1]->status_comment);
    EXPECT_EQ(node_text(n[0]->status_comment), "because");
    // The helper passes an empty string for the remote system, and the entry then holds a null
    // pointer, not a node with empty text.
    EXPECT_EQ(n[0]->remote_mta, nullptr);
}

TEST_F(NotaryTest, AddressFieldsAndTheSender) {
    char x400[40];
    std::memset(x400, ' ', sizeof x400);
    std::memcpy(x400, "X400", 4);
    char blank[40];
    std::memset(blank, ' ', sizeof blank);
    // The original type is all blanks, so it is taken from the text ahead of the ';':
    // "x400;C=US;O=Acme" splits at the first ';' into type x400 and value "C=US;O=Acme". The given
    // type X400 is stored in lower case.
    EXPECT_EQ(note("ann", mm_action_failed, "sender@x.example", 4, "x400;C=US;O=Acme", blank, x400), 9);
    mm_notary *e = notices().at(0);
    EXPECT_EQ(str(e->val), "ann"); // not an rfc822 address: left alone
    EXPECT_EQ(std::string(e->val_type, 4), "x400");
    EXPECT_EQ(str(e->orig_val), "C=US;O=Acme");
    EXPECT_EQ(std::string(e->orig_val_type, 5), "x400 ");
    // The sender equal to the return address is none, and the caller's text is emptied.
    EXPECT_EQ(e->envelope_from, nullptr);
    EXPECT_EQ(last_from_.length, 0);

    EXPECT_EQ(note("bob", mm_action_delayed, "Other <other@y.example>", 4, "@route:u@x.example"), 9);
    e = notices().back();
    EXPECT_EQ(str(e->val), "bob@local.example");
    EXPECT_EQ(str(e->orig_val), "@route:u@x.example");
    EXPECT_EQ(std::string(e->orig_val_type, 6), "rfc822");
    EXPECT_EQ(node_text(e->envelope_from), "other@y.example");
    EXPECT_EQ(str(last_from_), "other@y.example");
    // The same sender written without a display name must lead to the same node, so the next check
    // compares pointers, not text. The original address keeps its final ';', as its type was
    // already given as rfc822.
    EXPECT_EQ(note("carl@x.example", mm_action_delayed, "other@y.example", 4, "u@x.example;"), 9);
    EXPECT_EQ(notices().back()->envelope_from, e->envelope_from);
    EXPECT_EQ(str(notices().back()->orig_val), "u@x.example;");
    // Not exactly one mailbox: no sender.
    EXPECT_EQ(note("dan@x.example", mm_action_delayed, "a@x.example, b@y.example"), 9);
    EXPECT_EQ(last_from_.length, 0);
}

TEST_F(NotaryTest, FirstEntryTakesTheNotificationChannelsLimits) {
    const int16_t n = add_channel("notify", "notify.example");
    chan(n).blocklimit = 50;
    chan(n).linelimit = MM_NO_LIMIT;
    chan(n).sensitivitylimit = 2;
    chan(n).logging = 1;
    chan(n).generatemessagehash = 1;
    rec_->hash_algorithm = md5;
    // The channel name is a 32-byte blank-padded field, so it is blanked before the six letters go
    // in; bytes left from an earlier value would otherwise become part of the name.
    std::memset(chan(local_).notificationchannel, ' ', 32);
    std::memcpy(chan(local_).notificationchannel, "notify", 6);
    // Starting from no limit means that the 2 checked below has to come from the notification
    // channel.
    ctx_->mm_sensitivitylimit = MM_NO_LIMIT;
    EXPECT_EQ(note("a@x.example", mm_action_delayed), 9);
    EXPECT_EQ(ctx_->mm_blocklimit, 50);
    EXPECT_EQ(ctx_->mm_linelimit, MM_NO_LIMIT);
    EXPECT_EQ(ctx_->mm_sensitivitylimit, 2);
    EXPECT_TRUE(ctx_->mm_logging_needed);
    EXPECT_EQ(ctx_->mm_message_hash.algorithm, md5);
    // Only the first entry does it.
    chan(n).blocklimit = 10;
    // With the channel's limit now at 10, a second set-up would show as a changed mm_blocklimit;
    // it stays at 50.
    EXPECT_EQ(note("b@x.example", mm_action_delayed), 9);
    EXPECT_EQ(ctx_->mm_blocklimit, 50);
}

TEST_F(NotaryTest, DispositionsNewestFirst) {
    vstring from{}, none{}, a = vs("a@x.example"), b = vs("b@x.example");
    // This call passes null for the user agent and for the headers, and both are accepted.
    EXPECT_EQ(mmc_wdadr(ctx_, &from, nullptr, RFC822, &none, RFC822, &a, nullptr, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 0, nullptr, nullptr, nullptr, 0, nullptr,
                        nullptr, nullptr, true, nullptr),
              9);
    vstring ua = vs("agent");
    EXPECT_EQ(mmc_wdadr(ctx_, &from, nullptr, RFC822, &none, RFC822, &b, &ua, mm_disp_type_deleted,
                        mm_disp_action_automatic, mm_disp_sending_automatic, 3, nullptr, mm_new_header_store(),
                        nullptr, 0, nullptr, nullptr, nullptr, false, nullptr),
              9);
    ASSERT_NE(ctx_->mm_disposition_recipients, nullptr);
    // New dispositions go to the head of the list, so b, added second, is at the front and its
    // link leads to a.
    EXPECT_EQ(str(ctx_->mm_disposition_recipients->val), "b@x.example");
    EXPECT_EQ(str(ctx_->mm_disposition_recipients->reporting_ua), "agent");
    EXPECT_EQ(ctx_->mm_disposition_recipients->dtype, mm_disp_type_deleted);
    EXPECT_EQ(str(ctx_->mm_disposition_recipients->link->val), "a@x.example");
    vstring empty{};
    // The reply for an empty address is 138 here, while mmc_wnadr gives 139 for the same input.
    EXPECT_EQ(mmc_wdadr(ctx_, &from, nullptr, RFC822, &none, RFC822, &empty, nullptr, mm_disp_type_displayed,
                        mm_disp_action_manual, mm_disp_sending_manual, 0, nullptr, mm_new_header_store(), nullptr, 0,
                        nullptr, nullptr, nullptr, true, nullptr),
              138);
}

TEST_F(NotaryTest, GoodToBadMarksEveryWaitingRecipient) {
    vstring comment = vs("gone"), none{};
    // With no recipient added yet there is nothing to turn into a failure, and the reply is 138.
    EXPECT_EQ(mmc_good_to_bad(ctx_, mm_action_failed, 0, mm_status_value{5, 0, 0}, &comment, &none, &none, nullptr,
                              mm_new_header_store()),
              138);
    ctx_->mm_intermediate_address = vs("first-form@x.example");
    add("ann@x.example");
    ctx_->mm_intermediate_address.length = 0;
    add("bob@y.example");
    chan(local_).suppressfinal = 1;
    EXPECT_EQ(mmc_good_to_bad(ctx_, mm_action_failed, 0, mm_status_value{5, 0, 0}, &comment, &none, &none, nullptr,
                              mm_new_header_store()),
              9);
    std::vector<std::string> got;
    for (mm_notary *n : notices()) {
        got.push_back(str(n->val));
        EXPECT_NE(n->extra_headers, nullptr); // each its own copy
    }
    EXPECT_EQ(got, (std::vector<std::string>{"bob@y.example", "first-form@x.example"}));
    for (mm_address *a : recipients(tcp_))
        EXPECT_EQ(a->processed, 2);
    // Nothing is waiting any more.
    EXPECT_EQ(mmc_good_to_bad(ctx_, mm_action_failed, 0, mm_status_value{5, 0, 0}, &comment, &none, &none, nullptr,
                              nullptr),
              138);
}

TEST(NotaryNoContext, TheDefaultFormsBeforeAContextAddNothing) {
    // The default context is global, so it is put back at the end of the test. The checks in
    // between are EXPECT, not ASSERT, so a failed one does not return before the restore.
    mm_context *saved = mm_context_default;
    mm_context_default = nullptr;
    vstring a = vs("a@x.example"), none{}, from{};
    EXPECT_EQ(mm_wnadr(&from, "rfc822                                  ", &none, "rfc822                                  ", &a,
                       mm_action_failed, 0, mm_status_value{5, 0, 0}, &none, &none, &none, nullptr,
                       mm_new_header_store(), mm_new_header_store()),
              139);
    EXPECT_EQ(mm_good_to_bad(mm_action_failed, 0, mm_status_value{5, 0, 0}, &none, &none, &none, nullptr,
                             mm_new_header_store()),
              138);
    EXPECT_EQ(mm_wadr(&none, &a), 9);
    // Although mm_wadr has just returned 9, the global reply still reads 138 with "no addressees".
    EXPECT_EQ(mm_global_reply.rp_val, 138);
    EXPECT_EQ(str(mm_global_reply.rp_line), "no addressees");
    EXPECT_EQ(mm_set_miscellaneous(1), 9);
    EXPECT_EQ(mm_waend(), 9);
    mm_context_default = saved;
}

// A second call does not replace the first level: 1 and then 4 leave 5, not 4.
TEST_F(NotaryTest, MiscellaneousLevelAccumulates) {
    mmc_set_miscellaneous(ctx_, 1);
    mmc_set_miscellaneous(ctx_, 4);
    EXPECT_EQ(ctx_->mm_miscellaneous_level, 5);
}

} // namespace
