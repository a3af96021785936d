// Indexed files: the text form of an entry and its parser (a table of accepted and refused
// texts), the two stored copies, walks and searches by either key, and deletes.
#include "os/afile_support.h"

#include "core/vstring.h"
#include "os/indexfile.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using afile_test::AfileTest;

// Clears the whole record first, so bytes behind the copied texts, and any field not set here, are
// zero. The name and identifier are copied without a length check or an added NUL; callers must
// keep them within the arrays, and readers must go by the length fields.
indexed_record entry(const std::string &file, const std::string &id, int number = 1, int total = 2,
                     int subdir = 5, int created = 100, const std::string &host = "h") {
    indexed_record r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.filename, file.data(), file.size());
    r.filename_length = static_cast<int>(file.size());
    std::memcpy(r.id, id.data(), id.size());
    r.id_length = static_cast<int>(id.size());
    r.number = number;
    r.total = total;
    r.subdir = subdir;
    r.creation_time = created;
    orve::cs_set(&r.host, host.data(), static_cast<int32_t>(host.size()));
    return r;
}

vstring key(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// Goes by the stored length, since nothing in the record promises a NUL behind the name.
std::string name_of(const indexed_record &r) {
    return std::string(r.filename, static_cast<size_t>(r.filename_length));
}

// Round trip of one entry. The leading 2 is the version; texts carry a decimal length and a colon,
// numbers stand bare. The pieces add up as 2 + 6 + 6 + 2 + 2 + 2 + 4 + 3 = 27 characters, and the
// returned length leaves out the NUL.
TEST(IndexedRecord, TextForm) {
    const indexed_record r = entry("ABC", "id7");
    char buf[INDEXED_VALSTR_SIZE];
    EXPECT_EQ(make_valstr(buf, sizeof buf, &r), 27);
    EXPECT_STREQ(buf, "2,3:ABC,3:id7,1,2,5,100,1:h");
    EXPECT_EQ(make_valstr(buf, 27, &r), -1) << "needs 28 bytes with the NUL";
    EXPECT_EQ(make_valstr(buf, 28, &r), 27);
    indexed_record back;
    ASSERT_EQ(make_record(&back, buf), 0);
    EXPECT_EQ(name_of(back), "ABC");
    EXPECT_EQ(std::string(back.id, 3), "id7");
    EXPECT_EQ(back.number, 1);
    EXPECT_EQ(back.total, 2);
    EXPECT_EQ(back.subdir, 5);
    EXPECT_EQ(back.creation_time, 100);
    EXPECT_EQ(back.host.length, 1);
    EXPECT_EQ(back.host.body[0], 'h');
}

TEST(IndexedRecord, ParserAcceptsAndRefuses) {
    struct row {
        const char *text;
        bool ok;
        int creation; // when ok
        int host_length;
    };
    // A text is taken by its length and not by looking for a separator: in "3:A:C" the three bytes
    // after the first colon are A:C, and "3:i,7" gives i,7. The creation time is kept in a signed
    // 32-bit field, so 3999999999 - 4294967296 comes back as -294967297.
    const row rows[] = {
        {"1,3:ABC,3:id7,1,2,5,100", true, 100, 0},            // version 1: no host
        {"2,3:ABC,3:id7,1,2,5,100", true, 100, 0},            // version 2 without its host
        {"2,3:A:C,3:i,7,1,2,5,-100,2:hh", true, -100, 2},     // separators inside texts
        {"2,0:,0:,0,0,0,3999999999,0:", true, -294967297, 0}, // 3,999,999,999 wraps
        {"3,3:ABC,3:id7,1,2,5,100,1:h", false, 0, 0},         // version 3
        {"2,35:"
         "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDE,3:id7,1,2,5,100,1:h",
         false, 0, 0},
        {"2,0:,129:x,1,2,5,100,1:h", false, 0, 0},
        {"2,0:,0:,0,0,0,4000000000,0:", false, 0, 0},   // ten digits past the limit
        {"2,3,ABC,3:id7,1,2,5,100,1:h", false, 0, 0},   // no ':' after a length
        {"2,-1:,0:,0,0,0,0,0:", false, 0, 0},           // negative length
        {"2,3:ABC,3:id7,1,2,x,100,1:h", false, 0, 0},   // a letter in a number
        {"2,3:ABC,3:id7,1,2,5,100,1:h,9", false, 0, 0}, // text left over
        {"2,3:ABC,3:id7,1,2", false, 0, 0},             // too few fields
        {"", false, 0, 0},
    };
    for (const row &r : rows) {
        indexed_record out;
        // Filled with a non-zero pattern so that the zeros expected after a refusal can only have
        // been written by the parser, including fields it had already parsed before it met the
        // error.
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(make_record(&out, r.text), r.ok ? 0 : -1) << r.text;
        if (r.ok) {
            EXPECT_EQ(out.creation_time, r.creation) << r.text;
            EXPECT_EQ(out.host.length, r.host_length) << r.text;
        } else {
            indexed_record zero;
            std::memset(&zero, 0, sizeof zero);
            // Compares the complete structure, padding included, so a parser that cleared field by
            // field could fail here.
            EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0)
                << "refused leaves zeros: " << r.text;
        }
    }
}

