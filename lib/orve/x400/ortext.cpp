/* ortext.cpp - the O/R address text reader and writer and the presentation-form reader.
 *
 * Readers build their nodes on a private chain and hang it onto the caller's list only when
 * the whole text was read, so a failure disposes exactly what the call made. Each input byte
 * is looked at once (linear time in the text); node creation stops at the list limit.
 */
#include "x400/ortext.h"

#include "core/vstring.h"
#include "x400/strings.h"

namespace {

bool is_separator(unsigned char c) {
    return c == '/' || c == ';';
}

// Tests the bytes of O/R text names only. The presentation reader does not call it and takes other
// bytes into a name as well.
bool name_byte(unsigned char c) {
    return x400_is_printablechar(c) == X400_PLAIN_PRINTABLE || c == '_';
}

// A chain of nodes a reader is building, with the room the caller's list leaves.
struct building {
    // tail points into the struct itself while the chain is empty, so a building must stay where
    // it was declared; a copy would still append through the old object.
    ORattrvalue *first = nullptr;
    ORattrvalue **tail = &first;
    int32_t room;
    int32_t precedence;

    // Room is taken before the node is made. It may start at zero or below when the caller's list
    // is already full, hence the test for <= 0 and not == 0.
    ORattrvalue *add() {
        if (room <= 0) return nullptr;
        --room;
        ORattrvalue *n = orve::x400_new_node(precedence);
        *tail = n;
        tail = &n->link;
        return n;
    }
    // Resetting tail matters because it pointed into a node that has just been disposed.
    void drop() {
        x400_disp_avpl(&first);
        tail = &first;
    }
    // Turns the links round in place. The node that was first ends up last, so tail is moved to
    // its link before the loop: a, b, c becomes c, b, a with tail at a's link.
    void reverse() {
        ORattrvalue *prev = nullptr, *n = first;
        tail = n ? &n->link : &first;
        while (n) {
            ORattrvalue *next = n->link;
            n->link = prev;
            prev = n;
            n = next;
        }
        first = prev;
    }
};

// Works through a second buffer, so a value that cannot be encoded keeps its old content.
bool encode_value(vstring *v) {
    vstring enc;
    if (x400_ascii_to_printablestring(&enc, v) < 1) return false;
    *v = enc;
    return true;
}

// Writes the O/R text of a list into the `cap` bytes at `out` after `len` of them; false when
// it does not fit or the list is longer than a list may be.
bool write_text(const ORattrvalue *avpl, char *out, int32_t &len, int32_t cap, bool rhs_order,
                bool usekeytable, int32_t keyfirst, int32_t keylast, const ORkeyname *keytable) {
    // The list is linked one way only; collecting the nodes first lets rhs_order walk it from the
    // end.
    const ORattrvalue *nodes[X400_MAX_AVPL_NODES];
    int32_t count = 0;
    for (const ORattrvalue *n = avpl; n; n = n->link) {
        if (count == X400_MAX_AVPL_NODES) return false;
        nodes[count++] = n;
    }
    // Writing advances a private length, and len is set only after the last byte fitted. On
    // failure, bytes beyond the old length may have changed, but the text as measured by its
    // length has not.
    int32_t l = len;
    auto put = [&](char c) {
        if (l >= cap) return false;
        out[l++] = c;
        return true;
    };
    for (int32_t k = 0; k < count; ++k) {
        const ORattrvalue *n = nodes[rhs_order ? count - 1 - k : k];
        if (!put('/')) return false;
        const int32_t nl = orve::cs_len(&n->attrnam);
        if (usekeytable) {
            // The remainder drops the stem part of the keycode, so nodes with different stems find
            // the same table name.
            if (const ORkeyname *e = orve::x400_key_entry(n->keycode % X400_KEY_UNIT, keyfirst,
                                                          keylast, keytable)) {
                // The length comes from a table the caller passes in, so it is held to
                // 0..X400_KEYNAME_MAX before it is used as an index.
                const int32_t el = e->length < 0 ? 0 : (e->length > X400_KEYNAME_MAX
                                                            ? X400_KEYNAME_MAX
                                                            : e->length);
                for (int32_t i = 0; i < el; ++i)
                    if (!put(e->body[i])) return false;
                // Joins the key name and the node's own name with one dot: key name "AB" and name
                // "x" give "AB.x", and a key name that already ends in a dot gets no second one. A
                // node without its own name gets no dot.
                if (nl > 0 && !(l > 0 && out[l - 1] == '.') && !put('.')) return false;
            }
        }
        for (int32_t i = 0; i < nl; ++i) {
            const char c = n->attrnam.body[i];
            // A leading blank needs "$" because the reader skips blanks until the name has its
            // first byte. "%" needs it because a bare one behind a separator would end the O/R
            // part.
            const bool quote = c == '%' || c == '/' || c == '=' || c == '$' || (i == 0 && c == ' ');
            if ((quote && !put('$')) || !put(c)) return false;
        }
        if (!put('=')) return false;
        const int32_t vl = orve::cs_len(&n->attrval);
        for (int32_t i = 0; i < vl; ++i) {
            const char c = n->attrval.body[i];
            // "=" must be quoted here: value "=b" of name A is written "A=$=b", whereas "A==b"
            // would be read as a name containing "=". "%" can stay bare, since it ends the text
            // only directly behind an unquoted separator.
            const bool quote = c == '/' || c == ';' || c == '=' || c == '$';
            if ((quote && !put('$')) || !put(c)) return false;
        }
    }
    // The closing separator is written only behind at least one attribute, so an empty list adds
    // nothing and succeeds.
    if (count > 0 && !put('/')) return false;
    len = l;
    return true;
}

// One body serves both string sizes; C is the capacity of the caller's string and becomes the
// limit in write_text.
template <int C>
bool to_mbx(const ORattrvalue *avpl, orve_counted_string<C> *mbx, bool rhs_order,
            bool usekeytable, int32_t keyfirst, int32_t keylast, const ORkeyname *keytable) {
    int32_t len = orve::cs_len(mbx);
    if (!write_text(avpl, mbx->body, len, C, rhs_order, usekeytable, keyfirst, keylast,
                    keytable))
        return false;
    mbx->length = len;
    return true;
}

} // namespace

