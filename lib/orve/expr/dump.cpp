/* dump.cpp - the readable dump of compiled code.
 *
 * sy_dump_expression(exp, start, max, store, context, output_line) walks the chain from element
 * `start` of chunk `exp` across chunk boundaries, renders at most `max` elements and hands lines
 * to output_line: a line goes as soon as it is longer than 60 characters, elements are separated
 * by two blanks, the last partial line goes at the end. A false answer stops the dump at once.
 *
 * Rendering: integers in decimal; string literals in double quotes and sets in single quotes,
 * with "%", the quote and bytes outside 32..126 as "%" and two upper-case hex digits; calls as
 * name (in parentheses when written with them), then ":" fref ";" fiter, or ";" fiter when fref
 * is 0; templates as "<" text "> <<" layout bytes ">>"; operators in their source form; code
 * ranges and the end mark render as nothing (no separator either).
 *
 * Limits: a line is a hugevstring; no element renders longer than 4096 characters.
 */
#include "expr/expr.h"

#include "core/numbers.h"
#include "core/vstring.h"

#include <cstdio>
#include <cstring>

namespace {

// A line is handed over once it is longer than this.
constexpr int32_t dump_line_width = 60;

constexpr char hexdigits[] = "0123456789ABCDEF";

struct out_line {
    hugevstring v;
    void add(const char *s) { orve::cs_append(&v, s, static_cast<int32_t>(std::strlen(s))); }
    void add(const char *s, int32_t n) { orve::cs_append(&v, s, n); }
    void addc(char c) { orve::cs_catchar(&v, c); }
    void addi(int32_t n) {
        char b[16];
        int k = std::snprintf(b, sizeof b, "%d", static_cast<int>(n));
        add(b, k);
    }
    // One byte, escaped when it is outside 32..126, "%" or one of the two `special` bytes.
    void addesc(unsigned char c, char special1, char special2) {
        if (c < 32 || c > 126 || c == '%' || c == static_cast<unsigned char>(special1) ||
            c == static_cast<unsigned char>(special2)) {
            addc('%');
            addc(hexdigits[c >> 4]);
            addc(hexdigits[c & 15]);
        } else {
            addc(static_cast<char>(c));
        }
    }
};

void add_literal(out_line &o, const segstring *seg, intptr_t store, char s1, char s2) {
    vstring t;
    sy_segcopystring(&t, seg, store);
    for (int32_t i = 0; i < t.length; ++i) o.addesc(static_cast<unsigned char>(t.body[i]), s1, s2);
}

const char *operator_text(sy_tokens t) {
    switch (t) {
    case sy_addop: return "+";
    case sy_subop: return "-";
    case sy_bnotop: return "~";
    case sy_notop: return "!";
    case sy_mulop: return "*";
    case sy_divop: return "/";
    case sy_modop: return "%";
    case sy_lshiftop: return "<<";
    case sy_rshiftop: return ">>";
    case sy_ltop: return "<";
    case sy_leop: return "<=";
    case sy_geop: return ">=";
    case sy_gtop: return ">";
    case sy_eqop: return "==";
    case sy_neop: return "!=";
    case sy_bandop: return "&";
    case sy_bxorop: return "^";
    case sy_borop: return "|";
    case sy_andop: return "&&";
    case sy_xorop: return "^^";
    case sy_orop: return "||";
    case sy_questop: return "?";
    case sy_colonop: return ":";
    case sy_exchop: return ":=:";
    case sy_assop: return "=";
    case sy_assaddop: return "+=";
    case sy_asssubop: return "-=";
    case sy_assmulop: return "*=";
    case sy_assdivop: return "/=";
    case sy_assmodop: return "%=";
    case sy_assandop: return "&=";
    case sy_assorop: return "|=";
    case sy_assxorop: return "^=";
    case sy_asslshop: return "<<=";
    case sy_assrshop: return ">>=";
    case sy_semiop: return ";";
    case sy_commaop: return ",";
    case sy_squoteop: return "'";
    case sy_lparenop: return "(";
    case sy_rparenop: return ")";
    case sy_lbrackop: return "[";
    case sy_rbrackop: return "]";
    case sy_lcurlop: return "{";
    case sy_rcurlop: return "}";
    case sy_listop: return "list";
    case sy_clearundefinedop: return "clearundefined";
    case sy_saveundefinedop: return "saveundefined";
    case sy_preincop: return "pre++";
    case sy_predecop: return "pre--";
    case sy_postincop: return "post++";
    case sy_postdecop: return "post--";
    case sy_containsop: return "contains";
    case sy_contains_phraseop: return "contains_phrase";
    case sy_matchesop: return "matches";
    case sy_isop: return "is";
    case sy_boolop: return "bool";
    case sy_stopop: return "stop";
    case sy_ifop: return "if";
    case sy_elseop: return "else";
    case sy_elsifop: return "elsif";
    case sy_loopop: return "loop";
    case sy_exitifop: return "exitif";
    case sy_requireop: return "require";
    default: return "";
    }
}

// Renders one element onto the line; false when it renders as nothing.
bool render(out_line &o, const sy_element &e, intptr_t store) {
    switch (e.token) {
    case sy_numbop:
        o.addi(e.u.nval);
        return true;
    case sy_stringop:
        o.addc('"');
        add_literal(o, &e.u.str.sval, store, '"', '"');
        o.addc('"');
        return true;
    case sy_setop:
        o.addc('\'');
        for (int c = 0; c < 256; ++c)
            if (sy_set_has(&e.u.scval, static_cast<unsigned char>(c)))
                o.addesc(static_cast<unsigned char>(c), '\'', '\'');
        o.addc('\'');
        return true;
    case sy_realop: {
        bigvstring b;
        b.length = 0;
        double x = e.u.rval;
        bigcatreal(&b, &x, 8, 3, 6);
        o.add(b.body, orve::cs_len(&b));
        return true;
    }
    case sy_funcop: {
        vstring name;
        sy_segcopystring(&name, &e.u.call.fval, store);
        if (e.u.call.flist) o.addc('(');
        o.add(name.body, name.length);
        if (e.u.call.flist) o.addc(')');
        if (e.u.call.fref != 0) {
            o.addc(':');
            o.addi(e.u.call.fref);
        }
        o.addc(';');
        o.addi(e.u.call.fiter);
        return true;
    }
    case sy_templateop: {
        o.addc('<');
        add_literal(o, &e.u.tmpl.tval, store, '<', '>');
        o.add("> <<");
        vstring t;
        sy_segcopystring(&t, &e.u.tmpl.tchr, store);
        for (int32_t i = 0; i < t.length; ++i) {
            if (i > 0) o.addc(' ');
            o.addi(static_cast<unsigned char>(t.body[i]));
        }
        o.add(">>");
        return true;
    }
    case sy_setundefinedop:
        o.add("setundefined ");
        o.addi(e.u.nval);
        return true;
    case sy_debugop:
        o.add("debug[");
        o.addi(e.u.dval);
        o.addc(']');
        return true;
    case sy_keywordop: {
        vstring k;
        sy_segcopystring(&k, &e.u.kval, store);
        o.addc(':');
        o.add(k.body, k.length);
        return true;
    }
    case sy_exprop:
    case sy_eostop:
        return false;
    default: {
        const char *s = operator_text(e.token);
        if (*s == '\0') return false;
        o.add(s);
        return true;
    }
    }
}

} // namespace

void sy_dump_expression(const sy_expression *exp, int32_t start, int32_t max, intptr_t store,
                        void *context, sy_output_line_routine output_line) {
    out_line o;
    o.v.length = 0;
    int32_t i = start < 1 ? 1 : start;
    int32_t done = 0;
    while (exp != nullptr && done < max) {
        if (i > exp->length || i > SY_CHUNK_ELEMENTS) {
            exp = exp->link;
            i = 1;
            continue;
        }
        const sy_element &e = exp->body[i];
        ++i;
        ++done;
        int32_t before = o.v.length;
        if (before > 0) o.add("  ");
        if (!render(o, e, store)) {
            o.v.length = before;
            continue;
        }
        if (o.v.length > dump_line_width) {
            if (!output_line(context, &o.v)) return;
            o.v.length = 0;
        }
    }
    if (o.v.length > 0) output_line(context, &o.v);
}
