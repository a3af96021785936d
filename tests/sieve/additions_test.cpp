// Flags kept in variables (addflag, setflag, removeflag, hasflag), header additions and tags,
// and the spam and virus levels with their tests.
#include "action_fixture.h"

#include "config/master.h"
#include "submit/recipient.h"

namespace {

using orve_test::ActionTest;
using orve_test::case_log;

// Scripts here report through debug, whose calls land in the log that case_log() returns, so most
// checks compare a single string: the last debug text, "none", or "error: " with the reason. Where
// the returned number matters, result_of evaluates the script itself.
class AdditionTest : public ActionTest {
  protected:
    void SetUp() override {
        ActionTest::SetUp();
        orve_test::use_case("debug", orve_test::debug_case);
    }
    // The text of the last debug call, or the error.
    std::string shown(const std::string &script) {
        // Without this a script that calls no debug would return the text left by the script
        // before it.
        case_log().clear();
        if (!run(script)) return "error: " + reason();
        // Six characters are cut from the front of the log entry, the action name and its blank.
        // substr throws on an entry shorter than that.
        return case_log().empty() ? "none" : case_log().back().substr(6);
    }
    // The require line lists relational, so the :value and :count cases fail in hasflag's own tag
    // check. It leaves out regex on purpose of one case, which expects the complaint about the
    // require clause.
    std::string flags(const std::string &body) {
        return shown("require [\"imap4flags\", \"variables\", \"fileinto\", \"relational\"];\n" + body);
    }
    // The number a script's last statement leaves; -999 when it fails or leaves none.
    int32_t result_of(const std::string &script) {
        if (!compile(script)) return -999;
        // The same context serves script after script, so it is wiped before each evaluation. The
        // levels on the submission record survive this, which SpamAdjustments relies on when one
        // adjustment builds on another.
        mm_wipe_eval_context(quick_);
        sy_value result{};
        const bool ok = mm_eval_quick(quick_, exp_, &result, &reason_);
        // The number is copied out before the value is disposed of, and the type is checked first
        // because u holds a number just for sy_numbop. Disposal runs on failure as well.
        const int32_t n = ok && result.tvalue == sy_numbop ? result.u.nvalue : -999;
        sy_dispose_value(&result);
        return n;
    }
    // The non-empty lines of a header-addition record, in order.
    static std::vector<std::string> lines(const mm_header_addition_record *h) {
        std::vector<std::string> out;
        if (h == nullptr) return out;
        // The walk starts from one list head and follows lwnex, which gives the lines in the order
        // they were added. A test about a particular field looks at that field's own slot, such as
        // header[he_bcc].
        for (const he_line_buffer *l = h->header[he_weave_first]; l != nullptr; l = l->lwnex)
            if (orve::cs_len(&l->ltext) > 0) out.push_back(orve_test::str(l->ltext));
        return out;
    }
};

TEST_F(AdditionTest, FlagVariables) {
    struct flag_case {
        const char *script;
        const char *expected;
    };
    // As a condition, addflag is true when the flag was already there: adding "Work" to "Junk"
    // shows 0 and the longer list, while "work" matches the "Work" in "Junk Work" regardless of
    // case, shows 1 and leaves the text alone. In the raw literals both backslashes of \\Seen
    // reach the script, whose string then holds \Seen, and the stored flag is plain Seen. A name
    // argument such as "a b" names two variables.
    const flag_case cases[] = {
        {R"(set "v" "Junk"; if addflag "v" "Work" { debug "1 ${v}"; } else { debug "0 ${v}"; })", "0 Junk Work"},
        {R"(set "v" "Junk Work"; if addflag "v" "work" { debug "1 ${v}"; } else { debug "0 ${v}"; })", "1 Junk Work"},
        {R"(set "v" "Junk Work"; removeflag "v" "Junk"; debug "${v}";)", "Work"},
        {R"(set "v" "Junk Work"; setflag "v" ["\\Seen", "Big"]; debug "${v}";)", "Seen Big"},
        {R"(setflag "a" "x"; setflag "b" "Seen"; if hasflag ["a", "b"] "seen" { debug "T"; })", "T"},
        {R"(setflag "a" "x"; if hasflag "a b" "x" { debug "T"; })", "T"},
        {R"(if hasflag "nothere" "x" { debug "T"; } else { debug "F ${nothere}."; })", "F ."},
        // RFC 5232 section 3 and 4, in the dialect's form.
        {R"(addflag "MyFlags" "Big"; debug "${MyFlags}";)", "Big"},
        {R"(set "MyFlags" "Big $MDNRequired Work"; removeflag "MyFlags" "$MDNRequired"; debug "${MyFlags}";)",
         "Big Work"},
        {R"(set "MyVar" "NonJunk Junk gotIt"; if hasflag :is "MyVar" "junk" { debug "T"; })", "T"},
        {R"(set "MyVar" "NonJunk Junk gotIt"; if hasflag :contains "MyVar" "nk" { debug "T"; })", "T"},
        {R"(set "MyVar" "NonJunk Junk gotIt"; if hasflag :matches "MyVar" "go*" { debug "T"; })", "T"},
        {R"(set "MyVar" "NonJunk Junk gotIt"; if hasflag :is "MyVar" "unk" { debug "T"; } else { debug "F"; })", "F"},
        {R"(set "MyVar" "a b"; if hasflag :count "ge" "MyVar" "2" { debug "T"; })", "error: Unknown tag count given to hasflag"},
        {R"(addflag :is "v";)", "error: :is given to addflag action"},
        {R"(removeflag :contains "v";)", "error: :contains given to removeflag action"},
        {R"(addflag "1v" "x";)", "error: Variable argument to addflag must be alphanumeric"},
        {R"(setflag "_v" "x";)", "error: Variable argument to setflag must be alphanumeric"},
        {R"(addflag " " "x";)", "error: Empty variable argument given to addflag"},
        {R"(addflag ["a", "b"] "x";)", "error: Variable argument to addflag must be string"},
        {R"(addflag 5 "x";)", "error: Variable argument to addflag must be a string"},
        {R"(addflag "v" 5;)", "error: Flags argument to addflag must be string or list"},
        {R"(hasflag "a" "b" "c";)", "error: Too many arguments given to hasflag"},
        {R"(hasflag :is :contains "a" "b";)", "error: Multiple match arguments given to hasflag test"},
        {R"(hasflag :value "ge" :is "a" "b";)", "error: Multiple match arguments given to hasflag test"},
        {R"(hasflag :is :value "ge" "a" "b";)", "error: Multiple match arguments given to hasflag"},
        {R"(hasflag :value "gte" "a" "b";)", "error: Unknown relation value gte given to hasflag"},
        {R"(hasflag :regex "a" "b";)", "error: Regex not listed in require clause prior to use"},
        {R"(hasflag :is "a";)", "error: Too few arguments given to hasflag"},
        {R"(hasflag :deep "a" "b";)", "error: Unknown tag deep given to hasflag"},
    };
    for (const flag_case &c : cases) EXPECT_EQ(flags(c.script), c.expected) << c.script;

    // RFC 5232 section 3: the flags go with the folder.
    ASSERT_EQ(flags(R"(addflag "MyFlags" "Big"; fileinto :flags "${MyFlags}" "Big messages";)"), "none");
    // The folder is the entry that fileintolist points at, and its flags sit in the entry before
    // it. Both pointers are asserted because the next line reads through them.
    ASSERT_NE(rec().fileintolist, nullptr);
    EXPECT_EQ(orve_test::str(rec().fileintolist->val), "Big messages");
    ASSERT_NE(rec().fileintolist->prev, nullptr);
    EXPECT_EQ(orve_test::str(rec().fileintolist->prev->val), "Big");
}

TEST_F(AdditionTest, FlagFunctionsNeedVariables) {
    // The context is rebuilt with option 0 in place of MM_QUICK_VARIABLES. The scripts still
    // require "variables", so the error must come from the context and not from the require
    // clause.
    mm_dispose_eval_context(&quick_);
    quick_ = mm_init_eval_context(0, MM_QUICK_UNDEFINED_MODE, nullptr, ctx_);
    for (const char *f : {"addflag", "setflag", "removeflag", "hasflag"})
        EXPECT_EQ(flags(std::string(f) + " \"v\" \"x\";"),
                  std::string("error: Sieve variables have been disabled; ") + f + " not possible");
}

TEST_F(AdditionTest, HeaderLinesAndTags) {
    // "X-Long: " is 8 characters, so with 292 letters the line has 300, of which the record keeps
    // the first 255.
    const std::string x300 = "X-Long: " + std::string(292, 'a');
    ASSERT_EQ(shown("require \"addheader\"; addheader \"" + x300 + "\";"), "none");
    ASSERT_NE(rec().addheaderlist, nullptr);
    EXPECT_EQ(lines(rec().addheaderlist), std::vector<std::string>{x300.substr(0, 255)});
    EXPECT_EQ(rec().addheadercount, 1);

    // A line break inside one argument never starts a second field.
    ASSERT_EQ(shown("require \"addheader\"; addheader \"X-A: a\r\nBcc: e@x\";"), "none");
    // CR and LF each turn into a blank, hence the two blanks before Bcc.
    EXPECT_EQ(lines(rec().addheaderlist), std::vector<std::string>{"X-A: a  Bcc: e@x"});
    // The text alone would not show a line filed under the wrong field, so the Bcc slot is checked
    // too.
    EXPECT_EQ(rec().addheaderlist->header[he_bcc], nullptr);
    // Here the break arrives through a variable, so the replacement has to act on the text after
    // substitution. A lone LF leaves one blank.
    ASSERT_TRUE(run("require [\"addheader\", \"variables\"]; set \"v\" \"a\nBcc: e@x\"; addheader \"X-A: ${v}\";"))
        << reason();
    EXPECT_EQ(lines(rec().addheaderlist), std::vector<std::string>{"X-A: a Bcc: e@x"});

    ASSERT_EQ(shown(R"(require ["addheader", "addtag"]; addheader "X-One: 1" "X-Two: 2"; addtag "A"; addtag "B";)"),
              "none");
    // One addheader with two strings gives two lines. The tags are joined by a blank into a text
    // of their own on the same record and do not show up among the lines.
    EXPECT_EQ(lines(rec().addheaderlist), (std::vector<std::string>{"X-One: 1", "X-Two: 2"}));
    EXPECT_EQ(orve_test::str(rec().addheaderlist->addtag), "A B");

    // 8-bit texts become encoded words.
    ASSERT_EQ(shown("require \"addheader\"; addheader \"X-Name: caf\xc3\xa9\";"), "none");
    const std::vector<std::string> encoded = lines(rec().addheaderlist);
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_NE(encoded[0].find("=?UTF-8?"), std::string::npos) << encoded[0];
    // The loop variable is unsigned because, where plain char is signed, a byte such as 0xC3 would
    // be negative and pass the comparison.
    for (unsigned char c : encoded[0]) EXPECT_LT(c, 128) << encoded[0];

    EXPECT_EQ(shown(R"(require "addheader"; addheader 5;)"), "error: Argument to addheader must be a string");
    EXPECT_EQ(shown(R"(require "addtag"; addtag ["a", "b"];)"), "error: Argument to addtag must be a string");
}

// An action points at the current addition record instead of copying it. Once keep has marked the
// record, the next addheader must work on a copy, or the kept message would gain X-Two as well.
TEST_F(AdditionTest, AnActionKeepsTheRecordItMarked) {
    start_trace(0);
    ctx_->mm_context_debug = 3;
    ASSERT_EQ(shown(R"(require "addheader"; addheader "X-One: 1"; keep; addheader "X-Two: 2"; discard;)"), "none");
    // The debug level goes back to 0 before the trace is read, so the later scripts of this test
    // run without it.
    ctx_->mm_context_debug = 0;
    const std::string t = stop_trace();
    EXPECT_NE(t.find("  Creating new header addition record"), std::string::npos) << t;
    EXPECT_NE(t.find("  Copying header addition record"), std::string::npos) << t;
    EXPECT_EQ(lines(rec().addheaderkeep), std::vector<std::string>{"X-One: 1"});
    EXPECT_EQ(lines(rec().addheaderdiscard), (std::vector<std::string>{"X-One: 1", "X-Two: 2"}));
    // Nothing was added after discard, so its mark is the current record itself and the pointers
    // are equal.
    EXPECT_EQ(rec().addheaderdiscard, rec().addheaderlist);
    EXPECT_TRUE(rec().addheaderrecreate);
    // A fileinto records the additions current when it ran.
    ASSERT_EQ(shown(R"(require ["addheader", "fileinto"]; addheader "X-F: f"; fileinto "box";)"), "none");
    // The entry's index is a pointer to the addition record, compared here by address.
    EXPECT_EQ(rec().fileintolist->index, rec().addheaderlist);
    // System filters record no marks.
    rec().system = true;
    ASSERT_EQ(shown(R"(require "addheader"; addheader "X-S: s"; keep;)"), "none");
    EXPECT_EQ(rec().addheaderkeep, nullptr);
    EXPECT_FALSE(rec().addheaderrecreate);
}

TEST_F(AdditionTest, AtMostMaxAddheadersLines) {
    // Each addition is an action of its own with one line, so n is both the number of calls and
    // the number of lines.
    auto adds = [](int n) {
        std::string s = "require \"addheader\";";
        for (int i = 0; i < n; ++i) s += " addheader \"X-N: " + std::to_string(i) + "\";";
        return s;
    };
    EXPECT_EQ(shown(adds(10)), "none");
    EXPECT_EQ(shown(adds(11)), "error: Too many addheaders specified");
    // The script that fails at its eleventh addition still leaves the ten lines it had added
    // before.
    EXPECT_EQ(lines(rec().addheaderlist).size(), 10u);
    // With a limit of 0 even the first addition is refused. The limit stays 0 for the addtag
    // script below, which must still pass.
    rec_->max_addheaderops = 0;
    EXPECT_EQ(shown(adds(1)), "error: Too many addheaders specified");
    // Tags are not counted.
    EXPECT_EQ(shown(R"(require "addtag"; addtag "t";)"), "none");
}

TEST_F(AdditionTest, AdditionsNeedASubmission) {
    mm_dispose_eval_context(&quick_);
    // The last argument, the submission, is null while variables stay enabled, so the missing
    // submission is the one thing that can fail these scripts.
    quick_ = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, nullptr);
    EXPECT_EQ(shown(R"(require "addheader"; addheader "X-A: a";)"), "error: Addheader invalid without message context");
    EXPECT_EQ(shown(R"(require "addtag"; addtag "a";)"), "error: Addtag invalid without message context");
}

