/* machine.cpp - the stack machine: runs compiled code on a value stack.
 *
 * Functions: sy_inner_eval (one activation over an element range), sy_eval_expression (a
 * top-level run on a fresh stack), orve::expr::listcat (list combination).
 *
 * An activation runs at most `limit` elements from (exp, i); every element it passes counts,
 * length slots and skipped code included. It is re-entered, on the same stack, for each
 * argument a callback evaluates and each loop body. Its record lives on the heap so that
 * nested activations (arguments inside arguments) keep small C++ frames: the front end accepts
 * 200 levels of nesting and those must run on a 256 KB thread stack.
 *
 * Status: 1 done, -1 an undefined value was met, -2 a stop ran (the stop's value is the
 * result), 0 failed (the text in `reason`, `result` the integer 0). Values the activation
 * pushed are disposed of at both ends and the stack goes back to its depth on entry; values
 * below that depth are never popped ("Interpreter stack underflow").
 *
 * Integer arithmetic: "+" and "-" test for overflow; "*" and the shifts work in unsigned 32-bit
 * arithmetic (products wrap, ">>" shifts in zeros, counts modulo 32); "/" and "%" truncate
 * toward zero, and the one quotient that does not fit (-2147483648 / -1) fails with "Integer
 * overflow" while its remainder is 0. A wildcard pattern that cannot be compiled matches
 * nothing.
 */
#include "expr/rtvalues.h"

#include "core/format.h"
#include "os/trace.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <memory>

using namespace orve::expr;
using orve::cs_len;
using orve::cs_set;

// Concatenation and templates check the first limit, listcat the second. A result of exactly the
// limit passes.
int32_t sy_maxstringsize = SY_DEFAULT_MAX_STRING;
int32_t sy_maxlistsize = SY_DEFAULT_MAX_LIST;

