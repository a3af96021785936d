/* The lookups embedded in mapping templates, one table of templates over a fixture: a text
 * general database, a sequence file, the test library of user routines, nested mappings, the
 * averages cache and character values; the nesting limit and the routine result clamp. */
#include "config/datafiles.h"
#include "mapping_fixture.h"
#include "rewrite/caches.h"
#include "rewrite/rules.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

using orve_test::letters;

double half() { return 0.5; }

class MapLookups : public orve_test::MappingTest {
  protected:
    void SetUp() override {
        MappingTest::SetUp();
        struct passwd *pw = getpwuid(geteuid());
        user_ = pw != nullptr ? pw->pw_name : "";
        write_tailor({"ORVE_TABLE=" + dir_, "ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_MAPPING_FILE=" + path("mappings"),
                      "ORVE_GENERAL_DATA=" + path("general.txt"), "ORVE_USER_USERNAME=" + user_,
                      "TEST_SEQ=" + path("seq")});
        drop_tailor();
        mm_rewrite_random_hook = half;
    }
    void TearDown() override {
        mm_rewrite_random_hook = nullptr;
        mm_dispose_open_caches();
        release_tables();
        MappingTest::TearDown();
    }
    // Loads the mappings, then the general database (reading mappings resets the record).
    void load(const std::string &mappings) {
        ASSERT_TRUE(load_mappings(mappings)) << reply();
        rec().general_data_size = 8;
        rec().use_text_databases = MM_TEXT_GENERAL;
        rec().averages_cache_size = 10;
        rec().averages_cache_timeout = 60;
        orve_test::write_file(path("general.txt"), "flagkey $Y\nkey value\n");
        ASSERT_TRUE(mm_read_general_file()) << reply();
        mm_create_open_caches(&rec());
    }
    std::string user_;
};

const std::string LIB = ORVE_REWRITE_TEST_LIBRARY;

TEST_F(MapLookups, EachLookupOnItsEdgeCases) {
    load("OTHERY\n  *  $0-o$Y\n"
         "OTHERN\n  *  $N\n"
         "T\n"
         "  gen-flag   ${flagkey}\n"
         "  gen-value  ${key}$Y\n"
         "  gen-absent ${absent}$Y\n"
         "  expr-sum   $`1+2'$Y\n"
         "  expr-list  [$`(1,2)'$Y]\n"
         "  expr-bad   $`1+'$Y\n"
         "  nest-y     $|othery;x|$Y\n"
         "  nest-n     $|othern;x|$Y\n"
         "  nest-bare  $|othery|$Y\n"
         "  nest-semi  $|othery;a;b|$Y\n"
         "  seq-hex    $#TEST_SEQ|16|4#$Y\n"
         "  seq-mod    $#TEST_SEQ|10|0|100#$Y\n"
         "  seq-bad    $#TEST_SEQ|x#$Y\n"
         "  rand-100   $?100?$Y\n"
         "  rand-0     $?0?$Y\n"
         "  rand-bad   $?x?$Y\n"
         "  avg        [$%load,1%]$Y\n"
         "  avg-noname $%,1%$Y\n"
         "  char-smile $&263A&$Y\n"
         "  char-skip  $&zz,41&$Y\n"
         "  char-ab    $&41,42&$Y\n"
         "  user-ok    $[" + LIB + ",orve_test_route,a.example]$Y\n"
         "  user-empty $[" + LIB + ",orve_test_route,]$Y\n"
         "  user-none  $[" + LIB + ",no_such_symbol,x]$Y\n"
         "  user-false $[" + LIB + ",orve_test_refuse,x]$Y\n");
    orve_test::write_file(path("seq"), "         254");
    struct row {
        const char *input, *out;
        bool yes; // the template completed: Y set
    };
    const row rows[] = {
        {"gen-flag", "", true},
        {"gen-value", "value", true},
        {"gen-absent", "gen-absent", false},
        {"expr-sum", "3", true},
        {"expr-list", "[]", true},
        {"expr-bad", "expr-bad", false},
        {"nest-y", "x-o", true},
        {"nest-n", "nest-n", false},
        {"nest-bare", "nest-bare", false},
        {"nest-semi", "a;b-o", true},
        {"seq-hex", "00ff", true},
        {"seq-mod", "56", true},
        {"seq-bad", "seq-bad", false},
        {"rand-100", "", true},
        {"rand-0", "rand-0", false},
        {"rand-bad", "rand-bad", false},
        {"avg", "[]", true},
        {"avg-noname", "avg-noname", false},
        {"char-smile", "\xE2\x98\xBA", true},
        {"char-skip", "A", true},
        {"char-ab", "AB", true},
        {"user-ok", "user%a.example", true},
        {"user-empty", "user-empty", false},
        {"user-none", "user-none", false},
        {"user-false", "user-false", false},
    };
    if (user_.empty()) GTEST_SKIP() << "no user name for the sequence file check";
    for (const row &r : rows) {
        mm_char_set f{};
        EXPECT_EQ(apply("t", r.input, &f), r.out) << r.input;
        EXPECT_EQ(letters(f).find('Y') != std::string::npos, r.yes) << r.input << ": " << letters(f);
    }
    // The first "$Y" of the general value set the flag although nothing else was written.
    mm_char_set f{};
    apply("t", "gen-flag", &f);
    EXPECT_EQ(letters(f), "Y");
}

TEST_F(MapLookups, NestedResultsOnlySetFlagsAndSelfCallsStop) {
    load("RET\n  *  $$[" + LIB + ",orve_test_route,x.example]$Y\n"
         "OUTER\n  *  $|ret;q|$Y\n"
         "SELF\n  *  $|self;$0|$Y\n");
    mm_char_set f{};
    const std::string out = apply("outer", "in", &f);
    EXPECT_EQ(out.find("user%"), std::string::npos) << "the routine named by a result ran: " << out;
    EXPECT_NE(letters(f).find('['), std::string::npos) << letters(f);
    // A mapping that calls itself stops at the nesting limit and fails there; every level
    // above it fails in turn.
    f = mm_char_set{};
    EXPECT_EQ(apply("self", "loop", &f), "loop");
    EXPECT_EQ(letters(f).find('Y'), std::string::npos);
}

TEST_F(MapLookups, UserRoutineResultLengthIsClamped) {
    load("T\n  long  $[" + LIB + ",orve_test_overlong,x]$Y\n"
         "  neg   [$[" + LIB + ",orve_test_negative,x]]$Y\n");
    mm_char_set f{};
    EXPECT_EQ(apply("t", "long", &f), std::string(256, 'y'));
    EXPECT_EQ(apply("t", "neg", &f), "[]") << "a negative length reads as an empty result";
}

} // namespace
