// The character sets at the configuration's start-up: mm_init loads them (and fails without
// them), and a channel's charset keywords get their index.
#include "charset_fixture.h"

#include "config/channel.h"
#include "config/init.h"
#include "config/master.h"
#include "os/tailor.h"
#include "support/directory_end.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace charset_test;

class StartupTest : public CharsetTest {
  protected:
    void SetUp() override {
        CharsetTest::SetUp();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        unsetenv("ORVE_CONFIG_DATA");
        file("main.cnf", "local.example $U@local.example\n\nl\nlocal.example\n\n"
                         "tcp_relay smtp charset7 ascii charset8 Latin1\nrelay.example\n\n"
                         "tcp_other smtp charset8 x-nosuch\nother.example\n");
        file("aliases", "");
        file("mappings", "");
        file("option.dat", "");
        tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"),
                "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_ALIAS_FILE=" + path("aliases"),
                "ORVE_DB_TMP=" + dir_ + "/dbtmp/"});
    }
    void TearDown() override {
        mm_end(MM_QUIET_END);
        orve_test::end_directory_services();
        mm_environment = {};
        CharsetTest::TearDown();
    }
    static const mm_channel *channel(const char *name) {
        for (int16_t i = 1; i < 512; i++) {
            const mm_channel *c = channel_index_to_ptr(i);
            if (c == nullptr) break;
            const size_t n = std::strlen(name);
            if (std::strncmp(c->chancode, name, n) == 0 && (n == sizeof c->chancode || c->chancode[n] == ' ' || c->chancode[n] == '\0'))
                return c;
        }
        return nullptr;
    }
};

TEST_F(StartupTest, ChannelCharsetsGetTheirIndex) {
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
    EXPECT_EQ(ch_loaded_state(), 1); // the configuration's force switch reached the module
    const mm_channel *relay = channel("tcp_relay");
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->charset7.index, charset_index("US-ASCII"));
    EXPECT_EQ(relay->charset8.index, charset_index("ISO-8859-1"));
    EXPECT_GT(relay->charset8.index, 0);
    const mm_channel *other = channel("tcp_other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->charset8.index, -1);
}

// A table that is missing or unreadable stops the start with a text that names the table,
// where it was looked for and why it failed.
TEST_F(StartupTest, StartNamesTheTableItCannotRead) {
    struct row {
        const char *file, *text;
        bool directory; // a directory in its place: opens, but cannot be read
    } rows[] = {
        {"charnames.txt", "cannot open character names file ORVE_TABLE:charnames.txt", false},
        {"charsubs.txt", "cannot open charsub file ORVE_TABLE:charsubs.txt", false},
        {"charsets.txt", "cannot open charset file ORVE_TABLE:charsets.txt", false},
        {"charsets_ps.txt", "cannot open charset ps file ORVE_TABLE:charsets_ps.txt", false},
        {"names.txt", "cannot open name content file ORVE_NAME_CONTENT_FILE", false},
        {"countries.txt", "cannot open country file ORVE_TABLE:countries.txt", false},
        {"languages.txt", "cannot open language file ORVE_TABLE:languages.txt", false},
        {"charsets.txt", "error reading ORVE_TABLE:charsets.txt", true},
        {"languages.txt", "error reading ORVE_TABLE:languages.txt", true},
        {"names.txt", "error reading ORVE_NAME_CONTENT_FILE", true},
        {"magic.dat", "error reading ORVE_TABLE:magic.dat", true},
        {"ksx1001.txt", "error reading ORVE_TABLE:ksx1001.txt", true},
    };
    for (const row &r : rows) {
        tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"),
                "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_ALIAS_FILE=" + path("aliases"),
                "ORVE_DB_TMP=" + dir_ + "/dbtmp/"});
        std::remove(path(r.file).c_str());
        if (r.directory) {
            ASSERT_EQ(mkdir(path(r.file).c_str(), 0700), 0);
        }
        EXPECT_EQ(mm_init(), 201) << r.file;
        // The path and the reason first, the logical name last.
        std::string named = r.text;
        const std::string ref = named.substr(named.find("ORVE_"));
        named.replace(named.find(ref), ref.size(), path(r.file));
        EXPECT_EQ(text(mm_global_reply.rp_line), "error initializing ch_ facility: " + named + ": " +
                                                     std::strerror(r.directory ? EISDIR : ENOENT) +
                                                     " (" + ref + ")");
        EXPECT_EQ(mm_global_reply.os_val1, r.directory ? EISDIR : ENOENT) << r.file;
        EXPECT_EQ(ch_loaded_state(), 0) << r.file;
        if (r.directory) rmdir(path(r.file).c_str());
    }
}

