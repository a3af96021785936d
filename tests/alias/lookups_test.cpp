/* The alias file table and the alias databases: plain and list forms, the statuses of both
 * sources, moderation, sequence numbers, the owner rule of personal lists, and scale. */
#include "alias_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace alias_test;

// Runs one value through the alias file table and through the system database and expects the same
// outcome from both. Most tests loop over source 0, the file table, and source 1, the database.
class Lookups : public AliasTest {
  protected:
    void SetUp() override {
        // The base setup runs before the skip because GoogleTest calls TearDown for a skipped test
        // as well. A skip here leaves out the test body, so even the tests that use only the file
        // table need the database tools.
        AliasTest::SetUp();
        if (!have_db_tools()) GTEST_SKIP() << "db5.3_load (db5.3-util) is not installed";
    }
    // The same value in the alias file and in the system alias database.
    void both(const std::string &name, const std::string &value) {
        // Each call replaces the whole content of both sources: only the alias named last can be
        // found afterwards.
        load_aliases(name + ": " + value + "\n");
        make_db("aliasesdb", {{name, value}});
    }
    // Runs the lookup in the file table (0) or the database (1).
    outcome run(int source, const std::string &adr, int32_t expanding = 0, bool private_list = false) {
        // Clears what an earlier lookup left in the arguments and in the line buffer. It also
        // clears whatever a test has put there, so a test about values that exist before the
        // lookup has to call hash() or database() itself.
        ctx_->mm_arguments = mm_alias_arguments{};
        line_ = {};
        lineptr_ = 1;
        return source == 0 ? hash(adr, expanding, private_list)
                           : database(adr, alias_database, expanding, private_list);
    }
};

TEST_F(Lookups, PlainAliasesInBothSources) {
    for (int source : {0, 1}) {
        // The keyword items at the front are used up as settings and do not appear among the
        // members, which keep their order.
        both("a", "[conversion_tag] t, [list_name] L, b@x.example, c@y.example");
        outcome o = run(source, "a");
        EXPECT_EQ(o.status, 1) << source;
        EXPECT_EQ(o.members, (V{"b@x.example", "c@y.example"})) << source;
        EXPECT_EQ(str(ctx_->mm_arguments.conversion_tag), "t");
        EXPECT_EQ(str(ctx_->mm_arguments.list_name), "L");
        EXPECT_NE(o.status_bits & MM_ALIAS_PUBLIC, 0);
        // An unknown name gives 0, which is no error: a caller can go on to another source.
        EXPECT_EQ(run(source, "nobody-here").status, 0) << source;
        os_misc_db_appexit();
    }
    // In the file table the last member is never a keyword item.
    load_aliases("e: [list_name] L, [expandable]\n");
    outcome o = run(0, "e");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, (V{"[expandable]"}));
    // A database value of keyword items alone has no members.
    make_db("aliasesdb", {{"k", "[list_name] L, [expandable]"}});
    // The same trailing [expandable] that the file table hands out as a member is a keyword here,
    // so the two sources differ on purpose in what this test expects.
    o = run(1, "k");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.members.empty());
}

