// The counter calls over real System V shared-memory sections, made in the test's own table
// directory and removed after each test.
#include "api_fixture.h"
#include "log/connection.h"
#include "log/logfile.h"
#include "log/sections.h"
#include "os/users.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the counter calls against real shared-memory sections and compares the lists they return
// with values placed in the sections directly. Each test first calls QOVAsyncCounters to attach
// the sections, then fills nodes or logs a connection, and then asks for a list, which goes back
// through the matching dispose call. The attached addresses and the state flag are process
// globals, so detach() resets them before and after each test. Setting a section's lock word by
// hand stands in for another holder.
class CounterTest : public api_test::ApiTest {
  protected:
    // Anything still attached is dropped before the tailoring changes, so that the next sync
    // attaches again under this test's settings.
    void SetUp() override {
        ApiTest::SetUp();
        orve_test::install_fast_sleep();
        detach();
        const passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        // The test's user is the MTA user, so that it may create the sections.
        tailor({"ORVE_USER=" + std::string(pw->pw_name)});
    }
    // System V sections outlive the process, so detaching alone would leave them behind; they are
    // deleted explicitly, and only then does the base clean up.
    void TearDown() override {
        detach();
        int32_t stat = 0;
        log_delete_sections(&stat);
        ApiTest::TearDown();
    }
    // Each setter clears its global and its result goes to shmdt, so no stale address stays
    // behind. The state flag goes too, since a set flag would claim that the sections are still
    // attached.
    static void detach() {
        if (log_channel_data != nullptr) shmdt(log_channel_data_set(nullptr));
        if (log_association_data != nullptr) shmdt(log_association_data_set(nullptr));
        log_channel_frustration = 0;
        log_association_frustration = 0;
        remove_state(qova_state_log);
    }
    // Keys are 32 bytes, padded with blanks and without a NUL, so the name may have at most 32
    // characters. Asking again for the same name reaches the same entry, as the two tcp_local
    // lines in the pattern test rely on.
    static log_channel_node &node(const char *name) {
        char key[32];
        std::memset(key, ' ', sizeof key);
        std::memcpy(key, name, strlen(name));
        const int32_t i = log_channel_data_insert(key, true);
        return log_channel_tree(log_channel_data)[i];
    }
    // The camel form ends its names with a NUL. The underscore form does not, so exactly 33 bytes
    // are taken; reading it as a C string would run on past the field.
    static std::vector<std::string> names(const QOVA_channel_counters *c, bool camel) {
        std::vector<std::string> out;
        for (; c != nullptr; c = c->next)
            out.push_back(camel ? std::string(c->channel_name) : std::string(c->channel_name, 33));
        return out;
    }
};

