// Bounded formatting: the limit and the cut, the system's own conversions and padding rules,
// the wrappers over plain buffers and counted strings, the byte searches, and a seeded
// differential sweep against glibc snprintf for the conversions both share.
#include "support/cs_fixtures.h"
#include "core/format.h"

#include "core/fatal.h"
#include "core/vstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <map>
#include <string>
#include <vector>

namespace {

using orve_test::vs;

constexpr char guard_byte = '\x7f';

struct result {
    int32_t r;
    int32_t n;
    std::string text;
};

// Formats into `maxlen` bytes of a larger buffer and checks that nothing past `maxlen` was
// touched and that a NUL follows the characters written.
template <class... A> result fmt(int32_t maxlen, const char *f, A... args) {
    std::vector<char> buf(static_cast<size_t>(maxlen) + 32, guard_byte);
    int32_t n = -99;
    int32_t r = strlprintf(buf.data(), maxlen, &n, f, args...);
    for (size_t i = static_cast<size_t>(maxlen); i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], guard_byte) << "byte " << i << " past maxlen " << maxlen << " for " << f;
    }
    EXPECT_GE(n, 0);
    EXPECT_LT(n, maxlen);
    if (n >= 0 && n < maxlen) {
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    }
    return {r, n, std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0)};
}

template <class... A> std::string full(const char *f, A... args) {
    result res = fmt(512, f, args...);
    EXPECT_EQ(res.r, res.n) << f;
    return res.text;
}

TEST(Vstrprintf, InvalidArgumentsWriteNothing) {
    char buf[8];
    std::memset(buf, guard_byte, sizeof buf);
    int32_t n = 77;
    EXPECT_EQ(strlprintf(buf, 0, &n, "abc"), -1);
    EXPECT_EQ(n, 0);
    n = 77;
    EXPECT_EQ(strlprintf(buf, -5, &n, "abc"), -1);
    EXPECT_EQ(n, 0);
    n = 77;
    EXPECT_EQ(strlprintf(nullptr, 8, &n, "abc"), -1);
    EXPECT_EQ(n, 0);
    n = 77;
    EXPECT_EQ(strlprintf(buf, 8, &n, nullptr), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(strprintf(buf, 0, "abc"), -1);
    for (char c : buf) EXPECT_EQ(c, guard_byte);
}

TEST(Vstrprintf, MaxlenOneHoldsOnlyTheNul) {
    EXPECT_EQ(fmt(1, "").r, 0);
    EXPECT_EQ(fmt(1, "x").r, -1);
    EXPECT_EQ(fmt(1, "%d", 5).r, -1);
    EXPECT_EQ(fmt(1, "%5s", "").r, 0); // an empty %s writes nothing, so nothing is cut
    result r = fmt(1, "%n", static_cast<int32_t *>(nullptr));
    EXPECT_EQ(r.r, 0);
}

TEST(Vstrprintf, CutOutputIsTerminatedAndCounted) {
    result r = fmt(3, "abc");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.n, 2);
    EXPECT_EQ(r.text, "ab");

    r = fmt(3, "ab"); // exactly fills: not a cut
    EXPECT_EQ(r.r, 2);
    EXPECT_EQ(r.text, "ab");

    r = fmt(5, "%10d", 7); // cut inside padding
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.text, "    ");

    r = fmt(5, "x%s", "abcdef"); // cut inside the text
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.text, "xabc");

    r = fmt(6, "%05d", -42); // cut after the sign-first zero padding
    EXPECT_EQ(r.r, 5);
    EXPECT_EQ(r.text, "-0042");
    r = fmt(5, "%05d", -42);
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.text, "-004");
}

// Every prefix length of one rich format: the result is the prefix of the full text, cut
// exactly where the room ends, and nothing is written past the buffer.
TEST(Vstrprintf, EveryLimitGivesThePrefixOfTheFullText) {
    vstring v = vs("counted");
    const char *f = "<%-6s|%05d|%x|%v|%.*s|%8.3s|%c%%|%-05d|%e>";
    std::string whole = full(f, "ab", -42, 0xbeefu, &v, 3, "a\0b", "xyzw", 'Q', 42, 0.25);
    ASSERT_EQ(whole, "<ab    |-0042|beef|counted|a" + std::string(1, '\0') +
                         "b|     xyz|Q%|42000|2.500000e-01>");
    for (int32_t m = 1; m <= static_cast<int32_t>(whole.size()) + 2; ++m) {
        result r = fmt(m, f, "ab", -42, 0xbeefu, &v, 3, "a\0b", "xyzw", 'Q', 42, 0.25);
        size_t keep = std::min(whole.size(), static_cast<size_t>(m - 1));
        EXPECT_EQ(r.text, whole.substr(0, keep)) << m;
        EXPECT_EQ(r.r, keep == whole.size() ? static_cast<int32_t>(keep) : -1) << m;
    }
}

