/* directory_end.h - the end of the start-up's directory pool and domain map.
 *
 * Start-up makes both and the end of the configuration keeps them for the next start (they
 * live as long as the process). A test that clears mm_environment afterwards ends them first,
 * as the end of the process would: end_directory_services().
 */
#ifndef ORVE_TEST_DIRECTORY_END_H
#define ORVE_TEST_DIRECTORY_END_H

#include "config/master.h"
#include "config/startup.h"

namespace orve_test {

inline void end_directory_services() {
    const mm_startup_routines &r = mm_startup_hooks();
    if (mm_environment.dmap != nullptr) r.dmap_end(mm_environment.dmap);
    mm_environment.dmap = nullptr;
    if (mm_environment.ld_pool != nullptr) r.ldpool_end(mm_environment.ld_pool);
    mm_environment.ld_pool = nullptr;
}

} // namespace orve_test

#endif