TEST_F(CounterTest, SyncAttachesOnceAndNeedsWorldPrivilegeForATimeout) {
    ASSERT_EQ(QOVAsyncCounters(0), ORVE__OK);
    EXPECT_NE(log_channel_data, nullptr);
    EXPECT_TRUE(has_state(qova_state_log));
    log_channel_data_record *first = log_channel_data;
    EXPECT_EQ(QOVAsyncCounters(0), ORVE__OK);
    EXPECT_EQ(log_channel_data, first) << "attached only once";

    // As an ordinary user in a child: root's child becomes nobody.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, so it never reaches TearDown and cannot delete
    // the sections the parent still uses. Its codes are 0 for the expected refusal, 1 for another
    // status, 2 for a privileged user and 3 when it could not become nobody.
    if (pid == 0) {
        if (geteuid() == 0) {
            const passwd *nobody = getpwnam("nobody");
            // The group changes first, because after setuid the process no longer has the right to
            // change it.
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        }
        // A tailor file of the child's own that names no MTA user, so that the caller is an
        // ordinary user also when the test runs unprivileged; the parent's answers are not the
        // child's.
        orve_test::write_file(path("child_tailor"), "ORVE_TABLE=" + dir_ + "/\n");
        setenv("ORVE_TAILOR", path("child_tailor").c_str(), 1);
        drop_tailor();
        orve::reset_identity_cache();
        if (os_has_world_priv() != 0) _exit(2);
        _exit(QOVAsyncCounters(30) == ORVE__NOWORLD ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the test's user has the world privilege";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CounterTest, ChannelCountersByPattern) {
    ASSERT_EQ(QOVAsyncCounters(0), ORVE__OK);
    node("tcp_local").info.cstats.deliveredmessages = 4;
    node("tcp_intranet").info.cstats.receivedvolume = 9;
    node("l").info.cstats.failedrecipients = 2;
    node("tcp_local").info.cstats.deliveredqueuetime = 77;

    QOVA_channel_counters *list = nullptr;
    int32_t count = -1;
    ASSERT_EQ(QOVAgetChannelCounters("tcp_*", 5, 0, &list, &count), ORVE__OK);
    EXPECT_EQ(count, 2);
    // tcp_intranet was inserted after tcp_local but comes first, so the list is in name order and
    // not in order of insertion. Channel l does not match the pattern.
    EXPECT_EQ(names(list, true), (std::vector<std::string>{"tcp_intranet", "tcp_local"}));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->received_volume, 9);
    EXPECT_EQ(list->next->delivered_messages, 4);
    EXPECT_EQ(list->next->delivered_queue_time, 77);
    EXPECT_EQ(QOVAdisposeChannelCounters(&list), ORVE__OK);
    EXPECT_EQ(list, nullptr);
    // Disposing of a list that is already null, or passing no list address, is accepted.
    EXPECT_EQ(QOVAdisposeChannelCounters(&list), ORVE__OK);
    EXPECT_EQ(QOVAdisposeChannelCounters(nullptr), ORVE__OK);

    char pattern[] = "tcp_local";
    api_descriptor d{pattern, 9};
    ASSERT_EQ(QOVA_get_channel_counters(&d, 0, &list, &count), ORVE__OK);
    // 9 characters and 24 blanks make the 33 bytes of the field.
    EXPECT_EQ(names(list, false), std::vector<std::string>{"tcp_local" + std::string(24, ' ')})
        << "the stored name and one more blank, no NUL";
    QOVA_dispose_channel_counters(&list);

    // A name of 32 blanks matches no channel, which gives an empty list and not an error.
    const std::string blanks(32, ' ');
    ASSERT_EQ(QOVAgetChannelCounters(blanks.data(), 32, 0, &list, &count), ORVE__OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    // Junk in both outputs shows that a refused pattern still resets them to null and 0.
    list = reinterpret_cast<QOVA_channel_counters *>(1);
    count = 5;
    EXPECT_EQ(QOVAgetChannelCounters(std::string(33, 'c').data(), 33, 0, &list, &count), ORVE__STRTRUERR);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(CounterTest, AQueryWhoseLockIsHeld) {
    ASSERT_EQ(QOVAsyncCounters(0), ORVE__OK);
    node("tcp_local");
    // With the lock word taken the query cannot read the tree. The pointer form reports this with
    // a status.
    log_channel_data->misc.lock = 1;
    QOVA_channel_counters *list = nullptr;
    int32_t count = 0;
    EXPECT_EQ(QOVAgetChannelCounters("*", 1, 0, &list, &count), ORVE__NO);
    char star[] = "*";
    api_descriptor d{star, 1};
    EXPECT_EQ(QOVA_get_channel_counters(&d, 0, &list, &count), ORVE__OK) << "an empty list instead";
    EXPECT_EQ(list, nullptr);
    log_channel_data->misc.lock = 0;
}

TEST_F(CounterTest, Associations) {
    QOVA_channel_associations *assocs = nullptr;
    int32_t count = -1;
    EXPECT_EQ(QOVAgetChannelAssociations(nullptr, 0, &assocs, &count), ORVE__NO) << "not attached";
    ASSERT_EQ(QOVAsyncCounters(0), ORVE__OK);
    vstring transport, application, stamp, empty;
    initstrings(&transport, "TCP|127.0.0.1|25|127.0.0.1|4000");
    initstrings(&application, "SMTP");
    stamp.length = empty.length = 0;
    char chan[33] = "tcp_local                       ";
    // Puts one association into the attached section for the queries below; the stamp and the
    // remaining texts are empty.
    log_connection_info('O', chan, false, false, &transport, &application, &stamp, &empty, &empty, &empty, &empty);

    EXPECT_EQ(QOVAgetChannelAssociations(nullptr, 0, nullptr, &count), ORVE__BADCONTEXT);
    ASSERT_EQ(QOVAgetChannelAssociations(nullptr, 0, &assocs, nullptr), ORVE__OK) << "a null count";
    ASSERT_NE(assocs, nullptr);
    // The blanks that pad the channel name on input are gone from the answer.
    EXPECT_STREQ(assocs->channel_name, "tcp_local");
    EXPECT_STREQ(assocs->association_info, "TCP|127.0.0.1|25|127.0.0.1|4000");
    EXPECT_EQ(QOVAdisposeChannelAssociations(&assocs), ORVE__OK);
    EXPECT_EQ(assocs, nullptr);
    EXPECT_EQ(QOVAdisposeChannelAssociations(nullptr), ORVE__OK);

    log_association_data->misc.lock = 1;
    // A held lock has its own status here, where the channel counters answer ORVE__NO.
    EXPECT_EQ(QOVAgetChannelAssociations(nullptr, 0, &assocs, &count), ORVE__LOCK);
    EXPECT_EQ(assocs, nullptr);
    log_association_data->misc.lock = 0;
}

} // namespace
