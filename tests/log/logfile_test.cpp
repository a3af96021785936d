// Log controls and log files: the format rule and every setting, where the file name comes
// from, creation without a lock, the hourly reopen, failed opens, and the privileged image.
#include "log_fixture.h"

#include "core/vstring.h"
#include "log/records.h"
#include "os/osmsg.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

time_t fake_now = 1000000;
time_t fake_clock(int *hundredths) {
    if (hundredths != nullptr) *hundredths = 0;
    return fake_now;
}

std::vector<std::string> notices;
void capture_syslog(int, const char *text) { notices.emplace_back(text); }

vstring vs(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

class LogFiles : public log_test::LogTest {
  protected:
    void SetUp() override {
        LogTest::SetUp();
        unsetenv("ORVE_PRIMARY_LOG");
        unsetenv("LOG_PRIV_TEST_FILE");
        tailor({"ORVE_PRIMARY_LOG=" + path("mail.log"),
                "ORVE_PRIMARY_CONNECTION_LOG=" + path("conn.log")});
        fake_now = 1000000;
        log_set_clock(fake_clock);
        notices.clear();
        old_ = os_set_syslog_routine(capture_syslog);
        log_priv_reset();
    }
    void TearDown() override {
        unsetenv("ORVE_PRIMARY_LOG");
        unsetenv("LOG_PRIV_TEST_FILE");
        log_close_log_files();
        log_priv_reset();
        os_set_syslog_routine(old_);
        LogTest::TearDown();
    }
    // One record through the registered writer.
    bool record(const std::string &to = "b@y") {
        log_entry_type *q = nullptr;
        vstringl *strings = nullptr;
        vstring a = vs("a@x"), b = vs(to), c = vs(""), e = vs(""), ts;
        const std::string ch = log_test::chan("l");
        log_queue_entry(ch.c_str(), ch.c_str(), 'E', &a, &b, &c, true, &q, &strings);
        log_misc m{};
        return log_make_entries(&q, &strings, nullptr, 1, 0, &ts, &e, &e, &e, &e, &m, true);
    }
    bool open_locked(int which) {
        os_lock_mutex(&log_mutex);
        const bool ok = log_open_log(which);
        os_unlock_mutex(&log_mutex);
        return ok;
    }
    os_syslog_routine old_ = nullptr;
};

TEST_F(LogFiles, FormatRuleAndEverySettingLand) {
    for (const auto &[format, expect] : std::vector<std::pair<int32_t, int32_t>>{
             {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {100, 3}, {-7, 1}}) {
        const int32_t z[5] = {0, 0, 0, 0, 0};
        log_format_control(format, 0, 0, false, false, false, false, 0, false, false, false,
                           false, 0, false, false, false, z, z, false, 0, 0, 0, 100);
        EXPECT_EQ(log_format, expect) << format;
    }
    const int32_t sizes[5] = {1, 2, 3, 4, 5};
    const int32_t delays[5] = {10, 20, 30, 40, 50};
    log_format_control(2, 11, 12, true, true, true, true, 3, true, true, true, true, 97, true,
                       true, true, sizes, delays, true, 4, -6, 7, 55);
    EXPECT_EQ(log_format, log_format_nonnull);
    EXPECT_EQ(log_deq, 11);
    EXPECT_EQ(log_alq, 12);
    EXPECT_TRUE(log_sndopr && log_node && log_process && log_filename && log_notary &&
                log_message_id && log_envelope_id && log_username && log_sensitivity &&
                log_priority && log_filter);
    EXPECT_EQ(log_intermediate, 3);
    EXPECT_EQ(log_connection, 97);
    EXPECT_EQ(std::vector<int32_t>(log_sizes, log_sizes + 5), std::vector<int32_t>(sizes, sizes + 5));
    EXPECT_EQ(std::vector<int32_t>(log_delays, log_delays + 5),
              std::vector<int32_t>(delays, delays + 5));
    EXPECT_EQ(log_connections_separately, 1);
    EXPECT_EQ(log_messages_syslog, 4);
    EXPECT_EQ(log_connections_syslog, -6);
    EXPECT_EQ(log_sndopr_priority, 7);
    EXPECT_EQ(log_frustration_limit, 55);

    vstring host = vs("mx.example");
    log_local_control(&host);
    EXPECT_EQ(std::string(log_local_host.body, 10), "mx.example");
    log_debug_control(1);
    EXPECT_TRUE(log_debug);
    log_debug_control(0);
    EXPECT_FALSE(log_debug);
}

TEST_F(LogFiles, TheEnvironmentNamesTheFileOnlyWhilePrivilegesAreNotInitialised) {
    setenv("ORVE_PRIMARY_LOG", path("env.log").c_str(), 1);
    ASSERT_TRUE(record());
    struct stat st {};
    ASSERT_EQ(stat(path("env.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access(path("mail.log").c_str(), F_OK), 0);
    // Written and flushed: the line is in the file while the stream stays open.
    EXPECT_EQ(orve_test::read_file(path("env.log")).back(), '\n');
    // No lock: another process takes a write lock on the open file at once.
    const int rc = orve_test::run_in_child([&] {
        const int fd = open(path("env.log").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(log_close_log_files());
    const int child = orve_test::run_in_child([&] {
        os_environment.privileges_initialized = 1;
        return record() ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(access(path("mail.log").c_str(), F_OK), 0);
}

TEST_F(LogFiles, AStaleFileClosesBothAndReopensItsOwn) {
    ASSERT_TRUE(record());
    EXPECT_EQ(log_open[0], fake_now + 3600);
    ASSERT_TRUE(open_locked(1));
    fake_now += 3600;
    ASSERT_TRUE(record());
    EXPECT_NE(log_open[1], 0) << "at the deadline the file is not yet stale";
    fake_now += 1;
    ASSERT_TRUE(record());
    EXPECT_EQ(log_open[1], 0);
    EXPECT_EQ(log_open[0], fake_now + 3600);
    EXPECT_NE(log_file[0], nullptr);
    EXPECT_EQ(log_file[1], nullptr);
    ASSERT_TRUE(log_close_log_files());
    EXPECT_EQ(log_open[0], 0);
    // With no file open, closing changes nothing and succeeds.
    EXPECT_TRUE(log_close_log_files());
    EXPECT_TRUE(log_close_log());
}

TEST_F(LogFiles, AFailedOpenSendsOneNoticePerAttempt) {
    tailor({"ORVE_PRIMARY_LOG=" + path("missing/mail.log")});
    log_sndopr = true;
    log_debug = true;
    capture_trace();
    EXPECT_FALSE(record());
    EXPECT_FALSE(record());
    ASSERT_EQ(notices.size(), 2u);
    for (const std::string &n : notices)
        EXPECT_EQ(n, "%ORVE-W-LOGOPENFAIL, Cannot open ORVE log file: No such file or directory");
    const std::string trace = trace_text();
    EXPECT_NE(trace.find("\aUnable to open log file: No such file or directory\n"),
              std::string::npos);
    EXPECT_NE(trace.find("\aNot logging.\n"), std::string::npos);
    EXPECT_EQ(log_open[0], 0);
    log_sndopr = false;
    notices.clear();
    EXPECT_FALSE(record());
    EXPECT_TRUE(notices.empty());
}

TEST_F(LogFiles, APrivilegedImageThatAnswersOddReplacesTheDirectOpen) {
    tailor({"ORVE_PRIMARY_LOG=" + path("mail.log"), "ORVE_PRIV_DISP=" ORVE_TEST_LOG_PRIV});
    os_environment.protect_on = 1;
    setenv("LOG_PRIV_TEST_FILE", path("priv.log").c_str(), 1);
    ASSERT_TRUE(record());
    ASSERT_TRUE(log_close_log_files());
    EXPECT_EQ(log_file[0], nullptr);
    EXPECT_NE(orve_test::read_file(path("priv.log")).find(" E 1 a@x"), std::string::npos);
    EXPECT_NE(access(path("mail.log").c_str(), F_OK), 0);
    // An even answer: the file is opened directly.
    unsetenv("LOG_PRIV_TEST_FILE");
    ASSERT_TRUE(record("c@y"));
    ASSERT_TRUE(log_close_log_files());
    EXPECT_NE(orve_test::read_file(path("mail.log")).find("c@y"), std::string::npos);
}

TEST_F(LogFiles, AMissingImageIsLookedUpOnce) {
    tailor({"ORVE_PRIMARY_LOG=" + path("mail.log"), "ORVE_PRIV_DISP=" + path("none.so")});
    os_environment.protect_on = 1;
    setenv("LOG_PRIV_TEST_FILE", path("priv.log").c_str(), 1);
    ASSERT_TRUE(record("first@y"));
    ASSERT_TRUE(log_close_log_files());
    // The image appears; the process keeps the lookup it made.
    tailor({"ORVE_PRIMARY_LOG=" + path("mail.log"), "ORVE_PRIV_DISP=" ORVE_TEST_LOG_PRIV});
    ASSERT_TRUE(record("second@y"));
    ASSERT_TRUE(log_close_log_files());
    const std::string direct = orve_test::read_file(path("mail.log"));
    EXPECT_NE(direct.find("first@y"), std::string::npos);
    EXPECT_NE(direct.find("second@y"), std::string::npos);
    EXPECT_NE(access(path("priv.log").c_str(), F_OK), 0);
    log_priv_reset();
    ASSERT_TRUE(record("third@y"));
    EXPECT_NE(orve_test::read_file(path("priv.log")).find("third@y"), std::string::npos);
}

TEST_F(LogFiles, WithThePlatformWriterOnRecordsOpenNoFile) {
    zqlog_enable = true;
    EXPECT_TRUE(record());
    zqlog_enable = false;
    EXPECT_EQ(log_open[0], 0);
    EXPECT_NE(access(path("mail.log").c_str(), F_OK), 0);
}

} // namespace
