// The character-set definition file: commands, names and aliases, code tables, duplicates,
// escapes, kinds, numbers, combinations, the equivalence flags; and the name lookup.
#include "charset_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace charset_test;

// Each test writes its own definition files, or keeps the fixture's copies, runs load() and then
// inspects the tables behind ch_master_table. A load that works answers 9; one that fails answers
// 170 and leaves no table, so def() and esc() may be used only after a good load. Lookups by name
// give an index, and that index is what the escape table and the character functions work with.
class CharsetsTest : public CharsetTest {
  protected:
    // An unknown name is reported as a failure, and a zeroed definition is returned in place of a
    // null, so the caller's field checks can still run.
    const ch_charset_def &def(const std::string &name) {
        const ch_charset_def *d = ch_charset(index(name));
        EXPECT_NE(d, nullptr) << name;
        static const ch_charset_def none{};
        return d ? *d : none;
    }
    // The table starts at CH_ESC_FIRST, so a smaller value would index before it. The result is
    // the charset's index, or -1 where no set claimed the escape.
    int32_t esc(int32_t value) { return ch_master_table->esc_table[value - CH_ESC_FIRST]; }
    // The ASCII table of the fixture as code lines.
    static std::string ascii_table() {
        return "NU SH SX EX ET EQ AK BL BS HT LF VT FF CR SO SI\n"
               "DL D1 D2 D3 D4 NK SY EB CN EM SB EC FS GS RS US\n"
               "SP excl \" # $ % & ' ( ) * + , - . /\n"
               "0 1 2 3 4 5 6 7 8 9 : ; < = > ?\n"
               "@ A B C D E F G H I J K L M N O\n"
               "P Q R S T U V W X Y Z [ \\ ] ^ _\n"
               "` a b c d e f g h i j k l m n o\n"
               "p q r s t u v w x y z { | } ~ DT\n";
    }
};

TEST_F(CharsetsTest, FixtureSetsAndTheirNames) {
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(index("US-ASCII"), 1);
    for (const char *alias : {"ascii", "ANSI_X3.4-1968", "US", "us-ascii"}) EXPECT_EQ(index(alias), 1) << alias;
    EXPECT_EQ(index("LATIN1"), 2);
    EXPECT_EQ(index("l1"), 2);
    EXPECT_EQ(index("UTF8"), index("utf-8"));
    EXPECT_EQ(index("nosuch"), -1);
    // A name of 200 characters is simply not found.
    EXPECT_EQ(index(std::string(200, 'x')), -1);
    EXPECT_EQ(ch_master_table->us_ascii_index, 1);

    const ch_charset_def &ascii = def("US-ASCII");
    EXPECT_EQ(ascii.code, 0);
    EXPECT_EQ(ascii.count, 128);
    EXPECT_EQ(ascii.mibenum, 3);
    EXPECT_EQ(ascii.irnum, -1);
    EXPECT_TRUE(ascii.ascii_equiv);
    EXPECT_TRUE(ascii.invariant_equiv);
    // invariant_values goes from a character to its position in the set, the opposite way to
    // unicode_values; 255 marks a character with no position.
    EXPECT_EQ(ascii.invariant_values[0x41], 0x41);
    EXPECT_EQ(ascii.invariant_values[0x9F], 255);

    const ch_charset_def &latin1 = def("ISO-8859-1");
    EXPECT_EQ(latin1.count, 256);
    EXPECT_EQ(latin1.unicode_values[0xE9], 0xE9);
    EXPECT_EQ(latin1.irnum, 100);
    EXPECT_EQ(latin1.duplicate_count, 1);
    // Offsets into the duplicate table count from 1, hence the subtraction.
    EXPECT_EQ(ch_master_table->chardup_def[latin1.duplicate_offset - 1].position, 164);
    EXPECT_EQ(esc(0x2D41), 2);

    // identity except "#" and "[": invariant but not ASCII
    const ch_charset_def &national = def("X-NATIONAL");
    EXPECT_FALSE(national.ascii_equiv);
    EXPECT_TRUE(national.invariant_equiv);
    EXPECT_EQ(national.unicode_values[0x23], 0xA3);
    // Position 0x23 holds 0xA3 in this set, so "#" itself has no position.
    EXPECT_EQ(national.invariant_values[0x23], 255);

    const ch_charset_def &priv = def("X-PRIVATE");
    EXPECT_TRUE(priv.private_use);
    EXPECT_FALSE(latin1.private_use);

    const ch_charset_def &utf8 = def("UTF-8");
    EXPECT_EQ(utf8.special, 5);
    EXPECT_EQ(utf8.invariant_values[0x7F], 0x7F);
    EXPECT_EQ(utf8.code, -1);
    for (const char *k : {"ISO-2022-JP", "Shift_JIS", "UTF-7", "ISO-2022-X", "UTF-16BE", "X-IMAP-UTF-7", "GB18030"})
        EXPECT_GT(def(k).special, 0) << k;
}

