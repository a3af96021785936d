// The line weave, part copying, the Message-ID entry in the id-to-URL database (a real Berkeley
// DB file, read back with db5.3_dump), the HTML header display and the receipt-request tests.
#include "mime/describe.h"
#include "walk_support.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/optionlist.h"
#include "support/tailor_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using walktest::source;

// A header store read by the walk (the message's own header, kept with save flag 32).
struct header_of {
    source src;
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    // `h` brings its own line end, so the first added "\n" is the empty line that closes the
    // header and "body" is the text after it.
    explicit header_of(const std::string &h) : src(h + "\nbody\n") {
        // One empty string serves for all the string arguments. A wrong reply is only recorded,
        // because gtest's ASSERT macros return and cannot be used in a constructor.
        vstring e;
        e.length = 0;
        EXPECT_EQ(da_gmessage(&first, &last, &digests, false, 32, false, 0, 80, nullptr, &e, &e, &e,
                              &e, &e, &e, &e, &e, 0, 0, 0, 0, 0, 0, 0, 0, false, nullptr, &src,
                              source::line, nullptr, nullptr, nullptr),
                  9);
    }
    ~header_of() { da_dispose_describe_list(&first); }
    // The table belongs to the first record of the list, so it may be used only while this object
    // lives: the destructor disposes the list.
    he_line_buffer **h() const { return first->headers; }
};

// Hands its lines out one per call, without line ends. `get` is static and finds its object
// through the untyped context pointer, as the weave's read routine requires.
struct lines_source {
    std::vector<std::string> lines;
    size_t at = 0;
    static int32_t get(void *c, bigvstring *line) {
        auto *s = static_cast<lines_source *>(c);
        // At the end `at` stays where it is, so further calls go on answering end of file.
        if (s->at >= s->lines.size()) return DA_REPLY_EOF;
        orve::cs_set(line, s->lines[s->at].data(), static_cast<int32_t>(s->lines[s->at].size()));
        ++s->at;
        return 9;
    }
};

// Builds the doubly linked edit list in the order given, duplicates of a number included, since
// that order matters to the weave. An empty list gives null. The caller owns the nodes.
vstringl *edits(const std::vector<std::pair<int, std::string>> &list) {
    vstringl *first = nullptr, *last = nullptr;
    for (const auto &[n, text] : list) {
        vstringl *e = nullptr;
        new_vstringl_cache(&e);
        e->link = nullptr;
        e->prev = last;
        // The line number itself is kept in the pointer field; it is not an address and must not
        // be followed.
        e->index = reinterpret_cast<void *>(static_cast<intptr_t>(n));
        // A length of -1 marks a deletion. The literal text "<delete>" therefore cannot be
        // inserted as a line by these tests.
        if (text == "<delete>")
            e->val.length = -1;
        else
            orve::cs_set(&e->val, text.data(), static_cast<int32_t>(text.size()));
        if (last)
            last->link = e;
        else
            first = e;
        last = e;
    }
    return first;
}

// Weaves the edits into the seven lines A to G and returns the result. `left` is how many edits
// must still be in the list once the source has run out.
std::vector<std::string> weave(const std::vector<std::pair<int, std::string>> &list,
                               size_t left = 0) {
    lines_source src{{"A", "B", "C", "D", "E", "F", "G"}};
    da_weave_context w;
    da_weave_init(&w, edits(list), true);
    std::vector<std::string> out;
    bigvstring line;
    while (da_weave_convert(&w, &line, &src, lines_source::get) == 9)
        out.emplace_back(line.body, static_cast<size_t>(line.length));
    size_t n = 0;
    // The context's list holds only what was not used, so counting it gives the leftovers; they
    // are disposed here too.
    for (vstringl *e = w.line_list; e; e = e->link) ++n;
    EXPECT_EQ(n, left); // edits past the end of the source stay in the list
    dispose_vstringl_list(&w.line_list);
    return out;
}

