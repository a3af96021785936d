/* The alias file: names and members, the value scanner's protections (quotes, comments, angle
 * brackets, continuation, "!" comments), the failure texts with their file positions, the
 * duplicate report, the name length bound and table growth. */
#include "config/aliasfile.h"
#include "config/pools.h"
#include "option_fixture.h"

#include <string>
#include <vector>

namespace {

using orve_test::str;

class AliasFileTest : public orve_test::OptionFileTest {
  protected:
    void SetUp() override {
        OptionFileTest::SetUp();
        ASSERT_TRUE(read("")) << reply();
        rec().alias_hash_size = 8;
        rec().alias_member_size = 4;
    }
    bool load(const std::string &text) {
        orve_test::write_file(path("aliases"), text);
        mm_global_reply = {};
        return mm_read_alias_file();
    }
    // The members of an alias, or {"?"} when the name is not in the table.
    std::vector<std::string> members(const std::string &name) {
        const mm_master_record &m = rec();
        vstring v = orve_test::vs(name);
        sy_tableindex at = 0;
        if (sy_find(&v, m.alias_hash, m.alias_hash_size, sy_oldsym, &at, m.alias_hash_size) !=
            sy_success)
            return {"?"};
        std::vector<std::string> out;
        const int first = static_cast<uint16_t>(m.alias_map[at - 1]);
        const int next = static_cast<uint16_t>(m.alias_map[at]);
        for (int i = first; i < next; i++) {
            vstring t{};
            mm_get_pool_string(&t, m.alias_member[i - 1]);
            out.push_back(str(t));
        }
        return out;
    }
    std::string reply() { return str(mm_global_reply.rp_line); }
};

using V = std::vector<std::string>;

TEST_F(AliasFileTest, NamesAndTheirMembers) {
    ASSERT_TRUE(load("a: b, c\n"
                     "! a comment line\n"
                     "\n"
                     "trail: b,\n"
                     "quoted: \"x, y\" <z>, (p, q) r\n"
                     "angle: <u@x, v>, w\n"
                     "cont: first, \\\n"
                     "     second\n"
                     "bang: m !rest, n !more\n"
                     "join: one\\\n"
                     "  two\n"))
        << reply();
    EXPECT_EQ(members("a"), (V{"b", "c"}));
    EXPECT_EQ(members("trail"), (V{"b"}));
    EXPECT_EQ(members("quoted"), (V{"\"x, y\" <z>", "(p, q) r"}));
    EXPECT_EQ(members("angle"), (V{"<u@x, v>", "w"}));
    EXPECT_EQ(members("cont"), (V{"first", "second"}));
    EXPECT_EQ(members("bang"), (V{"m"})) << "a blank and \"!\" start a comment";
    EXPECT_EQ(members("join"), (V{"onetwo"}));
    EXPECT_EQ(members("A"), (V{"b", "c"})) << "names ignore case by default";
    EXPECT_EQ(rec().alias_member_use, 11);
    EXPECT_GE(rec().alias_hash_size, 8) << "the table grew past its first size";
}

TEST_F(AliasFileTest, BangWithoutBlankIsOrdinary) {
    ASSERT_TRUE(load("x: a!b, c\n")) << reply();
    EXPECT_EQ(members("x"), (V{"a!b", "c"}));
}

TEST_F(AliasFileTest, FailuresCarryTheirPosition) {
    struct Case {
        std::string file, text;
    } cases[] = {
        {"ok: b\na: b,,c\n", "bad equivalence for alias a -- line #2 in file ORVE_ALIAS_FILE"},
        {"a:\n", "no equivalence addresses for alias a -- line #1 in file ORVE_ALIAS_FILE"},
        {"a b c\n", "no equivalence addresses for alias a b c -- line #1 in file ORVE_ALIAS_FILE"},
        {": x\n", "illegal line in alias file; no colon: : x -- line #1 in file ORVE_ALIAS_FILE"},
        {std::string(129, 'n') + ": x\n",
         "illegal alias; too long -- " + std::string(129, 'n')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(load(c.file));
        EXPECT_EQ(mm_global_reply.rp_val, 201);
        EXPECT_EQ(reply().substr(0, c.text.size()), c.text);
    }
    ASSERT_TRUE(load(std::string(128, 'n') + ": x\n")) << reply();
    EXPECT_EQ(members(std::string(128, 'n')), (V{"x"}));
}

TEST_F(AliasFileTest, DuplicatesAreListedWithFileAndLine) {
    EXPECT_FALSE(load("a: x\nb: y\na: z\nb: w\nc: v\n"));
    EXPECT_EQ(reply(), "duplicate alias(es) found -- a (ORVE_ALIAS_FILE:3), b (ORVE_ALIAS_FILE:4)");
    // Reading stops after the fifth.
    std::string many = "a: x\n";
    for (int i = 0; i < 7; i++) many += "a: y\n";
    EXPECT_FALSE(load(many));
    EXPECT_EQ(reply(), "duplicate alias(es) found -- a (ORVE_ALIAS_FILE:2), a (ORVE_ALIAS_FILE:3), "
                       "a (ORVE_ALIAS_FILE:4), a (ORVE_ALIAS_FILE:5), a (ORVE_ALIAS_FILE:6)");
}

TEST_F(AliasFileTest, IncludesAndMissingFiles) {
    orve_test::write_file(path("more"), "inc: m\n");
    ASSERT_TRUE(load("top: t\n<" + path("more") + "\n")) << reply();
    EXPECT_EQ(members("inc"), (V{"m"}));
    EXPECT_FALSE(load("top: t\n<" + path("absent") + "\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open alias include file " + path("absent"));
    std::remove(path("aliases").c_str());
    EXPECT_FALSE(mm_read_alias_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply(), "cannot open alias file");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    EXPECT_FALSE(mm_write_alias_file());
}

TEST_F(AliasFileTest, MemberTableLimit) {
    rec().alias_member_size = 1;
    // One line cannot hold that many members; spread them over continuation lines.
    std::string spread = "big: ";
    for (int i = 0; i < 40001; i++) spread += "m" + std::to_string(i % 10) + (i % 50 == 49 ? ", \\\n" : ", ");
    spread += "last\n";
    EXPECT_FALSE(load(spread));
    EXPECT_EQ(reply().substr(0, 44), "no room in alias member table for alias big ");
}

} // namespace
