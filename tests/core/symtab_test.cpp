// Closed symbol tables: the name hash, the fixed entry layout, lookups in every case mode,
// pinned insertion, deletion and reuse, iteration, statistics and growth.
// Hash values and bucket numbers below were computed with a separate Python model of the hash.
#include "support/cs_fixtures.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "support/orve_test.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using orve_test::vs;

std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

// A table in an array of its own; entry i is t[i - 1].
struct Table {
    std::vector<sy_tableentry> t;
    int32_t size;
    Table(int32_t n, sy_casesensitivity mode) : t(static_cast<size_t>(n)), size(n) {
        sy_initialize(t.data(), n, mode);
    }
    sy_tableentry &at(sy_tableindex i) { return t[i - 1]; }
    // Turns the fresh table into one as an image compiled by an earlier build holds it: no
    // placement mark, so its chains are those of sy_hash with the header's bits.
    void legacy() { at(static_cast<sy_tableindex>(size)).u.header.placement = 0; }

    // Returns the result; *index receives what sy_find puts in first_.
    sy_error find(const std::string &name, sy_actions action, sy_tableindex *index = nullptr,
                  sy_tableindex first = 0, sy_tableindex last = 0) {
        vstring v = vs(name);
        sy_tableindex f = first;
        sy_tableindex l = last == 0 ? static_cast<sy_tableindex>(size) : last;
        sy_error r = sy_find(&v, t.data(), size, action, &f, l);
        if (index) *index = f;
        return r;
    }
    sy_tableindex add(const std::string &name) {
        sy_tableindex i = 0;
        EXPECT_EQ(find(name, sy_newsym, &i), sy_success) << name;
        return i;
    }
    std::vector<std::pair<std::string, sy_tableindex>> all() {
        std::vector<std::pair<std::string, sy_tableindex>> out;
        sy_tableindex n1 = 0, n2 = 0;
        vstring name;
        for (int guard = 0; guard <= size && sy_get(t.data(), size, &n1, &n2, &name); ++guard)
            out.emplace_back(text(name), n2);
        return out;
    }
};

TEST(SyHash, MatchesReferenceValues) {
    struct Case {
        std::string text;
        int32_t bits;
        uint32_t want;
    } cases[] = {
        {"", 8, 1},        // empty: (0 * k) >> s, plus 1
        {"", 31, 1},       //
        {"a", 8, 245},     // one byte step
        {"abcd", 10, 474}, // one word step, no byte step
        {"abcde", 10, 61}, // one word step and one byte step
        {"abcde", 31, 126421197},
        {"abcd", 1, 1},
        {"Postmaster", 16, 5693},
        {"host.example.com", 30, 193857223},
        {std::string(128, 'x'), 31, 1239750721},
        {"\xff\x80\x01", 12, 1709}, // bytes above 127 count as unsigned
    };
    for (const auto &c : cases) {
        vstring v = vs(c.text);
        EXPECT_EQ(sy_hash(&v, c.bits), c.want) << c.text.size() << " chars, " << c.bits;
    }
    vstring v = vs("anything");
    EXPECT_EQ(sy_hash(&v, 0), 1u);
}

TEST(SyInitialize, HashBitsFollowTheTableSize) {
    const std::pair<int32_t, int> cases[] = {{1, 1},   {2, 1},   {3, 1},       {4, 2},
                                             {7, 2},   {8, 3},   {15, 3},      {16, 4},
                                             {512, 9}, {513, 9}, {1000001, 19}};
    for (auto [size, bits] : cases) {
        Table tb(size, sy_casesensitive);
        sy_tableentry &hdr = tb.at(static_cast<sy_tableindex>(size));
        EXPECT_EQ(hdr.u.header.hashsize, bits) << size;
        EXPECT_EQ(hdr.u.header.casesensitive, sy_casesensitive);
        EXPECT_EQ(hdr.next, 1u);
        EXPECT_EQ(hdr.indx, static_cast<sy_tableindex>(size));
        if (size > 16) continue;
        for (int32_t i = 1; i < size; ++i) {
            EXPECT_EQ(tb.at(i).next, static_cast<sy_tableindex>(i + 1));
            EXPECT_EQ(tb.at(i).indx, static_cast<sy_tableindex>(size));
        }
    }
}