namespace {

sy_encode_routine encode_routine = nullptr;

// Characters of one block handed to the base64 encoder.
constexpr size_t encode_block = 1024;
// Low byte of a failed encoder status.
constexpr int32_t encoder_failure = 128;
// Line flags one template run records.
constexpr int32_t max_line_flags = 256;
// Trace levels: elements from 4, the top of the stack from 5.
constexpr int32_t trace_elements = 3;
constexpr int32_t trace_stack = 4;
// A traced string breaks after this many characters.
constexpr size_t trace_width = 60;

// A position in code stored as a chain of segments, with elements counted from 1. At the end of
// the last segment advance() leaves `i` one past the length, and valid() then reports the end.
struct cursor {
    const sy_expression *exp;
    int32_t i;
    bool valid() const { return exp != nullptr && i >= 1 && i <= exp->length; }
    const sy_element &el() const { return exp->body[i]; }
    void advance() {
        ++i;
        if (i > exp->length && exp->link != nullptr) {
            exp = exp->link;
            i = 1;
        }
    }
};

// State of one activation. `c` must grow in step with `cur`, because the main loop ends when `c`
// reaches `limit`; code that moves the cursor has to add to it. `name` is a scratch buffer for
// names and string literals, overwritten by the next use. `line_flags` collects entries until
// run_template uses them.
struct LOC_sy_inner_eval {
    sy_stack *stack;
    void *context;
    cursor cur;
    int32_t c = 0;
    int32_t limit;
    sy_eval_routine eval_function;
    bool *exitif;
    int32_t debug;
    intptr_t store;
    sy_value *result;
    vstring *reason;
    int32_t eval_val = SY_STATUS_DONE;
    int32_t floor; // stack depth on entry
    bool finished = false;
    sy_fparams fparams;
    vstring name;
    unsigned char line_flags[max_line_flags];
    int32_t nflags = 0;
};

// Writes the failure text and leaves by exception; sy_inner_eval catches it and returns status 0.
// Where a callee has already set the reason, eval_failure is thrown directly instead, because this
// function would replace the text.
[[noreturn, gnu::noinline]] void inner_eval_error(LOC_sy_inner_eval &a, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int32_t n = 0;
    vstrprintf(a.reason->body, SY_LITERAL_MAX, &n, format, va);
    va_end(va);
    a.reason->length = n;
    throw eval_failure{};
}

sy_value &top(LOC_sy_inner_eval &a) {
    return a.stack->body[a.stack->length];
}

// The stack memory is not cleared when allocated, so a new slot becomes the integer 0 before
// anything can dispose of it. The reference stays good while nested activations push above it,
// because the array does not move.
sy_value &push(LOC_sy_inner_eval &a) {
    if (a.stack->length >= SY_STACK_SIZE) inner_eval_error(a, "Interpreter stack overflow");
    sy_value &v = a.stack->body[++a.stack->length];
    set_integer(&v, 0);
    return v;
}

// Stopping at `floor` keeps an activation from disposing of values that belong to its caller.
void pop(LOC_sy_inner_eval &a, const char *text = "Interpreter stack underflow") {
    if (a.stack->length <= a.floor) inner_eval_error(a, "%s", text);
    sy_dispose_value(&top(a));
    --a.stack->length;
}

void need_top(LOC_sy_inner_eval &a, const char *text) {
    if (a.stack->length <= a.floor) inner_eval_error(a, "%s", text);
}

// The left operand of an infix operator.
sy_value &second(LOC_sy_inner_eval &a) {
    // Two values of this activation are needed: with floor 4, a depth of 5 fails and 6 passes.
    if (a.stack->length - 1 <= a.floor)
        inner_eval_error(a, "Internal error: Interpreter stack underflow");
    return a.stack->body[a.stack->length - 1];
}

// Reads the length slot after the current element and leaves the cursor on it, so the code it
// measures starts at next_of(cur).
int32_t sy_inner_eval_getlength(LOC_sy_inner_eval &a) {
    a.cur.advance();
    ++a.c;
    if (!a.cur.valid())
        inner_eval_error(a, "Internal expression error: Required length is missing");
    if (a.cur.el().token != sy_numbop)
        inner_eval_error(a, "Internal expression error: Noninteger required length");
    return a.cur.el().u.nval;
}

// Leaves the cursor on the last element skipped; the main loop then steps past it. From element 10
// of a 12-element segment, n = 5 gives 15, and 15 - 12 = 3 is the element in the next segment. The
// sum is 64 bits wide so that a large n cannot wrap.
void sy_inner_eval_skipexp(LOC_sy_inner_eval &a, int32_t n) {
    if (n <= 0) return;
    int64_t i = static_cast<int64_t>(a.cur.i) + n;
    const sy_expression *e = a.cur.exp;
    while (i > e->length) {
        if (e->link == nullptr)
            inner_eval_error(a, "Internal expression error: Skip past end attempted");
        i -= e->length;
        e = e->link;
    }
    a.cur.exp = e;
    a.cur.i = static_cast<int32_t>(i);
    a.c += n;
}

// The position after the current element.
cursor next_of(const cursor &c) {
    cursor n = c;
    n.advance();
    return n;
}

// Turns a callee's status into the state of this activation. An undefined value is noted and
// execution goes on; a stop ends the main loop after the current element.
void inner_eval_checkerror(LOC_sy_inner_eval &a, int32_t code) {
    switch (code) {
    case SY_STATUS_DONE:
        return;
    case SY_STATUS_UNDEFINED:
        a.eval_val = SY_STATUS_UNDEFINED;
        return;
    case SY_STATUS_FAILED:
        throw eval_failure{}; // the callee has set the reason
    case SY_STATUS_STOP:
        a.eval_val = SY_STATUS_STOP;
        a.finished = true;
        return;
    default:
        inner_eval_error(a, "Internal error: Illegal checkerror value");
    }
}

// The old value is released after the conversion, which still reads it, and before the integer
// overwrites it.
void to_bool(LOC_sy_inner_eval &a, sy_value &v) {
    int32_t b = 0;
    if (!sy_vtob(&v, &b, a.reason)) throw eval_failure{};
    sy_dispose_value(&v);
    set_integer(&v, b);
}

// Sets and reals go through their string form first. A value that is already a list is left alone,
// so callers can convert both operands of a pair without testing them.
void to_list(LOC_sy_inner_eval &a, sy_value &v) {
    if (v.tvalue == sy_numbop) {
        sy_ntol(&v);
    } else if (v.tvalue == sy_stringop) {
        if (!sy_stol(&v, a.reason)) throw eval_failure{};
    } else if (v.tvalue == sy_setop || v.tvalue == sy_realop) {
        sy_ntos(&v);
        if (!sy_stol(&v, a.reason)) throw eval_failure{};
    }
}

// Records the arguments of the call whose count slot is next; the cursor ends on the last
// element of the call.
int32_t record_arguments(LOC_sy_inner_eval &a, const char *too_many) {
    // Arguments are not evaluated here; their positions go to p[1] up to p[count] for the
    // callback, and p[0] stays free for an assigned value. For f(1, 2+3) the elements after the
    // call are count 2, length 1, the 1, length 3, then 2, 3 and the addition.
    int32_t count = sy_inner_eval_getlength(a);
    if (count > SY_MAX_ARGUMENTS || count < 0) inner_eval_error(a, "%s", too_many);
    for (int32_t j = 1; j <= count; ++j) {
        int32_t len = sy_inner_eval_getlength(a);
        cursor start = next_of(a.cur);
        a.fparams.p[j] = {start.exp, start.i, len < 0 ? 0 : len};
        sy_inner_eval_skipexp(a, len);
    }
    a.fparams.a = count;
    return count;
}

int32_t call(LOC_sy_inner_eval &a, sy_function_operations fop, const sy_element &e, int32_t argc,
             sy_value *slot) {
    // The caller must have filled the argument positions in `fparams` beforehand. The status is
    // returned untested, and callers hand it to inner_eval_checkerror.
    sy_segcopystring(&a.name, &e.u.call.fval, a.store);
    a.fparams.list = e.u.call.flist;
    a.fparams.debug_level = a.debug;
    return a.eval_function(a.context, fop, &a.name, e.u.call.fref, argc, &a.fparams, a.store, slot,
                           a.reason);
}

/* ---- operators ---------------------------------------------------------------------------- */

bool is_scalar(sy_tokens t) {
    return t == sy_numbop || t == sy_setop || t == sy_realop;
}

// A string pair: one operand a string, the other a string, integer, set or real.
bool string_pair(const sy_value &l, const sy_value &r) {
    return (l.tvalue == sy_stringop && (r.tvalue == sy_stringop || is_scalar(r.tvalue))) ||
           (r.tvalue == sy_stringop && is_scalar(l.tvalue));
}

// A list with a set or a real does not qualify, and the operators that ask here then fail.
bool list_pair(const sy_value &l, const sy_value &r) {
    auto ok = [](sy_tokens t) { return t == sy_listop || t == sy_numbop || t == sy_stringop; };
    return (l.tvalue == sy_listop || r.tvalue == sy_listop) && ok(l.tvalue) && ok(r.tvalue);
}

// The result takes the place of the left operand and keeps its tag. The length is tested before
// the left value is released. The right operand is left for infix() to pop.
void concatenate(LOC_sy_inner_eval &a, sy_value &l, sy_value &r) {
    sy_ntos(&l);
    sy_ntos(&r);
    std::string x, y;
    if (!flat_text(l, x) || !flat_text(r, y))
        inner_eval_error(a, "Internal error: String length incorrect");
    if (x.size() + y.size() > static_cast<size_t>(sy_maxstringsize))
        inner_eval_error(a, "Resultant string is too long");
    char tag = l.u.s.sattr;
    sy_dispose_value(&l);
    x += y;
    set_string(&l, x, tag);
}

// listcat leaves `r` as the integer 0, so the later pop in infix() has no list to free.
void combine_lists(LOC_sy_inner_eval &a, sy_value &l, sy_value &r, int32_t mode) {
    to_list(a, l);
    to_list(a, r);
    if (!listcat(&l, &r, mode, a.reason)) throw eval_failure{};
}

// x + y in 64 bits: every 32-bit result is delivered, -2147483648 included; a sum above the
// range is "Integer overflow", one below it "Integer underflow". The right operand of "-" is
// negated in 64 bits, so 0 - (-2147483648) overflows instead of wrapping.
int32_t checked_sum(LOC_sy_inner_eval &a, int64_t x, int64_t y) {
    int64_t s = x + y;
    if (s > INT32_MAX) inner_eval_error(a, "Integer overflow");
    if (s < INT32_MIN) inner_eval_error(a, "Integer underflow");
    return static_cast<int32_t>(s);
}

void add(LOC_sy_inner_eval &a, sy_value &l, sy_value &r) {
    if (l.tvalue == sy_numbop && r.tvalue == sy_numbop) {
        l.u.nvalue = checked_sum(a, l.u.nvalue, r.u.nvalue);
    } else if (string_pair(l, r)) {
        concatenate(a, l, r);
    } else if (l.tvalue == sy_listop && r.tvalue == sy_listop) {
        combine_lists(a, l, r, 0);
    } else if (list_pair(l, r)) {
        // Mode -1 repeats the shorter side: the untagged list a, b plus "x" gives ax, bx. Mode 0,
        // used above for two lists, stops at the shorter one and would give ax alone.
        combine_lists(a, l, r, -1);
    } else {
        inner_eval_error(a, "Internal error: Attempt to add incompatible types");
    }
}

void subtract(LOC_sy_inner_eval &a, sy_value &l, sy_value &r) {
    if (l.tvalue != sy_numbop || r.tvalue != sy_numbop)
        inner_eval_error(a, "Attempt to subtract incompatible types");
    l.u.nvalue = checked_sum(a, l.u.nvalue, -static_cast<int64_t>(r.u.nvalue));
}

uint32_t u32(int32_t v) {
    return static_cast<uint32_t>(v);
}
int32_t s32(uint32_t v) {
    return static_cast<int32_t>(v);
}

void integer_op(LOC_sy_inner_eval &a, sy_tokens op, sy_value &l, sy_value &r) {
    static const struct {
        sy_tokens op;
        const char *text;
    } texts[] = {
        {sy_divop, "Attempt to divide a noninteger value"},
        {sy_modop, "Attempt to take the modulus of a noninteger value"},
        {sy_lshiftop, "Attempt to left shift a noninteger value"},
        {sy_rshiftop, "Attempt to right shift a noninteger value"},
        {sy_bandop, "Attempt to bitwise-and a noninteger value"},
    };
    // The text names the operator. The five operators that infix() routes here are all in the
    // table, so a noninteger does not get past this block.
    if (l.tvalue != sy_numbop || r.tvalue != sy_numbop) {
        for (const auto &t : texts)
            if (t.op == op) inner_eval_error(a, "%s", t.text);
    }
    int32_t x = l.u.nvalue, y = r.u.nvalue;
    switch (op) {
    case sy_divop:
    case sy_modop:
        if (y == 0) inner_eval_error(a, "Attempt to divide by zero");
        // The else branch divides for both operators, and this quotient is undefined behaviour in
        // C++, so the remainder needs the early exit as well.
        if (x == INT32_MIN && y == -1) {
            if (op == sy_divop) inner_eval_error(a, "Integer overflow");
            l.u.nvalue = 0;
        } else {
            // The remainder takes the sign of `x`: for -7 and 3 the quotient is -2 and the result
            // is -7 + 6 = -1.
            l.u.nvalue = op == sy_divop ? x / y : x - (x / y) * y;
        }
        break;
    case sy_lshiftop:
        // Masking keeps the count below 32, where the C++ shift is defined. A count of 33 shifts
        // by 1, a count of -1 by 31.
        l.u.nvalue = s32(u32(x) << (u32(y) & 31u));
        break;
    case sy_rshiftop:
        // The unsigned operand brings in zeros from the left, so -1 >> 28 is 15.
        l.u.nvalue = s32(u32(x) >> (u32(y) & 31u));
        break;
    case sy_bandop:
        l.u.nvalue = x & y;
        break;
    default:
        break;
    }
}

// Unsigned arithmetic keeps the wrap defined: 65536 * 65536 gives 0. Strings are concatenated as
// for "+". Lists use mode 1, which crosses them, so untagged lists of 2 and 3 items give 6.
void multiply(LOC_sy_inner_eval &a, sy_value &l, sy_value &r) {
    if (l.tvalue == sy_numbop && r.tvalue == sy_numbop)
        l.u.nvalue = s32(u32(l.u.nvalue) * u32(r.u.nvalue));
    else if (string_pair(l, r))
        concatenate(a, l, r);
    else if (list_pair(l, r))
        combine_lists(a, l, r, 1);
    else
        inner_eval_error(a, "Internal error: Attempt to multiply incompatible types");
}

// For lists, mode 2 appends the right items after the left ones without joining any texts.
void bitwise_or(LOC_sy_inner_eval &a, sy_value &l, sy_value &r) {
    if (l.tvalue == sy_numbop && r.tvalue == sy_numbop)
        l.u.nvalue |= r.u.nvalue;
    else if (string_pair(l, r))
        concatenate(a, l, r);
    else if (list_pair(l, r))
        combine_lists(a, l, r, 2);
    else
        inner_eval_error(a, "Attempt to bitwise-or non-numeric values");
}

// Two lists are joined item by item with the shorter one repeated, so untagged lists of 3 and 2
// items give 3 items here, where "+" gives 2.
void bitwise_xor(LOC_sy_inner_eval &a, sy_value &l, sy_value &r) {
    if (l.tvalue == sy_numbop && r.tvalue == sy_numbop)
        l.u.nvalue ^= r.u.nvalue;
    else if (l.tvalue == sy_numbop && r.tvalue == sy_stringop)
        concatenate(a, l, r);
    else if (list_pair(l, r))
        combine_lists(a, l, r, -1);
    else
        inner_eval_error(a, "Internal error: Attempt to bitwise-xor incompatible types");
}

// Being noreturn, it lets callers end an if chain with it and still have their result variable set
// on the paths that go on.
[[noreturn]] void incompatible(LOC_sy_inner_eval &a) {
    inner_eval_error(a, "Attempt to compare incompatible types");
}

// Only -2 is treated as a failure. Other codes pass through, and text_test turns a remaining
// negative one into 0.
int32_t checked(LOC_sy_inner_eval &a, int32_t r) {
    if (r == -2) inner_eval_error(a, "Internal error: String length incorrect");
    return r;
}

// `eq` is the answer for equal operands, 1 for "==" and 0 for "!=": 5 != 5 yields 0 and 5 != 6
// yields 1. The string and list helpers receive it too, so one path serves both operators. An
// integer against a string is compared as text.
void equality(LOC_sy_inner_eval &a, sy_tokens op, sy_value &l, sy_value &r) {
    int32_t eq = op == sy_eqop ? 1 : 0;
    if (l.tvalue == sy_numbop && r.tvalue == sy_numbop) {
        l.u.nvalue = (l.u.nvalue == r.u.nvalue) ? eq : !eq;
        return;
    }
    if ((l.tvalue == sy_numbop && r.tvalue == sy_stringop) ||
        (l.tvalue == sy_stringop &&
         (r.tvalue == sy_numbop || r.tvalue == sy_setop || r.tvalue == sy_realop))) {
        sy_ntos(&l);
        sy_ntos(&r);
    } else if ((l.tvalue == sy_listop || r.tvalue == sy_listop) && list_pair(l, r)) {
        to_list(a, l);
        to_list(a, r);
    }
    int32_t v;
    if (l.tvalue == sy_stringop && r.tvalue == sy_stringop)
        v = checked(a, seq(l.u.s.svalue, r.u.s.svalue, l.u.s.slength, r.u.s.slength, eq));
    else if (l.tvalue == sy_listop && r.tvalue == sy_listop)
        v = leq(l.u.l.lvalue, r.u.l.lvalue, eq);
    else
        incompatible(a);
    // `l` still owns its string or list, which has to be released before the integer overwrites
    // it. `r` is left for the pop in infix().
    sy_dispose_value(&l);
    set_integer(&l, v);
}

// Each case is reduced to a rank below, at or above 0, which the switch maps to the operator; the
// default branch is sy_gtop. Two integers compare as numbers, but an integer against a string
// compares as text.
void ordering(LOC_sy_inner_eval &a, sy_tokens op, sy_value &l, sy_value &r) {
    int32_t rank;
    if (l.tvalue == sy_numbop && r.tvalue == sy_numbop) {
        rank = l.u.nvalue < r.u.nvalue ? -1 : (l.u.nvalue > r.u.nvalue ? 1 : 0);
    } else {
        if ((l.tvalue == sy_numbop && r.tvalue == sy_stringop) ||
            (l.tvalue == sy_stringop && r.tvalue == sy_numbop)) {
            sy_ntos(&l);
            sy_ntos(&r);
        } else if (list_pair(l, r)) {
            to_list(a, l);
            to_list(a, r);
        }
        if (l.tvalue == sy_stringop && r.tvalue == sy_stringop)
            rank = checked(a, srank(l.u.s.svalue, r.u.s.svalue, l.u.s.slength, r.u.s.slength));
        else if (l.tvalue == sy_listop && r.tvalue == sy_listop)
            rank = lrank(l.u.l.lvalue, r.u.l.lvalue);
        else
            incompatible(a);
    }
    int32_t v = 0;
    switch (op) {
    case sy_ltop:
        v = rank < 0;
        break;
    case sy_leop:
        v = rank <= 0;
        break;
    case sy_geop:
        v = rank >= 0;
        break;
    default:
        v = rank > 0;
        break;
    }
    sy_dispose_value(&l);
    set_integer(&l, v);
}

void text_test(LOC_sy_inner_eval &a, const sy_element &e, sy_value &l, sy_value &r) {
    sy_tokens op = e.token;
    sy_comparators cmp = e.u.cval;
    bool contains = op == sy_containsop || op == sy_contains_phraseop;
    // The containment operators turn integers into strings, so 1234 can be searched for 23.
    // "matches" and "is" do not, and two integers there end in the incompatible-types failure.
    if (contains && l.tvalue != sy_listop && r.tvalue != sy_listop) {
        if (l.tvalue == sy_numbop) sy_ntos(&l);
        if (r.tvalue == sy_numbop) sy_ntos(&r);
    }
    int32_t v;
    if (l.tvalue == sy_stringop && r.tvalue == sy_stringop) {
        const bigvstringl *x = l.u.s.svalue, *y = r.u.s.svalue;
        int32_t xl = l.u.s.slength, yl = r.u.s.slength;
        if (contains)
            v = checked(a, sfind(x, y, xl, yl, cmp));
        else if (op == sy_matchesop)
            v = checked(a, swild(x, y, xl, yl, cmp));
        else
            v = checked(a, seq(x, y, xl, yl, 1));
    } else if (list_pair(l, r)) {
        to_list(a, l);
        to_list(a, r);
        if (contains)
            v = lfind(l.u.l.lvalue, r.u.l.lvalue, cmp);
        else if (op == sy_matchesop)
            v = lwild(l.u.l.lvalue, r.u.l.lvalue, cmp);
        else
            v = lis(l.u.l.lvalue, r.u.l.lvalue);
    } else {
        incompatible(a);
    }
    if (v < 0) v = 0; // a pattern that does not compile matches nothing
    sy_dispose_value(&l);
    set_integer(&l, v);
}

// The helpers leave their result in the left slot, so popping the right operand completes the
// operation. If a helper throws, both slots are still on the stack and unwind() releases them.
void infix(LOC_sy_inner_eval &a, const sy_element &e) {
    sy_value &l = second(a);
    sy_value &r = top(a);
    switch (e.token) {
    case sy_addop:
        add(a, l, r);
        break;
    case sy_subop:
        subtract(a, l, r);
        break;
    case sy_mulop:
        multiply(a, l, r);
        break;
    case sy_divop:
    case sy_modop:
    case sy_lshiftop:
    case sy_rshiftop:
    case sy_bandop:
        integer_op(a, e.token, l, r);
        break;
    case sy_borop:
        bitwise_or(a, l, r);
        break;
    case sy_bxorop:
        bitwise_xor(a, l, r);
        break;
    case sy_eqop:
    case sy_neop:
        equality(a, e.token, l, r);
        break;
    case sy_ltop:
    case sy_leop:
    case sy_geop:
    case sy_gtop:
        ordering(a, e.token, l, r);
        break;
    default:
        text_test(a, e, l, r);
        break;
    }
    pop(a);
}

/* ---- templates ---------------------------------------------------------------------------- */

struct template_writer {
    LOC_sy_inner_eval &a;
    std::string &out;
    int32_t col = 0;
    bool failed = false; // a failure met while the encoder was handing output back

