// Parsing command lines: verbs and abbreviations, qualifiers and their values, parameters and
// groups, keyword values and syntax switches, defaults, required parameters, disallows, the
// labels and their queries, the usage text, and the tokenizer's styles and contexts.
#include "cl_fixture.h"

#include "cmdline/clparse.h"
#include "os/users.h"

#include <algorithm>
#include <cstdio>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace orve_test;

namespace {

class ClParseTest : public ClTest {
  protected:
    void SetUp() override {
        ClTest::SetUp();
        ASSERT_EQ(init(std::string(ORVE_FIXTURES) + "/cmdline/parse"), 9) << reply_text();
    }
    rp_replyval parse(const std::string &line, int32_t style = 1) {
        hugevstring l{};
        orve::cs_set(&l, line.data(), static_cast<int32_t>(line.size()));
        return cl_parse(&l, style);
    }
    static std::string value(const char *name, rp_replyval *status = nullptr) {
        vstring v{};
        const rp_replyval r = cl_get_value(name, &v);
        if (status != nullptr) *status = r;
        return std::string(v.body, v.length);
    }
    static std::string usage_text() {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        cl_usage(f);
        std::fclose(f);
        std::string out(buf, len);
        std::free(buf);
        return out;
    }
    static std::string dump() {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        cl_dump(f);
        std::fclose(f);
        std::string out(buf, len);
        std::free(buf);
        return out;
    }
};

TEST_F(ClParseTest, VerbsAndAbbreviations) {
    EXPECT_EQ(parse("CO x"), 201);
    EXPECT_EQ(reply_text(), "Unrecognized command verb: CO");
    ASSERT_EQ(parse("COP"), 9) << reply_text();
    EXPECT_EQ(value("$VERB"), "COPY");
    ASSERT_EQ(parse("com x"), 9) << reply_text();
    EXPECT_EQ(value("$VERB"), "COMPARE");
    EXPECT_EQ(parse(""), 138);
    EXPECT_EQ(reply_text(), "No verb on line");
    EXPECT_EQ(parse("COPY /"), 139);
    EXPECT_EQ(reply_text(), "Missing qualifier name");
    EXPECT_EQ(parse("\"COPY\""), 201);
    EXPECT_EQ(reply_text(), "Command verb must be a symbol: COPY");
    EXPECT_EQ(parse("NOCOPY"), 201);
    EXPECT_EQ(reply_text(), "Negation of verb \"COPY\" not allowed");
    EXPECT_EQ(parse("compare"), 201);
    EXPECT_EQ(reply_text(), "Required parameter P1 is missing");
}

TEST_F(ClParseTest, QualifiersAndTheirValues) {
    ASSERT_EQ(parse("COPY /NOLOG"), 9) << reply_text();
    EXPECT_EQ(cl_present("LOG"), 179);
    EXPECT_EQ(parse("COMPARE x /NOLOG"), 201);
    EXPECT_EQ(reply_text(), "Qualifier LOG cannot be negated");
    EXPECT_EQ(parse("COPY /NOLOG=x"), 201);
    EXPECT_EQ(reply_text(), "Value not allowed on negated qualifier LOG");
    EXPECT_EQ(parse("COPY /LOG=x"), 201);
    EXPECT_EQ(reply_text(), "Value not allowed on LOG qualifier");

    ASSERT_EQ(parse("COPY /OUT=(a,b)"), 9) << reply_text();
    rp_replyval st = 0;
    EXPECT_EQ(value("OUT", &st), "a");
    EXPECT_EQ(st, 9);
    EXPECT_EQ(value("OUT", &st), "b"); // the list goes on
    EXPECT_EQ(st, 9);
    EXPECT_EQ(value("OUT", &st), "");
    EXPECT_EQ(st, 178);
    EXPECT_EQ(parse("COPY /OUT=a,b"), 201);
    EXPECT_EQ(reply_text(), "Blank parameter values not allowed");
    EXPECT_EQ(parse("COPY /COUNT=(1,2)"), 201);
    EXPECT_EQ(reply_text(), "List of qualifier values not allowed");
    EXPECT_EQ(parse("COPY /OUT=(a,)"), 201);
    EXPECT_EQ(reply_text(), "Empty \"()\" group element is illegal");
    EXPECT_EQ(parse("COPY /OUT=(a"), 201);
    EXPECT_EQ(reply_text(), "Qualifier value group open at end of line");
    EXPECT_EQ(parse("COPY /OUT=(a}"), 201);
    EXPECT_EQ(reply_text(), "\"(}\" grouping character mismatch");
    EXPECT_EQ(parse("COPY /OUT=((a))"), 201);
    EXPECT_EQ(reply_text(), "Nested qualifier value groupings are not allowed");
    EXPECT_EQ(parse("COPY /XYZ"), 201);
    EXPECT_EQ(reply_text(), "Unrecognized qualifier XYZ");
    EXPECT_EQ(parse("COPY /COLOUR=PURPLE"), 201);
    EXPECT_EQ(reply_text(), "Value \"PURPLE\" invalid as argument to COLOUR qualifier");
}

TEST_F(ClParseTest, QueriesDefaultsAndLists) {
    ASSERT_EQ(parse("COPY a /BARE /COLOUR=(RED,GREEN=DARK=7,NOBLUE) /COUNT=16%FF"), 9) << reply_text();
    EXPECT_EQ(cl_present("NAME"), 178); // not given, not DEFAULT
    EXPECT_EQ(cl_present("LOG"), 112);
    EXPECT_EQ(cl_present("NO_SUCH_LABEL"), 201);
    EXPECT_EQ(cl_present("bare"), 9); // names are upper-cased
    rp_replyval st = 0;
    EXPECT_EQ(value("BARE", &st), "");
    EXPECT_EQ(st, 178);
    int32_t n = 0;
    EXPECT_EQ(cl_get_int("COUNT", &n), 9);
    EXPECT_EQ(n, 255);
    // The keyword list walks its elements; other names between do not disturb it.
    EXPECT_EQ(value("COLOR", &st), "RED");
    EXPECT_EQ(value("P1"), "a");
    EXPECT_EQ(value("COLOR", &st), "GREEN");
    EXPECT_EQ(value("COLOR", &st), "NOBLUE");
    EXPECT_EQ(value("COLOR", &st), "");
    EXPECT_EQ(st, 178);
    EXPECT_EQ(value("COLOR", &st), "");
    EXPECT_EQ(st, 178);
    // Keyword labels: LABEL, DESCRIPTION, a keyword's value, and its value's value.
    EXPECT_EQ(value("COLOR.$LABEL"), "ROUGE");
    EXPECT_EQ(value("COLOR.$DESCRIPTION"), "warm");
    EXPECT_EQ(cl_present("COLOR.ROUGE"), 9);
    EXPECT_EQ(value("COLOR.GREEN"), "DARK");
    EXPECT_EQ(value("COLOR.GREEN.DARK"), "7");
    EXPECT_EQ(cl_present("COLOR.BLUE"), 179);
    EXPECT_EQ(value("$IMAGE"), "ORVE_EXE:COPY");
    EXPECT_EQ(value("$ROUTINE"), "COPY_ROUTINE");
    EXPECT_EQ(value("COLOR.$POSITION"), "2");

    // A value default, and cl_get_int forms.
    ASSERT_EQ(parse("COPY /NAME /COUNT=\" -5\""), 9);
    EXPECT_EQ(value("NAME", &st), "none");
    EXPECT_EQ(st, 112);
    EXPECT_EQ(cl_get_int("COUNT", &n), 9);
    EXPECT_EQ(n, -5);
    ASSERT_EQ(parse("COPY /COUNT=0x10"), 9);
    EXPECT_EQ(cl_get_int("COUNT", &n), 194);
}

// A LIST walk past nine elements, of a parameter and of a qualifier value, in both styles:
// every element in order, then the absent end, with the values of other labels unchanged.
TEST_F(ClParseTest, ListWalksPastNineElements) {
    std::string files, outs;
    for (int i = 0; i < 12; ++i) {
        files += (i > 0 ? "," : "") + std::string("f") + std::to_string(i);
        outs += (i > 0 ? "," : "") + std::string("o") + std::to_string(i);
    }
    const std::pair<std::string, int32_t> lines[] = {{"COPY " + files + " /OUT=(" + outs + ") x", 1},
                                                     {"copy -out=(" + outs + ") " + files + " x", 2}};
    for (const auto &[line, style] : lines) {
        ASSERT_EQ(parse(line, style), 9) << line << ": " << reply_text();
        rp_replyval st = 0;
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(value("P1", &st), "f" + std::to_string(i)) << line;
            EXPECT_EQ(st, 9) << line;
            EXPECT_EQ(value("OUT", &st), "o" + std::to_string(i)) << line;
            EXPECT_EQ(st, 9) << line;
        }
        EXPECT_EQ(value("P1", &st), "") << line;
        EXPECT_EQ(st, 178) << line;
        EXPECT_EQ(value("OUT", &st), "") << line;
        EXPECT_EQ(st, 178) << line;
        EXPECT_EQ(value("P1/11"), "f11") << line;
        EXPECT_EQ(cl_present("P1/12"), 178) << line;
        EXPECT_EQ(value("OUT/10"), "o10") << line;
        EXPECT_EQ(value("P2"), "x") << line;
    }
}

