// Channel debug variables and their order, list lock markers, the register of tracked
// allocations, and the name lookup through the test plug-in.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "child_check.h"
#include "os/debugsw.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orve_test::str;
using orve_test::vs;

// Fixture for the channel debug lookup. The variables belong to the process environment and would
// outlive a test, so the teardown clears the whole set whatever a test left behind.
class DebugSwitch : public orve_test::TailorTest {
  protected:
    void TearDown() override {
        for (const char *v : kVars) unsetenv(v);
        TailorTest::TearDown();
    }
    // The order matters: it is the order in which the lookup tries the names, and the table test
    // pairs column i of a row with kVars[i]. The teardown walks the same array, so a name added
    // here is cleared as well.
    static constexpr const char *kVars[] = {"QOVA_tcp_local_MASTER_DEBUG",
                                            "QOVA_tcp_local_SLAVE_DEBUG", "QOVA_tcp_local_DEBUG",
                                            "QOVA_CHANNEL_DEBUG"};
    // A channel code is a fixed-size, blank-padded array without a NUL, so it is filled with
    // blanks before the 9 characters of tcp_local are copied in. An argument of 1 selects the
    // MASTER variable, 0 the SLAVE one and -1 neither.
    static int channel(int master) {
        ch_chancode code;
        std::memset(code, ' ', sizeof code);
        std::memcpy(code, "tcp_local", 9);
        return os_channel_debug(code, master);
    }
};

TEST_F(DebugSwitch, TheFirstVariableThatIsSetAndNotEmptyDecides) {
    // A null pointer means the variable is unset, "" means it is set but empty; both are passed
    // over. In the row {"", nullptr, "", "y"} the master and channel values are skipped and "y"
    // decides, giving 1. In the row with "0" and "True" the search ends at "0", because that is a
    // value, and the result is 0.
    struct row {
        const char *master, *slave, *channel, *all;
        int which;
        int expected;
    } rows[] = {
        {nullptr, nullptr, "yes", nullptr, 1, 1},
        {nullptr, nullptr, "0", "True", 1, 0},
        {nullptr, nullptr, nullptr, "True", 1, 1},
        {"", nullptr, "", "y", 1, 1},
        {"no", nullptr, "yes", nullptr, 1, 0},
        {"T", nullptr, nullptr, nullptr, 1, 1},
        {nullptr, "1", nullptr, nullptr, 1, 0},
        {nullptr, "1", nullptr, nullptr, 0, 1},
        // Neither master nor slave: those two are never read.
        {"1", "1", nullptr, nullptr, -1, 0},
        {"1", "1", "Y", nullptr, -1, 1},
        {nullptr, nullptr, nullptr, nullptr, 1, 0},
    };
    for (const auto &r : rows) {
        const char *values[] = {r.master, r.slave, r.channel, r.all};
        // Each row sets or removes all four variables, since a value from the row before would
        // otherwise still be seen.
        for (int i = 0; i < 4; ++i) {
            if (values[i])
                setenv(kVars[i], values[i], 1);
            else
                unsetenv(kVars[i]);
        }
        EXPECT_EQ(channel(r.which), r.expected)
            << (r.master ? r.master : "-") << " " << (r.slave ? r.slave : "-") << " "
            << (r.channel ? r.channel : "-") << " " << (r.all ? r.all : "-") << " " << r.which;
    }
}

TEST_F(DebugSwitch, TheTraceShowsEachVariableTried) {
    capture_trace();
    os_environment.debug = 1;
    // The empty master value must be traced and then passed over, so that the channel variable
    // gets its turn.
    setenv("QOVA_tcp_local_MASTER_DEBUG", "", 1);
    setenv("QOVA_tcp_local_DEBUG", "yes", 1);
    EXPECT_EQ(channel(1), 1);
    // The debug switch is shared state and is turned off again as soon as the traced call is done.
    os_environment.debug = 0;
    const std::string t = trace_text();
    const size_t a = t.find("Translating QOVA_tcp_local_MASTER_DEBUG - returned empty string\n");
    const size_t b = t.find("Translating QOVA_tcp_local_DEBUG - returned yes\n");
    EXPECT_NE(a, std::string::npos) << t;
    EXPECT_NE(b, std::string::npos) << t;
    // Offsets in the trace give the order of the attempts: the master variable comes before the
    // channel variable.
    EXPECT_LT(a, b);
    // The search stops at the first value that is not empty, so the last variable is not even
    // tried.
    EXPECT_EQ(t.find("QOVA_CHANNEL_DEBUG"), std::string::npos);
}

// Fixture that points the mail directory of the tailor file at a private directory, where the lock
// markers can be seen as plain files.
class ListLocks : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        lists_ = dir_ + "/lists";
        mkdir(lists_.c_str(), 0700);
        write_tailor({"QOVA_MAILSERV_MAIL_DIR=" + lists_});
        drop_tailor();
    }
    bool exists(const std::string &name) {
        return access((lists_ + "/" + name).c_str(), F_OK) == 0;
    }
    std::string lists_;
};

