/* variables.cpp - the Sieve functions on strings and variables: set (a script variable, with
 * the modifiers :upper, :lower, :upperfirst, :lowerfirst, :length and the casemap comparator),
 * translate (a text or each list element from one character set to another) and debug (a
 * value on the trace output). The string test is with the other tests in message_tests.cpp.
 *
 * set: the name is taken as written (no substitution): an ASCII letter, then letters, digits,
 * "_" and single dots not at the end; a dotted name names a namespace, and none is known.
 * Modifiers apply in the order upper, lower, upperfirst, lowerfirst, length.
 *
 * translate: one conversion map per submission (the map cache the header decoder uses), built
 * again only when the pair changes; a failed build leaves the cache marked unbuilt (-2). A
 * string is converted in pieces that end where the source set allows a break (asked once a
 * piece holds more than 85 bytes); a piece with no allowed break grows until one comes or the
 * text ends, so nothing is cut. Each piece goes into an output area of the largest size a
 * conversion can reach; a list element whose converted text exceeds 1024 bytes fails the call
 * ("String too long to store in list element") rather than being cut.
 *
 * debug: with the submission's trace level above 1, "Filter debug: " and the value (a list as
 * {"a", "b"}), at most 1024 bytes, through debug_write_line; otherwise 0 and the argument is
 * not evaluated.
 */
#include "sieve/args.h"

#include "charset/charset.h"
#include "charset/convmap.h"
#include "core/symtab.h"
#include "expr/rtvalues.h"
#include "os/trace.h"
#include "syntax/encoded_words.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace orve::sieve;

// ---- set ----

constexpr uint32_t mod_upper = 1, mod_lower = 2, mod_upperfirst = 4, mod_lowerfirst = 8, mod_length = 16;

bool alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// 0 a plain name, 1 a namespace (a dotted name), -1 not a name.
int32_t name_kind(const vstring &name) {
    const int32_t n = orve::cs_len(&name);
    if (n == 0 || !alpha(static_cast<unsigned char>(name.body[0]))) return -1;
    bool dotted = false;
    for (int32_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(name.body[i]);
        if (c == '.') {
            if (i == n - 1 || name.body[i - 1] == '.') return -1;
            dotted = true;
        } else if (!alpha(c) && !digit(c) && c != '_') {
            return -1;
        }
    }
    return dotted ? 1 : 0;
}

