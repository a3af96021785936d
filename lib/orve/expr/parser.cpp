/* parser.cpp - the compiler of the expression language: recursive descent over the lexer's
 * tokens, emitting postfix code as it goes (no syntax tree).
 *
 * Functions: sy_parse_expression (the entry), and inside the area emit, emit_slot, fill_slot,
 * emit_token, emit_integer, emit_empty_string and expression for the template reader.
 *
 * Grammar: statements (blocks, if/else/elsif, loop, exitif, stop, require) in statement mode;
 * expressions with right-associative assignment and 13 left-associative infix levels ("&&"
 * and "||" short-circuit through a length slot); terms (constants, long literals joined at run
 * time, juxtaposed lists, unary signs, increments, groups and list constructors, tags,
 * templates) and calls in five argument forms. Every length slot is an integer element before
 * the code it measures.
 *
 * Names are vetted by the caller's check routine; a refusal fails the compilation with the
 * routine's text, or "Unknown or illegal symbol %v". Failures leave through sy_compile_error;
 * with flag 1024 the failure becomes code that calls "error" with the text.
 *
 * Limits: 20 arguments per call; nesting of expressions, terms, calls and statements at most
 * SY_MAX_NESTING deep ("Expression nested too deeply"), so that no filter text can run the
 * thread out of stack. The compilation record lives on the heap for the same reason.
 */
#include "expr/compile.h"

#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace orve::expr {

