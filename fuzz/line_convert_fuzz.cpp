/* line_convert_fuzz.cpp - libFuzzer target for the line conversion engine.
 *
 * The input is a message. It is converted with the SMTP client's arguments (no description,
 * seven-bit only, no caller header; then once more with the input's header as the caller's),
 * calling da_line_convert until it fails. Findings: a crash, leak or sanitizer report; an
 * output line over 1024 characters; an end other than 139; a byte of 128 or more in a leaf of
 * the output, as the MIME walk reads it back, whose Content-Transfer-Encoding says 7bit, 8bit,
 * binary or quoted-printable (what the engine writes unencoded or encodes itself) or names an
 * encoding the walk does not know (a body the engine must have sent in base64). Parts in
 * another known encoding are copied as they came, and headers keep 8-bit bytes where no
 * encoding carries them (an address itself): neither is looked at.
 */
#include "mime/line_convert.h"
#include "mime/walk.h"
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct source {
    const uint8_t *data;
    size_t size, at;
};

int32_t read_line(void *ctx, bigvstring *out) {
    auto *s = static_cast<source *>(ctx);
    if (s->at >= s->size) return DA_REPLY_EOF;
    size_t n = std::min<size_t>(s->size - s->at, 1024);
    if (const void *nl = memchr(s->data + s->at, '\n', n))
        n = static_cast<size_t>(static_cast<const uint8_t *>(nl) - (s->data + s->at)) + 1;
    memcpy(out->body, s->data + s->at, n);
    out->length = static_cast<int32_t>(n);
    s->at += n;
    return DA_REPLY_OK;
}

// The caller's header is read as a caller does it: a piece of a line longer than one read goes
// on in the next, and the header reader joins the pieces.
rp_replyval read_header_line(void *ctx, bigvstring *out) {
    auto *s = static_cast<source *>(ctx);
    const int32_t r = read_line(ctx, out);
    if (r == DA_REPLY_OK && out->body[out->length - 1] != '\n' && s->at < s->size)
        return HE_RP_LINE_CONTINUES;
    return r;
}

// The output read back by the MIME walk: every leaf labelled none, 7bit, 8bit, binary or
// quoted-printable (what the engine writes unencoded or encodes itself) has 7-bit lines only.
void check_leaves(da_context **c, source *s) {
    da_part kind;
    bool container = false;
    int guard = 0;
    while (da_down(c, s, read_line, &kind) == DA_REPLY_OK && ++guard < 100000) {
        container = true;
        check_leaves(c, s);
        da_up(c, s, read_line);
    }
    // On this road every leaf the engine writes unencoded or encodes carries its label; a
    // leaf read back without one is text the header reader did not take as a header (a line
    // that is no field stops it), which is the header's matter, not the body's.
    const da_level *lv = (*c)->level_bottom;
    const content_encodings e = lv ? lv->encoding : static_cast<content_encodings>(ce_unknown);
    const bool labelled = lv && lv->headers && lv->headers[he_content_transfer_encoding];
    const bool checked = !container && labelled &&
                         (e == ce_none || e == ce_7bit || e == ce_8bit || e == ce_binary ||
                          e == ce_quoted_printable || e == ce_unknown);
    bigvstring line;
    while (da_rtxt(c, &line, s, read_line) == DA_REPLY_OK)
        for (int32_t i = 0; checked && i < line.length; ++i)
            if (static_cast<unsigned char>(line.body[i]) >= 128) abort();
}

