// Lookaside free lists and segment strings over text pools.
#include "core/lists.h"
#include "core/vstring.h"
#include "support/orve_test.h"

#include <thread>
#include <vector>

namespace {

// Exercises recycling of disposed records through per-type free lists, and the placing of short
// texts in chained pool nodes. The free lists and malloc_check are global state, so the fixture
// resets them on both sides of a test and the counts start from zero. The segment string tests use
// no fixture: each builds a pool from a null head, where a segstring records node, base and
// length, and finally hands the whole chain to dispose_vstringl_list. Segments point into pool
// nodes, so they must not be read after that call.
class Lookaside : public ::testing::Test {
  protected:
    void SetUp() override {
        flush_lookaside_caches();
        os_environment.malloc_check = 0;
    }
    // The flush comes before the hooks are removed, so it still runs under any hooks the test
    // installed.
    void TearDown() override {
        flush_lookaside_caches();
        os_environment.malloc_check = 0;
        orve_test::remove_mutex_hooks();
    }
};

// Disposing nulls the caller's pointer, so keep saves the address for the comparison. A recycled
// record is not cleared: whoever takes one must set its fields before reading them.
TEST_F(Lookaside, DisposedRecordComesBackWithOldText) {
    vstringl *a;
    new_vstringl_cache(&a);
    initstrings(&a->val, "old text");
    vstringl *keep = a;
    dispose_vstringl_cache(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(vstringl_cache_use(), 1);
    vstringl *b;
    new_vstringl_cache(&b);
    EXPECT_EQ(b, keep);
    EXPECT_EQ(std::string(b->val.body, 8), "old text");
    EXPECT_EQ(vstringl_cache_use(), 0);
    dispose_vstringl_cache(&b);
    vstringl *nil = nullptr;
    dispose_vstringl_cache(&nil); // ignored
    EXPECT_EQ(vstringl_cache_use(), 1);
}

// All 70 records are taken before the first is given back; disposing inside the first loop would
// recycle one record and the count would never pass 1. Of the 70, 65 stay on the list.
TEST_F(Lookaside, ListsHoldAtMost65Records) {
    std::vector<bigvstringl *> nodes(70);
    for (auto &n : nodes) new_bigvstringl_cache(&n);
    for (auto &n : nodes) dispose_bigvstringl_cache(&n);
    EXPECT_EQ(bigvstringl_cache_use(), 65);
    std::vector<vstring *> vs(70);
    for (auto &v : vs) new_vstring_cache(&v);
    for (auto &v : vs) dispose_vstring_cache(&v);
    EXPECT_EQ(vstring_cache_use(), 65);
    flush_lookaside_caches();
    EXPECT_EQ(vstring_cache_use(), 0);
    EXPECT_EQ(bigvstringl_cache_use(), 0);
}

TEST_F(Lookaside, MallocCheckBit2BypassesTheLists) {
    os_environment.malloc_check = OS_MALLOC_CHECK_NOCACHE;
    vstringl *a;
    new_vstringl_cache(&a);
    dispose_vstringl_cache(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(vstringl_cache_use(), 0);
    // With the flag off, one record is put on the list, so the bypass in new can be told apart
    // from an empty list.
    os_environment.malloc_check = 0;
    new_vstringl_cache(&a);
    dispose_vstringl_cache(&a);
    os_environment.malloc_check = OS_MALLOC_CHECK_NOCACHE;
    vstringl *b;
    new_vstringl_cache(&b); // must not pop the one held
    EXPECT_EQ(vstringl_cache_use(), 1);
    dispose_vstringl_cache(&b);
}

TEST_F(Lookaside, DisposeListReturnsEveryNode) {
    vstringl *head = nullptr;
    for (int i = 0; i < 5; ++i) {
        vstringl *n;
        new_vstringl_cache(&n);
        // Setting link on each new node, null for the first, ends the chain whatever a recycled
        // record held.
        n->link = head;
        head = n;
    }
    dispose_vstringl_list(&head);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(vstringl_cache_use(), 5);
}

TEST_F(Lookaside, EightThreadsUnderPthreadHooks) {
    orve_test::install_pthread_hooks();
    init_lookaside_caches();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 5000; ++i) {
                vstringl *a;
                bigvstringl *b;
                vstring *v;
                new_vstringl_cache(&a);
                new_bigvstringl_cache(&b);
                new_vstring_cache(&v);
                a->val.length = t;
                b->val.length = i;
                v->length = t + i;
                dispose_vstring_cache(&v);
                dispose_bigvstringl_cache(&b);
                dispose_vstringl_cache(&a);
            }
        });
    }
    // Joining must precede the end of the body: destroying a joinable std::thread terminates the
    // program, and TearDown removes the hooks.
    for (auto &th : threads) th.join();
    EXPECT_LE(vstringl_cache_use(), 65);
    EXPECT_GT(orve_test::hooks_called.lock.load(), 8 * 5000);
}

