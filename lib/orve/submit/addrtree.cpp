/* addrtree.cpp - recipient order, the per-channel red-black trees, lists made from them, the
 * reprocess moves, the message hash and the 'V' log entries of an abandoned message.
 *
 * Functions: rank_address, rank_sieve, rank_header_addition, rank_header_trim,
 * mm_insert_address, mm_split_address, rotate, find, mm_new_address, mm_free_address,
 * mm_trees_pool_only, mm_release_address_pool, mmc_flatten_addresses,
 * mmc_print_addresses, mmc_good_to_reprocess, mmc_good_force_bcc, mmc_generate_message_hash,
 * mmc_wkill_log.
 *
 * The insertion is top-down (splits of 4-nodes on the way down); mm_split_address and rotate
 * share the insertion's head and sort direction through one record per thread, set for the
 * length of one mm_insert_address call. Traversals are iterative where the depth is not bounded
 * by the tree's balance (the arrival-order chain).
 *
 * The node pool: the descent compares a node through the first four cache lines of its record;
 * nodes on line boundaries, side by side in blocks, keep that to four lines and keep the tree
 * out of the lines of unrelated allocations. The end of the message frees the blocks, not the
 * nodes one by one, unless a tree took a node from elsewhere.
 */
#include "submit/addrtree.h"

#include "auth/digest.h"
#include "auth/digest_names.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/compare.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/osmsg.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "syntax/header_labels.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ORVE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVE_POOL_ASAN 1
#endif
#endif
#ifdef ORVE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A block of recipient nodes; `nodes` lies on a cache-line boundary.
struct mm_address_block {
    void *memory; // what was allocated
    size_t count;
    unsigned char *nodes;
};

struct mm_address_pool {
    mm_address_block *newest;
    size_t used;               // nodes handed out from the newest block
    mm_address_block **blocks; // every block, by address: the test of where a node comes from
    size_t block_count, block_room;
    mm_address **spare;        // nodes given back, reused first
    size_t spare_count, spare_room;
    bool foreign;              // a tree took a node that is not from the pool
};

namespace {

constexpr char reprocess_channel[] = "reprocess";

// The insertion in progress. The splits and rotations on the way down compare the new node
// again with nodes of its path that the descent has just compared; the last few results are
// kept, so that each costs one full comparison only.
struct insertion {
    const mm_address *head;
    int32_t direction;
    const mm_address *v;
    static constexpr int32_t KEPT = 4;
    const mm_address *node[KEPT];
    int32_t rank[KEPT];
    int32_t next;
};
thread_local insertion current{};

int32_t sign(int32_t r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

inline int32_t rank_text(const vstringl *a, const vstringl *b) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return sign(vstringrank(&a->val, &b->val));
}

int32_t rank_bigtext(const bigvstringl *a, const bigvstringl *b) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return sign(bigvstringrank(&a->val, &b->val, RANK_EXACT));
}

int32_t text_class(const vstringl *v) {
    if (v == nullptr || v->val.length < 1)
        return 0;
    switch (v->val.body[v->val.length - 1]) {
    case '*': return 1;
    case '&': return 2;
    case '^': return 3;
    case '\\': return 4;
    default: return 0;
    }
}

