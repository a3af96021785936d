/* mapshared.cpp - the LDAP quoting of template text (see mapshared.h).
 *
 * Quoted: the URL separators blank $ & + , : ; = ?, the percent sign itself, control bytes and
 * bytes from 127 up, each as "%" and two upper-case hex digits; the filter specials ( ) * and
 * the backslash as "%5C" (a backslash escape in the filter) followed by the character's hex
 * digits, with that hex pair itself preceded by "%" in a template's output.
 */
#include "rewrite/mapshared.h"

#include "core/vstring.h"
#include "rewrite/ldapquote.h"

namespace {

// The form of one character is the rewrite rules' (ldapquote_form); in a template's output the
// hex pair of a filter escape ("%5C" and two digits) is itself preceded by "%".
template <int C> void quote(unsigned char c, bool in_target, orve_counted_string<C> *out) {
    char form[5];
    char buf[6];
    const int32_t n = orve::ldapquote_form(c, form);
    int32_t m = 0;
    for (int32_t i = 0; i < n; i++) {
        if (in_target && n == 5 && i == 3) buf[m++] = '%';
        buf[m++] = form[i];
    }
    orve::cs_append(out, buf, m);
}

} // namespace

void mm_ldap_quote_char(unsigned char ch, bool in_target, vstring *out) { quote(ch, in_target, out); }
void mm_ldap_quote_char(unsigned char ch, bool in_target, bigvstring *out) {
    quote(ch, in_target, out);
}