TEST_F(ListLocks, MarkersAreCreatedExclusively) {
    vstring list = vs("staff");
    // The 33 blanks are part of the file name: 16 visible characters and 33 blanks make 49. A look
    // for the bare name would miss the marker.
    const std::string lock_file = "staff.dis-LOCKED" + std::string(33, ' ');
    EXPECT_EQ(os_lock_list(&list, true, nullptr), 1);
    EXPECT_TRUE(exists(lock_file));
    // A second list lock is refused while the marker stands.
    EXPECT_EQ(os_lock_list(&list, true, nullptr), 0);
    // An update while the list is locked: refused, and no update marker appears.
    EXPECT_EQ(os_lock_list(&list, false, nullptr), 0);
    EXPECT_FALSE(exists("staff.dis-UPDATE-LOCK"));
    os_unlock_list(&list, true, nullptr);
    EXPECT_FALSE(exists(lock_file));

    // With the list marker gone, the update lock that was refused above is granted. The second
    // argument picks the kind of lock: true for the whole list, false for an update.
    EXPECT_EQ(os_lock_list(&list, false, nullptr), 1);
    EXPECT_TRUE(exists("staff.dis-UPDATE-LOCK"));
    EXPECT_EQ(os_lock_list(&list, false, nullptr), 0);
    os_unlock_list(&list, false, nullptr);
    EXPECT_FALSE(exists("staff.dis-UPDATE-LOCK"));
    // Unlocking what is not locked is no error.
    os_unlock_list(&list, false, nullptr);
    EXPECT_EQ(os_lock_list(&list, false, nullptr), 1);
    os_unlock_list(&list, false, nullptr);
}

TEST_F(ListLocks, ANameThatWouldBeCutTakesNoLock) {
    // The refusal returns 0, the same value as for a lock held by somebody else, so a caller can't
    // tell the two apart by the result.
    vstring list = vs(std::string(200, 'l'));
    EXPECT_EQ(os_lock_list(&list, true, nullptr), 0);
    EXPECT_EQ(os_lock_list(&list, false, nullptr), 0);
}

class TrackedMemory : public orve_test::TailorTest {};

TEST_F(TrackedMemory, TheDumpListsLiveBlocksOldestFirst) {
    capture_trace();
    void *a = os_new_track(10, "first.c", 11);
    void *b = os_new_track(20, "second.c", 22);
    void *c = os_new_track(30, std::string(300, 'L').c_str(), 33);
    ASSERT_TRUE(a && b && c);
    // Callers get the address behind a header, and that address must still be aligned to 16 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    // Filling all 30 bytes shows that the user area doesn't overlap the bookkeeping the dump reads
    // afterwards.
    std::memset(c, 0x5a, 30);
    // The middle block is released, so its neighbours in the register have to stay linked to each
    // other.
    os_dispose_track(b);
    os_dump_track();
    const std::string t = trace_text();
    char first[128], third[128];
    // The dump prints the address of the header, which lies sizeof(os_track_memory) bytes before
    // the pointer handed out. The file name takes exactly 40 columns, so the 300-character name
    // appears as 40 letters.
    snprintf(first, sizeof first, "%40.40s%10d%10d0x%08lx\n", "first.c", 11, 10,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a) - sizeof(os_track_memory)));
    snprintf(third, sizeof third, "%40.40s%10d%10d0x%08lx\n", std::string(40, 'L').c_str(), 33, 30,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c) - sizeof(os_track_memory)));
    const size_t head = t.find("Dump of allocated memory: \n");
    const size_t pa = t.find(first), pc = t.find(third);
    EXPECT_NE(head, std::string::npos) << t;
    EXPECT_NE(pa, std::string::npos) << t;
    EXPECT_NE(pc, std::string::npos) << t;
    EXPECT_LT(head, pa);
    EXPECT_LT(pa, pc);
    EXPECT_EQ(t.find("second.c"), std::string::npos);
    os_dispose_track(a);
    os_dispose_track(c);
    os_dump_track();
    // The trace still holds the first dump. Searching from pc, which lies behind the line of the
    // first block, looks only at what the second dump added.
    EXPECT_EQ(trace_text().find(first, pc), std::string::npos);
}

TEST_F(TrackedMemory, NameLookupAsksThePluginOnlyForTheFirstIndex) {
    // The checks run in a child process, and the parent judges them by the exit value alone.
    const int rc = child_check::run_with_fresh_identity([] {
        vstring method = vs(std::string(ORVE_TEST_PLUGIN) + "|orve_test_lookup");
        vstring name = vs("postmaster"), eq = vs("unchanged");
        // Index 1 returns 0 and leaves the output as it was; index 0 calls the routine, which
        // gives the name in capitals here.
        CHILD_EQ(os_lookup_name(&method, &name, &eq, 1), 0);
        CHILD_EQ(str(eq), std::string("unchanged"));
        CHILD_EQ(os_lookup_name(&method, &name, &eq, 0), 1);
        CHILD_EQ(str(eq), std::string("POSTMASTER"));
        // A routine that fails is a failure, not a found name.
        vstring failing = vs("failing");
        CHILD_EQ(os_lookup_name(&method, &failing, &eq, 0), -3);
        os_lookup_name_close(&method);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
