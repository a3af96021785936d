/* The header store: type and woven lists, the add operations and their byte rules, appends
 * with comments, weaving at both ends, disposal, and the line-buffer pool (last in first out,
 * heap beyond 200 and when caches are bypassed, flushed only when idle, shared by threads). */
#include "syntax/header_store.h"
#include "support/cs_fixtures.h"
#include "support/orve_test.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using orve_test::text;

// Owns one header table for a test: the destructor disposes the lines, also when an ASSERT leaves
// the test early. A test may call he_dispose_header itself as well, since that leaves every entry
// null for the second call. An object must not be copied, because both copies would dispose the
// same lines.
struct Header {
    he_header h;
    Header() { he_init_header(h); }
    ~Header() { he_dispose_header(h); }
    // Texts of one type's list, in list order, checking the back links on the way.
    std::vector<std::string> type(he_line_types t) const {
        std::vector<std::string> out;
        const he_line_buffer *prev = nullptr;
        for (const he_line_buffer *l = h[t]; l; l = l->lnext) {
            // prev starts as null, so the head must have a null lprev and each later line must
            // point back to the one just visited.
            EXPECT_EQ(l->lprev, prev);
            prev = l;
            out.push_back(text(l->ltext));
        }
        return out;
    }
    // The woven list as "type:text", checked against its backward walk.
    std::vector<std::string> woven() const {
        std::vector<std::string> fwd, back;
        for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex)
            fwd.push_back(std::to_string(l->ltype) + ":" + text(l->ltext));
        // Inserting at the front turns the backward walk into forward order, so the two results
        // are equal only if both ends and both link directions agree.
        for (const he_line_buffer *l = h[he_weave_last]; l; l = l->lwpre)
            back.insert(back.begin(), std::to_string(l->ltype) + ":" + text(l->ltext));
        EXPECT_EQ(fwd, back);
        return fwd;
    }
};

std::string w(he_line_types t, const std::string &s) { return std::to_string(t) + ":" + s; }

vstring vs(const std::string &s) { return orve_test::vs(s); }

TEST(HeaderStore, ResentItemAndReplace) {
    Header x;
    vstring d1 = vs("Mon, 1 Jan 2024 00:00:00 +0000"), d2 = vs("Tue, 2 Jan 2024");
    he_add_vstring_header(&d1, he_date, he_resent_date, 0, x.h);
    // he_date already holds d1, so this line goes to the second type given, he_resent_date.
    he_add_vstring_header(&d2, he_date, he_resent_date, 0, x.h);
    EXPECT_EQ(x.type(he_date), std::vector<std::string>{text(d1)});
    EXPECT_EQ(x.type(he_resent_date), std::vector<std::string>{text(d2)});
    vstring d3 = vs("Wed, 3 Jan 2024");
    // Both types are he_date here, so d3 takes the place of d1 in the type list. In the woven list
    // it does not inherit the last place of d1: it comes in front of d2, as a line added without
    // HE_ADD_LAST does.
    he_add_vstring_header(&d3, he_date, he_date, HE_ADD_REPLACE, x.h);
    EXPECT_EQ(x.type(he_date), std::vector<std::string>{"Wed, 3 Jan 2024"});
    EXPECT_EQ(x.woven(), (std::vector<std::string>{w(he_date, "Wed, 3 Jan 2024"), w(he_resent_date, "Tue, 2 Jan 2024")}));
}

TEST(HeaderStore, SplitPlacementAndByteRules) {
    Header x;
    vstring a = vs("A\r\n\r\nB");
    // The text is cut at its line ends; the empty piece between the two CR LF pairs makes no line.
    he_add_vstring_header(&a, he_subject, he_subject, HE_ADD_SPLIT, x.h);
    EXPECT_EQ(x.type(he_subject), (std::vector<std::string>{"A", "B"}));
    vstring first = vs("first"), last = vs("last");
    he_add_vstring_header(&first, he_subject, he_subject, 0, x.h);
    he_add_vstring_header(&last, he_subject, he_subject, HE_ADD_LAST, x.h);
    EXPECT_EQ(x.type(he_subject), (std::vector<std::string>{"first", "A", "B", "last"}));
    const auto woven = x.woven();
    EXPECT_EQ(woven.front(), w(he_subject, "first"));
    EXPECT_EQ(woven.back(), w(he_subject, "last"));

    Header y;
    // The string is joined from pieces because a hex escape takes in all hex digits that follow
    // it: \x07b would be the single byte 0x7b. BEL and DEL become blanks, while escape, tab and
    // 0xc8 stay; escape sets lesc and 0xc8 sets l8bit.
    vstring bytes = vs(std::string("a\x07") + "b\x1b" + "c\x7f" + "d\xc8" + "\te");
    he_add_vstring_header(&bytes, he_comments, he_comments, 0, y.h);
    const he_line_buffer *l = y.h[he_comments];
    EXPECT_EQ(text(l->ltext), std::string("a b\x1b") + "c d\xc8" + "\te");
    EXPECT_TRUE(l->lesc);
    EXPECT_TRUE(l->l8bit);
    EXPECT_EQ(l->lvalu, -1);
    EXPECT_EQ(l->lpref, -1);
    vstring plain = vs("plain");
    he_add_vstring_header(&plain, he_to, he_to, 0, y.h);
    EXPECT_FALSE(y.h[he_to]->l8bit);
    EXPECT_FALSE(y.h[he_to]->lesc);
}

