/* driver.cpp - the address rewriting driver and the rewritten address text.
 *
 * mmc_address_to_tree parses with repair; mmc_tree_to_mailbox offers each hop of a mailbox
 * (source-route hops first, then the final domain) piece by piece to the rewrite rules: the
 * whole domain against "$*", then ever shorter suffixes (domain literals octet by octet),
 * then the host table, then the "." rule with the starred host. Rescans rebuild the hop from
 * the new host. Route-local channels drop their hop and unpick '@', '%' and '!' inside the
 * local part by a nested rewrite (reparse_mailbox). lookup_channel turns the channel system
 * into a channel and the two route results. The text of the rewritten address is assembled
 * last, in the form of the channel or the caller.
 *
 * Contract in driver.h. Frames of inner_tree_to_mailbox are heap records, so that nesting to
 * 101 levels stays within a small thread stack. Status: the reply of the context or of
 * the module (9, or 216 with the rule's error text).
 */
#include "rewrite/driver.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/master.h"
#include "core/kept_per_thread.h"
#include "core/vstring.h"
#include "os/eightbit.h"
#include "os/trace.h"
#include "rewrite/hostlookup.h"

namespace {

#define VS(s) static_cast<int>(orve::cs_len(s)), (s)->body

constexpr int32_t TEXT_MAX = 256;
constexpr int32_t HOST_REBUILD_MAX = 255;
constexpr int32_t ROUTE_LOCAL = 4;
constexpr int32_t EIGHTBIT_STAR = -42;
constexpr rp_replyval REPLY_OK = 9;

// Local-part separators by bit of bangoverpercent, from bit 0 up.
constexpr char SEPARATOR_BY_BIT[] = {'@', '%', '!', '%', '@'};

bool same_text(const vstring *a, const vstring *b) {
    const int32_t n = orve::cs_len(a);
    if (n != orve::cs_len(b)) return false;
    if (n == 0 || std::memcmp(a->body, b->body, static_cast<size_t>(n)) == 0) return true;
    for (int32_t i = 0; i < n; ++i)
        if (lower_case(static_cast<unsigned char>(a->body[i])) !=
            lower_case(static_cast<unsigned char>(b->body[i])))
            return false;
    return true;
}

// copyvstring of a text that is there, inline: the routing loop copies its host, route and
// channel texts several times an address, and the exported form is a call each time.
void copy_text(vstring *out, const vstring *in) {
    if (out != in) orve::cs_set(out, in->body, orve::cs_len(in));
}

void seg_to_vstring(vstring *out, const segstring &seg) {
    if (seg.link == nullptr || seg.length <= 0) {
        out->length = 0;
        return;
    }
    orve::cs_set(out, seg.link->val.body + seg.base, seg.length);
}

// The number of characters cat_seg appends of a segment to an empty enough text.
int32_t seg_length(const segstring &seg) { return seg.link != nullptr && seg.length > 0 ? seg.length : 0; }

// Appends the text of a segment (pool text, never `out`), cut at the capacity as a copy of it
// would be.
void cat_seg(vstring *out, const segstring &seg) {
    if (seg.link != nullptr && seg.length > 0)
        orve::cs_append_apart(out, seg.link->val.body + seg.base, seg.length);
}

void set_reply(mm_context *context, rp_replyval value, const vstring *text) {
    rp_bufstruct *r = context != nullptr ? &context->mm_local_reply : &mm_global_reply;
    r->rp_val = value;
    if (text != nullptr) copyvstring(&r->rp_line, text);
    else r->rp_line.length = 0;
    r->os_val1 = r->os_val2 = 0;
}

const vstring *local_official() {
    static vstring empty{};
    return mm_local_channel != nullptr ? &mm_local_channel->official_hostname : &empty;
}

// Working values of one inner_tree_to_mailbox call.
struct inner_locals {
    LOC_inner_tree_to_mailbox D;
    vstring dmnelem, dpart, litright, work, newaddr;
    std::string text; // the rewritten address as it is assembled
};

mm_channel *inner_tree_to_mailbox(ap_mailbox *addr, vstring *addresst, vstring *name,
                                  vstring *mbox, int32_t grey, int32_t restricted,
                                  LOC_mmc_tree_to_mailbox *LINK);

// Every mailbox routed takes one set of working values and one frame of mmc_tree_to_mailbox:
// each thread keeps the one of a finished call (with the room its texts have grown to) for the
// next. A nested call (a local part that holds an address) finds none kept and allocates its own.
using orve::kept_per_thread;

// A kept frame is put back as a new one is (scalars zero, texts empty) without clearing the
// bodies of its texts: every text is read up to its length only, and zero-filling the kept
// records took a good part of the cost of routing an address.
auto new_tree_locals() {
    return kept_per_thread<LOC_mmc_tree_to_mailbox>::take([](LOC_mmc_tree_to_mailbox &T) {
        T.context = nullptr;
        T.route1 = T.route2 = nullptr;
        T.mailbox_flags = nullptr;
        T.envelope = T.backward = false;
        T.result_type = mm_address_types{};
        T.reparse_mailbox_level = T.debug = 0;
        T.charset8.length = T.language.length = T.parse_tag.length = 0;
        T.host.length = T.error_message.length = 0;
        T.host_location = host_locations{};
        T.add_route = false;
        T.storage_list = nullptr;
    });
}

// Working values as a new call finds them: all texts empty, the frame's scalars zero.
auto new_inner_locals() {
    return kept_per_thread<inner_locals>::take([](inner_locals &L) {
        LOC_inner_tree_to_mailbox &D = L.D;
        D.LINK = nullptr;
        D.grey = D.restricted_encoding = D.mapping_index = 0;
        D.quoted_mbox = D.restrictflag = false;
        D.route.length = D.channel_system.length = D.tag.length = 0;
        D.ufilename.length = D.usymbol.length = 0;
        L.dmnelem.length = L.dpart.length = L.litright.length = L.work.length = L.newaddr.length = 0;
        L.text.clear();
    });
}

void quote_mbox(vstring *text, LOC_inner_tree_to_mailbox *D) {
    if (D->quoted_mbox) return;
    vstring out;
    if (D->restrictflag) ap_restricted_encode(&out, text);
    else ap_make_quotedstring(&out, text, AP_QUOTE_DOT_ATOM);
    copyvstring(text, &out);
    D->quoted_mbox = true;
}

// Rebuilds the domain chain of a hop from `host`, label by label as the host is scanned;
// returns the new litind.
int32_t rebuild_hop(ap_domain **head, const vstring *host, vstringl *pool) {
    const bool literal = host->length > 0 && host->body[0] == '[';
    int32_t n = orve::cs_len(host);
    ap_domain **link = head;
    auto store = [&](const char *p, int32_t len) {
        if (*link == nullptr) {
            ap_domain *d;
            ap_new_domain_cache(&d);
            d->next = nullptr;
            d->elem = segstring{nullptr, 0, 0};
            *link = d;
        }
        ap_domain *d = *link;
        orve::ap_pool_store(&d->elem, pool, p, len);
        d->domlit = literal ? 1 : 0;
        link = &d->next;
    };
    if (literal) {
        store(host->body, n);
    } else {
        if (n > HOST_REBUILD_MAX) n = HOST_REBUILD_MAX;
        int32_t b = 0;
        for (int32_t i = 0; i <= n; ++i)
            if (i == n || host->body[i] == '.') {
                store(host->body + b, i - b);
                b = i + 1;
            }
    }
    if (*link != nullptr) {
        ap_dispose_domain(*link);
        *link = nullptr;
    }
    return literal ? n - 1 : 0;
}

bool probe(inner_locals *L, const vstring *inputhost, const vstring *inputdomain,
           const vstring *literal, wildactions w, bool *rescan, bool *mbox_changed, vstring *mbox) {
    LOC_mmc_tree_to_mailbox *T = L->D.LINK;
    return rewrite_domain(mbox, &T->host, &L->D.route, &L->D.channel_system, &T->error_message,
                          inputhost, inputdomain, literal, rescan, mbox_changed, w, &L->D);
}

// The pattern of the rule offered every hop first, whole.
const vstring &whole_hop_pattern() {
    static const vstring pattern = [] {
        vstring v;
        initstrings(&v, "$*");
        return v;
    }();
    return pattern;
}

// The piece of a hop offered from `start` on into L->dpart (with the literal part of a
// domain literal into L->litright); true when it is a plain piece that nothing was cut from.
bool build_piece(inner_locals *L, const ap_domain *first, const ap_domain *start, int32_t litind) {
    L->dpart.length = 0;
    const ap_domain *rest = start;
    if (litind > 0) {
        vstring lit;
        seg_to_vstring(&lit, start->elem);
        if (start != first) orve::cs_catchar(&L->dpart, '.');
        orve::cs_catchar(&L->dpart, '[');
        if (litind > 1) catnchar(&L->dpart, lit.body + 1, litind - 1);
        orve::cs_catchar(&L->dpart, ']');
        if (lit.length - 1 > litind) initstring(&L->litright, lit.body + litind, lit.length - 1 - litind);
        rest = start->next;
    }
    int32_t want = 0; // the length of the piece uncut
    for (const ap_domain *e = rest; e != nullptr; e = e->next) {
        if (e != first) {
            orve::cs_catchar(&L->dpart, '.');
            ++want;
        }
        cat_seg(&L->dpart, e->elem);
        want += seg_length(e->elem);
    }
    return litind == 0 && want == L->dpart.length;
}

// One hop: the suffix loop with its rescans; returns the channel found (may be nil).
mm_channel *rewrite_hop(inner_locals *L, ap_domain **head, vstring *mbox, bool *mbox_changed) {
    LOC_mmc_tree_to_mailbox *T = L->D.LINK;
    ap_domain *first = *head;
    if (T->storage_list == nullptr) T->storage_list = first->elem.link;
    mm_channel *chan = nullptr;
    seg_to_vstring(&L->dmnelem, first->elem);
    int32_t litind = first->domlit ? L->dmnelem.length - 1 : 0;
    ap_domain *start = first;
    bool rescan = true;
    int32_t rescans = 0;
    bool first_probe = true;
    vstring empty;
    empty.length = 0;
    // The start whose piece L->dpart holds whole (nothing cut at the capacity), nil when none:
    // the piece of the start after it is that text without its first label and the dot before.
    const ap_domain *whole = nullptr;
    while (start != nullptr) {
        bool success = false;
        L->litright.length = 0;
        if (litind == 0 && whole != nullptr && whole->next == start) {
            const int32_t skip = (whole != first ? 1 : 0) + seg_length(whole->elem);
            L->dpart.length -= skip;
            std::memmove(L->dpart.body, L->dpart.body + skip, static_cast<size_t>(L->dpart.length));
            whole = start;
        } else {
            whole = build_piece(L, first, start, litind) ? start : nullptr;
        }
        if (first_probe) {
            first_probe = false;
            success = probe(L, &L->dpart, &whole_hop_pattern(), &L->litright, nowild, &rescan,
                            mbox_changed, mbox);
        }
        if (!success) {
            const wildactions w = litind > 1 ? (start == first ? hostliteral : hostwildliteral)
                                             : (start == first ? nowild : hostwilddomain);
            // The piece is read in place: no result of the rule is written to it.
            success = rewrite_domain(mbox, &T->host, &L->D.route, &L->D.channel_system,
                                     &T->error_message, &L->dmnelem, &L->dpart, &L->litright, &rescan,
                                     mbox_changed, w, &L->D);
        }
        if (!success) {
            bool advance = litind <= 1;
            if (!advance) {
                vstring lit;
                seg_to_vstring(&lit, start->elem);
                do {
                    --litind;
                } while (litind > 1 && lit.body[litind - 1] != '.');
                if (litind <= 1) advance = true;
            }
            if (advance) {
                if (start != first) {
                    orve::cs_catchar(&L->dmnelem, '.');
                    cat_seg(&L->dmnelem, start->elem);
                }
                start = start->next;
                litind = 0;
                if (start != nullptr && start->domlit) litind = start->elem.length - 1;
            }
            if (start == nullptr) {
                copy_text(&T->host, &L->dmnelem);
                copy_text(&L->D.route, &L->dmnelem);
                copy_text(&L->D.channel_system, &L->dmnelem);
                chan = lookup_channel(&L->D);
                if (chan != nullptr) {
                    rescan = false;
                } else {
                    vstring dot;
                    initstrings(&dot, ".");
                    success = rewrite_domain(mbox, &T->host, &L->D.route, &L->D.channel_system,
                                             &T->error_message, &L->dmnelem, &dot, &empty, &rescan,
                                             mbox_changed, hostwild, &L->D);
                    if (!success) rescan = false;
                }
            }
        }
        if (success) {
            whole = nullptr; // a rescan rebuilds the hop's labels
            if (rescan && rescans <= MM_RESCAN_MAX) {
                ++rescans;
                litind = rebuild_hop(head, &T->host, T->storage_list);
                first = *head;
                start = first;
                seg_to_vstring(&L->dmnelem, first->elem);
                chan = nullptr;
                continue;
            }
            break;
        }
    }
    return chan;
}

// A scan of the local part for one separator; true when it gives an address whose host
// part is made of atom characters and dots.
bool unpick(const vstring *mbox, char sep, bool single_quoted, vstring *out) {
    const int32_t n = orve::cs_len(mbox);
    int32_t at = -1;
    auto usable = [&](int32_t i) {
        return i > 0 && i < n - 1 && mbox->body[i] == sep && mbox->body[i - 1] != sep &&
               mbox->body[i + 1] != sep;
    };
    if (sep == '!') {
        for (int32_t i = 0; i < n && at < 0; ++i)
            if (usable(i)) at = i;
    } else {
        for (int32_t i = n - 1; i >= 0 && at < 0; --i)
            if (usable(i)) at = i;
    }
    if (at < 0) return false;
    vstring local, hostpart;
    if (sep == '!') {
        initstring(&local, mbox->body + at + 1, n - at - 1);
        int32_t hn = at;
        if (hn > 0 && mbox->body[hn - 1] == '.') --hn;
        initstring(&hostpart, mbox->body, hn);
    } else {
        initstring(&local, mbox->body, at);
        initstring(&hostpart, mbox->body + at + 1, n - at - 1);
    }
    for (int32_t i = 0; i < hostpart.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(hostpart.body[i]);
        if (!ap_isatomchar(c) && c != '.') return false;
    }
    out->length = 0;
    if (single_quoted) {
        vstring q;
        ap_make_quotedstring(&q, &local, AP_QUOTE_DOT_ATOM);
        catvstring(out, &q);
    } else {
        catvstring(out, &local);
    }
    catchar(out, '@');
    catvstring(out, &hostpart);
    return true;
}

bool reparse_mailbox(mm_channel **chan, vstring *addresst, vstring *mbox, inner_locals *L) {
    LOC_mmc_tree_to_mailbox *T = L->D.LINK;
    if (T->reparse_mailbox_level >= MM_REPARSE_LEVEL_MAX) {
        *chan = nullptr;
        return false;
    }
    auto text = std::make_unique_for_overwrite<bigvstring>();
    text->length = 0;
    catbigvstring(text.get(), addresst);
    ap_address_list *list = mmc_address_to_tree(T->context, text.get(), nullptr, L->D.grey & 1,
                                                L->D.restricted_encoding & 1, -1, false);
    ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
    ++T->reparse_mailbox_level;
    vstring saved_tag = T->parse_tag;
    copyvstring(&T->parse_tag, &L->D.tag);
    auto name = std::make_unique_for_overwrite<vstring>();
    name->length = 0;
    *chan = mb != nullptr ? inner_tree_to_mailbox(mb, addresst, name.get(), mbox, L->D.grey & 1,
                                                  L->D.restricted_encoding & 1, T)
                          : nullptr;
    T->parse_tag = saved_tag;
    --T->reparse_mailbox_level;
    ap_dispose_address_list(list);
    return *chan != nullptr || (mb != nullptr && T->error_message.length > 0);
}

void put(std::string &s, const vstring *v) { s.append(v->body, static_cast<size_t>(orve::cs_len(v))); }

void put_domain(std::string &s, const ap_domain *d) {
    for (bool firstl = true; d != nullptr; d = d->next, firstl = false) {
        if (!firstl) s += '.';
        if (d->elem.link != nullptr && d->elem.length > 0)
            s.append(d->elem.link->val.body + d->elem.base, static_cast<size_t>(d->elem.length));
    }
}

// quote_mbox over the text assembled so far.
void quote_text(std::string &s, LOC_inner_tree_to_mailbox *D) {
    if (D->quoted_mbox) return;
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size() > TEXT_MAX ? TEXT_MAX : s.size()));
    quote_mbox(&v, D);
    s.assign(v.body, static_cast<size_t>(v.length));
}

