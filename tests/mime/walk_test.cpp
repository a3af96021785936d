// The MIME walk: descent and ascent, the part text reader, header analysis, the legacy part
// lists and attachment dates, and hostile input (depth, sizes, missing boundaries).
#include "walk_support.h"

#include "syntax/header_store.h"

#include <gtest/gtest.h>

#include "mime/walk_internal.h"
#include "core/vstring.h"

#include <algorithm>
#include <tuple>

#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using walktest::source;

// Binds one message source to one walk context, so a test can step through the tree by hand. down,
// up and lines all pass the same src and c, so they share one read position: a part's text has to
// be read before up leaves that part. Tests set limits and handling modes directly on c after
// construction and before the first down.
struct walk {
    source src;
    da_context *c = nullptr;
    da_read_line_routine rl;
    // Initialisers run in member order: src first, then c, then rl. No header is passed to
    // da_init, so the first down takes the message header from the source.
    explicit walk(std::string msg, bool raw = false, size_t block = 1024)
        : src(std::move(msg), block), rl(raw ? source::raw : source::line) {
        da_init(&c, nullptr, false, 0);
        // The context and the read routine must agree. source::raw hands out blocks cut at
        // arbitrary places, and this call tells the walk to split them into lines itself.
        if (raw) da_binary_input(&c);
    }
    ~walk() { da_end(&c); }
    // k may be left out by tests that look at the status alone; the local kind then gives da_down
    // somewhere to write its result.
    int32_t down(da_part *k = nullptr) {
        da_part kind;
        return da_down(&c, &src, rl, k ? k : &kind);
    }
    int32_t up() { return da_up(&c, &src, rl); }
    // Reads the current part until da_rtxt returns anything but DA_REPLY_OK. Each string keeps its
    // LF. The status that stopped the loop goes to end if one is given, which lets a test tell the
    // end of the part from another failure.
    std::vector<std::string> lines(int32_t *end = nullptr) {
        std::vector<std::string> out;
        bigvstring l;
        int32_t st;
        while ((st = da_rtxt(&c, &l, &src, rl)) == DA_REPLY_OK)
            out.emplace_back(l.body, static_cast<size_t>(l.length));
        if (end) *end = st;
        return out;
    }
    std::string text() {
        std::string s;
        for (auto &l : lines()) s += l;
        return s;
    }
};

using V = std::vector<std::string>;

// A multipart with a preamble, two one-line parts and an epilogue. The parts have no header
// fields, so the blank line after each delimiter is their whole header.
const std::string two_parts = "Content-Type: multipart/mixed; boundary=b\n\npre\n--b\n\nA\n--b\n\nB\n"
                              "--b--\nepilogue\n";

// Callback for da_down_preamble: ctx is the V that receives a copy of each preamble line.
int32_t collect(void *ctx, bigvstring *line) {
    static_cast<V *>(ctx)->emplace_back(line->body, static_cast<size_t>(line->length));
    return DA_REPLY_OK;
}

TEST(WalkDescent, PartsPreambleAndEpilogue) {
    walk w(two_parts);
    da_part k;
    ASSERT_EQ(w.down(&k), DA_REPLY_OK);
    EXPECT_EQ(k, da_part_mixed);
    V pre;
    // Takes the place of the second plain down. It passes the text before the first delimiter to
    // collect and then opens the first part, so the next read gives A and not the preamble.
    ASSERT_EQ(da_down_preamble(&w.c, &w.src, w.rl, &pre, collect, &k), DA_REPLY_OK);
    EXPECT_EQ(pre, V{"pre\n"});
    EXPECT_EQ(w.lines(), V{"A\n"});
    EXPECT_EQ(w.up(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"B\n"});
    EXPECT_EQ(w.up(), DA_REPLY_OK);
    // The closing delimiter was met while B was read, so the multipart answers EOF. After the up
    // that leaves it, the message has nothing left either, and the source has been read to its
    // end, epilogue included.
    EXPECT_EQ(w.down(), DA_REPLY_EOF);
    EXPECT_EQ(w.up(), DA_REPLY_OK);
    EXPECT_EQ(w.down(), DA_REPLY_EOF);
    EXPECT_TRUE(w.src.at == w.src.data.size());
}

TEST(WalkDescent, LeavesAndEmptyMultiparts) {
    walk plain("Subject: x\n\nbody\n");
    ASSERT_EQ(plain.down(), DA_REPLY_OK);
    // A leaf answers DA_REPLY_NO_LEVEL and stays readable. A multipart with no parts, as in the
    // second message, answers DA_REPLY_EOF. walk_part relies on this difference to decide whether
    // to read text.
    EXPECT_EQ(plain.down(), DA_REPLY_NO_LEVEL);
    EXPECT_EQ(plain.lines(), V{"body\n"});
    walk empty("Content-Type: multipart/mixed; boundary=b\n\npre\n--b--\n");
    ASSERT_EQ(empty.down(), DA_REPLY_OK);
    EXPECT_EQ(empty.down(), DA_REPLY_EOF);
}

TEST(WalkDescent, FlattenDropsTheRestOfAnAlternative) {
    const std::string m =
        "Content-Type: multipart/mixed; boundary=o\n\n--o\n\ntext\n--o\n"
        "Content-Type: multipart/alternative; boundary=i\n\n--i\n\nplain\n--i\n"
        "Content-Type: text/html\n\nhtml\n--i--\n--o\nContent-Type: image/gif\n\nimg\n--o--\n";
    walktest::walk_options o;
    o.multipart = da_multipart_flatten;
    const V tree = walktest::our_tree(m, o);
    // The first part of the alternative appears at depth 1 in place of the alternative itself, and
    // its html sibling is gone. The digests are those of the text without LF, because the line end
    // before a delimiter belongs to the delimiter.
    EXPECT_EQ(tree, (V{"0 multipart/mixed", "1 text/plain", walktest::md5_hex("text"), "1 text/plain",
                       walktest::md5_hex("plain"), "1 image/gif", walktest::md5_hex("img")}));
}

const std::string wrapped = "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                            "Content-Type: message/rfc822\n\nSubject: inner\nX-Keep: 1\n"
                            "Content-Type: text/plain\n\ninner body\n--o--\n";

// Collects the texts of the outer multipart's parts under one message handling. An extra down
// tells the two shapes apart: if it succeeds, the message was split and its children are read in
// turn; if it fails, the part is a leaf and its text is still there to read.
V part_texts(const std::string &m, da_message_handling h) {
    walk w(m);
    w.c->message_handling = h;
    V out;
    if (w.down() != DA_REPLY_OK) return out;
    while (w.down() == DA_REPLY_OK) {
        if (w.down() == DA_REPLY_OK) { // a split message: both children
            out.push_back(w.text());
            w.up();
            while (w.down() == DA_REPLY_OK) {
                out.push_back(w.text());
                w.up();
            }
        } else {
            out.push_back(w.text());
        }
        w.up();
    }
    return out;
}