TEST_F(ClParseTest, ParametersGroupsAndPositionalQualifiers) {
    ASSERT_EQ(parse("COPY a,b"), 9) << reply_text();
    rp_replyval st = 0;
    EXPECT_EQ(value("P1", &st), "a");
    EXPECT_EQ(value("P1", &st), "b");
    EXPECT_EQ(value("P1", &st), "");
    EXPECT_EQ(st, 178);
    ASSERT_EQ(parse("COPY a b"), 9);
    EXPECT_EQ(value("P1"), "a");
    EXPECT_EQ(value("P2"), "b");
    ASSERT_EQ(parse("COPY (a b) c"), 9) << reply_text();
    EXPECT_EQ(value("P2"), "c");
    EXPECT_EQ(parse("COPY a b c"), 201);
    EXPECT_EQ(reply_text(), "Too many parameters on command line: \"c\"");
    EXPECT_EQ(parse("COPY a b,c"), 201);
    EXPECT_EQ(reply_text(), "List of parameter values not allowed");
    EXPECT_EQ(parse("COPY (a"), 201);
    EXPECT_EQ(reply_text(), "Parameter group open at end of line");
    EXPECT_EQ(parse("COPY a)"), 201);
    EXPECT_EQ(reply_text(), "\")\" grouping character used improperly");
    EXPECT_EQ(parse("COPY {a)"), 201);
    EXPECT_EQ(reply_text(), "\"{)\" grouping character mismatch");
    EXPECT_EQ(parse("COPY ,a"), 201);
    EXPECT_EQ(reply_text(), "Blank parameter values not allowed");

    // A positional qualifier after the second value: found plainly once that value was asked.
    ASSERT_EQ(parse("COPY a /AFTER b /AFTER"), 9) << reply_text();
    EXPECT_EQ(cl_present("1/AFTER"), 9);
    EXPECT_EQ(cl_present("P2"), 9);
    EXPECT_EQ(cl_present("AFTER"), 9);
    EXPECT_NE(dump().find("Label['2/AFTER']"), std::string::npos) << dump();
}

