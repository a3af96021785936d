/* Directory attribute-name and object-class tables: elements, codes and signs, duplicates,
 * growth that keeps every number, the two derived texts and the failure texts. */
#include "config/ldaptables.h"
#include "config_fixture.h"
#include "support/cs_fixtures.h"

#include <string>

namespace {

using orve_test::str;
using orve_test::vs;

// The fixture gives the record two name tables of four slots each, small enough that the tests
// fill them past their first size. Each table is a symbol array paired with an array of numbers of
// the same length: a name's slot in the first is the index of its code in the second. The helpers
// add names through the functions under test, and the lookups then read the pair back from the
// record, so they see whatever arrays and sizes the adding left there.
class LdapTablesTest : public orve_test::ConfigRecordTest {
  protected:
    void SetUp() override {
        ConfigRecordTest::SetUp();
        // The assignment inside the call stores the size in the record and passes it on, so the
        // arrays and the recorded size cannot differ.
        init(&rec().ldap_attr_name_hash, &rec().ldap_attr_name_reference,
             rec().ldap_attr_name_hash_size = 4);
        init(&rec().ldap_object_class_hash, &rec().ldap_object_class_reference,
             rec().ldap_object_class_hash_size = 4);
    }
    void TearDown() override {
        release_tables();
        ConfigRecordTest::TearDown();
    }
    static void init(sy_tableentry **t, int32_t **r, int32_t size) {
        *t = static_cast<sy_tableentry *>(os_malloc(size * sizeof(sy_tableentry)));
        *r = static_cast<int32_t *>(os_malloc(size * sizeof(int32_t)));
        // Only the symbol array is initialised. A number has a meaning only once a name occupies
        // the slot with the same index.
        sy_initialize(*t, size, sy_caseinsensitive);
    }
    bool attrs(const std::string &names, int code, int sign = 1) {
        vstring v = vs(names);
        return mm_add_ldap_attr_name_hash(&v, code, sign);
    }
    int classes(const std::string &names, int code) {
        vstring v = vs(names);
        return mm_add_ldap_object_class_hash(&v, code);
    }
    // The code stored for an attribute name, or 0 when it is not in the table.
    int32_t code_of(const std::string &name) {
        vstring v = vs(name);
        sy_tableindex at = 0;
        if (sy_find(&v, rec().ldap_attr_name_hash, rec().ldap_attr_name_hash_size, sy_oldsym, &at,
                    rec().ldap_attr_name_hash_size) != sy_success)
            return 0;
        // sy_find counts slots from 1 and the reference array starts at 0. Tests must store
        // nonzero codes, since 0 also means absent.
        return rec().ldap_attr_name_reference[at - 1];
    }
    int32_t class_ref(const std::string &name) {
        vstring v = vs(name);
        sy_tableindex at = 0;
        if (sy_find(&v, rec().ldap_object_class_hash, rec().ldap_object_class_hash_size,
                    sy_oldsym, &at, rec().ldap_object_class_hash_size) != sy_success)
            return -1;
        return rec().ldap_object_class_reference[at - 1];
    }
};

TEST_F(LdapTablesTest, ElementsAsWrittenEmptyOnesSkipped) {
    ASSERT_TRUE(attrs("a,b,,c", 3));
    // The empty element between the two commas takes no slot, so four elements give three entries.
    EXPECT_EQ(rec().ldap_attr_name_hash_use, 3);
    EXPECT_EQ(orve_test::text(rec().ldap_attr_list), "a,b,c");
    ASSERT_TRUE(attrs("d, e", 4, -1));
    EXPECT_EQ(code_of(" e"), -4) << "blanks belong to the name; sign -1 stores the code negated";
    EXPECT_EQ(code_of("e"), 0);
    EXPECT_EQ(code_of("b"), 3);
    EXPECT_EQ(orve_test::text(rec().ldap_attr_list), "a,b,c,d, e");
}

TEST_F(LdapTablesTest, GrowthKeepsEveryNumber) {
    std::string names;
    for (int i = 0; i < 30; i++) names += (i ? "," : "") + std::string("attr") + std::to_string(i);
    ASSERT_TRUE(attrs(names, 7));
    // The whole list goes through one vstring: 120 letters, 50 digits and 29 commas make 199
    // characters.
    ASSERT_LT(names.size(), 256u);
    EXPECT_GT(rec().ldap_attr_name_hash_size, 30);
    for (int i = 0; i < 30; i++) EXPECT_EQ(code_of("attr" + std::to_string(i)), 7) << i;
}

TEST_F(LdapTablesTest, DuplicatesAndTooLongNames) {
    ASSERT_TRUE(attrs("mail", 2));
    EXPECT_TRUE(attrs("MAIL", 2)) << "the same name for the same code is accepted";
    // The table ignores case, so Mail meets the stored mail; code 5 against 2 makes it an error.
    // The reply quotes the spelling of the failing call.
    EXPECT_FALSE(attrs("x,Mail,y", 5));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(str(mm_global_reply.rp_line), "Duplicate LDAP attribute name: Mail");
    EXPECT_EQ(code_of("x"), 5) << "elements before the failing one stay added";
    EXPECT_EQ(code_of("y"), 0);
    // The limit is 128 characters: 129 is refused, 128 is accepted below.
    EXPECT_FALSE(attrs(std::string(129, 'n'), 1));
    EXPECT_EQ(str(mm_global_reply.rp_line), "LDAP attribute name is too long: " + std::string(129, 'n'));
    EXPECT_TRUE(attrs(std::string(128, 'm'), 1));
}

TEST_F(LdapTablesTest, ObjectClassesKeepEveryCode) {
    EXPECT_EQ(classes("x", 1), 1);
    EXPECT_EQ(classes("x+y", 2), 2);
    // A repeated class keeps its earlier codes: the old value moves up four bits and the new code
    // goes in below, so 1 then 2 gives 18.
    EXPECT_EQ(class_ref("x"), 1 * 16 + 2);
    EXPECT_EQ(class_ref("y"), 2);
    EXPECT_EQ(rec().ldap_object_class_hash_use, 2);
    // The filter text grows with every element added, so x appears twice although the table holds
    // it once.
    EXPECT_EQ(orve_test::text(rec().ldap_ug_filter),
              "(objectclass=x)(objectclass=x)(objectclass=y)");
    // The result is the number of classes in the set, with the empty one between the plus signs
    // not counted.
    EXPECT_EQ(classes("a++b+c+d+e", 3), 5);
    EXPECT_EQ(class_ref("e"), 3);
    EXPECT_EQ(classes(std::string(129, 'c'), 1), -1);
    EXPECT_EQ(str(mm_global_reply.rp_line), "LDAP object class is too long: " + std::string(129, 'c'));
}

TEST_F(LdapTablesTest, TextsStopAt1024Characters) {
    std::string names;
    for (int i = 0; i < 120; i++) names += (i ? "," : "") + std::string("attribute") + std::to_string(i);
    // The argument is a vstring, so feed it in pieces.
    for (size_t at = 0; at < names.size();) {
        // The cut falls on the first comma at least 200 characters on, so no name is split between
        // two calls.
        size_t end = names.find(',', at + 200);
        if (end == std::string::npos) end = names.size();
        ASSERT_TRUE(attrs(names.substr(at, end - at), 1));
        at = end + 1;
    }
    // The 120 names make 1449 characters with their commas. The text stops at 1024, yet each call
    // above still has to succeed.
    EXPECT_EQ(rec().ldap_attr_list.length, 1024);
}

} // namespace
