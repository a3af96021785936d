/* terminal.cpp - the serial terminal port: set-up, lock files, watchdog, reads and writes.
 *
 * Holds: os_timer_delta, os_writepending, os_transcript_lines, the watchdog thread and its
 * stop signal, the lock directory and the replaceable terminal calls. Contracts: terminal.h.
 *
 * The watchdog sleeps through os_environment.centi_sleep_routine when one is installed (tests
 * install a fast one), else on a condition variable, so that os_finishread can stop it at
 * once and join it; it never holds a lock while it sleeps. Only one watchdog runs per process.
 *
 * Traps: a port read waits for the line's own time limit (VTIME 5.0 seconds) and the read
 * loops count that limit off the caller's seconds; writes are not examined (the line has no
 * way to report a lost byte); no call here reads or writes descriptor 0 when no port is open.
 */
#include "os/terminal.h"

#include "os/options.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/tailor.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int32_t os_timer_delta = 30;
std::atomic<int32_t> os_writepending{0};
int32_t os_transcript_lines = 0;

namespace {

// Line settings of the raw port: a read returns with what is there, or after 5.0 seconds.
constexpr cc_t PORT_READ_TENTHS = 50;
constexpr int PORT_READ_SECONDS = 5;
// Watchdog ticks of one write after which held output is restarted, and the count it restarts
// from: output is pushed on at the third tick of a write and every third tick after.
constexpr int32_t WATCHDOG_RESTART_COUNT = 4;
// Break length in milliseconds.
constexpr int BREAK_MILLISECONDS = 200;
// Lock attempts, and the wait between tries of the terminal's own lock (hundredths).
constexpr int LOCK_ATTEMPTS = 2;
constexpr int LOCKF_TRIES = 3;
constexpr int LOCKF_WAIT_HUNDREDTHS = 200;
// Control characters shown by the set-up trace.
constexpr int TRACED_CONTROL_CHARACTERS = 19;
// Mode of lock files: read-only for all.
constexpr mode_t LOCK_FILE_MODE = 0444;

int system_calls_set_attributes(int fd, int when, const struct termios *t) {
    return tcsetattr(fd, when, t);
}

orve::tty_calls tty = {system_calls_set_attributes, tcsendbreak, tcflow};

std::mutex lock_dir_mutex;
std::string lock_dir_override;

std::string lock_directory() {
    std::lock_guard<std::mutex> g(lock_dir_mutex);
    return lock_dir_override.empty() ? std::string(OS_TTY_LOCK_DIRECTORY) : lock_dir_override;
}

// "<dir>/LCK..<base name>" into out; false (ENAMETOOLONG) when it does not fit.
bool lock_name(const char *devname, char *out, size_t size) {
    const char *slash = std::strrchr(devname, '/');
    const char *base = slash ? slash + 1 : devname;
    const int n = std::snprintf(out, size, "%s/LCK..%s", lock_directory().c_str(), base);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool temporary_name(char *out, size_t size) {
    const int n = std::snprintf(out, size, "%s/LTMP.%05d", lock_directory().c_str(),
                                static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The error of the last failing call, or EAGAIN when the system left none.
int error_or_again() {
    return errno != 0 ? errno : EAGAIN;
}

bool port_open() {
    return os_environment.terminal_channel > 0;
}

// The name the open port was locked under: the lock goes by the name that took it, which is
// not the terminal's own name when QOVA_DEVICE names a link to it. Empty when none.
vstring locked_device{};

// The name to unlock the open port by.
void port_lock_name(vstring *device) {
    if (orve::cs_len(&locked_device) > 0)
        copyvstring(device, &locked_device);
    else
        os_get_device_name(device);
}

// ---- the watchdog --------------------------------------------------------------------------

std::mutex watchdog_mutex;
std::condition_variable watchdog_wake;
bool watchdog_stop = false;
bool watchdog_running = false;
pthread_t watchdog_thread; // OS_THREAD

// Waits one tick; false when the watchdog is to stop.
bool watchdog_sleep() {
    if (os_environment.centi_sleep_routine != nullptr) {
        os_environment.centi_sleep_routine(os_timer_delta * 100);
        std::lock_guard<std::mutex> g(watchdog_mutex);
        return !watchdog_stop;
    }
    std::unique_lock<std::mutex> g(watchdog_mutex);
    watchdog_wake.wait_for(g, std::chrono::seconds(os_timer_delta), [] { return watchdog_stop; });
    return !watchdog_stop;
}

// One tick: counts the tick of a pending write; the tick that brings the count to the restart
// count sets it back to 1 and pushes held output on.
void watchdog_tick() {
    int32_t pending = os_writepending.load();
    while (pending > 0) {
        const int32_t next = pending + 1 >= WATCHDOG_RESTART_COUNT ? 1 : pending + 1;
        if (os_writepending.compare_exchange_weak(pending, next)) {
            if (next == 1 && port_open()) tty.flow(os_environment.terminal_channel, TCOON);
            return;
        }
    }
}

// Starts the watchdog unless it runs; 0 or the error number.
int start_watchdog() {
    std::lock_guard<std::mutex> g(watchdog_mutex);
    if (watchdog_running) return 0;
    watchdog_stop = false;
    const int rc = pthread_create(&watchdog_thread, nullptr, os_tty_timer_service, nullptr);
    if (rc != 0) return rc;
    watchdog_running = true;
    return 0;
}

void stop_watchdog() {
    {
        std::lock_guard<std::mutex> g(watchdog_mutex);
        if (!watchdog_running) return;
        watchdog_stop = true;
    }
    watchdog_wake.notify_all();
    pthread_join(watchdog_thread, nullptr);
    std::lock_guard<std::mutex> g(watchdog_mutex);
    watchdog_running = false;
}

// ---- set-up ---------------------------------------------------------------------------------

void trace_termios(const struct termios &t) {
    os_write_message("  c_iflag - 0x%x", static_cast<unsigned>(t.c_iflag));
    os_write_message("  c_oflag - 0x%x", static_cast<unsigned>(t.c_oflag));
    os_write_message("  c_cflag - 0x%x", static_cast<unsigned>(t.c_cflag));
    os_write_message("  c_lflag - 0x%x", static_cast<unsigned>(t.c_lflag));
    for (int i = 0; i < TRACED_CONTROL_CHARACTERS; ++i)
        os_write_message("  c_cc[%d] - 0x%x", i, static_cast<unsigned>(t.c_cc[i]));
    os_write_message("  c_ispeed - %d", static_cast<int>(cfgetispeed(&t)));
    os_write_message("  c_ospeed - %d", static_cast<int>(cfgetospeed(&t)));
}

bool option_int(option *optlist, const char *name, int32_t *value) {
    if (optlist == nullptr) return false;
    vstring key;
    orve::cs_sets(&key, name);
    option *list = optlist;
    return get_option_int(&list, &key, value);
}

bool option_text(option *optlist, const char *name, vstring *value) {
    if (optlist == nullptr) return false;
    vstring key;
    orve::cs_sets(&key, name);
    option *list = optlist;
    return get_option_string(&list, &key, value);
}

bool same_word(const vstring &v, const char *word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(orve::cs_len(&v)) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (ascii_convert_to_lowercase[static_cast<unsigned char>(v.body[i])] !=
            ascii_convert_to_lowercase[static_cast<unsigned char>(word[i])])
            return false;
    return true;
}

// PARITY: sets os_environment.parity and the character format of the line.
void apply_parity(option *optlist, struct termios *t) {
    os_environment.parity = os_parity_none;
    vstring value;
    if (!option_text(optlist, "PARITY", &value)) return;
    const tcflag_t format = CSIZE | PARENB | PARODD;
    if (same_word(value, "NONE")) {
        t->c_cflag = (t->c_cflag & ~format) | CS8;
    } else if (same_word(value, "MARK")) {
        os_environment.parity = os_parity_mark;
    } else if (same_word(value, "SPACE")) {
        os_environment.parity = os_parity_space;
    } else if (same_word(value, "EVEN")) {
        os_environment.parity = os_parity_even;
        t->c_cflag = (t->c_cflag & ~format) | CS7 | PARENB;
    } else if (same_word(value, "ODD")) {
        os_environment.parity = os_parity_odd;
        t->c_cflag = (t->c_cflag & ~format) | CS7 | PARENB | PARODD;
    }
}

struct baud_row {
    int32_t rate;
    speed_t speed;
};
constexpr baud_row baud_rows[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},     {150, B150},     {300, B300},
    {600, B600},   {1200, B1200}, {1800, B1800}, {2000, B1800},   {2400, B2400},   {3600, B2400},
    {4800, B4800}, {7200, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
};

// The speed of a BAUDRATE value; B0 (hang up) for any value not in the list.
speed_t baud_speed(int32_t rate) {
    for (const baud_row &r : baud_rows)
        if (r.rate == rate) return r.speed;
    return B0;
}

// Steps of the set-up after the port is open; false after a failure that ends the call.
bool set_up_line(bool setspeed, option *optlist, bool trace, int *err_no) {
    const int fd = os_environment.terminal_channel;
    struct termios t;
    if (trace) os_write_message("Performing tcgetattr on terminal");
    if (tcgetattr(fd, &t) != 0) {
        *err_no = error_or_again();
        os_write_message("Error performing tcgetattr on terminal");
        os_ttyunlock(trace);
        return false;
    }
    if (trace) {
        os_write_message("struct termios returned:");
        trace_termios(t);
    }
    int32_t hostsync = 0, ttsync = 0, eightbit = 0, baudrate = 0;
    const bool has_hostsync = option_int(optlist, "HOSTSYNC", &hostsync);
    const bool has_ttsync = option_int(optlist, "TTSYNC", &ttsync);
    apply_parity(optlist, &t);
    bool has_eightbit = false;
    if (setspeed) {
        has_eightbit = option_int(optlist, "EIGHTBIT", &eightbit);
        if (option_int(optlist, "BAUDRATE", &baudrate)) {
            const speed_t s = baud_speed(baudrate);
            cfsetispeed(&t, s);
            cfsetospeed(&t, s);
        }
    }
    // Raw: no output processing, no canonical mode, echo or signal characters, no input
    // translation; breaks and parity errors ignored, input stripped to 7 bits; receiver on,
    // hang-up on close, hardware flow control.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG);
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | INLCR | IGNCR | ICRNL);
    t.c_iflag |= IGNBRK | IGNPAR | ISTRIP;
    t.c_cflag |= CREAD | HUPCL | CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = PORT_READ_TENTHS;
    if (has_hostsync) {
        if (hostsync == 1) t.c_iflag |= IXOFF;
        if (hostsync == 0) t.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    }
    if (has_ttsync) {
        if (ttsync == 1) t.c_iflag |= IXON;
        if (ttsync == 0) t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    }
    if (has_eightbit && eightbit == 1) {
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD)) | CS8;
        t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
    } else if (has_eightbit && eightbit == 0) {
        t.c_iflag |= ISTRIP;
    }
    if (trace) {
        os_write_message("Performing tcsetattr on terminal");
        os_write_message("struct termios try to set:");
        trace_termios(t);
    }
    if (tty.set_attributes(fd, TCSANOW, &t) != 0) {
        *err_no = error_or_again();
        os_write_message("Error performing tcsetattr on terminal");
        os_ttyunlock(trace);
        return false;
    }
    return true;
}

// Opens and locks the device; false after a failure that ends the call.
bool open_port(bool trace, int *err_no) {
    char device[vstring::capacity + 1];
    const char *env = os_environment_trusted() ? std::getenv("QOVA_DEVICE") : nullptr;
    if (env != nullptr && *env != '\0') {
        if (std::strlen(env) > static_cast<size_t>(vstring::capacity)) {
            *err_no = ENAMETOOLONG;
            os_write_message("Error opening device - %s", "QOVA_DEVICE");
            return false;
        }
        std::strcpy(device, env);
    } else {
        std::strcpy(device, OS_TTY_DEFAULT_DEVICE);
    }
    if (trace) os_write_message("Opening device - %s", device);
    errno = 0;
    const int fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *err_no = error_or_again();
        os_write_message("Error opening device - %s", device);
        return false;
    }
    os_environment.terminal_channel = fd;
    if (!isatty(fd)) {
        *err_no = error_or_again();
        os_write_message("File descriptor not a terminal");
        return false;
    }
    errno = 0;
    if (os_ttylock(device, trace, err_no) != 1) {
        if (*err_no == 0) *err_no = error_or_again();
        os_write_message("Cannot lock device");
        return false;
    }
    orve::cs_sets(&locked_device, device);
    return true;
}