TEST(WalkDescent, MessageHandling) {
    // Top gives the header of the inner message as a text part of its own in front of the body;
    // bottom gives the same two parts the other way round.
    const V top = part_texts(wrapped, da_message_top);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].rfind("Message-headers: \n", 0), 0u) << top[0];
    EXPECT_NE(top[0].find("Subject: inner"), std::string::npos);
    EXPECT_EQ(top[1], "inner body\n");
    const V bottom = part_texts(wrapped, da_message_bottom);
    ASSERT_EQ(bottom.size(), 2u);
    EXPECT_EQ(bottom[0], "inner body\n");
    EXPECT_EQ(bottom[1].rfind("Message-headers: \n", 0), 0u) << bottom[1];

    // Delete: nested wrappers collapse; outer fields stay, content fields come from inside.
    const std::string nested = "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                               "Content-Type: message/rfc822\n\nSubject: one\n"
                               "Content-Type: message/rfc822\n\nSubject: two\n"
                               "Content-Type: text/x-inner\n\ndeep\n--o--\n";
    walk w(nested);
    w.c->message_handling = da_message_delete;
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    he_line_buffer **h = nullptr;
    bool msg = false;
    // Offset 1 is the level the walk is in, here the single part left after both wrappers have
    // collapsed. Its Subject is that of the outermost wrapper, its type that of the innermost
    // content.
    ASSERT_EQ(da_gheader(&w.c, 1, &h, &msg), DA_REPLY_OK);
    ASSERT_NE(h[he_subject], nullptr);
    EXPECT_EQ(std::string(h[he_subject]->ltext.body, h[he_subject]->ltext.length), "one");
    EXPECT_EQ(walktest::type_of(w.c->level_bottom), "text/x-inner");
    EXPECT_EQ(w.text(), "deep\n");
}

TEST(WalkDescent, CallersHeaderAndMergedMessages) {
    // A header given to da_init: the first descent analyses it in place, the body follows.
    he_line_buffer **h = orve::da::new_header_store();
    bigvstring v;
    biginitstrings(&v, "multipart/mixed; boundary=b");
    he_add_bigvstring_header(&v, he_content_type, he_content_type, false, nullptr, h);
    // The source holds the body alone, since the header has already been given to da_init.
    source src("--b\n\nonly\n--b--\n");
    da_context *c = nullptr;
    da_init(&c, h, false, 0);
    EXPECT_EQ(c->read_count, 1);
    da_part k;
    ASSERT_EQ(da_down(&c, &src, source::line, &k), DA_REPLY_OK);
    EXPECT_EQ(k, da_part_mixed);
    // The first descent adds no level: the level made for the given header is the one that becomes
    // the multipart. Adding another would shift the depth of the whole tree by one.
    EXPECT_EQ(c->depth, 1);
    ASSERT_EQ(da_down(&c, &src, source::line, &k), DA_REPLY_OK);
    bigvstring line;
    ASSERT_EQ(da_rtxt(&c, &line, &src, source::line), DA_REPLY_OK);
    EXPECT_EQ(std::string(line.body, line.length), "only\n");
    da_end(&c); // frees the caller's store with the rest

    // Merge: a plain-text inner message stays one part; another is split like top.
    const V merged = part_texts(wrapped, da_message_merge);
    // A single text shows that part_texts could not descend into the merged message and read it as
    // a leaf.
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], "inner body\n");
    const std::string html = "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                             "Content-Type: message/rfc822\n\nSubject: inner\n"
                             "Content-Type: text/html\n\n<p>x</p>\n--o--\n";
    const V split = part_texts(html, da_message_merge);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].rfind("Message-headers: \n", 0), 0u);
    EXPECT_EQ(split[1], "<p>x</p>\n");
}

TEST(WalkDescent, HeaderOffsetsAndPartLimits) {
    walk w(two_parts);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    he_line_buffer **h = nullptr, **top = nullptr;
    bool m;
    ASSERT_EQ(da_gheader(&w.c, 0, &top, &m), DA_REPLY_OK);
    // Positive offsets count outwards from the current level: with two levels open, 1 is the part
    // and 2 the message. Offset 0 names the top directly, so 0 and 2 give the same header store
    // here, and 3 points beyond the top.
    ASSERT_EQ(da_gheader(&w.c, 2, &h, &m), DA_REPLY_OK);
    EXPECT_EQ(h, top);
    EXPECT_TRUE(m);
    EXPECT_EQ(da_gheader(&w.c, 3, &h, &m), DA_REPLY_NO_LEVEL);

    // max_levels counts open levels: siblings do not use it up.
    std::string broad = "Content-Type: multipart/mixed; boundary=o\n\n";
    // The five siblings use the same inner boundary. With the outer multipart, one sibling and its
    // leaf, three levels are open at once, exactly the limit set below. A count that did not fall
    // on up would run out at the second sibling.
    for (int i = 0; i < 5; ++i)
        broad += "--o\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\nx\n--i--\n";
    broad += "--o--\n";
    walk b(broad);
    b.c->max_levels = 3;
    ASSERT_EQ(b.down(), DA_REPLY_OK);
    for (int i = 0; i < 5; ++i) {
        da_part k;
        ASSERT_EQ(b.down(&k), DA_REPLY_OK) << i;
        EXPECT_EQ(k, da_part_mixed) << i;
        ASSERT_EQ(b.down(), DA_REPLY_OK);
        EXPECT_EQ(b.lines(), V{"x\n"});
        b.up();
        // The inner multipart has to report its end before up leaves it; the next down then opens
        // the following sibling.
        EXPECT_EQ(b.down(), DA_REPLY_EOF);
        b.up();
    }
    EXPECT_EQ(b.c->max_exceeded, 0);
    // An empty binary part (its delimiter ends the header) leaves line mode for the next part.
    walk e("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Transfer-Encoding: binary\r\n--b\r\n\r\nnext\r\n--b--\r\n",
           true, 5);
    ASSERT_EQ(e.down(), DA_REPLY_OK);
    ASSERT_EQ(e.down(), DA_REPLY_OK);
    // The block size of 5 cuts delimiters and line ends across reads. The empty part yields no
    // lines, and the next one comes out as ordinary text with its CRLF turned into LF.
    EXPECT_EQ(e.lines(), V{});
    e.up();
    ASSERT_EQ(e.down(), DA_REPLY_OK);
    EXPECT_EQ(e.lines(), V{"next\n"});

    walk one(two_parts);
    // The message itself counts as a part, so a limit of 1 is used up by the first down and the
    // multipart's children are refused.
    one.c->max_parts = 1;
    ASSERT_EQ(one.down(), DA_REPLY_OK);
    EXPECT_EQ(one.down(), DA_REPLY_NO_LEVEL);
    EXPECT_EQ(one.c->max_exceeded, 1);
    walk two("Content-Type: multipart/mixed; boundary=o\n\n--o\n"
             "Content-Type: multipart/mixed; boundary=i\n\n--i\n\nx\n--i--\n--o--\n");
    // The message and the inner multipart use up both parts, so the innermost leaf is refused.
    // max_exceeded is tested by its lowest bit, the one set for the part limit; the nesting limit
    // shows up as 2 in DeepNestingIsBounded.
    two.c->max_parts = 2;
    ASSERT_EQ(two.down(), DA_REPLY_OK);
    ASSERT_EQ(two.down(), DA_REPLY_OK);
    EXPECT_EQ(two.down(), DA_REPLY_NO_LEVEL);
    EXPECT_EQ(two.c->max_exceeded & 1, 1);
}

