// The function table and the parse-time check: capabilities, bounds, capabilities needed before
// use, mapping tables called as functions; the handle's record of the capabilities.
#include "sieve_fixture.h"

#include "core/vstring.h"

#include <cctype>

namespace {

using orve_test::SieveTest;

// Each row is compiled on its own. The failure text is matched as a prefix of the reason, so
// whatever follows it goes unchecked.
struct check_case {
    const char *script;
    const char *failure; // nullptr: compiles
};

// Adds nothing to SieveTest. It gives these tests a suite name of their own.
class FunctionTest : public SieveTest {};

// Nothing is run here: the failures must come from compile itself. Rows come in pairs where they
// can, one refused and one accepted with the missing require added.
TEST_F(FunctionTest, CompileChecksOneTable) {
    const check_case cases[] = {
        // Capabilities compare exactly; function names compare without regard to case.
        {"require \"Fileinto\";", "Unknown function required: Fileinto"},
        {"require \"fileinto\"; FILEINTO \"box\";", nullptr},
        {"require \"date\";", "Unknown function required: date"},
        {"require \"editheader\";", "Unknown function required: editheader"},
        {"require \"enotify\";", "Unknown function required: enotify"},
        {"require [\"envelope\", \"comparator-i;ascii-numeric\"]; envelope \"from\" \"a\";", nullptr},
        {"fileinto \"box\";", "Fileinto not listed in require clause prior to use"},
        {"envelope \"from\" \"a\";", "Envelope not listed in require clause prior to use"},
        {"reject \"no\";", "Reject not listed in require clause prior to use"},
        {"vacation \"away\";", "Vacation not listed in require clause prior to use"},
        {"set \"a\" \"b\";", "Variables not listed in require clause prior to use"},
        // A flag action needs imap4flags, then variables.
        {"setflag \"f\" \"\\\\Seen\";", "Imap4flags not listed in require clause prior to use of flag action"},
        {"require \"imap4flags\"; setflag \"f\" \"\\\\Seen\";", "Variables not listed in require clause prior to use"},
        {"require [\"imap4flags\", \"variables\"]; setflag \"f\" \"\\\\Seen\";", nullptr},
        // Bounds count tags as arguments.
        {"discard 1;", "Excessive arguments in call to function: discard"},
        {"translate \"a\" \"b\";", "Insufficient arguments in call to function: translate"},
        {"require \"fileinto\"; fileinto :copy \"box\";", nullptr},
        // redirect takes the tag "copy" before its address.
        {"require \"copy\"; redirect :copy \"a@b\";", nullptr},
        {"redirect :copy \"a@b\" \"c\";", "Excessive arguments in call to function: redirect"},
    };
    for (const check_case &c : cases) {
        const bool ok = compile(c.script);
        if (c.failure == nullptr) {
            EXPECT_TRUE(ok) << c.script << ": " << reason();
        } else {
            EXPECT_FALSE(ok) << c.script;
            // Cutting the reason to the length of the expected text makes this a prefix test. A
            // shorter reason stays whole and fails the comparison.
            EXPECT_EQ(reason().substr(0, std::strlen(c.failure)), c.failure) << c.script;
        }
    }
}

// A capability that is switched off must look exactly like one that was never built: the same
// "Unknown function required" text as for "date" above.
TEST_F(FunctionTest, ConfigurationTurnsVariablesAndRegexOff) {
    rec_->max_variables = 0;
    rec_->enable_regex = 0;
    EXPECT_FALSE(compile("require \"variables\";"));
    EXPECT_EQ(reason().substr(0, 36), "Unknown function required: variables");
    EXPECT_FALSE(compile("require \"regex\";"));
    EXPECT_EQ(reason().substr(0, 32), "Unknown function required: regex");
    // The same record is changed back, which shows that the settings take effect on the next
    // compile.
    rec_->max_variables = 1;
    rec_->enable_regex = 1;
    EXPECT_TRUE(compile("require [\"variables\", \"regex\"]; keep;")) << reason();
}

// The masks are compared for equality, not tested for one bit. After "copy" has left 1 << 18, the
// next row must read exactly 1 << 10, so nothing may carry over from the script before.
// "addheader" and the comparator are accepted but record no bit.
TEST_F(FunctionTest, CapabilityBitsReachTheHandlesRecord) {
    struct bits_case {
        const char *capability;
        uint32_t bits;
    } cases[] = {{"copy", 1u << 18},       {"imap4flags", 1u << 10}, {"vacation", 1u << 2},
                 {"notify", 1u << 22},     {"monitor", 1u << 7},     {"mime", 1u << 21},
                 {"addheader", 0},         {"comparator-i;utf8", 0}, {"regex", 1u << 20}};
    for (const bits_case &c : cases) {
        // ASSERT rather than EXPECT, because after a failed compile the record read below would
        // say nothing about this row.
        ASSERT_TRUE(compile(std::string("require \"") + c.capability + "\"; keep;")) << reason();
        EXPECT_EQ(quick_->required, c.bits) << c.capability;
        EXPECT_EQ(quick_->econtext->cache->required, c.bits) << c.capability;
    }
    // Without a handle a require has nothing to record into.
    vstring name = orve_test::vs("copy"), why{};
    int32_t ref = 0;
    // SY_CHECK_REQUIRE takes the place of the argument count and turns the call into a check of a
    // require name.
    EXPECT_FALSE(mm_check_function(nullptr, &name, SY_CHECK_REQUIRE, &ref, &why));
    EXPECT_EQ(orve_test::str(why), "Context is not initialized for require check copy");
}

// Ties the code of a function to its row: row 0 has MM_SIEVE_FIRST_CODE itself, row 5 has that
// plus 5. Moving a row therefore changes codes.
TEST_F(FunctionTest, EveryFunctionIsFoundInAnyCase) {
    for (int32_t row = 0; row < MM_SIEVE_FUNCTIONS; ++row) {
        std::string name = mm_standard_functions[row].name;
        if (row > 0) {
            // Strictly ascending names rule out duplicates as well as a wrong order.
            EXPECT_LT(std::string(mm_standard_functions[row - 1].name), name);
        }
        // toupper is undefined for negative values, hence the step through unsigned char.
        for (char &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        vstring n = orve_test::vs(name), why{};
        int32_t ref = 0;
        // The result is not looked at, only the code left in ref. Passing the row's own minimum
        // keeps the argument count within bounds.
        mm_check_function(nullptr, &n, mm_standard_functions[row].minargs, &ref, &why);
        EXPECT_EQ(ref, MM_SIEVE_FIRST_CODE + row) << name;
    }
    // Pins the end of the table, so that the row count and the contents must change together.
    EXPECT_EQ(std::string(mm_standard_functions[MM_SIEVE_FUNCTIONS - 1].name), "virustest");
    // Other names go on to the engine: its own functions, then (without a context) a refusal.
    vstring n = orve_test::vs("length"), why{};
    int32_t ref = 0;
    EXPECT_TRUE(mm_check_function(nullptr, &n, 1, &ref, &why));
    EXPECT_EQ(ref, SY_FIRST_STANDARD + 17);
    n = orve_test::vs("nosuch");
    EXPECT_FALSE(mm_check_function(nullptr, &n, 0, &ref, &why));
    EXPECT_EQ(orve_test::str(why), "Unknown function/variable found: nosuch");
}

// A table named FILTER_L is called as L and takes one to three arguments. The lookup in lower case
// finds the table written in upper case.
TEST_F(FunctionTest, MappingTablesCallableAsFunctions) {
    load_mappings("FILTER_L\n  a  b\n  x*  $0-$1$Y\n");
    vstring l = orve_test::vs("filter_l");
    const int32_t handle = mm_find_mapping(&l, false);
    // The codes expected below are computed from this handle, so the test stops here without one.
    ASSERT_GE(handle, 1);
    struct bound_case {
        int32_t args;
        const char *failure;
    } cases[] = {{0, "Insufficient arguments in call to mapping: L"},
                 {1, nullptr},
                 {3, nullptr},
                 {4, "Excessive arguments in call to mapping: L"}};
    for (const bound_case &c : cases) {
        vstring n = orve_test::vs("L"), why{};
        int32_t ref = 0;
        const bool ok = mm_check_function(nullptr, &n, c.args, &ref, &why);
        EXPECT_EQ(ok, c.failure == nullptr) << c.args;
        if (ok) {
            // The code carries the handle: handle 1 gives MM_MAPPING_CODE_BASE + 1.
            EXPECT_EQ(ref, MM_MAPPING_CODE_BASE + handle);
        } else {
            EXPECT_EQ(orve_test::str(why), c.failure);
        }
    }
    // A mapping takes precedence over a Sieve function of the same name.
    load_mappings("FILTER_KEEP\n  a  b\n");
    // Mapping codes lie between the two bases, so a code below MM_SIEVE_FIRST_CODE cannot be that
    // of the Sieve function keep.
    vstring k = orve_test::vs("keep"), why{};
    int32_t ref = 0;
    EXPECT_TRUE(mm_check_function(nullptr, &k, 1, &ref, &why));
    EXPECT_GT(ref, MM_MAPPING_CODE_BASE);
    EXPECT_LT(ref, MM_SIEVE_FIRST_CODE);
}

TEST_F(FunctionTest, MappingCallsRunWithFlagsAndTheirErrors) {
    load_mappings("FILTER_L\n  a  b\n  x*  $0$Y\n");
    ASSERT_TRUE(run("debug(l(\"a\"));")) << reason();
    EXPECT_EQ(orve_test::case_log().back(), "debug b");
    // The third argument names the variable that receives the flags the mapping returned.
    ASSERT_TRUE(run("require \"variables\"; debug(l(\"xyz\", \"\", f)); debug \"${f}\";")) << reason();
    // run does not empty the log: one line from the first script and two from the second make
    // three.
    ASSERT_EQ(orve_test::case_log().size(), 3u);
    // The star takes "yz" out of "xyz", and $0 puts it back without the x.
    EXPECT_EQ(orve_test::case_log().at(1), "debug yz");
    // Byte 0 of the set tells that an entry matched.
    EXPECT_EQ(orve_test::case_log().at(2), std::string("debug \0Y", 8));
    // A literal in the variable's place; flags that are not a string.
    EXPECT_FALSE(run("debug(l(\"a\", \"\", \"f\"));"));
    EXPECT_EQ(reason().substr(0, 48), "Mapping return flags argument must be a variable");
    EXPECT_FALSE(run("debug(l(\"a\", 5));"));
    // The second argument is the set of flags passed in, here a number.
    EXPECT_EQ(reason().substr(0, 30), "Mapping flags must be a string");
    EXPECT_FALSE(run("debug(l(1));"));
    EXPECT_EQ(reason().substr(0, 33), "Mapping argument must be a string");
}

} // namespace
