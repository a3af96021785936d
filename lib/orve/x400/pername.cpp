/* pername.cpp - personal names in local parts (Given.I.Surname) and the split RFC 822
 * domain-defined attribute.
 */
#include "x400/ortext.h"

#include "core/vstring.h"
#include "x400/strings.h"

#include <cstring>

namespace {

// ASCII letters only, independent of the locale, so an initial with an accent is refused by
// x400_pn_encode.
bool is_letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool name_is(const shortvstring &n, const char *text) {
    const int32_t k = static_cast<int32_t>(std::strlen(text));
    return orve::cs_len(&n) == k && x400_strrank(n.body, k, text, k) == 0;
}

// Checks a personal-name value: a printable string that decodes from its escapes, not empty.
bool decoded_part(const vstring *value, vstring *plain) {
    return x400_is_printablestring(value) && x400_printablestring_to_ascii(plain, value) &&
           plain->length > 0;
}

// The piece number of an RFC-822 attribute node: 1 for the base name, digit + 1 for a "C"
// digit continuation (C0 counts as 1); 0 when the node is no such attribute.
int32_t dd_piece(const ORattrvalue *n, int32_t key_dd, bool *continuation) {
    // With a key the node is recognised by its keycode and carries the bare name; without one the
    // whole name, "DD." included, has to be in the text.
    static constexpr const char *BASE[] = {"RFC822", "RFC-822"};
    static constexpr const char *FULL[] = {"DD.RFC822", "DD.RFC-822"};
    if (key_dd != 0 && n->keycode % X400_KEY_UNIT != key_dd) return 0;
    const char *const *names = key_dd != 0 ? BASE : FULL;
    const int32_t len = orve::cs_len(&n->attrnam);
    for (int i = 0; i < 2; ++i) {
        const int32_t k = static_cast<int32_t>(std::strlen(names[i]));
        // The only lengths that can match are the base name itself and the base name plus a "C"
        // and one digit.
        if (len != k && len != k + 2) continue;
        if (x400_strrank(n->attrnam.body, k, names[i], k) != 0) continue;
        if (len == k) {
            *continuation = false;
            return 1;
        }
        const unsigned char c = static_cast<unsigned char>(n->attrnam.body[k]);
        const unsigned char d = static_cast<unsigned char>(n->attrnam.body[k + 1]);
        if ((c == 'C' || c == 'c') && d >= '0' && d <= '9') {
            *continuation = true;
            // C0 shares number 1 with the base name, C1 gives 2 and C9 gives 10. Callers that must
            // tell C0 from the base name use the continuation flag.
            return d == '0' ? 1 : d - '0' + 1;
        }
    }
    return 0;
}

} // namespace