namespace {

// Elements are numbered from 0 over all chunks, while each body is filled from index 1, so element
// SY_CHUNK_ELEMENTS is body[1] of the second chunk. The reference points into a heap chunk and
// outlives later emits, but not a truncate that frees the chunk.
sy_element &element_at(sy_compile &c, int32_t n) {
    return c.chunks[static_cast<size_t>(n / SY_CHUNK_ELEMENTS)]->body[n % SY_CHUNK_ELEMENTS + 1];
}

// emit reads length before anything is written, so a chunk has to start out zeroed. Chunks belong
// to the compilation, which frees them with std::free, until chain passes them on.
sy_expression *new_chunk() {
    auto *e = static_cast<sy_expression *>(xcalloc(1, sizeof(sy_expression)));
    return e;
}

// Drops every element from number n on.
void truncate(sy_compile &c, int32_t n) {
    // Rounds up: with n equal to SY_CHUNK_ELEMENTS one chunk stays, with one more element two
    // stay. At n = 0 the quotient is 0, yet one chunk must remain because emit looks at
    // chunks.back().
    size_t need = static_cast<size_t>((n + SY_CHUNK_ELEMENTS - 1) / SY_CHUNK_ELEMENTS);
    if (need == 0) need = 1;
    while (c.chunks.size() > need) {
        std::free(c.chunks.back());
        c.chunks.pop_back();
    }
    // The last chunk holds what the full ones before it do not. A length of exactly
    // SY_CHUNK_ELEMENTS is fine: the next emit then opens a new chunk.
    c.chunks.back()->length = n - static_cast<int32_t>(need - 1) * SY_CHUNK_ELEMENTS;
    c.explength = n;
}

// Keeps the nesting of recursive constructs bounded.
struct nest {
    // One counter serves expressions, terms, calls and statements, so a single bracket pair costs
    // two levels, one in terminal and one in expression: "((1))" reaches depth 6. Unwinding lowers
    // the count again when a failure leaves a construct early.
    sy_compile &c;
    explicit nest(sy_compile &cc) : c(cc) {
        if (++c.depth > SY_MAX_NESTING) sy_compile_error(c, "Expression nested too deeply");
    }
    ~nest() { --c.depth; }
    nest(const nest &) = delete;
    nest &operator=(const nest &) = delete;
};

// A smaller number binds tighter. 0 means the token is no infix operator, which makes factor stop
// and leave the token to its caller.
int32_t infix_level(sy_tokens t) {
    switch (t) {
    case sy_mulop: case sy_divop: case sy_modop: return 2;
    case sy_addop: case sy_subop: return 3;
    case sy_lshiftop: case sy_rshiftop: return 4;
    case sy_ltop: case sy_leop: case sy_geop: case sy_gtop: return 5;
    case sy_eqop: case sy_neop: return 6;
    case sy_bandop: return 7;
    case sy_bxorop: return 8;
    case sy_borop: return 9;
    case sy_containsop: case sy_contains_phraseop: case sy_matchesop: case sy_isop: return 10;
    case sy_andop: return 11;
    case sy_xorop: return 12;
    case sy_orop: return 13;
    default: return 0;
    }
}
// One above the highest level in infix_level, so that a factor call from expression accepts every
// infix operator.
constexpr int32_t loosest_level = 14;

// The range test needs the assignment tokens to stay contiguous in the enumeration, from sy_assop
// to sy_assrshop; sy_exchop is tested apart from them.
bool is_assignment(sy_tokens t) {
    return t == sy_exchop || (t >= sy_assop && t <= sy_assrshop);
}

// Gives the infix operator inside a compound assignment. sy_eostop means there is none, as for
// sy_assop and sy_exchop, and expression then emits the right side alone.
sy_tokens compound_operator(sy_tokens t) {
    switch (t) {
    case sy_assaddop: return sy_addop;
    case sy_asssubop: return sy_subop;
    case sy_assmulop: return sy_mulop;
    case sy_assdivop: return sy_divop;
    case sy_assmodop: return sy_modop;
    case sy_assandop: return sy_bandop;
    case sy_assorop: return sy_borop;
    case sy_assxorop: return sy_bxorop;
    case sy_asslshop: return sy_lshiftop;
    case sy_assrshop: return sy_rshiftop;
    default: return sy_eostop;
    }
}

// Unlike starts_plain_term this also accepts "{", so a nested list can follow a constant inside
// braces.
bool starts_constant_list(sy_tokens t) {
    return t == sy_stringop || t == sy_numbop || t == sy_realop || t == sy_setop ||
           t == sy_funcop || t == sy_lcurlop;
}
bool starts_plain_term(sy_tokens t) {
    return t == sy_stringop || t == sy_numbop || t == sy_realop || t == sy_setop ||
           t == sy_funcop;
}
// "{" is left out on purpose: in an "if" whose test is a name with bare arguments, the brace must
// end the arguments and open the block.
bool continues_sieve_list(sy_tokens t) {
    return t == sy_lbrackop || t == sy_lparenop || t == sy_setop || t == sy_realop ||
           t == sy_stringop || t == sy_keywordop || t == sy_numbop || t == sy_funcop;
}

// The caller's verdict on a name; accepted names get their code in *ref.
void check_name(sy_compile &c, const vstring &name, int32_t args, int32_t *ref) {
    *ref = 0;
    // Without a check routine every name is accepted and its code stays 0.
    if (c.check_function == nullptr) return;
    if (!c.check_function(c.context, &name, args, ref, c.reason))
        sy_compile_error(c, "Unknown or illegal symbol %v", &name);
}

void terminal(sy_compile &c, bool cattolist, bool var_only);

// Juxtaposed terms after a constant build a list.
void juxtapose(sy_compile &c, bool cattolist) {
    // The recursion through terminal nests the list to the right. Inside braces "1 2 3" becomes:
    // 1, list, 2, list, 3, list, comma, list, comma. Each further term also adds a level to the
    // nesting count, unlike terms separated by commas, which are read in a loop.
    if (!cattolist || !starts_constant_list(c.element.token)) return;
    emit_token(c, sy_listop);
    terminal(c, true, false);
    emit_token(c, sy_listop);
    emit_token(c, sy_commaop);
}

// Precedence climbing: the left operand is parsed first, then operators are taken as long as their
// level is at most the given one. Passing lv - 1 for the right operand makes equal levels group to
// the left: "1 - 2 - 3" emits 1 2 sub 3 sub, while "1 + 2 * 3" emits 1 2 3 mul add.
void factor(sy_compile &c, int32_t level, bool cattolist) {
    terminal(c, cattolist, false);
    for (;;) {
        int32_t lv = infix_level(c.element.token);
        if (lv == 0 || lv > level) return;
        sy_element op{};
        op.token = c.element.token;
        // The operator goes between the operands here, followed by the length of the right side,
        // so that the run time can skip it. The closing sy_boolop is part of that length: "1 && 2"
        // emits 1, and, 2, 2, bool, where the first 2 after the operator is the slot.
        if (op.token == sy_andop || op.token == sy_orop) {
            emit(c, op);
            int32_t slot = emit_slot(c);
            getelement(c);
            factor(c, lv - 1, cattolist);
            emit_token(c, sy_boolop);
            fill_slot(c, slot);
            continue;
        }
        // The comparator travels inside the operator's element. It starts from a default chosen by
        // the operator, and an explicit ":comparator" with a name replaces it.
        if (lv == 10) {
            op.u.cval = op.token == sy_contains_phraseop ? sy_ascii_comparator
                                                         : sy_octet_comparator;
            // nextchar is examined while the operator is still the current token, so an operator
            // without the suffix leaves the token stream untouched.
            if (c.nextchar == ':') {
                getelement(c);
                if (c.element.token != sy_keywordop)
                    sy_compile_error(c, "Invalid comparator specification");
                if (std::string_view(c.tagtext.body, static_cast<size_t>(c.tagtext.length)) !=
                    "comparator")
                    sy_compile_error(c, "Invalid parameter for comparison operator");
                getelement(c);
                if (c.element.token != sy_stringop)
                    sy_compile_error(c, "Invalid comparator parameter");
                // A string marked sfake is only a first piece of a longer literal, so strtext
                // would not hold the full name.
                if (c.element.u.str.sfake) sy_compile_error(c, "Comparator parameter is too long");
                std::string_view name(c.strtext.body, static_cast<size_t>(c.strtext.length));
                if (name == "i;octet") op.u.cval = sy_octet_comparator;
                else if (name == "i;ascii-casemap") op.u.cval = sy_ascii_comparator;
                else sy_compile_error(c, "Unrecognized comparator name %v", &c.strtext);
            }
        }
        // Steps past the operator or, when a comparator was given, past its name; both cases have
        // exactly one token left to drop.
        getelement(c);
        factor(c, lv - 1, cattolist);
        emit(c, op);
    }
}

// Keeps the name of a call being parsed on the heap while its arguments are parsed, so that
// deep nesting costs little stack.
struct name_scope {
    sy_compile &c;
    // An index is kept instead of a reference because nested calls push onto the same container,
    // which may move its contents. Scopes end in reverse order of their start, so pop_back always
    // removes the scope's own name.
    size_t at;
    explicit name_scope(sy_compile &cc) : c(cc), at(cc.names.size()) { c.names.push_back(c.fname); }
    ~name_scope() { c.names.pop_back(); }
    vstring &name() { return c.names[at]; }
    name_scope(const name_scope &) = delete;
    name_scope &operator=(const name_scope &) = delete;
};

// Emits the name's element, the argument count, then each argument as a length followed by its
// code. "f(1, 2)" gives f, 2, 1, 1, 1, 2: the count, then length 1 with constant 1, then length 1
// with constant 2. Count, code and list mark are known only after the arguments and are patched in
// afterwards.
[[gnu::noinline]] void call(sy_compile &c, bool cattolist, bool var_only) {
    nest guard(c);
    sy_element head = c.element;
    // Must come before the next getelement: a name among the arguments overwrites c.fname, and the
    // checks and error texts below still need this one.
    name_scope ns(c);
    getelement(c);
    // The tokens "++" and "--" arrive as the prefix kind; standing after a name they are turned
    // into the postfix kind. This form is a single element with no argument count behind it.
    if (c.element.token == sy_preincop || c.element.token == sy_predecop) {
        head.token = c.element.token == sy_preincop ? sy_postincop : sy_postdecop;
        check_name(c, ns.name(), var_only ? SY_CHECK_VAR_ONLY : SY_CHECK_VARIABLE,
                   &head.u.call.fref);
        head.u.call.fiter = 0;
        emit(c, head);
        getelement(c);
        return;
    }
    // Remembers where the name's element lies, so that flist, fref and fiter can be set by
    // position once the arguments have been emitted.
    int32_t fpos = c.explength;
    head.u.call.flist = false;
    emit(c, head);
    int32_t count_slot = emit_slot(c);
    int32_t nargs = 0;
    auto argument = [&]() {
        // Counts before emitting, so the argument over the limit fails without adding code.
        if (++nargs > SY_MAX_ARGUMENTS)
            sy_compile_error(c, "Function %v called with too many parameters", &ns.name());
        int32_t slot = emit_slot(c);
        expression(c, false);
        fill_slot(c, slot);
    };
    auto bracketed = [&](sy_tokens close, const char *missing) {
        // Inside brackets the end of each argument is explicit, so names there may take bare
        // arguments again, even when the whole call stands in a Sieve-style list. The old count
        // returns after the closing token.
        int32_t saved = c.funclistuse;
        c.funclistuse = 0;
        getelement(c);
        if (c.element.token != close) {
            for (;;) {
                argument();
                if (c.element.token == sy_commaop) {
                    getelement(c);
                    continue;
                }
                if (c.element.token == close) break;
                sy_compile_error(c, missing, &ns.name());
            }
        }
        c.funclistuse = saved;
        getelement(c);
        // Marks the call as written with brackets, which keeps "f()" distinct from a plain "f";
        // both have an argument count of 0.
        element_at(c, fpos).u.call.flist = true;
    };
    auto sieve_list = [&]() {
        // While the count is above 0, names inside take no bare arguments, so the terms that
        // follow belong to the outer call. Infix operators still bind: "f 1 + 2 3" has two
        // arguments, 1 + 2 and 3.
        ++c.funclistuse;
        while (continues_sieve_list(c.element.token)) argument();
        --c.funclistuse;
    };
    sy_tokens t = c.element.token;
    bool juxtaposed = false;
    // The flag decides how "[" after a name is read. With it, f ["a", "b"] passes one argument, a
    // list of two; without it the brackets enclose the arguments and f gets two. The test for the
    // flag must therefore come before the plain "[" case.
    bool sieve_args = (c.statements & SY_FLAG_SIEVE_ARGS) != 0;
    if (t == sy_lparenop) {
        bracketed(sy_rparenop, "Closing \")\" is missing from %v function call");
    } else if (c.funclistuse > 0) {
        // Inside a Sieve-style list a name takes no arguments of its own.
    } else if (t == sy_keywordop || (sieve_args && (t == sy_stringop || t == sy_lbrackop))) {
        sieve_list();
    } else if (t == sy_lbrackop) {
        bracketed(sy_rbrackop, "Closing \"]\" is missing from %v function call");
    } else if (starts_plain_term(t)) {
        // Inside braces a constant after a name is the next list element, not an argument: "{f 1}"
        // is a list of f and 1, whereas "f 1" elsewhere is a call with one argument.
        if (cattolist) juxtaposed = true;
        else sieve_list();
    }
    element_at(c, count_slot).u.nval = nargs;
    int32_t ref = 0;
    // The name is vetted only now because the routine is told the argument count. In "f(g(1))"
    // this means g is checked before f.
    check_name(c, ns.name(), nargs + (var_only ? SY_CHECK_VAR_ONLY : 0), &ref);
    element_at(c, fpos).u.call.fref = ref;
    element_at(c, fpos).u.call.fiter = 0;
    if (juxtaposed) juxtapose(c, true);
}

// "(" or "[" groups and lists; the opening token is current.
[[gnu::noinline]] void group(sy_compile &c, sy_tokens close, const char *missing) {
    // A single expression in brackets stays as it is, without list code; a comma turns the group
    // into a list. "(1, 2, 3)" emits 1, list, 2, list, comma, 3, list, comma. Empty brackets emit
    // one sy_rcurlop, the same code as "{}".
    getelement(c);
    if (c.element.token == close) {
        emit_token(c, sy_rcurlop);
        getelement(c);
        return;
    }
    expression(c, false);
    if (c.element.token == sy_commaop) {
        emit_token(c, sy_listop);
        while (c.element.token == sy_commaop) {
            getelement(c);
            expression(c, false);
            emit_token(c, sy_listop);
            emit_token(c, sy_commaop);
        }
    }
    if (c.element.token != close) sy_compile_error(c, missing);
    getelement(c);
}

// A prefix "++" or "--" and its variable.
[[gnu::noinline]] void prefix_increment(sy_compile &c) {
    // The token is saved first, since the variable's element replaces it in c.element and is then
    // emitted with this token in place of its own.
    sy_tokens t = c.element.token;
    getelement(c);
    bool q = false;
    // With "?" the check routine gets SY_CHECK_VAR_ONLY instead of SY_CHECK_VARIABLE; the emitted
    // element has no trace of the difference.
    if (c.element.token == sy_questop) {
        q = true;
        getelement(c);
    }
    if (c.element.token != sy_funcop)
        sy_compile_error(c, "Increment/decrement can only be applied to variables");
    sy_element e = c.element;
    e.token = t;
    check_name(c, c.fname, q ? SY_CHECK_VAR_ONLY : SY_CHECK_VARIABLE, &e.u.call.fref);
    e.u.call.fiter = 0;
    emit(c, e);
    getelement(c);
}

// Expects the first token of the term as current and leaves the token after the term current.
// cattolist lets neighbouring terms join into a list, and var_only reaches the name check through
// call.
void terminal(sy_compile &c, bool cattolist, bool var_only) {
    nest guard(c);
    switch (c.element.token) {
    case sy_numbop:
    case sy_realop:
    case sy_setop:
        emit(c, c.element);
        getelement(c);
        juxtapose(c, cattolist);
        return;
    case sy_stringop: {
        emit(c, c.element);
        // A long literal comes as several string tokens, all but the last marked sfake. Three
        // pieces emit s1, s2, add, s3, add, so the run time sees one joined value.
        bool more = c.element.u.str.sfake;
        while (more) {
            getelement(c);
            if (c.element.token != sy_stringop)
                sy_compile_error(c, "Internal error: Fabricated string not followed by real string");
            more = c.element.u.str.sfake;
            emit(c, c.element);
            emit_token(c, sy_addop);
        }
        getelement(c);
        juxtapose(c, cattolist);
        return;
    }
    case sy_questop:
        getelement(c);
        if (c.element.token != sy_funcop)
            sy_compile_error(c, "Illegal terminal element found in expression");
        call(c, cattolist, true);
        return;
    case sy_preincop:
    case sy_predecop:
        prefix_increment(c);
        return;
    case sy_addop:
    case sy_subop: {
        // Signs cancel in pairs, so only an odd number of minuses produces code: "-5" emits 0, 5,
        // sub, while "- - 5" and "+5" emit just 5. The sign applies to the next term only, so "-a
        // * b" negates a before multiplying.
        int32_t minus = 0;
        while (c.element.token == sy_addop || c.element.token == sy_subop) {
            if (c.element.token == sy_subop) ++minus;
            getelement(c);
        }
        if (minus % 2 == 1) {
            emit_integer(c, 0);
            terminal(c, false, false);
            emit_token(c, sy_subop);
        } else {
            terminal(c, false, false);
        }
        return;
    }
    case sy_bnotop:
    case sy_notop: {
        int32_t tilde = 0, bang = 0;
        while (c.element.token == sy_bnotop || c.element.token == sy_notop) {
            if (c.element.token == sy_bnotop) ++tilde;
            else ++bang;
            getelement(c);
        }
        terminal(c, false, false);
        if (tilde % 2 == 1) emit_token(c, sy_bnotop);
        // A pair of "!" cannot simply be dropped as a pair of "~" is: "!!x" has to yield a truth
        // value, not x itself, hence the sy_boolop. "!!!x" needs a single sy_notop.
        if (bang % 2 == 1) emit_token(c, sy_notop);
        else if (bang >= 2) emit_token(c, sy_boolop);
        return;
    }
    case sy_lparenop:
        group(c, sy_rparenop, "Closing \")\" is missing from expression");
        return;
    case sy_lbrackop:
        group(c, sy_rbrackop, "Closing \"]\" is missing from expression");
        return;
    case sy_lcurlop: {
        getelement(c);
        if (c.element.token == sy_rcurlop) {
            emit_token(c, sy_rcurlop);
            getelement(c);
            return;
        }
        // Braces always build a list, even around one element. "{1, 2}" emits 1, list, 2, list,
        // comma; the first element has nothing before it to be joined to, so it gets no comma.
        bool first = true;
        for (;;) {
            expression(c, true);
            emit_token(c, sy_listop);
            if (!first) emit_token(c, sy_commaop);
            first = false;
            if (c.element.token == sy_commaop) {
                getelement(c);
                continue;
            }
            if (c.element.token == sy_rcurlop) break;
            sy_compile_error(c, "Closing \"}\" is missing from expression");
        }
        getelement(c);
        return;
    }
    case sy_keywordop:
        emit(c, c.element);
        getelement(c);
        return;
    case sy_templateop:
        if (c.template_depth > 0) sy_compile_error(c, "Templates cannot be nested");
        template_source(c);
        return;
    // Statement keywords arrive here when they stand where a term is expected. These cases have no
    // break and depend on sy_compile_error never returning.
    case sy_ifop: sy_compile_error(c, "If not allowed in this context");
    case sy_elseop: sy_compile_error(c, "Else not allowed in this context");
    case sy_elsifop: sy_compile_error(c, "Elsif not allowed in this context");
    case sy_loopop: sy_compile_error(c, "Loop not allowed in this context");
    case sy_exitifop: sy_compile_error(c, "Exitif not allowed in this context");
    case sy_requireop: sy_compile_error(c, "Require not allowed in this context");
    case sy_funcop:
        call(c, cattolist, var_only);
        return;
    default:
        sy_compile_error(c, "Illegal terminal element found in expression");
    }
}

// A require statement; the token "require" is current.
void require(sy_compile &c) {
    // Emits no code itself. Each name is passed to the check routine with SY_CHECK_REQUIRE in
    // place of an argument count, and the code returned in ref is dropped.
    getelement(c);
    int32_t ref = 0;
    auto capability = [&]() {
        if (c.check_function != nullptr &&
            !c.check_function(c.context, &c.strtext, SY_CHECK_REQUIRE, &ref, c.reason))
            sy_compile_error(c, "%s", "");
    };
    if (c.element.token == sy_stringop && !c.element.u.str.sfake) {
        // Must run before the next getelement, because the capability's name is read from
        // c.strtext.
        capability();
        getelement(c);
    } else if (c.element.token == sy_lbrackop) {
        getelement(c);
        // Each round demands a string first, so an empty "[]" and a comma before the "]" are both
        // refused.
        for (;;) {
            if (c.element.token != sy_stringop || c.element.u.str.sfake)
                sy_compile_error(c, "Require argument list must be constant strings");
            capability();
            getelement(c);
            if (c.element.token == sy_commaop) {
                getelement(c);
                continue;
            }
            if (c.element.token == sy_rbrackop) break;
            sy_compile_error(c, "Right bracket missing after require");
        }
        getelement(c);
    } else {
        sy_compile_error(c, "Require argument must be constant string or list");
    }
    // The ";" stays current: the statement's end (or the leading requires' loop) takes it.
    if (c.element.token != sy_semiop && c.element.token != sy_eostop)
        sy_compile_error(c, "Semicolon missing after require");
}

void statement(sy_compile &c, int32_t level, bool multiple);

// Parses one statement; true when it ended with the "}" of a block, after which (as in Sieve)
// the next statement may follow without a ";".
bool statement_body(sy_compile &c, int32_t level, bool multiple) {
    nest guard(c);
    switch (c.element.token) {
    case sy_lcurlop: {
        // Outside multiple mode a "{" opens a list constructor, not a block.
        if (!multiple) {
            expression(c, false);
            return false;
        }
        getelement(c);
        // The separator goes between statements only: a block of three statements has two
        // sy_semiop elements and leaves the value of the last one.
        bool first = true;
        while (c.element.token != sy_rcurlop) {
            if (c.element.token == sy_eostop)
                sy_compile_error(c, "Improperly terminated {} structure");
            if (!first) emit_token(c, sy_semiop);
            statement(c, level, multiple);
            first = false;
        }
        // An empty block still has a value, so that the code around it stays balanced.
        if (first) emit_integer(c, 0);
        getelement(c);
        return true;
    }
    case sy_requireop:
        // Requires at the very start of a text in statement mode do not pass here:
        // sy_parse_expression calls require for them directly, so the flag affects only later
        // ones.
        if ((c.statements & SY_FLAG_NO_REQUIRE) != 0)
            sy_compile_error(c, "Require not allowed in this context");
        require(c);
        // The statement's value: every statement leaves one, which the ";" after it drops.
        emit_integer(c, 0);
        return false;
    case sy_stopop:
        getelement(c);
        // The operand is optional. A bare "stop" gets an empty string, so sy_stopop finds a value
        // in front of it either way.
        if (c.element.token == sy_semiop || c.element.token == sy_rcurlop ||
            c.element.token == sy_eostop)
            emit_empty_string(c);
        else
            expression(c, false);
        emit_token(c, sy_stopop);
        return false;
    // In multiple mode "if 1 {2} else {3}" emits 1, if, 4, semi, 2, else, 1, 3. The 4 covers
    // everything up to and including the else slot, so a false condition continues at the 3; the 1
    // lets the taken branch skip the else part.
    case sy_ifop: {
        getelement(c);
        expression(c, false);
        emit_token(c, sy_ifop);
        int32_t if_slot = emit_slot(c);
        bool block = false;
        // When "else" or "elsif" follows the condition directly there is no first branch, and no
        // sy_semiop is emitted to drop the condition's value.
        if (c.element.token != sy_elseop && c.element.token != sy_elsifop) {
            emit_token(c, sy_semiop);
            block = statement_body(c, level, multiple);
            while (c.element.token == sy_semiop) getelement(c);
        }
        if (c.element.token == sy_elseop || c.element.token == sy_elsifop) {
            emit_token(c, sy_elseop);
            int32_t else_slot = emit_slot(c);
            // Filled only after the else slot exists, so that the skipped length ends right before
            // the else part's first element.
            fill_slot(c, if_slot);
            // An "elsif" is relabelled as "if" and parsed as a nested statement, whose complete
            // code, later branches included, falls under else_slot. Each "elsif" therefore uses a
            // further nesting level.
            if (c.element.token == sy_elseop) getelement(c);
            else c.element.token = sy_ifop;
            block = statement_body(c, level, multiple);
            fill_slot(c, else_slot);
        } else {
            fill_slot(c, if_slot);
        }
        return block;
    }
    case sy_loopop: {
        if ((c.statements & SY_FLAG_LOOPS) == 0)
            sy_compile_error(c, "Loop not allowed in this context");
        emit_token(c, sy_loopop);
        int32_t slot = emit_slot(c);
        getelement(c);
        // The raised level is what permits "exitif"; it is handed down through blocks and branches
        // inside the body.
        bool block = statement_body(c, level + 1, multiple);
        fill_slot(c, slot);
        return block;
    }
    case sy_exitifop:
        if (level < 1) sy_compile_error(c, "Exitif must appear inside of loop");
        getelement(c);
        expression(c, false);
        emit_token(c, sy_exitifop);
        return false;
    default:
        expression(c, false);
        return false;
    }
}

void statement(sy_compile &c, int32_t level, bool multiple) {
    // Takes the whole run of ";" after a statement, so "a;;b" yields no empty statement. A "}" or
    // the end of the text is accepted but left current for the caller to handle.
    bool block = statement_body(c, level, multiple);
    sy_tokens t = c.element.token;
    if (t == sy_semiop) {
        while (c.element.token == sy_semiop) getelement(c);
    } else if (!block && t != sy_rcurlop && t != sy_eostop) {
        sy_compile_error(c, "Junk at end of statement");
    }
}

void set_string(sy_compile &c, sy_element *e, const vstring &text) {
    *e = sy_element{};
    // A zeroed element leaves sfake unset, so the string stands as complete.
    e->token = sy_stringop;
    sy_copysegstring(&e->u.str.sval, &c.list, &text, &c.store);
}

void free_chunks(sy_compile &c) {
    // Leaves no chunk at all; a new one has to be pushed before anything is emitted again, as the
    // error code path does.
    for (sy_expression *e : c.chunks) std::free(e);
    c.chunks.clear();
}

// Links the chunks into the chain handed to the caller.
sy_expression *chain(sy_compile &c) {
    // The link fields are set only here; during compilation the vector alone gives the order.
    // Clearing it afterwards hands ownership to the caller. At least one chunk must exist.
    for (size_t i = 0; i + 1 < c.chunks.size(); ++i) c.chunks[i]->link = c.chunks[i + 1];
    c.chunks.back()->link = nullptr;
    sy_expression *head = c.chunks.front();
    c.chunks.clear();
    return head;
}

} // namespace

