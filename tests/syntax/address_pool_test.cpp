// Address node pool: slot order, the heap beyond it, pooling off, disposal, the two mailbox
// accessors, and parsing on eight threads under pthread mutex hooks.
#include "syntax/address.h"

#include "address_support.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <orve/os_environment.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orve_test;

namespace {

// Checks in a forked child: the pool is process-wide and is created on the first take.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) return __LINE__;                                                              \
    } while (0)

// True when this process has not used the pool or run ap_init yet (CTest runs each test in a
// process of its own). Otherwise the test is run again alone in a fresh copy of this program,
// and its result is checked here.
bool fresh_or_rerun() {
    // Both signs are needed, because ap_init can have run without a pool being created. True tells
    // the caller to run its body in this process.
    if (ap_cache_pointer.load() == nullptr && !orve::ap_init_done()) return true;
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter names exactly one test, for example AddressPool.DisposersAcceptNil, so no other
    // test can touch the pool first in the new process.
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    int rc = run_in_child([&] {
        char exe[] = "/proc/self/exe";
        char *argv[] = {exe, filter.data(), nullptr};
        // execv replaces the child's memory, pool pointer included, so the rerun finds a fresh
        // state and does not start yet another copy. It returns only on failure, and 127 then
        // fails the check below.
        execv(exe, argv);
        return 127;
    });
    EXPECT_EQ(rc, 0) << "the test failed when run alone";
    // The caller must skip its body now: the rerun has already given the result.
    return false;
}

void *slot(int n) {
    // Slots are numbered from 1 and the array from 0, so slot(200) is cache[199]. The pool must
    // exist, since its pointer is followed unchecked.
    return &ap_cache_pointer.load()->cache[n - 1];
}

TEST(AddressPool, SlotsTwoHundredDownToOneThenTheHeap) {
    if (!fresh_or_rerun()) return;
    // The child reports through its return value, 0 or the line of the failed check, because a
    // gtest failure recorded after the fork would stay in the child's memory.
    int rc = run_in_child([] {
        std::vector<ap_address_list *> taken;
        for (int i = 0; i < 201; ++i) {
            ap_address_list *p;
            ap_new_address_list_cache(&p);
            taken.push_back(p);
        }
        // This has to come before the loop, as slot() follows the pool pointer.
        CHILD_CHECK(ap_cache_pointer.load() != nullptr);
        // The first take gets slot 200 and the 200th gets slot 1.
        for (int i = 0; i < 200; ++i) CHILD_CHECK(taken[i] == slot(200 - i));
        ap_cache *pool = ap_cache_pointer.load();
        // free holds the number of the next slot to hand out; 0 means that none is left.
        CHILD_CHECK(pool->free == 0);
        auto *heap = reinterpret_cast<char *>(taken[200]);
        CHILD_CHECK(heap < reinterpret_cast<char *>(pool) ||
                    heap >= reinterpret_cast<char *>(pool) + sizeof(ap_cache));
        ap_dispose_address_list_cache(taken[200]); // to the heap; the free list is unchanged
        CHILD_CHECK(pool->free == 0);
        // A returned slot is the next one handed out, whatever its kind.
        ap_dispose_address_list_cache(taken[195]);
        // taken[195] is slot 200 - 195 = 5, now the only free one. Taking it as a domain empties
        // the list again.
        CHILD_CHECK(pool->free == 5);
        ap_domain *d;
        ap_new_domain_cache(&d);
        CHILD_CHECK(static_cast<void *>(d) == slot(5));
        CHILD_CHECK(pool->free == 0);
        ap_dispose_domain_cache(d);
        ap_dispose_address_list_cache(taken[0]);
        // The free list is last in, first out: slot 5 went back first, then slot 200 on top of it.
        // The group therefore takes 200 and leaves 5 as the next.
        CHILD_CHECK(pool->free == 200);
        ap_group *g;
        ap_new_group_cache(&g);
        CHILD_CHECK(static_cast<void *>(g) == slot(200));
        CHILD_CHECK(pool->free == 5);
        return 0;
    });
    EXPECT_EQ(rc, 0) << "failed check at line " << rc;
}

TEST(AddressPool, NoCacheBitBeforeTheFirstTakeMeansNoPool) {
    if (!fresh_or_rerun()) return;
    int rc = run_in_child([] {
        // The bit must be set before anything takes a node. Setting it in the child leaves the
        // environment of the parent process alone.
        os_environment.malloc_check |= OS_MALLOC_CHECK_NOCACHE;
        auto l = parse("Name <a@b.c>, d@e");
        CHILD_CHECK(l != nullptr);
        CHILD_CHECK(ap_cache_pointer.load() == nullptr);
        CHILD_CHECK(ap_cache_enabled.load() == 0);
        // A direct take and return must work without a pool too, and must not create one.
        ap_local *n;
        ap_new_local_cache(&n);
        ap_dispose_local_cache(n);
        CHILD_CHECK(ap_cache_pointer.load() == nullptr);
        return 0;
    });
    EXPECT_EQ(rc, 0) << "failed check at line " << rc;
}