// The text is split and checked completely before a node is made. The nodes then grow on a private
// chain that is hung onto the list at the end, so a failure leaves the list as it was.
bool x400_pn_decode(const vstring *pn, AVPL *avpl, int32_t precedence, int32_t key_s,
                    int32_t key_g, int32_t key_i, int32_t keystem, int32_t mode) {
    const int32_t n = orve::cs_len(pn);
    const char *t = pn->body;
    if (n == 0) return false;
    const void *d = std::memchr(t, '.', static_cast<size_t>(n));
    const int32_t first_dot = d ? static_cast<int32_t>(static_cast<const char *>(d) - t) : -1;
    // A dot at either end, like the doubled dot tested below, would make an empty element.
    // Refusing these here means that the loop further down always finds at least one byte at pos.
    if (first_dot == 0 || first_dot == n - 1) return false;
    for (int32_t i = 0; i + 1 < n; ++i)
        if (t[i] == '.' && t[i + 1] == '.') return false;
    if (t[n - 1] == '.') return false;

    vstring given{}, initials{}, surname{};
    if (first_dot < 0) {
        initstring(&surname, t, n);
    } else {
        // With mode bit 0 clear, "J.Smith" gives the initial J; with it set, J is the given name.
        if (first_dot == 1 && !(mode & 1)) catchar(&initials, t[0]);
        else initstring(&given, t, first_dot);
        int32_t pos = first_dot + 1;
        for (;;) {
            const void *nd = std::memchr(t + pos, '.', static_cast<size_t>(n - pos));
            const int32_t dot = nd ? static_cast<int32_t>(static_cast<const char *>(nd) - t) : n;
            // One-byte elements followed by a dot are initials; the first other element starts the
            // surname, which takes all the rest, dots included. "John.Q.de.Smith" gives John, Q
            // and "de.Smith". A last element is always surname, so "John.Q" has the surname Q.
            if (dot < n && dot - pos == 1) {
                catchar(&initials, t[pos]);
                pos = dot + 1;
                continue;
            }
            initstring(&surname, t + pos, n - pos);
            break;
        }
    }

    int32_t existing;
    ORattrvalue **tail = orve::x400_tail(avpl, &existing);
    // Rounds down to a whole multiple of X400_KEY_UNIT, so that adding the part's key cannot mix
    // with low digits of keystem.
    const int32_t stem = keystem / X400_KEY_UNIT * X400_KEY_UNIT;
    struct part {
        vstring *value;
        int32_t key;
        char name;
    } parts[] = {{&given, key_g, 'G'}, {&initials, key_i, 'I'}, {&surname, key_s, 'S'}};
    ORattrvalue *first = nullptr;
    ORattrvalue **at = &first;
    int32_t added = 0;
    for (const part &p : parts) {
        if (p.value->length == 0) continue;
        vstring enc;
        // added counts only the parts that are present and is raised before the comparison, so the
        // node about to be made is included in the limit.
        if (x400_ascii_to_printablestring(&enc, p.value) < 1 ||
            existing + ++added > X400_MAX_AVPL_NODES) {
            x400_disp_avpl(&first);
            return false;
        }
        ORattrvalue *node = orve::x400_new_node(precedence);
        node->attrval = enc;
        node->keycode = stem + p.key;
        // A part without a key is identified by its one-letter name instead.
        if (p.key == 0) {
            node->attrnam.body[0] = p.name;
            node->attrnam.length = 1;
        }
        *at = node;
        at = &node->link;
    }
    *tail = first;
    return true;
}

// First sorts the attributes into parts, then builds the text in a local buffer. Several checks
// refuse names that x400_pn_decode would split differently under the same mode.
int32_t x400_pn_encode(const ORattrvalue *avpl, vstring *pn, vstring *ffns, vstring *tns,
                       int32_t mode) {
    enum { S, G, I, TN, FFN, PARTS };
    static constexpr const char *NAMES[PARTS] = {"S", "G", "I", "TN", "FFN"};
    const ORattrvalue *part[PARTS] = {};
    int32_t result = 1;
    for (const ORattrvalue *n = avpl; n; n = n->link) {
        if (name_is(n->attrnam, "GQ")) return -1;
        int k = 0;
        while (k < PARTS && !name_is(n->attrnam, NAMES[k])) ++k;
        if (k == PARTS) {
            // An attribute that is no name part does not stop the scan, because a later GQ or a
            // repeated part must still give -1.
            result = 0;
            continue;
        }
        if (part[k]) return -1;
        part[k] = n;
    }
    char out[256];
    int32_t len = 0;
    auto put = [&](const char *p, int32_t k) {
        if (len + k > 256) return false;
        std::memcpy(out + len, p, static_cast<size_t>(k));
        len += k;
        return true;
    };
    vstring plain;
    if (part[G]) {
        if (!decoded_part(&part[G]->attrval, &plain)) return -1;
        // A one-letter given name would be read back as an initial unless mode bit 0 is set.
        if (plain.length < 2 && !(mode & 1)) return -1;
        // A dot inside the given name would end it early when it is read back.
        if (std::memchr(plain.body, '.', static_cast<size_t>(plain.length))) return -1;
        if (!put(plain.body, plain.length) || !put(".", 1)) return -1;
    }
    if (part[I]) {
        // decoded_part is not used here because it refuses an empty value; empty initials are
        // allowed and add nothing.
        if (!x400_is_printablestring(&part[I]->attrval) ||
            !x400_printablestring_to_ascii(&plain, &part[I]->attrval))
            return -1;
        // With bit 0 set, the reader takes a one-letter first element as given name, so initials
        // alone would come back as G.
        if ((mode & 1) && !part[G]) return -1;
        for (int32_t i = 0; i < plain.length; ++i) {
            const unsigned char c = static_cast<unsigned char>(plain.body[i]);
            if (!is_letter(c) && !((mode & 2) && c >= '0' && c <= '9')) return -1;
            // Each initial becomes an element of its own: "JQ" is written as "J.Q.".
            if (!put(plain.body + i, 1) || !put(".", 1)) return -1;
        }
    }
    if (!part[S] || !decoded_part(&part[S]->attrval, &plain)) return -1;
    // A dotted surname needs a given name or initial in front, or its first element would be read
    // as one. The first dot must also have at least two bytes before it: "de.Smith" gives at = 3
    // and passes, "x.Smith" gives 2 and is refused, since x would be read as an initial.
    const void *dot = std::memchr(plain.body, '.', static_cast<size_t>(plain.length - 1));
    if (dot) {
        const int32_t at = static_cast<int32_t>(static_cast<const char *>(dot) - plain.body) + 1;
        if (at < 3 || (!part[G] && !part[I])) return -1;
    }
    if (!put(plain.body, plain.length)) return -1;

    // The outputs are first touched here, behind the last return of -1.
    orve::cs_set(pn, out, len);
    ffns->length = 0;
    tns->length = 0;
    // FFN and TN are handed out as stored, still with their PrintableString escapes, unlike the
    // parts in pn.
    if (part[FFN]) copyvstring(ffns, &part[FFN]->attrval);
    if (part[TN]) copyvstring(tns, &part[TN]->attrval);
    // Other attributes take precedence: the result stays 0 even when FFN or TN was copied.
    if (result == 1 && (part[FFN] || part[TN])) result = 2;
    return result;
}

