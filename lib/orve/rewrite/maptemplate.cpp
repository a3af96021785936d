/* maptemplate.cpp - the mapping template scanner and its appending routines (see maptemplate.h).
 *
 * One run reads characters from the template or from a lookup result being read back, and
 * acts on them by `mode`. A lookup opens only from the template itself: while a result is read
 * back its opening metacharacters are flags. Numbers in "$'n'" and "$+n" stay below
 * MM_SCAN_NUMBER_LIMIT. A failure sets new_target's length to -1 and ends the run at once;
 * flags set before it stay. Traces are written above MM_TEMPLATE_TRACE_LEVEL.
 */
#include "rewrite/maptemplate.h"

#include "config/master.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/trace.h"
#include "os/unique.h"

namespace {

// One kind of lookup: its opening metacharacter, state, closing character, the source its
// result is read back from (innormal: none) and whether the opener appends itself inside it.
struct lookup_kind {
    char opener;
    places state;
    char closer;
    places source;
    bool append_inside;
    bool needs_context;
};

constexpr lookup_kind lookup_kinds[] = {
    {'{', ingeneral, '}', ingeneral, false, false},
    {'`', inexpression, '\'', inexpression, true, false},
    {'[', inroutine, ']', inroutine, false, false},
    {'|', inmapping, '|', inmapping, true, false},
    {'#', insequence, '#', insequence, true, false},
    {'?', inrandom, '?', innormal, true, false},
    {'%', inaverage, '%', inaverage, true, false},
    {'&', incharval, '&', incharval, true, false},
    {'}', indomain, '{', indomain, false, true},
    {']', inurl1, '[', inurl1, false, true},
};

const lookup_kind *kind_of_state(places s) {
    if (s == inurl2) s = inurl1;
    for (const lookup_kind &k : lookup_kinds)
        if (k.state == s) return &k;
    return nullptr;
}

const lookup_kind *kind_of_opener(char c) {
    for (const lookup_kind &k : lookup_kinds)
        if (k.opener == c) return &k;
    return nullptr;
}

// The text collected for the open lookup of `state`; nil in innormal.
vstring *lookup_text(LOC_mmc_apply_mapping *L, places state) {
    switch (state) {
    case ingeneral: return &L->general_lookup;
    case inexpression: return &L->expression_lookup;
    case inroutine: return &L->routine_lookup;
    case inmapping: return &L->mapping_lookup;
    case insequence: return &L->sequence_lookup;
    case inrandom: return &L->random_lookup;
    case inurl1:
    case inurl2: return &L->url_lookup;
    case indomain: return &L->domain_lookup;
    case inaverage: return &L->average_lookup;
    case incharval: return &L->charval_list;
    default: return nullptr;
    }
}

// The result string read back from `source`: its characters and length.
bool result_text(LOC_mmc_apply_mapping *L, places source, const char **p, int32_t *n) {
    const vstring *v = nullptr;
    switch (source) {
    case ingeneral: v = &L->general_result; break;
    case inexpression: v = &L->expression_result; break;
    case inroutine: v = &L->routine_result; break;
    case inmapping: v = &L->mapping_result; break;
    case insequence: v = &L->sequence_result; break;
    case indomain: v = &L->domain_result; break;
    case inaverage: v = &L->average_result; break;
    case incharval: v = &L->charval_result; break;
    case inurl1:
        *p = L->url_result.body;
        *n = orve::cs_len(&L->url_result);
        return true;
    default: return false;
    }
    *p = v->body;
    *n = orve::cs_len(v);
    return true;
}

template <int C> void put_formatted(char ch, format_types format, bool in_target,
                                    orve_counted_string<C> *out) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (format) {
    case forcetoupper: orve::cs_catchar(out, static_cast<char>(upper_case(c))); break;
    case forcetolower: orve::cs_catchar(out, static_cast<char>(lower_case(c))); break;
    case ldapquote_format: mm_ldap_quote_char(c, in_target, out); break;
    default: orve::cs_catchar(out, ch); break;
    }
}

void add_flag(LOC_mmc_apply_mapping *L, char c) { mm_char_set_add(*L->flags, static_cast<unsigned char>(c)); }

// Per-run scanner state besides the record.
struct scan {
    int32_t tpos = 1;
    int32_t rpos[incharval + 1] = {};
    int32_t scanarg = 1;
    int32_t scansign = 0;
    int32_t wildnum = 0;
    bool done = false;      // completed: the rest of the template is not read
    bool record = true;     // record a match number on completion
};

