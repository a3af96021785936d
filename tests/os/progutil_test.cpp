// Argument lookups over a program's vector, identification text, conversions, the serialised
// setlocale and the removal of the database environment's region files.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "core/numbers.h"
#include "os/database.h"
#include "os/progutil.h"
#include "platform/p_thread.h"

#include <atomic>
#include <clocale>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using orve_test::str;
using orve_test::vs;

// Keeps the strings and the pointer vector alive for a whole test, because the vector given to
// os_set_program_arguments points into the strings. TearDown replaces it with an empty one before
// the members are destroyed.
class ProgramArguments : public ::testing::Test {
  protected:
    void set(std::vector<std::string> args) {
        args_ = std::move(args);
        ptrs_.clear();
        // The pointers are taken only after the move: a short string may hold its characters
        // inside the object, so addresses taken from the parameter would dangle.
        for (auto &a : args_) ptrs_.push_back(a.data());
        // A null ends the vector as in argv, and the count passed on leaves it out.
        ptrs_.push_back(nullptr);
        os_set_program_arguments(static_cast<int>(args_.size()), ptrs_.data());
    }
    void TearDown() override { os_set_program_arguments(0, nullptr); }
    std::vector<std::string> args_;
    std::vector<char *> ptrs_;
};

TEST_F(ProgramArguments, ParametersAndTheOptionsThatQualifyThem) {
    set({"prog", "-x=1", "file1", "-y", "file2"});
    vstring v = vs("unchanged"), p;
    // Parameters are numbered from 1 and skip the program name and everything that starts with
    // '-', so "file2" is 2 although it stands at index 4.
    EXPECT_EQ(os_find_param(2, &v), 1);
    EXPECT_EQ(str(v), "file2");
    EXPECT_EQ(os_find_param(1, &v), 1);
    EXPECT_EQ(str(v), "file1");
    EXPECT_EQ(os_find_param(3, &v), 0);

    // An option qualifies the parameter that follows it: "-x=1" belongs to 1 and "-y" to 2. Number
    // 0 accepts the option anywhere, case is ignored, and an option without '=' is found but
    // leaves the value as it was.
    struct row {
        int param;
        const char *prompt;
        int result;
        const char *value;
    } rows[] = {
        {1, "-x", 1, "1"},         {2, "-y", 1, "unchanged"}, {1, "-y", 0, "unchanged"},
        {0, "-y", 1, "unchanged"}, {0, "-X", 1, "1"},         {2, "-x", 0, "unchanged"},
        {3, "-z", 0, "unchanged"},
    };
    for (const auto &r : rows) {
        v = vs("unchanged");
        p = vs(r.prompt);
        EXPECT_EQ(os_find_param_opt(r.param, &v, &p), r.result) << r.param << r.prompt;
        EXPECT_EQ(str(v), r.value) << r.param << r.prompt;
    }
}

TEST_F(ProgramArguments, ArgumentsByPositionAndByPrompt) {
    set({"prog", "-verbose", "-out=result.txt", "plain"});
    vstring a = vs("x"), prompt = vs("");
    // With an empty prompt the number is a plain index into the vector, so 0 is the program name.
    EXPECT_EQ(os_get_arg(&a, &prompt, 3), 1);
    EXPECT_EQ(str(a), "plain");
    EXPECT_EQ(os_get_arg(&a, &prompt, 0), 1);
    EXPECT_EQ(str(a), "prog");
    a = vs("x");
    // An index past the end empties the result, while a prompt that is not found leaves it alone.
    EXPECT_EQ(os_get_arg(&a, &prompt, 4), 0);
    EXPECT_EQ(a.length, 0);

    a = vs("kept");
    prompt = vs("-VERBOSE");
    EXPECT_EQ(os_get_arg(&a, &prompt, 0), 1);
    EXPECT_EQ(str(a), "kept");
    prompt = vs("-out");
    EXPECT_EQ(os_get_arg(&a, &prompt, 0), 1);
    EXPECT_EQ(str(a), "result.txt");
    // "-verb" occurs in "-verbose" but neither ends there nor is followed by '='.
    a = vs("kept");
    prompt = vs("-verb");
    EXPECT_EQ(os_get_arg(&a, &prompt, 0), 0);
    EXPECT_EQ(str(a), "kept");
}