TEST(Vstrprintf, StringConversions) {
    vstring empty = vs("");
    vstring abc = vs("abc");
    EXPECT_EQ(full("[%5s]", ""), "[]"); // no padding for an empty text
    EXPECT_EQ(full("[%-5s]", ""), "[]");
    EXPECT_EQ(full("[%5v]", &empty), "[     ]"); // an empty counted string is padded
    EXPECT_EQ(full("[%-5v]", &abc), "[abc  ]");
    EXPECT_EQ(full("[%5s]", "ab"), "[   ab]");
    EXPECT_EQ(full("[%.3s]", "abcdef"), "[abc]");
    EXPECT_EQ(full("[%.10s]", "ab"), "[ab]");
    EXPECT_EQ(full("[%4.10s]", ""), "[    ]");     // empty text under a precision: padded
    EXPECT_EQ(full("[%5.0s]%d", "abc", 7), "[]7"); // N = 0: nothing, argument still taken
    EXPECT_EQ(full("[%.*s]", 3, "a\0b"), std::string("[a\0b]", 5));
    EXPECT_EQ(full("[%5.*s]", 2, "xyz"), "[   xy]");
    EXPECT_EQ(full("[%5.*s]%d", 0, "abc", 7), "[]7"); // both arguments taken
    EXPECT_EQ(full("[%.*s]%d", -4, "abc", 8), "[]8");
    EXPECT_EQ(full("[%c]", 0), std::string("[\0]", 3));
    EXPECT_EQ(full("[%3c]", 'z' + 256), "[  z]"); // low 8 bits
}

TEST(Vstrprintf, PrecisionReadsNoFurtherThanItsCount) {
    // Three bytes with no NUL after them: %.3s and %.*s must not look past them.
    std::unique_ptr<char[]> raw(new char[3]{'x', 'y', 'z'});
    EXPECT_EQ(full("%.3s", raw.get()), "xyz");
    EXPECT_EQ(full("%.*s", 3, raw.get()), "xyz");
    EXPECT_EQ(fmt(2, "%.*s", 3, raw.get()).text, "x");
}

TEST(Vstrprintf, IntegerConversionsAndPadding) {
    struct Case {
        const char *f;
        int v;
        const char *want;
    };
    for (Case c :
         {Case{"%05d", -42, "-0042"}, Case{"%6d", -42, "   -42"}, Case{"%06d", -42, "-00042"},
          Case{"%-5d", 42, "42   "}, Case{"%-05d", 42, "42000"}, Case{"%-05d", -4, "-4000"},
          Case{"%x", 255, "ff"}, Case{"%X", 255, "FF"}, Case{"%o", 8, "10"},
          Case{"%u", -1, "4294967295"}, Case{"%d", INT_MIN, "-2147483648"},
          Case{"%x", INT_MIN, "80000000"}, Case{"%d", 0, "0"}, Case{"%05x", 0, "00000"},
          Case{"%ld", 17, "17"}, Case{"%-0ld", 3, "3"}, Case{"%08X", 0xABC, "00000ABC"}}) {
        EXPECT_EQ(full(c.f, c.v), c.want) << c.f << " " << c.v;
    }
    EXPECT_EQ(full("[%*d]", 4, 7), "[   7]");
    EXPECT_EQ(full("[%-*d]", 4, 7), "[7   ]");
    EXPECT_EQ(full("[%*d]", -4, 7), "[7]"); // a negative width means no padding
}