uint32_t u32(const std::vector<unsigned char> &b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The bytes of a 4-entry table after adding "Ab" (stored folded; "ab" hashes to 2 of 4), as
// the compiled configuration image of an earlier build holds them; a copy at another address
// answers the same. A table made now carries the placement mark after the case mode.
TEST(SyTable, ByteLayoutAndUseAtAnotherAddress) {
    Table fresh(4, sy_caseinsensitive);
    std::vector<unsigned char> head(140);
    std::memcpy(head.data(), &fresh.at(4), head.size());
    EXPECT_EQ(u32(head, 16), SY_PLACEMENT_SPREAD);

    Table tb(4, sy_caseinsensitive);
    tb.legacy();
    EXPECT_EQ(tb.add("Ab"), 1u);
    std::vector<unsigned char> img(4 * 140);
    std::memcpy(img.data(), tb.t.data(), img.size());
    EXPECT_EQ(u32(img, 0), 4u); // entry 1: end of its chain
    EXPECT_EQ(u32(img, 4), 4u); // entry 1: chain of hash 1 empty
    EXPECT_EQ(u32(img, 8), 2u); // name length
    EXPECT_EQ(img[12], 'a');
    EXPECT_EQ(img[13], 'b');
    EXPECT_EQ(u32(img, 140), 3u); // entry 2: free list goes on to 3
    EXPECT_EQ(u32(img, 144), 1u); // chain of hash 2 starts at entry 1
    EXPECT_EQ(u32(img, 280), 4u); // entry 3: last free entry
    EXPECT_EQ(u32(img, 284), 4u);
    EXPECT_EQ(u32(img, 420), 2u); // header: free list head
    EXPECT_EQ(u32(img, 424), 4u); // chain of hash 4 empty
    EXPECT_EQ(img[428], 2);       // hash bits
    EXPECT_EQ(img[429] | img[430] | img[431], 0);
    EXPECT_EQ(u32(img, 432), 0u); // sy_caseinsensitive
    EXPECT_EQ(u32(img, 436), 0u); // no placement mark

    std::vector<sy_tableentry> moved(4);
    std::memcpy(moved.data(), img.data(), img.size());
    vstring v = vs("AB");
    sy_tableindex first = 0;
    EXPECT_EQ(sy_find(&v, moved.data(), 4, sy_oldsym, &first, 4), sy_success);
    EXPECT_EQ(first, 1u);
}

TEST(SyFind, NameLengthLimit) {
    Table tb(16, sy_casesensitive);
    sy_tableindex idx = 77;
    EXPECT_EQ(tb.find(std::string(129, 'q'), sy_newsym, &idx, 77), sy_toolong);
    EXPECT_EQ(idx, 77u); // untouched
    EXPECT_EQ(tb.find(std::string(128, 'q'), sy_newsym, &idx), sy_success);
    EXPECT_EQ(tb.find(std::string(128, 'q'), sy_oldsym, &idx), sy_success);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(tb.find("", sy_newsym, &idx), sy_success); // the empty name is a name
    EXPECT_EQ(tb.find("", sy_oldsym, &idx), sy_success);
    EXPECT_EQ(idx, 2u);
}

TEST(SyFind, CaseInsensitiveAndCaseSensitive) {
    Table ci(16, sy_caseinsensitive);
    sy_tableindex a = ci.add("Host"), b = 0;
    EXPECT_EQ(ci.find("HOST", sy_oldsym, &b), sy_success);
    EXPECT_EQ(b, a);
    EXPECT_EQ(ci.find("hOsT", sy_newsym, &b), sy_duplicate);
    EXPECT_EQ(b, a);
    auto names = ci.all();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].first, "host");

    Table cs(16, sy_casesensitive);
    EXPECT_EQ(cs.add("Host"), 1u);
    EXPECT_EQ(cs.find("HOST", sy_oldsym, &b), sy_notfound);
    EXPECT_EQ(b, 16u);
    EXPECT_EQ(cs.add("HOST"), 2u);
    EXPECT_EQ(cs.all().size(), 2u);
}

