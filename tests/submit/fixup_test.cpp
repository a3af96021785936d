// Tests of the end of the header: trace counts and the loop hold, the language, forced
// senders, Date: and Date-warning:, Message-id:, merged and dropped address fields, the
// missing-recipient policies and the message kind.
#include "complete/complete_fixture.h"

#include "config/pools.h"
#include "os/osfile.h"
#include "syntax/header_store.h"

using namespace complete_test;

namespace {

class FixupTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        mm_master_record &m = *master_;
        m.max_local_received_lines = m.max_received_lines = m.max_mr_received_lines = NO_LIMIT;
        m.max_x400_received_lines = m.max_total_received_lines = NO_LIMIT;
        m.id_domain = vs("id.example");
        m.received_domain = vs("mx.example");
    }
    std::vector<std::string> field(he_line_types t) {
        std::vector<std::string> out;
        for (he_line_buffer *l = ctx_->mm_message_header[0][t]; l != nullptr; l = l->lnext) {
            std::string s(l->ltext.body, static_cast<size_t>(l->ltext.length));
            for (bigvstringl *o = l->lover; o != nullptr; o = o->link)
                s.append(o->val.body, static_cast<size_t>(o->val.length));
            out.push_back(s);
        }
        return out;
    }
    void header(const std::string &h) { text(h + "\r\nbody\r\n"); }
};

TEST_F(FixupTest, LoopHoldAndOperatorMessage) {
    master_->max_local_received_lines = 1;
    header("Received: from a by local.example\r\nReceived: from b by LOCAL.example\r\nSubject: x\r\n");
    EXPECT_TRUE(ctx_->mm_held);
    EXPECT_FALSE(ctx_->mm_fixup_result);
    mmc_sbend(&ctx_);
    SetUp_context();
    header("Received: from a by local.example\r\nSubject: x\r\n");
    EXPECT_FALSE(ctx_->mm_held);
}

TEST_F(FixupTest, LanguageFromTheHeader) {
    struct lang_case {
        const char *channel, *field, *want;
    } cases[] = {{"*", "Accept-Language: de, en\r\n", "de"},
                 {"*", "X-Accept-Language: fr\r\n", "fr"},
                 {"*en", "", "en"},
                 {"it", "Accept-Language: de\r\n", "it"}};
    for (const lang_case &k : cases) {
        SCOPED_TRACE(k.channel);
        mmc_sbend(&ctx_);
        SetUp_context();
        vstring l = vs(k.channel);
        chan(LOCAL).language = mm_put_pool_string(&l, 0, false);
        header(std::string(k.field) + "Subject: x\r\n");
        EXPECT_EQ(vtext(ctx_->mm_language), k.want);
    }
    chan(LOCAL).language = 0;
    for (char *&p : master_->string_pool) {
        os_free(p);
        p = nullptr;
    }
}

TEST_F(FixupTest, ForcedSenderModes) {
    struct mode_case {
        int32_t mode;
        const char *extra;
        he_line_types type;
    } cases[] = {{1, "", he_sender},
                 {1, "Resent-From: r@x.example\r\n", he_resent_sender},
                 {2, "Resent-From: r@x.example\r\n", he_sender},
                 {5, "", he_from},
                 {5, "Resent-From: r@x.example\r\n", he_resent_from},
                 {6, "Resent-From: r@x.example\r\n", he_from}};
    for (const mode_case &k : cases) {
        SCOPED_TRACE(std::to_string(k.mode) + " " + k.extra);
        mmc_sbend(&ctx_);
        SetUp_context();
        chan(LOCAL).authrewrite = k.mode;
        ctx_->mm_forced_sender = vs("forced@x.example");
        header(std::string("From: f@x.example\r\nSender: s@x.example\r\n") + k.extra);
        EXPECT_EQ(field(k.type), (std::vector<std::string>{"forced@x.example"}));
    }
    chan(LOCAL).authrewrite = 0;
}

