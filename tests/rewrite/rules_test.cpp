// Rule search and templates: the keys of the three phases, the metacharacters, the rule end,
// the lookup sections and the channel checks.
#include "rewrite_fixture.h"

#include "core/symtab.h"
#include "os/database.h"
#include "rewrite/ldapquote.h"
#include "rewrite/mapping.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orve_test {
namespace {

// What one call of rewrite_domain gives back, as plain strings that the tables below can spell
// out. The rows fill it by position, so the order ok, mailbox, host, route, channel system, error,
// rescan must hold in each of them.
struct outcome {
    bool ok;
    std::string mbox, host, route, chsys, error;
    bool rescan;
};

// The wanted result of a row whose rule has to fail. Just its ok member is compared; the loop that
// uses it goes on to the next row before it looks at the texts.
const outcome FAIL{false, "", "", "", "", "", false};

// Drives rewrite_domain directly, without the parser that would fill its frames. A test adds
// rules, builds a frame with make_frame and calls run, or lets run1 do all three for one template.
class RulesTest : public RewriteTest {
  protected:
    // Storage for the two linked frames that rewrite_domain reads. T points at r1, r2 and flags,
    // and D points at T, so a frame must stay where it was made: a copy or a move would leave
    // those pointers aimed at the old object.
    struct frame {
        vstring r1{}, r2{};
        mm_mailbox_flags flags{};
        LOC_mmc_tree_to_mailbox T{};
        LOC_inner_tree_to_mailbox D{};
    };
    // Builds the frame on the heap, which keeps the addresses stored in T and D valid while the
    // pointer is handed about. A null ctx stands for a rewrite with no message context; several
    // tables use it to show which metacharacters then fail.
    std::unique_ptr<frame> make_frame(mm_context *ctx, bool envelope, bool backward) {
        auto f = std::make_unique<frame>();
        f->T.context = ctx;
        f->T.route1 = &f->r1;
        f->T.route2 = &f->r2;
        f->T.mailbox_flags = &f->flags;
        f->T.envelope = envelope;
        f->T.backward = backward;
        f->T.host_location = from_right_side;
        f->T.debug = mm_environment.debug;
        f->D.LINK = &f->T;
        return f;
    }
    // Calls rewrite_domain once with the host, domain and literal already split, as the wild
    // action w expects them. The frame is not reset, so a tag or mailbox flags left by one call
    // are still there for the next call on the same frame.
    outcome run(frame &f, const std::string &mbox, const std::string &ihost,
                const std::string &idomain, const std::string &ilit, wildactions w,
                bool rescan_in = true) {
        // The outputs start with "old-" texts, so a rule that succeeds without setting one of them
        // shows up in the comparison instead of passing as an empty string.
        vstring m = vs(mbox), h = vs("old-host"), r = vs("old-route"), cs = vs("old-cs"), e{};
        vstring ih = vs(ihost), id = vs(idomain), il = vs(ilit);
        bool rescan = rescan_in, changed = false;
        // Copied again for each call, so that a debug level changed after make_frame still counts.
        f.T.debug = mm_environment.debug;
        const bool ok = rewrite_domain(&m, &h, &r, &cs, &e, &ih, &id, &il, &rescan, &changed, w, &f.D);
        return {ok, str(m), str(h), str(r), str(cs), str(e), rescan};
    }
    // Adds one rule for "dom.example" and looks up just that domain with nowild, so the template
    // alone decides the result. Rules pile up under the same pattern; a test that calls this twice
    // needs SetUp_clear in between, or the earlier rule is tried first.
    outcome run1(const std::string &templ, const std::string &mbox = "u",
                 mm_context *ctx = nullptr, bool envelope = true, bool backward = false,
                 const std::string &ihost = "a.b.c", bool rescan_in = true) {
        add_rule("dom.example", templ);
        auto f = make_frame(ctx, envelope, backward);
        outcome o = run(*f, mbox, ihost, "dom.example", "lit", nowild, rescan_in);
        // The frame ends with this call, so its flags are copied out for the tests that look at
        // them.
        last_flags_ = f->flags;
        return o;
    }
    mm_mailbox_flags last_flags_{};
};

// Each row gives the split input and the one key that it must lead to. For hostwild, each run of
// the host becomes a star and the characters ], . and [ stay: "a.b" asks for "*.*". For
// hostliteral the literal's parts turn into stars inside the domain's bracket, so "[10.1.]" with
// "2.3" asks for "[10.1.*.*]", while an empty literal leaves the domain as the key.
TEST_F(RulesTest, WildcardAndExactKeysOfEachWildAction) {
    struct {
        const char *pattern;
        const char *host, *domain, *literal;
        wildactions w;
    } cases[] = {
        {"*.*", "a.b", "x", "", hostwild},
        {"[*.*]", "[10.1]", "x", "", hostwild},
        // Runs longer than a word, ending at each of the three characters that end them.
        {"*.*", "abcdefghijklmnopq.r", "x", "", hostwild},
        {"*]*.*[*", "abcdefgh]ijklmnopqrstu.v[wxyzabcdefghij", "x", "", hostwild},
        {"[*.*].*", "[abcdefghijkl.mnopqrstuvwx].y", "x", "", hostwild},
        {"*.*.c.d", "a.b", ".c.d", "", hostwilddomain},
        {".c.d", "a.b", ".c.d", "", hostwilddomain},
        {"[10.1.*.*]", "[10.1.2.3]", "[10.1.]", "2.3", hostliteral},
        {"[10.1.2.3]", "[10.1.2.3]", "[10.1.2.3]", "", hostliteral},
        {"*.[10.*.*.*]", "a", ".[10.]", "1.2.3", hostwildliteral},
        {"exact.example", "ignored", "exact.example", "", nowild},
    };
    for (const auto &c : cases) {
        // Leaves the row with its own rule only; otherwise "*.*" from the first row could answer
        // for a later host of two parts.
        SetUp_clear();
        add_rule(c.pattern, "$U%hit");
        auto f = make_frame(nullptr, true, false);
        outcome o = run(*f, "u", c.host, c.domain, c.literal, c.w);
        EXPECT_TRUE(o.ok) << c.pattern;
        EXPECT_EQ(o.host, "hit") << c.pattern;
    }
    // nowild never looks at wildcard keys.
    SetUp_clear();
    add_rule("*.*", "$U%hit");
    auto f = make_frame(nullptr, true, false);
    EXPECT_FALSE(run(*f, "u", "a.b", "a.b", "", nowild).ok);
}

// The exact rule is added first, so the win of the wildcard rule comes from the order of the
// phases and not from the order of the rules. The trace confirms that the wildcard key was looked
// up from position 0.
TEST_F(RulesTest, WildcardKeyIsTriedBeforeTheExactKey) {
    add_rule(".c.d", "$U%exact");
    add_rule("*.*.c.d", "$U%wild");
    start_trace(2);
    auto f = make_frame(nullptr, true, false);
    outcome o = run(*f, "u", "a.b", ".c.d", "", hostwilddomain);
    const std::string t = stop_trace();
    EXPECT_EQ(o.host, "wild");
    EXPECT_NE(t.find("Rewrite: \"*.*.c.d\", position 0, hash table -\n"), std::string::npos);
}

// The frame is a forward envelope address, so "$R" and "$B" both fail and the search moves from
// position 0 to 1 to 2 of the same pattern. In the second half the host "h" gives the key "*",
// whose one rule fails, and the domain itself is looked up next.
TEST_F(RulesTest, FailingRulesGiveWayToTheNextOfThePatternThenToTheNextPhase) {
    add_rule("dom.example", "$R$U%first");  // a forward address: fails
    add_rule("dom.example", "$B$U%second"); // an envelope address: fails
    add_rule("dom.example", "$U%third");
    auto f = make_frame(nullptr, true, false);
    EXPECT_EQ(run(*f, "u", "h", "dom.example", "", nowild).host, "third");

    // Wildcard rules that all fail hand over to the exact key.
    add_rule("*", "$R$U%wildfail");
    add_rule("e.example", "$U%exact");
    EXPECT_EQ(run(*f, "u", "h", "e.example", "", hostwild).host, "exact");
}

TEST_F(RulesTest, ARuleFailingAtItsFirstDirectionTestTracesAsARunAndGivesWay) {
    // The trace without the time stamp (13 characters) that starts each line.
    auto untimed = [](const std::string &t) {
        std::string out;
        for (size_t b = 0; b < t.size();) {
            size_t e = t.find('\n', b);
            e = e == std::string::npos ? t.size() : e + 1;
            // A line of 13 characters or fewer has nothing after its stamp and is dropped.
            if (e - b > 13) out.append(t, b + 13, e - b - 13);
            b = e;
        }
        return out;
    };
    add_rule("dom.example", "$r$U%first");
    add_rule("dom.example", "$E$U%second");
    add_rule("dom.example", "$R$U%third");
    start_trace(2);
    auto f = make_frame(nullptr, true, false);
    // With a forward envelope frame "$r" fails and "$E" holds, so the rule at position 1 wins and
    // the third is not reached.
    outcome o = run(*f, "u", "h", "dom.example", "", nowild);
    const std::string t = untimed(stop_trace());
    EXPECT_EQ(o.host, "second");
    EXPECT_NE(t.find("  Found: \"$r$U%first\"\n"
                     "  Rewrite failed, not backward.\n"
                     "Rewrite: \"dom.example\", position 1, hash table -\n"
                     "  Found: \"$E$U%second\"\n"),
              std::string::npos)
        << t;

    // The same three rules with a header frame: now "$E" fails too, and "$R" after it. The search
    // then asks for position 3, finds no rule there and ends the hash table phase, which is why
    // the trace closes with "Failed."
    auto g = make_frame(nullptr, false, false);
    start_trace(2);
    o = run(*g, "u", "h", "dom.example", "", nowild);
    const std::string u = untimed(stop_trace());
    EXPECT_FALSE(o.ok);
    EXPECT_NE(u.find("  Found: \"$r$U%first\"\n"
                     "  Rewrite failed, not backward.\n"
                     "Rewrite: \"dom.example\", position 1, hash table -\n"
                     "  Found: \"$E$U%second\"\n"
                     "  Rewrite failed, not envelope.\n"
                     "Rewrite: \"dom.example\", position 2, hash table -\n"
                     "  Found: \"$R$U%third\"\n"
                     "  Rewrite failed, not backward.\n"
                     "Rewrite: \"dom.example\", position 3, hash table -\n"
                     "  Failed.\n"),
              std::string::npos)
        << u;
}

// Guards the step from one rule to the next when a pattern has more rules than the table can keep
// apart by their position byte. Rules 65 to 90 land on bytes 97 to 122, so a search that took
// those bytes for rules of their own would run these 26 twice and count 125 failures instead of
// 99.
TEST_F(RulesTest, OccurrencesThatTheFoldedTableAliasesRunOnce) {
    // 100 rules of one pattern; all fail except the last. Bytes 65..90 fold to 97..122 in
    // the table, and the reader then stores rule 97 onward at bytes 123 and up.
    for (int i = 0; i < 99; ++i) add_rule("many.example", "$J" + std::to_string(i % 256) + "$R");
    // This is rule 99, stored at byte 125 by the shift described above. Reaching it proves that
    // the search passes over the aliased bytes and does not stop at them.
    add_rule("many.example", "$U%last");
    start_trace(2);
    auto f = make_frame(nullptr, true, false);
    outcome o = run(*f, "u", "h", "many.example", "", nowild);
    const std::string t = stop_trace();
    EXPECT_EQ(o.host, "last");
    size_t runs = 0;
    for (size_t at = t.find("Rewrite failed, not backward"); at != std::string::npos;
         at = t.find("Rewrite failed, not backward", at + 1))
        ++runs;
    EXPECT_EQ(runs, 99u) << "each failing rule runs exactly once";
}

// With no rule for the name, the search falls through the hash table to the database phase, which
// still writes its trace header when the option is off. The failure line is searched for from that
// header on, so a line of an earlier phase cannot satisfy the check.
TEST_F(RulesTest, DomainDatabasePhaseWithTheOptionOff) {
    start_trace(2);
    auto f = make_frame(nullptr, true, false);
    EXPECT_FALSE(run(*f, "u", "h", "none.example", "", nowild).ok);
    const std::string t = stop_trace();
    const size_t at = t.find("Rewrite: \"none.example\", position 0, rewrite database -\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(t.find("  Failed\n", at), std::string::npos);
}

// The rows show how missing parts are filled: the route falls back to the host and the channel
// system to the route. "%" before the host keeps the caller's rescan setting, while "@" turns it
// off. So "$U%$D" gives "dom.example" three times, and "x%y@z" gives host "y" but "z" for both
// route and channel system.
TEST_F(RulesTest, ResultsOfMailboxHostRouteAndChannelSystem) {
    // The input is host "a.b.c", domain "dom.example" and literal "lit". "$1D" and "$1H" drop one
    // leading label, giving "example" and "b.c". "$&n" counts host labels from the left starting
    // at 0, so "$&0$&2" gives "ac"; "$!n" takes them in the order b, a, c. The failing rows name a
    // label that is not there, lack the digit, end in a bare "$" or leave a section open.
    struct {
        const char *templ;
        bool rescan_in;
        outcome want;
    } cases[] = {
        {"$U%$D", true, {true, "u", "dom.example", "dom.example", "dom.example", "", true}},
        {"$U%$D", false, {true, "u", "dom.example", "dom.example", "dom.example", "", false}},
        {"$U@$D", true, {true, "u", "dom.example", "dom.example", "dom.example", "", false}},
        {"$U@$D@r.example@c.example", true, {true, "u", "dom.example", "r.example", "c.example", "", false}},
        {"x%y@z", true, {true, "x", "y", "z", "z", "", false}},
        // An error-only template keeps the input host and turns rescanning off.
        {"$?no such domain", true, {true, "u", "a.b.c", "a.b.c", "a.b.c", "no such domain", false}},
        {"$U%$H$?bad %x@y", true, {true, "u", "a.b.c", "a.b.c", "a.b.c", "bad %x@y", true}},
        {"$1D%h", true, {true, "example", "h", "h", "h", "", true}},
        {"$1H%h", true, {true, "b.c", "h", "h", "h", "", true}},
        {"$L%h", true, {true, "lit", "h", "h", "h", "", true}},
        {"$&0$&2%h", true, {true, "ac", "h", "h", "h", "", true}},
        {"$!0.$!1.$!2%h", true, {true, "b.a.c", "h", "h", "h", "", true}},
        {"$*0.$#2%h", true, {true, "dom.example", "h", "h", "h", "", true}},
        {"$^$U%$\\ABC", true, {true, "U", "abc", "abc", "abc", "", true}},
        {"$$$%$@%h", true, {true, "$%@", "h", "h", "h", "", true}},
        {"$&9%h", true, FAIL},
        {"$*x%h", true, FAIL},
        {"$", true, FAIL},
        {"$U%h$&", true, FAIL},
        {"$U%h$(open", true, FAIL},
    };
    for (const auto &c : cases) {
        SetUp_clear();
        outcome o = run1(c.templ, "u", nullptr, true, false, "a.b.c", c.rescan_in);
        EXPECT_EQ(o.ok, c.want.ok) << c.templ;
        // The output texts of a failed rule are not compared, and a wrong ok has already been
        // reported above.
        if (!c.want.ok || !o.ok) continue;
        EXPECT_EQ(o.mbox, c.want.mbox) << c.templ;
        EXPECT_EQ(o.host, c.want.host) << c.templ;
        EXPECT_EQ(o.route, c.want.route) << c.templ;
        EXPECT_EQ(o.chsys, c.want.chsys) << c.templ;
        EXPECT_EQ(o.error, c.want.error) << c.templ;
        EXPECT_EQ(o.rescan, c.want.rescan) << c.templ;
    }
}

// Both halves end with false, so the first one needs the trace text to show which kind of failure
// it was. A template that ends in a bare "$" is an improper use even though its mailbox and host
// were already complete.
TEST_F(RulesTest, ImproperUsageAndForcedFailureTexts) {
    start_trace(2);
    EXPECT_FALSE(run1("$U%h$").ok);
    std::string t = stop_trace();
    EXPECT_NE(t.find("  Rewrite failed due to improper usage of a metacharacter.\n"), std::string::npos);

    // "$~" ends the search with false at once: the next rule of the pattern is not run.
    SetUp_clear();
    add_rule("dom.example", "$U%forced$~");
    // This rule would succeed if it were run, so a false result can only mean that the search
    // stopped at the rule before it.
    add_rule("dom.example", "$U%never");
    auto f = make_frame(nullptr, true, false);
    EXPECT_FALSE(run(*f, "u", "h", "dom.example", "", nowild).ok);
}

// "$0U" takes the text before the plus sign and "$1U" the text after it; both also take off the
// quotes of a quoted local part, as in "a b+c", which gives "a b". Without a plus sign "$0U" is
// the whole name and "$1U" is empty, so "$1U.x" gives ".x". Another digit, as in "$7U", leaves the
// mailbox whole.
TEST_F(RulesTest, SubaddressForms) {
    struct {
        const char *templ, *mbox, *want;
    } cases[] = {
        {"$U%h", "a+b", "a+b"},        {"$0U%h", "a+b", "a"},  {"$1U%h", "a+b", "b"},
        {"$0U%h", "\"a b+c\"", "a b"}, {"$1U%h", "\"a+b c\"", "b c"},
        {"$0U%h", "\"plain\"", "plain"}, {"$1U.x%h", "plain", ".x"}, {"$7U%h", "a+b", "a+b"},
    };
    for (const auto &c : cases) {
        SetUp_clear();
        outcome o = run1(c.templ, c.mbox);
        EXPECT_TRUE(o.ok) << c.templ << " " << c.mbox;
        EXPECT_EQ(o.mbox, c.want) << c.templ << " " << c.mbox;
    }
}

TEST_F(RulesTest, ContextValuesRightDefaultTransportInfoAndAliases) {
    auto ctx = new_context();
    ctx->mm_right_default[0] = vs("rd.example.org");
    // Fields are split at the bar and counted from 0, and "$Y" without a number takes field 1. In
    // a number, the last digit picks the field and the digits before it a label counted from 1:
    // "$31Y" is label 3 of field 1, "c", while "$2Y" is all of "f2". "$9Y" asks for a missing
    // field and "$51Y" for a missing label, so both rules fail.
    ctx->mm_log_misc.transportinfo = vs("f0|a.b.c|f2");
    ctx->mm_via_alias = 1;
    struct {
        const char *templ;
        bool with_ctx;
        const char *want; // nullptr: the rule fails
    } cases[] = {
        {"$G%h", true, "rd.example.org"}, {"$1G%h", true, "example"}, {"$-1G%h", true, "rd"},
        {"$-2G%h", true, "org"},
        {"$5G%h", true, nullptr},         {"$G%h", false, nullptr},  {"$Y%h", true, "a.b.c"},
        {"$2Y%h", true, "f2"},            {"$11Y%h", true, "a"},      {"$31Y%h", true, "c"},
        {"$9Y%h", true, nullptr},         {"$51Y%h", true, nullptr},  {"$Y%h", false, nullptr},
        {"$;ok%h", true, "ok"},           {"$:ok%h", true, nullptr},  {"$;ok%h", false, nullptr},
    };
    for (const auto &c : cases) {
        SetUp_clear();
        outcome o = run1(c.templ, "u", c.with_ctx ? ctx.get() : nullptr);
        EXPECT_EQ(o.ok, c.want != nullptr) << c.templ;
        if (c.want != nullptr && o.ok) {
            EXPECT_EQ(o.mbox, c.want) << c.templ;
        }
    }
    // An empty right default must fail the rule just as a missing context does, instead of giving
    // an empty mailbox.
    ctx->mm_right_default[0].length = 0;
    SetUp_clear();
    EXPECT_FALSE(run1("$G%h", "u", ctx.get()).ok);
}

// "$E" wants an envelope address and "$B" a header address, "$R" a backward and "$F" a forward
// one; the lower-case letters give the same answers in these rows. make_frame sets the location to
// from_right_side, which is why "$A" holds and "$S" fails.
TEST_F(RulesTest, DirectionsHostLocationsAndCuts) {
    struct {
        const char *templ;
        bool envelope, backward;
        bool ok;
        const char *host;
    } cases[] = {
        {"$B$U%h", true, false, false, ""}, {"$B$U%h", false, false, true, "h"},
        {"$E$U%h", false, false, false, ""}, {"$F$U%h", true, true, false, ""},
        {"$R$U%h", true, false, false, ""}, {"$R$U%h", true, true, true, "h"},
        {"$b$U%h", true, false, false, ""}, {"$e$U%h", true, false, true, "h"},
        {"$f$U%h", true, true, false, ""}, {"$r$U%h", true, false, false, ""},
        {"$", true, false, false, ""},
        {"$A$U%h", true, false, true, "h"}, {"$2A$U%h", true, false, false, ""},
        {"$S$U%h", true, false, false, ""}, {"$P$X$U%h", true, false, false, ""},
        // "$1~" after a failed location test ends the template; the rule keeps what it had.
        {"$U%h$S$1~more", true, false, true, "h"},
        {"$U%h$1~more", true, false, true, "hmore"},
    };
    for (const auto &c : cases) {
        SetUp_clear();
        outcome o = run1(c.templ, "u", nullptr, c.envelope, c.backward);
        EXPECT_EQ(o.ok, c.ok) << c.templ;
        if (c.ok && o.ok) {
            EXPECT_EQ(o.host, c.host) << c.templ;
        }
    }
}

// The context's value stands on the left of the comparison and the number in the template on the
// right: 20 blocks pass "$10\"GB" but not "$20\"GB", since greater is strict. The last two rows
// have an unknown operator and an unknown quantity, and each of them fails the rule.
TEST_F(RulesTest, ComparisonsOnBlocksAndLines) {
    auto ctx = new_context();
    ctx->mm_expectedblocks = 20;
    ctx->mm_expectedlines = 5;
    struct {
        const char *templ;
        bool ok;
    } cases[] = {
        {"$10\"GB$U%h", true}, {"$20\"GB$U%h", false}, {"$20\"EB$U%h", true},
        {"$5\"NL$U%h", false}, {"$6\"LL$U%h", true},   {"$-3\"GL$U%h", true},
        {"$\"XB$U%h", false},  {"$\"GQ$U%h", false},
    };
    for (const auto &c : cases) {
        SetUp_clear();
        EXPECT_EQ(run1(c.templ, "u", ctx.get()).ok, c.ok) << c.templ;
    }
    // A missing number and a missing context both count as 0, so the equality holds.
    SetUp_clear();
    EXPECT_TRUE(run1("$\"EB$U%h", "u", nullptr).ok) << "no context compares 0";
}

// Kept outside the function because the random hook takes no argument through which a test could
// pass the value.
double fixed_random_value = 0;
double fixed_random() { return fixed_random_value; }

// The limit itself passes: 0.505 still holds for "$50?" and 0.51 does not, as if 50.5 and 51 were
// cut to whole percents and compared with 50.
TEST_F(RulesTest, RandomTestWithAFixedSource) {
    mm_rewrite_random_hook = fixed_random;
    for (auto [value, ok] : {std::pair{0.0, true}, {0.505, true}, {0.51, false}, {0.99, false}}) {
        fixed_random_value = value;
        SetUp_clear();
        EXPECT_EQ(run1("$50?$U%h").ok, ok) << value;
    }
    // The hook is global, so leaving it set would give the fixed source to the tests that run
    // afterwards.
    mm_rewrite_random_hook = nullptr;
}

// Flag 300 lies beyond 255, the highest flag looked at in these tests, and must not make the rule
// fail. "$=" has to come before "$U", since it changes how the text after it is added.
TEST_F(RulesTest, MailboxFlagsFormatsAndUniqueStrings) {
    outcome o = run1("$5J$7J$300J$U%h");
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(last_flags_.has(5));
    EXPECT_TRUE(last_flags_.has(7));
    SetUp_clear();
    o = run1("$W%h");
    EXPECT_EQ(o.mbox.size(), 16u);
    SetUp_clear();
    o = run1("$=$U%h", "a(b)*c\\d%e:f,g h");
    // An opening bracket is special in an LDAP filter, where it is written as a backslash and 28;
    // the backslash is then written as %5C for the URL, which gives "%5C28". A percent sign
    // matters to the URL alone and becomes "%25".
    EXPECT_EQ(o.mbox, "a%5C28b%5C29%5C2Ac%5C5Cd%25e%3Af%2Cg%20h");
}

// A rule's "$nJ" and "$nK" apply to the flags the mailbox already has: set and cleared flags
// merge into them, others stay, and a flag both set and cleared by one rule ends set.
TEST_F(RulesTest, MailboxFlagsMergeIntoTheFlagsAlreadySet) {
    add_rule("dom.example", "$9K$4J$4K$40K$255J$U%h");
    auto f = make_frame(nullptr, true, false);
    // Of these, 9 is cleared and 3, 33 and 200 are not named by the rule. Flag 4 is both set and
    // cleared and ends set, 40 is cleared without having been set, and 255 is added, so 3, 4, 33,
    // 200 and 255 remain.
    for (int n : {3, 9, 33, 200}) f->flags.add(n);
    ASSERT_TRUE(run(*f, "u", "a.b.c", "dom.example", "lit", nowild).ok);
    std::vector<int> have;
    for (int n = 0; n < 256; ++n)
        if (f->flags.has(n)) have.push_back(n);
    EXPECT_EQ(have, (std::vector<int>{3, 4, 33, 200, 255}));
}

TEST(LdapQuote, EveryFilterOrUrlCharacterIsEscapedWhole) {
    struct {
        char c;
        const char *want;
    } cases[] = {
        {'a', "a"}, {':', "%3A"}, {';', "%3B"}, {'=', "%3D"}, {'?', "%3F"}, {' ', "%20"},
        {'$', "%24"}, {'&', "%26"}, {'+', "%2B"}, {',', "%2C"}, {'(', "%5C28"}, {')', "%5C29"},
        {'*', "%5C2A"}, {'\\', "%5C5C"}, {'%', "%25"}, {'\n', "%0A"}, {'\x7f', "%7F"},
        {'\xe9', "%E9"},
    };
    for (const auto &c : cases) {
        vstring v{};
        ldapquote(&v, c.c);
        // The cast keeps a byte such as 0xE9 from being printed as a negative number where char is
        // signed.
        EXPECT_EQ(str(v), c.want) << int(static_cast<unsigned char>(c.c));
    }
    vstring full{};
    // The escape for "(" takes five characters, and 254 + 5 would pass the capacity of 256, so
    // nothing at all is added.
    full.length = 254;
    ldapquote(&full, '(');
    EXPECT_EQ(full.length, 254) << "no half escape at the end";
}

// The limit is 256 characters for each part. Two copies of the 200-character mailbox make 400 and
// fail the rule when they form a mailbox, but are merely cut when they form an error text.
TEST_F(RulesTest, ResultsThatWouldPassTheCapacityFailTheRule) {
    const std::string big(200, 'x');
    EXPECT_FALSE(run1("$U$U%h", big).ok);
    SetUp_clear();
    EXPECT_TRUE(run1("$U%h$?$U$U", big).ok) << "an error text is cut, not refused";
    // Template text after a part already filled: 56 more characters fill the host to the
    // capacity, 57 pass it; an error text is cut at the capacity.
    SetUp_clear();
    outcome full = run1("$U%$U" + std::string(56, 'h'), big);
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.host, big + std::string(56, 'h'));
    SetUp_clear();
    EXPECT_FALSE(run1("$U%$U" + std::string(57, 'h'), big).ok);
    SetUp_clear();
    outcome cut = run1("$U%h$?$U" + std::string(60, 'e'), big);
    EXPECT_TRUE(cut.ok);
    EXPECT_EQ(cut.error, big + std::string(56, 'e'));
    SetUp_clear();
    // The mailbox is lower case already, so the change shows in the 56 letters of the template.
    // The length is exactly 256 again, so forcing the case must not cost any room.
    EXPECT_EQ(run1("$\\$U%$U" + std::string(56, 'H'), big).host, big + std::string(56, 'h'))
        << "a forced case applies to the text as it is added";
}

// The indexes are the kind of check (0 wants a match, 1 forbids one), whether the pattern matched,
// and the state so far. The row {N, S, P, F} changes nothing: a forbidding check that did not
// match. A wanted match turns a pending failure into success, while failed stays failed in all
// four rows.
TEST(ChannelChecks, TransitionTable) {
    const channelmatchstatustype F = failed, P = failpending, S = succeeded, N = notchecked;
    const channelmatchstatustype want[2][2][4] = {
        {{P, S, P, F}, {S, S, S, F}},
        {{N, S, P, F}, {F, F, F, F}},
    };
    for (int k = 0; k < 2; ++k)
        for (int m = 0; m < 2; ++m)
            for (int o = 0; o < 4; ++o) EXPECT_EQ(mm_checktransitions[k][m][o], want[k][m][o]) << k << m << o;
}

// "$M" and "$N" test the source channel, "$Q" and "$C" the destination, "$I" and "$O" the list
// name; the second of each pair forbids the match. In "$Qx$Ql" the miss on "x" is only pending and
// the match on "l" clears it, while "$Qx$Qy" is still pending at the end and fails. In
// "$Mtcp*@r%h" the pattern must stop at the at sign, or it could not match "tcp_local".
TEST_F(RulesTest, ChannelCheckSectionsAgainstTheSubmission) {
    auto ctx = new_context();
    ctx->mm_source_rules_channel = vs("tcp_local");
    ctx->mm_destination_rules_channel = vs("l");
    ctx->mm_destination_list_name = vs("tcp_intranet");
    struct {
        const char *templ;
        bool ok;
    } cases[] = {
        {"$U%h$Mtcp_*", true},        {"$U%h$Mlocal", false},
        {"$U%h$Ntcp_*", false},       {"$U%h$Nother", true},
        {"$U%h$Qx$Ql", true},         {"$U%h$Qx$Qy", false},
        {"$U%h$Cl", false},           {"$U%h$Ix", false},
        {"$U%h$Otcp_intra*", false},  {"$U%h$Itcp_*$Cx", true},
        {"$U%h$Qnot@r", false},       {"$U%h$1M", false},
        {"$U%h$1N", true},            {"$Mtcp*@r%h", true},
        {"$Qx%$U%h", false},          {"$Ql%$U%h", true},
    };
    for (const auto &c : cases) {
        SetUp_clear();
        EXPECT_EQ(run1(c.templ, "u", ctx.get()).ok, c.ok) << c.templ;
    }
    // A pattern with nothing to compare leaves the state alone.
    SetUp_clear();
    EXPECT_TRUE(run1("$U%h$Qanything", "u", nullptr).ok);
    // With the number 1 these letters look at reprocessing instead of a channel name: "$1M" wants
    // it and "$1N" forbids it, so both answers turn round from the rows above.
    ctx->mm_reprocessing = 1;
    SetUp_clear();
    EXPECT_TRUE(run1("$U%h$1M", "u", ctx.get()).ok);
    SetUp_clear();
    EXPECT_FALSE(run1("$U%h$1N", "u", ctx.get()).ok);
}

// Both calls share one frame on purpose, because the tag lives in it. The second call looks up
// "next.example" but can only succeed by asking for "t1" followed by that name, as there is no
// rule for the bare domain.
TEST_F(RulesTest, TagsPrefixLaterKeys) {
    add_rule("dom.example", "$U%next.example$Tt1");
    add_rule("t1next.example", "$U%tagged");
    auto f = make_frame(nullptr, true, false);
    outcome o = run(*f, "u", "h", "dom.example", "", nowild);
    EXPECT_EQ(str(f->D.tag), "t1");
    o = run(*f, "u", "h", "next.example", "", nowild);
    EXPECT_EQ(o.host, "tagged");
}

// With a number the section gives the hash modulo that number, without one the full hash. The
// second template names the text through "$U", so an equal hash shows that the section's content
// is expanded before it is hashed.
TEST_F(RulesTest, HashSection) {
    vstring text = vs("text");
    const uint32_t h = sy_hash(&text, 30);
    outcome o = run1("$7<text>%h");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.mbox, std::to_string(h % 7));
    SetUp_clear();
    o = run1("$<$U>%h", "text");
    EXPECT_EQ(o.mbox, std::to_string(h));
}

