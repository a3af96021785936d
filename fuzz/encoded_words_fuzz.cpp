/* encoded_words_fuzz.cpp - libFuzzer target for the RFC 2047 decoder and encoder.
 *
 * Input layout: byte 0 picks the mode (bit 0 word mode, bit 1 comment-only mode), the rest is
 * the text. Each run decodes the text as it stands (short and long forms, with conversion asked
 * for and refused by the stand-in charset layer), then encodes it as ISO-8859-1 in the long
 * form and decodes the result: the decoded text must equal the input with CR, LF and NUL read
 * as blanks. The word mode leaves plain words as they are, so texts holding "=?" (which could
 * read as a word) are only decoded. Every encoded word written holds at most 75 characters
 * (the stand-in allows every break in ISO-8859-1); a text of well-formed UTF-8 encoded whole
 * as UTF-8 gives words that each decode alone to well-formed UTF-8 and together to the text.
 * Any mismatch aborts.
 */
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "core/xtext.h"
#include "syntax/encoded_words.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

int32_t find_charset(const vstring *name, int32_t *kind) {
    *kind = 0;
    const int32_t n = orve::cs_len(name);
    if (n == 10 && strncasecmp(name->body, "ISO-8859-1", 10) == 0) return 2;
    if (n == 5 && strncasecmp(name->body, "UTF-8", 5) == 0) return 4;
    return -1;
}
bool break_ok(const char *, int32_t length, unsigned char nextch, int32_t index) {
    if (length < 1 || index != 4) return true;
    return (nextch & 0xC0) != 0x80;
}
bool equal(const vstring *a, const vstring *b) {
    return orve::cs_len(a) == orve::cs_len(b) &&
           strncasecmp(a->body, b->body, static_cast<size_t>(orve::cs_len(a))) == 0;
}
int32_t build_map(int32_t, int32_t, ch_map *, int32_t) {
    return 0x80 | 0x4a;
}
void apply_map(const char *, int32_t, char *, int32_t *, int32_t, ch_map *) {}
void dispose_map(ch_map *) {}

// The encoded words of a text ("=?" charset "?" X "?" text "?="), as the encoder writes them.
std::vector<std::string> words_of(const std::string &t) {
    std::vector<std::string> out;
    for (size_t at = t.find("=?"); at != std::string::npos; at = t.find("=?", at)) {
        const size_t q1 = t.find('?', at + 2);
        const size_t q2 = q1 == std::string::npos ? q1 : t.find('?', q1 + 1);
        const size_t end = q2 == std::string::npos ? q2 : t.find("?=", q2 + 1);
        if (end == std::string::npos) break;
        out.push_back(t.substr(at, end + 2 - at));
        at = end + 2;
    }
    return out;
}

std::string text_of(const bigvstring &b, const bigvstringl *over) {
    std::string out;
    orve::for_each_part(&b, over,
                        [&](const char *p, int32_t n) { out.append(p, static_cast<size_t>(n)); });
    return out;
}
void make_long(const std::string &t, bigvstring *b, bigvstringl **over) {
    orve::long_value_builder lb;
    lb.put(t.data(), static_cast<int32_t>(t.size()));
    *over = nullptr;
    lb.finish(b, over);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool installed = [] {
        he_charset_routines r{find_charset, break_ok,    equal,   build_map,
                              apply_map,    dispose_map, nullptr, nullptr};
        he_set_charset_routines(&r);
        return true;
    }();
    (void)installed;
    if (size < 1 || size > 8192) return 0;
    const int mode = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    vstring latin1, utf8;
    initstrings(&latin1, "ISO-8859-1");
    initstrings(&utf8, "UTF-8");

    // Decoding arbitrary bytes.
    vstring sv, sd;
    orve::cs_set(&sv, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 256)));
    he_decode_vstring(&sv, &sd, &latin1, &utf8);
    bigvstring src, dst;
    bigvstringl *srcl = nullptr, *dstl = nullptr;
    make_long(text, &src, &srcl);
    he_decode_map *map = nullptr;
    bool copied = (mode & 4) != 0;
    int32_t list[2];
    int32_t count = 0;
    he_decode_bigvstring2(&src, srcl, &dst, &dstl, &utf8, nullptr, &copied, HE_DECODE_CONVERT, &map,
                          list, &count, 2);
    he_dispose_decode_map(&map);
    dispose_bigvstringl_list(&dstl);

    // Encoding and decoding back.
    const bool words = (mode & 1) != 0, comments = (mode & 2) != 0;
    he_encode_bigvstring(&src, srcl, &dst, &dstl, &latin1, words, comments);
    if (!comments && !(words && text.find("=?") != std::string::npos)) {
        bigvstring back;
        bigvstringl *backl = nullptr;
        copied = false;
        he_decode_bigvstring(&dst, dstl, &back, &backl, &latin1, nullptr, &copied, 0, nullptr);
        const std::string got = copied ? text_of(back, backl) : text_of(dst, dstl);
        std::string want = text;
        for (char &c : want)
            if (c == '\r' || c == '\n' || c == '\0') c = ' ';
        if (got != want) std::abort();
        dispose_bigvstringl_list(&backl);
    }
    // Words the encoder wrote (not those of the input that the word modes keep).
    if (text.find("=?") == std::string::npos)
        for (const std::string &w : words_of(text_of(dst, dstl)))
            if (w.size() > 75) std::abort();
    dispose_bigvstringl_list(&dstl);

    // Well-formed UTF-8 as one run: each word holds whole characters.
    if (!words && !comments && !text.empty() && orve::valid_utf8(text) &&
        text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
        he_encode_bigvstring(&src, srcl, &dst, &dstl, &utf8, false, false);
        std::string whole;
        for (const std::string &w : words_of(text_of(dst, dstl))) {
            if (w.size() > 75) std::abort();
            vstring wv, wd;
            orve::cs_set(&wv, w.data(), static_cast<int32_t>(w.size()));
            he_decode_vstring(&wv, &wd, &utf8, nullptr);
            const std::string d(wd.body, static_cast<size_t>(orve::cs_len(&wd)));
            if (!orve::valid_utf8(d)) std::abort();
            whole += d;
        }
        if (whole != text) std::abort();
        dispose_bigvstringl_list(&dstl);
    }
    dispose_bigvstringl_list(&srcl);
    return 0;
}