void emit(sy_compile &c, const sy_element &e) {
    // A new chunk is opened only when another element arrives, so code that exactly fills a chunk
    // leaves no empty one behind.
    if (c.chunks.back()->length == SY_CHUNK_ELEMENTS) c.chunks.push_back(new_chunk());
    sy_expression *last = c.chunks.back();
    last->body[++last->length] = e;
    ++c.explength;
}

void emit_token(sy_compile &c, sy_tokens t) {
    sy_element e{};
    e.token = t;
    emit(c, e);
}

void emit_integer(sy_compile &c, int32_t n) {
    sy_element e{};
    e.token = sy_numbop;
    e.u.nval = n;
    emit(c, e);
}

void emit_empty_string(sy_compile &c) {
    // A zeroed string element already is the empty string, so nothing has to be copied into
    // c.list.
    emit_token(c, sy_stringop);
}

int32_t emit_slot(sy_compile &c) {
    // Returns the slot's element number for fill_slot; until then the slot holds 0.
    int32_t n = c.explength;
    emit_integer(c, 0);
    return n;
}

void fill_slot(sy_compile &c, int32_t slot) {
    // Counts the elements after the slot, not the slot itself: a slot at 4 with 8 elements emitted
    // gets 3, for elements 5, 6 and 7.
    element_at(c, slot).u.nval = c.explength - slot - 1;
}

