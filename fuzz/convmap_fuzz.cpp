// Conversion maps and the Unicode decoders on arbitrary bytes and capacities.
//
// Input: byte 0 chooses the map (one of the pairs below), bytes 1-2 the capacity (its sign bit
// asks for a reset), the rest is the text. Checks: the output never passes the capacity, every
// decoder walk advances and ends, and valid UTF-8 through UTF-7 (both forms) and UTF-16 and back
// is the identity.
#include "charset/convmap.h"
#include "charset/utf.h"
#include "charset/utf8out.h"
#include "charset_fuzz.h"
#include "core/xtext.h"

#include <string>
#include <vector>

namespace {

constexpr const char *CHARNAMES =
    "NU 0000 NULL\nEC 001B ESCAPE\nSP 0020 SPACE\nNS 0023 NUMBER SIGN\nA 0041 LATIN CAPITAL LETTER A\n"
    "E 0045 LATIN CAPITAL LETTER E\na 0061 LATIN SMALL LETTER A\ne 0065 LATIN SMALL LETTER E\n"
    "Pd 00A3 POUND SIGN\nAE 00C6 LATIN CAPITAL LETTER AE\ne' 00E9 LATIN SMALL LETTER E WITH ACUTE\n"
    "\"' 0301 COMBINING ACUTE ACCENT\nEu 20AC EURO SIGN\npu00 E000 PRIVATE USE\n";
constexpr const char *CHARSETS =
    "&charset US-ASCII\n&code 0\nNU EC SP NS A E a e\n\n"
    "&charset X-ONE\n&g1esc 2D41\n&code 0\nNU EC SP Pd A E a e e' AE Eu \"'\n&comb2 A E AE\n&comb2 e \"' e'\n\n"
    "&charset X-NAT\n&g0esc 2841\n&code 0\nNU EC SP Pd A E a e\n\n"
    "&charset X-PU\n&code 0\nNU SP a pu00 e'\n\n"
    "&charset UTF-8\n&special 5\n\n&charset UTF-7\n&special 8\n\n&charset UTF-16BE\n&special 11\n\n"
    "&charset X-IMAP\n&special 17\n\n&charset X-2022\n&special 9\n\n&charset X-2022-8\n&special 10\n";

struct pair {
    const char *src, *dst;
};
constexpr pair PAIRS[] = {
    {"US-ASCII", "X-ONE"}, {"X-ONE", "US-ASCII"}, {"X-ONE", "X-NAT"}, {"X-ONE", "X-ONE"},
    {"X-ONE", "UTF-8"},    {"X-PU", "UTF-8"},     {"UTF-8", "X-ONE"}, {"UTF-8", "US-ASCII"},
    {"UTF-8", "UTF-8"},    {"UTF-8", "UTF-7"},    {"UTF-8", "X-IMAP"}, {"UTF-8", "UTF-16BE"},
    {"UTF-7", "UTF-8"},    {"UTF-7", "X-IMAP"},   {"UTF-7", "UTF-16BE"}, {"X-IMAP", "UTF-8"},
    {"X-IMAP", "UTF-7"},   {"X-IMAP", "UTF-16BE"}, {"UTF-16BE", "UTF-8"}, {"UTF-16BE", "UTF-7"},
    {"UTF-16BE", "X-IMAP"}, {"X-2022", "UTF-8"},   {"X-2022", "X-ONE"}, {"X-2022-8", "UTF-8"},
};
constexpr int NPAIRS = sizeof PAIRS / sizeof PAIRS[0];

int32_t idx(const char *name) {
    vstring v{};
    orve::cs_sets(&v, name);
    return ch_find_charset(&v);
}

std::vector<ch_map *> &maps() {
    static std::vector<ch_map *> m;
    return m;
}

void load() {
    charset_fuzz::table_dir();
    charset_fuzz::restore();
    charset_fuzz::write("charnames.txt", CHARNAMES, std::strlen(CHARNAMES));
    charset_fuzz::write("charsets.txt", CHARSETS, std::strlen(CHARSETS));
    charset_fuzz::write("charsubs.txt", "{e'} {e \"'}\n", 12);
    if (ch_init() != 9) std::abort();
    for (const pair &p : PAIRS) {
        ch_map *m = new ch_map{};
        if (ch_build_map(idx(p.src), idx(p.dst), m, 0) != 9) std::abort();
        maps().push_back(m);
    }
    std::atexit([] {
        for (ch_map *m : maps()) {
            ch_dispose_map(m);
            delete m;
        }
        maps().clear();
    });
}

std::string apply(ch_map *m, const std::string &in, int32_t cap) {
    std::string out(static_cast<size_t>(cap < 0 ? -cap : cap) + 1, '\0');
    int32_t len = -1;
    ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len, cap, m);
    if (len < 0 || len > (cap < 0 ? -cap : cap)) std::abort();
    out.resize(static_cast<size_t>(len));
    return out;
}

