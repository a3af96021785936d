// Tests of the per-copy header: the header instance builder, this hop's Received field, the
// removal of subject sequence numbers and the rewriting for the destination channel.
#include "complete_fixture.h"

#include "core/longvalue.h"
#include "syntax/header_labels.h"
#include "syntax/header_output.h"

using namespace complete_test;

namespace {

// Joins the first segment with each node of the overflow chain, in chain order, so a test can
// compare a long value as one string. A null chain just gives the first segment. Bytes are taken
// by length, so embedded zeros would survive.
std::string long_text(const bigvstring &s, const bigvstringl *o) {
    std::string out(s.body, static_cast<size_t>(s.length));
    for (; o != nullptr; o = o->link)
        out.append(o->val.body, static_cast<size_t>(o->val.length));
    return out;
}

// Returns the text of each line of one field type in list order. The comparisons rely on that
// order, for example {"urgent", "normal"} means the new field stands in front. A field that is
// absent gives an empty vector, whereas a field present with no text gives one empty string.
std::vector<std::string> values(he_line_buffer **h, he_line_types t) {
    std::vector<std::string> out;
    for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext)
        out.push_back(long_text(l->ltext, l->lover));
    return out;
}

// Runs each value through the long value builder first, since bigcompress_sequence_numbers takes a
// first segment plus a chain.
TEST(SequenceNumbers, BracketsBlanksAndLimits) {
    struct c {
        std::string in, out;
    };
    // Brackets holding digits or nothing are dropped, while [ab] stays because it holds letters.
    // Blanks at both ends go, and a run of blanks inside becomes one: "  Re:  [12] x" gives "Re:
    // x". A bracket with 300 digits is expected back untouched, so the removal has a limit on the
    // number's length.
    const c cases[] = {
        {"  Re:  [12] x [ab] []  ", "Re: x [ab]"},
        {"[41] Hi", "Hi"},
        {"Hi [] there", "Hi there"},
        {"\t[1][2]\tend", "end"},
        {"[" + std::string(300, '7') + "]", "[" + std::string(300, '7') + "]"},
        {"no brackets", "no brackets"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.in);
        bigvstring in, out;
        bigvstringl *in_over = nullptr, *out_over = nullptr;
        orve::long_value_builder b;
        b.put(k.in.data(), static_cast<int32_t>(k.in.size()));
        b.finish(&in, &in_over);
        bigcompress_sequence_numbers(&in, in_over, &out, &out_over, nullptr);
        EXPECT_EQ(long_text(out, out_over), k.out);
        // Input and output chains are separate lists here, so both are disposed. In the in-place
        // call further down there is a single chain and it is disposed once.
        dispose_bigvstringl_list(&in_over);
        dispose_bigvstringl_list(&out_over);
    }
    // 2000 characters: 1004 in the text, the rest in a chain; input and output the same value.
    std::string big(2000, 'a');
    bigvstring t;
    bigvstringl *o = nullptr;
    orve::long_value_builder b;
    b.put(big.data(), 2000);
    b.finish(&t, &o);
    // Passing t and o as both source and result checks that the function does not overwrite text
    // it has yet to read. There is nothing to remove, so all 2000 characters must come back: 1004
    // in t and the remaining 996 in the chain.
    bigcompress_sequence_numbers(&t, o, &t, &o, nullptr);
    EXPECT_EQ(t.length, 1004);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(long_text(t, o), big);
    dispose_bigvstringl_list(&o);
}

// Base fixture for the per-copy header. message() parses a header into the context, a test then
// sets override fields in frame_, and build() turns both into h_, which the test inspects. frame_
// holds its own copy of the ctx_ pointer, so a test that replaces the context must assign
// frame_.context again before building.
class InstanceTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        // Has to come before the first build(), which starts by disposing whatever h_ holds.
        he_init_header(h_);
        ctx_->mm_destination_channel = &chan(TCP);
        ctx_->mm_real_channel = &chan(TCP);
        ctx_->mm_operation_type = mm_operation_passthrough; // no rewriting unless a test asks
        frame_.context = ctx_;
        frame_.previous_sequence_number = 0;
        frame_.previous_read_receipt = 0;
        frame_.previous_delivery_receipt = 0;
    }
    void TearDown() override {
        he_dispose_header(h_);
        CompleteTest::TearDown();
    }
    // Adds the empty line that ends a header, so callers pass complete field lines, each with its
    // own CRLF.
    void message(const std::string &header) { text(header + "\r\n"); }
    // Disposes the previous result first, so a test may build several times without fields piling
    // up. By default neither the Received field nor the Return-path is requested.
    void build(bool received = false, bool return_path = false) {
        he_dispose_header(h_);
        mm_build_header_instance(h_, false, received, return_path, &frame_);
    }
    he_header h_;
    LOC_mmc_wtend frame_{};
};

