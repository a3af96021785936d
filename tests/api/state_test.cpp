// The interface's state: mutex routines, start and end, the abort and the last failure's text.
#include "api/state.h"

#include "api_fixture.h"
#include "charset/charset.h"
#include "config/init.h"
#include "core/reply.h"
#include "queue/qu_context.h"
#include "submit/context.h"
#include "config/master.h"
#include "os/tailor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

using api_test::ApiTest;

// Mutex routines that record each call per storage address, over real POSIX mutexes.
struct routine_log {
    // Keyed by storage address because other mutexes may pass through the same routines; a test
    // picks out one mutex by its address. Looking up an unknown address with operator[] inserts a
    // zero, so use count() to check that an entry is absent.
    std::map<void *, int> created, deleted;
    int locks = 0, unlocks = 0;
};
// These are globals because their addresses serve as template arguments below.
routine_log first_log, second_log;

// The routines are plain function pointers with no context argument, so the log is bound at
// compile time: each log gets its own set of functions. The storage passed in is used as a
// pthread_mutex_t and must be large enough and aligned for one.
template <routine_log *L> void rec_create(void *m) {
    ++L->created[m];
    pthread_mutex_init(static_cast<pthread_mutex_t *>(m), nullptr);
}
template <routine_log *L> void rec_lock(void *m) {
    // A plain int raised before the mutex is held, so these routines suit single-threaded tests;
    // the threaded test installs the POSIX set instead.
    ++L->locks;
    pthread_mutex_lock(static_cast<pthread_mutex_t *>(m));
}
template <routine_log *L> void rec_unlock(void *m) {
    ++L->unlocks;
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m));
}
template <routine_log *L> void rec_delete(void *m) {
    ++L->deleted[m];
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
}
int sleeps = 0;
// Returns at once whatever the duration, so a test can count sleeps without waiting.
void rec_sleep(int) { ++sleeps; }

// Template arguments must be constants, hence one branch per log; a pointer other than &first_log
// selects the second set.
int32_t install(routine_log *which, QOVA_sleep_routine sleep = nullptr) {
    if (which == &first_log)
        return QOVAsetMutex(rec_create<&first_log>, rec_lock<&first_log>, rec_unlock<&first_log>,
                            rec_delete<&first_log>, sleep);
    return QOVAsetMutex(rec_create<&second_log>, rec_lock<&second_log>, rec_unlock<&second_log>,
                        rec_delete<&second_log>, sleep);
}

// The key under which the API mutex appears in the created and deleted maps.
void *api_storage() { return static_cast<void *>(api_state.api_mutex.storage); }

class StateTest : public ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The logs outlive a single test, so they are cleared here, after the base set-up, and
        // counts start from zero in each test body.
        first_log = routine_log{};
        second_log = routine_log{};
        sleeps = 0;
    }
};

TEST_F(StateTest, SetMutexChecksItsRoutinesFirstAndRefusesOnceInitialised) {
    EXPECT_EQ(QOVAsetMutex(rec_create<&first_log>, rec_lock<&first_log>, nullptr,
                           rec_delete<&first_log>, nullptr),
              ORVE__BAD);
    // One null routine refuses the whole set: the valid lock routine passed beside it is not
    // installed either.
    EXPECT_EQ(os_environment.lock_mutex, nullptr) << "nothing installed";

    ASSERT_EQ(install(&first_log, rec_sleep), ORVE__OK);
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << api_test::text(mm_global_reply.rp_line);
    EXPECT_TRUE(has_state(qova_state_mm));
    EXPECT_EQ(first_log.created[api_storage()], 1) << "the API mutex goes through the routines";
    os_centi_sleep(1);
    EXPECT_EQ(sleeps, 1);

    // Argument check before the state check; nothing changes either way.
    EXPECT_EQ(QOVAsetMutex(rec_create<&second_log>, rec_lock<&second_log>, nullptr,
                           rec_delete<&second_log>, nullptr),
              ORVE__BAD);
    // With a complete set the refusal comes from the state, so the status is ORVE__NO and not the
    // ORVE__BAD of a missing routine.
    EXPECT_EQ(install(&second_log), ORVE__NO);
    // Initialisation has already taken locks, so the test compares against a snapshot; add_state
    // locks the API mutex and shows which set is active.
    const int locks = first_log.locks;
    add_state(qova_state_opt_log);
    EXPECT_GT(first_log.locks, locks) << "the first routines are still the ones in use";
    EXPECT_EQ(second_log.locks, 0);

    EXPECT_EQ(QOVAdone(), ORVE__OK);
    EXPECT_EQ(first_log.deleted[api_storage()], 1);
    EXPECT_EQ(install(&second_log), ORVE__OK);
    os_centi_sleep(1);
    EXPECT_EQ(sleeps, 2) << "a null sleep routine keeps the one installed before";
}

