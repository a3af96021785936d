// Privileges: switching the effective identity between the real user and the MTA user, in
// forked children (identities belong to the whole process), with a service account of this
// machine as the MTA user and nobody as the ordinary real user.
#include "os/privileges.h"

#include "accounts.h"
#include "child_check.h"
#include "core/vstring.h"
#include "os/users.h"
#include "support/tailor_fixture.h"

#include <orve/os_environment.h>

#include <cstdint>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {


// The routines run in the forked child and raise its copy of these counters, so the counts must be
// checked inside the child body; the parent's copies stay 0 and each child starts from 0.
int enable_calls = 0, disable_calls = 0;
void count_enable() {
    ++enable_calls;
}
void count_disable() {
    ++disable_calls;
}

class Privileges : public orve_test::TailorTest {
  protected:
    // Each skip returns from SetUp at once, so the fields below it are filled only when the
    // earlier conditions held. The size check has to come before found[0] and found[1] are read.
    void SetUp() override {
        TailorTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "privilege tests run as root";
        const auto nb = accounts::nobody();
        if (!nb) GTEST_SKIP() << "no account nobody on this machine";
        nobody = nb->uid;
        const auto found = accounts::service_accounts(2);
        if (found.size() < 2) GTEST_SKIP() << "fewer than two service accounts on this machine";
        daemon_ = found[0];
        other_ = found[1];
        mta_user_ = "ORVE_USER=" + daemon_.name;
        mta_group_name_ = *accounts::group_name(daemon_.gid);
    }
    // Runs body in a child with privileges uninitialised, the identity cache empty and this
    // tailor file read (while still root).
    int in_child(const std::vector<std::string> &tailor, const std::function<int()> &body) {
        // The tailor file is written by the parent, before the child exists, so it is in place
        // when the child reads it. The body's return value becomes the result, and a body that
        // gets through its checks returns 0.
        write_tailor(tailor);
        return child_check::run_with_fresh_identity([&] {
            // The child inherits the parent's environment record, so the flag, the recorded uid
            // and the caller routines are cleared here; otherwise initialisation could look as if
            // it had already happened.
            os_environment.privileges_initialized = 0;
            os_environment.process_privileges = 0;
            os_set_user_privileges(nullptr, nullptr);
            return body();
        });
    }
    // The MTA user, a second service account and nobody's uid.
    accounts::account daemon_{}, other_{};
    uid_t nobody = 0;
    std::string mta_user_, mta_group_name_;
};

