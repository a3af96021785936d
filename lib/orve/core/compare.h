/* compare.h - equality, ranking, edit distance and position tests on counted strings.
 *
 * Case-blind comparisons compare the ascii_convert_to_lowercase images of two bytes; orderings
 * compare unsigned byte values (folded where case is ignored). All functions are pure, never
 * allocate and stop at the first difference.
 *
 * Results: booleans; ranks -1 (first operand sorts first), 0 (equal), 1 (second sorts first);
 * distances are non-negative.
 *
 * Tails: "the tail of s after k" is positions k+1..length. Offsets below 0 count as 0, and
 * length words above the capacity count as the capacity, so no comparison reads outside a body.
 * Equality compares tail lengths first; two tails of the same length 0 or less are equal.
 *
 * NUL-terminated operands (streqs, vstreqs, bigstreqs): the text must have exactly the counted
 * string's length before its NUL; a null pointer counts as the empty text.
 *
 * Traps:
 *  - streqopt takes the absolute value of the key's length word (negated keys match too).
 *  - vaddressequal: domain case-blind, local part exact, except "postmaster" in any case.
 *  - the list-node forms walk chains iteratively; with `recurse`, a nil chain equals a chain of
 *    empty nodes.
 *  - strdist/bigstrdist use only the first 80 characters of each operand; a replacement costs 2.
 */
#ifndef ORVE_CORE_COMPARE_H
#define ORVE_CORE_COMPARE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

// Equality of tails, ignoring case.
ORVE_API bool vstringequal(const vstring *vs1, int32_t offset1, const vstring *vs2,
                           int32_t offset2);
ORVE_API bool bigvstringequal(const bigvstring *vs1, int32_t offset1, const bigvstring *vs2,
                              int32_t offset2);
ORVE_API bool vstringbigequal(const vstring *vs1, int32_t offset1, const bigvstring *vs2,
                              int32_t offset2);

// Whole-string equality against short names, NUL-terminated texts and option names.
ORVE_API bool streq(const vstring *adr, const shortvstring *name);
ORVE_API bool streqs(const vstring *adr, const char *name);
ORVE_API bool vstreqs(const vstring *vstr, const char *str); // byte for byte
ORVE_API bool streqopt(const vstring *adr, const optionvstring *name);
ORVE_API bool bigstreq(const bigvstring *adr, int32_t offset, const shortvstring *name);
ORVE_API bool bigstreqs(const bigvstring *adr, const char *name);

// Equality of list nodes and, with `recurse`, of the chains behind them.
ORVE_API bool vstringlptrequal(const vstringl *vs1, const vstringl *vs2, bool recurse);
ORVE_API bool bigvstringlptrequal(const bigvstringl *vs1, const bigvstringl *vs2, bool recurse);
ORVE_API bool vaddresslptrequal(const vstringl *vs1, const vstringl *vs2);

// Address equality; `flags` bit 0 skips a leading source route ("@a,@b:") on each operand.
constexpr int32_t VADDRESS_SKIP_ROUTE = 1;
ORVE_API bool vaddressequal(const vstring *vs1, const vstring *vs2, int32_t flags);

// Ranking.
ORVE_API int32_t vstringrank(const vstring *vs1, const vstring *vs2);
ORVE_API int32_t strrank(const vstring *adr, const char *name_body, int32_t name_length);
ORVE_API int32_t bigstrrank(const bigvstring *adr, int32_t offset, const vstring *name);

// bigvstringrank comparator: bits 0-2 select the character comparison, bit 3 reverses.
constexpr int32_t RANK_EXACT = 0;
constexpr int32_t RANK_FOLD = 1;
constexpr int32_t RANK_REVERSE = 8;
ORVE_API int32_t bigvstringrank(const bigvstring *vs1, const bigvstring *vs2, int32_t comparator);

// segstringrank directions: 2 / 1 forward exact / case-blind, -1 / -2 backward case-blind /
// exact, -3 backward case-blind up to and including an "@" of the first segment, exact after it
// (domain case-blind, local part exact); 0 and anything else compare lengths only.
ORVE_API int32_t segstringrank(const segstring *ss1, const segstring *ss2, int32_t direction);

// Edit distance over the first 80 characters of each, case-blind; insert/delete 1, replace 2.
constexpr int32_t STRDIST_MAX_CHARS = 80;
ORVE_API int32_t strdist(const vstring *b, const vstring *a);
ORVE_API int32_t bigstrdist(const bigvstring *b, const vstring *a);

// Does the `len`-character text `cmd` occur (case-blind) at 1-based `start` / end at `finish`?
ORVE_API bool prfix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t start);
ORVE_API bool bigprfix2(const char *cmd, int32_t len, const bigvstring *cmdbuf, int32_t start);
ORVE_API bool sufix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t finish);

#endif
