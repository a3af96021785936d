// The MIME walk in the legacy attachment containers: Quickmail-like embedded attachments,
// Microsoft Mail and Pegasus Mail, PATHWORKS, RFC 1154 body parts, NeXT tar attachments,
// Novell multiparts, x-yav-attachment bodies and attmail texts, with sharutils' uuencode and
// uudecode, macutils' hexbin and GNU tar making and reading the attachments, and hostile
// input (names with CR, missing names, huge counts, endless parts, long runs of attachments).
#include "walk_support.h"
#include "line_support.h"

#include "charset/charset_fixture.h"
#include "core/vstring.h"
#include "encoding/modes.h"
#include "mime/walk_internal.h"
#include "os/options.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using walktest::source;

std::string str(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(std::max(v.length, 0)));
}

std::string param(option *list, const char *name) {
    vstring n, v;
    initstrings(&n, name);
    option *scan = list;
    return get_option_string(&scan, &n, &v) ? str(v) : "";
}

std::string line_of(he_line_buffer **h, he_line_types t) {
    if (h == nullptr || h[t] == nullptr) return "";
    return std::string(h[t]->ltext.body, static_cast<size_t>(h[t]->ltext.length));
}

// One part as the walk gives it.
struct part {
    int depth = 0;
    std::string type; // "type/subtype" as labelled, lower case ("" for none)
    std::string name; // the NAME parameter
    int encoding = 0;
    std::string text; // the lines as read, each with its LF (leaves only)
    bool leaf = false;
    std::string content_type, disposition, transfer_encoding, description; // header lines
    std::string charset, created, type_parameter;
    std::vector<int> lines; // the header line types present
    bool has(he_line_types t) const { return std::find(lines.begin(), lines.end(), t) != lines.end(); }
};

struct walk_settings {
    int32_t vostrel = 0;
    bool remove = false;
    bool raw = false;
    size_t block = 1024;
};

struct walker {
    source src;
    da_context *c = nullptr;
    da_read_line_routine rl;
    std::vector<std::string> preamble; // lines handed to the preamble writer
    std::vector<part> parts;
    int32_t last_down = 0;

    walker(std::string msg, const walk_settings &s = {})
        : src(std::move(msg), s.block), rl(s.raw ? source::raw : source::line) {
        da_init(&c, nullptr, s.remove, 0);
        if (s.raw) da_binary_input(&c);
        c->vostrel = s.vostrel;
    }
    ~walker() { da_end(&c); }

    static int32_t keep(void *ctx, bigvstring *line) {
        static_cast<walker *>(ctx)->preamble.emplace_back(line->body,
                                                          static_cast<size_t>(line->length));
        return DA_REPLY_OK;
    }
    int32_t down() {
        da_part kind;
        return last_down = da_down_preamble(&c, &src, rl, this, keep, &kind);
    }
    void record(int depth) {
        da_level *l = c->level_bottom;
        part p;
        p.depth = depth;
        if (l->ctype.length > 0) p.type = walktest::lower(str(l->ctype) + "/" + str(l->csubtype));
        p.name = param(l->cparameters, "NAME");
        p.charset = param(l->cparameters, "CHARSET");
        p.type_parameter = param(l->cparameters, "TYPE");
        p.created = param(l->cdparameters, "creation-date");
        p.encoding = l->encoding;
        p.content_type = line_of(l->headers, he_content_type);
        p.disposition = line_of(l->headers, he_content_disposition);
        p.transfer_encoding = line_of(l->headers, he_content_transfer_encoding);
        p.description = line_of(l->headers, he_content_description);
        for (int t = 0; l->headers && t < HE_HEADER_ENTRIES; ++t)
            if (l->headers[t]) p.lines.push_back(t);
        const size_t at = parts.size();
        parts.push_back(p);
        int32_t st;
        bool container = false;
        while ((st = down()) == DA_REPLY_OK) {
            container = true;
            record(depth + 1);
            da_up(&c, &src, rl);
        }
        if (!container) {
            parts[at].leaf = true;
            bigvstring line;
            while (da_rtxt(&c, &line, &src, rl) == DA_REPLY_OK)
                parts[at].text.append(line.body, static_cast<size_t>(line.length));
        }
    }
    // The whole walk; the message itself is parts[0].
    std::vector<part> &run() {
        if (down() == DA_REPLY_OK) {
            record(0);
            da_up(&c, &src, rl);
        }
        return parts;
    }
    // The children of the message.
    std::vector<part> children() {
        run();
        std::vector<part> v;
        for (const part &p : parts)
            if (p.depth == 1) v.push_back(p);
        return v;
    }
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        nl = nl == std::string::npos ? text.size() : nl + 1;
        v.push_back(text.substr(at, nl - at));
        at = nl;
    }
    return v;
}

// The parts as text, for failure messages.
std::string dump(const std::vector<part> &parts) {
    std::string s;
    for (const part &p : parts)
        s += std::to_string(p.depth) + " [" + p.type + "] name=" + p.name + " enc=" +
             std::to_string(p.encoding) + " text=" + p.text.substr(0, 80) + "|\n";
    return s;
}

