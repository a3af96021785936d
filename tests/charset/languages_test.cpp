// Countries and languages: the two files, the lookups and the canonical form of tag lists.
#include "charset_fixture.h"

#include "core/lists.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace charset_test;

// Checks three kinds of lookup on the loaded tables: rewriting tag lists to canonical codes,
// finding the charset preferred for a tag, and going between country codes and names. The helpers
// canonical and charset_of turn the results into plain strings, and are called after load() has
// returned 9. Long lists travel in a bigvstring continued by a chain of bigvstringl nodes, which
// the tests dispose themselves. The error tests replace one table file, load again and compare the
// exact message, including the number of the offending line.
std::string canonical(const std::string &in) {
    bigvstring b{}, out{};
    orve::cs_set(&b, in.data(), static_cast<int32_t>(in.size()));
    bigvstringl *over = nullptr;
    ch_canonicalize_language(&b, nullptr, &out, &over);
    std::string s(out.body, static_cast<size_t>(out.length));
    for (const bigvstringl *n = over; n; n = n->link) s.append(n->val.body, static_cast<size_t>(n->val.length));
    dispose_bigvstringl_list(&over);
    return s;
}

std::string charset_of(const std::string &tag) {
    const vstring t = vs(tag);
    // Preset so that a tag without a charset must actively clear the result; xx-YY expects an
    // empty string, not "stale".
    vstring cs = vs("stale");
    ch_language_to_charset(&t, &cs);
    return text(cs);
}

TEST_F(CharsetTest, CanonicalLanguageTags) {
    ASSERT_EQ(load(), 9) << reply();
    struct row {
        const char *in, *out;
    };
    // A known language is replaced by its short code and the rest of the tag is kept, so eng-GB
    // gives en-GB, while an unknown one passes unchanged. Comments go but the blanks around them
    // stay: "en, fr (x)" becomes "en, fr " with its final blank. Nested parentheses and an escaped
    // one do not end a comment early.
    const row rows[] = {
        {"ENG", "en"},
        {"eng-GB", "en-GB"},
        {"en, fr (x)", "en, fr "},
        {"deu_CH", "de-CH"},
        {"xx-YY", "xx-YY"},
        {"zz", "zz"},
        {"(a (nested) comment)ger", "de"},
        {"(a \\) quoted)fre", "fr"},
        {"jpn;q=0.5", "ja;q=0.5"},
        {"-en", "-en"},
        {"en\xC3\xA9", "en"},
    };
    for (const row &r : rows) EXPECT_EQ(canonical(r.in), r.out) << r.in;
    // the input continues in its overflow chain
    bigvstring head{};
    // The list is split after the separator, so the second tag is found only if the scan carries
    // on from the head into the first node.
    orve::cs_sets(&head, "eng, ");
    bigvstringl *tail = orve::new_clear_bigvstringl();
    orve::cs_sets(&tail->val, "GER");
    bigvstring out{};
    bigvstringl *over = nullptr;
    ch_canonicalize_language(&head, tail, &out, &over);
    EXPECT_EQ(std::string(out.body, static_cast<size_t>(out.length)), "en, de");
    dispose_bigvstringl_list(&tail);
}

