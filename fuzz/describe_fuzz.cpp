/* describe_fuzz.cpp - libFuzzer target for the message description.
 *
 * The input is a message (the seeds of the MIME walk serve: fuzz/corpus/mime_walk_fuzz). It is
 * described with capture, statistics, digests (compute, return, insert, compare) and structure
 * and headers kept, once as text and once as block dumps, with HTML shown as text, then freed.
 * Any crash, leak or sanitizer report is a finding; so is a reply that is neither 9, 32 nor a
 * failure value.
 */
#include "core/lists.h"
#include "mime/describe.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct source {
    const uint8_t *data;
    size_t size, at;
};

int32_t read_line(void *ctx, bigvstring *out) {
    auto *s = static_cast<source *>(ctx);
    if (s->at >= s->size) return DA_REPLY_EOF;
    size_t n = std::min<size_t>(s->size - s->at, 1024);
    const void *nl = memchr(s->data + s->at, '\n', n);
    if (nl) n = static_cast<size_t>(static_cast<const uint8_t *>(nl) - (s->data + s->at)) + 1;
    memcpy(out->body, s->data + s->at, n);
    out->length = static_cast<int32_t>(n);
    s->at += n;
    return DA_REPLY_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (int32_t save : {1 + 32, 2 + 4 + 32}) {
        source s{data, size, 0};
        da_describe *first = nullptr, *last = nullptr;
        vstringl *digests = nullptr;
        vstring e;
        e.length = 0;
        const int32_t v =
            da_gmessage(&first, &last, &digests, true, save, true, 1 | 2 | 4 | 32, 80, nullptr, &e,
                        &e, &e, &e, &e, &e, &e, &e, 0, 0, 0, -200, 0, 0, 13, DA_DISPLAY_HTML, true,
                        nullptr, &s, read_line, nullptr, nullptr, nullptr);
        if (v != 9 && v != 32 && (v & 0xff) < 128) abort();
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
    return 0;
}
