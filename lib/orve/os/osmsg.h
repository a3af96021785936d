/* osmsg.h - the diagnostic output stream, message writers, error texts, operator messages to
 * the system log, and the logged exit.
 *
 * Diagnostic stream: os_environment.output_proc when installed (asked every time), else
 * os_environment.output_file, opened once per process by os_insure_open_output: the file
 * "<QOVA_OUTPUT>-<unique string>" (created new, mode 0600; QOVA_OUTPUT is ignored in a set-id
 * or privileged process), else /dev/null with output_null, else a duplicate of standard
 * error. The stream is unbuffered. The QOVA_OUTPUT file and the null device take over
 * standard output and standard error too; the default leaves both as they are, so that the
 * library never writes on the program's standard output.
 * No stream at all: a server-log line and the fatal-error path.
 *
 * Writers: os_write_message / os_write_error_message format at most 256 characters with
 * vstrprintf and write "HH:MM:SS.cc: " text "\n"; the errno line is
 * "          ERRNO Error: " and the text of the error number current on entry.
 *
 * Seams for calls that go up the stack or out of the process:
 *   os_set_syslog_routine   receives (priority, text): the finished log line ("%ORVE-W-" and
 *                           the message), never a format; the default logs it with
 *                           syslog(priority, "%s", text).
 *   os_set_status_text_routine  the status-code text for os_exit (the public interface
 *                           registers its table); without one the text is empty.
 *
 * Limits: messages, operator messages and exit reasons are cut at 256 characters.
 * Not here: writing counted strings to the terminal port (os_writevstring and
 * os_writebigvstring) is in os/terminal.h, with the port itself.
 */
#ifndef ORVE_OS_OSMSG_H
#define ORVE_OS_OSMSG_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_environment.h>
#include <orve/qova_err.h>

#include <cstdarg>
#include <cstdio>

// Syslog-shaped writer: `format` is a printf format with every literal '%' doubled.
using os_syslog_routine = void (*)(int priority, const char *text);
// Text of a status code (a condition value); never null.
using os_status_text_routine = const char *(*)(int code);

ORVE_API os_syslog_routine os_set_syslog_routine(os_syslog_routine routine);
ORVE_API os_status_text_routine os_set_status_text_routine(os_status_text_routine routine);
ORVE_API bool os_status_text_routine_registered();

// Diagnostic output.
ORVE_API FILE *os_output_file();
ORVE_API void os_insure_open_output();
ORVE_API void os_redirect_output(int fno);
ORVE_API void os_output_message(const vstring *message);
ORVE_API void os_write_output_file(const char *message_body, int message_length);
ORVE_API void os_write_message(const char *format, ...);
ORVE_API void os_write_error_message(bool print_errno, const char *format, ...);
ORVE_API void os_err_doit(bool errnoflag, const char *fmt, va_list ap);

// Error texts.
ORVE_API int os_errno();
ORVE_API void os_puterrmsg(vstring *buffer, int *err_no);
ORVE_API void caterrormessage(vstring *estring, int istat, bool multiline);
ORVE_API void catruntimemessage(vstring *cstring, int v);
// The condition value of an unrecognised run-time status: ORVE__PASUNKNOWN.
ORVE_API int32_t statustoerror();

// Localised texts through os_environment.locale_switch; the given text when there is none.
ORVE_API const vstring *os_locale_pstring(const vstring *text, int identifier);
ORVE_API const char *os_locale_asciz(const char *text, int identifier);

// Operator messages and process control.
ORVE_API void os_sndopr(const vstring *message, int priority);
// os_sndopr for texts longer than a vstring (log record copies): at most OS_SNDOPR_LONG_MAX
// characters, up to the first NUL.
constexpr int32_t OS_SNDOPR_LONG_MAX = 1024;
ORVE_API void os_sndopr_long(const char *text, int32_t length, int priority);
ORVE_API void os_syslog(const vstring *message, int priority);
[[noreturn]] ORVE_API void os_exit(int code, const vstring *reason);
ORVE_API int os_daemon_init();

// Terminal transcript support that does not need the port itself.
ORVE_API extern int32_t os_flush_rate;
ORVE_API void os_set_flush_rate(int flush_rate);
// One table of 256 bytes per value of os_parities (none, mark, space, even, odd): the byte
// sent for each output byte.
struct os_parity_tables {
    unsigned char t[5][256];
};
ORVE_API extern const os_parity_tables os_parity_table;

#endif
