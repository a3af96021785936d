/* The main option file: sources and their precedence, defaults, the key kinds with their ranges
 * and derived fields, failure texts (the last one wins), the central store fallback, the
 * security option file, and the reading order of the key tables. */
#include "config/image.h"
#include "config/option_keys.h"
#include "config/optionfile.h"
#include "option_fixture.h"
#include "support/cs_fixtures.h"

#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using orve_test::OptionFileTest;
using orve_test::str;
using orve_test::text;

// Passing a null pointer stands for a missing option file, which is a success, unlike the present
// but empty file that read("") gives. Every expected number here is therefore what the reader
// fills in for a key that nothing names.
TEST_F(OptionFileTest, NoOptionFileGivesEveryDefault) {
    mm_environment.force_config_read = 1;
    ASSERT_TRUE(read(nullptr));
    const mm_master_record &m = rec();
    EXPECT_EQ(m.block_size, 1024);
    EXPECT_EQ(m.buffer_size, 8192);
    // This default depends on the block size. 2000 goes with 1024 here and 1000 goes with
    // BLOCK_SIZE=2048 below, so limit times block size is 2048000 in both.
    EXPECT_EQ(m.global_headerlimit, 2000);
    EXPECT_EQ(text(m.delivery_receipt_on), "(DELIVERY-RECEIPT)");
    EXPECT_EQ(text(m.form_names), "fax-form,ph-form,x500-form,ldap-form");
    EXPECT_EQ(text(m.return_delta), "+00:30:00");
    EXPECT_EQ(m.return_delivery_history, 1);
    EXPECT_EQ(m.max_header_block_use, 0.5);
    EXPECT_EQ(m.max_received_lines, 50);
    EXPECT_EQ(m.cache_magic, 87654321);
    EXPECT_EQ(m.log_deq, 1000);
    // Derived as twice log_deq: 1000 gives 2000 here, and LOG_DEQ=500 gives 1000 in the next test.
    EXPECT_EQ(m.log_alq, 2000);
    EXPECT_EQ(m.log_sizes[4], 500);
    EXPECT_EQ(m.monitor_completed[7], 28800);
    EXPECT_EQ(m.queue_cache_mode, 2);
    EXPECT_EQ(m.fsync, 1);
    EXPECT_EQ(m.global_blocklimit, 2147483647);
    // No key sets this flag directly in these tests. It turns to 1 when NORMAL_BLOCK_LIMIT is
    // given, while BOUNCE_BLOCK_LIMIT leaves it at 0.
    EXPECT_EQ(m.priority_limits, 0);
    EXPECT_EQ(m.min_channel_blocklimit, 2147483647);
    EXPECT_EQ(m.chunk_cache_limit, 1024);
    EXPECT_EQ(m.host_hash_size, 512);
    EXPECT_EQ(m.string_pool_size[4], 32000);
    EXPECT_EQ(m.ldap_size_limit, -1);
    // A length of -1 means no value at all, which differs from the length 0 that the directory
    // host gets when neither source names one.
    EXPECT_EQ(m.ldap_certpath.length, -1);
    // The missing file is recorded as a member with time 0.
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "ORVE_OPTION_FILE");
    EXPECT_EQ(mm_file_member_list->index, nullptr);
}