TEST(HeaderStore, LongFormOwnsTheChainOrSplits) {
    Header x;
    bigvstring data{};
    orve::cs_sets(&data, "head\x01");
    bigvstringl *chain = orve::new_clear_bigvstringl();
    orve::cs_sets(&chain->val, "tail\x02\tx\x7f");
    // The node is hung on the line itself, not copied, and its bytes are changed in place. It
    // belongs to the header from here on, so the test must not dispose it.
    he_add_bigvstring_header(&data, he_subject, he_subject, false, chain, x.h);
    const he_line_buffer *l = x.h[he_subject];
    EXPECT_EQ(text(l->ltext), "head ");
    ASSERT_EQ(l->lover, chain);
    EXPECT_EQ(text(chain->val), "tail \tx ");

    Header y;
    bigvstring multi{};
    orve::cs_sets(&multi, "one\ntwo");
    he_add_bigvstring_header(&multi, he_to, he_to, true, nullptr, y.h);
    EXPECT_EQ(y.type(he_to), (std::vector<std::string>{"one", "two"}));
}

TEST(HeaderStore, IntegerAndTimeLines) {
    Header x;
    he_add_integer_header(12, he_received, x.h);
    time_vector tv{};
    tv.year = 2024;
    he_add_time_header(&tv, he_date, x.h);
    EXPECT_EQ(x.h[he_received]->lvalu, 12);
    EXPECT_EQ(x.h[he_received]->ltext.length, 0);
    EXPECT_EQ(x.h[he_date]->lvalu, 1);
    EXPECT_EQ(x.h[he_date]->ltime.year, 2024);
    // Both calls weave at the front, so the line added last comes first.
    EXPECT_EQ(x.h[he_weave_first], x.h[he_date]);
}

TEST(HeaderStore, AppendWithCommaAndComment) {
    Header x;
    vstring a = vs("a@example.com"), b = vs("b@example.com"), none{};
    // The first append finds no line and starts one without a comma; the later ones lengthen that
    // same line, so the type list keeps one entry. An empty comment adds no parentheses.
    he_append_vstring_header(&a, &none, true, he_to, x.h);
    he_append_vstring_header(&b, &none, true, he_to, x.h);
    EXPECT_EQ(x.type(he_to), std::vector<std::string>{"a@example.com, b@example.com"});
    vstring c = vs("c"), comment = vs("said (loudly)");
    he_append_vstring_header(&c, &comment, true, he_to, x.h);
    EXPECT_EQ(text(x.h[he_to]->ltext), "a@example.com, b@example.com, c (said \\(loudly\\))");
    Header y;
    vstring v = vs("v"), big = vs(std::string(300, 'k'));
    he_append_vstring_header(&v, &big, false, he_subject, y.h);
    const std::string t = text(y.h[he_subject]->ltext);
    // The comment is cut to 256 bytes including its parentheses: "v" and a blank, then "(", 254 of
    // the 300 letters and ")".
    EXPECT_EQ(t.size(), 2u + 256u);
    EXPECT_EQ(t.substr(0, 3), "v (");
    EXPECT_EQ(t.back(), ')');
}