TEST(Weave, InsertionsAndDeletions) {
    // Lines count from 0, so number 2 is C and 5 is F. X goes in before C, C is then deleted, and
    // Y goes in before F.
    EXPECT_EQ(weave({{2, "X"}, {2, "<delete>"}, {5, "Y"}}),
              (std::vector<std::string>{"A", "B", "X", "D", "E", "Y", "F", "G"}));
    EXPECT_EQ(weave({}), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"}));
    // A deletion listed first drops the insertions of its number.
    EXPECT_EQ(weave({{0, "<delete>"}, {0, "X"}, {9, "late"}}, 1),
              (std::vector<std::string>{"B", "C", "D", "E", "F", "G"}));
}

// A (depth 0), B (1), C (2), D (1), each with a chunk, a blob, a header and lists.
struct four_records {
    da_describe *first = nullptr;
    four_records() {
        da_describe *last = nullptr;
        const int depth[] = {0, 1, 2, 1};
        for (int i = 0; i < 4; ++i) {
            da_describe *d = nullptr;
            da_new_describe_cache(&d);
            // Zeroing leaves null in the pointers not set below. The last record's `next` must be
            // null to end the list, and the chunk and blob pointers must be null before the calls
            // that fill them.
            std::memset(static_cast<void *>(d), 0, sizeof *d);
            d->level_count = depth[i];
            d->part_count = i + 1;
            orve::cs_sets(&d->ctype, std::string(1, static_cast<char>('A' + i)).c_str());
            const std::string text = "line of " + std::string(1, static_cast<char>('A' + i));
            da_write_segment(&d->first_chunk_ptr, &d->last_chunk_ptr, text.data(),
                             static_cast<int32_t>(text.size()));
            da_rbin_all_new_blob(nullptr, &d->first_blob_ptr);
            // A single blob is both head and tail of its list; its length is set by hand to the
            // three bytes copied in.
            d->last_blob_ptr = d->first_blob_ptr;
            d->first_blob_ptr->length = 3;
            std::memcpy(d->first_blob_ptr->data, "xyz", 3);
            vstring n, v;
            orve::cs_sets(&n, "charset");
            orve::cs_sets(&v, "us-ascii");
            put_option_string(&d->cparameters, &n, &v);
            d->headers =
                static_cast<he_line_buffer **>(calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
            he_init_header(d->headers);
            vstring subj;
            orve::cs_sets(&subj, "subject");
            he_add_vstring_header(&subj, he_subject, he_subject, 0, d->headers);
            new_vstringl_cache(&d->cservices);
            d->cservices->link = d->cservices->prev = nullptr;
            orve::cs_sets(&d->cservices->val, "svc");
            // Any value but -1 would do here: the copy test expects -1, so it can tell a reset
            // from a plain copy.
            d->new_encoding = 5;
            d->new_prefix_text.length = 0;
            d->prev = last;
            if (last)
                last->next = d;
            else
                first = d;
            last = d;
        }
    }
    ~four_records() { da_dispose_describe_list(&first); }
    // Counts from 0 along `next` with no check of the end, so `i` must be 0 to 3.
    da_describe *at(int i) const {
        da_describe *d = first;
        while (i-- > 0) d = d->next;
        return d;
    }
};

// Writes each record as type letter, depth and a space, such as "B1 C2 ", so order and depth are
// compared in one string. Null gives an empty string.
std::string names(const da_describe *d) {
    std::string s;
    for (; d; d = d->next)
        s += std::string(d->ctype.body, static_cast<size_t>(d->ctype.length)) +
             std::to_string(d->level_count) + " ";
    return s;
}

TEST(CopyPart, NestedPartsAndIndependentCopies) {
    four_records src;
    struct {
        // `from` is the source record counted from 0; `level` and `part` are the depth and part
        // number the copied top record must get.
        int from, level, part;
        const char *want;
    } cases[] = {
        {1, 1, 1, "B1 C2 "}, {0, 0, 1, "A0 B1 C2 D1 "}, {3, 1, 7, "D1 "}, {1, 0, 4, "B0 C1 "}};
    // From B the copy takes C, which is deeper, and stops at D, which is at B's own depth. With
    // level 0 the whole subtree moves up by one: B1 C2 becomes B0 C1.
    for (const auto &c : cases) {
        da_describe *copy = nullptr;
        da_copy_part(&copy, src.at(c.from), c.level, c.part);
        EXPECT_EQ(names(copy), c.want);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->part_count, c.part);
        EXPECT_EQ(copy->prev, nullptr);
        // The copy needs chunks and headers of its own, because the copy and the source are each
        // disposed separately.
        EXPECT_NE(copy->first_chunk_ptr, src.at(c.from)->first_chunk_ptr);
        EXPECT_NE(copy->headers, src.at(c.from)->headers);
        ASSERT_NE(copy->headers[he_subject], nullptr);
        EXPECT_EQ(std::string(copy->headers[he_subject]->ltext.body,
                              static_cast<size_t>(copy->headers[he_subject]->ltext.length)),
                  "subject");
        EXPECT_EQ(copy->new_encoding, -1);
        EXPECT_EQ(copy->new_prefix_text.length, 0); // kept from the source
        EXPECT_EQ(copy->magic_ctype.length, -1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(copy->first_blob_ptr->data), 3), "xyz");
        da_dispose_describe_list(&copy);
    }
    // Starts from a non-null value that is never followed, so the check proves that the call
    // itself writes null for a null source.
    da_describe *none = reinterpret_cast<da_describe *>(1);
    da_copy_part(&none, nullptr, 0, 0);
    EXPECT_EQ(none, nullptr);
}

