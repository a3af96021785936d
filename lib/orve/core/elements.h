/* elements.h - the n-th element of a text split at one delimiter character.
 *
 * A text with delimiter d is a list of elements separated by single d characters: element 0 is
 * the text before the first d, element k the text between the k-th and (k+1)-th d, the last one
 * runs to the end; adjacent delimiters delimit an empty element. From the back, -1 is the last
 * element, -2 the one before, and so on.
 *
 * Functions (all append to a vstring and return a boolean):
 *   catelement          over a vstring. A selector >= 0 carries two numbers: number % 512 is the
 *                       element index k, number / 512 how many further elements to take, so
 *                       elements k .. k + number/512 are appended with the delimiters between
 *                       them (fewer when the text ends). A negative selector is one element
 *                       counted from the back.
 *   catbigelement       over a long value (a bigvstring followed by a chain of bigvstringl
 *                       nodes, read as one text). The whole selector is the index; no runs.
 *   catbigquoteelement  as catbigelement, but a delimiter inside a double-quoted string does not
 *                       count; inside quotes a backslash escapes the next character. Quotes and
 *                       backslashes stay in the element text.
 *
 * Results: false when the selected element does not exist; then nothing is appended. An empty
 * element that exists gives true with nothing appended.
 *
 * Limits: the output takes characters only while below 256 (the rest is dropped, as with
 * catchar). Counting from the back over a long value keeps only the last 256 characters of the
 * element before appending them. Input lengths are read through cs_len (a negative length word
 * counts as 0, one above the capacity as the capacity). Nothing is NUL-terminated.
 *
 * Traps: quote tracking differs by direction. From the back, quotes pair up from the end, and a
 * backslash just before an opening quote makes it count as escaped even outside a quoted
 * string; so unbalanced quotes or a backslash before an opening quote can split a text
 * differently from the front and from the back. The chain must be nil-terminated.
 */
#ifndef ORVE_CORE_ELEMENTS_H
#define ORVE_CORE_ELEMENTS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

// Selector / 512 in catelement: further elements to take after the indexed one.
constexpr int32_t ELEMENT_RUN_UNIT = 512;

ORVE_API bool catelement(vstring *outputstring, int32_t number, char delimiter,
                         const vstring *inputstring);
ORVE_API bool catbigelement(vstring *outputstring_, int32_t number_, char delimiter_,
                            const bigvstring *inputstring, const bigvstringl *inputover);
ORVE_API bool catbigquoteelement(vstring *outputstring_, int32_t number_, char delimiter_,
                                 const bigvstring *inputstring, const bigvstringl *inputover);

#endif
