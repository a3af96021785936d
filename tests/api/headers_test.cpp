// Header arrays and header objects of the public interface: the API header-type numbering,
// building and trimming arrays, reading a dequeued header into both forms, writing an array
// out re-read and folded, and fetching values from an object.
#include "api/headers.h"
#include "header_fixture.h"
#include "syntax/header_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using api_test::HeaderRoadTest;

// Built from the stored length, not by looking for a NUL, so an embedded NUL would show up in a
// comparison and not cut the text short.
std::string line_of(const QOVA_hdr_line *l) {
    return std::string(l->line, static_cast<size_t>(l->line_length));
}
// Follows next_line from the head of one slot until null, so the result keeps link order and an
// empty slot gives an empty vector. It also checks that each text is NUL-terminated exactly at
// line_length. That check is an EXPECT, so a bad line is reported and the walk still goes on. The
// array itself must not be null.
std::vector<std::string> chain(const QOVA_hdr *h, int type) {
    std::vector<std::string> out;
    for (const QOVA_hdr_line *l = (*h)[type]; l != nullptr; l = l->next_line) {
        EXPECT_EQ(static_cast<int32_t>(std::strlen(l->line)), l->line_length) << "NUL after the text";
        out.push_back(line_of(l));
    }
    return out;
}

// The rows that programs rely on, from the published numbering.
TEST(ApiHeaderTypes, FixedRowsBothWaysAndTheLayout) {
    const struct {
        int api;
        he_line_types type;
    } rows[] = {{0, he_a1_format},
                {1, he_a1_forward},
                {4, he_addresses_referred_to},
                {15, he_bcc},
                {17, he_cc},
                {27, he_content_transfer_encoding},
                {28, he_content_type},
                {39, he_date},
                {63, he_from},
                {84, he_message_id},
                {89, he_mime_version},
                {114, he_received},
                {126, he_reply_to},
                {139, he_return_path},
                {144, he_sender},
                {151, he_subject},
                {153, he_to},
                {183, he_other},
                {184, he_content_privacy},
                {223, he_xother},
                {343, he_contentother},
                {497, he_x_envelope_from},
                {511, he_accept_language},
                {541, he_message_hash}};
    // Each pair is checked in both directions: api_header_type turns the API number into the store
    // type, and he_line_type_to_api must lead back to the same number.
    for (const auto &r : rows) {
        he_line_types t;
        ASSERT_TRUE(api_header_type(r.api, &t));
        EXPECT_EQ(t, r.type) << "API " << r.api;
        EXPECT_EQ(he_line_type_to_api[r.type], r.api) << "store type " << r.type;
    }
    he_line_types t;
    EXPECT_FALSE(api_header_type(-1, &t));
    EXPECT_FALSE(api_header_type(QOVA_HDR_TYPES, &t));

    // 0..183: one group in ascending store order; 184..541: ascending runs, 108 of them.
    std::vector<int> store(QOVA_HDR_TYPES);
    // The ASSERT stops the test before t is used as an index, as a refused number need not have
    // set it. The types collected here feed the order checks below.
    for (int a = 0; a < QOVA_HDR_TYPES; ++a) {
        ASSERT_TRUE(api_header_type(a, &t));
        store[a] = t;
        EXPECT_EQ(he_line_type_to_api[t], a) << "the two tables are inverse";
    }
    // The end of the range is exclusive, so this covers API numbers 0 to 183 and leaves 184 to the
    // run count.
    EXPECT_TRUE(std::is_sorted(store.begin(), store.begin() + 184));
    // Starts at 1 for the run that opens at 184. Each place where the store type falls below its
    // predecessor opens another, so 107 descents give 108 runs. The loop begins at 185 because it
    // looks back one entry, and the step from 183 to 184 must not count.
    int runs = 1;
    for (int a = 185; a < QOVA_HDR_TYPES; ++a) runs += store[a] < store[a - 1] ? 1 : 0;
    EXPECT_EQ(runs, 108);
    std::vector<int> sorted = store;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, the entries must equal their own indexes. A store type mapped twice or left out
    // would shift the sequence and fail at the first gap.
    for (int i = 0; i < QOVA_HDR_TYPES; ++i) ASSERT_EQ(sorted[i], i) << "a permutation";
}

