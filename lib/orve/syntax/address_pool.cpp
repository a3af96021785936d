/* address_pool.cpp - the address node pool, tree disposal, mailbox accessors, start-up defaults.
 *
 * Holds: ap_cache_pointer (the pool, created on the first take and never freed),
 * ap_cache_enabled, ap_cache_mutex, ap_debug, and whether ap_init has run.
 * Functions: ap_new_*_cache / ap_dispose_*_cache (one pair per node record), the whole-structure
 * disposers ap_dispose_* (nil accepted), ap_addr_list_ref_to_mbox_ref / _first, ap_init,
 * ap_debug_control, ap_init_lookaside_caches.
 *
 * Pool: slots are served last-in first-out; a free slot keeps the 1-based number of the next
 * free slot in its last word, 0 ends the list. A node whose address lies outside the slot array
 * is a heap node. Pool and heap allocation never fail (the fatal path takes an exhausted heap).
 * Traps: the enabled flag and the pool pointer are read without the lock; they change once,
 * when the pool is created under the lock.
 */
#include "syntax/address.h"

#include "core/fatal.h"
#include "core/lists.h"
#include "os/trace.h"
#include "os/os_mutexes.h"

#include <orve/os_environment.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Published with a release store after the free list is linked, so a thread that loads a non-null
// pointer with acquire also sees the finished slots.
std::atomic<ap_cache *> ap_cache_pointer{nullptr};
// Starts at 1 so that the first take gets past the flag test and reaches create_pool, which
// settles the real value. Starting at 0 would send every node to the heap and the pool would never
// come into being.
std::atomic<int32_t> ap_cache_enabled{1};
// Guards pool->free and the links kept in free slots. It must be created by
// ap_init_lookaside_caches before the first node is taken.
OS_MUTEX ap_cache_mutex;
int32_t ap_debug = 0;

namespace {

// Trace level from which every pool operation is written.
constexpr int32_t AP_TRACE_POOL = 6;
// The link of a free slot lies over the record's own bytes, so a node's contents must not be read
// once it has been given back.
constexpr int32_t LAST_WORD = AP_CACHE_SLOT_WORDS - 1;

std::atomic<bool> ap_init_ran{false};

// The word holds a small slot number dressed as a pointer; it must not be dereferenced.
int32_t next_of(const ap_cache_entry &e) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(e.word[LAST_WORD]));
}
void set_next(ap_cache_entry &e, int32_t n) {
    e.word[LAST_WORD] = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
}

// Creates the pool; called with the mutex held, releases it.
void create_pool() {
    // With the NOCACHE bit set no pool is made: the pointer stays null, the flag drops to 0, and
    // nodes come from and go back to the heap.
    bool enabled = (os_environment.malloc_check & OS_MALLOC_CHECK_NOCACHE) == 0;
    if (enabled && ap_cache_pointer.load(std::memory_order_acquire) == nullptr) {
        auto *pool = static_cast<ap_cache *>(orve::xmalloc(sizeof(ap_cache)));
        // Slot n links to slot n - 1 and slot 1 gets 0, the end mark. With three slots the chain
        // would be 3, 2, 1, 0, so the highest slot is served first.
        for (int32_t n = 1; n <= AP_CACHE_SLOTS; ++n) set_next(pool->cache[n - 1], n - 1);
        pool->free = AP_CACHE_SLOTS;
        ap_cache_pointer.store(pool, std::memory_order_release);
    }
    ap_cache_enabled.store(enabled ? 1 : 0, std::memory_order_release);
    os_unlock_mutex(&ap_cache_mutex);
}