TEST_F(CharsetTest, CanonicalFormOverflowsIntoTheChain) {
    ASSERT_EQ(load(), 9) << reply();
    bigvstring in{};
    orve::cs_sets(&in, "");
    bigvstringl *chain = nullptr, **tail = &chain;
    std::string expected;
    for (int node = 0; node < 3; node++) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        // The loop adds four bytes while the piece stays within 1000, giving 250 tags and exactly
        // 1000 bytes a node. The three nodes hold 3000 bytes: 1024 fill the fixed part of the
        // output and the other 1976 must appear in the chain. Since "en" is already canonical, the
        // expected text is simply the input.
        std::string piece;
        while (piece.size() + 4 <= 1000) piece += "en, ";
        orve::cs_set(&n->val, piece.data(), static_cast<int32_t>(piece.size()));
        expected += piece;
        *tail = n;
        tail = &n->link;
    }
    bigvstring out{};
    bigvstringl *over = orve::new_clear_bigvstringl(); // an old chain is disposed first
    ch_canonicalize_language(&in, chain, &out, &over);
    std::string got(out.body, static_cast<size_t>(out.length));
    EXPECT_EQ(out.length, 1024);
    for (const bigvstringl *n = over; n; n = n->link) got.append(n->val.body, static_cast<size_t>(n->val.length));
    EXPECT_EQ(got, expected);
    dispose_bigvstringl_list(&over);
    dispose_bigvstringl_list(&chain);
}

TEST_F(CharsetTest, PreferredCharsets) {
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(charset_of("en"), "us-ascii");
    EXPECT_EQ(charset_of("DE"), "iso-8859-1");
    EXPECT_EQ(charset_of("de-AT"), "iso-8859-1"); // falls back to the primary subtag
    EXPECT_EQ(charset_of("ja_JP"), "iso-2022-jp");
    EXPECT_EQ(charset_of("fr (French)"), "iso-8859-1");
    EXPECT_EQ(charset_of("xx-YY"), "");
    EXPECT_EQ(charset_of("-de"), "");
    file("languages.txt", "it,ita Italian\n");
    // Without the end, load() would find the tables already loaded and the replaced file would not
    // be read.
    ch_end();
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(charset_of("it"), ""); // no comment, no charset
}

TEST_F(CharsetTest, Countries) {
    ASSERT_EQ(load(), 9) << reply();
    vstring name = vs("untouched"), code{};
    const vstring us = vs("US"), nosuch = vs("ZZ"), germany = vs("GERMANY");
    EXPECT_TRUE(ch_country_code_to_name(&us, &name));
    EXPECT_EQ(text(name), "united states");
    name = vs("untouched");
    // A failed country lookup leaves the output as it was, unlike ch_language_to_charset, which
    // clears it. Callers can therefore set a default beforehand here.
    EXPECT_FALSE(ch_country_code_to_name(&nosuch, &name));
    EXPECT_EQ(text(name), "untouched");
    EXPECT_TRUE(ch_country_name_to_code(&germany, &code));
    EXPECT_EQ(text(code), "de");
}

TEST_F(CharsetTest, CountryAndLanguageFileErrors) {
    EXPECT_EQ(fails_with("countries.txt", "US United States\nus Again\n"),
              "duplicate country code found -- us -- line #2 of country code file");
    EXPECT_EQ(fails_with("countries.txt", "US United States\nUK United States\n"),
              "duplicate country name found -- United States -- line #2 of country code file");
    EXPECT_EQ(fails_with("countries.txt", "!\nQQ\n"),
              "no country name specified -- QQ -- line #2 of country code file");
    EXPECT_EQ(fails_with("countries.txt", std::string(129, 'c') + " Long\n"),
              "country code too long -- " + std::string(129, 'c') + " -- line #1 of country code file");
    std::string many;
    for (int i = 0; i < 300; i++) many += "C" + std::to_string(i) + " Country " + std::to_string(i) + "\n";
    EXPECT_EQ(fails_with("countries.txt", many),
              "no room in table for country code C299 -- line #300 of country code file");
    // Puts the fixture's own country file back, so that the overfull one cannot fail the load in
    // place of the language file under test.
    tailor();
    EXPECT_EQ(fails_with("languages.txt", "en English\nEN,x Again\n"),
              "duplicate language code found -- EN -- line #2 of language code file");
    EXPECT_EQ(fails_with("languages.txt", "en,eng(us-ascii)\n"),
              "no country name specified -- en,eng(us-ascii) -- line #1 of language code file");
    std::remove(path("languages.txt").c_str());
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "cannot open language file");
}

} // namespace
