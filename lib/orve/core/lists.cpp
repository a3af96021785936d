/* lists.cpp - the three lookaside free lists and segment strings over text pools.
 * A spare record is chained through its first word: a node's `link`, a heap vstring's
 * `length` word (which on a 64-bit machine needs the record's first 8 bytes: the length word
 * and the first body bytes, all of which a recycled record is free to hold).
 */
#include "core/lists.h"

#include "core/fatal.h"
#include "core/lookaside.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>

OS_MUTEX random_mutex;
OS_MUTEX bigvstringl_cache_mutex;
OS_MUTEX vstringl_cache_mutex;
OS_MUTEX vstring_cache_mutex;

namespace {

// Takes a record from `list`, or a fresh one from the system (the fatal path when none is left).
template <class T> T *take(orve::lookaside<T> &list) {
    T *rec = list.pop();
    return rec ? rec : static_cast<T *>(orve::xmalloc(sizeof(T)));
}

// Gives a record back to `list`, or to the system when the list keeps no more.
template <class T> void give(orve::lookaside<T> &list, T **pp) {
    T *rec = *pp;
    if (rec == nullptr) return;
    *pp = nullptr;
    if (!list.push(rec)) std::free(rec);
}

orve::lookaside<vstringl> vstringl_list{&vstringl_cache_mutex, LOOKASIDE_MAX};
orve::lookaside<bigvstringl> bigvstringl_list{&bigvstringl_cache_mutex, LOOKASIDE_MAX};
orve::lookaside<vstring> vstring_list{&vstring_cache_mutex, LOOKASIDE_MAX};

} // namespace

void new_vstringl_cache(vstringl **vstl) {
    *vstl = take(vstringl_list);
}
void new_bigvstringl_cache(bigvstringl **vstl) {
    *vstl = take(bigvstringl_list);
}
void new_vstring_cache(vstring **vstp) {
    *vstp = take(vstring_list);
}
void dispose_vstringl_cache(vstringl **vstl) {
    give(vstringl_list, vstl);
}
void dispose_bigvstringl_cache(bigvstringl **vstl) {
    give(bigvstringl_list, vstl);
}
void dispose_vstring_cache(vstring **vstp) {
    give(vstring_list, vstp);
}

void dispose_vstringl_list(vstringl **vstl) {
    vstringl *n = *vstl;
    while (n) {
        vstringl *next = n->link;
        dispose_vstringl_cache(&n);
        n = next;
    }
    *vstl = nullptr;
}

void dispose_bigvstringl_list(bigvstringl **vstl) {
    bigvstringl *n = *vstl;
    while (n) {
        bigvstringl *next = n->link;
        dispose_bigvstringl_cache(&n);
        n = next;
    }
    *vstl = nullptr;
}

namespace {
template <class N> N *clear_node(N *n, N *link) {
    n->link = link;
    n->prev = nullptr;
    n->index = nullptr;
    n->ptr = nullptr;
    n->entrytime = 0;
    n->generation = 0;
    n->val.length = 0;
    return n;
}
} // namespace

vstringl *orve::new_clear_vstringl(vstringl *link) {
    vstringl *n;
    new_vstringl_cache(&n);
    return clear_node(n, link);
}

bigvstringl *orve::new_clear_bigvstringl(bigvstringl *link) {
    bigvstringl *n;
    new_bigvstringl_cache(&n);
    return clear_node(n, link);
}

void init_lookaside_caches() {
    os_create_mutex(&random_mutex);
    os_create_mutex(&bigvstringl_cache_mutex);
    os_create_mutex(&vstringl_cache_mutex);
    os_create_mutex(&vstring_cache_mutex);
}

void flush_lookaside_caches() {
    vstring_list.flush();
    vstringl_list.flush();
    bigvstringl_list.flush();
}

int32_t vstringl_cache_use() {
    return vstringl_list.count();
}
int32_t bigvstringl_cache_use() {
    return bigvstringl_list.count();
}
int32_t vstring_cache_use() {
    return vstring_list.count();
}

// ---- segment strings ----

namespace {

using orve::store_segment;

bool ends_at_node_end(const segstring *seg) {
    return seg->link != nullptr && seg->base + seg->length == seg->link->val.length;
}

void extend_segment(segstring *seg, vstringl **list, const char *suffix, int32_t n) {
    if (n <= 0) return;
    if (seg->length <= 0) {
        store_segment(seg, list, suffix, n > 256 ? 256 : n);
        return;
    }
    if (seg->length + n > 256) n = 256 - seg->length;
    if (n <= 0) return;
    if (ends_at_node_end(seg) && seg->base + seg->length + n <= 256) {
        orve::cs_append(&seg->link->val, suffix, n);
        seg->length += n;
        return;
    }
    if (*list == nullptr) {
        *list = orve::new_clear_vstringl(nullptr);
    } else if ((*list)->val.length + seg->length + n > 256) {
        *list = orve::new_clear_vstringl(*list);
    }
    vstringl *head = *list;
    int32_t newbase = head->val.length;
    // The old text may live in the head itself (not at its end): copy it out first.
    char old[256];
    std::memcpy(old, seg->link->val.body + seg->base, static_cast<size_t>(seg->length));
    bool reclaim = ends_at_node_end(seg);
    vstringl *oldnode = seg->link;
    orve::cs_append(&head->val, old, seg->length);
    orve::cs_append(&head->val, suffix, n);
    if (reclaim && oldnode != head) oldnode->val.length -= seg->length;
    seg->base = newbase;
    seg->link = head;
    seg->length += n;
}

} // namespace

void copysegstring(segstring *seg, vstringl **list, const vstring *source) {
    store_segment(seg, list, source->body, orve::cs_len(source));
}

void copysegstrings(segstring *seg, vstringl **list, const char *source) {
    int32_t n = source ? static_cast<int32_t>(strnlen(source, 256)) : 0;
    store_segment(seg, list, source, n);
}

void catsegstring(segstring *seg, vstringl **list, const vstring *suffix) {
    extend_segment(seg, list, suffix->body, orve::cs_len(suffix));
}

void catsegstrings(segstring *seg, vstringl **list, const char *suffix) {
    if (suffix) extend_segment(seg, list, suffix, static_cast<int32_t>(strnlen(suffix, 257)));
}

void delsegstring(segstring *seg) {
    if (seg->length > 0 && ends_at_node_end(seg)) seg->link->val.length -= seg->length;
    seg->link = nullptr;
    seg->base = 0;
    seg->length = 0;
}

void segcopystring(vstring *dest, const segstring *source) {
    if (source->link == nullptr || source->length <= 0) {
        dest->length = 0;
        return;
    }
    orve::cs_set(dest, source->link->val.body + source->base, source->length);
}

void segcatstring(vstring *st, const segstring *suffix) {
    if (suffix->link == nullptr || suffix->length <= 0) return;
    orve::cs_append(st, suffix->link->val.body + suffix->base, suffix->length);
}
