/* evaluate.cpp - the evaluation callback of filters: its frame, the calls of mapping tables, the
 * dispatch to the cases of the Sieve functions, argument evaluation with ${...} substitution,
 * the error exit and script variables (see evalframe.h).
 *
 * Functions: mm_eval_function, mm_set_sieve_case, mm_eval_arg, mm_eval_pump, checkerror,
 * iserror, mm_eval_function_error, mm_create_variable.
 *
 * Status of the callback: 1 done, 0 failed with the text in the caller's reason, -1 passed on
 * from an argument. The error exit is the exception `sieve_exit`, thrown by
 * mm_eval_function_error and checkerror and caught only by mm_eval_function, so that nothing
 * unwinds into the expression engine.
 *
 * Substitution: "${" name "}" where the name is letters and digits, with "_" and "." (never two
 * dots in a row) after its first character; a digit name is a match value (0: the number of the
 * last one), a dotted name an unknown namespace, otherwise a variable, then the date names of the
 * evaluation time; anything unknown becomes empty text. Anything that is not a reference is
 * copied as written; the output is never scanned again. At most 8192 characters come out.
 *
 * Mapping flags variables are looked up on every call in the handle's own table and are never
 * written back into the compiled code: code is shared between threads through the filter cache,
 * and a variable's index belongs to one handle's table.
 */
#include "sieve/evalframe.h"

#include "core/format.h"
#include "core/julian.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "expr/rtvalues.h"
#include "rewrite/mapping.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// The error exit of one call of mm_eval_function.
struct sieve_exit {};

// Indexed by function code minus MM_SIEVE_FIRST_CODE. A slot stays null until mm_set_sieve_case
// fills it, and sieve_call turns a null slot into the "Unsupported filter function" error.
mm_sieve_case cases[MM_SIEVE_FUNCTIONS] = {};

// These two rows have no routine in `cases` by design: sieve_call returns early for them and
// mm_sieve_case_missing skips them, so both places must change together with these numbers.
constexpr int32_t row_present = 22;
constexpr int32_t row_reply = 27;
constexpr int32_t mapping_result_max = 256;

// The base itself is not a mapping code. The first one is base + 1, which makes `fref -
// MM_MAPPING_CODE_BASE` in mapping_call a number counted from 1.
bool is_mapping_code(int32_t code) { return code > MM_MAPPING_CODE_BASE && code < MM_SIEVE_FIRST_CODE; }
bool is_sieve_code(int32_t code) {
    return code >= MM_SIEVE_FIRST_CODE && code < MM_SIEVE_FIRST_CODE + MM_SIEVE_FUNCTIONS;
}

// Null when there is no handle or no filter under evaluation; callers take that as "no
// substitution" rather than as an error.
const mm_expression_cache *compiled_filter(const LOC_mm_eval_function *st) {
    if (st->context == nullptr || st->context->econtext == nullptr) return nullptr;
    return st->context->econtext->cache;
}

// Substitution is decided per filter, by a bit in its `required` set. True also proves that the
// context and its econtext are not null, which mm_eval_arg relies on when it reads them without a
// test.
bool substitutes(const LOC_mm_eval_function *st) {
    const mm_expression_cache *f = compiled_filter(st);
    return f != nullptr && (f->required & (1u << mm_handle_variables)) != 0;
}

// ---- substitution ----

bool name_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only `name` is folded to lower case, so `word` has to be given in lower case or it can never
// match.
bool same_word(const std::string &name, const char *word) {
    const size_t n = std::strlen(word);
    if (name.size() != n) return false;
    for (size_t k = 0; k < n; ++k)
        if (lower_case(static_cast<unsigned char>(name[k])) != static_cast<unsigned char>(word[k])) return false;
    return true;
}

