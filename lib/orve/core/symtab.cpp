/* symtab.cpp - closed symbol tables: hashing, lookup/insert/delete, iteration, statistics,
 * and the growth rule for arrays and tables.
 *
 * Holds: sy_hash, sy_initialize, sy_find (with its insertion and deletion steps), sy_get,
 * sy_dump, sy_statistics, sy_resize_calc, sy_resize_array, sy_resize, and the comparisons
 * sy_vstringequal1 / sy_vstringequal2 that the open hash caches share.
 *
 * Status codes: sy_error from sy_find; true/false from sy_get and the resize calls; sy_dump
 * passes on the first non-zero answer of its routine. No call allocates except the resizes.
 *
 * Limits: names up to 128 characters; every chain or free-list walk stops after tablesize
 * steps and at the first link outside 1..tablesize-1, so a damaged array (an image read from a
 * file) can give wrong answers but never a read or write outside the array or an endless loop.
 *
 * Traps: the array is 1-based in the description and 0-based in memory (entry i lives at
 * table[i - 1]). The header entry's `indx` is a chain head like every other. Names are counted
 * text; nothing here writes a NUL. In the mixed case modes the folded name only picks the chain:
 * stored names keep the case they were added with.
 */
#include "core/symtab.h"

#include "core/vstring.h"

#include <orve/os_environment.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Hash bits a table of `tablesize` entries can carry: the header's value cut to the largest n
// with 2^n <= tablesize, so that no hash value points past the header.
int32_t table_bits(int8_t hashsize, int32_t tablesize) {
    int32_t maxbits = std::bit_width(static_cast<uint32_t>(tablesize)) - 1;
    int32_t bits = hashsize;
    if (bits > maxbits) bits = maxbits;
    if (bits < 0) bits = 0;
    return bits;
}

// A view of a caller's array with 1-based entries and bounds-checked links.
template <class E> struct table_view {
    E *base;
    sy_tableindex size;

    E &at(sy_tableindex i) const { return base[i - 1]; }
    E &header() const { return base[size - 1]; }
    // True when i names an entry that can hold a name.
    bool entry(sy_tableindex i) const { return i >= 1 && i < size; }
};

// The name stored in an entry as a bounded count.
inline int32_t name_len(const sy_vstring &v) {
    return v.length < 0 ? 0 : (v.length > SY_NAME_MAX ? SY_NAME_MAX : v.length);
}

// The chain of a (folded) name: 1 .. tablesize. A table made by sy_initialize spreads its
// names over all its entries; a table without the mark keeps the sy_hash chains of its bits.
sy_tableindex chain_of(const sy_tableheader &hdr, const char *key, int32_t n, int32_t tablesize) {
    if (hdr.placement == SY_PLACEMENT_SPREAD) {
        const uint64_t top = orve::sy_spread_text(key, n) >> 32;
        return static_cast<sy_tableindex>((top * static_cast<uint32_t>(tablesize)) >> 32) + 1;
    }
    return orve::sy_hash_text(key, n, table_bits(hdr.hashsize, tablesize));
}

sy_casesensitivity table_mode(int32_t raw) {
    switch (raw) {
    case sy_casesensitive:
    case sy_caseboth:
    case sy_casebothdefault:
        return static_cast<sy_casesensitivity>(raw);
    default:
        return sy_caseinsensitive;
    }
}

// Takes a free entry (the head, or with a range the first in [lo, hi]) and links it at the
// head of chain `bucket` with the given name. Returns its index, or 0 when there is none.
sy_tableindex sy_find_addit(const table_view<sy_tableentry> &t, sy_tableindex bucket,
                            const char *name, int32_t n, bool ranged, sy_tableindex lo,
                            sy_tableindex hi) {
    sy_tableentry &hdr = t.header();
    sy_tableindex prev = 0;
    sy_tableindex cur = hdr.next;
    for (sy_tableindex steps = 0;; ++steps) {
        if (!t.entry(cur) || steps >= t.size) return 0;
        if (!ranged || (lo <= cur && cur <= hi)) break;
        prev = cur;
        cur = t.at(cur).next;
    }
    sy_tableentry &e = t.at(cur);
    if (prev == 0)
        hdr.next = e.next;
    else
        t.at(prev).next = e.next;
    e.next = t.at(bucket).indx;
    t.at(bucket).indx = cur;
    e.u.name.length = n;
    if (n > 0) std::memcpy(e.u.name.body, name, static_cast<size_t>(n));
    return cur;
}

