// The client's recipient states and the judging of RCPT replies.
#include "client_fixture.h"

#include "core/lists.h"
#include "log/logentry.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace smtp_test;

namespace {

// Checks how the client files recipients as unchecked, good, bad or ugly, the last being those to
// try again later. A test sets up a recipient as the queue reader would, enters it in a list,
// scripts the server's replies and calls check_address, which judges the oldest unchecked
// recipient by the next reply. Address and original address lists run in parallel and must move
// together. Their index fields carry extra data: the log entry or status value with the address,
// the NOTARY flags with the original address, and the length of the fixed text with a reason.
class ClientRecipientsTest : public ClientFrameTest {
  protected:
    void SetUp() override {
        ClientFrameTest::SetUp();
        q_ = ctx_->smtp_quc_context;
        ASSERT_NE(q_, nullptr);
        // This name opens every diagnostic built from a reply, as in "dns;mx.x.test smtp;250 2.1.5
        // ok".
        q_->qu_remote_mta = vs("dns;mx.x.test");
        entries_ = {};
    }
    void TearDown() override {
        if (q_ != nullptr) {
            // The log entries are members of the fixture and not queue allocations, so the queue
            // context has to let go of them before the base class takes it down.
            q_->qu_log_entries = nullptr;
            dispose_vstringl_list(&q_->qu_log_vstrings);
        }
        ClientFrameTest::TearDown();
    }
    // The queue reader's state after reading recipient n: its address, original address,
    // NOTARY flags and pending log entry.
    void read_recipient(int n, const std::string &adr, int32_t flags) {
        // Entry 0 serves as the head whose last pointer names the pending entry, so recipients are
        // numbered from 1 and at most 7 fit in the array.
        entries_[0].last = &entries_[n];
        q_->qu_log_entries = &entries_[0];
        q_->qu_delivery_receipts = flags;
        frame_->to_address = vs(adr);
        frame_->orig_to_address = vs("rfc822;" + adr);
    }
    // The diagnostic is held as a segmented string, so it is copied into a vstring before it can
    // be compared.
    std::string diag(int n) {
        vstring v{};
        segcopystring(&v, &entries_[n].diag);
        return text(v);
    }
    // Values are returned from head to tail, so comparisons with this result also check the order
    // of the list.
    static std::vector<std::string> vals(const vstringl *l) {
        std::vector<std::string> out;
        for (; l != nullptr; l = l->link) out.push_back(text(l->val));
        return out;
    }
    // The index field has pointer type but often holds a plain number, which this cast recovers.
    static intptr_t idx(const vstringl *l) { return reinterpret_cast<intptr_t>(l->index); }