// ---- transcripts ------------------------------------------------------------------------

void count_transcript_line(FILE *transcript) {
    ++os_transcript_lines;
    if (os_flush_rate >= 1 && os_transcript_lines % os_flush_rate == 0) std::fflush(transcript);
}

void transcribe_text(FILE *transcript, const char *text, int32_t n, bool line) {
    if (!os_environment.transcribe || transcript == nullptr) return;
    if (n > 0) std::fwrite(text, 1, static_cast<size_t>(n), transcript);
    if (line) {
        std::fputc('\n', transcript);
        count_transcript_line(transcript);
    }
}

void echo_text(const char *text, int32_t n) {
    if (!os_environment.verbose) return;
    FILE *out = os_output_file();
    if (n > 0) std::fwrite(text, 1, static_cast<size_t>(n), out);
}

// After a packet was read: the transcript line and the stamped diagnostic copy.
void log_packet(FILE *transcript, const char *text, int32_t n) {
    transcribe_text(transcript, text, n, true);
    if (os_environment.verbose) {
        FILE *out = os_output_file();
        os_write_datetime(out, true);
        echo_text(text, n);
        std::fputc('\n', out);
    }
}

const unsigned char *parity_table() {
    const int p = static_cast<int>(os_environment.parity);
    if (p <= os_parity_none || p > os_parity_odd) return nullptr;
    return os_parity_table.t[p];
}

