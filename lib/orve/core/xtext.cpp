/* xtext.cpp - xtext decoding and encoding; one UTF-8 sequence.
 *
 * Both xtext directions build their output in a local buffer of the destination's capacity and
 * store it at the end, so the destination may be the source. The escape sets of the encoder
 * are constexpr tables over codes 0..126, one per mode.
 */
#include "core/xtext.h"

#include "core/compare.h"
#include "core/vstring.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

enum class xstate { normal, quote_start, quote_middle };

bool printable(unsigned char c) {
    return c >= 32 && c <= 126;
}

// An escaped byte the decoder keeps: printable ASCII, and with keep_8bit the bytes 128..255.
bool kept(unsigned char c, bool keep_8bit) { return printable(c) || (keep_8bit && c >= 128); }

template <int C>
bool decode(orve_counted_string<C> *dst, const orve_counted_string<C> *src, bool keep_8bit = false) {
    char out[C];
    int32_t len = 0;
    bool ok = true;
    int32_t high = 0;
    xstate state = xstate::normal;
    const int32_t n = orve::cs_len(src);
    auto put = [&](unsigned char c) {
        if (len < C) out[len++] = static_cast<char>(c);
    };
    for (int32_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(src->body[i]);
        switch (state) {
        case xstate::normal:
            if (c == '+')
                state = xstate::quote_start;
            else if (printable(c))
                put(c);
            break;
        case xstate::quote_start:
            high = convertci(c);
            if (high < 0) {
                high = 0;
                ok = false;
            }
            state = xstate::quote_middle;
            break;
        case xstate::quote_middle: {
            int32_t low = convertci(c);
            if (low < 0) {
                low = 0;
                ok = false;
            }
            unsigned char b = static_cast<unsigned char>(high * 16 + low);
            if (kept(b, keep_8bit)) put(b);
            state = xstate::normal;
            break;
        }
        }
    }
    if (state != xstate::normal) ok = false;
    orve::cs_set(dst, out, len);
    return ok;
}

using escape_set = std::array<bool, 127>;

// Controls 0..31 (optionally keeping TAB), optionally the blank, and the listed characters.
constexpr escape_set make_set(bool keep_tab, bool blank, std::string_view specials) {
    escape_set s{};
    for (int c = 0; c < 32; ++c) s[c] = !(keep_tab && c == '\t');
    s[' '] = blank;
    for (char c : specials) s[static_cast<unsigned char>(c)] = true;
    return s;
}

constexpr escape_set mode0 = make_set(false, true, "\"\\+<>(){}[]='");
constexpr escape_set mode1 = make_set(true, false, "\"\\+<>()'");
constexpr escape_set mode_default = make_set(false, true, "\\+(");
constexpr escape_set mode4 = make_set(true, false, "");
constexpr escape_set mode5 = make_set(true, false, "\"\\+<>()[]'%@!,.:;");

const escape_set &escapes_for(int32_t mode) {
    switch (mode) {
    case 0:
        return mode0;
    case 1:
        return mode1;
    case 4:
        return mode4;
    case 5:
        return mode5;
    default:
        return mode_default; // 2, 3 and every other value
    }
}

} // namespace

bool decode_xtext(vstring *dst, const vstring *src) {
    return decode(dst, src);
}

bool decode_xtext_8bit(vstring *dst, const vstring *src) {
    return decode(dst, src, true);
}

bool bigdecode_xtext(bigvstring *dst, const bigvstring *src) {
    return decode(dst, src);
}

bool encode_xtext(vstring *dst, const vstring *src, int32_t limit, int32_t severity) {
    constexpr int64_t cap = vstring::capacity;
    int64_t lim = limit < 0 ? -static_cast<int64_t>(limit) : limit;
    if (lim > cap) lim = cap;

    int32_t mode = severity;
    int32_t i = 0;
    const int32_t n = orve::cs_len(src);
    if ((mode == 1 || mode == 2) && prfix2("rfc822;", 7, src, 1)) {
        if (mode == 1)
            i = 7; // the address type is dropped
        else
            mode = 3; // kept, and blanks after the "@" may stay as they are
    }
    const escape_set *escapes = &escapes_for(mode);

    char out[cap];
    int32_t len = 0;
    bool escaped = false, quoted = false, seen_at = false;
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(src->body[i]);
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            if (c == '@') {
                seen_at = true;
            } else if (mode == 3 && seen_at && (c == ' ' || c == '\t')) {
                mode = 4;
                escapes = &escapes_for(mode);
            }
        }
        if (c < 127 && !(*escapes)[c]) {
            if (len < lim) out[len++] = static_cast<char>(c);
        } else if (len + 3 <= lim) {
            out[len++] = '+';
            out[len++] = convertic(c / 16);
            out[len++] = convertic(c % 16);
        }
    }
    orve::cs_set(dst, out, len);
    return true;
}

int32_t util_getutf8(const unsigned char *instradr, int32_t instrlength, int32_t *pos) {
    // A position outside 1..instrlength reads nothing.
    if (*pos > instrlength || *pos < 1 || instradr == nullptr) return UTF8_END;
    const unsigned char b = instradr[*pos - 1];
    ++*pos;
    if (b < 0x80) return b;
    if (b < 0xC0) return UTF8_STRAY_CONTINUATION;
    if (b < 0xC2 || b > 0xF4) return UTF8_BAD_LEAD;
    const int32_t more = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    // The range of the first continuation byte excludes over-long forms, surrogates and
    // values above U+10FFFF (RFC 3629's table).
    unsigned char low = 0x80, high = 0xBF;
    if (b == 0xE0) low = 0xA0;
    else if (b == 0xED) high = 0x9F;
    else if (b == 0xF0) low = 0x90;
    else if (b == 0xF4) high = 0x8F;
    const int32_t at = *pos; // just after the lead
    if (static_cast<int64_t>(at) + more > static_cast<int64_t>(instrlength) + 1) {
        // Cut off by the end: report bad bytes before the end as such.
        for (int32_t k = 0; at + k <= instrlength; ++k) {
            const unsigned char c = instradr[at + k - 1];
            if ((c & 0xC0) != 0x80 || (k == 0 && (c < low || c > high)))
                return UTF8_STRAY_CONTINUATION;
        }
        return UTF8_TRUNCATED;
    }
    int32_t value = b & (0x3F >> more);
    for (int32_t k = 0; k < more; ++k) {
        const unsigned char c = instradr[at + k - 1];
        if ((c & 0xC0) != 0x80 || (k == 0 && (c < low || c > high)))
            return UTF8_STRAY_CONTINUATION;
        value = (value << 6) | (c & 0x3F);
    }
    *pos = at + more;
    return value;
}