inline int32_t rank_class(const vstringl *a, const vstringl *b) {
    int32_t ca = text_class(a), cb = text_class(b);
    return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

template <class T> int32_t rank_identity(const T *a, const T *b) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

// Recipients of one domain share the node of its text, so the host of two recipients is most
// often the very same segment: equal without reading the text.
int32_t rank_segment(const segstring *a, const segstring *b, int32_t direction) {
    if (a->link == b->link && a->base == b->base && a->length == b->length)
        return 0;
    return sign(segstringrank(a, b, direction));
}

// The part of a node that the order reads (the fields before `link`).
void prefetch_node(const mm_address *n) {
    const char *p = reinterpret_cast<const char *>(n);
    for (size_t at = 0; at < offsetof(mm_address, link); at += 64)
        __builtin_prefetch(p + at);
}

// What the descent reads after comparing x: the children, one of which it compares next, and
// the colours of their children (the split test), which lie in the first line of each
// grandchild. Fetched while x is compared: in a tree larger than the cache each of them is
// otherwise a miss of its own, one after the other.
void prefetch_below(const mm_address *x) {
    for (const mm_address *child : {x->left, x->right}) {
        prefetch_node(child);
        __builtin_prefetch(child->left);
        __builtin_prefetch(child->right);
    }
}

int32_t cmp(const mm_address *a, const mm_address *b) {
    if (a != current.v)
        return rank_address(current.head, a, b, current.direction);
    for (int32_t i = 0; i < insertion::KEPT; i++)
        if (current.node[i] == b)
            return current.rank[i];
    const int32_t r = rank_address(current.head, a, b, current.direction);
    current.node[current.next] = b;
    current.rank[current.next] = r;
    current.next = (current.next + 1) % insertion::KEPT;
    return r;
}

mm_address *rotate(const mm_address *v, mm_address *y) {
    bool left_side = cmp(v, y) < 0;
    mm_address *c = left_side ? y->left : y->right;
    mm_address *gc;
    if (cmp(v, c) >= 0) {
        gc = c->right;
        c->right = gc->left;
        gc->left = c;
    } else {
        gc = c->left;
        c->left = gc->right;
        gc->right = c;
    }
    if (left_side)
        y->left = gc;
    else
        y->right = gc;
    return gc;
}

mm_address *mm_split_address(mm_address *head, const mm_address *v, mm_address *gg, mm_address *g,
                             mm_address *p, mm_address *x) {
    x->red = true;
    x->left->red = false;
    x->right->red = false;
    if (p->red) {
        g->red = true;
        if ((cmp(v, g) < 0) != (cmp(v, p) < 0))
            p = rotate(v, g);
        x = rotate(v, gg);
        x->red = false;
    }
    head->right->red = false;
    return x;
}

void trace_tree(mm_context *c, const char *title, mm_address *head) {
    if (c->mm_context_debug > 5) {
        os_write_message("%s", title);
        mmc_print_addresses(c, head);
    }
}

void take_bcc(mm_context *c, mm_address *a) {
    if (a->bcc != nullptr)
        return;
    vstring addr;
    int32_t n = a->val.link != nullptr && a->val.length > 0 ? (a->val.length > 256 ? 256 : a->val.length) : 0;
    if (n > 0)
        std::memcpy(addr.body, a->val.link->val.body + a->val.base, static_cast<size_t>(n));
    addr.length = n;
    if (c->mm_last_bcc != nullptr && vaddressequal(&c->mm_last_bcc->val, &addr, 0)) {
        a->bcc = c->mm_last_bcc;
        return;
    }
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    copyvstring(&node->val, &addr);
    node->link = c->mm_last_main;
    c->mm_last_main = node;
    c->mm_last_bcc = node;
    a->bcc = node;
}

// Moves every channel's flattened list in front of the deferred list (later channels first).
bool move_trees_to_deferred(mm_context *c) {
    bool moved = false;
    for (int32_t i = 0; i <= c->mm_channel_addresses_count; i++) {
        mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr)
            continue;
        mmc_flatten_addresses(c, head);
        mm_address *first = head->link;
        if (first != nullptr) {
            mm_address *last = first;
            while (last->link != nullptr)
                last = last->link;
            last->link = c->mm_wadr_deferred;
            c->mm_wadr_deferred = first;
            moved = true;
        }
        std::free(head);
        c->mm_channel_addresses[i] = nullptr;
    }
    return moved;
}

void print_node(mm_context *c, mm_address *n, int32_t level) {
    while (n != nullptr && n != c->mm_zero_address) {
        os_write_message("%d/0x%08lx/0x%08lx/0x%08lx %.*s\n", level, reinterpret_cast<unsigned long>(n),
                         reinterpret_cast<unsigned long>(n->left), reinterpret_cast<unsigned long>(n->right),
                         n->val.link != nullptr ? n->val.length : 0,
                         n->val.link != nullptr ? n->val.link->val.body + n->val.base : "");
        print_node(c, n->left, level + 1);
        n = n->right;
        level++;
    }
}

