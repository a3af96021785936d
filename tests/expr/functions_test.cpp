/* functions_test.cpp - the standard functions: one table of calls with their values or exact
 * failure texts (edge cases worked out by hand), and `match` against glibc's POSIX regular
 * expressions on ASCII cases. */
#include "expr/runtime_fixture.h"

#include <regex.h>

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

// A row passes when the runner's text equals want exactly. Lists are shown as [a|b]. A failure
// while evaluating starts with "error: ", and one found by the compiler with "compile: ", as for
// abs = 1, where the bare name is checked as a call without arguments.
struct case_row {
    const char *src;
    const char *want;
};

// Evaluation order shows in several rows. allof stops at the first zero and anyof at the first
// nonzero value, which it returns as it is (7, not 1), so the 1 / 0 behind them is never reached.
// push and put add their values one at a time: push(l, "x", "y") first puts x in front, then y
// before it, giving [y|x]. pop takes from the front and pull from the back.
TEST(Functions, CallTable) {
    // Range arguments are a start and an end position, the end lying just past the last character,
    // so "xxab" spans 1 to 5. find with 1, 4 sees only "xxa" and returns 0; with 1, 5 it finds
    // "ab" at 3. ucase("abc", 1, 2) changes just the first letter for the same reason. In bal the
    // comma at 4 lies inside the parentheses, so the answer is 6; with no comma the result is one
    // past the end, 4 for "abc", and unbalanced text gives 0.
    const case_row rows[] = {
        {"abs(-5)", "5"},
        {"abs(-2147483647 - 1)", "error: Integer overflow in abs operation"},
        {"abs(\"x\")", "error: Nonnumeric argument given to abs"},
        {"allof(1, 2, 3)", "1"},
        {"allof(1, 0, 1 / 0)", "0"},
        {"allof(\"a\")", "error: Non-integer argument to allof"},
        {"anyof(0, 0, 7, 1 / 0)", "7"},
        {"anyof(0, \"x\")", "error: Non-integer argument to anyof"},
        {"any(\"a\", \"a\", 1, 2)", "2"},
        {"any(\"a\", \"a\", 2, 2)", "0"},
        {"any(\"xy\", \"abcy\")", "0"},
        {"any(\"a\", 5)", "error: Argument to any must be a string"},
        {"any(\"a\", \"abc\", 1, 9)", "error: Attempt to access nonexistant subrange"},
        {"bal(\",\", \"(\", \")\", \"(a,b),c\")", "6"},
        {"bal(\",\", \"(\", \")\", \"a)\")", "0"},
        {"bal(\",\", \"(\", \")\", \"(a\")", "0"},
        {"bal(\",\", \"(\", \")\", \"abc\")", "4"},
        {"center(\"abc\", 1)", "b"},
        {"center(\"abc\", 6, \"-\")", "---abc"},
        {"center(\"abc\", 0)", ""},
        {"center(\"abc\", \"x\")", "error: Center length value must be an integer"},
        {"center(\"abc\", 5, 1)", "error: Center fill value must be a string"},
        {"check8(\"abc\")", "0"},
        {"check8(chr(97, 233))", "1"},
        {"check8(chr(97, 233), -42)", "a*"},
        {"check8(chr(97, 233), -2)", "a"},
        {"chr(104, 105)", "hi"},
        {"chr(256)", "error: Integer argument to chr outside 0..255 range"},
        {"chr(\"a\")", "error: Non-integer argument to chr"},
        {"length(datetime()) > 20", "1"},
        {"error(\"stopped here\")", "error: stopped here"},
        {"error(5)", "error: Nonstring argument given to error"},
        {"find(\"\", \"abc\", 2)", "2"},
        {"find(\"ab\", \"xxab\")", "3"},
        {"find(\"ab\", \"xxab\", 1, 4)", "0"},
        {"find(\"ab\", \"xxab\", 1, 5)", "3"},
        {"find(\"b\", (\"a\", \"b\"))", "2"},
        {"find(\"ab\", \"xxab\", 1, \"e\")", "error: Length in find must be an integer"},
        {"find(\"ab\", \"xxab\", \"s\")", "error: Starting position must be an integer"},
        {"find(\"b\", \"abc\", -1)", "0"},
        {"find(\"c\", \"abc\", -1)", "3"},
        {"length(genid())", "16"},
        {"gettag(\"x\")", " "},
        {"gettag(5)", "error: Attempt to get the attributes of an atomic value"},
        {"integer(\"16%ff\")", "255"},
        {"integer(\"-0x\")", "error: Junk at end of integer value"},
        {"integer(\"1_000\")", "1000"},
        {"integer(\"--12\")", "12"},
        {"integer(\"ff\", 16)", "255"},
        {"integer(\"z\", 37)", "error: Numeric base is outside of legal range"},
        {"integer(\"\")", "error: Zero length string given to integer"},
        {"integer(\"-\")", "error: Integer value must contain at least one digit"},
        {"integer(\"2147483648\")", "error: Integer value outside of legal range"},
        {"integer(\"-2147483648\")", "-2147483648"},
        {"integer(())", "error: Zero length list given to integer"},
        {"integer((\"1\", \"2\"))", "error: Multi-element list given to integer"},
        {"integer((\"42\"))", "42"},
        {"lcase(\"ABC\", 2)", "Abc"},
        {"ucase(\"abc\", 1, 2)", "Abc"},
        {"ucase((\"a\", \"b\"), 2)", "[a|B]"},
        {"left(\"abc\", 2)", "ab"},
        {"left(\"abc\", 5, \"-\")", "abc--"},
        {"left(\"ab\", 5, 12)", "ab121"},
        {"right(\"abc\", 2)", "bc"},
        {"right(\"abc\", 5, \"xy\")", "xyabc"},
        {"right(\"abc\", \"a\")", "error: Right length argument must be an integer"},
        {"left((\"a\", \"b\"), 3, {\"z\"})", "[a|b|z]"},
        {"length(\"abc\")", "3"},
        {"length((\"a\", \"b\"))", "2"},
        {"length(5)", "error: Numeric argument given to length"},
        {"list(\"a\", 3)", "[a|a|a]"},
        {"list((\"a\", \"b\"), 2)", "[a|b|a|b]"},
        {"list(\"a\", 0)", "[]"},
        {"list(\"a\", 65)", "error: List length exceeds maximum list size"},
        {"list(\"a\", \"b\")", "error: List count value must be an integer"},
        {"many(1, 2)", "error: Internal error: Unknown function/variable found"},
        {"map(\"hello\", \"lo\", \"01\")", "he001"},
        {"map((\"ab\", \"ba\"), \"ab\", \"xy\")", "[xy|yx]"},
        {"map(\"a\", {\"a\"}, \"b\")", "error: List argument given to map"},
        {"max(\"cab\")", "c"},
        {"min(\"cab\")", "a"},
        {"max(3, 9, 4)", "9"},
        {"min(\"b\", \"a\", \"c\")", "a"},
        {"max({\"a\"}, 1)", "error: List argument given to max"},
        {"ord(\"A\")", "65"},
        {"ord(\"\")", "error: String must contain at least one character"},
        {"l = (); push(l, \"x\"); push(l, \"y\")", "[y|x]"},
        {"l = (); put(l, \"x\"); put(l, \"y\")", "[x|y]"},
        {"l = (); push(l, \"x\", \"y\")", "[y|x]"},
        {"l = (\"a\", \"b\"); pop(l) + \"/\" + string(l)", "a/b"},
        {"l = (\"a\", \"b\"); pull(l) + \"/\" + string(l)", "b/a"},
        {"l = (); pop(l)", "error: pop list must contain at least one element"},
        {"s = \"x\"; pop(s)", "error: pop argument must be a list"},
        {"pop(nosuch)", "error: pop argument must be a defined variable"},
        {"pop(\"x\")", "error: pop argument must be a variable"},
        {"s = \"x\"; push(s, \"y\")", "error: first push argument must be a list"},
        {"l = (); push(l, {\"a\"})", "error: second push argument must be a string"},
        {"l = list(\"a\", 64); put(l, \"b\")", "error: put would exceed maximum list size"},
        {"repl(\"ab\", 3)", "ababab"},
        {"repl(\"ab\", 0)", ""},
        {"repl({\"a\"}, 2)", "[a|a]"},
        {"repl(\"a\", \"b\")", "error: Repl count argument must be an integer"},
        {"repl(\"ab\", 40000)", "error: Repl would exceed maximum string size"},
        {"reverse(\"abc\")", "cba"},
        {"reverse((\"a\", \"b\"))", "[b|a]"},
        {"s = \"x\"; settag(s, \"+\"); gettag(s)", "+"},
        {"l = (\"a\", \"b\"); settag(l, \"*!+\"); gettag(l)", "*!+"},
        {"l = (\"a\", \"b\"); settag(l[2], \"!\"); gettag(l)", "  !"},
        {"l = (\"a\", \"b\"); settag(l[3], \"!\")", "error: Index value is outside of legal range"},
        {"s = \"x\"; settag(s, \"\")", "error: Attribute value string cannot be empty"},
        {"s = \"x\"; settag(s, \"?\")",
         "error: Attribute value string contains an illegal character"},
        {"s = \"x\"; settag(s, 1)", "error: Attribute value must be a string"},
        {"n = 1; settag(n, \"!\")", "error: Attempt to set the attributes of a numeric variable"},
        {"settag(nosuch, \"!\")", "error: setattrs argument must be a defined variable"},
        {"settag(\"x\", \"!\")", "error: setattrs argument must be a variable"},
        {"sign(-4)", "-1"},
        {"sign(0)", "0"},
        {"sign(\"x\")", "error: Nonnumeric argument given to sign"},
        {"sort((\"b\", \"A\", \"a\"), 1)", "[A|a|b]"},
        {"sort((\"b\", \"A\", \"a\"))", "[A|a|b]"},
        {"sort((\"b\", \"A\", \"a\"), 8)", "[b|a|A]"},
        {"sort((\"c\", \"a\", \"d\", \"b\", \"e\"))", "[a|b|c|d|e]"},
        {"k = (\"b\", \"a\"); v = (\"2\", \"1\"); sort(k, 0, v); v", "[1|2]"},
        {"sort(\"x\")", "error: Nonlist key argument given to sort"},
        {"k = {\"b\"}; v = (\"1\", \"2\"); sort(k, 0, v)",
         "error: sort key and exchange list lengths are unequal"},
        {"split(\"a,,b\")", "[a||b]"},
        {"split(\"a,,b\", \",\", 2)", "[a|b]"},
        {"split(\"a b,c\", \" ,\")", "[a|b|c]"},
        {"split(\"\")", "[]"},
        {"split(\"a,\")", "[a|]"},
        {"split((\"a,b\", \"c\"))", "[a|b|c]"},
        {"split((\"a,b\", \"c\"), \",\", 0)", "[a|bc]"},
        {"split(\"a\", \",\", \"x\")", "error: Split characteristic argument must be an integer"},
        {"split(repl(\",\", 70))", "error: Split list length exceeds maximum list size"},
        {"string((\"a\", \"b\"), \"-\")", "a-b"},
        {"string(12)", "12"},
        {"string({\"a\"}, {\"b\"})", "error: String pad argument cannot be a list"},
        {"trim(\"ab  \")", "ab"},
        {"trim(\"abxx\", \"x\")", "ab"},
        {"trim(5)", "error: Numeric values cannot be trimmed"},
        {"type(1)", "integer"},
        {"type(\"a\")", "string"},
        {"type((\"a\"))", "string"},
        {"type({\"a\"})", "list"},
        {"abs = 1", "compile: Insufficient arguments in call to function: abs"},
    };
    // One runner serves all rows, so variables outlive the row that set them. Rows using l, s, n,
    // k or v therefore assign them first, and no row may ever assign nosuch, whose rows need it
    // undefined. Rows that hit the list limit rely on a maximum of 64: list("a", 65) is one too
    // many, and splitting 70 commas would give 71 pieces. datetime and genid change between calls,
    // so only their lengths are compared.
    runner r;
    // gettag on a list returns one character for the list itself and then one per element, so
    // tagging l[2] gives two blanks and "!". split keeps empty pieces unless option 2 is given.
    // Without option 1 a piece runs on into the next list element: ("a,b", "c") with option 0
    // becomes a and bc. An exchange list follows the moves of its keys: sorting b, a into a, b
    // turns 2, 1 into 1, 2.
    for (const case_row &c : rows) EXPECT_EQ(r.run(c.src), c.want) << c.src;
}

