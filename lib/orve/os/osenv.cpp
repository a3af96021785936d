/* osenv.cpp - the OS record, the four mutex operations, the start-up mutexes, sleeping and
 * os_malloc/os_free.
 *
 * Mutex operations go through the hooks of os_environment; with no hooks they do nothing.
 * Creation on the first lock is guarded by nothing: shared mutexes are created beforehand, in
 * os_init_lookaside_caches.
 *
 * os_malloc with malloc_check bit 32 keeps the caller's size in the 32-bit word just before
 * the returned pointer. The header in front of the block is 16 bytes, not 4, so that the
 * caller's memory keeps the allocator's alignment on a 64-bit machine; os_free finds the block
 * from the pointer the same way. os_realloc (os/osmemory.h) keeps that header and its word.
 */
#include <orve/os_environment.h>

#include "core/fatal.h"
#include "os/os_mutexes.h"
#include "os/osmemory.h"

#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

extern "C" {
os_environment_record os_environment;
int32_t os_use_file_mutex = 0;
}

OS_MUTEX os_uid_mutex;
OS_MUTEX os_timezone_mutex;
OS_MUTEX os_get_tailor_c_mutex;
OS_MUTEX OS_DATABASE_MUTEXES[OS_DATABASE_COUNT];
OS_MUTEX os_file_mutex;
OS_MUTEX os_catuniquestring_mutex;
OS_MUTEX os_queue_cache_mm_mutex;
OS_MUTEX os_caterrormessage_mutex;
OS_MUTEX os_sndopr_mutex;
OS_MUTEX os_insure_open_cache_mutex;
OS_MUTEX os_get_sequence_number_mutex;
OS_MUTEX os_new_mutex;
OS_MUTEX os_get_tailor_mutex;
OS_MUTEX os_wake_deliver_mutex;

// The job-controller client's share of the start-up, kept here with its mutex (see
// os_mutexes.h).
void os_init_lookaside_caches_jbc() {
    os_create_mutex(&os_wake_deliver_mutex);
}

