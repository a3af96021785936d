/* The header field table: the sort order the lookup relies on, the enumerator names, lookups
 * of known and unknown labels, canonical labels, output order and rewrite codes. */
#include "syntax/header_labels.h"
#include "support/cs_fixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Sends labels and types through the lookup in both directions and checks the tables beside it
// against fixed values. The two helpers wrap those directions, so a known type turned into its
// label must come back as the same number. Output order and rewrite codes are read straight from
// their arrays, which ties these tests to the numbering of the enumerators. The last test runs the
// underlying keyword search on a small table of its own.
std::string label_of(int32_t t) {
    bigvstring b{};
    he_get_label(&b, t);
    return orve_test::text(b);
}

he_line_types find(const std::string &s) {
    bigvstring b = orve_test::cs<1024>(s);
    return he_find_label(&b);
}

TEST(HeaderLabels, EveryKnownLabelFindsItsOwnType) {
    // Stops at HE_KNOWN_LABELS because the catch-all types beyond it, such as he_other, have an
    // empty label and could not be found again by it.
    for (int32_t t = 0; t < HE_KNOWN_LABELS; t++) {
        const std::string label = label_of(t);
        ASSERT_FALSE(label.empty()) << t;
        EXPECT_EQ(find(label), t) << label;
        std::string upper = label;
        // The cast to unsigned char matters: toupper is undefined for a negative char.
        for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(find(upper), t) << upper;
    }
}

TEST(HeaderLabels, LookupOfLabels) {
    // Blanks around a label and one colon at its end are accepted, but a blank before the colon is
    // not. The catch-all prefixes need their hyphen: "X-" gives he_xother, while "X" gives
    // he_other.
    struct Case {
        const char *text;
        he_line_types want;
    } cases[] = {
        {"subject", he_subject},
        {"Subject:", he_subject},
        {"  Subject  ", he_subject},
        {"Subject :", he_other},
        {"x-anything", he_xother},
        {"X-", he_xother},
        {"X", he_other},
        {"content-foo", he_contentother},
        {"Content-", he_contentother},
        {"Content", he_other},
        {"Content-type", he_content_type},
        {"Message-ID", he_message_id},
        {"X-Mailer", he_x_mailer},
        {"A1-format", he_a1_format},
        {"X-Sybari-Space", x_sybari_space},
        {"X-Complaints-to", he_x_compliants_to},
        {"Content-legal-qualifications", he_content_legal_qualification},
        {"Subject: hello", he_other},
        {"", he_other},
    };
    for (const auto &c : cases) EXPECT_EQ(find(c.text), c.want) << c.text;
    EXPECT_EQ(find("X-" + std::string(58, 'a')), he_xother) << "60 characters, never searched";
    vstring v = orve_test::vs("to");
    EXPECT_EQ(he_find_label(&v), he_to);
}

TEST(HeaderLabels, CanonicalLabelsAndOutputOrder) {
    EXPECT_EQ(label_of(he_message_id), "Message-id:");
    EXPECT_EQ(label_of(he_other), "");
    EXPECT_EQ(label_of(he_xother), "");
    // Numbers just outside the range, -1 and HE_TYPE_COUNT, must give an empty label.
    EXPECT_EQ(label_of(-1), "");
    EXPECT_EQ(label_of(HE_TYPE_COUNT), "");
    EXPECT_EQ(he_output_order[0], he_return_path);
    EXPECT_EQ(he_output_order[13], he_received);
    EXPECT_EQ(he_output_order[365], he_other);
    EXPECT_EQ(he_output_order[366], he_contentother);
    EXPECT_EQ(he_output_order[367], he_xother);
    EXPECT_EQ(he_output_order[HE_TYPE_COUNT - 1], he_x_mms_protocol);
    // A set drops duplicates, so a full-sized one proves that no type is listed twice; one
    // repeated entry would leave it at least one short.
    std::set<int32_t> seen(he_output_order, he_output_order + HE_TYPE_COUNT);
    EXPECT_EQ(seen.size(), static_cast<size_t>(HE_TYPE_COUNT));
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++) EXPECT_EQ(he_invord[t], t);
}

TEST(HeaderLabels, RewriteCodes) {
    EXPECT_EQ(he_rewrite_flags[he_return_path], rewrite_back_env);
    EXPECT_EQ(he_rewrite_flags[he_to], rewrite_forward);
    EXPECT_EQ(he_rewrite_flags[he_from], rewrite_backward);
    EXPECT_EQ(he_rewrite_flags[he_date], rewrite_datetime);
    EXPECT_EQ(he_rewrite_flags[he_received], rewrite_received);
    EXPECT_EQ(he_rewrite_flags[he_content_type], rewrite_ct);
    EXPECT_EQ(he_rewrite_flags[he_final_recipient], rewrite_back_dsn);
    EXPECT_EQ(he_rewrite_flags[he_content_language], rewrite_lang);
    EXPECT_EQ(he_rewrite_flags[he_x_url], rewrite_url);
    EXPECT_EQ(he_rewrite_flags[he_path], no_rewriting);
    for (int32_t t = he_xother; t < HE_REWRITE_COUNT; t++)
        EXPECT_EQ(he_rewrite_flags[t], no_rewriting) << t;
    for (int32_t t = 0; t < HE_KNOWN_LABELS; t++) {
        EXPECT_NE(he_rewrite_flags[t], rewrite_mixer);
        EXPECT_NE(he_rewrite_flags[t], rewrite_forw_env);
        EXPECT_NE(he_rewrite_flags[t], rewrite_forw_dsn);
    }
}

TEST(HeaderLabels, KeywordSearch) {
    const headervstring table[] = {{3, "abc"}, {3, "abd"}, {4, "abde"}};
    bigvstring line = orve_test::cs<1024>("  ABD: rest");
    // Counting from 0, "ABD" fills places 2 to 4 and the colon is at 5. With 5 as the end the
    // second entry is found whatever the case; with 6 the colon joins the word and the fallback 99
    // comes back.
    EXPECT_EQ(he_search(&line, 2, 5, 1, 3, table, 1, 3, 99, false), 2);
    EXPECT_EQ(he_search(&line, 2, 5, 1, 3, table, 1, 3, 99, true), 2);
    EXPECT_EQ(line.length, 11) << "the length is restored";
    EXPECT_EQ(he_search(&line, 2, 6, 1, 3, table, 1, 3, 99, false), 99);
    // The text from place 2 is "ABD:", equal to "abde" for three letters; then ':' sorts before
    // 'e', hence -1.
    EXPECT_EQ(he_strrank(&line, 2, &table[2]), -1);
    EXPECT_TRUE(he_streq(&line, 8, &table[0]) == false);
    bigvstring out = orve_test::cs<1024>("x");
    he_catbigvstring(&out, &table[2]);
    EXPECT_EQ(orve_test::text(out), "xabde");
}

} // namespace
