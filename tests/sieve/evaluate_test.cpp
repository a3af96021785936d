// Handles and result records, the evaluator frame and ${...} substitution.
#include "sieve_fixture.h"

#include "core/vstring.h"

namespace {

using orve_test::case_log;
using orve_test::SieveTest;

// Checks the evaluation handle and the replacement of ${...} references in strings. The handle
// tests follow its life through a failed parse, a wipe and disposal, and then the dispatch of
// function names to their cases. The substitution tests call mm_eval_pump directly with a context,
// a capture chain and a fixed time that the second fixture prepares, and then reach the same
// substitution through whole scripts. Compiled scripts run on the fixture's shared handle, so
// values planted in its record must be set after the wipe that clears them.
class HandleTest : public SieveTest {};

// A parse without text still creates the handle when the caller passes in a nil one, so the caller
// has to dispose of it even after a failure.
TEST_F(HandleTest, QuickParseOfNothingFailsButLeavesAHandle) {
    mm_eval_context *h = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring why{};
    EXPECT_FALSE(mm_parse_quick(&h, nullptr, &exp, &list, &why));
    EXPECT_EQ(orve_test::str(why), "Empty expression string is illegal");
    // These pointer checks are assertions because the lines after them dereference the handle and
    // its parts.
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->scontext, nullptr);
    EXPECT_EQ(h->scontext->vars_size, MM_QUICK_VARIABLES);
    ASSERT_NE(h->econtext, nullptr);
    EXPECT_EQ(orve_test::str(h->econtext->cache->name), "*CONTEXT*");
    EXPECT_EQ(h->econtext->spamlevel, -1e20);
    EXPECT_EQ(h->econtext->viruslevel, -1);
    EXPECT_TRUE(h->econtext->fileintook);
    mm_dispose_eval_context(&h);
    // A nil handle and a variable holding nil are no faults.
    mm_wipe_eval_context(nullptr);
    // Disposal accepts both a variable that holds nil and a nil address in place of the variable.
    mm_eval_context *none = nullptr;
    mm_dispose_eval_context(&none);
    mm_dispose_eval_context(nullptr);
}

TEST_F(HandleTest, WipeClearsActionsButKeepsTexts) {
    ASSERT_TRUE(compile("require \"vacation\"; vacation \"away\";")) << reason();
    // The compile left the vacation bit where evaluation looks for it.
    EXPECT_NE(quick_->econtext->cache->required & (1u << mm_handle_vacation), 0u);
    // This pointer is used again after the wipe, which resets the record in place and doesn't
    // replace it.
    mm_expression_eval *e = quick_->econtext;
    e->handling = (1u << mm_handle_reject) | (1u << mm_handle_redirect);
    orve_test::vs("refused here");
    mm_result_texts_to_set(e).reject = orve_test::vs("refused here");
    // The counters start at 3 each, 15 in total, so the sum of 0 checked after the wipe shows that
    // they were reset.
    e->redirectcount = e->fileintocount = e->capturecount = e->vacationcount = e->notifycount = 3;
    e->addheadercount = 2;
    // Set to the opposite of what the wipe restores; otherwise the later check would pass even if
    // the wipe left the field alone.
    e->addheaderrecreate = false;
    e->current_time_vector.valid = 1;
    e->redirectlist = orve::new_clear_vstringl();
    // Zeroed memory leaves the fields that aren't set here nil, so the wipe doesn't meet stray
    // pointers when it takes the record apart.
    auto *v = static_cast<mm_vacation *>(std::calloc(1, sizeof(mm_vacation)));
    v->atext = orve::new_clear_bigvstringl();
    e->vacation = v;
    e->spamlevel = 5.5;
    mm_wipe_eval_context(quick_);
    EXPECT_EQ(e->handling, 0u);
    EXPECT_EQ(e->redirectcount + e->fileintocount + e->capturecount + e->vacationcount + e->notifycount, 0);
    EXPECT_EQ(e->addheadercount, 0);
    EXPECT_TRUE(e->addheaderrecreate);
    EXPECT_EQ(e->current_time_vector.valid, 0);
    EXPECT_EQ(e->redirectlist, nullptr);
    EXPECT_EQ(e->vacation, nullptr);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(e).reject), "refused here");
    // The spam level outlives the wipe just as the result texts do; a caller that wants a fresh
    // level must set it.
    EXPECT_EQ(e->spamlevel, 5.5);
    EXPECT_EQ(quick_->required, 0u);
}