TEST(SyClassComparison, ClassOfTheLastDifference) {
    struct Case {
        const char *searched, *stored;
        int cls;
    } cases[] = {
        {"abc", "abc", 3}, {"ABc", "abc", 2}, {"ABc", "ABC", 1},
        {"Ab", "aB", 1},   {"aB", "Ab", 2},   {"abd", "abc", 0},
        {"ab", "abc", 0},  {"a[", "A{", 0},   {"\xC4", "\xE4", 0}, // only ASCII letters fold
        {"", "", 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sy_vstringequal2(c.searched, int32_t(strlen(c.searched)), c.stored,
                                   int32_t(strlen(c.stored))),
                  c.cls)
            << c.searched << " / " << c.stored;
    }
}

// abc is added first and ABC second, so the chain runs ABC, abc.
TEST(SyFind, MixedModesRankStoredNames) {
    struct Case {
        sy_casesensitivity mode;
        const char *name;
        sy_actions action;
        sy_error want;
        sy_tableindex index;
    } cases[] = {
        {sy_caseboth, "Abc", sy_oldsym, sy_duplicate, 1}, // two candidates; last in chain
        {sy_caseboth, "abc", sy_oldsym, sy_success, 1},   // exact wins
        {sy_caseboth, "ABC", sy_oldsym, sy_success, 2},
        {sy_caseboth, "ABc", sy_deletesym, sy_duplicate, 1},
        {sy_caseboth, "abd", sy_oldsym, sy_notfound, 16},
        {sy_caseboth, "Abc", sy_newsym, sy_success, 3},        // case variants do not count
        {sy_casebothdefault, "ABc", sy_oldsym, sy_success, 1}, // class 2 over class 1
        {sy_casebothdefault, "aBC", sy_oldsym, sy_success, 1}, // 1 for ABC, 2 for abc
        {sy_caseboth, "aBC", sy_oldsym, sy_duplicate, 1},
        {sy_casebothdefault, "ABC", sy_oldsym, sy_success, 2},
    };
    for (const auto &c : cases) {
        Table tb(16, c.mode);
        ASSERT_EQ(tb.add("abc"), 1u);
        ASSERT_EQ(tb.add("ABC"), 2u);
        sy_tableindex idx = 0;
        EXPECT_EQ(tb.find(c.name, c.action, &idx), c.want) << c.mode << " " << c.name;
        EXPECT_EQ(idx, c.index) << c.mode << " " << c.name;
    }
}

TEST(SyFind, CaseBothDefaultLaterClassTwoReplacesEarlier) {
    // Both abc and aBc are class 2 for ABC; the one later in the chain (abc) is kept.
    Table tb(16, sy_casebothdefault);
    tb.add("abc");
    tb.add("aBc");
    sy_tableindex idx = 0;
    EXPECT_EQ(tb.find("ABC", sy_oldsym, &idx), sy_success);
    EXPECT_EQ(idx, 1u);
    Table both(16, sy_caseboth);
    both.add("abc");
    both.add("aBc");
    EXPECT_EQ(both.find("ABC", sy_oldsym, &idx), sy_duplicate);
    // A class-1 name after the class-2 one in the chain no longer counts.
    Table order(16, sy_casebothdefault);
    order.add("ABC");
    order.add("abc"); // chain: abc, ABC
    EXPECT_EQ(order.find("ABc", sy_oldsym, &idx), sy_success);
    EXPECT_EQ(idx, 2u);
    // Two class-1 names and no class-2 one: ambiguous in the default mode too.
    Table low(16, sy_casebothdefault);
    low.add("ABc");
    low.add("AbC");
    EXPECT_EQ(low.find("abc", sy_oldsym, &idx), sy_duplicate);
    EXPECT_EQ(idx, 1u);
}

TEST(SyFind, OldNewSymTakesTheCaseInCaseBothOnly) {
    Table both(16, sy_caseboth);
    both.add("abc");
    sy_tableindex idx = 0;
    EXPECT_EQ(both.find("ABc", sy_oldnewsym, &idx), sy_success);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(both.all()[0].first, "ABc");
    EXPECT_EQ(both.find("ABc", sy_oldsym, &idx), sy_success);

    Table dflt(16, sy_casebothdefault);
    dflt.add("abc");
    EXPECT_EQ(dflt.find("ABc", sy_oldnewsym, &idx), sy_success);
    EXPECT_EQ(dflt.all()[0].first, "abc");
    EXPECT_EQ(dflt.find("xyz", sy_oldnewsym, &idx), sy_success); // absent: added
    EXPECT_EQ(idx, 2u);
}