TEST_F(AdditionTest, LaterFiltersSeeTheAdditions) {
    ASSERT_EQ(shown(R"(require "addheader"; addheader "X-Added: by the first filter";)"), "none");
    // The second filter finds the first one's additions through a chain: its econtext points to an
    // address, the address to this node, and the node to the first filter's econtext. Both locals
    // must outlive the second context.
    mm_sieve node{quick_->econtext, nullptr, nullptr};
    mm_address related{};
    related.sieve = &node;
    mm_eval_context *second = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, ctx_);
    second->econtext->relatedaddress = &related;
    // shown() works on quick_, so the second context takes its place for one script. The check
    // after it is an EXPECT, which lets the swap back run even on a mismatch, and the fixture gets
    // its own context again.
    std::swap(second, quick_);
    EXPECT_EQ(shown(R"(if header :contains "x-added" "first" { debug "T"; } else { debug "F"; })"), "T");
    std::swap(second, quick_);
    mm_dispose_eval_context(&second);
}

// ---- spam and virus levels ----

TEST_F(AdditionTest, SpamAdjustments) {
    const std::string caps = "require [\"spamtest\", \"variables\", \"relational\", \"comparator-i;ascii-numeric\"];\n";
    auto level = [&](const std::string &body) { return shown(caps + body); };
    EXPECT_EQ(level(R"(if spamtest :is "0" { debug "fresh"; })"), "fresh");
    // The call returns the new level as a whole number, 3 for 3.4, while the record keeps the
    // fraction. The next call continues from there: 3.4 - 1 = 2.4, returned as 2.
    EXPECT_EQ(result_of(caps + R"(spamadjust "score +3.4";)"), 3);
    EXPECT_DOUBLE_EQ(rec().spamlevel, 3.4);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).spamtext), "score +3.4");
    EXPECT_EQ(result_of(caps + R"(spamadjust "-1";)"), 2);
    EXPECT_DOUBLE_EQ(rec().spamlevel, 2.4);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).spamtext), "score +3.4 -1");
    // spamtest compares one string: the whole level, a blank, then the adjustment texts collected
    // so far.
    EXPECT_EQ(level(R"(if spamtest :is "2 score +3.4 -1" { debug "T"; })"), "T");
    level(R"(spamadjust "no number here";)");
    // An argument without a number changes neither the level nor the collected text.
    EXPECT_DOUBLE_EQ(rec().spamlevel, 2.4);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).spamtext), "score +3.4 -1");
    level(R"(spamadjust "big 25000";)");
    // A single adjustment is limited to 10000, so 25000 gives 2.4 + 10000 = 10002.4. The test
    // below still sees that level as 10.
    EXPECT_DOUBLE_EQ(rec().spamlevel, 10002.4);
    EXPECT_EQ(level(R"(if spamtest :matches "10 *" { debug "T"; })"), "T");
    EXPECT_EQ(level(R"(spamadjust ["1", "2"];)"), "error: Value argument to spamadjust must be a string");
    start_trace(0);
    ctx_->mm_context_debug = 3;
    level(R"(spamadjust "none"; spamadjust "x -0.5"; virusset "v"; virusset "v 3";)");
    ctx_->mm_context_debug = 0;
    const std::string t = stop_trace();
    // The trace shows -0.5 as -5, ten times the amount, whereas the virus value 3 appears
    // unchanged.
    for (const char *line : {"spamadjust failed on 'none'", "spamadjust succeeded on 'x -0.5' value -5",
                             "virusset failed on 'v'", "virusset succeeded on 'v 3' value 3"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;

    // Adjustments summing to 12.6 compare as 10; a single 0.2 as 1.
    rec().spamlevel = -1e20;
    mm_result_texts_to_set(&rec()).spamtext.length = 0;
    level(R"(spamadjust "10"; spamadjust "2.6";)");
    EXPECT_EQ(level(R"(if spamtest :is "10 10 2.6" { debug "T"; })"), "T");
    rec().spamlevel = -1e20;
    // The collected text is emptied along with the level, or the string compared next would still
    // carry "10 2.6".
    mm_result_texts_to_set(&rec()).spamtext.length = 0;
    level(R"(spamadjust "0.2";)");
    // A level that was set but would round to 0 is raised to 1, which keeps it apart from 0, the
    // answer when no level exists.
    EXPECT_EQ(level(R"(if spamtest :is "1 0.2" { debug "T"; })"), "T");
    rec().spamlevel = 7;
    EXPECT_EQ(level(R"(if spamtest :value "ge" :comparator "i;ascii-numeric" "5" { debug "T"; })"), "T");
}

TEST_F(AdditionTest, VirusLevels) {
    const std::string caps = "require [\"virustest\", \"relational\", \"comparator-i;ascii-numeric\"];\n";
    auto run_v = [&](const std::string &body) { return shown(caps + body); };
    EXPECT_EQ(run_v(R"(if virustest :is "0" { debug "T"; })"), "T");
    // The value 9 is capped at 5, but the text keeps what the script gave.
    EXPECT_EQ(result_of(caps + R"(virusset "9";)"), 5);
    EXPECT_EQ(rec().viruslevel, 5);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).virustext), "9");
    run_v(R"(virusset "level -2";)");
    // Negative values end at 0. Unlike the spam text, the virus text is replaced by each
    // successful call and not extended.
    EXPECT_EQ(rec().viruslevel, 0);
    EXPECT_EQ(run_v(R"(if virustest :is "0 level -2" { debug "T"; })"), "T");
    run_v(R"(virusset "clean";)");
    EXPECT_EQ(rec().viruslevel, 0);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).virustext), "level -2");
    // A level that has been set is followed by a blank even when its text is empty, so "0 "
    // differs from the bare "0" of an untouched record.
    mm_result_texts_to_set(&rec()).virustext.length = 0;
    EXPECT_EQ(run_v(R"(if virustest :is "0 " { debug "T"; })"), "T");
    EXPECT_EQ(run_v(R"(virusset 5;)"), "error: Value argument to virusset must be string");
}