// Every case here must read successfully, even with values outside their range. Such a value is
// mostly replaced by the default and not moved to the nearest bound: BUFFER_SIZE takes 512 to
// 262144 inclusive, and both 511 and 262145 give 8192.
TEST_F(OptionFileTest, KeyHandlingByKind) {
    struct Case {
        const char *file;
        // The parameter is const, so a check can only look at the record. Each case also relies on
        // unnamed keys having their defaults again, whatever the case before it set.
        std::function<void(const mm_master_record &)> check;
    } cases[] = {
        {"BUFFER_SIZE=511\n", [](auto &m) { EXPECT_EQ(m.buffer_size, 8192); }},
        {"BUFFER_SIZE=262145\n", [](auto &m) { EXPECT_EQ(m.buffer_size, 8192); }},
        {"BUFFER_SIZE=512\n", [](auto &m) { EXPECT_EQ(m.buffer_size, 512); }},
        {"BUFFER_SIZE=262144\n", [](auto &m) { EXPECT_EQ(m.buffer_size, 262144); }},
        {"BLOCK_SIZE=2048\n", [](auto &m) { EXPECT_EQ(m.global_headerlimit, 1000); }},
        {"BLOCK_SIZE=0\n", [](auto &m) {
             // The refused 0 is replaced before the header limit is derived, so the limit follows
             // 1024 and comes out as 2000 instead of being worked out from 0.
             EXPECT_EQ(m.block_size, 1024);
             EXPECT_EQ(m.global_headerlimit, 2000);
         }},
        {"BLOCK_SIZE=2048\nHEADER_LIMIT=7\n", [](auto &m) { EXPECT_EQ(m.global_headerlimit, 7); }},
        {"RETURN_UNITS=1\n", [](auto &m) { EXPECT_EQ(text(m.return_delta), "+01:00:00"); }},
        {"RETURN_UNITS=1\nRETURN_DELTA=+02:00:00\n",
         [](auto &m) { EXPECT_EQ(text(m.return_delta), "+02:00:00"); }},
        {"MISSING_RECIPIENT_POLICY=7\n", [](auto &m) { EXPECT_EQ(m.global_missingrecipientpolicy, 0); }},
        {"MISSING_RECIPIENT_POLICY=-1\n", [](auto &m) { EXPECT_EQ(m.global_missingrecipientpolicy, 0); }},
        {"MISSING_RECIPIENT_POLICY=6\n", [](auto &m) { EXPECT_EQ(m.global_missingrecipientpolicy, 6); }},
        {"MAX_MIME_PARTS=0\nMAX_RECEIVED_LINES=0\n", [](auto &m) {
             // Zero is a valid value for the first key and out of range for the second, which
             // falls back to 50. The lower bound belongs to each key and is not shared.
             EXPECT_EQ(m.max_mime_parts, 0);
             EXPECT_EQ(m.max_received_lines, 50);
         }},
        {"MAX_HEADER_BLOCK_USE=1\nMAX_HEADER_LINE_USE=0.25\n", [](auto &m) {
             // The range of these fractions is open, so 1 itself is refused and gives 0.5, while
             // 0.25 is taken as it stands.
             EXPECT_EQ(m.max_header_block_use, 0.5);
             EXPECT_EQ(m.max_header_line_use, 0.25);
         }},
        {"ACCESS_ERRORS=2\n", [](auto &m) { EXPECT_EQ(m.explicit_access_error, 0); }},
        {"ACCESS_ERRORS=3\n", [](auto &m) { EXPECT_EQ(m.explicit_access_error, 1); }},
        {"BOUNCE_BLOCK_LIMIT=5\n", [](auto &m) { EXPECT_EQ(m.priority_limits, 0); }},
        {"NORMAL_BLOCK_LIMIT=1000\n", [](auto &m) { EXPECT_EQ(m.priority_limits, 1); }},
        {"LOG_DEQ=500\n", [](auto &m) {
             // LOG_ALQ is not in the file, so it follows the value just read: 2 * 500 = 1000. An
             // explicit LOG_ALQ=7 beats the derived value in a case below.
             EXPECT_EQ(m.log_deq, 500);
             EXPECT_EQ(m.log_alq, 1000);
         }},
        {"LOG_DEQ=100000\n", [](auto &m) {
             // 100000 is out of range, and the derived field follows the replacement value: 2 *
             // 1000 = 2000, not 200000.
             EXPECT_EQ(m.log_deq, 1000);
             EXPECT_EQ(m.log_alq, 2000);
         }},
        {"LOG_DEQ=500\nLOG_ALQ=7\n", [](auto &m) { EXPECT_EQ(m.log_alq, 7); }},
        {"LOG_SIZE_BINS=1,2\n", [](auto &m) {
             // A short list replaces only the leading entries. The defaults 2,10,50,100,500 become
             // 1,2,50,100,500. In the next case a sixth entry for five bins is ignored without a
             // failure.
             const int32_t want[] = {1, 2, 50, 100, 500};
             for (int i = 0; i < 5; i++) EXPECT_EQ(m.log_sizes[i], want[i]) << i;
         }},
        {"LOG_DELAY_BINS=1,2,3,4,5,6\n", [](auto &m) { EXPECT_EQ(m.log_delays[4], 5); }},
        {"LOG_SIZE_BINS= 10,3\n", [](auto &m) { EXPECT_EQ(m.log_sizes[0], 10); }},
        {"MM_MBC=256\nMM_MBF=255\n", [](auto &m) {
             // 256 is refused for the first key and gives its default 4, while 255 is accepted for
             // the second.
             EXPECT_EQ(m.mm_mbc, 4);
             EXPECT_EQ(m.mm_mbf, 255);
         }},
        {"FSYNC=0\nDEBUG_FLUSH=5\n", [](auto &m) {
             // DEBUG_FLUSH=5 is stored as 1, so code that reads a switch sees 0 or 1. For
             // ACCESS_ERRORS above, 2 gives 0 and 3 gives 1, so there a plain test for nonzero
             // would be wrong.
             EXPECT_EQ(m.fsync, 0);
             EXPECT_EQ(m.debug_flush, 1);
         }},
        {"HOST_HASH_SIZE=1000\n", [](auto &m) { EXPECT_EQ(m.host_hash_size, 1002); }},
        {"HOST_HASH_SIZE=999999\n", [](auto &m) { EXPECT_EQ(m.host_hash_size, 1000000); }},
        {"CHANNEL_TABLE_SIZE=8189\n", [](auto &m) { EXPECT_EQ(m.channel_table_size, 8192); }},
        {"CHANNEL_TABLE_SIZE=100\n", [](auto &m) { EXPECT_EQ(m.channel_table_size, 104); }},
        {"FRUITS_SIZE=50000\n", [](auto &m) { EXPECT_EQ(m.fruits_size, 20000); }},
        {"ALIAS_HASH_SIZE=0\nDOMAIN_HASH_SIZE=-5\n", [](auto &m) {
             // A table size of zero or below takes the default. Positive sizes may be adjusted
             // without a failure, as the cases above show: CHANNEL_TABLE_SIZE=100 becomes 104,
             // HOST_HASH_SIZE=999999 stops at 1000000, and FRUITS_SIZE=50000 is cut to 20000.
             EXPECT_EQ(m.alias_hash_size, 256);
             EXPECT_EQ(m.domain_hash_size, 512);
         }},
        {"STRING_POOL_SIZE_4=100\nSTRING_POOL_SIZE_5=100\n", [](auto &m) {
             // Pool 5 keeps 0 although the file names it, and the read still succeeds, so a key
             // that the reader does not look up is not an error.
             EXPECT_EQ(m.string_pool_size[4], 100);
             EXPECT_EQ(m.string_pool_size[5], 0);
         }},
        {"RETURN_ADDRESS=postmaster@example.com\n", [](auto &m) {
             // The text is counted and also ends with a zero byte just past its length, so it can
             // be used as a C string too.
             EXPECT_EQ(text(m.return_address), "postmaster@example.com");
             EXPECT_EQ(m.return_address.body[m.return_address.length], '\0');
         }},
        {"LINES_TO_RETURN=5\nLINES_TO_RETURN=9\n", [](auto &m) { EXPECT_EQ(m.lines_to_return, 5); }},
    };
    // The last case gives one key twice and expects 5, so the first of two equal keys counts. The
    // trace prints the file text of a failing case, since all cases share these lines.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(read(c.file)) << reply();
        c.check(rec());
    }
}

