#!/usr/bin/env python3
"""Builds the LALR(1) tables of the address-list parser and writes them as a C++ header.

    address_tables.py OUT.h          write the tables
    address_tables.py --check FILE   regenerate and compare with FILE; also checks that the
                                     automaton has the expected number of states, that it has
                                     no conflicts and that every run fits its array

The grammar below is the one the parser's reductions are written for (address_parse.cpp):
production numbers, symbol codes and the layout of the four arrays are part of that contract.
Terminals are 0..9, nonterminals -1..-15. States are numbered from 1 in the order they are
discovered from the start state, trying symbols in ascending code order.
"""
import sys

TERMINALS = {
    0: "end of input", 1: "','", 2: "':'", 3: "';'", 4: "'<'", 5: "'>'", 6: "'@'", 7: "'.'",
    8: "atom or domain literal", 9: "quoted string",
}
NONTERMINALS = {
    -1: "start", -2: "address_list", -3: "address", -4: "mailbox", -5: "group", -6: "phrase",
    -7: "mailbox_list", -8: "addr_spec", -9: "route_addr", -10: "route_list", -11: "route",
    -12: "domain", -13: "local", -14: "word", -15: "subdomain",
}
START, ADDRESS_LIST, ADDRESS, MAILBOX, GROUP, PHRASE, MAILBOX_LIST, ADDR_SPEC, ROUTE_ADDR, \
    ROUTE_LIST, ROUTE, DOMAIN, LOCAL, WORD, SUBDOMAIN = range(-1, -16, -1)
EOI, COMMA, COLON, SEMI, LT, GT, AT, DOT, ATOM, QSTRING = range(10)

# (left side, right side), numbered from 1.
PRODUCTIONS = [
    (START, [ADDRESS_LIST]),                          # 1
    (ADDRESS_LIST, [ADDRESS]),                        # 2
    (ADDRESS_LIST, [ADDRESS, COMMA, ADDRESS_LIST]),   # 3
    (ADDRESS, [MAILBOX]),                             # 4
    (ADDRESS, [GROUP]),                               # 5
    (GROUP, [PHRASE, COLON, MAILBOX_LIST, SEMI]),     # 6
    (GROUP, [PHRASE, COLON, SEMI]),                   # 7
    (MAILBOX_LIST, [MAILBOX]),                        # 8
    (MAILBOX_LIST, [MAILBOX, COMMA, MAILBOX_LIST]),   # 9
    (MAILBOX, [ADDR_SPEC]),                           # 10
    (MAILBOX, [ROUTE_ADDR]),                          # 11
    (MAILBOX, [PHRASE, ROUTE_ADDR]),                  # 12
    (ROUTE_ADDR, [LT, ADDR_SPEC, GT]),                # 13
    (ROUTE_ADDR, [LT, ROUTE_LIST, COLON, ADDR_SPEC, GT]),  # 14
    (ROUTE_LIST, [ROUTE]),                            # 15
    (ROUTE_LIST, [ROUTE, COMMA, ROUTE_LIST]),         # 16
    (ROUTE, [AT, DOMAIN]),                            # 17
    (ADDR_SPEC, [LOCAL, AT, DOMAIN]),                 # 18
    (LOCAL, [WORD]),                                  # 19
    (LOCAL, [LOCAL, DOT, WORD]),                      # 20
    (DOMAIN, [SUBDOMAIN]),                            # 21
    (DOMAIN, [SUBDOMAIN, DOT, DOMAIN]),               # 22
    (SUBDOMAIN, [ATOM]),                              # 23
    (PHRASE, [WORD]),                                 # 24
    (PHRASE, [PHRASE, WORD]),                         # 25
    (WORD, [ATOM]),                                   # 26
    (WORD, [QSTRING]),                                # 27
]

PRODUCTION_SLOTS = 30
STATE_SLOTS = 100
TABLE_SLOTS = 300
EXPECTED_STATES = 45
ERROR_VALUE = -99999


def is_terminal(s):
    return s >= 0


def first_sets():
    first = {n: set() for n in NONTERMINALS}
    nullable = set()
    changed = True
    while changed:
        changed = False
        for lhs, rhs in PRODUCTIONS:
            before = (len(first[lhs]), lhs in nullable)
            all_null = True
            for s in rhs:
                if is_terminal(s):
                    first[lhs].add(s)
                    all_null = False
                    break
                first[lhs] |= first[s]
                if s not in nullable:
                    all_null = False
                    break
            if all_null:
                nullable.add(lhs)
            if (len(first[lhs]), lhs in nullable) != before:
                changed = True
    return first, nullable


