// Values of header field texts: priorities, sensitivities, prohibitions and the other keyword
// fields, with comments, odd case and texts longer than one string.
#include "syntax/headervalues.h"

#include "core/lists.h"
#include "datetime_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace dt_test;

namespace {

int32_t priority(const std::string &text) {
    bigvstring b = bvs(text);
    return he_priority_text_value(&b, nullptr);
}

TEST(HeaderValues, Priority) {
    // Keywords give their value directly, from third-class 0 to urgent 4, while a number n from -2
    // to 2 gives n + 2: "-2" is 0, "2" is 4 and "3" is out of range. Comments and outer blanks do
    // not count, but a further word, as in "urgent please", makes the text unknown.
    const std::pair<const char *, int> cases[] = {
        {"urgent (x)", 4},       {"  Non-Urgent ", 2}, {"third-class", 0}, {"NORMAL", 3},
        {"-1", 1},               {"-2", 0},            {"2", 4},           {"0", 2},
        {"3", -1},               {"-3", -1},           {"urgent please", -1},
        {"(only a comment)", -1}, {"", -1},            {"1 (one)", 3},     {"16%1", 3},
    };
    for (const auto &[text, want] : cases) EXPECT_EQ(priority(text), want) << text;
    bigvstring b = bvs("normal");
    EXPECT_EQ(he_msmail_priority_text_value(&b, nullptr), 3);
    b = bvs("1");
    EXPECT_EQ(he_msmail_priority_text_value(&b, nullptr), -1) << "keywords only";
}

TEST(HeaderValues, SensitivityAndProhibition) {
    // Numbers stand for themselves here, without the shift used for priority: "2" is 2, and 0 and
    // 4 lie outside.
    const std::pair<const char *, int> sensitivity[] = {
        {"company-confidential", 3}, {"PERSONAL", 1}, {"Private (p)", 2}, {"2", 2},
        {"4", -1},                   {"0", -1},       {"secret", -1}};
    for (const auto &[text, want] : sensitivity) {
        bigvstring b = bvs(text);
        EXPECT_EQ(he_sensitivity_text_value(&b, nullptr), want) << text;
    }
    // 0 is a real result, prohibited, so a caller must compare with -1 to find a missing value.
    const std::pair<const char *, int> prohibition[] = {
        {"prohibited", 0}, {"Allowed", 1}, {"1", 1}, {"0", 0}, {"2", -1}, {"maybe", -1}};
    for (const auto &[text, want] : prohibition) {
        bigvstring b = bvs(text);
        EXPECT_EQ(he_prohibition_text_value(&b, nullptr), want) << text;
    }
}

TEST(HeaderValues, OtherTablesAndNumbers) {
    struct {
        const he_keyword_table *table;
        const char *text;
        // lb and ub bound the numbers taken in place of a keyword: "4" with ub 3 gives -1.
        int32_t lb, ub, want;
    } cases[] = {
        {&he_text_importance, "High", 0, 2, 2},
        {&he_text_importance, "1", 0, 2, 1},
        {&he_text_boolean, "TRUE", 0, 1, 1},
        {&he_text_autosubmitted, "auto-replied (vacation)", 0, 3, 2},
        {&he_text_autosubmitted, "4", 0, 3, -1},
        {&he_text_content_type, " p2 ", 0, 0, 0},
    };
    for (const auto &c : cases) {
        bigvstring b = bvs(c.text);
        EXPECT_EQ(he_read_keyword(&b, nullptr, *c.table, true, c.lb, c.ub), c.want) << c.text;
    }
    // Failure gives lb - 1, not a fixed -1: "x" with lb 5 gives 4. Reading stops after the digits,
    // so "  7 tail" is 7. 2147483648 is one more than an int32_t holds and must be refused, not
    // wrapped.
    const std::tuple<const char *, int32_t, int32_t, int32_t> numbers[] = {
        {"12", 0, 2147483647, 12}, {"  7 tail", 0, 10, 7}, {"11", 0, 10, -1},
        {"x", 5, 10, 4},           {"", 0, 10, -1},        {"2147483648", 0, 2147483647, -1},
    };
    for (const auto &[text, lb, ub, want] : numbers) {
        bigvstring b = bvs(text);
        EXPECT_EQ(he_getnum(&b, lb, ub), want) << text;
    }
}

TEST(HeaderValues, KeywordsSpreadOverAnOverflowChain) {
    // "urgent" with its comment split between the string and a chain node.
    bigvstring head = bvs("  urg");
    bigvstringl *node = orve::new_clear_bigvstringl();
    orve::cs_sets(&node->val, "ent (a comment)");
    // The parts are joined before the lookup: "  urg" and "ent (a comment)" give urgent. The node
    // is only read and stays with the test, which fills it again below and disposes it at the end.
    EXPECT_EQ(he_priority_text_value(&head, node), 4);
    // More than 1024 characters after compression: no value, nothing leaked.
    std::string longer(1000, 'x');
    // 1000 letters, the blank and 1000 more make 2001 characters, and the single blank leaves
    // nothing to compress away.
    orve::cs_sets(&node->val, (std::string(" ") + longer).c_str());
    head = bvs(longer);
    EXPECT_EQ(he_priority_text_value(&head, node), -1);
    dispose_bigvstringl_list(&node);
}

TEST(HeaderValues, KeywordTexts) {
    bigvstring out = bvs("old");
    EXPECT_TRUE(he_keyword_text(he_text_priority, 4, &out));
    EXPECT_EQ(str(out), "urgent");
    EXPECT_TRUE(he_keyword_text(he_text_sensitivity, 3, &out));
    EXPECT_EQ(str(out), "Company-Confidential");
    EXPECT_TRUE(he_keyword_text(he_text_autosubmitted, 0, &out));
    EXPECT_EQ(str(out), "Not-auto-submitted");
    // Sensitivity has no text for 0 and priority ends at 4. A failed call must leave out alone, so
    // the text of the last success is still there.
    EXPECT_FALSE(he_keyword_text(he_text_sensitivity, 0, &out));
    EXPECT_FALSE(he_keyword_text(he_text_priority, 5, &out));
    EXPECT_EQ(str(out), "Not-auto-submitted");
    // Every keyword reads back to its own value.
    for (const he_keyword_table *t : {&he_text_priority, &he_text_sensitivity, &he_text_prohibition,
                                      &he_text_importance, &he_text_boolean,
                                      &he_text_autosubmitted, &he_text_content_type})
        for (int32_t v = t->first_value; v < t->first_value + t->count; ++v) {
            // Stops the test on failure, since out would still hold the keyword of an earlier
            // value.
            ASSERT_TRUE(he_keyword_text(*t, v, &out));
            // Numbers are switched off by the false, so the value can come only from matching the
            // keyword.
            EXPECT_EQ(he_read_keyword(&out, nullptr, *t, false, 0, 0), v) << str(out);
        }
}

} // namespace