// A group is one parameter value list: its first value is element 0 (P1), as for "a,b" and a
// qualifier's "(a,b)", so a caller walks it from P1.
TEST_F(ClParseTest, AParameterGroupStartsAtElementZero) {
    for (const char *line : {"COPY (a,b)", "COPY {a,b}", "COPY (a b)", "COPY a,b"}) {
        ASSERT_EQ(parse(line), 9) << line << ": " << reply_text();
        rp_replyval st = 0;
        EXPECT_EQ(cl_present("P1"), 9) << line;
        EXPECT_EQ(value("P1", &st), "a") << line;
        EXPECT_EQ(st, 9) << line;
        EXPECT_EQ(value("P1", &st), "b") << line;
        EXPECT_EQ(value("P1", &st), "") << line;
        EXPECT_EQ(st, 178) << line;
        EXPECT_EQ(cl_present("P1/2"), 178) << line;
        EXPECT_EQ(cl_present("P1/3"), 201) << line;
    }
    // A group joined to earlier values goes on counting from them.
    ASSERT_EQ(parse("COPY a,(b,c)"), 9) << reply_text();
    EXPECT_EQ(value("P1"), "a");
    EXPECT_EQ(value("P1"), "b");
    EXPECT_EQ(value("P1"), "c");
    EXPECT_EQ(cl_present("P1/3"), 178);
    // Keyword values in a group: the labels of element 0 are the parameter's own.
    ASSERT_EQ(parse("PICK (RED,BLUE)"), 9) << reply_text();
    EXPECT_EQ(value("P1"), "RED");
    EXPECT_EQ(cl_present("P1.ROUGE"), 9);
    EXPECT_EQ(value("P1"), "BLUE");
}

