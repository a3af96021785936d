// Character names (charnames.txt) and substitution groups (charsubs.txt).
#include "charset_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace charset_test;

// Loads small name and substitution files through the fixture and checks what lands in the shared
// ch_master_table, or which error reply a bad line gives. A test writes its replacement files
// first and then calls load(), where 9 means success, or fails_with(), whose text is compared with
// the expected message and line number. Lookups by mnemonic go through value(), while group()
// turns the linked substitution units back into readable strings. The substitution tests also
// write a name file, because groups are spelled with mnemonics that must be known.
constexpr const char *NAMES = "! names\n"
                              "a 0061 LATIN SMALL LETTER A\n"
                              "b 0062 LATIN SMALL LETTER B\n"
                              "c 0063 LATIN SMALL LETTER C\n"
                              "A 0041 LATIN CAPITAL LETTER A\n"
                              "e' E9 LATIN SMALL LETTER E WITH ACUTE\n";

// The replacement charsets.txt uses the mnemonics a and b, so a name file meant to load here has
// to define both. Every test does so by starting from NAMES.
class NamesTest : public CharsetTest {
  protected:
    // Loads with only the named files replaced and a charsets.txt that needs nothing more.
    void SetUp() override {
        CharsetTest::SetUp();
        file("charsets.txt", "&charset X-TEST\n&code 0\na b\n");
        // With no groups by default, the name tests do not depend on which mnemonics a
        // substitution file would mention.
        file("charsubs.txt", "");
    }
    int32_t value(const std::string &mnemonic) {
        return ch_mnemonic_value(mnemonic.data(), static_cast<int32_t>(mnemonic.size()));
    }
    // The strings of group `g` (the index of its count entry) as their mnemonics.
    std::vector<std::string> group(int32_t g) {
        // Entry g holds the number of strings, and the entries after it hold the last unit of each
        // string. Units link backwards through prev, so each mnemonic is put in front of what has
        // been gathered: for "a b" the walk starts at b and then prepends a. Entries and units
        // count from 1, hence the - 1 on each index, and a unit number of 1 or less ends the walk.
        const ch_master_record *m = ch_master_table;
        std::vector<std::string> out;
        for (int32_t k = 1; k <= m->charsub_def[g - 1]; k++) {
            std::string s;
            for (int32_t u = m->charsub_def[g - 1 + k]; u > 1; u = m->charsub_unit[u - 1].prev) {
                const ch_text t = ch_pool_text(m->charsub_unit[u - 1].offset);
                s = std::string(t.body, static_cast<size_t>(t.length)) + (s.empty() ? "" : " ") + s;
            }
            out.push_back(s);
        }
        return out;
    }
};

TEST_F(NamesTest, NamesLoadWithTheirValuesAndDescriptions) {
    // Nineteen characters is the longest mnemonic accepted; BadNameLines shows twenty being
    // refused.
    file("charnames.txt", std::string(NAMES) + "ABCDEFGHIJKLMNOPQRS 00C0 A NINETEEN CHARACTER NAME\n");
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(value("a"), 0x61);
    EXPECT_EQ(value("A"), 0x41); // case counts
    EXPECT_EQ(value("e'"), 0xE9);
    EXPECT_EQ(value("ABCDEFGHIJKLMNOPQRS"), 0xC0);
    EXPECT_EQ(value("B"), -1);
    // charnames is indexed by the character's value and gives the pool position of its mnemonic.
    // The description's entry follows mn.length + 1 positions later, so for the two characters of
    // e' it is at h + 3.
    const int32_t h = ch_master_table->charnames[0xE9];
    const ch_text mn = ch_pool_text(h), description = ch_pool_text(h + mn.length + 1);
    EXPECT_EQ(std::string(mn.body, static_cast<size_t>(mn.length)), "e'");
    EXPECT_EQ(std::string(description.body, static_cast<size_t>(description.length)),
              "LATIN SMALL LETTER E WITH ACUTE");
    EXPECT_EQ(ch_master_table->charnames[0x62 + 1], ch_master_table->charnames[0x63]);
}

