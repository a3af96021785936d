/* own_process.h - host-lookup tests that need the process-wide tables unbuilt.
 *
 * The hosts table and the switch table are built once per process, so cases that name their
 * own files run in a fresh process of this test program: ORVE_IN_OWN_PROCESS(body) re-executes
 * the program for the current test (a "threadsafe" death-test child) and runs `body` there;
 * body returns "" when every check held, else the failure text, which the parent reports.
 * The statement must come first in its test: the child runs the test up to it.
 *
 * net_test::default_files() is the hosts file every test of this program sees unless it names
 * its own (set before main, so no test reads the machine's /etc/hosts or /etc/nsswitch.conf).
 */
#ifndef ORVE_TESTS_NET_OWN_PROCESS_H
#define ORVE_TESTS_NET_OWN_PROCESS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace net_test {

// The directory of this process's default hosts file; removed at exit.
const std::string &default_files();
void remove_default_files();

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

[[noreturn]] inline void run_and_exit(const std::function<std::string()> &body) {
    const std::string failure = body();
    if (!failure.empty()) fprintf(stderr, "%s\n", failure.c_str());
    fflush(stderr);
    remove_default_files();
    _exit(failure.empty() ? 0 : 1);
}

// Collects failures of a child's checks.
struct checks {
    std::string text;
    template <class A, class B> void eq(const A &got, const B &want, const std::string &what) {
        if (!(got == want)) {
            std::ostringstream s;
            s << what << ": got [" << got << "], want [" << want << "]\n";
            text += s.str();
        }
    }
    void ok(bool cond, const std::string &what) {
        if (!cond) text += what + "\n";
    }
};

} // namespace net_test

#define ORVE_IN_OWN_PROCESS(body)                                                                  \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(net_test::run_and_exit(body), ::testing::ExitedWithCode(0), "");               \
    } while (0)

#endif
