// Payloads through every conversion and capture path, against Python's email package (Debian's
// interpreter, tests/peers/mime_parts.py): one table of messages, each read by the package
// and by our walk, and then written by the seven-bit downgrade, the 8-bit copy and the
// structure-preserving converter's default copy and read again by the package; the decode
// calls and binary capture give the leaves' contents directly. The part tree and every
// decoded payload must be the same, byte for byte: nothing is stripped before comparing.
#include "line_support.h"
#include "walk_support.h"

#include "core/vstring.h"
#include "mime/describe.h"
#include "support/orve_test.h"

#include <orve/qova.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

namespace {

using walktest::source;

// ---- the messages ---------------------------------------------------------------------------

std::string jpeg_bytes() {
    std::string j = "\xff\xd8\xff\xe0";
    j += std::string("\0\x10JFIF\0", 7);
    for (int i = 0; i < 256; ++i) j += static_cast<char>(i); // every byte value, LF and CR too
    for (int i = 255; i >= 0; i -= 3) j += static_cast<char>(i);
    j += "\n\n\xff\xd9"; // line ends inside, none at the end
    return j;
}

std::string mixed(const std::string &boundary, const std::string &body) {
    return "From: amy@local.example\nSubject: t\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=" +
           boundary + "\n\n" + body;
}

struct message_case {
    const char *name;
    std::string text;
};

std::vector<message_case> messages() {
    return {
        {"binary jpeg",
         mixed("b1", "--b1\nContent-Type: text/plain\n\nA picture.\n--b1\n"
                     "Content-Type: image/jpeg; name=p.jpg\nContent-Transfer-Encoding: binary\n\n" +
                         jpeg_bytes() + "\n--b1--\n")},
        {"binary part with long lines",
         mixed("bl", "--bl\nContent-Type: application/octet-stream\n"
                     "Content-Transfer-Encoding: binary\n\n" + std::string(2534, '\xe9') + "\n" +
                         std::string(2534, 'x') + "\n--bl--\n")},
        {"text without a final line end",
         mixed("b2", "--b2\nContent-Type: text/plain\n\nfirst line\n...end\n--b2\n"
                     "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
                     "8bit\n\nGr\xfc\xdf" "e\n--b2--\n")},
        {"blank line before the delimiter",
         mixed("b3", "preamble\n\n--b3\nContent-Type: text/plain\n\npara\n\n--b3\n"
                     "Content-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n\n"
                     "a\nb\n\n\n--b3--\n")},
        {"nested multiparts",
         mixed("o", "--o\nContent-Type: multipart/alternative; boundary=i\n\n--i\n"
                    "Content-Type: text/plain\n\nplain\n--i\nContent-Type: text/html\n\n<p>html</p>\n"
                    "--i--\n\n--o\nContent-Type: application/octet-stream\n"
                    "Content-Transfer-Encoding: base64\n\nAAECAwQF\n--o--\n")},
        {"digest with and without part headers",
         "From: amy@local.example\nMIME-Version: 1.0\nContent-Type: multipart/digest; "
         "boundary=XYZ\n\n--XYZ\nContent-Type: text/plain\n\n\nA text part of its own.\n\n--XYZ\n"
         "Content-Type: message/rfc822\n\nContent-Type: text/plain; charset=us-ascii\n"
         "Subject: ee\n\nmessage 1\n\n--XYZ\n\nFrom: cperson@dom.ain\nSubject: s\n\n"
         "A submessage\n\n--XYZ--\n"},
        {"message/partial and message/external-body",
         mixed("p", "--p\nContent-Type: message/partial; id=\"a@b.example\"; number=1; total=2\n\n"
                    "Subject: whole\nMIME-Version: 1.0\n\nfirst half of the text\n--p\n"
                    "Content-Type: message/external-body; access-type=local-file; "
                    "name=\"/tmp/f.txt\"\n\nContent-Type: text/plain\nContent-ID: <f@b.example>\n\n"
                    "not part of the text\n--p--\n")},
        {"merged single-part multipart around a message",
         "From: amy@local.example\nMIME-Version: 1.0\nContent-Type: multipart/mixed; "
         "boundary=m\n\n--m\nContent-Type: message/rfc822\n\nSubject: inner\n"
         "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
         "caf\xe9 au lait\n--m--\n"},
    };
}

// ---- the two readers ------------------------------------------------------------------------

class PayloadOracle : public orve_test::TempDirTest {
  protected:
    // Python's trees of the given texts, "P depth type" or "T hex" per entry.
    std::vector<std::vector<std::string>> python(const std::vector<std::string> &texts) {
        std::string cmd = std::string(ORVE_PYTHON) + " " + ORVE_PEERS + "/mime_parts.py";
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string p = dir_ + "/m" + std::to_string(i) + ".eml";
            orve_test::write_file(p, texts[i]);
            cmd += " " + p;
        }
        std::vector<std::vector<std::string>> out;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        std::string line;
        for (int ch; (ch = fgetc(p)) != EOF;) {
            if (ch != '\n') {
                line += static_cast<char>(ch);
                continue;
            }
            if (line.rfind("F ", 0) == 0)
                out.emplace_back();
            else if (line != "E" && !out.empty())
                out.back().push_back(line);
            line.clear();
        }
        pclose(p);
        return out;
    }
};

