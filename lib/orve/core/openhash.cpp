/* openhash.cpp - open hash caches and the private free list of their small nodes.
 *
 * Holds: sy_initialize_open, sy_find_open (lookup, add with bucket growth, delete, removal of
 * stale nodes on the way), sy_statistics_open, sy_clear_open, sy_dispose_open, and the small
 * node free list (sy_new_vstringl_cache, sy_dispose_vstringl_cache, sy_dispose_vstringl_list).
 *
 * Status codes: see openhash.h. A failed growth of the bucket array is no error (the cache
 * keeps its size); a node that cannot be allocated makes an add answer sy_noroom.
 *
 * Limits: names of 128 (small) or 256 (big) characters; at most maxcount entries; buckets grow
 * by 2 bits when a chain averages more than 4 nodes, up to 2^24 heads; use counts 0..127.
 *
 * Locking: a cache whose mutex was created (reentrant) holds it for the whole of every call,
 * free-routine calls included; the lock is scoped, so the fatal path of an exhausted allocator
 * cannot leave it held. The small node free list has its own mutex, held only for a push or
 * pop. sy_initialize_open creates that mutex, so that threads never race to create it on a
 * first lock.
 *
 * Traps: a big node's second spare byte (body[257]) says why a node that is no longer live
 * stays in its chain: it went stale, or it was deleted, while in use. Such a node never matches
 * and is freed by the first walk that finds its use count at 0; a deleted one was counted in
 * `deletes` already and is not counted again as a time-out.
 */
#include "core/openhash.h"

#include "core/lists.h"
#include "core/lookaside.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>

OS_MUTEX sy_vstringl_cache_mutex;

namespace {

// ---- the small nodes' free list ----

orve::lookaside<sy_vstringl> small_free{&sy_vstringl_cache_mutex, SY_VSTRINGL_CACHE_MAX};

} // namespace

void sy_new_vstringl_cache(sy_vstringl **node) {
    sy_vstringl *n = small_free.pop();
    // Unlike the library's other lists, an exhausted allocator is answered with null here: an
    // add that gets no node answers sy_noroom.
    *node = n ? n : static_cast<sy_vstringl *>(std::malloc(sizeof(sy_vstringl)));
}

void sy_dispose_vstringl_cache(sy_vstringl **node) {
    sy_vstringl *n = *node;
    if (n == nullptr) return;
    *node = nullptr;
    if (!small_free.push(n)) std::free(n);
}

void sy_dispose_vstringl_list(sy_vstringl **list) {
    sy_vstringl *n = *list;
    while (n) {
        sy_vstringl *next = n->link;
        sy_dispose_vstringl_cache(&n);
        n = next;
    }
    *list = nullptr;
}

int32_t sy_vstringl_cache_use() {
    return small_free.count();
}

namespace {

// ---- node kinds ----

// Why a node that is no longer live stays in its chain (big nodes, second spare byte).
constexpr int RETIRED_BYTE = SY_OPEN_BIG_NAME + 1;
enum : unsigned char { node_in_service = 0, node_stale_in_use = 1, node_deleted_in_use = 2 };

template <class N> struct kind;

template <> struct kind<sy_vstringl> {
    static constexpr bool big = false;
    static constexpr int32_t name_max = SY_OPEN_SMALL_NAME;
    static sy_vstringl *take() {
        sy_vstringl *n;
        sy_new_vstringl_cache(&n);
        return n;
    }
    static void give(sy_vstringl *n) { sy_dispose_vstringl_cache(&n); }
};

template <> struct kind<vstringl> {
    static constexpr bool big = true;
    static constexpr int32_t name_max = SY_OPEN_BIG_NAME;
    static vstringl *take() {
        vstringl *n;
        new_vstringl_cache(&n);
        return n;
    }
    static void give(vstringl *n) { dispose_vstringl_cache(&n); }
};

template <class N> unsigned char retired(const N *n) {
    if constexpr (kind<N>::big)
        return static_cast<unsigned char>(n->val.body[RETIRED_BYTE]);
    else
        return node_in_service;
}

template <class N> void set_retired(N *n, unsigned char why) {
    if constexpr (kind<N>::big) n->val.body[RETIRED_BYTE] = static_cast<char>(why);
}

template <class N> unsigned uses(N *n) {
    if constexpr (kind<N>::big)
        return sy_open_use_count(n);
    else
        return 0;
}

template <class N> int32_t name_len(const N *n) {
    int32_t l = n->val.length;
    return l < 0 ? 0 : (l > kind<N>::name_max ? kind<N>::name_max : l);
}

// Holds a cache's mutex for a scope when the mutex was created.
class table_lock {
  public:
    explicit table_lock(sy_openhash *t) : m_(t->mutex.init ? &t->mutex : nullptr) {
        if (m_) os_lock_mutex(m_);
    }
    ~table_lock() {
        if (m_) os_unlock_mutex(m_);
    }
    table_lock(const table_lock &) = delete;
    table_lock &operator=(const table_lock &) = delete;