TEST_F(InstanceTest, OverridesByMarker) {
    struct c {
        const char *name;
        // A pointer to member lets one loop fill a different override field of the frame for each
        // row.
        vstringl *LOC_mmc_wtend::*field;
        he_line_types type;
        std::string existing; // "" for no field
        std::string value;
        std::vector<std::string> expected;
    };
    // Unmarked, Priority gains a second line in front of the old one, whereas Errors-to and
    // Expiry-date are replaced. Appending joins with a blank for Priority and Comments but with a
    // comma for addresses and Precedence; Deferred-delivery gets another line instead. From is
    // replaced even with *, and a line break in a Comments value makes two fields. A lone * is the
    // value itself, not a marker with nothing before it.
    const c cases[] = {
        {"priority append", &LOC_mmc_wtend::previous_priority, he_priority, "Priority: normal", "urgent&",
         {"normal urgent"}},
        {"priority unmarked", &LOC_mmc_wtend::previous_priority, he_priority, "Priority: normal", "urgent",
         {"urgent", "normal"}},
        {"priority default", &LOC_mmc_wtend::previous_priority, he_priority, "Priority: normal", "urgent*",
         {"normal"}},
        {"priority replace", &LOC_mmc_wtend::previous_priority, he_priority, "Priority: normal", "urgent^",
         {"urgent"}},
        {"priority delete", &LOC_mmc_wtend::previous_priority, he_priority, "Priority: normal", "x\\", {}},
        {"priority absent", &LOC_mmc_wtend::previous_priority, he_priority, "", "urgent*", {"urgent"}},
        {"star alone is a value", &LOC_mmc_wtend::previous_priority, he_priority, "", "*", {"*"}},
        {"errors-to unmarked", &LOC_mmc_wtend::previous_errors_to, he_errors_to, "Errors-to: a@b", "c@d",
         {"c@d"}},
        {"errors-to append", &LOC_mmc_wtend::previous_errors_to, he_errors_to, "Errors-to: a@b", "c@d&",
         {"a@b, c@d"}},
        {"precedence append", &LOC_mmc_wtend::previous_precedence, he_precedence, "Precedence: bulk", "list&",
         {"bulk, list"}},
        {"expiry unmarked", &LOC_mmc_wtend::previous_expiry, he_expiry_date, "Expiry-date: x", "y", {"y"}},
        {"from any", &LOC_mmc_wtend::previous_header_from, he_from, "From: a@b", "c@d*", {"c@d"}},
        {"comments split", &LOC_mmc_wtend::previous_comments, he_comments, "", "one\r\ntwo", {"one", "two"}},
        {"comments append", &LOC_mmc_wtend::previous_comments, he_comments, "Comments: old", "new&", {"old new"}},
        {"warnings-to default", &LOC_mmc_wtend::previous_warnings_to, he_warnings_to, "Warnings-to: a@b", "c@d*",
         {"a@b"}},
        {"sensitivity delete", &LOC_mmc_wtend::previous_sensitivity, he_sensitivity, "Sensitivity: Private", "x\\",
         {}},
        {"importance replace", &LOC_mmc_wtend::previous_importance, he_importance, "Importance: low", "high^",
         {"high"}},
        {"deferred append adds another", &LOC_mmc_wtend::previous_deferred, he_deferred_delivery,
         "Deferred-delivery: x", "y&", {"y", "x"}},
        {"to absent", &LOC_mmc_wtend::previous_header_to, he_to, "", "t@x", {"t@x"}},
        {"reply-to append", &LOC_mmc_wtend::previous_reply_to, he_reply_to, "Reply-to: a@b", "c@d&", {"a@b, c@d"}},
        {"reply-to unmarked keeps", &LOC_mmc_wtend::previous_reply_to, he_reply_to, "Reply-to: a@b", "c@d",
         {"a@b"}},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        // Each row gets a fresh context and frame, so neither the header nor an override of the
        // previous row can influence the next.
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_destination_channel = &chan(TCP);
        ctx_->mm_operation_type = mm_operation_passthrough;
        frame_ = LOC_mmc_wtend{};
        frame_.context = ctx_;
        // The Subject line keeps the header from being empty in rows that have no existing field.
        message("Subject: s\r\n" + (k.existing.empty() ? std::string() : k.existing + "\r\n"));
        vstringl *n = node(k.value);
        frame_.*k.field = n;
        build();
        auto v = values(h_, k.type);
        EXPECT_EQ(v, k.expected);
        // The node must still carry its marker, for example "urgent&", although the built field
        // shows the text without it.
        EXPECT_EQ(vtext(n->val), k.value) << "the shared node comes back unchanged";
    }
}