// Returns room for one node of any record type, with its contents unset. The loop needs at most
// two passes: after create_pool either the flag is 0 and the heap serves the node, or the pool
// exists.
void *take(const char *name) {
    for (;;) {
        // A heap node gets the size of a full slot, not of the record, so both sources are
        // interchangeable to the callers.
        if (!ap_cache_enabled.load(std::memory_order_acquire)) return orve::xmalloc(sizeof(ap_cache_entry));
        os_lock_mutex(&ap_cache_mutex);
        ap_cache *pool = ap_cache_pointer.load(std::memory_order_acquire);
        if (pool == nullptr) {
            // create_pool has already released the mutex, so the loop must start over and lock
            // again before touching the free list.
            create_pool();
            continue;
        }
        void *node;
        if (pool->free != 0) {
            int32_t slot = pool->free;
            pool->free = next_of(pool->cache[slot - 1]);
            node = &pool->cache[slot - 1];
            if (ap_debug >= AP_TRACE_POOL)
                debug_write_line("%s returning cache entry #0x%08lx next entry #0x%08lx.\n", name,
                                 static_cast<unsigned long>(slot),
                                 static_cast<unsigned long>(pool->free));
        } else {
            // An exhausted pool is not an error. The node comes from the heap, and give later
            // recognises it by its address.
            node = orve::xmalloc(sizeof(ap_cache_entry));
        }
        os_unlock_mutex(&ap_cache_mutex);
        return node;
    }
}

void give(const char *name, void *node) {
    if (node == nullptr) return;
    ap_cache *pool = ap_cache_pointer.load(std::memory_order_acquire);
    // If no pool was made, no node can be a slot, so the heap is the only possible owner.
    if (!ap_cache_enabled.load(std::memory_order_acquire) || pool == nullptr) {
        std::free(node);
        return;
    }
    auto at = reinterpret_cast<uintptr_t>(node);
    auto start = reinterpret_cast<uintptr_t>(&pool->cache[0]);
    int32_t slot = 0;
    // The subtraction is unsigned, so an address below the array would wrap to a huge number; such
    // a node is left at slot 0, meaning heap.
    if (at >= start) {
        // An address two slot sizes past the start gives 2 + 1 = slot 3. A heap node above the
        // array gives a number beyond AP_CACHE_SLOTS and also stays at 0.
        uintptr_t n = (at - start) / sizeof(ap_cache_entry) + 1;
        if (n <= static_cast<uintptr_t>(AP_CACHE_SLOTS)) slot = static_cast<int32_t>(n);
    }
    if (slot == 0) {
        std::free(node);
        return;
    }
    // The lock is taken only here because the array does not move, so finding the slot number
    // needs no protection; changing the list does.
    orve::mutex_guard hold(&ap_cache_mutex);
    if (ap_debug >= AP_TRACE_POOL)
        debug_write_line("%s returning cache entry #%d previous top entry #0x%08lx\n", name, slot,
                         static_cast<unsigned long>(pool->free));
    // Link first, then move the head. A slot must be given back once only: a second time in a row
    // would link it to itself and the list would have no end.
    set_next(pool->cache[slot - 1], pool->free);
    pool->free = slot;
}

} // namespace

