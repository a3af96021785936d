// The configuration start-up hands the logging options to the log module: mm_init on a text
// configuration, with the real control calls in the start-up slots and the doubles of the other
// areas (no directory, no counter sections).
#include "log_fixture.h"

#include "config/init.h"
#include "config/startup.h"
#include "core/vstring.h"
#include "support/charset_tables.h"
#include "support/directory_end.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *MAIN_CNF = "! rules\n"
                                 "local.example $U@local.example\n"
                                 "\n"
                                 "l\n"
                                 "local.example\n";

std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? -v.length : v.length));
}

class LogStartup : public log_test::LogTest {
  protected:
    void SetUp() override {
        LogTest::SetUp();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        unsetenv("ORVE_CONFIG_DATA");
        orve_test::write_file(path("main.cnf"), MAIN_CNF);
        orve_test::write_file(path("aliases"), "");
        orve_test::write_file(path("mappings"), "");
        tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"),
                "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_ALIAS_FILE=" + path("aliases"),
                "ORVE_CONVERSION_FILE=" + path("conversions"),
                "ORVE_SYSTEM_FILTER_FILE=" + path("system.filter"),
                "ORVE_GENERAL_DATA=" + path("general.txt"),
                "ORVE_REVERSE_DATA=" + path("reverse.txt"),
                "ORVE_FORWARD_DATA=" + path("forward.txt"), "ORVE_FRUITS_LIST=" + path("fruits"),
                "ORVE_SECURITY_CONFIG_FILE=" + path("security.dat"),
                "ORVE_DB_TMP=" + dir_ + "/dbtmp/", orve_test::copy_charset_tables(table_)});
    }
    void TearDown() override {
        mm_end(MM_QUIET_END);
        orve_test::end_directory_services();
        mm_environment = {};
        LogTest::TearDown();
    }
    void start(const std::string &options) {
        orve_test::write_file(path("option.dat"), options);
        ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    }
};

std::vector<int32_t> five(const int32_t *v) { return std::vector<int32_t>(v, v + 5); }

// The eleven switches in the control call's order.
std::vector<bool> switches() {
    return {log_sndopr,      log_node,       log_process,     log_filename,
            log_notary,      log_message_id, log_envelope_id, log_username,
            log_sensitivity, log_priority,   log_filter};
}

TEST_F(LogStartup, TextConfigurationSetsEveryLogSetting) {
    // Alternate switches on, then the other ones: a setting handed to the wrong parameter
    // shows in one of the two starts.
    const char *names[11] = {"LOG_SNDOPR",      "LOG_NODE",       "LOG_PROCESS",
                             "LOG_FILENAME",    "LOG_NOTARY",     "LOG_MESSAGE_ID",
                             "LOG_ENVELOPE_ID", "LOG_USERNAME",   "LOG_SENSITIVITY",
                             "LOG_PRIORITY",    "LOG_FILTER"};
    for (int phase : {0, 1}) {
        std::string o;
        std::vector<bool> want;
        for (int i = 0; i < 11; i++) {
            const bool on = (i % 2) == phase;
            o += std::string(names[i]) + "=" + (on ? "1" : "0") + "\n";
            want.push_back(on);
        }
        o += phase == 0 ? "LOG_FORMAT=2\nLOG_DEQ=1234\nLOG_ALQ=4321\nLOG_INTERMEDIATE=3\n"
                          "LOG_CONNECTION=97\nLOG_SIZE_BINS=1,2,3,4,5\n"
                          "LOG_DELAY_BINS=6,7,8,9,10\nSEPARATE_CONNECTION_LOG=1\n"
                          "LOG_MESSAGES_SYSLOG=-3\nLOG_CONNECTIONS_SYSLOG=4\n"
                          "SNDOPR_PRIORITY=6\nLOG_FRUSTRATION_LIMIT=77\nLOG_LOCAL=1\n"
                        : "LOG_FORMAT=7\nLOG_INTERMEDIATE=2\nLOG_CONNECTION=64\n"
                          "LOG_MESSAGES_SYSLOG=2\nLOG_CONNECTIONS_SYSLOG=-5\n";
        start(o);
        EXPECT_EQ(switches(), want) << phase;
        if (phase == 0) {
            EXPECT_EQ(log_format, log_format_nonnull);
            EXPECT_EQ(log_deq, 1234);
            EXPECT_EQ(log_alq, 4321);
            EXPECT_EQ(log_intermediate, 3);
            EXPECT_EQ(log_connection, 97);
            EXPECT_EQ(five(log_sizes), (std::vector<int32_t>{1, 2, 3, 4, 5}));
            EXPECT_EQ(five(log_delays), (std::vector<int32_t>{6, 7, 8, 9, 10}));
            EXPECT_EQ(log_connections_separately, 1);
            EXPECT_EQ(log_messages_syslog, -3);
            EXPECT_EQ(log_connections_syslog, 4);
            EXPECT_EQ(log_sndopr_priority, 6);
            EXPECT_EQ(log_frustration_limit, 77);
            EXPECT_EQ(text(log_local_host), "local.example");
        } else {
            EXPECT_EQ(log_format, log_format_counted);
            EXPECT_EQ(log_intermediate, 2);
            EXPECT_EQ(log_connection, 64);
            EXPECT_EQ(log_messages_syslog, 2);
            EXPECT_EQ(log_connections_syslog, -5);
        }
        mm_end(MM_QUIET_END);
        reset_settings();
    }
}

TEST_F(LogStartup, SilentOptionFileGivesTheLoadersDefaults) {
    start("");
    EXPECT_EQ(log_format, log_format_original);
    EXPECT_EQ(log_deq, 1000);
    EXPECT_EQ(log_alq, 2000);
    EXPECT_EQ(switches(), std::vector<bool>(11, false));
    EXPECT_EQ(five(log_sizes), (std::vector<int32_t>{2, 10, 50, 100, 500}));
    EXPECT_EQ(five(log_delays), (std::vector<int32_t>{60, 600, 6000, 60000, 600000}));
    EXPECT_EQ(log_connections_separately, 0);
    EXPECT_EQ(log_messages_syslog, 0);
    EXPECT_EQ(log_connections_syslog, 0);
    EXPECT_EQ(log_sndopr_priority, 5);
    EXPECT_EQ(log_frustration_limit, 100);
    // Without LOG_LOCAL the local host is not handed over.
    EXPECT_EQ(log_local_host.length, 0);
}

} // namespace
