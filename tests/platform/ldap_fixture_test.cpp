// The suite's private slapd: the test directory answers, and the server restarts in place.
#include "support/peer_process.h"
#include "support/slapd_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using orve_test::slapd_server;

class SlapdFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ldap = slapd_server::start("dn: uid=extra,ou=people,o=orve\nobjectClass: inetOrgPerson\n"
                                   "uid: extra\ncn: Extra\nsn: Extra\nmail: extra@example.com\n",
                                   &why);
    }
    static void TearDownTestSuite() { ldap.reset(); }
    void SetUp() override {
        if (!ldap) GTEST_SKIP() << why;
    }
    static std::unique_ptr<slapd_server> ldap;
    static std::string why;
};
std::unique_ptr<slapd_server> SlapdFixture::ldap;
std::string SlapdFixture::why;

TEST_F(SlapdFixture, LoadsTheDirectoryAndRestarts) {
    std::string out;
    ASSERT_EQ(ldap->search({"-b", slapd_server::domain_root, "(orveDomainName=alias.example.net)",
                            "orveCanonicalName"},
                           &out),
              0);
    EXPECT_NE(out.find("orveCanonicalName: example.com"), std::string::npos) << out;
    ASSERT_EQ(ldap->search_url("ldap:///ou=people,o=orve?uid?sub?(mail=extra@example.com)", &out), 0);
    EXPECT_NE(out.find("uid: extra"), std::string::npos) << out;

    const int port = ldap->port();
    ASSERT_TRUE(ldap->stop());
    EXPECT_NE(ldap->search({"-b", "", "-s", "base"}, &out), 0);
    ASSERT_TRUE(ldap->restart());
    EXPECT_EQ(ldap->port(), port);
    EXPECT_EQ(ldap->search({"-b", slapd_server::people_dn, "(uid=alice)", "mail"}, &out), 0);
    EXPECT_NE(out.find("mail: alice@example.com"), std::string::npos);
}

TEST_F(SlapdFixture, AnswersOnTheLdapiSocket) {
    std::string out;
    EXPECT_EQ(orve_test::run_command({"ldapsearch", "-LLL", "-x", "-H", ldap->ldapi_url(), "-b",
                                      slapd_server::people_dn, "(uid=bob)", "uid"},
                                     &out),
              0);
    EXPECT_NE(out.find("uid: bob"), std::string::npos) << out;
}

} // namespace
