// The line conversion engine: set-up, the state machine's structure and body paths, the sink,
// the planning decisions over real descriptions, and the conversion services with real
// commands. Expected outputs are worked out by hand from the messages; the seven-bit road is
// checked against Python's email package (Debian's interpreter), which re-parses the output
// and compares decoded payloads with the input's.
#include "mime/line_convert.h"
#include "line_support.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "support/orve_test.h"
#include "os/optionlist.h"
#include "os/tailor.h"
#include "charset/charset.h"
#include "support/charset_tables.h"
#include "support/header_lines.h"
#include "rewrite/conversion.h"
#include "syntax/header_output.h"

#include <gtest/gtest.h>
#ifdef ORVE_HAVE_GMIME
#include <gmime/gmime.h>
#endif
#include <openssl/evp.h>

#include <dirent.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using walktest::source;
using namespace linetest;


// Status 96 hands the header back to the caller, relabelled in its own buffer; the lines that
// follow come from the body, and 139 marks the end. Byte 0xE9 leaves as the three characters =E9,
// so the label has to say quoted-printable by the time the caller writes the header.
TEST(LineConvert, CallerHeaderIsRelabelledInPlaceThenBodyFollows) {
    engine_args a = smtp_client();
    a.caller_header = true;
    run r("Subject: s\nContent-Type: text/plain; charset=iso-8859-1\n\ncaf\xe9\nline two\n", a);
    ASSERT_GE(r.statuses.size(), 2u);
    EXPECT_EQ(r.statuses[0], 96);
    EXPECT_NE(walktest::lower(r.header_text).find("content-transfer-encoding: quoted-printable"), std::string::npos)
        << r.header_text;
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1], "caf=E9\n"); // no empty line from the engine between
    EXPECT_EQ(r.lines[2], "line two\n");
    EXPECT_EQ(r.statuses.back(), 139);
}

