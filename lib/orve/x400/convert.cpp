/* convert.cpp - the address conversions over the rule interpreters: x400_822_to_avpl and its
 * list and single-address forms (RFC 822 to X.400), and x400_avpl_to_822 (X.400 to RFC 822).
 *
 * RFC 822 to X.400: the initial rule $I, then every source-route domain and the final domain,
 * each from its most specific lookup to the $H fallback; then the local part's percent or bang
 * route (converted as a nested address, at most X400_ROUTE_DEPTH_MAX deep), the $M rule and the
 * interpretations (O/R text, personal name, own rule) with the $U fallback; $D or $E and $P
 * as last chances. Default pairs fill only ranks that the result lacks.
 *
 * X.400 to RFC 822: patterns from the whole list down to the first attribute with its value
 * wildcarded, run until every attribute is consumed; then the remaining attributes as O/R text
 * ($O) or as a personal name ($F, $T, $N), and with backward the whole list ($D); the builder's
 * slots make the address. A list over X400_MAX_AVPL_NODES is refused (the search would be
 * quadratic in lookups), and a search is cut off after X400_PATTERN_MAX lookups, so a rule
 * that keeps re-inserting attributes cannot loop for ever.
 */
#include "x400/convert.h"

#include <cstring>
#include <set>
#include <vector>

#include "core/vstring.h"
#include "os/osmsg.h"
#include "syntax/address.h"
#include "syntax/encoded_words.h"
#include "x400/ortext.h"
#include "x400/rules_internal.h"

using namespace orve::x400rules;