TEST(SyFind, PinnedRange) {
    Table tb(16, sy_casesensitive);
    sy_tableindex idx = 0;
    EXPECT_EQ(tb.find("five", sy_newsym, &idx, 5, 5), sy_success);
    EXPECT_EQ(idx, 5u);
    EXPECT_EQ(tb.find("other", sy_newsym, &idx, 5, 5), sy_noroom); // 5 is taken
    EXPECT_EQ(idx, 16u);
    EXPECT_EQ(tb.add("one"), 1u); // the free list still starts at 1
    EXPECT_EQ(tb.find("wide", sy_newsym, &idx, 3, 9), sy_success);
    EXPECT_EQ(idx, 3u);
    // Found outside the range: an add is a duplicate, everything else out of range.
    EXPECT_EQ(tb.find("one", sy_oldsym, &idx, 5, 5), sy_outrange);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(tb.find("one", sy_newsym, &idx, 5, 5), sy_duplicate);
    EXPECT_EQ(tb.find("one", sy_deletesym, &idx, 2, 9), sy_outrange);
    EXPECT_EQ(tb.find("one", sy_oldsym, &idx), sy_success); // still there
    EXPECT_EQ(tb.find("five", sy_oldsym, &idx, 5, 5), sy_success);
    EXPECT_EQ(idx, 5u);
}

TEST(SyFind, DeleteReusesTheLatestFreedIndexFirst) {
    Table tb(8, sy_caseinsensitive);
    for (auto n : {"a", "b", "c", "d"}) tb.add(n);
    sy_tableindex idx = 0;
    EXPECT_EQ(tb.find("B", sy_deletesym, &idx), sy_success);
    EXPECT_EQ(idx, 2u);
    EXPECT_EQ(tb.find("b", sy_oldsym, &idx), sy_notfound);
    EXPECT_EQ(idx, 8u);
    EXPECT_EQ(tb.find("b", sy_deletesym, &idx), sy_notfound);
    EXPECT_EQ(tb.find("a", sy_deletesym, &idx), sy_success);
    EXPECT_EQ(tb.find("d", sy_deletesym, &idx), sy_success);
    EXPECT_EQ(tb.add("x"), 4u);
    EXPECT_EQ(tb.add("y"), 1u);
    EXPECT_EQ(tb.add("z"), 2u);
    EXPECT_EQ(tb.add("w"), 5u);
    EXPECT_EQ(tb.find("c", sy_oldsym, &idx), sy_success);
    EXPECT_EQ(idx, 3u);
}

TEST(SyFind, FullTableAndTinyTables) {
    Table tb(4, sy_casesensitive);
    tb.add("1");
    tb.add("2");
    tb.add("3");
    sy_tableindex idx = 0;
    EXPECT_EQ(tb.find("4", sy_newsym, &idx), sy_noroom);
    EXPECT_EQ(idx, 4u);
    EXPECT_EQ(tb.find("4", sy_oldnewsym, &idx), sy_noroom);
    EXPECT_EQ(tb.find("2", sy_oldnewsym, &idx), sy_success);
    EXPECT_EQ(idx, 2u);

    Table one(1, sy_caseinsensitive); // only the header
    EXPECT_EQ(one.find("x", sy_newsym, &idx), sy_noroom);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(one.find("x", sy_oldsym, &idx), sy_notfound);
    EXPECT_TRUE(one.all().empty());
}

