// A suite with its own slapd and a pool bound to it, shared by the directory tests.
#ifndef ORVE_TESTS_PLATFORM_LDAP_SUPPORT_H
#define ORVE_TESTS_PLATFORM_LDAP_SUPPORT_H

#include "platform/ldpool.h"
#include "support/slapd_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class DirectoryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ldap = orve_test::slapd_server::start("", &why); }
    static void TearDownTestSuite() { ldap.reset(); }
    void SetUp() override {
        if (!ldap) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (pool != nullptr) LdPoolCtx_Free(pool);
        pool = nullptr;
    }
    // A pool of at most `max` connections to the suite's server; 0 or an LDAP code.
    int open_pool(int max = 4, const char *password = orve_test::slapd_server::admin_password) {
        return LdPoolCtx_New(orve_test::slapd_server::admin_dn, password, "127.0.0.1",
                             orve_test::slapd_server::suffix, nullptr, ldap->port(), 1, max, 0,
                             10, 0, 3, 3, 0, &pool);
    }
    static std::unique_ptr<orve_test::slapd_server> ldap;
    static std::string why;
    void *pool = nullptr;
};

#endif
