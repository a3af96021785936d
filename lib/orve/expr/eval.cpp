/* eval.cpp - the evaluation interface: arguments for callbacks, the default compile-time check,
 * evaluation contexts and their variable tables, the limits and the quick entry points.
 *
 * Functions: sy_get_arg, sy_eval_arg, sy_check_function, sy_init_eval_context,
 * sy_dispose_eval_context, sy_wipe_eval_context, sy_set_limits, sy_parse_quick, sy_eval_quick;
 * internal: orve::expr::find_variable, orve::expr::variable_values, standard_function.
 *
 * Statuses are those of the stack machine (1, 0, -1, -2); failures put their text in the
 * caller's reason and leave the result the integer 0. An argument written -(n * 512 + j) is
 * subparameter n of argument j (which must be a call): n 0 is its argument count.
 *
 * Variable tables are created on first use: a closed table of vars_size + 1 entries (names at
 * 1..vars_size, case-blind) and a value array of vars_size + 1 values, every value the empty
 * string. The context, its table and its values belong to one thread at a time.
 */
#include "expr/rtvalues.h"

#include "core/format.h"

#include <cstdlib>
#include <cstring>

namespace {

// An argument number addresses a subparameter in steps of this.
constexpr int32_t subparameter_step = 512;
// A standard function without an upper bound on its arguments.
constexpr int32_t no_limit = 2147483647;
// Variables of the context sy_parse_quick creates, and its mode.
constexpr int32_t quick_variables = 64;
constexpr int32_t quick_mode = 3;
// The undefined-variable mode that creates every name at compile time.
constexpr int32_t mode_create_always = 2;

} // namespace

// Sorted by name; the code of row k (from 1) is 1000000 + k.
const sy_standard_function_info sy_standard_functions[SY_STANDARD_COUNT] = {
    {"abs", 1, 1},        {"allof", 1, no_limit}, {"any", 2, 4},        {"anyof", 1, no_limit},
    {"bal", 4, 4},        {"center", 2, 3},       {"check8", 1, 2},     {"chr", 1, no_limit},
    {"datetime", 0, 0},   {"defined", 1, 1},      {"error", 1, 1},      {"find", 2, 4},
    {"genid", 0, 0},      {"gettag", 1, 3},       {"integer", 1, 2},    {"lcase", 1, 3},
    {"left", 2, 3},       {"length", 1, 1},       {"list", 1, 2},       {"many", 2, 4},
    {"map", 3, 3},        {"match", 2, 2},        {"max", 1, no_limit}, {"min", 1, no_limit},
    {"ord", 1, 1},        {"pop", 1, 1},          {"pull", 1, 1},       {"push", 2, no_limit},
    {"put", 2, no_limit}, {"repl", 2, 2},         {"reverse", 1, 3},    {"right", 2, 3},
    {"settag", 2, 2},     {"sign", 1, 1},         {"sort", 1, 3},       {"split", 1, 3},
    {"string", 1, 2},     {"trim", 1, 2},         {"type", 1, 1},       {"ucase", 1, 3},
};

