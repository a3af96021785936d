// afile_support.h - helpers for the locked-file tests: what another process sees of our
// locks (F_GETLK from a forked child), capture of the server diagnostics output, and a
// bounded wait for a condition.
#ifndef ORVE_TESTS_OS_AFILE_SUPPORT_H
#define ORVE_TESTS_OS_AFILE_SUPPORT_H

#include "support/tailor_fixture.h"

#include "os/wqx.h"
#include "os/afile.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace afile_test {

// What a second process sees when it asks for a write lock on the whole file: F_UNLCK (free),
// F_RDLCK or F_WRLCK (held by this process), or -1 when the check failed.
inline int lock_seen_by_other_process(const std::string &path) {
    const pid_t me = getpid();
    const int rc = orve_test::run_in_child([&] {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) return 100;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &fl) != 0) return 101;
        if (fl.l_type != F_UNLCK && fl.l_pid != me) return 102;
        return static_cast<int>(fl.l_type);
    });
    return rc >= 100 ? -1 : rc;
}

// Waits up to two seconds for `cond`, checking every millisecond.
inline bool eventually(const std::function<bool()> &cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// True while the descriptor is open in this process.
inline bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Sends the shared server diagnostics output to a file of the test's directory.
class server_output {
  public:
    explicit server_output(const std::string &path) : path_(path) {
        wqx_write_server_output_nil();
        os_environment.output_file = fopen(path.c_str(), "w+");
        setvbuf(os_environment.output_file, nullptr, _IONBF, 0);
        wqx_write_server_output_init();
    }
    ~server_output() { wqx_write_server_output_nil(); }
    std::string text() const { return orve_test::read_file(path_); }

  private:
    std::string path_;
};

class AfileTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        old_debug_ = afsetdebug(0);
        old_umask_ = umask(0);
    }
    void TearDown() override {
        afsetdebug(old_debug_);
        umask(old_umask_);
        TailorTest::TearDown();
    }
    AFILE *open_ok(const std::string &name, int flags) {
        AFILE *af = nullptr;
        EXPECT_EQ(afopen(name.c_str(), 0, flags, &af), 0) << name << ": " << strerror(errno);
        return af;
    }
    std::string read_all(AFILE *af) {
        std::string s;
        char buf[4096];
        afseek(af, 0, 0, nullptr);
        for (;;) {
            ssize_t n = afread(af, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }
    int old_debug_ = 0;
    mode_t old_umask_ = 022;
};

} // namespace afile_test

#endif