TEST(Vstrprintf, PercentUnknownConversionsAndEndOfFormat) {
    EXPECT_EQ(full("100%%"), "100%");
    EXPECT_EQ(full("[%5%]"), "[%]"); // written without padding
    EXPECT_EQ(full("[%q]"), "[%q]");
    EXPECT_EQ(full("[%-q]"), "[-q]");
    EXPECT_EQ(full("[%4q]"), "[  4q]");
    EXPECT_EQ(full("%q%d", 5), "%q5"); // no argument taken
    EXPECT_EQ(full("abc%"), "abc");
    EXPECT_EQ(full("abc%-05"), "abc");
    // A precision before another conversion is text and takes no argument.
    EXPECT_EQ(full("%.2f|%d", 9), ".2f|9");
    EXPECT_EQ(full("%.*d|%d", 9), ".*d|9");
    EXPECT_EQ(full("%.s|%d", 9), ".s|9");
    EXPECT_EQ(full("%.x|%d", 9), ".x|9");
    EXPECT_EQ(full("ab%.7"), "ab.7");
    EXPECT_EQ(fmt(3, "%.2f").text, ".2");
}

TEST(Vstrprintf, CountSoFar) {
    int32_t a = -1, b = -1;
    result r = fmt(64, "ab%ncd%5d%n", &a, 1, &b);
    EXPECT_EQ(r.text, "abcd    1");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 9);
}

TEST(Vstrprintf, SystemErrorText) {
    errno = ENOENT;
    EXPECT_EQ(full("[%m]"), "[No such file or directory]");
    errno = EACCES;
    EXPECT_EQ(full("[%-20m]"), "[Permission denied   ]");
    errno = 12345; // no system text
    EXPECT_EQ(full("[%m]"), "[12345]");
    errno = -5;
    EXPECT_EQ(full("[%m]"), "[-5]");
}

TEST(Vstrprintf, RealConversions) {
    EXPECT_EQ(full("%f", 0.1), "0.100000");
    EXPECT_EQ(full("%f", 16777217.0), "16777216.000000"); // narrowed to single precision
    EXPECT_EQ(full("%f", -2.5), "-2.500000");
    EXPECT_EQ(full("%f", 1e39), "inf"); // beyond single precision
    EXPECT_EQ(full("%f", -1e39), "-inf");
    EXPECT_EQ(full("%f", 0.0078125), "0.007812"); // exact tie rounds to even, as printf
    EXPECT_EQ(full("%12f", 1.5), "    1.500000");
    EXPECT_EQ(full("%e", 0.5), "5.000000e-01");
    EXPECT_EQ(full("%e", 1e300), "1.000000e+300"); // %e keeps double precision
    EXPECT_EQ(full("%e", 0.0), "0.000000e+00");
    EXPECT_EQ(full("%-14e|", 12345.678), "1.234568e+04  |");
}

TEST(Vstrprintf, NullTextPointersAreFatal) {
    const char *np = nullptr;
    const vstring *nv = nullptr;
    char buf[16];
    EXPECT_THROW(strprintf(buf, 16, "%s", np), orve::fatal_error);
    EXPECT_THROW(strprintf(buf, 16, "%v", nv), orve::fatal_error);
    EXPECT_THROW(strprintf(buf, 16, "%.*s", 2, np), orve::fatal_error);
    EXPECT_THROW(strprintf(buf, 16, "%.3s", np), orve::fatal_error);
    // Pointers that are never read may be null.
    EXPECT_EQ(strprintf(buf, 16, "%.*s%.0s", 0, np, np), 0);
}

TEST(FormatWrappers, CountedStrings) {
    vstring v;
    std::string text300(300, 'a');
    EXPECT_EQ(strvprintf(&v, "%s", text300.c_str()), -1);
    EXPECT_EQ(v.length, 255);
    EXPECT_EQ(v.body[255], '\0');
    EXPECT_EQ(strvprintf(&v, "n=%d", 12), 4);
    EXPECT_EQ(std::string(v.body, v.length), "n=12");
    EXPECT_EQ(strvcatf(&v, ",%s", "x"), 2);
    EXPECT_EQ(std::string(v.body, v.length), "n=12,x");

    initstring(&v, text300.data(), 256);
    EXPECT_EQ(strvcatf(&v, "z"), -1);
    EXPECT_EQ(v.length, 256);
    EXPECT_EQ(strvcatf(&v, ""), -1); // no room at all is an invalid size
    v.length = 250;
    EXPECT_EQ(strvcatf(&v, "%s", "0123456789"), -1);
    EXPECT_EQ(v.length, 255);
    EXPECT_EQ(std::string(v.body + 250, 5), "01234");

    bigvstring b;
    std::string text2000(2000, 'b');
    EXPECT_EQ(strbigvprintf(&b, "%s", text2000.c_str()), -1);
    EXPECT_EQ(b.length, 1023);
    b.length = 1000;
    EXPECT_EQ(strbigvcatf(&b, "%d", 7), 1);
    EXPECT_EQ(b.length, 1001);
    EXPECT_EQ(b.body[1000], '7');
}

