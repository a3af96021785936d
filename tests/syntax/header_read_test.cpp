/* Header reading: one table of headers to lines (type, text, overflow) read by both readers,
 * the push reader fed in every split (one byte per call, splits inside CR LF and labels), the
 * limits (1501 lines, 139 at once), failures of the read-line routine, and the 8-bit check. */
#include "syntax/header_read.h"
#include "support/cs_fixtures.h"
#include "support/orve_test.h"

#include <random>
#include <string>
#include <vector>

namespace {

using orve_test::text;

struct Line {
    he_line_types type;
    std::string text;
    bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Line &l) {
    return o << "{" << l.type << ", \"" << l.text << "\"}";
}

std::string full_text(const he_line_buffer *l) {
    std::string s = text(l->ltext);
    for (const bigvstringl *n = l->lover; n; n = n->link) s += text(n->val);
    return s;
}

// The woven list of a header, empty lines left out (the push reader's leading he_other).
std::vector<Line> woven(he_header h, bool skip_empty = true) {
    std::vector<Line> out;
    for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex) {
        if (skip_empty && l->ltext.length == 0 && l->lover == nullptr) continue;
        out.push_back({l->ltype, full_text(l)});
    }
    return out;
}

struct Source {
    std::vector<std::string> lines;
    size_t next = 0;
    int calls = 0;
    rp_replyval fail_at = 0; // the call number that fails with 201, 0: none
    size_t cut = 0;          // longer lines come in pieces of this many bytes, 0: whole
    size_t at = 0;           // where the next piece of the current line starts
};

rp_replyval read_line(void *context, bigvstring *line) {
    Source *s = static_cast<Source *>(context);
    s->calls++;
    if (s->fail_at && s->calls == s->fail_at) return 201;
    if (s->next >= s->lines.size()) return 139;
    const std::string &l = s->lines[s->next];
    if (s->cut > 0 && l.size() - s->at > s->cut) {
        orve::cs_set(line, l.data() + s->at, static_cast<int32_t>(s->cut));
        s->at += s->cut;
        return HE_RP_LINE_CONTINUES;
    }
    orve::cs_set(line, l.data() + s->at, static_cast<int32_t>(l.size() - s->at));
    s->at = 0;
    s->next++;
    return RP_OK;
}

// Splits a header text into the physical lines the read-line routine hands out.
std::vector<std::string> physical(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size() - 1;
        out.push_back(text.substr(at, nl - at + 1));
        at = nl + 1;
    }
    return out;
}

struct Header {
    he_header h;
    Header() { he_init_header(h); }
    ~Header() { he_dispose_header(h); }
};

std::vector<Line> read_whole(const std::string &text, const he_header_read_options *o = nullptr) {
    Header x;
    Source s{physical(text)};
    EXPECT_EQ(he_read_legal_header(x.h, &s, read_line, o), RP_OK);
    return woven(x.h);
}

std::vector<Line> push_pieces(const std::string &text, const std::vector<size_t> &cuts,
                              const he_header_read_options *o = nullptr) {
    Header x;
    he_state *st = nullptr;
    size_t at = 0;
    for (size_t c : cuts) {
        he_push_header(&st, x.h, text.data() + at, static_cast<int32_t>(c - at), o);
        at = c;
    }
    he_push_header(&st, x.h, text.data() + at, -static_cast<int32_t>(text.size() - at), o);
    he_dispose_state(&st);
    return woven(x.h);
}

