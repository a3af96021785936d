// The header layer's RFC 2047 coder through the charset routines registered at load: words in
// another charset are converted, and long UTF-8 text is split only between characters.
#include "map_fixture.h"

#include "core/lists.h"
#include "core/longvalue.h"
#include "core/xtext.h"
#include "syntax/encoded_words.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace charset_test;

// Encoded text is produced or consumed by the he_* coder and compared as plain bytes. A long
// result lies partly in a bigvstring and partly in an overflow list, which long_text joins in
// order; the list must be disposed of only after that.
std::string long_text(const bigvstring &b, const bigvstringl *over) {
    std::string out;
    orve::for_each_part(&b, over, [&](const char *p, int32_t n) { out.append(p, static_cast<size_t>(n)); });
    return out;
}

// The position counts from 1 and is moved on by each call, until a negative result means either
// the end or a bad sequence. Valid text stops with UTF8_END exactly one past its last byte.
bool valid_utf8(const std::string &s) {
    int32_t pos = 1, c;
    while ((c = util_getutf8(s.data(), static_cast<int32_t>(s.size()), &pos)) >= 0) {}
    return c == UTF8_END && pos == static_cast<int32_t>(s.size()) + 1;
}

TEST_F(MapTest, DecoderConvertsWordsOfAnotherCharset) {
    bigvstring src{}, dst{};
    // 43 is the length of the literal: 23 for the first word, 5 for " and ", 15 for the second.
    orve::cs_set(&src, "=?ISO-8859-1?Q?caf=E9?= and =?X-SRC?Q?=80?=", 43);
    bigvstringl *dstl = nullptr;
    const vstring utf8 = vs("UTF-8");
    bool copied = false;
    he_decode_map *cache = nullptr;
    he_decode_bigvstring(&src, nullptr, &dst, &dstl, &utf8, nullptr, &copied, HE_DECODE_CONVERT,
                         &cache);
    EXPECT_TRUE(copied);
    EXPECT_EQ(long_text(dst, dstl), "caf\xC3\xA9 and \xC3\xA9");
    dispose_bigvstringl_list(&dstl);
    ASSERT_NE(cache, nullptr);
    // The cache remembers the target charset, belongs to the caller, and is set back to null when
    // disposed of.
    EXPECT_EQ(cache->dstcs, index("UTF-8"));
    he_dispose_decode_map(&cache);
    EXPECT_EQ(cache, nullptr);
}

TEST_F(MapTest, EncoderSplitsUtf8OnlyBetweenCharacters) {
    std::string subject;
    // Every third step adds a 3-byte and a 4-byte character with no blank after them, giving split
    // points inside characters of 2, 3 and 4 bytes. The subject comes to 254 bytes.
    for (int i = 0; i < 40; i++) subject += i % 3 ? "\xC3\xA9t\xC3\xA9 " : "\xE2\x82\xAC\xF0\x9F\x98\x80";
    bigvstring src{}, dst{};
    orve::cs_set(&src, subject.data(), static_cast<int32_t>(subject.size()));
    bigvstringl *dstl = nullptr;
    const vstring utf8 = vs("UTF-8");
    he_encode_bigvstring(&src, nullptr, &dst, &dstl, &utf8, false, false);
    const std::string encoded = long_text(dst, dstl);
    dispose_bigvstringl_list(&dstl);
    std::istringstream words(encoded);
    std::string word, joined;
    int count = 0;
    while (words >> word) {
        ASSERT_EQ(word.rfind("=?UTF-8?", 0), 0u) << word;
        vstring w = vs(word), out{};
        // Each word is decoded by itself, so a character cut in two would leave invalid UTF-8 in
        // both halves.
        he_decode_vstring(&w, &out, &utf8, nullptr);
        const std::string decoded = charset_test::text(out);
        EXPECT_TRUE(valid_utf8(decoded)) << word;
        joined += decoded;
        ++count;
    }
    EXPECT_GT(count, 3);
    std::string compact;
    // Blanks are dropped from both sides, so it does not matter whether one ended up inside a word
    // or between two.
    for (char c : subject)
        if (c != ' ') compact += c;
    std::string joined_compact;
    for (char c : joined)
        if (c != ' ') joined_compact += c;
    EXPECT_EQ(joined_compact, compact);
}

} // namespace

namespace {

using namespace charset_test;

TEST_F(MapTest, EscapeSequenceCharsetsAreBEncoded) {
    // The text contains an ESC byte, and each of these charsets must get the B encoding, whatever
    // the coder would choose for other text.
    for (const char *cs : {"ISO-2022-X", "ISO-2022-JP", "X-KIND-4", "X-KIND-10", "X-KIND-12"}) {
        const vstring src = vs("a\x1b(Ab"), name = vs(cs);
        vstring out{};
        he_encode_vstring(&src, &out, &name, nullptr, false);
        EXPECT_EQ(text(out).rfind("=?" + std::string(cs) + "?B?", 0), 0u) << cs << ": " << text(out);
    }
}

} // namespace
