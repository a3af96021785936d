/* wqx.h - the transport's diagnostics writers: the shared server output file.
 *
 * The shared server output file is one stream for the whole process, written under its own
 * OS_MUTEX (wqx_server_output_mutex; it locks only when the caller installed mutex hooks).
 * It is taken from os_environment.output_file by wqx_write_server_output_init, or on the
 * first write (os_insure_open_output opens the process's diagnostic output then).
 *
 *   wqx_write_server_message(print_errno, format, ...)
 *       formats one line with vstrprintf (at most 257 characters; %v, %m and the rest of the
 *       bounded formatter's conversions) and writes "HH:MM:SS.cc: " line "\n". With
 *       print_errno non-zero a second line follows: "          ERRNO Error: " and the text of
 *       the errno that held when the call began, or "(No formatted text for errno = N)" when
 *       the system has no text for it. errno is left as it was on entry.
 *   wqx_write_server_output_file(message, flags)
 *       writes one counted-string line; *flags bit 1 = no time stamp, bit 2 = no line feed
 *       (a null flags pointer means 0). No flush.
 *   wqx_write_server_output_init()
 *       takes os_environment.output_file as the shared file, once. Calling it after a
 *       per-thread output routine was installed (os_environment.output_proc) is a misuse that
 *       takes the fatal-error path with code 0.
 *   wqx_write_server_output_nil()
 *       closes and forgets the shared file and clears os_environment.output_file.
 *
 * The calling thread's output (wqx_thread_output.cpp):
 *   wqx_write_message(copy, print_errno, format, ...)
 *       one formatted line to the thread's output; with print_errno a second line
 *       "    Error: " and the text of errno at entry ("(No formatted text for errno = N)" when
 *       the system has none). `copy`, when not null, is a buffer of WQX_COPY_BYTES: it gets the
 *       line, then the errno line appended directly, cut at 1023 characters, NUL-terminated.
 *   wqx_write_message_cond(file_out, copy, ...)   as above, but writes only when file_out > 0;
 *       `copy` is filled either way.
 *   wqx_write_message_simple(format, ...)         the formatted line only.
 *   wqx_write_message_hex_dump(buffer, bufflen, prefix, format, ...)
 *       the heading, then one line per 16 bytes: five blanks, prefix, four blocks of four bytes
 *       in upper-case hex (each block led by a blank; a short last line keeps the columns),
 *       two blanks and the bytes as characters (32..127 as themselves, others '.').
 *   wqx_write_thread_output_file(message, flags)  one counted-string line to os_output_file(),
 *       or to the Unix I/O mode file (wqx_unix_thread_output).
 *   wqx_thread_output_file()   the output_proc routine: the thread's own log stream,
 *       "<base>-<16 base-36 characters>", opened with os_open_file on first use; a failed
 *       opening reports "Cannot create log file; discarding log" and the error text to the
 *       shared server output and falls back to /dev/null (null when that fails too).
 *   wqx_write_thread_output_init(base)  stores the base name, installs wqx_thread_output_file.
 *   wqx_write_thread_unix_init(base)    stores the base name, switches the Unix I/O mode on:
 *       each thread writes its own file (created new, mode 0600) with one write per line of at
 *       most 255 characters; an empty base discards lines.
 *   wqx_data_get / wqx_data_set / wqx_data_destruct / wqx_disconnect
 *       the thread's record under one thread-specific key (made once per process); the record
 *       and its file are released when the thread ends.
 *
 * The writers never fail towards their callers: a line that cannot be written is lost. They
 * leave errno as it was on entry.
 */
#ifndef ORVE_OS_WQX_H
#define ORVE_OS_WQX_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>

// Line flags of the one-line writers.
constexpr uint32_t WQX_NO_STAMP = 1;
constexpr uint32_t WQX_NO_NEWLINE = 2;

// Size of the formatting buffer of one diagnostic line, NUL included.
constexpr int32_t WQX_LINE_BYTES = 258;

// Leader of the errno line of the server writer (ten blanks first).
constexpr const char WQX_SERVER_ERRNO_PREFIX[] = "          ERRNO Error: ";

ORVE_API void wqx_write_server_message(int print_errno, const char *format, ...);
ORVE_API void wqx_write_server_output_file(const vstring *message, const uint32_t *flags);
ORVE_API void wqx_write_server_output_init();
ORVE_API void wqx_write_server_output_nil();

// Size of the caller's copy buffer of wqx_write_message (at most 1023 characters and the NUL).
constexpr int32_t WQX_COPY_BYTES = 1024;
// Leader of the errno line of the thread writers.
constexpr const char WQX_THREAD_ERRNO_PREFIX[] = "    Error: ";
// Longest line of the Unix I/O mode, line feed included.
constexpr int32_t WQX_UNIX_LINE_MAX = 255;

// The per-thread diagnostics record.
struct wqx_thread_context {
    void (*rundown)(wqx_thread_context **ctx);
    FILE *output_file;
    int output_fd;
};

ORVE_API void wqx_write_message(char *copy, int print_errno, const char *format, ...);
ORVE_API void wqx_write_message_cond(int file_out, char *copy, int print_errno,
                                     const char *format, ...);
ORVE_API void wqx_write_message_simple(const char *format, ...);
ORVE_API void wqx_write_message_hex_dump(const void *buffer, int bufflen, const char *prefix,
                                         const char *format, ...);
ORVE_API void wqx_write_thread_output_file(const vstring *message, const uint32_t *flags);
ORVE_API void wqx_unix_thread_output(const vstring *message, const uint32_t *flags);
ORVE_API FILE *wqx_thread_output_file();
ORVE_API void wqx_write_thread_output_init(const vstring *filename);
ORVE_API void wqx_write_thread_unix_init(const vstring *filename);
ORVE_API void wqx_data_get(wqx_thread_context **newptr);
ORVE_API void wqx_data_set(wqx_thread_context **newptr);
ORVE_API void wqx_data_destruct(void *context);
ORVE_API void wqx_disconnect(wqx_thread_context **ctx);

// The errno text of a diagnostics line: `prefix` and the system's text for errnum, or
// "(No formatted text for errno = N)"; at most WQX_LINE_BYTES - 1 characters. Its length.
int32_t wqx_errno_line(char *line, int errnum, const char *prefix);

// The system's text for an error number copied into buf (at most buflen bytes with the NUL);
// 0, or -1 when the system has no text for it.
int wqx_strerror_r(int errnum, char *buf, int32_t buflen);

#endif
