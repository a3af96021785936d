/* stored.cpp - conversion of compiled code between its memory form and the stored form of
 * the configuration image, and the layout of a literal store in 512-byte slots.
 *
 * See stored.h for the record layout. The conversion both ways keeps every element's fields;
 * the loader checks what it reads (links, lengths, tokens, segments) and refuses bad input
 * rather than guessing, since an image comes from a file.
 */
#include "expr/stored.h"

#include "core/fatal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Relative links are offsets that must survive both a 32-bit stored word and a signed 32-bit
// value, so both directions use this ceiling.
constexpr uint32_t max_relative_link = 0x7fffffffu;

// Writes a segment as three words: link, base and length. An empty segment is stored as three
// zeros whatever its link and base were, so neither leaks into the image. A link that is too large
// or not a multiple of the slot step is taken as an address and refused, because an address means
// nothing to a later reader.
bool put_seg(const segstring &s, uint32_t *w) {
    if (s.length <= 0) {
        w[0] = w[1] = w[2] = 0;
        return true;
    }
    uintptr_t link = reinterpret_cast<uintptr_t>(s.link);
    if (link > max_relative_link || link % SY_RELATIVE_STEP != 0) return false; // pointer form
    w[0] = static_cast<uint32_t>(link);
    w[1] = static_cast<uint32_t>(s.base);
    w[2] = static_cast<uint32_t>(s.length);
    return true;
}

// Counterpart of put_seg. Nothing is written to the segment unless all three words pass.
bool get_seg(const uint32_t *w, segstring *s) {
    if (w[0] > max_relative_link || w[0] % SY_RELATIVE_STEP != 0) return false;
    // Base and length are each bounded before their sum is tested, because the sum is unsigned and
    // could wrap: 0xffffffff plus 2 would give 1 and look valid.
    if (w[1] > static_cast<uint32_t>(SY_LITERAL_MAX) ||
        w[2] > static_cast<uint32_t>(SY_LITERAL_MAX) ||
        w[1] + w[2] > static_cast<uint32_t>(SY_LITERAL_MAX))
        return false;
    s->link = reinterpret_cast<vstringl *>(static_cast<uintptr_t>(w[0]));
    s->base = static_cast<int32_t>(w[1]);
    s->length = static_cast<int32_t>(w[2]);
    return true;
}

// These tokens share the call operand, so store_element, load_element and sy_literals_within must
// all treat them alike. A token added here is handled in all three.
bool is_call(int32_t t) {
    return t == sy_funcop || t == sy_preincop || t == sy_predecop || t == sy_postincop ||
           t == sy_postdecop;
}
// For these tokens the operand is a comparator kept in one word.
bool is_text_test(int32_t t) {
    return t == sy_containsop || t == sy_contains_phraseop || t == sy_matchesop || t == sy_isop;
}

bool store_element(const sy_element &e, sy_stored_element *o) {
    // Words the token does not use stay zero, so equal code gives equal stored bytes.
    std::memset(o, 0, sizeof *o);
    o->token = e.token;
    const int32_t t = e.token;
    if (t == sy_numbop || t == sy_setundefinedop) {
        o->w[0] = static_cast<uint32_t>(e.u.nval);
    } else if (t == sy_stringop) {
        if (!put_seg(e.u.str.sval, o->w)) return false;
        o->w[3] = e.u.str.sfake ? 1 : 0;
    } else if (t == sy_setop) {
        // The set's 32 bytes fill all eight words, leaving no room for any other field in this
        // kind of element.
        std::memcpy(o->w, e.u.scval.bits, sizeof e.u.scval.bits);
    } else if (t == sy_realop) {
        std::memcpy(o->w, &e.u.rval, sizeof e.u.rval);
    } else if (is_call(t)) {
        if (!put_seg(e.u.call.fval, o->w)) return false;
        o->w[3] = static_cast<uint32_t>(e.u.call.fref);
        o->w[4] = static_cast<uint32_t>(e.u.call.fiter);
        o->w[5] = e.u.call.flist ? 1 : 0;
    } else if (t == sy_templateop) {
        if (!put_seg(e.u.tmpl.tval, o->w) || !put_seg(e.u.tmpl.tchr, o->w + 3)) return false;
    } else if (is_text_test(t)) {
        o->w[0] = static_cast<uint32_t>(e.u.cval);
    } else if (t == sy_debugop) {
        o->w[0] = static_cast<uint32_t>(e.u.dval);
    } else if (t == sy_keywordop) {
        if (!put_seg(e.u.kval, o->w)) return false;
    } else if (t == sy_exprop || t < 0 || t >= SY_TOKEN_COUNT) {
        return false;
    }
    return true;
}

