/* wild.cpp - compiling wildcard pattern text into elements and matching them.
 *
 * Compiler: one pass over the pattern text, one element per item (never more elements than
 * pattern characters, which the mapping loader relies on when it reserves pool room), then a
 * backward pass that gives each longest-first any-string element its most frequent following
 * literal (req) and that literal's count (reps).
 *
 * Matcher: the backtracking search of the element kinds over a stack of at most 256 entries
 * {ps, ts, l, save} (element, 1-based start, length, save flag), one per wildcard that matched.
 * The order in which each kind tries its lengths fixes which match is found first and hence the
 * saved texts; everything below only prunes states that are known to fail:
 *  - a wildcard state (element, position) whose every continuation failed is remembered with a
 *    stamp. A state's outcome depends on the stack only through back-references; the deepest
 *    earlier wildcard that the rest of the pattern refers to (dep) decides how long a stamp stays
 *    valid: as long as that stack entry has not been set again since the stamp was written.
 *  - any-string and class-run elements that no back-reference involves also keep a span of
 *    failed start positions: when (e, p) failed, every later start whose lengths lead to a subset
 *    of the same next positions fails too (any p' > p for "*"; p' up to the end of p's run for a
 *    class run), and a later state (e, q < p) only needs to try next positions below p.
 *  - the req/reps bound of a -2 element is the same for every start position, so the position
 *    of the reps-th last occurrence is found once per match.
 * With these, "*a*a*a*a*b" against a thousand "a"s takes a few thousand steps instead of
 * billions. Searches whose states depend on back-referenced texts are still exponential in the
 * number of such wildcards; they give up after wild_dependent_step_limit steps.
 *
 * match_wild and bigmatch_wild skip the compiler and the search when nothing is saved and the
 * pattern is plain (no quote character): a glob walk over the pattern text decides whether a
 * match exists, which is all the caller gets then (see plain_match). Otherwise each thread keeps
 * the elements of its last few patterns (compiled_pattern), with their literal ends as text and
 * their plan, and compiles and plans only new ones.
 *
 * Memory: the stack lives in the frame; the stamps (wildcards x positions) use a frame buffer
 * and fall back to the heap for long targets with many wildcards. Saved texts are the only
 * other allocation (vstringl nodes from the lookaside list, on success only).
 */
#include "core/wild.h"

#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using uchar = unsigned char;

inline bool is_digit(uchar c) {
    return c >= '0' && c <= '9';
}

