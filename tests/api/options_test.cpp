// The option, mapping, keyed-database and diagnostic-line calls of the public interface.
// Databases are Berkeley DB files written by db5.3_load, the system's own loader.
#include "api_fixture.h"
#include "log/logfile.h"
#include "os/database.h"
#include "os/osmsg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Inserting the stream buffer copies the whole file in one go. A file that cannot be opened yields
// an empty string, so the log checks can join mail.log and conn.log without first asking which of
// them exists.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// db5.3_load's text form: printable bytes as they are, others (and backslash) as \xx.
std::string escaped(const std::string &bytes) {
    std::string out;
    // Room for the backslash, two hex digits and the terminating null that snprintf adds.
    char b[4];
    // The loop variable must be unsigned: with a signed char, a byte such as 0x80 would reach %02x
    // as a negative int and print as ffffff80, cut to fit the buffer.
    for (unsigned char c : bytes) {
        // Example: "a" passes through, byte 0x05 becomes \05 and a backslash becomes \5c. Newlines
        // are escaped too, which matters because a newline ends a key or a value in the loader's
        // input.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(b, sizeof b, "\\%02x", c);
            out += b;
        }
    }
    return out;
}

// A stored record: the key, its duplicate counter, the big-endian status word and the value.
std::string record(const std::string &key, const std::string &value, uint32_t bits = 0) {
    std::string v;
    // Highest byte first: bits = 5 gives the bytes 00 00 00 05, which escaped() turns into
    // \00\00\00\05 in front of the value.
    for (int shift = 24; shift >= 0; shift -= 8) v += static_cast<char>((bits >> shift) & 0xff);
    return escaped(key + "00000000") + "\n" + escaped(v + value) + "\n";
}

// Kept at namespace level because the operator routine is a plain function with no context
// argument to carry the fixture. SetUp empties it, so each test counts from zero.
std::vector<std::string> operator_lines;
void keep_operator_line(int, const char *text) { operator_lines.emplace_back(text); }

class OptionCallsTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        operator_lines.clear();
        // The routine that was installed before is kept so that TearDown can put it back.
        previous_syslog_ = os_set_syslog_routine(keep_operator_line);
        // Entries are indented under their table name. The ACCESS entries differ in one point
        // each: notice* carries operator text ended by $<, refuse* has $N alone, logged* adds $T
        // to ask for a log record, and flagged* sets a second flag beside Y.
        file("mappings", "PLAIN\n"
                         "  a*  [$0]$Y\n"
                         "  b*  $N\n"
                         "ACCESS\n"
                         "  notice*  first|second|third|fourth$<$Y\n"
                         "  refuse*  why|more$N\n"
                         "  logged*  why$N$T\n"
                         "  flagged*  ok$A$Y\n");
        file("option.dat", "QUEUE_CACHE_MODE=1\nLOG_CONNECTION=2\n");
        // The database names carry no suffix, while load() writes files ending in .db. The reverse
        // database points into a directory that this fixture does not create.
        tailor({"ORVE_DB_TMP=" + dir_ + "/dbtmp/", "ORVE_GENERAL_DATABASE=" + dir_ + "/generaldb",
                "ORVE_REVERSE_DATABASE=" + dir_ + "/missing/reversedb",
                "ORVE_ALIAS_DATABASE=" + dir_ + "/aliasdb",
                "ORVE_PRIMARY_LOG=" + path("mail.log"),
                "ORVE_PRIMARY_CONNECTION_LOG=" + path("conn.log")});
    }
    // The cleanup undoes process-wide state before the base class finishes. Turning the option log
    // off here also covers a test that stopped at a failed ASSERT while the switch was on.
    void TearDown() override {
        os_misc_db_appexit();
        os_set_syslog_routine(previous_syslog_);
        QOVAoptionLog(0);
        ApiTest::TearDown();
    }
    // Gives false both when the loader is not installed and when it exits with an error, and the
    // caller then skips its test. With -T the input is plain lines in pairs, key then value, which
    // is the shape record() builds. The btree type keeps keys sorted, which the walking searches
    // rely on.
    bool load(const std::string &name, const std::string &records) {
        if (std::system("command -v db5.3_load >/dev/null 2>&1") != 0) return false;
        file(name + ".txt", records);
        const std::string cmd = "db5.3_load -T -t btree -f " + path(name + ".txt") + " " + path(name + ".db");
        return std::system(cmd.c_str()) == 0;
    }
    os_syslog_routine previous_syslog_ = nullptr;
};

