// The converter's text forms: record text, text/enriched and HTML to plain lines, and the
// line breaker. Expected lines are worked out by hand from the formatting rules.
#include "encoding/modes.h"
#include "support/cs_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int32_t keep(void *ctx, bigvstring *data, int32_t stream, bool, vstring *) {
    if (stream == 0) static_cast<std::string *>(ctx)->append(data->body, static_cast<size_t>(data->length));
    return 9;
}

std::string convert(content_modes in, const std::string &text, int32_t rm = 80, size_t step = 1000) {
    mode_type *m = new mode_type;
    EXPECT_EQ(mode_init(m, in, cm_text, 0, nullptr), 9);
    m->group_first->rm = rm;
    std::string out;
    vstring reason;
    reason.length = 0;
    for (size_t at = 0; at < text.size(); at += step) {
        bigvstring b = orve_test::cs<1024>(text.substr(at, step));
        EXPECT_EQ(mode_code(&b, 0, false, &out, keep, m, &reason), 9);
    }
    bigvstring e;
    e.length = 0;
    EXPECT_EQ(mode_code(&e, 0, true, &out, keep, m, &reason), 9);
    mode_end(m);
    delete m;
    return out;
}

struct text_case {
    const char *in;
    const char *out;
};

TEST(ModeText, Record) {
    const text_case cases[] = {
        {"ab\b_\n", "ab\r\n"},
        {"_\bx\n", "x\r\n"},
        {"x\b_\n", "x\r\n"},
        {"a\rb\n", "b\r\n"},
        {"one\n\ntwo\n", "one\r\n\r\ntwo\r\n"},
        {"ab\tc\n", "ab      c\r\n"},
        {"no end", "no end\r\n"},
        {"keep  two\n", "keep  two\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(convert(cm_record, c.in), c.out) << c.in;
    EXPECT_EQ(convert(cm_record_attribute, "ab\b_\n"), "ab\r\n");
}

TEST(ModeText, Enriched) {
    const text_case cases[] = {
        {"<bold>word</bold>\n", "word\r\n"},
        {"a<<b\n", "a<b\r\n"},
        {"one\n\ntwo\n", "one\r\ntwo\r\n"},
        {"<x-unknown>text</x-unknown>\n", "text\r\n"},
        {"a<b c\n", "a<B c\r\n"}, // the command was read in upper case
    };
    for (const auto &c : cases) EXPECT_EQ(convert(cm_enriched, c.in), c.out) << c.in;
    EXPECT_EQ(convert(cm_enriched, "<nofill>aaaa bbbb cccc\n</nofill>", 10), "aaaa bbbb cccc\r\n");
    EXPECT_EQ(convert(cm_enriched, "aaaa bbbb cccc\n", 10), "aaaa bbbb\r\ncccc\r\n");
    // Markup cut between calls reads whole.
    EXPECT_EQ(convert(cm_enriched, "<bold>word</bold> x\n", 80, 3), "word x\r\n");
}

TEST(ModeText, Html) {
    const text_case cases[] = {
        {"a&lt;b", "a<b\r\n"},
        {"a&zork;b", "a&zork;b\r\n"},
        {"&copy x", "(c)x\r\n"},
        {"&amp&lt;", "&<\r\n"},
        {"one<br>two", "one\r\ntwo\r\n"},
        {"one<p>two", "one\r\n\r\ntwo\r\n"},
        {"one<P align=\"left\">two", "one\r\n\r\ntwo\r\n"},
        {"end.   next", "end.  next\r\n"},
        {"a    b", "a b\r\n"},
        {"line\nbreak", "line break\r\n"},
        {"<b>bold</b>", "bold\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(convert(cm_html, c.in), c.out) << c.in;
}

TEST(ModeText, LineBreaker) {
    EXPECT_EQ(convert(cm_record, "aaaa bbbb cccc dddd\n", 10), "aaaa bbbb\r\ncccc dddd\r\n");
    EXPECT_EQ(convert(cm_record, std::string(25, 'w') + "\n", 10),
              std::string(10, 'w') + "\r\n" + std::string(10, 'w') + "\r\n" + std::string(5, 'w') + "\r\n");
    // rm 5 with lm 0: lines are still 8 wide.
    EXPECT_EQ(convert(cm_record, "abcdefghijkl\n", 5), "abcdefgh\r\nijkl\r\n");
    // A paragraph of 4000 characters is broken while it is read; nothing is lost.
    std::string para;
    for (int i = 0; i < 800; ++i) para += "word ";
    const std::string out = convert(cm_html, para, 80, 700);
    std::string joined;
    size_t lines = 0;
    for (size_t at = 0; at < out.size();) {
        const size_t e = out.find("\r\n", at);
        ASSERT_NE(e, std::string::npos);
        EXPECT_LE(e - at, 80u);
        joined.append(joined.empty() ? "" : " ").append(out, at, e - at);
        at = e + 2;
        ++lines;
    }
    EXPECT_EQ(joined + " ", para);
    EXPECT_GE(lines, 50u);
}

} // namespace