namespace orve {

// For an empty list the result is avpl itself, so a caller stores its chain through the returned
// link without a special case.
ORattrvalue **x400_tail(AVPL *avpl, int32_t *count) {
    ORattrvalue **tail = avpl;
    int32_t n = 0;
    while (*tail) {
        tail = &(*tail)->link;
        ++n;
    }
    *count = n;
    return tail;
}

// Stops at the first value that fails, leaving the earlier ones already rewritten. The readers
// therefore run it on their private chain and drop the whole chain on false.
bool x400_psencode_values(ORattrvalue *first, int32_t psencode) {
    if (psencode == X400_PS_NONE) return true;
    for (ORattrvalue *n = first; n; n = n->link) {
        vstring *v = &n->attrval;
        if (psencode == X400_PS_ALL) {
            if (!encode_value(v)) return false;
        } else if (!x400_is_printablestring(v)) {
            // A value that does not decode is left as read and encoded in that form; only a
            // failing encoding is an error.
            if (psencode == X400_PS_REDECODE) {
                vstring plain;
                if (x400_printablestring_to_ascii(&plain, v)) *v = plain;
            }
            if (!encode_value(v)) return false;
        }
    }
    return true;
}

} // namespace orve

// A byte-driven state machine with one byte of lookahead. Escapes and doubled characters both go
// through the *_escape states, which store the following byte without looking at its special
// meaning. An empty text succeeds and adds no node.
bool x400_mbx_to_avpl(std::string_view mbx, AVPL *avpl, bool rhs_order, int32_t precedence,
                      int32_t psencode) {
    int32_t existing;
    ORattrvalue **tail = orve::x400_tail(avpl, &existing);
    building b;
    b.room = X400_MAX_AVPL_NODES - existing;
    b.precedence = precedence;
    enum { before, name, name_escape, value, value_escape, stop } state = before;
    ORattrvalue *cur = nullptr;
    const size_t n = mbx.size();
    bool ok = true;
    for (size_t i = 0; i < n && ok && state != stop; ++i) {
        const unsigned char c = static_cast<unsigned char>(mbx[i]);
        const bool last = i + 1 == n;
        // At the end of the text next is 0, which matches none of the characters it is compared
        // with below.
        const unsigned char next = last ? 0 : static_cast<unsigned char>(mbx[i + 1]);
        switch (state) {
        case before:
            // The first byte opens the first node whether or not it is a separator. A separator is
            // used up here, any other byte falls through as the start of the name, so "/A=b" and
            // "A=b" read alike.
            cur = b.add();
            if (cur == nullptr) {
                ok = false;
                break;
            }
            state = name;
            if (is_separator(c)) break;
            [[fallthrough]];
        case name:
            if (c == '$') {
                state = name_escape;
            } else if (c == '=') {
                // The first "=" of a pair acts as an escape for the second, which must still pass
                // name_byte. A single "=" ends the name, and an empty name is refused.
                if (next == '=') state = name_escape;
                else if (cur->attrnam.length > 0) state = value;
                else ok = false;
            } else if (is_separator(c)) {
                if (next == c) state = name_escape;
                else ok = false;
            } else if (c == ' ' && cur->attrnam.length == 0) {
            } else if (name_byte(c) && cur->attrnam.length < 40) {
                cur->attrnam.body[cur->attrnam.length++] = static_cast<char>(c);
            } else {
                ok = false;
            }
            break;
        case name_escape:
            if (name_byte(c) && cur->attrnam.length < 40) {
                cur->attrnam.body[cur->attrnam.length++] = static_cast<char>(c);
                state = name;
            } else {
                ok = false;
            }
            break;
        case value:
            if (c == '$') {
                state = value_escape;
            } else if (c == '=') {
                if (next == '=') state = value_escape;
                else ok = false;
            } else if (is_separator(c)) {
                // A separator at the very end opens no node, so "/A=b/" gives one attribute.
                // Returning to before makes this an accepted end state.
                if (last) {
                    state = before;
                } else if (next == '%' || next == '@') {
                    // The rest of the text is not examined, so nothing behind this point can make
                    // the call fail.
                    state = stop;
                } else if (next == c) {
                    // Only the same separator twice counts as a literal: "a//b" gives the value
                    // "a/b", while "a/;b" opens a new name at "/" and then fails on the single
                    // ";".
                    state = value_escape;
                } else {
                    // The separator has been used up, so the new node goes straight to name and
                    // skips before.
                    cur = b.add();
                    if (cur == nullptr) ok = false;
                    state = name;
                }
            } else if (cur->attrval.length < 256) {
                cur->attrval.body[cur->attrval.length++] = static_cast<char>(c);
            } else {
                ok = false;
            }
            break;
        case value_escape:
            if (cur->attrval.length < 256) {
                cur->attrval.body[cur->attrval.length++] = static_cast<char>(c);
                state = value;
            } else {
                ok = false;
            }
            break;
        case stop: break;
        }
    }
    // The accepted ends are before, value and stop. "A" has no "=", and "A=b$" has an escape with
    // nothing behind it, so both fail; "A=" is accepted with an empty value.
    if (state == name || state == name_escape || state == value_escape) ok = false;
    if (ok) ok = orve::x400_psencode_values(b.first, psencode);
    if (!ok) {
        b.drop();
        return false;
    }
    // Only the new nodes are turned round; those already in the caller's list keep their order and
    // stay in front.
    if (rhs_order) b.reverse();
    *tail = b.first;
    return true;
}

