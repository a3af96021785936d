// Reading definition files: predefined names, conditional regions, %DEFINE and %UNDEFINE,
// embedded comments, include files, tokens and their contexts, and error positions.
#include "cl_fixture.h"

#include "cmdline/clcompiler.h"

using namespace orve_test;

namespace {

class ClReadTest : public ClTest {
  protected:
    // Compiles `text` and tells which of the verbs A, B, C, D were compiled.
    std::string verbs_of(const std::string &text, const std::string &names = "") {
        write_file(path("p.cld"), text);
        const std::string arg = path("p") + (names.empty() ? "" : "|" + names);
        const rp_replyval r = init(arg);
        if (r != 9) return "error: " + reply_text();
        std::string got;
        for (const char *v : {"A", "B", "C", "D"})
            if (verb_syntax(v) != 0) got += v;
        cl_end();
        return got;
    }
};

TEST_F(ClReadTest, PredefinedNames) {
    const std::string text = "%IFDEF __BIG_ENDIAN\nDEFINE VERB A\n%ENDIF\n"
                             "%IFDEF __ORVE\nDEFINE VERB B\n%ENDIF\n"
                             "%IFDEF FOO\nDEFINE VERB C\n%ENDIF\n"
                             "%IFDEF BAR\nDEFINE VERB D\n%ENDIF\n";
    EXPECT_EQ(verbs_of(text), "AB");
    EXPECT_EQ(verbs_of(text, "FOO"), "C");
    EXPECT_EQ(verbs_of(text, "FOO,BAR"), "CD");
    EXPECT_EQ(verbs_of(text, ",FOO,,"), "C");
}

TEST_F(ClReadTest, ConditionalRegions) {
    struct Case {
        const char *text;
        const char *names;
        const char *verbs;
    } cases[] = {
        // Directives are found in any case; names are compared exactly.
        {"%ifdef FOO\nDEFINE VERB A\n%endif\n%IfDef foo\nDEFINE VERB B\n%EndIf\n", "FOO", "A"},
        {"%IFNDEF FOO\nDEFINE VERB A\n%ELSE\nDEFINE VERB B\n%ENDIF\n", "FOO", "B"},
        // Nested: the ELSE of the outer IF is skipped when A holds...
        {"%IFDEF A\n%IFDEF B\nDEFINE VERB A\n%ENDIF\n%ELSE\nDEFINE VERB B\n%ENDIF\n", "A,B", "A"},
        // ...and compiled, with the nested block skipped, when it does not.
        {"%IFDEF A\n%IFDEF B\nDEFINE VERB A\n%ENDIF\n%ELSE\nDEFINE VERB B\n%ENDIF\n", "B", "B"},
        // An ELIF recomputes the state: two branches can both be compiled.
        {"%IFDEF A\nDEFINE VERB A\n%ELIFDEF B\nDEFINE VERB B\n%ENDIF\n", "A,B", "AB"},
        {"%IFDEF A\nDEFINE VERB A\n%ELIFNDEF B\nDEFINE VERB B\n%ELSE\nDEFINE VERB C\n%ENDIF\n",
         "X", "B"},
        // An ELSE after a false ELIF is compiled even when the IF branch was.
        {"%IFDEF A\nDEFINE VERB A\n%ELIFDEF B\nDEFINE VERB B\n%ELSE\nDEFINE VERB C\n%ENDIF\n",
         "A", "AC"},
        // Unknown and blank directives in a skipped region are ignored.
        {"%IFDEF X\n%WHATEVER\n%\n%DEFINE Y\nDEFINE VERB A\n%ENDIF\nDEFINE VERB B\n", "Z", "B"},
        // %DEFINE and %UNDEFINE act where lines are compiled.
        {"%DEFINE Q\n%IFDEF Q\nDEFINE VERB A\n%ENDIF\n%UNDEFINE Q\n%IFDEF Q\nDEFINE VERB B\n%ENDIF\n",
         "", "A"},
        // Unclosed regions at the end are not reported.
        {"DEFINE VERB A\n%IFDEF NOPE\nDEFINE VERB B\n", "", "A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(verbs_of(c.text, c.names), c.verbs);
    }
}

TEST_F(ClReadTest, DirectiveErrorsCarryThePosition) {
    struct Case {
        const char *text;
        int line;
        const char *message;
    } cases[] = {
        {"DEFINE VERB A\n%ELSE\n", 2, "unmatched %ELSE encountered"},
        {"%ENDIF\n", 1, "unmatched %ENDIF encountered"},
        {"%ELIFDEF X\n", 1, "unmatched %ELIFDEF encountered"},
        {"%ELIFNDEF X\n", 1, "unmatched %ELIFNDEF encountered"},
        {"%IFDEF\n", 1, "required argument to %IFDEF is missing"},
        {"%IFNDEF\n", 1, "required argument to %IFNDEF is missing"},
        {"%IFDEF A\n%ELIFDEF\n", 2, "required argument to %ELIFDEF is missing"},
        {"%DEFINE\n", 1, "required argument to %DEFINE is missing"},
        {"%UNDEFINE\n", 1, "required argument to %UNDEFINE is missing"},
        {"%DEFINE FOO\n%DEFINE FOO\n", 2, "FOO is already defined"},
        {"%DEFINE __ORVE\n", 1, "__ORVE is already defined"},
        {"%UNDEFINE NEVER\n", 1, "NEVER must be defined to be undefined"},
        {"%FOO bar\n", 1, "unknown preprocessor directive FOO"},
        {"%\n", 1, "blank preprocessor directive illegal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compile(c.text), 170);
        EXPECT_EQ(reply_value(), 201);
        EXPECT_EQ(reply_text(), c.message + at(c.line));
    }
    // A name over 128 characters, and a full table of names.
    EXPECT_EQ(compile("%DEFINE " + std::string(129, 'N') + "\n"), 170);
    EXPECT_EQ(reply_text(), "definition " + std::string(129, 'N') + " is too long -- shorten" + at(1));
    std::string many;
    for (int i = 0; i < 197; ++i) many += "%DEFINE N" + std::to_string(i) + "\n";
    EXPECT_EQ(compile(many + "DEFINE VERB A\n"), 9) << reply_text(); // 2 + 197 names fit
    cl_end();
    EXPECT_EQ(compile(many + "%DEFINE ONE_MORE\n"), 170);
    EXPECT_EQ(reply_text(), "internal define table has overflowed" + at(198));
}

TEST_F(ClReadTest, EmbeddedCommentsAndIncludes) {
    // "!+!" and the blanks after it go, outside strings; at the end of a line it stays and
    // starts a comment there.
    write_file(path("inc.cld"), "DEFINE VERB B\n");
    const std::string text = "DEFINE VER!+!   B A\n"
                             "    QUALIFIER X, VALUE (DEFAULT=\"a!+! b\") !+!\n"
                             "<" + path("inc.cld") + "\n";
    EXPECT_EQ(compile(text), 9) << reply_text();
    ASSERT_NE(verb_syntax("A"), 0);
    ASSERT_NE(verb_syntax("B"), 0);
    const int32_t x = member(syntax(verb_syntax("A"))->cl_qualifiers, "X");
    ASSERT_NE(x, 0);
    EXPECT_STREQ(type(x)->cl_value.cl_default, "a!+! b");
    cl_end();

    // An error inside an include file names that file and its line.
    write_file(path("bad.cld"), "DEFINE VERB C\n\n  QUALIFIER @\n");
    EXPECT_EQ(compile("DEFINE VERB A\n<" + path("bad.cld") + "\n"), 170);
    EXPECT_EQ(reply_text(), "illegal character \"@\" found" + at(3, "bad.cld"));

    // Six files deep is one too many.
    for (int i = 1; i <= 6; ++i)
        write_file(path("d" + std::to_string(i) + ".cld"),
                   i < 6 ? "<" + path("d" + std::to_string(i + 1) + ".cld") + "\n" : "DEFINE VERB Z\n");
    EXPECT_EQ(compile("<" + path("d1.cld") + "\n"), 170);
    EXPECT_EQ(reply_value(), 170);
    EXPECT_EQ(reply_text().rfind("cannot open command include file -- line #1 in file ", 0), 0u)
        << reply_text();
    EXPECT_EQ(compile("<" + path("d3.cld") + "\n"), 9) << reply_text(); // five deep
    cl_end();
    EXPECT_EQ(compile("<" + path("missing.cld") + "\n"), 170);
    EXPECT_EQ(reply_text(), "cannot open command include file" + at(1));
}

// Reads every token of `text` in `context` with the reader itself.
std::vector<std::string> tokens(const std::string &file, int32_t context) {
    auto s = std::make_unique<cl_compile_state>();
    cl_master_record m{};
    s->master = &m;
    vstring name = vs(file);
    std::vector<std::string> out;
    try {
        if (!cl_open_command_file(&name, s.get())) return {"open failed"};
        cl_read_get_char(s.get());
        for (int i = 0; i < 50; ++i) {
            cl_read_get_token(context, s.get());
            if (s->at_end) break;
            out.push_back(std::string(s->symbol ? "S:" : s->punctuation ? "P:" : "T:") + s->token);
        }
    } catch (const cl_compile_error &) {
        out.push_back("error: " + std::string(cl_global_reply.rp_line.body, cl_global_reply.rp_line.length));
    }
    return out;
}

TEST_F(ClReadTest, TokensAndContexts) {
    using V = std::vector<std::string>;
    struct Case {
        const char *text;
        int32_t context;
        V expected;
    } cases[] = {
        {"\"a\"\"b\" x\n", 0, {"T:a\"b", "S:X"}},
        {"\"open string\nnext\n", 0, {"T:open string", "S:NEXT"}},
        {"SYM!x y z\nnext\n", 0, {"S:SYM", "S:NEXT"}},
        {"SYM;x y z\nnext\n", 0, {"S:SYM", "S:NEXT"}},
        {"ORVE_TABLE:x.dat\n", 1, {"T:ORVE_TABLE:X.DAT"}},
        {"ORVE_TABLE:x.dat\n", 0, {"S:ORVE_TABLE", "P::", "S:X", "P:.", "S:DAT"}},
        {"MixedCase-1 $x\n", 2, {"S:MixedCase-1", "S:$x"}},
        {"MixedCase-1 $x\n", 0, {"S:MIXEDCASE-1", "S:$X"}},
        {"a=(b,c)+d\n", 0, {"S:A", "P:=", "P:(", "S:B", "P:,", "S:C", "P:)", "P:+", "S:D"}},
        {"! a comment\n  ; another\nlast\n", 0, {"S:LAST"}},
        {"x @\n", 0, {"S:X", "error: illegal character \"@\" found -- line #1 in file "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path("tok.cld"), c.text);
        V got = tokens(path("tok.cld"), c.context);
        V want = c.expected;
        if (!want.empty() && want.back().rfind("error:", 0) == 0) want.back() += path("tok.cld");
        EXPECT_EQ(got, want);
    }
    // 96 characters are a token; 97 are too many, for symbols and strings alike.
    write_file(path("tok.cld"), std::string(96, 'A') + " \"" + std::string(96, 'b') + "\"\n");
    EXPECT_EQ(tokens(path("tok.cld"), 0).size(), 2u);
    for (const std::string &t : {std::string(97, 'A'), "\"" + std::string(97, 'b') + "\""}) {
        write_file(path("tok.cld"), t + "\n");
        EXPECT_EQ(compile(t + "\n"), 170);
        EXPECT_EQ(reply_value(), 201);
        EXPECT_EQ(reply_text(), "token is too long" + at(1));
    }
}

TEST_F(ClReadTest, TracesFileLinesAboveLevelFour) {
    capture_trace();
    write_file(path("cmds.cld"), "DEFINE VERB A\n");
    ASSERT_EQ(init(path("cmds"), "", "", 5), 9);
    EXPECT_NE(trace_text().find("File line: DEFINE VERB A\n"), std::string::npos);
}

} // namespace
