// The dump of compiled code: rendering of every element kind and the line hand-over.
#include "expr/expr.h"
#include "expr/expr_fixture.h"

#include "core/lists.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace orve_test;

namespace {

// Hand-built code: chunks are filled to `per_chunk` elements before the next one starts.
struct code_builder {
    // The chunks are also chained through link, which is why the destructor hands over only the
    // first one.
    std::vector<sy_expression *> chunks;
    vstringl *list = nullptr;
    // Passed with list to every sy_copysegstring_n call, so all literals of one builder share the
    // same storage.
    int32_t store = -1;
    int32_t per_chunk;
    explicit code_builder(int32_t per = SY_CHUNK_ELEMENTS) : per_chunk(per) {}
    ~code_builder() {
        sy_expression *head = chunks.empty() ? nullptr : chunks[0];
        sy_dispose_expression(&head);
        dispose_vstringl_list(&list);
    }
    // The returned reference stays usable after later calls: each chunk is its own allocation, so
    // growth of the vector moves pointers and not elements.
    sy_element &add(sy_tokens t) {
        if (chunks.empty() || chunks.back()->length == per_chunk) {
            auto *c = static_cast<sy_expression *>(std::calloc(1, sizeof(sy_expression)));
            if (!chunks.empty()) chunks.back()->link = c;
            chunks.push_back(c);
        }
        // The increment comes first because elements sit at body[1] to body[length]; body[0] stays
        // unused.
        sy_element &e = chunks.back()->body[++chunks.back()->length];
        e = sy_element{};
        e.token = t;
        return e;
    }
    segstring lit(const std::string &s) {
        segstring seg{};
        sy_copysegstring_n(&seg, &list, s.data(), static_cast<int32_t>(s.size()), &store);
        return seg;
    }
    void integer(int32_t n) { add(sy_numbop).u.nval = n; }
    // Needs at least one earlier add, since chunks[0] is read without a check.
    std::string dump(int32_t max = 2147483647) { return dump_of(chunks[0], 0, max); }
};

TEST(ExprDump, RenderingTable) {
    code_builder b;
    // The quote, the percent sign and the bytes 01 and 7F come out as % and two hex digits, while
    // the tilde (7E) stays as it is.
    b.add(sy_stringop).u.str.sval = b.lit(std::string("a\"%\x01~\x7f", 6));
    sy_element &set = b.add(sy_setop);
    sy_set_clear(&set.u.scval);
    // Members print in ascending byte order whatever the order of adding. The single quote is the
    // delimiter here, so it is the one escaped (%27) and the double quote stays plain, the reverse
    // of a string.
    sy_set_add(&set.u.scval, 'b');
    sy_set_add(&set.u.scval, '\'');
    sy_set_add(&set.u.scval, '"');
    sy_set_add(&set.u.scval, 0xff);
    sy_element &f = b.add(sy_funcop);
    f.u.call.fval = b.lit("f");
    // A nonzero fref is printed after a colon; the second call leaves it zero and shows no colon,
    // only its parentheses for flist.
    f.u.call.fref = 1000001;
    sy_element &g = b.add(sy_funcop);
    g.u.call.fval = b.lit("f");
    g.u.call.flist = true;
    EXPECT_EQ(b.dump(), "\"a%22%25%01~%7F\"  '\"%27b%FF'  f:1000001;0  (f);0");

    code_builder t;
    sy_element &tm = t.add(sy_templateop);
    tm.u.tmpl.tval = t.lit("a<b>%");
    // The explicit length keeps the NUL bytes, which would otherwise end the string after its
    // first byte.
    tm.u.tmpl.tchr = t.lit(std::string("\x01\x00\x00\x00\x05", 5));
    t.add(sy_keywordop).u.kval = t.lit("comparator");
    t.add(sy_debugop).u.dval = 3;
    t.add(sy_setundefinedop).u.nval = 2;
    // Neither this element nor the next leaves text of its own; the only trace of the pair is the
    // line break before 2.5.
    t.add(sy_exprop);
    t.add(sy_eostop);
    t.add(sy_realop).u.rval = 2.5;
    EXPECT_EQ(t.dump(), "<a%3Cb%3E%25> <<1 0 0 0 5>>  :comparator  debug[3]  setundefined 2\n2.5");
}

TEST(ExprDump, OperatorsAndWords) {
    const std::pair<sy_tokens, const char *> cases[] = {
        {sy_addop, "+"},        {sy_bnotop, "~"},         {sy_lshiftop, "<<"},
        {sy_neop, "!="},        {sy_xorop, "^^"},          {sy_exchop, ":=:"},
        {sy_assrshop, ">>="},   {sy_squoteop, "'"},        {sy_rcurlop, "}"},
        {sy_listop, "list"},    {sy_clearundefinedop, "clearundefined"},
        {sy_saveundefinedop, "saveundefined"}, {sy_preincop, "pre++"},
        {sy_postdecop, "post--"}, {sy_contains_phraseop, "contains_phrase"},
        {sy_isop, "is"},        {sy_boolop, "bool"},       {sy_elsifop, "elsif"},
        {sy_exitifop, "exitif"}, {sy_stopop, "stop"},
    };
    for (const auto &[tok, want] : cases) {
        // A fresh builder per token keeps the separating blanks of earlier elements out of the
        // comparison.
        code_builder b;
        b.add(tok);
        EXPECT_EQ(b.dump(), want) << tok;
    }
}

TEST(ExprDump, LinesAndLimits) {
    code_builder b(7); // small chunks: the walk crosses many chunk boundaries
    for (int i = 0; i < 30; ++i) b.integer(10 + i);
    // Each element adds two blanks and two digits: a line goes once it passes 60 characters.
    std::string all = b.dump();
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        size_t nl = all.find('\n', at);
        lines.push_back(all.substr(at, nl == std::string::npos ? nl : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 2u);
    // Sixteen numbers take 16 * 2 digits plus 15 * 2 blanks, 62 characters; fifteen take only 58
    // and do not pass 60. The first line therefore holds 10 to 25 and the second begins with 26.
    EXPECT_EQ(lines[0].size(), 62u);
    EXPECT_EQ(lines[0].substr(0, 10), "10  11  12");
    EXPECT_EQ(lines[1].substr(0, 2), "26");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "39");

    EXPECT_EQ(b.dump(1), "10");
    EXPECT_EQ(b.dump(3), "10  11  12");

    // A start index inside the chain, and a refusing writer that stops the walk at once.
    std::vector<std::string> got;
    // Start indexes count from 1, so element 6 is 15. With seven elements to a chunk, 15 and 16
    // end the first chunk and 17 opens the second.
    sy_dump_expression(b.chunks[0], 6, 3, 0, &got, collect_line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "15  16  17");
    int calls = 0;
    sy_dump_expression(
        b.chunks[0], 1, 1000, 0, &calls,
        [](void *ctx, const hugevstring *) {
            ++*static_cast<int *>(ctx);
            return false;
        });
    // The thirty elements would fill two lines, so a single call proves that the false return
    // ended the walk.
    EXPECT_EQ(calls, 1);
}

} // namespace
