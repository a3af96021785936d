/* config_lines_fuzz.cpp - libFuzzer target for the configuration line parsers.
 *
 * Input layout: byte 0 selects the terminator and the switches of the alias value scanner; the
 * rest is one line. Each run checks:
 *   he_find_label against a linear, case-folded scan of the label table (the binary search
 *     must find exactly what the scan finds, and the catch-all rules must hold);
 *   mm_bigget_string: every value scanned from the line stays within 256 characters, has no
 *     trailing blank, and the position only moves forward to at most one past the line;
 *   mm_status_string_to_value: a success gives class 2, 4 or 5 and parts of at most 999;
 *   mm_parse_host_line: the first word holds no blank and the line is compressed.
 * Any mismatch aborts.
 */
#include "config/aliasfile.h"
#include "config/hostline.h"
#include "core/blanks.h"
#include "core/vstring.h"
#include "syntax/header_labels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

he_line_types reference_label(const std::string &raw) {
    bigvstring in{}, copy{};
    orve::cs_set(&in, raw.data(), static_cast<int32_t>(raw.size()));
    bigcompress_blanks(&in, &copy);
    std::string s(copy.body, static_cast<size_t>(copy.length));
    if (s.find(':') == std::string::npos && s.size() < 1024) s += ':';
    if (s.size() < HE_LABEL_SEARCH_LIMIT) {
        for (int32_t t = 0; t < HE_KNOWN_LABELS; t++) {
            const headervstring &h = he_text_labels[t];
            if (static_cast<size_t>(h.length) != s.size()) continue;
            bool same = true;
            for (size_t i = 0; i < s.size() && same; i++)
                same = fold(static_cast<unsigned char>(s[i])) == fold(static_cast<unsigned char>(h.body[i]));
            if (same) return static_cast<he_line_types>(t);
        }
    }
    auto starts = [&](const char *p) {
        const size_t n = std::strlen(p);
        if (s.size() < n) return false;
        for (size_t i = 0; i < n; i++)
            if (fold(static_cast<unsigned char>(s[i])) != fold(static_cast<unsigned char>(p[i]))) return false;
        return true;
    };
    if (s.size() >= 3 && starts("x-")) return he_xother;
    if (s.size() > 8 && starts("content-")) return he_contentother;
    return he_other;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);

    bigvstring label{};
    orve::cs_set(&label, line.data(), static_cast<int32_t>(line.size()));
    if (he_find_label(&label) != reference_label(line)) std::abort();

    bigvstring work = label;
    int32_t pos = 1;
    const char term = (mode & 1) ? ',' : ':';
    for (int guard = 0; guard < 2048 && pos <= work.length; guard++) {
        const int32_t before = pos;
        vstring s{};
        mm_bigget_string(nullptr, (mode & 2) != 0, &s, term, &work, &pos, (mode & 4) != 0);
        if (s.length < 0 || s.length > vstring::capacity) std::abort();
        if (s.length > 0 && orve::is_white(s.body[s.length - 1])) std::abort();
        if (pos < before || pos > work.length + 1) std::abort();
        if (pos == before) break;
    }

    vstring code{};
    orve::cs_set(&code, line.data(), static_cast<int32_t>(line.size()));
    mm_status_value v{};
    if (mm_status_string_to_value(&v, &code)) {
        if (v.class_ != 2 && v.class_ != 4 && v.class_ != 5) std::abort();
        if (v.subject < 0 || v.subject > 999 || v.detail < 0 || v.detail > 999) std::abort();
    }

    bigvstring host = label;
    vstring left{}, right{};
    mm_parse_host_line(&host, &left, &right, (mode & 8) != 0);
    if (left.length > 0 && std::memchr(left.body, ' ', static_cast<size_t>(left.length))) std::abort();
    if (host.length > 0 && (orve::is_white(host.body[0]) || orve::is_white(host.body[host.length - 1])))
        std::abort();
    return 0;
}
