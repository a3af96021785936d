/* symtab.h - closed symbol tables in caller-owned arrays, the library's name hash, array growth.
 *
 * A closed table is one array of `tablesize` fixed-size entries (sy_tableentry, 140 bytes),
 * indexed 1..tablesize. Entries 1..tablesize-1 hold names or are free; entry `tablesize` is the
 * header (free-list head in `next`, hash bits and case mode in `u.header`). Every entry's `indx`
 * is the head of the hash chain whose hash value equals its index (see SY_PLACEMENT_SPREAD for
 * how a name's chain is chosen). The value `tablesize` means
 * "no entry" in every link and chain head. A name's index is its permanent number: callers keep
 * parallel arrays by it, and sy_resize keeps every index. The array holds no pointers, so it is
 * copied, written into the compiled configuration image and used at any address unchanged;
 * the layout is fixed (static_assert below).
 *
 * Functions: sy_hash, sy_initialize, sy_find, sy_lookup, sy_get, sy_dump, sy_statistics, sy_resize_calc,
 * sy_resize_array, sy_resize. Internal: sy_vstringequal1 (exact), sy_vstringequal2 (class
 * comparison of the mixed case modes), orve::sy_hash_text, orve::sy_match.
 *
 * Status codes: sy_error (sy_success, sy_notfound, sy_noroom, sy_duplicate, sy_outrange,
 * sy_toolong); sy_get and the resize calls answer true/false. Nothing is reported in text.
 *
 * Limits: names of at most 128 characters (SY_NAME_MAX); a longer name gives sy_toolong and
 * changes nothing. sy_hash takes 0..31 bits (below 1 every name hashes to 1, above 31 counts as
 * 31). Stored names are counted, never NUL-terminated.
 *
 * Case modes: sy_caseinsensitive stores and compares names folded to lower case;
 * sy_casesensitive compares bytes; sy_caseboth and sy_casebothdefault store the name as given,
 * hash its folded form, and rank stored names by the class comparison (exact = class 3,
 * differing only where the searched letter is upper case over a stored lower case = class 2,
 * other case differences = class 1); see sy_find in symtab.cpp.
 *
 * Traps: arrays handed to sy_resize and sy_resize_array must come from os_malloc (they are
 * freed with os_free). A table read from outside is walked with bounds checks: a link outside
 * 1..tablesize-1 ends its chain, a header hash size too large for the array is cut to fit, and
 * every walk ends after at most tablesize steps. sy_resize_calc refuses a size below 0.
 */
#ifndef ORVE_CORE_SYMTAB_H
#define ORVE_CORE_SYMTAB_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/casetables.h"

// Longest name a closed table holds.
constexpr int32_t SY_NAME_MAX = 128;

typedef char sy_alfa[SY_NAME_MAX];

// A counted name of at most 128 characters, with no spare bytes.
struct sy_vstring {
    int32_t length;
    sy_alfa body;
};

typedef uint32_t sy_tableindex;

enum sy_casesensitivity : int32_t {
    sy_caseinsensitive = 0,
    sy_casesensitive = 1,
    sy_caseboth = 2,
    sy_casebothdefault = 3
};

enum sy_actions : int32_t { sy_oldsym = 0, sy_newsym = 1, sy_oldnewsym = 2, sy_deletesym = 3 };

enum sy_error : int32_t {
    sy_success = 0,
    sy_notfound = 1,
    sy_noroom = 2,
    sy_duplicate = 3,
    sy_outrange = 4,
    sy_toolong = 5
};

// What the last entry of a table holds in place of a name.
struct sy_tableheader {
    int8_t hashsize;                  // hash bits: values 1 .. 2^hashsize
    sy_casesensitivity casesensitive; // case mode chosen at initialisation
    uint32_t placement;               // SY_PLACEMENT_SPREAD, or 0 in tables built before it
};

// Chain placement of a table made by sy_initialize: the spreading hash over every entry
// (orve::sy_spread_text). A header without this mark (a table in an image compiled by an
// earlier build, whose header bytes past the case mode are zero) keeps the sy_hash placement
// it was built with.
constexpr uint32_t SY_PLACEMENT_SPREAD = 0x31445053u;