TEST_F(AdditionTest, ScoreTestTags) {
    // regex is listed so that the :regex cases get past the require check, and relational is left
    // out so that :value fails there.
    const std::string caps = "require [\"spamtest\", \"virustest\", \"regex\", \"variables\"];\n";
    struct tag_case {
        const char *test;
        const char *expected;
    };
    const tag_case cases[] = {
        {R"(spamtest :count "ge" "1")", "error: Unknown tag count given to spamtest"},
        {R"(virustest :count "ge" "1")", "error: Unknown tag count given to virustest"},
        {R"(spamtest :is :contains "1")", "error: Multiple match arguments given to spamtest"},
        {R"(virustest :comparator "i;octet" :comparator "i;octet" "1")",
         "error: Multiple comparator arguments given to virustest"},
        {R"(spamtest :comparator "x;none" "1")", "error: Unknown comparator x;none given to spamtest"},
        {R"(spamtest :value "ge" "1")", "error: Relation not listed in require clause prior to use"},
        {R"(spamtest :is)", "error: Too few arguments given to spamtest"},
        {R"(spamtest :comparator "i;ascii-numeric" :contains "1")",
         "error: Incompatible match type and comparator given to spamtest"},
        {R"(virustest ["0", "1"])", "error: Value argument to virustest must be string"},
        {R"(spamtest :regex ".*")", "F"},
        {R"(virustest :regex "0")", "F"},
        {R"(spamtest :comparator "I;OCTET" "0")", "T"},
        {R"(spamtest :contains "")", "T"},
        {R"(spamtest "0" "ignored")", "T"},
    };
    // No level has been set on this record, so the cases that get as far as matching compare
    // against "0". The :regex ones are accepted yet come out false, even for ".*".
    for (const tag_case &c : cases)
        EXPECT_EQ(shown(caps + "if " + c.test + " { debug \"T\"; } else { debug \"F\"; }"), c.expected) << c.test;
    // :matches keeps its captures for later substitutions (the first wildcard takes the most).
    shown(caps + R"(spamadjust "4 from the scanner";)");
    // The compared string is "4 4 from the scanner", the level followed by the text. The first
    // wildcard therefore takes "4 4".
    EXPECT_EQ(shown(caps + R"(if spamtest :matches "* from *" { debug "${1}|${2}"; })"), "4 4|the scanner");
}

