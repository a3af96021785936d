// The lexer: tokens, integers, literals, text blocks, comments, groups and the error window.
#include "expr/compile.h"
#include "expr/expr.h"
#include "expr/expr_fixture.h"

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

struct lex_case {
    std::string source;
    const char *want; // dump, or "!" and the message
};

// Each source is compiled with a fresh check that accepts every name with code 0, so names need no
// setup and a failure comes from the compiler itself. The source window is cut from the reason,
// which keeps the rows free of it. A wrong row is reported and the rest still run.
void run_cases(const std::vector<lex_case> &cases, int32_t flags = 0) {
    for (const lex_case &p : cases) {
        compile_result r = compile(p.source, flags);
        if (p.want[0] == '!') {
            EXPECT_FALSE(r.ok) << p.source << " compiled to " << r.dump;
            EXPECT_EQ(message_of(r.reason), p.want + 1) << p.source;
        } else {
            EXPECT_TRUE(r.ok) << p.source << ": " << r.reason;
            EXPECT_EQ(r.dump, p.want) << p.source;
        }
    }
}

TEST(ExprLexer, Integers) {
    // A number directly before % is the radix: 16%-ff is -(15 * 16 + 15). Repeated signs cancel
    // out, so 8%-+-17 is 8 + 7. Suffixes multiply by powers of 1024 (5k is 5120), except after an
    // explicit radix 10, where k is 1000. 2g would be 2147483648, one above the limit. With blanks
    // around it, % is the remainder operator.
    run_cases({
        {"16%-ff", "-255"},
        {"16%FF", "255"},
        {"2%101", "5"},
        {"2%1_000", "8"},
        {"36%z", "35"},
        {"8%-+-17", "15"},
        {"37%1", "!Integer base is outside of legal range"},
        {"1%1", "!Integer base is outside of legal range"},
        {"2147483647", "2147483647"},
        {"2147483648", "!Integer value outside of legal range"},
        {"1g", "1073741824"},
        {"2g", "!Integer value outside of legal range"},
        {"5k", "5120"},
        {"3M", "3145728"},
        {"10%5k", "5000"},
        {"10%2m", "2000000"},
        {"2%11k", "3072"},
        {"16%10k", "!Junk at end of expression"}, // no suffix after radix 16: k is a name
        {"1_000", "1000"},
        {"7 % 3", "7  3  %"},
    });
    // A digit directly followed by "." is no real number: the full stop is illegal.
    run_cases({{"1.5", "!Illegal character with value 46 found in expression"}});
}

TEST(ExprLexer, OperatorsAndNames) {
    // The dump lists operands before their operator, so "1 2 3 >= !=" shows that >= binds tighter
    // than !=. Assignments differ: the operator and its count of 2 come first, then the value,
    // then the target. Names are folded to lower case. In literals \n becomes a line feed, while
    // \q simply loses its backslash.
    run_cases({
        {"1 <> 2", "1  2  !="},
        {"1 ~= 2", "1  2  !="},
        {"1 != 2 >= 3", "1  2  3  >=  !="},
        {"x:", "x;0  0"},
        {"X_1$ + y", "x_1$;0  0  y;0  0  +"},
        {"a:=b", "=  2  b;0  0  2  a;0  0"},
        {"a :=: b", ":=:  2  b;0  0  2  a;0  0"},
        {"1 /* c */ + # to the end\n 2", "1  2  +"},
        {"\"a\\qb\\n\\\"\\\\\"", "\"aqb%0A%22\\\"" },
        {"f :Tag_2", "f;0  1  1  :tag_2"},
        {"then", "!Attempt to use reserved word \"then\""},
        {"/* open", "!Open comment at end of expression"},
        {"\"open", "!Open string at end of expression"},
        {"@", "!Illegal character with value 64 found in expression"},
        {"\x80", "!Illegal character with value 128 found in expression"},
        {"`x", "!Illegal character with value 96 found in expression"},
    });
}

TEST(ExprLexer, LongLiteralsArriveInPieces) {
    compiled c("\"" + std::string(600, 'q') + "\"", 0);
    ASSERT_TRUE(c.ok) << str(c.reason);
    // 600 characters make pieces of 256, 256 and 88, joined by two additions, hence five elements.
    // sfake marks a piece that has more to follow.
    ASSERT_EQ(c.size(), 5);
    EXPECT_EQ(c.at(0).u.str.sval.length, 256);
    EXPECT_TRUE(c.at(0).u.str.sfake);
    EXPECT_EQ(c.at(1).u.str.sval.length, 256);
    EXPECT_EQ(c.at(2).token, sy_addop);
    EXPECT_EQ(c.at(3).u.str.sval.length, 88);
    EXPECT_FALSE(c.at(3).u.str.sfake);
    EXPECT_EQ(c.at(4).token, sy_addop);

    compiled exact("\"" + std::string(256, 'q') + "\"", 0);
    ASSERT_TRUE(exact.ok);
    // A literal that exactly fills one piece must not be followed by an empty one.
    ASSERT_EQ(exact.size(), 1);
    EXPECT_EQ(exact.at(0).u.str.sval.length, 256);

    compiled more("\"" + std::string(257, 'q') + "\"", 0);
    ASSERT_TRUE(more.ok);
    ASSERT_EQ(more.size(), 3);
    EXPECT_EQ(more.at(1).u.str.sval.length, 1);

    // The lexer alone sees the same three pieces and the end.
    vstring reason{};
    source_text t("\"" + std::string(600, 'q') + "\"");
    EXPECT_EQ(orve::expr::sy_count_tokens(&t.head, t.over, 0, &reason), 4);
}

