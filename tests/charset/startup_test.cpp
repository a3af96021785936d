// The character sets at the configuration's start-up: mm_init loads them (and fails without
// them), and a channel's charset keywords get their index.
#include "charset_fixture.h"

#include "config/channel.h"
#include "config/init.h"
#include "config/master.h"
#include "support/directory_end.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace charset_test;

class StartupTest : public CharsetTest {
  protected:
    void SetUp() override {
        CharsetTest::SetUp();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        unsetenv("ORVE_CONFIG_DATA");
        file("main.cnf", "local.example $U@local.example\n\nl\nlocal.example\n\n"
                         "tcp_relay smtp charset7 ascii charset8 Latin1\nrelay.example\n\n"
                         "tcp_other smtp charset8 x-nosuch\nother.example\n");
        file("aliases", "");
        file("mappings", "");
        file("option.dat", "");
        tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"),
                "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_ALIAS_FILE=" + path("aliases"),
                "ORVE_DB_TMP=" + dir_ + "/dbtmp/"});
    }
    void TearDown() override {
        mm_end(MM_QUIET_END);
        orve_test::end_directory_services();
        mm_environment = {};
        CharsetTest::TearDown();
    }
    static const mm_channel *channel(const char *name) {
        for (int16_t i = 1; i < 512; i++) {
            const mm_channel *c = channel_index_to_ptr(i);
            if (c == nullptr) break;
            const size_t n = std::strlen(name);
            if (std::strncmp(c->chancode, name, n) == 0 && (n == sizeof c->chancode || c->chancode[n] == ' ' || c->chancode[n] == '\0'))
                return c;
        }
        return nullptr;
    }
};

TEST_F(StartupTest, ChannelCharsetsGetTheirIndex) {
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_EQ(ch_loaded_state(), 1); // the configuration's force switch reached the module
    const mm_channel *relay = channel("tcp_relay");
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->charset7.index, charset_index("US-ASCII"));
    EXPECT_EQ(relay->charset8.index, charset_index("ISO-8859-1"));
    EXPECT_GT(relay->charset8.index, 0);
    const mm_channel *other = channel("tcp_other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->charset8.index, -1);
}

TEST_F(StartupTest, StartFailsWithoutTheCharsetFile) {
    std::remove(path("charsets.txt").c_str());
    EXPECT_NE(mm_init(), 9);
    EXPECT_EQ(text(mm_global_reply.rp_line), "error initializing ch_ facility: cannot open charset file");
    EXPECT_NE(mm_global_reply.os_val1, 0);
    EXPECT_EQ(ch_loaded_state(), 0);
}

} // namespace