bool have(const char *program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::string blob(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string b(n, '\0');
    for (char &ch : b) ch = static_cast<char>(rng());
    return b;
}

class LegacyWalk : public orve_test::TempDirTest {
  protected:
    // sharutils' uuencode of `data` as `name` (begin line with mode 644).
    std::string uuencoded(const std::string &data, const std::string &name) {
        orve_test::write_file(path("uu.in"), data);
        return run("cd " + dir_ + " && uuencode uu.in " + name);
    }
    // sharutils' uudecode of a part's text: the file it writes under the begin line's name.
    std::string uudecoded(const std::string &text, const std::string &name) {
        orve_test::write_file(path("part.uu"), text);
        std::remove(path(name).c_str());
        EXPECT_EQ(std::system(("cd " + dir_ + " && uudecode part.uu").c_str()), 0);
        return orve_test::read_file(path(name));
    }
    void SetUp() override {
        TempDirTest::SetUp();
        if (!have("uuencode") || !have("uudecode")) GTEST_SKIP() << "sharutils is not installed";
    }
};

// ---- Quickmail-like embedded attachments --------------------------------------------------

TEST_F(LegacyWalk, EmbeddedUuencodeBetweenTextLines) {
    const std::string gif = "GIF89a" + blob(700, 1);
    const std::string uu = uuencoded(gif, "pic.gif");
    ASSERT_EQ(uu.rfind("begin 644 pic.gif\n", 0), 0u);
    const std::string msg = "Subject: s\n\nfirst text\n" + uu + "more text\n";
    walker w(msg, {.vostrel = 1});
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(w.parts[0].type, "");
    EXPECT_EQ(kids[0].text, "first text\n");
    EXPECT_EQ(kids[0].content_type, "");
    EXPECT_EQ(kids[1].type, "application/octet-stream");
    EXPECT_EQ(kids[1].name, "pic.gif");
    EXPECT_EQ(kids[1].encoding, ce_uuencode);
    EXPECT_EQ(kids[1].disposition, "attachment; filename=pic.gif");
    EXPECT_EQ(kids[1].transfer_encoding, "X-UUENCODE");
    // The begin line comes back with mode 600; the part ends with "end".
    EXPECT_EQ(kids[1].text.rfind("begin 600 pic.gif\n", 0), 0u);
    EXPECT_EQ(kids[1].text.substr(kids[1].text.size() - 4), "end\n");
    EXPECT_EQ(kids[1].text.substr(18), uu.substr(18));
    EXPECT_EQ(uudecoded(kids[1].text, "pic.gif"), gif);
    EXPECT_EQ(kids[2].text, "more text\n");

    // Without vostrel the same message is one text leaf; X-Mailer "BWMail for Windows" opens
    // the scan by itself.
    walker plain(msg);
    EXPECT_EQ(plain.children().size(), 0u);
    EXPECT_TRUE(plain.parts[0].leaf);
    walker bw("X-Mailer: BWMail for Windows 2.0\n\nfirst text\n" + uu + "more text\n");
    const std::vector<part> bwk = bw.children();
    ASSERT_EQ(bwk.size(), 3u);
    EXPECT_EQ(bwk[1].name, "pic.gif");
    EXPECT_EQ(uudecoded(bwk[1].text, "pic.gif"), gif);
}

// Lines that start like a marker without being one stay in the text, byte for byte, and the
// real begin line after them still opens the attachment.
TEST_F(LegacyWalk, NearMarkersStayText) {
    const std::string uu = uuencoded(blob(90, 3), "n.bin");
    const std::string near = "begin the message\n"
                             "begin 9 x\n"
                             "begin 8644 x\n"
                             "begin \n"
                             "begin 644\n"
                             "Begin 644 x\n"
                             "beginning\n"
                             "(This file must be converted with BinHex 5.0)\n"
                             "(This file must\n"
                             "(note)\n";
    walker w("Subject: s\n\n" + near + uu + "after\n", {.vostrel = 1});
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0].text, near);
    EXPECT_EQ(kids[1].name, "n.bin");
    EXPECT_EQ(uudecoded(kids[1].text, "n.bin"), blob(90, 3));
    EXPECT_EQ(kids[2].text, "after\n");
}
TEST_F(LegacyWalk, EmbeddedFormsAndRuns) {
    const std::string uu = uuencoded(blob(100, 2), "a.bin");
    struct row {
        const char *type_header;
        const char *want;
    } rows[] = {
        {"Content-Type: X-UUENCODE-APPLE-SINGLE\n", "application/applefile"},
        {"Content-Type: X-MACBINARY\n", "application/macbinary"},
        {"Content-Type: x-see-attachments\n", "application/octet-stream"},
        {"Next-attachment: a.bin\n", "application/octet-stream"},
    };
    for (const row &r : rows) {
        walker w(std::string(r.type_header) + "\ntext\n" + uu);
        const std::vector<part> kids = w.children();
        ASSERT_EQ(kids.size(), 2u) << r.type_header;
        EXPECT_EQ(kids[1].type, r.want) << r.type_header;
        EXPECT_EQ(kids[1].name, "a.bin");
    }
    // Attachments one after the other, blank lines between them: no empty text parts; a
    // trailing blank line is no part either.
    walker run(std::string("Subject: x\n\n") + uu + "\n  \n" + uu + uu + "\n", {.vostrel = 1});
    const std::vector<part> kids = run.children();
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(kids[0].text, ""); // the text before the first attachment
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(kids[i].name, "a.bin") << i;
}