TEST_F(CharsetsTest, EveryCommandInAnyCase) {
    file("charsets.txt", "&CHARSET A-SET\n&Alias a-alias\n&Ecma 6\n&MibEnum 2000\n&IRNUM 6\n"
                         "&BITS 7\n&Rem just a remark\n&G0ESC 2842\n&g1Esc 2D44\n&g2esc 2E41\n"
                         "&g3esc 2F41\n&c0esc 2140\n&c1esc 2243\n&ASCII_EQUIV\n&codex\n&Code 0\n"
                         "a b c\n&DUPLICATE 1 B\n&Comb2 a b c\n\n"
                         "&charset B-SET\n&special 9\n&code2\nanything at all\n\n"
                         "&charset C-SET\n__\n");
    // Only the mnemonics used above are defined, and charsubs.txt is emptied so that it cannot ask
    // for others.
    file("charnames.txt", "a 0061 A\nb 0062 B\nc 0063 C\nB 0042 CAPITAL B\n");
    file("charsubs.txt", "");
    ASSERT_EQ(load(), 9) << reply();
    const ch_charset_def &a = def("a-alias");
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(a.mibenum, 2000);
    EXPECT_EQ(a.irnum, 6);
    EXPECT_EQ(a.duplicate_count, 1);
    EXPECT_GT(a.sub_base, 0);
    EXPECT_FALSE(a.ascii_equiv); // recomputed for a table-driven set at its end
    // Both escapes of the set, given under different commands, lead to the same index.
    EXPECT_EQ(esc(0x2842), index("a-set"));
    EXPECT_EQ(esc(0x2D44), index("a-set"));
    EXPECT_EQ(def("B-SET").code, 0);
    EXPECT_EQ(def("C-SET").code, 0);
    // the mnemonic of a duplicate and of the table both answer
    const vstring big_b = vs("B"), small_b = vs("b");
    // "B" was declared as a duplicate for position 1, where the table has "b", so both give 1.
    EXPECT_EQ(ch_mnemonic_to_char(&big_b, index("A-SET")), 1);
    EXPECT_EQ(ch_mnemonic_to_char(&small_b, index("A-SET")), 1);
}

TEST_F(CharsetsTest, CodeTableOfThreeHundred) {
    std::string table;
    // Positions repeat a, b, c, ten to a line, so the table runs over 30 lines and past 256
    // entries.
    for (int i = 0; i < 300; i++) {
        table.append(i % 3 == 0 ? "a " : i % 3 == 1 ? "b " : "c ");
        if (i % 10 == 9) table.push_back('\n');
    }
    file("charnames.txt", "a 0061 A\nb 0062 B\nc 0063 C\n");
    file("charsubs.txt", "");
    file("charsets.txt", "&charset BIG\n&code 32\n" + table + "\n");
    ASSERT_EQ(load(), 9) << reply();
    const ch_charset_def &d = def("BIG");
    EXPECT_EQ(d.count, 300);
    EXPECT_EQ(d.code, 32);
    EXPECT_EQ(d.unicode_values[255], 0x61); // 255 % 3 == 0
    // "b" sits where i % 3 == 1, and 253 is the last such position below 256; later ones such as
    // 256 are not recorded here.
    EXPECT_EQ(d.invariant_values[0x62], 253); // the last position below 256 holding it
    vstring m{};
    // This call counts from the start of the table and ignores the base of 32: 299 % 3 == 2 gives
    // "c". Position 300 is one past the end and gives an empty text.
    ch_char_to_mnemonic(299, index("BIG"), &m);
    EXPECT_EQ(text(m), "c");
    ch_char_to_mnemonic(300, index("BIG"), &m);
    EXPECT_EQ(text(m), "");
    const vstring c = vs("c");
    // The opposite direction gives the first match and adds the base: "c" is at position 2, so the
    // answer is 34.
    EXPECT_EQ(ch_mnemonic_to_char(&c, index("BIG")), 32 + 2);
}

TEST_F(CharsetsTest, Escapes) {
    // TWO claims 2D41 again after ONE, puts two commands on one line and mixes "x" marks into its
    // last value, which are skipped. THREE separates its commands with a tab.
    file("charsets.txt", "&charset ONE\n&g1esc 2D41\n&g2esc 2D4142\n\n"
                         "&charset TWO\n&g0esc 2842 &g1esc 2D41\n&g3esc x2Fx41\n\n"
                         "&charset THREE\n&g0esc 2843\t&rem the rest is a command too\n");
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(esc(0x2D41), index("ONE")); // the first declarer keeps it
    EXPECT_EQ(esc(0x2842), index("TWO"));
    EXPECT_EQ(esc(0x2F41), index("TWO"));
    EXPECT_EQ(esc(0x2843), index("THREE"));
    int used = 0;
    // The four are 2D41, 2842, 2F41 and 2843; unused slots hold -1.
    for (int32_t i = 0; i < CH_ESC_TABLE_SIZE; i++) used += ch_master_table->esc_table[i] != -1;
    EXPECT_EQ(used, 4); // the six-digit value recorded nothing
}

