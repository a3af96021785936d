// The character-set master record: the load from text, the table sizes and their option
// files, the string pool, the end, and the compiled image (in forked children, since a mapped
// image stays for the life of the process).
#include "charset_fixture.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace charset_test;

// Takes the master record through load and end and checks what each leaves in ch_master_table,
// ch_loaded_state() and ch_environment.config_status. Most tests change a file in the fixture's
// directory, load, and compare the return value and the reply text: 9 is success, and a failure
// gives 170 or 201 with no table left behind. A successful load must be followed by ch_end before
// the next one, because tables already in place make load() return at once. The string-pool test
// needs no load, as it puts a small record of its own in the global.
TEST_F(CharsetTest, TextLoadReadsEveryFileAndEndFreesIt) {
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(ch_loaded_state(), 1);
    EXPECT_EQ(ch_environment.config_status, config_read);
    ASSERT_NE(ch_master_table, nullptr);
    // The version is a fixed field of ten bytes padded with blanks, so it is compared by length
    // and no terminator is assumed.
    EXPECT_EQ(std::memcmp(ch_master_table->version_string, "6.1-8     ", 10), 0);
    EXPECT_EQ(index("US-ASCII"), ch_master_table->us_ascii_index);
    EXPECT_EQ(index("utf-8"), ch_master_table->utf8_index);
    EXPECT_GT(ch_master_table->magic_entry_use, 0);
    EXPECT_GT(ch_master_table->name_content_use, 0);
    EXPECT_EQ(load(), 9); // already loaded: nothing read again
    EXPECT_EQ(ch_end(), 9);
    EXPECT_EQ(ch_master_table, nullptr);
    EXPECT_EQ(ch_loaded_state(), 0);
    EXPECT_EQ(ch_environment.config_status, config_unread);
    EXPECT_EQ(index("US-ASCII"), -1);
    EXPECT_EQ(ch_end(), 9); // nothing loaded: nothing to do
}

TEST_F(CharsetTest, SizeOptionFile) {
    struct row {
        const char *options;
        bool loads;
        const char *reply;
    };
    // A value above the maximum or a malformed line fails the load, but a zero or a non-number
    // does not: CHARSET_DEF_SIZE=0 and MAGIC_ENTRY_SIZE=x load with the defaults, 256 and 64.
    const row rows[] = {
        {"CHARSET_DEF_SIZE=2000\n", false, "CHARSET_DEF_SIZE value exceeds maximum"},
        {"COUNTRY_HASH_SIZE=2000\n", false, "COUNTRY_HASH_SIZE value 2000 exceeds maximum of 1024"},
        {"LANGUAGE_HASH_SIZE=5000\n", false, "LANGUAGE_HASH_SIZE value 5000 exceeds maximum of 4096"},
        // every key is read: the last refusal is the one reported
        {"CHARS_SIZE=20000000\nOID_TABLE_SIZE=80000\n", false, "OID_TABLE_SIZE value exceeds maximum"},
        {"CHARSET_DEF_SIZE=0\nMAGIC_ENTRY_SIZE=x\n", true, ""},
        {"not an option line\n", false, "incorrect charset option file"},
    };
    for (const row &r : rows) {
        file("charset_option.dat", r.options);
        tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat")});
        const rp_replyval v = load();
        if (r.loads) {
            EXPECT_EQ(v, 9) << r.options << reply();
            EXPECT_EQ(ch_master_table->charset_def_size, 256);
            EXPECT_EQ(ch_master_table->magic_entry_size, 64);
        } else {
            EXPECT_EQ(v, 170) << r.options;
            EXPECT_EQ(reply(), r.reply) << r.options;
            EXPECT_EQ(ch_master_table, nullptr);
        }
        ch_end();
    }
    // An accepted value may still be adjusted: an OID_TABLE_SIZE of 1 is raised to 2, while 5000
    // is stored as given. A key the file does not mention keeps its default, here 100000 for
    // chars_size.
    file("charset_option.dat", "OID_TABLE_SIZE=1\nCHARSUB_UNIT_SIZE=5000\n");
    tailor({"ORVE_CHARSET_OPTION_FILE=" + path("charset_option.dat")});
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(ch_master_table->oid_table_size, 2);
    EXPECT_EQ(ch_master_table->charsub_unit_size, 5000);
    EXPECT_EQ(ch_master_table->chars_size, 100000);
}

TEST_F(CharsetTest, MaximumOptionFile) {
    ch_environment.maximum_options = true;
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(ch_master_table->chars_size, 10000000);
    EXPECT_EQ(ch_master_table->charset_def_size, 1024);
    ch_end();
    // Once maximum_options is set this file is required, and its absence is an error, not a reason
    // to use the defaults. The ch_end above is what makes the next load open it at all.
    std::remove(path("maximum_charset.dat").c_str());
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "missing MAXIMUM charset option file");
    rp_bufstruct r{};
    ch_rrply(&r);
    EXPECT_EQ(r.rp_val, 170);
    // The system's error number travels with the reply; here it only has to be present, whereas
    // the unreadable-table test checks its exact value.
    EXPECT_NE(r.os_val1, 0);
}

TEST_F(CharsetTest, ReaderFailuresFailTheLoad) {
    std::remove(path("charnames.txt").c_str());
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "cannot open character names file");
    EXPECT_EQ(reply_value(), 170);
    tailor();
    std::string bad = "! a comment\n&charset A\n&code 0\nNU SH\n\n&charset B\n&frob\n";
    EXPECT_EQ(fails_with("charsets.txt", bad),
              "unrecognized command in charset file: &frob -- line #7 of character sets file");
    EXPECT_EQ(reply_value(), 201);
    // a failed attempt leaves nothing behind: the next call starts again
    tailor();
    ASSERT_EQ(load(), 9) << reply();
}