namespace {

// Pattern lookups one conversion may make.
constexpr int32_t X400_PATTERN_MAX = 65536;

vstring vsof(std::string_view s) {
    vstring v;
    set(&v, s);
    return v;
}

std::string domain_text(const ap_domain *d) {
    std::string out;
    for (; d; d = d->next) {
        if (!out.empty()) out += '.';
        out += seg(d->elem);
    }
    return out;
}

bool step(x400_822_state *st, std::string_view host, std::string_view domain,
          std::string_view literal, vstring *mbox, wildactions w) {
    const vstring h = vsof(host), d = vsof(domain), l = vsof(literal);
    return rewrite_domain(&h, &d, &l, mbox, w, st);
}

// The lookups of one domain, most specific first.
bool convert_domain(x400_822_state *st, const std::string &dom, vstring *mbox) {
    if (!dom.empty() && dom.front() == '[') {
        if (step(st, "", dom, "", mbox, nowild)) return true;
        const std::string inner =
            dom.substr(1, dom.size() >= 2 && dom.back() == ']' ? dom.size() - 2 : dom.size() - 1);
        size_t end = inner.size();
        for (;;) {
            const size_t dot = end == 0 ? std::string::npos : inner.rfind('.', end - 1);
            const size_t keep = dot == std::string::npos ? 0 : dot + 1;
            if (step(st, "", "[" + inner.substr(0, keep) + "]", inner.substr(keep), mbox, nowild))
                return true;
            if (dot == std::string::npos) break;
            end = dot;
        }
        return step(st, dom, "$H", "", mbox, hostwild);
    }
    std::vector<size_t> dots;
    for (size_t i = 0; i < dom.size(); ++i)
        if (dom[i] == '.') dots.push_back(i);
    const std::string first = dom.substr(0, dots.empty() ? dom.size() : dots[0]);
    if (step(st, first, dom, "", mbox, nowild)) return true;
    for (size_t i = 0; i < dots.size(); ++i)
        if (step(st, dom.substr(0, dots[i]), dom.substr(dots[i]), "", mbox, hostwilddomain))
            return true;
    return step(st, dom, "$H", "", mbox, hostwild);
}

struct carried {
    vstring tag;
    x400_mailboxparse mp[2];
    x400_mailboxinterpret mi[3];
    int32_t quoteaddition, precedence, stem, psencode, pn_mode;
    x400_misc_flags flags;
    bool nodup, rhs_order, defaults;
};

carried save(const x400_822_state *st) {
    carried c;
    c.tag = st->tag;
    c.mp[0] = st->mailboxparse[0];
    c.mp[1] = st->mailboxparse[1];
    for (int i = 0; i < 3; ++i) c.mi[i] = st->mailboxinterpret[i];
    c.quoteaddition = st->quoteaddition;
    c.precedence = st->precedence;
    c.stem = st->activeunknown_stem;
    c.psencode = st->psencode;
    c.pn_mode = st->pn_mode;
    c.flags = st->flags ? *st->flags : 0;
    c.nodup = st->nodup;
    c.rhs_order = st->rhs_order;
    c.defaults = st->defaults;
    return c;
}

void restore(x400_822_state *st, const carried &c) {
    st->tag = c.tag;
    st->mailboxparse[0] = c.mp[0];
    st->mailboxparse[1] = c.mp[1];
    for (int i = 0; i < 3; ++i) st->mailboxinterpret[i] = c.mi[i];
    st->quoteaddition = c.quoteaddition;
    st->precedence = c.precedence;
    st->activeunknown_stem = c.stem;
    st->psencode = c.psencode;
    st->pn_mode = c.pn_mode;
    if (st->flags) *st->flags = c.flags;
    st->nodup = c.nodup;
    st->rhs_order = c.rhs_order;
    st->defaults = c.defaults;
}

ap_address_list *parse_text(const std::string &text) {
    bigvstring b;
    set(&b, text);
    ap_address_list *l = ap_parse(&b, nullptr);
    if (!l) {
        set(&b, "<" + text + ">");
        l = ap_parse(&b, nullptr);
    }
    return l;
}

bool convert_mailbox(ap_mailbox *m, x400_822_state *st, bool top, int32_t depth,
                     std::string *local_out);

// A route found in the local part, converted as an address of its own.
bool nested(x400_822_state *st, const std::string &text, int32_t depth, std::string *local) {
    ap_address_list *l = parse_text(text);
    ap_mailbox *m = ap_addr_list_ref_to_mbox_first(l);
    const carried before = save(st);
    bool ok = false;
    if (m) ok = convert_mailbox(m, st, false, depth + 1, local);
    if (!ok) restore(st, before);
    ap_dispose_address_list(l);
    return ok;
}

bool local_routes(x400_822_state *st, std::string *local, int32_t depth) {
    if (depth >= X400_ROUTE_DEPTH_MAX) return false;
    const std::string &lp = *local;
    for (int k = 0; k < 2; ++k) {
        const x400_mailboxparse how = st->mailboxparse[k];
        if (how == mp_none) continue;
        const char sep = how == mp_percent ? '%' : '!';
        size_t at = std::string::npos;
        for (size_t i = 1; i + 1 < lp.size(); ++i) {
            if (lp[i] != sep || lp[i - 1] == sep || lp[i + 1] == sep) continue;
            at = i;
            if (how == mp_bang) break;
        }
        if (at == std::string::npos) continue;
        std::string text;
        if (how == mp_percent) {
            vstring left = vsof(lp.substr(0, at)), q;
            ap_make_quotedstring(&q, &left, AP_QUOTE_DOT_ATOM);
            text = str(&q) + "@" + lp.substr(at + 1);
        } else {
            text = lp.substr(at + 1) + "@" + lp.substr(0, at);
        }
        if (st->debug)
            trace("Attempting %s route with \"%s\"\n", how == mp_percent ? "percent" : "UUCP",
                  text.c_str());
        std::string inner;
        if (nested(st, text, depth, &inner)) {
            *local = inner;
            return true;
        }
        return false;
    }
    return false;
}

bool local_stage(x400_822_state *st, std::string local) {
    if (st->debug)
        trace("Host and domain part converted; local part \"%s\" remains\n", local.c_str());
    vstring mbox = vsof(local);
    step(st, "$M", "$M", "", &mbox, nowild);
    local = str(&mbox);
    if (st->restricted_encoding) {
        vstring src = vsof(local), dst;
        dst.length = 0;
        ap_restricted_decode(&dst, &src);
        local = str(&dst);
    }
    mbox = vsof(local);
    for (int i = 0; i < 3; ++i) {
        switch (st->mailboxinterpret[i]) {
        case mi_avpl:
            if (x400_mbx_to_avpl(local, st->avpl, st->rhs_order, st->precedence, st->psencode))
                return true;
            break;
        case mi_pn:
            if (x400_pn_decode(&mbox, st->avpl, st->precedence, 0, 0, 0, 0, st->pn_mode))
                return true;
            break;
        case mi_database:
            if (step(st, "", local, "", &mbox, nowild)) return true;
            break;
        case mi_none: break;
        }
    }
    return step(st, local, "$U", "", &mbox, hostwild);
}

// The mailbox with its route, local part and domain; empty for none.
std::string address_text(const ap_mailbox *m) {
    if (!m) return {};
    vstring a;
    ap_mailbox_ref_to_vstring(&a, m, false,
                              ap_part(ap_route_part) | ap_part(ap_local_part) |
                                  ap_part(ap_domain_part));
    return str(&a);
}

bool convert_mailbox(ap_mailbox *m, x400_822_state *st, bool top, int32_t depth,
                     std::string *local_out) {
    std::string local;
    ap_addr_spec *spec = nullptr;
    ap_route_list **routes = nullptr;
    if (m) {
        if (m->kind == ap_full_kind) {
            const std::string name = seg(m->u.name);
            if (!name.empty()) {
                const vstring n = vsof(name);
                st->personal_name.length = 0;
                he_decode_vstring(&n, &st->personal_name, st->header_charset7,
                                  st->header_charset8);
            }
            if (m->u.fulladdr) {
                spec = m->u.fulladdr->addr;
                routes = &m->u.fulladdr->routes;
            }
        } else {
            spec = m->u.addr;
        }
        if (spec) {
            vstring lv;
            ap_quoting_type q = quotes_removed;
            ap_make_mailbox(&lv, &q, ap_entire_local, spec->local);
            local = str(&lv);
        }
    }
    // The fallbacks see the address as it was given; it is rendered only when they run,
    // unless converting its route would change it first.
    std::string adrtext;
    const bool have_adrtext = top && routes && *routes;
    if (have_adrtext) adrtext = address_text(m);
    vstring mbox = vsof(local);
    if (top) step(st, "$I", "$I", "", &mbox, nowild);
    bool domains = spec != nullptr;
    while (domains && routes && *routes) {
        if (!convert_domain(st, domain_text((*routes)->elem), &mbox)) {
            domains = false;
            break;
        }
        ap_route_list *r = *routes;
        *routes = r->next;
        r->next = nullptr;
        ap_dispose_route_list(r);
    }
    if (domains) domains = convert_domain(st, domain_text(spec->dmn), &mbox);
    local = str(&mbox);
    if (domains) local_routes(st, &local, depth);
    if (!top) {
        if (local_out) *local_out = local;
        return domains;
    }
    bool ok = domains && local_stage(st, local);
    if (!ok) {
        if (!have_adrtext) adrtext = address_text(m);
        vstring mb = vsof(local);
        ok = step(st, adrtext, adrtext.empty() ? "$E" : "$D", "", &mb, nowild) ||
             step(st, adrtext, "$P", "", &mb, nowild);
    }
    if (!ok) return false;
    x400_avpl_key_decode(*st->avpl, st->keyfirst, st->keylast, st->keytable,
                         st->activeunknown_stem);
    x400_sort_avpl(*st->avpl, st->nodup);
    if (st->debug) {
        trace("Final AVPL for this pass:\n");
        x400_dump_avpl(os_output_file(), *st->avpl, st->keyfirst, st->keylast, st->keytable);
    }
    return true;
}

void merge_defaults(x400_822_state *st) {
    if (!st->default_avpl) return;
    x400_avpl_key_decode(st->default_avpl, st->keyfirst, st->keylast, st->keytable,
                         st->activeunknown_stem);
    int32_t count = 0;
    ORattrvalue **tail = orve::x400_tail(st->avpl, &count);
    ORattrvalue *const old_end = *tail; // nil: the pairs before the merge end here
    ORattrvalue *old_first = *st->avpl;
    bool moved = false;
    AVPL keep = nullptr;
    ORattrvalue **keep_tail = &keep;
    for (ORattrvalue *d = st->default_avpl; d;) {
        ORattrvalue *next = d->link;
        d->link = nullptr;
        bool taken = false;
        for (ORattrvalue *a = old_first; a != old_end; a = a->link)
            if (x400_rank(a, d, false) == 0) {
                taken = true;
                break;
            }
        if (taken || count >= X400_MAX_AVPL_NODES) {
            *keep_tail = d;
            keep_tail = &d->link;
        } else {
            *tail = d;
            tail = &d->link;
            ++count;
            moved = true;
        }
        d = next;
    }
    st->default_avpl = keep;
    if (moved) x400_sort_avpl(*st->avpl, true);
}

} // namespace