std::string hex(const std::string &s) {
    if (s.empty()) return "-";
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Our walk's tree in the same form: a leaf's lines as da_rtxt gives them, decoded; the last
// line end of an unencoded leaf left out where the walk says it was the delimiter's.
// A digest part whose own header was empty is the message/rfc822 it is by default, around
// the message the walk read in its place.
void exact_part(da_context **c, source &src, int depth, std::vector<std::string> &out) {
    da_level *l = (*c)->level_bottom;
    const std::string type = walktest::type_of(l);
    if (l->empty_header && l->prev && walktest::type_of(l->prev) == "multipart/digest")
        out.push_back("P " + std::to_string(depth++) + " message/rfc822");
    out.push_back("P " + std::to_string(depth) + " " + type);
    da_part kind;
    bool container = false;
    int32_t st;
    while ((st = da_down(c, &src, source::line, &kind)) == DA_REPLY_OK) {
        container = true;
        exact_part(c, src, depth + 1, out);
        da_up(c, &src, source::line);
    }
    if (container || (st != DA_REPLY_NO_LEVEL && l->structure != da_multipart_monolithic)) return;
    const content_encodings enc = (*c)->level_bottom->encoding;
    std::vector<std::string> lines;
    bigvstring line;
    while (da_rtxt(c, &line, &src, source::line) == DA_REPLY_OK)
        lines.emplace_back(line.body, static_cast<size_t>(line.length));
    std::string data = walktest::decode_lines(lines, enc);
    const bool unencoded = enc == ce_none || enc == ce_7bit || enc == ce_8bit || enc == ce_binary;
    if (unencoded && (*c)->delimiter_line_end && !data.empty() &&
        data.back() == '\n')
        data.pop_back();
    out.push_back("T " + hex(data));
}

std::vector<std::string> our_tree(const std::string &message) {
    source src(message);
    da_context *c = nullptr;
    da_init(&c, nullptr, false, 0);
    std::vector<std::string> out;
    da_part kind;
    if (da_down(&c, &src, source::line, &kind) == DA_REPLY_OK) {
        exact_part(&c, src, 0, out);
        da_up(&c, &src, source::line);
    }
    da_end(&c);
    return out;
}

std::vector<std::string> payloads_of(const std::vector<std::string> &tree) {
    std::vector<std::string> p;
    for (const auto &e : tree)
        if (e.rfind("T ", 0) == 0) p.push_back(e.substr(2));
    return p;
}

// ---- the paths ------------------------------------------------------------------------------

// The structure-preserving converter, every leaf copied by default.
struct default_copy {
    std::string out;
    int32_t result = 0;
    static int32_t write(void *ctx, bigvstring *line) {
        static_cast<default_copy *>(ctx)->out.append(line->body, static_cast<size_t>(line->length));
        return 9;
    }
    static int32_t part(da_context **, he_line_buffer **, he_line_buffer **, he_line_buffer **,
                        const bigvstring *, const bigvstring *, const bigvstring *,
                        const bigvstring *, const vstring *, void *, da_read_line_routine, void *,
                        da_write_line_routine, void *, da_do_marker_routine, int32_t,
                        const int32_t *, vstring *, bool) {
        return DA_REPLY_DEFAULT;
    }
    explicit default_copy(const std::string &msg) {
        source src(msg);
        vstring reason;
        reason.length = 0;
        result = da_convert(0, 0, 0, 0, nullptr, &src, source::line, this, write, part, &reason,
                            false);
    }
};

// The decode calls: the leaves' contents, a block leaf as its blocks joined, a line leaf as
// its lines each with an LF.
struct decoded_leaves {
    std::vector<std::string> source_lines;
    size_t next = 0;
    std::vector<std::string> leaves;
    std::vector<int32_t> modes;
    bool open = false;
    int32_t result = 0;
    static int32_t input(void *ctx, char *line, int32_t *len) {
        auto *d = static_cast<decoded_leaves *>(ctx);
        if (d->next >= d->source_lines.size()) return ORVE__EOF;
        const std::string &l = d->source_lines[d->next++];
        std::memcpy(line, l.data(), l.size());
        *len = static_cast<int32_t>(l.size());
        return ORVE__OK;
    }
    static int32_t header(void *ctx, void *hdr, int32_t mode, int32_t, int32_t) {
        auto *d = static_cast<decoded_leaves *>(ctx);
        QOVA_hdr *a = static_cast<QOVA_hdr *>(hdr);
        QOVAdisposeHeader(&a);
        if (mode != 0) {
            d->leaves.emplace_back();
            d->modes.push_back(mode);
        }
        return ORVE__OK;
    }
    static int32_t line(void *ctx, const char *text, int32_t n) {
        auto *d = static_cast<decoded_leaves *>(ctx);
        d->leaves.back().append(text, static_cast<size_t>(n));
        d->leaves.back() += '\n';
        return ORVE__OK;
    }
    static int32_t block(void *ctx, const char *data, int32_t n) {
        static_cast<decoded_leaves *>(ctx)->leaves.back().append(data, static_cast<size_t>(n));
        return ORVE__OK;
    }
    explicit decoded_leaves(const std::string &msg) {
        for (size_t at = 0; at < msg.size();) {
            size_t e = msg.find('\n', at);
            e = e == std::string::npos ? msg.size() : e + 1;
            source_lines.push_back(msg.substr(at, e - at));
            at = e;
        }
        result = QOVAdecodeMessage(nullptr, this, 0, input, header, line, block);
    }
};

// Binary capture of every leaf that is not text: the bytes in the blobs.
std::vector<std::string> captured_binaries(const std::string &msg, std::vector<int32_t> *counts) {
    std::vector<std::string> out;
    source src(msg);
    da_context *c = nullptr;
    da_init(&c, nullptr, false, 0);
    std::function<void()> walk = [&]() {
        da_part kind;
        bool container = false;
        int32_t st;
        while ((st = da_down(&c, &src, source::line, &kind)) == DA_REPLY_OK) {
            container = true;
            walk();
            da_up(&c, &src, source::line);
        }
        da_level *l = c->level_bottom;
        if (container || (st != DA_REPLY_NO_LEVEL && l->structure != da_multipart_monolithic)) return;
        const std::string type = walktest::type_of(l);
        if (type.rfind("text/", 0) == 0 || type.rfind("message/", 0) == 0) return;
        da_blob *first = nullptr, *last = nullptr;
        int32_t count = 0;
        vstring digest, name;
        digest.length = name.length = 0;
        EXPECT_EQ(da_rbin_all(&c, true, mdnone, 0, &count, &first, &last, &digest, &name, &src,
                              source::line),
                  9);
        std::string bytes;
        for (da_blob *b = first; b; b = b->next)
            bytes.append(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->length));
        da_dispose_blob_list(&first);
        out.push_back(hex(bytes));
        counts->push_back(count);
    };
    da_part kind;
    if (da_down(&c, &src, source::line, &kind) == DA_REPLY_OK) {
        walk();
        da_up(&c, &src, source::line);
    }
    da_end(&c);
    return out;
}

