// The OS record's mutex operations, start-up mutexes, sleeping and os_malloc checks.
#include "os/os_mutexes.h"
#include "os/osmemory.h"
#include "support/orve_test.h"

#include <orve/orve_fatal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

class OsEnv : public ::testing::Test {
  protected:
    void TearDown() override {
        orve_test::remove_mutex_hooks();
        os_environment.centi_sleep_routine = nullptr;
        os_environment.malloc_check = 0;
    }
};

TEST_F(OsEnv, WithoutHooksLockAndUnlockDoNothing) {
    OS_MUTEX m{};
    os_lock_mutex(&m);
    os_unlock_mutex(&m);
    EXPECT_EQ(m.init, 0);
    os_create_mutex(&m);
    EXPECT_EQ(m.init, 1);
    os_delete_mutex(&m);
    EXPECT_EQ(m.init, 1);
}

TEST_F(OsEnv, FirstLockCreatesThenLocks) {
    orve_test::install_pthread_hooks();
    OS_MUTEX m{};
    os_lock_mutex(&m);
    EXPECT_EQ(m.init, 1);
    EXPECT_EQ(orve_test::hooks_called.create, 1);
    EXPECT_EQ(orve_test::hooks_called.lock, 1);
    os_unlock_mutex(&m);
    os_lock_mutex(&m);
    EXPECT_EQ(orve_test::hooks_called.create, 1);
    EXPECT_EQ(orve_test::hooks_called.lock, 2);
    os_unlock_mutex(&m);
    os_delete_mutex(&m);
    EXPECT_EQ(m.init, 0);
    EXPECT_EQ(orve_test::hooks_called.destroy, 1);
    OS_MUTEX never{};
    os_delete_mutex(&never);
    EXPECT_EQ(orve_test::hooks_called.destroy, 1);
}

// Records the order in which mutexes are created.
std::vector<OS_MUTEX *> created;
void recording_create(OS_MUTEX *m) {
    created.push_back(m);
}

