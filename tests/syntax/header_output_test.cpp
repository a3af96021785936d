// Tests of header output: headers and options in, lines out.
#include "syntax/charset_double.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Header {
    he_header h;
    Header() { he_init_header(h); }
    explicit Header(const std::string &text, const he_header_read_options *o = nullptr) {
        he_init_header(h);
        he_state *st = nullptr;
        he_push_header(&st, h, text.data(), static_cast<int32_t>(text.size()), o);
        he_push_header(&st, h, "\n", 1, o);
        he_dispose_state(&st);
    }
    ~Header() { he_dispose_header(h); }
};

struct Options {
    he_header_options *o = nullptr;
    Options() { he_init_options(&o); }
    ~Options() { he_dispose_options(&o); }
    he_header_display &operator[](he_line_types t) { return o->headers[t]; }
};

void push_text(vstringl **list, const std::string &text) {
    vstringl *n = orve::new_clear_vstringl();
    orve::cs_set(&n->val, text.data(), static_cast<int32_t>(text.size()));
    vstringl **at = list;
    while (*at) at = &(*at)->link;
    *at = n;
}

struct Sink {
    std::vector<std::string> lines;
    int fail_at = 0;
    rp_replyval fail_with = 0;
};
rp_replyval sink(void *context, const bigvstring *line) {
    auto *s = static_cast<Sink *>(context);
    if (s->fail_at && static_cast<int>(s->lines.size()) + 1 == s->fail_at) return s->fail_with;
    s->lines.emplace_back(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

std::vector<std::string> write(he_header h, int32_t length, int32_t increment = 0,
                               int32_t align = 0, const he_header_options *o = nullptr,
                               const he_header_read_options *r = nullptr) {
    Sink s;
    EXPECT_EQ(he_write_aligned_header(h, length, increment, align, o, r, &s, sink), RP_OK);
    return s.lines;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l;
    return out;
}

// The lines of a header handed to he_read_legal_header one by one, as a caller's reader gives them.
struct Given {
    std::vector<std::string> lines;
    size_t next = 0;
};
rp_replyval given_line(void *context, bigvstring *line) {
    auto *g = static_cast<Given *>(context);
    if (g->next >= g->lines.size()) return 139;
    const std::string &l = g->lines[g->next++];
    orve::cs_set(line, l.data(), static_cast<int32_t>(l.size()));
    return RP_OK;
}

std::vector<std::string> physical_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        out.push_back(text.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    return out;
}

class HeaderOutput : public orve_test::TempDirTest {};

TEST_F(HeaderOutput, LongSubjectFoldsAtTheLastBlankOfTheWindow) {
    std::string subject;
    while (subject.size() < 200) subject += "word" + std::to_string(subject.size()) + " ";
    subject.resize(200);
    Header h("Subject: " + subject + "\n");
    const auto lines = write(h.h, 72);
    ASSERT_GT(lines.size(), 2u);
    std::string back;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 73u) << lines[i];
        EXPECT_EQ(lines[i].back(), '\n');
        if (i > 0) { EXPECT_EQ(lines[i][0], ' ') << lines[i]; }
        back += lines[i].substr(0, lines[i].size() - 1);
    }
    EXPECT_EQ(lines[0].rfind("Subject: ", 0), 0u);
    // Unfolding gives the value back (trailing blank trimmed).
    std::string want = "Subject: " + subject;
    while (want.back() == ' ') want.pop_back();
    EXPECT_EQ(back, want);
}

