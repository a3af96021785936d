/* channel_blocks.cpp - the channel section of the main configuration file: channel blocks,
 * defaults lines, host lines, the channel and host tables, the kinds of channel and the
 * built-in channels.
 *
 * mm_read_channel_section(state) is registered with the configuration file reader at load
 * time and runs after the rule section. A block is a channel line (name and keywords), the
 * official host line and further host lines up to a blank line; "defaults" and "nodefaults"
 * lines set and clear the record that later blocks start from, and the lines after them up
 * to a blank line are ignored.
 *
 * Tables (all of mm_master_table; parallel arrays indexed by table index - 1):
 *   channel_table / channame_hash  entries 1 (bitbucket) and 2 (filter_discard) are
 *       reserved, the others are used from 3 in file order; a channel index is always below
 *       the name table's size, so the limit of MM_CHANNEL_TABLE_MAX entries gives at most
 *       MM_CHANNEL_TABLE_MAX - 1 channels;
 *   host_hash / host_channel / host_official / host_main_entry  one entry per host name,
 *       a channel's entries contiguous from its official host name (official_first ..
 *       official_last), at most MM_HOST_TABLE_MAX.
 * Tables that start-up has not allocated are allocated here at their configured sizes; before
 * the first block both tables are grown once to the size that entering the blocks and host
 * lines counted ahead in the file would reach, so that they are not rehashed step by step.
 * Host lines are split by mm_parse_host_line; a word it had to cut is longer than any name
 * the tables take, so it fails here with the too-long texts.
 *
 * Errors: reply 201 with the position suffix (the end checks without it); the reader stops
 * after the official host line of a block whose channel line failed, and at a failing host
 * line. After the last block: no channel l or oqt-ms is the error "no local channel found in
 * config file"; then reprocess, process, bitbucket and filter_discard are added when the file
 * did not define them, their host names made unique with four digits when taken.
 */
#include "config/channel_keywords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>

#include "config/configfile.h"
#include "config/hostline.h"
#include "config/pools.h"
#include "core/blanks.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/osmemory.h"

#include <orve/os_environment.h>

// Limits of the two tables.
constexpr int32_t MM_CHANNEL_TABLE_MAX = 8192;
constexpr int32_t MM_HOST_TABLE_MAX = 1000000;
// Sizes used when start-up left a table unsized.
constexpr int32_t MM_CHANNEL_TABLE_DEFAULT = 256;
constexpr int32_t MM_HOST_TABLE_DEFAULT = 512;
// Reserved entries of the channel table.
constexpr int32_t MM_BITBUCKET_INDEX = 1;
constexpr int32_t MM_DISCARD_INDEX = 2;
// Longest official host name, host name and host line alias.
constexpr int32_t MM_OFFICIAL_HOST_MAX = 128;
constexpr int32_t MM_HOST_ALIAS_MAX = 40;
// Longest official host name of a built-in channel.
constexpr int32_t MM_BUILTIN_HOST_MAX = 40;

ORVE_API bool mm_read_channel_section(mm_config_state *state);

