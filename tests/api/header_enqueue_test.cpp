// Header arrays and header objects written into a message being enqueued, and a dequeued
// message copied whole into a new one.
#include "api/headers.h"
#include "header_fixture.h"
#include "syntax/header_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using api_test::files_in;
using api_test::HeaderRoadTest;
using api_test::text;

// Each test drives one message handle in a fixed order: start() opens the envelope and stops in
// the header, the test writes its fields, finish() adds a body line and enqueues, and
// take_header() reads the result back from the queue directory. The same handle serves for a
// second message once the first is enqueued. The ASSERTs inside these helpers leave only the
// helper, so a test goes on after one fails.
class HeaderEnqueueTest : public HeaderRoadTest {
  protected:
    // A test may leave its message unfinished, by design or after a failed ASSERT, so an open one
    // is aborted before the base class ends the dequeue.
    void TearDown() override {
        if (nq_.really_is_void != nullptr) QOVAabortMessage(&nq_);
        HeaderRoadTest::TearDown();
    }
    void start(const std::string &to = "bob@relay.example") {
        ASSERT_EQ(QOVAstartMessageEnvelope(&nq_, "", 0, "amy@local.example", 17), ORVE__OK);
        ASSERT_EQ(QOVAaddRecipient(&nq_, to.data(), static_cast<int32_t>(to.size()), nullptr, 0),
                  ORVE__OK);
        ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    }
    void finish(const std::string &body = "the body") {
        ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
        ASSERT_EQ(QOVAwriteLine(&nq_, body.data(), static_cast<int32_t>(body.size())), ORVE__OK);
        ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK) << text(mm_global_reply.rp_line);
    }
    // The header lines of the only queue file of tcp_relay (CR LF removed), which is removed.
    std::vector<std::string> take_header() {
        const std::vector<std::string> f = files_in(relay());
        EXPECT_EQ(f.size(), 1u);
        // ASSERT cannot be used in a function that returns a value, so this return keeps f[0] from
        // being read when the count is wrong.
        if (f.size() != 1) return {};
        const std::string path = relay() + "/" + f[0];
        const std::string content = orve_test::read_file(path);
        // Removing the file lets a test enqueue again and still find exactly one file on its next
        // call.
        std::remove(path.c_str());
        std::vector<std::string> out;
        // The header starts on the line after the boundary line, which begins with these two
        // bytes, and runs to the first empty line.
        size_t at = content.find("\x01\x02");
        at = content.find('\n', at) + 1;
        while (at < content.size()) {
            size_t end = content.find('\n', at);
            std::string l = content.substr(at, end - at);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l.empty()) break;
            out.push_back(l);
            at = end + 1;
        }
        return out;
    }
    std::string relay() const { return queue_ + "/tcp_relay"; }
    QOVA_nq nq_{};
};

// Fields with their continuation lines, leaving out those each enqueue makes anew.
std::vector<std::string> stable_fields(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    bool keep = false;
    for (const std::string &l : lines) {
        if (l[0] == ' ' || l[0] == '\t') {
            // The line break stays in the joined text, so comparing two results also compares
            // where each field was folded.
            if (keep) out.back() += "\n" + l;
            continue;
        }
        const std::string label = l.substr(0, l.find(':') + 1);
        keep = label != "Received:" && label != "Message-id:" && label != "Date:";
        if (keep) out.push_back(l);
    }
    return out;
}

// Words of growing length, each led by a space, give the folding places to break. The loop stops
// at 1506 characters, after " note201", and the cut to 1500 leaves " n" of that last word.
std::string comments_value() {
    std::string v;
    for (int i = 0; v.size() < 1500; ++i) v += " note" + std::to_string(i);
    return v.substr(0, 1500);
}