// The display name quoted as a phrase. 8-bit names stay as they are: encoded words come
// with the header encoder.
[[gnu::noinline]] void set_display_name(vstring *name, const segstring &seg) {
    vstring phrase;
    seg_to_vstring(&phrase, seg);
    ap_make_quotedstring(name, &phrase, AP_QUOTE_PHRASE);
}

// After a failed nested rewrite: the local host with the "$@", "$%" or "$!" rule.
[[gnu::noinline]] mm_channel *unpick_fallback(inner_locals *L, char sep, vstring *mbox) {
    LOC_mmc_tree_to_mailbox *T = L->D.LINK;
    mm_context *ctx = T->context;
    if (ctx != nullptr && ctx->mm_local_alias.length > 0) copyvstring(&T->host, &ctx->mm_local_alias);
    else copyvstring(&T->host, local_official());
    vstring emptyhost{}, emptylit{};
    vstring dom;
    const char pattern[3] = {'$', sep, '\0'};
    initstrings(&dom, pattern);
    bool rs = false, mc = false;
    if (probe(L, &emptyhost, &dom, &emptylit, nowild, &rs, &mc, mbox)) return lookup_channel(&L->D);
    return mm_local_channel;
}

[[gnu::noinline]] mm_channel *build_text(inner_locals *L, mm_channel *chan, ap_mailbox *addr,
                                         ap_addr_spec *final_spec, ap_route_addr *ra,
                                         bool lastaddress, vstring *addresst, vstring *name,
                                         vstring *mbox);