// Block data through our converter into a BinHex stream (name, type TEXT, creator ttxt).
std::string binhex_stream(const std::string &data, const std::string &name) {
    mode_type m;
    EXPECT_EQ(mode_init(&m, cm_block, cm_binhex, 0, nullptr), 9);
    vstring base, type, creator;
    initstrings(&base, name.c_str());
    initstrings(&type, "TEXT");
    initstrings(&creator, "ttxt");
    mode_filename(&m, &base, &type, &creator);
    struct collect {
        std::string bytes;
        static int32_t write(void *ctx, bigvstring *d, int32_t, bool, vstring *) {
            static_cast<collect *>(ctx)->bytes.append(d->body, static_cast<size_t>(d->length));
            return 9;
        }
    } c;
    vstring reason;
    reason.length = 0;
    bigvstring b;
    orve::cs_set(&b, data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(mode_code(&b, 0, false, &c, collect::write, &m, &reason), 9);
    b.length = 0;
    EXPECT_EQ(mode_code(&b, 0, true, &c, collect::write, &m, &reason), 9);
    mode_end(&m);
    return c.bytes;
}

// Our BinHex encoder's text of a stream: the marker line, then the data lines.
std::string binhex_text(const std::string &stream_bytes) {
    encdec_type e;
    vstring none;
    none.length = 0;
    encdec_init(&e, true, ce_binhex, encdec_term_NONE, 64, &none);
    std::string out;
    auto put = [](void *ctx, bigvstring *l) -> int32_t {
        static_cast<std::string *>(ctx)->append(l->body, static_cast<size_t>(l->length)).append("\n");
        return 9;
    };
    bigvstring b;
    orve::cs_set(&b, stream_bytes.data(), static_cast<int32_t>(stream_bytes.size()));
    encode_bigvstring(&b, false, true, &out, put, &e);
    return out;
}

TEST_F(LegacyWalk, EmbeddedBinHexReadsBackThroughHexbin) {
    if (!have("hexbin") || !have("binhex")) GTEST_SKIP() << "macutils is not installed";
    const std::string data = blob(900, 3);
    const std::string hqx = binhex_text(binhex_stream(data, "doc.bin"));
    ASSERT_EQ(hqx.rfind("(This file must be converted with BinHex 4.0)\n", 0), 0u);
    const std::string uu = uuencoded("after", "b.txt");
    walker w("Subject: x\n\nbefore\n" + hqx + "between\n" + uu + "\n" + hqx + "last\n",
             {.vostrel = 1});
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 6u);
    EXPECT_EQ(kids[1].type, "application/mac-binhex40");
    EXPECT_EQ(kids[1].encoding, ce_7bit);
    EXPECT_EQ(kids[1].transfer_encoding, "7BIT");
    EXPECT_EQ(kids[1].name, "");
    EXPECT_EQ(kids[1].text, hqx);
    EXPECT_EQ(kids[2].text, "between\n");
    EXPECT_EQ(kids[3].name, "b.txt");
    EXPECT_EQ(kids[4].text, hqx); // a BinHex marker right after a uuencoded attachment
    EXPECT_EQ(kids[5].text, "last\n");
    orve_test::write_file(path("part.hqx"), kids[1].text);
    EXPECT_EQ(run("cd " + dir_ + " && hexbin -3 part.hqx 2>&1"), "");
    EXPECT_EQ(orve_test::read_file(path("doc.bin.data")), data);

    // macutils' binhex writes an introduction line of its own, which is not the marker: its
    // text stays text.
    orve_test::write_file(path("m.bin"), data);
    const std::string theirs = run("cd " + dir_ + " && binhex -d m.bin");
    ASSERT_EQ(theirs.find("(This file must be converted with BinHex 4.0)"), std::string::npos);
    walker t("Subject: x\n\n" + theirs, {.vostrel = 1});
    const std::vector<part> tk = t.children();
    ASSERT_EQ(tk.size(), 1u);
    EXPECT_EQ(tk[0].text, theirs);
}

class LegacyWalkTable : public charset_test::CharsetTest {};

TEST_F(LegacyWalkTable, EmbeddedAttachmentTypedByTheFileNameTable) {
    if (!have("uuencode")) GTEST_SKIP() << "sharutils is not installed";
    file("names.txt", "*.gif BLOCK \"image/gif; x-kind=picture\" BASE64\n*.dat\n");
    ASSERT_EQ(load(), 9) << reply();
    file("g.in", "GIF89a");
    const std::string gif = run("cd " + dir_ + " && uuencode g.in pic.GIF");
    const std::string dat = run("cd " + dir_ + " && uuencode g.in x.dat");
    walker w("Subject: x\n\nt\n" + gif + dat, {.vostrel = 1});
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[1].type, "image/gif");
    EXPECT_EQ(kids[1].name, "pic.GIF");
    EXPECT_EQ(kids[1].content_type, "image/gif; NAME=pic.GIF; x-kind=picture");
    EXPECT_EQ(kids[1].encoding, ce_uuencode); // the data stays as it came
    // An entry without a type gives no type.
    EXPECT_EQ(kids[2].type, "application/octet-stream");
}

// ---- Microsoft Mail, Pegasus Mail, PATHWORKS ----------------------------------------------

