/* orve_fatal.h - where a fatal internal error of the library goes.
 *
 * A broken invariant or an exhausted allocator inside the library ends the current call: every
 * exported entry point catches the library's internal fatal error and hands its run-time code
 * and text to the handler the calling program established here. When the handler returns, the
 * entry point returns its failure value (a null pointer, a failure status). Without a handler
 * the process exits with the code, as the library has always done.
 */
#ifndef ORVE_FATAL_H
#define ORVE_FATAL_H

#include <orve/orve_api.h>

ORVE_BEGIN_C

typedef void (*orve_fatal_handler_t)(int code, const char *text, void *arg);

/* Installs (or, with a null handler, removes) the process's fatal-error handler. */
ORVE_API void orve_set_fatal_handler(orve_fatal_handler_t handler, void *arg);

ORVE_END_C

#endif