TEST(ApiHeaderArray, AddedLinesCarryTheLabelAndTheValueAsGiven) {
    QOVA_hdr *h = nullptr;
    // The value is joined to the label with no blank put in between: " x@y" gives "From: x@y",
    // while "z@w" below gives "From:z@w". Callers supply the blank themselves.
    ASSERT_EQ(QOVAaddHeaderLine(&h, 63, " x@y", 4), ORVE__OK);
    ASSERT_NE(h, nullptr) << "a null pointer gets a new array";
    ASSERT_EQ(QOVAaddHeaderLine(&h, 63, "z@w", 3), ORVE__OK);
    // Type 183 is he_other, which has no label of its own to put in front, so the text brings one
    // and is stored unchanged.
    ASSERT_EQ(QOVAaddHeaderLine(&h, 183, "X-Odd: 1", 8), ORVE__OK);
    // The length decides, not the pointer: with length 0 the text is dropped and just the label
    // "Subject:" is stored.
    ASSERT_EQ(QOVAaddHeaderLine(&h, 151, "ignored", 0), ORVE__OK);
    char text[] = " by descriptor";
    // The text is 14 characters long, so the length field holds 0x7000E. The low 16 bits, 0x000E,
    // give 14 again, and the set bits above them must not matter.
    api_descriptor d{text, static_cast<int32_t>(0x70000 | (sizeof text - 1))};
    ASSERT_EQ(QOVA_add_header_line(&h, 153, &d), ORVE__OK) << "only the low 16 bits count";
    EXPECT_EQ(chain(h, 63), (std::vector<std::string>{"From: x@y", "From:z@w"}));
    EXPECT_EQ(chain(h, 183), std::vector<std::string>{"X-Odd: 1"});
    EXPECT_EQ(chain(h, 151), std::vector<std::string>{"Subject:"});
    EXPECT_EQ(chain(h, 153), std::vector<std::string>{"To: by descriptor"});

    // The two values just outside the valid range 0 to QOVA_HDR_TYPES - 1. Adding and deleting
    // both refuse them with the same status.
    for (int bad : {-1, QOVA_HDR_TYPES}) {
        EXPECT_EQ(QOVAaddHeaderLine(&h, bad, "v", 1), ORVE__HEANOTKNW);
        EXPECT_EQ(QOVAdeleteHeaderLine(h, bad, 0), ORVE__HEANOTKNW);
        EXPECT_EQ(QOVA_add_header_line(&h, bad, &d), ORVE__HEANOTKNW);
    }
    // A descriptor without a text has its own status, distinct from the one for a missing array
    // address two lines below.
    api_descriptor null_text{nullptr, 0};
    EXPECT_EQ(QOVA_add_header_line(&h, 63, &null_text), ORVE__INVSTRDES);
    EXPECT_EQ(QOVAaddHeaderLine(nullptr, 63, "v", 1), ORVE__INVARGPAS);
    EXPECT_EQ(chain(h, 63).size(), 2u) << "refused calls change nothing";

    // One call empties the whole chain: both From lines go, and the slot is null again.
    EXPECT_EQ(QOVAdeleteHeaderLine(h, 63, 0), ORVE__OK);
    EXPECT_EQ((*h)[63], nullptr);
    EXPECT_EQ(QOVAdeleteHeaderLine(h, 63, 0), ORVE__OK) << "an empty chain";
    EXPECT_EQ(QOVAdeleteHeaderLine(nullptr, 63, 0), ORVE__OK) << "a null array";
    EXPECT_EQ(QOVA_delete_header_line(h, 153, 0), ORVE__OK);
    // Deleting type 153 must leave the other slots alone, so the type 183 line is still there.
    EXPECT_EQ(chain(h, 183).size(), 1u);
    // Disposing sets the caller's pointer to null, which is what lets the repeated calls below
    // succeed with nothing left to free.
    EXPECT_EQ(QOVAdisposeHeader(&h), ORVE__OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(QOVAdisposeHeader(&h), ORVE__OK);
    EXPECT_EQ(QOVA_dispose_header(&h), ORVE__OK);
    EXPECT_EQ(QOVAdisposeHeader(nullptr), ORVE__OK);
}

// An allocator that fails from its n-th call on.
int alloc_left = 0;
// The count goes down on refused calls too and so stays below zero: with a start value of 1, the
// first call gets memory and the later ones get null until a guard sets the count again.
void *failing_alloc(size_t n) { return alloc_left-- > 0 ? std::malloc(n) : nullptr; }

// Sets the count before installing the allocator, so no request sees an old value. The destructor
// takes the allocator out again even when an ASSERT leaves the test early; otherwise later tests
// would run short of memory.
struct AllocatorGuard {
    explicit AllocatorGuard(int succeed) {
        alloc_left = succeed;
        api_set_header_allocator(failing_alloc);
    }
    ~AllocatorGuard() { api_set_header_allocator(nullptr); }
};

TEST(ApiHeaderArray, NoMemoryLeavesTheLineOut) {
    QOVA_hdr *h = nullptr;
    ASSERT_EQ(QOVAaddHeaderLine(&h, 63, " a@b", 4), ORVE__OK);
    for (int succeed : {0, 1}) {
        AllocatorGuard g(succeed); // the text, or the text and not the record
        EXPECT_EQ(QOVAaddHeaderLine(&h, 63, " c@d", 4), ORVE__INSVIRMEM);
    }
    // The line added before the guards is still the whole chain, so neither failure linked a
    // half-built record.
    EXPECT_EQ(chain(h, 63), std::vector<std::string>{"From: a@b"}) << "no line without a text";
    QOVAdisposeHeader(&h);
    {
        // With no successful request left, not even a first array or object can be made, and the
        // caller's null pointer has to stay null in both forms.
        AllocatorGuard g(0);
        EXPECT_EQ(QOVAaddHeaderLine(&h, 63, " a@b", 4), ORVE__INSVIRMEM);
        EXPECT_EQ(h, nullptr);
        QOVA_header_object o = nullptr;
        EXPECT_EQ(QOVAheaderAddLine(&o, 63, "a@b", 3, 0), ORVE__INSVIRMEM);
        EXPECT_EQ(o, nullptr);
    }
}

class HeaderReadTest : public HeaderRoadTest {
  protected:
    // Four header lines over six physical ones. The two Received lines are folded and have a From
    // line between them, so the tests can tell grouping by type from plain arrival order, and
    // X-Thing stands for a label that has no type of its own.
    const std::string header_ = "Received: from a.example by b.example;\n"
                                " Sun, 1 Jan 2023 00:00:00 +0000\n"
                                "From: amy@local.example\n"
                                "Received: from c.example by a.example;\n"
                                " Sun, 1 Jan 2023 00:00:01 +0000\n"
                                "X-Thing: one\n";
};

TEST_F(HeaderReadTest, ReadHeaderGroupsLinesByTypeInArrivalOrder) {
    queue_file("tcp_relay", header_, "body one\nbody two\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    QOVA_hdr *h = reinterpret_cast<QOVA_hdr *>(8); // overwritten, not freed
    ASSERT_EQ(QOVAreadHeader(&dq_, &h), ORVE__OK);
    // Unfolding drops the newline and keeps the blank that opens the continuation line, so
    // "b.example;" and " Sun" meet with exactly one blank.
    EXPECT_EQ(chain(h, 114),
              (std::vector<std::string>{
                  "Received: from a.example by b.example; Sun, 1 Jan 2023 00:00:00 +0000",
                  "Received: from c.example by a.example; Sun, 1 Jan 2023 00:00:01 +0000"}));
    EXPECT_EQ(chain(h, 63), std::vector<std::string>{"From: amy@local.example"});
    EXPECT_EQ(chain(h, 223), std::vector<std::string>{"X-Thing: one"}) << "the value carries its label";
    // Adds up every slot: two Received, one From and one X-Thing make 4, so no line was lost or
    // filed under a second type.
    int count = 0;
    for (int t = 0; t < QOVA_HDR_TYPES; ++t) count += static_cast<int>(chain(h, t).size());
    EXPECT_EQ(count, 4);
    EXPECT_EQ(lines(), (std::vector<std::string>{"body one", "body two"}))
        << "reading stops after the header";
    QOVAdisposeHeader(&h);

    // The underscore form reads from the current position: the body holds no header.
    ASSERT_EQ(QOVArewindMessage(&dq_), ORVE__OK);
    ASSERT_EQ(QOVA_read_header(&dq_, &h), ORVE__OK);
    EXPECT_EQ(chain(h, 114).size(), 2u);
    QOVAdisposeHeader(&h);
}

TEST_F(HeaderReadTest, LongValuesComeBackWhole) {
    // Queue files hold folded lines; the value is 2600 characters once unfolded.
    std::string value, folded;
    // Appends whole words until the value has at least 2600 characters, which makes it slightly
    // longer than that.
    for (int i = 0; value.size() < 2600; ++i) {
        const std::string word = " word" + std::to_string(i);
        value += word;
        // A newline goes in front of words 9, 19, 29 and so on. Each word starts with a blank, so
        // every new physical line is a continuation line, and taking the newlines out gives back
        // value exactly.
        folded += (i % 10 == 9 ? "\n" : "") + word;
    }
    queue_file("tcp_relay", "Comments:" + folded + "\n", "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    QOVA_hdr *h = nullptr;
    ASSERT_EQ(QOVAreadHeader(&dq_, &h), ORVE__OK);
    EXPECT_EQ(chain(h, he_line_type_to_api[he_comments]), std::vector<std::string>{"Comments:" + value});
    QOVAdisposeHeader(&h);

    ASSERT_EQ(QOVArewindMessage(&dq_), ORVE__OK);
    QOVA_header_object o = nullptr;
    ASSERT_EQ(QOVAheaderRead(&dq_, &o), ORVE__OK);
    char *line = nullptr;
    int32_t len = -1;
    ASSERT_EQ(QOVAheaderGetLine(o, he_line_type_to_api[he_comments], &line, &len), ORVE__OK);
    EXPECT_EQ(std::string(line, static_cast<size_t>(len)), value.substr(1)) << "no label, no leading blank";
    QOVAheaderGetLineDispose(line);
    QOVAheaderDispose(o);
}

TEST_F(HeaderReadTest, NoMemoryGivesNoArrayAtAll) {
    queue_file("tcp_relay", header_, "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    // Fails the first, the second and the sixth request, the last of these when part of the array
    // may already be built. The rewind comes first in each round because the read before it may
    // have moved the position, and it runs before the guard so that the read alone is short of
    // memory.
    for (int succeed : {0, 1, 5}) {
        ASSERT_EQ(QOVArewindMessage(&dq_), ORVE__OK);
        AllocatorGuard g(succeed);
        // Starts from a non-null value, so the null check below proves that the failing call
        // itself cleared the pointer.
        QOVA_hdr *h = reinterpret_cast<QOVA_hdr *>(8);
        EXPECT_EQ(QOVAreadHeader(&dq_, &h), ORVE__INSVIRMEM) << succeed;
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(HeaderReadTest, HeaderObjectFetchesValuesInTurn) {
    queue_file("tcp_relay", header_, "b\n");
    ASSERT_EQ(open_next(), ORVE__OK);
    QOVA_header_object o = nullptr;
    ASSERT_EQ(QOVAheaderRead(&dq_, &o), ORVE__OK);
    char *line = nullptr;
    int32_t len = 0;
    std::vector<std::string> got;
    // Four fetches for two lines: the third reports the end with a null line and length 0, and the
    // fourth starts over at the first line. The end status therefore also resets the position of
    // that type.
    for (int i = 0; i < 4; ++i) {
        const int32_t s = QOVAheaderGetLine(o, 114, &line, &len);
        got.push_back(s == ORVE__OK ? std::string(line, static_cast<size_t>(len)) : "EOF");
        if (s != ORVE__OK) {
            EXPECT_EQ(s, ORVE__EOF);
            EXPECT_EQ(line, nullptr);
            EXPECT_EQ(len, 0);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"from a.example by b.example; Sun, 1 Jan 2023 00:00:00 +0000",
                                             "from c.example by a.example; Sun, 1 Jan 2023 00:00:01 +0000",
                                             "EOF",
                                             "from a.example by b.example; Sun, 1 Jan 2023 00:00:00 +0000"}));
    EXPECT_EQ(QOVAheaderGetLine(o, 153, &line, &len), ORVE__EOF) << "no To: line";
    // 542 is the first number past the table, whose last entry is 541. A bad type is an error,
    // while a type with no line, or a null object, just reads as the end.
    EXPECT_EQ(QOVAheaderGetLine(o, 542, &line, &len), ORVE__HEANOTKNW);
    EXPECT_EQ(QOVAheaderGetLine(nullptr, 63, &line, &len), ORVE__EOF);
    EXPECT_EQ(QOVAheaderGetLine(o, 63, nullptr, &len), ORVE__INVARGPAS);

    // A new read starts every type again from its first line.
    ASSERT_EQ(QOVAheaderGetLine(o, 114, &line, &len), ORVE__OK);
    ASSERT_EQ(QOVArewindMessage(&dq_), ORVE__OK);
    QOVA_header_object again = nullptr;
    ASSERT_EQ(QOVAheaderRead(&dq_, &again), ORVE__OK);
    ASSERT_EQ(QOVAheaderGetLine(again, 114, &line, &len), ORVE__OK);
    EXPECT_EQ(std::string(line, static_cast<size_t>(len)), got[0]);
    EXPECT_EQ(QOVAheaderGetLineDispose(line), ORVE__OK);
    // The text was just released, so the old pointer must not be handed to the next fetch.
    line = nullptr;

    // Removes both Received lines at once, after which the type reads as empty.
    EXPECT_EQ(QOVAheaderDeleteLine(again, 114), ORVE__OK);
    EXPECT_EQ(QOVAheaderGetLine(again, 114, &line, &len), ORVE__EOF);
    EXPECT_EQ(QOVAheaderDeleteLine(again, 542), ORVE__HEANOTKNW);
    EXPECT_EQ(QOVAheaderDeleteLine(nullptr, 114), ORVE__OK);
    EXPECT_EQ(QOVAheaderDispose(again), ORVE__OK);
    EXPECT_EQ(QOVAheaderDispose(o), ORVE__OK);
    EXPECT_EQ(QOVAheaderDispose(nullptr), ORVE__OK);
    EXPECT_EQ(QOVAheaderGetLineDispose(nullptr), ORVE__OK);
}

TEST(ApiHeaderObject, AddedLinesGoInFrontAndReadBackWhole) {
    QOVA_header_object o = nullptr;
    std::string big;
    // The alphabet repeats every 26 characters, which does not divide 1024, so the second piece
    // starts with 'k' and not with 'a'. Pieces that were swapped or lost would change the text.
    for (int i = 0; i < 2500; ++i) big += static_cast<char>('a' + i % 26);
    ASSERT_EQ(QOVAheaderAddLine(&o, 151, big.data(), 2500, 1), ORVE__OK);
    ASSERT_NE(o, nullptr);
    // The object's store is indexed by store type, so he_subject is used here where the calls take
    // API number 151.
    const he_line_buffer *l = o->store[he_subject];
    ASSERT_NE(l, nullptr);
    // The first piece sits in the line record itself and the rest hang off lover. 2500 characters
    // fill two pieces of 1024 and leave 452.
    std::vector<int> pieces = {l->ltext.length};
    for (const bigvstringl *n = l->lover; n != nullptr; n = n->link) pieces.push_back(n->val.length);
    EXPECT_EQ(pieces, (std::vector<int>{1024, 1024, 452}));

    char *line = nullptr;
    int32_t len = 0;
    ASSERT_EQ(QOVAheaderGetLine(o, 151, &line, &len), ORVE__OK);
    EXPECT_EQ(std::string(line, static_cast<size_t>(len)), big);
    // An added line starts its type from the front: the new line first, then the older one.
    ASSERT_EQ(QOVAheaderAddLine(&o, 151, "newer", 5, 0), ORVE__OK);
    std::vector<std::string> got;
    while (QOVAheaderGetLine(o, 151, &line, &len) == ORVE__OK) got.emplace_back(line, static_cast<size_t>(len));
    EXPECT_EQ(got, (std::vector<std::string>{"newer", big}));
    // A null pointer is accepted when the length is 0. The empty line goes in front, so the next
    // fetch returns it and not "newer".
    ASSERT_EQ(QOVAheaderAddLine(&o, 151, nullptr, 0, 0), ORVE__OK);
    ASSERT_EQ(QOVAheaderGetLine(o, 151, &line, &len), ORVE__OK);
    EXPECT_EQ(len, 0) << "an empty value";
    EXPECT_EQ(QOVAheaderAddLine(&o, -1, "x", 1, 0), ORVE__HEANOTKNW);
    EXPECT_EQ(QOVAheaderAddLine(nullptr, 151, "x", 1, 0), ORVE__INVARGPAS);
    QOVAheaderGetLineDispose(line);
    QOVAheaderDispose(o);
}

// Lines handed to the line routine of QOVAoutputHeader.
std::vector<std::string> out_lines;
// Counts from 1: the call that brings out_lines to this size fails. A size is never -1, so that
// value means no failure.
int fail_at = -1;
// The callback has no context argument, so it works through the two globals, which a test has to
// set before each output. The line is stored before the status is chosen, so the refused line is
// counted as well.
int32_t collect(const char *line, int32_t len) {
    out_lines.emplace_back(line, static_cast<size_t>(len));
    return static_cast<int>(out_lines.size()) == fail_at ? ORVE__NO : ORVE__OK;
}

// Joins the physical lines of the field that starts with label. A line starting with a blank or
// tab continues the current field and is added with that blank; another line decides whether its
// field is the wanted one. If the label came twice, the last field would win, and if it is absent
// the result is empty.
std::string unfold(const std::vector<std::string> &lines, const std::string &label) {
    std::string value;
    bool in = false;
    for (const std::string &l : lines) {
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
            if (in) value += l;
        } else {
            in = l.rfind(label, 0) == 0;
            if (in) value = l;
        }
    }
    return value;
}
// Reduces each run of blanks to one, so "a  b" becomes "a b". Tabs are left alone.
std::string squeeze(const std::string &s) {
    std::string out;
    for (char c : s)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    return out;
}

TEST(ApiHeaderArray, OutputCutsLongLinesAndRefolds) {
    // 3000 characters in words of 7, so that both cuts fall inside a word.
    std::string text = "Comments:";
    // Each word is a blank, a 'w' and five digits: 100012 without its first digit gives " w00012".
    // The loop overshoots, and the resize below trims the text to exactly 3000.
    for (int i = 0; text.size() < 3000; ++i) text += " w" + std::to_string(100000 + i % 900000).substr(1);
    text.resize(3000);
    // Puts a letter on both sides of each cut, at 1023 and at 2046. If a blank were already there,
    // squeeze would merge it with the one that the cut inserts, and the comparison could not show
    // the cut.
    for (int at : {1022, 1023, 2045, 2046}) text[at] = 'x';
    QOVA_hdr *h = nullptr;
    ASSERT_EQ(QOVAaddHeaderLine(&h, 183, text.data(), 3000), ORVE__OK);
    ASSERT_EQ(QOVAaddHeaderLine(&h, 63, " amy@local.example", 18), ORVE__OK);
    out_lines.clear();
    fail_at = -1;
    ASSERT_EQ(QOVAoutputHeader(h, collect), ORVE__OK);
    ASSERT_FALSE(out_lines.empty());
    for (const std::string &l : out_lines) EXPECT_LE(l.size(), 80u) << l;
    EXPECT_EQ(out_lines.front(), "From: amy@local.example") << "canonical order, not array order";
    // The long line goes out as pieces of 1023, 1023 and 954 characters, and each join appears as
    // one blank inside a word.
    const std::string cut = text.substr(0, 1023) + " " + text.substr(1023, 1023) + " " + text.substr(2046);
    // Folding may change how many blanks stand at a break, so both sides are squeezed before they
    // are compared.
    EXPECT_EQ(squeeze(unfold(out_lines, "Comments:")), squeeze(cut));

    // The second line is refused with ORVE__NO, but the caller sees the status made from 201 and
    // not the callback's own value.
    fail_at = 2;
    out_lines.clear();
    EXPECT_EQ(QOVA_output_header(h, collect), rpvaluetoerror(201)) << "the writer's failure";
    EXPECT_EQ(out_lines.size(), 2u) << "output stops at the failing line";
    EXPECT_EQ(QOVAoutputHeader(nullptr, collect), ORVE__OK);
    QOVAdisposeHeader(&h);
}

} // namespace
