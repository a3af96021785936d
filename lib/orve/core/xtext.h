/* xtext.h - the xtext codec of DSN parameters (ORCPT, ENVID) and one-sequence UTF-8 decoding.
 *
 * xtext (RFC 3461): printable ASCII where a character is itself or "+" and two hexadecimal
 * digits of its code. Encoders write upper-case digits; decoders accept either case.
 *
 * decode_xtext / bigdecode_xtext: false when the input was not well formed (a "+" not followed
 * by two hexadecimal digits; a bad digit counts as 0). Decoded bytes outside 32..126 are
 * dropped, and so are raw input bytes outside 32..126. The output is stored in every case, cut
 * at the destination's capacity. `dst` may be `src`.
 * decode_xtext_8bit: as decode_xtext, except that an escaped byte of 128..255 is kept, so that
 * an 8-bit address (an ORCPT's "caf+C3+A9") is not made into another one; controls, DEL and
 * raw bytes outside 32..126 are still dropped.
 *
 * encode_xtext: always true. The output holds at most |limit| characters (never more than 256);
 * a character, or a "+HH" escape, that does not fit is skipped and the walk goes on. `severity`
 * is the mode choosing which characters below 127 are escaped (127..255 always are):
 *   0  controls, blank, " \ + < > ( ) { } [ ] = '      (every printable ASCII round-trips)
 *   1  controls but TAB, " \ + < > ( ) '; a leading "rfc822;" (any case) is left out
 *   2  controls, blank, \ + (; a leading "rfc822;" is kept and switches to mode 3
 *   3  as 2; outside quotes, a blank or TAB after an "@" switches to mode 4 for the rest
 *   4  controls but TAB
 *   5  controls but TAB, " \ + < > ( ) [ ] ' % @ ! , . : ;
 *   any other value: as 2 without the prefix rule.
 * The quote state: after a backslash the next character is not examined; a double quote
 * toggles quoted. `dst` may be `src`.
 *
 * util_getutf8: decodes the RFC 3629 sequence at 1-based *pos of a buffer of `instrlength`
 * bytes and advances *pos. Results: the code point, or -1 (*pos past the end, or below 1:
 * nothing read), -2 (a stray continuation byte 0x80..0xBF, or a lead whose sequence is
 * malformed: a following byte that is not 10xxxxxx, an over-long form, a surrogate or a value
 * above U+10FFFF; *pos is left just after the lead), -3 (the leads 0xC0, 0xC1 and 0xF5..0xFF),
 * -4 (a well-begun sequence cut off by the end of the buffer; *pos just after the lead).
 * So 0xC3 "<" is never one character: the "<" is read again on its own.
 *
 * orve::valid_utf8: true when every byte of the text belongs to a well-formed sequence.
 *
 * orve::xtext_form: the xtext of a text with only what xtext requires escaped: every byte
 * outside "!".."~", and every "+" and "=" ("caf+C3+A9", "/C+3DUS/"). Unlimited; a text that
 * holds none of them is its own xtext (an RFC 6533 utf-8-addr-xtext such as "caf\x{E9}").
 */
#ifndef ORVE_CORE_XTEXT_H
#define ORVE_CORE_XTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <string>
#include <string_view>

ORVE_API bool decode_xtext(vstring *dst, const vstring *src);
ORVE_API bool decode_xtext_8bit(vstring *dst, const vstring *src);
ORVE_API bool bigdecode_xtext(bigvstring *dst, const bigvstring *src);
ORVE_API bool encode_xtext(vstring *dst, const vstring *src, int32_t limit, int32_t severity);

// util_getutf8 results below 0.
constexpr int32_t UTF8_END = -1;
constexpr int32_t UTF8_STRAY_CONTINUATION = -2;
constexpr int32_t UTF8_BAD_LEAD = -3;
constexpr int32_t UTF8_TRUNCATED = -4;

ORVE_API int32_t util_getutf8(const unsigned char *instradr, int32_t instrlength, int32_t *pos);
inline int32_t util_getutf8(const char *instradr, int32_t instrlength, int32_t *pos) {
    return util_getutf8(reinterpret_cast<const unsigned char *>(instradr), instrlength, pos);
}

namespace orve {
inline bool valid_utf8(std::string_view s) {
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t pos = 1; pos <= n;)
        if (util_getutf8(s.data(), n, &pos) < 0) return false;
    return true;
}

inline std::string xtext_form(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= '!' && c <= '~' && c != '+' && c != '=') {
            out += ch;
            continue;
        }
        out += '+';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
} // namespace orve

#endif
