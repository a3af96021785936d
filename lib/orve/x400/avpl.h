/* avpl.h - attribute-value pair lists (AVPL) of X.400 O/R addresses: the node record and its
 * process-wide pool, list operations, the ranking order, sorting and comparing, key tables.
 *
 * A list is a pointer to its first ORattrvalue node; operations that may change the first node
 * take the address of that pointer. `link` is the first field, so the address of a node also
 * stands for the list that follows it.
 *
 * keycode: keycode % 1000 is the key (0 none, else an index into the key table in use);
 * keycode / 1000 the key's class (keycodemult). A decoded node holds keycodemult * 1000 + index
 * and the rest of its name (empty when the whole name was the key); an encoded node its full
 * name and keycodemult * 1000, or 0.
 *
 * Functions:
 *   x400_new_avpl_cache(p), x400_dispose_avpl_cache(p)  one node from / back to the pool (at
 *        most X400_AVPL_CACHE_MAX spare nodes kept, the rest freed); a new node is not
 *        cleared; an exhausted allocator takes the fatal path.
 *   x400_disp_avpl(&l)          disposes a whole list; l ends nil.
 *   x400_copy_avpl(&d, s)       d becomes a copy of s (d's old nodes are not disposed).
 *   x400_cat_avpl(&d, s)        appends a copy of s to d.
 *   x400_dump_avpl(f, l, ...)   one trace line per node (key name or number, precedence,
 *                               name padded to 40, value).
 *   x400_rank(a, b, values)     -1, 0, 1: keycode; the name when the key is 0 or `values`;
 *                               precedence; with `values` the value. Names and values compare
 *                               folded to lower case, then by length.
 *   x400_sort_avpl(l, nodup)    stable merge sort in place; the caller's first node stays the
 *                               first node (its contents change); `nodup` then drops each node
 *                               that ranks equal, values included, to the one before it.
 *   x400_compare_avpl(l, r, ignore)   sorts both, then x400_equal, x400_not_equal,
 *                               x400_left_subset (right has more) or x400_right_subset;
 *                               `ignore` holds |NAME| entries skipped while walking (a node
 *                               left over at the end of one list counts regardless).
 *   x400_avpl_key_decode / x400_avpl_key_encode   give keys from a table / put names back.
 *   x400_check_avpl_decode(l, &used)  keys in use (below 256); false at a node without key.
 *   x400_check_avpl_encode(l)   true when no node has a key.
 *   x400_avpl_length(l, limit)  nodes counted up to limit + 1.
 *
 * Key tables: ORkeyname arrays sorted ascending by x400_strrank of their names; entry k of the
 * range keyfirst..keylast sits at position k - keyfirst.
 *
 * Limits: a list that the conversions accept holds at most X400_MAX_AVPL_NODES nodes; the
 * readers refuse a text that would take a list past it.
 *
 * Threads: only the pool is shared, under avpl_cache_mutex (created by
 * x400_init_lookaside_caches). A list belongs to one caller at a time.
 */
#ifndef ORVE_X400_AVPL_H
#define ORVE_X400_AVPL_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>

#include "core/numbers.h"

// Spare nodes the pool keeps.
constexpr int32_t X400_AVPL_CACHE_MAX = 201;
// Most nodes of one list that a reader builds or a conversion takes.
constexpr int32_t X400_MAX_AVPL_NODES = 512;
// keycode = class * X400_KEY_UNIT + key index.
constexpr int32_t X400_KEY_UNIT = 1000;
// Longest name of a key table entry.
constexpr int32_t X400_KEYNAME_MAX = 18;

struct ORattrvalue {
    ORattrvalue *link;
    int32_t keycode;
    int32_t precedence;
    shortvstring attrnam;
    vstring attrval;
};
using AVPL = ORattrvalue *;

// The value syntax a key demands.
enum EBNFencodings : int32_t {
    enc_ps = 0, // PrintableString
    enc_as = 1, // any string
    enc_ns = 2, // NumericString
    enc_tx = 3, // TeletexString
    enc_tp = 4, // printable part before an optional "*"
    enc_pd = 5, // printable "|"-separated parts before an optional "*"
    enc_li = 6, // labelled integer
    enc_pa = 7, // unchecked
};

struct ORkeyname {
    int32_t length;
    char body[X400_KEYNAME_MAX];
    EBNFencodings encoding;
    int32_t keycodemult;
};

enum x400_compare_result : int32_t {
    x400_equal = 0,
    x400_not_equal = 1,
    x400_left_subset = 2,
    x400_right_subset = 3,
};

extern OS_MUTEX avpl_cache_mutex;

ORVE_API void x400_new_avpl_cache(ORattrvalue **p);
ORVE_API void x400_dispose_avpl_cache(ORattrvalue **p);
// Spare nodes the pool holds now (tests and statistics).
ORVE_API int32_t x400_avpl_cache_use();
// Frees every spare node.
ORVE_API void x400_flush_avpl_cache();

ORVE_API void x400_disp_avpl(AVPL *avpl);
ORVE_API void x400_copy_avpl(AVPL *dst, const ORattrvalue *src);
ORVE_API void x400_cat_avpl(AVPL *dst, const ORattrvalue *src);
ORVE_API void x400_dump_avpl(FILE *stream, const ORattrvalue *avpl, int32_t keyfirst,
                             int32_t keylast, const ORkeyname *keytable);
ORVE_API int32_t x400_avpl_length(const ORattrvalue *avpl, int32_t limit);

ORVE_API int32_t x400_rank(const ORattrvalue *a, const ORattrvalue *b, bool rankvalues);
ORVE_API void x400_sort_avpl(ORattrvalue *avpl, bool nodup);
ORVE_API x400_compare_result x400_compare_avpl(ORattrvalue *left, ORattrvalue *right,
                                               const vstring *ignore);

ORVE_API void x400_avpl_key_decode(ORattrvalue *avpl, int32_t keyfirst, int32_t keylast,
                                   const ORkeyname *keytable, int32_t unknown_stem);
ORVE_API void x400_avpl_key_encode(ORattrvalue *avpl, int32_t keyfirst, int32_t keylast,
                                   const ORkeyname *keytable);
ORVE_API bool x400_check_avpl_decode(const ORattrvalue *avpl, orve::byte_set *keysused);
ORVE_API bool x400_check_avpl_encode(const ORattrvalue *avpl);

namespace orve {
// A fresh node with key 0, the given precedence, empty name and value and no successor.
ORattrvalue *x400_new_node(int32_t precedence);
// The key table entry of a key, or nil when the key lies outside keyfirst..keylast.
const ORkeyname *x400_key_entry(int32_t key, int32_t keyfirst, int32_t keylast,
                                const ORkeyname *keytable);
} // namespace orve

#endif