// Keeps the last two decimal digits and pads with a zero: 7 gives "07", 123 gives "23". The value
// must not be negative, since the remainders would then fall below '0'.
void two_digits(std::string &out, int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

// The value of a date name of the evaluation time; false when the name is none of them.
bool date_value(const std::string &name, const time_vector &t, std::string &out) {
    if (same_word(name, "year")) {
        // The year is written as two halves, 2024 as 20 and 24, which gives four digits with
        // leading zeros.
        two_digits(out, t.year / 100);
        two_digits(out, t.year % 100);
    } else if (same_word(name, "month")) {
        two_digits(out, t.month);
    } else if (same_word(name, "day")) {
        two_digits(out, t.day);
    } else if (same_word(name, "hour")) {
        two_digits(out, t.hour);
    } else if (same_word(name, "minute")) {
        two_digits(out, t.minute);
    } else if (same_word(name, "second")) {
        two_digits(out, t.second);
    } else if (same_word(name, "julian")) {
        out += std::to_string(util_julday(t.year, t.month, t.day));
    } else if (same_word(name, "timezone")) {
        // The zone is in minutes. The sign is taken off first because two_digits needs a
        // non-negative value: -330 gives "-", then 330 / 60 = 5 and 330 % 60 = 30, so "-0530".
        const int z = t.zone < 0 ? -t.zone : t.zone;
        out += t.zone < 0 ? '-' : '+';
        two_digits(out, z / 60);
        two_digits(out, z % 60);
    } else {
        return false;
    }
    return true;
}

// A whole name read as a non-negative number; false when it is not one.
bool name_number(const std::string &name, int32_t *n) {
    // Nine digits always fit in an int32_t (999999999). A longer run of digits is not a match
    // number and goes on to be looked up as a variable name.
    if (name.empty() || name.size() > 9) return false;
    vstring v{};
    orve::cs_set(&v, name.data(), static_cast<int32_t>(name.size()));
    int32_t at = 1;
    const orve::byte_set none{};
    // Positions count from 1, so `at` must end one past the last character. A name with digits
    // only at its front, such as "12ab", is therefore no number.
    return getnum(&v, &at, n, none) && at == v.length + 1;
}

// Sets `found` apart from the text, because a variable that exists but is empty must still count
// as found; otherwise an empty variable called "year" would fall through to the date names.
void variable_value(sy_eval_context *ctx, const std::string &name, std::string &out, bool *found) {
    *found = false;
    if (ctx == nullptr || ctx->vars == nullptr || ctx->vars_values == nullptr) return;
    if (name.size() > static_cast<size_t>(SY_NAME_MAX)) return;
    vstring v{}, why{};
    orve::cs_set(&v, name.data(), static_cast<int32_t>(name.size()));
    // The lookup's message goes to a local string and is dropped: an unknown name is no error here
    // and must not disturb the caller's reason.
    const int32_t idx = orve::expr::find_variable(ctx, &v, false, &why);
    // Variable indexes run from 1 to vars_size inclusive; 0 and below mean that there is no usable
    // variable.
    if (idx < 1 || idx > ctx->vars_size) return;
    const sy_value &val = ctx->vars_values[idx];
    if (val.tvalue != sy_stringop) return;
    std::string text;
    if (!orve::expr::flat_text(val, text)) return;
    out += text;
    *found = true;
}

// What one substitution run shares with its references. `ok` starts true and is only ever cleared,
// so a bad reference makes the whole run fail while the scan still goes on to the end.
struct pump_state {
    sy_eval_context *scontext;
    const time_vector *now;
    const bigvstringl *wild;
    bool allow_subs;
    vstring *reason;
    bool ok = true;
};

// The text a reference with `name` stands for, appended to `out`.
void reference_value(pump_state &p, const std::string &name, std::string &out) {
    // Tested before `allow_subs`, so a dotted name reports the namespace error even where
    // substitution is not allowed at all.
    if (name.find('.') != std::string::npos) {
        vstring n{};
        orve::cs_set(&n, name.data(), static_cast<int32_t>(name.size()));
        strvprintf(p.reason, "Unknown namespace %v specified", &n);
        p.ok = false;
        return;
    }
    // Reached only for a complete reference. Text such as "$5" or "${}" is still accepted where
    // substitution is not allowed.
    if (!p.allow_subs) {
        initstrings(p.reason, "Substitutions not allowed in string");
        p.ok = false;
        return;
    }
    int32_t n = 0;
    if (name_number(name, &n)) {
        if (n == 0) {
            int32_t last = 0;
            // Takes the generation of the final node, so the chain has to be in ascending order
            // for this to be the highest number. With no match values the result is "0".
            for (const bigvstringl *w = p.wild; w != nullptr; w = w->link) last = w->generation;
            out += std::to_string(last);
        } else {
            // There is no early exit: every node of this generation is appended in chain order, so
            // a value split over several nodes comes out whole. A number without a node adds
            // nothing.
            for (const bigvstringl *w = p.wild; w != nullptr; w = w->link)
                if (w->generation == n) out.append(w->val.body, static_cast<size_t>(orve::cs_len(&w->val)));
        }
        return;
    }
    bool found = false;
    variable_value(p.scontext, name, out, &found);
    if (found) return;
    // The result of date_value is not needed: for an unknown name it appends nothing, which is how
    // the reference turns into empty text.
    if (p.now != nullptr && p.now->valid) date_value(name, *p.now, out);
}

// Substitutes over `in` into `out` (at most MM_PUMP_TOTAL_MAX characters).
void pump_text(pump_state &p, const std::string &in, std::string &out) {
    enum { copying, dollar, in_name } state = copying;
    size_t start = 0; // where the candidate reference begins in `out`
    std::string name;
    // The limit is tested before each character, so a reference that reaches it before its "}"
    // stays as literal text. One long value can still overshoot it, hence the cut after the loop.
    for (size_t i = 0; i < in.size() && out.size() < static_cast<size_t>(MM_PUMP_TOTAL_MAX); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        out += static_cast<char>(c);
        switch (state) {
        case copying:
            break;
        case dollar:
            if (c == '{') {
                state = in_name;
                name.clear();
                // The `continue` skips the reset below the switch; falling out of the switch means
                // that the candidate has failed.
                continue;
            }
            break;
        case in_name:
            if (name_letter(c) || ((c == '_' || c == '.') && !name.empty() && !(c == '.' && name.back() == '.'))) {
                name += static_cast<char>(c);
                continue;
            }
            if (c == '}' && !name.empty()) {
                out.resize(start);
                reference_value(p, name, out);
                state = copying;
                continue;
            }
            break;
        }
        // Not (or no longer) inside a reference; a "$" starts a new candidate.
        state = copying;
        // The character that ends a candidate may itself open one. In "$${x}" the second "$" moves
        // `start` to 1, so the first "$" stays and the value follows it.
        if (c == '$') {
            state = dollar;
            start = out.size() - 1;
        }
    }
    if (out.size() > static_cast<size_t>(MM_PUMP_TOTAL_MAX)) out.resize(MM_PUMP_TOTAL_MAX);
}

// Splits `s` into new nodes of at most `limit` characters, with `limit` held between 1 and
// SY_NODE_TEXT so that the loop always advances and a piece fits its node. Empty text gives a null
// chain. The caller owns the nodes.
bigvstringl *chain_of(const std::string &s, int32_t limit) {
    const size_t piece = static_cast<size_t>(limit < 1 ? 1 : (limit > SY_NODE_TEXT ? SY_NODE_TEXT : limit));
    bigvstringl *head = nullptr, **tail = &head;
    for (size_t at = 0; at < s.size(); at += piece) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        const size_t k = s.size() - at < piece ? s.size() - at : piece;
        orve::cs_set(&n->val, s.data() + at, static_cast<int32_t>(k));
        *tail = n;
        tail = &n->link;
    }
    return head;
}

