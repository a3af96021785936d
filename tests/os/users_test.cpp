// Users and identities: the identity cache against the system's user and group databases,
// local-part checks, name conditioning, group membership, login records in a private utmp file
// and messages to a pseudo-terminal.
#include "support/cs_fixtures.h"
#include "os/users.h"

#include "accounts.h"
#include "child_check.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "support/login_terminal.h"
#include "support/orve_test.h"

#include <orve/os_environment.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <pwd.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace {

using orve_test::vs;

template <int C> std::string str(const orve_counted_string<C> &v) {
    return std::string(v.body, static_cast<size_t>(orve::cs_len(&v)));
}

using accounts::account;

// The system's own answer, as the oracle.
std::optional<account> system_user(const char *name) {
    return accounts::by_name(name);
}

// A group with a listed member that is an ordinary account (not root).
std::optional<std::pair<std::string, account>> group_with_member() {
    setgrent();
    std::optional<std::pair<std::string, account>> found;
    while (struct group *gr = getgrent()) {
        for (char **m = gr->gr_mem; m && *m && !found; ++m) {
            std::string member = *m;
            if (member == "root") continue;
            // getgrent's record must be copied before getpwnam runs.
            std::string group = gr->gr_name;
            auto u = system_user(member.c_str());
            if (u && u->uid != 0) found = std::make_pair(group, *u);
        }
        if (found) break;
    }
    endgrent();
    return found;
}

bool is_root() {
    return geteuid() == 0;
}

// What the identity tests take from this machine: two service accounts (the MTA user and a
// second account), and nobody with its primary group, which does not list nobody as a member.
struct machine_ids {
    account mta, second, nobody;
    std::string nobody_group;
    gid_t nobody_gid;
};

// The identities, or the reason they are not there.
std::optional<machine_ids> find_ids(std::string *why) {
    const auto svc = accounts::service_accounts(2);
    const auto nb = accounts::nobody();
    if (svc.size() < 2) {
        *why = "fewer than two service accounts on this machine";
        return std::nullopt;
    }
    if (!nb) {
        *why = "no account nobody on this machine";
        return std::nullopt;
    }
    const auto group = accounts::group_name(nb->gid);
    if (!group) {
        *why = "nobody's primary group has no name";
        return std::nullopt;
    }
    const struct group *gr = getgrgid(nb->gid);
    for (char **m = gr->gr_mem; m && *m; ++m)
        if (std::string(*m) == "nobody") {
            *why = "nobody's primary group lists nobody as a member";
            return std::nullopt;
        }
    return machine_ids{svc[0], svc[1], *nb, *group, nb->gid};
}