namespace {

struct section {
    mm_config_state *state;
    mm_master_record *m;
    mm_channel base;
    mm_channel defaults;
    mm_channel current;
    mm_channel_list_counts default_counts;
    bool defaults_active;
    int32_t host_use;
    // The channel records from this index (0-based) on were grown without clearing: every
    // record a channel takes is written whole, and those left over are cleared at the end.
    int32_t unclear_from;
    int32_t bitbucket_index;
    int32_t discard_index;
};

mm_channel &channel_at(mm_master_record *m, int32_t index) { return m->channel_table[index - 1]; }

void chan_text(const char *chancode, vstring *out) {
    out->length = 0;
    catchancode(out, MM_STRING_ARGUMENT_MAX, chancode);
}

// Allocates what start-up did not.
bool ensure_tables(mm_master_record *m) {
    if (m->channel_table_size < MM_DISCARD_INDEX + 2) m->channel_table_size = MM_CHANNEL_TABLE_DEFAULT;
    if (m->host_hash_size < 2) m->host_hash_size = MM_HOST_TABLE_DEFAULT;
    const auto alloc = [](auto *&p, int32_t count) {
        if (p != nullptr) return true;
        using T = std::remove_reference_t<decltype(*p)>;
        p = static_cast<T *>(os_malloc(static_cast<unsigned>(count) * sizeof(T)));
        if (p) std::memset(static_cast<void *>(p), 0, static_cast<size_t>(count) * sizeof(T));
        return p != nullptr;
    };
    return alloc(m->channel_table, m->channel_table_size) &&
           alloc(m->channame_hash, m->channel_table_size) &&
           alloc(m->host_hash, m->host_hash_size) && alloc(m->host_channel, m->host_hash_size) &&
           alloc(m->host_official, m->host_hash_size) &&
           alloc(m->host_main_entry, m->host_hash_size);
}

// Grows *p to `count` elements, keeping the first `old` and clearing the rest unless `clear`
// is false; *p unchanged when there is no room. The block grows in place where the allocator
// can: the channel table reaches tens of megabytes in steps of 1.5, and copying it at every
// step would cost more than reading the file.
template <class T> bool regrow(T *&p, int32_t old, int32_t count, bool clear = true) {
    const size_t kept = p ? static_cast<size_t>(old) : 0;
    T *n = static_cast<T *>(os_realloc(p, static_cast<unsigned>(count) * sizeof(T)));
    if (n == nullptr) return false;
    if (clear)
        std::memset(static_cast<void *>(n + kept), 0, (static_cast<size_t>(count) - kept) * sizeof(T));
    p = n;
    return true;
}

// Makes room for channel index `index`; false when the table cannot hold it. The records
// grow first: when the name table then cannot, the larger record array does no harm.
bool room_for_channel(section &s, int32_t index) {
    mm_master_record *m = s.m;
    if (index < m->channel_table_size) return true;
    const int32_t old = m->channel_table_size;
    int32_t size = old;
    if (!sy_resize_calc(&size, MM_CHANNEL_TABLE_MAX, 1) || !regrow(m->channel_table, old, size, false))
        return false;
    s.unclear_from = std::min(s.unclear_from, old);
    size = old;
    if (!sy_resize(&size, MM_CHANNEL_TABLE_MAX, 1, &m->channame_hash)) return false;
    m->channel_table_size = size;
    return index < m->channel_table_size;
}

// Enters host `name` for channel `chan` at the next index; the sy_find result.
sy_error enter_host(section &s, const vstring &name, int32_t chan, const vstring &official,
                    bool main, sy_tableindex *at) {
    mm_master_record *m = s.m;
    const int32_t index = s.host_use + 1;
    if (name.length > SY_NAME_MAX) return sy_toolong;
    if (index >= m->host_hash_size) {
        // The parallel arrays grow first, the name table last, so that a failure leaves the
        // old size valid for all four.
        const int32_t old = m->host_hash_size;
        int32_t size = old;
        if (!sy_resize_calc(&size, MM_HOST_TABLE_MAX, 1) || !regrow(m->host_main_entry, old, size) ||
            !regrow(m->host_channel, old, size) || !regrow(m->host_official, old, size))
            return sy_noroom;
        size = old;
        if (!sy_resize(&size, MM_HOST_TABLE_MAX, 1, &m->host_hash)) return sy_noroom;
        m->host_hash_size = size;
        if (index >= m->host_hash_size) return sy_noroom;
    }
    sy_tableindex first = static_cast<sy_tableindex>(index);
    const sy_error r = sy_find(&name, m->host_hash, m->host_hash_size, sy_newsym, &first,
                               static_cast<sy_tableindex>(index));
    if (r != sy_success) return r;
    s.host_use = index;
    m->host_channel[index - 1] = static_cast<mm_host_channel_type>(chan);
    sy_vstring &o = m->host_official[index - 1];
    o.length = official.length < SY_NAME_MAX ? official.length : SY_NAME_MAX;
    std::memcpy(o.body, official.body, static_cast<size_t>(o.length));
    m->host_main_entry[index - 1] = main ? 1 : 0;
    *at = first;
    return sy_success;
}

// Reads the next line; false at the end of the input or on an error.
bool next_line(section &s, bigvstring *line) {
    if (s.state->error || config_eof(s.state)) return false;
    config_readvstring(line, s.state);
    return !s.state->error;
}

// Kinds of channel by the first part of the name.
enum channel_kind : int {
    kind_other = 0,
    kind_l,
    kind_pipe,
    kind_tcp,
    kind_pager,
    kind_oqtms,
    kind_printer,
    kind_uucp,
    kind_reprocess,
    kind_defragment,
    kind_conversion,
    kind_bitbucket,
    kind_native
};

struct kind_word {
    std::string_view word;
    int suffix; // -1 the word alone, 1 followed by "_", 0 either
};

constexpr kind_word kKinds[] = {
    {"", 0},           {"l", -1},          {"pipe", -1},       {"tcp", 1},
    {"pager", 0},      {"oqt-ms", 0},      {"printer", 0},     {"uucp", 0},
    {"reprocess", -1}, {"defragment", -1}, {"conversion", -1}, {"bitbucket", -1},
    {"native", -1},
};

channel_kind classify(const ch_chancode name) {
    const std::string_view n(name, MM_CHANNEL_NAME_LENGTH);
    const size_t first = std::min(n.find_first_of("_ "), n.size());
    if (first == 0) return kind_other;
    const std::string_view part = n.substr(0, first);
    const bool alone = first == n.size() || n[first] == ' ';
    for (int k = kind_l; k <= kind_native; k++) {
        if (kKinds[k].word != part) continue;
        if (kKinds[k].suffix == -1 && !alone) return kind_other;
        if (kKinds[k].suffix == 1 && alone) return kind_other;
        return static_cast<channel_kind>(k);
    }
    return kind_other;
}

bool name_is(const ch_chancode name, std::string_view word) {
    const std::string_view n(name, MM_CHANNEL_NAME_LENGTH);
    return n.substr(0, word.size()) == word &&
           (word.size() == n.size() || n[word.size()] == ' ');
}

void local_eightbit(mm_channel &c) {
    if (c.eightbit == eight_negotiate) c.eightbit = eight_always;
    if (c.eightbit == utf8_negotiate) c.eightbit = utf8_always;
}

void apply_kind(section &s, mm_channel &c, int32_t index) {
    mm_master_record *m = s.m;
    const bool fold_users = m->mailer_configuration.user_case == 0;
    const bool alias_bit = (c.localbehavior & MM_LOCAL_ALIAS) != 0;
    const auto plain_sort = [&] {
        if (alias_bit) {
            if (fold_users) c.sortdirection = 1;
        } else if (c.smtp == smtp_none) {
            c.sortdirection = -3;
        }
    };
    switch (classify(c.chancode)) {
    case kind_l:
        m->local_channel_index = index;
        local_eightbit(c);
        c.localbehavior |= MM_LOCAL_ALIAS | MM_LOCAL_EXPAND | MM_LOCAL_ROUTE;
        if (c.validatelocal == -1) c.validatelocal = 1;
        if (fold_users) c.sortdirection = 1;
        break;
    case kind_oqtms:
        if (m->local_channel_index == 0) m->local_channel_index = index;
        c.localbehavior &= ~MM_LOCAL_ROUTE;
        c.addreturnpath = 1;
        local_eightbit(c);
        break;
    case kind_tcp:
        if (c.smtp == smtp_none) c.smtp = smtp_crorlf;
        if (c.daemon <= 0 && c.smtp >= smtp_crlf && c.smtp <= smtp_crorlf &&
            c.multiplicity == multiple)
            c.multiplicity = single_system;
        if (alias_bit && fold_users) c.sortdirection = 1;
        break;
    case kind_pipe:
    case kind_printer:
    case kind_uucp:
        plain_sort();
        break;
    case kind_pager:
    case kind_native:
        if (alias_bit && fold_users) c.sortdirection = 1;
        break;
    case kind_reprocess:
        c.localbehavior = 0;
        m->reprocess_channel_index = index;
        break;
    case kind_defragment:
        c.localbehavior = 0;
        m->defragment_channel_index = index;
        break;
    case kind_conversion:
        c.localbehavior = 0;
        m->conversion_channel_index = index;
        break;
    case kind_bitbucket:
        c.localbehavior = 0;
        s.bitbucket_index = index;
        break;
    case kind_other:
        if (name_is(c.chancode, "process")) {
            m->process_channel_index = index;
            c.localbehavior = 0;
        } else if (name_is(c.chancode, "filter_discard")) {
            s.discard_index = index;
            c.localbehavior = 0;
            c.direction = slave_only;
        } else {
            plain_sort();
        }
        break;
    }
}

// Enters the name of channel `index` into the name table; false with the message.
bool enter_name(section &s, const ch_chancode chancode, int32_t index, bool positioned) {
    vstring name; // chan_text sets it
    chan_text(chancode, &name);
    sy_tableindex at = static_cast<sy_tableindex>(index);
    const sy_error r = sy_find(&name, s.m->channame_hash, s.m->channel_table_size, sy_newsym,
                               &at, static_cast<sy_tableindex>(index));
    if (r == sy_success) return true;
    const char *text = r == sy_duplicate ? "duplicate channel in channel table: "
                                         : "internal symbol table error on channel: ";
    if (positioned) {
        mm_config_error(s.state, text, name.body, name.length);
    } else {
        mm_set_reply(201, text, name.body, name.length);
        s.state->error = true;
    }
    return false;
}

void host_error(section &s, sy_error r, const vstring &host, bool official) {
    const char *text = r == sy_duplicate                ? "duplicate host in channel table -- "
                       : (r == sy_toolong && !official) ? "host name in channel table too long -- "
                                                        : "no room in channel host table for ";
    mm_config_error(s.state, text, host.body, host.length);
}

// The official host line and the host lines of the channel at `index`.
void read_hosts(section &s, int32_t index) {
    mm_master_record *m = s.m;
    bigvstring line;
    line.length = 0;
    bool found = false;
    // The official host line is read even after the channel line failed; the section stops
    // after it.
    const bool line_failed = s.state->error;
    s.state->error = false;
    while (next_line(s, &line)) {
        if (mm_config_comment_line(&line)) continue;
        found = true;
        break;
    }
    if (s.state->error) return;
    s.state->error = line_failed;
    mm_channel &c = channel_at(m, index);
    vstring name;
    chan_text(c.chancode, &name);
    vstring official, right; // set by the host line, when there is one
    official.length = right.length = 0;
    if (found) mm_parse_host_line(&line, &official, &right, false);
    if (official.length == 0) {
        mm_config_error(s.state, "no official host name for channel ", name.body, name.length);
        return;
    }
    if (right.length > 0) {
        const int32_t h = mm_put_pool_string(&right, 0, false);
        if (h <= 0) {
            mm_config_error(s.state, "no room in string pool for local alias ", right.body,
                            right.length);
            return;
        }
        c.local_alias = h;
    }
    if (official.length > MM_OFFICIAL_HOST_MAX) {
        official.length = MM_OFFICIAL_HOST_MAX;
        orve::cs_set(&c.official_hostname, official.body, official.length);
        c.official_hostname.body[official.length] = '\0';
        mm_config_error(s.state, "official host is too long -- ", name.body, name.length);
        return;
    }
    orve::cs_set(&c.official_hostname, official.body, official.length);
    c.official_hostname.body[official.length] = '\0';
    sy_tableindex at = 0;
    const sy_error r = enter_host(s, official, index, official, true, &at);
    if (r != sy_success) {
        host_error(s, r, official, true);
        return;
    }
    c.official_first = at;
    c.official_last = at;
    if (s.state->error) return; // the channel line failed: stop after its official host
    while (next_line(s, &line)) {
        if (mm_config_comment_line(&line)) continue;
        vstring left; // set by the host line
        mm_parse_host_line(&line, &left, &right, false);
        if (left.length == 0) break; // the blank line ends the block
        if (right.length > MM_HOST_ALIAS_MAX) {
            mm_config_error(s.state, "local host alias or proper name too long for system ",
                            left.body, left.length);
            return;
        }
        const sy_error e = enter_host(s, left, index, right.length > 0 ? right : official,
                                      false, &at);
        if (e != sy_success) {
            host_error(s, e, left, false);
            return;
        }
        c.official_last = at;
    }
}

// Enters s.current as a channel and reads its hosts.
void enter_channel(section &s, const mm_channel_line &line) {
    mm_master_record *m = s.m;
    mm_channel &cur = s.current;
    vstring name;
    chan_text(cur.chancode, &name);
    int32_t index;
    if (name_is(cur.chancode, "bitbucket")) {
        index = MM_BITBUCKET_INDEX;
    } else if (name_is(cur.chancode, "filter_discard")) {
        index = MM_DISCARD_INDEX;
    } else {
        index = m->channel_table_use + 1;
        if (!room_for_channel(s, index)) {
            mm_config_error(s.state, "no room in channel table for ", name.body, name.length);
            return;
        }
        m->channel_table_use = index;
    }
    if (cur.headertrim || cur.innertrim) m->headertrimused = 1;
    if (cur.headerread) m->headerreadused = 1;
    mm_channel &c = channel_at(m, index);
    c = cur;
    if (!enter_name(s, c.chancode, index, true)) return;
    apply_kind(s, c, index);
    if (c.validatelocal == -1) c.validatelocal = 0;
    for (int g = 0; g < MM_ID_GROUPS; g++) {
        if (line.id_counts[g] == 0) continue;
        for (int i = 0; i < MM_IDS_PER_GROUP; i++) {
            if (i < line.id_counts[g]) {
                std::memcpy(c.ids[g][i], line.ids[g][i], MM_CHANNEL_NAME_LENGTH);
            } else {
                c.ids[g][i][0] = ' ';
            }
        }
    }
    read_hosts(s, index);
}

// Ignores the lines after a defaults or nodefaults line up to a blank line.
void skip_block(section &s) {
    bigvstring line{};
    while (next_line(s, &line)) {
        if (mm_config_comment_line(&line)) continue;
        bigcompress_blanks(&line, &line);
        if (line.length == 0) break;
    }
}

struct builtin {
    const char *name;
    const char *host;
};

constexpr builtin kBuiltins[] = {
    {"reprocess", "reprocessing"},
    {"process", "processing"},
    {"bitbucket", "bitbucket-garbage"},
    {"filter_discard", "filter-discard-garbage"},
};
// Where the four digits that make a built-in host name unique end, clamped to this range.
constexpr int32_t MM_UNIQUE_BASE = 39;
constexpr int32_t MM_UNIQUE_MIN = 5;
constexpr int32_t MM_UNIQUE_MAX = 12;
constexpr int32_t MM_UNIQUE_TRIES = 10000;

void add_builtin(section &s, int j) {
    mm_master_record *m = s.m;
    const builtin &b = kBuiltins[j];
    int32_t index;
    int32_t *slot;
    switch (j) {
    case 0:
        slot = &m->reprocess_channel_index;
        break;
    case 1:
        slot = &m->process_channel_index;
        break;
    case 2:
        slot = &s.bitbucket_index;
        break;
    default:
        slot = &s.discard_index;
        break;
    }
    if (*slot != 0) return;
    if (j == 2) {
        index = MM_BITBUCKET_INDEX;
    } else if (j == 3) {
        index = MM_DISCARD_INDEX;
    } else {
        index = m->channel_table_use + 1;
        if (!room_for_channel(s, index)) {
            mm_set_reply(201, j == 0 ? "no room in channel table for reprocess"
                                     : "no room in channel table for process");
            s.state->error = true;
            return;
        }
        m->channel_table_use = index;
    }
    mm_channel &c = channel_at(m, index);
    c = s.defaults_active ? s.defaults : s.base;
    std::memset(c.chancode, ' ', sizeof c.chancode);
    std::memcpy(c.chancode, b.name, std::strlen(b.name));
    *slot = index;
    if (j == 3) c.direction = slave_only;
    if (!enter_name(s, c.chancode, index, false)) return;
    c.localbehavior = 0;
    vstring host{};
    orve::cs_sets(&host, b.host);
    orve::cs_catchar(&host, '.');
    const mm_channel &local = channel_at(m, m->local_channel_index);
    const int32_t local_len = orve::cs_len(&local.official_hostname);
    orve::cs_append(&host, local.official_hostname.body, local_len);
    if (host.length > MM_BUILTIN_HOST_MAX) {
        host.length = MM_BUILTIN_HOST_MAX;
        if (host.body[MM_BUILTIN_HOST_MAX - 1] == '.') host.length--;
    }
    int32_t p = MM_UNIQUE_BASE - local_len;
    if (p < MM_UNIQUE_MIN) p = MM_UNIQUE_MIN;
    if (p > MM_UNIQUE_MAX) p = MM_UNIQUE_MAX;
    sy_tableindex at = 0;
    sy_error r = enter_host(s, host, index, host, true, &at);
    for (int n = 0; r == sy_duplicate && n < MM_UNIQUE_TRIES && host.length >= p; n++) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04d", n);
        std::memcpy(host.body + p - 4, digits, 4);
        r = enter_host(s, host, index, host, true, &at);
    }
    if (r != sy_success) {
        mm_set_reply(201, "no room in channel host table for ", host.body, host.length);
        s.state->error = true;
        return;
    }
    orve::cs_set(&c.official_hostname, host.body, host.length);
    c.official_hostname.body[host.length] = '\0';
    c.official_first = at;
    c.official_last = at;
}

