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
 * The writers never fail towards their callers: a line that cannot be written is lost.
 */
#ifndef ORVE_NET_WQX_H
#define ORVE_NET_WQX_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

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

// The system's text for an error number copied into buf (at most buflen bytes with the NUL);
// 0, or -1 when the system has no text for it.
int wqx_strerror_r(int errnum, char *buf, int32_t buflen);

#endif