TEST(AddressPool, TraceLinesOfPoolOperations) {
    if (!fresh_or_rerun()) return;
    int rc = run_in_child([] {
        // mkstemp writes the final name into this array, so it cannot be a string literal.
        char path[] = "/tmp/orve-ap-trace-XXXXXX";
        int fd = mkstemp(path);
        CHILD_CHECK(fd >= 0);
        os_environment.output_file = fdopen(fd, "w+");
        ap_debug_control(6);
        ap_local *n;
        ap_new_local_cache(&n);
        ap_dispose_local_cache(n);
        ap_debug_control(0);
        // The trace is read back through the path and not through this stream, so buffered lines
        // have to reach the file first.
        fflush(os_environment.output_file);
        std::string t = read_file(path);
        // The file is removed before the checks, because a failed check returns at once.
        unlink(path);
        // In a fresh pool the first take is slot 200, c8 in hexadecimal, and the next is 199, c7.
        // The line for the return prints the slot itself in decimal.
        CHILD_CHECK(t.find("ap_new_local_cache returning cache entry #0x000000c8 next entry "
                           "#0x000000c7.\n") != std::string::npos);
        CHILD_CHECK(t.find("ap_dispose_local_cache returning cache entry #200 previous top entry "
                           "#0x000000c7\n") != std::string::npos);
        return 0;
    });
    EXPECT_EQ(rc, 0) << "failed check at line " << rc;
}

// The disposers return nothing to check; this part passes if every call comes back.
TEST(AddressPool, DisposersAcceptNil) {
    ap_dispose_local(nullptr);
    ap_dispose_domain(nullptr);
    ap_dispose_addr_spec(nullptr);
    ap_dispose_route_list(nullptr);
    ap_dispose_route_addr(nullptr);
    ap_dispose_mailbox(nullptr);
    ap_dispose_mailbox_list(nullptr);
    ap_dispose_group(nullptr);
    ap_dispose_address(nullptr);
    ap_dispose_address_list(nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_ref(nullptr), nullptr);
    EXPECT_EQ(ap_addr_list_ref_to_mbox_first(nullptr), nullptr);
}

// LeakSanitizer checks that both text pools of a joined list are released.
TEST(AddressPool, AListJoinedFromTwoParsesFreesBothPools) {
    bigvstring ta = cs<1024>("a@b.example"), tb = cs<1024>("c@d.example, e@f.example");
    ap_address_list *a = ap_parse(&ta, nullptr);
    ap_address_list *b = ap_parse(&tb, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->storage, nullptr);
    // The joined list now has a storage pointer on its second element as well, so disposal cannot
    // look at the head alone. From here b belongs to a and must not be disposed of separately.
    a->next = b;
    EXPECT_EQ(dump(a), "a@b.example | c@d.example | e@f.example");
    ap_dispose_address_list(a);
}

TEST(AddressPool, MailboxAccessorsOnGroupsAndLists) {
    struct Case {
        const char *in;
        const char *ref;   // ap_addr_list_ref_to_mbox_ref, "-" for nil
        const char *first; // ap_addr_list_ref_to_mbox_first
    };
    // The first accessor gives a mailbox only if the list comes down to exactly one, whether bare
    // or as the single member of a group. The second takes the first of several.
    const Case cases[] = {
        {"G: a@b, c@d;", "-", "a@b"},
        {"G: a@b;", "a@b", "a@b"},
        {"G: ;", "-", "-"},
        {"a@b", "a@b", "a@b"},
        {"a@b, c@d", "-", "a@b"},
        {"N <x@y>", "{N}<x@y>", "{N}<x@y>"},
    };
    for (const Case &c : cases) {
        auto l = parse(c.in);
        ASSERT_NE(l, nullptr) << c.in;
        ap_mailbox *r = ap_addr_list_ref_to_mbox_ref(l.get());
        ap_mailbox *f = ap_addr_list_ref_to_mbox_first(l.get());
        EXPECT_EQ(r ? dump_mailbox(r) : "-", c.ref) << c.in;
        EXPECT_EQ(f ? dump_mailbox(f) : "-", c.first) << c.in;
    }
}

TEST(AddressPool, InitSetsTheAddressCharacters) {
    if (!fresh_or_rerun()) return;
    int rc = run_in_child([] {
        CHILD_CHECK(!orve::ap_init_done());
        // Clearing the character first proves that the '=' found later was set by ap_init.
        os_environment.token_char = 0;
        bigvstring b;
        b.length = 0;
        ap_address_list *l = ap_parse(&b, nullptr); // the first parse runs ap_init
        // Empty input gives no list, yet the initialisation must have taken place.
        CHILD_CHECK(l == nullptr);
        CHILD_CHECK(orve::ap_init_done());
        CHILD_CHECK(os_environment.subaddress_char[0] == '+' &&
                    os_environment.subaddress_char[1] == ' ');
        CHILD_CHECK(os_environment.token_char == '=' && os_environment.srs_char == '#');
        return 0;
    });
    EXPECT_EQ(rc, 0) << "failed check at line " << rc;
}

TEST(AddressPool, EightThreadsParseAtOnceUnderPthreadHooks) {
    // The hooks go in first, and the pool and the character setup are finished on this thread
    // before any worker starts.
    install_pthread_hooks();
    ap_init_lookaside_caches();
    ap_init();
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector does not grow, so the counters need
    // no lock; they are read after the joins. A vector<bool> would not do, as its elements share
    // bytes.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            const std::string text = "User " + std::to_string(t) + " <u" + std::to_string(t) +
                                     "@h.example>, G: a@b, c@d;, (c) x@[10.0.0." +
                                     std::to_string(t) + "]";
            const std::string want = "{User " + std::to_string(t) + "}<u" + std::to_string(t) +
                                     "@h.example> | G:[a@b;c@d] | x@[10.0.0." +
                                     std::to_string(t) + "] #(c)";
            for (int i = 0; i < 2000; ++i)
                if (dump(parse(text)) != want) ++bad[t];
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
    // Eight threads with 2000 parses each make 16000 parses, so the lock hook must run more than
    // once per parse on average.
    EXPECT_GT(hooks_called.lock.load(), 8 * 2000);
}

} // namespace
