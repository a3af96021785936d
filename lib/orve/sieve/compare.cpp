/* compare.cpp - comparison primitives, key patterns and value matching of the Sieve tests, and
 * the flag-list routine (see match.h).
 *
 * Values are a first part and a continuation chain, read in place through a byte cursor;
 * nothing is copied for :is, :value and :contains. :matches keys compile into an element array
 * sized to the key (a key holds up to 1024 bytes, so the 256-element buffer of the wildcard
 * layer would refuse long keys); a key of more wildcards than the matcher tracks
 * (wild_stack_max) fails with "Error building match pattern". :regex keys compile into wide
 * regular expressions with flag 3 (extended, case-blind), whose layer refuses back-references
 * and large nested counts.
 *
 * Traps: the compiled pattern of a key lives in the key node's `index`; every failure exit of
 * this file frees all of them first, because the evaluator frees the key nodes but knows
 * nothing of what `index` points at.
 */
#include "sieve/match.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "expr/runtime.h"
#include "platform/rewide.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes of a value: the first part, then each continuation node.
struct value_cursor {
    const char *p;
    int32_t n;
    const bigvstringl *next;
    value_cursor(const bigvstring *first, const bigvstringl *chain)
        : p(first != nullptr ? first->body : nullptr), n(first != nullptr ? orve::cs_len(first) : 0), next(chain) {}
    bool more() {
        while (n == 0 && next != nullptr) {
            p = next->val.body;
            n = orve::cs_len(&next->val);
            next = next->link;
        }
        return n > 0;
    }
    unsigned char take() {
        --n;
        return static_cast<unsigned char>(*p++);
    }
};

