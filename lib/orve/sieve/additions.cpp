/* additions.cpp - what filters change about the message itself: IMAP flags kept in script
 * variables (addflag, setflag, removeflag, hasflag), header lines (addheader) and conversion
 * tags (addtag) added through the header-addition record of the run.
 *
 * Flag functions share one body; the operation code (removeflag -1, hasflag 0, addflag 1,
 * setflag 2) goes to the flag-word routine mm_eval_process_flags. A flag variable holds flag
 * words separated by single blanks, at most 256 bytes. hasflag alone takes match tags
 * (:is, :contains, :matches, :regex, :value) and a list of variables; its result is 1 when a
 * flag matched. The others answer 1 when a named flag was already there (no meaning for
 * scripts).
 *
 * Header additions: the result record's `addheaderlist` is the current record; once an action
 * has taken it over (addheaderrecreate), the next change works on a copy, so the taken-over
 * record keeps what it had. Records belong to the submission (mm_last_header_addition) and go
 * with it. At most MAX_ADDHEADERS (max_addheaderops) header lines per run; the line that would
 * go past the limit fails.
 * Each addheader argument is one header line: line breaks inside it (from a ${...} value, say)
 * become blanks, so that one argument never starts a second field; it is cut at 255 bytes and
 * pushed with a line feed. Texts with 8-bit bytes or "&" are encoded as RFC 2047 words first.
 *
 * The header additions of earlier filter runs are handed to the header tests through the
 * seam of match.h when the library is loaded.
 */
#include "sieve/actions.h"
#include "sieve/args.h"
#include "sieve/match.h"

#include "config/master.h"
#include "core/blanks.h"
#include "core/longvalue.h"
#include "expr/rtvalues.h"
#include "os/trace.h"
#include "submit/recipient.h"
#include "syntax/encoded_words.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <cstdlib>
#include <new>
#include <string>

using namespace orve::sieve;

