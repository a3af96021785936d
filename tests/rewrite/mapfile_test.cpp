/* The mapping file reader: logical lines (tailor references, continuation, includes,
 * comments), entry fields with "$" escapes, the stored pool layout, name table growth, the
 * well-known handles, and every failure text with its reply and position. */
#include "config/image.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "mapping_fixture.h"

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;
using E = std::vector<std::pair<std::string, std::string>>;

class MapFileTest : public orve_test::MappingTest {
  protected:
    int32_t index_of(const std::string &name) {
        vstring v = vs(name);
        sy_tableindex at = 0;
        if (sy_find(&v, rec().map_names, rec().map_names_size, sy_oldsym, &at,
                    rec().map_names_size) != sy_success)
            return -1;
        return static_cast<int32_t>(at);
    }
    // The stored (pattern, template) pairs of a mapping, read from pool 1.
    E entries(const std::string &name) {
        const int32_t i = index_of(name);
        if (i < 0) return {{"?", "?"}};
        E out;
        const unsigned char *p = reinterpret_cast<unsigned char *>(rec().string_pool[1]);
        int32_t pos = rec().map_string_pool[i];
        for (int32_t k = 0; k < rec().map_count[i]; k++) {
            vstring pat{}, tpl{};
            const int32_t ph = (1 << 28) + pos + 1;
            mm_get_pool_string(&pat, ph);
            int32_t after = pos + 1 + (p[pos] == 255 ? 3 : 1) + pat.length;
            mm_get_pool_string(&tpl, (1 << 28) + after);
            out.emplace_back(str(pat), str(tpl));
            pos = after + (p[after - 1] == 255 ? 3 : 1) + tpl.length;
        }
        return out;
    }
    int32_t wild_count(const std::string &name) {
        return static_cast<unsigned char>(rec().string_pool[1][rec().map_string_pool[index_of(name)] - 1]);
    }
};

TEST_F(MapFileTest, FieldsEscapesAndLayout) {
    ASSERT_TRUE(load_mappings("! a comment\n"
                              "; another\n"
                              "\n"
                              "FIRST\n"
                              "  a$ b   c$ d  third word\n"
                              "  x  y$\n"
                              "  p  q$\\\n"
                              "  ! word\n"
                              "Two  Words\n"
                              "empty\n"))
        << reply();
    EXPECT_EQ(entries("first"),
              (E{{"a$ b", "c$ d"}, {"x", "y$ "}, {"p", "q$\\"}, {"!", "word"}}));
    EXPECT_EQ(index_of("first"), 1);
    EXPECT_EQ(index_of("two words"), 2) << "inner blank runs compress to one";
    EXPECT_EQ(index_of("empty"), 3);
    EXPECT_EQ(rec().map_count[3], 0);
    EXPECT_EQ(wild_count("first"), 3) << "a, quoted blank, b";
}

TEST_F(MapFileTest, ContinuationAndTailorOnlyInFirstLine) {
    write_tailor({"ORVE_TABLE=" + dir_, "ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_MAPPING_FILE=" + path("mappings"), "WORD=subst"});
    drop_tailor();
    ASSERT_TRUE(load_mappings("M\n"
                              "  &/WORD/ one\\\n"
                              "&/WORD/\n"))
        << reply();
    EXPECT_EQ(entries("m"), (E{{"subst", "one&/WORD/"}}));
}