class IndexedFileTest : public AfileTest {
  protected:
    // The tailor entry has to be written before the open, because the index is opened by the name
    // ORVE_INDEX and not by its path.
    void SetUp() override {
        AfileTest::SetUp();
        write_tailor({"ORVE_INDEX=" + dir_ + "/index.db"});
        vstring n = key("ORVE_INDEX");
        os_open_indexed_file(&db_, &n);
        ASSERT_NE(db_, nullptr) << strerror(errno);
    }
    // A test may close the handle itself if it then leaves db_ null; the index is closed before
    // the base class tears down.
    void TearDown() override {
        if (db_ != nullptr) os_close_indexed_file(&db_);
        AfileTest::TearDown();
    }
    std::string bytes() { return orve_test::read_file(path("index.db")); }
    _TD_ *db_ = nullptr;
};

TEST_F(IndexedFileTest, EntriesAreStoredUnderBothKeys) {
    const indexed_record r = entry("ABC", "id7");
    ASSERT_EQ(os_add_indexed_file(&db_, &r), 1);
    // Closed before the file is read back, and set to null so that a failing reopen does not make
    // TearDown close the same handle twice.
    os_close_indexed_file(&db_);
    db_ = nullptr;
    // One add writes two lines with the same value, the copy under the file name first and the one
    // under the identifier second.
    EXPECT_EQ(bytes(), "\"ABC\",\"2,3:ABC,3:id7,1,2,5,100,1:h\"\n"
                       "\"id7\",\"2,3:ABC,3:id7,1,2,5,100,1:h\"\n");
    vstring n = key("ORVE_INDEX");
    os_open_indexed_file(&db_, &n);
    ASSERT_NE(db_, nullptr);
    indexed_record found;
    n = key("id7");
    EXPECT_EQ(os_search_first_index(&db_, &n, &found), 1);
    EXPECT_EQ(name_of(found), "ABC");
    n = key("nothing");
    EXPECT_EQ(os_search_first_index(&db_, &n, &found), 0);
    // A null handle gives 0 from both calls, the same result as a key that is not found.
    _TD_ *none = nullptr;
    EXPECT_EQ(os_add_indexed_file(&none, &r), 0);
    EXPECT_EQ(os_search_first_index(&none, &n, &found), 0);
}

