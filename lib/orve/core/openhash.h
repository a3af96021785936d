/* openhash.h - open hash caches: bounded caches of named entries with time-outs, generations,
 * an optional mutex, use counts on big nodes and hit/miss counters.
 *
 * A cache (sy_openhash) keeps its entries in separately allocated list nodes chained from a
 * bucket array of 2^hashsize heads. Small caches (names up to 128 characters) use sy_vstringl
 * nodes from a private free list of at most 8193 nodes; big caches (names up to 256) use
 * vstringl nodes from the lookaside list of lists.h. Each node carries the caller's payload in
 * `index`, the time it was added and the cache generation it was added in.
 *
 * Functions: sy_initialize_open, sy_find_open, sy_find_open_hold, sy_statistics_open, sy_clear_open,
 * sy_dispose_open; the hit counters sy_open_count_hit, sy_open_count_front_hit, sy_open_hits;
 * the private free list sy_new_vstringl_cache, sy_dispose_vstringl_cache,
 * sy_dispose_vstringl_list; sy_open_use_count (where a big node keeps its use count).
 *
 * Status codes: sy_initialize_open 0 or -1; sy_find_open an sy_error (sy_toolong, sy_noroom for a
 * full cache, an exhausted use count or no memory for a node, sy_duplicate, sy_notfound).
 *
 * Time: `curtime` (seconds) is the only clock the cache reads; callers pass the current time,
 * tests pass whatever time they need. An entry is live while its generation equals the cache's
 * and entrytime + timeout >= curtime.
 *
 * Use counts (big caches with a free routine, `refcount`): every result that hands out a node
 * takes one use of it (at most 127); the caller gives it back by lowering sy_open_use_count by
 * one under the cache's mutex. A node in use is never freed by a lookup: a stale one, or one
 * deleted while in use, stays in its chain unmatchable and is freed (payload through the free
 * routine) by the first walk that passes it after its count reached 0.
 *
 * Traps: `casesensitive` is the owner's to set (initialisation leaves it alone). Every mode but
 * sy_casesensitive folds names to lower case, so the mixed modes match case-blind here. On
 * sy_success *hashentry holds a sy_vstringl* in a small cache and a vstringl* in a big one; every
 * other result leaves null there, except sy_toolong, which leaves it alone. sy_clear_open and
 * sy_dispose_open free every node, in use or not: they belong to the end of the configuration.
 * A disposed cache answers sy_notfound, or sy_noroom to an add. The bucket array takes at most
 * 30 bits at initialisation. Names are counted, never NUL-terminated.
 */
#ifndef ORVE_CORE_OPENHASH_H
#define ORVE_CORE_OPENHASH_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <atomic>
#include <cstdint>

#include "core/symtab.h"

// A small cache's node: the list-node shape with a name of at most 128 characters.
struct sy_vstringl {
    sy_vstringl *link;
    sy_vstringl *prev;
    void *index;
    void *ptr;
    int32_t entrytime;
    int32_t generation;
    sy_vstring val;
};

typedef void (*sy_free_routine)(void *payload);

// Hits counted outside the cache's mutex, by lookups that answer from a front of their own,
// go to one of these slots, picked per thread, each on a cache line of its own: threads on
// other cores then never write the same line for a hit. sy_open_hits sums them with `hits`.
struct alignas(64) sy_open_hit_slot {
    int32_t n;
};
constexpr int SY_OPEN_HIT_SLOTS = 32;

struct sy_openhash {
    int32_t count;     // entries in the table, stale ones not yet removed included
    int32_t maxcount;  // most entries the table may hold
    int32_t hashsize;  // hash bits: 2^hashsize bucket heads
    int32_t timeout;   // seconds an entry stays valid after its add
    int32_t entrysize; // longest name: 128 (small nodes) or 256 (big nodes)
    bool refcount;     // big nodes carry a use count (big tables with a free routine)
    sy_casesensitivity casesensitive;
    void **entries; // bucket heads: sy_vstringl* or vstringl*
    OS_MUTEX mutex; // used only when its init word is set
    sy_free_routine free_routine;
    int32_t hits, misses, adds, deletes, timeouts;
    int32_t generation;
    sy_open_hit_slot front_hits[SY_OPEN_HIT_SLOTS]; // see sy_open_count_front_hit
};