  private:
    OS_MUTEX *m_;
};

template <class N> N *head(const sy_openhash *t, uint32_t b) {
    return static_cast<N *>(t->entries[b]);
}

template <class N> void unlink(sy_openhash *t, uint32_t b, N *prev, N *n) {
    if (prev)
        prev->link = n->link;
    else
        t->entries[b] = n->link;
}

// Hands the payload to the free routine and the node back to its free list.
template <class N> void release(sy_openhash *t, N *n) {
    if (t->free_routine && n->index) t->free_routine(n->index);
    kind<N>::give(n);
}

// The bucket of a (folded) name among 2^bits: the top bits of the spreading hash, so that
// numbered names fill the buckets as evenly as random ones.
inline uint32_t open_bucket(const char *key, int32_t n, int32_t bits) {
    return static_cast<uint32_t>(orve::sy_spread_text(key, n) >> (64 - bits));
}

// Growth after an add: 2 more bits once the chains average more than 4 nodes.
template <class N> void sy_grow_open(sy_openhash *t) {
    const int32_t bits = t->hashsize + 2;
    if (bits > SY_OPEN_MAX_BITS || t->count <= (int32_t{1} << bits)) return;
    const size_t heads = size_t{1} << bits;
    void **fresh = static_cast<void **>(std::calloc(heads, sizeof(void *)));
    if (fresh == nullptr) return;
    const size_t old = size_t{1} << t->hashsize;
    for (size_t b = 0; b < old; ++b) {
        for (N *n = head<N>(t, static_cast<uint32_t>(b)); n;) {
            N *next = n->link;
            uint32_t nb = open_bucket(n->val.body, name_len(n), bits);
            n->link = static_cast<N *>(fresh[nb]);
            fresh[nb] = n;
            n = next;
        }
    }
    std::free(t->entries);
    t->entries = fresh;
    t->hashsize = bits;
}

// Adds a node for `key` at the head of bucket b; null when the cache is full or no node can
// be had.
template <class N>
N *sy_find_addit_open(sy_openhash *t, uint32_t b, const char *key, int32_t n, void *payload,
                      int32_t curtime) {
    if (t->count >= t->maxcount) return nullptr;
    N *node = kind<N>::take();
    if (node == nullptr) return nullptr;
    ++t->count;
    ++t->adds;
    node->link = head<N>(t, b);
    node->prev = nullptr;
    node->index = payload;
    node->ptr = nullptr;
    node->entrytime = curtime;
    node->generation = t->generation;
    node->val.length = n;
    if (n > 0) std::memcpy(node->val.body, key, static_cast<size_t>(n));
    if constexpr (kind<N>::big) {
        sy_open_use_count(node) = 0;
        node->val.body[RETIRED_BYTE] = node_in_service;
    }
    t->entries[b] = node;
    sy_grow_open<N>(t);
    return node;
}

// `hold`, when given (lookups only), runs on the found payload under the cache's mutex and
// replaces the node's use: *hashentry then holds the payload, not the node.
template <class N>
sy_error find_open(const vstring *symbol, sy_openhash *t, sy_actions action, void **hashentry,
                   int32_t curtime, void (*hold)(void *) = nullptr, int64_t *expires = nullptr) {
    const int32_t limit = t->entrysize < kind<N>::name_max ? t->entrysize : kind<N>::name_max;
    if (symbol->length > limit) return sy_toolong;
    const int32_t n = symbol->length < 0 ? 0 : symbol->length;

    // The key: the name folded for every mode but sy_casesensitive; the mixed modes compare
    // and store the folded key too, so they match case-blind in an open table.
    const sy_casesensitivity mode = t->casesensitive;
    const bool mixed = mode == sy_caseboth || mode == sy_casebothdefault;
    char key[SY_OPEN_BIG_NAME];
    if (mode == sy_casesensitive) {
        if (n > 0) std::memcpy(key, symbol->body, static_cast<size_t>(n));
    } else {
        for (int32_t i = 0; i < n; ++i)
            key[i] = static_cast<char>(lower_case(static_cast<unsigned char>(symbol->body[i])));
    }
    void *payload = *hashentry;
    const bool counted = kind<N>::big && t->refcount;
    const bool adding = action == sy_newsym || action == sy_oldnewsym;

    N *result = nullptr;
    sy_error r = sy_success;
    {
        table_lock lock(t);
        if (t->entries == nullptr) { // disposed
            *hashentry = nullptr;
            return adding ? sy_noroom : sy_notfound;
        }
        const uint32_t b = open_bucket(key, n, t->hashsize);

        orve::sy_match match{mode == sy_casebothdefault, action == sy_newsym};
        N *found = nullptr;
        N *prev = nullptr;
        for (N *cur = head<N>(t, b); cur;) {
            N *next = cur->link;
            const bool live = retired(cur) == node_in_service && cur->generation == t->generation &&
                              int64_t{cur->entrytime} + t->timeout >= curtime;
            if (!live) {
                if (counted && uses(cur) != 0) {
                    // In use: it stays, but matches nothing from now on.
                    if (retired(cur) == node_in_service) {
                        cur->val.body[0] = 0;
                        set_retired(cur, node_stale_in_use);
                    }
                    prev = cur;
                } else {
                    unlink(t, b, prev, cur);
                    --t->count;
                    if (retired(cur) != node_deleted_in_use) ++t->timeouts;
                    release(t, cur);
                }
                cur = next;
                continue;
            }
            if (!mixed) {
                if (sy_vstringequal1(key, n, cur->val.body, name_len(cur))) {
                    found = cur;
                    break;
                }
            } else {
                bool stop = false;
                if (match.offer(sy_vstringequal2(key, n, cur->val.body, name_len(cur)), stop))
                    found = cur;
                if (stop) break;
            }
            prev = cur;
            cur = next;
        }

        if (found)
            sy_open_count_hit(t);
        else if (!adding)
            ++t->misses;

        if (mixed && match.ambiguous()) {
            r = sy_duplicate;
        } else if (found) {
            switch (action) {
            case sy_oldsym:
                result = found;
                break;
            case sy_newsym:
                r = sy_duplicate;
                break;
            case sy_oldnewsym:
                if (mode == sy_caseboth && n > 0)
                    std::memcpy(found->val.body, key, static_cast<size_t>(n));
                result = found;
                break;
            case sy_deletesym:
                ++t->deletes;
                if (counted && uses(found) != 0) {
                    // Its holder still uses node and payload: retire it; the first walk that
                    // finds its count back at 0 frees both.
                    set_retired(found, node_deleted_in_use);
                } else {
                    N *p = nullptr;
                    for (N *c = head<N>(t, b); c && c != found; c = c->link) p = c;
                    unlink(t, b, p, found);
                    --t->count;
                    release(t, found);
                }
                break;
            }
        } else if (adding) {
            result = sy_find_addit_open<N>(t, b, key, n, payload, curtime);
            if (result == nullptr) r = sy_noroom;
        } else {
            r = sy_notfound;
        }

        if (hold != nullptr) {
            // The caller's own reference keeps the payload; the node is not handed out.
            if (result) {
                hold(result->index);
                *hashentry = result->index;
                if (expires != nullptr) *expires = int64_t{result->entrytime} + t->timeout;
            } else {
                *hashentry = nullptr;
            }
            return r;
        }
        // Every node handed out takes one use of it.
        if constexpr (kind<N>::big) {
            if (counted && result) {
                if (uses(result) >= SY_OPEN_MAX_USES) {
                    result = nullptr;
                    r = sy_noroom;
                } else {
                    ++sy_open_use_count(result);
                }
            }
        }
    }
    *hashentry = result;
    return r;
}

bool is_big(const sy_openhash *t) {
    return t->entrysize > SY_OPEN_SMALL_NAME;
}

template <class N>
void statistics(sy_openhash *t, int64_t &nodes, int64_t &chains, int64_t &longest) {
    const size_t buckets = size_t{1} << t->hashsize;
    for (size_t b = 0; b < buckets; ++b) {
        int64_t len = 0;
        for (N *n = head<N>(t, static_cast<uint32_t>(b)); n; n = n->link) ++len;
        nodes += len;
        if (len > 0) ++chains;
        if (len > longest) longest = len;
    }
}

// The common body of clear and dispose: every node leaves, its payload through the free
// routine; then either the heads are emptied and the counters reset, or the array is freed.
template <class N> void sy_dispose_open_inner(sy_openhash *t, bool free_buckets) {
    table_lock lock(t);
    if (t->entries) {
        const size_t buckets = size_t{1} << t->hashsize;
        for (size_t b = 0; b < buckets; ++b) {
            for (N *n = head<N>(t, static_cast<uint32_t>(b)); n;) {
                N *next = n->link;
                release(t, n);
                n = next;
            }
            t->entries[b] = nullptr;
        }
    }
    t->count = 0;
    if (free_buckets) {
        std::free(t->entries);
        t->entries = nullptr;
    } else {
        std::atomic_ref<int32_t>(t->hits).store(0, std::memory_order_relaxed);
        for (sy_open_hit_slot &s : t->front_hits) std::atomic_ref<int32_t>(s.n).store(0, std::memory_order_relaxed);
        t->misses = t->adds = t->deletes = t->timeouts = 0;
    }
}

} // namespace