class LegacyWalkZone : public LegacyWalk {
  protected:
    void SetUp() override {
        LegacyWalk::SetUp();
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) saved_tz_ = tz;
        setenv("TZ", "EST5", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        LegacyWalk::TearDown();
    }
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(LegacyWalkZone, MicrosoftMailAttachments) {
    const std::string a = blob(200, 4), b = blob(50, 5);
    const std::string ua = uuencoded(a, "A.DOC"), ub = uuencoded(b, "B.XLS");
    for (bool pegasus : {false, true}) {
        const std::string head =
            pegasus ? "X-Mailer: Pegasus Mail/Windows (v1.22)\n"
                      "X-PMuue: A.DOC 1234 03-15-95 10:30\nX-PMuue: B.XLS 99 07-01-2001 09:05\n"
                    : "X-Mailer: Microsoft Mail V3.0\n"
                      "X-MS-Attachment: A.DOC 1234 03-15-95 10:30\n"
                      "X-MS-Attachment: B.XLS 99 07-01-2001 09:05\n";
        walker w(head + "\nDear all,\n" + ua + "\nsee also\n" + ub + "\ntrailing text\n");
        const std::vector<part> kids = w.children();
        ASSERT_EQ(kids.size(), 5u) << pegasus;
        EXPECT_EQ(kids[0].text, "Dear all,\n");
        EXPECT_EQ(kids[1].name, "A.DOC");
        EXPECT_EQ(kids[1].type, "application/octet-stream");
        EXPECT_EQ(kids[1].created, "15 Mar 1995 10:30 -0500 (EST)");
        EXPECT_EQ(kids[1].disposition,
                  "attachment; creation-date=\"15 Mar 1995 10:30 -0500 (EST)\"; filename=A.DOC");
        EXPECT_EQ(uudecoded(kids[1].text, "A.DOC"), a);
        EXPECT_EQ(kids[2].text, "see also\n");
        EXPECT_EQ(kids[3].name, "B.XLS");
        EXPECT_EQ(kids[3].created, "01 Jul 2001 09:05 -0500 (EST)");
        EXPECT_EQ(uudecoded(kids[3].text, "B.XLS"), b);
        EXPECT_EQ(kids[4].text, "\ntrailing text\n"); // after the last attachment all is text
    }
    // Attachments with only blank lines between them: no empty text part, no trailing part.
    walker w("X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: A.DOC\nX-MS-Attachment: B.XLS\n\n" +
             ua + "\n\n" + ub);
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0].text, "");
    EXPECT_EQ(kids[1].name, "A.DOC");
    EXPECT_EQ(kids[1].created, "");
    EXPECT_EQ(kids[2].name, "B.XLS");
    // A begin line for another name is text.
    walker other("X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: C.TXT\n\nhi\n" + ua);
    const std::vector<part> ok = other.children();
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].text, "hi\n" + ua);
}

TEST_F(LegacyWalk, PathworksMarkers) {
    const std::string a = blob(120, 6), b = blob(30, 7);
    const std::string marker = "\x02\x02\x02+++Binary Attachment:";
    walker w("X-Mailer: PATHWORKS Mail V4.1\n\nhello\n" + marker + "  report  1.doc\n" +
             uuencoded(a, "r.doc") + "\nmiddle\n\n" + marker + " notes.txt\n" + uuencoded(b, "n.txt"));
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(kids[0].text, "hello\n");
    EXPECT_EQ(kids[1].name, "report 1.doc");
    EXPECT_EQ(kids[1].type, "application/octet-stream");
    EXPECT_EQ(kids[1].encoding, ce_uuencode);
    EXPECT_EQ(uudecoded(kids[1].text, "r.doc"), a);
    EXPECT_EQ(kids[2].text, "middle\n\n"); // blank lines before a marker stay in the text
    EXPECT_EQ(kids[3].name, "notes.txt");
    EXPECT_EQ(uudecoded(kids[3].text, "n.txt"), b);
}

// ---- RFC 1154 ------------------------------------------------------------------------------

TEST_F(LegacyWalk, Rfc1154BodyParts) {
    const std::string data = blob(400, 8);
    std::string uu = uuencoded(data, "x.bin");
    int lines = 0;
    for (char ch : uu) lines += ch == '\n';
    const std::string msg = "Encoding: 3 TEXT, " + std::to_string(lines) + " UUENCODE\n\none\ntwo\n"
                            "three\n\n" + uu;
    walker w(msg);
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0].type, "text/plain");
    EXPECT_EQ(kids[0].text, "one\ntwo\nthree\n");
    EXPECT_EQ(kids[1].type, "application/octet-stream");
    EXPECT_EQ(kids[1].encoding, ce_uuencode);
    EXPECT_EQ(kids[1].text, uu);
    EXPECT_EQ(uudecoded(kids[1].text, "x.bin"), data);
    // Without interpret_encoding the message is one leaf.
    walker off(msg);
    off.c->interpret_encoding = false;
    EXPECT_EQ(off.children().size(), 0u);
    EXPECT_EQ(off.parts[0].text, msg.substr(msg.find("\n\n") + 2));
}

// The line conversion engine's RFC 1154 form (X-Mailer "Microsoft Mail V3.0", an Encoding
// summary, an X-MS-Attachment line per attachment, "P<j>.BIN" for an unnamed one), written by
// hand here, reads back as the same parts, names and contents.
TEST_F(LegacyWalk, MicrosoftMailFormOfTheConverterReadsBack) {
    const std::string text = "Hello,\nthe file follows.\n";
    const std::string data = blob(1000, 9);
    std::string uu = uuencoded(data, "P2.BIN");
    uu.replace(0, 9, "begin 600");
    int lines = 0;
    for (char ch : uu) lines += ch == '\n';
    const std::string msg = "X-Mailer: Microsoft Mail V3.0\nEncoding: 2 TEXT, " +
                            std::to_string(lines) + " UUENCODE\nX-MS-Attachment: P2.BIN " +
                            std::to_string(uu.size()) + "\n\n" + text + "\n" + uu;
    walker w(msg);
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0].type, "text/plain");
    EXPECT_EQ(kids[0].text, text);
    EXPECT_EQ(kids[1].name, "P2.BIN");
    EXPECT_EQ(kids[1].encoding, ce_uuencode);
    EXPECT_EQ(kids[1].text, uu);
    EXPECT_EQ(uudecoded(kids[1].text, "P2.BIN"), data);
    EXPECT_TRUE(walktest::decode_lines(lines_of(kids[1].text), ce_uuencode) == data);
}