void write_port(const char *body, int32_t n) {
    if (!port_open() || n <= 0) return;
    os_writepending.store(1);
    [[maybe_unused]] ssize_t w =
        write(os_environment.terminal_channel, body, static_cast<size_t>(n));
    os_writepending.store(0);
}

template <int C> void write_counted(orve_counted_string<C> *st, FILE *transcript) {
    const int32_t n = orve::cs_len(st);
    if (const unsigned char *table = parity_table())
        for (int32_t i = 0; i < n; ++i)
            st->body[i] = static_cast<char>(table[static_cast<unsigned char>(st->body[i])]);
    write_port(st->body, n);
    transcribe_text(transcript, st->body, n, false);
    echo_text(st->body, n);
}

// Reads up to `maxlen` into a counted string and reports it; the wrappers' common part.
template <int C>
int read_packet(int timelimit, orve_counted_string<C> *packet, FILE *transcript, char *terms,
                int term_no, int *result) {
    int len = 0;
    const int r = os_read_port(timelimit, terms, term_no, C, &len, packet->body);
    packet->length = len;
    *result = r;
    if (r == 2) return 0;
    if (r != 0 && r != 1) return -1;
    log_packet(transcript, packet->body, len);
    return 1;
}

} // namespace

void orve::set_tty_lock_directory(const char *path) {
    std::lock_guard<std::mutex> g(lock_dir_mutex);
    lock_dir_override = path ? path : "";
}

