/* format.cpp - the bounded formatter vstrprintf, its wrappers, lstrrchr and lstrstr.
 *
 * Holds: vstrprintf and the wrappers strprintf, strlprintf, strlcatf, straprintf, strvprintf,
 * strvcatf, strbigvprintf, strbigvcatf; the byte searches lstrrchr and lstrstr.
 * Results: characters written, or -1 when cut or called with invalid arguments.
 * Limits: output never passes str + maxlen - 1, where the NUL goes; widths and precisions are
 * clamped to 2^31 - 1 (padding stops at the limit anyway). Numbers are built backwards in a
 * 64-byte scratch area; nothing is allocated.
 * NUL-terminated: the format, %s texts (%.Ns reads at most N bytes), the output.
 * Traps: null text or counted-string pointers take the fatal path (see format.h); the output
 * limit is checked once per block move, so a cut happens exactly at the last byte that fits.
 */
#include "core/format.h"

#include "core/fatal.h"
#include "core/vstring.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace {

constexpr char hexdigit[] = "0123456789abcdef";
constexpr char HEXDIGIT[] = "0123456789ABCDEF";

constexpr int64_t width_cap = std::numeric_limits<int32_t>::max();

// The output window: characters go to `out` while it is below `limit` (the NUL's place). The
// first character that does not fit marks the output as cut; nothing is written after that.
struct sink {
    char *out;
    char *limit;
    bool cut = false;

    size_t room() const { return static_cast<size_t>(limit - out); }

    void put(char c) {
        if (out >= limit) {
            cut = true;
            return;
        }
        *out++ = c;
    }
    void put_n(const char *p, size_t n) {
        if (n > room()) {
            n = room();
            cut = true;
        }
        std::memcpy(out, p, n);
        out += n;
    }
    void pad(char c, int64_t n) {
        if (n <= 0) return;
        size_t k = static_cast<size_t>(n);
        if (k > room()) {
            k = room();
            cut = true;
        }
        std::memset(out, c, k);
        out += k;
    }
};

// One field under its width: pad first unless `left`; for a negative %d with zero padding the
// sign goes before the zeros.
void put_field(sink &s, const char *text, size_t len, int64_t width, bool left, char padc,
               bool negative_d) {
    int64_t padn = width > static_cast<int64_t>(len) ? width - static_cast<int64_t>(len) : 0;
    if (left) {
        s.put_n(text, len);
        if (!s.cut) s.pad(padc, padn);
        return;
    }
    if (negative_d && padc == '0') {
        s.put('-');
        ++text;
        --len;
        if (!s.cut) s.pad('0', padn);
    } else {
        s.pad(padc, padn);
    }
    if (!s.cut) s.put_n(text, len);
}

// Digits of v in `base`, most significant first, ending at `end`; returns the first digit.
char *digits_backwards(uint32_t v, uint32_t base, const char *table, char *end) {
    char *p = end;
    do {
        *--p = table[v % base];
        v /= base;
    } while (v != 0);
    return p;
}

int64_t read_decimal(const char *&f) {
    int64_t n = 0;
    while (*f >= '0' && *f <= '9') {
        n = n * 10 + (*f - '0');
        if (n > width_cap) n = width_cap;
        ++f;
    }
    return n;
}

// IEEE narrowing to single precision without relying on an out-of-range conversion: values
// whose rounded magnitude exceeds FLT_MAX become infinities.
double narrow_to_float(double x) {
    constexpr double overflow = 0x1.ffffffp127; // FLT_MAX + half an ulp rounds to infinity
    if (x >= overflow) return std::numeric_limits<float>::infinity();
    if (x <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<double>(static_cast<float>(x));
}

[[noreturn]] void null_argument(char conversion) {
    char text[64];
    std::memcpy(text, "vstrprintf: null pointer for %", 30);
    text[30] = conversion;
    text[31] = '\0';
    orve::raise_fatal(orve::fatal_null_argument, text);
}

} // namespace