TEST(HeaderStore, WeavingAtBothEndsAndDisposal) {
    Header x;
    vstring s1 = vs("s1"), s2 = vs("s2"), t1 = vs("t1");
    he_add_vstring_header(&s1, he_subject, he_subject, HE_ADD_LAST, x.h);
    he_add_vstring_header(&s2, he_subject, he_subject, HE_ADD_LAST, x.h);
    he_add_vstring_header(&t1, he_to, he_to, HE_ADD_LAST, x.h);
    // The woven list is s1, s2, t1 here. Taking out s1 must move he_weave_first to s2, and taking
    // out t1 below must move he_weave_last back to s2.
    he_unweave_line(x.h[he_subject], x.h); // the first end
    EXPECT_EQ(x.woven(), (std::vector<std::string>{w(he_subject, "s2"), w(he_to, "t1")}));
    he_unweave_line(x.h[he_to], x.h); // the last end
    EXPECT_EQ(x.woven(), (std::vector<std::string>{w(he_subject, "s2")}));
    EXPECT_EQ(x.type(he_subject).size(), 2u) << "unweaving keeps the type list";
    // s1 is out of the woven list already, so this walk along the type list must pass over it and
    // take out s2.
    he_unweave_lines(x.h[he_subject], x.h);
    EXPECT_TRUE(x.woven().empty());
    he_weave_lines(x.h[he_subject], x.h, true);
    he_unweave_line(nullptr, x.h);
    he_weave_line(nullptr, x.h, true);
    EXPECT_EQ(x.woven(), (std::vector<std::string>{w(he_subject, "s2"), w(he_subject, "s1")}))
        << "a chain woven at the front is reversed";
    he_unweave_lines(x.h[he_subject], x.h);
    // Weaving into an empty list has to set both ends, which woven() checks by walking from each.
    he_weave_line(x.h[he_to], x.h, false);
    EXPECT_EQ(x.woven(), (std::vector<std::string>{w(he_to, "t1")}));
    // Unlike he_unweave_line, this also clears the type's own entry.
    he_unweave_header(he_to, x.h);
    EXPECT_EQ(x.h[he_to], nullptr);
    EXPECT_EQ(x.h[he_weave_first], nullptr);
    he_dispose_header(x.h);
    for (int i = 0; i < HE_HEADER_ENTRIES; i++) EXPECT_EQ(x.h[i], nullptr) << i;
}

TEST(HeaderStore, PoolIsLastInFirstOutThenHeap) {
    he_init_lookaside_caches();
    he_flush_lookaside_caches(); // a pool left idle by earlier tests in this process starts anew
    ASSERT_FALSE(orve::he_line_pool_exists());
    // One more than the pool holds: the first 200 buffers come from the pool and lines[200] from
    // the heap.
    std::vector<he_line_buffer *> lines(201);
    for (auto &l : lines) he_new_line_cache(&l);
    EXPECT_EQ(orve::he_line_pool_used(), 200);
    // Entries are handed out from 200 down: consecutive buffers walk backwards in memory.
    EXPECT_EQ(lines[1] + 1, lines[0]);
    he_line_buffer *heap = lines[200];
    he_dispose_line_cache(&lines[200]);
    EXPECT_EQ(orve::he_line_pool_used(), 200) << "a heap buffer leaves the pool alone";
    (void)heap;
    he_line_buffer *back = lines[7];
    he_dispose_line_cache(&lines[7]);
    he_line_buffer *again = nullptr;
    he_new_line_cache(&again);
    EXPECT_EQ(again, back);
    lines[7] = again;
    // Freeing the pool now would leave 200 dangling pointers in lines, so the flush has to do
    // nothing until the last buffer is back.
    he_flush_lookaside_caches();
    EXPECT_TRUE(orve::he_line_pool_exists()) << "not flushed while buffers are out";
    for (int i = 0; i < 200; i++) he_dispose_line_cache(&lines[i]);
    EXPECT_EQ(orve::he_line_pool_used(), 0);
    he_flush_lookaside_caches();
    EXPECT_FALSE(orve::he_line_pool_exists());
}

TEST(HeaderStore, BypassedCachesUseTheHeap) {
    const int saved = os_environment.malloc_check;
    // The saved value goes back at the end because os_environment is shared with later tests. The
    // check below also needs that no pool is left from before.
    os_environment.malloc_check |= 2;
    he_line_buffer *l = nullptr;
    he_new_line_cache(&l);
    EXPECT_FALSE(orve::he_line_pool_exists());
    he_dispose_line_cache(&l);
    os_environment.malloc_check = saved;
}

TEST(HeaderStore, EightThreadsShareThePool) {
    // The hooks go in before the caches are set up and come out after the threads are joined and
    // the pool is flushed, so they cover every use of the pool in this test.
    orve_test::install_pthread_hooks();
    he_init_lookaside_caches();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int round = 0; round < 200; round++) {
                Header x;
                // Eight threads with 40 lines each can ask for 320 buffers at once, more than the
                // 200 in the pool, so the heap path can be reached as well.
                for (int i = 0; i < 40; i++) {
                    vstring v = vs("thread " + std::to_string(t) + " line " + std::to_string(i));
                    he_add_vstring_header(&v, he_received, he_received, HE_ADD_LAST, x.h);
                }
                // A buffer handed to two threads could show here as a wrong count or, inside
                // type(), as a wrong back link.
                EXPECT_EQ(x.type(he_received).size(), 40u);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(orve::he_line_pool_used(), 0);
    he_flush_lookaside_caches();
    orve_test::remove_mutex_hooks();
}

} // namespace
