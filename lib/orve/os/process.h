/* process.h - running commands, the name-lookup plug-in and small in-place utilities.
 *
 * Commands (err_no receives the system error number or the command's exit status):
 *   os_system_command      the first 256 characters of a vstring through the system's command
 *                          interpreter; 0 whenever the interpreter ran, whatever the command's
 *                          own status; -1 with err_no when it could not be started.
 *   os_system_command_str  the same for a NUL-terminated command of any length.
 *   os_exec_command        splits a command line into an argument vector (no interpreter),
 *                          runs it and waits: 0 for exit status 0; -1 with err_no = the exit
 *                          status, or the system error when no child could be created; a
 *                          child ended by a signal gives -1 with err_no 128 + the signal.
 *   os_exec_command_env    os_exec_command with NAME=value entries added to (or replacing
 *                          those of) the child's environment only; this process's own
 *                          environment is never changed.
 *   os_exec_command_nowait the same without waiting: 0 once the child exists (the caller
 *                          reaps it), -1 with err_no when it cannot be created.
 *   c_compress_blanks      copies vs1 to vs2 (may be the same), dropping white space at both
 *                          ends and turning each inner run into one blank; white space is the
 *                          full class: blank, TAB, LF, VT, FF, CR.
 *
 * Command lines: blanks compressed, at most 256 characters, at most 256 arguments. Arguments
 * are separated by one blank; an argument that begins with '"' after a blank runs to the next
 * '"' (or to the end of the line) and loses its quotes, and text right after the closing quote
 * starts the next argument. A first word "copy" or "cp" (ASCII case ignored) runs /bin/cp with
 * the vector as written; any other first word is the program's path. A program that cannot be
 * executed makes the child exit with the error number (2 when it is 0), and the parent writes
 * the reason line to the diagnostic output.
 *
 * Name-lookup plug-in: a method is "object|routine"; the close routine is "routine_close".
 * The plug-in is loaded once per process (also when loading fails: no second attempt) under
 * its own mutex; calls are not serialised, the plug-in must be reentrant. The routine receives
 * the argument text (not NUL-terminated) with a pointer to its 32-bit length, and the result
 * body (room for 256 characters) with a pointer to the result length, which it sets; a length
 * outside 0..256 is clamped. os_plugin_name_lookup returns the routine's result, or 0 when no
 * routine was loaded.
 *
 * Utilities:
 *   os_increment      adds one to the decimal digits at str[0..len) in place; a position of '9'
 *                     or above becomes '0' and carries left; all nines wrap to all zeros.
 *   os_to_lower_case  folds ASCII letters of str[0..size) in place.
 *   os_swap           stores value into *word and returns the old value, atomically (the
 *                     library's only atomic read-modify-write; spin locks are built from it).
 *
 * Traps: the forked child of the exec calls runs only async-signal-safe code (execv, write,
 * _exit): everything it needs is prepared before fork, so a threaded caller cannot deadlock in
 * it and no exit handler of the parent runs in it.
 */
#ifndef ORVE_OS_PROCESS_H
#define ORVE_OS_PROCESS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Longest command text and argument vector the exec calls build.
constexpr int32_t OS_COMMAND_MAX = 256;
constexpr int32_t OS_COMMAND_ARGS_MAX = 256;

ORVE_API int32_t os_system_command(const vstring *command, int32_t *err_no);
ORVE_API int32_t os_system_command_str(int32_t *err_no, const char *command);
ORVE_API int32_t os_exec_command(vstring *command, int32_t *err_no);
ORVE_API int32_t os_exec_command_nowait(vstring *command, int32_t *err_no);
ORVE_API int32_t os_exec_command_env(vstring *command, const char *const *extra_env,
                                     int32_t *err_no);
ORVE_API void c_compress_blanks(const vstring *vs1, vstring *vs2);

// The plug-in's lookup and close routines.
typedef int (*os_name_lookup_routine)(const char *arg, int32_t *arglen, char *result,
                                      int32_t *resultlen);
typedef void (*os_name_lookup_close_routine)(void);

ORVE_API void os_plugin_name_lookup_init(const vstring *name_lookup_method);
ORVE_API int32_t os_plugin_name_lookup(const vstring *name_lookup_method, const vstring *arg,
                                       vstring *result);
ORVE_API void os_plugin_name_lookup_close(const vstring *name_lookup_method);

ORVE_API void os_increment(char *str, int32_t len);
ORVE_API void os_to_lower_case(char *str, int32_t size);
ORVE_API int32_t os_swap(int32_t *word, int32_t value);

namespace orve {

// Splits a command line the way the exec calls do: `buf` (OS_COMMAND_MAX + 1 bytes) receives
// the compressed, NUL-split text and argv (OS_COMMAND_ARGS_MAX + 1 entries) the arguments,
// closed by a null entry. Returns the number of arguments. `command` is compressed in place.
int32_t split_command(vstring *command, char *buf, char **argv);

} // namespace orve

#endif
