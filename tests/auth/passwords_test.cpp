// Password records and the checks against the password database: building and reading
// records (limits, entry order, the obscured entry and its stored sizes, another process
// reading a stored record back), and clear, APOP and CRAM checks against a Berkeley DB file
// made by db5.3_load from records built here, with the RFC 1939 and RFC 2195 examples.
#include "auth_fixture.h"

#include "auth/hmac.h"
#include "auth/passwords.h"
#include "os/database.h"
#include "support/tailor_fixture.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

namespace {

using auth_test::line_text;

// Records are built in memory by record_of, then either read straight back through extract or
// stored in a database file for the md_*_validate calls to find. The name given to record_of must
// be the key the record is stored under, because the code 1 entry is obscured with that key and
// reads back wrongly under another. The fixture points the tailor options at a file in the test's
// own directory, so a test first fills that file and then validates. os_misc_db_appexit comes
// before a test inspects or replaces the file behind the database layer.
vstring vs(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// A record of (code, value) entries built under the key `name`.
std::string record_of(const std::string &name, const std::vector<std::pair<int, std::string>> &entries) {
    vstring key = vs(name), rec;
    // The insert adds after whatever the record already holds, so the length has to be zero before
    // the first entry.
    rec.length = 0;
    for (const auto &[code, value] : entries) {
        vstring v = vs(value);
        // A refused entry fails the test but does not stop the loop; ASSERT_TRUE cannot be used in
        // a function that returns a value.
        EXPECT_TRUE(md_insert_password_data(&key, &rec, code, &v));
    }
    return line_text(rec);
}

// The text comes back whether or not the entry was found, so a caller that cares must look at
// `found`. The output length is zeroed first to give it a known start.
std::string extract(const std::string &name, const std::string &record, int code, bool *found) {
    vstring key = vs(name), rec = vs(record), out;
    out.length = 0;
    *found = md_extract_password_data(&key, &rec, code, &out);
    return line_text(out);
}

TEST(PasswordRecords, EntriesInAnyOrderReadBack) {
    // Code 2 goes in ahead of code 1, so finding 1 means getting past another entry, and asking
    // for code 3 means running off the end of the record.
    const std::string rec = record_of("user.default.clear", {{2, "x"}, {1, "secret"}});
    bool found = false;
    EXPECT_EQ(extract("user.default.clear", rec, 1, &found), "secret");
    EXPECT_TRUE(found);
    EXPECT_EQ(extract("user.default.clear", rec, 2, &found), "x");
    EXPECT_TRUE(found);
    extract("user.default.clear", rec, 3, &found);
    EXPECT_FALSE(found);
    extract("user.default.clear", "", 1, &found);
    EXPECT_FALSE(found);
    // The obscured entry does not show the password, and the key is part of the obscuring:
    // any letter case of the key reads it, another key does not.
    EXPECT_EQ(rec.find("secret"), std::string::npos);
    EXPECT_EQ(extract("USER.Default.CLEAR", rec, 1, &found), "secret");
    // Only the text is compared here: what a wrong key reports in `found` is left open.
    EXPECT_NE(extract("other.default.clear", rec, 1, &found), "secret");
    // The output may be the record itself.
    vstring key = vs("user.default.clear"), same = vs(rec);
    // The value overwrites the record it was read from, so `same` holds just "x" afterwards and
    // cannot be searched again.
    EXPECT_TRUE(md_extract_password_data(&key, &same, 2, &same));
    EXPECT_EQ(line_text(same), "x");
}

TEST(PasswordRecords, RecordStaysBelow256Bytes) {
    // An entry costs its value plus a code byte and a size byte, so these 10 characters need 12
    // bytes: 244 + 12 = 256 is refused, 243 + 12 = 255 just fits.
    vstring key = vs("k"), value = vs(std::string(10, 'v'));
    vstring rec = vs(std::string(244, 'r'));
    EXPECT_FALSE(md_insert_password_data(&key, &rec, 2, &value));
    // A refused insert must leave the record as it was, with no half-written entry at its end.
    EXPECT_EQ(line_text(rec), std::string(244, 'r'));
    rec = vs(std::string(243, 'r'));
    EXPECT_TRUE(md_insert_password_data(&key, &rec, 2, &value));
    EXPECT_EQ(rec.length, 255);
    // A last entry that claims more bytes than remain is no entry.
    bool found = true;
    // The size byte says 5 but 3 bytes follow. The literal is in two pieces because "abc" are hex
    // digits and would be swallowed by the \x05 escape; `found` starts true so that the false has
    // to come from the extraction.
    extract("k", std::string("\x02\x05" "abc", 5), 2, &found);
    EXPECT_FALSE(found);
}

class PasswordDatabase : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        // The option takes the database name without its suffix; the file on disk has ".db" added,
        // which is why db_base and db_file are separate.
        write_tailor({"ORVE_DB_TMP=" + dir_ + "/dbtmp/", "ORVE_PASSWORD_DATABASE=" + db_base()});
    }
    void TearDown() override {
        // The database layer is shut down before the base fixture is torn down, in the reverse
        // order of SetUp.
        os_misc_db_appexit();
        TailorTest::TearDown();
    }
    std::string db_base() const { return dir_ + "/passwords"; }
    std::string db_file() const { return db_base() + ".db"; }