// An unmarked Reply-to override leaves the author's field alone and goes into Resent-reply-to,
// which explains the "keeps" row of the marker table.
TEST_F(InstanceTest, UnmarkedReplyToBecomesResentReplyTo) {
    message("Reply-to: a@b\r\n");
    frame_.previous_reply_to = node("c@d");
    build();
    EXPECT_EQ(values(h_, he_reply_to), std::vector<std::string>{"a@b"});
    EXPECT_EQ(values(h_, he_resent_reply_to), std::vector<std::string>{"c@d"});
}

// Covers how the older receipt fields are renamed, how suppression drops them, and how the
// per-copy delivery and read settings in the frame override what the message asked for.
TEST_F(InstanceTest, ReceiptFields) {
    struct c {
        const char *name;
        std::string header;
        bool suppress;
        int32_t delivery, read;
        std::vector<std::string> return_receipt, read_receipt, disposition;
    };
    // The numbers are the delivery and read settings. Delivery 3 replaces a@x by dr@x, and
    // delivery 1 with no receipt address set falls back to the return address. Read -1 removes
    // both read fields. Read 1 puts the return address in place of c@x in
    // Disposition-notification-to but leaves an existing Read-receipt-to as it is, and read 2 adds
    // Read-receipt-to with rr@x.
    const c cases[] = {
        {"delivery becomes return", "Delivery-receipt-to: d@x\r\n", false, 0, 0, {"d@x"}, {}, {}},
        {"registered becomes read", "Registered-mail-reply-requested-by: r@x\r\n", false, 0, 0, {}, {"r@x"}, {}},
        {"suppressed", "Return-receipt-to: a@x\r\nRead-receipt-to: b@x\r\nDisposition-notification-to: c@x\r\n",
         true, 0, 0, {}, {}, {}},
        {"copy removes and adds", "Return-receipt-to: a@x\r\n", false, 3, 0, {"dr@x"}, {}, {}},
        {"copy adds the return address", "", false, 1, 0, {"sender@x.example"}, {}, {}},
        {"read -1 removes", "Read-receipt-to: b@x\r\nDisposition-notification-to: c@x\r\n", false, 0, -1, {}, {},
         {}},
        {"read 1 asks disposition", "Disposition-notification-to: c@x\r\n", false, 0, 1, {}, {},
         {"sender@x.example"}},
        {"read 1 with read-receipt", "Read-receipt-to: b@x\r\n", false, 0, 1, {}, {"b@x"}, {}},
        {"read 2 adds read-receipt", "", false, 0, 2, {}, {"rr@x"}, {}},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_operation_type = mm_operation_passthrough;
        ctx_->mm_suppress_receipts = k.suppress;
        // Left empty except for delivery 3, so that the row with delivery 1 exercises the fallback
        // to the return address.
        ctx_->mm_delivery_receipt_address = vs(k.delivery == 3 ? "dr@x" : "");
        ctx_->mm_read_receipt_address = vs("rr@x");
        frame_ = LOC_mmc_wtend{};
        frame_.context = ctx_;
        frame_.previous_delivery_receipt = k.delivery;
        frame_.previous_read_receipt = k.read;
        message("Subject: s\r\n" + k.header);
        build();
        EXPECT_EQ(values(h_, he_return_receipt_to), k.return_receipt);
        EXPECT_EQ(values(h_, he_read_receipt_to), k.read_receipt);
        EXPECT_EQ(values(h_, he_disposition_notification_to), k.disposition);
        // Delivery-receipt-to must not survive in the copy, even when its address moved to
        // Return-receipt-to.
        EXPECT_EQ(h_[he_delivery_receipt_to], nullptr);
    }
}

