/* Kept lines: a field read by either header reader and written by the kept writers goes with
 * the lines and blanks it came with, while its text is what the reader stored; a field that
 * was changed, or whose lines could not go out as they came, is folded as the plain writers
 * fold it; copies carry the kept lines, and forgetting them gives the plain writer's form. */
#include "syntax/header_kept.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include "core/longvalue.h"
#include "core/vstring.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The reader that fills a header: the push reader (whole text in one call, or a byte per
// call, ended by an empty line or by he_push_end) or the whole-line reader.
enum reader { push_whole, push_bytes, push_ended, whole_lines };
const char *const reader_names[] = {"push reader", "push reader, a byte a call", "push reader, he_push_end",
                                    "whole-line reader"};

struct Source {
    std::vector<std::string> lines;
    size_t next = 0;
};

rp_replyval next_line(void *context, bigvstring *line) {
    auto *s = static_cast<Source *>(context);
    if (s->next >= s->lines.size()) return 139;
    const std::string &l = s->lines[s->next++];
    orve::cs_set(line, l.data(), static_cast<int32_t>(l.size()));
    return RP_OK;
}

struct Header {
    he_header h;
    Header() { he_init_header(h); }
    // `text`: header lines with LF ends, without the empty line.
    Header(const std::string &text, reader r, const he_header_read_options *o = nullptr) {
        he_init_header(h);
        if (r == whole_lines) {
            Source s;
            for (size_t at = 0; at < text.size();) {
                const size_t nl = text.find('\n', at);
                s.lines.push_back(text.substr(at, nl + 1 - at));
                at = nl + 1;
            }
            s.lines.push_back("\n");
            EXPECT_EQ(he_read_legal_header(h, &s, next_line, o), RP_OK);
            return;
        }
        he_state *st = nullptr;
        if (r == push_bytes)
            for (char c : text) he_push_header(&st, h, &c, 1, o);
        else
            he_push_header(&st, h, text.data(), static_cast<int32_t>(text.size()), o);
        if (r == push_ended)
            orve::he_push_end(st);
        else
            he_push_header(&st, h, "\n", 1, o);
        he_dispose_state(&st);
    }
    ~Header() { he_dispose_header(h); }
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
};

rp_replyval collect(void *context, const bigvstring *line) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

std::string kept_form(he_header h, int32_t length = 80, int32_t increment = 20) {
    std::string out;
    EXPECT_EQ(orve::he_write_kept_header(h, length, increment, 0, nullptr, nullptr, &out, collect), RP_OK);
    return out;
}

std::string plain_form(he_header h, int32_t length = 80, int32_t increment = 20) {
    std::string out;
    EXPECT_EQ(he_write_aligned_header(h, length, increment, 0, nullptr, nullptr, &out, collect), RP_OK);
    return out;
}

std::string chained_kept_form(he_header h) {
    bigvstringl *first = nullptr, *last = nullptr;
    EXPECT_EQ(orve::he_write_kept_trimmed_header(h, 80, 20, 0, nullptr, &first, &last), RP_OK);
    std::string out;
    while (first != nullptr) {
        bigvstringl *n = first;
        first = n->link;
        out.append(n->val.body, static_cast<size_t>(n->val.length));
        dispose_bigvstringl_cache(&n);
    }
    return out;
}

class HeaderKept : public orve_test::TempDirTest {};

const std::string received = "Received: from localhost (localhost [127.0.0.1])\n"
                             "\tby osm.test (OpenSMTPD) with ESMTP id 4c1d0e2f;\n"
                             "\tTue, 29 Dec 2026 09:00:00 +0000 (UTC)\n";
const std::string references = "References: <a1@local.example>\n <a2@local.example>\n  <a3@local.example>\n";

// Fields as senders write them, each between two plain fields; the kept writers give each one
// back byte for byte, read by every reader, written to a line writer and to a chain.
TEST_F(HeaderKept, EveryReaderKeepsTheLinesAFieldCameWith) {
    std::string packed_to = "To: ";
    for (int i = 1; i <= 12; ++i) packed_to += (i > 1 ? "," : "") + std::string("host0") + std::to_string(i % 10) + "-admin@relay.example";
    packed_to += "\n";
    const std::vector<std::string> fields = {
        received,
        references,
        // Blanks before the fold of a text field, a TAB opening the next line.
        "Subject: a subject that its mail program folded   \n\tafter three blanks\n",
        // No blank after the colon, and two; an empty first line.
        "Subject:x\n",
        "X-Note:  two blanks after an unknown label\n",
        "References:\n <only@local.example>\n",
        // One line past 78 characters that has blanks to fold at, and one without any.
        "Comments: a comment on one line that is longer than a line of seventy-eight characters\n",
        packed_to,
        // A structured field folded inside a quoted string and a comment.
        "From: \"Amy  \n Example\" (the  \n  sender) <amy@local.example>\n",
    };
    for (const std::string &field : fields)
        for (reader r : {push_whole, push_bytes, push_ended, whole_lines}) {
            SCOPED_TRACE(std::string(reader_names[r]) + ": " + field);
            const std::string text = "Message-ID: <kept@local.example>\n" + field + "Keywords: after\n";
            Header h(text, r);
            const std::string out = kept_form(h.h);
            EXPECT_NE(out.find(field), std::string::npos) << out;
            EXPECT_EQ(chained_kept_form(h.h), out);
            // At a narrow line length too: the lines are the sender's, not the channel's (a
            // field of one line within 78 characters is the channel's to fold there).
            if (field.find('\n') + 1 < field.size() || field.size() > HE_KEPT_PLAIN_MAX + 1) {
                EXPECT_NE(kept_form(h.h, 30, 0).find(field), std::string::npos);
            }
        }
}