// ---- the frame ----

void set_string_value(sy_value *v, const char *p, int32_t n) {
    orve::expr::set_string(v, p, static_cast<size_t>(n < 0 ? 0 : n));
}

// Argument 3 of a mapping call: the variable that receives the returned flags (its index).
int32_t flags_variable(LOC_mm_eval_function *st) {
    if (st->scontext == nullptr) mm_eval_function_error(st, "No evaluation context for mapping return flags variable");
    if (st->scontext->vars_size < 1) mm_eval_function_error(st, "Sieve variables have been disabled");
    // The argument unevaluated: a variable reference compiles to a function reference followed
    // by its argument count, 0.
    const sy_params_rec &p = st->fparams->p[3];
    if (st->fparams->a < 3 || p.exp == nullptr || p.limit < 2)
        mm_eval_function_error(st, "Mapping return flags argument must be a variable");
    const sy_expression *x = p.exp;
    const int32_t i = p.i;
    const sy_expression *cx = x;
    // An expression body is a chain of blocks, so the argument count may lie in the next one: when
    // the reference is the last token of its block, `ci` becomes length + 1 and moves to token 1
    // of the linked block.
    int32_t ci = i + 1;
    if (ci > cx->length && cx->link != nullptr) {
        cx = cx->link;
        ci = 1;
    }
    // Exactly two tokens are accepted, a function reference and the count 0. A literal, a call
    // with arguments or a longer expression fails here.
    if (p.limit != 2 || x->body[i].token != sy_funcop || ci > cx->length || cx->body[ci].token != sy_numbop ||
        cx->body[ci].u.nval != 0)
        mm_eval_function_error(st, "mapping return flags argument must be a variable");
    vstring name{};
    sy_segcopystring(&name, &x->body[i].u.call.fval, st->fstore);
    int32_t idx = x->body[i].u.call.fref;
    // Zero means that the code carries no index, so the name is looked up in this handle's table.
    // On a negative answer the null format keeps the text already in the reason.
    if (idx == 0) {
        idx = orve::expr::find_variable(st->scontext, &name, true, st->freason);
        if (idx < 0) mm_eval_function_error(st, nullptr);
        if (idx == 0) mm_eval_function_error(st, "Internal error: Error looking up variable: %v", &name);
    }
    // Checks an index taken from the code as well as one just looked up, because mapping_call uses
    // it directly on vars_values.
    if (idx < 1 || idx > st->scontext->vars_size)
        mm_eval_function_error(st, "mapping return flags argument must be a defined variable");
    return idx;
}