// The arguments are the file's name, the radix, the width and a modulus. The stored 254 is raised
// to 255, which is "00ff" in radix 16 with width 4, followed by the mailbox "u".
TEST_F(RulesTest, SequenceSection) {
    struct passwd *pw = getpwuid(geteuid());
    if (pw == nullptr) GTEST_SKIP() << "no user name for the sequence file check";
    use_tailor({std::string("ORVE_USER_USERNAME=") + pw->pw_name, "TEST_SEQ=" + path("seq")});
    write_file(path("seq"), "         254");
    outcome o = run1("$)TEST_SEQ|16|4($U%h");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.mbox, "00ffu");
    SetUp_clear();
    // The count was kept in the file, so this call gets 256, and 256 modulo 7 is 4. Running it
    // before the first template would change both results.
    o = run1("$)TEST_SEQ|10|0|7(%h");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.mbox, std::to_string(256 % 7));
    SetUp_clear();
    EXPECT_FALSE(run1("$)TEST_SEQ|x(%h").ok);
}

// The rule fails whatever the reason, so the trace is what shows that the key was read as "key"
// and that the missing database was noticed.
TEST_F(RulesTest, GeneralDatabaseThatDoesNotExist) {
    use_tailor({"ORVE_GENERAL_DATABASE=" + path("nogeneral")});
    start_trace(2);
    EXPECT_FALSE(run1("$(key)%h").ok);
    const std::string t = stop_trace();
    EXPECT_NE(t.find("  General database: \"key\" -\n"), std::string::npos) << t;
    EXPECT_NE(t.find("    (general database does not exist) failed.\n"), std::string::npos) << t;
}

