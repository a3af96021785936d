/* values.cpp - expression values: byte sets, disposal, deep copy, the type conversions, the
 * literal store and the disposal of compiled code.
 *
 * Functions: sy_set_* (clear, add, add_range, has, empty, copy), sy_dispose_value,
 * sy_copy_value, sy_ntos, sy_ntol, sy_stol, sy_vtob, sy_dispose_expression, sy_segcopystring,
 * sy_segcatstring, sy_copysegstring, sy_copysegstring_n.
 *
 * Text chains: string values live in bigvstringl nodes of at most 1024 characters; a list has
 * one node per element, the element's tag in the low byte of the node's `index`. An empty
 * string has a nil chain. Nodes come from the lookaside list of the core area.
 *
 * Failures: sy_stol ("String too long to convert to list") and sy_vtob ("Cannot convert list
 * into boolean value") answer false with the text in `reason`; nothing else fails.
 */
#include "expr/expr.h"

#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Real numbers are written with 8 significant digits and the formatter's parameters 3 and 6.
constexpr int32_t real_digits = 8;
constexpr int32_t real_param_r = 3;
constexpr int32_t real_param_i = 6;

// The tag goes through unsigned char first, so a tag above 127 is not sign-extended into the upper
// bytes of the index.
void set_node_tag(bigvstringl *n, char tag) {
    n->index = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned char>(tag)));
}

// A chain holding `n` bytes at `p`, packed into nodes of 1024; nil for no text.
bigvstringl *chain_of(const char *p, int32_t n) {
    bigvstringl *head = nullptr, **tail = &head;
    // A count of zero or less leaves the chain nil. For 2500 bytes the nodes hold 1024, 1024 and
    // 452.
    while (n > 0) {
        int32_t k = n > SY_NODE_TEXT ? SY_NODE_TEXT : n;
        bigvstringl *node = orve::new_clear_bigvstringl();
        std::memcpy(node->val.body, p, static_cast<size_t>(k));
        node->val.length = k;
        *tail = node;
        // tail points at the link field to fill next, which keeps the nodes in text order without
        // a special case for the first one.
        tail = &node->link;
        p += k;
        n -= k;
    }
    return head;
}

// Sets a value to a string of the text, with tag `tag`.
void make_string(sy_value *v, const char *p, int32_t n, char tag) {
    // The old contents are overwritten without being disposed of, so the value must not own a
    // chain at this point. The text must also lie outside the value, as the type and union change
    // here.
    v->tvalue = sy_stringop;
    v->u.s.svalue = chain_of(p, n);
    v->u.s.slength = n < 0 ? 0 : n;
    v->u.s.sattr = tag;
}

// The buffer must have at least 16 bytes; the longest result, "-2147483648", takes 11 characters
// and a terminator.
void decimal_text(int32_t n, char *buf, int32_t *len) {
    *len = std::snprintf(buf, 16, "%d", static_cast<int>(n));
}

} // namespace

void sy_set_clear(charset *s) {
    std::memset(s->bits, 0, sizeof s->bits);
}
void sy_set_add(charset *s, unsigned char c) {
    // Character c is bit c & 7 of byte c >> 3: 'A' (65) is bit 1 of byte 8. sy_set_has reads with
    // the same mapping.
    s->bits[c >> 3] = static_cast<uint8_t>(s->bits[c >> 3] | (1u << (c & 7)));
}
void sy_set_add_range(charset *s, unsigned char lo, unsigned char hi) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never pass a hi
    // of 255. A range with lo above hi adds nothing.
    for (int c = lo; c <= hi; ++c) sy_set_add(s, static_cast<unsigned char>(c));
}
bool sy_set_has(const charset *s, unsigned char c) {
    return (s->bits[c >> 3] >> (c & 7)) & 1u;
}
bool sy_set_empty(const charset *s) {
    for (uint8_t b : s->bits)
        if (b) return false;
    return true;
}
void sy_set_copy(charset *dst, const charset *src) {
    std::memcpy(dst, src, sizeof *dst);
}