// A message without recipient fields is completed according to the policy: 1 adds nothing, 4 adds
// a To with an empty group, and 0 adds an empty Bcc.
TEST_F(InstanceTest, MissingRecipientPolicy) {
    for (int32_t policy : {1, 4, 0}) {
        SCOPED_TRACE(policy);
        // SetUp chose passthrough, which leaves the header as it came, so the policy needs the
        // default operation to take effect.
        ctx_->mm_operation_type = mm_operation_default;
        // The policy is set on LOCAL while the destination from SetUp is TCP, so the expected
        // results depend on a channel other than the destination.
        chan(LOCAL).missingrecipientpolicy = policy;
        // Fills the context's current header directly instead of parsing text. The dispose keeps
        // Subject lines from adding up over the three policies.
        he_dispose_header(ctx_->mm_message_header[ctx_->mm_readwhich]);
        vstring s = vs("s");
        he_add_vstring_header(&s, he_subject, he_subject, 0, ctx_->mm_message_header[ctx_->mm_readwhich]);
        build();
        EXPECT_EQ(values(h_, he_to), policy == 4 ? std::vector<std::string>{"Recipients removed: ;"}
                                                 : std::vector<std::string>{});
        // {""} means one Bcc line with no text, which differs from {} for no Bcc line.
        EXPECT_EQ(values(h_, he_bcc), policy == 0 ? std::vector<std::string>{""} : std::vector<std::string>{});
    }
}

// Besides h_, the builder leaves values in the frame: a fixed-width expiry date, the language and
// the sensitivity. The second half checks what they hold when the message gives nothing usable.
TEST_F(InstanceTest, ExpiryLanguageAndLoggedSensitivity) {
    master_->log_sensitivity = 1;
    message("Expiry-date: 4 Mar 2024 10:20:33 +0000\r\nContent-language: de\r\nSensitivity: Private\r\n");
    build();
    // The date is a fixed-size array filled with blanks, so its length comes from sizeof and not
    // from a terminator. 23 blanks mean no date.
    const std::string expiry(frame_.expiry_date, sizeof frame_.expiry_date);
    EXPECT_NE(expiry, std::string(23, ' '));
    // Month and year are enough here: 10:20 UTC on 4 March falls in March 2024 in every time zone.
    EXPECT_NE(expiry.find("-Mar-2024 "), std::string::npos) << expiry;
    EXPECT_EQ(vtext(frame_.language), "de");
    EXPECT_EQ(frame_.sensitivity, 2);
    mmc_sbend(&ctx_);
    SetUp_context();
    ctx_->mm_operation_type = mm_operation_passthrough;
    frame_ = LOC_mmc_wtend{};
    frame_.context = ctx_;
    master_->log_sensitivity = 0;
    // "whenever" cannot be read as a date, so the expiry must stay blank. With no Sensitivity
    // field and logging switched off, the sensitivity is expected to be -1.
    message("Expiry-date: whenever\r\n");
    build();
    EXPECT_EQ(std::string(frame_.expiry_date, sizeof frame_.expiry_date), std::string(23, ' '));
    EXPECT_EQ(frame_.sensitivity, -1);
    EXPECT_EQ(vtext(frame_.language), "");
}

// Overriding To does not lose the old recipients: they are appended to Cc. k@y is already there
// and is not repeated, the comment (c) is dropped, and the comma inside the quoted name must not
// split the address.
TEST_F(InstanceTest, ToOverrideMovesAddressesToCc) {
    message("To: \"Smith, J\" <j@x> (c), k@y\r\nCc: k@y\r\n");
    frame_.previous_header_to = node("new@z");
    build();
    EXPECT_EQ(values(h_, he_to), std::vector<std::string>{"new@z"});
    EXPECT_EQ(values(h_, he_cc), std::vector<std::string>{"k@y, \"Smith, J\" <j@x>"});
}

