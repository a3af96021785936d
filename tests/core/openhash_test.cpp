// Open hash caches: time-outs and generations, use counts and nodes kept while in use, the
// entry limit, bucket growth, clearing, case modes, the small-node free list, and a reentrant
// cache shared by eight threads under real pthread mutex hooks.
// Bucket collisions below (same bucket of 128) were found with a separate Python model of the
// hash; times are passed in, so no test waits for a clock.
#include "support/cs_fixtures.h"
#include "core/lists.h"
#include "core/openhash.h"
#include "core/vstring.h"
#include "support/orve_test.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using orve_test::vs;

// Every time in these tests is this value plus a few seconds, so an age is exact: an entry added
// at T and looked up at T + 61 is 61 seconds old.
constexpr int32_t T = 1700000000;

// Payloads that know whether they were freed, and a free routine that records each call.
struct Payload {
    int magic = 0x5eed;
    int id = 0;
};
// Ids in the order free_payload saw them. The vector outlives a test, so SetUp empties it.
std::vector<int> freed_ids;
void free_payload(void *p) {
    auto *pl = static_cast<Payload *>(p);
    EXPECT_EQ(pl->magic, 0x5eed) << "payload freed twice";
    freed_ids.push_back(pl->id);
    delete pl;
}

// Owns one cache record for each test. TearDown clears and disposes it whatever state the test
// left it in, including never initialized or already disposed.
class OpenHash : public ::testing::Test {
  protected:
    void SetUp() override {
        freed_ids.clear();
        // sy_initialize_open leaves casesensitive alone, so without this the case mode would be
        // indeterminate. Tests that never initialize t also rely on the zeros when TearDown clears
        // it.
        std::memset(&t, 0, sizeof t);
    }
    void TearDown() override {
        sy_clear_open(&t);
        sy_dispose_open(&t);
        // The setting is global. Resetting it here also covers a test that an ASSERT ended early.
        os_environment.malloc_check = 0;
        orve_test::remove_mutex_hooks();
    }
    // node works in both directions: on the way in it carries the payload for an add, on the way
    // out the node found or added, or null. Plain lookups therefore pass null in.
    sy_error find(const std::string &name, sy_actions action, void **node, int32_t now,
                  void *payload = nullptr) {
        vstring v = vs(name);
        *node = payload;
        return sy_find_open(&v, &t, action, node, now);
    }
    // Gives back one use of a node, as callers do, under the cache's mutex.
    void give_back(void *node) {
        // Only a reentrant cache has its mutex set up; for the others init is 0 and the count is
        // changed without a lock.
        if (t.mutex.init) os_lock_mutex(&t.mutex);
        // A reference into the node itself, so the decrement is what the cache sees on its next
        // walk. The test for zero keeps the unsigned count from wrapping to 255. Only the big
        // nodes (vstringl) may be passed here.
        unsigned char &u = sy_open_use_count(static_cast<vstringl *>(node));
        if (u) --u;
        if (t.mutex.init) os_unlock_mutex(&t.mutex);
    }
    sy_openhash t;
};