TEST(FormatWrappers, OffsetsAndPointers) {
    char buf[10];
    int32_t off = 0;
    EXPECT_EQ(strlcatf(buf, 10, &off, "%s", "abc"), 3);
    EXPECT_EQ(strlcatf(buf, 10, &off, "-%d", 42), 3);
    EXPECT_EQ(off, 6);
    EXPECT_EQ(strlcatf(buf, 10, &off, "%s", "wxyz"), -1);
    EXPECT_EQ(off, 9);
    EXPECT_STREQ(buf, "abc-42wxy");
    EXPECT_EQ(strlcatf(buf, 10, &off, "q"), -1);
    EXPECT_EQ(off, 9);
    int32_t bad = -4; // would place the output before the buffer
    char guarded[16];
    std::memset(guarded, guard_byte, sizeof guarded);
    EXPECT_EQ(strlcatf(guarded + 8, 8, &bad, "boom"), -1);
    EXPECT_EQ(bad, -4);
    for (char c : guarded) EXPECT_EQ(c, guard_byte);

    char line[8];
    char *p = line;
    EXPECT_EQ(straprintf(&p, 8, "%d", 123), 3);
    EXPECT_EQ(p, line + 3);
    EXPECT_EQ(straprintf(&p, 8 - 3, "%s", "abcdef"), -1);
    EXPECT_EQ(p, line + 7);
    EXPECT_STREQ(line, "123abcd");
}

TEST(ByteSearch, LastByte) {
    const char data[] = {'a', 'b', 'a', '\xe9', 'c'};
    EXPECT_EQ(lstrrchr(data, 5, 'a'), data + 2);
    EXPECT_EQ(lstrrchr(data, 2, 'a'), data);
    EXPECT_EQ(lstrrchr(data, 5, 'z'), nullptr);
    EXPECT_EQ(lstrrchr(data, 0, 'a'), nullptr);
    EXPECT_EQ(lstrrchr(data, 5, 0xe9), nullptr); // bytes are read as signed characters
    EXPECT_EQ(lstrrchr(data, 5, 0xe9 - 256), data + 3);
}

TEST(ByteSearch, Substring) {
    const char *d = "abcabcd";
    EXPECT_EQ(lstrstr(d, 7, "abcd", 4), d + 3);
    EXPECT_EQ(lstrstr(d, 7, "bc", 2), d + 1);
    EXPECT_EQ(lstrstr(d, 7, "x", 0), d);
    EXPECT_EQ(lstrstr(d, -1, "cd", -1), d + 5);
    EXPECT_EQ(lstrstr(d, 6, "cd", 2), nullptr); // the match would end past dlen
    EXPECT_EQ(lstrstr(d, 2, "abc", 3), nullptr);
    const char nul[] = {'a', '\0', 'b'};
    EXPECT_EQ(lstrstr(nul, 3, "\0b", 2), nul + 1); // NUL bytes compare like any other
}