int32_t vstrprintf(char *str, int32_t maxlen, int32_t *outlen, const char *fmt, va_list va) {
    if (maxlen < 1 || str == nullptr || fmt == nullptr) {
        if (outlen) *outlen = 0;
        return -1;
    }
    const int saved_errno = errno;
    sink s{str, str + maxlen - 1};
    char scratch[64];
    char *const scratch_end = scratch + sizeof scratch;
    va_list ap;
    va_copy(ap, va);

    const char *f = fmt;
    for (;;) {
        const char *pct = std::strchr(f, '%');
        size_t run = pct ? static_cast<size_t>(pct - f) : std::strlen(f);
        s.put_n(f, run);
        if (s.cut || pct == nullptr) break;
        f = pct + 1;

        bool left = false;
        char padc = ' ';
        int64_t width = 0;
        if (*f == '-') {
            left = true;
            ++f;
        }
        if (*f == '0') {
            padc = '0';
            ++f;
        }
        if (*f == '*') {
            int w = va_arg(ap, int);
            width = w < 0 ? 0 : w;
            ++f;
        } else {
            width = read_decimal(f);
        }
        if (*f == 'l') ++f;
        const char conv = *f;
        if (conv == '\0') break;
        ++f;

        switch (conv) {
        case '%':
            s.put('%');
            break;
        case 'c': {
            char b = static_cast<char>(va_arg(ap, int));
            put_field(s, &b, 1, width, left, padc, false);
            break;
        }
        case 's': {
            const char *p = va_arg(ap, const char *);
            if (p == nullptr) null_argument('s');
            size_t len = std::strlen(p);
            if (len > 0) put_field(s, p, len, width, left, padc, false);
            break;
        }
        case 'v': {
            const vstring *v = va_arg(ap, const vstring *);
            if (v == nullptr) null_argument('v');
            put_field(s, v->body, static_cast<size_t>(orve::cs_len(v)), width, left, padc, false);
            break;
        }
        case '.': {
            // '.*s' and '.Ns' take arguments; any other precision is copied as text.
            const char *start = f - 1;
            if (f[0] == '*' && f[1] == 's') {
                f += 2;
                int n = va_arg(ap, int);
                const char *p = va_arg(ap, const char *);
                if (n <= 0) break;
                if (p == nullptr) null_argument('s');
                put_field(s, p, static_cast<size_t>(n), width, left, padc, false);
                break;
            }
            if (*f >= '0' && *f <= '9') {
                const char *digits = f;
                int64_t n = read_decimal(digits);
                if (*digits == 's') {
                    f = digits + 1;
                    const char *p = va_arg(ap, const char *);
                    if (n == 0) break;
                    if (p == nullptr) null_argument('s');
                    size_t len = strnlen(p, static_cast<size_t>(n));
                    put_field(s, p, len, width, left, padc, false);
                    break;
                }
                f = digits;
            } else if (*f == '*') {
                ++f;
            }
            if (*f != '\0') ++f;
            s.put_n(start, static_cast<size_t>(f - start));
            break;
        }
        case 'm': {
            const char *text = strerrordesc_np(saved_errno);
            if (text != nullptr && *text != '\0') {
                put_field(s, text, std::strlen(text), width, left, padc, false);
            } else {
                int e = saved_errno;
                uint32_t mag = e < 0 ? 0u - static_cast<uint32_t>(e) : static_cast<uint32_t>(e);
                char *p = digits_backwards(mag, 10, hexdigit, scratch_end);
                if (e < 0) *--p = '-';
                put_field(s, p, static_cast<size_t>(scratch_end - p), width, left, padc, false);
            }
            break;
        }
        case 'd': {
            int v = va_arg(ap, int);
            uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            char *p = digits_backwards(mag, 10, hexdigit, scratch_end);
            if (v < 0) *--p = '-';
            put_field(s, p, static_cast<size_t>(scratch_end - p), width, left, padc, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint32_t v = va_arg(ap, unsigned int);
            uint32_t base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            char *p = digits_backwards(v, base, conv == 'X' ? HEXDIGIT : hexdigit, scratch_end);
            put_field(s, p, static_cast<size_t>(scratch_end - p), width, left, padc, false);
            break;
        }
        case 'n': {
            int32_t *p = va_arg(ap, int32_t *);
            if (p) *p = static_cast<int32_t>(s.out - str);
            break;
        }
        case 'f':
        case 'e': {
            double x = va_arg(ap, double);
            std::to_chars_result r;
            if (conv == 'f') {
                r = std::to_chars(scratch, scratch_end, narrow_to_float(x),
                                  std::chars_format::fixed, 6);
            } else {
                r = std::to_chars(scratch, scratch_end, x, std::chars_format::scientific, 6);
            }
            size_t len = r.ec == std::errc() ? static_cast<size_t>(r.ptr - scratch) : 0;
            put_field(s, scratch, len, width, left, padc, false);
            break;
        }
        default: {
            // Unknown conversion: the character before it and itself, as a field.
            char two[2] = {f[-2], conv};
            put_field(s, two, 2, width, left, padc, false);
            break;
        }
        }
        if (s.cut) break;
    }
    va_end(ap);

    *s.out = '\0';
    int32_t written = static_cast<int32_t>(s.out - str);
    if (outlen) *outlen = written;
    return s.cut ? -1 : written;
}

namespace {
// Ends the caller's argument list on every way out, the fatal path included.
struct va_scope {
    va_list &ap;
    ~va_scope() { va_end(ap); }
};

template <int C> int32_t counted_printf(orve_counted_string<C> *s, const char *fmt, va_list ap) {
    int32_t n = 0;
    int32_t r = vstrprintf(s->body, C, &n, fmt, ap);
    s->length = n;
    return r;
}

template <int C> int32_t counted_catf(orve_counted_string<C> *s, const char *fmt, va_list ap) {
    int32_t len = orve::cs_len(s);
    int32_t n = 0;
    int32_t r = vstrprintf(s->body + len, C - len, &n, fmt, ap);
    s->length = len + n;
    return r;
}
} // namespace

int32_t strprintf(char *str, int32_t maxlen, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    return vstrprintf(str, maxlen, nullptr, fmt, ap);
}

int32_t strlprintf(char *str, int32_t maxlen, int32_t *outlen, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    return vstrprintf(str, maxlen, outlen, fmt, ap);
}

int32_t strlcatf(char *str, int32_t maxlen, int32_t *offset, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    int32_t off = *offset;
    // A negative offset would place the output before the buffer; an offset at or past the
    // end leaves no room. Both are refused like any other invalid size.
    if (off < 0 || off >= maxlen || str == nullptr) return vstrprintf(str, 0, nullptr, fmt, ap);
    int32_t n = 0;
    int32_t r = vstrprintf(str + off, maxlen - off, &n, fmt, ap);
    *offset = off + n;
    return r;
}

int32_t straprintf(char **dst, int32_t maxlen, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    int32_t n = 0;
    int32_t r = vstrprintf(*dst, maxlen, &n, fmt, ap);
    *dst += n;
    return r;
}

int32_t strvprintf(vstring *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    return counted_printf(s, fmt, ap);
}

int32_t strvcatf(vstring *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    return counted_catf(s, fmt, ap);
}

int32_t strbigvprintf(bigvstring *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    return counted_printf(s, fmt, ap);
}

int32_t strbigvcatf(bigvstring *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_scope guard{ap};
    return counted_catf(s, fmt, ap);
}

const char *lstrrchr(const char *ptr, int32_t len, int32_t c) {
    for (int32_t i = len - 1; i >= 0; --i) {
        if (static_cast<int32_t>(static_cast<signed char>(ptr[i])) == c) return ptr + i;
    }
    return nullptr;
}

const char *lstrstr(const char *data, int32_t dlen, const char *substr, int32_t slen) {
    size_t dl = dlen < 0 ? std::strlen(data) : static_cast<size_t>(dlen);
    size_t sl = slen < 0 ? std::strlen(substr) : static_cast<size_t>(slen);
    if (sl > dl) return nullptr;
    if (sl == 0) return data;
    for (size_t i = 0; i + sl <= dl; ++i) {
        if (data[i] == substr[0] && std::memcmp(data + i, substr, sl) == 0) return data + i;
    }
    return nullptr;
}