// Opens a multipart with one part and returns that part's lines as the reader gives them, still
// encoded. No delimiter is added after body: the caller's text supplies it, or the end of the
// source ends the part. The statuses of the descents are not checked, so a failed one shows up as
// wrong lines.
V first_part(const std::string &body, const char *ctype = "text/plain", const char *cte = "7bit") {
    walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: " + std::string(ctype) +
           "\nContent-Transfer-Encoding: " + cte + "\n\n" + body);
    w.down();
    w.down();
    return w.lines();
}

TEST(WalkReader, DelimiterLines) {
    struct row {
        const char *body;
        V want;
    } rows[] = {
        {"a\n--b  \t\nrest\n", {"a\n"}},                // trailing blanks: still a delimiter
        {"a\n--B\nrest\n", {"a\n", "--B\n", "rest\n"}}, // the other case: text
        {"a\n\n--b\n", {"a\n"}},                        // the blank line before it goes with it
        {"a\n\nc\n--b\n", {"a\n", "\n", "c\n"}},        // a blank line before text stays
        {"a\n --b\nx--b\n", {"a\n", " --b\n", "x--b\n"}}, // not at the line start: body
        {"a\n \t\n--b\n", {"a\n"}},                        // blanks only: a blank line
        {"a\n \t\nc\n--b\n", {"a\n", " \t\n", "c\n"}},     // kept as it came
        {"-x\n--bx\n-\n--b\n", {"-x\n", "--bx\n", "-\n"}},    // "-" lines that are no delimiter
    };
    for (const auto &r : rows) EXPECT_EQ(first_part(r.body), r.want) << r.body;
    // The LF before the delimiter is not part of the text, but a quoted-printable line needs an
    // end. The reader adds "=", a soft line break, so "abc" decodes without a line end. In the
    // next case the blank line gives its LF to the delimiter, and "abc" keeps its hard break.
    EXPECT_EQ(first_part("abc\n--b\n", "text/plain", "quoted-printable"), V{"abc=\n"});
    EXPECT_EQ(first_part("abc\n\n--b\n", "text/plain", "quoted-printable"), V{"abc\n"});
}

TEST(WalkReader, OuterDelimiterEndsInnerPart) {
    walk w("Content-Type: multipart/mixed; boundary=o\n\n--o\n"
           "Content-Type: multipart/mixed; boundary=i\n\n--i\n\ninner\n--o\n\nnext\n--o--\n");
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    // The inner part ends at "--o", a delimiter of the level above. That line must be remembered
    // across two ups: the inner multipart reports its end without reading on, and the outer one
    // then opens "next" from the same delimiter.
    EXPECT_EQ(w.lines(), V{"inner\n"});
    w.up();
    EXPECT_EQ(w.down(), DA_REPLY_EOF);
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"next\n"});
}

TEST(WalkReader, EncodedContainerIsDecoded) {
    // A message/rfc822 part sent in base64: the inner message (a multipart) is read decoded.
    const std::string inner = "Content-Type: multipart/mixed; boundary=i\n\n--i\n\none\n--i\n"
                              "\ntwo\n--i--\n";
    std::string b64;
    {
        encdec_type r;
        vstring none;
        none.length = 0;
        // Encodes the inner message as base64 lines of up to 76 characters. It fits one
        // bigvstring, so a single call with the last flag set is enough. The encoder hands lines
        // over without a line end, so the callback adds the LF.
        encdec_init(&r, true, ce_base64, encdec_term_NONE, 76, &none);
        bigvstring in;
        in.length = static_cast<int32_t>(inner.size());
        memcpy(in.body, inner.data(), inner.size());
        auto put = [](void *x, bigvstring *l) -> int32_t {
            static_cast<std::string *>(x)->append(l->body, l->length).append("\n");
            return 9;
        };
        encode_bigvstring(&in, false, true, &b64, put, &r);
    }
    // The "--o" after the encoded text is plain, so the outer level has to recognise its delimiter
    // in the undecoded lines while the levels inside the message see decoded ones.
    walk w("Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n"
           "Content-Transfer-Encoding: base64\n\n" + b64 + "--o\n\nafter\n--o--\n");
    da_part k;
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(&k), DA_REPLY_OK);
    EXPECT_EQ(k, da_part_message);
    ASSERT_EQ(w.down(&k), DA_REPLY_OK);
    EXPECT_EQ(k, da_part_mixed);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"one\n"});
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"two\n"});
    w.up();
    // Two ends are reported, one for the inner multipart and one for the message around it, before
    // the outer multipart goes on to "after".
    EXPECT_EQ(w.down(), DA_REPLY_EOF);
    w.up();
    EXPECT_EQ(w.down(), DA_REPLY_EOF);
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"after\n"});
}

TEST(WalkReader, SignedPartsAreCapturedRaw) {
    walk w("Content-Type: multipart/signed; boundary=s\n\n--s\n\nsigned text\n--s\n"
           "Content-Type: application/pgp-signature\n\nsig\n--s--\n");
    // With do_security set, the multipart/signed is opened as a container and its text is also
    // recorded unchanged on the top level. The reads below still deliver the parts as usual.
    w.c->do_security = 2;
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"signed text\n"});
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"sig\n"});
    V raw;
    da_chunk *ch = w.c->level_top->storage_first;
    // ch and pos together form the read cursor and are moved on by da_read_line. pos has to start
    // at DA_CHUNK_START, where the records of a chunk begin. The lines come back without their LF.
    int32_t pos = DA_CHUNK_START;
    bigvstring l;
    while (da_read_line(&ch, &pos, &l)) raw.emplace_back(l.body, static_cast<size_t>(l.length));
    // Every line of the multipart's text after its header, delimiters included, once each.
    EXPECT_EQ(raw, (V{"--s", "", "signed text", "--s", "Content-Type: application/pgp-signature",
                      "", "sig", "--s--"}));
}

