/* compare.cpp - equality, ranking, edit distance and position tests on counted strings.
 *
 * Every operand is first reduced to a (pointer, count) view that lies inside its body: offsets
 * below 0 count as 0 and length words above the capacity count as the capacity. The helpers
 * below then work on plain byte runs, so each exported name is a short wrapper.
 * Folding goes through ascii_convert_to_lowercase; orderings compare unsigned bytes.
 */
#include "core/compare.h"

#include "core/vstring.h"

#include <cstdint>
#include <cstring>

namespace {

inline unsigned char fold(char c) {
    return ascii_convert_to_lowercase[static_cast<unsigned char>(c)];
}

// A run of bytes inside a body; n may be 0 or less (then p is not read).
struct run {
    const char *p;
    int64_t n;
};

// The tail of s after `offset`: positions offset+1..length. A negative length word stays
// negative (tails of the same non-positive length compare equal), but no view reaches outside
// the body.
template <int C> run tail_of(const orve_counted_string<C> *s, int32_t offset) {
    int64_t len = s->length > C ? C : s->length;
    int64_t off = offset < 0 ? 0 : offset;
    int64_t n = len - off;
    return {n > 0 ? s->body + off : s->body, n};
}

template <int C> run whole(const orve_counted_string<C> *s) {
    return {s->body, orve::cs_len(s)};
}

// The start of the first 8-byte block of p and q (from the front, within n) that differs, or
// the start of the last short block: equal bytes fold alike, so the byte loops after it begin
// there. Texts compared here are mostly equal over long stretches (one domain, a shared prefix).
int64_t equal_words(const char *p, const char *q, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, q + i, 8);
        if (x != y) break;
    }
    return i;
}

bool equal_fold(const char *p, const char *q, int64_t n) {
    for (int64_t i = equal_words(p, q, n); i < n; ++i)
        if (p[i] != q[i] && fold(p[i]) != fold(q[i])) return false;
    return true;
}

// Same length and equal ignoring case; equal non-positive lengths are equal.
bool runs_equal_fold(run a, run b) {
    if (a.n != b.n) return false;
    if (a.n <= 0) return true;
    return equal_fold(a.p, b.p, a.n);
}

// A NUL-terminated text against a counted run: exactly n characters before its NUL.
bool equal_cstr(run a, const char *s, bool ignore_case) {
    if (s == nullptr) return a.n <= 0;
    int64_t n = a.n < 0 ? 0 : a.n;
    for (int64_t i = 0; i < n; ++i) {
        if (s[i] == '\0') return false;
        if (ignore_case ? fold(a.p[i]) != fold(s[i]) : a.p[i] != s[i]) return false;
    }
    return s[n] == '\0';
}

int32_t sign_of_lengths(int64_t n1, int64_t n2) {
    return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

enum class cmp { exact, fold, none };

// First to last over the common length, then the shorter first.
int32_t rank_forward(run a, run b, cmp how) {
    int64_t n1 = a.n < 0 ? 0 : a.n, n2 = b.n < 0 ? 0 : b.n;
    if (how == cmp::exact) {
        // Byte values, unsigned, as the loop below compares them.
        const int64_t k = n1 < n2 ? n1 : n2;
        const int r = k > 0 ? std::memcmp(a.p, b.p, static_cast<size_t>(k)) : 0;
        if (r != 0)
            return r < 0 ? -1 : 1;
    } else if (how != cmp::none) {
        int64_t k = n1 < n2 ? n1 : n2;
        for (int64_t i = equal_words(a.p, b.p, k); i < k; ++i) {
            if (a.p[i] == b.p[i]) continue;
            unsigned char c1, c2;
            if (how == cmp::fold) {
                c1 = fold(a.p[i]);
                c2 = fold(b.p[i]);
            } else {
                c1 = static_cast<unsigned char>(a.p[i]);
                c2 = static_cast<unsigned char>(b.p[i]);
            }
            if (c1 != c2) return c1 < c2 ? -1 : 1;
        }
    }
    return sign_of_lengths(n1, n2);
}

// Last to first over the last min(n1, n2) characters, then the shorter first. With
// `exact_after_at`, case is ignored until a character of `a` that folds to "@" has been
// compared and counts from then on (domain case-blind, local part exact).
int32_t rank_backward(run a, run b, bool ignore_case, bool exact_after_at) {
    int64_t n1 = a.n < 0 ? 0 : a.n, n2 = b.n < 0 ? 0 : b.n;
    int64_t k = n1 < n2 ? n1 : n2;
    bool blind = ignore_case;
    for (int64_t i = 1; i <= k; ++i) {
        char x = a.p[n1 - i], y = b.p[n2 - i];
        unsigned char c1 = blind ? fold(x) : static_cast<unsigned char>(x);
        unsigned char c2 = blind ? fold(y) : static_cast<unsigned char>(y);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (exact_after_at && fold(x) == '@') blind = false;
    }
    return sign_of_lengths(n1, n2);
}

// The text of a segment, kept inside its node's body.
run segment_text(const segstring *s) {
    if (s == nullptr || s->link == nullptr || s->length <= 0) return {nullptr, 0};
    constexpr int64_t cap = vstring::capacity;
    int64_t base = s->base < 0 ? 0 : s->base;
    if (base >= cap) return {nullptr, 0};
    int64_t n = s->length;
    if (n > cap - base) n = cap - base;
    return {s->link->val.body + base, n};
}

// The part of an address that vaddressequal compares: with a source route ("@a,@b:") and
// `skip_route`, what follows the first ":" outside a domain literal and not escaped.
run compared_address(const vstring *v, bool skip_route) {
    run r = whole(v);
    if (!skip_route || r.n < 3 || r.p[0] != '@') return r;
    bool literal = false, escaped = false;
    for (int64_t i = 1; i < r.n; ++i) {
        char c = r.p[i];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '[') {
            literal = true;
        } else if (c == ']') {
            literal = false;
        } else if (c == ':' && !literal) {
            return {r.p + i + 1, r.n - i - 1};
        }
    }
    return r;
}

