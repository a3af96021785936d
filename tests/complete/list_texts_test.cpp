// A list's prefix and suffix texts in its members' copies: a message submitted through the
// public calls to an alias whose value carries the texts, or to a directory group with the
// prefix and suffix attributes, reaches the member's queue copy with them around the body (of
// the first text part of a multipart message), as Python's email package reads the copy.
#include "api/header_fixture.h"
#include "support/slapd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test works on one nq_ handle. submit drives it from envelope to enqueue, or the test makes
// the same calls itself, and relay_copies then reads the files that the enqueue left under
// tcp_relay.
class ListTextsTest : public api_test::ApiTest {
  protected:
    void TearDown() override {
        // The handle starts zeroed, so a test that opens no submission skips the abort. One
        // stopped midway, for example by a refused recipient in submit, is aborted here, before
        // the base fixture's own teardown.
        if (nq_.really_is_void != nullptr) QOVAabortMessage(&nq_);
        ApiTest::TearDown();
    }
    // Submits `body` (lines) to `to` with the given header lines; "" on success, else the text.
    std::string submit(const std::string &to, const std::vector<std::string> &header,
                       const std::vector<std::string> &body) {
        const std::string from = "amy@local.example";
        // The calls must run in this order: envelope, recipient, header, body, enqueue. Each
        // failure becomes a returned text, so the caller's comparison with "" prints which step
        // refused.
        if (QOVAstartMessageEnvelope(&nq_, "", 0, from.data(), static_cast<int32_t>(from.size())) != ORVE__OK)
            return "start failed";
        if (QOVAaddRecipient(&nq_, to.data(), static_cast<int32_t>(to.size()), nullptr, 0) != ORVE__OK) {
            char err[300];
            // The length is passed by address. It goes in as 299, one less than the buffer, and
            // afterwards gives the number of bytes taken into the string.
            int32_t len = 299;
            QOVAgetErrorText(&nq_, err, &len);
            return "recipient refused: " + std::string(err, static_cast<size_t>(len));
        }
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
            // pclose gives the script's exit status. A failed read is reported with its output but
            // does not stop the loop, so the remaining copies are still collected.
            EXPECT_EQ(pclose(p), 0) << text;
            out.push_back(text);
        }
        return out;
    }
    QOVA_nq nq_{};
};