// Longest names of small and big caches; most nodes the private free list keeps; most uses.
constexpr int32_t SY_OPEN_SMALL_NAME = 128;
constexpr int32_t SY_OPEN_BIG_NAME = 256;
constexpr int32_t SY_VSTRINGL_CACHE_MAX = 8193;
constexpr unsigned SY_OPEN_MAX_USES = 127;
// Largest bucket array growth goes to.
constexpr int32_t SY_OPEN_MAX_BITS = 24;

// A hit found under the cache's mutex. The counter is read without the mutex (statistics), so
// every access to it is atomic.
inline void sy_open_count_hit(sy_openhash *t) {
    std::atomic_ref<int32_t>(t->hits).fetch_add(1, std::memory_order_relaxed);
}

// This thread's hit slot: threads take slots in turn as they first count a hit.
ORVE_API int sy_open_thread_slot();

// A hit answered without the cache's mutex from the caller's own front of the cache (the
// filter layer's per-thread front). It goes to this thread's slot, not to the shared counter.
inline void sy_open_count_front_hit(sy_openhash *t) {
    std::atomic_ref<int32_t>(t->front_hits[sy_open_thread_slot()].n).fetch_add(1, std::memory_order_relaxed);
}

// Every hit so far: the shared counter and the slots of the fronts.
inline int32_t sy_open_hits(sy_openhash *t) {
    int32_t n = std::atomic_ref<int32_t>(t->hits).load(std::memory_order_relaxed);
    for (sy_open_hit_slot &s : t->front_hits) n += std::atomic_ref<int32_t>(s.n).load(std::memory_order_relaxed);
    return n;
}

// A big node's use count: the first spare byte after its name's 256-character body.
inline unsigned char &sy_open_use_count(vstringl *node) {
    return reinterpret_cast<unsigned char &>(node->val.body[SY_OPEN_BIG_NAME]);
}

ORVE_API int32_t sy_initialize_open(sy_openhash *hashtable, int32_t maxcount, int32_t hashsize,
                                    int32_t timeout, bool reentrant, bool big,
                                    sy_free_routine free_routine);

// Finds, adds or deletes `symbol`. When adding, *hashentry holds the payload to store; on
// return it holds the node (sy_success) or null (sy_toolong leaves it as it was).
ORVE_API sy_error sy_find_open(const vstring *symbol, sy_openhash *hashtable, sy_actions action,
                               void **hashentry, int32_t curtime);

// A lookup for callers that keep a payload alive by a reference count of their own: `hold` runs
// on the found payload under the cache's mutex, *payload receives it (null when not found) and
// no use of the node is taken, so nothing needs giving back. One lock instead of two.
// `expires`, when given, receives the last second the entry is live (its add time plus the
// cache's time-out).
ORVE_API sy_error sy_find_open_hold(const vstring *symbol, sy_openhash *hashtable, void (*hold)(void *),
                                    void **payload, int32_t curtime, int64_t *expires = nullptr);

ORVE_API void sy_statistics_open(sy_openhash *table, int32_t *entrycount, double *percentfull,
                                 double *percentchain, double *avelength, int32_t *maxlength);
ORVE_API void sy_clear_open(sy_openhash *hashtable);
ORVE_API void sy_dispose_open(sy_openhash *hashtable);

// The small nodes' free list, under sy_vstringl_cache_mutex. Taking a node leaves null in
// *node when no memory is left; giving one back leaves null; giving back null does nothing.
void sy_new_vstringl_cache(sy_vstringl **node);
void sy_dispose_vstringl_cache(sy_vstringl **node);
void sy_dispose_vstringl_list(sy_vstringl **list);
// Nodes the free list holds now (statistics and tests).
int32_t sy_vstringl_cache_use();

extern OS_MUTEX sy_vstringl_cache_mutex;

#endif