mm_channel *inner_tree_to_mailbox(ap_mailbox *addr, vstring *addresst, vstring *name,
                                  vstring *mbox, int32_t grey, int32_t restricted,
                                  LOC_mmc_tree_to_mailbox *T) {
    auto L = new_inner_locals();
    LOC_inner_tree_to_mailbox *D = &L->D;
    D->LINK = T;
    D->grey = grey;
    D->restricted_encoding = restricted;
    name->length = mbox->length = 0;
    T->host.length = T->route1->length = T->route2->length = 0;
    T->error_message.length = 0;
    copyvstring(&D->tag, &T->parse_tag);
    const host_locations saved_location = T->host_location;
    mm_context *ctx = T->context;
    if (ctx != nullptr) {
        copyvstring(&T->charset8, &ctx->mm_header_charset8);
        copyvstring(&T->language, &ctx->mm_language);
    } else {
        initstrings(&T->charset8, "UNKNOWN");
        T->language.length = 0;
    }
    mm_channel *chan = nullptr;
    if (addr == nullptr) {
        T->host_location = saved_location;
        return nullptr;
    }
    ap_addr_spec *final_spec;
    ap_route_addr *ra = nullptr;
    bool lastaddress = true;
    ap_domain **hop;
    if (addr->kind == ap_simple_kind) {
        final_spec = addr->u.addr;
        hop = &final_spec->dmn;
    } else {
        set_display_name(name, addr->u.name);
        ra = addr->u.fulladdr;
        final_spec = ra->addr;
        if (ra->routes != nullptr) {
            hop = &ra->routes->elem;
            lastaddress = false;
            T->host_location = from_source_route;
        } else {
            hop = &final_spec->dmn;
        }
    }
    ap_quoting_type quotes = quotes_removed;
    ap_make_mailbox(mbox, &quotes, ap_entire_local, final_spec->local);
    const bool single_quoted = quotes == quotes_removed;

    bool mbox_changed = false;
    for (;;) {
        mbox_changed = false;
        if (*hop == nullptr) {
            mbox->length = name->length = 0;
            chan = nullptr;
            T->host_location = saved_location;
            return nullptr;
        }
        chan = rewrite_hop(L.get(), hop, mbox, &mbox_changed);
        if (chan == nullptr) chan = lookup_channel(D);
        if (mm_extra_local_channel != nullptr && chan == mm_extra_local_channel) {
            copyvstring(&T->host, local_official());
            chan = mm_local_channel;
        }
        if (chan != nullptr && chan == mm_local_channel && same_text(&T->host, local_official()) &&
            ctx != nullptr && ctx->mm_local_alias.length > 0)
            copyvstring(&T->host, &ctx->mm_local_alias);
        if (chan != nullptr && (chan->localbehavior & ROUTE_LOCAL) && !lastaddress && ra != nullptr &&
            ra->routes != nullptr) {
            ap_route_list *r = ra->routes;
            ra->routes = r->next;
            r->next = nullptr;
            ap_dispose_route_list(r);
            if (ra->routes != nullptr) {
                hop = &ra->routes->elem;
            } else {
                hop = &final_spec->dmn;
                lastaddress = true;
                T->host_location = from_right_side;
            }
            continue;
        }
        break;
    }

    D->quoted_mbox = quotes == quotes_remain;
    if (!mbox_changed && chan != nullptr && (chan->localbehavior & ROUTE_LOCAL)) {
        if (T->debug >= 2) debug_write_line("Routelocal flag set; scanning for %% and !\n");
        mm_channel *src = ctx != nullptr ? ctx->mm_source_channel : nullptr;
        if (src == nullptr) src = mm_local_channel;
        const int32_t mask = src != nullptr ? src->bangoverpercent : 0;
        for (int bit = 0; bit < static_cast<int>(sizeof SEPARATOR_BY_BIT); ++bit) {
            if (!(mask & (1 << bit))) continue;
            const char sep = SEPARATOR_BY_BIT[bit];
            if (!unpick(mbox, sep, single_quoted, &L->newaddr)) continue;
            if (T->debug >= 2)
                debug_write_line(sep == '@'   ? "Routelocal @ rewrite of %.*s\n"
                                 : sep == '%' ? "Routelocal %% rewrite of %.*s\n"
                                              : "Routelocal ! rewrite of %.*s\n",
                                 VS(&L->newaddr));
            T->host_location = sep == '@' ? from_at_hack : sep == '%' ? from_percent_hack : from_bang_path;
            auto inner_mbox = std::make_unique_for_overwrite<vstring>();
            inner_mbox->length = 0;
            copyvstring(addresst, &L->newaddr);
            if (reparse_mailbox(&chan, addresst, inner_mbox.get(), L.get())) {
                copyvstring(mbox, inner_mbox.get());
                D->quoted_mbox = true;
            } else {
                chan = unpick_fallback(L.get(), sep, mbox);
            }
            break;
        }
    }
    if (T->host.length == 0) {
        D->restrictflag = false;
        quote_mbox(mbox, D);
    }

    if (mbox->length > 0 && T->host.length > 0)
        chan = build_text(L.get(), chan, addr, final_spec, ra, lastaddress, addresst, name, mbox);
    T->host_location = saved_location;
    return chan;
}