TEST_F(OptionCallsTest, MappingsLoadAndApply) {
    int32_t handle = -7;
    EXPECT_EQ(QOVAmappingLoad("PLAIN", 5, &handle), ORVE__NO) << "before QOVAinitialize";
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    EXPECT_EQ(QOVAmappingLoad("NOSUCH", 6, &handle), ORVE__NOMAPPING);
    ASSERT_EQ(QOVAmappingLoad("PLAIN", 5, &handle), ORVE__OK);

    char out[64];
    // The length n goes in as the room in the buffer and comes back as the length of the result,
    // so it has to be set again before each call.
    int32_t n = 63, match = -1;
    unsigned char flags[32];
    ASSERT_EQ(QOVAmappingApply(handle, "abc", 3, out, &n, flags, &match), ORVE__OK);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(std::string(out, n), "[bc]") << "$0 is what the wildcard matched";
    EXPECT_EQ(flags[0] & 1, 1) << "element 0: an entry matched";
    // Y is character 89, so it sits in byte 11 with bit value 2. Comparing the whole byte also
    // shows that no flag for characters 88 to 95 is set besides Y.
    EXPECT_EQ(flags['Y' / 8], 1 << ('Y' % 8));

    n = 63;
    // No pattern starts with z. That is still ORVE__OK: a caller learns of the miss from match and
    // from element 0 of the flags, not from the status.
    ASSERT_EQ(QOVAmappingApply(handle, "zzz", 3, out, &n, flags, &match), ORVE__OK);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(flags[0] & 1, 0);

    // The result "[bc]" needs four bytes and gets two, so it is cut to "[b" and the status says
    // so.
    n = 2;
    EXPECT_EQ(QOVAmappingApply(handle, "abc", 3, out, &n, flags, &match), ORVE__STRTRU);
    EXPECT_EQ(std::string(out, n), "[b");
    // Input that is too long is refused with ORVE__STRTRUERR, a different code from the
    // ORVE__STRTRU given for output that was cut.
    std::string longer(1025, 'a');
    EXPECT_EQ(QOVAmappingApply(handle, longer.data(), 1025, out, &n, flags, &match), ORVE__STRTRUERR);

    char fl[32], o[64];
    // The flags are one bit for each of 256 characters, 32 bytes in all. The descriptor form knows
    // the size of the flag buffer and refuses 31 bytes.
    api_descriptor in{const_cast<char *>("abc"), 3}, od{o, 63}, f31{fl, 31}, f32{fl, 32};
    uint16_t on = 0;
    EXPECT_EQ(QOVA_mapping_apply(handle, &in, &od, &on, &f31, &match), ORVE__STRTRUERR);
    ASSERT_EQ(QOVA_mapping_apply(handle, &in, &od, &on, &f32, &match), ORVE__OK);
    EXPECT_EQ(std::string(o, on), "[bc]");
}

TEST_F(OptionCallsTest, AccessMappingsNoticesAndConnectionRecords) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    // The start-up double leaves the log controls alone: ask for access records here.
    const int32_t saved_connection = log_connection;
    // A process-wide setting, put back by hand further down once the last log check is done.
    log_connection = LOG_CONNECTION_ACCESS;
    int32_t handle = 0;
    ASSERT_EQ(QOVAmappingLoad("ACCESS", 6, &handle), ORVE__OK);
    char out[64];
    int32_t n = 63, match = 0;
    unsigned char flags[32];
    ASSERT_EQ(QOVAaccessMappingApply(handle, "notice-me", 9, out, &n, flags, &match, 1), ORVE__OK);
    EXPECT_EQ(match, 1);
    // The entry's text is first|second|third|fourth. With option 1 the first field goes to the
    // operator and the next two come back; the fourth is not returned.
    EXPECT_EQ(std::string(out, n), "second|third");
    ASSERT_EQ(operator_lines.size(), 1u);
    EXPECT_NE(operator_lines[0].find("first"), std::string::npos);

    n = 63;
    // The same entry and input as before, with the option off: the fields are not shifted, so the
    // result starts at "first". The count of operator lines stays at the one from the earlier
    // call.
    ASSERT_EQ(QOVAaccessMappingApply(handle, "notice-me", 9, out, &n, flags, &match, 0), ORVE__OK);
    EXPECT_EQ(std::string(out, n), "first|second") << "without option 1 nothing goes to the operator";
    EXPECT_EQ(operator_lines.size(), 1u);

    n = 63;
    ASSERT_EQ(QOVAaccessMappingApply(handle, "refuse-me", 9, out, &n, flags, &match, 1), ORVE__OK);
    EXPECT_EQ(std::string(out, n), "why|more");
    // The log is closed before it is read back, and both files are searched because the record may
    // go to either one.
    QOVAcloseLogFile();
    EXPECT_EQ((slurp(path("mail.log")) + slurp(path("conn.log"))).find("refuse-me"), std::string::npos)
        << "a refusal without T builds no record in the log";
    n = 63;
    // This entry differs from refuse* in having $T, and that is what makes the record appear.
    ASSERT_EQ(QOVAaccessMappingApply(handle, "logged-me", 9, out, &n, flags, &match, 1), ORVE__OK);
    QOVAcloseLogFile();
    EXPECT_NE((slurp(path("mail.log")) + slurp(path("conn.log"))).find("logged-me"), std::string::npos);

    log_connection = saved_connection;

    n = 63;
    ASSERT_EQ(QOVAaccessMappingApply(handle, "flagged", 7, out, &n, flags, &match, 1), ORVE__OK);
    EXPECT_EQ(flags[8] & 2, 2) << "flag A, character 65: byte 8, bit value 2";
    n = 63;
    // "nothing" shares its first three letters with notice* but differs at the fourth, so no entry
    // matches.
    ASSERT_EQ(QOVAaccessMappingApply(handle, "nothing", 7, out, &n, flags, &match, 1), ORVE__OK);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(flags[0] & 1, 0);
}