// Makes the take and give pair for one record type. The record must fit in ap_cache_entry, and the
// new function sets only the pointer, so the caller has to fill in the fields.
#define AP_NODE_PAIR(record, stem)                                                                 \
    void ap_new_##stem##_cache(record **p) {                                                       \
        *p = static_cast<record *>(take("ap_new_" #stem "_cache"));                                \
    }                                                                                              \
    void ap_dispose_##stem##_cache(record *p) {                                                    \
        give("ap_dispose_" #stem "_cache", p);                                                     \
    }

AP_NODE_PAIR(ap_address_list, address_list)
AP_NODE_PAIR(ap_address, address)
AP_NODE_PAIR(ap_mailbox, mailbox)
AP_NODE_PAIR(ap_mailbox_list, mailbox_list)
AP_NODE_PAIR(ap_group, group)
AP_NODE_PAIR(ap_route_addr, route_addr)
AP_NODE_PAIR(ap_route_list, route_list)
AP_NODE_PAIR(ap_local, local)
AP_NODE_PAIR(ap_domain, domain)
AP_NODE_PAIR(ap_addr_spec, addr_spec)

#undef AP_NODE_PAIR

void ap_dispose_local(ap_local *localptr) {
    while (localptr) {
        // Read before the node is given back, since giving it back overwrites its last word or
        // frees it. The other list disposers keep the same order.
        ap_local *next = localptr->next;
        ap_dispose_local_cache(localptr);
        localptr = next;
    }
}

void ap_dispose_domain(ap_domain *dptr) {
    while (dptr) {
        ap_domain *next = dptr->next;
        ap_dispose_domain_cache(dptr);
        dptr = next;
    }
}

void ap_dispose_addr_spec(ap_addr_spec *asptr) {
    if (asptr == nullptr) return;
    ap_dispose_local(asptr->local);
    ap_dispose_domain(asptr->dmn);
    ap_dispose_addr_spec_cache(asptr);
}

void ap_dispose_route_list(ap_route_list *rlptr) {
    while (rlptr) {
        ap_route_list *next = rlptr->next;
        ap_dispose_domain(rlptr->elem);
        ap_dispose_route_list_cache(rlptr);
        rlptr = next;
    }
}

void ap_dispose_route_addr(ap_route_addr *raptr) {
    if (raptr == nullptr) return;
    ap_dispose_route_list(raptr->routes);
    ap_dispose_addr_spec(raptr->addr);
    ap_dispose_route_addr_cache(raptr);
}

void ap_dispose_mailbox(ap_mailbox *mptr) {
    if (mptr == nullptr) return;
    // The kind picks the union member, so it must be set correctly before disposal; otherwise the
    // pointer would be walked as the wrong record.
    if (mptr->kind == ap_simple_kind)
        ap_dispose_addr_spec(mptr->u.addr);
    else
        ap_dispose_route_addr(mptr->u.fulladdr);
    ap_dispose_mailbox_cache(mptr);
}

void ap_dispose_mailbox_list(ap_mailbox_list *mlptr) {
    while (mlptr) {
        ap_mailbox_list *next = mlptr->next;
        ap_dispose_mailbox(mlptr->mbox);
        ap_dispose_mailbox_list_cache(mlptr);
        mlptr = next;
    }
}

void ap_dispose_group(ap_group *groupptr) {
    if (groupptr == nullptr) return;
    ap_dispose_mailbox_list(groupptr->list);
    ap_dispose_group_cache(groupptr);
}

void ap_dispose_address(ap_address *aptr) {
    if (aptr == nullptr) return;
    if (aptr->kind == ap_mailbox_kind)
        ap_dispose_mailbox(aptr->u.mbx);
    else
        ap_dispose_group(aptr->u.grp);
    ap_dispose_address_cache(aptr);
}

void ap_dispose_address_list(ap_address_list *alist) {
    while (alist) {
        ap_address_list *next = alist->next;
        // The storage can go before the tree because the tree disposers follow node pointers only
        // and do not read any text.
        if (alist->storage) dispose_vstringl_list(&alist->storage);
        ap_dispose_address(alist->elem);
        ap_dispose_address_list_cache(alist);
        alist = next;
    }
}

// Returns the mailbox only when the list stands for exactly one: a single address that is a
// mailbox, or a group with one member. The result still belongs to the list and must not be
// disposed on its own.
ap_mailbox *ap_addr_list_ref_to_mbox_ref(ap_address_list *result) {
    if (result == nullptr || result->next != nullptr || result->elem == nullptr) return nullptr;
    ap_address *a = result->elem;
    if (a->kind == ap_mailbox_kind) return a->u.mbx;
    ap_mailbox_list *ml = a->u.grp ? a->u.grp->list : nullptr;
    if (ml == nullptr || ml->next != nullptr) return nullptr;
    return ml->mbox;
}

// Unlike the function above, it ignores whatever follows the first mailbox. Only the first address
// is looked at, so an empty group in front gives nil even when a mailbox comes after it.
ap_mailbox *ap_addr_list_ref_to_mbox_first(ap_address_list *result) {
    if (result == nullptr || result->elem == nullptr) return nullptr;
    ap_address *a = result->elem;
    if (a->kind == ap_mailbox_kind) return a->u.mbx;
    ap_mailbox_list *ml = a->u.grp ? a->u.grp->list : nullptr;
    return ml ? ml->mbox : nullptr;
}

// Overwrites the separators with their defaults, so any other values have to be set after this
// call.
void ap_init() {
    os_environment.subaddress_char[0] = '+';
    os_environment.subaddress_char[1] = ' ';
    os_environment.token_char = '=';
    os_environment.srs_char = '#';
    // Stored last with release, so a caller that gets true from ap_init_done also sees the
    // separators.
    ap_init_ran.store(true, std::memory_order_release);
}

bool orve::ap_init_done() {
    return ap_init_ran.load(std::memory_order_acquire);
}

void ap_debug_control(int32_t debug) {
    ap_debug = debug;
}

void ap_init_lookaside_caches() {
    os_create_mutex(&ap_cache_mutex);
}