// What the text of a rewritten address carries besides mailbox and host: the local system's
// name for an implicit or explicit route (L), the specified route (S), and the address form.
struct text_plan {
    bool needspecroute = false, greyflag = false, needL = false;
    vstring Lname, S;
    mm_address_types form = sourceroute;
    const char *R = ",@"; // between the route's hops
};

// Settles the plan for chan: the routes the text needs, its form, and the grey and
// restricted-encoding conversions of the parts it is built from.
void plan_text(inner_locals *L, mm_channel *chan, ap_mailbox *addr, vstring *mbox, text_plan *p) {
    LOC_inner_tree_to_mailbox *D = &L->D;
    LOC_mmc_tree_to_mailbox *T = D->LINK;
    mm_context *ctx = T->context;
    const bool forward_envelope = T->envelope && !T->backward;
    if (!forward_envelope) {
        check_for_8bit(&T->host, EIGHTBIT_STAR);
        check_for_8bit(mbox, EIGHTBIT_STAR);
    }
    check_for_8bit(T->route1, EIGHTBIT_STAR);
    check_for_8bit(T->route2, EIGHTBIT_STAR);
    p->needspecroute = T->route1->length > 0 && T->add_route && !same_text(T->route1, &T->host);
    p->greyflag = (D->grey & 2) || ((D->grey & 4) && chan != nullptr && chan->grey);
    bool needimproute = false, needexproute = false;
    p->Lname.length = 0;
    mm_channel *dest = ctx != nullptr ? ctx->mm_destination_channel : nullptr;
    if (chan != nullptr && dest != nullptr && chan != dest && dest != mm_local_channel) {
        if (ctx->mm_local_alias.length > 0) copyvstring(&p->Lname, &ctx->mm_local_alias);
        else copyvstring(&p->Lname, local_official());
        if (!same_text(&p->Lname, &T->host)) {
            const mm_master_record *m = mm_master_table;
            const bool hdr_fwd = !T->envelope && !T->backward;
            needimproute = dest->improute && (T->backward || (hdr_fwd && m != nullptr && m->improute_forward));
            needexproute = chan->exproute && (T->backward || (hdr_fwd && m != nullptr && m->exproute_forward));
            if ((needimproute || needexproute) && p->greyflag) grey_convert_vstring(&p->Lname);
        }
    }
    p->needL = needimproute || needexproute;
    p->form = T->result_type;
    if (T->envelope) {
        const mm_channel *c = chan != nullptr ? chan : mm_local_channel;
        p->form = c != nullptr ? c->envelope_address_type : sourceroute;
        if (T->backward && dest != nullptr) p->form = dest->envelope_address_type;
    }
    if (p->greyflag) {
        grey_convert_mailbox(addr);
        grey_convert_vstring(&T->host);
    }
    D->restrictflag = (D->restricted_encoding & 2) ||
                      ((D->restricted_encoding & 4) && chan != nullptr && chan->restricted_encoding == 1);
    if (p->form != percents) quote_mbox(mbox, D);
    p->R = p->form == sourceroute ? ",@" : "!";
    p->S.length = 0;
    if (p->needspecroute) {
        copyvstring(&p->S, T->route1);
        if (p->greyflag) grey_convert_vstring(&p->S);
    }
}

