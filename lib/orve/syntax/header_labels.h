/* header_labels.h - the header field table: header types, their label texts, rewrite codes and
 * output order, and the lookup from label text to type and back.
 *
 * he_line_types: the known labels numbered from 0 in ascending order of their text (see
 * header_labels.def), then he_xother, he_contentother and he_other for labels outside the
 * table, then the two woven-list indexes he_weave_first and he_weave_last (not types).
 *
 * Tables, indexed by type: he_text_labels (the label with its colon; empty for the three
 * catch-all types), he_invord (the identity, applied to every search result), he_rewrite_flags
 * (one code per type and per woven-list index), he_output_order (a permutation of the types:
 * entry n is the type written in place n of header output).
 *
 * Functions:
 *   he_find_label   type of a label (blanks compressed, ":" appended when absent; a text of 51
 *                   characters or more is not searched); labels outside the table give
 *                   he_xother ("X-..."), he_contentother ("Content-..." longer than 8) or
 *                   he_other. Never fails, never allocates; the text is not changed.
 *   he_get_label    the canonical label of a type, colon included (empty for catch-alls and
 *                   for values outside the types).
 *   he_search       keyword search over a headervstring table (binary or sequential).
 *   he_strrank, he_streq  case-folded ranking and equality against a headervstring entry.
 *   he_catbigvstring      appends a headervstring to a bigvstring, cut at 1024.
 * Traps: text after the colon takes part in the comparison, so a whole header line is not
 * recognised.
 */
#ifndef ORVE_SYNTAX_HEADER_LABELS_H
#define ORVE_SYNTAX_HEADER_LABELS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Capacity of a label entry of the tables.
constexpr int32_t HE_LABEL_CAPACITY = 50;
// A label text (colon included) this long or longer is never searched.
constexpr int32_t HE_LABEL_SEARCH_LIMIT = 51;

struct headervstring {
    int32_t length;
    char body[HE_LABEL_CAPACITY];
};
static_assert(sizeof(headervstring) == 56, "headervstring layout");

enum he_line_types : int32_t {
#define HE_LABEL(e, text, code) e,
#include "syntax/header_labels.def"
#undef HE_LABEL
    he_xother,
    he_contentother,
    he_other,
    he_weave_first,
    he_weave_last,
};

// The three catch-all types, labels outside the table (they follow the known labels).
constexpr bool he_catch_all(int32_t t) { return t >= he_xother && t <= he_other; }

// Counts of the tables: known labels, types, and rewrite entries (types and woven indexes).
constexpr int32_t HE_KNOWN_LABELS = he_xother;
constexpr int32_t HE_TYPE_COUNT = he_other + 1;
constexpr int32_t HE_REWRITE_COUNT = he_weave_last + 1;
static_assert(HE_KNOWN_LABELS == 539 && HE_TYPE_COUNT == 542 && HE_REWRITE_COUNT == 544,
              "header table sizes");

enum he_rewrite_codes : int32_t {
    no_rewriting,
    rewrite_forward,
    rewrite_backward,
    rewrite_datetime,
    rewrite_text,
    rewrite_struct,
    rewrite_mixer,
    rewrite_refs,
    rewrite_received,
    rewrite_forw_env,
    rewrite_back_env,
    rewrite_forw_dsn,
    rewrite_back_dsn,
    rewrite_ct,
    rewrite_cd,
    rewrite_url,
    rewrite_lang,
};

ORVE_API extern const headervstring he_text_labels[HE_TYPE_COUNT];
ORVE_API extern const he_line_types he_invord[HE_TYPE_COUNT];
ORVE_API extern const he_rewrite_codes he_rewrite_flags[HE_REWRITE_COUNT];
ORVE_API extern const he_line_types he_output_order[HE_TYPE_COUNT];

ORVE_API he_line_types he_find_label(const bigvstring *header_line);
ORVE_API he_line_types he_find_label(const vstring *header_line);
ORVE_API void he_get_label(bigvstring *header_line, int32_t he_line);
ORVE_API int32_t he_search(bigvstring *header_line, int32_t start, int32_t match_length, int32_t l1,
                           int32_t u1, const headervstring *he_keywords_, int32_t lower,
                           int32_t top, int32_t other, bool sequential);
ORVE_API int32_t he_strrank(const bigvstring *adr, int32_t start, const headervstring *name);
ORVE_API bool he_streq(const bigvstring *adr, int32_t start, const headervstring *name);
ORVE_API void he_catbigvstring(bigvstring *bst, const headervstring *suffix);

#endif