    void check() {
        if (out.size() > static_cast<size_t>(sy_maxstringsize))
            inner_eval_error(a, "Resultant string is too long");
    }
    // `col` counts the characters on the current output line. If one more would exceed
    // sy_maxtemplateline, a line end and a blank go out first, and that blank is column 1 of the
    // continuation. CR and LF reset the count and are not counted themselves.
    void put(char ch) {
        if (ch == '\r' || ch == '\n') {
            col = 0;
        } else if (col + 1 > sy_maxtemplateline) {
            out += "\r\n ";
            col = 1;
        }
        if (ch != '\r' && ch != '\n') ++col;
        out += ch;
        check();
    }
    void put(const std::string &s) {
        for (char ch : s) put(ch);
    }
    void line_end() {
        put('\r');
        put('\n');
    }

    // The encoder hands its output back through this function. A failure is remembered in
    // `failed`, and base64() throws it again once the encoder has returned.
    static int32_t encoded_piece(void *context, const bigvstring *line) {
        auto *w = static_cast<template_writer *>(context);
        try {
            for (int32_t k = 0; k < cs_len(line); ++k) w->put(line->body[k]);
        } catch (const eval_failure &) {
            w->failed = true; // never throw through the encoder
            return encoder_failure;
        }
        return 0;
    }

