/* msgid.cpp - message identifiers between RFC 822 and X.400 in the reversible text forms of
 * RFC 1327: the interpersonal-message identifier (an O/R name and a PrintableString, written
 * as <text*O/R@MHS> or the PrintableString decoded into a Message-ID), and the MTS identifier
 * (country, ADMD, PRMD and an IA5 local identifier of at most X400_IA5_ID_MAX characters,
 * written as <local@ADMD.C> or in the bracketed form [/P=../A=../C=../;local]).
 *
 * Identifiers that cannot be read are replaced by unique strings where the caller asks for
 * that (fake_it); the action of x400_msgid_822_to_p2 is called at most max_ids times.
 */
#include "x400/convert.h"

#include <cstring>

#include "core/lists.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/unique.h"
#include "syntax/address.h"
#include "x400/ortext.h"
#include "x400/rules_internal.h"
#include "x400/strings.h"

using namespace orve::x400rules;

namespace {

// Longest IA5 local identifier of an MTS identifier.
constexpr size_t X400_IA5_ID_MAX = 32;

// The message-identifier key table: one entry with a blank name, any string.
constexpr ORkeyname MSGID_KEYS[1] = {{1, {' '}, enc_as, 4}};

vstring vsof(std::string_view s) {
    vstring v;
    set(&v, s);
    return v;
}

// The string is emptied first because catuniquestring appends to what is already there.
std::string unique() {
    vstring u;
    u.length = 0;
    catuniquestring(&u);
    return str(&u);
}

std::string quoted_local(std::string_view s) {
    const vstring in = vsof(s);
    vstring out;
    ap_make_quotedstring(&out, &in, AP_QUOTE_LOCAL);
    return str(&out);
}

// Only the local part and the domain are requested, so a source route or a display phrase of the
// mailbox does not get into the identifier.
std::string local_and_domain(const ap_mailbox *m) {
    vstring v;
    ap_mailbox_ref_to_vstring(&v, m, false, ap_part(ap_local_part) | ap_part(ap_domain_part));
    return str(&v);
}

// A simple mailbox holds its address directly, any other kind holds it through fulladdr, which may
// be null. The result is null for a null mailbox or a missing address, and local_unquoted and
// domain_of then return an empty text.
const ap_addr_spec *spec_of(const ap_mailbox *m) {
    if (!m) return nullptr;
    if (m->kind == ap_simple_kind) return m->u.addr;
    return m->u.fulladdr ? m->u.fulladdr->addr : nullptr;
}

// The quotes must come off here because x400_msgid_822_to_p2 looks for the asterisk inside the
// local part and x400_msgid_822_to_mpduid stores the bare text as local identifier.
std::string local_unquoted(const ap_mailbox *m) {
    const ap_addr_spec *s = spec_of(m);
    if (!s) return {};
    vstring v;
    ap_quoting_type q = quotes_removed;
    ap_make_mailbox(&v, &q, ap_entire_local, s->local);
    return str(&v);
}

// Joins the domain elements with dots, so elements a, b and c give a.b.c. A mailbox without an
// address or without a domain gives an empty text.
std::string domain_of(const ap_mailbox *m) {
    const ap_addr_spec *s = spec_of(m);
    std::string out;
    for (const ap_domain *d = s ? s->dmn : nullptr; d; d = d->next) {
        if (!out.empty()) out += '.';
        out += seg(d->elem);
    }
    return out;
}

// PrintableString form of a text: 1 complete, 0 cut, -1 a byte of 128 or more.
int32_t printable(std::string_view s, vstring *out) {
    const vstring in = vsof(s);
    out->length = 0;
    return x400_ascii_to_printablestring(out, &in);
}

// Visits the mailboxes in list order and goes into groups, whose members are passed like top-level
// ones. A null list or null element is skipped, and a callback that returns false ends the whole
// walk.
template <class F> void each_mailbox(ap_address_list *l, F f) {
    for (; l; l = l->next) {
        ap_address *a = l->elem;
        if (!a) continue;
        if (a->kind == ap_mailbox_kind) {
            if (!f(a->u.mbx)) return;
        } else {
            for (ap_mailbox_list *ml = a->u.grp ? a->u.grp->list : nullptr; ml; ml = ml->next)
                if (!f(ml->mbox)) return;
        }
    }
}

// Removes parenthesised comments, which may nest, before the bracketed form is split at its
// semicolon. For example [/C=NO/(a(b));42] becomes [/C=NO/;42]. Parentheses inside a quoted string
// are kept, and a comment that is never closed swallows the rest of the text.
std::string strip_comments(std::string_view s) {
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A backslash pair is taken as one unit, so an escaped quote or parenthesis changes
        // neither the quote state nor the depth. Outside comments both characters are copied,
        // inside them both are dropped.
        if (c == '\\' && i + 1 < s.size()) {
            if (depth == 0) {
                out += c;
                out += s[i + 1];
            }
            ++i;
            continue;
        }
        // Quotes count only outside comments; a lone quote within a comment must not hide the
        // closing parenthesis.
        if (depth == 0 && c == '"') quoted = !quoted;
        if (!quoted && c == '(') {
            ++depth;
            continue;
        }
        if (!quoted && c == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth == 0) out += c;
    }
    return out;
}

