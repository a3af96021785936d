/* compare.cpp - comparisons of string and list values and wildcard matching over value chains.
 *
 * Functions: seq, leq, lis, srank, lrank, sfind, lfind, swild, lwild (orve::expr) and
 * sy_swild_match. Strings are given as (chain, length), lists as a chain of one node per
 * element. Comparator 2 folds ASCII letters on both sides; 1 compares bytes.
 *
 * Results: positions and indexes are 1-based, 0 for none; seq/srank give -2 for a chain
 * shorter than its recorded length; swild/lwild give -1 for a pattern over 1024 characters or
 * one that does not compile (more than 256 elements).
 *
 * Wildcards use the core compiler with "/" as the quote character and "?" as a one-character
 * wildcard, and the core matcher, so they share its work bound (failed states remembered, a
 * step limit where back-references are involved). sy_swild_match gathers the chained target
 * into one buffer for it; element kinds the chain matcher does not handle (address terms,
 * shortest class runs, up-to-literal) never match.
 */
#include "expr/rtvalues.h"

#include "core/compare.h"
#include "core/wild.h"

#include <algorithm>
#include <memory>

namespace orve::expr {

namespace {

// Quote "/" with "?" as a wildcard.
constexpr int32_t swild_quote = '/' | wild_opt_question;

void fold(std::string &s) {
    for (char &c : s) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
}

std::string node_text(const bigvstringl *n) {
    return std::string(n->val.body, static_cast<size_t>(cs_len(&n->val)));
}

// 1-based position of t in s at or after `from` (1-based), 0 when absent.
int32_t find_in(const std::string &s, const std::string &t, size_t from = 1) {
    if (t.empty()) return static_cast<int32_t>(from);
    if (s.size() < t.size()) return 0;
    size_t k = s.find(t, from - 1);
    return k == std::string::npos ? 0 : static_cast<int32_t>(k + 1);
}

// Compiles a pattern text; false when it does not compile.
bool compile_pattern(const std::string &p, bool fold_case, match_wild_pattern &pat) {
    pat.length = 0;
    return build_wild_pattern(p.data(), static_cast<int32_t>(p.size()), pat.body, &pat.length,
                              wild_pattern_max, fold_case, swild_quote);
}

bool match_text(const match_wild_pattern &pat, const std::string &t) {
    return pattern_match_wild(pat.body, 1, pat.length, t.data(), static_cast<int32_t>(t.size()),
                              t.data(), 0, false, nullptr);
}

} // namespace

int32_t seq(const bigvstringl *s, const bigvstringl *t, int32_t slen, int32_t tlen, int32_t eq) {
    if (slen != tlen) return !eq;
    std::string a, b;
    if (!chain_text(s, slen, a) || !chain_text(t, tlen, b)) return -2;
    return a == b ? eq : !eq;
}

int32_t leq(const bigvstringl *a, const bigvstringl *b, int32_t eq) {
    for (; a && b; a = a->link, b = b->link) {
        int32_t la = cs_len(&a->val);
        if (la != cs_len(&b->val) || std::memcmp(a->val.body, b->val.body, la) != 0) return !eq;
    }
    return (a == nullptr && b == nullptr) ? eq : !eq;
}

int32_t lis(const bigvstringl *a, const bigvstringl *b) {
    int32_t k = 1;
    for (const bigvstringl *x = a; x; x = x->link, ++k)
        for (const bigvstringl *y = b; y; y = y->link)
            if (cs_len(&x->val) == cs_len(&y->val) &&
                std::memcmp(x->val.body, y->val.body, cs_len(&x->val)) == 0)
                return k;
    return 0;
}

int32_t srank(const bigvstringl *s, const bigvstringl *t, int32_t slen, int32_t tlen) {
    std::string a, b;
    if (!chain_text(s, slen, a) || !chain_text(t, tlen, b)) return -2;
    int c = a.compare(b); // unsigned byte order, then the shorter first
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int32_t lrank(const bigvstringl *a, const bigvstringl *b) {
    for (; a && b; a = a->link, b = b->link) {
        int32_t r = bigvstringrank(&a->val, &b->val, RANK_EXACT);
        if (r != 0) return r;
    }
    if (a == nullptr && b == nullptr) return 0;
    return a == nullptr ? -1 : 1;
}

int32_t sfind(const bigvstringl *s, const bigvstringl *t, int32_t slen, int32_t tlen,
              sy_comparators comparator) {
    if (tlen <= 0) return 1;
    if (slen <= 0) return 0;
    std::string a, b;
    if (!chain_text(s, slen, a) || !chain_text(t, tlen, b)) return -2;
    if (comparator == sy_ascii_comparator) {
        fold(a);
        fold(b);
    }
    return find_in(a, b);
}

int32_t lfind(const bigvstringl *a, const bigvstringl *b, sy_comparators comparator) {
    for (const bigvstringl *y = b; y; y = y->link) {
        std::string pat = node_text(y);
        if (pat.empty()) return 1;
        if (comparator == sy_ascii_comparator) fold(pat);
        int32_t k = 1;
        for (const bigvstringl *x = a; x; x = x->link, ++k) {
            if (cs_len(&x->val) < static_cast<int32_t>(pat.size())) continue;
            std::string el = node_text(x);
            if (comparator == sy_ascii_comparator) fold(el);
            if (find_in(el, pat) != 0) return k;
        }
    }
    return 0;
}

int32_t swild(const bigvstringl *s, const bigvstringl *p, int32_t slen, int32_t plen,
              sy_comparators comparator) {
    if (plen > SY_NODE_TEXT) return -1;
    std::string pt, st;
    if (!chain_text(p, plen, pt) || !chain_text(s, slen, st)) return -2;
    if (pt.empty()) return st.empty() ? 1 : 0;
    bool fold_case = comparator == sy_ascii_comparator;
    auto pat = std::make_unique<match_wild_pattern>();
    if (!compile_pattern(pt, fold_case, *pat)) return -1;
    if (fold_case) fold(st);
    return match_text(*pat, st) ? 1 : 0;
}

int32_t lwild(const bigvstringl *a, const bigvstringl *b, sy_comparators comparator) {
    bool fold_case = comparator == sy_ascii_comparator;
    auto pat = std::make_unique<match_wild_pattern>();
    for (const bigvstringl *y = b; y; y = y->link) {
        std::string pt = node_text(y);
        int32_t k = 1;
        if (pt.empty()) {
            for (const bigvstringl *x = a; x; x = x->link, ++k)
                if (cs_len(&x->val) == 0) return k;
            continue;
        }
        if (!compile_pattern(pt, fold_case, *pat)) return -1;
        for (const bigvstringl *x = a; x; x = x->link, ++k) {
            std::string el = node_text(x);
            if (fold_case) fold(el);
            if (match_text(*pat, el)) return k;
        }
    }
    return 0;
}

} // namespace orve::expr

bool sy_swild_match(int32_t l1, int32_t u1, const match_wild_element *pattern, int32_t first,
                    int32_t last, bigvstringl *target, int32_t length, bool save_wild,
                    bigvstringl **wild_array) {
    if (pattern == nullptr || first < l1 || last > u1) return false;
    // Link the nodes backwards and gather the text.
    std::string text;
    bigvstringl *prev = nullptr;
    for (bigvstringl *n = target; n; n = n->link) {
        n->prev = prev;
        prev = n;
    }
    if (length < 0) length = 0;
    if (!orve::expr::chain_text(target, length, text)) return false;
    // Shift the pattern so that element `first` is element 1 of the core matcher's array.
    const match_wild_element *base = pattern + (first - l1);
    int32_t count = last - first + 1;
    for (int32_t k = 0; k < count; ++k) {
        int32_t ch = base[k].ch;
        bool handled = ch >= 0 || ch == wild_any_char || ch == wild_any_string ||
                       ch == wild_class_char || ch == wild_class_run ||
                       ch == wild_any_string_short || ch == wild_absorbed_string;
        if (!handled) return false;
    }
    vstringl *saved = nullptr;
    bool ok = pattern_match_wild(base, 1, count, text.data(), length, text.data(), 0, save_wild,
                                 save_wild ? &saved : nullptr);
    if (ok && save_wild && wild_array != nullptr) {
        bigvstringl **tail = wild_array;
        while (*tail) tail = &(*tail)->link;
        for (vstringl *s = saved; s; s = s->link) {
            bigvstringl *node = orve::new_clear_bigvstringl();
            orve::cs_set(&node->val, s->val.body, orve::cs_len(&s->val));
            *tail = node;
            tail = &node->link;
        }
    }
    dispose_vstringl_list(&saved);
    return ok;
}
