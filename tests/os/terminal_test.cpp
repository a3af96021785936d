// The terminal port over a pseudo-terminal: set-up read back with tcgetattr (and, for what a
// pseudo-terminal does not keep, the attributes handed to the system), lock files, reads with
// terminators, parity and time-outs, writes with terminator, transcript and parity, break,
// and the watchdog that restarts held output.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "pty_pair.h"

#include "os/optionlist.h"
#include "os/options.h"
#include "os/osmsg.h"
#include "os/terminal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

// What the port handed to the system, for the settings a pseudo-terminal drops.
std::vector<struct termios> set_calls;
std::vector<std::pair<int, int>> break_calls;
// The watchdog calls from its own thread.
std::atomic<int> flow_on_calls{0}, flow_other_calls{0};

int record_set(int fd, int when, const struct termios *t) {
    set_calls.push_back(*t);
    return tcsetattr(fd, when, t);
}
int record_break(int, int duration) {
    break_calls.push_back({0, duration});
    return 0;
}
int record_flow(int fd, int action) {
    ++(action == TCOON ? flow_on_calls : flow_other_calls);
    return tcflow(fd, action);
}

class Terminal : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(pty_.open_pair());
        master_ = pty_.master;
        slave_ = pty_.slave;
        device_ = pty_.device;
        setenv("QOVA_DEVICE", device_.c_str(), 1);
        lock_dir_ = path("locks");
        ASSERT_EQ(mkdir(lock_dir_.c_str(), 0755), 0);
        orve::set_tty_lock_directory(lock_dir_.c_str());
        saved_calls_ = orve::set_tty_calls({record_set, record_break, record_flow});
        set_calls.clear();
        break_calls.clear();
        flow_on_calls = 0;
        flow_other_calls = 0;
        os_environment.terminal_channel = 0;
        os_environment.rcv_cnt = 0;
        os_environment.parity = os_parity_none;
        os_environment.debug = 0;
        os_transcript_lines = 0;
    }
    void TearDown() override {
        os_finishread(false);
        dispose_options(&options_);
        orve::set_tty_calls(saved_calls_);
        orve::set_tty_lock_directory(nullptr);
        unsetenv("QOVA_DEVICE");
        pty_.close_pair();
        TailorTest::TearDown();
    }

    void option_(const std::string &name, const std::string &value) {
        vstring n = vs(name), v = vs(value);
        put_option_string(&options_, &n, &v);
    }
    // Opens the port with the options set so far; the error number.
    int open_port(bool setspeed = false, const std::string &terminator = "\r") {
        vstring term = vs(terminator);
        int dev_index = 0, err = -1;
        os_initread(&term, false, false, false, setspeed, 0, options_, &dev_index, nullptr, &err);
        if (err == 0) {
            EXPECT_EQ(dev_index, 1);
        }
        return err;
    }
    struct termios line() const {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }
    speed_t line_speed() const {
        const struct termios t = line();
        return cfgetospeed(&t);
    }
    // Reads of the line end after a tenth of a second: fast time-outs.
    void quick_line() {
        struct termios t = line();
        t.c_cc[VTIME] = 1;
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    }
    void send(const std::string &bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        tcdrain(master_);
    }
    std::string received(size_t want) { return pty_.received(want, 2000); }
    std::string lock_file() const {
        const std::string base = device_.substr(device_.rfind('/') + 1);
        return lock_dir_ + "/LCK.." + base;
    }
    static void write_lock(const std::string &file, int32_t pid) {
        unlink(file.c_str());
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        close(fd);
    }

    orve_test::pty_pair pty_;
    int master_ = -1, slave_ = -1;
    std::string device_, lock_dir_;
    option *options_ = nullptr;
    orve::tty_calls saved_calls_{};
};