// A header line that is no field and no continuation, or that holds control bytes, does not
// read back as it was read: the lines after it can become body text that the engine copied as
// header text. Inputs with such a line in a header (the top one, one after a boundary-like
// line, one inside a message) are not checked for 7-bit bodies.
bool has_broken_header(const uint8_t *data, size_t size) {
    bool in_header = true, message = true; // the top header holds a message
    bool first = true;                     // the next header line starts a block
    size_t at = 0;
    // A field's parser passes over blanks and specials inside its tokens ("m essag@e/rfc822" is
    // a message), so only letters, digits and "/" are compared here.
    auto has = [](std::string_view l, std::string_view w) {
        std::string packed;
        for (char ch : l)
            if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/') packed += ch;
        for (size_t i = 0; i + w.size() <= packed.size(); ++i) {
            size_t k = 0;
            while (k < w.size() && (packed[i + k] | 0x20) == w[k]) ++k;
            if (k == w.size()) return true;
        }
        return false;
    };
    while (at < size) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        const size_t end = nl ? static_cast<size_t>(nl - data) : size;
        std::string_view l(reinterpret_cast<const char *>(data + at), end - at);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty()) {
            // A header that named a message (or a digest, whose parts are messages) is
            // followed by the header of the message inside.
            in_header = in_header && message;
            message = false;
            first = true;
        } else if (l.substr(0, 2) == "--" && !in_header) {
            in_header = true;
            message = false;
            first = true;
        } else if (in_header) {
            if (first && (l[0] == ' ' || l[0] == '\t')) return true; // continues nothing
            for (char ch : l) // control bytes are written as blanks or end lines on reading
                if ((static_cast<unsigned char>(ch) < 32 && ch != '\t') || ch == 127) return true;
            first = false;
            if (l[0] != ' ' && l[0] != '\t') {
                const size_t colon = l.find(':');
                if (colon == std::string_view::npos) return true;
                for (size_t i = 0; i < colon; ++i)
                    if (static_cast<unsigned char>(l[i]) <= ' ' ||
                        static_cast<unsigned char>(l[i]) >= 127)
                        return true;
            }
            if (has(l, "message/") || has(l, "digest")) message = true;
        }
        at = end + 1;
    }
    return false;
}

void check_seven_bit(const std::string &out) {
    source s{reinterpret_cast<const uint8_t *>(out.data()), out.size(), 0};
    da_context *c = nullptr;
    da_init(&c, nullptr, false, 0);
    da_part kind;
    if (da_down(&c, &s, read_line, &kind) == DA_REPLY_OK) {
        check_leaves(&c, &s);
        da_up(&c, &s, read_line);
    }
    da_end(&c);
}

void convert(const uint8_t *data, size_t size, bool caller_header) {
    source s{data, size, 0};
    he_line_buffer *header[HE_HEADER_ENTRIES];
    he_init_header(header);
    if (caller_header)
        he_read_legal_header(header, &s, read_header_line, nullptr);
    da_line_context lc{};
    vstring e;
    e.length = 0;
    da_line_init(&lc, &s, nullptr, read_line, da_null_rewrite_header, nullptr, nullptr,
                 caller_header ? header : nullptr, nullptr, nullptr, 20, 200, 0, 80, seven_only, &e,
                 &e, &e, 0, 0, 0, false, 0, 0, 0, true, 0, 0, 0, nullptr, nullptr, 0);
    bigvstring line;
    std::string out;
    int32_t v = 0;
    for (long guard = 0; guard < 10000000; ++guard) {
        v = da_line_convert(&lc, &s, read_line, da_null_rewrite_header, nullptr, &line);
        if (v == 96) {
            // The caller writes its header and an empty line now.
            he_write_aligned_header(header, 80, 20, 0, nullptr, nullptr, &out,
                                    [](void *c, const bigvstring *l) -> rp_replyval {
                                        static_cast<std::string *>(c)->append(
                                            l->body, static_cast<size_t>(l->length));
                                        return 9;
                                    });
            out += '\n';
            continue;
        }
        if (v != DA_REPLY_OK) break;
        if (line.length > 1024) abort();
        out.append(line.body, static_cast<size_t>(line.length));
        if (line.length == 0 || line.body[line.length - 1] != '\n') out += '\n';
    }
    if (!has_broken_header(data, size)) check_seven_bit(out);
    if (v != DA_REPLY_EOF) abort();
    da_line_end(&lc);
    he_dispose_header(header);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    convert(data, size, false);
    convert(data, size, true);
    return 0;
}