// Reverses store_element branch by branch; the word positions in the two functions must be changed
// together. Flag words must be exactly 0 or 1, so a value such as 2 is refused instead of being
// read as true.
bool load_element(const sy_stored_element &o, sy_element *e) {
    *e = sy_element{};
    const int32_t t = o.token;
    if (t < 0 || t >= SY_TOKEN_COUNT || t == sy_exprop) return false;
    e->token = static_cast<sy_tokens>(t);
    if (t == sy_numbop || t == sy_setundefinedop) {
        e->u.nval = static_cast<int32_t>(o.w[0]);
    } else if (t == sy_stringop) {
        if (!get_seg(o.w, &e->u.str.sval) || o.w[3] > 1) return false;
        e->u.str.sfake = o.w[3] == 1;
    } else if (t == sy_setop) {
        std::memcpy(e->u.scval.bits, o.w, sizeof e->u.scval.bits);
    } else if (t == sy_realop) {
        std::memcpy(&e->u.rval, o.w, sizeof e->u.rval);
    } else if (is_call(t)) {
        if (!get_seg(o.w, &e->u.call.fval) || o.w[5] > 1) return false;
        e->u.call.fref = static_cast<int32_t>(o.w[3]);
        e->u.call.fiter = static_cast<int32_t>(o.w[4]);
        e->u.call.flist = o.w[5] == 1;
    } else if (t == sy_templateop) {
        if (!get_seg(o.w, &e->u.tmpl.tval) || !get_seg(o.w + 3, &e->u.tmpl.tchr)) return false;
    } else if (is_text_test(t)) {
        // The range is tested before the cast, so that no number beyond the last comparator
        // becomes an enum value.
        if (o.w[0] > static_cast<uint32_t>(sy_numeric_comparator)) return false;
        e->u.cval = static_cast<sy_comparators>(o.w[0]);
    } else if (t == sy_debugop) {
        e->u.dval = static_cast<int32_t>(o.w[0]);
    } else if (t == sy_keywordop) {
        if (!get_seg(o.w, &e->u.kval)) return false;
    }
    return true;
}

} // namespace

int32_t sy_stored_chunks(const sy_expression *exp) {
    int32_t n = 0;
    for (; exp != nullptr; exp = exp->link) ++n;
    return n;
}

size_t sy_stored_size(const sy_expression *exp) {
    return static_cast<size_t>(sy_stored_chunks(exp)) * sizeof(sy_stored_chunk);
}

// Requires count to match the chain exactly, so an empty chain is refused. On failure the chunks
// written so far stay in the output, which the caller must then discard.
bool sy_store_expression(const sy_expression *exp, sy_stored_chunk *out, int32_t count) {
    if (out == nullptr || count < 1 || count != sy_stored_chunks(exp)) return false;
    for (int32_t i = 0; i < count && exp != nullptr; ++i, exp = exp->link) {
        sy_stored_chunk &o = out[i];
        o = sy_stored_chunk{};
        if (exp->length < 0 || exp->length > SY_CHUNK_ELEMENTS) return false;
        o.length = exp->length;
        // Elements are numbered from 1 in memory and from 0 in the stored chunk, hence the shift
        // by one here and in the loader.
        for (int32_t k = 1; k <= exp->length; ++k)
            if (!store_element(exp->body[k], &o.body[k - 1])) return false;
        // Links are 1-based positions in the array: three chunks get next values of 2, 3 and 0.
        o.next = i + 1 < count ? i + 2 : 0;
    }
    return true;
}