// In a table of 8 entries (3 bits, sy_hash placement) n7, n8, n9 hash to 2 and n24 to 8, whose
// chain head is the header's indx.
TEST(SyTable, IterationDumpAndStatisticsIncludeTheHeaderChain) {
    Table tb(8, sy_caseinsensitive);
    tb.legacy();
    for (auto n : {"n7", "n8", "n9", "n24"}) tb.add(n);
    EXPECT_EQ(tb.at(8).indx, 4u);
    EXPECT_EQ(tb.at(2).indx, 3u);
    using P = std::pair<std::string, sy_tableindex>;
    EXPECT_EQ(tb.all(), (std::vector<P>{{"n9", 3}, {"n8", 2}, {"n7", 1}, {"n24", 4}}));

    static std::vector<P> dumped;
    dumped.clear();
    EXPECT_EQ(sy_dump(tb.t.data(), 8,
                      [](const sy_vstring *name, sy_tableindex i) -> int32_t {
                          dumped.emplace_back(std::string(name->body, size_t(name->length)), i);
                          return 0;
                      }),
              0);
    EXPECT_EQ(dumped, (std::vector<P>{{"n9", 3}, {"n8", 2}, {"n7", 1}, {"n24", 4}}));
    dumped.clear();
    EXPECT_EQ(sy_dump(tb.t.data(), 8,
                      [](const sy_vstring *, sy_tableindex i) -> int32_t {
                          dumped.emplace_back("", i);
                          return i == 2 ? 42 : 0;
                      }),
              42);
    EXPECT_EQ(dumped.size(), 2u);
    EXPECT_EQ(sy_dump(tb.t.data(), 0, [](const sy_vstring *, sy_tableindex) { return 1; }), 0);

    int32_t count = -1, maxlen = -1;
    double full = -1, chain = -1, ave = -1;
    sy_statistics(tb.t.data(), 8, &count, &full, &chain, &ave, &maxlen);
    EXPECT_EQ(count, 4);
    EXPECT_DOUBLE_EQ(full, 4.0 / 7.0 * 100.0);
    EXPECT_DOUBLE_EQ(chain, 25.0);
    EXPECT_DOUBLE_EQ(ave, 2.0);
    EXPECT_EQ(maxlen, 3);

    Table empty(8, sy_caseinsensitive);
    sy_statistics(empty.t.data(), 8, &count, &full, &chain, &ave, &maxlen);
    EXPECT_EQ(count, 0);
    EXPECT_DOUBLE_EQ(ave, 0.0);
    EXPECT_EQ(maxlen, 0);
}

TEST(SyGet, EveryNameOnceAfterAddsAndDeletes) {
    Table tb(64, sy_casesensitive);
    std::set<std::string> want;
    for (int i = 0; i < 63; ++i) {
        tb.add("name" + std::to_string(i));
        want.insert("name" + std::to_string(i));
    }
    for (int i = 0; i < 63; i += 3) {
        EXPECT_EQ(tb.find("name" + std::to_string(i), sy_deletesym), sy_success);
        want.erase("name" + std::to_string(i));
    }
    std::multiset<std::string> got;
    std::map<sy_tableindex, int> seen;
    for (auto &[name, i] : tb.all()) {
        got.insert(name);
        ++seen[i];
        sy_tableindex idx = 0;
        EXPECT_EQ(tb.find(name, sy_oldsym, &idx), sy_success);
        EXPECT_EQ(idx, i);
    }
    EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
    EXPECT_EQ(seen.size(), want.size());
}

TEST(SyResizeCalc, GrowthRule) {
    struct Case {
        int32_t cur, max, need;
        bool ok;
        int32_t want;
    } cases[] = {
        {100, 1000000, 1, true, 151},
        {100, 1000000, 0, true, 150},
        {10, 20, 5, true, 20},
        {10, 20, 10, true, 20},
        {10, 20, 11, false, 10},
        {0, 10, 1, true, 1},
        {INT32_MAX - 1, INT32_MAX, 10, false, INT32_MAX - 1},
    };
    for (const auto &c : cases) {
        int32_t cur = c.cur;
        EXPECT_EQ(sy_resize_calc(&cur, c.max, c.need), c.ok) << c.cur << "+" << c.need;
        EXPECT_EQ(cur, c.want) << c.cur << "+" << c.need;
    }
}

TEST(SyResizeArray, KeepsContentsOrChangesNothing) {
    int32_t size = 4;
    void *arr = os_malloc(4 * sizeof(int32_t));
    for (int32_t i = 0; i < 4; ++i) static_cast<int32_t *>(arr)[i] = i + 1;
    ASSERT_TRUE(sy_resize_array(&size, 100, 2, sizeof(int32_t), &arr));
    EXPECT_EQ(size, 9);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int32_t *>(arr)[i], i + 1);
    void *before = arr;
    EXPECT_FALSE(sy_resize_array(&size, 10, 2, sizeof(int32_t), &arr));
    EXPECT_FALSE(sy_resize_array(&size, INT32_MAX, 100, 1 << 30, &arr)); // bytes past 32 bits
    EXPECT_EQ(arr, before);
    EXPECT_EQ(size, 9);
    os_free(arr);
}

