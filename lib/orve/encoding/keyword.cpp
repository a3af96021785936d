/* keyword.cpp - keyword-table search, current and old argument orders.
 *
 * Functions: vstringsearch_new, bigvstringsearch_new, vstringsearch, bigvstringsearch and the
 * shared orve::keyword_search. Never fails; returns a row index or `other`.
 * A row matches a word of n characters when n equals its length and the texts agree ignoring
 * ASCII case, or, under an abbreviation request, when its minimum m is set and m <= n <= length
 * and the word equals the keyword's first n characters. A binary search compares the word with
 * the row's prefix of n characters when that rule applies to the row, else with the whole row.
 * Traps: ambiguous abbreviations are not reported; the binary probe order decides.
 */
#include "encoding/keyword.h"

#include "core/vstring.h"

namespace orve {
namespace {

struct row_view {
    const char *text;
    int32_t length;
    int32_t minimum;
};

row_view view(const shortvstring &r, int32_t unit) {
    int32_t word = r.length < 0 ? 0 : r.length;
    int32_t length = word % unit;
    if (length > KEYWORD_ROW_BODY) length = KEYWORD_ROW_BODY;
    return {r.body, length, word / unit};
}

int compare_folded(const char *a, int32_t na, const char *b, int32_t nb) {
    const int32_t n = na < nb ? na : nb;
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char x = lower_case(static_cast<unsigned char>(a[i]));
        const unsigned char y = lower_case(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// The length of the row text the word is compared with: n under the abbreviation rule.
int32_t compared_length(const row_view &r, int32_t n, bool abbreviate) {
    if (abbreviate && r.minimum > 0 && r.minimum <= n && n <= r.length) return n;
    return r.length;
}

} // namespace

int keyword_search(const char *word, int32_t n, bool abbreviate, const shortvstring keyw[],
                   int bottom, int top, int other, bool sequential, int32_t unit) {
    if (keyw == nullptr || top < bottom || n < 0) return other;
    const int rows = top - bottom + 1;
    if (sequential) {
        for (int i = 0; i < rows; ++i) {
            const row_view r = view(keyw[i], unit);
            const int32_t len = compared_length(r, n, abbreviate);
            if (len == n && compare_folded(word, n, r.text, len) == 0) return bottom + i;
        }
        return other;
    }
    int lo = 0, hi = rows - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const row_view r = view(keyw[mid], unit);
        const int c = compare_folded(word, n, r.text, compared_length(r, n, abbreviate));
        if (c < 0)
            hi = mid - 1;
        else if (c > 0)
            lo = mid + 1;
        else
            return bottom + mid;
    }
    return other;
}

} // namespace orve

namespace {

// The word of a big form: positions offset .. end of the text, both kept inside the string.
int big_search(const bigvstring *line, int offset, int match_length, const shortvstring keyw[],
               int bottom, int top, int other, int sequential, int32_t unit) {
    if (line == nullptr || match_length < 0) return other;
    int32_t end = match_length % unit;
    if (end > bigvstring::capacity) end = bigvstring::capacity;
    if (offset < 0 || offset > orve::cs_len(line) || end < offset) return other;
    return orve::keyword_search(line->body + offset, end - offset, match_length >= unit, keyw,
                                bottom, top, other, sequential != 0, unit);
}

int small_search(const vstring *line, int match_length, const shortvstring keyw[], int bottom,
                 int top, int other, int sequential) {
    if (line == nullptr || match_length < 0) return other;
    int32_t n = match_length % KEYWORD_UNIT;
    if (n > vstring::capacity) n = vstring::capacity;
    return orve::keyword_search(line->body, n, match_length >= KEYWORD_UNIT, keyw, bottom, top,
                                other, sequential != 0, KEYWORD_UNIT);
}

} // namespace

int vstringsearch_new(const vstring *line, int match_length, const shortvstring keyw[], int bottom,
                      int top, int other, int sequential) {
    return small_search(line, match_length, keyw, bottom, top, other, sequential);
}

int bigvstringsearch_new(const bigvstring *line, int offset, int match_length,
                         const shortvstring keyw[], int bottom, int top, int other,
                         int sequential) {
    return big_search(line, offset, match_length, keyw, bottom, top, other, sequential,
                      KEYWORD_UNIT);
}

int vstringsearch(const vstring *line, int match_length, int bottom, int /*U1*/,
                  const shortvstring keyw[], int top, int other, int sequential) {
    return small_search(line, match_length, keyw, bottom, top, other, sequential);
}

int bigvstringsearch(const bigvstring *line, int offset, int match_length, int bottom, int /*U1*/,
                     const shortvstring keyw[], int top, int other, int sequential) {
    return big_search(line, offset, match_length, keyw, bottom, top, other, sequential,
                      OLD_KEYWORD_UNIT);
}
