/* api_fixture.h - a small text configuration for the public calls: a local channel and a relay
 * channel, a private queue directory and log directory, started over the library's own
 * start-up routines; the interface's own state is put back after each test.
 */
#ifndef ORVE_TEST_API_FIXTURE_H
#define ORVE_TEST_API_FIXTURE_H

#include "api/state.h"
#include "config/init.h"
#include "config/master.h"
#include "core/vstring.h"
#include "support/charset_tables.h"
#include "support/directory_end.h"
#include "support/tailor_fixture.h"

#include <orve/qova.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace api_test {

// A vstring length may be negative, and its magnitude is then the character count: -5 reads 5
// characters of the body.
inline std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? -v.length : v.length));
}

// The blank lines are structure: the first ends the rewrite rules, the others separate the channel
// blocks. A block starts with the channel name and its keywords, and the host name follows. Tests
// rely on these names, and a channel added here also needs its queue directory in SetUp.
constexpr const char *API_MAIN_CNF = "! rules\n"
                                     "local.example $U@local.example\n"
                                     ".relay.example $U%$D@tcp_relay\n"
                                     "\n"
                                     "l\n"
                                     "local.example\n"
                                     "\n"
                                     "tcp_local smtp\n"
                                     "tcp-daemon\n"
                                     "\n"
                                     "tcp_relay smtp\n"
                                     "relay.example\n";

// Prepares files and settings but does not start the library; a derived class or test calls
// QOVAinitialize itself, after this SetUp.
class ApiTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        // Taken before the test can change the interface state, so that TearDown can restore it.
        saved_api_ = api_state;
        mm_environment = {};
        mm_environment.force_config_read = 1;
        // Both variables could be inherited from the shell that runs the tests and would then
        // influence the result.
        unsetenv("ORVE_CONFIG_DATA");
        unsetenv("QOVA_CHANNEL");
        // A queue of the test's own: the library reads the queue paths again when the tailor
        // list is replaced, and a shared queue would carry one test's cache entries into the next.
        queue_ = dir_ + "/queue";
        mkdir(queue_.c_str(), 0700);
        // One directory for each channel in API_MAIN_CNF; the parent has to exist first.
        for (const char *c : {"l", "tcp_local", "tcp_relay"}) mkdir((queue_ + "/" + c).c_str(), 0700);
        file("main.cnf", API_MAIN_CNF);
        file("aliases", "");
        file("mappings", "");
        file("option.dat", "QUEUE_CACHE_MODE=1\n");
        // Last, once the files the tailor list names have been written.
        tailor();
    }
    void TearDown() override {
        // The interface is closed before the layer beneath it. The saved state is copied back
        // after both calls, so nothing they change in it survives.
        QOVAdone();
        mm_end(MM_QUIET_END);
        api_state = saved_api_;
        // Cleared again here because a test may have set it.
        unsetenv("QOVA_CHANNEL");
        orve_test::end_directory_services();
        mm_environment = {};
        TailorTest::TearDown();
    }
    void file(const std::string &name, const std::string &content) {
        orve_test::write_file(path(name), content);
    }
    // A test may call this again with entries of its own, which are added after the standard ones.
    void tailor(const std::vector<std::string> &extra = {}) {
        // Some of the files named here, such as the conversions file, are not created by SetUp.
        // They are named all the same, so that the paths lead into the test's directory.
        std::vector<std::string> t = {"ORVE_CONFIG_FILE=" + path("main.cnf"),
                                      "ORVE_OPTION_FILE=" + path("option.dat"),
                                      "ORVE_MAPPING_FILE=" + path("mappings"),
                                      "ORVE_ALIAS_FILE=" + path("aliases"),
                                      "ORVE_CONVERSION_FILE=" + path("conversions"),
                                      "ORVE_SYSTEM_FILTER_FILE=" + path("system.filter"),
                                      "ORVE_GENERAL_DATA=" + path("general.txt"),
                                      "ORVE_REVERSE_DATA=" + path("reverse.txt"),
                                      "ORVE_FORWARD_DATA=" + path("forward.txt"),
                                      "ORVE_FRUITS_LIST=" + path("fruits"),
                                      "ORVE_SECURITY_CONFIG_FILE=" + path("security.dat"),
                                      "ORVE_QUEUE=" + queue_ + "/",
                                      "ORVE_DB_TMP=" + dir_ + "/dbtmp/",
                                      "ORVE_REVERSE_DATABASE=" + dir_ + "/reverse",
                                      "ORVE_TMP=" + dir_ + "/",
                                      "ORVE_LOG=" + dir_ + "/",
                                      "ORVE_TABLE=" + dir_ + "/",
                                      orve_test::copy_charset_tables(dir_)};
        t.insert(t.end(), extra.begin(), extra.end());
        write_tailor(t);
        // The new list is on disk by now; dropping the loaded one makes the library read it.
        drop_tailor();
    }

    api_state_record saved_api_{};
    // Kept without a trailing slash; tailor() adds the one that the ORVE_QUEUE entry carries.
    std::string queue_;
};

} // namespace api_test

#endif