// The line converter's own format-1 output of a MIME message (its text, an unnamed binary and
// a named binary part) read back through the walk: the same parts, names and bytes. With the
// completion's arguments (a description of the message) the 7-bit text stays TEXT; without one,
// on the seven-bit road, the text is uuencoded too and comes back as the first attachment.
TEST_F(LegacyWalk, ConverterMicrosoftMailOutputReadsBack) {
    const std::string text = "Hello,\nthe files follow.\n\nRegards\n";
    const std::string bin = blob(1500, 21), pic = blob(700, 22);
    const std::string text_payload = text.substr(0, text.size() - 1);
    orve_test::write_file(path("a.bin"), bin);
    orve_test::write_file(path("b.bin"), pic);
    const std::string msg =
        "Subject: files\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=zz\n\n"
        "--zz\nContent-Type: text/plain; charset=us-ascii\n\n" + text +
        "--zz\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
        run("base64 " + path("a.bin")) +
        "--zz\nContent-Type: image/gif; name=\"pic.gif\"\nContent-Transfer-Encoding: base64\n\n" +
        run("base64 " + path("b.bin")) + "--zz--\n";
    for (bool describe : {true, false}) {
        SCOPED_TRACE(describe ? "with a description" : "without a description");
        linetest::engine_args a;
        a.describe = describe;
        a.format = da_format_rfc1154;
        linetest::run r(msg, a);
        ASSERT_EQ(r.statuses.back(), 139);
        const std::string out = r.text();
        EXPECT_NE(out.find("X-Mailer: Microsoft Mail V3.0\n"), std::string::npos) << out;
        walker w(out);
        const std::vector<part> kids = w.children();
        std::vector<std::pair<std::string, const std::string *>> files;
        size_t k = 0;
        if (describe) {
            EXPECT_NE(out.find(" TEXT, "), std::string::npos) << out;
            EXPECT_NE(out.find("X-MS-Attachment: P2.BIN "), std::string::npos) << out;
            ASSERT_EQ(kids.size(), 3u) << dump(kids) << out;
            EXPECT_EQ(kids[0].type, "text/plain");
            EXPECT_EQ(kids[0].text, text);
            k = 1;
            files = {{"P2.BIN", &bin}, {"pic.gif", &pic}};
        } else {
            EXPECT_NE(out.find("X-MS-Attachment: P1.BIN "), std::string::npos) << out;
            ASSERT_EQ(kids.size(), 3u) << dump(kids) << out;
            // The text part's last line end was the delimiter's: the attachment ends without.
            files = {{"P1.BIN", &text_payload}, {"P2.BIN", &bin}, {"pic.gif", &pic}};
        }
        for (const auto &[name, data] : files) {
            const part &p = kids.at(k++);
            EXPECT_EQ(p.name, name) << dump(kids);
            EXPECT_EQ(p.encoding, ce_uuencode) << name;
            EXPECT_EQ(p.text.rfind("begin 600 " + name + "\n", 0), 0u) << p.text.substr(0, 40);
            EXPECT_TRUE(uudecoded(p.text, name) == *data) << name;
        }
        // Read as plain Microsoft Mail (the Encoding field not interpreted), each attachment
        // is found by the name on its begin line.
        walker m(out);
        m.c->interpret_encoding = false;
        std::vector<part> atts;
        for (const part &p : m.children())
            if (p.encoding == ce_uuencode) atts.push_back(p);
        ASSERT_EQ(atts.size(), files.size()) << dump(m.parts);
        for (size_t i = 0; i < atts.size(); ++i) {
            EXPECT_EQ(atts[i].name, files[i].first);
            EXPECT_TRUE(uudecoded(atts[i].text, files[i].first) == *files[i].second) << i;
        }
    }
}

// ---- NeXT tar attachments ------------------------------------------------------------------

