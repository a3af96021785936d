// Text record files: the exact bytes written, round trips of awkward keys and values (with
// Python's csv reader as an outside reader of the same files), reuse and merging of free
// records, truncation, over-long lines, the split of long free regions and TDmodify.
#include "os/afile_support.h"

#include "os/textdb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using afile_test::AfileTest;

class TextdbTest : public AfileTest {
  protected:
    void TearDown() override {
        if (td_ != nullptr) TDclose(td_);
        AfileTest::TearDown();
    }
    _TD_ *open_db(const std::string &name = "db.txt") {
        if (td_ != nullptr) TDclose(td_);
        file_ = path(name);
        td_ = TDopen(file_.c_str());
        EXPECT_NE(td_, nullptr) << strerror(errno);
        return td_;
    }
    std::string bytes() { return orve_test::read_file(file_); }
    // Every live record, in file order.
    std::vector<std::pair<std::string, std::string>> all() {
        std::vector<std::pair<std::string, std::string>> out;
        TDrewind(td_);
        char *k = nullptr;
        while (char *v = TDread(td_, &k))
            out.emplace_back(std::string(k, td_->lastkeylen), std::string(v, td_->lastvaluelen));
        return out;
    }
    static std::string rec(const std::string &k, const std::string &v) {
        return "\"" + k + "\",\"" + v + "\"\n";
    }
    _TD_ *td_ = nullptr;
    std::string file_;
};

TEST_F(TextdbTest, AddWritesTheExactRecord) {
    open_db();
    EXPECT_EQ(TDadd(td_, "k", "v"), 0);
    // The handle holds the exclusive lock (checked first: reading the file in this process
    // closes a descriptor of it, which drops the process's locks).
    EXPECT_EQ(afile_test::lock_seen_by_other_process(file_), F_WRLCK);
    EXPECT_EQ(bytes(), "\"k\",\"v\"\n");
    EXPECT_EQ(bytes().size(), 8u);
    EXPECT_STREQ(TDfind(td_, "k"), "v");
    EXPECT_EQ(TDadd(td_, "", ""), 0);
    EXPECT_EQ(bytes(), "\"k\",\"v\"\n\"\",\"\"\n");
    // Key and value end at their first NUL.
    EXPECT_EQ(TDadd_len(td_, "ab\0cd", 5, "x\0y", 3), 0);
    EXPECT_EQ(bytes(), "\"k\",\"v\"\n\"\",\"\"\n\"ab\",\"x\"\n");
}

TEST_F(TextdbTest, AwkwardTextsRoundTrip) {
    open_db();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b", "c,d"},      {"q\"uote", "\"\""},  {"back\\slash", "\\"},
        {"\\\"", "\"\\,"},   {"line", "one\ntwo"}, {"lf\n", "\n"},
        {"tab\tkey", "a b"}, {"#hash", "#"},       {"trailing\\", "x\\"},
    };
    for (const auto &c : cases)
        ASSERT_EQ(TDadd_len(td_, c.first.data(), static_cast<int>(c.first.size()), c.second.data(),
                            static_cast<int>(c.second.size())),
                  0);
    EXPECT_EQ(all(), cases);
    // A value with a line feed is escaped: it stays one record.
    EXPECT_NE(bytes().find("\"one\\\ntwo\"\n"), std::string::npos);
    // Reopened, the file reads back the same.
    open_db();
    EXPECT_EQ(all(), cases);
    // An outside reader of the same quoting rules agrees on the records without line feeds.
    TDclose(td_);
    td_ = nullptr;
    std::string script = "import csv,sys,json\n"
                         "rows=[r for r in csv.reader(open(sys.argv[1],newline=''),quotechar='\"',"
                         "escapechar='\\\\',doublequote=False,strict=True)]\n"
                         "print(json.dumps(rows))\n";
    orve_test::python_peer py(script, file_);
    std::string expect = "[";
    auto js = [](const std::string &s) {
        std::string o = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') o += '\\';
            if (c == '\n') {
                o += "\\n";
                continue;
            }
            if (c == '\t') {
                o += "\\t";
                continue;
            }
            o += c;
        }
        return o + "\"";
    };
    bool first = true;
    for (const auto &c : cases) {
        if (!first) expect += ", ";
        first = false;
        expect += "[" + js(c.first) + ", " + js(c.second) + "]";
    }
    expect += "]";
    EXPECT_EQ(py.ready(), expect);
}