TEST(ExprLexer, TextBlocks) {
    // A line holding only a dot closes the block, and parsing goes on after it, as the + 1 shows.
    // Line ends belong to the text in the form they were written, so CRLF stays %0D%0A.
    run_cases({
        {"text:\n.\n", "\"\""},
        {"text:\n..x\n.\n", "\".x%0A\""},
        {"text # a comment\r\nab\r\n.\r\n", "\"ab%0D%0A\""},
        // Only a doubled leading dot loses a dot (RFC 5228 2.4.2); ".x" stays as written.
        {"text:\nline one\n.line two\n.\n+ 1", "\"line one%0A.line two%0A\"  1  +"},
        {"text:\n.x\n..y\n.\n", "\".x%0A.y%0A\""},
        {"text:\nno end\n", "!End of expression reached in the middle of a text block"},
    });
    compiled big("text:\n" + std::string(300, 'w') + "\n.\n", 0);
    ASSERT_TRUE(big.ok);
    EXPECT_TRUE(big.at(0).u.str.sfake);
    EXPECT_EQ(big.at(0).u.str.sval.length, 256);
    // The line feed counts: 300 + 1 characters leave 45 after the first 256.
    EXPECT_EQ(big.at(1).u.str.sval.length, 45);
}

TEST(ExprLexer, ParenthesisGroups) {
    // A closing :) also ends plain parentheses still open inside its group, so "(: ((a :) + 1" is
    // just a + 1. A group left open at the end is accepted too. The fourth row nests one level
    // deeper than the third and is refused.
    run_cases({
        {"((: a :))", "a;0  0"},
        {"(: ((a :) + 1", "a;0  0  1  +"},
        {"(:(:(:(:(:(:(:(:(: 1 :):):):):):):):):)", "1"},
        {"(:(:(:(:(:(:(:(:(:(: 1", "!Too many parenthetical groups"},
        {"(: 1 :) )", "!Junk at end of expression"},
    });
}

TEST(ExprLexer, InputAcrossNodes) {
    // A name split over the first part and the overflow chain reads as one.
    std::string src = std::string(1020, ' ') + "abcdefgh + 1";
    // source_text cuts after 1024 characters, so the first part ends with "abcd" and the overflow
    // node starts with "efgh".
    run_cases({{src, "abcdefgh;0  0  1  +"}});
}

TEST(ExprLexer, ErrorWindow) {
    compile_result r = compile("abc + \x01 def", 0);
    EXPECT_FALSE(r.ok);
    // The caret stands right after the offending character, and the control character itself is
    // shown as a blank, hence two blanks before the caret.
    EXPECT_EQ(r.reason, "Illegal character with value 1 found in expression [abc +  ^ def]");

    // The length of 8 carries the text past its NUL byte.
    std::string nul("12 + \0 3", 8);
    compile_result n = compile(nul, 0);
    EXPECT_FALSE(n.ok);
    EXPECT_EQ(n.reason, "NULL characters not allowed in expressions [12 +  ^ 3]");

    // At most 20 characters either side.
    std::string wide = std::string(30, 'a') + " ) " + std::string(30, 'b');
    compile_result w = compile(wide, 0);
    EXPECT_FALSE(w.ok);
    // The window ends with the character the lexer looked ahead to.
    EXPECT_EQ(w.reason, "Junk at end of expression [" + std::string(16, 'a') + " ) b" +
                            "^" + std::string(20, 'b') + "]");
}

TEST(ExprLexer, ErrorsCompiledIntoCode) {
    // With this flag a failed compilation still succeeds and yields code: a call of the error
    // function with the message as its only argument. The reason is filled in as well, so ok alone
    // does not reveal the failure.
    compiled c("1 +", SY_FLAG_ERRORS_AS_CODE);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(str(c.reason), "Illegal terminal element found in expression [1 +^]");
    EXPECT_EQ(dump_of(c.exp),
              "error:1000011;0  1  1  \"Illegal terminal element found in expression [1 +^]\"");
    EXPECT_EQ(c.at(0).u.call.fref, SY_ERROR_FUNCTION_REF);
}

} // namespace