// A failure does not stop the reader: later keys are still stored and later failures replace the
// reply text. The record is therefore filled even when the read returns false, and the checks look
// at both. What is stored for an oversized table differs by key: HOST_HASH_SIZE=1000001 is cut to
// 1000000, but ALIAS_MEMBER_SIZE=40001 is kept.
TEST_F(OptionFileTest, FailuresKeepReadingAndReportTheLast) {
    const std::string file = "ORVE option file " + path("option.dat");
    struct Case {
        const char *file;
        std::string text;
        std::function<void(const mm_master_record &)> check;
    } cases[] = {
        {"HOST_HASH_SIZE=1000001\n", "HOST_HASH_SIZE exceeds maximum",
         [](auto &m) { EXPECT_EQ(m.host_hash_size, 1000000); }},
        {"ALIAS_MEMBER_SIZE=40001\n", "ALIAS_MEMBER_SIZE exceeds maximum",
         [](auto &m) { EXPECT_EQ(m.alias_member_size, 40001); }},
        {"CHANNEL_TABLE_SIZE=9000\n", "CHANNEL_TABLE_SIZE exceeds maximum",
         [](auto &m) { EXPECT_EQ(m.channel_table_size, 8192); }},
        {"LOG_SIZE_BINS=10 ,20\n", "LOG_SIZE_BINS value not an integer: 10 ",
         [](auto &m) {
             // Blanks before a number are accepted, but the blank after 10 makes that entry
             // invalid. Only that entry keeps its default 2, and the next one is still stored as
             // 20.
             EXPECT_EQ(m.log_sizes[0], 2);
             EXPECT_EQ(m.log_sizes[1], 20);
         }},
        {"LOG_DELAY_BINS=x\nCIRCUITCHECK_COMPLETED_BINS=1,y\nFILE_MEMBER_SIZE=9000\n",
         "FILE_MEMBER_SIZE exceeds maximum", [](auto &m) {
             // Three keys fail here and the size message wins because FILE_MEMBER_SIZE is the last
             // key in the reading order. The good entry before the bad y is kept, and so is the
             // oversized 9000.
             EXPECT_EQ(m.monitor_completed[0], 1);
             EXPECT_EQ(m.file_member_size, 9000);
         }},
        {"LOG_DELAY_BINS=x\nCIRCUITCHECK_COMPLETED_BINS=1,y\n",
         "CIRCUITCHECK_COMPLETED_BINS value not an integer: y", nullptr},
        // A refused line: the file, the line number, what is wrong and the line.
        {"! options\nNOT A VALID LINE\n", file + ", line 2: no \"=\" in \"NOT A VALID LINE\"",
         [](auto &m) { EXPECT_EQ(m.block_size, 1024) << "keys still take their defaults"; }},
        {"=5\n", file + ", line 1: no name before \"=\" in \"=5\"", nullptr},
        // A number option whose value is no number is named with the file and its value; a
        // blank value is no value.
        {"QUEUE_CACHE_MODE=abc\nBLOCK_SIZE=\n", file + ": QUEUE_CACHE_MODE is not a number: \"abc\"",
         [](auto &m) {
             // The unusable text leaves the default 2. The blank BLOCK_SIZE also gives its default
             // but reports nothing, so the reply still names QUEUE_CACHE_MODE.
             EXPECT_EQ(m.queue_cache_mode, 2);
             EXPECT_EQ(m.block_size, 1024);
         }},
        {"FSYNC=yes\n", file + ": FSYNC is not a number: \"yes\"", nullptr},
        {"LINES_TO_RETURN=5x\n", file + ": LINES_TO_RETURN is not a number: \"5x\"", nullptr},
        {"MAX_HEADER_BLOCK_USE=half\n", file + ": MAX_HEADER_BLOCK_USE is not a number: \"half\"",
         [](auto &m) { EXPECT_EQ(m.max_header_block_use, 0.5); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(read(c.file));
        // Refused lines, bad numbers and exceeded maximums all share the reply value 201, so only
        // the text tells them apart.
        EXPECT_EQ(mm_global_reply.rp_val, 201);
        EXPECT_EQ(reply(), c.text);
        if (c.check) c.check(rec());
    }
}

// The steps build on each other by rewriting maximum.dat between reads, while maximum_options
// stays at 1 throughout.
TEST_F(OptionFileTest, MaximumFileWinsOverTheMainFile) {
    orve_test::write_file(path("maximum.dat"), "HOST_HASH_SIZE=1000\nALIAS_HASH_SIZE=77\n");
    mm_environment.maximum_options = 1;
    ASSERT_TRUE(read("HOST_HASH_SIZE=50\nDOMAIN_HASH_SIZE=60\n")) << reply();
    // The maximum file's 1000 is used, not the main file's 50, and then adjusted to 1002 like any
    // other size. The other two keys each stand in one file only, which shows that the files are
    // merged key by key.
    EXPECT_EQ(rec().host_hash_size, 1002);
    EXPECT_EQ(rec().alias_hash_size, 77);
    EXPECT_EQ(rec().domain_hash_size, 60);
    std::remove(path("maximum.dat").c_str());
    // Once asked for, the maximum file must exist. A missing main option file is no error, but
    // this one gives 170 with the system error kept in os_val1.
    EXPECT_FALSE(read(""));
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "missing MAXIMUM option file");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    orve_test::write_file(path("maximum.dat"), "<include.dat\n");
    EXPECT_FALSE(read(""));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "MAXIMUM option file " + path("maximum.dat") + ", line 1: cannot read or include");
    // A value that is no number is named with the file it came from.
    orve_test::write_file(path("maximum.dat"), "HOST_HASH_SIZE=many\n");
    // The valid 50 in the main file does not stand in for the bad value in the maximum file: the
    // read fails.
    EXPECT_FALSE(read("HOST_HASH_SIZE=50\n"));
    EXPECT_EQ(reply(), "MAXIMUM option file " + path("maximum.dat") +
                           ": HOST_HASH_SIZE is not a number: \"many\"");
    orve_test::write_file(path("maximum.dat"), "HOST_HASH_SIZE=50\n");
    // Here the maximum file is valid, so the message must name the main file as the source of the
    // bad value.
    EXPECT_FALSE(read("ALIAS_HASH_SIZE=lots\n"));
    EXPECT_EQ(reply(), "ORVE option file " + path("option.dat") +
                           ": ALIAS_HASH_SIZE is not a number: \"lots\"");
}