// With eight_always the part bodies need no encoding, so a change in the output can only come from
// the handling of the structure. The old boundary must vanish everywhere, both from the delimiters
// and from the header parameter.
TEST(LineConvert, MultipartGetsNewBoundariesAndKeepsThePreamble) {
    engine_args a = smtp_client();
    a.eig = eight_always;
    run r("Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=old\n\n"
          "preamble text\n--old\nContent-Type: text/plain\n\none\n--old\n\ntwo\n--old--\n",
          a);
    const std::string out = r.text();
    EXPECT_EQ(out.find("--old"), std::string::npos) << out;
    const size_t p = out.find("boundary=\"");
    ASSERT_NE(p, std::string::npos) << out;
    // The 10 skips the characters of boundary=" and leaves the text up to the closing quote. The
    // value is made by the engine, so the checks below have to read it from the output instead of
    // comparing with a fixed string.
    const std::string b = out.substr(p + 10, out.find('"', p + 10) - p - 10);
    EXPECT_NE(b.find("Boundary_(ID_"), std::string::npos);
    // The line end before each delimiter is the delimiter's: the preamble and the parts
    // come out as they were, with no empty line added before a boundary line.
    EXPECT_NE(out.find("\n\npreamble text\n--" + b + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\none\n--" + b + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\ntwo\n--" + b + "--\n"), std::string::npos) << out;
    // The search string ends in a line end right after the boundary, so the closing delimiter,
    // which has two more hyphens there, is not counted. Two parts therefore give two hits.
    size_t count = 0;
    for (size_t at = out.find("\n--" + b + "\n"); at != std::string::npos;
         at = out.find("\n--" + b + "\n", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    // After the end, the engine keeps answering 139.
    bigvstring line;
    EXPECT_EQ(r.statuses.back(), 139);
    EXPECT_EQ(da_line_convert(&r.lc, &r.src, source::line, da_null_rewrite_header, nullptr, &line), 139);
    EXPECT_EQ(da_line_convert(&r.lc, &r.src, source::line, da_null_rewrite_header, nullptr, &line), 139);
}

// The input part has an empty header of its own, and "Subject: x" belongs to the message inside
// it. Without the empty line after the new boundary a reader would take Subject as a field of the
// part.
TEST(LineConvert, DigestPutsAnEmptyLineAfterEachBoundary) {
    engine_args a = smtp_client();
    a.eig = eight_always;
    run r("Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: x\n\nbody\n--d--\n", a);
    const std::string out = r.text();
    const size_t p = out.find("boundary=\"");
    ASSERT_NE(p, std::string::npos) << out;
    const std::string b = out.substr(p + 10, out.find('"', p + 10) - p - 10);
    EXPECT_NE(out.find("\n--" + b + "\n\n"), std::string::npos) << out;
}

TEST(LineConvert, SetUpFormatsAndLimits) {
    engine_args a = smtp_client();
    // A negative level limit is taken by its size, so -5 becomes 5. The debug flag likewise ends
    // up in one place only: it is set in the line context, while the debug field of the inner
    // context stays 0.
    a.max_levels = -5;
    a.dbg = 1;
    {
        run r("Subject: s\n\nbody\n", a, 0);
        EXPECT_EQ(r.init, 9);
        EXPECT_EQ(r.lc.context->max_levels, 5);
        EXPECT_TRUE(r.lc.debug);
        EXPECT_EQ(r.lc.context->debug, 0);
        EXPECT_FALSE(r.lc.first_header);
    }
    // A format the engine does not accept is refused at set-up with 201, and the first line call
    // answers 201 as well. A caller that ignores the result of the set-up still gets no output
    // that looks good.
    for (int32_t f : {3, 6, 7, -1}) {
        a.format = f;
        run r("Subject: s\n\nbody\n", a, 1);
        EXPECT_EQ(r.init, 201) << f;
        EXPECT_EQ(r.statuses.at(0), 201) << f;
    }
    a.format = da_format_rfc1154;
    a.dbg = 0;
    // The counter is static and shared by every run, so it is cleared first. This format writes
    // line counts and sizes in the header, ahead of the bodies they describe, so the source has to
    // be read once for counting, reset, and read again for output: one reset.
    run::resets = 0;
    run r("Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n"
          "--b\n\nthree\n--b--\n",
          a);
    EXPECT_EQ(run::resets, 1);
    EXPECT_EQ(r.statuses.back(), 139);
    // The counting pass gave every part's line count and size to the summary fields.
    const std::string out = r.text();
    EXPECT_NE(out.find("X-Mailer: Microsoft Mail V3.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Encoding: 4 UUENCODE, 4 UUENCODE, 4 UUENCODE\n"), std::string::npos) << out;
    // Each begin line carries its field's name ("begin 600 P1.BIN"), and the texts go as
    // they are: "one" and "two" in 32 characters, "three" in 38 (the line end before each
    // delimiter is the delimiter's).
    EXPECT_NE(out.find("X-MS-Attachment: P1.BIN 32\nX-MS-Attachment: P2.BIN 32\n"
                       "X-MS-Attachment: P3.BIN 38\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Content-type"), std::string::npos) << out;
    // Each hit is a begin line at the start of a line, so the total is the number of encoded
    // bodies. It must agree with the three entries of the Encoding field above.
    size_t parts = 0;
    for (size_t at = out.find("\nbegin 600 "); at != std::string::npos; at = out.find("\nbegin 600 ", at + 1))
        ++parts;
    EXPECT_EQ(parts, 3u);
    EXPECT_NE(out.find("\nbegin 600 P3.BIN\n"), std::string::npos) << out;
}

// The sink is called directly here, without the state machine, so that the lengths it leaves in
// the caller's line can be checked next to the text that is read back from the chunks.
TEST(LineConvert, SinkCutsLongLinesAndKeepsOneLineEnd) {
    engine_args a = smtp_client();
    run r("Subject: s\n\nx\n", a, 0);
    bigvstring line;
    line.length = 1024;
    // The buffer is filled to its last character and has no line end. To store a complete line the
    // sink must give up one character: 1023 of text plus the line end make 1024 again.
    memset(line.body, 'a', 1024);
    // A 1500-character line reaches the sink as its first 1024 (what a bigvstring holds).
    r.lc.service_last->pending_line_first = nullptr;
    da_convert_line_to_pending(&r.lc, &line);
    EXPECT_EQ(line.length, 1023);
    orve::cs_sets(&line, "abc\n");
    da_convert_line_to_pending(&r.lc, &line);
    // This line already ends in a line end, so its length stays 4 and no second line end is added.
    // Were one added, the reader would meet an empty line after "abc".
    EXPECT_EQ(line.length, 4);
    da_chunk *c = r.lc.service_last->pending_line_first;
    // da_read_line moves both the chunk pointer and this position forward, so the two reads below
    // take up where the one before stopped. The length it returns includes the line end.
    int32_t pos = DA_CHUNK_START;
    bigvstring got;
    ASSERT_TRUE(da_read_line(&c, &pos, &got));
    EXPECT_EQ(got.length, 1024);
    EXPECT_EQ(std::string(got.body + 1020, 4), "aaa\n");
    ASSERT_TRUE(da_read_line(&c, &pos, &got));
    EXPECT_EQ(std::string(got.body, static_cast<size_t>(got.length)), "abc\n");
}

// A multipart with a single part is flattened when merge is set. Subject comes from the outer
// header and Content-Type from the part, and the multipart type must go, since a multipart label
// over a plain body would be unreadable.
TEST(LineConvert, MergedLevelWritesNoBoundaryAndGivesItsFieldsToThePart) {
    engine_args a = smtp_client();
    a.describe = true;
    a.merge = true;
    a.eig = eight_always;
    run r("Subject: keep\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=q\n\n"
          "--q\nContent-Type: text/plain; charset=us-ascii\n\nonly\n--q--\n",
          a);
    EXPECT_EQ(r.statuses.back(), 139);
    const std::string out = r.text();
    EXPECT_EQ(out.find("--"), std::string::npos) << out;
    EXPECT_EQ(walktest::lower(out).find("multipart"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: keep\n"), std::string::npos) << out;
    EXPECT_NE(walktest::lower(out).find("content-type: text/plain; charset=us-ascii\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\nonly\n"), std::string::npos) << out;
}

// The seven-bit road of the SMTP client, checked by Python's email package.
class LineConvertOracle : public orve_test::TempDirTest {};

// Returns "ok" or a list of the differences found. Payloads are compared after the transfer
// encoding is undone, so an 8bit input part and its quoted-printable output count as equal when
// their bytes are.
std::string python_check(const std::string &dir, const std::string &input, const std::string &output) {
    orve_test::write_file(dir + "/in.eml", input);
    orve_test::write_file(dir + "/out.eml", output);
    // The script lets no line exceed 998 bytes without its line end, the limit for mail messages,
    // and no byte reach 128. Leaf counts are compared apart from the payloads because zip stops at
    // the shorter list and would hide a lost part. Boundaries must differ from each other and must
    // not occur inside a leaf, where they would cut it in two.
    const std::string script = R"PY(
import email, email.policy, sys
from email import message_from_bytes
pi = message_from_bytes(open(sys.argv[1],'rb').read(), policy=email.policy.compat32)
po = message_from_bytes(open(sys.argv[2],'rb').read(), policy=email.policy.compat32)
raw = open(sys.argv[2],'rb').read()
bad = [l for l in raw.split(b'\n') if len(l) > 998 or any(c >= 128 for c in l)]
ins = [p for p in pi.walk() if not p.is_multipart()]
outs = [p for p in po.walk() if not p.is_multipart()]
res = []
if bad: res.append('8bit-or-long')
if len(ins) != len(outs): res.append('parts %d %d' % (len(ins), len(outs)))
for a, b in zip(ins, outs):
    x = a.get_payload(decode=True) or b''
    y = b.get_payload(decode=True) or b''
    if x != y:
        res.append('payload differs %r %r' % (x[:40], y[:40]))
for p in po.walk():
    if p.defects: res.append('defects %r' % p.defects)
bounds = [p.get_boundary() for p in po.walk() if p.is_multipart() and p.get_boundary()]
if len(bounds) != len(set(bounds)): res.append('boundaries repeat')
for b in bounds:
    for p in outs:
        if ('--' + b).encode() in (p.get_payload(decode=False) or '').encode('latin-1', 'replace'):
            res.append('boundary inside a part')
print('ok' if not res else '; '.join(res))
)PY";
    orve_test::write_file(dir + "/check.py", script);
    const std::string cmd = std::string(ORVE_PYTHON) + " " + dir + "/check.py " + dir + "/in.eml " +
                            dir + "/out.eml";
    // If the interpreter cannot be started, or the script dies with its traceback on stderr, the
    // result is an empty string. That is not "ok", so a broken oracle fails the test instead of
    // passing it.
    FILE *p = popen(cmd.c_str(), "r");
    std::string res;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) res += buf;
    if (p) pclose(p);
    while (!res.empty() && res.back() == '\n') res.pop_back();
    return res;
}

#ifdef ORVE_HAVE_GMIME
// The decoded contents of every leaf, and the parser's warnings, as GMime reads a message.
struct gmime_view {
    std::vector<std::string> leaves;
    int warnings = 0;
};

// Walks the tree depth first, so leaves come out in message order and two messages can be compared
// by position. An enclosed message is entered through its body, so its header fields are not
// compared. A null object fails all three type checks and adds nothing.
void gmime_leaves(GMimeObject *o, std::vector<std::string> &out) {
    if (GMIME_IS_MESSAGE_PART(o)) {
        GMimeMessage *m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        if (m) gmime_leaves(g_mime_message_get_mime_part(m), out);
        return;
    }
    if (GMIME_IS_MULTIPART(o)) {
        GMimeMultipart *mp = GMIME_MULTIPART(o);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            gmime_leaves(g_mime_multipart_get_part(mp, i), out);
        return;
    }
    if (!GMIME_IS_PART(o)) return;
    // A part without content still adds an empty string. Skipping it would shift the later leaves
    // and make the comparison report the wrong ones.
    std::string data;
    if (GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(o))) {
        GMimeStream *st = g_mime_stream_mem_new();
        // Writing through the wrapper undoes the transfer encoding, which makes the leaves
        // comparable across encodings.
        g_mime_data_wrapper_write_to_stream(w, st);
        GByteArray *a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(st));
        // The byte array belongs to the memory stream, so the bytes are copied before the stream
        // is released. The content object is only borrowed from the part and is not released here.
        data.assign(reinterpret_cast<char *>(a->data), a->len);
        g_object_unref(st);
    }
    out.push_back(data);
}