TEST_F(FixupTest, DateMessageIdAndWarning) {
    struct date_case {
        int32_t operation;
        bool warning, rejected;
    } cases[] = {{mm_operation_default, true, false}, {mm_operation_submit, false, false}, {mm_operation_relay, false, true}};
    for (const date_case &k : cases) {
        SCOPED_TRACE(k.operation);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_operation_type = k.operation;
        header("Subject: x\r\n");
        EXPECT_EQ(ctx_->mm_fixup_result, k.rejected);
        EXPECT_EQ(field(he_date).size(), k.rejected ? 0u : 1u);
        EXPECT_EQ(field(he_date_warning),
                  k.warning ? std::vector<std::string>{"Date header was inserted by mx.example"} : std::vector<std::string>{});
        EXPECT_EQ(field(he_message_id), (std::vector<std::string>{"<0ABCDEF0123456789@id.example>"}));
        if (k.rejected) {
            EXPECT_EQ(reply().rp_val, 200);
            EXPECT_EQ(reply().os_val1, 5006000);
            EXPECT_EQ(vtext(reply().rp_line), "message is missing required Date: header field");
        }
    }
    // Resent fields get a Resent-message-id: and, without one, the same Message-id:.
    mmc_sbend(&ctx_);
    SetUp_context();
    header("Resent-From: r@x.example\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n");
    EXPECT_EQ(field(he_resent_message_id), field(he_message_id));
    EXPECT_EQ(field(he_message_id).size(), 1u);
}

TEST_F(FixupTest, AddressFieldsMergeAndDropBlank) {
    chan(LOCAL).dropblank = 1;
    header("To: a@x.example\r\nTo: b@x.example\r\nResent-To:\r\nCc: c@x.example\r\nDate: x\r\n");
    EXPECT_EQ(field(he_to), (std::vector<std::string>{"a@x.example, b@x.example"}));
    EXPECT_TRUE(field(he_resent_to).empty());
    mmc_sbend(&ctx_);
    SetUp_context();
    header("To:\r\nCc: c@x.example\r\nDate: x\r\n");
    EXPECT_TRUE(field(he_to).empty());
    EXPECT_EQ(field(he_cc), (std::vector<std::string>{"c@x.example"}));
}

TEST_F(FixupTest, MissingRecipientPolicies) {
    struct policy_case {
        int32_t policy;
        std::vector<std::string> to, bcc;
        bool rejected;
    } cases[] = {{0, {}, {}, false},
                 {1, {}, {}, false},
                 {2, {"a@x.example"}, {}, false},
                 {3, {}, {}, false},
                 {4, {"recipients not specified: ;"}, {}, false},
                 {5, {}, {""}, false},
                 {6, {}, {}, true}};
    for (const policy_case &k : cases) {
        SCOPED_TRACE(k.policy);
        mmc_sbend(&ctx_);
        SetUp_context();
        chan(LOCAL).missingrecipientpolicy = k.policy;
        auto *n = static_cast<bigvstringl *>(std::calloc(1, sizeof(bigvstringl)));
        biginitstrings(&n->val, "a@x.example");
        ctx_->mm_to_line_first = ctx_->mm_to_line_last = n;
        header("Subject: x\r\nDate: x\r\n");
        EXPECT_EQ(field(he_to), k.to);
        EXPECT_EQ(field(he_bcc), k.bcc);
        EXPECT_EQ(ctx_->mm_fixup_result, k.rejected);
        if (k.rejected)
            EXPECT_EQ(vtext(reply().rp_line), "message is missing required recipient header fields");
    }
    chan(LOCAL).missingrecipientpolicy = 0;
}

TEST_F(FixupTest, PassthroughKeepsFieldsAndReportIsNoted) {
    ctx_->mm_operation_type = mm_operation_condpass;
    header("Received: from a\r\nContent-Length: 5\r\nContent-return: allowed\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n");
    EXPECT_EQ(ctx_->mm_operation_type, mm_operation_passthrough);
    EXPECT_EQ(field(he_content_length), (std::vector<std::string>{"5"}));
    EXPECT_EQ(field(he_content_return).size(), 1u);
    EXPECT_EQ(ctx_->mm_report_type, 1);
    EXPECT_TRUE(field(he_date).empty());
}

TEST_F(FixupTest, RejectedFixupFailsTheCompletion) {
    ctx_->mm_operation_type = mm_operation_relay;
    add(TCP, "a@x.example");
    header("Subject: x\r\n");
    EXPECT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(reply().rp_val, 200);
    EXPECT_TRUE(files(TCP).empty());
}

} // namespace