void mapping_call(LOC_mm_eval_function *st) {
    if (st->argc < 1) mm_eval_function_error(st, "Insufficient arguments in call to mapping: %v", st->fname);
    if (st->fop != sy_function_load) mm_eval_function_error(st, "Cannot store to a mapping %v", st->fname);
    if (st->argc > MM_MAPPING_MAX_ARGS)
        mm_eval_function_error(st, "Excessive arguments in call to mapping: %v", st->fname);
    // Resolved before anything is evaluated, so an unusable third argument fails before the
    // mapping runs. 0 stands for "no variable" and can't clash with a real index.
    const int32_t var = st->argc == 3 ? flags_variable(st) : 0;
    mm_char_set flags{};
    if (st->argc >= 2) {
        sy_value f{};
        // Flags are evaluated with substitution disallowed: in a filter that uses variables, a
        // reference in this argument is an error.
        checkerror(mm_eval_arg(st->context, 2, &f, st->freason, st->fparams, false, st), st);
        if (f.tvalue == sy_stringop) {
            std::string text;
            orve::expr::flat_text(f, text);
            for (unsigned char c : text) mm_char_set_add(flags, c);
        } else if (f.tvalue == sy_setop) {
            for (int c = 0; c < 256; ++c)
                if (sy_set_has(&f.u.scvalue, static_cast<unsigned char>(c))) mm_char_set_add(flags, static_cast<unsigned char>(c));
        } else {
            // The value must be disposed of before the error call, which throws and never reaches
            // the dispose below.
            sy_dispose_value(&f);
            mm_eval_function_error(st, "Mapping flags must be a string");
        }
        sy_dispose_value(&f);
    }
    sy_value a{};
    checkerror(mm_eval_arg(st->context, 1, &a, st->freason, st->fparams, true, st), st);
    if (a.tvalue != sy_stringop) {
        sy_dispose_value(&a);
        mm_eval_function_error(st, "Mapping argument must be a string");
    }
    bigvstring in{};
    // Joins the nodes into one counted string and stops once it is full; what remains of a longer
    // argument is not mapped.
    for (const bigvstringl *n = a.u.s.svalue; n != nullptr && in.length < bigvstring::capacity; n = n->link)
        orve::cs_append(&in, n->val.body, orve::cs_len(&n->val));
    sy_dispose_value(&a);
    vstring out{};
    mm_context *mc = st->context != nullptr ? st->context->mcontext : nullptr;
    // `flags` goes in by address and is read again below, so the set stored in the variable is the
    // one the mapping leaves there.
    mmc_apply_mapping(mc, &in, st->fref - MM_MAPPING_CODE_BASE, &out, &flags);
    set_string_value(st->fresult, out.body, orve::cs_len(&out) > mapping_result_max ? mapping_result_max : orve::cs_len(&out));
    if (var > 0) {
        // The flags are written in byte order, each once, whatever order they were given in: the
        // set made from "ZAZ" reads "AZ".
        std::string set;
        for (int c = 0; c < 256; ++c)
            if (mm_char_set_has(flags, static_cast<unsigned char>(c))) set += static_cast<char>(c);
        sy_value &slot = st->scontext->vars_values[var];
        // The slot's old value is released before it is overwritten, since the table owns it. The
        // index and the table were checked by flags_variable.
        sy_dispose_value(&slot);
        orve::expr::set_string(&slot, set);
    }
}