// A mutex has to be destroyed by the set that created it. The replacement is not created during
// the exchange but at the next use, here remove_state.
TEST_F(StateTest, SecondSetMutexDeletesTheOldMutexWithTheOldRoutines) {
    ASSERT_EQ(install(&first_log), ORVE__OK);
    add_state(qova_state_opt_log); // creates the API mutex at its first use
    EXPECT_EQ(first_log.created[api_storage()], 1);
    ASSERT_EQ(install(&second_log), ORVE__OK);
    EXPECT_EQ(first_log.deleted[api_storage()], 1);
    // count() leaves the map untouched, so the created and deleted entries checked here come only
    // from real calls.
    EXPECT_EQ(second_log.deleted.count(api_storage()), 0u);
    remove_state(qova_state_opt_log);
    EXPECT_EQ(second_log.created[api_storage()], 1);
    EXPECT_EQ(second_log.locks, second_log.unlocks);
    EXPECT_FALSE(has_state(qova_state_opt_log));
}

TEST_F(StateTest, PosixThreadMutexesGuardTheState) {
    ASSERT_EQ(p_thread_set_mutex(), ORVE__OK);
    ASSERT_EQ(QOVAinitialize(1), ORVE__OK);
    // Many threads flipping bits under the API mutex lose none of them.
    constexpr int threads = 8, rounds = 2000;
    pthread_t t[threads];
    for (pthread_t &x : t)
        pthread_create(
            &x, nullptr,
            [](void *) -> void * {
                for (int i = 0; i < rounds; ++i) {
                    add_state(qova_state_opt_log);
                    remove_state(qova_state_opt_log);
                }
                return nullptr;
            },
            nullptr);
    for (pthread_t &x : t) pthread_join(x, nullptr);
    // The mm bit shares one word with the flipped bit, so it must survive 8 * 2000 * 2 = 32000
    // updates. Each thread ends with a removal, so opt_log is clear whatever the interleaving.
    EXPECT_TRUE(has_state(qova_state_mm));
    EXPECT_FALSE(has_state(qova_state_opt_log));
    pthread_mutex_t probe;
    EXPECT_EQ(p_thread_mutex_init_1(&probe), 0);
    pthread_mutex_destroy(&probe);
}

TEST_F(StateTest, SecondInitializeLoadsNothingButStoresTheChannelSwitch) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    EXPECT_EQ(os_environment.jacket_access, 0);
    EXPECT_EQ(api_test::text(api_state.lfstr), "\n");
    // A configuration that would not load shows that nothing is read again.
    file("main.cnf", "pattern\n\nl\nlocal.example\n");
    EXPECT_EQ(QOVAinitialize(5), ORVE__OK);
    // The switch is stored as 0 or 1: the argument 5 becomes 1.
    EXPECT_EQ(os_environment.jacket_access, 1);

    // Bits are set by hand so that QOVAdone has both kinds before it, those it clears and those it
    // must leave.
    add_state(qova_state_qu | qova_state_log | qova_state_quc | qova_state_opt_log);
    EXPECT_EQ(QOVAdone(), ORVE__OK);
    EXPECT_EQ(api_state.qova_state, qova_state_quc | qova_state_opt_log)
        << "done clears mm, qu and log_ only";
    // After the end the configuration is read again: now it fails, with its text.
    const int32_t status = QOVAinitialize(0);
    EXPECT_EQ(status, rpvaluetoerror(170));
    EXPECT_FALSE(has_state(qova_state_mm));
    char line[300];
    // The length goes in as the room for text and comes back as the length written; one byte is
    // held back for the terminating null.
    int32_t len = sizeof line - 1;
    EXPECT_EQ(QOVAgetErrorText(nullptr, line, &len), ORVE__OK);
    EXPECT_EQ(std::string(line, len),
              "rewrite rule with one part illegal -- pattern -- line #1 in file ORVE_CONFIG_FILE");
    // Seven characters hold just "rewrite"; the null then lands in line[7], so the buffer needs
    // one byte more than the length given.
    len = 7;
    EXPECT_EQ(QOVAgetErrorText(nullptr, line, &len), ORVE__STRTRU);
    EXPECT_STREQ(line, "rewrite");

    // The descriptor form fills all ten bytes without a terminator and reports ORVE__OK even
    // though the text is cut, unlike the ORVE__STRTRU above.
    char out[10];
    api_descriptor d{out, sizeof out};
    uint16_t dlen = 0;
    const QOVA_nq none{};
    EXPECT_EQ(QOVA_get_error_text(&none, &d, &dlen), ORVE__OK);
    EXPECT_EQ(std::string(out, dlen), "rewrite ru");
    api_descriptor bad{nullptr, 10};
    // Preset to a nonzero value so that the zero afterwards proves the failing call wrote the
    // length.
    dlen = 5;
    EXPECT_EQ(QOVA_get_error_text(&none, &bad, &dlen), ORVE__INVSTRDES);
    EXPECT_EQ(dlen, 0);
}