void count_warning(gint64, GMimeParserWarning, const gchar *, gpointer user) {
    ++*static_cast<int *>(user);
}

gmime_view gmime_read(const std::string &message) {
    // The initialiser of a function-local static runs once, on the first call, so GMime is set up
    // only when a test needs it and not again for later messages.
    static const bool once = [] {
        g_mime_init();
        return true;
    }();
    (void)once;
    gmime_view v;
    GMimeParserOptions *opts = g_mime_parser_options_new();
    // The parser calls back while it builds the message, so the address of the local counter is
    // used only during the call below, and the options that hold it are freed before the view is
    // returned.
    g_mime_parser_options_set_warning_callback(opts, count_warning, &v.warnings);
    GMimeStream *st = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser *p = g_mime_parser_new_with_stream(st);
    if (GMimeMessage *m = g_mime_parser_construct_message(p, opts)) {
        gmime_leaves(g_mime_message_get_mime_part(m), v.leaves);
        g_object_unref(m);
    }
    g_object_unref(p);
    g_object_unref(st);
    g_mime_parser_options_free(opts);
    return v;
}
#endif

TEST_F(LineConvertOracle, SevenBitDowngradeReparsesWithEqualPayloads) {
    std::string binary;
    // 37 is odd, so the product runs through all 256 byte values in every 256 steps; 3000 bytes
    // cover the whole range more than eleven times, NUL and bare CR included.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 37) & 0xff);
    std::string bin_lines;
    // The data is cut every 60 bytes into 50 pieces with a line end after each. The data holds
    // line ends of its own as well, so the real lines are of uneven length.
    for (size_t i = 0; i < binary.size(); i += 60) bin_lines += binary.substr(i, 60) + "\n";
    // One line breaks both rules of the seven-bit road at once: it is far over the length limit,
    // and its eleventh character is an 8-bit byte.
    std::string longline(3000, 'x');
    longline[10] = '\xe4';
    // Each message sets a different task: a plain 8-bit text, an enclosed message beside an
    // overlong line, a digest, a multipart with no closing delimiter, binary data, damaged encoded
    // bodies and an appledouble pair. Where a hex escape is followed by a letter such as e, the
    // literal is split, because the letter would otherwise be read as another hex digit.
    const std::vector<std::string> corpus = {
        "Subject: a\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
        "8bit\n\nGr\xfc\xdf" "e aus K\xf6ln\nzweite Zeile\n",
        "Subject: n\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=x\n\n--x\n"
        "Content-Type: text/plain; charset=utf-8\n\n\xc3\xa9t\xc3\xa9\n--x\nContent-Type: "
        "message/rfc822\n\nSubject: inner\nContent-Type: text/plain; charset=iso-8859-1\n\n"
        "\xe9t\xe9\n--x\nContent-Type: text/plain\n\n" + longline + "\n--x--\n",
        "Subject: d\nMIME-Version: 1.0\nContent-Type: multipart/digest; boundary=y\n\n--y\n\n"
        "Subject: one\nContent-Type: text/plain; charset=iso-8859-1\n\n\xe0 la\n--y--\n",
        "Subject: u\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=z\n\n--z\n"
        "Content-Type: text/plain; charset=iso-8859-1\n\nno closing \xe9\n",
        "Subject: b\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=w\n\n--w\n"
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n\n" +
            bin_lines + "--w--\n",
        // Raw 8-bit bytes inside encoded parts: escaped in quoted-printable, left out of base64.
        "Subject: q\nMIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n"
        "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 raw \xe9" "=\nb\n",
        "Subject: g\nMIME-Version: 1.0\nContent-Type: application/octet-stream\n"
        "Content-Transfer-Encoding: base64\n\nAAEC\xff/w==\n",
        "Subject: ad\nMIME-Version: 1.0\nContent-Type: multipart/appledouble; boundary=v\n\n--v\n"
        "Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n\n"
        "AAUWBwACAAAAAAAAAAAAAAAAAAAAAAACAAAAAwAAADIAAAAFAAAACQAAADcAAAAgaC5kYXRUWVBFQ1JUUgAA\n"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAA\n--v\nContent-Type: text/plain; charset=iso-8859-1\n"
        "Content-Transfer-Encoding: 8bit\n\nd\xe9j\xe0 vu data fork\n--v--\n",
    };
    for (const auto &msg : corpus) {
        run r(msg, smtp_client());
        ASSERT_EQ(r.statuses.back(), 139);
        // This is only the limit of the line buffer, line end included. The stricter limit of 998
        // is checked by the script on the next step.
        for (const auto &l : r.lines) EXPECT_LE(l.size(), 1024u);
        EXPECT_EQ(python_check(dir_, msg, r.text()), "ok") << r.text();
#ifdef ORVE_HAVE_GMIME
        const gmime_view in = gmime_read(msg), out = gmime_read(r.text());
        // Only the output is held to zero warnings. The input may well have defects, such as the
        // missing closing delimiter, which the engine's output must no longer show.
        EXPECT_EQ(out.warnings, 0) << r.text();
        // The multipart without its closing delimiter ("Subject: u"): Python takes the last
        // line end as the missing delimiter's, GMime keeps it in the part. The walk reads it
        // as Python does, so only Python's payload is compared there.
        if (msg.rfind("Subject: u\n", 0) != 0) {
            EXPECT_EQ(out.leaves, in.leaves) << r.text();
        }
#endif
    }
}

