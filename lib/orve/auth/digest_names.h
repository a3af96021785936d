/* digest_names.h - names of the digest algorithms and the lookup from a name to its code.
 *
 * md_hash_name(alg): the lower-case name of a code ("md2" ... "tiger"), or "" for any other.
 * md_cl_get_hash(name): the code of a NUL-terminated name. A name starting with "." is the
 *   algorithm text itself (upper-cased); any other name is the label of a command-line value,
 *   fetched through the routine registered with md_set_command_line_routine (no routine: the
 *   value is absent). Blanks are compressed; then "MD2", "MD4", "MD5" exactly, or an
 *   abbreviation of "SHA1" (1+ characters), "HAVAL" (1+), "MD128" (4+), "MD160" (4+) or
 *   "TIGER" (1+); the long names "RIPEMD128" and "RIPEMD160" that md_hash_name gives are
 *   accepted too, so that a written option file reads back. Anything else gives mdnone.
 * check_unique(probe, minlength, text): the abbreviation test.
 */
#ifndef ORVE_AUTH_DIGEST_NAMES_H
#define ORVE_AUTH_DIGEST_NAMES_H

#include <orve/digest.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Longest algorithm text compared by its short names.
constexpr int32_t MD_NAME_MAX = 5;

// Fetches the value of a command-line label: the reply value (RP_OK when found) and the text.
using md_command_line_routine = int32_t (*)(const vstring *label, vstring *value);
ORVE_API void md_set_command_line_routine(md_command_line_routine routine);
ORVE_API bool md_command_line_routine_registered();

ORVE_API bool check_unique(const char *probe, int32_t minlength, const vstring *text);

#endif