TEST_F(OpenHash, InitializeSetsTheRecord) {
    EXPECT_EQ(sy_initialize_open(nullptr, 10, 8, 60, false, false, nullptr), -1);
    struct Case {
        bool big, with_free, reentrant;
        int32_t entrysize;
        bool refcount;
    } cases[] = {
        {false, false, false, 128, false},
        {false, true, true, 128, false},
        {true, false, false, 256, false},
        {true, true, true, 256, true},
    };
    for (const auto &c : cases) {
        sy_openhash h;
        // Filling with 0x55 exposes a field the initializer forgets: an untouched count would read
        // 1431655765, not 0.
        std::memset(&h, 0x55, sizeof h);
        h.casesensitive = sy_casesensitive;
        ASSERT_EQ(sy_initialize_open(&h, 10, 3, 60, c.reentrant, c.big,
                                     c.with_free ? free_payload : nullptr),
                  0);
        EXPECT_EQ(h.hashsize, 7); // 3 bits is too few: 128 buckets
        EXPECT_EQ(h.entrysize, c.entrysize);
        // Of the four rows, only the one with both big nodes and a free routine counts uses.
        EXPECT_EQ(h.refcount, c.refcount);
        EXPECT_EQ(h.casesensitive, sy_casesensitive); // the owner's to set
        EXPECT_EQ(h.mutex.init != 0, c.reentrant);
        // The OR is zero only if each counter is zero.
        EXPECT_EQ(h.count | h.hits | h.misses | h.adds | h.deletes | h.timeouts | h.generation, 0);
        void *node;
        vstring v = vs("one");
        node = nullptr;
        ASSERT_EQ(sy_find_open(&v, &h, sy_newsym, &node, T), sy_success);
        int32_t count, maxlen;
        double full, chain, ave;
        sy_statistics_open(&h, &count, &full, &chain, &ave, &maxlen);
        EXPECT_EQ(count, 1);
        // chain is the percentage of buckets in use: one of 128, or 0.78125. full is measured
        // against 9 when the limit given is 10, so one entry gives 11.1 percent.
        EXPECT_DOUBLE_EQ(chain, 100.0 / 128);
        EXPECT_DOUBLE_EQ(full, 100.0 / 9);
        EXPECT_EQ(maxlen, 1);
        sy_dispose_open(&h);
        EXPECT_EQ(h.entries, nullptr);
    }
}

TEST_F(OpenHash, NameLengthLimits) {
    for (bool big : {false, true}) {
        ASSERT_EQ(sy_initialize_open(&t, 10, 8, 60, false, big, nullptr), 0);
        const int32_t limit = big ? 256 : 128;
        void *node = nullptr;
        EXPECT_EQ(find(std::string(static_cast<size_t>(limit), 'n'), sy_newsym, &node, T),
                  sy_success);
        EXPECT_NE(node, nullptr);
        vstring v = vs(std::string(static_cast<size_t>(limit), 'n'));
        v.length = limit + 1; // one past: the spare byte after a full vstring
        // An address the cache cannot know: if it is still in node afterwards, the call wrote
        // nothing there, unlike the not-found and no-room results, which store null.
        int sentinel = 0;
        node = &sentinel;
        EXPECT_EQ(sy_find_open(&v, &t, sy_newsym, &node, T), sy_toolong);
        EXPECT_EQ(node, &sentinel); // nothing else happens
        EXPECT_EQ(t.count, 1);
        sy_dispose_open(&t);
    }
}

// The age must exceed the time-out: with 60 seconds, an entry made at T is still good at T + 60
// and gone at T + 61. The hit at T + 60 does not renew it, since entrytime stays that of the add.
TEST_F(OpenHash, EntryExpiresAfterItsTimeoutOrGeneration) {
    ASSERT_EQ(sy_initialize_open(&t, 10, 8, 60, false, false, free_payload), 0);
    auto *p = new Payload{0x5eed, 1};
    void *node;
    ASSERT_EQ(find("mx.example", sy_newsym, &node, T, p), sy_success);
    EXPECT_EQ(static_cast<sy_vstringl *>(node)->index, p);
    EXPECT_EQ(static_cast<sy_vstringl *>(node)->entrytime, T);
    EXPECT_EQ(find("MX.Example", sy_oldsym, &node, T + 60), sy_success);
    EXPECT_EQ(static_cast<sy_vstringl *>(node)->index, p);
    EXPECT_TRUE(freed_ids.empty());
    // The lookup itself removes the expired entry: its payload is freed, and the call counts as
    // one time-out and one miss.
    EXPECT_EQ(find("mx.example", sy_oldsym, &node, T + 61), sy_notfound);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(t.timeouts, 1);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(freed_ids, std::vector<int>{1});
    EXPECT_EQ(t.hits, 1);
    EXPECT_EQ(t.misses, 1);
    EXPECT_EQ(t.adds, 1);

    // A new generation makes every older entry stale at once.
    ASSERT_EQ(find("a", sy_newsym, &node, T, new Payload{0x5eed, 2}), sy_success);
    // The time stays at T, so the entry's age is 0 and only the changed generation can make it
    // stale.
    t.generation = 1;
    EXPECT_EQ(find("a", sy_oldsym, &node, T), sy_notfound);
    EXPECT_EQ(t.timeouts, 2);
    EXPECT_EQ(freed_ids, (std::vector<int>{1, 2}));
}

