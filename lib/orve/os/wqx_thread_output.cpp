/* wqx_thread_output.cpp - the transport diagnostics written to the calling thread's output.
 *
 * Holds: the per-thread record (wqx_thread_context) under one thread-specific key, made once
 * per process with wqx_data_destruct as its thread-exit routine; the base name of per-thread
 * log files (wqx_thread_log_file_name) and the Unix I/O mode switch.
 * Functions: see wqx.h. None returns a status: a line that cannot be written is lost, and a
 * log file that cannot be made is reported to the shared server output.
 * Limits: one formatted line is at most 257 characters (WQX_LINE_BYTES with the NUL); the
 * caller's copy holds at most 1023 characters; a Unix I/O mode line at most 255, line feed
 * included (an over-long line is cut and loses its line feed).
 * Traps: the errno text is the one current on entry, taken before any formatting; errno is put
 * back on return. The base name is set before the threads start and only read afterwards.
 */
#include "os/wqx.h"

#include <orve/os_environment.h>

#include "core/format.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/ostime.h"
#include "os/tailor.h"
#include "os/unique.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

vstring wqx_thread_log_file_name;
int wqx_unixio_mode = 0;

pthread_key_t key_context;
std::once_flag key_context_set;

// Tries for a fresh Unix I/O mode file name when one exists already.
constexpr int UNIX_NAME_TRIES = 8;

pthread_key_t context_key() {
    std::call_once(key_context_set, [] { pthread_key_create(&key_context, wqx_data_destruct); });
    return key_context;
}

// The calling thread's record, made on first use; null when it cannot be allocated.
wqx_thread_context *thread_record() {
    wqx_thread_context *ctx = nullptr;
    wqx_data_get(&ctx);
    if (ctx != nullptr) return ctx;
    ctx = static_cast<wqx_thread_context *>(std::malloc(sizeof *ctx));
    if (ctx == nullptr) return nullptr;
    ctx->rundown = wqx_disconnect;
    ctx->output_file = nullptr;
    ctx->output_fd = -1;
    wqx_data_set(&ctx);
    return ctx;
}

void server_line(const char *text, uint32_t flags) {
    vstring v;
    orve::cs_sets(&v, text);
    wqx_write_server_output_file(&v, &flags);
}

// Reports a failed opening to the shared server output: the message and the error's text.
void report_open_failure(const char *what, int err) {
    server_line(what, 0);
    vstring t;
    orve::cs_set(&t, "", 0);
    caterrormessage(&t, err, false);
    wqx_write_server_output_file(&t, nullptr);
}

void write_thread_line(const char *text, int32_t n, uint32_t flags) {
    vstring v;
    orve::cs_set(&v, text, n);
    wqx_write_thread_output_file(&v, &flags);
}

// Appends `text` to the caller's copy buffer within WQX_COPY_BYTES - 1 characters.
void append_copy(char *copy, const char *text, int32_t n) {
    const size_t have = std::strlen(copy);
    const size_t room = static_cast<size_t>(WQX_COPY_BYTES - 1) - have;
    const size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    std::memcpy(copy + have, text, take);
    copy[have + take] = '\0';
}

// The body of the two formatting writers: format, copy, write when asked, errno line.
void write_message(bool write, char *copy, int print_errno, int saved, const char *format,
                   va_list ap) {
    char line[WQX_LINE_BYTES];
    int32_t n = 0;
    vstrprintf(line, WQX_LINE_BYTES, &n, format, ap);
    if (copy != nullptr) {
        copy[0] = '\0';
        append_copy(copy, line, n);
    }
    if (write) write_thread_line(line, n, 0);
    if (print_errno == 0) return;
    char eline[WQX_LINE_BYTES];
    const int32_t k = wqx_errno_line(eline, saved, WQX_THREAD_ERRNO_PREFIX);
    if (copy != nullptr) append_copy(copy, eline, k);
    if (write) write_thread_line(eline, k, 0);
}

// Opens the thread's Unix I/O mode file: "<base>-<unique>" resolved through the tailor file,
// created new with mode 0600 (a fresh unique string when the name exists already).
int open_unix_file() {
    vstring resolved;
    orve::cs_set(&resolved, "", 0);
    for (int i = 0; i < UNIX_NAME_TRIES; ++i) {
        vstring name;
        strvprintf(&name, "%v-", &wqx_thread_log_file_name);
        catuniquestring(&name);
        os_get_tailor(&name, &resolved);
        char path[vstring::capacity + 1];
        orve::cs_cstr(&resolved, path, sizeof path);
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) {
                char text[WQX_LINE_BYTES];
                strlprintf(text, WQX_LINE_BYTES, nullptr, "Can't create log file '%v': %m",
                           &resolved);
                server_line(text, 0);
            }
            return fd;
        }
    }
    return -1;
}

} // namespace

void wqx_data_get(wqx_thread_context **newptr) {
    *newptr = static_cast<wqx_thread_context *>(pthread_getspecific(context_key()));
}

void wqx_data_set(wqx_thread_context **newptr) {
    pthread_setspecific(context_key(), *newptr);
}

void wqx_data_destruct(void *context) {
    wqx_thread_context *ctx = static_cast<wqx_thread_context *>(context);
    if (ctx != nullptr && ctx->rundown != nullptr) ctx->rundown(&ctx);
}

void wqx_disconnect(wqx_thread_context **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    wqx_thread_context *c = *ctx;
    if (c->output_file != nullptr) os_close_file(c->output_file);
    if (c->output_fd != -1) close(c->output_fd);
    std::free(c);
    *ctx = nullptr;
    pthread_setspecific(context_key(), nullptr);
}