// Frees the chain that a string or list owns; the other types own no memory. Only the chain
// pointer is reset: the type and the stored length keep their old values, so set the value anew
// before reading it again.
void sy_dispose_value(sy_value *value) {
    if (value == nullptr) return;
    if (value->tvalue == sy_stringop) {
        dispose_bigvstringl_list(&value->u.s.svalue);
        value->u.s.svalue = nullptr;
    } else if (value->tvalue == sy_listop) {
        dispose_bigvstringl_list(&value->u.l.lvalue);
        value->u.l.lvalue = nullptr;
    }
}

// Makes a copy that shares no nodes with the source, so each can be disposed of separately. The
// destination's previous contents are overwritten, not freed: dispose of any chain it owns first,
// and do not pass the same value as both arguments.
void sy_copy_value(sy_value *dst, const sy_value *src) {
    dst->tvalue = src->tvalue;
    switch (src->tvalue) {
    case sy_stringop: {
        // Gather the text into fresh, full nodes; a text of length 0 gets no chain at all.
        bigvstringl *head = nullptr, **tail = &head, *cur = nullptr;
        int32_t total = 0;
        for (const bigvstringl *n = src->u.s.svalue; n; n = n->link) {
            int32_t len = orve::cs_len(&n->val);
            const char *p = n->val.body;
            while (len > 0) {
                // A new node is taken only when there is text to put in it and the current one is
                // full. Source nodes of 600 and 600 characters become 1024 and 176.
                if (cur == nullptr || cur->val.length == SY_NODE_TEXT) {
                    cur = orve::new_clear_bigvstringl();
                    *tail = cur;
                    tail = &cur->link;
                }
                int32_t room = SY_NODE_TEXT - cur->val.length;
                int32_t k = len < room ? len : room;
                std::memcpy(cur->val.body + cur->val.length, p, static_cast<size_t>(k));
                cur->val.length += k;
                p += k;
                len -= k;
                total += k;
            }
        }
        dst->u.s.svalue = head;
        // The length is counted from the text actually copied, not taken from the source's
        // slength.
        dst->u.s.slength = total;
        dst->u.s.sattr = src->u.s.sattr;
        break;
    }
    case sy_listop: {
        bigvstringl *head = nullptr, **tail = &head;
        // List nodes are copied one for one and never merged, because each node is an element. The
        // index goes along since it carries the element's tag.
        for (const bigvstringl *n = src->u.l.lvalue; n; n = n->link) {
            bigvstringl *c = orve::new_clear_bigvstringl();
            orve::cs_set(&c->val, n->val.body, orve::cs_len(&n->val));
            c->index = n->index;
            *tail = c;
            tail = &c->link;
        }
        dst->u.l.lvalue = head;
        dst->u.l.llength = src->u.l.llength;
        dst->u.l.lattr = src->u.l.lattr;
        break;
    }
    case sy_setop:
        sy_set_copy(&dst->u.scvalue, &src->u.scvalue);
        break;
    case sy_numbop:
        dst->u.nvalue = src->u.nvalue;
        break;
    case sy_realop:
        dst->u.rvalue = src->u.rvalue;
        break;
    default:
        break;
    }
}