TEST_F(OpenHash, UseCountStopsAt127) {
    ASSERT_EQ(sy_initialize_open(&t, 10, 8, 60, false, true, free_payload), 0);
    void *node, *first;
    ASSERT_EQ(find("busy", sy_newsym, &first, T, new Payload), sy_success);
    EXPECT_EQ(sy_open_use_count(static_cast<vstringl *>(first)), 1); // the add takes one
    // The add holds the first use, so 126 more finds reach 127. Odd turns use sy_oldsym and even
    // ones sy_oldnewsym, which shows that both actions take a use.
    for (int i = 2; i <= 127; ++i) {
        ASSERT_EQ(find("busy", i % 2 ? sy_oldsym : sy_oldnewsym, &node, T), sy_success) << i;
        ASSERT_EQ(node, first);
    }
    EXPECT_EQ(sy_open_use_count(static_cast<vstringl *>(first)), 127);
    // The entry exists and is fresh, yet the find is refused, because a caller must not get a node
    // without a use to its name. The count stays at 127.
    EXPECT_EQ(find("busy", sy_oldsym, &node, T), sy_noroom);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(sy_open_use_count(static_cast<vstringl *>(first)), 127);
    // One use back makes 126, which leaves room for exactly one more find.
    give_back(first);
    EXPECT_EQ(find("busy", sy_oldsym, &node, T), sy_success);
    EXPECT_EQ(node, first);
}

// "stale" and "k112" share a bucket.
TEST_F(OpenHash, StaleNodeInUseSurvivesWalksUntilGivenBack) {
    // Seven bits give the 128 buckets for which the colliding names were found; with another size
    // the k112 lookups might never pass these nodes.
    ASSERT_EQ(sy_initialize_open(&t, 10, 7, 60, false, true, free_payload), 0);
    void *held, *node, *fresh;
    ASSERT_EQ(find("stale", sy_newsym, &held, T, new Payload{0x5eed, 1}), sy_success);
    // Expired, but the add's use is still out: the lookup fails while the node stays linked, so
    // count remains 1 and no time-out is counted yet.
    EXPECT_EQ(find("stale", sy_oldsym, &node, T + 61), sy_notfound);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(t.timeouts, 0);
    EXPECT_TRUE(freed_ids.empty());
    EXPECT_EQ(static_cast<Payload *>(static_cast<vstringl *>(held)->index)->id, 1);
    // Never found again, not even by a caller whose clock lags behind.
    EXPECT_EQ(find("stale", sy_oldsym, &node, T), sy_notfound);
    // The held node does not block its own name: a second node is added beside it, and both count
    // as entries until the old one is removed.
    ASSERT_EQ(find("stale", sy_newsym, &fresh, T + 61, new Payload{0x5eed, 2}), sy_success);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(t.count, 2);
    // With no use left on fresh, only its age protects it in the walks below. At T + 62 it is one
    // second old and stays, while held, 62 seconds old, goes once its use is returned.
    give_back(fresh);
    EXPECT_EQ(find("k112", sy_oldsym, &node, T + 61), sy_notfound); // walks past both
    EXPECT_EQ(t.count, 2);
    give_back(held);
    EXPECT_EQ(find("k112", sy_oldsym, &node, T + 62), sy_notfound);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(t.timeouts, 1);
    EXPECT_EQ(freed_ids, std::vector<int>{1});
    EXPECT_EQ(find("stale", sy_oldsym, &node, T + 62), sy_success);
    EXPECT_EQ(node, fresh);
}

