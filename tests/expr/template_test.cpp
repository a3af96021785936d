// The source form of templates: code, layout tables, pieces and errors.
#include "expr/expr.h"
#include "expr/expr_fixture.h"

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

// The template elements of compiled code, as (text, layout bytes).
std::vector<std::pair<std::string, std::vector<int>>> pieces(const compiled &c) {
    std::vector<std::pair<std::string, std::vector<int>>> out;
    for (int32_t i = 0; i < c.size(); ++i) {
        const sy_element &e = c.at(i);
        if (e.token != sy_templateop) continue;
        std::string layout = literal(e.u.tmpl.tchr);
        std::vector<int> bytes;
        for (unsigned char b : layout) bytes.push_back(b);
        out.emplace_back(literal(e.u.tmpl.tval), bytes);
    }
    return out;
}

TEST(ExprTemplate, ThreeLineLayout) {
    compiled c("template\ncn: 'x'\nmail: 'a' and 'b'\nplain\nendtemplate", 0);
    ASSERT_TRUE(c.ok) << str(c.reason);
    auto p = pieces(c);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].first, "cn: mail:  and plain");
    std::vector<int> want = {3, 3,                      // lines, expressions
                             1, 0, 4, 4, 0,             // cn: 'x'
                             2, 4, 6, 10, 5, 15, 0,     // mail: 'a' and 'b'
                             0, 15, 5};                 // plain
    EXPECT_EQ(p[0].second, want);
    EXPECT_EQ(dump_of(c.exp),
              "clearundefined  \"\"  x;0  0  saveundefined  a;0  0  b;0  0  saveundefined\n"
              "saveundefined  <cn: mail:  and plain> <<3 3 1 0 4 4 0 2 4 6 10 5 15 0 0 15 5>>");
}

TEST(ExprTemplate, SourceRules) {
    struct tcase {
        std::string src;
        std::string text;
        std::vector<int> layout;
    };
    const tcase cases[] = {
        // A doubled quote (or backquote and quote) is one literal quote.
        {"template\nit''s `'\nendtemplate", "it's '", {1, 0, 0, 0, 6}},
        // Trailing blanks and CR are dropped; inner blanks stay.
        {"template\nab  \r\nc d\t\nendtemplate", "abc d", {2, 0, 0, 0, 2, 0, 2, 3}},
        // endtemplate in any case, but only at a word start; its own line is closed.
        {"template\nxendtemplate\nlast EndTemplate", "xendtemplatelast",
         {2, 0, 0, 0, 12, 0, 12, 4}},
        // Blank lines and blanks right after the word are skipped; later ones are lines.
        {"template\n\n x\n\n\nENDTEMPLATE", "x", {3, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0}},
        {"template endtemplate", "", {0, 0}},
        {"template\nq\n  'v'  \n   endtemplate", "q  ", {2, 1, 0, 0, 1, 1, 1, 2, 3, 0}},
    };
    for (const tcase &t : cases) {
        compiled c(t.src, 0);
        ASSERT_TRUE(c.ok) << t.src << ": " << str(c.reason);
        auto p = pieces(c);
        ASSERT_EQ(p.size(), 1u) << t.src;
        EXPECT_EQ(p[0].first, t.text) << t.src;
        EXPECT_EQ(p[0].second, t.layout) << t.src;
    }
}

TEST(ExprTemplate, BackquotedLineAndFollowingCode) {
    compiled c("template\n`x'\nendtemplate + 1", 0);
    ASSERT_TRUE(c.ok) << str(c.reason);
    EXPECT_EQ(dump_of(c.exp),
              "clearundefined  \"\"  setundefined 2  x;0  0  saveundefined  <> <<1 1 1 0 0 0 0>>\n"
              "1  +");
}

TEST(ExprTemplate, LongTemplatesSplitIntoPieces) {
    std::string src = "template\n";
    for (int i = 0; i < 4; ++i) src += std::string(60, static_cast<char>('a' + i)) + "\n";
    src += "endtemplate";
    compiled c(src, 0);
    ASSERT_TRUE(c.ok) << str(c.reason);
    auto p = pieces(c);
    // The piece passes 128 characters at the third line feed; the fourth line starts anew.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].first.size(), 180u);
    EXPECT_EQ(p[1].first, std::string(60, 'd'));
    EXPECT_EQ(c.at(c.size() - 1).token, sy_addop);
    EXPECT_EQ(c.at(0).token, sy_clearundefinedop);
}

TEST(ExprTemplate, Errors) {
    const std::pair<std::string, const char *> cases[] = {
        {"template\nabc", "End of expression before end of template"},
        {"template\n'template x endtemplate'\nendtemplate", "Templates cannot be nested"},
        {"template\n" + std::string(300, 'z') + "\nendtemplate", "Template string is too long"},
        {"template\n'x)\nendtemplate", "Improperly terminated template expression"},
    };
    for (const auto &[src, want] : cases) {
        compile_result r = compile(src, 0);
        EXPECT_FALSE(r.ok) << src;
        EXPECT_EQ(message_of(r.reason), want) << src;
    }
    std::string many = "template\n";
    for (int i = 0; i < 130; ++i) many += "'1'";
    many += "\nendtemplate";
    compile_result r = compile(many, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message_of(r.reason), "Template contains too many expressions");
}

} // namespace
