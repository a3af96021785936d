/* oid.cpp - the OID name table and the OID text codec (see oid.h).
 *
 * Trees: top-down red-black insertion with a head node (key 0, below every stored key; the
 * tree hangs from its right link) and the shared sentinel node 0. Keys are arc + 1, so an arc
 * of 2^96 - 1 has no key and is never named. Insertion takes nodes from oid_table in order and
 * answers 0 when the table is full.
 *
 * Reader errors: 201 with "Improper nesting", "Invalid digit value", "Insufficient space in OID
 * table" or "Multiple labels given for the same OID digit", then " -- line #N of OID table
 * file"; a full string pool gives the pool's text alone.
 */
#include "charset/oid.h"
#include "charset/readers.h"

#include "core/vstring.h"

#include <cstdlib>
#include <cstring>

using namespace orve::charset;

// Digits run from the least significant, so this is (2^32 - 1) * 2^64. x400_compare_oid treats it
// as a wildcard.
const oid_value x400_any_oid_value = {0, 0, 0xFFFFFFFFu};

namespace {

constexpr char OID_KIND[] = "OID table";
constexpr orve::byte_set ARC_END = orve::byte_set_of(" \t");
constexpr orve::byte_set BLANK = orve::byte_set_of(" ");

// Null when there is no master record; lookups then find nothing and x400_encode_oid writes bare
// numbers.
ch_oid_node *nodes() { return ch_master_table ? ch_master_table->oid_table : nullptr; }

int cmp(const oid_value a, const oid_value b) { return multi_cmp(a, b, OID_DIGITS); }

// Lifts the grandchild of y on the search path of v above its parent, relinks it under y and
// returns it. The key v alone picks the sides, so y must have both a child and a grandchild on
// that path.
uint32_t rotate(const oid_value v, uint32_t y) {
    ch_oid_node *t = nodes();
    const uint32_t c = cmp(v, t[y].val) < 0 ? t[y].l : t[y].r;
    uint32_t gc;
    if (cmp(v, t[c].val) < 0) {
        gc = t[c].l;
        t[c].l = t[gc].r;
        t[gc].r = c;
    } else {
        gc = t[c].r;
        t[c].r = t[gc].l;
        t[gc].l = c;
    }
    if (cmp(v, t[y].val) < 0) t[y].l = gc;
    else t[y].r = gc;
    return gc;
}

// Makes x red and its children black, which moves the red link up one level. If the parent p is
// red too, two reds would be adjacent, and one or two rotations put the middle node on top. The
// returned node is where the descent must go on.
uint32_t split(const oid_value v, uint32_t x, uint32_t p, uint32_t g, uint32_t gg, uint32_t head) {
    ch_oid_node *t = nodes();
    t[x].red = 1;
    t[t[x].l].red = 0;
    t[t[x].r].red = 0;
    if (t[p].red) {
        t[g].red = 1;
        // When the path bends between g and p, a first rotation straightens it, so the one at gg
        // can finish the job.
        if ((cmp(v, t[g].val) < 0) != (cmp(v, t[p].val) < 0)) rotate(v, g);
        x = rotate(v, gg);
        t[x].red = 0;
    }
    // The root is forced to black, so a node with a red parent also has a real grandparent below
    // the head.
    t[t[head].r].red = 0;
    t[0].red = 0; // the sentinel stays black
    return x;
}

// The node of key v in the tree of head `head`, or 0.
uint32_t find(uint32_t head, const oid_value v) {
    const ch_oid_node *t = nodes();
    const ch_master_record *m = ch_master_table;
    // Rejects an index outside the used part of the table before it is followed.
    if (!t || head == 0 || head >= static_cast<uint32_t>(m->oid_table_use)) return 0;
    uint32_t x = t[head].r;
    // a damaged image could hold a cycle: no walk is longer than the table
    for (int32_t guard = 0; x != 0 && x < static_cast<uint32_t>(m->oid_table_use) && guard < m->oid_table_use; guard++) {
        const int c = cmp(v, t[x].val);
        if (c == 0) return x;
        x = c < 0 ? t[x].l : t[x].r;
    }
    return 0;
}

// key = arc + 1; false when the arc has no key (2^96 - 1).
bool key_of(const oid_value arc, oid_value key) { return multi_adddigit(key, arc, 1, OID_DIGITS) == 0; }

bool fail(const char *text, int32_t line) {
    ch_set_reply(201, text);
    add_line_count(OID_KIND, line);
    return false;
}

// Must be tested before arcs() is used as a loop bound; a negative length counts by its magnitude.
bool valid_length(const oid *o) { return o->length >= -OID_MAX_ARCS && o->length <= OID_MAX_ARCS; }
int32_t arcs(const oid *o) { return o->length < 0 ? -o->length : o->length; }

// Reads one arc of `element` (already blank-compressed) from 1-based position `at`.
bool read_arc(const vstring &element, int32_t at, oid *o) {
    // The number is read straight into the next free slot, and length grows only on success, so a
    // failed read adds no arc.
    if (o->length >= OID_MAX_ARCS) return false;
    int32_t pos = at;
    if (!multi_getnum(&element, &pos, o->body[o->length], OID_DIGITS, BLANK)) return false;
    o->length++;
    return true;
}

} // namespace