    void base64(const std::string &s) {
        if (encode_routine == nullptr) inner_eval_error(a, "Internal error in encode_bigvstring");
        auto state = std::make_unique<sy_encoder_state>();
        auto block = std::make_unique<bigvstring>();
        size_t at = 0;
        // The loop runs at least once, so an empty text still reaches the encoder with `last` set.
        // A text of 2500 characters goes out as blocks of 1024, 1024 and 452, the third marked
        // last.
        do {
            size_t k = std::min(encode_block, s.size() - at);
            cs_set(block.get(), s.data() + at, static_cast<int32_t>(k));
            at += k;
            bool last = at >= s.size();
            int32_t st = encode_routine(block.get(), false, last, state.get(), encoded_piece, this);
            // Tested before the status, because encoded_piece has left its own reason and the
            // general message below would replace it.
            if (failed) throw eval_failure{};
            if ((st & 0xFF) >= encoder_failure)
                inner_eval_error(a, "Internal error in encode_bigvstring");
        } while (at < s.size());
    }

    // One output line: the tag, then name ":" value, the value in base64 where needed.
    void line(std::string text, char tag) {
        // A "." tag is written as "!" and costs the text its last character. A blank tag writes
        // nothing.
        if (tag != ' ') put(tag == '.' ? '!' : tag);
        if (tag == '.' && !text.empty()) text.pop_back();
        check();
        size_t colon = text.find(':');
        if (colon == std::string::npos) {
            put(text);
        } else {
            put(text.substr(0, colon + 1));
            std::string rest = text.substr(colon + 1);
            bool eight = std::any_of(rest.begin(), rest.end(), [](char ch) {
                auto u = static_cast<unsigned char>(ch);
                return u < 32 || u >= 127;
            });
            // One blank after the colon is dropped because a blank is written back below. A second
            // one belongs to the value and forces base64. "cn: Bob" comes out unchanged, while
            // "cn:  Bob" becomes "cn::", a blank and the encoded form of " Bob".
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            bool unsafe_start =
                !rest.empty() && (rest[0] == ' ' || rest[0] == ':' || rest[0] == '<');
            if (eight || unsafe_start) {
                put(':');
                put(' ');
                base64(rest);
            } else {
                put(' ');
                put(rest);
            }
        }
        line_end();
    }
};

std::string literal_piece(const std::string &text, int32_t p, int32_t n) {
    // A position outside the text gives an empty piece, where substr would throw beyond the end. A
    // count that runs past the end is cut by substr.
    if (p < 0 || n <= 0 || static_cast<size_t>(p) >= text.size()) return {};
    return text.substr(static_cast<size_t>(p), static_cast<size_t>(n));
}

void one_element(sy_value *v, const std::string &s) {
    set_list(v, item_list{{s, SY_DEFAULT_TAG}});
}

// Combines a literal text onto every element of list v (mode 1), in front when `front`.
void combine_literal(LOC_sy_inner_eval &a, sy_value &v, const std::string &lit, bool front) {
    // With a single literal item, mode 1 adds the literal to the items of `v` without multiplying
    // them. As the right operand, `l` is released by listcat on success and failure; as the left
    // operand it keeps its value on failure and must be released here.
    if (lit.empty()) return;
    sy_value l;
    one_element(&l, lit);
    if (!front) {
        if (!listcat(&v, &l, 1, a.reason)) throw eval_failure{};
        return;
    }
    if (!listcat(&l, &v, 1, a.reason)) {
        sy_dispose_value(&l);
        throw eval_failure{};
    }
    move_value(&v, &l);
}

// The table holds the number of lines, the number of expression values, then for each line a count
// E and E + 1 pairs of position and length in the literal text. Literal 0 stands before the first
// value, literal E after the last, the others in between. On the stack the accumulator lies below
// the expression values, which follow in line order.
[[gnu::noinline]] void run_template(LOC_sy_inner_eval &a, const sy_element &e) {
    vstring tv, tc;
    sy_segcopystring(&tv, &e.u.tmpl.tval, a.store);
    sy_segcopystring(&tc, &e.u.tmpl.tchr, a.store);
    std::string text(tv.body, static_cast<size_t>(cs_len(&tv)));
    std::string table(tc.body, static_cast<size_t>(cs_len(&tc)));
    auto tab = [&](size_t k) -> int32_t {
        return k < table.size() ? static_cast<unsigned char>(table[k]) : 0;
    };
    int32_t lines = tab(0), exprs = tab(1);
    // With a depth of 10 and 3 expressions, the accumulator is slot 7 and the values are slots 8
    // to 10. A base at or below `floor` would reach into the caller's values.
    int32_t base = a.stack->length - exprs; // the accumulator's slot
    if (base <= a.floor) inner_eval_error(a, "Interpreter stack underflow");
    sy_value &acc = a.stack->body[base];
    if (acc.tvalue != sy_stringop)
        inner_eval_error(a, "Internal error: Zeroeth parameter to template must be string");
    // Output starts from the accumulator's text, so new lines are appended to it and the size
    // limit covers the whole.
    std::string out;
    if (!flat_text(acc, out)) inner_eval_error(a, "Internal error: String length incorrect");
    template_writer w{a, out};
    size_t pos = 2;
    int32_t x = 0; // expressions of the lines done
    for (int32_t ln = 0; ln < lines; ++ln) {
        int32_t E = tab(pos);
        auto lit = [&](int32_t k) {
            return literal_piece(text, tab(pos + 1 + 2 * static_cast<size_t>(k)),
                                 tab(pos + 2 + 2 * static_cast<size_t>(k)));
        };
        // Flags come from sy_saveundefinedop elements run earlier. 0, stored for an undefined
        // value, drops the line; 2 runs the finished texts as names; other values write the line,
        // as does a missing flag.
        int32_t flag = ln < a.nflags ? a.line_flags[ln] : 1;
        // The destructor moves `pos` and `x` to the next line whichever way the loop body is left,
        // so the `continue` statements need no bookkeeping. For E = 2 a line takes 1 + 2 * 3 = 7
        // table bytes, which is 3 + 2 * E.
        struct advance_line {
            size_t &pos;
            int32_t &x;
            int32_t E;
            ~advance_line() {
                pos += 3 + 2 * static_cast<size_t>(E);
                x += E;
            }
        } step{pos, x, E};
        if (flag == 0) continue;
        // A line without expressions is written as it stands, without the tag and base64 treatment
        // of line().
        if (E == 0) {
            w.put(lit(0));
            w.line_end();
            continue;
        }
        if (base + x + E > a.stack->length) inner_eval_error(a, "Interpreter stack underflow");
        sy_value &v = a.stack->body[base + 1 + x];
        // Folds the values of the line into the first one. Texts are joined with the literal
        // between them. Once either side is a list the result is a list, and mode 1 crosses the
        // items: 2 untagged items followed by 3 give 6.
        for (int32_t k = 1; k < E; ++k) {
            sy_value &next = a.stack->body[base + 1 + x + k];
            if (is_scalar(v.tvalue)) sy_ntos(&v);
            if (v.tvalue == sy_stringop) {
                if (is_scalar(next.tvalue)) sy_ntos(&next);
                // `v` becomes a list here and drops into the list branch below, which also takes
                // the remaining values of the line.
                if (next.tvalue == sy_listop) {
                    to_list(a, v);
                } else {
                    std::string s, t;
                    if (!flat_text(v, s) || !flat_text(next, t))
                        inner_eval_error(a, "Internal error: String length incorrect");
                    s += lit(k);
                    s += t;
                    if (s.size() > static_cast<size_t>(sy_maxstringsize))
                        inner_eval_error(a, "Resultant template string is too long");
                    char tag = v.u.s.sattr;
                    sy_dispose_value(&v);
                    set_string(&v, s, tag);
                    continue;
                }
            }
            if (v.tvalue == sy_listop) {
                to_list(a, next);
                combine_literal(a, v, lit(k), false);
                if (!listcat(&v, &next, 1, a.reason)) throw eval_failure{};
                set_integer(&next, 0);
            }
        }
        if (is_scalar(v.tvalue)) sy_ntos(&v);
        // Flag 2 is handled in the list code further down, so a single text is wrapped to share
        // that path.
        if (flag == 2 && v.tvalue == sy_stringop) to_list(a, v);
        if (v.tvalue == sy_stringop) {
            std::string s;
            if (!flat_text(v, s)) inner_eval_error(a, "Internal error: String length incorrect");
            s += lit(E);
            if (s.size() > static_cast<size_t>(sy_maxstringsize))
                inner_eval_error(a, "Resultant template string is too long");
            w.line(lit(0) + s, v.u.s.sattr);
            continue;
        }
        if (v.tvalue != sy_listop) continue;
        combine_literal(a, v, lit(E), false);
        if (flag != 2) {
            for (const list_item &it : list_items(v)) w.line(lit(0) + it.text, it.tag);
            continue;
        }
        // With the leading literal joined as well, an item holds the complete line text, which is
        // then used as the name to load.
        combine_literal(a, v, lit(0), true);
        for (const list_item &it : list_items(v)) {
            if (it.text.size() > static_cast<size_t>(SY_LITERAL_MAX)) continue;
            vstring name;
            cs_set(&name, it.text.data(), static_cast<int32_t>(it.text.size()));
            sy_value scratch;
            set_integer(&scratch, 0);
            a.fparams.a = 0;
            a.fparams.list = false;
            // The name is loaded without arguments and its value is thrown away. An undefined
            // value is accepted, while a stop ends in the failure below.
            int32_t st = a.eval_function(a.context, sy_function_load, &name, 0, 0, &a.fparams,
                                         a.store, &scratch, a.reason);
            sy_dispose_value(&scratch);
            if (st == SY_STATUS_FAILED) throw eval_failure{};
            if (st != SY_STATUS_DONE && st != SY_STATUS_UNDEFINED)
                inner_eval_error(a, "Internal error: Illegal  template error value");
        }
    }
    while (a.stack->length > base) pop(a);
    sy_dispose_value(&acc);
    set_string(&acc, out);
    a.nflags = 0;
}

/* ---- trace -------------------------------------------------------------------------------- */

bool trace_line(void *, const hugevstring *line) {
    debug_write_line("    %.*s\n", static_cast<int>(cs_len(line)), line->body);
    return true;
}

void trace_element(LOC_sy_inner_eval &a) {
    debug_write_line("  Eval:\n");
    sy_dump_expression(a.cur.exp, a.cur.i, 1, a.store, nullptr, trace_line);
}

void trace_top(LOC_sy_inner_eval &a) {
    if (a.stack->length <= 0) return;
    const sy_value &v = top(a);
    if (v.tvalue == sy_numbop) {
        debug_write_line("  TOS: %d\n", static_cast<int>(v.u.nvalue));
    } else if (v.tvalue == sy_stringop) {
        std::string s;
        chain_text(v.u.s.svalue, v.u.s.slength, s);
        std::string shown = "\"";
        // Breaks fall before characters 60, 120 and so on, counted from 0, so a text of exactly 60
        // characters stays on one line.
        for (size_t k = 0; k < s.size(); ++k) {
            if (k > 0 && k % trace_width == 0) shown += "\n        ";
            shown += s[k];
        }
        shown += "\"";
        debug_write_line("  TOS: %.*s\n", static_cast<int>(shown.size()), shown.data());
    } else if (v.tvalue == sy_listop) {
        std::string shown = "[";
        bool firstitem = true;
        for (const list_item &it : list_items(v)) {
            if (!firstitem) shown += ",\n        ";
            firstitem = false;
            shown += "\"" + it.text + "\"";
        }
        shown += "]";
        debug_write_line("  TOS: %.*s\n", static_cast<int>(shown.size()), shown.data());
    } else {
        debug_write_line("  TOS: \n");
    }
}

/* ---- elements ----------------------------------------------------------------------------- */

void assignment(LOC_sy_inner_eval &a, const sy_element &op) {
    // After the operator the code holds length n, the right side, length m, and the target as
    // sy_funcop with its count and arguments. The right side is not evaluated here; its position
    // goes into p[0] for the callback.
    int32_t n = sy_inner_eval_getlength(a);
    cursor right = next_of(a.cur);
    sy_inner_eval_skipexp(a, n);
    int32_t m = sy_inner_eval_getlength(a);
    a.cur.advance();
    ++a.c;
    if (!a.cur.valid() || a.cur.el().token != sy_funcop)
        inner_eval_error(a, "Left hand side of assignment must be a variable");
    const sy_element &target = a.cur.el();
    int32_t count =
        record_arguments(a, "Internal error: Too many parameters in variable reference");
    int32_t used = 0;
    for (int32_t j = 1; j <= count; ++j) used += a.fparams.p[j].limit + 1;
    // The left side must be a single variable reference: 2 elements for name and count, plus a
    // length slot and the code of each argument. For x(1) = 5, m is 4 and `used` is 2.
    if (m - 2 != used) inner_eval_error(a, "Left hand side of assignment must be a variable");
    a.fparams.p[0] = {right.exp, right.i, n < 0 ? 0 : n};
    // The combined assignment operators share sy_function_augment.
    sy_function_operations fop = op.token == sy_assop    ? sy_function_store
                                 : op.token == sy_exchop ? sy_function_exchange
                                                         : sy_function_augment;
    sy_value &slot = push(a);
    inner_eval_checkerror(a, call(a, fop, target, count, &slot));
}

// Runs the body as a nested activation until the exit flag is set or a pass fails or stops; an
// undefined value is noted and the loop goes on. The slot is pushed first, so an empty body leaves
// the integer 0 as the value. Otherwise the value of the last pass remains.
void loop(LOC_sy_inner_eval &a) {
    sy_value &slot = push(a);
    int32_t n = sy_inner_eval_getlength(a);
    if (n <= 0) return;
    cursor body = next_of(a.cur);
    sy_inner_eval_skipexp(a, n);
    // Enclosing loops use the same flag. Without saving and restoring it, an exit from this loop
    // would also end the one around it.
    bool saved = *a.exitif;
    *a.exitif = false;
    int32_t st = SY_STATUS_DONE;
    while (!*a.exitif) {
        sy_dispose_value(&slot);
        set_integer(&slot, 0);
        int32_t level = a.debug;
        // The nested activation takes the present depth as its floor, so it cannot pop the slot or
        // anything below it. A debug level changed in the body comes back through `level`.
        st = sy_inner_eval(a.stack, a.context, body.exp, body.i, n, a.eval_function, a.exitif,
                           &level, a.store, &slot, a.reason);
        a.debug = level;
        if (st == SY_STATUS_FAILED || st == SY_STATUS_STOP) break;
        if (st == SY_STATUS_UNDEFINED) a.eval_val = SY_STATUS_UNDEFINED;
    }
    *a.exitif = saved;
    if (st == SY_STATUS_FAILED) throw eval_failure{};
    if (st == SY_STATUS_STOP) inner_eval_checkerror(a, st);
}

// Elements with lengths or arguments behind them leave the cursor on the last slot they used, and
// the main loop then steps on. `e` stays valid when the cursor moves, because it refers to the
// code itself.
void execute(LOC_sy_inner_eval &a) {
    const sy_element &e = a.cur.el();
    switch (e.token) {
    case sy_numbop:
        set_integer(&push(a), e.u.nval);
        break;
    case sy_realop: {
        sy_value &v = push(a);
        v.tvalue = sy_realop;
        v.u.rvalue = e.u.rval;
        break;
    }
    case sy_setop: {
        sy_value &v = push(a);
        v.tvalue = sy_setop;
        sy_set_copy(&v.u.scvalue, &e.u.scval);
        break;
    }
    case sy_stringop: {
        sy_value &v = push(a);
        sy_segcopystring(&a.name, &e.u.str.sval, a.store);
        set_string(&v, a.name.body, static_cast<size_t>(cs_len(&a.name)));
        break;
    }
    case sy_rcurlop:
        set_list(&push(a), item_list{});
        break;
    case sy_keywordop:
        sy_segcopystring(&a.name, &e.u.kval, a.store);
        inner_eval_error(a, "Keyword \":%v\" invalid in this context", &a.name);
    case sy_funcop: {
        sy_value &slot = push(a);
        int32_t count = record_arguments(a, "Internal error: Too many parameters in function call");
        inner_eval_checkerror(a, call(a, sy_function_load, e, count, &slot));
        break;
    }
    case sy_preincop:
    case sy_predecop:
    case sy_postincop:
    case sy_postdecop: {
        // The order must match the four tokens, which have to be consecutive from sy_preincop,
        // since the distance from it is the index. No count slot is read for these elements, so
        // the argument count is set to 0 by hand.
        static const sy_function_operations ops[] = {
            sy_function_preincrement, sy_function_predecrement, sy_function_postincrement,
            sy_function_postdecrement};
        sy_value &slot = push(a);
        a.fparams.a = 0;
        inner_eval_checkerror(a, call(a, ops[e.token - sy_preincop], e, 0, &slot));
        break;
    }
    case sy_assop:
    case sy_exchop:
    case sy_assaddop:
    case sy_asssubop:
    case sy_assmulop:
    case sy_assdivop:
    case sy_assmodop:
    case sy_assandop:
    case sy_assorop:
    case sy_assxorop:
    case sy_asslshop:
    case sy_assrshop:
        assignment(a, e);
        break;
    // Pushes a copy of what the caller's result slot holds at this moment, so that slot must
    // contain a proper value before the run; loop() resets it before each pass.
    case sy_lparenop:
        sy_copy_value(&push(a), a.result);
        break;
    case sy_semiop:
        pop(a);
        break;
    // A false condition skips the branch; a true one passes over the length slot and runs into it.
    // The condition stays on the stack either way.
    case sy_ifop: {
        need_top(a, "Interpreter stack underflow");
        to_bool(a, top(a));
        if (top(a).u.nvalue == 0)
            sy_inner_eval_skipexp(a, sy_inner_eval_getlength(a));
        else
            sy_inner_eval_getlength(a);
        break;
    }
    case sy_elseop:
        sy_inner_eval_skipexp(a, sy_inner_eval_getlength(a));
        break;
    case sy_loopop:
        loop(a);
        break;
    // A true condition ends this activation with that value as its result and sets the flag that
    // loop() tests. A false one stays on the stack as 0.
    case sy_exitifop:
        need_top(a, "Interpreter stack underflow");
        to_bool(a, top(a));
        if (top(a).u.nvalue != 0) {
            *a.exitif = true;
            a.finished = true;
        }
        break;
    // The top of the stack at this point becomes the result, since sy_inner_eval still moves it
    // out after `finished` ends the loop.
    case sy_stopop:
        a.eval_val = SY_STATUS_STOP;
        a.finished = true;
        break;
    // The length is read in both cases, because its slot has to be passed. For 0 && x the 0 stays
    // as the result and x is skipped; for a true left side the value is popped and x supplies the
    // result. "||" works the other way round.
    case sy_andop:
    case sy_orop: {
        need_top(a, "Interpreter stack underflow");
        to_bool(a, top(a));
        bool truth = top(a).u.nvalue != 0;
        int32_t n = sy_inner_eval_getlength(a);
        if (truth == (e.token == sy_andop))
            pop(a); // the right side decides
        else
            sy_inner_eval_skipexp(a, n);
        break;
    }
    case sy_boolop:
    case sy_notop:
        need_top(a, "Interpreter stack underflow");
        to_bool(a, top(a));
        if (e.token == sy_notop) top(a).u.nvalue = !top(a).u.nvalue;
        break;
    // Both sides have been evaluated already, as neither can settle the result alone. to_bool
    // makes them integers that can be compared directly.
    case sy_xorop: {
        sy_value &l = second(a);
        to_bool(a, l);
        to_bool(a, top(a));
        l.u.nvalue = l.u.nvalue != top(a).u.nvalue;
        pop(a);
        break;
    }
    case sy_bnotop:
        need_top(a, "Interpreter stack underflow in bitwise-not");
        if (top(a).tvalue != sy_numbop)
            inner_eval_error(a, "Attempt to bitwise-not a noninteger value");
        top(a).u.nvalue = ~top(a).u.nvalue;
        break;
    case sy_listop: {
        // Integers and strings become one-element lists; sets and reals stay as they are.
        need_top(a, "Interpreter stack underflow in list operation");
        sy_value &v = top(a);
        if (v.tvalue == sy_numbop || v.tvalue == sy_stringop) to_list(a, v);
        break;
    }
    // Appends the list on top to the one below it. Integers and strings must have gone through
    // sy_listop first, as a nonlist fails here.
    case sy_commaop: {
        sy_value &l = second(a);
        if (l.tvalue != sy_listop || top(a).tvalue != sy_listop)
            inner_eval_error(a, "Attempt to list-concatenate a nonlist value");
        if (!listcat(&l, &top(a), 2, a.reason)) throw eval_failure{};
        pop(a);
        break;
    }
    // The new level holds for the rest of this activation and goes back to the caller through
    // `debug_level`.
    case sy_debugop:
        if (a.debug > 0 || e.u.dval > 0)
            debug_write_line("  Filter debug level set to %d.\n", static_cast<int>(e.u.dval));
        a.debug = e.u.dval;
        break;
    // This element and the next two manage the undefined status between template lines. Clearing
    // forgets the stored flags and the status. Saving stores the status as a flag, with -1
    // becoming 0, and resets it. Setting changes the status unless an undefined value has been
    // met, so undefined wins.
    case sy_clearundefinedop:
        a.nflags = 0;
        a.eval_val = SY_STATUS_DONE;
        break;
    case sy_saveundefinedop:
        if (a.nflags < max_line_flags)
            a.line_flags[a.nflags++] = static_cast<unsigned char>(std::max(a.eval_val, 0));
        a.eval_val = SY_STATUS_DONE;
        break;
    case sy_setundefinedop:
        if (a.eval_val != SY_STATUS_UNDEFINED) a.eval_val = e.u.nval;
        break;
    case sy_templateop:
        run_template(a, e);
        break;
    case sy_addop:
    case sy_subop:
    case sy_mulop:
    case sy_divop:
    case sy_modop:
    case sy_lshiftop:
    case sy_rshiftop:
    case sy_bandop:
    case sy_borop:
    case sy_bxorop:
    case sy_eqop:
    case sy_neop:
    case sy_ltop:
    case sy_leop:
    case sy_geop:
    case sy_gtop:
    case sy_containsop:
    case sy_contains_phraseop:
    case sy_matchesop:
    case sy_isop:
        infix(a, e);
        break;
    default:
        inner_eval_error(a, "Internal error: Invalid token value %d", static_cast<int>(e.token));
    }
}

// Has no checks that could throw, unlike pop(), so it can clean up after a failure.
void unwind(LOC_sy_inner_eval &a) {
    while (a.stack->length > a.floor) {
        sy_dispose_value(&top(a));
        --a.stack->length;
    }
}

} // namespace