#define NEED_IDS(var)                                                                              \
    std::string why_##var;                                                                         \
    const auto var##_found = find_ids(&why_##var);                                                 \
    if (!var##_found) GTEST_SKIP() << why_##var;                                                   \
    const machine_ids &var = *var##_found

class Identities : public orve_test::TempDirTest {
  protected:
    // Runs body in a child that starts with an empty identity cache and has read this tailor
    // file.
    int in_child(const std::vector<std::string> &tailor, const std::function<int()> &body) {
        write_tailor(tailor);
        return child_check::run_with_fresh_identity(body);
    }
};

TEST_F(Identities, AllIdsAsRoot) {
    if (!is_root()) GTEST_SKIP() << "needs root";
    NEED_IDS(ids);
    const account *daemon = &ids.mta, *bin = &ids.second;
    const gid_t *nogroup = &ids.nobody_gid;
    auto me = system_user("root");
    EXPECT_EQ(in_child({"ORVE_USER=" + ids.mta.name, "ORVE_USER_USERNAME=" + ids.second.name,
                        "ORVE_WORLD_GROUP=" + ids.nobody_group},
                       [&] {
                           uid_t uid = 0, uuid = 0;
                           gid_t gid = 0, wgid = 0;
                           int hw = -7;
                           vstring name{}, home{};
                           CHILD_EQ(os_get_ids(&uid, &uuid, &gid, &wgid, &hw, &name, &home), 1);
                           CHILD_EQ(uid, daemon->uid);
                           CHILD_EQ(uuid, bin->uid);
                           CHILD_EQ(gid, daemon->gid);
                           CHILD_EQ(wgid, *nogroup);
                           CHILD_EQ(hw, 1); // "root" has world privilege without the group
                           CHILD_EQ(str(name), me->name);
                           CHILD_EQ(str(home), me->home);
                           CHILD_EQ(os_test_if_qova(), 0);
                           CHILD_EQ(os_test_if_root(), 1);
                           CHILD_EQ(os_has_world_priv(), 1);
                           return 0;
                       }),
              0);
}

TEST_F(Identities, MtaUserWithIdZeroIsNeverReported) {
    EXPECT_EQ(in_child({"ORVE_USER=root"},
                       [] {
                           uid_t uid = 12345;
                           CHILD_EQ(os_get_ids(&uid, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr),
                                    0);
                           CHILD_EQ(uid, 12345u);
                           CHILD_EQ(os_test_if_qova(), 0);
                           return 0;
                       }),
              0);
    // A missing second account fails only the request that names it.
    NEED_IDS(ids);
    EXPECT_EQ(
        in_child({"ORVE_USER=" + ids.mta.name, "ORVE_USER_USERNAME=no_such_user_x1"},
                 [] {
                     uid_t uid = 0, uuid = 0;
                     gid_t gid = 0;
                     CHILD_EQ(os_get_ids(&uid, &uuid, &gid, nullptr, nullptr, nullptr, nullptr), 0);
                     CHILD_TRUE(uid != 0); // filled before the missing value
                     CHILD_EQ(gid, 0u);    // later outputs untouched
                     CHILD_EQ(os_get_ids(&uid, nullptr, &gid, nullptr, nullptr, nullptr, nullptr),
                              1);
                     return 0;
                 }),
        0);
}

TEST_F(Identities, TestIfQovaFollowsRealAndEffectiveIds) {
    if (!is_root()) GTEST_SKIP() << "needs root";
    NEED_IDS(ids);
    const account *daemon = &ids.mta;
    const uid_t nobody = ids.nobody.uid;
    EXPECT_EQ(in_child({"ORVE_USER=" + ids.mta.name},
                       [&] {
                           CHILD_EQ(os_test_if_qova(), 0);
                           CHILD_EQ(seteuid(daemon->uid), 0);
                           CHILD_EQ(os_test_if_qova(), 1);
                           CHILD_EQ(os_test_if_root(), 1); // the real user is still root
                           CHILD_EQ(seteuid(0), 0);
                           CHILD_EQ(setresuid(nobody, nobody, nobody), 0);
                           CHILD_EQ(os_test_if_qova(), 0);
                           CHILD_EQ(os_test_if_root(), 0);
                           return 0;
                       }),
              0);
}

TEST_F(Identities, WorldPrivilegeThroughTheGroup) {
    if (!is_root()) GTEST_SKIP() << "needs root";
    NEED_IDS(ids);
    const std::string mta_user = "ORVE_USER=" + ids.mta.name;
    const gid_t *nogroup = &ids.nobody_gid;
    const uid_t nobody = ids.nobody.uid;
    // Real user nobody: not a listed member of its own primary group.
    EXPECT_EQ(in_child({mta_user, "ORVE_WORLD_GROUP=" + ids.nobody_group},
                       [&] {
                           CHILD_EQ(setresuid(nobody, nobody, nobody), 0);
                           gid_t wgid = 0;
                           int hw = -7;
                           CHILD_EQ(
                               os_get_ids(nullptr, nullptr, nullptr, &wgid, &hw, nullptr, nullptr),
                               1);
                           CHILD_EQ(wgid, *nogroup);
                           CHILD_EQ(hw, 0);
                           CHILD_EQ(os_has_world_priv(), 0);
                           return 0;
                       }),
              0);
    // A missing world group: no answer at all.
    EXPECT_EQ(
        in_child({mta_user, "ORVE_WORLD_GROUP=no_such_group_x1"},
                 [&] {
                     CHILD_EQ(setresuid(nobody, nobody, nobody), 0);
                     int hw = -7;
                     CHILD_EQ(os_get_ids(nullptr, nullptr, nullptr, nullptr, &hw, nullptr, nullptr),
                              0);
                     CHILD_EQ(hw, -7);
                     CHILD_EQ(os_has_world_priv(), 0);
                     return 0;
                 }),
        0);
    // Root keeps world privilege even then.
    EXPECT_EQ(in_child({"ORVE_WORLD_GROUP=no_such_group_x1"},
                       [] {
                           CHILD_EQ(os_has_world_priv(), 1);
                           return 0;
                       }),
              0);
    // A world group whose id is 0 is found like any other: its id is reported, and a user
    // it does not list has no world privilege (rather than no answer).
    const auto group_zero = accounts::group_name(0);
    if (group_zero) {
        EXPECT_EQ(in_child({mta_user, "ORVE_WORLD_GROUP=" + *group_zero},
                           [&] {
                               CHILD_EQ(setresuid(nobody, nobody, nobody), 0);
                               gid_t wgid = 77;
                               int hw = -7;
                               CHILD_EQ(os_get_ids(nullptr, nullptr, nullptr, &wgid, &hw, nullptr,
                                                   nullptr),
                                        1);
                               CHILD_EQ(wgid, 0u);
                               CHILD_EQ(hw, 0);
                               return 0;
                           }),
                  0);
    }
    auto pair = group_with_member();
    if (!pair) GTEST_SKIP() << "no group with a listed ordinary member on this system";
    const account member = pair->second;
    EXPECT_EQ(in_child({mta_user, "ORVE_WORLD_GROUP=" + pair->first},
                       [&] {
                           CHILD_EQ(setresuid(member.uid, member.uid, member.uid), 0);
                           CHILD_EQ(os_has_world_priv(), 1);
                           return 0;
                       }),
              0);
}

TEST_F(Identities, QovaUsername) {
    struct Case {
        std::vector<std::string> tailor;
        int32_t len;
        const char *name;
    } cases[] = {
        {{"ORVE_USER="}, 3, "qo"},
        {{}, 10, "qova"},
        {{"ORVE_USER=mtauser"}, 100, "mtauser"},
        {{"ORVE_USER=mtauser"}, 4, "mta"},
        {{"ORVE_USER=mtauser"}, 1, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(in_child(c.tailor,
                           [&] {
                               char buf[128];
                               std::memset(buf, 'x', sizeof buf);
                               CHILD_EQ(os_get_qova_username(buf, c.len),
                                        static_cast<int32_t>(std::strlen(c.name)));
                               CHILD_EQ(std::string(buf), std::string(c.name));
                               return 0;
                           }),
                  0)
            << c.len << " " << c.name;
    }
}

TEST_F(Identities, MyNameAndHome) {
    EXPECT_EQ(in_child({},
                       [] {
                           struct passwd *pw = getpwuid(getuid());
                           CHILD_TRUE(pw != nullptr);
                           std::string want_name = pw->pw_name, want_home = pw->pw_dir;
                           vstring name{}, home{}, node = vs("x");
                           os_my_username(&name);
                           os_get_home_dir(&home);
                           os_my_node(&node);
                           CHILD_EQ(str(name), want_name);
                           CHILD_EQ(str(home), want_home);
                           CHILD_EQ(node.length, 0);
                           return 0;
                       }),
              0);
    if (!is_root()) return;
    uid_t stranger = 54321;
    if (getpwuid(stranger)) GTEST_SKIP() << "uid 54321 exists here";
    EXPECT_EQ(in_child({},
                       [&] {
                           CHILD_EQ(setresuid(stranger, stranger, stranger), 0);
                           vstring name{}, home = vs("old");
                           os_my_username(&name);
                           os_get_home_dir(&home);
                           CHILD_EQ(str(name), std::string("nobody"));
                           CHILD_EQ(home.length, 0);
                           return 0;
                       }),
              0);
}

TEST_F(Identities, CacheUnderRealMutexesFromEightThreads) {
    NEED_IDS(ids);
    const account *daemon = &ids.mta;
    EXPECT_EQ(in_child({"ORVE_USER=" + ids.mta.name, "ORVE_WORLD_GROUP=" + ids.nobody_group},
                       [&] {
                           // As a threaded caller starts: hooks, then the shared mutexes, before
                           // any thread runs (a mutex created on its first lock is unguarded).
                           orve_test::install_pthread_hooks();
                           os_init_lookaside_caches();
                           std::string want = getpwuid(getuid())->pw_name;
                           std::atomic<int> bad{0};
                           std::vector<std::thread> pool;
                           for (int t = 0; t < 8; ++t)
                               pool.emplace_back([&] {
                                   for (int i = 0; i < 50; ++i) {
                                       vstring name{};
                                       uid_t uid = 0;
                                       int hw = -1;
                                       os_my_username(&name);
                                       if (str(name) != want) ++bad;
                                       if (os_get_ids(&uid, nullptr, nullptr, nullptr, &hw, nullptr,
                                                      nullptr) != 1 ||
                                           uid != daemon->uid)
                                           ++bad;
                                   }
                               });
                           for (auto &t : pool) t.join();
                           CHILD_EQ(bad.load(), 0);
                           CHILD_TRUE(orve_test::hooks_called.lock > 0);
                           return 0;
                       }),
              0);
}

TEST(UserExists, LocalParts) {
    const auto svc = accounts::service_accounts(1);
    if (svc.empty()) GTEST_SKIP() << "no service account on this machine";
    const account &user = svc[0];
    const std::string n = user.name;
    std::string mixed = n; // every other letter in upper case
    for (size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    if (mixed == n) mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
    os_mailer_configuration mc{};
    mc.subaddress_char[0] = '+';
    struct Case {
        std::string name;
        int user_case;
        int want;
    } cases[] = {
        {n, 0, 2},
        {"\"~" + n + "\"", 0, 2},
        {"~" + n, 0, 2},
        {mixed, 0, 2},
        {mixed, 1, 0}, // case kept: no such user
        {n + "+folder", 0, 2},
        {"+folder", 0, 8},
        {"\"+folder\"", 0, 8},
        {n + "+box@host", 0, -2}, // '@' after the subaddress still counts
        {n.substr(0, 1) + "%" + n.substr(1), 0, -2},
        {"a!b", 0, -2},
        {"no_such_user_x1", 0, 0},
        {"\"\"", 0, 0},
        {"~", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        mc.user_case = c.user_case;
        vstring name = vs(c.name), dir = vs("stale");
        uint32_t uic = 99;
        unsigned char prio = 5;
        int r = os_user_exists(&name, &mc, &dir, nullptr, &uic, nullptr, &prio);
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_EQ(prio, 0) << c.name;
        if (r == 2) {
            EXPECT_EQ(str(dir), user.home) << c.name;
            EXPECT_EQ(uic, user.uid) << c.name;
        } else if (r != -2) {
            EXPECT_EQ(dir.length, 0) << c.name;
        }
    }
    // A NUL inside the name never reaches the system lookup as a shorter name.
    vstring name = vs(n + std::string("\0x", 2)), dir{};
    uint32_t uic = 0;
    unsigned char prio = 0;
    EXPECT_EQ(os_user_exists(&name, &mc, &dir, nullptr, &uic, nullptr, &prio), 0);
    // A length word of 512 or more counts modulo 512.
    name = vs(n);
    name.length = 512 + static_cast<int32_t>(n.size());
    EXPECT_EQ(os_user_exists(&name, &mc, &dir, nullptr, &uic, nullptr, &prio), 2);
}

TEST(ConditionUserName, Table) {
    struct Case {
        const char *in;
        char sub;
        const char *out;
        int bf, bm;
        int32_t result;
    } cases[] = {
        {"_daemon+folder", '+', "daemon+folder", 1, 1, 6},
        {"`user", '+', "user", 1, 0, 4},
        {"~user+x", '+', "user+x", 1, 0, 4},
        {"\"a\\\"b\"", '+', "a\"b", 0, 0, 3},     // backslash-quote stays a literal quote
        {"\"x y\\\\z\"", '+', "x y\\z", 0, 0, 5}, // backslash-backslash is one backslash
        {"  a \t  b  ", '+', "a b", 0, 0, 3},
        {"ab|cd+e", '+', "ab|cd+e", 0, 0, 2},
        {"ab-cd", '-', "ab-cd", 0, 0, 2},
        {"+only", '+', "+only", 0, 0, 0},
        {"\"\"", '+', "\"\"", 0, 0, 2}, // too short to be a quoted name
        {"", '+', "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        vstring v = vs(c.in);
        int32_t bf = -1, bm = -1;
        EXPECT_EQ(os_condition_user_name(&v, &bf, &bm, c.sub), c.result) << c.in;
        EXPECT_EQ(str(v), c.out) << c.in;
        EXPECT_EQ(bf, c.bf) << c.in;
        EXPECT_EQ(bm, c.bm) << c.in;
    }
}

TEST_F(Identities, GroupMembership) {
    // Any group that does not list the made-up user "someone": the group of id 0.
    const auto group_zero = accounts::group_name(0);
    if (!group_zero) GTEST_SKIP() << "no group of id 0 on this machine";
    vstring empty{}, some = vs(*group_zero), user = vs("someone");
    EXPECT_EQ(os_user_info(&empty, &user), 2);
    os_environment.jacket_access = 1;
    EXPECT_EQ(os_user_info(&some, &empty), 2);
    os_environment.jacket_access = 0;
    vstring missing = vs("no_such_group_x1");
    EXPECT_EQ(os_user_info(&missing, &user), -1);
    EXPECT_EQ(os_user_info(&some, &user), 0);
    auto pair = group_with_member();
    if (!pair) GTEST_SKIP() << "no group with a listed ordinary member on this system";
    vstring group = vs(pair->first);
    std::string upper = pair->second.name;
    for (auto &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    vstring member = vs(upper);
    EXPECT_EQ(os_user_info(&group, &member), 1); // ASCII case ignored
    // The caller's own name when no user is given: root is not a listed member.
    if (!is_root()) return;
    EXPECT_EQ(in_child({},
                       [&] {
                           vstring none{};
                           CHILD_EQ(os_user_info(&group, &none), 0);
                           CHILD_EQ(setresuid(pair->second.uid, pair->second.uid, pair->second.uid),
                                    0);
                           orve::reset_identity_cache();
                           CHILD_EQ(os_user_info(&group, &none), 1);
                           return 0;
                       }),
              0);
}

// A private login-record file and a pseudo-terminal whose slave is a user's terminal. The
// login names are made up: the login records alone say who is on the system.
class Logins : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(tty_.error(), "");
        line_ = tty_.line();
        utmp_ = std::make_unique<orve_test::fake_utmp>(path("utmp"));
    }
    void TearDown() override {
        utmp_.reset();
        TempDirTest::TearDown();
    }
    void add_record(short type, const std::string &user, const std::string &line) {
        ASSERT_TRUE(utmp_->add(type, user, line));
    }
    // What reached the terminal so far.
    std::string drain() { return tty_.drain(); }
    orve_test::pty_terminal tty_;
    std::unique_ptr<orve_test::fake_utmp> utmp_;
    std::string line_;
};

TEST_F(Logins, LoggedInMatchesTheBaseUserOnly) {
    add_record(USER_PROCESS, "alice", line_);
    add_record(DEAD_PROCESS, "bert", line_);
    add_record(LOGIN_PROCESS, "LOGIN", "tty9");
    struct Case {
        const char *name;
        int want;
    } cases[] = {
        {"alice", 1}, {"alice+folder", 1}, {"\"alice\"", 1}, {"_alice+x", 1}, {"alicex", -1},
        {"alic", -1},  {"bert", -1},          {"LOGIN", -1},     {"a%b", -2},      {"host:user", -2},
        {"x!y", -2},   {"+folder", 0},       {"", 0},
    };
    for (const auto &c : cases) {
        vstring v = vs(c.name);
        EXPECT_EQ(os_user_logged_in(&v), c.want) << c.name;
    }
    vstring v = vs("alice");
    EXPECT_EQ(os_user_on_system(&v), 1);
    v = vs("erin");
    EXPECT_EQ(os_user_on_system(&v), -1);
    orve::set_utmp_path(path("no-such-utmp").c_str());
    v = vs("alice");
    EXPECT_EQ(os_user_on_system(&v), -1);
}

TEST_F(Logins, MessagesReachTheTerminalWithoutControlBytes) {
    add_record(USER_PROCESS, "alice", line_);
    vstring user = vs("alice");
    bigvstring msg{};
    std::string text = "New mail\x1b[2J\a\tfrom x\r\n\x7f"
                       "end\xE9";
    orve::cs_set(&msg, text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(os_user_sendterminal(&user, &msg), 1);
    EXPECT_EQ(drain(), "New mail?[2J?\tfrom x\r\n?end\xE9");

    vstring reason{};
    EXPECT_TRUE(os_user_send(&user, &msg, &reason));
    EXPECT_EQ(drain().size(), text.size());
    vstring sub = vs("alice+inbox");
    EXPECT_TRUE(os_user_send(&sub, &msg, &reason));
    EXPECT_EQ(drain().size(), text.size());
}

TEST_F(Logins, SendFailures) {
    add_record(USER_PROCESS, "alice", line_);
    add_record(USER_PROCESS, "bert", "../" + line_);   // not a plain name under /dev
    add_record(USER_PROCESS, "carl", "/dev/" + line_); // absolute: skipped as well
    add_record(USER_PROCESS, "dora", "null");         // not a terminal
    bigvstring msg{};
    orve::cs_set(&msg, "hi", 2);
    struct Case {
        const char *name;
        const char *reason;
    } cases[] = {
        {"a%b", "Cannot send to a non-local user"},
        {"x:y", "Cannot send to a non-local user"},
        {"+folder", "User's name contains no useful info"},
        {"erin", "Cannot send to terminal"},
        {"bert", "Cannot send to terminal"},
        {"carl", "Cannot send to terminal"},
        {"dora", "Cannot send to terminal"},
    };
    for (const auto &c : cases) {
        vstring v = vs(c.name), reason{};
        EXPECT_FALSE(os_user_send(&v, &msg, &reason)) << c.name;
        EXPECT_EQ(str(reason), c.reason) << c.name;
    }
    EXPECT_EQ(drain(), "");
}

} // namespace
