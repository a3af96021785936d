/* mapshared.cpp - the LDAP quoting of template text (see mapshared.h).
 *
 * Quoted: the URL separators blank $ & + , : ; = ?, the percent sign itself, control bytes and
 * bytes from 127 up, each as "%" and two upper-case hex digits; the filter specials ( ) * and
 * the backslash as "%5C" (a backslash escape in the filter) followed by the character's hex
 * digits, with that hex pair itself preceded by "%" in a template's output.
 */
#include "rewrite/mapshared.h"

#include "core/vstring.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr unsigned char FIRST_CONTROL_FREE = 32;
constexpr unsigned char FIRST_HIGH_BYTE = 127;

bool url_special(unsigned char c) {
    switch (c) {
    case ' ': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '?':
    case '%': return true;
    default: return c < FIRST_CONTROL_FREE || c >= FIRST_HIGH_BYTE;
    }
}

bool filter_special(unsigned char c) { return c == '(' || c == ')' || c == '*' || c == '\\'; }

template <int C> void quote(unsigned char c, bool in_target, orve_counted_string<C> *out) {
    char buf[8];
    int n = 0;
    if (url_special(c) || filter_special(c)) {
        if (filter_special(c)) {
            buf[n++] = '%';
            buf[n++] = '5';
            buf[n++] = 'C';
            if (in_target) buf[n++] = '%';
        } else {
            buf[n++] = '%';
        }
        buf[n++] = HEX_DIGITS[c >> 4];
        buf[n++] = HEX_DIGITS[c & 15];
    } else {
        buf[n++] = static_cast<char>(c);
    }
    orve::cs_append(out, buf, n);
}

} // namespace

void mm_ldap_quote_char(unsigned char ch, bool in_target, vstring *out) { quote(ch, in_target, out); }
void mm_ldap_quote_char(unsigned char ch, bool in_target, bigvstring *out) {
    quote(ch, in_target, out);
}
