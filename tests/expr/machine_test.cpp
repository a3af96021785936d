/* machine_test.cpp - the stack machine run on compiled text: integer arithmetic and its
 * failures, the type table of the infix operators, list combination with tags, control flow,
 * stop propagation and the stack limit. Expected values are worked out by hand from the rules
 * of the language (32-bit two's complement, truncating division). */
#include "expr/runtime_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orve_test;

namespace {

// One row of a table: src is compiled and run with the runner's default flags (statements and
// loops), and want is the rendered result, so a run that fails is expected as "error: " followed
// by its text.
struct case_row {
    const char *src;
    const char *want;
};

// All rows share one runner and so one evaluation context; a row that uses variables assigns them
// before reading them and does not depend on the rows above it. A mismatch is reported with its
// source and the remaining rows still run.
void check_table(const std::vector<case_row> &rows) {
    runner r;
    for (const case_row &c : rows) EXPECT_EQ(r.run(c.src), c.want) << c.src;
}

// Addition and subtraction fail when the result leaves 32 bits, but multiplication wraps: 65537 *
// 65537 is 2^32 + 131073, which leaves 131073. Shift counts act modulo 32, so 1 << 33 equals 1 <<
// 1, and >> fills with zeros, which turns -1 >> 1 into 2147483647. The smallest integer divided by
// -1 overflows, yet its remainder is 0.
TEST(MachineArithmetic, IntegerRules) {
    check_table({
        {"2147483647 + 1", "error: Integer overflow"},
        {"-2147483647 - 2", "error: Integer underflow"},
        {"-2147483647 - 1", "-2147483648"},
        {"0 - (-2147483647 - 1)", "error: Integer overflow"},
        {"2147483647 - -1", "error: Integer overflow"},
        {"65536 * 65536", "0"},
        {"-5 * 3", "-15"},
        {"65537 * 65537", "131073"},
        {"-7 / 2", "-3"},
        {"-7 % 2", "-1"},
        {"7 % -2", "1"},
        {"1 / 0", "error: Attempt to divide by zero"},
        {"1 % 0", "error: Attempt to divide by zero"},
        {"(-2147483647 - 1) / -1", "error: Integer overflow"},
        {"(-2147483647 - 1) % -1", "0"},
        {"1 >> 33", "0"},
        {"1 << 33", "2"},
        {"-1 >> 1", "2147483647"},
        {"3 << 31", "-2147483648"},
        {"6 & 3", "2"},
        {"6 | 3", "7"},
        {"6 ^ 3", "5"},
        {"~0", "-1"},
        {"!5", "0"},
        {"!!5", "1"},
        {"1 ^^ 0", "1"},
    });
}

// An integer against a string is ordered as text: 2 > "10" holds because "2" sorts after "1". A
// search in a plain string gives the 1-based position of the match, so 12345 contains 34 is 3,
// while "is" and "matches" on a list give the number of the first item that fits. With ^ the order
// of the operands matters: 1 ^ "b" joins, "a" ^ 1 fails.
TEST(MachineTypes, PairsAndFailureTexts) {
    check_table({
        {"\"a\" + \"b\"", "ab"},
        {"1 + \"b\"", "1b"},
        {"\"a\" + 2", "a2"},
        {"\"a\" * \"b\"", "ab"},
        {"\"a\" | \"b\"", "ab"},
        {"1 ^ \"b\"", "1b"},
        {"\"a\" ^ \"b\"", "error: Internal error: Attempt to bitwise-xor incompatible types"},
        {"\"a\" ^ 1", "error: Internal error: Attempt to bitwise-xor incompatible types"},
        {"\"a\" - 1", "error: Attempt to subtract incompatible types"},
        {"\"a\" / 1", "error: Attempt to divide a noninteger value"},
        {"\"a\" % 1", "error: Attempt to take the modulus of a noninteger value"},
        {"\"a\" << 1", "error: Attempt to left shift a noninteger value"},
        {"\"a\" >> 1", "error: Attempt to right shift a noninteger value"},
        {"\"a\" & 1", "error: Attempt to bitwise-and a noninteger value"},
        {"~\"a\"", "error: Attempt to bitwise-not a noninteger value"},
        {"1 == \"1\"", "1"},
        {"\"ab\" != \"ab\"", "0"},
        {"(\"a\") == \"a\"", "1"},
        {"(\"a\", \"b\") == (\"a\", \"b\")", "1"},
        {"\"ab\" < \"abc\"", "1"},
        {"\"abc\" < \"abd\"", "1"},
        {"\"abd\" <= \"abc\"", "0"},
        {"2 > \"10\"", "1"},
        {"(\"a\", \"b\") < (\"a\", \"c\")", "1"},
        {"(\"a\", \"b\") + 1 == 1", "0"},
        {"!(\"a\", \"b\")", "error: Cannot convert list into boolean value"},
        {"\"ab\" contains \"b\"", "2"},
        {"\"a\" contains \"\"", "1"},
        {"\"\" contains \"a\"", "0"},
        {"\"AB\" contains \"ab\"", "0"},
        {"\"AB\" contains :comparator \"i;ascii-casemap\" \"ab\"", "1"},
        {"\"AB\" contains_phrase \"ab\"", "1"},
        {"12345 contains 34", "3"},
        {"(\"xa\", \"yb\") contains \"b\"", "2"},
        {"\"abbc\" matches \"a*c\"", "1"},
        {"\"ABBC\" matches \"a*c\"", "0"},
        {"\"abbc\" matches :comparator \"i;ascii-casemap\" \"A*C\"", "1"},
        {"\"abc\" matches \"a?c\"", "1"},
        {"\"\" matches \"\"", "1"},
        {"\"a\" matches \"\"", "0"},
        {"(\"x\", \"abc\") matches \"a*\"", "2"},
        {"(\"a\", \"b\") is \"b\"", "2"},
        {"(\"a\", \"b\") is \"c\"", "0"},
        {"(\"a\", \"b\", \"a\") is \"a\"", "1"},
        {"(\"b\", \"a\") is \"a\"", "2"},
        {"\"a\" is \"a\"", "1"},
    });
}

// With two lists, + pairs items by position and stops at the shorter one, ^ pairs them but starts
// the shorter one again (a1, b2, a3), * joins each left item with each right item, left item
// outermost, and | appends. A single value is joined to every item. An empty list in a + counts as
// empty text, so the other list comes back unchanged instead of being cut to nothing.
TEST(MachineLists, Combination) {
    check_table({
        {"(\"a\", \"b\") + \"x\"", "[ax|bx]"},
        {"\"x\" + (\"a\", \"b\")", "[xa|xb]"},
        {"(\"a\", \"b\") + (\"c\", \"d\", \"e\")", "[ac|bd]"},
        {"(\"a\", \"b\") * (\"c\", \"d\", \"e\")", "[ac|ad|ae|bc|bd|be]"},
        {"(\"a\", \"b\") | (\"c\", \"d\", \"e\")", "[a|b|c|d|e]"},
        {"(\"a\", \"b\", \"c\", \"d\", \"e\")", "[a|b|c|d|e]"},
        {"(\"a\", \"b\") ^ (\"1\", \"2\", \"3\")", "[a1|b2|a3]"},
        {"length(() | (\"a\", \"b\"))", "2"},
        {"() + (\"a\", \"b\")", "[a|b]"},
        {"(\"a\", \"b\") + 1", "[a1|b1]"},
    });
}

// A tag string holds the tag of the list first and then one character per item, so "!!+" is a list
// tagged "!" with items tagged "!" and "+". In the second case six pairs are possible but five
// come out: y (tagged "+") with 2 (tagged "!") yields nothing. In the third, the groups of b are
// taken in the order "!", blank, "*", which puts p2 before p1.
TEST(MachineLists, TagGroups) {
    runner r;
    // Left list tagged "!", elements "!" and "+"; right list untagged.
    EXPECT_EQ(r.run("a = (\"x\", \"y\"); settag(a, \"!!+\"); b = (\"1\", \"2\"); c = a + b; "
                    "string(c) + \"/\" + gettag(c)"),
              "x1y1/!!+");
    // Both tagged: the groups combine in the order of the table.
    EXPECT_EQ(r.run("a = (\"x\", \"y\", \"z\"); settag(a, \"*!+*\"); b = (\"1\", \"2\"); "
                    "settag(b, \"!*!\"); c = a * b; c + \"/\" + gettag(c)"),
              "[x2/*!!!+*|x1/*!!!+*|z2/*!!!+*|y1/*!!!+*|z1/*!!!+*]");
    // Untagged left, tagged right: the left's plain elements meet each right group in turn.
    EXPECT_EQ(r.run("a = (\"p\"); b = (\"1\", \"2\", \"3\"); settag(b, \"+ !*\"); c = a * b; "
                    "string(c) + \"/\" + gettag(c)"),
              "p2p1p3/ ! *");
}

TEST(MachineLists, ListLimit) {
    runner r;
    // The limit is set without naming a context, so it does not belong to r and outlives this test
    // unless it is put back.
    sy_set_limits(SY_LIMIT_LIST, 4);
    // Both a product (2 * 3 = 6 items) and a plain literal of 5 items go over the limit of 4. The
    // text still compiles; the failure comes from the run.
    EXPECT_EQ(r.run("(\"a\", \"b\") * (\"c\", \"d\", \"e\")"), "error: List too large");
    EXPECT_EQ(r.run("(\"a\", \"b\", \"c\", \"d\", \"e\")"), "error: List too large");
    // Exactly 4 items are allowed: the limit is inclusive.
    EXPECT_EQ(r.run("(\"a\", \"b\") * (\"c\", \"d\")"), "[ac|ad|bc|bd]");
    // Must be reached even after a mismatch, which is why the checks above are EXPECT and not
    // ASSERT; other tests build lists of five and six items.
    sy_set_limits(SY_LIMIT_LIST, SY_DEFAULT_MAX_LIST);
}

// An if without a taken branch gives 0. The 1 / 0 rows show that && and || skip their right side
// once the left decides. In the second loop exitif leaves when x is 4, before the addition, so y
// is 1 + 2 + 3 = 6. A stop ends the whole text with its value, from inside a loop too, and a
// compound assignment yields the value stored.
TEST(MachineControl, Statements) {
    check_table({
        {"if 0 {1}", "0"},
        {"if 1 {7} else {8}", "7"},
        {"if 0 {7} elsif 1 {9} else {8}", "9"},
        {"x = 1; loop { x = x + 1; exitif x > 5 }; x", "6"},
        {"x = 0; y = 0; loop { x = x + 1; exitif x > 3; y = y + x }; y", "6"},
        {"stop \"s\"; 5", "s"},
        {"x = 0; loop { x = x + 1; if x == 3 { stop x } }", "3"},
        {"0 && (1 / 0)", "0"},
        {"1 || (1 / 0)", "1"},
        {"1 && 0", "0"},
        {"x = 5; x += 3; x", "8"},
        {"x = 5; x <<= 2", "20"},
        {"a = \"q\"; b = \"r\"; a :=: b; a + b", "rq"},
    });
}

// Hand-built code: a call of f whose one argument is a loop whose body stops with "inner".
struct code_builder {
    // The code as one flat sequence; chain() cuts it into chunks, so lengths and skips are counted
    // here without regard to chunk borders.
    std::vector<sy_element> els;
    // Takes the string copies made by string() and call() and is released by the destructor. Run
    // and dispose of a chain while its builder is still alive.
    vstringl *list = nullptr;
    int32_t store = -1;
    ~code_builder() { dispose_vstringl_list(&list); }
    // Adds a number, which the machine reads by position: as a value, or as the length or argument
    // count that the preceding element calls for.
    void integer(int32_t n) {
        sy_element e{};
        e.token = sy_numbop;
        e.u.nval = n;
        els.push_back(e);
    }
    void token(sy_tokens t) {
        sy_element e{};
        e.token = t;
        els.push_back(e);
    }
    void string(const char *s) {
        sy_element e{};
        e.token = sy_stringop;
        sy_copysegstring_n(&e.u.str.sval, &list, s, static_cast<int32_t>(strlen(s)), &store);
        els.push_back(e);
    }
    // Adds the call element alone. The caller must follow it with the argument count and then, for
    // each argument, its length and its code.
    void call(const char *name, int32_t fref = 0) {
        sy_element e{};
        e.token = sy_funcop;
        sy_copysegstring_n(&e.u.call.fval, &list, name, static_cast<int32_t>(strlen(name)), &store);
        e.u.call.fref = fref;
        els.push_back(e);
    }
    // The chain of chunks; freed by the caller with sy_dispose_expression.
    sy_expression *chain() const {
        // tail points at the link to be filled next, which keeps the chunks in order; an empty
        // builder gives a null chain.
        sy_expression *head = nullptr, **tail = &head;
        for (size_t at = 0; at < els.size(); at += SY_CHUNK_ELEMENTS) {
            // The zeroed memory leaves link null, and that ends the chain at the last chunk.
            auto *c = static_cast<sy_expression *>(std::calloc(1, sizeof(sy_expression)));
            size_t n = std::min<size_t>(SY_CHUNK_ELEMENTS, els.size() - at);
            // Elements are numbered from 1 within a chunk, matching the start position 1 that
            // runner::eval passes; body[0] stays zero.
            for (size_t k = 0; k < n; ++k) c->body[k + 1] = els[at + k];
            c->length = static_cast<int32_t>(n);
            *tail = c;
            tail = &c->link;
        }
        return head;
    }
};

// Takes the place of sy_eval_function in the runner: evaluates argument 1 and hands its status
// back unchanged, so that a stop inside the argument reaches the caller as a stop.
int32_t eval_first_argument(void *, sy_function_operations, const vstring *, int32_t, int32_t,
                            sy_fparams *fp, intptr_t, sy_value *result, vstring *reason) {
    return sy_eval_arg(nullptr, 1, result, reason, fp);
}

// The stop has to travel out of the loop, the argument and the call. If any of them took it for an
// ordinary end, the run would go on to 99.
TEST(MachineControl, StopInLoopInArgumentEndsTheRun) {
    code_builder b;
    b.call("f");
    b.integer(1); // one argument
    b.integer(6); // its length: loop, slot, "inner", stop, then two more
    b.token(sy_loopop);
    // Length of the loop body: the string and the stop.
    b.integer(2);
    b.string("inner");
    b.token(sy_stopop);
    b.integer(1);
    b.token(sy_semiop);
    b.integer(99); // after the call: never reached
    sy_expression *exp = b.chain();
    runner r;
    r.routine = eval_first_argument;
    EXPECT_EQ(r.eval(exp), "inner");
    // The value alone would not tell a stop from a normal end; the status does.
    EXPECT_EQ(r.status, SY_STATUS_STOP);
    sy_dispose_expression(&exp);
}

TEST(MachineControl, StackOverflowAt4096) {
    code_builder b;
    // No ";" separates the values, so each one stays on the stack and the last pushed, 4095, is
    // the result.
    for (int32_t k = 0; k < SY_STACK_SIZE; ++k) b.integer(k);
    sy_expression *exp = b.chain();
    runner r;
    EXPECT_EQ(r.eval(exp), std::to_string(SY_STACK_SIZE - 1)); // 4096 values fit
    sy_dispose_expression(&exp);
    // chain() copies the elements, so the builder can be extended by one value and built again
    // after the first chain is gone.
    b.integer(0);
    exp = b.chain();
    EXPECT_EQ(r.eval(exp), "error: Interpreter stack overflow");
    sy_dispose_expression(&exp);
}

// Each block builds one broken sequence and expects an error text in place of a read outside the
// code or the stack. The same runner is used throughout, so a failed run must leave it usable.
TEST(MachineControl, MalformedCodeFailsCleanly) {
    code_builder b;
    b.integer(1);
    b.token(sy_ifop); // no length slot follows
    sy_expression *exp = b.chain();
    runner r;
    EXPECT_EQ(r.eval(exp), "error: Internal expression error: Required length is missing");
    sy_dispose_expression(&exp);
    code_builder c;
    // An addition with nothing on the stack to add.
    c.token(sy_addop);
    exp = c.chain();
    EXPECT_EQ(r.eval(exp), "error: Internal error: Interpreter stack underflow");
    sy_dispose_expression(&exp);
    code_builder d;
    d.integer(1);
    d.token(sy_elseop);
    d.integer(5); // skips past the end
    exp = d.chain();
    EXPECT_EQ(r.eval(exp), "error: Internal expression error: Skip past end attempted");
    sy_dispose_expression(&exp);
    code_builder e;
    // The number in the expected message is the value of this token and changes if the token list
    // is renumbered.
    e.token(sy_eostop);
    exp = e.chain();
    EXPECT_EQ(r.eval(exp), "error: Internal error: Invalid token value 70");
    sy_dispose_expression(&exp);
}

} // namespace

namespace {

// Tracing every element and the top of the stack changes no result.
TEST(MachineTrace, TracedRunGivesTheSameValue) {
    runner r;
    // The debug level sits in the upper bits of the flags, hence the shift. Loops are left out, as
    // the text has none.
    const int32_t traced = SY_FLAG_STATEMENTS | (7 << SY_FLAG_DEBUG_SHIFT);
    // Both streams are captured to keep the trace out of the test's own output.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // C++ leaves open which of the two runs comes first; that does no harm, since each assigns x
    // and s before it reads them.
    EXPECT_EQ(r.run("x = (\"a\", \"b\") + \"c\"; s = repl(\"z\", 70); x + s", traced),
              r.run("x = (\"a\", \"b\") + \"c\"; s = repl(\"z\", 70); x + s"));
    // Each capture has to be ended, because googletest allows only one capture per stream at a
    // time.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

} // namespace
