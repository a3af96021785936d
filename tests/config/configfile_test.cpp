/* The main configuration file: logical lines (continuations, includes, tailor references),
 * the errors with their positions, the rule section with its keys and limits, and rule
 * lookups that agree between the text path and a compiled image. */
#include "config/configfile.h"
#include "config/hostline.h"
#include "config/image.h"
#include "config/pools.h"
#include "config_fixture.h"
#include "support/config_image.h"
#include "support/cs_fixtures.h"

#include "os/tailor.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using orve_test::str;
using orve_test::text;

// Writes small configuration files to the test directory and reads them in one of two ways:
// lines() drives config_readvstring alone and returns logical lines, while mm_read_config_file
// fills domain_hash and domain_template, which tmpl() then searches. Both report failures in
// mm_global_reply. The table and pool sizes in the record are starting values and have to be set
// before a read.
class ConfigFileTest : public orve_test::ConfigRecordTest {
  protected:
    void SetUp() override {
        ConfigRecordTest::SetUp();
        write_tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "HID_ROOT=/hidden",
                      "INC_DIR=" + dir_});
        mm_char_set_add(rec().comment_chars, '!');
        rec().domain_hash_size = 64;
        rec().string_pool_size[0] = 32000;
        // These files hold rules only: the channel section reader is left out.
        saved_reader_ = mm_set_channel_section_reader(nullptr);
    }
    // The base TearDown releases only the string pools, so the rule tables and the file member
    // list are dropped here first, while the record is still installed.
    void TearDown() override {
        mm_set_channel_section_reader(saved_reader_);
        os_free(rec().domain_hash);
        os_free(rec().domain_template);
        dispose_vstringl_list(&mm_file_member_list);
        mm_environment = {};
        ConfigRecordTest::TearDown();
    }
    void file(const std::string &name, const std::string &content) {
        orve_test::write_file(path(name), content);
    }
    // Opens main.cnf as the reader does and reads every logical line.
    std::vector<std::string> lines(std::string *error = nullptr) {
        mm_config_state s{};
        s.config_file_stack.index = 1;
        // The stack holds the tailor name, not the path, which is why the expected errors end in
        // "in file ORVE_CONFIG_FILE".
        orve::cs_sets(&s.config_file_stack.names[0], "ORVE_CONFIG_FILE");
        s.config_file_stack.files[0] = std::fopen(path("main.cnf").c_str(), "r");
        std::vector<std::string> out;
        while (!s.error && !config_eof(&s)) {
            bigvstring l{};
            config_readvstring(&l, &s);
            if (!s.error) out.push_back(text(l));
        }
        // After an error inside an include the stack still holds the files above the main one;
        // they are closed from the top down, and the main file last.
        if (error) *error = s.error ? str(mm_global_reply.rp_line) : "";
        while (s.config_file_stack.index > 1) std::fclose(s.config_file_stack.files[--s.config_file_stack.index]);
        std::fclose(s.config_file_stack.files[0]);
        return out;
    }
    using V = std::vector<std::string>;
    mm_channel_section_reader saved_reader_ = nullptr;
    static std::string name_of(const sy_tableentry &e) {
        return std::string(e.u.name.body, e.u.name.length);
    }
    std::string tmpl(const std::string &pattern, int occurrence) {
        vstring key = orve_test::vs(pattern);
        key.body[key.length++] = static_cast<char>(occurrence);
        sy_tableindex at = 0;
        if (sy_find(&key, rec().domain_hash, rec().domain_hash_size, sy_oldsym, &at,
                    rec().domain_hash_size) != sy_success)
            return "<none>";
        vstring v{};
        // sy_find counts entries from 1, while domain_template runs parallel to the hash table
        // from 0.
        mm_get_pool_string(&v, rec().domain_template[at - 1]);
        return str(v);
    }
};