orve::tty_calls orve::set_tty_calls(const tty_calls &calls) {
    const tty_calls old = tty;
    tty.set_attributes = calls.set_attributes ? calls.set_attributes : system_calls_set_attributes;
    tty.send_break = calls.send_break ? calls.send_break : tcsendbreak;
    tty.flow = calls.flow ? calls.flow : tcflow;
    return old;
}

void *os_tty_timer_service(void *) {
    while (watchdog_sleep()) watchdog_tick();
    return nullptr;
}

void os_initread(const vstring *terminator, bool term_has_lf, bool verbose, bool transcribe,
                 bool setspeed, int /*wait_periods*/, option *optlist, int *dev_index,
                 void * /*dev_callback*/, int *err_no) {
    int32_t os_debug = 0;
    option_int(optlist, "OS_DEBUG", &os_debug);
    const bool trace = os_environment.debug != 0 || os_debug != 0;
    if (trace) os_write_message("os_initread called.");
    *err_no = 0;
    if (const int rc = start_watchdog(); rc != 0) {
        *err_no = rc;
        return;
    }
    if (*dev_index != 0) {
        *err_no = ENXIO;
        if (trace) os_write_message("dev_index not 0");
        return;
    }
    *dev_index = 1;
    if (!port_open() && !open_port(trace, err_no)) return;
    if (!set_up_line(setspeed, optlist, trace, err_no)) return;
    os_clr_fl(os_environment.terminal_channel, O_NONBLOCK);
    if (terminator != nullptr)
        copyvstring(&os_environment.terminator, terminator);
    else
        os_environment.terminator.length = 0;
    os_environment.term_has_lf = term_has_lf;
    os_environment.verbose = verbose;
    os_environment.transcribe = transcribe;
    if (trace) os_write_message("os_initread done.");
}