struct sy_tableentry {
    sy_tableindex next; // free entry: next free entry; used entry: next entry of its chain
    sy_tableindex indx; // head of the chain of the hash value equal to this index
    union {
        sy_vstring name;       // entries 1 .. tablesize-1
        sy_tableheader header; // entry tablesize only
    } u;
};

// The entry is part of the compiled configuration image: 32-bit fields, 140 bytes, no pointers.
static_assert(sizeof(sy_vstring) == 132, "sy_vstring layout");
static_assert(sizeof(sy_tableentry) == 140, "sy_tableentry layout");
static_assert(alignof(sy_tableentry) == 4, "sy_tableentry alignment");
static_assert(offsetof(sy_tableentry, next) == 0, "sy_tableentry.next");
static_assert(offsetof(sy_tableentry, indx) == 4, "sy_tableentry.indx");
static_assert(offsetof(sy_tableentry, u) == 8, "sy_tableentry.u");
static_assert(offsetof(sy_tableheader, hashsize) == 0, "sy_tableheader.hashsize");
static_assert(offsetof(sy_tableheader, casesensitive) == 4, "sy_tableheader.casesensitive");
static_assert(offsetof(sy_tableheader, placement) == 8, "sy_tableheader.placement");
static_assert(sizeof(sy_casesensitivity) == 4 && sizeof(sy_actions) == 4 && sizeof(sy_error) == 4,
              "enumerations are 32-bit");

// A caller's routine for sy_dump: 0 to go on, anything else stops the walk.
typedef int32_t (*sy_dump_routine)(const sy_vstring *name, sy_tableindex index);

namespace orve {

// The library's name hash over n bytes (sy_hash): 1 .. 2^bits.
inline uint32_t sy_hash_text(const char *text, int32_t n, int32_t bits) {
    uint32_t h = static_cast<uint32_t>(n < 0 ? 0 : n);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        std::memcpy(&w, s + i, 4);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        h = std::rotl(h ^ w, 9);
    }
    for (; i < n; ++i) h = std::rotl(h ^ s[i], 13);
    if (bits <= 0) return 1;
    if (bits > 31) bits = 31;
    return ((h * 0x71279461u) >> (32 - bits)) + 1;
}

// A 64-bit hash of n bytes that spreads names differing in a few characters (numbered names
// such as "relay17", "relay18"): every 8-byte word goes through a multiply and a shift, and
// the result through a final mix. It places names in the closed tables and the open caches;
// sy_hash, whose values are kept in files and compiled images, is unchanged.
//
// sy_spread_words is the same hash of the n bytes after `Word` has been applied to each 8-byte
// word read (the bytes of a name shorter than 8 are put together as one word, zero above,
// first). A Word that maps each byte on its own (lower_case_word) gives the hash of the mapped
// text, since a byte read twice into one word is the same byte in both places.
template <uint64_t (*Word)(uint64_t)>
[[gnu::always_inline]] inline uint64_t sy_spread_words(const char *text, int32_t n) {
    constexpr uint64_t k = 0xbf58476d1ce4e5b9ull;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    if (n < 0) n = 0;
    uint64_t h = 0x9e3779b97f4a7c15ull * (static_cast<uint64_t>(n) + 1);
    const auto mix = [&h](uint64_t w) {
        h = (h ^ Word(w)) * k;
        h ^= h >> 31;
    };
    const auto word = [s](int32_t at) {
        uint64_t w;
        std::memcpy(&w, s + at, 8);
        return w;
    };
    if (n > 16) {
        int32_t i = 0;
        for (; i + 8 <= n; i += 8) mix(word(i));
        // The last 1 to 7 bytes: the word that ends with them (one load, where a copy of
        // variable length would be a library call).
        if (i < n) mix(word(n - 8));
    } else if (n > 8) {
        // Every 8-byte word, the last one ending with the name (9 to 15 bytes: it overlaps
        // the first), as the loop above takes them.
        mix(word(0));
        mix(word(n - 8));
    } else if (n == 8) {
        mix(word(0));
    } else if (n >= 4) {
        // A shorter name is its bytes in order, zero above: two loads that overlap in the
        // middle (their common bytes are the same) and no loop.
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + n - 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        mix(lo | (static_cast<uint64_t>(hi) << (8 * (n - 4))));
    } else if (n > 0) {
        mix(s[0] | (static_cast<uint64_t>(s[n >> 1]) << (8 * (n >> 1))) |
            (static_cast<uint64_t>(s[n - 1]) << (8 * (n - 1))));
    }
    h ^= h >> 33;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 29;
    return h;
}

