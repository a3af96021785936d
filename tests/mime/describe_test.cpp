// Message description and part capture: records in walk order, inherited fields, merge and
// digest lists, the rendered header with the Content-MD5 note, and the three captures with
// their statistics, storage rules and digests. Expected values are worked out by hand from
// the messages (digests with OpenSSL's MD5 over the decoded contents).
#include "mime/describe.h"
#include "walk_support.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "os/options.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using walktest::source;

// The buffer allows for the NUL that EVP_EncodeBlock adds, and the resize cuts it off again. Five
// input bytes need 4 * 2 + 1 = 9 bytes of buffer and give 8 characters.
std::string b64(const std::string &s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(s.data()),
                                  static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Encodes the 16 raw digest bytes and not their hex form, which gives 24 characters, the form a
// Content-MD5 header carries. It serves both to write such headers and to check the digests in the
// records.
std::string md5_b64(const std::string &s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return b64(std::string(reinterpret_cast<char *>(d), 16));
}

// A null chunk gives an empty vector, so a record without captured text can be passed as it is.
std::vector<std::string> chunk_lines(da_chunk *c) {
    std::vector<std::string> v;
    int32_t pos = DA_CHUNK_START;
    bigvstring b;
    while (c && da_read_line(&c, &pos, &b)) v.emplace_back(b.body, static_cast<size_t>(b.length));
    return v;
}

// A length can be -1, as new_cdisposition shows below. Without the clamp the cast to size_t would
// turn that into a huge count.
std::string str(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(std::max(v.length, 0)));
}
std::string str(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(std::max(v.length, 0)));
}

std::string option_value(option *list, const char *name) {
    vstring n, v;
    orve::cs_sets(&n, name);
    if (!get_option_string(&list, &n, &v)) return "<none>";
    return str(v);
}

// Describes a message in its constructor and owns the resulting lists until its destructor. It
// must not be copied, since both copies would dispose of the same lists.
struct description {
    source src;
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    // The constructor does not check this, because some tests expect a reply other than 9.
    int32_t result = 0;
    // Display comes before rotate here, while da_gmessage takes rotate first; keep the swap in
    // mind when adding arguments.
    description(std::string msg, bool capture, int32_t save, int32_t tasks = 0,
                int32_t max_parts = 0, int32_t display = 0, int32_t rotate = 0)
        : src(std::move(msg)) {
        vstring e;
        e.length = 0;
        result = da_gmessage(&first, &last, &digests, capture, save, true, tasks, 80, nullptr, &e,
                             &e, &e, &e, &e, &e, &e, &e, 0, 0, 0, max_parts, 0, 0, rotate, display,
                             false, nullptr, &src, source::line, nullptr, nullptr, nullptr);
    }
    ~description() {
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
    // The pointers belong to the description and are valid as long as it lives.
    std::vector<da_describe *> records() const {
        std::vector<da_describe *> v;
        for (da_describe *d = first; d; d = d->next) v.push_back(d);
        return v;
    }
};

// The first part has no header of its own and neither part has a Subject, so a subject found in a
// record must come from the outer header. The line "pre" is a preamble and belongs to no part.
const std::string mixed_two =
    "Subject: outer\nContent-Type: multipart/mixed; boundary=b\n\npre\n--b\n\nfirst part\n--b\n"
    "Content-Type: text/plain\n\nsecond part\n--b--\n";

TEST(Describe, RecordsFollowTheParts) {
    description one("Subject: s\n\nhello\nworld\n", true, 0);
    ASSERT_EQ(one.result, 9);
    auto r = one.records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->level_count, 0);
    EXPECT_EQ(r[0]->part_count, 1);
    EXPECT_EQ(r[0]->is_structured, da_part_monolithic);
    EXPECT_EQ(str(r[0]->csubject), "s");
    EXPECT_EQ(chunk_lines(r[0]->first_chunk_ptr), (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(r[0]->line_count, 2);
    // -1 means that no new encoding was set, as the length of -1 does for the disposition below.
    EXPECT_EQ(r[0]->new_encoding, -1);
    EXPECT_EQ(r[0]->new_cdisposition.length, -1);

    // Without 32 the multipart itself gets no record. Its two parts still report level 1, so the
    // levels count the container even when the list does not show it.
    description plain(mixed_two, false, 0);
    r = plain.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->level_count, 1);
    EXPECT_EQ(r[0]->part_count, 1);
    EXPECT_EQ(r[1]->part_count, 2);
    EXPECT_EQ(str(r[1]->csubject), "outer"); // inherited inside a mixed part
    // Capture is off, so the record has its fields but no text.
    EXPECT_EQ(r[0]->first_chunk_ptr, nullptr);

    // With 32 the container comes first, at level 0 and with its headers kept, and its parts
    // follow.
    description kept(mixed_two, false, 32);
    r = kept.records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]->is_structured, da_part_mixed);
    EXPECT_EQ(r[0]->level_count, 0);
    EXPECT_NE(r[0]->headers, nullptr);
    EXPECT_EQ(str(r[0]->ctype), "multipart");
    EXPECT_EQ(r[2]->level_count, 1);
}