inline int hex_value(uchar c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool cset_has(const uint8_t *cs, uchar c) {
    return ((cs[c >> 3] >> (c & 7)) & 1u) != 0;
}

inline void cset_add(uint8_t *cs, int c) {
    if (c >= 0 && c <= 255) cs[c >> 3] = static_cast<uint8_t>(cs[c >> 3] | (1u << (c & 7)));
}

void cset_range(uint8_t *cs, int lo, int hi) {
    if (hi > 255) hi = 255;
    for (int c = lo < 0 ? 0 : lo; c <= hi; ++c) cset_add(cs, c);
}

/* ---- address texts ---------------------------------------------------------------------- */

// Reads a dotted IPv4 address from s[0..n): digits and dots, octets accumulated modulo 256,
// missing octets 0. `used` gets the characters read. False when nothing was read, or (strict,
// for targets) when a fifth octet starts; the pattern form ignores further octets instead.
bool read_ip4(const uchar *s, int32_t n, bool strict, int32_t &used, uint16_t words[2]) {
    uint32_t oct[4] = {0, 0, 0, 0};
    int32_t idx = 0;
    int32_t k = 0;
    for (; k < n; ++k) {
        uchar c = s[k];
        if (c == '.') {
            if (idx < 4) ++idx;
            if (idx >= 4 && strict) return false;
        } else if (is_digit(c)) {
            if (idx < 4) oct[idx] = (oct[idx] * 10 + static_cast<uint32_t>(c - '0')) % 256;
        } else {
            break;
        }
    }
    used = k;
    if (k == 0) return false;
    words[0] = static_cast<uint16_t>(oct[0] << 8 | oct[1]);
    words[1] = static_cast<uint16_t>(oct[2] << 8 | oct[3]);
    return true;
}

inline bool is_ip6_char(uchar c) {
    return hex_value(c) >= 0 || c == ':' || c == '.';
}

// Number of leading characters of s[0..n) that can belong to an IPv6 address text.
int32_t ip6_span(const uchar *s, int32_t n) {
    int32_t k = 0;
    while (k < n && is_ip6_char(s[k])) ++k;
    return k;
}

// Parses an IPv6 address text s[0..n) (hex groups modulo 65536, one "::" for the missing zero
// groups with the groups after it placed at the end, an optional dotted IPv4 tail in the last
// two groups). False when, strict, a fifth dotted octet starts. Malformed texts (a second
// "::", too many groups, colons inside the dotted tail) are read without overrunning anything:
// a second "::" counts as one separator, surplus groups are dropped, stray colons skipped.
bool parse_ip6(const uchar *s, int32_t n, bool strict, uint16_t out[8]) {
    uint16_t head[8] = {}, tail[8] = {};
    int nh = 0, nt = 0;
    bool gap = false;
    uint32_t group = 0, dec = 0;
    bool digits = false;
    bool dotted = false;
    uint32_t oct[4] = {0, 0, 0, 0};
    int noct = 0;
    auto push = [&](uint16_t w) {
        if (!gap) {
            if (nh < 8) head[nh++] = w;
        } else if (nt < 8) {
            tail[nt++] = w;
        } else {
            std::memmove(tail, tail + 1, 7 * sizeof tail[0]);
            tail[7] = w;
        }
    };
    for (int32_t k = 0; k < n; ++k) {
        uchar c = s[k];
        int h = hex_value(c);
        if (h >= 0) {
            group = (group * 16 + static_cast<uint32_t>(h)) % 65536;
            dec = (dec * 10 + static_cast<uint32_t>(h)) % 256;
            digits = true;
        } else if (c == '.') {
            if (noct >= 3) {
                if (strict) return false;
                dec = 0;
                continue;
            }
            oct[noct++] = dec;
            dotted = true;
            dec = 0;
            group = 0;
            digits = false;
        } else if (c == ':' && !dotted) {
            if (digits) push(static_cast<uint16_t>(group));
            group = 0;
            dec = 0;
            digits = false;
            if (k + 1 < n && s[k + 1] == ':' && !gap) {
                gap = true;
                ++k;
            }
        }
    }
    if (dotted) {
        oct[noct] = dec;
        push(static_cast<uint16_t>(oct[0] << 8 | oct[1]));
        push(static_cast<uint16_t>(oct[2] << 8 | oct[3]));
    } else if (digits) {
        push(static_cast<uint16_t>(group));
    }
    std::memset(out, 0, 8 * sizeof out[0]);
    for (int k = 0; k < nh; ++k) out[k] = head[k];
    for (int k = 0; k < nt; ++k) out[8 - nt + k] = tail[k];
    return true;
}

bool ip4_matches(const match_wild_element &e, const uint16_t w[2]) {
    return !ipt(w[0], e.u.ip4addr[0], e.u.ip4mask[0]) && !ipt(w[1], e.u.ip4addr[1], e.u.ip4mask[1]);
}

bool ip6_matches(const match_wild_element &e, const uint16_t w[8]) {
    for (int k = 0; k < 8; ++k)
        if (ipt(w[k], e.u.ip6addr[k], e.u.ip6mask[k])) return false;
    return true;
}

/* ---- compiler --------------------------------------------------------------------------- */

struct compiler {
    const uchar *pat;
    int32_t n;
    int32_t i = 0;
    match_wild_element *lpat;
    int32_t *pos;
    int32_t cap;
    int32_t start;
    bool fold;
    int32_t qc;           // quote character, or -1
    bool opt_question;    // "?" is a wildcard
    bool opt_shortest;    // unquoted "*" is -6
    bool percent_literal; // "%" is a literal
    bool full = false;

    // A fresh zeroed element at the end of the array, or nil (and `full`) when there is no room.
    match_wild_element *add(int32_t ch, uint16_t back, uint16_t save) {
        if (*pos >= cap) {
            full = true;
            return nullptr;
        }
        match_wild_element *e = &lpat[*pos];
        std::memset(e, 0, sizeof *e);
        e->ch = ch;
        e->back = back;
        e->save = save;
        ++*pos;
        return e;
    }

    void literal(uchar c) { add(fold ? lower_case(c) : c, 0, 0); }

    // An any-string item ("*" plain or quoted): merges with an any-string just before it.
    void any_string(int32_t kind, uint16_t back, uint16_t save) {
        if (*pos >= cap) {
            full = true;
            return;
        }
        if (back == 0 && *pos > start) {
            match_wild_element &prev = lpat[*pos - 1];
            if (prev.back == 0 && (prev.ch == wild_any_string || prev.ch == wild_any_string_short ||
                                   prev.ch == wild_absorbed_string)) {
                if (prev.ch == wild_any_string_short)
                    prev.ch = wild_absorbed_string;
                else
                    kind = wild_absorbed_string;
            }
        }
        add(kind, back, save);
    }

    // One bracket-class member: "\" with decimal digits (a code), "\" and a character, or a
    // plain character. -1 at the end of the pattern; 256 or more for codes that add nothing.
    int32_t class_char() {
        if (i >= n) return -1;
        uchar c = pat[i++];
        if (c != '\\') return c;
        if (i >= n) return -1;
        if (!is_digit(pat[i])) return pat[i++];
        uint32_t code = 0;
        while (i < n && is_digit(pat[i])) code = (code * 10 + (pat[i++] - '0')) % 100000000u;
        return code > 255 ? 256 : static_cast<int32_t>(code);
    }

    // After "[": members, ranges and "~" complements up to "]" (or the end of the pattern).
    void bracket(uint8_t *cs) {
        bool complement = false;
        bool first = true;
        // Adds lo..hi (cut at 255; empty when hi < lo or lo > 255), or, with a complement
        // pending, every character outside it.
        auto put = [&](int lo, int hi) {
            if (hi > 255) hi = 255;
            bool empty = lo > 255 || hi < lo;
            if (!complement) {
                if (!empty) cset_range(cs, lo, hi);
                return;
            }
            complement = false;
            if (empty) {
                cset_range(cs, 0, 255);
                return;
            }
            cset_range(cs, 0, lo - 1);
            cset_range(cs, hi + 1, 255);
        };
        while (i < n) {
            uchar c = pat[i];
            if (c == ']') {
                ++i;
                return;
            }
            if (c == '~') {
                complement = !complement;
                ++i;
                continue;
            }
            int32_t lo;
            if (c == '-' && first) {
                lo = 0; // "[-x]": a range from code 0
            } else {
                lo = class_char();
                if (lo < 0) return;
                if (i >= n || pat[i] != '-') {
                    put(lo, lo);
                    first = false;
                    continue;
                }
            }
            ++i; // the "-"
            first = false;
            if (i >= n || pat[i] == ']') {
                put(lo, 255);
                if (i < n) ++i;
                return;
            }
            int32_t hi = class_char();
            if (hi < 0) {
                put(lo, 255);
                return;
            }
            put(lo, hi);
        }
    }

    void letter_class(uchar c, uint8_t *cs) {
        switch (c) {
        case 'a':
        case 'A':
            cset_range(cs, c == 'a' ? 'a' : 'A', c == 'a' ? 'z' : 'Z');
            if (fold) cset_range(cs, c == 'a' ? 'A' : 'a', c == 'a' ? 'Z' : 'z');
            break;
        case 'B':
        case 'b':
            cset_range(cs, '0', '1');
            break;
        case 'D':
        case 'd':
            cset_range(cs, '0', '9');
            break;
        case 'H':
        case 'h':
        case 'X':
        case 'x':
            cset_range(cs, '0', '9');
            cset_range(cs, 'a', 'f');
            cset_range(cs, 'A', 'F');
            break;
        case 'O':
        case 'o':
            cset_range(cs, '0', '7');
            break;
        case 'S':
        case 's':
            cset_range(cs, '0', '9');
            cset_range(cs, 'a', 'z');
            cset_range(cs, 'A', 'Z');
            cset_add(cs, '_');
            cset_add(cs, '$');
            break;
        case 'T':
        case 't':
            cset_add(cs, ' ');
            cset_add(cs, '\t');
            cset_add(cs, '\v');
            break;
        default:
            break;
        }
    }

    static bool is_letter_class(uchar c) {
        switch (c) {
        case 'a':
        case 'A':
        case 'B':
        case 'b':
        case 'D':
        case 'd':
        case 'H':
        case 'h':
        case 'X':
        case 'x':
        case 'O':
        case 'o':
        case 'S':
        case 's':
        case 'T':
        case 't':
            return true;
        default:
            return false;
        }
    }

    // "(" or "<" already consumed: address, "/" count, closing character.
    void ip4_term(uchar opener, uint16_t back, uint16_t save) {
        int32_t used = 0;
        uint16_t words[2] = {0, 0};
        read_ip4(pat + i, n - i, false, used, words);
        i += used;
        uint32_t mask = 0xFFFFFFFFu;
        if (i < n && pat[i] == '/') {
            ++i;
            uint32_t count = 0;
            while (i < n && is_digit(pat[i])) count = (count * 10 + (pat[i++] - '0')) % 64;
            uint32_t cleared = 0;
            if (opener == '(')
                cleared = count < 32 ? 32 - count : 0;
            else
                cleared = (count >= 1 && count <= 32) ? count : 0;
            mask = cleared >= 32 ? 0 : (0xFFFFFFFFu << cleared);
        }
        uchar closer = opener == '(' ? ')' : '>';
        if (i < n && pat[i] == closer) ++i;
        match_wild_element *e = add(wild_ip4, back, save);
        if (e == nullptr) return;
        e->u.ip4addr[0] = words[0];
        e->u.ip4addr[1] = words[1];
        e->u.ip4mask[0] = static_cast<uint16_t>(mask >> 16);
        e->u.ip4mask[1] = static_cast<uint16_t>(mask & 0xFFFF);
    }

    // "{" already consumed: address text, "/" prefix length, "}".
    void ip6_term(uint16_t back, uint16_t save) {
        int32_t span = ip6_span(pat + i, n - i);
        uint16_t words[8];
        parse_ip6(pat + i, span, false, words);
        i += span;
        uint32_t prefix = 128;
        if (i < n && pat[i] == '/') {
            ++i;
            prefix = 0;
            while (i < n && is_digit(pat[i])) prefix = (prefix * 10 + (pat[i++] - '0')) % 256;
        }
        if (i < n && pat[i] == '}') ++i;
        match_wild_element *e = add(wild_ip6, back, save);
        if (e == nullptr) return;
        for (int k = 0; k < 8; ++k) {
            e->u.ip6addr[k] = words[k];
            uint32_t lo = static_cast<uint32_t>(k) * 16;
            uint16_t m;
            if (prefix >= lo + 16)
                m = 0xFFFF;
            else if (prefix <= lo)
                m = 0;
            else
                m = static_cast<uint16_t>(0xFFFFu << (16 - (prefix - lo)));
            e->u.ip6mask[k] = m;
        }
    }

    // The quote character at pat[i - 1] has been consumed and more text follows.
    void quoted_item() {
        uint16_t save = 1;
        bool lazy = false, stop_next = false, modified = false;
        uint32_t number = 0;
        bool has_number = false;
        while (i < n) {
            uchar m = pat[i];
            if (m == '@')
                save = 0;
            else if (m == '^')
                save = 1;
            else if (m == '_')
                lazy = true;
            else if (m == 'E' || m == 'e')
                stop_next = true;
            else if (is_digit(m)) {
                number = (number * 10 + (m - '0')) % 1000;
                has_number = true;
            } else
                break;
            modified = true;
            ++i;
        }
        if (i >= n) return; // modifiers without an item add nothing
        uint16_t back = has_number ? static_cast<uint16_t>(number + 1) : 0;
        uchar c = pat[i++];
        switch (c) {
        case '*':
            if (!modified)
                literal(c);
            else if (stop_next)
                add(wild_up_to_literal, back, save);
            else
                any_string(lazy ? wild_any_string_short : wild_any_string, back, save);
            return;
        case '%':
            if (!modified || percent_literal)
                literal(c);
            else
                add(wild_any_char, back, save);
            return;
        case '?':
            if (!modified || !opt_question)
                literal(c);
            else
                add(wild_any_char, back, save);
            return;
        case '(':
        case '<':
            ip4_term(c, back, save);
            return;
        case '{':
            ip6_term(back, save);
            return;
        default:
            break;
        }
        if (c != '[' && !is_letter_class(c)) {
            literal(c);
            return;
        }
        uint8_t cs[32] = {};
        if (c == '[')
            bracket(cs);
        else
            letter_class(c, cs);
        int32_t kind = wild_class_char;
        if (i < n) {
            uchar next = pat[i];
            if (next == '*') {
                kind = stop_next ? wild_up_to_literal
                       : lazy    ? wild_class_run_short
                                 : wild_class_run;
                ++i;
            } else if ((next == '%' && !percent_literal) || (next == '?' && opt_question)) {
                ++i; // the class already matches one character
            }
        }
        match_wild_element *e = add(kind, back, save);
        if (e != nullptr && kind != wild_up_to_literal) std::memcpy(e->u.cset, cs, sizeof cs);
    }

    void run() {
        while (i < n && !full) {
            uchar c = pat[i++];
            if (qc >= 0 && c == qc) {
                if (i >= n)
                    literal(c); // a quote character at the very end stands for itself
                else
                    quoted_item();
            } else if (c == '*') {
                any_string(opt_shortest ? wild_any_string_short : wild_any_string, 0, 1);
            } else if (c == '%') {
                if (percent_literal)
                    literal(c);
                else
                    add(wild_any_char, 0, 1);
            } else if (c == '?') {
                if (opt_question)
                    add(wild_any_char, 0, 1);
                else
                    literal(c);
            } else {
                literal(c);
            }
        }
        required_literals();
    }

    // Gives every -2 element the literal that occurs most often after it (ties: the one whose
    // first occurrence after it comes first) and that count. Walking backwards, the literal just
    // met has the earliest first occurrence of all, so it wins every tie: the leader can be kept
    // as the walk goes.
    void required_literals() {
        bool any = false;
        for (int32_t k = start; k < *pos; ++k)
            if (lpat[k].ch == wild_any_string) any = true;
        if (!any) return;
        int32_t count[256]; // only the entries of literals present are cleared and read
        for (int32_t k = start; k < *pos; ++k)
            if (lpat[k].ch >= 0 && lpat[k].ch <= 255) count[lpat[k].ch] = 0;
        int32_t best = -1;
        for (int32_t k = *pos - 1; k >= start; --k) {
            match_wild_element &e = lpat[k];
            if (e.ch >= 0 && e.ch <= 255) {
                if (++count[e.ch] >= (best < 0 ? 0 : count[best])) best = e.ch;
            } else if (e.ch == wild_any_string) {
                e.u.req = best;
                e.u.reps = best < 0 ? 0 : count[best];
            }
        }
    }
};

/* ---- matcher ---------------------------------------------------------------------------- */

struct stack_entry {
    int32_t ps;   // element index (1-based)
    int32_t ts;   // 1-based start in the target
    int32_t l;    // length matched
    int32_t save; // the element's save flag
    int32_t lim;  // -6, -7: the most characters worth trying
    int32_t run;  // -4, -7: length of the class run at ts
    bool only;    // -2, -6: l is the only length that can succeed (no other is tried)
};

// What a failed state of a wildcard tells about its other start positions.
enum class inference : uint8_t {
    none,   // nothing: per-position stamps only
    suffix, // any-string: (w, p) failed => (w, p') fails for every p' > p
    run,    // class run: (w, p) failed => (w, p') fails for p' up to the end of p's run
};

struct matcher {
    const match_wild_element *el; // element k is el[k - 1]
    int32_t first, last;
    const uchar *t; // position k is t[k - 1]
    int32_t base;   // toffset: positions base + 1 .. end
    int32_t end;
    int32_t npos; // positions base + 1 .. end + 1
    int32_t wildcards = 0;

    stack_entry stack[wild_stack_max];
    uint32_t ver[wild_stack_max]; // clock value when each entry was last set
    int32_t sp = 0;

    // Per wildcard number w:
    //  dep: the deepest earlier wildcard whose text the rest of the pattern compares against
    //       (-1: none); what is remembered about w holds only while that entry is unchanged;
    //  infer: the inference w allows (none for back-references and for wildcards whose text a
    //       later back-reference compares: there the same next position after a different
    //       start is a different state);
    //  lo..hi with hi_stamp: start positions known to fail, by inference;
    //  bound: the req/reps position of a -2 element, -2 until computed.
    // dep and infer come from plan() and depend on the elements alone; the others are per match
    // and set up for w when w is first reached (`cleared`).
    const int16_t *dep = nullptr;
    const inference *infer = nullptr;
    int32_t cleared = 0;
    int32_t lo[wild_stack_max], hi[wild_stack_max];
    uint32_t hi_stamp[wild_stack_max];
    int32_t bound[wild_stack_max];
    int32_t scan_from[wild_stack_max], scan_to[wild_stack_max]; // scan_from 0: nothing cached
    uint32_t *stamp = nullptr; // [wildcard * npos + position - base - 1]
    size_t stamp_cells = 0;
    // Set by ends_differ: the first element after the leading literals and its position, the
    // first of the trailing literals and how many there are.
    int32_t lead_k = 0, lead_p = 0, tail_k = 0, tail_len = 0;
    bool stamps_clear = false; // zeroed on the first failed state: most matches never fail one
    uint32_t clock = 1;
    uint64_t work = 0; // steps plus compared characters / 16, for the dependent-search limit
    bool memo = true;
    bool dependent = false; // some state depends on a back-referenced text

    const match_wild_element &at(int32_t k) const { return el[k - 1]; }
    uchar ch(int32_t pos) const { return t[pos - 1]; }

    uint32_t valid_from(int32_t w) const { return dep[w] < 0 ? 1u : ver[dep[w]]; }

    bool span_valid(int32_t w) const {
        return memo && infer[w] != inference::none && hi_stamp[w] != 0 &&
               hi_stamp[w] >= valid_from(w);
    }

    bool known_failed(int32_t w, int32_t p) const {
        if (!memo) return false;
        if (span_valid(w) && p >= lo[w] && p <= hi[w]) return true;
        if (infer[w] == inference::suffix) return false; // the span is all it keeps
        if (!stamps_clear) return false;                  // nothing has failed yet
        uint32_t s = stamp[static_cast<size_t>(w) * npos + (p - base - 1)];
        return s != 0 && s >= valid_from(w);
    }

    // The highest next position worth trying from (w, p) when top is the highest possible:
    // next positions lo..hi all lead to failure when the span covers top.
    int32_t worth_trying(int32_t w, int32_t p, int32_t top) const {
        if (span_valid(w) && lo[w] > p && lo[w] <= top && top <= hi[w]) return lo[w] - 1;
        return top;
    }

    // (w, p) failed; `run` is the class run at p for run kinds.
    void fail_state(int32_t w, int32_t p, int32_t run) {
        if (!memo) return;
        switch (infer[w]) {
        case inference::suffix:
            if (!span_valid(w) || p < lo[w]) lo[w] = p;
            hi[w] = end + 1;
            hi_stamp[w] = clock;
            return;
        case inference::run:
            if (!span_valid(w) || hi[w] != p + run) { // none yet, or another run: start over
                lo[w] = p;
                hi[w] = p + run;
            } else if (p < lo[w]) {
                lo[w] = p;
            }
            hi_stamp[w] = clock;
            break;
        case inference::none:
            break;
        }
        if (!stamps_clear) {
            std::memset(stamp, 0, stamp_cells * sizeof(uint32_t));
            stamps_clear = true;
        }
        stamp[static_cast<size_t>(w) * npos + (p - base - 1)] = clock;
    }

    bool tick() {
        if (clock == UINT32_MAX)
            memo = false; // stamps would wrap: stop pruning, stay correct
        else
            ++clock;
        ++work;
        return !(dependent && work > wild_dependent_step_limit);
    }

    // Position of the reps-th occurrence of req counted from the end, or 0 when there are fewer.
    int32_t req_bound(int32_t w, const match_wild_element &e) {
        if (bound[w] != -2) return bound[w];
        int32_t found = 0, y = 0;
        size_t left = static_cast<size_t>(end - base); // positions base + 1 .. base + left
        const uchar *from = t + base;
        while (left > 0) {
            const void *hit = memrchr(from, e.u.req, left);
            if (hit == nullptr) break;
            left = static_cast<size_t>(static_cast<const uchar *>(hit) - from);
            if (++found == e.u.reps) {
                y = base + static_cast<int32_t>(left) + 1;
                break;
            }
        }
        bound[w] = y;
        return y;
    }

    // Scans that end at the first position where a test fails, cached per wildcard: from a
    // start in scan_from..scan_to the scan ends at scan_to, and a start before scan_from only
    // rescans up to scan_from. Starts mostly come in falling order, so each position of the
    // target is looked at about once per wildcard.
    template <class Continues> int32_t scan(int32_t w, int32_t p, Continues continues) {
        int32_t from = scan_from[w], to = scan_to[w];
        if (from != 0 && p >= from && p <= to) return to;
        int32_t limit = (from != 0 && p < from) ? from : end + 1;
        int32_t q = p;
        while (q < limit && continues(ch(q))) ++q;
        if (q == limit && limit == from) q = to;
        scan_from[w] = p;
        scan_to[w] = q;
        return q;
    }

    // Length of the run of class characters at p.
    int32_t class_run(int32_t w, const match_wild_element &e, int32_t p) {
        return scan(w, p, [&](uchar c) { return cset_has(e.u.cset, c); }) - p;
    }

    // First position at or after p holding the literal, end + 1 when there is none.
    int32_t next_literal(int32_t w, uchar lit, int32_t p) {
        return scan(w, p, [&](uchar c) { return c != lit; });
    }

    // A back-reference element at p: the text of wildcard back - 1, meeting the element's kind.
    bool back_reference(int32_t k, const match_wild_element &e, int32_t p, int32_t &len) {
        int32_t n = e.back - 1;
        if (n >= sp) return false;
        const stack_entry &ref = stack[n];
        int32_t l = ref.l;
        if (l > end + 1 - p) return false;
        work += static_cast<uint64_t>(l) / 16; // comparing is work too
        if (std::memcmp(t + (p - 1), t + (ref.ts - 1), static_cast<size_t>(l)) != 0) return false;
        switch (e.ch) {
        case wild_any_char:
            if (l != 1) return false;
            break;
        case wild_class_char:
            if (l != 1 || !cset_has(e.u.cset, ch(p))) return false;
            break;
        case wild_class_run:
        case wild_class_run_short:
            for (int32_t q = p; q < p + l; ++q)
                if (!cset_has(e.u.cset, ch(q))) return false;
            break;
        case wild_any_string:
        case wild_any_string_short:
        case wild_absorbed_string:
            break;
        case wild_up_to_literal: {
            if (k + 1 > last || at(k + 1).ch < 0 || at(k + 1).ch > 255) return false;
            if (std::memchr(t + (p - 1), at(k + 1).ch, static_cast<size_t>(l)) != nullptr)
                return false;
            break;
        }
        case wild_ip4: {
            int32_t used;
            uint16_t w[2];
            if (!read_ip4(t + (p - 1), l, true, used, w) || !ip4_matches(e, w)) return false;
            break;
        }
        case wild_ip6: {
            uint16_t w[8];
            int32_t span = ip6_span(t + (p - 1), l);
            if (span == 0 || !parse_ip6(t + (p - 1), span, true, w) || !ip6_matches(e, w))
                return false;
            break;
        }
        default:
            return false;
        }
        len = l;
        return true;
    }

    // A longest-first any-string element k followed by a literal: the longest length up to l
    // that puts the literal's character right after the text (-1 when none does). Every length
    // skipped would fail on that literal at once, so the search finds the same match; it only
    // does fewer steps, which is why searches that count their steps against the limit (those
    // with back-references) keep trying every length.
    int32_t literal_fit(int32_t k, int32_t ts, int32_t l) const {
        if (dependent || k + 1 > last) return l;
        const int32_t lit = at(k + 1).ch;
        if (lit < 0 || lit > 255) return l;
        const int32_t span = std::min(l, end - ts); // lengths whose next position is in the text
        if (span < 0) return -1;
        const void *hit = memrchr(t + (ts - 1), lit, static_cast<size_t>(span) + 1);
        return hit == nullptr ? -1
                              : static_cast<int32_t>(static_cast<const uchar *>(hit) - (t + (ts - 1)));
    }

    // The first length element k (wildcard w) takes at p; false when it cannot match there.
    bool first_length(int32_t k, int32_t w, int32_t p, stack_entry &s) {
        const match_wild_element &e = at(k);
        s.lim = 0;
        s.run = 0;
        s.only = false;
        if (e.back != 0) return back_reference(k, e, p, s.l);
        int32_t rest = end + 1 - p;
        // An any-string just before the trailing literals must end where they begin: that is
        // the one length worth trying, whatever order the kind would try them in. Searches that
        // count their steps against the limit keep trying every length (see literal_fit).
        if (k + 1 == tail_k && !dependent &&
            (e.ch == wild_any_string || e.ch == wild_any_string_short)) {
            s.l = end + 1 - tail_len - p;
            s.only = true;
            return s.l >= 0;
        }
        switch (e.ch) {
        case wild_any_char:
            s.l = 1;
            return rest >= 1;
        case wild_class_char:
            s.l = 1;
            return rest >= 1 && cset_has(e.u.cset, ch(p));
        case wild_any_string: {
            int32_t top = end + 1; // the position after the longest text
            if (e.u.reps > 0 && e.u.req >= 0 && e.u.req <= 255) {
                top = req_bound(w, e);
                if (top < p) return false;
            }
            s.l = literal_fit(k, p, worth_trying(w, p, top) - p);
            return s.l >= 0;
        }
        case wild_any_string_short:
            s.l = 0;
            s.lim = worth_trying(w, p, end + 1) - p;
            return true;
        case wild_absorbed_string:
            s.l = 0;
            return true;
        case wild_class_run:
            s.run = class_run(w, e, p);
            s.l = worth_trying(w, p, p + s.run) - p;
            return true;
        case wild_class_run_short:
            s.run = class_run(w, e, p);
            s.l = 0;
            s.lim = worth_trying(w, p, p + s.run) - p;
            return true;
        case wild_up_to_literal: {
            if (k + 1 > last || at(k + 1).ch < 0 || at(k + 1).ch > 255) return false;
            int32_t hit = next_literal(w, static_cast<uchar>(at(k + 1).ch), p);
            if (hit > end) return false;
            s.l = hit - p;
            return true;
        }
        case wild_ip4: {
            uint16_t words[2];
            if (!read_ip4(t + (p - 1), rest, true, s.l, words)) return false;
            return ip4_matches(e, words);
        }
        case wild_ip6: {
            uint16_t words[8];
            int32_t span = ip6_span(t + (p - 1), rest);
            if (span == 0 || !parse_ip6(t + (p - 1), span, true, words)) return false;
            s.l = span;
            return ip6_matches(e, words);
        }
        default:
            return false; // not a kind this matcher knows: never matches
        }
    }

    // Moves the top entry to its next length; false when it has none left.
    bool next_length(stack_entry &s) const {
        const match_wild_element &e = at(s.ps);
        if (e.back != 0 || s.only) return false;
        switch (e.ch) {
        case wild_any_string_short:
        case wild_class_run_short:
            if (s.l >= s.lim) return false;
            ++s.l;
            return true;
        case wild_any_string:
            if (s.l <= 0) return false;
            s.l = literal_fit(s.ps, s.ts, s.l - 1);
            return s.l >= 0;
        case wild_class_run:
        case wild_ip4:
        case wild_ip6:
        case wild_absorbed_string:
            if (s.l <= 0) return false;
            --s.l;
            return true;
        default:
            return false;
        }
    }

    // The whole search; true with the stack holding the winning entries.
    // The literals before the first wildcard and after the last one were compared with the
    // text's ends already (ends_differ): the search starts after the leading ones, and reaching
    // the trailing ones only asks whether they fit the rest of the text exactly.
    bool search() {
        int32_t k = lead_k;
        int32_t p = lead_p;
        for (;;) {
            // Forward: literals advance in place, each wildcard pushes its first length.
            bool ok = true;
            while (ok) {
                if (k >= tail_k) {
                    if (p + tail_len == end + 1) return true;
                    ok = false;
                    break;
                }
                const match_wild_element &e = at(k);
                if (e.ch >= 0) {
                    if (e.ch > 255 || p > end || ch(p) != e.ch) {
                        ok = false;
                        break;
                    }
                    ++k;
                    ++p;
                    continue;
                }
                int32_t w = sp;
                if (w == cleared) {
                    hi_stamp[w] = 0;
                    bound[w] = -2;
                    scan_from[w] = 0;
                    ++cleared;
                }
                if (known_failed(w, p)) {
                    ok = false;
                    break;
                }
                stack_entry &s = stack[sp];
                s.ps = k;
                s.ts = p;
                s.save = e.save;
                if (!first_length(k, w, p, s)) {
                    fail_state(w, p, 0);
                    ok = false;
                    break;
                }
                if (!tick()) return false;
                ver[sp] = clock;
                ++sp;
                ++k;
                p += s.l;
            }
            // Backward: the top entry takes its next length, or is dropped as a failed state.
            for (;;) {
                if (sp == 0) return false;
                stack_entry &s = stack[sp - 1];
                if (next_length(s)) {
                    if (!tick()) return false;
                    ver[sp - 1] = clock;
                    k = s.ps + 1;
                    p = s.ts + s.l;
                    break;
                }
                --sp;
                fail_state(sp, s.ts, s.run);
            }
        }
    }
};

// Counts the wildcards of elements first..last and fills their records dep and infer (arrays of
// wild_stack_max, which the matcher then reads); false when there are more than the stack holds.
// Sets `dependent` when some state depends on a back-referenced text.
bool plan(matcher &m, int16_t *dep, inference *infer) {
    m.dep = dep;
    m.infer = infer;
    // Only the elements from the first wildcard to the last one (ends_differ found them).
    int32_t wildcards = 0;
    for (int32_t k = m.lead_k; k < m.tail_k; ++k)
        if (m.at(k).ch < 0) ++wildcards;
    if (wildcards > wild_stack_max) return false;
    m.wildcards = wildcards;
    // Walk backwards keeping the set of referenced wildcard numbers seen so far.
    uint64_t referenced[wild_stack_max / 64] = {};
    auto is_referenced = [&](int32_t r) { return (referenced[r >> 6] >> (r & 63)) & 1u; };
    int32_t w = wildcards;
    for (int32_t k = m.tail_k - 1; k >= m.lead_k; --k) {
        const match_wild_element &e = m.at(k);
        if (e.ch >= 0) continue;
        --w;
        if (e.back != 0 && e.back - 1 < w) {
            int32_t r = e.back - 1;
            referenced[r >> 6] |= uint64_t{1} << (r & 63);
        }
        int16_t d = -1;
        for (int32_t r = w - 1; r >= 0; --r)
            if (is_referenced(r)) {
                d = static_cast<int16_t>(r);
                break;
            }
        dep[w] = d;
        if (d >= 0) m.dependent = true;
        // referenced[w] holds only references from later elements here.
        inference inf = inference::none;
        if (e.back == 0 && !is_referenced(w)) {
            if (e.ch == wild_any_string || e.ch == wild_any_string_short)
                inf = inference::suffix;
            else if (e.ch == wild_class_run || e.ch == wild_class_run_short)
                inf = inference::run;
        }
        infer[w] = inf;
    }
    return true;
}

// True when the literals before the first wildcard or after the last one disagree with the
// text's ends: every match puts them there, so none exists and the search need not start. A
// mapping tries its patterns one after another, and most of them fail here.
bool ends_differ(matcher &m) {
    int32_t k = m.first, last = m.last;
    int32_t p = m.base + 1, q = m.end;
    while (k <= last && m.at(k).ch >= 0) {
        if (p > q || m.at(k).ch != m.ch(p)) return true;
        ++k;
        ++p;
    }
    m.lead_k = k;
    m.lead_p = p;
    m.tail_k = m.last + 1;
    m.tail_len = 0;
    if (k > last) return p != q + 1; // literals only: the whole text
    while (last > k && m.at(last).ch >= 0) {
        if (q < p || m.at(last).ch != m.ch(q)) return true;
        --last;
        --q;
    }
    m.tail_k = last + 1;
    m.tail_len = m.last - last;
    return false;
}

// Chains the saved entries' texts from tar onto *wild_array, in stack (pattern) order.
void save_texts(const matcher &m, const char *tar, vstringl **wild_array) {
    vstringl **tailp = wild_array;
    for (int32_t s = 0; s < m.sp; ++s) {
        const stack_entry &en = m.stack[s];
        if (en.save == 0) continue;
        vstringl *node = orve::new_clear_vstringl();
        orve::cs_set(&node->val, tar + (en.ts - 1), en.l);
        *tailp = node;
        tailp = &node->link;
    }
}

// Elements first..last of `el` against the llength characters of ltar from toffset on.
inline void set_target(matcher &m, const match_wild_element *el, int32_t first, int32_t last,
                       const char *ltar, int32_t toffset, int32_t llength) {
    m.el = el;
    m.first = first;
    m.last = last;
    m.t = reinterpret_cast<const uchar *>(ltar);
    m.base = toffset;
    m.end = toffset + llength;
    m.npos = llength + 1;
}

// The search over the text once its ends agree and the plan is in place (wildcards, dep, infer,
// dependent, lead_k .. tail_len): provides the stamps, and on success chains the saved texts.
[[gnu::always_inline]] inline bool search_and_save(matcher &m, const char *tar, bool save_wild,
                                                   vstringl **wild_array) {
    // Stamps for every (wildcard, position): a frame buffer for the usual sizes.
    size_t cells = static_cast<size_t>(m.wildcards) * static_cast<size_t>(m.npos);
    constexpr size_t local_cells = 2048;
    uint32_t local[local_cells];
    std::unique_ptr<void, decltype(&std::free)> heap(nullptr, &std::free);
    if (cells <= local_cells) {
        m.stamp = local;
    } else {
        heap.reset(orve::xmalloc(cells * sizeof(uint32_t)));
        m.stamp = static_cast<uint32_t *>(heap.get());
    }
    m.stamp_cells = cells;

    if (!m.search()) return false;
    if (save_wild && wild_array != nullptr) save_texts(m, tar, wild_array);
    return true;
}

// Splits a packed quote word: the quote argument for build_wild_pattern, offset and length.
void unpack_quote(int32_t quote, int offset_shift, uint32_t length_mask, int32_t &build_quote,
                  int32_t &offset, int32_t &length) {
    bool none = quote < 0;
    uint32_t v = none ? 0u - static_cast<uint32_t>(quote) : static_cast<uint32_t>(quote);
    offset = static_cast<int32_t>(v >> offset_shift);
    length = static_cast<int32_t>((v >> 9) & length_mask);
    build_quote = none ? -1 : static_cast<int32_t>((v & 0xFF) | (v & 0x100));
}

// Outcome of plain_match: the pattern is not plain, or whether it matched.
enum class plain_result { not_plain, no_match, match };

// Matches a plain pattern straight from its text: one whose items all compile to literals,
// one-character wildcards and any-string wildcards, which is every pattern without the quote
// character under the options match_wild can pass. When no text is saved only whether a match
// exists counts, and for these items it does not depend on the lengths each wildcard tries
// first (nor on the req/reps bound or the merging of adjacent "*", which only skip lengths
// that cannot succeed), so the classic glob walk decides it: on a mismatch, go back to the
// last "*" and let it take one character more. Earlier "*" never need to change, because the
// last one can absorb whatever they would give up. Time: at most pattern x target steps.
plain_result plain_match(const uchar *pat, int32_t m, const uchar *txt, int32_t n,
                         bool ignore_case, int32_t build_quote) {
    const int32_t qc = build_quote < 0 ? -1 : (build_quote & 0xFF);
    const bool question = build_quote >= 0 && (build_quote & wild_opt_question) != 0;
    int32_t last_star = -1;
    for (int32_t k = 0; k < m; ++k) {
        if (pat[k] == qc) return plain_result::not_plain;
        if (pat[k] == '*') last_star = k;
    }
    auto one = [&](uchar c) { return c == '%' || (c == '?' && question); };
    auto same = [&](uchar pc, uchar tc) {
        return ignore_case ? lower_case(pc) == lower_case(tc) : pc == tc;
    };
    // The items after the last "*" take the same number of characters at the end of the text
    // whatever the rest does: check them there first, and walk the rest over what is left
    // (the last "*" then takes all that its successors would have).
    if (last_star >= 0) {
        const int32_t tail = m - last_star - 1;
        if (tail > n) return plain_result::no_match;
        for (int32_t k = 0; k < tail; ++k) {
            const uchar c = pat[m - tail + k];
            if (!one(c) && !same(c, txt[n - tail + k])) return plain_result::no_match;
        }
        m -= tail;
        n -= tail;
    }
    int32_t pi = 0, ti = 0;
    int32_t star = -1, star_ti = 0; // pattern index after the last "*", where it started
    while (ti < n) {
        if (pi < m) {
            const uchar c = pat[pi];
            if (c == '*') {
                if (++pi == m) return plain_result::match; // the last "*" takes the rest
                star = pi;
                star_ti = ti;
                continue;
            }
            if (one(c) || same(c, txt[ti])) {
                ++pi;
                ++ti;
                continue;
            }
        }
        if (star < 0) return plain_result::no_match;
        pi = star;
        ti = ++star_ti;
    }
    while (pi < m && pat[pi] == '*') ++pi;
    return pi == m ? plain_result::match : plain_result::no_match;
}

// The elements a pattern compiles to, kept per thread: mappings and the expression engine
// match the same few patterns against text after text, and compiling costs as much as the
// match. Compiling depends only on the pattern's bytes, the case flag and the quote word, so a
// slot that holds all three holds the same elements a fresh compile would give. Direct-mapped
// by a hash of the key; the table is allocated on a thread's first compile.
// With the elements a slot keeps what the search plans from them alone: the literals before the
// first wildcard and after the last one as plain text, so that a match checks the text's ends
// with two comparisons, and the per-wildcard records of plan().
struct compiled_slot {
    bool used = false;
    bool fold = false;
    int32_t quote = 0;
    int32_t text_length = 0;
    char text[vstring::capacity];
    int32_t length = 0;
    match_wild_element body[wild_pattern_max];
    int32_t lead = 0;       // leading literals; all of them (lead == length): no wildcard at all
    int32_t tail = 0;       // trailing literals
    bool too_many = false;  // more wildcards than one match can track: never matches
    bool dependent = false; // as matcher::dependent
    int32_t wildcards = 0;
    char lead_text[wild_pattern_max];
    char tail_text[wild_pattern_max];
    int16_t dep[wild_stack_max];
    inference infer[wild_stack_max];
};

// Fills the planned part of a freshly compiled slot.
void plan_slot(compiled_slot &slot) {
    const int32_t n = slot.length;
    int32_t k = 0;
    for (; k < n && slot.body[k].ch >= 0; ++k) slot.lead_text[k] = static_cast<char>(slot.body[k].ch);
    slot.lead = k;
    slot.tail = 0;
    slot.too_many = false;
    slot.dependent = false;
    slot.wildcards = 0;
    if (k == n) return;
    int32_t last = n; // one past the last wildcard (0-based)
    while (slot.body[last - 1].ch >= 0) --last;
    slot.tail = n - last;
    for (int32_t j = last; j < n; ++j) slot.tail_text[j - last] = static_cast<char>(slot.body[j].ch);
    auto m = std::make_unique<matcher>();
    m->el = slot.body;
    m->first = 1;
    m->last = n;
    m->lead_k = slot.lead + 1;
    m->tail_k = last + 1;
    if (!plan(*m, slot.dep, slot.infer)) {
        slot.too_many = true;
        return;
    }
    slot.dependent = m->dependent;
    slot.wildcards = m->wildcards;
}

constexpr uint32_t compiled_slots = 8;

uint32_t key_hash(const char *text, int32_t n, bool fold, int32_t quote) {
    // The length, both ends and the flags: patterns that share all of these meet in one slot
    // and take turns, which costs a compile, never a wrong match.
    // Fixed-size loads (the first and last eight bytes, overlapping for short texts): a copy of
    // variable size costs more than the rest of the lookup.
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, text, 8);
        std::memcpy(&b, text + n - 8, 8);
    } else {
        for (int32_t k = 0; k < n; ++k) a = a << 8 | static_cast<uchar>(text[k]);
    }
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^
                 (static_cast<uint64_t>(n) << 40) ^ (static_cast<uint64_t>(static_cast<uint32_t>(quote)) << 8) ^
                 (fold ? 1u : 0u);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h >> 32);
}