// The source names no character set, so the label must come from the defaults, and the byte 0xE9
// in the body selects the 8-bit one. The version field is added with it, since the message had no
// MIME fields before.
TEST(LineConvertPlan, DefaultCharsetsLabelTheParts) {
    engine_args a = smtp_client();
    a.describe = true;
    a.eig = eight_always;
    a.cs7 = "US-ASCII";
    a.cs8 = "ISO-8859-1";
    run eight("Subject: s\n\ncaf\xe9\n", a);
    EXPECT_NE(walktest::lower(eight.text()).find("charset=iso-8859-1"), std::string::npos)
        << eight.text();
    EXPECT_NE(eight.text().find("MIME-version: 1.0"), std::string::npos) << eight.text();
    run seven("Subject: s\n\nplain\n", a);
    // The 7-bit default is written as a parameter only when the part is written relabelled.
    EXPECT_EQ(seven.text().find("MIME-version"), std::string::npos) << seven.text();
}

// Lines have 69 characters and a line end. The counter k runs on across lines and skips line ends,
// so of every 100 text characters the first eight_percent are 8-bit. The last line end may go one
// over n: for 20000 there are 285 full lines, 50 more characters and a line end, 20001 bytes.
std::string text_of(size_t n, int eight_percent) {
    std::string s;
    int k = 0;
    while (s.size() < n) {
        for (int i = 0; i < 69 && s.size() < n; ++i, ++k)
            s += (k % 100) < eight_percent ? '\xe9' : 'a';
        s += '\n';
    }
    return s;
}

TEST(LineConvertPlan, EncodingChoiceFollowsTheStatistics) {
    engine_args a = smtp_client();
    a.describe = true;
    struct row {
        size_t size;
        int percent;
        const char *encoding;
    } rows[] = {
        {20000, 10, "quoted-printable"},
        {20000, 60, "base64"},
        {8000, 60, "quoted-printable"},
    };
    for (const auto &c : rows) {
        run r("Subject: s\nContent-Type: text/plain; charset=iso-8859-1\n\n" +
                  text_of(c.size, c.percent),
              a);
        EXPECT_NE(walktest::lower(r.text()).find(std::string("content-transfer-encoding: ") + c.encoding),
                  std::string::npos)
            << c.size << " " << c.percent;
    }
}

// Three outcomes for an encoded input: decoded when the result is plain 7-bit text, left as it is
// when decoding would bring out an 8-bit byte in a part with no character set, and encoded once
// more when the encoding is unknown.
TEST(LineConvertPlan, DecodingAndRecoding) {
    engine_args a = smtp_client();
    a.describe = true;
    a.eig = eight_always;
    run qp("Subject: s\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
           "soft=\nbreak\n",
           a);
    EXPECT_NE(walktest::lower(qp.text()).find("content-transfer-encoding: 7bit"), std::string::npos) << qp.text();
    EXPECT_NE(qp.text().find("softbreak\n"), std::string::npos) << qp.text();
    run ff("Subject: s\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
           "a=FFb\n",
           a);
    EXPECT_NE(ff.text().find("a=FFb"), std::string::npos) << ff.text();
    run bad("Subject: s\nContent-Type: text/plain\nContent-Transfer-Encoding: x-what\n\n"
            "caf\xe9\n",
            smtp_client());
    // An unknown encoding on the seven-bit road: the body's bytes (line ends CR LF) go in
    // base64, never raw.
    EXPECT_EQ(bad.text().find("caf\xe9"), std::string::npos) << bad.text();
    EXPECT_NE(walktest::lower(bad.text()).find("content-transfer-encoding: base64\n"), std::string::npos)
        << bad.text();
    // The six bytes 63 61 66 E9 0D 0A make two groups of three, Y2Fm and 6Q0K, so there is no
    // padding. A bare LF would have given a different second group.
    EXPECT_NE(bad.text().find("\n\nY2Fm6Q0K\n"), std::string::npos) << bad.text();
}

TEST(LineConvertPlan, ReEncodedBinaryDecodesToTheInputBytes) {
    // A binary part is base64-encoded; the final empty read adds no byte.
    engine_args a = smtp_client();
    // Eight bytes with a line end in the middle. With the final one the part has nine bytes, and
    // the comparison is exact, so the engine must not turn a line end of binary data into CR LF as
    // it does for the text with the unknown encoding.
    std::string data = "\x01\x02\x03\xff\xfe\n\x80\x81";
    run r("Subject: s\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: "
          "binary\n\n" + data + "\n",
          a);
    const std::string out = r.text();
    const size_t body = out.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    std::vector<std::string> lines;
    size_t at = body + 2;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        // The line end stays on each piece, as the decoder is given lines in the form the engine
        // returned them.
        lines.push_back(out.substr(at, nl - at + 1));
        at = nl + 1;
    }
    EXPECT_EQ(walktest::decode_lines(lines, ce_base64), data + "\n");
}