void set_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for set");
    sy_eval_context *vars = st->scontext != nullptr ? st->scontext : st->context->scontext;
    if (vars == nullptr) mm_eval_function_error(st, "No storage context for set");
    if (vars->vars_size <= 0) mm_eval_function_error(st, "Sieve variables have been disabled");
    uint32_t mods = 0;
    bool comparator = false;
    int32_t arg = 1;
    vstring tag{};
    while (keyword_at(st, arg, &tag)) {
        auto once = [&](uint32_t bit, uint32_t group, const char *text) {
            if ((mods & group) != 0) mm_eval_function_error(st, "%s", text);
            mods |= bit;
        };
        if (tag_is(tag, "upper")) once(mod_upper, mod_upper | mod_lower, "Multiple upper/lower arguments given to set");
        else if (tag_is(tag, "lower")) once(mod_lower, mod_upper | mod_lower, "Multiple upper/lower arguments given to set");
        else if (tag_is(tag, "upperfirst"))
            once(mod_upperfirst, mod_upperfirst | mod_lowerfirst, "Multiple upperfirst/lowerfirst arguments given to set");
        else if (tag_is(tag, "lowerfirst"))
            once(mod_lowerfirst, mod_upperfirst | mod_lowerfirst, "Multiple upperfirst/lowerfirst arguments given to set");
        else if (tag_is(tag, "length")) once(mod_length, mod_length, "Multiple length arguments given to set");
        else if (tag_is(tag, "comparator")) {
            if (comparator) mm_eval_function_error(st, "Multiple comparator arguments given to set");
            comparator = true;
            value_guard c;
            if (!eval(st, ++arg, &c.v)) return;
            if (c.v.tvalue != sy_stringop) mm_eval_function_error(st, "Comparator argument must be a string");
            vstring name{};
            join_text(c.v, &name, 256);
            for (int32_t i = 0; i < name.length; ++i)
                name.body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(name.body[i])));
            if (!tag_is(name, "i;ascii-casemap"))
                mm_eval_function_error(st, "Unknown/unsupported comparator %v given to set", &name);
        } else {
            mm_eval_function_error(st, "Unknown tag %v given to set", &tag);
        }
        ++arg;
    }
    if (st->argc - arg + 1 < 2) mm_eval_function_error(st, "Too few arguments given to set");
    if (st->argc - arg + 1 > 2) mm_eval_function_error(st, "Too many arguments given to set");
    value_guard name_v;
    if (!eval(st, arg, &name_v.v, false)) return;
    if (name_v.v.tvalue != sy_stringop) mm_eval_function_error(st, "Variable argument to set must be string");
    vstring name{};
    join_text(name_v.v, &name, 256);
    const int32_t kind = name_kind(name);
    if (kind < 0) mm_eval_function_error(st, "Variable argument to set must be alphanumeric");
    if (kind > 0) mm_eval_function_error(st, "Unknown namespace specified in variable %v", &name);
    const int32_t idx = mm_create_variable(&name, st);
    value_guard value;
    if (!eval(st, arg + 1, &value.v)) return;
    if (value.v.tvalue != sy_stringop) mm_eval_function_error(st, "Second set argument must be a string");
    bigvstringl *chain = value.v.u.s.svalue;
    auto each_byte = [&](auto f) {
        for (bigvstringl *n = chain; n != nullptr; n = n->link)
            for (int32_t i = 0; i < orve::cs_len(&n->val); ++i)
                n->val.body[i] = static_cast<char>(f(static_cast<unsigned char>(n->val.body[i])));
    };
    auto first_byte = [&](auto f) {
        for (bigvstringl *n = chain; n != nullptr; n = n->link)
            if (orve::cs_len(&n->val) > 0) {
                n->val.body[0] = static_cast<char>(f(static_cast<unsigned char>(n->val.body[0])));
                return;
            }
    };
    if ((mods & mod_upper) != 0) each_byte(upper_case);
    if ((mods & mod_lower) != 0) each_byte(lower_case);
    if ((mods & mod_upperfirst) != 0) first_byte(upper_case);
    if ((mods & mod_lowerfirst) != 0) first_byte(lower_case);
    if ((mods & mod_length) != 0) {
        const std::string n = std::to_string(value.v.u.s.slength);
        const char attr = value.v.u.s.sattr;
        sy_dispose_value(&value.v);
        orve::expr::set_string(&value.v, n, attr);
    }
    sy_value &slot = vars->vars_values[idx];
    sy_dispose_value(&slot);
    orve::expr::move_value(&slot, &value.v);
    orve::expr::set_integer(st->fresult, 0);
}

// ---- translate ----

constexpr int32_t piece_min = 85;   // a piece may end once it holds more than this
constexpr int32_t expansion = 16;   // the most output bytes one input byte can become

// A charset name argument: its index, or the error exit with the text for it.
int32_t charset_arg(LOC_mm_eval_function *st, int32_t arg, bool source, bool *passed) {
    value_guard v;
    *passed = !eval(st, arg, &v.v);
    if (*passed) return -1;
    if (v.v.tvalue != sy_stringop)
        mm_eval_function_error(st, source ? "Source charset name must be a string"
                                          : "Destination charset name must be a string");
    vstring name{};
    join_text(v.v, &name, 256);
    if (source && name.length == 0) mm_eval_function_error(st, "Source charset name cannot be blank");
    const int32_t index = name.length > 0 ? ch_find_charset(&name) : -1;
    if (index <= 0)
        mm_eval_function_error(st, source ? "Invalid source charset name %v" : "Invalid destination charset name %v",
                               &name);
    return index;
}

// The submission's map for the pair, built when the pair changed.
ch_map *pair_map(LOC_mm_eval_function *st, mm_context *mc, int32_t src, int32_t dst) {
    if (mc->mm_charset_map == nullptr) {
        mc->mm_charset_map = new (std::nothrow) he_decode_map{-2, -2, nullptr};
        if (mc->mm_charset_map == nullptr) mm_eval_function_error(st, "Insufficient memory for translate");
    }
    he_decode_map *m = mc->mm_charset_map;
    if (m->map != nullptr && m->srccs == src && m->dstcs == dst) return m->map;
    if (m->map == nullptr) {
        m->map = new (std::nothrow) ch_map;
        if (m->map == nullptr) mm_eval_function_error(st, "Insufficient memory for translate");
        m->map->converter = ch_use_identity;
    } else if (m->srccs >= 0) {
        ch_dispose_map(m->map);
    }
    m->srccs = m->dstcs = -2;
    const rp_replyval r = ch_build_map(src, dst, m->map, 0);
    if ((r & 0xFF) >= 128) {
        ch_dispose_map(m->map);
        mm_eval_function_error(st, "Cannot build translation map for these charsets: %v", &m->map->reason);
    }
    m->srccs = src;
    m->dstcs = dst;
    return m->map;
}