TEST(WalkReader, MissingFinalBoundaryEndsWithTheSource) {
    walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nA\n--b\n\nlast\n");
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    // The first part is left without being read; up skips its text as far as the next delimiter.
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"last\n"});
    w.up();
    EXPECT_EQ(w.down(), DA_REPLY_EOF);
}

TEST(WalkReader, Rfc934Encapsulation) {

    // Without a boundary parameter, lines that begin with hyphens separate the messages. A text
    // line that itself starts with a hyphen is sent with "- " in front, so "- -text" is text and
    // comes out as "-text", while "---x" is a separator.
    walk w("Content-Type: multipart/mixed\n\n------ first\nSubject: a\n\n- -text\nplain\n"
           "---x\nSubject: b\n\ntwo\n");
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.c->level_bottom->structure, da_multipart_rfc934_front);
    // There is no preamble: the boundary line that opens the text ends an empty first message.
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{});
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), (V{"-text\n", "plain\n"})); // "- " unstuffed; "---x" ends it
    w.up();
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    EXPECT_EQ(w.lines(), V{"two\n"});
}

TEST(WalkReader, RawModeLineEnds) {

    // The first row lacks a line end at the end of the source and still gets an LF. In the second
    // neither flag is set, so a bare LF is data and just the CRLF ends the line. In the third a CR
    // is enough, but CR LF must still count as one line end, not two.
    struct row {
        std::string data;
        bool lf_enough, cr_enough;
        V want;
    } rows[] = {
        {"x\r\ny", true, false, {"x\n", "y\n"}},
        {"a\nb\r\n", false, false, {"a\nb\n"}},
        {"a\r\nb\r", false, true, {"a\n", "b\n"}},
    };
    for (const auto &r : rows) {
        // The empty line that ends the (empty) header, in the line ends of the row.
        walk w((r.cr_enough ? "\r" : "\r\n") + r.data, true, 1);
        // The flags have to be set before the first down, because the blank line that ends the
        // header is already split by them. Blocks of one byte make CR and LF arrive in separate
        // reads.
        w.c->lf_enough = r.lf_enough;
        w.c->cr_enough = r.cr_enough;
        ASSERT_EQ(w.down(), DA_REPLY_OK);
        int32_t end = 0;
        EXPECT_EQ(w.lines(&end), r.want) << r.data;
        EXPECT_EQ(end, DA_REPLY_EOF);
    }
}

TEST(WalkReader, LongRawLinesGoOnAsPieces) {

    const std::string longline(200 * 1024 + 100, 'x');
    walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + longline + "\n--b--\n", true);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    // 204900 characters are 200 pieces of 1024 and a remainder of 100, which comes with its LF as
    // 101 bytes. The pieces joined again are therefore one byte longer than the line.
    const V got = w.lines();
    // 200 full pieces (no room for a line end) and the last one with it.
    ASSERT_EQ(got.size(), 201u);
    std::string joined;
    for (const auto &l : got) joined += l;
    EXPECT_EQ(joined.size(), longline.size() + 1);
    EXPECT_TRUE(joined == longline + "\n");
}

TEST(WalkReader, OuterDelimiterEndsInnerBinaryPart) {
    // The CR at 700 and the hyphen at 1500 look like the start of a delimiter and must come
    // through as data. With blocks of 13 bytes the real delimiter, CRLF included, is also spread
    // over several reads.
    std::string bin(2500, '\x01');
    bin[700] = '\r';
    bin[1500] = '-';
    const std::string m = "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                          "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n"
                          "Content-Transfer-Encoding: binary\r\n\r\n" + bin +
                          "\r\n--o\r\n\r\nafter\r\n--o--\r\n";
    for (size_t block : {size_t(1024), size_t(13)}) {
        walk w(m, true, block);
        ASSERT_EQ(w.down(), DA_REPLY_OK);
        ASSERT_EQ(w.down(), DA_REPLY_OK);
        ASSERT_EQ(w.down(), DA_REPLY_OK);
        // A binary part is handed out as base64 lines, so it is decoded before the comparison. The
        // CRLF before "--o" belongs to the delimiter and must not appear at the end of the data.
        EXPECT_TRUE(walktest::decode_lines(w.lines(), ce_base64) == bin) << block;
        w.up();
        EXPECT_EQ(w.down(), DA_REPLY_EOF);
        w.up();
        ASSERT_EQ(w.down(), DA_REPLY_OK) << block;
        EXPECT_EQ(w.lines(), V{"after\n"});
    }
}

TEST(WalkReader, BinaryPartReadsAsBase64) {

    std::string bin;
    // Steps of 7 modulo 256 run through all 256 byte values, CR, LF and hyphen among them.
    // Neighbouring bytes always differ, so "--" cannot occur and the data holds no delimiter by
    // chance.
    for (int i = 0; i < 3000; ++i) bin += static_cast<char>(i * 7);
    const std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                          "Content-Transfer-Encoding: binary\r\n\r\n" + bin + "\r\n--b--\r\n";
    for (size_t block : {size_t(1024), size_t(7), size_t(100)}) {
        walk w(m, true, block);
        ASSERT_EQ(w.down(), DA_REPLY_OK);
        ASSERT_EQ(w.down(), DA_REPLY_OK);
        // The encoding and the header field must both name base64, since that is the form in which
        // the lines are delivered. A caller that trusted the original "binary" would take the
        // base64 text for the contents.
        EXPECT_EQ(w.c->level_bottom->encoding, ce_base64);
        ASSERT_NE(w.c->level_bottom->headers[he_content_transfer_encoding], nullptr);
        const bigvstring &cte = w.c->level_bottom->headers[he_content_transfer_encoding]->ltext;
        EXPECT_EQ(walktest::lower(std::string(cte.body, static_cast<size_t>(cte.length))), "base64");
        const V lines = w.lines();
        const std::string got = walktest::decode_lines(lines, ce_base64);
        EXPECT_EQ(got.size(), bin.size()) << block;
        EXPECT_TRUE(got == bin) << block;
        // Finds the first byte that differs, so a failure reports a position and not 3000 bytes of
        // binary data.
        size_t i = 0;
        while (i < got.size() && i < bin.size() && got[i] == bin[i]) ++i;
        if (got != bin) ADD_FAILURE() << "first difference at " << i;
        // The closing delimiter ended the part, so the level is marked as the last one.
        EXPECT_TRUE(w.c->level_last);
    }
}

