/* hdrtext.h - small helpers of the completion's header code over long values and header lines:
 * whole texts as std::string, text replacement, presence tests and the 8-bit escape of trace
 * fields. Internal to lib/orve/complete.
 *
 * line_text(line)          the value: ltext followed by every overflow node.
 * set_line_text(line, s)   replaces ltext and the overflow chain by s (1024 characters in
 *                          ltext, the rest in fresh nodes); the old chain is disposed.
 * escape_8bit_hex(s, mark) every byte of 128 or more becomes mark and two upper-case hex
 *                          digits, high half first ("$E9" for 0xE9).
 * xtext_form(s)            the RFC 3461 xtext of s (core/xtext.h).
 * printable_ascii(s)       true when every byte of s lies in 32..126.
 * Nothing here fails; allocation failures take the fatal path of the node allocator.
 */
#ifndef ORVE_COMPLETE_HDRTEXT_H
#define ORVE_COMPLETE_HDRTEXT_H

#include "core/longvalue.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "syntax/header_store.h"

#include <string>

namespace orve::complete {

using orve::long_text;
using orve::store_long;

inline std::string line_text(const he_line_buffer *l) { return long_text(&l->ltext, l->lover); }

inline void set_line_text(he_line_buffer *l, const std::string &s) { store_long(s, &l->ltext, &l->lover); }

using orve::vtext;

// Every byte for which escaped(c) holds as mark and two upper-case hex digits.
template <class Escaped> std::string escape_hex(const std::string &s, char mark, Escaped escaped) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (!escaped(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += mark;
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

inline std::string escape_8bit_hex(const std::string &s, char mark) {
    return escape_hex(s, mark, [](unsigned char c) { return c >= 128; });
}

using orve::xtext_form;

inline bool printable_ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c < 32 || c > 126)
            return false;
    return true;
}

inline bool equal_ci(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

inline std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    return s;
}

} // namespace orve::complete

#endif