constexpr size_t LINE = 64;
constexpr size_t NODE_STRIDE = (sizeof(mm_address) + LINE - 1) / LINE * LINE;
// Blocks grow from 8 nodes to 128 (about 90 KB): below the size from which the allocator maps
// a block of its own, so that blocks come from and go back to the heap as single nodes did,
// instead of being mapped and unmapped (and faulted in page by page) for every message.
constexpr size_t FIRST_BLOCK = 8, LARGEST_BLOCK = 128;

// In the sanitized build, pool memory that holds no live node is marked unusable, so that a
// read of a node given back is reported as a read of freed memory would be.
void mark(void *p, size_t n, bool usable) {
#ifdef ORVE_POOL_ASAN
    if (usable)
        ASAN_UNPOISON_MEMORY_REGION(p, n);
    else
        ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n, (void)usable;
#endif
}

mm_address_pool *pool_of(mm_context *c) {
    if (c->mm_node_pool == nullptr)
        c->mm_node_pool = static_cast<mm_address_pool *>(orve::xcalloc(1, sizeof(mm_address_pool)));
    return c->mm_node_pool;
}

// Room for one more entry of an array that grows by doubling.
template <class T> void make_room(T *&array, size_t count, size_t &room) {
    if (count < room)
        return;
    room = room == 0 ? 16 : 2 * room;
    auto *grown = static_cast<T *>(orve::xmalloc(room * sizeof(T)));
    if (count > 0)
        std::memcpy(grown, array, count * sizeof(T));
    std::free(array);
    array = grown;
}

void add_block(mm_address_pool *p) {
    const size_t count = p->newest == nullptr ? FIRST_BLOCK
                         : p->newest->count >= LARGEST_BLOCK ? LARGEST_BLOCK
                                                             : 2 * p->newest->count;
    const size_t bytes = count * NODE_STRIDE;
    void *memory = orve::xmalloc(sizeof(mm_address_block) + bytes + LINE - 1);
    auto *b = static_cast<mm_address_block *>(memory);
    const uintptr_t after = reinterpret_cast<uintptr_t>(b + 1);
    b->memory = memory;
    b->count = count;
    b->nodes = reinterpret_cast<unsigned char *>((after + LINE - 1) / LINE * LINE);
    mark(b->nodes, bytes, false);
    make_room(p->blocks, p->block_count, p->block_room);
    size_t at = p->block_count++; // most often the highest address so far
    for (; at > 0 && reinterpret_cast<uintptr_t>(p->blocks[at - 1]->nodes) > after; at--)
        p->blocks[at] = p->blocks[at - 1];
    p->blocks[at] = b;
    p->newest = b;
    p->used = 0;
}

bool within(const mm_address_block *b, uintptr_t at) {
    const auto from = reinterpret_cast<uintptr_t>(b->nodes);
    return at >= from && at < from + b->count * NODE_STRIDE;
}

// True when the node lies in one of the pool's blocks: the newest, where most are, or the one
// that the search by address finds.
bool in_pool(const mm_address_pool *p, const mm_address *a) {
    if (p == nullptr || p->newest == nullptr)
        return false;
    const auto at = reinterpret_cast<uintptr_t>(a);
    if (within(p->newest, at))
        return true;
    size_t low = 0, high = p->block_count; // the first block that starts above the node
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (reinterpret_cast<uintptr_t>(p->blocks[mid]->nodes) <= at)
            low = mid + 1;
        else
            high = mid;
    }
    return low > 0 && within(p->blocks[low - 1], at);
}

} // namespace

mm_address *mm_new_address(mm_context *context) {
    mm_address_pool *p = pool_of(context);
    void *at;
    if (p->spare_count > 0) {
        at = p->spare[--p->spare_count];
    } else {
        if (p->newest == nullptr || p->used == p->newest->count)
            add_block(p);
        at = p->newest->nodes + p->used++ * NODE_STRIDE;
    }
    mark(at, sizeof(mm_address), true);
    std::memset(at, 0, sizeof(mm_address));
    return static_cast<mm_address *>(at);
}

