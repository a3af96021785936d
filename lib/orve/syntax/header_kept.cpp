/* header_kept.cpp - the lines a header field came with (see header_kept.h). */
#include "syntax/header_kept.h"

#include "core/longvalue.h"
#include "syntax/header_labels.h"

#include <cstdint>

namespace {

constexpr size_t LINE_MAX = 998; // characters of an output line before its line end

bool blank(char c) { return c == ' ' || c == '\t'; }

size_t label_size(const he_line_buffer *line) {
    return he_catch_all(line->ltype) ? 0 : static_cast<size_t>(he_text_labels[line->ltype].length);
}

size_t text_size(const he_line_buffer *line) {
    size_t n = 0;
    orve::for_each_part(&line->ltext, line->lover, [&](const char *, int32_t k) { n += static_cast<size_t>(k); });
    return n;
}

// Whether the lines can go out as they came: no line past the limit (the first one with the
// label), every continuation line with a character other than blanks, no CR or NUL.
bool sendable(const std::string &lines, size_t label) {
    if (lines.find_first_of(std::string("\r\0", 2)) != std::string::npos) return false;
    size_t at = 0, width = label;
    for (;;) {
        const size_t nl = lines.find('\n', at);
        const size_t end = nl == std::string::npos ? lines.size() : nl;
        if (width + end - at > LINE_MAX) return false;
        if (at > 0) {
            if (end == at || !blank(lines[at])) return false;
            size_t i = at;
            while (i < end && blank(lines[i])) ++i;
            if (i == end) return false;
        }
        if (nl == std::string::npos) return true;
        at = nl + 1;
        width = 0;
    }
}

} // namespace

namespace orve {

void he_keep_lines(he_line_buffer *line, std::string bytes) {
    he_drop_kept(line);
    if (line->ltype < 0 || line->ltype >= HE_TYPE_COUNT) return;
    const size_t label = label_size(line);
    std::string text = long_text(&line->ltext, line->lover);
    const bool plain = he_catch_all(line->ltype) ? bytes == text
                                              : bytes.size() == text.size() + 1 && bytes[0] == ' ' &&
                                                    bytes.compare(1, std::string::npos, text) == 0;
    if (plain && label + bytes.size() <= HE_KEPT_PLAIN_MAX) return;
    if (!sendable(bytes, label)) return;
    line->lkept = new he_kept{std::move(bytes), std::move(text)};
}

const std::string *he_kept_lines(const he_line_buffer *line, const std::string &text) {
    const he_kept *k = line->lkept;
    return k != nullptr && k->text == text ? &k->lines : nullptr;
}

void he_drop_kept(he_line_buffer *line) {
    delete line->lkept;
    line->lkept = nullptr;
}

void he_copy_kept(he_line_buffer *dst, const he_line_buffer *src) {
    he_drop_kept(dst);
    if (src->lkept != nullptr) dst->lkept = new he_kept(*src->lkept);
}

void he_forget_kept(he_header header) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
        for (he_line_buffer *l = header[t]; l != nullptr; l = l->lnext) he_drop_kept(l);
}

void he_kept_begin(he_kept_reader &k, he_line_buffer *line) {
    k.line = line;
    k.bytes.clear();
    k.lead.clear();
    k.copying = k.begun = false;
}

namespace {

void start_copy(he_kept_reader &k, const std::string &trimmed) {
    if (k.line == nullptr || k.copying) return;
    const std::string text = long_text(&k.line->ltext, k.line->lover);
    // Until now the field was the label, the lead and the text (a catch-all text holds its
    // label, colon and one blank in place of the lead once the value has begun).
    if (he_catch_all(k.line->ltype))
        k.bytes = text + (k.begun ? std::string() : k.lead);
    else
        k.bytes = k.lead + text;
    k.bytes += trimmed;
    k.copying = true;
}

} // namespace

void he_kept_value(he_kept_reader &k, char c) {
    if (k.line == nullptr) return;
    if (!k.begun && k.lead != " ") start_copy(k, std::string());
    k.begun = true;
    if (k.copying) k.bytes += c;
}

void he_kept_fold(he_kept_reader &k, char c, const std::string &trimmed) {
    if (k.line == nullptr) return;
    start_copy(k, trimmed);
    k.bytes += '\n';
    k.bytes += c;
}

void he_kept_field_end(he_kept_reader &k, bool trim_trailing) {
    he_line_buffer *line = k.line;
    k.line = nullptr;
    if (line == nullptr) return;
    const bool copying = k.copying;
    k.copying = false;
    std::string bytes;
    if (copying) {
        bytes.swap(k.bytes);
        if (trim_trailing)
            while (!bytes.empty() && blank(bytes.back())) bytes.pop_back();
    } else {
        // One plain line: kept only when it is long (the value's blank stands for the lead).
        if (!k.begun || label_size(line) + 1 + text_size(line) <= HE_KEPT_PLAIN_MAX) {
            he_drop_kept(line);
            return;
        }
        const std::string text = long_text(&line->ltext, line->lover);
        bytes = he_catch_all(line->ltype) ? text : " " + text;
    }
    he_keep_lines(line, std::move(bytes));
}

bool he_kept_line_end(he_kept_reader &k, char c) {
    const bool empty_line = k.eol && !(c == '\n' && k.cr);
    k.eol = true;
    k.cr = c == '\r';
    return empty_line;
}

} // namespace orve
