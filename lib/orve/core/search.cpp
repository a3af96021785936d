/* search.cpp - byte and pattern search over counted strings and long values.
 *
 * The repeat-count forms split the caller's length word into count and plain length, write the
 * plain length back, and scan at most the type's capacity (a plain length above it, which the
 * modulo can leave, is never read past the body). Case-blind comparison folds the pattern once
 * through ascii_convert_to_lowercase and each source byte as it is compared.
 */
#include "core/search.h"

#include "core/longvalue.h"
#include "core/vstring.h"

#include <algorithm>

using namespace orve;

namespace {

// Splits the length word into the repeat count and the plain length, writes the plain length
// back and returns the number of characters that may be scanned.
template <int C> int32_t take_repeat_count(orve_counted_string<C> *vs, int32_t unit, int32_t *n) {
    int32_t raw = vs->length;
    *n = raw / unit;
    vs->length = raw % unit;
    return cs_len(vs);
}

template <int C> int32_t index_of(orve_counted_string<C> *vs, char ch, int32_t unit) {
    int32_t n;
    int32_t len = take_repeat_count(vs, unit, &n);
    int32_t r = 1; // counts only the characters that did not match
    for (int32_t p = 0; p < len; ++p) {
        if (vs->body[p] != ch)
            ++r;
        else if (--n < 0)
            return r;
    }
    return len + 1;
}

template <int C> int32_t quote_index_of(orve_counted_string<C> *vs, char ch, int32_t last) {
    int32_t n;
    int32_t len = take_repeat_count(vs, QUOTEINDEX_REPEAT_UNIT, &n);
    int32_t result = len + 1;
    bool quoted = false, escaped = false;
    for (int32_t i = 1; i <= len; ++i) {
        char c = vs->body[i - 1];
        if (escaped) {
            escaped = false;
        } else if (quoted) {
            if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
        } else if (c == ch) {
            result = i;
            if (n < last && --n < 0) return i;
        } else if (c == '"') {
            quoted = true;
        }
    }
    return n >= last ? result : len + 1;
}

template <int C> int32_t rindex_of(const orve_counted_string<C> *vs, char ch) {
    int32_t len = cs_len(vs);
    for (int32_t p = len; p >= 1; --p)
        if (vs->body[p - 1] == ch) return p;
    return len + 1;
}

unsigned char fold(char c) {
    return lower_case(static_cast<unsigned char>(c));
}

// Folds a pattern of at most 256 characters into `out`; returns its length.
template <int P> int32_t fold_pattern(const orve_counted_string<P> *pat, unsigned char *out) {
    static_assert(P <= 256);
    int32_t n = cs_len(pat);
    for (int32_t i = 0; i < n; ++i) out[i] = fold(pat->body[i]);
    return n;
}

template <int P>
int32_t find_folded(const vstring *src, const orve_counted_string<P> *pat, int32_t srcstart) {
    int32_t slen = cs_len(src);
    int32_t plen = cs_len(pat);
    if (slen == 0) return plen == 0 ? 1 : 0;
    if (plen == 0) {
        if (srcstart < 1) return 1;
        return srcstart <= slen ? srcstart : slen + 1;
    }
    if (srcstart < 1) srcstart = 1;
    unsigned char folded[256];
    fold_pattern(pat, folded);
    for (int32_t s = srcstart; s <= slen - plen + 1; ++s) {
        const char *p = src->body + (s - 1);
        int32_t j = 0;
        while (j < plen && fold(p[j]) == folded[j]) ++j;
        if (j == plen) return s;
    }
    return 0;
}

// A read position in a long value; empty parts are skipped.
struct long_value_cursor {
    const char *p = nullptr;
    int32_t left = 0;
    const bigvstringl *next = nullptr;

    long_value_cursor(const bigvstring *text, const bigvstringl *over) : next(over) {
        if (text) {
            p = text->body;
            left = cs_len(text);
        }
        settle();
    }
    void settle() {
        while (left == 0 && next) {
            p = next->val.body;
            left = cs_len(&next->val);
            next = next->link;
        }
    }
    bool at_end() const { return left == 0; }
    char get() const { return *p; }
    void advance() {
        if (left == 0) return;
        ++p;
        --left;
        settle();
    }
    void skip(int64_t k) {
        while (k > 0 && left > 0) {
            int32_t step = static_cast<int32_t>(std::min<int64_t>(k, left));
            p += step;
            left -= step;
            k -= step;
            settle();
        }
    }
};

} // namespace

int32_t vindex(vstring *vs, char ch) {
    return index_of(vs, ch, VINDEX_REPEAT_UNIT);
}
int32_t bigvindex(bigvstring *vs, char ch) {
    return index_of(vs, ch, BIGVINDEX_REPEAT_UNIT);
}
int32_t vquoteindex(vstring *vs, char ch) {
    return quote_index_of(vs, ch, QUOTEINDEX_LAST);
}
int32_t bigvquoteindex(bigvstring *vs, char ch) {
    return quote_index_of(vs, ch, BIGQUOTEINDEX_LAST);
}
int32_t vrindex(const vstring *vs, char ch) {
    return rindex_of(vs, ch);
}
int32_t bigvrindex(const bigvstring *vs, char ch) {
    return rindex_of(vs, ch);
}

int32_t vstringfind(const vstring *src, const vstring *pat, int32_t srcstart) {
    return find_folded(src, pat, srcstart);
}
int32_t util_strfind(const vstring *src, const shortvstring *pat, int32_t srcstart) {
    return find_folded(src, pat, srcstart);
}

int32_t bigvstringfind(const bigvstring *src, const bigvstringl *locp1, const vstring *pat,
                       int32_t srcstart, int32_t srcend) {
    if (srcstart < 1) srcstart = 1;
    int64_t total = 0;
    for_each_part(src, locp1, [&](const char *, int32_t n) { total += n; });
    if (total > srcend) total = srcend;
    int32_t plen = cs_len(pat);
    if (total < srcstart) return plen == 0 ? 1 : 0;
    if (plen == 0) return srcstart;

    unsigned char folded[256];
    fold_pattern(pat, folded);
    long_value_cursor at(src, locp1);
    at.skip(srcstart - 1);
    for (int64_t s = srcstart; s <= total - plen + 1; ++s) {
        long_value_cursor c = at;
        int32_t j = 0;
        while (j < plen && !c.at_end() && fold(c.get()) == folded[j]) {
            ++j;
            c.advance();
        }
        if (j == plen) return static_cast<int32_t>(s);
        at.advance();
    }
    return 0;
}