// RFC 5235 sections 3.1 and 3.2 (the examples without spamtestplus).
TEST_F(AdditionTest, Rfc5235Examples) {
    const std::string spam = R"(require ["spamtest", "fileinto", "relational", "comparator-i;ascii-numeric"];
if spamtest :value "eq" :comparator "i;ascii-numeric" "0"
{
    fileinto "INBOX.unclassified";
}
elsif spamtest :value "ge" :comparator "i;ascii-numeric" "3"
{
    fileinto "INBOX.spam-trap";
})";
    struct spam_case {
        double level;
        const char *folder;
    };
    // Rounding decides the folder: 2.4 counts as 2 and 2.6 as 3, the trap's threshold. The 0.2
    // counts as 1, so it is neither unclassified nor trapped.
    const spam_case levels[] = {{-1e20, "INBOX.unclassified"}, {0.2, ""}, {2.4, ""}, {2.6, "INBOX.spam-trap"},
                                {9, "INBOX.spam-trap"}};
    for (const spam_case &s : levels) {
        // The level is written straight to the record, so each row is independent of the one
        // before it.
        rec().spamlevel = s.level;
        mm_result_texts_to_set(&rec()).spamtext.length = 0;
        ASSERT_EQ(shown(spam), "none");
        // A null list means that no fileinto ran, which the table writes as an empty folder name.
        EXPECT_EQ(rec().fileintolist == nullptr ? "" : orve_test::str(rec().fileintolist->val), s.folder) << s.level;
    }

    const std::string virus = R"(require ["virustest", "fileinto", "relational", "comparator-i;ascii-numeric"];