// The size a table reaches by growing from `size` one step at a time, as room_for_channel
// and enter_host grow theirs, until index `last` fits; less when `max` stops the growth.
int32_t grown_size(int32_t size, int32_t last, int32_t max) {
    while (last >= size) {
        int32_t next = size;
        if (!sy_resize_calc(&next, max, 1) || next <= size) break;
        size = next;
    }
    return size;
}

// Sizes the still empty channel and host tables once for the blocks and host lines the rest
// of the file holds, instead of growing and rehashing them step by step (about ten steps on
// the way to twenty thousand hosts). Each size is one the growth would have reached, so a
// count a little high (defaults blocks, continued lines) mostly changes nothing, and one that
// is low (hosts in included files) leaves the rest to the growth. A failure to grow leaves
// the old sizes, valid for every array of a table.
void presize_tables(section &s) {
    mm_master_record *m = s.m;
    int32_t blocks = 0, lines = 0;
    if (!config_count_block_lines(s.state, &blocks, &lines)) return;
    const int64_t builtins = static_cast<int64_t>(std::size(kBuiltins));
    // Channels take the indexes after the reserved ones, one per block, then the built-ins;
    // hosts one per line after a block's channel line, then one per built-in.
    const int64_t last_channel = int64_t{MM_DISCARD_INDEX} + blocks + builtins;
    const int64_t last_host = int64_t{lines} + builtins;
    const int32_t old_channels = m->channel_table_size;
    const int32_t channels = grown_size(
        old_channels, static_cast<int32_t>(std::min<int64_t>(last_channel, MM_CHANNEL_TABLE_MAX)),
        MM_CHANNEL_TABLE_MAX);
    if (channels > old_channels && regrow(m->channel_table, old_channels, channels, false)) {
        s.unclear_from = std::min(s.unclear_from, old_channels);
        if (regrow(m->channame_hash, old_channels, channels, false)) m->channel_table_size = channels;
    }
    const int32_t old_hosts = m->host_hash_size;
    const int32_t hosts = grown_size(
        old_hosts, static_cast<int32_t>(std::min<int64_t>(last_host, MM_HOST_TABLE_MAX)), MM_HOST_TABLE_MAX);
    if (hosts > old_hosts && regrow(m->host_main_entry, old_hosts, hosts) &&
        regrow(m->host_channel, old_hosts, hosts) && regrow(m->host_official, old_hosts, hosts) &&
        regrow(m->host_hash, old_hosts, hosts, false))
        m->host_hash_size = hosts;
}

} // namespace