void os_finishread(bool /*setspeed*/) {
    const bool trace = os_environment.debug != 0;
    if (trace) {
        os_write_message("os_finishread called.");
        os_write_message("  terminal_channel = %d", os_environment.terminal_channel);
    }
    if (port_open()) {
        vstring device;
        port_lock_name(&device);
        errno = 0;
        const int rc = close(os_environment.terminal_channel);
        if (trace) os_write_message("  close status = %d (%d)", rc, errno);
        os_environment.terminal_channel = 0;
        os_environment.rcv_cnt = 0;
        os_ttyunlock_with_devname(&device, trace);
        locked_device.length = 0;
    }
    // Also after a set-up that failed before the port was open: the watchdog always ends here.
    stop_watchdog();
}

int os_read_lockpid(const char *lockfile) {
    const int fd = open(lockfile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int32_t pid = 0;
    const ssize_t n = read(fd, &pid, sizeof pid);
    close(fd);
    return n == static_cast<ssize_t>(sizeof pid) ? pid : -1;
}

int os_ttylock(const char *devname, bool debug, int *err_no) {
    char lockfile[PATH_MAX], tmpfile[PATH_MAX];
    if (!lock_name(devname, lockfile, sizeof lockfile) ||
        !temporary_name(tmpfile, sizeof tmpfile)) {
        *err_no = errno;
        return 0;
    }
    if (debug) os_write_message("os_ttylock - lockfile is %s, tmpfile is %s", lockfile, tmpfile);
    const int32_t mypid = static_cast<int32_t>(getpid());
    // Created new and never through a link; a leftover of an earlier process with this pid
    // is removed first.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmpfile, flags, LOCK_FILE_MODE);
    if (fd < 0 && errno == EEXIST && unlink(tmpfile) == 0)
        fd = open(tmpfile, flags, LOCK_FILE_MODE);
    if (fd < 0) {
        *err_no = errno;
        if (errno != ENOENT) unlink(tmpfile);
        if (debug) os_write_message("os_ttylock - cannot create temporary lock file");
        return 0;
    }
    const bool written = write(fd, &mypid, sizeof mypid) == static_cast<ssize_t>(sizeof mypid) &&
                         fchmod(fd, LOCK_FILE_MODE) == 0;
    if (close(fd) != 0 || !written) {
        *err_no = error_or_again();
        unlink(tmpfile);
        if (debug) os_write_message("os_ttylock - cannot create temporary lock file");
        return 0;
    }
    if (debug) os_write_message("os_ttylock - pid is %d", mypid);

    bool haslock = false;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS && !haslock;) {
        haslock = link(tmpfile, lockfile) == 0;
        if (debug) os_write_message("os_ttylock - haslock is %d", haslock ? 1 : 0);
        if (haslock) {
            if (!port_open()) break; // no descriptor to lock besides the file
            int rc;
            while ((rc = lockf(os_environment.terminal_channel, F_TLOCK, 0)) != 0 &&
                   (errno == EAGAIN || errno == EACCES) && ++attempt < LOCKF_TRIES)
                os_centi_sleep(LOCKF_WAIT_HUNDREDTHS);
            if (rc != 0) {
                *err_no = error_or_again();
                if (debug)
                    os_write_message("os_ttylock - lockf fails on terminal channel %d",
                                     os_environment.terminal_channel);
                unlink(lockfile);
                haslock = false;
            }
            break;
        }
        const int fpid = os_read_lockpid(lockfile);
        if (fpid == -1) break;
        if (fpid == 0) {
            if (debug) os_write_message("os_ttylock - cannot get fpid");
            break;
        }
        if (debug)
            os_write_message("os_ttylock - see if process %d that has the lock still exist", fpid);
        errno = 0;
        const int probe = kill(static_cast<pid_t>(fpid), 0);
        const int probe_errno = errno;
        if (debug) os_write_message("os_ttylock - check process status : %d", probe);
        ++attempt;
        if (probe != 0 && probe_errno == ESRCH) {
            if (debug) os_write_message("os_ttylock - no such process");
            unlink(lockfile);
        } else if (probe == 0 || probe_errno == EPERM) {
            if (debug) os_write_message("os_ttylock - device is locked by process %d", fpid);
            if (fpid != mypid) {
                unlink(tmpfile);
                *err_no = EAGAIN;
                return 0;
            }
            if (debug) os_write_message("os_ttylock - process itself");
            unlink(lockfile);
        }
    }
    unlink(tmpfile);
    return haslock ? 1 : 0;
}

