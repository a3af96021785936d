/* tailor_fixture.h - TempDirTest with a fresh tailor list and a saved OS record.
 *
 * TailorTest: every test starts with an empty tailor list (so its own tailor file is read on
 * the first resolution), with os_environment as it was before the test, and with trace
 * output captured in a file of the test's directory (trace_text() reads it back).
 * Helpers to run a Python peer that holds a lock or renames a file, for tests that need a
 * second process.
 */
#ifndef ORVE_TEST_TAILOR_FIXTURE_H
#define ORVE_TEST_TAILOR_FIXTURE_H

#include "support/orve_test.h"

#include "os/options.h"
#include "os/tailor.h"

#include <orve/os_environment.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace orve_test {

inline FILE *&captured_trace() {
    static FILE *f = nullptr;
    return f;
}
inline FILE *capture_proc() {
    return captured_trace();
}

class TailorTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        saved_ = os_environment;
        drop_tailor();
        trace_path_ = path("trace.out");
    }
    void TearDown() override {
        drop_tailor();
        if (captured_trace() != nullptr) {
            fclose(captured_trace());
            captured_trace() = nullptr;
        }
        if (os_environment.output_file != nullptr &&
            os_environment.output_file != saved_.output_file)
            fclose(os_environment.output_file);
        os_environment = saved_;
        TempDirTest::TearDown();
    }
    static void drop_tailor() {
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
    }
    // Sends all diagnostic output of the library to a file of the test's directory.
    void capture_trace() {
        captured_trace() = fopen(trace_path_.c_str(), "w+");
        ASSERT_NE(captured_trace(), nullptr);
        setvbuf(captured_trace(), nullptr, _IONBF, 0);
        os_environment.output_proc = capture_proc;
    }
    std::string trace_text() const { return read_file(trace_path_); }

    os_environment_record saved_;
    std::string trace_path_;
};

// A Python process that runs `script` with the path as sys.argv[1], prints a line once ready
// and then waits until its standard input is closed.
class python_peer {
  public:
    python_peer(const std::string &script, const std::string &arg) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", "-c", script.c_str(), arg.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        char c = 0;
        while (read(from_, &c, 1) == 1 && c != '\n') ready_ += c;
    }
    ~python_peer() { finish(); }
    const std::string &ready() const { return ready_; }
    void finish() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string ready_;
};

// Python scripts: hold a write lock, or a read lock, on the file sys.argv[1] until stdin ends.
constexpr const char *PY_HOLD_WRITE_LOCK = "import fcntl,sys\n"
                                           "f=open(sys.argv[1],'r+')\n"
                                           "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                                           "print('locked',flush=True)\n"
                                           "sys.stdin.read()\n";
constexpr const char *PY_HOLD_READ_LOCK = "import fcntl,sys\n"
                                          "f=open(sys.argv[1],'r')\n"
                                          "fcntl.lockf(f,fcntl.LOCK_SH)\n"
                                          "print('locked',flush=True)\n"
                                          "sys.stdin.read()\n";

} // namespace orve_test

#endif