TEST_F(LegacyWalk, NextTarMembers) {
    if (!have("tar")) GTEST_SKIP() << "tar is not installed";
    const std::string rtf = "{\\rtf1\\ansi hello\\par\n}\n", tiff = "II*\0" + blob(3000, 10),
                      wp = blob(700, 11), bin = blob(512, 12);
    ASSERT_EQ(std::system(("mkdir -p " + path("t")).c_str()), 0);
    orve_test::write_file(path("t/a.rtf"), rtf);
    orve_test::write_file(path("t/b.TIFF"), tiff);
    orve_test::write_file(path("t/c.wp"), wp);
    orve_test::write_file(path("t/d.bin"), bin);
    ASSERT_EQ(std::system(("cd " + path("t") + " && tar --format=ustar -cf ../a.tar a.rtf b.TIFF c.wp d.bin")
                              .c_str()),
              0);
    const std::string uu = run("cd " + dir_ + " && uuencode a.tar a.tar");
    const std::string msg = "Next-attachment: ~/a.tar\nContent-Transfer-Encoding: x-uuencode\n\n" + uu;
    walker w(msg);
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 4u);
    const struct {
        const char *name, *type;
        int encoding;
        const std::string *data;
    } want[] = {{"a.rtf", "application/rtf", ce_none, &rtf},
                {"b.TIFF", "image/tiff", ce_base64, &tiff},
                {"c.wp", "application/wordperfect5.1", ce_base64, &wp},
                {"d.bin", "application/octet-stream", ce_base64, &bin}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kids[i].name, want[i].name);
        EXPECT_EQ(kids[i].type, want[i].type) << i;
        EXPECT_EQ(kids[i].encoding, want[i].encoding) << i;
        EXPECT_EQ(kids[i].transfer_encoding, want[i].encoding ? "BASE64" : "") << i;
        EXPECT_TRUE(walktest::decode_lines(lines_of(kids[i].text),
                                           static_cast<content_encodings>(kids[i].encoding)) ==
                    *want[i].data)
            << i;
    }
    // The tree printer's view: the container, then each member with the MD5 of its data.
    std::vector<std::string> tree{"0 text/plain"};
    for (const auto &m : want) {
        tree.push_back(std::string("1 ") + m.type);
        tree.push_back(walktest::md5_hex(*m.data));
    }
    EXPECT_EQ(walktest::our_tree(msg), tree);
    // The same archive in base64 splits alike; without a transfer encoding the attachment is
    // taken as compressed uuencode, which is not decompressed: no members, and the walk ends.
    walker b64("Next-attachment: a.tar\nContent-Transfer-Encoding: base64\n\n" +
               run("cd " + dir_ + " && base64 a.tar"));
    EXPECT_EQ(b64.children().size(), 4u);
    walker z("Next-attachment: a.tar\n\n" + uu);
    EXPECT_EQ(z.children().size(), 0u);
    EXPECT_FALSE(z.parts.empty());
}

// ---- Novell -------------------------------------------------------------------------------

TEST_F(LegacyWalk, NovellMultiparts) {
    for (const char *second : {"MXP", "MX", "MXPP"}) {
        walker w(std::string("X-NVL-Content-type: MULTIPART; ") + second +
                 "; nb\n\nfirst text\n--nb\nX-NVL-Content-type: TEXT\n"
                 "X-NVL-Content-charset: ISO-8859-1\n\nsecond\n--nb\n\nX-NVL-Content-type: UNKNOWN\n\nthird\n"
                 "--nb--\nepilogue\n");
        const std::vector<part> kids = w.children();
        EXPECT_EQ(w.parts[0].type, std::string(second) == "MXP" ? "multipart/parallel" : "multipart/mixed");
        ASSERT_EQ(kids.size(), 3u) << second;
        EXPECT_EQ(kids[0].text, "first text\n");
        EXPECT_EQ(kids[1].type, "text/plain");
        EXPECT_EQ(kids[1].charset, "ISO-8859-1");
        EXPECT_EQ(kids[1].text, "second\n");
        EXPECT_EQ(kids[2].type, "application/octet-stream");
        EXPECT_EQ(kids[2].text, "third\n");
    }
    // An empty boundary: a leaf with encoding 0.
    walker e("X-NVL-Content-type: MULTIPART; MXP; \nContent-Transfer-Encoding: base64\n\n--x\n");
    e.run();
    ASSERT_EQ(e.parts.size(), 1u);
    EXPECT_TRUE(e.parts[0].leaf);
    EXPECT_EQ(e.parts[0].encoding, 0);
}

// ---- x-yav-attachment ---------------------------------------------------------------------