// The section names a library, a symbol and an argument. The text returned by the routine is used
// as template text: the first template has no separator of its own, yet it yields both the mailbox
// "user" and a host taken from the argument.
TEST_F(RulesTest, UserRoutinesFromATestLibrary) {
    const std::string lib = ORVE_REWRITE_TEST_LIBRARY;
    auto ctx = new_context();
    outcome o = run1("$[" + lib + ",orve_test_route,rt.example]", "u", ctx.get());
    ASSERT_TRUE(o.ok) << lib;
    EXPECT_EQ(o.mbox, "user");
    EXPECT_EQ(o.host, "rt.example");

    SetUp_clear();
    start_trace(2);
    o = run1("$[" + lib + ",orve_test_refuse,x]$U%h", "u", ctx.get());
    std::string t = stop_trace();
    EXPECT_FALSE(o.ok);
    // The routine's error number has to reach the context even though the rule failed.
    EXPECT_EQ(ctx->mm_rewrite_user_error, 42);
    EXPECT_NE(t.find("    Error message: no such user\n"), std::string::npos) << t;

    // A result length of INT_MIN is read as the whole buffer, never beyond it.
    SetUp_clear();
    o = run1("$[" + lib + ",orve_test_huge,x]", "u", ctx.get());
    EXPECT_FALSE(o.ok);

    // In turn: no symbol, no argument, an empty argument, and a library that cannot be loaded.
    // Each fails the rule although "$U%h" after it would have succeeded.
    for (const char *bad : {"$[only]", "$[img,sym]", "$[img,sym,]", "$[/nonexistent.so,sym,arg]"}) {
        SetUp_clear();
        EXPECT_FALSE(run1(std::string(bad) + "$U%h", "u", ctx.get()).ok) << bad;
    }
    SetUp_clear();
    start_trace(2);
    run1("$[img,sym]$U%h");
    t = stop_trace();
    EXPECT_NE(t.find("  Cannot extract argument from [img,sym], rewrite failed.\n"), std::string::npos);
}

