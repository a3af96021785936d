/* progutil.h - the program's arguments, identification and conversion helpers, the
 * serialised setlocale and the removal of the database environment's region files.
 *
 * Arguments: the program hands its argument vector over once with os_set_program_arguments
 * (the vector must live as long as the program); each argument is read at most 256 characters
 * long. Options begin with '-', every other argument is a parameter.
 *   os_get_arg         empty prompt: argument `pos` (1 when it exists, else 0 and arg empty);
 *                      otherwise the first argument from 1 on in which the prompt occurs (ASCII
 *                      case ignored) and that either has the prompt's length (1, arg unchanged)
 *                      or carries '=' right after the prompt's length (1, arg = the rest).
 *   os_find_param      the param-th parameter (from 1): 1 with its text, else 0.
 *   os_find_param_opt  1 when the option named by prompt qualifies the param-th parameter (it
 *                      stands before it and after the one before; param 0: anywhere), with its
 *                      value after '=' in pvalue; else 0.
 * os_my_process: "<pid>.<thread id>", both in base 16 as catinteger writes them ("0ff.0a").
 * os_charconv: base-36 digit value, -1000 for anything else. umul/udiv/umod/rshift: unsigned
 * 32-bit arithmetic, shifts modulo 32; a zero divisor is the caller's fault.
 *
 * setlocale: the library's own, exported; calls the platform's (the next definition in load
 * order) under the locale mutex, so that every setlocale of the process is serialised. The
 * mutex is taken through routines that lock an OS_MUTEX through the OS hooks; a program or a
 * test may put others in their place (os_set_locale_mutex_routines).
 *
 * os_remove_tmp_share_file: removes the files "__db." + three characters inside the
 * directory of ORVE_DB_TMP (by pattern and unlink, no command interpreter); returns 0.
 */
#ifndef ORVE_OS_PROGUTIL_H
#define ORVE_OS_PROGUTIL_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>

constexpr int OS_CHARCONV_INVALID = -1000;

ORVE_API void os_set_program_arguments(int argc, char **argv);
ORVE_API int os_get_arg(vstring *arg, vstring *prompt, int pos);
ORVE_API int os_find_param(int param, vstring *pvalue);
ORVE_API int os_find_param_opt(int param, vstring *pvalue, vstring *prompt);

ORVE_API void os_my_process(vstring *process);
ORVE_API int os_charconv(char ch);
ORVE_API unsigned umul(unsigned a, unsigned b);
ORVE_API unsigned udiv(unsigned a, unsigned b);
ORVE_API unsigned umod(unsigned a, unsigned b);
ORVE_API unsigned rshift(unsigned a, unsigned b);
ORVE_API intptr_t os_pointer_to_integer(const void *p);
ORVE_API void *os_file_to_pointer(FILE *file_variable);
ORVE_API int32_t *mm_size_record_to_integer_ptr(void *addr);
ORVE_API int32_t *sy_get_value_to_integer(void *addr);
ORVE_API bool vbstreqs(const vstring *vstr, const char *str);
ORVE_API int move_data(int size, const void *src, void *dst);

using os_locale_mutex_routine = void (*)();
// Installs the routines that take and release the locale mutex; null restores the default.
ORVE_API void os_set_locale_mutex_routines(os_locale_mutex_routine lock,
                                           os_locale_mutex_routine unlock);

ORVE_API int os_remove_tmp_share_file();

ORVE_API void os_runtime_init();
ORVE_API void misc_init_dbinfo(void *misc_dbinfo);

#endif
