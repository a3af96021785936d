// The directive preprocessor: conditionals, symbols, include files and their errors.
#include "expr/compile.h"
#include "expr/expr.h"
#include "expr/expr_fixture.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace orve_test;

namespace {

constexpr int32_t directives = SY_FLAG_DIRECTIVES;

void expect_dump(const std::string &src, const std::string &want, int32_t flags = directives) {
    compile_result r = compile(src, flags);
    EXPECT_TRUE(r.ok) << src << ": " << r.reason;
    EXPECT_EQ(r.dump, want) << src;
}

void expect_error(const std::string &src, const std::string &want, int32_t flags = directives) {
    compile_result r = compile(src, flags);
    EXPECT_FALSE(r.ok) << src << " compiled to " << r.dump;
    EXPECT_EQ(message_of(r.reason), want) << src;
}

TEST(ExprDirectives, LookupSlots) {
    // Every name is found whatever its case; the unhandled ones and other words are refused.
    for (const char *w : {"if", "elif", "error", "debug", "nodebug", "ifdefx", "x"}) {
        std::string src = std::string("%") + w + " A\n1";
        expect_error(src, std::string("Illegal directive ") + (std::string(w) == "ifdefx" ? "ifdefx" : w) +
                              " found in expression");
    }
    expect_dump("%IfDeF A\n1\n%EnDiF\n2", "2");
    expect_dump("%  ifndef A\n1\n%endif\n", "1");
}

TEST(ExprDirectives, Conditionals) {
    const std::string chain = "%IFDEF A\n1\n%ELIFDEF B\n2\n%ELSE\n3\n%ENDIF\n";
    expect_dump(chain, "3");
    expect_dump("%DEFINE A\n" + chain, "1");
    expect_dump("%DEFINE B\n" + chain, "2");
    expect_dump("%DEFINE A\n%DEFINE B\n" + chain, "1");
    expect_dump("%IFNDEF A\n1\n%ELIFNDEF B\n2\n%ENDIF\n", "1");
    // A conditional inside a skipped branch is skipped whole, its ELSE included.
    expect_dump("%IFDEF X\n%IFDEF Y\n1\n%ELSE\n2\n%ENDIF\n3\n%ELSE\n4\n%ENDIF\n", "4");
    // After a nested conditional ends, the enclosing branch that was taken stays the only one.
    expect_dump("%DEFINE A\n%IFDEF A\n%IFDEF B\n1\n%ENDIF\n2\n%ELSE\n3\n%ENDIF\n", "2");
    expect_dump("%DEFINE A\n%IFDEF A\n%IFDEF B\n1\n%ENDIF\n2\n%ELIFDEF A\n3\n%ENDIF\n", "2");
    // Symbols are case-sensitive; DEFINE and UNDEF are ignored while skipping.
    expect_dump("%DEFINE a\n%IFDEF A\n1\n%ELSE\n2\n%ENDIF\n", "2");
    expect_dump("%IFDEF Q\n%DEFINE A\n%ENDIF\n%IFDEF A\n1\n%ELSE\n2\n%ENDIF\n", "2");
    expect_dump("%DEFINE A\n%UNDEF A\n%IFDEF A\n1\n%ELSE\n2\n%ENDIF\n", "2");
    // An open conditional at the end of the text is accepted; skipped text may hold anything.
    expect_dump("1\n%IFDEF Z\n@ \"open /* ", "1");
}

TEST(ExprDirectives, PercentIsAnOperatorElsewhere) {
    expect_dump("7 %2", "7  2  %");
    expect_dump("7\n% 2", "7  2  %", 0);
    expect_dump("7 \n  % 2", "7  2  %");
}

TEST(ExprDirectives, DefineArgument) {
    vstring name, value;
    orve::expr::define_argument(cs<1024>("X  a   b"), &name, &value);
    EXPECT_EQ(str(name), "X");
    EXPECT_EQ(str(value), "a");
    orve::expr::define_argument(cs<1024>("\t Y \t"), &name, &value);
    EXPECT_EQ(str(name), "Y");
    EXPECT_EQ(str(value), "");
}

TEST(ExprDirectives, Errors) {
    expect_error("%DEFINE\n1", "%DEFINE requires an argument");
    expect_error("%UNDEF\n1", "%UNDEF requires an argument");
    expect_error("%IFDEF\n1", "%IFDEF requires an argument");
    expect_error("%IFNDEF\n1", "%IFNDEF requires an argument");
    expect_error("%ELIFDEF A\n1", "Unmatched %ELIFDEF directive");
    expect_error("%ELIFNDEF A\n1", "Unmatched %ELIFNDEF directive");
    expect_error("%ELSE\n1", "Unmatched %ELSE directive");
    expect_error("%ENDIF\n1", "Unmatched %ENDIF directive");
    expect_error("%IFDEF A\n%ELSE X\n", "Spurious argument given to %ELSE");
    expect_error("%IFDEF A\n%ENDIF X\n", "Spurious argument given to %ENDIF");
    expect_error("%DEFINE A\n%DEFINE A\n1", "Duplicate definition of symbol A");
    expect_error("%UNDEF A\n1", "No such symbol A in %UNDEF");
    expect_error("%DEFINE " + std::string(129, 's') + "\n1",
                 "Symbol name " + std::string(129, 's') + " is too long");
    std::string many;
    for (int i = 0; i < 130; ++i) many += "%DEFINE S" + std::to_string(i) + "\n";
    expect_error(many + "1", "No room in table for symbol S127");
}

class ExprIncludes : public TempDirTest {};

TEST_F(ExprIncludes, FilesAreReadInPlace) {
    write_file(path("inner.recipe"), "2 +\n");
    write_file(path("outer.recipe"), "1 +\n%INCLUDE inner\n3\n");
    expect_dump("%INCLUDE \"" + path("outer") + "\"\n+ 4", "1  2  +  3  +  4  +");
    // Directives inside include files work, and symbols reach back out.
    write_file(path("defs.recipe"), "%DEFINE FROMFILE\n");
    expect_dump("%INCLUDE " + path("defs") + "\n%IFDEF FROMFILE\n5\n%ENDIF\n", "5");
}

TEST_F(ExprIncludes, NamesAreTriedBesideTheIncludingFile) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    write_file(path("sub/near.recipe"), "8\n");
    write_file(path("sub/main.recipe"), "%INCLUDE near\n");
    expect_dump("%INCLUDE " + path("sub/main") + "\n", "8");
}

TEST_F(ExprIncludes, Errors) {
    expect_error("%INCLUDE " + path("missing") + "\n1",
                 "Error opening input file \"" + path("missing") + "\"");
    for (int i = 1; i <= 6; ++i)
        write_file(path("n" + std::to_string(i) + ".recipe"),
                   i < 6 ? "%INCLUDE n" + std::to_string(i + 1) + "\n" : "1\n");
    expect_error("%INCLUDE " + path("n1") + "\n", "Include files nested too deeply");
    // Five deep is allowed.
    write_file(path("n5.recipe"), "9\n");
    expect_dump("%INCLUDE " + path("n1") + "\n", "9");
    // An error inside an include file closes every file it opened.
    write_file(path("bad.recipe"), "1 +\n");
    expect_error("%INCLUDE " + path("bad") + "\n", "Illegal terminal element found in expression");
}

} // namespace