struct Case {
    std::string text;
    std::vector<Line> want;
    bool folds_to_tabs = false;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> c = {
        {"From: a@b\r\nSubject: hi\r\n\r\n", {{he_from, "a@b"}, {he_subject, "hi"}}},
        {"Subject  : spaced\r\n\r\n", {{he_subject, "spaced"}}},
        {"To: A,\r\n   B\r\n\r\n", {{he_to, "A, B"}}},
        {"Subject: A\r\n   B\r\n\r\n", {{he_subject, "A   B"}}},
        {"To: \"A\r\n   B\" <x@y>\r\n\r\n", {{he_to, "\"A   B\" <x@y>"}}},
        {"To: A\r\n   B\tC\r\n\r\n", {{he_to, "A\tB C"}}, true},
        {"X-Foo: bar\r\n\r\n", {{he_xother, "X-Foo: bar"}}},
        {"Content-Whatever: v\r\n\r\n", {{he_contentother, "Content-Whatever: v"}}},
        {"Unknown-Label: v\r\nno colon here\r\n\r\n",
         {{he_other, "Unknown-Label: v"}, {he_other, "no colon here"}}},
        {"Subject: trailing   \r\n\r\n", {{he_subject, "trailing"}}},
        // Unfolding removes the line break alone: the blanks before it stay where the fold's
        // own blanks stay (text fields, unknown fields, quoted strings).
        {"Subject: word9  \r\n word10\r\n\r\n", {{he_subject, "word9   word10"}}},
        {"Subject: word9 \r\n\t word10 \r\n\r\n", {{he_subject, "word9 \t word10"}}},
        {"X-Note: a  \r\n  b\r\n\r\n", {{he_xother, "X-Note: a    b"}}},
        {"Content-Type: multipart/mixed; boundary=\"a  \r\n  b\"\r\n\r\n",
         {{he_content_type, "multipart/mixed; boundary=\"a    b\""}}},
        {"To: A  \r\n   B\r\n\r\n", {{he_to, "A B"}}},
        // A trace field keeps the white space of its folds as the hop that added it wrote it.
        {"Received: from a (a [192.0.2.1]) \r\n\tby b; 1 Feb 2024 10:00:00 -0000\r\n\r\n",
         {{he_received, "from a (a [192.0.2.1]) \tby b; 1 Feb 2024 10:00:00 -0000"}}},
        {"To: x@y\nCc: z@w\n\n", {{he_to, "x@y"}, {he_cc, "z@w"}}},
        // A first line that is a continuation continues no field: its text keeps its blanks,
        // so that it is never written as a field of its own.
        {" Subject: x\r\nTo: a@b\r\n\r\n", {{he_other, " Subject: x"}, {he_to, "a@b"}}},
        {"  orphan text\r\n more\r\n\r\n", {{he_other, "  orphan text more"}}},
        {"\tSubject: x\r\n\r\n", {{he_other, "\tSubject: x"}}, true},
        // With folds taken as tabs, a tab trimmed from a line's end is text (a blank), and
        // only the fold itself is a tab.
        {"Subject: a\t\r\n b\r\n\r\n", {{he_subject, "a \tb"}}, true},
        {"Subject: a \t \r\n\tb\r\n\r\n", {{he_subject, "a   \tb"}}, true},
        // A value that starts on a continuation line: the fold's blanks stand where the blanks
        // after the colon stand and are no part of the value.
        {"Subject:\r\n   x  y\r\n\r\n", {{he_subject, "x  y"}}},
        {"To:\r\n\tb@c,\r\n d@e\r\n\r\n", {{he_to, "b@c, d@e"}}},
        {"Subject:  \r\n \tx\r\n\r\n", {{he_subject, "x"}}, true},
    };
    return c;
}

TEST(HeaderRead, WholeLinesTable) {
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.text);
        he_header_read_options o{1, c.folds_to_tabs ? 1 : 0};
        EXPECT_EQ(read_whole(c.text, &o), c.want);
    }
}

TEST(HeaderRead, MailboxSeparatorGoes) {
    EXPECT_EQ(read_whole("From someone@example.com Mon Jan  1 00:00:00 2024\r\nTo: a@b\r\n\r\n"),
              (std::vector<Line>{{he_to, "a@b"}}));
}

TEST(HeaderRead, LongFoldedValueSpillsIntoOverflow) {
    std::string value;
    std::string text = "Subject: ";
    for (int i = 0; i < 30; i++) {
        std::string piece(99, char('a' + i % 26));
        text += (i ? "\r\n " : "") + piece;
        value += (i ? " " : "") + piece;
    }
    text += "\r\n\r\n";
    Header x;
    Source s{physical(text)};
    ASSERT_EQ(he_read_legal_header(x.h, &s, read_line, nullptr), RP_OK);
    const he_line_buffer *l = x.h[he_subject];
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ltext.length, 1024);
    ASSERT_NE(l->lover, nullptr);
    EXPECT_EQ(full_text(l), value);
    EXPECT_EQ(push_pieces(text, {}), (std::vector<Line>{{he_subject, value}}));
}