TEST_F(Lookups, ListFormTakesItsPositionalMembers) {
    // Commas and line ends both separate the members of a list file.
    orve_test::write_file(path("list.txt"), "m1@x.example, m2@x.example\nm3@x.example\n");
    for (int source : {0, 1}) {
        // A value that begins with "<" and a URL is in list form: the members come from that file,
        // and what follows it are settings given by position or by keyword.
        both("l", "<file:" + path("list.txt") + ", ^, owner@x.example, errors@x.example");
        ctx_->mm_arguments.envelope_from = vs("old@x.example");
        ctx_->mm_arguments.delivery_receipt = 16 | 8;
        outcome o = run(source, "l", 0, false);
        ASSERT_EQ(o.status, 1) << source;
        EXPECT_EQ(o.using_, mm_using_file);
        const mm_alias_arguments &a = ctx_->mm_arguments;
        EXPECT_EQ(o.members, (V{"m1@x.example", "m2@x.example", "m3@x.example"})) << source;
        EXPECT_EQ(held_contexts(), 0) << "the member walk closes the list file";
        os_misc_db_appexit();
        (void)a;
    }
    // The caret keeps the earlier envelope sender.
    both("l", "<file:" + path("list.txt") + ", ^, owner@x.example");
    ctx_->mm_arguments = mm_alias_arguments{};
    ctx_->mm_arguments.envelope_from = vs("old@x.example");
    ctx_->mm_arguments.delivery_receipt = 16 | 8;
    line_ = {};
    // The last argument keeps hash() from walking the members, so the fields are seen as the
    // lookup itself leaves them, with the list file still open.
    outcome o = hash("l", 0, false, false);
    ASSERT_EQ(o.status, 1);
    const mm_alias_arguments &a = ctx_->mm_arguments;
    EXPECT_EQ(str(a.envelope_from), "old@x.example");
    EXPECT_EQ(a.new_envelope_from, 0);
    EXPECT_EQ(str(a.reply_to), "owner@x.example");
    // The value goes in as 16 | 8. The delay bit 16 is replaced by the list bit 256, and the 8
    // gives way to 32 | 2, the same change that suppression makes in the moderation test.
    EXPECT_EQ(a.delivery_receipt, 256 | 32 | 2) << "list bit set, delay cleared, receipts suppressed";
    EXPECT_EQ(o.read_receipt, -1);
    // Reading the members to the end is what closes the file, so the walk has to come before the
    // check for open contexts.
    members(o);
    EXPECT_EQ(held_contexts(), 0);
}

TEST_F(Lookups, ListFileStatuses) {
    // The message about a missing file appears only in the trace, so debugging is on for that
    // part, off for the locked list, and on again for the next source.
    ctx_->mm_context_debug = 1;
    for (int source : {0, 1}) {
        both("gone", "<file:" + path("missing.txt"));
        start_trace(1);
        // A missing list file counts as an alias that was not found.
        EXPECT_EQ(run(source, "gone").status, 0) << source;
        EXPECT_NE(stop_trace().find("Cannot find alias file file:" + path("missing.txt")), std::string::npos);
        ctx_->mm_context_debug = 0;

        orve_test::write_file(path("locked.txt"), "x@y\n");
        // The lock is a file of its own next to the list. Its name is that of the list followed by
        // "-LOCKED" and 33 blanks; it is empty here, so its existence alone makes the lookup
        // answer -1.
        orve_test::write_file(path("locked.txt") + "-LOCKED" + std::string(33, ' '), "");
        both("locked", "<file:" + path("locked.txt"));
        EXPECT_EQ(run(source, "locked").status, -1) << source;
        EXPECT_EQ(held_contexts(), 0);
        os_misc_db_appexit();
        ctx_->mm_context_debug = 1;
    }
}

// A list file that cannot be opened leaves the message to the reprocessing pass while
// delivering, and is an error otherwise. The file here is another user's 0600 file named by a
// personal list, which counts as one that cannot be opened.
TEST_F(Lookups, UnopenableListFile) {
    struct passwd *pw = getpwnam("nobody");
    if (pw != nullptr && pw->pw_uid == geteuid()) GTEST_SKIP() << "the test runs as nobody";
    ctx_->mm_username = vs("nobody");
    orve_test::write_file(path("private.txt"), "secret@x.example\n");
    ASSERT_EQ(chmod(path("private.txt").c_str(), 0600), 0);
    for (int source : {0, 1}) {
        both("p", "<file:" + path("private.txt"));
        // The same refusal has three outcomes: -11 while delivering, so that a later pass can try
        // again, and -5 both for an expansion request and in the reprocessing pass, where no later
        // pass is left.
        EXPECT_EQ(run(source, "p", 0, true).status, -11) << source;
        EXPECT_EQ(run(source, "p", 1, true).status, -5) << source;
        ctx_->mm_reprocessing = 1;
        EXPECT_EQ(run(source, "p", 0, true).status, -5) << source;
        ctx_->mm_reprocessing = 0;
        EXPECT_EQ(held_contexts(), 0);
        EXPECT_EQ(run(source, "p", 0, false).status, 1) << "the system's own aliases may read it";
        EXPECT_EQ(run(source, "p", 0, false).status, 1);
        mm_url_close_all();
        os_misc_db_appexit();
    }
    // Once everyone may read the file, the personal list may use it too, with the same alias and
    // the same owner.
    ASSERT_EQ(chmod(path("private.txt").c_str(), 0644), 0);
    outcome o = run(0, "p", 0, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, (V{"secret@x.example"}));
    // An include of another user's file is dropped; the rest of the list stays.
    orve_test::write_file(path("inner.txt"), "inner@x.example\n");
    ASSERT_EQ(chmod(path("inner.txt").c_str(), 0600), 0);
    // A line that starts with "<" includes another file, and its members take the place of that
    // line. The outer file is readable by the list's user; only the inner one is not, which
    // confines the refusal to the include.
    orve_test::write_file(path("outer.txt"), "first@x.example\n<" + path("inner.txt") + "\nlast@x.example\n");
    load_aliases("q: <file:" + path("outer.txt") + "\n");
    o = run(0, "q", 0, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, (V{"first@x.example", "last@x.example"}));
    o = run(0, "q", 0, false);
    EXPECT_EQ(o.members, (V{"first@x.example", "inner@x.example", "last@x.example"}));
}

