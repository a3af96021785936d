/* strings.h - X.400 string classes and the reversible text conversions between ASCII,
 * PrintableString (the parenthesis escapes) and the brace form of a TeletexString.
 *
 * Class tables: 256 entries each, indexed by byte. The printable table gives 2 for the plain
 * PrintableString characters (A-Z a-z 0-9, blank and ' + , - . / : = ?), 1 for "(" and ")"
 * (legal in the type but the escape brackets of the conversion) and 0 for everything else;
 * the other tables give 1 for members. String tests are true when every byte is a member (so
 * "(" and ")" pass the printable test); an empty string is true.
 *
 * Functions:
 *   x400_is_printablechar(ch)              the table value itself: 0, 1 or 2.
 *   x400_is_numericchar / alphachar / hexchar / alphanumericchar   booleans.
 *   x400_is_printablestring ... alphanumericstring(vs)             booleans.
 *   x400_is_labelledinteger(vs)             label "(" digits ")": the label of "-", 1-9 and
 *                                           letters (no "0", no blank), both parts may be empty.
 *   x400_streq(a, b)                        same length and bytes, ASCII case ignored.
 *   x400_strrank(a, b)                      -1, 0, 1 by bytes folded to lower case, then by
 *                                           length (the order of key tables and of ranking).
 *   x400_ascii_to_printablestring(dst, src) 1 complete, 0 cut (at 256: an escape is never left
 *                                           half written), -1 a byte of 128 or more was met
 *                                           (dropped; -1 wins over 0). @ % ! " _ ( ) become
 *                                           (a) (p) (b) (q) (u) (l) (r), other bytes below 128
 *                                           that are not plain "(ddd)".
 *   x400_printablestring_to_ascii(dst, src) decodes the escapes (either case); false on a bad
 *                                           escape (dst then a copy of src) or on a source that
 *                                           ends inside one (dst the decoding so far).
 *   x400_teletexstring_to_ascii(dst, src, flags)  the brace form: runs of bytes that are not
 *                                           plain printable as "{" three decimal digits each "}".
 *                                           flags bit 0 replaces dst (else appends), bit 1
 *                                           first compares the PrintableString decoding of dst
 *                                           (one character shorter under bit 0) with src and
 *                                           gives false when they are equal. False also when a
 *                                           byte had to be dropped for room.
 *   x400_ascii_to_teletexstring(dst, src, src_start)  decodes the brace form from the 1-based
 *                                           position src_start; false on a bad group (dst then
 *                                           the raw rest of src) or an unclosed one.
 *
 * Pure functions of their arguments: nothing locked, nothing allocated, nothing NUL-terminated.
 */
#ifndef ORVE_X400_STRINGS_H
#define ORVE_X400_STRINGS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Printable-table values.
constexpr int32_t X400_PLAIN_PRINTABLE = 2;
constexpr int32_t X400_ESCAPE_BRACKET = 1;

// x400_teletexstring_to_ascii flags.
constexpr int32_t X400_TELETEX_REPLACE = 1;
constexpr int32_t X400_TELETEX_COMPARE = 2;

ORVE_API int32_t x400_is_printablechar(unsigned char ch);
ORVE_API bool x400_is_numericchar(unsigned char ch);
ORVE_API bool x400_is_alphachar(unsigned char ch);
ORVE_API bool x400_is_hexchar(unsigned char ch);
ORVE_API bool x400_is_alphanumericchar(unsigned char ch);

ORVE_API bool x400_is_printablestring(const vstring *vs);
ORVE_API bool x400_is_numericstring(const vstring *vs);
ORVE_API bool x400_is_alphastring(const vstring *vs);
ORVE_API bool x400_is_hexstring(const vstring *vs);
ORVE_API bool x400_is_alphanumericstring(const vstring *vs);
ORVE_API bool x400_is_labelledinteger(const vstring *vs);

ORVE_API bool x400_streq(const vstring *a, const vstring *b);
ORVE_API int32_t x400_strrank(const vstring *a, const vstring *b);
// The same over two byte ranges.
ORVE_API int32_t x400_strrank(const char *a, int32_t na, const char *b, int32_t nb);

ORVE_API int32_t x400_ascii_to_printablestring(vstring *dst, const vstring *src);
ORVE_API bool x400_printablestring_to_ascii(vstring *dst, const vstring *src);
ORVE_API bool x400_teletexstring_to_ascii(vstring *dst, const vstring *src, int32_t flags);
ORVE_API bool x400_ascii_to_teletexstring(vstring *dst, const vstring *src, int32_t src_start);

#endif
