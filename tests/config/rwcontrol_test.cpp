/* Reader/writer controls: a writer gets in at once when no reader is inside, waits a few
 * hundredths for a reader that leaves, gives up after its last look, and holds new readers out
 * while it has the writer side. Real pthread mutexes; the sleep hook counts hundredths. */
#include "config/rwcontrol.h"
#include "support/orve_test.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class RwControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        orve_test::install_pthread_hooks();
        saved_sleep_ = os_environment.centi_sleep_routine;
        mm_create_read_write(&c_);
    }
    void TearDown() override {
        os_environment.centi_sleep_routine = saved_sleep_;
        orve_test::remove_mutex_hooks();
    }
    mm_read_write_control c_{};
    os_centi_sleep_routine_t saved_sleep_ = nullptr;
};

TEST_F(RwControlTest, WriterWithoutReadersGetsInWithoutSleeping) {
    orve_test::install_fast_sleep();
    const long before = orve_test::fast_sleep_total;
    ASSERT_TRUE(mm_lock_write(&c_));
    EXPECT_EQ(orve_test::fast_sleep_total - before, 0);
    mm_unlock_write(&c_);
}

TEST_F(RwControlTest, WriterGivesUpAfterTwentySleepsWhileAReaderStays) {
    orve_test::install_fast_sleep();
    mm_lock_read(&c_);
    const long before = orve_test::fast_sleep_total;
    EXPECT_FALSE(mm_lock_write(&c_));
    EXPECT_EQ(orve_test::fast_sleep_total - before, MM_RW_WRITER_LOOKS - 1);
    // The gate was let go: a second reader enters without waiting, and both leave.
    mm_lock_read(&c_);
    EXPECT_EQ(c_.count, 2);
    mm_unlock_read(&c_);
    mm_unlock_read(&c_);
    EXPECT_EQ(c_.count, 0);
}

TEST_F(RwControlTest, WriterSucceedsWhenTheReaderLeavesAfterFiveHundredths) {
    // Real sleeps here: the writer's looks are 1/100 s apart, the reader leaves after 0.05 s.
    std::atomic<int> sleeps{0};
    static std::atomic<int> *counter;
    counter = &sleeps;
    os_environment.centi_sleep_routine = [](int h) {
        counter->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * h));
    };
    mm_lock_read(&c_);
    std::thread reader([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mm_unlock_read(&c_);
    });
    EXPECT_TRUE(mm_lock_write(&c_));
    reader.join();
    EXPECT_GE(sleeps.load(), 3);
    EXPECT_LE(sleeps.load(), MM_RW_WRITER_LOOKS - 1);
    mm_unlock_write(&c_);
}

TEST_F(RwControlTest, ReaderWaitsWhileTheWriterHoldsTheGate) {
    ASSERT_TRUE(mm_lock_write(&c_));
    std::atomic<bool> inside{false};
    std::thread reader([&] {
        mm_lock_read(&c_);
        inside = true;
        mm_unlock_read(&c_);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(inside.load());
    mm_unlock_write(&c_);
    reader.join();
    EXPECT_TRUE(inside.load());
}

TEST_F(RwControlTest, ExtraLeaveNeverDrivesTheCountBelowZero) {
    mm_unlock_read(&c_);
    EXPECT_EQ(c_.count, 0);
    orve_test::install_fast_sleep();
    EXPECT_TRUE(mm_lock_write(&c_));
    mm_unlock_write(&c_);
}

} // namespace