    qu_context *q_ = nullptr;
    std::array<log_entry_type, 8> entries_{};
};

TEST_F(ClientRecipientsTest, PipelinedRepliesSortRecipients) {
    for (int32_t notify : {4, 0}) {
        SCOPED_TRACE(notify);
        // The frame is used again after its release, so each pass starts with empty lists; why is
        // cleared separately because the text of ugly recipients is appended to it.
        smtpc_frame_release(frame_.get());
        frame_->why.length = 0;
        entries_ = {};
        ctx_->smtp_enhanced_codes = 1;
        read_recipient(1, "a@x.test", 4);
        start_unchecked_address(frame_.get());
        read_recipient(2, "b@x.test", notify);
        start_unchecked_address(frame_.get());
        read_recipient(3, "c@x.test", 16);
        start_unchecked_address(frame_.get());
        EXPECT_EQ(frame_->good_address_count, 0);
        // All three replies arrive in one packet, so those not yet judged must survive in the read
        // buffer between calls. They are matched to recipients by order alone.
        script({"250 2.1.5 ok\r\n550 5.1.1 No such user\r\n451 4.3.0 Try later\r\n"});
        for (int i = 0; i < 3; ++i) EXPECT_EQ(check_address(frame_.get(), true, false), 1);
        EXPECT_EQ(frame_->unchecked_addresses, nullptr);
        // The tail pointer must be cleared along with the head, or the next unchecked recipient
        // would be linked to a node that has moved to another list.
        EXPECT_EQ(frame_->unchecked_last, nullptr);

        EXPECT_EQ(vals(frame_->good_addresses), std::vector<std::string>{"a@x.test"});
        EXPECT_EQ(frame_->good_address_count, 1);
        EXPECT_EQ(idx(frame_->good_orig_addresses), 4);
        EXPECT_EQ(frame_->good_addresses->index, &entries_[1]);
        EXPECT_EQ(diag(1), "dns;mx.x.test smtp;250 2.1.5 ok");

        EXPECT_EQ(vals(frame_->bad_addresses), std::vector<std::string>{"b@x.test"});
        // The status 5.1.1 is packed as 5 * 1000000 + 1 * 1000 + 1.
        EXPECT_EQ(idx(frame_->bad_addresses), 5001001);
        EXPECT_EQ(idx(frame_->bad_orig_addresses), notify);
        // Flag 4 asks for a failure notice, which gives action R; without it the refused recipient
        // is logged with K.
        EXPECT_EQ(entries_[2].action, notify == 4 ? 'R' : 'K');
        EXPECT_EQ(diag(2), "dns;mx.x.test smtp;550 5.1.1 No such user");
        EXPECT_EQ(vals(frame_->bad_reasons),
                  std::vector<std::string>{"Remote SMTP server has rejected addresssmtp;550 5.1.1 No such user"});
        // 39 is the length of "Remote SMTP server has rejected address", so a reader of the reason
        // can separate the fixed text from the server's reply.
        EXPECT_EQ(idx(frame_->bad_reasons), 39);

        EXPECT_EQ(vals(frame_->ugly_addresses), std::vector<std::string>{"c@x.test"});
        EXPECT_EQ(idx(frame_->ugly_orig_addresses), 16);
        EXPECT_EQ(entries_[3].action, 'Z');
        const std::string why = text(frame_->why);
        const std::string tail = "c@x.test: smtp;451 4.3.0 Try later\n";
        // The size is checked first because the subtraction below would wrap around on a shorter
        // text.
        ASSERT_GE(why.size(), tail.size());
        EXPECT_EQ(why.substr(why.size() - tail.size()), tail);
    }
}

TEST_F(ClientRecipientsTest, QuotaRepliesArePermanentOnlyWhenListed) {
    ctx_->smtp_enhanced_codes = 1;
    // Entries are set between bars and matched without regard to case, so the first reply hits the
    // list. The second is also a 552 but is not listed, and its recipient is kept for another try.
    ctx_->smtp_552_permanent_error = vs("|5.2.2 Quota exceeded|");
    read_recipient(1, "a@x.test", 0);
    start_unchecked_address(frame_.get());
    read_recipient(2, "b@x.test", 0);
    start_unchecked_address(frame_.get());
    script({"552 5.2.2 QUOTA EXCEEDED\r\n552 5.3.4 Too big\r\n"});
    EXPECT_EQ(check_address(frame_.get(), true, false), 1);
    EXPECT_EQ(check_address(frame_.get(), true, false), 1);
    EXPECT_EQ(vals(frame_->bad_addresses), std::vector<std::string>{"a@x.test"});
    EXPECT_EQ(idx(frame_->bad_addresses), 5002002);
    EXPECT_EQ(vals(frame_->ugly_addresses), std::vector<std::string>{"b@x.test"});
}

TEST_F(ClientRecipientsTest, NotaryRetryLeavesTheRecipientUnchecked) {
    read_recipient(1, "a@x.test", 4);
    start_unchecked_address(frame_.get());
    script({"501 5.5.4 Bad ORCPT\r\n", "250 ok\r\n"});
    // With the last argument true, a 501 makes check_address return 0 and leave the recipient in
    // place, so the caller can send RCPT again. The second call passes false and takes the next
    // reply as the verdict.
    EXPECT_EQ(check_address(frame_.get(), true, true), 0);
    EXPECT_EQ(vals(frame_->unchecked_addresses), std::vector<std::string>{"a@x.test"});
    EXPECT_EQ(frame_->bad_addresses, nullptr);
    EXPECT_EQ(check_address(frame_.get(), true, false), 1);
    EXPECT_EQ(vals(frame_->good_addresses), std::vector<std::string>{"a@x.test"});
}

TEST_F(ClientRecipientsTest, UnreadableOrEmptyReplyDefers) {
    read_recipient(1, "a@x.test", 0);
    start_unchecked_address(frame_.get());
    q_->qu_log_entries = nullptr; // the deferral ends the queue reader's entries
    script({});
    // With no packet to read, the client leaves by throwing an abort exit, and the error text is
    // picked up from the context's reply.
    EXPECT_TRUE(aborted([&] { check_address(frame_.get(), true, false); }));
    EXPECT_NE(text(reply().rp_line).find("; response to RCPT TO command expected"), std::string::npos);
    script({"\r\n"});
    // A line that is empty before its CRLF is a different failure from a missing reply: it was
    // read, but has no status code to judge.
    EXPECT_TRUE(aborted([&] { check_address(frame_.get(), true, false); }));
    EXPECT_EQ(frame_->errorcode, 201);
    EXPECT_EQ(text(reply().rp_line), "Zero length SMTP status line");
    // Still unchecked: nothing was judged.
    EXPECT_EQ(vals(frame_->unchecked_addresses), std::vector<std::string>{"a@x.test"});
}

TEST_F(ClientRecipientsTest, BatchModeMakesGoodWithoutReading) {
    frame_->batch_mode = 1;
    read_recipient(1, "a@x.test", 0);
    start_unchecked_address(frame_.get());
    EXPECT_EQ(check_address(frame_.get(), true, false), 1);
    EXPECT_EQ(vals(frame_->good_addresses), std::vector<std::string>{"a@x.test"});
    // No script is given, and the empty list of reads proves that the recipient became good
    // without waiting for a server.
    EXPECT_TRUE(io_.read_types.empty());
}

TEST_F(ClientRecipientsTest, UncheckedToBadDecodesTheStatus) {
    struct row {
        const char *code;
        // An empty or malformed code falls back to 5.0.0. The parts are decimal numbers and not
        // single digits, so 5.1.10 becomes 5001010.
        intptr_t value;
    } rows[] = {{"4.2.2", 4002002}, {"", 5000000}, {"x.y", 5000000}, {"5.1.10", 5001010}};
    int n = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        read_recipient(n++, "a@x.test", 0);
        start_unchecked_address(frame_.get());
        const vstring accum = vs("smtp;452 full"), code = vs(r.code);
        unchecked_to_bad(frame_.get(), "Refused: ", 9, &accum, &code);
        // New bad recipients go to the front of the list, so the head is the one from this pass.
        EXPECT_EQ(idx(frame_->bad_addresses), r.value);
        EXPECT_EQ(text(frame_->bad_reasons->val), "Refused: smtp;452 full");
        EXPECT_EQ(idx(frame_->bad_reasons), 9);
    }
    // Empty unchecked list: nothing happens.
    const vstring accum = vs("x"), code = vs("");
    unchecked_to_bad(frame_.get(), "r", 1, &accum, &code);
    unchecked_to_ugly(frame_.get(), &accum);
    unchecked_to_good(frame_.get(), &accum);
    // The count is still the four from the loop, so the calls on an empty unchecked list added
    // nothing.
    EXPECT_EQ(vals(frame_->bad_addresses).size(), 4u);
}