bool x400_mbx_to_avpl(const vstring *mbx, AVPL *avpl, bool rhs_order, int32_t precedence,
                      int32_t psencode) {
    return x400_mbx_to_avpl(std::string_view(mbx->body, static_cast<size_t>(orve::cs_len(mbx))),
                            avpl, rhs_order, precedence, psencode);
}

bool x400_avpl_to_mbx(const ORattrvalue *avpl, vstring *mbx, bool rhs_order, bool usekeytable,
                      int32_t keyfirst, int32_t keylast, const ORkeyname *keytable) {
    return to_mbx(avpl, mbx, rhs_order, usekeytable, keyfirst, keylast, keytable);
}

bool x400_avpl_to_mbx(const ORattrvalue *avpl, bigvstring *mbx, bool rhs_order,
                      bool usekeytable, int32_t keyfirst, int32_t keylast,
                      const ORkeyname *keytable) {
    return to_mbx(avpl, mbx, rhs_order, usekeytable, keyfirst, keylast, keytable);
}

// Same scheme as the O/R text reader, but without doubled characters or an early stop. The extra
// state gap drops the blanks between "=" and the value.
bool x400_presentation_to_avpl(std::string_view present, AVPL *avpl, int32_t precedence,
                               int32_t psencode) {
    int32_t existing;
    ORattrvalue **tail = orve::x400_tail(avpl, &existing);
    building b;
    b.room = X400_MAX_AVPL_NODES - existing;
    b.precedence = precedence;
    enum { before, name, name_escape, gap, value, value_escape } state = before;
    ORattrvalue *cur = nullptr;
    bool ok = true;
    auto trim = [&] {
        while (cur->attrval.length > 0 && orve::is_white(cur->attrval.body[cur->attrval.length - 1]))
            --cur->attrval.length;
    };
    for (size_t i = 0; i < present.size() && ok; ++i) {
        const char c = present[i];
        switch (state) {
        case before:
            // Blanks behind a ";" open no node, so "A=1; " ends cleanly with one attribute. A
            // second ";" does open one and then fails in name, which rejects "A=1;;B=2".
            if (orve::is_white(c)) break;
            cur = b.add();
            if (cur == nullptr) {
                ok = false;
                break;
            }
            state = name;
            [[fallthrough]];
        case name:
            if (c == '$') state = name_escape;
            else if (c == '=') {
                if (cur->attrnam.length > 0) state = gap;
                else ok = false;
            } else if (c == ';') ok = false;
            else if (orve::is_white(c)) {
            } else if (cur->attrnam.length < 40) {
                cur->attrnam.body[cur->attrnam.length++] = c;
            } else ok = false;
            break;
        case name_escape:
            // Any byte is taken here, so "$" is the way to keep a blank, "=" or ";" in a name.
            if (cur->attrnam.length < 40) {
                cur->attrnam.body[cur->attrnam.length++] = c;
                state = name;
            } else {
                ok = false;
            }
            break;
        case gap:
            // Ending in this state is accepted and leaves an empty value. The first byte that is
            // not blank falls through, so "A= ;" closes an empty value as well.
            if (orve::is_white(c)) break;
            state = value;
            [[fallthrough]];
        case value:
            if (c == '$') state = value_escape;
            else if (c == ';') {
                trim();
                state = before;
            } else if (cur->attrval.length < 256) {
                cur->attrval.body[cur->attrval.length++] = c;
            } else ok = false;
            break;
        case value_escape:
            if (cur->attrval.length < 256) {
                cur->attrval.body[cur->attrval.length++] = c;
                state = value;
            } else {
                ok = false;
            }
            break;
        }
    }
    if (state == name || state == name_escape || state == value_escape) ok = false;
    // The last value may have no ";" behind it and has then not been trimmed yet.
    if (ok && state == value) trim();
    // Every mode other than X400_PS_NONE encodes all values here; modes 2 and 3 are not told apart
    // as they are in the O/R text reader.
    if (ok && psencode != X400_PS_NONE) ok = orve::x400_psencode_values(b.first, X400_PS_ALL);
    if (!ok) {
        b.drop();
        return false;
    }
    *tail = b.first;
    return true;
}
