/* startup_doubles.h - recording and failing doubles of some start-up routines, for the tests
 * of start-up's order and of its failures (tests/config/init_test.cpp) only.
 *
 * Every area is in the tree and every other test starts over the library's own routines. These
 * stay where start-up must be watched or made to fail in ways the real routines cannot be made
 * to give on a test machine: what it hands to the log, the directory pool and the domain map,
 * in which order, and a pool, map, log or character-set load that fails. The character sets
 * load for real (the tailor file must name the tables of support/charset_tables.h) unless a
 * test sets ch_result.
 */
#ifndef ORVE_TEST_STARTUP_DOUBLES_H
#define ORVE_TEST_STARTUP_DOUBLES_H

#include "config/startup.h"

#include <string>
#include <vector>

namespace orve_test {

// What the doubles saw, and how they answer.
struct startup_record {
    std::vector<std::string> calls; // one line per call, in order
    int32_t pool_result = 0;        // ldpool_new's result
    bool dmap_fails = false;        // dmap_new returns nil
    int32_t ch_result = 9;          // ch_init's result
    int32_t log_result = 1;         // log_init's result
    int32_t log_error = 0;          // its error code
    std::string pool_host, dmap_host;
    bool pool_host_nil = false;
    std::vector<std::string> known_attributes;
    int32_t list_limit = 0, list_limit_code = 0;
    int live_pools = 0, live_maps = 0;
};
extern startup_record startup_seen;

// Puts the defaults back, then installs the recording doubles of the character sets, log,
// pool and map (the areas on hand keep their real routines, the system filter reader too).
void install_startup_doubles();
// Puts the platform's own directory pool and domain map routines into the live slots (tests
// against a real slapd).
void use_real_directory_startup();
// The slots as the library's own registrations left them.
const mm_startup_routines &loaded_startup_routines();
// Puts the live slots back as they were when the program was loaded.
void restore_startup_routines();

} // namespace orve_test

#endif