TEST_F(InstanceTest, SubjectSequenceNumbersAndTags) {
    struct c {
        std::string subject;
        int32_t number;
        std::string tag;
        std::string expected;
    };
    // 10000042 removes the old [41] and puts [42] in front, while -42 keeps the old number and
    // appends [42] at the end. The tag "a b" ends in the word that starts "B news", ignoring case,
    // so that word is not doubled and the result is "a B news". With no subject, the number or tag
    // becomes the whole field.
    const c cases[] = {
        {"[41] Hi", 10000042, "", "[42] Hi"},
        {"[41] Hi", -42, "", "[41] Hi [42]"},
        {"", 42, "", "[42]"},
        {"B news", 0, "a b", "a B news"},
        {"", 0, "tag", "tag"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.subject + "/" + std::to_string(k.number) + "/" + k.tag);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_destination_channel = &chan(TCP);
        ctx_->mm_operation_type = mm_operation_passthrough;
        frame_ = LOC_mmc_wtend{};
        frame_.context = ctx_;
        // An empty subject stands for a message with no Subject field at all; X-a merely gives the
        // header some content.
        message(k.subject.empty() ? "X-a: b\r\n" : "Subject: " + k.subject + "\r\n");
        frame_.previous_sequence_number = k.number;
        // The frame stores just the address of this local record, so it has to stay alive until
        // build() returns.
        mm_header_addition_record add{};
        he_init_header(add.header);
        add.addtag = vs(k.tag);
        // Rows without a tag leave the pointer null, so they test the sequence number alone.
        if (!k.tag.empty())
            frame_.previous_header_addition = &add;
        build();
        EXPECT_EQ(values(h_, he_subject), std::vector<std::string>{k.expected});
    }
    // A subject of 1020 characters and a tag: the old text moves into a front overflow node.
    mmc_sbend(&ctx_);
    SetUp_context();
    ctx_->mm_operation_type = mm_operation_passthrough;
    frame_ = LOC_mmc_wtend{};
    frame_.context = ctx_;
    const std::string long_subject(1020, 's');
    message("Subject: " + long_subject + "\r\n");
    mm_header_addition_record add{};
    he_init_header(add.header);
    add.addtag = vs("[list]");
    frame_.previous_header_addition = &add;
    build();
    ASSERT_NE(h_[he_subject], nullptr);
    // Looks at the segments directly because values() would join them and hide where the text was
    // split. Tag and blank take 7 characters, 1027 with the subject, and the 1020 old characters
    // must sit whole in the first overflow node.
    EXPECT_EQ(std::string(h_[he_subject]->ltext.body, static_cast<size_t>(h_[he_subject]->ltext.length)), "[list] ");
    ASSERT_NE(h_[he_subject]->lover, nullptr);
    EXPECT_EQ(std::string(h_[he_subject]->lover->val.body, static_cast<size_t>(h_[he_subject]->lover->val.length)),
              long_subject);
}

// An existing null path <> gives way to a mapped address but stays when there is none. An equal
// address, ignoring case, leaves the field as it was. A different one is added in front of the old
// field. Angle brackets are supplied when the mapped address has none.
TEST_F(InstanceTest, ReturnPath) {
    struct c {
        std::string existing, mapped;
        std::vector<std::string> expected;
    };
    const c cases[] = {
        {"<>", "a@b", {"<a@b>"}},
        {"<>", "", {"<>"}},
        {"<A@B>", "<a@b>", {"<A@B>"}},
        {"", "a@b", {"<a@b>"}},
        {"<x@y>", "a@b", {"<a@b>", "<x@y>"}},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.existing + "/" + k.mapped);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_operation_type = mm_operation_passthrough;
        frame_ = LOC_mmc_wtend{};
        frame_.context = ctx_;
        ctx_->mm_mapped_return_address = vs(k.mapped);
        message(k.existing.empty() ? "Subject: s\r\n" : "Return-path: " + k.existing + "\r\n");
        // The second argument requests the Return-path; no Received field is asked for.
        build(false, true);
        EXPECT_EQ(values(h_, he_return_path), k.expected);
    }
}