bool x400_822_to_avpl(ap_mailbox **addr, const vstring *comment, AVPL *avpl,
                      x400_misc_flags *flags, int32_t keyfirst, int32_t keylast,
                      const ORkeyname *keytable, int32_t unknown_stem,
                      int32_t conversion_database, bool envelope, bool backward, bool debug,
                      bool restricted_encoding, bool rhs_order, const vstring *header_charset7,
                      const vstring *header_charset8,
                      x400_mapping_routine x400_find_and_apply_mapping) {
    if (debug) {
        trace("x400_822_to_avpl called.\n");
        if (*avpl) {
            trace("Initial AVPL:\n");
            x400_dump_avpl(os_output_file(), *avpl, keyfirst, keylast, keytable);
        }
    }
    x400_822_state st{};
    st.comment = comment;
    st.avpl = avpl;
    st.flags = flags;
    st.keytable = keytable;
    st.keyfirst = keyfirst;
    st.keylast = keylast;
    st.unknown_stem = unknown_stem;
    st.conversion_database = conversion_database;
    st.envelope = envelope;
    st.backward = backward;
    st.debug = debug;
    st.restricted_encoding = restricted_encoding;
    st.rhs_order = rhs_order;
    st.header_charset7 = header_charset7;
    st.header_charset8 = header_charset8;
    st.x400_find_and_apply_mapping = x400_find_and_apply_mapping;
    st.nodup = true;
    st.mailboxparse[0] = mp_percent;
    st.mailboxparse[1] = mp_bang;
    st.mailboxinterpret[0] = mi_avpl;
    st.mailboxinterpret[1] = mi_pn;
    st.mailboxinterpret[2] = mi_none;
    ORattrvalue *last = nullptr;
    for (ORattrvalue *n = *avpl; n; n = n->link) last = n;
    st.listp = last;
    const bool ok = convert_mailbox(addr ? *addr : nullptr, &st, true, 0, nullptr);
    if (ok) merge_defaults(&st);
    x400_disp_avpl(&st.default_avpl);
    if (debug) trace("x400_822_to_avpl finished.\n");
    return ok;
}