namespace orve::expr {

namespace {

// The top bit of a tag is ignored: 0xA1 counts as "!", which is 0x21. Tags other than the three
// named fall into the plain group.
char group_of(char tag) {
    auto u = static_cast<unsigned char>(tag);
    if (u & 0x80) u = static_cast<unsigned char>(u - 128);
    char t = static_cast<char>(u);
    return (t == '!' || t == '+' || t == '*') ? t : ' ';
}

// One row joins a left group with a right group and gives the tag of the joined items. Rows are
// applied in table order, which sets the order of the output.
struct group_pair {
    char left, right, result;
};
constexpr group_pair plain_pairs[] = {{' ', ' ', ' '}};
constexpr group_pair right_tagged[] = {
    {' ', '!', '!'}, {' ', '+', '+'}, {' ', ' ', ' '}, {' ', '*', '*'}};
constexpr group_pair left_tagged[] = {
    {'!', ' ', '!'}, {'+', ' ', '+'}, {' ', ' ', ' '}, {'*', ' ', '*'}};
// "*" joins with any group opposite and takes over its tag. There is no row for "!" with "+", nor
// for a plain item with either, so those items are not joined.
constexpr group_pair both_tagged[] = {
    {'!', '!', '!'}, {'!', '*', '!'}, {'*', '!', '!'}, {'+', '+', '+'}, {'+', '*', '+'},
    {'*', '+', '+'}, {' ', ' ', ' '}, {' ', '*', ' '}, {'*', ' ', ' '}, {'*', '*', '*'}};

// If the list as a whole is untagged, its items count as plain whatever their own tags say.
item_list group(const item_list &items, char list_tag, char g) {
    item_list out;
    for (const list_item &it : items)
        if ((list_tag == ' ' ? ' ' : group_of(it.tag)) == g) out.push_back(it);
    return out;
}

// For a, b, c and x, y: mode 0 gives ax, by; mode 1 gives ax, ay, bx, by, cx, cy; otherwise the
// shorter side repeats and gives ax, by, cx. Neither list may be empty, since the last case takes
// remainders by their sizes; listcat sees to that.
void combine(item_list &out, const item_list &l, const item_list &r, int32_t mode, char tag) {
    auto put = [&](const list_item &x, const list_item &y) {
        std::string t = x.text + y.text;
        if (t.size() > static_cast<size_t>(SY_NODE_TEXT)) t.resize(SY_NODE_TEXT);
        out.push_back({t, tag});
    };
    size_t n = l.size(), m = r.size();
    if (mode == 0) {
        for (size_t k = 0; k < std::min(n, m); ++k) put(l[k], r[k]);
    } else if (mode == 1) {
        for (const list_item &x : l)
            for (const list_item &y : r) put(x, y);
    } else {
        for (size_t k = 0; k < std::max(n, m); ++k) put(l[k % n], r[k % m]);
    }
}

} // namespace

// `src` is released and becomes the integer 0 on success and failure alike. `dst` is replaced on
// success and keeps its value on failure. The result is built in `out` before either is released.
bool listcat(sy_value *dst, sy_value *src, int32_t mode, vstring *reason) {
    item_list l = list_items(*dst), r = list_items(*src);
    char ltag = dst->u.l.lattr, rtag = src->u.l.lattr;
    item_list out;
    char tag = ltag;
    // If either list is empty, the other modes append too, so the outcome is the items of the
    // other list.
    if (mode == 2 || l.empty() || r.empty()) {
        out = l;
        out.insert(out.end(), r.begin(), r.end());
        if (!l.empty() && !r.empty() && ltag == ' ') tag = rtag;
    } else {
        const group_pair *pairs;
        size_t count;
        if (ltag == ' ' && rtag == ' ') {
            pairs = plain_pairs;
            count = std::size(plain_pairs);
        } else if (ltag == ' ') {
            pairs = right_tagged;
            count = std::size(right_tagged);
        } else if (rtag == ' ') {
            pairs = left_tagged;
            count = std::size(left_tagged);
        } else {
            pairs = both_tagged;
            count = std::size(both_tagged);
        }
        for (size_t k = 0; k < count; ++k) {
            item_list gl = group(l, ltag, pairs[k].left), gr = group(r, rtag, pairs[k].right);
            if (gl.empty() || gr.empty()) continue;
            combine(out, gl, gr, mode, pairs[k].result);
            // Skips the remaining pairs once the limit is passed. The failure is reported below,
            // after `src` has been released.
            if (out.size() > static_cast<size_t>(sy_maxlistsize)) break;
        }
    }
    sy_dispose_value(src);
    set_integer(src, 0);
    if (out.size() > static_cast<size_t>(sy_maxlistsize)) {
        initstrings(reason, "List too large");
        return false;
    }
    sy_dispose_value(dst);
    set_list(dst, out, tag);
    return true;
}

} // namespace orve::expr