TEST_F(InstanceTest, RelayAndPassthroughEnvelopeFields) {
    ctx_->mm_operation_type = mm_operation_relay;
    // The subject carries raw bytes above 127, which a rewriting of the header would be expected
    // to change.
    message("X-Envelope-to: a@b\r\nX-Envelope-from: c@d\r\nSubject: \xe9t\xe9\r\n");
    build();
    EXPECT_EQ(h_[he_x_envelope_to], nullptr);
    EXPECT_EQ(h_[he_x_envelope_from], nullptr);
    EXPECT_EQ(values(h_, he_subject), std::vector<std::string>{"\xe9t\xe9"}) << "relay untweaked: not rewritten";
    ctx_->mm_operation_type = mm_operation_passthrough;
    // Builds again from the same parsed message. That the envelope fields are back shows the relay
    // build removed them from its copy and not from the context's header.
    build();
    EXPECT_NE(h_[he_x_envelope_to], nullptr);
    EXPECT_NE(h_[he_x_envelope_from], nullptr);
}

// Output callback for the header writers. It appends each line as delivered and adds no line end,
// so the comparisons depend on the line ends the writer supplies.
rp_replyval collect_lines(void *context, const bigvstring *line) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

// A relayed or passed-through copy keeps the lines its fields came with for the kept writer
// (the queue file's); a copy of any other operation type is written as the plain writer
// writes it.
TEST_F(InstanceTest, OnlyARelayedOrPassedThroughCopyKeepsTheLinesItsFieldsCameWith) {
    const std::string received = "Received: from localhost (localhost [127.0.0.1])\n"
                                 "\tby osm.test (OpenSMTPD) with ESMTP id 5e1c0a2b;\n"
                                 "\tTue, 29 Dec 2026 09:00:00 +0000 (UTC)\n";
    // The continuation lines are indented unevenly, by one and by two blanks, so folding the field
    // anew would not reproduce them.
    const std::string references = "References: <a1@local.example>\n <a2@local.example>\n  <a3@local.example>\n";
    for (const mm_operation_types op : {mm_operation_relay, mm_operation_passthrough, mm_operation_default}) {
        SCOPED_TRACE(op);
        ctx_->mm_operation_type = op;
        std::string crlf;
        // The message needs CRLF line ends, while the expected strings keep the bare newline that
        // the writers deliver.
        for (char ch : received + references + "Subject: kept\n") crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        message(crlf);
        build();
        std::string kept, plain;
        // Both writers get the same header and the same arguments, so a difference between kept
        // and plain can come only from the kept lines.
        ASSERT_EQ(orve::he_write_kept_header(h_, 80, 20, 0, nullptr, nullptr, &kept, collect_lines), RP_OK);
        ASSERT_EQ(he_write_aligned_header(h_, 80, 20, 0, nullptr, nullptr, &plain, collect_lines), RP_OK);
        if (op == mm_operation_default) {
            EXPECT_EQ(kept, plain);
        } else {
            EXPECT_NE(kept.find(received), std::string::npos) << kept;
            EXPECT_NE(kept.find(references), std::string::npos) << kept;
        }
    }
}

// Gives each part of the stamp its own recognisable value, so an expected string shows which
// setting supplied it: client.example after "from", mx.example after "by", id.example in the id
// and gw.example for recipients without a domain.
class ReceivedTest : public InstanceTest {
  protected:
    void SetUp() override {
        InstanceTest::SetUp();
        // With keep order set no Received field is made at all, so it must be off for these tests.
        ctx_->mm_keep_order = false;
        ctx_->mm_source_system = vs("client.example");
        ctx_->mm_source_protocol = vs("ESMTP");
        ctx_->mm_session_unique_id = vs("0ID1");
        master_->received_domain = vs("mx.example");
        master_->id_domain = vs("id.example");
        master_->received_version = vs("test 1.0");
        chan(TCP).receivedfor = 1;
        chan(TCP).official_hostname = vs("gw.example");
        frame_.current_receivedfor = true;
    }
    // Calls the Received builder directly, without build(), so h_ keeps its fields between calls.
    // The returned text is the stamp including the semicolon and the date.
    std::string received() {
        bigvstring via;
        mmc_build_received(h_, ctx_, false, &frame_, &via);
        return std::string(via.body, static_cast<size_t>(via.length));
    }
};