// A fold only inserts a line break before white space that is there (RFC 5322 2.2.3): with a
// run of blanks at every offset around the folds, in a text field, an unknown field and a
// quoted parameter, no line ends in a blank, unfolding gives the field back byte for byte, and
// reading the lines again (push reader) writes the same lines.
TEST_F(HeaderOutput, FoldsKeepEveryBlank) {
    struct field {
        const char *name, *head, *tail;
        const char *run;
    };
    const field fields[] = {
        {"text", "Subject: ", "", "  "},
        {"text, three blanks", "Subject: ", "", "   "},
        {"text, blank and tab", "Subject: ", "", " \t"},
        {"unknown", "X-Note: ", "", "  "},
        {"quoted boundary", "Content-type: multipart/mixed; boundary=\"", "\"", "  "},
    };
    for (const field &f : fields) {
        for (size_t at = 20; at < 150; ++at) {
            // Words of five, with the run at offset `at` of the value.
            std::string value;
            for (int w = 0; value.size() < 190; ++w) value += "w" + std::to_string(1000 + w) + " ";
            value.replace(at, 1, f.run);
            value.erase(value.find_last_not_of(' ') + 1);
            const std::string line = f.head + value + f.tail;
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(at));
            Header h(line + "\n");
            const auto lines = write(h.h, 72, 20);
            ASSERT_GT(lines.size(), 1u);
            std::string back;
            for (const std::string &l : lines) {
                ASSERT_GE(l.size(), 2u);
                EXPECT_NE(l[l.size() - 2], ' ') << l;
                EXPECT_NE(l[l.size() - 2], '\t') << l;
                back += l.substr(0, l.size() - 1);
            }
            EXPECT_EQ(back, line);
            Header again(joined(lines));
            EXPECT_EQ(write(again.h, 72, 20), lines);
        }
    }
}

// A fold inserts a line break before white space of the field's own and nothing else: no
// blank is added where the field has none while the line can still grow to 998 characters, no
// line holds white space alone (a reader takes it for the header's end), and a catch-all field
// keeps its label on its first line (an empty first line would join it to the field before).
// Read as a queue file is read (whole lines), unfolding the lines gives the fields back byte
// for byte, and reading them again writes the same lines.
TEST_F(HeaderOutput, AFoldInsertsALineBreakAndNothingElse) {
    std::string packed, long_packed;
    for (int i = 1; i <= 30; ++i) packed += (i > 1 ? "," : "") + std::string("host") + (i < 10 ? "0" : "") +
                                           std::to_string(i) + "-admin@relay.example";
    for (int i = 1; i <= 36; ++i) // 1,012 characters: longer than a line, shorter than a read
        long_packed += (i == 1 ? "" : i == 21 ? ", " : ",") + std::string("user") + std::to_string(100 + i) +
                       "-admin@relay.example";
    struct row {
        const char *name;
        std::string text;
    };
    const row rows[] = {
        {"comment after a blank run", "To: " + std::string(75, 'a') + " (" + std::string(80, 'c') + ")\n"},
        {"catch-all past the window", "To: a@b\nX-A:" + std::string(77, 'b') + "\n"},
        {"catch-all URL", "To: a@b\nX-Unsub:<https://list.example/u?id=" + std::string(90, '7') + ">\n"},
        {"packed To", "To: " + packed + "\n"},
        {"packed To past 998 with one blank", "To: " + long_packed + "\n"},
        {"Received, comment then semicolon",
         "Received: from mail.example (mail.example [192.0.2.1]);Mon, 1 Jan 2024 00:00:00 +0000\n"},
        {"Received, comma then comment",
         "Received: from [127.0.0.1] (port=4242,(helo=client.example)) by mx.example with esmtp id "
         "1abcdef-000123-AB;Tue, 2 Jan 2024 10:00:00 +0000\n"},
        {"References", "References: <a1@local.example>,<a2@local.example> <a3@local.example>(c)<a4@local.example>\n"},
    };
    // Every line length from 20 to 120, with the channel's increment and without one.
    for (const row &r : rows)
        for (int32_t length = 20; length <= 120; ++length)
            for (const int32_t increment : {0, 20}) {
                SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(length) + "/" + std::to_string(increment));
                Given sent{physical_lines(r.text)};
                Header h;
                ASSERT_EQ(he_read_legal_header(h.h, &sent, given_line, nullptr), RP_OK);
                const auto lines = write(h.h, length, increment);
                std::string unfolded;
                for (size_t i = 0; i < lines.size(); ++i) {
                    const std::string &l = lines[i];
                    ASSERT_GE(l.size(), 2u);
                    EXPECT_LE(l.size(), 999u);
                    ASSERT_NE(l.find_first_not_of(" \t\n"), std::string::npos) << "line " << i << " holds blanks alone";
                    unfolded += l.substr(0, l.size() - 1);
                    if (i + 1 == lines.size() || (lines[i + 1][0] != ' ' && lines[i + 1][0] != '\t')) unfolded += '\n';
                }
                ASSERT_EQ(unfolded, r.text);
                Given g{lines};
                Header read;
                ASSERT_EQ(he_read_legal_header(read.h, &g, given_line, nullptr), RP_OK);
                ASSERT_EQ(write(read.h, length, increment), lines);
            }
}

