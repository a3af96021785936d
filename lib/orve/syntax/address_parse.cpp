/* address_parse.cpp - the strict RFC 822 address-list parser: tokenizer and LALR(1) driver.
 *
 * ap_parse(bst, bstl) reads a bigvstring and its overflow chain and returns a new address list
 * that owns its text pool (first element's `storage`), or nil on any lexical or syntax error,
 * a domain literal outside a domain, a local-part word or sub-domain over AP_TOKEN_MAX
 * characters, or a stack that cannot be compacted. Nothing is reported; everything built so far
 * is released on failure. The input is not changed.
 *
 * Tables: address_tables.h, generated from the grammar by gen/address_tables.py; production
 * numbers in semantics() are that grammar's. Lookup walks a state's run, sorted by symbol;
 * the driver reads dense copies of the same answers, built and checked at compile time.
 * Stack: AP_STACK_FRAMES frames held in the parser state (on the caller's stack, about 40 KB).
 * When it is full, completed list-level addresses are moved off into an overflow list, so an
 * address list of any length parses; other constructs needing more frames fail.
 * Limits: phrase words and comments are cut or dropped at 256 characters without error; the
 * comments of one address are joined in one slice of at most 256 characters.
 * ap_parse_reach: the same parse; after a failure it also tells how many characters of the
 * primary text the parser had read (the character it failed on included), or -1 when it had
 * reached the overflow chain or the end. Any text that begins with those characters fails too,
 * whatever follows them, since the parser never looks back or ahead of what it read.
 * Reentrant: all state is per call; only the node pool is shared.
 */
#include "syntax/address.h"
#include "syntax/address_tables.h"

#include "core/lists.h"
#include "os/trace.h"
#include "core/vstring.h"

#include <cstring>