TEST_F(OptionCallsTest, DatabaseLookups) {
    std::string twenty(20, 'v');
    if (!load("generaldb", record("alpha", twenty, 5) + record("beta", "b-value")))
        GTEST_SKIP() << "db5.3_load (db5.3-util) is not installed";
    // Each row spoils one argument and leaves the other acceptable: database 0 or 22, then search
    // 0 or 7.
    struct {
        int32_t database, search, status;
    } bad[] = {{0, 1, ORVE__BAD}, {22, 1, ORVE__BAD}, {6, 0, ORVE__BAD}, {6, 7, ORVE__BAD}};
    char key[300], val[300];
    // Both lengths are read and written by the call, and the key buffer is written too when a
    // search walks. Key, kl and vl are therefore set afresh before the lookups that depend on
    // them.
    int32_t kl, vl, bits = 0;
    for (const auto &b : bad) {
        kl = 0, vl = 299;
        EXPECT_EQ(QOVAdatabaseGetEntry(b.database, b.search, key, &kl, val, &vl, &bits), b.status);
    }
    EXPECT_EQ(QOVAdatabaseClose(0), ORVE__BAD);
    EXPECT_EQ(QOVAdatabaseClose(22), ORVE__BAD);

    std::strcpy(key, "alpha");
    kl = 5, vl = 299;
    // The stored key is alpha00000000 and the stored value starts with the four status bytes. The
    // caller sees neither: it asks for "alpha", gets the twenty letters alone and receives the
    // status word through bits.
    ASSERT_EQ(QOVAdatabaseGetEntry(6, 1, key, &kl, val, &vl, &bits), ORVE__OK);
    EXPECT_EQ(std::string(val, vl), twenty);
    EXPECT_EQ(bits, 5);
    std::strcpy(key, "alpha");
    kl = 5, vl = 10;
    // A null last argument is accepted when the status word is not wanted.
    EXPECT_EQ(QOVAdatabaseGetEntry(6, 1, key, &kl, val, &vl, nullptr), ORVE__STRTRU);
    EXPECT_EQ(vl, 10);
    // Comparing eleven bytes shows that a null follows the ten that were kept, so the buffer needs
    // one byte more than vl says.
    EXPECT_EQ(std::string(val, 11), std::string(10, 'v') + '\0');

    std::strcpy(key, "gamma");
    kl = 5, vl = 299;
    // A key that is not there gives ORVE__EOF and sets the value length to 0.
    EXPECT_EQ(QOVAdatabaseGetEntry(6, 1, key, &kl, val, &vl, nullptr), ORVE__EOF);
    EXPECT_EQ(vl, 0);

    std::strcpy(key, "ignored");
    kl = 7, vl = 299;
    ASSERT_EQ(QOVAdatabaseGetEntry(6, 5, key, &kl, val, &vl, nullptr), ORVE__OK);
    EXPECT_EQ(std::string(key, kl), "alpha") << "search 5 walks from the first key";
    kl = 7, vl = 299;
    // Search 6 goes on from where search 5 stopped, so the two calls must stay in this order. The
    // sorted keys put beta after alpha.
    ASSERT_EQ(QOVAdatabaseGetEntry(6, 6, key, &kl, val, &vl, nullptr), ORVE__OK);
    EXPECT_EQ(std::string(key, kl), "beta");
    EXPECT_EQ(std::string(val, vl), "b-value");

    kl = 3, vl = 299;
    // A database with no file behaves like an empty one; compare ORVE__CANOPNDAT in the next test,
    // where a file exists but cannot be opened as a database.
    EXPECT_EQ(QOVAdatabaseGetEntry(8, 1, key, &kl, val, &vl, nullptr), ORVE__EOF) << "no database file";
    std::string long_key(257, 'k');
    kl = 257;
    EXPECT_EQ(QOVAdatabaseGetEntry(6, 1, long_key.data(), &kl, val, &vl, nullptr), ORVE__STRTRUERR);
}

