/* login_terminal.h - logins for tests: a pseudo-terminal whose slave side stands for a user's
 * terminal, and a private login-record file that the users layer reads in place of the
 * system's (orve::set_utmp_path). The login names are made up: the records alone say who is on.
 */
#ifndef ORVE_TEST_LOGIN_TERMINAL_H
#define ORVE_TEST_LOGIN_TERMINAL_H

#include "os/users.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

namespace orve_test {

// One pseudo-terminal in raw mode, so that the master side reads exactly what was written.
class pty_terminal {
  public:
    pty_terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) {
            error_ = std::string("posix_openpt: ") + std::strerror(errno);
            return;
        }
        if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
            error_ = "grantpt/unlockpt failed";
            return;
        }
        std::string slave = ptsname(master_);
        if (slave.rfind("/dev/", 0) != 0) {
            error_ = "slave not under /dev: " + slave;
            return;
        }
        line_ = slave.substr(5);
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
            error_ = "cannot open " + slave;
            return;
        }
        cfmakeraw(&t); // no output processing
        if (tcsetattr(slave_, TCSANOW, &t) != 0)
            error_ = "cannot set raw mode";
    }
    ~pty_terminal() {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    pty_terminal(const pty_terminal &) = delete;
    pty_terminal &operator=(const pty_terminal &) = delete;

    // Empty when the terminal is usable, else why not.
    const std::string &error() const { return error_; }
    // The line name of a login record ("pts/N").
    const std::string &line() const { return line_; }
    // What reached the terminal since the last call.
    std::string drain() {
        std::string out;
        int fl = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, fl | O_NONBLOCK);
        char buf[2048];
        for (;;) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        fcntl(master_, F_SETFL, fl);
        return out;
    }

  private:
    int master_ = -1, slave_ = -1;
    std::string line_, error_;
};

// A login-record file at `path`, in force while the object lives.
class fake_utmp {
  public:
    explicit fake_utmp(std::string path) : path_(std::move(path)) { orve::set_utmp_path(path_.c_str()); }
    ~fake_utmp() { orve::set_utmp_path(nullptr); }
    fake_utmp(const fake_utmp &) = delete;
    fake_utmp &operator=(const fake_utmp &) = delete;

    const std::string &path() const { return path_; }
    // Appends one record; false when the file cannot be written.
    bool add(short type, const std::string &user, const std::string &line) const {
        struct utmp u;
        std::memset(&u, 0, sizeof u);
        u.ut_type = type;
        u.ut_pid = 4242;
        std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
        std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
        FILE *f = std::fopen(path_.c_str(), "ab");
        if (f == nullptr)
            return false;
        bool ok = std::fwrite(&u, sizeof u, 1, f) == 1;
        return std::fclose(f) == 0 && ok;
    }

  private:
    std::string path_;
};

} // namespace orve_test

#endif
