/* x400_entry.cpp - X.400 directory entries: an address parsed into an entry (mode, domain,
 * route, O/R attribute list) and an entry rendered back into an address, with the key tables
 * of the four entry modes.
 *
 * Holds: X400_clear_entry, X400_to_entry, X400_from_entry, FAX_key_names, MR_key_names,
 * prt_key_names, X40084_key_names.
 *
 * Each table is sorted by name and used with rows 1..n; a node's key (keycode % 1000) picks its
 * row. Parsing gives the names of the table their rows (the mail-router and X.400 tables give
 * the others key 4, the fax table none); the printer and plain modes give no keys.
 * Rendering puts each keyed node's table name back and writes "/NAME=value/..." in list
 * order, quoted as a local part where needed, between the route and the domain; a text longer
 * than the address's room is cut (the item-list submission refuses renderings over 256).
 */
#include "api/x400_entry.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "syntax/address.h"
#include "x400/addrinfo.h"
#include "x400/ortext.h"

#include <orve/qova.h>

extern const ORkeyname FAX_key_names[13] = {
    {5, {'A', 'F', 'T', 'E', 'R'}, enc_as, 12},
    {2, {'A', 'T'}, enc_as, 1},
    {4, {'A', 'U', 'T', 'H'}, enc_as, 10},
    {5, {'C', 'O', 'V', 'E', 'R'}, enc_as, 11},
    {2, {'F', 'N'}, enc_as, 5},
    {3, {'F', 'S', 'I'}, enc_as, 8},
    {1, {'O'}, enc_as, 2},
    {2, {'O', 'U'}, enc_as, 3},
    {5, {'S', 'E', 'T', 'U', 'P'}, enc_as, 11},
    {3, {'S', 'F', 'N'}, enc_as, 7},
    {3, {'S', 'T', 'N'}, enc_as, 6},
    {2, {'T', 'N'}, enc_as, 4},
    {3, {'T', 'T', 'I'}, enc_as, 9},
};

extern const ORkeyname MR_key_names[33] = {
    {1, {'A'}, enc_as, 4},
    {4, {'A', 'D', 'M', 'D'}, enc_as, 4},
    {1, {'C'}, enc_as, 3},
    {3, {'D', 'D', '.'}, enc_as, 16},
    {3, {'F', 'F', 'N'}, enc_as, 21},
    {1, {'G'}, enc_as, 10},
    {2, {'G', 'Q'}, enc_as, 12},
    {1, {'I'}, enc_as, 11},
    {4, {'I', 'D', 'D', '.'}, enc_as, 17},
    {1, {'L'}, enc_as, 18},
    {4, {'N', '-', 'I', 'D'}, enc_as, 13},
    {1, {'O'}, enc_as, 6},
    {2, {'O', 'U'}, enc_as, 7},
    {3, {'O', 'U', '1'}, enc_as, 7},
    {3, {'O', 'U', '2'}, enc_as, 7},
    {3, {'O', 'U', '3'}, enc_as, 7},
    {3, {'O', 'U', '4'}, enc_as, 7},
    {1, {'P'}, enc_as, 5},
    {2, {'P', 'N'}, enc_as, 8},
    {4, {'P', 'R', '-', 'L'}, enc_as, 19},
    {4, {'P', 'R', '-', 'U'}, enc_as, 19},
    {4, {'P', 'R', 'M', 'D'}, enc_as, 5},
    {1, {'Q'}, enc_as, 12},
    {1, {'R'}, enc_as, 1},
    {1, {'S'}, enc_as, 9},
    {4, {'S', 'N', '-', 'L'}, enc_as, 19},
    {4, {'S', 'N', '-', 'U'}, enc_as, 19},
    {4, {'T', '-', 'I', 'D'}, enc_as, 14},
    {2, {'T', 'N'}, enc_as, 20},
    {1, {'U'}, enc_as, 2},
    {5, {'U', 'A', '-', 'I', 'D'}, enc_as, 13},
    {5, {'X', '.', '1', '2', '1'}, enc_as, 15},
    {4, {'X', '1', '2', '1'}, enc_as, 15},
};

extern const ORkeyname prt_key_names[16] = {
    {2, {'A', 'T'}, enc_as, 1},
    {2, {'M', 'S'}, enc_as, 3},
    {4, {'N', 'O', 'T', 'E'}, enc_as, 1},
    {1, {'O'}, enc_as, 5},
    {2, {'O', 'U'}, enc_as, 6},
    {2, {'P', '1'}, enc_as, 9},
    {2, {'P', '2'}, enc_as, 9},
    {2, {'P', '3'}, enc_as, 9},
    {2, {'P', '4'}, enc_as, 9},
    {2, {'P', '5'}, enc_as, 9},
    {2, {'P', '6'}, enc_as, 9},
    {2, {'P', '7'}, enc_as, 9},
    {2, {'P', '8'}, enc_as, 9},
    {5, {'S', 'E', 'T', 'U', 'P'}, enc_as, 8},
    {2, {'T', 'N'}, enc_as, 4},
    {8, {'U', 'S', 'E', 'R', 'N', 'A', 'M', 'E'}, enc_as, 7},
};