TEST_F(ListTextsTest, PrefixAndSuffixSurroundTheMembersBody) {
    // The bar in the prefix becomes a line break in the copy: Hello|World arrives as the two lines
    // Hello and World.
    file("aliases", "list: [prefix_text] Hello|World, [suffix_text] Bye, member@relay.example\n"
                    "plain: other@relay.example\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    ASSERT_EQ(submit("list@local.example", {"Subject: texts", "MIME-Version: 1.0", "Content-Type: text/plain; charset=us-ascii"}, {"the body", "second line"}), "");
    // The bars in this string separate the script's four values. The payload holds two prefix
    // lines, the two submitted lines and one suffix line, and the final 0 is the defect count.
    EXPECT_EQ(relay_copies(), std::vector<std::string>({"texts|text/plain|Hello\nWorld\nthe body\nsecond line\nBye\n|0\n"}));
}

TEST_F(ListTextsTest, MultipartMessageGetsTheTextsInItsFirstTextPart) {
    file("aliases", "list: [prefix_text] Hello, [suffix_text] Bye, member@relay.example\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    // The empty line in each part ends that part's header. The second part is not text, so its
    // line AAEC has to come through with nothing added around it.
    ASSERT_EQ(submit("list@local.example",
                     {"Subject: parts", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"b\""},
                     {"--b", "Content-Type: text/plain; charset=us-ascii", "", "the body", "--b",
                      "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "", "AAEC",
                      "--b--"}),
              "");
    const std::vector<std::string> copies = relay_copies();
    // This must be an ASSERT, because the next check indexes copies[0].
    ASSERT_EQ(copies.size(), 1u);
    // Both texts stand inside the text/plain part, before the attachment. Text placed outside the
    // parts would not show up under that part's label.
    EXPECT_EQ(copies[0], "parts|multipart/mixed|[text/plain]Hello\nthe body\nBye\n[application/octet-stream]AAEC|0\n");
}

TEST_F(ListTextsTest, TextsOfOneListStayOutOfTheNextCopy) {
    file("aliases", "list: [prefix_text] Hello|World, [suffix_text] Bye, member@relay.example\n"
                    "plain: other@relay.example\n");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    // Both recipients in one submission: the list's member and a plain recipient get two
    // copies, and only the member's holds the texts.
    const std::string from = "amy@local.example";
    // The calls are spelled out because submit takes a single recipient, and here two must share
    // one envelope.
    ASSERT_EQ(QOVAstartMessageEnvelope(&nq_, "", 0, from.data(), static_cast<int32_t>(from.size())), ORVE__OK);
    for (const char *to : {"list@local.example", "plain@local.example"})
        ASSERT_EQ(QOVAaddRecipient(&nq_, to, static_cast<int32_t>(std::strlen(to)), nullptr, 0), ORVE__OK) << to;
    ASSERT_EQ(QOVAstartMessageHeader(&nq_), ORVE__OK);
    // The lengths are counted by hand and must follow the literals: "Subject: two" is 12 bytes and
    // "the body" is 8.
    ASSERT_EQ(QOVAwriteLine(&nq_, "Subject: two", 12), ORVE__OK);
    ASSERT_EQ(QOVAstartMessageBody(&nq_), ORVE__OK);
    ASSERT_EQ(QOVAwriteLine(&nq_, "the body", 8), ORVE__OK);
    ASSERT_EQ(QOVAenqueueMessage(&nq_), ORVE__OK);
    std::vector<std::string> copies = relay_copies();
    // The order of the files does not say which recipient comes first. After sorting, the copy
    // with the texts leads, because 'H' is less than 't'.
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, std::vector<std::string>({"two|text/plain|Hello\nWorld\nthe body\nBye\n|0\n",
                                                "two|text/plain|the body\n|0\n"}));
}

// The same texts as a directory group's prefix and suffix attributes, the group found through
// the alias URL of the suite's own slapd.
class DirectoryListTextsTest : public ListTextsTest {
  protected:
    // The server is started once for the whole suite. A failed start leaves ldap null and the
    // reason in why, which SetUp turns into a skip. The domain entry names ou=people,o=orve as its
    // base, and the group lies below it. The double colon marks a base64 value in LDIF.
    static void SetUpTestSuite() {
        ldap = orve_test::slapd_server::start(
            "dn: orveDomainName=local.example,ou=domains,o=orve\nobjectClass: orveDomain\n"
            "orveDomainName: local.example\norveBaseDN: ou=people,o=orve\n\n"
            "dn: cn=dirlist,ou=people,o=orve\nobjectClass: orveGroup\ncn: dirlist\nmail: dirlist@local.example\n"
            "mailDeferProcessing: no\nrfc822MailMember: member@relay.example\nmgrpMsgPrefixText:: SGVsbG8KV29ybGQ=\n"
            "mgrpMsgSuffixText: Bye\n\n",
            &why);
    }
    static void TearDownTestSuite() { ldap.reset(); }
    void SetUp() override {
        ListTextsTest::SetUp();
        // A host where slapd cannot start skips the test instead of failing it. The base SetUp has
        // run by then, so the inherited TearDown has its counterpart.
        if (!ldap) GTEST_SKIP() << why;
        file("option.dat", "QUEUE_CACHE_MODE=1\nLDAP_HOST=127.0.0.1\nLDAP_PORT=" + std::to_string(ldap->port()) +
                               "\nLDAP_USERNAME=" + orve_test::slapd_server::admin_dn +
                               "\nLDAP_PASSWORD=" + orve_test::slapd_server::admin_password +
                               "\nLDAP_DOMAIN_ROOT=" + orve_test::slapd_server::domain_root +
                               "\nLDAP_GROUP_OBJECT_CLASSES=orveGroup\nALIAS_DOMAINS=3"
                               "\nALIAS_URL0=ldap:///ou=people,o=orve?*?sub?(mail=$A)\n");
    }
    static std::unique_ptr<orve_test::slapd_server> ldap;
    static std::string why;
};
std::unique_ptr<orve_test::slapd_server> DirectoryListTextsTest::ldap;
std::string DirectoryListTextsTest::why;

TEST_F(DirectoryListTextsTest, GroupAttributesSurroundTheMembersBody) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    ASSERT_EQ(submit("dirlist@local.example", {"Subject: dir"}, {"the body"}), "");
    // The result has the same form as for the alias list: prefix lines, body, suffix line. The
    // directory route must not differ from the alias route.
    EXPECT_EQ(relay_copies(), std::vector<std::string>({"dir|text/plain|Hello\nWorld\nthe body\nBye\n|0\n"}));
}

} // namespace