// A table that opens but cannot be read (a directory in its place) fails the load with 170,
// the file's name and the error, like one that does not open; it is never taken as empty.
TEST_F(CharsetTest, UnreadableTablesFailTheLoad) {
    const char *const tables[] = {"charnames.txt", "charsubs.txt", "charsets.txt",  "charsets_ps.txt",
                                  "names.txt",     "magic.dat",    "countries.txt", "languages.txt",
                                  "oids.dat",      "ksx1001.txt",  "jis0208.txt",   "jis0212.txt",
                                  "gb2312.txt",    "big5.txt",     "cns11643.txt",  "gb18030.txt",
                                  "maximum_charset.dat"};
    for (const char *t : tables) {
        // Restores the table that the previous round removed, so that exactly one is unreadable in
        // each round.
        tailor();
        // Needed for the last entry: maximum_charset.dat is read only when the maximum options are
        // asked for.
        ch_environment.maximum_options = 1;
        std::remove(path(t).c_str());
        // A directory can be opened for reading but the read itself fails with EISDIR, which
        // separates this case from a file that does not open.
        ASSERT_EQ(mkdir(path(t).c_str(), 0700), 0) << t;
        EXPECT_EQ(load(), 170) << t;
        EXPECT_EQ(reply_value(), 170) << t;
        // Messages carry the logical name and not the path. The content-name file is known by its
        // own option, the others by ORVE_TABLE: and the file name.
        const std::string name = std::string(t) == "names.txt" ? "ORVE_NAME_CONTENT_FILE" : std::string("ORVE_TABLE:") + t;
        EXPECT_EQ(reply(), "error reading " + name);
        rp_bufstruct r{};
        ch_rrply(&r);
        EXPECT_EQ(r.os_val1, EISDIR) << t;
        vstring file{};
        ch_reply_file(&file);
        EXPECT_EQ(text(file), name);
        EXPECT_EQ(ch_loaded_state(), 0) << t;
        EXPECT_EQ(ch_master_table, nullptr) << t;
        // Clears the path so that a plain file can be put there again.
        rmdir(path(t).c_str());
    }
}

TEST_F(CharsetTest, StringPoolFillsToItsLastByte) {
    ch_master_record rec{};
    // Each string takes one length byte plus its text, so ten characters use 11 bytes and the
    // empty string the twelfth. Positions count from 1, with 0 left unused: the entry at byte 0 is
    // 1 and the one at byte 11 is 12.
    uint8_t pool[12];
    rec.chars = pool;
    rec.chars_size = sizeof pool;
    ch_master_record *saved = ch_master_table;
    // The pool functions work on the global, so it points at this local record for the length of
    // the test. It has to be put back at the end, or it would be left pointing into a dead stack
    // frame.
    ch_master_table = &rec;
    const vstring ten = vs("abcdefghij");
    EXPECT_EQ(ch_new_vstring(&ten), 1); // bytes 0..10
    const vstring none = vs("");
    EXPECT_EQ(ch_new_vstring(&none), 12); // ends on the last byte
    EXPECT_EQ(rec.chars_use, 12);
    // Even an empty string needs its length byte, and none is left.
    EXPECT_EQ(ch_new_vstring(&none), -1);
    EXPECT_EQ(reply(), "chars array storage exhausted");
    const ch_text t = ch_pool_text(1);
    EXPECT_EQ(std::string(t.body, static_cast<size_t>(t.length)), "abcdefghij");
    EXPECT_EQ(ch_pool_text(13).length, 0); // outside the used pool
    vstring long_text{};
    for (int i = 0; i < 255; i++) orve::cs_catchar(&long_text, 'x');
    // 255 is the longest text a one-byte length can describe; with that byte it fills all 256.
    // Reading the length as a signed byte would give -1 here.
    uint8_t big[256];
    rec.chars = big;
    rec.chars_size = 256;
    rec.chars_use = 0;
    EXPECT_EQ(ch_new_vstring(&long_text), 1);
    EXPECT_EQ(ch_pool_text(1).length, 255);
    ch_master_table = saved;
}

TEST_F(CharsetTest, SizeArrayGivesTheStoredLayouts) {
    ch_size_array s{};
    // Filled with a nonzero pattern first, so that a field ch_set_size_array forgets shows up,
    // above all the deltas, which must be set to 0 explicitly.
    std::memset(&s, 0x55, sizeof s);
    ch_set_size_array(&s);
    EXPECT_EQ(s.sz_ch_charset_def, 724);
    EXPECT_EQ(s.sz_ch_chardup_def, 8);
    EXPECT_EQ(s.sz_ch_charsub_unit, 12);
    EXPECT_EQ(s.sz_ch_name_content, 20);
    EXPECT_EQ(s.sz_ch_magic_entry, 28);
    EXPECT_EQ(s.sz_ch_oid_node, 32);
    EXPECT_EQ(s.sz_ch_master_record, 200);
    EXPECT_EQ(s.sz_ch_hangul_tables, 178368);
    EXPECT_EQ(s.sz_ch_jis_tables, 355712);
    EXPECT_EQ(s.sz_ch_cn_tables, 1393836);
    for (int32_t d : s.sz_deltas) EXPECT_EQ(d, 0);
}

TEST_F(CharsetTest, OidNamesAreOptionalAndPsNamesLoad) {
    ASSERT_EQ(load(), 9) << reply();
    // An empty OID table does not fail the load; it only leaves the use count at 0.
    EXPECT_EQ(ch_master_table->oid_table_use, 0);
    EXPECT_EQ(ch_master_table->ps_count, 12); // the fixture's pairs; a one-word line is skipped
}

} // namespace