ORattrvalue *new_value_node(int32_t keycode, std::string_view value) {
    ORattrvalue *n = orve::x400_new_node(0);
    n->keycode = keycode;
    set(&n->attrval, value);
    return n;
}

// Links n into the empty slot at the end of the list, and the list then owns it. Whatever n->link
// points to comes along, so a node taken from another list must be detached first.
void append(AVPL *l, ORattrvalue *n) {
    int32_t count = 0;
    *orve::x400_tail(l, &count) = n;
}

} // namespace

// Tries the forms in order of preference. Without an O/R name, a PrintableString that decodes to a
// parsable address gives that address in angle brackets. Otherwise fake_it 2 gives just the quoted
// text, and the remaining cases give the <"text*O/R"@MHS> form that x400_msgid_822_to_p2 takes
// apart again.
void x400_msgid_p2_to_822(AVPL *msgid_avpl, const vstring *msgid_ps, int32_t fake_it,
                          bool rhs_order, vstring *msgid_822) {
    msgid_822->length = 0;
    vstring decoded;
    decoded.length = 0;
    const bool decodes = x400_printablestring_to_ascii(&decoded, msgid_ps);
    // An O/R name has no place in a plain Message-ID, so this short form is used only when the
    // list is empty; otherwise the name would be lost.
    if (!*msgid_avpl && decodes) {
        bigvstring b;
        set(&b, "<" + str(&decoded) + ">");
        ap_address_list *l = ap_parse(&b, nullptr);
        const ap_mailbox *m = ap_addr_list_ref_to_mbox_ref(l);
        const std::string text = m ? local_and_domain(m) : std::string();
        ap_dispose_address_list(l);
        if (!text.empty()) {
            set(msgid_822, "<" + text + ">");
            return;
        }
    }
    // This form has neither angle brackets nor a domain, and an O/R name in the list is not
    // written. If decoding failed, the PrintableString is used as it came.
    if (fake_it == 2) {
        set(msgid_822, quoted_local(decodes ? str(&decoded) : str(msgid_ps)));
        return;
    }
    std::string text = str(msgid_ps);
    // Only fake_it 1 fills in an empty identifier; with other values the text before the asterisk
    // may stay empty.
    if (text.empty() && fake_it == 1) text = unique();
    // The caller's own list is reordered here, not a copy.
    x400_sort_avpl(*msgid_avpl, true);
    vstring orname;
    orname.length = 0;
    x400_avpl_to_mbx(*msgid_avpl, &orname, rhs_order, true, 1, 1, MSGID_KEYS);
    set(msgid_822, "<" + quoted_local(text + "*" + str(&orname)) + "@MHS>");
}

