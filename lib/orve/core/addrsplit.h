/* addrsplit.h - cuts a text holding a list of mail addresses into the single addresses, in
 * place. For local delivery programs reading such lists from users' files; the addresses are
 * only cut apart, not parsed.
 *
 * addr_parse(addrs, addrlist): `addrs` is a writable NUL-terminated text (nil counts as empty).
 * Separators are "," and line ends (LF, CR) outside double quotes and not after a backslash;
 * quotes and backslashes stay in the addresses. A line whose first non-blank character is "#"
 * or "!" is a comment. Leading and trailing blanks and tabs of each address are dropped, and
 * empty addresses too. Separators and trailing blanks are overwritten with NULs, so each address
 * is a NUL-terminated text inside `addrs`.
 * *addrlist receives a new zero-filled array of pointers into `addrs`, one per address in
 * order, with 1 + (number of ",", LF and CR in the text) slots: an empty text gives 0 and an
 * array of one nil entry. The caller frees the array with free(); the texts stay in `addrs`.
 * Returns the number of addresses. An exhausted allocator takes the fatal-error path.
 *
 * Traps: only a line feed starts a new line (after a lone CR a "#" is address text); an
 * unbalanced quote makes the rest of the text one address; an escaped blank at the end of an
 * address is trimmed like any other.
 */
#ifndef ORVE_CORE_ADDRSPLIT_H
#define ORVE_CORE_ADDRSPLIT_H

#include <orve/orve_api.h>

#include <stdint.h>

ORVE_API int32_t addr_parse(char *addrs, char ***addrlist);

#endif