TEST_F(ReceivedTest, ClausesOneTable) {
    const std::string base = "from client.example by mx.example (test 1.0) with ESMTP id <0ID1@id.example>";
    struct c {
        const char *name;
        std::string to, orig;
        bool from_override;
        std::string expected; // before "; date"
    };
    // A source route is cut down to the final address, and a bare local part gets the channel's
    // host name. The original recipient is mentioned only if it differs from the current one: A@X
    // equals a@x ignoring case, while a+b@x is added with its plus sign encoded as +2B.
    // Parentheses in a return address are escaped so that they cannot end the surrounding comment.
    const c cases[] = {
        {"plain", "", "", false, base},
        {"for", "u@h", "", false, base + " for u@h"},
        {"source route", "@r1,@r2:u@h", "", false, base + " for u@h"},
        {"bare local part", "u", "", false, base + " for u@gw.example"},
        {"orcpt equal", "a@x", "rfc822;A@X", false, base + " for a@x"},
        {"orcpt xtext", "u@h", "rfc822;a+b@x", false, base + " for u@h (ORCPT rfc822;a+2Bb@x)"},
        {"original mail from", "", "", true, base + " (original mail from sender@x.example)"},
        {"comment quoted", "", "", true, base + " (original mail from a\\)\\(b@x)"},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        frame_.current_to = vs(k.to);
        frame_.current_orig_to = vs(k.orig);
        frame_.previous_envelope_from = k.from_override ? node("o@x") : nullptr;
        // The address is chosen by the row's name, so renaming "comment quoted" would change what
        // that row tests.
        ctx_->mm_return_address = vs(std::string(k.name) == "comment quoted" ? "a)(b@x" : "sender@x.example");
        frame_.current_receivedfrom = k.from_override;
        const std::string r = received();
        // Searches from the end because an ORCPT clause such as rfc822;a+2Bb@x has a semicolon of
        // its own. The date after the last one varies from run to run and is cut off.
        const size_t semi = r.rfind(';');
        ASSERT_NE(semi, std::string::npos) << r;
        EXPECT_EQ(r.substr(0, semi), k.expected);
        // The stamp's comments are balanced (quoted pairs taken as they are).
        int depth = 0;
        // Counts open parentheses and skips the character after a backslash inside a comment: in
        // "(original mail from a\)\(b@x)" the depth goes to 1, stays there and returns to 0. A
        // depth below 0 would mean a comment closed before it was opened.
        for (size_t i = 0; i < semi; i++) {
            if (r[i] == '\\' && depth > 0) {
                i++;
                continue;
            }
            depth += r[i] == '(' ? 1 : r[i] == ')' ? -1 : 0;
            ASSERT_GE(depth, 0) << r;
        }
        EXPECT_EQ(depth, 0) << r;
    }
}

TEST_F(ReceivedTest, NoneWithKeepOrderAndOneOfThisHopOnly) {
    // A byte above 127 in the host name must appear as $ and its two hex digits, so \xe9 becomes
    // $E9.
    ctx_->mm_source_system = vs("h\xe9.example");
    received();
    received();
    auto v = values(h_, he_received);
    ASSERT_EQ(v.size(), 1u) << "building again replaces this hop's field";
    EXPECT_EQ(v[0].rfind("from h$E9.example by", 0), 0u) << v[0];
    ctx_->mm_keep_order = true;
    // Clears the field left by the calls above; otherwise the check for a missing Received field
    // would find that one.
    he_dispose_header(h_);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(h_[he_received], nullptr);
}

// Has an independent parser read the date. The source system contains parentheses and a backslash,
// so the semicolon must still be found behind a stamp that needs quoting.
TEST_F(ReceivedTest, StampAndDateReadByPython) {
    ctx_->mm_source_system = vs("a (b) \\c");
    frame_.current_to = vs("u@h");
    const std::string r = received();
    const size_t semi = r.rfind(';');
    ASSERT_NE(semi, std::string::npos);
    // Only the text after the last semicolon reaches the shell, in single quotes, so the
    // characters of the source system play no part in the command. A date Python cannot parse
    // raises an exception, and "True" is then not printed.
    std::string script = std::string("/usr/bin/python3 -c \"import sys,email.utils;"
                                     "d=email.utils.parsedate_to_datetime(sys.argv[1]);print(d.year>2000)\" '") +
                         r.substr(semi + 1) + "'";
    FILE *p = popen(script.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), "True\n") << r;
}

} // namespace