// "NO" before a keyword that is not NEGATABLE is not that keyword: the value is refused (free
// text for an OPEN value), never recorded as the keyword that was typed with "NO".
TEST_F(ClParseTest, NoBeforeAKeywordThatCannotBeNegated) {
    struct row {
        const char *line;
        rp_replyval reply;
        const char *text;
    };
    const row rows[] = {
        {"SET NOSLOW", 201, "Value \"NOSLOW\" invalid as P1 parameter"},
        {"PICK nored", 201, "Value \"NORED\" invalid as P1 parameter"},
        {"PICK (BLUE,NORED)", 201, "Value \"NORED\" invalid as P1 parameter"},
        {"COPY /COLOUR=nored", 201, "Value \"NORED\" invalid as argument to COLOUR qualifier"},
        {"COPY /COLOUR=(RED,NOGREEN)", 201, "Value \"NOGREEN\" invalid as argument to COLOUR qualifier"},
        {"COPY /COLOUR=GREEN=NODARK", 201, "Value \"NODARK\" invalid as argument to GREEN qualifier value"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(parse(r.line), r.reply) << r.line;
        EXPECT_EQ(reply_text(), r.text) << r.line;
    }
    // The usage text of an invalid parameter lists what would have been accepted.
    EXPECT_EQ(parse("SET NOSLOW", 1 | CL_STYLE_USAGE), 201);
    EXPECT_NE(usage_text().find("SLOW"), std::string::npos) << usage_text();
    // A NEGATABLE keyword still takes "NO"; an OPEN value keeps the text as typed.
    ASSERT_EQ(parse("PICK NOBLUE NORED"), 9) << reply_text();
    rp_replyval st = 0;
    EXPECT_EQ(value("P1", &st), "NOBLUE");
    EXPECT_EQ(st, 179);
    EXPECT_EQ(cl_present("P1.BLUE"), 179);
    EXPECT_EQ(value("P2", &st), "NORED");
    EXPECT_EQ(st, 9);
    EXPECT_EQ(cl_present("P2.ROUGE"), 201);
}

TEST_F(ClParseTest, KeywordParameterSwitchesTheSyntax) {
    ASSERT_EQ(parse("SET FAST 10 /TURBO"), 9) << reply_text();
    EXPECT_EQ(cl_present("P1.FAST"), 9);
    EXPECT_EQ(value("SPEED"), "10");
    EXPECT_EQ(cl_present("TURBO"), 9);
    EXPECT_EQ(value("$ROUTINE"), "FAST_ROUTINE");
    EXPECT_EQ(parse("SET SLOW /TURBO"), 201);
    EXPECT_EQ(reply_text(), "Unrecognized qualifier TURBO");
    EXPECT_EQ(parse("SET FAST /QUIET"), 201); // the new syntax has no QUIET
}

TEST_F(ClParseTest, Disallows) {
    EXPECT_EQ(parse("CHECK /A /B"), 152);
    EXPECT_EQ(reply_text(), "Conflicting parameters and/or qualifiers: (B AND A)");
    EXPECT_EQ(parse("CHECK /A /C"), 152);
    EXPECT_EQ(reply_text(), "Conflicting parameters and/or qualifiers: (C AND A)");
    // D is DEFAULT but not given: absent for the check.
    EXPECT_EQ(parse("CHECK /A"), 9) << reply_text();
    EXPECT_EQ(parse("CHECK /C /D"), 152);
    EXPECT_EQ(reply_text(), "Conflicting parameters and/or qualifiers: (D AND C)");
}

TEST_F(ClParseTest, RequiredParameterAndTheUsageText) {
    EXPECT_EQ(parse("REQ a", 1 | CL_STYLE_USAGE), 201);
    EXPECT_EQ(reply_text(), "Required parameter P2 is missing");
    const std::string u = usage_text();
    EXPECT_EQ(u.rfind("Usage: REQ <String> FAST\n", 0), 0u) << u;
    EXPECT_NE(u.find("SLOW"), std::string::npos) << u;
    EXPECT_EQ(u.find("SECRET"), std::string::npos) << u; // HIDDEN
    // WORLD keywords show only to users with world privilege.
    EXPECT_EQ(u.find("ROOT") != std::string::npos, os_has_world_priv() != 0) << u;
    EXPECT_EQ(parse("REQ a b", 2 | CL_STYLE_USAGE), 201);
    EXPECT_EQ(reply_text(), "Value \"B\" invalid as P2 parameter");
    EXPECT_NE(usage_text().find("req <String> fast\n"), std::string::npos);
}

TEST_F(ClParseTest, WorldKeywordsAreHiddenFromOtherUsers) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const passwd *pw = getpwnam("nobody");
        if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
        orve::reset_identity_cache(); // the identity cached before the switch is root's
        if (parse("REQ a", 1 | CL_STYLE_USAGE) != 201) _exit(3);
        const std::string u = usage_text();
        if (u.find("SLOW") == std::string::npos || u.find("ROOT") != std::string::npos) {
            std::fprintf(stderr, "usage as nobody: %s\n", u.c_str());
            _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ClParseTest, HostileLinesEndPromptly) {
    EXPECT_EQ(parse("COPY " + std::string(4000, '(')), 201);
    EXPECT_EQ(reply_text(), "Nested parameter groupings are not allowed");
    std::string list = "COPY ";
    for (int i = 0; i < 2000; ++i) list += "a,";
    EXPECT_EQ(parse(list), 201);
    EXPECT_EQ(reply_text().rfind("Internal label table has overflowed processing P1", 0), 0u) << reply_text();
    EXPECT_EQ(parse("COPY /COLOUR=(" + std::string(4000, 'R') + ")"), 201);
    EXPECT_EQ(reply_text(), "token is too long");
}

// A parse after one that filled the label table finds an empty table: the same labels, in the
// same slots, as on a fresh table, and no name of the earlier line.
TEST_F(ClParseTest, NextParseEmptiesAFullLabelTable) {
    ASSERT_EQ(parse("COPY /OUT=(a,b) x"), 9) << reply_text();
    const std::string fresh = dump();
    std::string list = "COPY ";
    for (int i = 0; i < 2000; ++i) list += "a,";
    ASSERT_EQ(parse(list), 201);
    ASSERT_EQ(parse("COPY /OUT=(a,b) x"), 9) << reply_text();
    EXPECT_EQ(dump(), fresh);
    // Every chain of the table holds only this parse's names, each once.
    int32_t names = 0, longest = 0;
    double full = 0, chained = 0, average = 0;
    sy_statistics(cl_master_table->label_name_def, cl_master_table->label_size, &names, &full, &chained,
                  &average, &longest);
    EXPECT_EQ(names, static_cast<int32_t>(std::count(fresh.begin(), fresh.end(), '\n')));
    EXPECT_EQ(value("OUT"), "a");
    EXPECT_EQ(value("OUT"), "b");
    EXPECT_EQ(cl_present("P1/5"), 201);
}

// Each parse empties only what the one before it set. After a parse with more labels, or with
// positional "n/" labels, the next one holds just its own: the names of the earlier line are
// gone, every name it dumps is found by sy_find itself (the chains are those sy_find places),
// and a positional label is found again once a later line records one.
TEST_F(ClParseTest, LaterParsesSeeOnlyTheirOwnLabels) {
    const auto names_in_table = [] {
        int32_t names = 0, longest = 0;
        double full = 0, chained = 0, average = 0;
        sy_statistics(cl_master_table->label_name_def, cl_master_table->label_size, &names, &full,
                      &chained, &average, &longest);
        return names;
    };
    const auto dumped = [this] {
        std::vector<std::string> out;
        const std::string d = dump();
        for (size_t at = d.find("Label['"); at != std::string::npos; at = d.find("Label['", at + 1))
            out.push_back(d.substr(at + 7, d.find("']", at) - at - 7));
        return out;
    };
    struct row {
        const char *line;
        std::vector<std::pair<const char *, rp_replyval>> answers; // asked in this order
    };
    const row rows[] = {
        {"COPY a,b /OUT=(x,y) /COLOUR=(RED,GREEN=DARK=7) /COUNT=3 /NAME=n c",
         {{"COLOR.GREEN.DARK", 9}, {"P2", 9}, {"COUNT", 9}}},
        {"COPY a",
         {{"COLOR.GREEN.DARK", 201}, {"P2", 178}, {"COUNT", 178}, {"OUT/1", 201}, {"COLOR", 178}}},
        {"COPY a /AFTER b /AFTER", {{"P2", 9}, {"AFTER", 9}, {"1/AFTER", 9}}},
        {"COPY a b /LOG", {{"P2", 9}, {"AFTER", 178}, {"1/AFTER", 201}, {"LOG", 9}}},
        {"COPY a /AFTER b /AFTER", {{"P2", 9}, {"AFTER", 9}, {"1/AFTER", 9}}},
    };
    for (const row &r : rows) {
        ASSERT_EQ(parse(r.line), 9) << r.line << ": " << reply_text();
        const std::vector<std::string> names = dumped();
        EXPECT_EQ(names_in_table(), static_cast<int32_t>(names.size())) << r.line;
        for (size_t k = 0; k < names.size(); ++k) {
            vstring v = vs(names[k]);
            sy_tableindex slot = 0;
            EXPECT_EQ(sy_find(&v, cl_master_table->label_name_def, cl_master_table->label_size,
                              sy_oldsym, &slot,
                              static_cast<sy_tableindex>(cl_master_table->label_size)),
                      sy_success)
                << r.line << ": " << names[k];
            EXPECT_EQ(slot, static_cast<sy_tableindex>(k + 1)) << r.line << ": " << names[k];
        }
        for (const auto &[name, answer] : r.answers)
            EXPECT_EQ(cl_present(name), answer) << r.line << ": " << name;
    }
}

TEST_F(ClParseTest, DashStyleAndSingleLetters) {
    ASSERT_EQ(parse("tar -ab", 2), 9) << reply_text();
    EXPECT_EQ(cl_present("A"), 9);
    EXPECT_EQ(cl_present("B"), 9);
    ASSERT_EQ(parse("tar -o f", 2), 9) << reply_text();
    EXPECT_EQ(value("O"), "f");
    EXPECT_EQ(parse("tar -o", 2), 201);
    EXPECT_EQ(reply_text(), "Qualifier O missing required value");
    ASSERT_EQ(parse("copy -out=x a", 2), 9) << reply_text();
    EXPECT_EQ(value("OUT"), "x");
}

TEST_F(ClParseTest, TokenizerStylesAndContexts) {
    // FOO/BAR=1 from context 0 in the four styles.
    ASSERT_EQ(parse("COPY FOO/ZAP=1", 1), 201);
    EXPECT_EQ(reply_text(), "Unrecognized qualifier ZAP");
    ASSERT_EQ(parse("copy foo/bar", 2), 9) << reply_text();
    EXPECT_EQ(value("P1"), "foo/bar");
    ASSERT_EQ(parse("copy foo /out=1", 4), 9) << reply_text();
    EXPECT_EQ(value("OUT"), "1");
    // A file value in slash style keeps a bracketed part with commas.
    ASSERT_EQ(parse("COPY [a,b]x"), 9) << reply_text();
    EXPECT_EQ(value("P1"), "[a,b]x");
    // Style 3: "^" in a file value takes the next character, even a blank.
    ASSERT_EQ(parse("COPY a^ b", 3), 9) << reply_text();
    EXPECT_EQ(value("P1"), "a^ b");
    // Dash style: a backslash keeps a double quote in the string.
    ASSERT_EQ(parse("copy \"a\\\"b\"", 2), 9) << reply_text();
    EXPECT_EQ(value("P1"), "a\"b");
    // Rest of the line: stops at a qualifier in slash style, takes all with 32.
    ASSERT_EQ(parse("RUN some words /Q"), 9) << reply_text();
    EXPECT_EQ(value("P1"), "some words");
    EXPECT_EQ(cl_present("Q"), 9);
    ASSERT_EQ(parse("RUN some words /Q", 1 | CL_STYLE_WHOLE_REST), 9) << reply_text();
    EXPECT_EQ(value("P1"), "some words /Q");
    // Expressions are evaluated.
    ASSERT_EQ(parse("CALC 1+2"), 9) << reply_text();
    EXPECT_EQ(value("P1"), "3");
    EXPECT_EQ(parse("CALC 1+"), 201);
    EXPECT_EQ(reply_text().rfind("Error parsing expression: ", 0), 0u) << reply_text();
    // Illegal characters.
    EXPECT_EQ(parse("COPY a\fb"), 197);
    EXPECT_EQ(reply_text(), "illegal character \"\f\" found");
    EXPECT_EQ(parse("copy a ;b", 2), 197);
    EXPECT_EQ(reply_text(), "illegal character \";\" found");
    // Tokens and quoted values are never cut.
    EXPECT_EQ(parse("COPY \"" + std::string(257, 'x') + "\""), 201);
    EXPECT_EQ(reply_text(), "token is too long");
}

TEST_F(ClParseTest, LongLabelNamesAreRefusedNotCut) {
    const std::string q = "QUALIFIER_NAME_OF_THIRTY_CHARS", k = "A_TWENTY_LETTER_WORD";
    // Q.K of 30 and 20 characters is recorded where a query finds it.
    ASSERT_EQ(parse("COPY /" + q + "=" + k), 9) << reply_text();
    EXPECT_EQ(cl_present((q + "." + k).c_str()), 9);
    // Keyword values nest until the label name would pass 128 characters: then the parse fails.
    std::string line = "COPY /" + q;
    for (int i = 0; i < 6; ++i) line += "=" + k;
    EXPECT_EQ(parse(line), 201);
    EXPECT_EQ(reply_text().rfind("Internal error in processing label " + q + "." + k, 0), 0u) << reply_text();
}

TEST_F(ClParseTest, CatflagsAndDump) {
    vstring v{};
    cl_catflags(&v, ',', CL_NEGATABLE | CL_LIST);
    EXPECT_EQ(std::string(v.body, v.length), "NEGATABLE, LIST");
    v.length = 0;
    cl_catflags(&v, ' ', CL_NEGATABLE | CL_LIST | CL_PUMP);
    EXPECT_EQ(std::string(v.body, v.length), "NEGATABLE LIST");
    ASSERT_EQ(parse("COPY a"), 9);
    EXPECT_NE(dump().find("Label['$VERB'] = 'COPY' (OK []);\n"), std::string::npos) << dump();
}

TEST_F(ClParseTest, ImageDefinitionsParseAsCompiledOnes) {
    ASSERT_EQ(parse("COPY a,b /OUT=(x,y) /COLOUR=GREEN=LIGHT /AFTER"), 9);
    const std::string compiled = dump();
    write_bytes(path("parse.img"), cl_image_bytes(cl_master_table));
    cl_end();
    setenv("ORVE_COMMAND_DATA", path("parse.img").c_str(), 1);
    ASSERT_EQ(init(std::string(ORVE_FIXTURES) + "/cmdline/parse", "", "ORVE_COMMAND_DATA"), 9);
    ASSERT_EQ(cl_config_read, config_mapped);
    ASSERT_EQ(parse("COPY a,b /OUT=(x,y) /COLOUR=GREEN=LIGHT /AFTER"), 9);
    EXPECT_EQ(dump(), compiled);
}

TEST_F(ClParseTest, ForeignCommandLines) {
    hugevstring line{};
    std::vector<std::string> args = {"prog", "a", "b c"};
    cl_set_process_arguments(&args);
    ASSERT_TRUE(cl_get_foreign("oqtorve", &line));
    EXPECT_EQ(std::string(line.body, line.length), "oqtorve a \"b c\"");
    args = {"prog", "x\"y z"};
    ASSERT_TRUE(cl_get_foreign("oqtorve", &line));
    EXPECT_EQ(std::string(line.body, line.length), "oqtorve x\"y z");
    args = {"prog"};
    ASSERT_TRUE(cl_get_foreign("oqtorve", &line));
    EXPECT_EQ(std::string(line.body, line.length), "oqtorve");
    args = {"prog", std::string(257, 'f')};
    EXPECT_FALSE(cl_get_foreign("oqtorve", &line));
    args = {"prog"};
    args.insert(args.end(), 20, std::string(250, 'g'));
    EXPECT_FALSE(cl_get_foreign("oqtorve", &line));
    cl_set_process_arguments(nullptr);
}

} // namespace