// The opening "<@" of a source route (the "<" only outside the envelope, which then wants its
// closing ">").
void open_source_route(std::string &s, const LOC_mmc_tree_to_mailbox *T, bool *trailing) {
    if (!T->envelope) {
        s += '<';
        *trailing = true;
    }
    s += '@';
}

// The text up to the last host when the address came with a route of its own; false when the
// last host is the final one of the address rather than the current host.
bool write_given_route(std::string &s, const text_plan &p, LOC_inner_tree_to_mailbox *D, ap_addr_spec *final_spec,
                       ap_route_addr *ra, vstring *mbox, bool *trailing) {
    LOC_mmc_tree_to_mailbox *T = D->LINK;
    if (p.form == percents) {
        if (mbox->length > 0 && mbox->body[mbox->length - 1] == '"') D->quoted_mbox = false;
        put(s, mbox);
        s += '%';
        put_domain(s, final_spec->dmn);
        std::vector<ap_route_list *> routes;
        for (ap_route_list *r = ra->routes; r != nullptr; r = r->next) routes.push_back(r);
        for (size_t i = routes.size(); i-- > 1;) {
            s += '%';
            put_domain(s, routes[i]->elem);
        }
        return true;
    }
    if (p.form == sourceroute) open_source_route(s, T, trailing);
    if (p.needL) {
        put(s, &p.Lname);
        s += p.R;
    }
    if (p.needspecroute) {
        put(s, &p.S);
        s += p.R;
    }
    put(s, &T->host);
    for (ap_route_list *r = ra->routes->next; r != nullptr; r = r->next) {
        s += p.R;
        put_domain(s, r->elem);
    }
    if (p.form == sourceroute) {
        s += ':';
        put(s, mbox);
    } else if (p.form == bangstyle) {
        s += '!';
    }
    return false;
}

