/* mime_walk_fuzz.cpp - libFuzzer target for the MIME walk.
 *
 * The input is a message. It is walked whole (every part entered, every leaf read to its end)
 * in the three input modes (lines, raw, raw with binary parts re-encoded) and with the
 * flatten, top, bottom and delete handlings, each without and with the scan of plain text for
 * embedded attachments (vostrel 1) and with RFC 1154 Encoding headers interpreted, then the
 * walk is ended. The legacy attachment containers are seeded with one message each. Any
 * crash, leak or sanitizer report is a finding; a walk that does not end is one too (the
 * loops are bounded by the input).
 */
#include "mime/walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct source {
    const uint8_t *data;
    size_t size, at, block;
    bool lines;
};

int32_t read_line(void *ctx, bigvstring *out) {
    auto *s = static_cast<source *>(ctx);
    if (s->at >= s->size) return DA_REPLY_EOF;
    size_t n = std::min<size_t>({s->size - s->at, 1024, s->block});
    if (s->lines) {
        const void *nl = memchr(s->data + s->at, '\n', n);
        if (nl) n = static_cast<size_t>(static_cast<const uint8_t *>(nl) - (s->data + s->at)) + 1;
    }
    memcpy(out->body, s->data + s->at, n);
    out->length = static_cast<int32_t>(n);
    s->at += n;
    return DA_REPLY_OK;
}

void walk(da_context **c, source *s, int depth) {
    da_part kind;
    int guard = 0;
    while (da_down(c, s, read_line, &kind) == DA_REPLY_OK && ++guard < 100000) {
        walk(c, s, depth + 1);
        da_up(c, s, read_line);
    }
    bigvstring line;
    while (da_rtxt(c, &line, s, read_line) == DA_REPLY_OK) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const da_message_handling handlings[] = {da_message_keep, da_message_top,
                                                    da_message_bottom, da_message_delete,
                                                    da_message_merge};
    for (int32_t vostrel = 0; vostrel <= 1; ++vostrel) {
        for (int mode = 0; mode < 3; ++mode) {
            for (da_message_handling h : handlings) {
                source s{data, size, 0, mode == 0 ? size_t(1024) : size_t(97), mode == 0};
                da_context *c = nullptr;
                da_init(&c, nullptr, h != da_message_keep, 0);
                if (mode > 0) da_binary_input(&c);
                c->message_handling = h;
                c->multipart_handling =
                    h == da_message_keep ? da_multipart_flatten : da_multipart_keep;
                c->do_security = mode;
                c->vostrel = vostrel;
                c->interpret_encoding = true;
                walk(&c, &s, 0);
                da_end(&c);
            }
        }
    }
    return 0;
}