// Under headerfoldpreserve every fold is read as a tab and written as a fold: a tab that ended
// a line is text and never makes a line of its own.
TEST_F(HeaderOutput, FoldsReadAsTabsMakeNoLineOfBlanks) {
    const he_header_read_options tabs{1, 1};
    for (const char *text : {"Subject: a\t\n b\n", "Subject: a \t \n\tb\n", "Subject: a\n\t\t b\n"}) {
        SCOPED_TRACE(text);
        Given g{physical_lines(text)};
        Header h;
        ASSERT_EQ(he_read_legal_header(h.h, &g, given_line, &tabs), RP_OK);
        Header p(text, &tabs);
        const auto lines = write(h.h, 80, 20, 0, nullptr, &tabs);
        EXPECT_EQ(write(p.h, 80, 20, 0, nullptr, &tabs), lines) << "both readers";
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1][0], '\t');
        EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "b\n");
        for (const std::string &l : lines) EXPECT_NE(l.find_first_not_of(" \t\n"), std::string::npos) << l;
    }
}

// No line holds white space alone. A blank run that opens a continuation line too long to
// share it with the word after it cannot be written whole: it shrinks to one blank, and the
// word is not cut. Without trimming, the blanks that end a value stay on its last line, and a
// text of blanks alone is not written.
TEST_F(HeaderOutput, NoLineHoldsWhiteSpaceAlone) {
    const std::string word(60, 'w');
    Header h("Subject: a" + std::string(1200, ' ') + "b\nTo: c," + std::string(980, ' ') + word + "\n");
    EXPECT_EQ(write(h.h, 72, 20), (std::vector<std::string>{"Subject: a\n", " b\n", "To: c,\n", " " + word + "\n"}));
    Header fits("Subject: a" + std::string(900, ' ') + "b\n");
    EXPECT_EQ(write(fits.h, 72, 0), (std::vector<std::string>{"Subject: a\n", std::string(900, ' ') + "b\n"}));
    const he_header_read_options untrimmed{0, 0};
    Given g{{"   \n", "Subject: a" + std::string(30, ' ') + "\n", "X-B: c   \n", "\n"}};
    Header u;
    ASSERT_EQ(he_read_legal_header(u.h, &g, given_line, &untrimmed), RP_OK);
    EXPECT_EQ(write(u.h, 20, 0, 0, nullptr, &untrimmed),
              (std::vector<std::string>{"Subject:\n", " a" + std::string(30, ' ') + "\n", "X-B: c   \n"}));
}

// A header whose first line was a continuation: that text is written first, where it
// continues no field, not in its type's turn after Content-type.
TEST_F(HeaderOutput, ALeadingContinuationLineContinuesNoField) {
    Header h(" From: orphan@example.org\nTo: a@example.org\n"
             "Content-Type: multipart/alternative; boundary=\"b1\"\nX-Other: x\n");
    const auto lines = write(h.h, 72, 20);
    EXPECT_EQ(lines, (std::vector<std::string>{" From: orphan@example.org\n", "To: a@example.org\n",
                                               "Content-type: multipart/alternative; boundary=\"b1\"\n",
                                               "X-Other: x\n"}));
    Header again(joined(lines));
    EXPECT_EQ(write(again.h, 72, 20), lines);
    // The whole-line reader keeps the blank too: the line is not written as a Subject field.
    Given g{{" Subject: x\n", "To: a@b\n"}};
    Header read;
    ASSERT_EQ(he_read_legal_header(read.h, &g, given_line, nullptr), RP_OK);
    EXPECT_EQ(write(read.h, 72, 20), (std::vector<std::string>{" Subject: x\n", "To: a@b\n"}));
}

