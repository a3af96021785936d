// Tests of recipient order and the per-channel trees, the lists made from them, the reprocess
// moves, the message hash (OpenSSL as the oracle) and the 'V' entries of an abandoned message.
#include "submit_fixture.h"

#include "auth/digest.h"
#include "auth/digest_names.h"
#include "core/compare.h"
#include "core/lists.h"
#include "log/logentry.h"
#include "submit/addrtree.h"
#include "submit/msgtext.h"

#include <openssl/evp.h>

#include <algorithm>
#include <random>

using namespace submit_test;

namespace {

// Builds recipient nodes by hand, puts them into the per-channel trees of a submit context and
// checks what comes out: order, balance, duplicates, flattened lists, the deferred list, the
// message hash and log entries. A node taken by a tree belongs to the context from then on, while
// one refused as equal is kept in spare_ and freed in TearDown. Nodes only point at their address
// and option text, which lives in lists owned by the fixture. The same node comes either from
// calloc or from the context's pool, and the two must never be released by each other's routine.
class AddrTreeTest : public SubmitTest {
  protected:
    void TearDown() override {
        // Nodes that the trees did not take (equal ones) are the test's.
        for (auto *a : spare_)
            free(a);
        while (texts_ != nullptr) {
            vstringl *n = texts_->link;
            free(texts_);
            texts_ = n;
        }
        // The address text goes before SubmitTest::TearDown runs, so nothing done there to nodes
        // still in the trees may read their addresses.
        dispose_vstringl_list(&segs_);
        SubmitTest::TearDown();
    }
    // Makes a string for a field such as envelope_from and keeps it on texts_ until TearDown; the
    // node only borrows it. Equal texts get separate strings, so a rank of 0 between two of them
    // cannot come from equal pointers.
    vstringl *text(const std::string &s) {
        auto *n = static_cast<vstringl *>(calloc(1, sizeof(vstringl)));
        initstring(&n->val, s.data(), static_cast<int32_t>(s.size()));
        n->link = texts_;
        texts_ = n;
        return n;
    }
    // Makes a recipient with calloc, so optional fields start null or zero and two nodes of one
    // address rank equal until a test changes a field. The address is copied into segs_, and val
    // and inter both refer to that copy.
    mm_address *node(const std::string &addr) {
        auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
        vstring v;
        initstring(&v, addr.data(), static_cast<int32_t>(addr.size()));
        copysegstring(&a->val, &segs_, &v);
        a->inter = a->val;
        std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
        return a;
    }
    // The same recipient as node() in a node of the context's pool.
    mm_address *pool_node(const std::string &addr) {
        // The node itself must come from the pool, as its address decides how it is released; its
        // contents are then copied from an ordinary node.
        mm_address *a = mm_new_address(ctx_);
        mm_address *made = node(addr);
        *a = *made;
        // Frees only the shell: the copy above shares its text pointers, and that text stays in
        // segs_.
        free(made);
        return a;
    }
    // Gives the slot rather than the tree head, because the head does not exist while the slot is
    // null and an insert has to fill it in.
    mm_address **head(int i = 1) { return &ctx_->mm_channel_addresses[i]; }
    // Null means the tree took the node. Otherwise the result is the equal node already present,
    // and the refused one goes to spare_ so that it is freed once. A test that passes a refused
    // pool node must take it out of spare_ again.
    mm_address *insert(mm_address *a, int i = 1) {
        mm_address *present = mm_insert_address(ctx_, head(i), a, channel_.get());
        if (present != nullptr)
            spare_.push_back(a);
        return present;
    }
    // Follows the link chain that mmc_flatten_addresses sets up, so flatten first. The head is not
    // a recipient, so the walk starts behind it.
    std::vector<std::string> listed(mm_address *h) {
        std::vector<std::string> out;
        for (mm_address *a = h->link; a != nullptr; a = a->link)
            out.push_back(std::string(a->val.link->val.body + a->val.base, a->val.length));
        return out;
    }
    // Checks the red-black rules and the order below `n`; returns the black height.
    int check(mm_address *h, mm_address *n, int *count) {
        // One shared node stands for every missing child. It counts as black with height 1, and
        // its red flag is read below when a red node has no children.
        mm_address *z = ctx_->mm_zero_address;
        if (n == z)
            return 1;
        (*count)++;
        if (n->red) {
            EXPECT_FALSE(n->left->red);
            EXPECT_FALSE(n->right->red);
        }
        // Only a node and its direct children are compared. A node misplaced deeper down could
        // pass here, so the random test also compares the whole flattened list.
        if (n->left != z) {
            EXPECT_LT(rank_address(h, n->left, n, channel_->sortdirection), 0);
        }
        if (n->right != z) {
            EXPECT_GT(rank_address(h, n->right, n, channel_->sortdirection), 0);
        }
        // Both sides must have the same black height, and a red node adds nothing. A black leaf
        // gives 1 + 1 = 2, a red leaf 1.
        int l = check(h, n->left, count), r = check(h, n->right, count);
        EXPECT_EQ(l, r);
        return l + (n->red ? 0 : 1);
    }