TEST(Describe, MergeListOfASinglePartMultipart) {
    const std::string alt =
        "Content-Type: multipart/alternative; boundary=q\n\n--q\n\nonly\n--q--\n";
    // The multipart has one part and, without 32, no record of its own. The value 256 makes the
    // lone part's record carry a merge list with one entry; with 1, further down, the same message
    // leaves the list null.
    description merged(alt, false, 256);
    ASSERT_EQ(merged.result, 9);
    ASSERT_NE(merged.first, nullptr);
    ASSERT_NE(merged.first->merge, nullptr);
    EXPECT_EQ(merged.first->merge->down, 1);
    EXPECT_EQ(merged.first->merge->next, nullptr);
    description structure(alt, false, 1);
    EXPECT_EQ(structure.first->merge, nullptr);
}

TEST(Describe, ContentMd5NoteAndDigestList) {
    const std::string body = "checked body";
    // The digest is taken over lines ended by CRLF, although the message itself uses LF, so the
    // expected value is made from body + "\r\n".
    const std::string good = "Content-MD5: " + md5_b64(body + "\r\n") + "\n\n" + body + "\n";
    // Save value 1 puts the header in front of the captured text, and task 1 << 2 compares the
    // digest with the Content-MD5 header and adds the note.
    description d(good, true, 1, 1 << 2);
    ASSERT_EQ(d.result, 9);
    auto lines = chunk_lines(d.first->first_chunk_ptr);
    ASSERT_GE(lines.size(), 4u);
    // Header, the note, the empty line, then the body.
    EXPECT_EQ(lines[lines.size() - 3], "Note: Content-MD5 checksum validated.");
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), body);

    std::string bad = good;
    // The last byte is the LF, so size - 2 is the final 'y' of the body. The header keeps the
    // digest of the unchanged text, and the comparison has to fail.
    bad[bad.size() - 2] = 'X';
    description b(bad, true, 1, 1 << 2);
    lines = chunk_lines(b.first->first_chunk_ptr);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Note: Content-MD5 checksum is NOT valid!");

    // Task 1 << 0 collects one digest for each leaf, in part order, and stores it in the record
    // too. It works with capture off, so the contents are read even when no text is kept.
    description list(mixed_two, false, 0, 1 << 0);
    ASSERT_NE(list.digests, nullptr);
    EXPECT_EQ(str(list.digests->val), md5_b64("first part\r\n"));
    ASSERT_NE(list.digests->link, nullptr);
    EXPECT_EQ(str(list.digests->link->val), md5_b64("second part\r\n"));
    EXPECT_EQ(list.digests->link->link, nullptr);
    EXPECT_EQ(str(list.first->digest), md5_b64("first part\r\n"));

    // These two task bits must not cause a digest, neither in the list nor in the record.
    for (int32_t task : {3, 4}) {
        description none(mixed_two, false, 0, 1 << task);
        EXPECT_EQ(none.digests, nullptr);
        EXPECT_EQ(none.first->digest.length, 0);
    }
}