sy_tableentry *heap_table(int32_t size, sy_casesensitivity mode) {
    auto *t = static_cast<sy_tableentry *>(os_malloc(size * sizeof(sy_tableentry)));
    sy_initialize(t, size, mode);
    return t;
}

TEST(SyResize, EveryNameKeepsItsIndex) {
    int32_t size = 16;
    sy_tableentry *t = heap_table(size, sy_caseboth);
    std::map<std::string, sy_tableindex> where;
    for (int i = 0; i < 15; ++i) {
        std::string name = (i % 2 ? "Name" : "nAME") + std::to_string(i);
        vstring v = vs(name);
        sy_tableindex idx = 0;
        ASSERT_EQ(sy_find(&v, t, size, sy_newsym, &idx, size), sy_success);
        where[name] = idx;
    }
    for (int i : {2, 7, 11}) {
        std::string name = (i % 2 ? "Name" : "nAME") + std::to_string(i);
        vstring v = vs(name);
        sy_tableindex idx = 0;
        ASSERT_EQ(sy_find(&v, t, size, sy_deletesym, &idx, size), sy_success);
        where.erase(name);
    }
    ASSERT_TRUE(sy_resize(&size, 1000, 10, &t));
    EXPECT_EQ(size, 39);
    EXPECT_EQ(t[size - 1].u.header.hashsize, 5);
    EXPECT_EQ(t[size - 1].u.header.casesensitive, sy_caseboth);
    for (auto &[name, idx] : where) {
        vstring v = vs(name);
        sy_tableindex got = 0;
        EXPECT_EQ(sy_find(&v, t, size, sy_oldsym, &got, size), sy_success) << name;
        EXPECT_EQ(got, idx) << name;
    }
    // The freed indexes come back lowest first, then the new room.
    for (sy_tableindex want : {3u, 8u, 12u, 16u, 17u}) {
        vstring v = vs("new" + std::to_string(want));
        sy_tableindex got = 0;
        EXPECT_EQ(sy_find(&v, t, size, sy_newsym, &got, size), sy_success);
        EXPECT_EQ(got, want);
    }
    sy_tableentry *before = t;
    EXPECT_FALSE(sy_resize(&size, 40, 10, &t));
    EXPECT_EQ(t, before);
    EXPECT_EQ(size, 39);
    // Shrinking below a used index fails and leaves the table alone.
    EXPECT_FALSE(sy_resize(&size, 1000, -30, &t));
    EXPECT_EQ(t, before);
    os_free(t);
}

TEST(SyResize, LargeTableStaysQuick) {
    int32_t size = 50001;
    sy_tableentry *t = heap_table(size, sy_caseinsensitive);
    for (int i = 0; i < 50000; ++i) {
        vstring v = vs("h" + std::to_string(i) + ".example");
        sy_tableindex idx = 0;
        ASSERT_EQ(sy_find(&v, t, size, sy_newsym, &idx, size), sy_success);
        ASSERT_EQ(idx, static_cast<sy_tableindex>(i + 1));
    }
    ASSERT_TRUE(sy_resize(&size, 1000000, 1, &t));
    EXPECT_EQ(size, 75003);
    for (int i = 0; i < 50000; i += 997) {
        vstring v = vs("H" + std::to_string(i) + ".EXAMPLE");
        sy_tableindex idx = 0;
        EXPECT_EQ(sy_find(&v, t, size, sy_oldsym, &idx, size), sy_success);
        EXPECT_EQ(idx, static_cast<sy_tableindex>(i + 1));
    }
    os_free(t);
}

