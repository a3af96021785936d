// Conversion maps: the pair table, the compiled machines and the applier, on small tables
// whose expected outputs are worked out by hand.
#include "map_fixture.h"

#include "charset/utf8out.h"
#include "core/xtext.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <iterator>

namespace {

using namespace charset_test;

// Kept as a separate string because a hex escape takes in all hex digits that follow: written as
// one literal, ESC and "Eb" would become a single oversized escape.
const std::string ESC = "\x1b";

TEST_F(MapTest, PairTable) {
    // One source and destination pair with what building its map must give. A result of 9 is
    // success and has an empty reason; 201 is failure, and those rows expect converter 0 and
    // out8bit true.
    struct Row {
        const char *src, *dst;
        rp_replyval result;
        int32_t converter;
        bool out8bit;
        const char *reason;
    };
    const char *unable = "unable to build map between these two charsets";
    // Equal sets do not share one converter: UTF-8 to itself is a plain copy, while US-ASCII and
    // ISO-8859-1 get the restricted one. Names such as latin1, utf8 and sjis check that aliases
    // lead to the same choice. out8bit depends on the pair and not on the destination alone:
    // towards UTF-8 it is false from US-ASCII and true from ISO-8859-1.
    const Row rows[] = {
        {"US-ASCII", "US-ASCII", 9, ch_use_restricted_identity, false, ""},
        {"ISO-8859-1", "latin1", 9, ch_use_restricted_identity, true, ""},
        {"US-ASCII", "ISO-8859-1", 9, ch_use_trans_map, false, ""},
        {"X-SRC", "ISO-8859-1", 9, ch_use_trans_map, true, ""},
        {"ISO-8859-1", "UTF-8", 9, ch_use_unicode_table, true, ""},
        {"US-ASCII", "UTF-8", 9, ch_use_unicode_table, false, ""},
        {"X-PRIVATE", "UTF-8", 9, ch_use_trans_map, true, ""},
        {"UTF-8", "ISO-8859-1", 9, ch_use_utf8_trans_map, true, ""},
        {"UTF-8", "US-ASCII", 9, ch_use_utf8_trans_map, false, ""},
        {"UTF-8", "utf8", 9, ch_use_identity, true, ""},
        {"UTF-8", "UTF-7", 9, ch_use_utf8_to_utf7, false, ""},
        {"UTF-8", "X-IMAP-UTF-7", 9, ch_use_utf8_to_utf7_imap, false, ""},
        {"UTF-8", "UTF-16BE", 9, ch_use_utf8_to_utf16, true, ""},
        {"UTF-7", "X-IMAP-UTF-7", 9, ch_use_utf7_to_utf7_imap, false, ""},
        {"UTF-7", "UTF-8", 9, ch_use_utf7_to_utf8, true, ""},
        {"UTF-7", "UTF-16BE", 9, ch_use_utf7_to_utf16, true, ""},
        {"X-IMAP-UTF-7", "UTF-7", 9, ch_use_utf7_imap_to_utf7, false, ""},
        {"X-IMAP-UTF-7", "UTF-16BE", 9, ch_use_utf7_imap_to_utf16, true, ""},
        {"UTF-16BE", "UTF-8", 9, ch_use_utf16_to_utf8, true, ""},
        {"UTF-16BE", "X-IMAP-UTF-7", 9, ch_use_utf16_to_utf7_imap, true, ""},
        {"UTF-7", "UTF-7", 9, ch_use_identity, false, ""},
        {"ISO-2022-X", "UTF-8", 9, ch_use_iso_2022_map, true, ""},
        {"ISO-2022-X", "ISO-8859-1", 9, ch_use_iso_2022_map, true, ""},
        {"X-KIND-10", "US-ASCII", 9, ch_use_iso_2022_map, false, ""},
        {"ISO-2022-X", "ISO-2022-X", 9, ch_use_identity, false, ""},
        {"X-KIND-10", "X-KIND-10", 9, ch_use_identity, true, ""},
        {"ISO-2022-JP", "ISO-2022-JP", 9, ch_use_identity, false, ""},
        {"X-KIND-1", "X-KIND-7", 9, ch_use_identity, true, ""},
        {"X-KIND-3", "X-KIND-3", 9, ch_use_identity, true, ""},
        {"X-KIND-4", "X-KIND-4", 9, ch_use_identity, false, ""},
        {"Shift_JIS", "sjis", 9, ch_use_identity, true, ""},
        // no converter for the pair
        {"Shift_JIS", "X-KIND-7", 201, 0, true, unable},
        {"UTF-16BE", "ISO-8859-1", 201, 0, true, unable},
        {"ISO-8859-1", "Shift_JIS", 201, 0, true, unable},
        {"X-KIND-15", "UTF-8", 201, 0, true, unable},
        {"UTF-8", "X-KIND-15", 201, 0, true, unable},
        // the CJK converters, whose tables are not loaded here
        {"ISO-2022-JP", "UTF-8", 201, 0, true, "jis0208.txt not loaded into charset configuration"},
        {"UTF-8", "Shift_JIS", 201, 0, true, "jis0208.txt not loaded into charset configuration"},
        {"X-KIND-3", "UTF-8", 201, 0, true, "ksx1001.txt not loaded into charset configuration"},
        {"UTF-8", "X-KIND-4", 201, 0, true, "ksx1001.txt not loaded into charset configuration"},
        {"X-KIND-13", "UTF-8", 201, 0, true, "big5.txt not loaded into charset configuration"},
        {"X-KIND-14", "UTF-8", 201, 0, true, "gb2312.txt not loaded into charset configuration"},
        {"X-KIND-18", "UTF-8", 201, 0, true, "cns11643.txt not loaded into charset configuration"},
        {"X-KIND-12", "UTF-8", 201, 0, true,
         "gb2312.txt or cns11643.txt not loaded into charset configuration"},
        {"UTF-8", "GB18030", 201, 0, true, "gb18030.txt not loaded into charset configuration"},
        {"GB18030", "UTF-8", 201, 0, true, "gb18030.txt not loaded into charset configuration"},
        // CJK converters that need no table
        {"ISO-2022-JP", "X-KIND-7", 9, ch_use_jis_to_kanji_dec, true, ""},
        {"X-KIND-7", "ISO-2022-JP", 9, ch_use_kanji_dec_to_jis, false, ""},
        {"X-KIND-4", "X-KIND-3", 9, ch_use_2022_kr_to_euc_kr, true, ""},
    };
    for (const Row &row : rows) {
        // Starts at 0, which is neither 9 nor 201, so a build that sets no result fails the
        // comparison.
        rp_replyval r = 0;
        map_ptr m = map(row.src, row.dst, 0, &r);
        const std::string what = std::string(row.src) + " -> " + row.dst;
        EXPECT_EQ(r, row.result) << what;
        EXPECT_EQ(m->converter, row.converter) << what;
        EXPECT_EQ(m->out8bit, row.out8bit) << what;
        EXPECT_EQ(reason(*m), row.reason) << what;
    }
}

TEST_F(MapTest, IllegalIndexesLeaveTheRestOfTheMap) {
    ch_map m{};
    // A marker value: it must still be there after the failed builds, which set only the
    // converter, out8bit and the reason among the fields checked here.
    m.srccs = 77;
    // Index 0 is refused just like -1, so a lookup that yields 0 cannot be used as a character
    // set.
    EXPECT_EQ(ch_build_map(0, index("UTF-8"), &m, 0), 201);
    EXPECT_EQ(text(m.reason), "illegal source character set");
    EXPECT_EQ(m.converter, ch_use_identity);
    // The map was zeroed above, so true here proves that the failing call wrote the field.
    EXPECT_TRUE(m.out8bit);
    EXPECT_EQ(m.srccs, 77);
    EXPECT_EQ(ch_build_map(index("UTF-8"), -1, &m, 0), 201);
    EXPECT_EQ(text(m.reason), "illegal destination character set");
    // a failed map copies
    EXPECT_EQ(convert(&m, "abc", 2), "ab");
}

TEST_F(MapTest, DisposeFreesSubMapsAndMayBeCalledTwice) {
    map_ptr m = map("ISO-2022-X", "UTF-8");
    ASSERT_EQ(m->converter, ch_use_iso_2022_map);
    // ESC "(A" selects a set in which "#" is the pound sign, C2 A3 in UTF-8. ESC "-A" selects the
    // set for the upper half, where E9 is e with acute, C3 A9. Both designations must work for the
    // sub-maps to be in use before the disposal.
    EXPECT_EQ(convert(m.get(), ESC + "(A#" + ESC + "-A\xE9"), "\xC2\xA3\xC3\xA9");
    ch_dispose_map(m.get());
    EXPECT_EQ(m->converter, ch_use_identity);
    // The first disposal has turned the map into a plain copy, so the second one finds no sub-maps
    // to free.
    ch_dispose_map(m.get());
    EXPECT_EQ(m->converter, ch_use_identity);
    // built again after disposal
    EXPECT_EQ(ch_build_map(index("ISO-2022-X"), index("UTF-8"), m.get(), 0), 9);
    // "#" stands for itself again: the designation made before the disposal did not survive into
    // the new map.
    EXPECT_EQ(convert(m.get(), "#"), "#");
}

TEST_F(CharsetTest, Iso2022WithoutUsAsciiFailsInTheRecursiveBuild) {
    // The configuration has just two sets and no US-ASCII. The load accepts that, and the lack
    // shows only when the ISO 2022 map is built.
    file("charsets.txt", "&charset UTF-8\n&special 5\n\n&charset ISO-2022-X\n&special 9\n");
    ASSERT_EQ(load(), 9) << reply();
    // The checks from here on are EXPECT and not ASSERT, so a failing one still reaches the
    // disposal and the delete below.
    ch_map *m = new ch_map{};
    EXPECT_EQ(ch_build_map(index("ISO-2022-X"), index("UTF-8"), m, 0), 201);
    const std::string why = text(m->reason);
    EXPECT_NE(why.find(" - in recursive ch_build_map call"), std::string::npos) << why;
    // The distance from the last occurrence to the end must equal the length of the suffix, so the
    // suffix stands at the very end of the reason.
    EXPECT_EQ(why.size() - why.rfind(" - in recursive ch_build_map call"),
              std::string(" - in recursive ch_build_map call").size());
    EXPECT_EQ(m->converter, ch_use_identity);
    // Must come before the delete, which releases only the structure itself.
    ch_dispose_map(m);
    delete m;
}

// --- byte-keyed machines ----------------------------------------------------------------------

TEST_F(MapTest, CharactersTheDestinationLacksAreSpeltOut) {
    map_ptr m = map("X-SRC", "US-ASCII");
    struct Case {
        // out is the normal spelling and out_short the one with CH_FLAG_SHORT_MNEMONIC, where an
        // accented letter loses its accent mark: "e'" becomes "e". Mnemonics such as "Eu" and
        // "Omega" are the same in both.
        std::string in, out, out_short;
    };
    const Case cases[] = {
        {"\x80", "e'", "e"},          // an accented letter the destination lacks
        {"\x84", "A:", "A"},          // the same with a diaeresis
        {"\x81", "", ""},             // a filler writes nothing
        {"\x83", "??", "??"},         // an undefined position
        {"\x90", "??", "??"},         // beyond the source's table
        {"\x82", "Eu", "Eu"},         // a mnemonic of two letters stays whole
        {"\x86", "Omega", "Omega"},   // five bytes
        {"a\x80z", "ae'z", "aez"},
    };
    map_ptr s = map("X-SRC", "US-ASCII", CH_FLAG_SHORT_MNEMONIC);
    for (const Case &c : cases) {
        EXPECT_EQ(convert(m.get(), c.in), c.out) << c.out;
        EXPECT_EQ(convert(s.get(), c.in), c.out_short) << c.out;
    }
    // five output bytes: a one-byte link, a three-byte link and a final one-byte step
    const ch_trans &first = m->u.trans[0x86];
    // An ASSERT, because the U7 member read next belongs to this kind of step.
    ASSERT_EQ(first.op, ch_op_out1_cont);
    // The link is relative: cont1 is added to the index of the entry that holds it, not to the
    // start of the table.
    const int32_t second = 0x86 + first.u.U7.cont1;
    EXPECT_EQ(m->u.trans[second].op, ch_op_out3_cont);
    // The last step lies one entry below the three-byte link, writes the fifth byte and returns to
    // the base state.
    EXPECT_EQ(m->u.trans[second - 1].op, ch_op_out1_base);
    EXPECT_EQ(m->u.trans[256].op, ch_op_nop);
    // with the accents in the destination they are written as its own codes
    map_ptr l = map("X-SRC", "ISO-8859-1");
    // The characters spelt out above now have codes of their own: 80 gives E9, 84 gives C4, 85
    // gives C6 and 82 gives A4, one byte each.
    EXPECT_EQ(convert(l.get(), "\x80\x84\x85\x82"), "\xE9\xC4\xC6\xA4");
}

TEST_F(MapTest, DuplicateMnemonicIsTriedBeforeSpellingOut) {
    map_ptr m = map("X-DUP", "X-EURO");
    EXPECT_EQ(m->converter, ch_use_trans_map);
    // Source and destination happen to use the same code, 80. It still comes from a translation
    // table and not from a copy, as the converter check above shows.
    EXPECT_EQ(convert(m.get(), "a\x80"), "a\x80");
    EXPECT_TRUE(m->out8bit);
    map_ptr a = map("X-DUP", "US-ASCII");
    // US-ASCII has no code for the character under either name, so it is spelt out as "Cu".
    EXPECT_EQ(convert(a.get(), "a\x80"), "aCu");
}

TEST_F(MapTest, TwoCharacterSubstitution) {
    // the set's own list joins "A" "E" into AE
    map_ptr m = map("X-COMB", "ISO-8859-1");
    ASSERT_EQ(m->converter, ch_use_trans_map);
    struct Case {
        std::string in, out;
    };
    // An "A" is held back until the next byte is known, and must still come out at the end of the
    // input or before another character. In "AAE" the second "A" breaks the first match but starts
    // a new one, giving "A" and then C6.
    const Case cases[] = {
        {"AE", "\xC6"}, {"AX", "AX"}, {"A", "A"},       {"xA", "xA"},
        {"AAE", "A\xC6"}, {"E", "E"}, {"AEAE", "\xC6\xC6"}, {"A\n", "A\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(convert(m.get(), c.in), c.out) << c.in;
    // the other way, from UTF-8: AE has no code of its own in the set and is written as "A" "E"
    map_ptr u = map("UTF-8", "X-COMB");
    // C3 86 is U+00C6, the AE letter.
    EXPECT_EQ(convert(u.get(), "\xC3\x86"), "AE");
}

// Adds a rule that replaces the sequence A B C by X. It is set in the constructor, which
// googletest runs before SetUp and the test body.
class ThreeCharacterTest : public MapTest {
  protected:
    ThreeCharacterTest() { charsubs = fixture_file("charsubs.txt") + "{X} {A B C}\n"; }
};

TEST_F(ThreeCharacterTest, SequenceFallsBackAndRereadsFromTheMark) {
    map_ptr m = map("X-COMB", "US-ASCII");
    ASSERT_EQ(m->converter, ch_use_trans_map) << reason(*m);
    struct Case {
        std::string in, out;
    };
    // When a match breaks off, only its first character is settled and reading resumes right after
    // it. In "ABABC" the third byte is not "C", so "A" is written, "B" is read again and written,
    // and the remaining "ABC" becomes X. Resuming after the failed byte would miss that second
    // match. "AB" at the end of the input is written out unchanged.
    const Case cases[] = {
        {"ABC", "X"},   {"ABD", "ABD"}, {"AB", "AB"},        {"ABCABC", "XX"},
        {"AABC", "AX"}, {"ABAB", "ABAB"}, {"ABABC", "ABX"}, {"zABCz", "zXz"},
    };
    for (const Case &c : cases) EXPECT_EQ(convert(m.get(), c.in), c.out) << c.in;
}

class ManySequencesTest : public MapTest {
  protected:
    ManySequencesTest() {
        more_sets = "\n&charset X-MANY\n&code 0\n" + std::string(ASCII_ROWS);
        // Sixteen sequences, from "A E" to "P E", that all produce AE. Each has a different first
        // letter, so they cannot share a state for the held-back character.
        for (char c = 'A'; c <= 'P'; c++) more_sets += std::string("&comb2 ") + c + " E AE\n";
    }
};

TEST_F(ManySequencesTest, SpareStepsUsedUp) {
    rp_replyval r = 0;
    map_ptr m = map("X-MANY", "ISO-8859-1", 0, &r);
    EXPECT_EQ(r, 201);
    // The reason names the step that ran out of states, which tells this failure from a pair that
    // has no converter at all.
    EXPECT_EQ(reason(*m), "not enough spare states to build mapping (do_sub 2)");
    EXPECT_EQ(m->converter, ch_use_identity);
    // The failed map is a plain copy, so the sequence that would have become one code passes
    // through as two letters.
    EXPECT_EQ(convert(m.get(), "AE"), "AE");
}

TEST_F(MapTest, PrivateUseSetToUtf8WritesCodePoints) {
    map_ptr m = map("X-PRIVATE", "UTF-8");
    ASSERT_EQ(m->converter, ch_use_trans_map);
    // Byte 80 stands for U+E000, which is EE 80 80 in UTF-8, and 8F for U+E00F, which is EE 80 8F.
    EXPECT_EQ(convert(m.get(), "A\x80\x8F"), "A\xEE\x80\x80\xEE\x80\x8F");
    EXPECT_EQ(convert(m.get(), "\xC0"), "??");
}

// --- the UTF-8-keyed machine ------------------------------------------------------------------

TEST_F(MapTest, Utf8KeyedMachine) {
    map_ptr m = map("UTF-8", "US-ASCII");
    struct Case {
        std::string in, out;
    };
    // An e with acute is spelt by its mnemonic, and a character without a name falls back to its
    // value, so U+2603 becomes "&2603&". Malformed input is not replaced or skipped: after the bad
    // sequence even the valid "b" or "z" is lost. ED A0 80 would decode to the surrogate U+D800
    // and counts as malformed.
    const Case cases[] = {
        {"abc", "abc"},
        {"caf\xC3\xA9", "cafe'"},             // by the mnemonic of its name
        {"\xE2\x82\xAC", "Eu"},
        {"\xE2\x98\x83", "&2603&"},           // no name: the value in hex
        {"a\xC3<b", "a"},                     // malformed input stops the conversion
        {"a\xED\xA0\x80z", "a"},              // so does a surrogate
    };
    for (const Case &c : cases) EXPECT_EQ(convert(m.get(), c.in), c.out) << c.out;
    // the later of two positions with the same value wins
    map_ptr t = map("UTF-8", "X-TWICE");
    // "A" comes out as 80, the later of its two positions. The literal is split because "B" is a
    // hex digit and would otherwise join the escape.
    EXPECT_EQ(convert(t.get(), "AB"), "\x80" "B");
}

// --- the applier ------------------------------------------------------------------------------

TEST_F(MapTest, SimpleConvertersAndCapacity) {
    map_ptr id = map("UTF-8", "UTF-8");
    EXPECT_EQ(convert(id.get(), "abcdef", 3), "abc");
    map_ptr r = map("X-SRC", "X-SRC");
    EXPECT_EQ(r->converter, ch_use_restricted_identity);
    EXPECT_TRUE(r->out8bit);
    EXPECT_EQ(convert(r.get(), "a\x80\x83\x90z"), "a\x80????z");
    map_ptr u = map("X-SRC", "UTF-8");
    EXPECT_EQ(u->converter, ch_use_unicode_table);
    // EF BF BF is U+FFFF, written once for the undefined position and once for the byte beyond the
    // table.
    EXPECT_EQ(convert(u.get(), "a\x80\x83\x90"), "a\xC3\xA9\xEF\xBF\xBF\xEF\xBF\xBF");
    // single bytes drop at the capacity; UTF-8 and UTF-16 units drop whole, and later shorter
    // output is still written
    map_ptr l = map("ISO-8859-1", "UTF-8");
    // After "a" one byte is left and the accented letter needs two, so it is left out whole and no
    // half character is written.
    EXPECT_EQ(convert(l.get(), "a\xE9", 2), "a");
    // The first character does not fit into one byte, but the conversion goes on and the "a" after
    // it does.
    EXPECT_EQ(convert(l.get(), "\xE9" "a", 1), "a");
    map_ptr w = map("UTF-8", "UTF-16BE");
    EXPECT_EQ(convert(w.get(), "a\xC3\xA9", 3), std::string("\0a", 2));
    // The character needs a surrogate pair of four bytes and only three remain after "a", so
    // neither half is written.
    EXPECT_EQ(convert(w.get(), "a\xF0\x9F\x98\x80", 5), std::string("\0a", 2));
    map_ptr s = map("X-SRC", "US-ASCII");
    // A spelt-out character is a run of single bytes, so unlike a UTF-8 character it can be cut:
    // "e'" becomes "e".
    EXPECT_EQ(convert(s.get(), "\x80", 1), "e");
    // a negative capacity is a capacity too
    EXPECT_EQ(convert(id.get(), "abcdef", -2), "ab");
}

TEST_F(MapTest, UnicodeTransformationPairs) {
    struct Case {
        const char *src, *dst;
        std::string in, out;
    };
    // In UTF-7 "+" opens a base64 run, in the IMAP form "&" does, and the opening character itself
    // is written as "+-" or "&-". The "." after "+AOk" ends a UTF-7 run without a hyphen, so the
    // IMAP output has to add one. The IMAP form has no such implicit end, so "&AOk.x" stops after
    // the accented letter. A lone C3 at the end of UTF-8 input is dropped. D800 DC00 is the pair
    // for U+10000.
    const Case cases[] = {
        {"UTF-8", "UTF-7", "Hi Mom -\xE2\x98\xBA-!", "Hi Mom -+Jjo--!"},
        {"UTF-8", "X-IMAP-UTF-7", "A+B&\xC3\xA9", "A+B&-&AOk-"},
        {"UTF-7", "UTF-8", "+ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"UTF-7", "X-IMAP-UTF-7", "A+-B+AOk.", "A+B&AOk-."},
        {"X-IMAP-UTF-7", "UTF-7", "&AOk-&-", "+AOk-&"},
        {"X-IMAP-UTF-7", "UTF-8", "&AOk.x", "\xC3\xA9"},
        {"UTF-16BE", "UTF-8", std::string("\xD8\x00\xDC\x00\x00" "A", 6), "\xF0\x90\x80\x80" "A"},
        {"UTF-8", "UTF-16BE", "a\xC3\xA9\xC3", std::string("\0a\0\xE9", 4)},
        {"UTF-16BE", "UTF-7", std::string("\x00\xE9", 2), "+AOk-"},
    };
    for (const Case &c : cases) {
        map_ptr m = map(c.src, c.dst);
        EXPECT_EQ(convert(m.get(), c.in), c.out) << c.src << " -> " << c.dst << ": " << c.out;
    }
}

// UTF-8 to UTF-16BE reads four bytes at a time: random text of every character length, with
// malformed pieces at every offset, converts exactly as iconv does and stops where it stops.
TEST_F(MapTest, Utf8ToUtf16AgreesWithIconvOnValidAndMalformedText) {
    map_ptr m = map("UTF-8", "UTF-16BE");
    iconv_t cd = iconv_open("UTF-16BE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Converts with iconv and returns what it wrote before it stopped, which is the reference for
    // the converter under test.
    auto theirs = [&](const std::string &in) {
        // UTF-16 takes at most two bytes for one byte of UTF-8, so this buffer cannot fill up and
        // only bad input can stop iconv early.
        std::string out(in.size() * 4 + 16, '\0');
        char *ip = const_cast<char *>(in.data()), *op = out.data();
        size_t il = in.size(), ol = out.size();
        // Returns the descriptor to its initial state, as it is reused for all rounds and the
        // previous one may have ended in an error.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // The return value is not needed: on malformed input the output pointer and the remaining
        // count still describe what was converted.
        iconv(cd, &ip, &il, &op, &ol);
        out.resize(out.size() - ol);
        return out;
    };
    // Includes the edges of the encoded lengths: U+0080 and U+07FF, U+0800 and U+FFFF, U+10000 and
    // U+10FFFF. U+D7FF and U+E000 lie on either side of the surrogates. Pieces of different
    // lengths shift what follows against the four-byte steps.
    const std::string valid[] = {"a", "Z ", "0123456789abcdef", "\xC2\x80", "\xC3\xA9", "\xDF\xBF",
                                 "\xE0\xA0\x80", "\xE6\x97\xA5", "\xED\x9F\xBF", "\xEE\x80\x80",
                                 "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80",
                                 "\xF4\x8F\xBF\xBF"};
    // Overlong forms such as C0 80 and E0 9F BF, surrogates, values above U+10FFFF such as F4 90
    // 80 80, bytes that cannot start a character, and sequences broken off by an ASCII byte.
    const std::string bad[] = {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
                               "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                               "\xF5\x80\x80\x80", "\xF8\x88\x80\x80", "\xFF", "\x80", "\xBF\x41",
                               "\xE6\x97" "A", "\xF0\x9F\x98" "A", "\xC3" "A", "\xE6\x41\x80"};
    // A fixed seed gives the same inputs on every run, so a failing round can be repeated. The
    // unsigned arithmetic wraps, which is well defined.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // Drops the low eight bits, which in a generator of this kind repeat after short periods.
        return (seed >> 8) % n;
    };
    int malformed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        const uint32_t pieces = next(12);
        for (uint32_t k = 0; k < pieces; ++k) in += valid[next(std::size(valid))];
        // Odd rounds get one malformed piece followed by up to five valid ones, which must not
        // appear in the output. Even rounds stay valid and may be empty.
        if (round % 2 == 1) {
            in += bad[next(std::size(bad))];
            for (uint32_t k = next(6); k > 0; --k) in += valid[next(std::size(valid))];
            ++malformed;
        }
        // Twice the input size is enough for the longest result, so a difference cannot come from
        // the capacity.
        EXPECT_EQ(convert(m.get(), in, static_cast<int32_t>(in.size() * 2 + 8)), theirs(in))
            << "round " << round << " input of " << in.size() << " bytes";
    }
    // Half of the 3000 rounds are malformed, 1500 in all, so this fails if the branch stops being
    // taken.
    EXPECT_GT(malformed, 1000);
    iconv_close(cd);
}

TEST_F(MapTest, Iso2022DesignationsPersistUnlessReset) {
    map_ptr m = map("ISO-2022-X", "UTF-8");
    EXPECT_EQ(convert(m.get(), "#"), "#");
    EXPECT_EQ(convert(m.get(), ESC + "(A#"), "\xC2\xA3");
    // 4 is found after ESC "(A", but 100 only after ESC "-A" further down.
    EXPECT_TRUE(ch_irfound(m.get(), 4));
    EXPECT_FALSE(ch_irfound(m.get(), 100));
    // No escape in this call: both bytes go through the set selected by the call before, which is
    // why the order of these calls matters.
    EXPECT_EQ(convert(m.get(), "#["), "\xC2\xA3\xC3\x84") << "the designation persists";
    EXPECT_EQ(convert(m.get(), "#", -64), "#") << "a negative capacity resets";
    // The reset in the line before matters here too: the lower half is back to its default, and
    // the escape changes only the upper half.
    EXPECT_EQ(convert(m.get(), ESC + "-A\xE9" "a"), "\xC3\xA9" "a");
    EXPECT_TRUE(ch_irfound(m.get(), 100));
    // with csflags bit 1 every call starts afresh
    map_ptr r = map("ISO-2022-X", "UTF-8", CH_FLAG_ISO2022_RESET);
    EXPECT_EQ(convert(r.get(), ESC + "(A#"), "\xC2\xA3");
    // The same two calls as on the first map, but "#" is plain again although the capacity is
    // positive.
    EXPECT_EQ(convert(r.get(), "#"), "#");
}

TEST_F(MapTest, Iso2022EscapesAndControls) {
    map_ptr u = map("ISO-2022-X", "UTF-8");
    map_ptr l = map("ISO-2022-X", "ISO-8859-1");
    struct Case {
        std::string in, to_utf8, to_latin1;
    };
    // ESC "$B" passes through as three bytes. The control 0x85 has a code in ISO-8859-1, while
    // towards UTF-8 it is spelt by its name, NL. The cut-off escapes and the lone 8E leave no
    // output, and the text around them is kept.
    const Case cases[] = {
        {ESC + "$B", ESC + "$B", ESC + "$B"},   // ESC "$" designates nothing
        {"a" + ESC + "Eb", "aNLb", "a\x85" "b"}, // ESC "E" is the C1 control 0x85
        {"a\r\nb", "a\r\nb", "a\r\nb"},
        {"a" + ESC, "a", "a"},                   // a cut-off escape is dropped
        {"a" + ESC + "(", "a", "a"},
        {"\x8E" "a", "a", "a"},
    };
    for (const Case &c : cases) {
        // The negative capacity resets the designations, so no case depends on the one before it.
        EXPECT_EQ(convert(u.get(), c.in, -256), c.to_utf8);
        EXPECT_EQ(convert(l.get(), c.in, -256), c.to_latin1);
    }
    // a run longer than the collecting buffer is converted whole
    const std::string lots(10000, 'a');
    EXPECT_EQ(convert(u.get(), lots, 20000), lots);
    // The designation stands only at the start and has to hold for all 5000 characters. The output
    // is 10000 bytes, two for each pound sign, well within the capacity.
    const std::string pounds = ESC + "(A" + std::string(5000, '#');
    std::string want;
    for (int i = 0; i < 5000; i++) want += "\xC2\xA3";
    EXPECT_EQ(convert(u.get(), pounds, 20000), want);
}

} // namespace
