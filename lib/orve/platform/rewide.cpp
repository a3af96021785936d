/* rewide.cpp - wide regular expressions over TRE's wide-character calls.
 *
 * 16-bit characters are widened into wchar_t buffers for TRE; the compiled pattern is a heap
 * record holding TRE's regex_t. Error codes are TRE's (REG_*); REG_NOMATCH becomes 1.
 */
#include "platform/rewide.h"

#include <tre/tre.h>

#include <new>
#include <vector>

struct re_wpattern {
    regex_t re;
};

namespace {
std::vector<wchar_t> widen(const uint16_t *s, int32_t n) {
    std::vector<wchar_t> w(static_cast<size_t>(n > 0 ? n : 0) + 1);
    for (int32_t k = 0; k < n; ++k) w[static_cast<size_t>(k)] = static_cast<wchar_t>(s[k]);
    return w;
}
} // namespace

int re_wcomp(re_wpattern **preg, const uint16_t *pattern, int32_t length, int32_t flags) {
    *preg = nullptr;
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
