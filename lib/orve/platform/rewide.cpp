/* rewide.cpp - wide regular expressions over TRE's wide-character calls.
 *
 * 16-bit characters are widened into wchar_t buffers for TRE; the compiled pattern is a heap
 * record holding TRE's regex_t. Error codes are TRE's (REG_*); REG_NOMATCH becomes 1.
 *
 * Bounds: patterns reach this layer from filter scripts, so re_wcomp refuses what makes the
 * matcher's work explode: back-references (TRE backtracks exponentially on them) and counted
 * repetitions whose nested product exceeds RE_W_COUNT_LIMIT (each count copies the automaton).
 * Both give codes of our own (RE_W_EBACKREF, RE_W_ECOUNT) with texts from re_error. An
 * unmatched ")" is refused too (REG_EPAREN): TRE runs out of memory on some of them.
 */
#include "platform/rewide.h"

#include <tre/tre.h>

#include <cstdio>
#include <new>
#include <vector>

struct re_wpattern {
    regex_t re;
};

namespace {

// The count of a "{m}", "{m,}" or "{m,n}" at s[i] (its largest repetition; m for "{m,}"),
// capped just above the limit; *end is the index of the closing brace.
uint64_t read_count(const uint16_t *s, int32_t n, int32_t i, int32_t *end) {
    uint64_t low = 0, high = 0;
    bool comma = false, high_given = false;
    int32_t j = i + 1;
    for (; j < n && s[j] != '}'; ++j) {
        if (s[j] == ',') {
            comma = true;
        } else if (s[j] >= '0' && s[j] <= '9') {
            uint64_t &v = comma ? high : low;
            v = v * 10 + static_cast<uint64_t>(s[j] - '0');
            if (v > RE_W_COUNT_LIMIT) v = RE_W_COUNT_LIMIT + 1;
            if (comma) high_given = true;
        }
    }
    *end = j;
    const uint64_t count = comma && high_given ? high : low;
    return count < 1 ? 1 : count;
}

// Finds what re_wcomp refuses; 0 when the pattern is within bounds. Brackets are skipped as a
// whole, "\\x" escapes one character. Each open group keeps the largest product of counts
// inside it; a count on a closed group multiplies that product.
int scan_bounds(const uint16_t *s, int32_t n) {
    std::vector<uint64_t> inner{1};
    auto note = [&](uint64_t v) {
        if (v > inner.back()) inner.back() = v;
        return v <= RE_W_COUNT_LIMIT;
    };
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t c = s[i];
        if (c == '\\') {
            if (i + 1 < n && s[i + 1] >= '1' && s[i + 1] <= '9') return RE_W_EBACKREF;
            ++i;
        } else if (c == '[') {
            int32_t j = i + 1;
            if (j < n && s[j] == '^') ++j;
            if (j < n && s[j] == ']') ++j;
            while (j < n && s[j] != ']') {
                if (s[j] == '[' && j + 1 < n && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
                    const uint16_t close = s[j + 1];
                    j += 2;
                    while (j + 1 < n && !(s[j] == close && s[j + 1] == ']')) ++j;
                    j += 2;
                    continue;
                }
                ++j;
            }
            i = j;
        } else if (c == '(') {
            inner.push_back(1);
        } else if (c == ')' && inner.size() > 1) {
            uint64_t v = inner.back();
            inner.pop_back();
            if (i + 1 < n && s[i + 1] == '{') {
                int32_t end = i;
                v *= read_count(s, n, i + 1, &end);
                i = end;
            }
            if (!note(v)) return RE_W_ECOUNT;
        } else if (c == ')') {
            // TRE takes a lone ")" as a literal, but after an escaped backslash (the pattern
            // \\) ) it allocates without end; an unmatched ")" is refused in every position.
            return REG_EPAREN;
        } else if (c == '{') {
            int32_t end = i;
            const uint64_t v = read_count(s, n, i, &end);
            i = end;
            if (!note(v)) return RE_W_ECOUNT;
        }
    }
    return 0;
}

std::vector<wchar_t> widen(const uint16_t *s, int32_t n) {
    std::vector<wchar_t> w(static_cast<size_t>(n > 0 ? n : 0) + 1);
    for (int32_t k = 0; k < n; ++k) w[static_cast<size_t>(k)] = static_cast<wchar_t>(s[k]);
    return w;
}
} // namespace

int re_wcomp(re_wpattern **preg, const uint16_t *pattern, int32_t length, int32_t flags) {
    *preg = nullptr;
    if (const int refused = scan_bounds(pattern, length); refused != 0) return refused;
    auto *p = new (std::nothrow) re_wpattern;
    if (p == nullptr) return REG_ESPACE;
    int cflags = 0;
    if (flags & RE_W_EXTENDED) cflags |= REG_EXTENDED;
    if (flags & RE_W_ICASE) cflags |= REG_ICASE;
    std::vector<wchar_t> w = widen(pattern, length);
    int rc = tre_regwncomp(&p->re, w.data(), static_cast<size_t>(length > 0 ? length : 0), cflags);
    if (rc != 0) {
        delete p;
        return rc;
    }
    *preg = p;
    return 0;
}

int re_wexec(const re_wpattern *preg, const uint16_t *subject, int32_t length, int, int, int, int) {
    if (preg == nullptr) return REG_BADPAT;
    std::vector<wchar_t> w = widen(subject, length);
    int rc = tre_regwnexec(&preg->re, w.data(), static_cast<size_t>(length > 0 ? length : 0), 0,
                           nullptr, 0);
    if (rc == REG_NOMATCH) return RE_W_NOMATCH;
    return rc;
}

void re_error(int code, const re_wpattern *preg, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    const char *own = code == RE_W_EBACKREF ? "back-references are not supported"
                      : code == RE_W_ECOUNT ? "nested repetition counts exceed 1000"
                                            : nullptr;
    if (own != nullptr) {
        std::snprintf(buffer, size, "%s", own);
        return;
    }
    tre_regerror(code, preg ? &preg->re : nullptr, buffer, size);
}

void re_free(re_wpattern *preg) {
    if (preg == nullptr) return;
    tre_regfree(&preg->re);
    delete preg;
}

int32_t UtfToUniChar(const char *src, int32_t available, uint16_t *dst) {
    if (available <= 0) {
        *dst = 0;
        return 0;
    }
    auto b = [&](int32_t k) { return static_cast<unsigned char>(src[k]); };
    unsigned char c = b(0);
    int32_t n = c < 0x80                  ? 1
                : (c >= 0xC2 && c < 0xE0) ? 2
                : (c >= 0xE0 && c < 0xF0) ? 3
                : (c >= 0xF0 && c < 0xF5) ? 4
                                          : 0;
    if (n == 0 || n > available) {
        *dst = c;
        return 1;
    }
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (int32_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            *dst = c;
            return 1;
        }
        cp = (cp << 6) | (b(k) & 0x3Fu);
    }
    *dst = cp > 0xFFFF ? 0xFFFD : static_cast<uint16_t>(cp);
    return n;
}
