// The tailor file: where it is found, how names resolve through it, the environment override
// and the three environment operations.
#include "support/cs_fixtures.h"
#include "core/lists.h"
#include "support/tailor_fixture.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "platform/zqlog.h"

#include <atomic>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using orve_test::str;

// Writes small tailor files and checks which file is chosen, how names resolve through its entries
// and how bad lines are refused. Most tests go from write_tailor to get, whose first lookup loads
// the file into the shared list os_tailor_options; later lookups use that list until it is dropped
// or swapped. The environment variables, default path and configuration root also belong to the
// whole process, so TearDown resets those set here. Home directories are taken from the password
// database, as the expected value for "~".
std::string home_of_process() {
    const passwd *pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

class Tailor : public orve_test::TailorTest {
  protected:
    void TearDown() override {
        unsetenv("CONFIGROOT");
        unsetenv("ORVE_CONFIG_FILE");
        unsetenv("ORVE_TEST_VAR");
        os_tailor_set_default_path(nullptr);
        getpath_configroot_set(nullptr);
        TailorTest::TearDown();
    }
    // Resolves through os_get_tailors and returns {result text, return value}.
    std::pair<std::string, int> get(const std::string &name) {
        vstring out;
        // The result text is filled in either way; the return value tells whether an entry of the
        // tailor file was used (1) or the text was made without one (0).
        int rc = os_get_tailors(name.c_str(), &out);
        return {str(out), rc};
    }
    // A member and not a local, so that the characters passed to os_tailor_set_default_path stay
    // alive until TearDown has replaced the path.
    std::string default_;
};

TEST_F(Tailor, ResolvesNamesThroughTheTable) {
    // This value makes LONG:rest run into the limit of 256: 254 characters are kept, the '/' makes
    // 255, and there is room for just the "r" of "rest".
    const std::string long_value(255, 'v');
    write_tailor({"ORVE_TABLE=/etc/orve", "ORVE_QUEUE=/var/q", "ORVE_Q=/p", "LONG=" + long_value,
                  "BS=c:\\dir\\", "DUP=/first", "DUP=/second", "  INDENTED=/i",
                  "INNER=/a b/c ", "[GROUP]", "IN_GROUP=/g"});
    // The rows fix these rules: case does not matter in names, the first of two equal names wins,
    // entries below a [GROUP] line are not found, and the ':' turns into '/' even when the name
    // before it is unknown. A queue name used alone gains a trailing '/', while ORVE_TABLE alone
    // does not.
    struct row {
        const char *name;
        std::string want;
        int rc;
    } rows[] = {
        {"ORVE_TABLE:charsets.txt", "/etc/orve/charsets.txt", 1},
        {"ORVE_TABLE:", "/etc/orve", 1},
        {"ORVE_TABLE", "/etc/orve", 1},
        {"orve_table:x", "/etc/orve/x", 1},
        {"ORVE_QUEUE", "/var/q/", 1},
        {"orve_queue", "/var/q/", 1},
        {"ORVE_QUEUE:x", "/var/q/x", 1},
        {"ORVE_Q", "/p/", 1}, // a prefix of ORVE_QUEUE is a directory name too
        {"NOSUCH:a/b", "NOSUCH/a/b", 0},
        {"plain/file.txt", "plain/file.txt", 0},
        {"BS", "c:\\dir\\", 1},
        {"DUP", "/first", 1},
        // Indentation is not part of the name; blanks inside or at the end of a value stay.
        {"INDENTED", "/i", 1},
        {"INNER", "/a b/c ", 1},
        {"IN_GROUP", "IN_GROUP", 0},
        // 255 characters lose the last one to the '/', and the whole is cut at 256.
        {"LONG:rest", long_value.substr(0, 254) + "/r", 1},
    };
    for (const row &r : rows) {
        auto [text, rc] = get(r.name);
        EXPECT_EQ(text, r.want) << r.name;
        EXPECT_EQ(rc, r.rc) << r.name;
    }
}

TEST_F(Tailor, TildeBecomesTheHomeDirectory) {
    write_tailor({"MAILDIR=~/mail"});
    const std::string home = home_of_process();
    ASSERT_FALSE(home.empty());
    // No entry is involved here, so the code is 0 although the text changed. In the next check the
    // '~' comes out of the value of MAILDIR, which shows that expansion is also applied to what
    // the table supplies.
    EXPECT_EQ(get("~/x/y"), std::make_pair(home + "/x/y", 0));
    EXPECT_EQ(get("MAILDIR:in"), std::make_pair(home + "/mail/in", 1));
}

TEST_F(Tailor, NameAndResultMayBeTheSameString) {
    write_tailor({"ORVE_TABLE=/etc/orve"});
    vstring v;
    orve::cs_sets(&v, "ORVE_TABLE:a.txt");
    // With one string as both input and output, the name must be fully used before the result
    // overwrites it.
    EXPECT_EQ(os_get_tailor(&v, &v), 1);
    EXPECT_EQ(str(v), "/etc/orve/a.txt");
}

TEST_F(Tailor, EnsureDirectoryPathAndTheDirectoryNames) {
    struct row {
        std::string in, out;
    } rows[] = {{"", "/"},
                {"a", "a/"},
                {"a/", "a/"},
                {std::string(254, 'x'), std::string(254, 'x') + "/"},
                {std::string(255, 'x'), std::string(254, 'x') + "/"},
                {std::string(256, 'x'), std::string(255, 'x') + "/"}};
    // Up to 254 characters the '/' is appended, so 254 become 255. From 255 on it replaces the
    // last character, so 255 stay 255 and 256 stay 256. A text that already ends in '/' is left as
    // it is.
    for (const row &r : rows) {
        vstring v;
        orve::cs_set(&v, r.in.data(), static_cast<int32_t>(r.in.size()));
        ensure_directory_path(&v);
        EXPECT_EQ(str(v), r.out) << r.in.size();
    }
    // A directory name is any non-empty beginning of ORVE_QUEUE, in either case, so even "O"
    // counts. ORVE_QUEUES is longer than that name and ORVE_TABLE departs from it, so both fail.
    for (const char *yes : {"ORVE_QUEUE", "orve_queue", "ORVE_", "O"}) {
        vstring v;
        orve::cs_sets(&v, yes);
        EXPECT_TRUE(is_directory_path(&v)) << yes;
    }
    for (const char *no : {"ORVE_QUEUES", "ORVE_TABLE", ""}) {
        vstring v;
        orve::cs_sets(&v, no);
        EXPECT_FALSE(is_directory_path(&v)) << no;
    }
}

TEST_F(Tailor, ResolveTakesTheEnvironmentFirstUnlessToldOrPrivileged) {
    write_tailor({"ORVE_TABLE=/etc/orve", "ORVE_CONFIG_FILE=/etc/orve/orve.cnf"});
    // The variable holds a name that itself needs the table: ORVE_TABLE:test.cnf has to come out
    // as /etc/orve/test.cnf, so the value is resolved again and not returned as it stands.
    setenv("ORVE_CONFIG_FILE", "ORVE_TABLE:test.cnf", 1);
    vstring name, out;
    orve::cs_sets(&name, "ORVE_CONFIG_FILE");
    resolve(&out, &name, false, false);
    EXPECT_EQ(str(out), "/etc/orve/test.cnf");
    // With true as the third argument the variable is passed over, although it is still set, and
    // the entry in the tailor file decides.
    resolve(&out, &name, true, false);
    EXPECT_EQ(str(out), "/etc/orve/orve.cnf");
    os_environment.process_privileges = 1;
    EXPECT_FALSE(os_environment_trusted());
    resolve(&out, &name, false, false);
    EXPECT_EQ(str(out), "/etc/orve/orve.cnf") << "a privileged process ignores the variable";
}

TEST_F(Tailor, ResolveTracesBothNames) {
    write_tailor({"ORVE_TABLE=/etc/orve"});
    capture_trace();
    vstring name, out;
    orve::cs_sets(&name, "ORVE_TABLE:x");
    resolve(&out, &name, true, true);
    const std::string t = trace_text();
    // The search starts at the colon, so that whatever the trace puts before it on the line does
    // not matter.
    EXPECT_NE(t.find(": Translating the filename \"ORVE_TABLE:x\"\n"), std::string::npos) << t;
    EXPECT_NE(t.find(": Translated filename is \"/etc/orve/x\"\n"), std::string::npos) << t;
}

TEST_F(Tailor, WhereTheTailorFileIsFound) {
    vstring p;
    // ORVE_TAILOR (the fixture sets it) wins.
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), tailor_);
    // Empty ORVE_TAILOR: CONFIGROOT, with a '/' added.
    setenv("ORVE_TAILOR", "", 1);
    setenv("CONFIGROOT", dir_.c_str(), 1);
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), dir_ + "/orve_tailor");
    setenv("CONFIGROOT", (dir_ + "/").c_str(), 1);
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), dir_ + "/orve_tailor");
    // CONFIGROOT set but empty: the fixed default, not the configuration root.
    getpath_configroot_set("/configured/root");
    default_ = path("default_tailor");
    os_tailor_set_default_path(default_.c_str());
    setenv("CONFIGROOT", "", 1);
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), path("default_tailor"));
    // No CONFIGROOT: the configuration root.
    unsetenv("CONFIGROOT");
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), "/configured/root/orve_tailor");
    // An empty root counts as none, which leaves the default path as the last resort.
    getpath_configroot_set("");
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), path("default_tailor"));
}