// Sets up by hand the two levels of a tar attachment, a base64 container and one child, and calls
// the container's reader directly, without a message header around it. l has to be taken before
// the second da_new_level, which makes the child the bottom level; the container stays reachable
// as level_top.
struct tar_walk {
    walk w;
    explicit tar_walk(const std::string &b64) : w(b64) {
        da_new_level(&w.c, true, true);
        da_level *l = w.c->level_bottom;
        l->structure = da_multipart_next_middle;
        l->encoding = ce_base64;
        vstring none;
        none.length = 0;
        encdec_init(&l->encdec_data_decode, false, ce_base64, encdec_term_NONE, 1024, &none);
        orve::da::tar_begin(l);
        da_new_level(&w.c, false, true);
    }
    // The statuses the container's reader gives, one per line: its end-of-child rule turns
    // the separator (32) into the end of a member's part (139, level_last clear) and the end
    // of the archive (11) into the last end (139 with level_last), printed here as 32 and 11.
    std::vector<int32_t> statuses() {
        std::vector<int32_t> out;
        bigvstring line;
        for (int i = 0; i < 200; ++i) {
            // Cleared before each read because no da_up runs here between the members.
            w.c->ups_needed = 0;
            int32_t ind = 0;
            da_descent d{w.c, &w.src, w.rl, nullptr, nullptr, nullptr, da_multipart_message};
            const int32_t st = orve::da::rtxt_inner(&d, &line, w.c->level_top, &ind);
            if (st == DA_REPLY_EOF) {
                out.push_back(w.c->level_last ? DA_TAR_END : DA_TAR_SEPARATOR);
                if (w.c->level_last) break;
                continue;
            }
            if (st >= 128) break;
            // Equal statuses in a row are noted once, so a member's data gives one DA_REPLY_OK
            // however many lines it takes. The ends of members are added above without this test.
            if (out.empty() || out.back() != st) out.push_back(st);
        }
        return out;
    }
};

// Builds a 512-byte header block with the name at offset 0 and the size at offset 124, then the
// data padded with zeros to full blocks. The size is 11 octal digits and a blank; its terminating
// NUL is not copied. Five bytes of data give "00000000005 " and one block, since (5 + 511) / 512 *
// 512 is 512; empty data adds no block.
std::string tar_member(const std::string &name, const std::string &data) {
    std::string h(512, '\0');
    memcpy(&h[0], name.data(), name.size());
    char size[13];
    snprintf(size, sizeof size, "%011o ", static_cast<unsigned>(data.size()));
    memcpy(&h[124], size, 12);
    std::string d = data;
    d.resize((data.size() + 511) / 512 * 512, '\0');
    return h + d;
}

// Encodes data of any length in steps of up to 600 bytes, which fit a bigvstring. The encoder
// state r carries over from step to step, and the last flag is set on the final step alone, so
// padding appears just at the end. Empty input gives an empty string.
std::string base64_lines(const std::string &bin) {
    bigvstring line;
    line.length = 0;
    std::string s = bin;
    std::string out;
    encdec_type r;
    vstring none;
    none.length = 0;
    encdec_init(&r, true, ce_base64, encdec_term_NONE, 76, &none);
    struct ctx {
        std::string *o;
    } c{&out};
    auto put = [](void *x, bigvstring *l) -> int32_t {
        static_cast<ctx *>(x)->o->append(l->body, l->length);
        static_cast<ctx *>(x)->o->append("\n");
        return 9;
    };
    for (size_t at = 0; at < s.size();) {
        const size_t k = std::min<size_t>(600, s.size() - at);
        memcpy(line.body, s.data() + at, k);
        line.length = static_cast<int32_t>(k);
        at += k;
        encode_bigvstring(&line, false, at == s.size(), &c, put, &r);
    }
    return out;
}

TEST(WalkReader, TarMembersAreSplit) {
    // The 1024 zero bytes are the two empty blocks that end a tar archive.
    const std::string tar = tar_member("a.txt", "hello") + tar_member("b.rtf", "{\\rtf1}\n") +
                            std::string(1024, '\0');
    tar_walk t(base64_lines(tar));
    // Header block, data lines, separator, header block, data lines, end of the archive.
    EXPECT_EQ(t.statuses(), (std::vector<int32_t>{DA_TAR_HEADER, DA_REPLY_OK, DA_TAR_SEPARATOR,
                                                  DA_TAR_HEADER, DA_REPLY_OK, DA_TAR_END}));
}

TEST(WalkReader, TarSizeOfTwoGigabytes) {
    std::string h(512, '\0');
    memcpy(&h[0], "big", 3);
    memcpy(&h[124], "20000000000 ", 12); // 2^31 bytes
    // The size field reads 2 * 8^10 in octal, which is 2147483648, one more than an int32_t can
    // hold. The archive breaks off after 4096 bytes of data.
    tar_walk t(base64_lines(h + std::string(4096, 'z')));
    t.statuses();
    // tar_size counts down as data is read, so what remains is the declared size less the 4096
    // bytes delivered. The count has to be 64 bits wide for this to hold.
    EXPECT_EQ(t.w.c->level_top->tar_size, (int64_t(1) << 31) - 4096);
}

TEST(WalkHeader, Analysis) {

    // 1100 header lines keep 1024.
    std::string many;
    // The 76 lines beyond the limit must still be read and dropped; if they were left in the
    // source they would turn up as body text.
    for (int i = 0; i < 1100; ++i) many += "X-N: " + std::to_string(i) + "\n";
    walk w(many + "\nbody\n");
    ASSERT_EQ(w.down(), DA_REPLY_OK);
    int n = 0;
    // Follows the list that links the stored lines across field types; lines with empty text are
    // not counted.
    for (he_line_buffer *l = w.c->level_bottom->headers[he_weave_first]; l; l = l->lwnex)
        if (l->ltext.length > 0) ++n;
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(w.lines(), V{"body\n"});

    // In a message header a bogon ends the header and is read again as body.
    walk b("Content-Type: message/rfc822\n\nSubject: x\nbogon\nline\n");
    // The first down opens the message, the second its contents. "bogon" has no colon and so
    // cannot be a header field. It must not be lost, although no blank line separates it from the
    // header.
    b.down();
    ASSERT_EQ(b.down(), DA_REPLY_OK);
    EXPECT_EQ(b.lines(), (V{"bogon\n", "line\n"}));

    // Signed without do_security: a leaf that keeps its Content-Type under remove.
    walk s("Content-Type: multipart/signed; boundary=s\n\n--s\n\nx\n--s--\n");
    s.c->remove = true;
    da_part k;
    ASSERT_EQ(s.down(&k), DA_REPLY_OK);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_NE(s.c->level_bottom->headers[he_content_type], nullptr);

    walk d("Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: m\n\nx\n--d--\n");
    d.c->message_handling = da_message_top;
    // The digest opens as a mixed container, and with da_message_top its structure becomes the
    // undigest one.
    ASSERT_EQ(d.down(&k), DA_REPLY_OK);
    EXPECT_EQ(k, da_part_mixed);
    EXPECT_EQ(d.c->level_bottom->structure, da_multipart_undigest_front);

    // There is no boundary parameter here either, but the sender's domain selects the attmail
    // structure where Rfc934Encapsulation gets the RFC 934 one.
    walk a("From: someone@attmail.com\nContent-Type: multipart/mixed\n\nContent-Type: x\n");
    ASSERT_EQ(a.down(), DA_REPLY_OK);
    EXPECT_EQ(a.c->level_bottom->structure, da_multipart_attmail_front);
}