void mm_free_address(mm_context *context, mm_address *node) {
    if (node == nullptr)
        return;
    mm_address_pool *p = context->mm_node_pool;
    if (!in_pool(p, node)) {
        std::free(node);
        return;
    }
    make_room(p->spare, p->spare_count, p->spare_room);
    p->spare[p->spare_count++] = node;
    mark(node, sizeof(mm_address), false);
}

bool mm_trees_pool_only(const mm_context *context) {
    return context->mm_node_pool == nullptr || !context->mm_node_pool->foreign;
}

void mm_release_address_pool(mm_context *context) {
    mm_address_pool *p = context->mm_node_pool;
    if (p == nullptr)
        return;
    for (size_t i = 0; i < p->block_count; i++) {
        mm_address_block *b = p->blocks[i];
        mark(b->nodes, b->count * NODE_STRIDE, true);
        std::free(b->memory);
    }
    std::free(p->blocks);
    std::free(p->spare);
    std::free(p);
    context->mm_node_pool = nullptr;
}

int32_t rank_sieve(const mm_sieve *s1, const mm_sieve *s2) {
    while (true) {
        if (s1 == s2)
            return 0;
        if (s1 == nullptr)
            return -1;
        if (s2 == nullptr)
            return 1;
        bool equal = s1->exp == s2->exp ||
                     (s1->exp != nullptr && s2->exp != nullptr && s1->exp->cache == s2->exp->cache);
        if (!equal)
            return reinterpret_cast<uintptr_t>(s1->exp) < reinterpret_cast<uintptr_t>(s2->exp) ? -1 : 1;
        s1 = s1->next;
        s2 = s2->next;
    }
}

int32_t rank_header_addition(const mm_header_addition_record *h1, const mm_header_addition_record *h2) {
    return rank_identity(h1, h2);
}

int32_t rank_header_trim(const mm_header_trim_record *h1, const mm_header_trim_record *h2) {
    return rank_identity(h1, h2);
}

namespace {

// The order of the attributes that two recipients may or may not share.
int32_t rank_attributes(const mm_address *p1, const mm_address *p2) {
    int32_t r;
    if ((r = rank_text(p1->envelope_from, p2->envelope_from)) != 0 ||
        (r = rank_text(p1->username, p2->username)) != 0 ||
        (r = rank_class(p1->errors_to, p2->errors_to)) != 0 ||
        (r = rank_class(p1->warnings_to, p2->warnings_to)) != 0 ||
        (r = mm_receipt_compare(p1->delivery_receipt, p2->delivery_receipt, 2, false)) != 0 ||
        (r = rank_class(p1->reply_to, p2->reply_to)) != 0 ||
        (r = rank_text(p1->comments, p2->comments)) != 0 ||
        (r = rank_bigtext(p1->prefix_text, p2->prefix_text)) != 0 ||
        (r = rank_bigtext(p1->suffix_text, p2->suffix_text)) != 0)
        return r;
    vstringl *const mm_address::*texts[] = {&mm_address::priority,   &mm_address::sensitivity,
                                           &mm_address::importance, &mm_address::precedence,
                                           &mm_address::deferred,   &mm_address::expiry,
                                           &mm_address::header_from, &mm_address::header_to,
                                           &mm_address::conversion_tag};
    for (auto field : texts)
        if ((r = rank_text(p1->*field, p2->*field)) != 0)
            return r;
    for (int32_t s = 0; s < MM_SPAMFILTER_SLOTS; s++)
        if ((r = rank_text(p1->optin[s], p2->optin[s])) != 0)
            return r;
    if ((r = rank_header_addition(p1->header_addition, p2->header_addition)) != 0 ||
        (r = rank_header_trim(p1->header_trim, p2->header_trim)) != 0)
        return r;
    return 0;
}

// Recipients of one submission most often share every attribute record (the very same nodes),
// and then each rank of rank_attributes is 0.
bool same_attributes(const mm_address *p1, const mm_address *p2) {
    constexpr size_t from = offsetof(mm_address, envelope_from);
    constexpr size_t size = offsetof(mm_address, header_trim) + sizeof(mm_address::header_trim) - from;
    static_assert(size == (19 + MM_SPAMFILTER_SLOTS) * sizeof(void *), "the attribute pointers lie side by side");
    if (p1->delivery_receipt != p2->delivery_receipt)
        return false;
    // Word by word and without branches: a library call costs more than the compare.
    const auto *a = reinterpret_cast<const unsigned char *>(p1) + from;
    const auto *b = reinterpret_cast<const unsigned char *>(p2) + from;
    uintptr_t differ = 0;
    for (size_t at = 0; at < size; at += sizeof(uintptr_t)) {
        uintptr_t x, y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        differ |= x ^ y;
    }
    return differ == 0;
}

} // namespace

