/* rewrite_config.h - a small configuration built in memory for the header rewriting fuzz
 * target and benchmark: a local channel "l" (local.example), a channel "tcp_local"
 * (gw.example) with its host entries, and three rewrite rules ("." sends every domain to
 * tcp_local, "local.example" keeps the mailbox local, "$*" refuses with an error text).
 * setup() installs it as mm_master_table and keeps it for the life of the process.
 */
#ifndef ORVE_FUZZ_REWRITE_CONFIG_H
#define ORVE_FUZZ_REWRITE_CONFIG_H

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace rewrite_config {
// Capacities are fixed: the tables are sized once from these and are not grown by the helpers.
// setup() uses 2 of the 4 channels, 3 of the 64 host slots and 3 of the 64 rules.
inline constexpr int32_t RULES = 64, HOSTS = 64, CHANNELS = 4;

// Owns the storage that m points into. After setup() has stored the raw pointers, resizing a
// vector, replacing channels or copying the object would leave m pointing at the wrong memory.
struct configuration {
    mm_master_record m{};
    std::vector<sy_tableentry> domain_hash, host_hash, channame;
    std::vector<int32_t> domain_template, host_main;
    std::vector<mm_host_channel_type> host_channel;
    std::vector<sy_vstring> host_official;
    std::unique_ptr<mm_channel[]> channels;
};

inline vstring text(const char *s) {
    vstring v{};
    initstrings(&v, s);
    return v;
}

// Enters the host in the hash and fills the parallel arrays at the same slot. The index that comes
// back in at counts from 1, hence at - 1; any result but sy_success aborts.
inline void add_host(configuration &c, const char *host, int16_t channel) {
    vstring h = text(host);
    sy_tableindex at = HOSTS;
    if (sy_find(&h, c.m.host_hash, HOSTS, sy_newsym, &at, HOSTS) != sy_success) std::abort();
    c.m.host_channel[at - 1] = channel;
    sy_vstring &o = c.m.host_official[at - 1];
    o.length = h.length;
    std::memcpy(o.body, h.body, static_cast<size_t>(h.length));
    c.m.host_main_entry[at - 1] = 1;
}

// Takes the next channel slot and returns its index, counted from 1: the first call gives 1 and
// fills channel_table[0]. The official host is entered as a host of the same channel.
inline int16_t add_channel(configuration &c, const char *name, const char *official) {
    const int32_t index = ++c.m.channel_table_use;
    mm_channel &ch = c.m.channel_table[index - 1];
    mm_make_channel_base(&ch, &c.m);
    // The name is padded with spaces and has no NUL, so it must fit in chancode.
    std::memset(ch.chancode, ' ', sizeof ch.chancode);
    std::memcpy(ch.chancode, name, std::strlen(name));
    ch.official_hostname = text(official);
    vstring n = text(name);
    sy_tableindex at = static_cast<sy_tableindex>(index);
    sy_find(&n, c.m.channame_hash, CHANNELS, sy_newsym, &at, static_cast<sy_tableindex>(index));
    add_host(c, official, static_cast<int16_t>(index));
    return static_cast<int16_t>(index);
}

inline void add_rule(configuration &c, int32_t use, const char *pattern, const char *templ) {
    vstring key = text(pattern);
    // The NUL counts as part of the key, so "." is entered with length 2.
    key.body[key.length++] = '\0';
    sy_tableindex first = static_cast<sy_tableindex>(use);
    sy_find(&key, c.m.domain_hash, RULES, sy_newsym, &first, static_cast<sy_tableindex>(use));
    vstring t = text(templ);
    // Rule numbers count from 1: the template of rule 1 goes to domain_template[0].
    c.m.domain_template[use - 1] = mm_put_pool_string(&t, 0, false);
}

// Each call allocates a new configuration, which is not freed here, and makes it the current
// master table.
inline configuration *setup() {
    auto *c = new configuration;
    c->domain_hash.assign(RULES, sy_tableentry{});
    c->domain_template.assign(RULES, 0);
    c->host_hash.assign(HOSTS, sy_tableentry{});
    c->host_channel.assign(HOSTS, 0);
    c->host_official.assign(HOSTS, sy_vstring{});
    c->host_main.assign(HOSTS, 0);
    c->channame.assign(CHANNELS, sy_tableentry{});
    c->channels = std::make_unique<mm_channel[]>(CHANNELS);
    mm_master_record &m = c->m;
    m.domain_hash_size = RULES;
    m.domain_hash = c->domain_hash.data();
    m.domain_template = c->domain_template.data();
    sy_initialize(m.domain_hash, RULES, sy_caseinsensitive);
    m.host_hash_size = HOSTS;
    m.host_hash = c->host_hash.data();
    m.host_channel = c->host_channel.data();
    m.host_official = c->host_official.data();
    m.host_main_entry = c->host_main.data();
    sy_initialize(m.host_hash, HOSTS, sy_caseinsensitive);
    m.channel_table_size = CHANNELS;
    m.channel_table = c->channels.get();
    m.channame_hash = c->channame.data();
    sy_initialize(m.channame_hash, CHANNELS, sy_caseinsensitive);
    m.mailer_configuration.subaddress_char[0] = '+';
    m.mailer_configuration.subaddress_char[1] = ' ';
    // Installed before channel_index_to_ptr and mm_put_pool_string run, as neither is passed a
    // configuration.
    mm_master_table = &m;
    mm_local_channel = channel_index_to_ptr(add_channel(*c, "l", "local.example"));
    const int16_t tcp = add_channel(*c, "tcp_local", "gw.example");
    // A second host name for channel 2, next to gw.example; the template of rule 1 ends in this
    // name.
    add_host(*c, "tcp_local", tcp);
    add_rule(*c, 1, ".", "$U%$H@tcp_local");
    add_rule(*c, 2, "local.example", "$U@local.example@l");
    add_rule(*c, 3, "$*", "$?refused$~");
    return c;
}

} // namespace rewrite_config

#endif