// A routine that hands out a long physical line in pieces marks each piece but the last as going
// on: the pieces make one line, blanks at a cut kept, and the fields after it stay fields. The
// push reader, fed the same bytes, gives the same lines.
TEST(HeaderRead, PiecesOfALongLineMakeOneLine) {
    std::string words;
    for (int i = 0; words.size() < 2600; i++) words += "word" + std::to_string(i) + (i % 7 ? " " : "  ");
    const std::string text = "From " + std::string(1500, 's') + " Mon Jan  1 00:00:00 2024\n" +
                             "Subject: " + words + "\n" + "X-Long: " + std::string(2100, 'x') + "\n" +
                             "To: a@b\n\n";
    const std::vector<Line> want = push_pieces(text.substr(text.find('\n') + 1), {});
    ASSERT_EQ(want.size(), 3u);
    for (size_t cut : {size_t{100}, size_t{1000}, size_t{1023}}) {
        SCOPED_TRACE(cut);
        Header x;
        Source s{physical(text)};
        s.cut = cut;
        ASSERT_EQ(he_read_legal_header(x.h, &s, read_line, nullptr), RP_OK);
        EXPECT_EQ(woven(x.h), want);
    }
}

TEST(HeaderRead, LimitsAndFailures) {
    Header a;
    Source empty{{}};
    EXPECT_EQ(he_read_legal_header(a.h, &empty, read_line, nullptr), RP_OK);
    EXPECT_EQ(a.h[he_weave_first], nullptr);

    Header b;
    Source many;
    for (int i = 0; i < 3000; i++) many.lines.push_back("X-N: " + std::to_string(i) + "\n");
    EXPECT_EQ(he_read_legal_header(b.h, &many, read_line, nullptr), RP_OK);
    EXPECT_EQ(many.calls, HE_MAX_HEADER_LINES);

    Header c;
    Source failing{{"To: a@b\n", "Cc: c@d\n", "Subject: x\n"}, 0, 0, 3};
    EXPECT_EQ(he_read_legal_header(c.h, &failing, read_line, nullptr), 201);
    EXPECT_EQ(woven(c.h), (std::vector<Line>{{he_to, "a@b"}, {he_cc, "c@d"}})) << "lines so far kept";
}

TEST(HeaderRead, PushedInEverySplitGivesTheSameLines) {
    std::mt19937 rng(7);
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.text);
        he_header_read_options o{1, c.folds_to_tabs ? 1 : 0};
        const auto want = push_pieces(c.text, {}, &o);
        EXPECT_EQ(want, c.want);
        std::vector<size_t> every;
        for (size_t i = 1; i < c.text.size(); i++) every.push_back(i);
        EXPECT_EQ(push_pieces(c.text, every, &o), want) << "one byte per call";
        for (int round = 0; round < 20; round++) {
            std::vector<size_t> cuts;
            for (size_t i = 1; i < c.text.size(); i++)
                if (rng() % 3 == 0) cuts.push_back(i);
            EXPECT_EQ(push_pieces(c.text, cuts, &o), want);
        }
    }
}

TEST(HeaderRead, PushKeepsItsLeadingEmptyOtherLine) {
    Header x;
    he_state *st = nullptr;
    const std::string text = "To: a@b\r\n";
    he_push_header(&st, x.h, text.data(), -static_cast<int32_t>(text.size()), nullptr);
    he_dispose_state(&st);
    const auto all = woven(x.h, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (Line{he_other, ""}));
    EXPECT_EQ(all[1], (Line{he_to, "a@b"}));
    EXPECT_EQ(x.h[he_other]->lnext, nullptr) << "the classified line left the he_other list";
}

TEST(HeaderRead, EightBitCheck) {
    Header x;
    Source s{physical("Subject: caf\xc3\xa9\r\nTo: a@b\r\n\r\n")};
    ASSERT_EQ(he_read_legal_header(x.h, &s, read_line, nullptr), RP_OK);
    EXPECT_TRUE(he_check_header_for_8bit(x.h));
    EXPECT_TRUE(x.h[he_subject]->l8bit);
    EXPECT_FALSE(x.h[he_to]->l8bit);
    Header y;
    Source t{physical("To: a@b\r\n\r\n")};
    ASSERT_EQ(he_read_legal_header(y.h, &t, read_line, nullptr), RP_OK);
    EXPECT_FALSE(he_check_header_for_8bit(y.h));
}

} // namespace
