// Keyed databases on real Berkeley DB files: key form and case rules, duplicates, prefix
// walks per thread, the states of missing files, value capacities, atomic counters between
// processes, and interchange with the db5.3_dump and db5.3_load tools.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "core/vstring.h"
#include "os/database.h"
#include "os/filelock.h"
#include "platform/zqlog.h"

#include <db.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using orve_test::str;
using orve_test::vs;

// Runs a shell command and returns its standard output.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool have_tool(const char *name) {
    return run(std::string("command -v ") + name).size() > 0;
}

class KeyedDatabase : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        write_tailor({"ORVE_TABLE=" + dir_ + "/table", "ORVE_DB_TMP=" + dir_ + "/dbtmp/",
                      "ORVE_ALIAS_DATABASE=" + dir_ + "/aliasesdb",
                      "ORVE_GENERAL_DATABASE=" + dir_ + "/generaldb",
                      "ORVE_DIRECTORY_DATABASE=" + dir_ + "/dirdb",
                      "ORVE_DROVEBOX_USER_DATABASE=" + dir_ + "/userdb",
                      "ORVE_PIPE_DATABASE=" + dir_ + "/pipedb"});
    }
    void TearDown() override {
        os_misc_db_appexit();
        TailorTest::TearDown();
    }
    int add(int32_t db, const std::string &key, const std::string &value, int replace = 0,
            os_status_bits bits = 0) {
        vstring k = vs(key), v = vs(value);
        return os_make_database_entry(db, &k, &v, true, replace, bits != 0, bits);
    }
    // search_first on a key: the result, and the value when found.
    int find(int32_t db, const std::string &key, std::string *value = nullptr,
             os_status_bits *bits = nullptr) {
        vstring k = vs(key), v = vs("");
        os_status_bits b = 0;
        os_search_context ctx;
        int rc = os_search_database(db, &k, &v, &b, search_first, ctx);
        if (value) *value = str(v);
        if (bits) *bits = b;
        return rc;
    }
    int bump(int32_t db, const std::string &key, int offset, int *result) {
        vstring k = vs(key);
        return os_database_increment_atomic(db, 1, &k, offset, result);
    }
    std::string file(const char *base) const { return dir_ + "/" + base + ".db"; }
    // The records of a file as db5.3_dump -p prints them (after the handle has been closed, so
    // that the cache is on disk).
    std::string dump(int32_t db, const char *base) {
        os_close_database(db);
        return run("db5.3_dump -p " + file(base) + " 2>&1");
    }
};