TEST_F(Lookups, Moderation) {
    orve_test::write_file(path("list.txt"), "m1@x.example\n");
    ctx_->mm_mapped_return_address = vs("Sender@X.Example");
    for (int source : {0, 1}) {
        both("mod", "<file:" + path("list.txt") + ", [moderator_address] boss@x.example, [list_name] L, owner@x");
        ctx_->mm_arguments = mm_alias_arguments{};
        ctx_->mm_arguments.delivery_receipt = 8;
        ctx_->mm_arguments.list_name = vs("before");
        line_ = {};
        // Called directly because run() would clear the delivery_receipt value whose restoration
        // is checked below.
        outcome o = source == 0 ? hash("mod", 0, false, false) : database("mod", alias_database, 0, false, false);
        ASSERT_EQ(o.status, 1) << source;
        EXPECT_EQ(o.using_, mm_using_line) << "the message goes to the moderator";
        EXPECT_EQ(held_contexts(), 0) << "the list file is closed";
        // The 8 set before the lookup is restored and then exchanged for 32 + 2, so the result is
        // 34. The bit 256 of a list is absent, because this delivery no longer goes to the list.
        EXPECT_EQ(ctx_->mm_arguments.delivery_receipt, 8 - 8 + 32 + 2) << "restored, then receipts suppressed";
        EXPECT_EQ(o.read_receipt, -1);
        EXPECT_EQ(members(o), (V{"boss@x.example"}));

        // The moderator posting: the list gets it.
        both("mod", "<file:" + path("list.txt") + ", [moderator_address] SENDER@x.example");
        ctx_->mm_arguments = mm_alias_arguments{};
        line_ = {};
        o = source == 0 ? hash("mod") : database("mod");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.members, (V{"m1@x.example"}));
        // An expansion request never goes to the moderator.
        both("mod", "<file:" + path("list.txt") + ", [moderator_address] boss@x.example");
        o = run(source, "mod", 1);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.members, (V{"m1@x.example"}));
        os_misc_db_appexit();
    }
}