// A tailor file that does not give the tables' directory: the text says which name it lacks.
TEST_F(StartupTest, StartNamesTheTailorEntryItLacks) {
    write_tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"),
                  "ORVE_MAPPING_FILE=" + path("mappings"), "ORVE_ALIAS_FILE=" + path("aliases"),
                  "ORVE_DB_TMP=" + dir_ + "/dbtmp/"});
    drop_tailor();
    vstring tailor_file{};
    os_tailor_file_name(&tailor_file);
    EXPECT_EQ(mm_init(), 201);
    EXPECT_EQ(text(mm_global_reply.rp_line),
              "error initializing ch_ facility: cannot open character names file ORVE_TABLE:charnames.txt: " +
                  std::string(std::strerror(ENOENT)) + " (no ORVE_TABLE in the tailor file " +
                  text(tailor_file) + ")");
}

// The notification texts: a directory that the tailor file names must be readable, and so
// must each text file of the notices in it; the text names the file.
TEST_F(StartupTest, StartNamesAnUnreadableNotificationTextDirectory) {
    tailor({"ORVE_CONFIG_FILE=" + path("main.cnf"), "ORVE_OPTION_FILE=" + path("option.dat"), "ORVE_MAPPING_FILE=" + path("mappings"),
            "ORVE_ALIAS_FILE=" + path("aliases"), "ORVE_DB_TMP=" + dir_ + "/dbtmp/",
            "ORVE_LANG=" + path("lang")});
    EXPECT_EQ(mm_init(), 170);
    EXPECT_EQ(text(mm_global_reply.rp_line), "cannot read the notification texts " + path("lang") +
                                                 ": " + std::strerror(ENOENT) + " (ORVE_LANG)");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    EXPECT_EQ(mm_config_read, config_unread); // the next call starts again
    ASSERT_EQ(mkdir(path("lang").c_str(), 0700), 0);
    // Empty: the first text is missing.
    EXPECT_EQ(mm_init(), 170);
    EXPECT_EQ(text(mm_global_reply.rp_line), "cannot read the notification text " + path("lang") + "/return_prefix.txt: " +
                                                 std::strerror(ENOENT) + " (ORVE_LANG:return_prefix.txt)");
    EXPECT_EQ(mm_config_read, config_unread);
    // The installed texts, less one (and that one a directory: it does not read).
    const std::string lang = std::string(ORVE_FIXTURES) + "/../../lang/";
    DIR *d = opendir(lang.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && std::string(e->d_name) != "return_delayed.txt")
            orve_test::write_file(path("lang/") + e->d_name, orve_test::read_file(lang + e->d_name));
    closedir(d);
    ASSERT_EQ(mkdir(path("lang/return_delayed.txt").c_str(), 0700), 0);
    EXPECT_EQ(mm_init(), 170);
    EXPECT_EQ(text(mm_global_reply.rp_line), "cannot read the notification text " + path("lang") + "/return_delayed.txt: " +
                                                 std::strerror(EISDIR) + " (ORVE_LANG:return_delayed.txt)");
    EXPECT_EQ(mm_global_reply.os_val1, EISDIR);
    ASSERT_EQ(rmdir(path("lang/return_delayed.txt").c_str()), 0);
    orve_test::write_file(path("lang/return_delayed.txt"), orve_test::read_file(lang + "return_delayed.txt"));
    ASSERT_EQ(mm_init(), 9) << text(mm_global_reply.rp_line);
}

} // namespace