TEST_F(LegacyWalk, YavHeaders) {
    struct row {
        const char *header;
        const char *type;
        int encoding;
        const char *charset, *name, *type_parameter, *description;
    } rows[] = {
        {"X-Yav-Encoding-info: COMPRESS, UUENCODE\n", "application/octet-stream",
         ce_compressed_uuencode, "", "", "", ""},
        {"Encoding-info: UUENCODE (the data), BTOA\n", "text/plain", 0, "", "", "", ""},
        {"Content-encoding: COMPRESS, COMPRESS\n", "text/plain", 0, "", "", "", ""},
        {"Content-encoding: FROB\n", "text/plain", 0, "", "", "", ""},
        {"Content-encoding: btoa\nData-type: POSTSCRIPT\n", "application/postscript", ce_btoa, "",
         "", "", ""},
        {"Data-type: TEXT\nText-type: ASCII\n", "text/plain", 0, "US-ASCII", "", "", ""},
        {"X-Yav-Data-type: text\nX-Yav-Text-type: latin-1\n", "text/plain", 0, "ISO-8859-1", "",
         "", ""},
        {"Data-type: TEXT\nText-type: KOI8-R\n", "text/plain", 0, "KOI8-R", "", "", ""},
        {"Content-encoding: UUENCODE\nData-type: SPREADSHEET\n", "application/octet-stream",
         ce_uuencode, "", "", "SPREADSHEET", ""},
        {"Data-type: SPREADSHEET\n", "text/plain", 0, "", "", "", ""},
        {"Content-encoding: UUENCODE\n", "application/octet-stream", ce_uuencode, "", "", "", ""},
        {"Data-name: (the) report.ps\nData-description: the report\n", "text/plain", 0, "",
         "report.ps", "", "the report"},
        {"Content-Description: mine\nX-Yav-Data-description: theirs\n", "text/plain", 0, "", "",
         "", "mine"},
    };
    for (const row &r : rows) {
        walker w(std::string("Content-Type: x-yav-attachment\n\npreamble\n----------\n") + r.header +
                 "\nbody\n");
        const std::vector<part> kids = w.children();
        ASSERT_EQ(kids.size(), 1u) << r.header << dump(w.parts);
        const part &p = kids[0];
        EXPECT_EQ(p.type, r.type) << r.header;
        EXPECT_EQ(p.encoding, r.encoding) << r.header;
        EXPECT_EQ(p.charset, r.charset) << r.header;
        EXPECT_EQ(p.name, r.name) << r.header;
        EXPECT_EQ(p.type_parameter, r.type_parameter) << r.header;
        EXPECT_EQ(p.description, r.description) << r.header;
        EXPECT_NE(p.content_type, "") << r.header;
        EXPECT_EQ(p.transfer_encoding.empty(), r.encoding == 0) << r.header;
        EXPECT_EQ(w.preamble, (std::vector<std::string>{"preamble\n"}));
    }
    // A MESSAGE part is a message whose own header follows.
    walker m("Content-Type: x-yav-attachment\n\n----------\nData-type: MESSAGE\n\nSubject: in\n\nbody\n");
    m.run();
    ASSERT_EQ(m.parts.size(), 3u);
    EXPECT_EQ(m.parts[1].type, "message/rfc822");
    EXPECT_EQ(m.parts[2].text, "body\n");
    // With remove, the legacy lines that were used are gone.
    walker rm("Content-Type: x-yav-attachment\n\n----------\nData-type: TEXT\nText-type: ASCII\n"
              "Data-name: a.txt\nContent-lines: 1\nX-Other: kept\n\nx\n",
              {.remove = true});
    rm.run();
    ASSERT_EQ(rm.parts.size(), 2u);
    const part &p = rm.parts[1];
    EXPECT_EQ(p.charset, "US-ASCII");
    EXPECT_EQ(p.name, "a.txt");
    for (he_line_types t : {he_data_type, he_text_type, he_data_name, he_content_lines})
        EXPECT_FALSE(p.has(t)) << t;
    EXPECT_TRUE(p.has(he_content_type));
    EXPECT_TRUE(p.has(he_content_disposition));
    EXPECT_EQ(p.text, "x\n");
}

TEST_F(LegacyWalk, YavPartEnds) {
    // Lines, bytes and the ten-hyphen line; the text after a counted part goes to the
    // preamble writer.
    walker w("Content-Type: x-yav-attachment\n\nintro\n----------\nContent-lines: 2\n\nl1\nl2\n"
             "after lines\n---------- next\nX-Yav-Content-length: 10\n\n12345678\nafter bytes\n"
             "----------\nData-name: d.txt\n\nd1\n\n----------\n\nlast\n");
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 4u) << dump(w.parts);
    EXPECT_EQ(kids[0].text, "l1\nl2\n");
    EXPECT_EQ(kids[1].text, "12345678\n");
    EXPECT_EQ(kids[2].text, "d1\n\n");
    EXPECT_EQ(kids[2].name, "d.txt");
    EXPECT_EQ(kids[3].text, "last\n");
    EXPECT_EQ(w.preamble, (std::vector<std::string>{"intro\n", "after lines\n", "after bytes\n"}));
    // A ten-hyphen line just before the end gives no empty part.
    walker t("Content-Type: x-yav-attachment\n\n----------\n\nonly\n----------\n");
    const std::vector<part> tk = t.children();
    ASSERT_EQ(tk.size(), 1u);
    EXPECT_EQ(tk[0].text, "only\n");
    // Negative counts and counts past 32 bits are unusable: the part ends at ten hyphens.
    for (const char *h : {"Content-lines: -1", "Content-lines: 4294967298",
                          "Content-length: -5", "X-Yav-Content-length: 99999999999",
                          "Content-lines: many"}) {
        walker u(std::string("Content-Type: x-yav-attachment\n\n----------\n") + h +
                 "\n\na\nb\n----------\n\nc\n");
        const std::vector<part> uk = u.children();
        ASSERT_EQ(uk.size(), 2u) << h;
        EXPECT_EQ(uk[0].text, "a\nb\n") << h;
        EXPECT_EQ(uk[1].text, "c\n") << h;
    }
    // Without any ten-hyphen line there is no part at all; a count past the end ends with
    // the message.
    walker none("Content-Type: x-yav-attachment\n\njust text\n");
    EXPECT_EQ(none.children().size(), 0u);
    EXPECT_EQ(none.preamble, (std::vector<std::string>{"just text\n"}));
    walker never("Content-Type: x-yav-attachment\n\n----------\nContent-lines: 2147483647\n\na\nb\n");
    const std::vector<part> nk = never.children();
    ASSERT_EQ(nk.size(), 1u);
    EXPECT_EQ(nk[0].text, "a\nb\n");
}

// ---- attmail ------------------------------------------------------------------------------

TEST_F(LegacyWalk, AttmailParts) {
    walker w("From: someone@attmail.com\nContent-Type: multipart/mixed\n\nfirst\n"
             "Content-Type: text/plain; charset=iso-8859-1\n\nsecond\n"
             "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\naGk=\n");
    const std::vector<part> kids = w.children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0].text, "first\n");
    EXPECT_EQ(kids[1].type, "text/plain");
    EXPECT_EQ(kids[1].charset, "iso-8859-1");
    EXPECT_EQ(kids[1].text, "second\n");
    EXPECT_EQ(kids[2].type, "application/octet-stream");
    EXPECT_EQ(kids[2].encoding, ce_base64);
    EXPECT_EQ(kids[2].text, "aGk=\n");
}