// Puts the local and specified routes in front of (or, for percents, opens them after) what
// the text holds, up to the separator before the last host.
void write_added_routes(std::string &s, const text_plan &p, LOC_inner_tree_to_mailbox *D, bool lastaddress,
                        vstring *mbox, bool *trailing) {
    LOC_mmc_tree_to_mailbox *T = D->LINK;
    if (p.needL || p.needspecroute) {
        if (p.form == percents) {
            s += '%';
        } else if (lastaddress) {
            s.clear();
            if (p.form == sourceroute) open_source_route(s, T, trailing);
            if (p.needL) put(s, &p.Lname);
            if (p.needspecroute) {
                if (p.needL) s += p.R;
                put(s, &p.S);
            }
            if (p.form == sourceroute) {
                s += ':';
                put(s, mbox);
                s += '@';
            } else {
                s += '!';
            }
        } else if (p.form == sourceroute) {
            s += '@';
        }
    } else if (p.form != bangstyle) {
        quote_text(s, D);
        s += '@';
    }
}

// The last host and what follows it: the mailbox of a bang path, the routes of a percent one.
void write_last_host(std::string &s, const text_plan &p, LOC_inner_tree_to_mailbox *D, ap_addr_spec *final_spec,
                     bool lastaddress, vstring *mbox) {
    if (lastaddress) put(s, &D->LINK->host);
    else put_domain(s, final_spec->dmn);
    if (p.form == bangstyle) {
        s += '!';
        put(s, mbox);
    } else if (p.form == percents) {
        if (p.needspecroute) {
            if (p.needL) s += '%';
            else {
                quote_text(s, D);
                s += '@';
            }
            put(s, &p.S);
        }
        if (p.needL) {
            quote_text(s, D);
            s += '@';
            put(s, &p.Lname);
        }
    }
}