// A main configuration file that cannot be opened: the text names the file and the reason
// (no line position), and the tailor entry it lacks when the tailor file gives none.
TEST_F(ConfigFileTest, MissingFileNamesThePathAndTheReason) {
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(str(mm_global_reply.rp_line), "cannot open configuration file " + path("main.cnf") +
                                                ": No such file or directory (ORVE_CONFIG_FILE)");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    // Another reason than its absence: a symbolic link loop.
    ASSERT_EQ(symlink(path("main.cnf").c_str(), path("main.cnf").c_str()), 0);
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(str(mm_global_reply.rp_line), "cannot open configuration file " + path("main.cnf") +
                                                ": Too many levels of symbolic links (ORVE_CONFIG_FILE)");
    EXPECT_EQ(mm_global_reply.os_val1, ELOOP);
    unlink(path("main.cnf").c_str());
    write_tailor({"HID_ROOT=/hidden"});
    // The entries already loaded would still supply the old path, so they are detached and
    // disposed of, and the next read works from the rewritten tailor file.
    option *loaded = os_tailor_options_set(nullptr);
    dispose_options(&loaded);
    vstring tailor{};
    os_tailor_file_name(&tailor);
    // With no tailor entry, the name ORVE_CONFIG_FILE itself is tried as the path.
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(str(mm_global_reply.rp_line),
              "cannot open configuration file ORVE_CONFIG_FILE: No such file or directory (no "
              "ORVE_CONFIG_FILE in the tailor file " + str(tailor) + ")");
}