int32_t compare_bytes(const bigvstring *sp, const bigvstringl *ss, const bigvstring &key, bool fold) {
    value_cursor v(sp, ss);
    const auto *k = reinterpret_cast<const unsigned char *>(key.body);
    const int32_t kn = orve::cs_len(&key);
    for (int32_t i = 0; i < kn; ++i) {
        if (!v.more()) return 1; // the key is longer than the value
        unsigned char a = k[i], b = v.take();
        if (fold) {
            a = lower_case(a);
            b = lower_case(b);
        }
        if (a != b) return a < b ? -1 : 1;
    }
    return v.more() ? -1 : 0;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The significant leading digits of a value; false when more than 1024 of them.
bool leading_digits(const bigvstring *first, const bigvstringl *chain, std::string &out) {
    value_cursor v(first, chain);
    // Continuation nodes are read only while every byte so far was a digit, which is what a
    // cursor that stops at the first non-digit does.
    while (v.more()) {
        const unsigned char c = v.take();
        if (!is_digit(c)) break;
        if (c == '0' && out.empty()) continue;
        if (out.size() >= 1024) return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

int32_t compare_numeric(const bigvstring *sp, const bigvstringl *ss, const bigvstring &key) {
    const int32_t kn = orve::cs_len(&key);
    const bool key_number = kn >= 1 && is_digit(static_cast<unsigned char>(key.body[0]));
    const bool value_number = sp != nullptr && orve::cs_len(sp) >= 1 && is_digit(static_cast<unsigned char>(sp->body[0]));
    if (!key_number) return value_number ? 1 : 0;
    if (!value_number) return -1;
    std::string vd, kd;
    if (!leading_digits(sp, ss, vd)) return -1;
    leading_digits(&key, nullptr, kd);
    if (vd.size() < kd.size()) return 1;
    if (vd.size() > kd.size()) return -1;
    const int c = std::memcmp(kd.data(), vd.data(), kd.size());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

int32_t mm_hrel(int32_t m, eval_func_relation_type relation) {
    switch (relation) {
    case relation_le: return m >= 0;
    case relation_lt: return m > 0;
    case relation_gt: return m < 0;
    case relation_ge: return m <= 0;
    case relation_eq: return m == 0;
    case relation_ne: return m != 0;
    }
    return 0;
}

int32_t mm_heq(const bigvstring *sp, const bigvstringl *ss, const bigvstringl *pat, sy_comparators comparator,
               eval_func_relation_type relation) {
    int32_t m;
    if (pat == nullptr) {
        m = ((sp != nullptr && orve::cs_len(sp) > 0) || ss != nullptr) ? -1 : 0;
    } else {
        switch (comparator) {
        case sy_octet_comparator:
        case sy_utf8_comparator: m = compare_bytes(sp, ss, pat->val, false); break;
        case sy_ascii_comparator: m = compare_bytes(sp, ss, pat->val, true); break;
        case sy_numeric_comparator: m = compare_numeric(sp, ss, pat->val); break;
        default: return 0;
        }
    }
    return mm_hrel(m, relation);
}

int32_t mm_hfind(const bigvstring *srcp, const bigvstringl *srcs, const bigvstringl *pat, sy_comparators comparator) {
    if (pat == nullptr || orve::cs_len(&pat->val) == 0) return 1;
    bool fold;
    if (comparator == sy_octet_comparator || comparator == sy_utf8_comparator) fold = false;
    else if (comparator == sy_ascii_comparator) fold = true;
    else return 0;
    // A value that fits the first part is searched in place; a longer one as one text.
    std::string joined;
    const char *text = srcp != nullptr ? srcp->body : "";
    size_t n = srcp != nullptr ? static_cast<size_t>(orve::cs_len(srcp)) : 0;
    if (srcs != nullptr) {
        joined.assign(text, n);
        for (const bigvstringl *c = srcs; c != nullptr; c = c->link)
            joined.append(c->val.body, static_cast<size_t>(orve::cs_len(&c->val)));
        text = joined.data();
        n = joined.size();
    }
    const auto *k = reinterpret_cast<const unsigned char *>(pat->val.body);
    const size_t kn = static_cast<size_t>(orve::cs_len(&pat->val));
    if (kn > n) return 0;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    if (!fold) {
        for (size_t at = 0; at + kn <= n; ++at) {
            const void *hit = std::memchr(t + at, k[0], n - kn - at + 1);
            if (hit == nullptr) return 0;
            at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - t);
            if (std::memcmp(t + at, k, kn) == 0) return static_cast<int32_t>(at + 1);
        }
        return 0;
    }
    const unsigned char k0 = lower_case(k[0]);
    for (size_t at = 0; at + kn <= n; ++at) {
        if (lower_case(t[at]) != k0) continue;
        size_t j = 1;
        while (j < kn && lower_case(t[at + j]) == lower_case(k[j])) ++j;
        if (j == kn) return static_cast<int32_t>(at + 1);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Key patterns.

namespace {

// A compiled :matches key: its elements, as many as the key can need.
struct wild_key {
    int32_t length = 0;
    std::vector<match_wild_element> body;
};

// The quote word of :matches keys: "\" quotes, "?" is a one-character wildcard.
constexpr int32_t matches_quote = '\\' | wild_opt_question;
static_assert(matches_quote == 348, "the quote word of :matches keys");

bool variables_required(const LOC_mm_eval_function *st) {
    const mm_eval_context *c = st->context;
    if (c == nullptr || c->econtext == nullptr || c->econtext->cache == nullptr) return false;
    return (c->econtext->cache->required & (1u << mm_handle_variables)) != 0;
}

// The texts of a successful match replace the run's match values, numbered from 1.
void store_captures(LOC_mm_eval_function *st, const vstringl *saved) {
    mm_expression_eval *e = st->context->econtext;
    dispose_bigvstringl_list(&e->wildarray);
    bigvstringl **tail = &e->wildarray;
    int32_t number = 0;
    for (const vstringl *s = saved; s != nullptr; s = s->link) {
        bigvstringl *node = orve::new_clear_bigvstringl();
        orve::cs_set(&node->val, s->val.body, orve::cs_len(&s->val));
        node->generation = ++number;
        *tail = node;
        tail = &node->link;
    }
}

void strip_blanks(bigvstring &s) {
    int32_t w = 0;
    const int32_t n = orve::cs_len(&s);
    for (int32_t r = 0; r < n; ++r)
        if (s.body[r] != ' ' && s.body[r] != '\t') s.body[w++] = s.body[r];
    s.length = w;
}

// Counted text to wide characters: UTF-8 sequences under i;utf-8, one per byte otherwise.
int32_t to_wide(const char *p, int32_t n, bool utf8, uint16_t *out, int32_t room) {
    int32_t k = 0;
    for (int32_t at = 0; at < n && k < room;) {
        if (utf8) {
            at += UtfToUniChar(p + at, n - at, &out[k++]);
        } else {
            out[k++] = static_cast<unsigned char>(p[at++]);
        }
    }
    return k;
}

void regex_reason(LOC_mm_eval_function *st, const char *prefix, int code, const re_wpattern *re) {
    char text[MM_REGEX_MESSAGE_MAX + 1];
    re_error(code, re, text, sizeof text);
    orve::cs_sets(st->freason, prefix);
    orve::cs_append(st->freason, text, static_cast<int32_t>(std::strlen(text)));
}

} // namespace

int32_t mm_eval_build_pattern(LOC_mm_eval_function *st) {
    if (st->collapse)
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) strip_blanks(k->val);
    if (st->match == match_matches) {
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) k->index = nullptr;
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) {
            auto *w = new (std::nothrow) wild_key;
            bool ok = w != nullptr;
            if (ok) {
                k->index = w;
                const int32_t n = orve::cs_len(&k->val);
                try {
                    w->body.resize(static_cast<size_t>(n) + 1);
                } catch (const std::bad_alloc &) {
                    ok = false;
                }
                ok = ok && build_wild_pattern(k->val.body, n, w->body.data(), &w->length,
                                              static_cast<int32_t>(w->body.size()),
                                              st->comparator == sy_ascii_comparator, matches_quote);
                // The matcher tracks at most wild_stack_max wildcards and answers false for a
                // pattern with more, so such a key is refused here instead of never matching.
                int32_t wildcards = 0;
                for (int32_t e = 0; ok && e < w->length; ++e)
                    if (w->body[static_cast<size_t>(e)].ch < 0) ++wildcards;
                ok = ok && wildcards <= wild_stack_max;
            }
            if (!ok) {
                mm_eval_release_pattern(st);
                orve::cs_sets(st->freason, "Error building match pattern");
                return -1;
            }
        }
    } else if (st->match == match_regex) {
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) k->index = nullptr;
        uint16_t wide[MM_WIDE_TEXT_MAX];
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) {
            const int32_t n = orve::cs_len(&k->val);
            if (st->comparator == sy_ascii_comparator)
                for (int32_t i = 0; i < n; ++i)
                    k->val.body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(k->val.body[i])));
            const int32_t wn = to_wide(k->val.body, n, st->comparator == sy_utf8_comparator, wide, MM_WIDE_TEXT_MAX);
            re_wpattern *re = nullptr;
            const int rc = re_wcomp(&re, wide, wn, RE_W_EXTENDED | RE_W_ICASE);
            if (rc != 0) {
                regex_reason(st, "Error compiling regex pattern: ", rc, nullptr);
                mm_eval_release_pattern(st);
                return -1;
            }
            k->index = re;
        }
    }
    return 1;
}