mm_channel *build_text(inner_locals *L, mm_channel *chan, ap_mailbox *addr,
                       ap_addr_spec *final_spec, ap_route_addr *ra, bool lastaddress,
                       vstring *addresst, vstring *name, vstring *mbox) {
    LOC_inner_tree_to_mailbox *D = &L->D;
    LOC_mmc_tree_to_mailbox *T = D->LINK;
    text_plan p;
    plan_text(L, chan, addr, mbox, &p);
    std::string &s = L->text;
    s.clear();
    bool trailing = false;
    if (ra != nullptr && ra->routes != nullptr) {
        lastaddress = write_given_route(s, p, D, final_spec, ra, mbox, &trailing);
    } else {
        if (p.form != bangstyle) put(s, mbox);
        lastaddress = true;
    }
    write_added_routes(s, p, D, lastaddress, mbox, &trailing);
    write_last_host(s, p, D, final_spec, lastaddress, mbox);
    if (trailing) {
        s += '>';
        if (name->length == 0) {
            vstring bare;
            ap_quoting_type q = quotes_absent;
            ap_make_mailbox(&bare, &q, ap_entire_local, final_spec->local);
            ap_make_quotedstring(name, &bare, AP_QUOTE_PHRASE);
        }
    }
    if (s.size() > static_cast<size_t>(TEXT_MAX)) {
        // A cut text would name another address.
        if (T->debug >= 2)
            debug_write_line("  Rewritten address longer than %d characters\n", TEXT_MAX);
        addresst->length = 0;
        return nullptr;
    }
    initstring(addresst, s.data(), static_cast<int32_t>(s.size()));
    return chan;
}

} // namespace

mm_channel *lookup_channel(LOC_inner_tree_to_mailbox *D) {
    LOC_mmc_tree_to_mailbox *T = D->LINK;
    if (T->debug >= 3)
        debug_write_line("Rewriting channel system %.*s, current route %.*s host %.*s\n",
                         VS(&D->channel_system), VS(&D->route), VS(&T->host));
    mm_channel *chan;
    if (same_text(&D->route, &T->host) && T->envelope && !T->backward) {
        chan = mm_lookup_host(T->context, &D->channel_system, &T->host);
        copy_text(T->route1, &T->host);
        copy_text(T->route2, &T->host);
    } else {
        copy_text(T->route1, &D->route);
        chan = mm_lookup_host(T->context, &D->channel_system, &D->route);
        copy_text(T->route2, &D->route);
    }
    if (T->debug >= 3)
        debug_write_line("  Route1 result %.*s route2 result %.*s\n", VS(T->route1), VS(T->route2));
    return chan;
}

ap_address_list *mmc_address_to_tree(mm_context *context, const bigvstring *addressf,
                                     const bigvstringl *addressl, int32_t grey,
                                     int32_t restricted_encoding, int32_t local_fixup_defaults,
                                     bool use_right_default, bool *repaired) {
    const int32_t debug = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    if (debug >= 3) debug_write_line("mmc_address_to_tree: Parsing address.\n");
    if (debug >= 5)
        debug_write_line("  Address: \"%.*s\" 0x%08lx\n", static_cast<int>(addressf->length),
                         addressf->body, reinterpret_cast<unsigned long>(addressl));
    vstring right; // set by one of the copies below
    const vstring *sel = context != nullptr ? &context->mm_right_default[use_right_default ? 0 : 1] : nullptr;
    if (sel != nullptr && sel->length > 0) copyvstring(&right, sel);
    else copyvstring(&right, local_official());
    if (grey & 1) grey_convert_vstring(&right);
    if (debug >= 4) debug_write_line("  Right default: %.*s\n", VS(&right));
    if (debug >= 4)
        debug_write_line(local_fixup_defaults >= 0 ? "  Parsing address with local fixup.\n"
                                                   : "  Parsing address with null fixup.\n");
    ap_address_list *list = ap_fixup_parse(addressf, addressl,
                                           local_fixup_defaults < 0 ? 0 : local_fixup_defaults,
                                           local_official(), &right, ap_null_fixup, repaired);
    if (list != nullptr) {
        if (grey & 1) {
            if (debug >= 4) debug_write_line("  Performing grey conversion.\n");
            grey_convert_address_list(list);
        }
        if (restricted_encoding & 1) {
            if (debug >= 4) debug_write_line("  Performing restricted conversion.\n");
            ap_restricted_address_list(list, false);
        }
    }
    if (debug >= 3) debug_write_line("mmc_address_to_tree: Returning.\n");
    return list;
}

