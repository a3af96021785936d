// Fuzzes address repair on arbitrary bytes, with and without local host names. Checks: every
// mailbox of a repaired list renders with all parts, parses strictly again and renders the
// same; nothing leaks or overruns on any input.
#include "address_roundtrip.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "syntax/address.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool with_hosts = data[0] & 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    bigvstring head;
    size_t first = n < 1024 ? n : 1024;
    orve::cs_set(&head, text, static_cast<int32_t>(first));
    bigvstringl *chain = nullptr;
    if (n > first) {
        chain = orve::new_clear_bigvstringl();
        orve::cs_set(&chain->val, text + first, static_cast<int32_t>(n - first > 1024 ? 1024 : n - first));
    }
    vstring local, remote;
    orve::cs_set(&local, with_hosts ? "here.example" : "", with_hosts ? 12 : 0);
    orve::cs_set(&remote, with_hosts ? "gw.example" : "", with_hosts ? 10 : 0);
    ap_address_list *l = ap_fixup_parse(&head, chain, 0, &local, &remote, ap_null_fixup);
    if (l != nullptr && !address_roundtrip::address_roundtrip_ok(l)) std::abort();
    ap_dispose_address_list(l);
    dispose_bigvstringl_list(&chain);
    return 0;
}