namespace {

struct conversion_args {
    int32_t keyfirst, keylast;
    const ORkeyname *keytable;
    int32_t unknown_stem, conversion_database;
    bool envelope, backward, debug, restricted_encoding, rhs_order;
    const vstring *cs7, *cs8;
    x400_mapping_routine mapping;

    bool convert(ap_mailbox **m, const vstring *comment, AVPL *l, x400_misc_flags *f) const {
        return x400_822_to_avpl(m, comment, l, f, keyfirst, keylast, keytable, unknown_stem,
                                conversion_database, envelope, backward, debug,
                                restricted_encoding, rhs_order, cs7, cs8, mapping);
    }
};

// The comment of a parsed address, decoded from RFC 2047 (empty when there is none).
vstring decoded_comment(const ap_address *a, const conversion_args &c) {
    vstring out;
    out.length = 0;
    const std::string cm = seg(a->comment);
    if (!cm.empty()) {
        const vstring in = vsof(cm);
        he_decode_vstring(&in, &out, c.cs7, c.cs8);
    }
    return out;
}

} // namespace

void x400_mailbox_action(const bigvstring *addressf, const bigvstringl *addressl,
                         const vstring *localhost, x400_misc_flags initialflags, void *xcontext1,
                         x400_mailbox_action_routine action, int32_t *successes,
                         int32_t *failures, int32_t keyfirst, int32_t keylast,
                         const ORkeyname *keytable, int32_t unknown_stem,
                         int32_t conversion_database, bool envelope, bool backward, bool debug,
                         bool restricted_encoding, bool rhs_order, const vstring *header_charset7,
                         const vstring *header_charset8,
                         x400_mapping_routine x400_find_and_apply_mapping) {
    const conversion_args c{keyfirst,       keylast,   keytable, unknown_stem,
                            conversion_database, envelope, backward, debug,
                            restricted_encoding, rhs_order, header_charset7, header_charset8,
                            x400_find_and_apply_mapping};
    ap_address_list *list = ap_fixup_parse(addressf, addressl, 0, localhost, localhost, ap_null_fixup);
    if (!list) {
        *successes = *failures = -1;
        return;
    }
    *successes = *failures = 0;
    bool stop = false;
    auto one = [&](ap_mailbox *m, const vstring *comment) {
        AVPL l = nullptr;
        x400_misc_flags f = initialflags;
        vstring text;
        ap_mailbox_ref_to_vstring(&text, m, false,
                                  ap_part(ap_route_part) | ap_part(ap_local_part) |
                                      ap_part(ap_domain_part));
        if (!c.convert(&m, comment, &l, &f)) {
            ++*failures;
            x400_disp_avpl(&l);
            return;
        }
        const int r = action(xcontext1, &l, &f, &text, comment);
        x400_disp_avpl(&l);
        if (r < 0) {
            *successes = -1;
            *failures = r;
            stop = true;
        } else if (r > 0) {
            ++*successes;
        } else {
            ++*failures;
        }
    };
    for (ap_address_list *e = list; e && !stop; e = e->next) {
        ap_address *a = e->elem;
        if (!a) continue;
        if (a->kind == ap_group_kind) {
            for (ap_mailbox_list *ml = a->u.grp ? a->u.grp->list : nullptr; ml && !stop;
                 ml = ml->next)
                one(ml->mbox, nullptr);
        } else {
            const vstring cm = decoded_comment(a, c);
            one(a->u.mbx, cm.length > 0 ? &cm : nullptr);
        }
    }
    ap_dispose_address_list(list);
}