bool tracing(const LOC_mmc_apply_mapping *L) { return L->debug > MM_TEMPLATE_TRACE_LEVEL; }

void fail(LOC_mmc_apply_mapping *L, scan &s) {
    L->new_target.length = -1;
    s.done = true;
    s.record = false;
}

void append_wild(LOC_mmc_apply_mapping *L, int32_t n) {
    const vstringl *w = L->wild_array_1;
    for (int32_t i = 0; w != nullptr && i < n; i++) w = w->link;
    if (w != nullptr) catstatestring(&w->val, L);
}

// Opens the lookup `k` when the conditions hold; else its fall-back.
void open_or_fall_back(LOC_mmc_apply_mapping *L, const lookup_kind &k, char c) {
    const bool random = k.state == inrandom;
    bool can = L->state != k.state && L->previous_state == innormal && L->out_state == innormal;
    if (!random) can = can && L->previous_out_state == innormal;
    if (k.needs_context && L->context == nullptr) can = false;
    if (can) {
        L->previous_state = L->state;
        L->state = k.state;
        lookup_text(L, k.state)->length = 0;
        return;
    }
    if (k.append_inside && L->state == k.state) {
        catstatechar(c, L);
        return;
    }
    add_flag(L, c);
}

void dollar(LOC_mmc_apply_mapping *L, scan &s, char c) {
    L->mode = modenormal;
    const int32_t arg = s.scanarg * s.scansign;
    const bool has_arg = s.scansign != 0;
    switch (c) {
    case ' ':
    case '\t':
    case '$': catstatechar(c, L); break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': append_wild(L, c - '0'); break;
    case '\'':
        L->mode = modenumber;
        s.wildnum = 0;
        break;
    case '+':
    case '-':
        L->mode = modearg;
        s.scanarg = 0;
        s.scansign = c == '+' ? 1 : -1;
        return;
    case ':': L->mode = modetestset; break;
    case ';': L->mode = modetestclear; break;
    case '=': L->format = ldapquote_format; break;
    case '\\': L->format = forcetolower; break;
    case '^': L->format = forcetoupper; break;
    case '_': L->format = asis; break;
    case 'C':
    case 'c': L->after_action = after_continue; break;
    case 'E':
    case 'e':
        if (has_arg && arg == 1) {
            s.done = true;
        } else {
            L->after_action = after_exit;
        }
        break;
    case 'L':
    case 'l': L->after_action = after_loop; break;
    case 'R':
    case 'r':
        if (!has_arg) {
            L->after_action = after_restart;
        } else if (arg == 1) {
            L->after_action = after_repeat;
        } else {
            add_flag(L, c);
        }
        break;
    case 'P':
    case 'p':
        if (has_arg && arg == 1) {
            if (L->context == nullptr) {
                s.done = true;
                s.record = false;
            } else {
                catintstring(L->context->mm_protocol_delay, L);
            }
        } else if (has_arg && arg == 2) {
            L->after_action = after_repeat;
        } else {
            add_flag(L, c);
        }
        break;
    case 'W':
    case 'w': catuniqstring(L); break;
    case '}':
        if (L->state == ingeneral) {
            catstatechar(c, L);
        } else {
            open_or_fall_back(L, *kind_of_opener(c), c);
        }
        break;
    case ']':
        if (L->state == inroutine) {
            catstatechar(c, L);
        } else if (L->state == inurl1 && L->url_lookup.length == 0) {
            L->state = inurl2;
        } else {
            open_or_fall_back(L, *kind_of_opener(c), c);
        }
        break;
    default:
        if (const lookup_kind *k = kind_of_opener(c)) {
            open_or_fall_back(L, *k, c);
        } else {
            add_flag(L, c);
        }
        break;
    }
    s.scanarg = 1;
    s.scansign = 0;
}

// The lookup of the current state has closed: run it and read its result back.
void close_lookup(LOC_mmc_apply_mapping *L, scan &s) {
    const lookup_kind *k = kind_of_state(L->state);
    if (!mm_run_template_lookup(L)) {
        fail(L, s);
        return;
    }
    L->state = L->previous_state;
    L->previous_state = innormal;
    const char *p;
    int32_t n = 0;
    if (k != nullptr && k->source != innormal && result_text(L, k->source, &p, &n) && n > 0) {
        L->previous_out_state = L->out_state;
        L->out_state = k->source;
        s.rpos[k->source] = 1;
    }
}

