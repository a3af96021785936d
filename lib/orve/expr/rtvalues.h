/* rtvalues.h - helpers of the run time over value chains (internal to the expr area).
 *
 * flat_text gathers a string value's text (false when the chain is shorter than its recorded
 * length); set_string builds a string value in 1024-character nodes; list_items / set_list move
 * between list chains and (text, tag) vectors; element tags live in the low byte of `index`.
 * The shared failure of the run time is eval_failure, thrown after the reason has been set and
 * caught at the boundary of the routine that was called (never across a callback).
 */
#ifndef ORVE_EXPR_RTVALUES_H
#define ORVE_EXPR_RTVALUES_H

#include "core/lists.h"
#include "core/vstring.h"
#include "expr/runtime.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace orve::expr {

struct eval_failure {};

struct list_item {
    std::string text;
    char tag;
};
using item_list = std::vector<list_item>;

inline char node_tag(const bigvstringl *n) {
    return static_cast<char>(reinterpret_cast<uintptr_t>(n->index) & 0xFF);
}
inline void set_node_tag(bigvstringl *n, char tag) {
    n->index = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned char>(tag)));
}

// The text of a chain of `n` characters; false when the chain holds fewer.
inline bool chain_text(const bigvstringl *c, int32_t n, std::string &out) {
    out.clear();
    if (n <= 0) return true;
    out.reserve(static_cast<size_t>(n));
    for (; c && static_cast<int32_t>(out.size()) < n; c = c->link) {
        int32_t k = cs_len(&c->val);
        int32_t want = n - static_cast<int32_t>(out.size());
        out.append(c->val.body, static_cast<size_t>(k < want ? k : want));
    }
    return static_cast<int32_t>(out.size()) == n;
}

inline bool flat_text(const sy_value &v, std::string &out) {
    return chain_text(v.u.s.svalue, v.u.s.slength, out);
}

inline bigvstringl *chain_from(const char *p, size_t n) {
    bigvstringl *head = nullptr, **tail = &head;
    while (n > 0) {
        size_t k = n > static_cast<size_t>(SY_NODE_TEXT) ? SY_NODE_TEXT : n;
        bigvstringl *node = new_clear_bigvstringl();
        std::memcpy(node->val.body, p, k);
        node->val.length = static_cast<int32_t>(k);
        *tail = node;
        tail = &node->link;
        p += k;
        n -= k;
    }
    return head;
}

// Sets v (whose old contents are not disposed) to a string.
inline void set_string(sy_value *v, const char *p, size_t n, char tag = SY_DEFAULT_TAG) {
    v->tvalue = sy_stringop;
    v->u.s.svalue = chain_from(p, n);
    v->u.s.slength = static_cast<int32_t>(n);
    v->u.s.sattr = tag;
}
inline void set_string(sy_value *v, const std::string &s, char tag = SY_DEFAULT_TAG) {
    set_string(v, s.data(), s.size(), tag);
}
inline void set_integer(sy_value *v, int32_t n) {
    v->tvalue = sy_numbop;
    v->u.nvalue = n;
}

inline item_list list_items(const sy_value &v) {
    item_list out;
    for (const bigvstringl *n = v.u.l.lvalue; n; n = n->link)
        out.push_back(
            {std::string(n->val.body, static_cast<size_t>(cs_len(&n->val))), node_tag(n)});
    return out;
}

// Sets v (not disposed first) to a list of the items; texts are cut at 1024 characters.
inline void set_list(sy_value *v, const item_list &items, char tag = SY_DEFAULT_TAG) {
    bigvstringl *head = nullptr, **tail = &head;
    for (const list_item &it : items) {
        bigvstringl *node = new_clear_bigvstringl();
        size_t k =
            it.text.size() > static_cast<size_t>(SY_NODE_TEXT) ? SY_NODE_TEXT : it.text.size();
        std::memcpy(node->val.body, it.text.data(), k);
        node->val.length = static_cast<int32_t>(k);
        set_node_tag(node, it.tag);
        *tail = node;
        tail = &node->link;
    }
    v->tvalue = sy_listop;
    v->u.l.lvalue = head;
    v->u.l.llength = static_cast<int32_t>(items.size());
    v->u.l.lattr = tag;
}

// Moves src into dst (dst not disposed); src becomes the integer 0.
inline void move_value(sy_value *dst, sy_value *src) {
    std::memcpy(static_cast<void *>(dst), src, sizeof *dst);
    src->tvalue = sy_numbop;
    src->u.nvalue = 0;
}

// List combination of src onto dst (both lists); src is consumed. Mode 2 concatenates, 0 walks
// in step, 1 makes the cross product, -1 walks in step restarting the shorter. False with
// "List too large" in `reason` past the list limit (dst then unchanged, src disposed).
bool listcat(sy_value *dst, sy_value *src, int32_t mode, vstring *reason);

// Creates a context's table and value array when missing; false when it has no table.
bool create_variables(sy_eval_context *ctx);
// Index of a variable (added when `add`), 0 when not in the table, -1 on a table failure (the
// text in `reason`).
int32_t find_variable(sy_eval_context *ctx, const vstring *name, bool add, vstring *reason);

} // namespace orve::expr

#endif