TEST_F(OptionFileTest, UnreadableOptionFileGives170) {
    // A name that cannot be opened for another reason than its absence: a symbolic link loop.
    ASSERT_EQ(symlink(path("option.dat").c_str(), path("option.dat").c_str()), 0);
    // The steps are done by hand because the link itself has to stand where read() would deal with
    // a file text. The tables go first, since the assignment below clears the record's pointers to
    // them.
    release_tables();
    rec() = mm_master_record{};
    mm_set_table_size_defaults(&rec());
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open existing ORVE option file " + path("option.dat") +
                           ": Too many levels of symbolic links");
    // ELOOP and not ENOENT is the point of the link: only absence is treated as an empty
    // configuration.
    EXPECT_EQ(mm_global_reply.os_val1, ELOOP);
}

TEST_F(OptionFileTest, DirectoryHostFallsBackToTheStore) {
    orve_test::write_file(path("store.conf"), "local.ugldaphost = ldap.store.example\n"
                                              "local.ugldapusessl = 1\nlocal.instancedir = /srv/i\n"
                                              "service.orve.ldappoolsize = 4\n");
    ASSERT_TRUE(read(""));
    EXPECT_EQ(text(rec().ldap_host_default), "ldap.store.example");
    // One byte inside the body records where the value came from: 0 for the central store, 1 for
    // the option file. The option writer's tests rely on it, as store values are not written out.
    EXPECT_EQ(rec().ldap_host_default.body[MM_ORIGIN_MARK], 0);
    // Derived from the instance directory in the store: /srv/i with /config added.
    EXPECT_EQ(text(rec().ldap_certpath), "/srv/i/config");
    EXPECT_EQ(rec().ldap_initial_connections, 4);
    ASSERT_TRUE(read("LDAP_HOST=ldap.option.example\n"));
    EXPECT_EQ(text(rec().ldap_host_default), "ldap.option.example");
    EXPECT_EQ(rec().ldap_host_default.body[MM_ORIGIN_MARK], 1);
    // The origin mark shares the body with the text, so this checks that the closing zero byte is
    // still in its place.
    EXPECT_EQ(rec().ldap_host_default.body[rec().ldap_host_default.length], '\0');
}