// Chains of list nodes; iterative so that long chains cannot exhaust the stack.
template <class Node> bool nil_equal(const Node *n, bool recurse) {
    for (; n != nullptr; n = recurse ? n->link : nullptr)
        if (n->val.length > 0) return false;
    return true;
}

template <class Node> bool chains_equal(const Node *a, const Node *b, bool recurse) {
    for (;;) {
        if (a == b) return true;
        if (a == nullptr) return nil_equal(b, recurse);
        if (b == nullptr) return nil_equal(a, recurse);
        if (!runs_equal_fold(tail_of(&a->val, 0), tail_of(&b->val, 0))) return false;
        if (!recurse) return true;
        a = a->link;
        b = b->link;
    }
}

// Edit distance, insert/delete 1, replace 2, over two rows of `Cell` (the largest value, 160,
// fits 8-bit cells).
template <class Cell> int32_t edit_distance(run b, run a) {
    int64_t al = a.n < STRDIST_MAX_CHARS ? a.n : STRDIST_MAX_CHARS;
    int64_t bl = b.n < STRDIST_MAX_CHARS ? b.n : STRDIST_MAX_CHARS;
    if (al < 0) al = 0;
    if (bl < 0) bl = 0;
    Cell rows[2][STRDIST_MAX_CHARS + 1];
    Cell *prev = rows[0], *cur = rows[1];
    for (int64_t j = 0; j <= bl; ++j) prev[j] = static_cast<Cell>(j);
    for (int64_t i = 1; i <= al; ++i) {
        cur[0] = static_cast<Cell>(i);
        unsigned char ca = fold(a.p[i - 1]);
        for (int64_t j = 1; j <= bl; ++j) {
            int v = cur[j - 1] + 1;
            int up = prev[j] + 1;
            int diag = prev[j - 1] + (ca == fold(b.p[j - 1]) ? 0 : 2);
            if (up < v) v = up;
            if (diag < v) v = diag;
            cur[j] = static_cast<Cell>(v);
        }
        Cell *t = prev;
        prev = cur;
        cur = t;
    }
    return prev[bl];
}

bool prefix_at(const char *cmd, int32_t len, run buf, int32_t start) {
    if (start < 1) return false;
    int64_t remain = buf.n - start + 1;
    if (remain < len) return false;
    if (len <= 0) return true;
    if (cmd == nullptr) return false;
    return equal_fold(cmd, buf.p + (start - 1), len);
}

} // namespace

bool vstringequal(const vstring *vs1, int32_t offset1, const vstring *vs2, int32_t offset2) {
    return runs_equal_fold(tail_of(vs1, offset1), tail_of(vs2, offset2));
}
bool bigvstringequal(const bigvstring *vs1, int32_t offset1, const bigvstring *vs2,
                     int32_t offset2) {
    return runs_equal_fold(tail_of(vs1, offset1), tail_of(vs2, offset2));
}
bool vstringbigequal(const vstring *vs1, int32_t offset1, const bigvstring *vs2, int32_t offset2) {
    return runs_equal_fold(tail_of(vs1, offset1), tail_of(vs2, offset2));
}