// A moderation check that fails (-3) sends a delivery to the moderator address, with the
// fields the list set put back; with no moderator address, during an expansion request and in
// the plain form it ends the lookup with -3. A sender on the moderator list distributes.
TEST_F(Lookups, ModeratorChecksDecideWhereTheListGoes) {
    // The sender is on mods.txt but not on others.txt, so the choice of file alone decides whether
    // the moderator check passes.
    orve_test::write_file(path("list.txt"), "m1@x.example\n");
    orve_test::write_file(path("mods.txt"), "SENDER@x.example\n");
    orve_test::write_file(path("others.txt"), "other@x.example\n");
    ctx_->mm_mapped_return_address = vs("sender@x.example");
    const std::string list = "<file:" + path("list.txt");
    for (int source : {0, 1}) {
        SCOPED_TRACE(source);
        // [priority] stands before the failing check, so it has already changed the arguments when
        // the lookup turns to the moderator. That makes it possible to see whether the change is
        // undone.
        both("mod", list + ", [and], [priority] urgent, [moderator_list] file:" + path("others.txt") +
                        ", [moderator_address] boss@x.example");
        ctx_->mm_arguments = mm_alias_arguments{};
        ctx_->mm_arguments.priority = vs("before");
        ctx_->mm_arguments.delivery_receipt = 16;
        line_ = {};
        outcome o = source == 0 ? hash("mod", 0, false, false) : database("mod", alias_database, 0, false, false);
        ASSERT_EQ(o.status, 1);
        EXPECT_EQ(o.using_, mm_using_line);
        EXPECT_EQ(str(ctx_->mm_arguments.priority), "before") << "the list's fields are put back";
        // The mask picks out the delay bit and the list bit: 16 was there before and must be back,
        // and 256 must not be left over.
        EXPECT_EQ(ctx_->mm_arguments.delivery_receipt & (16 | 256), 16) << "and its receipt values";
        EXPECT_EQ(members(o), (V{"boss@x.example"}));
        EXPECT_EQ(held_contexts(), 0);
        // The same check for an expansion request: -3.
        EXPECT_EQ(run(source, "mod", MM_EXPAND_REQUEST).status, MM_ALIAS_MODERATE);
        // No moderator address: -3.
        both("mod", list + ", [and], [moderator_list] file:" + path("others.txt"));
        EXPECT_EQ(run(source, "mod").status, MM_ALIAS_MODERATE);
        EXPECT_EQ(held_contexts(), 0);
        // Under "or" the failure is pending, and the lookup moderates at the end.
        both("mod", list + ", [or], [moderator_list] file:" + path("others.txt"));
        EXPECT_EQ(run(source, "mod").status, MM_ALIAS_MODERATE);
        // The sender is a moderator: the list gets it, whatever the moderator address says.
        both("mod", list + ", [and], [moderator_list] file:" + path("mods.txt") + ", [moderator_address] boss@x.example");
        // With the sender accepted, the moderator address is not used and the members come from
        // the list file.
        o = run(source, "mod");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.members, (V{"m1@x.example"}));
        // The plain form ends with -3.
        both("mod", "[and], [moderator_list] file:" + path("others.txt") + ", m1@x.example");
        EXPECT_EQ(run(source, "mod").status, MM_ALIAS_MODERATE);
        os_misc_db_appexit();
    }
}

TEST_F(Lookups, SequenceNumbers) {
    // The sign tells where the number belongs: positive for a prefix, negative for a suffix.
    // [sequence_strip] adds 10,000,000 to the amount, so number 42 as a suffix with stripping is
    // -10000042.
    struct {
        const char *items;
        int32_t expected;
    } cases[] = {
        {"[sequence_prefix] SEQ", 42},
        {"[sequence_suffix] SEQ", -42},
        {"[sequence_prefix] SEQ, [sequence_strip]", 10000042},
        {"[sequence_suffix] SEQ, [sequence_strip]", -10000042},
    };
    for (int source : {0, 1}) {
        for (const auto &c : cases) {
            // Written anew for every case, so that each one starts at 41 and takes 42, whatever
            // the case before it left in the file.
            orve_test::write_file(path("seq"), "          41");
            std::string items = c.items;
            // Puts the real path in place of the marker. Every row must contain "SEQ", since
            // replace() throws if find() comes back with npos.
            items.replace(items.find("SEQ"), 3, path("seq"));
            both("s", items + ", m@x.example");
            outcome o = run(source, "s");
            EXPECT_EQ(o.status, 1) << c.items;
            EXPECT_EQ(ctx_->mm_arguments.sequence_number, c.expected) << c.items << " " << source;
            os_misc_db_appexit();
        }
    }
    // An expansion request takes no number.
    orve_test::write_file(path("seq"), "          41");
    both("s", "[sequence_prefix] " + path("seq") + ", m@x.example");
    // A number is used up by a delivery only; a request that merely looks at the members leaves
    // the field at 0.
    EXPECT_EQ(run(0, "s", 1).status, 1);
    EXPECT_EQ(ctx_->mm_arguments.sequence_number, 0);
}

