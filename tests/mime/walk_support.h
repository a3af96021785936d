// Test-side helpers of the MIME walk: line and raw sources over a string, and a tree printer
// that walks a message and prints per part its depth and type/subtype and per leaf the MD5 of
// its contents as our decoder decodes them, byte for byte, the form in which
// tests/peers/mime_tree.py prints Python's tree.
#ifndef ORVE_TESTS_MIME_WALK_SUPPORT_H
#define ORVE_TESTS_MIME_WALK_SUPPORT_H

#include "encoding/encdec.h"
#include "mime/walk.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace walktest {

// Lines of a text, one per call (mode 0), or raw blocks of `block` bytes (modes 1 and 2).
struct source {
    std::string data;
    size_t at = 0;
    size_t block = 1024;
    int32_t fail_status = DA_REPLY_EOF;
    explicit source(std::string d, size_t b = 1024) : data(std::move(d)), block(b) {}

    static int32_t line(void *ctx, bigvstring *out) {
        auto *s = static_cast<source *>(ctx);
        if (s->at >= s->data.size()) return s->fail_status;
        size_t end = s->data.find('\n', s->at);
        end = end == std::string::npos ? s->data.size() : end + 1;
        size_t n = std::min<size_t>(end - s->at, 1024);
        memcpy(out->body, s->data.data() + s->at, n);
        out->length = static_cast<int32_t>(n);
        s->at += n;
        return DA_REPLY_OK;
    }
    static int32_t raw(void *ctx, bigvstring *out) {
        auto *s = static_cast<source *>(ctx);
        if (s->at >= s->data.size()) return s->fail_status;
        const size_t n = std::min({s->block, s->data.size() - s->at, size_t(1024)});
        memcpy(out->body, s->data.data() + s->at, n);
        out->length = static_cast<int32_t>(n);
        s->at += n;
        return DA_REPLY_OK;
    }
};

inline std::string md5_hex(const std::string &data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02x", d[i]);
        hex += buf;
    }
    return hex;
}

struct decoded {
    std::string out;
    static void put(void *ctx, bigvstring *line, bool eol) {
        auto *d = static_cast<decoded *>(ctx);
        d->out.append(line->body, static_cast<size_t>(line->length));
        if (eol) d->out += '\n';
    }
};

// Decodes the part's lines (each with its LF) with our decoder, line ends kept.
inline std::string decode_lines(const std::vector<std::string> &lines, content_encodings enc) {
    if (enc <= 2 || enc == 23 || enc == 4) {
        std::string s;
        for (const auto &l : lines) s += l;
        return s;
    }
    encdec_type r;
    vstring none;
    none.length = 0;
    // Quoted-printable hands its hard line breaks over as line ends; the other encodings
    // decode to bytes, line ends among them.
    encdec_init(&r, false, enc, enc == ce_quoted_printable ? encdec_term_LF : encdec_term_NONE,
                1024, &none);
    decoded d;
    for (size_t i = 0; i < lines.size(); ++i) {
        bigvstring b;
        b.length = static_cast<int32_t>(std::min<size_t>(lines[i].size(), 1024));
        memcpy(b.body, lines[i].data(), static_cast<size_t>(b.length));
        decode_bigvstring(&b, i + 1 == lines.size(), &d, decoded::put, &r);
    }
    if (lines.empty()) {
        bigvstring b;
        b.length = 0;
        decode_bigvstring(&b, true, &d, decoded::put, &r);
    }
    return d.out;
}

inline std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct walk_options {
    bool raw = false;
    int32_t do_security = 0;
    da_message_handling message = da_message_keep;
    da_multipart_handling multipart = da_multipart_keep;
    size_t block = 1024;
};

inline std::string type_of(const da_level *l) {
    if (l->ctype.length == 0) return "text/plain";
    std::string t(l->ctype.body, static_cast<size_t>(l->ctype.length));
    std::string s(l->csubtype.body, static_cast<size_t>(l->csubtype.length));
    return lower(t + "/" + s);
}

inline void walk_part(da_context **c, source &src, int depth, std::vector<std::string> &out,
                      da_read_line_routine rl) {
    da_level *l = (*c)->level_bottom;
    out.push_back(std::to_string(depth) + " " + type_of(l));
    da_part kind;
    bool container = false;
    int32_t st;
    while ((st = da_down(c, &src, rl, &kind)) == DA_REPLY_OK) {
        container = true;
        walk_part(c, src, depth + 1, out, rl);
        da_up(c, &src, rl);
    }
    if (!container && (st == DA_REPLY_NO_LEVEL || l->structure == da_multipart_monolithic)) {
        const content_encodings enc = (*c)->level_bottom->encoding;
        std::vector<std::string> lines;
        bigvstring line;
        while (da_rtxt(c, &line, &src, rl) == DA_REPLY_OK)
            lines.emplace_back(line.body, static_cast<size_t>(line.length));
        // Unencoded contents keep their line ends, but for the last one where it was the
        // delimiter's.
        std::string data = decode_lines(lines, enc);
        const bool unencoded = enc == ce_none || enc == ce_7bit || enc == ce_8bit || enc == ce_binary;
        if (unencoded && (*c)->delimiter_line_end && !data.empty() && data.back() == '\n')
            data.pop_back();
        out.push_back(md5_hex(data));
    }
}

// The tree as the printer shows it: "depth type/subtype" per part, the MD5 after each leaf.
inline std::vector<std::string> our_tree(const std::string &message, const walk_options &o = {}) {
    source src(message, o.block);
    da_context *c = nullptr;
    da_init(&c, nullptr, false, 0);
    if (o.raw) da_binary_input(&c);
    c->do_security = o.do_security;
    c->message_handling = o.message;
    c->multipart_handling = o.multipart;
    const da_read_line_routine rl = o.raw ? source::raw : source::line;
    std::vector<std::string> out;
    da_part kind;
    if (da_down(&c, &src, rl, &kind) == DA_REPLY_OK) {
        walk_part(&c, src, 0, out, rl);
        da_up(&c, &src, rl);
    }
    da_end(&c);
    return out;
}

} // namespace walktest

#endif
