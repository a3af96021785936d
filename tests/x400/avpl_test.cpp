// Attribute-value lists: the node pool, copying, ranking and sorting, comparing, key tables.
#include "x400/addrinfo.h"
#include "x400/avpl.h"
#include "x400_support.h"

#include <orve/os_environment.h>

#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

using namespace x400_test;

namespace {

// Of the 250 nodes given back the pool keeps 201 and lets 49 go. Disposal also clears the caller's
// pointer and accepts a null one. Taking a node then lowers the count by one, which shows that it
// came from the pool.
TEST(X400Pool, KeepsAtMost201SpareNodes) {
    x400_flush_avpl_cache();
    std::vector<ORattrvalue *> nodes;
    for (int i = 0; i < 250; ++i) nodes.push_back(orve::x400_new_node(0));
    for (ORattrvalue *&n : nodes) x400_dispose_avpl_cache(&n);
    EXPECT_EQ(x400_avpl_cache_use(), X400_AVPL_CACHE_MAX);
    for (ORattrvalue *n : nodes) EXPECT_EQ(n, nullptr);
    ORattrvalue *none = nullptr;
    x400_dispose_avpl_cache(&none);
    ORattrvalue *again = orve::x400_new_node(0);
    EXPECT_EQ(x400_avpl_cache_use(), X400_AVPL_CACHE_MAX - 1);
    x400_dispose_avpl_cache(&again);
    x400_flush_avpl_cache();
    EXPECT_EQ(x400_avpl_cache_use(), 0);
}

TEST(X400Pool, ThreadsShareThePoolUnderItsMutex) {
    // The hooks have to be in place before the pool's mutex is created through them, and they are
    // removed after the join, when no thread can still be using the mutex.
    orve_test::install_pthread_hooks();
    x400_init_lookaside_caches();
    EXPECT_NE(avpl_cache_mutex.init, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                list_guard g;
                add(&g.l, "C", "US");
                add(&g.l, "O", "Org");
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_LE(x400_avpl_cache_use(), X400_AVPL_CACHE_MAX);
    x400_flush_avpl_cache();
    orve_test::remove_mutex_hooks();
}

TEST(X400Lists, CopyCatAndDispose) {
    list_guard a(read("/C=US/O=Org/")), b(read("/S=Smith/"));
    list_guard c;
    x400_copy_avpl(&c.l, a.l);
    EXPECT_EQ(rows(c.l), rows(a.l));
    EXPECT_NE(c.l, a.l);
    // The appended nodes must be copies, because b's list is appended a second time below and c's
    // list is disposed while b still holds its own.
    x400_cat_avpl(&c.l, b.l);
    EXPECT_EQ(pairs(c.l), (std::vector<std::string>{"C=US", "O=Org", "S=Smith"}));
    list_guard d;
    x400_cat_avpl(&d.l, b.l);
    EXPECT_EQ(pairs(d.l), pairs(b.l));
    AVPL none = nullptr;
    x400_copy_avpl(&none, nullptr);
    EXPECT_EQ(none, nullptr);
    x400_disp_avpl(&c.l);
    EXPECT_EQ(c.l, nullptr);
}

// The columns are the key name in 18 characters, the precedence in 4, the attribute name in 40 and
// then the value. The precedence is shown without its thousands, so 1012 prints as 12. A node
// without a key shows the number 0 in place of a name.
TEST(X400Lists, DumpLines) {
    list_guard l;
    add(&l.l, "", "US", 1000 + KEY_C, 3);
    add(&l.l, "RFC-822", "a@b", 6000 + KEY_DD, 1012);
    add(&l.l, "XYZ", "v", 0, 0);
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    x400_dump_avpl(f, l.l, KEY_FIRST, KEY_LAST, KEYS);
    // The stream sets buf and size for good when it is closed, so they are read after this, and
    // the buffer has to be freed by the caller.
    std::fclose(f);
    const std::string text(buf, size);
    std::free(buf);
    const auto sp = [](size_t n) { return std::string(n, ' '); };
    EXPECT_EQ(text, "C" + sp(17) + "   3 " + sp(40) + "US\n" + "DD." + sp(15) + "  12 RFC-822" +
                        sp(33) + "a@b\n" + "  0" + sp(15) + "   0 XYZ" + sp(37) + "v\n");
}

// Nodes without a key rank by name, ignoring case, and come before nodes with one. Under the same
// key the lower precedence goes first, before names or values are looked at.
TEST(X400Rank, Order) {
    list_guard l;
    ORattrvalue *c = add(&l.l, "C", "us", 0, 0);
    ORattrvalue *c2 = add(&l.l, "c", "US", 0, 0);
    ORattrvalue *o = add(&l.l, "O", "x", 0, 0);
    ORattrvalue *k = add(&l.l, "", "x", 1003, 0);
    ORattrvalue *k1 = add(&l.l, "zzz", "x", 1003, 1);
    ORattrvalue *kz = add(&l.l, "aaa", "x", 1003, 1);
    EXPECT_EQ(x400_rank(c, c2, false), 0);
    EXPECT_EQ(x400_rank(c, c2, true), 0);
    EXPECT_EQ(x400_rank(c, o, false), -1);
    EXPECT_EQ(x400_rank(o, k, false), -1);
    EXPECT_EQ(x400_rank(k, k1, false), -1); // precedence
    // With a key, names count only when values are ranked too.
    EXPECT_EQ(x400_rank(k1, kz, false), 0);
    EXPECT_EQ(x400_rank(k1, kz, true), 1);
}

// The caller's list pointer is passed by value and must stay right, so the first node keeps its
// place and takes over other contents: head was added as S=Smith and holds ADMD=X afterwards. A
// pointer kept to a node may therefore show another attribute after a sort.
TEST(X400Sort, StableAndKeepsTheFirstNode) {
    list_guard l;
    ORattrvalue *head = add(&l.l, "S", "Smith");
    add(&l.l, "C", "US");
    add(&l.l, "O", "first");
    add(&l.l, "ADMD", "X");
    add(&l.l, "O", "second");
    x400_sort_avpl(l.l, false);
    EXPECT_EQ(l.l, head);
    EXPECT_EQ(pairs(l.l), (std::vector<std::string>{"ADMD=X", "C=US", "O=first", "O=second",
                                                   "S=Smith"}));
    // First node already first, and a list of one.
    x400_sort_avpl(l.l, false);
    EXPECT_EQ(l.l, head);
    list_guard one;
    add(&one.l, "C", "US");
    x400_sort_avpl(one.l, true);
    EXPECT_EQ(pairs(one.l), std::vector<std::string>{"C=US"});
}

TEST(X400Sort, MatchesAStableSortOfManyLists) {
    std::mt19937 rng(2156);
    const char *names[] = {"C", "O", "OU", "S", "G", "ADMD"};
    for (int round = 0; round < 300; ++round) {
        list_guard l;
        const int n = 1 + static_cast<int>(rng() % 40);
        // The value is the node's number, so nodes that rank equal can still be told apart and a
        // swap between them shows up.
        for (int i = 0; i < n; ++i)
            add(&l.l, names[rng() % 6], std::to_string(i), (rng() % 3) * 1000,
                static_cast<int32_t>(rng() % 3));
        std::vector<ORattrvalue *> expect;
        for (ORattrvalue *p = l.l; p; p = p->link) expect.push_back(p);
        std::stable_sort(expect.begin(), expect.end(), [](const ORattrvalue *a, const ORattrvalue *b) {
            return x400_rank(a, b, false) < 0;
        });
        // The expected rows are copied before the sort, because it changes what the nodes hold and
        // expect has just pointers to them.
        std::vector<row> want;
        for (ORattrvalue *p : expect) want.push_back(rows(p)[0]);
        ORattrvalue *head = l.l;
        x400_sort_avpl(l.l, false);
        ASSERT_EQ(l.l, head);
        std::vector<row> got = rows(l.l);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << round << " " << i;
    }
}

// ABC equals the earlier abc without regard to case and is dropped, so the first spelling stays.
// The last abc has precedence 1, which makes it a different node and puts it behind abd, since
// precedence counts before the value.
TEST(X400Sort, NodupDropsEqualNodesValuesIncluded) {
    list_guard l;
    add(&l.l, "O", "abc");
    add(&l.l, "C", "US");
    add(&l.l, "O", "ABC");
    add(&l.l, "O", "abd");
    add(&l.l, "O", "abc", 0, 1);
    x400_sort_avpl(l.l, true);
    EXPECT_EQ(pairs(l.l), (std::vector<std::string>{"C=US", "O=abc", "O=abd", "O=abc"}));
}

// The result names the side that is contained in the other. Node order and letter case do not
// matter. Ignored names stand between bars and match whole, so |OU| does not cover O.
TEST(X400Compare, Results) {
    const struct {
        const char *left, *right, *ignore;
        x400_compare_result result;
    } cases[] = {
        {"C=US;O=X", "C=US", nullptr, x400_right_subset},
        {"C=US", "C=US;O=X", nullptr, x400_left_subset},
        {"C=US;O=X", "C=US;O=Y", nullptr, x400_not_equal},
        {"O=X;C=US", "C=us;o=x", nullptr, x400_equal},
        {"C=US;O=X", "C=US;O=X", "", x400_equal},
        // An ignored node skipped on the left; the right's leftover still counts.
        {"C=US;O=X", "C=US;O=Y", "|O|", x400_left_subset},
        {"C=US;O=X;S=A", "C=US;O=Y;S=A", "|o|", x400_equal},
        {"C=US;OU=X;S=A", "C=US;OU=Y;S=B", "|OU||S|", x400_left_subset},
        {"C=US;O=X;S=A", "C=US;O=Y;S=A", "|OU|", x400_not_equal},
    };
    for (const auto &c : cases) {
        list_guard l(read(c.left)), r(read(c.right));
        const vstring ig = vs(c.ignore ? c.ignore : "");
        EXPECT_EQ(x400_compare_avpl(l.l, r.l, c.ignore ? &ig : nullptr), c.result)
            << c.left << " vs " << c.right << " ignoring " << (c.ignore ? c.ignore : "-");
    }
}

// A decoded node carries its key in the last three digits of keycode and its rank in the
// thousands. A known name is cleared once the key is set; an unknown one, or one after DD., is
// kept under the DD key.
TEST(X400Keys, Decode) {
    list_guard l(read("/DD.RFC-822=a(a)b/OU2=Unit/XYZ=v/c=US/X.121=1234/dd.X121=5/"));
    x400_avpl_key_decode(l.l, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM);
    const std::vector<row> want = {
        {"RFC-822", "a(a)b", 6000 + KEY_DD, 0}, {"", "Unit", 5000 + KEY_OU2, 0},
        {"XYZ", "v", 6000 + KEY_DD, 0},         {"", "US", 1000 + KEY_C, 0},
        {"", "1234", 3000 + KEY_X121_DOTTED, 0}, {"X121", "5", 6000 + KEY_DD, 0}};
    EXPECT_EQ(rows(l.l), want);
    orve::byte_set used;
    EXPECT_TRUE(x400_check_avpl_decode(l.l, &used));
    EXPECT_TRUE(used.has(KEY_C) && used.has(KEY_OU2) && !used.has(KEY_O));
    EXPECT_FALSE(x400_check_avpl_encode(l.l));

    // Encoding writes the table's spelling, so c comes back as C and XYZ as DD.XYZ, not as they
    // were read.
    x400_avpl_key_encode(l.l, KEY_FIRST, KEY_LAST, KEYS);
    EXPECT_EQ(pairs(l.l), (std::vector<std::string>{"DD.RFC-822=a(a)b", "OU2=Unit", "DD.XYZ=v",
                                                   "C=US", "X.121=1234", "DD.X121=5"}));
    EXPECT_TRUE(x400_check_avpl_encode(l.l));
}

// A known name is not enough, as the value has to suit the key too: N-ID=12 becomes 7009 while
// N-ID=12a stays at 0. One undecoded node makes the check of the whole list fail.
TEST(X400Keys, UnknownNamesAndValueChecks) {
    // Without the stem in range an unknown name stays undecoded.
    list_guard l(read("/XYZ=v/C=U S/C=U$;S/N-ID=12a/N-ID=12/FFN=a$;b*x/FFN=*$;/"));
    x400_avpl_key_decode(l.l, KEY_FIRST, KEY_LAST, KEYS, 0);
    const std::vector<int32_t> want = {0, 1000 + KEY_C, 0, 0, 7009, 0, 13005};
    std::vector<int32_t> got;
    for (const row &r : rows(l.l)) got.push_back(r.keycode);
    EXPECT_EQ(got, want);
    orve::byte_set used;
    EXPECT_FALSE(x400_check_avpl_decode(l.l, &used));
}

} // namespace
