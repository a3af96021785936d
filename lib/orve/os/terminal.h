/* terminal.h - one serial terminal line per process: open, lock, set up, read, write, release.
 *
 * State: the port lives in os_environment (terminal_channel, 0 when no port is open; the
 * receive buffer term_buffer with rcv_cnt and rd_ptr; terminator, term_has_lf, verbose,
 * transcribe, parity). Beside it: os_timer_delta (seconds between watchdog ticks, 30),
 * os_writepending (0, or 1 and up while a write is in progress, counting watchdog ticks) and
 * os_transcript_lines (lines written to transcripts; the transcript is flushed every
 * os_flush_rate lines, never when the rate is below 1).
 *
 * Life cycle: os_initread starts the watchdog thread, opens the device (QOVA_DEVICE, believed
 * only in an unprivileged process, else /dev/tty), locks it and sets the line from the option
 * list (OS_DEBUG, HOSTSYNC, TTSYNC, PARITY, and with setspeed EIGHTBIT and BAUDRATE);
 * *dev_index must be 0 (else ENXIO) and becomes 1; *err_no is 0 or the error (EAGAIN when the
 * system gives none). The caller ends every use, failed or not, with os_finishread, which
 * closes and unlocks the port and stops the watchdog.
 *
 * Results:
 *   os_ttylock          1 lock held, 0 not (*err_no; EAGAIN when a live process holds it)
 *   os_read_lockpid     the stored process id, -1 when the file cannot be opened or read
 *   os_read_termbuf     a byte 0-255, -1 time-out, -2 read error (*err_no)
 *   os_read_char        0, 2 time-out, or the error number
 *   os_read_port        0 terminator (not stored), 1 maxlen stored, 2 time-out, else errno
 *   os_readport, os_readbigport, os_readchar   1 data, 0 time-out, -1 error
 * Time limits are whole seconds, spent in slices of one line read (up to 5 seconds each).
 *
 * Lock files: "<dir>/LCK..<base name of the device as opened>", holding the owner's process id as
 * one 4-byte integer in machine order, mode 0444, made by linking "<dir>/LTMP.<pid, 5 digits>".
 * <dir> is /var/spool/locks; orve::set_tty_lock_directory moves it (tests). Names that do not
 * fit are refused (ENAMETOOLONG), never cut. The temporary file is created new and never
 * through a symbolic link.
 *
 * Writes report nothing; os_writeport leaves the caller's packet exactly as it was.
 * Traps: not thread-safe apart from the watchdog (one thread reads and writes the port);
 * os_writevstring encodes its string in place with the parity table.
 */
#ifndef ORVE_OS_TERMINAL_H
#define ORVE_OS_TERMINAL_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_environment.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <termios.h>

struct option;

// Where serial lock files live.
#define OS_TTY_LOCK_DIRECTORY "/var/spool/locks"
// Default device when QOVA_DEVICE is not set.
#define OS_TTY_DEFAULT_DEVICE "/dev/tty"

ORVE_API extern int32_t os_timer_delta;
ORVE_API extern std::atomic<int32_t> os_writepending;
ORVE_API extern int32_t os_transcript_lines;

// Port life cycle.
ORVE_API void os_initread(const vstring *terminator, bool term_has_lf, bool verbose,
                          bool transcribe, bool setspeed, int wait_periods, option *optlist,
                          int *dev_index, void *dev_callback, int *err_no);
ORVE_API void os_finishread(bool setspeed);
ORVE_API int os_ttylock(const char *devname, bool debug, int *err_no);
ORVE_API void os_ttyunlock(bool debug);
ORVE_API void os_ttyunlock_with_devname(const vstring *devname, bool debug);
ORVE_API int os_read_lockpid(const char *lockfile);
ORVE_API void os_get_device_name(vstring *device);
ORVE_API int os_isatty(int terminal);
ORVE_API void os_clr_fl(int fd, int flags);
ORVE_API void *os_tty_timer_service(void *arg);

// Reading.
ORVE_API int os_read_termbuf(int timelimit, int *err_no);
ORVE_API int os_read_char(char *ch, int timelimit);
ORVE_API int os_read_port(int timelimit, char *terms, int term_no, int maxlen, int *len,
                          char *buffer);
ORVE_API int os_readport(int timelimit, vstring *packet, FILE *transcript, char *term_mask,
                         int term_no, int *retcode);
ORVE_API int os_readbigport(int timelimit, bigvstring *packet, FILE *transcript, char *term_mask,
                            int *term_no);
ORVE_API int os_readchar(int timelimit, char *ch, FILE *transcript, int *errno_);
ORVE_API void os_flush_port();

// Writing and control.
ORVE_API void os_write_port(const vstring *st);
ORVE_API void os_write_bigport(const bigvstring *st);
ORVE_API void os_writeport(const vstring *packet, FILE *transcript);
ORVE_API void os_writevstring(vstring *st, FILE *transcript);
ORVE_API void os_writebigvstring(bigvstring *st, FILE *transcript);
ORVE_API void os_break();
ORVE_API os_parities os_set_parity(os_parities parity);
ORVE_API os_parities os_get_parity();

namespace orve {

// The lock directory; null restores the standard one. For tests.
void set_tty_lock_directory(const char *path);

// The terminal calls whose effect a pseudo-terminal cannot show. Tests replace them to
// record the calls (and may call through to the originals).
struct tty_calls {
    int (*set_attributes)(int fd, int when, const struct termios *t);
    int (*send_break)(int fd, int duration);
    int (*flow)(int fd, int action);
};
// Installs `calls` and returns the previous set; null members select the system's calls.
tty_calls set_tty_calls(const tty_calls &calls);

} // namespace orve

#endif