TEST_F(NamesTest, BadNameLines) {
    struct row {
        const char *line;
        const char *reply;
    };
    const row rows[] = {
        {"ABCDEFGHIJKLMNOPQRST 00C0 TWENTY", "mnemonic must be less than 20 characters long"},
        {"x 00E9 AGAIN", "charname numeric value previously specified"},
        {"x", "charname entry missing numeric position"},
        {"x zz WHAT", "charname numeric value must be an integer"},
        {"x 10000 TOO HIGH", "charname numeric value outside valid range"},
        {"x 00F0", "charname entry missing descriptive text"},
        {"a 00F1 SECOND A", "Duplicate mnemonics are not allowed"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(fails_with("charnames.txt", std::string(NAMES) + r.line + "\n"),
                  std::string(r.reply) + " -- line #7 of character name/mnemonic file")
            << r.line;
    }
    file("charset_option.dat", "MNEMONIC_SIZE=4\n");
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat")});
    EXPECT_EQ(fails_with("charnames.txt", NAMES),
              "mnemonic table has overflowed -- line #5 of character name/mnemonic file");
}

TEST_F(NamesTest, SubstitutionGroups) {
    file("charnames.txt", NAMES);
    // A comment line after a continuation ends the group, so {c} stands alone and {b a c} opens a
    // new group, which the next backslash carries on to {A}.
    file("charsubs.txt", "! groups\n{e'} {a b}\n{c}  \\\n! the group ends here\n{b a c} \\\n {A}\n");
    ASSERT_EQ(load(), 9) << reply();
    const ch_master_record *m = ch_master_table;
    // groups at entries 1 and 4; the list ends with -1
    EXPECT_EQ(group(1), (std::vector<std::string>{"e'", "a b"}));
    // A group takes one entry for its count and one for each string: the first fills entries 1 to
    // 3, this one 4 and 5, and the third starts at 6.
    EXPECT_EQ(group(4), (std::vector<std::string>{"c"}));
    EXPECT_EQ(group(6), (std::vector<std::string>{"b a c", "A"}));
    EXPECT_EQ(m->charsub_def[m->charsub_def_use - 1], -1);
    // the unit of "a" carries its value and the end of "a b" its group
    const int32_t last = m->charsub_def[2];
    EXPECT_EQ(m->charsub_unit[last - 1].unicode_value, 0x62);
    EXPECT_EQ(m->charsub_unit[last - 1].next, -1);
}

TEST_F(NamesTest, ContinuedLineMakesTheSameGroup) {
    file("charnames.txt", NAMES);
    file("charsubs.txt", "{a} \\\n   {b c}\n");
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(group(1), (std::vector<std::string>{"a", "b c"}));
}

TEST_F(NamesTest, BadSubstitutionLines) {
    file("charnames.txt", NAMES);
    struct row {
        std::string text;
        const char *reply;
    };
    const row rows[] = {
        {"{a} {b}\n{a c} {b}\n", "charsub string ambiguity for string c -- line #2"},
        {"{a} {}\n", "charsub string ambiguity for string {} -- line #1"},
        {"{a} \\\n", "dangling continuation at end of charsubs -- line #1"},
        {"a {b}\n", "charsub construct must begin with { -- line #1"},
        {"{a {b}}\n", "{ inside of {} charsub construct illegal -- line #1"},
        {"{a b\n", "unterminated {} charsub construct -- line #1"},
        {"{a} {zz}\n", "unknown mnemonic found: zz -- line #1"},
        {"{a} {b}\n\n{" + std::string(128, 'q') + "}\n", "mnemonic too long in charsub construct -- line #3"},
    };
    // Each text is a whole file, so its lines count from 1, and blank lines count too: the
    // overlong mnemonic after an empty line is reported at #3.
    for (const row &r : rows) {
        EXPECT_EQ(fails_with("charsubs.txt", r.text),
                  std::string(r.reply) + " of character set substitution file")
            << r.text;
    }
}

TEST_F(NamesTest, ShorterStringAfterLongerIsRemarked) {
    file("charnames.txt", NAMES);
    // The string a is also the start of "a b" in the group before it, yet loading succeeds and
    // both groups are kept.
    file("charsubs.txt", "{a b} {c}\n{a} {A}\n");
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(group(4), (std::vector<std::string>{"a", "A"}));
}

} // namespace