TEST_F(HandleTest, FrameChecksAndFallsBackToTheEngine) {
    // present and reply succeed without looking at their arguments.
    EXPECT_TRUE(run("present \"x\"; reply \"x\";")) << reason();
    // A Sieve function without a case fails cleanly with its name.
    orve_test::use_case("keep", nullptr);
    EXPECT_FALSE(run("keep;"));
    EXPECT_EQ(reason(), "Unsupported filter function: keep");
    // The engine's own functions still work.
    EXPECT_TRUE(run("debug(length(\"abc\"));")) << reason();
    // length gives a number, and the log entry shows no text for it after the function's name.
    EXPECT_EQ(case_log().back(), "debug ");
}

// One row of the substitution table. The output is compared for failing rows too: a bad reference
// yields nothing, yet the text after it is still processed, so "${a.b} then ${name}" leaves " then
// Ann".
struct pump_case {
    const char *in;
    const char *out;
    const char *failure; // nullptr: succeeds
};

class PumpTest : public SieveTest {
  protected:
    void SetUp() override {
        SieveTest::SetUp();
        ctx = sy_init_eval_context(16, 0, nullptr);
        // Holds a lone dollar sign, so that a substituted value followed by "{name}" looks like a
        // reference and would show a second scan.
        set_variable("dollar", "$");
        set_variable("name", "Ann");
        // A two-part capture: match variables 1 and 2.
        wild = orve::new_clear_bigvstringl();
        orve::cs_sets(&wild->val, "first");
        // A reference finds its capture by this number: ${2} takes the node with generation 2, and
        // ${3}, which has no node, gives an empty string.
        wild->generation = 1;
        wild->link = orve::new_clear_bigvstringl();
        orve::cs_sets(&wild->link->val, "second");
        wild->link->generation = 2;
        now.year = 2026;
        now.month = 3;
        now.day = 7;
        now.hour = 4;
        now.minute = 5;
        now.second = 6;
        // The zone is in minutes: 330 is five hours and thirty minutes, so -330 prints as "-0530".
        now.zone = -330;
        now.valid = 1;
    }
    void TearDown() override {
        dispose_bigvstringl_list(&wild);
        sy_dispose_eval_context(&ctx);
        SieveTest::TearDown();
    }
    // Creates the variable if it is missing and otherwise replaces its value. An index of 0 or
    // below counts as failure; the assertion then leaves only this helper, not the calling test.
    void set_variable(const char *n, const char *v) {
        vstring name = orve_test::vs(n), why{};
        const int32_t idx = orve::expr::find_variable(ctx, &name, true, &why);
        ASSERT_GT(idx, 0);
        // Releases the old value first, since the new one overwrites the slot.
        sy_dispose_value(&ctx->vars_values[idx]);
        orve::expr::set_string(&ctx->vars_values[idx], v);
    }
    sy_eval_context *ctx = nullptr;
    bigvstringl *wild = nullptr;
    time_vector now{};
};

TEST_F(PumpTest, SubstitutionOneTable) {
    // The julian row is the day number of 7 March 2026: 2451545 for 1 January 2000 plus 9562 days
    // gives 2461107.
    const pump_case cases[] = {
        {"${1}|${2}|${3}|${0}", "first|second||2", nullptr},
        {"${name} and ${NAME}", "Ann and Ann", nullptr},
        {"${nothing}!", "!", nullptr},
        {"${year}-${month}-${day} ${hour}:${minute}:${second} ${timezone}", "2026-03-07 04:05:06 -0530", nullptr},
        {"${julian}", "2461107", nullptr},
        // Not references: copied as written.
        {"${_x} ${a..b} ${} $ {x} $x{name} ${x", "${_x} ${a..b} ${} $ {x} $x{name} ${x", nullptr},
        {"$${name}", "$Ann", nullptr},
        {"${a_b.}", "", "Unknown namespace a_b. specified"},
        // A value is never scanned again.
        {"${dollar}{name}", "${name}", nullptr},
        {"${a.b} then ${name}", " then Ann", "Unknown namespace a.b specified"},
    };
    for (const pump_case &c : cases) {
        bigvstring s{};
        orve::cs_sets(&s, c.in);
        vstring why{};
        // With a string and no chain, the result is written back into the string itself.
        const bool ok = mm_eval_pump(&s, nullptr, SY_NODE_TEXT, ctx, &now, wild, true, &why);
        EXPECT_EQ(ok, c.failure == nullptr) << c.in;
        EXPECT_EQ(orve_test::str(s), c.out) << c.in;
        if (c.failure != nullptr) {
            EXPECT_EQ(orve_test::str(why), c.failure) << c.in;
        }
    }
    // Where substitution is not allowed, a reference is an error; other text is not.
    bigvstring s{};
    orve::cs_sets(&s, "${name}");
    vstring why{};
    EXPECT_FALSE(mm_eval_pump(&s, nullptr, SY_NODE_TEXT, ctx, &now, wild, false, &why));
    EXPECT_EQ(orve_test::str(why), "Substitutions not allowed in string");
    // A dollar sign without a brace right after it doesn't start a reference, so this text passes
    // although substitution is off.
    orve::cs_sets(&s, "$x {y}");
    EXPECT_TRUE(mm_eval_pump(&s, nullptr, SY_NODE_TEXT, ctx, &now, wild, false, &why));
    // Without a known time the date names are empty; without a capture ${0} is 0.
    now.valid = 0;
    orve::cs_sets(&s, "[${year}][${0}]");
    EXPECT_TRUE(mm_eval_pump(&s, nullptr, SY_NODE_TEXT, ctx, &now, nullptr, true, &why));
    EXPECT_EQ(orve_test::str(s), "[][0]");
}