// Converts n bytes whole; `first` returns an ISO 2022 map to its first state before.
void convert(ch_map *map, const char *p, int32_t n, bool first, std::string &out) {
    std::vector<char> buf(static_cast<size_t>(n) * expansion + 64);
    int32_t len = 0;
    const int32_t cap = static_cast<int32_t>(buf.size());
    ch_apply_map(p, n, buf.data(), &len, first ? -cap : cap, map);
    out.append(buf.data(), static_cast<size_t>(len));
}

void translate_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for translate");
    mm_context *mc = st->context->mcontext;
    if (mc == nullptr) mm_eval_function_error(st, "No message context for translate");
    bool passed = false;
    const int32_t src = charset_arg(st, 2, true, &passed);
    if (passed) return;
    const int32_t dst = charset_arg(st, 3, false, &passed);
    if (passed) return;
    ch_map *map = pair_map(st, mc, src, dst);
    value_guard v;
    if (!eval(st, 1, &v.v)) return;
    if (v.v.tvalue == sy_numbop || v.v.tvalue == sy_setop || v.v.tvalue == sy_realop) sy_ntos(&v.v);
    bool first = true;
    if (v.v.tvalue == sy_listop) {
        std::string out;
        for (bigvstringl *n = v.v.u.l.lvalue; n != nullptr; n = n->link) {
            out.clear();
            convert(map, n->val.body, orve::cs_len(&n->val), first, out);
            first = false;
            if (out.size() > static_cast<size_t>(SY_NODE_TEXT))
                mm_eval_function_error(st, "String too long to store in list element");
            std::memcpy(n->val.body, out.data(), out.size());
            n->val.length = static_cast<int32_t>(out.size());
        }
    } else if (v.v.tvalue == sy_stringop) {
        std::string text, out;
        orve::expr::flat_text(v.v, text);
        const int32_t n = static_cast<int32_t>(text.size());
        int32_t start = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t have = i - start;
            if (have > piece_min &&
                ch_break_ok(text.data() + start, have, text[static_cast<size_t>(i)], src)) {
                convert(map, text.data() + start, have, first, out);
                first = false;
                start = i;
            }
        }
        if (n > start || first) convert(map, text.data() + start, n - start, first, out);
        const char attr = v.v.u.s.sattr;
        sy_dispose_value(&v.v);
        orve::expr::set_string(&v.v, out, attr);
    }
    sy_dispose_value(st->fresult);
    orve::expr::move_value(st->fresult, &v.v);
}

// ---- debug ----

constexpr int32_t debug_line_max = 1024;

void debug_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for debug");
    const mm_context *mc = st->context->mcontext;
    if (mc == nullptr) mm_eval_function_error(st, "Debug operator invalid without message context");
    if (mc->mm_context_debug <= 1) {
        orve::expr::set_integer(st->fresult, 0);
        return;
    }
    value_guard v;
    if (!eval(st, 1, &v.v)) return;
    if (v.v.tvalue == sy_numbop || v.v.tvalue == sy_setop || v.v.tvalue == sy_realop) sy_ntos(&v.v);
    std::string line = "Filter debug: ";
    int32_t used = 30;
    auto piece = [&](const char *p, int32_t n) {
        const int32_t room = debug_line_max - used;
        if (room <= 0) return;
        if (n > room) n = room;
        line.append(p, static_cast<size_t>(n));
        used += n;
    };
    if (v.v.tvalue == sy_stringop) {
        for (const bigvstringl *n = v.v.u.s.svalue; n != nullptr; n = n->link) piece(n->val.body, orve::cs_len(&n->val));
    } else if (v.v.tvalue == sy_listop) {
        line += "{";
        for (const bigvstringl *n = v.v.u.l.lvalue; n != nullptr && used < debug_line_max; n = n->link) {
            if (n != v.v.u.l.lvalue) line += ", ";
            line += "\"";
            piece(n->val.body, orve::cs_len(&n->val));
            line += "\"";
            used += 6;
        }
        line += "}";
    }
    debug_write_line("%.*s\n", static_cast<int>(line.size()), line.data());
    sy_dispose_value(st->fresult);
    orve::expr::move_value(st->fresult, &v.v);
}

const bool installed = [] {
    mm_set_sieve_case(case_code("set"), set_case);
    mm_set_sieve_case(case_code("translate"), translate_case);
    mm_set_sieve_case(case_code("debug"), debug_case);
    return true;
}();

} // namespace