TEST_F(CharsetsTest, BadDefinitions) {
    struct row {
        std::string text;
        std::string reply;
    };
    const std::string head = "&charset A\n";
    const row rows[] = {
        {head + "&frob\n", "unrecognized command in charset file: &frob -- line #2"},
        {"&code 0\n", "commands out of order -- no name given -- line #1"},
        {head + "&charset a\n", "duplicate charset name found -- a -- line #2"},
        {head + "\n&charset " + std::string(129, 'n') + "\n",
         "charset name too long -- " + std::string(129, 'n') + " -- line #3"},
        {head + "&code 0\nNU\n&code 1\n", "multiple &code sections not allowed -- line #4"},
        {head + "&code x\n", "noninteger parameter given to code: x -- line #2"},
        {head + "&code 0\nNU nosuch\n", "unknown mnemonic found: nosuch -- line #3"},
        {head + "&mibenum 0\n", "nonpositive MIBEnum value is not allowed -- line #2"},
        {head + "&mibenum 5\n&mibenum 5\n", "duplicate MIBenum value specified: 5 -- line #3"},
        {head + "&irnum q\n", "noninteger parameter given to IR number: q -- line #2"},
        {head + "&special 2\n&special 3\n", "duplicate special value specified: 3 -- line #3"},
        {head + "&special -1\n", "nonpositive special value is not allowed -- line #2"},
        {head + "&duplicate x SP\n", "first duplicate parameter not integer: x -- line #2"},
        {head + "&duplicate 5\n", "missing second parameter in duplicate: &duplicate 5 -- line #2"},
        {head + "&g0esc\n", "&g%esc command with no parameter -- line #2"},
        {head + "&g0esc 1234567\n", "&g%esc command argument is too large -- line #2"},
        {head + "&g0esc 2842q\n", "&g%esc command argument is invalid -- line #2"},
        {head + "&comb2\n", "&comb2 command with no parameter -- line #2"},
        {head + "&comb2 a b\n", "unmatched combination substitution value -- line #2"},
    };
    // Every reply ends with the same words, added here to keep the rows short. Each row overwrites
    // charsets.txt, and fails_with also checks that nothing stays loaded.
    for (const row &r : rows)
        EXPECT_EQ(fails_with("charsets.txt", r.text), r.reply + " of character sets file") << r.text;
}

TEST_F(CharsetsTest, TablesOverflow) {
    // The table sizes come from an option file, which takes effect only once the tailor file names
    // it, so tailor() has to run before the loads.
    file("charset_option.dat", "CHARSET_DEF_SIZE=1\nCHARSET_NAME_SIZE=3\n");
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat")});
    // A and its alias B still go in; C is the name that finds no room.
    EXPECT_EQ(fails_with("charsets.txt", "&charset A\n&alias B\n&alias C\n"),
              "no room in table for charset named C -- line #3 of character sets file");
    // With only two names in use, it is the single definition slot that runs out when B begins.
    EXPECT_EQ(fails_with("charsets.txt", "&charset A\n\n&charset B\n"),
              "charset definition table has overflowed -- line #3 of character sets file");
}

TEST_F(CharsetsTest, CombinationsMakeTheirOwnList) {
    // The indented line carries on the &comb2 above it and keeps its first character: "a b c"
    // makes c from a and b, and "c b" then makes b from a and c.
    file("charsets.txt", "&charset T\n&code 0\na b c\n&comb2 a b c\n  c b\n! a comment\n\n"
                         "&charset U\n&code 0\na\n");
    file("charnames.txt", "a 0061 A\nb 0062 B\nc 0063 C\n");
    file("charsubs.txt", "{a} {b}\n");
    ASSERT_EQ(load(), 9) << reply();
    const ch_master_record *m = ch_master_table;
    const ch_charset_def &t = def("T");
    // charsubs.txt: entries 1..3 and the end marker 4; T's list from 5: {c}={a b}, {b}={a c}
    EXPECT_EQ(t.def_base, 5);
    // Each entry takes three slots, a count of 2 and the two characters, so they fill 5 to 7 and 8
    // to 10 with the end marker in 11. Bases count from 1 and the array from 0, hence the -1.
    EXPECT_EQ(m->charsub_def[t.def_base - 1], 2);
    EXPECT_EQ(m->charsub_def[t.def_base + 2], 2);
    EXPECT_EQ(m->charsub_def[t.def_base + 5], -1);
    // U declares no combinations of its own, which is recorded as a base of 0.
    EXPECT_EQ(def("U").sub_base, 0);
}

TEST_F(CharsetsTest, NoUsAscii) {
    file("charsets.txt", "&charset ISO-8859-1\n&code 0\nNU SH\n");
    ASSERT_EQ(load(), 9) << reply();
    // A file that defines neither US-ASCII nor UTF-8 still loads, so code using these two indexes
    // must be ready for -1.
    EXPECT_EQ(ch_master_table->us_ascii_index, -1);
    EXPECT_EQ(ch_master_table->utf8_index, -1);
}

} // namespace
