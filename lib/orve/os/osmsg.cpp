/* osmsg.cpp - diagnostic output stream, message writers, error texts, operator messages,
 * the logged exit and the daemon start.
 *
 * Holds: os_caterrormessage_buffer (under os_caterrormessage_mutex), os_flush_rate, the
 * parity tables, and the two seams (syslog writer, status-code texts).
 * Functions: see osmsg.h. Nothing returns a status except os_daemon_init (0 / -1).
 * Limits: message, operator and exit texts are cut at 256 characters; the system-log line is
 * "%ORVE-W-" and at most 256 characters of the message, built in a SYSLOG_TEXT_SIZE buffer and
 * handed to syslog as the argument of a "%s" format, so that no '%' in it is ever read as a
 * conversion.
 * Traps: os_insure_open_output takes the file mutex only around each open, so a threaded
 * program calls os_output_file() once while it starts. The QOVA_OUTPUT file is created new
 * (O_EXCL|O_NOFOLLOW): a name that exists already gets a fresh unique string.
 */
#include "os/osmsg.h"

#include <orve/os_environment.h>

#include "core/fatal.h"
#include "core/format.h"
#include "os/trace.h"
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/ostime.h"
#include "os/tailor.h"
#include "os/unique.h"
#include "platform/zqlog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

int32_t os_flush_rate = 32;

namespace {

vstring os_caterrormessage_buffer;

void platform_syslog(int priority, const char *text) {
    syslog(priority, "%s", text);
}

// What the system log receives in front of every message.
constexpr char SYSLOG_PREFIX[] = "%ORVE-W-";
// The prefix, a message of at most 256 characters and the NUL.
constexpr size_t SYSLOG_TEXT_SIZE = sizeof SYSLOG_PREFIX + vstring::capacity;

// Longest log directory os_daemon_init changes into.
constexpr int32_t DAEMON_DIRECTORY_MAX = 255;

std::atomic<os_syslog_routine> syslog_routine{platform_syslog};
std::atomic<os_status_text_routine> status_text_routine{nullptr};

// Attempts at a fresh QOVA_OUTPUT name before giving up on that file.
constexpr int OUTPUT_NAME_ATTEMPTS = 16;

// The system's text for an error number, or null when it has none.
const char *system_error_text(int err, char *buf, size_t size) {
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char *t = strerror_r(err, buf, size);
    if (t == nullptr || *t == '\0') return nullptr;
    // glibc answers unknown numbers with "Unknown error N": the system has no text for it.
    if (std::strncmp(t, "Unknown error", 13) == 0) return nullptr;
    return t;
}

// Opens "<base>-<unique>" as a new file, mode 0600; returns the stream or null.
FILE *open_output_named(const char *base) {
    for (int attempt = 0; attempt < OUTPUT_NAME_ATTEMPTS; ++attempt) {
        vstring name;
        orve::cs_sets(&name, base);
        orve::cs_catchar(&name, '-');
        catuniquefilestring(&name);
        if (name.length >= vstring::capacity) return nullptr; // no room for the unique part
        char path[vstring::capacity + 1];
        orve::cs_cstr(&name, path, sizeof path);
        os_lock_file_mutex();
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        FILE *f = nullptr;
        if (fd >= 0) {
            f = fdopen(fd, "w");
            if (f == nullptr) close(fd);
        }
        const int err = errno;
        os_unlock_file_mutex();
        if (f != nullptr) return f;
        if (fd >= 0 || err != EEXIST) return nullptr;
    }
    return nullptr;
}

FILE *open_fd_stream(int fd, const char *mode) {
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

void write_stamped(const char *text, int32_t n) {
    FILE *out = os_output_file();
    if (out == nullptr) return;
    os_write_datetime(out, true);
    if (n > 0) fwrite(text, 1, static_cast<size_t>(n), out);
    fputc('\n', out);
}

} // namespace

os_syslog_routine os_set_syslog_routine(os_syslog_routine routine) {
    return syslog_routine.exchange(routine ? routine : platform_syslog);
}

os_status_text_routine os_set_status_text_routine(os_status_text_routine routine) {
    return status_text_routine.exchange(routine);
}

bool os_status_text_routine_registered() { return status_text_routine.load() != nullptr; }

void os_redirect_output(int fno) {
    if (fno < 0) return;
    if (fno != STDOUT_FILENO) dup2(fno, STDOUT_FILENO);
    if (fno != STDERR_FILENO) dup2(fno, STDERR_FILENO);
}

void os_insure_open_output() {
    if (os_environment.output_file != nullptr) return;
    os_init_startup();
    FILE *f = nullptr;
    char base[OS_ENV_VALUE_MAX + 1];
    if (os_environment_trusted() && os_env_lookup("QOVA_OUTPUT", base))
        f = open_output_named(base);
    if (os_environment.output_null) {
        if (f == nullptr) {
            os_lock_file_mutex();
            f = open_fd_stream(open("/dev/null", O_WRONLY | O_CLOEXEC), "w");
            os_unlock_file_mutex();
        } else {
            os_environment.output_null = 0;
        }
    }
    // A file or the null device that the process asked for takes over its standard output and
    // standard error; the default stream is standard error itself, and standard output stays
    // the program's own (a channel program may speak a protocol on it).
    const bool take_over = f != nullptr;
    if (f == nullptr) {
        os_lock_file_mutex();
        f = open_fd_stream(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0), "w");
        os_unlock_file_mutex();
    }
    if (f == nullptr) {
        zqlog(5, "Fatal error in os_insure_open_output()");
        orve::raise_fatal(EXIT_FAILURE, "Fatal error in os_insure_open_output()");
    }
    setvbuf(f, nullptr, _IONBF, 0);
    os_environment.output_file = f;
    if (take_over) os_redirect_output(fileno(f));
}