TEST(SmallUtilities, ConversionsAndIdentification) {
    EXPECT_EQ(os_charconv('z'), 35);
    EXPECT_EQ(os_charconv('Z'), 35);
    EXPECT_EQ(os_charconv('a'), 10);
    EXPECT_EQ(os_charconv('7'), 7);
    EXPECT_EQ(os_charconv('-'), -1000);
    // Where char is signed this value is negative, so it must be rejected like any other
    // non-alphanumeric.
    EXPECT_EQ(os_charconv('\xe9'), -1000);
    // The shift count is taken modulo 32: 33 shifts by 1 and 32 by 0. A plain C++ shift by 32 or
    // more would be undefined.
    EXPECT_EQ(rshift(0x80000000u, 33), 0x40000000u);
    EXPECT_EQ(rshift(0x80000000u, 32), 0x80000000u);
    // The full product is 0x100010000, of which the low 32 bits remain.
    EXPECT_EQ(umul(0x10000u, 0x10001u), 0x10000u);
    EXPECT_EQ(udiv(0xFFFFFFFFu, 16), 0x0FFFFFFFu);
    EXPECT_EQ(umod(0xFFFFFFFFu, 16), 15u);
    char buf[6] = "abcde";
    // Source and target overlap. A simple forward copy would read the 'a' it had just written and
    // give "ababa".
    EXPECT_EQ(move_data(3, buf, buf + 2), 0);
    EXPECT_STREQ(buf, "ababc");
    vstring v = vs("same");
    EXPECT_TRUE(vbstreqs(&v, "same"));
    EXPECT_FALSE(vbstreqs(&v, "Same"));

    vstring me;
    os_my_process(&me);
    vstring want;
    want.length = 0;
    catinteger(&want, static_cast<int32_t>(getpid()), 16, 0);
    catchar(&want, '.');
    catinteger(&want, p_thread_self_id_np(), 16, 0);
    EXPECT_EQ(str(me), str(want));
    // The form itself, for the example of the documentation: 255 and 10.
    want.length = 0;
    catinteger(&want, 255, 16, 0);
    catchar(&want, '.');
    catinteger(&want, 10, 16, 0);
    EXPECT_EQ(str(want), "0ff.0a");
}

std::atomic<int> locale_locks{0}, locale_unlocks{0};

TEST(SmallUtilities, SetlocaleGoesThroughTheLocaleMutex) {
    os_set_locale_mutex_routines([] { ++locale_locks; }, [] { ++locale_unlocks; });
    const char *r = setlocale(LC_ALL, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "C");
    EXPECT_STREQ(setlocale(LC_NUMERIC, "C"), "C");
    EXPECT_EQ(setlocale(LC_ALL, "no-such-locale"), nullptr);
    // The query and the failing call count too, so the mutex must be released on every one of
    // these paths.
    EXPECT_EQ(locale_locks.load(), 3);
    EXPECT_EQ(locale_unlocks.load(), 3);
    os_set_locale_mutex_routines(nullptr, nullptr);
    // With the default routines and real hooks, threads call it at once without trouble.
    orve_test::install_pthread_hooks();
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([] {
            for (int n = 0; n < 200; ++n) setlocale(LC_CTYPE, "C");
        });
    for (auto &t : ts) t.join();
    // The hooks go only after the join, while no thread can still be inside them.
    orve_test::remove_mutex_hooks();
}

class RegionFiles : public orve_test::TailorTest {};

TEST_F(RegionFiles, OnlyTheEnvironmentsRegionFilesAreRemoved) {
    // A directory name with pattern characters, written without its final '/'.
    const std::string env = dir_ + "/db[tmp]*";
    // Used unescaped as a pattern, this name would not match itself, since "[tmp]" stands for a
    // single letter.
    ASSERT_EQ(mkdir(env.c_str(), 0700), 0);
    write_tailor({"ORVE_DB_TMP=" + env});
    drop_tailor();
    for (const char *f : {"__db.001", "__db.abc", "__db.1234", "keep.txt"})
        orve_test::write_file(env + "/" + f, "x");
    // This is what the directory name and "__db.002" give when joined without a '/', so a missing
    // separator would delete it.
    orve_test::write_file(dir_ + "/db[tmp]*__db.002", "sibling");
    EXPECT_EQ(os_remove_tmp_share_file(), 0);
    auto there = [](const std::string &p) { return access(p.c_str(), F_OK) == 0; };
    EXPECT_FALSE(there(env + "/__db.001"));
    EXPECT_FALSE(there(env + "/__db.abc"));
    // Only names with exactly three characters after "__db." go; this one has four.
    EXPECT_TRUE(there(env + "/__db.1234"));
    EXPECT_TRUE(there(env + "/keep.txt"));
    EXPECT_TRUE(there(dir_ + "/db[tmp]*__db.002"));
}

TEST_F(RegionFiles, ARealEnvironmentLeavesRegionFilesThatGo) {
    write_tailor({"ORVE_DB_TMP=" + dir_ + "/dbtmp/", "ORVE_PIPE_DATABASE=" + dir_ + "/pipe"});
    drop_tailor();
    vstring k = vs("k"), v = vs("v");
    ASSERT_EQ(os_make_database_entry(pipe_database, &k, &v, true, 0, false, 0), 1);
    // Closing the environment leaves its region files on disk, which gives the removal something
    // real to delete.
    os_misc_db_appexit();
    EXPECT_EQ(access((dir_ + "/dbtmp/__db.001").c_str(), F_OK), 0);
    EXPECT_EQ(os_remove_tmp_share_file(), 0);
    EXPECT_NE(access((dir_ + "/dbtmp/__db.001").c_str(), F_OK), 0);
    // The database itself is untouched and opens in a new environment.
    vstring t = vs("");
    os_status_bits b;
    os_search_context ctx;
    EXPECT_EQ(os_search_database(pipe_database, &k, &t, &b, search_first, ctx), 1);
    os_misc_db_appexit();
}

} // namespace