TEST_F(Tailor, PrivilegedProcessIgnoresTailorPathVariables) {
    getpath_configroot_set("");
    default_ = path("default_tailor");
    os_tailor_set_default_path(default_.c_str());
    setenv("CONFIGROOT", "/elsewhere", 1);
    // The fixture has set ORVE_TAILOR and CONFIGROOT is set above, yet neither may be used now. As
    // the root is empty too, the search ends at the default path.
    os_environment.process_privileges = 1;
    vstring p;
    os_tailor_file_name(&p);
    EXPECT_EQ(str(p), path("default_tailor"));
}

TEST_F(Tailor, EmptyTailorVariableFallsBackAndLoads) {
    write_tailor({"ORVE_TABLE=/from/configroot"});
    setenv("ORVE_TAILOR", "", 1);
    setenv("CONFIGROOT", dir_.c_str(), 1);
    EXPECT_EQ(get("ORVE_TABLE:a"), std::make_pair(std::string("/from/configroot/a"), 1));
    // The lookup above has loaded the first file. Without the drop, the next one would answer from
    // that list, whatever the variables say.
    drop_tailor();
    orve_test::write_file(path("default_tailor"), "ORVE_TABLE=/from/default\n");
    default_ = path("default_tailor");
    os_tailor_set_default_path(default_.c_str());
    setenv("CONFIGROOT", "", 1);
    EXPECT_EQ(get("ORVE_TABLE:a"), std::make_pair(std::string("/from/default/a"), 1));
}

