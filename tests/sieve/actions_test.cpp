// The delivery actions: what they record, the conflicts between them, their tags and limits,
// folder names in the IMAP form (iconv as the oracle) and redirect addresses.
#include "action_fixture.h"

#include "charset/charset.h"
#include "config/master.h"
#include "support/charset_tables.h"

#include <fstream>
#include <iconv.h>
#include <sstream>

namespace {

using orve_test::ActionTest;

// Runs short Sieve scripts through outcome() and checks either the exact error text or what the
// actions left in the evaluation record. Most tests are tables of script and expectation, with the
// script printed on a mismatch. Limits come from the master record rec_, the submission from ctx_,
// and the record from quick_, which the tests change in place. The last part files messages into
// folders with non-ASCII names and compares the recorded names with those iconv produces; it needs
// charset tables loaded first.
constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }

TEST_F(ActionTest, ConflictsFollowTheOrderOfTheScript) {
    struct conflict_case {
        const char *script;
        const char *expected;
    };
    // The action that runs second raises the error and is named in it: "keep; reject" complains
    // about reject, "reject; keep" about keep. Discard may come before any of the three refusing
    // kinds tried here, and jettison also tolerates vacation, hold and capture.
    const conflict_case cases[] = {
        {R"(require "reject"; keep; reject "no";)", "error: Reject cannot be combined with anything but discard"},
        {R"(require "reject"; reject "no"; keep;)", "error: Keep cannot be combined with reject"},
        {R"(require "reject"; discard; reject "no";)", "ok"},
        {R"(require "reject"; reject "a"; reject "b";)", "error: Reject cannot be combined with anything but discard"},
        {R"(require ["reject", "refuse"]; refuse "a"; reject "b";)",
         "error: Reject cannot be combined with anything but discard"},
        {R"(require ["reject", "refuse"]; reject "a"; refuse "b";)",
         "error: Refuse cannot be combined with anything but discard"},
        {R"(require ["refuse", "fileinto"]; refuse "a"; fileinto "f";)", "error: Fileinto cannot be combined with refuse"},
        {R"(require "jettison"; jettison; redirect "a@b.example";)", "error: Redirect cannot be combined with jettison"},
        {R"(require "jettison"; jettison; keep;)", "error: Keep cannot be combined with jettison"},
        {R"(require "jettison"; keep; jettison;)", "error: Jettison cannot be combined with anything but discard"},
        {R"(require ["jettison", "vacation"]; discard; vacation :addresses "me@local.example" "away"; jettison;)", "ok"},
        {R"(require ["jettison", "reject"]; hold; capture "c@x.example"; jettison;)", "ok"},
        {R"(require "reject"; redirect "a@b.example"; reject "x";)",
         "error: Reject cannot be combined with anything but discard"},
    };
    orve::cs_sets(&quick_->econtext->cache->addr, "me@local.example");
    orve::cs_sets(&ctx_->mm_return_address, "sender@else.example");
    for (const conflict_case &c : cases) EXPECT_EQ(outcome(c.script), c.expected) << c.script;
    // The last successful run of the table kept what each action recorded.
    ASSERT_EQ(outcome(R"(require "reject"; discard; reject "go away";)"), "ok");
    // Reject adds its bit and leaves the discard bit standing, so both are expected.
    EXPECT_EQ(rec().handling, bit(mm_handle_discard) | bit(mm_handle_reject));
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).reject), "go away");
}

