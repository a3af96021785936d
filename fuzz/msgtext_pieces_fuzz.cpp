// Fuzzes message text buffering: the same text through mmc_charwtxt twice, once in pieces whose
// sizes the first byte seeds (whole body lines in a piece go straight to the store) and once a
// byte at a time (every byte through the line buffer). Both must store the same lines and set
// the same flags and sizes; the body stays in memory (no temporary file) and no limit is set.
#include "config/channel.h"
#include "config/master.h"
#include "submit/context.h"
#include "submit/msgtext.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct outcome {
    std::vector<std::string> lines;
    bool eight, esc;
    int32_t flags, lines_counted, bytes, blocks, longest, header_lines;
    bool operator==(const outcome &) const = default;
};

mm_channel *setup() {
    static mm_master_record master{};
    master.buffer_size = 4096;
    master.block_size = 1024;
    master.max_internal_blocks = 2147483647;
    master.max_header_blocks = master.max_header_lines = 2147483647;
    master.channel_table_use = 4;
    mm_master_table = &master;
    static mm_channel channel{};
    std::memset(channel.chancode, ' ', sizeof channel.chancode);
    std::memcpy(channel.chancode, "tcp_local", 9);
    channel.sortdirection = 2;
    return &channel;
}

outcome run(mm_channel *channel, const char *text, size_t n, uint32_t seed, bool bytewise) {
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    c->mm_source_channel = c->mm_destination_channel = c->mm_real_channel = channel;
    c->mm_delivery_flags = 4;
    for (size_t at = 0; at < n;) {
        size_t piece = 1;
        if (!bytewise) {
            seed = seed * 1103515245u + 12345u;
            piece = 1 + (seed >> 16) % 300;
        }
        if (piece > n - at)
            piece = n - at;
        mmc_charwtxt(c, text + at, static_cast<int32_t>(piece));
        at += piece;
    }
    if (c->mm_line_buffer.length > 0)
        mmc_charwtxt(c, "\n", 1);
    outcome o{};
    if (mmc_reset_line(c) == 9) {
        bigvstring line;
        while (mmc_read_line(c, &line) == 9)
            o.lines.emplace_back(line.body, static_cast<size_t>(line.length));
    }
    o.eight = c->mm_8bit;
    o.esc = c->mm_esc;
    o.flags = c->mm_delivery_flags;
    o.lines_counted = c->mm_message_size.lines;
    o.bytes = c->mm_message_size.bytes;
    o.blocks = c->mm_message_size.blocks;
    o.longest = c->mm_maximum_line_length;
    o.header_lines = c->mm_header_size.lines;
    mmc_sbend(&c);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mm_channel *channel = setup();
    if (size < 1 || size > (1u << 18))
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    if (!(run(channel, text, n, data[0], false) == run(channel, text, n, 0, true)))
        std::abort();
    return 0;
}