template <typename F> void walk(int32_t n, F next) {
    int32_t pos = 1;
    for (int guard = 0;; guard++) {
        const int32_t before = pos;
        const int32_t c = next(&pos);
        if (c < 0) return;
        if (pos <= before || guard > n + 1) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool loaded = (load(), true);
    (void)loaded;
    if (size < 3 || size > 20000) return 0;
    const int which = data[0] % NPAIRS;
    int32_t cap = ((data[1] & 0x7F) << 8 | data[2]) % 9000;
    if (data[1] & 0x80) cap = -cap;
    const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());

    // An ISO 2022 map keeps the sub-maps of its designations: each run gets its own, so
    // that what a run allocates is freed by it.
    ch_map *chosen = maps()[static_cast<size_t>(which)];
    if (chosen->converter == ch_use_iso_2022_map) {
        ch_map *own = new ch_map{};
        if (ch_build_map(chosen->srccs, chosen->dstcs, own, 0) != 9) std::abort();
        apply(own, text, cap);
        apply(own, text, cap > 0 ? cap : -cap); // designations carried into a second call
        ch_dispose_map(own);
        delete own;
    } else {
        apply(chosen, text, cap);
    }

    int32_t st = 0, bits = 0, count = 0;
    walk(n, [&](int32_t *pos) { return getutf7(p, n, pos, &st, &bits, &count); });
    st = bits = count = 0;
    walk(n, [&](int32_t *pos) { return getutf7_imap(p, n, pos, &st, &bits, &count); });
    walk(n, [&](int32_t *pos) { return getutf16_be(p, n, pos); });
    walk(n, [&](int32_t *pos) { return util_getutf8(p, n, pos); });

    // valid UTF-8 (the input cut at its first malformed sequence) round-trips
    int32_t pos = 1, last = 1, c;
    while ((c = util_getutf8(p, n, &pos)) >= 0) last = pos;
    const std::string valid = text.substr(0, static_cast<size_t>(last - 1));
    const int32_t room = static_cast<int32_t>(valid.size()) * 4 + 16;
    auto through = [&](int a, int b) {
        const std::string mid = apply(maps()[static_cast<size_t>(a)], valid, room);
        if (apply(maps()[static_cast<size_t>(b)], mid, room) != valid) std::abort();
    };
    through(9, 12);  // UTF-7
    through(10, 15); // IMAP UTF-7
    through(11, 18); // UTF-16BE

    // the fast UTF-8 to UTF-16 path against the plain reader and writer, at the same capacity
    const int32_t room16 = cap < 0 ? -cap : cap;
    std::string plain(static_cast<size_t>(room16) + 1, '\0');
    int32_t plen = 0;
    pos = 1;
    while ((c = util_getutf8(p, n, &pos)) >= 0) catutf16_be(plain.data(), &plen, room16, c);
    plain.resize(static_cast<size_t>(plen));
    if (apply(maps()[11], text, room16) != plain) std::abort();

    // the prepared forms of a table set to UTF-8 against its table and the plain writer
    const ch_charset_def *one = ch_charset(maps()[4]->srccs);
    std::string forms(static_cast<size_t>(room16) + 1, '\0');
    int32_t flen = 0;
    for (unsigned char b : text)
        util_catutf8(forms.data(), &flen, room16, b < one->count ? one->unicode_values[b] : 0xFFFF);
    forms.resize(static_cast<size_t>(flen));
    if (apply(maps()[4], text, room16) != forms) std::abort();
    return 0;
}
