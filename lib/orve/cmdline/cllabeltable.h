/* cllabeltable.h - the label table of a parse walked directly: shared by the label store
 * (cllabels.cpp) and the parser's inline entry of plain labels (clparser.h). Internal.
 *
 * The label table is the case-sensitive closed symbol table that the loader makes with
 * sy_initialize. A parse records some twenty labels and looks them up as often, so its chains
 * are walked here directly, with the placement and the links sy_find uses (the table stays
 * one that sy_find and sy_get read): one hash and a short chain per label, not the general
 * lookup's case modes, ranges and key copy. A table in another form goes through sy_find
 * (cllabels.cpp).
 */
#ifndef ORVE_CMDLINE_CLLABELTABLE_H
#define ORVE_CMDLINE_CLLABELTABLE_H

#include "cmdline/cldefs.h"
#include "core/symtab.h"
#include "core/vstring.h"

#include <cstdint>

namespace cl_labels {

inline bool direct_labels(const cl_master_record *m) {
    const sy_tableheader &h = m->label_name_def[m->label_size - 1].u.header;
    return h.placement == SY_PLACEMENT_SPREAD && h.casesensitive == sy_casesensitive;
}

[[gnu::always_inline]] inline sy_tableindex label_chain(const char *key, int32_t n, int32_t size) {
    const uint64_t top = orve::sy_spread_text(key, n) >> 32;
    return static_cast<sy_tableindex>((top * static_cast<uint32_t>(size)) >> 32) + 1;
}

// What the names entered since the table was last emptied changed, so that emptying it again
// touches only that: the chains whose heads they were linked into, and whether one starts with
// a digit (only then can a positional "n/" key be found). `table` and `size` name the array
// this describes; for any other (a new load), or after a name entered through sy_find, nothing
// is known, and the table is emptied whole and every key looked up. Every entry made adds to
// it, whatever the table; only emptying the table (cllabels.cpp) makes it describe one.
struct label_changes {
    const sy_tableentry *table = nullptr;
    int32_t size = 0;
    int32_t heads = 0;
    sy_tableindex *head[CL_LABEL_MAX]; // the `indx` words set
    bool digit_names = true;

    bool known(const cl_master_record *m) const {
        return table != nullptr && table == m->label_name_def && size == m->label_size;
    }
};
extern label_changes changes;

// The entry of chain `bucket` that holds key[0..n), or 0. Links outside 1 .. none - 1 end the
// walk, and so does the step count, as in sy_find.
[[gnu::always_inline]] inline sy_tableindex chain_entry(const sy_tableentry *t, sy_tableindex none,
                                                        sy_tableindex bucket, const char *key,
                                                        int32_t n) {
    sy_tableindex cur = t[bucket - 1].indx;
    for (sy_tableindex steps = 0; cur - 1 < none - 1 && steps < none; ++steps) {
        const sy_vstring &name = t[cur - 1].u.name;
        if (name.length == n && orve::same_bytes(name.body, key, static_cast<size_t>(n)))
            return cur;
        cur = t[cur - 1].next;
    }
    return 0;
}

// The label table's size when it can be walked directly, else 0 (no table, or another form).
[[gnu::always_inline]] inline sy_tableindex direct_size(const cl_master_record *m) {
    if (m->label_name_def == nullptr || m->label_size < 1 || !direct_labels(m)) return 0;
    return static_cast<sy_tableindex>(m->label_size);
}

// Links an entry for key[0..n) at the head of chain `bucket`, from the head of the free list as
// sy_find does: its slot, or 0 when the table is full.
[[gnu::always_inline]] inline sy_tableindex
link_entry(sy_tableentry *t, sy_tableindex none, sy_tableindex bucket, const char *key, int32_t n) {
    sy_tableentry &header = t[none - 1];
    const sy_tableindex slot = header.next;
    if (slot - 1 >= none - 1) return 0;
    sy_tableentry &e = t[slot - 1];
    header.next = e.next;
    e.next = t[bucket - 1].indx;
    t[bucket - 1].indx = slot;
    e.u.name.length = n;
    orve::copy_bytes(e.u.name.body, key, static_cast<size_t>(n));
    if (changes.heads < CL_LABEL_MAX)
        changes.head[changes.heads++] = &t[bucket - 1].indx;
    else
        changes.table = nullptr;
    if (n > 0 && key[0] >= '0' && key[0] <= '9') changes.digit_names = true;
    return slot;
}

// Sets the record of the label in `slot` and appends its value to the value copy, which has
// room for it.
[[gnu::always_inline]] inline void set_label(cl_master_record *m, sy_tableindex slot,
                                             const char *value, int32_t value_length,
                                             rp_replyval lstatus, cl_label_vtype lvtype,
                                             int32_t prefix, uint32_t lflags) {
    cl_label_info &info = m->label_info_def[slot];
    info.cl_vtype = lvtype;
    info.cl_status = lstatus;
    info.cl_offset = m->line_copy.length;
    info.cl_length = value_length;
    info.cl_prefix = prefix;
    info.cl_flags = lflags;
    if (value_length > 0) {
        orve::copy_bytes(m->line_copy.body + m->line_copy.length, value,
                         static_cast<size_t>(value_length));
        m->line_copy.length += value_length;
    }
}

// Enters key[0..n) in a table that can be walked directly (`none` entries) and sets its record
// and value: the slot, or 0 with nothing changed when the table has no room.
[[gnu::always_inline]] inline sy_tableindex enter_label(cl_master_record *m, sy_tableindex none,
                                                        const char *key, int32_t n,
                                                        const char *value, int32_t value_length,
                                                        rp_replyval lstatus, cl_label_vtype lvtype,
                                                        int32_t prefix, uint32_t lflags) {
    sy_tableentry *const t = m->label_name_def;
    const sy_tableindex bucket = label_chain(key, n, static_cast<int32_t>(none));
    sy_tableindex slot = chain_entry(t, none, bucket, key, n);
    if (slot == 0) slot = link_entry(t, none, bucket, key, n);
    if (slot == 0) return 0;
    set_label(m, slot, value, value_length, lstatus, lvtype, prefix, lflags);
    return slot;
}

} // namespace cl_labels

#endif