TEST_F(ActionTest, EachActionRecordsItsBits) {
    struct bits_case {
        const char *script;
        uint32_t handling;
    };
    // The whole mask is compared, so a stray bit fails a row too. Fileinto and redirect also set
    // the cancelkeep bit, which :copy leaves out; monitor sets the same bit as capture and its
    // second argument has no effect on the mask.
    const bits_case cases[] = {
        {"keep;", bit(mm_handle_keep)},
        {"discard;", bit(mm_handle_discard)},
        {"hold;", bit(mm_handle_hold)},
        {R"(require "jettison"; jettison;)", bit(mm_handle_jettison)},
        {R"(capture "c@x.example";)", bit(mm_handle_capture)},
        {R"(monitor "m@x.example" "ignored";)", bit(mm_handle_capture)},
        {R"(require "fileinto"; fileinto "f";)", bit(mm_handle_fileinto) | bit(mm_handle_cancelkeep)},
        {R"(require ["fileinto", "copy"]; fileinto :copy "f";)", bit(mm_handle_fileinto)},
        {R"(redirect "a@b.example";)", bit(mm_handle_redirect) | bit(mm_handle_cancelkeep)},
        // RFC 3894 section 4: the message is redirected and kept.
        {R"(require "copy"; redirect :copy "sales@example.com";)", bit(mm_handle_redirect)},
        {R"(require "refuse"; refuse "x";)", bit(mm_handle_refuse)},
    };
    for (const bits_case &c : cases) {
        // Stops at a failed script, because the mask would then not describe a completed run.
        ASSERT_EQ(outcome(c.script), "ok") << c.script;
        EXPECT_EQ(rec().handling, c.handling) << c.script;
    }
    ASSERT_EQ(outcome(R"(require "copy"; redirect :copy "sales@example.com";)"), "ok");
    EXPECT_EQ(texts(rec().redirectlist), std::vector<std::string>{"sales@example.com"});
    ASSERT_EQ(outcome(R"(capture "one@x.example"; monitor "two@x.example";)"), "ok");
    // New entries go to the front of the list, so the address of the later monitor comes first.
    EXPECT_EQ(texts(rec().capturelist), (std::vector<std::string>{"two@x.example", "one@x.example"}));
    EXPECT_EQ(rec().capturecount, 2);
}

TEST_F(ActionTest, TagsAndArgumentsOfTheActions) {
    struct tag_case {
        const char *script;
        const char *expected;
    };
    // Each script breaks one rule, so the expected text shows which check fires. In fileinto
    // :flags "a" the only string is taken by the tag, and the folder name is then missing: "Too
    // few arguments". Monitor reports its errors under the name capture, as the last row shows.
    const tag_case cases[] = {
        {R"(keep "x";)", "error: Untagged argument to keep not allowed"},
        {R"(keep :bogus;)", "error: Unknown tag bogus given to keep"},
        {R"(keep :flags "a";)", "error: Imap4flags not listed in require clause prior to use"},
        {R"(require ["imap4flags", "variables"]; keep :flags "a" :flags "b";)",
         "error: More than one flag setting argument not allowed"},
        {R"(require ["imap4flags", "variables"]; keep :flags 5;)", "error: Argument to :flags must be string or list"},
        {R"(require "fileinto"; fileinto :owner :owner "f";)", "error: :owner argument already given to fileinto"},
        {R"(require "fileinto"; fileinto :copy "f";)", "error: Copy not listed in require clause prior to use"},
        {R"(require ["fileinto", "copy"]; fileinto :copy :copy "f";)", "error: Copy used twice in one fileinto action"},
        {R"(require "fileinto"; fileinto :deep "f";)", "error: Unknown tag deep given to fileinto"},
        {R"(require "fileinto"; fileinto :owner;)", "error: Too few arguments given to fileinto"},
        {R"(require ["fileinto", "imap4flags", "variables"]; fileinto :flags "a";)",
         "error: Too few arguments given to fileinto"},
        {R"(require "fileinto"; fileinto 5;)", "error: Argument to fileinto must be a string"},
        {R"(redirect :copy "a@b.example";)", "error: Copy not listed in require clause prior to use"},
        {R"(redirect :later "a@b.example";)", "error: Unknown tag later given to redirect"},
        {R"(require "copy"; redirect :copy;)", "error: Too few arguments given to redirect"},
        {R"(redirect ["a@b.example", "c@d.example"];)", "error: Argument to redirect must be a string"},
        {R"(redirect "a@b, c@d";)", "error: Argument to redirect must be a valid address"},
        {R"(redirect "";)", "error: Argument to redirect must be a valid address"},
        {R"(require "reject"; reject 5;)", "error: Argument to reject must be a string"},
        {R"(require "refuse"; refuse ["a", "b"];)", "error: Argument to refuse must be a string"},
        {R"(capture 5;)", "error: Argument to capture must be a string"},
        {R"(monitor 5;)", "error: Argument to capture must be a string"},
    };
    for (const tag_case &c : cases) EXPECT_EQ(outcome(c.script), c.expected) << c.script;
}

