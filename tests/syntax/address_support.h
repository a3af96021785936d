/* address_support.h - helpers for the address tests: parsing from std::string, an owning
 * handle for address lists, and a compact dump of a tree for tables of cases.
 *
 * Dump form: addresses separated by " | "; a simple mailbox L@D, a full one {name}<@R,@R:L@D>;
 * local words joined by "." with a quoted word in double quotes; domain elements joined by
 * "."; a group name:[m1;m2]; an address's comment after " #". A nil list dumps as "nil".
 */
#ifndef ORVE_TEST_ADDRESS_SUPPORT_H
#define ORVE_TEST_ADDRESS_SUPPORT_H

#include "syntax/address.h"

#include "support/cs_fixtures.h"

#include <memory>
#include <string>
#include <vector>

namespace orve_test {

struct list_deleter {
    void operator()(ap_address_list *l) const { ap_dispose_address_list(l); }
};
using address_list_ptr = std::unique_ptr<ap_address_list, list_deleter>;

inline std::string seg(const segstring &s) {
    if (s.link == nullptr || s.length <= 0) return {};
    return std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

// Parses text as one bigvstring, or as a string with the rest in chain nodes of `piece` bytes.
inline address_list_ptr parse(const std::string &text, size_t piece = 1024) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size(); at += piece) parts.push_back(text.substr(at, piece));
    long_value v(parts);
    return address_list_ptr(ap_parse(&v.text, v.over));
}

inline address_list_ptr fixup(const std::string &text, const std::string &local = "",
                              const std::string &remote = "",
                              ap_local_fixup_routine routine = ap_null_fixup,
                              int32_t defaults = 0) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size(); at += 1024) parts.push_back(text.substr(at, 1024));
    long_value v(parts);
    vstring l = vs(local), r = vs(remote);
    return address_list_ptr(ap_fixup_parse(&v.text, v.over, defaults, &l, &r, routine));
}

inline std::string dump_local(const ap_local *l) {
    std::string s;
    for (; l; l = l->next) {
        if (!s.empty()) s += '.';
        s += l->quoted ? "\"" + seg(l->elem) + "\"" : seg(l->elem);
    }
    return s;
}

inline std::string dump_domain(const ap_domain *d) {
    std::string s;
    for (; d; d = d->next) {
        if (!s.empty()) s += '.';
        s += seg(d->elem);
    }
    return s;
}

inline std::string dump_spec(const ap_addr_spec *a) {
    return a ? dump_local(a->local) + "@" + dump_domain(a->dmn) : "?";
}

inline std::string dump_mailbox(const ap_mailbox *m) {
    if (m->kind == ap_simple_kind) return dump_spec(m->u.addr);
    std::string s = "{" + seg(m->u.name) + "}<";
    const ap_route_addr *ra = m->u.fulladdr;
    for (const ap_route_list *r = ra->routes; r; r = r->next)
        s += "@" + dump_domain(r->elem) + (r->next ? "," : ":");
    return s + dump_spec(ra->addr) + ">";
}

inline std::string dump(const ap_address_list *l) {
    if (l == nullptr) return "nil";
    std::string s;
    for (; l; l = l->next) {
        if (!s.empty()) s += " | ";
        const ap_address *a = l->elem;
        if (a->kind == ap_mailbox_kind) {
            s += dump_mailbox(a->u.mbx);
        } else {
            s += seg(a->u.grp->name) + ":[";
            for (const ap_mailbox_list *m = a->u.grp->list; m; m = m->next)
                s += dump_mailbox(m->mbox) + (m->next ? ";" : "");
            s += "]";
        }
        if (a->comment.length > 0) s += " #" + seg(a->comment);
    }
    return s;
}

inline std::string dump(const address_list_ptr &l) {
    return dump(l.get());
}

// Every mailbox of a list in order (group members in place of their group).
inline std::vector<const ap_mailbox *> mailboxes(const ap_address_list *l) {
    std::vector<const ap_mailbox *> out;
    for (; l; l = l->next) {
        if (l->elem->kind == ap_mailbox_kind)
            out.push_back(l->elem->u.mbx);
        else
            for (const ap_mailbox_list *m = l->elem->u.grp->list; m; m = m->next)
                out.push_back(m->mbox);
    }
    return out;
}

inline std::string render(const ap_mailbox *m, ap_parts_set parts, bool percenthack = false) {
    vstring v;
    ap_mailbox_ref_to_vstring(&v, m, percenthack, parts);
    return str(v);
}

} // namespace orve_test

#endif