TEST_F(OsEnv, StartupCreatesTheListedMutexesInOrder) {
    int rc = orve_test::run_in_child([] {
        std::vector<OS_MUTEX *> want = {&os_uid_mutex, &os_timezone_mutex, &os_get_tailor_c_mutex};
        for (int id = 3; id < OS_DATABASE_COUNT; ++id) want.push_back(&OS_DATABASE_MUTEXES[id]);
        want.push_back(&os_wake_deliver_mutex);
        for (OS_MUTEX *m :
             {&os_file_mutex, &os_catuniquestring_mutex, &os_queue_cache_mm_mutex,
              &os_caterrormessage_mutex, &os_sndopr_mutex, &os_insure_open_cache_mutex,
              &os_get_sequence_number_mutex, &os_new_mutex, &os_get_tailor_mutex})
            want.push_back(m);
        // Earlier tests of this process may have created some already: start from none.
        for (OS_MUTEX *m : want) m->init = 0;
        os_environment.create_mutex = recording_create;
        os_init_lookaside_caches();
        if (created != want) return 1;
        if (OS_DATABASE_MUTEXES[0].init || OS_DATABASE_MUTEXES[2].init) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

std::vector<int> slept;
void recording_sleep(int h) {
    slept.push_back(h);
}

TEST_F(OsEnv, SleepGoesThroughTheHook) {
    slept.clear();
    os_environment.centi_sleep_routine = recording_sleep;
    os_sleep(3);
    os_centi_sleep(7);
    EXPECT_EQ(slept, (std::vector<int>{300, 7}));
}

TEST_F(OsEnv, MallocCheckFillsAndKeepsTheSize) {
    os_environment.malloc_check = OS_MALLOC_CHECK_FILL | OS_MALLOC_CHECK_SIZEWORD;
    unsigned char *p = static_cast<unsigned char *>(os_malloc(10));
    ASSERT_NE(p, nullptr);
    uint32_t word;
    std::memcpy(&word, p - 4, 4);
    EXPECT_EQ(word, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0xA5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    os_free(p); // fills with 0x52, then frees the real block (checked by AddressSanitizer)

    os_environment.malloc_check = OS_MALLOC_CHECK_FILL;
    p = static_cast<unsigned char *>(os_malloc(4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0xA5);
    os_free(p);
    os_environment.malloc_check = 0;
    void *q = os_malloc(0);
    EXPECT_NE(q, nullptr);
    os_free(q);
    os_free(nullptr);
}

int fatal_code_seen = 0;
void record_fatal(int code, const char *, void *) {
    fatal_code_seen = code;
}

// Makes an allocation of 4 GiB fail in this (forked) process, whatever the build: the sanitizer
// allocator is capped by the test support's options; a plain build gets an address-space
// limit, since the system would otherwise grant the memory lazily.
void limit_allocations() {
#if !defined(__SANITIZE_ADDRESS__)
    constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t{2} << 30; // 2 GiB
    struct rlimit rl {
        ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT
    };
    setrlimit(RLIMIT_AS, &rl);
#endif
}

TEST_F(OsEnv, ExhaustedAllocatorReachesTheHandlerOrExits) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator grants 4 GiB lazily and breaks under an "
                    "address-space limit";
#endif
    // With a handler: it receives -2 and the call returns null.
    int rc = orve_test::run_in_child([] {
        limit_allocations();
        orve_set_fatal_handler(record_fatal, nullptr);
        os_environment.malloc_check = OS_MALLOC_CHECK_SIZEWORD;
        void *p = os_malloc(0xFFFFFFF8u); // 4 GiB and more: refused under the limit
        if (p != nullptr) return 2;
        return fatal_code_seen == -2 ? 0 : 1;
    });
    ASSERT_EQ(rc, 0) << "the handler did not receive -2, or os_malloc returned memory";
    // Without a handler: the process exits with the code (-2 is 254 as an exit status).
    rc = orve_test::run_in_child([] {
        limit_allocations();
        void *p = os_malloc(0xFFFFFFF8u);
        (void)p;
        return 0;
    });
    EXPECT_EQ(rc, 254);
}

// Growing and shrinking keep the bytes that both sizes cover, in every malloc_check mode; the
// size word follows the block, and the fills mark what it gained or gave back.
TEST_F(OsEnv, ReallocKeepsTheContentAndTheSizeWord) {
    for (int32_t check : {0, int32_t{OS_MALLOC_CHECK_SIZEWORD},
                          int32_t{OS_MALLOC_CHECK_FILL | OS_MALLOC_CHECK_SIZEWORD}}) {
        SCOPED_TRACE(check);
        os_environment.malloc_check = check;
        unsigned char *p = static_cast<unsigned char *>(os_realloc(nullptr, 16));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(i);
        // Past the allocator's small-block sizes and past its mapping threshold.
        unsigned before = 16;
        for (unsigned size : {1000u, 300000u, 5000000u}) {
            p = static_cast<unsigned char *>(os_realloc(p, size));
            ASSERT_NE(p, nullptr);
            for (int i = 0; i < 16; ++i) ASSERT_EQ(p[i], i);
            if (before > 16) { EXPECT_EQ(p[before - 1], 0x33); }
            if (check & OS_MALLOC_CHECK_FILL) {
                EXPECT_EQ(p[before], 0xA5);
                EXPECT_EQ(p[size - 1], 0xA5);
            }
            if (check & OS_MALLOC_CHECK_SIZEWORD) {
                uint32_t word;
                std::memcpy(&word, p - 4, 4);
                EXPECT_EQ(word, size);
            }
            std::memset(p + 16, 0x33, size - 16);
            before = size;
        }
        p = static_cast<unsigned char *>(os_realloc(p, 8));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], i);
        os_free(p); // the real block behind the header (checked by AddressSanitizer)
    }
}

TEST_F(OsEnv, FailedReallocLeavesTheBlock) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator grants 4 GiB lazily and breaks under an "
                    "address-space limit";
#endif
    const int rc = orve_test::run_in_child([] {
        limit_allocations();
        orve_set_fatal_handler(record_fatal, nullptr);
        os_environment.malloc_check = OS_MALLOC_CHECK_SIZEWORD;
        char *p = static_cast<char *>(os_malloc(4));
        std::memcpy(p, "keep", 4);
        if (os_realloc(p, 0xFFFFFFF8u) != nullptr) return 2;
        uint32_t word;
        std::memcpy(&word, p - 4, 4);
        const bool kept = std::memcmp(p, "keep", 4) == 0 && word == 4;
        os_free(p);
        return fatal_code_seen == -2 && kept ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "the handler did not receive -2, or the old block changed";
}

TEST_F(OsEnv, CsleepWaitsTheHundredths) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    csleep(2);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(ms, 19.0);
}

} // namespace
