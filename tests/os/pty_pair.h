/* pty_pair.h - a pseudo-terminal for the terminal tests: the master end (the far side of the
 * line), the slave's path and a descriptor of the slave kept by the test to read the line's
 * settings back (opened without becoming a controlling terminal). */
#ifndef ORVE_TEST_PTY_PAIR_H
#define ORVE_TEST_PTY_PAIR_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace orve_test {

struct pty_pair {
    int master = -1;
    int slave = -1;
    std::string device;

    // Call under ASSERT_NO_FATAL_FAILURE.
    void open_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << std::strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        device = ptsname(master);
        slave = open(device.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0) << std::strerror(errno);
    }
    void close_pair() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
        slave = master = -1;
    }
    // What the far end receives: up to `want` bytes, waiting at most `wait_ms` for each piece.
    std::string received(size_t want, int wait_ms) const {
        std::string out;
        while (out.size() < want) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0) break;
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

} // namespace orve_test

#endif
