/* log_fixture.h - a TailorTest whose tailor file names a private table directory for the
 * counter sections and the log files, with the test's user as the MTA user (so that it may
 * create sections). TearDown deletes the sections it made, detaches them and puts every log
 * setting back to its start value.
 */
#ifndef ORVE_TESTS_LOG_FIXTURE_H
#define ORVE_TESTS_LOG_FIXTURE_H

#include "support/tailor_fixture.h"

#include "log/logentry.h"
#include "log/logfile.h"
#include "log/sections.h"

#include <pwd.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace log_test {

// Size of the segment behind an attached address; -1 when it cannot be found.
inline long segment_size(const std::string &key_file) {
    const key_t key = ftok(key_file.c_str(), 7);
    if (key == static_cast<key_t>(-1)) return -1;
    const int id = shmget(key, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_segsz);
}

// A 32-character blank-padded channel name.
inline std::string chan(const std::string &name) {
    std::string s = name.substr(0, 32);
    s.resize(32, ' ');
    return s;
}

class LogTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        table_ = dir_ + "/table";
        ASSERT_EQ(mkdir(table_.c_str(), 0700), 0);
        struct passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        user_ = pw->pw_name;
        tailor({});
        detach();
    }
    void TearDown() override {
        detach();
        int32_t stat = 0;
        log_delete_sections(&stat);
        log_close_log_files();
        reset_settings();
        TailorTest::TearDown();
    }
    // The tailor file: the table directory, the MTA user and the given extra lines.
    void tailor(const std::vector<std::string> &extra) {
        std::vector<std::string> lines = {"ORVE_TABLE=" + table_, "ORVE_USER=" + user_};
        lines.insert(lines.end(), extra.begin(), extra.end());
        write_tailor(lines);
        drop_tailor();
    }
    static void detach() {
        if (log_channel_data != nullptr) shmdt(log_channel_data_set(nullptr));
        if (log_association_data != nullptr) shmdt(log_association_data_set(nullptr));
        log_channel_frustration = 0;
        log_association_frustration = 0;
    }
    static void reset_settings() {
        const int32_t zero[5] = {0, 0, 0, 0, 0};
        log_format_control(1, 1000, 2000, false, false, false, false, 0, false, false, false,
                           false, 0, false, false, false, zero, zero, false, 0, 0, 0, 100);
        vstring empty;
        empty.length = 0;
        log_local_control(&empty);
        log_debug = false;
        log_sequence = 0;
        log_set_clock(nullptr);
    }
    std::string key(const char *file) const { return table_ + "/" + file; }

    std::string table_, user_;
};

} // namespace log_test

#endif
