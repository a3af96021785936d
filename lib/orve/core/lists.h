/* lists.h - lookaside free lists of list nodes and heap vstrings; segment strings.
 *
 * Free lists: vstringl_cache, bigvstringl_cache and vstring_cache, each a stack of at most 65
 * spare records (pushed only while fewer than 65 are held) under its own OS_MUTEX; the lock is
 * held only for the push or pop, never across malloc/free. malloc_check bit 2 bypasses them.
 * new_*: the record is NOT cleared (a recycled one still holds old text and its first word
 * points into the list); callers set link, val.length and whatever else they use.
 * dispose_*: a nil record is ignored; the caller's pointer is left nil.
 * An exhausted allocator takes the fatal-error path (no caller tests for a nil record).
 *
 * Segment strings: slices of a text pool, a chain of vstringl nodes whose head is the node
 * being filled. A segment holds at most 256 characters and never spans two nodes; longer text
 * is cut silently. Space is reclaimed only when the segment ends at its node's end.
 */
#ifndef ORVE_CORE_LISTS_H
#define ORVE_CORE_LISTS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/vstring.h"

// Most records a free list keeps.
constexpr int32_t LOOKASIDE_MAX = 65;

ORVE_API void new_vstringl_cache(vstringl **vstl);
ORVE_API void new_bigvstringl_cache(bigvstringl **vstl);
ORVE_API void new_vstring_cache(vstring **vstp);
ORVE_API void dispose_vstringl_cache(vstringl **vstl);
ORVE_API void dispose_bigvstringl_cache(bigvstringl **vstl);
ORVE_API void dispose_vstring_cache(vstring **vstp);
ORVE_API void dispose_vstringl_list(vstringl **vstl);
ORVE_API void dispose_bigvstringl_list(bigvstringl **vstl);

namespace orve {
// A node from its free list with `link` as given, prev, index, ptr, entrytime and generation
// cleared, and an empty text: how every producer of chains and pools starts a node.
vstringl *new_clear_vstringl(vstringl *link = nullptr);
bigvstringl *new_clear_bigvstringl(bigvstringl *link = nullptr);
} // namespace orve

// Creates random_mutex, bigvstringl_cache_mutex, vstringl_cache_mutex, vstring_cache_mutex.
ORVE_API void init_lookaside_caches();
// Releases every held record to the system: vstring, vstringl, then bigvstringl lists.
ORVE_API void flush_lookaside_caches();

// Number of records each list holds now (for tests and statistics).
int32_t vstringl_cache_use();
int32_t bigvstringl_cache_use();
int32_t vstring_cache_use();

extern OS_MUTEX random_mutex;
extern OS_MUTEX bigvstringl_cache_mutex;
extern OS_MUTEX vstringl_cache_mutex;
extern OS_MUTEX vstring_cache_mutex;

namespace orve {
// Stores n bytes (n already cut to 256) as a fresh segment at the pool's head, starting a new
// head node when the text does not fit. Inline, because a message's log entries store a few
// short texts each and the call cost as much as the copy.
inline void store_segment(segstring *seg, vstringl **list, const char *text, int32_t n) {
    if (n <= 0) {
        *seg = segstring{nullptr, 0, 0};
        return;
    }
    if (*list == nullptr)
        *list = new_clear_vstringl(nullptr);
    else if ((*list)->val.length + n > 256)
        *list = new_clear_vstringl(*list);
    vstringl *head = *list;
    seg->link = head;
    seg->base = head->val.length;
    seg->length = n;
    cs_append(&head->val, text, n);
}
} // namespace orve

ORVE_API void copysegstring(segstring *seg, vstringl **list, const vstring *source);
ORVE_API void copysegstrings(segstring *seg, vstringl **list, const char *source);
ORVE_API void catsegstring(segstring *seg, vstringl **list, const vstring *suffix);
ORVE_API void catsegstrings(segstring *seg, vstringl **list, const char *suffix);
ORVE_API void delsegstring(segstring *seg);
ORVE_API void segcopystring(vstring *dest, const segstring *source);
ORVE_API void segcatstring(vstring *st, const segstring *suffix);

#endif