FILE *wqx_thread_output_file() {
    const int saved = errno;
    wqx_thread_context *ctx = thread_record();
    if (ctx == nullptr) return nullptr;
    if (ctx->output_file != nullptr) return ctx->output_file;
    vstring name;
    strvprintf(&name, "%v-", &wqx_thread_log_file_name);
    catuniquestring(&name);
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, create_stream, 0, &e1, &e2) != 1 || f == nullptr) {
        report_open_failure("Cannot create log file; discarding log", e1);
        vstring null_name;
        orve::cs_sets(&null_name, "/dev/null");
        f = nullptr;
        if (os_open_file(&f, &null_name, create_stream, 0, &e1, &e2) != 1 || f == nullptr) {
            report_open_failure("Cannot set thread log file to null", e1);
            errno = saved;
            return nullptr;
        }
    }
    ctx->output_file = f;
    errno = saved;
    return f;
}

void wqx_unix_thread_output(const vstring *message, const uint32_t *flags) {
    const int saved = errno;
    const uint32_t fl = flags != nullptr ? *flags : 0;
    wqx_thread_context *ctx = thread_record();
    if (ctx == nullptr) {
        server_line("Malloc failure; discarding log", fl);
        errno = saved;
        return;
    }
    if (ctx->output_fd == -1) {
        if (orve::cs_len(&wqx_thread_log_file_name) == 0 || (ctx->output_fd = open_unix_file()) < 0) {
            ctx->output_fd = -1;
            errno = saved;
            return;
        }
    }
    char line[WQX_UNIX_LINE_MAX + 1];
    int32_t n = 0;
    if ((fl & WQX_NO_STAMP) == 0) {
        timeval tv{};
        tm t{};
        if (gettimeofday(&tv, nullptr) != 0 || localtime_r(&tv.tv_sec, &t) == nullptr) {
            errno = saved;
            return;
        }
        strlprintf(line, sizeof line, &n, "%02d:%02d:%02d.%02d: ", t.tm_hour, t.tm_min, t.tm_sec,
                   static_cast<int>(tv.tv_usec / 10000));
    }
    const vstring empty{};
    const vstring *m = message != nullptr ? message : &empty;
    strlcatf(line, sizeof line, &n, (fl & WQX_NO_NEWLINE) ? "%v" : "%v\n", m);
    if (n > 0) {
        const ssize_t w = write(ctx->output_fd, line, static_cast<size_t>(n));
        (void)w;
    }
    errno = saved;
}

void wqx_write_thread_output_file(const vstring *message, const uint32_t *flags) {
    if (wqx_unixio_mode) {
        wqx_unix_thread_output(message, flags);
        return;
    }
    const int saved = errno;
    const uint32_t fl = flags != nullptr ? *flags : 0;
    FILE *f = os_output_file();
    if (f != nullptr) {
        if ((fl & WQX_NO_STAMP) == 0) os_write_datetime(f, true);
        const int32_t n = message != nullptr ? orve::cs_len(message) : 0;
        if (n > 0) fwrite(message->body, 1, static_cast<size_t>(n), f);
        if ((fl & WQX_NO_NEWLINE) == 0) fputc('\n', f);
    }
    errno = saved;
}

void wqx_write_thread_output_init(const vstring *filename) {
    if (filename != nullptr) copyvstring(&wqx_thread_log_file_name, filename);
    context_key();
    os_environment.output_proc = wqx_thread_output_file;
}

void wqx_write_thread_unix_init(const vstring *filename) {
    if (filename != nullptr) copyvstring(&wqx_thread_log_file_name, filename);
    context_key();
    wqx_unixio_mode = 1;
}

void wqx_write_message(char *copy, int print_errno, const char *format, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    write_message(true, copy, print_errno, saved, format, ap);
    va_end(ap);
    errno = saved;
}

void wqx_write_message_cond(int file_out, char *copy, int print_errno, const char *format, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    write_message(file_out > 0, copy, print_errno, saved, format, ap);
    va_end(ap);
    errno = saved;
}

void wqx_write_message_simple(const char *format, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    write_message(true, nullptr, 0, saved, format, ap);
    va_end(ap);
    errno = saved;
}

void wqx_write_message_hex_dump(const void *buffer, int bufflen, const char *prefix,
                                const char *format, ...) {
    constexpr int PER_LINE = 16, PER_BLOCK = 4;
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    write_message(true, nullptr, 0, saved, format, ap);
    va_end(ap);
    const unsigned char *b = static_cast<const unsigned char *>(buffer);
    for (int at = 0; b != nullptr && at < bufflen; at += PER_LINE) {
        const int count = bufflen - at < PER_LINE ? bufflen - at : PER_LINE;
        char line[WQX_LINE_BYTES];
        int32_t n = 0;
        strlprintf(line, WQX_LINE_BYTES, &n, "     %s", prefix != nullptr ? prefix : "");
        for (int i = 0; i < PER_LINE; ++i) {
            if (i % PER_BLOCK == 0) strlcatf(line, WQX_LINE_BYTES, &n, " ");
            if (i < count)
                strlcatf(line, WQX_LINE_BYTES, &n, "%02X", static_cast<unsigned>(b[at + i]));
            else
                strlcatf(line, WQX_LINE_BYTES, &n, "  ");
        }
        strlcatf(line, WQX_LINE_BYTES, &n, "  ");
        for (int i = 0; i < count && n < WQX_LINE_BYTES - 1; ++i) {
            const unsigned char c = b[at + i];
            line[n++] = (c >= 32 && c <= 127) ? static_cast<char>(c) : '.';
        }
        line[n] = '\0';
        write_thread_line(line, n, WQX_NO_STAMP);
    }
    errno = saved;
}