// sy_lookup is sy_find(sy_oldsym) over the whole table for names in the caller's own buffer:
// the index of a success, 0 for every other answer (not found, a tie in the mixed modes, a
// name over 128 characters, no table), in every case mode and in a table of the old
// placement.
TEST(SyLookup, AnswersAsSyFindOldSym) {
    const std::string longest(128, 'q'), too_long(129, 'q');
    const std::vector<std::string> stored = {"abc", "ABC", "Host", "", longest, "relay17"};
    const std::vector<std::string> probes = {"abc", "ABC", "Abc", "aBC", "host", "HOST",
                                             "Host", "", longest, too_long, "relay18", "x"};
    for (sy_casesensitivity mode :
         {sy_caseinsensitive, sy_casesensitive, sy_caseboth, sy_casebothdefault}) {
        for (bool old_placement : {false, true}) {
            Table tb(32, mode);
            if (old_placement) tb.legacy();
            for (const std::string &n : stored) tb.find(n, sy_newsym);
            for (const std::string &n : probes) {
                sy_tableindex idx = 0;
                const sy_error e = tb.find(n, sy_oldsym, &idx);
                EXPECT_EQ(sy_lookup(n.data(), static_cast<int32_t>(n.size()), tb.t.data(), tb.size),
                          e == sy_success ? idx : 0u)
                    << mode << " " << old_placement << " " << n;
            }
        }
    }
    // The word fold the lookup applies to short names byte by byte is the table's fold.
    for (int c = 0; c < 256; ++c)
        ASSERT_EQ(lower_case_word(static_cast<uint64_t>(c)), lower_case(static_cast<unsigned char>(c)))
            << c;
    // Names of every length up to 40 in both letter cases, with bytes above 127 (which do not
    // fold) and bytes next to the letters, each found by its other forms exactly when sy_find
    // finds it: the lookup hashes and compares the name word by word as it reads it.
    for (sy_casesensitivity mode : {sy_caseinsensitive, sy_casesensitive}) {
        Table tb(256, mode);
        std::vector<std::string> names;
        for (size_t n = 0; n <= 40; ++n) {
            std::string name;
            for (size_t i = 0; i < n; ++i) name += "aZ@[`{\xC4\xE4m"[(i * 7 + n) % 9];
            names.push_back(name);
            tb.find(name, sy_newsym);
        }
        for (const std::string &name : names) {
            std::string upper = name, lower = name;
            for (char &c : upper) c = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
            for (char &c : lower) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
            for (const std::string &probe : {name, upper, lower, name + "x"}) {
                sy_tableindex idx = 0;
                const sy_error e = tb.find(probe, sy_oldsym, &idx);
                EXPECT_EQ(sy_lookup(probe.data(), static_cast<int32_t>(probe.size()), tb.t.data(),
                                    tb.size),
                          e == sy_success ? idx : 0u)
                    << mode << " " << probe;
            }
        }
    }
    Table tb(8, sy_caseinsensitive);
    tb.add("");
    EXPECT_EQ(sy_lookup("x", -3, tb.t.data(), tb.size), 1u); // a negative count is the empty name
    EXPECT_EQ(sy_lookup("x", 1, nullptr, 8), 0u);
    EXPECT_EQ(sy_lookup("", 0, tb.t.data(), 0), 0u);
}

// A table read from a file may be damaged: walks stay inside the array and end.
TEST(SyTable, DamagedTableIsWalkedSafely) {
    Table tb(8, sy_caseinsensitive);
    tb.legacy();
    for (auto n : {"n7", "n8", "n9"}) tb.add(n);
    tb.at(1).next = 3;    // chain 3 -> 2 -> 1 -> 3 ... a cycle
    tb.at(2).indx = 1000; // a chain head past the end
    tb.at(8).u.header.hashsize = 100;
    tb.at(8).next = 4000000000; // free list head past the end
    sy_tableindex idx = 0;
    tb.find("nothere", sy_oldsym, &idx);
    EXPECT_EQ(tb.find("zz", sy_newsym, &idx), sy_noroom);
    EXPECT_LE(tb.all().size(), 8u);
    int32_t count, maxlen;
    double full, chain, ave;
    sy_statistics(tb.t.data(), 8, &count, &full, &chain, &ave, &maxlen);
    EXPECT_LE(maxlen, 8);
    int32_t sz = 8;
    sy_tableentry *t = heap_table(8, sy_caseinsensitive);
    std::memcpy(t, tb.t.data(), 8 * sizeof(sy_tableentry));
    t[7].u.header.hashsize = 3;
    t[1].indx = 3;                            // restore the chain head of hash 2, keep the cycle
    EXPECT_FALSE(sy_resize(&sz, 100, 1, &t)); // an index seen twice
    os_free(t);
}