FIRST, NULLABLE = first_sets()


def first_of(seq, la):
    out = set()
    for s in seq:
        if is_terminal(s):
            out.add(s)
            return out
        out |= FIRST[s]
        if s not in NULLABLE:
            return out
    out.add(la)
    return out


def closure(items):
    """items: set of (production index 0-based, dot, lookahead)."""
    result = set(items)
    work = list(items)
    while work:
        p, dot, la = work.pop()
        rhs = PRODUCTIONS[p][1]
        if dot < len(rhs) and not is_terminal(rhs[dot]):
            for b in first_of(rhs[dot + 1:], la):
                for q, (lhs, _) in enumerate(PRODUCTIONS):
                    if lhs == rhs[dot] and (q, 0, b) not in result:
                        result.add((q, 0, b))
                        work.append((q, 0, b))
    return frozenset(result)


def goto(items, sym):
    moved = {(p, dot + 1, la) for p, dot, la in items
             if dot < len(PRODUCTIONS[p][1]) and PRODUCTIONS[p][1][dot] == sym}
    return closure(moved) if moved else None


def core(items):
    return frozenset((p, dot) for p, dot, _ in items)


SYMBOL_ORDER = sorted(list(TERMINALS) + list(NONTERMINALS))


def build():
    """Canonical LR(1) collection merged by core (LALR(1)); states in discovery order."""
    start = closure({(0, 0, EOI)})
    cores = [core(start)]
    states = [set(start)]
    transitions = {}
    work = [0]
    while work:
        i = work.pop(0)
        merged = frozenset(states[i])
        for sym in SYMBOL_ORDER:
            nxt = goto(merged, sym)
            if nxt is None:
                continue
            c = core(nxt)
            if c in cores:
                j = cores.index(c)
                if not nxt <= states[j]:
                    states[j] |= nxt
                    if j not in work:
                        work.append(j)
            else:
                j = len(states)
                cores.append(c)
                states.append(set(nxt))
                work.append(j)
            transitions[(i, sym)] = j
    # Lookahead growth of a merged state can give new lookaheads to its successors; the loop
    # above re-queues a state whenever its item set grows, so the sets are complete here.
    return states, transitions


def tables():
    states, transitions = build()
    conflicts = []
    actions, gotos = [], []
    for i, items in enumerate(states):
        act = {}
        for (src, sym), dst in transitions.items():
            if src == i and is_terminal(sym):
                act[sym] = dst + 1
        for p, dot, la in items:
            if dot == len(PRODUCTIONS[p][1]):
                value = -(p + 1)
                if la in act and act[la] != value:
                    conflicts.append((i + 1, la, act[la], value))
                act[la] = value
        gos = {sym: dst + 1 for (src, sym), dst in transitions.items()
               if src == i and not is_terminal(sym)}
        actions.append(sorted(act.items()))
        gotos.append(sorted(gos.items()))
    return states, actions, gotos, conflicts