// A tailor file that does not name the character-set tables: the start fails, and the text
// of the failure names the table, the tailor entry it lacks and the reason.
TEST_F(StateTest, InitializeNamesTheTableItCannotOpen) {
    ch_end(); // the character sets of an earlier start stay loaded for the process
    write_tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"),
                  "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_ALIAS_FILE=" + path("aliases"),
                  "ORVE_QUEUE=" + queue_ + "/", "ORVE_DB_TMP=" + dir_ + "/dbtmp/"});
    drop_tailor();
    vstring tailor_file{};
    os_tailor_file_name(&tailor_file);
    EXPECT_EQ(QOVAinitialize(0), rpvaluetoerror(201));
    EXPECT_FALSE(has_state(qova_state_mm));
    char line[300];
    int32_t len = sizeof line - 1;
    EXPECT_EQ(QOVAgetErrorText(nullptr, line, &len), ORVE__OK);
    EXPECT_EQ(std::string(line, static_cast<size_t>(len)),
              "error initializing ch_ facility: cannot open character names file ORVE_TABLE:charnames.txt: " +
                  std::string(std::strerror(ENOENT)) + " (no ORVE_TABLE in the tailor file " +
                  api_test::text(tailor_file) + ")");
    // with the tables named, the same call starts
    tailor();
    EXPECT_EQ(QOVAinitialize(0), ORVE__OK);
}

TEST_F(StateTest, OwnChannelPrefersTheNameSetByTheCaller) {
    char chan[32];
    EXPECT_EQ(our_channel(chan), 0);
    // Mixed case on purpose: the name comes back in lower case.
    setenv("QOVA_CHANNEL", "TCP_Local", 1);
    ASSERT_EQ(our_channel(chan), 1);
    EXPECT_EQ(std::string(chan, 9), "tcp_local");
    // The result is padded with blanks, not ended by a null, so it is compared by length.
    EXPECT_EQ(chan[9], ' ');
    // The caller's name is blank-padded as well. QOVA_CHANNEL is still set, so the next call shows
    // which source wins.
    std::memset(api_state.global_channel, ' ', sizeof api_state.global_channel);
    std::memcpy(api_state.global_channel, "tcp_relay", 9);
    api_state.have_global_channel = true;
    ASSERT_EQ(our_channel(chan), 1);
    EXPECT_EQ(std::string(chan, 9), "tcp_relay");
}

TEST_F(StateTest, CallBacksAndDebugAcceptAnything) {
    EXPECT_EQ(QOVAsetCallBack(nullptr, nullptr, -1, nullptr, nullptr), ORVE__OK);
    EXPECT_EQ(QOVA_set_call_back(nullptr, nullptr, nullptr, nullptr), ORVE__OK);
    EXPECT_EQ(QOVAcancelCallBack(nullptr), ORVE__OK);
    EXPECT_EQ(QOVA_cancel_call_back(nullptr), ORVE__OK);
    // The second argument drives qu_debug: 3 turns it on and 0 turns it off, with the first
    // argument 0 both times.
    EXPECT_EQ(QOVAdebug(0, 3), ORVE__OK);
    EXPECT_TRUE(qu_debug);
    EXPECT_EQ(QOVA_debug(0, 0), ORVE__OK);
    EXPECT_FALSE(qu_debug);
}

using StateDeathTest = StateTest;

// The trace line goes to standard output; the death test reads standard error.
template <class F> void to_stderr(F &&f) {
    // Runs inside the death test's child process, so the parent's standard output is not
    // redirected.
    dup2(2, 1);
    f();
}

TEST_F(StateDeathTest, AbortKeepsFortyCharactersAndAddsTheStatus) {
    // This style starts the child by running the test binary again, so it does not depend on the
    // threads or locks of the parent at the time of a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fifty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    // Ten digits, 26 small letters and ABCD make the forty characters kept; E to N are dropped.
    EXPECT_EXIT(to_stderr([&] { QOVAabortProgram(fifty.data(), 50, 7); }), testing::ExitedWithCode(MM_ABORT_CODE),
                "0123456789abcdefghijklmnopqrstuvwxyzABCD, status = 7");
    // The newline directly after ABCD shows that a zero status adds no status text.
    EXPECT_EXIT(to_stderr([&] { QOVAabortProgram(fifty.data(), 50, 0); }), testing::ExitedWithCode(MM_ABORT_CODE),
                "0123456789abcdefghijklmnopqrstuvwxyzABCD\n");
    // A null address with a nonzero length is printed as three question marks, escaped here
    // because the expectation is a regular expression.
    api_descriptor bad{nullptr, 5};
    EXPECT_EXIT(to_stderr([&] { QOVA_abort_program(&bad, 3); }), testing::ExitedWithCode(MM_ABORT_CODE),
                "\\?\\?\\?, status = 3");
}

} // namespace
