/* The fruits list (values, comments, includes, the cap) and the host-line and status-code
 * parsers. */
#include "config/fruits.h"
#include "config/hostline.h"
#include "config/pools.h"
#include "option_fixture.h"

#include <string>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

// Loads a fruits file into the record and gets the entries back through fruits(), which turns the
// first fruits_use pool references into text. The two parsers at the end need no files, so their
// tests stand outside the fixture.
class FruitsTest : public orve_test::OptionFileTest {
  protected:
    void SetUp() override {
        OptionFileTest::SetUp();
        ASSERT_TRUE(read("")) << reply();
    }
    std::vector<std::string> fruits() {
        std::vector<std::string> out;
        for (int i = 0; i < rec().fruits_use; i++) {
            vstring v{};
            mm_get_pool_string(&v, rec().fruits[i]);
            out.push_back(str(v));
        }
        return out;
    }
};

// A line of blanks gives no entry, "\tbanana   split " loses its outer blanks and keeps one
// between the words, and an include that does not exist adds nothing.
TEST_F(FruitsTest, ValuesCommentsAndIncludes) {
    orve_test::write_file(path("fruits.txt"), "apple\n   \n\tbanana   split \n! comment\n<" +
                                                  path("absent") + "\n");
    mm_read_fruits_file();
    EXPECT_EQ(fruits(), (std::vector<std::string>{"apple", "banana split"}));
}

TEST_F(FruitsTest, MissingFileGivesAnEmptyList) {
    mm_environment.force_config_read = 1;
    mm_read_fruits_file();
    EXPECT_EQ(rec().fruits_use, 0);
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "ORVE_FRUITS_LIST");
}

TEST_F(FruitsTest, ListStopsBelowItsCap) {
    std::string text;
    for (int i = 0; i < 25000; i++) text += "f" + std::to_string(i) + "\n";
    orve_test::write_file(path("fruits.txt"), text);
    // The table starts at 110 entries and has to grow on the way to the cap. f0 to f19998 are
    // kept, 19,999 entries, and the other 5,001 lines are dropped.
    rec().fruits_size = 110;
    mm_read_fruits_file();
    ASSERT_EQ(rec().fruits_use, 19999);
    EXPECT_EQ(fruits().back(), "f19998");
}

TEST(HostLine, SplitsWordsAndComments) {
    mm_master_record m{};
    mm_char_set_add(m.comment_chars, '!');
    mm_master_record *saved = mm_master_table;
    // The parser takes the comment characters from mm_master_table. This record is a local, so the
    // old pointer has to be put back at the end.
    mm_master_table = &m;
    struct Case {
        const char *line;
        bool rest;
        int left_len;
        const char *left, *right;
    } cases[] = {
        {"  host.example   tcp_local  (comment)", false, 12, "host.example", "tcp_local"},
        {"host.example \t tcp_local   (comment) ", true, 12, "host.example", "tcp_local (comment)"},
        {"single", false, 6, "single", ""},
        {"single  ", true, 6, "single", ""},
        {"! a comment", false, -1, "", ""},
        {"", false, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        bigvstring line = orve_test::cs<1024>(c.line);
        // Junk in the outputs makes an unwritten part show: "single" must empty the right part,
        // and a comment line sets the left length to -1.
        vstring left = vs("junk"), right = vs("junk");
        mm_parse_host_line(&line, &left, &right, c.rest);
        EXPECT_EQ(left.length, c.left_len);
        if (c.left_len >= 0) { EXPECT_EQ(str(left), c.left); }
        EXPECT_EQ(str(right), c.right);
    }
    mm_master_table = saved;
}

// Class 3 is refused where 2, 4 and 5 pass; subject and detail go up to 999. Text may follow after
// a blank, "1_0" is read as 10, and a sign or a prefix such as "16%" is refused.
TEST(StatusCode, ValidAndInvalidTexts) {
    struct Case {
        const char *text;
        bool ok;
        int c, s, d;
    } cases[] = {
        {"2.0.0", true, 2, 0, 0},       {"4.4.1", true, 4, 4, 1},
        {"5.7.1", true, 5, 7, 1},       {"5.1.1 user unknown", true, 5, 1, 1},
        {"5.1_0.2", true, 5, 10, 2},    {"5.999.999", true, 5, 999, 999},
        {"3.0.0", false, 0, 0, 0},      {"5.1000.0", false, 0, 0, 0},
        {"5.1.1000", false, 0, 0, 0},   {"5.1.1x", false, 0, 0, 0},
        {"+5.1.1", false, 0, 0, 0},     {"5.-1.1", false, 0, 0, 0},
        {"5", false, 0, 0, 0},          {"5.1", false, 0, 0, 0},
        {"", false, 0, 0, 0},           {"16%5.1.1", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        mm_status_value v{-7, -7, -7};
        vstring t = vs(c.text);
        EXPECT_EQ(mm_status_string_to_value(&v, &t), c.ok);
        if (c.ok) {
            EXPECT_EQ(v.class_, c.c);
            EXPECT_EQ(v.subject, c.s);
            EXPECT_EQ(v.detail, c.d);
        } else {
            EXPECT_EQ(v.class_, -7) << "unchanged on failure";
        }
    }
}

} // namespace