int32_t rank_address(const mm_address *head, const mm_address *p1, const mm_address *p2,
                     int32_t direction) {
    if (p1 == p2)
        return 0;
    if (p1 == head)
        return -1;
    if (p2 == head)
        return 1;
    int32_t r;
    if (!same_attributes(p1, p2) && (r = rank_attributes(p1, p2)) != 0)
        return r;
    if (p1->sequence_number != p2->sequence_number)
        return p1->sequence_number < p2->sequence_number ? -1 : 1;
    if ((r = rank_segment(&p1->host, &p2->host, 1)) != 0 || (r = rank_segment(&p1->val, &p2->val, direction)) != 0)
        return r;
    return rank_sieve(p1->sieve, p2->sieve);
}

mm_address *mm_insert_address(mm_context *context, mm_address **head_, mm_address *v,
                              const mm_channel *channel) {
    mm_address *zero = context->mm_zero_address;
    int32_t copies = 0;
    if (*head_ == nullptr) {
        auto *h = static_cast<mm_address *>(orve::xcalloc(1, sizeof(mm_address)));
        h->right = zero;
        h->left = context->mm_keep_order ? nullptr : zero;
        h->red = false;
        MM_HEAD_COUNT(h) = 0;
        *head_ = h;
        copies = 1;
    } else if (channel != nullptr && channel->multiplicity == single_) {
        copies = 1;
    }
    mm_address *head = *head_;
    if (!in_pool(context->mm_node_pool, v))
        pool_of(context)->foreign = true; // the end of the message frees it on its own
    v->left = zero;
    v->right = zero;
    if (context->mm_context_debug > 5) {
        trace_tree(context, "mm_wadr2 address tree prior to insert:\n", head);
        os_write_message("mm_wadr2 address new address prior to insert:\n");
    }
    if (context->mm_keep_order) {
        mm_address *last = head->left != nullptr && head->left != zero ? head->left : head;
        last->right = v;
        head->left = v;
    } else {
        insertion saved = current;
        current = insertion{head, channel != nullptr ? channel->sortdirection : 2, v, {}, {}, 0};
        mm_address *x = head, *p = head, *g = head, *gg = head;
        // The rank of v against p, the last node compared: the loop ends only right after a
        // comparison, so it need not be taken again to hang v below p.
        int32_t r = 1;
        while (x != zero) {
            gg = g;
            g = p;
            p = x;
            prefetch_below(x);
            r = cmp(v, x);
            if (r == 0) {
                current = saved;
                trace_tree(context, "mm_wadr2 address tree after insert:\n", head);
                return x;
            }
            x = r < 0 ? x->left : x->right;
            if (x->left->red && x->right->red)
                x = mm_split_address(head, v, gg, g, p, x);
        }
        if (r >= 0)
            p->right = v;
        else
            p->left = v;
        mm_split_address(head, v, gg, g, p, v);
        current = saved;
    }
    MM_HEAD_COUNT(head)++;
    context->mm_copy_estimate += copies;
    trace_tree(context, "mm_wadr2 address tree after insert:\n", head);
    return nullptr;
}

