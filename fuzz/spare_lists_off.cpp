/* spare_lists_off.cpp - linked into every fuzz target: the library's spare-record lists are
 * bypassed for the whole run, so every record comes from the heap and goes back to it. A record
 * released twice, or used after its release, then reaches the sanitizers instead of waiting
 * in a spare list for its next owner.
 */
#include <orve/os_environment.h>

namespace {

const bool spare_lists_off = [] {
    os_environment.malloc_check |= OS_MALLOC_CHECK_NOCACHE;
    return true;
}();

} // namespace