TEST_F(MapFileTest, IncludesFourLevelsDeepAndTheirErrors) {
    orve_test::write_file(path("i1"), "<" + path("i2") + "\n");
    orve_test::write_file(path("i2"), "<" + path("i3") + "\n");
    orve_test::write_file(path("i3"), "<" + path("i4") + "\n");
    orve_test::write_file(path("i4"), "INNER\n  a b\n");
    ASSERT_TRUE(load_mappings("<" + path("i1") + "\nOUTER\n  c d\n")) << reply();
    EXPECT_EQ(entries("inner"), (E{{"a", "b"}}));
    EXPECT_EQ(entries("outer"), (E{{"c", "d"}}));

    orve_test::write_file(path("i4"), "<" + path("i5") + "\n");
    orve_test::write_file(path("i5"), "X\n");
    EXPECT_FALSE(load_mappings("<" + path("i1") + "\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "mapping includes nested too deeply -- line #1 in file " + path("i4"));

    orve_test::write_file(path("i1"), "M\n\n  onlyfield\n");
    EXPECT_FALSE(load_mappings("<" + path("i1") + "\n"));
    EXPECT_EQ(reply(), "invalid mapping table entry syntax -- line #3 in file " + path("i1"));

    EXPECT_FALSE(load_mappings("M\n<" + path("nothere") + "\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open included mapping file " + path("nothere") +
                           " -- line #2 in file ORVE_MAPPING_FILE");
    EXPECT_NE(mm_global_reply.os_val1, 0);
}

TEST_F(MapFileTest, FailureTexts) {
    const std::string long_name(257, 'n');
    const std::string wide(256, 'w');
    struct Case {
        std::string text;
        std::string reply;
    } cases[] = {
        {"  a b\n", "mapping name missing before first entry -- line #1 in file ORVE_MAPPING_FILE"},
        {"M\n  a\n", "invalid mapping table entry syntax -- line #2 in file ORVE_MAPPING_FILE"},
        {"M\n  a b\\\n", "bad continuation at end of mapping file -- line #2 in file ORVE_MAPPING_FILE"},
        {"M\nx\nm\n", "duplicate mapping name found -- m -- line #3 in file ORVE_MAPPING_FILE"},
        {long_name + "\n", "mapping name is too long -- " + long_name.substr(0, 228)},
        {std::string(129, 'k') + "\n", "mapping name is too long -- " + std::string(129, 'k') +
                                           " -- line #1 in file ORVE_MAPPING_FILE"},
        {"M\n  " + wide + " tpl\n",
         "internal error: wild pool overflow on map entry tpl -- line #2 in file ORVE_MAPPING_FILE"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(load_mappings(c.text)) << c.text;
        EXPECT_EQ(mm_global_reply.rp_val, 201) << c.text;
        EXPECT_EQ(reply().substr(0, c.reply.size()), c.reply) << c.text;
    }
}

TEST_F(MapFileTest, UnreadableMainFile) {
    orve_test::write_file(path("mappings"), "M\n");
    chmod(path("mappings").c_str(), 0);
    chmod(dir_.c_str(), 0755); // the child must reach the tailor file and the directory
    chmod(tailor_.c_str(), 0644);
    reset_record();
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody to drop to";
    const int rc = orve_test::run_in_child([&] {
        if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) return 3;
        if (mm_read_mapping_file()) return 1;
        if (mm_global_reply.rp_val != 170 || mm_global_reply.os_val1 == 0) return 2;
        return reply() == "cannot open existing mapping file (check file protection)" ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(MapFileTest, MissingFileGivesHandlesOfNothing) {
    mm_environment.force_config_read = 1;
    reset_record();
    ASSERT_TRUE(mm_read_mapping_file()) << reply();
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "ORVE_MAPPING_FILE");
    EXPECT_EQ(reinterpret_cast<intptr_t>(mm_file_member_list->index), 0);
    const mm_master_record &m = rec();
    const int32_t handles[] = {m.char_conversion_map_index,   m.conversion_map_index,
                               m.forward_map_index,           m.reverse_map_index,
                               m.send_access_map_index,       m.orig_send_access_map_index,
                               m.port_access_map_index,       m.from_access_map_index,
                               m.mail_access_map_index,       m.orig_mail_access_map_index,
                               m.notification_lang_map_index, m.auth_rewrite_map_index,
                               m.personal_names_map_index,    m.comment_strings_map_index,
                               m.etrn_access_map_index,       m.disposition_lang_map_index,
                               m.ip_access_map_index};
    for (int32_t h : handles) {
        ASSERT_GT(h, 0);
        EXPECT_EQ(m.known_mapping_map[h], -1);
    }
    EXPECT_EQ(m.known_mapping_size, 128);
    EXPECT_EQ(apply("SEND_ACCESS", "abc"), "abc");
}

TEST_F(MapFileTest, WellKnownNamesAnyCaseAndConversionsWins) {
    ASSERT_TRUE(load_mappings("conversion\n  * $N\nSend_Access\n  * $Y\nCONVERSIONS\n  * $Y\n"))
        << reply();
    EXPECT_EQ(rec().known_mapping_map[rec().send_access_map_index], index_of("send_access"));
    EXPECT_EQ(rec().known_mapping_map[rec().conversion_map_index], index_of("conversions"));
    ASSERT_TRUE(load_mappings("conversion\n  * $N\n")) << reply();
    EXPECT_EQ(rec().known_mapping_map[rec().conversion_map_index], index_of("conversion"));
}

TEST_F(MapFileTest, GrowthKeepsIndexes) {
    std::string text;
    for (int i = 1; i <= 100; i++) text += "map" + std::to_string(i) + "\n  * " + std::to_string(i) + "\n";
    ASSERT_TRUE(load_mappings(text)) << reply();
    EXPECT_GT(rec().map_names_size, 100);
    for (int i = 1; i <= 100; i++) {
        EXPECT_EQ(index_of("MAP" + std::to_string(i)), i);
        EXPECT_EQ(apply("map" + std::to_string(i), "x"), std::to_string(i));
    }
    EXPECT_GE(rec().known_mapping_size, 2 * rec().map_names_size);
}

} // namespace