namespace {
const sy_standard_function_info *standard_functions = sy_standard_functions;

int fold_compare(const vstring *name, const char *row) {
    size_t n = std::strlen(row);
    int32_t len = orve::cs_len(name);
    for (size_t k = 0; k < n && k < static_cast<size_t>(len); ++k) {
        unsigned char a = lower_case(static_cast<unsigned char>(name->body[k]));
        unsigned char b = static_cast<unsigned char>(row[k]);
        if (a != b) return a < b ? -1 : 1;
    }
    if (static_cast<size_t>(len) == n) return 0;
    return static_cast<size_t>(len) < n ? -1 : 1;
}

// Row number (from 1) of a standard function, 0 when the name is none.
int32_t find_standard(const vstring *name) {
    int32_t lo = 1, hi = SY_STANDARD_COUNT;
    while (lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        int c = fold_compare(name, standard_functions[mid - 1].name);
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

void reason_with_name(vstring *reason, const char *text, const vstring *name) {
    strvprintf(reason, "%s%v", text, name);
}

} // namespace

namespace orve::expr {

bool create_variables(sy_eval_context *ctx) {
    if (ctx == nullptr || ctx->vars_size < 1) return false;
    if (ctx->vars == nullptr) {
        size_t n = static_cast<size_t>(ctx->vars_size) + 1;
        ctx->vars = static_cast<sy_tableentry *>(std::calloc(n, sizeof(sy_tableentry)));
        if (ctx->vars == nullptr) return false;
        sy_initialize(ctx->vars, ctx->vars_size + 1, sy_caseinsensitive);
    }
    if (ctx->vars_values == nullptr) {
        size_t n = static_cast<size_t>(ctx->vars_size) + 1;
        ctx->vars_values = static_cast<sy_value *>(std::malloc(n * sizeof(sy_value)));
        if (ctx->vars_values == nullptr) return false;
        for (size_t k = 0; k < n; ++k) set_string(&ctx->vars_values[k], "", 0);
    }
    return true;
}

int32_t find_variable(sy_eval_context *ctx, const vstring *name, bool add, vstring *reason) {
    if (!create_variables(ctx)) return 0;
    sy_tableindex idx = 0;
    sy_error e = sy_find(name, ctx->vars, ctx->vars_size + 1, add ? sy_oldnewsym : sy_oldsym, &idx,
                         static_cast<sy_tableindex>(ctx->vars_size + 1));
    switch (e) {
    case sy_success:
    case sy_duplicate:
        return static_cast<int32_t>(idx);
    case sy_notfound:
        return 0;
    case sy_noroom:
        reason_with_name(reason, "No room in table for variable: ", name);
        return -1;
    case sy_toolong:
        reason_with_name(reason, "Name too long for variable: ", name);
        return -1;
    default:
        reason_with_name(reason, "Internal error: Error looking up variable: ", name);
        return -1;
    }
}

} // namespace orve::expr

using namespace orve::expr;
using orve::cs_len;
using orve::cs_set;

bool sy_get_arg(int32_t arg, sy_value *gresult, vstring *greason, const sy_fparams *fparams) {
    if (fparams == nullptr || arg < 1 || arg > fparams->a) {
        initstrings(greason, "Attempt to get nonexistant function parameter");
        set_integer(gresult, 0);
        return false;
    }
    const sy_params_rec &p = fparams->p[arg];
    if (p.limit == 1 && p.exp != nullptr) {
        const sy_element &e = p.exp->body[p.i];
        if (e.token == sy_stringop) {
            vstring t;
            sy_segcopystring(&t, &e.u.str.sval, fparams->store);
            set_string(gresult, t.body, static_cast<size_t>(cs_len(&t)));
            return true;
        }
        if (e.token != sy_listop) {
            gresult->tvalue = e.token;
            static_assert(sizeof gresult->u == sizeof e.u, "element payload fits a value");
            std::memcpy(static_cast<void *>(&gresult->u), &e.u, sizeof e.u);
            return true;
        }
    }
    gresult->tvalue = sy_exprop;
    gresult->u.e.eval = const_cast<sy_expression *>(p.exp);
    gresult->u.e.estart = p.i;
    gresult->u.e.elength = p.limit;
    return true;
}

namespace {

struct arg_walk {
    const sy_expression *exp;
    int32_t i;
    void advance() {
        ++i;
        if (i > exp->length && exp->link != nullptr) {
            exp = exp->link;
            i = 1;
        }
    }
    bool valid() const { return exp != nullptr && i >= 1 && i <= exp->length; }
};

int32_t failed(sy_value *r, vstring *reason, const char *text) {
    initstrings(reason, text);
    set_integer(r, 0);
    return SY_STATUS_FAILED;
}

// What the walk to a subparameter found.
constexpr int32_t sub_failed = 0; // the text is in the reason
constexpr int32_t sub_run = 1;    // the range to run is set
constexpr int32_t sub_count = 2;  // the call's argument count is the result

// Finds subparameter n of argument j for an argument number -(n * 512 + j).
[[gnu::noinline]] int32_t subparameter(int32_t arg, sy_value *eresult, vstring *ereason,
                                       const sy_fparams *fparams, const sy_expression *&exp,
                                       int32_t &start, int32_t &limit) {
    int32_t v = arg == INT32_MIN ? INT32_MAX : -arg;
    int32_t n = v / subparameter_step, j = v % subparameter_step;
    auto refuse = [&](const char *text) {
        failed(eresult, ereason, text);
        return sub_failed;
    };
    if (j < 1 || j > fparams->a)
        return refuse("Attempt to evaluate nonexistant function parameter");
    const sy_params_rec &p = fparams->p[j];
    if (p.limit <= 0 || p.exp == nullptr)
        return refuse("Attempt to evaluate null function parameter");
    arg_walk w{p.exp, p.i};
    if (w.exp->body[w.i].token != sy_funcop)
        return refuse("Attempt to evaluate a subparameter of a nonfunction");
    int32_t used = 1;
    // Steps onto the next length slot; 0 when it is fine, else the failure's text.
    auto length = [&](int32_t &out) -> const char * {
        w.advance();
        ++used;
        if (!w.valid() || used > p.limit) return "Internal expr error: Required length is missing";
        if (w.exp->body[w.i].token != sy_numbop)
            return "Internal expr error: Noninteger required length";
        out = w.exp->body[w.i].u.nval;
        return nullptr;
    };
    int32_t count = 0;
    if (const char *t = length(count)) return refuse(t);
    if (n == 0) {
        set_integer(eresult, count);
        return sub_count;
    }
    if (n > count) return refuse("Attempt to evaluate a nonexistant subparameter");
    int32_t len = 0;
    for (int32_t k = 1; k <= n; ++k) {
        if (const char *t = length(len)) return refuse(t);
        if (k == n) break;
        for (int32_t s = 0; s < len; ++s) {
            w.advance();
            ++used;
            if (!w.valid() || used > p.limit)
                return refuse("Internal expression error: Skip past end attempted");
        }
    }
    if (len <= 0) return refuse("Attempt to evaluate null function parameter");
    w.advance();
    if (!w.valid() || used + len > p.limit)
        return refuse("Internal expression error: Skip past end attempted");
    exp = w.exp;
    start = w.i;
    limit = len;
    return sub_run;
}

} // namespace

int32_t sy_eval_arg(void *, int32_t arg, sy_value *eresult, vstring *ereason, sy_fparams *fparams) {
    const sy_expression *exp;
    int32_t start, limit;
    if (arg >= 0) {
        if (arg > fparams->a)
            return failed(eresult, ereason, "Attempt to evaluate nonexistant function parameter");
        const sy_params_rec &p = fparams->p[arg];
        if (p.limit <= 0 || p.exp == nullptr)
            return failed(eresult, ereason, "Attempt to evaluate null function parameter");
        exp = p.exp;
        start = p.i;
        limit = p.limit;
    } else {
        int32_t st = subparameter(arg, eresult, ereason, fparams, exp, start, limit);
        if (st != sub_run) return st == sub_failed ? SY_STATUS_FAILED : SY_STATUS_DONE;
    }
    bool exitif = false;
    int32_t level = fparams->debug_level;
    return sy_inner_eval(fparams->stack, fparams->context, exp, start, limit,
                         fparams->eval_function, &exitif, &level, fparams->store, eresult, ereason);
}

bool sy_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                       vstring *creason) {
    if (cargs == SY_CHECK_REQUIRE) {
        reason_with_name(creason, "Unknown function required: ", cname);
        return false;
    }
    int32_t magnitude = cargs < 0 ? -cargs : cargs;
    if ((magnitude & SY_CHECK_VAR_ONLY) == 0) {
        int32_t row = find_standard(cname);
        if (row != 0) {
            *cref = SY_FIRST_STANDARD + row - 1;
            const sy_standard_function_info &f = standard_functions[row - 1];
            if (cargs < f.minargs) {
                reason_with_name(creason, "Insufficient arguments in call to function: ", cname);
                return false;
            }
            if (cargs > f.maxargs) {
                reason_with_name(creason, "Excessive arguments in call to function: ", cname);
                return false;
            }
            return true;
        }
    }
    auto *ctx = static_cast<sy_eval_context *>(ccontext);
    if (ctx == nullptr) {
        reason_with_name(creason, "Unknown function/variable found: ", cname);
        return false;
    }
    *cref = 0;
    if (ctx->vars_size < 1) return true;
    if (orve::cs_len(cname) > SY_NAME_MAX) {
        reason_with_name(creason, "Name too long for variable: ", cname);
        return false;
    }
    int32_t idx = find_variable(ctx, cname, ctx->undef_vars == mode_create_always, creason);
    if (idx < 0) return false;
    if (idx == 0 && ctx->vars == nullptr) {
        reason_with_name(creason, "Internal error: Error looking up variable: ", cname);
        return false;
    }
    *cref = idx;
    return true;
}

sy_eval_context *sy_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr) {
    auto *ctx = static_cast<sy_eval_context *>(std::calloc(1, sizeof(sy_eval_context)));
    if (ctx == nullptr) return nullptr;
    ctx->extvars = evr;
    ctx->vars_size = varsize < 0 ? 0 : (varsize > SY_MAX_VARIABLES ? SY_MAX_VARIABLES : varsize);
    ctx->undef_vars = uav;
    return ctx;
}