// Converts a value to a string in place. Strings and types not listed here are left as they are.
void sy_ntos(sy_value *value) {
    switch (value->tvalue) {
    case sy_numbop: {
        char buf[16];
        int32_t n;
        decimal_text(value->u.nvalue, buf, &n);
        make_string(value, buf, n, SY_DEFAULT_TAG);
        break;
    }
    case sy_realop: {
        double x = value->u.rvalue;
        bigvstring b;
        // bigcatreal appends to its target, so the length has to be set to zero first.
        b.length = 0;
        bigcatreal(&b, &x, real_digits, real_param_r, real_param_i);
        make_string(value, b.body, orve::cs_len(&b), SY_DEFAULT_TAG);
        break;
    }
    case sy_setop: {
        char buf[256];
        int32_t n = 0;
        // Members come out in ascending byte order, once each, so 256 bytes are enough even for a
        // full set.
        for (int c = 0; c < 256; ++c)
            if (sy_set_has(&value->u.scvalue, static_cast<unsigned char>(c)))
                buf[n++] = static_cast<char>(c);
        make_string(value, buf, n, SY_DEFAULT_TAG);
        break;
    }
    case sy_listop: {
        // Element texts joined with nothing between them; nodes are filled up to 1024.
        bigvstringl *elems = value->u.l.lvalue;
        // The node list and the tag are kept in locals because the string fields written below
        // share the union with the list fields.
        char tag = value->u.l.lattr;
        bigvstringl *head = nullptr, **tail = &head, *cur = nullptr;
        int32_t total = 0;
        for (bigvstringl *n = elems; n; n = n->link) {
            int32_t len = orve::cs_len(&n->val);
            if (len == 0) continue;
            // An element is never split across nodes, unlike the text in sy_copy_value. Elements
            // of 1000 and 100 characters give two nodes of those lengths, so readers must go by
            // each node's length and not assume full nodes.
            if (cur == nullptr || cur->val.length + len > SY_NODE_TEXT) {
                cur = orve::new_clear_bigvstringl();
                *tail = cur;
                tail = &cur->link;
            }
            std::memcpy(cur->val.body + cur->val.length, n->val.body, static_cast<size_t>(len));
            cur->val.length += len;
            total += len;
        }
        // The old nodes can go only now, after their text has been copied. A list that is empty or
        // has only empty elements ends as a nil chain of length 0.
        dispose_bigvstringl_list(&elems);
        value->tvalue = sy_stringop;
        value->u.s.svalue = head;
        value->u.s.slength = total;
        value->u.s.sattr = tag;
        break;
    }
    default:
        break;
    }
}

// Turns a number into a list of one element, so 42 becomes the single element "42" with the
// default tag. Values of other types are left unchanged.
void sy_ntol(sy_value *value) {
    if (value->tvalue != sy_numbop) return;
    char buf[16];
    int32_t n;
    decimal_text(value->u.nvalue, buf, &n);
    bigvstringl *node = orve::new_clear_bigvstringl();
    orve::cs_set(&node->val, buf, n);
    set_node_tag(node, SY_DEFAULT_TAG);
    value->tvalue = sy_listop;
    value->u.l.lvalue = node;
    value->u.l.llength = 1;
    value->u.l.lattr = SY_DEFAULT_TAG;
}

// Turns a string into a list of one element that keeps the string's tag. Other types answer true
// without being converted, so true alone does not mean that the value is now a list.
bool sy_stol(sy_value *value, vstring *reason) {
    if (value->tvalue != sy_stringop) return true;
    // An element must fit in one node. The test comes before any change, so a refused string is
    // still intact.
    if (value->u.s.slength > SY_NODE_TEXT) {
        initstrings(reason, "String too long to convert to list");
        return false;
    }
    char tag = value->u.s.sattr;
    // The node is made even when there is no text: an empty string becomes a list with one empty
    // element, not an empty list.
    bigvstringl *node = orve::new_clear_bigvstringl();
    for (bigvstringl *n = value->u.s.svalue; n; n = n->link)
        orve::cs_append(&node->val, n->val.body, orve::cs_len(&n->val));
    // The string chain must be released before the list fields are set, because they occupy the
    // same union.
    dispose_bigvstringl_list(&value->u.s.svalue);
    set_node_tag(node, tag);
    value->tvalue = sy_listop;
    value->u.l.lvalue = node;
    value->u.l.llength = 1;
    value->u.l.lattr = tag;
    return true;
}

// Numbers and reals are true when not zero, and sets when not empty. Strings are judged by their
// first character alone, so the string "-1" is false while the number -1 is true. The result is
// set to 0 on failure as well.
bool sy_vtob(const sy_value *value, int32_t *result, vstring *reason) {
    switch (value->tvalue) {
    case sy_numbop:
        *result = value->u.nvalue != 0;
        return true;
    case sy_setop:
        *result = !sy_set_empty(&value->u.scvalue);
        return true;
    case sy_realop:
        *result = value->u.rvalue != 0.0;
        return true;
    case sy_stringop: {
        *result = 0;
        if (value->u.s.slength <= 0) return true;
        for (const bigvstringl *n = value->u.s.svalue; n; n = n->link) {
            // Empty nodes are skipped so that the test sees the first real character. Only that
            // one counts: "10" is true and "010" is false.
            if (orve::cs_len(&n->val) == 0) continue;
            char c = n->val.body[0];
            *result = (c >= '1' && c <= '9') || c == 'T' || c == 't' || c == 'O' || c == 'o';
            break;
        }
        return true;
    }
    case sy_listop:
        *result = 0;
        initstrings(reason, "Cannot convert list into boolean value");
        return false;
    default:
        *result = 0;
        return true;
    }
}