TEST_F(OptionFileTest, DirectoryHostEmptyWithoutStoreValue) {
    ASSERT_TRUE(read(""));
    EXPECT_EQ(rec().ldap_host_default.length, 0);
    EXPECT_EQ(rec().ldap_host_default.body[MM_ORIGIN_MARK], 0);
}

TEST_F(OptionFileTest, DebugLevelOfTheCallerIsTheDefault) {
    // This level is a global that outlives the test, so the last line sets it back to 0 for the
    // tests that follow.
    mm_debug_level = 6;
    ASSERT_TRUE(read(""));
    EXPECT_EQ(rec().mm_debug, 6);
    ASSERT_TRUE(read("MM_DEBUG=2\n"));
    EXPECT_EQ(rec().mm_debug, 2);
    mm_debug_level = 0;
}

TEST_F(OptionFileTest, SecurityFileIsReadOnceAndLazily) {
    // With false the call succeeds without loading anything, which the flag below shows. The file
    // is loaded by the first mm_security_options() call.
    EXPECT_TRUE(mm_read_security_file(false));
    EXPECT_FALSE(mm_security_options_valid);
    orve_test::write_file(path("security.dat"), "[SASL=x]\nSECRET=y\n");
    option *first = mm_security_options();
    ASSERT_NE(first, nullptr);
    // With the file gone, a second read could not give the old list, so an equal pointer proves
    // that the loaded one is reused.
    std::remove(path("security.dat").c_str());
    EXPECT_EQ(mm_security_options(), first) << "the second call reads nothing";
    // Passing true reads again even though options are already loaded. The missing file then
    // leaves a null list, so callers must expect null after a success.
    EXPECT_TRUE(mm_read_security_file(true)) << "a missing security file is no error";
    EXPECT_EQ(rec().security_options, nullptr);
    orve_test::write_file(path("security.dat"), "NOT VALID\n");
    EXPECT_FALSE(mm_read_security_file(true));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "ORVE security file " + path("security.dat") +
                           ", line 1: no \"=\" in \"NOT VALID\"");
}