namespace {
void dispose_values(sy_eval_context *ctx) {
    if (ctx->vars_values == nullptr) return;
    for (int32_t k = 0; k <= ctx->vars_size; ++k) sy_dispose_value(&ctx->vars_values[k]);
}
} // namespace

void sy_dispose_eval_context(sy_eval_context **context) {
    if (context == nullptr || *context == nullptr) return;
    sy_eval_context *ctx = *context;
    std::free(ctx->vars);
    dispose_values(ctx);
    std::free(ctx->vars_values);
    std::free(ctx);
    *context = nullptr;
}

void sy_wipe_eval_context(sy_eval_context *context) {
    if (context == nullptr) return;
    if (context->vars) sy_initialize(context->vars, context->vars_size + 1, sy_caseinsensitive);
    if (context->vars_values) {
        dispose_values(context);
        for (int32_t k = 0; k <= context->vars_size; ++k)
            set_string(&context->vars_values[k], "", 0);
    }
    ++context->iter;
}

void sy_set_limits(int32_t limit, int32_t value) {
    if (limit == SY_LIMIT_STRING)
        sy_maxstringsize = value > SY_LIMIT_MAX_STRING ? SY_LIMIT_MAX_STRING : value;
    else if (limit == SY_LIMIT_LIST)
        sy_maxlistsize = value > SY_LIMIT_MAX_LIST ? SY_LIMIT_MAX_LIST : value;
}

bool sy_parse_quick(sy_eval_context **context, const bigvstringl *text, sy_expression **exp,
                    vstringl **list, vstring *reason) {
    if (*context == nullptr) *context = sy_init_eval_context(quick_variables, quick_mode, nullptr);
    if (text == nullptr) {
        initstrings(reason, "Empty expression string is illegal");
        return false;
    }
    return sy_parse_expression(*context, &text->val, text->link, true, SY_FLAG_STATEMENTS, exp,
                               list, reason, sy_check_function);
}

bool sy_eval_quick(sy_eval_context *context, const sy_expression *exp, sy_value *result,
                   vstring *reason) {
    return sy_eval_expression(context, exp, sy_eval_function, 0, result, reason, 0);
}
