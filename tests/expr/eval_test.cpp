/* eval_test.cpp - the evaluation interface: lazy arguments and subparameters, the default
 * compile-time check, the undefined-variable modes, external variables, position offsets,
 * limits and the quick entry points. */
#include "expr/runtime_fixture.h"

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

// A callback for f(...) that runs sy_eval_arg with the argument number given as f's name
// suffix: "g1" runs -1, "g513" runs -513 and so on, on the first argument of g.
struct arg_probe {
    // The argument number packs two parts: the parameter of g plus 512 times the parameter of the
    // call found there. 513 is 1 + 512 * 1, the first argument of f; 1025 is 1 + 512 * 2, the
    // second. Without a multiple of 512, g1 yields the argument count of f.
    static int32_t routine(void *context, sy_function_operations fop, const vstring *name,
                           int32_t fref, int32_t argc, sy_fparams *fp, intptr_t store,
                           sy_value *result, vstring *reason) {
        std::string n = str(*name);
        if (n.size() > 1 && n[0] == 'g') {
            // Only digits may follow the g, because std::stoi throws on a name such as "gx".
            int32_t arg = -std::stoi(n.substr(1));
            return sy_eval_arg(context, arg, result, reason, fp);
        }
        return sy_eval_function(context, fop, name, fref, argc, fp, store, result, reason);
    }
};

TEST(EvalArguments, Subparameters) {
    runner r;
    r.routine = arg_probe::routine;
    EXPECT_EQ(r.run("g1(f(\"a\", \"b\"))"), "2");
    // The sum shows that a subparameter is evaluated as an expression, not merely fetched as a
    // constant.
    EXPECT_EQ(r.run("g513(f(\"a\" + \"x\", \"b\"))"), "ax");
    EXPECT_EQ(r.run("g1025(f(\"a\", \"b\"))"), "b");
    EXPECT_EQ(r.run("g1537(f(\"a\", \"b\"))"),
              "error: Attempt to evaluate a nonexistant subparameter");
    EXPECT_EQ(r.run("g513(\"const\")"),
              "error: Attempt to evaluate a subparameter of a nonfunction");
    EXPECT_EQ(r.run("g2(f(1))"), "error: Attempt to evaluate nonexistant function parameter");
}

TEST(EvalArguments, GetArgKinds) {
    runner r;
    r.routine = [](void *, sy_function_operations, const vstring *, int32_t, int32_t argc,
                   sy_fparams *fp, intptr_t, sy_value *result, vstring *reason) -> int32_t {
        std::string kinds;
        for (int32_t j = 1; j <= argc; ++j) {
            sy_value v;
            if (!sy_get_arg(j, &v, reason, fp)) return 0;
            kinds += std::to_string(v.tvalue) + ",";
            // Each fetched value is released before the next round declares a new one.
            sy_dispose_value(&v);
        }
        sy_value past;
        // Reading one past the end has to fail. If it succeeded, the callback would return 0 and
        // the run would report an error instead of the expected list of kinds.
        if (sy_get_arg(argc + 1, &past, reason, fp)) return 0;
        kinds += str(*reason);
        orve::expr::set_string(result, kinds);
        return 1;
    };
    // A constant, a string, a tag, and a longer argument (a range).
    EXPECT_EQ(r.run("f(7, \"s\", :over, 1 + 2)"),
              "0,1,72,6,Attempt to get nonexistant function parameter");
}

TEST(EvalCheck, DefaultCheckTexts) {
    runner r;
    EXPECT_EQ(r.run("abs()"), "compile: Insufficient arguments in call to function: abs");
    EXPECT_EQ(r.run("abs(1, 2)"), "compile: Excessive arguments in call to function: abs");
    // A bare name counts as a call with no arguments, so it fails just as abs() does.
    EXPECT_EQ(r.run("abs++"), "compile: Insufficient arguments in call to function: abs");
    EXPECT_EQ(r.run("require \"fileinto\"; 1"), "compile: Unknown function required: fileinto");
    EXPECT_EQ(r.run("ABS(-3)"), "3");
    vstring reason{};
    int32_t ref = 0;
    vstring name = vs("abc");
    // With a null context there is no variable table to take the name, which leaves the standard
    // functions as the only candidates.
    EXPECT_FALSE(sy_check_function(nullptr, &name, 0, &ref, &reason));
    EXPECT_EQ(str(reason), "Unknown function/variable found: abc");
    vstring longname = vs(std::string(129, 'n'));
    EXPECT_FALSE(sy_check_function(r.ctx, &longname, 0, &ref, &reason));
    EXPECT_EQ(str(reason), "Name too long for variable: " + std::string(129, 'n'));
}

