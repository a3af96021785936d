// Fuzzes the strict address-list parser on arbitrary bytes, split over a string and an
// overflow chain. Checks: an accepted list owns its text on its first element only, and every
// mailbox renders with all parts, parses again and renders the same.
#include "address_roundtrip.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "syntax/address.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte chooses where the text moves on to the chain.
    size_t split = size > 0 ? data[0] % (size < 1024 ? size : 1024) : 0;
    const char *text = reinterpret_cast<const char *>(data);
    bigvstring head;
    orve::cs_set(&head, text, static_cast<int32_t>(split));
    bigvstringl *chain = nullptr, **tail = &chain;
    for (size_t at = split; at < size; at += 1024) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        size_t k = size - at < 1024 ? size - at : 1024;
        orve::cs_set(&n->val, text + at, static_cast<int32_t>(k));
        *tail = n;
        tail = &n->link;
    }
    ap_address_list *l = ap_parse(&head, chain);
    if (l != nullptr) {
        if (l->storage == nullptr && l->elem->comment.length > 0) std::abort();
        for (const ap_address_list *e = l->next; e; e = e->next)
            if (e->storage != nullptr) std::abort();
        if (!address_roundtrip::address_roundtrip_ok(l)) std::abort();
    }
    ap_dispose_address_list(l);
    dispose_bigvstringl_list(&chain);
    return 0;
}