TEST_F(ActionTest, ActionsNeedTheirContexts) {
    // The context of the fixture is disposed first, since the next line overwrites the only member
    // that holds it. The new one differs just in its last argument: no submission.
    mm_dispose_eval_context(&quick_);
    quick_ = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, nullptr);
    EXPECT_EQ(outcome("keep;"), "error: No message context for keep");
    EXPECT_EQ(outcome(R"(require "fileinto"; fileinto "f";)"), "error: No message context for fileinto");
    // The others record without a submission.
    EXPECT_EQ(outcome(R"(discard; hold; redirect "a@b.example";)"), "ok");
    mm_expression_eval *record = quick_->econtext;
    // Takes the record away while the three actions run and puts it back after them. rec()
    // dereferences this pointer and must not be called in between.
    quick_->econtext = nullptr;
    // The require line is needed for jettison only; the other two accept it without using it.
    for (const char *name : {"discard", "hold", "jettison"})
        EXPECT_EQ(outcome(std::string("require \"jettison\"; ") + name + ";"),
                  std::string("error: No expression context for ") + name);
    quick_->econtext = record;
}

TEST_F(ActionTest, FileintoRecordsEachFolderOnce) {
    ASSERT_EQ(outcome(R"(require "fileinto"; fileinto "INBOX.a"; fileinto "INBOX.a"; fileinto "INBOX.b";)"), "ok");
    EXPECT_EQ(texts(rec().fileintolist), (std::vector<std::string>{"INBOX.b", "INBOX.a"}));
    // The counter goes up for each fileinto, even for one that adds no entry: three actions, two
    // folders.
    EXPECT_EQ(rec().fileintocount, 3);
    // A folder is a duplicate only if name and owner setting both agree, and names are compared
    // with case. All three stay, newest first.
    ASSERT_EQ(outcome(R"(require "fileinto"; fileinto "INBOX.a"; fileinto :owner "INBOX.a"; fileinto "inbox.a";)"),
              "ok");
    ASSERT_EQ(texts(rec().fileintolist), (std::vector<std::string>{"inbox.a", "INBOX.a", "INBOX.a"}));
    // The second entry is the one filed with :owner, marked by generation 1; the plain one behind
    // it has 0.
    EXPECT_EQ(rec().fileintolist->link->generation, 1);
    EXPECT_EQ(rec().fileintolist->link->link->generation, 0);

    // Switched off in the live record, after which the script is compiled and evaluated by direct
    // calls instead of outcome().
    rec().fileintook = false;
    ASSERT_TRUE(compile(R"(require "fileinto"; fileinto "f";)"));
    // Zeroed, so that it can be disposed even though the evaluation fails and may never fill it.
    sy_value result{};
    EXPECT_FALSE(mm_eval_quick(quick_, exp_, &result, &reason_));
    EXPECT_EQ(reason(), "Fileinto not allowed in this type of filter");
    sy_dispose_value(&result);
}

