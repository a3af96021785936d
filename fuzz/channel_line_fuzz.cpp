/* channel_line_fuzz.cpp - libFuzzer target for the channel-line tokenizer and the keyword
 * lookup.
 *
 * The input is one channel line (blanks compressed as the reader does). Each run checks:
 *   mm_find_channel_keyword on the first word against a linear scan of the keyword table;
 *   after the line is read into a channel record: the list counters stay within their
 *   lists, the identifier counts within their groups, every string handle the record holds
 *   reads back from the pool, and the channel name holds no upper-case letter.
 * Any mismatch aborts.
 */
#include "config/channel.h"
#include "config/channel_keywords.h"
#include "config/configfile.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int16_t linear_lookup(const char *word) {
    for (const mm_channel_keyword &k : mm_channel_keywords)
        if (std::memcmp(k.name, word, MM_CHANNEL_KEYWORD_COMPARE) == 0) return k.action;
    return -1;
}

bool handle_ok(int32_t h) {
    if (h <= 0) return true;
    const int32_t offset = h & MM_POOL_OFFSET_MASK;
    return (h >> MM_POOL_SHIFT) == 0 && offset <= mm_master_table->string_pool_use[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    auto rec = std::make_unique<mm_master_record>();
    rec->string_pool_size[0] = 4096;
    rec->min_channel_blocklimit = MM_NO_LIMIT;
    mm_master_table = rec.get();

    bigvstring line{};
    orve::cs_set(&line, reinterpret_cast<const char *>(data), static_cast<int32_t>(size));
    bigcompress_blanks(&line, &line);

    char word[MM_CHANNEL_NAME_LENGTH];
    std::memset(word, ' ', sizeof word);
    for (int32_t i = 0; i < line.length && i < MM_CHANNEL_NAME_LENGTH && line.body[i] != ' '; i++)
        word[i] = static_cast<char>(lower_case(static_cast<unsigned char>(line.body[i])));
    if (mm_find_channel_keyword(word) != linear_lookup(word)) std::abort();

    auto state = std::make_unique<mm_config_state>();
    state->config_file_stack.index = 1;
    orve::cs_sets(&state->config_file_stack.names[0], "FUZZ");
    state->config_file_stack.line_count[0] = 1;
    auto chan = std::make_unique<mm_channel>();
    mm_make_channel_base(chan.get(), rec.get());
    mm_channel_line l;
    mm_channel_line_start(&l, state.get(), chan.get(), nullptr);
    mm_tokenize_channel_line(&l, &line);

    for (int p = 0; p < 3; p++)
        if (l.counts.notices[p] > MM_NOTICE_ENTRIES || l.counts.backoffs[p] > MM_BACKOFF_ENTRIES)
            std::abort();
    for (int g = 0; g < MM_ID_GROUPS; g++)
        if (l.id_counts[g] > MM_IDS_PER_GROUP) std::abort();
    const mm_channel &c = *chan;
    for (int32_t h : {c.description, c.daemon, c.sieve, c.destinationsieve, c.sourcesieve,
                      c.returnaddress, c.returnpersonal, c.nameservers, c.defaulthost[0],
                      c.defaulthost[1], c.queue[0], c.queue[4], c.charset7.name, c.lastresort})
        if (!handle_ok(h)) std::abort();
    for (char ch : c.chancode)
        if (ch >= 'A' && ch <= 'Z') std::abort();

    os_free(rec->string_pool[0]);
    mm_master_table = nullptr;
    return 0;
}