    // Loads records (key, record) into a new database file with db5.3_load.
    void load(const std::vector<std::pair<std::string, std::string>> &records) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (const auto &[key, record] : records) {
            std::string k = key;
            // Keys are stored in lower case, which is what lets a lookup for "TIM" find the record
            // loaded for "tim".
            for (char &c : k) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
            // With -T, db5.3_load takes plain text in pairs of lines, a key and then its value.
            // The key is written unescaped, so it must contain no backslash or newline.
            text += k + "00000000\n";
            // The record proper starts at offset 4 of the stored value. The fill constructor is
            // needed because a literal of zero bytes would be cut off at the first one.
            const std::string value = std::string(4, '\0') + record;
            for (unsigned char c : value) {
                // Each byte is written as a backslash and two hex digits, so 0x02 becomes \02. A
                // record may hold any byte, and a raw newline would end the value early.
                text += '\\';
                text += digits[c >> 4];
                text += digits[c & 15];
            }
            text += "\n";
        }
        orve_test::write_file(path("load.txt"), text);
        // A failed load marks the test as failed but returns only from this helper, so the calling
        // test still runs its own checks.
        ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("load.txt") + " " + db_file()).c_str()),
                  0);
    }
    static bool have_loader() {
        return std::system("command -v db5.3_load >/dev/null 2>&1") == 0;
    }
};

