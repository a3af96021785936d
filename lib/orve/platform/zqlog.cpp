/* zqlog.cpp - the server log writer over syslog, and the configuration root setting.
 *
 * Holds: the installed writer (atomic) and the configuration root override (set by tests
 * only, before threads start). Lines are cut at 1023 characters. Nothing fails visibly.
 */
#include "platform/zqlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace {

void system_log_writer(int severity, const char *text) {
    syslog(severity >= 5 ? LOG_CRIT : LOG_ERR, "orve: %s", text);
}

std::atomic<zqlog_writer> writer{system_log_writer};
const char *configroot_override = nullptr;

} // namespace

void zqlog(int severity, const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    writer.load()(severity, line);
}

zqlog_writer zqlog_set_writer(zqlog_writer w) {
    return writer.exchange(w ? w : system_log_writer);
}

const char *getpath_configroot(const char * /*progname*/) {
    return configroot_override ? configroot_override : ORVE_CONFIG_ROOT;
}

void getpath_configroot_set(const char *root) {
    configroot_override = root;
}