uint32_t oid_value_new() {
    ch_master_record *m = ch_master_table;
    if (!m || !m->oid_table || m->oid_table_use >= m->oid_table_size) return 0;
    const uint32_t n = static_cast<uint32_t>(m->oid_table_use++);
    // Zeroing gives the new node sentinel links on both sides, black colour, no name and no
    // subtree. Index 0 belongs to the sentinel, which is why 0 can signal failure.
    std::memset(&m->oid_table[n], 0, sizeof(ch_oid_node));
    return n;
}

// Returns the existing node when the key is already there, so repeated arcs share one node. The
// head is created on the first insertion, so a tree costs one node more than its keys.
uint32_t oid_value_insert(uint32_t *head, const oid_value v) {
    if (*head == 0) {
        const uint32_t h = oid_value_new();
        if (h == 0) return 0;
        *head = h;
    }
    const uint32_t hd = *head;
    ch_oid_node *t = nodes();
    // x, p, g and gg follow the current node and its three ancestors, which split needs for its
    // rotations.
    uint32_t x = hd, p = hd, g = hd, gg = hd;
    while (x != 0) {
        gg = g;
        g = p;
        p = x;
        const int c = x == hd ? 1 : cmp(v, t[x].val);
        if (c == 0) return x;
        x = c < 0 ? t[x].l : t[x].r;
        // Splitting on the way down means the new leaf can be added without a walk back up. At x =
        // 0 this reads the sentinel's own colour, so a red sentinel would cause a false split.
        if (t[t[x].l].red && t[t[x].r].red) x = split(v, x, p, g, gg, hd);
    }
    const uint32_t n = oid_value_new();
    if (n == 0) return 0;
    t = nodes();
    multi_assign(t[n].val, v, OID_DIGITS);
    // Everything hangs from the head's right link, so the head must never receive a left child.
    if (p != hd && cmp(v, t[p].val) < 0) t[p].l = n;
    else t[p].r = n;
    // The leaf goes through split as well, which colours it red and repairs a red parent.
    split(v, n, p, g, gg, hd);
    return n;
}

// Each line holds an arc and an optional label, and its leading blanks give the depth. With "1
// iso" and " 2 member-body", node 1 is the top head, node 2 holds key 2, node 3 is the head of its
// subtree and node 4 holds key 3.
bool ch_read_oid_table_file() {
    ch_master_record *m = ch_master_table;
    m->oid_table_use = 0;
    ch_line_file f;
    int e1 = 0, e2 = 0;
    const int opened = f.open("ORVE_TABLE:oids.dat", &e1, &e2);
    // No table file is a success: the table stays empty and OIDs are written without labels.
    if (opened == 0) return true;
    if (opened < 0) {
        ch_set_reply(170, "cannot open OID table file", e1, e2);
        return false;
    }
    if (m->oid_table_size < 1) return fail("Insufficient space in OID table", 1);
    // Node 0 is both the sentinel of all trees and, through its n link, the holder of the
    // top-level tree.
    std::memset(&m->oid_table[0], 0, sizeof(ch_oid_node));
    m->oid_table_use = 1;
    uint32_t parents[256] = {}; // the node of the last line at each level
    int32_t last_level = 0;
    vstring line;
    while (f.next(&line)) {
        if (line.length > 0 && (line.body[0] == '#' || line.body[0] == '!')) continue;
        while (line.length > 0 && (line.body[line.length - 1] == ' ' || line.body[line.length - 1] == '\t'))
            line.length--;
        if (line.length == 0) continue;
        int32_t level = 1;
        while (level <= line.length && (line.body[level - 1] == ' ' || line.body[level - 1] == '\t')) level++;
        // A line may go only one level deeper than the last, so parents[level - 1] is always
        // filled; it may come back up any number of levels. The limit of 255 keeps level inside
        // parents.
        if (level > last_level + 1 || level > 255) return fail("Improper nesting", f.count);
        int32_t pos = level;
        oid_value arc = {}, key = {};
        if (!multi_getnum(&line, &pos, arc, OID_DIGITS, ARC_END) || !key_of(arc, key))
            return fail("Invalid digit value", f.count);
        uint32_t *head = level == 1 ? &m->oid_table[0].n : &m->oid_table[parents[level - 1]].n;
        const uint32_t node = oid_value_insert(head, key);
        if (node == 0) return fail("Insufficient space in OID table", f.count);
        while (pos <= line.length && (line.body[pos - 1] == ' ' || line.body[pos - 1] == '\t')) pos++;
        if (pos <= line.length) {
            // An arc may appear again, for instance to add more children, as long as no second
            // label comes with it.
            if (m->oid_table[node].name != 0) return fail("Multiple labels given for the same OID digit", f.count);
            const int32_t handle = ch_new_text(line.body + pos - 1, line.length - pos + 1);
            if (handle < 0) return false;
            m->oid_table[node].name = handle;
        }
        parents[level] = node;
        last_level = level;
    }
    return f.ended();
}