x400_parse_result x400_parse_822_address(const vstring *adr, const vstring *localhost, AVPL *avpl,
                                         x400_misc_flags *flags, int32_t keyfirst,
                                         int32_t keylast, const ORkeyname *keytable,
                                         int32_t unknown_stem, int32_t conversion_database,
                                         bool envelope, bool backward, bool debug,
                                         bool restricted_encoding, bool rhs_order,
                                         const vstring *header_charset7,
                                         const vstring *header_charset8,
                                         x400_mapping_routine x400_find_and_apply_mapping) {
    const conversion_args c{keyfirst,       keylast,   keytable, unknown_stem,
                            conversion_database, envelope, backward, debug,
                            restricted_encoding, rhs_order, header_charset7, header_charset8,
                            x400_find_and_apply_mapping};
    bigvstring text;
    set(&text, str(adr));
    ap_address_list *list = ap_fixup_parse(&text, nullptr, 0, localhost, localhost, ap_null_fixup);
    if (list && !list->next && list->elem && list->elem->kind == ap_mailbox_kind) {
        const vstring cm = decoded_comment(list->elem, c);
        ap_mailbox *m = list->elem->u.mbx;
        const bool ok = c.convert(&m, cm.length > 0 ? &cm : nullptr, avpl, flags);
        ap_dispose_address_list(list);
        return ok ? x400_no_error : x400_complete_failure;
    }
    // Not a single mailbox: only the rules for a missing address can apply.
    ap_dispose_address_list(list);
    if (!c.convert(nullptr, nullptr, avpl, flags)) return x400_complete_failure;
    return adr->length <= 0 ? x400_blank_address : x400_syntax_error;
}

// ---------------------------------------------------------------------------------------------
// X.400 to RFC 822

namespace {

std::string quote_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '/' || c == '=' || c == '$') out += '$';
        out += c;
    }
    return out;
}

std::string or_text(const ORattrvalue *l, bool rhs_order) {
    bigvstring b;
    b.length = 0;
    if (!x400_avpl_to_mbx(l, &b, rhs_order, false, 0, 0, nullptr)) return {};
    return str(&b);
}

struct search {
    x400_from_state *st = nullptr;
    ORattrvalue *begin = nullptr, *term = nullptr, *wild = nullptr, *dwld = nullptr;
    int32_t dpos = -1;
    std::set<const ORattrvalue *> named;
    AVPL replacement = nullptr;
    int32_t lookups = 0;

    ~search() { x400_disp_avpl(&replacement); }

    static int32_t last_dot_before(const ORattrvalue *a, int32_t limit) {
        for (int32_t i = limit - 1; i >= 0; --i)
            if (a->attrnam.body[i] == '.') return i;
        return -1;
    }