// The array and the object are filled in opposite orders, so equal output shows that the order of
// adding does not matter.
TEST_F(HeaderEnqueueTest, ArrayAndObjectLandAsTheSameFoldedHeader) {
    const std::string comments = comments_value();
    const int32_t comments_type = he_line_type_to_api[he_comments];
    QOVA_hdr *h = nullptr;
    ASSERT_EQ(QOVAaddHeaderLine(&h, 153, " bob@relay.example", 18), ORVE__OK);
    ASSERT_EQ(QOVAaddHeaderLine(&h, comments_type, comments.data(), 1500), ORVE__OK);
    ASSERT_EQ(QOVAaddHeaderLine(&h, 151, " greetings", 10), ORVE__OK);
    ASSERT_EQ(QOVAaddHeaderLine(&h, 63, " amy@local.example", 18), ORVE__OK);
    start();
    ASSERT_EQ(QOVAwriteHeader(&nq_, h), ORVE__OK);
    finish();
    const std::vector<std::string> from_array = take_header();

    QOVA_header_object o = nullptr;
    ASSERT_EQ(QOVAheaderAddLine(&o, 63, "amy@local.example", 17, 0), ORVE__OK);
    ASSERT_EQ(QOVAheaderAddLine(&o, 151, "greetings", 9, 0), ORVE__OK);
    // The array values carry their own leading space and the object values do not, so the first
    // character is skipped here and the length drops to 1499.
    ASSERT_EQ(QOVAheaderAddLine(&o, comments_type, comments.data() + 1, 1499, 0), ORVE__OK);
    ASSERT_EQ(QOVAheaderAddLine(&o, 153, "bob@relay.example", 17, 0), ORVE__OK);
    start();
    ASSERT_EQ(QOVAheaderWrite(&nq_, o), ORVE__OK);
    finish();
    const std::vector<std::string> from_object = take_header();
    QOVAdisposeHeader(&h);
    QOVAheaderDispose(o);

    const std::vector<std::string> fields = stable_fields(from_array);
    EXPECT_EQ(fields, stable_fields(from_object));
    // In canonical order, each field once, the long one folded at 80.
    const std::vector<std::pair<std::string, he_line_types>> wanted = {
        {"From:", he_from}, {"Subject:", he_subject}, {"To:", he_to}, {"Comments:", he_comments}};
    // The expected order is taken from the library's own output table, so a change to that table
    // needs no change here.
    auto rank = [](he_line_types t) {
        return std::find(he_output_order, he_output_order + HE_TYPE_COUNT, t) - he_output_order;
    };
    std::vector<std::pair<std::string, he_line_types>> expected = wanted;
    std::sort(expected.begin(), expected.end(),
              [&](const auto &a, const auto &b) { return rank(a.second) < rank(b.second); });
    std::vector<std::string> expected_order, actual_order;
    for (const auto &e : expected) expected_order.push_back(e.first);
    // A field written twice would put its label into actual_order twice and fail the comparison;
    // folded lines are part of their field's string and are not counted.
    for (const std::string &f : fields)
        for (const auto &w : wanted)
            if (f.rfind(w.first, 0) == 0) actual_order.push_back(w.first);
    EXPECT_EQ(actual_order, expected_order);
    int comment_lines = 0;
    for (const std::string &l : from_array) {
        EXPECT_LE(l.size(), 80u) << l;
        comment_lines += l.find("note") != std::string::npos ? 1 : 0;
    }
    // Eighteen lines of at most 80 characters hold 1440, so 1500 need at least 19.
    EXPECT_GE(comment_lines, 19) << "1500 characters folded at 80";
}

// A null array or object counts as an empty one: the calls succeed and the message can still be
// finished.
TEST_F(HeaderEnqueueTest, NullArrayOrObjectWritesNothing) {
    start();
    EXPECT_EQ(QOVAwriteHeader(&nq_, nullptr), ORVE__OK);
    EXPECT_EQ(QOVA_write_header(&nq_, nullptr), ORVE__OK);
    EXPECT_EQ(QOVAheaderWrite(&nq_, nullptr), ORVE__OK);
    finish();
    for (const std::string &l : take_header()) EXPECT_EQ(l.find("Comments:"), std::string::npos);
}

