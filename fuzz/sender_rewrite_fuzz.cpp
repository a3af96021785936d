/* sender_rewrite_fuzz.cpp - libFuzzer target for header address rewriting.
 *
 * A small configuration is built once in memory: a local channel and a tcp_local channel
 * with their host entries, and rewrite rules ("." sends every domain to tcp_local,
 * "local.example" keeps the mailbox, "$*" fails through an error text). Byte 0 of the input
 * selects the settings (ids, reverse, backward, the comment and personal-name places, 1 or 2
 * addresses per line); the rest is the header line, cut to 1024 bytes with any further bytes
 * going to the overflow chain. Every emitted line must fit its 1024-byte buffers; the rewrite
 * must neither crash nor leak.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "rewrite/header_rewrite.h"
#include "../tests/support/rewrite_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void collect(void *, bigvstring *line, bigvstringl *overflow) {
    if (line->length < 0 || line->length > MM_HEADER_LINE_MAX) std::abort();
    for (bigvstringl *p = overflow; p != nullptr; p = p->link)
        if (p->val.length < 0 || p->val.length > MM_HEADER_LINE_MAX) std::abort();
    dispose_bigvstringl_list(&overflow);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static orve_test::rewrite_configuration *config = orve_test::sender_rewrite_setup();
    (void)config;
    if (size < 1) return 0;
    const uint8_t f = data[0];
    bigvstring vs{};
    bigvstringl *vsl = nullptr;
    const size_t n = size - 1;
    const size_t head = n < MM_HEADER_LINE_MAX ? n : MM_HEADER_LINE_MAX;
    orve::cs_set(&vs, reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(head));
    bigvstringl **tail = &vsl;
    for (size_t at = head; at < n; at += MM_HEADER_LINE_MAX) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        node->link = nullptr;
        const size_t k = n - at < MM_HEADER_LINE_MAX ? n - at : MM_HEADER_LINE_MAX;
        orve::cs_set(&node->val, reinterpret_cast<const char *>(data + 1 + at), static_cast<int32_t>(k));
        *tail = node;
        tail = &node->link;
    }
    const auto comments = static_cast<mm_commentplaces>((f >> 3) % 5);
    const auto personal = static_cast<mm_personalplaces>((f >> 5) % 5);
    mmc_sender_rewrite(nullptr, &vs, &vsl, (f & 1) != 0, (f & 2) != 0, (f & 4) != 0, sourceroute, comments,
                       personal, 0, 0, (f & 0x80) ? 1 : 2, 1000, nullptr, collect);
    collect(nullptr, &vs, vsl);
    return 0;
}