// A field whose text changed after reading, a copy, and a header whose kept lines were
// forgotten: the changed field and the forgotten header are folded as the plain writer folds
// them, the copy keeps the lines.
TEST_F(HeaderKept, AChangedFieldIsFoldedAfreshAndACopyKeepsTheLines) {
    for (reader r : {push_whole, whole_lines}) {
        SCOPED_TRACE(reader_names[r]);
        Header h(received + references, r);
        ASSERT_NE(kept_form(h.h).find(received), std::string::npos);
        ASSERT_EQ(plain_form(h.h).find(references), std::string::npos) << "the plain writer folds anew";

        Header copy;
        he_copy_header(copy.h, h.h, copy_over, nullptr);
        EXPECT_EQ(kept_form(copy.h), kept_form(h.h));

        // The Received text gets one more character: its lines no longer match it.
        he_line_buffer *l = h.h[he_received];
        ASSERT_NE(l, nullptr);
        std::string changed = orve::long_text(&l->ltext, l->lover) + " ";
        changed.replace(changed.find("4c1d0e2f"), 8, "4c1d0e2g");
        orve::store_long(changed, &l->ltext, &l->lover);
        const std::string kept = kept_form(h.h), plain = plain_form(h.h);
        EXPECT_EQ(kept.find("4c1d0e2f"), std::string::npos);
        EXPECT_NE(kept.find(references), std::string::npos) << "the unchanged field keeps its lines";
        EXPECT_EQ(kept.substr(0, kept.find("References:")), plain.substr(0, plain.find("References:")))
            << "the changed field is folded as the plain writer folds it";

        orve::he_forget_kept(copy.h);
        EXPECT_EQ(kept_form(copy.h), plain_form(copy.h));
    }
}

// Lines that could not go out as they came are folded as the plain writer folds them: a
// continuation line of blanks alone (the next reader ends the header there), a line past 998
// characters, and a header read with its folds marked as TABs.
TEST_F(HeaderKept, LinesThatCannotGoOutAsTheyCameAreFoldedAfresh) {
    const he_header_read_options tabs{1, 1};
    struct Case {
        const char *name;
        std::string text;
        const he_header_read_options *options;
    } cases[] = {
        {"a continuation of blanks alone", "Subject: before\n   \n after\n", nullptr},
        {"a line past 998 characters", "Subject: " + std::string(500, 'a') + " " + std::string(494, 'b') + "\n",
         nullptr},
        {"folds read as TABs", references, &tabs},
    };
    for (const Case &c : cases)
        for (reader r : {push_whole, whole_lines}) {
            SCOPED_TRACE(std::string(c.name) + ", " + reader_names[r]);
            Header h(c.text, r, c.options);
            EXPECT_EQ(kept_form(h.h), plain_form(h.h));
        }
}

// Headers made at random from the pieces senders fold (blank runs of spaces and TABs, quoted
// strings, comments, folds anywhere between words) and read by each reader: what the kept
// writer gives is read back by the same reader to the same texts, type by type, and written
// again to the same bytes.
TEST_F(HeaderKept, RandomFoldedHeadersReadBackToTheSameTexts) {
    std::mt19937 random(20261229);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char *const labels[] = {"Received:", "References:", "Subject:", "To:", "X-Folded:", "From:", "Comments:"};
    const char *const words[] = {"<a1@local.example>", "\"Amy  Example\"", "(a  comment)", "word", "by", "id",
                                 "x;", "host01-admin@relay.example,", "[127.0.0.1])"};
    auto blanks = [&] {
        std::string b;
        for (int i = 1 + pick(3); i > 0; --i) b += pick(3) == 0 ? '\t' : ' ';
        return b;
    };
    for (int run = 0; run < 300; ++run) {
        std::string text;
        for (int f = 1 + pick(5); f > 0; --f) {
            std::string field = labels[pick(7)];
            field += pick(4) == 0 ? std::string() : blanks();
            for (int w = 1 + pick(12); w > 0; --w) {
                field += words[pick(9)];
                if (w > 1) field += pick(4) == 0 ? (pick(2) == 0 ? blanks() : std::string()) + "\n" + blanks() : blanks();
            }
            text += field + (pick(3) == 0 ? blanks() : std::string()) + "\n";
        }
        for (reader r : {push_whole, whole_lines}) {
            SCOPED_TRACE(std::string(reader_names[r]) + ":\n" + text);
            Header first(text, r);
            const std::string out = kept_form(first.h);
            std::string body = out;
            ASSERT_FALSE(body.empty());
            body.pop_back(); // the reader takes lines without the header's last line end
            Header again(body + "\n", r);
            for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
                std::vector<std::string> a, b;
                for (const he_line_buffer *l = first.h[t]; l; l = l->lnext)
                    if (l->ltext.length > 0 || l->lover) a.push_back(orve::long_text(&l->ltext, l->lover));
                for (const he_line_buffer *l = again.h[t]; l; l = l->lnext)
                    if (l->ltext.length > 0 || l->lover) b.push_back(orve::long_text(&l->ltext, l->lover));
                EXPECT_EQ(b, a) << "type " << t << "\n" << out;
            }
            EXPECT_EQ(kept_form(again.h), out);
        }
    }
}

} // namespace