TEST_F(TextdbTest, FreeRecordsAreReusedWhenTheyFit) {
    struct row {
        std::string value; // replaces "bbb" (record of 12 bytes)
        bool reused;
        std::string tail; // bytes after the new record in B's place
    };
    for (const row &r : {row{"ccc", true, ""}, row{"cc", false, ""}, row{"c", true, "#\n"},
                         row{"", true, "#\n\n"}}) {
        open_db("reuse" + std::to_string(r.value.size()) + ".txt");
        ASSERT_EQ(TDadd(td_, "a", "aaa"), 0);
        ASSERT_EQ(TDadd(td_, "b", "bbb"), 0);
        ASSERT_EQ(TDadd(td_, "d", "ddd"), 0);
        ASSERT_EQ(TDdelete(td_, "b"), 0);
        EXPECT_EQ(bytes(), rec("a", "aaa") + "#b\",\"bbb\"\n" + rec("d", "ddd"));
        ASSERT_EQ(TDadd(td_, "b", r.value.c_str()), 0);
        if (r.reused) {
            std::string free_rest =
                r.tail.empty()
                    ? ""
                    : "#" + std::string("b\",\"bbb\"\n").substr(rec("b", r.value).size());
            EXPECT_EQ(bytes(), rec("a", "aaa") + rec("b", r.value) + free_rest + rec("d", "ddd"))
                << "value " << r.value;
        } else {
            EXPECT_EQ(bytes(),
                      rec("a", "aaa") + "#b\",\"bbb\"\n" + rec("d", "ddd") + rec("b", r.value))
                << "one byte shorter is not reused";
        }
        EXPECT_STREQ(TDfind(td_, "b"), r.value.c_str());
    }
}

TEST_F(TextdbTest, AdjacentFreeRecordsMerge) {
    open_db();
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(TDadd(td_, k, "123"), 0);
    ASSERT_EQ(TDdelete(td_, "b"), 0);
    ASSERT_EQ(TDdelete(td_, "c"), 0);
    // The LF between the two freed records became '#': one free record of 24 bytes.
    EXPECT_EQ(bytes(), rec("a", "123") + "#b\",\"123\"##c\",\"123\"\n" + rec("d", "123"));
    ASSERT_EQ(TDadd(td_, "e", std::string(11, 'x').c_str()), 0) << "an 18-byte record fits";
    EXPECT_EQ(bytes(), rec("a", "123") + rec("e", std::string(11, 'x')) + "#\n" + rec("d", "123"));
    // Two free records that together reach 1024 bytes stay apart.
    open_db("big.txt");
    const std::string v600(600, 'v');
    ASSERT_EQ(TDadd(td_, "a", v600.c_str()), 0);
    ASSERT_EQ(TDadd(td_, "b", v600.c_str()), 0);
    ASSERT_EQ(TDadd(td_, "c", "1"), 0);
    ASSERT_EQ(TDdelete(td_, "a"), 0);
    ASSERT_EQ(TDdelete(td_, "b"), 0);
    const std::string b = bytes();
    EXPECT_EQ(b[0], '#');
    EXPECT_EQ(b[606], '\n');
    EXPECT_EQ(b[607], '#');
    EXPECT_EQ(all(), (std::vector<std::pair<std::string, std::string>>{{"c", "1"}}));
}

TEST_F(TextdbTest, DeletingTheLastRecordTruncates) {
    open_db();
    ASSERT_EQ(TDadd(td_, "only", "one"), 0);
    ASSERT_EQ(TDdelete(td_, "only"), 0);
    EXPECT_EQ(bytes(), "");
    EXPECT_EQ(TDdelete(td_, "only"), TD_NOT_FOUND);
    // A free record just before the last one goes with it.
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(TDadd(td_, k, "1"), 0);
    ASSERT_EQ(TDdelete(td_, "b"), 0);
    ASSERT_EQ(TDdelete(td_, "c"), 0);
    EXPECT_EQ(bytes(), rec("a", "1"));
    EXPECT_EQ(TDadd(td_, "z", "2"), 0);
    EXPECT_EQ(bytes(), rec("a", "1") + rec("z", "2"));
}