// Whether a[0..n) and b[0..n) hold the same bytes: patterns are mostly short, and for up to 16
// bytes two overlapping fixed-size loads per side are cheaper than a call.
bool same_text(const char *a, const char *b, int32_t n) {
    auto word = [](const char *p, auto v) {
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8 && n <= 16)
        return word(a, uint64_t{}) == word(b, uint64_t{}) &&
               word(a + n - 8, uint64_t{}) == word(b + n - 8, uint64_t{});
    if (n >= 4 && n < 8)
        return word(a, uint32_t{}) == word(b, uint32_t{}) &&
               word(a + n - 4, uint32_t{}) == word(b + n - 4, uint32_t{});
    return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

const compiled_slot &compiled_pattern(const char *text, int32_t n, bool fold, int32_t quote) {
    thread_local std::unique_ptr<compiled_slot[]> table;
    if (!table) table.reset(new compiled_slot[compiled_slots]);
    compiled_slot &slot = table[key_hash(text, n, fold, quote) & (compiled_slots - 1)];
    if (slot.used && slot.fold == fold && slot.quote == quote && slot.text_length == n &&
        same_text(slot.text, text, n))
        return slot;
    slot.used = true;
    slot.fold = fold;
    slot.quote = quote;
    slot.text_length = n;
    std::memcpy(slot.text, text, static_cast<size_t>(n));
    slot.length = 0;
    build_wild_pattern(text, n, slot.body, &slot.length, wild_pattern_max, fold, quote);
    plan_slot(slot);
    return slot;
}

// pattern_match_wild over all of a slot's elements, with the ends checked against its literal
// texts and the plan taken from the slot.
bool match_compiled(const compiled_slot &pat, const char *ltar, int32_t llength, const char *tar,
                    int32_t toffset, bool save_wild, vstringl **wild_array) {
    if (wild_array != nullptr) *wild_array = nullptr;
    const char *t = ltar + toffset;
    if (pat.lead == pat.length) return llength == pat.lead && same_text(t, pat.lead_text, pat.lead);
    if (pat.lead + pat.tail > llength || !same_text(t, pat.lead_text, pat.lead) ||
        !same_text(t + (llength - pat.tail), pat.tail_text, pat.tail))
        return false;
    if (pat.too_many) return false;
    matcher m;
    set_target(m, pat.body, 1, pat.length, ltar, toffset, llength);
    m.lead_k = pat.lead + 1;
    m.lead_p = toffset + 1 + pat.lead;
    m.tail_k = pat.length - pat.tail + 1;
    m.tail_len = pat.tail;
    m.wildcards = pat.wildcards;
    m.dependent = pat.dependent;
    m.dep = pat.dep;
    m.infer = pat.infer;
    return search_and_save(m, tar, save_wild, wild_array);
}

template <int C>
bool match_counted(const vstring *pattern, const orve_counted_string<C> *target, bool ignore_case,
                   bool save_wild, int32_t quote, vstringl **wild_array, int offset_shift,
                   uint32_t length_mask) {
    int32_t build_quote, offset, length;
    unpack_quote(quote, offset_shift, length_mask, build_quote, offset, length);
    if (!save_wild || wild_array == nullptr) {
        int32_t tlen = orve::cs_len(target);
        if (offset > tlen) offset = tlen;
        int32_t remain = tlen - offset;
        int32_t range = length == 0 || length > remain ? remain : length;
        const plain_result r =
            plain_match(reinterpret_cast<const uchar *>(pattern->body), orve::cs_len(pattern),
                        reinterpret_cast<const uchar *>(target->body) + offset, range,
                        ignore_case, build_quote);
        if (r != plain_result::not_plain) {
            if (wild_array != nullptr) *wild_array = nullptr;
            return r == plain_result::match;
        }
    }
    const compiled_slot &pat = compiled_pattern(pattern->body, orve::cs_len(pattern), ignore_case, build_quote);
    int32_t tlen = orve::cs_len(target);
    if (offset > tlen) offset = tlen;
    int32_t remain = tlen - offset;
    if (length == 0 || length > remain) length = remain;
    const char *compare = target->body;
    orve_counted_string<C> folded;
    if (ignore_case) {
        lower_case_copy(folded.body + offset, target->body + offset, length);
        compare = folded.body;
    }
    return match_compiled(pat, compare, length, target->body, offset, save_wild, wild_array);
}

} // namespace

