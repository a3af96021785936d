/* encword_convert_fuzz.cpp - libFuzzer target for the charset conversion of encoded words in
 * header lines (the encoded-word pass of mmc_rewrite_header).
 *
 * Set up once per process by tests/complete/conversion_setup.h: the tests' charset tables
 * and a charset-conversion mapping, loaded for real, and one submission context. Byte 0 picks the header type (Subject:, Keywords: or Comments:) and the
 * split of the rest into a line's text and overflow nodes. Each run converts the line and
 * checks that the text outside the replaced encoded words is unchanged: with every
 * "=?...?=" span of the input and of the output cut out, what remains of the input must be
 * found, in order, in what remains of the output (a word written raw adds its text there),
 * and a line without encoded words comes back as it was. No CR, LF or NUL may appear, and
 * nothing may crash or leak.
 */
#include "complete/complete.h"
#include "complete/conversion_setup.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "syntax/header_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <cctype>
#include <vector>

namespace {

bool charset_char(unsigned char c) { return c > 32 && c < 127 && std::strchr("\"(),/:;<=>?@[\\]", c) == nullptr; }
bool text_char(unsigned char c) { return c > 32 && c < 127 && c != '?'; }

// The length of the encoded word "=?charset?X?text?=" at `at`, 0 when there is none.
size_t word_at(const std::string &s, size_t at) {
    if (s.compare(at, 2, "=?") != 0) return 0;
    size_t i = at + 2;
    while (i < s.size() && charset_char(static_cast<unsigned char>(s[i]))) i++;
    if (i == at + 2 || i + 2 >= s.size() || s[i] != '?' || std::strchr("BbQqHh", s[i + 1]) == nullptr ||
        s[i + 2] != '?')
        return 0;
    i += 3;
    while (i < s.size() && text_char(static_cast<unsigned char>(s[i]))) i++;
    if (s.compare(i, 2, "?=") != 0) return 0;
    return i + 2 - at;
}

// The text with its encoded words removed: every one, or only those `cut` accepts.
template <typename Cut> std::string outside_words(const std::string &s, Cut cut) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (const size_t n = word_at(s, i); n > 0 && cut(s.substr(i, n))) {
            i += n;
            continue;
        }
        out += s[i++];
    }
    return out;
}

// A word the conversion writes: its charset is one the mapping converts to.
bool written_word(const std::string &w) {
    std::string cs = w.substr(2, w.find('?', 2) - 2);
    cs = cs.substr(0, cs.find('*'));
    for (char &c : cs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return cs == "UTF-8" || cs == "ISO-8859-1" || cs == "X-UTF";
}

std::string value(const he_line_buffer *l) {
    std::string s(l->ltext.body, static_cast<size_t>(l->ltext.length));
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) s.append(o->val.body, static_cast<size_t>(o->val.length));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mm_context *context = orve_test::conversion_setup();
    if (size < 1) return 0;
    const uint8_t f = data[0];
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    for (char &c : in)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    const he_line_types types[] = {he_subject, he_keywords, he_comments};
    const he_line_types t = types[(f & 3) % 3];
    he_header h;
    he_init_header(h);
    he_line_buffer *l = orve::he_make_line(t);
    const size_t first = (f & 4) != 0 ? std::min<size_t>(in.size(), 7) : std::min<size_t>(in.size(), 1024);
    orve::cs_set(&l->ltext, in.data(), static_cast<int32_t>(first));
    bigvstringl **tail = &l->lover;
    for (size_t at = first; at < in.size();) {
        size_t k = std::min<size_t>(in.size() - at, (f & 8) != 0 ? 13 : 1024);
        bigvstringl *n = orve::new_clear_bigvstringl();
        orve::cs_set(&n->val, in.data() + at, static_cast<int32_t>(k));
        *tail = n;
        tail = &n->link;
        at += k;
    }
    orve::he_append_line(l, h, nullptr);
    mmc_rewrite_header(context, h, true, true);
    const std::string out = value(h[t]);
    for (char c : out)
        if (c == '\r' || c == '\n' || c == '\0') std::abort();
    // Cut from the output only the words the input had and the words the conversion wrote: a
    // word written raw next to other text can make what looks like a word with the text around
    // it ("=?X?B?" + the raw text + "?="), and that text must still be found.
    std::vector<std::string> words;
    outside_words(in, [&](const std::string &w) { return words.push_back(w), true; });
    const std::string a = outside_words(in, [](const std::string &) { return true; });
    const std::string b = outside_words(out, [&](const std::string &w) {
        return written_word(w) || std::find(words.begin(), words.end(), w) != words.end();
    });
    // Raw words add their text; everything else outside words stays, in order.
    size_t j = 0;
    for (char c : b)
        if (j < a.size() && a[j] == c) j++;
    if (j != a.size()) std::abort();
    if (out.find("=?") == std::string::npos && in.find("=?") == std::string::npos && out != in) std::abort();
    he_dispose_header(h);
    return 0;
}