TEST(WalkHeader, LegacyFormatsAreRecognised) {
    // Some rows differ in one detail that decides between a plain part and a container: one body
    // part in Encoding stays monolithic where two open a list, and an X-MS-Attachment without a
    // value opens none. Where type is "", the type is not checked.
    struct row {
        const char *header;
        da_structure structure;
        const char *type; // after analysis ("" for none)
    } rows[] = {
        {"Content-Type: X-UUENCODE-APPLE-SINGLE\n", da_quicksing_mail_front, ""},
        {"Content-Type: x-yav-attachment\n", da_multipart_yav_front, ""},
        {"Encoding: 5 TEXT\n", da_multipart_monolithic, "text/plain"},
        {"Encoding: 2 TEXT, 3 UUENCODE\n", da_multipart_rfc1154_front, ""},
        {"Next-attachment: ~/a.tar\n", da_multipart_next_front, ""},
        {"X-NVL-Content-type: TEXT; x\nX-NVL-Content-charset: ISO-8859-1\n",
         da_multipart_monolithic, "text/plain"},
        {"X-NVL-Content-type: MULTIPART; MXP; bnd\n", da_multipart_novell_front, "multipart/parallel"},
        {"X-Mailer: PATHWORKS Mail V4.1\n", da_pathworks_mail_front, ""},
        {"X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: A.TXT 1 01-02-96 10:00\n",
         da_microsoft_mail_front, ""},
        {"X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment:\n", da_multipart_monolithic, ""},
    };
    for (const auto &r : rows) {
        walk w(std::string(r.header) + "\nbody\n");
        ASSERT_EQ(w.down(), DA_REPLY_OK) << r.header;
        EXPECT_EQ(w.c->level_bottom->structure, r.structure) << r.header;
        if (*r.type) {
            EXPECT_EQ(walktest::type_of(w.c->level_bottom), r.type) << r.header;
        }
    }
    // The one RFC 1154 body part labels the message itself with a synthetic Content-Type.
    walk one("Encoding: 5 TEXT\n\nbody\n");
    ASSERT_EQ(one.down(), DA_REPLY_OK);
    EXPECT_NE(one.c->level_bottom->headers[he_content_type], nullptr);
    // Two body parts open as a container; the blank line between them belongs to neither.
    walk two("Encoding: 1 TEXT, 1 TEXT\n\na\n\nb\n");
    ASSERT_EQ(two.down(), DA_REPLY_OK);
    // Each count covers one line, so the first part ends after "a" by count, with no delimiter in
    // the text.
    ASSERT_EQ(two.down(), DA_REPLY_OK);
    EXPECT_EQ(two.lines(), (V{"a\n"}));
    two.up();
    ASSERT_EQ(two.down(), DA_REPLY_OK);
    EXPECT_EQ(two.lines(), (V{"b\n"}));
}

// Builds a header store from type and value pairs, as if these fields had been read from a
// message.
he_line_buffer **store_with(std::initializer_list<std::pair<he_line_types, const char *>> lines) {
    he_line_buffer **h = orve::da::new_header_store();
    for (auto &[t, v] : lines) {
        bigvstring b;
        biginitstrings(&b, v);
        he_add_bigvstring_header(&b, t, t, false, nullptr, h);
    }
    return h;
}

// Gives the part list builders a level with a ready header. No source is attached, so tests call
// the builders directly and look at l()->partlist.
struct list_level {
    da_context *c = nullptr;
    explicit list_level(he_line_buffer **h) {
        da_init(&c, nullptr, false, 0);
        da_new_level(&c, true, false);
        c->level_bottom->headers = h;
    }
    ~list_level() { da_end(&c); }
    da_level *l() { return c->level_bottom; }
};

// An element is an optional line count, an optional file name and a keyword. In the third row the
// comma inside the parentheses belongs to the comment and must not split the element. An element
// without a count gets DA_NO_COUNT.
TEST(WalkLists, Rfc1154Elements) {
    struct row {
        const char *value;
        std::vector<std::tuple<int32_t, std::string, std::string>> want;
    } rows[] = {
        {"12 TEXT, 40 UUENCODE", {{12, "TEXT", ""}, {40, "UUENCODE", ""}}},
        {"7 foo.uu UUENCODE", {{7, "UUENCODE", "foo.uu"}}},
        {"3 TEXT (a, comment), 5 HEX", {{3, "TEXT", ""}, {5, "HEX", ""}}},
        {"TEXT", {{DA_NO_COUNT, "TEXT", ""}}},
    };
    for (const auto &r : rows) {
        list_level L(store_with({{he_encoding, r.value}}));
        ASSERT_TRUE(build_rfc1154_partlist(L.c, L.l()));
        std::vector<std::tuple<int32_t, std::string, std::string>> got;
        for (auto *p = L.l()->partlist.u.rfc1154; p; p = p->next)
            got.emplace_back(p->part_line_count, std::string(p->keyword.body, p->keyword.length),
                             std::string(p->filename.body, p->filename.length));
        EXPECT_EQ(got, r.want) << r.value;
    }
}

