/* keyword.h - searching keyword tables: a word against rows of 48-byte short counted strings.
 *
 * A row's length word carries the keyword's length in bits 0..8 and its minimum abbreviation
 * (the fewest leading characters that still select it, 0 = whole word only) from bit 9 up;
 * the old big form reads 11-bit fields instead (length bits 0..10, minimum from bit 11).
 * `match_length` carries the word's end in its low 9 (11) bits and, from 512 (2048) up, the
 * request to accept abbreviations.
 *
 * Functions: vstringsearch_new, bigvstringsearch_new (current argument order), vstringsearch,
 * bigvstringsearch (old order; U1 unused). Result: bottom + the number of the matching row, or
 * `other` when none matches. sequential = 0 asks for a binary search over rows sorted in the
 * case-folded unsigned byte order (shorter prefix first); otherwise rows are scanned in order.
 *
 * Limits: the word is cut to its string's capacity and a row's length to its 42 body bytes,
 * so nothing is read outside either; a big-form offset outside the text, or a word end before
 * it, gives `other`. Pure: no state, no allocation, any number of threads.
 *
 * keyword_row(text, minimum) builds a row at compile time; keyword_table_sorted() checks a
 * table meant for binary search (used in static_asserts).
 */
#ifndef ORVE_ENCODING_KEYWORD_H
#define ORVE_ENCODING_KEYWORD_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

// Bits of a row's length word and of a match length.
constexpr int32_t KEYWORD_LENGTH_BITS = 9;
constexpr int32_t KEYWORD_UNIT = 1 << KEYWORD_LENGTH_BITS; // 512
constexpr int32_t OLD_KEYWORD_LENGTH_BITS = 11;
constexpr int32_t OLD_KEYWORD_UNIT = 1 << OLD_KEYWORD_LENGTH_BITS; // 2048
// Bytes a row's body holds (capacity and the two spare bytes).
constexpr int32_t KEYWORD_ROW_BODY = static_cast<int32_t>(sizeof(shortvstring{}.body));

ORVE_API int vstringsearch_new(const vstring *line, int match_length, const shortvstring keyw[],
                               int bottom, int top, int other, int sequential);
ORVE_API int bigvstringsearch_new(const bigvstring *line, int offset, int match_length,
                                  const shortvstring keyw[], int bottom, int top, int other,
                                  int sequential);
ORVE_API int vstringsearch(const vstring *line, int match_length, int bottom, int U1,
                           const shortvstring keyw[], int top, int other, int sequential);
ORVE_API int bigvstringsearch(const bigvstring *line, int offset, int match_length, int bottom,
                              int U1, const shortvstring keyw[], int top, int other,
                              int sequential);

namespace orve {

// The search on a word given as bytes; `unit` is the row field unit (512 or 2048).
int keyword_search(const char *word, int32_t n, bool abbreviate, const shortvstring keyw[],
                   int bottom, int top, int other, bool sequential, int32_t unit);

template <size_t N> constexpr shortvstring keyword_row(const char (&text)[N], int32_t minimum) {
    shortvstring r{};
    const int32_t n = static_cast<int32_t>(N - 1);
    for (int32_t i = 0; i < n; ++i) r.body[i] = text[i];
    r.length = minimum * KEYWORD_UNIT + n;
    return r;
}

constexpr unsigned char fold_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// -1, 0, 1: the order of two keywords, case folded, shorter prefix first.
constexpr int keyword_order(const char *a, int32_t na, const char *b, int32_t nb) {
    const int32_t n = na < nb ? na : nb;
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char x = fold_ascii(static_cast<unsigned char>(a[i]));
        const unsigned char y = fold_ascii(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

template <size_t N> constexpr bool keyword_table_sorted(const shortvstring (&t)[N]) {
    for (size_t i = 1; i < N; ++i) {
        const int32_t a = t[i - 1].length % KEYWORD_UNIT, b = t[i].length % KEYWORD_UNIT;
        if (a == 0 || keyword_order(t[i - 1].body, a, t[i].body, b) >= 0) return false;
    }
    return true;
}

} // namespace orve

#endif