TEST(Describe, HeadersRenderedAgain) {
    const std::string body = "checked body";
    const std::string msg =
        "Subject: redo\nContent-MD5: " + md5_b64(body + "\r\n") + "\n\n" + body + "\n";
    description d(msg, true, 1, 1 << 2);
    ASSERT_EQ(d.result, 9);
    // Holds the header, the note, the empty line and the body, and is the reference for both calls
    // below.
    const auto before = chunk_lines(d.first->first_chunk_ptr);
    vstring e;
    e.length = 0;
    // Without the comparison the note goes; with it, it comes back; the body stays.
    ASSERT_EQ(
        da_redo_header_chunk(&d.first, &d.last, 80, nullptr, false, &e, &e, &e, &e, &e, &e, &e, &e),
        9);
    auto lines = chunk_lines(d.first->first_chunk_ptr);
    // The note takes one line, so exactly one line has to be missing.
    EXPECT_EQ(lines.size() + 1, before.size());
    EXPECT_EQ(lines.back(), body);
    ASSERT_EQ(
        da_redo_header_chunk(&d.first, &d.last, 80, nullptr, true, &e, &e, &e, &e, &e, &e, &e, &e),
        9);
    EXPECT_EQ(chunk_lines(d.first->first_chunk_ptr), before);
    // A record without its header keeps its chunks as they are.
    description plain("\nonly text\n", true, 0);
    ASSERT_EQ(plain.first->headers, nullptr);
    ASSERT_EQ(da_redo_header_chunk(&plain.first, &plain.last, 80, nullptr, true, &e, &e, &e, &e, &e,
                                   &e, &e, &e),
              9);
    EXPECT_EQ(chunk_lines(plain.first->first_chunk_ptr), (std::vector<std::string>{"only text"}));
}

TEST(Describe, NamesLimitsAndInheritance) {
    const std::string uu =
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: x-uuencode\n\n"
        "begin 644 x.bin\n#86)C\n`\nend\n";
    description u(uu, true, 0);
    ASSERT_EQ(u.result, 9);
    ASSERT_NE(u.first, nullptr);
    // The message names no file in its header. The name on the begin line has to reach both
    // parameter lists, and the disposition becomes attachment.
    EXPECT_EQ(option_value(u.first->cparameters, "NAME"), "x.bin");
    EXPECT_EQ(option_value(u.first->cdparameters, "filename"), "x.bin");
    EXPECT_EQ(str(u.first->cdisposition), "attachment");
    ASSERT_NE(u.first->first_blob_ptr, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(u.first->first_blob_ptr->data),
                          static_cast<size_t>(u.first->first_blob_ptr->length)),
              "abc");

    // Unlimited, this message gives three records with 32. A limit of -1 leaves one and reports
    // the cut with reply 32, while a limit of 1 also leaves one but replies 9.
    description limited(mixed_two, false, 32, 0, -1);
    EXPECT_EQ(limited.result, 32);
    auto r = limited.records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->is_structured, da_part_monolithic);
    description plus(mixed_two, false, 32, 0, 1);
    EXPECT_EQ(plus.result, 9);
    EXPECT_EQ(plus.records().size(), 1u);

    const std::string inner = "Subject: outer\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                              "Content-Type: message/rfc822\n\nSubject: inner\n\ninside\n--b--\n";
    description m(inner, false, 0);
    ASSERT_EQ(m.result, 9);
    r = m.records();
    ASSERT_EQ(r.size(), 1u);
    // The embedded message has a Subject of its own, which replaces the outer one; a plain part of
    // a multipart/mixed inherits it instead.
    EXPECT_EQ(str(r[0]->csubject), "inner");
}