TEST_F(ClientRecipientsTest, BadAddressReasonAndDiagnostic) {
    read_recipient(1, "a@x.test", 4);
    bigvstring why{};
    // The tab and the newline each turn into a bar in the diagnostic, which keeps it on one line.
    biginitstrings(&why, "host\tdown\n");
    start_bad_address(frame_.get(), &why, 5004004, "Invalid host %s", "x.test");
    EXPECT_EQ(entries_[1].action, 'R');
    EXPECT_EQ(diag(1), "Invalid host x.test (host|down|)");
    EXPECT_EQ(idx(frame_->bad_addresses), 5004004);
    // 19 is the length of "Invalid host x.test"; the bracketed detail is not counted.
    EXPECT_EQ(idx(frame_->bad_reasons), 19);

    read_recipient(2, "b@x.test", 0);
    // The reason alone fills 256 characters, so the diagnostic is cut to 255 of them and the
    // closing bracket takes the last place.
    const std::string long_reason(256, 'r');
    start_bad_address(frame_.get(), &why, 5000000, "%s", long_reason.c_str());
    EXPECT_EQ(entries_[2].action, 'K');
    const std::string d = diag(2);
    EXPECT_EQ(d.size(), 256u);
    EXPECT_EQ(d.substr(0, 255), std::string(255, 'r'));
    EXPECT_EQ(d.back(), ')');

    read_recipient(3, "c@x.test", 0);
    bigvstring none{};
    // A null format together with an empty detail is allowed and gives an empty reason, but the
    // recipient is still listed as bad.
    start_bad_address(frame_.get(), &none, 5000000, nullptr);
    EXPECT_EQ(text(frame_->bad_reasons->val), "");
    EXPECT_EQ(vals(frame_->bad_addresses), (std::vector<std::string>{"c@x.test", "b@x.test", "a@x.test"}));
}