namespace {

void unlock_device(const char *devname, bool debug, const char *who) {
    if (devname[0] == '\0') return;
    char lockfile[PATH_MAX];
    if (!lock_name(devname, lockfile, sizeof lockfile)) return;
    const int mypid = static_cast<int>(getpid());
    if (os_read_lockpid(lockfile) != mypid) return;
    if (debug) os_write_message("%s - pid %d now unlink file %s", who, mypid, lockfile);
    unlink(lockfile);
}

} // namespace

void os_ttyunlock(bool debug) {
    vstring device;
    port_lock_name(&device);
    char name[vstring::capacity + 1];
    unlock_device(orve::cs_cstr(&device, name, sizeof name), debug, "os_ttyunlock");
}

void os_ttyunlock_with_devname(const vstring *devname, bool debug) {
    char name[vstring::capacity + 1];
    unlock_device(orve::cs_cstr(devname, name, sizeof name), debug, "os_ttyunlock_with_devname");
}

void os_get_device_name(vstring *device) {
    device->length = 0;
    if (!port_open()) return;
    char path[PATH_MAX];
    if (ttyname_r(os_environment.terminal_channel, path, sizeof path) != 0) return;
    if (std::strlen(path) > static_cast<size_t>(vstring::capacity)) return;
    orve::cs_sets(device, path);
}

int os_isatty(int terminal) {
    return isatty(terminal) ? 1 : 0;
}

void os_clr_fl(int fd, int flags) {
    const int val = fcntl(fd, F_GETFL, 0);
    if (val < 0) return;
    fcntl(fd, F_SETFL, val & ~flags);
}

int os_read_termbuf(int timelimit, int *err_no) {
    *err_no = 0;
    if (os_environment.rcv_cnt <= 0 && timelimit >= 1) {
        if (!port_open()) {
            *err_no = EBADF;
            return -2;
        }
        int left = timelimit;
        for (;;) {
            // Each read of the line waits up to its own limit; that time is spent first.
            left = left > PORT_READ_SECONDS ? left - PORT_READ_SECONDS : 0;
            const ssize_t n = read(os_environment.terminal_channel, os_environment.term_buffer.body,
                                   static_cast<size_t>(bigvstring::capacity));
            if (n < 0) {
                *err_no = errno;
                os_environment.rcv_cnt = 0;
                return -2;
            }
            if (n > 0) {
                os_environment.rcv_cnt = static_cast<int32_t>(n);
                os_environment.rd_ptr = os_environment.term_buffer.body;
                break;
            }
            if (left == 0) break;
        }
    }
    if (os_environment.rcv_cnt <= 0) return -1;
    --os_environment.rcv_cnt;
    return static_cast<unsigned char>(*os_environment.rd_ptr++);
}