TEST_F(HeaderEnqueueTest, CopiedMessageDequeuesByteForByte) {
    start();
    ASSERT_EQ(QOVAwriteSubject(&nq_, "original", 8), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    // An empty line and a line starting with a dot are included because a line-by-line copy could
    // easily alter them.
    for (const char *l : {"first line", "", ".dot line", "last line"})
        ASSERT_EQ(QOVAwriteLine(&nq_, l, static_cast<int32_t>(std::strlen(l))), ORVE__OK);
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK);
    ASSERT_EQ(open_next(), ORVE__OK);
    const std::vector<std::string> original = lines();
    // lines() has read the message to its end, so it is rewound for the copy to start at its first
    // header line.
    ASSERT_EQ(QOVArewindMessage(&dq_), ORVE__OK);

    ASSERT_EQ(QOVAstartMessageEnvelope(&nq_, "", 0, "amy@local.example", 17), ORVE__OK);
    ASSERT_EQ(QOVAaddRecipient(&nq_, "cy@relay.example", 16, nullptr, 0), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    // The copy supplies both header and body, so no QOVAstartMessageBody call comes before the
    // enqueue.
    ASSERT_EQ(QOVAcopyMessage(&dq_, &nq_), ORVE__OK);
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK) << text(mm_global_reply.rp_line);
    // The original is settled only after the copy is safely enqueued. Ending the dequeue then
    // makes open_next() start a new one.
    ASSERT_EQ(QOVArecipientDisposition(&dq_, 0, 2, "bob@relay.example", 17, "bob@relay.example", 17,
                                       nullptr, 0),
              ORVE__OK);
    end_message();
    end_dequeue();
    ASSERT_EQ(open_next(), ORVE__OK) << "a new walk finds the copy";
    // The copy passed this MTA once more: one Received field of the new hop (with its folded
    // lines) leads it, and the rest is the original byte for byte.
    std::vector<std::string> copy = lines();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy[0].rfind("Received: from ", 0), 0u) << copy[0];
    std::string hop = copy[0];
    copy.erase(copy.begin());
    while (!copy.empty() && !copy[0].empty() && copy[0][0] == ' ') {
        hop += copy[0];
        copy.erase(copy.begin());
    }
    // The recipient may stand on any folded line of the field, so the joined text is searched.
    EXPECT_NE(hop.find("for cy@relay.example"), std::string::npos) << hop;
    EXPECT_EQ(copy, original);
}

// Each call gets one bad handle beside a good one, so the error can only come from the bad one.
TEST_F(HeaderEnqueueTest, CopyNeedsBothHandles) {
    start();
    QOVA_dq none{};
    EXPECT_EQ(QOVAcopyMessage(&none, &nq_), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVAcopyMessage(nullptr, &nq_), ORVE__BADCONTEXT);
    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    ASSERT_EQ(QOVAdequeueInitialize(&dq_), ORVE__OK);
    QOVA_nq no_message{};
    EXPECT_EQ(QOVAcopyMessage(&dq_, &no_message), ORVE__BADCONTEXT);
    EXPECT_EQ(QOVA_copy_message(&dq_, nullptr), ORVE__BADCONTEXT);
    QOVA_hdr *h = nullptr;
    ASSERT_EQ(QOVAaddHeaderLine(&h, 151, " s", 2), ORVE__OK);
    EXPECT_EQ(QOVAwriteHeader(&no_message, h), ORVE__BADCONTEXT);
    // A null object is accepted with an open message, but not without a message handle.
    EXPECT_EQ(QOVAheaderWrite(nullptr, nullptr), ORVE__BADCONTEXT);
    // The refused write did not take the array over, so the test still disposes of it.
    QOVAdisposeHeader(&h);
}

} // namespace