TEST_F(PumpTest, OutputStopsAt8192InPiecesOfTheLimit) {
    std::string v(1000, 'v');
    set_variable("long", v.c_str());
    std::string in;
    // The input is only 20 times 7, or 140 characters, but would grow to 20000, so the limit has
    // to act on the output.
    for (int k = 0; k < 20; ++k) in += "${long}";
    orve_test::text_chain t(in);
    bigvstringl *chain = t.head;
    // Takes the chain away from its holder, because the call may replace the nodes; the test frees
    // the result itself below.
    t.head = nullptr;
    vstring why{};
    // Without a string, the chain is both the input and the place for the result.
    ASSERT_TRUE(mm_eval_pump(nullptr, &chain, SY_NODE_TEXT, ctx, &now, wild, true, &why));
    int32_t total = 0, nodes = 0;
    for (const bigvstringl *n = chain; n != nullptr; n = n->link, ++nodes) {
        total += n->val.length;
        EXPECT_LE(n->val.length, SY_NODE_TEXT);
    }
    EXPECT_EQ(total, MM_PUMP_TOTAL_MAX);
    EXPECT_EQ(nodes, 8);
    dispose_bigvstringl_list(&chain);
}

TEST_F(PumpTest, ScriptsSubstituteOnlyAfterRequiringVariables) {
    ASSERT_TRUE(run("require \"variables\"; set \"a\" \"x\"; debug \"<${a}>\"; debug [\"${a}\", \"b\"];"))
        << reason();
    ASSERT_EQ(case_log().size(), 2u);
    EXPECT_EQ(case_log().at(0), "debug <x>");
    // The missing require is no error here: the reference stays in the text as written.
    ASSERT_TRUE(run("debug \"<${a}>\";")) << reason();
    EXPECT_EQ(case_log().back(), "debug <${a}>");
    // The evaluation's own match values and time.
    ASSERT_TRUE(compile("require \"variables\"; debug \"${1}${year}\";")) << reason();
    // The wipe has to come before the match value and the time are planted, because it marks the
    // time as unknown and ${year} would then be empty.
    mm_wipe_eval_context(quick_);
    quick_->econtext->wildarray = orve::new_clear_bigvstringl();
    orve::cs_sets(&quick_->econtext->wildarray->val, "m");
    quick_->econtext->wildarray->generation = 1;
    quick_->econtext->current_time_vector = now;
    sy_value r{};
    // Evaluates the compiled filter directly, so that it sees the values just planted in the
    // record.
    ASSERT_TRUE(mm_eval_quick(quick_, exp_, &r, &reason_)) << reason();
    sy_dispose_value(&r);
    EXPECT_EQ(case_log().back(), "debug m2026");
    // A failing reference ends the filter with its text.
    EXPECT_FALSE(run("require \"variables\"; debug \"${x.y}\";"));
    EXPECT_EQ(reason(), "Unknown namespace x.y specified");
}

TEST_F(PumpTest, VariablesOfAHandleWithoutRoom) {
    // The handle is made with room for no variables. Passing it to the parse keeps it in use,
    // where a nil handle would get the default room.
    mm_eval_context *h = mm_init_eval_context(0, 0, nullptr, nullptr);
    orve_test::text_chain t("require \"variables\"; set \"a\" \"b\";");
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring why{};
    ASSERT_TRUE(mm_parse_quick(&h, t.head, &exp, &list, &why)) << orve_test::str(why);
    sy_value r{};
    // The script compiles without complaint; the lack of room is reported only when set runs.
    EXPECT_FALSE(mm_eval_quick(h, exp, &r, &why));
    EXPECT_EQ(orve_test::str(why), "Sieve variables have been disabled");
    sy_dispose_value(&r);
    // The expression, the string list and the handle are released separately, and the result value
    // is disposed of even though evaluation failed.
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    mm_dispose_eval_context(&h);
}

} // namespace