TEST_F(IndexedFileTest, WalksAndSearches) {
    const indexed_record a = entry("ABC", "id7"), b = entry("ABD", "id8"), c = entry("XYZ", "id7");
    for (const auto *r : {&a, &b, &c}) ASSERT_EQ(os_add_indexed_file(&db_, r), 1);
    // The walk in file order returns every stored copy with its key.
    std::string keys;
    indexed_record e;
    vstring k;
    // True starts the walk at the first record and false goes on from the last one returned; any
    // result other than 1 ends it.
    for (bool first = true; os_find_nextkey_index(&db_, &e, &k, first) == 1; first = false)
        keys += std::string(k.body, static_cast<size_t>(k.length)) + "=" + name_of(e) + " ";
    EXPECT_EQ(keys, "ABC=ABC id7=ABC ABD=ABD id8=ABD XYZ=XYZ id7=XYZ ");
    // Successive matches of one prefix.
    char context = '0';
    std::string names;
    const vstring id7 = key("id7");
    while (os_search_second_index(&db_, &id7, &e, &context) == 1) names += name_of(e) + " ";
    EXPECT_EQ(names, "ABC XYZ ");
    // The context still says '1' after the search has run out, so it must be put back to '0'
    // before another prefix is searched.
    EXPECT_EQ(context, '1');
    context = '0';
    names.clear();
    // Matches the start of a key: AB finds the copies under ABC and ABD, while their second copies
    // under id7 and id8 do not match, so each name comes up once.
    const vstring ab = key("AB");
    while (os_search_second_index(&db_, &ab, &e, &context) == 1) names += name_of(e) + " ";
    EXPECT_EQ(names, "ABC ABD ");
}

TEST_F(IndexedFileTest, DeleteByFileNameKeepsOtherEntriesOfTheSameIdentifier) {
    const indexed_record a = entry("ABC", "id7"), c = entry("XYZ", "id7"), d = entry("QQQ", "id9");
    for (const auto *r : {&a, &c, &d}) ASSERT_EQ(os_add_indexed_file(&db_, r), 1);
    const vstring abc = key("ABC");
    // Both copies of ABC go. Two records have the key id7, so the delete must also look at the
    // file name inside the value to leave the one for XYZ.
    EXPECT_EQ(os_delete_indexed_file(&db_, &abc), 1);
    std::string left;
    indexed_record e;
    vstring k;
    for (bool first = true; os_find_nextkey_index(&db_, &e, &k, first) == 1; first = false)
        left += std::string(k.body, static_cast<size_t>(k.length)) + "=" + name_of(e) + " ";
    EXPECT_EQ(left, "XYZ=XYZ id7=XYZ QQQ=QQQ id9=QQQ ");
    EXPECT_EQ(os_delete_indexed_file(&db_, &abc), 0) << "gone";
    // One record by key, and the record read last.
    const vstring id9 = key("id9");
    // Removes just the record under this key; its partner under QQQ stays, as the last walk shows.
    EXPECT_EQ(os_deleteone_indexed_file(&db_, &id9), 1);
    EXPECT_EQ(os_deleteone_indexed_file(&db_, &id9), 0);
    const vstring xyz = key("XYZ");
    // The search makes the XYZ record the current one, which the next delete takes without being
    // given a key. The copy under id7 is left in place.
    ASSERT_EQ(os_search_first_index(&db_, &xyz, &e), 1);
    EXPECT_EQ(os_deleteone_current_indexed_file(&db_), 1);
    EXPECT_EQ(os_deleteone_current_indexed_file(&db_), 0) << "no current record any more";
    left.clear();
    for (bool first = true; os_find_nextkey_index(&db_, &e, &k, first) == 1; first = false)
        left += std::string(k.body, static_cast<size_t>(k.length)) + " ";
    EXPECT_EQ(left, "id7 QQQ ");
}

TEST_F(IndexedFileTest, OpenFailureLeavesANullHandleAndALine) {
    orve_test::write_file(path("plain"), "");
    capture_trace();
    os_environment.debug = 1;
    // Starts non-null so that the null seen afterwards must come from the failed open. It is a
    // separate handle, which leaves db_ open for the last step.
    _TD_ *db = reinterpret_cast<_TD_ *>(1);
    vstring n = key(path("plain") + "/index");
    os_open_indexed_file(&db, &n);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(trace_text().find("os_open_indexed_file: db_open failed - Not a directory\n"),
              std::string::npos)
        << trace_text();
    // A stored value that does not parse ends a walk.
    ASSERT_EQ(TDadd(db_, "bad", "not a record"), 0);
    indexed_record e;
    vstring k;
    // The bad value was added directly with TDadd, past the code that builds valid texts. It is
    // the sole record, so the first step of the walk meets it and returns 0, just as at the end of
    // the file.
    EXPECT_EQ(os_find_nextkey_index(&db_, &e, &k, true), 0);
}

} // namespace