// Calls the action once for each mailbox that yields an identifier, up to max_ids calls. When
// nothing can be parsed, fake_it decides: 1 substitutes a unique identifier, 2 passes on the raw
// text with its quotes removed, and any other value leads to no call at all.
void x400_msgid_822_to_p2(const bigvstring *msgid_822_text, bigvstringl **msgid_822_over,
                          const vstring *msgid_gateway_domain, int32_t fake_it, int32_t max_ids,
                          bool rhs_order, void *acontext1, x400_msgid_action action) {
    ap_address_list *l =
        ap_fixup_parse(msgid_822_text, msgid_822_over ? *msgid_822_over : nullptr, 0,
                       msgid_gateway_domain, msgid_gateway_domain, ap_null_fixup);
    if (!l && fake_it == 1) {
        // The replacement stands for the entire input, so the caller's overflow list is disposed
        // of along with the unreadable text.
        if (msgid_822_over) dispose_bigvstringl_list(msgid_822_over);
        bigvstring b;
        set(&b, "<" + unique() + "@" + str(msgid_gateway_domain) + ">");
        l = ap_fixup_parse(&b, nullptr, 0, msgid_gateway_domain, msgid_gateway_domain,
                           ap_null_fixup);
    } else if (!l && fake_it == 2 && !(msgid_822_over && *msgid_822_over)) {
        const std::string in = str(msgid_822_text);
        std::string plain;
        bool quoted = false;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '"') {
                quoted = !quoted;
                continue;
            }
            // Within quotes a backslash is dropped and the character after it is taken literally,
            // so an escaped quote does not end the quoted part. Outside quotes a backslash is
            // kept.
            if (quoted && in[i] == '\\' && i + 1 < in.size()) ++i;
            plain += in[i];
        }
        vstring ps;
        // A byte of 128 or more makes the text unusable, and then the action is not called. A text
        // that was merely cut is still passed on.
        if (printable(plain, &ps) < 0) ps.length = 0;
        if (ps.length > 0 && max_ids > 0) {
            AVPL none = nullptr;
            action(acontext1, &none, &ps);
            x400_disp_avpl(&none);
        }
        return;
    }
    int32_t count = 0;
    // The callback always returns true, so mailboxes beyond max_ids are still converted and their
    // lists disposed of; only the action call is left out.
    each_mailbox(l, [&](ap_mailbox *m) {
        AVPL orname = nullptr;
        vstring ps;
        ps.length = 0;
        bool done = false;
        const std::string local = local_unquoted(m);
        const size_t star = local.find('*');
        vstring mhs = vsof("MHS"), dom = vsof(domain_of(m));
        if (star != std::string::npos && x400_streq(&dom, &mhs)) {
            if (printable(local.substr(0, star), &ps) >= 0 &&
                x400_mbx_to_avpl(local.substr(star + 1), &orname, rhs_order, 0, X400_PS_NONE)) {
                x400_sort_avpl(orname, true);
                done = true;
            } else {
                // A failed parse may have left some pairs in orname; they must go, since the
                // fallback below passes the identifier without an O/R name.
                x400_disp_avpl(&orname);
            }
        }
        if (!done) {
            // The attempt above may already have filled ps, so the fallback starts afresh. It
            // takes the whole local@domain text, or a unique string if that text has a byte of 128
            // or more.
            ps.length = 0;
            if (printable(local_and_domain(m), &ps) < 0) set(&ps, unique());
        }
        if (ps.length > 0 || orname) {
            if (count++ < max_ids) action(acontext1, &orname, &ps);
        }
        // Anything the action leaves in orname is disposed of here, so an action that wants to
        // keep pairs has to copy them or take them out of the list.
        x400_disp_avpl(&orname);
        return true;
    });
    ap_dispose_address_list(l);
}