TEST_F(OptionCallsTest, UnopenableDatabaseAndWrites) {
    // Plain text under the name the alias database resolves to.
    file("aliasdb.db", "this is not a database file");
    char key[300] = "x", val[300];
    int32_t kl = 1, vl = 299;
    EXPECT_EQ(QOVAdatabaseGetEntry(1, 1, key, &kl, val, &vl, nullptr), ORVE__CANOPNDAT);

    // This test does not call load(), so the first add has to succeed with no general database
    // file in place.
    EXPECT_EQ(QOVAdatabaseAddEntry(6, "new", 3, "one", 3, 1, 0, 0, 0), ORVE__OK);
    EXPECT_EQ(QOVAdatabaseAddEntry(6, "new", 3, "two", 3, 1, 0, 0, 0), ORVE__DUPENTRY);
    // The same key and value as the refused call, with the last three arguments changed to 1, 1
    // and 9. The value is replaced, and the 9 comes back below as the status word.
    EXPECT_EQ(QOVAdatabaseAddEntry(6, "new", 3, "two", 3, 1, 1, 1, 9), ORVE__OK);
    std::strcpy(key, "new");
    kl = 3, vl = 299;
    int32_t bits = 0;
    ASSERT_EQ(QOVAdatabaseGetEntry(6, 1, key, &kl, val, &vl, &bits), ORVE__OK);
    EXPECT_EQ(std::string(val, vl), "two");
    EXPECT_EQ(bits, 9);
    EXPECT_EQ(QOVAdatabaseDeleteEntry(6, "new", 3), ORVE__OK);
    kl = 3, vl = 299;
    EXPECT_EQ(QOVAdatabaseGetEntry(6, 1, key, &kl, val, &vl, nullptr), ORVE__EOF);
    EXPECT_EQ(QOVAdatabaseAddEntry(0, "k", 1, "v", 1, 1, 0, 0, 0), ORVE__BAD);
    EXPECT_EQ(QOVAdatabaseDeleteEntry(22, "k", 1), ORVE__BAD);
    EXPECT_EQ(QOVAdatabaseClose(6), ORVE__OK);
}