    vstringl *texts_ = nullptr;
    vstringl *segs_ = nullptr;
    // Holds calloc nodes only, since TearDown passes them to free().
    std::vector<mm_address *> spare_;
};

// Each row changes two otherwise equal nodes in one field, so the result shows the weight of that
// field alone.
TEST_F(AddrTreeTest, RankKeys) {
    channel_->sortdirection = 2;
    struct row {
        const char *what;
        std::function<void(mm_address *, mm_address *)> set;
        int32_t expect;
    } rows[] = {
        {"equal", [](mm_address *, mm_address *) {}, 0},
        {"envelope_from nil first", [&](mm_address *, mm_address *b) { b->envelope_from = text("x@y"); }, -1},
        {"errors_to same class", [&](mm_address *a, mm_address *b) {
             a->errors_to = text("one*");
             b->errors_to = text("two*");
         }, 0},
        {"errors_to * before &", [&](mm_address *a, mm_address *b) {
             // By their first letters these would rank the other way, so the -1 can come only from
             // the closing '*' and '&'.
             a->errors_to = text("z*");
             b->errors_to = text("a&");
         }, -1},
        {"errors_to plain before *", [&](mm_address *a, mm_address *b) {
             a->errors_to = text("z");
             b->errors_to = text("a*");
         }, -1},
        {"receipt mode 2", [](mm_address *a, mm_address *b) {
             // Not a plain comparison of numbers: 3 ranks after 4.
             a->delivery_receipt = 3;
             b->delivery_receipt = 4;
         }, 1},
        {"sequence number", [](mm_address *a, mm_address *b) {
             // The comparison is signed: taken as unsigned, -1 would rank after 2.
             a->sequence_number = -1;
             b->sequence_number = 2;
         }, -1},
        {"priority text case-blind", [&](mm_address *a, mm_address *b) {
             a->priority = text("URGENT");
             b->priority = text("urgent");
         }, 0},
        {"sieve nil first", [&](mm_address *, mm_address *b) {
             // Static because the node keeps the pointer after this function has returned, and the
             // ranking reads it later.
             static mm_expression_eval e{};
             static mm_sieve s{&e, nullptr, nullptr};
             b->sieve = &s;
         }, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mm_address *a = node("a@x"), *b = node("a@x");
        r.set(a, b);
        EXPECT_EQ(rank_address(nullptr, a, b, 2), r.expect);
        // Swapping the arguments must turn the sign around; a tree built on a ranking without this
        // would lose nodes.
        EXPECT_EQ(rank_address(nullptr, b, a, 2), -r.expect);
        // These nodes never enter a tree, so the test frees them itself.
        free(a);
        free(b);
    }
}

TEST_F(AddrTreeTest, SortDirections) {
    // The rows pin down what each direction compares. With -3 case is ignored in the domain but
    // not in the local part; with 2 and -2 it counts in the domain; with 1 it is ignored in the
    // local part. With -1 the domain decides first, so b@x comes before a@y. With 0 the shorter
    // string comes first: abc ranks after xy.
    struct row {
        const char *a, *b;
        int32_t direction, expect;
    } rows[] = {{"u@EXAMPLE.com", "u@example.com", -3, 0}, {"u@EXAMPLE.com", "u@example.com", 2, -1},
                {"u@EXAMPLE.com", "u@example.com", -2, -1}, {"U@x", "u@x", -3, -1},
                {"U@x", "u@x", 1, 0},                       {"b@x", "a@y", -1, -1},
                {"abc", "xy", 0, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " " + r.b + " " + std::to_string(r.direction));
        mm_address *a = node(r.a), *b = node(r.b);
        EXPECT_EQ(rank_address(nullptr, a, b, r.direction), r.expect);
        free(a);
        free(b);
    }
}

TEST_F(AddrTreeTest, EqualRecipientReturnsPresentNode) {
    mm_address *first = node("a@x");
    EXPECT_EQ(insert(first), nullptr);
    mm_address *other_from = node("a@x");
    // The sender is part of the ranking, so the same address with another sender is a second
    // recipient.
    other_from->envelope_from = text("b@y");
    EXPECT_EQ(insert(other_from), nullptr);
    // The node returned must be the one without a sender, not other_from. The refused copy leaves
    // the count at 2.
    EXPECT_EQ(insert(node("a@x")), first);
    EXPECT_EQ(MM_HEAD_COUNT(*head()), 2);
    // The search needs a node to compare with; as it is never inserted, it goes to spare_ by hand.
    mm_address *probe = node("a@x");
    EXPECT_EQ(find(ctx_, *head(), probe, channel_.get()), first);
    spare_.push_back(probe);
}

TEST_F(AddrTreeTest, KeepOrderAppendsAndFindsNothing) {
    // In this mode nothing is ranked: the second b@x is accepted as a new recipient, and the
    // search finds nothing even for an address that is there.
    ctx_->mm_keep_order = true;
    EXPECT_EQ(insert(node("b@x")), nullptr);
    EXPECT_EQ(insert(node("a@x")), nullptr);
    EXPECT_EQ(insert(node("b@x")), nullptr);
    mm_address *probe = node("a@x");
    EXPECT_EQ(find(ctx_, *head(), probe, channel_.get()), nullptr);
    spare_.push_back(probe);
    EXPECT_FALSE(mmc_flatten_addresses(ctx_, *head()));
    EXPECT_EQ(listed(*head()), (std::vector<std::string>{"b@x", "a@x", "b@x"}));
}

TEST_F(AddrTreeTest, CopyEstimateByMultiplicity) {
    // One recipient per copy: three recipients, three copies.
    channel_->multiplicity = single_;
    for (const char *a : {"a@x", "b@x", "c@x"})
        insert(node(a));
    EXPECT_EQ(ctx_->mm_copy_estimate, 3);
    ctx_->mm_copy_estimate = 0;
    channel_->multiplicity = multiple;
    // Slot 2 is still empty, so its first recipient raises the estimate to 1 and the next two
    // share that copy.
    for (const char *a : {"a@x", "b@x", "c@x"})
        insert(node(a), 2);
    EXPECT_EQ(ctx_->mm_copy_estimate, 1);
}

TEST_F(AddrTreeTest, RedBlackRulesHoldAfterRandomInserts) {
    channel_->sortdirection = 1;
    std::mt19937 rng(7);
    std::vector<std::string> unique;
    // 10000 draws from 6000 possible names must repeat some, so both the insert and the refusal of
    // equals are exercised. The fixed seed makes a failure repeatable.
    for (int i = 0; i < 10000; i++) {
        std::string a = "u" + std::to_string(rng() % 6000) + "@example.com";
        if (insert(node(a)) == nullptr)
            unique.push_back(a);
    }
    mm_address *h = *head();
    // The root hangs at the right of the head and must be black.
    EXPECT_FALSE(h->right->red);
    int count = 0;
    check(h, h->right, &count);
    EXPECT_EQ(count, static_cast<int>(unique.size()));
    // The number of nodes reached, the number of accepted inserts and the head's own count must
    // agree; a node lost while rebalancing would show here.
    EXPECT_EQ(MM_HEAD_COUNT(h), count);
    mmc_flatten_addresses(ctx_, h);
    std::vector<std::string> got = listed(h);
    // Sorts the expected names with the library's vstringrank and not by std::string order, as the
    // names differ in length (u7, u4021) and the two orders need not agree.
    std::sort(unique.begin(), unique.end(), [](const std::string &a, const std::string &b) {
        vstring x, y;
        initstring(&x, a.data(), static_cast<int32_t>(a.size()));
        initstring(&y, b.data(), static_cast<int32_t>(b.size()));
        return vstringrank(&x, &y) < 0;
    });
    EXPECT_EQ(got, unique);
}

// Pool nodes and nodes a caller made with calloc in the same trees and deferred list: the
// order is the same whichever made them, a node given back to the pool comes out zeroed for the
// next recipient, and the end of the message frees the caller's nodes (the leak check of the
// sanitized build) and the pool's blocks, each once.
TEST_F(AddrTreeTest, PoolAndCallerNodesTogether) {
    mm_address *given_back = pool_node("z@x");
    // Leaves something in the node before it is given back, so the null checked below proves that
    // it was zeroed.
    given_back->envelope_from = text("q@y");
    mm_free_address(ctx_, given_back);
    mm_address *reused = mm_new_address(ctx_);
    EXPECT_EQ(reused, given_back);
    EXPECT_EQ(reused->envelope_from, nullptr);
    mm_free_address(ctx_, reused);
    // Pool nodes start on 64-byte boundaries. This one stays outside trees and lists, so only the
    // release of the pool's blocks can free it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool_node("c@x")) % 64, 0u) << "made but never inserted: the pool's";
    EXPECT_EQ(insert(pool_node("b@x")), nullptr);
    EXPECT_EQ(insert(node("d@x")), nullptr);
    EXPECT_EQ(insert(pool_node("a@x")), nullptr);
    mm_address *dup = pool_node("d@x");
    // The tree already holds a calloc d@x, so equality must not depend on where a node came from.
    ASSERT_NE(insert(dup), nullptr);
    spare_.pop_back(); // a pool node: the merge gives it back to the pool, not to free()
    mm_free_address(ctx_, dup);
    for (int i = 0; i < 40; i++) // past the first block
        EXPECT_EQ(insert(i % 2 == 0 ? pool_node("m" + std::to_string(i) + "@x") : node("m" + std::to_string(i) + "@x"), 2),
                  nullptr);
    mmc_flatten_addresses(ctx_, *head());
    EXPECT_EQ(listed(*head()), (std::vector<std::string>{"a@x", "b@x", "d@x"}));
    EXPECT_EQ(MM_HEAD_COUNT(*head(2)), 40);
    // One node of each kind is pushed on the front of the deferred list, so the wipe must tell
    // them apart there as well as in the trees.
    for (mm_address *d : {pool_node("r@x"), node("s@x")}) {
        d->link = ctx_->mm_wadr_deferred;
        ctx_->mm_wadr_deferred = d;
    }
    // Nodes of many blocks given back oldest first: each is known for the pool's (a node taken
    // for a caller's would go to free(), which the sanitized build reports).
    std::vector<mm_address *> many;
    for (int i = 0; i < 700; i++)
        many.push_back(mm_new_address(ctx_));
    for (mm_address *a : many)
        mm_free_address(ctx_, a);
    // Counts down from 699 to 0; testing before the decrement keeps the unsigned index from
    // wrapping inside the loop.
    for (size_t i = many.size(); i-- > 0;)
        EXPECT_EQ(mm_new_address(ctx_), many[i]) << "given back last, reused first";
    // Pointers to nodes made so far, those in many included, are dead after this.
    mm_wipe_address_lists(ctx_);
    EXPECT_EQ(*head(), nullptr);
    EXPECT_EQ(ctx_->mm_wadr_deferred, nullptr);
    // A message of pool nodes only after the wipe: its end frees no node one by one.
    EXPECT_EQ(insert(pool_node("e@x")), nullptr);
    EXPECT_TRUE(mm_trees_pool_only(ctx_));
    // One caller-made node must turn the answer to false, or the end of the message would pass it
    // by and leak it.
    EXPECT_EQ(insert(node("f@x")), nullptr);
    EXPECT_FALSE(mm_trees_pool_only(ctx_));
}

TEST_F(AddrTreeTest, FlattenOrderAndTextFlag) {
    insert(node("b@x"));
    insert(node("a@x"));
    insert(node("c@x"));
    EXPECT_FALSE(mmc_flatten_addresses(ctx_, *head()));
    EXPECT_EQ(listed(*head()), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
    mm_address *s = node("d@x");
    // Zeroed, so the text has length 0: the pointer being set is enough to turn the flag on.
    auto *suffix = static_cast<bigvstringl *>(calloc(1, sizeof(bigvstringl)));
    s->suffix_text = suffix;
    // Inserting after a flatten is allowed; the next flatten links the list anew with the added
    // node.
    insert(s);
    EXPECT_TRUE(mmc_flatten_addresses(ctx_, *head()));
    free(suffix);
    // The suffix is the test's own and is freed already, so the node must not keep a pointer to it
    // when the message ends.
    s->suffix_text = nullptr;
}

TEST_F(AddrTreeTest, GoodToReprocessOrder) {
    // With nothing in the trees the result is 138; once recipients were moved it is 9.
    EXPECT_EQ(mmc_good_to_reprocess(ctx_), 138);
    mm_address *old = node("old@x");
    ctx_->mm_wadr_deferred = old;
    insert(node("one@x"), 1);
    insert(node("two@x"), 2);
    EXPECT_EQ(mmc_good_to_reprocess(ctx_), 9);
    std::vector<std::string> order;
    for (mm_address *a = ctx_->mm_wadr_deferred; a != nullptr; a = a->link)
        order.push_back(std::string(a->val.link->val.body + a->val.base, a->val.length));
    // Channels are taken in rising order and each is put in front of the list: first one@x before
    // old@x, then two@x before both.
    EXPECT_EQ(order, (std::vector<std::string>{"two@x", "one@x", "old@x"}));
    EXPECT_EQ(*head(1), nullptr);
}

TEST_F(AddrTreeTest, ForceBccInterns) {
    insert(node("a@x"));
    // The two b@x differ in sender, otherwise the tree would refuse the second and there would be
    // nothing to share.
    mm_address *b1 = node("b@x");
    b1->envelope_from = text("1");
    mm_address *b2 = node("b@x");
    b2->envelope_from = text("2");
    insert(b1);
    insert(b2);
    mmc_good_force_bcc(ctx_);
    std::vector<mm_address *> all;
    for (mm_address *a = ctx_->mm_wadr_deferred; a != nullptr; a = a->link)
        all.push_back(a);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[0]->bcc, all[1]->bcc);
    // Compares pointers: recipients with the same address share one bcc string instead of getting
    // a copy each.
    EXPECT_EQ(all[1]->bcc, all[2]->bcc);
    EXPECT_EQ(vtext(all[1]->bcc->val), "b@x");
}

TEST_F(AddrTreeTest, MessageHashIsTheDigestOfTheHashFields) {
    // Only the subject is chosen for the hash, so X-Other must leave no trace in the digest.
    master_->hash_field_count = 1;
    master_->hash_fields[0] = he_subject;
    md_init(&ctx_->mm_message_hash, md5);
    std::string subject = "Subject: hello there";
    std::string body_text = "line one\nline two\n";
    std::string message = subject + "\nX-Other: no\n\n" + body_text;
    mmc_charwtxt(ctx_, message.data(), static_cast<int32_t>(message.size()));
    // The body lines were fed while they were stored; start a new digest for the header.
    md_init(&ctx_->mm_message_hash, md5);
    mmc_generate_message_hash(ctx_, true);
    vstring got;
    // Set before the call because a vstring declared here starts with an undefined length.
    got.length = 0;
    md_encode(&ctx_->mm_message_hash, 10, false, &got);

    bigvstring label;
    label.length = 0;
    he_get_label(&label, he_subject);
    // The subject text and the body lines are each hashed with CR LF, though the message above was
    // stored with bare line feeds. The empty line between header and body adds nothing.
    std::string expected_input = std::string(label.body, label.length) + "hello there\r\nline one\r\nline two\r\n";
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(expected_input.data(), expected_input.size(), digest, &len, EVP_md5(), nullptr);
    // 16 bytes make 32 digits and a final zero; each snprintf overwrites the zero left by the one
    // before.
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    std::string g = vtext(got);
    // Upper case on both sides, so the test does not depend on the letter case md_encode uses.
    std::transform(g.begin(), g.end(), g.begin(), ::toupper);
    EXPECT_EQ(g, std::string(hex));
}

TEST_F(AddrTreeTest, WkillLogQueuesVEntries) {
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
    vstring diag;
    initstrings(&diag, "connection lost");
    // Without recipients there is nothing to log: 138, and the entry list stays null.
    EXPECT_EQ(mmc_wkill_log(ctx_, &diag, &entries, &strings), 138);
    EXPECT_EQ(entries, nullptr);

    master_->channel_table = channel_.get(); // channel index 1
    insert(node("a@x"));
    mm_address *done = node("b@x");
    // A recipient already processed must get no entry, so b@x is missing from the expected list.
    done->processed = 1;
    insert(done);
    // A deferred recipient belongs to no channel tree and is logged under the channel name
    // reprocess.
    ctx_->mm_wadr_deferred = node("c@x");
    EXPECT_EQ(mmc_wkill_log(ctx_, &diag, &entries, &strings), 9);
    std::vector<std::string> got;
    for (log_entry_type *e = entries; e != nullptr; e = e->next) {
        EXPECT_EQ(e->action, 'V');
        // The channel field is read by fixed width; tcp_local and reprocess are both nine
        // characters long.
        got.push_back(std::string(e->dest.link->val.body + e->dest.base, e->dest.length) + " " +
                      std::string(e->dest_channel, 9) + " " +
                      std::string(e->diag.link->val.body + e->diag.base, e->diag.length));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a@x tcp_local connection lost", "c@x reprocess connection lost"}));
    EXPECT_EQ(*head(), nullptr); // abandoned
    // Entries and the strings they point into are released together, after the texts were copied
    // into got.
    log_dispose_entries(&entries, &strings);
}

} // namespace