void x400_msgid_mpduid_to_822(const ORattrvalue *msgid_avpl, const vstring *msgid_ia5,
                              const vstring *msgid_gateway_domain, bool p1_id,
                              bigvstring *msgid_822, int32_t c_item_code, int32_t admd_item_code,
                              int32_t prmd_item_code) {
    const ORattrvalue *c = nullptr, *admd = nullptr, *prmd = nullptr;
    for (const ORattrvalue *n = msgid_avpl; n; n = n->link) {
        // Codes are compared by their remainder modulo X400_KEY_UNIT, so a difference of whole
        // units between the node's code and the caller's code does not matter.
        const int32_t k = n->keycode % X400_KEY_UNIT;
        if (k == c_item_code % X400_KEY_UNIT) c = n;
        else if (k == admd_item_code % X400_KEY_UNIT) admd = n;
        else if (k == prmd_item_code % X400_KEY_UNIT) prmd = n;
    }
    const std::string ia5 = str(msgid_ia5);
    std::string out;
    if (!p1_id) {
        const std::string country = c ? compress(str(&c->attrval)) : std::string();
        std::string a = admd ? compress(str(&admd->attrval)) : std::string();
        if (a.empty()) a = str(msgid_gateway_domain);
        out = "<" + quoted_local(ia5.empty() ? unique() : ia5) + "@" + a;
        if (!country.empty()) out += "." + country;
        out += ">";
    } else {
        auto q = [](const ORattrvalue *n) {
            std::string o;
            for (char ch : str(&n->attrval)) {
                // The dollar sign escapes the characters that have a meaning in the attribute
                // list, itself included: A/B is written as A$/B.
                if (ch == '/' || ch == '=' || ch == '$') o += '$';
                o += ch;
            }
            return o;
        };
        if (!c && !admd && !prmd) {
            out = "[;" + ia5 + "]";
        } else {
            out = "[";
            if (prmd) out += "/P=" + q(prmd);
            if (admd) out += "/A=" + q(admd);
            if (c) out += "/C=" + q(c);
            // The slash closes the last attribute before the semicolon, as in [/P=X/A=Y/C=NO/;42].
            // The local identifier is written without escapes.
            out += "/;" + ia5 + "]";
        }
    }
    set(msgid_822, out);
}

