/* wqx_debug_output.cpp - the shared server output file of the transport diagnostics.
 *
 * Holds: wqx_server_output_file (the stream, null until set up or first used) and
 * wqx_server_output_mutex (an OS_MUTEX: it guards every write, open and close of the stream).
 * Functions: see wqx.h; nothing returns a status, lines that cannot be written are lost.
 * Limits: a formatted line is at most 257 characters (WQX_LINE_BYTES with the NUL); the errno
 * line is cut the same way.
 * Traps: the errno text is the one current on entry, captured before any formatting; errno is
 * restored on return so that callers reporting a failure keep their error number.
 */
#include "os/wqx.h"

#include <orve/os_environment.h>

#include "core/fatal.h"
#include "core/format.h"
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/osmsg.h"
#include "os/ostime.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

FILE *wqx_server_output_file = nullptr;
OS_MUTEX wqx_server_output_mutex;

// Run-time code of the fatal exit for an output set-up made in the wrong order.
constexpr int WQX_MISUSE_EXIT_CODE = 0;

// Writes n bytes as one line to the shared file; the caller holds the mutex.
void write_line_locked(const char *text, int32_t n, uint32_t flags) {
    if (wqx_server_output_file == nullptr) {
        os_insure_open_output();
        wqx_server_output_file = os_environment.output_file;
        if (wqx_server_output_file == nullptr) return;
    }
    FILE *f = wqx_server_output_file;
    if ((flags & WQX_NO_STAMP) == 0) os_write_datetime(f, true);
    if (n > 0) fwrite(text, 1, static_cast<size_t>(n), f);
    if ((flags & WQX_NO_NEWLINE) == 0) fputc('\n', f);
}

void write_line(const char *text, int32_t n, uint32_t flags) {
    orve::mutex_guard g(&wqx_server_output_mutex);
    write_line_locked(text, n, flags);
}

} // namespace

int wqx_strerror_r(int errnum, char *buf, int32_t buflen) {
    if (buf == nullptr || buflen < 1) return -1;
    char tbuf[256];
    // GNU strerror_r returns a pointer that may or may not be tbuf.
    const char *t = strerror_r(errnum, tbuf, sizeof tbuf);
    // glibc answers numbers it does not know with "Unknown error N": no text for them.
    if (t == nullptr || *t == '\0' || std::strncmp(t, "Unknown error", 13) == 0) return -1;
    std::strncpy(buf, t, static_cast<size_t>(buflen - 1));
    buf[buflen - 1] = '\0';
    return 0;
}

int32_t wqx_errno_line(char *line, int errnum, const char *prefix) {
    int32_t k = 0;
    char etext[WQX_LINE_BYTES];
    if (wqx_strerror_r(errnum, etext, sizeof etext) == 0)
        strlprintf(line, WQX_LINE_BYTES, &k, "%s%s", prefix, etext);
    else
        strlprintf(line, WQX_LINE_BYTES, &k, "(No formatted text for errno = %d)", errnum);
    return k;
}

void wqx_write_server_message(int print_errno, const char *format, ...) {
    const int saved = errno;
    char line[WQX_LINE_BYTES];
    int32_t n = 0;
    va_list ap;
    va_start(ap, format);
    vstrprintf(line, WQX_LINE_BYTES, &n, format, ap);
    va_end(ap);
    {
        orve::mutex_guard g(&wqx_server_output_mutex);
        write_line_locked(line, n, 0);
        if (print_errno != 0) {
            char text[WQX_LINE_BYTES];
            const int32_t k = wqx_errno_line(text, saved, WQX_SERVER_ERRNO_PREFIX);
            write_line_locked(text, k, 0);
        }
    }
    errno = saved;
}

void wqx_write_server_output_file(const vstring *message, const uint32_t *flags) {
    const int saved = errno;
    write_line(message != nullptr ? message->body : nullptr,
               message != nullptr ? orve::cs_len(message) : 0, flags != nullptr ? *flags : 0);
    errno = saved;
}

void wqx_write_server_output_init() {
    // Made here, while the program sets up before its threads start, rather than on a first
    // lock that two threads could race to.
    if (wqx_server_output_mutex.init == 0) os_create_mutex(&wqx_server_output_mutex);
    orve::mutex_guard g(&wqx_server_output_mutex);
    if (wqx_server_output_file != nullptr) return;
    if (os_environment.output_proc != nullptr)
        orve::raise_fatal(WQX_MISUSE_EXIT_CODE,
                          "wqx_write_server_output_init called after a per-thread output routine "
                          "was installed");
    wqx_server_output_file = os_environment.output_file;
}

void wqx_write_server_output_nil() {
    orve::mutex_guard g(&wqx_server_output_mutex);
    if (wqx_server_output_file == nullptr) return;
    if (wqx_server_output_file != stdout && wqx_server_output_file != stderr)
        fclose(wqx_server_output_file);
    if (os_environment.output_file == wqx_server_output_file) os_environment.output_file = nullptr;
    wqx_server_output_file = nullptr;
    os_environment.output_file = nullptr;
}