// Resent fields and the Received fields around them keep their order; without resent fields
// the canonical order holds. A Received added at the top of the store stays on top.
TEST_F(HeaderOutput, ResentAndReceivedFieldsKeepTheirOrder) {
    const std::string r1 = "Received: from c.example by d.example; 15 Nov 2017 14:16:18 -0000\n",
                      rf = "Resent-from: carol@example.org\n",
                      rd = "Resent-date: Wed, 15 Nov 2017 14:00:00 +0000\n",
                      r2 = "Received: from a.example by b.example; Wed, 15 Nov 2017 13:00:00 GMT\n",
                      date = "Date: Wed, 15 Nov 2017 12:00:00 +0000\n", from = "From: amy@example.org\n",
                      subject = "Subject: s\n";
    Header h(subject + r1 + rf + rd + r2 + from + date);
    vstring own;
    initstrings(&own, "from e.example by f.example; Wed, 15 Nov 2017 15:00:00 +0000");
    he_add_vstring_header(&own, he_received, he_received, 0, h.h);
    const std::vector<std::string> want = {
        "Received: from e.example by f.example; Wed, 15 Nov 2017 15:00:00 +0000\n", r1, rf, rd, r2, date, from,
        subject};
    EXPECT_EQ(write(h.h, 78, 20), want);
    Header again(joined(want));
    EXPECT_EQ(write(again.h, 78, 20), want);
    // Trimmed into a chain as for the SMTP client: the same order.
    bigvstringl *first = nullptr, *last = nullptr;
    ASSERT_EQ(he_write_trimmed_header(h.h, 78, 20, 0, nullptr, &first, &last), RP_OK);
    std::vector<std::string> chained;
    for (bigvstringl *n = first; n; n = n->link) chained.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    dispose_bigvstringl_list(&first);
    EXPECT_EQ(chained, want);

    Header plain(subject + r1 + r2 + from + date);
    EXPECT_EQ(write(plain.h, 78, 20), (std::vector<std::string>{r1, r2, date, from, subject}));
    // A resent type that its options send to another precedence keeps its own turn.
    Options o;
    o[he_resent_from].precedence = 1;
    o.o->maxprec = 1;
    Header ranked(r1 + rf + rd + r2 + from);
    EXPECT_EQ(write(ranked.h, 78, 20, 0, o.o), (std::vector<std::string>{r1, rd, r2, from, rf}));
}

TEST_F(HeaderOutput, BreakChoicesAndAlignment) {
    // No blank or comma in the first window: the label line alone, then the value.
    const std::string longword(90, 'a');
    Header to("To: " + longword + "@example.org, b@example.org\n");
    auto lines = write(to.h, 72);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "To:\n");
    EXPECT_EQ(lines[1].substr(0, 2), " a");
    // The blank after a comma wins over a later blank less than half a line on.
    Header list("To: alpha@example.org, beta@example.org, Gamma Delta Epsilon <g@example.org>\n");
    lines = write(list.h, 60);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "To: alpha@example.org, beta@example.org,\n");
    EXPECT_EQ(lines[1], " Gamma Delta Epsilon <g@example.org>\n");
    // Alignment 12: "From:" and 8 blanks.
    Header from("From: a@b.example\n");
    EXPECT_EQ(write(from.h, 72, 0, 12), std::vector<std::string>{"From:        a@b.example\n"});
}

TEST_F(HeaderOutput, FoldItemsPutsEachItemOnItsOwnLine) {
    Header h("To: a@x.example, b@x.example, c@x.example\n");
    Options o;
    o[he_to].folditems = 1;
    EXPECT_EQ(write(h.h, 72, 0, 0, o.o),
              (std::vector<std::string>{"To: a@x.example,\n", " b@x.example,\n", " c@x.example\n"}));
}

TEST_F(HeaderOutput, LineIncrementWidensButNeverPast998) {
    Header h("Subject: " + std::string(150, 'x') + " tail\n");
    auto lines = write(h.h, 72, 40);
    // No blank in the first window: the label line alone; the next line widens to the blank.
    EXPECT_EQ(lines, (std::vector<std::string>{"Subject:\n", " " + std::string(150, 'x') + "\n", " tail\n"}));
    // A value with no blank at all: cut at 998 characters, none replaced or lost.
    const std::string v(3000, 'y');
    Header big("Subject: " + v + "\n");
    lines = write(big.h, 72, 1000);
    std::string back;
    for (const std::string &l : lines) {
        EXPECT_LE(l.size(), 999u);
        EXPECT_EQ(l.back(), '\n');
        back += l.substr(0, l.size() - 1);
    }
    std::string want = "Subject:" + v;
    std::string got;
    for (char c : back)
        if (c != ' ') got += c;
    EXPECT_EQ(got, "Subject:" + v);
}