TEST(EvalCheck, FunctionTableIsSortedWithItsCodes) {
    for (int32_t k = 0; k < SY_STANDARD_COUNT; ++k) {
        if (k > 0) {
            // Strictly less also rules out duplicate names.
            EXPECT_LT(strcmp(sy_standard_functions[k - 1].name, sy_standard_functions[k].name), 0);
        }
        vstring name = vs(sy_standard_functions[k].name), reason{};
        int32_t ref = 0;
        // Passing the function's own minimum keeps the argument count from being the cause of a
        // refusal.
        EXPECT_TRUE(
            sy_check_function(nullptr, &name, sy_standard_functions[k].minargs, &ref, &reason));
        // The code is the table index plus SY_FIRST_STANDARD, so inserting a name shifts the code
        // of every function after it.
        EXPECT_EQ(ref, SY_FIRST_STANDARD + k) << sy_standard_functions[k].name;
    }
    EXPECT_STREQ(sy_standard_functions[0].name, "abs");
    EXPECT_STREQ(sy_standard_functions[SY_STANDARD_COUNT - 1].name, "ucase");
}

TEST(EvalVariables, UndefinedModes) {
    // The second number is the undefined-variable mode. Modes 0 and 1 fail on reading an unset
    // name, but mode 1 lets an assignment create it. Modes 2 and 3 both read it as an empty
    // string, and only mode 3 reports this through the status.
    runner m0(64, 0), m1(64, 1), m2(64, 2), m3(64, 3);
    EXPECT_EQ(m3.run("y"), "");
    EXPECT_EQ(m3.status, SY_STATUS_UNDEFINED);
    EXPECT_EQ(m0.run("y"), "error: Undefined function or variable \"y\" referenced");
    EXPECT_EQ(m1.run("y"), "error: Undefined function or variable \"y\" referenced");
    EXPECT_EQ(m2.run("y"), "");
    EXPECT_EQ(m2.status, SY_STATUS_DONE);
    EXPECT_EQ(m0.run("y = 1"), "error: Undefined function or variable \"y\" referenced");
    EXPECT_EQ(m1.run("y = 1; y"), "1");
    EXPECT_EQ(m3.run("y = 1; y"), "1");
    EXPECT_EQ(m1.run("defined(never)"), "0");
    // The runner keeps its variables from run to run, so y still holds the 1 stored above. Moving
    // this line before that assignment would change the answer.
    EXPECT_EQ(m1.run("defined(y)"), "1");
    // No table at all: names compile, reads fail except in mode 3.
    runner none0(0, 0), none3(0, 3);
    EXPECT_EQ(none0.run("q"), "error: Undefined function or variable \"q\" referenced");
    EXPECT_EQ(none3.run("q"), "");
    EXPECT_EQ(none3.status, SY_STATUS_UNDEFINED);
}

sy_value external_value;
// The lookup receives nothing but the name, so the value it points to lives at namespace scope. A
// null return means the name is not external.
sy_value *external_lookup(const vstring *name) {
    return str(*name) == "ext" ? &external_value : nullptr;
}

TEST(EvalVariables, ExternalVariables) {
    // The value must be set before the first run and stay alive until the last one, as the lookup
    // hands out its address and not a copy.
    orve::expr::set_string(&external_value, "outside");
    runner r(64, 1, external_lookup);
    EXPECT_EQ(r.run("ext"), "outside");
    EXPECT_EQ(r.run("ext = 1"), "error: Attempt to assign to or augment an external variable");
    EXPECT_EQ(r.run("ext += \"x\""), "error: Attempt to assign to or augment an external variable");
    // A name in the table at compile time hides the external one.
    runner m2(64, 2, external_lookup);
    EXPECT_EQ(m2.run("ext"), "");
    sy_dispose_value(&external_value);
}

TEST(EvalVariables, OffsetGivesZeroBasedPositions) {
    runner r;
    // The offset is added to positions coming in and subtracted from positions going out. find
    // locates "b" at 2 and returns 1; s[0] reads position 1; any(..., 0, 1) searches from 1 to 2
    // and returns 2 - 1. The second number of s[1, 2] is a count and is not shifted.
    r.ctx->vars_offset = 1;
    EXPECT_EQ(r.run("find(\"b\", \"abc\")"), "1");
    EXPECT_EQ(r.run("s = \"abc\"; s[0]"), "a");
    EXPECT_EQ(r.run("s = \"abc\"; s[1, 2]"), "bc");
    EXPECT_EQ(r.run("any(\"a\", \"a\", 0, 1)"), "1");
    r.ctx->vars_offset = 0;
    EXPECT_EQ(r.run("find(\"b\", \"abc\")"), "2");
}

