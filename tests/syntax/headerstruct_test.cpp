// Structured header values over the header store, and header copies, appends and prepends.
#include "syntax/headerstruct.h"

#include "core/compare.h"
#include "core/longvalue.h"
#include "datetime_support.h"
#include "encoding/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dt_test;

namespace {

// A header built line by line, disposed at the end.
struct test_header {
    he_header h;
    test_header() { he_init_header(h); }
    ~test_header() { he_dispose_header(h); }
    // Adds a line behind the lines of its type and at the end of the woven list.
    he_line_buffer *add(he_line_types t, const std::string &text) {
        vstring v = vs(text);
        he_add_vstring_header(&v, t, t, HE_ADD_LAST, h);
        // The new line was put last, so the tail of the type list is the line just added, however
        // many came before it. The header keeps ownership; callers use the pointer to set fields
        // such as lvalu.
        he_line_buffer *l = h[t];
        while (l->lnext != nullptr) l = l->lnext;
        return l;
    }
};

// Follows the links of one type, where woven() below follows the order across all types. Both are
// needed because a line can be in its type list and not in the woven one.
std::vector<std::string> texts_of(he_line_buffer *l) {
    std::vector<std::string> out;
    for (; l != nullptr; l = l->lnext) out.push_back(str(l->ltext));
    return out;
}

std::vector<std::string> woven(he_header h) {
    std::vector<std::string> out;
    for (he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex)
        out.push_back(str(l->ltext));
    return out;
}

TEST(StructuredHeader, Priority) {
    const std::pair<const char *, int> cases[] = {{"urgent (x)", 4}, {"-1", 1}, {"3", -1}};
    for (const auto &[text, want] : cases) {
        test_header t;
        t.add(he_priority, text);
        // he_priority goes first: "urgent (x)" gives 4 and "-1" gives 1, whatever this second
        // field says.
        t.add(he_x_msmail_priority, "high");
        EXPECT_EQ(he_get_priority(t.h), want) << text;
    }
    {
        test_header t;
        t.add(he_x_msmail_priority, "normal");
        EXPECT_EQ(he_get_priority(t.h), 3);
    }
    {
        test_header t;
        // The same text in he_priority would give 3, but this field is read by keywords only.
        t.add(he_x_msmail_priority, "1");
        EXPECT_EQ(he_get_priority(t.h), -1);
    }
    {
        test_header t;
        EXPECT_EQ(he_get_priority(t.h), -1);
        he_line_buffer *l = t.add(he_priority, "urgent");
        l->lvalu = 0; // a decoded value is taken as it stands
        EXPECT_EQ(he_get_priority(t.h), 0);
    }
}

TEST(StructuredHeader, SensitivityAndProhibition) {
    const std::pair<const char *, int> cases[] = {
        {"company-confidential", 3}, {"COMPANY-CONFIDENTIAL", 3}, {"2", 2}, {"4", -1}};
    for (const auto &[text, want] : cases) {
        test_header t;
        he_line_buffer *l = t.add(he_sensitivity, text);
        l->lvalu = 1; // not looked at
        // Here, unlike in he_get_priority, a value already set on the line changes nothing:
        // company-confidential still gives 3, not 1.
        EXPECT_EQ(he_get_sensitivity(t.h), want) << text;
    }
    test_header t;
    EXPECT_EQ(he_get_sensitivity(t.h), -1);
    EXPECT_EQ(he_get_prohibition(nullptr), -1);
    EXPECT_EQ(he_get_prohibition(t.add(he_conversion, "Prohibited")), 0);
    // The function takes a line and not the header, so this second line gives its own value 1
    // although the first line of the type says 0.
    EXPECT_EQ(he_get_prohibition(t.add(he_conversion, "1")), 1);
}

TEST(StructuredHeader, PutAddsInFront) {
    test_header t;
    t.add(he_priority, "normal");
    he_put_priority(4, t.h);
    // 5 and -1 have no keyword and add no line, so a missing value can be passed on as it is. The
    // 4 above went in front of the existing line in both lists.
    he_put_priority(5, t.h);
    he_put_priority(-1, t.h);
    EXPECT_EQ(texts_of(t.h[he_priority]), (std::vector<std::string>{"urgent", "normal"}));
    EXPECT_EQ(str(t.h[he_weave_first]->ltext), "urgent");
    he_put_sensitivity(3, t.h);
    he_put_sensitivity(0, t.h);
    EXPECT_EQ(texts_of(t.h[he_sensitivity]), (std::vector<std::string>{"Company-Confidential"}));
}

TEST(StructuredHeader, DecodeAndEncode) {
    test_header t;
    t.add(he_date, "1 Jul 03 10:52:37 +0200 (CEST)");
    t.add(he_date, "second date, left alone");
    t.add(he_hop_count, "12 (hops)");
    t.add(he_content_transfer_encoding, "Quoted-Printable");
    t.add(he_importance, "HIGH");
    t.add(he_autosubmitted, "auto-replied");
    t.add(he_p1_content_type, " p2 (c) ");
    t.add(he_alternate_recipient, "allowed");
    t.add(he_sensitivity, "unknown words");
    t.add(he_priority, "2");

    // Decoding moves a value out of the text and empties the text: "12 (hops)" becomes lvalu 12. A
    // date goes into ltime instead, with lvalu 1 as the mark that it is filled, and the year 03 is
    // taken as 2003.
    he_decode_header(t.h);
    he_line_buffer *date = t.h[he_date];
    EXPECT_EQ(date->lvalu, 1);
    EXPECT_EQ(date->ltext.length, 0);
    EXPECT_EQ(fields(date->ltime), "2003-07-01 10:52:37");
    // -1 stands for no decoded value. 0 could not serve for this, since it is the real value of p2
    // below.
    EXPECT_EQ(date->lnext->lvalu, -1);
    EXPECT_EQ(t.h[he_hop_count]->lvalu, 12);
    EXPECT_EQ(t.h[he_hop_count]->ltext.length, 0);
    EXPECT_EQ(t.h[he_importance]->lvalu, 2);
    EXPECT_EQ(t.h[he_autosubmitted]->lvalu, 2);
    EXPECT_EQ(t.h[he_p1_content_type]->lvalu, 0);
    EXPECT_EQ(t.h[he_alternate_recipient]->lvalu, 1);
    EXPECT_EQ(t.h[he_priority]->lvalu, 4);
    // Saved before encoding, which may reset lvalu, as it does to -1 for the hop count.
    const int32_t cte = t.h[he_content_transfer_encoding]->lvalu;
    EXPECT_GT(cte, 0);
    EXPECT_EQ(t.h[he_content_transfer_encoding]->ltext.length, 0);
    // A text without a known keyword keeps its words and lvalu -1, so the encoding below has
    // nothing to write and the field is not lost.
    EXPECT_EQ(t.h[he_sensitivity]->lvalu, -1);
    EXPECT_EQ(str(t.h[he_sensitivity]->ltext), "unknown words");

    he_encode_header(t.h);
    // The text was empty after decoding, so the offset and the zone comment must have been held
    // with the decoded time. The weekday is new. The line keeps lvalu 1, while the hop count goes
    // back to -1 and loses its comment.
    EXPECT_EQ(str(t.h[he_date]->ltext), "Tue, 01 Jul 2003 10:52:37 +0200 (CEST)");
    EXPECT_EQ(t.h[he_date]->lvalu, 1);
    EXPECT_EQ(str(t.h[he_date]->lnext->ltext), "second date, left alone");
    EXPECT_EQ(str(t.h[he_hop_count]->ltext), "12");
    EXPECT_EQ(t.h[he_hop_count]->lvalu, -1);
    bigvstring qp;
    put_content_encoding(&qp, static_cast<content_encodings>(cte));
    EXPECT_EQ(str(t.h[he_content_transfer_encoding]->ltext), str(qp));
    EXPECT_TRUE(bigstreqs(&t.h[he_content_transfer_encoding]->ltext, "quoted-printable"));
    // Encoding writes the spelling of the keyword table, not the one that came in: HIGH becomes
    // high, p2 becomes P2, and the priority "2" becomes urgent by way of its value 4.
    EXPECT_EQ(str(t.h[he_importance]->ltext), "high");
    EXPECT_EQ(str(t.h[he_autosubmitted]->ltext), "Auto-replied");
    EXPECT_EQ(str(t.h[he_p1_content_type]->ltext), "P2");
    EXPECT_EQ(str(t.h[he_alternate_recipient]->ltext), "allowed");
    EXPECT_EQ(str(t.h[he_priority]->ltext), "urgent");
    EXPECT_EQ(str(t.h[he_sensitivity]->ltext), "unknown words");
}

TEST(StructuredHeader, CopyKeepsValuesAndTheWovenOrder) {
    test_header src;
    src.add(he_to, "b@example.com");
    src.add(he_date, "1 Jul 2003 10:52 +0000");
    src.add(he_to, "c@example.com");
    // An arbitrary mark: it must arrive in the copy as it stands, not be worked out anew from the
    // text.
    src.h[he_date]->lvalu = 7;
    // A bare table without he_init_header, since the copy fills it from nothing. No destructor
    // stands behind it, so it has to be disposed by hand before it is filled again.
    he_header dst;
    he_copy_header(dst, src.h, copy_over, nullptr);
    EXPECT_EQ(texts_of(dst[he_to]), (std::vector<std::string>{"b@example.com", "c@example.com"}));
    EXPECT_EQ(dst[he_date]->lvalu, 7);
    EXPECT_NE(dst[he_date], src.h[he_date]);
    // Woven as the source is (the order the lines came), not in type order (Date before To).
    const std::vector<std::string> came = {"b@example.com", "1 Jul 2003 10:52 +0000", "c@example.com"};
    EXPECT_EQ(woven(src.h), came);
    EXPECT_EQ(woven(dst), came);
    he_dispose_header(dst);
    // A line that the source's woven list does not hold is woven after the others.
    he_unweave_line(src.h[he_to], src.h);
    he_copy_header(dst, src.h, copy_over, nullptr);
    EXPECT_EQ(woven(dst), (std::vector<std::string>{"1 Jul 2003 10:52 +0000", "c@example.com", "b@example.com"}));
    // A pointer that is not null and is never followed, so the null seen below can come only from
    // he_copy_line writing it.
    he_line_buffer *none = reinterpret_cast<he_line_buffer *>(&dst);
    he_copy_line(&none, nullptr, copy_over, nullptr);
    EXPECT_EQ(none, nullptr);
    he_dispose_header(dst);
}

TEST(StructuredHeader, AppendAndPrependMoveEveryLine) {
    {
        test_header dst, src;
        dst.add(he_to, "a");
        src.add(he_to, "b");
        src.add(he_to, "c");
        src.add(he_subject, "s");
        he_append_header(dst.h, src.h);
        EXPECT_EQ(texts_of(dst.h[he_to]), (std::vector<std::string>{"a", "b", "c"}));
        // Checks the back link across the seam, where the first moved line joins the old tail.
        EXPECT_EQ(dst.h[he_to]->lnext->lprev, dst.h[he_to]);
        EXPECT_EQ(woven(dst.h), (std::vector<std::string>{"a", "b", "c", "s"}));
        // The lines belong to dst now. An entry left in the source would make both destructors
        // dispose the same lines.
        for (int32_t i = 0; i < HE_HEADER_ENTRIES; ++i) ASSERT_EQ(src.h[i], nullptr) << i;
    }
    {
        test_header dst, src;
        dst.add(he_to, "a");
        src.add(he_to, "b");
        src.add(he_subject, "s");
        // The source lines go in front as one block in their own order: b, s, then a, not s, b, a.
        he_prepend_header(dst.h, src.h);
        EXPECT_EQ(texts_of(dst.h[he_to]), (std::vector<std::string>{"b", "a"}));
        EXPECT_EQ(woven(dst.h), (std::vector<std::string>{"b", "s", "a"}));
        EXPECT_EQ(dst.h[he_weave_last]->lwnex, nullptr);
        for (int32_t i = 0; i < HE_HEADER_ENTRIES; ++i) ASSERT_EQ(src.h[i], nullptr) << i;
    }
    {
        test_header dst, src;
        src.add(he_to, "b");
        // dst is empty, so both ends of its woven list must come from the source. This call also
        // empties src for the append that follows.
        he_prepend_header(dst.h, src.h);
        he_append_header(dst.h, src.h); // an empty source changes nothing
        EXPECT_EQ(woven(dst.h), (std::vector<std::string>{"b"}));
        EXPECT_EQ(dst.h[he_weave_last], dst.h[he_to]);
    }
}

TEST(StructuredHeader, PresentOutsideTheSets) {
    he_line_set1 none1{};
    he_line_set2 none2{};
    test_header t;
    // The sets name the types to pass over: the answer is true once a type outside both has a
    // line.
    EXPECT_FALSE(he_header_present(t.h, &none1, &none2));
    t.add(he_other, "X: y");
    EXPECT_TRUE(he_header_present(t.h, &none1, &none2));
    he_line_set2 other{};
    // The second set counts from type HE_LINE_SET1_SIZE, so the type number is lowered by that
    // much.
    he_line_set_add(other, he_other - HE_LINE_SET1_SIZE);
    EXPECT_FALSE(he_header_present(t.h, &none1, &other));
    // Type 0 is the lowest entry; a scan that began at 1 would miss it.
    t.add(static_cast<he_line_types>(0), "first type");
    EXPECT_TRUE(he_header_present(t.h, &none1, &other));
    he_line_set1 zero{};
    he_line_set_add(zero, 0);
    EXPECT_FALSE(he_header_present(t.h, &zero, &other));
}

} // namespace