namespace {

namespace tb = orve::ap_tables;

enum terminal : int8_t {
    t_end = 0,
    t_comma = 1,
    t_colon = 2,
    t_semicolon = 3,
    t_lt = 4,
    t_gt = 5,
    t_at = 6,
    t_dot = 7,
    t_atom = 8,
    t_quoted = 9
};
enum nonterminal : int8_t {
    n_address = -3,
};

constexpr int32_t AP_TRACE_PARSE = 1;
constexpr int32_t AP_TRACE_TEXT = 2;
// Pairs of a compacted stack must start below this frame.
constexpr int32_t COMPACT_SCAN_LIMIT = 980;

struct text_value {
    segstring stk_seg;
    int32_t stk_quoted;
    int32_t stk_domlit;
    int32_t stk_long; // the token was longer than AP_TOKEN_MAX and was cut
};

struct stackframe {
    int32_t state;
    int8_t symbol;
    union {
        text_value t;
        ap_domain *stk_route;
        ap_local *stk_local;
        ap_domain *stk_domain;
        ap_addr_spec *stk_addr_spec;
        ap_route_list *stk_route_list;
        ap_route_addr *stk_route_addr;
        ap_mailbox *stk_mailbox;
        ap_mailbox_list *stk_mailbox_list;
        ap_group *stk_group;
        ap_address *stk_address;
        ap_address_list *stk_address_list;
    } u;
};

struct token {
    int8_t kind;
    segstring str;
    int32_t domlit;
    int32_t overlong;
};

struct parser_state {
    const bigvstring *bst;
    const bigvstringl *bstl;
    bool inprimary;
    int32_t bstptr;
    int bstch;
    bool bsteof;
    int32_t stacktop;
    vstring cmtstr;
    int32_t cmtoldlen;
    ap_address_list *overflow_first;
    ap_address_list *overflow_last;
    vstringl *storage_list;
    int32_t reach; // after a failure: characters of the primary text read, or -1
    stackframe stack[AP_STACK_FRAMES];
};

constexpr int32_t action(int32_t state, int32_t testsymbol) {
    const tb::run_entry &run = tb::ap_actionlist[state - 1];
    for (int32_t i = 0; i < run.size; ++i) {
        const tb::table_entry &e = tb::ap_parsetable[run.startposition - 1 + i];
        if (e.symbol == testsymbol) return e.svalue;
        if (e.symbol > testsymbol) break;
    }
    return tb::error_value;
}

constexpr int32_t parse_goto(int32_t state, int32_t testsymbol) {
    const tb::run_entry &run = tb::ap_gotolist[state - 1];
    for (int32_t i = 0; i < run.size; ++i) {
        const tb::table_entry &e = tb::ap_parsetable[run.startposition - 1 + i];
        if (e.symbol == testsymbol) return e.svalue;
        if (e.symbol > testsymbol) break;
    }
    return tb::error_value;
}

// The same lookups as one dense table per kind, built from the runs at compile time, so that
// the driver finds an entry in one step; the run walks above stay the reference.
constexpr int32_t TERMINAL_COUNT = 10;
constexpr int32_t NONTERMINAL_COUNT = 15;
struct dense_tables {
    int32_t act[tb::state_count + 1][TERMINAL_COUNT];
    int32_t go[tb::state_count + 1][NONTERMINAL_COUNT + 1];
};
constexpr dense_tables make_dense() {
    dense_tables d{};
    for (int32_t s = 1; s <= tb::state_count; ++s) {
        for (int32_t t = 0; t < TERMINAL_COUNT; ++t) d.act[s][t] = action(s, t);
        for (int32_t n = 1; n <= NONTERMINAL_COUNT; ++n) d.go[s][n] = parse_goto(s, -n);
    }
    return d;
}
constexpr dense_tables DENSE = make_dense();
constexpr bool dense_agrees() {
    for (int32_t s = 1; s <= tb::state_count; ++s) {
        for (int32_t t = 0; t < TERMINAL_COUNT; ++t)
            if (DENSE.act[s][t] != action(s, t)) return false;
        for (int32_t n = 1; n <= NONTERMINAL_COUNT; ++n)
            if (DENSE.go[s][n] != parse_goto(s, -n)) return false;
    }
    return true;
}
static_assert(dense_agrees(), "dense tables give what the run walks give");

int32_t fast_action(int32_t state, int32_t terminal_kind) {
    return DENSE.act[state][terminal_kind];
}
int32_t fast_goto(int32_t state, int32_t nonterminal) {
    return DENSE.go[state][-nonterminal];
}

// The states of a list-level address frame and of the comma frame after it.
struct list_states {
    int32_t address, comma;
};
constexpr list_states find_list_states() {
    int32_t a = 0;
    {
        const tb::run_entry &run = tb::ap_gotolist[0];
        for (int32_t i = 0; i < run.size; ++i)
            if (tb::ap_parsetable[run.startposition - 1 + i].symbol == n_address)
                a = tb::ap_parsetable[run.startposition - 1 + i].svalue;
    }
    int32_t c = 0;
    const tb::run_entry &run = tb::ap_actionlist[a - 1];
    for (int32_t i = 0; i < run.size; ++i)
        if (tb::ap_parsetable[run.startposition - 1 + i].symbol == t_comma)
            c = tb::ap_parsetable[run.startposition - 1 + i].svalue;
    return {a, c};
}
constexpr list_states LIST = find_list_states();
static_assert(LIST.address > 0 && LIST.comma > 0, "list-level address and comma states");

// Next character into bstch; true at the end of the input.
bool getch(parser_state &p) {
    for (;;) {
        const char *body;
        int32_t len;
        if (p.inprimary) {
            body = p.bst->body;
            len = orve::cs_len(p.bst);
        } else if (p.bstl != nullptr) {
            body = p.bstl->val.body;
            len = orve::cs_len(&p.bstl->val);
        } else {
            p.bsteof = true;
            p.bstch = 0;
            return true;
        }
        if (p.bstptr <= len) {
            p.bstch = static_cast<unsigned char>(body[p.bstptr - 1]);
            ++p.bstptr;
            return false;
        }
        if (p.inprimary)
            p.inprimary = false;
        else
            p.bstl = p.bstl->link;
        p.bstptr = 1;
    }
}

// Collects a token's text: at most AP_TOKEN_MAX characters kept, the true length counted.
struct collector {
    vstring text;
    int32_t total = 0;
    collector() { text.length = 0; }
    void add(int c) {
        ++total;
        orve::cs_catchar(&text, static_cast<char>(c));
    }
    // s is the input text, never `text` itself: the move needs no overlap check.
    void add_run(const char *s, int32_t n) {
        total += n;
        orve::cs_append_apart(&text, s, n);
    }
};

// Adds the current character and the characters after it in the same text segment while
// `keep` holds for them, then reads the character after the run. The result is that of
// add() and getch() per character; a run that crosses into the next segment continues
// when the caller's loop comes round again.
template <class Keep> void take_run(parser_state &p, collector &text, Keep keep) {
    text.add(p.bstch);
    const char *body = p.inprimary ? p.bst->body : p.bstl->val.body;
    int32_t len = p.inprimary ? orve::cs_len(p.bst) : orve::cs_len(&p.bstl->val);
    int32_t from = p.bstptr - 1; // the next character's index
    int32_t to = from;
    while (to < len && keep(static_cast<unsigned char>(body[to]))) ++to;
    if (to > from) text.add_run(body + from, to - from);
    p.bstptr = to + 1;
    getch(p);
}

bool read_comment(parser_state &p) {
    p.cmtoldlen = p.cmtstr.length;
    bool full = false;
    auto add = [&](int c) {
        if (p.cmtstr.length >= vstring::capacity)
            full = true;
        else
            orve::cs_catchar(&p.cmtstr, static_cast<char>(c));
    };
    if (p.cmtstr.length > 0) add(' ');
    add('(');
    int depth = 1;
    getch(p);
    while (depth > 0) {
        if (p.bsteof) return false;
        int c = p.bstch;
        if (c == '\\') {
            add(c);
            if (getch(p)) return false;
            if (p.bstch != '\n' && p.bstch != '\r') add(p.bstch);
        } else {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (c != '\n' && c != '\r') add(c);
        }
        getch(p);
    }
    if (full || p.cmtstr.length >= vstring::capacity) p.cmtstr.length = p.cmtoldlen;
    return true;
}

void store_text(parser_state &p, token &tkn, const collector &c) {
    copysegstring(&tkn.str, &p.storage_list, &c.text);
    tkn.overlong = c.total > AP_TOKEN_MAX;
}

bool gettoken(parser_state &p, token &tkn) {
    tkn.domlit = 0;
    tkn.overlong = 0;
    tkn.str = segstring{nullptr, 0, 0};
    for (;;) {
        while (!p.bsteof && (p.bstch == ' ' || p.bstch == '\t' || p.bstch == '\n' || p.bstch == '\r'))
            getch(p);
        if (p.bsteof) {
            tkn.kind = t_end;
            return true;
        }
        int c = p.bstch;
        switch (c) {
        case '@': tkn.kind = t_at; getch(p); return true;
        case ':': tkn.kind = t_colon; getch(p); return true;
        case ';': tkn.kind = t_semicolon; getch(p); return true;
        case '<': tkn.kind = t_lt; getch(p); return true;
        case '>': tkn.kind = t_gt; getch(p); return true;
        case ',': tkn.kind = t_comma; getch(p); return true;
        case '.': tkn.kind = t_dot; getch(p); return true;
        case '(':
            if (!read_comment(p)) return false;
            continue;
        case '"': {
            collector text;
            getch(p);
            while (!p.bsteof && p.bstch != '"') {
                if (p.bstch != '\\' && p.bstch != '\n' && p.bstch != '\r') {
                    take_run(p, text, [](unsigned char d) {
                        return d != '"' && d != '\\' && d != '\n' && d != '\r';
                    });
                    continue;
                }
                if (p.bstch == '\\') {
                    // The escaped character is taken literally, but line ends never enter
                    // the text, escaped or not.
                    if (getch(p)) return false;
                    if (p.bstch != '\n' && p.bstch != '\r') text.add(p.bstch);
                } else if (p.bstch != '\n' && p.bstch != '\r') {
                    text.add(p.bstch);
                }
                getch(p);
            }
            if (!p.bsteof) getch(p);
            tkn.kind = t_quoted;
            store_text(p, tkn, text);
            return true;
        }
        case '[': {
            collector text;
            text.add('[');
            getch(p);
            for (;;) {
                if (p.bsteof || p.bstch == '[') return false;
                int d = p.bstch;
                if (d == '\\') {
                    if (getch(p)) return false;
                    // Line ends never enter the text, and neither does a backslash that
                    // quoted one: kept alone it would quote the next character, so the
                    // literal would no longer end where it ended here.
                    if (p.bstch != '\n' && p.bstch != '\r') {
                        text.add(d);
                        text.add(p.bstch);
                    }
                } else if (d != '\n' && d != '\r') {
                    text.add(d);
                }
                getch(p);
                if (d == ']') break;
            }
            tkn.kind = t_atom;
            tkn.domlit = 1;
            store_text(p, tkn, text);
            return true;
        }
        case ')':
        case '\\':
        case ']':
            return false;
        default:
            break;
        }
        if (c <= ' ') return false; // a control character
        collector text;
        while (!p.bsteof && ap_isatomchar(static_cast<unsigned char>(p.bstch)))
            take_run(p, text, [](unsigned char d) { return ap_isatomchar(d); });
        tkn.kind = t_atom;
        store_text(p, tkn, text);
        return true;
    }
}

void dispose_stackframe(stackframe &sf) {
    switch (sf.symbol) {
    case -13: ap_dispose_local(sf.u.stk_local); break;
    case -12: ap_dispose_domain(sf.u.stk_domain); break;
    case -11: ap_dispose_domain(sf.u.stk_route); break;
    case -10: ap_dispose_route_list(sf.u.stk_route_list); break;
    case -9: ap_dispose_route_addr(sf.u.stk_route_addr); break;
    case -8: ap_dispose_addr_spec(sf.u.stk_addr_spec); break;
    case -7: ap_dispose_mailbox_list(sf.u.stk_mailbox_list); break;
    case -5: ap_dispose_group(sf.u.stk_group); break;
    case -4: ap_dispose_mailbox(sf.u.stk_mailbox); break;
    case -3: ap_dispose_address(sf.u.stk_address); break;
    case -2: ap_dispose_address_list(sf.u.stk_address_list); break;
    default: break; // text values and terminals hold nothing
    }
    sf.symbol = 0;
}

void pop(parser_state &p, int32_t n) {
    p.stacktop -= n;
}

void clear(parser_state &p, int32_t n) {
    for (int32_t i = 0; i < n && p.stacktop > 0; ++i) dispose_stackframe(p.stack[--p.stacktop]);
}

// Moves completed list-level addresses off a full stack; false when it cannot.
bool compact(parser_state &p) {
    auto pair_at = [&](int32_t i) {
        return i + 1 < p.stacktop && p.stack[i].symbol == n_address &&
               p.stack[i].state == LIST.address && p.stack[i + 1].symbol == t_comma &&
               p.stack[i + 1].state == LIST.comma;
    };
    if (!pair_at(1) || !pair_at(3)) return false;
    int32_t last = 1;
    for (int32_t i = 3; i < COMPACT_SCAN_LIMIT - 1 && pair_at(i); i += 2) last = i;
    for (int32_t i = 1; i < last; i += 2) {
        ap_address_list *e;
        ap_new_address_list_cache(&e);
        e->next = nullptr;
        e->elem = p.stack[i].u.stk_address;
        e->storage = nullptr;
        if (p.overflow_last)
            p.overflow_last->next = e;
        else
            p.overflow_first = e;
        p.overflow_last = e;
    }
    int32_t keep_from = last; // the last pair moves to frames 1 and 2
    int32_t moved = p.stacktop - keep_from;
    std::memmove(&p.stack[1], &p.stack[keep_from], sizeof(stackframe) * static_cast<size_t>(moved));
    p.stacktop = 1 + moved;
    return true;
}

// Whether a frame of this symbol holds a node (the pointer members of its value).
bool holds_node(int8_t symbol) {
    return symbol >= -13 && symbol <= -2 && symbol != -6;
}

// push for the frame a reduction built: the value is copied member by member as semantics
// wrote it, since a whole-frame copy right after those narrow stores waits for them.
bool push_reduced(parser_state &p, stackframe &sf) {
    if (p.stacktop >= AP_STACK_FRAMES && !compact(p)) {
        dispose_stackframe(sf);
        return false;
    }
    stackframe &d = p.stack[p.stacktop++];
    d.state = sf.state;
    d.symbol = sf.symbol;
    if (holds_node(sf.symbol)) {
        std::memcpy(&d.u, &sf.u, sizeof(void *));
    } else {
        d.u.t.stk_seg.link = sf.u.t.stk_seg.link;
        d.u.t.stk_seg.base = sf.u.t.stk_seg.base;
        d.u.t.stk_seg.length = sf.u.t.stk_seg.length;
        d.u.t.stk_quoted = sf.u.t.stk_quoted;
        d.u.t.stk_domlit = sf.u.t.stk_domlit;
        d.u.t.stk_long = sf.u.t.stk_long;
    }
    return true;
}

template <class T> T *take_node(void (*newer)(T **)) {
    T *n;
    newer(&n);
    return n;
}

bool text_bad(const stackframe &f) {
    return f.u.t.stk_domlit != 0;
}

// Runs the reduction of production `prod` into `sf`; false when it fails (nothing is taken
// from the right-hand frames then).
bool semantics(parser_state &p, int32_t prod, stackframe &sf) {
    stackframe *r = &p.stack[p.stacktop - tb::ap_productionlist[prod - 1].rhslength];
    switch (prod) {
    case 2: case 3: {
        ap_address_list *l = take_node(ap_new_address_list_cache);
        l->next = prod == 3 ? r[2].u.stk_address_list : nullptr;
        l->elem = r[0].u.stk_address;
        l->storage = nullptr;
        sf.u.stk_address_list = l;
        return true;
    }
    case 4: case 5: {
        ap_address *a = take_node(ap_new_address_cache);
        copysegstring(&a->comment, &p.storage_list, &p.cmtstr);
        p.cmtstr.length = 0;
        if (prod == 4) {
            a->kind = ap_mailbox_kind;
            a->u.mbx = r[0].u.stk_mailbox;
        } else {
            a->kind = ap_group_kind;
            a->u.grp = r[0].u.stk_group;
        }
        sf.u.stk_address = a;
        return true;
    }
    case 6: case 7: {
        if (text_bad(r[0])) return false;
        ap_group *g = take_node(ap_new_group_cache);
        g->name = r[0].u.t.stk_seg;
        g->list = prod == 6 ? r[2].u.stk_mailbox_list : nullptr;
        sf.u.stk_group = g;
        return true;
    }
    case 8: case 9: {
        ap_mailbox_list *m = take_node(ap_new_mailbox_list_cache);
        m->next = prod == 9 ? r[2].u.stk_mailbox_list : nullptr;
        m->mbox = r[0].u.stk_mailbox;
        sf.u.stk_mailbox_list = m;
        return true;
    }
    case 10: {
        ap_mailbox *m = take_node(ap_new_mailbox_cache);
        m->kind = ap_simple_kind;
        m->u.addr = r[0].u.stk_addr_spec;
        sf.u.stk_mailbox = m;
        return true;
    }
    case 11: case 12: {
        if (prod == 12 && text_bad(r[0])) return false;
        ap_mailbox *m = take_node(ap_new_mailbox_cache);
        m->kind = ap_full_kind;
        if (prod == 11) {
            m->u.name = segstring{nullptr, 0, 0};
            m->u.fulladdr = r[0].u.stk_route_addr;
        } else {
            m->u.name = r[0].u.t.stk_seg;
            m->u.fulladdr = r[1].u.stk_route_addr;
        }
        sf.u.stk_mailbox = m;
        return true;
    }
    case 13: case 14: {
        ap_route_addr *ra = take_node(ap_new_route_addr_cache);
        ra->routes = prod == 14 ? r[1].u.stk_route_list : nullptr;
        ra->addr = prod == 14 ? r[3].u.stk_addr_spec : r[1].u.stk_addr_spec;
        sf.u.stk_route_addr = ra;
        return true;
    }
    case 15: case 16: {
        ap_route_list *rl = take_node(ap_new_route_list_cache);
        rl->next = prod == 16 ? r[2].u.stk_route_list : nullptr;
        rl->elem = r[0].u.stk_route;
        sf.u.stk_route_list = rl;
        return true;
    }
    case 17:
        sf.u.stk_route = r[1].u.stk_domain;
        return true;
    case 18: {
        ap_addr_spec *as = take_node(ap_new_addr_spec_cache);
        as->local = r[0].u.stk_local;
        as->dmn = r[2].u.stk_domain;
        sf.u.stk_addr_spec = as;
        return true;
    }
    case 19: case 20: {
        const stackframe &w = prod == 19 ? r[0] : r[2];
        if (text_bad(w) || w.u.t.stk_long) return false;
        ap_local *l = take_node(ap_new_local_cache);
        l->next = nullptr;
        l->elem = w.u.t.stk_seg;
        l->quoted = w.u.t.stk_quoted;
        if (prod == 19) {
            sf.u.stk_local = l;
        } else {
            ap_local *tail = r[0].u.stk_local;
            while (tail->next) tail = tail->next;
            tail->next = l;
            sf.u.stk_local = r[0].u.stk_local;
        }
        return true;
    }
    case 21: case 22: {
        ap_domain *d = take_node(ap_new_domain_cache);
        d->next = prod == 22 ? r[2].u.stk_domain : nullptr;
        d->elem = r[0].u.t.stk_seg;
        d->domlit = r[0].u.t.stk_domlit;
        sf.u.stk_domain = d;
        return true;
    }
    case 23:
        if (r[0].u.t.stk_long) return false;
        sf.u.t = r[0].u.t;
        return true;
    case 24:
        if (text_bad(r[0])) return false;
        sf.u.t = r[0].u.t;
        return true;
    case 25: {
        if (text_bad(r[0]) || text_bad(r[1])) return false;
        sf.u.t = r[0].u.t;
        vstring suffix;
        suffix.length = 0;
        orve::cs_catchar(&suffix, ' ');
        segcatstring(&suffix, &r[1].u.t.stk_seg);
        catsegstring(&sf.u.t.stk_seg, &p.storage_list, &suffix);
        sf.u.t.stk_quoted = r[0].u.t.stk_quoted || r[1].u.t.stk_quoted;
        return true;
    }
    case 26:
        if (text_bad(r[0])) return false;
        sf.u.t = r[0].u.t;
        sf.u.t.stk_quoted = 0;
        return true;
    case 27:
        sf.u.t = r[0].u.t;
        sf.u.t.stk_quoted = 1;
        return true;
    default:
        return false;
    }
}

// The productions whose value is their one right-hand text value (semantics() cases 23, 24,
// 26 and 27).
constexpr bool passes_text_on(int32_t prod) {
    constexpr uint32_t passing = 1u << 23 | 1u << 24 | 1u << 26 | 1u << 27;
    return prod >= 0 && prod < 32 && (passing >> prod & 1u) != 0;
}
static_assert(passes_text_on(23) && passes_text_on(24) && passes_text_on(26) &&
              passes_text_on(27) && !passes_text_on(25) && !passes_text_on(22) &&
              !passes_text_on(28) && !passes_text_on(-1) && !passes_text_on(55));
static_assert(tb::ap_productionlist[22].rhslength == 1 && tb::ap_productionlist[23].rhslength == 1 &&
                  tb::ap_productionlist[25].rhslength == 1 && tb::ap_productionlist[26].rhslength == 1,
              "text productions passed on in place have one right-hand symbol");

ap_address_list *run(parser_state &p) {
    token tkn{};
    getch(p);
    stackframe start{};
    start.state = 1;
    start.symbol = 0;
    p.stack[0] = start;
    p.stacktop = 1;
    // The state of the top frame, kept apart so that the next lookup need not wait for the
    // frame just written to be read back.
    int32_t top_state = 1;
    bool need_token = true;
    for (;;) {
        if (need_token) {
            if (!gettoken(p, tkn)) break;
            need_token = false;
        }
        int32_t a = fast_action(top_state, tkn.kind);
        if (a == tb::error_value) break;
        if (a > 0) {
            // A shift writes its frame in place: a frame built aside from single fields and
            // then copied whole makes the copy wait for those stores.
            if (p.stacktop >= AP_STACK_FRAMES && !compact(p)) break;
            stackframe &sf = p.stack[p.stacktop++];
            sf.state = a;
            top_state = a;
            sf.symbol = tkn.kind;
            if (tkn.kind == t_atom || tkn.kind == t_quoted) {
                sf.u.t.stk_seg.link = tkn.str.link;
                sf.u.t.stk_seg.base = tkn.str.base;
                sf.u.t.stk_seg.length = tkn.str.length;
                sf.u.t.stk_domlit = tkn.domlit;
                sf.u.t.stk_long = tkn.overlong;
                sf.u.t.stk_quoted = 0;
            } else {
                sf.u = {};
            }
            need_token = true;
            continue;
        }
        int32_t prod = -a;
        if (prod == 1) {
            ap_address_list *result = p.stack[p.stacktop - 1].u.stk_address_list;
            pop(p, p.stacktop);
            if (p.overflow_first) {
                p.overflow_last->next = result;
                result = p.overflow_first;
            }
            result->storage = p.storage_list;
            return result;
        }
        if (passes_text_on(prod)) {
            // A word or phrase passed on unchanged but for its quoted mark: the frame is
            // rewritten where it stands, with the checks and results of semantics().
            stackframe &f = p.stack[p.stacktop - 1];
            if (prod == 23 ? f.u.t.stk_long != 0 : prod != 27 && text_bad(f)) break;
            if (prod == 26) f.u.t.stk_quoted = 0;
            if (prod == 27) f.u.t.stk_quoted = 1;
            int8_t lhs = static_cast<int8_t>(tb::ap_productionlist[prod - 1].lhssymbol);
            int32_t next = fast_goto(p.stack[p.stacktop - 2].state, lhs);
            if (next == tb::error_value) break;
            f.symbol = lhs;
            f.state = next;
            top_state = next;
            continue;
        }
        stackframe sf{};
        sf.symbol = static_cast<int8_t>(tb::ap_productionlist[prod - 1].lhssymbol);
        if (!semantics(p, prod, sf)) break;
        pop(p, tb::ap_productionlist[prod - 1].rhslength);
        sf.state = fast_goto(p.stack[p.stacktop - 1].state, sf.symbol);
        if (sf.state == tb::error_value) {
            dispose_stackframe(sf);
            break;
        }
        top_state = sf.state;
        if (!push_reduced(p, sf)) break;
    }
    // What was read decided the failure: the primary text up to the current character.
    p.reach = p.inprimary && !p.bsteof ? p.bstptr - 1 : -1;
    clear(p, p.stacktop);
    ap_dispose_address_list(p.overflow_first);
    dispose_vstringl_list(&p.storage_list);
    return nullptr;
}

} // namespace

