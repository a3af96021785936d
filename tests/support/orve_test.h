/* orve_test.h - support for the library's tests.
 *
 * TempDirTest: a GoogleTest fixture with a private temporary directory per test, holding its
 * own tailor file, with ORVE_TAILOR pointing at it for the test's duration; a tailor list an
 * earlier test of the process loaded is dropped, so the library reads this test's file.
 * install_pthread_hooks(): real pthread mutex hooks in os_environment (the pthread_mutex_t is
 * kept inside the OS_MUTEX's storage words).
 * run_in_child(): runs a function in a forked child and returns its exit status, for tests of
 * process-wide state (privileges, hooks, exit paths).
 * fast_centi_sleep: a centi_sleep_routine that counts the hundredths asked for and sleeps only
 * a microsecond, so that retry loops run at full speed.
 */
#ifndef ORVE_TEST_SUPPORT_H
#define ORVE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <orve/os_environment.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace orve_test {

// Installs / removes pthread-backed mutex hooks in os_environment.
void install_pthread_hooks();
void remove_mutex_hooks();

// Counters of hook calls since the last install (for tests of the mutex operations).
struct hook_counts {
    std::atomic<int> create{0}, lock{0}, unlock{0}, destroy{0};
};
extern hook_counts hooks_called;

// Sleep hook: adds the hundredths to fast_sleep_total and returns almost at once.
extern std::atomic<long> fast_sleep_total;
void fast_centi_sleep(int hundredths);
void install_fast_sleep();

// Forks, runs `body` in the child and _exits with its result; returns the child's wait status
// decoded: the exit code, or 128 + signal number when the child was killed.
int run_in_child(const std::function<int()> &body);

// Writes `text` to `path`, replacing it; fails the test on error.
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Path of a file inside the private directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Replaces the tailor file with these NAME=value lines.
    void write_tailor(const std::vector<std::string> &lines);

    std::string dir_;
    std::string tailor_;
    std::string saved_tailor_;
    bool had_tailor_ = false;
};

} // namespace orve_test

#endif