// Attachment dates carry no zone and are read in local time, so the results depend on TZ. The
// fixture fixes the zone for each test and afterwards restores the old value, or removes the
// variable if there was none; had_ tells unset from empty.
class WalkDates : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *old = getenv("TZ");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TZ", "EST5EDT,M4.1.0,M10.5.0", 1); // the rules of 1995 and 2001
        // The C library takes its zone data from TZ when tzset runs, so the call follows each
        // change of the variable.
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(WalkDates, MicrosoftMailAttachments) {

    // One attachment line meets two body parts: the name and date go to the UUENCODE part and the
    // TEXT part stays without a name. The date is month first, and March 15 lies before daylight
    // saving time starts in April, hence -300 minutes.
    list_level L(store_with({{he_x_mailer, "Microsoft Mail V3.0"},
                             {he_x_ms_attachment, "REPORT.TXT 1234 03-15-95 10:30"},
                             {he_encoding, "10 TEXT, 20 UUENCODE"}}));
    ASSERT_TRUE(build_rfc1154_partlist(L.c, L.l()));
    da_rfc1154_part *first = L.l()->partlist.u.rfc1154, *second = first->next;
    EXPECT_EQ(first->filename.length, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second->filename.body, second->filename.length), "REPORT.TXT");
    const time_vector &t = second->creation_date;
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.year, 1995);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.hour, 10);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.zone, -300); // EST on that date

    // The time is converted from its own zone to the local one before it is written. July falls in
    // daylight saving time, so the offset is four hours and not the five of the March date above.
    time_vector tv{};
    tv.year = 2001;
    tv.month = 7;
    tv.day = 1;
    tv.hour = 13;
    tv.minute = 5;
    tv.zone = 240; // 13:05 +0400 is 09:05 UTC, 05:05 EDT
    tv.zoneexp = true;
    vstring d, tm;
    d.length = tm.length = 0;
    ASSERT_TRUE(ff_encode_datetime(&tv, &d, &tm, true));
    EXPECT_EQ(std::string(d.body, d.length), "07-01-2001");
    EXPECT_EQ(std::string(tm.body, tm.length), "05:05");
    // In UTC: 09:05 stays 09:05; without `att` the date is year first.
    setenv("TZ", "UTC0", 1);
    tzset();
    time_vector utc{};
    utc.year = 2001;
    utc.month = 7;
    utc.day = 1;
    utc.hour = 9;
    utc.minute = 5;
    utc.zoneexp = true;
    d.length = tm.length = 0;
    // The function takes a pointer it may write through, so it gets a copy and utc keeps its
    // values for the next call.
    time_vector copy = utc;
    ASSERT_TRUE(ff_encode_datetime(&copy, &d, &tm, true));
    EXPECT_EQ(std::string(d.body, d.length) + " " + std::string(tm.body, tm.length), "07-01-2001 09:05");
    d.length = tm.length = 0;
    copy = utc;
    ASSERT_TRUE(ff_encode_datetime(&copy, &d, &tm, false));
    EXPECT_EQ(std::string(d.body, d.length), "2001-07-01");
    // A month outside 1 to 12 is refused; the result is false and not a date carried over into the
    // next year.
    utc.month = 13;
    EXPECT_FALSE(ff_encode_datetime(&utc, &d, &tm, true));
}

TEST_F(WalkDates, DecodeReadsMonthFirstAndTwoDigitYears) {
    // With att the order is month, day, year; without it, year first. Two-digit years fall in both
    // centuries: 95 gives 1995 and 49 gives 2049. Blanks may pad the fields and separate them, but
    // a letter may not. Month 13, day 32, hour 24 and a missing year are refused.
    struct row {
        const char *date, *time;
        bool att, ok;
        int year, month, day;
    } rows[] = {
        {"03-15-95", "10:30", true, true, 1995, 3, 15},
        {" 3 15  49 ", " 1:02 ", true, true, 2049, 3, 15},
        {"2001-07-01", "23:59", false, true, 2001, 7, 1},
        {"13-01-95", "10:00", true, false, 0, 0, 0},
        {"03-32-95", "10:00", true, false, 0, 0, 0},
        {"03-15-95", "24:00", true, false, 0, 0, 0},
        {"03-15", "10:00", true, false, 0, 0, 0},
        {"03x15-95", "10:00", true, false, 0, 0, 0},
    };
    for (const auto &r : rows) {
        vstring d, t;
        initstrings(&d, r.date);
        initstrings(&t, r.time);
        time_vector tv{};
        EXPECT_EQ(ff_decode_datetime(&d, &t, &tv, r.att), r.ok) << r.date << " " << r.time;
        if (!r.ok) continue;
        EXPECT_EQ(tv.year, r.year);
        EXPECT_EQ(tv.month, r.month);
        EXPECT_EQ(tv.day, r.day);
        // The time text has no seconds; the field is set to 61, a value no real time has.
        EXPECT_EQ(tv.second, 61);
        EXPECT_TRUE(tv.zoneexp);
    }
}

TEST(WalkLists, MailWorksNames) {

    // store_with adds each line in front of its type's lines: the last given is the first.
    list_level L(store_with({{he_x_dmw_body_names, "a file /usr/home/report.doc"},
                             {he_x_dmw_body_names, "the message"}}));
    build_dmw_partlist(L.c, L.l());
    const da_dmw_part *p = L.l()->partlist.u.dmw;
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(L.l()->headers[he_x_dmw_body_names] != nullptr, true);
    EXPECT_EQ(p->filename.length, 0);
    // Just the last component of the path is kept, so a sender's directories do not become part of
    // the file name.
    EXPECT_EQ(std::string(p->next->filename.body, p->next->filename.length), "report.doc");
    // Drops the first list entry, the message text, so that the entry for report.doc becomes the
    // head.
    da_dispose_part(&L.c, L.l(), false);
    EXPECT_EQ(L.l()->partlist.u.dmw->next, nullptr);
}