TEST_F(Lookups, KeywordFailuresEndTheLookup) {
    for (int source : {0, 1}) {
        both("r", "[reprocess], m@x.example");
        EXPECT_EQ(run(source, "r").status, -11) << source;
        both("n", "[nonexpandable], m@x.example");
        // -2 is an answer to expansion requests: the same alias still delivers, with status 1.
        EXPECT_EQ(run(source, "n", 1).status, -2) << source;
        EXPECT_EQ(run(source, "n", 0).status, 1) << source;
        // With the default off, an alias without either keyword refuses to be expanded, and
        // [expandable] overrides that for a single alias. The default is put back below because
        // the loop runs a second time.
        rec_->expandable_default = 0;
        both("x", "m@x.example");
        EXPECT_EQ(run(source, "x", 1).status, -2) << "not expandable by default";
        both("x", "[expandable], m@x.example");
        EXPECT_EQ(run(source, "x", 1).status, 1);
        rec_->expandable_default = 1;
        os_misc_db_appexit();
    }
}

// An expansion request made without a submission context: nothing is recorded that a context
// would own, and the members are there.
TEST_F(Lookups, ExpansionWithoutAContext) {
    orve_test::write_file(path("list.txt"), "m1@x.example\n");
    // The first alias uses the plain form with items that would record something in a context or
    // stop a delivery, the second the list form with a moderator. As expansion requests both have
    // to run through to their members.
    load_aliases("n: [tag] t, [capture] c@x, [nosolicit] *, [reprocess], [header_addition] " + path("list.txt") +
                 ", m@x.example\nl: <file:" + path("list.txt") + ", [moderator_address] boss@x, ^, r@x\n");
    for (const char *name : {"n", "l"}) {
        vstring a = vs(name), sub{}, private_name{};
        bool rfor = false, rfrom = false;
        outcome o;
        ctx_->mm_arguments = mm_alias_arguments{};
        // Calls the lookup itself in order to pass a null context. The arguments still need
        // storage, and those of the fixture's context serve for that; they are cleared for each
        // alias so that the null checks below refer to this lookup.
        o.status = mm_alias_lookup_hash(nullptr, &a, &a, &sub, &o.status_bits, &entry_, &last_, &o.index, &o.using_,
                                        &line_, &lineptr_, &o.read_receipt, 1, false, &private_name, &rfor, &rfrom,
                                        &o.holdit, &sieve_, &ctx_->mm_arguments);
        EXPECT_EQ(o.status, 1) << name;
        EXPECT_EQ(members(o), (V{std::string(name) == "n" ? "m@x.example" : "m1@x.example"})) << name;
        EXPECT_EQ(ctx_->mm_arguments.header_addition, nullptr);
        EXPECT_EQ(ctx_->mm_arguments.capture_stack, nullptr);
    }
    EXPECT_EQ(held_contexts(), 0);
}

// A database that does not exist is told apart from one that cannot be read: -10 lets a caller
// treat it as nothing found, while a broken one is an error with the same statuses as a list file
// that cannot be opened.
TEST_F(Lookups, DatabaseThatIsMissingOrBroken) {
    EXPECT_EQ(database("a").status, -10) << "no alias database at all";
    os_misc_db_appexit();
    // A file of 8192 letters exists under the right name but is no database, so opening it fails
    // rather than finding it absent.
    orve_test::write_file(path("aliasesdb.db"), std::string(8192, 'x'));
    EXPECT_EQ(database("a").status, -11) << "delivering: left to the reprocessing pass";
    EXPECT_EQ(database("a", alias_database, 1).status, -5);
    ctx_->mm_reprocessing = 1;
    EXPECT_EQ(database("a").status, -5);
}

// Compares the whole status word, not single bits: unlike the aliases of the system sources, this
// one must not have MM_ALIAS_PUBLIC set.
TEST_F(Lookups, PersonalDatabaseKeepsItsStatusWord) {
    make_db("personaldb", {{"me", "[header_expansion], x@y.example"}});
    outcome o = database("me", personal_alias_database, 0, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, (V{"x@y.example"}));
    EXPECT_EQ(o.status_bits, MM_ALIAS_SHOW_EXPANSION) << "the record's own word, then the keyword's bit";
}