namespace {

constexpr int32_t addheader_line_max = 255;

bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct state_guard {
    he_state *s = nullptr;
    ~state_guard() { he_dispose_state(&s); }
};

constexpr const char *relations[] = {"le", "lt", "gt", "ge", "eq", "ne"};

// The match tags of the flag functions; the first positional argument, 0 when passed on.
int32_t flag_tags(LOC_mm_eval_function *st, const char *name, bool test) {
    st->match = match_unspecified;
    st->comparator = sy_ascii_comparator;
    st->relation = relation_eq;
    st->collapse = false;
    int32_t arg = 1;
    vstring tag{};
    auto set_match = [&](eval_func_match_type m, bool short_text) {
        if (st->match != match_unspecified)
            mm_eval_function_error(st, short_text ? "Multiple match arguments given to %s"
                                                  : "Multiple match arguments given to %s test",
                                   name);
        st->match = m;
    };
    while (keyword_at(st, arg, &tag)) {
        if (tracing(st->context->mcontext)) debug_write_line("%s keyword :%.*s\n", name, tag.length, tag.body);
        const bool match_tag = tag_is(tag, "contains") || tag_is(tag, "is") || tag_is(tag, "matches") ||
                               tag_is(tag, "regex") || tag_is(tag, "value");
        if (match_tag && !test) mm_eval_function_error(st, ":%v given to %s action", &tag, name);
        if (tag_is(tag, "is")) {
            set_match(match_is, false);
        } else if (tag_is(tag, "contains")) {
            set_match(match_contains, false);
        } else if (tag_is(tag, "matches")) {
            set_match(match_matches, false);
        } else if (tag_is(tag, "regex")) {
            if (!required(st, mm_handle_regex)) mm_eval_function_error(st, "Regex not listed in require clause prior to use");
            set_match(match_regex, true);
        } else if (tag_is(tag, "value")) {
            if (!required(st, mm_handle_relational))
                mm_eval_function_error(st, "Relational not listed in require clause prior to use");
            set_match(match_value, true);
            if (st->argc - arg < 3) mm_eval_function_error(st, "Too few arguments given to %s", name);
            value_guard rel;
            if (!eval(st, ++arg, &rel.v)) return 0;
            if (rel.v.tvalue != sy_stringop) mm_eval_function_error(st, "Value argument must be a string");
            vstring r{};
            join_text(rel.v, &r);
            int32_t found = -1;
            for (int32_t k = 0; k < 6; ++k)
                if (tag_is(r, relations[k])) found = k;
            if (found < 0) mm_eval_function_error(st, "Unknown relation value %v given to %s", &r, name);
            st->relation = static_cast<eval_func_relation_type>(found);
        } else {
            mm_eval_function_error(st, "Unknown tag %v given to %s", &tag, name);
        }
        if (st->argc - arg < 2) mm_eval_function_error(st, "Too few arguments given to %s", name);
        ++arg;
    }
    if (st->argc - arg + 1 > 2) mm_eval_function_error(st, "Too many arguments given to %s", name);
    if (st->match == match_unspecified) st->match = match_is;
    return arg;
}

// The variable names argument as blank-separated text (lists for hasflag only).
bool variable_names(LOC_mm_eval_function *st, int32_t arg, const char *name, bool test, vstring *names) {
    value_guard v;
    if (!eval(st, arg, &v.v)) return false;
    names->length = 0;
    if (v.v.tvalue == sy_stringop) {
        join_text(v.v, names);
    } else if (v.v.tvalue == sy_listop) {
        if (!test) mm_eval_function_error(st, "Variable argument to %s must be string", name);
        for (const bigvstringl *n = v.v.u.l.lvalue; n != nullptr; n = n->link) {
            orve::cs_append(names, n->val.body, orve::cs_len(&n->val));
            catchar(names, ' ');
        }
    } else {
        mm_eval_function_error(st, "Variable argument to %s must be a string", name);
    }
    compress_blanks(names, names);
    if (names->length == 0) mm_eval_function_error(st, "Empty variable argument given to %s", name);
    return true;
}

// The slot of a flag variable, created when absent.
sy_value &flag_variable(LOC_mm_eval_function *st, const vstring &var, const char *name) {
    for (int32_t i = 0; i < var.length; ++i) {
        const auto c = static_cast<unsigned char>(var.body[i]);
        if (!(letter(c) || (i > 0 && (digit(c) || c == '_'))))
            mm_eval_function_error(st, "Variable argument to %s must be alphanumeric", name);
    }
    sy_eval_context *ctx = st->scontext;
    if (!orve::expr::create_variables(ctx))
        mm_eval_function_error(st, "Internal error: Error looking up variable: %v", &var);
    const int32_t idx = orve::expr::find_variable(ctx, &var, true, st->freason);
    if (idx < 0) mm_eval_function_error(st, nullptr);
    if (idx < 1 || idx > ctx->vars_size) mm_eval_function_error(st, "Argument to %s must be a defined variable", name);
    return ctx->vars_values[idx];
}

int32_t flag_function(LOC_mm_eval_function *st, const char *name, int32_t op) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s", name);
    if (st->scontext == nullptr) mm_eval_function_error(st, "No storage context for %s", name);
    if (st->scontext->vars_size <= 0) mm_eval_function_error(st, "Sieve variables have been disabled; %s not possible", name);
    const bool test = op == 0;
    const int32_t arg = flag_tags(st, name, test);
    if (arg == 0) return 0;
    vstring names{};
    if (!variable_names(st, arg, name, test, &names)) return 0;
    value_guard flags;
    if (!eval(st, arg + 1, &flags.v)) return 0;
    if (flags.v.tvalue != sy_stringop && flags.v.tvalue != sy_listop)
        mm_eval_function_error(st, "Flags argument to %s must be string or list", name);
    const bool list = flags.v.tvalue == sy_listop;
    int32_t result = 0;
    int32_t at = 0;
    while (at < names.length && result == 0) {
        // hasflag walks the names one by one; the others take the whole text as one name.
        int32_t end = names.length;
        if (test)
            for (end = at; end < names.length && names.body[end] != ' ';) ++end;
        vstring var{};
        orve::cs_set(&var, names.body + at, end - at);
        at = end + 1;
        sy_value &slot = flag_variable(st, var, name);
        vstring text{};
        if (op == 2) {
            sy_dispose_value(&slot);
            orve::expr::set_string(&slot, "", 0);
        } else {
            if (slot.tvalue != sy_stringop) mm_eval_function_error(st, "Variable argument to %s must have a string value", name);
            if (slot.u.s.slength > MM_FLAG_TEXT_MAX) mm_eval_function_error(st, "Variable value in %s is too long", name);
            join_text(slot, &text, MM_FLAG_TEXT_MAX);
        }
        result = mm_eval_process_flags(list ? flags.v.u.l.lvalue : flags.v.u.s.svalue, &text, op, list, st);
        if (!test) {
            sy_dispose_value(&slot);
            orve::expr::set_string(&slot, text.body, static_cast<size_t>(text.length));
        }
    }
    return result;
}