// A continuation keeps the leading blanks of the next line, so "a\" and "  b" give "a  b". An
// include may end in a continuation, which then takes up the next line of the including file:
// "ends" and "  tail" become "ends  tail". "&/HID_ROOT//x" becomes "/hidden" plus "/x", and the
// text after a colon is used when the tailor file lacks the name.
TEST_F(ConfigFileTest, LogicalLines) {
    struct Case {
        std::string main;
        std::vector<std::string> want;
    } cases[] = {
        {"a\\\n  b\nc\n", {"a  b", "c"}},
        {"a\\\nb\n", {"ab"}},
        {"\\\n\nnext\n", {"next"}},
        {"x \t \n", {"x"}},
        {"<\n", {"<"}},
        {"<INC_DIR:inc1.cnf\nafter\n", {"one", "two", "after"}},
        {"<INC_DIR:empty.cnf\nafter\n", {"after"}},
        {"<INC_DIR:cont.cnf\n  tail\n", {"ends  tail"}},
        {"@INC_DIR:inc1.cnf\n", {"one", "two"}},
        {"&/HID_ROOT//x &/NOPE:dflt/\n", {"/hidden/x dflt"}},
        {"<&/INC_DIR//inc1.cnf\n", {}}, // include names are not substituted: no such file
    };
    file("inc1.cnf", "one\ntwo\n");
    file("empty.cnf", "");
    file("cont.cnf", "ends\\\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.main);
        file("main.cnf", c.main);
        std::string err;
        EXPECT_EQ(lines(&err), c.want);
        if (c.main.find("&/INC_DIR") != std::string::npos) {
            EXPECT_EQ(err, "cannot open included configuration file &/INC_DIR//inc1.cnf -- line #1 in file ORVE_CONFIG_FILE");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(ConfigFileTest, LineErrorsNameTheirFileAndLine) {
    struct Case {
        std::string main;
        const char *text;
        int value;
    } cases[] = {
        {"a\nb\\\n", "bad continuation at end of configuration file -- line #2 in file ORVE_CONFIG_FILE", 201},
        {"x\n<INC_DIR:missing.cnf\n", "cannot open included configuration file INC_DIR:missing.cnf -- line #2 in file ORVE_CONFIG_FILE", 170},
        {"<INC_DIR:bad.cnf\n", "bad continuation at end of configuration file -- line #1 in file ORVE_CONFIG_FILE", 201},
        {"<INC_DIR:n1.cnf\n", "configuration includes nested too deeply -- line #1 in file INC_DIR:n4.cnf", 201},
        {std::string(1024, 'y') + "\n", "configuration line too long -- line #1 in file ORVE_CONFIG_FILE", 201},
        {"a\\\n" + std::string(1023, 'z') + "\n", "configuration line too long -- line #2 in file ORVE_CONFIG_FILE", 201},
    };
    file("bad.cnf", "ok\nlast\\\n");
    for (int i = 1; i <= 5; i++) file("n" + std::to_string(i) + ".cnf", "<INC_DIR:n" + std::to_string(i + 1) + ".cnf\n");
    file("n6.cnf", "deep\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.main.substr(0, 40));
        file("main.cnf", c.main);
        std::string err;
        lines(&err);
        EXPECT_EQ(err, c.text);
        EXPECT_EQ(mm_global_reply.rp_val, c.value);
    }
    // Five files in all read normally.
    file("n5.cnf", "deep\n");
    file("main.cnf", "<INC_DIR:n2.cnf\n");
    EXPECT_EQ(lines(), V{"deep"});
    // Exactly 1023 characters fit.
    file("main.cnf", std::string(1023, 'w') + "\n");
    EXPECT_EQ(lines(), V{std::string(1023, 'w')});
}

// Only '!' is added to comment_chars, yet the ';' line must give no rule either, or entry 0 would
// not be example.com. The blank line ends the rules: the lone "l" after it would otherwise fail as
// a rule with one part.
TEST_F(ConfigFileTest, RulesInFileOrderWithOccurrenceBytes) {
    file("main.cnf", "; comment\n"
                     "Example.COM  $U%$D@TCP-DAEMON\n"
                     "! another comment, not the end\n"
                     "example.com\t$U @ Other   Place\n"
                     "<INC_DIR:rules.cnf\n"
                     "\n"
                     "l\n");
    file("rules.cnf", "b.example $U@b\n");
    // Without this flag no file members are recorded, and the count at the end would be 0.
    mm_environment.force_config_read = 1;
    ASSERT_TRUE(mm_read_config_file()) << str(mm_global_reply.rp_line);
    EXPECT_EQ(tmpl("example.com", 0), "$U%$D@TCP-DAEMON");
    EXPECT_EQ(tmpl("EXAMPLE.com", 1), "$U @ Other Place") << "patterns are case-blind";
    EXPECT_EQ(tmpl("example.com", 2), "<none>");
    EXPECT_EQ(tmpl("b.example", 0), "$U@b");
    // Table order is file order: entries 1, 2, 3.
    EXPECT_EQ(name_of(rec().domain_hash[0]).substr(0, 11), "example.com");
    EXPECT_EQ(name_of(rec().domain_hash[2]).substr(0, 9), "b.example");
    // The main file and the include are recorded once each.
    int members = 0;
    for (vstringl *p = mm_file_member_list; p; p = p->link) members++;
    EXPECT_EQ(members, 2);
}

// The longest accepted parts are a pattern of 127 characters and a template of 256; one more in
// either is refused. For a long template the text names the pattern, not the template.
TEST_F(ConfigFileTest, RuleErrors) {
    struct Case {
        std::string main;
        std::string text;
    } cases[] = {
        {"pattern\n", "rewrite rule with one part illegal -- pattern -- line #1 in file ORVE_CONFIG_FILE"},
        {"pattern   \t\n", "rewrite rule with one part illegal -- pattern -- line #1 in file ORVE_CONFIG_FILE"},
        {std::string(128, 'p') + " t\n", "rewrite rule pattern too long -- " + std::string(128, 'p') +
                                            " -- line #1 in file ORVE_CONFIG_FILE"},
        {"a " + std::string(257, 't') + "\n", "rewrite rule template too long -- a -- line #1 in file ORVE_CONFIG_FILE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.main.substr(0, 30));
        file("main.cnf", c.main);
        rec().domain_hash_size = 64;
        EXPECT_FALSE(mm_read_config_file());
        EXPECT_EQ(mm_global_reply.rp_val, 201);
        EXPECT_EQ(str(mm_global_reply.rp_line), c.text);
    }
    file("main.cnf", std::string(127, 'p') + " t\n" + "a " + std::string(256, 't') + "\n");
    EXPECT_TRUE(mm_read_config_file()) << str(mm_global_reply.rp_line);
    EXPECT_EQ(tmpl(std::string(127, 'p'), 0), "t");
    EXPECT_EQ(tmpl("a", 0), std::string(256, 't'));
}

// A part holds up to 256 characters. With rest set, the right part is the whole remainder of the
// line; without it, just the second word, so the 300 characters after "a b" are ignored and
// nothing counts as cut.
TEST_F(ConfigFileTest, HostLineSplitTellsWhenAPartWasCut) {
    struct Case {
        std::string line;
        bool rest, whole;
    } cases[] = {
        {"a " + std::string(256, 't'), true, true},
        {"a " + std::string(257, 't'), true, false},
        {"a " + std::string(257, 't') + " b", false, false},
        {"a b " + std::string(300, 't'), false, true},
        {std::string(257, 'p') + " b", false, false},
    };
    for (const auto &c : cases) {
        bigvstring line{};
        orve::cs_set(&line, c.line.data(), static_cast<int32_t>(c.line.size()));
        vstring left, right;
        EXPECT_EQ(mm_parse_host_line(&line, &left, &right, c.rest), c.whole) << c.line.size();
    }
}

TEST_F(ConfigFileTest, OccurrencesOfOnePatternRunOutAt102) {
    // Keys are folded, so the occurrence bytes 65-90 land on 97-122 and those are taken.
    std::string main;
    for (int i = 0; i < 103; i++) main += "same t" + std::to_string(i) + "\n";
    file("main.cnf", main);
    rec().domain_hash_size = 512;
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(str(mm_global_reply.rp_line), "duplicate rewrite rule pattern -- same -- line #103 in file ORVE_CONFIG_FILE");
    EXPECT_EQ(tmpl("same", 0), "t0");
    EXPECT_EQ(tmpl("same", 97), "t65");
    EXPECT_EQ(tmpl("same", 123), "t97");
}

// Table and pool both start far too small and have to grow while rules are added. Growth must keep
// an entry's index, because domain_template is matched to domain_hash by index alone.
TEST_F(ConfigFileTest, GrowthToManyRulesKeepsEveryIndex) {
    std::string main;
    constexpr int N = 50000;
    for (int i = 0; i < N; i++) main += "h" + std::to_string(i) + ".example $U@r" + std::to_string(i) + "\n";
    file("main.cnf", main);
    rec().domain_hash_size = 4;
    rec().string_pool_size[0] = 100;
    ASSERT_TRUE(mm_read_config_file()) << str(mm_global_reply.rp_line);
    EXPECT_GT(rec().domain_hash_size, N);
    for (int i : {0, 1, 2, 3, 4, 999, 31337, N - 1}) {
        EXPECT_EQ(tmpl("h" + std::to_string(i) + ".example", 0), "$U@r" + std::to_string(i));
        EXPECT_EQ(name_of(rec().domain_hash[i]).substr(0, 1 + std::to_string(i).size()),
                  "h" + std::to_string(i));
    }
}

// The pool is already at its largest size with two bytes left, too few for "$U@a", so it can
// neither take the template nor grow. The buffer comes from os_malloc because the base TearDown
// hands it to os_free.
TEST_F(ConfigFileTest, FullPoolGivesItsText) {
    file("main.cnf", "a $U@a\n");
    rec().string_pool_size[0] = MM_POOL_MAX;
    rec().string_pool_use[0] = MM_POOL_MAX - 2;
    rec().string_pool[0] = static_cast<char *>(os_malloc(MM_POOL_MAX));
    EXPECT_FALSE(mm_read_config_file());
    EXPECT_EQ(str(mm_global_reply.rp_line), "string pool overflow on pattern -- a -- line #1 in file ORVE_CONFIG_FILE");
}

// Rule i belongs to pattern i % 100 with occurrence i / 100, and the results are stored three to a
// pattern. Index 5 is therefore d1 with occurrence 2, which is rule 1 + 2 * 100 = 201.
TEST_F(ConfigFileTest, ImageLookupsEqualTheTextPath) {
    std::string main;
    for (int i = 0; i < 300; i++) main += "d" + std::to_string(i % 100) + ".example $U@rule" + std::to_string(i) + "\n";
    file("main.cnf", main);
    // The image must carry this version string, or mm_adjust_loaded_table refuses it.
    std::memcpy(rec().version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
    ASSERT_TRUE(mm_read_config_file());
    std::vector<std::string> from_text;
    for (int i = 0; i < 100; i++)
        for (int k = 0; k < 3; k++) from_text.push_back(tmpl("d" + std::to_string(i) + ".example", k));
    const std::string image = orve_test::build_config_image(rec());
    auto mapped = std::make_unique<mm_master_record>();
    ASSERT_TRUE(mm_adjust_loaded_table(mapped.get(), image.data(), image.size()));
    mm_master_record *text_record = mm_master_table;
    // mm_get_pool_string takes no record and reads the pools of mm_master_table, so the mapped
    // record is installed during the lookups.
    mm_master_table = mapped.get();
    std::vector<std::string> from_image;
    for (int i = 0; i < 100; i++)
        for (int k = 0; k < 3; k++) {
            vstring key = orve_test::vs("D" + std::to_string(i) + ".EXAMPLE");
            key.body[key.length++] = static_cast<char>(k);
            sy_tableindex at = 0;
            ASSERT_EQ(sy_find(&key, mapped->domain_hash, mapped->domain_hash_size, sy_oldsym, &at,
                              mapped->domain_hash_size), sy_success);
            vstring v{};
            mm_get_pool_string(&v, mapped->domain_template[at - 1]);
            from_image.push_back(str(v));
        }
    mm_master_table = text_record;
    EXPECT_EQ(from_image, from_text);
    EXPECT_EQ(from_text[5], "$U@rule201");
}

} // namespace