size_t longest_line(const std::string &text) {
    size_t longest = 0;
    for (size_t at = 0; at < text.size();) {
        size_t e = text.find('\n', at);
        if (e == std::string::npos) e = text.size();
        longest = std::max(longest, e - at);
        at = e + 1;
    }
    return longest;
}

bool seven_bit_clean(const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t e = text.find('\n', start);
        if (e == std::string::npos) e = text.size();
        if (e - start > 998) return false;
        for (size_t i = start; i < e; ++i)
            if (static_cast<unsigned char>(text[i]) >= 128) return false;
        start = e + 1;
    }
    return true;
}

// The decode calls: a block leaf's bytes exactly; a line leaf's lines, each given without
// its line end (shown here with an LF after each, so Python's payload gets one after a last
// line that has none).
void expect_decoded_leaves(const std::string &text, const std::vector<std::string> &want) {
    decoded_leaves d(text);
    EXPECT_EQ(d.result, ORVE__OK);
    std::vector<std::string> want_leaves;
    for (const auto &e : want)
        if (e.rfind("T ", 0) == 0) want_leaves.push_back(e.substr(2));
    ASSERT_EQ(d.leaves.size(), want_leaves.size());
    for (size_t k = 0; k < d.leaves.size(); ++k) {
        std::string w = want_leaves[k];
        if (d.modes[k] != 1 && w != "-" && w.substr(w.size() - 2) != "0a") w += "0a";
        EXPECT_EQ(hex(d.leaves[k]), w) << "decode calls, leaf " << k;
    }
}

