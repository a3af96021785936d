// The LDAP pool against the suite's slapd: binds, searches, result walks, sharing, restarts.
#include "ldap_support.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

std::unique_ptr<orve_test::slapd_server> DirectoryTest::ldap;
std::string DirectoryTest::why;

namespace {

using LdPool = DirectoryTest;

std::vector<std::string> values_of(LDAPMessage *e, const char *attr) {
    std::vector<std::string> out;
    char **v = nullptr;
    if (LdPool_Get_Values(e, attr, &v) != 0) return out;
    for (char **p = v; *p != nullptr; ++p) out.emplace_back(*p);
    ldap_value_free(v);
    return out;
}

TEST_F(LdPool, WrongPasswordFailsThePool) {
    EXPECT_EQ(open_pool(2, "not-the-password"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(open_pool(2), LDAP_SUCCESS);
    EXPECT_NE(pool, nullptr);
}

// A directory that is down when the pool is made does not fail the pool (a process that
// never asks it must still start); requests fail until it answers, then succeed.
TEST_F(LdPool, ServerDownAtCreationLeavesAnEmptyPoolThatConnectsLater) {
    ASSERT_TRUE(ldap->stop());
    const int made = open_pool(2);
    LDAPMessage *res = nullptr;
    const int while_down =
        pool != nullptr
            ? LdPool_URL_Search_ST(pool, "ldap:///o=orve?o?base", 0, nullptr, &res)
            : -1;
    if (res != nullptr) ldap_msgfree(res);
    res = nullptr;
    ASSERT_TRUE(ldap->restart());
    EXPECT_EQ(made, LDAP_SUCCESS);
    ASSERT_NE(pool, nullptr);
    EXPECT_NE(while_down, 0);
    EXPECT_EQ(LdPool_URL_Search_ST(pool, "ldap:///o=orve?o?base", 0, nullptr, &res), 0);
    if (res != nullptr) ldap_msgfree(res);
}

TEST_F(LdPool, SynchronousSearchAndWalk) {
    ASSERT_EQ(open_pool(), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(LdPool_URL_Search_ST(pool, "ldap:///ou=people,o=orve?mail,uid?sub?(uid=carol)", 0,
                                   nullptr, &res),
              0);
    int count = -1;
    EXPECT_EQ(LdPool_Count_Entries(res, &count), 0);
    EXPECT_EQ(count, 1);
    LDAPMessage *e = nullptr;
    ASSERT_EQ(LdPool_First_Entry(res, &e), 0);
    char *dn = nullptr;
    ASSERT_EQ(LdPool_Get_DN(e, &dn), 0);
    EXPECT_STREQ(dn, "uid=carol,ou=people,o=orve");
    ldap_memfree(dn);
    std::vector<std::string> attrs;
    BerElement *ber = nullptr;
    char *a = nullptr;
    for (int rc = LdPool_First_Attribute(e, &ber, &a); rc == 0; rc = LdPool_Next_Attribute(e, ber, &a)) {
        attrs.emplace_back(a);
        ldap_memfree(a);
    }
    ber_free(ber, 0);
    EXPECT_EQ(attrs, (std::vector<std::string>{"uid", "mail"}));
    EXPECT_EQ(values_of(e, "mail"), (std::vector<std::string>{"carol@example.com", "shared@example.com"}));
    LDAPMessage *next = nullptr;
    EXPECT_NE(LdPool_Next_Entry(e, &next), 0);
    EXPECT_EQ(next, nullptr);
    ldap_msgfree(res);

    // A base that does not exist is code 32; a malformed URL is refused before any search.
    EXPECT_EQ(LdPool_URL_Search_ST(pool, "ldap:///ou=nowhere,o=orve??base", 0, nullptr, &res),
              LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(res, nullptr);
    EXPECT_NE(LdPool_URL_Search_ST(pool, "not a url", 0, nullptr, &res), 0);

    char **vals = nullptr;
    ASSERT_EQ(LdPool_GetAttrVals_S(pool, "uid=alice,ou=people,o=orve", "orveSieve", &vals, nullptr), 0);
    EXPECT_STREQ(vals[0], "keep;");
    LdPool_AttrVals_Free(vals);
}

TEST_F(LdPool, AsynchronousResultsOneAtATime) {
    ASSERT_EQ(open_pool(), 0);
    LdPoolOp *op = nullptr;
    ASSERT_EQ(LdPool_URL_Search(pool, "ldap:///ou=people,o=orve?uid?one?(mail=*@example.com)", 0, &op), 0);
    int entries = 0, type = 0, err = -1;
    for (;;) {
        LDAPMessage *m = nullptr;
        type = LdPool_Result(op, 0, nullptr, &m, &err);
        if (m != nullptr) ldap_msgfree(m);
        if (type != LDAP_RES_SEARCH_ENTRY) break;
        ++entries;
    }
    EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(entries, 4);
    LdPool_DeleteOp(op);
    int open = 0, busy = -1;
    LdPool_Connections(pool, &open, &busy);
    EXPECT_EQ(busy, 0);

    // An operation given back before its end is abandoned and its connection reused.
    ASSERT_EQ(LdPool_URL_Search(pool, "ldap:///o=orve??sub", 0, &op), 0);
    LdPool_DeleteOp(op);
    LdPool_Connections(pool, &open, &busy);
    EXPECT_EQ(busy, 0);
}

TEST_F(LdPool, EightThreadsShareTwoConnections) {
    ASSERT_EQ(open_pool(2), 0);
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, &found] {
            for (int i = 0; i < 25; ++i) {
                LDAPMessage *res = nullptr;
                if (LdPool_URL_Search_ST(pool, "ldap:///ou=people,o=orve?uid?sub?(uid=bob)", 0,
                                         nullptr, &res) == 0) {
                    int n = 0;
                    LdPool_Count_Entries(res, &n);
                    found += n;
                    ldap_msgfree(res);
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(found.load(), 200);
    int open = 0, busy = 0;
    LdPool_Connections(pool, &open, &busy);
    EXPECT_LE(open, 2);
    EXPECT_EQ(busy, 0);
}

TEST_F(LdPool, ReconnectsAfterTheServerRestarts) {
    ASSERT_EQ(open_pool(2), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(LdPool_URL_Search_ST(pool, "ldap:///o=orve??base", 0, nullptr, &res), 0);
    ldap_msgfree(res);
    ASSERT_TRUE(ldap->stop());
    EXPECT_NE(LdPool_URL_Search_ST(pool, "ldap:///o=orve??base", 0, nullptr, &res), 0);
    ASSERT_TRUE(ldap->restart());
    ASSERT_EQ(LdPool_URL_Search_ST(pool, "ldap:///o=orve??base", 0, nullptr, &res), 0);
    ldap_msgfree(res);
}

// Every idle connection is stale after a restart: the first search must still succeed.
TEST_F(LdPool, RestartWithSeveralIdleConnectionsNeedsNoFailedSearchFirst) {
    ASSERT_EQ(open_pool(3), 0);
    LdPoolOp *ops[3] = {};
    for (auto &o : ops) ASSERT_EQ(LdPool_URL_Search(pool, "ldap:///o=orve??base", 0, &o), 0);
    for (auto *o : ops) LdPool_DeleteOp(o);
    int open = 0, busy = 0;
    LdPool_Connections(pool, &open, &busy);
    ASSERT_EQ(open, 3);
    ASSERT_TRUE(ldap->stop());
    ASSERT_TRUE(ldap->restart());
    LDAPMessage *res = nullptr;
    EXPECT_EQ(LdPool_URL_Search_ST(pool, "ldap:///o=orve??base", 0, nullptr, &res), 0);
    if (res != nullptr) ldap_msgfree(res);
    LdPoolOp *op = nullptr;
    ASSERT_TRUE(ldap->stop());
    ASSERT_TRUE(ldap->restart());
    EXPECT_EQ(LdPool_URL_Search(pool, "ldap:///o=orve??base", 0, &op), 0);
    LdPool_DeleteOp(op);
    LdPool_Connections(pool, &open, &busy);
    EXPECT_EQ(busy, 0);
    EXPECT_LE(open, 3);
}

} // namespace
