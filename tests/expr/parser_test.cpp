// The parser: code sequences, precedence, calls, statements and their errors. The dump of the
// compiled code is the oracle; expected dumps were worked out by hand from the grammar.
#include "expr/expr.h"
#include "expr/expr_fixture.h"

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

// Flag sets shared by the tables below; rows with 0 use neither statements nor Sieve arguments.
constexpr int32_t stmts = SY_FLAG_STATEMENTS;
// With errors compiled into code a bad text still counts as compiled, so a mistake in a row using
// this set shows up as an unexpected dump and not as a failed compile.
constexpr int32_t sieve = SY_FLAG_STATEMENTS | SY_FLAG_SIEVE_ARGS | SY_FLAG_ERRORS_AS_CODE;

struct parse_case {
    const char *source;
    int32_t flags;
    const char *want; // the dump, or "!" and the message before its source window
};

// Compiles each row and compares either the dump or the error message, depending on the first
// character of want. check is passed on to the compiler and may be null.
void run_cases(const std::vector<parse_case> &cases, name_check *check = nullptr) {
    for (const parse_case &p : cases) {
        compile_result r = compile(p.source, p.flags, check);
        if (p.want[0] == '!') {
            EXPECT_FALSE(r.ok) << p.source << " compiled to " << r.dump;
            // The + 1 skips the "!" that marks an expected failure.
            EXPECT_EQ(message_of(r.reason), p.want + 1) << p.source;
        } else {
            EXPECT_TRUE(r.ok) << p.source << ": " << r.reason;
            EXPECT_EQ(r.dump, p.want) << p.source;
        }
    }
}

// Operands come before their operator, but assignments come first and carry lengths. In "a = b =
// 1" the 6 counts the whole inner assignment (=, 1, 1, 2, b, 0) and the 2 after it counts the
// target a with its argument count. A call lists its argument count, then a length before each
// argument. Repeated prefix operators are folded: two minus signs vanish, three leave one.
TEST(ExprParser, CodeSequences) {
    run_cases({
        {"x += 2", 0, "+=  3  (  2  +  2  x;0  0"},
        {"x <<= 1", 0, "<<=  3  (  1  <<  2  x;0  0"},
        {"f(1, 2)", 0, "(f);0  2  1  1  1  2"},
        {"f[1]", 0, "(f);0  1  1  1"},
        {"f()", 0, "(f);0  0"},
        {"a = b = 1", 0, "=  6  =  1  1  2  b;0  0  2  a;0  0"},
        {"a := b", 0, "=  2  b;0  0  2  a;0  0"},
        {"a :=: b", 0, ":=:  2  b;0  0  2  a;0  0"},
        {"x++", 0, "post++"},
        {"--x", 0, "pre--"},
        {"!!x", 0, "x;0  0  bool"},
        {"not not not x", 0, "x;0  0  !"},
        {"~~~x", 0, "x;0  0  ~"},
        {"- - - x", 0, "0  x;0  0  -"},
        {"- - x", 0, "x;0  0"},
        {"+ + 3", 0, "3"},
        {"(1, 2)", 0, "1  list  2  list  ,"},
        {"()", 0, "}"},
        {"[]", 0, "}"},
        {"[7]", 0, "7"},
        {"{}", 0, "}"},
        {"{1, 2}", 0, "1  list  2  list  ,"},
        {"{\"a\" \"b\"}", 0, "\"a\"  list  \"b\"  list  ,  list"},
        {"f :tag", 0, "f;0  1  1  :tag"},
        {"1; 2", 0, "1  ;  2"},
        {"1;;", 0, "1"},
        {"true false", 0, "!Junk at end of expression"},
    });
}

// The number after || or && is how many elements to skip when the left side decides. In "a || b &&
// c" the 8 covers b, 0, &&, 3, c, 0 and both bool elements, and the inner 3 covers c, 0 and bool.
// ^^ has no such number, because it needs both sides.
TEST(ExprParser, Precedence) {
    run_cases({
        {"1 < 2 == 1", 0, "1  2  <  1  =="},
        {"1 - 2 - 3", 0, "1  2  -  3  -"},
        {"1 + 2 * 3", 0, "1  2  3  *  +"},
        {"1 << 2 + 3", 0, "1  2  3  +  <<"},
        {"1 & 2 ^ 3 | 4", 0, "1  2  &  3  ^  4  |"},
        {"a || b && c", 0, "a;0  0  ||  8  b;0  0  &&  3  c;0  0  bool  bool"},
        {"a ^^ b || c", 0, "a;0  0  b;0  0  ^^  ||  3  c;0  0  bool"},
        {"x contains y && z", 0, "x;0  0  y;0  0  contains  &&  3  z;0  0  bool"},
        {"a | b contains c", 0, "a;0  0  b;0  0  |  c;0  0  contains"},
        {"1 over 2 under 3", 0, "1  2  >  3  <"},
    });
}