// Frees the chunks only. Literal nodes belong to their own list and must be released separately.
// Plain free has to match the way chunks are allocated, as in sy_load_expression.
void sy_dispose_expression(sy_expression **exp) {
    if (exp == nullptr) return;
    sy_expression *c = *exp;
    while (c) {
        // The link is read before the chunk holding it is freed.
        sy_expression *n = c->link;
        std::free(c);
        c = n;
    }
    *exp = nullptr;
}

namespace {
// Resolves both literal forms with one addition. In pointer form link is the node's address and
// store must be 0; in relative form link is an offset and store is the address of the literal
// area. Empty segments are answered first, since their link may be null.
const vstring *literal_node_text(const segstring *seg, intptr_t store) {
    if (seg->length <= 0) return nullptr;
    const char *node = reinterpret_cast<const char *>(seg->link) + store;
    return &reinterpret_cast<const vstringl *>(node)->val;
}
} // namespace

// The length is reset first because appending an empty segment does nothing, and the old text
// would otherwise remain.
void sy_segcopystring(vstring *dest, const segstring *seg, intptr_t store) {
    dest->length = 0;
    sy_segcatstring(dest, seg, store);
}

void sy_segcatstring(vstring *dest, const segstring *seg, intptr_t store) {
    const vstring *v = literal_node_text(seg, store);
    if (v == nullptr) return;
    int32_t base = seg->base < 0 ? 0 : seg->base;
    int32_t n = seg->length;
    // The length is cut so that the read ends inside the node's text: with a 256-byte node, base
    // 250 and length 10 leave 6 bytes.
    if (base + n > SY_LITERAL_MAX) n = SY_LITERAL_MAX - base;
    orve::cs_append(dest, v->body + base, n);
}

// Adds text to the newest node, at the head of the list, or to a new node if it does not fit. A
// segment never spans two nodes, and bytes already placed never move, so earlier segments stay
// valid. Text beyond SY_LITERAL_MAX is dropped.
void sy_copysegstring_n(segstring *seg, vstringl **list, const char *text, int32_t n,
                        int32_t *store) {
    if (n > SY_LITERAL_MAX) n = SY_LITERAL_MAX;
    // Empty text takes no node and leaves the store offset alone.
    if (n <= 0) {
        seg->link = nullptr;
        seg->base = 0;
        seg->length = 0;
        return;
    }
    // In relative form *store is the offset of the newest node, carried from call to call. A null
    // store or a negative offset selects pointer form.
    bool relative = store != nullptr && *store >= 0;
    vstringl *head = *list;
    // With 256-byte nodes, adding 200 and then 100 bytes opens a second node: the offset moves
    // from 0 to 512 and the second segment has base 0. These offsets are the slots
    // sy_layout_literals fills, so the step and the node creation must stay paired.
    if (head == nullptr || head->val.length + n > SY_LITERAL_MAX) {
        // Relative form numbers the nodes in creation order; the first one is node 0.
        if (relative && head != nullptr) *store += SY_RELATIVE_STEP;
        head = orve::new_clear_vstringl(head);
        *list = head;
    }
    int32_t base = head->val.length;
    std::memcpy(head->val.body + base, text, static_cast<size_t>(n));
    head->val.length = base + n;
    seg->link = relative ? reinterpret_cast<vstringl *>(static_cast<intptr_t>(*store)) : head;
    seg->base = base;
    seg->length = n;
}

void sy_copysegstring(segstring *seg, vstringl **list, const vstring *source, int32_t *store) {
    sy_copysegstring_n(seg, list, source->body, orve::cs_len(source), store);
}