FILE *os_output_file() {
    if (os_environment.output_proc != nullptr) return os_environment.output_proc();
    if (os_environment.output_file == nullptr) os_insure_open_output();
    return os_environment.output_file;
}

void os_output_message(const vstring *message) {
    write_stamped(message->body, orve::cs_len(message));
}

void os_write_output_file(const char *message_body, int message_length) {
    int32_t n = message_length < 0 ? 0 : message_length;
    if (message_body == nullptr) n = 0;
    if (n > 0 && message_body[n - 1] == '\n') {
        --n;
        if (n > 0 && message_body[n - 1] == '\r') --n;
    }
    debug_write_line("%.*s\n", n, message_body);
}

void os_err_doit(bool errnoflag, const char *fmt, va_list ap) {
    const int saved = errno;
    vstring line;
    char buffer[vstring::capacity + 1];
    int32_t written = 0;
    vstrprintf(buffer, sizeof buffer, &written, fmt, ap);
    // The buffer holds 256 characters and the NUL; vstrprintf keeps one byte for the NUL.
    orve::cs_set(&line, buffer, written);
    os_output_message(&line);
    if (errnoflag) {
        vstring err;
        orve::cs_sets(&err, "          ERRNO Error: ");
        char tbuf[256];
        const char *t = system_error_text(saved, tbuf, sizeof tbuf);
        if (t != nullptr) {
            orve::cs_append(&err, t, static_cast<int32_t>(std::strlen(t)));
        } else {
            char num[64];
            int k = std::snprintf(num, sizeof num, "(No formatted text for errno = %d)", saved);
            orve::cs_append(&err, num, k);
        }
        os_output_message(&err);
    }
    errno = saved;
}

void os_write_message(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    os_err_doit(false, format, ap);
    va_end(ap);
}

void os_write_error_message(bool print_errno, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    os_err_doit(print_errno, format, ap);
    va_end(ap);
}

int os_errno() {
    return errno;
}

void os_puterrmsg(vstring *buffer, int *err_no) {
    char tbuf[256];
    const char *t = system_error_text(*err_no, tbuf, sizeof tbuf);
    if (t != nullptr) {
        orve::cs_sets(buffer, t);
        return;
    }
    char num[64];
    int k = std::snprintf(num, sizeof num, "(No formatted text for errno = %d)", *err_no);
    orve::cs_set(buffer, num, k);
}

void caterrormessage(vstring *estring, int istat, bool multiline) {
    orve::mutex_guard g(&os_caterrormessage_mutex);
    os_puterrmsg(&os_caterrormessage_buffer, &istat);
    if (!multiline) {
        for (int32_t i = 0; i < orve::cs_len(&os_caterrormessage_buffer); ++i)
            if (os_caterrormessage_buffer.body[i] == '\n') os_caterrormessage_buffer.body[i] = ' ';
    }
    catvstring(estring, &os_caterrormessage_buffer);
}

void catruntimemessage(vstring *cstring, int v) {
    char text[96];
    int k = std::snprintf(text, sizeof text, "Run-time status value not recognised: %d", v);
    orve::cs_append(cstring, text, k);
}