// Follows the next links from chunk 1 and builds a fresh chain that the caller releases with
// sy_dispose_expression. On failure the caller gets null and the partial chain is freed. Chunks
// that no link reaches are ignored.
bool sy_load_expression(const sy_stored_chunk *in, int32_t count, sy_expression **exp) {
    *exp = nullptr;
    if (count < 1) return false;
    sy_expression *head = nullptr, **tail = &head;
    int32_t at = 1;
    for (int32_t steps = 0; at != 0; ++steps) {
        // A valid chain visits at most count chunks, so the step limit stops cycles. With two
        // chunks where the first links to itself, the third step is refused.
        if (steps >= count || at < 1 || at > count) {
            sy_dispose_expression(&head);
            return false;
        }
        const sy_stored_chunk &o = in[at - 1];
        auto *chunk = static_cast<sy_expression *>(orve::xcalloc(1, sizeof(sy_expression)));
        *tail = chunk;
        // The chunk is linked in before its elements are checked, so disposing of head on a
        // failure frees it too.
        tail = &chunk->link;
        bool ok = o.length >= 0 && o.length <= SY_CHUNK_ELEMENTS;
        for (int32_t k = 1; ok && k <= o.length; ++k) ok = load_element(o.body[k - 1], &chunk->body[k]);
        if (!ok) {
            sy_dispose_expression(&head);
            return false;
        }
        chunk->length = o.length;
        at = o.next;
    }
    *exp = head;
    return true;
}

int32_t sy_literal_count(const vstringl *list) {
    int32_t n = 0;
    for (; list != nullptr; list = list->link) ++n;
    return n;
}

// Places each node in the slot that its relative links name, so a segment with link 1024 finds its
// node in the third slot. Nothing is written if the area is too small.
bool sy_layout_literals(const vstringl *list, void *area, size_t size) {
    int32_t n = sy_literal_count(list);
    if (static_cast<size_t>(n) * SY_RELATIVE_STEP > size) return false;
    // The head of the list is the newest node: node n-1.
    int32_t k = n - 1;
    for (; list != nullptr; list = list->link, --k) {
        vstringl slot;
        std::memset(&slot, 0, sizeof slot);
        // Only the text is copied. The slot's own link stays null, since the list's pointers have
        // no meaning inside the area.
        slot.val = list->val;
        std::memcpy(static_cast<char *>(area) + static_cast<size_t>(k) * SY_RELATIVE_STEP, &slot,
                    sizeof slot);
    }
    return true;
}

namespace {

bool seg_within(const segstring &s, size_t bytes) {
    if (s.length <= 0) return true;
    const uintptr_t link = reinterpret_cast<uintptr_t>(s.link);
    // The room is tested by subtraction after link <= bytes is known, so neither side can wrap.
    // The whole node record must fit, even for a segment of one character.
    return link <= bytes && sizeof(vstringl) <= bytes - link;
}

} // namespace

// Intended for relative-form code, where links are offsets. Run it before reading literals from an
// area whose size is known, since sy_load_expression checks the form of a link but not the area's
// extent.
bool sy_literals_within(const sy_expression *exp, size_t bytes) {
    for (; exp != nullptr; exp = exp->link) {
        for (int32_t k = 1; k <= exp->length; ++k) {
            const sy_element &e = exp->body[k];
            const int32_t t = e.token;
            bool ok = true;
            if (t == sy_stringop) ok = seg_within(e.u.str.sval, bytes);
            else if (is_call(t)) ok = seg_within(e.u.call.fval, bytes);
            else if (t == sy_templateop)
                ok = seg_within(e.u.tmpl.tval, bytes) && seg_within(e.u.tmpl.tchr, bytes);
            else if (t == sy_keywordop) ok = seg_within(e.u.kval, bytes);
            if (!ok) return false;
        }
    }
    return true;
}