// Builds multiparts nested inside each other around one leaf line. For two levels this gives the
// header for b0, "--b0", the header for b1, "--b1", a blank line, the leaf, "--b1--" and "--b0--".
// The closing lines must run from the inside out, because an outer delimiter would end the inner
// parts early.
std::string nested(int levels, const std::string &leaf) {
    std::string m;
    for (int i = 0; i < levels; ++i)
        m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
             std::to_string(i) + "\n";
    m += "\n" + leaf + "\n";
    for (int i = levels - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
    return m;
}

struct depth_result {
    int containers = 0;
    int levels = 0;
    int32_t exceeded = 0;
    size_t leaf_lines = 0;
};

// Argument of the thread. The message and the result belong to the test, which joins the thread
// before it reads them or lets them go.
struct deep_job {
    std::string *message;
    depth_result *result;
    bool flatten;
};

// Descends until no further level opens, reads the leaf found there, then climbs back with one up
// per successful down. The last down opened the leaf, so there is one container fewer than
// descents. depth in the context also counts levels hidden by flattening, which the number of
// descents does not.
void *deep_walk(void *arg) {
    auto *job = static_cast<deep_job *>(arg);
    auto *r = job;
    walk w(*job->message);
    if (job->flatten) w.c->multipart_handling = da_multipart_flatten;
    int depth = 0;
    while (w.down() == DA_REPLY_OK) ++depth;
    r->result->containers = depth - 1;
    r->result->levels = w.c->depth;
    r->result->leaf_lines = w.lines().size();
    r->result->exceeded = w.c->max_exceeded;
    while (depth-- > 0) w.up();
    return nullptr;
}

TEST(WalkHostile, DeepNestingIsBounded) {
    // Every line of the deep leaf passes the delimiter tests of the 100 levels above it; the
    // sanitizer build takes the smaller message to stay quick.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int deep = 10000;
#else
    constexpr int deep = 100000;
#endif
    for (auto [levels, flatten] : {std::pair{1000, false}, {deep, false}, {1000, true}}) {
        std::string m = nested(levels, "leaf");
        depth_result r;
        deep_job arg{&m, &r, flatten};
        pthread_attr_t a;
        // The walk runs on a thread with a small stack, 128 KiB in the plain build. Code that
        // recursed once per nesting level of the message would overrun it with 100000 levels.
        pthread_attr_init(&a);
#if defined(__SANITIZE_ADDRESS__)
        pthread_attr_setstacksize(&a, 4 << 20); // sanitizer frames are several times larger
#else
        pthread_attr_setstacksize(&a, 128 << 10);
#endif
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &a, deep_walk, &arg), 0);
        pthread_join(t, nullptr);
        pthread_attr_destroy(&a);
        // 100 containers, then one leaf holding the rest (flattened: all but the top hidden).
        EXPECT_EQ(r.levels, DA_MAX_DEPTH + 1) << levels;
        EXPECT_EQ(r.containers, flatten ? 1 : DA_MAX_DEPTH) << levels;
        EXPECT_EQ(r.exceeded, 2);
        // The levels that were not opened are left as text in the leaf, and each adds more than
        // one line. For 1000 levels that makes more than 900 lines, which shows the text was
        // passed on and not dropped.
        EXPECT_GT(r.leaf_lines, size_t(levels - DA_MAX_DEPTH));
    }
}

// A source that makes up its message line by line and digests it on the way, so a very large part
// can be compared without being held in memory. The fixed seed gives the same message in each run.
struct generator {
    size_t left;
    unsigned seed = 1;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool header_done = false;
    generator(size_t bytes) : left(bytes) { EVP_DigestInit_ex(md, EVP_md5(), nullptr); }
    ~generator() { EVP_MD_CTX_free(md); }
    static int32_t line(void *ctx, bigvstring *out) {
        auto *g = static_cast<generator *>(ctx);
        // The first call returns a blank line, an empty header. It is neither digested nor counted
        // in left, since da_rtxt does not deliver it.
        if (!g->header_done) {
            g->header_done = true;
            biginitstrings(out, "\n");
            return DA_REPLY_OK;
        }
        if (g->left == 0) return DA_REPLY_EOF;
        // Line lengths run from 1 to 200, LF included, and the last is cut to what is left so that
        // the total is exact. The first seed gives 1103527590, whose remainder modulo 200 is 190,
        // so the first line has 191 bytes. The unsigned arithmetic wraps without undefined
        // behaviour.
        const size_t n = std::min<size_t>(g->left, 1 + (g->seed = g->seed * 1103515245u + 12345u) % 200);
        for (size_t i = 0; i + 1 < n; ++i) out->body[i] = static_cast<char>('a' + (g->seed >> (i % 16)) % 26);
        out->body[n - 1] = '\n';
        out->length = static_cast<int32_t>(n);
        EVP_DigestUpdate(g->md, out->body, n);
        g->left -= n;
        return DA_REPLY_OK;
    }
};

TEST(WalkHostile, HugePartStreams) {
    generator g(100u << 20);
    da_context *c = nullptr;
    da_init(&c, nullptr, false, 0);
    da_part k;
    ASSERT_EQ(da_down(&c, &g, generator::line, &k), DA_REPLY_OK);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    bigvstring line;
    while (da_rtxt(&c, &line, &g, generator::line) == DA_REPLY_OK)
        EVP_DigestUpdate(md, line.body, static_cast<size_t>(line.length));
    unsigned char a[16], b[16];
    unsigned int n;
    EVP_DigestFinal_ex(md, a, &n);
    EVP_DigestFinal_ex(g.md, b, &n);
    EVP_MD_CTX_free(md);
    // Equal digests mean that all 104857600 bytes came through unchanged and in order, the last
    // line included.
    EXPECT_EQ(memcmp(a, b, 16), 0);
    // At the end of the part no line is held back waiting to be recognised as a delimiter or as
    // text.
    EXPECT_EQ(c->level_bottom->pending, nullptr);
    da_end(&c);
}

TEST(WalkHostile, EveryHandlingEndsOnTheSeeds) {
    const char *seeds[] = {"msg_02.txt", "msg_15.txt", "msg_25.txt", "msg_37.txt", "msg_45.txt",
                           "binary_part.txt"};
    for (const char *f : seeds) {
        std::ifstream in(std::string(ORVE_SOURCE_DIR "/fuzz/corpus/mime_walk_fuzz/") + f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        for (bool raw : {false, true})
            for (auto h : {da_message_keep, da_message_top, da_message_bottom, da_message_delete,
                           da_message_merge}) {
                walktest::walk_options o;
                o.raw = raw;
                o.block = 61;
                o.message = h;
                // Flattening is combined with the plain message handling; the other four handlings
                // run with multiparts kept. The block size of 61 matters just for the raw input,
                // because source::line does not use it.
                o.multipart = h == da_message_keep ? da_multipart_flatten : da_multipart_keep;
                EXPECT_FALSE(walktest::our_tree(ss.str(), o).empty()) << f;
            }
    }
}

// A record longer than DA_MAX_RECORD or of negative length is refused with 0 before a chunk is
// allocated, so the list stays empty. The longest permitted record returns 1 and takes up 8 bytes
// more in the chunk than its data.
TEST(WalkChunks, WritersRefuseRecordsNoChunkHolds) {
    da_chunk *first = nullptr, *last = nullptr;
    std::string big(DA_MAX_RECORD + 1, 'x');
    EXPECT_EQ(da_write_segment(&first, &last, big.data(), static_cast<int32_t>(big.size())), 0);
    EXPECT_EQ(da_write_segment(&first, &last, big.data(), -1), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(da_write_segment(&first, &last, big.data(), DA_MAX_RECORD), 1);
    EXPECT_EQ(first->length, DA_CHUNK_START + DA_MAX_RECORD + 8);
    da_dispose_chunk_list(&first);
}

} // namespace