// Argument count and operation are checked against the function table before the dispatch, so a
// case routine can rely on argc being within its row's limits and on the call being a load.
void sieve_call(LOC_mm_eval_function *st) {
    const int32_t row = st->fref - MM_SIEVE_FIRST_CODE;
    const sy_standard_function_info &f = mm_standard_functions[row];
    if (st->argc < f.minargs) mm_eval_function_error(st, "Insufficient arguments in call to function: %v", st->fname);
    if (st->argc > f.maxargs) mm_eval_function_error(st, "Excessive arguments in call to function: %v", st->fname);
    if (st->fop != sy_function_load) mm_eval_function_error(st, "Cannot store to standard function %v", st->fname);
    if (row == row_present || row == row_reply) return;
    mm_sieve_case c = cases[row];
    if (c == nullptr) mm_eval_function_error(st, "Unsupported filter function: %v", st->fname);
    c(st);
}

} // namespace

// Returns the routine it replaces, so a caller can put it back later; null means either an empty
// slot or a code outside the range, in which case nothing is stored. A null `routine` empties the
// slot.
mm_sieve_case mm_set_sieve_case(int32_t code, mm_sieve_case routine) {
    if (!is_sieve_code(code)) return nullptr;
    const mm_sieve_case previous = cases[code - MM_SIEVE_FIRST_CODE];
    cases[code - MM_SIEVE_FIRST_CODE] = routine;
    return previous;
}

// Names the first function that still lacks a routine, or returns null when the table is complete.
// Asking after registration finds a gap that would otherwise show only when a filter calls the
// function.
const char *mm_sieve_case_missing() {
    for (int32_t row = 0; row < MM_SIEVE_FUNCTIONS; ++row)
        if (row != row_present && row != row_reply && cases[row] == nullptr) return mm_standard_functions[row].name;
    return nullptr;
}

// Does not return, so callers need no code after it but must release what they hold first. A null
// `fmt` keeps the reason that a lower call has already written. The text is formatted in a local
// buffer, so an argument may point at the reason itself.
void mm_eval_function_error(LOC_mm_eval_function *state, const char *fmt, ...) {
    if (fmt != nullptr) {
        char text[vstring::capacity];
        va_list va;
        va_start(va, fmt);
        int32_t n = 0;
        vstrprintf(text, static_cast<int32_t>(sizeof text), &n, fmt, va);
        va_end(va);
        orve::cs_set(state->freason, text, n);
    }
    state->Result = SY_STATUS_FAILED;
    // The exception carries nothing: status and text are already in the frame. It may be raised
    // only beneath mm_eval_function, which catches it.
    throw sieve_exit{};
}

// Only a failure throws. An undefined status is recorded in the frame and control returns, so the
// caller goes on with its next step and the call as a whole still ends as undefined.
void checkerror(int32_t i, LOC_mm_eval_function *state) {
    if (i == SY_STATUS_UNDEFINED) {
        state->Result = SY_STATUS_UNDEFINED;
        return;
    }
    if (i == SY_STATUS_FAILED) mm_eval_function_error(state, nullptr);
}

// The variant that does not throw, for callers that must clean up or choose their own message.
// Undefined is recorded and reported as no error; a failure gives true and leaves `Result`
// untouched.
bool iserror(int32_t i, LOC_mm_eval_function *state) {
    if (i == SY_STATUS_UNDEFINED) {
        state->Result = SY_STATUS_UNDEFINED;
        return false;
    }
    return i != SY_STATUS_DONE;
}

// Makes sure the handle has its variable table before looking the name up. Returns only an index
// from 1 to vars_size, so callers can use it on vars_values without a test; anything else takes
// the error exit.
int32_t mm_create_variable(const vstring *name, LOC_mm_eval_function *state) {
    sy_eval_context *ctx = state->scontext;
    if (ctx == nullptr || !orve::expr::create_variables(ctx))
        mm_eval_function_error(state, "Internal error: Error looking up variable: %v", name);
    const int32_t idx = orve::expr::find_variable(ctx, name, true, state->freason);
    if (idx < 0) mm_eval_function_error(state, nullptr);
    if (idx < 1 || idx > ctx->vars_size) mm_eval_function_error(state, "Argument must be a defined variable");
    return idx;
}