TEST_F(ClientRecipientsTest, GoodToUglyReverses) {
    for (int i = 1; i <= 3; ++i) {
        read_recipient(i, std::string(1, static_cast<char>('a' + i - 1)) + "@x.test", i);
        start_good_address(frame_.get());
    }
    EXPECT_EQ(frame_->good_address_count, 3);
    good_to_ugly(frame_.get());
    EXPECT_EQ(frame_->good_address_count, 0);
    EXPECT_EQ(frame_->good_addresses, nullptr);
    EXPECT_EQ(frame_->good_last, nullptr);
    // Recipients are taken from the front of the good list and put at the front of the ugly one,
    // so a, b, c comes out as c, b, a. The flag value 3 at the head shows that the original
    // addresses were reversed in step.
    EXPECT_EQ(vals(frame_->ugly_addresses), (std::vector<std::string>{"c@x.test", "b@x.test", "a@x.test"}));
    EXPECT_EQ(idx(frame_->ugly_orig_addresses), 3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(entries_[i].action, 'Z');
    // The good list works again after the move.
    read_recipient(4, "d@x.test", 0);
    // Adding after the move tests the cleared good_last: a stale tail would attach d to a node now
    // in the ugly list.
    start_good_address(frame_.get());
    EXPECT_EQ(vals(frame_->good_addresses), std::vector<std::string>{"d@x.test"});
}

} // namespace

#include "config/hostline.h"
#include "core/blanks.h"

#include <random>

namespace {

// The enhanced-code reading of reply lines and the status value of refused recipients against
// a plain reference of the same rules: every line squeezed by compress_blanks, the code up to
// the first blank after the fifth character, the value by mm_status_string_to_value (else
// 5.0.0). Random lines of blanks, tabs, digits, dots and letters, most of them compact.
TEST_F(ClientRecipientsTest, ReplyLinesAndStatusValuesAgreeWithTheReference) {
    ctx_->smtp_enhanced_codes = 1;
    // The fixed seed makes every run use the same lines, so a failure can be repeated.
    std::mt19937 rng(77);
    const std::string alphabet = "  \t5.1.2.34.0999abcdefghxyz";
    const std::string compact = "5.1.2.34.0999abcxyz";
    for (int round = 0; round < 3000; ++round) {
        // Two rounds in three use the alphabet without blanks and put in single spaces themselves,
        // giving lines that squeezing has little or nothing to change in.
        const bool tidy = round % 3 != 0;
        const std::string &chars = tidy ? compact : alphabet;
        std::string rest;
        const int len = static_cast<int>(rng() % 70);
        for (int i = 0; i < len; ++i) {
            // Compact lines: single blanks between words.
            if (tidy && i > 0 && i + 1 < len && rng() % 5 == 0 && rest.back() != ' ')
                rest += ' ';
            else
                rest += chars[rng() % chars.size()];
        }
        const std::string line = "550 " + rest;
        SCOPED_TRACE(line);
        vstring in = vs(line), squeezed{};
        compress_blanks(&in, &squeezed);
        const std::string ref = text(squeezed);
        std::string code;
        // Below five characters there is nothing after "550 ", so the code stays empty. For "550
        // 5.1.2 ab" the blank is found at index 9 and the code is the five characters from index
        // 4.
        if (ref.size() >= 5) {
            const size_t blank = ref.find(' ', 4);
            code = ref.substr(4, blank == std::string::npos ? std::string::npos : blank - 4);
        }
        // This default stands when the code is empty or cannot be parsed. The remainders by 1000
        // keep one part from spilling into the next and the sum within 32 bits.
        int32_t ref_value = 5000000;
        mm_status_value v{};
        vstring cv = vs(code);
        if (!code.empty() && mm_status_string_to_value(&v, &cv))
            ref_value = (v.class_ % 1000) * 1000000 + (v.subject % 1000) * 1000 + v.detail % 1000;

        read_recipient(1, "a@x.test", 0);
        start_unchecked_address(frame_.get());
        // The same line is scripted twice, because smtpc_read_reply consumes it without judging
        // the recipient and check_address then needs a reply of its own.
        script({line + "\r\n"});
        vstring got_line{}, collected{}, status{};
        ASSERT_EQ(smtpc_read_reply(frame_.get(), 10, "smtp;", true, &got_line, &collected, &status), SMTP_OK);
        EXPECT_EQ(text(got_line), ref);
        EXPECT_EQ(text(status), code);
        script({line + "\r\n"});
        check_address(frame_.get(), true, false);
        ASSERT_NE(frame_->bad_addresses, nullptr);
        EXPECT_EQ(idx(frame_->bad_addresses), ref_value);
        // Releasing the lists in every round keeps them from growing and makes sure the next
        // status is read from a new entry.
        smtpc_frame_release(frame_.get());
    }
}

} // namespace