TEST_F(HeaderOutput, LineCharacterAndFieldBudgets) {
    const std::string text = "Comments: one two three four five six seven eight nine ten\n"
                             "Comments: second field\n";
    struct row {
        int32_t maximum, maxlines, cutlines, maxchars;
        std::vector<std::string> want;
    } rows[] = {
        {1, HE_UNLIMITED, HE_UNLIMITED, HE_UNLIMITED,
         {"Comments: one two three four five six\n", " seven eight nine ten\n"}},
        {HE_UNLIMITED, 1, HE_UNLIMITED, HE_UNLIMITED,
         {"Comments: one two three four five six\n", " seven eight nine ten\n"}},
        {HE_UNLIMITED, HE_UNLIMITED, 1, HE_UNLIMITED, {"Comments: one two three four five six\n"}},
        {HE_UNLIMITED, HE_UNLIMITED, HE_UNLIMITED, 8, {"Comments: one two\n"}},
    };
    for (const row &r : rows) {
        Header h(text);
        Options o;
        o[he_comments].maximum = r.maximum;
        o[he_comments].maxlines = r.maxlines;
        o[he_comments].cutlines = r.cutlines;
        o[he_comments].maxchars = r.maxchars;
        EXPECT_EQ(write(h.h, 40, 0, 0, o.o), r.want) << r.maximum << r.maxlines << r.cutlines << r.maxchars;
    }
}

TEST_F(HeaderOutput, FillAndAddWithReferences) {
    write_tailor({"ORVE_SITE=mx.example"});
    struct row {
        const char *header, *fill;
        std::vector<std::string> want;
    } rows[] = {
        {"From: a@b.example\n", "&/From/", {"From: a@b.example\n", "Reply-to: a@b.example\n"}},
        {"Subject: x\n", "&/From/", {"Subject: x\n"}},
        {"Subject: x\n", "&/9:none/", {"Subject: x\n", "Reply-to: none\n"}},
        {"Subject: x\n", "&//", {"Subject: x\n", "Reply-to: &/\n"}},
        {"Subject: x\n", "at &/ORVE_SITE/", {"Subject: x\n", "Reply-to: at mx.example\n"}},
        {"Reply-to: kept@x.example\n", "&/9:none/", {"Reply-to: kept@x.example\n"}},
    };
    for (const row &r : rows) {
        Header h(r.header);
        Options o;
        push_text(&o[he_reply_to].fillin, r.fill);
        auto got = write(h.h, 72, 0, 0, o.o);
        EXPECT_EQ(got, r.want) << r.header << r.fill;
    }
    // ADD texts come even when the field is there, after its lines.
    Header h("Reply-to: a@x.example\n");
    Options o;
    push_text(&o[he_reply_to].addin, "b@x.example");
    EXPECT_EQ(write(h.h, 72, 0, 0, o.o),
              (std::vector<std::string>{"Reply-to: a@x.example\n", "Reply-to: b@x.example\n"}));
}

TEST_F(HeaderOutput, GroupedTypesAlternateAndEudoraJoins) {
    Header h("Comments: c1\nKeywords: k1\nComments: c2\nKeywords: k2\n");
    Options o;
    o[he_comments].group = true;
    o[he_keywords].group = true;
    const auto lines = write(h.h, 72, 0, 0, o.o);
    // One field of each per pass, in the output order (Keywords before Comments).
    EXPECT_EQ(lines, (std::vector<std::string>{"Keywords: k1\n", "Comments: c1\n", "Keywords: k2\n",
                                               "Comments: c2\n"}));
    Header t("To: a@x.example\nTo: b@x.example\nTo: c@x.example\n");
    Options e;
    e[he_to].eudora = 1;
    EXPECT_EQ(write(t.h, 72, 0, 0, e.o),
              std::vector<std::string>{"To: a@x.example, b@x.example, c@x.example\n"});
}