int sy_open_thread_slot() {
    static std::atomic<unsigned> taken{0};
    thread_local const int slot =
        static_cast<int>(taken.fetch_add(1, std::memory_order_relaxed) % SY_OPEN_HIT_SLOTS);
    return slot;
}

int32_t sy_initialize_open(sy_openhash *hashtable, int32_t maxcount, int32_t hashsize,
                           int32_t timeout, bool reentrant, bool big,
                           sy_free_routine free_routine) {
    if (hashtable == nullptr) return -1;
    sy_openhash *t = hashtable;
    if (hashsize < 7) hashsize = 7;
    t->count = 0;
    t->maxcount = maxcount;
    t->hashsize = hashsize;
    t->timeout = timeout;
    t->free_routine = free_routine;
    t->hits = t->misses = t->adds = t->deletes = t->timeouts = 0;
    for (sy_open_hit_slot &s : t->front_hits) s.n = 0;
    t->generation = 0;
    t->refcount = big && free_routine != nullptr;
    t->entrysize = big ? SY_OPEN_BIG_NAME : SY_OPEN_SMALL_NAME;
    t->entries = nullptr;
    t->mutex.init = 0;
    // A bucket array past 2^30 heads cannot be allocated (nor indexed by the 31-bit hash).
    if (hashsize > 30) return -1;
    t->entries = static_cast<void **>(std::calloc(size_t{1} << hashsize, sizeof(void *)));
    if (t->entries == nullptr) return -1;
    if (reentrant) os_create_mutex(&t->mutex);
    os_create_mutex(&sy_vstringl_cache_mutex);
    return 0;
}