TEST_F(Terminal, SetUpMakesTheLineRawAndLocksIt) {
    option_("HOSTSYNC", "1");
    option_("TTSYNC", "0");
    ASSERT_EQ(open_port(), 0);
    const struct termios t = line();
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IGNBRK | IGNPAR | ISTRIP | IXOFF),
              static_cast<tcflag_t>(IGNBRK | IGNPAR | ISTRIP | IXOFF));
    EXPECT_EQ(t.c_iflag & IXON, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 50);
    ASSERT_EQ(set_calls.size(), 1u);
    EXPECT_EQ(set_calls[0].c_cflag & (CREAD | HUPCL | CRTSCTS),
              static_cast<tcflag_t>(CREAD | HUPCL | CRTSCTS));
    // Reads wait for the line again.
    EXPECT_EQ(fcntl(os_environment.terminal_channel, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(str(os_environment.terminator), "\r");
    EXPECT_EQ(os_read_lockpid(lock_file().c_str()), getpid());
    struct stat st;
    ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    vstring name;
    os_get_device_name(&name);
    EXPECT_EQ(str(name), device_);

    // A second use without resetting dev_index.
    vstring term = vs("\r");
    int dev_index = 1, err = 0;
    os_initread(&term, false, false, false, false, 0, options_, &dev_index, nullptr, &err);
    EXPECT_EQ(err, ENXIO);

    os_finishread(false);
    EXPECT_EQ(os_environment.terminal_channel, 0);
    EXPECT_NE(access(lock_file().c_str(), F_OK), 0);
    os_get_device_name(&name);
    EXPECT_EQ(name.length, 0);
}

// A device named through a link is locked and unlocked under the name it was opened by.
TEST_F(Terminal, LockFollowsTheNameTheDeviceWasOpenedBy) {
    const std::string link_name = path("modem0");
    ASSERT_EQ(symlink(device_.c_str(), link_name.c_str()), 0);
    setenv("QOVA_DEVICE", link_name.c_str(), 1);
    ASSERT_EQ(open_port(), 0);
    const std::string lock = lock_dir_ + "/LCK..modem0";
    EXPECT_EQ(os_read_lockpid(lock.c_str()), getpid());
    os_finishread(false);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
    // Unlocking the open port goes by the same name.
    ASSERT_EQ(open_port(), 0);
    os_ttyunlock(false);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

TEST_F(Terminal, BaudRatesSetBothSpeedsOnlyWithSetspeed) {
    struct row {
        const char *rate;
        speed_t speed;
    };
    const row rows[] = {{"7200", B4800}, {"200", B0},       {"9600", B9600}, {"2000", B1800},
                        {"3600", B2400}, {"38400", B38400}, {"50", B50}};
    for (const row &r : rows) {
        dispose_options(&options_);
        option_("BAUDRATE", r.rate);
        struct termios before = line();
        cfsetispeed(&before, B19200);
        cfsetospeed(&before, B19200);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);
        ASSERT_EQ(open_port(true), 0) << r.rate;
        EXPECT_EQ(cfgetispeed(&set_calls.back()), r.speed) << r.rate;
        EXPECT_EQ(cfgetospeed(&set_calls.back()), r.speed) << r.rate;
        EXPECT_EQ(line_speed(), r.speed) << r.rate;
        os_finishread(false);
        // Without setspeed the line keeps its speed.
        ASSERT_EQ(open_port(false), 0);
        EXPECT_EQ(line_speed(), r.speed) << r.rate;
        os_finishread(false);
    }
    dispose_options(&options_);
    option_("BAUDRATE", "1200");
    ASSERT_EQ(open_port(false), 0);
    EXPECT_NE(cfgetospeed(&set_calls.back()), B1200);
}

TEST_F(Terminal, ParityAndEightBitChooseTheCharacterFormat) {
    struct row {
        const char *parity;
        const char *eightbit; // null: not given
        os_parities expect;
        tcflag_t format; // CSIZE | PARENB | PARODD handed to the system; 0: as the line was
        bool strip;
    };
    const tcflag_t mask = CSIZE | PARENB | PARODD;
    const row rows[] = {
        {"EVEN", nullptr, os_parity_even, CS7 | PARENB, true},
        {"odd", nullptr, os_parity_odd, CS7 | PARENB | PARODD, true},
        {"None", nullptr, os_parity_none, CS8, true},
        {"MARK", nullptr, os_parity_mark, 0, true},
        {"space", nullptr, os_parity_space, 0, true},
        {"bogus", nullptr, os_parity_none, 0, true},
        {"EVEN", "1", os_parity_even, CS8, false},
        {"NONE", "0", os_parity_none, CS8, true},
    };
    for (const row &r : rows) {
        dispose_options(&options_);
        option_("PARITY", r.parity);
        if (r.eightbit) option_("EIGHTBIT", r.eightbit);
        const tcflag_t was = line().c_cflag & mask;
        ASSERT_EQ(open_port(true), 0);
        EXPECT_EQ(os_get_parity(), r.expect) << r.parity;
        EXPECT_EQ(set_calls.back().c_cflag & mask, r.format ? r.format : was) << r.parity;
        EXPECT_EQ((line().c_iflag & ISTRIP) != 0, r.strip) << r.parity;
        os_finishread(false);
    }
}

TEST_F(Terminal, DevicesThatCannotServe) {
    setenv("QOVA_DEVICE", "/dev/null", 1);
    EXPECT_EQ(open_port(), ENOTTY);
    os_finishread(false);
    setenv("QOVA_DEVICE", path("missing").c_str(), 1);
    EXPECT_EQ(open_port(), ENOENT);
    os_finishread(false);
    EXPECT_EQ(os_environment.terminal_channel, 0);
    // A port that cannot be locked.
    setenv("QOVA_DEVICE", device_.c_str(), 1);
    write_lock(lock_file(), 1);
    EXPECT_EQ(open_port(), EAGAIN);
    os_finishread(false);
    EXPECT_EQ(os_read_lockpid(lock_file().c_str()), 1); // another owner's lock stays
}

// Lock files: stale locks go, live ones win, this process's own is replaced.
TEST_F(Terminal, LockFiles) {
    const std::string lock = lock_file();
    int err = 0;

    // A live owner: pid 1 always exists (or may not be signalled).
    write_lock(lock, 1);
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 0);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(os_read_lockpid(lock.c_str()), 1);

    // A stale owner: a child that has been reaped.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    write_lock(lock, child);
    err = 0;
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 1);
    EXPECT_EQ(os_read_lockpid(lock.c_str()), getpid());

    // This process already: replaced.
    struct stat before, after;
    ASSERT_EQ(stat(lock.c_str(), &before), 0);
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 1);
    ASSERT_EQ(stat(lock.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);

    // Unreadable owners: no lock, nothing removed.
    write_lock(lock, 0);
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 0);
    unlink(lock.c_str());
    orve_test::write_file(lock, "ab");
    EXPECT_EQ(os_read_lockpid(lock.c_str()), -1);
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 0);
    EXPECT_EQ(orve_test::read_file(lock), "ab");
    EXPECT_EQ(os_read_lockpid(path("none").c_str()), -1);

    // The temporary file never stays behind.
    char tmpname[64];
    snprintf(tmpname, sizeof tmpname, "/LTMP.%05d", static_cast<int>(getpid()));
    EXPECT_NE(access((lock_dir_ + tmpname).c_str(), F_OK), 0);

    // Unlocking removes only a lock of this process.
    unlink(lock.c_str());
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 1);
    vstring dev = vs(device_);
    os_ttyunlock_with_devname(&dev, false);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
    write_lock(lock, 1);
    os_ttyunlock_with_devname(&dev, false);
    EXPECT_EQ(os_read_lockpid(lock.c_str()), 1);
}