// The record the next header change goes into: the current one, or a new one (a copy of the
// current one when there is one).
mm_header_addition_record *current_addition(LOC_mm_eval_function *st, bool trace) {
    mm_expression_eval *e = st->context->econtext;
    mm_context *mc = st->context->mcontext;
    if (e->addheaderlist != nullptr && !e->addheaderrecreate) return e->addheaderlist;
    auto *h = static_cast<mm_header_addition_record *>(std::calloc(1, sizeof(mm_header_addition_record)));
    if (h == nullptr) throw std::bad_alloc();
    he_init_header(h->header);
    h->link = mc->mm_last_header_addition;
    mc->mm_last_header_addition = h;
    if (mm_header_addition_record *old = e->addheaderlist; old != nullptr) {
        he_copy_header(h->header, old->header, copy_over, nullptr);
        copyvstring(&h->addtag, &old->addtag);
        if (trace && tracing(mc)) debug_write_line("  Copying header addition record\n");
    } else if (trace && tracing(mc)) {
        debug_write_line("  Creating new header addition record\n");
    }
    e->addheaderlist = h;
    e->addheaderrecreate = false;
    return h;
}

void additions(LOC_mm_eval_function *st, const char *name, bool header) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for %s", name);
    if (st->context->econtext == nullptr) mm_eval_function_error(st, "No expression context for %s", name);
    mm_context *mc = st->context->mcontext;
    if (mc == nullptr)
        mm_eval_function_error(st, header ? "Addheader invalid without message context"
                                          : "Addtag invalid without message context");
    mm_expression_eval *e = st->context->econtext;
    mm_header_addition_record *h = current_addition(st, header);
    const int32_t limit = mm_master_table != nullptr ? mm_master_table->max_addheaderops : 10;
    state_guard push;
    vstring utf8{};
    orve::cs_sets(&utf8, "UTF-8");
    value_guard value;
    for (int32_t arg = 1; arg <= st->argc; ++arg) {
        if (header) {
            if (e->addheadercount >= limit) mm_eval_function_error(st, "Too many addheaders specified");
            ++e->addheadercount;
        }
        sy_dispose_value(&value.v);
        value.v = sy_value{};
        if (!eval(st, arg, &value.v)) return;
        if (value.v.tvalue != sy_stringop) mm_eval_function_error(st, "Argument to %s must be a string", name);
        vstring text{};
        join_text(value.v, &text);
        bool encode = false;
        for (int32_t i = 0; i < text.length && !encode; ++i)
            encode = static_cast<unsigned char>(text.body[i]) > 127 || text.body[i] == '&';
        if (encode) {
            vstring encoded{};
            he_encode_vstring(&text, &encoded, &utf8, &mc->mm_language, true);
            text = encoded;
        }
        if (header) {
            if (text.length > addheader_line_max) text.length = addheader_line_max;
            for (int32_t i = 0; i < text.length; ++i)
                if (text.body[i] == '\r' || text.body[i] == '\n') text.body[i] = ' ';
            text.body[text.length++] = '\n';
            he_header_read_options options{};
            he_push_header(&push.s, h->header, text.body, text.length, &options);
        } else {
            if (h->addtag.length > 0 && text.length > 0) catchar(&h->addtag, ' ');
            catvstring(&h->addtag, &text);
        }
    }
    orve::expr::move_value(st->fresult, &value.v);
}

he_line_buffer **added_headers(mm_expression_eval *record) {
    return record != nullptr && record->addheaderlist != nullptr ? record->addheaderlist->header : nullptr;
}

} // namespace

void mm_sieve_addflag_case(LOC_mm_eval_function *st) {
    orve::expr::set_integer(st->fresult, flag_function(st, "addflag", 1));
}
void mm_sieve_setflag_case(LOC_mm_eval_function *st) {
    orve::expr::set_integer(st->fresult, flag_function(st, "setflag", 2));
}
void mm_sieve_removeflag_case(LOC_mm_eval_function *st) {
    orve::expr::set_integer(st->fresult, flag_function(st, "removeflag", -1));
}
void mm_sieve_hasflag_case(LOC_mm_eval_function *st) {
    orve::expr::set_integer(st->fresult, flag_function(st, "hasflag", 0));
}
void mm_sieve_addheader_case(LOC_mm_eval_function *st) { additions(st, "addheader", true); }
void mm_sieve_addtag_case(LOC_mm_eval_function *st) { additions(st, "addtag", false); }

namespace {
const bool installed = [] {
    mm_set_sieve_case(case_code("addflag"), mm_sieve_addflag_case);
    mm_set_sieve_case(case_code("setflag"), mm_sieve_setflag_case);
    mm_set_sieve_case(case_code("removeflag"), mm_sieve_removeflag_case);
    mm_set_sieve_case(case_code("hasflag"), mm_sieve_hasflag_case);
    mm_set_sieve_case(case_code("addheader"), mm_sieve_addheader_case);
    mm_set_sieve_case(case_code("addtag"), mm_sieve_addtag_case);
    mm_sieve_set_added_headers(added_headers);
    return true;
}();
} // namespace