    // Builds the next pattern; moves term, wild and the name wildcarding on for the one after.
    std::string pattern() {
        std::string p, dots;
        bool valuewild = false, namewild = false;
        int32_t elements = -1;
        ORattrvalue *candidate = nullptr;
        for (ORattrvalue *a = begin; a != wild && a; a = a->link) {
            p += '/';
            const std::string_view name(a->attrnam.body, static_cast<size_t>(a->attrnam.length));
            bool in_element = false;
            for (size_t i = 0; i < name.size(); ++i) {
                const char c = name[i];
                if (a == dwld && c == '.' && static_cast<int32_t>(i) >= dpos) namewild = true;
                if (namewild && c == '.') {
                    p += ".*";
                    in_element = elements < 9;
                    if (in_element) {
                        ++elements;
                        st->dotindices[elements] = static_cast<int32_t>(dots.size());
                        st->dotlengths[elements] = 0;
                    }
                    continue;
                }
                if (namewild && in_element) {
                    dots += c;
                    ++st->dotlengths[elements];
                    continue;
                }
                if (c == '/' || c == '=' || c == '$') p += '$';
                p += c;
            }
            if (a == term) valuewild = true;
            if (valuewild) {
                if (a == dwld) {
                    dpos = last_dot_before(a, dpos);
                    if (dpos < 0) dwld = nullptr;
                } else if (name.find('.') != std::string_view::npos && !named.count(a)) {
                    candidate = a;
                }
            }
            p += '=';
            p += valuewild ? std::string("*") : quote_value(std::string_view(
                                                    a->attrval.body,
                                                    static_cast<size_t>(a->attrval.length)));
            if (a->link == wild) {
                if (!a->link) p += '/';
                if (!dwld && candidate) {
                    dwld = candidate;
                    named.insert(candidate);
                    dpos = last_dot_before(candidate, candidate->attrnam.length);
                } else if (term == wild) {
                    term = a;
                    wild = nullptr;
                } else {
                    wild = term;
                }
                break;
            }
        }
        st->dotelements = elements;
        set(&st->dotstring, dots);
        return p;
    }

    // False when the search had to be cut off.
    bool run() {
        while (begin != wild) {
            if (++lookups > X400_PATTERN_MAX) return false;
            ORattrvalue *const stop = wild;
            const std::string p = pattern();
            st->avplbegin = begin;
            const vstring pv = vsof(p), empty = vsof("");
            if (p.size() > static_cast<size_t>(X400_TEXT_MAX) || !rewrite_avpl(&pv, &empty, st))
                continue;
            ORattrvalue *rest = stop;
            for (x400_address_slot &slot : st->addressstuff) {
                if (slot.part != reavpl || slot.content.length <= 0) continue;
                AVPL fresh = nullptr;
                if (x400_mbx_to_avpl(&slot.content, &fresh, false, 0, X400_PS_NONE)) {
                    x400_cat_avpl(&fresh, rest);
                    x400_disp_avpl(&replacement);
                    replacement = fresh;
                    rest = fresh;
                }
                slot.content.length = 0;
            }
            if (x400_avpl_length(rest, X400_MAX_AVPL_NODES) > X400_MAX_AVPL_NODES) return false;
            if (st->nodup && rest) x400_sort_avpl(rest, true);
            begin = rest;
            term = wild = dwld = nullptr;
            dpos = -1;
            named.clear();
        }
        return true;
    }
};

void compress_into(std::string &s) {
    s = compress(s);
}

std::string quoted(std::string_view s, int32_t typ) {
    const vstring in = vsof(s);
    vstring out;
    ap_make_quotedstring(&out, &in, typ);
    return str(&out);
}