TEST_F(PayloadOracle, EveryPathKeepsTheTreeAndEveryPayloadByte) {
    const auto table = messages();
    std::vector<std::string> inputs;
    for (const auto &m : table) inputs.push_back(m.text);
    const auto expected = python(inputs);
    ASSERT_EQ(expected.size(), table.size());

    // The outputs of the three writing paths, read back by the package in one run.
    std::vector<std::string> outputs;
    for (const auto &m : table) {
        linetest::engine_args seven = linetest::smtp_client();
        linetest::run down(m.text, seven);
        EXPECT_EQ(down.statuses.back(), 139) << m.name;
        EXPECT_TRUE(seven_bit_clean(down.text())) << m.name << "\n" << down.text();
        outputs.push_back(down.text());
        linetest::engine_args eight = linetest::smtp_client();
        eight.eig = eight_always;
        linetest::run copy(m.text, eight);
        EXPECT_EQ(copy.statuses.back(), 139) << m.name;
        outputs.push_back(copy.text());
        default_copy conv(m.text);
        EXPECT_EQ(conv.result, 9) << m.name;
        outputs.push_back(conv.out);
        // As completion calls it: with the message's description and its merge list.
        seven.describe = true;
        seven.merge = true;
        linetest::run described(m.text, seven);
        EXPECT_EQ(described.statuses.back(), 139) << m.name;
        EXPECT_TRUE(seven_bit_clean(described.text())) << m.name << "\n" << described.text();
        outputs.push_back(described.text());
    }
    const auto reread = python(outputs);
    ASSERT_EQ(reread.size(), outputs.size());

    static const char *const paths[] = {"seven-bit downgrade", "8-bit copy", "default copy",
                                        "seven-bit downgrade with a description"};
    constexpr size_t P = std::size(paths);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        const auto &want = expected[i];
        EXPECT_EQ(our_tree(table[i].text), want) << "our walk";
        for (size_t p = 0; p + 1 < P; ++p)
            EXPECT_EQ(reread[P * i + p], want) << paths[p] << "\n" << outputs[P * i + p];
        // The merge list takes single-part multiparts away: the payloads stay.
        EXPECT_EQ(payloads_of(reread[P * i + P - 1]), payloads_of(want))
            << paths[P - 1] << "\n" << outputs[P * i + P - 1];

        // The decode calls; their line source hands lines of at most 1023 bytes, so a message
        // with longer lines is not given to them.
        if (longest_line(table[i].text) <= 1022) expect_decoded_leaves(table[i].text, want);

        // Binary capture: the bytes of every leaf that is not text, and their count.
        std::vector<int32_t> counts;
        const auto bins = captured_binaries(table[i].text, &counts);
        std::vector<std::string> want_bins;
        for (size_t k = 0; k + 1 < want.size(); ++k) {
            const std::string type = want[k].substr(want[k].find(' ', 2) + 1);
            if (want[k].rfind("P ", 0) == 0 && want[k + 1].rfind("T ", 0) == 0 &&
                type.rfind("text/", 0) != 0 && type.rfind("message/", 0) != 0)
                want_bins.push_back(want[k + 1].substr(2));
        }
        EXPECT_EQ(bins, want_bins) << "binary capture";
        for (size_t k = 0; k < bins.size() && k < counts.size(); ++k)
            EXPECT_EQ(static_cast<size_t>(counts[k]), bins[k] == "-" ? 0 : bins[k].size() / 2);
    }
}

} // namespace

namespace {

// message/partial and message/external-body may only be 7bit: on the seven-bit road one with
// an 8-bit byte or an over-long line is refused (201) instead of being encoded, with and
// without the message's description; the 8-bit road copies it as it is.
TEST(PayloadSevenBitTypes, EightBitPartialIsRefusedNotEncoded) {
    for (const std::string &body : {std::string("caf\xe9\n"), std::string(1200, 'x') + "\n"}) {
        const std::string msg = mixed("q", "--q\nContent-Type: message/partial; id=\"i@x.example\"; "
                                           "number=2; total=2\n\n" + body + "--q--\n");
        for (bool describe : {false, true}) {
            SCOPED_TRACE(describe ? "with a description" : "without one");
            linetest::engine_args a = linetest::smtp_client();
            a.describe = describe;
            linetest::run r(msg, a);
            EXPECT_EQ(r.statuses.back(), 201) << r.text();
            EXPECT_EQ(r.text().find("ontent-transfer-encoding"), std::string::npos) << r.text();
            a.eig = eight_always;
            linetest::run eight(msg, a);
            EXPECT_EQ(eight.statuses.back(), 139);
            EXPECT_NE(eight.text().find(body + "--"), std::string::npos) << eight.text();
        }
    }
}

} // namespace