// Unlinks entry `victim` from chain `bucket`, empties it and pushes it on the free list.
void sy_delete_entry(const table_view<sy_tableentry> &t, sy_tableindex bucket,
                     sy_tableindex victim) {
    sy_tableindex prev = 0;
    sy_tableindex cur = t.at(bucket).indx;
    sy_tableindex steps = 0;
    while (t.entry(cur) && cur != victim && steps++ < t.size) {
        prev = cur;
        cur = t.at(cur).next;
    }
    if (cur != victim) return;
    sy_tableentry &e = t.at(victim);
    if (prev == 0)
        t.at(bucket).indx = e.next;
    else
        t.at(prev).next = e.next;
    e.u.name.length = 0;
    e.next = t.header().next;
    t.header().next = victim;
}

// n bytes of a and b equal, compared in words (the last word overlaps the one before it):
// names are short, and a library call costs more than the compare.
inline bool same_bytes(const char *a, const char *b, int32_t n) {
    if (n < 8) {
        for (int32_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    uint64_t differ = 0;
    for (int32_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        differ |= x ^ y;
    }
    uint64_t x, y;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return (differ | (x ^ y)) == 0;
}

} // namespace

bool sy_vstringequal1(const char *a, int32_t alen, const char *b, int32_t blen) {
    return alen == blen && (alen <= 0 || std::memcmp(a, b, static_cast<size_t>(alen)) == 0);
}

int sy_vstringequal2(const char *searched, int32_t slen, const char *stored, int32_t tlen) {
    if (slen != tlen) return 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(searched);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(stored);
    int cls = 3;
    for (int32_t i = 0; i < slen; ++i) {
        if (s[i] == t[i]) continue;
        unsigned char fs = lower_case(s[i]);
        if (fs == t[i])
            cls = 2;
        else if (fs == lower_case(t[i]))
            cls = 1;
        else
            return 0;
    }
    return cls;
}

uint32_t sy_hash(const vstring *symbol, int32_t hashsize) {
    return orve::sy_hash_text(symbol->body, orve::cs_len(symbol), hashsize);
}

void sy_initialize(sy_tableentry *table, int32_t tablesize, sy_casesensitivity case_sensitive) {
    if (table == nullptr || tablesize < 1) return;
    const sy_tableindex size = static_cast<sy_tableindex>(tablesize);
    table_view<sy_tableentry> t{table, size};
    for (sy_tableindex i = 1; i < size; ++i) {
        t.at(i).next = i + 1;
        t.at(i).indx = size;
        t.at(i).u.name.length = 0;
    }
    sy_tableentry &hdr = t.header();
    hdr.next = 1;
    hdr.indx = size;
    std::memset(&hdr.u, 0, sizeof hdr.u);
    hdr.u.header.hashsize = static_cast<int8_t>(std::max(1, table_bits(127, tablesize)));
    hdr.u.header.casesensitive = case_sensitive;
    hdr.u.header.placement = SY_PLACEMENT_SPREAD;
}

namespace {

// The chain of the name and the entry of that chain that sy_find settles on: `key` receives the
// name as the table keeps it (folded unless the table is case-sensitive); found is 0 when no
// entry matches, ambiguous is set in the mixed modes when several match equally well.
struct located {
    sy_tableindex bucket;
    sy_tableindex found;
    bool ambiguous;
};

template <class E>
[[gnu::always_inline]] inline located locate(const table_view<E> &t, sy_casesensitivity mode,
                                             const char *name, int32_t n, bool newsym,
                                             char *key) {
    const sy_tableheader &hdr = t.header().u.header;
    const bool mixed = mode == sy_caseboth || mode == sy_casebothdefault;

    // The local copy: folded unless the table is case-sensitive. It picks the chain; the
    // mixed modes compare and store the name as the caller wrote it.
    if (mode == sy_casesensitive) {
        if (n > 0) std::memcpy(key, name, static_cast<size_t>(n));
    } else {
        // Folded a word at a time: the hash reads the key in words, and words stored byte by
        // byte just before cost a stall on each load.
        lower_case_copy(key, name, n);
    }
    const sy_tableindex bucket = chain_of(hdr, key, n, static_cast<int32_t>(t.size));

    orve::sy_match match{mode == sy_casebothdefault, newsym};
    sy_tableindex found = 0;
    sy_tableindex cur = t.at(bucket).indx;
    for (sy_tableindex steps = 0; t.entry(cur) && steps < t.size; ++steps) {
        const sy_vstring &stored = t.at(cur).u.name;
        if (!mixed) {
            if (name_len(stored) == n && same_bytes(key, stored.body, n)) {
                found = cur;
                break;
            }
        } else {
            bool stop = false;
            if (match.offer(sy_vstringequal2(name, n, stored.body, name_len(stored)), stop))
                found = cur;
            if (stop) break;
        }
        cur = t.at(cur).next;
    }
    return {bucket, found, mixed && match.ambiguous()};
}

// n bytes of `name` mapped by Word (bytewise) equal the n stored bytes: what sy_find's compare
// of its folded copy gives, without the copy.
template <uint64_t (*Word)(uint64_t)>
[[gnu::always_inline]] inline bool same_mapped(const char *name, const char *stored, int32_t n) {
    const auto load = [](const char *p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    if (n < 8) {
        for (int32_t i = 0; i < n; ++i)
            if (static_cast<char>(Word(static_cast<unsigned char>(name[i]))) != stored[i])
                return false;
        return true;
    }
    uint64_t differ = 0;
    for (int32_t i = 0; i + 8 <= n; i += 8) differ |= Word(load(name + i)) ^ load(stored + i);
    return (differ | (Word(load(name + n - 8)) ^ load(stored + n - 8))) == 0;
}

// The lookup of a table with the spreading placement that compares whole names (case-blind or
// case-sensitive): the name is hashed and compared as it is read, each word mapped as the
// table keeps its names, where sy_find first makes a folded copy.
template <uint64_t (*Word)(uint64_t)>
sy_tableindex lookup_mapped(const table_view<const sy_tableentry> &t, const char *name, int32_t n) {
    const uint64_t top = orve::sy_spread_words<Word>(name, n) >> 32;
    const sy_tableindex bucket = static_cast<sy_tableindex>((top * t.size) >> 32) + 1;
    sy_tableindex cur = t.at(bucket).indx;
    for (sy_tableindex steps = 0; t.entry(cur) && steps < t.size; ++steps) {
        const sy_vstring &stored = t.at(cur).u.name;
        if (name_len(stored) == n && same_mapped<Word>(name, stored.body, n)) return cur;
        cur = t.at(cur).next;
    }
    return 0;
}

} // namespace

sy_tableindex sy_lookup(const char *name, int32_t n, const sy_tableentry *table, int32_t tablesize) {
    if (n > SY_NAME_MAX || table == nullptr || tablesize < 1) return 0;
    if (n < 0) n = 0;
    const table_view<const sy_tableentry> t{table, static_cast<sy_tableindex>(tablesize)};
    const sy_tableheader &hdr = t.header().u.header;
    const sy_casesensitivity mode = table_mode(hdr.casesensitive);
    if (hdr.placement == SY_PLACEMENT_SPREAD) {
        if (mode == sy_caseinsensitive) return lookup_mapped<lower_case_word>(t, name, n);
        if (mode == sy_casesensitive) return lookup_mapped<orve::sy_same_word>(t, name, n);
    }
    char key[SY_NAME_MAX];
    const located r = locate(t, mode, name, n, false, key);
    return r.ambiguous ? 0 : r.found;
}

sy_error sy_find(const vstring *symbol, sy_tableentry *table_, int32_t tablesize_,
                 sy_actions action, sy_tableindex *first_, sy_tableindex last_) {
    if (symbol->length > SY_NAME_MAX) return sy_toolong;
    const bool adding = action == sy_newsym || action == sy_oldnewsym;
    if (table_ == nullptr || tablesize_ < 1) {
        *first_ = static_cast<sy_tableindex>(tablesize_);
        return adding ? sy_noroom : sy_notfound;
    }
    const int32_t n = symbol->length < 0 ? 0 : symbol->length;
    const table_view<sy_tableentry> t{table_, static_cast<sy_tableindex>(tablesize_)};
    const sy_casesensitivity mode = table_mode(t.header().u.header.casesensitive);
    char key[SY_NAME_MAX];
    const located r = locate(t, mode, symbol->body, n, action == sy_newsym, key);
    const sy_tableindex bucket = r.bucket;
    const sy_tableindex found = r.found;

    const sy_tableindex none = t.size;
    if (r.ambiguous) {
        *first_ = found;
        return sy_duplicate;
    }
    const bool ranged = last_ != none;
    const sy_tableindex lo = *first_;
    if (found != 0) {
        *first_ = found;
        if (ranged && !(lo <= found && found <= last_))
            return action == sy_newsym ? sy_duplicate : sy_outrange;
        switch (action) {
        case sy_oldsym:
            return sy_success;
        case sy_newsym:
            return sy_duplicate;
        case sy_oldnewsym:
            // A caseboth table remembers the letter case of the latest use of the name.
            if (mode == sy_caseboth && n > 0)
                std::memcpy(t.at(found).u.name.body, symbol->body, static_cast<size_t>(n));
            return sy_success;
        case sy_deletesym:
            sy_delete_entry(t, bucket, found);
            return sy_success;
        }
        return sy_success;
    }
    if (!adding) {
        *first_ = none;
        return sy_notfound;
    }
    const char *stored = mode == sy_caseinsensitive ? key : symbol->body;
    sy_tableindex added = sy_find_addit(t, bucket, stored, n, ranged, lo, last_);
    if (added == 0) {
        *first_ = none;
        return sy_noroom;
    }
    *first_ = added;
    return sy_success;
}

bool sy_get(const sy_tableentry *table, int32_t tablesize, sy_tableindex *next1,
            sy_tableindex *next2, vstring *symbol) {
    if (table == nullptr || tablesize < 1) return false;
    const table_view<const sy_tableentry> t{table, static_cast<sy_tableindex>(tablesize)};
    auto deliver = [&](sy_tableindex bucket, sy_tableindex e) {
        const sy_vstring &name = t.at(e).u.name;
        orve::cs_set(symbol, name.body, name_len(name));
        *next1 = bucket;
        *next2 = e;
        return true;
    };
    const sy_tableindex b = *next1;
    if (b != 0 && t.entry(*next2)) {
        sy_tableindex e = t.at(*next2).next;
        if (t.entry(e)) return deliver(b, e);
    }
    // Buckets run 1 .. tablesize; 64-bit so that a cursor at the top cannot wrap.
    for (uint64_t k = (b == 0) ? 1 : uint64_t{b} + 1; k <= t.size; ++k) {
        const sy_tableindex bucket = static_cast<sy_tableindex>(k);
        sy_tableindex head = t.at(bucket).indx;
        if (t.entry(head)) return deliver(bucket, head);
    }
    return false;
}

int32_t sy_dump(const sy_tableentry *table, int32_t tablesize, sy_dump_routine dump) {
    if (table == nullptr || tablesize < 1 || dump == nullptr) return 0;
    const table_view<const sy_tableentry> t{table, static_cast<sy_tableindex>(tablesize)};
    for (sy_tableindex bucket = 1; bucket <= t.size; ++bucket) {
        sy_tableindex cur = t.at(bucket).indx;
        for (sy_tableindex steps = 0; t.entry(cur) && steps < t.size; ++steps) {
            int32_t r = dump(&t.at(cur).u.name, cur);
            if (r != 0) return r;
            cur = t.at(cur).next;
        }
    }
    return 0;
}

void sy_statistics(const sy_tableentry *table, int32_t tablesize, int32_t *entrycount,
                   double *percentfull, double *percentchain, double *avelength,
                   int32_t *maxlength) {
    int64_t names = 0, chains = 0, longest = 0;
    if (table != nullptr && tablesize >= 1) {
        const table_view<const sy_tableentry> t{table, static_cast<sy_tableindex>(tablesize)};
        for (sy_tableindex bucket = 1; bucket <= t.size; ++bucket) {
            int64_t len = 0;
            sy_tableindex cur = t.at(bucket).indx;
            for (sy_tableindex steps = 0; t.entry(cur) && steps < t.size; ++steps) {
                ++len;
                cur = t.at(cur).next;
            }
            names += len;
            if (len > 0) ++chains;
            if (len > longest) longest = len;
        }
    }
    *entrycount = static_cast<int32_t>(names);
    // A table of one entry has no room for names: it is reported 0% full, not a division by 0.
    *percentfull = tablesize > 1 ? static_cast<double>(names) / (tablesize - 1) * 100.0 : 0.0;
    *percentchain = tablesize > 0 ? static_cast<double>(chains) / tablesize * 100.0 : 0.0;
    *avelength = chains > 0 ? static_cast<double>(names) / static_cast<double>(chains) : 0.0;
    *maxlength = static_cast<int32_t>(longest);
}

bool sy_resize_calc(int32_t *cur_size, int32_t max_size, int32_t need) {
    const int64_t grown = int64_t{*cur_size} + need;
    if (grown > max_size || grown < 0) return false;
    const int64_t size = grown * 3 / 2; // new * 1.5, truncated toward zero
    *cur_size = static_cast<int32_t>(size < max_size ? size : max_size);
    return true;
}

bool sy_resize_array(int32_t *cur_size, int32_t max_size, int32_t need, int32_t element_bytes,
                     void **array_adr) {
    int32_t size = *cur_size;
    if (element_bytes < 1 || !sy_resize_calc(&size, max_size, need)) return false;
    const uint64_t bytes = uint64_t(size) * uint64_t(element_bytes);
    if (bytes > UINT32_MAX) return false;
    void *block = os_malloc(static_cast<unsigned>(bytes));
    if (block == nullptr) return false;
    // Copies what the old array held, never more than the new one can take.
    const int32_t old = *cur_size < 0 ? 0 : *cur_size;
    const uint64_t keep = uint64_t(old < size ? old : size) * uint64_t(element_bytes);
    if (*array_adr != nullptr && keep > 0) std::memcpy(block, *array_adr, keep);
    os_free(*array_adr);
    *array_adr = block;
    *cur_size = size;
    return true;
}

namespace {

// Re-inserts every name of `from` into the freshly initialised `to` at its own index: the
// chain heads and links are rebuilt for the new hash size, and the free list is left holding
// the unused indexes in increasing order (what adding each name with the range [i, i] gives).
// False when a name does not fit the new size or an index shows up twice (a damaged table).
//
// The names are linked in the order of the old chains (buckets ascending, each chain from its
// head), so the new chains come out the same whatever the memory layout. A large table is
// walked in three passes, each reading ahead of itself: the old chains give that order, then
// each name is hashed and stored, then linked. Walking it in one pass would wait on a cache
// miss for nearly every name.
bool sy_copy(const table_view<sy_tableentry> &from, const table_view<sy_tableentry> &to,
             unsigned char *used, sy_tableindex *order, sy_tableindex *chain) {
    constexpr sy_tableindex AHEAD = 32; // entries read ahead in each pass
    const sy_tableheader &hdr = to.header().u.header;
    const sy_casesensitivity mode = table_mode(hdr.casesensitive);
    sy_tableindex count = 0;
    for (sy_tableindex bucket = 1; bucket <= from.size; ++bucket) {
        if (bucket + AHEAD <= from.size) {
            const sy_tableindex ahead = from.at(bucket + AHEAD).indx;
            if (from.entry(ahead)) __builtin_prefetch(&from.at(ahead));
        }
        sy_tableindex cur = from.at(bucket).indx;
        for (sy_tableindex steps = 0; from.entry(cur) && steps < from.size; ++steps) {
            if (!to.entry(cur) || used[cur]) return false;
            used[cur] = 1;
            order[count++] = cur;
            cur = from.at(cur).next;
        }
    }
    for (sy_tableindex k = 0; k < count; ++k) {
        if (k + AHEAD < count) {
            __builtin_prefetch(&from.at(order[k + AHEAD]));
            __builtin_prefetch(&to.at(order[k + AHEAD]), 1);
        }
        const sy_tableindex cur = order[k];
        const sy_vstring &name = from.at(cur).u.name;
        const int32_t n = name_len(name);
        char key[SY_NAME_MAX];
        for (int32_t i = 0; i < n; ++i)
            key[i] = mode == sy_casesensitive
                         ? name.body[i]
                         : static_cast<char>(lower_case(static_cast<unsigned char>(name.body[i])));
        chain[k] = chain_of(hdr, key, n, static_cast<int32_t>(to.size));
        sy_tableentry &e = to.at(cur);
        e.u.name.length = n;
        if (n > 0) std::memcpy(e.u.name.body, name.body, static_cast<size_t>(n));
    }
    for (sy_tableindex k = 0; k < count; ++k) {
        if (k + AHEAD < count) {
            __builtin_prefetch(&to.at(chain[k + AHEAD]), 1);
            __builtin_prefetch(&to.at(order[k + AHEAD]), 1);
        }
        sy_tableentry &e = to.at(order[k]);
        e.next = to.at(chain[k]).indx;
        to.at(chain[k]).indx = order[k];
    }
    // The free list: every index not taken, in increasing order.
    sy_tableindex *link = &to.header().next;
    for (sy_tableindex i = 1; i < to.size; ++i) {
        if (used[i]) continue;
        *link = i;
        link = &to.at(i).next;
    }
    *link = to.size;
    return true;
}

} // namespace

bool sy_resize(int32_t *cur_size, int32_t max_size, int32_t need, sy_tableentry **table) {
    int32_t size = *cur_size;
    if (!sy_resize_calc(&size, max_size, need) || size < 1) return false;
    const uint64_t bytes = uint64_t(size) * sizeof(sy_tableentry);
    if (bytes > UINT32_MAX) return false;
    auto *fresh = static_cast<sy_tableentry *>(os_malloc(static_cast<unsigned>(bytes)));
    if (fresh == nullptr) return false;
    auto *used = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(size), 1));
    // The order of the old names and the chain of each: at most one per old entry.
    const size_t names = *table != nullptr && *cur_size >= 1 ? static_cast<size_t>(*cur_size) : 1;
    auto *order = static_cast<sy_tableindex *>(std::malloc(2 * names * sizeof(sy_tableindex)));
    if (used == nullptr || order == nullptr) {
        std::free(used);
        std::free(order);
        os_free(fresh);
        return false;
    }
    const bool had = *table != nullptr && *cur_size >= 1;
    const table_view<sy_tableentry> from{*table, had ? static_cast<sy_tableindex>(*cur_size) : 0};
    sy_casesensitivity mode =
        had ? table_mode(from.header().u.header.casesensitive) : sy_caseinsensitive;
    sy_initialize(fresh, size, mode);
    const table_view<sy_tableentry> to{fresh, static_cast<sy_tableindex>(size)};
    const bool ok = !had || sy_copy(from, to, used, order, order + names);
    std::free(used);
    std::free(order);
    if (!ok) {
        os_free(fresh);
        return false;
    }
    os_free(*table);
    *table = fresh;
    *cur_size = size;
    return true;
}