// The length after "if" leads to the else branch: in the first row 4 covers ";", 1, else and the
// length of else, so a false condition lands on 2, while a true one runs into else and skips 1
// element. An elsif is a complete if inside the else part, 6 elements long here. An empty block
// compiles to 0, so that each branch leaves a value.
TEST(ExprParser, Statements) {
    run_cases({
        {"if a {1} else {2}", stmts, "a;0  0  if  4  ;  1  else  1  2"},
        {"if a {1}", stmts, "a;0  0  if  2  ;  1"},
        {"if a {1} elsif b {2}", stmts, "a;0  0  if  4  ;  1  else  6  b;0  0  if  2  ;  2"},
        {"if a {} else {2}", stmts, "a;0  0  if  4  ;  0  else  1  2"},
        {"{1; 2;}", stmts, "1  ;  2"},
        // A statement that ends with a block needs no ";" before the next one.
        {"if a {1} if b {2}", stmts, "a;0  0  if  2  ;  1  ;  b;0  0  if  2  ;  2"},
        {"{1} 2", stmts, "1  ;  2"},
        {"stop", stmts, "\"\"  stop"},
        {"stop 4;", stmts, "4  stop"},
        {"loop { exitif 1 }", stmts | SY_FLAG_LOOPS, "loop  2  1  exitif"},
        {"loop { exitif 1 }", stmts, "!Loop not allowed in this context"},
        {"exitif 1", stmts, "!Exitif must appear inside of loop"},
        {"x = loop", stmts | SY_FLAG_LOOPS, "!Loop not allowed in this context"},
        {"x = if", stmts, "!If not allowed in this context"},
        {"else 1", stmts, "!Else not allowed in this context"},
        {"1 2", stmts, "!Junk at end of statement"},
        {"{1", stmts, "!Improperly terminated {} structure"},
        {"1; require \"x\"", stmts | SY_FLAG_NO_REQUIRE, "!Require not allowed in this context"},
        {"x = require", 0, "!Require not allowed in this context"},
        {"1 +", 0, "!Illegal terminal element found in expression"},
        {"(1", 0, "!Closing \")\" is missing from expression"},
        {"[1", 0, "!Closing \"]\" is missing from expression"},
        {"{1", 0, "!Closing \"}\" is missing from expression"},
        {"f(1", 0, "!Closing \")\" is missing from f function call"},
        {"f[1", 0, "!Closing \"]\" is missing from f function call"},
        {"++3", 0, "!Increment/decrement can only be applied to variables"},
    });
    // Without `multiple` only the first statement counts.
    compile_result one = compile("1; 2 junk junk", stmts, nullptr, false);
    EXPECT_TRUE(one.ok) << one.reason;
    EXPECT_EQ(one.dump, "1");
}

// Arguments follow the name without parentheses or commas, and each gets its own length. A
// bracketed list is one argument: [1, 2] takes 5 elements (1, list, 2, list and the comma).
// Without the statement flag, {f "a"} is a list of two items and not a call.
TEST(ExprParser, SieveStyleCalls) {
    run_cases({
        {"fileinto \"x\";", sieve, "fileinto;0  1  1  \"x\""},
        {"fileinto \"x\";", stmts, "fileinto;0  1  1  \"x\""},
        {"header :is \"a\" \"b\"", stmts, "header;0  3  1  :is  1  \"a\"  1  \"b\""},
        {"if header :is \"a\" \"b\" { stop; }", sieve,
         "header;0  3  1  :is  1  \"a\"  1  \"b\"  if  3  ;  \"\"  stop"},
        {"f [1, 2] x", sieve, "f;0  2  5  1  list  2  list  ,  2  x;0  0"},
        {"{f \"a\"}", 0, "f;0  0  list  \"a\"  list  ,  list"},
        {"debug", stmts | (3 << SY_FLAG_DEBUG_SHIFT), "debug[3]  debug;0  0"},
    });
}

TEST(ExprParser, Arguments) {
    // "f(1" already holds the first argument, so the loop starts at 2.
    std::string twenty = "f(1", twentyone;
    for (int i = 2; i <= 20; ++i) twenty += "," + std::to_string(i);
    // Has to be taken before twenty gets its closing parenthesis.
    twentyone = twenty + ",21)";
    twenty += ")";
    compile_result ok = compile(twenty, 0);
    EXPECT_TRUE(ok.ok) << ok.reason;
    compile_result bad = compile(twentyone, 0);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(message_of(bad.reason), "Function f called with too many parameters");

    // The check routine sees every name with its count, ?-names with 512 added, increments
    // with -1, and stores the code found.
    name_check check;
    // The number given here is expected again in the dump, after the name size.
    check.refs["size"] = 1000001;
    compiled c("size(?v, ++w, x--)", 0, &check);
    // ASSERT, because the code is dumped next and exists only if the compile succeeded.
    ASSERT_TRUE(c.ok) << str(c.reason);
    EXPECT_EQ(dump_of(c.exp), "(size):1000001;0  3  2  v;0  0  1  pre++  1  post--");
    // The arguments are checked from left to right and size comes last, as its count of 3 is known
    // only once they are parsed.
    std::vector<std::pair<std::string, int32_t>> want = {
        {"v", 512}, {"w", -1}, {"x", -1}, {"size", 3}};
    EXPECT_EQ(check.calls, want);
}

