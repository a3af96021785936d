// Sequence numbers: the file format, wrapping, refused texts, the user check, the counter of
// the process, and two processes drawing from one file at once.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "os/sequence.h"

#include <array>
#include <pwd.h>
#include <sys/stat.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orve_test::vs;

class SequenceNumbers : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        orve_test::install_fast_sleep();
        orve_test::fast_sleep_total = 0;
        file_ = dir_ + "/table/tick.sequence";
        mkdir((dir_ + "/table").c_str(), 0700);
    }
    int32_t next(int group, bool check = false) {
        vstring name = vs("ORVE_TABLE:tick.sequence");
        return os_get_sequence_number(&name, group, check);
    }
    std::string file_;
};

TEST_F(SequenceNumbers, AMissingFileIsCreatedAndStartsAtOne) {
    EXPECT_EQ(next(1), 1);
    EXPECT_EQ(orve_test::read_file(file_), "           1");
    // One wait of two seconds between the creation and the open that succeeded.
    EXPECT_EQ(orve_test::fast_sleep_total.load(), 200);
    EXPECT_EQ(next(1), 2);
}

TEST_F(SequenceNumbers, StoredValuesAndWhatIsLeftBehind) {
    struct row {
        const char *stored;
        int group;
        int32_t result;
        const char *after;
    } rows[] = {
        {"          41", 10, 42, "          51"},
        {"", 3, 1, "           3"},
        {"    99999999", 1, 0, "           0"},
        {"    99999998", 5, 99999999, "           3"},
        {"7\n", 1, 8, "           8"},
        {"not a number", 1, -1, "not a number"},
        {"   -5", 1, -1, "   -5"},
    };
    for (const auto &r : rows) {
        orve_test::write_file(file_, r.stored);
        EXPECT_EQ(next(r.group), r.result) << '"' << r.stored << '"';
        EXPECT_EQ(orve_test::read_file(file_), r.after) << '"' << r.stored << '"';
    }
}

TEST_F(SequenceNumbers, TheUserCheckNeedsTheMtaUserName) {
    orve_test::write_file(file_, "          10");
    EXPECT_EQ(next(1, true), -1);
    EXPECT_EQ(orve_test::read_file(file_), "          10");
    struct passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    write_tailor(
        {"ORVE_TABLE=" + dir_ + "/table", "ORVE_USER_USERNAME=" + std::string(me->pw_name)});
    drop_tailor();
    EXPECT_EQ(next(1, true), 11);
}

TEST_F(SequenceNumbers, ALockHeldElsewhereEndsAfterTwentyTwoAttempts) {
    orve_test::write_file(file_, "           5");
    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, file_);
    ASSERT_EQ(peer.ready(), "locked");
    EXPECT_EQ(next(1), -1);
    EXPECT_EQ(orve_test::fast_sleep_total.load(), 21 * 200);
    peer.finish();
    EXPECT_EQ(next(1), 6);
}

TEST_F(SequenceNumbers, WithoutANameTheProcessCounts) {
    vstring empty = vs("");
    const int32_t first = os_get_sequence_number(&empty, 5, false);
    EXPECT_EQ(os_get_sequence_number(&empty, 5, false), first + 5);
    EXPECT_EQ(os_get_sequence_number(&empty, 5, false), first + 10);
}

// Waits that really pass a little time, so that a process finding the file locked gives the
// holder the moment it needs.
void short_wait(int) {
    usleep(1000 + static_cast<useconds_t>(random() % 4000));
}

TEST_F(SequenceNumbers, TwoProcessesNeverGetTheSameNumber) {
    constexpr int per_child = 500;
    std::array<pid_t, 2> kids{};
    std::array<int, 2> pipes{};
    for (size_t i = 0; i < kids.size(); ++i) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        kids[i] = fork();
        ASSERT_GE(kids[i], 0);
        if (kids[i] == 0) {
            close(fds[0]);
            os_environment.centi_sleep_routine = short_wait;
            srandom(static_cast<unsigned>(getpid()));
            for (int n = 0; n < per_child; ++n) {
                // A loaded machine can keep the holder off the processor for every one of the
                // attempts; that is a refusal (-1), which callers retry, never a duplicate.
                int32_t v = -1;
                for (int tries = 0; v == -1 && tries < 20; ++tries) v = next(1);
                if (write(fds[1], &v, sizeof v) != sizeof v) _exit(2);
                // Callers draw now and then, not in a tight loop: a lock that is taken without
                // waiting would otherwise starve the other process.
                usleep(300);
            }
            _exit(0);
        }
        close(fds[1]);
        pipes[i] = fds[0];
    }
    std::multiset<int32_t> seen;
    for (int fd : pipes) {
        int32_t v;
        while (read(fd, &v, sizeof v) == sizeof v) seen.insert(v);
        close(fd);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(seen.size(), 2u * per_child);
    EXPECT_EQ(seen.count(-1), 0u);
    EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()).size(), 2u * per_child);
    EXPECT_EQ(*seen.rbegin(), 2 * per_child);
}

} // namespace