bool ipt(uint16_t a, uint16_t b, uint16_t c) {
    return (a & c) != (b & c);
}

bool build_wild_pattern(const char *patstr, int32_t patstrlen, match_wild_element *lpat,
                        int32_t *lpposition, int32_t lplength, bool ignore_case, int32_t quote) {
    if (*lpposition < 0) return false;
    compiler c{};
    c.pat = reinterpret_cast<const uchar *>(patstr);
    c.n = patstr == nullptr || patstrlen < 0 ? 0 : patstrlen;
    c.lpat = lpat;
    c.pos = lpposition;
    c.cap = lplength;
    c.start = *lpposition;
    c.fold = ignore_case;
    c.qc = quote < 0 ? -1 : (quote & 0xFF);
    c.opt_question = quote >= 0 && (quote & wild_opt_question) != 0;
    c.opt_shortest = quote >= 0 && (quote & wild_opt_shortest) != 0;
    c.percent_literal = quote >= 0 && (quote & wild_opt_percent_literal) != 0;
    c.run();
    return !c.full;
}

bool pattern_match_wild(const match_wild_element *lpat, int32_t lpstart, int32_t lpfinish,
                        const char *ltar, int32_t llength, const char *tar, int32_t toffset,
                        bool save_wild, vstringl **wild_array) {
    if (wild_array != nullptr) *wild_array = nullptr;
    if (llength < 0) llength = 0;
    if (toffset < 0) toffset = 0;
    if (llength > INT32_MAX - 1 - toffset) llength = INT32_MAX - 1 - toffset; // positions fit
    if (lpstart < 1) lpstart = 1;
    matcher m;
    set_target(m, lpat, lpstart, lpfinish, ltar, toffset, llength);
    if (ends_differ(m)) return false;
    int16_t dep[wild_stack_max];
    inference infer[wild_stack_max];
    if (!plan(m, dep, infer)) return false;
    return search_and_save(m, tar, save_wild, wild_array);
}

bool match_wild(const vstring *pattern, const vstring *target, bool ignore_case, bool save_wild,
                int32_t quote, vstringl **wild_array) {
    return match_counted(pattern, target, ignore_case, save_wild, quote, wild_array, 18, 0x1FF);
}

bool bigmatch_wild(const vstring *pattern, const bigvstring *target, bool ignore_case,
                   bool save_wild, int32_t quote, vstringl **wild_array) {
    return match_counted(pattern, target, ignore_case, save_wild, quote, wild_array, 20, 0x7FF);
}