TEST_F(PasswordDatabase, StoredSizesAndAnotherProcessReadsThemBack) {
    // A password of 3 characters is stored in 17 bytes and one of 20 in 21, which fits one extra
    // byte on top of a password padded to at least 16.
    const std::vector<std::pair<std::string, size_t>> cases = {{"abc", 17}, {std::string(20, 'p'), 21}};
    for (const auto &[password, stored] : cases) {
        // The stored size makes the two keys distinct, reader17 and reader21, and lets the child
        // process rebuild them from the same table.
        const std::string name = "reader" + std::to_string(stored) + ".default.clear";
        const std::string rec = record_of(name, {{1, password}});
        // The code and size bytes come on top, giving 19 and 23 bytes in all; the size byte is the
        // second one.
        EXPECT_EQ(rec.size(), stored + 2);
        EXPECT_EQ(static_cast<unsigned char>(rec[1]), stored);
        vstring key = vs(name), value = vs(rec);
        // Entries are written through the database layer itself, so this test needs no db5.3_load
        // and is not skipped without it.
        ASSERT_EQ(os_make_database_entry(password_database, &key, &value, true, 0, false, 0), 1);
    }
    // Shut down before the file is examined and before the child starts, so that the child's
    // answers come from what was stored.
    os_misc_db_appexit();
    // Created readable by its owner only, whatever the umask.
    struct stat st;
    ASSERT_EQ(stat(db_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The child reports through its return value, which names the step that failed: 1 for the
    // lookup, 2 for the extraction or a wrong password, 3 for the validation.
    const int status = orve_test::run_in_child([&] {
        for (const auto &[password, stored] : cases) {
            vstring key = vs("reader" + std::to_string(stored) + ".default.clear"), rec, out;
            os_status_bits bits;
            os_search_context ctx;
            if (os_search_database(password_database, &key, &rec, &bits, search_first, ctx) != 1)
                return 1;
            if (!md_extract_password_data(&key, &rec, 1, &out) || line_text(out) != password)
                return 2;
        }
        // There is no reader17.imap.clear record, so this also covers falling back from the
        // service to "default".
        return md_clear_validate("reader17", "abc", "imap") == 1 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PasswordDatabase, ClearPasswords) {
    if (!have_loader()) GTEST_SKIP() << "db5.3_load is not installed";
    // Tim has both a default and an imap record with different passwords, and nobody has a record
    // without a code 1 entry. The results tell these apart: 1 for a match, 0 for a wrong password,
    // -1 when no password is found.
    load({{"tim.default.clear", record_of("tim.default.clear", {{1, "Secret"}})},
          {"tim.imap.clear", record_of("tim.imap.clear", {{1, "imap-only"}})},
          {"nobody.default.clear", record_of("nobody.default.clear", {{2, "no password"}})}});
    EXPECT_EQ(md_clear_validate("tim", "Secret", "pop3"), 1);
    EXPECT_EQ(md_clear_validate("tim", "secret", "pop3"), 0);
    EXPECT_EQ(md_clear_validate("tim", "Secret!", "pop3"), 0);
    EXPECT_EQ(md_clear_validate("tim", "imap-only", "imap"), 1);
    // The service's own record hides the default one; a mismatch there is final and the default
    // password is not tried.
    EXPECT_EQ(md_clear_validate("tim", "Secret", "imap"), 0);
    EXPECT_EQ(md_clear_validate("TIM", "Secret", "POP3"), 1); // keys ignore case
    // The record exists but holds no password entry, and an empty password must not match that
    // absence.
    EXPECT_EQ(md_clear_validate("nobody", "", "pop3"), -1);
    EXPECT_EQ(md_clear_validate("someone", "x", "pop3"), -1);
    // A user name too long to be looked up gets the same -1 as an unknown user, not an error of
    // its own.
    const std::string long_user(300, 'u');
    EXPECT_EQ(md_clear_validate(long_user.c_str(), "x", "pop3"), -1);
}

TEST_F(PasswordDatabase, ApopDigests) {
    if (!have_loader()) GTEST_SKIP() << "db5.3_load is not installed";
    // APOP is looked up under the pop3 service, so mrose is found directly and other through the
    // default record. The digest covers the challenge and the password but not the user name, so
    // both users share one digest.
    load({{"mrose.pop3.clear", record_of("mrose.pop3.clear", {{1, "tanstaaf"}})},
          {"other.default.clear", record_of("other.default.clear", {{1, "tanstaaf"}})}});
    // RFC 1939's example.
    const char *challenge = "<1896.697170952@dbc.mtview.ca.us>";
    EXPECT_EQ(md_apop_validate("mrose", challenge, "c4c9334bac560ecc979e58001b3e22fb"), 1);
    EXPECT_EQ(md_apop_validate("mrose", challenge, "C4C9334BAC560ECC979E58001B3E22FB"), 1);
    EXPECT_EQ(md_apop_validate("other", challenge, "c4c9334bac560ecc979e58001b3e22fb"), 1);
    // A digest one digit short is a mismatch, 0, like one with a wrong last digit; an empty or
    // 256-character digest is a bad argument, -3.
    EXPECT_EQ(md_apop_validate("mrose", challenge, "c4c9334bac560ecc979e58001b3e22f"), 0);
    EXPECT_EQ(md_apop_validate("mrose", challenge, "c4c9334bac560ecc979e58001b3e22fc"), 0);
    EXPECT_EQ(md_apop_validate("mrose", "", "c4c9334bac560ecc979e58001b3e22fb"), -3);
    EXPECT_EQ(md_apop_validate("mrose", challenge, ""), -3);
    EXPECT_EQ(md_apop_validate("mrose", challenge, std::string(256, 'a').c_str()), -3);
    EXPECT_EQ(md_apop_validate("nosuch", challenge, "c4c9334bac560ecc979e58001b3e22fb"), -1);
}

TEST_F(PasswordDatabase, CramResponses) {
    if (!have_loader()) GTEST_SKIP() << "db5.3_load is not installed";
    vstring secret = vs("tanstaaftanstaaf"), conditioned;
    // A conditioned key is the secret already prepared for HMAC-MD5, so a cram-md5 record can
    // answer a challenge without holding the password itself.
    md_hmac_condition_key(&secret, md5, &conditioned);
    const std::string cram_key = line_text(conditioned);
    // Ann's clear record is deliberately wrong and bob's is right: ann passes only if her cram-md5
    // record is used, and bob fails only if his clear record is not tried after the bad key.
    load({{"tim.default.clear", record_of("tim.default.clear", {{1, "tanstaaftanstaaf"}})},
          {"ann.smtp.cram-md5", record_of("ann.smtp.cram-md5", {{1, cram_key}})},
          {"ann.default.clear", record_of("ann.default.clear", {{1, "wrong password"}})},
          {"bob.default.cram-md5", record_of("bob.default.cram-md5", {{1, cram_key.substr(0, 16)}})},
          {"bob.default.clear", record_of("bob.default.clear", {{1, "tanstaaftanstaaf"}})},
          {"cy.smtp.cram-md5", record_of("cy.smtp.cram-md5", {{2, "no key"}})}});
    const char *challenge = "<1896.697170952@postoffice.reston.mci.net>";
    const std::string digest = "b913a602c7eda7a495b4e6e7334d3890";
    // Zero lengths mean that the challenge and the response are NUL-terminated. The optional user
    // stands in for the name before the blank.
    auto check = [&](const std::string &response, const char *user = nullptr) {
        return md_cram_validate(challenge, 0, response.c_str(), 0, user, "smtp", md5);
    };
    // RFC 2195's example against the default clear record.
    EXPECT_EQ(check("tim " + digest), 1);
    EXPECT_EQ(check("tim " + auth_test::upper(digest)), 1);
    EXPECT_EQ(check("tim " + digest.substr(1)), 0);
    // The stored conditioned key wins over the clear record.
    EXPECT_EQ(check("ann " + digest), 1);
    // A given user replaces the name in the response.
    EXPECT_EQ(check("someone " + digest, "ann"), 1);
    // A conditioned key of the wrong length counts as missing; the clear record is not tried.
    EXPECT_EQ(check("bob " + digest), -1);
    // Cy has a cram-md5 record, but with no code 1 entry in it there is no key to use.
    EXPECT_EQ(check("cy " + digest), -1);
    EXPECT_EQ(check("tim"), 0);      // no blank: the whole response is the name
    EXPECT_EQ(check(" " + digest), -3);
    EXPECT_EQ(check("nosuch " + digest), -1);
    EXPECT_EQ(md_cram_validate("", 0, ("tim " + digest).c_str(), 0, nullptr, "smtp", md5), -3);
    // A hash the check does not support is refused as a bad argument, even though the name,
    // challenge and digest are otherwise good.
    EXPECT_EQ(md_cram_validate(challenge, 0, ("tim " + digest).c_str(), 0, nullptr, "smtp", haval),
              -3);
    // Explicit lengths: the challenge is not NUL-terminated where it ends.
    const std::string padded = std::string(challenge) + "trailing";
    const std::string response = "tim " + digest + "garbage";
    // The lengths cut off "trailing" and "garbage": 4 bytes of "tim " plus 32 digits make 36.
    // Reading on to the NUL would change the challenge or the digest and fail the match.
    EXPECT_EQ(md_cram_validate(padded.c_str(), static_cast<int32_t>(std::strlen(challenge)),
                               response.c_str(), static_cast<int32_t>(4 + digest.size()), nullptr,
                               "smtp", md5),
              1);
}

TEST_F(PasswordDatabase, MissingAndUnopenableDatabases) {
    // No file has been created yet, and that is reported as -1, exactly like an unknown user.
    EXPECT_EQ(md_clear_validate("tim", "x", "pop3"), -1);
    EXPECT_EQ(md_apop_validate("tim", "<1@x>", "c4c9334bac560ecc979e58001b3e22fb"), -1);
    EXPECT_EQ(md_cram_validate("<1@x>", 0, "tim 00", 0, nullptr, "smtp", md5), -1);
    // Anything remembered from the lookups above is dropped first, so that the next call has to
    // open the file written below.
    os_misc_db_appexit();
    orve_test::write_file(db_file(), "not a database\n");
    // A file that exists but cannot be opened as a database gives -2, which sets a broken setup
    // apart from a missing user.
    EXPECT_EQ(md_clear_validate("tim", "x", "pop3"), -2);
    EXPECT_EQ(md_apop_validate("tim", "<1@x>", "c4c9334bac560ecc979e58001b3e22fb"), -2);
    EXPECT_EQ(md_cram_validate("<1@x>", 0, "tim 00", 0, nullptr, "smtp", md5), -2);
    // The probe returns just a bool, so a database failure is simply false.
    EXPECT_FALSE(md_probe_validate("tim", "x", nullptr, 0));
}

} // namespace