// Takes exactly length characters, so the text needs no terminator.
std::string seg_text(const segstring &s) {
    vstring v;
    segcopystring(&v, &s);
    return std::string(v.body, static_cast<size_t>(v.length));
}

TEST(SegString, PoolSharingAndNewHeads) {
    vstringl *pool = nullptr;
    segstring s;
    vstring empty;
    empty.length = 0;
    copysegstring(&s, &pool, &empty);
    EXPECT_EQ(s.link, nullptr);
    EXPECT_EQ(s.base, 0);
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(pool, nullptr);

    vstring hundred;
    segstring a, b, c;
    initstrings(&hundred, std::string(100, 'a').c_str());
    copysegstring(&a, &pool, &hundred);
    initstrings(&hundred, std::string(100, 'b').c_str());
    copysegstring(&b, &pool, &hundred);
    initstrings(&hundred, std::string(100, 'c').c_str());
    // The node already holds 200 characters and 300 would exceed 256, so c opens a new node, which
    // becomes the head and links to the old one.
    copysegstring(&c, &pool, &hundred);
    EXPECT_EQ(a.link, b.link);
    EXPECT_EQ(a.base, 0);
    EXPECT_EQ(b.base, 100);
    EXPECT_NE(c.link, a.link);
    EXPECT_EQ(c.base, 0);
    EXPECT_EQ(pool, c.link);
    EXPECT_EQ(pool->link, a.link);
    EXPECT_EQ(seg_text(b), std::string(100, 'b'));
    dispose_vstringl_list(&pool);
}

TEST(SegString, CatExtendsInPlaceOrMovesToHead) {
    vstringl *pool = nullptr;
    segstring a, b;
    copysegstrings(&a, &pool, "user");
    copysegstrings(&b, &pool, "host");
    // b is the last text of its node: grows in place.
    vstringl *node = b.link;
    catsegstrings(&b, &pool, ".example");
    EXPECT_EQ(b.link, node);
    EXPECT_EQ(b.base, 4);
    EXPECT_EQ(seg_text(b), "host.example");
    // a is not last: it is copied to the head with the suffix; the old bytes stay.
    catsegstrings(&a, &pool, "+tag");
    EXPECT_EQ(seg_text(a), "user+tag");
    // The first node held "user" and "host.example", 4 + 12 = 16 characters, so the copy of a
    // starts at 16 and its 8 characters bring the length to 24.
    EXPECT_EQ(a.base, 16);
    EXPECT_EQ(pool->val.length, 24);
    EXPECT_EQ(seg_text(b), "host.example");

    segstring big;
    copysegstrings(&big, &pool, std::string(250, 'x').c_str());
    // 250 + 10 would pass the limit of 256, so only the first 6 characters of the suffix are kept.
    catsegstrings(&big, &pool, "0123456789");
    EXPECT_EQ(big.length, 256);
    EXPECT_EQ(seg_text(big), std::string(250, 'x') + "012345");

    vstring st;
    initstrings(&st, "<");
    segcatstring(&st, &a);
    EXPECT_EQ(std::string(st.body, st.length), "<user+tag");
    dispose_vstringl_list(&pool);
}

TEST(SegString, DeleteReclaimsOnlyTheLastText) {
    vstringl *pool = nullptr;
    segstring a, b, c;
    copysegstrings(&a, &pool, "aaaa");
    copysegstrings(&b, &pool, "bbbb");
    delsegstring(&a); // not last: nothing reclaimed
    EXPECT_EQ(pool->val.length, 8);
    // b covers characters 4 to 7, the end of the node, so the length drops from 8 to 4 and the
    // next text starts at 4.
    delsegstring(&b);
    EXPECT_EQ(pool->val.length, 4);
    EXPECT_EQ(b.link, nullptr);
    copysegstrings(&c, &pool, "cc");
    EXPECT_EQ(c.base, 4);
    copysegstrings(&c, &pool, std::string(300, 'l').c_str());
    EXPECT_EQ(c.length, 256);
    dispose_vstringl_list(&pool);
}

} // namespace