// ---- hostile input ------------------------------------------------------------------------

TEST_F(LegacyWalk, HostileInputEnds) {
    // A begin-line name holding a CR: the name keeps it, the header lines do not.
    const std::string uu = uuencoded("x", "n");
    const std::string data = uu.substr(uu.find('\n') + 1);
    walker cr("Subject: x\n\nt\nbegin 644 a\rb.txt\n" + data, {.vostrel = 1});
    const std::vector<part> ck = cr.children();
    ASSERT_EQ(ck.size(), 2u);
    EXPECT_EQ(ck[1].name, "a\rb.txt");
    EXPECT_EQ(ck[1].content_type.find('\r'), std::string::npos);
    EXPECT_EQ(ck[1].disposition.find('\r'), std::string::npos);
    // A PATHWORKS marker without a name: an attachment without one.
    walker pw("X-Mailer: PATHWORKS Mail V4.0\n\n\x02\x02\x02+++Binary Attachment:\n" + uu);
    const std::vector<part> pk = pw.children();
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[1].name, "");
    EXPECT_EQ(pk[1].disposition, "");
    // An X-MS-Attachment line without a file name: the list fails, the message stays text.
    walker ms("X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: A.DOC\nX-MS-Attachment:  \n\nt\n" + uu);
    EXPECT_EQ(ms.children().size(), 0u);
    EXPECT_TRUE(ms.parts[0].leaf);
    // A tar member that claims 2 GB: the member runs to the end of the data, the walk ends.
    std::string h(512, '\0');
    memcpy(&h[0], "huge.bin", 8);
    memcpy(&h[124], "20000000000 ", 12);
    orve_test::write_file(path("h.tar"), h + blob(5000, 13));
    const std::string huge = run("cd " + dir_ + " && uuencode h.tar h.tar");
    walker tar("Next-attachment: h.tar\nContent-Transfer-Encoding: x-uuencode\n\n" + huge);
    const std::vector<part> tk = tar.children();
    ASSERT_EQ(tk.size(), 1u);
    EXPECT_EQ(tk[0].name, "huge.bin");
    // A yav part that never ends, in raw input.
    walker yav("Content-Type: x-yav-attachment\r\n\r\n----------\r\nContent-length: 2000000000\r\n\r\n" +
                   std::string(5000, 'y') + "\r\n",
               {.raw = true, .block = 97});
    ASSERT_EQ(yav.children().size(), 1u);
    // 10,000 attachments in a row.
    std::string many = "Subject: x\n\n";
    for (int i = 0; i < 10000; ++i) many += "begin 644 f" + std::to_string(i) + "\n" + data;
    walker lots(many, {.vostrel = 1});
    const std::vector<part> lk = lots.children();
    ASSERT_EQ(lk.size(), 10001u);
    EXPECT_EQ(lk.back().name, "f9999");
}

TEST_F(LegacyWalk, RawInputAndRemoveGiveTheSameParts) {
    const std::string uu = uuencoded(blob(300, 14), "r.bin");
    const std::string msg = "X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: r.bin 1 01-02-03 04:05\n\n"
                            "text\n" + uu + "tail\n";
    walker lines(msg);
    std::string crlf;
    for (char ch : msg) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    walker raw(crlf, {.remove = true, .raw = true, .block = 61});
    const std::vector<part> a = lines.children(), b = raw.children();
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i].text, b[i].text) << i;
        EXPECT_EQ(a[i].name, b[i].name) << i;
    }
    // With remove the recognised lines are gone from the message header.
    EXPECT_TRUE(raw.parts[0].has(he_x_ms_attachment) == false);
    EXPECT_TRUE(lines.parts[0].has(he_x_ms_attachment));
}

} // namespace

namespace {

// The fuzz seeds of the legacy containers end in every input mode and handling, with and
// without the scan for embedded attachments.
TEST(LegacyWalkSeeds, EndInEveryMode) {
    const char *seeds[] = {"legacy_quickmail.txt", "legacy_msmail.txt",    "legacy_pmail.txt",
                           "legacy_pathworks.txt", "legacy_rfc1154.txt",   "legacy_next_tar.txt",
                           "legacy_novell.txt",    "legacy_yav.txt",       "legacy_attmail.txt"};
    for (const char *f : seeds) {
        const std::string msg =
            orve_test::read_file(std::string(ORVE_SOURCE_DIR "/fuzz/corpus/mime_walk_fuzz/") + f);
        ASSERT_FALSE(msg.empty()) << f;
        size_t lines_parts = 0;
        for (int32_t vostrel : {0, 1})
            for (bool raw : {false, true})
                for (auto h : {da_message_keep, da_message_top, da_message_bottom,
                               da_message_delete, da_message_merge}) {
                    walker w(msg, {.vostrel = vostrel, .remove = h != da_message_keep, .raw = raw,
                                   .block = 61});
                    w.c->message_handling = h;
                    w.run();
                    EXPECT_FALSE(w.parts.empty()) << f;
                    if (!raw && h == da_message_keep && vostrel == 1) lines_parts = w.parts.size();
                }
        EXPECT_GT(lines_parts, 2u) << f; // every seed opens its container
    }
}

} // namespace
