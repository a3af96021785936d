/* The general, reverse and forward data files: the line syntax, the first key winning, case-blind
 * keys, growth, failure texts, and mm_search_database answering from the text tables or falling
 * through to the keyed databases. */
#include "config/datafiles.h"
#include "config/rwcontrol.h"
#include "option_fixture.h"

#include <string>
#include <sys/stat.h>

namespace {

using orve_test::str;
using orve_test::vs;

// Writes a data file, has its reader load it into the record, and looks keys up with search(). The
// result is 1 for a found key, 0 for an absent one, and -1 when the search went to the keyed
// databases and there was no file to ask.
class DataFileTest : public orve_test::OptionFileTest {
  protected:
    void SetUp() override {
        OptionFileTest::SetUp();
        ASSERT_TRUE(read("")) << reply();
        // Four entries are fewer than the eight distinct keys in the general file below, so that
        // table has to grow.
        rec().general_data_size = 4;
        rec().reverse_data_size = 4;
        rec().forward_data_size = 4;
        rec().use_text_databases = MM_TEXT_GENERAL | MM_TEXT_REVERSE | MM_TEXT_FORWARD;
    }
    int32_t search(int32_t db, const std::string &key, std::string *value = nullptr) {
        vstring k = vs(key), out{};
        os_status_bits bits = 0;
        os_search_context ctx{};
        const int32_t r = mm_search_database(db, &k, &out, &bits, 0, ctx);
        if (value) *value = str(out);
        return r;
    }
};

TEST_F(DataFileTest, KeysAndValues) {
    orve_test::write_file(path("general.txt"), "Foo  bar   extra words\n"
                                               "two\\ words value\n"
                                               "foo second\n"
                                               "tab\tv\\\n"
                                               "k1 1\nk2 2\nk3 3\nk4 4\nk5 5\n");
    ASSERT_TRUE(mm_read_general_file()) << reply();
    std::string v;
    EXPECT_EQ(search(general_database, "FOO", &v), 1);
    EXPECT_EQ(v, "bar") << "the first line of a key wins; extra words are ignored";
    EXPECT_EQ(search(general_database, "two words", &v), 1);
    EXPECT_EQ(v, "value");
    EXPECT_EQ(search(general_database, "tab", &v), 1);
    EXPECT_EQ(v, "v ") << "a backslash at the end of the line adds a blank";
    EXPECT_EQ(search(general_database, "k5", &v), 1) << "the table grew past 4 entries";
    EXPECT_EQ(v, "5");
    EXPECT_EQ(search(general_database, "absent"), 0);
    EXPECT_EQ(search(reverse_database, "foo"), 0) << "the reverse table is empty";
    // A search enters as a reader and has to leave on its way out; a count above 0 would mean it
    // is still inside.
    EXPECT_EQ(mm_general_control.count, 0) << "the reader side is left again";
}

TEST_F(DataFileTest, MissingFilesAreEmptyTables) {
    mm_environment.force_config_read = 1;
    EXPECT_TRUE(mm_read_reverse_file());
    EXPECT_TRUE(mm_read_forward_file());
    EXPECT_EQ(search(reverse_database, "x"), 0);
    ASSERT_NE(mm_file_member_list, nullptr);
    // The forward file was read last, so it heads the list; a missing file is recorded too.
    EXPECT_EQ(str(mm_file_member_list->val), "ORVE_FORWARD_DATA");
    EXPECT_EQ(mm_file_member_list->index, nullptr) << "time 0";
}

// An empty line is an error here, not a line to skip, and so is a key without a value.
TEST_F(DataFileTest, SyntaxAndCapacityFailures) {
    struct Case {
        const char *file, *text;
    } cases[] = {
        {"a b\n\nc d\n", "invalid reverse data entry syntax - line #2"},
        {"a b\nsingle\n", "invalid reverse data entry syntax - line #2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        orve_test::write_file(path("reverse.txt"), c.file);
        EXPECT_FALSE(mm_read_reverse_file());
        EXPECT_EQ(mm_global_reply.rp_val, 201);
        EXPECT_EQ(reply(), c.text);
    }
    const std::string key(129, 'k');
    orve_test::write_file(path("forward.txt"), key + " v\n");
    EXPECT_FALSE(mm_read_forward_file());
    EXPECT_EQ(reply(), "forward data entry too long -- " + key);
}

// The link points to itself, so the name exists but the open fails with ELOOP. Unlike a missing
// file, that is a failure.
TEST_F(DataFileTest, UnreadableFileGives170) {
    ASSERT_EQ(symlink(path("general.txt").c_str(), path("general.txt").c_str()), 0);
    EXPECT_FALSE(mm_read_general_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open existing general data file (check file protection)");
    EXPECT_EQ(mm_global_reply.os_val1, ELOOP);
}

TEST_F(DataFileTest, KeyedDatabaseWhenTheTextFormIsOff) {
    orve_test::write_file(path("general.txt"), "key value\n");
    ASSERT_TRUE(mm_read_general_file());
    // The flag counts at search time, not when the file is read: the loaded table stays in place
    // and answers again once MM_TEXT_GENERAL is set.
    rec().use_text_databases = MM_TEXT_REVERSE;
    // No database file under the tailor name of the general database: -1 from the keyed layer.
    EXPECT_EQ(search(general_database, "key"), -1);
    rec().use_text_databases = MM_TEXT_GENERAL;
    EXPECT_EQ(search(general_database, "key"), 1);
}

} // namespace
