/* password.h - the password prompt of the command-line programs.
 *
 * os_get_password(buf, buflen, prompt, prompt_len) writes prompt_len characters of the prompt
 * to standard output and reads one line from standard input (descriptor 0, one byte at a time,
 * nothing read ahead) into buf, NUL-terminated: backspace (8) and delete (127) remove the last
 * character, control-U (21) all of them, CR or LF ends the line, end of input ends it too;
 * characters beyond buflen - 1 are dropped. After the line a "\n" is written, since the
 * user's line end was not echoed. Returns the characters stored, or -1 when the prompt could
 * not be written (nothing is read then). A buflen below 1 stores nothing, not even the NUL.
 *
 * On a terminal, echo is off while the line is read (n_tkeyinit / n_tkeydone); keyboard
 * signals stay on. A hang-up, interrupt or stop first restores the terminal's modes and the
 * program's own handler, then takes its usual effect (quitsig); after a continue the prompt's
 * modes come back (contsig, which sets n_tcontflag). Input that is not a terminal is read
 * with no mode or handler changed.
 *
 * The state is process-wide: one prompt at a time. The password is held only in buf.
 */
#ifndef ORVE_OS_PASSWORD_H
#define ORVE_OS_PASSWORD_H

#include <orve/orve_api.h>

ORVE_API int os_get_password(char *buf, int buflen, const char *prompt, int prompt_len);
// Saves modes and handlers of fd and turns echo off; the speed code, or -1 (not a terminal).
ORVE_API int n_tkeyinit(int fd);
// Restores what n_tkeyinit saved; does nothing unless it succeeded.
ORVE_API void n_tkeydone();
ORVE_API void quitsig(int sig);
ORVE_API void contsig(int sig);
// Set to 1 when the program was continued during a prompt.
ORVE_API extern volatile int n_tcontflag;

#endif