mm_address *find(mm_context *context, mm_address *head, const mm_address *v, const mm_channel *channel) {
    if (head == nullptr || context->mm_keep_order)
        return nullptr;
    int32_t direction = channel != nullptr ? channel->sortdirection : 2;
    mm_address *x = head->right;
    while (x != context->mm_zero_address) {
        int32_t r = rank_address(head, v, x, direction);
        if (r == 0)
            return x;
        x = r < 0 ? x->left : x->right;
    }
    return nullptr;
}

bool mmc_flatten_addresses(mm_context *context_, mm_address *head) {
    if (context_->mm_context_debug > 0)
        os_write_message("mmc_flatten_address: Flattening address tree into a list.\n");
    trace_tree(context_, "  Tree prior to flattening:\n", head);
    mm_address *zero = context_->mm_zero_address;
    mm_address **tail = &head->link;
    bool texts = false;
    if (context_->mm_keep_order) {
        for (mm_address *n = head->right; n != nullptr && n != zero; n = n->right) {
            *tail = n;
            tail = &n->link;
            texts = texts || n->prefix_text != nullptr || n->suffix_text != nullptr;
        }
        *tail = nullptr;
        return texts;
    }
    // In-order walk with an explicit stack; a balanced tree is at most 2 log2(n) deep.
    constexpr int max_depth = 128;
    mm_address *stack[max_depth];
    int depth = 0;
    mm_address *n = head->right;
    while (n != zero || depth > 0) {
        while (n != zero) {
            if (depth == max_depth)
                orve::raise_fatal(-1, "mmc_flatten_addresses: tree deeper than a balanced tree can be");
            stack[depth++] = n;
            n = n->left;
        }
        n = stack[--depth];
        *tail = n;
        tail = &n->link;
        texts = texts || n->prefix_text != nullptr || n->suffix_text != nullptr;
        n = n->right;
    }
    *tail = nullptr;
    return texts;
}

void mmc_print_addresses(mm_context *context_, mm_address *head) {
    os_write_message("Level/Node/Left/Right Address\n");
    if (head != nullptr) {
        os_write_message("%d/0x%08lx/0x%08lx/0x%08lx %.*s\n", 0, reinterpret_cast<unsigned long>(head),
                         reinterpret_cast<unsigned long>(head->left),
                         reinterpret_cast<unsigned long>(head->right), 0, "");
        if (!context_->mm_keep_order)
            print_node(context_, head->right, 1);
    }
    os_write_message("Zero address: 0x%08lx\n", reinterpret_cast<unsigned long>(context_->mm_zero_address));
}

rp_replyval mmc_good_to_reprocess(mm_context *context) {
    return move_trees_to_deferred(context) ? RP_OK : RP_NOOP;
}

void mmc_good_force_bcc(mm_context *context) {
    for (mm_address *a = context->mm_wadr_deferred; a != nullptr; a = a->link)
        take_bcc(context, a);
    for (int32_t i = 0; i <= context->mm_channel_addresses_count; i++) {
        mm_address *head = context->mm_channel_addresses[i];
        if (head == nullptr)
            continue;
        mmc_flatten_addresses(context, head);
        for (mm_address *a = head->link; a != nullptr; a = a->link)
            take_bcc(context, a);
    }
    if (!context->mm_reprocessing)
        move_trees_to_deferred(context);
}

void mmc_generate_message_hash(mm_context *context, bool body) {
    if (mm_master_table != nullptr) {
        he_line_buffer **header = context->mm_message_header[context->mm_readwhich];
        int32_t count = mm_master_table->hash_field_count;
        if (count > 32)
            count = 32;
        for (int32_t i = 0; i < count; i++) {
            int32_t type = mm_master_table->hash_fields[i];
            if (type < 0 || type >= HE_HEADER_ENTRIES)
                continue;
            for (he_line_buffer *l = header[type]; l != nullptr; l = l->lnext) {
                bigvstring label;
                label.length = 0;
                he_get_label(&label, type);
                md_buffer(&context->mm_message_hash, label.body, label.length, false);
                md_buffer(&context->mm_message_hash, l->ltext.body, l->ltext.length, false);
                for (bigvstringl *o = l->lover; o != nullptr; o = o->link)
                    md_buffer(&context->mm_message_hash, o->val.body, o->val.length, false);
                md_buffer(&context->mm_message_hash, "\r\n", 2, false);
            }
        }
    }
    if (!body)
        return;
    mmc_reset_line(context);
    bigvstring line;
    while (mmc_read_line(context, &line) == RP_OK)
        md_buffer(&context->mm_message_hash, line.body, line.length, true);
}