void x400_dd_rfc822_encode(ORattrvalue *avpl, int32_t key_dd) {
    for (ORattrvalue *n = avpl; n; n = n->link) {
        bool cont = false;
        // Continuations, C0 included, are passed over; the first node with the base name decides,
        // and later ones are not looked at even when it is short enough.
        if (dd_piece(n, key_dd, &cont) != 1 || cont) continue;
        const int32_t len = orve::cs_len(&n->attrval);
        if (len <= X400_DD_PIECE) return;
        ORattrvalue *rest = orve::x400_new_node(n->precedence);
        rest->keycode = n->keycode;
        orve::cs_set(&rest->attrnam, n->attrnam.body, orve::cs_len(&n->attrnam));
        orve::cs_append(&rest->attrnam, "C1", 2);
        // A value of 200 bytes leaves 128 in the node and puts 72 in the new one. The name ending
        // "C1" makes it piece 2 for the decoder.
        orve::cs_set(&rest->attrval, n->attrval.body + X400_DD_PIECE, len - X400_DD_PIECE);
        n->attrval.length = X400_DD_PIECE;
        // The new node goes directly behind the one it continues and is owned by the list from
        // here on.
        rest->link = n->link;
        n->link = rest;
        return;
    }
}

// Collects the pieces by number, so continuations may stand in any order in the list. The first
// matching node, whichever piece it is, stays in its place and receives the joined value.
void x400_dd_rfc822_decode(AVPL *avpl, int32_t key_dd) {
    vstring pieces[4];
    for (vstring &p : pieces) p.length = 0;
    ORattrvalue *keeper = nullptr;
    bool keeper_cont = false;
    for (ORattrvalue **at = avpl; *at;) {
        ORattrvalue *n = *at;
        bool cont = false;
        const int32_t piece = dd_piece(n, key_dd, &cont);
        // C4 to C9 have numbers above 4 and stay in the list as ordinary attributes, as does
        // everything unrelated.
        if (piece < 1 || piece > 4) {
            at = &n->link;
            continue;
        }
        // Pieces with the same number, such as the base name and C0, are joined in list order.
        catvstring(&pieces[piece - 1], &n->attrval);
        if (keeper == nullptr) {
            keeper = n;
            keeper_cont = cont;
            at = &n->link;
        } else {
            *at = n->link;
            // The node has been unlinked by now; at stays where it is, because it already refers
            // to the following node.
            x400_dispose_avpl_cache(&n);
        }
    }
    if (keeper == nullptr) return;
    // The keeper's own text was copied into pieces during the walk, so clearing it loses nothing.
    keeper->attrval.length = 0;
    for (const vstring &p : pieces) catvstring(&keeper->attrval, &p);
    // Takes the "C" and digit off the name, so a kept continuation becomes the base attribute:
    // "RFC822C1" turns into "RFC822".
    if (keeper_cont) keeper->attrnam.length -= 2;
}
