/* counters_output.h - reading the counter sections for display, the association dump, and
 * clearing the counters.
 *
 * Cursor (`state`, the caller's): 0 start (and after a walk ended), n > 0 n records returned,
 * -1 the last call gave up on the lock word, -2 the section is not available here. A negative
 * cursor on entry is set to 0 and the call returns false without touching anything.
 *   log_channel_data_output(state, cname, cstats, astats, flags)  the next channel in
 *       pre-order (a node, its left, its right subtree; from the head's left, then right
 *       link): its 32-character name and counters. Each call walks again from the root
 *       under a fresh section lock. `flags` changes nothing.
 *   log_association_data_output(state, association, cname, tstamp, ainfo, pinfo)  the next
 *       open association in the symbol table's walking order; cname is 32 blanks when the
 *       association has no channel or the channel section is not attached.
 * log_association_data_dump(list, count)  1 done (an empty table gives a null list), -1 the
 *       association section is not available, -2 its lock was not obtained, -3 out of
 *       memory (nothing is handed out), -4 null list address. Records come from the dump
 *       allocator (malloc unless a test replaced it) and go back through
 *       log_assoc_data_dump_dispose, which frees with the matching routine.
 * log_data_clear(what)  bit 1 clears the channel counters (the two current-association
 *       counts stay), bit 2 the association data (current counts to 0, the table emptied).
 *       False when a lock word was not obtained (for bit 2 the table's lock decides).
 *
 * Walks are bounded: a link outside 2..max ends its branch and at most max nodes are
 * visited, so a damaged section cannot loop a reader. No lock is held between calls.
 */
#ifndef ORVE_LOG_COUNTERS_OUTPUT_H
#define ORVE_LOG_COUNTERS_OUTPUT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/qova_assoc.h>

#include <cstddef>

#include "log/sections.h"

constexpr int32_t LOG_CURSOR_GAVE_UP = -1;
constexpr int32_t LOG_CURSOR_UNAVAILABLE = -2;
constexpr int32_t LOG_CLEAR_CHANNELS = 1;
constexpr int32_t LOG_CLEAR_ASSOCIATIONS = 2;
constexpr int32_t LOG_DUMP_DONE = 1;
constexpr int32_t LOG_DUMP_UNAVAILABLE = -1;
constexpr int32_t LOG_DUMP_LOCKED = -2;
constexpr int32_t LOG_DUMP_NO_MEMORY = -3;
constexpr int32_t LOG_DUMP_NO_LIST = -4;

ORVE_API bool log_channel_data_output(int32_t *state_, char *cname_, log_channel_cstats *cstats_,
                                      log_channel_astats *astats_, int32_t flags);
ORVE_API bool log_association_data_output(int32_t *state, vstring *association, char *cname,
                                          shortvstring *tstamp, shortvstring *ainfo,
                                          shortvstring *pinfo);
ORVE_API int32_t log_association_data_dump(QOVA_channel_associations **list,
                                           int32_t *assoc_count);
ORVE_API void log_assoc_data_dump_dispose(QOVA_channel_associations *list);
ORVE_API bool log_data_clear(int32_t what);

// Test seam: the allocator and release routine of dump records (null pair: malloc and free).
using log_dump_alloc_routine = void *(*)(size_t size);
using log_dump_free_routine = void (*)(void *block);
ORVE_API void log_set_dump_allocator(log_dump_alloc_routine alloc, log_dump_free_routine release);

namespace orve {

// Visits the channel nodes reachable from the head (its left link, then its right link), in
// pre-order or in order; `visit(index)` returns false to stop the walk. Caller holds the
// section lock. Returns false when the walk was stopped.
template <class F> bool log_walk_tree(const log_channel_data_record *d, bool in_order, F &&visit) {
    const log_channel_node *t =
        reinterpret_cast<const log_channel_node *>(reinterpret_cast<const char *>(d) +
                                                   sizeof(log_channel_data_record));
    const int32_t max = d->misc.max;
    int32_t budget = max;
    auto walk = [&](auto &&self, int32_t x, int depth) -> bool {
        constexpr int depth_limit = 64;
        if (x < LOG_NODE_FIRST || x > max || depth > depth_limit || budget <= 0) return true;
        budget--;
        if (!in_order && !visit(x)) return false;
        if (!self(self, t[x].l, depth + 1)) return false;
        if (in_order && !visit(x)) return false;
        return self(self, t[x].r, depth + 1);
    };
    return walk(walk, t[LOG_NODE_HEAD].l, 0) && walk(walk, t[LOG_NODE_HEAD].r, 0);
}

} // namespace orve

#endif
