/* Configuration-store glue over our store file: one opening per process, a failed opening
 * reported once, closing and reopening, parameter reads with defaults, pid files. */
#include "os/configmsg.h"
#include "platform/configstore.h"
#include "support/orve_test.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class ConfigMsgTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        store_ = path("store.conf");
        write_tailor({"ORVE_CONFIG_STORE=" + store_});
    }
    void TearDown() override {
        wqx_free_configmsg();
        TempDirTest::TearDown();
    }
    std::string store_;
};

TEST_F(ConfigMsgTest, OpensOncePerProcess) {
    orve_test::write_file(store_, "# platform settings\nlocal.hostname = mx.example.com\n"
                                  "local.ugldapport=3389\nlocal.ugldapusessl = Yes\n"
                                  "local.hostname = second.example.com\n");
    EXPECT_EQ(wqx_init_configmsg_noexit(), 0);
    EXPECT_EQ(configmsg_initialized, 1);
    orve_test::write_file(store_, "local.hostname = changed\n");
    EXPECT_EQ(wqx_init_configmsg_noexit(), 0);
    EXPECT_STREQ(wqx_config_getstring("local.hostname", "def"), "mx.example.com");
    EXPECT_STREQ(wqx_config_getstring("local.nothing", "def"), "def");
    void *c = config_getdefaultcache();
    EXPECT_EQ(config_get_int(c, "local.ugldapport", 389), 3389);
    EXPECT_EQ(config_get_int(c, "local.hostname", 389), 389);
    EXPECT_EQ(config_get_switch(c, "local.ugldapusessl", 0), 1);
    EXPECT_EQ(config_get_switch(c, "local.missing", 0), 0);
    char *copy = wqx_config_getstringcopy("local.hostname", nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "mx.example.com");
    std::free(copy);
    EXPECT_EQ(wqx_config_getstringcopy("local.missing", nullptr), nullptr);
    // Closed and opened again, the store reads the file anew.
    wqx_free_configmsg();
    EXPECT_EQ(configmsg_initialized, 0);
    EXPECT_STREQ(wqx_config_getstring("local.hostname", "closed"), "closed");
    EXPECT_EQ(wqx_init_configmsg_noexit(), 0);
    EXPECT_STREQ(wqx_config_getstring("local.hostname", "def"), "changed");
}

TEST_F(ConfigMsgTest, FailedOpeningIsReportedOnce) {
    orve_test::write_file(store_, "this line has no equals sign\n");
    testing::internal::CaptureStderr();
    const int first = wqx_init_configmsg_noexit();
    const int second = wqx_init_configmsg_noexit();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(err, "ERROR: Configuration database initialization failed - see default logfile\n");
    EXPECT_STREQ(wqx_config_getstring("x", "def"), "def");
}

TEST_F(ConfigMsgTest, MissingStoreIsEmptyAndFreeWithoutOpenDoesNothing) {
    wqx_free_configmsg();
    EXPECT_EQ(wqx_init_configmsg_noexit(), 0);
    EXPECT_STREQ(wqx_config_getstring("local.hostname", ""), "");
}

TEST_F(ConfigMsgTest, PidFiles) {
    ASSERT_EQ(wqx_init_configmsg_noexit(), 0);
    ASSERT_EQ(wqx_configmsg_writepidfile("dispatcher", "running"), 0);
    int pid = 0;
    ASSERT_EQ(wqx_configmsg_readpidfile("dispatcher", &pid), 0);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(wqx_configmsg_removepidfile("dispatcher"), 0);
    EXPECT_EQ(wqx_configmsg_readpidfile("dispatcher", &pid), -1);
    EXPECT_EQ(wqx_configmsg_writepidfile("../escape", "x"), -1) << "a service name is no path";
}

} // namespace