// A '(' anywhere selects the labelled form, cut at ')'; otherwise the text is cut at '.'. The
// label itself is skipped and never looked up: "iso(1) member-body(2)" gives 1 and 2.
bool x400_decode_oid(const vstring *oid_string, oid *oid_number) {
    oid_number->length = 0;
    const int32_t n = orve::cs_len(oid_string);
    const std::string_view text(oid_string->body, static_cast<size_t>(n));
    const bool named = text.find('(') != std::string_view::npos;
    const char sep = named ? ')' : '.';
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(sep, at);
        if (end == std::string_view::npos) end = text.size();
        vstring element;
        set_vs(&element, text.substr(at, end - at));
        ch_compress(&element);
        at = end + 1;
        // Skips the empty piece left after the last ')'.
        if (element.length == 0) continue;
        int32_t from = 1;
        if (named) {
            const char *open = static_cast<const char *>(std::memchr(element.body, '(', static_cast<size_t>(element.length)));
            if (!open) return false;
            // One step past the bracket and one for 1-based positions: in "iso(1" the bracket has
            // offset 3, and reading starts at 5.
            from = static_cast<int32_t>(open - element.body) + 2;
            if (from > element.length) return false;
        }
        if (!read_arc(element, from, oid_number)) return false;
    }
    return oid_number->length > 0;
}

// With kille set, the name trees are followed one level per arc. Given the labels iso and
// member-body, 1.2.5 becomes "iso(1) member-body(2) (5)".
void x400_encode_oid(const oid *oid_number, vstring *oid_string, bool kille) {
    oid_string->length = 0;
    if (!valid_length(oid_number)) return;
    const ch_oid_node *t = nodes();
    uint32_t tree = kille && t && ch_master_table->oid_table_use > 0 ? t[0].n : 0;
    for (int32_t i = 0; i < arcs(oid_number); i++) {
        oid_value arc;
        // multi_catinteger reduces its operand to zero, so it gets a copy; the key must be made
        // from that copy before the number is written.
        multi_assign(arc, oid_number->body[i], OID_DIGITS);
        if (!kille) {
            if (i > 0) orve::cs_catchar(oid_string, '.');
            multi_catinteger(oid_string, arc, OID_DIGITS, 10);
            continue;
        }
        if (i > 0) orve::cs_catchar(oid_string, ' ');
        oid_value key;
        const uint32_t node = tree && key_of(arc, key) ? find(tree, key) : 0;
        if (node && t[node].name > 0) {
            const ch_text label = ch_pool_text(t[node].name);
            orve::cs_append(oid_string, label.body, label.length);
        }
        orve::cs_catchar(oid_string, '(');
        multi_catinteger(oid_string, arc, OID_DIGITS, 10);
        orve::cs_catchar(oid_string, ')');
        // Once an arc is not in the table, no later arc can be looked up, and the rest appear as
        // bare numbers.
        tree = node ? t[node].n : 0;
    }
}

// The wildcard works only in second, so the order of arguments matters: 1.2.5 matches a second OID
// whose middle arc is the wildcard, but not the other way round.
bool x400_compare_oid(const oid *first, const oid *second) {
    if (!valid_length(first) || !valid_length(second) || arcs(first) != arcs(second)) return false;
    for (int32_t i = 0; i < arcs(first); i++) {
        if (multi_cmp(second->body[i], x400_any_oid_value, OID_DIGITS) == 0) continue;
        if (multi_cmp(first->body[i], second->body[i], OID_DIGITS) != 0) return false;
    }
    return true;
}

// The result is 1-based, with 0 for no match. Table entries are passed as second, so they may hold
// wildcards, and the first match wins.
int32_t x400_find_oid(const oid *oid_number, const oid *oid_table, int32_t oid_table_length) {
    for (int32_t i = 0; i < oid_table_length; i++)
        if (x400_compare_oid(oid_number, &oid_table[i])) return i + 1;
    return 0;
}

void x400_dispose_oid_list(oid_list **list) {
    oid_list *n = *list;
    while (n) {
        // The link must be saved before the node that holds it is deleted.
        oid_list *next = n->link;
        delete n;
        n = next;
    }
    *list = nullptr;
}

oid *pointer_to_oid_array(void *p) { return static_cast<oid *>(p); }