sy_error sy_find_open(const vstring *symbol, sy_openhash *hashtable, sy_actions action,
                      void **hashentry, int32_t curtime) {
    if (hashtable == nullptr) {
        *hashentry = nullptr;
        return sy_notfound;
    }
    if (is_big(hashtable))
        return find_open<vstringl>(symbol, hashtable, action, hashentry, curtime);
    return find_open<sy_vstringl>(symbol, hashtable, action, hashentry, curtime);
}

sy_error sy_find_open_hold(const vstring *symbol, sy_openhash *hashtable, void (*hold)(void *),
                           void **payload, int32_t curtime, int64_t *expires) {
    if (hashtable == nullptr || hold == nullptr) {
        *payload = nullptr;
        return sy_notfound;
    }
    if (is_big(hashtable))
        return find_open<vstringl>(symbol, hashtable, sy_oldsym, payload, curtime, hold, expires);
    return find_open<sy_vstringl>(symbol, hashtable, sy_oldsym, payload, curtime, hold, expires);
}

void sy_statistics_open(sy_openhash *table, int32_t *entrycount, double *percentfull,
                        double *percentchain, double *avelength, int32_t *maxlength) {
    int64_t nodes = 0, chains = 0, longest = 0;
    double buckets = 0;
    int32_t maxcount = 0;
    if (table != nullptr) {
        table_lock lock(table);
        if (table->entries) {
            if (is_big(table))
                statistics<vstringl>(table, nodes, chains, longest);
            else
                statistics<sy_vstringl>(table, nodes, chains, longest);
            buckets = static_cast<double>(size_t{1} << table->hashsize);
        }
        maxcount = table->maxcount;
    }
    *entrycount = static_cast<int32_t>(nodes);
    // A cache of at most one entry is reported 0% full rather than divided by zero.
    *percentfull = maxcount > 1 ? static_cast<double>(nodes) / (maxcount - 1) * 100.0 : 0.0;
    *percentchain = buckets > 0 ? static_cast<double>(chains) / buckets * 100.0 : 0.0;
    *avelength = chains > 0 ? static_cast<double>(nodes) / static_cast<double>(chains) : 0.0;
    *maxlength = static_cast<int32_t>(longest);
}

void sy_clear_open(sy_openhash *hashtable) {
    if (hashtable == nullptr) return;
    if (is_big(hashtable))
        sy_dispose_open_inner<vstringl>(hashtable, false);
    else
        sy_dispose_open_inner<sy_vstringl>(hashtable, false);
}

void sy_dispose_open(sy_openhash *hashtable) {
    if (hashtable == nullptr) return;
    if (is_big(hashtable))
        sy_dispose_open_inner<vstringl>(hashtable, true);
    else
        sy_dispose_open_inner<sy_vstringl>(hashtable, true);
}
