/* header_labels.cpp - the header field table and label lookup (see header_labels.h).
 *
 * The tables are built at compile time from header_labels.def (sorted labels with their rewrite
 * codes) and header_order.def (output order). The comparisons fold ASCII letters only.
 */
#include "syntax/header_labels.h"

#include <array>
#include <cstring>
#include <string_view>

#include "core/blanks.h"
#include "core/vstring.h"
#include "platform/casetables.h"

namespace {

// Builds the header field tables at compile time from two .def lists, checks their order and sizes
// with static asserts, and maps label text to a type and back. The exported arrays expand the same
// lists as the constexpr builders, so what the asserts prove of the builders' tables holds for the
// arrays too. A lookup normalises the text into a copy, searches the sorted labels, then falls
// back on prefixes. The search relies on the order that the asserts enforce.
constexpr headervstring entry(std::string_view s) {
    headervstring h{};
    h.length = static_cast<int32_t>(s.size());
    for (size_t i = 0; i < s.size(); i++) h.body[i] = s[i];
    return h;
}

// The list fills only the known labels; the three catch-all entries after them keep length 0 from
// the value initialisation.
constexpr std::array<headervstring, HE_TYPE_COUNT> make_labels() {
    std::array<headervstring, HE_TYPE_COUNT> t{};
    int32_t i = 0;
#define HE_LABEL(e, text, code) t[i++] = entry(text);
#include "syntax/header_labels.def"
#undef HE_LABEL
    return t;
}

constexpr std::array<he_rewrite_codes, HE_REWRITE_COUNT> make_rewrite() {
    std::array<he_rewrite_codes, HE_REWRITE_COUNT> t{};
    int32_t i = 0;
#define HE_LABEL(e, text, code) t[i++] = code;
#include "syntax/header_labels.def"
#undef HE_LABEL
    return t;
}

constexpr std::array<he_line_types, HE_TYPE_COUNT> make_order() {
    std::array<he_line_types, HE_TYPE_COUNT> t{};
    int32_t i = 0;
#define HE_ORDER(e) t[i++] = e;
#include "syntax/header_order.def"
#undef HE_ORDER
    return t;
}

constexpr std::array<he_line_types, HE_TYPE_COUNT> make_invord() {
    std::array<he_line_types, HE_TYPE_COUNT> t{};
    for (int32_t i = 0; i < HE_TYPE_COUNT; i++) t[i] = static_cast<he_line_types>(i);
    return t;
}

// Letters fold down, not up, so '_' (95) ranks before every letter (97 to 122). The sort order of
// header_labels.def depends on this.
constexpr unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// -1, 0, 1 as a ranks before, equal to or after b, letters folded, a prefix first.
constexpr int rank(const char *a, int32_t na, const char *b, int32_t nb) {
    const int32_t n = na < nb ? na : nb;
    for (int32_t i = 0; i < n; i++) {
        // The unsigned casts make bytes above 127 rank after ASCII whether or not plain char is
        // signed.
        const unsigned char x = fold(static_cast<unsigned char>(a[i]));
        const unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

constexpr auto labels = make_labels();
constexpr auto order = make_order();

// Equal neighbours fail as well, so no two known labels differ in letter case alone.
constexpr bool labels_sorted() {
    for (int32_t i = 1; i < HE_KNOWN_LABELS; i++)
        if (rank(labels[i - 1].body, labels[i - 1].length, labels[i].body, labels[i].length) >= 0)
            return false;
    return true;
}
static_assert(labels_sorted(), "the label table must be in ascending folded order");

// With one entry per type, none out of range and none repeated, no type can be missing from header
// output.
constexpr bool order_is_permutation() {
    std::array<bool, HE_TYPE_COUNT> seen{};
    for (he_line_types t : order) {
        if (t < 0 || t >= HE_TYPE_COUNT || seen[t]) return false;
        seen[t] = true;
    }
    return true;
}
static_assert(order_is_permutation(), "the output order must name every type once");

// The longest label allowed is 48 characters, which fits the 50 of an entry and stays below the
// search limit of 51.
constexpr bool labels_fit() {
    for (int32_t i = 0; i < HE_KNOWN_LABELS; i++)
        if (labels[i].length >= HE_LABEL_SEARCH_LIMIT - 2) return false;
    return true;
}
static_assert(labels_fit(), "every known label is shorter than 49 characters");

bool starts_folded(const bigvstring &s, std::string_view prefix) {
    if (s.length < static_cast<int32_t>(prefix.size())) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (fold(static_cast<unsigned char>(s.body[i])) != fold(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

const headervstring he_text_labels[HE_TYPE_COUNT] = {
#define HE_LABEL(e, text, code) entry(text),
#include "syntax/header_labels.def"
#undef HE_LABEL
};

const he_line_types he_invord[HE_TYPE_COUNT] = {
#define HE_LABEL(e, text, code) e,
#include "syntax/header_labels.def"
#undef HE_LABEL
    he_xother, he_contentother, he_other,
};

// The five entries after the list are for the three catch-all types and the two woven-list
// indexes.
const he_rewrite_codes he_rewrite_flags[HE_REWRITE_COUNT] = {
#define HE_LABEL(e, text, code) code,
#include "syntax/header_labels.def"
#undef HE_LABEL
    no_rewriting, no_rewriting, no_rewriting, no_rewriting, no_rewriting,
};

const he_line_types he_output_order[HE_TYPE_COUNT] = {
#define HE_ORDER(e) e,
#include "syntax/header_order.def"
#undef HE_ORDER
};

static_assert(make_rewrite()[he_subject] == rewrite_text && make_invord()[he_other] == he_other);

int32_t he_strrank(const bigvstring *adr, int32_t start, const headervstring *name) {
    const int32_t n = adr->length - start;
    return rank(adr->body + start, n < 0 ? 0 : n, name->body, name->length);
}

// The lengths are compared first, so a start beyond the text gives a negative length and never
// matches.
bool he_streq(const bigvstring *adr, int32_t start, const headervstring *name) {
    return adr->length - start == name->length && he_strrank(adr, start, name) == 0;
}

void he_catbigvstring(bigvstring *bst, const headervstring *suffix) {
    orve::cs_append(bst, suffix->body, suffix->length);
}

// match_length is an end position in the body, not a count from start: start 4 and match_length 10
// compare 6 characters. l1 is the index that the table's first entry stands for. The binary search
// needs ascending entries in lower..top; the sequential one takes any order and returns the first
// match.
int32_t he_search(bigvstring *header_line, int32_t start, int32_t match_length, int32_t l1,
                  int32_t u1, const headervstring *he_keywords_, int32_t lower, int32_t top,
                  int32_t other, bool sequential) {
    (void)u1;
    const int32_t saved = header_line->length;
    // The comparisons take the text's end from its length, so it is cut here for the search and
    // must be restored before returning.
    header_line->length = match_length;
    int32_t found = other;
    if (sequential) {
        for (int32_t i = lower; i <= top; i++) {
            if (he_streq(header_line, start, &he_keywords_[i - l1])) {
                found = i;
                break;
            }
        }
    } else {
        int32_t lo = lower, hi = top, probe = lower;
        bool hit = false;
        while (lo <= hi) {
            // For bounds 0 and 538 the first probe is 269; a text ranking before it leaves 0..268.
            probe = lo + (hi - lo) / 2;
            const int r = he_strrank(header_line, start, &he_keywords_[probe - l1]);
            if (r == 0) {
                hit = true;
                break;
            }
            if (r < 0) {
                hi = probe - 1;
            } else {
                lo = probe + 1;
            }
        }
        // An empty range never enters the loop, and the bounds test then keeps the table from
        // being read outside it.
        if (hit || (lower <= top && he_streq(header_line, start, &he_keywords_[probe - l1])))
            found = probe;
    }
    header_line->length = saved;
    return found;
}

he_line_types he_find_label(const bigvstring *header_line) {
    bigvstring copy;
    bigcompress_blanks(header_line, &copy);
    // The table's labels include their colon, so a bare name needs one to match.
    if (std::memchr(copy.body, ':', static_cast<size_t>(copy.length)) == nullptr)
        orve::cs_catchar(&copy, ':');
    he_line_types t = he_other;
    // A longer text skips the search but can still get a catch-all type by its prefix below.
    if (copy.length < HE_LABEL_SEARCH_LIMIT) {
        const int32_t i = he_search(&copy, 0, copy.length, 0, HE_TYPE_COUNT - 1, he_text_labels, 0,
                                    HE_KNOWN_LABELS - 1, he_other, false);
        t = he_invord[i];
    }
    // Prefixes count only after the search fails, so a known "Content-" label keeps its own type.
    // The appended colon is counted: a bare "X-" has become "X-:", 3 characters, and passes.
    if (t == he_other) {
        if (copy.length >= 3 && starts_folded(copy, "X-")) {
            t = he_xother;
        } else if (copy.length > 8 && starts_folded(copy, "CONTENT-")) {
            t = he_contentother;
        }
    }
    return t;
}

he_line_types he_find_label(const vstring *header_line) {
    bigvstring big;
    orve::cs_set(&big, header_line->body, header_line->length);
    return he_find_label(&big);
}

// The text is emptied first, so a value outside the types, such as a woven-list index, leaves no
// old label behind.
void he_get_label(bigvstring *header_line, int32_t he_line) {
    header_line->length = 0;
    if (he_line < 0 || he_line >= HE_TYPE_COUNT) return;
    he_catbigvstring(header_line, &he_text_labels[he_line]);
}