// Neither input has a disposition field; the file name is taken from the name parameter of the
// type. A message that is a single part is marked inline, a later part of a multipart attachment.
TEST(LineConvertPlan, NamedPartsGetADisposition) {
    engine_args a = smtp_client();
    a.describe = true;
    a.eig = eight_always;
    run top("Subject: s\nContent-Type: application/pdf; name=\"a.pdf\"\n"
            "Content-Transfer-Encoding: base64\n\nAAAA\n",
            a);
    EXPECT_NE(top.text().find("Content-disposition: inline; filename=a.pdf"), std::string::npos)
        << top.text();
    run second("Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n"
               "Content-Type: application/pdf; name=\"b.pdf\"\nContent-Transfer-Encoding: "
               "base64\n\nAAAA\n--b--\n",
               a);
    EXPECT_NE(second.text().find("Content-disposition: attachment; filename=b.pdf"),
              std::string::npos)
        << second.text();
}

// The data line #86)C says three bytes with its first character and holds "abc". Decoding and
// encoding again must give the same line, because uuencoding has one form for those bytes.
TEST(LineConvertPlan, UuencodedPartIsRecodedForUuencodeOutput) {
    engine_args a = smtp_client();
    a.describe = true;
    a.eig = eight_always;
    a.oencoding = ce_uuencode;
    run r("Subject: s\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: "
          "x-uuencode\n\nbegin 644 f.bin\n#86)C\n`\nend\n",
          a);
    EXPECT_NE(r.text().find("begin "), std::string::npos) << r.text();
    EXPECT_NE(r.text().find("#86)C"), std::string::npos) << r.text();
}

class LineConvertUu : public orve_test::TempDirTest {};

TEST_F(LineConvertUu, RecodedUuencodeDecodesToTheOriginalFile) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
    const std::string b64 = [&] {
        // EVP_EncodeBlock writes four characters for each started group of three and a NUL after
        // them, which is what the extra byte is for. For 5000 bytes that is 1667 groups, 6668
        // characters; the count it returns leaves out the NUL, so the resize drops it.
        std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                      reinterpret_cast<const unsigned char *>(data.data()),
                                      static_cast<int>(data.size()));
        out.resize(static_cast<size_t>(n));
        std::string lines;
        for (size_t i = 0; i < out.size(); i += 76) lines += out.substr(i, 76) + "\n";
        return lines;
    }();
    engine_args a = smtp_client();
    a.oencoding = ce_uuencode;
    a.eig = eight_always;
    run r("Subject: s\nContent-Type: application/octet-stream; name=\"f.bin\"\n"
          "Content-Transfer-Encoding: base64\n\n" + b64,
          a);
    ASSERT_EQ(r.statuses.back(), 139);
    const std::string out = r.text();
    const size_t body = out.find("\n\n");
    ASSERT_NE(body, std::string::npos) << out;
    // Only the header is searched, so the label itself is proved and not some text in the encoded
    // body.
    EXPECT_NE(walktest::lower(out.substr(0, body)).find("x-uuencode"), std::string::npos) << out;
    orve_test::write_file(path("part.uu"), out.substr(body + 2));
    // The -o option overrides the name in the begin line. Without it the decoder would write f.bin
    // to the current directory and the comparison below would find no file.
    const std::string cmd = "uudecode -o " + path("back.bin") + " " + path("part.uu");
    ASSERT_EQ(system(cmd.c_str()), 0) << out.substr(body + 2, 200);
    EXPECT_EQ(orve_test::read_file(path("back.bin")), data);
}

// Services, with commands that need no interpreter.
class LineConvertService : public orve_test::TempDirTest {
  protected:
    // The order matters: the directory must exist before the tailor file can name it, and the
    // options must be dropped after the file is written, or the engine would go on with values
    // read for an earlier test.
    void SetUp() override {
        TempDirTest::SetUp();
        mkdir(path("tmp").c_str(), 0700);
        write_tailor({"ORVE_TMP=" + path("tmp") + "/"});
        dispose_options_list(os_tailor_options_set(nullptr)); // read this test's tailor file
    }
    void TearDown() override {
        // The options are dropped again while the directory still exists, so that no later test
        // works with a temporary path that is gone.
        dispose_options_list(os_tailor_options_set(nullptr));
        TempDirTest::TearDown();
    }
    static void dispose_options_list(option *o) { dispose_options(&o); }
    // Files left anywhere under the temporary directory.
    int leftovers() {
        int n = 0;
        DIR *d = opendir(path("tmp").c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            DIR *s = opendir((path("tmp") + "/" + e->d_name).c_str());
            while (dirent *f = s ? readdir(s) : nullptr)
                if (f->d_name[0] != '.') ++n;
            if (s) closedir(s);
        }
        if (d) closedir(d);
        return n;
    }
};

// Names and commands are two parallel lists: the n-th name goes with the n-th command, so both get
// one entry at the end on each call. The service type travels in the index pointer of the command
// as a plain integer, not as an address.
void add_service(da_describe *d, const char *name, const char *command, int type) {
    vstringl *n = orve::new_clear_vstringl();
    orve::cs_sets(&n->val, name);
    vstringl *c = orve::new_clear_vstringl();
    orve::cs_sets(&c->val, command);
    c->index = reinterpret_cast<void *>(static_cast<intptr_t>(type));
    vstringl **pn = &d->new_service_names, **pc = &d->new_service_commands;
    while (*pn) pn = &(*pn)->link;
    while (*pc) pc = &(*pc)->link;
    *pn = n;
    *pc = c;
}