class EnterHeader : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        write_tailor(
            {"ORVE_DB_TMP=" + dir_ + "/dbtmp/", "ORVE_ID_TO_URL_DATABASE=" + dir_ + "/idurl"});
    }
    void TearDown() override {
        // Runs before the base class tears down, as the database lies in the test's directory.
        os_misc_db_appexit();
        TailorTest::TearDown();
    }
    std::string find(const std::string &key) {
        vstring k, v;
        orve::cs_sets(&k, key.c_str());
        v.length = 0;
        os_status_bits b = 0;
        os_search_context ctx;
        if (os_search_database(id_to_url_database, &k, &v, &b, search_first, ctx) != 1)
            return "<none>";
        return std::string(v.body, static_cast<size_t>(v.length));
    }
};

TEST_F(EnterHeader, MessageIdStoredWithItsUrl) {
    vstring url;
    orve::cs_sets(&url, "http://example.org/m/1");
    {
        // No database file yet: nothing is stored, the answer is 9.
        header_of h("Message-ID: <a1@example.org>\n");
        EXPECT_EQ(da_enter_header(h.h(), &url), 9);
    }
    vstring k, v;
    orve::cs_sets(&k, "seed");
    orve::cs_sets(&v, "x");
    // Storing a seed entry creates the database that the first call lacked. The rest of the test
    // depends on it, hence ASSERT.
    ASSERT_EQ(os_make_database_entry(id_to_url_database, &k, &v, true, 1, false, 0), 1);
    // Now that a database exists, this miss shows that the earlier call left nothing behind to be
    // stored later.
    EXPECT_EQ(find("a1@example.org"), "<none>");
    {
        header_of h("Message-ID: <a1@example.org>\n");
        EXPECT_EQ(da_enter_header(h.h(), &url), 9);
    }
    // The key is the id without its angle brackets.
    EXPECT_EQ(find("a1@example.org"), "http://example.org/m/1");
    // A field with two ids and a header with no id are both answered with 9; the lookup below
    // shows that the first of the two ids was not stored.
    for (const char *hdr : {"Message-ID: <b@x.org>, <c@x.org>\n", "Subject: none\n"}) {
        header_of h(hdr);
        EXPECT_EQ(da_enter_header(h.h(), &url), 9);
    }
    EXPECT_EQ(find("b@x.org"), "<none>");
    // Comes before the dump because another process reads the file next. TearDown calls it again,
    // so a second call must be harmless.
    os_misc_db_appexit();
    // The dump check is skipped where the tool is not installed. With -p it prints printable
    // characters as they are, so the id and URL can be searched for as plain text.
    if (std::system("command -v db5.3_dump >/dev/null 2>&1") == 0) {
        FILE *p = popen(("db5.3_dump -p " + dir_ + "/idurl.db").c_str(), "r");
        std::string out;
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        EXPECT_NE(out.find("a1@example.org"), std::string::npos) << out;
        EXPECT_NE(out.find("http://example.org/m/1"), std::string::npos) << out;
    }
}