// A temporary name planted as a link is not followed: its target stays as it was.
TEST_F(Terminal, TemporaryLockNameIsNeverFollowed) {
    char tmpname[64];
    snprintf(tmpname, sizeof tmpname, "/LTMP.%05d", static_cast<int>(getpid()));
    const std::string target = path("precious");
    orve_test::write_file(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), (lock_dir_ + tmpname).c_str()), 0);
    int err = 0;
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 1);
    EXPECT_EQ(orve_test::read_file(target), "keep me");
    EXPECT_EQ(os_read_lockpid(lock_file().c_str()), getpid());
    // A lock directory path that does not fit is refused, not cut.
    orve::set_tty_lock_directory(std::string(5000, 'd').c_str());
    EXPECT_EQ(os_ttylock(device_.c_str(), false, &err), 0);
    EXPECT_EQ(err, ENAMETOOLONG);
}

TEST_F(Terminal, ReadsEndAtTerminatorsMaxlenOrTimeOut) {
    ASSERT_EQ(open_port(), 0);
    quick_line();
    send("abc\rdefgh");
    char terms[] = {'\r', '\n'};
    char buf[16];
    int len = -1;
    EXPECT_EQ(os_read_port(1, terms, 2, sizeof buf, &len, buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "abc");
    EXPECT_EQ(os_read_port(1, terms, 2, 3, &len, buf), 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "def");
    EXPECT_EQ(os_read_port(1, terms, 2, sizeof buf, &len, buf), 2);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "gh");
    // No time at all: nothing is read.
    send("x");
    EXPECT_EQ(os_read_port(0, terms, 2, sizeof buf, &len, buf), 2);
    char ch = 0;
    EXPECT_EQ(os_read_char(&ch, 1), 0);
    EXPECT_EQ(ch, 'x');
    EXPECT_EQ(os_read_char(&ch, 1), 2);
    // Pending input is discarded.
    send("junk");
    os_flush_port();
    EXPECT_EQ(os_read_char(&ch, 1), 2);
}

