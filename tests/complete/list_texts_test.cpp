// A list's prefix and suffix texts in its members' copies: a message submitted through the
// public calls to an alias whose value carries the texts reaches the member's queue copy with
// them around the body, as Python's email package reads the copy.
#include "api/header_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class ListTextsTest : public api_test::ApiTest {
  protected:
    void TearDown() override {
        if (nq_.really_is_void != nullptr) QOVAabortMessage(&nq_);
        ApiTest::TearDown();
    }
    // Submits `body` (lines) to `to` with the given header lines; "" on success, else the text.
    std::string submit(const std::string &to, const std::vector<std::string> &header,
                       const std::vector<std::string> &body) {
        const std::string from = "amy@local.example";
        if (QOVAstartMessageEnvelope(&nq_, "", 0, from.data(), static_cast<int32_t>(from.size())) != ORVE__OK)
            return "start failed";
        if (QOVAaddRecipient(&nq_, to.data(), static_cast<int32_t>(to.size()), nullptr, 0) != ORVE__OK)
            return "recipient refused";
        if (QOVAstartMessageHeader(&nq_) != ORVE__OK) return "header failed";
        for (const std::string &h : header)
            if (QOVAwriteLine(&nq_, h.data(), static_cast<int32_t>(h.size())) != ORVE__OK) return "header line";
        if (QOVAstartMessageBody(&nq_) != ORVE__OK) return "body failed";
        for (const std::string &l : body)
            if (QOVAwriteLine(&nq_, l.data(), static_cast<int32_t>(l.size())) != ORVE__OK) return "body line";
        if (QOVAenqueueMessage(&nq_) != ORVE__OK) {
            char err[300];
            int32_t len = 299;
            QOVAgetErrorText(&nq_, err, &len);
            return std::string(err, static_cast<size_t>(len));
        }
        return "";
    }
    // Subject, content type, payload and defect count of each copy of the relay channel.
    std::vector<std::string> relay_copies() {
        std::vector<std::string> out;
        for (const std::string &name : api_test::files_in(queue_ + "/tcp_relay")) {
            const std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR +
                                    "/tests/complete/read_copy.py " + queue_ + "/tcp_relay/" + name;
            FILE *p = popen(cmd.c_str(), "r");
            std::string text;
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
            EXPECT_EQ(pclose(p), 0) << text;
            out.push_back(text);
        }
        return out;
    }
    QOVA_nq nq_{};
};

TEST_F(ListTextsTest, PrefixAndSuffixSurroundTheMembersBody) {
    file("aliases", "list: [prefix_text] Hello|World, [suffix_text] Bye, member@relay.example\n"
                    "plain: other@relay.example\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    ASSERT_EQ(submit("list@local.example", {"Subject: texts", "MIME-Version: 1.0", "Content-Type: text/plain; charset=us-ascii"}, {"the body", "second line"}), "");
    EXPECT_EQ(relay_copies(), std::vector<std::string>({"texts|text/plain|Hello\nWorld\nthe body\nsecond line\nBye\n|0\n"}));
}

TEST_F(ListTextsTest, MultipartMessageGetsTheTextsInItsFirstTextPart) {
    file("aliases", "list: [prefix_text] Hello, [suffix_text] Bye, member@relay.example\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    ASSERT_EQ(submit("list@local.example",
                     {"Subject: parts", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"b\""},
                     {"--b", "Content-Type: text/plain; charset=us-ascii", "", "the body", "--b",
                      "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "", "AAEC",
                      "--b--"}),
              "");
    const std::vector<std::string> copies = relay_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], "parts|multipart/mixed|[text/plain]Hello\nthe body\nBye\n[application/octet-stream]AAEC\n|0\n");
}

TEST_F(ListTextsTest, TextsOfOneListStayOutOfTheNextCopy) {
    file("aliases", "list: [prefix_text] Hello|World, [suffix_text] Bye, member@relay.example\n"
                    "plain: other@relay.example\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    // Both recipients in one submission: the list's member and a plain recipient get two
    // copies, and only the member's holds the texts.
    const std::string from = "amy@local.example";
    ASSERT_EQ(QOVAstartMessageEnvelope(&nq_, "", 0, from.data(), static_cast<int32_t>(from.size())), ORVE__OK);
    for (const char *to : {"list@local.example", "plain@local.example"})
        ASSERT_EQ(QOVAaddRecipient(&nq_, to, static_cast<int32_t>(std::strlen(to)), nullptr, 0), ORVE__OK) << to;
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "Subject: two", 12), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK);
    std::vector<std::string> copies = relay_copies();
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, std::vector<std::string>({"two|text/plain|Hello\nWorld\nthe body\nBye\n|0\n",
                                                "two|text/plain|the body\n|0\n"}));
}

} // namespace