// At most MAX_FILEINTOS fileintos and MAX_REDIRECTS redirects in one run; 0 allows none.
TEST_F(ActionTest, LimitsAllowExactlyTheirNumber) {
    auto repeated = [](const std::string &call, int n) {
        std::string s = "require \"fileinto\";\n";
        for (int i = 0; i < n; ++i) s += call + " \"f" + std::to_string(i) + "@x.example\";\n";
        return s;
    };
    rec_->max_fileintoops = 10;
    rec_->max_redirectops = 32;
    EXPECT_EQ(outcome(repeated("fileinto", 10)), "ok");
    EXPECT_EQ(outcome(repeated("fileinto", 11)), "error: Too many fileintos specified");
    // The eleventh call is counted before it is refused, but adds no folder, so the counter says
    // 11 and the list holds 10.
    EXPECT_EQ(rec().fileintocount, 11);
    EXPECT_EQ(texts(rec().fileintolist).size(), 10u);
    EXPECT_EQ(outcome(repeated("redirect", 32)), "ok");
    EXPECT_EQ(outcome(repeated("redirect", 33)), "error: Too many redirects specified");
    rec_->max_fileintoops = 0;
    rec_->max_redirectops = 0;
    EXPECT_EQ(outcome(repeated("fileinto", 1)), "error: Too many fileintos specified");
    EXPECT_EQ(outcome(repeated("redirect", 1)), "error: Too many redirects specified");
    // The refused redirect set neither its own bit nor cancelkeep, and the bits of the earlier
    // runs are gone: each run starts with an empty mask.
    EXPECT_EQ(rec().handling, 0u);
}

TEST_F(ActionTest, RedirectTakesOneMailboxWithTheLocalHost) {
    ASSERT_EQ(outcome(R"(redirect "joe"; redirect "\"Sales Dept\" <sales@example.com>"; redirect "joe";)"), "ok");
    // Not tested for duplicates; the display name is left out.
    EXPECT_EQ(texts(rec().redirectlist),
              (std::vector<std::string>{"joe@local.example", "sales@example.com", "joe@local.example"}));
}

TEST_F(ActionTest, RejectAndRefuseTexts) {
    // An ordinary literal rather than a raw one, so the script holds a real CR and LF. The pair
    // becomes one backslash in the recorded text.
    ASSERT_EQ(outcome("require \"refuse\"; refuse \"first line\r\nsecond line\";"), "ok");
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).refuse), "first line\\second line");
    // 300 characters go in and 256 are kept; the surplus is cut without an error.
    ASSERT_EQ(outcome("require \"reject\"; reject \"" + std::string(300, 'r') + "\";"), "ok");
    EXPECT_EQ(orve_test::str(mm_result_texts_of(&rec()).reject), std::string(256, 'r'));
}

TEST_F(ActionTest, KeepFlagsAndHeaderMarks) {
    // The leading backslash of \Seen is dropped, "big" counts as a repeat of "Big" because case is
    // ignored, and the rest is joined by a space.
    ASSERT_EQ(outcome(R"(require ["imap4flags", "variables"]; keep :flags ["\\Seen", "Big", "big"];)"), "ok");
    ASSERT_NE(rec().addflagkeep, nullptr);
    EXPECT_EQ(orve_test::str(rec().addflagkeep->val), "Seen Big");
    EXPECT_TRUE(rec().addheaderrecreate);
    // An empty flags text makes no node.
    rec().addflagkeep = nullptr;
    ASSERT_EQ(outcome(R"(require ["imap4flags", "variables"]; keep :flags "";)"), "ok");
    // The pointer was cleared by hand before the run, so null here means that this script added
    // nothing.
    EXPECT_EQ(rec().addflagkeep, nullptr);
}

// ---- folder names in the IMAP form ----