// One routine serves the whole process. It has to be set before a template meets a line that needs
// base64, because such a line fails without it.
void sy_set_encode_routine(sy_encode_routine routine) {
    encode_routine = routine;
}

bool sy_encode_routine_registered() { return encode_routine != nullptr; }

int32_t sy_inner_eval(sy_stack *stack, void *context, const sy_expression *exp, int32_t i,
                      int32_t limit, sy_eval_routine eval_function, bool *exitif,
                      int32_t *debug_level, intptr_t store, sy_value *result, vstring *reason) {
    std::unique_ptr<LOC_sy_inner_eval> a(
        new LOC_sy_inner_eval); // default-initialised: no clearing of the buffers
    a->stack = stack;
    a->context = context;
    a->cur = {exp, i};
    a->limit = limit;
    a->eval_function = eval_function;
    a->exitif = exitif;
    a->debug = debug_level ? *debug_level : 0;
    a->store = store;
    a->result = result;
    a->reason = reason;
    a->floor = stack->length;
    a->fparams.a = 0;
    a->fparams.store = store;
    a->fparams.context = context;
    a->fparams.stack = stack;
    a->fparams.eval_function = eval_function;
    a->fparams.list = false;
    try {
        // The count matters for nested runs, where the code goes on beyond the argument or loop
        // body; `limit` is what ends them there.
        while (a->c < a->limit && a->cur.valid()) {
            if (a->debug > trace_elements) trace_element(*a);
            execute(*a);
            if (a->debug > trace_stack) trace_top(*a);
            if (a->finished) break;
            a->cur.advance();
            ++a->c;
        }
        // An activation has to leave a value of its own. With a limit of 0 nothing is pushed, so
        // the run fails here.
        if (stack->length <= a->floor) inner_eval_error(*a, "Stack underflow in interpreter");
        move_value(result, &top(*a));
    } catch (const eval_failure &) {
        a->eval_val = SY_STATUS_FAILED;
        set_integer(result, 0);
    }
    unwind(*a);
    if (debug_level) *debug_level = a->debug;
    return a->eval_val;
}

bool sy_eval_expression(void *context, const sy_expression *exp, sy_eval_routine eval_function,
                        intptr_t store, sy_value *result, vstring *reason, int32_t debug_level) {
    reason->length = 0;
    set_integer(result, 0); // code may read the result slot before it is filled
    // The memory comes uncleared from malloc; push() gives a slot a value before it is used, and
    // `length` is set to 0 below.
    std::unique_ptr<sy_stack, decltype(&std::free)> stack(
        static_cast<sy_stack *>(std::malloc(sizeof(sy_stack))), &std::free);
    if (!stack) {
        initstrings(reason, "Interpreter stack overflow");
        set_integer(result, 0);
        return false;
    }
    stack->length = 0;
    bool exitif = false;
    int32_t level = debug_level;
    int32_t st = sy_inner_eval(stack.get(), context, exp, 1, SY_RUN_TO_END, eval_function, &exitif,
                               &level, store, result, reason);
    while (stack->length > 0) sy_dispose_value(&stack->body[stack->length--]);
    // A run that met an undefined value or a stop also returns true; false is kept for failure.
    return st != SY_STATUS_FAILED;
}