// Appends country, ADMD and PRMD pairs to msgid_avpl and puts the local identifier in msgid_ia5.
// With p1_id the bracketed form is read; otherwise the text is parsed as an address, whose parts
// come from the conversion rules with do_1327 and straight from local part and domain without it.
void x400_msgid_822_to_mpduid(const bigvstring *msgid_822_text, bigvstringl **msgid_822_over,
                              bool p1_id, bool do_1327, bool rhs_order,
                              const vstring *msgid_gateway_domain, AVPL *msgid_avpl,
                              vstring *msgid_ia5, int32_t c_item_code, int32_t admd_item_code,
                              int32_t prmd_item_code, int32_t keyfirst, int32_t keylast,
                              const ORkeyname *keytable, int32_t unknown_stem,
                              int32_t conversion_database, bool debug,
                              x400_mapping_routine x400_find_and_apply_mapping) {
    if (debug) {
        trace("x400_msgid_822_to_mpduid called.\n");
        trace("  Initial ID:%.*s\n", static_cast<int>(msgid_822_text->length), msgid_822_text->body);
    }
    msgid_ia5->length = 0;
    std::string id;
    if (p1_id) {
        const std::string text = strip_comments(str(msgid_822_text));
        const size_t semi = text.find(';');
        const std::string first = compress(text.substr(0, semi));
        const std::string second =
            semi == std::string::npos ? std::string() : compress(text.substr(semi + 1));
        // Both brackets and the semicolon are required. If the form does not match or its
        // attributes cannot be parsed, id stays empty and so does msgid_ia5; no unique string is
        // put in its place.
        if (!first.empty() && first.front() == '[' && !second.empty() && second.back() == ']') {
            id = second.substr(0, second.size() - 1);
            int32_t existing = 0;
            // The end of the list is noted before parsing, because the new pairs are appended
            // there. The loop then starts at the first new node and leaves pairs the caller
            // already had untouched.
            ORattrvalue **tail = orve::x400_tail(msgid_avpl, &existing);
            if (x400_mbx_to_avpl(first.substr(1), msgid_avpl, rhs_order, 0, X400_PS_NONE)) {
                for (ORattrvalue *n = *tail; n; n = n->link) {
                    const std::string name(n->attrnam.body, static_cast<size_t>(n->attrnam.length));
                    vstring nv = vsof(name), cv = vsof("C"), av = vsof("ADMD"), a1 = vsof("A"),
                            pv = vsof("PRMD"), p1 = vsof("P");
                    int32_t code = -1;
                    if (x400_streq(&nv, &cv)) code = c_item_code;
                    else if (x400_streq(&nv, &av) || x400_streq(&nv, &a1)) code = admd_item_code;
                    else if (x400_streq(&nv, &pv) || x400_streq(&nv, &p1)) code = prmd_item_code;
                    if (code >= 0) {
                        // The pair was parsed by name; from here on the caller's key code
                        // identifies it, so the name is cleared. Names other than the listed ones
                        // keep their node unchanged.
                        n->keycode = code;
                        n->attrnam.length = 0;
                    }
                }
                if (id.empty()) id = unique();
            } else {
                id.clear();
            }
        }
    } else {
        const vstring *gw = msgid_gateway_domain;
        ap_address_list *l = ap_fixup_parse(msgid_822_text,
                                            msgid_822_over ? *msgid_822_over : nullptr, 0, gw, gw,
                                            ap_null_fixup);
        ap_mailbox *m = ap_addr_list_ref_to_mbox_first(l);
        if (do_1327) {
            AVPL scratch = nullptr;
            x400_misc_flags flags = 0;
            const vstring none = vsof("");
            // The conversion gets the address of this copy, so m itself cannot be altered by the
            // call and is still tested and read afterwards.
            ap_mailbox *mm = m;
            const bool ok = m && x400_822_to_avpl(&mm, nullptr, &scratch, &flags, keyfirst,
                                                  keylast, keytable, unknown_stem,
                                                  conversion_database, true, true, debug, false,
                                                  rhs_order, &none, &none,
                                                  x400_find_and_apply_mapping);
            bool have_c = false, have_admd = false;
            for (ORattrvalue *n = scratch; n;) {
                ORattrvalue *next = n->link;
                // The successor is saved and the node cut loose first. Otherwise append would
                // carry the rest of scratch into the result, and disposing of one node could take
                // the nodes behind it along.
                n->link = nullptr;
                const int32_t k = n->keycode % X400_KEY_UNIT;
                if (k == c_item_code % X400_KEY_UNIT || k == admd_item_code % X400_KEY_UNIT ||
                    k == prmd_item_code % X400_KEY_UNIT) {
                    have_c |= k == c_item_code % X400_KEY_UNIT;
                    have_admd |= k == admd_item_code % X400_KEY_UNIT;
                    append(msgid_avpl, n);
                } else {
                    x400_dispose_avpl_cache(&n);
                }
                n = next;
            }
            // Country and ADMD are always present in the result: what the rules did not supply is
            // added here with a default. A missing PRMD is not made up.
            if (!have_c) append(msgid_avpl, new_value_node(c_item_code, "US"));
            if (!have_admd) append(msgid_avpl, new_value_node(admd_item_code, " "));
            // The address text is used only if the rules converted the mailbox. Otherwise the
            // identifier is a unique string at the gateway domain, even though pairs may have been
            // taken over above.
            const std::string ld = ok && m ? local_and_domain(m) : std::string();
            id = ld.empty() ? "<" + unique() + "@" + str(gw) + ">" : "<" + ld + ">";
        } else {
            append(msgid_avpl, new_value_node(c_item_code, ""));
            // The pointer is kept after the append so that the value can be filled in below, with
            // the full domain of the address or, without a mailbox, the gateway domain. The
            // country stays empty in this form.
            ORattrvalue *admd = new_value_node(admd_item_code, "");
            append(msgid_avpl, admd);
            if (m) {
                id = local_unquoted(m);
                set(&admd->attrval, domain_of(m));
            } else {
                set(&admd->attrval, str(gw));
            }
            if (id.empty()) id = unique();
        }
        ap_dispose_address_list(l);
    }
    // The cut applies to every form. Angle brackets added with do_1327 count towards the 32
    // characters, so at most 30 are left for the address between them.
    if (id.size() > X400_IA5_ID_MAX) id.resize(X400_IA5_ID_MAX);
    set(msgid_ia5, id);
    if (debug) {
        trace("  AVPs produced:\n");
        x400_dump_avpl(os_output_file(), *msgid_avpl, keyfirst, keylast, keytable);
        trace("  IA5 string: %.*s\n", static_cast<int>(msgid_ia5->length), msgid_ia5->body);
    }
}