TEST_F(Tailor, MissingFileIsRetriedOnTheNextResolution) {
    setenv("ORVE_TAILOR", path("later_tailor").c_str(), 1);
    // With no file the name resolves as if the table were empty, and no list is stored. That is
    // why the second lookup finds the new file without a call to drop_tailor.
    EXPECT_EQ(get("ORVE_TABLE:a"), std::make_pair(std::string("ORVE_TABLE/a"), 0));
    EXPECT_EQ(os_tailor_options, nullptr);
    orve_test::write_file(path("later_tailor"), "ORVE_TABLE=/t\n");
    EXPECT_EQ(get("ORVE_TABLE:a"), std::make_pair(std::string("/t/a"), 1));
}

// This lives outside the test because the writer receives just a number and a text, with no
// pointer through which it could reach a local.
std::string logged;
void record_zqlog(int, const char *text) {
    // Appending joins a message that arrives in pieces, and a message sent twice would show up as
    // a mismatch.
    logged += text;
}

// A line the reader refuses is fatal; the text (to the server log and in the fatal error) names
// the file the line is in, its line number, the reason and the line.
TEST_F(Tailor, UnreadableTailorSyntaxIsFatal) {
    const std::string include = path("included");
    // The fault is on the third line of the included file. Comment lines count, and the number
    // expected is the one within that file, not within the file that includes it.
    orve_test::write_file(include, "! included\nORVE_LOG=/l\n=no name\n");
    const std::string include2 = path("included_with_a_blank");
    orve_test::write_file(include2, "ORVE_LOG= /l\n");
    // A 120-character line: the text quotes its first 100 characters.
    const std::string long_line = std::string(81, 'N') + "=" + std::string(38, 'v');
    const struct {
        std::vector<std::string> lines;
        std::string where;
    } cases[] = {
        {{"ORVE_TABLE=/etc/orve", "this line has no equals sign"},
         tailor_ + ", line 2: no \"=\" in \"this line has no equals sign\""},
        {{"! comment", "", "<" + include}, include + ", line 3: no name before \"=\" in \"=no name\""},
        {{long_line}, tailor_ + ", line 1: a name longer than 80 characters in \"" +
                          long_line.substr(0, 100) + "...\""},
        // Blanks next to "=" would put a blank at the start of the path or the end of the name.
        {{"ORVE_TABLE=/etc/orve", "ORVE_QUEUE = /srv/mta/queue/"},
         tailor_ + ", line 2: a blank next to \"=\" in \"ORVE_QUEUE = /srv/mta/queue/\""},
        {{"ORVE_QUEUE=\t/srv/mta/queue/"},
         tailor_ + ", line 1: a blank next to \"=\" in \"ORVE_QUEUE=\t/srv/mta/queue/\""},
        {{"ORVE_QUEUE =/srv/mta/queue/"},
         tailor_ + ", line 1: a blank next to \"=\" in \"ORVE_QUEUE =/srv/mta/queue/\""},
        {{"ORVE QUEUE=/srv/mta/queue/"},
         tailor_ + ", line 1: a blank in the name in \"ORVE QUEUE=/srv/mta/queue/\""},
        {{"! comment", "<" + include2}, include2 + ", line 1: a blank next to \"=\" in \"ORVE_LOG= /l\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        write_tailor(c.lines);
        logged.clear();
        // The previous writer is put back after the catch block, so the fatal error expected in
        // each case does not skip that step.
        zqlog_writer old = zqlog_set_writer(record_zqlog);
        vstring out;
        std::string raised;
        try {
            os_get_tailors("ORVE_TABLE", &out);
        } catch (const orve::fatal_error &e) {
            raised = e.text;
        }
        zqlog_set_writer(old);
        const std::string text = "Fatal error reading tailor options: tailor file " + c.where;
        EXPECT_EQ(logged, text);
        EXPECT_EQ(raised, text);
        // A refused file leaves no partial list, even when good lines came before the bad one. It
        // also means that the next case has to load its own file.
        EXPECT_EQ(os_tailor_options, nullptr);
    }
}

TEST_F(Tailor, ReferencesFindTheEntriesReadBeforeThem) {
    // While the file loads, a reference sees the entries above it; one to a later or missing
    // entry takes its default, and one in the first entry starts no second load.
    write_tailor({"FIRST=&/LATER:early/x", "HID_ROOT=/r", "ORVE_TABLE=&/HID_ROOT//table",
                  "X=&/ORVE_TABLE:none//d", "Y=&/NOSUCH:dflt/y", "Z=&/LATER:early/z",
                  "LATER=/late"});
    // A reference is written as &/NAME:default/ and the rest of the line follows the closing
    // slash. FIRST gives "early" + "x", as LATER has not been read yet, while ORVE_TABLE gives
    // "/r" + "/table". Values are fixed while loading: Z keeps "earlyz" although LATER itself
    // resolves to "/late" afterwards.
    struct row {
        const char *name;
        const char *want;
    } rows[] = {
        {"FIRST", "earlyx"},   {"ORVE_TABLE", "/r/table"}, {"X", "/r/table/d"},
        {"Y", "dflty"},        {"Z", "earlyz"},            {"LATER", "/late"},
        {"ORVE_TABLE:t", "/r/table/t"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(get(r.name), std::make_pair(std::string(r.want), 1)) << r.name;
}

TEST_F(Tailor, ContinuationIsOffInTheTailorFile) {
    // If the backslash joined the lines, "B=y" would become part of the value of A and no entry B
    // would exist.
    write_tailor({"A=x\\", "B=y"});
    EXPECT_EQ(get("A"), std::make_pair(std::string("x\\"), 1));
    EXPECT_EQ(get("B"), std::make_pair(std::string("y"), 1));
}

TEST_F(Tailor, ThreadsLoadingAtOnceShareOneList) {
    // A threaded caller installs mutex hooks: without them the library is single-threaded and
    // the shared free lists that the readers use are not guarded.
    orve_test::install_pthread_hooks();
    init_lookaside_caches();
    write_tailor({"ORVE_TABLE=/etc/orve"});
    std::vector<std::thread> threads;
    // The flags are int because each thread writes its own element without a lock. A vector of
    // bool packs its flags into shared words, so such writes would collide.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ok, i] {
            vstring out;
            ok[i] = os_get_tailors("ORVE_TABLE:x", &out) == 1 && str(out) == "/etc/orve/x";
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << i;
    // The file has a single entry, so a second node would mean that the lists of two loading
    // threads had been chained together. The null check must stop the test first, since the next
    // line follows the pointer.
    ASSERT_NE(os_tailor_options, nullptr);
    EXPECT_EQ(os_tailor_options->link, nullptr) << "exactly one entry: one list won";
    orve_test::remove_mutex_hooks();
}

TEST_F(Tailor, TailorOptionsSetSwapsTheList) {
    write_tailor({"ORVE_TABLE=/etc/orve"});
    // This lookup loads the list from the file, so that there is an old list to hand back when the
    // swap is made.
    EXPECT_EQ(get("ORVE_TABLE").second, 1);
    option *mine = nullptr;
    {
        FILE *f = fopen(path("mine").c_str(), "w+");
        fputs("ORVE_TABLE=/mine\n", f);
        // The stream was just written to, so it has to be repositioned before it may be read; this
        // also sends the reader back to the first line.
        rewind(f);
        ASSERT_TRUE(read_options(f, &mine, 64));
        fclose(f);
    }
    // The swap returns the previous list, and the caller then owns it and must dispose of it. The
    // new list is in use from now on, so it must not be freed here.
    option *old = os_tailor_options_set(mine);
    EXPECT_EQ(get("ORVE_TABLE"), std::make_pair(std::string("/mine"), 1));
    dispose_options(&old);
}

TEST_F(Tailor, EnvironmentOperations) {
    vstring name, value, got;
    orve::cs_sets(&name, "ORVE_TEST_VAR");
    // A variable that was never set gives 0, unlike the deleted one further down, which gives 1
    // with a length of 0.
    EXPECT_EQ(os_get_env(&name, &got), 0);
    orve::cs_sets(&value, "hello");
    os_set_env(&name, &value);
    ASSERT_NE(getenv("ORVE_TEST_VAR"), nullptr);
    EXPECT_STREQ(getenv("ORVE_TEST_VAR"), "hello");
    EXPECT_EQ(os_get_env(&name, &got), 1);
    EXPECT_EQ(str(got), "hello");
    os_del_env(&name);
    ASSERT_NE(getenv("ORVE_TEST_VAR"), nullptr) << "deleting leaves the variable set, empty";
    EXPECT_EQ(os_get_env(&name, &got), 1);
    EXPECT_EQ(got.length, 0);
    // The '~' is put in with setenv directly, so the expansion seen below happens when os_get_env
    // reads the variable.
    setenv("ORVE_TEST_VAR", "~/dir", 1);
    EXPECT_EQ(os_get_env(&name, &got), 1);
    EXPECT_EQ(str(got), home_of_process() + "/dir");
    const std::string longer(300, 'z');
    setenv("ORVE_TEST_VAR", longer.c_str(), 1);
    EXPECT_EQ(os_get_env(&name, &got), 1);
    // Of the 300 characters, the first 256 fit into the result; the call still returns 1, so the
    // cut is not reported.
    EXPECT_EQ(got.length, 256);
}

TEST_F(Tailor, EnvironmentChangesAndReadsFromManyThreads) {
    // Writers add new variables (so the environment grows and moves) while readers look up
    // one that is set throughout; every read must see its value whole. In a child, so that
    // the hundreds of variables stay out of this process.
    const int rc = orve_test::run_in_child([] {
        vstring steady, steady_value;
        orve::cs_sets(&steady, "ORVE_TEST_STEADY");
        orve::cs_sets(&steady_value, "always-the-same-value");
        // Set before any thread starts, so a reader that misses it has met a real failure and not
        // a late start.
        os_set_env(&steady, &steady_value);
        constexpr int WRITERS = 2, READERS = 4, VARIABLES = 300;
        // Atomic, because several readers may count a failure at the same moment. It is compared
        // with zero only after the threads have been joined.
        std::atomic<int> bad{0};
        std::vector<std::thread> pool;
        for (int w = 0; w < WRITERS; ++w)
            pool.emplace_back([w] {
                for (int i = 0; i < VARIABLES; ++i) {
                    vstring n, v;
                    // The writer number is part of the name, so the two writers never set the same
                    // variable and all 600 must exist at the end.
                    orve::cs_sets(&n, ("ORVE_TEST_W" + std::to_string(w) + "_" +
                                       std::to_string(i)).c_str());
                    orve::cs_sets(&v, std::to_string(i).c_str());
                    os_set_env(&n, &v);
                }
            });
        for (int r = 0; r < READERS; ++r)
            pool.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    vstring got;
                    if (os_get_env(&steady, &got) != 1 || str(got) != "always-the-same-value")
                        ++bad;
                }
            });
        for (auto &t : pool) t.join();
        if (bad.load() != 0) return 1;
        // With the writers finished, each variable is looked up again, so that one lost while the
        // environment was growing is noticed: ORVE_TEST_W1_42 must hold "42". The exit code 2
        // tells this apart from the 1 for a bad read during the run.
        for (int w = 0; w < WRITERS; ++w)
            for (int i = 0; i < VARIABLES; ++i) {
                vstring n, got;
                orve::cs_sets(&n, ("ORVE_TEST_W" + std::to_string(w) + "_" + std::to_string(i))
                                      .c_str());
                if (os_get_env(&n, &got) != 1 || str(got) != std::to_string(i)) return 2;
            }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
