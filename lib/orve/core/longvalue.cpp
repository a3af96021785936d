/* longvalue.cpp - building long values by appending list items, and copying them.
 *
 * An append walks the target once (for its emptiness, its last character and its tail node),
 * then writes only into the tail: the bigvstring while there is no chain, else the last node.
 * A full tail (1024 characters) gets a new node linked after it; nothing is moved or
 * reallocated. Lengths read from the records are clamped to 0..1024 before any copy.
 */
#include "core/longvalue.h"

#include <algorithm>
#include <cstring>

using namespace orve;

namespace {

// The target of an append: its string, its chain head and the current tail node (nil while
// the text still goes into the string).
struct append_target {
    bigvstring *text;
    bigvstringl **chain;
    bigvstringl *tail;

    bigvstring *part() { return tail ? &tail->val : text; }

    void link_new_tail() {
        bigvstringl *n = new_clear_bigvstringl();
        if (tail)
            tail->link = n;
        else
            *chain = n;
        tail = n;
    }

    // Appends n characters: as many as fit into the tail, the rest into new nodes.
    void put(const char *p, int32_t n) {
        while (n > 0) {
            bigvstring *s = part();
            int32_t l = cs_len(s);
            int32_t room = LONG_VALUE_PART - l;
            if (room <= 0) {
                link_new_tail();
                continue;
            }
            int32_t k = std::min(n, room);
            std::memmove(s->body + l, p, static_cast<size_t>(k));
            s->length = l + k;
            p += k;
            n -= k;
        }
    }
    void put(char c) { put(&c, 1); }
};

// Walks the target and writes the separator that goes before a new item.
append_target start_append(bigvstring *ltext, bigvstringl **lover, bool comma) {
    append_target t{ltext, lover, nullptr};
    bool empty = true;
    char last = 0;
    for_each_part(ltext, nullptr, [&](const char *p, int32_t n) {
        if (n > 0) empty = false, last = p[n - 1];
    });
    for (bigvstringl *n = *lover; n; n = n->link) {
        t.tail = n;
        int32_t l = cs_len(&n->val);
        if (l > 0) empty = false, last = n->val.body[l - 1];
    }
    if (!empty) {
        if (comma) t.put(',');
        if (comma || !orve::is_white(last)) t.put(' ');
    }
    return t;
}

// Copies a part into dst, folded to lower case when asked.
void copy_part(bigvstring *dst, const bigvstring *src, bool lower) {
    if (lower) {
        int32_t n = cs_len(src);
        for (int32_t i = 0; i < n; ++i)
            dst->body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(src->body[i])));
        dst->length = n;
    } else {
        copybigvstring(dst, src);
    }
}

} // namespace

void append_vstring(const vstring *line_buffer, bigvstring *ltext, bigvstringl **lover,
                    bool comma) {
    append_target t = start_append(ltext, lover, comma);
    t.put(line_buffer->body, cs_len(line_buffer));
}

void append_bigvstring(const bigvstring *line_buffer, const bigvstringl *line_over,
                       bigvstring *ltext, bigvstringl **lover, bool comma) {
    append_target t = start_append(ltext, lover, comma);
    for_each_part(line_buffer, line_over, [&](const char *p, int32_t n) { t.put(p, n); });
}

int32_t copy_over(bigvstring *dss, const bigvstring *sss, bigvstringl **dst, const bigvstringl *src,
                  bool lower, void * /*context*/) {
    int64_t total = 0;
    if (sss) {
        copy_part(dss, sss, lower);
        total = cs_len(sss);
    }
    *dst = nullptr;
    bigvstringl *tail = nullptr;
    for (const bigvstringl *s = src; s; s = s->link) {
        bigvstringl *n = new_clear_bigvstringl();
        n->index = s->index;
        copy_part(&n->val, &s->val, lower);
        total += cs_len(&s->val);
        if (tail)
            tail->link = n;
        else
            *dst = n;
        tail = n;
    }
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}