TEST(EvalVariables, Subscripts) {
    runner r;
    EXPECT_EQ(r.run("s = \"abc\"; s[2]"), "b");
    // Negative subscripts count back from the end, -1 being the last character.
    EXPECT_EQ(r.run("s = \"abc\"; s[-1]"), "c");
    EXPECT_EQ(r.run("s = \"abc\"; s[2] = \"X\"; s"), "aXc");
    EXPECT_EQ(r.run("s = \"abc\"; s[2] = \"XY\""),
              "error: Character assignment requires single character");
    EXPECT_EQ(r.run("s = \"abc\"; s[4]"), "error: Attempt to access nonexistant string character");
    EXPECT_EQ(r.run("l = (\"a\", \"b\"); l[2] = 5; l"), "[a|5]");
    EXPECT_EQ(r.run("l = (\"a\", \"b\"); l[1] = {\"x\"}"),
              "error: Attempt to store a list in a list element");
    // The second number is a count, not an end position: two elements starting at the second one.
    EXPECT_EQ(r.run("l = (\"a\", \"b\", \"c\"); l[2, 2]"), "[b|c]");
    EXPECT_EQ(r.run("s = \"abc\"; s[1] += \"x\""), "error: Cannot augment a structure component");
    EXPECT_EQ(r.run("n = 5; n[1]"), "error: Attempt to access an element of an atomic variable");
    EXPECT_EQ(r.run("s = \"abc\"; s[1, 1] = \"x\""),
              "error: Cannot store to or augment a subrange");
    // 2147483647 is the largest 32-bit integer; the increment is refused rather than wrapped to a
    // negative number.
    EXPECT_EQ(r.run("n = 2147483647; ++n"), "error: Integer overflow in increment operation");
    EXPECT_EQ(r.run("n = 5; n++; n"), "6");
    // The postfix form yields the old value, although the variable has already become 6, as the
    // row above shows.
    EXPECT_EQ(r.run("n = 5; n++"), "5");
    EXPECT_EQ(r.run("n = \"a\"; --n"), "error: Cannot decrement a noninteger value");
}

TEST(EvalLimits, SetLimits) {
    // A request above the ceiling is lowered to it, not refused.
    sy_set_limits(SY_LIMIT_STRING, 20000000);
    EXPECT_EQ(sy_maxstringsize, 10000000);
    // An unknown limit kind changes neither of the two limits.
    sy_set_limits(3, 5);
    EXPECT_EQ(sy_maxstringsize, 10000000);
    EXPECT_EQ(sy_maxlistsize, SY_DEFAULT_MAX_LIST);
    sy_set_limits(SY_LIMIT_LIST, 20000);
    EXPECT_EQ(sy_maxlistsize, 10000);
    // The limits are global variables, so leaving them raised would affect every later test in the
    // same process.
    sy_set_limits(SY_LIMIT_STRING, SY_DEFAULT_MAX_STRING);
    sy_set_limits(SY_LIMIT_LIST, SY_DEFAULT_MAX_LIST);
    sy_eval_context *ctx = sy_init_eval_context(2000000, 1, nullptr);
    EXPECT_EQ(ctx->vars_size, 1000000);
    sy_dispose_eval_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(EvalQuick, ParseAndEvaluate) {
    sy_eval_context *ctx = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason{};
    // A null text fails, yet the context has been created by then, with 64 variables and mode 3.
    // The caller owns it even after a failure, and the next call passes it in again.
    EXPECT_FALSE(sy_parse_quick(&ctx, nullptr, &exp, &list, &reason));
    EXPECT_EQ(str(reason), "Empty expression string is illegal");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->vars_size, 64);
    EXPECT_EQ(ctx->undef_vars, 3);
    bigvstringl *text = orve::new_clear_bigvstringl();
    // Mode 3 reads undefinedname as an empty string, so the sum is 4 * 4 + 0.
    orve::cs_sets(&text->val, "x = 4; x * x + length(undefinedname)");
    ASSERT_TRUE(sy_parse_quick(&ctx, text, &exp, &list, &reason)) << str(reason);
    sy_value result;
    ASSERT_TRUE(sy_eval_quick(ctx, exp, &result, &reason));
    EXPECT_EQ(show(result), "16");
    sy_dispose_value(&result);
    // Variables keep their values until a wipe.
    sy_wipe_eval_context(ctx);
    EXPECT_EQ(ctx->iter, 1);
    // The code, its literals, the source text and the context are released separately; disposing
    // of one does not stand in for another.
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    dispose_bigvstringl_list(&text);
    sy_dispose_eval_context(&ctx);
}

TEST(EvalQuick, WipeEmptiesVariables) {
    runner r(64, 1);
    EXPECT_EQ(r.run("v = 3; v"), "3");
    sy_wipe_eval_context(r.ctx);
    // Mode 1 turns the loss of the value into a visible error; modes 2 and 3 would read an empty
    // string here.
    EXPECT_EQ(r.run("v"), "error: Undefined function or variable \"v\" referenced");
    // A null context is accepted and ignored.
    sy_wipe_eval_context(nullptr);
}

} // namespace
