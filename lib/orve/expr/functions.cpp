/* functions.cpp - the default run-time callback: the 40 standard functions and the variables of
 * an evaluation context (read, assignment, compound assignment, exchange, increments, one
 * subscript for an element, two for a range).
 *
 * Function: sy_eval_function. Status 1 done, 0 failed (text in freason, result the integer 0),
 * -1 done with an undefined value met, -2 a stop ran inside an argument (the stop's value is
 * the result). Arguments are evaluated lazily through sy_eval_arg, only when a function needs
 * them.
 *
 * Positions are between characters (or elements): 1 before the first, n + 1 after the last; a
 * position below 1 counts from the end. The context's vars_offset is added to every position
 * and index given and subtracted from every position returned (0, "none", stays 0).
 *
 * Frames: each call keeps its state in a small record; texts are std::string on the heap, so
 * nested calls (arguments that call functions) use little of the thread's stack.
 */
#include "expr/rtvalues.h"

#include "core/compare.h"
#include "core/format.h"
#include "os/eightbit.h"
#include "os/ostime.h"
#include "os/unique.h"
#include "platform/rewide.h"

#include <algorithm>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <memory>

using namespace orve::expr;
using orve::cs_len;
using orve::cs_set;

namespace {

// Most characters of a match pattern or subject.
constexpr size_t match_max = 1024;
// Flags of match patterns: extended syntax, case-blind.
constexpr int32_t match_flags = RE_W_EXTENDED | RE_W_ICASE;
// Size of the buffer for the regular-expression engine's error texts.
constexpr size_t match_error_size = 206;
// Bins of the bottom-up merge of sort.
constexpr int32_t sort_bins = 24;
// Most subscripts of a variable reference.
constexpr int32_t max_subscripts = 2;

// Thrown once an argument evaluation reports a stop, to leave the running function from whatever
// depth of helper it is in. run turns it into SY_STATUS_STOP and, unlike for eval_failure, leaves
// the result value as it stands.
struct stop_signal {};

// Owner of one temporary value. It starts as the integer 0, so the destructor has a valid value to
// dispose of even when evaluation throws before anything is stored. Copying is deleted because two
// holders of one record would dispose of the same chain twice.
struct holder {
    sy_value v;
    holder() { set_integer(&v, 0); }
    ~holder() { sy_dispose_value(&v); }
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
};

// State of one call, handed by reference to every helper. argc counts the subscripts or function
// arguments; the right side of an assignment is argument 0 and is not counted. status starts as
// done and is lowered to undefined by arg or resolve, while failure and stop travel as exceptions
// instead. offset() is 0 when there is no context, so functions without variables still work.
struct LOC_sy_eval_function {
    sy_eval_context *ctx;
    sy_function_operations fop;
    const vstring *name;
    int32_t fref;
    int32_t argc;
    sy_fparams *fp;
    sy_value *result;
    vstring *reason;
    int32_t status = SY_STATUS_DONE;
    int32_t offset() const { return ctx ? ctx->vars_offset : 0; }
};

// Formats at most 256 characters into the caller's reason, sets its length and throws, so control
// does not come back. Callers rely on that: code after a failed check may assume the check held,
// and a switch case ending in this call does not fall through.
[[noreturn, gnu::noinline]] void eval_function_error(LOC_sy_eval_function &f, const char *format,
                                                     ...) {
    va_list va;
    va_start(va, format);
    int32_t n = 0;
    vstrprintf(f.reason->body, SY_LITERAL_MAX, &n, format, va);
    va_end(va);
    f.reason->length = n;
    throw eval_failure{};
}

// Evaluates argument j into out (disposed first).
void arg(LOC_sy_eval_function &f, int32_t j, sy_value &out) {
    // Disposing first lets a loop reuse one holder for argument after argument without losing a
    // chain. Out is then reset to the integer 0, so it is a valid value for the evaluator to
    // overwrite and for its holder to dispose of later.
    sy_dispose_value(&out);
    set_integer(&out, 0);
    int32_t st = sy_eval_arg(f.ctx, j, &out, f.reason, f.fp);
    switch (st) {
    case SY_STATUS_DONE:
        return;
    case SY_STATUS_UNDEFINED:
        // An undefined value does not end the call: the function goes on with what out holds. The
        // mark stays in status, since nothing sets it back to done, and so run reports it even if
        // all later arguments are defined.
        f.status = SY_STATUS_UNDEFINED;
        return;
    case SY_STATUS_STOP:
        sy_dispose_value(f.result);
        move_value(f.result, &out);
        throw stop_signal{};
    default:
        throw eval_failure{};
    }
}

// Flattens a string value into one std::string. Callers pass a string here, having run stringify
// and dealt with lists beforehand; a refusal by flat_text is reported as an internal error and not
// as a mistake in the expression.
std::string text(LOC_sy_eval_function &f, const sy_value &v) {
    std::string s;
    if (!flat_text(v, s)) eval_function_error(f, "Internal error: String length incorrect");
    return s;
}

// Turns numbers, sets and reals into strings.
void stringify(sy_value &v) {
    if (v.tvalue == sy_numbop || v.tvalue == sy_setop || v.tvalue == sy_realop) sy_ntos(&v);
}

// The characters of a set, or of a value turned into a string.
using byte_set = std::bitset<256>;

// Accepts any value type: a set is copied bit by bit, and everything else becomes text whose bytes
// are the members. Duplicate characters collapse, so "abca" gives the three members a, b and c.
// The value itself may be changed from its original type on the way.
void char_set(LOC_sy_eval_function &f, sy_value &v, byte_set &set) {
    set.reset();
    if (v.tvalue == sy_setop) {
        for (int c = 0; c < 256; ++c)
            set[c] = sy_set_has(&v.u.scvalue, static_cast<unsigned char>(c));
        return;
    }
    stringify(v);
    // stringify leaves lists alone so that its other callers can tell them apart; here a list has
    // to become text too, hence the separate conversion.
    if (v.tvalue == sy_listop) sy_ntos(&v);
    for (unsigned char c : text(f, v)) set[c] = true;
}

// The length limit is tested before the old result is disposed of, and all text results pass
// through here, so functions that build strings need no limit check of their own unless they want
// another message or an earlier stop.
void result_string(LOC_sy_eval_function &f, const std::string &s, char tag = SY_DEFAULT_TAG) {
    if (s.size() > static_cast<size_t>(sy_maxstringsize))
        eval_function_error(f, "Resultant string is too long");
    sy_dispose_value(f.result);
    set_string(f.result, s, tag);
}
void result_integer(LOC_sy_eval_function &f, int32_t n) {
    sy_dispose_value(f.result);
    set_integer(f.result, n);
}
void result_list(LOC_sy_eval_function &f, const item_list &items, char tag) {
    sy_dispose_value(f.result);
    set_list(f.result, items, tag);
}

int32_t integer_arg(LOC_sy_eval_function &f, int32_t j, int32_t dflt, const char *text_if_not) {
    // An argument counts as missing when it lies beyond argc or when its code is empty (limit 0).
    // The order of the two tests matters, as p[j] is looked at only for an argument that exists.
    // The default is returned as it is, without a type check.
    if (j > f.argc || f.fp->p[j].limit == 0) return dflt;
    holder h;
    arg(f, j, h.v);
    if (h.v.tvalue != sy_numbop) eval_function_error(f, "%s", text_if_not);
    return h.v.u.nvalue;
}

// A position given by the caller, normalised to 1..n+1 (before the range check).
int32_t position(LOC_sy_eval_function &f, int32_t p, int32_t n) {
    // The sum is made in 64 bits so that a large position plus the offset cannot overflow. The
    // offset goes on before the test for counting from the end. With n = 5 and offset 0, -1
    // becomes 5 and 0 becomes 6, the position after the last character. A sum outside 32 bits
    // becomes 0, which range then refuses.
    int64_t q = static_cast<int64_t>(p) + f.offset();
    if (q < 1) q += n + 1;
    if (q < INT32_MIN || q > INT32_MAX) q = 0;
    return static_cast<int32_t>(q);
}

// The optional range of arguments i, j over n characters or elements: [from, to).
void range(LOC_sy_eval_function &f, int32_t ai, int32_t n, int32_t &from, int32_t &to,
           const char *end_text = "Ending position must be an integer") {
    // The defaults subtract the offset because position adds it again, so missing arguments mean 1
    // and n + 1 whatever the offset is. With n = 5 and offset 0, the pair -2, 0 becomes 4, 6 and
    // selects elements 4 and 5.
    from =
        position(f, integer_arg(f, ai, 1 - f.offset(), "Starting position must be an integer"), n);
    to = position(f, integer_arg(f, ai + 1, n + 1 - f.offset(), end_text), n);
    // The ends may be given in either order. Sorting them first means that one lower and one upper
    // test cover both. Equal ends give an empty range, which is accepted, even at n + 1.
    if (from > to) std::swap(from, to);
    if (from < 1 || to > n + 1) eval_function_error(f, "Attempt to access nonexistant subrange");
}

// Inverse of the offset step in position, for results. With offset 2 an internal position 6 goes
// back as 4. The test for 0 keeps "not found" from being shifted into something that looks like a
// position.
int32_t returned(LOC_sy_eval_function &f, int32_t p) {
    return p == 0 ? 0 : p - f.offset();
}

// Valid for strings and lists only. For any other type it would read union members that were not
// written, so callers check the type or run stringify first.
int32_t count_of(const sy_value &v) {
    return v.tvalue == sy_listop ? v.u.l.llength : v.u.s.slength;
}

/* ---- variables -------------------------------------------------------------------------- */

// Resolves a variable name; its index, or 0 with the undefined status set.
int32_t resolve(LOC_sy_eval_function &f, const vstring *name, sy_function_operations fop,
                bool want_defined) {
    sy_eval_context *ctx = f.ctx;
    bool assigning =
        fop == sy_function_store || fop == sy_function_augment || fop == sy_function_exchange;
    // Store, augment and exchange refuse a name the external lookup knows, before the table is
    // searched, so that no table variable is created that would hide behind the external one on
    // later loads.
    if (assigning && ctx->extvars && ctx->extvars(name))
        eval_function_error(f, "Attempt to assign to or augment an external variable");
    int32_t idx = 0;
    if (ctx->vars_size >= 1) {
        // Mode 2 creates a missing variable on any access; modes 1 and 3 create it on a store
        // only. In the remaining modes a missing name stays missing and find_variable answers 0.
        // Callers that want creation pass sy_function_store as fop, whatever operation is really
        // running.
        bool add = ctx->undef_vars == 2 ||
                   ((ctx->undef_vars == 1 || ctx->undef_vars == 3) && fop == sy_function_store);
        if (!create_variables(ctx))
            eval_function_error(f, "Internal error: Error looking up variable: %v", name);
        idx = find_variable(ctx, name, add, f.reason);
        if (idx < 0) throw eval_failure{};
    }
    if (idx < 0 || idx > ctx->vars_size)
        eval_function_error(f, "Internal error: Variable reference out of range");
    if (idx == 0) {
        // Index 0 gets back to the caller in mode 3 alone, and only if want_defined is false;
        // every other miss throws. A caller passing true may therefore index vars_values without
        // testing for 0, while one passing false has to handle it.
        if (want_defined || ctx->undef_vars != 3)
            eval_function_error(f, "Undefined function or variable \"%.*s\" referenced",
                                static_cast<int>(cs_len(name)), name->body);
        f.status = SY_STATUS_UNDEFINED;
    }
    return idx;
}

sy_value *external(LOC_sy_eval_function &f, const vstring *name) {
    return f.ctx && f.ctx->extvars ? f.ctx->extvars(name) : nullptr;
}

// The value a load reads: external (when not found at compile time), or the table's.
const sy_value *load_source(LOC_sy_eval_function &f) {
    // A positive fref marks a variable already found at compile time, and the external lookup is
    // skipped for it. The table is still searched by name afterwards. The pointer handed back
    // refers to storage owned elsewhere, so callers copy from it and do not dispose of it; null
    // stands for an undefined variable in mode 3.
    if (f.fref <= 0) {
        if (sy_value *x = external(f, f.name)) return x;
    }
    int32_t idx = resolve(f, f.name, sy_function_load, false);
    return idx == 0 ? nullptr : &f.ctx->vars_values[idx];
}

// A lone variable reference as argument j: its name; false when it is not one.
bool variable_ref(LOC_sy_eval_function &f, int32_t j, vstring &name, int32_t *subscripts = nullptr,
                  int32_t *fref = nullptr) {
    if (j > f.argc) return false;
    const sy_params_rec &p = f.fp->p[j];
    // The argument is inspected as code and not evaluated. A reference takes at least two
    // elements, the name and its subscript count, so anything shorter cannot be one.
    if (p.limit < 2 || p.exp == nullptr) return false;
    const sy_element &e = p.exp->body[p.i];
    if (e.token != sy_funcop) return false;
    const sy_expression *x = p.exp;
    int32_t i = p.i + 1;
    // The count can lie in the next chunk: with the name in element 256, the count is element 1 of
    // the linked chunk.
    if (i > x->length) {
        x = x->link;
        i = 1;
    }
    if (x == nullptr || x->body[i].token != sy_numbop) return false;
    // A caller that passes subscripts receives the count and judges it itself. Without that
    // pointer only a bare name passes, meaning a count of 0 and exactly two elements, so that an
    // expression such as a sum starting with a variable is refused.
    int32_t count = x->body[i].u.nval;
    if (subscripts)
        *subscripts = count;
    else if (count != 0 || p.limit != 2)
        return false;
    // Names bound to a standard function share the same element kind as variables, and only the
    // code number tells them apart.
    if (e.u.call.fref >= SY_FIRST_STANDARD) return false;
    sy_segcopystring(&name, &e.u.call.fval, f.fp->store);
    if (fref) *fref = e.u.call.fref;
    return true;
}

// The result receives its own copy, since the variable keeps its chain and both will be disposed
// of separately. An undefined variable reads as an empty string, with the undefined status already
// set by resolve.
[[gnu::noinline]] void load_plain(LOC_sy_eval_function &f) {
    const sy_value *v = load_source(f);
    sy_dispose_value(f.result);
    if (v == nullptr)
        set_string(f.result, "", 0);
    else
        sy_copy_value(f.result, v);
}

// The right side is evaluated before the name is resolved, because evaluating it can itself create
// or change variables; the index is then taken from the table as it stands afterwards. The value
// stays in the result as well, which is what lets assignments be chained.
[[gnu::noinline]] void store_plain(LOC_sy_eval_function &f) {
    arg(f, 0, *f.result);
    int32_t idx = resolve(f, f.name, f.fop, true);
    sy_value &var = f.ctx->vars_values[idx];
    sy_dispose_value(&var);
    sy_copy_value(&var, f.result);
}

// The right side of a compound assignment is code that expects the current value to be in place
// already, so this calls sy_eval_arg directly and not through arg, which would reset that value to
// 0.
[[gnu::noinline]] void augment_plain(LOC_sy_eval_function &f) {
    int32_t idx = resolve(f, f.name, f.fop, false);
    holder cur;
    if (idx != 0)
        sy_copy_value(&cur.v, &f.ctx->vars_values[idx]);
    else
        set_string(&cur.v, "", 0);
    sy_value res = cur.v; // the right side starts from a copy of this value
    int32_t st = sy_eval_arg(f.ctx, 0, &res, f.reason, f.fp);
    sy_dispose_value(f.result);
    move_value(f.result, &res);
    if (st == SY_STATUS_FAILED) throw eval_failure{};
    if (st == SY_STATUS_STOP) throw stop_signal{};
    if (st == SY_STATUS_UNDEFINED) f.status = st;
    // With index 0, possible in mode 3, the operation ran on an empty string and its result is
    // returned, but there is no variable to store it in.
    if (idx != 0) {
        sy_value &var = f.ctx->vars_values[idx];
        sy_dispose_value(&var);
        sy_copy_value(&var, f.result);
    }
}

// The right side is read as a name and not evaluated. Both names are resolved as stores, so a
// missing variable is created in modes 1, 2 and 3 and is an error otherwise. The result is a copy
// of what the left variable holds after the swap.
[[gnu::noinline]] void exchange_plain(LOC_sy_eval_function &f) {
    vstring other;
    if (!variable_ref(f, 0, other))
        eval_function_error(f, "Right hand side of exchange must be a variable");
    if (f.ctx->vars_size < 1) eval_function_error(f, "No variable table to exchange into");
    if (f.ctx->extvars && f.ctx->extvars(&other))
        eval_function_error(f, "Attempt to assign to or augment an external variable");
    int32_t a = resolve(f, f.name, sy_function_store, true);
    int32_t b = resolve(f, &other, sy_function_store, true);
    // Swapping the records hands each chain to the other variable without copying text, and each
    // chain still has one owner.
    std::swap(f.ctx->vars_values[a], f.ctx->vars_values[b]);
    sy_dispose_value(f.result);
    sy_copy_value(f.result, &f.ctx->vars_values[a]);
}

// Handles all four increment and decrement forms. With a variable holding 7, a postincrement
// leaves 8 in it and returns 7, while a preincrement returns 8. An undefined variable in mode 3
// gives an empty string and is not created by the step itself.
[[gnu::noinline]] void step_plain(LOC_sy_eval_function &f) {
    bool inc = f.fop == sy_function_preincrement || f.fop == sy_function_postincrement;
    bool pre = f.fop == sy_function_preincrement || f.fop == sy_function_predecrement;
    int32_t idx = resolve(f, f.name, f.fop, false);
    if (idx == 0) {
        result_string(f, "");
        return;
    }
    sy_value &var = f.ctx->vars_values[idx];
    if (var.tvalue != sy_numbop)
        eval_function_error(f, inc ? "Cannot increment a noninteger value"
                                   : "Cannot decrement a noninteger value");
    int32_t old = var.u.nvalue;
    // The limits are tested before the arithmetic, since signed overflow is undefined in C++ and
    // could not be detected reliably afterwards.
    if (inc && old == INT32_MAX) eval_function_error(f, "Integer overflow in increment operation");
    if (!inc && old == INT32_MIN) eval_function_error(f, "Integer overflow in decrement operation");
    var.u.nvalue = inc ? old + 1 : old - 1;
    result_integer(f, pre ? var.u.nvalue : old);
}

// Argument 1 is the index and, for a store, argument 0 is the new component. The index is checked
// before the right side is evaluated, so a bad index fails without running it. Strings give or
// take a single character; lists give or take a whole element.
[[gnu::noinline]] void one_subscript(LOC_sy_eval_function &f) {
    if (f.fop != sy_function_load && f.fop != sy_function_store)
        eval_function_error(f, "Cannot augment a structure component");
    holder ih;
    arg(f, 1, ih.v);
    if (ih.v.tvalue != sy_numbop) eval_function_error(f, "Index value must be an integer");
    sy_value *var = nullptr;
    if (f.fop == sy_function_load) {
        var = const_cast<sy_value *>(load_source(f));
        if (var == nullptr) {
            result_string(f, "");
            return;
        }
    } else {
        var = &f.ctx->vars_values[resolve(f, f.name, f.fop, true)];
    }
    if (var->tvalue != sy_stringop && var->tvalue != sy_listop)
        eval_function_error(f, "Attempt to access an element of an atomic variable");
    int32_t n = count_of(*var);
    int64_t k = static_cast<int64_t>(ih.v.u.nvalue) + f.offset();
    // Unlike position, 0 is not moved to the end, as there is no element there. With n = 5 and
    // offset 0, -1 means element 5 and -5 means element 1, while 0 and -6 both end up as 0 and are
    // refused.
    if (k < 0) k += n + 1;
    bool inside = k >= 1 && k <= n;
    if (var->tvalue == sy_stringop) {
        if (!inside) eval_function_error(f, "Attempt to access nonexistant string character");
        std::string s = text(f, *var);
        if (f.fop == sy_function_load) {
            result_string(f, s.substr(static_cast<size_t>(k - 1), 1));
            return;
        }
        arg(f, 0, *f.result);
        if (f.result->tvalue != sy_stringop)
            eval_function_error(f, "Character assignment value must be a string");
        if (f.result->u.s.slength != 1)
            eval_function_error(f, "Character assignment requires single character");
        // The variable is rebuilt from the changed text with its old tag, so the tag of the
        // assigned character is dropped.
        s[static_cast<size_t>(k - 1)] = text(f, *f.result)[0];
        char tag = var->u.s.sattr;
        sy_dispose_value(var);
        set_string(var, s, tag);
        return;
    }
    if (!inside) eval_function_error(f, "Attempt to access nonexistant list element");
    item_list items = list_items(*var);
    if (f.fop == sy_function_load) {
        const list_item &it = items[static_cast<size_t>(k - 1)];
        result_string(f, it.text, it.tag);
        return;
    }
    arg(f, 0, *f.result);
    stringify(*f.result);
    if (f.result->tvalue == sy_listop)
        eval_function_error(f, "Attempt to store a list in a list element");
    if (f.result->u.s.slength > SY_NODE_TEXT)
        eval_function_error(f, "String too long to store in list element");
    // Only the text is replaced. The element keeps its own tag, and the list tag is carried over
    // to the rebuilt list below.
    items[static_cast<size_t>(k - 1)].text = text(f, *f.result);
    char tag = var->u.l.lattr;
    sy_dispose_value(var);
    set_list(var, items, tag);
    return;
}

// The second subscript is a length and not an end position, unlike the ranges of the standard
// functions. Both subscripts are evaluated before the variable is looked up, so the pointer from
// load_source is not held while other code runs.
[[gnu::noinline]] void two_subscripts(LOC_sy_eval_function &f) {
    if (f.fop != sy_function_load) eval_function_error(f, "Cannot store to or augment a subrange");
    int32_t st = integer_arg(f, 1, 0, "Substring index value must be an integer");
    int32_t len = integer_arg(f, 2, 0, "Substring length value must be an integer");
    const sy_value *var = load_source(f);
    if (var == nullptr) {
        result_string(f, "");
        return;
    }
    if (var->tvalue != sy_stringop && var->tvalue != sy_listop)
        eval_function_error(f, "Attempt to access component of an atomic variable");
    int32_t n = count_of(*var);
    int64_t k = static_cast<int64_t>(st) + f.offset();
    if (k < 0) k += n + 1;
    // Computed in 64 bits, so start plus length cannot wrap. With n = 5, start -3 and length 2, k
    // is 3 and the last element is 4, which fits. A length of 0 is accepted up to k = n + 1 and
    // gives an empty part.
    bool inside = k >= 1 && len >= 0 && k + len - 1 <= n;
    if (var->tvalue == sy_stringop) {
        if (!inside) eval_function_error(f, "Attempt to access nonexistant string subrange");
        result_string(f, text(f, *var).substr(static_cast<size_t>(k - 1), static_cast<size_t>(len)),
                      var->u.s.sattr);
        return;
    }
    if (!inside) eval_function_error(f, "Attempt to access nonexistant list subrange");
    item_list items = list_items(*var);
    item_list part(items.begin() + (k - 1), items.begin() + (k - 1 + len));
    result_list(f, part, var->u.l.lattr);
}

// The null test comes first because the functions below use the context without checking it. With
// no subscripts the operation selects the function, and the default case covers the four increment
// and decrement forms.
void variable(LOC_sy_eval_function &f) {
    if (f.ctx == nullptr) eval_function_error(f, "Variables not allowed");
    if (f.argc > max_subscripts)
        eval_function_error(f, "Variable references cannot have more than two parameters");
    if (f.argc == 1) return one_subscript(f);
    if (f.argc == 2) return two_subscripts(f);
    switch (f.fop) {
    case sy_function_load:
        return load_plain(f);
    case sy_function_store:
        return store_plain(f);
    case sy_function_augment:
        return augment_plain(f);
    case sy_function_exchange:
        return exchange_plain(f);
    default:
        return step_plain(f);
    }
}

/* ---- standard functions ----------------------------------------------------------------- */

void all_any(LOC_sy_eval_function &f, bool all) {
    holder h;
    arg(f, 1, h.v);
    const char *bad = all ? "Non-integer argument to allof" : "Non-integer argument to anyof";
    if (h.v.tvalue != sy_numbop) eval_function_error(f, "%s", bad);
    int32_t r = h.v.u.nvalue;
    // Evaluation ends with the first argument that decides the outcome, so later ones are neither
    // run nor type-checked. The result is an argument's own value and not just 1: anyof over 0, 7,
    // 9 gives 7 and skips the 9, and allof over 3, 5 gives 3, the first one.
    for (int32_t j = 2; j <= f.argc && (all ? r != 0 : r == 0); ++j) {
        arg(f, j, h.v);
        if (h.v.tvalue != sy_numbop) eval_function_error(f, "%s", bad);
        if (all) {
            if (h.v.u.nvalue == 0) r = 0;
        } else {
            r = h.v.u.nvalue;
        }
    }
    result_integer(f, r);
}

// Tests just the one character at the start of the range and answers the position after it, ready
// to continue scanning from. With the set "abc" and the string "xbz", starting at 2 finds b and
// gives 3. An empty range gives 0 without reading a character.
void any(LOC_sy_eval_function &f) {
    holder c, s;
    byte_set set;
    arg(f, 1, c.v);
    char_set(f, c.v, set);
    arg(f, 2, s.v);
    if (s.v.tvalue != sy_stringop) eval_function_error(f, "Argument to any must be a string");
    std::string t = text(f, s.v);
    int32_t from, to;
    range(f, 3, static_cast<int32_t>(t.size()), from, to);
    int32_t r = 0;
    if (from < to && set[static_cast<unsigned char>(t[static_cast<size_t>(from - 1)])])
        r = from + 1;
    result_integer(f, returned(f, r));
}

// Finds the first character of the first set that stands outside all nesting, where the second set
// opens a level and the third closes one. For "+", "(" and ")" over "(a+b)+c", the plus at 3 is at
// depth 1 and is passed over, and the answer is 6.
void bal(LOC_sy_eval_function &f) {
    holder a1, a2, a3, s;
    byte_set c1, c2, c3;
    arg(f, 1, a1.v);
    char_set(f, a1.v, c1);
    arg(f, 2, a2.v);
    char_set(f, a2.v, c2);
    arg(f, 3, a3.v);
    char_set(f, a3.v, c3);
    arg(f, 4, s.v);
    if (s.v.tvalue != sy_stringop) eval_function_error(f, "Argument to bal must be a string");
    std::string t = text(f, s.v);
    int32_t depth = 0;
    for (size_t k = 0; k < t.size(); ++k) {
        auto ch = static_cast<unsigned char>(t[k]);
        // The depth changes before the match test, so a closing character that returns to depth 0
        // can itself match, while an opening one cannot. A character in both bracket sets counts
        // as opening.
        if (c2[ch])
            ++depth;
        else if (c3[ch])
            --depth;
        if (depth < 0) return result_integer(f, 0);
        if (depth == 0 && c1[ch])
            return result_integer(f, returned(f, static_cast<int32_t>(k + 1)));
    }
    // Reaching the end balanced gives the position after the last character; with levels still
    // open the answer is 0.
    result_integer(f, depth == 0 ? returned(f, static_cast<int32_t>(t.size() + 1)) : 0);
}

// center, left and right: which = 0, 1, 2.
void justify(LOC_sy_eval_function &f, int which) {
    static const char *const len_text[] = {"Center length value must be an integer",
                                           "Left length value must be an integer",
                                           "Right length argument must be an integer"};
    static const char *const smax[] = {"Center length exceeds maximum string size",
                                       "Left length exceeds maximum string size",
                                       "Right length exceeds maximum string size"};
    static const char *const lmax[] = {"Center length exceeds maximum list size",
                                       "Left length exceeds maximum list size",
                                       "Right length exceeds maximum list size"};
    static const char *const sfill[] = {"Center fill value must be a string",
                                        "Left fill value must be a string",
                                        "Right fill value must be a string"};
    static const char *const lfill[] = {"Center fill value must be a list",
                                        "Left fill value must be a list",
                                        "Right fill value must be a list"};
    holder s, fl;
    arg(f, 1, s.v);
    int32_t n = integer_arg(f, 2, 0, len_text[which]);
    stringify(s.v);
    bool is_list = s.v.tvalue == sy_listop;
    // A length of zero or less gives an empty value of the same kind as the input, before the fill
    // argument is evaluated.
    if (n <= 0) {
        if (is_list) return result_list(f, {}, s.v.u.l.lattr);
        return result_string(f, "");
    }
    bool have_fill = f.argc >= 3 && f.fp->p[3].limit > 0;
    if (have_fill) {
        arg(f, 3, fl.v);
        if (which == 1 && !is_list) stringify(fl.v);
    }
    if (!is_list) {
        if (n > sy_maxstringsize) eval_function_error(f, "%s", smax[which]);
        std::string t = text(f, s.v), fill = " ";
        char tag = s.v.u.s.sattr;
        if (have_fill) {
            if (fl.v.tvalue != sy_stringop) eval_function_error(f, "%s", sfill[which]);
            fill = text(f, fl.v);
            // A blank tag on the input counts as unset, and the fill value's tag is then taken in
            // its place. The list branch follows the same rule.
            if (tag == ' ') tag = fl.v.u.s.sattr;
        }
        // pad takes an index modulo the fill size, so an empty fill would divide by zero; a single
        // blank stands in for it.
        if (fill.empty()) fill = " ";
        size_t L = t.size(), N = static_cast<size_t>(n);
        std::string out;
        auto pad = [&](size_t k) {
            std::string p;
            // The fill is repeated from its first character and cut where the room ends. For left,
            // "abc" to length 8 with fill "xy" needs five characters and becomes "abcxyxyx".
            for (size_t i = 0; i < k; ++i) p += fill[i % fill.size()];
            return p;
        };
        if (which == 0)
            out = L > N ? t.substr((L - N) / 2, N) : pad(N - L) + t;
        else if (which == 1)
            out = L >= N ? t.substr(0, N) : t + pad(N - L);
        else
            out = L >= N ? t.substr(L - N) : pad(N - L) + t;
        return result_string(f, out, tag);
    }
    if (n > sy_maxlistsize) eval_function_error(f, "%s", lmax[which]);
    item_list t = list_items(s.v), fill{{" ", ' '}};
    char tag = s.v.u.l.lattr;
    if (have_fill) {
        if (fl.v.tvalue != sy_listop) eval_function_error(f, "%s", lfill[which]);
        fill = list_items(fl.v);
        if (tag == ' ') tag = fl.v.u.l.lattr;
    }
    if (fill.empty()) fill = {{" ", ' '}};
    size_t L = t.size(), N = static_cast<size_t>(n);
    auto pad = [&](size_t k) {
        item_list p;
        for (size_t i = 0; i < k; ++i) p.push_back(fill[i % fill.size()]);
        return p;
    };
    item_list out;
    if ((which == 0 && L > N) || (which != 0 && L >= N)) {
        // Start of the kept part when the list is too long: left keeps the head, right the tail
        // and center the middle. From 6 elements to 4 the starts are 0, 2 and 1. The string branch
        // cuts in the same way.
        size_t from = which == 0 ? (L - N) / 2 : (which == 1 ? 0 : L - N);
        out.assign(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(from + N));
    } else {
        item_list p = pad(N - L);
        if (which == 1) {
            out = t;
            out.insert(out.end(), p.begin(), p.end());
        } else {
            out = p;
            out.insert(out.end(), t.begin(), t.end());
        }
    }
    result_list(f, out, tag);
}

void check8(LOC_sy_eval_function &f) {
    holder s;
    arg(f, 1, s.v);
    stringify(s.v);
    if (s.v.tvalue == sy_listop) sy_ntos(&s.v);
    int32_t mode = integer_arg(f, 2, 0, "Check8 mode value must be an integer");
    std::string t = text(f, s.v);
    if (mode == 0) {
        // Mode 0 only asks whether any byte has its top bit set and answers 1 or 0; every other
        // mode rewrites the text through bigcheck_for_8bit.
        bool eight = std::any_of(t.begin(), t.end(), [](char c) { return (c & 0x80) != 0; });
        return result_integer(f, eight ? 1 : 0);
    }
    // One piece of at most a node at a time: the transformation works byte by byte, and a
    // piece never grows past the node's capacity when each byte becomes at most three.
    std::string out;
    auto piece = std::make_unique<bigvstring>();
    // 1024 / 3 is 341, and 341 bytes that each become three make 1023, which still fits one node.
    constexpr size_t step = SY_NODE_TEXT / 3;
    for (size_t at = 0; at < t.size(); at += step) {
        size_t k = std::min(step, t.size() - at);
        cs_set(piece.get(), t.data() + at, static_cast<int32_t>(k));
        bigcheck_for_8bit(piece.get(), nullptr, mode);
        out.append(piece->body, static_cast<size_t>(cs_len(piece.get())));
    }
    result_string(f, out, s.v.u.s.sattr);
}

void chr(LOC_sy_eval_function &f) {
    std::string out;
    holder h;
    for (int32_t j = 1; j <= f.argc; ++j) {
        arg(f, j, h.v);
        if (h.v.tvalue != sy_numbop) eval_function_error(f, "Non-integer argument to chr");
        // The range is tested before the cast, which would otherwise silently keep only the low
        // eight bits of a larger number.
        if (h.v.u.nvalue < 0 || h.v.u.nvalue > 255)
            eval_function_error(f, "Integer argument to chr outside 0..255 range");
        out += static_cast<char>(h.v.u.nvalue);
    }
    result_string(f, out);
}

// The argument is examined as a name and not evaluated, so asking about an undefined variable
// neither fails nor marks the call undefined. The lookup passes false for adding, so the question
// does not create the variable in any mode.
void defined(LOC_sy_eval_function &f) {
    vstring name;
    if (!variable_ref(f, 1, name)) eval_function_error(f, "defined argument must be a variable");
    if (f.ctx == nullptr) eval_function_error(f, "Variables not allowed");
    bool known = external(f, &name) != nullptr;
    if (!known && f.ctx->vars_size >= 1) {
        int32_t idx = find_variable(f.ctx, &name, false, f.reason);
        if (idx < 0) throw eval_failure{};
        known = idx > 0;
    }
    result_integer(f, known ? 1 : 0);
}

// Puts its argument's text, cut to 256 characters, into the reason and throws the same failure as
// an internal check would, so callers see no difference between the two.
void error_fn(LOC_sy_eval_function &f) {
    holder s;
    arg(f, 1, s.v);
    if (s.v.tvalue != sy_stringop) eval_function_error(f, "Nonstring argument given to error");
    std::string t = text(f, s.v);
    cs_set(f.reason, t.data(), static_cast<int32_t>(std::min<size_t>(t.size(), SY_LITERAL_MAX)));
    throw eval_failure{};
}

void find(LOC_sy_eval_function &f) {
    holder p, s;
    arg(f, 1, p.v);
    stringify(p.v);
    if (p.v.tvalue == sy_listop) eval_function_error(f, "Index pattern value must be a string");
    std::string pat = text(f, p.v);
    arg(f, 2, s.v);
    stringify(s.v);
    int32_t n = count_of(s.v);
    int32_t from, to;
    range(f, 3, n, from, to, "Length in find must be an integer");
    if (s.v.tvalue == sy_listop) {
        // A list element holds at most 1024 characters, so a longer pattern cannot equal one and
        // the list need not be unpacked.
        if (pat.size() > static_cast<size_t>(SY_NODE_TEXT)) return result_integer(f, 0);
        item_list items = list_items(s.v);
        // In a list the pattern must equal a whole element; a partial match inside an element does
        // not count.
        for (int32_t k = from; k < to; ++k)
            if (items[static_cast<size_t>(k - 1)].text == pat)
                return result_integer(f, returned(f, k));
        return result_integer(f, 0);
    }
    // An empty pattern matches at the start of the range, even if that range is empty.
    if (pat.empty()) return result_integer(f, returned(f, from));
    if (static_cast<int64_t>(pat.size()) > to - from) return result_integer(f, 0);
    std::string t = text(f, s.v);
    size_t q = t.find(pat, static_cast<size_t>(from - 1));
    // q counts from 0, so the match ends before position q + size + 1, which may not pass the end
    // of the range. Finding "ca" in "abcabc" gives q = 2 and needs an end of at least 5. Only the
    // first hit is tested, because any later one would end even further right.
    if (q == std::string::npos || q + pat.size() + 1 > static_cast<size_t>(to))
        return result_integer(f, 0);
    result_integer(f, returned(f, static_cast<int32_t>(q + 1)));
}

void gettag(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    if (x.v.tvalue == sy_stringop) return result_string(f, std::string(1, x.v.u.s.sattr));
    if (x.v.tvalue != sy_listop)
        eval_function_error(f, "Attempt to get the attributes of an atomic value");
    int32_t from, to;
    range(f, 2, x.v.u.l.llength, from, to);
    // The list's own tag comes first, followed by one tag for each element in the range, so a
    // range of two elements gives three characters. settag reads its tag string in the same
    // layout.
    std::string out(1, x.v.u.l.lattr);
    item_list items = list_items(x.v);
    for (int32_t k = from; k < to; ++k) out += items[static_cast<size_t>(k - 1)].tag;
    result_string(f, out);
}

// Gives 99 for anything that is not a letter or digit. That is above the largest base, 36, so the
// caller's single comparison with the base ends the number on such characters too.
int32_t digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Numbers pass through and reals are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. A list
// must have exactly one element and is then read as a string. The base argument is evaluated and
// checked first, even where the value turns out to need no base.
void integer_fn(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    int32_t base = integer_arg(f, 2, 10, "Numeric base must be an integer");
    if (base < 0) base = -base;
    if (base < 2 || base > 36) eval_function_error(f, "Numeric base is outside of legal range");
    switch (x.v.tvalue) {
    case sy_numbop:
        return result_integer(f, x.v.u.nvalue);
    case sy_realop: {
        double d = std::trunc(x.v.u.rvalue);
        // Written as a negated test so that a NaN, for which both comparisons are false, is
        // refused along with values that are too large. The cast below would be undefined for
        // either.
        if (!(d >= INT32_MIN && d <= INT32_MAX))
            eval_function_error(f, "Integer overflow in integer operation");
        return result_integer(f, static_cast<int32_t>(d));
    }
    case sy_setop:
        eval_function_error(f, "Cannot convert a set to an integer");
    case sy_listop:
        if (x.v.u.l.llength == 0) eval_function_error(f, "Zero length list given to integer");
        if (x.v.u.l.llength > 1) eval_function_error(f, "Multi-element list given to integer");
        sy_ntos(&x.v);
        break;
    default:
        break;
    }
    std::string t = text(f, x.v);
    if (t.empty()) eval_function_error(f, "Zero length string given to integer");
    size_t k = 0;
    // Any number of signs may precede the digits, and each minus flips the result, so "--5" is 5.
    bool negative = false;
    while (k < t.size() && (t[k] == '+' || t[k] == '-')) negative ^= t[k++] == '-';
    int64_t value = 0;
    // The bound is one above the largest integer, 2147483648, so that the digits of the smallest
    // negative number can pass before the sign is applied; the same digits without a minus are
    // refused at the end. Checking after each digit also keeps the product with a base of up to 36
    // well inside 64 bits.
    const int64_t bound = static_cast<int64_t>(INT32_MAX) + 1;
    for (;;) {
        bool digits = false;
        value = 0;
        for (; k < t.size(); ++k) {
            auto c = static_cast<unsigned char>(t[k]);
            if (c == '_') continue;
            int32_t d = digit_value(c);
            if (d >= base) break;
            digits = true;
            value = value * base + d;
            if (value > bound) eval_function_error(f, "Integer value outside of legal range");
        }
        if (!digits) eval_function_error(f, "Integer value must contain at least one digit");
        // The digits just read were a base and not the value. "16%ff" reads 16 in the starting
        // base 10, switches to base 16 and starts again, giving 255. The loop accepts further
        // prefixes, each read in the base set by the one before.
        if (k < t.size() && t[k] == '%') {
            ++k;
            if (value < 2 || value > 36)
                eval_function_error(f, "Numeric base is outside of legal range");
            base = static_cast<int32_t>(value);
            continue;
        }
        break;
    }
    if (k < t.size()) eval_function_error(f, "Junk at end of integer value");
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        eval_function_error(f, "Integer value outside of legal range");
    result_integer(f, static_cast<int32_t>(value));
}

// For a string the range selects characters, for a list whole elements. Upper-casing "abcdef" from
// 2 to 4 gives "aBCdef". Conversion goes byte by byte, so lengths do not change, and the tags are
// kept.
void change_case(LOC_sy_eval_function &f, bool upper) {
    holder s;
    arg(f, 1, s.v);
    stringify(s.v);
    int32_t from, to;
    range(f, 2, count_of(s.v), from, to);
    auto conv = [&](std::string &t, size_t a, size_t b) {
        for (size_t k = a; k < b && k < t.size(); ++k) {
            auto c = static_cast<unsigned char>(t[k]);
            t[k] = static_cast<char>(upper ? upper_case(c) : lower_case(c));
        }
    };
    if (s.v.tvalue == sy_listop) {
        item_list items = list_items(s.v);
        for (int32_t k = from; k < to; ++k) {
            std::string &t = items[static_cast<size_t>(k - 1)].text;
            conv(t, 0, t.size());
        }
        return result_list(f, items, s.v.u.l.lattr);
    }
    std::string t = text(f, s.v);
    conv(t, static_cast<size_t>(from - 1), static_cast<size_t>(to - 1));
    result_string(f, t, s.v.u.s.sattr);
}

// Numbers are refused because they have no length to read in the value record. A set answers how
// many of the 256 byte values it contains.
void length(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    if (x.v.tvalue == sy_numbop || x.v.tvalue == sy_realop)
        eval_function_error(f, "Numeric argument given to length");
    if (x.v.tvalue == sy_setop) {
        int32_t n = 0;
        for (int c = 0; c < 256; ++c)
            n += sy_set_has(&x.v.u.scvalue, static_cast<unsigned char>(c));
        return result_integer(f, n);
    }
    result_integer(f, count_of(x.v));
}

// The count is evaluated before the value, and a count of zero or less returns an empty list
// without evaluating the value at all. A list argument is repeated as a whole: two elements with
// count 3 give six.
void list_fn(LOC_sy_eval_function &f) {
    int32_t n = integer_arg(f, 2, 1, "List count value must be an integer");
    if (n > sy_maxlistsize) eval_function_error(f, "List length exceeds maximum list size");
    if (n <= 0) return result_list(f, {}, ' ');
    holder x;
    arg(f, 1, x.v);
    stringify(x.v);
    item_list out;
    if (x.v.tvalue == sy_listop) {
        item_list items = list_items(x.v);
        // An empty list is refused here since repeating it could not produce the requested
        // elements.
        if (items.empty()) eval_function_error(f, "List cannot expand empty list");
        if (items.size() * static_cast<size_t>(n) > static_cast<size_t>(sy_maxlistsize))
            eval_function_error(f, "List would exceed maximum list size");
        for (int32_t k = 0; k < n; ++k) out.insert(out.end(), items.begin(), items.end());
        return result_list(f, out, x.v.u.l.lattr);
    }
    if (x.v.u.s.slength > SY_NODE_TEXT)
        eval_function_error(f, "String too long to convert to list");
    std::string t = text(f, x.v);
    for (int32_t k = 0; k < n; ++k) out.push_back({t, x.v.u.s.sattr});
    result_list(f, out, x.v.u.s.sattr);
}

// Starts from a table that maps every byte to itself and overwrites the entries named in the
// second argument. Characters without a partner in the shorter string stay unchanged. If one is
// listed twice the last pair wins: "aa" to "xy" turns a into y.
void map_fn(LOC_sy_eval_function &f) {
    holder from, to, s;
    arg(f, 2, from.v);
    arg(f, 3, to.v);
    stringify(from.v);
    stringify(to.v);
    if (from.v.tvalue == sy_listop || to.v.tvalue == sy_listop)
        eval_function_error(f, "List argument given to map");
    std::string a = text(f, from.v), b = text(f, to.v);
    unsigned char table[256];
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        table[static_cast<unsigned char>(a[k])] = static_cast<unsigned char>(b[k]);
    arg(f, 1, s.v);
    stringify(s.v);
    auto conv = [&](std::string &t) {
        for (char &c : t) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
    };
    if (s.v.tvalue == sy_listop) {
        item_list items = list_items(s.v);
        for (list_item &it : items) conv(it.text);
        return result_list(f, items, s.v.u.l.lattr);
    }
    std::string t = text(f, s.v);
    conv(t);
    result_string(f, t, s.v.u.s.sattr);
}

// Decodes UTF-8 into the 16-bit characters that the pattern engine takes. Advancing by at least
// one byte guarantees that the loop ends, whatever length the decoder reports.
std::vector<uint16_t> wide(const std::string &s) {
    std::vector<uint16_t> w;
    size_t k = 0;
    while (k < s.size()) {
        uint16_t ch;
        int32_t used = UtfToUniChar(s.data() + k, static_cast<int32_t>(s.size() - k), &ch);
        w.push_back(ch);
        k += static_cast<size_t>(used < 1 ? 1 : used);
    }
    return w;
}

void match(LOC_sy_eval_function &f) {
    holder p, s;
    arg(f, 1, p.v);
    arg(f, 2, s.v);
    stringify(p.v);
    stringify(s.v);
    if (p.v.tvalue == sy_listop || s.v.tvalue == sy_listop)
        eval_function_error(f, "List argument given to match");
    std::string pt = text(f, p.v), st = text(f, s.v);
    // The limit of 1024 applies to the bytes of both texts, before decoding. The same message
    // serves for pattern and subject.
    if (pt.size() > match_max || st.size() > match_max)
        eval_function_error(f, "Match pattern too large");
    std::vector<uint16_t> wp = wide(pt), ws = wide(st);
    re_wpattern *re = nullptr;
    int rc = re_wcomp(&re, wp.data(), static_cast<int32_t>(wp.size()), match_flags);
    char buf[match_error_size];
    if (rc != 0) {
        re_error(rc, re, buf, sizeof buf);
        eval_function_error(f, "Error compiling match pattern: %s", buf);
    }
    rc = re_wexec(re, ws.data(), static_cast<int32_t>(ws.size()), 0, 0, 0, 0);
    if (rc != 0 && rc != RE_W_NOMATCH) {
        re_error(rc, re, buf, sizeof buf);
        // The error text is fetched while the pattern still exists, and the pattern is freed
        // before the failure is raised, because that throws and would skip the release further
        // down.
        re_free(re);
        eval_function_error(f, "Error executing match pattern: %s", buf);
    }
    re_free(re);
    result_integer(f, rc == 0 ? 1 : 0);
}

void max_min(LOC_sy_eval_function &f, bool is_max) {
    holder best, h;
    const char *list_text = is_max ? "List argument given to max" : "List argument given to min";
    arg(f, 1, best.v);
    if (best.v.tvalue == sy_listop) eval_function_error(f, "%s", list_text);
    // A single string is treated as a collection of characters, so the result is its largest or
    // smallest byte. Bytes are compared unsigned, which places 128 to 255 above the ASCII
    // characters. With two or more arguments the values themselves are compared.
    if (f.argc == 1 && best.v.tvalue == sy_stringop) {
        std::string t = text(f, best.v);
        if (t.empty()) return result_string(f, "");
        auto it = is_max ? std::max_element(t.begin(), t.end(),
                                            [](char a, char b) {
                                                return static_cast<unsigned char>(a) <
                                                       static_cast<unsigned char>(b);
                                            })
                         : std::min_element(t.begin(), t.end(), [](char a, char b) {
                               return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
                           });
        return result_string(f, std::string(1, *it), best.v.u.s.sattr);
    }
    if (best.v.tvalue == sy_setop) sy_ntos(&best.v);
    for (int32_t j = 2; j <= f.argc; ++j) {
        arg(f, j, h.v);
        if (h.v.tvalue == sy_listop) eval_function_error(f, "%s", list_text);
        if (h.v.tvalue == sy_setop) sy_ntos(&h.v);
        int32_t cmp;
        bool numeric_l = best.v.tvalue == sy_numbop || best.v.tvalue == sy_realop;
        bool numeric_r = h.v.tvalue == sy_numbop || h.v.tvalue == sy_realop;
        // Mixed integers and reals are compared as doubles, which represent every 32-bit integer
        // exactly. The winner keeps its own type.
        if (numeric_l && numeric_r) {
            double a = best.v.tvalue == sy_numbop ? best.v.u.nvalue : best.v.u.rvalue;
            double b = h.v.tvalue == sy_numbop ? h.v.u.nvalue : h.v.u.rvalue;
            cmp = b > a ? 1 : (b < a ? -1 : 0);
        } else {
            // If either side is not a number both become strings, and best stays one. In max(3,
            // "x", 5) the 3 turns into text at "x", so the final 5 is compared as text as well.
            stringify(best.v);
            stringify(h.v);
            cmp = srank(h.v.u.s.svalue, best.v.u.s.svalue, h.v.u.s.slength, best.v.u.s.slength);
            // Must be tested before the choice below, as min would take the negative error code
            // for a smaller value.
            if (cmp == -2) eval_function_error(f, "Internal error: String length incorrect");
        }
        // cmp describes the new argument relative to the best so far. Equal values do not replace
        // it, so the earliest of several equals is returned.
        if (is_max ? cmp > 0 : cmp < 0) {
            sy_dispose_value(&best.v);
            move_value(&best.v, &h.v);
        }
    }
    sy_dispose_value(f.result);
    move_value(f.result, &best.v);
}

void ord(LOC_sy_eval_function &f) {
    holder s;
    arg(f, 1, s.v);
    stringify(s.v);
    if (s.v.tvalue == sy_listop) eval_function_error(f, "List argument given to ord");
    std::string t = text(f, s.v);
    if (t.empty()) eval_function_error(f, "String must contain at least one character");
    result_integer(f, static_cast<unsigned char>(t[0]));
}

// The list variable named by argument 1, for pop, pull, push and put.
sy_value &list_variable(LOC_sy_eval_function &f, const char *who, bool push_texts) {
    // Works from the name in the argument's code, because the callers modify the variable and an
    // evaluated copy would be of no use. A missing variable is an error in every mode, as the
    // lookup does not add it. The reference points into the variable table, so it should not be
    // kept across the evaluation of other arguments.
    vstring name;
    std::string w(who);
    if (!variable_ref(f, 1, name))
        eval_function_error(f,
                            push_texts ? "%s list argument must be a variable"
                                       : "%s argument must be a variable",
                            who);
    if (f.ctx == nullptr || f.ctx->vars_size < 1)
        eval_function_error(f,
                            push_texts ? "No variable table to %s value into"
                                       : "No variable table to %s value out of",
                            who);
    int32_t idx = find_variable(f.ctx, &name, false, f.reason);
    if (idx < 0) throw eval_failure{};
    if (idx == 0)
        eval_function_error(f,
                            push_texts ? "%s list argument must be a defined variable"
                                       : "%s argument must be a defined variable",
                            who);
    sy_value &v = f.ctx->vars_values[idx];
    if (v.tvalue != sy_listop)
        eval_function_error(
            f, push_texts ? "first %s argument must be a list" : "%s argument must be a list", who);
    return v;
}

// Removes one element, from the front for pop and the back for pull, and writes the shortened list
// back with its tag. An empty list is an error and is left unchanged.
void pop_pull(LOC_sy_eval_function &f, bool front) {
    const char *who = front ? "pop" : "pull";
    sy_value &v = list_variable(f, who, false);
    item_list items = list_items(v);
    if (items.empty()) eval_function_error(f, "%s list must contain at least one element", who);
    list_item it = front ? items.front() : items.back();
    if (front)
        items.erase(items.begin());
    else
        items.pop_back();
    char tag = v.u.l.lattr;
    sy_dispose_value(&v);
    set_list(&v, items, tag);
    // An element with a blank tag takes on the list's tag when it leaves the list, so the marking
    // is not lost.
    result_string(f, it.text, it.tag == ' ' ? tag : it.tag);
}

void push_put(LOC_sy_eval_function &f, bool front) {
    const char *who = front ? "push" : "put";
    // Run for its checks alone, so that a wrong first argument fails before any of the values is
    // evaluated.
    list_variable(f, who, true);
    holder h;
    item_list add;
    for (int32_t j = 2; j <= f.argc; ++j) {
        arg(f, j, h.v);
        stringify(h.v);
        if (h.v.tvalue == sy_listop)
            eval_function_error(f, "second %s argument must be a string", who);
        if (h.v.u.s.slength > SY_NODE_TEXT)
            eval_function_error(f, front ? "push string is too long to insert into list"
                                         : "put string too long to insert into list");
        add.push_back({text(f, h.v), h.v.u.s.sattr});
    }
    sy_value &v = list_variable(f, who, true); // arguments may have changed the table
    item_list items = list_items(v);
    if (items.size() + add.size() > static_cast<size_t>(sy_maxlistsize))
        eval_function_error(f, "%s would exceed maximum list size", who);
    if (front) {
        // The new elements end up as if pushed one after another: pushing a and then b onto a list
        // holding c gives b, a, c, whereas put gives c, a, b. The size check above precedes any
        // change, so a failure leaves the variable as it was.
        std::reverse(add.begin(), add.end());
        items.insert(items.begin(), add.begin(), add.end());
    } else {
        items.insert(items.end(), add.begin(), add.end());
    }
    char tag = v.u.l.lattr;
    sy_dispose_value(&v);
    set_list(&v, items, tag);
    sy_dispose_value(f.result);
    sy_copy_value(f.result, &v);
}

void repl(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    int32_t n = integer_arg(f, 2, 0, "Repl count argument must be an integer");
    stringify(x.v);
    if (x.v.tvalue == sy_listop) {
        item_list items = list_items(x.v), out;
        // Testing n > 0 first keeps a negative count from turning into a huge unsigned number.
        // Zero and negative counts skip the loop and give an empty value of the same kind.
        if (n > 0 && items.size() * static_cast<size_t>(n) > static_cast<size_t>(sy_maxlistsize))
            eval_function_error(f, "Repl would exceed maximum list size");
        for (int32_t k = 0; k < n; ++k) out.insert(out.end(), items.begin(), items.end());
        return result_list(f, out, x.v.u.l.lattr);
    }
    std::string t = text(f, x.v), out;
    if (n > 0 && t.size() * static_cast<size_t>(n) > static_cast<size_t>(sy_maxstringsize))
        eval_function_error(f, "Repl would exceed maximum string size");
    for (int32_t k = 0; k < n; ++k) out += t;
    result_string(f, out, x.v.u.s.sattr);
}

// Reverses the bytes of a string, or the order of a list's elements, whose texts and tags stay as
// they are.
void reverse_fn(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    stringify(x.v);
    if (x.v.tvalue == sy_listop) {
        item_list items = list_items(x.v);
        std::reverse(items.begin(), items.end());
        return result_list(f, items, x.v.u.l.lattr);
    }
    std::string t = text(f, x.v);
    std::reverse(t.begin(), t.end());
    result_string(f, t, x.v.u.s.sattr);
}

// Changes the named variable in place and returns a copy of it. The tags are evaluated and checked
// before the variable is looked up. Only blank, star, exclamation mark and plus are accepted.
void settag(LOC_sy_eval_function &f) {
    holder t;
    arg(f, 2, t.v);
    if (t.v.tvalue != sy_stringop) eval_function_error(f, "Attribute value must be a string");
    std::string tags = text(f, t.v);
    if (tags.empty()) eval_function_error(f, "Attribute value string cannot be empty");
    for (char c : tags)
        if (c != ' ' && c != '*' && c != '!' && c != '+')
            eval_function_error(f, "Attribute value string contains an illegal character");
    vstring name;
    int32_t subs = 0;
    if (!variable_ref(f, 1, name, &subs) || subs > 1)
        eval_function_error(f, "setattrs argument must be a variable");
    if (f.ctx == nullptr || f.ctx->vars_size < 1)
        eval_function_error(f, "No variable table to set atttibutes into");
    if (external(f, &name))
        eval_function_error(f, "Cannot set the attributes of an external value");
    int32_t idx = find_variable(f.ctx, &name, false, f.reason);
    if (idx < 0) throw eval_failure{};
    if (idx == 0) eval_function_error(f, "setattrs argument must be a defined variable");
    sy_value &v = f.ctx->vars_values[idx];
    if (v.tvalue == sy_numbop || v.tvalue == sy_realop)
        eval_function_error(f, "Attempt to set the attributes of a numeric variable");
    if (v.tvalue == sy_setop)
        eval_function_error(f, "Attempt to set the attributes of a set variable");
    if (subs == 1) {
        // The subscript's code follows the name, its count and its length slot.
        int32_t k = 0;
        holder iv;
        int32_t st = sy_eval_arg(f.ctx, -(SY_RELATIVE_STEP + 1), &iv.v, f.reason, f.fp);
        if (st == SY_STATUS_FAILED) throw eval_failure{};
        if (iv.v.tvalue != sy_numbop) eval_function_error(f, "Index value must be an integer");
        if (v.tvalue != sy_listop) eval_function_error(f, "Index value is outside of legal range");
        int32_t n = v.u.l.llength;
        int64_t q = static_cast<int64_t>(iv.v.u.nvalue) + f.offset();
        // Same rule as for subscripts: negative indexes count from the end, so -1 is the last
        // element, and 0 is out of range.
        if (q < 0) q += n + 1;
        if (q < 1 || q > n) eval_function_error(f, "Index value is outside of legal range");
        k = static_cast<int32_t>(q);
        bigvstringl *node = v.u.l.lvalue;
        // Each node of the chain is one element, so k - 1 steps lead to element k. Only the first
        // tag is used for a single element.
        for (int32_t i = 1; i < k && node; ++i) node = node->link;
        if (node) set_node_tag(node, tags[0]);
    } else if (v.tvalue == sy_stringop) {
        v.u.s.sattr = tags[0];
    } else {
        v.u.l.lattr = tags[0];
        // Tag 0 belongs to the list, and tag k to element k. With "*+!" on three elements the list
        // gets the star, the first element the plus and the second the exclamation mark, while the
        // third keeps its tag. Surplus tags are ignored.
        size_t k = 1;
        for (bigvstringl *node = v.u.l.lvalue; node && k < tags.size(); node = node->link, ++k)
            set_node_tag(node, tags[k]);
    }
    sy_dispose_value(f.result);
    sy_copy_value(f.result, &v);
}

// The difference of the two comparisons yields 1, 0 or -1 without branching; a NaN fails both and
// gives 0.
void sign(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    if (x.v.tvalue == sy_numbop) return result_integer(f, (x.v.u.nvalue > 0) - (x.v.u.nvalue < 0));
    if (x.v.tvalue == sy_realop) return result_integer(f, (x.v.u.rvalue > 0) - (x.v.u.rvalue < 0));
    eval_function_error(f, "Nonnumeric argument given to sign");
}

int32_t rank_items(const list_item &a, const list_item &b, int32_t order) {
    // The comparison works on bigvstring records, each with room for a whole node of text, so they
    // are placed on the heap to spare the stack. This happens anew for each comparison of a sort.
    auto x = std::make_unique<bigvstring>(), y = std::make_unique<bigvstring>();
    cs_set(x.get(), a.text.data(), static_cast<int32_t>(a.text.size()));
    cs_set(y.get(), b.text.data(), static_cast<int32_t>(b.text.size()));
    return bigvstringrank(x.get(), y.get(), order);
}

// Stable bottom-up merge of runs held in bins: returns the permutation of the keys.
std::vector<size_t> merge_sort(const item_list &keys, int32_t order) {
    using run = std::vector<size_t>;
    // Run a must hold the earlier keys. The element of b is taken only if it ranks strictly before
    // that of a, so equal keys keep their original order.
    auto merge = [&](const run &a, const run &b) {
        run out;
        size_t i = 0, j = 0;
        while (i < a.size() && j < b.size())
            out.push_back(rank_items(keys[b[j]], keys[a[i]], order) < 0 ? b[j++] : a[i++]);
        while (i < a.size()) out.push_back(a[i++]);
        while (j < b.size()) out.push_back(b[j++]);
        return out;
    };
    std::vector<run> bins(sort_bins);
    for (size_t k = 0; k < keys.size(); ++k) {
        run carry{k};
        size_t b = 0;
        // The bins act like a binary counter: below the last, bin b is empty or holds a run of 2
        // to the power b keys. After three keys bin 1 holds the first two and bin 0 the third; a
        // fourth merges through both into bin 2. The last bin keeps growing instead of carrying
        // on.
        while (b + 1 < bins.size() && !bins[b].empty()) {
            carry = merge(bins[b], carry);
            bins[b].clear();
            ++b;
        }
        if (!bins[b].empty()) carry = merge(bins[b], carry);
        bins[b] = carry;
    }
    run all;
    // Higher bins hold earlier keys, so each bin met on the way up goes in as the left run, which
    // keeps the final merges stable.
    for (const run &r : bins)
        if (!r.empty()) all = all.empty() ? r : merge(r, all);
    return all;
}

// Returns the sorted keys and can apply the same permutation to a second list held in a variable.
// If the keys c, a, b sort to a, b, c, a companion list 1, 2, 3 becomes 2, 3, 1. All checks on the
// companion come before it is changed, and its list tag is kept.
void sort_fn(LOC_sy_eval_function &f) {
    holder keys;
    arg(f, 1, keys.v);
    if (keys.v.tvalue != sy_listop) eval_function_error(f, "Nonlist key argument given to sort");
    int32_t order = integer_arg(f, 2, 0, "Nonnumeric ordering argument given to sort");
    item_list items = list_items(keys.v);
    std::vector<size_t> perm = merge_sort(items, order);
    sy_value *exch = nullptr;
    if (f.argc >= 3 && f.fp->p[3].limit > 0) {
        vstring name;
        if (!variable_ref(f, 3, name))
            eval_function_error(f, "Sort exchange argument must be a variable");
        if (external(f, &name))
            eval_function_error(f, "Sort exchange argument cannot be an external variable");
        if (f.ctx == nullptr || f.ctx->vars_size < 1)
            eval_function_error(f, "No variable table to store sort result");
        int32_t idx = find_variable(f.ctx, &name, false, f.reason);
        if (idx < 0) throw eval_failure{};
        if (idx == 0) eval_function_error(f, "sort exchange argument must be a defined variable");
        exch = &f.ctx->vars_values[idx];
        if (exch->tvalue != sy_listop)
            eval_function_error(f, "sort exchange argument must be list variable");
        // The permutation indexes both lists, so differing lengths would read past the end of the
        // companion or drop some of its elements.
        if (exch->u.l.llength != keys.v.u.l.llength)
            eval_function_error(f, "sort key and exchange list lengths are unequal");
    }
    item_list out;
    for (size_t k : perm) out.push_back(items[k]);
    if (exch) {
        item_list ex = list_items(*exch), moved;
        for (size_t k : perm) moved.push_back(ex[k]);
        char tag = exch->u.l.lattr;
        sy_dispose_value(exch);
        set_list(exch, moved, tag);
    }
    result_list(f, out, keys.v.u.l.lattr);
}

void split(LOC_sy_eval_function &f) {
    holder s, c;
    arg(f, 1, s.v);
    stringify(s.v);
    byte_set set;
    if (f.argc >= 2 && f.fp->p[2].limit > 0) {
        arg(f, 2, c.v);
        char_set(f, c.v, set);
    } else {
        set.reset();
        set[static_cast<unsigned char>(',')] = true;
    }
    bool is_list = s.v.tvalue == sy_listop;
    int32_t mode = integer_arg(f, 3, -1, "Split characteristic argument must be an integer");
    // The mode is a pair of bits: 2 drops empty pieces and 1 ends the current piece at each list
    // element. Without an argument, or with a negative one, lists get 1 and strings 0. "a,,b"
    // gives a, an empty piece and b in mode 0, but just a and b in mode 2.
    if (mode < 0) mode = is_list ? 1 : 0;
    bool drop_empty = (mode & 2) != 0;
    // When elements are not split separately, the list is read as one continuous text, and a piece
    // can begin in one element and end in another. Such pieces carry the list's tag, while
    // separate ones carry their element's.
    bool per_element = is_list && (mode & 1) != 0;
    char stag = is_list ? s.v.u.l.lattr : s.v.u.s.sattr;
    item_list sources = is_list ? list_items(s.v) : item_list{{text(f, s.v), stag}};
    item_list out;
    auto keep = [&](std::string &piece, char tag) {
        // A piece longer than one list element can hold is cut to 1024 characters without an
        // error.
        if (piece.size() > static_cast<size_t>(SY_NODE_TEXT)) piece.resize(SY_NODE_TEXT);
        out.push_back({piece, tag});
        if (out.size() > static_cast<size_t>(sy_maxlistsize))
            eval_function_error(f, "Split list length exceeds maximum list size");
    };
    std::string piece;
    // Set once any character has been read, including a separator. That is why "a," yields a and a
    // final empty piece, while an empty string yields an empty list.
    bool open = false;
    for (size_t e = 0; e < sources.size(); ++e) {
        char tag = per_element ? sources[e].tag : stag;
        if (per_element && open) {
            if (!(drop_empty && piece.empty())) keep(piece, tag);
            piece.clear();
            open = false;
        }
        for (char ch : sources[e].text) {
            open = true;
            if (set[static_cast<unsigned char>(ch)]) {
                if (!(drop_empty && piece.empty())) keep(piece, tag);
                piece.clear();
                continue;
            }
            piece += ch;
        }
        if (per_element && open) {
            if (!(drop_empty && piece.empty())) keep(piece, tag);
            piece.clear();
            open = false;
        }
    }
    if (open && !(drop_empty && piece.empty())) keep(piece, stag);
    result_list(f, out, stag);
}

// Joins a list's elements with the second argument between them, or with nothing if it is missing.
// A value that is not a list has no gaps to fill and is handed on after conversion, without a copy
// and without the separator.
void string_fn(LOC_sy_eval_function &f) {
    holder x, sep;
    arg(f, 1, x.v);
    std::string between;
    if (f.argc >= 2 && f.fp->p[2].limit > 0) {
        arg(f, 2, sep.v);
        stringify(sep.v);
        if (sep.v.tvalue == sy_listop)
            eval_function_error(f, "String pad argument cannot be a list");
        between = text(f, sep.v);
    }
    stringify(x.v);
    if (x.v.tvalue == sy_listop) {
        std::string out;
        bool firstitem = true;
        for (const list_item &it : list_items(x.v)) {
            if (!firstitem) out += between;
            firstitem = false;
            out += it.text;
            // Tested after each element, so an oversized join ends early and does not first build
            // the entire text.
            if (out.size() > static_cast<size_t>(sy_maxstringsize))
                eval_function_error(f, "Resultant string is too long in string");
        }
        return result_string(f, out, x.v.u.l.lattr);
    }
    sy_dispose_value(f.result);
    move_value(f.result, &x.v);
}

// Cuts from the end only; leading characters stay. Blank and tab are removed unless a second
// argument names other characters. In a list each element is cut on its own, and elements that
// become empty remain in the list.
void trim(LOC_sy_eval_function &f) {
    holder s, c;
    arg(f, 1, s.v);
    if (s.v.tvalue == sy_numbop || s.v.tvalue == sy_realop)
        eval_function_error(f, "Numeric values cannot be trimmed");
    if (s.v.tvalue == sy_setop) eval_function_error(f, "Set values cannot be trimmed");
    byte_set set;
    if (f.argc >= 2 && f.fp->p[2].limit > 0) {
        arg(f, 2, c.v);
        char_set(f, c.v, set);
    } else {
        set.reset();
        set[static_cast<unsigned char>(' ')] = set[static_cast<unsigned char>('\t')] = true;
    }
    auto cut = [&](std::string &t) {
        while (!t.empty() && set[static_cast<unsigned char>(t.back())]) t.pop_back();
    };
    if (s.v.tvalue == sy_listop) {
        item_list items = list_items(s.v);
        for (list_item &it : items) cut(it.text);
        return result_list(f, items, s.v.u.l.lattr);
    }
    std::string t = text(f, s.v);
    cut(t);
    result_string(f, t, s.v.u.s.sattr);
}

void type_fn(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    // Ordered like the first five tokens, sy_numbop to sy_realop, so the value's type is the
    // index. Reordering either one would make the names wrong.
    const char *names[] = {"integer", "string", "list", "set", "real"};
    int32_t t = x.v.tvalue;
    result_string(f, t >= 0 && t <= sy_realop ? names[t] : "string");
}

void abs_fn(LOC_sy_eval_function &f) {
    holder x;
    arg(f, 1, x.v);
    if (x.v.tvalue == sy_numbop) {
        // The smallest integer has no positive counterpart in 32 bits, so negating it would
        // overflow.
        if (x.v.u.nvalue == INT32_MIN) eval_function_error(f, "Integer overflow in abs operation");
        return result_integer(f, x.v.u.nvalue < 0 ? -x.v.u.nvalue : x.v.u.nvalue);
    }
    if (x.v.tvalue != sy_realop) eval_function_error(f, "Nonnumeric argument given to abs");
    sy_dispose_value(f.result);
    f.result->tvalue = sy_realop;
    f.result->u.rvalue = std::fabs(x.v.u.rvalue);
}

void datetime_fn(LOC_sy_eval_function &f) {
    vstring d;
    // The length is zeroed before the call, so the result contains just what the call puts into d.
    d.length = 0;
    os_catdatetime(&d);
    result_string(f, std::string(d.body, static_cast<size_t>(cs_len(&d))));
}

void genid_fn(LOC_sy_eval_function &f) {
    vstring d;
    d.length = 0;
    catuniquestring(&d);
    result_string(f, std::string(d.body, static_cast<size_t>(cs_len(&d))));
}

void many_fn(LOC_sy_eval_function &f) {
    eval_function_error(f, "Internal error: Unknown function/variable found");
}

using implementation = void (*)(LOC_sy_eval_function &);

// Indexed by row (from 1); called through the table so that no function's locals join the
// frame of the dispatcher (arguments nest calls, and every level costs stack).
const implementation implementations[SY_STANDARD_COUNT + 1] = {
    nullptr,
    abs_fn,
    [](LOC_sy_eval_function &f) { all_any(f, true); },
    any,
    [](LOC_sy_eval_function &f) { all_any(f, false); },
    bal,
    [](LOC_sy_eval_function &f) { justify(f, 0); },
    check8,
    chr,
    datetime_fn,
    defined,
    error_fn,
    find,
    genid_fn,
    gettag,
    integer_fn,
    [](LOC_sy_eval_function &f) { change_case(f, false); },
    [](LOC_sy_eval_function &f) { justify(f, 1); },
    length,
    list_fn,
    many_fn,
    map_fn,
    match,
    [](LOC_sy_eval_function &f) { max_min(f, true); },
    [](LOC_sy_eval_function &f) { max_min(f, false); },
    ord,
    [](LOC_sy_eval_function &f) { pop_pull(f, true); },
    [](LOC_sy_eval_function &f) { pop_pull(f, false); },
    [](LOC_sy_eval_function &f) { push_put(f, true); },
    [](LOC_sy_eval_function &f) { push_put(f, false); },
    repl,
    reverse_fn,
    [](LOC_sy_eval_function &f) { justify(f, 2); },
    settag,
    sign,
    sort_fn,
    split,
    string_fn,
    trim,
    type_fn,
    [](LOC_sy_eval_function &f) { change_case(f, true); },
};

void standard(LOC_sy_eval_function &f, int32_t row) {
    // Rows count from 1, to match the implementation table with its null entry at 0, whereas the
    // information table counts from 0. The order of both tables has to stay the same.
    const sy_standard_function_info &info = sy_standard_functions[row - 1];
    // The implementations rely on these limits: arguments up to the minimum are used without a
    // presence check, and only optional ones are tested against argc or limit.
    if (f.argc < info.minargs)
        eval_function_error(f, "Insufficient arguments in call to function: %v", f.name);
    if (f.argc > info.maxargs)
        eval_function_error(f, "Excessive arguments in call to function: %v", f.name);
    if (f.fop != sy_function_load)
        eval_function_error(f, "Cannot store to or augment a standard function %v", f.name);
    implementations[row](f);
}

// The one place where the two exceptions become status codes. Codes from SY_FIRST_STANDARD upward
// select a standard function, the first being row 1, and everything below is treated as a
// variable. Other exceptions, such as std::bad_alloc, are not caught here.
[[gnu::noinline]] int32_t run(LOC_sy_eval_function &f) {
    try {
        int32_t row = f.fref - SY_FIRST_STANDARD + 1;
        if (f.fref >= SY_FIRST_STANDARD) {
            if (row > SY_STANDARD_COUNT)
                eval_function_error(f, "Internal error: Unknown function/variable found");
            standard(f, row);
        } else {
            variable(f);
        }
        return f.status;
    } catch (const eval_failure &) {
        // A failing function may have left a partial value behind; it is disposed of and replaced
        // by the integer 0, so the caller receives a valid value along with the failure.
        sy_dispose_value(f.result);
        set_integer(f.result, 0);
        return SY_STATUS_FAILED;
    } catch (const stop_signal &) {
        return SY_STATUS_STOP;
    }
}

} // namespace

// The result must already be a valid value on entry, since the functions dispose of it before
// writing. The unnamed parameter is not used: names are read with the store base kept in fparams.
// The call's record is put on the heap because arguments can call functions again, and each level
// would otherwise add it to the stack.
int32_t sy_eval_function(void *fcontext, sy_function_operations fop, const vstring *fname,
                         int32_t fref, int32_t argc, sy_fparams *fparams, intptr_t,
                         sy_value *fresult, vstring *freason) {
    auto f = std::make_unique<LOC_sy_eval_function>();
    f->ctx = static_cast<sy_eval_context *>(fcontext);
    f->fop = fop;
    f->name = fname;
    f->fref = fref;
    f->argc = argc;
    f->fp = fparams;
    f->result = fresult;
    f->reason = freason;
    return run(*f);
}