TEST_F(RulesTest, ExpressionSection) {
    struct row {
        const char *templ;
        bool ok;
        const char *mbox;
    } rows[] = {
        {"$`1+2'%h", true, "3"},
        {"$`\"ab\" + \"cd\"'%h", true, "abcd"},
        {"x$`(1,2)'%h", true, "x"},   // a list gives no text
        {"$`1+'%h", false, ""},       // parse failure
        {"$`1/0'%h", false, ""},      // evaluation failure
        {"$`\"$$U\"'%h", true, "u"},  // the value is read as template text
    };
    for (const row &r : rows) {
        SetUp_clear();
        const outcome o = run1(r.templ);
        EXPECT_EQ(o.ok, r.ok) << r.templ;
        if (r.ok) {
            EXPECT_EQ(o.mbox, r.mbox) << r.templ;
        }
    }
    // Parse and evaluation failures both end in false; the trace is what tells them apart.
    SetUp_clear();
    start_trace(2);
    run1("$`1+'%h");
    const std::string t = stop_trace();
    EXPECT_NE(t.find("  Expression: \"1+\" -\n"), std::string::npos) << t;
    EXPECT_NE(t.find("    parse failed: "), std::string::npos) << t;
}

// The mapping entries test flags derived from the frame, so the same probe "MAP,a,b" succeeds for
// a backward envelope address and fails for a forward one. An entry that answers "$N", an unknown
// mapping, a missing comma and an empty mapping name all fail the rule.
TEST_F(RulesTest, MappingSectionPassesTheInputAndDirectionFlags) {
    use_tailor({"ORVE_MAPPING_FILE=" + path("mappings")});
    write_file(path("mappings"), "MAP\n"
                                 "  a,b     $:R$:E$Y\n"     // backward envelope
                                 "  f,b     $:F$:B$Y\n"     // forward header
                                 "  nope    $N\n"
                                 "  echo,*  $0$Y\n");
    rec_->map_names_size = 32;
    rec_->wild_pool_size = 8000;
    ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    struct row {
        const char *templ;
        bool envelope, backward, ok;
        const char *mbox;
    } rows[] = {
        {"${MAP,a,b}x%h", true, true, true, "x"},
        {"${MAP,a,b}x%h", true, false, false, ""},
        {"${MAP,f,b}y%h", false, false, true, "y"},
        {"${MAP,nope}%h", true, false, false, ""},
        {"${MAP,echo,$$U}%h", true, false, true, "u"}, // the result is template text
        {"${MAP}%h", true, false, false, ""},
        {"${,x}%h", true, false, false, ""},
        {"${NOSUCH,x}%h", true, false, false, ""},
    };
    for (const row &r : rows) {
        SetUp_clear();
        const outcome o = run1(r.templ, "u", nullptr, r.envelope, r.backward);
        EXPECT_EQ(o.ok, r.ok) << r.templ << " envelope " << r.envelope << " backward " << r.backward;
        if (r.ok) {
            EXPECT_EQ(o.mbox, r.mbox) << r.templ;
        }
    }
    // Reading the mapping file filled these tables of the record, so the test gives them back
    // itself and clears the pointers, which leaves nothing dangling in the record.
    mm_master_record &m = *rec_;
    for (void *p : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                    static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                    static_cast<void *>(m.known_mapping), static_cast<void *>(m.known_mapping_map),
                    static_cast<void *>(m.wild_pool)})
        os_free(p);
    m.map_names = nullptr;
    m.known_mapping = nullptr;
    m.known_mapping_map = nullptr;
    m.map_string_pool = m.map_wild_pool = nullptr;
    m.map_count = nullptr;
    m.wild_pool = nullptr;
}