ap_address_list *ap_parse(const bigvstring *bst_, const bigvstringl *bstl_) {
    return orve::ap_parse_reach(bst_, bstl_, nullptr);
}

ap_address_list *orve::ap_parse_reach(const bigvstring *bst_, const bigvstringl *bstl_,
                                      int32_t *reach) {
    if (ap_debug >= AP_TRACE_PARSE) {
        debug_write_line("ap_parse: Parsing address.\n");
        if (ap_debug >= AP_TRACE_TEXT)
            debug_write_line("  Address: \"%.*s\" 0x%08lx\n", orve::cs_len(bst_), bst_->body,
                             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bstl_)));
    }
    if (!orve::ap_init_done()) ap_init();
    parser_state p;
    p.bst = bst_;
    p.bstl = bstl_;
    p.inprimary = true;
    p.bstptr = 1;
    p.bstch = 0;
    p.bsteof = false;
    p.stacktop = 0;
    p.cmtstr.length = 0;
    p.cmtoldlen = 0;
    p.overflow_first = nullptr;
    p.overflow_last = nullptr;
    p.storage_list = nullptr;
    p.reach = -1;
    ap_address_list *result = run(p);
    if (reach) *reach = result ? -1 : p.reach;
    if (ap_debug >= AP_TRACE_PARSE) debug_write_line("ap_parse: Returning.\n");
    return result;
}