// Parses infix code first and learns only afterwards whether an assignment follows. "x = 1 + 2"
// ends up as assign, 3, 1, 2, add, 2, x, 0: the length and code of the right side, then the length
// and code of the target, x with its argument count.
void expression(sy_compile &c, bool cattolist) {
    nest guard(c);
    int32_t mark = c.explength;
    factor(c, loosest_level, cattolist);
    sy_tokens op = c.element.token;
    if (!is_assignment(op)) return;
    // The target's code goes after the right side: set it aside, emit the operator and the
    // right side, then the target again.
    std::vector<sy_element> target;
    // The copy must precede truncate, which may free the chunks. Moving the code is harmless
    // because slots hold lengths, not positions.
    for (int32_t i = mark; i < c.explength; ++i) target.push_back(element_at(c, i));
    truncate(c, mark);
    emit_token(c, op);
    int32_t right_slot = emit_slot(c);
    sy_tokens infix = compound_operator(op);
    // For a compound assignment sy_lparenop takes the place of the left operand: "x += 1" has the
    // right side lparen, 1, add, of length 3.
    if (infix != sy_eostop) emit_token(c, sy_lparenop);
    getelement(c);
    // Recursing at full level makes assignment group to the right, so "a = b = 1" compiles "b = 1"
    // as the right side of a.
    expression(c, false);
    if (infix != sy_eostop) emit_token(c, infix);
    fill_slot(c, right_slot);
    int32_t target_slot = emit_slot(c);
    for (const sy_element &e : target) emit(c, e);
    fill_slot(c, target_slot);
}

} // namespace orve::expr