void assemble(x400_from_state *st, bool restricted, vstring *adr_out, vstring *org_out) {
    std::string org, name, adr, local, host, comment;
    bool brackets = false;
    auto each = [&](addressparts p, auto f) {
        for (const x400_address_slot &s : st->addressstuff)
            if (s.part == p) f(str(&s.content));
    };
    auto join = [](std::string &into, const std::string &t) {
        if (t.empty()) return;
        if (!into.empty()) into += ' ';
        into += t;
    };
    each(organizationname, [&](const std::string &t) { join(org, t); });
    each(fullname, [&](const std::string &t) { join(name, t); });
    each(wholething, [&](const std::string &t) { adr += t; });
    compress_into(adr);
    if (!adr.empty()) {
        if (adr.front() == '@') brackets = true;
    } else {
        each(sourceroute_, [&](const std::string &t) {
            if (!adr.empty()) adr += ',';
            adr += '@' + t;
        });
        if (!adr.empty()) {
            adr += ':';
            brackets = true;
        }
        each(bangroute, [&](const std::string &t) { local += t + '!'; });
        each(mailbox, [&](const std::string &t) { local += t; });
        each(percentroute, [&](const std::string &t) { local += '%' + t; });
        if (restricted) {
            const vstring in = vsof(local);
            vstring out;
            out.length = 0;
            ap_restricted_encode(&out, &in);
            adr += str(&out);
        } else if (!local.empty()) {
            adr += quoted(local, AP_QUOTE_LOCAL);
        }
        each(hostdomain, [&](const std::string &t) { host += t; });
        if (!host.empty()) adr += '@' + host;
        each(commentname, [&](const std::string &t) {
            std::string c;
            for (char ch : t)
                if (ch != '(' && ch != ')' && ch != '\\') c += ch;
            join(comment, c);
        });
    }
    compress_into(adr);
    set(org_out, org);
    if (adr.empty()) {
        adr_out->length = 0;
        return;
    }
    const bool has = adr.size() >= 2 && adr.front() == '<' && adr.back() == '>';
    if (st->envelope) {
        set(adr_out, has ? adr.substr(1, adr.size() - 2) : adr);
        return;
    }
    std::string out;
    name = compress(name);
    if (!name.empty()) {
        out = quoted(name, AP_QUOTE_PHRASE) + ' ';
        brackets = true;
    } else if (brackets) {
        out = quoted(adr, AP_QUOTE_PHRASE) + ' ';
    }
    if (brackets && !has) out += '<' + adr + '>';
    else if (!brackets && has) out += adr.substr(1, adr.size() - 2);
    else out += adr;
    if (!comment.empty() && out.size() + comment.size() + 3 < static_cast<size_t>(X400_TEXT_MAX))
        out += " (" + comment + ")";
    set(adr_out, out);
}

bool special(x400_from_state *st, const char *key, const std::string &mbox) {
    const vstring k = vsof(key), m = vsof(mbox);
    return rewrite_avpl(&k, &m, st);
}

} // namespace

bool x400_avpl_to_822(AVPL *avpl, vstring *adr, vstring *org, x400_misc_flags *flags,
                      int32_t keyfirst, int32_t keylast, const ORkeyname *keytable,
                      int32_t conversion_database, bool backward, bool debug,
                      bool restricted_encoding, bool envelope, bool rhs_order,
                      x400_mapping_routine x400_find_and_apply_mapping) {
    adr->length = 0;
    org->length = 0;
    if (x400_avpl_length(*avpl, X400_MAX_AVPL_NODES) > X400_MAX_AVPL_NODES) return false;
    x400_from_state st{};
    st.flags = flags;
    st.conversion_database = conversion_database;
    st.backward = backward;
    st.debug = debug;
    st.envelope = envelope;
    st.rhs_order = rhs_order;
    st.x400_find_and_apply_mapping = x400_find_and_apply_mapping;
    st.nodup = true;
    st.dotelements = -1;
    x400_avpl_key_encode(*avpl, keyfirst, keylast, keytable);
    bool done;
    if (!*avpl) {
        done = backward && special(&st, "$E", "");
    } else if (!x400_check_avpl_encode(*avpl)) {
        done = backward && special(&st, "$P", "");
    } else {
        special(&st, "$I", "");
        x400_sort_avpl(*avpl, true);
        search s;
        s.st = &st;
        s.begin = *avpl;
        if (!s.run()) return false;
        done = s.begin == nullptr;
        if (!done && debug)
            trace("Material remaining after rules: %s\n", or_text(s.begin, st.rhs_order).c_str());
        for (int i = 0; i < 2 && !done; ++i) {
            if (st.avplinterpret_[i] == ai_avpl) {
                if (debug) trace("Attempting to rewrite as attribute list.\n");
                done = special(&st, "$O", or_text(s.begin, st.rhs_order));
            } else if (st.avplinterpret_[i] == ai_pn) {
                if (debug) trace("Attempting to rewrite as personal name.\n");
                vstring pn, ffn, tn;
                pn.length = ffn.length = tn.length = 0;
                const int32_t r = x400_pn_encode(s.begin, &pn, &ffn, &tn, st.pn_mode);
                if (r == 1 || r == 2) {
                    bool ok = true;
                    if (ffn.length > 0) ok = special(&st, "$F", str(&ffn));
                    if (ok && tn.length > 0) ok = special(&st, "$T", str(&tn));
                    done = ok && special(&st, "$N", str(&pn));
                }
            }
        }
        if (!done && backward) {
            st.tag.length = 0;
            done = special(&st, "$D", or_text(*avpl, st.rhs_order));
        }
    }
    if (done) assemble(&st, restricted_encoding, adr, org);
    return done;
}