// Elsewhere "$Q" and "$T" begin a channel pattern and a tag that run on to the next separator.
// Inside the angle brackets they must be ordinary text to hash, or the closing bracket would be
// swallowed.
TEST_F(RulesTest, SectionLettersInsideALookupAddThemselves) {
    EXPECT_TRUE(run1("$<$Q$T$V>%h").ok);
}

} // namespace
} // namespace orve_test

namespace orve_test {
namespace {

TEST_F(RulesTest, DomainDatabaseRecordsAreReadInOrder) {
    if (std::system("command -v db5.3_load >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "db5.3_load is not installed";
    use_tailor({"ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_DOMAIN_DATABASE=" + path("domaindb")});
    // Records: key text + 8-digit duplicate counter; value: a 32-bit status word, then text.
    write_file(path("load.txt"), "dbdom.example00000000\n\\00\\00\\00\\00$R$U%first\n"
                                 "dbdom.example00000001\n\\00\\00\\00\\00$U%second\n");
    // With -T the loader reads plain text in which lines alternate between key and value, and a
    // backslash with two hex digits stands for one byte. The four zero bytes ahead of each
    // template are therefore the status word.
    ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("load.txt") + " " + path("domaindb.db")).c_str()), 0);
    rec_->use_domain_database = 1;
    start_trace(2);
    auto f = make_frame(nullptr, true, false);
    outcome o = run(*f, "u", "h", "dbdom.example", "", nowild);
    const std::string t = stop_trace();
    os_misc_db_appexit();
    EXPECT_TRUE(o.ok) << t;
    // The record with counter 00000000 holds "$R", which fails for a forward address, so the
    // search has to go on to counter 00000001.
    EXPECT_EQ(o.host, "second");
    EXPECT_NE(t.find("  Found \"$R$U%first\"\n"), std::string::npos);
    EXPECT_NE(t.find("Rewrite: \"dbdom.example\", position 1, rewrite database -\n"), std::string::npos);
}

// The key "*" comes from the host "h" alone and would match in both calls, so the length of the
// domain is the only difference. 255 characters is the longest domain that is still looked up.
TEST_F(RulesTest, ADomainOf256CharactersMatchesNothing) {
    const std::string d(256, 'd');
    add_rule("*", "$U%hit");
    auto f = make_frame(nullptr, true, false);
    EXPECT_FALSE(run(*f, "u", "h", d, "", hostwild).ok);
    EXPECT_TRUE(run(*f, "u", "h", d.substr(0, 255), "", hostwild).ok);
}

} // namespace
} // namespace orve_test