TEST(Capture, TextStatisticsRotationAndHtml) {
    // The '=' at the line's end is a soft break, so "caf=E9 " and "noir" become one line. The
    // space before the '=' is kept, because it is not the last character of the encoded line.
    description qp("Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 =\nnoir\nend\n", true, 0);
    ASSERT_EQ(qp.result, 9);
    EXPECT_EQ(chunk_lines(qp.first->first_chunk_ptr),
              (std::vector<std::string>{"caf\xe9 noir", "end", ""}));
    EXPECT_EQ(qp.first->line_count, 3); // the final empty writer call counts
    EXPECT_EQ(qp.first->high_char_count, 1);

    // The printable characters are a and b. Tab, ESC and DEL make up the three low ones, so ESC is
    // counted both there and in its own counter. The longest line is the first, with three
    // characters.
    description st("\n" + std::string("a\tb\n\x1b\x7f\n"), true, 0);
    EXPECT_EQ(st.first->printable_char_count, 2);
    EXPECT_EQ(st.first->low_char_count, 3);
    EXPECT_EQ(st.first->esc_char_count, 1);
    EXPECT_EQ(st.first->max_line_length, 3);
    // Each word covers 32 character codes: bit 9 of word 0 is the tab, and bit 31 of word 3 is 3 *
    // 32 + 31 = 127, DEL.
    EXPECT_TRUE(st.first->chars_used.w[0] & (1u << 9));
    EXPECT_TRUE(st.first->chars_used.w[3] & (1u << 31));

    // The escape sequences that switch to the Japanese set and back decide the result. The text in
    // st also contains an ESC, but no such sequence, and stays US-ASCII.
    description jis("\n\x1b$B$3$s\x1b(B\n", true, 0);
    EXPECT_EQ(str(jis.first->detect_charset), "ISO-2022-JP");
    EXPECT_EQ(str(st.first->detect_charset), "US-ASCII");
    // The bytes 82 A0 exist only after decoding, so the detection has to look at the decoded text
    // and not at the "=82=A0" in the source.
    description sjis("Content-Transfer-Encoding: quoted-printable\n\n=82=A0\n", true, 0);
    EXPECT_EQ(str(sjis.first->detect_charset), "SHIFT-JIS");

    // The rotation by 13 changes the captured text, Hello to Uryyb, but the digest has to be that
    // of the original text.
    description rot("\nHello\n", true, 0, 1 << 5, 0, 0, 13);
    EXPECT_EQ(chunk_lines(rot.first->first_chunk_ptr), (std::vector<std::string>{"Uryyb"}));
    EXPECT_EQ(str(rot.first->digest), md5_b64("Hello\r\n"));
    EXPECT_EQ(rot.first->printable_char_count, 5);

    const std::string html = "Content-Type: text/html\n\n<p>Hi <b>there</b></p>\n";
    description h(html, true, 0, 0, 0, DA_DISPLAY_HTML);
    ASSERT_EQ(h.result, 9);
    const auto lines = chunk_lines(h.first->first_chunk_ptr);
    std::string joined;
    // The separator keeps a match from running across two lines, and searching the joined text
    // leaves the renderer free to add empty lines or indents.
    for (const auto &l : lines) joined += l + "|";
    EXPECT_NE(joined.find("Hi there"), std::string::npos) << joined;
    EXPECT_EQ(joined.find('<'), std::string::npos) << joined;
    // "<p>Hi " has 6 characters, "<b>there" 8 and "</b></p>" 8, which makes 22; the rendered "Hi
    // there" would give 8.
    EXPECT_EQ(h.first->printable_char_count, 22); // the HTML itself is counted
}

// Direct calls of the captures on a walk positioned at a leaf's body.
struct leaf {
    // The captures must be given this same source, since they read on from where da_down stopped.
    // The destructor ends the walk before this member is destroyed.
    source src;
    da_context *c = nullptr;
    explicit leaf(std::string msg) : src(std::move(msg)) {
        da_init(&c, nullptr, true, 0);
        da_part k;
        EXPECT_EQ(da_down(&c, &src, source::line, &k), 9);
    }
    ~leaf() { da_end(&c); }
};