extern "C" {

void os_create_mutex(OS_MUTEX *mutex) {
    if (mutex->init != 0) return;
    if (os_environment.create_mutex) os_environment.create_mutex(mutex);
    mutex->init = 1;
}

void os_lock_mutex(OS_MUTEX *mutex) {
    if (os_environment.lock_mutex == nullptr) return;
    if (mutex->init == 0) {
        if (os_environment.create_mutex) os_environment.create_mutex(mutex);
        mutex->init = 1;
    }
    os_environment.lock_mutex(mutex);
}

void os_unlock_mutex(OS_MUTEX *mutex) {
    if (os_environment.unlock_mutex) os_environment.unlock_mutex(mutex);
}

void os_delete_mutex(OS_MUTEX *mutex) {
    if (os_environment.delete_mutex == nullptr || mutex->init == 0) return;
    os_environment.delete_mutex(mutex);
    mutex->init = 0;
}

void os_lock_file_mutex(void) {
    if (os_use_file_mutex) os_lock_mutex(&os_file_mutex);
}

void os_unlock_file_mutex(void) {
    if (os_use_file_mutex) os_unlock_mutex(&os_file_mutex);
}

void os_init_lookaside_caches_c(void) {
    os_create_mutex(&os_uid_mutex);
    os_create_mutex(&os_timezone_mutex);
    os_create_mutex(&os_get_tailor_c_mutex);
    for (int id = 3; id < OS_DATABASE_COUNT; ++id) os_create_mutex(&OS_DATABASE_MUTEXES[id]);
}

void os_init_lookaside_caches(void) {
    os_init_lookaside_caches_c();
    os_init_lookaside_caches_jbc();
    os_create_mutex(&os_file_mutex);
    os_create_mutex(&os_catuniquestring_mutex);
    os_create_mutex(&os_queue_cache_mm_mutex);
    os_create_mutex(&os_caterrormessage_mutex);
    os_create_mutex(&os_sndopr_mutex);
    os_create_mutex(&os_insure_open_cache_mutex);
    os_create_mutex(&os_get_sequence_number_mutex);
    os_create_mutex(&os_new_mutex);
    os_create_mutex(&os_get_tailor_mutex);
}

void csleep(int hundredths) {
    if (hundredths < 0) hundredths = 0;
    struct timeval tv;
    tv.tv_sec = hundredths / 100;
    tv.tv_usec = (hundredths % 100) * 10000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void os_sleep(unsigned seconds) {
    if (os_environment.centi_sleep_routine) {
        os_environment.centi_sleep_routine(static_cast<int>(seconds * 100));
        return;
    }
    sleep(seconds);
}

void os_centi_sleep(int hundredths) {
    if (os_environment.centi_sleep_routine) {
        os_environment.centi_sleep_routine(hundredths);
        return;
    }
    csleep(hundredths);
}

void lock_mutex(void) {}

} // extern "C"

namespace {
// Room in front of a size-checked block: the size word sits in its last 4 bytes.
constexpr size_t size_header = 16;
} // namespace

extern "C" void *os_malloc(unsigned size) {
    return orve::guarded<void *>(nullptr, [size]() -> void * {
        const int32_t check = os_environment.malloc_check;
        const bool sized = (check & OS_MALLOC_CHECK_SIZEWORD) != 0;
        size_t total = static_cast<size_t>(size) + (sized ? size_header : 0);
        unsigned char *block = static_cast<unsigned char *>(std::malloc(total == 0 ? 1 : total));
        if (block == nullptr)
            orve::raise_fatal(orve::fatal_no_memory, "Insufficient virtual memory");
        if (check & OS_MALLOC_CHECK_FILL) std::memset(block, 0xA5, total);
        if (!sized) return block;
        uint32_t word = size;
        std::memcpy(block + size_header - 4, &word, 4);
        return block + size_header;
    });
}

void *os_realloc(void *pointer, unsigned size) {
    if (pointer == nullptr) return os_malloc(size);
    return orve::guarded<void *>(nullptr, [pointer, size]() -> void * {
        const int32_t check = os_environment.malloc_check;
        const bool sized = (check & OS_MALLOC_CHECK_SIZEWORD) != 0;
        unsigned char *block = static_cast<unsigned char *>(pointer);
        uint32_t old = 0;
        if (sized) {
            block -= size_header;
            std::memcpy(&old, block + size_header - 4, 4);
            // What a smaller block gives back is marked as os_free marks it.
            if ((check & OS_MALLOC_CHECK_FILL) && size < old)
                std::memset(block + size_header + size, 0x52, old - size);
        }
        const size_t total = static_cast<size_t>(size) + (sized ? size_header : 0);
        unsigned char *grown = static_cast<unsigned char *>(std::realloc(block, total == 0 ? 1 : total));
        if (grown == nullptr)
            orve::raise_fatal(orve::fatal_no_memory, "Insufficient virtual memory");
        if (!sized) return grown;
        if ((check & OS_MALLOC_CHECK_FILL) && size > old)
            std::memset(grown + size_header + old, 0xA5, size - old);
        uint32_t word = size;
        std::memcpy(grown + size_header - 4, &word, 4);
        return grown + size_header;
    });
}

extern "C" void os_free(void *pointer) {
    if (pointer == nullptr) return;
    const int32_t check = os_environment.malloc_check;
    if (check & OS_MALLOC_CHECK_SIZEWORD) {
        unsigned char *p = static_cast<unsigned char *>(pointer);
        uint32_t size;
        std::memcpy(&size, p - 4, 4);
        if (check & OS_MALLOC_CHECK_FILL) std::memset(p, 0x52, size);
        std::free(p - size_header);
        return;
    }
    std::free(pointer);
}