TEST_F(KeyedDatabase, MixedCaseKeysAreStoredLowerCasedWithTheCounter) {
    ASSERT_EQ(add(general_database, "MiXeD.Key", "Some Value", 0, 7), 1);
    std::string value;
    os_status_bits bits = 0;
    EXPECT_EQ(find(general_database, "mixed.KEY", &value, &bits), 1);
    EXPECT_EQ(value, "Some Value");
    EXPECT_EQ(bits, 7u);
    EXPECT_EQ(find(general_database, "mixed.keys"), 0);
    if (!have_tool("db5.3_dump")) GTEST_SKIP() << "db5.3_dump is not installed";
    const std::string out = dump(general_database, "generaldb");
    EXPECT_NE(out.find(" mixed.key00000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" \\00\\00\\00\\07Some Value\n"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(stat(file("generaldb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(KeyedDatabase, CaseRulesOfTheAliasAndDroveboxDatabases) {
    // Stored while case is folded, then looked up under each alias_case setting.
    ASSERT_EQ(add(alias_database, "Postmaster", "root"), 1);
    os_environment.alias_case = 1;
    EXPECT_EQ(find(alias_database, "Postmaster"), 0);
    EXPECT_EQ(find(alias_database, "postmaster"), 1);
    ASSERT_EQ(add(alias_database, "KeepMe", "kept"), 1);
    EXPECT_EQ(find(alias_database, "keepme"), 0);
    EXPECT_EQ(find(alias_database, "KeepMe"), 1);
    // 2: the text as given first, then folded.
    os_environment.alias_case = 2;
    std::string value;
    EXPECT_EQ(find(alias_database, "POSTMASTER", &value), 1);
    EXPECT_EQ(value, "root");
    EXPECT_EQ(find(alias_database, "KeepMe"), 1);

    ASSERT_EQ(add(drovebox_user_database, "Anna", "a"), 1);
    EXPECT_EQ(find(drovebox_user_database, "ANNA"), 1);
    os_use_drovebox_case();
    ASSERT_EQ(add(drovebox_user_database, "Bert", "b"), 1);
    EXPECT_EQ(find(drovebox_user_database, "bert"), 0);
    EXPECT_EQ(find(drovebox_user_database, "Bert"), 1);
}

TEST_F(KeyedDatabase, DuplicatesOnlyInTheDirectoryDatabase) {
    EXPECT_EQ(add(general_database, "dup", "one"), 1);
    EXPECT_EQ(add(general_database, "dup", "two"), -2);
    EXPECT_EQ(add(general_database, "dup", "two", 1), 1);
    std::string value;
    EXPECT_EQ(find(general_database, "dup", &value), 1);
    EXPECT_EQ(value, "two");

    for (const char *v : {"first", "second", "third"})
        EXPECT_EQ(add(directory_database, "cn", v), 1);
    vstring k = vs("CN"), t = vs("");
    os_status_bits b;
    os_search_context ctx;
    std::vector<std::string> seen;
    int rc = os_search_database(directory_database, &k, &t, &b, search_first, ctx);
    while (rc == 1) {
        seen.push_back(str(t));
        rc = os_search_database(directory_database, &k, &t, &b, search_next, ctx);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(std::string(ctx, 8), "00000003");

    // Deleting removes the first record only: a walk from counter 0 now ends at once, the
    // others stay.
    EXPECT_EQ(os_delete_database_entry(directory_database, &k), 1);
    EXPECT_EQ(os_delete_database_entry(directory_database, &k), -2);
    EXPECT_EQ(os_search_database(directory_database, &k, &t, &b, search_first, ctx), 0);
    std::memcpy(ctx, "00000000", 8);
    EXPECT_EQ(os_search_database(directory_database, &k, &t, &b, search_next, ctx), 1);
    EXPECT_EQ(str(t), "second");
    if (!have_tool("db5.3_dump")) GTEST_SKIP() << "db5.3_dump is not installed";
    const std::string out = dump(directory_database, "dirdb");
    EXPECT_NE(out.find(" cn00000001\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" cn00000002\n"), std::string::npos) << out;
}

TEST_F(KeyedDatabase, RootWalksFollowKeyOrderUnderAPrefix) {
    for (const char *key : {"ac", "ab2", "AB1", "aa", "abz", "b"})
        ASSERT_EQ(add(pipe_database, key, key), 1);
    vstring k = vs("Ab"), t = vs("");
    os_status_bits b;
    os_search_context ctx;
    std::vector<std::string> keys;
    int rc = os_search_database(pipe_database, &k, &t, &b, search_first_root, ctx);
    // The found key comes back in the text's place: each step is given the prefix again.
    while (rc == 1) {
        keys.push_back(str(k));
        k = vs("Ab");
        rc = os_search_database(pipe_database, &k, &t, &b, search_next_root, ctx);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ab1", "ab2", "abz"}));
    // The walk has ended: nothing more on this thread.
    EXPECT_EQ(os_search_database(pipe_database, &k, &t, &b, search_next_root, ctx), 0);
    k = vs("zz");
    EXPECT_EQ(os_search_database(pipe_database, &k, &t, &b, search_first_root, ctx), 0);
}

TEST_F(KeyedDatabase, EachThreadHasItsOwnWalk) {
    orve_test::install_pthread_hooks();
    for (int i = 0; i < 40; ++i) {
        char key[16];
        snprintf(key, sizeof key, "%c%02d", i % 2 ? 'x' : 'y', i);
        ASSERT_EQ(add(pipe_database, key, key), 1);
    }
    auto walk = [](const char *prefix, std::vector<std::string> *out) {
        vstring k = vs(prefix), t = vs("");
        os_status_bits b;
        os_search_context ctx;
        int rc = os_search_database(pipe_database, &k, &t, &b, search_first_root, ctx);
        while (rc == 1) {
            out->push_back(str(k));
            k = vs(prefix);
            std::this_thread::yield();
            rc = os_search_database(pipe_database, &k, &t, &b, search_next_root, ctx);
        }
    };
    std::vector<std::string> xs, ys;
    std::thread tx(walk, "x", &xs), ty(walk, "y", &ys);
    tx.join();
    ty.join();
    ASSERT_EQ(xs.size(), 20u);
    ASSERT_EQ(ys.size(), 20u);
    for (const auto &s : xs) EXPECT_EQ(s[0], 'x');
    for (const auto &s : ys) EXPECT_EQ(s[0], 'y');
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
    orve_test::remove_mutex_hooks();
}

TEST_F(KeyedDatabase, AMissingFileStaysMissingUntilClosed) {
    vstring k = vs("key"), t = vs("");
    os_status_bits b;
    os_search_context ctx;
    EXPECT_EQ(os_search_database(general_database, &k, &t, &b, search_first, ctx), -1);
    EXPECT_EQ(orve::database_state(general_database), os_database_notexist);
    // Deleting never creates; adding without create cannot open it.
    EXPECT_EQ(os_delete_database_entry(general_database, &k), -1);
    EXPECT_EQ(os_make_database_entry(general_database, &k, &t, false, 0, false, 0), -1);
    if (!have_tool("db5.3_load")) GTEST_SKIP() << "db5.3_load is not installed";
    // Another program makes the file: this process keeps its answer until the close.
    const std::string input = path("load.txt");
    orve_test::write_file(input, "key00000000\n\\00\\00\\00\\2aloaded value\n");
    ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + input + " " + file("generaldb")).c_str()),
              0);
    EXPECT_EQ(os_search_database(general_database, &k, &t, &b, search_first, ctx), -1);
    os_close_database(general_database);
    EXPECT_EQ(os_search_database(general_database, &k, &t, &b, search_first, ctx), 1);
    EXPECT_EQ(str(t), "loaded value");
    EXPECT_EQ(b, 0x2au);
    EXPECT_EQ(orve::database_state(general_database), os_database_openedwrite);
}

TEST_F(KeyedDatabase, AFileThatIsNoDatabaseIsAnOpenError) {
    orve_test::write_file(file("generaldb"), "plain text, not a B-tree\n");
    vstring k = vs("key"), t = vs("");
    os_status_bits b;
    os_search_context ctx;
    EXPECT_EQ(os_search_database(general_database, &k, &t, &b, search_first, ctx), -2);
    EXPECT_EQ(os_search_database(general_database, &k, &t, &b, search_first, ctx), -2);
    EXPECT_EQ(add(general_database, "key", "v"), -1);
    EXPECT_EQ(os_delete_database_entry(general_database, &k), -2);
    int result = 0;
    EXPECT_EQ(bump(general_database, "key", 1, &result), -2);
}

TEST_F(KeyedDatabase, ValuesAreCutAtTheirCapacity) {
    const std::string long_value(300, 'v');
    ASSERT_EQ(add(general_database, "long", long_value), 1);
    std::string value;
    EXPECT_EQ(find(general_database, "long", &value), 1);
    EXPECT_EQ(value, std::string(256, 'v'));

    bigvstring big = orve_test::cs<1024>(std::string(1100, 'w'));
    vstring k = vs("big");
    ASSERT_EQ(os_bigmake_database_entry(general_database, &k, &big, true, 0, true, 1), 1);
    bigvstring got = orve_test::cs<1024>("");
    os_status_bits b = 0;
    os_search_context ctx;
    EXPECT_EQ(os_bigsearch_database(general_database, &k, &got, &b, search_first, ctx), 1);
    EXPECT_EQ(orve_test::text(got), std::string(1024, 'w'));
    // A record larger than the small form reads as absent there.
    vstring small = vs("unchanged");
    EXPECT_EQ(os_search_database(general_database, &k, &small, &b, search_first, ctx), 0);
    EXPECT_EQ(str(small), "unchanged");
}

TEST_F(KeyedDatabase, StatusBytesFollowTheValueOutsideItsLength) {
    ASSERT_EQ(add(general_database, "flagged", "abc", 0, 0x01020304), 1);
    vstring k = vs("flagged"), t = vs("");
    os_status_bits b = 0;
    os_search_context ctx;
    ASSERT_EQ(os_search_database(general_database, &k, &t, &b, search_first, ctx), 1);
    EXPECT_EQ(t.length, 3);
    EXPECT_EQ(std::string(t.body, 7), std::string("abc\x01\x02\x03\x04", 7));
    EXPECT_EQ(b, 0x01020304u);
}

TEST_F(KeyedDatabase, CountersAreBigEndianAndNeverNegative) {
    int result = -1;
    EXPECT_EQ(bump(pipe_database, "Hits", 5, &result), 1);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(bump(pipe_database, "hits", 0, &result), 1);
    EXPECT_EQ(result, 5);
    // A counter whose name only begins with the text is another counter.
    EXPECT_EQ(bump(pipe_database, "hit", 3, &result), 1);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(bump(pipe_database, "hits", 1, &result), 1);
    EXPECT_EQ(result, 6);
    struct stat st {};
    ASSERT_EQ(stat(file("pipedb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (have_tool("db5.3_dump")) {
        const std::string out = dump(pipe_database, "pipedb");
        EXPECT_NE(out.find(" hits00000000\n \\00\\00\\00\\00\\00\\00\\00\\06\n"), std::string::npos)
            << out;
    }
    EXPECT_EQ(bump(pipe_database, "hits", -10, &result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bump(pipe_database, "hits", 0, &result), 1);
    EXPECT_EQ(result, 0);
    // Without create a missing file is reported as such.
    vstring k = vs("x");
    EXPECT_EQ(os_database_increment_atomic(general_database, 0, &k, 1, &result), -3);
}

TEST_F(KeyedDatabase, TwoProcessesCountWithoutLosingAnIncrement) {
    int result = 0;
    ASSERT_EQ(bump(pipe_database, "other", 1, &result), 1);
    os_misc_db_appexit();
    constexpr int per_child = 1000;
    std::array<pid_t, 2> kids{};
    for (auto &pid : kids) {
        fflush(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < per_child; ++i) {
                int r = 0;
                vstring k = vs("shared");
                if (os_database_increment_atomic(pipe_database, 1, &k, 1, &r) != 1) ++bad;
            }
            os_misc_db_appexit();
            _exit(bad == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(bump(pipe_database, "shared", 0, &result), 1);
    EXPECT_EQ(result, 2 * per_child);
}

// A forked child that ends through exit() runs the library's close at exit; it must leave the
// parent's environment alone, so that the parent goes on reading and closes without a panic.
TEST_F(KeyedDatabase, AChildThatExitsLeavesTheParentsEnvironmentAlone) {
    ASSERT_EQ(add(general_database, "kept", "value"), 1);
    testing::internal::CaptureStderr();
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string value;
    EXPECT_EQ(find(general_database, "kept", &value), 1);
    EXPECT_EQ(value, "value");
    os_misc_db_appexit();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(err, "");
}

TEST_F(KeyedDatabase, DatabaseLocksReachTheRealFile) {
    os_database_file db = nullptr;
    vstring name = vs(dir_ + "/counters");
    ASSERT_EQ(os_open_database(&db, &name, 0, 1), 0);
    ASSERT_NE(db, nullptr);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/counters.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string target = dir_ + "/counters.db";
    // A forked peer asks who holds byte 0, then the whole file.
    auto holder = [&](off_t len) {
        return orve_test::run_in_child([&] {
            int fd = open(target.c_str(), O_RDWR);
            if (fd < 0) return 2;
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = len;
            if (fcntl(fd, F_GETLK, &fl) != 0) return 3;
            return fl.l_type == F_UNLCK ? 0 : (fl.l_pid == getppid() ? 1 : 4);
        });
    };
    EXPECT_EQ(holder(1), 0);
    ASSERT_EQ(os_database_atomic_lock(db), 1);
    EXPECT_EQ(holder(1), 1);
    os_database_atomic_unlock(db);
    EXPECT_EQ(holder(1), 0);
    ASSERT_EQ(os_get_lock(db, 0, 0), 1);
    EXPECT_EQ(holder(0), 1);
    os_free_lock(db, 0);
    EXPECT_EQ(holder(0), 0);
    os_closes_database(&db);

    // A read-only open of a missing file fails and leaves no handle.
    vstring missing = vs(dir_ + "/absent");
    db = reinterpret_cast<os_database_file>(&st);
    EXPECT_EQ(os_open_database(&db, &missing, 1, 0), -1);
    EXPECT_EQ(db, nullptr);
}

TEST_F(KeyedDatabase, AnOverlongNameIsNeverCut) {
    const std::string deep = dir_ + "/" + std::string(240, 'd');
    write_tailor({"ORVE_DB_TMP=" + dir_ + "/dbtmp/", "ORVE_GENERAL_DATABASE=" + deep});
    drop_tailor();
    EXPECT_EQ(add(general_database, "k", "v"), -1);
    EXPECT_EQ(orve::database_state(general_database), os_database_openerror);
    vstring name = vs(deep);
    os_database_file db = nullptr;
    EXPECT_EQ(os_open_database(&db, &name, 0, 1), -1);
}

TEST_F(KeyedDatabase, AnEnvironmentVariableNamesTheFileUnlessPrivilegesAreSet) {
    const std::string other = dir_ + "/fromenv";
    setenv("ORVE_GENERAL_DATABASE", other.c_str(), 1);
    EXPECT_EQ(add(general_database, "k", "v"), 1);
    unsetenv("ORVE_GENERAL_DATABASE");
    struct stat st {};
    EXPECT_EQ(stat((other + ".db").c_str(), &st), 0);
    EXPECT_NE(stat(file("generaldb").c_str(), &st), 0);
}

// A process killed while it held the environment is found by the next opener, which recovers
// the environment; a live process whose environment was recovered under it fails that call with
// its status at most, and its next call reopens and finds the data.
TEST_F(KeyedDatabase, ACrashedHolderIsRecoveredAndALiveOneReopens) {
    drop_tailor();
    os_misc_db_appexit(); // this process holds no environment: each child opens its own
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    const pid_t live = fork();
    if (live == 0) {
        std::string value;
        if (add(general_database, "k", "v") != 1) _exit(2);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
        (void)find(general_database, "k"); // may fail: the environment was recovered under us
        _exit(find(general_database, "k", &value) == 1 && value == "v" ? 0 : 4);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const pid_t holder = fork();
    if (holder == 0) {
        (void)find(general_database, "k");
        raise(SIGKILL);
        _exit(9);
    }
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    const pid_t next = fork();
    if (next == 0) {
        std::string v;
        const int r = find(general_database, "k", &v);
        _exit(r == 1 && v == "v" ? 0 : 10 + r);
    }
    waitpid(next, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next opener after a crash: " << WEXITSTATUS(status);
    ASSERT_EQ(write(go[1], &c, 1), 1);
    waitpid(live, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the live process after the recovery: " << status;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// Every call fails with its status and the caller goes on; the process says once, in the server
// log and on standard error, which directory could not be made and why, and nothing goes to the
// diagnostic stream.
TEST_F(KeyedDatabase, AnEnvironmentThatCannotOpenIsAStatusNotTheEnd) {
    orve_test::write_file(path("plain"), "not a directory");
    const std::string home = dir_ + "/plain/dbtmp/";
    write_tailor({"ORVE_DB_TMP=" + home, "ORVE_GENERAL_DATABASE=" + dir_ + "/generaldb"});
    drop_tailor();
    capture_trace();
    const std::string err = path("stderr"), log = path("serverlog");
    const int rc = orve_test::run_in_child([&] {
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (e < 0 || dup2(e, STDERR_FILENO) < 0) return 1;
        static int log_fd;
        log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        zqlog_set_writer(
            [](int, const char *text) { (void)!write(log_fd, text, std::strlen(text)); });
        for (int round = 0; round < 3; ++round) {
            vstring k = vs("k"), t = vs("");
            os_status_bits b;
            os_search_context ctx;
            if (os_search_database(general_database, &k, &t, &b, search_first, ctx) >= 0) return 2;
            if (add(general_database, "k", "v") >= 0) return 3;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0) << "the calls fail with their status; the caller goes on";
    const std::string text = "cannot make the database directory " + home +
                             " (ORVE_DB_TMP, tailor file " + tailor_ +
                             "): Not a directory; database lookups fail";
    EXPECT_EQ(orve_test::read_file(log), text);
    EXPECT_EQ(orve_test::read_file(err),
              std::string(program_invocation_short_name) + ": " + text + "\n");
    EXPECT_EQ(trace_text(), "");
}

} // namespace