TEST_F(Terminal, EightBitDataAndSevenBitMatchingUnderParity) {
    option_("EIGHTBIT", "1");
    ASSERT_EQ(open_port(true), 0);
    quick_line();
    EXPECT_EQ(line().c_iflag & ISTRIP, 0u);
    send("\xff");
    int err = -1;
    EXPECT_EQ(os_read_termbuf(1, &err), 0xFF); // data, not a time-out
    EXPECT_EQ(err, 0);

    // Under parity, terminators and received bytes are compared on 7 bits.
    os_set_parity(os_parity_even);
    send("\xc1\xc2\x8d");
    char terms[] = {static_cast<char>('\r' | 0x80)};
    char buf[8];
    int len = 0;
    EXPECT_EQ(os_read_port(1, terms, 1, sizeof buf, &len, buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "AB");
    EXPECT_EQ(terms[0], '\r'); // reduced in the caller's array
    EXPECT_EQ(os_set_parity(os_parity_none), os_parity_even);
}

// Each read of a silent line waits 5 seconds; a 12-second limit reads three times (7, 2 and 0
// seconds left before them), about 15 seconds in all. The one slow test of the port.
TEST_F(Terminal, TimeLimitIsSpentInFiveSecondReads) {
    ASSERT_EQ(open_port(), 0);
    char terms[] = {'\r'};
    char buf[8];
    int len = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os_read_port(12, terms, 1, sizeof buf, &len, buf), 2);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 14.0);
    EXPECT_LT(seconds, 19.5);
}

