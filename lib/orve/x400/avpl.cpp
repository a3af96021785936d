/* avpl.cpp - the node pool, list operations, ranking, sorting, comparing and key tables of
 * attribute-value pair lists.
 *
 * The sort is a natural merge sort over the linked nodes with 25 bins (bin i holds a run made
 * of about 2^i input runs); runs are merged with the earlier elements first on ties, so equal
 * nodes keep their order. It moves no node contents except at the end, when the caller's first
 * node takes the contents of the smallest node so that the caller's pointer stays the head.
 */
#include "x400/avpl.h"

#include "core/fatal.h"
#include "core/lookaside.h"
#include "core/vstring.h"
#include "x400/strings.h"

#include <cstdlib>
#include <cstring>

// Keeps attribute-value pairs as singly linked nodes, and sorts, compares, copies, prints and
// converts such lists. Nodes come from a pool shared by the process and go back to it, with the
// heap as fallback. One ranking function decides sort order, duplicates and equality, with a
// switch for whether names and values count in full. Decoding moves a known name prefix out of the
// name into the key code, and encoding puts it back; the key is the code modulo X400_KEY_UNIT, and
// the multiplier above it leads the sort order.
OS_MUTEX avpl_cache_mutex;

namespace {

orve::lookaside<ORattrvalue> avpl_pool{&avpl_cache_mutex, X400_AVPL_CACHE_MAX};

constexpr int SORT_BINS = 25;

inline int32_t fold_rank(const char *a, int32_t na, const char *b, int32_t nb) {
    return x400_strrank(a, na, b, nb);
}

// Compares key code, then name, then precedence, then value. Without values the name counts only
// for key code 0 and the value not at all, so two nodes with the same nonzero code and precedence
// tie even if their texts differ.
inline int32_t rank(const ORattrvalue *a, const ORattrvalue *b, bool values) {
    if (a->keycode != b->keycode) return a->keycode < b->keycode ? -1 : 1;
    if (a->keycode == 0 || values) {
        const int32_t r = fold_rank(a->attrnam.body, orve::cs_len(&a->attrnam), b->attrnam.body,
                                    orve::cs_len(&b->attrnam));
        if (r != 0) return r;
    }
    if (a->precedence != b->precedence) return a->precedence < b->precedence ? -1 : 1;
    if (!values) return 0;
    return fold_rank(a->attrval.body, orve::cs_len(&a->attrval), b->attrval.body,
                     orve::cs_len(&b->attrval));
}

// Merges two sorted chains; `a` holds the earlier elements and goes first on ties.
ORattrvalue *merge(ORattrvalue *a, ORattrvalue *b) {
    ORattrvalue *result = nullptr;
    ORattrvalue **tail = &result;
    while (a && b) {
        // Only a strictly smaller b goes first; taking b on a tie would break the stability of the
        // sort.
        if (rank(b, a, false) < 0) {
            *tail = b;
            tail = &b->link;
            b = b->link;
        } else {
            *tail = a;
            tail = &a->link;
            a = a->link;
        }
    }
    *tail = a ? a : b;
    return result;
}

ORattrvalue *sort_chain(ORattrvalue *list) {
    ORattrvalue *bins[SORT_BINS] = {};
    int used = 0;
    while (list) {
        // Takes the longest stretch already in order, so a sorted list is one run and needs no
        // merge.
        ORattrvalue *run = list, *end = list;
        while (end->link && rank(end, end->link, false) <= 0) end = end->link;
        list = end->link;
        // The run must be cut off here, or merge would walk on into the unsorted rest.
        end->link = nullptr;
        int i = 0;
        // Works like carrying in a binary counter: with bins 0 and 1 full, a new run merges with
        // each and lands in bin 2. The bin holds earlier elements, so it is the first argument.
        for (; i < SORT_BINS - 1 && bins[i]; ++i) {
            run = merge(bins[i], run);
            bins[i] = nullptr;
        }
        // The carry stops at the last bin, which takes further runs by merging instead of passing
        // them on.
        if (bins[i]) run = merge(bins[i], run);
        bins[i] = run;
        if (i >= used) used = i + 1;
    }
    ORattrvalue *result = nullptr;
    // Higher bins hold earlier input, so going upwards each bin is the first argument to merge and
    // ties keep their order.
    for (int i = 0; i < used; ++i)
        if (bins[i]) result = result ? merge(bins[i], result) : bins[i];
    return result;
}

// True when the node's name stands between two bars in `ignore`, ASCII case ignored.
bool ignored(const ORattrvalue *node, const vstring *ignore) {
    if (ignore == nullptr) return false;
    const int32_t n = orve::cs_len(ignore);
    const int32_t k = orve::cs_len(&node->attrnam);
    // The bound leaves room for both bars. For a two-letter name in "|CN|OU|", i = 0 tests "CN"
    // and i = 3 tests "OU". A node with an empty name matches only two adjacent bars.
    for (int32_t i = 0; i + k + 1 < n; ++i) {
        if (ignore->body[i] != '|' || ignore->body[i + k + 1] != '|') continue;
        if (fold_rank(ignore->body + i + 1, k, node->attrnam.body, k) == 0) return true;
    }
    return false;
}

// Records a node that only the left list has: equality becomes "right is a subset", and a left
// subset can no longer hold. The other two states stay as they are.
void left_extra(x400_compare_result &s) {
    if (s == x400_equal) s = x400_right_subset;
    else if (s == x400_left_subset) s = x400_not_equal;
}

void right_extra(x400_compare_result &s) {
    if (s == x400_equal) s = x400_left_subset;
    else if (s == x400_right_subset) s = x400_not_equal;
}

// Index of the entry named by the n bytes at p in keyfirst..keylast, or 0.
int32_t find_key(const char *p, int32_t n, int32_t keyfirst, int32_t keylast,
                 const ORkeyname *keytable) {
    // A binary search, so the table must be sorted by name in fold_rank's order. Its first element
    // belongs to keyfirst: with keyfirst 5, key 7 is keytable[2]. As 0 means not found, no entry
    // can use key 0.
    int32_t lo = keyfirst, hi = keylast;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const ORkeyname &e = keytable[mid - keyfirst];
        const int32_t el = e.length < 0 ? 0 : (e.length > X400_KEYNAME_MAX ? X400_KEYNAME_MAX
                                                                             : e.length);
        const int32_t r = fold_rank(p, n, e.body, el);
        if (r == 0) return mid;
        if (r < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return 0;
}

// The printable test of the part before the first "*", element by element at "|" when
// `parts`; an empty part passes.
bool printable_part(const vstring *v, bool parts) {
    const int32_t n = orve::cs_len(v);
    // Text from the first "*" on is not tested, so a value that starts with "*" passes.
    for (int32_t i = 0; i < n && v->body[i] != '*'; ++i) {
        const unsigned char c = static_cast<unsigned char>(v->body[i]);
        if (parts && c == '|') continue;
        if (x400_is_printablechar(c) == 0) return false;
    }
    return true;
}

bool value_fits(const vstring *v, EBNFencodings enc) {
    switch (enc) {
    case enc_ps: return x400_is_printablestring(v);
    case enc_ns: return x400_is_numericstring(v);
    case enc_li: return x400_is_labelledinteger(v);
    case enc_tp: return printable_part(v, false);
    case enc_pd: return printable_part(v, true);
    // Encodings without a case here put no limit on the value.
    default: return true;
    }
}

} // namespace

// The node's contents are undefined, either raw heap storage or what a former user left.
// x400_new_node sets the link, codes and lengths.
void x400_new_avpl_cache(ORattrvalue **p) {
    ORattrvalue *n = avpl_pool.pop();
    *p = n ? n : static_cast<ORattrvalue *>(orve::xmalloc(sizeof(ORattrvalue)));
}

void x400_dispose_avpl_cache(ORattrvalue **p) {
    ORattrvalue *n = *p;
    if (n == nullptr) return;
    *p = nullptr;
    // The pool refuses a node when it does not keep it, and the node then goes back to the heap;
    // nodes must therefore come from x400_new_avpl_cache or the same allocator.
    if (!avpl_pool.push(n)) std::free(n);
}

int32_t x400_avpl_cache_use() {
    return avpl_pool.count();
}

void x400_flush_avpl_cache() {
    avpl_pool.flush();
}

namespace orve {

ORattrvalue *x400_new_node(int32_t precedence) {
    ORattrvalue *n;
    x400_new_avpl_cache(&n);
    n->link = nullptr;
    n->keycode = 0;
    n->precedence = precedence;
    n->attrnam.length = 0;
    n->attrval.length = 0;
    return n;
}

const ORkeyname *x400_key_entry(int32_t key, int32_t keyfirst, int32_t keylast,
                                const ORkeyname *keytable) {
    // Key 0 marks a node without a key, so it has no entry even if the range includes 0.
    if (keytable == nullptr || key < keyfirst || key > keylast || key == 0) return nullptr;
    return &keytable[key - keyfirst];
}

} // namespace orve

void x400_disp_avpl(AVPL *avpl) {
    ORattrvalue *n = *avpl;
    *avpl = nullptr;
    while (n) {
        // The successor is saved first, because disposal clears n and gives the node away.
        ORattrvalue *next = n->link;
        x400_dispose_avpl_cache(&n);
        n = next;
    }
}

void x400_copy_avpl(AVPL *dst, const ORattrvalue *src) {
    *dst = nullptr;
    // New nodes start with a nil link, so the copy is a complete list after each step and keeps
    // the order of src. An earlier list in *dst is not released.
    ORattrvalue **tail = dst;
    for (; src; src = src->link) {
        ORattrvalue *n = orve::x400_new_node(src->precedence);
        n->keycode = src->keycode;
        copyvstring(&n->attrval, &src->attrval);
        orve::cs_set(&n->attrnam, src->attrnam.body, orve::cs_len(&src->attrnam));
        *tail = n;
        tail = &n->link;
    }
}

// Copies src into the nil link at the end of *dst, or into *dst itself when empty. src must not be
// part of *dst, since the copy loop would then follow the nodes it appends.
void x400_cat_avpl(AVPL *dst, const ORattrvalue *src) {
    ORattrvalue **tail = dst;
    while (*tail) tail = &(*tail)->link;
    x400_copy_avpl(tail, src);
}

int32_t x400_avpl_length(const ORattrvalue *avpl, int32_t limit) {
    int32_t n = 0;
    // Counting stops at limit + 1, so a list of 20 nodes with limit 10 gives 11; a result above
    // limit means "too long" without walking the rest.
    for (; avpl && n <= limit; avpl = avpl->link) ++n;
    return n;
}

void x400_dump_avpl(FILE *stream, const ORattrvalue *avpl, int32_t keyfirst, int32_t keylast,
                    const ORkeyname *keytable) {
    for (; avpl; avpl = avpl->link) {
        char line[400];
        int32_t len = 0;
        // The remainder drops the multiplier and leaves the key; a key without a table entry is
        // printed as a number.
        const int32_t key = avpl->keycode % X400_KEY_UNIT;
        if (const ORkeyname *e = orve::x400_key_entry(key, keyfirst, keylast, keytable)) {
            const int32_t el = e->length < 0 ? 0 : (e->length > X400_KEYNAME_MAX ? X400_KEYNAME_MAX
                                                                               : e->length);
            std::memcpy(line, e->body, static_cast<size_t>(el));
            len = el;
        } else {
            len = std::snprintf(line, 16, "%3d", key);
        }
        while (len < 18) line[len++] = ' ';
        len += std::snprintf(line + len, 16, " %3d ", avpl->precedence % X400_KEY_UNIT);
        const int32_t nl = orve::cs_len(&avpl->attrnam);
        std::memcpy(line + len, avpl->attrnam.body, static_cast<size_t>(nl));
        len += nl;
        // Pads the name to 40 columns; a longer name is kept whole and moves the value to the
        // right.
        for (int32_t i = nl; i < 40; ++i) line[len++] = ' ';
        std::fwrite(line, 1, static_cast<size_t>(len), stream);
        std::fwrite(avpl->attrval.body, 1, static_cast<size_t>(orve::cs_len(&avpl->attrval)),
                    stream);
        std::fputc('\n', stream);
    }
}

int32_t x400_rank(const ORattrvalue *a, const ORattrvalue *b, bool rankvalues) {
    return rank(a, b, rankvalues);
}

// The head keeps its address but contents may move between two nodes, so a pointer held to another
// node may show a different pair afterwards. With nodup, a second pass drops neighbours equal in
// all ranked fields.
void x400_sort_avpl(ORattrvalue *avpl, bool nodup) {
    if (avpl == nullptr) return;
    if (avpl->link) {
        // A copy of the first node stands in for it while the chain is sorted.
        ORattrvalue first = *avpl;
        ORattrvalue *head = sort_chain(&first);
        if (head == &first) {
            *avpl = first;
        } else {
            // For the list 2, 1 the sorted chain is head(1), first(2). The caller's node takes
            // over 1, and the storage of head takes over 2, because first is a local that must not
            // stay linked.
            ORattrvalue *pred = head;
            while (pred->link != &first) pred = pred->link;
            *avpl = *head; // the caller's node becomes the head, followed by head's successor
            *head = first; // head's storage takes the old first node's place in the chain
            // If head stood directly before first, the copied link in the caller's node is the one
            // pointing at the local; setting pred->link instead would make head point to itself.
            if (pred == head) avpl->link = head;
            else pred->link = head;
        }
    }
    if (!nodup) return;
    for (ORattrvalue *n = avpl; n->link;) {
        if (rank(n, n->link, true) == 0) {
            ORattrvalue *dup = n->link;
            // n does not advance after a removal, so a run of three equal nodes shrinks to one.
            n->link = dup->link;
            x400_dispose_avpl_cache(&dup);
        } else {
            n = n->link;
        }
    }
}

// Sorts both lists in place, so the callers' lists change order. Both may be nil, and two empty
// lists are equal.
x400_compare_result x400_compare_avpl(ORattrvalue *left, ORattrvalue *right,
                                      const vstring *ignore) {
    x400_sort_avpl(left, false);
    x400_sort_avpl(right, false);
    x400_compare_result state = x400_equal;
    // On a mismatch pass 1 skips the left node and pass 2 the right one. For left B and right A,
    // B, pass 1 skips B and ends not equal; pass 2 skips A, matches B and gives x400_left_subset.
    for (int pass = 1; pass <= 2; ++pass) {
        state = x400_equal;
        const ORattrvalue *l = left, *r = right;
        while (l && r) {
            if (ignored(l, ignore)) {
                l = l->link;
            } else if (ignored(r, ignore)) {
                r = r->link;
            } else if (rank(l, r, true) == 0) {
                l = l->link;
                r = r->link;
            } else if (pass == 1) {
                left_extra(state);
                l = l->link;
            } else {
                right_extra(state);
                r = r->link;
            }
        }
        if (l) left_extra(state);
        // Nodes left over in one list have no partner in the other and count as extra.
        if (r) right_extra(state);
        if (state != x400_not_equal) return state;
    }
    return state;
}

void x400_avpl_key_decode(ORattrvalue *avpl, int32_t keyfirst, int32_t keylast,
                          const ORkeyname *keytable, int32_t unknown_stem) {
    if (keytable == nullptr) return;
    for (ORattrvalue *n = avpl; n; n = n->link) {
        // Nodes that already carry a code are passed over.
        if (n->keycode != 0) continue;
        const int32_t len = orve::cs_len(&n->attrnam);
        const char *name = n->attrnam.body;
        const void *dot = std::memchr(name, '.', static_cast<size_t>(len));
        int32_t plen = len;
        if (dot) {
            const int32_t at = static_cast<int32_t>(static_cast<const char *>(dot) - name);
            // The prefix includes the dot: "DDA.x" is looked up as "DDA.", and on a match "x"
            // stays as the name. A name without a dot is looked up whole.
            if (at + 1 < len) plen = at + 1;
        }
        int32_t key = find_key(name, plen, keyfirst, keylast, keytable);
        // A name whose own dots are part of it (X.121) is looked up whole before the stem.
        if (key == 0 && plen < len) {
            key = find_key(name, len, keyfirst, keylast, keytable);
            if (key != 0) plen = len;
        }
        if (key == 0) {
            // An unknown_stem outside the table's range turns the fallback off and leaves the node
            // unkeyed. Otherwise the node takes that key and, with plen 0, keeps its full name.
            if (unknown_stem < keyfirst || unknown_stem > keylast) continue;
            key = unknown_stem;
            plen = 0;
        }
        const ORkeyname &e = keytable[key - keyfirst];
        // Tested before anything is changed, so a node whose value does not suit the encoding
        // keeps its name and code 0.
        if (!value_fits(&n->attrval, e.encoding)) continue;
        if (plen > 0) {
            // Source and target overlap in the same buffer, hence memmove.
            std::memmove(n->attrnam.body, name + plen, static_cast<size_t>(len - plen));
            n->attrnam.length = len - plen;
        }
        // With multiplier 2 and key 7 the code is 2 * X400_KEY_UNIT + 7; the remainder gives back
        // 7 as long as keys stay below the unit.
        n->keycode = e.keycodemult * X400_KEY_UNIT + key;
    }
}

// Reverses the decoding: the entry's name goes in front of what is left, so "DDA." and "x" give
// "DDA.x". Nodes without a table entry stay unchanged.
void x400_avpl_key_encode(ORattrvalue *avpl, int32_t keyfirst, int32_t keylast,
                          const ORkeyname *keytable) {
    for (ORattrvalue *n = avpl; n; n = n->link) {
        const ORkeyname *e =
            orve::x400_key_entry(n->keycode % X400_KEY_UNIT, keyfirst, keylast, keytable);
        if (e == nullptr) continue;
        shortvstring name;
        const int32_t el = e->length < 0 ? 0 : (e->length > X400_KEYNAME_MAX ? X400_KEYNAME_MAX
                                                                           : e->length);
        orve::cs_set(&name, e->body, el);
        orve::cs_append(&name, n->attrnam.body, orve::cs_len(&n->attrnam));
        n->attrnam = name;
        // The multiplier stays, so the node keeps its sort group, while the key part becomes 0 as
        // x400_check_avpl_encode expects.
        n->keycode = e->keycodemult * X400_KEY_UNIT;
    }
}

bool x400_check_avpl_decode(const ORattrvalue *avpl, orve::byte_set *keysused) {
    *keysused = orve::byte_set{};
    for (; avpl; avpl = avpl->link) {
        const int32_t key = avpl->keycode % X400_KEY_UNIT;
        // Stops at the first node without a key; keysused then holds only the keys before it. An
        // empty list passes.
        if (key == 0) return false;
        // The set holds byte values, so keys from 256 on pass the check without being recorded.
        if (key > 0 && key < 256) keysused->add(static_cast<unsigned char>(key));
    }
    return true;
}

bool x400_check_avpl_encode(const ORattrvalue *avpl) {
    for (; avpl; avpl = avpl->link)
        if (avpl->keycode % X400_KEY_UNIT != 0) return false;
    return true;
}
