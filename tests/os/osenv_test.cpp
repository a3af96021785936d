// The OS record's mutex operations, start-up mutexes, sleeping and os_malloc checks.
#include "os/os_mutexes.h"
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

TEST_F(OsEnv, CsleepWaitsTheHundredths) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    csleep(2);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(ms, 19.0);
}

} // namespace
