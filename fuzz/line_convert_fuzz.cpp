/* line_convert_fuzz.cpp - libFuzzer target for the line conversion engine.
 *
 * The input is a message. It is converted with the SMTP client's arguments (no description,
 * seven-bit only, no caller header; then once more with the input's header as the caller's),
 * calling da_line_convert until it fails. Findings: a crash, leak or sanitizer report; an
 * output line over 1024 characters; an end other than 139; a byte of 128 or more in the body
 * of a part labelled 7bit, 8bit, binary or quoted-printable, or not labelled (what the engine
 * writes unencoded or encodes itself). Header lines are copied as they came and are not looked
 * at (a header starts after the engine's boundary lines and empty lines and runs to the next
 * empty line), nor are parts that stay in another encoding (copied as they came).
 */
#include "mime/line_convert.h"
#include "syntax/header_read.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

bool looks_like_field(std::string_view l) {
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 76) return false;
    for (size_t i = 0; i < colon; ++i)
        if (l[i] <= ' ' || static_cast<unsigned char>(l[i]) >= 127) return false;
    return true;
}

void convert(const uint8_t *data, size_t size, bool caller_header) {
    source s{data, size, 0};
    he_line_buffer *header[HE_HEADER_ENTRIES];
    he_init_header(header);
    if (caller_header)
        he_read_legal_header(header, &s, [](void *c, bigvstring *l) { return read_line(c, l); },
                             nullptr);
    da_line_context lc{};
    vstring e;
    e.length = 0;
    da_line_init(&lc, &s, nullptr, read_line, da_null_rewrite_header, nullptr, nullptr,
                 caller_header ? header : nullptr, nullptr, nullptr, 20, 200, 0, 80, seven_only,
                 &e, &e, &e, 0, 0, 0, false, 0, 0, 0, true, 0, 0, 0, nullptr, nullptr, 0);
    bigvstring line;
    bool in_header = !caller_header, after_blank = false, checked = true;
    int32_t v = 0;
    for (long guard = 0; guard < 10000000; ++guard) {
        v = da_line_convert(&lc, &s, read_line, da_null_rewrite_header, nullptr, &line);
        if (v == 96) {
            in_header = false;
            after_blank = true;
            continue;
        }
        if (v != DA_REPLY_OK) break;
        if (line.length > 1024) abort();
        std::string_view l(line.body, static_cast<size_t>(line.length));
        if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
        if (l.empty()) {
            in_header = false;
            after_blank = true;
            continue;
        }
        if (l.substr(0, 15) == "--Boundary_(ID_") {
            in_header = l.substr(l.size() - 2) != "--";
            checked = true;
            after_blank = false;
            continue;
        }
        if (after_blank && looks_like_field(l)) {
            in_header = true;
            checked = true;
        }
        after_blank = false;
        if (in_header) {
            if (same_nocase(l.substr(0, 26), "Content-transfer-encoding:")) {
                std::string_view v = l.substr(26);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                checked = same_nocase(v, "7bit") || same_nocase(v, "8bit") ||
                          same_nocase(v, "binary") || same_nocase(v, "quoted-printable");
            }
            continue;
        }
        if (!checked) continue;
        for (char c : l)
            if (static_cast<unsigned char>(c) >= 128) abort();
    }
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