mm_channel *mmc_tree_to_mailbox(mm_context *context, ap_mailbox *addr, vstring *addresst,
                                vstring *name, vstring *mbox, vstring *route1, vstring *route2,
                                mm_mailbox_flags *mailbox_flags, bool envelope, bool backward,
                                mm_address_types result_type, int32_t grey,
                                int32_t restricted_encoding) {
    auto T = new_tree_locals();
    if (context != nullptr) {
        context->mm_rewrite_user_error = 0;
        context->mm_access_failure = 0;
    }
    T->context = context;
    T->debug = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    T->route1 = route1;
    T->route2 = route2;
    mm_mailbox_flags dropped{};
    T->mailbox_flags = mailbox_flags != nullptr ? mailbox_flags : &dropped;
    T->mailbox_flags->clear();
    T->envelope = envelope;
    T->backward = backward;
    T->result_type = result_type;
    T->host_location = from_right_side;
    mm_channel *chan = inner_tree_to_mailbox(addr, addresst, name, mbox, grey, restricted_encoding,
                                             T.get());
    if (context != nullptr) copyvstring(&context->mm_host, &T->host);
    if (chan != nullptr) set_reply(context, REPLY_OK, nullptr);
    else set_reply(context, MM_REPLY_NO_CHANNEL, &T->error_message);
    return chan;
}

mm_channel *mmc_parse_address(mm_context *context, vstring *addressp, vstring *name,
                              vstring *mbox, vstring *route1, vstring *route2, bool envelope,
                              bool backward, int32_t grey, int32_t restricted_encoding) {
    // The working copy of the text: the thread's kept one (a nested call allocates its own).
    auto text = kept_per_thread<bigvstring>::take([](bigvstring &b) { b.length = 0; }, [] {
        auto *b = new bigvstring;
        b->length = 0;
        return b;
    });
    catbigvstring(text.get(), addressp);
    const bool use_right_default = !envelope || backward;
    ap_address_list *list = mmc_address_to_tree(context, text.get(), nullptr, grey,
                                                restricted_encoding, -1, use_right_default);
    ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list);
    mm_mailbox_flags flags{};
    mm_channel *chan = nullptr;
    if (mb != nullptr) {
        chan = mmc_tree_to_mailbox(context, mb, addressp, name, mbox, route1, route2, &flags,
                                   envelope, backward, sourceroute, grey, restricted_encoding);
    } else {
        vstring why{};
        catvstrings(&why, list != nullptr ? "multiple addresses found in: "
                                          : "illegal address syntax in: ");
        vstring orig{};
        initstring(&orig, text->body, text->length);
        catvstring(&why, &orig);
        set_reply(context, MM_REPLY_NO_CHANNEL, &why);
    }
    ap_dispose_address_list(list);
    return chan;
}

ap_address_list *mm_address_to_tree(const bigvstring *addressf, const bigvstringl *addressl,
                                    int32_t grey, int32_t restricted_encoding,
                                    int32_t local_fixup_defaults, bool use_right_default) {
    return mmc_address_to_tree(mm_context_default, addressf, addressl, grey, restricted_encoding,
                               local_fixup_defaults, use_right_default);
}

mm_channel *mm_tree_to_mailbox(ap_mailbox *addr, vstring *addresst, vstring *name, vstring *mbox,
                               vstring *route1, vstring *route2, bool envelope, bool backward,
                               mm_address_types result_type, int32_t grey,
                               int32_t restricted_encoding) {
    return mmc_tree_to_mailbox(mm_context_default, addr, addresst, name, mbox, route1, route2,
                               nullptr, envelope, backward, result_type, grey, restricted_encoding);
}

mm_channel *mm_parse_address(vstring *addressp, vstring *name, vstring *mbox, vstring *route1,
                             vstring *route2, bool envelope, bool backward, int32_t grey,
                             int32_t restricted_encoding) {
    return mmc_parse_address(mm_context_default, addressp, name, mbox, route1, route2, envelope,
                             backward, grey, restricted_encoding);
}