// Deleting a node that a caller still holds must leave node and payload alone until the use
// is given back. Nodes bypass the free lists here, so a node freed too early is caught by the
// address sanitizer as well as its payload. "victim" and "k60" share a bucket.
TEST_F(OpenHash, DeleteWhileInUseWaitsForTheHolder) {
    os_environment.malloc_check = OS_MALLOC_CHECK_NOCACHE;
    // The 600-second time-out is far beyond the T + 2 reached here, so when the node goes it is
    // due to the delete and not to age.
    ASSERT_EQ(sy_initialize_open(&t, 10, 7, 600, false, true, free_payload), 0);
    void *held, *node;
    ASSERT_EQ(find("victim", sy_newsym, &held, T, new Payload{0x5eed, 7}), sy_success);
    // The delete succeeds and is counted at once, although the add's use keeps the node and its
    // payload in memory.
    EXPECT_EQ(find("victim", sy_deletesym, &node, T), sy_success);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(t.deletes, 1);
    EXPECT_TRUE(freed_ids.empty());
    auto *hn = static_cast<vstringl *>(held);
    EXPECT_EQ(std::string(hn->val.body, 6), "victim"); // the holder's node is intact
    EXPECT_EQ(static_cast<Payload *>(hn->index)->magic, 0x5eed);
    EXPECT_EQ(find("victim", sy_oldsym, &node, T), sy_notfound);
    // A name already deleted is not there to delete again, so deletes stays at 1.
    EXPECT_EQ(find("victim", sy_deletesym, &node, T), sy_notfound);
    EXPECT_EQ(find("k60", sy_oldsym, &node, T + 1), sy_notfound); // still held: stays
    EXPECT_TRUE(freed_ids.empty());
    give_back(held);
    EXPECT_EQ(find("k60", sy_oldsym, &node, T + 2), sy_notfound); // now it goes
    EXPECT_EQ(freed_ids, std::vector<int>{7});
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.timeouts, 0); // a delete, counted once as such
    EXPECT_EQ(t.deletes, 1);

    // A node nobody holds goes at once.
    ASSERT_EQ(find("victim", sy_newsym, &held, T, new Payload{0x5eed, 8}), sy_success);
    give_back(held);
    EXPECT_EQ(find("victim", sy_deletesym, &node, T), sy_success);
    EXPECT_EQ(freed_ids, (std::vector<int>{7, 8}));
    EXPECT_EQ(t.count, 0);
}

TEST_F(OpenHash, MaxCountRefusesTheEleventhAdd) {
    ASSERT_EQ(sy_initialize_open(&t, 10, 8, 60, false, false, nullptr), 0);
    void *node;
    // Fills the table to its limit with e0 to e9. Both actions that can add are used in turn, and
    // each counts in adds.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(find("e" + std::to_string(i), i % 2 ? sy_newsym : sy_oldnewsym, &node, T),
                  sy_success);
    EXPECT_EQ(find("e10", sy_newsym, &node, T), sy_noroom);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(find("e10", sy_oldnewsym, &node, T), sy_noroom);
    // The search for an existing name comes before the room check, so a full table still answers
    // sy_duplicate for e3 and finds it with sy_oldnewsym. Those two calls are the two hits checked
    // below.
    EXPECT_EQ(find("e3", sy_newsym, &node, T), sy_duplicate);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(find("e3", sy_oldnewsym, &node, T), sy_success);
    EXPECT_EQ(t.count, 10);
    EXPECT_EQ(t.adds, 10);
    EXPECT_EQ(t.hits, 2);
    EXPECT_EQ(t.misses, 0); // adds do not count as misses
    EXPECT_EQ(find("gone", sy_deletesym, &node, T), sy_notfound);
    EXPECT_EQ(t.misses, 1);
    EXPECT_EQ(find("e3", sy_deletesym, &node, T), sy_success);
    EXPECT_EQ(find("e10", sy_newsym, &node, T), sy_success); // room again
}

