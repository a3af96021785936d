/* zqlog.h - the server log writer and the configuration root of the installation.
 *
 * zqlog(severity, fmt, ...): one line, formatted with the C library's vsnprintf into 1024
 * bytes, handed to the installed writer; the default writer sends it to the system log
 * ("orve: <text>", LOG_CRIT for severity 5 and above, else LOG_ERR). Tests install a writer
 * of their own with zqlog_set_writer.
 *
 * getpath_configroot(progname): the directory that holds the tailor file, from the build
 * setting ORVE_CONFIG_ROOT (empty by default, which makes the tailor search fall back to its
 * fixed default path). progname is accepted and not used. The returned text is static.
 */
#ifndef ORVE_PLATFORM_ZQLOG_H
#define ORVE_PLATFORM_ZQLOG_H

#include <orve/orve_api.h>

#ifndef ORVE_CONFIG_ROOT
#define ORVE_CONFIG_ROOT ""
#endif

using zqlog_writer = void (*)(int severity, const char *text);

ORVE_API void zqlog(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
ORVE_API zqlog_writer zqlog_set_writer(zqlog_writer writer);

ORVE_API const char *getpath_configroot(const char *progname);
// Test seam: replaces the configuration root (null restores the build setting).
void getpath_configroot_set(const char *root);

#endif
