/* A configuration record with a tailor file naming the option files in the test's own
 * directory; read() reads a given option file text from fresh table sizes. The configuration
 * store that a reading opened is closed after each test. */
#ifndef ORVE_TESTS_CONFIG_OPTION_FIXTURE_H
#define ORVE_TESTS_CONFIG_OPTION_FIXTURE_H

#include "config/image.h"
#include "config/optionfile.h"
#include "config_fixture.h"
#include "os/configmsg.h"
#include "support/cs_fixtures.h"

#include <cstdio>
#include <string>

namespace orve_test {

class OptionFileTest : public orve_test::ConfigRecordTest {
  protected:
    void SetUp() override {
        ConfigRecordTest::SetUp();
        write_tailor({"ORVE_TABLE=" + dir_, "ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_OPTION_FILE=" + path("option.dat"),
                      "ORVE_SECURITY_CONFIG_FILE=" + path("security.dat"),
                      "ORVE_CONFIG_STORE=" + path("store.conf"),
                      "ORVE_ALIAS_FILE=" + path("aliases"),
                      "ORVE_GENERAL_DATA=" + path("general.txt"),
                      "ORVE_REVERSE_DATA=" + path("reverse.txt"),
                      "ORVE_FORWARD_DATA=" + path("forward.txt"),
                      "ORVE_FRUITS_LIST=" + path("fruits.txt")});
    }
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        dispose_options(&rec().security_options);
        mm_environment = {};
        release_tables();
        wqx_free_configmsg(); // the store is opened once: the next test opens its own
        ConfigRecordTest::TearDown();
    }
    // Reads `options` as the option file (absent when null) from fresh table sizes.
    bool read(const char *options) {
        std::remove(path("option.dat").c_str());
        if (options) orve_test::write_file(path("option.dat"), options);
        release_tables();
        rec() = mm_master_record{};
        mm_set_table_size_defaults(&rec());
        mm_global_reply = {};
        return mm_read_options_file();
    }
    std::string reply() { return orve_test::str(mm_global_reply.rp_line); }
};

} // namespace orve_test

#endif