def render():
    states, actions, gotos, conflicts = tables()
    problems = []
    if len(states) != EXPECTED_STATES:
        problems.append("%d states, %d expected" % (len(states), EXPECTED_STATES))
    for c in conflicts:
        problems.append("conflict in state %d on %d: %d against %d" % c)
    entries = []
    action_runs, goto_runs = [], []
    for act, gos in zip(actions, gotos):
        action_runs.append((len(entries) + 1 if act else 0, len(act)))
        entries.extend(act)
        goto_runs.append((len(entries) + 1 if gos else 0, len(gos)))
        entries.extend(gos)
    if len(entries) > TABLE_SLOTS:
        problems.append("%d table entries, room for %d" % (len(entries), TABLE_SLOTS))
    if len(states) > STATE_SLOTS:
        problems.append("%d states, room for %d" % (len(states), STATE_SLOTS))
    if len(PRODUCTIONS) > PRODUCTION_SLOTS:
        problems.append("%d productions, room for %d" % (len(PRODUCTIONS), PRODUCTION_SLOTS))
    if any(v < -32768 or v > 32767 for _, v in entries):
        problems.append("an entry does not fit 16 bits")

    def rows(pairs, per_line=6):
        cells = ["{%d, %d}" % p for p in pairs]
        return "\n".join("    " + ", ".join(cells[k:k + per_line]) + ","
                         for k in range(0, len(cells), per_line))

    prods = [(len(rhs), lhs) for lhs, rhs in PRODUCTIONS]
    prods += [(0, 0)] * (PRODUCTION_SLOTS - len(prods))
    action_runs += [(0, 0)] * (STATE_SLOTS - len(action_runs))
    goto_runs += [(0, 0)] * (STATE_SLOTS - len(goto_runs))
    used = len(entries)
    entries += [(0, 0)] * (TABLE_SLOTS - len(entries))
    out = []
    out.append("/* address_tables.h - LALR(1) tables of the address-list parser.")
    out.append(" *")
    out.append(" * GENERATED by lib/orve/syntax/gen/address_tables.py from the address-list grammar;")
    out.append(" * do not edit (the test syntax_address_tables regenerates and compares).")
    out.append(" *")
    out.append(" * %d states, %d productions, %d of %d table entries used." %
               (len(states), len(PRODUCTIONS), used, TABLE_SLOTS))
    out.append(" * All arrays are 1-based in the parser's terms: entry n is element n - 1.")
    out.append(" * ap_productionlist: {rhslength, lhssymbol} per production.")
    out.append(" * ap_actionlist, ap_gotolist: {startposition, size} per state, naming a run of")
    out.append(" * ap_parsetable: {symbol, svalue}; runs sorted by ascending symbol. Action runs:")
    out.append(" * svalue > 0 shift to that state, < 0 reduce by production -svalue (1 accepts).")
    out.append(" * Goto runs: svalue is the next state.")
    out.append(" */")
    out.append("#ifndef ORVE_SYNTAX_ADDRESS_TABLES_H")
    out.append("#define ORVE_SYNTAX_ADDRESS_TABLES_H")
    out.append("")
    out.append("#include <array>")
    out.append("#include <cstdint>")
    out.append("")
    out.append("namespace orve::ap_tables {")
    out.append("")
    out.append("struct production_entry {")
    out.append("    int16_t rhslength;")
    out.append("    int16_t lhssymbol;")
    out.append("};")
    out.append("struct run_entry {")
    out.append("    int16_t startposition;")
    out.append("    int16_t size;")
    out.append("};")
    out.append("struct table_entry {")
    out.append("    int16_t symbol;")
    out.append("    int16_t svalue;")
    out.append("};")
    out.append("static_assert(sizeof(production_entry) == 4 && sizeof(run_entry) == 4 &&")
    out.append("              sizeof(table_entry) == 4, \"16-bit table entries\");")
    out.append("")
    out.append("constexpr int32_t state_count = %d;" % len(states))
    out.append("constexpr int32_t production_count = %d;" % len(PRODUCTIONS))
    out.append("constexpr int32_t table_used = %d;" % used)
    out.append("constexpr int32_t error_value = %d;" % ERROR_VALUE)
    out.append("")
    out.append("inline constexpr std::array<production_entry, %d> ap_productionlist{{" % PRODUCTION_SLOTS)
    out.append(rows(prods))
    out.append("}};")
    out.append("")
    out.append("inline constexpr std::array<run_entry, %d> ap_actionlist{{" % STATE_SLOTS)
    out.append(rows(action_runs))
    out.append("}};")
    out.append("")
    out.append("inline constexpr std::array<run_entry, %d> ap_gotolist{{" % STATE_SLOTS)
    out.append(rows(goto_runs))
    out.append("}};")
    out.append("")
    out.append("inline constexpr std::array<table_entry, %d> ap_parsetable{{" % TABLE_SLOTS)
    out.append(rows(entries))
    out.append("}};")
    out.append("")
    out.append("} // namespace orve::ap_tables")
    out.append("")
    out.append("#endif")
    return "\n".join(out) + "\n", problems


def main(argv):
    text, problems = render()
    for p in problems:
        print("address_tables: " + p, file=sys.stderr)
    if problems:
        return 1
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2]) as f:
            if f.read() != text:
                print("address_tables: %s differs from the generated tables" % argv[2],
                      file=sys.stderr)
                return 1
        return 0
    if len(argv) == 2:
        with open(argv[1], "w") as f:
            f.write(text)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
