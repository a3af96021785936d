/* startup_register.cpp - hands the message log's start-up routines to the configuration's
 * slots (config/startup.h) when the library is loaded: the counter sections' attach
 * (log_init) and the two settings calls that start-up makes from the configuration record.
 */
#include "config/startup.h"
#include "log/logfile.h"
#include "log/sections.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.log_init = log_init;
    r.log_format_control = log_format_control;
    r.log_local_control = log_local_control;
    return true;
}();

} // namespace
