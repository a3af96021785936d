/* configlog.h - the platform log writer's set-up.
 *
 * configmsg_initlog(component, process): records the component name and the process text that
 * the platform's log writer puts on its lines; later calls replace them. Texts longer than
 * CONFIGLOG_TEXT_MAX characters are cut (they only label log lines). Returns 0. Thread-safe.
 * configmsg_log_component / configmsg_log_process: copies of what was recorded (empty before).
 */
#ifndef ORVE_PLATFORM_CONFIGLOG_H
#define ORVE_PLATFORM_CONFIGLOG_H

#include <orve/orve_api.h>

#include <string>

constexpr size_t CONFIGLOG_TEXT_MAX = 255;

ORVE_BEGIN_C
ORVE_API int configmsg_initlog(const char *component, const char *process);
ORVE_END_C

std::string configmsg_log_component();
std::string configmsg_log_process();

#endif