TEST_F(OptionFileTest, OptionIndexIsPrepared) {
    rec().options_hash_size = 16;
    EXPECT_TRUE(mm_read_options_files());
    ASSERT_NE(rec().options_hash, nullptr);
    // With 16 entries, index 15 is the last slot, and its next field holds the head of the free
    // list.
    EXPECT_EQ(rec().options_hash[15].next, 1u) << "an empty table: the free list starts at 1";
}

// The order of the key tables is part of the reader's behaviour, since a default can depend on a
// key read earlier and the last failure wins. Anyone adding a key has to update the counts below.
TEST(OptionKeys, RunsInReadingOrder) {
    std::vector<std::string> names;
    for (const auto &run : MM_OPTION_RUNS)
        for (const auto &k : run) names.push_back(k.name);
    // Rows per run; the spam filters, the error texts and the directory attribute tables are
    // one row each.
    const size_t per_run[25] = {3, 6,  32, 26, 14, 2,  12, 13, 2, 18, 8,  11, 17,
                                5, 4,  12, 8,  1,  1,  12, 4,  2, 25, 3,  21};
    for (size_t r = 0; r < 25; r++) EXPECT_EQ(MM_OPTION_RUNS[r].size(), per_run[r]) << "run " << r + 1;
    const std::vector<std::string> firsts = {
        "BLOCK_SIZE",          "VACATION_TEMPLATE",    "LDAP_DEFAULT_ATTR",
        "RECEIVED_DOMAIN",     "AVERAGES_CACHE_SIZE",  "FILTER_DISCARD",
        "USE_ALIAS_DATABASE",  "DEBUG_FLUSH",          "STRICT_REQUIRE",
        "LOG_SNDOPR",          "USER_CASE",            "LOG_DEQ",
        "SAFE_TCL_MODE",       "DECODE_ENCODED_WORDS", "USE_PRECEDENCE",
        "MAX_HEADER_LINES",    "MAX_URLS",             "NOTARY_DECODE",
        "MAX_SIEVE_LIST_SIZE", "ACCESS_ERRORS",        "DOMAIN_MATCH_URL",
        "CHUNK_CACHE_LIMIT",   "LDAP_UID_INVALID_CHARS", "LDAP_ATTR_NAME_HASH_SIZE",
        "OPTIONS_HASH_SIZE"};
    std::vector<std::string> got;
    for (const auto &run : MM_OPTION_RUNS)
        if (!run.empty()) got.push_back(run.front().name);
    EXPECT_EQ(got, firsts);
    auto pos = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // A derived default needs its source first. If HEADER_LIMIT were read before BLOCK_SIZE=2048,
    // it could not come out as 1000. The same holds for RETURN_DELTA after RETURN_UNITS and
    // LOG_ALQ after LOG_DEQ.
    EXPECT_LT(pos("BLOCK_SIZE"), pos("HEADER_LIMIT"));
    EXPECT_LT(pos("RETURN_UNITS"), pos("RETURN_DELTA"));
    EXPECT_LT(pos("LOG_DEQ"), pos("LOG_ALQ"));
    EXPECT_LT(pos("SECOND_CLASS_BLOCK_LIMIT"), pos("BOUNCE_BLOCK_LIMIT"));
    EXPECT_LT(pos("FILTER_DISCARD"), pos("FILTER_JETTISON"));
    EXPECT_LT(pos("DIRSYNC_HACK"), pos("ALIAS_MAGIC"));
    EXPECT_LT(pos("LDAP_SCHEMATAG"), pos("LDAP_MAIL_ALIASES"));
    EXPECT_LT(pos("LDAP_MAIL_REVERSES"), pos("LDAP_OBJECTCLASS"));
    EXPECT_LT(pos("LDAP_OBJECT_CLASS_HASH_SIZE"), pos("LDAP_OBJECTCLASS"));
    // Being last, this key's failure text replaces that of every other key.
    EXPECT_EQ(names.back(), "FILE_MEMBER_SIZE");
    // No key is read twice.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts equal names side by side, so looking at neighbours is enough to find a
    // duplicate.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

} // namespace