// Covers a real uid of 0. Disabling normally goes back to the real user, but here that would be
// root, so the effective uid stays at the MTA user after every call that follows initialisation.
TEST_F(Privileges, StartedAsRootTheMtaUserStays) {
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           // Before initialisation nothing switches, and enabling succeeds.
                           CHILD_EQ(os_enable_privileges(0), 1);
                           os_disable_privileges();
                           CHILD_EQ(geteuid(), 0u);
                           os_init_privileges(0, 0);
                           CHILD_EQ(os_environment.privileges_initialized, 1);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           CHILD_EQ(getegid(), daemon_.gid);
                           CHILD_EQ(getuid(), 0u);
                           CHILD_EQ(os_environment.process_privileges,
                                    static_cast<int32_t>(daemon_.uid));
                           os_disable_privileges(); // never back to root
                           CHILD_EQ(geteuid(), daemon_.uid);
                           // The argument of enable shows up in quota_only, while the identity is
                           // already the MTA user's and does not move.
                           CHILD_EQ(os_enable_privileges(1), 1);
                           CHILD_EQ(os_environment.quota_only, 1);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           // A second initialisation changes nothing; reset disables.
                           os_init_privileges(1, 0);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, SetUidRootRunByNobodyToggles) {
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           // Real uid nobody with effective and saved uid 0 is what a set-uid root
                           // program has when nobody starts it. The saved 0 matters: without it
                           // the kernel would not let an unprivileged process regain root.
                           CHILD_EQ(setresuid(nobody, 0, 0), 0);
                           os_init_privileges(0, 0);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           // Two rounds show that a disable keeps the way back open: the effective
                           // uid goes nobody, MTA user, nobody, MTA user. A switch that also gave
                           // up the saved uid could pass the first check and fail the next enable.
                           for (int round = 0; round < 2; ++round) {
                               os_disable_privileges();
                               CHILD_EQ(geteuid(), nobody);
                               CHILD_EQ(os_enable_privileges(0), 1);
                               CHILD_EQ(geteuid(), daemon_.uid);
                           }
                           CHILD_EQ(getuid(), nobody);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, SetUidMtaUserRunByNobodyToggles) {
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           // The group ids must be set first, while the process is still root;
                           // after setresuid it no longer has the right to change them freely.
                           CHILD_EQ(setresgid(daemon_.gid, daemon_.gid, daemon_.gid), 0);
                           // Root is gone from all three uids here. The toggle works only because
                           // the saved uid is the MTA user's, which seteuid may select without
                           // privilege.
                           CHILD_EQ(setresuid(nobody, daemon_.uid, daemon_.uid), 0);
                           os_init_privileges(1, 0); // reset: disabled at once
                           CHILD_EQ(geteuid(), nobody);
                           CHILD_EQ(os_enable_privileges(0), 1);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           os_disable_privileges();
                           CHILD_EQ(geteuid(), nobody);
                           // Called while privileges are disabled, this leaves the effective uid
                           // at the real user.
                           os_original_privileges();
                           CHILD_EQ(geteuid(), nobody);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, EnableFailsWhenTheSwitchCannotTake) {
    const accounts::account &bin = other_;
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           // With nobody as real uid and the second account as effective and saved
                           // uid, seteuid can reach just those two. The MTA user's uid is refused
                           // by the kernel.
                           CHILD_EQ(setresuid(nobody, bin.uid, bin.uid), 0);
                           os_init_privileges(0, 0);
                           // Neither root nor the MTA user can be reached: the other account stays.
                           CHILD_EQ(geteuid(), bin.uid);
                           // The recorded uid is the one the process really ended up with, not the
                           // one named in the tailor file.
                           CHILD_EQ(os_environment.process_privileges,
                                    static_cast<int32_t>(bin.uid));
                           // Putting the MTA user's uid in the record by hand makes enable face a
                           // uid it cannot take, and it must then report 0 instead of success.
                           os_environment.process_privileges = static_cast<int32_t>(daemon_.uid);
                           CHILD_EQ(os_enable_privileges(0), 0);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, CallerRoutinesReplaceTheSwitch) {
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           os_init_privileges(0, 0);
                           // Going back to root is allowed because the real uid is still 0. It
                           // makes the later check meaningful: had enable switched by itself, the
                           // effective uid would be the MTA user's and not 0.
                           CHILD_EQ(seteuid(0), 0);
                           os_set_user_privileges(count_enable, count_disable);
                           CHILD_EQ(os_enable_privileges(0), 1);
                           os_disable_privileges();
                           CHILD_EQ(enable_calls, 1);
                           CHILD_EQ(disable_calls, 1);
                           CHILD_EQ(geteuid(), 0u); // no system call switched anything
                           // The all-ones address counts as no routine.
                           auto all_ones = reinterpret_cast<os_privilege_routine>(~uintptr_t{0});
                           // Calling that address would crash, so enable must fall back to its own
                           // switch: the uid moves from 0 to the MTA user's, and enable_calls
                           // staying at 1 shows the earlier routine was replaced too.
                           os_set_user_privileges(all_ones, nullptr);
                           CHILD_EQ(os_enable_privileges(0), 1);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           CHILD_EQ(enable_calls, 1);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, MissingMtaUser) {
    EXPECT_EQ(in_child({"ORVE_USER=no_such_user_x1"},
                       [&] {
                           // An unknown user name makes the switch return 0, and the
                           // initialisation after it leaves the process as root with 0 recorded,
                           // which is also root's uid.
                           CHILD_EQ(os_become_qova(0), 0);
                           os_init_privileges(0, 0);
                           CHILD_EQ(os_environment.process_privileges, 0);
                           CHILD_EQ(geteuid(), 0u);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, RunAsRoot) {
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           CHILD_EQ(setresuid(nobody, 0, 0), 0);
                           // No os_init_privileges call comes first, yet the MTA user's uid is
                           // recorded afterwards. The effective uid is root's for now, and the
                           // next enable moves it to the recorded user.
                           os_run_as_root();
                           CHILD_EQ(geteuid(), 0u);
                           CHILD_EQ(os_environment.process_privileges,
                                    static_cast<int32_t>(daemon_.uid));
                           CHILD_EQ(os_enable_privileges(0), 1);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           os_disable_privileges(); // the real user
                           CHILD_EQ(geteuid(), nobody);
                           CHILD_EQ(os_enable_privileges(0), 1);
                           CHILD_EQ(geteuid(), daemon_.uid);
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, PermanentBecomeDropsEverything) {
    EXPECT_EQ(in_child({mta_user_},
                       [&] {
                           gid_t extra = 0;
                           // Planting group 0 gives the drop something to remove. If the
                           // supplementary list were left alone, the process would keep root's
                           // group after changing its uids.
                           CHILD_EQ(setgroups(1, &extra), 0); // root's group as a supplementary
                           CHILD_EQ(os_become_qova(1), 1);
                           uid_t r, e, s;
                           // The saved uid is checked as well as the other two, because a saved 0
                           // alone would let seteuid(0) succeed again.
                           getresuid(&r, &e, &s);
                           CHILD_EQ(r, daemon_.uid);
                           CHILD_EQ(e, daemon_.uid);
                           CHILD_EQ(s, daemon_.uid);
                           CHILD_EQ(getgid(), daemon_.gid);
                           gid_t groups[8];
                           int n = getgroups(8, groups);
                           CHILD_EQ(n, 1);
                           CHILD_EQ(groups[0], daemon_.gid);
                           CHILD_TRUE(seteuid(0) != 0); // no way back
                           return 0;
                       }),
              0);
}

TEST_F(Privileges, ChangeGroupName) {
    const gid_t bin_gid = other_.gid;
    EXPECT_EQ(in_child({mta_user_, "MTA_GROUP=" + *accounts::group_name(bin_gid)},
                       [&] {
                           // The starting value differs from the real answer, 0, so the check on
                           // org proves that the call stored the old effective gid. The value 999
                           // further down does the same for the failing call.
                           gid_t org = 12345;
                           vstring name{};
                           initstrings(&name, mta_group_name_.c_str());
                           // With 0 as first argument only the effective gid changes; the real gid
                           // stays 0, and org is what os_restore_group_name needs to undo the
                           // change.
                           CHILD_EQ(os_change_group_name(0, &org, &name), 1);
                           CHILD_EQ(org, 0u);
                           CHILD_EQ(getegid(), daemon_.gid);
                           CHILD_EQ(getgid(), 0u);
                           os_restore_group_name(org);
                           CHILD_EQ(getegid(), 0u);
                           // A tailor name resolves to its group.
                           initstrings(&name, "MTA_GROUP");
                           CHILD_EQ(os_change_group_name(0, &org, &name), 1);
                           CHILD_EQ(getegid(), bin_gid);
                           os_restore_group_name(org);
                           // A missing group: 0, the group unchanged, org_egid still set.
                           org = 999;
                           initstrings(&name, "no_such_group_x1");
                           CHILD_EQ(os_change_group_name(0, &org, &name), 0);
                           CHILD_EQ(org, 0u);
                           CHILD_EQ(getegid(), 0u);
                           // Permanent: the real group changes too.
                           initstrings(&name, mta_group_name_.c_str());
                           CHILD_EQ(os_change_group_name(1, &org, &name), 1);
                           CHILD_EQ(getgid(), daemon_.gid);
                           return 0;
                       }),
              0);
}

// Trace capture and the fast sleep are set up before the fork so that the child inherits both, and
// the parent reads the trace once the child has ended.
TEST_F(Privileges, SeteuidRetriesOnlyTransientFailures) {
    capture_trace();
    orve_test::install_fast_sleep();
    EXPECT_EQ(in_child({},
                       [&] {
                           long before = orve_test::fast_sleep_total;
                           // EINVAL: retried 5 times, one second apart, a line each.
                           CHILD_EQ(os_seteuid(static_cast<uid_t>(-1), "m1", nullptr), -1);
                           // The total is in hundredths of a second: five attempts have four gaps
                           // between them, and 4 x 100 = 400. The difference from before is used
                           // so that earlier sleeps do not count.
                           CHILD_EQ(orve_test::fast_sleep_total - before, 400L);
                           // As root the next call would simply succeed. With nobody as effective
                           // uid, and 0 as real and saved uid, the daemon account's uid is refused
                           // with EPERM.
                           CHILD_EQ(seteuid(nobody), 0);
                           // EPERM: no retry, no line.
                           CHILD_EQ(os_seteuid(daemon_.uid, "m2", "u2"), -1);
                           CHILD_EQ(orve_test::fast_sleep_total - before, 400L);
                           CHILD_EQ(os_seteuid(0, "m3", "u3"), 0); // the saved uid allows it
                           return 0;
                       }),
              0);
    std::string text = trace_text();
    for (int i = 1; i <= OS_SETEUID_ATTEMPTS; ++i) {
        // The expected text also fixes two formatting rules: the uid is printed signed, so the
        // all-ones value reads -1, and a null user name prints as nothing after "user=".
        std::string want = ": RETRY #" + std::to_string(i) + ": seteuid(-1) returned -1; msg=m1; " +
                           "user=; uid=0; euid=0; errno=22 (Invalid argument)";
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    EXPECT_EQ(text.find("msg=m2"), std::string::npos);
    // The hook sits in the process-wide environment record and would outlive this test, so it is
    // cleared for the tests that run later in the same process.
    os_environment.centi_sleep_routine = nullptr;
}

} // namespace
