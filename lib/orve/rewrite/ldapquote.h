/* ldapquote.h - one character made safe inside the filter of an LDAP URL.
 *
 * ldapquote appends the form of one character that survives both the URL decoding and the
 * filter parsing of an LDAP URL lookup, cut at the capacity of the counted string like every
 * append:
 *   ':' ';' '=' '?' ' ' '$' '&' '+' ',' '%'   '%' and two upper-case hex digits (%3A ... %25);
 *   '(' ')' '*' '\'                           "%5C" and the character's two hex digits, so the
 *                                             URL decodes to a filter escape (\28 \29 \2A \5C);
 *   bytes below 32 and from 127 up            '%' and two hex digits;
 *   every other character                     itself.
 * '%' is escaped because an unescaped "%28" in the value would decode into a raw '(' in the
 * filter; control and 8-bit bytes because a URL may not carry them raw. A form is appended
 * whole or not at all, so a cut never leaves half an escape behind.
 */
#ifndef ORVE_REWRITE_LDAPQUOTE_H
#define ORVE_REWRITE_LDAPQUOTE_H

#include <orve/orve_types.h>

#include <cstdint>

namespace orve {

inline constexpr char ldapquote_hex[] = "0123456789ABCDEF";

// Writes the safe form of c into out (at most 5 bytes) and returns its length.
inline int32_t ldapquote_form(unsigned char c, char out[5]) {
    switch (c) {
    case '(': case ')': case '*': case '\\':
        out[0] = '%'; out[1] = '5'; out[2] = 'C';
        out[3] = ldapquote_hex[c >> 4]; out[4] = ldapquote_hex[c & 15];
        return 5;
    case ':': case ';': case '=': case '?': case ' ': case '$': case '&': case '+': case ',':
    case '%':
        break;
    default:
        if (c >= 32 && c < 127) {
            out[0] = static_cast<char>(c);
            return 1;
        }
    }
    out[0] = '%';
    out[1] = ldapquote_hex[c >> 4];
    out[2] = ldapquote_hex[c & 15];
    return 3;
}

} // namespace orve

// Appends the safe form of c to st when all of it fits in the 256 characters of a vstring.
inline void ldapquote(vstring *st, char c) {
    char form[5];
    int32_t n = orve::ldapquote_form(static_cast<unsigned char>(c), form);
    int32_t l = st->length < 0 ? 0 : st->length;
    if (l + n > 256) return;
    for (int32_t i = 0; i < n; ++i) st->body[l + i] = form[i];
    st->length = l + n;
}

#endif
