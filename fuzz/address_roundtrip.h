/* address_roundtrip.h - the round-trip property of parsed address trees, shared by the
 * address fuzz targets and the syntax tests.
 *
 * address_roundtrip_ok(list): every mailbox of the list, rendered with all parts, parses again
 * (a route address without a name renders without its angle brackets, so it is tried in them
 * when it does not parse bare), and the new mailbox renders to the same address parts and the
 * same display name up to runs of blanks (an unquoted phrase is re-read word by word). A
 * mailbox whose rendering does not fit (empty text) is skipped.
 */
#ifndef ORVE_FUZZ_ADDRESS_ROUNDTRIP_H
#define ORVE_FUZZ_ADDRESS_ROUNDTRIP_H

#include "syntax/address.h"

#include "core/vstring.h"

#include <string>

namespace address_roundtrip {

constexpr ap_parts_set ADDRESS_PARTS =
    ap_part(ap_route_part) | ap_part(ap_local_part) | ap_part(ap_domain_part);
constexpr ap_parts_set ALL_PARTS = ADDRESS_PARTS | ap_part(ap_name_part);

inline std::string render(const ap_mailbox *m, ap_parts_set parts) {
    vstring v;
    ap_mailbox_ref_to_vstring(&v, m, false, parts);
    return std::string(v.body, static_cast<size_t>(v.length));
}

inline std::string name_words(const ap_mailbox *m) {
    std::string out;
    std::string name = render(m, ap_part(ap_name_part));
    bool blank = true;
    for (char c : name) {
        bool b = c == ' ' || c == '\t';
        if (!b) {
            if (blank && !out.empty()) out += ' ';
            out += c;
        }
        blank = b;
    }
    return out;
}

inline bool mailbox_ok(const ap_mailbox *m) {
    std::string all = render(m, ALL_PARTS);
    if (all.empty()) return true;
    bigvstring b;
    orve::cs_set(&b, all.data(), static_cast<int32_t>(all.size()));
    ap_address_list *l = ap_parse(&b, nullptr);
    if (l == nullptr && m->kind == ap_full_kind) {
        std::string bracketed = "<" + all + ">";
        orve::cs_set(&b, bracketed.data(), static_cast<int32_t>(bracketed.size()));
        l = ap_parse(&b, nullptr);
    }
    const ap_mailbox *n = ap_addr_list_ref_to_mbox_ref(l);
    bool ok = n != nullptr && l->next == nullptr && render(n, ADDRESS_PARTS) == render(m, ADDRESS_PARTS) &&
              name_words(n) == name_words(m);
    ap_dispose_address_list(l);
    return ok;
}

inline bool address_roundtrip_ok(const ap_address_list *l) {
    for (; l; l = l->next) {
        const ap_address *a = l->elem;
        if (a->kind == ap_mailbox_kind) {
            if (!mailbox_ok(a->u.mbx)) return false;
        } else {
            for (const ap_mailbox_list *m = a->u.grp->list; m; m = m->next)
                if (!mailbox_ok(m->mbox)) return false;
        }
    }
    return true;
}

} // namespace address_roundtrip

#endif