using namespace orve::expr;

// On true the caller receives the chunk chain in *exp and the string list in *list; on false both
// are null and nothing is left to free. False with an empty reason means there was nothing to
// compile.
bool sy_parse_expression(void *context, const bigvstring *expstring, const bigvstringl *expover,
                         bool multiple, int32_t statements, sy_expression **exp, vstringl **list,
                         vstring *reason, sy_check_routine check_function) {
    reason->length = 0;
    *exp = nullptr;
    *list = nullptr;
    auto c = std::make_unique<sy_compile>();
    c->context = context;
    c->expstring = expstring;
    c->expover = expover;
    c->statements = statements;
    c->reason = reason;
    c->check_function = check_function;
    c->store = (statements & SY_FLAG_RELATIVE) != 0 ? 0 : -1;
    if ((statements & SY_FLAG_DIRECTIVES) != 0) directive_setup(*c);
    // emit looks at chunks.back(), so the first chunk has to be there before any token is
    // compiled.
    c->chunks.push_back(new_chunk());
    try {
        getelement(*c);
        int32_t level = (statements >> SY_FLAG_DEBUG_SHIFT) & SY_FLAG_DEBUG_MASK;
        if (level > 0) {
            sy_element d{};
            d.token = sy_debugop;
            d.u.dval = level;
            emit(*c, d);
        }
        bool stmt_mode = (statements & SY_FLAG_STATEMENTS) != 0;
        if (stmt_mode)
            while (c->element.token == sy_requireop) {
                // Leading requires leave no value and no code, unlike those met in statement_body.
                // A text made up of nothing but requires therefore ends in the "nothing to
                // compile" case below.
                require(*c);
                while (c->element.token == sy_semiop) getelement(*c);
            }
        if (c->element.token == sy_eostop) {
            // Nothing to compile: a failure with an empty reason.
            close_include_files(*c);
            free_chunks(*c);
            dispose_vstringl_list(&c->list);
            reason->length = 0;
            return false;
        }
        for (;;) {
            if (stmt_mode) {
                statement(*c, 0, multiple);
            } else {
                expression(*c, false);
                if (c->element.token != sy_semiop && c->element.token != sy_eostop)
                    sy_compile_error(*c, "Junk at end of expression");
            }
            if (!multiple) break;
            while (c->element.token == sy_semiop) getelement(*c);
            if (c->element.token == sy_eostop) break;
            // Emitted only when more text follows, so "a; b;" compiles to a, semi, b, with no
            // separator at the end.
            emit_token(*c, sy_semiop);
        }
        close_include_files(*c);
        *exp = chain(*c);
        *list = c->list;
        return true;
    } catch (const compile_failure &) {
        close_include_files(*c);
        // The partial code is dropped, but c->list survives when the failure is turned into code:
        // its strings are passed on together with the new ones.
        free_chunks(*c);
        if ((statements & SY_FLAG_ERRORS_AS_CODE) == 0) {
            dispose_vstringl_list(&c->list);
            return false;
        }
        // The failure becomes code: a call of "error" with the reason as its argument.
        c->chunks.push_back(new_chunk());
        // Numbering starts again with the fresh chunk. What follows has the layout that call
        // produces for one argument: the name, count 1, length 1, and the string.
        c->explength = 0;
        sy_element call{};
        call.token = sy_funcop;
        vstring fn;
        initstrings(&fn, "error");
        sy_copysegstring(&call.u.call.fval, &c->list, &fn, &c->store);
        call.u.call.fref = SY_ERROR_FUNCTION_REF;
        emit(*c, call);
        emit_integer(*c, 1);
        emit_integer(*c, 1);
        sy_element text{};
        set_string(*c, &text, *reason);
        emit(*c, text);
        *exp = chain(*c);
        *list = c->list;
        // The call succeeds here although compilation failed; the text stays in reason as well as
        // in the code.
        return true;
    }
}