TEST_F(Lookups, ScaleAndLoops) {
    // 10,000 members of one file-table alias, written over continuation lines.
    std::string text = "big: ";
    V expected;
    for (int i = 0; i < 10000; ++i) {
        const std::string m = "m" + std::to_string(i) + "@x.example";
        expected.push_back(m);
        // After every twentieth member the line goes on with a backslash, and the blanks that
        // start the next line must not become part of the member. The last member ends the line
        // without a comma.
        text += m + (i + 1 < 10000 ? (i % 20 == 19 ? ", \\\n    " : ", ") : "\n");
    }
    text += "self: self, other@x.example\n";
    load_aliases(text);
    outcome o = run(0, "big");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, expected);
    // The lookup returns the alias's own name as a plain member and does not look it up again.
    o = run(0, "self");
    EXPECT_EQ(o.members, (V{"self", "other@x.example"})) << "loops are the driver's business";

    // 10,000 members of one list file, and one 64 KiB line read in pieces.
    std::string lines, longline;
    // Three members go on each line. The last index, 9999, is divisible by 3, so the text ends
    // with a comma and a blank before the line end; that empty item must not count as a member.
    for (int i = 0; i < 10000; ++i) lines += expected[static_cast<size_t>(i)] + (i % 3 == 2 ? "\n" : ", ");
    lines += "\n";
    orve_test::write_file(path("many.txt"), lines);
    V wide;
    for (int i = 0; longline.size() < 65536; ++i) {
        // Lengths from short to long move the member boundaries about, so the ends of the pieces
        // fall at many different places inside members and separators.
        const std::string addr = std::string(static_cast<size_t>(i % 37), 'w') + "w" + std::to_string(i) + "@x.example";
        // Every fourth member has a display name with two blanks in it; it has to come back
        // character for character, even where a piece ends inside it.
        const std::string m = i % 4 == 3 ? "Name  " + std::to_string(i) + " <" + addr + ">" : addr;
        wide.push_back(m);
        // Blanks around the comma belong to the separator, not to the member, and the comma left
        // at the end of the line adds no empty member.
        longline += m + (i % 5 == 0 ? " ,  " : ",");
    }
    longline += "\n";
    orve_test::write_file(path("wide.txt"), longline);
    // Each opening of this file gives one address and then includes the file again, so the number
    // of addresses shows how many levels were opened: five.
    orve_test::write_file(path("self.txt"), "s@x.example\n<" + path("self.txt") + "\n");
    load_aliases("many: <file:" + path("many.txt") + "\nwide: <file:" + path("wide.txt") + "\nloop: <file:" +
                 path("self.txt") + "\n");
    o = run(0, "many");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, expected);
    o = run(0, "wide");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, wide);
    o = run(0, "loop");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, V(5, "s@x.example")) << "a file that includes itself stops at the include depth";
    EXPECT_EQ(held_contexts(), 0);
}

// A member cut by the end of a 1023-character piece right after blank items.
TEST_F(Lookups, PieceBoundaryAfterBlankItems) {
    std::string text;
    V expected;
    // One round adds 13 characters, so the loop ends after 77 members at length 1001. Commas and
    // blanks then fill the text up to 1020.
    while (text.size() < 1000) {
        text += "m@x.example, ";
        expected.push_back("m@x.example");
    }
    while (text.size() < 1020) text += text.size() % 2 == 0 ? "," : " ";
    // The member starts at offset 1020, so the first piece of 1023 characters ends after "abc" and
    // the next begins with "defgh". The two parts have to be joined again, although only empty
    // items stand in front of them.
    text += "abcdefgh@x.example, last@x.example\n";
    expected.push_back("abcdefgh@x.example");
    expected.push_back("last@x.example");
    orve_test::write_file(path("cut.txt"), text);
    load_aliases("cut: <file:" + path("cut.txt") + "\n");
    outcome o = run(0, "cut");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, expected);
}

} // namespace