// Differential sweep: random directives that vstrprintf and glibc define alike (no '-' with
// '0', no '0' with %s/%c, no empty %s, no negative zero-padded reals), random literal text
// around them and random buffer sizes. Expected: glibc's text cut to maxlen - 1, and -1
// exactly when glibc needed more room.
TEST(VstrprintfDifferential, SeededSweepAgainstSnprintf) {
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string alphabet = "abc XYZ-09.:";
    auto literal = [&]() {
        std::string s;
        for (int k = pick(6); k > 0; --k) s += alphabet[static_cast<size_t>(pick(12))];
        return s;
    };
    const char convs[] = {'d', 'u', 'o', 'x', 'X', 'c', 's', 'S', 'f', 'e'}; // S: %.Ns
    // Each directive kind must have been drawn and checked, cut and uncut: a sweep that never
    // reached one would pass without testing it.
    std::map<char, int> whole, cut;
    for (int iter = 0; iter < 20000; ++iter) {
        char conv = convs[pick(10)];
        bool left = pick(3) == 0;
        bool zero = !left && pick(3) == 0 && conv != 's' && conv != 'S' && conv != 'c';
        bool star = pick(4) == 0;
        int width = pick(4) == 0 ? 0 : pick(30);
        bool ell = pick(4) == 0 && std::strchr("duoxX", conv);
        int prec = 1 + pick(12);

        int ival = 0;
        unsigned uval = 0;
        double dval = 0;
        std::string sval;
        switch (conv) {
        case 'd': {
            int choice = pick(4);
            ival = choice == 0 ? INT_MIN : choice == 1 ? INT_MAX : static_cast<int>(rng());
            if (pick(2)) ival %= 100000;
            break;
        }
        case 'c':
            ival = 32 + pick(95);
            break;
        case 's':
        case 'S':
            for (int k = (conv == 's' ? 1 : 0) + pick(20); k > 0; --k)
                sval += static_cast<char>('a' + pick(26));
            break;
        case 'f':
        case 'e': {
            std::uniform_real_distribution<double> mag(-12, 12);
            dval = std::pow(10.0, mag(rng)) * (1 + pick(1000) / 7.0);
            if (!zero && pick(2)) dval = -dval;
            break;
        }
        default:
            uval = static_cast<unsigned>(rng());
            if (pick(2)) uval %= 5000;
        }

        std::string pre = literal(), post = literal();
        std::string directive = "%";
        if (left) directive += '-';
        if (zero) directive += '0';
        if (star) {
            directive += '*';
        } else if (width > 0) {
            directive += std::to_string(width);
        }
        std::string ours_dir = directive, ref_dir = directive;
        if (conv == 'S') {
            ours_dir += "." + std::to_string(prec) + "s";
            ref_dir += "." + std::to_string(prec) + "s";
        } else {
            if (ell) ours_dir += 'l';
            ours_dir += conv;
            ref_dir += conv;
        }
        std::string ours_fmt = pre + ours_dir + post, ref_fmt = pre + ref_dir + post;

        char ref[256];
        int reflen = 0;
        double narrowed = conv == 'f' ? static_cast<double>(static_cast<float>(dval)) : dval;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        auto call_ref = [&](auto v) {
            return star ? std::snprintf(ref, sizeof ref, ref_fmt.c_str(), width, v)
                        : std::snprintf(ref, sizeof ref, ref_fmt.c_str(), v);
        };
#pragma GCC diagnostic pop
        int32_t maxlen = 1 + pick(60);
        std::vector<char> buf(static_cast<size_t>(maxlen) + 8, guard_byte);
        int32_t n = -1, r = 0;
        auto call_ours = [&](auto v) {
            return star ? strlprintf(buf.data(), maxlen, &n, ours_fmt.c_str(), width, v)
                        : strlprintf(buf.data(), maxlen, &n, ours_fmt.c_str(), v);
        };
        switch (conv) {
        case 'd':
        case 'c':
            reflen = call_ref(ival);
            r = call_ours(ival);
            break;
        case 's':
        case 'S':
            reflen = call_ref(sval.c_str());
            r = call_ours(sval.c_str());
            break;
        case 'f':
        case 'e':
            reflen = call_ref(narrowed);
            r = call_ours(dval);
            break;
        default:
            reflen = call_ref(uval);
            r = call_ours(uval);
        }
        ASSERT_GE(reflen, 0);
        ASSERT_LT(reflen, static_cast<int>(sizeof ref));
        std::string want(ref, static_cast<size_t>(reflen));
        size_t keep = std::min(want.size(), static_cast<size_t>(maxlen - 1));
        ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want.substr(0, keep))
            << "ours " << ours_fmt << " ref " << ref_fmt << " maxlen " << maxlen;
        ASSERT_EQ(r, keep == want.size() ? reflen : -1) << ours_fmt << " maxlen " << maxlen;
        ASSERT_EQ(buf[static_cast<size_t>(n)], '\0');
        for (size_t i = static_cast<size_t>(maxlen); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], guard_byte) << ours_fmt;
        ++(keep == want.size() ? whole : cut)[conv];
    }
    for (char conv : convs) {
        EXPECT_GT(whole[conv], 0) << "no whole result for %" << conv;
        EXPECT_GT(cut[conv], 0) << "no cut result for %" << conv;
    }
}

} // namespace
