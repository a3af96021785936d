/* The keyword items of alias values: the table and its lookup, the item splitter, the setting
 * keywords, the files they open, what they do during expansion requests and the trace. */
#include "alias_fixture.h"

#include "syntax/header_labels.h"
#include "syntax/header_options.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace alias_test;

// The caller's side of one alias value: the out-parameters that mm_alias_keyword changes.
struct item_state {
    // The initial values are those the setting keywords start from: a public alias, no suppression
    // and no hold. GoogleTest builds a new fixture object for each test, so every test starts from
    // them, but within one test changes made by one item are still there for the next.
    bool receivedfor = false, receivedfrom = false, sequence_prefix = true, sequence_strip = false,
         originator_reply = true;
    vstring sequence_file_name{}, private_name{}, moderator_address{};
    int32_t status_bits = MM_ALIAS_PUBLIC, suppress_delivery = 0, suppress_read = 0, holdit = 0;
    mm_sieve *sieve = nullptr;
};

// Applies alias items one at a time, the way a lookup does for the items in front of the members.
// Both the local state and the arguments in the context accumulate over the calls of a test, so
// the order of the calls is part of what is checked.
class Keywords : public AliasTest {
  protected:
    // Splits and applies one item; the status.
    int32_t apply(const std::string &item, int32_t expanding = 0, bool private_list = false) {
        // The name is a field of fixed length padded with blanks, not a C string; it must not be
        // passed to functions that look for a terminator.
        char name[MM_ALIAS_KEYWORD_NAME];
        vstring arg{};
        EXPECT_TRUE(mm_alias_split_item(item.data(), static_cast<int32_t>(item.size()), name, &arg)) << item;
        vstring x = vs("list@local.example");
        // The status is handed back unchanged. In these tests 1 means the item is done with, 0
        // that it failed, 3 is the answer to [expandable], and a negative value is a reason for
        // the lookup to stop, such as -2 for an alias that may not be expanded.
        return mm_alias_keyword(ctx_, name, &arg, expanding, &s.receivedfor, &s.receivedfrom, &s.sequence_file_name,
                                &s.sequence_prefix, &s.sequence_strip, &s.status_bits, &s.originator_reply,
                                &s.suppress_delivery, &s.suppress_read, &s.private_name, &s.moderator_address,
                                &s.holdit, &s.sieve, private_list, &x, &args());
    }
    mm_alias_arguments &args() { return ctx_->mm_arguments; }
    item_state s;
};

TEST_F(Keywords, TableLookupFindsEveryRowAndNothingElse) {
    // Walking the table itself covers a row added later without a change here.
    for (const mm_alias_keyword_row &r : mm_alias_keywords) EXPECT_EQ(mm_alias_keyword_code(r.name), r.code) << r.name;
    // These two checks go by position: a row inserted before index 47 moves optin and optin1, and
    // the indexes must move with them.
    EXPECT_EQ(mm_alias_keyword_code(mm_alias_keywords[47].name), 80) << "optin";
    EXPECT_EQ(mm_alias_keyword_code(mm_alias_keywords[48].name), 80) << "optin1 shares the code of optin";
    // Near misses, each padded with blanks to the full field: a name without its underscore, a
    // single letter, a name of no row, an optin number the table does not have, and an empty name.
    // Code 0 stands for "not found".
    const char *unknown[] = {"authlist                        ", "a                               ",
                             "zzz                             ", "optin5                          ",
                             "                                "};
    for (const char *u : unknown) EXPECT_EQ(mm_alias_keyword_code(u), 0) << u;
    // Only 31 characters count: a 32nd differs nowhere.
    char name[MM_ALIAS_KEYWORD_NAME + 1] = "username_moderator_list         ";
    // Index 31 is the last character of the padded field, a blank until now; the array is one
    // longer than the field only to hold the literal's terminator.
    name[31] = 'x';
    EXPECT_EQ(mm_alias_keyword_code(name), 53);
}