// `match` against glibc's regcomp(REG_EXTENDED | REG_ICASE) on ASCII cases.
TEST(Functions, MatchAgreesWithPosixRegex) {
    // Unanchored patterns search the whole subject, so "b+" matches "abc". The last pattern needs
    // a real dot and tells "example.com" from "examplecom".
    const char *patterns[] = {"^a.c$",      "b+",        "^(ab|cd)*$",
                              "[0-9]{2,3}", "x?y",       "^$",
                              "A",          "h(e|a)llo", "[[:alpha:]]+[[:digit:]]",
                              "\\.com$"};
    const char *subjects[] = {"abc", "ABC",   "abbbc", "abcd", "12",          "1234",      "y",
                              "",    "hello", "HALLO", "ab9",  "example.com", "examplecom"};
    runner r;
    for (const char *p : patterns) {
        regex_t re;
        // REG_ICASE is there because match ignores case: "A" has to match "abc". REG_NOSUB fits
        // since only a yes or no is compared. A pattern that fails to compile ends the test before
        // anything needs freeing.
        ASSERT_EQ(regcomp(&re, p, REG_EXTENDED | REG_ICASE | REG_NOSUB), 0) << p;
        for (const char *s : subjects) {
            // regexec returns 0 for a match, while match returns 1, hence the inversion.
            int want = regexec(&re, s, 0, nullptr, 0) == 0 ? 1 : 0;
            std::string pe;
            for (const char *q = p; *q; ++q) {
                // The pattern travels inside a quoted literal, where the lexer drops a backslash
                // before an ordinary character. Unescaped, \.com$ would arrive as .com$ and
                // wrongly match "examplecom".
                if (*q == '\\' || *q == '"') pe += '\\';
                pe += *q;
            }
            // Subjects are inserted without escaping, so a new one containing a quote or a
            // backslash would need the same treatment as the pattern.
            std::string src = "match(\"" + pe + "\", \"" + s + "\")";
            EXPECT_EQ(r.run(src), std::to_string(want)) << p << " / " << s;
        }
        // Each pattern is compiled once, used for all subjects and freed before the next regcomp
        // fills a new object.
        regfree(&re);
    }
}

TEST(Functions, MatchFailuresAndUtf8) {
    runner r;
    // rfind with position 0 tests for a prefix only; what follows is detail about the pattern
    // error and is left open.
    EXPECT_EQ(r.run("match(\"(\", \"a\")").rfind("error: Error compiling match pattern: ", 0), 0u);
    // repl builds the long pattern at run time, one character past 1024.
    EXPECT_EQ(r.run("match(repl(\"a\", 1025), \"a\")"), "error: Match pattern too large");
    EXPECT_EQ(r.run("match({\"a\"}, \"a\")"), "error: List argument given to match");
    // A two-byte UTF-8 character is one character for ".".
    EXPECT_EQ(r.run("match(\"^a.b$\", \"a\" + chr(195, 169) + \"b\")"), "1");
}

} // namespace