// A refusal without a text of its own gets the general message with the name; a text supplied by
// the check routine is reported as it stands.
TEST(ExprParser, CheckRefusals) {
    name_check strict;
    strict.accept_all = false;
    compiled a("nosuch + 1", 0, &strict);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(message_of(str(a.reason)), "Unknown or illegal symbol nosuch");

    name_check texts;
    texts.refuse_text["bad"] = "Function bad is not allowed here";
    compiled b("bad(1)", 0, &texts);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(message_of(str(b.reason)), "Function bad is not allowed here");
}

TEST(ExprParser, Require) {
    name_check check;
    check.capabilities = {"fileinto", "envelope"};
    check.refuse_text["nope"] = "Unsupported capability nope";

    // A text that holds only requires and comments yields no code. The compile then returns false
    // with an empty reason, which a caller must tell apart from a real error.
    compiled only("require \"fileinto\";  # nothing else\n", stmts, &check);
    EXPECT_FALSE(only.ok);
    EXPECT_EQ(str(only.reason), "");

    // An empty text is treated in the same way.
    compiled empty("", stmts, &check);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(str(empty.reason), "");

    // The opening requires are settled during the compile and leave nothing in the code, so only
    // the 1 is dumped.
    compiled two("require [\"fileinto\", \"envelope\"];\n1", stmts, &check);
    ASSERT_TRUE(two.ok) << str(two.reason);
    EXPECT_EQ(dump_of(two.exp), "1");

    // Flag 256 still allows the requires that open the text.
    compiled strict("require \"fileinto\"; 1", stmts | SY_FLAG_NO_REQUIRE, &check);
    EXPECT_TRUE(strict.ok) << str(strict.reason);

    // The check routine's own text for a capability reaches the caller as the reason.
    compiled refused("require \"nope\"; 1", stmts, &check);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(message_of(str(refused.reason)), "Unsupported capability nope");

    // A require after the first statement leaves a value, so the ";" around it stay balanced.
    compiled later("1; require \"fileinto\"; 2", stmts, &check);
    ASSERT_TRUE(later.ok) << str(later.reason);
    EXPECT_EQ(dump_of(later.exp), "1  ;  0  ;  2");

    // These fail on the form of the require itself: a wrong argument, or a missing bracket or
    // semicolon.
    run_cases({
        {"require 1; 1", stmts, "!Require argument must be constant string or list"},
        {"require [1]; 1", stmts, "!Require argument list must be constant strings"},
        {"require [\"envelope\" 1", stmts, "!Right bracket missing after require"},
        {"require \"envelope\" 1", stmts, "!Semicolon missing after require"},
    }, &check);
}

// The comparator is stored in the operator element and does not show in the dump, so it is read
// directly. Both variables take two elements (name and argument count), which puts the operator at
// index 4. Without :comparator, contains compares octets and contains_phrase ignores ASCII case.
TEST(ExprParser, Comparators) {
    compiled plain("x contains y", 0);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.at(4).token, sy_containsop);
    EXPECT_EQ(plain.at(4).u.cval, sy_octet_comparator);
    compiled phrase("x contains_phrase y", 0);
    ASSERT_TRUE(phrase.ok);
    EXPECT_EQ(phrase.at(4).u.cval, sy_ascii_comparator);
    compiled ci("x is :comparator \"i;ascii-casemap\" y", 0);
    ASSERT_TRUE(ci.ok) << str(ci.reason);
    // The :comparator clause adds no elements; it only changes cval in the operator.
    EXPECT_EQ(dump_of(ci.exp), "x;0  0  y;0  0  is");
    EXPECT_EQ(ci.at(4).u.cval, sy_ascii_comparator);
    compiled oct("x matches :comparator \"i;octet\" y", 0);
    ASSERT_TRUE(oct.ok) << str(oct.reason);
    EXPECT_EQ(oct.at(4).u.cval, sy_octet_comparator);

    run_cases({
        {"x is :comparator \"i;basic\" y", 0, "!Unrecognized comparator name i;basic"},
        {"x is :count \"i;octet\" y", 0, "!Invalid parameter for comparison operator"},
        {"x is :comparator 1 y", 0, "!Invalid comparator parameter"},
        {"x is :) y", 0, "!Invalid comparator specification"},
    });
    // A name this long is refused for its length and not as an unrecognized comparator, so the
    // length is checked before the name is looked up.
    std::string longname = "x is :comparator \"" + std::string(300, 'c') + "\" y";
    compile_result r = compile(longname, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message_of(r.reason), "Comparator parameter is too long");
}

} // namespace