int32_t statustoerror() {
    return ORVE__PASUNKNOWN;
}

const vstring *os_locale_pstring(const vstring *text, int identifier) {
    thread_local vstring localised;
    if (os_environment.locale_switch == nullptr || identifier == 0) return text;
    const char *t = os_environment.locale_switch(identifier);
    if (t == nullptr) return text;
    orve::cs_sets(&localised, t);
    return &localised;
}

const char *os_locale_asciz(const char *text, int identifier) {
    if (os_environment.locale_switch == nullptr || identifier == 0) return text;
    const char *t = os_environment.locale_switch(identifier);
    return t != nullptr ? t : text;
}

void os_syslog(const vstring *message, int priority) {
    const int32_t n = orve::cs_len(message);
    if (n == 0) return;
    char text[SYSLOG_TEXT_SIZE];
    size_t k = 0;
    for (const char *p = SYSLOG_PREFIX; *p; ++p) text[k++] = *p;
    for (int32_t i = 0; i < n; ++i) {
        const char c = message->body[i];
        if (c == '\0') break; // the log line ends at a NUL anyway
        text[k++] = c;
    }
    text[k] = '\0';
    syslog_routine.load()(priority, text);
}

void os_sndopr(const vstring *message, int priority) {
    orve::mutex_guard g(&os_sndopr_mutex);
    os_syslog(message, priority);
}

void os_sndopr_long(const char *text, int32_t length, int priority) {
    if (text == nullptr || length <= 0) return;
    const int32_t n = length < OS_SNDOPR_LONG_MAX ? length : OS_SNDOPR_LONG_MAX;
    char line[sizeof SYSLOG_PREFIX + OS_SNDOPR_LONG_MAX];
    size_t k = 0;
    for (const char *p = SYSLOG_PREFIX; *p; ++p) line[k++] = *p;
    for (int32_t i = 0; i < n && text[i] != '\0'; ++i) line[k++] = text[i];
    line[k] = '\0';
    orve::mutex_guard g(&os_sndopr_mutex);
    syslog_routine.load()(priority, line);
}

void os_exit(int code, const vstring *reason) {
    const int saved = errno;
    char text[vstring::capacity + 1];
    text[0] = '\0';
    if (reason != nullptr && orve::cs_len(reason) > 0) {
        orve::cs_cstr(reason, text, sizeof text);
    } else if (code != 0) {
        os_status_text_routine routine = status_text_routine.load();
        const char *t = routine ? routine(code) : nullptr;
        if (t != nullptr) {
            std::strncpy(text, t, sizeof text - 1);
            text[sizeof text - 1] = '\0';
        }
    }
    os_write_message("Exit code = %d (%d) - %s\n", code, saved, text);
    std::exit(code);
}

int os_daemon_init() {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) std::exit(0);
    vstring dir;
    os_get_tailors("ORVE_LOG", &dir);
    // A directory name too long to hand over is not cut (the cut name is another directory):
    // the daemon keeps its working directory, as for a missing one.
    if (dir.length > DAEMON_DIRECTORY_MAX) dir.length = 0;
    char path[vstring::capacity + 1];
    orve::cs_cstr(&dir, path, sizeof path);
    setsid();
    if (path[0] != '\0' && chdir(path) != 0) {
        // The log directory is missing: the daemon keeps the working directory it had.
    }
    umask(07007); // 3591: no set-id or sticky bits, nothing for others
    return 0;
}

void os_set_flush_rate(int flush_rate) {
    os_flush_rate = flush_rate;
}

namespace {

constexpr int ones7(int b) {
    int n = 0;
    for (int i = 0; i < 7; ++i) n += (b >> i) & 1;
    return n;
}

constexpr os_parity_tables build_parity() {
    os_parity_tables r{};
    for (int b = 0; b < 256; ++b) {
        const int low = b & 0x7F;
        const bool odd_ones = ones7(low) % 2 != 0;
        r.t[os_parity_none][b] = static_cast<unsigned char>(b);
        r.t[os_parity_mark][b] = static_cast<unsigned char>(low | 0x80);
        r.t[os_parity_space][b] = static_cast<unsigned char>(low);
        r.t[os_parity_even][b] = static_cast<unsigned char>(odd_ones ? low | 0x80 : low);
        r.t[os_parity_odd][b] = static_cast<unsigned char>(odd_ones ? low : low | 0x80);
    }
    return r;
}

} // namespace

constinit const os_parity_tables os_parity_table = build_parity();