TEST(Capture, CharLimitBlobsAndDumps) {
    {
        leaf l("\nabc\ndef\nghi\n");
        int32_t lc, ml, lo, pr, hi, es;
        da_chars_used used;
        da_chunk *f = nullptr, *la = nullptr;
        vstring dig, name, det;
        // The nine letters by themselves would fit into the limit of 10, so line ends count
        // towards it and "ghi" is left out. The reply is still 9, and the line count covers just
        // the lines that were kept.
        EXPECT_EQ(da_rtxt_all(&l.c, true, -1, true, 10, 0, mdnone, 7, &lc, &ml, &lo, &pr, &hi, &es,
                              &used, &f, &la, &dig, &name, &det, &l.src, source::line),
                  9);
        EXPECT_EQ(chunk_lines(f), (std::vector<std::string>{"abc", "def"}));
        EXPECT_EQ(lc, 2);
        da_dispose_chunk_list(&f);
    }
    {
        std::string data(300000, '\0');
        // i * 7 repeats every 256 bytes; the shifted term changes the pattern every 512 bytes, so
        // that a lost, doubled or misplaced block is more likely to show.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
        std::string text;
        const std::string all = b64(data);
        for (size_t i = 0; i < all.size(); i += 76) text += all.substr(i, 76) + "\n";
        leaf l("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
               text);
        da_blob *f = nullptr, *la = nullptr;
        int32_t n = 0;
        vstring dig, name;
        EXPECT_EQ(da_rbin_all(&l.c, true, md5, 7, &n, &f, &la, &dig, &name, &l.src, source::line),
                  9);
        EXPECT_EQ(n, 300000);
        ASSERT_NE(f, nullptr);
        // 300000 bytes do not fit into one blob of 262144, so there are exactly two and the second
        // is also the last.
        ASSERT_NE(f->next, nullptr);
        EXPECT_EQ(f->next, la);
        EXPECT_LE(f->length, 262144);
        // The first blob may end a little short of the limit, but by less than 1024 bytes.
        EXPECT_GT(f->length, 262144 - 1024);
        EXPECT_EQ(
            std::string(reinterpret_cast<char *>(f->data), static_cast<size_t>(f->length)) +
                std::string(reinterpret_cast<char *>(la->data), static_cast<size_t>(la->length)),
            data);
        // The first blob grew by halves from its first size.
        int32_t size = DA_BLOB_FIRST_BYTES - static_cast<int32_t>(offsetof(da_blob, data));
        // Stops at the first capacity that holds the first blob's data, so f->size has to be a
        // step of this very sequence. A change to the growth rule has to be made here as well.
        while (size < f->length)
            size = static_cast<int32_t>(static_cast<double>(size) * 1.5) -
                   static_cast<int32_t>(offsetof(da_blob, data));
        EXPECT_EQ(f->size, size);
        // The digest covers the decoded bytes as they are; the CRLF line ends used for text do not
        // apply to binary content.
        EXPECT_EQ(str(dig), md5_b64(data));
        da_dispose_blob_list(&f);
    }
    {
        leaf l("\nab\nc\n");
        int32_t n = 0;
        da_chunk *f = nullptr, *la = nullptr;
        vstring dig, name, mt, ms;
        option *mp = nullptr;
        EXPECT_EQ(da_rdump_all(&l.c, 0, true, 0, mdnone, 7, &n, &f, &la, &dig, &name, &mt, &ms, &mp,
                               &l.src, source::line),
                  9);
        EXPECT_EQ(n, 9);
        const auto lines = chunk_lines(f);
        ASSERT_FALSE(lines.empty());
        std::string all;
        for (const auto &x : lines) all += x + "\n";
        // Each line end appears as two dots in the text column of the dump.
        EXPECT_NE(all.find("ab..c.."), std::string::npos) << all;
        da_dispose_chunk_list(&f);
        dispose_options(&mp);
    }
    // The first size fills whole rows of 16 bytes exactly, 4096 / 16 = 256, and the second has a
    // single byte left over for a row of its own. The base64 text is not wrapped, so it arrives as
    // one line of 5464 characters or more.
    for (size_t size : {size_t{4096}, size_t{4097}}) {
        leaf l("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
               b64(std::string(size, 'x')) + "\n");
        int32_t n = 0;
        da_chunk *f = nullptr, *la = nullptr;
        vstring dig, name, mt, ms;
        option *mp = nullptr;
        EXPECT_EQ(da_rdump_all(&l.c, 0, true, 0, mdnone, 7, &n, &f, &la, &dig, &name, &mt, &ms, &mp,
                               &l.src, source::line),
                  9);
        EXPECT_EQ(n, static_cast<int32_t>(size));
        // 256 rows per full block; one more row for the 4097th byte.
        size_t rows = 0;
        // A full row shows a run of x in its text column. The last row for 4097 has one x followed
        // by padding, which the second pattern finds; other lines of the dump are not counted.
        for (const auto &x : chunk_lines(f))
            if (x.find("xxxxxxxx") != std::string::npos || x.find("x  ") != std::string::npos)
                ++rows;
        EXPECT_EQ(rows, size == 4096 ? 256u : 257u) << size;
        da_dispose_chunk_list(&f);
        dispose_options(&mp);
    }
}