TEST_F(OptionCallsTest, OptionFiles) {
    // The handle starts with a non-null value so that the null check after the read proves the
    // call cleared it.
    QOVA_opt list{reinterpret_cast<void *>(1)};
    const std::string missing = path("nosuch.opt");
    EXPECT_EQ(QOVAoptionLog(1), 0);
    EXPECT_EQ(QOVAoptionLog(1), 1) << "the previous switch";
    const std::string out = path("diag.out");
    FILE *diag = std::fopen(out.c_str(), "w");
    ASSERT_NE(diag, nullptr);
    FILE *const saved = os_environment.output_file;
    // Diagnostic output goes to a stream shared by the process. It is redirected for this one call
    // and restored before fclose, so nothing is left pointing at a closed stream. Closing also
    // flushes the text that slurp reads.
    os_environment.output_file = diag;
    // A missing file gives ORVE__DONE and an empty list, distinct from the ORVE__NO of a malformed
    // file.
    EXPECT_EQ(QOVAoptionRead(&list, missing.data(), static_cast<int32_t>(missing.size())), ORVE__DONE);
    os_environment.output_file = saved;
    std::fclose(diag);
    EXPECT_EQ(list.really_is_void, nullptr);
    EXPECT_NE(slurp(out).find("Optional option file \"" + missing + "\" does not exist; using defaults\n"),
              std::string::npos)
        << slurp(out);
    QOVAoptionLog(0);

    file("some.opt", "NAME=first\nCOUNT=12\nRATE=2.5\nWORD=abc\nNAME=second\n");
    const std::string some = path("some.opt");
    ASSERT_EQ(QOVAoptionRead(&list, some.data(), static_cast<int32_t>(some.size())), ORVE__OK);
    int32_t i = -1;
    EXPECT_EQ(QOVAoptionGetInteger(list, "COUNT", 5, &i), ORVE__OK);
    EXPECT_EQ(i, 12);
    i = -1;
    // A value that is no number is not reported: the status is ORVE__OK and i keeps its value.
    // Callers therefore put their default in the variable first.
    EXPECT_EQ(QOVAoptionGetInteger(list, "WORD", 4, &i), ORVE__OK);
    EXPECT_EQ(i, -1) << "not a number: unchanged";
    EXPECT_EQ(QOVAoptionGetInteger(list, "ABSENT", 6, &i), ORVE__OK);
    EXPECT_EQ(i, -1);
    double r = 0;
    EXPECT_EQ(QOVAoptionGetReal(list, "RATE", 4, &r), ORVE__OK);
    EXPECT_DOUBLE_EQ(r, 2.5);

    char v[64] = "keep";
    int32_t vl = 77;
    // The room is the last argument here, and vl is written only when a value is found, so 77
    // survives.
    EXPECT_EQ(QOVAoptionGetString(list, "ABSENT", 6, v, &vl, 63), ORVE__OK);
    EXPECT_EQ(vl, 77);
    EXPECT_STREQ(v, "keep");
    // The lower-case name finds NAME, and the first of the two records is taken: "first" cut to
    // three bytes is "fir".
    EXPECT_EQ(QOVAoptionGetString(list, "name", 4, v, &vl, 3), ORVE__STRTRU);
    EXPECT_EQ(std::string(v, vl), "fir");

    // The walk moves the handle it is given, so it works on a copy; list must still hold the start
    // for the dispose call.
    QOVA_opt cursor = list;
    std::vector<std::string> seen;
    for (int k = 0; k < 3; ++k) {
        // Refilled on each pass so that the third, which finds no further NAME, shows its buffer
        // untouched. The cursor is null after that pass.
        std::strcpy(v, "unchanged");
        vl = 63;
        EXPECT_EQ(QOVAoptionGetStringCont(&cursor, "NAME", 4, v, &vl, 63), ORVE__OK);
        seen.push_back(std::string(v, std::strlen(v)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "unchanged"}));
    EXPECT_EQ(cursor.really_is_void, nullptr);
    EXPECT_EQ(QOVAoptionDispose(list), ORVE__OK);

    file("bad.opt", "GOOD=1\nno equals sign here\n");
    const std::string bad = path("bad.opt");
    // The second line has no equals sign, so reading fails after GOOD was stored. The caller still
    // owns that partial list and has to dispose of it.
    EXPECT_EQ(QOVAoptionRead(&list, bad.data(), static_cast<int32_t>(bad.size())), ORVE__NO);
    EXPECT_NE(list.really_is_void, nullptr) << "the records read so far stay";
    QOVAoptionDispose(list);
    const std::string too_long(257, 'f');
    EXPECT_EQ(QOVAoptionRead(&list, too_long.data(), 257), ORVE__STRTRUERR);
    EXPECT_EQ(QOVAoptionDispose(QOVA_opt{}), ORVE__OK);
}

TEST_F(OptionCallsTest, DiagnosticLines) {
    const std::string out = path("diag.out");
    FILE *diag = std::fopen(out.c_str(), "w");
    ASSERT_NE(diag, nullptr);
    FILE *const saved = os_environment.output_file;
    os_environment.output_file = diag;
    EXPECT_EQ(QOVAlog("plain", 5, 0), ORVE__OK);
    EXPECT_EQ(QOVAlog("stamped", 7, 1), ORVE__OK);
    // A null pointer with length 0 is a valid empty text, whereas the descriptor below has a null
    // pointer with length 3 and is refused.
    EXPECT_EQ(QOVAlog(nullptr, 0, 0), ORVE__OK);
    api_descriptor bad{nullptr, 3};
    EXPECT_EQ(QOVA_log(&bad, 0), ORVE__INVSTRDES);
    os_environment.output_file = saved;
    std::fclose(diag);
    const std::string text = slurp(out);
    // The first six bytes are compared exactly, so nothing may stand before an unstamped line. For
    // the stamped line the search allows a prefix.
    EXPECT_EQ(text.substr(0, 6), "plain\n");
    EXPECT_NE(text.find("stamped\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "no text: an empty line";
    EXPECT_EQ(QOVAcloseQueueCache(), ORVE__OK);
}

} // namespace