// Gathers the written HTML exactly as it arrives, adding no line ends, and answers 9 so that the
// writer goes on.
struct collected {
    std::string text;
    static rp_replyval put(void *c, const bigvstring *line) {
        static_cast<collected *>(c)->text.append(line->body, static_cast<size_t>(line->length));
        return 9;
    }
};

TEST(HtmlHeader, TextIsEscapedAndEmphasisStaysMarkup) {
    header_of h("Subject: <b>x</b> & y\n");
    collected plain;
    EXPECT_EQ(da_write_html_header(h.h(), nullptr, &plain, collected::put), 9);
    EXPECT_NE(plain.text.find("&lt;b&gt;x&lt;/b&gt; &amp; y"), std::string::npos) << plain.text;
    // The search is case-sensitive: "<b>" could only come from the subject, since the writer's own
    // tags are in capitals, as the bold case below shows.
    EXPECT_EQ(plain.text.find("<b>"), std::string::npos);

    // A bold label (emphasis bit 1) and a bold value (bit 8): the tags stay markup.
    he_header_options *opts = nullptr;
    he_init_options(&opts);
    opts->headers[he_subject].emphasis = 1 | 8;
    collected bold;
    EXPECT_EQ(da_write_html_header(h.h(), opts, &bold, collected::put), 9);
    EXPECT_NE(bold.text.find("<B>Subject:</B> <B>&lt;b&gt;x&lt;/b&gt; &amp; y"), std::string::npos)
        << bold.text;
    he_dispose_options(&opts);
}

TEST(Receipts, RequestFields) {
    // The size of the answer names the field, 1 for Return-Receipt-To and 2 for
    // Delivery-Receipt-To; a minus sign means its address is empty. With both fields good the
    // answer is 1, but an empty Delivery-Receipt-To gives -2 even beside a good Return-Receipt-To.
    struct {
        const char *header;
        int32_t dnr;
    } dnr[] = {{"Return-Receipt-To: < >\n", -1},
               {"Delivery-Receipt-To: a@b.c\nReturn-Receipt-To: d@e.f\n", 1},
               {"Delivery-Receipt-To: <>\nReturn-Receipt-To: d@e.f\n", -2},
               {"Delivery-Receipt-To: a@b.c\n", 2},
               {"Subject: none\n", 0}};
    for (const auto &c : dnr) {
        header_of h(c.header);
        EXPECT_EQ(da_dnr_present(h.h(), 0), c.dnr) << c.header;
        // With 1 as the second argument the answer is 0 whatever the header holds.
        EXPECT_EQ(da_dnr_present(h.h(), 1), 0) << c.header;
    }
    vstring sender;
    orve::cs_sets(&sender, "Joe@Example.ORG");
    // In the Disposition-Notification-To rows 1 needs the sender as sole address; another address,
    // or a second one beside it, gives -1. The last two rows are positive although their addresses
    // are not the sender's, and X-Confirm-Reading-To (2) goes ahead of
    // Registered-Mail-Reply-Requested-By (3).
    struct {
        const char *header;
        int32_t rrr;
    } rrr[] = {{"Disposition-Notification-To: Joe Bloggs <joe@example.org>\n", 1},
               {"Disposition-Notification-To: other@example.org\n", -1},
               {"Disposition-Notification-To: joe@example.org, x@example.org\n", -1},
               {"Read-Receipt-To: <>\n", -2},
               {"Registered-Mail-Reply-Requested-By: a@b.c\nX-Confirm-Reading-To: d@e.f\n", 2},
               {"Registered-Mail-Reply-Requested-By: a@b.c\n", 3}};
    for (const auto &c : rrr) {
        header_of h(c.header);
        EXPECT_EQ(da_rrr_present(h.h(), 0, &sender), c.rrr) << c.header;
        EXPECT_EQ(da_rrr_present(h.h(), 1, &sender), 0) << c.header;
    }
}

} // namespace
