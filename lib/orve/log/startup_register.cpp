/* startup_register.cpp - hands the message log's start-up routines to the configuration's
 * slots (config/startup.h) when the library is loaded: the counter sections' attach
 * (log_init), the two settings calls that start-up makes from the configuration record, and
 * the circuit-check reader with the size of one of its path records.
 */
#include "config/startup.h"
#include "log/circuit.h"
#include "log/logfile.h"
#include "log/sections.h"

namespace {

// The slot wants the readers' status convention: non-zero when the file was read.
int32_t read_circuit_check(rp_bufstruct *reply) { return mo_read_config_file(reply) ? 1 : 0; }

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.log_init = log_init;
    r.log_format_control = log_format_control;
    r.log_local_control = log_local_control;
    r.mo_read_config_file = read_circuit_check;
    r.monitor_path_bytes = sizeof(mo_monitor_path);
    return true;
}();

} // namespace