constexpr uint64_t sy_same_word(uint64_t w) { return w; }

[[gnu::always_inline]] inline uint64_t sy_spread_text(const char *text, int32_t n) {
    return sy_spread_words<sy_same_word>(text, n);
}

// Selection among the stored names of one chain in the mixed case modes. Each compared name is
// offered with its class (0 no match, 1, 2, 3); offer() answers whether to remember the entry
// as the current choice and sets `stop` when the walk ends here.
struct sy_match {
    bool by_default; // sy_casebothdefault: a class-2 name wins over class-1 names
    bool adding;     // sy_newsym: only an exact name counts
    int candidates = 0;
    bool exact = false;
    bool preferred = false;

    bool offer(int cls, bool &stop) {
        if (cls == 3) {
            exact = true;
            stop = true;
            return true;
        }
        if (cls == 0 || adding) return false;
        if (by_default) {
            if (cls == 2) {
                preferred = true;
                return true;
            }
            if (preferred) return false;
        }
        ++candidates;
        return true;
    }
    bool found() const { return exact || preferred || candidates > 0; }
    bool ambiguous() const { return !exact && !preferred && candidates > 1; }
};

} // namespace orve

// Exact comparison: equal lengths and equal bytes.
bool sy_vstringequal1(const char *a, int32_t alen, const char *b, int32_t blen);
// Class comparison of a searched name with a stored one: 0 (no match), 1, 2 or 3.
int sy_vstringequal2(const char *searched, int32_t slen, const char *stored, int32_t tlen);

// Hash of a counted string (its first 256 characters at most) in 1 .. 2^hashsize.
ORVE_API uint32_t sy_hash(const vstring *symbol, int32_t hashsize);

ORVE_API void sy_initialize(sy_tableentry *table, int32_t tablesize,
                            sy_casesensitivity case_sensitive);

// Looks up, adds or deletes `symbol`. With last_ != tablesize_, only entries *first_ .. last_
// are acceptable. On every result but sy_toolong, *first_ receives the index found or
// inserted, or tablesize_ when there is none.
ORVE_API sy_error sy_find(const vstring *symbol, sy_tableentry *table_, int32_t tablesize_,
                          sy_actions action, sy_tableindex *first_, sy_tableindex last_);

// The lookup of sy_find(sy_oldsym) over the whole table (last_ = tablesize) for the n bytes at
// `name`: the index it finds when it answers sy_success, 0 for every other answer. For callers
// that build names in buffers of their own rather than in a vstring.
ORVE_API sy_tableindex sy_lookup(const char *name, int32_t n, const sy_tableentry *table,
                                 int32_t tablesize);

// Iteration: start with *next1 = 0; each true result delivers the next name.
ORVE_API bool sy_get(const sy_tableentry *table, int32_t tablesize, sy_tableindex *next1,
                     sy_tableindex *next2, vstring *symbol);

ORVE_API int32_t sy_dump(const sy_tableentry *table, int32_t tablesize, sy_dump_routine dump);

ORVE_API void sy_statistics(const sy_tableentry *table, int32_t tablesize, int32_t *entrycount,
                            double *percentfull, double *percentchain, double *avelength,
                            int32_t *maxlength);

// Growth rule: new = cur + need; fails above max_size (or below 0); else
// cur = min(max_size, new * 1.5 truncated).
ORVE_API bool sy_resize_calc(int32_t *cur_size, int32_t max_size, int32_t need);
ORVE_API bool sy_resize_array(int32_t *cur_size, int32_t max_size, int32_t need,
                              int32_t element_bytes, void **array_adr);
ORVE_API bool sy_resize(int32_t *cur_size, int32_t max_size, int32_t need, sy_tableentry **table);

#endif