int os_read_char(char *ch, int timelimit) {
    int err = 0;
    const int c = os_read_termbuf(timelimit, &err);
    if (c == -1) return 2;
    if (c == -2) return err;
    *ch = static_cast<char>(c);
    return 0;
}

int os_read_port(int timelimit, char *terms, int term_no, int maxlen, int *len, char *buffer) {
    *len = 0;
    const bool seven_bits = os_environment.parity != os_parity_none;
    if (seven_bits)
        for (int i = 0; i < term_no; ++i) terms[i] = static_cast<char>(terms[i] & 0x7F);
    for (;;) {
        if (*len >= maxlen) return 1;
        int err = 0;
        int c = os_read_termbuf(timelimit, &err);
        if (c == -1) return 2;
        if (c == -2) return err;
        if (seven_bits) c &= 0x7F;
        for (int i = 0; i < term_no; ++i)
            if (static_cast<unsigned char>(terms[i]) == c) return 0;
        buffer[(*len)++] = static_cast<char>(c);
    }
}

int os_readport(int timelimit, vstring *packet, FILE *transcript, char *term_mask, int term_no,
                int *retcode) {
    return read_packet(timelimit, packet, transcript, term_mask, term_no, retcode);
}

int os_readbigport(int timelimit, bigvstring *packet, FILE *transcript, char *term_mask,
                   int *term_no) {
    int result = 0;
    const int r = read_packet(timelimit, packet, transcript, term_mask, *term_no, &result);
    if (r < 0) *term_no = result;
    return r;
}

int os_readchar(int timelimit, char *ch, FILE *transcript, int *errno_) {
    int err = 0;
    int c = os_read_termbuf(timelimit, &err);
    if (c == -1) return 0;
    if (c == -2) {
        *errno_ = err;
        return -1;
    }
    if (os_environment.parity != os_parity_none) c &= 0x7F;
    *ch = static_cast<char>(c);
    transcribe_text(transcript, ch, 1, false);
    if (*ch == '\n' && os_environment.transcribe && transcript != nullptr)
        count_transcript_line(transcript);
    echo_text(ch, 1);
    return 1;
}

void os_flush_port() {
    os_environment.rcv_cnt = 0;
    if (port_open()) tcflush(os_environment.terminal_channel, TCIFLUSH);
}

void os_write_port(const vstring *st) {
    write_port(st->body, orve::cs_len(st));
}

void os_write_bigport(const bigvstring *st) {
    write_port(st->body, orve::cs_len(st));
}

void os_writevstring(vstring *st, FILE *transcript) {
    write_counted(st, transcript);
}

void os_writebigvstring(bigvstring *st, FILE *transcript) {
    write_counted(st, transcript);
}

void os_writeport(const vstring *packet, FILE *transcript) {
    // The packet and its terminator go out from a copy: the parity encoding works in place,
    // and the caller's packet stays exactly as it was.
    vstring out;
    copyvstring(&out, packet);
    catvstring(&out, &os_environment.terminator);
    os_writevstring(&out, transcript);
    if (!os_environment.term_has_lf) {
        transcribe_text(transcript, nullptr, 0, true);
        if (os_environment.verbose) std::fputc('\n', os_output_file());
    }
}

void os_break() {
    if (port_open()) tty.send_break(os_environment.terminal_channel, BREAK_MILLISECONDS);
}

os_parities os_set_parity(os_parities parity) {
    const os_parities old = os_environment.parity;
    os_environment.parity = parity;
    return old;
}

os_parities os_get_parity() {
    return os_environment.parity;
}