// The cases fix the splitting rules. Blanks and tabs inside the brackets vanish and letters become
// lower case; blanks before the argument go, those after it stay, so "   a b " gives "a b ". A
// one-letter name, a missing closing bracket or text before the opening one makes the item no
// keyword. A name too long for the field is cut, not refused.
TEST_F(Keywords, SplitterAndDispatchTrace) {
    struct {
        const char *item;
        bool keyword;
        const char *name, *argument;
    } cases[] = {
        {"[ Auth_List ] x", true, "auth_list", "x"},
        {"[Con Ver\tSion_Tag]   a b ", true, "conversion_tag", "a b "},
        {"[authlist]", true, "authlist", ""},
        {"[x]", false, "", ""},
        {"[abc", false, "", ""},
        {"x[abc]", false, "", ""},
        {"[aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]y", true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "y"},
    };
    for (const auto &c : cases) {
        char name[MM_ALIAS_KEYWORD_NAME];
        vstring arg{};
        const bool k = mm_alias_split_item(c.item, static_cast<int32_t>(std::strlen(c.item)), name, &arg);
        EXPECT_EQ(k, c.keyword) << c.item;
        // Name and argument are looked at only after a successful split; for an item that is no
        // keyword the test demands nothing of them.
        if (!k) continue;
        std::string n(name, MM_ALIAS_KEYWORD_NAME);
        // Cuts the padding off. For a field of blanks alone the search gives npos, and npos + 1
        // wraps to 0, so the whole string is erased.
        n.erase(n.find_last_not_of(' ') + 1);
        EXPECT_EQ(n, c.name) << c.item;
        EXPECT_EQ(str(arg), c.argument) << c.item;
    }
    ctx_->mm_context_debug = 2;
    start_trace(2);
    // A full expansion runs the checks without checking anything.
    EXPECT_EQ(apply("[ Auth_List ] x", MM_EXPAND_FULL), 1);
    // The name lacks its underscore and is in no row. That is only traced: the status stays 1, so
    // a misspelt keyword does not stop the alias from working.
    EXPECT_EQ(apply("[authlist] y"), 1);
    EXPECT_EQ(apply("[password] s3cret", MM_EXPAND_FULL), 1);
    const std::string t = stop_trace();
    EXPECT_NE(t.find("Alias keyword processing: Argument \"x\", Keyword auth_list"), std::string::npos) << t;
    EXPECT_NE(t.find("  Keyword dispatch: 1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Unknown keyword ignored.\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Keyword dispatch: 73\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << "a password never reaches the trace: " << t;
}

TEST_F(Keywords, SettingsInOrder) {
    // Repeated tags are joined with a comma, and blanks on both sides of the argument are dropped:
    // "a" and then "  b  " give "a,b".
    EXPECT_EQ(apply("[conversion_tag] a"), 1);
    EXPECT_EQ(apply("[conversion_tag]   b  "), 1);
    EXPECT_EQ(str(args().conversion_tag), "a,b");

    // A vertical bar separates lines in the text and is stored as the character \001, and one more
    // \001 closes the value: "x|y" becomes x, \001, y, \001. The blanks in front of "p" are taken
    // off by the splitter already, so the trailing one shows that the keyword itself trims
    // nothing.
    EXPECT_EQ(apply("[prefix_text] x|y"), 1);
    EXPECT_EQ(apply("[suffix_text]  p  q "), 1);
    EXPECT_EQ(std::string(args().prefix_text.body, static_cast<size_t>(args().prefix_text.length)),
              std::string("x\001y\001"));
    EXPECT_EQ(std::string(args().suffix_text.body, static_cast<size_t>(args().suffix_text.length)),
              std::string("p  q \001")) << "the texts are taken unchanged";

    s.status_bits = MM_ALIAS_PUBLIC;
    EXPECT_EQ(apply("[private] owner"), 1);
    EXPECT_EQ(apply("[public]"), 1);
    EXPECT_EQ(s.status_bits & MM_ALIAS_PUBLIC, 0) << "public after private leaves the alias private";
    EXPECT_NE(s.status_bits & MM_ALIAS_SHOW_EXPANSION, 0);
    EXPECT_EQ(str(s.private_name), "owner");
    EXPECT_EQ(apply("[header_alias]"), 1);
    EXPECT_EQ(s.status_bits & MM_ALIAS_SHOW_EXPANSION, 0);

    // Both fields are checked after the pair of items: the -1 asked for by [keep_delivery]
    // survives the new envelope sender, while the read receipts, for which nothing was asked, end
    // up at 1.
    EXPECT_EQ(apply("[keep_delivery]"), 1);
    EXPECT_EQ(apply("[envelope_from]  owner@x.example "), 1);
    EXPECT_EQ(s.suppress_delivery, -1);
    EXPECT_EQ(s.suppress_read, 1);
    EXPECT_EQ(str(args().envelope_from), "owner@x.example");
    EXPECT_EQ(args().new_envelope_from, 1);

    // Bit 16 of delivery_receipt carries the request for delay notifications; the second keyword
    // takes back what the first one set.
    EXPECT_EQ(apply("[delay_notifications]"), 1);
    EXPECT_NE(args().delivery_receipt & 16, 0);
    EXPECT_EQ(apply("[nodelay_notifications]"), 1);
    EXPECT_EQ(args().delivery_receipt & 16, 0);

    EXPECT_EQ(apply("[noreceivedfor]"), 1);
    EXPECT_EQ(apply("[receivedfrom]"), 1);
    EXPECT_FALSE(s.receivedfor);
    EXPECT_TRUE(s.receivedfrom);
    EXPECT_EQ(apply("[moderator_address]"), 1);
    EXPECT_EQ(s.moderator_address.length, 0) << "an empty moderator address is no address";
    EXPECT_EQ(apply("[single]"), 1);
    EXPECT_EQ(s.holdit, MM_HOLDIT_SINGLE);
    EXPECT_EQ(apply("[to] all@x"), 1);
    EXPECT_EQ(str(args().header_to), "all@x");
    // Unlike the envelope sender above, the error text keeps its trailing blanks.
    EXPECT_EQ(apply("[error_text]  Go away  "), 1);
    EXPECT_EQ(str(args().error_text), "Go away  ");

    // [expandable] answers with a status of its own, 3, so that the caller can tell it from an
    // ordinary setting. [nonexpandable] refuses with -2 only while expanding; for a delivery it is
    // a setting without effect on the status.
    EXPECT_EQ(apply("[expandable]"), 3);
    EXPECT_EQ(apply("[nonexpandable]", 1), -2);
    EXPECT_EQ(apply("[nonexpandable]", 0), 1);
}

// Status -11 puts the message off to the reprocessing pass. During that pass the same item must
// answer 1, or the message would be put off again without end; an expansion request has nothing to
// put off and also gets 1.
TEST_F(Keywords, ReprocessAndOptins) {
    EXPECT_EQ(apply("[reprocess]"), -11);
    EXPECT_EQ(s.holdit, MM_HOLDIT_REPROCESS);
    ctx_->mm_reprocessing = 1;
    EXPECT_EQ(apply("[reprocess]"), 1);
    ctx_->mm_reprocessing = 0;
    EXPECT_EQ(apply("[reprocess]", 1), 1);

    // The null opt-in is compared without regard to case, so "NONE" adds nothing. [optin] and
    // [optin1] both write to slot 0, which gives "a,b", and [optin2] writes to slot 1. A slot that
    // no item touched has length -1, which tells it from an empty value.
    rec_->spamfilter_null_optin[0] = vs("none");
    EXPECT_EQ(apply("[optin] a"), 1);
    EXPECT_EQ(apply("[optin1] b"), 1);
    EXPECT_EQ(apply("[optin1] NONE"), 1);
    EXPECT_EQ(apply("[optin2] c"), 1);
    EXPECT_EQ(str(args().optin[0]), "a,b");
    EXPECT_EQ(str(args().optin[1]), "c");
    EXPECT_EQ(args().optin[2].length, -1);
    // With carry-over bit 8 each opt-in starts again from the saved length.
    rec_->optin_user_carryover = 8;
    // A saved length of 1 keeps only the "a" of "a,b"; the new value is then appended as usual,
    // giving "a,z".
    args().optin_save[0] = 1;
    EXPECT_EQ(apply("[optin] z"), 1);
    EXPECT_EQ(str(args().optin[0]), "a,z");

    EXPECT_EQ(apply("[tag]"), 1);
    EXPECT_EQ(args().header_addition, nullptr) << "an empty tag makes no record";
    // The first tag with text creates the header addition record, and the second is added to the
    // same record behind a blank.
    EXPECT_EQ(apply("[tag] one"), 1);
    EXPECT_EQ(apply("[tag] two"), 1);
    ASSERT_NE(args().header_addition, nullptr);
    EXPECT_EQ(str(args().header_addition->addtag), "one two");
}

// The pattern "COMM*" matches the solicitation value "commercial" by its wildcard and without
// regard to case. The item then fails with -28 and leaves a text for the reply; a pattern that
// does not match lets the lookup go on.
TEST_F(Keywords, NosolicitAndCapture) {
    ctx_->mm_solicit = vs("commercial");
    EXPECT_EQ(apply("[nosolicit] COMM*"), -28);
    EXPECT_TRUE(ctx_->mm_nosolicit);
    EXPECT_NE(str(args().error_text).find("SOLICIT="), std::string::npos) << str(args().error_text);
    EXPECT_EQ(apply("[nosolicit] other"), 1);

    // Captures form a linked stack with the newest on top, so c2 leads to c1 through prev. The
    // third item still answers 1, since ignoring it is no failure.
    EXPECT_EQ(apply("[capture] c1@x"), 1);
    EXPECT_EQ(apply("[capture] c2@x"), 1);
    EXPECT_EQ(apply("[capture] c3@x", 0, true), 1);
    auto *top = static_cast<vstringl *>(args().capture_stack);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(str(top->val), "c2@x");
    ASSERT_NE(top->prev, nullptr);
    EXPECT_EQ(str(top->prev->val), "c1@x");
    EXPECT_EQ(top->prev->prev, nullptr) << "a personal list's capture is ignored";
}

// Counts the calls of the filter routine below. It outlives a single test, so a test that uses it
// sets it to 0 first.
int filter_calls = 0;
// Stands in for the filter layer: it checks the arguments it is handed and returns -9, a value
// that the test can recognise when the keyword passes it on.
int32_t counting_filter(mm_context *, const vstring *url, const vstring *address, const vstring *owner, mm_sieve **,
                        bool channel_level, mm_channel *, vstring *, mm_alias_arguments *a) {
    ++filter_calls;
    EXPECT_EQ(str(*url), "file:/f");
    EXPECT_EQ(str(*address), "list@local.example");
    EXPECT_EQ(owner, nullptr);
    EXPECT_FALSE(channel_level) << "a personal list's filter";
    EXPECT_NE(a, nullptr);
    return -9;
}

// The files exist and the filter routine is installed, so empty results can only come from the
// request being an expansion, not from something missing. Both nonzero values of expanding are
// tried.
TEST_F(Keywords, ExpansionRequestsOpenNothing) {
    orve_test::write_file(path("add.txt"), "X-Added: yes\n\n");
    orve_test::write_file(path("trim.opt"), "Received:MAXLINES=1\n");
    orve_test::write_file(path("seq"), "");
    mm_set_alias_filter_routine(counting_filter);
    filter_calls = 0;
    for (int32_t expanding : {1, 2}) {
        EXPECT_EQ(apply("[header_addition] " + path("add.txt"), expanding), 1);
        EXPECT_EQ(apply("[header_trim] " + path("trim.opt"), expanding), 1);
        EXPECT_EQ(apply("[filter] file:/f", expanding, true), 1);
        EXPECT_EQ(apply("[sequence_prefix] " + path("seq"), expanding), 1);
        EXPECT_EQ(apply("[sequence_strip]", expanding), 1);
    }
    EXPECT_EQ(args().header_addition, nullptr);
    EXPECT_EQ(args().header_trim, nullptr);
    EXPECT_EQ(filter_calls, 0);
    EXPECT_EQ(s.sequence_file_name.length, 0);
    EXPECT_FALSE(s.sequence_strip);
    // While delivering the filter keyword passes the filter layer's status on.
    EXPECT_EQ(apply("[filter] file:/f", 0, true), -9);
    EXPECT_EQ(filter_calls, 1);
    // Uninstalling the routine serves the last check and also keeps it from being called in later
    // tests of the same process.
    mm_set_alias_filter_routine(nullptr);
    EXPECT_EQ(apply("[filter] file:/f", 0, true), 1) << "without the filter layer nothing is attached";
}

TEST_F(Keywords, HeaderAdditionAndTrimmingFiles) {
    // A file that does not exist is passed over with status 1, and no record is made; an
    // unreadable file, tested further down, gives 0 instead.
    EXPECT_EQ(apply("[header_addition] " + path("missing.txt")), 1);
    EXPECT_EQ(args().header_addition, nullptr);
    EXPECT_EQ(apply("[header_trim] " + path("missing.opt")), 1);
    EXPECT_EQ(args().header_trim, nullptr);

    orve_test::write_file(path("add1.txt"), "X-First: 1\n\n");
    orve_test::write_file(path("add2.txt"), "X-Second: 2\n\n");
    EXPECT_EQ(apply("[tag] t"), 1);
    EXPECT_EQ(apply("[header_addition] " + path("add1.txt")), 1);
    EXPECT_EQ(apply("[header_addition] " + path("add2.txt")), 1);
    // The tag made the record before the files were read. Reading them has to keep it, although
    // the header lines are put together anew for each file.
    mm_header_addition_record *h = args().header_addition;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(str(h->addtag), "t");
    // The lines just read come first, the earlier record's lines behind them.
    std::vector<std::string> lines;
    // Follows the chain that links the lines of all header labels in their order of output, so the
    // order across different labels is visible.
    for (he_line_buffer *l = h->header[he_weave_first]; l != nullptr; l = l->lwnex)
            lines.emplace_back(l->ltext.body, static_cast<size_t>(l->ltext.length));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("X-Second"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("X-First"), std::string::npos) << lines[1];
    EXPECT_EQ(ctx_->mm_option_file, nullptr);

    orve_test::write_file(path("trim.opt"), "Received:MAXLINES=1\n");
    EXPECT_EQ(apply("[header_trim] " + path("trim.opt")), 1);
    ASSERT_NE(args().header_trim, nullptr);
    ASSERT_NE(args().header_trim->trim, nullptr);
    // The context also remembers the latest trimming record, and it is the same object, not a
    // copy.
    EXPECT_EQ(ctx_->mm_last_header_trim, args().header_trim);
}

// Mode 0000 does not keep root from reading, so the item is applied under another user. That
// happens in a child process because giving up root cannot be undone. The group is changed first,
// since after setuid the process may no longer do so. Exit code 0 means that the item failed as
// expected, 1 that it was accepted, and 99 that the user could not be changed.
TEST_F(Keywords, UnreadableHeaderFileFailsTheItem) {
    orve_test::write_file(path("secret.txt"), "X-Secret: 1\n\n");
    ASSERT_EQ(chmod(path("secret.txt").c_str(), 0000), 0);
    const std::string item = "[header_addition] " + path("secret.txt");
    const int code = orve_test::run_in_child([&] {
        if (geteuid() == 0) {
            struct passwd *pw = getpwnam("nobody");
            if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) return 99;
        }
        return apply(item) == 0 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// A personal list may pull in only its user's files and files everyone may read.
TEST_F(Keywords, PersonalListFilesFollowTheOwnerRule) {
    // The list belongs to "nobody" while the files are created by the user running the test, which
    // makes them another user's files; when both are the same user the rule cannot be shown, hence
    // the skip.
    ctx_->mm_username = vs("nobody");
    struct passwd *pw = getpwnam("nobody");
    if (pw != nullptr && pw->pw_uid == geteuid()) GTEST_SKIP() << "the test runs as nobody";
    orve_test::write_file(path("own.txt"), "X-Own: 1\n\n");
    ASSERT_EQ(chmod(path("own.txt").c_str(), 0600), 0);
    EXPECT_EQ(apply("[header_addition] " + path("own.txt"), 0, true), 0) << "another user's 0600 file";
    EXPECT_EQ(args().header_addition, nullptr);
    EXPECT_EQ(apply("[header_trim] " + path("own.txt"), 0, true), 0);
    EXPECT_EQ(apply("[header_addition] " + path("own.txt"), 0, false), 1) << "system aliases may";
    ASSERT_EQ(chmod(path("own.txt").c_str(), 0644), 0);
    // Without this reset the record left by the system alias would satisfy the last check even if
    // the personal list had added nothing.
    args().header_addition = nullptr;
    EXPECT_EQ(apply("[header_addition] " + path("own.txt"), 0, true), 1);
    EXPECT_NE(args().header_addition, nullptr);
}

} // namespace
