/* header_rewrite_fuzz.cpp - libFuzzer target for the rewriting of a header for the destination
 * channel (mmc_rewrite_header) over random headers.
 *
 * The small configuration of the header address rewriting target is built once (a local
 * channel "l" and "tcp_local"), with one submission context whose source is "l" and whose
 * destination is "tcp_local". Byte 0 selects the settings (is_message, a small maxprocchars,
 * the destination's four-digit dates and weekday, dropblank, comment removal); the rest is
 * pushed as header text (he_push_header) into a fresh header store, which is rewritten and
 * disposed. Every value must come back without CR or LF bytes, and every length word
 * within its capacity; the run must neither crash nor leak.
 */
#include "complete/complete.h"
#include "core/lists.h"
#include "submit/context.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"
#include "../tests/support/rewrite_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(he_line_buffer **h) {
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
        for (he_line_buffer *l = h[t]; l != nullptr; l = l->lnext) {
            if (l->ltype != t) std::abort();
            auto scan = [](const char *p, int32_t n) {
                if (n < 0 || n > 1024) std::abort();
                for (int32_t i = 0; i < n; i++)
                    if (p[i] == '\r' || p[i] == '\n') std::abort();
            };
            scan(l->ltext.body, l->ltext.length);
            for (bigvstringl *o = l->lover; o != nullptr; o = o->link) scan(o->val.body, o->val.length);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static orve_test::rewrite_configuration *config = orve_test::sender_rewrite_setup();
    static mm_context *context = [] {
        mm_context *c = nullptr;
        if (mmc_sbinit(&c) != 9) std::abort();
        return c;
    }();
    if (size < 1) return 0;
    const uint8_t f = data[0];
    mm_channel &src = config->channel(1), &dst = config->channel(2);
    context->mm_source_channel = &src;
    context->mm_destination_channel = &dst;
    src.maxprocchars = (f & 2) != 0 ? 64 : 2147483647;
    src.dropblank = (f & 4) != 0;
    dst.datefour = (f & 8) != 0;
    dst.dayofweek = (f & 16) != 0;
    dst.commentinc = (f & 32) != 0 ? total : atend;
    dst.maxheaderaddrs = (f & 64) != 0 ? 1 : 100;
    dst.maxheaderchars = 1000;
    initstrings(&context->mm_header_charset8, "UTF-8");
    he_header h;
    he_init_header(h);
    he_state *state = nullptr;
    he_push_header(&state, h, reinterpret_cast<const char *>(data + 1), static_cast<int32_t>(size - 1), nullptr);
    he_push_header(&state, h, "\n", 1, nullptr);
    he_dispose_state(&state);
    mmc_rewrite_header(context, h, false, (f & 1) != 0);
    check(h);
    he_dispose_header(h);
    return 0;
}