void mm_eval_release_pattern(LOC_mm_eval_function *st) {
    if (st->match == match_matches) {
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) {
            delete static_cast<wild_key *>(k->index);
            k->index = nullptr;
        }
    } else if (st->match == match_regex) {
        for (bigvstringl *k = st->v; k != nullptr; k = k->link) {
            re_free(static_cast<re_wpattern *>(k->index));
            k->index = nullptr;
        }
    }
}

int32_t mm_eval_match_value(const bigvstring *value, const bigvstringl *chain, LOC_mm_eval_function *st) {
    if (st->match == match_count) {
        ++st->count;
        return 0;
    }
    // The whole value as one text, for the match types that need one: the first part itself
    // when there is no continuation, else a joined copy made once.
    std::string joined;
    const char *flat = nullptr;
    int32_t flat_n = 0;
    std::vector<uint16_t> wide;
    auto flatten = [&] {
        if (flat != nullptr) return;
        if (chain == nullptr) {
            flat = value->body;
            flat_n = orve::cs_len(value);
            return;
        }
        joined.assign(value->body, static_cast<size_t>(orve::cs_len(value)));
        for (const bigvstringl *c = chain; c != nullptr; c = c->link)
            joined.append(c->val.body, static_cast<size_t>(orve::cs_len(&c->val)));
        flat = joined.data();
        flat_n = static_cast<int32_t>(joined.size());
    };
    for (bigvstringl *k = st->v; k != nullptr; k = k->link) {
        switch (st->match) {
        case match_is:
        case match_value:
            if (mm_heq(value, chain, k, st->comparator, st->relation) > 0) return 1;
            break;
        case match_contains:
            if (mm_hfind(value, chain, k, st->comparator) > 0) return 1;
            break;
        case match_matches: {
            const auto *w = static_cast<const wild_key *>(k->index);
            if (w == nullptr) break;
            flatten();
            const bool save = variables_required(st);
            vstringl *saved = nullptr;
            const bool hit = w->length == 0 ? flat_n == 0
                                            : pattern_match_wild(w->body.data(), 1, w->length, flat, flat_n, flat,
                                                                 0, save, save ? &saved : nullptr);
            if (hit && save) store_captures(st, saved);
            dispose_vstringl_list(&saved);
            if (hit) return 1;
            break;
        }
        case match_regex: {
            const auto *re = static_cast<const re_wpattern *>(k->index);
            if (re == nullptr) break;
            if (wide.empty()) {
                flatten();
                wide.resize(MM_WIDE_TEXT_MAX);
                const int32_t n = flat_n > 1024 ? 1024 : flat_n;
                wide.resize(static_cast<size_t>(
                    to_wide(flat, n, st->comparator == sy_utf8_comparator, wide.data(), MM_WIDE_TEXT_MAX)));
                if (wide.empty()) wide.reserve(1);
            }
            const int rc = re_wexec(re, wide.data(), static_cast<int32_t>(wide.size()), 0, 0, 0, 0);
            if (rc == 0) return 1;
            if (rc != RE_W_NOMATCH) {
                regex_reason(st, "Error executing regex pattern: ", rc, re);
                mm_eval_release_pattern(st);
                return -1;
            }
            break;
        }
        default: break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Flag lists.

namespace {

void trim_trailing(vstring *s) {
    while (s->length > 0 && (s->body[s->length - 1] == ' ' || s->body[s->length - 1] == '\t')) --s->length;
}

bool flag_compare(const vstring &word, const char *flag, int32_t flen, LOC_mm_eval_function *st) {
    switch (st->match) {
    case match_is:
    case match_value: {
        bigvstring value{};
        orve::cs_set(&value, flag, flen);
        bigvstringl key{};
        orve::cs_set(&key.val, word.body, orve::cs_len(&word));
        return mm_heq(&value, nullptr, &key, st->comparator, st->relation) > 0;
    }
    case match_contains: {
        if (word.length == 0) return true;
        for (int32_t at = 0; at + word.length <= flen; ++at) {
            int32_t j = 0;
            while (j < word.length &&
                   lower_case(static_cast<unsigned char>(flag[at + j])) ==
                       lower_case(static_cast<unsigned char>(word.body[j])))
                ++j;
            if (j == word.length) return true;
        }
        return false;
    }
    case match_matches: {
        vstring target{};
        orve::cs_set(&target, flag, flen);
        const bool save = variables_required(st);
        vstringl *saved = nullptr;
        const bool hit = match_wild(&word, &target, true, save, matches_quote, save ? &saved : nullptr);
        if (hit && save && saved != nullptr) store_captures(st, saved);
        dispose_vstringl_list(&saved);
        return hit;
    }
    default: return false;
    }
}

// Applies one word to the flag text; true when it matched a flag.
bool apply_flag_word(const vstring &word, vstring *flags, int32_t op, LOC_mm_eval_function *st, bool &stop) {
    bool present = op <= 0;
    bool matched = false;
    int32_t at = 0;
    while (at < flags->length && flags->body[at] == ' ') ++at;
    while (word.length <= flags->length - at) {
        if (at >= flags->length) break;
        int32_t end = at;
        while (end < flags->length && flags->body[end] != ' ') ++end;
        if (flag_compare(word, flags->body + at, end - at, st)) {
            matched = true;
            if (op == 0) {
                stop = true;
                return true;
            }
            if (op > 0) {
                present = true;
                break;
            }
            if (end >= flags->length) {
                flags->length = at;
                trim_trailing(flags);
                break;
            }
            const int32_t cut = end + 1 - at; // the flag and the blank after it
            std::memmove(flags->body + at, flags->body + at + cut, static_cast<size_t>(flags->length - at - cut));
            flags->length -= cut;
            continue;
        }
        at = end;
        while (at < flags->length && flags->body[at] == ' ') ++at;
    }
    if (op > 0 && !present) {
        if (flags->length + word.length + 1 > MM_FLAG_TEXT_MAX) mm_eval_function_error(st, "Flag result is too long");
        if (flags->length > 0) flags->body[flags->length++] = ' ';
        std::memcpy(flags->body + flags->length, word.body, static_cast<size_t>(word.length));
        flags->length += word.length;
    }
    return matched;
}

} // namespace

int32_t mm_eval_process_flags(bigvstringl *u, vstring *flags, int32_t op, bool list, LOC_mm_eval_function *st) {
    int32_t result = 0;
    if (flags->length < 0) flags->length = 0;
    vstring word{};
    bool stop = false;
    auto apply = [&] {
        if (word.length == 0) return;
        if (apply_flag_word(word, flags, op, st, stop)) result = 1;
        word.length = 0;
    };
    for (bigvstringl *n = u; n != nullptr; n = n->link) {
        const int32_t len = orve::cs_len(&n->val);
        const bool closes = list || n->link == nullptr;
        for (int32_t i = 0; i <= len; ++i) {
            if (i == len && !closes) break;
            const unsigned char c = i == len ? ' ' : static_cast<unsigned char>(n->val.body[i]);
            if (c == ' ') {
                apply();
                if (stop) return 1;
                continue;
            }
            if (op != 0 && (c < 32 || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' || c == '{'))
                mm_eval_function_error(st, "Illegal character in flag argument");
            if (c == '\\') {
                if (op != 0 && word.length > 0) mm_eval_function_error(st, "Illegal character in flag argument");
                continue;
            }
            if (word.length >= MM_FLAG_WORD_MAX) mm_eval_function_error(st, "Flag name is too long");
            word.body[word.length++] = static_cast<char>(c);
        }
    }
    return result;
}
