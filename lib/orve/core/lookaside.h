/* lookaside.h - a bounded stack of spare records under one OS_MUTEX: the mechanism behind every
 * lookaside free list of the library.
 *
 * pop() hands back a spare record, or null when the list is empty or malloc_check bit 2 asks
 * for the system allocator; what to do then (fatal path or a null result) is the caller's
 * policy. push() keeps a record while fewer than `max` are held and says false otherwise (and
 * under bit 2), leaving the record to the caller to free. The mutex is held only for the push
 * or pop, never across malloc or free. A spare record is chained through its first word, so
 * any record at least a pointer long will do (a node's `link`, a heap vstring's length word),
 * or through the pointer at LinkAt when the records already chain themselves there.
 * push_chain() keeps a whole chain, linked through that pointer, in one step when all of it
 * fits, and says false (keeping nothing) when it does not.
 */
#ifndef ORVE_CORE_LOOKASIDE_H
#define ORVE_CORE_LOOKASIDE_H

#include <orve/os_environment.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orve {

template <class T, size_t LinkAt = 0> struct lookaside {
    static_assert(sizeof(T) >= LinkAt + sizeof(void *), "a spare record must hold a link");

    OS_MUTEX *mutex;
    int32_t max;
    void *head = nullptr;
    int32_t use = 0;

    static bool bypassed() { return (os_environment.malloc_check & OS_MALLOC_CHECK_NOCACHE) != 0; }
    static void *next_of(void *rec) {
        void *n;
        std::memcpy(&n, static_cast<char *>(rec) + LinkAt, sizeof n);
        return n;
    }
    static void set_next(void *rec, void *n) { std::memcpy(static_cast<char *>(rec) + LinkAt, &n, sizeof n); }

    T *pop() {
        if (bypassed()) return nullptr;
        os_lock_mutex(mutex);
        void *rec = head;
        if (rec) {
            head = next_of(rec);
            --use;
        }
        os_unlock_mutex(mutex);
        return static_cast<T *>(rec);
    }

    bool push(T *rec) {
        if (bypassed()) return false;
        os_lock_mutex(mutex);
        bool kept = use < max;
        if (kept) {
            set_next(rec, head);
            head = rec;
            ++use;
        }
        os_unlock_mutex(mutex);
        return kept;
    }

    // Keeps the n records of the chain first..last (last's link is overwritten).
    bool push_chain(T *first, T *last, int32_t n) {
        if (bypassed()) return false;
        os_lock_mutex(mutex);
        bool kept = n <= max - use;
        if (kept) {
            set_next(last, head);
            head = first;
            use += n;
        }
        os_unlock_mutex(mutex);
        return kept;
    }

    // Releases every held record to the system.
    void flush() {
        os_lock_mutex(mutex);
        void *rec = head;
        head = nullptr;
        use = 0;
        os_unlock_mutex(mutex);
        while (rec) {
            void *n = next_of(rec);
            std::free(rec);
            rec = n;
        }
    }

    int32_t count() {
        os_lock_mutex(mutex);
        int32_t n = use;
        os_unlock_mutex(mutex);
        return n;
    }
};

} // namespace orve

#endif
