/* configmsg.h - the library's one doorway to the platform's central configuration store.
 *
 * wqx_init_configmsg_noexit opens the store's session once per process: the flag is tested,
 * then tested again under the platform's global lock; the store file is the tailor name
 * ORVE_CONFIG_STORE. A failed opening writes "ERROR: Configuration database initialization
 * failed - see default logfile" and a line feed to standard error and returns the store's
 * non-zero result; the opening is never tried again in the process (later calls return 0)
 * unless wqx_free_configmsg closes the session first. wqx_init_configmsg ends the process
 * with that result instead. The readers and the pid-file calls forward to the store.
 */
#ifndef ORVE_OS_CONFIGMSG_H
#define ORVE_OS_CONFIGMSG_H

#include <orve/orve_api.h>

ORVE_API extern int configmsg_initialized;

ORVE_API int wqx_init_configmsg_noexit();
ORVE_API void wqx_init_configmsg();
ORVE_API void wqx_free_configmsg();
ORVE_API const char *wqx_config_getstring(const char *key, const char *def);
ORVE_API char *wqx_config_getstringcopy(const char *key, const char *def);
ORVE_API int wqx_configmsg_writepidfile(const char *service, const char *state);
ORVE_API int wqx_configmsg_readpidfile(const char *service, int *pid);
ORVE_API int wqx_configmsg_removepidfile(const char *service);

#endif