// Growth comes on the add that passes four entries per bucket: 8 bits are 256 buckets, so 1024
// entries still fit and the 1025th moves to 10 bits. The next step is at 4 * 1024 + 1 = 4097
// entries, to 12 bits.
TEST_F(OpenHash, BucketsGrowByTwoBitsPastFourPerChain) {
    ASSERT_EQ(sy_initialize_open(&t, 5000, 8, 60, false, false, nullptr), 0);
    void *node;
    for (int i = 1; i <= 1025; ++i) {
        // The payload is just the number i in a pointer. That works only because this cache has no
        // free routine and nothing dereferences it; it proves later that each entry kept its own
        // payload through the rehash.
        ASSERT_EQ(find("entry-" + std::to_string(i), sy_newsym, &node, T,
                       reinterpret_cast<void *>(intptr_t(i))),
                  sy_success);
        EXPECT_EQ(t.hashsize, i <= 1024 ? 8 : 10) << i;
    }
    for (int i = 1; i <= 1025; ++i) {
        ASSERT_EQ(find("ENTRY-" + std::to_string(i), sy_oldsym, &node, T), sy_success) << i;
        EXPECT_EQ(static_cast<sy_vstringl *>(node)->index, reinterpret_cast<void *>(intptr_t(i)));
    }
    int32_t count, maxlen;
    double full, chain, ave;
    sy_statistics_open(&t, &count, &full, &chain, &ave, &maxlen);
    EXPECT_EQ(count, 1025);
    // If the entries had stayed in the 256 old buckets, at most 25 percent of the new ones could
    // be in use.
    EXPECT_GT(chain, 50.0); // spread over the 1024 new buckets
    // ave is the mean length of the chains in use, so multiplying it by the number of buckets in
    // use must give back the entry count.
    EXPECT_DOUBLE_EQ(ave * chain / 100.0 * 1024, 1025.0);
    for (int i = 1026; i <= 4097; ++i) find("entry-" + std::to_string(i), sy_newsym, &node, T);
    EXPECT_EQ(t.hashsize, 12);
}