// Works on the chain when `strp` is given and on `str` otherwise. A false return still leaves the
// substituted text in place, with the failed references removed, so callers have to test the
// result before using the value.
bool mm_eval_pump(bigvstring *str, bigvstringl **strp, int32_t limit, sy_eval_context *scontext,
                  const time_vector *current_time, const bigvstringl *wild_array, bool allow_subs,
                  vstring *reason) {
    std::string in;
    if (strp != nullptr) {
        for (const bigvstringl *n = *strp; n != nullptr; n = n->link)
            in.append(n->val.body, static_cast<size_t>(orve::cs_len(&n->val)));
    } else if (str != nullptr) {
        in.assign(str->body, static_cast<size_t>(orve::cs_len(str)));
    }
    // Nothing to look at: no "$" at all leaves the value as it is.
    if (in.find('$') == std::string::npos) return true;
    pump_state p{scontext, current_time, wild_array, allow_subs, reason};
    std::string out;
    out.reserve(in.size());
    pump_text(p, in, out);
    if (strp != nullptr) {
        // The old chain is released here and the caller's pointer then owns the new one, so other
        // pointers into the old nodes are no longer valid. The pointer becomes null when
        // everything was substituted away.
        bigvstringl *old = *strp;
        *strp = chain_of(out, limit);
        dispose_bigvstringl_list(&old);
    } else if (str != nullptr) {
        // A single string can't grow further nodes as a chain can, so text beyond the limit is
        // dropped.
        const size_t piece = static_cast<size_t>(limit < 1 ? 1 : (limit > bigvstring::capacity ? bigvstring::capacity : limit));
        orve::cs_set(str, out.data(), static_cast<int32_t>(out.size() < piece ? out.size() : piece));
    }
    return p.ok;
}

int32_t mm_eval_arg(void *fcontext, int32_t arg, sy_value *eresult, vstring *ereason,
                    sy_fparams *fparams, bool allow_subs, LOC_mm_eval_function *state) {
    const int32_t st = sy_eval_arg(fcontext, arg, eresult, ereason, fparams);
    // Statuses below done, both failed and undefined, go back unchanged with no substitution
    // attempted.
    if (st < SY_STATUS_DONE || !substitutes(state)) return st;
    mm_expression_eval *e = state->context->econtext;
    bool ok = true;
    if (eresult->tvalue == sy_stringop) {
        ok = mm_eval_pump(nullptr, &eresult->u.s.svalue, SY_NODE_TEXT, state->scontext,
                          &e->current_time_vector, e->wildarray, allow_subs, ereason);
        // Substitution changes the length, so the stored total is counted again from the new
        // nodes; a 4-character "${x}" may have become 10 characters.
        int32_t total = 0;
        for (const bigvstringl *n = eresult->u.s.svalue; n != nullptr; n = n->link) total += orve::cs_len(&n->val);
        eresult->u.s.slength = total;
    } else if (eresult->tvalue == sy_listop) {
        // Each node is one list item and is substituted in place, which keeps the number and order
        // of items. A failing item does not stop the loop; it only clears `ok`.
        for (bigvstringl *n = eresult->u.l.lvalue; n != nullptr; n = n->link)
            if (!mm_eval_pump(&n->val, nullptr, SY_NODE_TEXT, state->scontext, &e->current_time_vector,
                              e->wildarray, allow_subs, ereason))
                ok = false;
    }
    if (!ok) {
        // On failure the value is emptied and left as the integer 0, so it owns no storage.
        // Callers depend on this: checkerror throws past their own dispose.
        sy_dispose_value(eresult);
        orve::expr::set_integer(eresult, 0);
        return SY_STATUS_FAILED;
    }
    return st;
}

int32_t mm_eval_function(void *fcontext, sy_function_operations fop, const vstring *fname,
                         int32_t fref, int32_t argc, sy_fparams *fparams, intptr_t fstore,
                         sy_value *fresult, vstring *freason) {
    LOC_mm_eval_function st{};
    // The status starts as done, so case routines need to write it only for another outcome.
    st.Result = SY_STATUS_DONE;
    st.freason = freason;
    st.fop = fop;
    st.fname = fname;
    st.fref = fref;
    st.argc = argc;
    st.fparams = fparams;
    st.fstore = fstore;
    st.fresult = fresult;
    st.context = static_cast<mm_eval_context *>(fcontext);
    st.scontext = st.context != nullptr ? st.context->scontext : nullptr;
    try {
        if (is_mapping_code(fref)) {
            mapping_call(&st);
        } else if (is_sieve_code(fref)) {
            sieve_call(&st);
        } else {
            // Codes outside both ranges belong to the expression engine's own functions, which get
            // the inner evaluation context instead of this frame.
            st.Result = sy_eval_function(st.scontext, fop, fname, fref, argc, fparams, fstore, fresult, freason);
        }
    } catch (const sieve_exit &) {
        st.Result = SY_STATUS_FAILED;
    }
    // Placed after the try block so that nodes hung on `st.v` during the call are freed on the
    // normal path and after the error exit alike.
    dispose_bigvstringl_list(&st.v);
    return st.Result;
}
