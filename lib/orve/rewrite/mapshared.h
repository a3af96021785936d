/* mapshared.h - names shared by the mapping engine and the rewrite rules.
 *
 * Holds: the states of a template scan (`places`), the formats of appended text
 * (`format_types`), the LDAP quoting of one character (mm_ldap_quote_char) and the part of the
 * submission context (`mm_context`) that the mapping engine reads.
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

// Where template text goes, or where the next template character comes from.
enum places : int32_t {
    inmbox = 0,
    inhost = 1,
    inroute = 2,
    inchannel = 3,
    inchannelmatch = 4,
    inerrormessage = 5,
    intag = 6,
    innormal = 7,
    ingeneral = 8,
    inexpression = 9,
    inroutine = 10,
    inmapping = 11,
    insequence = 12,
    inrandom = 13,
    inurl1 = 14,
    inurl2 = 15,
    indomain = 16,
    inaverage = 17,
    inuser = 18,
    inhash = 19,
    incharval = 20,
};

// How appended characters are transformed.
enum format_types : int32_t { asis = 0, forcetoupper = 1, forcetolower = 2, ldapquote = 3 };

// The fields of a submission context that the mapping engine reads. The submission area owns
// the full record; until it lands this is the whole of it.
struct mm_context {
    int32_t mm_context_debug;  // trace level of the submission
    int32_t mm_protocol_delay; // protocol delay set for the submission
};

// Appends `ch` in LDAP-quoted form to a vstring or a bigvstring.
ORVE_API void mm_ldap_quote_char(unsigned char ch, bool in_target, vstring *out);
ORVE_API void mm_ldap_quote_char(unsigned char ch, bool in_target, bigvstring *out);

#endif