bool streq(const vstring *adr, const shortvstring *name) {
    return runs_equal_fold(tail_of(adr, 0), tail_of(name, 0));
}
bool streqs(const vstring *adr, const char *name) {
    return equal_cstr(whole(adr), name, true);
}
bool vstreqs(const vstring *vstr, const char *str) {
    return equal_cstr(whole(vstr), str, false);
}
bool bigstreqs(const bigvstring *adr, const char *name) {
    return equal_cstr(whole(adr), name, true);
}
bool bigstreq(const bigvstring *adr, int32_t offset, const shortvstring *name) {
    return runs_equal_fold(tail_of(adr, offset), tail_of(name, 0));
}

bool streqopt(const vstring *adr, const optionvstring *name) {
    int64_t key = adr->length;
    if (key < 0) key = -key;
    int32_t n = name->length;
    if (key != n || n > optionvstring::capacity) return false;
    return equal_fold(adr->body, name->body, n);
}

bool vstringlptrequal(const vstringl *vs1, const vstringl *vs2, bool recurse) {
    return chains_equal(vs1, vs2, recurse);
}
bool bigvstringlptrequal(const bigvstringl *vs1, const bigvstringl *vs2, bool recurse) {
    return chains_equal(vs1, vs2, recurse);
}
bool vaddresslptrequal(const vstringl *vs1, const vstringl *vs2) {
    if (vs1 == vs2) return true;
    if (vs1 == nullptr) return vs2->val.length <= 0;
    if (vs2 == nullptr) return vs1->val.length <= 0;
    return vaddressequal(&vs1->val, &vs2->val, 0);
}

bool vaddressequal(const vstring *vs1, const vstring *vs2, int32_t flags) {
    bool skip = (flags & VADDRESS_SKIP_ROUTE) != 0;
    run a = compared_address(vs1, skip), b = compared_address(vs2, skip);
    if (a.n != b.n) return false;
    // Domain first, from the end, case-blind, down to the last "@" of the first operand.
    int64_t local = a.n;
    for (int64_t i = a.n - 1; i >= 0; --i) {
        if (fold(a.p[i]) != fold(b.p[i])) return false;
        if (a.p[i] == '@') {
            local = i;
            break;
        }
    }
    static constexpr char postmaster[] = "postmaster";
    if (local == 10 && equal_fold(a.p, postmaster, 10) && equal_fold(b.p, postmaster, 10))
        return true;
    return std::memcmp(a.p, b.p, static_cast<size_t>(local)) == 0;
}

int32_t vstringrank(const vstring *vs1, const vstring *vs2) {
    return rank_forward(whole(vs1), whole(vs2), cmp::fold);
}
int32_t strrank(const vstring *adr, const char *name_body, int32_t name_length) {
    run name{name_body, name_body == nullptr || name_length < 0 ? 0 : name_length};
    return rank_forward(whole(adr), name, cmp::fold);
}
int32_t bigstrrank(const bigvstring *adr, int32_t offset, const vstring *name) {
    return rank_forward(tail_of(adr, offset), whole(name), cmp::fold);
}
int32_t bigvstringrank(const bigvstring *vs1, const bigvstring *vs2, int32_t comparator) {
    int32_t how = comparator & 7;
    int32_t r = rank_forward(whole(vs1), whole(vs2),
                             how == RANK_EXACT  ? cmp::exact
                             : how == RANK_FOLD ? cmp::fold
                                                : cmp::none);
    return (comparator & RANK_REVERSE) ? -r : r;
}

int32_t segstringrank(const segstring *ss1, const segstring *ss2, int32_t direction) {
    run a = segment_text(ss1), b = segment_text(ss2);
    switch (direction) {
    case 2:
        return rank_forward(a, b, cmp::exact);
    case 1:
        return rank_forward(a, b, cmp::fold);
    case -1:
        return rank_backward(a, b, true, false);
    case -2:
        return rank_backward(a, b, false, false);
    case -3:
        return rank_backward(a, b, true, true);
    default:
        return rank_forward(a, b, cmp::none);
    }
}

int32_t strdist(const vstring *b, const vstring *a) {
    return edit_distance<uint8_t>(whole(b), whole(a));
}
int32_t bigstrdist(const bigvstring *b, const vstring *a) {
    return edit_distance<uint16_t>(whole(b), whole(a));
}

bool prfix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t start) {
    return prefix_at(cmd, len, whole(cmdbuf), start);
}
bool bigprfix2(const char *cmd, int32_t len, const bigvstring *cmdbuf, int32_t start) {
    return prefix_at(cmd, len, whole(cmdbuf), start);
}
bool sufix2(const char *cmd, int32_t len, const vstring *cmdbuf, int32_t finish) {
    run buf = whole(cmdbuf);
    if (finish < 1 || len > finish || finish > buf.n) return false;
    if (len < 1) return true;
    if (cmd == nullptr) return false;
    return equal_fold(cmd, buf.p + (finish - len), len);
}