TEST_F(HeaderOutput, OffsetsSizesAndAFailingWriter) {
    Header h("From: a@b.example\nSubject: one two three four five six seven eight\nTo: c@d.example\n");
    Sink s;
    ASSERT_EQ(he_write_aligned_header(h.h, 30, 0, 12, nullptr, nullptr, &s, sink), RP_OK);
    const std::string all = joined(s.lines);
    for (he_line_types t : {he_from, he_subject, he_to}) {
        const he_line_buffer *l = h.h[t];
        ASSERT_NE(l, nullptr);
        // loffs counts the label, its colon and one blank, whatever the alignment adds.
        std::string label(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
        EXPECT_EQ(all.compare(static_cast<size_t>(l->loffs) - label.size() - 1, label.size(), label), 0);
        EXPECT_GT(l->lsize, 0);
    }
    Sink f;
    f.fail_at = 3;
    f.fail_with = 0x80 | 41;
    EXPECT_EQ(he_write_aligned_header(h.h, 30, 0, 0, nullptr, nullptr, &f, sink), 0x80 | 41);
    EXPECT_EQ(f.lines.size(), 2u);
}

TEST_F(HeaderOutput, TrimmedChainHoldsTheSameLines) {
    Header h("From: a@b.example\nSubject: x  \nTo: c@d.example\n");
    bigvstringl *first = nullptr, *last = nullptr;
    ASSERT_EQ(he_write_trimmed_header(h.h, 72, 0, 0, nullptr, &first, &last), RP_OK);
    std::vector<std::string> chain;
    for (bigvstringl *n = first; n; n = n->link) chain.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
    EXPECT_EQ(chain, write(h.h, 72));
    EXPECT_EQ(last->link, nullptr);
    dispose_bigvstringl_list(&first);
}

TEST_F(HeaderOutput, DecodedFormWithEmphasis) {
    charset_double::install();
    Header h("Subject: =?ISO-8859-1?Q?J=F6rg?= here\nTo: x@y.example\n");
    Options o;
    o[he_subject].emphasis = 1 | 16;
    vstring bon, boff, uon, uoff, none, cs1, cs2;
    initstrings(&bon, "<b>");
    initstrings(&boff, "</b>");
    initstrings(&uon, "<u>");
    initstrings(&uoff, "</u>");
    initstrings(&none, "");
    initstrings(&cs1, "ISO-8859-1");
    initstrings(&cs2, "");
    Sink s;
    ASSERT_EQ(he_write_decoded_header(h.h, 72, o.o, &bon, &boff, &uon, &uoff, &none, &none, &cs1,
                                      &cs2, &s, sink),
              RP_OK);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"<b>Subject:</b> <u>J\xf6rg here\n</u>", "To: x@y.example\n"}));
    he_set_charset_routines(nullptr);
}

TEST_F(HeaderOutput, PostScriptWritesTheFirstPageLinesOnly) {
    Header h("From: a(b)@c.example\nSubject: back\\slash\nTo: z@y.example\n");
    Sink s;
    const double size = 10, spacing = 1.5, x = 72;
    double y = 700;
    ASSERT_EQ(he_header_trimmed_to_ps(h.h, nullptr, &size, &spacing, &x, &y, 72, 2, &s, sink), RP_OK);
    ASSERT_EQ(s.lines.size(), 2u + 3u * 2u + 1u);
    EXPECT_EQ(s.lines[0], "/Courier-Bold findfont 10 scalefont\n");
    EXPECT_EQ(s.lines[1], "/Courier findfont 10 scalefont\n");
    EXPECT_EQ(s.lines[2], "/SHOW_HEADERS where\n");
    EXPECT_EQ(s.lines[3], "{pop (From: a\\(b\\)@c.example) SHOW_HEADERS}\n");
    EXPECT_EQ(s.lines[4], "{72 700 moveto exch dup setfont (From:) show exch dup setfont ( a\\(b\\)@c.example) show} ifelse\n");
    EXPECT_EQ(s.lines[7], "{72 685 moveto exch dup setfont (Subject:) show exch dup setfont ( back\\\\slash) show} ifelse\n");
    EXPECT_EQ(s.lines.back(), "pop pop\n");
    EXPECT_DOUBLE_EQ(y, 670);
}

TEST_F(HeaderOutput, DigestFeedsLinesInTypeOrder) {
    Header empty;
    md_type md;
    md_init(&md, sha);
    EXPECT_EQ(he_header_to_md(empty.h, &md), HE_MD_EMPTY);
    Header h("To: b@x.example\nFrom: a@x.example\nComments: c\n");
    md_init(&md, sha);
    EXPECT_EQ(he_header_to_md(h.h, &md), HE_MD_FED);
    vstring digest;
    md_encode(&md, MD_ENCODING_RAW, false, &digest);
    // Types in enumeration order: Comments, From, To, each value followed by CR LF.
    // The push reader's empty he_other line comes last, as an empty text.
    std::string fed = "c\r\na@x.example\r\nb@x.example\r\n";
    if (h.h[he_other]) fed += "\r\n";
    unsigned char want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(fed.data()), fed.size(), want);
    EXPECT_EQ(std::string(digest.body, static_cast<size_t>(digest.length)),
              std::string(reinterpret_cast<char *>(want), sizeof want));
}