TEST_F(Terminal, PacketReadersTranscribeAndCount) {
    ASSERT_EQ(open_port(), 0);
    quick_line();
    os_environment.transcribe = 1;
    os_set_flush_rate(2);
    FILE *t = fopen(path("transcript").c_str(), "w+");
    ASSERT_NE(t, nullptr);
    send("one\rtwo\r3");
    char terms[] = {'\r'};
    vstring packet;
    int rc = -1;
    EXPECT_EQ(os_readport(1, &packet, t, terms, 1, &rc), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(str(packet), "one");
    EXPECT_EQ(orve_test::read_file(path("transcript")), ""); // not flushed after one line
    bigvstring big;
    int term_no = 1;
    EXPECT_EQ(os_readbigport(1, &big, t, terms, &term_no), 1);
    EXPECT_EQ(orve_test::text(big), "two");
    EXPECT_EQ(os_transcript_lines, 2);
    EXPECT_EQ(orve_test::read_file(path("transcript")), "one\ntwo\n"); // flushed at the second
    char ch = 0;
    int err = 0;
    EXPECT_EQ(os_readchar(1, &ch, t, &err), 1);
    EXPECT_EQ(ch, '3');
    EXPECT_EQ(os_readport(1, &packet, t, terms, 1, &rc), 0);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(os_readchar(1, &ch, t, &err), 0);
    fclose(t);
    os_set_flush_rate(32);
}

TEST_F(Terminal, WriteportAppendsTheTerminatorAndLeavesThePacketAlone) {
    ASSERT_EQ(open_port(false, "\r\n"), 0);
    os_environment.term_has_lf = 1;
    FILE *t = fopen(path("transcript").c_str(), "w+");
    ASSERT_NE(t, nullptr);
    vstring packet = vs("hello");
    os_writeport(&packet, t); // transcribe off
    EXPECT_EQ(received(7), "hello\r\n");
    EXPECT_EQ(str(packet), "hello");

    // Mark parity sets bit 8 of what goes out, not of the caller's packet.
    os_set_parity(os_parity_mark);
    os_environment.transcribe = 1;
    os_environment.term_has_lf = 0;
    os_environment.terminator = vs("\r");
    os_writeport(&packet, t);
    EXPECT_EQ(received(6), "\xe8\xe5\xec\xec\xef\x8d");
    EXPECT_EQ(str(packet), "hello");
    fflush(t);
    EXPECT_EQ(orve_test::read_file(path("transcript")), "\xe8\xe5\xec\xec\xef\x8d\n");
    EXPECT_EQ(os_transcript_lines, 1);

    // The counted-string writers encode in place.
    vstring v = vs("A");
    os_writevstring(&v, nullptr);
    EXPECT_EQ(str(v), "\xc1");
    os_set_parity(os_parity_even);
    bigvstring b = orve_test::cs<1024>("AC");
    os_writebigvstring(&b, nullptr);
    EXPECT_EQ(orve_test::text(b), "A\xc3"); // 'A' has two 1 bits, 'C' three
    EXPECT_EQ(received(3), "\xc1"
                           "A\xc3");
    fclose(t);
}

TEST_F(Terminal, BreakAndNothingWithoutAPort) {
    os_break();
    EXPECT_TRUE(break_calls.empty());
    vstring v = vs("lost");
    os_write_port(&v); // no port: descriptor 0 is not written
    int err = 0;
    EXPECT_EQ(os_read_termbuf(1, &err), -2);
    EXPECT_EQ(err, EBADF);
    ASSERT_EQ(open_port(), 0);
    os_break();
    ASSERT_EQ(break_calls.size(), 1u);
    EXPECT_EQ(break_calls[0].second, 200);
}

// Output held by flow control is pushed on by the watchdog at the third tick of the write;
// os_finishread stops the watchdog.
TEST_F(Terminal, WatchdogRestartsHeldOutput) {
    orve_test::install_fast_sleep();
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(tcflow(slave_, TCOOFF), 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        vstring v = vs("held");
        os_write_port(&v);
        written = true;
    });
    EXPECT_EQ(received(4), "held");
    // The bytes can reach the other side a moment before the writer's call returns.
    for (int i = 0; i < 2000 && !written; i++) usleep(1000);
    const bool restarted = written;
    if (!restarted) tcflow(slave_, TCOON); // let the writer go before failing
    writer.join();
    EXPECT_TRUE(restarted);
    EXPECT_GE(flow_on_calls.load(), 1);
    EXPECT_EQ(flow_other_calls.load(), 0);
    EXPECT_EQ(os_writepending.load(), 0);
    os_finishread(false);
    const long ticks = orve_test::fast_sleep_total.load();
    usleep(20000);
    EXPECT_EQ(orve_test::fast_sleep_total.load(), ticks); // no watchdog left
}

} // namespace