TEST_F(OpenHash, ClearEmptiesAndDisposeFreesTheBuckets) {
    ASSERT_EQ(sy_initialize_open(&t, 100, 8, 60, true, true, free_payload), 0);
    void *node;
    for (int i = 0; i < 5; ++i)
        find("c" + std::to_string(i), sy_newsym, &node, T,
             i == 2 ? nullptr : new Payload{0x5eed, i});
    // One hit and one miss make those counters nonzero, so the check after the clear means
    // something.
    find("c1", sy_oldsym, &node, T);
    find("zz", sy_oldsym, &node, T);
    t.generation = 4;
    // Each node still has the use its add took, and c1 has two. Clearing frees the payloads all
    // the same, so an owner may clear only when no caller still holds a node.
    sy_clear_open(&t);
    // Clearing goes in no order the test can rely on, so the ids are sorted before comparing.
    std::sort(freed_ids.begin(), freed_ids.end());
    EXPECT_EQ(freed_ids, (std::vector<int>{0, 1, 3, 4})); // not for the null payload
    EXPECT_EQ(t.count | t.hits | t.misses | t.adds | t.deletes | t.timeouts, 0);
    EXPECT_EQ(t.hashsize, 8);
    // The generation and the mutex survive a clear; the counters do not.
    EXPECT_EQ(t.generation, 4);
    EXPECT_NE(t.mutex.init, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(find("c" + std::to_string(i), sy_oldsym, &node, T), sy_notfound);
    EXPECT_EQ(find("new", sy_newsym, &node, T, new Payload{0x5eed, 9}), sy_success);
    // Disposing without a clear first also frees the payload still in the table.
    sy_dispose_open(&t);
    EXPECT_EQ(t.entries, nullptr);
    EXPECT_EQ(freed_ids.back(), 9);
    EXPECT_EQ(find("new", sy_oldsym, &node, T), sy_notfound); // a disposed cache answers
    EXPECT_EQ(find("new", sy_newsym, &node, T), sy_noroom);
    sy_dispose_open(&t);
    sy_clear_open(nullptr);
    sy_dispose_open(nullptr);
}

TEST_F(OpenHash, CaseModes) {
    struct Case {
        sy_casesensitivity mode;
        bool same; // Host and HOST are one entry
        const char *stored;
    } cases[] = {
        {sy_caseinsensitive, true, "host"},
        {sy_casesensitive, false, "Host"},
        {sy_caseboth, true, "host"},
        {sy_casebothdefault, true, "host"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(sy_initialize_open(&t, 10, 8, 60, false, false, nullptr), 0);
        // Set after sy_initialize_open, which does not touch it, and before the first add, so that
        // all names are stored and looked up under one mode.
        t.casesensitive = c.mode;
        void *node;
        ASSERT_EQ(find("Host", sy_newsym, &node, T), sy_success);
        EXPECT_EQ(std::string(static_cast<sy_vstringl *>(node)->val.body, 4), c.stored);
        EXPECT_EQ(find("HOST", sy_oldsym, &node, T), c.same ? sy_success : sy_notfound);
        // In the case-sensitive row this adds HOST as a second entry, which the sy_oldnewsym call
        // then finds; hence the count of 2.
        EXPECT_EQ(find("HOST", sy_newsym, &node, T), c.same ? sy_duplicate : sy_success);
        EXPECT_EQ(find("HOST", sy_oldnewsym, &node, T), sy_success);
        EXPECT_EQ(t.count, c.same ? 1 : 2) << c.mode;
        sy_dispose_open(&t);
    }
}

TEST(SyVstringlCache, KeepsAtMost8193Nodes) {
    os_environment.malloc_check = 0;
    // More than the list can hold, so taking 8200 nodes drains it whatever earlier tests left
    // there. Of the 8200 given back, the last seven are not kept.
    std::vector<sy_vstringl *> nodes(8200);
    sy_vstringl *held = nullptr;
    for (auto &n : nodes) sy_new_vstringl_cache(&n); // empties the list, then allocates
    EXPECT_EQ(sy_vstringl_cache_use(), 0);
    for (auto &n : nodes) {
        sy_dispose_vstringl_cache(&n);
        EXPECT_EQ(n, nullptr);
    }
    EXPECT_EQ(sy_vstringl_cache_use(), 8193);
    sy_dispose_vstringl_cache(&held); // null: nothing
    EXPECT_EQ(sy_vstringl_cache_use(), 8193);

    os_environment.malloc_check = OS_MALLOC_CHECK_NOCACHE;
    sy_new_vstringl_cache(&held); // bypasses the list
    EXPECT_EQ(sy_vstringl_cache_use(), 8193);
    sy_dispose_vstringl_cache(&held);
    EXPECT_EQ(sy_vstringl_cache_use(), 8193);
    os_environment.malloc_check = 0;

    sy_vstringl *list = nullptr;
    // Takes three nodes from the list, 8193 - 3 = 8190, and chains them through link so that one
    // call can return them all.
    for (int i = 0; i < 3; ++i) {
        sy_vstringl *n;
        sy_new_vstringl_cache(&n);
        n->link = list;
        list = n;
    }
    EXPECT_EQ(sy_vstringl_cache_use(), 8190);
    sy_dispose_vstringl_list(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(sy_vstringl_cache_use(), 8193);
}

// Eight threads find, add and delete 64 names in one reentrant cache with a short time-out,
// a full table now and then, and use counts given back under the cache's mutex. Every payload
// must be freed exactly once, never while a holder reads it.
struct SharedPayload {
    std::atomic<int> magic{0x5eed};
};
std::atomic<int> shared_made{0}, shared_freed{0};
void free_shared(void *p) {
    auto *pl = static_cast<SharedPayload *>(p);
    // The exchange reads and clears in one step, so a second free sees 0 even if it comes from
    // another thread at the same moment.
    EXPECT_EQ(pl->magic.exchange(0), 0x5eed);
    ++shared_freed;
    delete pl;
}

TEST(OpenHashThreads, EightThreadsShareAReentrantCache) {
    for (bool big : {true, false}) {
        // The hooks go in before any mutex is created, so that the cache's mutex really locks.
        orve_test::install_pthread_hooks();
        init_lookaside_caches();
        shared_made = 0;
        shared_freed = 0;
        sy_openhash t;
        std::memset(&t, 0, sizeof t);
        // 48 places for 64 names make some adds fail for lack of room, and five seconds make
        // entries expire often.
        ASSERT_EQ(sy_initialize_open(&t, 48, 8, 5, true, big, big ? free_shared : nullptr), 0);
        std::atomic<int32_t> clock{T};
        std::vector<std::thread> threads;
        for (int th = 0; th < 8; ++th) {
            threads.emplace_back([&, th] {
                std::mt19937 rng(static_cast<unsigned>(th) * 7919u + (big ? 1 : 0));
                for (int i = 0; i < 4000; ++i) {
                    // Each thread moves the shared clock 80 times, every 50th turn, so it advances
                    // 640 seconds in all.
                    const int32_t now = (i % 50 == 0) ? ++clock : clock.load();
                    vstring name = vs("name" + std::to_string(rng() % 64));
                    // Six in ten turns look up, three add and one deletes.
                    const int op = static_cast<int>(rng() % 10);
                    void *node = nullptr;
                    if (op < 6) {
                        if (sy_find_open(&name, &t, sy_oldsym, &node, now) != sy_success) continue;
                    } else if (op < 9) {
                        SharedPayload *p = big ? new SharedPayload : nullptr;
                        if (big) ++shared_made;
                        node = p;
                        // A failed add leaves the payload with the caller, who deletes it and
                        // takes it out of the tally. shared_made thus counts only payloads the
                        // cache took over.
                        if (sy_find_open(&name, &t, sy_newsym, &node, now) != sy_success) {
                            delete p;
                            if (big) --shared_made;
                            continue;
                        }
                    } else {
                        sy_find_open(&name, &t, sy_deletesym, &node, now);
                        continue;
                    }
                    if (!big) continue; // small nodes carry no use: nothing to read safely
                    auto *n = static_cast<vstringl *>(node);
                    // Read without the mutex: the use taken by the find is what keeps another
                    // thread's delete or expiry from freeing the payload.
                    EXPECT_EQ(static_cast<SharedPayload *>(n->index)->magic.load(), 0x5eed);
                    // The count is a plain byte that finds in other threads also change, so the
                    // decrement needs the cache's mutex.
                    os_lock_mutex(&t.mutex);
                    unsigned char &u = sy_open_use_count(n);
                    if (u) --u;
                    os_unlock_mutex(&t.mutex);
                }
            });
        }
        for (auto &th : threads) th.join();
        int32_t count, maxlen;
        double full, chain, ave;
        sy_statistics_open(&t, &count, &full, &chain, &ave, &maxlen);
        EXPECT_EQ(count, t.count);
        EXPECT_LE(t.count, 48);
        EXPECT_GT(t.adds, 0);
        EXPECT_GT(t.timeouts, 0);
        EXPECT_GT(t.hits, 0);
        sy_clear_open(&t);
        sy_dispose_open(&t);
        // The totals can match only after the clear, which frees the payloads still in the table.
        EXPECT_EQ(shared_freed.load(), shared_made.load());
        EXPECT_GT(orve_test::hooks_called.lock.load(), 8 * 4000);
        orve_test::remove_mutex_hooks();
    }
}

} // namespace