// Drives the engine with services in three steps: the constructor reads the message and builds its
// description, the test then adds services to that description, and go() converts the message from
// the start. Services added after go() would come too late.
struct service_run {
    source src;
    da_line_context lc{};
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    he_line_buffer *header[HE_HEADER_ENTRIES];
    std::vector<int32_t> statuses;
    std::string out, header_text;
    explicit service_run(std::string msg) : src(std::move(msg)) {
        he_init_header(header);
        vstring e;
        e.length = 0;
        da_gmessage(&first, &last, &digests, false, 0, true, 0, 80, nullptr, &e, &e, &e, &e, &e,
                    &e, &e, &e, 0, 0, 0, 0, 0, 0, 0, 0, false, nullptr, &src, source::line,
                    nullptr, nullptr, nullptr);
        // Building the description has read the source to its end, so it goes back to the start
        // for the conversion.
        src.at = 0;
    }
    std::string envelope_to;
    void go(bool caller_header) {
        vstring e;
        e.length = 0;
        he_line_buffer **hp = nullptr;
        // With a caller's header the fields are taken from the source first, so the engine starts
        // at the body and gets the header buffer to update. Without one it gets a null pointer and
        // reads the fields itself.
        if (caller_header) {
            he_read_legal_header(header, &src, source::line, nullptr);
            hp = header;
        }
        da_line_init(&lc, &src, nullptr, source::line, da_null_rewrite_header, mm_pumpvstring,
                     nullptr, hp, first, nullptr, 0, 0, 0, 80, eight_always, &e, &e, &e, 0, 0, 0,
                     false, 0, 0, 0, true, 0, 0, 0, nullptr, nullptr, getenv("LC_DEBUG") ? 1 : 0);
        // The envelope recipients: the first 1024 characters, the rest as an overflow chain.
        orve::cs_set(&lc.envelope_to_text, envelope_to.data(),
                     static_cast<int32_t>(std::min<size_t>(envelope_to.size(), 1024)));
        // Keeps the address of the link to fill, so each new piece is put at the end and the text
        // stays in order. The pieces are cut at 1024 characters with no regard to addresses, so an
        // address may begin in one and end in the next.
        bigvstringl **tail = &lc.envelope_to_over;
        for (size_t at = 1024; at < envelope_to.size(); at += 1024) {
            *tail = orve::new_clear_bigvstringl();
            orve::cs_set(&(*tail)->val, envelope_to.data() + at,
                         static_cast<int32_t>(std::min<size_t>(envelope_to.size() - at, 1024)));
            tail = &(*tail)->link;
        }
        orve::cs_sets(&lc.envelope_from, "sender@example.org");
        bigvstring line;
        // The limit keeps a state machine that never finishes from hanging the test. Status 96
        // writes the header and goes on, 9 brings a line, and anything else stops the loop and
        // stays as the last entry of statuses.
        for (int i = 0; i < 10000; ++i) {
            const int32_t v =
                da_line_convert(&lc, &src, source::line, da_null_rewrite_header, mm_pumpvstring, &line);
            statuses.push_back(v);
            if (v == 96) {
                he_write_aligned_header(header, 80, 20, 0, nullptr, nullptr, &header_text,
                                        run::header_writer);
                continue;
            }
            if (v != 9) break;
            out.append(line.body, static_cast<size_t>(line.length));
            // Some lines come with their line end and some without, so one is added where it is
            // missing and the checks can look for whole lines.
            if (line.length == 0 || line.body[line.length - 1] != '\n') out += '\n';
        }
    }
    ~service_run() {
        // The engine is closed first because it was given the description list, which must outlive
        // it.
        da_line_end(&lc);
        he_dispose_header(header);
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
};

TEST_F(LineConvertService, CommandRewritingTheInputFileInPlace) {
    service_run r("Subject: s\nContent-Type: text/plain\n\nqqq\nbqb\n");
    // The command names no output file, so the edited input file has to be taken as the result.
    // The g flag matters for the expected text: without it only the first q of a line would
    // change.
    add_service(r.first, "sed", "/bin/sed -i s/q/x/g 'INPUT_FILE'", DA_SERVICE_COMMAND);
    r.go(false);
    EXPECT_EQ(r.statuses.back(), 139);
    EXPECT_NE(r.out.find("Subject: s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("xxx\nbxb\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("qqq"), std::string::npos) << r.out;
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(getenv("INPUT_FILE"), nullptr);
}

TEST_F(LineConvertService, ResultOnTheCallersHeaderIsAppendedThenBodyFollows) {
    service_run r("Subject: s\nContent-Type: text/plain\n\nbody line\n");
    // Here the command names an output file, and the result is read from that. The fields of the
    // result go to the caller's header, so the type is looked for in header_text and the body in
    // out.
    add_service(r.first, "copy", "cp 'INPUT_FILE' 'OUTPUT_FILE'", DA_SERVICE_COMMAND);
    r.go(true);
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses[0], 96);
    EXPECT_NE(r.header_text.find("Content-type: text/plain"), std::string::npos) << r.header_text;
    EXPECT_NE(r.out.find("body line\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.statuses.back(), 139);
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(LineConvertService, TwoServicesRunInReverseOrderAndTypeZeroPasses) {
    service_run r("Subject: s\nContent-Type: text/plain\n\nabc\n");
    add_service(r.first, "first", "/bin/sed -i s/b/1/ 'INPUT_FILE'", DA_SERVICE_COMMAND);
    // In listed order abc would become a1c and then a2c, so the result tells the two orders apart.
    // The semicolon belongs to the sed script; a shell would end the command there, so this also
    // needs the arguments to be split without one.
    add_service(r.first, "second", "/bin/sed -i s/1/2/;s/b/3/ 'INPUT_FILE'", DA_SERVICE_COMMAND);
    add_service(r.first, "pass", "", DA_SERVICE_NONE);
    r.go(false);
    EXPECT_EQ(r.statuses.back(), 139);
    // The second listed ran first (b -> 3), so the first listed found no b.
    EXPECT_NE(r.out.find("a3c\n"), std::string::npos) << r.out;
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(LineConvertService, FailuresEndWith201AndLeaveNoFile) {
    // One program runs and reports failure, the other cannot be started at all. The files are
    // counted while the run still exists, so it is the failure itself that must remove them, not
    // the clean-up at the end of the run.
    for (const char *cmd : {"/bin/false", "/nonexistent/program"}) {
        service_run r("Subject: s\n\nabc\n");
        add_service(r.first, "bad", cmd, DA_SERVICE_COMMAND);
        r.go(false);
        EXPECT_EQ(r.statuses.back(), 201) << cmd;
        EXPECT_EQ(leftovers(), 0) << cmd;
    }
    service_run r("Subject: s\n\nabc\n");
    add_service(r.first, "img", "no-such-image.so|routine", DA_SERVICE_ROUTINE);
    r.go(false);
    EXPECT_EQ(r.statuses.back(), 201);
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(LineConvertService, PartFileThatCannotBeWrittenWholeEnds201) {
    // A file size limit stands in for a full disk: the part file cannot be written whole, so
    // the service is not run on a cut part.
    const int status = orve_test::run_in_child([&] {
        // Going over the limit raises this signal, whose default action kills the process.
        // Ignored, it lets the write fail with an error that the engine can see. The 40000-byte
        // line is well over the 8192 allowed.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{8192, 8192};
        setrlimit(RLIMIT_FSIZE, &lim);
        service_run r("Subject: s\nContent-Type: text/plain\n\n" + std::string(40000, 'z') + "\n");
        add_service(r.first, "copy", "cp 'INPUT_FILE' 'OUTPUT_FILE'", DA_SERVICE_COMMAND);
        r.go(false);
        if (r.statuses.back() != 201) return 1;
        return leftovers() == 0 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(LineConvertService, RoutineGetsWholeAddressesOnly) {
    service_run r("Subject: s\nContent-Type: text/plain\n\nrouted body\n");
    add_service(r.first, "routine", ORVE_SERVICE_ROUTINE "|orve_test_service", DA_SERVICE_ROUTINE);
    // 1000 recipients of 12 characters: only whole ones that fit the 4096-byte list go.
    for (int i = 0; i < 1000; ++i) {
        char a[32];
        snprintf(a, sizeof a, "%su%04d@x.org", i ? ", " : "", i);
        r.envelope_to += a;
    }
    r.go(false);
    EXPECT_EQ(r.statuses.back(), 139);
    // 4094 bytes hold 341 addresses and their NUL bytes (12 each).
    EXPECT_NE(r.out.find("X-Service-Count: 341 341\n"), std::string::npos) << r.out.substr(0, 300);
    EXPECT_NE(r.out.find("X-Service-First: u0000@x.org\n"), std::string::npos);
    EXPECT_NE(r.out.find("X-Service-Last: u0340@x.org\n"), std::string::npos);
    EXPECT_NE(r.out.find("routed body\n"), std::string::npos) << r.out;
    EXPECT_EQ(leftovers(), 0);

    service_run bad("Subject: s\n\nabc\n");
    add_service(bad.first, "routine", ORVE_SERVICE_ROUTINE "|orve_test_service_fail", DA_SERVICE_ROUTINE);
    bad.go(false);
    EXPECT_EQ(bad.statuses.back(), 201);
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(LineConvertService, FileNamesNeverReachTheProcessEnvironment) {
    std::atomic<bool> stop{false}, seen{false};
    // The engine might set the names and remove them again before go() returns, so a check
    // afterwards would miss it. This thread looks all the time the service runs; the flags are
    // atomic because both threads use them.
    std::thread poll([&] {
        while (!stop.load())
            if (getenv("INPUT_FILE") || getenv("OUTPUT_FILE") || getenv("INFO_FILE")) seen = true;
    });
    {
        // The command finds its files in its own environment; the argument comes from the
        // template, with the result file's name expanded from the options.
        service_run r("Subject: s\nContent-Type: text/plain\n\nabc\n");
        add_service(r.first, "env", ORVE_SERVICE_COMMAND " 'OUTPUT_FILE'", DA_SERVICE_COMMAND);
        // Only non-fatal checks follow until the join. A fatal one would return with the thread
        // still running, and destroying a joinable thread ends the program.
        r.go(false);
        EXPECT_EQ(r.statuses.back(), 139);
        EXPECT_NE(r.out.find("X-Info-First: X-Envelope-from: sender@example.org\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(path("tmp") + "/orve-services-"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("-SERV-OUT-"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nabc\n"), std::string::npos) << r.out;
    }
    stop = true;
    poll.join();
    EXPECT_FALSE(seen.load());
}

TEST(LineConvert, SevenBitRoadDropsUnsafePreambleLines) {
    // The preamble has no header and so no encoding label, which means that its lines cannot be
    // encoded. On the seven-bit road the 8-bit line and the 1500-character line can only be
    // dropped; with eight_always the 8-bit one stays.
    const std::string msg = "Subject: p\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                            "kept line\nd\xe9j\xe0 vu\n" + std::string(1500, 'y') + "\n--b\n\nok\n--b--\n";
    run r(msg, smtp_client());
    const std::string out = r.text();
    EXPECT_NE(out.find("kept line\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("d\xe9j"), std::string::npos) << out;
    EXPECT_EQ(out.find("yyyyyyyy"), std::string::npos) << out;
    engine_args eight = smtp_client();
    eight.eig = eight_always;
    run r8(msg, eight);
    EXPECT_NE(r8.text().find("d\xe9j"), std::string::npos);
}

// Character-set conversion and added texts, over the tests' character-set tables.
class LineCharsets : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_tailor({"ORVE_TABLE=" + dir_ + "/", orve_test::copy_charset_tables(dir_),
                      "ORVE_CHARSET_DATA=" + path("charset.img")});
        // Options and tables loaded by an earlier test are dropped before ch_init, and the
        // environment variable is removed so that only the tailor file names the data. Any result
        // but 9 means that the tables were not loaded, and the test would prove nothing.
        drop();
        ch_end();
        ch_environment = {};
        unsetenv("ORVE_CHARSET_DATA");
        ASSERT_EQ(ch_init(), 9);
    }
    void TearDown() override {
        // The tables are closed before the options and the directory they came from go away.
        ch_end();
        ch_environment = {};
        drop();
        TempDirTest::TearDown();
    }
    static void drop() {
        option *o = os_tailor_options_set(nullptr);
        dispose_options(&o);
    }
    // The tests take a result above 0 as a character set that was found.
    static int32_t index_of(const char *name) {
        vstring n;
        orve::cs_sets(&n, name);
        return ch_find_charset(&n);
    }
};

TEST_F(LineCharsets, ConversionRelabelsAndAddedTextsAreLines) {
    ASSERT_GT(index_of("UTF-8"), 0);
    ASSERT_GT(index_of("ISO-8859-1"), 0);
    engine_args a = smtp_client();
    a.describe = true;
    a.eig = eight_always;
    // The hook changes the description as a caller would before the conversion. Name and index of
    // the new character set are set together, as they must mean the same set.
    a.edit = [](da_describe *d) {
        orve::cs_sets(&d->new_charset_name, "UTF-8");
        d->new_charset_index = index_of("UTF-8");
        orve::cs_sets(&d->new_prefix_text, "p");
        // The length covers x, CR, LF and y. The CR LF pair comes out as one line break, and a
        // line end is added after y, so the suffix makes two lines; the prefix "p" becomes a line
        // of its own in the same way.
        orve::cs_set(&d->new_suffix_text, "x\r\ny", 4);
    };
    run r("Subject: s\nContent-Type: text/plain; charset=iso-8859-1\n\ncaf\xe9\n", a);
    ASSERT_EQ(r.statuses.back(), 139);
    const std::string out = r.text();
    EXPECT_NE(walktest::lower(out).find("charset=utf-8"), std::string::npos) << out;
    EXPECT_NE(walktest::lower(out).find("content-transfer-encoding: 8bit"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\np\ncaf\xc3\xa9\nx\ny\n"), std::string::npos) << out;
}

} // namespace

namespace {

// A conversion service's result file read back as a header: a line longer than one read is one
// line, and a line that just fills a read is not followed by an empty line that would end the
// header early.
TEST(LineConvert, ServiceResultHeaderLinesOfAnyLength) {
    // The label and its blank take 9 characters, so the line has 1023 and its line end is the
    // 1024th. If that line end were left for the next read, it would look like the empty line that
    // closes a header.
    const std::string exact = "Subject: " + std::string(1023 - 9, 's');
    // With 2512 characters the line needs several reads, and the pieces must be joined to one
    // field and not be taken for new lines.
    const std::string longer = "References: " + std::string(2500, 'r');
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string text = exact + "\n" + longer + "\nTo: a@b\n\nbody\n";
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::rewind(f);
    da_line_service s{};
    s.service_file = f;
    he_header h;
    he_init_header(h);
    ASSERT_EQ(he_read_legal_header(h, &s, da_service_read_line, nullptr), RP_OK);
    const auto got = orve_test::woven_lines(h);
    // The lengths are those of the values, without label and line end: 1014, 2500 and 3. A lost or
    // doubled piece would show in the second number.
    const std::vector<std::pair<int, size_t>> want = {
        {he_subject, exact.size() - 9}, {he_references, longer.size() - 12}, {he_to, 3}};
    EXPECT_EQ(got, want);
    bigvstring rest{};
    // The header reader must have used up the empty line and nothing more, so the next read gives
    // the first body line, here without its line end.
    ASSERT_EQ(da_service_read_line(&s, &rest), DA_REPLY_OK);
    EXPECT_EQ(std::string(rest.body, static_cast<size_t>(rest.length)), "body");
    he_dispose_header(h);
    std::fclose(f);
}

} // namespace

// The text with each field label in lower case and all else as it is: the header store
// writes the labels it knows in its own case, which is not what these tests look at.
std::string labels_lowered(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The piece includes its line end; the last piece may have none and is then kept without
        // one.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        const size_t colon = line.find(':');
        // A label starts in the first column and has no blank before its colon, so continuation
        // lines stay as they are. When a line has no blank at all the search gives npos, which is
        // greater than any position, and the label still counts. "Content-Type: Text/Plain"
        // becomes "content-type: Text/Plain".
        if (colon != std::string::npos && line[0] != ' ' && line[0] != '\t' &&
            line.find_first_of(" \t") > colon)
            line = walktest::lower(line.substr(0, colon)) + line.substr(colon);
        out += line;
        at = end;
    }
    return out;
}

// A text part that the engine copies as it is keeps its label fields as written: the engine
// runs for the whole message (here for a 7-bit destination, or a channel that takes 8 bits),
// but only a part it converts is relabelled. Checked on the caller's header of a single part
// and on the part headers of a multipart, whose other 7-bit part is untouched either way.
TEST(LineConvertPlan, UnconvertedTextPartKeepsItsLabels) {
    const std::string eight_part = "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
                                   "Gr\xc3\xbc\xc3\x9f" "e\n";
    const std::string seven_part = "Content-Type: text/plain; charset=\"us-ascii\"\nContent-Transfer-Encoding: 7bit\n\n"
                                   "plain\n";
    // Takes the fields up to and including the line end of the last one, but not the empty line,
    // so the same text can be looked for in a header that ends there.
    const std::string eight_fields = labels_lowered(eight_part.substr(0, eight_part.find("\n\n") + 1));
    struct row {
        int32_t eig;
        bool eight_kept; // the 8-bit part comes out as written
    } rows[] = {{eight_always, true}, {eight_negotiate, true}, {seven_only, false}};
    for (const row &c : rows) {
        engine_args a = smtp_client();
        a.describe = true;
        a.eig = c.eig;
        a.caller_header = true;
        run single("Subject: s\nMIME-Version: 1.0\n" + eight_part, a);
        const std::string top = labels_lowered(single.header_text);
        // The comparison works both ways: for the first two rows the fields must be there as
        // written, for seven_only they must not, as the old labels would describe the converted
        // body wrongly.
        EXPECT_EQ(top.find(eight_fields) != std::string::npos, c.eight_kept) << c.eig << "\n" << single.header_text;
        if (!c.eight_kept) {
            EXPECT_NE(walktest::lower(top).find("content-transfer-encoding: quoted-printable"), std::string::npos)
                << single.header_text;
        }

        a.caller_header = false;
        run multi("Subject: m\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n" + eight_part +
                      "--b\n" + seven_part + "--b--\n",
                  a);
        const std::string out = labels_lowered(multi.text());
        // The added line end makes the empty line follow the two fields directly, so an extra
        // field written after them would fail the check.
        EXPECT_EQ(out.find(eight_fields + "\n") != std::string::npos, c.eight_kept) << c.eig << "\n" << multi.text();
        // The other part is compared with its body and in all three rows: converting its neighbour
        // must not change the labels of a part that is 7-bit already.
        EXPECT_NE(out.find(labels_lowered(seven_part)), std::string::npos) << c.eig << "\n" << multi.text();
    }
}