// What glibc's iconv makes of a UTF-8 name in UTF-7-IMAP; empty when it has no such charset.
std::string iconv_imap(const std::string &utf8) {
    iconv_t cd = iconv_open("UTF-7-IMAP", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    // Room for the longer form: "&" grows to "&-", and the two bytes of U+00E9 to the five of
    // "&AOk-", for which 2 * 4 + 16 = 24 bytes are reserved.
    std::string in = utf8, out(in.size() * 4 + 16, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    size_t fl = ol;
    // The call without input writes what is still pending, such as the closing "-" of an encoded
    // run. fl then holds the free space that is left: with 5 of 24 bytes written it is 19, and the
    // text is cut to 5.
    iconv(cd, nullptr, nullptr, &op, &fl);
    iconv_close(cd);
    // Tested after iconv_close, so a failed conversion releases its descriptor too.
    if (r == static_cast<size_t>(-1)) return "";
    out.resize(out.size() - fl);
    return out;
}

// Leaves the charset tables unloaded until a test calls load_charsets(), so the same names can be
// filed with and without them.
class FolderTest : public ActionTest {
  protected:
    // Ends the charset library and empties its environment ahead of the base class, so that no
    // tables or settings reach the next test.
    void TearDown() override {
        ch_end();
        ch_environment = {};
        ActionTest::TearDown();
    }
    // The test's charset tables, with the IMAP mailbox form also known as UTF-7-IMAP.
    bool load_charsets() {
        const std::string names = orve_test::copy_charset_tables(dir_);
        std::ifstream in(path("charsets.txt"));
        std::stringstream text;
        text << in.rdbuf();
        std::string defs = text.str();
        const std::string imap = "&charset X-IMAP-UTF-7\n";
        const size_t at = defs.find(imap);
        // Without the expected charset line there is no place for the alias, and inserting at npos
        // would throw; the caller gets false instead.
        if (at == std::string::npos) return false;
        // The alias goes directly behind the line of the charset it belongs to, and the file is
        // written back before ch_init() runs.
        defs.insert(at + imap.size(), "&alias UTF-7-IMAP\n");
        orve_test::write_file(path("charsets.txt"), defs);
        use_tailor({"ORVE_TABLE=" + dir_ + "/", names, "ORVE_CHARSET_DATA=" + path("none.img")});
        return ch_init() == 9;
    }
    // Returns the recorded folder name, or the error text when the script fails, so a failure
    // shows up in the comparison. The name goes into the script as it is and must hold no quote or
    // backslash.
    std::string filed(const std::string &name) {
        const std::string r = outcome("require \"fileinto\"; fileinto \"" + name + "\";");
        if (r != "ok") return r;
        return texts(rec().fileintolist).at(0);
    }
};

TEST_F(FolderTest, EightBitNamesAreStarredWithoutTheCharsets) {
    // U+00E9 takes two bytes in UTF-8 and each becomes a star, hence "Caf**". The ampersand stays
    // as it is while no tables are loaded.
    EXPECT_EQ(filed("Caf\xc3\xa9 & Co"), "Caf** & Co");
    EXPECT_EQ(filed("Tom & Jerry"), "Tom & Jerry");
    EXPECT_EQ(filed("plain"), "plain");
}

TEST_F(FolderTest, EightBitAndAmpersandNamesTakeTheImapForm) {
    ASSERT_TRUE(load_charsets()) << "the test's charset tables did not load";
    // Covers a name with both kinds of character, an ampersand alone, no ASCII at all, a slash
    // after an encoded letter, and two ampersands in a row. With tables loaded even "Tom & Jerry"
    // changes, to "Tom &- Jerry".
    const std::string names[] = {"Caf\xc3\xa9 & Co", "Tom & Jerry", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                 "Entw\xc3\xbcrfe/2024", "&&"};
    for (const std::string &n : names) {
        const std::string want = iconv_imap(n);
        // An empty answer means that the oracle is lacking, which says nothing about the code
        // under test, so the whole test is skipped.
        if (want.empty()) GTEST_SKIP() << "glibc iconv has no UTF-7-IMAP here";
        EXPECT_EQ(filed(n), want) << n;
    }
    // The map stays with the submission and serves the next name.
    ASSERT_NE(ctx_->mm_charset_map, nullptr);
    // A plain name must still pass unchanged once the map exists, and the one after it must still
    // be encoded.
    EXPECT_EQ(filed("plain"), "plain");
    EXPECT_EQ(filed("\xc3\xa9"), iconv_imap("\xc3\xa9"));
}

} // namespace