// The spreading hash places names in tables that compiled images keep, so its values never
// change: names of every length from 0 to 40 (one word and less, several words, a last word
// that overlaps the one before) against a plain model that takes each 8-byte word in turn,
// and fixed values from the Python model of it.
TEST(SySpreadText, AgreesWithTheWordByWordModel) {
    const auto model = [](const std::string &b) {
        const uint64_t k = 0xbf58476d1ce4e5b9ull;
        const size_t n = b.size();
        uint64_t h = 0x9e3779b97f4a7c15ull * (n + 1);
        const auto mix = [&](size_t from, size_t count) {
            uint64_t w = 0;
            for (size_t j = 0; j < count; ++j)
                w |= uint64_t(static_cast<unsigned char>(b[from + j])) << (8 * j);
            h = (h ^ w) * k;
            h ^= h >> 31;
        };
        size_t i = 0;
        for (; i + 8 <= n; i += 8) mix(i, 8);
        if (i < n) {
            if (n >= 8)
                mix(n - 8, 8);
            else
                mix(0, n);
        }
        h ^= h >> 33;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 29;
        return h;
    };
    for (int fill = 0; fill < 3; ++fill) {
        for (size_t n = 0; n <= 40; ++n) {
            std::string b(n, '\0');
            for (size_t j = 0; j < n; ++j)
                b[j] = static_cast<char>(fill == 0 ? 'A' + j : fill == 1 ? 0xFF - j : 37 * j + 1);
            ASSERT_EQ(orve::sy_spread_text(b.data(), static_cast<int32_t>(n)), model(b))
                << "fill " << fill << " length " << n;
        }
    }
    const std::pair<const char *, uint64_t> fixed[] = {
        {"", 0x6a0b7dffca09be67ull},
        {"P", 0xc59f412f7fbada99ull},
        {"P1", 0x932428f45906c24aull},
        {"FIL", 0xc9dde1c6b36dcc96ull},
        {"FILE", 0x0a224e86325e74cfull},
        {"$VERB", 0x4c7177ec9c6193dbull},
        {"FILE/1", 0xcf5cf77c681d6bd1ull},
        {"$ROUTINE", 0x4fcd276f35db1a22ull},
        {"ALGORITHM", 0xf6eabd21275c9708ull},
        {"P1.$DESCRIPTION", 0x93ac53c3588ce328ull},
        {"ALGORITHM.$POSITION", 0x1f507aa3978cb22full},
        {"\xff\x80"
         "abc",
         0xed7cc39139ce1b3cull},
    };
    for (const auto &[name, value] : fixed)
        EXPECT_EQ(orve::sy_spread_text(name, static_cast<int32_t>(std::strlen(name))), value)
            << name;
}

// Numbered names ("name0" .. "name99999") fill a table of one entry per name as random ones
// would (sy_hash chains average 3.4, longest 17, with the 16 bits such a table has). A resize
// of an unmarked table re-places every name the new way and keeps its index.
TEST(SyTable, NumberedNamesSpreadOverTheTable) {
    const int32_t n = 100000;
    Table tb(n + 1, sy_caseinsensitive);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(tb.add("name" + std::to_string(i)), sy_tableindex(i + 1));
    int32_t count, maxlen;
    double full, chain, ave;
    sy_statistics(tb.t.data(), n + 1, &count, &full, &chain, &ave, &maxlen);
    EXPECT_EQ(count, n);
    EXPECT_LT(ave, 1.7);
    EXPECT_LE(maxlen, 12);

    int32_t size = 2000;
    sy_tableentry *t = heap_table(size, sy_caseinsensitive);
    t[size - 1].u.header.placement = 0;
    for (int32_t i = 0; i < 1000; ++i) {
        vstring v = vs("Name" + std::to_string(i));
        sy_tableindex idx = 0;
        ASSERT_EQ(sy_find(&v, t, size, sy_newsym, &idx, size), sy_success);
    }
    ASSERT_TRUE(sy_resize(&size, 1000000, 1, &t));
    EXPECT_EQ(t[size - 1].u.header.placement, SY_PLACEMENT_SPREAD);
    sy_statistics(t, size, &count, &full, &chain, &ave, &maxlen);
    EXPECT_EQ(count, 1000);
    EXPECT_LT(ave, 1.7);
    for (int32_t i = 0; i < 1000; ++i) {
        vstring v = vs("NAME" + std::to_string(i));
        sy_tableindex idx = 0;
        EXPECT_EQ(sy_find(&v, t, size, sy_oldsym, &idx, size), sy_success);
        EXPECT_EQ(idx, sy_tableindex(i + 1));
    }
    os_free(t);
}

} // namespace
