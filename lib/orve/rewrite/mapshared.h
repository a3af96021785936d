/* mapshared.h - names shared by the mapping engine and the rewrite rules.
 *
 * Holds: the LDAP quoting of one character for template output and lookup texts
 * (mm_ldap_quote_char); brings in the rewrite rules' template states and formats and the
 * submission context.
 *
 * mm_ldap_quote_char appends the quoted form of one byte: "%" and two upper-case hexadecimal
 * digits for the LDAP URL separators, "%" itself, control bytes and bytes from 127 up; the
 * filter specials "(", ")", "*" and "\" as an escaped backslash ("%5C" and hex) whose "%" is
 * itself quoted in a template's output (`in_target`) but not in the text of a lookup. Quoting
 * "%" keeps "%28" in an address from turning into "(" once the URL is decoded.
 * Traps: the output is cut at the capacity of the destination string, never wrapped.
 */
#ifndef ORVE_REWRITE_MAPSHARED_H
#define ORVE_REWRITE_MAPSHARED_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/context.h"
#include "rewrite/rules.h"

// The template states (`places`) and text formats (`format_types`) are the rewrite rules'
// own; the submission context is the configuration layer's.
// Appends `ch` in LDAP-quoted form to a vstring or a bigvstring.
ORVE_API void mm_ldap_quote_char(unsigned char ch, bool in_target, vstring *out);
ORVE_API void mm_ldap_quote_char(unsigned char ch, bool in_target, bigvstring *out);

#endif