rp_replyval mmc_wkill_log(mm_context *context, const vstring *diagnostic, log_entry_type **log_entries,
                          vstringl **log_vstrings) {
    bool queued = false;
    auto queue_one = [&](mm_address *a, const char *dest) {
        vstring addr, orig;
        int32_t n = a->val.link != nullptr && a->val.length > 0 ? (a->val.length > 256 ? 256 : a->val.length) : 0;
        if (n > 0)
            std::memcpy(addr.body, a->val.link->val.body + a->val.base, static_cast<size_t>(n));
        addr.length = n;
        orig.length = 0;
        if (a->original_address != nullptr) {
            int32_t tl = static_cast<int32_t>(sizeof a->original_address_type);
            while (tl > 0 && (a->original_address_type[tl - 1] == ' ' || a->original_address_type[tl - 1] == '\0'))
                tl--;
            catnchar(&orig, a->original_address_type, tl);
            catchar(&orig, ';');
            catvstring(&orig, &a->original_address->val);
        }
        const char *src = context->mm_source_channel != nullptr ? context->mm_source_channel->chancode : "";
        bool logging = context->mm_source_channel != nullptr && context->mm_source_channel->logging != 0;
        log_queue_entry(src, dest, 'V', &context->mm_return_address, &addr, &orig, logging, log_entries,
                        log_vstrings);
        log_entry_type *e = (*log_entries)->last;
        if (diagnostic != nullptr && diagnostic->length > 0)
            copysegstring(&e->diag, log_vstrings, diagnostic);
        auto seg = [&](const segstring &s, segstring *out) {
            if (s.link == nullptr || s.length <= 0)
                return;
            vstring t;
            t.length = 0;
            catnchar(&t, s.link->val.body + s.base, s.length);
            copysegstring(out, log_vstrings, &t);
        };
        seg(a->inter, &e->interdest);
        seg(a->initial, &e->initialdest);
        e->delivery_receipts = a->delivery_receipt;
        queued = true;
    };
    if (mm_master_table != nullptr) {
        for (int32_t i = 0; i <= context->mm_channel_addresses_count && i <= mm_master_table->channel_table_use; i++) {
            mm_address *head = context->mm_channel_addresses[i];
            if (head == nullptr)
                continue;
            const char *name = mm_master_table->channel_table != nullptr && i >= 1
                                   ? mm_master_table->channel_table[i - 1].chancode
                                   : "";
            if (context->mm_context_debug > 0)
                os_write_message("  Generating V records for all addresses on channel %.*s.\n", 32, name);
            mmc_flatten_addresses(context, head);
            for (mm_address *a = head->link; a != nullptr; a = a->link)
                if (!a->processed)
                    queue_one(a, name);
        }
    }
    if (context->mm_wadr_deferred != nullptr) {
        if (context->mm_context_debug > 0)
            os_write_message("  Generating V records for deferred addresses.\n");
        char dest[sizeof(ch_chancode)];
        std::memset(dest, ' ', sizeof dest);
        std::memcpy(dest, reprocess_channel, sizeof reprocess_channel - 1);
        for (mm_address *a = context->mm_wadr_deferred; a != nullptr; a = a->link)
            if (!a->processed)
                queue_one(a, dest);
    }
    rp_replyval status = mmc_wkill(context);
    if (!rp_isgood(status))
        return status;
    return queued ? RP_OK : RP_NOOP;
}