TEST_F(TextdbTest, OverLongLinesAndFreeRegions) {
    // A live line of 1024 bytes or more without a line feed ends reading there.
    orve_test::write_file(path("long.txt"), rec("a", "1") + std::string(1100, 'x') + rec("b", "2"));
    open_db("long.txt");
    char *k = nullptr;
    EXPECT_STREQ(TDread(td_, &k), "1");
    EXPECT_EQ(TDread(td_, &k), nullptr);
    EXPECT_EQ(TDfind(td_, "b"), nullptr);
    // A free region of that size is split, so the records after it are found.
    orve_test::write_file(path("free.txt"), "#" + std::string(1500, 'x') + "\n" + rec("b", "2"));
    open_db("free.txt");
    EXPECT_STREQ(TDfind(td_, "b"), "2");
    const std::string b = bytes();
    EXPECT_EQ(b.substr(512, 2), "\n#");
    // An escaped byte at the split point moves the split one on, so it really ends a record.
    orve_test::write_file(path("esc.txt"), "#" + std::string(510, 'x') + "\\" +
                                               std::string(1000, 'y') + "\n" + rec("c", "3"));
    open_db("esc.txt");
    EXPECT_STREQ(TDfind(td_, "c"), "3");
    EXPECT_EQ(bytes().substr(513, 2), "\n#");
    // A record without an LF at the end of the file is not read; records are limited in size.
    orve_test::write_file(path("tail.txt"), rec("a", "1") + "\"b\",\"2\"");
    open_db("tail.txt");
    EXPECT_EQ(all().size(), 1u);
    const std::string max_value(1017, 'm');
    EXPECT_EQ(TDadd(td_, "k", max_value.c_str()), TD_TOO_LONG) << "1024 bytes with the LF";
    EXPECT_EQ(TDadd(td_, "k", max_value.substr(1).c_str()), 0);
    EXPECT_EQ(TDadd(td_, "k", std::string(600, '"').c_str()), TD_TOO_LONG) << "escapes count";
}

TEST_F(TextdbTest, SearchesMatchByPrefix) {
    open_db();
    ASSERT_EQ(TDadd(td_, "abc", "1"), 0);
    ASSERT_EQ(TDadd(td_, "xyz", "2"), 0);
    ASSERT_EQ(TDadd(td_, "abd", "3"), 0);
    EXPECT_STREQ(TDfind(td_, "ab"), "1");
    EXPECT_STREQ(TDfindnext(td_, "ab"), "3");
    EXPECT_EQ(TDfindnext(td_, "ab"), nullptr);
    EXPECT_STREQ(TDfind_len(td_, "xyQ", 2), "2");
    EXPECT_EQ(TDfind(td_, "abcd"), nullptr);
    EXPECT_EQ(TDdelete(td_, "nothing"), TD_NOT_FOUND);
}

TEST_F(TextdbTest, ModifyInPlaceOrElsewhere) {
    open_db();
    ASSERT_EQ(TDadd(td_, "a", "12345"), 0);
    ASSERT_EQ(TDadd(td_, "b", "x"), 0);
    ASSERT_NE(TDfind(td_, "a"), nullptr);
    EXPECT_EQ(TDmodify(td_, "54321"), 0) << "same length: in place";
    EXPECT_EQ(bytes(), rec("a", "54321") + rec("b", "x"));
    ASSERT_NE(TDfind(td_, "a"), nullptr);
    EXPECT_EQ(TDmodify(td_, "543"), 0) << "two shorter: in place with a free rest";
    EXPECT_EQ(bytes(), rec("a", "543") + "#\n" + rec("b", "x"));
    ASSERT_NE(TDfind(td_, "a"), nullptr);
    EXPECT_EQ(TDmodify(td_, "a longer value"), 0) << "longer: deleted and added";
    EXPECT_EQ(bytes(), "#a\",\"543\"##\n" + rec("b", "x") + rec("a", "a longer value"));
    EXPECT_STREQ(TDfind(td_, "a"), "a longer value");
    // Without a current record nothing is touched.
    TDrewind(td_);
    EXPECT_EQ(TDmodify(td_, "zz"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TDdeletecurrent(td_), -1);
    ASSERT_EQ(TDadd(td_, "c", "3"), 0);
    EXPECT_EQ(TDdeletecurrent(td_), -1) << "no current record after an add";
    EXPECT_EQ(TDfind(td_, "q"), nullptr);
    EXPECT_EQ(TDmodify(td_, "zz"), -1) << "none after a search that found nothing";
    EXPECT_EQ(bytes(), rec("c", "3") + "###\n" + rec("b", "x") + rec("a", "a longer value"))
        << "the add took the free record at the start";
    ASSERT_NE(TDfind(td_, "b"), nullptr);
    EXPECT_EQ(TDmodify(td_, std::string(1100, 'l').c_str()), TD_TOO_LONG);
}

TEST_F(TextdbTest, OpenCreatesThroughTheTailorFile) {
    write_tailor({"ORVE_VACATION=" + dir_ + "/vac"});
    _TD_ *td = TDopen("ORVE_VACATION:sub/user.db");
    ASSERT_NE(td, nullptr) << strerror(errno);
    EXPECT_EQ(TDadd(td, "from", "when"), 0);
    EXPECT_EQ(TDclose(td), 0);
    EXPECT_EQ(orve_test::read_file(path("vac/sub/user.db")), rec("from", "when"));
    // A name under a plain file cannot be opened.
    orve_test::write_file(path("plain"), "");
    EXPECT_EQ(TDopen(path("plain/x").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

} // namespace