TEST_F(HeaderOutput, NulAndBareCarriageReturnInAValueAreWrittenAsBlanks) {
    using namespace std::string_literals;
    Given g{{"Subject: one\0two\rBcc: evil@example.org\n"s, "X-Part: a\rb\0\n"s,
             "To: x@example.org,\r\n"s, " y@example.org\r\n"s, "\n"s}};
    Header h;
    ASSERT_EQ(he_read_legal_header(h.h, &g, given_line, nullptr), RP_OK);
    EXPECT_EQ(write(h.h, 78),
              (std::vector<std::string>{"Subject: one two Bcc: evil@example.org\n",
                                        "To: x@example.org, y@example.org\n", "X-Part: a b\n"}));
    // A line that begins with one would begin with a blank and continue the field before it:
    // it is written ahead of every field, where it continues none.
    Given lead{{"To: a@example.org\n"s, "\rX-Late: v\n"s, "\0Odd: w\n"s, "\n"s}};
    Header l;
    ASSERT_EQ(he_read_legal_header(l.h, &lead, given_line, nullptr), RP_OK);
    EXPECT_EQ(write(l.h, 78), (std::vector<std::string>{" X-Late: v\n", " Odd: w\n", "To: a@example.org\n"}));
    // In the label of a catch-all line a blank could make a known label: it is written as '?'.
    Given label{{"To\0: x@example.org\n"s, "Cc\r : y@example.org\n"s, "\n"s}};
    Header c;
    ASSERT_EQ(he_read_legal_header(c.h, &label, given_line, nullptr), RP_OK);
    EXPECT_EQ(write(c.h, 78), (std::vector<std::string>{"To?: x@example.org\n", "Cc?:  y@example.org\n"}));
}

TEST_F(HeaderOutput, RoundTripThroughTheReaderAndPython) {
    const std::string text =
        "From: Alpha Beta <alpha@example.org>\n"
        "To: one@example.org, \"Two, Three\" <two@example.org>, four@example.org, five@example.org, six@example.org\n"
        "Subject: a subject that is long enough to need folding when it is written at a line length of sixty\n"
        "Message-ID: <abc@example.org>\n"
        "X-Custom: custom value\n";
    Header h(text);
    const auto lines = write(h.h, 60);
    const std::string out = joined(lines);
    Header again(out);
    EXPECT_EQ(write(again.h, 60), lines);
    // Python's parser reads the same values (unfolded, blanks compressed).
    const std::string in = path("h.txt"), py = path("p.py");
    std::ofstream(in, std::ios::binary) << out << "\n";
    std::ofstream(py) << "import sys, email, email.policy, re\n"
                         "m = email.message_from_bytes(open(sys.argv[1],'rb').read(), policy=email.policy.SMTP)\n"
                         "for k, v in m.items():\n"
                         "    print(k + ': ' + re.sub(r'\\s+', ' ', str(v)))\n";
    FILE *p = popen((std::string(ORVE_PYTHON) + " " + py + " " + in).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) got += buf;
    EXPECT_EQ(pclose(p), 0);
    std::string want;
    for (const std::string &l : std::vector<std::string>{
             "From: Alpha Beta <alpha@example.org>",
             "To: one@example.org, \"Two, Three\" <two@example.org>, four@example.org, five@example.org, six@example.org",
             "Subject: a subject that is long enough to need folding when it is written at a line length of sixty",
             "Message-id: <abc@example.org>", "X-Custom: custom value"})
        want += l + "\n";
    // Python lists fields in file order; compare as sets of lines.
    auto sorted_lines = [](const std::string &s) {
        std::vector<std::string> v;
        size_t at = 0, nl;
        while ((nl = s.find('\n', at)) != std::string::npos) {
            v.push_back(s.substr(at, nl - at));
            at = nl + 1;
        }
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted_lines(got), sorted_lines(want));
}

} // namespace
