/* configstore.h - the platform's central configuration store, as the library uses it.
 *
 * The store holds named parameters shared with the platform's other servers. Ours keeps them
 * in one small text file, "name = value" per line ('#' or ';' starts a comment line, blanks
 * around name and value are dropped, the first line of a name wins), read once by
 * configmsg_init_default from the file that config_store_set_file named (the library's
 * configuration-store glue names it through the tailor file). A missing file is an empty store;
 * an unreadable file or a line without "=" makes the opening fail (non-zero). Before opening, or
 * after configmsg_free, every read gives its default.
 *
 *   config_getdefaultcache   the handle of the default cache (never null)
 *   configmsg_get_pset       the parameter set handed to the TLS set-up: the same table, read
 *                            with the config_get_* calls (never null)
 *   config_get_string        the value, or `def` (the text stays valid until configmsg_free)
 *   config_get_stringcopy    a malloc'd copy of the value, or of `def`; null when neither exists
 *   config_get_int           the value as a decimal integer, or `def` when absent or not a number
 *   config_get_switch        1 for 1/yes/true/on, 0 for 0/no/false/off (any case), else `def`
 *   configmsg_writepidfile / _readpidfile / _removepidfile
 *                            "<pid> <state>" in "<store directory>/<service>.pid"; 0 or -1
 *   getpath_serverroot       the server root directory (store key local.serverroot; empty
 *                            when unset); the program path and the flag are not used
 *
 * Threads: opening and closing are serialised by the caller (the glue takes the platform's
 * global lock); reads only read the table built at opening.
 */
#ifndef ORVE_PLATFORM_CONFIGSTORE_H
#define ORVE_PLATFORM_CONFIGSTORE_H

#include <orve/orve_api.h>

ORVE_BEGIN_C
ORVE_API void config_store_set_file(const char *path);
ORVE_API int configmsg_init_default(void);
ORVE_API void configmsg_free(void);
ORVE_API void *config_getdefaultcache(void);
ORVE_API void *configmsg_get_pset(void);
ORVE_API const char *config_get_string(void *cache, const char *name, const char *def);
ORVE_API char *config_get_stringcopy(void *cache, const char *name, const char *def);
ORVE_API int config_get_int(void *cache, const char *name, int def);
ORVE_API int config_get_switch(void *cache, const char *name, int def);
ORVE_API int configmsg_writepidfile(const char *service, const char *state);
ORVE_API int configmsg_readpidfile(const char *service, int *pid);
ORVE_API int configmsg_removepidfile(const char *service);
ORVE_API const char *getpath_serverroot(const char *progname, int flag);
ORVE_END_C

#endif