if virustest :value "eq" :comparator "i;ascii-numeric" "0"
{
    fileinto "INBOX.unclassified";
}
if virustest :value "eq" :comparator "i;ascii-numeric" "4"
{
    fileinto "INBOX.quarantine";
}
elsif virustest :value "eq" :comparator "i;ascii-numeric" "5"
{
    discard;
})";
    struct virus_case {
        int32_t level;
        const char *folder;
        bool discarded;
    };
    // The -1 stands for a level not set and is tested as 0. Level 1 matches no branch, and 5 must
    // discard without filing.
    const virus_case viruses[] = {{-1, "INBOX.unclassified", false}, {1, "", false}, {4, "INBOX.quarantine", false},
                                  {5, "", true}};
    for (const virus_case &v : viruses) {
        rec().viruslevel = v.level;
        // With a text present the string for level 4 is "4 scanned", so these tests pass just
        // because i;ascii-numeric reads the leading digits and ignores the rest.
        orve::cs_sets(&mm_result_texts_to_set(&rec()).virustext, "scanned");
        ASSERT_EQ(shown(virus), "none");
        EXPECT_EQ(rec().fileintolist == nullptr ? "" : orve_test::str(rec().fileintolist->val), v.folder) << v.level;
        // The discard is checked in both directions, so a row that should merely file, or do
        // nothing, fails if it also discards.
        EXPECT_EQ(has(mm_handle_discard), v.discarded) << v.level;
    }
}

} // namespace
