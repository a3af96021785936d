/* configlog.cpp - the platform log writer's set-up (see configlog.h). Holds the two labels
 * under a process-wide mutex. */
#include "platform/configlog.h"

#include <mutex>

namespace {

std::mutex labels_mutex;
std::string component_label;
std::string process_label;

std::string cut(const char *text) {
    std::string s = text != nullptr ? text : "";
    if (s.size() > CONFIGLOG_TEXT_MAX) s.resize(CONFIGLOG_TEXT_MAX);
    return s;
}

} // namespace

extern "C" int configmsg_initlog(const char *component, const char *process) {
    std::lock_guard<std::mutex> hold(labels_mutex);
    component_label = cut(component);
    process_label = cut(process);
    return 0;
}

std::string configmsg_log_component() {
    std::lock_guard<std::mutex> hold(labels_mutex);
    return component_label;
}

std::string configmsg_log_process() {
    std::lock_guard<std::mutex> hold(labels_mutex);
    return process_label;
}