bool mm_read_channel_section(mm_config_state *state) {
    mm_master_record *m = mm_master_table;
    auto s = std::make_unique<section>();
    s->state = state;
    s->m = m;
    s->unclear_from = MM_CHANNEL_TABLE_MAX;
    if (m == nullptr || !ensure_tables(m)) {
        mm_config_error(state, "no room in channel table for ");
        return false;
    }
    mm_make_channel_base(&s->base, m);
    s->defaults = s->base;
    presize_tables(*s);
    if (state->error) return false;
    sy_initialize(m->host_hash, m->host_hash_size, sy_caseinsensitive);
    sy_initialize(m->channame_hash, m->channel_table_size, sy_caseinsensitive);
    m->channel_table_use = MM_DISCARD_INDEX;
    m->local_channel_index = 0;
    m->reprocess_channel_index = 0;
    m->process_channel_index = 0;
    m->defragment_channel_index = 0;
    m->conversion_channel_index = 0;
    m->digest_channel_index = 0;
    m->headertrimused = 0;
    m->headerreadused = 0;

    bigvstring line{};
    while (!state->error && !config_eof(state)) {
        bool got = false;
        while (next_line(*s, &line)) {
            if (mm_config_comment_line(&line)) continue;
            bigcompress_blanks(&line, &line);
            if (line.length > 0) {
                got = true;
                break;
            }
        }
        // A channel line that is the last line of the input has no block: it is ignored.
        if (!got || config_eof(state)) break;
        mm_channel_line l;
        if (s->defaults_active) {
            s->current = s->defaults;
            s->current.localbehavior = 0;
            mm_channel_line_start(&l, state, &s->current, &s->default_counts);
        } else {
            s->current = s->base;
            mm_channel_line_start(&l, state, &s->current, nullptr);
        }
        mm_tokenize_channel_line(&l, &line);
        if (name_is(s->current.chancode, "defaults")) {
            s->defaults = s->current;
            s->default_counts = l.counts;
            s->defaults_active = true;
            skip_block(*s);
            continue;
        }
        if (name_is(s->current.chancode, "nodefaults")) {
            s->defaults_active = false;
            skip_block(*s);
            continue;
        }
        enter_channel(*s, l);
    }

    if (!state->error && m->local_channel_index == 0) {
        mm_set_reply(201, "no local channel found in config file");
        state->error = true;
    }
    for (int j = 0; j < 4 && !state->error; j++) add_builtin(*s, j);
    // The records no channel took, past those cleared when they were allocated.
    const int32_t unused = std::max(s->unclear_from, m->channel_table_use);
    if (unused < m->channel_table_size)
        std::memset(static_cast<void *>(m->channel_table + unused), 0,
                    static_cast<size_t>(m->channel_table_size - unused) * sizeof(mm_channel));
    return !state->error;
}

namespace {
// The configuration file reader hands its channel section to this reader.
[[maybe_unused]] const bool registered = [] {
    mm_set_channel_section_reader(mm_read_channel_section);
    return true;
}();
} // namespace