void normal(LOC_mmc_apply_mapping *L, scan &s, char c) {
    if (c == '$') {
        L->mode = modedollar;
        return;
    }
    if (L->state != innormal) {
        const lookup_kind *k = kind_of_state(L->state);
        if (k != nullptr && c == k->closer) {
            close_lookup(L, s);
            return;
        }
    }
    catstatechar(c, L);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next character to scan; false when the template is used up.
bool next_char(LOC_mmc_apply_mapping *L, scan &s, char *c) {
    while (L->out_state != innormal) {
        const char *p;
        int32_t n;
        int32_t &pos = s.rpos[L->out_state];
        if (!result_text(L, L->out_state, &p, &n) || pos < 1 || pos > n) {
            L->out_state = L->previous_out_state;
            L->previous_out_state = innormal;
            continue;
        }
        *c = p[pos - 1];
        if (++pos > n) {
            L->out_state = L->previous_out_state;
            L->previous_out_state = innormal;
        }
        return true;
    }
    if (s.tpos > orve::cs_len(&L->itemplate)) return false;
    *c = L->itemplate.body[s.tpos - 1];
    s.tpos++;
    return true;
}

} // namespace

void catstatechar(char ch, LOC_mmc_apply_mapping *LINK) {
    if (LINK->state == innormal) {
        if (LINK->new_target.length < 0) return;
        put_formatted(ch, LINK->format, true, &LINK->new_target);
        return;
    }
    if (vstring *t = lookup_text(LINK, LINK->state)) put_formatted(ch, LINK->format, false, t);
}

void catstatestring(const vstring *str, LOC_mmc_apply_mapping *LINK) {
    const int32_t n = orve::cs_len(str);
    for (int32_t i = 0; i < n; i++) catstatechar(str->body[i], LINK);
}

void catuniqstring(LOC_mmc_apply_mapping *LINK) {
    vstring u{};
    catuniquestring(&u);
    catstatestring(&u, LINK);
}

void catintstring(int32_t j, LOC_mmc_apply_mapping *LINK) {
    vstring v{};
    catinteger(&v, j, 10, 0);
    catstatestring(&v, LINK);
}

void process_pattern(LOC_mmc_apply_mapping *LINK) {
    LOC_mmc_apply_mapping *L = LINK;
    scan s;
    char c;
    while (!s.done && next_char(L, s, &c)) {
        L->ch = c;
        switch (L->mode) {
        case modenormal: normal(L, s, c); break;
        case modedollar: dollar(L, s, c); break;
        case modenumber:
            if (is_digit(c)) {
                s.wildnum = (s.wildnum * 10 + (c - '0')) % MM_SCAN_NUMBER_LIMIT;
            } else if (c == '\'') {
                L->mode = modenormal;
                append_wild(L, s.wildnum);
            } else {
                if (tracing(L)) debug_write_line("  Invalid numeric terminator.\n");
                fail(L, s);
            }
            break;
        case modetestset:
        case modetestclear: {
            const bool set = mm_char_set_has(L->original_flags, static_cast<unsigned char>(c));
            if (L->mode == modetestset && !set) {
                if (tracing(L)) debug_write_line("  Flag %c clear when it should be set.\n", c);
                fail(L, s);
            } else if (L->mode == modetestclear && set) {
                if (tracing(L)) debug_write_line("  Flag %c set when it should be clear.\n", c);
                fail(L, s);
            } else {
                L->mode = modenormal;
            }
            break;
        }
        case modearg:
            if (is_digit(c)) {
                s.scanarg = (s.scanarg * 10 + (c - '0')) % MM_SCAN_NUMBER_LIMIT;
            } else {
                L->mode = modedollar;
                dollar(L, s, c);
            }
            break;
        }
    }
    if (s.record) {
        if (L->match_count >= 0 && L->match_count <= MM_MATCH_NUMBER_MAX)
            mm_char_set_add(*L->flags, static_cast<unsigned char>(L->match_count));
        L->match_count++;
    }
    // A lookup still open at the end is dropped.
    L->state = innormal;
    L->previous_state = innormal;
    L->out_state = innormal;
    L->previous_out_state = innormal;
}