// A large base64 part goes into blobs of at most 256 KiB; a part whose closing delimiter is
// missing is described to the end of the source.
TEST(Describe, LargePartsAndMissingDelimiters) {
    // 12 MiB is exactly 48 times 262144. With the count checked below, every blob has to be
    // completely full: a single short one would make a 49th necessary.
    std::string data(12 << 20, '\0');
    std::mt19937 rng(7);
    for (auto &c : data) c = static_cast<char>(rng());
    std::string text =
        "Content-Type: multipart/mixed; boundary=big\n\n--big\n"
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
    const std::string all = b64(data);
    for (size_t i = 0; i < all.size(); i += 76) text += all.substr(i, 76) + "\n";
    // The second delimiter ends the base64 part and opens a text part that nothing closes, so the
    // source's end has to finish it with both lines kept.
    text += "--big\n\nlast part, never closed\nsecond line\n";
    description d(text, true, 0, 1 << 5);
    ASSERT_EQ(d.result, 9);
    auto r = d.records();
    ASSERT_EQ(r.size(), 2u);
    size_t blobs = 0, total = 0;
    for (const da_blob *b = r[0]->first_blob_ptr; b; b = b->next) {
        ++blobs;
        total += static_cast<size_t>(b->length);
        EXPECT_LE(b->length, 262144);
        if (b->next) {
            // The last blob is exempt, because it holds whatever is left.
            EXPECT_GT(b->length, 262144 - 1024);
        }
    }
    EXPECT_EQ(total, data.size());
    // Rounds up: (12582912 + 262143) / 262144 gives 48.
    EXPECT_EQ(blobs, (data.size() + 262143) / 262144);
    EXPECT_EQ(str(r[0]->digest), md5_b64(data));
    EXPECT_EQ(chunk_lines(r[1]->first_chunk_ptr),
              (std::vector<std::string>{"last part, never closed", "second line"}));
}

// Arbitrary bytes described with capture, digests and structure and headers kept: a reply,
// never a crash, and everything freed (LeakSanitizer).
TEST(Describe, ArbitraryInputIsDescribedAndFreed) {
    // The seed is fixed, so a failing round can be run again with the same input.
    std::mt19937 rng(65);
    // Fragments that mean something to the parser, joined at random, reach states that pure noise
    // would hardly get to: delimiters without a multipart, encodings without a body, a uuencoded
    // file without an end.
    const std::string pieces[] = {"Content-Type: multipart/mixed; boundary=z\n",
                                  "--z\n",
                                  "--z--\n",
                                  "Content-Transfer-Encoding: base64\n",
                                  "Content-Type: message/rfc822\n",
                                  "\n",
                                  "=E9=\n",
                                  "begin 644 f\n",
                                  "QUJD\n",
                                  "Content-MD5: xx\n"};
    for (int round = 0; round < 200; ++round) {
        std::string msg;
        const int n = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) {
            // About a quarter of the pieces are up to 39 bytes of any value, NUL and LF included.
            if (rng() % 4 == 0) {
                std::string junk(rng() % 40, '\0');
                for (char &c : junk) c = static_cast<char>(rng());
                msg += junk;
            } else {
                msg += pieces[rng() % std::size(pieces)];
            }
        }
        // Keeps headers and structured records and runs three digest tasks together, so that each
        // kind of list gets built and then disposed of by the destructor at the end of the round.
        description d(msg, true, 1 + 32, (1 << 0) | (1 << 1) | (1 << 2));
        // Three outcomes are accepted: 9, 32, or a code whose low byte is 128 or more. The mask
        // drops the higher bits before that last test.
        EXPECT_TRUE(d.result == 9 || d.result == 32 || (d.result & 0xff) >= 128) << d.result;
    }
}

} // namespace