extern const ORkeyname X40084_key_names[25] = {
    {1, {'A'}, enc_ps, 2},
    {4, {'A', 'D', 'M', 'D'}, enc_ps, 2},
    {1, {'C'}, enc_ps, 1},
    {3, {'D', 'D', '.'}, enc_ps, 6},
    {3, {'F', 'F', 'N'}, enc_tp, 13},
    {1, {'G'}, enc_ps, 10},
    {2, {'G', 'Q'}, enc_ps, 12},
    {1, {'I'}, enc_ps, 11},
    {4, {'N', '-', 'I', 'D'}, enc_ns, 7},
    {1, {'O'}, enc_ps, 4},
    {2, {'O', 'U'}, enc_ps, 5},
    {3, {'O', 'U', '1'}, enc_ps, 5},
    {3, {'O', 'U', '2'}, enc_ps, 5},
    {3, {'O', 'U', '3'}, enc_ps, 5},
    {3, {'O', 'U', '4'}, enc_ps, 5},
    {1, {'P'}, enc_ps, 3},
    {2, {'P', 'N'}, enc_ps, 8},
    {4, {'P', 'R', 'M', 'D'}, enc_ps, 3},
    {1, {'Q'}, enc_ps, 12},
    {1, {'S'}, enc_ps, 9},
    {4, {'T', '-', 'I', 'D'}, enc_ps, 7},
    {2, {'T', 'N'}, enc_ps, 14},
    {5, {'U', 'A', '-', 'I', 'D'}, enc_ns, 7},
    {5, {'X', '.', '1', '2', '1'}, enc_ns, 3},
    {4, {'X', '1', '2', '1'}, enc_ns, 3},
};

namespace {

struct mode_table {
    const ORkeyname *table;
    int32_t rows;
    int32_t unknown_stem; // key of names not in the table; 0: none
};

// The key table of a mode, or none (plain and unknown modes).
bool table_of(modes mode, mode_table *t) {
    switch (mode) {
    case fax_mode: *t = {FAX_key_names, 13, 0}; return true;
    case mr_mode: *t = {MR_key_names, 33, 4}; return true;
    case prt_mode: *t = {prt_key_names, 16, 0}; return true;
    case x400_mode: *t = {X40084_key_names, 25, 4}; return true;
    default: return false;
    }
}


int32_t to_entry(const vstring *address, X400_entry_record *entry, modes mode) {
    X400_clear_entry(entry, mode);
    bigvstring text;
    text.length = 0;
    catbigvstring(&text, address);
    ap_address_list *list = x400_ap_parse(&text);
    if (list == nullptr) return 6;
    int32_t result = 1;
    const ap_mailbox *m = list->next == nullptr ? ap_addr_list_ref_to_mbox_first(list) : nullptr;
    vstring local;
    if (!x400_mailbox_local_part(m, &local)) {
        result = 4;
    } else {
        if (!x400_mbx_to_avpl(&local, &entry->avpl, false, 0, 0)) {
            x400_disp_avpl(&entry->avpl);
            result = 2;
        } else {
            ap_mailbox_ref_to_vstring(&entry->domain, m, false, ap_part(ap_domain_part));
            ap_mailbox_ref_to_vstring(&entry->route, m, false, ap_part(ap_route_part));
            mode_table t;
            if (mode != prt_mode && table_of(mode, &t))
                x400_avpl_key_decode(entry->avpl, 1, t.rows, t.table, t.unknown_stem);
        }
    }
    ap_dispose_address_list(list);
    return result;
}

void from_entry(X400_entry_record *entry, bigvstring *address) {
    address->length = 0;
    if (entry->route.length > 0) catbigvstring(address, &entry->route);
    mode_table t;
    if (entry->avpl != nullptr && table_of(entry->entry_mode, &t)) {
        x400_avpl_key_encode(entry->avpl, 1, t.rows, t.table);
        vstring text, quoted;
        text.length = quoted.length = 0;
        x400_avpl_to_mbx(entry->avpl, &text, false, true, 1, t.rows, t.table);
        if (text.length > 0) {
            ap_make_quotedstring(&quoted, &text, AP_QUOTE_DOT_ATOM);
            catbigvstring(address, &quoted);
        }
    }
    if (entry->domain.length > 0) catbigvstring(address, &entry->domain);
}

} // namespace

bool x400_mailbox_local_part(const ap_mailbox *m, vstring *local) {
    local->length = 0;
    const ap_addr_spec *spec = m == nullptr                 ? nullptr
                               : m->kind == ap_simple_kind  ? m->u.addr
                               : m->u.fulladdr != nullptr   ? m->u.fulladdr->addr
                                                            : nullptr;
    if (spec == nullptr) return false;
    ap_quoting_type q = quotes_absent;
    ap_make_mailbox(local, &q, ap_entire_local, spec->local);
    return true;
}

extern "C" {

void X400_clear_entry(X400_entry_record *entry, modes mode) {
    orve::guarded_void([&] {
        entry->domain.length = 0;
        entry->route.length = 0;
        x400_disp_avpl(&entry->avpl);
        entry->entry_mode = mode;
    });
}

int32_t X400_to_entry(const vstring *address, X400_entry_record *entry, modes mode) {
    return orve::guarded<int32_t>(6, [&] { return to_entry(address, entry, mode); });
}

void X400_from_entry(X400_entry_record *entry, bigvstring *address) {
    orve::guarded_void([&] { from_entry(entry, address); });
}

} // extern "C"
